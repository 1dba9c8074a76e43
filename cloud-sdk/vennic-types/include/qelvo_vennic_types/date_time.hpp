/*
 * Holds a point in time as whole seconds from the epoch plus nanoseconds that count forward from
 * that second. The factories bring other time representations into this pair, and the conversions
 * back return an error when the target cannot hold the value. Text passes through fmt and
 * from_str, with one namespace of functions for each family of formats.
 */
#pragma once
// The client's one point-in-time value and its RFC 3339, HTTP-date and epoch-seconds texts.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qelvo_vennic_types/error.hpp"

namespace qelvo_vennic_types {

enum class DateTimeFormat { Rfc3339Utc, Rfc3339Offset, HttpDate, EpochSeconds };

class DateTime {
  public:
    /// Panics when `subsecond_nanos` is 1,000,000,000 or more.
    DateTime(std::int64_t seconds, std::uint32_t subsecond_nanos);
    static DateTime from_secs(std::int64_t seconds) { return DateTime(seconds, 0); }
    static DateTime from_millis(std::int64_t millis);
    static DateTime from_fractional_secs(std::int64_t seconds, double fraction);
    static DateTime from_secs_f64(double seconds);
    static DateTime from_system_time(std::chrono::system_clock::time_point t);
    /// Floor division of nanoseconds since the epoch.
    static std::expected<DateTime, ConversionError> from_nanos(__int128 nanos);

    std::int64_t secs() const { return seconds_; }
    std::uint32_t subsec_nanos() const { return nanos_; }
    // Can fail because the seconds already use the full 64-bit range, and a thousandfold value may
    // exceed it.
    std::expected<std::int64_t, ConversionError> to_millis() const;
    std::expected<std::chrono::system_clock::time_point, ConversionError> to_system_time() const;

    static std::expected<DateTime, DateTimeParseError> from_str(std::string_view text,
                                                                DateTimeFormat format);
    std::expected<std::string, DateTimeFormatError> fmt(DateTimeFormat format) const;

    /// RFC 3339 text, or the epoch-seconds text when out of range.
    std::string display() const;
    std::string debug() const { return display(); }

    // Compares in member order, seconds before nanoseconds, so seconds_ must stay declared first.
    // This gives time order because nanoseconds stay below one second.
    friend auto operator<=>(const DateTime&, const DateTime&) = default;

  private:
    std::int64_t seconds_;
    std::uint32_t nanos_;
};

namespace epoch_seconds {
// Returns plain text with no error case, unlike the other two format functions, which is why
// display() can fall back on it.
std::string format(const DateTime& dt);
std::expected<DateTime, DateTimeParseError> parse(std::string_view text);
}  // namespace epoch_seconds

namespace rfc3339 {
std::expected<std::string, DateTimeFormatError> format(const DateTime& dt);
std::expected<DateTime, DateTimeParseError> parse(std::string_view text, bool allow_offsets);
}  // namespace rfc3339

namespace http_date {
std::expected<std::string, DateTimeFormatError> format(const DateTime& dt);
std::expected<DateTime, DateTimeParseError> parse(std::string_view text);
}  // namespace http_date

}  // namespace qelvo_vennic_types
