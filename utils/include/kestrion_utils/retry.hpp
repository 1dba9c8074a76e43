// Retrying an asynchronous operation with a fixed or an exponentially growing delay. Between
// attempts the task only waits on a timer of its executor, so other tasks run meanwhile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kestrion_utils::retry {

// base × 2^attempt, at most `maximum`; 2^attempt saturates at 4294967295 from attempt 32 on and
// a product that overflows gives `maximum`.
std::chrono::nanoseconds exponential_duration_generator(std::uint32_t attempt,
                                                        std::chrono::nanoseconds base,
                                                        std::chrono::nanoseconds maximum) noexcept;

// An error the driver can report and classify.
template <typename E>
concept RetryError = requires(const E& error) {
    { error.message() } -> std::convertible_to<std::string>;
};

// The default classification: the error's own retryable().
struct UseRetryable {
    template <typename E>
    bool operator()(const E& error) const {
        return error.retryable();
    }
};

namespace detail {
bool warn_enabled() noexcept;
bool error_enabled() noexcept;
void log_non_retryable(std::string_view error, std::string_view name) noexcept;
void log_going_to_retry(std::string_view error, std::string_view name, std::uint32_t attempt,
                        std::uint32_t retries) noexcept;
void log_retries_exhausted(std::string_view name, std::uint32_t retries,
                           std::string_view error) noexcept;

template <typename Factory>
using attempt_result_t = typename std::invoke_result_t<Factory&>::value_type;
}  // namespace detail

// Up to retries + 1 attempts, each started by `factory` (which returns an awaitable of
// std::expected). Returns the first success, or the error that ended the loop, unchanged.
template <typename Factory, typename DelayFunction, typename Predicate = UseRetryable>
boost::asio::awaitable<detail::attempt_result_t<Factory>> future_retry_impl(
    std::string name, std::uint32_t retries, DelayFunction delay, Factory factory,
    Predicate may_retry = {}) {
    using Result = detail::attempt_result_t<Factory>;
    static_assert(RetryError<typename Result::error_type>);
    for (std::uint32_t attempt = 0;; ++attempt) {
        Result result = co_await factory();
        if (result) {
            co_return result;
        }
        const auto& error = result.error();
        if (!may_retry(error)) {
            if (detail::error_enabled()) {
                detail::log_non_retryable(std::string(error.message()), name);
            }
            co_return result;
        }
        if (attempt >= retries) {
            if (detail::error_enabled()) {
                detail::log_retries_exhausted(name, retries, std::string(error.message()));
            }
            co_return result;
        }
        if (detail::warn_enabled()) {
            detail::log_going_to_retry(std::string(error.message()), name, attempt, retries);
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::nanoseconds(delay(attempt)));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

template <typename Factory, typename Predicate = UseRetryable>
boost::asio::awaitable<detail::attempt_result_t<Factory>> future_fixed_retry(
    std::string name, std::uint32_t retries, std::chrono::nanoseconds delay, Factory factory,
    Predicate may_retry = {}) {
    co_return co_await future_retry_impl(
        std::move(name), retries, [delay](std::uint32_t) { return delay; }, std::move(factory),
        std::move(may_retry));
}

template <typename Factory, typename Predicate = UseRetryable>
boost::asio::awaitable<detail::attempt_result_t<Factory>> future_exponential_retry(
    std::string name, std::uint32_t retries, std::chrono::nanoseconds base,
    std::chrono::nanoseconds maximum, Factory factory, Predicate may_retry = {}) {
    co_return co_await future_retry_impl(
        std::move(name), retries,
        [base, maximum](std::uint32_t attempt) {
            return exponential_duration_generator(attempt, base, maximum);
        },
        std::move(factory), std::move(may_retry));
}

}  // namespace kestrion_utils::retry
