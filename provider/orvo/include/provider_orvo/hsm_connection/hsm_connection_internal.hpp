// One built link to one HSM: its server links with their authorised end-to-end channels, what
// the handshake learned, the partition values and the link's metrics. Built as a whole by the
// connect sequence and replaced as a whole on every reconnect.
#pragma once

#include <kestrion_config/network_data.hpp>
#include <kestrion_core/connection.hpp>
#include <kestrion_core/kestrion_inner_error.hpp>
#include <kestrion_provider_common/connection_mgmt/authentication_data.hpp>
#include <kestrion_provider_common/connection_mgmt/hsm_info.hpp>
#include <kestrion_provider_common/keep_alive.hpp>
#include <kestrion_sdk_common/channel.hpp>
#include <kestrion_utils/network_data.hpp>
#include <orvo_marshaling/admin/app_initialize.hpp>
#include <orvo_marshaling/admin/server_handshake.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>
#include <provider_orvo/hsm_connection/e2e_encryption.hpp>
#include <provider_orvo/hsm_connection/error.hpp>
#include <provider_orvo/hsm_connection/hsm_connection_metrics.hpp>
#include <provider_orvo/hsm_connection/out_of_band.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace provider_orvo::hsm_connection::hsm_connection_internal {

using e2e_encryption::RirazuE2eConnection;
using error::HsmConnectionError;
using error::ServerHandshakeError;
using hsm_connection_metrics::HsmConnectionMetrics;
using kestrion_config::network_data::NetworkData;
using kestrion_core::connection::SdkVersion;
using kestrion_provider_common::connection_mgmt::authentication_data::AuthenticationData;
using kestrion_provider_common::connection_mgmt::authentication_data::CheckedAuthenticationData;
using kestrion_provider_common::connection_mgmt::hsm_info::HsmInfo;
using kestrion_provider_common::server_connection::ServerConnection;
using orvo_marshaling::app_initialize::InitializationProps;
using orvo_marshaling::common::HsmRequest;
using orvo_marshaling::common::HsmResponse;
using orvo_marshaling::common::SecretHsmRequest;
using orvo_marshaling::server_handshake::ManagementServerInfo;
using ReconnectSignal = std::shared_ptr<kestrion_sdk_common::Notify>;

// Where the installation keeps the default CA set and the default client pair used when the
// configuration names none: the directory in KESTRION_DEFAULT_CREDENTIALS_DIR when set and not
// empty, else "/opt/kestrion/etc". The files in it (PEM): "default-ca-certificates.pem",
// "default-client-cert.pem" and "default-client-key.pem".
std::string default_credentials_directory();
inline constexpr std::string_view kDefaultCaCertificatesFile = "default-ca-certificates.pem";
inline constexpr std::string_view kDefaultClientCertificateFile = "default-client-cert.pem";
inline constexpr std::string_view kDefaultClientKeyFile = "default-client-key.pem";

// The link's credentials: the configured ones, the installation's defaults for what the
// configuration leaves out. A default that cannot be read is E2eInvalidCACertPath naming the file;
// a default is read only when it is needed, and once per process (see load_cluster_files).
std::expected<std::shared_ptr<const CheckedAuthenticationData>, HsmConnectionError>
check_authentication_data(const AuthenticationData& data);

// The version this client announces in the daemon version request.
inline constexpr std::uint8_t kDaemonVersionMajor = 2;
inline constexpr std::uint8_t kDaemonVersionMinor = 9;

struct ServerProperties {
    ManagementServerInfo management_server_info{};
    InitializationProps initialization_props;

    std::uint32_t node_id() const noexcept;
    std::uint32_t zone_id() const noexcept;
    std::uint64_t link_pairing_value() const noexcept;
    std::span<const std::uint8_t> partition_name() const noexcept;
    std::span<const std::uint8_t, 32> password_encryption_key() const noexcept;

    static boost::asio::awaitable<std::expected<ServerProperties, ServerHandshakeError>> handshake(
        std::shared_ptr<ServerConnection> management, SdkVersion sdk_version);
    static boost::asio::awaitable<std::expected<void, ServerHandshakeError>>
    cryptographic_connection_handshake(ServerProperties properties,
                                       std::shared_ptr<ServerConnection> cryptographic);
};

std::expected<void, ServerHandshakeError> send_sdk_version_to_server(ServerConnection& link,
                                                                     const SdkVersion& version);

struct ConnectionWrapper {
    std::shared_ptr<RirazuE2eConnection> e2e;
    std::shared_ptr<ServerConnection> link;
};

// What the connect sequence needs from the HSM connection.
struct LinkSettings {
    std::shared_ptr<out_of_band::ClusterMessageReceiver> cluster_message_handler;
    std::shared_ptr<const AuthenticationData> authentication_data;
    std::shared_ptr<const NetworkData> network_data;
    HsmInfo hsm_info;
    SdkVersion sdk_version;
    ReconnectSignal reconnect_signal;
    bool one_link = false;
};

class HsmConnectionInternal : public std::enable_shared_from_this<HsmConnectionInternal>,
                              public kestrion_provider_common::keep_alive::KeepAliveSender {
  public:
    HsmConnectionInternal(HsmInfo hsm_info, std::shared_ptr<HsmConnectionMetrics> metrics,
                          ServerProperties server_properties, ConnectionWrapper management,
                          std::optional<ConnectionWrapper> cryptographic,
                          std::uint64_t partition_value, std::uint8_t fips_state);

    // Runs the whole connect sequence.
    static boost::asio::awaitable<
        std::expected<std::shared_ptr<HsmConnectionInternal>, HsmConnectionError>>
    new_(LinkSettings settings);

    const HsmInfo& hsm_info() const noexcept { return hsm_info_; }
    const std::shared_ptr<HsmConnectionMetrics>& metrics() const noexcept { return metrics_; }
    const ServerProperties& server_properties() const noexcept { return server_properties_; }
    const ConnectionWrapper& management() const noexcept { return management_; }
    // The second link, or the one link of a single-link profile.
    const ConnectionWrapper& cryptographic() const noexcept {
        return cryptographic_ ? *cryptographic_ : management_;
    }
    bool is_dual() const noexcept { return cryptographic_.has_value(); }
    std::uint64_t partition_value() const noexcept { return partition_value_; }
    std::uint32_t partition_value_1() const noexcept {
        return static_cast<std::uint32_t>(partition_value_ >> 32);
    }
    std::uint32_t partition_value_2() const noexcept {
        return static_cast<std::uint32_t>(partition_value_);
    }
    std::uint8_t fips_state() const noexcept { return fips_state_; }
    std::uint32_t node_id() const noexcept { return server_properties_.node_id(); }
    std::uint32_t zone_id() const noexcept { return server_properties_.zone_id(); }

    // Every server link's reader and writer healthy, the management link first.
    bool is_healthy() const noexcept;

    // One end-to-end exchange (no repeat); counts it in flight and records its outcome.
    boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_to_management_e2e(
        HsmRequest request, std::chrono::nanoseconds timeout);
    boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
    send_to_cryptographic_e2e(HsmRequest request, std::chrono::nanoseconds timeout);
    // The same exchange blocking the calling thread (never a runtime thread), without a
    // coroutine.
    std::expected<HsmResponse, HsmConnectionError> send_to_cryptographic_e2e_now(
        HsmRequest request, std::chrono::nanoseconds timeout);
    // The answer is opened straight into secret memory.
    boost::asio::awaitable<
        std::expected<orvo_marshaling::common::SecretHsmResponse, HsmConnectionError>>
    send_to_cryptographic_e2e_for_secure_response(HsmRequest request,
                                                  std::chrono::nanoseconds timeout);
    boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
    send_secret_request_to_cryptographic_e2e(SecretHsmRequest request,
                                             std::chrono::nanoseconds timeout);

    // Keep-alive sender: one keep-alive on every server link, the first failure ends it.
    boost::asio::awaitable<
        std::expected<void, kestrion_provider_common::keep_alive::KeepAliveError>>
    send_keepalive() override;
    std::string get_sender_id() const override { return hsm_info_.address(); }
    // Fails every request waiting on the links at once.
    void mark_disconnected() override;

  private:
    HsmInfo hsm_info_;
    std::shared_ptr<HsmConnectionMetrics> metrics_;
    ServerProperties server_properties_;
    ConnectionWrapper management_;
    std::optional<ConnectionWrapper> cryptographic_;
    std::uint64_t partition_value_;
    std::uint8_t fips_state_;
};

// One request through a link's end-to-end channel (no repeat, no in-flight count).
boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_to_e2e(
    std::chrono::nanoseconds timeout, const orvo_marshaling::common::HsmRequestT& request,
    orvo_marshaling::e2e_channel::FragmentLengths fragments, ConnectionWrapper link,
    std::shared_ptr<HsmConnectionMetrics> metrics);

boost::asio::awaitable<std::expected<void, HsmConnectionError>> perform_session_authorization(
    ConnectionWrapper management, std::shared_ptr<HsmConnectionMetrics> metrics,
    std::uint32_t session_handle);

// True when the answer's status is one of the server's own error codes on a message of type
// 86, 87 or 88.
bool has_zoz_server_error(const orvo_api_sys::zoz_msg_fixed& header);

}  // namespace provider_orvo::hsm_connection::hsm_connection_internal
