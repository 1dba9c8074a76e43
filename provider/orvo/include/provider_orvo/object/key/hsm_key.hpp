// HSM key objects and key mitigation: making a key usable again on an HSM that refused a
// Triple-DES operation with TooManyRecords.
#pragma once

#include <kestrion_core/kestrion_inner_error.hpp>
#include <kestrion_sdk_common/async_rwlock.hpp>
#include <provider_orvo/hsm_connection/hsm_connection.hpp>
#include <provider_orvo/hsm_connection/mitigation_tracker.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>

namespace provider_orvo::object::key {

using hsm_connection::hsm_connection_impl::HsmConnection;

// One mitigation run that any number of callers wait for; each gets a copy of its outcome.
struct SharedMitigation {
    kestrion_sdk_common::AsyncRwLock running;  // held for writing by the run until it ends
    std::optional<std::string> error;          // read after `running` is free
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
// availability and session layers).
class MitigationSession {
  public:
    virtual ~MitigationSession() = default;
    virtual std::expected<std::shared_ptr<ProviderKeyRegistries>, std::string>
    provider_connection_arc() const = 0;
    virtual boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>>
    extract_masked_key_object(std::shared_ptr<HsmConnection> connection, std::uint64_t handle,
                              std::uint32_t session_handle) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> insert_masked_object(
        std::shared_ptr<HsmConnection> connection, std::vector<std::uint8_t> masked,
        std::uint64_t handle, std::uint32_t session_handle) = 0;
};

struct EphemeralHsmKey {
    std::array<std::uint8_t, 8> hsm_handle{};
};
struct PersistentHsmKey {
    std::array<std::uint8_t, 8> hsm_handle{};
    std::set<std::uint32_t> available_nodes;
};

std::uint64_t handle_of(const std::array<std::uint8_t, 8>& big_endian) noexcept;

class HsmKey {
  public:
    explicit HsmKey(std::shared_ptr<EphemeralHsmKey> key) : key_(std::move(key)) {}
    explicit HsmKey(std::shared_ptr<PersistentHsmKey> key) : key_(std::move(key)) {}
    std::string debug() const { return key_.index() == 0 ? "Ephemeral" : "Persistent"; }
    std::uint64_t handle() const noexcept;

    // Error text "Key mitigation failed. Reason: ..." on failure.
    boost::asio::awaitable<std::expected<void, std::string>> initiate_key_mitigation(
        std::shared_ptr<MitigationSession> session,
        std::shared_ptr<HsmConnection> connection) const;

  private:
    std::variant<std::shared_ptr<EphemeralHsmKey>, std::shared_ptr<PersistentHsmKey>> key_;
};

// Runs one Triple-DES operation holding the key's tracker for reading, so no mitigation of the
// key runs meanwhile. The read hold ends before the caller starts a mitigation.
template <class Op>
auto do_des3_operation_under_crypto_operation_tracking(std::shared_ptr<OperationTracker> tracker,
                                                       Op op) -> decltype(op()) {
    auto guard = co_await tracker->lock.read();
    co_return co_await op();
}

}  // namespace provider_orvo::object::key
