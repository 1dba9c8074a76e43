// Values of the logging section: level, rotation interval and log file path, with the readers
// that check them. The readers log an error event for every value they reject (through the
// sink below) before returning the failure, because the lenient logging section then drops the
// failure and the event is the only trace of the rejected value.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include <kestrion_config/errors.hpp>

namespace kestrion_config {

// From the most to the least verbose.
enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

enum class LogRotationInterval : std::uint8_t { Never, Hourly, Daily };

// Where the error events of this module go. This library sits below the logger, so the logger
// installs itself here when it is set up; until then the events are dropped. The sink receives
// the event's target (a module path) and its message and must not throw.
using ErrorEventSink = void (*)(std::string_view target, std::string_view message);
void set_error_event_sink(ErrorEventSink sink) noexcept;
// Hands one error event to the sink, if one is installed.
void log_error_event(std::string_view target, std::string_view message);

namespace log_values {

// The target of the events the readers below log.
inline constexpr std::string_view log_target = "kestrion_config::log_values";

// "1".."5" (optional leading "+"): error, warn, info, debug, trace; or a level name in any case.
std::expected<LogLevel, ConfigReadError> deserialize_as_log_level(std::string_view text);
// Lower-case name: "trace", "debug", "info", "warn" or "error".
std::string_view serialize_log_level(LogLevel level) noexcept;

// "never", "hourly" or "daily", in any case.
std::expected<LogRotationInterval, ConfigReadError> deserialize_as_log_interval(
    std::string_view text);
std::string_view serialize_log_interval(LogRotationInterval interval) noexcept;

// Taken unchanged; accepted only when absolute (begins with "/").
std::expected<std::filesystem::path, ConfigReadError> deserialize_as_path(std::string_view text);

}  // namespace log_values
}  // namespace kestrion_config
