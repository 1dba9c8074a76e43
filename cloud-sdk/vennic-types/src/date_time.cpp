/*
 * Converts points in time to and from nanoseconds, milliseconds, floating-point seconds, the
 * system clock and three text formats. DateTime is the common form: whole seconds, rounded down,
 * plus nanoseconds that count forward, so half a second before the epoch is -1 s and 500,000,000
 * ns. from_str and fmt choose the text format; the calendar parsers check their fields and join
 * them with to_epoch, and the calendar formatters split the seconds with civil. Malformed text
 * comes back as an error value, while a subsecond part beyond one second panics in the
 * constructor.
 */
#include "qelvo_vennic_types/date_time.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <date/date.h>
#include <fmt/format.h>

namespace qelvo_vennic_types {

namespace {
// The formatters test these limits before they call civil(), which has no check of its own and
// uses calendar types with a narrow year.
constexpr std::int64_t kMinCalendarSecs = -377'705'116'800;  // -9999-01-01T00:00:00Z
constexpr std::int64_t kMaxCalendarSecs = 253'402'300'799;   // 9999-12-31T23:59:59Z
constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// Plain division rounds toward zero, but times before the epoch must round down so that the
// remainder is never negative. For -1500 and 1000, a / b is -1 with remainder -500; the signs
// differ, so the result is -2 and the caller is left with +500.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Both bounds are inclusive: "hour", 0 and 23 give "hour must be in the range 0..=23".
std::string range_text(std::string_view name, std::int64_t min, std::int64_t max) {
    return fmt::format("{} must be in the range {}..={}", name, min, max);
}

struct Civil {
    int year;
    unsigned month, day, hour, minute, second, weekday;  // weekday: 0 = Sunday
};

// Works in UTC. For secs = -1, days is -1 and rem is -1 + 86,400 = 86,399, which is 23:59:59 on
// Wednesday, 1969-12-31.
Civil civil(std::int64_t secs) {
    std::int64_t days = floor_div(secs, 86'400);
    std::int64_t rem = secs - days * 86'400;
    date::sys_days sd{date::days{days}};
    date::year_month_day ymd{sd};
    date::weekday wd{sd};
    return Civil{int(ymd.year()),      unsigned(ymd.month()),     unsigned(ymd.day()),
                 unsigned(rem / 3600), unsigned(rem % 3600 / 60), unsigned(rem % 60),
                 wd.c_encoding()};
}

// Seconds since the epoch of a valid civil date and time in UTC.
std::int64_t to_epoch(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
    // Nothing is validated here, so callers check every field first. 1970-01-02 01:00:00 gives 1 *
    // 86,400 + 3600 = 90,000.
    date::sys_days sd{date::year{y} / date::month{mo} / date::day{d}};
    return std::int64_t(sd.time_since_epoch().count()) * 86'400 + h * 3600 + mi * 60 + s;
}

// Follows the Gregorian leap years: February has 29 days in 2024 and 28 in 1900. The month must
// already be known to lie in 1 to 12.
unsigned days_in_month(int y, unsigned m) {
    return unsigned((date::year{y} / date::month{m} / date::last).day());
}

// For callers whose seconds are known to fit in 64 bits. A failure is then a broken assumption in
// the code, so it panics instead of returning an error.
DateTime from_parsed_nanos(__int128 nanos) {
    auto r = DateTime::from_nanos(nanos);
    if (!r) panic("this date format cannot produce out of range date-times");
    return *r;
}

bool all_digits(std::string_view s) {
    // Without this an empty text would pass the loop, and a lone "+" would count as a number once
    // its sign is stripped.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Unsigned decimal with an optional leading "+", as an unsigned integer parser reads it.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    // std::from_chars accepts no "+", so it is removed here. Only one goes: "++5" still fails the
    // digit check.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (!all_digits(s)) return std::nullopt;
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number too large for T is refused, not wrapped: "256" gives nothing for std::uint8_t.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Signed decimal with an optional leading "+" or "-".
template <class T>
std::optional<T> parse_signed(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (!all_digits(s)) return std::nullopt;
    // The sign is put back before the conversion rather than applied afterwards.
    // "-9223372036854775808" fits in 64 bits, but its digits alone do not.
    std::string text = (neg ? "-" : "") + std::string(s);
    T v{};
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

// Index 0 is January, hence the month - 1 when formatting and the i + 1 when parsing. The parser
// compares these names exactly, so "dec" is refused.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Starts with Sunday to match Civil::weekday.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
}  // namespace

DateTime::DateTime(std::int64_t seconds, std::uint32_t subsecond_nanos)
    : seconds_(seconds), nanos_(subsecond_nanos) {
    // Keeps the subsecond part below one full second. A full second is not carried over here; the
    // floating-point factories do that before they call.
    if (subsecond_nanos >= kNanosPerSec)
        panic(fmt::format("{} is > 1_000_000_000", subsecond_nanos));
}

DateTime DateTime::from_millis(std::int64_t millis) {
    // -1500 ms becomes -2 s, and the remaining -1500 + 2000 = 500 ms become 500,000,000 ns.
    std::int64_t secs = floor_div(millis, 1000);
    auto ms = static_cast<std::uint32_t>(millis - secs * 1000);
    return DateTime(secs, ms * 1'000'000);
}

DateTime DateTime::from_fractional_secs(std::int64_t seconds, double fraction) {
    double n = fraction * 1e9;
    // Casting a double outside the target range is undefined, so NaN becomes 0 and the rest is
    // clamped first. The clamp doesn't limit the value to one second: a fraction of 1.5 reaches
    // the constructor as 1,500,000,000 and panics.
    auto nanos = static_cast<std::uint32_t>(std::isnan(n) ? 0.0 : std::clamp(n, 0.0, 4294967295.0));
    if (nanos == kNanosPerSec) return DateTime(seconds + 1, 0);
    return DateTime(seconds, nanos);
}

DateTime DateTime::from_secs_f64(double value) {
    // Rounds down so that the fraction is never negative: -1.5 gives fl = -2 and a fraction of
    // 0.5, stored as -2 s and 500,000,000 ns.
    double fl = std::floor(value);
    std::int64_t secs;
    // The cast to 64 bits is undefined outside its range, so NaN becomes 0 and larger values stop
    // at the limits. For an infinity, value - fl below is NaN, which gives zero nanoseconds.
    if (std::isnan(fl)) {
        secs = 0;
    } else if (fl >= 9.223372036854775807e18) {
        secs = std::numeric_limits<std::int64_t>::max();
    } else if (fl <= -9.223372036854775808e18) {
        secs = std::numeric_limits<std::int64_t>::min();
    } else {
        secs = static_cast<std::int64_t>(fl);
    }
    double n = (value - fl) * 1e9;
    auto nanos = static_cast<std::uint32_t>(std::isnan(n) ? 0.0 : std::clamp(n, 0.0, 4294967295.0));
    // Rounding can yield a full second: -1e-20 has the floor -1, and the difference rounds to 1.0.
    // The carry makes this 0 s, where the constructor would panic.
    if (nanos == kNanosPerSec) return DateTime(secs + 1, 0);
    return DateTime(secs, nanos);
}

DateTime DateTime::from_system_time(std::chrono::system_clock::time_point t) {
    // The cast makes the result independent of the clock's own tick. Times before the epoch give a
    // negative count, which from_nanos handles.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return from_parsed_nanos(ns);
}

std::expected<DateTime, ConversionError> DateTime::from_nanos(__int128 nanos) {
    __int128 secs = nanos / kNanosPerSec;
    __int128 rem = nanos % kNanosPerSec;
    // The remainder takes the sign of nanos, so one second is borrowed to make it positive: -1 ns
    // splits into 0 and -1, and becomes -1 s and 999,999,999 ns.
    if (rem < 0) {
        secs -= 1;
        rem += kNanosPerSec;
    }
    // Checked after the borrow, as that may push the seconds below the minimum.
    if (secs > std::numeric_limits<std::int64_t>::max() ||
        secs < std::numeric_limits<std::int64_t>::min())
        return std::unexpected(
            ConversionError("given epoch nanos are too large to fit into a DateTime"));
    return DateTime(static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(rem));
}

std::expected<std::int64_t, ConversionError> DateTime::to_millis() const {
    const ConversionError overflow("DateTime value too large to fit into i64 epoch millis");
    // Drops anything finer than a millisecond: 1,999,999 ns count as 1. As nanoseconds count
    // forward, this rounds to the earlier time, also before the epoch.
    std::int64_t millis = nanos_ / 1'000'000;
    std::int64_t out;
    // For -2 s and 500 ms, (-2 + 1) * 1000 is -1000, and subtracting 1000 - 500 gives -1500.
    if (seconds_ < 0) {
        // (seconds + 1) * 1000 - (1000 - millis) avoids overflowing at the most negative value.
        if (__builtin_mul_overflow(seconds_ + 1, std::int64_t{1000}, &out) ||
            __builtin_sub_overflow(out, 1000 - millis, &out))
            return std::unexpected(overflow);
    } else {
        if (__builtin_mul_overflow(seconds_, std::int64_t{1000}, &out) ||
            __builtin_add_overflow(out, millis, &out))
            return std::unexpected(overflow);
    }
    return out;
}

std::expected<std::chrono::system_clock::time_point, ConversionError> DateTime::to_system_time()
    const {
    using namespace std::chrono;
    using Rep = system_clock::duration::rep;
    // The platform clock counts nanoseconds in 64 bits.
    __int128 ns = static_cast<__int128>(seconds_) * kNanosPerSec + nanos_;
    // The sign decides which limit can be exceeded and which message is given. The sum in 128 bits
    // can't overflow, so it is compared before it is narrowed.
    if (seconds_ >= 0) {
        if (ns > std::numeric_limits<Rep>::max())
            return std::unexpected(
                ConversionError("overflow occurred when adding duration to UNIX_EPOCH"));
    } else if (ns < std::numeric_limits<Rep>::min()) {
        return std::unexpected(
            ConversionError("overflow occurred when subtracting duration from UNIX_EPOCH"));
    }
    return system_clock::time_point(
        duration_cast<system_clock::duration>(nanoseconds(static_cast<Rep>(ns))));
}

// The two RFC 3339 formats differ only in whether offsets other than "Z" are accepted.
std::expected<DateTime, DateTimeParseError> DateTime::from_str(std::string_view text,
                                                               DateTimeFormat format) {
    switch (format) {
        case DateTimeFormat::Rfc3339Utc:
            return rfc3339::parse(text, false);
        case DateTimeFormat::Rfc3339Offset:
            return rfc3339::parse(text, true);
        case DateTimeFormat::HttpDate:
            return http_date::parse(text);
        case DateTimeFormat::EpochSeconds:
            break;
    }
    return epoch_seconds::parse(text);
}

// Both RFC 3339 formats are written in UTC with a "Z", so an offset read by from_str does not come
// back.
std::expected<std::string, DateTimeFormatError> DateTime::fmt(DateTimeFormat format) const {
    switch (format) {
        case DateTimeFormat::Rfc3339Utc:
        case DateTimeFormat::Rfc3339Offset:
            return rfc3339::format(*this);
        case DateTimeFormat::HttpDate:
            return http_date::format(*this);
        case DateTimeFormat::EpochSeconds:
            break;
    }
    return epoch_seconds::format(*this);
}

std::string DateTime::display() const {
    auto r = rfc3339::format(*this);
    // Always gives a text: a time that RFC 3339 can't express, such as one after the year 9999, is
    // shown as epoch seconds.
    return r ? *r : epoch_seconds::format(*this);
}

// ---- epoch seconds ------------------------------------------------------------------------

std::string epoch_seconds::format(const DateTime& dt) {
    if (dt.subsec_nanos() == 0) return std::to_string(dt.secs());
    // Padding to nine digits keeps leading zeros, so 5 ns is "000000005". Trailing zeros go: 1 s
    // and 500,000,000 ns give "1.5". The trimming ends because the zero case has already returned.
    std::string frac = fmt::format("{:09}", dt.subsec_nanos());
    while (frac.back() == '0') frac.pop_back();
    return std::to_string(dt.secs()) + "." + frac;
}

std::expected<DateTime, DateTimeParseError> epoch_seconds::parse(std::string_view text) {
    auto dot = text.find('.');
    // Without a dot, find gives npos and substr takes the whole text. Digits are needed on both
    // sides of a dot, so ".5" and "5." are both refused.
    std::string_view secs_part = text.substr(0, dot);
    auto secs = parse_signed<std::int64_t>(secs_part);
    if (!secs) return std::unexpected(DateTimeParseError::int_parse());
    std::uint32_t nanos = 0;
    if (dot != std::string_view::npos) {
        std::string_view frac = text.substr(dot + 1);
        if (frac.empty()) return std::unexpected(DateTimeParseError::int_parse());
        if (frac.front() == '+' || frac.front() == '-')
            return std::unexpected(DateTimeParseError::invalid("invalid epoch-seconds timestamp"));
        // Finer digits are refused rather than dropped. The limit also keeps the number at
        // 999,999,999 or less, which fits in 32 bits.
        if (frac.size() > 9)
            return std::unexpected(DateTimeParseError::invalid("decimal is longer than 9 digits"));
        if (!all_digits(frac)) return std::unexpected(DateTimeParseError::int_parse());
        nanos = static_cast<std::uint32_t>(std::stoul(std::string(frac)));
        // Scales to nanoseconds by the number of digits given: "25" is multiplied by ten seven
        // times, to 250,000,000.
        for (std::size_t i = frac.size(); i < 9; ++i) nanos *= 10;
    }
    return DateTime(*secs, nanos);
}

// ---- RFC 3339 -----------------------------------------------------------------------------

std::expected<std::string, DateTimeFormatError> rfc3339::format(const DateTime& dt) {
    static constexpr std::string_view prefix =
        "RFC-3339 timestamps support dates between 0001-01-01T00:00:00.000Z and "
        "9999-12-31T23:59:59.999Z. ";
    if (dt.secs() < kMinCalendarSecs || dt.secs() > kMaxCalendarSecs)
        return std::unexpected(DateTimeFormatError(
            std::string(prefix) + range_text("timestamp", kMinCalendarSecs, kMaxCalendarSecs)));
    Civil c = civil(dt.secs());
    // The limits above reach back to the year -9999, but this format begins with the year 1.
    if (c.year < 1 || c.year > 9999)
        return std::unexpected(DateTimeFormatError(std::string(prefix)));
    std::string out;
    out.reserve(33);
    out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
    // Writes at most microseconds. Anything below 1000 ns is left out together with the dot, so
    // the trimming always meets a non-zero digit: 120,000,000 ns become "120000" and then ".12".
    if (dt.subsec_nanos() >= 1000) {
        std::string micros = fmt::format("{:06}", dt.subsec_nanos() / 1000);
        while (micros.back() == '0') micros.pop_back();
        out += "." + micros;
    }
    out += "Z";
    return out;
}

namespace {
struct Rfc3339Reader {
    std::string_view s;
    std::size_t pos = 0;

    // Reads exactly n digits and moves pos only on success. The callers ask for four at most, so v
    // can't overflow.
    std::optional<unsigned> digits(std::size_t n) {
        if (pos + n > s.size()) return std::nullopt;
        unsigned v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            char c = s[pos + i];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + unsigned(c - '0');
        }
        pos += n;
        return v;
    }
    bool literal(char c) {
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
};

std::string could_not_parse(std::string_view component) {
    return "the '" + std::string(component) + "' component could not be parsed";
}

// The calendar library's reading of an RFC 3339 date-time; the error is its description.
std::expected<DateTime, std::string> read_rfc3339(std::string_view text) {
    // Reads the whole text for its shape first and checks most ranges afterwards, so a trailing
    // character is reported before a month of 13. Zero months and days are refused while reading.
    Rfc3339Reader r{text};
    const std::string bad_literal = "a character literal was not valid";
    auto year = r.digits(4);
    if (!year) return std::unexpected(could_not_parse("year"));
    if (!r.literal('-')) return std::unexpected(bad_literal);
    auto month = r.digits(2);
    if (!month || *month == 0) return std::unexpected(could_not_parse("month"));
    if (!r.literal('-')) return std::unexpected(bad_literal);
    auto day = r.digits(2);
    if (!day || *day == 0) return std::unexpected(could_not_parse("day"));
    if (r.pos >= text.size()) return std::unexpected(could_not_parse("separator"));
    ++r.pos;  // the separator, checked by the caller
    auto hour = r.digits(2);
    if (!hour) return std::unexpected(could_not_parse("hour"));
    if (!r.literal(':')) return std::unexpected(bad_literal);
    auto minute = r.digits(2);
    if (!minute) return std::unexpected(could_not_parse("minute"));
    if (!r.literal(':')) return std::unexpected(bad_literal);
    auto second = r.digits(2);
    if (!second) return std::unexpected(could_not_parse("second"));
    std::uint32_t nanos = 0;
    if (r.literal('.')) {
        std::size_t n = 0;
        while (r.pos < text.size() && text[r.pos] >= '0' && text[r.pos] <= '9') {
            // Only the first nine digits count; the rest are dropped, not rounded.
            if (n < 9) nanos = nanos * 10 + std::uint32_t(text[r.pos] - '0');
            ++n;
            ++r.pos;
        }
        if (n == 0) return std::unexpected(could_not_parse("subsecond"));
        // For ".5", n is 1 and nanos is 5; eight multiplications give 500,000,000. With nine
        // digits or more the loop does nothing.
        for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    }
    int offset_secs = 0;
    // The empty branch is intended: "Z" means an offset of zero, which is already set.
    if (r.literal('Z') || r.literal('z')) {
    } else if (r.pos < text.size() && (text[r.pos] == '+' || text[r.pos] == '-')) {
        bool neg = text[r.pos] == '-';
        ++r.pos;
        auto oh = r.digits(2);
        if (!oh) return std::unexpected(could_not_parse("offset hour"));
        if (*oh > 23) return std::unexpected(range_text("offset hour", -23, 23));
        if (!r.literal(':')) return std::unexpected(bad_literal);
        auto om = r.digits(2);
        if (!om) return std::unexpected(could_not_parse("offset minute"));
        if (*om > 59) return std::unexpected(range_text("offset minute", 0, 59));
        // Minutes share the sign of the hours: "-01:30" gives -(3600 + 1800) = -5400.
        offset_secs = int(*oh * 3600 + *om * 60) * (neg ? -1 : 1);
    } else {
        return std::unexpected(could_not_parse("offset hour"));
    }
    if (r.pos != text.size())
        return std::unexpected("unexpected trailing characters; the end of input was expected");

    // The month comes first because days_in_month needs a valid one.
    if (*month > 12) return std::unexpected(range_text("month", 1, 12));
    unsigned dim = days_in_month(int(*year), *month);
    if (*day > dim) return std::unexpected(range_text("day", 1, dim));
    if (*hour > 23) return std::unexpected(range_text("hour", 0, 23));
    if (*minute > 59) return std::unexpected(range_text("minute", 0, 59));
    bool leap = *second == 60;
    if (*second > 60) return std::unexpected(range_text("second", 0, 59));
    unsigned sec = leap ? 59 : *second;
    // DateTime has no 60th second, so it becomes the last nanosecond before it:
    // 2016-12-31T23:59:60Z is stored as 23:59:59.999999999. This replaces any fraction in the
    // text.
    if (leap) nanos = 999'999'999;
    // The offset is subtracted to get UTC: 12:00:00+01:00 is 11:00:00.
    std::int64_t utc = to_epoch(int(*year), *month, *day, *hour, *minute, sec) - offset_secs;
    if (leap) {
        // A leap second is only real at the last instant of a month in UTC.
        Civil c = civil(utc);
        // Tested on the UTC time, not the local one, so 2017-01-01T00:59:60+01:00 passes: in UTC
        // it falls at the end of 2016-12-31.
        if (c.hour != 23 || c.minute != 59 || c.second != 59 ||
            c.day != days_in_month(c.year, c.month))
            return std::unexpected(range_text("second", 0, 59) +
                                   " because leap seconds are not supported");
    }
    // Widened before multiplying, because late years overflow 64 bits: about 2.5e11 s for the year
    // 9999 are 2.5e20 ns.
    return from_parsed_nanos(static_cast<__int128>(utc) * kNanosPerSec + nanos);
}
}  // namespace

std::expected<DateTime, DateTimeParseError> rfc3339::parse(std::string_view text,
                                                           bool allow_offsets) {
    // Only a capital "Z" passes in this mode; the reader itself also takes "z" and numeric
    // offsets.
    if (!allow_offsets && (text.empty() || text.back() != 'Z'))
        return std::unexpected(DateTimeParseError::invalid(
            "Vennic does not support timezone offsets in RFC-3339 date times"));
    // A date of the form YYYY-MM-DD fills indexes 0 to 9, so the separator is at 10. Shorter text
    // goes on to the reader, which names the part it could not parse.
    if (text.size() > 10 && text[10] != 'T' && text[10] != 't')
        return std::unexpected(DateTimeParseError::invalid(
            "RFC-3339 only allows `T` as a separator for date-time values"));
    auto r = read_rfc3339(text);
    if (!r)
        return std::unexpected(
            DateTimeParseError::invalid("invalid RFC-3339 date-time: " + r.error()));
    return *r;
}

// ---- HTTP date ----------------------------------------------------------------------------

std::expected<std::string, DateTimeFormatError> http_date::format(const DateTime& dt) {
    static constexpr std::string_view prefix =
        "HTTP dates support dates between Mon, 01 Jan 0001 00:00:00 GMT and Fri, 31 Dec 9999 "
        "23:59:59.999 GMT. ";
    if (dt.secs() < kMinCalendarSecs || dt.secs() > kMaxCalendarSecs)
        return std::unexpected(DateTimeFormatError(
            std::string(prefix) + range_text("timestamp", kMinCalendarSecs, kMaxCalendarSecs)));
    Civil c = civil(dt.secs());
    // The limits above admit years back to -9999, so the lower bound is checked separately; the
    // upper one already ends with the year 9999.
    if (c.year <= 0)
        return std::unexpected(
            DateTimeFormatError(std::string(prefix) + "HTTP dates cannot be before the year 0001"));
    std::string out;
    out.reserve(32);
    // The subsecond part is not written, so 18.9 seconds appear as 18.
    out += fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kWeekdays[c.weekday], c.day,
                       kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
    return out;
}

std::expected<DateTime, DateTimeParseError> http_date::parse(std::string_view text) {
    using E = DateTimeParseError;
    for (unsigned char c : text)
        if (c >= 0x80) return std::unexpected(E::invalid("date-time must be ASCII"));
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && ws(text.front())) text.remove_prefix(1);
    while (!text.empty() && ws(text.back())) text.remove_suffix(1);
    // The layout is fixed: "Mon, 16 Dec 2019 23:48:18 GMT" has 29 characters, and a fraction such
    // as ".123" adds up to four. The size must be tested first, as the indexing here and below
    // relies on it. The weekday is not compared with the date.
    if (text.size() < 29 || text.size() > 33 || !text.ends_with(" GMT") || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || (text[25] != ' ' && text[25] != '.'))
        return std::unexpected(E::invalid("incorrectly shaped string"));
    std::uint32_t nanos = 0;
    if (text[25] == '.') {
        // Takes what lies between the dot and the final " GMT", which is four characters long.
        std::string_view frac = text.substr(26, text.size() - 4 - 26);
        auto v = parse_unsigned<std::uint32_t>(frac);
        if (frac.empty() || frac.size() > 3 || !v) return std::unexpected(E::int_parse());
        static constexpr std::uint32_t scale[] = {100'000'000, 10'000'000, 1'000'000};
        // The factor depends on the number of digits: "5" gives 5 * 100,000,000 and "123" gives
        // 123 * 1,000,000. The check above keeps the index within 0 to 2.
        nanos = *v * scale[frac.size() - 1];
    }
    auto hour = parse_unsigned<std::uint8_t>(text.substr(17, 2));
    auto minute = parse_unsigned<std::uint8_t>(text.substr(20, 2));
    auto second = parse_unsigned<std::uint8_t>(text.substr(23, 2));
    if (!hour || !minute || !second) return std::unexpected(E::int_parse());
    if (*hour > 23)
        return std::unexpected(
            E::invalid("time components are out of range: " + range_text("hour", 0, 23)));
    if (*minute > 59)
        return std::unexpected(
            E::invalid("time components are out of range: " + range_text("minute", 0, 59)));
    // Unlike the RFC 3339 reader, this one has no leap second: 60 is refused.
    if (*second > 59)
        return std::unexpected(
            E::invalid("time components are out of range: " + range_text("second", 0, 59)));
    // Zero means that no month matched. The name must also stand between two spaces, and the error
    // quotes all five characters.
    unsigned month = 0;
    if (text[7] == ' ' && text[11] == ' ') {
        for (unsigned i = 0; i < 12; ++i)
            if (text.substr(8, 3) == kMonths[i]) month = i + 1;
    }
    if (month == 0)
        return std::unexpected(E::invalid("invalid month: " + std::string(text.substr(7, 5))));
    auto year = parse_signed<std::int16_t>(text.substr(12, 4));
    auto day = parse_unsigned<std::uint8_t>(text.substr(5, 2));
    if (!year || !day) return std::unexpected(E::int_parse());
    if (*year < -9999 || *year > 9999)
        return std::unexpected(
            E::invalid("date components are out of range: " + range_text("year", -9999, 9999)));
    // The length depends on the year, so 29 Feb is accepted for 2020 and refused for 2019.
    unsigned dim = days_in_month(*year, month);
    if (*day < 1 || *day > dim)
        return std::unexpected(
            E::invalid("date components are out of range: " + range_text("day", 1, dim)));
    std::int64_t secs = to_epoch(*year, month, *day, *hour, *minute, *second);
    return from_parsed_nanos(static_cast<__int128>(secs) * kNanosPerSec + nanos);
}

}  // namespace qelvo_vennic_types
