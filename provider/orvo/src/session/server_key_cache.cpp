/*
 * Tells the HSM's cryptographic server about changes to its key cache: a key added, a key
 * tombstoned, or a key operation finished. Additions and tombstones are built first and then
 * handed, built or failed, to one shared sender, so a build error and a connection error both come
 * back as ServerKeyAdditionError with different variants. The done message has its own error type
 * and goes out over the send that expects no response. Nothing is stored here between calls.
 */
#include <provider_orvo/session/server_key_cache.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/key_mgmt/server_key_cache.hpp>

#include <bit>

namespace provider_orvo::session::server_key_cache {

namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::session::server_key_cache";

namespace messages = orvo_marshaling::key_mgmt::server_key_cache;

// Sends one built addition or tombstone; the reply is not read.
boost::asio::awaitable<std::expected<void, ServerKeyAdditionError>> send_cache_update(
    std::shared_ptr<HsmConnection> connection,
    std::expected<orvo_marshaling::common::HsmRequest, messages::ServerKeyCacheRequestError>
        request,
    const char* kind) {
    // A request that could not be built ends here, before the connection is touched.
    if (!request) {
        co_return std::unexpected(
            ServerKeyAdditionError(ServerKeyAdditionError::Variant::Request, request.error()));
    }
    KLOG_TRACE("Successfully created the request for server key cache {}.", kind);
    auto reply = co_await connection->send_to_cryptographic_server(std::move(*request));
    // Any reply that arrives counts as success; only a failed exchange is an error.
    if (!reply) {
        co_return std::unexpected(ServerKeyAdditionError(
            ServerKeyAdditionError::Variant::Connection, std::move(reply.error())));
    }
    KLOG_TRACE("Received response for server key cache update.");
    co_return std::expected<void, ServerKeyAdditionError>{};
}

}  // namespace

// Gives a number whose bytes in memory are the handle in big-endian order. On a little-endian host
// 0x0102030405060708 becomes 0x0807060504030201; on a big-endian host it stays as it is.
std::uint64_t big_endian_record_handle(const object::key::HsmKey& key) noexcept {
    const std::uint64_t handle = key.handle();
    return std::endian::native == std::endian::little ? std::byteswap(handle) : handle;
}

boost::asio::awaitable<std::expected<void, ServerKeyAdditionError>>
UpdateServerKeyCacheImpl::add_key_to_server_cache(std::shared_ptr<HsmConnection> connection,
                                                  std::uint64_t key_handle,
                                                  std::vector<std::uint32_t> node_ids,
                                                  std::uint8_t mgmt_opcode_index) const {
    // key_handle goes into the request exactly as given; only the tombstone path converts the
    // handle itself.
    auto request = messages::create_request_for_addition_with_mgmt_opcode(key_handle, node_ids,
                                                                          mgmt_opcode_index);
    co_return co_await send_cache_update(std::move(connection), std::move(request), "addition");
}

boost::asio::awaitable<std::expected<void, ServerKeyAdditionError>>
UpdateServerKeyCacheImpl::mark_key_as_tombstoned_in_server_cache(
    std::shared_ptr<HsmConnection> connection, object::key::HsmKey key,
    std::vector<std::uint32_t> node_ids) const {
    auto request = messages::create_request_for_tombstone(big_endian_record_handle(key), node_ids);
    co_return co_await send_cache_update(std::move(connection), std::move(request), "tombstone");
}

boost::asio::awaitable<std::expected<void, ServerKeyOpDoneError>>
UpdateServerKeyCacheImpl::mark_key_op_done_in_server(
    std::shared_ptr<HsmConnection> connection) const {
    auto request = messages::create_request_for_key_op_done();
    KLOG_TRACE("Successfully created the request for server key cache op done.");
    auto sent = co_await connection->send_to_cryptographic_server_no_response(std::move(request));
    // Success means the message was sent; it says nothing about what the server did with it.
    if (!sent) {
        co_return std::unexpected(ServerKeyOpDoneError(ServerKeyOpDoneError::Variant::Connection,
                                                       std::move(sent.error())));
    }
    KLOG_TRACE("Sent key op done request to server key cache.");
    co_return std::expected<void, ServerKeyOpDoneError>{};
}

}  // namespace provider_orvo::session::server_key_cache
