#include "kestrion_sdk_common/logging.hpp"

#include "kestrion_sdk_common/exit_stop.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <kestrion_config/log_values.hpp>
#include <kestrion_secret_alloc/events.hpp>
#include "kestrion_sdk_common/cluster_context.hpp"
#include "kestrion_sdk_common/error_collector.hpp"
#include "kestrion_sdk_common/exit_stop.hpp"
#include "kestrion_sdk_common/signal_mask.hpp"

namespace kestrion_sdk_common::log {

namespace {
thread_local const ClusterContext* tls_cluster_context = nullptr;
}

const ClusterContext* current_cluster_context() noexcept {
    return tls_cluster_context;
}

ClusterContextScope::ClusterContextScope(const ClusterContext* context) noexcept
    : previous_(tls_cluster_context) {
    tls_cluster_context = context;
}

ClusterContextScope::~ClusterContextScope() {
    tls_cluster_context = previous_;
}

}  // namespace kestrion_sdk_common::log

namespace kestrion_sdk_common::logging {

namespace {
constexpr std::string_view log_target = "kestrion_sdk_common::logging";
}

namespace detail {
std::atomic<std::uint8_t> effective_level{static_cast<std::uint8_t>(Level::Info)};
}  // namespace detail

namespace {

using Clock = std::chrono::system_clock;

// Writes straight to standard error: the logger's own problems never go through its queue.
void write_stderr(std::string_view text) noexcept {
    while (!text.empty()) {
        ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// A line, or the end marker (std::monostate).
using Message = std::variant<std::monostate, std::string>;

// Bounded multi-producer queue with one consumer. Hand-written so that its lock can be taken
// around fork and its state rebuilt in the child.
struct LineQueue {
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<Message> items;

    bool push_for(Message message, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex, std::defer_lock);
        // Once the host exits, the thread logging may be the exiting one, interrupted while it
        // held this lock: the lock is waited for no longer than the line.
        if (!exit_stop::exiting()) {
            lock.lock();
        } else if (exit_stop::lock_within(mutex, exit_stop::Clock::now() + timeout)) {
            lock = std::unique_lock(mutex, std::adopt_lock);
        } else {
            return false;
        }
        if (!not_full.wait_for(lock, timeout, [&] { return items.size() < queue_capacity; })) {
            return false;
        }
        items.push_back(std::move(message));
        not_empty.notify_one();
        return true;
    }

    void push_wait(Message message) {
        std::unique_lock lock(mutex);
        not_full.wait(lock, [&] { return items.size() < queue_capacity; });
        items.push_back(std::move(message));
        not_empty.notify_one();
    }

    bool empty() {
        std::lock_guard lock(mutex);
        return items.empty();
    }

    Message pop() {
        std::unique_lock lock(mutex);
        not_empty.wait(lock, [&] { return !items.empty(); });
        Message message = std::move(items.front());
        items.pop_front();
        not_full.notify_one();
        return message;
    }
};

std::function<Clock::time_point()>& clock_override() {
    static std::function<Clock::time_point()> clock;
    return clock;
}
std::mutex clock_mutex;

Clock::time_point now_for_files() {
    std::lock_guard lock(clock_mutex);
    return clock_override() ? clock_override()() : Clock::now();
}

class Appender {
  public:
    virtual ~Appender() = default;
    // Returns an error text on failure.
    virtual std::optional<std::string> write(std::string_view line) = 0;
    virtual std::optional<std::string> flush() = 0;
};

class StderrAppender final : public Appender {
  public:
    std::optional<std::string> write(std::string_view line) override {
        while (!line.empty()) {
            ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return std::strerror(errno);
            }
            line.remove_prefix(static_cast<std::size_t>(written));
        }
        return std::nullopt;
    }
    std::optional<std::string> flush() override { return std::nullopt; }
};

std::optional<std::string> errno_text() {
    return std::string(std::strerror(errno));
}

// Log files may hold what the host would rather keep to itself: made for the owner alone
// (directories 0700, files 0600) whatever the umask, and never opened through a symbolic link
// that someone planted at the predictable dated name.
std::FILE* open_log_file(const std::filesystem::path& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

// create_directories with mode 0700 for every directory it makes.
std::error_code make_log_directories(const std::filesystem::path& directory) {
    std::filesystem::path built;
    for (const auto& part : directory) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::error_code(errno, std::generic_category());
        }
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(directory, ec)) {
        return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

class RollingFileAppender final : public Appender {
  public:
    RollingFileAppender(std::filesystem::path directory, std::string prefix, Rotation rotation)
        : directory_(std::move(directory)), prefix_(std::move(prefix)), rotation_(rotation) {}

    ~RollingFileAppender() override {
        if (file_ != nullptr) std::fclose(file_);
    }

    // Creates the directory and opens the current file; returns an error text on failure.
    std::optional<std::string> open_initial() {
        if (const std::error_code ec = make_log_directories(directory_)) {
            return fmt::format("{}: {}", directory_.string(), ec.message());
        }
        current_name_ = rolling_file_name(prefix_, rotation_, now_for_files());
        const auto path = directory_ / current_name_;
        file_ = open_log_file(path);
        if (file_ == nullptr) return fmt::format("{}: {}", path.string(), std::strerror(errno));
        return std::nullopt;
    }

    std::optional<std::string> write(std::string_view line) override {
        roll_if_needed();
        if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
            return errno_text();
        }
        return std::nullopt;
    }

    std::optional<std::string> flush() override {
        if (std::fflush(file_) != 0) return errno_text();
        return std::nullopt;
    }

  private:
    void roll_if_needed() {
        if (rotation_ == Rotation::Never) return;
        std::string name = rolling_file_name(prefix_, rotation_, now_for_files());
        if (name == current_name_) return;
        std::FILE* next = open_log_file(directory_ / name);
        if (next == nullptr) {
            // Keep writing to the previous file rather than losing lines.
            write_stderr(fmt::format("Could not open new log file {}: {}\n",
                                     (directory_ / name).string(), std::strerror(errno)));
            return;
        }
        std::fclose(file_);
        file_ = next;
        current_name_ = std::move(name);
    }

    std::filesystem::path directory_;
    std::string prefix_;
    Rotation rotation_;
    std::string current_name_;
    std::FILE* file_ = nullptr;
};

struct LoggerState {
    LineQueue queue;
    // Held by the running logging thread for its whole life; finalize waits on it.
    std::mutex receiver_mutex;
    std::mutex running_mutex;
    bool running = false;
    bool level_set = false;  // under running_mutex
    // Raised by the logging thread once it has written and flushed its last line: the host's exit
    // waits on it for a limited time, never on the thread itself.
    std::atomic<std::uint32_t> finished{0};
    std::atomic<bool> stopped_for_exit{false};
};

void fork_prepare();
void fork_parent();
void fork_child();

LoggerState& logger() {
    // Never destroyed: threads of the host may log during exit. The fork handlers are installed
    // with the state, so a fork never copies a queue whose lock another thread holds.
    static LoggerState* state = [] {
        auto* created = new LoggerState();
        ::pthread_atfork(fork_prepare, fork_parent, fork_child);
        return created;
    }();
    return *state;
}

void fork_prepare() {
    LoggerState& state = logger();
    state.running_mutex.lock();
    state.queue.mutex.lock();
}

void fork_parent() {
    LoggerState& state = logger();
    state.queue.mutex.unlock();
    state.running_mutex.unlock();
}

void fork_child() {
    LoggerState& state = logger();
    // Only the forking thread exists here: waiters recorded in the condition variables are gone,
    // so they start afresh. A logging thread that ran in the parent does not exist in the child.
    new (&state.queue.not_empty) std::condition_variable();
    new (&state.queue.not_full) std::condition_variable();
    state.queue.mutex.unlock();
    if (state.running) {
        new (&state.receiver_mutex) std::mutex();
        state.running = false;
    }
    state.running_mutex.unlock();
}

std::once_flag bootstrap_once;

void logging_task(std::unique_ptr<Appender> appender, std::promise<void>* started) {
    mark_module_thread();
    LoggerState& state = logger();
    std::unique_lock receiver(state.receiver_mutex);
    started->set_value();
    for (;;) {
        Message message = state.queue.pop();
        auto* line = std::get_if<std::string>(&message);
        if (line == nullptr) break;
        if (auto error = appender->write(*line)) {
            write_stderr(
                fmt::format("Error occurred while writing log message to appender: {}\n", *error));
        }
        // A burst is written in one go; once it is drained the file holds every line, so an
        // operator (or a support archive) reading it sees the latest error, not a buffer's worth
        // behind.
        if (state.queue.empty()) {
            if (auto error = appender->flush()) {
                write_stderr(fmt::format("Error flushing file appender: {}\n", *error));
            }
        }
    }
    if (auto error = appender->flush()) {
        write_stderr(fmt::format("Error flushing file appender: {}\n", *error));
    }
    state.finished.store(1);
    exit_stop::wake_all(state.finished);
    appender.reset();
    receiver.unlock();
}

}  // namespace

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "ERROR";
}

std::uint64_t current_thread_number() noexcept {
    static std::atomic<std::uint64_t> next{1};
    thread_local std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
    return number;
}

std::string format_timestamp(Clock::time_point now) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    // Nearest millisecond, halves away from zero.
    long long ms = ns >= 0 ? (ns + 500'000) / 1'000'000 : -((-ns + 500'000) / 1'000'000);
    sys_time<milliseconds> rounded{milliseconds{ms}};
    auto day = floor<days>(rounded);
    year_month_day ymd{day};
    int year = static_cast<int>(ymd.year());
    if (!ymd.ok() || year < 0 || year > 9999) return {};
    hh_mm_ss<milliseconds> time{rounded - day};
    std::string text =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                    static_cast<unsigned>(ymd.day()), time.hours().count(), time.minutes().count(),
                    time.seconds().count());
    auto millis = time.subseconds().count();
    if (millis != 0) {
        std::string digits = fmt::format("{:03}", millis);
        while (digits.back() == '0') digits.pop_back();
        text += '.';
        text += digits;
    }
    text += 'Z';
    return text;
}

std::string get_timestamp() {
    return format_timestamp(Clock::now());
}

std::string rolling_file_name(std::string_view prefix, Rotation rotation, Clock::time_point now) {
    using namespace std::chrono;
    if (rotation == Rotation::Never) return std::string(prefix);
    auto day = floor<days>(now);
    year_month_day ymd{day};
    std::string name =
        fmt::format("{}.{:04}-{:02}-{:02}", prefix, static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    if (rotation == Rotation::Hourly) {
        name += fmt::format("-{:02}", floor<hours>(now - day).count());
    }
    return name;
}

void log_event(Level level, std::string_view target, std::string_view message,
               const EventFields& fields) noexcept {
    try {
        std::string id_slot;
        std::string name_slot;
        const log::ClusterContext* context = log::current_cluster_context();
        if (context != nullptr) {
            if (context->cluster_name) {
                id_slot = fmt::to_string(context->id);
                name_slot = fmt::format("{:?}", *context->cluster_name);
            }
        } else {
            if (fields.id) id_slot = fmt::to_string(*fields.id);
            if (fields.cluster_name) name_slot = *fields.cluster_name;
        }
        std::string line = fmt::format(
            "{} {:<5} [{}] ThreadId({}) [{}][{}][{}] {}\n", get_timestamp(), level_name(level),
            ::getpid(), current_thread_number(), target, id_slot, name_slot, message);
        send_to_log_thread(std::move(line));
    } catch (...) {
        write_stderr("KestrionLogger could not format a log line\n");
    }
}

namespace {
thread_local constinit bool module_thread = false;
}  // namespace

void mark_module_thread() noexcept {
    module_thread = true;
}

namespace detail {
thread_local ErrorCollector* current_collector = nullptr;

void emit_message(Level level, std::string_view target, std::string message) noexcept {
    if (level == Level::Error && current_collector != nullptr) current_collector->add(message);
    // Once the host has begun to exit, the module's own threads fail because the exit stopped
    // their links (a connect or a read cut short): no failure of an HSM's, so not logged as one.
    // The host's threads still log theirs at their level.
    if (level >= Level::Warn && module_thread && current_collector == nullptr &&
        exit_stop::exiting()) {
        level = Level::Debug;
        if (!level_enabled(level)) return;
    }
    log_event(level, target, message);
}
}  // namespace detail

ErrorCollector::ErrorCollector() noexcept : outer_(detail::current_collector) {
    detail::current_collector = this;
}

ErrorCollector::~ErrorCollector() {
    detail::current_collector = outer_;
}

std::vector<std::string> ErrorCollector::take() noexcept {
    return std::exchange(messages_, {});
}

void ErrorCollector::add(std::string_view message) noexcept {
    try {
        if (messages_.size() < capacity) messages_.emplace_back(message);
    } catch (...) {
        // Out of memory: the reason is lost, the log line is still written.
    }
}

void send_to_log_thread(std::string line) noexcept {
    try {
        if (logger().queue.push_for(Message{line}, std::chrono::milliseconds(10))) return;
        write_stderr("KestrionLogger is full. Unable to log: ");
        write_stderr(line);
    } catch (...) {
        write_stderr("KestrionLogger could not queue a log line\n");
    }
}

bool is_running() noexcept {
    LoggerState& state = logger();
    std::lock_guard running_lock(state.running_mutex);
    return state.running;
}

void write_to_stderr(std::string_view text) noexcept {
    write_stderr(text);
}

void bootstrap() noexcept {
    std::call_once(bootstrap_once, [] {
        logger();
        // The configuration reader sits below the logger and reports rejected values here.
        kestrion_config::set_error_event_sink([](std::string_view target, std::string_view text) {
            if (level_enabled(Level::Error)) log_event(Level::Error, target, text);
        });
        // Secret buffers report falling back to ordinary (unlocked) memory the same way.
        kestrion_secret_alloc::set_event_sink([](kestrion_secret_alloc::EventLevel event_level,
                                                 std::string_view target,
                                                 std::string_view text) noexcept {
            const Level level =
                event_level == kestrion_secret_alloc::EventLevel::Warn ? Level::Warn : Level::Debug;
            if (level_enabled(level)) log_event(level, target, text);
        });
    });
}

std::expected<void, InitializeLoggingError> initialize_logging(const LogDestination& destination) {
    bootstrap();
    LoggerState& state = logger();
    std::unique_lock running_lock(state.running_mutex);
    if (state.running) return {};

    std::unique_ptr<Appender> appender;
    if (destination.kind == LogDestination::Kind::File) {
        std::string path_text = destination.file.string();
        // Trailing separators and "." components name the same file ("/var/log/p.log/." is
        // p.log); a bare root or empty path has no parent, a last component ".." no file name.
        std::filesystem::path path = destination.file;
        while (path.has_relative_path() && (path.filename().empty() || path.filename() == ".")) {
            path = path.parent_path();
        }
        if (!path.has_relative_path()) {
            return std::unexpected(
                InitializeLoggingError{InitializeLoggingErrorKind::NoParent, path_text});
        }
        std::filesystem::path name = path.filename();
        if (name == "..") {
            return std::unexpected(
                InitializeLoggingError{InitializeLoggingErrorKind::NoFileName, path_text});
        }
        std::filesystem::path parent = path.parent_path();
        if (parent.empty()) parent = ".";
        auto rolling =
            std::make_unique<RollingFileAppender>(parent, name.string(), destination.rotation);
        if (auto failure = rolling->open_initial()) {
            // The operator's line as documented, after the file and the reason it could not be
            // used.
            write_stderr(fmt::format(
                "Log file {}\nError writing to log file. Falling back to standard error.\n",
                *failure));
            appender = std::make_unique<StderrAppender>();
        } else {
            appender = std::move(rolling);
        }
    } else {
        appender = std::make_unique<StderrAppender>();
    }

    if (state.level_set) {
        auto in_force = static_cast<Level>(detail::effective_level.load());
        if (in_force != destination.level) {
            KLOG_WARN("Failed to set log level to {}, as log level was already initialized to {}",
                      level_name(destination.level), level_name(in_force));
        }
    } else {
        detail::effective_level.store(static_cast<std::uint8_t>(destination.level));
        state.level_set = true;
    }

    // The thread must own the receiving side before anyone can wait on it in finalize_logging.
    std::promise<void> started;
    state.finished.store(0);
    {
        const SignalsBlockedForNewThreads host_signals_stay_with_the_host;
        std::thread(logging_task, std::move(appender), &started).detach();
    }
    started.get_future().wait();
    state.running = true;
    return {};
}

void finalize_logging() noexcept {
    LoggerState& state = logger();
    std::lock_guard running_lock(state.running_mutex);
    if (!state.running) return;
    try {
        state.queue.push_wait(Message{});
    } catch (...) {
        write_stderr("Could not enqueue logger end message\n");
    }
    // The logging thread holds this until it has written, flushed and closed everything.
    state.receiver_mutex.lock();
    state.receiver_mutex.unlock();
    state.running = false;
}

void stop_for_exit() noexcept {
    LoggerState& state = logger();
    if (state.stopped_for_exit.exchange(true)) return;
    const auto deadline = exit_stop::Clock::now() + exit_stop::logger_time_limit;
    // The exiting thread may hold either lock, interrupted while it started the logger or queued a
    // line: neither is waited for beyond the limit.
    if (!exit_stop::lock_within(state.running_mutex, deadline)) return;
    std::unique_lock running_lock(state.running_mutex, std::adopt_lock);
    if (!state.running) return;
    if (!exit_stop::lock_within(state.queue.mutex, deadline)) return;
    {
        std::unique_lock lock(state.queue.mutex, std::adopt_lock);
        if (!state.queue.not_full.wait_until(
                lock, deadline, [&] { return state.queue.items.size() < queue_capacity; })) {
            return;
        }
        try {
            state.queue.items.push_back(Message{});
        } catch (...) {
            return;
        }
        state.queue.not_empty.notify_one();
    }
    while (state.finished.load() == 0 && exit_stop::Clock::now() < deadline) {
        exit_stop::wait_while(state.finished, 0, deadline);
    }
    // A thread still writing keeps the logger counted as running: nothing waits for it again.
    if (state.finished.load() != 0) state.running = false;
}

namespace testing {

void set_clock(std::function<Clock::time_point()> clock) {
    std::lock_guard lock(clock_mutex);
    clock_override() = std::move(clock);
}

void reset_for_tests() {
    LoggerState& state = logger();
    std::lock_guard running_lock(state.running_mutex);
    {
        std::lock_guard lock(state.queue.mutex);
        state.queue.items.clear();
        state.queue.not_full.notify_all();
    }
    state.level_set = false;
    detail::effective_level.store(static_cast<std::uint8_t>(Level::Info));
}

std::size_t queued_lines() {
    LoggerState& state = logger();
    std::lock_guard lock(state.queue.mutex);
    return state.queue.items.size();
}

}  // namespace testing

}  // namespace kestrion_sdk_common::logging
