// The end-to-end channel of one server link: an inner TLS 1.2 session with the HSM whose
// handshake travels as HSM messages (75/74, 67/68, 69/71), and which then seals every request
// and opens every answer under the sequence number the answer carries.
#pragma once

#include <kestrion_provider_common/connection_mgmt/authentication_data.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>
#include <orvo_marshaling/e2e_channel/e2e_channel.hpp>
#include <provider_orvo/hsm_connection/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>

namespace kestrion_provider_common::server_connection {
class ServerConnection;
}

namespace provider_orvo::hsm_connection::e2e_encryption {

using error::HsmConnectionError;
using kestrion_provider_common::connection_mgmt::authentication_data::CheckedAuthenticationData;
using kestrion_provider_common::server_connection::ServerConnection;
using orvo_marshaling::common::HsmRequest;
using orvo_marshaling::common::HsmRequestT;
using orvo_marshaling::common::HsmResponse;
using orvo_marshaling::e2e_channel::FragmentLengths;

// Link kinds the end-to-end initialisation names.
inline constexpr std::uint32_t kManagementLinkKind = 1;
inline constexpr std::uint32_t kCryptographicLinkKind = 0;

// The initialisation request: header zero but in_len 8, msg_type 75, e2e_msg 1; payload the
// application value and the link kind, both u32 little-endian.
HsmRequest create_e2e_encrypt_init_request(std::uint32_t application_value,
                                           std::uint32_t link_kind);

class RirazuE2eConnection {
  public:
    struct Inner;
    RirazuE2eConnection(std::shared_ptr<Inner> inner, std::uint32_t e2e_session_handle);
    ~RirazuE2eConnection();

    // Negotiates the channel on `link`. Errors come converted for the connection layer.
    static boost::asio::awaitable<
        std::expected<std::shared_ptr<RirazuE2eConnection>, HsmConnectionError>>
    new_(std::shared_ptr<ServerConnection> link,
         std::shared_ptr<const CheckedAuthenticationData> credentials,
         std::uint32_t application_value, std::uint32_t link_kind);

    std::uint32_t e2e_session_handle() const noexcept { return e2e_session_handle_; }

    // Seals the request's inner packet as one record and wraps it as an end-to-end request.
    boost::asio::awaitable<std::expected<HsmRequest, HsmConnectionError>> create_e2e_request(
        const HsmRequestT& request, FragmentLengths fragments);
    // Unwraps and opens the answer, giving back the command's own response.
    // The same two steps without a coroutine, for a caller blocked on its own thread.
    std::expected<HsmRequest, HsmConnectionError> create_e2e_request_now(const HsmRequestT& request,
                                                                         FragmentLengths fragments);
    std::expected<HsmResponse, HsmConnectionError> process_e2e_response_now(HsmResponse response);
    boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> process_e2e_response(
        HsmResponse response);
    // The same with the command's answer kept in secret memory only.
    boost::asio::awaitable<
        std::expected<orvo_marshaling::common::SecretHsmResponse, HsmConnectionError>>
    process_e2e_secret_response(HsmResponse response);

  private:
    std::shared_ptr<Inner> inner_;
    std::uint32_t e2e_session_handle_;
};

}  // namespace provider_orvo::hsm_connection::e2e_encryption
