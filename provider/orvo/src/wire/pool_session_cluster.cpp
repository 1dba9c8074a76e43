/*
 * Presents the connections of a pool to sessions as adapters and picks among them with a load
 * balancer. Each pool connection has one cached adapter in a map guarded by adapters_mutex_, so
 * repeated listings hand out the same object. The balancer works on the pool's own connections, so
 * a pick unwraps the candidates, asks the balancer and translates its answer back to a candidate.
 * Listing and picking each come as a coroutine that may wait and as a direct call that reports
 * failure instead.
 */
#include <provider_orvo/wire/pool_session_cluster.hpp>

#include <kestrion_sdk_common/thread_kept.hpp>
#include <provider_orvo/object/key/hsm_key.hpp>

#include <algorithm>

namespace provider_orvo::wire {

using session::hsm_connection_adapter::HsmConnectionAdapter;

PoolSessionCluster::PoolSessionCluster(std::shared_ptr<ConnectionPool> pool,
                                       std::unique_ptr<NonOperationSpecificLB> load_balancer,
                                       std::unique_ptr<session::cluster_view::Retry> retry_policy,
                                       std::set<std::uint8_t> allowed_features,
                                       StateUpdaterRef state_updater, bool mutual_tls)
    : pool_(std::move(pool)),
      load_balancer_(std::move(load_balancer)),
      retry_policy_(std::move(retry_policy)),
      allowed_features_(std::move(allowed_features)),
      state_updater_(std::move(state_updater)),
      mutual_tls_(mutual_tls) {
    // The tracker the pool's out-of-band tasks wake is the one the sessions' mitigations wait on.
    if (auto tracker = pool_->get_persistent_key_handle_mitigation_tracker_arc()) {
        shared_operations()->persistent = std::move(tracker);
    }
}

ConnectionPtr PoolSessionCluster::adapter_for(const std::shared_ptr<HsmConnection>& connection) {
    std::lock_guard guard(adapters_mutex_);
    return adapter_for_locked(connection);
}

// The caller must hold adapters_mutex_. It is split from adapter_for so that a whole list can be
// handled under one lock.
ConnectionPtr PoolSessionCluster::adapter_for_locked(
    const std::shared_ptr<HsmConnection>& connection) {
    auto& slot = adapters_[connection.get()];
    // The map is keyed by address, so an entry counts only if its adapter still holds the very
    // connection asked for. A new or mismatched slot gets a fresh adapter.
    if (!slot || slot->connection() != connection) {
        slot = std::make_shared<HsmConnectionAdapter>(connection, state_updater_, mutual_tls_);
    }
    return slot;
}

void PoolSessionCluster::forget_connection(const HsmConnection& connection) {
    std::lock_guard guard(adapters_mutex_);
    // Drops only the map's reference: adapters already handed out stay usable by their holders.
    // Erasing a connection that was never adapted does nothing.
    adapters_.erase(&connection);
}

std::vector<ConnectionPtr> PoolSessionCluster::adapt(
    const std::vector<std::shared_ptr<HsmConnection>>& list) {
    std::vector<ConnectionPtr> adapted;
    adapted.reserve(list.size());
    for (const auto& connection : list) {
        adapted.push_back(adapter_for(connection));
    }
    return adapted;
}

boost::asio::awaitable<std::vector<ConnectionPtr>> PoolSessionCluster::get_hsm_connections() {
    co_return adapt(co_await connection::connection_pool::get_hsm_connections_with_retry(pool_));
}

boost::asio::awaitable<ConnectionPtr> PoolSessionCluster::pick_connection(
    std::vector<ConnectionPtr> candidates) {
    std::vector<std::shared_ptr<HsmConnection>> connections;
    connections.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        // Every candidate came from this cluster, hence through adapter_for.
        const auto* adapter = dynamic_cast<const HsmConnectionAdapter*>(candidate.get());
        if (adapter != nullptr) {
            connections.push_back(adapter->connection());
        }
    }
    if (connections.empty()) {
        co_return nullptr;
    }
    auto picked = co_await load_balancer_->get_connection(connections);
    // Searches by connection and not by position, because skipped candidates shift the indexes: if
    // the first of three is skipped, connections[0] belongs to candidates[1].
    const auto found = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) {
        const auto* adapter = dynamic_cast<const HsmConnectionAdapter*>(c.get());
        return adapter != nullptr && adapter->connection() == picked;
    });
    co_return found == candidates.end() ? nullptr : *found;
}

std::optional<std::vector<ConnectionPtr>> PoolSessionCluster::get_hsm_connections_now() {
    std::vector<ConnectionPtr> adapted;
    if (!get_hsm_connections_now_into(adapted)) return std::nullopt;
    return adapted;
}

bool PoolSessionCluster::get_hsm_connections_now_into(std::vector<ConnectionPtr>& out) {
    // Cleared before anything can fail, so a false return leaves the caller with an empty list.
    out.clear();
    // The pool's list goes into the thread's own (kept for its capacity, emptied after use).
    struct HealthyTag;
    kestrion_sdk_common::ThreadScratch<std::vector<std::shared_ptr<HsmConnection>>, HealthyTag>
        kept;
    auto& healthy = kept.get();
    // Clears the list on every return path. It is declared before the lock guard and so destroyed
    // after it, which means the pool's connections are released with the mutex already free.
    struct Emptied {
        std::vector<std::shared_ptr<HsmConnection>>& list;
        ~Emptied() { list.clear(); }
    } emptied{healthy};
    if (!pool_->get_hsm_connections_now_into(healthy) || healthy.empty()) return false;
    out.reserve(healthy.size());
    // One turn of the map's lock for the whole list: every signing thread takes it.
    std::lock_guard guard(adapters_mutex_);
    // Has to be the locked variant, since adapter_for would take the mutex this thread already
    // holds.
    for (const auto& connection : healthy) out.push_back(adapter_for_locked(connection));
    return true;
}

ConnectionPtr PoolSessionCluster::pick_connection_now(
    const std::vector<ConnectionPtr>& candidates) {
    // The thread's own list, kept for its capacity: a pick on the signing path costs no heap.
    // Emptied before returning, so it holds no connection alive.
    struct ConnectionsTag;
    kestrion_sdk_common::ThreadScratch<std::vector<std::shared_ptr<HsmConnection>>, ConnectionsTag>
        kept;
    auto& connections = kept.get();
    struct Emptied {
        std::vector<std::shared_ptr<HsmConnection>>& list;
        ~Emptied() { list.clear(); }
    } emptied{connections};
    connections.clear();
    for (const auto& candidate : candidates) {
        const auto* adapter = dynamic_cast<const HsmConnectionAdapter*>(candidate.get());
        // Gives up instead of skipping, which keeps connections[i] and candidates[i] in step for
        // the index lookup below.
        if (adapter == nullptr) return nullptr;
        connections.push_back(adapter->connection());
    }
    auto picked = load_balancer_->get_connection_now(connections);
    // Two ways to have no pick: the balancer gives no answer now, or its answer is a null
    // connection.
    if (!picked || !*picked) return nullptr;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        if (connections[i] == *picked) return candidates[i];
    }
    return nullptr;
}

boost::asio::awaitable<std::vector<ConnectionPtr>> PoolSessionCluster::all_connections() {
    auto snapshot = co_await pool_->connections_snapshot();
    std::vector<std::shared_ptr<HsmConnection>> list;
    list.reserve(snapshot.size());
    for (auto& [hsm, connection] : snapshot) {
        // The snapshot is a local copy, so its pointers can be moved out; the HSM each was listed
        // under is dropped.
        list.push_back(std::move(connection));
    }
    co_return adapt(list);
}

std::unique_ptr<session::cluster_view::Retry> PoolSessionCluster::retry_policy() const {
    // Each caller gets a clone of its own, so using it leaves the cluster's policy unchanged. Null
    // means no policy was set.
    return retry_policy_ ? retry_policy_->boxed_clone() : nullptr;
}

}  // namespace provider_orvo::wire
