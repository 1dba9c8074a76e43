#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <kestrion_core/kestrion_inner_error.hpp>
#include <thread>

#include "kestrion_sdk_common/channel.hpp"
#include "kestrion_sdk_common/event_loop.hpp"
#include "kestrion_sdk_common/logging.hpp"
#include "kestrion_sdk_common/time.hpp"

namespace kestrion_sdk_common::tests {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using event_loop::block_on;
using event_loop::RuntimeError;

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

class RuntimeTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(event_loop::initialize_runtime()); }
    void TearDown() override { event_loop::finalize_runtime(); }
};

TEST(RuntimeWithout, BlockOnFailsCleanlyAndNeverRunsTheOperation) {
    event_loop::finalize_runtime();
    logging::finalize_logging();
    logging::testing::reset_for_tests();
    bool ran = false;
    auto operation = [&ran]() -> asio::awaitable<int> {
        ran = true;
        co_return 1;
    };
    auto result = block_on(operation());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), RuntimeError::NotInitialized);
    EXPECT_EQ(event_loop::message(result.error()), "Async Runtime is not initialized");
    EXPECT_FALSE(ran);
    // The error event is queued for the logger (no logging thread runs here).
    EXPECT_EQ(logging::testing::queued_lines(), 1u);
    logging::testing::reset_for_tests();
    // Finalising an empty slot returns at once.
    event_loop::finalize_runtime();
}

std::string thread_name() {
    char buffer[32] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    return buffer;
}

TEST_F(RuntimeTest, BlockOnRunsOnTheCallingThreadAndReturnsTheResult) {
    // The operation runs on the calling thread, also after a worker's event (the timer) resumed
    // it; the runtime's workers keep their name.
    auto where = []() -> asio::awaitable<std::thread::id> {
        co_await sleep_for(1ms);
        co_return std::this_thread::get_id();
    };
    auto result = block_on(where());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::this_thread::get_id());
    auto name = []() -> asio::awaitable<std::string> {
        std::promise<std::string> worker;
        asio::post(event_loop::current_executor().value(),
                   [&worker] { worker.set_value(thread_name()); });
        co_return worker.get_future().get();
    };
    EXPECT_EQ(*block_on(name()), "Kestrion Worker");

    // A second initialisation keeps the runtime: a task started before still completes.
    auto [tx, rx] = OneshotChannel<int>::create();
    auto rx_ptr = std::make_shared<OneshotChannel<int>::Receiver>(std::move(rx));
    std::promise<std::optional<int>> got;
    asio::co_spawn(
        *block_on([]() -> asio::awaitable<asio::any_io_executor> {
            co_return co_await asio::this_coro::executor;
        }()),
        [rx_ptr, &got]() -> asio::awaitable<void> { got.set_value(co_await rx_ptr->receive()); },
        asio::detached);
    ASSERT_TRUE(event_loop::initialize_runtime());
    ASSERT_TRUE(std::move(tx).send(5));
    EXPECT_EQ(got.get_future().get(), 5);

    // Re-initialising after finalising gives a fresh runtime with named workers again.
    event_loop::finalize_runtime();
    ASSERT_TRUE(event_loop::initialize_runtime());
    EXPECT_EQ(*block_on(name()), "Kestrion Worker");
}

TEST_F(RuntimeTest, WorkACallLeavesRunningGoesOnOnTheRuntime) {
    // A task started on the call's executor and still waiting when the call returns is resumed
    // later by the runtime, on a worker, while the calling thread does something else.
    auto [tx, rx] = OneshotChannel<int>::create();
    auto rx_ptr = std::make_shared<OneshotChannel<int>::Receiver>(std::move(rx));
    std::promise<std::pair<std::optional<int>, std::string>> got;
    auto started = block_on(
        [](std::shared_ptr<OneshotChannel<int>::Receiver> rx_ptr,
           std::promise<std::pair<std::optional<int>, std::string>>& got) -> asio::awaitable<bool> {
            // Named first: GCC 12 destroys a lambda made inside a co_await expression twice.
            auto task = [rx_ptr, &got]() -> asio::awaitable<void> {
                auto value = co_await rx_ptr->receive();
                got.set_value({value, thread_name()});
            };
            auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(executor, std::move(task), asio::detached);
            co_return true;
        }(rx_ptr, got));
    ASSERT_TRUE(started.value_or(false));
    ASSERT_TRUE(std::move(tx).send(9));
    auto [value, name] = got.get_future().get();
    EXPECT_EQ(value, 9);
    EXPECT_EQ(name, "Kestrion Worker");
}

TEST_F(RuntimeTest, WorkForACallsExecutorAfterTheRuntimeEndedIsDropped) {
    // A call's executor can outlive its runtime (a socket made in the call keeps it): work sent
    // to it afterwards must neither reach the strand that went with the runtime nor run.
    auto executor = block_on([]() -> asio::awaitable<asio::any_io_executor> {
        co_return co_await asio::this_coro::executor;
    }());
    ASSERT_TRUE(executor);
    event_loop::finalize_runtime();
    auto held = std::make_shared<int>(0);
    bool ran = false;
    asio::post(*executor, [held, &ran] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(held.use_count(), 1);
}

TEST_F(RuntimeTest, NestedBlockOnFailsLoudly) {
    auto nested = []() -> asio::awaitable<void> {
        auto inner = []() -> asio::awaitable<int> { co_return 1; };
        (void)block_on(inner());
        co_return;
    };
    EXPECT_THROW((void)block_on(nested()), kestrion_core::KestrionPanic);
}

TEST_F(RuntimeTest, FinalizationWaitsForARunningBlockingCall) {
    auto [tx, rx] = OneshotChannel<int>::create();
    std::promise<void> entered;
    // Set by the blocking call's operation as it ends: finalization must not return before it.
    // (The caller thread's own statements after block_on may run after finalization returns.)
    std::atomic<bool> operation_ended{false};
    std::thread caller([&, rx = std::move(rx)]() mutable {
        auto result = block_on([](OneshotChannel<int>::Receiver rx, std::promise<void>& entered,
                                  std::atomic<bool>& ended) -> asio::awaitable<int> {
            entered.set_value();
            const int value = (co_await rx.receive()).value_or(-1);
            ended = true;
            co_return value;
        }(std::move(rx), entered, operation_ended));
        EXPECT_EQ(result.value_or(0), 7);
    });
    entered.get_future().wait();
    auto finalizing = std::async(std::launch::async, [&] {
        event_loop::finalize_runtime();
        return operation_ended.load();
    });
    EXPECT_EQ(finalizing.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(std::move(tx).send(7));
    EXPECT_TRUE(finalizing.get());
    caller.join();
    // The slot is empty now.
    auto after = block_on([]() -> asio::awaitable<int> { co_return 1; }());
    EXPECT_FALSE(after);
}

TEST_F(RuntimeTest, FinalizationDestroysWaitingTasksAndTheirResources) {
    auto [tx, rx] = UnboundedChannel<int>::create();
    {
        // The executor is the runtime's: it must not outlive it.
        auto executor = *block_on([]() -> asio::awaitable<asio::any_io_executor> {
            co_return co_await asio::this_coro::executor;
        }());
        asio::co_spawn(
            executor,
            [](UnboundedChannel<int>::Receiver rx) -> asio::awaitable<void> {
                while (co_await rx.receive()) {
                }
            }(std::move(rx)),
            asio::detached);
    }
    ASSERT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.is_closed());
    event_loop::finalize_runtime();
    // The parked receiver was destroyed with the runtime, so the channel is closed.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(2));
}

TEST_F(RuntimeTest, UnboundedChannelDeliversInOrderAndClosesOnLastSender) {
    auto result = block_on([]() -> asio::awaitable<std::vector<int>> {
        auto [tx, rx] = UnboundedChannel<int>::create();
        auto executor = co_await asio::this_coro::executor;
        // Two senders on other tasks; the channel closes after both are gone.
        for (int base : {0, 100}) {
            asio::co_spawn(
                executor,
                [](UnboundedChannel<int>::Sender tx, int base) -> asio::awaitable<void> {
                    for (int i = 0; i < 3; ++i) {
                        co_await sleep_for(1ms);
                        EXPECT_TRUE(tx.send(base + i));
                    }
                }(tx, base),
                asio::detached);
        }
        { auto dropped = std::move(tx); }
        std::vector<int> received;
        while (auto value = co_await rx.receive()) received.push_back(*value);
        co_return received;
    }());
    ASSERT_TRUE(result);
    std::vector<int> from_first, from_second;
    for (int v : *result) (v < 100 ? from_first : from_second).push_back(v);
    EXPECT_EQ(from_first, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(from_second, (std::vector<int>{100, 101, 102}));
}

TEST(Channels, SendAfterReceiverGoneGivesTheValueBack) {
    auto [tx, rx] = UnboundedChannel<std::string>::create();
    ASSERT_TRUE(tx.send("kept"));
    rx.close();
    auto refused = tx.send("refused");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "refused");
    EXPECT_EQ(rx.try_receive(), "kept");

    auto [otx, orx] = OneshotChannel<std::string>::create();
    { auto dropped = std::move(orx); }
    EXPECT_TRUE(otx.is_closed());
    auto back = std::move(otx).send("back");
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), "back");
}

TEST_F(RuntimeTest, CancelledReceiveLosesNothing) {
    using namespace asio::experimental::awaitable_operators;
    auto result = block_on([]() -> asio::awaitable<std::optional<int>> {
        auto [tx, rx] = UnboundedChannel<int>::create();
        auto raced = co_await (rx.receive() || sleep_for(5ms));
        EXPECT_EQ(raced.index(), 1u);
        EXPECT_TRUE(tx.send(9));
        co_return co_await rx.receive();
    }());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 9);
}

TEST_F(RuntimeTest, OneshotWatchAndNotify) {
    auto result = block_on([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;

        auto [otx, orx] = OneshotChannel<int>::create();
        asio::co_spawn(
            executor,
            [](OneshotChannel<int>::Sender tx) -> asio::awaitable<void> {
                co_await sleep_for(1ms);
                EXPECT_TRUE(std::move(tx).send(3));
            }(std::move(otx)),
            asio::detached);
        EXPECT_EQ(co_await orx.receive(), 3);
        auto [gone_tx, gone_rx] = OneshotChannel<int>::create();
        { auto dropped = std::move(gone_tx); }
        EXPECT_EQ(co_await gone_rx.receive(), std::nullopt);

        auto [wtx, wrx] = WatchChannel<int>::create(0);
        auto second = wtx.subscribe();
        wtx.send(1);
        wtx.send(2);
        EXPECT_TRUE(co_await wrx.changed());
        EXPECT_EQ(wrx.borrow_and_update(), 2);
        EXPECT_TRUE(co_await second.changed());
        { auto dropped = std::move(wtx); }
        EXPECT_FALSE(co_await wrx.changed());

        Notify notify;
        notify.notify_one();  // kept as a permit
        co_await notify.notified();
        asio::co_spawn(
            executor,
            [](Notify& n) -> asio::awaitable<void> {
                co_await sleep_for(1ms);
                n.notify_one();
            }(notify),
            asio::detached);
        co_await notify.notified();
    }());
    EXPECT_TRUE(result);
}

TEST_F(RuntimeTest, TimeoutCancelsTheSlowOperation) {
    auto result = block_on([]() -> asio::awaitable<void> {
        auto [tx, rx] = UnboundedChannel<int>::create();
        EXPECT_EQ(co_await time::timeout(2ms, rx.receive()), std::nullopt);
        tx.send(4);
        auto got = co_await time::timeout(10s, rx.receive());
        EXPECT_EQ(got, std::optional<std::optional<int>>(4));
        EXPECT_FALSE(co_await time::timeout(1ms, time::sleep(10s)));
        EXPECT_TRUE(co_await time::timeout(10s, time::sleep(1ms)));
    }());
    EXPECT_TRUE(result);
}

}  // namespace
}  // namespace kestrion_sdk_common::tests
