/*
 * Turns command-line values into changes to a JSON configuration held as a KestrionConfig. The
 * usual path is get_kestrion_config, which reads the file or falls back to a built-in template
 * chosen by app_name, then update_config, which edits the object in memory, then
 * write_updated_config_to_file. Edits happen in place and stop at the first bad value, so after an
 * error the object may be half changed and must not be written out. Values that were not given
 * leave the stored setting alone. Problems with values travel as ConfigValueError, which
 * ConfigReadWriteError wraps or replaces with a file-level kind.
 */
#include <setwright/config_update.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <setwright/flavour.hpp>

namespace setwright::config_update {
namespace {

using kestrion_config::ClusterDetails;
using kestrion_config::FileLogDetails;
using kestrion_config::KestrionConfig;
using kestrion_config::LogDetails;
using kestrion_config::TermLogDetails;
using Kind = ConfigValueError::Kind;

// A configuration file is a few kilobytes; anything this large is not one.
constexpr off_t kMaxConfigSize = 1 << 20;

// The raw literals stop just after an opening JSON quote so that the install prefix can be spliced
// inside the string, and the next literal supplies the rest of the path and the closing quote.
// Nothing is escaped on the way, so prefix and log_name must not contain quotes or backslashes, or
// the text no longer parses. The %%HSM_IP_ADDRESS%% server stays in the result until hsm_addresses
// replaces the server list.
std::string general_template(std::string_view log_name) {
    const std::string& prefix = flavour::install_prefix();
    return R"({
  "clusters": [
    {
      "type": "orvo",
      "cluster": {
        "hsm_ca_file": ")" +
           prefix + R"(/etc/customerCA.crt",
        "servers": [
          {
            "hostname": "%%HSM_IP_ADDRESS%%",
            "port": 2223,
            "enable": true
          }
        ]
      }
    }
  ],
  "logging": {
    "log_type": "file",
    "log_file": ")" +
           prefix + "/run/" + std::string(log_name) + R"(",
    "log_level": "info",
    "log_interval": "daily"
  }
})";
}

// Differs from general_template in its fixed log file and in writing validate_key_at_init as
// false, where the general template leaves the option absent.
std::string jce_template() {
    const std::string& prefix = flavour::install_prefix();
    return R"({
  "clusters": [
    {
      "type": "orvo",
      "cluster": {
        "hsm_ca_file": ")" +
           prefix + R"(/etc/customerCA.crt",
        "servers": [
          {
            "hostname": "%%HSM_IP_ADDRESS%%",
            "port": 2223,
            "enable": true
          }
        ],
        "options": {
          "validate_key_at_init": false
        }
      }
    }
  ],
  "logging": {
    "log_type": "file",
    "log_file": ")" +
           prefix + R"(/run/kestrion-jce.log",
    "log_level": "info",
    "log_interval": "daily"
  }
})";
}

// Logs to the terminal at error level and so carries no log_file or log_interval, which
// update_logging refuses to set on a terminal section.
std::string openssl_provider_template() {
    return R"({
  "clusters": [
    {
      "type": "orvo",
      "cluster": {
        "hsm_ca_file": ")" +
           flavour::install_prefix() + R"(/etc/customerCA.crt",
        "servers": [
          {
            "hostname": "%%HSM_IP_ADDRESS%%",
            "port": 2223,
            "enable": true
          }
        ],
        "options": {
          "validate_key_at_init": false
        }
      }
    }
  ],
  "logging": {
    "log_type": "term",
    "log_level": "error"
  }
})";
}

// Sends the built-in text through the same reader as a file on disk. That makes its result
// comparable with a loaded config, which the AddCluster branch of update_config relies on. The
// reader's own error is dropped and callers see DataStructure.
std::expected<KestrionConfig, ConfigValueError> parse_template(const std::string& app_name) {
    auto config = kestrion_config::read_config(get_default_json_config(app_name));
    if (!config) return std::unexpected(ConfigValueError(Kind::DataStructure));
    // The return type differs from the type of *config, which is an lvalue, so without std::move
    // the whole configuration would be copied.
    return std::move(*config);
}

// The whole regular file, or the errno that stopped reading it.
std::expected<std::string, int> read_whole_file(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from leaking into a program started later by this process.
    // Once the open succeeds, each path below falls through to the single close, so new checks
    // should set error and not return early.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    struct stat info {};
    int error = 0;
    std::string text;
    if (::fstat(fd, &info) != 0) {
        // errno is saved at once because the later close may overwrite it.
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        // Directories and devices can be opened read-only, so the type is checked on the open
        // descriptor. EINVAL stands for "not a regular file", and get_kestrion_config maps it to a
        // Read error.
        error = EINVAL;
    } else if (info.st_size > kMaxConfigSize) {
        error = EFBIG;
    } else {
        char buffer[8192];
        // Reads until end of file and does not trust st_size, since the file can change after
        // fstat and one read may return less than was asked for.
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            // A signal that arrives before any data was read is not a failure, so the read is
            // tried again.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                error = errno;
                break;
            }
            if (got == 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
            // Repeats the limit on the bytes really received, in case the file grew after the
            // first check. Exactly 1048576 bytes are accepted, and one more gives EFBIG.
            if (text.size() > static_cast<std::size_t>(kMaxConfigSize)) {
                error = EFBIG;
                break;
            }
        }
    }
    ::close(fd);
    if (error != 0) return std::unexpected(error);
    return text;
}

// Applies the settings that may go to several clusters at once, unlike those in
// update_cluster_specific_config. Options are written before the proxy values are validated, so a
// proxy error returns with the options already changed.
std::expected<void, ConfigValueError> apply_cluster_options(ClusterDetails& cluster,
                                                            const ConfigurationValues& values) {
    auto given = [](Switch value) { return value != Switch::NotGiven; };
    // Maps a three-state switch onto an optional bool. first_sets is the value stored for
    // Switch::First, and the other given state stores the opposite. For example,
    // disable_3des_key_reuse passes false, so First stores triple_des_key_reuse = false and the
    // second state stores true. Check the polarity of the stored key when adding a line:
    // disable_key_availability_check keeps its negative sense and passes true.
    auto apply = [&](Switch value, std::optional<bool> kestrion_config::Options::*key,
                     bool first_sets) {
        if (!given(value)) return;
        cluster.get_options().*key = value == Switch::First ? first_sets : !first_sets;
    };
    using O = kestrion_config::Options;
    apply(values.disable_key_availability_check, &O::disable_key_availability_check, true);
    apply(values.disable_key_availability_check_at_creation, &O::check_key_availability_at_creation,
          false);
    apply(values.disable_3des_key_reuse, &O::triple_des_key_reuse, false);
    apply(values.disable_validate_key_at_init, &O::validate_key_at_init, false);
    apply(values.not_use_static_object_handle, &O::use_static_object_handle, false);
    if (values.client_execution_timeout_in_seconds) {
        cluster.get_options().client_execution_timeout_in_seconds =
            values.client_execution_timeout_in_seconds;
    }
    apply(values.disable_ecdh_without_kdf, &O::ecdh_without_kdf, false);
    if (values.retry_mode) cluster.get_retries().get_default().mode = *values.retry_mode;
    apply(values.disable_clear_key_extraction_in_software, &O::clear_key_extraction, false);
    apply(values.disable_certificate_storage, &O::certificate_storage, false);
    apply(values.enable_prevgen_compatibility_mode, &O::prevgen_compatibility_mode, true);
    apply(values.disable_basic_constraints_validation, &O::disable_basic_constraints_validation,
          true);
    apply(values.disable_ecdsa_with_weak_hash_function, &O::enable_ecdsa_with_weak_hash, false);
    apply(values.enable_ecdh_digest_kdf, &O::ecdh_digest_kdf, true);
    if (values.aes_key_wrap_mapping) {
        // Rebuilds the stored mapping from the given range, so earlier entries are replaced and
        // not merged.
        cluster.get_options().pkcs_aes_key_wrap_mapping.emplace(
            values.aes_key_wrap_mapping->begin(), values.aes_key_wrap_mapping->end());
    }
    apply(values.enable_ephemeral_software_keys_for_tls, &O::ephemeral_software_keys_for_tls, true);
    apply(values.enable_standalone_mode_for_tls, &O::standalone_mode_for_tls, true);

    // The proxy map is only looked at together with a proxy type, and without one the stored proxy
    // settings stay as they are.
    if (!values.proxy_type) return {};
    auto type = kestrion_config::TranslationType::from_str(*values.proxy_type);
    if (!type)
        return std::unexpected(ConfigValueError(Kind::Validation, {}, type.error().message()));
    if (!values.proxy_map) return std::unexpected(ConfigValueError(Kind::ProxyMapMissing));
    // Both host names of each entry are parsed only to validate them; the parsed results are
    // discarded and the original strings are stored below. Since the assignment comes after the
    // loop, one bad entry keeps the whole map out of the cluster.
    for (const auto& entry : *values.proxy_map) {
        auto hsm =
            kestrion_config::valid_hsm_address::ValidHsmAddress::try_from(entry.hsm_hostname);
        if (!hsm) {
            return std::unexpected(ConfigValueError(
                Kind::Validation, {},
                hsm.error().message() + " hsm-hostname has invalid value " + entry.hsm_hostname));
        }
        auto proxy =
            kestrion_config::network_data::NetworkAddress::from_string(entry.proxy_hostname);
        if (!proxy) {
            return std::unexpected(ConfigValueError(Kind::Validation, {},
                                                    proxy.error().message() +
                                                        " proxy-hostname has invalid value " +
                                                        entry.proxy_hostname));
        }
    }
    cluster.proxy_hostnames = kestrion_config::ProxyHostnames{*type, *values.proxy_map};
    return {};
}

bool is_absolute(const std::string& path) {
    return path.starts_with('/');
}

// Either rebuilds the logging section or edits the existing one field by field. Passing log_type
// forces a rebuild even if the type stays the same, so level, and for files also path and
// rotation, must then be given again. A config with no logging section takes the same route and
// needs log_type as well.
std::expected<void, ConfigValueError> update_logging(KestrionConfig& config,
                                                     const ConfigurationValues& values) {
    if (values.log_type || !config.logging) {
        auto logging = create_new_logging_config(values);
        if (!logging) return std::unexpected(logging.error());
        config.logging = std::move(*logging);
        return {};
    }
    // With no new log_type the section stays a terminal one, which has no place for a file or a
    // rotation. Both are refused before the level is touched.
    if (auto* term = std::get_if<TermLogDetails>(&*config.logging)) {
        if (values.log_file) {
            return std::unexpected(
                ConfigValueError(Kind::ConflictingValues, {}, "log-type", "log-file"));
        }
        if (values.log_rotation) {
            return std::unexpected(
                ConfigValueError(Kind::ConflictingValues, {}, "log-type", "log-rotation"));
        }
        if (values.log_level) term->log_level = *values.log_level;
        return {};
    }
    // std::get throws if the variant holds anything but FileLogDetails, so a further logging type
    // would need its own branch before this line.
    auto& file = std::get<FileLogDetails>(*config.logging);
    if (values.log_level) file.log_level = *values.log_level;
    if (values.log_file) {
        if (!is_absolute(*values.log_file)) {
            return std::unexpected(ConfigValueError(
                Kind::Validation, {}, "The log-file parameter must be an absolute path"));
        }
        file.log_file = *values.log_file;
    }
    if (values.log_rotation) file.log_interval = *values.log_rotation;
    return {};
}

}  // namespace

// Tests the same seven fields that update_cluster_specific_config writes. Keep the two in step: a
// field missing here would be written to each cluster of a multi-cluster config instead of being
// refused as ambiguous.
bool ConfigurationValues::has_cluster_specific_values() const {
    return hsm_addresses || server_client_cert_file || server_client_key_file ||
           client_cert_hsm_tls_file || client_key_hsm_tls_file || hsm_ca_cert_file || cluster_id;
}

// Which of path_, first_ and second_ must be filled depends on the kind. ConflictingValues, for
// instance, is built with an empty path and then "log-type" and "log-file", and prints both names.
std::string ConfigValueError::message() const {
    switch (kind_) {
        case Kind::DataStructure:
            return "Unable to read config JSON. Caused by: Config does not satisfy the required "
                   "KestrionConfig data structure.";
        case Kind::MissingValues:
            return "Config is missing some of the values in the JSON.";
        case Kind::RequiresParameter:
            return "Setwright tool requires parameters " + first_ + " to be passed in.";
        case Kind::ConflictingValues:
            return "Config has conflicting values " + first_ + " and " + second_ + " in the JSON.";
        case Kind::ConvertToString:
            return "Unable to write config JSON to " + path_ +
                   ". Caused by: Unable to convert updated config to string.";
        case Kind::WriteFailed:
            return "Unable to write updated config to config file " + path_ + ".";
        case Kind::AmbiguousClusters:
            return "Cannot apply command to config at " + path_ +
                   ". Arguments are ambiguous as there are multiple cluster blocks present.";
        case Kind::Validation:
            return "Config Validation Error: " + first_;
        case Kind::ProxyMapMissing:
            return {};
    }
    // Keeps the function returning a value if kind_ holds none of the cases above.
    return {};
}

std::string ConfigReadWriteError::message() const {
    switch (kind_) {
        case Kind::ParseJson:
            return "Unable to parse JSON in the config file.";
        case Kind::Access:
            return "Unable to access config file " + path_ + ".";
        case Kind::Value:
        case Kind::Read:
            // Both kinds borrow the wrapped error's text, and the check avoids dereferencing an
            // absent inner error.
            return inner_ ? inner_->message() : std::string();
        case Kind::NotFound:
            return "Unable to find config file " + path_;
    }
    return {};
}

// Searches for substrings, so app_name may be a full program path, but a matching directory name
// counts too. A name such as "/opt/bin/setwright-cli" selects the general template with
// kestrion-cli.log, and a name that matches nothing gets kestrion-pkcs11.log.
std::string get_default_json_config(const std::string& app_name) {
    // The first flavour the name contains decides.
    if (app_name.find("setwright-dyn") != std::string::npos ||
        app_name.find("setwright-openssl-provider") != std::string::npos) {
        return openssl_provider_template();
    }
    if (app_name.find("setwright-jce") != std::string::npos) return jce_template();
    if (app_name.find("setwright-cli") != std::string::npos) {
        return general_template("kestrion-cli.log");
    }
    return general_template("kestrion-pkcs11.log");
}

// A missing file is not an error: the template for app_name is returned in memory and nothing is
// created on disk. Other failures are sorted by errno, with permission problems reported as Access
// together with the path.
std::expected<KestrionConfig, ConfigReadWriteError> get_kestrion_config(
    const std::string& path, const std::string& app_name) {
    auto text = read_whole_file(path);
    if (!text) {
        if (text.error() == ENOENT) {
            auto config = parse_template(app_name);
            if (!config)
                return std::unexpected(
                    ConfigReadWriteError(ConfigReadWriteError::Kind::Value, config.error()));
            return std::move(*config);
        }
        if (text.error() == EACCES || text.error() == EPERM) {
            return std::unexpected(ConfigReadWriteError(ConfigReadWriteError::Kind::Access, path));
        }
        if (text.error() == EINVAL || text.error() == EFBIG || text.error() == EIO ||
            text.error() == EISDIR) {
            // Opened but not readable as a configuration document.
            return std::unexpected(ConfigReadWriteError(ConfigReadWriteError::Kind::Read,
                                                        ConfigValueError(Kind::DataStructure)));
        }
        return std::unexpected(ConfigReadWriteError(ConfigReadWriteError::Kind::ParseJson, path));
    }
    auto config = kestrion_config::read_config(*text);
    if (!config) {
        return std::unexpected(ConfigReadWriteError(ConfigReadWriteError::Kind::Read,
                                                    ConfigValueError(Kind::DataStructure)));
    }
    return std::move(*config);
}

// Copies over just the values that were given, without checking them. update_config must decide
// beforehand that the target cluster is unambiguous.
void update_cluster_specific_config(ClusterDetails& cluster, const ConfigurationValues& values) {
    if (values.cluster_id) cluster.cluster_id = values.cluster_id;
    if (values.hsm_addresses) {
        // The given addresses replace the old server list, including a template placeholder. Two
        // addresses leave exactly two enabled servers on port 2223, whatever ports were stored
        // before.
        cluster.servers.clear();
        for (const std::string& address : *values.hsm_addresses) {
            cluster.servers.push_back({address, 2223, true});
        }
    }
    if (values.hsm_ca_cert_file) cluster.hsm_ca_file = *values.hsm_ca_cert_file;
    if (values.server_client_cert_file) cluster.client_cert_path = values.server_client_cert_file;
    if (values.server_client_key_file) cluster.client_key_path = values.server_client_key_file;
    if (values.client_cert_hsm_tls_file) {
        cluster.client_cert_hsm_tls_path = values.client_cert_hsm_tls_file;
    }
    if (values.client_key_hsm_tls_file) {
        cluster.client_key_hsm_tls_path = values.client_key_hsm_tls_file;
    }
}

// Builds a complete logging section and fills in no defaults. The checks run in a fixed order, so
// when several parameters are missing only the first is reported: with neither log_type nor
// log_level given, the error names log-type.
std::expected<LogDetails, ConfigValueError> create_new_logging_config(
    const ConfigurationValues& values) {
    if (!values.log_type) {
        return std::unexpected(ConfigValueError(Kind::RequiresParameter, {}, "log-type"));
    }
    if (!values.log_level) {
        return std::unexpected(ConfigValueError(Kind::RequiresParameter, {}, "log-level"));
    }
    if (*values.log_type == LogType::Term) {
        // File-only parameters are refused for terminal logging so that they are not silently
        // dropped.
        if (values.log_file) {
            return std::unexpected(
                ConfigValueError(Kind::ConflictingValues, {}, "log-type", "log-file"));
        }
        if (values.log_rotation) {
            return std::unexpected(
                ConfigValueError(Kind::ConflictingValues, {}, "log-type", "log-rotation"));
        }
        return TermLogDetails{*values.log_level};
    }
    if (!values.log_file) {
        return std::unexpected(ConfigValueError(Kind::RequiresParameter, {}, "log-file"));
    }
    if (!values.log_rotation) {
        return std::unexpected(ConfigValueError(Kind::RequiresParameter, {}, "log-rotation"));
    }
    if (!is_absolute(*values.log_file)) {
        return std::unexpected(ConfigValueError(Kind::Validation, {},
                                                "The log-file parameter must be an absolute path"));
    }
    return FileLogDetails{*values.log_file, *values.log_level, *values.log_rotation};
}

// The subcommand decides how much of values is used. Removing uses cluster_id alone, adding uses
// the cluster-specific values, and the remaining path also applies options, global settings and
// logging.
std::expected<void, ConfigValueError> update_config(KestrionConfig& config,
                                                    ConfigurationValues values, SubcommandKind kind,
                                                    const std::string& app_name,
                                                    const std::string& path) {
    if (kind == SubcommandKind::RemoveCluster) {
        // Removes each cluster whose id equals the given one. If none matches, the list is
        // unchanged and the call still succeeds.
        std::erase_if(config.clusters, [&](const kestrion_config::KestrionCluster& entry) {
            return entry.cluster.cluster_id == values.cluster_id;
        });
        return {};
    }
    if (kind == SubcommandKind::AddCluster) {
        auto template_config = parse_template(app_name);
        if (!template_config) return std::unexpected(template_config.error());
        // An untouched template means that no real cluster has been configured yet, so its
        // placeholder is filled in instead of gaining a neighbour. Starting without a file, the
        // first add leaves one cluster, and a second add with another address leaves two. This
        // only works if app_name is the same one that was passed to get_kestrion_config, because
        // the templates differ.
        if (config == *template_config) {
            // Calling front() on an empty vector is undefined, so this check has to come first.
            if (config.clusters.empty()) {
                return std::unexpected(ConfigValueError(Kind::MissingValues));
            }
            update_cluster_specific_config(config.clusters.front().cluster, values);
            return {};
        }
        if (template_config->clusters.empty()) {
            return std::unexpected(ConfigValueError(Kind::MissingValues));
        }
        // Copies the template's last cluster, so the new entry starts with the default CA path and
        // options for this app_name before the given values overwrite them.
        auto entry = template_config->clusters.back();
        update_cluster_specific_config(entry.cluster, values);
        config.clusters.push_back(std::move(entry));
        return {};
    }

    // Holds pointers into config.clusters, so that vector must not grow or shrink until the loop
    // below has finished.
    std::vector<kestrion_config::KestrionCluster*> chosen;
    if (config.clusters.size() == 1) {
        chosen.push_back(&config.clusters.front());
    } else {
        // Ids, addresses and certificate paths belong to one cluster, so they are refused unless
        // exactly one exists; an empty list is refused here too. Options and proxy settings do not
        // count as cluster-specific and go to each cluster.
        if (values.has_cluster_specific_values()) {
            return std::unexpected(ConfigValueError(Kind::AmbiguousClusters, path));
        }
        for (auto& entry : config.clusters) chosen.push_back(&entry);
    }
    for (auto* entry : chosen) {
        // Does nothing when several clusters were chosen, because the check above has already
        // ruled out the values it would write.
        update_cluster_specific_config(entry->cluster, values);
        if (auto applied = apply_cluster_options(entry->cluster, values); !applied) {
            return std::unexpected(applied.error());
        }
    }
    if (values.enable_validate_cluster_connection_at_init != Switch::NotGiven) {
        config.get_global_options().validate_cluster_connection_at_init =
            values.enable_validate_cluster_connection_at_init == Switch::First;
    }
    // Comes last, so a logging error is returned after the clusters and global options were
    // already changed.
    return update_logging(config, values);
}

std::expected<void, ConfigReadWriteError> write_updated_config_to_file(
    const std::string& path, const KestrionConfig& config) {
    // Through a temporary file renamed over the old one, keeping its mode: a failure part-way
    // leaves the file as it was.
    auto written = kestrion_config::write_config_file(path, config);
    if (written) return {};
    const auto& error = written.error();
    // Text that cannot be encoded is not an operating system failure, so it is separated out
    // before the error number is examined.
    if (error.kind() == kestrion_config::ConfigWriteError::Kind::InvalidUtf8) {
        return std::unexpected(ConfigReadWriteError(ConfigReadWriteError::Kind::Value,
                                                    ConfigValueError(Kind::ConvertToString, path)));
    }
    switch (error.error_number()) {
        // Unlike on reading, where ENOENT selects the template, a path that cannot be reached is
        // an error here.
        case ENOENT:
        case ENOTDIR:
            return std::unexpected(
                ConfigReadWriteError(ConfigReadWriteError::Kind::NotFound, path));
        case EACCES:
        case EPERM:
            return std::unexpected(ConfigReadWriteError(ConfigReadWriteError::Kind::Access, path));
        default:
            return std::unexpected(ConfigReadWriteError(ConfigReadWriteError::Kind::Value,
                                                        ConfigValueError(Kind::WriteFailed, path)));
    }
}

}  // namespace setwright::config_update
