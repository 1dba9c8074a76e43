/*
 * Renders values as diagnostic text and holds one process-wide log sink. The text helpers return
 * new strings, and quote is the shared escaping step for strings in debug output. Error text comes
 * from walking the causes an error reports through source(). Logging is split in two: log_enabled
 * is a lock-free-style level test that takes no mutex, while log_event and set_log_sink share the
 * mutex that guards the sink.
 */
#include "qelvo_vennic_types/debug.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

namespace qelvo_vennic_types {

void panic(std::string message) {
    throw Panic(std::move(message));
}

std::string MessageError::debug() const {
    return quote(text_);
}

BoxError box_message(std::string text) {
    return std::make_unique<MessageError>(std::move(text));
}

// Causes are appended outermost first, so an error "a" caused by "b" gives "a: b". The loop ends
// only at a null source(), so a chain must not lead back to itself.
std::string write_err(const DynError& err) {
    std::string out = err.display();
    for (const DynError* cause = err.source(); cause != nullptr; cause = cause->source()) {
        out += ": ";
        out += cause->display();
    }
    return out;
}

std::string display_error_context(const DynError& err) {
    return write_err(err) + " (" + err.debug() + ")";
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

namespace {
// Integer part and a fraction of `frac_digits` digits with trailing zeros removed.
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int frac_digits) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
        // Padding keeps the place value: 1'050'000'000 ns leaves a fraction of 50'000'000, padded
        // to 050000000 and trimmed to 05, which gives 1.05s.
        std::string digits = fmt::format("{:0{}}", frac, frac_digits);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    return out;
}
}  // namespace

std::string duration_debug(Duration d) {
    // Negative durations are shown as 0ns.
    auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9) + "s";
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6) + "ms";
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3) + "\u00b5s";
    return std::to_string(ns) + "ns";
}

std::string float_plain(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    // Shortest round-trip digits in scientific form, then laid out without exponent.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool negative = sci.front() == '-';
    if (negative) sci.erase(0, 1);
    auto e = sci.find('e');
    int exp = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // 1234.5 has digits 12345 and exponent 3, so point is 4 and splits them after the 4. For
    // 0.00012 the digits are 12 and point is -3, which puts three zeros after "0.".
    int point = exp + 1;  // digits before the decimal point
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
              digits.substr(static_cast<std::size_t>(point));
    }
    if (out == "0" && std::signbit(v)) negative = true;
    return (negative ? "-" : "") + out;
}

// The value is appended as it stands, so callers must pass text that is already rendered or
// quoted. The opening brace is written by the first field, not up front.
DebugStruct& DebugStruct::field(std::string_view name, const std::string& rendered) {
    out_ += fields_ ? ", " : " { ";
    fields_ = true;
    out_ += name;
    out_ += ": ";
    out_ += rendered;
    return *this;
}

namespace {
std::mutex g_sink_mutex;
LogSink g_sink;
// Starts at the same 100 that set_log_sink stores for an empty sink, so levels numbered below 100
// are reported as disabled until a sink is set.
std::atomic<int> g_min_level{100};
}  // namespace

void set_log_sink(LogSink sink, Level min_level) {
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
    // Tests g_sink rather than sink, because sink has just been moved from.
    g_min_level.store(g_sink ? static_cast<int>(min_level) : 100);
}

bool log_enabled(Level level) {
    return static_cast<int>(level) >= g_min_level.load();
}

void log_event(LogEvent event) {
    // The sink runs with the mutex held, so events reach it one at a time. It must not call
    // log_event or set_log_sink itself, since std::mutex is not recursive. The level is not
    // checked here; callers use log_enabled for that.
    std::lock_guard lock(g_sink_mutex);
    if (g_sink) g_sink(event);
}

}  // namespace qelvo_vennic_types
