/*
 * Exercises the timeout race, the sleep deadlines and the one-shot result on a real event loop.
 * Each asynchronous case goes through run, which drives one coroutine to its end on a fresh
 * io_context.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "qelvo_vennic_async/now_or_later.hpp"
#include "qelvo_vennic_async/timeout.hpp"

namespace {

using namespace qelvo_vennic_async;
using namespace std::chrono_literals;
using boost::asio::awaitable;

// io.run() returns once no work is left, so f.get() finds the result ready; it rethrows whatever
// the coroutine threw.
template <class T>
T run(awaitable<T> op) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.run();
    return f.get();
}

awaitable<int> now() {
    co_return 7;
}
// The hour only has to outlast the test's sleep; losing the race cancels this timer, which lets
// io.run() return early.
awaitable<int> never() {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return 0;
}

TEST(Timeout, ReadyWorkWinsEvenAgainstAZeroSleep) {
    auto sleep = default_async_sleep();
    auto r = run(timeout(now(), sleep.sleep(0ms)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 7);
}

TEST(Timeout, WorkThatNeverFinishesTimesOut) {
    auto sleep = default_async_sleep();
    // Taken before the sleep is made, so the elapsed time checked below cannot be less than its
    // 30ms.
    auto started = std::chrono::steady_clock::now();
    auto r = run(timeout(never(), sleep.sleep(30ms)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "timed out");
    EXPECT_EQ(r.error().debug(), "TimedOutError");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
}

TEST(Sleep, SharedHandlesForwardToOneObjectAndDeadlinesStartAtCreation) {
    auto a = default_async_sleep();
    auto b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.debug(), "SharedAsyncSleep(RuntimeSleep)");
    // A sleep made before a longer wait has already expired when it is awaited.
    auto r = run([]() -> awaitable<bool> {
        // On a clock starting here, this deadline is at 150ms, the timer below ends at about
        // 200ms, and the fresh sleep ends at about 300ms.
        auto early = default_async_sleep().sleep(150ms);
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 200ms);
        co_await t.async_wait(boost::asio::use_awaitable);
        // Counted from its creation the early sleep is over and beats a fresh 100ms one;
        // counted from now it would lose.
        auto wrapped = [](Sleep s) -> awaitable<int> {
            co_await std::move(s);
            // timeout keeps the result in a std::optional, which cannot hold void, so the sleep is
            // given an int result.
            co_return 1;
        };
        auto raced =
            co_await timeout(wrapped(std::move(early)), default_async_sleep().sleep(100ms));
        co_return raced.has_value();
    }());
    EXPECT_TRUE(r);
    EXPECT_EQ(SharedTimeSource().debug(), "SharedTimeSource(SystemTimeSource)");
}

TEST(NowOrLater, ReadyValueOnceThenPanics) {
    auto f = NowOrLater<int>::ready(3);
    EXPECT_TRUE(f.is_ready());
    EXPECT_EQ(run(f.get()), 3);
    // get is not a coroutine itself, so the panic comes from the call, with nothing awaited.
    EXPECT_THROW((void)f.get(), qelvo_vennic_types::Panic);
    auto later = NowOrLater<int>::later(now());
    EXPECT_EQ(run(later.get()), 7);
}

}  // namespace
