/*
 * Provides the text side of client settings: debug output for configuration structs, names for
 * enums, and parsers that turn setting strings into enums. Parsers return the enum or an error
 * that owns a copy of the refused text, so the error can outlive the input. All keyword
 * comparisons ignore case, but only the retry mode parser trims whitespace first.
 */
#include "qelvo_vennic_types/settings.hpp"

#include <algorithm>
#include <cctype>

namespace qelvo_vennic_types {

namespace {
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    // Comparing sizes first is required, because this form of std::equal reads as many characters
    // from b as a has. The casts to unsigned char keep std::tolower defined for negative char
    // values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}
// Returns a view into the caller's text, so nothing is copied. Text made only of whitespace
// becomes empty.
std::string_view trim(std::string_view s) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}
}  // namespace

// Marks all four timeouts as disabled, which is a different state from leaving them unset: a
// disabled value is an explicit choice.
TimeoutConfig TimeoutConfig::disabled() {
    using C = CanDisable<Duration>;
    return TimeoutConfig{C::disabled(), C::disabled(), C::disabled(), C::disabled()};
}

// One set timeout of the four is enough.
bool TimeoutConfig::has_timeouts() const {
    return connect_timeout.is_set() || read_timeout.is_set() || operation_timeout.is_set() ||
           operation_attempt_timeout.is_set();
}

std::string TimeoutConfig::debug() const {
    return DebugStruct("TimeoutConfig")
        .field("connect_timeout", connect_timeout.debug())
        .field("read_timeout", read_timeout.debug())
        .field("operation_timeout", operation_timeout.debug())
        .field("operation_attempt_timeout", operation_attempt_timeout.debug())
        .finish();
}

std::string_view error_kind_name(ErrorKind k) {
    switch (k) {
        case ErrorKind::TransientError:
            return "TransientError";
        case ErrorKind::ThrottlingError:
            return "ThrottlingError";
        case ErrorKind::ServerError:
            return "ServerError";
        case ErrorKind::ClientError:
            return "ClientError";
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
    // warn when a new kind is not handled.
    return "";
}

// Same cases as error_kind_name, but in lower-case words for use in messages.
std::string_view error_kind_display(ErrorKind k) {
    switch (k) {
        case ErrorKind::TransientError:
            return "transient error";
        case ErrorKind::ThrottlingError:
            return "throttling error";
        case ErrorKind::ServerError:
            return "server error";
        case ErrorKind::ClientError:
            return "client error";
    }
    return "";
}

std::string_view retry_mode_name(RetryMode m) {
    // Every value other than Standard is named Adaptive, so a third mode would need its own case
    // here.
    return m == RetryMode::Standard ? "Standard" : "Adaptive";
}

std::string_view reconnect_mode_name(ReconnectMode m) {
    return m == ReconnectMode::ReconnectOnTransientError ? "ReconnectOnTransientError"
                                                         : "ReuseAllConnections";
}

std::string RetryModeParseError::display() const {
    // Only Standard is listed, though Adaptive is accepted.
    return "error parsing string '" + message_ +
           "' as RetryMode, valid options are: [\n    Standard,\n]";
}
std::string RetryModeParseError::debug() const {
    return DebugStruct("RetryModeParseError").field("message", quote(message_)).finish();
}

std::expected<RetryMode, RetryModeParseError> parse_retry_mode(std::string_view text) {
    // Trimming comes before the comparison, so " ADAPTIVE\n" is accepted. On failure the error
    // holds the trimmed text, so " foo " is reported as 'foo'.
    auto t = trim(text);
    if (eq_ignore_ascii_case(t, "standard")) return RetryMode::Standard;
    if (eq_ignore_ascii_case(t, "adaptive")) return RetryMode::Adaptive;
    return std::unexpected(RetryModeParseError(std::string(t)));
}

std::string RetryConfig::debug() const {
    return DebugStruct("RetryConfig")
        .field("mode", std::string(retry_mode_name(mode)))
        .field("max_attempts", std::to_string(max_attempts))
        .field("initial_backoff", duration_debug(initial_backoff))
        .field("max_backoff", duration_debug(max_backoff))
        .field("reconnect_mode",
               std::string(reconnect_mode_name(reconnect_on_transient_error
                                                   ? ReconnectMode::ReconnectOnTransientError
                                                   : ReconnectMode::ReuseAllConnections)))
        .field("use_static_exponential_base", use_static_exponential_base ? "true" : "false")
        .finish();
}

std::string StalledStreamProtectionConfig::debug() const {
    return DebugStruct("StalledStreamProtectionConfig")
        .field("upload_enabled", upload_enabled ? "true" : "false")
        .field("download_enabled", download_enabled ? "true" : "false")
        .field("grace_period", duration_debug(grace_period))
        .finish();
}

namespace {
// Shared by both checksum errors, which differ only in the setting name. The value is put between
// quotes without escaping; the debug() methods use quote() instead.
std::string checksum_text(std::string_view setting, const std::string& value) {
    return "unknown " + std::string(setting) + " value \"" + value +
           "\", please pass a known name (\"when_supported\", \"when_required\")";
}
}  // namespace

std::string UnknownRequestChecksumCalculationError::display() const {
    return checksum_text("request_checksum_calculation", value_);
}
std::string UnknownRequestChecksumCalculationError::debug() const {
    return DebugStruct("UnknownRequestChecksumCalculationError")
        .field("request_checksum_calculation", quote(value_))
        .finish();
}
std::string UnknownResponseChecksumValidationError::display() const {
    return checksum_text("response_checksum_validation", value_);
}
std::string UnknownResponseChecksumValidationError::debug() const {
    return DebugStruct("UnknownResponseChecksumValidationError")
        .field("response_checksum_validation", quote(value_))
        .finish();
}

std::expected<RequestChecksumCalculation, UnknownRequestChecksumCalculationError>
parse_request_checksum_calculation(std::string_view text) {
    // The text is compared as given, without trimming, so "When_Required" is accepted but "
    // when_required" is refused. The error keeps the text unchanged, including its spaces.
    if (eq_ignore_ascii_case(text, "when_supported"))
        return RequestChecksumCalculation::WhenSupported;
    if (eq_ignore_ascii_case(text, "when_required"))
        return RequestChecksumCalculation::WhenRequired;
    return std::unexpected(UnknownRequestChecksumCalculationError(std::string(text)));
}

// Follows the same rules as the request parser, with its own enum and error type so that the
// message names the right setting.
std::expected<ResponseChecksumValidation, UnknownResponseChecksumValidationError>
parse_response_checksum_validation(std::string_view text) {
    if (eq_ignore_ascii_case(text, "when_supported"))
        return ResponseChecksumValidation::WhenSupported;
    if (eq_ignore_ascii_case(text, "when_required"))
        return ResponseChecksumValidation::WhenRequired;
    return std::unexpected(UnknownResponseChecksumValidationError(std::string(text)));
}

}  // namespace qelvo_vennic_types
