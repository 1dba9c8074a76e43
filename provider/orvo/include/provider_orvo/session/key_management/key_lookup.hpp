// Finding the HSM key behind a key reference on every HSM of the cluster, and resolving a key
// object to the handle a request names, with the rule that a persistent key is only used once
// it is known on at least two HSMs.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_core/objects/object_types.hpp>
#include <kestrion_core/session/key_management.hpp>
#include <provider_orvo/session/session.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace provider_orvo::session::key_management {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;
using kestrion_core::objects::KeyType;
using kestrion_core::session::find::FindKeysError;

// clang-format off
KESTRION_TABLE_ERROR(FindSingleKeyError, Device, Provider, KeyNotFound, Internal, TooManyKeysFound,
                     UnsupportedAttribute, InvalidAttribute, InvalidSubTemplate) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"KeyNotFound", "Key not found", Answer::No, Answer::Yes},
        {"Internal", "", Answer::Inner, Answer::Inner},
        {"TooManyKeysFound", "UX000: Expected to find utmost 1 key. Found {} keys", Answer::Yes, Answer::No},
        {"UnsupportedAttribute", "Unsupported attribute provided to FindObjects. Attribute: {}.", Answer::No, Answer::No},
        {"InvalidAttribute", "Invalid attribute for Orvo. Attribute: {}, Error: {inner}", Answer::Inner, Answer::Inner},
        {"InvalidSubTemplate", "Invalid sub template {} for Orvo. Error: {inner}", Answer::Inner, Answer::Inner},
    };
};
// The key was not on any HSM that answered, but not every HSM of the cluster did: one that did
// not may hold it, so the answer may change once it is back.
KESTRION_TABLE_ERROR(KeyLookupIncomplete, NotOnAnsweringHsms) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"NotOnAnsweringHsms", "Key not found on the HSMs that answered; {} of {} HSMs did not answer", Answer::No, Answer::Yes},
    };
};
// clang-format on

// What one per-HSM lookup resolves: the bytes of a private number that should be a key
// reference (needs the key type), or a key's own 8-byte big-endian handle.
struct LookupReference {
    enum class Kind : std::uint8_t { KeyReference = 0, Handle = 1 };
    Kind kind = Kind::KeyReference;
    std::vector<std::uint8_t> bytes;
};

// One find-key-by-handle request to one HSM; no key when that HSM does not hold the handle.
boost::asio::awaitable<std::expected<std::optional<HsmKey>, FindSingleKeyError>>
find_key_by_hsm_handle(std::uint64_t handle, ConnectionPtr connection,
                       std::uint32_t session_handle);

// The lookup over all HSMs of the session: the first HSM (in connection order) that holds the
// key gives it; an error only when no HSM answered.
boost::asio::awaitable<std::expected<std::optional<HsmKey>, FindKeysError>>
get_key_by_reference_as_crypto_user(std::shared_ptr<RirazuSessionInternal> session,
                                    LookupReference reference, std::optional<KeyType> key_type);

// The key whose reference is the private number of an imported key file. No key only when every
// HSM of the cluster answered without it; a key on none of the HSMs that answered while others
// did not is a retryable `KeyLookupIncomplete` inside `InternalError`.
boost::asio::awaitable<std::expected<std::optional<HsmKey>, FindKeysError>>
find_key_by_private_number(std::shared_ptr<RirazuSessionInternal> session,
                           std::vector<std::uint8_t> private_number, KeyType key_type);

// The key named by its own reference: crypto users through the lookup over all HSMs, officers
// by listing the keys of every HSM.
boost::asio::awaitable<std::expected<std::optional<HsmKey>, FindKeysError>> find_key_by_reference(
    std::shared_ptr<RirazuSession> session, std::vector<std::uint8_t> reference);

// ---------------------------------------------------------------- search by template

// The session's key search. A crypto user searches every HSM by the builder's template, an
// officer lists every key (and may give no template); the answers of all HSMs are merged into one
// key per handle, a persistent key knowing every HSM it was found on. Nested templates (the
// wrap and unwrap templates a key must hold) go into every crypto user's search; an officer's
// listing ignores them.
std::unique_ptr<kestrion_core::session::find::FindKeysBuilder> create_find_keys_builder(
    std::shared_ptr<RirazuSession> session);

// Every key one HSM holds, page by page (officers).
boost::asio::awaitable<std::expected<std::vector<HsmKey>, FindKeysError>>
get_keys_for_hsm_connection_as_admin(ConnectionPtr connection);

// One key per handle, the first seen kept; HSM by HSM in connection order.
std::vector<HsmKey> merge_keys_by_handle(std::vector<std::vector<HsmKey>> per_hsm);

// ---------------------------------------------------------------- availability

inline constexpr std::size_t kMinimumKeyAvailability = 2;

// The handle a request sends for `key`; no handle when a persistent key is not known on at
// least two HSMs after a refresh (the caller reports KeyAvailabilityCheckFailed).
boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, GetHsmConnectionError>>
get_hsm_handle(std::shared_ptr<RirazuSessionInternal> session, HsmKey key);

// The handle get_hsm_handle gives at once for a persistent key already known on every HSM of
// `healthy` and on enough HSMs; nothing when it would have to look further.
std::optional<std::uint64_t> get_hsm_handle_now(const SessionCluster& cluster,
                                                const std::vector<ConnectionPtr>& healthy,
                                                const HsmKey& key);
bool is_key_availability_met(const HsmKey& key);
std::optional<std::uint64_t> get_hsm_handle_availability_checked(const PersistentHsmKey& key);

// Whether an HSM's answer to an operation naming a key says that this HSM does not hold it.
bool is_key_missing(const kestrion_marshaling_common::errors::FirmwareError& error);

}  // namespace provider_orvo::session::key_management
