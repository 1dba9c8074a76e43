// Runs a list of operations concurrently within the calling operation and waits for all of them;
// the results come back in list order, whatever the order of completion.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <vector>

namespace provider_orvo::cluster_detail {

template <typename T>
boost::asio::awaitable<std::vector<T>> join_all(std::vector<boost::asio::awaitable<T>> operations) {
    std::vector<T> results;
    if (operations.empty()) co_return results;
    auto executor = co_await boost::asio::this_coro::executor;
    using Deferred = decltype(boost::asio::co_spawn(executor, std::move(operations.front()),
                                                    boost::asio::deferred));
    std::vector<Deferred> deferred;
    deferred.reserve(operations.size());
    for (auto& operation : operations) {
        deferred.push_back(
            boost::asio::co_spawn(executor, std::move(operation), boost::asio::deferred));
    }
    auto [order, exceptions, values] =
        co_await boost::asio::experimental::make_parallel_group(std::move(deferred))
            .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    (void)order;
    for (auto& exception : exceptions) {
        if (exception) std::rethrow_exception(exception);
    }
    results.reserve(values.size());
    for (auto&& value : values) results.push_back(std::move(value));
    co_return results;
}

// The first failure of a fan-out's results in list order, else success.
template <class E>
std::expected<void, E> first_failure(std::vector<std::expected<void, E>> results) {
    for (auto& result : results) {
        if (!result) return std::unexpected(std::move(result.error()));
    }
    return {};
}

// The first failure in list order, else every value in that order.
template <class T, class E>
std::expected<std::vector<T>, E> first_failure(std::vector<std::expected<T, E>> results) {
    std::vector<T> values;
    values.reserve(results.size());
    for (auto& result : results) {
        if (!result) return std::unexpected(std::move(result.error()));
        values.push_back(std::move(*result));
    }
    return values;
}

}  // namespace provider_orvo::cluster_detail
