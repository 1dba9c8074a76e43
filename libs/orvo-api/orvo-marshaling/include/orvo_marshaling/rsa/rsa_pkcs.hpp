// RSA PKCS#1 v1.5 with a key on the HSM: the sign-init and verify-init probes (which check a key
// and learn its modulus size), signing, verification (the HSM recovers the signed block), and
// encryption and decryption with their probes.
#pragma once

#include <orvo_marshaling/crypto/crypto_common.hpp>

#include <cstdint>
#include <expected>
#include <span>

namespace orvo_marshaling::rsa::rsa_pkcs {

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
namespace encrypt_decrypt {
// Opened ahead of the other decrypt types because the verify family below aliases this error, and
// an alias needs its target declared first. The namespace is reopened at the end of the file for
// the rest.
inline namespace decrypt {
// Shared by decryption and PKCS#1 v1.5 verification, so a variant added here reaches the callers
// of both.
KESTRION_TABLE_ERROR(ProcessRsaPkcsDecryptResponseError, PayloadProcessing, FirmwareError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PayloadProcessing", "", kInner, kInner},
        {"FirmwareError", "", kInner, kInner},
    };
};
}  // namespace decrypt
}  // namespace encrypt_decrypt

namespace sign_verify {
// First step of signing: the size learned from this probe is what create_sign_request needs as
// `expected_output_length`.
inline namespace sign_init {
KESTRION_TABLE_ERROR(CreatePrivateKeyRsaPkcsSignInitRequestError, Internal, FfiUnhandledRc) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Internal", "Rsa Pkcs sign init request creation failed with {inner}.", kYes, kYes},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
    };
};
// Success counts as a failure because the probe leaves no room for a signature: the modulus size
// comes with the refusal, so a success reply has none to give.
KESTRION_TABLE_ERROR(ProcessPrivateKeyRsaPkcsSignInitResponseError, UnexpectedSignSuccess, PayloadProcessing, FirmwareError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"UnexpectedSignSuccess", "Unexpected success code received for sign.", kYes, kNo},
        {"PayloadProcessing", "", kInner, kInner},
        {"FirmwareError", "", kInner, kInner},
    };
};
struct PrivateKeyRsaPkcsSignInit {
    // Signs nothing into no room: a usable key draws the result-size refusal.
    static std::expected<HsmRequest, CreatePrivateKeyRsaPkcsSignInitRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle);
    // The modulus size in bytes, from the result-size refusal; success is an error.
    static std::expected<std::uint64_t, ProcessPrivateKeyRsaPkcsSignInitResponseError>
    process_response(HsmResponse response);
};
}  // namespace sign_init

// Second step of signing, run once the modulus size is known. An RSA signature is as long as the
// modulus, so a 2048-bit key takes an `expected_output_length` of 256.
inline namespace sign {
// Two separate limits can refuse a request: the size of the data and the size of the expected
// output. A 16-bit length holds at most 65535, far above the 512 bytes of a 4096-bit modulus.
KESTRION_TABLE_ERROR(CreatePrivateKeyRsaPkcsSignRequestError, DataBufferTooLarge, ModulusSizeTooLarge, Internal, FfiUnhandledRc) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"DataBufferTooLarge", "Data buffer too large for Rsa Pkcs sign request.", kNo, kNo},
        {"ModulusSizeTooLarge", "Modulus provided {} is too larger for Rsa Pkcs sign request.", kNo, kNo},
        {"Internal", "Rsa Pkcs sign request creation failed with {inner}.", kYes, kYes},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
    };
};
KESTRION_TABLE_ERROR(ProcessPrivateKeyRsaPkcsSignResponseError, PayloadProcessing, FirmwareError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PayloadProcessing", "", kInner, kInner},
        {"FirmwareError", "", kInner, kInner},
    };
};
// PKCS#1 v1.5 padding takes at least 11 bytes of the block, so a 256-byte modulus leaves at most
// 245 for `data`. A SHA-256 DigestInfo is 19 bytes of prefix and 32 of digest, 51 in all, and fits
// easily. `data` is a view, so its bytes must stay alive during the call.
struct PrivateKeyRsaPkcsSign {
    // `data` is signed as given (a DigestInfo or the caller's block); the answer has room for
    // `expected_output_length` bytes, which must fit the command's 16-bit length.
    static std::expected<HsmRequest, CreatePrivateKeyRsaPkcsSignRequestError> create_sign_request(
        std::uint32_t session_handle, std::uint64_t key_handle, std::span<const std::uint8_t> data,
        std::size_t expected_output_length);
    // PayloadProcessing and FirmwareError stay separate, so a caller can tell an unreadable reply
    // from a refusal by the HSM.
    static std::expected<Bytes, ProcessPrivateKeyRsaPkcsSignResponseError> process_response(
        HsmResponse response);
};
}  // namespace sign

// Uses the public key, so a key can be probed for verification without its private half.
inline namespace verify_init {
KESTRION_TABLE_ERROR(CreatePublicKeyRsaPkcsVerifyInitRequestError, Internal, FfiUnhandledRc) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Internal", "Rsa Pkcs verify init request creation failed with {inner}.", kYes, kYes},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
    };
};
// As in the sign probe, success is an error: the request has no room for a result, and the size is
// read from the refusal.
KESTRION_TABLE_ERROR(ProcessPublicKeyRsaPkcsVerifyInitResponseError, UnexpectedVerifySuccess, PayloadProcessing, FirmwareError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"UnexpectedVerifySuccess", "Unexpected success code received for verify.", kYes, kNo},
        {"PayloadProcessing", "", kInner, kInner},
        {"FirmwareError", "", kInner, kInner},
    };
};
struct PublicKeyRsaPkcsVerifyInit {
    // A public-key recovery of 50 zero bytes with no room for the result.
    static std::expected<HsmRequest, CreatePublicKeyRsaPkcsVerifyInitRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle);
    // The modulus size in bytes, which is also the length a signature made with this key must
    // have.
    static std::expected<std::uint64_t, ProcessPublicKeyRsaPkcsVerifyInitResponseError>
    process_response(HsmResponse response);
};
}  // namespace verify_init

inline namespace verify {
// InvalidDataLength concerns the length of the signature, and its message has a placeholder for
// that length. A 1024-bit key gives 128-byte signatures, one byte below the supported range, while
// the 256 bytes of a 2048-bit key lie within it.
KESTRION_TABLE_ERROR(CreatePublicKeyRsaPkcsVerifyRequestError, InvalidDataLength, DataBufferTooLarge, PlaintextLengthTooLarge, Internal, FfiUnhandledRc) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InvalidDataLength", "Data buffer length {} not supported for Rsa Pkcs verify operation.", kNo, kNo},
        {"DataBufferTooLarge", "Data buffer too large for Rsa Pkcs verify request.", kNo, kNo},
        {"PlaintextLengthTooLarge", "UX000: Plaintext length is too large (0).", kYes, kNo},
        {"Internal", "Rsa Pkcs verify request creation failed with {inner}.", kYes, kYes},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
    };
};
// The verify answer is the decrypt answer: read it with RsaPkcsDecrypt::process_response.
using ProcessPublicKeyRsaPkcsVerifyResponseError = encrypt_decrypt::ProcessRsaPkcsDecryptResponseError;
// A successful reply is no verdict: until the recovered block has been compared with the expected
// DigestInfo, the signature is unverified. The struct has no process_response, since the reply is
// read by the decrypt one.
struct PublicKeyRsaPkcsVerify {
    // Signatures of 129 to 512 bytes (1032- to 4096-bit moduli); the HSM returns the recovered
    // block with its padding removed, and the caller compares it.
    static std::expected<HsmRequest, CreatePublicKeyRsaPkcsVerifyRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle, Bytes signature);
};
}  // namespace verify
}  // namespace sign_verify

namespace encrypt_decrypt {
// First step of encryption: the probe's answer becomes the `output_length` of
// RsaPkcsEncrypt::create_request.
inline namespace encrypt_init {
KESTRION_TABLE_ERROR(CreateRsaPkcsEncryptInitRequestError, Internal, FfiUnhandledRc) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Internal", "Rsa Pkcs encrypt init request creation failed with {inner}.", kYes, kYes},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
    };
};
// The variant is called Firmware here and in the decrypt probe, but FirmwareError in the other
// response errors of this file. A template that names E::Variant::FirmwareError won't compile for
// these two.
KESTRION_TABLE_ERROR(ProcessRsaPkcsEncryptInitResponseError, UnexpectedEncryptionSuccess, PayloadProcessing, Firmware) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"UnexpectedEncryptionSuccess", "Unexpected success code received for encryption.", kYes, kNo},
        {"PayloadProcessing", "", kInner, kInner},
        {"Firmware", "", kInner, kInner},
    };
};
// Both methods carry longer names than those of the other probes, so generic code over the probes
// can't call them uniformly.
struct RsaPkcsEncryptInit {
    static std::expected<HsmRequest, CreateRsaPkcsEncryptInitRequestError>
    create_encrypt_init_request(std::uint32_t session_handle, std::uint64_t key_handle);
    // The modulus size in bytes.
    static std::expected<std::uint64_t, ProcessRsaPkcsEncryptInitResponseError>
    process_encrypt_init_response(HsmResponse response);
};
}  // namespace encrypt_init

// First step of decryption, giving the modulus size to pass on as `output_length`.
inline namespace decrypt_init {
KESTRION_TABLE_ERROR(CreateRsaPkcsDecryptInitRequestError, Internal, FfiUnhandledRc) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Internal", "Rsa Pkcs decrypt init request creation failed with {inner}.", kYes, kYes},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
    };
};
// Success is an error here as well, since a probe is expected to be refused and the refusal is
// what tells the size.
KESTRION_TABLE_ERROR(ProcessRsaPkcsDecryptInitResponseError, UnexpectedDecryptSuccess, PayloadProcessing, Firmware) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"UnexpectedDecryptSuccess", "Unexpected success code received for decrypt.", kYes, kNo},
        {"PayloadProcessing", "", kInner, kInner},
        {"Firmware", "", kInner, kInner},
    };
};
struct RsaPkcsDecryptInit {
    static std::expected<HsmRequest, CreateRsaPkcsDecryptInitRequestError>
    create_decrypt_init_request(std::uint32_t session_handle, std::uint64_t key_handle);
    // Returns a 64-bit size, while create_request takes std::size_t; where that is narrower, the
    // conversion must be checked.
    static std::expected<std::uint64_t, ProcessRsaPkcsDecryptInitResponseError> process_response(
        HsmResponse response);
};
}  // namespace decrypt_init

// Second step of encryption, after the probe has told the modulus size.
inline namespace encrypt {
KESTRION_TABLE_ERROR(CreateRsaPkcsEncryptRequestError, DataBufferTooLarge, ModulusSizeTooLarge, Internal, FfiUnhandledRc) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"DataBufferTooLarge", "Data buffer too large for Rsa Pkcs encrypt request.", kNo, kNo},
        {"ModulusSizeTooLarge", "Modulus provided {} is too larger for Rsa Pkcs encrypt request.", kNo, kNo},
        {"Internal", "Rsa Pkcs encrypt request creation failed with {inner}.", kYes, kYes},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
    };
};
// Has the same two variants as the decrypt response error but is a distinct type, so the two don't
// convert into each other by assignment.
KESTRION_TABLE_ERROR(ProcessRsaPkcsEncryptResponseError, PayloadProcessing, FirmwareError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PayloadProcessing", "", kInner, kInner},
        {"FirmwareError", "", kInner, kInner},
    };
};
// The ciphertext is as long as the modulus whatever the length of `data`. With at least 11 bytes
// of padding, a 256-byte modulus takes at most 245 bytes of plaintext; longer messages need
// another scheme, such as encrypting a symmetric key.
struct RsaPkcsEncrypt {
    // `output_length` (the modulus size) must fit the command's 16-bit length.
    static std::expected<HsmRequest, CreateRsaPkcsEncryptRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle, Bytes data,
        std::size_t output_length);
    static std::expected<Bytes, ProcessRsaPkcsEncryptResponseError> process_response(
        HsmResponse response);
};
}  // namespace encrypt

// Reopens the namespace begun at the top of the file, so the response error declared there is
// found here unqualified.
inline namespace decrypt {
KESTRION_TABLE_ERROR(CreateRsaPkcsDecryptRequestError, DataBufferTooLarge, ModulusSizeTooLarge, Internal, FfiUnhandledRc) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"DataBufferTooLarge", "Data buffer too large for Rsa Pkcs decrypt request.", kNo, kNo},
        {"ModulusSizeTooLarge", "Modulus provided {} is too large for Rsa Pkcs decrypt request.", kNo, kNo},
        {"Internal", "Rsa Pkcs decrypt request creation failed with {inner}.", kYes, kYes},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
    };
};
// Serves two commands: create_request is for decryption alone, while process_response also
// finishes PublicKeyRsaPkcsVerify. A change to how it reads the reply affects signature checks
// too.
struct RsaPkcsDecrypt {
    // `output_length` is the room for the plaintext. The padding makes the plaintext at least 11
    // bytes shorter than the modulus, so the modulus size is enough: 256 bytes of room for at most
    // 245 of plaintext with a 2048-bit key.
    static std::expected<HsmRequest, CreateRsaPkcsDecryptRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle, Bytes data,
        std::size_t output_length);
    // Also reads the answer to the PKCS#1 v1.5 verify command: the recovered block.
    static std::expected<Bytes, ProcessRsaPkcsDecryptResponseError> process_response(
        HsmResponse response);
};
}  // namespace decrypt
}  // namespace encrypt_decrypt
// clang-format on

}  // namespace orvo_marshaling::rsa::rsa_pkcs
