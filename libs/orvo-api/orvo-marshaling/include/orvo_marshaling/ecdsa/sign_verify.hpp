// ECDSA with a key on the HSM: the sign-init probe (checks the key and learns the prime length,
// the length of each signature half), signing, the verify-init probe and verification, and the
// signature object a signing answer becomes.
#pragma once

#include <kestrion_core/session/crypto.hpp>
#include <orvo_marshaling/crypto/crypto_common.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace orvo_marshaling::ecdsa::sign_verify {

using crypto::Bytes;
using crypto::FirmwareError;
using crypto::HsmRequest;
using crypto::HsmRequestFfiError;
using crypto::HsmResponse;
using crypto::kInner;
using crypto::kNo;
using crypto::kYes;
using kestrion_core::ErrorRow;

// clang-format off
inline namespace signature {
KESTRION_TABLE_ERROR(OrvoEcdsaSignatureCreationError, FirstHalfTooShort, SecondHalfTooShort, HalvesDiffer) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"FirstHalfTooShort", "Length of first signature (r) {} is smaller than expected {}", kYes, kNo},
        {"SecondHalfTooShort", "Length of second signature (s) {} is smaller than expected {}", kYes, kNo},
        {"HalvesDiffer", "Length of first signature (r) {} is different from length of second signature (s) {}", kYes, kNo},
    };
};

// The raw halves of one ECDSA signature, each exactly `prime_length` bytes, kept in one buffer
// (r, then s).
class OrvoEcdsaSignature final : public kestrion_core::session::ecdsa::sign_verify::EcdsaSignature {
  public:
    using ConversionError = kestrion_core::session::ecdsa::sign_verify::signature::EcdsaSignatureConversionError;
    // Keeps the first `prime_length` bytes of each half (the rest is the HSM's padding).
    static std::expected<OrvoEcdsaSignature, OrvoEcdsaSignatureCreationError> new_(
        Bytes r, Bytes s, std::uint16_t prime_length);
    // The same from halves that lie one after the other in `halves` (the first `half` bytes are
    // r), keeping that buffer.
    static std::expected<OrvoEcdsaSignature, OrvoEcdsaSignatureCreationError> from_halves(
        Bytes halves, std::size_t half, std::uint16_t prime_length);
    std::uint16_t prime_length() const noexcept { return prime_length_; }
    // "OrvoEcdsaSignature { prime_length: N }": the halves are never shown.
    std::string debug() const override;
    std::expected<Bytes, ConversionError> into_concatenated_non_der_encoded_byte_array() override;
    std::expected<Bytes, ConversionError> into_concatenated_der_encoded_byte_array() override;
    std::expected<std::pair<Bytes, Bytes>, ConversionError> into_r_and_s() override;
    // The DER ECDSA-Sig-Value into `out`: its length there, nothing when it does not fit.
    std::optional<std::size_t> der_into(std::span<std::uint8_t> out) const noexcept;

  private:
    OrvoEcdsaSignature(Bytes rs, std::uint16_t prime_length)
        : rs_(std::move(rs)), prime_length_(prime_length) {}
    std::span<const std::uint8_t> r() const noexcept {
        return std::span(rs_).first(prime_length_);
    }
    std::span<const std::uint8_t> s() const noexcept {
        return std::span(rs_).subspan(prime_length_);
    }
    Bytes rs_;
    std::uint16_t prime_length_;
};
}  // namespace signature

inline namespace sign_init {
KESTRION_TABLE_ERROR(CreateEcdsaSignInitRequestError, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {{"Internal", "", kInner, kInner}};
};
KESTRION_TABLE_ERROR(ProcessEcdsaSignInitResponseError, PayloadProcessing, FirmwareError, UnexpectedSignSuccess, OddDoublePrimeLength) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PayloadProcessing", "", kInner, kInner},
        {"FirmwareError", "", kInner, kInner},
        {"UnexpectedSignSuccess", "Unexpected success received for ECDSA sign init", kYes, kNo},
        {"OddDoublePrimeLength", "HSM returned double prime length {} that cannot be divided by 2", kYes, kNo},
    };
};
struct EcdsaSignInit {
    // Signs an empty digest into halves of no length: a usable key draws the result-size answer.
    static std::expected<HsmRequest, CreateEcdsaSignInitRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle);
    // Half the double prime length the HSM reports; invalid input data is a key-size problem.
    static std::expected<std::uint16_t, ProcessEcdsaSignInitResponseError>
    process_response_and_get_prime_length(HsmResponse response);
};
}  // namespace sign_init

inline namespace sign {
KESTRION_TABLE_ERROR(CreateEcdsaSignRequestError, DataBufferTooLarge, DataBufferLengthInvalid, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"DataBufferTooLarge", "Data buffer is too large for ECDSA sign", kNo, kNo},
        {"DataBufferLengthInvalid", "Length of data buffer is not a valid Hash length for ECDSA sign", kNo, kNo},
        {"Internal", "ECDSA sign request creation failed with {inner}", kInner, kInner},
    };
};
KESTRION_TABLE_ERROR(ProcessEcdsaSignResponseError, PayloadProcessing, UnexpectedFailure, FirmwareError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PayloadProcessing", "Failed to process HSM response payload: {}", kYes, kNo},
        {"UnexpectedFailure", "Unexpected failure: {}", kYes, kNo},
        {"FirmwareError", "", kInner, kInner},
    };
};
// 0x40000188 (a digest length the builder does not take) is the caller's; the rest is boxed.
CreateEcdsaSignRequestError create_ecdsa_sign_request_error_from(HsmRequestFfiError error);
struct EcdsaSign {
    // Digests of 0, 16, 20, 28, 32, 48 or 64 bytes; `prime_length` from the sign-init probe.
    static std::expected<HsmRequest, CreateEcdsaSignRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle,
        std::span<const std::uint8_t> digest, std::uint16_t prime_length);
    // The answer is read at exactly 2 + 2 x (prime length rounded up to 8) bytes.
    static std::expected<OrvoEcdsaSignature, ProcessEcdsaSignResponseError> process_response(
        HsmResponse response);
};
}  // namespace sign

inline namespace verify_init {
KESTRION_TABLE_ERROR(CreateEcdsaVerifyInitRequestError, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {{"Internal", "", kInner, kInner}};
};
KESTRION_TABLE_ERROR(ProcessEcdsaVerifyInitResponseError, FirmwareError, UnexpectedVerifySuccess) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"FirmwareError", "", kInner, kInner},
        {"UnexpectedVerifySuccess", "Unexpected success received for EC verify init", kYes, kNo},
    };
};
struct EcdsaVerifyInit {
    static std::expected<HsmRequest, CreateEcdsaVerifyInitRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle);
    // RET_KEY_OPERATION_SANITY_OK and the result-size answer both mean "may verify".
    static std::expected<void, ProcessEcdsaVerifyInitResponseError> process_response(
        HsmResponse response);
};
}  // namespace verify_init

inline namespace verify {
KESTRION_TABLE_ERROR(CreateEcdsaVerifyRequestError, DataBufferTooLarge, DataBufferLengthInvalid, SignatureHalfTooShort, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"DataBufferTooLarge", "Data buffer {} is too large for ECDSA Verify", kNo, kNo},
        {"DataBufferLengthInvalid", "Length of data buffer is not a valid Hash length for ECDSA Verify", kNo, kNo},
        {"SignatureHalfTooShort", "Signature half of length {} is shorter than the prime length {} for ECDSA Verify", kNo, kNo},
        {"Internal", "ECDSA Verify request creation failed with {inner}", kInner, kInner},
    };
};
CreateEcdsaVerifyRequestError create_ecdsa_verify_request_error_from(HsmRequestFfiError error);
struct EcdsaVerify {
    // r and s are unsigned big-endian, each at least `prime_length` bytes (the first
    // `prime_length` bytes travel).
    static std::expected<HsmRequest, CreateEcdsaVerifyRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle, Bytes digest, Bytes r, Bytes s,
        std::uint16_t prime_length);
    // Nothing when the HSM accepted the signature, otherwise its firmware error.
    static std::expected<void, FirmwareError> process_response(HsmResponse response);
};
}  // namespace verify
// clang-format on

}  // namespace orvo_marshaling::ecdsa::sign_verify
