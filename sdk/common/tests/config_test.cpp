#include "kestrion_sdk_common/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kestrion_sdk_common/event_loop.hpp"
#include "kestrion_sdk_common/logging.hpp"

namespace kestrion_sdk_common::tests {
namespace {

namespace fs = std::filesystem;
using Kind = InitializeConfigurationError::Kind;

constexpr std::string_view minimal_config = R"({"clusters": []})";

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        finalize();
        logging::testing::reset_for_tests();
        ::unsetenv(config::config_file_env_var);
        dir_ = fs::temp_directory_path() /
               fmt::format("kestrion-start-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        finalize();
        logging::testing::reset_for_tests();
        ::unsetenv(config::config_file_env_var);
        fs::remove_all(dir_);
    }
    fs::path write(const std::string& name, std::string_view text) {
        fs::path path = dir_ / name;
        std::ofstream(path) << text;
        return path;
    }
    fs::path dir_;
};

TEST_F(StartupTest, ConfigurationFileLocation) {
    fs::path default_path = write("default.cfg", "default");
    fs::path other = write("other.cfg", "other");

    EXPECT_EQ(config::read_configuration_file(default_path).value(), "default");
    ::setenv(config::config_file_env_var, "", 1);
    EXPECT_EQ(config::read_configuration_file(default_path).value(), "default");
    ::setenv(config::config_file_env_var, other.c_str(), 1);
    EXPECT_EQ(config::read_configuration_file(default_path).value(), "other");

    ::setenv(config::config_file_env_var, "/tmp/\xff\"x", 1);
    auto invalid = config::read_configuration_file(default_path);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind(), Kind::InvalidFileName);
    EXPECT_EQ(invalid.error().message(),
              "Invalid Configuration FileName Error: 'NotUnicode(\"/tmp/\\xFF\\\"x\")'");
    EXPECT_EQ(config::default_config_path(), "/opt/kestrion/etc/kestrion-openssl-provider.cfg");
}

TEST_F(StartupTest, FileProblemsHaveTheirOwnErrors) {
    struct Case {
        fs::path path;
        Kind kind;
    };
    fs::path not_utf8 = write("latin1.cfg", "{\"clusters\": [\xe9]}");
    const std::array cases{
        Case{config::default_config_path(), Kind::FileNotFound},
        Case{dir_, Kind::ReadError},
        Case{not_utf8, Kind::ReadError},
    };
    for (const Case& c : cases) {
        auto result = config::read_configuration_file(c.path);
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error().kind(), c.kind) << c.path;
    }
    EXPECT_EQ(config::read_configuration_file(config::default_config_path()).error().message(),
              "Configuration File '/opt/kestrion/etc/kestrion-openssl-provider.cfg' not found");
    EXPECT_EQ(config::read_configuration_file(dir_).error().message(),
              fmt::format("Configuration File '{}' error. Error: 'Custom {{ kind: InvalidData, "
                          "error: \"not a regular file\" }}'",
                          dir_.string()));
    if (::geteuid() != 0) {
        fs::path locked = write("locked.cfg", minimal_config);
        fs::permissions(locked, fs::perms::none);
        EXPECT_EQ(config::read_configuration_file(locked).error().kind(), Kind::PermissionDenied);
    }
}

TEST_F(StartupTest, FirstStartFailureReachesStandardError) {
    ::testing::internal::CaptureStderr();
    auto result = initialize(dir_ / "missing.cfg");
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::FileNotFound);
    EXPECT_NE(err.find(result.error().message()), std::string::npos) << err;
}

TEST_F(StartupTest, BadDocumentFailsButLeavesTheRuntimeRunning) {
    for (std::string_view text :
         {std::string_view("{\"clusters\": ["), std::string_view("{\"clusters\": []} x")}) {
        ::testing::internal::CaptureStderr();
        auto result = initialize_from_string(text);
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), Kind::Deserialization);
        EXPECT_EQ(result.error().message().rfind("Configuration Deserialization Error: ", 0), 0u);
        EXPECT_NE(err.find("Configuration Deserialization Error: "), std::string::npos);
    }
    auto probe = []() -> boost::asio::awaitable<int> { co_return 3; };
    EXPECT_EQ(event_loop::block_on(probe()).value_or(0), 3);
}

TEST_F(StartupTest, LogFileWithoutParentOrName) {
    auto root = initialize_from_string(
        R"({"clusters": [], "logging": {"log_type": "file", "log_file": "/", "log_level": "info",
            "log_interval": "never"}})");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().kind(), Kind::LogFileParent);
    EXPECT_EQ(root.error().message(), "Could not determine parent file path for log_file field /");
    auto dots = initialize_from_string(
        R"({"clusters": [], "logging": {"log_type": "file", "log_file": "/tmp/..",
            "log_level": "info", "log_interval": "never"}})");
    ASSERT_FALSE(dots);
    EXPECT_EQ(dots.error().kind(), Kind::LogFileName);
    EXPECT_FALSE(logging::is_running());
}

TEST_F(StartupTest, StartStopStartWritesTheLinesQueuedInBetween) {
    fs::path log_file = dir_ / "logs" / "provider.log";
    fs::path cfg =
        write("provider.cfg",
              fmt::format(R"({{"clusters": [], "logging": {{"log_type": "file", "log_file": "{}",
                    "log_level": "info", "log_interval": "never"}}}})",
                          log_file.string()));
    auto first = initialize(cfg);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->config().clusters.empty());
    // A second start while started returns a new configuration and starts nothing new.
    ASSERT_TRUE(initialize(cfg));
    finalize();
    {
        constexpr std::string_view log_target = "kestrion_sdk_common::tests";
        KLOG_INFO("between the stops");
    }
    ASSERT_TRUE(initialize(cfg));
    finalize();
    finalize();  // nothing started: returns at once
    std::stringstream text;
    text << std::ifstream(log_file).rdbuf();
    EXPECT_NE(text.str().find("[kestrion_sdk_common::tests][][] between the stops\n"),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("Async runtime is already initialized"), std::string::npos);
}

}  // namespace
}  // namespace kestrion_sdk_common::tests
