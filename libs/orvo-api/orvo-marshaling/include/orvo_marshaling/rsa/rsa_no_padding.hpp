// Raw RSA with a key on the HSM: a bare modular exponentiation of a modulus-sized block with
// the private key (sign, decrypt) or the public key (verify, encrypt). Padding is the caller's;
// the answer is the bare result, with no length prefix.
#pragma once

#include <orvo_marshaling/crypto/crypto_common.hpp>

#include <cstdint>
#include <expected>

namespace orvo_marshaling::rsa::rsa_no_padding {

using crypto::Bytes;
using crypto::FirmwareError;
using crypto::HsmRequest;
using crypto::HsmResponse;
using crypto::kInner;
using crypto::kNo;
using crypto::kYes;
using kestrion_core::ErrorRow;

// clang-format off
namespace sign_verify {
// Inline, so callers can write sign_verify::PrivateKeyRsaNoPaddingEncrypt without naming `sign`.
// The names in sibling inline namespaces must differ for the same reason, or the short form
// becomes ambiguous.
inline namespace sign {
// The macro's variant list and the rows of `table` name the same variants in the same order;
// change both together.
KESTRION_TABLE_ERROR(CreatePrivateKeyRsaNoPaddingEncryptRequestError, DataBufferTooLarge, ModulusSizeTooLarge, Internal, FfiUnhandledRc) {
  public:
    using TableError::TableError;
    // Internal has a fixed yes for both answers here, while the verify family's Internal takes
    // them from the failure it wraps. Code that handles both directions can't assume the same
    // retry behaviour.
    static constexpr ErrorRow table[] = {
        {"DataBufferTooLarge", "Data buffer too large for Rsa NoPadding encrypt request.", kNo, kNo},
        {"ModulusSizeTooLarge", "Modulus provided {} is too larger for Rsa NoPadding encrypt request.", kNo, kNo},
        {"Internal", "Rsa NoPadding encrypt request creation failed with {inner}.", kYes, kYes},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
    };
};
// Signing appears under the name encrypt because a raw RSA signature is the private-key
// exponentiation of the prepared block.
struct PrivateKeyRsaNoPaddingEncrypt {
    // No padding is added on the way, so `input` must already be the full block: 256 bytes for a
    // 2048-bit key.
    static std::expected<HsmRequest, CreatePrivateKeyRsaNoPaddingEncryptRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle, Bytes input);
    // Yields FirmwareError directly, with no response error type of its own as the PKCS#1 v1.5
    // families have.
    static std::expected<Bytes, FirmwareError> process_response(HsmResponse response);
};
}  // namespace sign
inline namespace verify {
// InvalidDataLength, for an unsupported input length, is kept apart from DataBufferTooLarge; the
// sign family has no such variant. The word ciphertext in the messages refers to the signature
// here.
KESTRION_TABLE_ERROR(CreatePublicKeyRsaNoPaddingDecryptRequestError, InvalidDataLength, DataBufferTooLarge, ModulusSizeTooLarge, Internal, FfiUnhandledRc) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InvalidDataLength", "Data buffer length {} not supported for Rsa NoPadding verify operation.", kNo, kNo},
        {"DataBufferTooLarge", "Ciphertext buffer too large for Rsa NoPadding decrypt request.", kNo, kNo},
        {"ModulusSizeTooLarge", "Modulus provided {} is too larger for Rsa NoPadding decrypt request.", kNo, kNo},
        {"Internal", "Rsa NoPadding decrypt request creation failed with {inner}.", kInner, kInner},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
    };
};
// Success gives no verdict on the signature: the answer is the recovered block, padding included,
// which the caller must check and compare with the expected one.
struct PublicKeyRsaNoPaddingDecrypt {
    static std::expected<HsmRequest, CreatePublicKeyRsaNoPaddingDecryptRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle, Bytes input);
    static std::expected<Bytes, FirmwareError> process_response(HsmResponse response);
};
}  // namespace verify
}  // namespace sign_verify

namespace encrypt_decrypt {
inline namespace encrypt {
// Has no FfiUnhandledRc variant, unlike the two sign_verify families, so shared error handling
// can't rely on that name.
KESTRION_TABLE_ERROR(CreatePublicKeyRsaNoPaddingEncryptRequestError, DataBufferTooLarge, ModulusSizeTooLarge, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"DataBufferTooLarge", "Data buffer too large for Rsa NoPadding encrypt request.", kNo, kNo},
        {"ModulusSizeTooLarge", "Modulus size provided: {} is too large for Rsa No Padding encrypt request.", kNo, kNo},
        {"Internal", "Rsa NoPadding encrypt request creation failed with {inner}.", kYes, kYes},
    };
};
// Alone among the four operations here in taking the result size from the caller: a 4096-bit key
// needs an `output_length` of 512.
struct PublicKeyRsaNoPaddingEncrypt {
    // `output_length` is the modulus size in bytes.
    static std::expected<HsmRequest, CreatePublicKeyRsaNoPaddingEncryptRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle, Bytes input, std::size_t output_length);
    static std::expected<Bytes, FirmwareError> process_response(HsmResponse response);
};
}  // namespace encrypt
inline namespace decrypt {
// Without an output length among the parameters, this family also has no ModulusSizeTooLarge
// variant.
KESTRION_TABLE_ERROR(CreatePrivateKeyRsaNoPaddingDecryptRequestError, DataBufferTooLarge, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"DataBufferTooLarge", "Ciphertext buffer too large for Rsa NoPadding decrypt request.", kNo, kNo},
        {"Internal", "Rsa NoPadding decrypt request creation failed with {inner}.", kInner, kInner},
    };
};
// The answer is the whole decrypted block with its padding still in place; removing and checking
// that padding is left to the caller.
struct PrivateKeyRsaNoPaddingDecrypt {
    static std::expected<HsmRequest, CreatePrivateKeyRsaNoPaddingDecryptRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle, Bytes input);
    static std::expected<Bytes, FirmwareError> process_response(HsmResponse response);
};
}  // namespace decrypt
}  // namespace encrypt_decrypt
// clang-format on

}  // namespace orvo_marshaling::rsa::rsa_no_padding
