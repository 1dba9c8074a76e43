// EdDSA with a key on the HSM: the sign-init probe, signing, the verify-init probe, verification
// and the signature object. Ed25519ph signs the message's 64-byte SHA-512 digest; pure Ed25519
// (signing only) takes the whole message, at most `kMaxPureMessage` bytes.
#pragma once

#include <kestrion_core/session/crypto.hpp>
#include <orvo_marshaling/crypto/crypto_common.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace orvo_marshaling::eddsa::sign_verify {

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
KESTRION_TABLE_ERROR(OrvoEddsaSignatureCreationError, SignatureTooShort, OddSignatureLength) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"SignatureTooShort", "Length of signature {} is smaller than expected {}", kYes, kNo},
        {"OddSignatureLength", "Failed to divide the length of HSM response signatures without prime length by 2", kYes, kNo},
    };
};

class OrvoEddsaSignature final : public kestrion_core::session::eddsa::sign_verify::EddsaSignature {
  public:
    using ConversionError = kestrion_core::session::eddsa::sign_verify::signature::EddsaSignatureConversionError;
    // Splits `signature` into two equal halves, each at least `prime_length` bytes.
    static std::expected<OrvoEddsaSignature, OrvoEddsaSignatureCreationError> new_(
        std::uint16_t prime_length, Bytes signature);
    std::uint16_t prime_length() const noexcept { return prime_length_; }
    // "OrvoEddsaSignature { prime_length: N }": the halves are never shown.
    std::string debug() const override;
    std::expected<Bytes, ConversionError> into_concatenated_non_der_encoded_byte_array() override;

  private:
    OrvoEddsaSignature(Bytes r, Bytes s, std::uint16_t prime_length)
        : r_(std::move(r)), s_(std::move(s)), prime_length_(prime_length) {}
    Bytes r_;
    Bytes s_;
    std::uint16_t prime_length_;
};
}  // namespace signature

inline namespace sign_init {
KESTRION_TABLE_ERROR(CreateEddsaSignInitRequestError, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {{"Internal", "", kInner, kInner}};
};
KESTRION_TABLE_ERROR(ProcessEddsaSignInitResponseError, PayloadProcessing, FirmwareError, UnexpectedSignSuccess, OddDoublePrimeLength) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PayloadProcessing", "", kInner, kInner},
        {"FirmwareError", "", kInner, kInner},
        {"UnexpectedSignSuccess", "Unexpected success received for EdDSA sign init", kYes, kNo},
        {"OddDoublePrimeLength", "HSM returned double prime length {} that cannot be divisible by 2", kYes, kNo},
    };
};
struct EddsaSignInit {
    static std::expected<HsmRequest, CreateEddsaSignInitRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle);
    // Invalid input data is reported as a missing right (KeyNotPermitted).
    static std::expected<std::uint16_t, ProcessEddsaSignInitResponseError>
    process_response_and_get_prime_length(HsmResponse response);
};
}  // namespace sign_init

inline namespace sign {
KESTRION_TABLE_ERROR(CreateEddsaSignRequestError, DataBufferTooLarge, DataBufferLengthInvalid, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"DataBufferTooLarge", "Data buffer is too large for EdDSA sign", kNo, kNo},
        {"DataBufferLengthInvalid", "Length of data buffer is not a valid Hash length for EdDSA sign", kNo, kNo},
        {"Internal", "EdDSA sign request creation failed with {inner}", kInner, kInner},
    };
};
KESTRION_TABLE_ERROR(ProcessEddsaSignResponseError, PayloadProcessing, UnexpectedFailure, FirmwareError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PayloadProcessing", "Failed to process HSM response payload: {}", kYes, kNo},
        {"UnexpectedFailure", "Unexpected failure: {}", kYes, kNo},
        {"FirmwareError", "", kInner, kInner},
    };
};
CreateEddsaSignRequestError create_eddsa_sign_request_error_from(HsmRequestFfiError error);
// What the HSM signs: the caller's SHA-512 pre-hash (Ed25519ph) or the message itself (Ed25519).
enum class EddsaVariant : std::uint8_t { Pure, Prehashed };
// The longest message one pure Ed25519 request carries.
inline constexpr std::size_t kMaxPureMessage = 16000;
struct EddsaSign {
    // `data`: the 64-byte SHA-512 digest of the message (Ed25519ph), or the message (Ed25519).
    static std::expected<HsmRequest, CreateEddsaSignRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle, Bytes data,
        std::uint16_t prime_length, EddsaVariant variant = EddsaVariant::Prehashed);
    // The answer is read at exactly 2 + 2 x (prime length rounded up to 8) bytes.
    static std::expected<OrvoEddsaSignature, ProcessEddsaSignResponseError> process_response(
        HsmResponse response);
};
}  // namespace sign

inline namespace verify_init {
KESTRION_TABLE_ERROR(CreateEddsaVerifyInitRequestError, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {{"Internal", "", kInner, kInner}};
};
KESTRION_TABLE_ERROR(ProcessEddsaVerifyInitResponseError, FirmwareError, UnexpectedVerifySuccess) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"FirmwareError", "", kInner, kInner},
        {"UnexpectedVerifySuccess", "Unexpected success received for EdDSA verify init", kYes, kNo},
    };
};
struct EddsaVerifyInit {
    static std::expected<HsmRequest, CreateEddsaVerifyInitRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle);
    static std::expected<void, ProcessEddsaVerifyInitResponseError> process_response(
        HsmResponse response);
};
}  // namespace verify_init

inline namespace verify {
KESTRION_TABLE_ERROR(CreateEddsaVerifyRequestError, DataBufferTooLarge, DataBufferLengthInvalid, SignatureLengthTooLarge, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"DataBufferTooLarge", "Data buffer {} is too large for EdDSA Verify", kNo, kNo},
        {"DataBufferLengthInvalid", "Length of data buffer is not a valid Hash length for EdDSA Verify", kNo, kNo},
        {"SignatureLengthTooLarge", "Signature length {} is too large for EdDSA Verify", kNo, kNo},
        {"Internal", "EdDSA Verify request creation failed with {inner}", kInner, kInner},
    };
};
CreateEddsaVerifyRequestError create_eddsa_verify_request_error_from(HsmRequestFfiError error);
struct EddsaVerify {
    // r and s each the prime length rounded up to a multiple of 8 bytes.
    static std::expected<HsmRequest, CreateEddsaVerifyRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle, Bytes data, Bytes r, Bytes s,
        std::uint16_t prime_length);
    static std::expected<void, FirmwareError> process_response(HsmResponse response);
};
}  // namespace verify
// clang-format on

}  // namespace orvo_marshaling::eddsa::sign_verify
