// The reading that the ECDSA and EdDSA answers share.
#pragma once

#include <fmt/format.h>
#include <orvo_api_sys/capture.hpp>
#include <orvo_marshaling/crypto/crypto_common.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>

#include <string>

namespace orvo_marshaling::crypto::ec {

// A signing answer: the prime length and all payload bytes after the 2-byte double prime length.
struct SignAnswer {
    std::uint16_t prime_length = 0;
    Bytes signature;
};
struct SignAnswerError {
    bool payload = false;  // the length field itself could not be read
    std::string text;
};

// `odd_suffix` ends the family's sentence for an odd double prime length.
std::expected<SignAnswer, SignAnswerError> read_sign_answer(Bytes payload,
                                                            std::string_view odd_suffix);

// A signing answer holds exactly the two halves, each the prime length rounded up to 8 bytes:
// trailing or missing bytes would shift s. The refusal's text, or nothing for the exact length.
std::optional<std::string> exact_length_refusal(std::uint16_t prime_length, std::size_t count);

// The probe's double prime length, halved; nullopt and `odd` set when it is odd.
struct PrimeLengthAnswer {
    std::optional<ReadValueFromArrayError> unreadable;
    std::optional<std::uint16_t> odd;
    std::uint16_t prime_length = 0;
};
PrimeLengthAnswer read_prime_length(std::span<const std::uint8_t> payload);

}  // namespace orvo_marshaling::crypto::ec
