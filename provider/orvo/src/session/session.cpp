// The session: its state, connection choice, sending with retry, login, logout and users. Kept
// in one translation unit: nearly every function here is a coroutine.
#include <provider_orvo/session/object_services.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/session/utils.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <openssl_sys_binding/fixed_size_values.hpp>
#include <orvo_marshaling/admin/authentication.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../cluster/join_all.hpp"

#include <algorithm>
#include <map>

namespace provider_orvo::session {

namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::session";

using kestrion_core::CommonDeviceError;
using kestrion_core::CommonProviderError;
using kestrion_marshaling_common::errors::FirmwareError;
using FwVariant = kestrion_marshaling_common::errors::FirmwareError::Variant;

std::string approval_debug(const kestrion_core::session::quorum::QuorumApproval& approval) {
    std::vector<std::string> signatures;
    for (const auto& signature : approval.signatures) {
        signatures.push_back(fmt::format(
            "QuorumSignature {{ role: {}, username: {}, signature: [{}] }}", signature.role.debug(),
            kestrion_core::debug_quoted(signature.username), fmt::join(signature.signature, ", ")));
    }
    return fmt::format("QuorumApproval {{ token: [{}], signatures: [{}] }}",
                       fmt::join(approval.token, ", "), fmt::join(signatures, ", "));
}

// Suspends only the calling coroutine, not the thread: the timer runs on the coroutine's own
// executor and lives in its frame until the wait ends. With use_awaitable a cancelled wait is
// thrown as an exception, not returned.
boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

CommonDeviceError disconnected() {
    return CommonDeviceError(CommonDeviceError::Variant::Disconnected);
}

}  // namespace

// ---------------------------------------------------------------- errors

namespace errors {
// These three variants describe the state a connection is in, as opposed to the failure of one
// request sent over it.
bool is_connection_state_error(const HsmConnectionError& error) noexcept {
    using V = HsmConnectionError::Variant;
    return error.variant() == V::ConnectingInProgress || error.variant() == V::Disconnected ||
           error.variant() == V::Login;
}
void log_connection_error(const HsmConnectionError& error) {
    KLOG_ERROR("{}", error.message());
}
}  // namespace errors

// ---------------------------------------------------------------- cluster view

namespace cluster_view {
std::string SessionConnection::display() const {
    return fmt::format("{}:{}", address(), port());
}
std::string SessionConnection::hsm_info_debug() const {
    // The same form as the connection's own server record.
    return fmt::format("HSM {{ IP: {}, Port: {} }}", kestrion_core::debug_quoted(address()),
                       port());
}
std::string SessionConnection::debug() const {
    return fmt::format("HsmConnection {{ hsm_info: {} }}", hsm_info_debug());
}
// Two connection objects to the same address and port count as one HSM. The failed lists depend on
// this: a new object for a server that has just failed is still recognised as failed.
bool SessionConnection::equivalent(const SessionConnection& other) const {
    return this == &other || (address() == other.address() && port() == other.port());
}
// The same test against a bare HsmConnection. Comparing the pointer first settles the common case
// without comparing addresses.
bool SessionConnection::same_server(const HsmConnection& connection) const {
    return hsm_connection() == &connection ||
           (address() == connection.hsm_info().address() && port() == connection.hsm_info().port());
}

// Copies field by field because the password is duplicated through its own clone(). A field added
// to UserCredential must be added here too, or the stored login and the copy used for logging in
// will silently lack it.
UserCredential UserCredential::clone() const {
    UserCredential copy;
    if (password) copy.password = password->clone();
    copy.user_type = user_type;
    copy.username = username;
    copy.mfa = mfa;
    return copy;
}

// The registries are made once here and reached by sessions through shared_operations(), so the
// sessions of one cluster work on the same operation trackers.
SessionCluster::SessionCluster()
    : shared_operations_(std::make_shared<object::key::ProviderKeyRegistries>()) {}
SessionCluster::~SessionCluster() = default;

// The list holds weak references, so being tracked does not keep a session alive.
void SessionCluster::track_session(const std::shared_ptr<RirazuSessionInternal>& session) {
    std::lock_guard guard(sessions_mutex_);
    sessions_.push_back(session);
}
// A session is found by its id and type together, not by its address. Entries whose session is
// already gone are passed over. Erasing invalidates the iterator, so the loop must end right after
// it.
void SessionCluster::remove_session(const RirazuSessionInternal& session) {
    std::lock_guard guard(sessions_mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        auto live = it->lock();
        if (live && live->session_id() == session.session_id() &&
            live->session_type() == session.session_type()) {
            sessions_.erase(it);
            return;
        }
    }
}
// Hands out strong references, so the caller can await work on each session after sessions_mutex_
// is released. The mutex is a blocking one and must not be held across a co_await.
std::vector<std::shared_ptr<RirazuSessionInternal>> SessionCluster::live_sessions() {
    std::lock_guard guard(sessions_mutex_);
    std::vector<std::shared_ptr<RirazuSessionInternal>> live;
    for (const auto& weak : sessions_) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    return live;
}
}  // namespace cluster_view

// Gives the reason to send the request again, or nothing when the result has to stand. Nothing
// covers both a good answer and an error that a repeat is not expected to cure; the caller tells
// them apart by looking at the result itself.
std::optional<RetryReason> should_retry(
    const std::expected<HsmResponse, HsmConnectionError>& result) {
    if (!result) {
        const auto& error = result.error();
        if (error.variant() == HsmConnectionError::Variant::Disconnected) {
            return RetryReason::ConnectionError;
        }
        // Throttling can show up in two places: as a firmware error carried by the connection
        // error, as here, or in the header of a response that did arrive, as checked below. Both
        // lead to the same reason.
        if (const auto* firmware = error.firmware_error();
            firmware != nullptr && firmware->variant() == FwVariant::Throttled) {
            return RetryReason::Throttled;
        }
        KLOG_DEBUG("Request will not be retried due to connection error: {}", error.message());
        return std::nullopt;
    }
    auto verdict = result->verify_header();
    if (verdict) {
        return std::nullopt;
    }
    if (verdict.error().variant() == FwVariant::Throttled) {
        return RetryReason::Throttled;
    }
    KLOG_DEBUG("Request will not be retried due to firmware error: {}", verdict.error().message());
    return std::nullopt;
}

// ---------------------------------------------------------------- session state

std::shared_ptr<RirazuSessionInternal> RirazuSessionInternal::new_(
    std::shared_ptr<SessionCluster> cluster, SessionType type) {
    std::shared_ptr<RirazuSessionInternal> session(new RirazuSessionInternal());
    // The session keeps only a weak reference to the cluster, and the cluster only a weak one to
    // the session, so neither keeps the other alive. The cluster passed in must not be null, as it
    // is used right away.
    session->provider_connection_ = cluster;
    session->session_id_ = cluster->next_session_id();
    session->type_ = type;
    session->retry_strategy_ = cluster->retry_policy();
    // Tracked only once the id, type and retry policy are set: from here on a logout running
    // elsewhere can find the session, and remove_session compares its id and type.
    cluster->track_session(session);
    KLOG_DEBUG("Successfully created session with id: ProviderSessionId {{ inner: {} }}",
               session->session_id_);
    return session;
}

std::string RirazuSessionInternal::debug() const {
    // Locks are only tried: a log line never waits.
    std::string keys = "<locked>";
    // With three tracked keys this prints [(Weak), (Weak), (Weak)]. Only the number of entries is
    // shown, including entries whose key is already gone.
    if (auto guard = ephemeral_lock_.try_read()) {
        keys = fmt::format("[{}]", fmt::join(std::vector<std::string_view>(
                                                 ephemeral_key_tracker_.size(), "(Weak)"),
                                             ", "));
    }
    std::string tokens = "<locked>";
    if (std::unique_lock guard(quorum_mutex_, std::try_to_lock); guard.owns_lock()) {
        std::vector<std::string> entries;
        for (const auto& [service, approval] : approved_quorum_token_tracker_) {
            entries.push_back(fmt::format("{}: {}", service, approval_debug(approval)));
        }
        // The doubled braces are literal ones around the joined entries, so two services print as
        // {1: ..., 2: ...}.
        tokens = fmt::format("{{{}}}", fmt::join(entries, ", "));
    }
    const std::string retry =
        retry_strategy_ ? fmt::format("Some({})", retry_strategy_->debug()) : "None";
    return fmt::format(
        "{}(RirazuSessionInternal {{ provider_connection: (Weak), session_id: ProviderSessionId "
        "{{ inner: {} }}, ephemeral_key_tracker: Mutex {{ data: {} }}, "
        "approved_quorum_token_tracker: Mutex {{ data: {} }}, retry_strategy: {} }})",
        type_ == SessionType::ReadOnly ? "ReadOnly" : "ReadWrite", session_id_, keys, tokens,
        retry);
}

// Turns the weak reference into a strong one, or into ProviderDisconnected once the cluster is
// gone. A caller that holds the result across its co_awaits keeps the cluster alive for that time,
// so it should be held no longer than needed.
std::expected<std::shared_ptr<SessionCluster>, GetHsmConnectionError>
RirazuSessionInternal::provider_connection_arc() const {
    auto cluster = provider_connection_.lock();
    if (!cluster) {
        return std::unexpected(
            GetHsmConnectionError(GetHsmConnectionError::Variant::ProviderDisconnected));
    }
    KLOG_TRACE("Retrieved provider connection");
    return cluster;
}

// Looks at the login stored in the cluster, which its sessions share, and asks no HSM. A session
// whose cluster is gone counts as not logged in.
boost::asio::awaitable<bool> RirazuSessionInternal::is_authenticated() const {
    auto cluster = provider_connection_.lock();
    if (!cluster) co_return false;
    auto& stored = cluster->stored_credential();
    auto guard = co_await stored.lock.read();
    co_return stored.credential.has_value();
}

std::optional<kestrion_core::session::quorum::QuorumApproval>
RirazuSessionInternal::get_last_approved_token(std::uint8_t service) const {
    std::lock_guard guard(quorum_mutex_);
    const auto found = approved_quorum_token_tracker_.find(service);
    if (found == approved_quorum_token_tracker_.end()) return std::nullopt;
    return found->second;
}
// One approval is kept per service: a new one replaces the old one. The mutex is held only for the
// map access and never across a suspension.
void RirazuSessionInternal::set_last_approved_token(
    std::uint8_t service, kestrion_core::session::quorum::QuorumApproval approval) {
    std::lock_guard guard(quorum_mutex_);
    approved_quorum_token_tracker_.insert_or_assign(service, std::move(approval));
}
void RirazuSessionInternal::clear_last_approved_token(std::uint8_t service) {
    std::lock_guard guard(quorum_mutex_);
    approved_quorum_token_tracker_.erase(service);
}
// Erases the approval only if it is still the one the caller used. If A was used and B has been
// stored for the same service in the meantime, B stays. Comparing and erasing under one lock is
// what makes this hold; a separate get and clear could lose B.
void RirazuSessionInternal::clear_last_approved_token_if(
    std::uint8_t service, const kestrion_core::session::quorum::QuorumApproval& used) {
    std::lock_guard guard(quorum_mutex_);
    const auto found = approved_quorum_token_tracker_.find(service);
    if (found != approved_quorum_token_tracker_.end() && found->second == used)
        approved_quorum_token_tracker_.erase(found);
}

// Registers an ephemeral key in two places: its operation tracker in the cluster's registries, and
// a weak reference in the session for later clean-up. A persistent key is logged and ignored. If
// the cluster is gone, only the session's entry is made.
boost::asio::awaitable<void> RirazuSessionInternal::track_ephemeral_key(HsmKey key) {
    auto ephemeral = key.ephemeral();
    if (!ephemeral) {
        KLOG_DEBUG("ERROR: Expected ephemeral key. Found Persistent Key. Skipping Tracking.");
        co_return;
    }
    // Its operation tracker, which Triple-DES operations and mitigation of the key take.
    if (auto cluster = provider_connection_arc()) {
        auto registries = (*cluster)->shared_operations();
        auto registry = co_await registries->operation_trackers_lock.write();
        // try_emplace leaves an existing tracker for this handle in place, so operations already
        // holding it go on sharing the same one.
        registries->operation_trackers.try_emplace(
            key.handle(), std::make_shared<object::key::OperationTracker>());
    }
    // The lock on the operation trackers ended with the block above, so the two locks are not
    // nested here. The clean-up methods take ephemeral_lock_ first and the trackers lock inside
    // it; nesting them the other way round here could deadlock.
    auto guard = co_await ephemeral_lock_.write();
    ephemeral_key_tracker_.push_back(ephemeral);
}
boost::asio::awaitable<std::size_t> RirazuSessionInternal::tracked_ephemeral_keys() const {
    auto guard = co_await ephemeral_lock_.read();
    co_return ephemeral_key_tracker_.size();
}

namespace {
// One key's deletion on the HSM it lives on; a key its users already dropped is skipped. A
// given deleter stands in for the delete request.
boost::asio::awaitable<bool> delete_ephemeral_key(std::shared_ptr<RirazuSessionInternal> session,
                                                  std::weak_ptr<EphemeralHsmKey> weak,
                                                  EphemeralKeyDeleter deleter) {
    // Stays empty when there was nothing to delete, for instance because the key is already gone;
    // the trackers are then left alone and the result is false.
    std::optional<std::uint64_t> handle;
    if (!deleter) {
        handle = co_await object_services::clean_up_ephemeral_key(session, std::move(weak));
    } else if (auto key = weak.lock()) {
        // Read before the first suspension in this branch, because the handle is still needed at
        // the end to find the operation tracker.
        handle = object::key::handle_of(key->hsm_handle());
        auto connection = co_await session->get_hsm_connection_for_ephemeral_key(key);
        if (!connection) {
            KLOG_WARN("Could not clean up ephemeral key from HSM. Reason: {}",
                      connection.error().message());
            co_return true;
        }
        auto deleted = co_await deleter(key, *connection);
        // A refused deletion is only logged. The handle is already set, so the operation tracker
        // is still removed below.
        if (!deleted) {
            KLOG_WARN("Could not clean up ephemeral key from HSM. Reason: {}", deleted.error());
        }
    }
    if (!handle) co_return false;
    // The key leaves the session: its operation tracker goes with it.
    if (auto cluster = session->provider_connection_arc()) {
        auto registries = (*cluster)->shared_operations();
        auto registry = co_await registries->operation_trackers_lock.write();
        registries->operation_trackers.erase(*handle);
    }
    co_return true;
}
}  // namespace

// Deletes the session's ephemeral keys from their HSMs. Both close_session and logout come through
// here. Failures are logged, not returned, so a caller cannot tell from this call whether every
// key is gone.
boost::asio::awaitable<void> RirazuSessionInternal::clean_up_ephemeral_keys(
    EphemeralKeyDeleter deleter) {
    // Held until the last deletion has finished: a key tracked in the meantime waits here and
    // lands in the emptied list instead of being mixed into this round.
    auto guard = co_await ephemeral_lock_.write();
    std::vector<std::weak_ptr<EphemeralHsmKey>> keys;
    // Emptying the list first means each key gets one deletion attempt: a second clean-up finds
    // nothing left to do, and a key whose deletion failed is not put back.
    keys.swap(ephemeral_key_tracker_);
    // Every deletion at once; one failing does not hold up the others.
    std::vector<boost::asio::awaitable<bool>> deletions;
    deletions.reserve(keys.size());
    for (auto& weak : keys) {
        // Boost.Asio awaitables do not start until they are awaited, so session, key and deleter
        // are passed by value and live in the coroutine's own frame. shared_from_this keeps the
        // session alive for as long as a deletion runs.
        deletions.push_back(delete_ephemeral_key(shared_from_this(), std::move(weak), deleter));
    }
    co_await cluster_detail::join_all(std::move(deletions));
    // Reported once for the session, whatever number of keys it had.
    if (!provider_connection_.lock()) {
        KLOG_WARN("Could not clean up ephemeral key from HSM. Reason: {}",
                  "Underlying connection to provider was lost");
    }
}

// Sends no delete request: the keys are only detached from the connection. Their weak entries stay
// in ephemeral_key_tracker_, and only the operation trackers are dropped.
boost::asio::awaitable<void> RirazuSessionInternal::clean_up_ephemeral_keys_for_hsm_connection(
    std::shared_ptr<HsmConnection> connection) {
    auto guard = co_await ephemeral_lock_.write();
    // A key that lived on the connection is unbound there; its operation tracker goes, so no
    // operation or mitigation waits on a key the HSM no longer holds.
    std::vector<std::uint64_t> unbound;
    for (const auto& weak : ephemeral_key_tracker_) {
        auto key = weak.lock();
        // Passes over keys that are gone and keys bound to some other connection; the call both
        // detaches the key and tells whether it was attached to this one.
        if (!key || !key->cleanup_hsm_connection_if_present(*connection)) continue;
        unbound.push_back(object::key::handle_of(key->hsm_handle()));
    }
    // Leaves early so that an unaffected session does not take the lock on the shared trackers.
    if (unbound.empty()) co_return;
    auto cluster = provider_connection_arc();
    if (!cluster) {
        KLOG_WARN("Could not clean up ephemeral keys for connection. Reason: {}",
                  cluster.error().message());
        co_return;
    }
    auto registries = (*cluster)->shared_operations();
    auto registry = co_await registries->operation_trackers_lock.write();
    for (const auto handle : unbound) registries->operation_trackers.erase(handle);
}

// ---------------------------------------------------------------- connection choice

boost::asio::awaitable<std::expected<std::vector<ConnectionPtr>, GetHsmConnectionError>>
RirazuSessionInternal::get_hsm_connections() const {
    auto cluster = provider_connection_arc();
    if (!cluster) co_return std::unexpected(cluster.error());
    co_return co_await (*cluster)->get_hsm_connections();
}

// Removes the candidates that already failed, unless that would leave none. With candidates A, B,
// C and failed B the result is A, C; with all three failed it is A, B, C again, so a retry in a
// one-HSM cluster still has somewhere to go. Candidates are compared by server, not by object.
std::vector<ConnectionPtr> RirazuSessionInternal::without_failed(
    std::vector<ConnectionPtr> candidates, const std::vector<ConnectionPtr>& failed) {
    if (failed.empty()) return candidates;
    std::vector<ConnectionPtr> others;
    for (const auto& candidate : candidates) {
        if (std::none_of(failed.begin(), failed.end(),
                         [&](const ConnectionPtr& f) { return f->equivalent(*candidate); })) {
            others.push_back(candidate);
        }
    }
    return others.empty() ? candidates : others;
}

boost::asio::awaitable<std::expected<ConnectionPtr, GetHsmConnectionError>>
RirazuSessionInternal::get_hsm_connection(std::vector<ConnectionPtr> failed) const {
    auto cluster = provider_connection_arc();
    if (!cluster) co_return std::unexpected(cluster.error());
    auto connections = co_await (*cluster)->get_hsm_connections();
    KLOG_TRACE("Retrieved available HSM connections");
    auto picked =
        co_await (*cluster)->pick_connection(without_failed(std::move(connections), failed));
    // A null pick means that no connection could be chosen, and it is reported as HsmDisconnected.
    if (!picked) {
        co_return std::unexpected(
            GetHsmConnectionError(GetHsmConnectionError::Variant::HsmDisconnected));
    }
    co_return picked;
}

// Keeps the connections, in their order, whose node holds the key. The list is taken by value
// because the kept entries are moved out of it.
std::vector<ConnectionPtr> RirazuSessionInternal::get_persistent_key_available_connections(
    std::vector<ConnectionPtr> connections, const PersistentHsmKey& key) {
    std::vector<ConnectionPtr> kept;
    for (auto& connection : connections) {
        // A connection whose node id is not known is left out, since there is no way to tell
        // whether the key is there.
        const auto node = connection->get_node_id();
        if (node && key.is_available_on(*node)) kept.push_back(std::move(connection));
    }
    return kept;
}

// An empty list is still a success here. get_hsm_connections_for_keys-style matching for two keys
// later turns it into NoMatchingHsmFound, so callers have to handle empty themselves.
boost::asio::awaitable<std::expected<std::vector<ConnectionPtr>, GetHsmConnectionError>>
RirazuSessionInternal::get_hsm_connections_for_persistent_key(
    std::shared_ptr<PersistentHsmKey> key) const {
    auto cluster = provider_connection_arc();
    if (!cluster) co_return std::unexpected(cluster.error());
    auto connections = co_await (*cluster)->get_hsm_connections();
    co_return get_persistent_key_available_connections(std::move(connections), *key);
}

// Follows the connection recorded on the key, and the error says how far it got:
// NoMatchingHsmFound when none is recorded, ProviderDisconnected when the recorded object no
// longer exists, HsmDisconnected when its server is not among the cluster's present connections. A
// list returned as success is never empty.
boost::asio::awaitable<std::expected<std::vector<ConnectionPtr>, GetHsmConnectionError>>
RirazuSessionInternal::get_hsm_connections_for_ephemeral_key(
    std::shared_ptr<EphemeralHsmKey> key) const {
    const auto recorded = key->hsm_connection();
    if (!recorded) {
        co_return std::unexpected(
            GetHsmConnectionError(GetHsmConnectionError::Variant::NoMatchingHsmFound));
    }
    auto own = recorded->lock();
    if (!own) {
        co_return std::unexpected(
            GetHsmConnectionError(GetHsmConnectionError::Variant::ProviderDisconnected));
    }
    KLOG_TRACE("Found Hsm Connection");
    auto cluster = provider_connection_arc();
    if (!cluster) co_return std::unexpected(cluster.error());
    std::vector<ConnectionPtr> equivalent;
    // Compares the server, not the object, so a different connection object to the same address
    // and port can serve the key.
    for (auto& connection : co_await (*cluster)->get_hsm_connections()) {
        if (connection->same_server(*own)) equivalent.push_back(std::move(connection));
    }
    if (equivalent.empty()) {
        KLOG_ERROR("No Hsm Connections found");
        co_return std::unexpected(
            GetHsmConnectionError(GetHsmConnectionError::Variant::HsmDisconnected));
    }
    co_return equivalent;
}

boost::asio::awaitable<std::expected<ConnectionPtr, GetHsmConnectionError>>
RirazuSessionInternal::get_hsm_connection_for_ephemeral_key(
    std::shared_ptr<EphemeralHsmKey> key) const {
    auto connections = co_await get_hsm_connections_for_ephemeral_key(std::move(key));
    if (!connections) co_return std::unexpected(connections.error());
    // The list cannot be empty here, because that case came back as an error above. One entry is
    // the normal case; with more, a warning is logged and the last one is used.
    if (connections->size() == 1) {
        KLOG_TRACE("Found equivalent HSM Connection");
    } else {
        KLOG_WARN("UX000: Unexpectedly found more than one hsm_connection");
    }
    co_return connections->back();
}

boost::asio::awaitable<std::expected<ConnectionPtr, GetHsmConnectionError>>
RirazuSessionInternal::get_hsm_connection_for_key(HsmKey key,
                                                  std::vector<ConnectionPtr> failed) const {
    // The failed list has no effect for an ephemeral key: it can be used only on the HSM it lives
    // on, so a retry goes back to the same server.
    if (auto ephemeral = key.ephemeral()) {
        co_return co_await get_hsm_connection_for_ephemeral_key(std::move(ephemeral));
    }
    auto persistent = key.persistent();
    auto candidates = co_await get_hsm_connections_for_persistent_key(persistent);
    if (!candidates) co_return std::unexpected(candidates.error());
    // The check spares the work of formatting every candidate when trace logging is off.
    if (kestrion_sdk_common::logging::level_enabled(kestrion_sdk_common::logging::Level::Trace)) {
        std::vector<std::string> forms;
        forms.reserve(candidates->size());
        for (const auto& candidate : *candidates) forms.push_back(candidate->debug());
        KLOG_TRACE("Choosing between connections for key: {} {}", persistent->debug(),
                   kestrion_core::debug_list(forms));
    }
    auto cluster = provider_connection_arc();
    if (!cluster) co_return std::unexpected(cluster.error());
    // Already failed connections are avoided only while another holder of the key remains; see
    // without_failed.
    auto picked =
        co_await (*cluster)->pick_connection(without_failed(std::move(*candidates), failed));
    if (!picked) {
        co_return std::unexpected(
            GetHsmConnectionError(GetHsmConnectionError::Variant::HsmDisconnected));
    }
    KLOG_TRACE("Chosen connection for key: {} is {}", persistent->debug(), picked->debug());
    co_return picked;
}

// Finds an HSM that can use both keys: it lists the connections for each key, keeps the ones
// common to both, and lets the cluster pick from those. Two ephemeral keys living on different
// HSMs have no common connection and give NoMatchingHsmFound.
boost::asio::awaitable<std::expected<ConnectionPtr, GetHsmConnectionError>>
RirazuSessionInternal::get_hsm_connection_for_keys(HsmKey first, HsmKey second,
                                                   std::vector<ConnectionPtr> failed) const {
    std::vector<std::vector<ConnectionPtr>> lists;
    for (const HsmKey* key : {&first, &second}) {
        std::expected<std::vector<ConnectionPtr>, GetHsmConnectionError> list;
        if (auto ephemeral = key->ephemeral()) {
            list = co_await get_hsm_connections_for_ephemeral_key(std::move(ephemeral));
        } else {
            list = co_await get_hsm_connections_for_persistent_key(key->persistent());
        }
        // If the connections of either key cannot be determined, the search ends with that key's
        // error.
        if (!list) co_return std::unexpected(list.error());
        lists.push_back(std::move(*list));
    }
    // Walks the shorter list and looks each entry up in the longer one; on a tie the first is
    // walked. With A, B, C for the first key and B, D for the second, the second is walked: B is
    // kept, D is dropped, and the result is B.
    const bool walk_first = lists[0].size() <= lists[1].size();
    const auto& walked = walk_first ? lists[0] : lists[1];
    const auto& other = walk_first ? lists[1] : lists[0];
    std::vector<ConnectionPtr> common;
    for (const auto& connection : walked) {
        const bool in_other = std::any_of(other.begin(), other.end(), [&](const ConnectionPtr& c) {
            return c->equivalent(*connection);
        });
        // Keeps a server from entering twice when the walked list has two connections to it.
        const bool seen = std::any_of(common.begin(), common.end(), [&](const ConnectionPtr& c) {
            return c->equivalent(*connection);
        });
        if (in_other && !seen) common.push_back(connection);
    }
    if (common.empty()) {
        co_return std::unexpected(
            GetHsmConnectionError(GetHsmConnectionError::Variant::NoMatchingHsmFound));
    }
    auto cluster = provider_connection_arc();
    if (!cluster) co_return std::unexpected(cluster.error());
    // Removing the failed ones comes after the intersection, so the fallback to the full list can
    // only bring back HSMs that serve both keys.
    auto picked = co_await (*cluster)->pick_connection(without_failed(std::move(common), failed));
    if (!picked) {
        co_return std::unexpected(
            GetHsmConnectionError(GetHsmConnectionError::Variant::HsmDisconnected));
    }
    KLOG_TRACE("Chosen connection: {}", picked->debug());
    co_return picked;
}

// Maps what a request is aimed at to the matching search. The sending code can call it again for
// each attempt with a longer failed list.
boost::asio::awaitable<std::expected<ConnectionPtr, GetHsmConnectionError>>
RirazuSessionInternal::choose(ConnectionTarget target, std::vector<ConnectionPtr> failed) const {
    if (std::holds_alternative<AnyConnection>(target)) {
        co_return co_await get_hsm_connection(std::move(failed));
    }
    if (auto* one = std::get_if<ForKey>(&target)) {
        co_return co_await get_hsm_connection_for_key(one->key, std::move(failed));
    }
    // Relies on ForKeys being the only alternative left. If ConnectionTarget gains another one,
    // std::get throws std::bad_variant_access here until it gets its own branch.
    auto& two = std::get<ForKeys>(target);
    co_return co_await get_hsm_connection_for_keys(two.first, two.second, std::move(failed));
}

// ---------------------------------------------------------------- sending

bool RirazuSessionInternal::drop_hsm_missing_key(
    const ConnectionTarget& target, const SessionConnection& connection,
    const std::expected<HsmResponse, HsmConnectionError>& result) {
    // Handles an HSM that answers that it does not have the key. The result is true only when a
    // key lost this node and every key that lost it is still available on another one, so that
    // sending again elsewhere makes sense. A connection error says nothing about the key and
    // changes nothing.
    if (!result) return false;
    auto verdict = result->verify_header();
    if (verdict || (verdict.error().variant() != FwVariant::KeyNotFound &&
                    verdict.error().variant() != FwVariant::InvalidObject)) {
        return false;
    }
    // Availability is recorded per node id, so without one there is nothing to remove.
    const auto node = connection.get_node_id();
    if (!node) return false;
    std::vector<std::shared_ptr<PersistentHsmKey>> keys;
    if (const auto* one = std::get_if<ForKey>(&target)) {
        // For an ephemeral key persistent() gives null, which the loop below skips. AnyConnection
        // adds no keys at all, and the result is then false.
        keys.push_back(one->key.persistent());
    } else if (const auto* two = std::get_if<ForKeys>(&target)) {
        keys.push_back(two->first.persistent());
        keys.push_back(two->second.persistent());
    }
    bool dropped = false;
    bool elsewhere = true;
    // With two keys the answer is not traced to one of them, so both lose the node. A key on nodes
    // 1 and 2 that is refused by node 1 keeps node 2 and gives true; refused by node 2 as well, it
    // has no node left and gives false.
    for (const auto& key : keys) {
        if (!key || !key->is_available_on(*node)) continue;
        key->remove_available_node(*node);
        dropped = true;
        KLOG_WARN("Key {} is not on {}; it is no longer used there",
                  object::key::handle_of(key->hsm_handle()), connection.display());
        if (key->available_nodes().empty()) elsewhere = false;
    }
    return dropped && elsewhere;
}

// Tells whether an attempt's result can be returned as it is, with no further sending.
bool RirazuSessionInternal::attempt_is_final(const MadeAttempt& attempt) const {
    if (attempt.result) {
        // A missing key is never final here, even with no retry strategy: drop_hsm_missing_key has
        // yet to decide whether another HSM can serve the request.
        auto verdict = attempt.result->verify_header();
        if (!verdict && (verdict.error().variant() == FwVariant::KeyNotFound ||
                         verdict.error().variant() == FwVariant::InvalidObject)) {
            return false;
        }
    }
    // A good answer is final as well, since should_retry gives no reason for it.
    return !retry_strategy_ || !should_retry(attempt.result);
}

void RirazuSessionInternal::trace_line(const char* text) {
    KLOG_TRACE("{}", text);
}
void RirazuSessionInternal::trace_attempt(std::uint8_t attempt) {
    KLOG_TRACE("Getting a connection to the HSM (attempt {})", attempt);
}
void RirazuSessionInternal::debug_sending(const SessionConnection& connection) {
    KLOG_DEBUG("Sending request over e2e to connection: {}", connection.display());
}

// Decides whether to send again and, if so, waits before returning true. The checks run from cheap
// to costly, and every way out with false comes before the error metric and the wait, so a result
// that will not be retried causes no delay here.
boost::asio::awaitable<bool> RirazuSessionInternal::retry_after_attempt(
    const ConnectionPtr& connection, const std::expected<HsmResponse, HsmConnectionError>& result,
    std::uint8_t attempt) const {
    if (!retry_strategy_) {
        KLOG_TRACE("No retries configured");
        co_return false;
    }
    KLOG_TRACE("Determining if response should be retried");
    const auto reason = should_retry(result);
    if (!reason) co_return false;
    // The limit is seen before the wait: waiting after the last allowed attempt only delays its
    // error.
    if (attempt == 255) {
        // attempt is an 8-bit count, so one more after 255 would wrap round to 0.
        KLOG_WARN("Max retry #{} reached. Will not retry further.", attempt);
        co_return false;
    }
    KLOG_TRACE("Calculating duration to wait before retry");
    // The strategy ends the retries by giving no duration.
    const auto wait = retry_strategy_->calculate_duration(attempt);
    if (!wait) co_return false;
    KLOG_TRACE("Tracking an error metric on {}", connection->display());
    // The error counts against the connection before the wait. Failing to record it is only logged
    // and does not stop the retry.
    auto recorded = co_await connection->add_error_metric();
    if (!recorded) {
        KLOG_DEBUG("Failed to fetch metrics with error: {}", recorded.error().debug());
    }
    // Only for the log: the cast drops fractions, so 1.9 ms shows as 1ms, while the sleep uses the
    // exact duration.
    const auto wait_text =
        fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(*wait).count());
    if (*reason == RetryReason::Throttled) {
        KLOG_WARN(
            "Throttling request on {} and waiting {} for retry #{}. For more information, refer to "
            "the QELVO Kestrion user guide's troubleshooting section on receiving messages "
            "indicating an HSM is throttled.",
            connection->display(), wait_text, attempt);
    } else {
        KLOG_WARN("Request failed due to connection error on {} waiting {} for retry #{}",
                  connection->display(), wait_text, attempt);
    }
    co_await sleep_for(*wait);
    co_return true;
}

// Adds to the connection's error count, but only for an error that carries a cause. The error is
// taken by reference, so it must outlive the call; callers await this at once, before they move
// the error into their result.
boost::asio::awaitable<void> update_connection_metrics_from_kestrion_inner_error(
    const kestrion_core::KestrionInnerError& error, ConnectionPtr connection) {
    // Hides the namespace-level log_target inside this function.
    constexpr std::string_view log_target = "kestrion_provider::orvo::session::utils";
    KLOG_TRACE("update metrics error: {}", error.debug());
    if (!error.error_cause()) co_return;
    auto recorded = co_await connection->add_error_metric();
    if (!recorded) {
        KLOG_WARN("UX000: Failed to retrieve metrics: {}", recorded.error().message());
    }
}

// ---------------------------------------------------------------- roles

std::optional<std::uint32_t> user_type_for_role(const Role& role) {
    // Internal roles have no user type and cannot be used to log in. The switch has no default, so
    // that a compiler can warn when a new variant is not handled.
    switch (role.variant()) {
        case Role::Variant::Admin:
            return 2;
        case Role::Variant::CryptoUser:
            return 1;
        case Role::Variant::UnactivatedAdmin:
            return 6;
        case Role::Variant::Internal:
            return std::nullopt;
    }
    return std::nullopt;
}

// Not an exact inverse of user_type_for_role: 2 and 3 both give the admin role, which maps back to
// 2 only, and the internal roles for 4 and 5 map back to nothing. 0, which
// last_logged_in_user_type gives when nobody is logged in, has no role.
std::optional<Role> role_for_user_type(std::uint32_t user_type) {
    switch (user_type) {
        case 1:
            return Role::crypto_user();
        case 2:
        case 3:
            return Role::admin();
        case 4:
            return Role::internal("2FA_CRYPTO_USER");
        case 5:
            return Role::internal("APPLIANCE_USER");
        case 6:
            return Role::unactivated_admin();
        default:
            return std::nullopt;
    }
}

// ---------------------------------------------------------------- session object

std::shared_ptr<RirazuSession> RirazuSession::open(std::shared_ptr<SessionCluster> cluster,
                                                   SessionType type) {
    return std::shared_ptr<RirazuSession>(
        new RirazuSession(RirazuSessionInternal::new_(std::move(cluster), type)));
}

Pending<SessionInfo, errors::SessionInfoError> RirazuSession::get_session_info() {
    using errors::SessionInfoError;
    // The copy keeps the session state alive across the suspensions below, even if the
    // RirazuSession is destroyed in the meantime. The other long-running methods do the same.
    auto keep = internal_;
    // The connection itself is not used further: it only shows that an HSM can be reached before a
    // state is reported.
    auto chosen = co_await keep->get_hsm_connection();
    if (!chosen)
        co_return std::unexpected(
            SessionInfoError(SessionInfoError::Variant::ConnectionUnavailable));
    auto cluster = keep->provider_connection_arc();
    if (!cluster) {
        KLOG_ERROR("Failed to retrieve provider connection.");
        co_return std::unexpected(
            SessionInfoError(SessionInfoError::Variant::ProviderConnectionLost));
    }
    std::uint32_t user_type = 0;
    {
        // The user type is copied out in its own scope, so the read lock is gone before the state
        // is worked out.
        auto& stored = (*cluster)->stored_credential();
        auto guard = co_await stored.lock.read();
        if (stored.credential) user_type = stored.credential->user_type;
    }
    const bool read_only = keep->session_type() == SessionType::ReadOnly;
    SessionInfo info;
    // The state follows from the stored user type and the session type: nobody logged in gives 0
    // on a read-only session and 2 on a read-write one, user type 1 gives 1 or 3, and user type 2
    // gives 4. User type 2 on a read-only session has no state and is an error.
    switch (user_type) {
        case 0:
            info.state = read_only ? 0 : 2;
            co_return info;
        case 1:
            info.state = read_only ? 1 : 3;
            co_return info;
        case 2:
            if (read_only) {
                co_return std::unexpected(
                    SessionInfoError(SessionInfoError::Variant::CryptoOfficerOnReadOnlySession));
            }
            info.state = 4;
            co_return info;
        // The remaining user types are reported as unsupported, and the role is looked up only for
        // the message: 5 names the internal role APPLIANCE_USER, while a number with no role, such
        // as 9, gives Unknown.
        default: {
            const auto role = role_for_user_type(user_type == 3 ? 2 : user_type);
            co_return std::unexpected(SessionInfoError(
                SessionInfoError::Variant::UnsupportedRole,
                {kestrion_core::plain_field(role ? role->debug() : std::string("Unknown"))}));
        }
    }
}

// Takes the session out of the cluster's list and deletes its ephemeral keys. Deletions that fail
// are logged and do not make closing fail.
Pending<void, kestrion_core::session::session_destruction::CloseSessionError>
RirazuSession::close_session(EphemeralKeyDeleter deleter) {
    using kestrion_core::session::session_destruction::CloseSessionError;
    auto keep = internal_;
    KLOG_DEBUG("Closing session ProviderSessionId {{ inner: {} }}", keep->session_id());
    auto cluster = keep->provider_connection_arc();
    // Without the cluster no deletion is tried and the caller gets Disconnected.
    if (!cluster) co_return std::unexpected(CloseSessionError(disconnected()));
    (*cluster)->remove_session(*keep);
    // By now the session is off the cluster's list, so a logout that starts from here on does not
    // pick it up, and its keys are dealt with here alone.
    co_await keep->clean_up_ephemeral_keys(std::move(deleter));
    co_return std::expected<void, CloseSessionError>{};
}

// ---------------------------------------------------------------- login

LoginError map_firmware_error_to_login_error(const FirmwareError& error, const Role& role) {
    // The variant chosen here also decides what happens to the connection after a partly
    // successful login: handle_login_refusal sends wrong credentials, an invalid role and a locked
    // user to failed authentication, and the other results of this mapping to disconnected.
    switch (error.variant()) {
        case FwVariant::InvalidUserType:
            return LoginError::invalid_role(role);
        case FwVariant::AnotherUserAlreadyLoggedIn:
            return LoginError(LoginError::Variant::AnotherUserAlreadyLoggedIn);
        case FwVariant::UserAlreadyLoggedIn:
            return LoginError(LoginError::Variant::AlreadyLoggedIn);
        // Both codes are reported as wrong credentials, so the caller does not learn which of them
        // the HSM gave.
        case FwVariant::LoginFailure:
        case FwVariant::InvalidInputData:
            return LoginError(LoginError::Variant::IncorrectAuthenticationCredentials);
        case FwVariant::UserLocked:
            return LoginError(LoginError::Variant::UserLocked);
        default:
            return LoginError(LoginError::Variant::InternalError, error);
    }
}

// Checks a caller's credential and turns it into the form used for login. A missing username or
// password passes here and is refused only when the login is attempted.
std::expected<UserCredential, CredentialError> RirazuSession::user_credential(
    const kestrion_core::user_credential::UserCredential& credential) {
    const auto user_type = user_type_for_role(credential.role);
    if (!user_type) return std::unexpected(CredentialError::invalid_role(credential.role));
    UserCredential out;
    out.user_type = *user_type;
    if (credential.username) {
        auto name = orvo_api_sys::Username::try_from(*credential.username);
        // Only two kinds of error are told apart: a null character in the name, and otherwise a
        // length error that reports the given and the largest length.
        if (!name) {
            if (name.error().kind() == orvo_api_sys::UsernameError::Kind::NullInUsername) {
                return std::unexpected(CredentialError(CredentialError::Variant::NullInUsername));
            }
            return std::unexpected(CredentialError::invalid_username_length(
                name.error().given(), name.error().maximum()));
        }
        out.username = *name;
    }
    if (credential.password) out.password = credential.password->clone();
    return out;
}

namespace {
// The user type's wire name (CN_CRYPTO_USER, ...), or the number when it has none.
std::string user_type_name(std::uint32_t user_type) {
    for (const auto& row : orvo_api_sys::user_type_rows()) {
        // Negative rows are ruled out before the cast: -1 would otherwise turn into 4294967295 and
        // could match a real number.
        if (row.value >= 0 && static_cast<std::uint32_t>(row.value) == user_type) {
            return std::string(row.name);
        }
    }
    return std::to_string(user_type);
}
}  // namespace

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, EncryptPasswordError>>
encrypt_password(const ConnectionPtr& connection, const SecretString& password,
                 std::uint32_t handle) {
    // The key and initialization value come from this connection's binding, and the session handle
    // goes into the encryption as well. The result therefore belongs to one HSM and one handle and
    // cannot be reused for the next HSM.
    auto binding = co_await connection->password_binding();
    if (!binding) {
        co_return std::unexpected(
            errors::map_common_errors<EncryptPasswordError>(std::move(binding.error())));
    }
    // An IV is drawn for every call, so encrypting the same password again does not reuse the
    // earlier one.
    auto iv = utils::draw_iv(utils::library_context());
    if (!iv) co_return std::unexpected(std::move(iv.error()));
    co_return utils::encrypt_password_inner(password, handle, binding->initialization_value, *iv,
                                            binding->password_encryption_key.span(),
                                            utils::library_context());
}

boost::asio::awaitable<std::expected<EncryptedData, LoginError>>
do_encrypt_password_for_session_login(ConnectionPtr connection, const UserCredential& credential,
                                      std::uint32_t handle) {
    KLOG_DEBUG("Logging into {} and session {}", connection->hsm_info_debug(), handle);
    // A missing password is reported as wrong credentials, not as an internal error, so the caller
    // sees it as a login refusal.
    if (!credential.password) {
        KLOG_ERROR("Failed to login to {} for session {}, password missing from UserCredentials.",
                   connection->hsm_info_debug(), handle);
        co_return std::unexpected(
            LoginError(LoginError::Variant::IncorrectAuthenticationCredentials));
    }
    auto encrypted = co_await encrypt_password(connection, *credential.password, handle);
    if (!encrypted) {
        co_return std::unexpected(
            LoginError(LoginError::Variant::InternalError, std::move(encrypted.error())));
    }
    // The connection and handle travel with the ciphertext, because the login phase must use the
    // same handle that went into the encryption.
    co_return EncryptedData{std::move(*encrypted), std::move(connection), handle};
}

// Sends one HSM its login request and reads the answer. The credential is a reference and must
// stay valid until the coroutine ends; login_with_shared_credential sees to that.
boost::asio::awaitable<std::expected<void, LoginError>> do_login_with_encrypted_password(
    ConnectionPtr connection, const UserCredential& credential, std::uint32_t handle,
    std::vector<std::uint8_t> encrypted_password,
    std::optional<std::array<std::uint8_t, 256>> signature) {
    KLOG_DEBUG("Using the user_type {}", user_type_name(credential.user_type));
    if (!credential.username) {
        KLOG_ERROR("Failed to login to {} for session {}, username missing from UserCredentials.",
                   connection->hsm_info_debug(), handle);
        co_return std::unexpected(
            LoginError(LoginError::Variant::IncorrectAuthenticationCredentials));
    }
    auto request = orvo_marshaling::authentication::login::create_request(
        handle, credential.user_type, *credential.username, std::move(encrypted_password),
        signature);
    if (!request)
        co_return std::unexpected(
            LoginError(LoginError::Variant::InternalError, std::move(request.error())));
    KLOG_TRACE("Created login request for the HSM.");
    auto response = co_await connection->send_to_management_e2e(std::move(*request));
    // An error from sending is mapped directly and adds no error metric in this function; only a
    // refusal read from the HSM's answer does so below.
    if (!response)
        co_return std::unexpected(
            errors::map_common_errors<LoginError>(std::move(response.error())));
    KLOG_TRACE("Received login response from the HSM.");
    auto parsed = orvo_marshaling::authentication::login::process_response(std::move(*response));
    if (!parsed) {
        // The role is needed only for the InvalidRole error; a user type without a role falls back
        // to crypto user.
        const auto role = role_for_user_type(credential.user_type).value_or(Role::crypto_user());
        auto error = map_firmware_error_to_login_error(parsed.error(), role);
        // Must run before the error is moved into the result, since it reads the error.
        co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
        co_return std::unexpected(std::move(error));
    }
    KLOG_TRACE("Successfully logged in on the HSM.");
    co_return std::expected<void, LoginError>{};
}

namespace {

using kestrion_core::authentication_strategy::mfa::MfaStrategy;
using kestrion_core::authentication_strategy::mfa::TokenSignError;
using kestrion_core::session::authentication::MfaError;

LoginError token_sign_login_error(TokenSignError error) {
    return LoginError(LoginError::Variant::Mfa,
                      MfaError(MfaError::Variant::TokenSign, std::move(error)));
}

LoginError missing_token_error() {
    return token_sign_login_error(TokenSignError(TokenSignError::Variant::MissingSignedToken));
}

// The signer signs the SHA-256 digest of every HSM's ciphertext in one call; the answer gives,
// per HSM in order, its signature or nothing when the signer returned none usable for it.
boost::asio::awaitable<
    std::expected<std::vector<std::optional<std::array<std::uint8_t, 256>>>, LoginError>>
sign_login_tokens(MfaStrategy signer, const std::vector<EncryptedData>& encrypted) {
    namespace fsv = openssl_sys_binding::fixed_size_values;
    // Kept in the order of encrypted: the signer may answer in any order, and this list is what
    // brings the signatures back into line with the HSMs.
    std::vector<std::array<std::uint8_t, 32>> digests;
    kestrion_core::authentication_strategy::mfa::UnsignedTokenData unsigned_tokens;
    for (const auto& data : encrypted) {
        auto digest = fsv::sha256(data.encrypted_password, utils::library_context());
        if (!digest) {
            co_return std::unexpected(
                LoginError(LoginError::Variant::InternalError, std::move(digest.error())));
        }
        digests.push_back(digest->bytes());
        unsigned_tokens.tokens.push_back(
            {std::vector<std::uint8_t>(digest->bytes().begin(), digest->bytes().end())});
    }
    auto answer = co_await signer(std::move(unsigned_tokens));
    // A signer that fails as a whole fails the entire login, unlike a single bad token, which
    // costs only its own HSM.
    if (!answer) co_return std::unexpected(token_sign_login_error(std::move(answer.error())));
    std::map<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 256>> by_digest;
    std::size_t number = 0;
    for (auto& token : answer->signed_tokens) {
        ++number;
        // The token is taken as a finished digest and is not hashed again. An entry with a
        // malformed digest or signature is logged and skipped; the three checks differ only in
        // what they log.
        auto digest = fsv::Sha256Hash::from_hashed_vec(std::move(token.token));
        auto signature = fsv::Sha256Rsa2048Signature::from_vec_u8(std::move(token.signature));
        if (!digest && !signature) {
            KLOG_ERROR("Errors with unsigned token for signed token {}: {}", number,
                       digest.error().message());
            KLOG_ERROR("Errors with signature for signed token {}: {}", number,
                       signature.error().message());
            continue;
        }
        if (!signature) {
            KLOG_ERROR("Error with signature for signed token {}: {}", number,
                       signature.error().message());
            continue;
        }
        if (!digest) {
            KLOG_ERROR("Error with unsigned token for signed token {}: {}", number,
                       digest.error().message());
            continue;
        }
        std::array<std::uint8_t, 256> bytes{};
        std::copy(signature->bytes().begin(), signature->bytes().end(), bytes.begin());
        // If the signer returns the same digest twice, the later signature wins.
        by_digest[digest->bytes()] = bytes;
    }
    std::vector<std::optional<std::array<std::uint8_t, 256>>> out;
    // Looks each digest up in the answer. For digests D1, D2, D3 and an answer holding D3, D1 and
    // an unknown X, the result is the signature of D1, nothing, and the signature of D3; X is
    // ignored. A signature is erased once used, so it goes to one HSM only.
    for (const auto& digest : digests) {
        auto found = by_digest.find(digest);
        if (found == by_digest.end()) {
            out.emplace_back();
        } else {
            out.emplace_back(found->second);
            by_digest.erase(found);
        }
    }
    co_return out;
}

// One HSM's encryption phase: its management session handle, then the ciphertext bound to it.
boost::asio::awaitable<std::expected<EncryptedData, LoginError>> encrypt_for_login(
    ConnectionPtr connection, std::shared_ptr<const UserCredential> credential) {
    auto handle = co_await connection->get_hsm_management_session_handle();
    if (!handle) {
        co_return std::unexpected(errors::map_common_errors<LoginError>(std::move(handle.error())));
    }
    co_return co_await do_encrypt_password_for_session_login(std::move(connection), *credential,
                                                             *handle);
}

// Its frame owns a share of the credential, which keeps the reference passed on valid while many
// logins run side by side.
boost::asio::awaitable<std::expected<void, LoginError>> login_with_shared_credential(
    ConnectionPtr connection, std::shared_ptr<const UserCredential> credential,
    std::uint32_t handle, std::vector<std::uint8_t> encrypted_password,
    std::optional<std::array<std::uint8_t, 256>> signature) {
    co_return co_await do_login_with_encrypted_password(std::move(connection), *credential, handle,
                                                        std::move(encrypted_password), signature);
}

// A refusing HSM, when another accepted: credential refusals go to FailedAuthentication, any
// other failure to Disconnected.
boost::asio::awaitable<bool> handle_login_refusal(ConnectionPtr connection, std::string message,
                                                  LoginError::Variant variant) {
    KLOG_WARN("CC001: Login unsuccessful on connection: {} due to: {}",
              connection->hsm_info_debug(), message);
    using V = LoginError::Variant;
    // The result tells whether the connection was sent to disconnected; login_get_any_error does
    // not read it.
    switch (variant) {
        case V::NotImplemented:
        case V::CryptoOfficerLoginDuringReadOnlySession:
        case V::IncorrectAuthenticationCredentials:
        case V::InvalidRole:
        case V::UserLocked:
        case V::Mfa: {
            auto moved = co_await connection->to_failed_authentication();
            if (!moved) {
                KLOG_ERROR("Failed to mark connection as failed authentication {}",
                           moved.error().message());
            }
            co_return false;
        }
        default:
            co_await connection->to_disconnected();
            co_return true;
    }
}

}  // namespace

// Logs in on every connected HSM and reports any failure, even when others accepted. A plain
// LoginError means the attempt ended before the login phase; ClusterLoginFailure carries the first
// error with the failed and total counts, from which login() decides whether the user sees an
// error.
boost::asio::awaitable<ClusterLoginResult> RirazuSession::login_get_any_error(
    UserCredential credential) {
    using Failure = std::variant<LoginError, ClusterLoginFailure>;
    auto keep = internal_;
    auto cluster = keep->provider_connection_arc();
    if (!cluster) {
        KLOG_ERROR("Failed to login because provider is disconnected.");
        co_return std::unexpected(Failure(LoginError(disconnected())));
    }
    auto connections = co_await keep->get_hsm_connections();
    if (!connections) {
        KLOG_ERROR("Failed to get HSM connections during login due to {}",
                   connections.error().message());
        co_return std::unexpected(Failure(LoginError(disconnected())));
    }
    // Checked before taking the lock, so a login with no HSM available fails without waiting for
    // another login or logout.
    if (connections->empty()) {
        KLOG_INFO("No connected HSMs found to perform login operation.");
        co_return std::unexpected(Failure(LoginError(disconnected())));
    }

    std::vector<std::pair<LoginError, ConnectionPtr>> failures;
    std::size_t total = 0;
    {
        auto& stored = (*cluster)->stored_credential();
        // The write lock is held through encryption, signing and login. Another login or logout
        // waits until this one is settled, and so does anything that reads the stored credential,
        // including while the external signer is working.
        auto guard = co_await stored.lock.write();
        // Listed again under the lock: an HSM that turned Ready before this point is logged in
        // here, one that turns Ready later finds the stored login changed and logs in itself.
        if (auto listed = co_await keep->get_hsm_connections(); listed && !listed->empty()) {
            connections = std::move(listed);
        }
        // If the second listing failed or was empty, the first one stands. The failure count is
        // later compared with this total, so connections must not change after this point.
        total = connections->size();
        KLOG_TRACE("Retrieved {} hsm_connections to login.", total);
        // Encryption phase, then login phase, each on every HSM at once with the outcomes in
        // connection order; failures: login phase first.
        auto shared_credential = std::make_shared<const UserCredential>(credential.clone());
        std::vector<boost::asio::awaitable<std::expected<EncryptedData, LoginError>>> encryptions;
        for (const auto& connection : *connections) {
            // Creating the awaitable starts nothing; the encryptions run when join_all awaits
            // them.
            encryptions.push_back(encrypt_for_login(connection, shared_credential));
        }
        auto encryption_outcomes = co_await cluster_detail::join_all(std::move(encryptions));
        std::vector<EncryptedData> encrypted;
        std::vector<std::pair<LoginError, ConnectionPtr>> encryption_failures;
        // Outcomes and connections share their index here. After this loop encrypted holds
        // successes only, so its indexes no longer match those of connections.
        for (std::size_t i = 0; i < encryption_outcomes.size(); ++i) {
            if (!encryption_outcomes[i]) {
                encryption_failures.emplace_back(std::move(encryption_outcomes[i].error()),
                                                 (*connections)[i]);
            } else {
                encrypted.push_back(std::move(*encryption_outcomes[i]));
            }
        }
        // One empty slot per ciphertext: without MFA every login is sent with no signature.
        std::vector<std::optional<std::array<std::uint8_t, 256>>> signatures(encrypted.size());
        std::vector<std::pair<LoginError, ConnectionPtr>> signing_failures;
        if (credential.mfa) {
            auto signed_tokens = co_await sign_login_tokens(*credential.mfa, encrypted);
            if (!signed_tokens) {
                // Leaves with the stored login and the connections' states unchanged.
                co_return std::unexpected(Failure(std::move(signed_tokens.error())));
            }
            std::vector<EncryptedData> signed_data;
            std::vector<std::optional<std::array<std::uint8_t, 256>>> signed_signatures;
            // Drops the HSMs that got no signature and builds both lists together, so that entry i
            // of each still belongs to the same HSM. The dropped ones are not sent a login request
            // but do count as failures.
            for (std::size_t i = 0; i < encrypted.size(); ++i) {
                if (!(*signed_tokens)[i]) {
                    signing_failures.emplace_back(missing_token_error(), encrypted[i].connection);
                    continue;
                }
                signed_data.push_back(std::move(encrypted[i]));
                signed_signatures.push_back((*signed_tokens)[i]);
            }
            encrypted = std::move(signed_data);
            signatures = std::move(signed_signatures);
        }
        std::vector<ConnectionPtr> logging_in;
        std::vector<boost::asio::awaitable<std::expected<void, LoginError>>> logins;
        for (std::size_t i = 0; i < encrypted.size(); ++i) {
            auto& data = encrypted[i];
            // Remembers the connection for each login, since the outcomes come back by index and
            // earlier failures have shifted that index away from connections.
            logging_in.push_back(data.connection);
            logins.push_back(
                login_with_shared_credential(data.connection, shared_credential, data.handle,
                                             std::move(data.encrypted_password), signatures[i]));
        }
        auto login_outcomes = co_await cluster_detail::join_all(std::move(logins));
        for (std::size_t i = 0; i < login_outcomes.size(); ++i) {
            if (!login_outcomes[i]) {
                failures.emplace_back(std::move(login_outcomes[i].error()), logging_in[i]);
            }
        }
        // Login failures stay in front, because the first entry is the one returned: an HSM's own
        // refusal says more than a failed preparation.
        for (auto& failure : encryption_failures) failures.push_back(std::move(failure));
        for (auto& failure : signing_failures) failures.push_back(std::move(failure));
        // One accepting HSM is enough to store the login: with three HSMs, two failures store it
        // and three do not. The credential and the generation change together under the write
        // lock, so a reader never sees a new login with the old generation.
        if (failures.size() < total) {
            stored.credential = credential.clone();
            ++stored.generation;
        }
    }
    if (failures.empty()) co_return ClusterLoginResult{};
    // Connections are marked only when some other HSM accepted the same credential. If all of them
    // refused, their states are left alone, so a mistyped password does not take the whole cluster
    // out of use.
    if (failures.size() < total) {
        std::vector<boost::asio::awaitable<bool>> markings;
        for (const auto& [error, connection] : failures) {
            markings.push_back(handle_login_refusal(connection, error.message(), error.variant()));
        }
        co_await cluster_detail::join_all(std::move(markings));
    }
    KLOG_ERROR(
        "Failed to login to HSM. {} connections failed, out of {}. Returning first error from {}, "
        "{}.",
        failures.size(), total, failures.front().second->hsm_info_debug(),
        failures.front().first.message());
    // Reached after a partial success too, which is why the counts are returned with the error.
    co_return std::unexpected(
        Failure(ClusterLoginFailure{std::move(failures.front().first), failures.size(), total}));
}

// Treats a partial success as success: 1 failure out of 3 returns no error, 3 out of 3 return the
// first one. Callers that need to know about the refusing HSMs have to use login_get_any_error.
Pending<void, LoginError> RirazuSession::login(UserCredential credential) {
    auto result = co_await login_get_any_error(std::move(credential));
    if (result) co_return std::expected<void, LoginError>{};
    if (auto* error = std::get_if<LoginError>(&result.error()))
        co_return std::unexpected(std::move(*error));
    auto& failure = std::get<ClusterLoginFailure>(result.error());
    if (failure.failed < failure.total) co_return std::expected<void, LoginError>{};
    co_return std::unexpected(std::move(failure.error));
}

// ---------------------------------------------------------------- logout and login state

namespace {

boost::asio::awaitable<bool> clean_up_session_keys(std::shared_ptr<RirazuSessionInternal> session,
                                                   EphemeralKeyDeleter deleter) {
    KLOG_TRACE("Deleting session keys for session {}", session->session_id());
    co_await session->clean_up_ephemeral_keys(std::move(deleter));
    co_return true;
}

// One HSM's logout. An mTLS HSM that answers InvalidSession (0x90) has ended the session itself.
boost::asio::awaitable<std::expected<void, LogoutError>> do_logout(ConnectionPtr connection) {
    // The handle must be the connection's management session, the same one that the login request
    // was sent with.
    auto handle = co_await connection->get_hsm_management_session_handle();
    if (!handle) {
        co_return std::unexpected(
            errors::map_common_errors<LogoutError>(std::move(handle.error())));
    }
    KLOG_TRACE("Logging out from {} and session {}", connection->hsm_info_debug(), *handle);
    auto request = orvo_marshaling::authentication::logout::create_request(*handle);
    if (!request) {
        co_return std::unexpected(
            LogoutError(LogoutError::Variant::InternalError, std::move(request.error())));
    }
    auto response = co_await connection->send_to_management_e2e(std::move(*request));
    if (!response) {
        const auto* firmware = response.error().firmware_error();
        // All of these conditions are needed: without mutual TLS, or with another code, the same
        // error is a real failure to log out.
        if (firmware != nullptr && firmware->variant() == FwVariant::InvalidSession &&
            firmware->code() == 0x90 && connection->uses_mutual_tls()) {
            KLOG_DEBUG("Received {} from HSM during mTLS logout. Ignoring", firmware->debug());
            co_return std::expected<void, LogoutError>{};
        }
        co_return std::unexpected(
            errors::map_common_errors<LogoutError>(std::move(response.error())));
    }
    KLOG_TRACE("Processing logout response for HSM");
    auto parsed = orvo_marshaling::authentication::logout::process_response(std::move(*response));
    if (!parsed) {
        // A user who is not logged in gets a variant of its own; every other firmware error is
        // wrapped as internal.
        LogoutError error = parsed.error().variant() == FwVariant::UserNotLoggedIn
                                ? LogoutError(LogoutError::Variant::UserNotLoggedIn)
                                : LogoutError(LogoutError::Variant::InternalError, parsed.error());
        co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
        co_return std::unexpected(std::move(error));
    }
    co_return std::expected<void, LogoutError>{};
}

boost::asio::awaitable<bool> reconnect_after_logout(ConnectionPtr connection) {
    KLOG_DEBUG("Reconnecting for {} during logout", connection->hsm_info_debug());
    co_await connection->reconnect();
    co_return true;
}

}  // namespace

// Ends the login for the whole cluster, not just for this session: it deletes the ephemeral keys
// of every live session, logs out of each connected HSM, clears the stored credential and then
// reconnects.
Pending<void, LogoutError> RirazuSession::logout(EphemeralKeyDeleter deleter) {
    auto keep = internal_;
    auto cluster = keep->provider_connection_arc();
    if (!cluster) co_return std::unexpected(LogoutError(disconnected()));
    KLOG_TRACE("Retrieved the provider connection for logout operation.");
    auto connections = co_await keep->get_hsm_connections();
    if (!connections) {
        KLOG_ERROR("Failed to get HSM connections during logout due to {}",
                   connections.error().message());
        co_return std::unexpected(LogoutError(disconnected()));
    }
    if (connections->empty()) {
        KLOG_INFO("No connected HSMs found to perform logout operation.");
        co_return std::unexpected(LogoutError(disconnected()));
    }
    KLOG_TRACE("Retrieved {} hsm_connections currently logged in.", connections->size());
    auto& stored = (*cluster)->stored_credential();
    {
        // Locks nest from here: the stored login first, then each session's ephemeral_lock_, then
        // the operation trackers. Code that holds one of the later locks must not wait for the
        // stored login, or the two can deadlock.
        auto guard = co_await stored.lock.write();
        KLOG_TRACE("Retrieved the provider user credentials.");
        if (!stored.credential)
            co_return std::unexpected(LogoutError(LogoutError::Variant::UserNotLoggedIn));
        std::vector<boost::asio::awaitable<bool>> clean_ups;
        // The keys are deleted while the HSMs are still logged in, so this has to be finished
        // before the first logout request. The keys are gone even if the logouts then fail.
        for (auto& session : (*cluster)->live_sessions()) {
            clean_ups.push_back(clean_up_session_keys(std::move(session), deleter));
        }
        co_await cluster_detail::join_all(std::move(clean_ups));
        KLOG_TRACE("Deleted all ephemeral keys during logout.");
        std::vector<boost::asio::awaitable<std::expected<void, LogoutError>>> logouts;
        for (const auto& connection : *connections) logouts.push_back(do_logout(connection));
        auto outcomes = co_await cluster_detail::join_all(std::move(logouts));
        std::vector<LogoutError> failures;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            // Outcomes come in the order of connections, so the index names the HSM in the log.
            if (outcomes[i]) continue;
            KLOG_INFO("Failed to logout of {}. Error: {}", (*connections)[i]->hsm_info_debug(),
                      outcomes[i].error().message());
            failures.push_back(std::move(outcomes[i].error()));
        }
        KLOG_TRACE("Retrieved logout response from {} hsm connections", connections->size());
        // Only if every HSM failed is the login kept, so that logout can be tried again. With 1
        // failure out of 3 the credential is still cleared. The list of connections is not empty
        // here, so equal sizes mean there is a first failure to return.
        if (failures.size() == connections->size())
            co_return std::unexpected(std::move(failures.front()));
        stored.credential.reset();
        // Raised on logout as on login, so that a comparison of generations notices either change.
        ++stored.generation;
    }
    std::vector<boost::asio::awaitable<bool>> reconnects;
    // Takes in all connections, not just the ones that were logged out. It runs after the
    // credential is cleared and the lock released, so a connection that consults the stored login
    // while reconnecting neither waits for this coroutine nor finds the old user.
    for (auto& connection : co_await (*cluster)->all_connections()) {
        reconnects.push_back(reconnect_after_logout(std::move(connection)));
    }
    co_await cluster_detail::join_all(std::move(reconnects));
    co_return std::expected<void, LogoutError>{};
}

// Gives nothing when the cluster is gone or nobody is logged in. It reports the stored login,
// which may have been made through another session of the same cluster.
boost::asio::awaitable<std::optional<orvo_api_sys::Username>>
RirazuSession::last_logged_in_username() {
    auto cluster = internal_->provider_connection_arc();
    if (!cluster) co_return std::nullopt;
    auto& stored = (*cluster)->stored_credential();
    auto guard = co_await stored.lock.read();
    if (!stored.credential) co_return std::nullopt;
    co_return stored.credential->username;
}

// Uses 0 for no login, including when the cluster is gone; get_session_info reads 0 in the same
// way.
boost::asio::awaitable<std::uint32_t> RirazuSession::last_logged_in_user_type() {
    auto cluster = internal_->provider_connection_arc();
    if (!cluster) co_return 0;
    auto& stored = (*cluster)->stored_credential();
    auto guard = co_await stored.lock.read();
    co_return stored.credential ? stored.credential->user_type : 0;
}

boost::asio::awaitable<std::optional<Role>> RirazuSession::last_logged_in_role() {
    // No login gives user type 0, which has no role, so the result is empty then.
    co_return role_for_user_type(co_await last_logged_in_user_type());
}

}  // namespace provider_orvo::session
