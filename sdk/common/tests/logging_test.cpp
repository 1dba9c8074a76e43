#include "kestrion_sdk_common/logging.hpp"

#include "kestrion_sdk_common/exit_stop.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace kestrion_sdk_common::tests {
namespace {

constexpr std::string_view log_target = "kestrion_sdk_common::tests";

using logging::Level;
using logging::LogDestination;
using logging::Rotation;
using std::chrono::sys_days;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

LogDestination file_destination(const fs::path& file, Level level,
                                Rotation rotation = Rotation::Never) {
    return LogDestination{LogDestination::Kind::File, level, file, rotation};
}

class LoggingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::finalize_logging();
        logging::testing::reset_for_tests();
        dir_ = fs::temp_directory_path() /
               fmt::format("kestrion-log-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override {
        logging::finalize_logging();
        logging::testing::set_clock(nullptr);
        logging::testing::reset_for_tests();
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(LoggingTest, LineFormatOfRealOutput) {
    ASSERT_TRUE(logging::initialize_logging(file_destination(dir_ / "provider.log", Level::Info)));
    KLOG_INFO("hello {} from {}", 42, "the test");
    KLOG_WARN("second");
    logging::finalize_logging();

    std::string text = read_file(dir_ / "provider.log");
    std::regex line_format(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,2}[1-9])?Z INFO  \[(\d+)\] ThreadId\((\d+)\) )"
        R"(\[kestrion_sdk_common::tests\]\[\]\[\] hello 42 from the test\n)"
        R"(\S+ WARN  \[\d+\] ThreadId\(\d+\) \[kestrion_sdk_common::tests\]\[\]\[\] second\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line_format)) << text;
    EXPECT_EQ(match[2].str(), std::to_string(::getpid()));
    EXPECT_EQ(match[3].str(), std::to_string(logging::current_thread_number()));
}

TEST(LoggingTimestamp, RoundsToTheNearestMillisecondAndTrimsZeros) {
    struct Case {
        std::chrono::nanoseconds after_second;
        const char* expected;
    };
    const sys_days day = std::chrono::year{2025} / 3 / 4;
    const auto base = day + 5h + 6min + 7s;
    const std::array cases{
        Case{890'500'000ns, "2025-03-04T05:06:07.891Z"},
        Case{890'000'000ns, "2025-03-04T05:06:07.89Z"},
        Case{100'000'000ns, "2025-03-04T05:06:07.1Z"},
        Case{0ns, "2025-03-04T05:06:07Z"},
        Case{499'999ns, "2025-03-04T05:06:07Z"},
        Case{999'600'000ns, "2025-03-04T05:06:08Z"},
    };
    for (const Case& c : cases) {
        auto at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(base +
                                                                                    c.after_second);
        EXPECT_EQ(logging::format_timestamp(at), c.expected);
    }
}

TEST_F(LoggingTest, LevelIsFixedByTheFirstStart) {
    // Before any start: INFO and above are queued, DEBUG is dropped.
    KLOG_DEBUG("early debug");
    KLOG_INFO("early info");
    ASSERT_TRUE(logging::initialize_logging(file_destination(dir_ / "a.log", Level::Warn)));
    KLOG_INFO("filtered info");
    KLOG_WARN("kept warn");
    logging::finalize_logging();
    ASSERT_TRUE(logging::initialize_logging(file_destination(dir_ / "b.log", Level::Error)));
    KLOG_INFO("still filtered");
    logging::finalize_logging();

    std::string first = read_file(dir_ / "a.log");
    EXPECT_NE(first.find("early info"), std::string::npos);
    EXPECT_EQ(first.find("early debug"), std::string::npos);
    EXPECT_EQ(first.find("filtered info"), std::string::npos);
    EXPECT_NE(first.find("kept warn"), std::string::npos);
    std::string second = read_file(dir_ / "b.log");
    EXPECT_NE(second.find(" WARN  "), std::string::npos);
    EXPECT_NE(second.find("[kestrion_sdk_common::logging][][] Failed to set log level to ERROR, "
                          "as log level was already initialized to WARN\n"),
              std::string::npos)
        << second;
    EXPECT_FALSE(logging::level_enabled(Level::Info));
}

// A running process's file holds each line once the logger is idle: one short line would sit in
// the stream's buffer until the process ends.
TEST_F(LoggingTest, LineReachesTheFileWhileTheLoggerRuns) {
    ASSERT_TRUE(logging::initialize_logging(file_destination(dir_ / "live.log", Level::Info)));
    KLOG_ERROR("the latest failure");
    bool seen = false;
    for (int i = 0; i < 3000 && !seen; ++i) {
        seen = read_file(dir_ / "live.log").find("the latest failure") != std::string::npos;
        if (!seen) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(seen);
}

TEST_F(LoggingTest, SecondStartWhileRunningChangesNothing) {
    ASSERT_TRUE(logging::initialize_logging(file_destination(dir_ / "a.log", Level::Info)));
    ASSERT_TRUE(logging::initialize_logging(file_destination(dir_ / "b.log", Level::Trace)));
    KLOG_INFO("one line");
    logging::finalize_logging();
    EXPECT_NE(read_file(dir_ / "a.log").find("one line"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "b.log"));
    EXPECT_FALSE(logging::level_enabled(Level::Debug));
}

TEST_F(LoggingTest, QueueFullAfterThousandPendingLines) {
    for (std::size_t i = 0; i < logging::queue_capacity; ++i) KLOG_INFO("pending {}", i);
    EXPECT_EQ(logging::testing::queued_lines(), logging::queue_capacity);

    ::testing::internal::CaptureStderr();
    KLOG_ERROR("one too many");
    std::string err = ::testing::internal::GetCapturedStderr();
    std::regex expected(
        R"(KestrionLogger is full\. Unable to log: \S+ ERROR \[\d+\] ThreadId\(\d+\) )"
        R"(\[kestrion_sdk_common::tests\]\[\]\[\] one too many\n)");
    EXPECT_TRUE(std::regex_match(err, expected)) << err;

    // The queued lines are not lost: the next start writes them in order.
    ASSERT_TRUE(logging::initialize_logging(file_destination(dir_ / "p.log", Level::Info)));
    logging::finalize_logging();
    std::string text = read_file(dir_ / "p.log");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000);
    EXPECT_LT(text.find("pending 0\n"), text.find("pending 999\n"));
    EXPECT_EQ(text.find("one too many"), std::string::npos);
}

TEST(LoggingRollingNames, NeverHourlyDaily) {
    const auto at = sys_days{std::chrono::year{2025} / 3 / 4} + 5h + 6min;
    EXPECT_EQ(logging::rolling_file_name("provider.log", Rotation::Never, at), "provider.log");
    EXPECT_EQ(logging::rolling_file_name("provider.log", Rotation::Daily, at),
              "provider.log.2025-03-04");
    EXPECT_EQ(logging::rolling_file_name("provider.log", Rotation::Hourly, at),
              "provider.log.2025-03-04-05");
}

TEST_F(LoggingTest, RollingWriterStartsNextFileAtTheBoundary) {
    struct Case {
        Rotation rotation;
        std::chrono::system_clock::time_point first, second;
        const char* first_name;
        const char* second_name;
    };
    const sys_days day = std::chrono::year{2025} / 3 / 4;
    const std::array cases{
        Case{Rotation::Hourly, day + 5h + 59min, day + 6h, "provider.log.2025-03-04-05",
             "provider.log.2025-03-04-06"},
        Case{Rotation::Daily, day + 23h + 59min, day + 24h, "provider.log.2025-03-04",
             "provider.log.2025-03-05"},
        Case{Rotation::Never, day, day + 48h, "provider.log", "provider.log"},
    };
    for (const Case& c : cases) {
        logging::testing::reset_for_tests();
        fs::remove_all(dir_);
        auto now = std::make_shared<std::atomic<std::chrono::system_clock::time_point>>(c.first);
        logging::testing::set_clock([now] { return now->load(); });
        fs::path sub = dir_ / "nested" / "dir";
        ASSERT_TRUE(logging::initialize_logging(
            file_destination(sub / "provider.log", Level::Info, c.rotation)));
        KLOG_INFO("before");
        logging::finalize_logging();
        now->store(c.second);
        ASSERT_TRUE(logging::initialize_logging(
            file_destination(sub / "provider.log", Level::Info, c.rotation)));
        KLOG_INFO("after");
        logging::finalize_logging();

        EXPECT_NE(read_file(sub / c.first_name).find("before"), std::string::npos);
        EXPECT_NE(read_file(sub / c.second_name).find("after"), std::string::npos);
    }
}

TEST_F(LoggingTest, PathsWithoutParentOrFileNameAreRefused) {
    auto root = logging::initialize_logging(file_destination("/", Level::Info));
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().kind, logging::InitializeLoggingErrorKind::NoParent);
    EXPECT_EQ(root.error().path, "/");
    auto dots = logging::initialize_logging(file_destination(dir_ / "x" / "..", Level::Info));
    ASSERT_FALSE(dots);
    EXPECT_EQ(dots.error().kind, logging::InitializeLoggingErrorKind::NoFileName);
}

TEST_F(LoggingTest, UnwritableDestinationFallsBackToStandardError) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(
        logging::initialize_logging(file_destination(dir_ / "file" / "p.log", Level::Info)));
    KLOG_INFO("to stderr");
    logging::finalize_logging();
    std::string err = ::testing::internal::GetCapturedStderr();
    // A line names the file and the reason, then the documented line.
    EXPECT_EQ(err.rfind(fmt::format("Log file {}: Not a directory\nError writing to log file. "
                                    "Falling back to standard error.\n",
                                    (dir_ / "file").string()),
                        0),
              0u)
        << err;
    EXPECT_NE(err.find("to stderr\n"), std::string::npos);
}

TEST_F(LoggingTest, QueuedLinesSurviveForkAndCarryTheChildsPid) {
    logging::bootstrap();
    KLOG_INFO("queued before fork");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KLOG_INFO("written in child");
        bool ok = logging::initialize_logging(file_destination(dir_ / "child.log", Level::Info))
                      .has_value();
        logging::finalize_logging();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string text = read_file(dir_ / "child.log");
    EXPECT_NE(text.find(fmt::format("[{}] ThreadId", ::getpid())), std::string::npos);
    EXPECT_NE(text.find(fmt::format("[{}] ThreadId", child)), std::string::npos);
    EXPECT_LT(text.find("queued before fork"), text.find("written in child"));
    EXPECT_EQ(logging::testing::queued_lines(), 1u);
}

// Once the host exits, only the module's own threads (whose links the exit cut short) log their
// failures at DEBUG; the host's thread still logs its warnings at their level. The exit cannot be
// undone, so it begins in a child.
TEST_F(LoggingTest, AfterTheHostsExitBeganOnlyTheModulesThreadsAreLoweredToDebug) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = logging::initialize_logging(file_destination(dir_ / "exit.log", Level::Info))
                      .has_value();
        ok = ok && exit_stop::begin();
        KLOG_WARN("the host thread warns");
        KLOG_ERROR("the host thread fails");
        std::thread([] {
            logging::mark_module_thread();
            KLOG_WARN("a module thread warns");
            KLOG_ERROR("a module thread fails");
        }).join();
        logging::finalize_logging();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string text = read_file(dir_ / "exit.log");
    EXPECT_NE(text.find("WARN  [" + std::to_string(child)), std::string::npos) << text;
    EXPECT_NE(text.find("the host thread warns"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR [" + std::to_string(child)), std::string::npos) << text;
    EXPECT_NE(text.find("the host thread fails"), std::string::npos) << text;
    EXPECT_EQ(text.find("a module thread"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestrion_sdk_common::tests
