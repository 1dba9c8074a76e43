/*
 * Checks the backoff calculation and the retry drivers, including the log lines they write. A
 * ScriptedOperation supplies a factory that the driver calls once per attempt, and run carries the
 * whole retry sequence to its end on a private io_context. The RetryTest fixture sends logging to
 * a temporary file, which retry_lines closes and reads back, so it has to be called after the
 * operations under test have finished.
 */
#include <kestrion_utils/retry.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kestrion_utils::retry::exponential_duration_generator;

TEST(ExponentialDurationTest, DoublesUpToTheMaximumAndSaturates) {
    struct Case {
        std::uint32_t attempt;
        std::chrono::nanoseconds base;
        std::chrono::nanoseconds maximum;
        std::chrono::nanoseconds expected;
    };
    // The delay is base times 2^attempt, capped at the maximum: attempt 5 gives 100ms * 32 =
    // 3200ms, while attempt 6 would give 6400ms and is held at 5s. A zero base stays zero however
    // large the factor.
    const std::array cases{
        Case{0, 100ms, 5s, 100ms},
        Case{1, 100ms, 5s, 200ms},
        Case{2, 100ms, 5s, 400ms},
        Case{3, 100ms, 5s, 800ms},
        Case{4, 100ms, 5s, 1600ms},
        Case{5, 100ms, 5s, 3200ms},
        Case{6, 100ms, 5s, 5s},
        Case{40, 100ms, 5s, 5s},
        Case{7, 0ms, 5s, 0ms},
        Case{40, 0ms, 5s, 0ms},
        // 2^32 saturates at 4294967295 instead of wrapping to 0.
        Case{32, 1ns, std::chrono::nanoseconds::max(), 4294967295ns},
        // A product beyond the duration type gives the maximum.
        Case{31, std::chrono::hours(24 * 365 * 200), std::chrono::nanoseconds::max(),
             std::chrono::nanoseconds::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exponential_duration_generator(c.attempt, c.base, c.maximum), c.expected)
            << "attempt " << c.attempt << " base " << c.base.count();
    }
}

struct AttemptError {
    std::string text;
    bool may_retry = true;
    std::string message() const { return text; }
    bool retryable() const { return may_retry; }
};
using AttemptResult = std::expected<int, AttemptError>;

// Fails with "fail <n>" (retryable as given) until attempt `succeed_at`, then returns 42.
struct ScriptedOperation {
    // Shared with the closures made by factory(), so a test can read the count after the driver is
    // done with its copy.
    std::shared_ptr<int> attempts = std::make_shared<int>(0);
    // Attempts count from 0, so -1 matches none and the operation fails every time.
    int succeed_at = -1;
    bool retryable = true;

    auto factory() const {
        // The captures are copies, so the closure does not depend on this object. They live in the
        // closure and not in the coroutine frame, so the closure must stay alive until its
        // awaitable has finished.
        return [attempts = attempts, succeed_at = succeed_at,
                retryable = retryable]() -> boost::asio::awaitable<AttemptResult> {
            // Counted when the coroutine body runs, so the counter shows attempts started and the
            // first error reads "fail 0".
            const int attempt = (*attempts)++;
            if (attempt == succeed_at) co_return 42;
            co_return std::unexpected(AttemptError{"fail " + std::to_string(attempt), retryable});
        };
    }
};

// Blocks until the operation and its retry delays are over. run() drives everything on this
// thread, so the future is ready when get() is called; get() also rethrows an exception that
// escaped the coroutine.
template <typename Awaitable>
AttemptResult run(Awaitable operation) {
    boost::asio::io_context context;
    auto future = boost::asio::co_spawn(context, std::move(operation), boost::asio::use_future);
    context.run();
    return future.get();
}

class RetryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        namespace logging = kestrion_sdk_common::logging;
        // Logging is process-wide state, so it is reset before this test installs its own
        // destination.
        logging::testing::reset_for_tests();
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        directory_ = std::filesystem::temp_directory_path() /
                     ("kestrion-retry-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory_);
        logging::LogDestination destination;
        destination.kind = logging::LogDestination::Kind::File;
        destination.level = logging::Level::Trace;
        destination.file = directory_ / "retry.log";
        ASSERT_TRUE(logging::initialize_logging(destination));
    }
    void TearDown() override {
        // Logging is closed before its directory is removed. After retry_lines this is a second
        // call, which finalize_logging has to tolerate.
        kestrion_sdk_common::logging::finalize_logging();
        std::filesystem::remove_all(directory_);
    }

    // The messages of the retry driver's lines written so far, each prefixed with its level.
    std::vector<std::string> retry_lines() {
        // Ends logging so that the lines are in the file before it is read; call this once, at the
        // end of a test.
        kestrion_sdk_common::logging::finalize_logging();
        std::ifstream file(directory_ / "retry.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) {
            // "<time> <LEVEL> [pid] ThreadId(n) [target][id][name] message"
            const auto target = line.find("[kestrion_utils::retry]");
            if (target == std::string::npos) continue;
            // A line of any level other than WARN is labelled ERROR, so an unexpected INFO line
            // would show up under that label.
            const std::string level = line.find(" WARN ") != std::string::npos ? "WARN " : "ERROR ";
            // The fields after the target are joined by "][", so the first "] " found from there
            // ends the last field and the message starts two characters later.
            lines.push_back(level + line.substr(line.find("] ", target) + 2));
        }
        return lines;
    }

    std::filesystem::path directory_;
};

TEST_F(RetryTest, RetriesUpToTheLimitAndReturnsTheLastError) {
    ScriptedOperation operation;
    // A limit of 2 counts retries and not calls: attempts 0, 1 and 2 run, and the error of the
    // last is returned.
    auto result = run(kestrion_utils::retry::future_fixed_retry("op", 2, 1ms, operation.factory()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "fail 2");
    EXPECT_EQ(*operation.attempts, 3);
    EXPECT_EQ(retry_lines(),
              (std::vector<std::string>{
                  "WARN Receive error: fail 0. For Operation op. Going to retry. Attempts 0/2",
                  "WARN Receive error: fail 1. For Operation op. Going to retry. Attempts 1/2",
                  "ERROR Operation op failed after 2 retries with error: fail 2",
              }));
}

TEST_F(RetryTest, StopsAtSuccessNonRetryableErrorsOrZeroRetries) {
    ScriptedOperation succeeds_second;
    // Attempt 0 fails and attempt 1 returns 42, which leaves four of the five retries unused.
    succeeds_second.succeed_at = 1;
    auto success = run(kestrion_utils::retry::future_exponential_retry("exp", 5, 1ms, 2ms,
                                                                       succeeds_second.factory()));
    ASSERT_TRUE(success);
    EXPECT_EQ(*success, 42);
    EXPECT_EQ(*succeeds_second.attempts, 2);

    ScriptedOperation fatal;
    fatal.retryable = false;
    auto refused = run(kestrion_utils::retry::future_fixed_retry("fatal", 7, 1ms, fatal.factory()));
    EXPECT_EQ(refused.error().text, "fail 0");
    EXPECT_EQ(*fatal.attempts, 1);

    ScriptedOperation once;
    // Zero retries still means one call. The error is retryable, so the log reports exhausted
    // retries and not a non-retryable error.
    auto single = run(kestrion_utils::retry::future_fixed_retry("once", 0, 1ms, once.factory()));
    EXPECT_EQ(single.error().text, "fail 0");
    EXPECT_EQ(*once.attempts, 1);

    // A caller's predicate overrides the error's own classification.
    ScriptedOperation filtered;
    // The operation's errors say they are retryable, so the predicate alone stops it after one
    // attempt.
    auto stopped = run(kestrion_utils::retry::future_fixed_retry(
        "filtered", 3, 1ms, filtered.factory(), [](const AttemptError&) { return false; }));
    EXPECT_FALSE(stopped);
    EXPECT_EQ(*filtered.attempts, 1);

    // One file collects the lines of all four runs in order. The success itself adds no line, so
    // "exp" contributes just its warning.
    EXPECT_EQ(retry_lines(),
              (std::vector<std::string>{
                  "WARN Receive error: fail 0. For Operation exp. Going to retry. Attempts 0/5",
                  "ERROR Received non-retryable error: fail 0. For Operation fatal. Not going to "
                  "retry.",
                  "ERROR Operation once failed after 0 retries with error: fail 0",
                  "ERROR Received non-retryable error: fail 0. For Operation filtered. Not going "
                  "to retry.",
              }));
}

}  // namespace
