/*
 * Implements the timer, the default handles and the cancellation check. A sleep is split in two: a
 * plain function fixes the deadline at the call, and a coroutine waits for it once awaited.
 */
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qelvo_vennic_async/sleep.hpp"
#include "qelvo_vennic_async/timeout.hpp"

namespace qelvo_vennic_async {

namespace {
// Takes an absolute time because a coroutine body starts only when awaited; computing the deadline
// in here would start the count late.
Sleep sleep_until(std::chrono::steady_clock::time_point deadline) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
}
}  // namespace

Sleep RuntimeSleep::sleep(Duration d) const {
    // The deadline counts from now, not from the first time the sleep is awaited.
    return sleep_until(std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

SharedAsyncSleep default_async_sleep() {
    return SharedAsyncSleep(std::make_shared<const RuntimeSleep>());
}

SharedTimeSource::SharedTimeSource() : inner_(std::make_shared<const SystemTimeSource>()) {}

// Reads the current coroutine's own cancellation state, so it must be awaited directly in the work
// concerned.
boost::asio::awaitable<void> abandon_if_cancelled() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace qelvo_vennic_async
