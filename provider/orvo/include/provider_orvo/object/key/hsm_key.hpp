// HSM key objects, the builder every key-creating operation uses, and key mitigation: making a
// key usable again on an HSM that refused a Triple-DES operation with TooManyRecords.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_core/kestrion_inner_error.hpp>
#include <kestrion_core/objects/key.hpp>
#include <kestrion_sdk_common/async_rwlock.hpp>
#include <provider_orvo/hsm_connection/hsm_connection.hpp>
#include <provider_orvo/hsm_connection/mitigation_tracker.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

namespace provider_orvo::object::key {

using hsm_connection::hsm_connection_impl::HsmConnection;
using kestrion_core::Answer;
using kestrion_core::ErrorRow;
using kestrion_core::SharedInnerError;

// Bit 17 of a handle marks a session object, that is a key on one HSM only.
inline constexpr std::uint64_t kSessionObjectBit = 0x20000;

// clang-format off
KESTRION_TABLE_ERROR(HsmKeyBuilderError, HsmConnectionRequired, HsmConnectionDisconnected,
                     KeyHandleRequired, InvalidOperationMode, InternalError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"HsmConnectionRequired", "HsmConnection is needed to build the key", Answer::No, Answer::No},
        {"HsmConnectionDisconnected", "HsmConnection has disconnected. Reason: {inner}", Answer::Inner, Answer::Inner},
        {"KeyHandleRequired", "KeyHandle is needed to build the key", Answer::No, Answer::No},
        {"InvalidOperationMode", "Invalid OperationMode for key creation.", Answer::No, Answer::No},
        {"InternalError", "", Answer::Inner, Answer::Inner},
    };
};

KESTRION_TABLE_ERROR(OperationTrackerError, KeyUnavailable, MitigationInProgress,
                     GetProviderConnection) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"KeyUnavailable", "Key with hsm-handle {} is not available on any HSMs.", Answer::No, Answer::No},
        {"MitigationInProgress", "Mitigation is in progress for key with handle {}.", Answer::Yes, Answer::No},
        {"GetProviderConnection", "Unable to get underlying provider connection: {}", Answer::Yes, Answer::Yes},
    };
};

// Texts, not owned errors: every waiter of one shared run receives its own copy.
KESTRION_TABLE_ERROR(MitigateEphemeralKeyError, SessionHandleRetrieval, ExtractMaskedObject,
                     InsertMaskedObject, OperationTrackerUnavailable, MitigateFutureUnavailable,
                     GetProviderConnection) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"SessionHandleRetrieval", "Session handle retrieval failed. Reason: {}", Answer::Yes, Answer::No},
        {"ExtractMaskedObject", "Extract masked object failed. Reason: {}", Answer::Yes, Answer::No},
        {"InsertMaskedObject", "Insert masked object failed. Reason: {}", Answer::Yes, Answer::No},
        {"OperationTrackerUnavailable", "Operation tracker is unavailable. Reason: {inner}", Answer::Yes, Answer::No},
        {"MitigateFutureUnavailable", "UX001: Mitigation future is unavailable after mitigation is complete.", Answer::Yes, Answer::No},
        {"GetProviderConnection", "Unable to get underlying provider connection: {}", Answer::Yes, Answer::Yes},
    };
};

KESTRION_TABLE_ERROR(MitigatePersistentKeyError, RequestCreation, Internal, ProcessResponse,
                     NodeIdNotFound, HsmConnectionNodeIdUnavailable) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"RequestCreation", "Failed to create mitigation request for persistent key with handle: {}. Reason: {inner}", Answer::Inner, Answer::Inner},
        {"Internal", "Persistent key (hsm_handle: {}) mitigation failed. {inner}", Answer::Inner, Answer::Inner},
        {"ProcessResponse", "Mitigation failed for persistent key with handle {}. Reason: {inner}", Answer::Inner, Answer::Inner},
        {"NodeIdNotFound", "Node ID {} of hsm connection not found in persistent key's list.", Answer::Yes, Answer::No},
        {"HsmConnectionNodeIdUnavailable", "Node ID is not available from Hsm connection.", Answer::Yes, Answer::No},
    };
};

KESTRION_TABLE_ERROR(MitigateKeyError, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Internal", "Key mitigation failed. Reason: {inner}", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

// One mitigation run that any number of callers wait for; each gets a copy of its outcome.
struct SharedMitigation {
    kestrion_sdk_common::AsyncRwLock running;        // held for writing by the run until it ends
    std::optional<MitigateEphemeralKeyError> error;  // read after `running` is free
};

struct OperationTracker {
    kestrion_sdk_common::AsyncRwLock lock;
    std::shared_ptr<SharedMitigation> mitigation;  // guarded by lock
};

// What the provider connection owns for key mitigation.
struct ProviderKeyRegistries {
    kestrion_sdk_common::AsyncRwLock operation_trackers_lock;
    std::unordered_map<std::uint64_t, std::shared_ptr<OperationTracker>> operation_trackers;
    std::shared_ptr<hsm_connection::mitigation_tracker::PersistentKeyMitigationTracker> persistent =
        std::make_shared<hsm_connection::mitigation_tracker::PersistentKeyMitigationTracker>();
};

// The masked-object operations and the session's provider connection (filled by the key
// availability and session layers). Masked-object failures arrive as their display texts.
class MitigationSession {
  public:
    virtual ~MitigationSession() = default;
    virtual std::expected<std::shared_ptr<ProviderKeyRegistries>, SharedInnerError>
    provider_connection_arc() const = 0;
    virtual boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>>
    extract_masked_key_object(std::shared_ptr<HsmConnection> connection, std::uint64_t handle,
                              std::uint32_t session_handle) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> insert_masked_object(
        std::shared_ptr<HsmConnection> connection, std::vector<std::uint8_t> masked,
        std::uint64_t handle, std::uint32_t session_handle) = 0;
};

using HandleBytes = std::array<std::uint8_t, 8>;

// What an HSM's key check taught about a key, kept with the key object so that later operations
// with it need no second check.
struct KeyCheckMemo {
    std::atomic<std::uint64_t> signing_output_size{0};  // 0: not checked yet
    // The EC or Edwards curve's prime length in bytes from the sign probe; 0: not checked yet.
    std::atomic<std::uint16_t> prime_length{0};
    // The EC curve read from the key's attributes, plus one; 0: not read yet.
    std::atomic<std::uint8_t> curve_plus_one{0};
};
using CloningObject = std::optional<std::vector<std::uint8_t>>;

HandleBytes handle_bytes(std::uint64_t handle) noexcept;
std::uint64_t handle_of(const HandleBytes& big_endian) noexcept;

// A session object: it lives on one HSM, whose connection it names until that connection is
// cleaned up.
class EphemeralHsmKey {
  public:
    EphemeralHsmKey(std::uint64_t handle, std::weak_ptr<HsmConnection> connection,
                    CloningObject cloning_object);
    const HandleBytes& hsm_handle() const noexcept { return hsm_handle_; }
    const CloningObject& cloning_object() const noexcept { return cloning_object_; }
    // Empty once the connection has been cleaned up.
    std::optional<std::weak_ptr<HsmConnection>> hsm_connection() const;
    // Unbinds the key when its connection is the HSM of `connection` (same address and port);
    // returns what it removed. A reference to a connection that is gone stays.
    std::optional<std::weak_ptr<HsmConnection>> cleanup_hsm_connection_if_present(
        const HsmConnection& connection);
    std::string debug() const;
    KeyCheckMemo& memo() const noexcept { return memo_; }

  private:
    CloningObject cloning_object_;
    HandleBytes hsm_handle_;
    mutable std::mutex mutex_;
    std::optional<std::weak_ptr<HsmConnection>> hsm_connection_;  // guarded by mutex_
    mutable KeyCheckMemo memo_;
};

// A token object, present under one handle on every HSM listed in its node set.
class PersistentHsmKey {
  public:
    PersistentHsmKey(std::uint64_t handle, CloningObject cloning_object,
                     std::set<std::uint32_t> available_nodes = {});
    const HandleBytes& hsm_handle() const noexcept { return hsm_handle_; }
    const CloningObject& cloning_object() const noexcept { return cloning_object_; }
    std::set<std::uint32_t> available_nodes() const;
    std::size_t available_node_count() const;
    bool is_available_on(std::uint32_t node) const;
    void add_available_node(std::uint32_t node);
    // An HSM that answered that it does not hold the key; later operations go elsewhere.
    void remove_available_node(std::uint32_t node);
    std::string debug() const;
    KeyCheckMemo& memo() const noexcept { return memo_; }

  private:
    CloningObject cloning_object_;
    mutable std::mutex mutex_;
    std::set<std::uint32_t> available_nodes_;  // guarded by mutex_
    HandleBytes hsm_handle_;
    mutable KeyCheckMemo memo_;
};

// A key in the cluster's HSMs. Copies share the record; equality and hashing go by the handle
// alone, whatever the kind.
class HsmKey final
    : public kestrion_core::objects::hashable::HashableBy<HsmKey, kestrion_core::objects::Key> {
  public:
    explicit HsmKey(std::shared_ptr<EphemeralHsmKey> key) : key_(std::move(key)) {}
    explicit HsmKey(std::shared_ptr<PersistentHsmKey> key) : key_(std::move(key)) {}

    std::string debug() const override;
    std::span<const std::uint8_t> key_reference() const override;
    std::unique_ptr<kestrion_core::objects::Key> clone_box() const override;

    std::uint64_t handle() const noexcept { return handle_of(hsm_handle()); }
    const HandleBytes& hsm_handle() const noexcept;
    // The record, or nullptr for the other kind.
    std::shared_ptr<EphemeralHsmKey> ephemeral() const;
    std::shared_ptr<PersistentHsmKey> persistent() const;
    KeyCheckMemo& memo() const noexcept;
    // This object now stands for `key`, the persistent key its session key became. Making a key
    // persistent borrows the object whole: nobody else uses it while it changes.
    void become_persistent(std::shared_ptr<PersistentHsmKey> key) const { key_ = std::move(key); }

    friend bool operator==(const HsmKey& a, const HsmKey& b) noexcept {
        return a.hsm_handle() == b.hsm_handle();
    }
    void hash_into(kestrion_core::objects::Hasher& hasher) const { hasher.write_u64(handle()); }

    // Persistent: returns once the server has been asked. Ephemeral: returns when the shared
    // run has ended; its own failure is only logged.
    static boost::asio::awaitable<std::expected<void, MitigateKeyError>> initiate_key_mitigation(
        HsmKey key, std::shared_ptr<MitigationSession> session,
        std::shared_ptr<HsmConnection> connection);

  private:
    mutable std::variant<std::shared_ptr<EphemeralHsmKey>, std::shared_ptr<PersistentHsmKey>> key_;
};

std::shared_ptr<EphemeralHsmKey> create_ephemeral_hsm_key(std::uint64_t handle,
                                                          std::weak_ptr<HsmConnection> connection,
                                                          CloningObject cloning_object);
// The node set starts with the connection's node when it is known (else a KS001 warning).
std::shared_ptr<PersistentHsmKey> create_persistent_hsm_key(
    std::uint64_t handle, CloningObject cloning_object,
    std::optional<std::weak_ptr<HsmConnection>> connection);

class HsmKeyBuilder {
  public:
    HsmKeyBuilder& key_handle(std::uint64_t handle);
    HsmKeyBuilder& cloning_object(CloningObject object);
    HsmKeyBuilder& hsm_connection(std::weak_ptr<HsmConnection> connection);
    // The kind follows the session-object bit of the handle. Consumes what was set.
    std::expected<HsmKey, HsmKeyBuilderError> build();

  private:
    std::optional<std::uint64_t> key_handle_;
    CloningObject cloning_object_;
    std::optional<std::weak_ptr<HsmConnection>> hsm_connection_;
};

namespace detail {
// The tracker a Triple-DES operation with `key` runs under; nullptr for a persistent key.
boost::asio::awaitable<std::expected<std::shared_ptr<OperationTracker>, OperationTrackerError>>
operation_tracker_for(HsmKey key, std::shared_ptr<MitigationSession> session);
}  // namespace detail

// Runs one Triple-DES operation holding an ephemeral key's tracker for reading, so no
// mitigation of the key runs meanwhile. The hold ends with the operation, before the caller
// can start a mitigation after a refusal. Every awaited operation is a named local: GCC 12 may
// destroy a temporary awaited inside a larger expression twice.
template <class Op>
auto do_des3_operation_under_crypto_operation_tracking(HsmKey key,
                                                       std::shared_ptr<MitigationSession> session,
                                                       Op operation)
    -> boost::asio::awaitable<
        std::expected<typename std::invoke_result_t<Op&>::value_type, OperationTrackerError>> {
    using Result = typename std::invoke_result_t<Op&>::value_type;
    using Out = std::expected<Result, OperationTrackerError>;
    auto looking_up = detail::operation_tracker_for(std::move(key), std::move(session));
    auto tracker = co_await std::move(looking_up);
    if (!tracker) {
        Out refused(std::unexpect, std::move(tracker.error()));
        co_return refused;
    }
    std::optional<kestrion_sdk_common::AsyncRwLock::Guard> guard;
    if (*tracker) {
        auto locking = (*tracker)->lock.read();
        guard.emplace(co_await std::move(locking));
    }
    auto pending = operation();
    Result result = co_await std::move(pending);
    Out out(std::in_place, std::move(result));
    co_return out;
}

}  // namespace provider_orvo::object::key
