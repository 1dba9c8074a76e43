// The provider's logger: level filter, one formatted line per event, a bounded queue drained by
// a logging thread that writes to standard error or a rolling file.
//
// Call sites use the KLOG_* macros; each .cpp declares an unqualified
// `constexpr std::string_view log_target` (its namespace path) that the macros pick up.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrion_sdk_common::logging {

// Least to most severe.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

namespace detail {
// The effective level as a number; INFO until the first start fixes it.
extern std::atomic<std::uint8_t> effective_level;
void emit_message(Level level, std::string_view target, std::string message) noexcept;
}  // namespace detail

inline bool level_enabled(Level level) noexcept {
    return static_cast<std::uint8_t>(level) >=
           detail::effective_level.load(std::memory_order_relaxed);
}

// The fallback cluster fields an event may carry when its task has no cluster log context.
struct EventFields {
    std::optional<std::uint64_t> id;
    // Already in debug form (a text value in double quotes).
    std::optional<std::string> cluster_name;
};

// Formats and queues one event (the level check is the caller's, as the macros do it).
void log_event(Level level, std::string_view target, std::string_view message,
               const EventFields& fields = {}) noexcept;

template <typename... Args>
void log_format(Level level, std::string_view target, fmt::format_string<Args...> format,
                Args&&... args) noexcept {
    try {
        detail::emit_message(level, target, fmt::vformat(format, fmt::make_format_args(args...)));
    } catch (...) {
        // Formatting failed (out of memory): the event is lost, the caller must not fail.
    }
}

// Rotation of the rolling file writer.
enum class Rotation : std::uint8_t { Never, Hourly, Daily };

// What the configuration's logging section asks for, already interpreted.
struct LogDestination {
    enum class Kind : std::uint8_t { Stderr, File };
    Kind kind = Kind::Stderr;
    Level level = Level::Error;
    std::filesystem::path file;  // Kind::File only
    Rotation rotation = Rotation::Never;
};

enum class InitializeLoggingErrorKind : std::uint8_t { NoParent, NoFileName };
struct InitializeLoggingError {
    InitializeLoggingErrorKind kind;
    std::string path;  // the configured path as text
};

// Called once per load of the library (the provider's load-time constructor). Safe to call again.
void bootstrap() noexcept;

// Fixes the level (first call only), opens the destination and starts the logging thread,
// which also writes every line queued so far. Does nothing while a logging thread runs.
std::expected<void, InitializeLoggingError> initialize_logging(const LogDestination& destination);

// Makes the logging thread write everything queued before this call, flush and end.
void finalize_logging() noexcept;

// The host process exits: as finalize_logging, but waits for the logging thread (and for the
// logger's locks) only for a limited time. Once per process.
void stop_for_exit() noexcept;

// Whether a logging thread is running (between initialize_logging and finalize_logging).
bool is_running() noexcept;

// Writes straight to standard error, bypassing the queue (the logger's own problems, and
// failures that must be seen while no logging thread runs).
void write_to_stderr(std::string_view text) noexcept;

// Enqueues one finished line (ending with a newline), waiting at most 10 ms for room.
void send_to_log_thread(std::string line) noexcept;

// The timestamp of the line format for a given instant (empty when not representable).
std::string format_timestamp(std::chrono::system_clock::time_point now);
// The same for the current time.
std::string get_timestamp();

// The process-wide number of the calling thread as shown in "ThreadId(n)".
std::uint64_t current_thread_number() noexcept;

// Marks the calling thread as one the module started (a runtime worker, a link's thread, the
// logger): once the host exits, its warnings and errors are logged at DEBUG.
void mark_module_thread() noexcept;

// The rolling file name for a prefix, rotation and instant ("provider.log.2025-03-04-05").
std::string rolling_file_name(std::string_view prefix, Rotation rotation,
                              std::chrono::system_clock::time_point now);

// Capacity of the line queue.
inline constexpr std::size_t queue_capacity = 1000;

namespace testing {
// Replaces the clock used by the rolling file writer (nullptr restores the system clock).
void set_clock(std::function<std::chrono::system_clock::time_point()> clock);
// Forgets the fixed level and drops every queued line, as if the library had just been loaded.
// Only for tests; must not run while a logging thread runs.
void reset_for_tests();
// Number of lines waiting in the queue.
std::size_t queued_lines();
}  // namespace testing

}  // namespace kestrion_sdk_common::logging

#define KLOG_EVENT_(lvl, ...)                                                         \
    do {                                                                              \
        if (::kestrion_sdk_common::logging::level_enabled(lvl)) {                     \
            ::kestrion_sdk_common::logging::log_format(lvl, log_target, __VA_ARGS__); \
        }                                                                             \
    } while (false)

#define KLOG_TRACE(...) KLOG_EVENT_(::kestrion_sdk_common::logging::Level::Trace, __VA_ARGS__)
#define KLOG_DEBUG(...) KLOG_EVENT_(::kestrion_sdk_common::logging::Level::Debug, __VA_ARGS__)
#define KLOG_INFO(...) KLOG_EVENT_(::kestrion_sdk_common::logging::Level::Info, __VA_ARGS__)
#define KLOG_WARN(...) KLOG_EVENT_(::kestrion_sdk_common::logging::Level::Warn, __VA_ARGS__)
#define KLOG_ERROR(...) KLOG_EVENT_(::kestrion_sdk_common::logging::Level::Error, __VA_ARGS__)
