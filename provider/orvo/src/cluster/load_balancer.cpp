#include <provider_orvo/cluster/load_balancer.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <provider_orvo/hsm_connection/hsm_connection.hpp>

#include "join_all.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <sys/sysinfo.h>
#include <algorithm>

namespace provider_orvo::connection::weighting {
namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::connection::weighting";
}

std::string DefaultWeightProvider::debug() const {
    return fmt::format("DefaultWeightProvider {{ max_weight_factor: {}, min_weight_factor: {} }}",
                       max_weight_factor_, min_weight_factor_);
}

std::uint64_t DefaultWeightProvider::pending_factor(std::uint64_t total_pending_requests,
                                                    std::uint64_t pending_requests) const noexcept {
    if (total_pending_requests == 0) return max_weight_factor_;
    const std::uint64_t others =
        pending_requests > total_pending_requests ? 0 : total_pending_requests - pending_requests;
    return others * max_weight_factor_ / total_pending_requests;
}

std::uint64_t DefaultWeightProvider::success_ratio_factor(
    std::uint64_t success_count, std::uint64_t error_count) const noexcept {
    if (success_count == 0 && error_count == 0) return max_weight_factor_;
    return success_count * max_weight_factor_ / (success_count + error_count);
}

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
    KLOG_TRACE("Weighting connection: {}", connection->display());
    const std::uint64_t pending = pending_factor(total_pending_requests, pending_requests);
    KLOG_TRACE("Pending requests weight-factor: {}", pending);
    const std::uint64_t success_count = (co_await (*metrics)->success_points()).size();
    KLOG_TRACE("success_count {}", success_count);
    const std::uint64_t error_count = (co_await (*metrics)->error_points()).size();
    KLOG_TRACE("error_count {}", error_count);
    const std::uint64_t ratio = success_ratio_factor(success_count, error_count);
    KLOG_TRACE("Success ratio weight-factor: {}", ratio);
    co_return pending + ratio;
}

}  // namespace provider_orvo::connection::weighting

namespace provider_orvo::connection::load_balancer {
namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::connection::load_balancer";
constexpr std::chrono::seconds kDefaultFreshnessWindow{120};

std::mt19937_64& thread_generator() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator;
}

struct Candidate {
    std::shared_ptr<HsmConnection> connection;
    std::uint64_t pending = 0;
};
}  // namespace

std::uint64_t system_uptime_seconds() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return 0;
    return static_cast<std::uint64_t>(info.uptime);
}

std::optional<std::size_t> pick_heaviest(std::span<const std::uint64_t> weights,
                                         std::mt19937_64& generator) {
    std::vector<std::size_t> order(weights.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), generator);
    std::optional<std::size_t> best;
    for (std::size_t index : order) {
        if (!best || weights[index] >= weights[*best]) best = index;
    }
    return best;
}

std::optional<std::size_t> pick_heaviest_preferring_healthy(std::span<const std::uint64_t> weights,
                                                            const std::vector<bool>& healthy,
                                                            std::mt19937_64& generator) {
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < weights.size() && i < healthy.size(); ++i) {
        if (healthy[i]) indices.push_back(i);
    }
    if (indices.empty()) return pick_heaviest(weights, generator);
    std::vector<std::uint64_t> healthy_weights;
    healthy_weights.reserve(indices.size());
    for (std::size_t index : indices) healthy_weights.push_back(weights[index]);
    auto best = pick_heaviest(healthy_weights, generator);
    return best ? std::optional<std::size_t>(indices[*best]) : std::nullopt;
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

boost::asio::awaitable<std::shared_ptr<HsmConnection>> DefaultLoadBalancer::get_connection(
    std::vector<std::shared_ptr<HsmConnection>> candidates) {
    using hsm_connection::hsm_connection_metrics::TimePoint;
    if (candidates.empty()) {
        KLOG_DEBUG("No connections to choose from during balancing");
        co_return nullptr;
    }
    const TimePoint now = std::chrono::steady_clock::now();
    const bool expire =
        system_uptime_seconds() > static_cast<std::uint64_t>(data_freshness_window_.count());

    auto prepare =
        [](std::shared_ptr<HsmConnection> connection, TimePoint now, bool expire,
           std::chrono::seconds window) -> boost::asio::awaitable<std::optional<Candidate>> {
        auto metrics = co_await connection->metrics();
        if (!metrics) co_return std::nullopt;
        if (expire) {
            std::optional<TimePoint> cutoff;
            if (now.time_since_epoch() >= window) {
                cutoff = now - window;
            } else {
                KLOG_WARN(
                    "The data freshness window was set to before the min time, falling back to "
                    "default value {}s",
                    kDefaultFreshnessWindow.count());
                if (now.time_since_epoch() >= kDefaultFreshnessWindow)
                    cutoff = now - kDefaultFreshnessWindow;
            }
            if (cutoff) {
                KLOG_TRACE("Expiring operation metrics before time: {}ns",
                           cutoff->time_since_epoch().count());
                (void)co_await (*metrics)->expire_and_count(*cutoff);
            }
        }
        co_return Candidate{std::move(connection), (*metrics)->pending_requests()};
    };

    std::vector<boost::asio::awaitable<std::optional<Candidate>>> preparations;
    preparations.reserve(candidates.size());
    for (auto& connection : candidates) {
        preparations.push_back(prepare(connection, now, expire, data_freshness_window_));
    }
    std::vector<Candidate> kept;
    for (auto& candidate : co_await cluster_detail::join_all(std::move(preparations))) {
        if (candidate) kept.push_back(std::move(*candidate));
    }
    std::uint64_t total = 0;
    for (const auto& candidate : kept) total += candidate.pending;
    KLOG_TRACE("Total pending requests: {}", total);

    std::vector<boost::asio::awaitable<std::uint64_t>> weighings;
    weighings.reserve(kept.size());
    for (const auto& candidate : kept) {
        weighings.push_back(weight_provider_->get_connection_weight(candidate.connection, total,
                                                                    candidate.pending));
    }
    std::vector<std::uint64_t> weights = co_await cluster_detail::join_all(std::move(weighings));
    for (std::size_t i = 0; i < kept.size(); ++i) {
        KLOG_TRACE("Connection HsmConnection {{ hsm_info: {} }} has weight {}",
                   kept[i].connection->hsm_info().debug(), weights[i]);
    }
    std::vector<boost::asio::awaitable<bool>> checks;
    checks.reserve(kept.size());
    for (const auto& candidate : kept) checks.push_back(candidate.connection->is_healthy());
    const std::vector<bool> healthy = co_await cluster_detail::join_all(std::move(checks));
    auto best = pick_heaviest_preferring_healthy(weights, healthy, thread_generator());
    if (!best) {
        KLOG_DEBUG("Best connection: none selected");
        co_return nullptr;
    }
    KLOG_DEBUG("Best connection: {}", kept[*best].connection->display());
    co_return kept[*best].connection;
}

}  // namespace provider_orvo::connection::load_balancer
