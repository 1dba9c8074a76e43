// Masked key objects: a key exported by the HSM that holds it as an opaque blob that only HSMs
// of the same cluster take back in. This is how a key reaches the HSMs that lack it.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <provider_orvo/session/cluster_view.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace provider_orvo::session::key_management::masked_object {

using cluster_view::ConnectionPtr;
using kestrion_core::Answer;
using kestrion_core::ErrorRow;
using provider_orvo::hsm_connection::hsm_connection_impl::HsmConnection;

// clang-format off
KESTRION_TABLE_ERROR(ExtractMaskedObjectError, Device, Provider, InvalidMaskedObjectLength, Inner) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"InvalidMaskedObjectLength", "Length of the masked object returned is invalid", Answer::No, Answer::No},
        {"Inner", "", Answer::Inner, Answer::Inner},
    };
};

// Holds the request builder's error, the connection's error or the HSM's status, unchanged.
KESTRION_TABLE_ERROR(InsertMaskedObjectError, Inner) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Inner", "", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

using MaskedObject = std::vector<std::uint8_t>;

// Takes a key out of one HSM as a masked object; nothing is checked before the request goes.
class ExtractMaskedObject {
  public:
    virtual ~ExtractMaskedObject() = default;
    virtual boost::asio::awaitable<std::expected<MaskedObject, ExtractMaskedObjectError>>
    extract_masked_key_object(ConnectionPtr connection, std::uint32_t session_handle,
                              std::uint64_t key_handle) const = 0;
};

// Puts a masked object into one HSM under `key_handle`, with the force-insert flag set. The HSM
// never replaces a different key that holds that handle: it refuses (see is_handle_taken).
class InsertMaskedObject {
  public:
    virtual ~InsertMaskedObject() = default;
    virtual boost::asio::awaitable<std::expected<void, InsertMaskedObjectError>>
    insert_masked_object(MaskedObject masked_object, std::uint64_t key_handle,
                         ConnectionPtr connection, std::uint32_t session_handle) const = 0;
};

class MaskedObjectExtractor final : public ExtractMaskedObject {
  public:
    boost::asio::awaitable<std::expected<MaskedObject, ExtractMaskedObjectError>>
    extract_masked_key_object(ConnectionPtr connection, std::uint32_t session_handle,
                              std::uint64_t key_handle) const override;
};

class MaskedObjectInserter final : public InsertMaskedObject {
  public:
    boost::asio::awaitable<std::expected<void, InsertMaskedObjectError>> insert_masked_object(
        MaskedObject masked_object, std::uint64_t key_handle, ConnectionPtr connection,
        std::uint32_t session_handle) const override;
};

// The same steps on an HSM connection itself, for key mitigation (which holds no session view).
boost::asio::awaitable<std::expected<MaskedObject, ExtractMaskedObjectError>>
extract_masked_key_object_internal(std::shared_ptr<HsmConnection> connection,
                                   std::uint32_t session_handle, std::uint64_t key_handle);
boost::asio::awaitable<std::expected<void, InsertMaskedObjectError>> insert_masked_object_internal(
    std::shared_ptr<HsmConnection> connection, MaskedObject masked_object, std::uint64_t key_handle,
    std::uint32_t session_handle);

// The HSM refused the insertion because a different key holds the handle there (RET 0xA8).
bool is_handle_taken(const InsertMaskedObjectError& error);
// The HSM refused the insertion because the key is tombstoned there (RET 0x103): a deletion of
// it is on its way through the cluster, and a copy must not bring it back.
bool is_tombstoned(const InsertMaskedObjectError& error);

}  // namespace provider_orvo::session::key_management::masked_object
