// What the load balancer weighs an HSM link by: requests in flight and the times of recent
// successes and errors. The object only stores; it decides nothing.
#pragma once

#include <kestrion_sdk_common/async_rwlock.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace provider_orvo::hsm_connection::hsm_connection_metrics {

using TimePoint = std::chrono::steady_clock::time_point;

// Monotonic time points, oldest first.
class TimestampedDataQueue {
  public:
    void add_data_point() { points_.push_back(std::chrono::steady_clock::now()); }
    void add_data_point_at(TimePoint point) { points_.push_back(point); }
    // Drops points from the front while the oldest is earlier than `cut_off`.
    void expire_data_points(TimePoint cut_off);
    std::size_t len() const noexcept { return points_.size(); }
    const std::deque<TimePoint>& points() const noexcept { return points_; }

  private:
    std::deque<TimePoint> points_;
};

class HsmConnectionMetrics {
  public:
    HsmConnectionMetrics() = default;
    HsmConnectionMetrics(const HsmConnectionMetrics&) = delete;
    HsmConnectionMetrics& operator=(const HsmConnectionMetrics&) = delete;

    boost::asio::awaitable<void> add_error();
    boost::asio::awaitable<void> add_success();
    void increment_pending_requests() noexcept { pending_.fetch_add(1); }
    void decrement_pending_requests() noexcept { pending_.fetch_sub(1); }
    std::uint64_t pending_requests() const noexcept { return pending_.load(); }

    // Expires the points older than `cut_off` in both queues, then reports what is left.
    struct Snapshot {
        std::size_t errors = 0;
        std::size_t successes = 0;
        std::uint64_t pending = 0;
    };
    boost::asio::awaitable<Snapshot> expire_and_count(TimePoint cut_off);
    // Expires the points older than `cut_off` in both queues, one lock at a time.
    boost::asio::awaitable<void> expire_operation_metrics(TimePoint cut_off);
    // The queue lengths, each under its read lock: constant time whatever the number of points,
    // since the balancer reads them on every pick.
    boost::asio::awaitable<std::size_t> success_count();
    boost::asio::awaitable<std::size_t> error_count();
    // Copies of the queues, for inspection.
    boost::asio::awaitable<std::vector<TimePoint>> error_points();
    boost::asio::awaitable<std::vector<TimePoint>> success_points();

  private:
    kestrion_sdk_common::AsyncRwLock errors_lock_;
    TimestampedDataQueue errors_;  // guarded by errors_lock_
    kestrion_sdk_common::AsyncRwLock successes_lock_;
    TimestampedDataQueue successes_;  // guarded by successes_lock_
    std::atomic<std::uint64_t> pending_{0};
};

}  // namespace provider_orvo::hsm_connection::hsm_connection_metrics
