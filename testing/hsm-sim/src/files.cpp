#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrion_hsm_sim {

bool write_file(const std::filesystem::path& path, std::string_view content, bool secret) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    // A temporary file left by an earlier crash is removed; whatever is at that name then, a
    // file or a link, O_EXCL refuses to reuse it.
    ::unlink(tmp.c_str());
    mode_t mode = secret ? 0600 : 0644;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // The umask may have taken bits away from a public file; never adds any to a secret one.
    bool ok = ::fchmod(fd, mode) == 0;
    const char* p = content.data();
    std::size_t left = content.size();
    while (ok && left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

}  // namespace kestrion_hsm_sim
