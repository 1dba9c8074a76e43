// HSM key records and their builder, and key mitigation: ephemeral keys are re-inserted as
// masked objects (one run however many ask), persistent keys are mitigated by the server, whose
// pushed answer wakes the waiting task.
#include <provider_orvo/object/key/hsm_key.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/task_logging.hpp>
#include <kestrion_sdk_common/time.hpp>
#include <kestrion_sdk_common/timer_settings.hpp>
#include <provider_orvo/hsm_connection/out_of_band.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace provider_orvo::object::key {
namespace {
using Tracker = hsm_connection::mitigation_tracker::PersistentKeyMitigationTracker;
using kestrion_core::number_field;
using kestrion_core::text_field;

}  // namespace

// Writes the handle most significant byte first. With i = 0 the lowest byte goes to index 7, so
// 0x0102 (258) becomes 0, 0, 0, 0, 0, 0, 1, 2, whatever the byte order of the host.
HandleBytes handle_bytes(std::uint64_t handle) noexcept {
    HandleBytes bytes{};
    for (std::size_t i = 0; i < 8; ++i) bytes[7 - i] = static_cast<std::uint8_t>(handle >> (8 * i));
    return bytes;
}

// The inverse of handle_bytes: each step shifts the value up by one byte and adds the next. The
// bytes 0, 0, 0, 0, 0, 0, 1, 2 give 1 * 256 + 2 = 258.
std::uint64_t handle_of(const HandleBytes& big_endian) noexcept {
    std::uint64_t value = 0;
    for (std::uint8_t byte : big_endian) value = value << 8 | byte;
    return value;
}

// ----- records --------------------------------------------------------------------------------

EphemeralHsmKey::EphemeralHsmKey(std::uint64_t handle, std::weak_ptr<HsmConnection> connection,
                                 CloningObject cloning_object)
    : cloning_object_(std::move(cloning_object)),
      hsm_handle_(handle_bytes(handle)),
      hsm_connection_(std::move(connection)) {}

// Returns a copy taken under the lock. An empty optional means the connection was cleaned up; a
// filled one can still hold a weak pointer that has expired, so the caller has to lock it.
std::optional<std::weak_ptr<HsmConnection>> EphemeralHsmKey::hsm_connection() const {
    std::lock_guard lock(mutex_);
    return hsm_connection_;
}

// Detaches the key from the given connection and hands the removed pointer to the caller. A key
// that belongs to another connection, or to none, is left untouched and gives nullopt, so this can
// be called over many keys for one connection.
std::optional<std::weak_ptr<HsmConnection>> EphemeralHsmKey::cleanup_hsm_connection_if_present(
    const HsmConnection& connection) {
    std::lock_guard lock(mutex_);
    if (!hsm_connection_) return std::nullopt;
    auto live = hsm_connection_->lock();
    // The match is by hsm_info and not by object address, so a different connection object with
    // equal information counts too. An expired pointer cannot be compared and stays where it is.
    if (!live || !(live->hsm_info() == connection.hsm_info())) return std::nullopt;
    // Reads the old value and empties the field in one step under the lock, so of two concurrent
    // cleanups only one receives the pointer.
    return std::exchange(hsm_connection_, std::nullopt);
}

std::string EphemeralHsmKey::debug() const {
    // The record is only tried, never waited for, and the connection behind it is not printed.
    std::string data = "<locked>";
    if (std::unique_lock lock(mutex_, std::try_to_lock); lock.owns_lock()) {
        data = hsm_connection_ ? "Some((Weak))" : "None";
    }
    // The handle prints as decimal bytes, most significant first: handle 258 shows as [0, 0, 0, 0,
    // 0, 0, 1, 2].
    return fmt::format(
        "EphemeralHsmKey {{ hsm_handle: [{}], hsm_connection: RwLock {{ data: {} }} }}",
        fmt::join(hsm_handle_, ", "), data);
}

PersistentHsmKey::PersistentHsmKey(std::uint64_t handle, CloningObject cloning_object,
                                   std::set<std::uint32_t> available_nodes)
    : cloning_object_(std::move(cloning_object)),
      available_nodes_(std::move(available_nodes)),
      hsm_handle_(handle_bytes(handle)) {}

// Returns a snapshot; the caller can walk it without the lock while other threads add or remove
// nodes.
std::set<std::uint32_t> PersistentHsmKey::available_nodes() const {
    std::lock_guard lock(mutex_);
    return available_nodes_;
}
std::size_t PersistentHsmKey::available_node_count() const {
    std::lock_guard lock(mutex_);
    return available_nodes_.size();
}
// The answer holds only for the moment of the call, because the lock is released on return.
bool PersistentHsmKey::is_available_on(std::uint32_t node) const {
    std::lock_guard lock(mutex_);
    return available_nodes_.contains(node);
}
// Adding a node that is already present changes nothing, as the nodes are kept in a set.
void PersistentHsmKey::add_available_node(std::uint32_t node) {
    std::lock_guard lock(mutex_);
    available_nodes_.insert(node);
}

// The memo belongs to the shared record, so all copies of an HsmKey see the same one. The
// reference stays valid only while something still holds that record.
KeyCheckMemo& HsmKey::memo() const noexcept {
    if (auto persistent = std::get_if<std::shared_ptr<PersistentHsmKey>>(&key_)) {
        return (*persistent)->memo();
    }
    return std::get<std::shared_ptr<EphemeralHsmKey>>(key_)->memo();
}

// Removing a node that is not in the set is a no-op.
void PersistentHsmKey::remove_available_node(std::uint32_t node) {
    std::lock_guard lock(mutex_);
    available_nodes_.erase(node);
}

std::string PersistentHsmKey::debug() const {
    // The node set prints as the map it is kept in: each node with an empty value.
    std::vector<std::string> nodes;
    // available_nodes() returns a copy, so the mutex is not held while the strings are built. The
    // set is ordered, so nodes 7 and 3 print as "3: (), 7: ()".
    for (const auto node : available_nodes()) nodes.push_back(fmt::format("{}: ()", node));
    return fmt::format("PersistentHsmKey {{ hsm_handle: [{}], available_nodes: {{{}}} }}",
                       fmt::join(hsm_handle_, ", "), fmt::join(nodes, ", "));
}

std::string HsmKey::debug() const {
    if (auto key = ephemeral()) return "Ephemeral(" + key->debug() + ")";
    return "Persistent(" + persistent()->debug() + ")";
}

// The lambda's explicit reference return type is needed: a deduced type would copy the array, and
// this function would then return a reference to a destroyed temporary. The reference points into
// the shared record.
const HandleBytes& HsmKey::hsm_handle() const noexcept {
    return std::visit([](const auto& key) -> const HandleBytes& { return key->hsm_handle(); },
                      key_);
}

// The span covers the big-endian handle bytes inside the record and does not own them, so it must
// not outlive the last holder of that record.
std::span<const std::uint8_t> HsmKey::key_reference() const {
    return hsm_handle();
}

// The clone copies the shared pointer, not the record. A node added through the original is
// therefore visible through the clone as well.
std::unique_ptr<kestrion_core::objects::Key> HsmKey::clone_box() const {
    return std::make_unique<HsmKey>(*this);
}

// Returns null when the key is persistent, so callers use it both to test the kind and to take
// shared ownership of the record.
std::shared_ptr<EphemeralHsmKey> HsmKey::ephemeral() const {
    const auto* key = std::get_if<std::shared_ptr<EphemeralHsmKey>>(&key_);
    return key ? *key : nullptr;
}
std::shared_ptr<PersistentHsmKey> HsmKey::persistent() const {
    const auto* key = std::get_if<std::shared_ptr<PersistentHsmKey>>(&key_);
    return key ? *key : nullptr;
}

// ----- builder --------------------------------------------------------------------------------

std::shared_ptr<EphemeralHsmKey> create_ephemeral_hsm_key(std::uint64_t handle,
                                                          std::weak_ptr<HsmConnection> connection,
                                                          CloningObject cloning_object) {
    constexpr std::string_view log_target = "kestrion_provider::orvo::object::key::hsm_key_builder";
    KLOG_TRACE("Creating Ephemeral Key.");
    return std::make_shared<EphemeralHsmKey>(handle, std::move(connection),
                                             std::move(cloning_object));
}

// Starts the node set with the connection's node if that can be learned. With no connection, an
// expired one or one without a node id the key is still created, but with an empty set, and
// mitigation is refused with NodeIdNotFound until a node is added.
std::shared_ptr<PersistentHsmKey> create_persistent_hsm_key(
    std::uint64_t handle, CloningObject cloning_object,
    std::optional<std::weak_ptr<HsmConnection>> connection) {
    constexpr std::string_view log_target = "kestrion_provider::orvo::object::key::persistent_key";
    KLOG_TRACE("Creating Persistent Key.");
    std::set<std::uint32_t> nodes;
    // Locking the weak pointer keeps the connection alive for the whole block; a missing optional
    // and an expired pointer both take the path that skips it.
    if (auto live = connection ? connection->lock() : nullptr) {
        if (auto node = live->get_node_id()) {
            nodes.insert(*node);
        } else {
            KLOG_WARN(
                "KS001: Unable to retrieve node ID from connection {}. Skipping key sync on this "
                "node",
                live->hsm_info().debug());
        }
    }
    return std::make_shared<PersistentHsmKey>(handle, std::move(cloning_object), std::move(nodes));
}

// The setters return the builder so that calls can be chained; setting a value again replaces the
// earlier one.
HsmKeyBuilder& HsmKeyBuilder::key_handle(std::uint64_t handle) {
    key_handle_ = handle;
    return *this;
}
HsmKeyBuilder& HsmKeyBuilder::cloning_object(CloningObject object) {
    cloning_object_ = std::move(object);
    return *this;
}
HsmKeyBuilder& HsmKeyBuilder::hsm_connection(std::weak_ptr<HsmConnection> connection) {
    hsm_connection_ = std::move(connection);
    return *this;
}

// Moves the stored connection and cloning object into the new key, so a builder is meant for a
// single build.
std::expected<HsmKey, HsmKeyBuilderError> HsmKeyBuilder::build() {
    using V = HsmKeyBuilderError::Variant;
    if (!key_handle_) return std::unexpected(HsmKeyBuilderError(V::KeyHandleRequired));
    // The handle itself decides the kind of key. With the session bit set the key is ephemeral and
    // must name its connection; without it the key is persistent and the connection is optional,
    // used only to learn the first node.
    if ((*key_handle_ & kSessionObjectBit) != 0) {
        if (!hsm_connection_) return std::unexpected(HsmKeyBuilderError(V::HsmConnectionRequired));
        return HsmKey(create_ephemeral_hsm_key(*key_handle_, std::move(*hsm_connection_),
                                               std::move(cloning_object_)));
    }
    return HsmKey(create_persistent_hsm_key(*key_handle_, std::move(cloning_object_),
                                            std::move(hsm_connection_)));
}

// ----- operation tracking ---------------------------------------------------------------------

namespace {

// The registry is locked for reading just for the lookup. The returned shared pointer keeps the
// tracker usable after that lock is released, even if the entry is later erased.
boost::asio::awaitable<std::expected<std::shared_ptr<OperationTracker>, OperationTrackerError>>
find_tracker(std::shared_ptr<ProviderKeyRegistries> registries, std::uint64_t handle) {
    auto guard = co_await registries->operation_trackers_lock.read();
    auto found = registries->operation_trackers.find(handle);
    if (found == registries->operation_trackers.end()) {
        co_return std::unexpected(OperationTrackerError(
            OperationTrackerError::Variant::KeyUnavailable, {number_field(handle)}));
    }
    co_return found->second;
}

}  // namespace

namespace detail {

// Persistent keys have no operation tracker, and this is reported as success with a null pointer.
// Callers have to test for null apart from testing for an error.
boost::asio::awaitable<std::expected<std::shared_ptr<OperationTracker>, OperationTrackerError>>
operation_tracker_for(HsmKey key, std::shared_ptr<MitigationSession> session) {
    if (!key.ephemeral()) co_return std::shared_ptr<OperationTracker>();
    constexpr std::string_view log_target = "kestrion_provider::orvo::object::key::ephemeral_key";
    KLOG_TRACE("Performing crypto operation for key with hsm_handle with tracker: {}",
               key.handle());
    auto provider = session->provider_connection_arc();
    if (!provider) {
        // The provider's error pointer can itself be null, so the message falls back to empty
        // text.
        co_return std::unexpected(OperationTrackerError(
            OperationTrackerError::Variant::GetProviderConnection,
            {text_field(provider.error() ? provider.error()->message() : "")}));
    }
    co_return co_await find_tracker(std::move(*provider), key.handle());
}

}  // namespace detail

// ----- persistent keys ------------------------------------------------------------------------

namespace {
namespace persistent {
constexpr std::string_view log_target = "kestrion_provider::orvo::object::key::persistent_key";
using PV = MitigatePersistentKeyError::Variant;

// Runs as a child task whose result nobody reads, so each failure ends in a log entry. The tracker
// entry is not removed here: after a failed send, the waiting task clears it when its timeout runs
// out.
boost::asio::awaitable<void> send_mitigate_persistent_key_request(
    std::shared_ptr<HsmConnection> connection, std::uint64_t handle) {
    std::optional<MitigatePersistentKeyError> failure;
    auto requests = hsm_connection::out_of_band::persistent_key_mitigation_requests();
    if (!requests) {
        failure = MitigatePersistentKeyError(
            PV::RequestCreation,
            hsm_connection::error::HsmConnectionError::text(
                hsm_connection::error::HsmConnectionError::Variant::ImplementationError,
                "no persistent key mitigation request builder is installed"),
            {number_field(handle)});
    } else if (auto request = requests->create_request(handle); !request) {
        failure = MitigatePersistentKeyError(PV::RequestCreation, request.error(),
                                             {number_field(handle)});
    } else {
        KLOG_TRACE("Successfully created request to mitigate persistent key.");
        // The send returns without an answer. The server's reply arrives later as an out-of-band
        // message, whose handler wakes the waiting task through the tracker.
        auto sent =
            co_await connection->send_to_cryptographic_server_no_response(std::move(*request));
        if (sent) {
            KLOG_TRACE(
                "Successfully sent request for persistent key mitigation with hsm handle: {}.",
                handle);
            co_return;
        }
        failure = MitigatePersistentKeyError(PV::Internal, std::move(sent.error()),
                                             {number_field(handle)});
    }
    // The successful path has returned above, so failure is set whenever this point is reached.
    KLOG_DEBUG(
        "Persistent key mitigation initiation (key handle in hsm: {}) failed on hsm: {}. Reason: "
        "{}",
        handle, connection->display(), failure->message());
}

// The counterpart of the send task: it owns the removal of the tracker entry. As long as the entry
// exists, further requests for the same handle and node start nothing new, so it has to be removed
// after an answer and after a timeout alike.
boost::asio::awaitable<void> await_mitigation_response(
    std::shared_ptr<Tracker> tracker, hsm_connection::mitigation_tracker::Signal signal,
    std::uint64_t handle, std::uint32_t node) {
    KLOG_TRACE("Awaiting response for persistent key mitigation response with hsm handle: {}",
               handle);
    // The timeout bounds how long a lost request or answer can block a new mitigation of the same
    // key on this node.
    const bool answered = co_await kestrion_sdk_common::time::timeout(
        kestrion_sdk_common::timer_settings().mitigation_timeout, signal->notified());
    if (!answered) {
        KLOG_DEBUG("Persistent key mitigation with hsm handle {} timed out.", handle);
    } else {
        KLOG_TRACE("Persistent key mitigation with hsm handle {} completed successfully.", handle);
    }
    KLOG_TRACE("Removing persistent key mitigation tracker for key with hsm handle: {}", handle);
    // This is false if the whole handle was removed in the meantime; nothing is left to do then.
    if (tracker->remove(handle, node)) {
        KLOG_TRACE(
            "Successfully removed persistent key mitigation tracker (hsm handle: {}) for node id: "
            "{}",
            handle, node);
    }
}

// Starts the mitigation and returns without waiting for the answer, so success means that a run is
// started or already under way. All checks that can fail come before the insertion, so an error
// return leaves no tracker entry behind.
boost::asio::awaitable<std::expected<void, MitigatePersistentKeyError>> initiate_key_mitigation(
    std::shared_ptr<PersistentHsmKey> key, std::shared_ptr<MitigationSession> session,
    std::shared_ptr<HsmConnection> connection) {
    const std::uint64_t handle = handle_of(key->hsm_handle());
    auto node = connection->get_node_id();
    if (!node)
        co_return std::unexpected(MitigatePersistentKeyError(PV::HsmConnectionNodeIdUnavailable));
    KLOG_TRACE("Retrieved node_id {} from hsm connection.", *node);
    // The node set of the key is consulted before anything is sent, so a node that is not known to
    // hold the key gets no request.
    if (!key->is_available_on(*node)) {
        co_return std::unexpected(
            MitigatePersistentKeyError(PV::NodeIdNotFound, {number_field(*node)}));
    }
    KLOG_TRACE("Starting persistent key mitigation with hsm handle: {}", handle);
    auto provider = session->provider_connection_arc();
    if (!provider) {
        co_return std::unexpected(
            MitigatePersistentKeyError(PV::Internal, provider.error(), {number_field(handle)}));
    }
    auto tracker = (*provider)->persistent;
    KLOG_TRACE("Retrieved persistent key mitigation node map for key with hsm handle: {}", handle);
    auto signal = std::make_shared<kestrion_sdk_common::Notify>();
    // The entry must exist before the request goes out, or a quick answer would find no waiter. If
    // two calls come for handle 9 on node 2, the first inserts and starts both tasks; the second
    // gets false, starts none and still reports success.
    if (tracker->insert_if_absent(handle, *node, signal)) {
        KLOG_TRACE("Inserting a new mitigation notifier for key with hsm handle: {}", handle);
        kestrion_sdk_common::task_logging::create_child_task_on_cluster(
            send_mitigate_persistent_key_request(connection, handle));
        // The waiting task gets the same signal object that was stored in the tracker, which is
        // what connects notify to it.
        kestrion_sdk_common::task_logging::create_child_task_on_cluster(
            await_mitigation_response(tracker, signal, handle, *node));
    }
    KLOG_TRACE("Successfully initiated mitigation for key with hsm handle: {}", handle);
    co_return std::expected<void, MitigatePersistentKeyError>{};
}

}  // namespace persistent

// ----- ephemeral keys -------------------------------------------------------------------------

namespace ephemeral {
constexpr std::string_view log_target = "kestrion_provider::orvo::object::key::ephemeral_key";
using EV = MitigateEphemeralKeyError::Variant;

// The run itself: extraction and re-insertion under the tracker's write lock, so no Triple-DES
// operation with the key starts meanwhile.
boost::asio::awaitable<std::optional<MitigateEphemeralKeyError>> mitigate_ephemeral_key(
    std::shared_ptr<OperationTracker> tracker, std::shared_ptr<MitigationSession> session,
    std::shared_ptr<HsmConnection> connection, std::uint64_t handle) {
    KLOG_TRACE("Initiating mitigation for key with handle: {} on HSM: {}", handle,
               connection->display());
    // The session handle is fetched before the tracker lock is taken, so operations with the key
    // are not held up by this step or by its failure.
    auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!session_handle) {
        co_return MitigateEphemeralKeyError(EV::SessionHandleRetrieval,
                                            {text_field(session_handle.error().message())});
    }
    // Held until the function returns, across both device calls. The caller must not hold this
    // lock when it starts the run, since the run would then wait for its own caller.
    auto guard = co_await tracker->lock.write();
    KLOG_TRACE("Masked object not available, extracting masked object.");
    auto masked = co_await session->extract_masked_key_object(connection, handle, *session_handle);
    if (!masked)
        co_return MitigateEphemeralKeyError(EV::ExtractMaskedObject, {text_field(masked.error())});
    // The original handle is passed along with the masked object, and the same session handle
    // serves both steps.
    auto inserted = co_await session->insert_masked_object(connection, std::move(*masked), handle,
                                                           *session_handle);
    if (!inserted) {
        co_return MitigateEphemeralKeyError(EV::InsertMaskedObject, {text_field(inserted.error())});
    }
    co_return std::nullopt;
}

// The first caller to find no mitigation on the tracker runs it; callers that come meanwhile wait
// for that run and share its outcome. Errors are returned only for the steps before the run. A
// failed run itself is logged by each participant, and the call still returns success.
boost::asio::awaitable<std::expected<void, MitigateEphemeralKeyError>> initiate_key_mitigation(
    std::shared_ptr<EphemeralHsmKey> key, std::shared_ptr<MitigationSession> session,
    std::shared_ptr<HsmConnection> connection) {
    const std::uint64_t handle = handle_of(key->hsm_handle());
    KLOG_TRACE("Requested mitigation for key with hsm_handle: {}", handle);
    auto provider = session->provider_connection_arc();
    if (!provider) {
        co_return std::unexpected(MitigateEphemeralKeyError(
            EV::GetProviderConnection,
            {text_field(provider.error() ? provider.error()->message() : "")}));
    }
    auto tracker = co_await find_tracker(*provider, handle);
    if (!tracker) {
        co_return std::unexpected(
            MitigateEphemeralKeyError(EV::OperationTrackerUnavailable, std::move(tracker.error())));
    }

    std::shared_ptr<SharedMitigation> shared;
    bool runner = false;
    // Declared outside the block below so that the runner keeps this lock after the tracker's lock
    // is released.
    std::optional<kestrion_sdk_common::AsyncRwLock::Guard> running;
    {
        // The write lock makes the test and the creation one step, so two callers cannot both
        // become the runner. The block ends before the run starts, because the run takes the same
        // lock.
        auto guard = co_await (*tracker)->lock.write();
        if (!(*tracker)->mitigation) {
            (*tracker)->mitigation = std::make_shared<SharedMitigation>();
            // Taken while the tracker is still locked: other callers can see the new mitigation
            // only after that lock is released, so none of them can get the read lock before the
            // runner holds the write lock.
            running = (*tracker)->mitigation->running.try_write();  // a fresh lock: always free
            runner = true;
        }
        // A separate reference keeps the outcome readable after the runner has taken the
        // mitigation off the tracker.
        shared = (*tracker)->mitigation;
    }
    if (runner) {
        // The outcome is written while the runner holds the running lock, so waiting callers read
        // it only after it is complete.
        shared->error = co_await mitigate_ephemeral_key(*tracker, session, connection, handle);
        {
            // Success or failure, the run leaves the tracker: a later refusal starts a new run
            // instead of receiving a stale outcome.
            auto guard = co_await (*tracker)->lock.write();
            // The mitigation is removed only if it is still the one from this run. This happens
            // before the waiters are released, so a woken caller that asks again starts a new run.
            if ((*tracker)->mitigation == shared) (*tracker)->mitigation.reset();
        }
        // Releasing the write lock is what lets the waiting callers continue.
        running.reset();
    } else {
        // The read lock serves only to wait for the end of the run and is given up at once. Being
        // shared, it lets all waiters through together.
        auto wait = co_await shared->running.read();
    }
    if (shared->error) KLOG_WARN("Mitigation failed. Reason: {}", shared->error->message());
    co_return std::expected<void, MitigateEphemeralKeyError>{};
}

}  // namespace ephemeral
}  // namespace

// Picks the procedure by key kind and wraps its error in the common type. The two differ in what
// success means: for an ephemeral key the run has ended, for a persistent key it has only been
// started. The key is taken by value so that its record lives as long as the coroutine.
boost::asio::awaitable<std::expected<void, MitigateKeyError>> HsmKey::initiate_key_mitigation(
    HsmKey key, std::shared_ptr<MitigationSession> session,
    std::shared_ptr<HsmConnection> connection) {
    if (auto record = key.ephemeral()) {
        auto result = co_await ephemeral::initiate_key_mitigation(
            std::move(record), std::move(session), std::move(connection));
        if (!result)
            co_return std::unexpected(
                MitigateKeyError(MitigateKeyError::Variant::Internal, std::move(result.error())));
        co_return std::expected<void, MitigateKeyError>{};
    }
    auto result = co_await persistent::initiate_key_mitigation(key.persistent(), std::move(session),
                                                               std::move(connection));
    if (!result) {
        co_return std::unexpected(
            MitigateKeyError(MitigateKeyError::Variant::Internal, std::move(result.error())));
    }
    co_return std::expected<void, MitigateKeyError>{};
}

}  // namespace provider_orvo::object::key
