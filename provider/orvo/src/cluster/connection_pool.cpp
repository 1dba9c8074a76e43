/*
 * Holds one connection per known HSM in a map and keeps that map in step with the cluster. At
 * start, new_ connects the configured HSMs, asks a healthy one about the others, connects those
 * too and launches the monitor. Later, cluster messages pass through ClusterMessageHandler to
 * apply_cluster_info, which adds and removes connections, while the monitor starts reconnect
 * attempts periodically or when a link signals. Requests pick healthy connections from the map.
 * connections_lock_ guards the map; after the start, connecting and file writing happen outside
 * it. Handlers and monitor hold weak pointers, so they do not keep the pool alive.
 */
#include <provider_orvo/cluster/connection_pool.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/task_logging.hpp>
#include <kestrion_sdk_common/timer_settings.hpp>
#include <kestrion_utils/retry.hpp>
#include <orvo_marshaling/admin/cluster_info.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace provider_orvo::connection::connection_pool {
namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::connection::connection_pool";

using hsm_connection::error::HsmConnectionError;
using kestrion_core::number_field;

std::string debug_list(const std::vector<HsmInfo>& hsms) {
    std::vector<std::string> items;
    items.reserve(hsms.size());
    for (const auto& hsm : hsms) items.push_back(hsm.debug());
    return kestrion_core::debug_list(items);
}

// The items come out in the set's own order, which is not the order of the message.
std::string debug_set(const std::unordered_set<HsmInfo>& hsms) {
    std::vector<std::string> items;
    items.reserve(hsms.size());
    for (const auto& hsm : hsms) items.push_back(hsm.debug());
    return "{" + fmt::format("{}", fmt::join(items, ", ")) + "}";
}

CreationError internal(HsmConnectionError error) {
    return CreationError(CreationError::Variant::Internal, std::move(error));
}
}  // namespace

// The parameters are (provided, required), but the fields are stored as required, then provided.
// not_enough_hsm(0, 1) therefore stores 1 and then 0, and no_hsm_provided depends on that order.
CreationError CreationError::not_enough_hsm(std::uint64_t provided, std::uint64_t required) {
    return CreationError(Variant::NotEnoughHsm, {number_field(required), number_field(provided)});
}

bool CreationError::no_hsm_provided() const {
    // The fields are the required count, then the provided one.
    return variant() == Variant::NotEnoughHsm && fields().size() == 2 && fields()[1].display == "0";
}

// The notifier is made here, before any connection exists, because create_connection gives the
// same one to every connection and the monitor waits on it.
ConnectionPool::ConnectionPool(PoolSettings settings)
    : settings_(std::move(settings)),
      reconnect_notifier_(std::make_shared<kestrion_sdk_common::Notify>()) {}

ConnectionPool::~ConnectionPool() = default;

boost::asio::awaitable<std::expected<std::shared_ptr<ConnectionPool>, CreationError>>
ConnectionPool::new_(std::vector<HsmInfo> hsms, PoolSettings settings) {
    // An empty list is refused even when the minimum rule is switched off in the settings.
    if (hsms.empty()) co_return std::unexpected(CreationError::not_enough_hsm(0, 1));
    KLOG_DEBUG("Initializing ConnectionPool with HSMs: {}", debug_list(hsms));
    // Read now because settings is moved into the pool on the next line.
    const bool minimum_rule = settings.validate_cluster_connection_at_init.value_or(true);
    // The pool must belong to a shared_ptr before create_connection runs, since weak_from_this
    // would otherwise give the message handlers an empty pointer.
    std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(settings)));
    // One connect time limit for the whole start, however many HSMs there are; the connects get
    // three quarters of it, so that the requests after them (cluster information, features,
    // login) still end within it.
    const auto deadline = std::chrono::steady_clock::now() +
                          kestrion_sdk_common::timer_settings().connect_attempt_timeout * 3 / 4;
    // Once as many HSMs serve as the cluster needs (all, when fewer are configured), the start
    // goes on with them, and an HSM that has not answered yet joins later.
    const std::size_t serving = std::max<std::size_t>(pool->settings_.serving_hsms, 1);
    {
        // Held over both connect rounds and the discovery between them, because those methods use
        // connections_ without locking it. A cluster message that arrives meanwhile waits in
        // apply_cluster_info until the map is assembled.
        auto guard = co_await pool->connections_lock_.write();
        // With two serving HSMs wanted and only one configured, std::min makes the round wait for
        // one.
        auto results = co_await pool->connect_and_insert_into_connection_pool(
            hsms, deadline, minimum_rule, std::min(serving, hsms.size()));
        std::size_t successes = 0;
        std::optional<CreationError> first_failure;
        for (auto& result : results) {
            if (!result) continue;  // still connecting: the monitor's from now on
            if (*result) {
                ++successes;
            } else if (!first_failure) {
                // Results are in list order, so this is the failure of the first failed HSM in the
                // list, not of the one that failed earliest.
                first_failure = std::move(result->error());
            }
        }
        // Without the minimum rule the start goes on even with no connection at all, and the HSMs
        // stay in the map for the monitor to retry.
        if (minimum_rule && successes == 0) {
            KLOG_ERROR("Not enough HSMs are created successfully. Required {}, created {}.", 1,
                       successes);
            CreationError error = first_failure ? std::move(*first_failure)
                                                : CreationError::not_enough_hsm(hsms.size(), 1);
            guard.unlock();
            co_return std::unexpected(std::move(error));
        }
        // The second round shares the deadline and only needs to make up the shortfall: with 2
        // wanted and 1 connected, it waits for 1 more. With 2 connected it asks for 0, which is
        // met at once, so the discovered HSMs get the minimum grace of 200 ms. The results are
        // ignored because a failure here does not prevent the start.
        auto discovered = co_await pool->discover_other_hsms();
        (void)co_await pool->connect_and_insert_into_connection_pool(
            std::move(discovered), deadline, false, successes >= serving ? 0 : serving - successes);
    }
    {
        // Started only after the write lock is released, because the monitor's first pass runs at
        // once and needs the read lock for its snapshot.
        std::lock_guard lock(pool->background_tasks_mutex_);
        pool->background_tasks_.push_back(
            start_connection_monitor(pool, pool->settings_.state_updater));
    }
    co_return pool;
}

// Only builds the connection; the caller puts it into the map and starts the connect. Each
// connection gets its own message handler and its own clone of the retry policy, while the
// reconnect notifier is shared by all of them.
std::shared_ptr<HsmConnection> ConnectionPool::create_connection(const HsmInfo& hsm) {
    HsmConnection::Settings settings{
        .authentication_data = settings_.authentication_data,
        .network_data = settings_.network_data,
        .sdk_version = settings_.sdk_version,
        .cluster_message_handler = std::make_shared<ClusterMessageHandler>(
            weak_from_this(), settings_.state_updater, settings_.cluster_info_file),
        .hsm_info = hsm,
        .client_execution_timeout = settings_.client_execution_timeout,
        .retry_policy = settings_.retry_policy ? settings_.retry_policy->boxed_clone() : nullptr,
        .no_clear_key_extraction = settings_.no_clear_key_extraction,
        .reconnect_notifier = reconnect_notifier_,
    };
    return HsmConnection::new_(std::move(settings));
}

namespace {
// The connects of one start-up call. Each runs as a task of its own, so that one still going
// when the start stops waiting carries on and brings its HSM into service later.
struct StartupConnects {
    // Index i stands for the i-th newly added connection in both vectors. The object is shared
    // between the waiting loop and the tasks, so it survives when the loop stops waiting before a
    // task ends.
    explicit StartupConnects(std::size_t count) : results(count), refusing(count, false) {}
    std::mutex mutex;
    // An empty optional means that the connect is still running; an engaged one holds its success
    // or its error.
    std::vector<std::optional<std::expected<void, CreationError>>> results;  // guarded by mutex
    // HSMs whose address refused a TCP connection while their connect was still being retried:
    // they answer nothing, so the start does not wait for those retries. Guarded by mutex.
    std::vector<bool> refusing;
    std::size_t finished = 0;   // guarded by mutex
    std::size_t succeeded = 0;  // guarded by mutex
    kestrion_sdk_common::Notify progress;

    // Connects the start still waits for; the caller holds mutex.
    std::size_t awaited() const {
        // Of three connects with one finished and one refusing, one is still awaited. A finished
        // HSM is not counted even if a probe marked it as refusing earlier.
        std::size_t count = 0;
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (!results[i] && !refusing[i]) ++count;
        }
        return count;
    }
};

// Asks once whether the HSM's address refuses TCP connections now (its port closed). A connect
// that failed that way is retried after pauses (seconds apart) that the start need not sit out
// while another HSM already serves: the HSM joins when a retry or the monitor reaches it. An
// address that accepts, hangs or cannot be resolved is waited for as before.
boost::asio::awaitable<void> probe_refusal(
    std::shared_ptr<const hsm_connection::hsm_connection_internal::NetworkData> network,
    HsmInfo hsm, std::shared_ptr<StartupConnects> connects, std::size_t index) {
    // The probe dials the host and port that the network data gives for this HSM. If either lookup
    // fails the probe ends without marking anything, and the HSM is still waited for.
    auto host = network->lookup_hostname(hsm.address());
    auto port = network->lookup_port(hsm.address(), hsm.port());
    if (!host || !port) co_return;
    using boost::asio::ip::tcp;
    using namespace boost::asio::experimental::awaitable_operators;
    const auto executor = co_await boost::asio::this_coro::executor;
    tcp::resolver resolver(executor);
    tcp::socket socket(executor);
    boost::asio::steady_timer timer(executor,
                                    kestrion_sdk_common::timer_settings().connect_attempt_timeout);
    // True only for a refused connection. A failed name lookup, a successful connect and other
    // errors give false. With several endpoints, async_connect tries them in turn and reports the
    // last error if none accepts.
    auto refused = [&]() -> boost::asio::awaitable<bool> {
        auto [resolved, endpoints] = co_await resolver.async_resolve(
            *host, std::to_string(*port), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (resolved || endpoints.empty()) co_return false;
        auto [connected, endpoint] = co_await boost::asio::async_connect(
            socket, endpoints, boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return connected == boost::asio::error::connection_refused;
    };
    // The first operation to finish cancels the other. Index 0 is the probe and index 1 the timer,
    // so a timeout counts as "not refused". The lambda may refer to locals because this coroutine
    // stays suspended until both operations have ended.
    auto outcome =
        co_await (refused() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (outcome.index() != 0 || !std::get<0>(outcome)) co_return;
    {
        std::lock_guard lock(connects->mutex);
        // The real connect may have ended while the probe was running; its result takes precedence
        // over the mark.
        if (connects->results[index]) co_return;
        connects->refusing[index] = true;
    }
    KLOG_INFO("HSM {} refuses connections; the start goes on without it", hsm.debug());
    // Wakes the waiting loop so that it counts the awaited connects again; the mutex has been
    // released by then.
    connects->progress.notify_one();
}

boost::asio::awaitable<void> startup_connect(std::shared_ptr<HsmConnection> connection,
                                             StateUpdaterRef state_updater,
                                             std::shared_ptr<StartupConnects> connects,
                                             std::size_t index) {
    // The state updater is not attached before the cluster is assembled, so a connect that ends
    // during the start goes straight to Ready; one that ends after the user's login logs in.
    auto connected = co_await connection->connect_and_update_state(std::move(state_updater));
    // The outer optional stays empty until the outcome is known, matching the entries in results.
    std::optional<std::expected<void, CreationError>> result;
    if (!connected) {
        // The message is taken before the error is moved into the result two lines below.
        KLOG_ERROR("Failed to connect to HSM {} with internal error: {}", connection->display(),
                   connected.error().message());
        result.emplace(std::unexpected(internal(std::move(connected.error()))));
    } else {
        // emplace without arguments stores a successful expected, which is not the same as leaving
        // the optional empty.
        result.emplace();
    }
    {
        // Result and counters change under one lock, so the waiting loop cannot see a finished
        // count without the result that belongs to it.
        std::lock_guard lock(connects->mutex);
        connects->results[index] = std::move(result);
        ++connects->finished;
        if (connected) ++connects->succeeded;
    }
    connects->progress.notify_one();
}
}  // namespace

// Inserts the HSMs that are not yet in the map, connects each in its own task and waits until
// enough of them serve or time runs out. The caller must hold connections_lock_ for writing. The
// returned vector covers only the newly inserted HSMs, in order, with an empty entry for each one
// still connecting.
boost::asio::awaitable<std::vector<std::optional<std::expected<void, CreationError>>>>
ConnectionPool::connect_and_insert_into_connection_pool(
    std::vector<HsmInfo> hsms, std::chrono::steady_clock::time_point deadline,
    bool until_one_connects, std::size_t enough) {
    std::vector<std::shared_ptr<HsmConnection>> added;
    for (const HsmInfo& hsm : hsms) {
        // New entries go into the map straight away, so this also catches an HSM that appears
        // twice in hsms.
        if (connections_.contains(hsm)) {
            KLOG_INFO("HSM Connection already in pool {}", hsm.debug());
            continue;
        }
        KLOG_INFO("Adding HSM connection to connection pool: {}", hsm.debug());
        auto connection = create_connection(hsm);
        // Inserted before the connect is tried: an HSM that fails stays in the map, where the
        // monitor finds it and tries again.
        connections_.emplace(hsm, connection);
        added.push_back(std::move(connection));
    }
    // Sized by the connections really added, so the indexes given to the tasks match added and not
    // hsms.
    auto connects = std::make_shared<StartupConnects>(added.size());
    for (std::size_t i = 0; i < added.size(); ++i) {
        (void)kestrion_sdk_common::task_logging::create_child_task_on_cluster(
            startup_connect(added[i], settings_.state_updater, connects, i));
    }
    // Wait for every connect, but past the deadline only as long as none has succeeded (when
    // one is required): HSMs that answer late join through the connection monitor.
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    // The error code is swallowed so that a cancelled wait, which happens whenever progress comes
    // first, does not throw.
    auto expiry = [&timer]() -> boost::asio::awaitable<void> {
        boost::system::error_code ignored;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    };
    // These three flags only ever go from false to true, so the deadline, the grace period and the
    // probes each take effect once per call.
    bool past_deadline = false;
    bool grace_set = false;
    bool probed = false;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::lock_guard lock(connects->mutex);
            // Also ends the loop at once when nothing was added, for instance because all HSMs
            // were already in the pool.
            if (connects->finished == added.size()) break;
            // Serving on fewer HSMs than the cluster needs: the others are waited for only while
            // they may answer; one whose address refuses connections will not before its retry.
            if (connects->succeeded > 0 && connects->awaited() == 0) break;
            // Past the deadline, waiting goes on only if one connection is required and none has
            // succeeded yet. Such a wait ends with the first success or when all connects have
            // failed.
            if (past_deadline && !(until_one_connects && connects->succeeded == 0)) break;
            // Probes start only when something serves but not enough does. Without a serving HSM
            // the retries are needed anyway, and with enough of them the grace period limits the
            // wait.
            if (connects->succeeded > 0 && connects->succeeded < enough && !probed) {
                probed = true;
                for (std::size_t i = 0; i < added.size(); ++i) {
                    if (connects->results[i]) continue;
                    (void)kestrion_sdk_common::task_logging::create_child_task_on_cluster(
                        probe_refusal(settings_.network_data, added[i]->hsm_info(), connects, i));
                }
            }
            // Once enough HSMs serve, the others get as long again as those took (at least a
            // moment): HSMs that answer together still start together, a silent one costs
            // little.
            if (connects->succeeded >= enough && !grace_set) {
                grace_set = true;
                const auto now = std::chrono::steady_clock::now();
                // If enough HSMs served after 900 ms, the others get another 900 ms; after 50 ms
                // they get the minimum of 200 ms. The std::min below keeps the end within the
                // deadline.
                const auto grace = std::max<std::chrono::steady_clock::duration>(
                    now - started, std::chrono::milliseconds(200));
                timer.expires_at(std::min(deadline, now + grace));
            }
        }
        // The timer has already expired and would complete at once, turning the loop into a busy
        // wait, so only progress is awaited from here on.
        if (past_deadline) {
            co_await connects->progress.notified();
            continue;
        }
        // Index 1 means that the timer ended. As the grace period reuses the same timer,
        // past_deadline also becomes true when the grace runs out before the real deadline.
        auto woken = co_await (connects->progress.notified() || expiry());
        if (woken.index() == 1) past_deadline = true;
    }
    std::vector<std::optional<std::expected<void, CreationError>>> results;
    std::size_t pending = 0;
    {
        std::lock_guard lock(connects->mutex);
        results.reserve(added.size());
        for (auto& result : connects->results) {
            if (!result) ++pending;
            // Moves each result out under the lock. A connect that ends later still writes into
            // the shared object, but this call no longer reads it; the HSM comes into service
            // through its connection in the map.
            results.push_back(std::exchange(result, std::nullopt));
        }
    }
    // Only an HSM that missed the connect time limit is the operator's concern; one still
    // connecting while enough others serve is an everyday start.
    if (pending > 0 && std::chrono::steady_clock::now() >= deadline) {
        KLOG_WARN(
            "{} HSM(s) still connecting after the connect time limit or once enough HSMs "
            "serve; they join when ready",
            pending);
    } else if (pending > 0) {
        KLOG_INFO(
            "{} HSM(s) still connecting after the connect time limit or once enough HSMs "
            "serve; they join when ready",
            pending);
    }
    co_return results;
}

// Asks the first healthy connection for the cluster's members. Every failure gives an empty list
// and at most a warning, so the start continues with the configured HSMs. It goes through
// connections_ without locking, so the caller must hold the lock.
boost::asio::awaitable<std::vector<HsmInfo>> ConnectionPool::discover_other_hsms() {
    std::shared_ptr<HsmConnection> healthy;
    for (const auto& [hsm, connection] : connections_) {
        if (co_await connection->is_healthy()) {
            healthy = connection;
            break;
        }
    }
    std::vector<HsmInfo> discovered;
    if (!healthy) co_return discovered;
    auto response = co_await healthy->send_to_management_server(
        orvo_marshaling::cluster_info::create_cluster_info_request());
    if (!response) {
        KLOG_WARN("Failed to discover other hsms in cluster. Error: {}",
                  response.error().message());
        co_return discovered;
    }
    auto nodes = orvo_marshaling::cluster_info::process_cluster_response(std::move(*response));
    if (!nodes) {
        KLOG_WARN("Failed to discover other hsms in cluster. Error: {}", nodes.error().message());
        co_return discovered;
    }
    // The nodes report no port of their own: they serve on the port of the one that answered.
    const std::uint16_t port = healthy->hsm_info().port();
    for (const auto& node : *nodes) {
        // Every reported node is entered as enabled. Nodes that are already in the pool are
        // skipped when the list is inserted.
        discovered.emplace_back(node.hostname, port, static_cast<std::uint32_t>(node.zone_id),
                                static_cast<std::uint32_t>(node.node_id), true);
    }
    co_return discovered;
}

boost::asio::awaitable<std::vector<std::shared_ptr<HsmConnection>>>
ConnectionPool::get_hsm_connections() {
    // Runs for every request: the locks are taken without suspending where they are free, and
    // a connection whose state is being changed is asked in turn (no task per connection).
    auto guard = connections_lock_.try_read();
    if (!guard) guard.emplace(co_await connections_lock_.read());
    std::vector<std::shared_ptr<HsmConnection>> kept;
    kept.reserve(connections_.size());
    for (const auto& [hsm, connection] : connections_) {
        // An empty answer means that the state could not be read without waiting; only then does
        // the coroutine suspend for this connection. The read guard stays held meanwhile, so the
        // map cannot change during the iteration.
        auto healthy = connection->try_is_healthy();
        if (!healthy) healthy = co_await connection->is_healthy();
        if (*healthy) kept.push_back(connection);
    }
    co_return kept;
}

// No value means that the answer was not available without waiting, and the caller can use
// get_hsm_connections instead. An empty vector is a real answer: no connection is healthy.
std::optional<std::vector<std::shared_ptr<HsmConnection>>>
ConnectionPool::get_hsm_connections_now() {
    std::vector<std::shared_ptr<HsmConnection>> kept;
    if (!get_hsm_connections_now_into(kept)) return std::nullopt;
    return kept;
}

// Fills a vector supplied by the caller, so a reused one can keep its capacity. When the result is
// false, out is empty and not partly filled.
bool ConnectionPool::get_hsm_connections_now_into(
    std::vector<std::shared_ptr<HsmConnection>>& out) {
    out.clear();
    auto guard = connections_lock_.try_read();
    if (!guard) return false;
    out.reserve(connections_.size());
    for (const auto& [hsm, connection] : connections_) {
        auto healthy = connection->try_is_healthy();
        if (!healthy) {
            out.clear();
            return false;
        }
        if (*healthy) out.push_back(connection);
    }
    return true;
}

// Uncertainty counts as healthy: a busy lock or a state that cannot be read at once gives true.
// False therefore means that every connection was read as unhealthy or that the map is empty.
bool ConnectionPool::has_healthy_connection_now() {
    auto guard = connections_lock_.try_read();
    if (!guard) return true;
    for (const auto& [hsm, connection] : connections_) {
        if (connection->try_is_healthy().value_or(true)) return true;
    }
    return false;
}

// Returns a copy so that the caller can work without holding the lock. The shared pointers in it
// keep a connection alive even if it is removed from the map meanwhile.
boost::asio::awaitable<ConnectionMap> ConnectionPool::connections_snapshot() {
    auto guard = co_await connections_lock_.read();
    co_return connections_;
}

// The pool holds the tracker weakly, so the result is null once its owner has released it.
std::shared_ptr<PersistentKeyMitigationTracker>
ConnectionPool::get_persistent_key_handle_mitigation_tracker_arc() const {
    return settings_.tracker.lock();
}

// file_mutex_ covers the version check, the write and the version update together, so two updates
// cannot interleave. Failures are only logged, because the update in memory has already taken
// effect.
void ConnectionPool::write_cluster_info_file(const ClusterInfo& cluster_info,
                                             const std::string& path) {
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::connection::connection_pool::cluster_info_message";
    std::lock_guard lock(file_mutex_);
    // A newer version may have been written while this update waited for the file.
    if (file_version_ > cluster_info.version) return;
    auto text = cluster_info.to_json_text();
    if (!text) {
        KLOG_WARN("Failed to save cluster info to file due to {}", text.error().message());
        return;
    }
    auto written = common::cluster_info::write_file_atomically(path, *text);
    if (!written) {
        KLOG_WARN("Failed to save cluster info to file due to {}", written.error().message());
        return;
    }
    // Moved forward only after a successful write, so file_version_ names the contents last
    // written.
    file_version_ = cluster_info.version;
}

// Brings the map in line with a newer cluster description. The version is checked, the changes to
// the map are made under the write lock, and the slow work (dropping links, writing the file,
// connecting) follows after the lock is released.
boost::asio::awaitable<void> ConnectionPool::apply_cluster_info(
    ClusterInfo cluster_info, std::optional<std::string> cluster_info_file,
    StateUpdaterRef state_updater) {
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::connection::connection_pool::cluster_info_message";
    const std::uint32_t incoming = cluster_info.version;
    KLOG_INFO("Current cluster version is {}; incoming cluster version is {}", cluster_version(),
              incoming);
    // A cheap first check that avoids the write lock for repeated messages. Equal versions are
    // ignored as well as older ones.
    if (incoming <= cluster_version()) {
        KLOG_INFO("Cluster version {} is up to date. Ignoring cluster version received: {}.",
                  cluster_version(), incoming);
        co_return;
    }
    std::vector<std::shared_ptr<HsmConnection>> removed;
    std::vector<std::shared_ptr<HsmConnection>> created;
    {
        auto guard = co_await connections_lock_.write();
        // The version is read again because another update may have been applied while this one
        // waited for the lock. The new version is stored before the lock is released, so an older
        // message still waiting will stop here.
        const std::uint32_t current = cluster_version();
        if (incoming <= current) {
            KLOG_INFO("Cluster version {} is up to date. Ignoring cluster version received: {}.",
                      current, incoming);
            co_return;
        }
        cluster_version_.store(incoming);
        KLOG_DEBUG("Incoming HSMs list: {}", debug_list(cluster_info.hsms));
        std::unordered_set<HsmInfo> enabled;
        std::unordered_set<HsmInfo> disabled;
        for (const auto& hsm : cluster_info.hsms) (hsm.enable() ? enabled : disabled).insert(hsm);
        KLOG_INFO("HSMs to be added: {}", debug_set(enabled));
        KLOG_INFO("HSMs to be removed: {}", debug_set(disabled));
        for (auto it = connections_.begin(); it != connections_.end();) {
            // An HSM that the message does not mention is removed just like a disabled one. With
            // A, B and C in the pool and a message listing A enabled, B disabled and D enabled, B
            // and C are removed here and D is created below.
            if (!enabled.contains(it->first) || disabled.contains(it->first)) {
                removed.push_back(it->second);
                // erase returns the next valid iterator, so the loop must not advance it again in
                // this branch.
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& hsm : enabled) {
            if (connections_.contains(hsm)) continue;
            auto connection = create_connection(hsm);
            // The connection becomes visible in the map before it is connected; the connect task
            // starts after the lock is released.
            connections_.emplace(hsm, connection);
            KLOG_INFO("Adding new connection: {} to cluster configuration.", hsm.debug());
            created.push_back(std::move(connection));
        }
    }
    // Outside the map lock: dropping a link cleans up the sessions' ephemeral keys (which takes
    // their key-list locks) and the file write may block; neither may stall routing.
    for (auto& connection : removed) co_await connection->drop_internal_state(state_updater);
    if (cluster_info_file) write_cluster_info_file(cluster_info, *cluster_info_file);
    for (auto& connection : created) {
        KLOG_DEBUG("Spawning task to attempt connection to {}", connection->hsm_info().debug());
        // The lambda takes its values as parameters and captures nothing. Parameters are copied
        // into the coroutine's frame, whereas captures would be lost with the closure at the end
        // of this iteration while the task still runs.
        auto connect = [](std::shared_ptr<HsmConnection> connection,
                          StateUpdaterRef updater) -> boost::asio::awaitable<void> {
            auto connected = co_await connection->connect_and_update_state(updater);
            if (!connected) {
                // The failed connection stays in the map, so the monitor tries it again in a later
                // pass.
                KLOG_WARN("CC001: Connection to HSM failed with error {}",
                          connected.error().message());
            }
        };
        (void)kestrion_sdk_common::task_logging::create_child_task_on_cluster(
            connect(connection, state_updater));
    }
}

std::string ClusterMessageHandler::debug() const {
    return fmt::format("ClusterMessageHandler {{ cluster_info_filepath: {} }}",
                       cluster_info_filepath_ ? kestrion_core::debug_quoted(*cluster_info_filepath_)
                                              : std::string("None"));
}

// The handler belongs to a connection that the pool owns, so a strong pointer back to the pool
// would form a cycle and keep both alive. The price is that the pool may be gone, which is
// reported as ConnectionPoolTerminated.
std::expected<std::shared_ptr<ConnectionPool>, ConnectionPoolError>
ClusterMessageHandler::get_connection_pool_arc() const {
    auto pool = pool_.lock();
    if (!pool)
        return std::unexpected(
            ConnectionPoolError(ConnectionPoolError::Variant::ConnectionPoolTerminated));
    return pool;
}

// Decodes the message before looking for the pool, so a malformed message is rejected without
// touching any state. The sender becomes the first HSM in the list. The strong pointer obtained
// here keeps the pool alive until the update is complete.
boost::asio::awaitable<std::expected<void, SharedInnerError>>
ClusterMessageHandler::handle_cluster_info_message(
    hsm_connection::out_of_band::ClusterInfoMessage message) {
    auto info =
        ClusterInfo::from_cluster_info_message(message.header, message.records, message.sender);
    if (!info)
        co_return std::unexpected(std::make_shared<common::cluster_info::ClusterInfoCreationError>(
            std::move(info.error())));
    auto pool = get_connection_pool_arc();
    if (!pool)
        co_return std::unexpected(std::make_shared<ConnectionPoolError>(std::move(pool.error())));
    co_await (*pool)->apply_cluster_info(std::move(*info), cluster_info_filepath_, state_updater_);
    co_return std::expected<void, SharedInnerError>{};
}

boost::asio::awaitable<
    std::expected<std::shared_ptr<PersistentKeyMitigationTracker>, SharedInnerError>>
ClusterMessageHandler::get_persistent_key_mitigation_tracker() {
    // Two things can be missing, each with its own error: the pool itself, or the tracker that the
    // pool refers to weakly.
    auto pool = get_connection_pool_arc();
    if (!pool)
        co_return std::unexpected(std::make_shared<ConnectionPoolError>(std::move(pool.error())));
    auto tracker = (*pool)->get_persistent_key_handle_mitigation_tracker_arc();
    if (!tracker) {
        co_return std::unexpected(std::make_shared<ConnectionPoolError>(
            ConnectionPoolError::Variant::TrackerUnavailable));
    }
    co_return tracker;
}

namespace {
constexpr std::string_view monitor_log_target =
    "kestrion_provider::orvo::connection::connection_pool::connection_monitor";

// Loops until the pool is gone. Each round waits for the period or a reconnect signal and then
// starts one pass over all connections. It must not keep a strong pointer while waiting, or the
// pool could not be destroyed.
boost::asio::awaitable<void> connection_monitor(std::weak_ptr<ConnectionPool> pool,
                                                StateUpdaterRef state_updater) {
    using namespace boost::asio::experimental::awaitable_operators;
    constexpr std::string_view log_target = monitor_log_target;
    // Copied out of the pool so that the loop can wait on the signal after the strong pointer has
    // been released at the end of the block.
    hsm_connection::hsm_connection_internal::ReconnectSignal notifier;
    {
        auto strong = pool.lock();
        if (!strong) {
            KLOG_DEBUG("Exiting connection pool monitor as connection pool has exited.");
            co_return;
        }
        notifier = strong->reconnect_notifier();
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::nanoseconds(0));  // the first pass runs at once
    auto tick = [&timer]() -> boost::asio::awaitable<void> {
        boost::system::error_code ignored;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    };
    for (;;) {
        auto woken = co_await (tick() || notifier->notified());
        // The timer is reset after the pass, so the period runs from the end of one pass to the
        // start of the next unless a signal comes first.
        if (!co_await reconnect_unhealthy_connections(pool, state_updater)) co_return;
        timer.expires_after(kestrion_sdk_common::timer_settings().monitor_period);
        // Index 1 means that a signal ended the wait, not the timer; only then is the pause
        // needed.
        if (woken.index() == 1) {
            // Links failing one after another cost at most about three passes a second.
            boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                            std::chrono::milliseconds(300));
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
    }
}

// Marks an attempt that found nothing healthy, so that the retry helper tries again. It does not
// reach the caller of get_hsm_connections_with_retry, who gets an empty vector.
struct NoHealthyConnection {
    std::string message() const { return "Connection retry attempts on HSM failed"; }
};
}  // namespace

// Starts a reconnect task for every connection in the map and returns without waiting for them, so
// a slow HSM does not hold up the others. Health is not tested here; that is left to the
// connection's own method. False means that the pool no longer exists and the monitor should end.
boost::asio::awaitable<bool> reconnect_unhealthy_connections(std::weak_ptr<ConnectionPool> pool,
                                                             StateUpdaterRef state_updater) {
    constexpr std::string_view log_target = monitor_log_target;
    auto strong = pool.lock();
    if (!strong) {
        KLOG_DEBUG("Exiting connection pool monitor as connection pool has exited.");
        co_return false;
    }
    // Works on a copy of the map, so the lock is free again before the tasks are started.
    auto snapshot = co_await strong->connections_snapshot();
    for (auto& [hsm, connection] : snapshot) {
        (void)kestrion_sdk_common::task_logging::create_child_task_on_cluster(
            HsmConnection::reconnect_if_not_reconnecting(connection, state_updater));
    }
    co_return true;
}

// The caller must keep the returned handle for as long as the monitor should run; the pool stores
// it in background_tasks_.
kestrion_sdk_common::future_extensions::AbortOnDropHandle start_connection_monitor(
    std::weak_ptr<ConnectionPool> pool, StateUpdaterRef state_updater) {
    return kestrion_sdk_common::future_extensions::create_abort_on_drop_future(
        connection_monitor(std::move(pool), std::move(state_updater)));
}

// Waits out short outages: an empty list counts as a failed attempt and is tried again after the
// configured delay, up to the limit given to the retry helper. If that does not help, the caller
// gets an empty vector and must handle it.
boost::asio::awaitable<std::vector<std::shared_ptr<HsmConnection>>> get_hsm_connections_with_retry(
    std::shared_ptr<ConnectionPool> pool) {
    using Result = std::expected<std::vector<std::shared_ptr<HsmConnection>>, NoHealthyConnection>;
    // The coroutine reads pool through the closure, so the closure has to exist until the attempt
    // has finished.
    auto attempt = [pool]() -> boost::asio::awaitable<Result> {
        auto healthy = co_await pool->get_hsm_connections();
        if (healthy.empty()) co_return std::unexpected(NoHealthyConnection{});
        co_return healthy;
    };
    auto result = co_await kestrion_utils::retry::future_fixed_retry(
        "get_hsm_connection", 7,
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            kestrion_sdk_common::timer_settings().retry_delay),
        attempt, [](const NoHealthyConnection&) { return true; });
    if (!result) co_return std::vector<std::shared_ptr<HsmConnection>>{};
    co_return std::move(*result);
}

}  // namespace provider_orvo::connection::connection_pool
