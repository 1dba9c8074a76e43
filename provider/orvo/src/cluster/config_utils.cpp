/*
 * Turns a cluster's configuration into what its connections need: certificate and key texts, an
 * address translation table, a checked list of HSMs, a retry policy and a valid timeout. File
 * contents come through the loaded_files store. load_cluster_files asks it for the paths early and
 * ignores failures; get_authentication_data asks again for the configured ones and reports what
 * went wrong. The other functions are independent of each other and keep no state here.
 * Configuration faults are returned as errors that mostly name the key concerned, and several are
 * logged as well.
 */
#include <provider_orvo/cluster/config_utils.hpp>

#include <kestrion_config/kestrion_config.hpp>
#include <kestrion_sdk_common/loaded_files.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/conversion.hpp>
#include <openssl_sys_binding/private_library_context.hpp>
#include <openssl_sys_binding/x509_checks.hpp>
#include <provider_orvo/hsm_connection/hsm_connection_internal.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>
#include <unordered_set>

namespace provider_orvo::connection {

using kestrion_core::text_field;
using V = RirazuProviderInitializationError::Variant;

// This factory and the four below fix the order in which the fields of each variant are stored, so
// callers need not know it.
RirazuProviderInitializationError RirazuProviderInitializationError::invalid_configuration_type(
    std::string text) {
    return RirazuProviderInitializationError(V::InvalidConfigurationType,
                                             {text_field(std::move(text))});
}
RirazuProviderInitializationError RirazuProviderInitializationError::missing_configuration_key(
    std::string key) {
    return RirazuProviderInitializationError(V::MissingConfigurationKey,
                                             {text_field(std::move(key))});
}
// The key is stored first and the offending value second; both are strings, so a swapped call
// would compile.
RirazuProviderInitializationError RirazuProviderInitializationError::invalid_configuration_value(
    std::string key, std::string value) {
    return RirazuProviderInitializationError(
        V::InvalidConfigurationValue, {text_field(std::move(key)), text_field(std::move(value))});
}
RirazuProviderInitializationError RirazuProviderInitializationError::invalid_configuration_path(
    std::string key, std::string path, std::string reason) {
    return RirazuProviderInitializationError(
        V::InvalidConfigurationPath,
        {text_field(std::move(key)), text_field(std::move(path)), text_field(std::move(reason))});
}
RirazuProviderInitializationError RirazuProviderInitializationError::missing_extended_key_usage(
    std::string usage) {
    return RirazuProviderInitializationError(V::MissingExtendedKeyUsage,
                                             {text_field(std::move(usage))});
}

}  // namespace provider_orvo::connection

namespace provider_orvo::connection::config_utils {
namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::connection::config_utils";

using Error = RirazuProviderInitializationError;
using kestrion_provider_common::connection_mgmt::authentication_data::E2EClientAuthenticationData;
using kestrion_provider_common::connection_mgmt::authentication_data::ServerAuthenticationData;

// X509_get_extended_key_usage's bit for TLS client authentication.
constexpr std::uint32_t kClientAuthUsage = 0x2;

// The operating system's text for an error number, as the system reports it.
std::string os_error_text(int error) {
    // On Linux, error 2 becomes "No such file or directory (os error 2)".
    return std::error_code(error, std::generic_category()).message() + " (os error " +
           std::to_string(error) + ")";
}

// The host-name check of the address maps: an RFC 1123 host name or an address literal.
bool valid_host(const std::string& text) {
    return kestrion_config::valid_hsm_address::ValidHsmAddress::try_from(text).has_value();
}

// The whole file as UTF-8 text (kept in secret memory: it may be a key), or the reason it cannot be
// had. Only a regular file of at most 1 MiB is read: a FIFO would block the start for ever, a
// device could fill the memory. Read once per process: reconnects reuse what the start loaded.
std::expected<kestrion_secret_alloc::SecretString, std::string> read_secret_text(
    const std::string& path) {
    auto text = kestrion_sdk_common::loaded_files::read(path);
    if (!text) return std::unexpected(text.error().text());
    // Checked on the raw bytes before the text is handed out, so the callers below can treat the
    // content as UTF-8 without testing it again.
    if (!kestrion_utils::conversion::is_valid_utf8(text->as_bytes())) {
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return std::move(*text);
}

// Copies the content out of secret memory into an ordinary string. That suits certificates;
// private keys must go through read_secret_text directly.
std::expected<std::string, std::string> read_text(const std::string& path) {
    auto text = read_secret_text(path);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::string(text->view());
}

// Whether the text holds an unencrypted PEM private key (decoded in the module's own library
// context; never asking for a pass phrase on the host's terminal).
bool holds_private_key(std::string_view pem) {
    // The BIO reads the caller's buffer in place without copying it, so pem has to stay alive
    // until the key has been decoded.
    openssl_sys_binding::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // With no callback, OpenSSL would fall back to its default one, which prompts on the terminal.
    // This one reports a pass phrase of length 0 instead.
    constexpr pem_password_cb* no_pass_phrase = [](char*, int, int, void*) { return 0; };
    openssl_sys_binding::EvpPkeyPtr key(
        bio ? PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, no_pass_phrase, nullptr,
                                         openssl_sys_binding::private_library_context(), nullptr)
            : nullptr);
    // A failed decode leaves entries in the thread's OpenSSL error queue, where a later TLS call
    // on the same thread could mistake them for its own failure.
    ERR_clear_error();
    return key != nullptr;
}

struct CaReadFailure {
    std::string path;  // the file that failed: the configured path or an entry of its directory
    std::string reason;
};

// The CA texts of `ca_cert_path`: one per entry of a directory, in listing order (no filtering;
// a subdirectory fails like an unreadable file). The configuration model also describes the key
// as one CA file, and configuration files are written that way, so a regular file is its own
// single entry.
std::expected<std::vector<std::string>, CaReadFailure> read_ca_certificates(
    const std::string& path) {
    std::vector<std::string> texts;
    // The result has three cases: empty means the path is to be read as a single file, an inner
    // error means the listing failed, and otherwise it holds the entries.
    auto entries = kestrion_sdk_common::loaded_files::directory_entries(path);
    if (!entries) {
        auto text = read_text(path);
        if (!text) return std::unexpected(CaReadFailure{path, std::move(text.error())});
        texts.push_back(std::move(*text));
        return texts;
    }
    if (!*entries)
        return std::unexpected(CaReadFailure{path, os_error_text(entries->error().value())});
    // The first unreadable entry ends the whole read, and the error names that entry instead of
    // the directory. An empty directory is no failure and gives an empty list.
    for (const auto& entry : **entries) {
        auto text = read_text(entry.string());
        if (!text) return std::unexpected(CaReadFailure{entry.string(), std::move(text.error())});
        texts.push_back(std::move(*text));
    }
    return texts;
}

}  // namespace

// Requests each file the cluster may use so that its content is already loaded when a connection
// needs it. The branches for the CA path follow the same three cases as read_ca_certificates.
// Nothing is returned, so a missing file does not stop the caller here.
void load_cluster_files(const kestrion_config::ClusterDetails& cluster) {
    namespace loaded = kestrion_sdk_common::loaded_files;
    namespace defaults = hsm_connection::hsm_connection_internal;
    // The result is dropped on purpose: for a configured path, get_authentication_data reads it
    // again and returns an error that names the key.
    auto load = [](const std::string& path) { (void)loaded::read(path); };
    const std::string default_directory = defaults::default_credentials_directory() + "/";
    if (cluster.ca_cert_path) {
        if (auto entries = loaded::directory_entries(*cluster.ca_cert_path)) {
            // A directory that cannot be listed is passed over without a message;
            // read_ca_certificates reports it later.
            if (*entries) {
                for (const auto& entry : **entries) load(entry.string());
            }
        } else {
            load(*cluster.ca_cert_path);
        }
    } else {
        load(default_directory + std::string(defaults::kDefaultCaCertificatesFile));
    }
    // The default pair is loaded only when neither half is configured. With just one half set,
    // get_authentication_data refuses the configuration, so a configured certificate is not
    // combined with a default key.
    if (!cluster.client_cert_path && !cluster.client_key_path) {
        load(default_directory + std::string(defaults::kDefaultClientCertificateFile));
        load(default_directory + std::string(defaults::kDefaultClientKeyFile));
    }
    // The loop runs over pointers to the optional members so that no path is copied; *path is the
    // optional and **path the string in it.
    for (const auto* path : {&cluster.client_cert_path, &cluster.client_key_path,
                             &cluster.client_cert_hsm_tls_path, &cluster.client_key_hsm_tls_path}) {
        if (*path) load(**path);
    }
    // This path is not optional in the configuration, so it is loaded without a test.
    load(cluster.hsm_ca_file);
}

// Adds the configuration key to a plain read failure, in the log and in the returned error. The
// content ends up in an ordinary string, so this is not the way to read a private key.
ConfigResult<std::string> read_file_to_string(const std::string& path, const std::string& key) {
    auto text = read_text(path);
    if (!text) {
        KLOG_ERROR("Could not read {} file {}: {}", key, path, text.error());
        return std::unexpected(Error::invalid_configuration_path(key, path, text.error()));
    }
    return std::move(*text);
}

// Reads the file only to find out whether that works, and drops the text. It proves that the file
// is readable UTF-8, not that it holds a certificate.
ConfigResult<void> check_hsm_ca_file(const kestrion_config::ClusterDetails& cluster) {
    auto checked = read_file_to_string(cluster.hsm_ca_file, "hsm_ca_file");
    if (!checked) return std::unexpected(std::move(checked.error()));
    return {};
}

// Works in stages: the CA texts, then the four optional client files, then the pairing rules, then
// the checks on content. A client pair must be configured completely or not at all. The first
// problem met is the one returned, so with several faults the order of the stages decides which
// one the operator sees.
ConfigResult<AuthenticationData> get_authentication_data(
    const kestrion_config::ClusterDetails& cluster) {
    // Handed on as a path, whereas the other certificates are handed on as text.
    std::string hsm_ca_file = cluster.hsm_ca_file;

    // Staying empty means that no path was configured. A configured but empty directory gives an
    // engaged optional with an empty list, and the two cases reach AuthenticationData as different
    // values.
    std::optional<std::vector<std::string>> ca_certificates;
    if (cluster.ca_cert_path) {
        auto texts = read_ca_certificates(*cluster.ca_cert_path);
        if (!texts) {
            KLOG_ERROR("Could not read ca_cert_path file {}: {}", texts.error().path,
                       texts.error().reason);
            return std::unexpected(Error::invalid_configuration_path(
                "ca_cert_path", texts.error().path, texts.error().reason));
        }
        ca_certificates = std::move(*texts);
    }

    // Every configured file is read before the pairs are examined.
    auto read_optional = [](const std::optional<std::string>& path,
                            const char* key) -> ConfigResult<std::optional<std::string>> {
        // An unset path counts as success with an empty optional, so the pairing checks below can
        // tell "not configured" from "could not be read".
        if (!path) return std::optional<std::string>{};
        auto text = read_file_to_string(*path, key);
        if (!text) return std::unexpected(std::move(text.error()));
        return std::optional<std::string>(std::move(*text));
    };
    // Keys never pass through ordinary memory.
    auto read_optional_secret =
        [](const std::optional<std::string>& path,
           const char* key) -> ConfigResult<std::optional<kestrion_secret_alloc::SecretString>> {
        if (!path) return std::optional<kestrion_secret_alloc::SecretString>{};
        // Logging and error building are repeated here because read_file_to_string would return
        // the key as an ordinary string.
        auto text = read_secret_text(*path);
        if (!text) {
            KLOG_ERROR("Could not read {} file {}: {}", key, *path, text.error());
            return std::unexpected(Error::invalid_configuration_path(key, *path, text.error()));
        }
        return std::optional<kestrion_secret_alloc::SecretString>(std::move(*text));
    };
    auto client_cert = read_optional(cluster.client_cert_path, "client_cert_path");
    if (!client_cert) return std::unexpected(std::move(client_cert.error()));
    auto client_key = read_optional_secret(cluster.client_key_path, "client_key_path");
    if (!client_key) return std::unexpected(std::move(client_key.error()));
    auto hsm_cert = read_optional(cluster.client_cert_hsm_tls_path, "client_cert_hsm_tls_path");
    if (!hsm_cert) return std::unexpected(std::move(hsm_cert.error()));
    auto hsm_key = read_optional_secret(cluster.client_key_hsm_tls_path, "client_key_hsm_tls_path");
    if (!hsm_key) return std::unexpected(std::move(hsm_key.error()));

    std::optional<ServerAuthenticationData> server_identity;
    // Each optional sits inside an expected that has already been checked, so *client_cert is the
    // optional itself and tests whether a path was configured.
    if (*client_cert && !*client_key) {
        KLOG_ERROR(
            "Client certificate was provided but the associated private key was not provided.");
        return std::unexpected(Error::missing_configuration_key("client_key_path"));
    }
    if (!*client_cert && *client_key) {
        KLOG_ERROR(
            "Client private key was provided but the associated certificate was not provided.");
        return std::unexpected(Error::missing_configuration_key("client_cert_path"));
    }
    // The pairing checks have passed, so a key here has its certificate, and client_key_path is
    // set and can be dereferenced for the message.
    if (*client_key && !holds_private_key((*client_key)->view())) {
        // Found here, where the file is known, rather than on every link's TLS set-up.
        KLOG_ERROR("The client_key_path file {} holds no unencrypted PEM private key",
                   *cluster.client_key_path);
        return std::unexpected(
            Error::invalid_configuration_path("client_key_path", *cluster.client_key_path,
                                              "no unencrypted PEM private key in the file"));
    }
    // After the checks above both halves are present or both are absent; if absent,
    // server_identity stays empty. The texts are moved out, so client_cert and client_key still
    // look engaged afterwards but must not be read.
    if (*client_cert && *client_key) {
        server_identity =
            ServerAuthenticationData{std::move(**client_cert), std::move(**client_key)};
    }

    std::optional<E2EClientAuthenticationData> e2e_identity;
    if (*hsm_cert && *hsm_key) {
        // Views the certificate's bytes without a copy. The usage check has to finish before the
        // text is moved into e2e_identity below.
        const auto pem = std::span(reinterpret_cast<const std::uint8_t*>((*hsm_cert)->data()),
                                   (*hsm_cert)->size());
        auto usage = openssl_sys_binding::x509_checks::get_extended_key_usage(pem);
        if (!usage) return std::unexpected(Error(V::InitializationError, std::move(usage.error())));
        // Only a critical extension is enforced. A critical usage of 0x1 gives 0x1 & 0x2 = 0 and
        // is refused, a critical 0x3 passes, and 0x1 passes when the extension is not critical.
        if (usage->critical && (usage->usage & kClientAuthUsage) == 0) {
            return std::unexpected(Error::missing_extended_key_usage("ClientAuth"));
        }
        e2e_identity = E2EClientAuthenticationData{std::move(**hsm_cert), std::move(**hsm_key)};
    } else if (*hsm_cert) {
        return std::unexpected(Error::missing_configuration_key("client_key_hsm_tls_path"));
    } else if (*hsm_key) {
        return std::unexpected(Error::missing_configuration_key("client_cert_hsm_tls_path"));
    }

    // Missing options and a missing flag both count as false, so the validation is disabled only
    // by an explicit true.
    const bool disable_basic_constraints_validation =
        cluster.options && cluster.options->disable_basic_constraints_validation.value_or(false);
    return AuthenticationData::new_(std::move(ca_certificates), std::move(hsm_ca_file),
                                    disable_basic_constraints_validation,
                                    std::move(server_identity), std::move(e2e_identity));
}

ConfigResult<NetworkData> get_network_data_from_proxies(
    const kestrion_config::ClusterDetails& cluster) {
    using kestrion_config::network_data::NetworkAddress;
    using kestrion_config::network_data::TranslationType;
    // The table can come from proxy_hostnames or from the older network_data. Having both is an
    // error, and having neither gives a default NetworkData.
    if (cluster.proxy_hostnames) {
        if (cluster.network_data) {
            return std::unexpected(Error::invalid_configuration_type(
                "The fields network_data and proxy_hostnames can not be present together in "
                "configuration."));
        }
        const auto& proxies = *cluster.proxy_hostnames;
        // Returns before the map is looked at, so with passthrough a malformed entry in it is not
        // reported.
        if (proxies.proxy_type == TranslationType::Passthrough) return NetworkData();
        NetworkData::Table table;
        for (const auto& entry : proxies.proxy_map) {
            if (!valid_host(entry.hsm_hostname)) {
                return std::unexpected(
                    Error::invalid_configuration_value("hsm_hostname", entry.hsm_hostname));
            }
            // The HSM name was checked just above, so a failure here concerns the proxy side; the
            // error then uses the HSM name as key and the proxy text as value.
            auto address = NetworkAddress::from_string(entry.proxy_hostname);
            if (!address) {
                return std::unexpected(
                    Error::invalid_configuration_value(entry.hsm_hostname, entry.proxy_hostname));
            }
            // If the same HSM name is listed twice, the later entry replaces the earlier one.
            table.insert_or_assign(entry.hsm_hostname, std::move(*address));
        }
        return NetworkData(proxies.proxy_type, std::move(table));
    }
    if (!cluster.network_data) return NetworkData();

    KLOG_INFO(
        "The field network_data is deprecated. Please use {} to provide proxy hostnames "
        "mapping information.",
        "proxy_hostnames");
    const auto& old = *cluster.network_data;
    // The older form stores the type as free text, so it has to be parsed, and unknown text is a
    // configuration type error. From there on the steps match those for proxy_hostnames.
    auto type = TranslationType::from_str(old.translation_type);
    if (!type) return std::unexpected(Error::invalid_configuration_type(type.error().message()));
    if (*type == TranslationType::Passthrough) return NetworkData();
    NetworkData::Table table;
    for (const auto& [address, target] : old.address_map) {
        if (!valid_host(address)) {
            return std::unexpected(Error::invalid_configuration_value("", address));
        }
        auto parsed = NetworkAddress::from_string(target);
        if (!parsed) return std::unexpected(Error::invalid_configuration_value(address, target));
        table.insert_or_assign(address, std::move(*parsed));
    }
    return NetworkData(*type, std::move(table));
}

// Checks every server, then keeps the enabled ones in configuration order and without repeats.
// Servers A, B, A give A, B. If all servers are disabled the result is an empty list and not an
// error; ConnectionPool::new_ refuses such a list as not enough HSMs.
ConfigResult<std::vector<HsmInfo>> get_hsm_info_list(
    const std::vector<kestrion_config::HsmDetails>& servers) {
    if (servers.empty()) {
        auto error = Error::invalid_configuration_value("servers", "[]");
        KLOG_ERROR("Invalid configuration. Error: {}", error.debug());
        return std::unexpected(std::move(error));
    }
    std::vector<HsmInfo> list;
    std::unordered_set<HsmInfo> seen;
    for (const auto& server : servers) {
        KLOG_DEBUG("server_info_map: {}", [&] {
            auto json = kestrion_config::serialize(server);
            return json ? *json : std::string("Serialization Error!");
        }());
        auto address =
            kestrion_config::valid_hsm_address::ValidHsmAddress::try_from(server.hostname);
        // Host name and port are checked before the enable flag, so a disabled server with an
        // invalid address still fails the configuration.
        if (!address) {
            return std::unexpected(Error::invalid_configuration_value("hostname", server.hostname));
        }
        if (server.port == 0) {
            // Port 0 names no server: every connect to it would fail.
            auto error = Error::invalid_configuration_value("port", "0");
            KLOG_ERROR("Invalid configuration. Error: {}", error.debug());
            return std::unexpected(std::move(error));
        }
        if (!server.enable) {
            KLOG_TRACE("Skipping connection initialization for disabled server with address {}",
                       address->as_str());
            continue;
        }
        KLOG_TRACE("Found server with address: {}", address->as_str());
        // The configuration gives neither a zone nor a node ID, so both start out empty.
        HsmInfo hsm(address->as_str(), server.port, std::nullopt, std::nullopt, true);
        // insert reports false when an equal HsmInfo is already in the set. A repeat is only worth
        // a warning, and the first occurrence is the one kept.
        if (!seen.insert(hsm).second) {
            KLOG_WARN(
                "Duplicate addresses found in config. Please remove duplicate HSMs from the "
                "config.");
            continue;
        }
        list.push_back(std::move(hsm));
    }
    return list;
}

// Returns null only when the default retry mode is explicitly Off. If any level of the retries
// setting is missing, the standard policy applies. Users of the result must accept null, as
// ConnectionPool::create_connection does for its own policy.
std::unique_ptr<Retry> get_retry(const kestrion_config::ClusterDetails& cluster) {
    if (cluster.retries && cluster.retries->default_ &&
        cluster.retries->default_->mode == kestrion_config::RetryMode::Off) {
        return nullptr;
    }
    return std::make_unique<kestrion_provider_common::retry::standard::StandardRetry>(
        std::chrono::seconds(20), 2);
}

// Zero is the only value refused here; there is no upper limit.
std::expected<void, RirazuProviderInitializationError> validate_timeout_value(
    std::uint64_t seconds) {
    if (seconds == 0) {
        return std::unexpected(
            Error::invalid_configuration_value("client_execution_timeout_in_seconds", "0"));
    }
    return {};
}

}  // namespace provider_orvo::connection::config_utils
