// One TCP + outer TLS link to one HSM server, multiplexing many requests. Each request gets a
// fresh 64-bit identifier (header `inconnid`); the link's reader thread routes every received
// frame to its waiter, and each caller writes its own frame. Frames that match no waiter go to the
// HSM connection's out-of-band channel.
#pragma once

#include <kestrion_config/network_data.hpp>
#include <kestrion_provider_common/connection_mgmt/authentication_data.hpp>
#include <kestrion_provider_common/connection_mgmt/hsm_info.hpp>
#include <kestrion_provider_common/dispatcher/dispatcher_error.hpp>
#include <kestrion_provider_common/server_connection/error.hpp>
#include <kestrion_sdk_common/channel.hpp>
#include <kestrion_utils/network_data.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>

#include <openssl/types.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

namespace kestrion_provider_common {

// The private library context in which the links' TLS contexts are created (never the host
// application's default one). The provider installs its own at start; until then a context of
// this library with the "default" provider serves.
OSSL_LIB_CTX* tls_library_context();
void set_tls_library_context(OSSL_LIB_CTX* context) noexcept;

}  // namespace kestrion_provider_common

namespace kestrion_provider_common::dispatcher {

using orvo_marshaling::common::HsmRequest;
using orvo_marshaling::common::HsmResponse;
using OutOfBandSender = kestrion_sdk_common::UnboundedSender<HsmResponse>;
using ReconnectSignal = std::shared_ptr<kestrion_sdk_common::Notify>;

// The response message type that answers one of the four request types answered without
// identifier (3→3, 67→68, 69→71, 75→74); nothing for every other type.
std::optional<std::uint32_t> expected_unmatchable_response_type(std::uint8_t request_type) noexcept;

class Dispatcher;

}  // namespace kestrion_provider_common::dispatcher

namespace kestrion_provider_common::server_connection {

using connection_mgmt::authentication_data::CheckedAuthenticationData;
using connection_mgmt::hsm_info::HsmInfo;
using dispatcher::HsmRequest;
using dispatcher::HsmResponse;
using dispatcher::dispatcher_error::DispatcherError;
using error::CreationError;
using error::RequestError;
using kestrion_config::network_data::NetworkData;

// Builds the outer TLS client context of a link (TLS 1.2 and up, peer verification, the given
// roots on top of the library's defaults, the client identity when given).
std::expected<SSL_CTX*, error::ConnectionError> create_connector_from_authentication_data(
    const CheckedAuthenticationData& data);

class ServerConnection {
  public:
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // Connects (20 s per attempt, 3 retries after 1, 2 and 4 s) and starts the link's reader
    // thread. `write_buffer_capacity` is kept for the callers' sake: every frame is handed to the
    // socket whole, so no frame ever waits in a buffer.
    static boost::asio::awaitable<std::expected<std::shared_ptr<ServerConnection>, CreationError>>
    new_(std::size_t write_buffer_capacity, std::shared_ptr<const CheckedAuthenticationData> auth,
         std::shared_ptr<const NetworkData> network, HsmInfo hsm_info,
         dispatcher::OutOfBandSender out_of_band_sender, dispatcher::ReconnectSignal reconnect);

    // One request and its response within `timeout`.
    boost::asio::awaitable<std::expected<HsmResponse, RequestError>> send(
        HsmRequest request, std::chrono::nanoseconds timeout);
    // The same, with the dispatcher's own error.
    boost::asio::awaitable<std::expected<HsmResponse, DispatcherError>> dispatcher_send(
        HsmRequest request, std::chrono::nanoseconds timeout);
    // The same exchange blocking the calling thread, without a coroutine; never call it from a
    // thread of the runtime (it would hold a worker for the whole exchange).
    std::expected<HsmResponse, RequestError> send_now(HsmRequest request,
                                                      std::chrono::nanoseconds timeout);
    // One request whose response, if any, takes the out-of-band path.
    std::expected<void, DispatcherError> send_no_response(HsmRequest request);

    bool reader_healthy() const noexcept;
    bool writer_healthy() const noexcept;
    bool is_healthy() const noexcept { return reader_healthy() && writer_healthy(); }
    // Fails every request waiting on this link with `error`; later sends are refused.
    void exit_all_active_operations(DispatcherError error);
    // True exactly once per link: the caller may start the link's out-of-band task.
    bool claim_out_of_band_task() noexcept { return !out_of_band_started_.exchange(true); }
    // Called by the link's reader with each response, in the order the responses arrive and
    // before its waiter is woken. Replaces the previous one.
    using ArrivalHook = std::function<void(const HsmResponse&)>;
    void set_arrival_hook(ArrivalHook hook);
    const HsmInfo& hsm_info() const noexcept { return hsm_info_; }

  private:
    ServerConnection(std::unique_ptr<dispatcher::Dispatcher> dispatcher, HsmInfo hsm_info);
    std::unique_ptr<dispatcher::Dispatcher> dispatcher_;
    HsmInfo hsm_info_;
    std::atomic<bool> out_of_band_started_{false};
};

}  // namespace kestrion_provider_common::server_connection
