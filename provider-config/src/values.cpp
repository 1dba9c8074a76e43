// Single-value rules: host names, HSM addresses, proxy addresses, translation types, retry
// modes, and the values of the logging section.
#include <arpa/inet.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>

#include <kestrion_config/kestrion_config.hpp>

namespace kestrion_config {

namespace {

// Shared by all threads and null until set_error_event_sink stores a callback. It is atomic so
// that the callback can be replaced while another thread is in log_error_event.
std::atomic<ErrorEventSink> error_event_sink{nullptr};

// The sizes are compared first because std::equal with three iterators takes the length from a
// alone and would read past the end of a shorter b.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values other than EOF, and a char holding
               // a non-ASCII byte can be negative, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number with an optional leading "+" and nothing else; leading zeros allowed.
// Gives nullopt when the text is not such a number or its value exceeds `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    // One sign at most is removed. "+5" gives 5, "++5" fails the digit check on the second plus,
    // and a lone "+" is left empty and rejected.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_ascii_digit)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The limit is tested before the multiplication, so value never passes max and cannot
        // wrap. With max 65535 and value 6553, digit 5 passes because (65535 - 5) / 10 is 6553,
        // while digit 6 gives 6552 and is refused. Testing digit > max first keeps the unsigned
        // subtraction from going below zero.
        if (digit > max || value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::string quoted_string(std::string_view text) {
    return fmt::format("string \"{}\"", text);
}

}  // namespace

// The pointer is loaded once into a local, so the null test and the call use the same sink even if
// another thread replaces it in between. Without a sink the message is dropped.
void log_error_event(std::string_view target, std::string_view message) {
    if (auto sink = error_event_sink.load(std::memory_order_acquire); sink != nullptr) {
        sink(target, message);
    }
}

// The release store pairs with the acquire load in log_error_event: a thread that sees the new
// pointer also sees what the caller wrote before installing it. Passing null turns the reporting
// off.
void set_error_event_sink(ErrorEventSink sink) noexcept {
    error_event_sink.store(sink, std::memory_order_release);
}

// ---- errors ----

std::string ConfigReadError::message() const {
    if (line_ == 0) {
        return detail_;
    }
    return fmt::format("{} at line {} column {}", detail_, line_, column_);
}

std::string ConfigReadError::debug() const {
    // Indexed by the numeric value of kind_, so the order must match the enumerators of Kind. A
    // kind added there without a name here would read past the end.
    static constexpr std::string_view kind_names[] = {
        "Syntax",       "MissingField", "DuplicateField", "UnknownVariant", "InvalidType",
        "InvalidValue", "Io",
    };
    return fmt::format("ConfigReadError::{}({:?}, line {}, column {})",
                       kind_names[static_cast<std::size_t>(kind_)], detail_, line_, column_);
}

std::string ConfigWriteError::debug() const {
    return fmt::format("ConfigWriteError::{}({:?})",
                       kind_ == Kind::InvalidUtf8 ? "InvalidUtf8" : "Io", detail_);
}

// ---- RetryMode ----

std::optional<RetryMode> RetryMode::from_str(std::string_view text) noexcept {
    // The match is exact, so "Standard" gives nullopt. Nothing is logged here, and turning nullopt
    // into an error is left to the caller.
    if (text == "off") {
        return RetryMode::Off;
    }
    if (text == "standard") {
        return RetryMode::Standard;
    }
    return std::nullopt;
}

std::string_view RetryMode::as_str() const noexcept {
    // These are the spellings from_str accepts, so a mode that is written out can be read back.
    // Every value other than Off comes out as "standard".
    return value_ == Off ? "off" : "standard";
}

// ---- log values ----

namespace log_values {

// Accepts a number or a name, the number first. A failure is reported twice with different
// wording, once to the sink and once as the returned error.
std::expected<LogLevel, ConfigReadError> deserialize_as_log_level(std::string_view text) {
    // The position is the number minus one, so the order is part of the accepted input format and
    // must not be rearranged.
    static constexpr LogLevel by_number[] = {LogLevel::Error, LogLevel::Warn, LogLevel::Info,
                                             LogLevel::Debug, LogLevel::Trace};
    static constexpr std::pair<std::string_view, LogLevel> by_name[] = {
        {"error", LogLevel::Error}, {"warn", LogLevel::Warn},   {"info", LogLevel::Info},
        {"debug", LogLevel::Debug}, {"trace", LogLevel::Trace},
    };
    // Numbers above 5 come back as nullopt and 0 fails the second test, so the index stays within
    // 0 to 4: "1" gives Error, "+5" and "05" give Trace. A rejected number such as "0" goes on to
    // the name table, matches nothing there and ends as an error.
    if (auto number = parse_unsigned(text, 5); number && *number >= 1) {
        return by_number[*number - 1];
    }
    for (const auto& [name, level] : by_name) {
        if (equals_ignore_ascii_case(text, name)) {
            return level;
        }
    }
    log_error_event(log_target,
                    fmt::format("Invalid value {}. Error error parsing level: expected one of "
                                "\"error\", \"warn\", \"info\", \"debug\", \"trace\", or a "
                                "number 1-5",
                                text));
    return std::unexpected(ConfigReadError(
        ConfigReadError::Kind::InvalidValue,
        fmt::format("invalid value: {}, expected Log level - trace, debug, info, warn, error",
                    quoted_string(text))));
}

std::string_view serialize_log_level(LogLevel level) noexcept {
    // There is no default label, so compilers that check switches over enumerations can point out
    // a level added later. Error leaves the switch and shares the final return, which also covers
    // a value outside the enumeration.
    switch (level) {
        case LogLevel::Trace:
            return "trace";
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Info:
            return "info";
        case LogLevel::Warn:
            return "warn";
        case LogLevel::Error:
            break;
    }
    return "error";
}

std::expected<LogRotationInterval, ConfigReadError> deserialize_as_log_interval(
    std::string_view text) {
    static constexpr std::pair<std::string_view, LogRotationInterval> by_name[] = {
        {"never", LogRotationInterval::Never},
        {"hourly", LogRotationInterval::Hourly},
        {"daily", LogRotationInterval::Daily},
    };
    // Case does not matter, so "DAILY" gives Daily. Unlike the log level, the interval has no
    // numeric form.
    for (const auto& [name, interval] : by_name) {
        if (equals_ignore_ascii_case(text, name)) {
            return interval;
        }
    }
    log_error_event(
        log_target,
        fmt::format("The log rotation interval must be daily, hourly, or never. Found: {}", text));
    return std::unexpected(ConfigReadError(
        ConfigReadError::Kind::InvalidValue,
        fmt::format(
            "invalid value: {}, expected The log rotation interval. Either daily, hourly, or never",
            quoted_string(text))));
}

std::string_view serialize_log_interval(LogRotationInterval interval) noexcept {
    switch (interval) {
        case LogRotationInterval::Never:
            return "never";
        case LogRotationInterval::Hourly:
            return "hourly";
        case LogRotationInterval::Daily:
            break;
    }
    return "daily";
}

std::expected<std::filesystem::path, ConfigReadError> deserialize_as_path(std::string_view text) {
    // Only the leading slash is tested. The path is neither normalized nor looked up on disk, and
    // empty text is refused.
    if (text.starts_with('/')) {
        return std::filesystem::path(text);
    }
    log_error_event(log_target, fmt::format("log file must be an absolute path. Found {}", text));
    return std::unexpected(ConfigReadError(
        ConfigReadError::Kind::InvalidValue,
        fmt::format("invalid value: {}, expected An absolute path string", quoted_string(text))));
}

}  // namespace log_values

// ---- host names and HSM addresses ----

namespace valid_hsm_address {

bool is_valid_hostname(std::string_view text) noexcept {
    if (text.empty() || text.size() > 253) {
        return false;
    }
    std::size_t label_start = 0;
    // The loop runs one step past the last character so that the end of the text closes the last
    // label as a dot would. For "a.b" the labels end at i = 1 and i = 3. For "a." the step at i =
    // 2 finds an empty label, so a trailing dot is refused.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            const std::string_view label = text.substr(label_start, i - label_start);
            // The empty test has to come first, because front() and back() on an empty view are
            // undefined.
            if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
                return false;
            }
            label_start = i + 1;
            continue;
        }
        const char c = text[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !is_ascii_digit(c) && c != '-') {
            return false;
        }
    }
    return true;
}

std::expected<ValidHsmAddress, InvalidHsmAddressError> ValidHsmAddress::try_from(std::string text) {
    if (is_valid_hostname(text)) {
        return ValidHsmAddress(std::move(text));
    }
    // inet_pton takes exactly the RFC 4291 text form: no brackets, zone index or prefix length.
    in6_addr address{};
    // c_str() ends at the first NUL for inet_pton, so "::1" followed by a NUL and more text would
    // be accepted for its first part alone. The find call rules that out. The parsed address is
    // discarded, and the text is kept as it was spelled.
    if (text.find('\0') == std::string::npos && inet_pton(AF_INET6, text.c_str(), &address) == 1) {
        return ValidHsmAddress(std::move(text));
    }
    return std::unexpected(InvalidHsmAddressError{});
}

}  // namespace valid_hsm_address

// ---- proxy addresses and translation types ----

namespace network_data {

std::string NetworkDataError::message() const {
    switch (kind_) {
        case Kind::AddressNotFound:
            return fmt::format("Address not found in translation map: {}.", text_);
        case Kind::AddressNotCorrectlyFormatted:
            return fmt::format("Address not correctly formatted: {}.", text_);
        case Kind::InvalidHostname:
            return fmt::format("Invalid hostname provided: {}.", text_);
        case Kind::InvalidPort:
            return fmt::format("Invalid port provided: {}.", text_);
        case Kind::InvalidProxyType:
            return fmt::format(
                "Invalid proxy type provided: {}. The valid values are loose, passthrough, "
                "strict.",
                text_);
        // Leaves the switch for the return below it, which also gives a value outside the
        // enumeration a text.
        case Kind::UnableToTranslateAddress:
            break;
    }
    return fmt::format("Unable to translate address. Error: {}", text_);
}

std::string NetworkDataError::debug() const {
    // The order must match NetworkDataError::Kind, whose value is the index.
    static constexpr std::string_view kind_names[] = {
        "AddressNotFound",  "AddressNotCorrectlyFormatted", "InvalidHostname", "InvalidPort",
        "InvalidProxyType", "UnableToTranslateAddress",
    };
    return fmt::format("{}({:?})", kind_names[static_cast<std::size_t>(kind_)], text_);
}

// Exact match, unlike the log values: "Strict" is an InvalidProxyType error that carries the text
// for message().
std::expected<TranslationType, NetworkDataError> TranslationType::from_str(std::string_view text) {
    if (text == "passthrough") {
        return TranslationType::Passthrough;
    }
    if (text == "strict") {
        return TranslationType::Strict;
    }
    if (text == "loose") {
        return TranslationType::Loose;
    }
    return std::unexpected(
        NetworkDataError(NetworkDataError::Kind::InvalidProxyType, std::string(text)));
}

std::string_view TranslationType::as_str() const noexcept {
    switch (value_) {
        case Passthrough:
            return "passthrough";
        case Strict:
            return "strict";
        case Loose:
            break;
    }
    return "loose";
}

// Splits "host:port", where either part may be missing. "proxy:8080" sets both, "proxy" only the
// host, ":8080" only the port, and ":" succeeds with both left at their defaults. A second colon
// is a format error, so IPv6 literals are not accepted here.
std::expected<NetworkAddress, NetworkDataError> NetworkAddress::from_string(std::string text) {
    using Kind = NetworkDataError::Kind;
    const auto colon = text.find(':');
    if (text.empty() ||
        (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos)) {
        return std::unexpected(NetworkDataError(Kind::AddressNotCorrectlyFormatted, text));
    }
    NetworkAddress address;
    // Without a colon the position is npos, and substr then takes the whole text as the host.
    const std::string_view host_part = std::string_view(text).substr(0, colon);
    if (!host_part.empty()) {
        if (!valid_hsm_address::is_valid_hostname(host_part)) {
            return std::unexpected(NetworkDataError(Kind::InvalidHostname, std::string(host_part)));
        }
        address.host = std::string(host_part);
    }
    if (colon != std::string::npos) {
        const std::string_view port_part = std::string_view(text).substr(colon + 1);
        if (!port_part.empty()) {
            // The limit of 65535 makes the narrowing cast below lossless. "65536" is an
            // InvalidPort error, while "0" and "+80" are accepted.
            const auto port = parse_unsigned(port_part, 65535);
            if (!port) {
                return std::unexpected(NetworkDataError(Kind::InvalidPort, std::string(port_part)));
            }
            address.port = static_cast<std::uint16_t>(*port);
        }
    }
    return address;
}

}  // namespace network_data
}  // namespace kestrion_config
