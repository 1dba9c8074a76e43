// The expiring cache: one load shared by concurrent callers, failed loads, expiry with its
// buffer time, and a fresh value that a clearing caller leaves in place.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <string>

#include "qelvo_vennic_client_runtime/expiring_cache.hpp"

namespace {

using namespace qelvo_vennic_runtime::expiring_cache;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Cache = ExpiringCache<std::string, std::string>;

// A fixed instant keeps the expiry checks independent of the real clock.
const TimePoint t0 = TimePoint(std::chrono::seconds(1'700'000'000));

// A value counts as expired from expiry minus buffer onward, that instant included. With a 10 s
// buffer, t0 - 10s is already expired while t0 - 11s is still fresh.
TEST(ExpiringCache, ExpiryIncludesTheBufferInstant) {
    EXPECT_TRUE(expired(t0, 0s, t0));
    EXPECT_FALSE(expired(t0, 0s, t0 - 1ns));
    EXPECT_TRUE(expired(t0, 10s, t0 - 10s));
    EXPECT_FALSE(expired(t0, 10s, t0 - 11s));
}

// Both coroutines run on one thread, so plain counters and vectors need no locking.
TEST(ExpiringCache, ConcurrentCallersShareOneLoad) {
    asio::io_context io;
    Cache cache(0s);
    int loads = 0;
    std::vector<std::string> got;
    auto slow_loader = [&]() -> asio::awaitable<Cache::Loaded> {
        ++loads;
        // The wait suspends the first load in the middle, which gives the second caller time to
        // arrive while it is in flight. A loader that finished at once would not exercise the
        // sharing.
        asio::steady_timer t(io, 20ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return std::pair{std::string("v1"), t0 + 100s};
    };
    for (int i = 0; i < 2; ++i)
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto r = co_await cache.get_or_load(slow_loader);
                got.push_back(r ? *r : "error");
            },
            asio::detached);
    io.run();
    // One load with two equal results means that the second caller waited and received the first
    // caller's value.
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(got, (std::vector<std::string>{"v1", "v1"}));
}

// A failure goes only to the caller whose loader failed. The waiting caller then runs its own
// loader instead of inheriting the error, so the results differ.
TEST(ExpiringCache, FailedLoadPassesThePermitOn) {
    asio::io_context io;
    Cache cache(0s);
    std::vector<std::string> got;
    auto failing = [&]() -> asio::awaitable<Cache::Loaded> {
        asio::steady_timer t(io, 10ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return std::unexpected(std::string("refused"));
    };
    auto working = []() -> asio::awaitable<Cache::Loaded> {
        co_return std::pair{std::string("v2"), t0 + 100s};
    };
    // This coroutine is spawned first so that it is inside its 10 ms load when the working caller
    // arrives; the expected order of results depends on that.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await cache.get_or_load(failing);
            got.push_back(r ? *r : r.error());
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await cache.get_or_load(working);
            got.push_back(r ? *r : r.error());
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got, (std::vector<std::string>{"refused", "v2"}));
}

// With a 10 s buffer, the first value expires at t0 + 50s and its replacement at t0 + 190s. The
// steps build on each other in a single coroutine, because each needs the cache state left by the
// one before.
TEST(ExpiringCache, ClearsOnlyExpiredValues) {
    asio::io_context io;
    Cache cache(10s);
    std::vector<std::string> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // An empty cache yields nothing, just as an expired one does.
            auto none = co_await cache.yield_or_clear_if_expired(t0);
            got.push_back(none ? *none : "none");
            co_await cache.get_or_load([]() -> asio::awaitable<Cache::Loaded> {
                co_return std::pair{std::string("fresh"), t0 + 60s};
            });
            auto fresh = co_await cache.yield_or_clear_if_expired(t0 + 49s);
            got.push_back(fresh ? *fresh : "none");
            // This call also removes the value, which is why the following load runs its loader
            // and stores "new".
            auto stale = co_await cache.yield_or_clear_if_expired(t0 + 50s);
            got.push_back(stale ? *stale : "none");
            auto reloaded = co_await cache.get_or_load([]() -> asio::awaitable<Cache::Loaded> {
                co_return std::pair{std::string("new"), t0 + 200s};
            });
            got.push_back(*reloaded);
            // One instant before the buffer the new value is served, and a load finds it cached.
            auto kept = co_await cache.yield_or_clear_if_expired(t0 + 189s);
            got.push_back(kept ? *kept : "none");
            // The loader would put "not called" in the results if it ran, so seeing "new" shows
            // that the cached value was used.
            auto after = co_await cache.get_or_load([]() -> asio::awaitable<Cache::Loaded> {
                co_return std::unexpected(std::string("not called"));
            });
            got.push_back(after ? *after : after.error());
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got, (std::vector<std::string>{"none", "fresh", "none", "new", "new", "new"}));
}

}  // namespace
