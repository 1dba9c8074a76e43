// The composite cluster interface, and the client version and cluster type records the connection
// layer needs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrion_core/common_errors.hpp"
#include "kestrion_core/pending.hpp"
#include "kestrion_core/session/session_services.hpp"

namespace kestrion_config {
struct ClusterDetails;
}

namespace kestrion_core::session {
class Session;
}

namespace kestrion_core::cluster {

enum class ClusterType : std::uint8_t { Orvo = 0, Pellux = 1 };
// A type text that names no cluster type; carries nothing.
struct ClusterTypeParseError {
    friend bool operator==(const ClusterTypeParseError&, const ClusterTypeParseError&) = default;
};
// Exactly "orvo" or "pellux" (case-sensitive, no trimming).
std::expected<ClusterType, ClusterTypeParseError> cluster_type_from_text(std::string_view text);

}  // namespace kestrion_core::cluster

namespace kestrion_core::configuration {
// Operation-type identifiers 0..74, then 75..77 with the first flag, then 78..81 with the second
// (set when ECDH without a key derivation function is allowed).
std::vector<std::uint8_t> supported_operation_types(bool first_flag, bool second_flag);
}  // namespace kestrion_core::configuration

namespace kestrion_core::connection {

enum class SdkType : std::uint8_t {
    Pkcs11 = 0,
    OpenSSL = 1,
    Jce = 2,
    CLI = 3,
    JcePrevgenLegacyApi = 4,
    Ksp = 5,
    Cng = 6,
    OpenSSLProvider = 7
};
std::string_view display_text(SdkType type) noexcept;
// The number the client version report sends.
std::uint8_t component_code(SdkType type) noexcept;

// The build identifier of the release: the build job's name, a colon and a UUID (71 characters).
std::string_view build_id() noexcept;

// The identity of the client software, reported to every HSM and written to the log.
struct SdkVersion {
    std::string os_version;
    std::string_view build_id;
    SdkType sdk_type = SdkType::OpenSSLProvider;
    std::uint8_t major = 5;
    std::uint8_t minor = 17;
    std::uint8_t patch = 0;

    // Asks the system-information probe for the operating system's long version text.
    static SdkVersion create(SdkType sdk_type);
    // The same with a given probe (nullopt: the probe reports nothing).
    static SdkVersion create_with_probe(SdkType sdk_type,
                                        const std::function<std::optional<std::string>()>& probe);

    // "<type>:<major>.<minor>.<patch>-<os_version>:<build_id>".
    std::string display() const;
    friend bool operator==(const SdkVersion&, const SdkVersion&) = default;
};

// The long version text of the running operating system (PRETTY_NAME of os-release).
std::optional<std::string> os_long_version();

namespace session_creation {

// clang-format off
// Displayed only; never classified for retry or connection health.
KESTRION_TABLE_ERROR(OpenSessionError, MaximumSessionReached, ReadOnlySessionOpenDuringCryptoOfficerLogin,
                     Disconnected, InternalError, ReadOnlyConnection, UnsupportedSessionType) {
public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"MaximumSessionReached", "Too many sessions already opened", Answer::No, Answer::No},
        {"ReadOnlySessionOpenDuringCryptoOfficerLogin", "Cannot open Read-Only session when Crypto Officer is logged in", Answer::No, Answer::No},
        {"Disconnected", "Underlying connection to provider was lost", Answer::Yes, Answer::No},
        {"InternalError", "", Answer::Inner, Answer::Inner},
        {"ReadOnlyConnection", "The requested action could not be performed because connection is in ReadOnly mode", Answer::No, Answer::No},
        {"UnsupportedSessionType", "", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

class SessionCreation {
  public:
    virtual ~SessionCreation() = default;
    virtual Pending<std::shared_ptr<session::Session>, OpenSessionError> open_session(
        session::session_info::SessionType session_type) = 0;
};

}  // namespace session_creation

namespace configuration {
class Configuration {
  public:
    virtual ~Configuration() = default;
    // The record the connection was built from; lives as long as the connection.
    virtual const kestrion_config::ClusterDetails& configuration() const = 0;
};
}  // namespace configuration

namespace device {

// A version of three bytes: kind, major, minor.
struct HsmVersion {
    std::uint8_t kind = 0;
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    friend bool operator==(const HsmVersion&, const HsmVersion&) = default;
};

inline constexpr std::string_view manufacturer_text = "Voduder Semiconductors, Inc.";

// One HSM as the Device operations report it.
struct DeviceInfo {
    std::string cluster_name;
    std::string hsm_model;
    std::string hardware_version_text;
    std::string additional_text_1;
    std::string additional_text_2;
    std::string fips_state;
    std::string manufacturer{manufacturer_text};
    std::vector<std::uint8_t> allowed_features;
    std::array<std::uint8_t, 16> info_bytes{};
    std::uint32_t partition_value_1 = 0;
    std::uint32_t partition_value_2 = 0;
    HsmVersion hardware_version;
    HsmVersion other_version;
    bool flag = false;
};

// clang-format off
KESTRION_TABLE_ERROR(DeviceInfoError, FunctionFailed, Device, Provider, InnerError) {
public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"FunctionFailed", "The requested function could not be performed.", Answer::Yes, Answer::No},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"InnerError", "", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

class Device {
  public:
    virtual ~Device() = default;
    virtual boost::asio::awaitable<bool> is_device_present() = 0;
    virtual boost::asio::awaitable<bool> key_availability_reachable() = 0;
    virtual Pending<DeviceInfo, DeviceInfoError> get_device_info() = 0;
    virtual boost::asio::awaitable<std::vector<std::expected<DeviceInfo, DeviceInfoError>>>
    get_all_device_info() = 0;
    virtual Pending<std::vector<std::uint8_t>, DeviceInfoError> get_supported_operation_types() = 0;
};

}  // namespace device

// One HSM cluster as a whole; usable from several threads at once.
class Connection : public virtual session_creation::SessionCreation,
                   public virtual configuration::Configuration,
                   public virtual device::Device {
  public:
    virtual std::string debug() const = 0;
};

}  // namespace kestrion_core::connection

namespace kestrion_core {
using connection::Connection;
}
