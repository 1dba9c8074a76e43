// ML-DSA with a key on the HSM: the sign-init probe (checks the key and learns its signature
// length), signing, the verify-init probe and verification. Every command passes mechanism 49,
// no context and hash index 0.
#pragma once

#include <orvo_marshaling/crypto/crypto_common.hpp>

#include <cstdint>
#include <expected>

namespace orvo_marshaling::mldsa {

using crypto::Bytes;
using crypto::FirmwareError;
using crypto::HsmRequest;
using crypto::HsmResponse;
using crypto::kInner;
using crypto::kNo;
using crypto::kYes;
using kestrion_core::ErrorRow;

namespace common {
// The vendor builder's interface selector.
enum class MlDsaSignInterface : std::uint8_t {
    ExternalPure = 0,
    ExternalCustomPrehash = 1,
    InternalMsg = 2,
    ExternalMu = 3,
};
}  // namespace common

namespace sign_verify {
using common::MlDsaSignInterface;
// The answers of the sign commands start with this fixed part; the signature length is the
// little-endian u32 at offset 40.
inline constexpr std::size_t kFixedPartLength = 48;

// clang-format off
inline namespace sign_init {
KESTRION_TABLE_ERROR(CreateMlDsaSignInitRequestError, Internal, KeyTypeConversion, MessageLengthConversion) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Internal", "ML-DSA sign init request creation failed with {inner}", kInner, kInner},
        {"KeyTypeConversion", "Failed to convert KeyType to u32", kYes, kNo},
        {"MessageLengthConversion", "Failed to convert message length to u32", kNo, kNo},
    };
};
KESTRION_TABLE_ERROR(ProcessMlDsaSignInitResponseError, PayloadProcessing, FirmwareError, UnexpectedSignSuccess) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PayloadProcessing", "", kInner, kInner},
        {"FirmwareError", "", kInner, kInner},
        {"UnexpectedSignSuccess", "Unexpected success received for ML-DSA sign init", kYes, kNo},
    };
};
struct MlDsaSignInit {
    // One zero byte to sign and no room for the signature.
    static std::expected<HsmRequest, CreateMlDsaSignInitRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle);
    // The signature length, from the result-size refusal.
    static std::expected<std::uint32_t, ProcessMlDsaSignInitResponseError>
    process_response_and_get_signature_length(HsmResponse response);
};
}  // namespace sign_init

inline namespace sign {
KESTRION_TABLE_ERROR(CreateMlDsaSignRequestError, DataBufferTooLarge, SignatureBufferTooLarge, DataBufferLengthInvalid, KeyTypeConversion, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"DataBufferTooLarge", "Data buffer is too large for ML-DSA sign", kNo, kNo},
        {"SignatureBufferTooLarge", "Signature buffer is too large for ML-DSA sign", kNo, kNo},
        {"DataBufferLengthInvalid", "Length of data buffer is not a valid Hash length for ML-DSA sign", kNo, kNo},
        {"KeyTypeConversion", "Failed to convert KeyType to u32", kYes, kNo},
        {"Internal", "ML-DSA sign request creation failed with {inner}", kInner, kInner},
    };
};
KESTRION_TABLE_ERROR(ProcessMlDsaSignResponseError, PayloadProcessing, ResponseHeaderParsingFailed, FirmwareError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PayloadProcessing", "Failed to process HSM response payload: {inner}", kYes, kNo},
        {"ResponseHeaderParsingFailed", "Failed to parse response header structure", kYes, kNo},
        {"FirmwareError", "", kInner, kInner},
    };
};
struct MlDsaSign {
    // `signature_length` is the sign-init probe's answer for the key.
    static std::expected<HsmRequest, CreateMlDsaSignRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle, Bytes data,
        std::uint32_t signature_length, MlDsaSignInterface interface);
    static std::expected<Bytes, ProcessMlDsaSignResponseError> process_response(HsmResponse response);
};
}  // namespace sign

inline namespace verify_init {
KESTRION_TABLE_ERROR(CreateMlDsaVerifyInitRequestError, Internal, TypeConversion, KeyTypeConversion) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Internal", "ML-DSA verify init request creation failed with {inner}", kInner, kInner},
        {"TypeConversion", "Failed to convert data type into another type", kNo, kNo},
        {"KeyTypeConversion", "Failed to convert KeyType to u32", kYes, kNo},
    };
};
KESTRION_TABLE_ERROR(ProcessMlDsaVerifyInitResponseError, FirmwareError, UnexpectedVerifySuccess) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"FirmwareError", "", kInner, kInner},
        {"UnexpectedVerifySuccess", "Unexpected success received for ML-DSA verify init", kYes, kNo},
    };
};
struct MlDsaVerifyInit {
    static std::expected<HsmRequest, CreateMlDsaVerifyInitRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle);
    // Only RET_KEY_OPERATION_SANITY_OK passes.
    static std::expected<void, ProcessMlDsaVerifyInitResponseError> process_response(HsmResponse response);
};
}  // namespace verify_init

inline namespace verify {
KESTRION_TABLE_ERROR(CreateMlDsaVerifyRequestError, DataBufferTooLarge, SignatureTooLarge, DataBufferLengthInvalid, KeyTypeConversion, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"DataBufferTooLarge", "Data buffer {} is too large for ML-DSA Verify", kNo, kNo},
        {"SignatureTooLarge", "Signature {} is too large for ML-DSA Verify", kNo, kNo},
        {"DataBufferLengthInvalid", "Length of data buffer is not a valid Hash length for ML-DSA Verify", kNo, kNo},
        {"KeyTypeConversion", "Failed to convert KeyType to u32", kYes, kNo},
        {"Internal", "ML-DSA Verify request creation failed with {inner}", kInner, kInner},
    };
};
struct MlDsaVerify {
    static std::expected<HsmRequest, CreateMlDsaVerifyRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle, Bytes data, Bytes signature,
        MlDsaSignInterface interface);
    // Nothing when the signature verified, else the answer's firmware error.
    static std::expected<void, FirmwareError> process_response(HsmResponse response);
};
}  // namespace verify
// clang-format on

}  // namespace sign_verify
}  // namespace orvo_marshaling::mldsa
