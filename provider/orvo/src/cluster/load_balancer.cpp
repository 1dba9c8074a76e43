/*
 * Chooses which HSM connection a request goes to by weighing each candidate and taking the
 * heaviest. A healthy connection's weight adds two integer scores: its share of pending requests
 * held by others, and its share of successful operations. The balancer first expires old metrics
 * and sums the pending requests of the readable candidates, then weighs each against that total,
 * so the two passes cannot be merged. The pick exists twice, as a coroutine that waits for
 * connection state and as a plain call that gives up when something can't be read at once; both
 * share the weight arithmetic and the selection.
 */
#include <provider_orvo/cluster/load_balancer.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <provider_orvo/hsm_connection/hsm_connection.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <sys/sysinfo.h>
#include <algorithm>
#include <array>

namespace provider_orvo::connection::weighting {
namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::connection::weighting";
}

std::string DefaultWeightProvider::debug() const {
    return fmt::format("DefaultWeightProvider {{ max_weight_factor: {}, min_weight_factor: {} }}",
                       max_weight_factor_, min_weight_factor_);
}

// Scores the part of the cluster's pending requests that is not on this connection. With a maximum
// of 100, a total of 10 and 2 of its own, the result is 8 * 100 / 10 = 80; a connection holding
// all of them gets 0. An idle cluster scores the maximum, which also avoids dividing by zero.
std::uint64_t DefaultWeightProvider::pending_factor(std::uint64_t total_pending_requests,
                                                    std::uint64_t pending_requests) const noexcept {
    if (total_pending_requests == 0) return max_weight_factor_;
    // The values are unsigned, so a pending count above the total must be clamped or the
    // subtraction would wrap to a huge factor.
    const std::uint64_t others =
        pending_requests > total_pending_requests ? 0 : total_pending_requests - pending_requests;
    return others * max_weight_factor_ / total_pending_requests;
}

// The division truncates: 2 successes and 1 error at a maximum of 100 give 66. A connection with
// no recorded outcomes scores the maximum, so a new one, or one whose metrics have all expired, is
// not held back.
std::uint64_t DefaultWeightProvider::success_ratio_factor(
    std::uint64_t success_count, std::uint64_t error_count) const noexcept {
    if (success_count == 0 && error_count == 0) return max_weight_factor_;
    return success_count * max_weight_factor_ / (success_count + error_count);
}

namespace {
// A healthy connection's weight from its counts, for the waiting pick and the one on the calling
// thread alike.
std::uint64_t weigh(const DefaultWeightProvider& provider, const HsmConnection& connection,
                    std::uint64_t total_pending_requests, std::uint64_t pending_requests,
                    std::uint64_t success_count, std::uint64_t error_count) {
    KLOG_TRACE("Weighting connection: {}", connection.display());
    const std::uint64_t pending = provider.pending_factor(total_pending_requests, pending_requests);
    KLOG_TRACE("Pending requests weight-factor: {}", pending);
    KLOG_TRACE("success_count {}", success_count);
    KLOG_TRACE("error_count {}", error_count);
    const std::uint64_t ratio = provider.success_ratio_factor(success_count, error_count);
    KLOG_TRACE("Success ratio weight-factor: {}", ratio);
    // Each term lies between 0 and the maximum factor, so both count equally and the sum reaches
    // at most twice that maximum. A healthy connection can still weigh 0, when it holds all
    // pending requests and has only errors.
    return pending + ratio;
}
}  // namespace

// Unhealthy connections and those whose metrics can't be read get the minimum weight rather than
// an error, so the caller always has a number to compare.
boost::asio::awaitable<std::uint64_t> DefaultWeightProvider::get_connection_weight(
    std::shared_ptr<HsmConnection> connection, std::uint64_t total_pending_requests,
    std::uint64_t pending_requests) {
    KLOG_TRACE("total_pending_requests:pending_requests {}:{}", total_pending_requests,
               pending_requests);
    if (!co_await connection->is_healthy()) co_return min_weight_factor_;
    auto metrics = co_await connection->metrics();
    if (!metrics) {
        KLOG_ERROR("Error when getting weight. Error: {}", metrics.error().message());
        co_return min_weight_factor_;
    }
    const std::uint64_t success_count = co_await (*metrics)->success_count();
    const std::uint64_t error_count = co_await (*metrics)->error_count();
    co_return weigh(*this, *connection, total_pending_requests, pending_requests, success_count,
                    error_count);
}

// Counterpart of get_connection_weight that never suspends. An empty result means the state could
// not be read now, which differs from the minimum weight given to a connection known to be
// unhealthy.
std::optional<std::uint64_t> DefaultWeightProvider::get_connection_weight_now(
    const std::shared_ptr<HsmConnection>& connection, std::uint64_t total_pending_requests,
    std::uint64_t pending_requests) {
    KLOG_TRACE("total_pending_requests:pending_requests {}:{}", total_pending_requests,
               pending_requests);
    auto healthy = connection->try_is_healthy();
    if (!healthy) return std::nullopt;
    if (!*healthy) return min_weight_factor_;
    auto link = connection->hsm_connection_internal_now();
    if (!link) return std::nullopt;
    const auto& metrics = link->metrics();
    return weigh(*this, *connection, total_pending_requests, pending_requests,
                 metrics->success_count_now(), metrics->error_count_now());
}

}  // namespace provider_orvo::connection::weighting

namespace provider_orvo::connection::load_balancer {
namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::connection::load_balancer";
// Serves both as the window that new_ configures and as the fallback in metrics_cutoff.
constexpr std::chrono::seconds kDefaultFreshnessWindow{120};

// One generator per thread, seeded on first use, so random tie-breaking needs no lock.
std::mt19937_64& thread_generator() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator;
}

// Keeps the pending count read in the first pass, so the weighing uses the same number that went
// into the total even if the live count has moved since.
struct Candidate {
    std::shared_ptr<HsmConnection> connection;
    std::uint64_t pending = 0;
};
}  // namespace

// Returns 0 when the call fails, which expiry_on treats as a machine that has just booted: expiry
// stays off for that call.
std::uint64_t system_uptime_seconds() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return 0;
    return static_cast<std::uint64_t>(info.uptime);
}

namespace {
// The heaviest of the entries `counts(i)` admits, ties broken uniformly at random (each tie seen
// replaces the choice with probability 1/ties): one pass, no heap, on the path of every request.
template <typename Admits>
std::optional<std::size_t> heaviest_of(std::span<const std::uint64_t> weights, Admits counts,
                                       std::mt19937_64& generator) {
    // Stays empty when there are no weights or none is admitted.
    std::optional<std::size_t> best;
    std::uint64_t ties = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (!counts(i)) continue;
        if (!best || weights[i] > weights[*best]) {
            best = i;
            // A new maximum restarts the tie count. For weights 150, 180, 180 the second entry
            // takes over with one tie, then the third replaces it with probability 1/2.
            ties = 1;
        } else if (weights[i] == weights[*best]) {
            ++ties;
            if (std::uniform_int_distribution<std::uint64_t>(0, ties - 1)(generator) == 0) best = i;
        }
    }
    return best;
}

// Weight alone can't separate the two groups, since a healthy connection may weigh 0, the same as
// an unhealthy one with a minimum of 0. Healthy entries are therefore compared first, and the rest
// count only if there are none. Entries from `known` on have no health value: the bound is tested
// first, so `healthy` is never asked about them.
template <typename Healthy>
std::optional<std::size_t> heaviest_preferring_healthy(std::span<const std::uint64_t> weights,
                                                       std::size_t known, Healthy healthy,
                                                       std::mt19937_64& generator) {
    auto best = heaviest_of(
        weights, [&](std::size_t i) { return i < known && healthy(i); }, generator);
    if (best) return best;
    return heaviest_of(
        weights, [](std::size_t) { return true; }, generator);
}
}  // namespace

std::optional<std::size_t> pick_heaviest(std::span<const std::uint64_t> weights,
                                         std::mt19937_64& generator) {
    return heaviest_of(
        weights, [](std::size_t) { return true; }, generator);
}

std::optional<std::size_t> pick_heaviest_preferring_healthy(std::span<const std::uint64_t> weights,
                                                            const std::vector<bool>& healthy,
                                                            std::mt19937_64& generator) {
    return heaviest_preferring_healthy(
        weights, healthy.size(), [&](std::size_t i) { return healthy[i]; }, generator);
}

std::unique_ptr<DefaultLoadBalancer> DefaultLoadBalancer::new_() {
    return std::make_unique<DefaultLoadBalancer>(
        std::make_unique<weighting::DefaultWeightProvider>(100, 0), kDefaultFreshnessWindow);
}

DefaultLoadBalancer::DefaultLoadBalancer(
    std::unique_ptr<weighting::GetConnectionWeight> weight_provider,
    std::chrono::seconds data_freshness_window)
    : weight_provider_(std::move(weight_provider)), data_freshness_window_(data_freshness_window) {}

std::string DefaultLoadBalancer::debug() const {
    return fmt::format("DefaultLoadBalancer {{ data_freshness_window: {}s, weight_provider: {} }}",
                       data_freshness_window_.count(), weight_provider_->debug());
}

// Gives the time before which metrics are dropped, or nothing when they should all be kept. At 500
// s on the steady clock with a 120 s window the cutoff is 380 s. The uptime and the steady clock
// are read separately, so passing expiry_on doesn't prove that the subtraction stays at or after
// the clock's epoch; each window is checked before it is subtracted.
std::optional<std::chrono::steady_clock::time_point> DefaultLoadBalancer::metrics_cutoff(
    std::chrono::steady_clock::time_point now) {
    if (!expiry_on()) return std::nullopt;
    if (now.time_since_epoch() >= data_freshness_window_) return now - data_freshness_window_;
    KLOG_WARN(
        "The data freshness window was set to before the min time, falling back to "
        "default value {}s",
        kDefaultFreshnessWindow.count());
    if (now.time_since_epoch() >= kDefaultFreshnessWindow) return now - kDefaultFreshnessWindow;
    return std::nullopt;
}

// Has three outcomes: an empty optional means no decision could be made without waiting, a null
// pointer inside it means that no candidate was usable, and otherwise it holds the choice. Callers
// must not confuse the first two.
std::optional<std::shared_ptr<HsmConnection>> DefaultLoadBalancer::get_connection_now(
    const std::vector<std::shared_ptr<HsmConnection>>& candidates) {
    // Three HSMs are the usual cluster: the weighing needs no heap for up to eight.
    constexpr std::size_t kInline = 8;
    if (candidates.empty() || candidates.size() > kInline) return std::nullopt;
    const auto cutoff = metrics_cutoff(std::chrono::steady_clock::now());
    // The candidates whose metrics are readable, as the waiting pick keeps them.
    std::array<std::size_t, kInline> kept{};
    // Slot k here, and in weights and healthy below, describes candidates[kept[k]]; only the first
    // `count` slots are filled.
    std::array<std::uint64_t, kInline> pending{};
    std::size_t count = 0;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto link = candidates[i]->hsm_connection_internal_now();
        if (!link) {
            // Without a link the waiting pick leaves it out; a state being changed is unknown.
            if (!candidates[i]->try_is_healthy().has_value()) return std::nullopt;
            continue;
        }
        const auto& metrics = link->metrics();
        if (cutoff) {
            KLOG_TRACE("Expiring operation metrics before time: {}ns",
                       cutoff->time_since_epoch().count());
            // Has to come before the weighing, which reads the success and error counts.
            metrics->expire_operation_metrics_now(*cutoff);
        }
        pending[count] = metrics->pending_requests();
        total += pending[count];
        kept[count++] = i;
    }
    KLOG_TRACE("Total pending requests: {}", total);
    std::array<std::uint64_t, kInline> weights{};
    std::array<bool, kInline> healthy{};
    for (std::size_t k = 0; k < count; ++k) {
        const auto& connection = candidates[kept[k]];
        auto weight = weight_provider_->get_connection_weight_now(connection, total, pending[k]);
        auto is_healthy = connection->try_is_healthy();
        if (!weight || !is_healthy) return std::nullopt;
        weights[k] = *weight;
        KLOG_TRACE("Connection HsmConnection {{ hsm_info: {} }} has weight {}",
                   connection->hsm_info().debug(), weights[k]);
        healthy[k] = *is_healthy;
    }
    // The span is cut to `count` because unused slots hold 0 and could tie with real entries when
    // no connection is healthy.
    auto best = heaviest_preferring_healthy(
        std::span<const std::uint64_t>(weights).first(count), count,
        [&](std::size_t i) { return healthy[i]; }, thread_generator());
    if (!best) {
        KLOG_DEBUG("Best connection: none selected");
        return std::shared_ptr<HsmConnection>();
    }
    const auto& chosen = candidates[kept[*best]];
    KLOG_DEBUG("Best connection: {}", chosen->display());
    return chosen;
}

// Takes the list by value so that the coroutine owns it across its suspensions. Returns null when
// there is no candidate or none has readable metrics. With pending counts 1, 3 and 0 the total is
// 4 and the default pending factors are 75, 25 and 100, so at equal success ratios the third
// connection wins.
boost::asio::awaitable<std::shared_ptr<HsmConnection>> DefaultLoadBalancer::get_connection(
    std::vector<std::shared_ptr<HsmConnection>> candidates) {
    using hsm_connection::hsm_connection_metrics::TimePoint;
    if (candidates.empty()) {
        KLOG_DEBUG("No connections to choose from during balancing");
        co_return nullptr;
    }
    const std::optional<TimePoint> cutoff = metrics_cutoff(std::chrono::steady_clock::now());

    // One candidate after the other: nothing here waits on the network, the locks are held for
    // constant work (or the removal of expired points), and spawning a task per candidate would
    // cost far more than the weighing itself on this path of every request.
    std::vector<Candidate> kept;
    kept.reserve(candidates.size());
    std::uint64_t total = 0;
    for (auto& connection : candidates) {
        auto metrics = co_await connection->metrics();
        // A candidate without metrics is left out of both the total and the choice.
        if (!metrics) continue;
        if (cutoff) {
            KLOG_TRACE("Expiring operation metrics before time: {}ns",
                       cutoff->time_since_epoch().count());
            co_await (*metrics)->expire_operation_metrics(*cutoff);
        }
        const std::uint64_t pending = (*metrics)->pending_requests();
        total += pending;
        kept.push_back(Candidate{std::move(connection), pending});
    }
    KLOG_TRACE("Total pending requests: {}", total);

    std::vector<std::uint64_t> weights;
    std::vector<bool> healthy;
    weights.reserve(kept.size());
    healthy.reserve(kept.size());
    for (const auto& candidate : kept) {
        weights.push_back(co_await weight_provider_->get_connection_weight(
            candidate.connection, total, candidate.pending));
        KLOG_TRACE("Connection HsmConnection {{ hsm_info: {} }} has weight {}",
                   candidate.connection->hsm_info().debug(), weights.back());
        healthy.push_back(co_await candidate.connection->is_healthy());
    }
    // The generator is fetched after the last suspension and used at once, so it belongs to the
    // thread now running the coroutine.
    auto best = pick_heaviest_preferring_healthy(weights, healthy, thread_generator());
    if (!best) {
        KLOG_DEBUG("Best connection: none selected");
        co_return nullptr;
    }
    KLOG_DEBUG("Best connection: {}", kept[*best].connection->display());
    co_return kept[*best].connection;
}

bool DefaultLoadBalancer::expiry_on() {
    // The uptime only grows: once past the window, expiry stays on without asking again.
    if (expiry_on_.load(std::memory_order_relaxed)) return true;
    // The comparison is strict: with a 120 s window expiry starts at an uptime of 121 s.
    const bool on =
        system_uptime_seconds() > static_cast<std::uint64_t>(data_freshness_window_.count());
    // Relaxed order is enough because the flag publishes no other data; threads racing here at
    // worst repeat the uptime query.
    if (on) expiry_on_.store(true, std::memory_order_relaxed);
    return on;
}

}  // namespace provider_orvo::connection::load_balancer
