#include "kestrion_sdk_common/loaded_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kestrion_sdk_common::tests {
namespace {

namespace fs = std::filesystem;
using Kind = regular_file::ReadFileError::Kind;

class LoadedFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        loaded_files::forget();
        dir_ = fs::temp_directory_path() /
               ("kestrion-loaded-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        loaded_files::forget();
        fs::remove_all(dir_);
    }
    fs::path write(const fs::path& path, const std::string& text) {
        std::ofstream(path) << text;
        return path;
    }
    fs::path dir_;
};

// Once loaded, a file and a directory listing are served even when they can no longer be had
// (this test runs as root, for whom permissions are no obstacle: the files are removed instead).
TEST_F(LoadedFilesTest, LoadedContentOutlivesTheFiles) {
    const auto key = write(dir_ / "client.key", "-----BEGIN PRIVATE KEY-----\n");
    fs::create_directories(dir_ / "cas");
    const auto ca = write(dir_ / "cas" / "a.pem", "CA");
    auto listed = loaded_files::directory_entries(dir_ / "cas");
    ASSERT_TRUE(listed && *listed);
    ASSERT_EQ((*listed)->size(), 1u);
    ASSERT_TRUE(loaded_files::read(key));
    ASSERT_TRUE(loaded_files::read(ca));
    // A renewed file is read again while it can be read.
    write(ca, "CA2");
    EXPECT_EQ(loaded_files::read(ca)->view(), "CA2");
    write(ca, "CA");
    ASSERT_TRUE(loaded_files::read(ca));

    fs::remove_all(dir_);
    auto again = loaded_files::read(key);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->view(), "-----BEGIN PRIVATE KEY-----\n");
    auto relisted = loaded_files::directory_entries(dir_ / "cas");
    ASSERT_TRUE(relisted && *relisted);
    EXPECT_EQ(**relisted, **listed);
    EXPECT_EQ(loaded_files::read(ca)->view(), "CA");

    // A fresh start reads the files again.
    loaded_files::forget();
    auto gone = loaded_files::read(key);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, Kind::Os);
    EXPECT_EQ(gone.error().os_error, ENOENT);
    EXPECT_FALSE(loaded_files::directory_entries(dir_ / "cas"));
}

// A failed read is not kept: the file is tried again. What is not a regular file is refused
// without waiting for a writer.
TEST_F(LoadedFilesTest, FailuresAreNotKept) {
    const auto late = dir_ / "late.pem";
    EXPECT_FALSE(loaded_files::read(late));
    write(late, "late");
    auto read = loaded_files::read(late);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->view(), "late");

    const auto fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto refused = loaded_files::read(fifo);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::NotRegular);
    EXPECT_FALSE(loaded_files::directory_entries(late));
}

}  // namespace
}  // namespace kestrion_sdk_common::tests
