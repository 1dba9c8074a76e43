// What the load balancer weighs an HSM link by: requests in flight and the times of recent
// successes and errors. The object only stores; it decides nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace provider_orvo::hsm_connection::hsm_connection_metrics {

using TimePoint = std::chrono::steady_clock::time_point;

// Monotonic time points, oldest first. A point that arrives within one grain of the newest run's
// first point joins that run, so the queue holds at most one entry per grain of the freshness
// window whatever the request rate (a busy HSM records thousands of points a second). A run
// leaves once its newest point is older than the cut-off: no point leaves early, and none stays
// more than one grain late.
class TimestampedDataQueue {
  public:
    static constexpr std::chrono::milliseconds kGrain{100};

    void add_data_point() { add_data_point_at(std::chrono::steady_clock::now()); }
    void add_data_point_at(TimePoint point);
    // Drops runs from the front while the newest point of the oldest is earlier than `cut_off`.
    void expire_data_points(TimePoint cut_off);
    std::size_t len() const noexcept { return length_; }
    // Entries held, for checking that memory stays bounded.
    std::size_t runs() const noexcept { return runs_.size(); }

  private:
    struct Run {
        TimePoint first;
        TimePoint last;
        std::size_t count;
    };
    std::deque<Run> runs_;
    std::size_t length_ = 0;
};

class HsmConnectionMetrics {
  public:
    HsmConnectionMetrics() = default;
    HsmConnectionMetrics(const HsmConnectionMetrics&) = delete;
    HsmConnectionMetrics& operator=(const HsmConnectionMetrics&) = delete;

    boost::asio::awaitable<void> add_error();
    boost::asio::awaitable<void> add_success();
    // The same without a coroutine: the queues' locks guard constant work only.
    void add_error_now();
    void add_success_now();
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
    void expire_operation_metrics_now(TimePoint cut_off);
    // The queue lengths, each under its lock: constant time whatever the number of points, since
    // the balancer reads them on every pick.
    boost::asio::awaitable<std::size_t> success_count();
    boost::asio::awaitable<std::size_t> error_count();
    std::size_t success_count_now();
    std::size_t error_count_now();

  private:
    std::mutex errors_lock_;
    TimestampedDataQueue errors_;  // guarded by errors_lock_
    std::mutex successes_lock_;
    TimestampedDataQueue successes_;  // guarded by successes_lock_
    std::atomic<std::uint64_t> pending_{0};
};

}  // namespace provider_orvo::hsm_connection::hsm_connection_metrics
