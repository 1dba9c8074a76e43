// Key synchronisation to the cluster, at creation and when a key in use is found missing on
// some HSMs.
#include <provider_orvo/session/key_management/synchronize_cluster.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include <fmt/format.h>

#include <string>
#include <utility>

#include "../../cluster/join_all.hpp"

namespace provider_orvo::session::key_management::synchronize_cluster {

namespace {

using masked_object::ExtractMaskedObjectError;
using masked_object::MaskedObjectExtractor;
using masked_object::MaskedObjectInserter;
using server_key_cache::UpdateServerKeyCacheImpl;

// Target name for the log lines below. The KLOG calls pass no target themselves, so a constant
// with this name has to be in scope wherever one is used.
constexpr std::string_view log_target =
    "kestrion_provider::orvo::session::key_management::key_availability_handler::"
    "synchronize_cluster";

// A replicated key is recorded in the servers' key caches as key operation 0: the command that
// created it is not known any more.
constexpr std::uint8_t kReplicationKeyOperation = 0;

// Built on the first call and then shared for the life of the process. The static local is
// initialised once even when several threads arrive together, and handing out shared_ptr copies
// lets a running coroutine keep the object without caring who started it.
std::shared_ptr<const InsertMaskedObject> default_inserter() {
    static const auto inserter = std::make_shared<const MaskedObjectInserter>();
    return inserter;
}

// Same scheme as default_inserter: one shared instance, created on first use, for callers that
// bring no cache updater of their own.
std::shared_ptr<const UpdateServerKeyCache> default_cache() {
    static const auto cache = std::make_shared<const UpdateServerKeyCacheImpl>();
    return cache;
}

// Tombstoned is kept apart from Refused because it travels further: one such answer makes
// replicate_key_to_missing_hsms report KeyBeingDeleted, while a plain refusal is logged and leaves
// the HSM out of the key's node list.
enum class Insertion : std::uint8_t { Inserted, Refused, Tombstoned };

// Whether the masked key went into this HSM. A refusal is logged with its reason, so a key that
// stays short of HSMs is never a silent outcome.
boost::asio::awaitable<Insertion> insert_into_connection(
    AvailabilityTracker tracker, MaskedObject masked_object, std::uint64_t handle,
    std::shared_ptr<const InsertMaskedObject> inserter) {
    // This refers to the coroutine's own copy of the tracker, which lives in its frame, so the
    // reference stays valid across the suspensions below whatever the caller does with its list.
    const ConnectionPtr& connection = tracker.hsm_connection;
    auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!session_handle) {
        KLOG_WARN("Cannot replicate key {} to {}: {}", handle, connection->hsm_info_debug(),
                  session_handle.error().message());
        co_return Insertion::Refused;
    }
    KLOG_TRACE("Inserting Masked key {} into {}", handle, connection->hsm_info_debug());
    auto inserted = co_await inserter->insert_masked_object(std::move(masked_object), handle,
                                                            connection, *session_handle);
    if (!inserted) {
        if (masked_object::is_tombstoned(inserted.error())) {
            KLOG_INFO("Key {} is being deleted on {}: it is not copied back there", handle,
                      connection->hsm_info_debug());
            co_return Insertion::Tombstoned;
        }
        // A taken handle is logged as an error and other refusals as warnings, yet both return
        // Refused, so the caller treats the two alike: the HSM gets no cache update and its node
        // is not added to the key.
        if (masked_object::is_handle_taken(inserted.error())) {
            KLOG_ERROR(
                "Cannot replicate key {} to {}: that HSM holds a different key under the same "
                "handle, which was left as it is ({})",
                handle, connection->hsm_info_debug(), inserted.error().message());
        } else {
            KLOG_WARN("Cannot replicate key {} to {}: {}", handle, connection->hsm_info_debug(),
                      inserted.error().message());
        }
        co_return Insertion::Refused;
    }
    KLOG_TRACE("Masked key {} inserted into {}", handle, connection->hsm_info_debug());
    co_return Insertion::Inserted;
}

// Tells one server's key cache which nodes hold the key. record_handle is the form the cache call
// receives, while handle is used for the log lines. Failures end in a log line and false, so one
// unreachable server does not stop the others.
boost::asio::awaitable<bool> send_key_push_to_connection(
    ConnectionPtr connection, std::uint64_t handle, std::uint64_t record_handle,
    std::vector<std::uint32_t> node_ids, std::uint8_t key_operation,
    std::shared_ptr<const UpdateServerKeyCache> cache) {
    KLOG_TRACE("Sending key {} to {}", handle, connection->hsm_info_debug());
    // The connection object does not own the HSM link, so the link has to be locked into a
    // shared_ptr first. That pointer is then moved into the cache call, which keeps the link alive
    // for as long as the call holds it.
    auto hsm = connection->weak_hsm_connection().lock();
    if (!hsm) {
        KLOG_DEBUG("No HSM connection behind {}; its key cache is not told about key {}",
                   connection->display(), handle);
        co_return false;
    }
    auto added = co_await cache->add_key_to_server_cache(std::move(hsm), record_handle,
                                                         std::move(node_ids), key_operation);
    if (!added) {
        KLOG_WARN("KS001: Cannot replicate new key {} to connection {} due to error {}", handle,
                  connection->hsm_info_debug(), added.error().message());
        co_return false;
    }
    KLOG_TRACE("Successfully inserted key {} in {} key cache.", handle,
               connection->hsm_info_debug());
    co_return true;
}

// The masked object of `key` from the first HSM of its node set that gives it.
boost::asio::awaitable<std::expected<MaskedObject, std::string>> extract_from_holder(
    std::vector<ConnectionPtr> holders, std::uint64_t handle) {
    // This text survives only when the list of holders is empty, because any attempt that fails
    // overwrites it. The caller can therefore put last_error in its warning without checking
    // whether anything was tried.
    std::string last_error = "no HSM is known to hold it";
    const MaskedObjectExtractor extractor;
    // Holders are asked one after another and the first masked object ends the search. With three
    // holders where the first has no session handle and the second answers, the third is not
    // contacted and the first one's error is dropped.
    for (const auto& holder : holders) {
        auto session_handle = co_await holder->get_hsm_cryptographic_session_handle();
        if (!session_handle) {
            last_error = session_handle.error().message();
            continue;
        }
        auto object = co_await extractor.extract_masked_key_object(holder, *session_handle, handle);
        if (object) co_return std::move(*object);
        last_error = object.error().message();
    }
    co_return std::unexpected(std::move(last_error));
}

}  // namespace

// Runs both halves through join_all, with key operation 0 for each. The bool that the halves
// return has no meaning; it gives them a result type to collect, and the collected values are
// discarded.
boost::asio::awaitable<void> SynchronizeKey::try_synchronize_key_pair_to_cluster(
    HsmKey private_key, HsmKey public_key) const {
    std::vector<boost::asio::awaitable<bool>> halves;
    // The loop goes over pointers because the elements of a braced list are const: listing the
    // keys themselves would copy them and rule out the move below.
    for (auto* key : {&private_key, &public_key}) {
        // The lambda captures nothing and takes its data as parameters. An awaitable starts only
        // when awaited, by which time this temporary closure is destroyed; parameters are kept in
        // the coroutine frame, captures would dangle. self is a plain pointer, so the synchroniser
        // must be alive when each half starts.
        halves.push_back(
            [](const SynchronizeKey* self, HsmKey key) -> boost::asio::awaitable<bool> {
                co_await self->try_synchronize_key_to_cluster(std::move(key), 0);
                co_return true;
            }(this, std::move(*key)));
    }
    (void)co_await cluster_detail::join_all(std::move(halves));
}

// A null inserter or cache selects the shared default, so the members are non-null after
// construction and the methods use them without a check. The session is held weakly, so a
// synchroniser does not prolong its life.
ProviderKeySynchronizer::ProviderKeySynchronizer(std::weak_ptr<RirazuSessionInternal> session,
                                                 std::shared_ptr<const InsertMaskedObject> inserter,
                                                 std::shared_ptr<const UpdateServerKeyCache> cache)
    : session_(std::move(session)),
      inserter_(inserter ? std::move(inserter) : default_inserter()),
      cache_(cache ? std::move(cache) : default_cache()) {}

// Splits by kind of key. A persistent key is copied to the HSMs that lack it and announced to the
// server caches; an ephemeral key stays on its one HSM, where only the key operation is marked as
// done. Nothing is returned to the caller: each problem that is reported goes to the log.
boost::asio::awaitable<void> ProviderKeySynchronizer::try_synchronize_key_to_cluster(
    HsmKey key, std::uint8_t key_operation) const {
    // Copies: the synchroniser may be gone before the work ends.
    auto session = session_.lock();
    auto inserter = inserter_;
    auto cache = cache_;
    if (!session) {
        KLOG_WARN("UX000: Expected to find session. No session found. Key has not been synced.");
        co_return;
    }
    if (auto persistent = key.persistent()) {
        auto connections = co_await session->get_hsm_connections();
        if (!connections) {
            KLOG_WARN(
                "KS002: Cannot replicate new key {} because there was a problem retrieving the "
                "HSM connections: {}",
                key.handle(), connections.error().message());
        }
        // Named arguments: GCC 12 destroys temporaries of a co_await expression twice.
        std::vector<ConnectionPtr> targets;
        // When the connections could not be read, targets stays empty. The persistent steps then
        // have nothing to insert into or notify, so the call ends without changing the key.
        if (connections) targets = std::move(*connections);
        // A key without a cloning object gives an empty optional. No insertion is attempted in
        // that case, but the HSMs already known to hold the key still get their cache update.
        std::optional<MaskedObject> masked = persistent->cloning_object();
        co_await try_synchronize_persistent_key_to_cluster(std::move(targets), persistent,
                                                           std::move(masked), key_operation,
                                                           std::move(inserter), std::move(cache));
        co_return;
    }
    // The session is told about the key before the connection lookup, so the early returns below
    // do not skip the tracking.
    co_await session->track_ephemeral_key(key);
    auto connection = co_await session->get_hsm_connection_for_key(key);
    if (!connection) {
        KLOG_WARN("HsmConnection lost for ephemeral key. Error {}", connection.error().message());
        co_return;
    }
    auto hsm = (*connection)->weak_hsm_connection().lock();
    if (!hsm) co_return;
    auto done = co_await cache->mark_key_op_done_in_server(hsm);
    if (!done) {
        KLOG_WARN("Error marking key op done in hsm_connection {}. Error {}",
                  (*connection)->display(), done.error().message());
    }
}

namespace {

// The persistent-key steps; whether some HSM refused the copy because the key is tombstoned there.
boost::asio::awaitable<bool> synchronize_persistent_key(
    std::vector<ConnectionPtr> connections, std::shared_ptr<PersistentHsmKey> key,
    std::optional<MaskedObject> masked_object, std::uint8_t key_operation,
    std::shared_ptr<const InsertMaskedObject> inserter,
    std::shared_ptr<const UpdateServerKeyCache> cache) {
    // Remembered separately from the list of available HSMs, because a tombstone on one HSM does
    // not undo the copies that succeeded on others.
    bool tombstoned = false;
    const std::uint64_t handle = object::key::handle_of(key->hsm_handle());
    std::vector<AvailabilityTracker> available;
    std::vector<AvailabilityTracker> remaining;
    for (auto& connection : connections) {
        // Braced initialisers are evaluated left to right, so the node id is read before the
        // connection is moved into the tracker. Changing the order of these fields would read from
        // a moved-from pointer.
        AvailabilityTracker tracker{connection->get_node_id(), std::move(connection), false};
        // An HSM whose node id is unknown counts as lacking the key, so a copy is tried there. If
        // it succeeds, its server cache is still notified, but no id for it enters node_ids.
        tracker.available = tracker.node_id && key->is_available_on(*tracker.node_id);
        (tracker.available ? available : remaining).push_back(std::move(tracker));
    }

    if (masked_object) {
        KLOG_TRACE("Replicating to {} connections", remaining.size());
        std::vector<boost::asio::awaitable<Insertion>> insertions;
        for (const auto& tracker : remaining) {
            // Each insertion gets its own copy of the masked object, since the coroutine moves it
            // on into the inserter.
            insertions.push_back(insert_into_connection(tracker, *masked_object, handle, inserter));
        }
        auto inserted = co_await cluster_detail::join_all(std::move(insertions));
        // Results are matched to trackers by index. A tracker that took the key is moved to
        // available, so its slot in remaining must not be read again after this pass.
        for (std::size_t i = 0; i < remaining.size(); ++i) {
            if (inserted[i] == Insertion::Tombstoned) tombstoned = true;
            if (inserted[i] != Insertion::Inserted) continue;
            remaining[i].available = true;
            available.push_back(std::move(remaining[i]));
        }
    }
    KLOG_TRACE("Available in {} connections", available.size());

    std::vector<std::uint32_t> node_ids;
    // The list is complete before the first push, so all servers are told the same set. With nodes
    // 1 and 2 holding the key and node 3 just filled, each of the three receives 1, 2, 3.
    for (const auto& tracker : available) {
        if (tracker.node_id) node_ids.push_back(*tracker.node_id);
    }
    const std::uint64_t record_handle = server_key_cache::big_endian_record_handle(HsmKey(key));
    std::vector<boost::asio::awaitable<bool>> pushes;
    for (const auto& tracker : available) {
        pushes.push_back(send_key_push_to_connection(tracker.hsm_connection, handle, record_handle,
                                                     node_ids, key_operation, cache));
    }
    (void)co_await cluster_detail::join_all(std::move(pushes));
    // Recorded whether or not the cache pushes worked: the ids stand for HSMs that hold the key,
    // and a failed push does not change that.
    for (auto node : node_ids) key->add_available_node(node);
    co_return tombstoned;
}

}  // namespace

boost::asio::awaitable<void> try_synchronize_persistent_key_to_cluster(
    std::vector<ConnectionPtr> connections, std::shared_ptr<PersistentHsmKey> key,
    std::optional<MaskedObject> masked_object, std::uint8_t key_operation,
    std::shared_ptr<const InsertMaskedObject> inserter,
    std::shared_ptr<const UpdateServerKeyCache> cache) {
    (void)co_await synchronize_persistent_key(std::move(connections), std::move(key),
                                              std::move(masked_object), key_operation,
                                              std::move(inserter), std::move(cache));
}

boost::asio::awaitable<ReplicationOutcome> replicate_key_to_missing_hsms(
    std::vector<ConnectionPtr> connections, std::shared_ptr<PersistentHsmKey> key,
    std::vector<ConnectionPtr> missing) {
    const std::uint64_t handle = object::key::handle_of(key->hsm_handle());
    // The holders serve two purposes: one of them may have to supply the masked object, and all of
    // them later receive the new node list.
    auto holders =
        RirazuSessionInternal::get_persistent_key_available_connections(connections, *key);
    std::optional<MaskedObject> masked = key->cloning_object();
    if (!masked) {
        auto extracted = co_await extract_from_holder(holders, handle);
        if (!extracted) {
            KLOG_WARN(
                "Cannot replicate key {} to the {} HSMs that lack it: no HSM holding it gave its "
                "masked object. Last error: {}",
                handle, missing.size(), extracted.error());
            // Done here means that no tombstone was met, not that the key was copied. A caller
            // that needs to know where the key is has to look at its available nodes.
            co_return ReplicationOutcome::Done;
        }
        masked = std::move(*extracted);
    }
    // Taken before the synchronisation, which adds nodes to this same key. With 2 nodes before, 3
    // after and two HSMs missing it, the log says replicated to 1 of the 2.
    const std::size_t before = key->available_node_count();
    std::vector<ConnectionPtr> targets = std::move(holders);
    // Existing holders are included beside the missing HSMs. They are sorted out again by
    // availability and receive no copy, but their server caches must learn the longer node list.
    targets.insert(targets.end(), missing.begin(), missing.end());
    auto inserter = default_inserter();
    auto cache = default_cache();
    const bool tombstoned = co_await synchronize_persistent_key(
        std::move(targets), key, std::move(masked), kReplicationKeyOperation, std::move(inserter),
        std::move(cache));
    const std::size_t after = key->available_node_count();
    if (after > before) {
        const std::size_t gained = after - before;
        KLOG_INFO("Key {} replicated to {} of the {} HSMs that lacked it", handle, gained,
                  missing.size());
    }
    // A tombstone on any target decides the outcome, even when other HSMs accepted the copy in the
    // same run.
    co_return tombstoned ? ReplicationOutcome::KeyBeingDeleted : ReplicationOutcome::Done;
}

}  // namespace provider_orvo::session::key_management::synchronize_cluster
