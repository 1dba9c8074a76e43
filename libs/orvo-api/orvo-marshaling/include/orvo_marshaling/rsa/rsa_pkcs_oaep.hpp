// RSA-OAEP with a key on the HSM: encryption with the public key and decryption with the
// private key. One hash serves as the OAEP and the mask-generation hash; there is no label.
#pragma once

#include <orvo_marshaling/crypto/crypto_common.hpp>

#include <cstdint>
#include <expected>
#include <span>

namespace orvo_marshaling::rsa::rsa_pkcs_oaep {

using crypto::Bytes;
using crypto::FirmwareError;
using crypto::HsmRequest;
using crypto::HsmResponse;
using crypto::kInner;
using crypto::kNo;
using kestrion_core::ErrorRow;
using kestrion_core::HashAlgorithm;

// clang-format off
inline namespace encrypt {
// Per its row, the plaintext length has to fit 16 bits: 65535 still converts, 65536 is
// InvalidPlainTextLength. OAEP's own limit is far lower (modulus bytes minus twice the hash length
// minus 2, so 256 - 64 - 2 = 190 bytes for a 2048-bit key with SHA-256), and no variant here names
// it.
KESTRION_TABLE_ERROR(RsaPkcsOaepEncryptionRequestError, FfiError, InvalidModulusLength, InvalidPlainTextLength) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"FfiError", "Failed to create Vdr2 request packet. {inner}", kInner, kInner},
        {"InvalidModulusLength", "Failed to convert expected modulus size {} into usize", kNo, kNo},
        {"InvalidPlainTextLength", "Failed to convert plaintext length {} into u16", kNo, kNo},
    };
};
// Both variants print the same text around their inner error, so a caller that must tell them
// apart has to look at the variant, not the message.
KESTRION_TABLE_ERROR(RsaPkcsOaepEncryptionResultError, InternalError, Firmware) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InternalError", "Unexpected result from HSM, {inner}", kInner, kInner},
        {"Firmware", "Unexpected result from HSM, {inner}", kInner, kInner},
    };
};
// `output_length` is the modulus size in bytes.
std::expected<HsmRequest, RsaPkcsOaepEncryptionRequestError> create_rsa_pkcs_oaep_encryption_request(
    std::uint64_t key_handle, std::uint32_t session_handle, std::span<const std::uint8_t> plaintext,
    HashAlgorithm hash, std::size_t output_length);
// Takes the response by value: move it in, and copy it first if it is still needed afterwards.
std::expected<Bytes, RsaPkcsOaepEncryptionResultError> process_rsa_pkcs_oaep_encryption_response(
    HsmResponse response);
}  // namespace encrypt

// Both namespaces are inline, so their names are also visible directly in rsa_pkcs_oaep. A name
// declared in both would be ambiguous there, which is why each one spells out its direction.
inline namespace decrypt {
KESTRION_TABLE_ERROR(RsaPkcsOaepDecryptionRequestError, TypeConversion, FfiError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"TypeConversion", "Failed to convert data type into another type", kNo, kNo},
        {"FfiError", "Failed to create Vdr2 request packet. {inner}", kInner, kInner},
    };
};
KESTRION_TABLE_ERROR(ProcessRsaPkcsOaepDecryptResponseError, PayloadProcessing, FirmwareError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PayloadProcessing", "", kInner, kInner},
        {"FirmwareError", "", kInner, kInner},
    };
};
// The hash must be the one used for encryption, otherwise the OAEP padding check fails even with
// the right key.
std::expected<HsmRequest, RsaPkcsOaepDecryptionRequestError> create_rsa_pkcs_oaep_decryption_request(
    std::uint64_t key_handle, std::uint32_t session_handle, std::span<const std::uint8_t> ciphertext,
    HashAlgorithm hash);
std::expected<Bytes, ProcessRsaPkcsOaepDecryptResponseError> process_rsa_pkcs_oaep_decryption_response(
    HsmResponse response);
}  // namespace decrypt
// clang-format on

}  // namespace orvo_marshaling::rsa::rsa_pkcs_oaep
