// RSA-PSS with a key on the HSM: signing and verification of a digest the caller computed, with
// one hash (also the mask generation hash) and a salt length.
#pragma once

#include <kestrion_core/session/crypto_errors.hpp>
#include <orvo_marshaling/crypto/crypto_common.hpp>

#include <cstdint>
#include <expected>
#include <span>

namespace orvo_marshaling::rsa::rsa_pkcs_pss::sign_verify {

using crypto::Bytes;
using crypto::HsmRequest;
using crypto::HsmRequestFfiError;
using crypto::HsmResponse;
using crypto::kInner;
using crypto::kNo;
using crypto::kYes;
using kestrion_core::ErrorRow;
using kestrion_core::session::digest::DigestMechanism;

// clang-format off
inline namespace sign {
// The salt and modulus messages have a slot for the refused value, while the data buffer message
// has none. A PSS signature is as long as the modulus, so ModulusSizeTooLarge is about
// `signature_length`: a 2048-bit key needs 256.
KESTRION_TABLE_ERROR(CreatePrivateKeyRsaPkcsPssSignRequestError, DataBufferTooLarge, SaltLengthTooLarge, ModulusSizeTooLarge, Internal, FfiUnhandledRc) {
  public:
    using TableError::TableError;
    // FfiUnhandledRc is the one row here whose two answers differ, so don't copy a neighbour's
    // pair when editing it.
    static constexpr ErrorRow table[] = {
        {"DataBufferTooLarge", "Data buffer too large for Rsa PkcsPss sign request.", kNo, kNo},
        {"SaltLengthTooLarge", "Salt length provided {} is too larger for Rsa PkcsPss sign request.", kNo, kNo},
        {"ModulusSizeTooLarge", "Modulus provided {} is too larger for Rsa PkcsPss sign request.", kNo, kNo},
        {"Internal", "Rsa PkcsPss sign request creation failed with {inner}.", kYes, kYes},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
    };
};
KESTRION_TABLE_ERROR(ProcessPrivateKeyRsaPkcsPssSignResponseError, PayloadProcessing, FirmwareError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PayloadProcessing", "", kInner, kInner},
        {"FirmwareError", "", kInner, kInner},
    };
};
// Signing and verification have unrelated error types, so each has its own conversion from the
// builder's error. The error is taken by value and can be moved in.
CreatePrivateKeyRsaPkcsPssSignRequestError create_private_key_rsa_pkcs_pss_sign_request_error_from(HsmRequestFfiError error);

// Has no data members, so nothing links a response to the request it answers. The caller must pass
// each response to the `process_response` of the operation that made the request.
struct PrivateKeyRsaPkcsPssSign {
    // The digest's length is not checked here (the vendor builder refuses a wrong one); the
    // answer has room for `signature_length` bytes, which must fit 16 bits.
    static std::expected<HsmRequest, CreatePrivateKeyRsaPkcsPssSignRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle, std::span<const std::uint8_t> digest,
        DigestMechanism hash, std::size_t salt_length, std::size_t signature_length);
    static std::expected<Bytes, ProcessPrivateKeyRsaPkcsPssSignResponseError> process_response(
        HsmResponse response);
};
}  // namespace sign

// Inline like `sign`, so both sets of names meet in `sign_verify` and must stay distinct. That is
// why the error types carry the operation in their names.
inline namespace verify {
// Unlike signing, verification has variants of its own for a digest or signature of the wrong
// length. Their messages take two values, the given length first and the expected one second: a
// 20-byte digest with SHA-256 should read as 20 against 32.
KESTRION_TABLE_ERROR(CreatePublicKeyRsaPkcsPssVerifyRequestError, InvalidDigestLength, InvalidSignatureLength, DataBufferTooLarge, SignatureBufferTooLarge, SaltLengthTooLarge, Internal, FfiUnhandledRc) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InvalidDigestLength", "Digested data length {} does not match the expected length {}.", kNo, kNo},
        {"InvalidSignatureLength", "Signature data length {} does not match the expected length {}.", kNo, kNo},
        {"DataBufferTooLarge", "Data buffer of length {} too large for Rsa PkcsPss verify request.", kNo, kNo},
        {"SignatureBufferTooLarge", "Signature buffer of length {} too large for Rsa PkcsPss verify request.", kNo, kNo},
        {"SaltLengthTooLarge", "Salt length provided {} is too larger for Rsa PkcsPss verify request.", kNo, kNo},
        {"Internal", "Rsa PkcsPss verify request creation failed with {inner}.", kYes, kYes},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
    };
};
// There is no variant of its own for a signature that does not match. A caller that wants a plain
// yes or no has to inspect the wrapped firmware error, and must not take every failure for a bad
// signature.
KESTRION_TABLE_ERROR(ProcessPublicKeyRsaPkcsPssVerifyResponseError, PayloadProcessing, FirmwareError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PayloadProcessing", "", kInner, kInner},
        {"FirmwareError", "", kInner, kInner},
    };
};
CreatePublicKeyRsaPkcsPssVerifyRequestError create_public_key_rsa_pkcs_pss_verify_request_error_from(HsmRequestFfiError error);

struct PublicKeyRsaPkcsPssVerify {
    // The hash and salt length must equal those used for signing, because PSS rebuilds the padding
    // from them; a valid signature checked with another salt length is refused. No signature
    // length is passed as a number here, only the signature itself.
    static std::expected<HsmRequest, CreatePublicKeyRsaPkcsPssVerifyRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle, std::span<const std::uint8_t> digest,
        std::span<const std::uint8_t> signature, DigestMechanism hash, std::size_t salt_length);
    // A signature that does not verify arrives as the firmware error of the HSM's answer.
    static std::expected<void, ProcessPublicKeyRsaPkcsPssVerifyResponseError> process_response(
        HsmResponse response);
};
}  // namespace verify
// clang-format on

}  // namespace orvo_marshaling::rsa::rsa_pkcs_pss::sign_verify
