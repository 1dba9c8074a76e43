/*
 * Reads a whole file into memory, provided it is a regular file no larger than the caller's limit.
 * The file is opened first and then examined through its descriptor, so the checks and the reads
 * concern the same file even if the path is replaced meanwhile. Failures come back as a kind, plus
 * the errno value for system errors.
 */
#include "kestrion_sdk_common/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace kestrion_sdk_common::regular_file {

std::string ReadFileError::text(std::size_t limit) const {
    switch (kind) {
        case Kind::NotRegular:
            return "not a regular file";
        case Kind::TooLarge:
            return fmt::format("larger than {} bytes", limit);
        case Kind::Os:
            break;
    }
    return fmt::format("{} (os error {})",
                       std::error_code(os_error, std::generic_category()).message(), os_error);
}

std::expected<std::string, ReadFileError> read_regular_file(const std::filesystem::path& path,
                                                            std::size_t limit) {
    using Kind = ReadFileError::Kind;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(ReadFileError{Kind::Os, errno});
    // Closes the descriptor on every return below; the error result has already copied errno by
    // then.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(ReadFileError{Kind::Os, errno});
    if (!S_ISREG(info.st_mode)) return std::unexpected(ReadFileError{Kind::NotRegular});
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit) {
        return std::unexpected(ReadFileError{Kind::TooLarge});
    }
    std::string text;
    // The size was checked against the limit above, which bounds this reservation.
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadFileError{Kind::Os, errno});
        }
        if (n == 0) break;
        // The file may have grown since it was measured.
        if (text.size() + static_cast<std::size_t>(n) > limit) {
            // With a limit of 10000, a file measured at 8000 that then yields 8192 and 2000 bytes
            // stops here at 10192.
            return std::unexpected(ReadFileError{Kind::TooLarge});
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace kestrion_sdk_common::regular_file
