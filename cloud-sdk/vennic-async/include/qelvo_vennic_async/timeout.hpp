#pragma once
// Races a piece of work against a sleep. Included only where a time limit is set up, since the
// awaitable operators are heavy.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <optional>
#include <variant>

#include "qelvo_vennic_async/sleep.hpp"

namespace qelvo_vennic_async {

/// The work's result, or TimedOutError when the sleep finished first. The losing work is
/// cancelled at its suspension point and never resumed.
namespace detail {
// Spawned work must have a default-constructible result.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_result(boost::asio::awaitable<T> work) {
    co_return std::optional<T>(co_await std::move(work));
}
}  // namespace detail

template <class T>
boost::asio::awaitable<std::expected<T, TimedOutError>> timeout(boost::asio::awaitable<T> work,
                                                                Sleep sleep) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto winner = co_await (detail::optional_result(std::move(work)) || std::move(sleep));
    if (winner.index() == 0) co_return std::move(*std::get<0>(winner));
    co_return std::unexpected(TimedOutError());
}

/// Throws operation_aborted when the surrounding work was cancelled (its time limit expired),
/// so nothing after a swallowed cancellation runs.
boost::asio::awaitable<void> abandon_if_cancelled();

}  // namespace qelvo_vennic_async
