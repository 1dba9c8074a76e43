// Sleeping and time limits for tasks on the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <variant>

namespace kestrion_sdk_common::time {

// Waits for `duration` on the task's executor; cancelling the task cancels the wait.
inline boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Runs `operation` for at most `limit`; when the time runs out the operation is cancelled and
// destroyed, and the result is empty.
template <typename T>
boost::asio::awaitable<std::optional<T>> timeout(std::chrono::steady_clock::duration limit,
                                                 boost::asio::awaitable<T> operation) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto raced = co_await (std::move(operation) || sleep(limit));
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(raced));
}

// The same for an operation without a result: false when the time ran out.
inline boost::asio::awaitable<bool> timeout(std::chrono::steady_clock::duration limit,
                                            boost::asio::awaitable<void> operation) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto raced = co_await (std::move(operation) || sleep(limit));
    co_return raced.index() == 0;
}

}  // namespace kestrion_sdk_common::time
