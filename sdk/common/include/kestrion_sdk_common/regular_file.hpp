// Reading a file that the configuration names: only a regular file of sane size is read, so a
// FIFO cannot block the start and a device such as /dev/zero cannot fill the host's memory.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace kestrion_sdk_common::regular_file {

// 1 MiB: far above any configuration or certificate file.
inline constexpr std::size_t max_file_size = std::size_t{1} << 20;

struct ReadFileError {
    enum class Kind { Os, NotRegular, TooLarge };
    Kind kind;
    int os_error = 0;  // Kind::Os: the errno value

    // "No such file or directory (os error 2)", "not a regular file", "larger than 1048576 bytes".
    std::string text(std::size_t limit = max_file_size) const;
};

// The whole content of `path`, opened without blocking and checked after opening (so the check
// and the read concern the same file) to be a regular file of at most `limit` bytes.
std::expected<std::string, ReadFileError> read_regular_file(const std::filesystem::path& path,
                                                            std::size_t limit = max_file_size);

}  // namespace kestrion_sdk_common::regular_file
