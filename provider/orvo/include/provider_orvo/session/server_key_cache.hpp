// Keeps each HSM server's key cache current: which HSMs of the cluster hold a key, which keys were
// deleted, and when an operation on a fresh key is over. Each notification goes to one HSM
// connection; fanning out over the cluster is the caller's business.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <provider_orvo/hsm_connection/hsm_connection.hpp>
#include <provider_orvo/object/key/hsm_key.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

namespace provider_orvo::session::server_key_cache {

using hsm_connection::hsm_connection_impl::HsmConnection;
using kestrion_core::Answer;
using kestrion_core::ErrorRow;

// clang-format off
// Both show the wrapped error's text: the request could not be built, or the HSM connection
// failed.
KESTRION_TABLE_ERROR(ServerKeyAdditionError, Request, Connection) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Request", "", Answer::Inner, Answer::Inner},
        {"Connection", "", Answer::Inner, Answer::Inner},
    };
};

KESTRION_TABLE_ERROR(ServerKeyOpDoneError, Request, Connection) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Request", "", Answer::Inner, Answer::Inner},
        {"Connection", "", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

class UpdateServerKeyCache {
  public:
    virtual ~UpdateServerKeyCache() = default;
    // `key_handle` goes into the key record exactly as given: the caller has already put it in
    // big-endian order. `mgmt_opcode_index` 0 to 3 names the command that created the key.
    virtual boost::asio::awaitable<std::expected<void, ServerKeyAdditionError>>
    add_key_to_server_cache(std::shared_ptr<HsmConnection> connection, std::uint64_t key_handle,
                            std::vector<std::uint32_t> node_ids,
                            std::uint8_t mgmt_opcode_index) const = 0;
    // The key record carries the key's handle in big-endian order.
    virtual boost::asio::awaitable<std::expected<void, ServerKeyAdditionError>>
    mark_key_as_tombstoned_in_server_cache(std::shared_ptr<HsmConnection> connection,
                                           object::key::HsmKey key,
                                           std::vector<std::uint32_t> node_ids) const = 0;
    // Returns once the notice is handed to the link's writer; no reply is awaited.
    virtual boost::asio::awaitable<std::expected<void, ServerKeyOpDoneError>>
    mark_key_op_done_in_server(std::shared_ptr<HsmConnection> connection) const = 0;
};

// Stateless: each call builds one message and sends it once.
class UpdateServerKeyCacheImpl final : public UpdateServerKeyCache {
  public:
    boost::asio::awaitable<std::expected<void, ServerKeyAdditionError>> add_key_to_server_cache(
        std::shared_ptr<HsmConnection> connection, std::uint64_t key_handle,
        std::vector<std::uint32_t> node_ids, std::uint8_t mgmt_opcode_index) const override;
    boost::asio::awaitable<std::expected<void, ServerKeyAdditionError>>
    mark_key_as_tombstoned_in_server_cache(std::shared_ptr<HsmConnection> connection,
                                           object::key::HsmKey key,
                                           std::vector<std::uint32_t> node_ids) const override;
    boost::asio::awaitable<std::expected<void, ServerKeyOpDoneError>> mark_key_op_done_in_server(
        std::shared_ptr<HsmConnection> connection) const override;
};

// The number whose little-endian image in the key record is the key's handle bytes in
// big-endian order (the handle as the HSM named it).
std::uint64_t big_endian_record_handle(const object::key::HsmKey& key) noexcept;

}  // namespace provider_orvo::session::server_key_cache
