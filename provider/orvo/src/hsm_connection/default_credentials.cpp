// The installation's default CA set and client pair, read from files when the configuration
// names no credentials of its own. Nothing of them is built into the program.
#include <provider_orvo/hsm_connection/hsm_connection_internal.hpp>

#include <kestrion_sdk_common/loaded_files.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_secret_alloc/secret_string.hpp>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace provider_orvo::hsm_connection::hsm_connection_internal {
namespace {
constexpr std::string_view log_target =
    "kestrion_provider::orvo::hsm_connection::hsm_connection_internal";
constexpr std::string_view kDefaultDirectory = "/opt/kestrion/etc";

using error::HsmConnectionError;
using kestrion_provider_common::connection_mgmt::authentication_data::ServerAuthenticationData;

// The system's reason goes to the log and only the path into the error. CA set, client certificate
// and key all share this one variant, so the path is what tells them apart.
HsmConnectionError unreadable(const std::string& path, int error) {
    KLOG_ERROR("Cannot read the default credential file {}: {}", path,
               std::error_code(error, std::generic_category()).message());
    return HsmConnectionError::text(HsmConnectionError::Variant::E2eInvalidCACertPath, path);
}

// The whole regular file, in secret memory (the key file is a secret); read once per process, so
// that a link reconnecting after the host dropped its privileges still has it.
std::expected<kestrion_secret_alloc::SecretString, HsmConnectionError> read_file(
    const std::string& path) {
    using Kind = kestrion_sdk_common::regular_file::ReadFileError::Kind;
    auto bytes = kestrion_sdk_common::loaded_files::read(path);
    if (!bytes) {
        const auto& failure = bytes.error();
        // Failures without a system error number are given one so that they can be logged the same
        // way: a path that is not a regular file becomes EINVAL, the remaining kind EFBIG.
        const int error = failure.kind == Kind::Os           ? failure.os_error
                          : failure.kind == Kind::NotRegular ? EINVAL
                                                             : EFBIG;
        return std::unexpected(unreadable(path, error));
    }
    return std::move(*bytes);
}

std::string path_of(std::string_view file) {
    return default_credentials_directory() + "/" + std::string(file);
}

// Copies the content out of secret memory into an ordinary string. That suits certificates; the
// private key goes through read_secret, which keeps it in the SecretString.
std::expected<std::string, HsmConnectionError> read_text(std::string_view file) {
    auto bytes = read_file(path_of(file));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return std::string(bytes->view());
}

std::expected<kestrion_secret_alloc::SecretString, HsmConnectionError> read_secret(
    std::string_view file) {
    return read_file(path_of(file));
}

}  // namespace

std::string default_credentials_directory() {
    // An empty variable counts as unset. The value is copied into the returned string at once,
    // because the pointer belongs to the environment and a later change there may invalidate it.
    // With the variable set to "/srv/creds", path_of("a.pem") gives "/srv/creds/a.pem".
    const char* configured = std::getenv("KESTRION_DEFAULT_CREDENTIALS_DIR");
    if (configured != nullptr && *configured != '\0') return configured;
    return std::string(kDefaultDirectory);
}

std::expected<std::shared_ptr<const CheckedAuthenticationData>, HsmConnectionError>
check_authentication_data(const AuthenticationData& data) {
    std::vector<std::string> ca_certificates;
    // The CA set and the client pair fall back separately, so a configured CA set can be combined
    // with the default client pair. A list that is present but empty counts as configured and
    // brings in no default.
    if (data.ca_certificates) {
        ca_certificates = *data.ca_certificates;
    } else {
        auto bundle = read_text(kDefaultCaCertificatesFile);
        if (!bundle) return std::unexpected(std::move(bundle.error()));
        // The whole file becomes one element of the list, however many certificates it contains.
        ca_certificates.push_back(std::move(*bundle));
    }
    std::optional<ServerAuthenticationData> identity;
    if (data.server_identity) {
        // data is const and stays with the caller, so its identity is cloned, not moved.
        identity = data.server_identity->clone();
    } else {
        // Certificate and key are taken as a pair: if either cannot be read, the whole check fails
        // and no half-filled identity is passed on.
        auto certificate = read_text(kDefaultClientCertificateFile);
        if (!certificate) return std::unexpected(std::move(certificate.error()));
        auto key = read_secret(kDefaultClientKeyFile);
        if (!key) return std::unexpected(std::move(key.error()));
        identity = ServerAuthenticationData{std::move(*certificate), std::move(*key)};
    }
    return std::make_shared<const CheckedAuthenticationData>(CheckedAuthenticationData::new_(
        std::move(ca_certificates), data.hsm_ca_file, data.disable_basic_constraints_validation,
        std::move(identity),
        data.e2e_identity ? std::optional(data.e2e_identity->clone()) : std::nullopt));
}

}  // namespace provider_orvo::hsm_connection::hsm_connection_internal
