// One HSM as the rest of the provider sees it: a long-lived shared object with the settings to
// (re)build a link, the current link and its keep-alive worker behind the state lock, and the
// send operations. The link is replaced as a whole on every reconnect.
#pragma once

#include <kestrion_provider_common/retry/retry.hpp>
#include <kestrion_sdk_common/async_rwlock.hpp>
#include <provider_orvo/hsm_connection/error.hpp>
#include <provider_orvo/hsm_connection/hsm_connection_internal.hpp>
#include <provider_orvo/hsm_connection/state.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace provider_orvo::hsm_connection::hsm_connection_impl {

using error::HsmConnectionError;
using hsm_connection_internal::HsmConnectionInternal;
using hsm_connection_internal::LinkSettings;
using kestrion_provider_common::retry::Retry;
using orvo_marshaling::common::HsmRequest;
using orvo_marshaling::common::HsmResponse;
using orvo_marshaling::common::SecretHsmRequest;
using orvo_marshaling::common::SecretHsmResponse;
using state::InternalStateDiscriminants;
using state::KeepAliveWorkerHandle;
using state::StateUpdaterRef;

enum class RetryReason : std::uint8_t { Throttled, ConnectionError };
std::string_view debug_name(RetryReason reason) noexcept;

// The one retry decision for the result of an HSM send.
std::optional<RetryReason> should_retry(
    const std::expected<HsmResponse, HsmConnectionError>& result);
std::optional<RetryReason> should_retry(
    const std::expected<SecretHsmResponse, HsmConnectionError>& result);

// Whole milliseconds, rounded down, then "ms".
std::string pause_text(std::chrono::nanoseconds pause);

struct OperationConfiguration {
    std::chrono::nanoseconds timeout;
};

class HsmConnection : public std::enable_shared_from_this<HsmConnection> {
  public:
    using LinkBuilder = std::function<boost::asio::awaitable<
        std::expected<std::shared_ptr<HsmConnectionInternal>, HsmConnectionError>>(LinkSettings)>;
    using KeepAliveStarter = std::function<std::shared_ptr<KeepAliveWorkerHandle>(
        std::weak_ptr<HsmConnectionInternal>, hsm_connection_internal::ReconnectSignal)>;

    struct Settings {
        std::shared_ptr<const hsm_connection_internal::AuthenticationData> authentication_data;
        std::shared_ptr<const hsm_connection_internal::NetworkData> network_data;
        hsm_connection_internal::SdkVersion sdk_version;
        std::shared_ptr<out_of_band::ClusterMessageReceiver> cluster_message_handler;
        hsm_connection_internal::HsmInfo hsm_info;
        std::chrono::nanoseconds client_execution_timeout;
        std::unique_ptr<Retry> retry_policy;
        bool no_clear_key_extraction = false;
        hsm_connection_internal::ReconnectSignal reconnect_notifier;
        // Every connection the provider creates has two links.
        bool one_link = false;
    };

    // A connection in state Disconnected; no input or output.
    static std::shared_ptr<HsmConnection> new_(Settings settings);
    ~HsmConnection();

    // Address ":" port.
    std::string display() const;
    const hsm_connection_internal::HsmInfo& hsm_info() const noexcept;
    const hsm_connection_internal::ReconnectSignal& reconnect_signal() const noexcept;
    std::chrono::nanoseconds client_execution_timeout() const noexcept;
    bool no_clear_key_extraction() const noexcept;

    // State machine.
    boost::asio::awaitable<std::expected<void, HsmConnectionError>> connect_and_update_state(
        StateUpdaterRef state_updater);
    static boost::asio::awaitable<void> reconnect_if_not_reconnecting(
        std::shared_ptr<HsmConnection> connection, StateUpdaterRef state_updater);
    boost::asio::awaitable<void> to_disconnected(StateUpdaterRef state_updater);
    // A fresh link whatever the current state: Disconnected first (an overlapping connect then
    // cannot store its link), then a connect of its own, whose result it returns.
    boost::asio::awaitable<std::expected<void, HsmConnectionError>> reconnect(
        StateUpdaterRef state_updater);
    boost::asio::awaitable<std::expected<void, HsmConnectionError>> to_failed_authentication();
    boost::asio::awaitable<void> drop_internal_state(StateUpdaterRef state_updater);
    boost::asio::awaitable<InternalStateDiscriminants> state();

    // Accessors.
    boost::asio::awaitable<bool> is_healthy();
    // The same answer without waiting, when the state is not being changed right now.
    std::optional<bool> try_is_healthy();
    boost::asio::awaitable<
        std::expected<std::shared_ptr<HsmConnectionInternal>, HsmConnectionError>>
    hsm_connection_internal();
    // The link when it is up and its state is not being changed right now; else nothing (the
    // caller takes the waiting path).
    std::shared_ptr<HsmConnectionInternal> hsm_connection_internal_now();
    boost::asio::awaitable<std::expected<
        std::shared_ptr<hsm_connection_metrics::HsmConnectionMetrics>, HsmConnectionError>>
    metrics();
    boost::asio::awaitable<std::expected<std::uint32_t, HsmConnectionError>>
    get_hsm_management_session_handle();
    boost::asio::awaitable<std::expected<std::uint32_t, HsmConnectionError>>
    get_hsm_cryptographic_session_handle();
    std::optional<std::uint32_t> get_node_id() const;

    // Sends. The repeating ones pause and repeat a throttled request as the retry policy allows.
    boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_to_management_e2e(
        HsmRequest request);
    boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
    send_to_management_e2e_with_operation_configuration(HsmRequest request,
                                                        OperationConfiguration configuration);
    boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
    send_to_cryptographic_e2e(HsmRequest request);
    boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
    send_to_cryptographic_e2e_with_operation_configuration(HsmRequest request,
                                                           OperationConfiguration configuration);
    boost::asio::awaitable<std::expected<SecretHsmResponse, HsmConnectionError>>
    secret_send_to_cryptographic_e2e(HsmRequest request);
    boost::asio::awaitable<std::expected<SecretHsmResponse, HsmConnectionError>>
    secret_send_to_cryptographic_e2e_with_operation_configuration(
        HsmRequest request, OperationConfiguration configuration);
    boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
    send_to_cryptographic_e2e_no_retry(HsmRequest request);
    boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
    send_to_cryptographic_e2e_with_operation_configuration_no_retry(
        HsmRequest request, OperationConfiguration configuration);
    boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
    send_secure_request_to_cryptographic_e2e_no_retry(SecretHsmRequest request);
    boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
    send_to_cryptographic_server(HsmRequest request);
    boost::asio::awaitable<std::expected<void, HsmConnectionError>>
    send_to_cryptographic_server_no_response(HsmRequest request);
    boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
    send_to_management_server(HsmRequest request);

    // Test seams: how a link is built and how its keep-alive starts.
    void set_link_builder(LinkBuilder builder);
    void set_keep_alive_starter(KeepAliveStarter starter);

    struct Impl;

  private:
    explicit HsmConnection(Settings settings);
    std::unique_ptr<Impl> impl_;
};

}  // namespace provider_orvo::hsm_connection::hsm_connection_impl
