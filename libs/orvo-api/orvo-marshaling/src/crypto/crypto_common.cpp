/*
 * Turns HSM status codes and elliptic-curve answers into typed results. A status goes through
 * from_u32_to_firmware_error, whose outcome decides between payload, probe answer and error. The
 * ec functions halve the double prime length at the front of an answer, split off the signature
 * and check its size as a separate step.
 */
#include <fmt/format.h>
#include <orvo_marshaling/crypto/crypto_common.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>

namespace orvo_marshaling::crypto {

// Pads to eight upper-case hex digits: 0x8c becomes 0000008C.
ErrorField return_code_field(std::uint32_t code) {
    return kestrion_core::plain_field(fmt::format("{:08X}", code));
}

ProbeOutcome classify_probe_answer(std::uint32_t status) {
    auto mapped = errors::from_u32_to_firmware_error(status);
    if (mapped) {
        return {ProbeAnswer::Success, std::nullopt};
    }
    // InvalidLength does not count as a refusal: the caller gets ResultSize and the error itself
    // is dropped.
    if (mapped.error().variant() == FirmwareError::Variant::InvalidLength) {
        return {ProbeAnswer::ResultSize, std::nullopt};
    }
    return {ProbeAnswer::Refused, std::move(mapped.error())};
}

std::expected<Bytes, FirmwareError> payload_or_firmware_error(HsmResponse response) {
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(std::move(status.error()));
    }
    return std::move(response.payload);
}

}  // namespace orvo_marshaling::crypto

#include "ec_answer.hpp"

namespace orvo_marshaling::crypto::ec {

// At most one of `unreadable` and `odd` is set, and prime_length then stays 0. A length of 64
// gives 32, while 65 lands in `odd`.
PrimeLengthAnswer read_prime_length(std::span<const std::uint8_t> payload) {
    PrimeLengthAnswer answer;
    auto double_length = common::get_length_from_length_value_array(payload);
    if (!double_length) {
        answer.unreadable = std::move(double_length.error());
    } else if (*double_length % 2 != 0) {
        answer.odd = *double_length;
    } else {
        answer.prime_length = static_cast<std::uint16_t>(*double_length / 2);
    }
    return answer;
}

std::expected<SignAnswer, SignAnswerError> read_sign_answer(Bytes payload,
                                                            std::string_view odd_suffix) {
    auto double_length = common::get_length_from_length_value_array(payload);
    if (!double_length) {
        return std::unexpected(SignAnswerError{true, double_length.error().message()});
    }
    if (*double_length % 2 != 0) {
        return std::unexpected(SignAnswerError{
            false,
            fmt::format("HSM returned double prime length {} {}", *double_length, odd_suffix)});
    }
    SignAnswer answer;
    // The signature's size is not compared with this length here; exact_length_refusal does that.
    answer.prime_length = static_cast<std::uint16_t>(*double_length / 2);
    // The signature follows the length word: the payload's own buffer is kept for it.
    payload.erase(payload.begin(), payload.begin() + 2);
    answer.signature = std::move(payload);
    return answer;
}

std::optional<std::string> exact_length_refusal(std::uint16_t prime_length, std::size_t count) {
    // A prime length of 66 rounds up to 72, so 144 bytes are expected.
    const std::size_t expected = 2 * std::size_t{orvo_api_sys::round8(prime_length)};
    if (count == expected) {
        return std::nullopt;
    }
    return fmt::format("HSM response signatures without prime length have length {}, expected {}",
                       count, expected);
}

}  // namespace orvo_marshaling::crypto::ec
