// The writer of the configuration document, and the file replacement of the configuration tool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include <kestrion_config/kestrion_config.hpp>

namespace kestrion_config {
namespace {

// Keys come out in insertion order, which is declaration order below.
using Json = nlohmann::ordered_json;

// The to_json overloads each build one object and call the overloads of the types nested in it, up
// to KestrionConfig at the end. An overload must therefore stand above the functions that call it.
// The key strings are the file format, and the order of the assignments is the order in the
// output.
Json to_json(const HsmDetails& server) {
    Json json = Json::object();
    json["hostname"] = server.hostname;
    json["port"] = server.port;
    json["enable"] = server.enable;
    return json;
}

// The entries are sorted so that rewriting a file does not reshuffle them.
Json to_json(const std::unordered_map<std::string, std::string>& map) {
    // The views point into the map's own strings, which saves copying them for the sort and is
    // sound because they do not outlive this call. Keys are unique, so the values never decide the
    // order.
    std::vector<std::pair<std::string_view, std::string_view>> entries(map.begin(), map.end());
    std::sort(entries.begin(), entries.end());
    Json json = Json::object();
    for (const auto& [key, value] : entries) {
        json[std::string(key)] = value;
    }
    return json;
}

// Tests whether the optional is set, not what it holds: an option set to false is written as
// false, and an unset one leaves no key at all.
template <class T>
void put(Json& json, const char* key, const std::optional<T>& value) {
    if (value) {
        // Handing the map straight to the library would compile as well, but would write the
        // entries in hash order. This branch sends them through the sorting overload.
        if constexpr (std::is_same_v<T, std::unordered_map<std::string, std::string>>) {
            json[key] = to_json(*value);
        } else {
            json[key] = *value;
        }
    }
}

// All fields go through put, so an Options with nothing set becomes an empty object.
Json to_json(const Options& options) {
    Json json = Json::object();
    put(json, "cluster_info_file", options.cluster_info_file);
    put(json, "disable_key_availability_check", options.disable_key_availability_check);
    put(json, "validate_key_at_init", options.validate_key_at_init);
    put(json, "use_static_object_handle", options.use_static_object_handle);
    put(json, "client_execution_timeout_in_seconds", options.client_execution_timeout_in_seconds);
    put(json, "check_key_availability_at_creation", options.check_key_availability_at_creation);
    put(json, "triple_des_key_reuse", options.triple_des_key_reuse);
    put(json, "ecdh_without_kdf", options.ecdh_without_kdf);
    put(json, "clear_key_extraction", options.clear_key_extraction);
    put(json, "certificate_storage", options.certificate_storage);
    put(json, "prevgen_compatibility_mode", options.prevgen_compatibility_mode);
    put(json, "disable_basic_constraints_validation", options.disable_basic_constraints_validation);
    put(json, "enable_ecdsa_with_weak_hash", options.enable_ecdsa_with_weak_hash);
    put(json, "ecdh_digest_kdf", options.ecdh_digest_kdf);
    put(json, "pkcs_aes_key_wrap_mapping", options.pkcs_aes_key_wrap_mapping);
    put(json, "ephemeral_software_keys_for_tls", options.ephemeral_software_keys_for_tls);
    put(json, "standalone_mode_for_tls", options.standalone_mode_for_tls);
    return json;
}

Json to_json(const Retries& retries) {
    Json json = Json::object();
    // "default" is written even when unset, as null.
    if (retries.default_) {
        // The library reads an inner list of a string and a value as a key with its value, so
        // RetryMode::Off becomes {"mode": "off"}.
        json["default"] = Json{{"mode", std::string(retries.default_->mode.as_str())}};
    } else {
        json["default"] = nullptr;
    }
    return json;
}

Json to_json(const OldNetworkData& data) {
    Json json = Json::object();
    json["translation_type"] = data.translation_type;
    json["address_map"] = to_json(data.address_map);
    return json;
}

Json to_json(const ProxyHostnames& proxies) {
    Json json = Json::object();
    json["proxy_type"] = std::string(proxies.proxy_type.as_str());
    // Created as an array from the start, since a default Json is null and an empty proxy_map has
    // to come out as []. The entries keep their given order, unlike those of the address map.
    Json map = Json::array();
    for (const ProxyEntry& entry : proxies.proxy_map) {
        Json element = Json::object();
        element["hsm_hostname"] = entry.hsm_hostname;
        element["proxy_hostname"] = entry.proxy_hostname;
        map.push_back(std::move(element));
    }
    json["proxy_map"] = std::move(map);
    return json;
}

Json to_json(const ClusterDetails& details) {
    Json json = Json::object();
    put(json, "client_cert_path", details.client_cert_path);
    put(json, "ca_cert_path", details.ca_cert_path);
    put(json, "client_key_path", details.client_key_path);
    put(json, "client_cert_hsm_tls_path", details.client_cert_hsm_tls_path);
    put(json, "client_key_hsm_tls_path", details.client_key_hsm_tls_path);
    // Assigned directly instead of through put, so this key is present in each output, as is
    // "servers" below.
    json["hsm_ca_file"] = details.hsm_ca_file;
    put(json, "cluster_id", details.cluster_id);
    Json servers = Json::array();
    for (const HsmDetails& server : details.servers) {
        servers.push_back(to_json(server));
    }
    json["servers"] = std::move(servers);
    // The four sections from here on are left out when unset. A section that is set but has
    // nothing in it still gets its key, for example "options": {} or "retries": {"default": null}.
    if (details.options) {
        json["options"] = to_json(*details.options);
    }
    if (details.retries) {
        json["retries"] = to_json(*details.retries);
    }
    if (details.network_data) {
        json["network_data"] = to_json(*details.network_data);
    }
    if (details.proxy_hostnames) {
        json["proxy_hostnames"] = to_json(*details.proxy_hostnames);
    }
    return json;
}

Json to_json(const KestrionCluster& cluster) {
    Json json = Json::object();
    json["type"] = cluster.type;
    json["cluster"] = to_json(cluster.cluster);
    return json;
}

Json to_json(const LogDetails& logging) {
    Json json = Json::object();
    // The else branch takes whatever is not TermLogDetails to be FileLogDetails. A further
    // alternative in the variant would need its own branch, since std::get would throw for it.
    if (const auto* term = std::get_if<TermLogDetails>(&logging)) {
        json["log_type"] = "term";
        json["log_level"] = std::string(log_values::serialize_log_level(term->log_level));
    } else {
        const auto& file = std::get<FileLogDetails>(logging);
        json["log_type"] = "file";
        // native() passes on the bytes of the path unchanged, the same bytes that serialize checks
        // for valid UTF-8 beforehand.
        json["log_file"] = file.log_file.native();
        json["log_level"] = std::string(log_values::serialize_log_level(file.log_level));
        json["log_interval"] = std::string(log_values::serialize_log_interval(file.log_interval));
    }
    return json;
}

Json to_json(const KestrionConfig& config) {
    Json json = Json::object();
    Json clusters = Json::array();
    for (const KestrionCluster& cluster : config.clusters) {
        clusters.push_back(to_json(cluster));
    }
    json["clusters"] = std::move(clusters);
    // The outer test decides whether "options" appears, and put decides whether the setting
    // appears inside it, so a set but empty options block is written as {}.
    if (config.options) {
        Json options = Json::object();
        put(options, "validate_cluster_connection_at_init",
            config.options->validate_cluster_connection_at_init);
        json["options"] = std::move(options);
    }
    if (config.logging) {
        json["logging"] = to_json(*config.logging);
    }
    return json;
}

// Building a Json string does not look at its encoding. Only dump() does, and by default it throws
// type_error on invalid UTF-8, so the text is dumped just to see whether that happens.
bool is_valid_utf8(const std::string& text) {
    try {
        (void)Json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

// An indent of 2 gives the multi-line layout, and -1 puts everything on one line. The encoding
// exception is turned into an error value here, so callers of serialize receive it as a result.
std::expected<std::string, ConfigWriteError> dump(const Json& json, JsonLayout layout) {
    try {
        return json.dump(layout == JsonLayout::Pretty ? 2 : -1);
    } catch (const nlohmann::json::type_error&) {
        return std::unexpected(ConfigWriteError(ConfigWriteError::Kind::InvalidUtf8,
                                                "string contains invalid UTF-8 characters"));
    }
}

}  // namespace

std::expected<std::string, ConfigWriteError> serialize(const KestrionConfig& config,
                                                       JsonLayout layout) {
    // The log path is tested on its own so that the error can name the path. Bad bytes in any
    // other string are found by dump, whose message does not say which string it was.
    if (config.logging) {
        if (const auto* file = std::get_if<FileLogDetails>(&*config.logging);
            file != nullptr && !is_valid_utf8(file->log_file.native())) {
            return std::unexpected(ConfigWriteError(ConfigWriteError::Kind::InvalidUtf8,
                                                    "path contains invalid UTF-8 characters"));
        }
    }
    return dump(to_json(config), layout);
}

// The overloads for single parts go straight to dump, because the objects they build contain no
// log path.
std::expected<std::string, ConfigWriteError> serialize(const KestrionCluster& cluster,
                                                       JsonLayout layout) {
    return dump(to_json(cluster), layout);
}

std::expected<std::string, ConfigWriteError> serialize(const ClusterDetails& details,
                                                       JsonLayout layout) {
    return dump(to_json(details), layout);
}

std::expected<std::string, ConfigWriteError> serialize(const HsmDetails& server,
                                                       JsonLayout layout) {
    return dump(to_json(server), layout);
}

namespace {

// Callers pass errno as an argument, so its value is fixed before the formatting here, or the
// cleanup in ~TemporaryFile, can change it.
std::unexpected<ConfigWriteError> io_error(std::string_view what, const std::filesystem::path& path,
                                           int error_number) {
    return std::unexpected(ConfigWriteError(
        ConfigWriteError::Kind::Io,
        fmt::format("{} {}: {}", what, path.string(), std::strerror(error_number)), error_number));
}

// Closes and, unless released, removes the temporary file.
class TemporaryFile {
  public:
    // Takes over an open descriptor and the name it was created under. Copying is deleted because
    // two owners would close the same descriptor and remove the same name.
    TemporaryFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        close();
        if (!released_) {
            ::unlink(path_.c_str());
        }
    }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Setting fd_ to -1 makes a second call return 0 without closing again, even after a failed
    // close. The destructor can thus run after an explicit call, which is there so that the writer
    // sees the result.
    int close() {
        int result = 0;
        if (fd_ >= 0) {
            result = ::close(fd_);
            fd_ = -1;
        }
        return result;
    }
    // Meant for the moment after a successful rename, when the temporary name no longer belongs to
    // this object.
    void release() { released_ = true; }

  private:
    int fd_;
    std::filesystem::path path_;
    bool released_ = false;
};

}  // namespace

// Writes the new text to a temporary file beside the target and renames it over the target as the
// last step. A failure at any earlier point leaves the old file as it was, and a reader that opens
// the target finds either the whole old text or the whole new one.
std::expected<void, ConfigWriteError> write_config_file(const std::filesystem::path& path,
                                                        const KestrionConfig& config) {
    // Done before the file system is touched, so a configuration that cannot be serialized creates
    // no temporary file.
    auto text = serialize(config, JsonLayout::Pretty);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }

    // Replace the file a link points to, not the link.
    std::filesystem::path target = path;
    std::error_code ignored;
    if (std::filesystem::is_symlink(path, ignored)) {
        // This call overwrites the error code, so despite the variable's name the test below does
        // report a link that cannot be resolved. Only the result of is_symlink is disregarded.
        target = std::filesystem::weakly_canonical(path, ignored);
        if (ignored) {
            return io_error("cannot resolve", path, ignored.value());
        }
    }

    struct stat existing {};
    // ENOENT is the normal case of a first write. Other errors, such as a directory that may not
    // be searched, stop the write here.
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (!exists && errno != ENOENT) {
        return io_error("cannot inspect", target, errno);
    }
    // Renaming would replace a file this user may not write; refuse as writing in place would.
    if (exists && ::access(target.c_str(), W_OK) != 0) {
        return io_error("cannot write", target, errno);
    }

    // Shared by all calls in the process. Together with the process id it gives concurrent writers
    // different names, such as ".config.json.tmp-4711-0" and then "-1" for a target named
    // config.json.
    static std::atomic<unsigned> counter{0};
    // The temporary file must be in the target's directory because rename cannot cross file
    // systems. A bare file name has an empty parent path, which stands for the current directory.
    const std::filesystem::path directory =
        target.parent_path().empty() ? "." : target.parent_path();
    int fd = -1;
    std::filesystem::path temporary_path;
    // O_EXCL makes open fail with EEXIST when the name is taken, perhaps by a leftover file, so
    // nothing existing is overwritten. The next round then uses a new counter value. Other errors
    // end the loop at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary_path = directory / fmt::format(".{}.tmp-{}-{}", target.filename().string(),
                                                 ::getpid(), counter.fetch_add(1));
        // A new file gets the usual permissions under the umask; an existing one keeps its mode.
        fd = ::open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    exists ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) {
            return io_error("cannot create", temporary_path, errno);
        }
    }
    if (fd < 0) {
        return io_error("cannot create", temporary_path, EEXIST);
    }
    // From here on, each early return closes and removes the temporary file through the
    // destructor.
    TemporaryFile temporary(fd, temporary_path);

    // The replacement keeps the owner and group too: a configuration that root rewrites for a
    // service user must stay readable by that user. Only root may give a file away; anyone else
    // keeps at least the group where the system lets them.
    if (exists && ::fchown(temporary.fd(), existing.st_uid, existing.st_gid) != 0 &&
        ::fchown(temporary.fd(), static_cast<uid_t>(-1), existing.st_gid) != 0) {
        // Not permitted: the file becomes this user's, as a new file would.
    }
    // Has to follow fchown, which can clear the set-user-ID and set-group-ID bits. The mask drops
    // the file type and keeps the mode bits: 0100640 becomes 0640. Until this call the file has at
    // most mode 0600, so it is not opened to others before its owner and group are settled.
    if (exists && ::fchmod(temporary.fd(), existing.st_mode & 07777) != 0) {
        return io_error("cannot set the mode of", temporary.path(), errno);
    }
    std::string_view remaining = *text;
    while (!remaining.empty()) {
        // write may take fewer bytes than offered. If 4096 of 5000 are written, the next round
        // offers the remaining 904. EINTR means nothing was written, so the same bytes are offered
        // again.
        const ssize_t written = ::write(temporary.fd(), remaining.data(), remaining.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return io_error("cannot write", temporary.path(), errno);
        }
        remaining.remove_prefix(static_cast<std::size_t>(written));
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the target
    // name pointing to an empty or partial file.
    if (::fsync(temporary.fd()) != 0) {
        return io_error("cannot write", temporary.path(), errno);
    }
    // Closed explicitly because some file systems report a delayed write error only at this point,
    // and the old file is still in place then.
    if (temporary.close() != 0) {
        return io_error("cannot write", temporary.path(), errno);
    }
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
        return io_error("cannot replace", target, errno);
    }
    // The temporary name is gone after the rename, so the destructor must not try to unlink it.
    temporary.release();
    return {};
}

}  // namespace kestrion_config
