// The session the provider holds: its state, the choice of HSM connections, sending with retry
// and error metrics, login on all HSMs, logout, and user management.
#pragma once

#include <kestrion_core/session/session_services.hpp>
#include <kestrion_core/session/user.hpp>
#include <kestrion_sdk_common/async_rwlock.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/thread_kept.hpp>
#include <orvo_marshaling/admin/user.hpp>
#include <provider_orvo/object/key/hsm_key.hpp>
#include <provider_orvo/session/cluster_view.hpp>
#include <provider_orvo/session/errors.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace provider_orvo::session {

using cluster_view::ConnectionPtr;
using cluster_view::PasswordBinding;
using cluster_view::SessionCluster;
using cluster_view::SessionConnection;
using cluster_view::UserCredential;
using kestrion_core::Pending;
using kestrion_core::Role;
using kestrion_secret_alloc::SecretString;
using orvo_marshaling::common::HsmRequest;
using orvo_marshaling::common::HsmResponse;
using provider_orvo::hsm_connection::error::HsmConnectionError;

// ---------------------------------------------------------------- keys the session routes by

using object::key::EphemeralHsmKey;
using object::key::HsmKey;
using object::key::PersistentHsmKey;
using provider_orvo::hsm_connection::hsm_connection_impl::HsmConnection;
using provider_orvo::hsm_connection::hsm_connection_impl::OperationConfiguration;

// Which connections may serve one send.
struct AnyConnection {};
struct ForKey {
    HsmKey key;
};
struct ForKeys {
    HsmKey first;
    HsmKey second;
};
using ConnectionTarget = std::variant<AnyConnection, ForKey, ForKeys>;

enum class RetryReason : std::uint8_t { Throttled = 0, ConnectionError = 1 };
// Throttling (in the error or the reply header) and a lost link are retried; nothing else.
std::optional<RetryReason> should_retry(
    const std::expected<HsmResponse, HsmConnectionError>& result);

// Deletes one ephemeral key on its HSM; supplied by the key layer.
using EphemeralKeyDeleter = std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    std::shared_ptr<EphemeralHsmKey> key, ConnectionPtr connection)>;

enum class SessionType : std::uint8_t { ReadWrite = 0, ReadOnly = 1 };

// One attempt of a send already made (the steady path's, on the calling thread), for the retries
// to go on from.
struct MadeAttempt {
    ConnectionPtr connection;
    std::expected<HsmResponse, HsmConnectionError> result;
};

// PKCS #11 numbering: 0 RO public, 1 RO user, 2 RW public, 3 RW user, 4 RW officer.
struct SessionInfo {
    std::uint32_t state = 0;
    std::uint8_t reserved_8 = 0;
    std::uint32_t reserved_32 = 0;
};

// ---------------------------------------------------------------- the session's state

class RirazuSessionInternal : public std::enable_shared_from_this<RirazuSessionInternal> {
  public:
    // Holds the cluster weakly and copies its retry policy.
    static std::shared_ptr<RirazuSessionInternal> new_(std::shared_ptr<SessionCluster> cluster,
                                                       SessionType type);

    std::uint64_t session_id() const noexcept { return session_id_; }
    SessionType session_type() const noexcept { return type_; }
    std::string debug() const;
    const kestrion_provider_common::retry::Retry* retry_strategy() const noexcept {
        return retry_strategy_.get();
    }

    std::expected<std::shared_ptr<SessionCluster>, GetHsmConnectionError> provider_connection_arc()
        const;
    boost::asio::awaitable<bool> is_authenticated() const;
    // Succeeds when the cluster allows the feature; else the caller's error built from
    // OperationNotImplemented(message) (or Disconnected when the cluster is gone).
    template <class E>
    std::expected<void, E> validate_feature(std::uint8_t feature, std::string_view message) const {
        auto cluster = provider_connection_arc();
        if (!cluster) {
            return std::unexpected(E(kestrion_core::CommonDeviceError(
                kestrion_core::CommonDeviceError::Variant::Disconnected)));
        }
        if ((*cluster)->allows_feature(feature)) {
            return {};
        }
        return std::unexpected(
            E(kestrion_core::CommonProviderError::operation_not_implemented(std::string(message))));
    }

    // Approved quorum tokens, one per quorum service.
    std::optional<kestrion_core::session::quorum::QuorumApproval> get_last_approved_token(
        std::uint8_t service) const;
    void set_last_approved_token(std::uint8_t service,
                                 kestrion_core::session::quorum::QuorumApproval approval);
    void clear_last_approved_token(std::uint8_t service);
    // Forgets the approval of `service` only while it is still `used`: an approval that another
    // operation made in the meantime stays.
    void clear_last_approved_token_if(std::uint8_t service,
                                      const kestrion_core::session::quorum::QuorumApproval& used);

    // The session as key mitigation sees it: the cluster's shared key operations, and the
    // masked-object extraction and insertion of a key on one HSM.
    std::shared_ptr<object::key::MitigationSession> key_mitigation();

    // Ephemeral keys created through this session; a persistent key is not tracked.
    boost::asio::awaitable<void> track_ephemeral_key(HsmKey key);
    boost::asio::awaitable<std::size_t> tracked_ephemeral_keys() const;
    // Deletes every tracked key that still exists on its HSM; logs failures and never fails.
    // The tracker stays locked until every deletion has ended, so two clean-ups never overlap.
    boost::asio::awaitable<void> clean_up_ephemeral_keys(EphemeralKeyDeleter deleter);
    // Unbinds the tracked keys that live on the HSM of `connection`, which the cluster is
    // cleaning up; their next connection choice fails.
    boost::asio::awaitable<void> clean_up_ephemeral_keys_for_hsm_connection(
        std::shared_ptr<HsmConnection> connection);

    // ---- connection choice
    boost::asio::awaitable<std::expected<std::vector<ConnectionPtr>, GetHsmConnectionError>>
    get_hsm_connections() const;
    // `failed`: HSMs that already throttled or lost this request; they are left out of the
    // choice while another candidate remains.
    boost::asio::awaitable<std::expected<ConnectionPtr, GetHsmConnectionError>> get_hsm_connection(
        std::vector<ConnectionPtr> failed = {}) const;
    boost::asio::awaitable<std::expected<ConnectionPtr, GetHsmConnectionError>>
    get_hsm_connection_for_key(HsmKey key, std::vector<ConnectionPtr> failed = {}) const;
    boost::asio::awaitable<std::expected<ConnectionPtr, GetHsmConnectionError>>
    get_hsm_connection_for_keys(HsmKey first, HsmKey second,
                                std::vector<ConnectionPtr> failed = {}) const;
    boost::asio::awaitable<std::expected<ConnectionPtr, GetHsmConnectionError>>
    get_hsm_connection_for_ephemeral_key(std::shared_ptr<EphemeralHsmKey> key) const;
    boost::asio::awaitable<std::expected<std::vector<ConnectionPtr>, GetHsmConnectionError>>
    get_hsm_connections_for_ephemeral_key(std::shared_ptr<EphemeralHsmKey> key) const;
    boost::asio::awaitable<std::expected<std::vector<ConnectionPtr>, GetHsmConnectionError>>
    get_hsm_connections_for_persistent_key(std::shared_ptr<PersistentHsmKey> key) const;
    static std::vector<ConnectionPtr> get_persistent_key_available_connections(
        std::vector<ConnectionPtr> connections, const PersistentHsmKey& key);
    boost::asio::awaitable<std::expected<ConnectionPtr, GetHsmConnectionError>> choose(
        ConnectionTarget target, std::vector<ConnectionPtr> failed = {}) const;
    // `candidates` without those equivalent to one in `failed`, unless that leaves none.
    static std::vector<ConnectionPtr> without_failed(std::vector<ConnectionPtr> candidates,
                                                     const std::vector<ConnectionPtr>& failed);

    // ---- sending
    // One attempt per choice: choose, build, send once; a throttled or lost attempt records an
    // error data point on that connection, waits as the retry policy says and chooses again,
    // among the other eligible HSMs while there is one.
    // `made`: the first attempt, already made.
    template <class E, class Builder, class Sender>
    boost::asio::awaitable<std::expected<std::pair<HsmResponse, ConnectionPtr>, E>>
    send_to_any_connection(ConnectionTarget target, Builder builder, Sender sender,
                           std::optional<MadeAttempt> made = std::nullopt) const;

    // The first attempt of a send for a persistent `key` made on the calling thread (never a
    // runtime thread) without any wait: chosen among `healthy` by the balancer, built by
    // `build(session_handle)` and sent. Nothing when a step would have to wait (nothing was
    // sent); the build's refusal as such.
    template <class E, class Build>
    std::optional<std::expected<MadeAttempt, E>> first_attempt_now(
        const HsmKey& key, const std::vector<ConnectionPtr>& healthy, const Build& build) const;
    // Whether send_to_any_connection would end with this attempt's result: no retry, and no
    // other HSM to try for a key this one does not hold.
    bool attempt_is_final(const MadeAttempt& attempt) const;

    // The wrappers the cryptographic single-shot sends go through; each fixes the target kind
    // and the connection's send.
    template <class E, class Builder>
    boost::asio::awaitable<std::expected<std::pair<HsmResponse, ConnectionPtr>, E>>
    send_to_any_connection_crypto_session(ConnectionTarget target, Builder builder) const {
        return send_to_any_connection<E>(std::move(target), std::move(builder),
                                         crypto_no_retry_sender());
    }
    template <class E, class Builder>
    boost::asio::awaitable<std::expected<std::pair<HsmResponse, ConnectionPtr>, E>>
    send_to_any_connection_with_key_crypto_session(
        HsmKey key, Builder builder, std::optional<MadeAttempt> made = std::nullopt) const {
        return send_to_any_connection<E>(ForKey{std::move(key)}, std::move(builder),
                                         crypto_no_retry_sender(), std::move(made));
    }
    template <class E, class Builder>
    boost::asio::awaitable<std::expected<std::pair<HsmResponse, ConnectionPtr>, E>>
    send_to_any_connection_with_keys_crypto_session(HsmKey first, HsmKey second,
                                                    Builder builder) const {
        return send_to_any_connection<E>(ForKeys{std::move(first), std::move(second)},
                                         std::move(builder), crypto_no_retry_sender());
    }
    // `builder` yields a SecretHsmRequest.
    template <class E, class Builder>
    boost::asio::awaitable<std::expected<std::pair<HsmResponse, ConnectionPtr>, E>>
    secret_send_to_any_connection_crypto_session(Builder builder) const {
        return send_to_any_connection<E>(
            AnyConnection{}, std::move(builder),
            [](ConnectionPtr connection, cluster_view::SecretHsmRequest request) {
                return connection->send_secure_request_to_cryptographic_e2e_no_retry(
                    std::move(request));
            });
    }
    template <class E, class Builder>
    boost::asio::awaitable<std::expected<std::pair<HsmResponse, ConnectionPtr>, E>>
    send_to_any_connection_crypto_session_with_operation_configuration(
        Builder builder, OperationConfiguration configuration) const {
        return send_to_any_connection<E>(
            AnyConnection{}, std::move(builder),
            [configuration](ConnectionPtr connection, HsmRequest request) {
                return connection->send_to_cryptographic_e2e_with_operation_configuration_no_retry(
                    std::move(request), configuration);
            });
    }

  private:
    RirazuSessionInternal() = default;
    static auto crypto_no_retry_sender() {
        return [](ConnectionPtr connection, HsmRequest request) {
            return connection->send_to_cryptographic_e2e_no_retry(std::move(request));
        };
    }
    // Steps after one attempt's result: TRACE lines, policy, metric, WARN and wait. true: the
    // next attempt follows.
    boost::asio::awaitable<bool> retry_after_attempt(
        const ConnectionPtr& connection,
        const std::expected<HsmResponse, HsmConnectionError>& result, std::uint8_t attempt) const;
    // An HSM that answers that it does not hold a persistent key of `target` leaves the key's
    // node set. true: another HSM is known to hold every such key, so the send goes there.
    static bool drop_hsm_missing_key(const ConnectionTarget& target,
                                     const SessionConnection& connection,
                                     const std::expected<HsmResponse, HsmConnectionError>& result);
    static void trace_line(const char* text);
    static void trace_attempt(std::uint8_t attempt);
    static void debug_sending(const SessionConnection& connection);

    std::weak_ptr<SessionCluster> provider_connection_;
    std::uint64_t session_id_ = 0;
    SessionType type_ = SessionType::ReadWrite;
    // Held across the deletions of a clean-up, hence asynchronous.
    mutable kestrion_sdk_common::AsyncRwLock ephemeral_lock_;
    std::vector<std::weak_ptr<EphemeralHsmKey>> ephemeral_key_tracker_;  // guarded by the lock
    mutable std::mutex quorum_mutex_;
    std::map<std::uint8_t, kestrion_core::session::quorum::QuorumApproval>
        approved_quorum_token_tracker_;
    std::unique_ptr<kestrion_provider_common::retry::Retry> retry_strategy_;
};

// Records one error data point on `connection` when `error` lies with the HSM.
boost::asio::awaitable<void> update_connection_metrics_from_kestrion_inner_error(
    const kestrion_core::KestrionInnerError& error, ConnectionPtr connection);

template <class E, class Builder, class Sender>
boost::asio::awaitable<std::expected<std::pair<HsmResponse, ConnectionPtr>, E>>
RirazuSessionInternal::send_to_any_connection(ConnectionTarget target, Builder builder,
                                              Sender sender,
                                              std::optional<MadeAttempt> made) const {
    std::uint8_t attempt = 1;
    // The HSMs that throttled or lost this request. The balancer alone would often send the
    // retry straight back: a throttling HSM answers at once, so it has nothing in flight and
    // outweighs the HSMs that are doing the work.
    std::vector<ConnectionPtr> failed;
    for (;;) {
        if (!made) {
            trace_attempt(attempt);
            auto chosen = co_await choose(target, failed);
            if (!chosen) {
                co_return std::unexpected(
                    errors::from_get_hsm_connection_error<E>(std::move(chosen.error())));
            }
            ConnectionPtr chosen_connection = std::move(*chosen);
            trace_line("Generating a request packet to send over e2e");
            auto request = co_await builder(chosen_connection);
            if (!request) {
                co_return std::unexpected(std::move(request.error()));
            }
            debug_sending(*chosen_connection);
            auto sent = co_await sender(chosen_connection, std::move(*request));
            made.emplace(MadeAttempt{std::move(chosen_connection), std::move(sent)});
        }
        ConnectionPtr connection = std::move(made->connection);
        std::expected<HsmResponse, HsmConnectionError> result = std::move(made->result);
        made.reset();
        if (drop_hsm_missing_key(target, *connection, result)) {
            ++attempt;
            continue;
        }
        const bool again = co_await retry_after_attempt(connection, result, attempt);
        if (!again) {
            if (result) {
                co_return std::pair<HsmResponse, ConnectionPtr>(std::move(*result),
                                                                std::move(connection));
            }
            co_return std::unexpected(errors::map_common_errors<E>(std::move(result.error())));
        }
        if (std::none_of(failed.begin(), failed.end(),
                         [&](const ConnectionPtr& c) { return c->equivalent(*connection); })) {
            failed.push_back(std::move(connection));
        }
        ++attempt;
    }
}

template <class E, class Build>
std::optional<std::expected<MadeAttempt, E>> RirazuSessionInternal::first_attempt_now(
    const HsmKey& key, const std::vector<ConnectionPtr>& healthy, const Build& build) const {
    auto persistent = key.persistent();
    auto cluster = provider_connection_.lock();
    if (!persistent || !cluster) return std::nullopt;
    // The thread's own list, kept for its capacity and emptied on the way out, so that it holds
    // no connection alive.
    struct CandidatesTag;
    kestrion_sdk_common::ThreadScratch<std::vector<ConnectionPtr>, CandidatesTag> kept;
    auto& candidates = kept.get();
    struct Emptied {
        std::vector<ConnectionPtr>& list;
        ~Emptied() { list.clear(); }
    } emptied{candidates};
    candidates.clear();
    for (const auto& connection : healthy) {
        const auto node = connection->get_node_id();
        if (node && persistent->is_available_on(*node)) candidates.push_back(connection);
    }
    if (candidates.empty()) return std::nullopt;
    ConnectionPtr connection = cluster->pick_connection_now(candidates);
    if (!connection) return std::nullopt;
    auto session_handle = connection->cryptographic_session_handle_now();
    if (!session_handle) return std::nullopt;
    trace_attempt(1);
    trace_line("Generating a request packet to send over e2e");
    std::expected<HsmRequest, E> request = build(*session_handle);
    if (!request) return std::expected<MadeAttempt, E>(std::unexpected(std::move(request.error())));
    debug_sending(*connection);
    auto result = connection->send_to_cryptographic_e2e_now(*request);
    if (!result) return std::nullopt;
    return std::expected<MadeAttempt, E>(MadeAttempt{std::move(connection), std::move(*result)});
}

// ---------------------------------------------------------------- login and users

// Role to HSM user type: Admin 2, CryptoUser 1, UnactivatedAdmin 6; Internal has none.
std::optional<std::uint32_t> user_type_for_role(const Role& role);
// HSM user type to role: 1 CryptoUser, 2 and 3 Admin, 4 and 5 Internal, 6 UnactivatedAdmin.
std::optional<Role> role_for_user_type(std::uint32_t user_type);

using kestrion_core::Bytes;
using kestrion_core::session::authentication::LoginError;
using kestrion_core::session::authentication::LogoutError;
using kestrion_core::session::quorum::ApproveQuorumTokenError;
using kestrion_core::session::quorum::DeleteTokensError;
using kestrion_core::session::quorum::ListQuorumValuesError;
using kestrion_core::session::quorum::OptionalApproval;
using kestrion_core::session::user_management::ActivateClusterError;
using kestrion_core::session::user_management::CreateUserError;
using kestrion_core::session::user_management::DeleteUserError;
using kestrion_core::session::user_management::ListUsersError;
using kestrion_core::session::user_management::ModifyUserError;
using kestrion_core::user_credential::CredentialError;
using orvo_marshaling::user::UserInfo;

// Which existing user states a password change tolerates.
enum class PasswordChangeMode : std::uint8_t { Unchecked = 0, Unconfirmed = 1, Confirmed = 2 };

// Outcome of a login over the whole cluster: `failed` of `total` HSMs refused; `error` is the
// first failure (login phase, then encryption phase).
struct ClusterLoginFailure {
    LoginError error;
    std::size_t failed = 0;
    std::size_t total = 0;
};
using ClusterLoginResult = std::expected<void, std::variant<LoginError, ClusterLoginFailure>>;

// One user of the cluster, merged over the HSMs' tables.
enum class Agreement : std::uint8_t { No = 0, Yes = 1, Differs = 2 };
struct ClusterUser {
    std::string username;
    std::optional<Role> role;  // absent: the HSMs differ
    bool partial_coverage = false;
    Agreement count_at_limit = Agreement::No;
    Agreement mfa = Agreement::No;
    Agreement quorum_key = Agreement::No;
};

class RirazuSession {
  public:
    static std::shared_ptr<RirazuSession> open(std::shared_ptr<SessionCluster> cluster,
                                               SessionType type);
    const std::shared_ptr<RirazuSessionInternal>& internal() const noexcept { return internal_; }
    std::uint8_t session_type() const noexcept {
        return static_cast<std::uint8_t>(internal_->session_type());
    }

    Pending<SessionInfo, errors::SessionInfoError> get_session_info();
    // Detaches the session from its cluster and deletes its ephemeral keys.
    Pending<void, kestrion_core::session::session_destruction::CloseSessionError> close_session(
        EphemeralKeyDeleter deleter = {});

    // ---- login (succeeds when at least one HSM accepts)
    Pending<void, LoginError> login(UserCredential credential);
    boost::asio::awaitable<ClusterLoginResult> login_get_any_error(UserCredential credential);
    // From the core credential: role to user type, name to Username, password copied.
    static std::expected<UserCredential, CredentialError> user_credential(
        const kestrion_core::user_credential::UserCredential& credential);

    Pending<void, LogoutError> logout(EphemeralKeyDeleter deleter = {});
    boost::asio::awaitable<std::optional<orvo_api_sys::Username>> last_logged_in_username();
    boost::asio::awaitable<std::uint32_t> last_logged_in_user_type();
    boost::asio::awaitable<std::optional<Role>> last_logged_in_role();

    // ---- users; `quorum_minimum`, when set, answers the cluster's quorum minimum for user
    // management in place of asking the HSMs
    using QuorumMinimum = std::function<boost::asio::awaitable<std::uint8_t>()>;
    void set_quorum_minimum(QuorumMinimum quorum_minimum) {
        quorum_minimum_ = std::move(quorum_minimum);
    }

    // `approval`: the caller's quorum approval, approved on every HSM before the change.
    Pending<void, CreateUserError> create_user(std::string username, SecretString password,
                                               Role role, OptionalApproval approval = std::nullopt);
    Pending<void, DeleteUserError> delete_user(std::string username, Role role,
                                               OptionalApproval approval = std::nullopt);
    Pending<std::vector<ClusterUser>, ListUsersError> list_users();
    Pending<void, ModifyUserError> change_user_password(std::string username, SecretString password,
                                                        std::uint32_t user_type,
                                                        PasswordChangeMode mode,
                                                        OptionalApproval approval = std::nullopt);
    // Registers the user's MFA key while changing its password: the token signer signs the
    // digest of every HSM's ciphertext.
    Pending<void, ModifyUserError> token_sign_user_update(
        std::string username, SecretString password, std::uint32_t user_type,
        kestrion_core::authentication_strategy::mfa::MfaStrategy strategy,
        OptionalApproval approval = std::nullopt);
    // Gives "admin" (an unactivated administrator) the new password, logging in with the
    // initial password first; the initial password is the caller's, never built in.
    Pending<void, ActivateClusterError> activate_cluster(SecretString initial_password,
                                                         SecretString new_password);

    // ---- quorum approvals (quorum/)
    // Approves the token with the signatures on every HSM and remembers the approval for the
    // token's service.
    Pending<void, ApproveQuorumTokenError> approve_quorum_token(
        Bytes token, std::vector<kestrion_core::session::quorum::QuorumSignature> signatures);
    // Deletes quorum tokens on every HSM: `token` picks each HSM's own record.
    Pending<void, DeleteTokensError> delete_quorum_tokens(std::optional<Bytes> token,
                                                          std::optional<bool> delete_all);
    // Deletes on every HSM the tokens of an approval that a protected operation has consumed,
    // and forgets that approval if it is still the one remembered for its service; approvals
    // made since, of any service, stay.
    Pending<void, DeleteTokensError> delete_consumed_quorum_tokens(
        kestrion_core::session::quorum::QuorumApproval approval);
    // The M value every HSM of the cluster agrees on for one (non-key) service.
    Pending<std::uint8_t, ListQuorumValuesError> get_quorum_m_value(orvo_api_sys::Service service);

  private:
    // The deletion on every HSM behind both deletions above; remembers and forgets nothing.
    Pending<void, DeleteTokensError> delete_tokens_on_every_hsm(std::optional<Bytes> token,
                                                                std::optional<bool> delete_all);
    // The password change on every HSM; with a signer, the MFA key registration.
    Pending<void, ModifyUserError> modify_on_all_hsms(
        std::string username, SecretString password, std::uint32_t user_type,
        PasswordChangeMode mode,
        std::optional<kestrion_core::authentication_strategy::mfa::MfaStrategy> signer,
        OptionalApproval approval);
    // Approves `approval` when given; otherwise, unless the change is the logged-in user's own,
    // the cluster's quorum minimum for user management must be below 2.
    template <class E>
    boost::asio::awaitable<std::expected<void, E>> authorise_user_change(OptionalApproval approval,
                                                                         bool own_change);
    explicit RirazuSession(std::shared_ptr<RirazuSessionInternal> internal)
        : internal_(std::move(internal)) {}
    std::shared_ptr<RirazuSessionInternal> internal_;
    QuorumMinimum quorum_minimum_;
};

// Per-HSM steps, also used to log a reconnected HSM in again.
struct EncryptedData {
    std::vector<std::uint8_t> encrypted_password;
    ConnectionPtr connection;
    std::uint32_t handle = 0;
};
// The password encrypted for this connection, bound to its management session `handle`: the
// connection's key and initialisation value, a fresh IV.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, EncryptPasswordError>>
encrypt_password(const ConnectionPtr& connection, const SecretString& password,
                 std::uint32_t handle);
boost::asio::awaitable<std::expected<EncryptedData, LoginError>>
do_encrypt_password_for_session_login(ConnectionPtr connection, const UserCredential& credential,
                                      std::uint32_t handle);
// `signature`: the token signer's 256-byte signature of this HSM's ciphertext digest (MFA).
boost::asio::awaitable<std::expected<void, LoginError>> do_login_with_encrypted_password(
    ConnectionPtr connection, const UserCredential& credential, std::uint32_t handle,
    std::vector<std::uint8_t> encrypted_password,
    std::optional<std::array<std::uint8_t, 256>> signature = std::nullopt);
LoginError map_firmware_error_to_login_error(
    const kestrion_marshaling_common::errors::FirmwareError& error, const Role& role);

// One HSM's registration of a user's quorum public key (the quorum service fans it out): a token
// of 1 to 245 bytes and the user's 256-byte signature over it.
boost::asio::awaitable<std::expected<void, ModifyUserError>> register_public_key(
    ConnectionPtr connection, orvo_api_sys::Username username, std::uint32_t user_type,
    std::vector<std::uint8_t> token, orvo_marshaling::user::PublicKey public_key,
    orvo_marshaling::user::SignatureBlock signature);

// Every page of one HSM's user table.
boost::asio::awaitable<std::expected<std::vector<UserInfo>, ListUsersError>> list_users(
    ConnectionPtr connection, std::uint32_t handle);
// The merge of the HSMs' tables; the order of the users is unspecified.
std::vector<ClusterUser> fold_users(const std::vector<std::vector<UserInfo>>& tables);

}  // namespace provider_orvo::session
