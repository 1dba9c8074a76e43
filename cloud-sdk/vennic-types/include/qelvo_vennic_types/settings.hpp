/*
 * Value types for client settings, each comparable and printable through debug(). CanDisable gives
 * a time limit three states, TimeoutConfig groups four of them, and the merge in config_bag.cpp
 * fills in only those still Unset from other entries. Settings that arrive as text go through the
 * parse functions, which return either an enum value or an error object that keeps its own string.
 * The other records carry their defaults in the field initialisers, so a default-constructed one
 * is complete.
 */
#pragma once
// Settings records of the client: time limits, retry classification and modes, checksums.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qelvo_vennic_types/debug.hpp"

namespace qelvo_vennic_types {

/// A setting that is switched off, not given at this level, or given.
template <class T>
class CanDisable {
  public:
    // Unset lets the value of an older entry show through, while Disabled holds its ground:
    // MergeTimeoutConfig::merge_iter replaces a field only when it is Unset.
    enum class State { Disabled, Unset, Set };

    // Disabled and unset settings still hold a T{}, so T must be default-constructible. It also
    // keeps operator== meaningful, since that compares value_ too: two unset settings are equal.
    static CanDisable disabled() { return CanDisable(State::Disabled, T{}); }
    static CanDisable unset() { return CanDisable(State::Unset, T{}); }
    static CanDisable set(T v) { return CanDisable(State::Set, std::move(v)); }
    CanDisable() : CanDisable(State::Unset, T{}) {}

    State state() const { return state_; }
    bool is_set() const { return state_ == State::Set; }
    bool is_unset() const { return state_ == State::Unset; }
    bool is_disabled() const { return state_ == State::Disabled; }
    /// The value when set; unset and disabled both read as nothing.
    std::optional<T> some() const { return is_set() ? std::optional<T>(value_) : std::nullopt; }

    std::string debug() const {
        switch (state_) {
            case State::Disabled:
                return "Disabled";
            case State::Unset:
                return "Unset";
            case State::Set:
                break;
        }
        // The namespace is spelled out because the member debug() would otherwise hide the free
        // function of that name.
        return debug_tuple("Set", qelvo_vennic_types::debug(value_));
    }
    friend bool operator==(const CanDisable&, const CanDisable&) = default;

  private:
    // Private, so that a caller's value can only be paired with Set; the other two states get T{}
    // from their factories.
    CanDisable(State s, T v) : state_(s), value_(std::move(v)) {}
    State state_;
    T value_;
};

/// The client's four time limits.
struct TimeoutConfig {
    static constexpr std::string_view type_name = "qelvo_vennic_types::timeout::TimeoutConfig";

    // All four limits start as Unset. A new limit joins operator== by itself, but needs its own
    // fill call in MergeTimeoutConfig::merge_iter to be inherited from older entries.
    CanDisable<Duration> connect_timeout;
    CanDisable<Duration> read_timeout;
    CanDisable<Duration> operation_timeout;
    CanDisable<Duration> operation_attempt_timeout;

    static TimeoutConfig disabled();
    bool has_timeouts() const;
    std::string debug() const;
    friend bool operator==(const TimeoutConfig&, const TimeoutConfig&) = default;
};

/// Retry classification of a failure.
enum class ErrorKind { TransientError, ThrottlingError, ServerError, ClientError };
std::string_view error_kind_name(ErrorKind k);
std::string_view error_kind_display(ErrorKind k);

enum class RetryMode { Standard, Adaptive };
std::string_view retry_mode_name(RetryMode m);

// Owns its message, so the error may outlive the text that parse_retry_mode was given.
class RetryModeParseError final : public DynError {
  public:
    explicit RetryModeParseError(std::string message) : message_(std::move(message)) {}
    std::string display() const override;
    std::string debug() const override;

  private:
    std::string message_;
};
std::expected<RetryMode, RetryModeParseError> parse_retry_mode(std::string_view text);

/// Retry settings; copied field by field.
struct RetryConfig {
    static constexpr std::string_view type_name = "qelvo_vennic_types::retry::RetryConfig";
    RetryMode mode = RetryMode::Standard;
    std::uint32_t max_attempts = 3;
    Duration initial_backoff = std::chrono::seconds(1);
    Duration max_backoff = std::chrono::seconds(20);
    bool reconnect_on_transient_error = true;
    /// Backoff without jitter (a base of 1.0), for predictable delays.
    bool use_static_exponential_base = false;

    std::string debug() const;
    friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

/// Stalled-stream protection of request and response bodies.
struct StalledStreamProtectionConfig {
    static constexpr std::string_view type_name =
        "qelvo_vennic_types::stalled_stream_protection::StalledStreamProtectionConfig";
    bool upload_enabled = true;
    bool download_enabled = true;
    Duration grace_period = std::chrono::seconds(5);

    // One direction is enough: with upload off and download on the result is still true. The grace
    // period plays no part, so a period of zero does not switch the protection off.
    bool is_enabled() const { return upload_enabled || download_enabled; }
    std::string debug() const;
    friend bool operator==(const StalledStreamProtectionConfig&,
                           const StalledStreamProtectionConfig&) = default;
};

enum class ReconnectMode { ReconnectOnTransientError, ReuseAllConnections };
std::string_view reconnect_mode_name(ReconnectMode m);

// Two enums with the same choices, so that the compiler refuses a request setting where a response
// setting is expected; their parse functions have separate error types for the same reason.
enum class RequestChecksumCalculation { WhenSupported, WhenRequired };
enum class ResponseChecksumValidation { WhenSupported, WhenRequired };

class UnknownRequestChecksumCalculationError final : public DynError {
  public:
    explicit UnknownRequestChecksumCalculationError(std::string v) : value_(std::move(v)) {}
    std::string display() const override;
    std::string debug() const override;

  private:
    std::string value_;
};
class UnknownResponseChecksumValidationError final : public DynError {
  public:
    explicit UnknownResponseChecksumValidationError(std::string v) : value_(std::move(v)) {}
    std::string display() const override;
    std::string debug() const override;

  private:
    std::string value_;
};
std::expected<RequestChecksumCalculation, UnknownRequestChecksumCalculationError>
parse_request_checksum_calculation(std::string_view text);
std::expected<ResponseChecksumValidation, UnknownResponseChecksumValidationError>
parse_response_checksum_validation(std::string_view text);

}  // namespace qelvo_vennic_types
