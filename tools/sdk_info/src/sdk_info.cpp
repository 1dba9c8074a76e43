/*
 * Gathers support data for one installed client into a working directory, then packs that
 * directory into a gzip-compressed tar beside it. create_sdk_info makes the directory first and
 * runs four collectors in turn; a collector that fails returns its reason as text in a Step, which
 * is printed without stopping the later ones. The collectors hand nothing to each other: what they
 * produce is the files in the working directory. write_archive therefore has to run last, as it
 * packs whatever is there by then, and the directory is removed only after it succeeds.
 * Descriptors returned by the open helpers pass at once to an Fd, which closes them on every
 * return path.
 */
#include <sdk_info/sdk_info.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

// Handed to posix_spawnp, so a package tool runs with this process's environment. POSIX leaves the
// declaration to the program, and it must stand outside the namespaces to name the C library's
// variable.
extern char** environ;

namespace sdk_info {
namespace {

namespace fs = std::filesystem;

// One row of kKinds. The views point at string literals, so they stay valid for the whole run.
struct Kind {
    // Used in progress and error messages, and as the start of the package report's file name, as
    // in "openssl-providerPackageInfo.txt".
    std::string_view word;
    // A bare name with no slash: it names the working directory under the temporary directory, the
    // archive before ".tar.gz", and the top directory inside the archive.
    std::string_view directory;
    // File name looked up in Locations::config_dir; the copy in the working directory keeps it.
    std::string_view config_file;
    // Package name passed as the last argument to dpkg-query or rpm.
    std::string_view package;
};

// Indexed by ClientKind, so the order of rows matters: kOpensslProvider is 0 and must stay the
// first row. New kinds belong at the end, with the array's size raised to match.
constexpr std::array<Kind, 5> kKinds = {{
    {"openssl-provider", "openssl-provider-data", "kestrion-openssl-provider.cfg",
     "kestrion-openssl-provider"},
    {"dyn", "dyn-data", "kestrion-dyn.cfg", "kestrion-dyn"},
    {"jce", "jce-data", "kestrion-jce.cfg", "kestrion-jce"},
    {"pkcs11", "pkcs11-data", "kestrion-pkcs11.cfg", "kestrion-pkcs11"},
    {"cli", "cli-data", "kestrion-cli.cfg", "kestrion-cli"},
}};

// A configuration is small; logs are copied whole, whatever their size.
constexpr off_t kMaxConfigSize = 1 << 20;
// The largest off_t, so the "size > limit" tests can never be true and a log of any size passes.
constexpr off_t kNoLimit = std::numeric_limits<off_t>::max();
// 16 MiB, the most that run_tool keeps of a package tool's standard output.
constexpr std::size_t kMaxReportSize = 16 << 20;

// Result of an operation that can fail: a value, or a text ready to be printed after "skipping. ".
template <class T>
using Step = std::expected<T, std::string>;

// Takes the error number as an argument because errno must be read before another call can change
// it. The text is copied into a string, since strerror's buffer may be reused by a later call.
std::string system_error(int error) {
    return std::strerror(error);
}

// Flushes after each line so that progress appears at once and keeps its order relative to err()
// when both streams go to a pipe or the same file.
void out(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}
void err(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// Checks the byte pattern: each lead byte must announce a length of 1 to 4, and that many bytes
// less one must follow in the form 10xxxxxx. For example C3 A9 passes as one two-byte sequence, C3
// alone fails because the text ends too early, and FF fails because it fits no lead pattern. Empty
// text passes.
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80             ? 1
                                   : (c & 0xE0) == 0xC0 ? 2
                                   : (c & 0xF0) == 0xE0 ? 3
                                   : (c & 0xF8) == 0xF0 ? 4
                                                        : 0;
        // The bound must be tested before the inner loop, which reads up to text[i + length - 1].
        // A length of 0 marks a byte that cannot start a sequence, such as a stray 80.
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// Sole owner of a descriptor, closed at the end of the scope. Copying is disabled because two
// owners would close the same number twice, and by then it might belong to another file.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Lends the descriptor without giving up ownership; the caller must not close it.
    int get() const { return fd_; }

  private:
    int fd_;
};

// Opens a regular file of at most `limit` bytes for reading.
Step<int> open_regular(const std::string& path, off_t limit) {
    // Opened first and examined through the descriptor afterwards, so the type and size checked
    // belong to the very file that will be read, even if the path is replaced in between. Symbolic
    // links are followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error(errno));
    struct stat info {};
    int error = 0;
    if (::fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        error = EINVAL;
    } else if (info.st_size > limit) {
        // A size equal to the limit is accepted. This is the size at opening only, so read_all and
        // copy_file count again while reading.
        error = EFBIG;
    }
    if (error != 0) {
        ::close(fd);
        return std::unexpected(system_error(error));
    }
    // Ownership passes to the caller, which has to close the descriptor.
    return fd;
}

// Reads to the end of the file, or until more than `limit` bytes have arrived. The total is
// checked after each append, so the text can pass the limit by at most one buffer before the call
// fails, and exactly `limit` bytes succeed. A read interrupted by a signal is repeated.
Step<std::string> read_all(int fd, std::size_t limit) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(system_error(errno));
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > limit) return std::unexpected(system_error(EFBIG));
    }
}

Step<std::string> read_file(const std::string& path, off_t limit) {
    auto fd = open_regular(path, limit);
    if (!fd) return std::unexpected(fd.error());
    Fd owner(*fd);
    return read_all(owner.get(), static_cast<std::size_t>(limit));
}

// One write may take only part of the data, so the view is shortened by what was accepted and the
// rest is tried again. Empty data succeeds without any write.
Step<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return std::unexpected(system_error(errno));
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Files in the working directory, created or truncated, never through a link. They are private:
// they copy the configuration and logs, which other users may not be allowed to read.
Step<int> create_new(const std::string& path) {
    // O_NOFOLLOW makes the open fail with ELOOP when the last path component is a symbolic link.
    // The mode 0600 applies only when the file is created here; an existing file keeps the mode it
    // has.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(system_error(errno));
    return fd;
}

Step<void> write_new_file(const std::string& path, std::string_view content) {
    auto fd = create_new(path);
    if (!fd) return std::unexpected(fd.error());
    Fd owner(*fd);
    return write_all(owner.get(), content);
}

// Copies through a 64 KiB buffer, so a large log is never held in memory. The source is opened
// before the target is created: a missing source leaves no empty file in the working directory.
// When reading or writing fails midway, the part already copied stays there and gets archived with
// the rest.
Step<void> copy_file(const std::string& from, const std::string& to, off_t limit) {
    auto source = open_regular(from, limit);
    if (!source) return std::unexpected(source.error());
    Fd in(*source);
    auto target = create_new(to);
    if (!target) return std::unexpected(target.error());
    Fd destination(*target);
    char buffer[65536];
    off_t total = 0;
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(system_error(errno));
        if (got == 0) return {};
        // Counted before writing, so the bytes that would pass the limit never reach the target.
        total += got;
        // A file still growing past the bound is cut off here, not copied without end.
        if (total > limit) return std::unexpected(system_error(EFBIG));
        if (auto written = write_all(destination.get(), {buffer, static_cast<std::size_t>(got)});
            !written) {
            return written;
        }
    }
}

// The value of KEY= in a release file, without surrounding quotes.
std::optional<std::string> release_value(const std::string& text, std::string_view key) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline still counts; start then becomes size + 1 and ends the
        // loop.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (line.starts_with(key)) {
            line.remove_prefix(key.size());
            // Quotes go only as a matching pair. The size check keeps a value that is a single
            // quote character from being taken as both the opening and the closing one.
            if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
                line.back() == line.front()) {
                line = line.substr(1, line.size() - 2);
            }
            return std::string(line);
        }
        start = end + 1;
    }
    return std::nullopt;
}

// "Linux <version id> <name>" from os-release, else lsb-release; none when neither is readable.
std::optional<std::string> long_os_version(const Locations& locations) {
    struct Source {
        std::string_view file;
        std::string_view version_key;
        std::string_view name_key;
    };
    // The order is the preference: the first file that can be read decides, even if it lacks one
    // of the keys. A missing key leaves its place empty, so a file with only NAME=Ubuntu gives
    // "Linux", two spaces and "Ubuntu".
    for (const Source& source : {Source{"os-release", "VERSION_ID=", "NAME="},
                                 Source{"lsb-release", "DISTRIB_RELEASE=", "DISTRIB_ID="}}) {
        auto text =
            read_file(locations.system_etc_dir + "/" + std::string(source.file), kMaxConfigSize);
        if (!text) continue;
        return "Linux " + release_value(*text, source.version_key).value_or("") + " " +
               release_value(*text, source.name_key).value_or("");
    }
    return std::nullopt;
}

// Writes osInfo.txt only after all parts are gathered, so a failure on the way leaves no partial
// description. The kernel release and the version are required; the system-release text is
// optional.
Step<void> collect_os_info(const std::string& work, const Locations& locations) {
    utsname names{};
    if (::uname(&names) != 0 || names.release[0] == '\0') {
        return std::unexpected("Failed to retrieve kernel version");
    }
    auto version = long_os_version(locations);
    if (!version) return std::unexpected("Failed to retrieve os version");
    std::string text = "Platform: linux-" + std::string(names.release) + "\n";
    text += "Version: " + *version + "\n";
    const std::string release_path = locations.system_etc_dir + "/system-release";
    const int fd = ::open(release_path.c_str(), O_RDONLY | O_CLOEXEC);
    // Failing to open system-release just drops this part. Once it is open, though, a read error
    // or a content above 1 MiB fails the whole step.
    if (fd >= 0) {
        Fd owner(fd);
        auto release = read_all(fd, kMaxConfigSize);
        if (!release) return std::unexpected(release.error());
        // The file's own trailing newline is kept, so a one-line release file is followed by an
        // empty line in the output.
        text += "System Release: " + *release + "\n";
    }
    return write_new_file(work + "/osInfo.txt", text);
}

// Copies the configuration under its own file name. A path ending in a slash has no file name and
// is refused, since the target would then be the working directory itself.
Step<void> collect_config(const std::string& work, const std::string& config_path) {
    const fs::path path(config_path);
    if (!path.has_filename()) return std::unexpected("Invalid config path");
    return copy_file(config_path, work + "/" + path.filename().string(), kMaxConfigSize);
}

// Finds the logs through the configuration: logging.log_file gives a directory and a base name,
// and every non-directory entry whose name contains that base name is copied. With /var/log/p.log,
// both p.log.1 and old-p.log are taken and q.log is not. It reads the installed configuration
// again, so it does not depend on collect_config having succeeded.
Step<void> collect_logs(const std::string& work, const std::string& config_path) {
    auto text = read_file(config_path, kMaxConfigSize);
    if (!text) return std::unexpected(text.error());
    nlohmann::json config;
    // The library reports malformed JSON by throwing; it is turned into a Step here so that a
    // damaged configuration costs only this step.
    try {
        config = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    const nlohmann::json* log_file = nullptr;
    // Each level is checked to be an object before it is searched, so a configuration with another
    // shape ends in the message below.
    if (config.is_object() && config.contains("logging") && config["logging"].is_object() &&
        config["logging"].contains("log_file")) {
        log_file = &config["logging"]["log_file"];
    }
    if (log_file == nullptr || !log_file->is_string()) {
        return std::unexpected("Failed to read log location from config");
    }
    const fs::path log_path(log_file->get<std::string>());
    // A bare name such as "p.log" has no directory to list, and "/var/log/" has no name to match;
    // each gets its own message.
    if (!log_path.has_parent_path()) {
        return std::unexpected("Failed to read log file directory from config");
    }
    if (!log_path.has_filename()) {
        return std::unexpected("Failed to read log file name from config");
    }
    const std::string file_name = log_path.filename().string();
    if (!valid_utf8(file_name)) return std::unexpected("Invalid file_name");
    const std::string directory = log_path.parent_path().string();

    // The handle is closed on every return path by the deleter, which unique_ptr does not call for
    // a null handle.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
    if (!listing) return std::unexpected(system_error(errno));
    std::vector<std::string> kept;
    for (;;) {
        // readdir returns null both at the end and on error; only errno tells them apart, so it
        // has to be cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(system_error(errno));
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        // A link to a directory counts as a directory.
        if (::stat((directory + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            continue;
        }
        // When stat fails, as for a dangling link, the entry is not taken for a directory and is
        // kept if its name matches. The copy below then fails and the problem is reported, not
        // passed over silently.
        if (name.find(file_name) != std::string::npos) kept.push_back(name);
    }
    // The first log that cannot be copied ends the step. Logs copied before it stay in the working
    // directory, and which ones those are depends on the order of the listing.
    for (const std::string& name : kept) {
        if (auto copied = copy_file(directory + "/" + name, work + "/" + name, kNoLimit); !copied) {
            return copied;
        }
    }
    return {};
}

// The tool's exit status and its standard output, at most kMaxReportSize bytes. Starting the tool
// successfully says nothing about whether it succeeded, so callers must look at the status.
struct ChildResult {
    int status;
    std::string output;
};

// Runs a package tool found through the search path, without a shell; standard error is
// discarded.
Step<ChildResult> run_tool(const std::vector<std::string>& args) {
    int pipe_fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child. The duplicate made on
    // descriptor 1 does not inherit the flag, so the child's standard output survives.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(system_error(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must outlive the spawn call. The cast only
    // satisfies the char* signature.
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number directly and does not report through errno. A tool
    // that is not on the search path gives ENOENT here.
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return std::unexpected(system_error(spawned));
    }
    ChildResult result{0, {}};
    char buffer[65536];
    bool too_long = false;
    // The parent's write end is already closed, so read returns 0 once the child side has closed
    // its copies. Were it still open, this loop would wait forever. The pipe is emptied before
    // waitpid, because a child blocked on a full pipe would never exit.
    for (;;) {
        const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (result.output.size() + static_cast<std::size_t>(got) > kMaxReportSize) {
            too_long = true;  // keep draining so the child is not stuck on a full pipe
            continue;
        }
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // Waits again when a signal interrupts, so the child is collected. This happens before the
    // size error is returned, too.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (too_long) return std::unexpected(system_error(EFBIG));
    // Follows the shell's convention: exit 1 gives 1, and a child ended by signal 9 gives 128 + 9
    // = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Asks the system's package tool about the kind's package and stores its answer. The release files
// are read again here, so this step fails by itself when they are missing, whatever
// collect_os_info did.
Step<void> collect_package_info(const std::string& work, const Kind& kind,
                                const Locations& locations) {
    const std::string target = work + "/" + std::string(kind.word) + "PackageInfo.txt";
    auto version = long_os_version(locations);
    if (!version) return std::unexpected("Failed to retrieve os version");
    const std::string package(kind.package);
    // The version text holds the distribution's name, for example "Linux 22.04 Ubuntu"; that word
    // selects dpkg-query, and any other system is asked through rpm.
    const bool debian_style = version->find("Ubuntu") != std::string::npos;
    auto child =
        debian_style ? run_tool({"dpkg-query", "-s", package}) : run_tool({"rpm", "-qi", package});
    if (!child) return std::unexpected(child.error());
    // Only dpkg-query's status is checked. A failing rpm still has its standard output stored, so
    // a "not installed" message becomes the report.
    if (debian_style && child->status != 0) {
        return std::unexpected("dpkg-query failed for package: " + package);
    }
    if (!valid_utf8(child->output)) return std::unexpected("stream did not contain valid UTF-8");
    return write_new_file(target, child->output);
}

// The writer may have no message of its own; its error number is then turned into text.
std::string archive_error(archive* writer) {
    const char* text = archive_error_string(writer);
    return text != nullptr ? text : system_error(archive_errno(writer));
}

// A gzip stream (level 6, no name, modification time 0) of a GNU tar holding the working
// directory under the kind's bare directory name. The archive's name is fixed and lies in a shared
// directory, so it is written to a new private file beside it and renamed over whatever an earlier
// run (or another user) left there: nothing at that path is ever opened for writing. A symbolic
// link there is refused, as opening it without following would be.
Step<void> write_archive(const std::string& work, const std::string& archive_path,
                         std::string_view stored_name) {
    struct stat existing {};
    if (::lstat(archive_path.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) {
        return std::unexpected(system_error(ELOOP));
    }
    // The template must end in six X characters, which mkostemp overwrites in place with the
    // chosen name. Keeping the file in the archive's own directory keeps the later rename within
    // one file system, which rename requires.
    std::string temporary = archive_path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error(errno));
    Fd owner(fd);
    // A half-written archive of this run is removed; the working directory keeps what was found.
    bool complete = false;
    // Runs on each early return and deletes the temporary file unless `complete` was set. It holds
    // references, so it sees the value of `complete` at the moment of leaving, and both variables
    // have to be declared before it.
    struct Remover {
        const std::string& path;
        const bool& complete;
        ~Remover() {
            if (!complete) ::unlink(path.c_str());
        }
    } remover{temporary, complete};
    // Declared after `owner` and so destroyed first: freeing an unfinished writer may still write,
    // and needs the descriptor open.
    std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
    archive* a = writer.get();
    if (archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
        archive_write_set_filter_option(a, "gzip", "compression-level", "6") != ARCHIVE_OK ||
        archive_write_set_filter_option(a, "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
        archive_write_set_format_gnutar(a) != ARCHIVE_OK ||
        // Blocks are written as they fill; the last one is padded.
        archive_write_open_fd(a, fd) != ARCHIVE_OK) {
        return std::unexpected(archive_error(a));
    }
    // Adds one entry: the header from the file's status, then the contents if it is a regular
    // file. The header carries the size, so it has to be written before the data. A directory ends
    // after its header.
    auto add = [&](const std::string& source, const std::string& name) -> Step<void> {
        struct stat info {};
        if (::stat(source.c_str(), &info) != 0) return std::unexpected(system_error(errno));
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                       archive_entry_free);
        archive_entry_copy_stat(entry.get(), &info);
        archive_entry_set_pathname(entry.get(), name.c_str());
        // Only ARCHIVE_OK passes, so even a header written with a warning makes the archive fail.
        if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
            return std::unexpected(archive_error(a));
        }
        if (!S_ISREG(info.st_mode)) return {};
        auto source_fd = open_regular(source, kNoLimit);
        if (!source_fd) return std::unexpected(source_fd.error());
        Fd in(*source_fd);
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(system_error(errno));
            if (got == 0) return {};
            if (archive_write_data(a, buffer, static_cast<std::size_t>(got)) < 0) {
                return std::unexpected(archive_error(a));
            }
        }
    };
    // The directory's own entry goes first, so that unpacking creates it before the files inside.
    if (auto added = add(work, std::string(stored_name)); !added) return added;
    std::error_code error;
    // Only direct children are added, which is enough because the collectors write plain files
    // straight into the directory. If the listing cannot be opened, the iterator equals the end,
    // the loop body never runs, and `error` is checked afterwards.
    for (const auto& file : fs::directory_iterator(work, error)) {
        const std::string name = file.path().filename().string();
        if (auto added = add(file.path().string(), std::string(stored_name) + "/" + name); !added) {
            return added;
        }
    }
    if (error) return std::unexpected(error.message());
    // Closing writes the end blocks and the gzip trailer.
    if (archive_write_close(a) != ARCHIVE_OK) return std::unexpected(archive_error(a));
    // Comes after the close, so a reader finds either the earlier archive or the finished new one
    // under the fixed name. Only after this succeeds does `complete` stop the cleanup.
    if (::rename(temporary.c_str(), archive_path.c_str()) != 0) {
        return std::unexpected(system_error(errno));
    }
    complete = true;
    return {};
}

// Prints to standard error and returns 2, which sets a wrong command line apart from the 1 used
// when no working directory can be made.
int usage_error(const std::string& word) {
    std::fprintf(stderr,
                 "error: unexpected argument '%s' found\n\nUsage: logharvest\n\nFor more "
                 "information, try '--help'.\n",
                 word.c_str());
    return 2;
}

}  // namespace

// Returns 0 for help, 2 for an unexpected word and 1 when the working directory cannot be set up.
// Everything after that point returns 0, including skipped steps and a failed archive, so callers
// must read the messages to learn what is missing.
int create_sdk_info(ClientKind kind_number, const std::vector<std::string>& words,
                    const Locations& locations) {
    // All words are searched for a help option before any is refused, so "now --help" prints the
    // help and returns 0.
    for (const std::string& word : words) {
        if (word == "-h" || word == "--help") {
            std::fputs(
                "Collects Kestrion SDK logs and config files\n\nUsage: logharvest\n\nOptions:\n"
                "  -h, --help  Print help\n",
                stdout);
            return 0;
        }
    }
    if (!words.empty()) return usage_error(words.front());
    // at() throws std::out_of_range for a number past the last row.
    const Kind& kind = kKinds.at(kind_number);

    const char* tmpdir = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both mean /tmp, which gives /tmp/openssl-provider-data for the
    // first kind.
    const fs::path temporary = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    const std::string work = (temporary / kind.directory).string();
    // Anything at the path, a link included, stops the run; mkdir itself never follows a link, so
    // the directory is always this run's own.
    struct stat existing {};
    // stat follows links and so misses a dangling one; the mkdir below then fails with EEXIST, and
    // the run stops there with the other message.
    if (::stat(work.c_str(), &existing) == 0) {
        err("Output directory " + work + " already exists.");
        return 1;
    }
    if (::mkdir(work.c_str(), 0777) != 0) {
        err("Failed to create output directory " + work + " due to: " + system_error(errno) + ".");
        return 1;
    }
    // Checked only after the directory was made, so on this path the new directory remains.
    if (!valid_utf8(work)) {
        err("Failed to create output directory due to conversion issues.");
        return 1;
    }
    const std::string word(kind.word);

    out("Collecting os info");
    if (auto step = collect_os_info(work, locations); !step) {
        err("Failed to get os info, skipping. " + step.error());
    }

    const std::string config_path = locations.config_dir + "/" + std::string(kind.config_file);
    out("Collecting config files");
    if (auto step = collect_config(work, config_path); !step) {
        err("Failed to get " + word + " config files, skipping. " + step.error());
    }

    out("Collecting log files");
    if (auto step = collect_logs(work, config_path); !step) {
        err("Failed to get " + word + " logs, skipping. " + step.error());
    }

    out("Collecting " + word + " info");
    if (auto step = collect_package_info(work, kind, locations); !step) {
        err("Failed to get " + word + " package details, skipping. " + step.error());
    }

    // Lies beside the working directory, not in it, so the archive never packs itself.
    const std::string archive_path = work + ".tar.gz";
    if (auto step = write_archive(work, archive_path, kind.directory); !step) {
        err("Failed to archive output directory, " + work + ", skipping. " + step.error());
        // The working directory is left in place, so what was collected can still be used. It also
        // blocks the next run until someone removes it.
        return 0;
    }
    out("Logs and config can be found at " + archive_path);
    std::error_code error;
    // Runs after the archive has its final name. A failed removal is only reported, since the
    // archive is already usable.
    fs::remove_all(work, error);
    if (error) err("Failed to clean up directory, " + work);
    return 0;
}

}  // namespace sdk_info
