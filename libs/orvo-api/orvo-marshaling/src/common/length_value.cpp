/*
 * Reads HSM answers that carry a two-byte length in front of a value, and tests strings against
 * RE2 patterns. The value reader leans on the length reader for the minimum-size check and then
 * trims its own buffer down to the value. Both report failures through ReadValueFromArrayError,
 * whose texts are built here.
 */
#include <orvo_marshaling/common/length_value.hpp>

#include <fmt/format.h>
#include <re2/re2.h>
#include <kestrion_sdk_common/logging.hpp>

namespace orvo_marshaling::common {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::common";
}

std::string ReadValueFromArrayError::message() const {
    switch (kind_) {
        case Kind::PayloadLengthInvalid:
            return fmt::format("Payload length {} is smaller than expected {}.", actual_,
                               expected_);
        case Kind::UnexpectedLengthConversionError:
            return "Unexpected conversion when converting length bytes to int type.";
    }
    return {};
}

std::string ReadValueFromArrayError::debug() const {
    switch (kind_) {
        case Kind::PayloadLengthInvalid:
            return fmt::format("PayloadLengthInvalid({}, {})", actual_, expected_);
        case Kind::UnexpectedLengthConversionError:
            return "UnexpectedLengthConversionError";
    }
    return {};
}

std::expected<std::uint16_t, ReadValueFromArrayError> get_length_from_length_value_array(
    std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2) {
        return std::unexpected(ReadValueFromArrayError::payload_length_invalid(bytes.size(), 2));
    }
    // High byte first: the bytes 0x01 0x20 give 288.
    const auto length = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
    KLOG_TRACE("Successfully parsed length of inner payload: {}", length);
    return length;
}

std::expected<std::vector<std::uint8_t>, ReadValueFromArrayError> get_value_from_length_value_array(
    std::vector<std::uint8_t> buffer) {
    auto length = get_length_from_length_value_array(buffer);
    if (!length) {
        return std::unexpected(length.error());
    }
    // Cannot wrap, because the length reader has already refused buffers under 2 bytes.
    const std::size_t rest = buffer.size() - 2;
    // Only a shortfall is refused. A length of 3 followed by 5 bytes passes, and the resize below
    // drops the last 2.
    if (rest < *length) {
        return std::unexpected(ReadValueFromArrayError::payload_length_invalid(rest, *length));
    }
    // The value keeps the answer's buffer.
    buffer.erase(buffer.begin(), buffer.begin() + 2);
    buffer.resize(*length);
    KLOG_TRACE("Successfully received response of length {} from HSM.", *length);
    return buffer;
}

std::expected<void, std::string> regex_validator(std::string_view pattern, std::string_view value,
                                                 std::string_view message) {
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re(pattern, options);
    if (!re.ok()) {
        return std::unexpected(fmt::format("UX000: {}", re.error()));
    }
    // PartialMatch accepts a match anywhere in the value, so a pattern that must cover all of it
    // needs its own anchors.
    if (RE2::PartialMatch(value, re)) {
        return {};
    }
    return std::unexpected(std::string(message));
}

}  // namespace orvo_marshaling::common
