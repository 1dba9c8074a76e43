// Readers of the length-value arrays that many HSM replies carry (u16 big-endian length, then that
// many bytes), and the regular-expression check that request creators apply to user names.
#pragma once

#include <kestrion_core/kestrion_inner_error.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo_marshaling::common {

class ReadValueFromArrayError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t { PayloadLengthInvalid, UnexpectedLengthConversionError };

    static ReadValueFromArrayError payload_length_invalid(std::size_t actual,
                                                          std::size_t expected) {
        return ReadValueFromArrayError(Kind::PayloadLengthInvalid, actual, expected);
    }
    static ReadValueFromArrayError unexpected_length_conversion() {
        return ReadValueFromArrayError(Kind::UnexpectedLengthConversionError, 0, 0);
    }

    Kind kind() const noexcept { return kind_; }
    std::size_t actual() const noexcept { return actual_; }
    std::size_t expected() const noexcept { return expected_; }

    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }

    friend bool operator==(const ReadValueFromArrayError& a, const ReadValueFromArrayError& b) {
        return a.kind_ == b.kind_ && a.actual_ == b.actual_ && a.expected_ == b.expected_;
    }

  private:
    ReadValueFromArrayError(Kind kind, std::size_t actual, std::size_t expected)
        : kind_(kind), actual_(actual), expected_(expected) {}

    Kind kind_;
    std::size_t actual_;
    std::size_t expected_;
};

// The length L from the first two bytes.
std::expected<std::uint16_t, ReadValueFromArrayError> get_length_from_length_value_array(
    std::span<const std::uint8_t> bytes);

// Exactly the L bytes after the length; anything after them is dropped.
std::expected<std::vector<std::uint8_t>, ReadValueFromArrayError> get_value_from_length_value_array(
    std::vector<std::uint8_t> buffer);

// Succeeds when `pattern` matches anywhere in `value` (anchors in the pattern decide whether the
// whole text must match); otherwise fails with `message`, or with "UX000: " and the engine's
// description when the pattern does not compile.
std::expected<void, std::string> regex_validator(std::string_view pattern, std::string_view value,
                                                 std::string_view message);

}  // namespace orvo_marshaling::common
