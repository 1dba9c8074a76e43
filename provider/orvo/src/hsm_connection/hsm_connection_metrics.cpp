#include <provider_orvo/hsm_connection/hsm_connection_metrics.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include <algorithm>

namespace provider_orvo::hsm_connection::hsm_connection_metrics {
namespace {
constexpr std::string_view log_target =
    "kestrion_provider::orvo::hsm_connection::hsm_connection_metrics";
}  // namespace

void TimestampedDataQueue::add_data_point_at(TimePoint point) {
    ++length_;
    if (!runs_.empty() && point - runs_.back().first < kGrain) {
        auto& run = runs_.back();
        run.last = std::max(run.last, point);
        ++run.count;
        return;
    }
    runs_.push_back(Run{point, point, 1});
}

void TimestampedDataQueue::expire_data_points(TimePoint cut_off) {
    while (!runs_.empty() && runs_.front().last < cut_off) {
        KLOG_TRACE(
            "Expiring {} data points, the newest {} ns old", runs_.front().count,
            std::chrono::duration_cast<std::chrono::nanoseconds>(cut_off - runs_.front().last)
                .count());
        length_ -= runs_.front().count;
        runs_.pop_front();
    }
}

boost::asio::awaitable<void> HsmConnectionMetrics::add_error() {
    KLOG_TRACE("Adding error metric...");
    auto guard = co_await errors_lock_.write();
    errors_.add_data_point();
}

boost::asio::awaitable<void> HsmConnectionMetrics::add_success() {
    {
        auto guard = co_await successes_lock_.write();
        successes_.add_data_point();
    }
    KLOG_TRACE("Adding success metric...");
}

boost::asio::awaitable<HsmConnectionMetrics::Snapshot> HsmConnectionMetrics::expire_and_count(
    TimePoint cut_off) {
    Snapshot snapshot;
    {
        auto guard = co_await errors_lock_.write();
        errors_.expire_data_points(cut_off);
        snapshot.errors = errors_.len();
    }
    {
        auto guard = co_await successes_lock_.write();
        successes_.expire_data_points(cut_off);
        snapshot.successes = successes_.len();
    }
    snapshot.pending = pending_requests();
    co_return snapshot;
}

boost::asio::awaitable<void> HsmConnectionMetrics::expire_operation_metrics(TimePoint cut_off) {
    {
        auto guard = co_await errors_lock_.write();
        errors_.expire_data_points(cut_off);
    }
    auto guard = co_await successes_lock_.write();
    successes_.expire_data_points(cut_off);
}

boost::asio::awaitable<std::size_t> HsmConnectionMetrics::success_count() {
    auto guard = co_await successes_lock_.read();
    co_return successes_.len();
}

boost::asio::awaitable<std::size_t> HsmConnectionMetrics::error_count() {
    auto guard = co_await errors_lock_.read();
    co_return errors_.len();
}

}  // namespace provider_orvo::hsm_connection::hsm_connection_metrics
