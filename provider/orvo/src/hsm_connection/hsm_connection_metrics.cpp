/*
 * Counts recent successes and errors in two time-ordered queues, each guarded by its own mutex.
 * Nearby points are merged into runs, so memory grows with elapsed time rather than with request
 * volume. Counts shrink only when a caller passes a cut-off to one of the expire methods; the
 * plain count methods return whatever is still stored. The awaitable methods do their work without
 * suspending, so no mutex is held across a suspension.
 */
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
    // The span is measured from the run's first point, so steady traffic cannot stretch a run
    // forever. With a grain of 10 ticks, points 0, 4 and 9 share a run and 10 starts another.
    if (!runs_.empty() && point - runs_.back().first < kGrain) {
        auto& run = runs_.back();
        // A late-arriving earlier point also lands here; max keeps it from moving the run's end
        // backwards.
        run.last = std::max(run.last, point);
        ++run.count;
        return;
    }
    runs_.push_back(Run{point, point, 1});
}

void TimestampedDataQueue::expire_data_points(TimePoint cut_off) {
    // A run goes only as a whole, once its newest point is older than the cut-off, so older points
    // sharing it stay counted until then.
    while (!runs_.empty() && runs_.front().last < cut_off) {
        KLOG_TRACE(
            "Expiring {} data points, the newest {} ns old", runs_.front().count,
            std::chrono::duration_cast<std::chrono::nanoseconds>(cut_off - runs_.front().last)
                .count());
        // Must precede the pop, which destroys the count; length_ stays the sum of all run counts.
        length_ -= runs_.front().count;
        runs_.pop_front();
    }
}

void HsmConnectionMetrics::add_error_now() {
    KLOG_TRACE("Adding error metric...");
    std::lock_guard guard(errors_lock_);
    errors_.add_data_point();
}

void HsmConnectionMetrics::add_success_now() {
    {
        std::lock_guard guard(successes_lock_);
        successes_.add_data_point();
    }
    KLOG_TRACE("Adding success metric...");
}

boost::asio::awaitable<void> HsmConnectionMetrics::add_error() {
    add_error_now();
    co_return;
}

boost::asio::awaitable<void> HsmConnectionMetrics::add_success() {
    add_success_now();
    co_return;
}

boost::asio::awaitable<HsmConnectionMetrics::Snapshot> HsmConnectionMetrics::expire_and_count(
    TimePoint cut_off) {
    // The locks are taken in turn, never nested, so the three figures may reflect slightly
    // different moments.
    Snapshot snapshot;
    {
        std::lock_guard guard(errors_lock_);
        errors_.expire_data_points(cut_off);
        snapshot.errors = errors_.len();
    }
    {
        std::lock_guard guard(successes_lock_);
        successes_.expire_data_points(cut_off);
        snapshot.successes = successes_.len();
    }
    snapshot.pending = pending_requests();
    co_return snapshot;
}

void HsmConnectionMetrics::expire_operation_metrics_now(TimePoint cut_off) {
    {
        std::lock_guard guard(errors_lock_);
        errors_.expire_data_points(cut_off);
    }
    std::lock_guard guard(successes_lock_);
    successes_.expire_data_points(cut_off);
}

boost::asio::awaitable<void> HsmConnectionMetrics::expire_operation_metrics(TimePoint cut_off) {
    expire_operation_metrics_now(cut_off);
    co_return;
}

std::size_t HsmConnectionMetrics::success_count_now() {
    std::lock_guard guard(successes_lock_);
    return successes_.len();
}

std::size_t HsmConnectionMetrics::error_count_now() {
    std::lock_guard guard(errors_lock_);
    return errors_.len();
}

boost::asio::awaitable<std::size_t> HsmConnectionMetrics::success_count() {
    co_return success_count_now();
}

boost::asio::awaitable<std::size_t> HsmConnectionMetrics::error_count() {
    co_return error_count_now();
}

}  // namespace provider_orvo::hsm_connection::hsm_connection_metrics
