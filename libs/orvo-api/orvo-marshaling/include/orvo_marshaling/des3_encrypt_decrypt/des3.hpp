// Triple-DES with a key on the HSM: CBC and ECB requests per chunk, the encrypt-init and
// decrypt-init key probes (one-block CBC requests with no room for the result, answered like
// the AES probes), and the reader of the ECB decryption answer. Every builder may add the
// key-handle extended header.
#pragma once

#include <orvo_marshaling/aes_encrypt_decrypt/aes_cbc_ecb.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>

namespace orvo_marshaling::des3_encrypt_decrypt {

using crypto::Bytes;
using crypto::FirmwareError;
using crypto::HsmRequest;
using crypto::HsmRequestFfiError;
using crypto::HsmResponse;
using crypto::kInner;
using crypto::kNo;
using crypto::kYes;
using kestrion_core::ErrorRow;
using Des3Iv = std::array<std::uint8_t, 8>;

// clang-format off
namespace des3_cbc {
KESTRION_TABLE_ERROR(CreateEncryptDes3CbcRequestError, FfiUnhandledRc, Padding, LengthTypeConversion, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
        {"Padding", "Padding error: {inner}.", kInner, kInner},
        {"LengthTypeConversion", "{}", kNo, kNo},
        {"Internal", "Failed to create encrypt Des3-Cbc request. Error: {inner}", kInner, kInner},
    };
};
KESTRION_TABLE_ERROR(CreateDecryptDes3CbcRequestError, FfiUnhandledRc, LengthTypeConversion, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
        {"LengthTypeConversion", "{}", kNo, kNo},
        {"Internal", "Failed to create decrypt Des3-Cbc request. Error: {inner}", kInner, kInner},
    };
};
// `expected_output_length` 0: the command asks for no output (the probe's form). Its answer is
// read with aes_ecb::process_ecb_encrypt_response.
std::expected<HsmRequest, CreateEncryptDes3CbcRequestError> create_encrypt_des3_cbc_request(
    std::uint64_t key_handle, std::uint32_t session_handle, const Des3Iv& iv, Bytes plaintext,
    std::size_t expected_output_length, bool key_handle_header);
// Its answer is read with aes_cbc::process_cbc_decrypt_response.
std::expected<HsmRequest, CreateDecryptDes3CbcRequestError> create_decrypt_des3_cbc_request(
    std::uint64_t key_handle, std::uint32_t session_handle, const Des3Iv& iv,
    std::span<const std::uint8_t> ciphertext, bool key_handle_header);
}  // namespace des3_cbc

namespace des3_ecb {
KESTRION_TABLE_ERROR(CreateEncryptDes3EcbRequestError, FfiUnhandledRc, TypeConversion, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
        {"TypeConversion", "Failed to convert plaintext length {} into u16", kNo, kNo},
        {"Internal", "Failed to create encrypt Des3-Ecb request. Error: {inner}", kInner, kInner},
    };
};
KESTRION_TABLE_ERROR(CreateDecryptDes3EcbRequestError, FfiUnhandledRc, TypeConversion, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
        {"TypeConversion", "Failed to convert ciphertext length {} into u16", kNo, kNo},
        {"Internal", "Failed to create decrypt Des3-Ecb request. Error: {inner}", kInner, kInner},
    };
};
// Its answer is read with aes_ecb::process_ecb_encrypt_response.
std::expected<HsmRequest, CreateEncryptDes3EcbRequestError> create_encrypt_des3_ecb_request(
    std::uint64_t key_handle, std::uint32_t session_handle, Bytes plaintext, bool key_handle_header);
// Its answer is read with common::process_des3_response.
std::expected<HsmRequest, CreateDecryptDes3EcbRequestError> create_decrypt_des3_ecb_request(
    std::uint64_t key_handle, std::uint32_t session_handle, std::span<const std::uint8_t> ciphertext,
    bool key_handle_header);
}  // namespace des3_ecb

namespace common {
using aes_encrypt_decrypt::common::CreateDecryptInitRequestError;
using aes_encrypt_decrypt::common::CreateEncryptInitRequestError;
using aes_encrypt_decrypt::common::ProcessDecryptInitResponseError;
using aes_encrypt_decrypt::common::ProcessEncryptInitResponseError;

std::expected<HsmRequest, CreateEncryptInitRequestError> create_encrypt_init_request_for_des3_key(
    std::uint64_t key_handle, std::uint32_t session_handle, bool key_handle_header);
std::expected<void, ProcessEncryptInitResponseError> process_encrypt_init_response_for_des3_key(
    HsmResponse response);
std::expected<HsmRequest, CreateDecryptInitRequestError> create_decrypt_init_request_for_des3_key(
    std::uint64_t key_handle, std::uint32_t session_handle, bool key_handle_header);
std::expected<void, ProcessDecryptInitResponseError> process_decrypt_init_response_for_des3_key(
    HsmResponse response);
std::expected<Bytes, FirmwareError> process_des3_response(HsmResponse response);
}  // namespace common
// clang-format on

}  // namespace orvo_marshaling::des3_encrypt_decrypt
