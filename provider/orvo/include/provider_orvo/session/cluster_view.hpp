// What the session needs of one HSM connection and of its cluster, as two narrow interfaces. The
// HSM connection and the cluster pool implement them (through small adapters); tests implement
// them with in-process HSM doubles. Keeping the session behind these interfaces lets the session
// core and the login code be built and tested without the whole connect sequence.
#pragma once

#include <kestrion_core/role.hpp>
#include <kestrion_core/session/user.hpp>
#include <kestrion_provider_common/retry/retry.hpp>
#include <kestrion_sdk_common/async_rwlock.hpp>
#include <kestrion_secret_alloc/secret_string.hpp>
#include <kestrion_secret_alloc/secret_vec.hpp>
#include <orvo_api_sys/binding.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>
#include <provider_orvo/hsm_connection/error.hpp>
#include <provider_orvo/hsm_connection/hsm_connection.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace provider_orvo::session {
class RirazuSessionInternal;
}
namespace provider_orvo::object::key {
struct ProviderKeyRegistries;
}
namespace provider_orvo::session {}

namespace provider_orvo::session::cluster_view {

using kestrion_provider_common::retry::Retry;
using kestrion_secret_alloc::SecretString;
using kestrion_secret_alloc::SecretVec;
using orvo_marshaling::common::HsmRequest;
using orvo_marshaling::common::HsmResponse;
using orvo_marshaling::common::SecretHsmRequest;
using provider_orvo::hsm_connection::error::HsmConnectionError;
using provider_orvo::hsm_connection::hsm_connection_impl::HsmConnection;
using provider_orvo::hsm_connection::hsm_connection_impl::OperationConfiguration;

template <class T>
using Op = boost::asio::awaitable<std::expected<T, HsmConnectionError>>;

// The values an HSM gave at application initialisation that every password sent to it is bound
// to: the 32-byte password encryption key and the 32-bit value of bytes 4-7 of the reply.
struct PasswordBinding {
    SecretVec password_encryption_key;
    std::uint32_t initialization_value = 0;
};

// One HSM connection, as the session uses it.
class SessionConnection {
  public:
    virtual ~SessionConnection() = default;

    virtual const std::string& address() const = 0;
    virtual std::uint16_t port() const = 0;
    // Address ":" port.
    std::string display() const;
    // HSM { IP: "<address>", Port: <port> }
    std::string hsm_info_debug() const;
    // HsmConnection { hsm_info: HSM { IP: "<address>", Port: <port> } }
    std::string debug() const;
    // Same server: address compared byte for byte, same port.
    bool equivalent(const SessionConnection& other) const;
    // The HSM connection behind this view, when it is one.
    virtual const HsmConnection* hsm_connection() const { return nullptr; }
    // The same, as keys found through this view record it; empty when there is none.
    virtual std::weak_ptr<HsmConnection> weak_hsm_connection() const { return {}; }
    // Whether this view reaches the server of `connection` (an ephemeral key's record): the
    // connection itself, or the same address and port.
    bool same_server(const HsmConnection& connection) const;

    virtual boost::asio::awaitable<bool> is_healthy() = 0;
    virtual std::optional<std::uint32_t> get_node_id() const = 0;
    // A client identity is configured for this HSM (mutual TLS).
    virtual bool uses_mutual_tls() const = 0;

    virtual Op<std::uint32_t> get_hsm_management_session_handle() = 0;
    virtual Op<std::uint32_t> get_hsm_cryptographic_session_handle() = 0;
    virtual Op<PasswordBinding> password_binding() = 0;

    virtual Op<HsmResponse> send_to_management_e2e(HsmRequest request) = 0;
    // With the connection's own retry policy (throttling answered by waiting and sending again).
    virtual Op<HsmResponse> send_to_cryptographic_e2e(HsmRequest request) = 0;
    virtual Op<HsmResponse> send_to_cryptographic_e2e_no_retry(HsmRequest request) = 0;
    // The steady path of a signature, blocking the calling thread (never a runtime thread):
    // the session handle and the one exchange when the link is up and its state is not being
    // changed; nothing otherwise, and then `request` is left as it was and nothing was sent.
    virtual std::optional<std::uint32_t> cryptographic_session_handle_now() { return std::nullopt; }
    virtual std::optional<std::expected<HsmResponse, HsmConnectionError>>
    send_to_cryptographic_e2e_now(HsmRequest& /*request*/) {
        return std::nullopt;
    }
    virtual Op<HsmResponse> send_secure_request_to_cryptographic_e2e_no_retry(
        SecretHsmRequest request) = 0;
    virtual Op<HsmResponse> send_to_cryptographic_e2e_with_operation_configuration_no_retry(
        HsmRequest request, OperationConfiguration configuration) = 0;

    // Fetches the metrics record and appends one error data point; fails while the connection
    // is connecting or disconnected.
    virtual Op<void> add_error_metric() = 0;
    virtual Op<void> to_failed_authentication() = 0;
    virtual boost::asio::awaitable<void> to_disconnected() = 0;
    // Replaces the link whatever its state, without logging in on the new one (logout's last
    // phase); a failed connect is left to the connection monitor.
    virtual boost::asio::awaitable<void> reconnect() = 0;
};

using ConnectionPtr = std::shared_ptr<SessionConnection>;

// The login a cluster keeps so that reconnected HSMs can be logged in again.
struct UserCredential {
    std::optional<SecretString> password;
    // The caller's token signer for a multi-factor login.
    std::optional<kestrion_core::authentication_strategy::mfa::MfaStrategy> mfa;
    std::uint32_t user_type = 0;
    std::optional<orvo_api_sys::Username> username;

    UserCredential clone() const;
};

// The cluster's stored credential behind the lock that serialises logins and logouts of every
// session on the cluster.
struct StoredCredential {
    kestrion_sdk_common::AsyncRwLock lock;
    std::optional<UserCredential> credential;  // guarded by `lock`
    // Raised on every login and logout that changes `credential`; guarded by `lock`.
    std::uint64_t generation = 0;
};

using provider_orvo::session::RirazuSessionInternal;

struct KeyAvailabilityRegistry;

// The cluster, as the session uses it.
class SessionCluster {
  public:
    SessionCluster();
    virtual ~SessionCluster();

    // The healthy connections in pool order; waits for one to become healthy before it gives up
    // with an empty list.
    virtual boost::asio::awaitable<std::vector<ConnectionPtr>> get_hsm_connections() = 0;
    // The load balancer's pick from `candidates`; nothing for an empty list.
    virtual boost::asio::awaitable<ConnectionPtr> pick_connection(
        std::vector<ConnectionPtr> candidates) = 0;
    // The same two without waiting: the healthy list when it can be read at once and is not
    // empty, and the balancer's pick when every figure it weighs can be read at once; nothing
    // otherwise (the caller then takes the waiting path).
    virtual std::optional<std::vector<ConnectionPtr>> get_hsm_connections_now() {
        return std::nullopt;
    }
    virtual ConnectionPtr pick_connection_now(const std::vector<ConnectionPtr>& /*candidates*/) {
        return nullptr;
    }
    // get_hsm_connections_now into the caller's list (its contents replaced, its capacity kept);
    // false where that gives nothing.
    virtual bool get_hsm_connections_now_into(std::vector<ConnectionPtr>& out) {
        auto healthy = get_hsm_connections_now();
        if (!healthy) return false;
        out = std::move(*healthy);
        return true;
    }
    // Without waiting: false when no connection is known to be up now.
    virtual bool has_hsm_access_now() { return true; }
    // Every connection of the cluster, healthy or not.
    virtual boost::asio::awaitable<std::vector<ConnectionPtr>> all_connections() = 0;
    // A copy of the cluster's retry policy, if it has one.
    virtual std::unique_ptr<Retry> retry_policy() const = 0;
    // The numbers of the features the cluster allows.
    virtual std::set<std::uint8_t> allowed_features() const = 0;
    // Whether the cluster allows one feature, without copying the set (asked on every signature).
    virtual bool allows_feature(std::uint8_t feature) const {
        return allowed_features().contains(feature);
    }
    virtual StoredCredential& stored_credential() = 0;

    // The key operations shared by the cluster's sessions: the operation trackers of the
    // ephemeral keys and the persistent-key mitigation trackers. A cluster whose HSM links wake
    // mitigation waiters puts their tracker here before any session opens.
    const std::shared_ptr<object::key::ProviderKeyRegistries>& shared_operations() const noexcept {
        return shared_operations_;
    }

    // The sessions opened on the cluster (weak), for clean-ups that span all of them.
    void track_session(const std::shared_ptr<RirazuSessionInternal>& session);
    void remove_session(const RirazuSessionInternal& session);
    std::vector<std::shared_ptr<RirazuSessionInternal>> live_sessions();
    std::uint64_t next_session_id() {
        std::lock_guard guard(sessions_mutex_);
        return session_counter_++;
    }

    // The availability refreshes of persistent keys running on this cluster.
    std::shared_ptr<KeyAvailabilityRegistry> key_availability_registry();
    // The configuration option: a persistent key's handle is handed out however few HSMs are
    // known to hold it.
    bool disable_key_availability_check() const noexcept {
        return disable_key_availability_check_.load(std::memory_order_relaxed);
    }
    void set_disable_key_availability_check(bool value) noexcept {
        disable_key_availability_check_.store(value, std::memory_order_relaxed);
    }
    // The configuration option: operations check their key on an HSM before they start.
    bool validate_key_at_init() const noexcept {
        return validate_key_at_init_.load(std::memory_order_relaxed);
    }
    void set_validate_key_at_init(bool value) noexcept {
        validate_key_at_init_.store(value, std::memory_order_relaxed);
    }
    // ECDSA may sign a digest weaker than the key: the configuration option, or when the
    // configuration leaves it out, whether the cluster allows AllowEcdsaWithWeakHash.
    bool enable_ecdsa_with_weak_hash() const noexcept {
        return enable_ecdsa_with_weak_hash_.load(std::memory_order_relaxed);
    }
    void set_enable_ecdsa_with_weak_hash(bool value) noexcept {
        enable_ecdsa_with_weak_hash_.store(value, std::memory_order_relaxed);
    }

    // The configuration option: EC derivation without a key derivation function on the HSM (the
    // raw point multiplication) is allowed.
    bool ecdh_without_kdf() const noexcept {
        return ecdh_without_kdf_.load(std::memory_order_relaxed);
    }
    void set_ecdh_without_kdf(bool value) noexcept {
        ecdh_without_kdf_.store(value, std::memory_order_relaxed);
    }

    // The configuration option: ECDH may hash the shared secret on the client (one digest).
    bool ecdh_digest_kdf() const noexcept {
        return ecdh_digest_kdf_.load(std::memory_order_relaxed);
    }
    void set_ecdh_digest_kdf(bool value) noexcept {
        ecdh_digest_kdf_.store(value, std::memory_order_relaxed);
    }

    // The configuration option: a key made persistent must then be held by enough HSMs.
    bool check_key_availability_at_creation() const noexcept {
        return check_key_availability_at_creation_.load(std::memory_order_relaxed);
    }
    void set_check_key_availability_at_creation(bool value) noexcept {
        check_key_availability_at_creation_.store(value, std::memory_order_relaxed);
    }

    // The configuration option: certificate objects live in the servers' certificate store.
    bool certificate_storage() const noexcept {
        return certificate_storage_.load(std::memory_order_relaxed);
    }
    void set_certificate_storage(bool value) noexcept {
        certificate_storage_.store(value, std::memory_order_relaxed);
    }

    // The configuration option: a Triple-DES key the HSM has used for too many records is
    // mitigated and the request sent again (and requests name the key in their extended header).
    bool triple_des_key_reuse() const noexcept {
        return triple_des_key_reuse_.load(std::memory_order_relaxed);
    }
    void set_triple_des_key_reuse(bool value) noexcept {
        triple_des_key_reuse_.store(value, std::memory_order_relaxed);
    }

  private:
    std::shared_ptr<object::key::ProviderKeyRegistries> shared_operations_;
    std::mutex sessions_mutex_;
    std::vector<std::weak_ptr<RirazuSessionInternal>> sessions_;
    std::uint64_t session_counter_ = 1;  // the first session of a cluster is number 1
    std::shared_ptr<KeyAvailabilityRegistry> key_availability_registry_;  // guarded by the mutex
    std::atomic<bool> disable_key_availability_check_{false};
    std::atomic<bool> validate_key_at_init_{true};
    std::atomic<bool> enable_ecdsa_with_weak_hash_{false};
    std::atomic<bool> ecdh_without_kdf_{false};
    std::atomic<bool> ecdh_digest_kdf_{false};
    std::atomic<bool> certificate_storage_{false};
    std::atomic<bool> check_key_availability_at_creation_{false};
    std::atomic<bool> triple_des_key_reuse_{false};
};

}  // namespace provider_orvo::session::cluster_view
