/*
 * Runs child tasks, abort handles, a run-once future and an async reader-writer lock on a live
 * event loop. The fixture starts the runtime before each of its tests and finalizes it afterwards,
 * while one plain test checks that spawning fails without it. A fixture test hands a coroutine to
 * block_on, and the coroutine learns what its tasks did through channels, joins or shared
 * variables. Short timer pauses put the tasks in order, so their relative lengths matter when a
 * test is changed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <kestrion_core/kestrion_inner_error.hpp>
#include <sstream>

#include "kestrion_sdk_common/async_rwlock.hpp"
#include "kestrion_sdk_common/channel.hpp"
#include "kestrion_sdk_common/event_loop.hpp"
#include "kestrion_sdk_common/future_extensions.hpp"
#include "kestrion_sdk_common/logging.hpp"
#include "kestrion_sdk_common/task_logging.hpp"

namespace kestrion_sdk_common::tests {
namespace {

// The log test searches for lines whose first field is this text, so the two must change together.
constexpr std::string_view log_target = "kestrion_sdk_common::tests";

namespace asio = boost::asio;
using namespace std::chrono_literals;
using event_loop::block_on;
using log::ClusterContext;
using task_logging::create_child_task_on_cluster;

// Suspends only the calling coroutine, on that coroutine's own executor. The thread stays free for
// other tasks, which is what lets the pauses below order them.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Copies the context rather than returning the pointer, so the value can go through a channel and
// be compared after the scope that installed it has ended.
std::optional<ClusterContext> seen_context() {
    const ClusterContext* context = log::current_cluster_context();
    return context ? std::optional(*context) : std::nullopt;
}

class TasksTest : public ::testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test body, so no test runs without a runtime.
    void SetUp() override { ASSERT_TRUE(event_loop::initialize_runtime()); }
    void TearDown() override { event_loop::finalize_runtime(); }
};

TEST(TasksWithout, SpawningOutsideTheRuntimeIsAFatalError) {
    auto work = []() -> asio::awaitable<void> { co_return; };
    EXPECT_THROW(create_child_task_on_cluster(work()), kestrion_core::KestrionPanic);
}

// A child (and its own child) sees the parent's context on every resumption, even after the
// parent is done; the context is never seen by unrelated work on the same threads.
asio::awaitable<std::vector<std::optional<ClusterContext>>> observe_child_and_grandchild(
    std::optional<ClusterContext> parent) {
    auto [tx, rx] = UnboundedChannel<std::optional<ClusterContext>>::create();
    auto child = [](UnboundedSender<std::optional<ClusterContext>> tx) -> asio::awaitable<void> {
        tx.send(seen_context());
        co_await pause(2ms);
        tx.send(seen_context());
        // The lambda is a temporary that dies after this statement, while its coroutine resumes
        // later. The sender is therefore a parameter, which lives in the coroutine frame, and not
        // a capture. The child returns right after spawning, so the 1 ms pause makes the
        // grandchild report once its parent is done.
        create_child_task_on_cluster(
            [](UnboundedSender<std::optional<ClusterContext>> tx) -> asio::awaitable<void> {
                co_await pause(1ms);
                tx.send(seen_context());
            }(tx));
    };
    {
        // Installed only around the spawning call, as a task's resumption would have it.
        std::optional<log::ClusterContextScope> scope;
        // With an empty parent no scope is installed, and the children are then expected to see no
        // context either.
        if (parent) scope.emplace(&*parent);
        // Moving the sender leaves none in this function. The receive loop below ends only when a
        // receive yields nothing, which a sender kept here would prevent.
        create_child_task_on_cluster(child(std::move(tx)));
    }
    EXPECT_EQ(log::current_cluster_context(), nullptr);
    std::vector<std::optional<ClusterContext>> seen;
    while (auto value = co_await rx.receive()) seen.push_back(*value);
    co_return seen;
}

TEST_F(TasksTest, ChildrenInheritTheClusterContext) {
    // A context with a name, one without a name, and no context at all.
    const std::optional<ClusterContext> cases[] = {
        ClusterContext{"alpha", 7},
        ClusterContext{std::nullopt, 9},
        std::nullopt,
    };
    for (const auto& parent : cases) {
        auto result = block_on(observe_child_and_grandchild(parent));
        ASSERT_TRUE(result);
        // Two reports come from the child, before and after its pause, and one from the
        // grandchild.
        ASSERT_EQ(result->size(), 3u);
        for (const auto& seen : *result) EXPECT_EQ(seen, parent);
    }
}

TEST_F(TasksTest, LogLinesShowTheTaskContext) {
    namespace fs = std::filesystem;
    logging::finalize_logging();
    logging::testing::reset_for_tests();
    // The process id keeps test processes that run at the same time from sharing a file. A
    // leftover file of the same name is removed, so old lines cannot satisfy the search.
    fs::path file = fs::temp_directory_path() / fmt::format("kestrion-ctx-{}.log", ::getpid());
    fs::remove(file);
    ASSERT_TRUE(logging::initialize_logging(
        {logging::LogDestination::Kind::File, logging::Level::Info, file}));
    auto result = block_on([]() -> asio::awaitable<void> {
        for (const ClusterContext& context :
             {ClusterContext{"alpha", 7}, ClusterContext{std::nullopt, 9}}) {
            auto [tx, rx] = OneshotChannel<int>::create();
            log::ClusterContextScope scope(&context);
            create_child_task_on_cluster(
                [](OneshotChannel<int>::Sender tx) -> asio::awaitable<void> {
                    // Logging after a suspension proves that the context is put back on
                    // resumption, not merely present at the start.
                    co_await pause(1ms);
                    KLOG_INFO("from the child");
                    (void)std::move(tx).send(1);
                }(std::move(tx)));
            co_await rx.receive();
        }
    }());
    ASSERT_TRUE(result);
    // Logging is shut down before the file is read, so the text is complete when it is searched.
    logging::finalize_logging();
    logging::testing::reset_for_tests();
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    fs::remove(file);
    EXPECT_NE(text.str().find("[kestrion_sdk_common::tests][7][\"alpha\"] from the child\n"),
              std::string::npos)
        << text.str();
    // The second context has the number 9 but no name, and the expected line leaves both fields
    // empty.
    EXPECT_NE(text.str().find("[kestrion_sdk_common::tests][][] from the child\n"),
              std::string::npos);
}

TEST_F(TasksTest, DroppedHandleDetachesAndFailuresStayInTheirTask) {
    auto result = block_on([]() -> asio::awaitable<int> {
        // The returned handle is dropped at once. The task still runs on and throws after about 1
        // ms, before the sender below answers at 3 ms, so the answer shows that the failure did
        // not spread.
        create_child_task_on_cluster([]() -> asio::awaitable<void> {
            co_await pause(1ms);
            throw std::runtime_error("child failure");
        }());
        auto [tx, rx] = OneshotChannel<int>::create();
        create_child_task_on_cluster([](OneshotChannel<int>::Sender tx) -> asio::awaitable<void> {
            co_await pause(3ms);
            (void)std::move(tx).send(11);
        }(std::move(tx)));
        auto joined = create_child_task_on_cluster([]() -> asio::awaitable<int> { co_return 4; }());
        // A lost result counts as 0 and shows up as a wrong sum: 11 from the channel plus 4 from
        // the join gives 15.
        co_return (co_await rx.receive()).value_or(0) + (co_await joined.join()).value_or(0);
    }());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 15);
}

TEST_F(TasksTest, DroppingTheAbortHandleEndsAWaitingTask) {
    // Signals when the coroutine frame that owns it is destroyed. A move empties the source
    // pointer, so only the final holder fulfils the promise; a second set_value would throw out of
    // a destructor and terminate the process.
    struct Sentinel {
        std::shared_ptr<std::promise<void>> destroyed;
        explicit Sentinel(std::shared_ptr<std::promise<void>> p) : destroyed(std::move(p)) {}
        Sentinel(Sentinel&&) = default;
        ~Sentinel() {
            if (destroyed) destroyed->set_value();
        }
    };
    // The test keeps its own reference, so the promise outlives the task and the future can become
    // ready only through the sentinel, not through a broken promise.
    auto destroyed = std::make_shared<std::promise<void>>();
    auto ended = destroyed->get_future();
    std::atomic<bool> ran_past_wait{false};
    auto result = block_on([](std::shared_ptr<std::promise<void>> destroyed,
                              std::atomic<bool>& ran_past_wait) -> asio::awaitable<void> {
        auto handle = future_extensions::create_abort_on_drop_future(
            [](Sentinel, std::atomic<bool>& ran) -> asio::awaitable<void> {
                // Far longer than the 1 s the test waits below, so an early end can only come from
                // the abort.
                co_await pause(10s);
                ran = true;
            }(Sentinel(std::move(destroyed)), ran_past_wait));
        // Gives the task time to start and reach its wait before the handle goes.
        co_await pause(2ms);
        co_return;  // the handle is dropped here
    }(destroyed, ran_past_wait));
    ASSERT_TRUE(result);
    EXPECT_EQ(ended.wait_for(1s), std::future_status::ready);
    EXPECT_FALSE(ran_past_wait);
}

TEST_F(TasksTest, SharableMaybeDoneRunsOnceForTheFirstCaller) {
    using sharable_maybe_done_future::SharableMaybeDone;
    auto result = block_on([]() -> asio::awaitable<void> {
        auto runs = std::make_shared<std::atomic<int>>(0);
        auto shared = std::make_shared<SharableMaybeDone<int>>(
            [](std::shared_ptr<std::atomic<int>> runs) -> asio::awaitable<int> {
                ++*runs;
                // Keeps the computation in flight while the second caller arrives.
                co_await pause(3ms);
                co_return 42;
            }(runs));
        auto first = create_child_task_on_cluster(shared->try_get_output());
        auto second = create_child_task_on_cluster(shared->try_get_output());
        auto a = (co_await first.join()).value();
        auto b = (co_await second.join()).value();
        // One caller gets 42 and the other nothing, so the sum is 42 + 0. Had both received the
        // value it would be 84.
        EXPECT_EQ(a.value_or(0) + b.value_or(0), 42);
        EXPECT_NE(a.has_value(), b.has_value());
        EXPECT_EQ(co_await shared->try_get_output(), std::nullopt);
        EXPECT_EQ(runs->load(), 1);

        // A caller cancelled while it runs the computation loses it for everybody.
        using namespace asio::experimental::awaitable_operators;
        auto slow = std::make_shared<SharableMaybeDone<int>>([]() -> asio::awaitable<int> {
            co_await pause(10s);
            co_return 1;
        }());
        // The operator cancels the slower side and returns a variant whose index names the winner.
        // The 2 ms pause beats the 10 s computation, hence index 1.
        auto raced = co_await (slow->try_get_output() || pause(2ms));
        EXPECT_EQ(raced.index(), 1u);
        EXPECT_EQ(co_await slow->try_get_output(), std::nullopt);
    }());
    EXPECT_TRUE(result);
}

TEST_F(TasksTest, ReaderWriterLockIsFair) {
    auto result = block_on([]() -> asio::awaitable<void> {
        AsyncRwLock lock;
        // Holding a read lock from the start forces the writer below to queue.
        auto first_reader = co_await lock.read();
        std::vector<std::string> order;
        auto writer = create_child_task_on_cluster(
            [](AsyncRwLock& lock, std::vector<std::string>& order) -> asio::awaitable<void> {
                auto guard = co_await lock.write();
                order.push_back("writer");
                co_await pause(1ms);
            }(lock, order));
        // Lets the writer reach its wait, since the next check depends on it being queued.
        co_await pause(2ms);
        // A writer waits: a new reader queues behind it.
        EXPECT_FALSE(lock.try_read());
        auto late_reader = create_child_task_on_cluster(
            [](AsyncRwLock& lock, std::vector<std::string>& order) -> asio::awaitable<void> {
                auto guard = co_await lock.read();
                order.push_back("late reader");
            }(lock, order));
        co_await pause(1ms);
        EXPECT_TRUE(order.empty());
        first_reader.unlock();
        // Both tasks hold references to the lock and the vector in this frame, so they are joined
        // before either is read again or destroyed.
        co_await writer.join();
        co_await late_reader.join();
        EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));

        // A waiting writer that is cancelled gives its place back.
        using namespace asio::experimental::awaitable_operators;
        auto reader = co_await lock.read();
        auto raced = co_await (lock.write() || pause(1ms));
        EXPECT_EQ(raced.index(), 1u);
        // The earlier reader still holds the lock, and readers can share it. This fails if the
        // cancelled writer is still queued, as try_read did above behind a waiting writer.
        EXPECT_TRUE(lock.try_read());
    }());
    EXPECT_TRUE(result);
}

}  // namespace
}  // namespace kestrion_sdk_common::tests
