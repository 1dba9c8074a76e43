// AES-CBC and AES-ECB with a key on the HSM: one self-contained request per chunk (the operation
// family keeps chaining and padding), and the encrypt-init and decrypt-init key probes, which are
// one-block CBC requests with no room for the result.
#pragma once

#include <orvo_marshaling/crypto/crypto_common.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>

namespace orvo_marshaling::aes_encrypt_decrypt {

using crypto::Bytes;
using crypto::FirmwareError;
using crypto::HsmRequest;
using crypto::HsmRequestFfiError;
using crypto::HsmResponse;
using crypto::kInner;
using crypto::kNo;
using crypto::kYes;
using kestrion_core::ErrorRow;
using AesIv = std::array<std::uint8_t, 16>;

// clang-format off
namespace aes_cbc {
// Encryption has a Padding kind that the decrypt error below lacks, so the two lists do not line
// up: TypeConversion is third here and second there. Code that handles both directions must go by
// kind and not by position.
KESTRION_TABLE_ERROR(CreateEncryptAesCbcRequestError, FfiUnhandledRc, Padding, TypeConversion, Internal) {
  public:
    using TableError::TableError;
    // The rows stand in the same order as the names in the macro's list, and each row repeats its
    // name, so a new kind goes into both places at the same position. Rows that wrap another error
    // use kInner for both answers; the others give fixed ones.
    static constexpr ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
        {"Padding", "Padding error: {inner}.", kInner, kInner},
        {"TypeConversion", "Failed to convert data type into another type", kNo, kNo},
        {"Internal", "Failed to create encrypt Aes-Cbc request. Error: {inner}", kInner, kInner},
    };
};
KESTRION_TABLE_ERROR(CreateDecryptAesCbcRequestError, FfiUnhandledRc, TypeConversion, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
        {"TypeConversion", "Failed to convert data type into another type", kNo, kNo},
        {"Internal", "Failed to create decrypt Aes-Cbc request. Error: {inner}", kInner, kInner},
    };
};
// The two converters take the same FFI error but return different types, whose Internal texts name
// the direction that failed.
CreateEncryptAesCbcRequestError create_encrypt_aes_cbc_request_error_from(HsmRequestFfiError error);
CreateDecryptAesCbcRequestError create_decrypt_aes_cbc_request_error_from(HsmRequestFfiError error);

// `expected_output_length` 0: the command carries no output buffer (the probes' form).
std::expected<HsmRequest, CreateEncryptAesCbcRequestError> create_encrypt_aes_cbc_request(
    std::uint64_t key_handle, std::uint32_t session_handle, const AesIv& iv, Bytes plaintext,
    std::size_t expected_output_length);
// In CBC the last 16 ciphertext bytes are the IV of the next chunk, so a caller that splits a
// message keeps them from this result: 48 bytes of whole-block plaintext give 48 bytes back, and
// bytes 32 to 47 go into the next request as `iv`.
std::expected<Bytes, FirmwareError> process_cbc_encrypt_response(HsmResponse response);
// When decrypting, the next chunk's `iv` is the last 16 bytes of this chunk's input, not of its
// result. `ciphertext` is taken by value, so a caller that moves it in must copy those bytes out
// first.
std::expected<HsmRequest, CreateDecryptAesCbcRequestError> create_decrypt_aes_cbc_request(
    std::uint64_t key_handle, std::uint32_t session_handle, const AesIv& iv, Bytes ciphertext,
    std::size_t expected_output_length);
// Padding belongs to the operation family, so the last chunk's plaintext can still end in padding
// bytes. With PKCS #7, a 5-byte message comes back as 16 bytes, the last eleven of them 0x0B.
std::expected<Bytes, FirmwareError> process_cbc_decrypt_response(HsmResponse response);
}  // namespace aes_cbc

namespace aes_ecb {
KESTRION_TABLE_ERROR(CreateEncryptAesEcbRequestError, FfiUnhandledRc, TypeConversion, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
        {"TypeConversion", "Failed to convert data type into another type", kNo, kNo},
        {"Internal", "Failed to create encrypt Aes-Ecb request. Error: {inner}", kInner, kInner},
    };
};
KESTRION_TABLE_ERROR(CreateDecryptAesEcbRequestError, FfiUnhandledRc, CiphertextLengthToU16, Internal) {
  public:
    using TableError::TableError;
    // CiphertextLengthToU16 stands for a length above 65535. As ECB works on whole 16-byte blocks,
    // the longest ciphertext that fits in a u16 is 65520 bytes, or 4095 blocks.
    static constexpr ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled code received from ORVO provider when generating AES-ECB decryption request. Error: {}.", kYes, kNo},
        {"CiphertextLengthToU16", "Failed to convert ciphertext length into u16", kNo, kNo},
        {"Internal", "Failed to create decrypt Aes-Ecb request. Error: {inner}", kInner, kInner},
    };
};
CreateEncryptAesEcbRequestError create_encrypt_aes_ecb_request_error_from(HsmRequestFfiError error);
CreateDecryptAesEcbRequestError create_decrypt_aes_ecb_request_error_from(HsmRequestFfiError error);

// ECB has no IV and no chaining, so a caller can split plaintext at any 16-byte boundary without
// carrying state from one request to the next.
std::expected<HsmRequest, CreateEncryptAesEcbRequestError> create_encrypt_aes_ecb_request(
    std::uint64_t key_handle, std::uint32_t session_handle, std::span<const std::uint8_t> plaintext);
// Also reads the Triple-DES CBC and ECB encryption answers.
std::expected<Bytes, FirmwareError> process_ecb_encrypt_response(HsmResponse response);
struct OrvoAesEcbDecryption {
    // The session handle comes before the key handle here, the reverse of the free functions in
    // this header. Both are plain integers that convert implicitly, so swapped arguments can still
    // compile and would cut the key handle to 32 bits.
    static std::expected<HsmRequest, CreateDecryptAesEcbRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle, std::span<const std::uint8_t> ciphertext);
    static std::expected<Bytes, FirmwareError> process_response(HsmResponse response);
};
}  // namespace aes_ecb

namespace common {
KESTRION_TABLE_ERROR(CreateEncryptInitRequestError, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Internal", "Failed to create encrypt init request. Error: {inner}", kInner, kInner},
    };
};
KESTRION_TABLE_ERROR(CreateDecryptInitRequestError, Internal, LengthTypeConversion) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Internal", "Failed to create decrypt init request. Error: {inner}", kInner, kInner},
        {"LengthTypeConversion", "Failed to convert the length to the expected: {}", kNo, kNo},
    };
};
// For a probe, success is an error: the request leaves no room for a result, so a success code
// means the HSM did not act as expected and becomes UnexpectedEncryptSuccess. Firmware wraps a
// FirmwareError and takes both answers from it.
KESTRION_TABLE_ERROR(ProcessEncryptInitResponseError, Firmware, UnexpectedEncryptSuccess) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Firmware", "", kInner, kInner},
        {"UnexpectedEncryptSuccess", "Unexpected success code received for encryption.", kYes, kNo},
    };
};
KESTRION_TABLE_ERROR(ProcessDecryptInitResponseError, Firmware, UnexpectedDecryptSuccess) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Firmware", "", kInner, kInner},
        {"UnexpectedDecryptSuccess", "Unexpected success code received for decryption.", kYes, kNo},
    };
};

// One zero block under a zero IV, with no room for the result (AES-CBC, whatever mode follows).
std::expected<HsmRequest, CreateEncryptInitRequestError> create_encrypt_init_request_for_aes_key(
    std::uint64_t key_handle, std::uint32_t session_handle);
// No real ciphertext is needed for this probe, because CBC decryption without a padding check
// accepts any whole 16-byte block.
std::expected<HsmRequest, CreateDecryptInitRequestError> create_decrypt_init_request_for_aes_key(
    std::uint64_t key_handle, std::uint32_t session_handle);
// Only the result-size refusal passes; the payload is not read.
std::expected<void, ProcessEncryptInitResponseError> process_encrypt_init_response_for_aes_key(
    HsmResponse response);
// Use this only on the answer to the decrypt probe. An ordinary decryption that succeeded would
// come out as UnexpectedDecryptSuccess.
std::expected<void, ProcessDecryptInitResponseError> process_decrypt_init_response_for_aes_key(
    HsmResponse response);
}  // namespace common
// clang-format on

}  // namespace orvo_marshaling::aes_encrypt_decrypt
