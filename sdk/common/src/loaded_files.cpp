#include <kestrion_sdk_common/loaded_files.hpp>
#include <kestrion_secret_alloc/secret_vec.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrion_sdk_common::loaded_files {
namespace {

using kestrion_secret_alloc::SecretString;
using regular_file::ReadFileError;

struct Store {
    std::mutex mutex;
    std::map<std::string, SecretString> files;
    std::map<std::string, std::vector<std::filesystem::path>> directories;
};

Store& store() {
    static Store* instance = new Store();  // never destroyed: used from exit-time teardown
    return *instance;
}

// Read straight into secret memory, so no copy of a key is left behind in ordinary memory.
std::expected<SecretString, ReadFileError> read_file(const std::filesystem::path& path) {
    using Kind = ReadFileError::Kind;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(ReadFileError{Kind::Os, errno});
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(ReadFileError{Kind::Os, errno});
    if (!S_ISREG(info.st_mode)) return std::unexpected(ReadFileError{Kind::NotRegular});
    if (info.st_size < 0 ||
        static_cast<std::uintmax_t>(info.st_size) > regular_file::max_file_size) {
        return std::unexpected(ReadFileError{Kind::TooLarge});
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    auto bytes = kestrion_secret_alloc::SecretVec::with_capacity(size);
    bytes.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, bytes.data() + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadFileError{Kind::Os, errno});
        }
        if (n == 0) break;  // shrunk since it was measured
        done += static_cast<std::size_t>(n);
    }
    const auto view = bytes.inner_secret();
    return SecretString(std::string_view(reinterpret_cast<const char*>(view.data()), done));
}

}  // namespace

std::expected<SecretString, ReadFileError> read(const std::filesystem::path& path) {
    // The file first, so a renewed certificate or key is picked up at the next connect; the
    // loaded copy only when the file can no longer be read (privileges dropped, file gone).
    auto content = read_file(path);
    Store& s = store();
    std::lock_guard lock(s.mutex);
    if (!content) {
        if (auto found = s.files.find(path.string()); found != s.files.end()) {
            return found->second.clone();
        }
        return std::unexpected(content.error());
    }
    auto copy = content->clone();
    s.files.insert_or_assign(path.string(), std::move(*content));
    return copy;
}

std::optional<std::expected<std::vector<std::filesystem::path>, std::error_code>> directory_entries(
    const std::filesystem::path& path) {
    auto listed =
        [&]() -> std::optional<std::expected<std::vector<std::filesystem::path>, std::error_code>> {
        std::error_code ec;
        if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
        std::vector<std::filesystem::path> entries;
        std::filesystem::directory_iterator it(path, ec);
        if (ec) return std::unexpected(ec);
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            entries.push_back(it->path());
        }
        if (ec) return std::unexpected(ec);
        return entries;
    }();
    Store& s = store();
    std::lock_guard lock(s.mutex);
    if (!listed || !*listed) {
        if (auto found = s.directories.find(path.string()); found != s.directories.end()) {
            return found->second;
        }
        return listed;
    }
    s.directories.insert_or_assign(path.string(), **listed);
    return listed;
}

void forget() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.files.clear();
    s.directories.clear();
}

}  // namespace kestrion_sdk_common::loaded_files
