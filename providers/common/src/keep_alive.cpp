/*
 * Sends keep-alives at a fixed period and asks for a reconnect once the retry count reaches a
 * limit. The worker's constructor starts one loop, which launches a separate task per tick to do
 * the send. Those tasks report back only through the shared metrics, whose retry count the loop
 * reads before waiting for the next tick. The loop clears the shared health flag on each of its
 * own exits.
 */
#include <kestrion_provider_common/keep_alive.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/task_logging.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrion_provider_common::keep_alive {
namespace {
constexpr std::string_view log_target = "kestrion_provider_common::keep_alive";
namespace asio = boost::asio;

// Parameters are taken by value because the attempt can outlive the tick that started it; its
// strong reference keeps the sender alive until the send completes.
asio::awaitable<void> keep_alive_attempt(std::shared_ptr<KeepAliveSender> sender,
                                         std::shared_ptr<KeepAliveMetrics> metrics,
                                         std::string id) {
    auto outcome = co_await sender->send_keepalive();
    if (!outcome) {
        metrics->increment_keepalive_retry_count();
        KLOG_ERROR("Keep-alive failed for {}. Internal Error: {}", id, outcome.error().message());
    } else {
        metrics->update_keepalive_metrics();
        KLOG_TRACE("Keep-alive processed for {}", id);
    }
}

asio::awaitable<void> keep_alive_task(std::chrono::nanoseconds period,
                                      std::weak_ptr<KeepAliveSender> weak_sender,
                                      std::shared_ptr<kestrion_sdk_common::Notify> reconnect,
                                      std::uint64_t max_attempts,
                                      std::shared_ptr<KeepAliveMetrics> metrics,
                                      std::shared_ptr<std::atomic<bool>> healthy) {
    std::string id;
    {
        // The strong reference lasts only for this block, so the loop does not keep the sender
        // alive while it waits.
        auto sender = weak_sender.lock();
        if (!sender) {
            KLOG_ERROR("Exiting keep alive worker as connection to HSM was dropped.");
            metrics->increment_keepalive_retry_count();
            healthy->store(false);
            co_return;
        }
        id = sender->get_sender_id();
    }
    // Ticks at start, then one period apart; a missed tick fires at once.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next_tick = std::chrono::steady_clock::now();
    // With a limit of 3, a third failure landing during the wait is noticed only after one more
    // attempt has started. A limit of 0 sends nothing and goes straight to the reconnect.
    while (metrics->keepalive_retry_count() < max_attempts) {
        timer.expires_at(next_tick);
        co_await timer.async_wait(asio::use_awaitable);
        // Advances from the scheduled time, not the wake-up time, so delays do not add up.
        next_tick += period;
        auto sender = weak_sender.lock();
        if (!sender) {
            KLOG_ERROR("Failed to send keep-alive as sender is dropped for {}", id);
            metrics->increment_keepalive_retry_count();
            // A dropped sender ends the loop without a reconnect signal.
            healthy->store(false);
            co_return;
        }
        // Not awaited: a slow reply cannot delay the next tick, so attempts may overlap.
        kestrion_sdk_common::task_logging::create_child_task_on_cluster(
            keep_alive_attempt(std::move(sender), metrics, id));
    }
    KLOG_WARN(
        "CC000: Maximum keep-alive attempts have been reached for {}. Stopping keep-alive task.",
        id);
    // Cleared before the notify, so a woken task finds the worker already unhealthy.
    healthy->store(false);
    reconnect->notify_one();
    if (auto sender = weak_sender.lock()) {
        sender->mark_disconnected();
    } else {
        KLOG_DEBUG("Sender was already dropped when trying to clear pending requests for {}", id);
    }
}
}  // namespace

// Members initialise in declaration order, so the class must declare metrics_ and healthy_ before
// task_, which copies both.
KeepAliveWorker::KeepAliveWorker(std::chrono::nanoseconds period,
                                 std::weak_ptr<KeepAliveSender> sender,
                                 std::shared_ptr<kestrion_sdk_common::Notify> reconnect_signal,
                                 std::uint64_t max_attempts)
    : metrics_(std::make_shared<KeepAliveMetrics>()),
      healthy_(std::make_shared<std::atomic<bool>>(true)),
      task_(kestrion_sdk_common::future_extensions::create_abort_on_drop_future(
          keep_alive_task(period, std::move(sender), std::move(reconnect_signal), max_attempts,
                          metrics_, healthy_))) {}

}  // namespace kestrion_provider_common::keep_alive
