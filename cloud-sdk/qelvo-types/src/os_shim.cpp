/*
 * Gives callers environment variables and files either from the operating system or from in-memory
 * maps, so the same calling code runs against both. An Env holding a map answers from it and
 * otherwise asks the process. An Fs acts on the kind in its state: a memory one works on its map
 * under a shared mutex, while the others first pass the path through map_path and then use POSIX
 * calls. File failures are returned as std::error_code.
 */
#include "qelvo_types/os_shim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace qelvo_types::os_shim_internal {

namespace {

// Takes the sequence length from the lead byte, then requires each following byte to look like
// 10xxxxxx. For 0xC3 0xA9, 0xC3 >> 5 is 6, so n is 2, and 0xA9 & 0xC0 is 0x80, which passes.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // Zero marks a byte that cannot start a sequence, such as a stray continuation byte 0x80.
        std::size_t n = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        // Must come before the inner loop: it keeps s[i + k] inside the view when a sequence is
        // cut off at the end.
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::mutex& memory_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

Env Env::real() {
    return Env();
}

Env Env::from_map(std::map<std::string, std::string> vars) {
    Env e;
    e.vars_ = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
    return e;
}

std::optional<std::string> Env::get(std::string_view name) const {
    if (vars_) {
        auto it = vars_->find(std::string(name));
        if (it == vars_->end()) return std::nullopt;
        return it->second;
    }
    // A string_view need not end in a null character, hence the copy for getenv. An unset variable
    // and one that is not UTF-8 both give nullopt.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

Fs Fs::real() {
    Fs f;
    f.state_ = std::make_shared<State>();
    return f;
}

Fs Fs::rerooted(std::string test_prefix, std::string real_root) {
    Fs f;
    f.state_ = std::make_shared<State>();
    f.state_->kind = Kind::Rerooted;
    f.state_->prefix = std::move(test_prefix);
    f.state_->root = std::move(real_root);
    return f;
}

Fs Fs::from_map(std::map<std::string, std::string> files) {
    Fs f;
    f.state_ = std::make_shared<State>();
    f.state_->kind = Kind::Memory;
    f.state_->files = std::move(files);
    return f;
}

// With prefix "/test" and root "/tmp/x", "/test/a" becomes "/tmp/x/a". A path without the prefix
// gives nullopt, which the callers report as no_such_file_or_directory.
std::optional<std::string> Fs::map_path(const std::string& path) const {
    if (!state_ || state_->kind == Kind::Real) return path;
    if (state_->kind == Kind::Rerooted) {
        if (path.compare(0, state_->prefix.size(), state_->prefix) != 0) return std::nullopt;
        return state_->root + path.substr(state_->prefix.size());
    }
    return std::nullopt;
}

std::expected<std::string, std::error_code> Fs::read_to_end(const std::string& path) const {
    if (state_ && state_->kind == Kind::Memory) {
        std::lock_guard lock(memory_mutex());
        auto it = state_->files.find(path);
        if (it == state_->files.end())
            return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        return it->second;
    }
    auto real = map_path(path);
    if (!real) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            std::error_code ec(errno, std::generic_category());
            ::close(fd);
            return std::unexpected(ec);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Works in place: a successful open has already emptied the file, and mode 0600 matters only when
// this call creates it.
std::expected<void, std::error_code> Fs::write(const std::string& path,
                                               std::string_view bytes) const {
    if (state_ && state_->kind == Kind::Memory) {
        std::lock_guard lock(memory_mutex());
        state_->files[path] = std::string(bytes);
        return {};
    }
    auto real = map_path(path);
    if (!real) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    int fd = ::open(real->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may accept fewer bytes than asked, so the loop resumes at done.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::error_code ec(errno, std::generic_category());
            ::close(fd);
            return std::unexpected(ec);
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
}

// Fills a temporary file beside the target and renames it over the target, so a reader opening the
// path finds the old or the new content, not a mixture. Being in the same directory keeps the
// rename within one file system.
std::expected<void, std::error_code> Fs::replace_private(const std::string& path,
                                                         std::string_view bytes) const {
    if (state_ && state_->kind == Kind::Memory) return write(path, bytes);
    auto real = map_path(path);
    if (!real) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    std::string tmp = *real + ".tmpXXXXXX";
    // mkstemp overwrites the X characters in place, so from here tmp holds the real name that
    // rename and unlink need.
    int fd = ::mkstemp(tmp.data());  // created 0600
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::size_t done = 0;
    std::error_code failed;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = std::error_code(errno, std::generic_category());
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so that after a crash the target name does not lead to data that
    // never reached the disk.
    if (!failed && (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0))
        failed = std::error_code(errno, std::generic_category());
    // close stands first in the condition so that it runs even after an earlier failure, whose
    // error is kept.
    if (::close(fd) != 0 && !failed) failed = std::error_code(errno, std::generic_category());
    if (!failed && ::rename(tmp.c_str(), real->c_str()) != 0)
        failed = std::error_code(errno, std::generic_category());
    if (failed) {
        ::unlink(tmp.c_str());
        return std::unexpected(failed);
    }
    return {};
}

}  // namespace qelvo_types::os_shim_internal
