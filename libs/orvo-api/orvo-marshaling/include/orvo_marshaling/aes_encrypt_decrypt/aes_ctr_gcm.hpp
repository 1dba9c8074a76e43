// AES-CTR (one request per chunk, with the counter block of that chunk's position) and AES-GCM
// (one request per message) with a key on the HSM.
#pragma once

#include <orvo_marshaling/crypto/crypto_common.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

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

// clang-format off
namespace aes_ctr {
using CounterBlock = std::array<std::uint8_t, 16>;
KESTRION_TABLE_ERROR(CreateEncryptAesCtrRequestError, FfiUnhandledRc, TypeConversion, Internal, HsmOperationFailed) {
  public:
    using TableError::TableError;
    // TypeConversion takes its whole text from the argument, unlike the fixed sentence in the GCM
    // tables below, so the code that builds the error must say what failed to convert.
    static constexpr ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
        {"TypeConversion", "{}", kNo, kNo},
        {"Internal", "Failed to create EncryptAesCtr request. Error: {inner}", kInner, kInner},
        {"HsmOperationFailed", "HSM returned error. Error: {inner}", kInner, kInner},
    };
};
KESTRION_TABLE_ERROR(DecryptAesCtrCommandError, FfiUnhandledRc, TypeConversion, Internal, HsmOperationFailed) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
        {"TypeConversion", "{}", kNo, kNo},
        {"Internal", "Failed to create DecryptAesCtr request. Error: {inner}", kInner, kInner},
        {"HsmOperationFailed", "HSM returned error. Error: {inner}", kInner, kInner},
    };
};
// The request holds the full counter block, so the caller works it out for each chunk. A chunk
// that starts at byte 4096 needs the initial block advanced by 256, since each counter step covers
// 16 bytes. Chunks before the last must therefore be multiples of 16 bytes, or the next start
// falls inside a block.
std::expected<HsmRequest, CreateEncryptAesCtrRequestError> create_aes_ctr_encrypt_request(
    std::uint64_t key_handle, std::uint32_t session_handle, const CounterBlock& counter_block, Bytes plaintext);
std::expected<Bytes, FirmwareError> process_ctr_encrypt_response(HsmResponse response);
// CTR decryption XORs the same keystream as encryption, so `counter_block` must equal the one used
// for these bytes when they were encrypted. A wrong block is not detected; it just gives wrong
// plaintext of the same length.
std::expected<HsmRequest, DecryptAesCtrCommandError> create_aes_ctr_decrypt_request(
    std::uint64_t key_handle, std::uint32_t session_handle, const CounterBlock& counter_block, Bytes ciphertext);
std::expected<Bytes, FirmwareError> process_ctr_decrypt_response(HsmResponse response);
}  // namespace aes_ctr

namespace aes_gcm {
// A 96-bit IV is the size from which GCM forms its first counter block directly, without hashing
// the IV.
inline constexpr std::size_t kIvLength = 12;
// This is the full GCM tag. A shorter tag is its leading bytes, so a `tag_length` passed to the
// functions below must not exceed it.
inline constexpr std::size_t kTagLength = 16;
KESTRION_TABLE_ERROR(CreateEncryptAesGcmRequestError, FfiUnhandledRc, TypeConversion, Internal, InvalidIvLength) {
  public:
    using TableError::TableError;
    // InvalidIvLength takes two arguments in a fixed order: the length received, then the length
    // expected.
    static constexpr ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
        {"TypeConversion", "Failed to convert data type into another type", kNo, kNo},
        {"Internal", "Failed to create EncryptAesGcm request. Error: {inner}", kInner, kInner},
        {"InvalidIvLength", "Invalid IV length {}, expect {} bytes", kNo, kNo},
    };
};
// InvalidIvLength comes first here but last in the encrypt error, so the same kind has a different
// position in each list.
KESTRION_TABLE_ERROR(DecryptAesGcmCommandError, InvalidIvLength, FfiUnhandledRc, TypeConversion, Internal, HsmOperationFailed) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InvalidIvLength", "Invalid IV length {}, expect {} bytes", kNo, kNo},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
        {"TypeConversion", "Failed to convert data type into another type", kNo, kNo},
        {"Internal", "Failed to create DecryptAesGcm request. Error: {inner}", kInner, kInner},
        {"HsmOperationFailed", "HSM returned error. Error: {inner}", kInner, kInner},
    };
};
// The IV must be 12 bytes; absent and empty AAD build the same request.
std::expected<HsmRequest, CreateEncryptAesGcmRequestError> create_encrypt_aes_gcm_request(
    std::uint64_t key_handle, std::uint32_t session_handle, Bytes iv, std::optional<Bytes> aad,
    Bytes plaintext, std::size_t tag_length);
// The IV the HSM used (12 bytes), and the ciphertext followed by the first `tag_length` bytes
// of the tag.
std::expected<std::pair<Bytes, Bytes>, FirmwareError> process_encrypt_response(HsmResponse response,
                                                                                std::size_t tag_length);
// The tag is passed apart from the ciphertext, while process_encrypt_response returns them joined,
// so the caller splits them first: 100 bytes of plaintext with a 12-byte tag come back as 112
// bytes, of which the last 12 go into `tag`. The IV and AAD must be those of the encryption, or
// the tag will not match.
std::expected<HsmRequest, DecryptAesGcmCommandError> create_decrypt_aes_gcm_request(
    std::uint64_t key_handle, std::uint32_t session_handle, Bytes iv, std::optional<Bytes> aad,
    Bytes ciphertext, Bytes tag);
// The result is the plaintext of the whole message, since GCM uses one request per message and the
// tag covers all of its ciphertext.
std::expected<Bytes, FirmwareError> process_decrypt_response(HsmResponse response);
}  // namespace aes_gcm
// clang-format on

}  // namespace orvo_marshaling::aes_encrypt_decrypt
