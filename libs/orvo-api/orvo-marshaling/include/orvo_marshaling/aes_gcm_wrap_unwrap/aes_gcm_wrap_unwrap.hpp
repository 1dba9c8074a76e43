// AES-GCM key wrap (the HSM chooses the IV and returns it with ciphertext and tag) and unwrap of
// ciphertext + tag into a new key object. The unwrap reply is read with
// key_mgmt::unwrap_key::process_unwrap_key_response.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <orvo_marshaling/key_mgmt/request_support.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace orvo_marshaling::aes_gcm_wrap_unwrap {

using common::HsmRequest;
using common::HsmResponse;
using kestrion_marshaling_common::errors::FirmwareError;

inline constexpr std::uint32_t kMechanismAesGcm = 0x1087;
inline constexpr std::size_t kIvBlockSize = 16;
inline constexpr std::size_t kIvSize = 12;
inline constexpr std::size_t kMaxTagLength = 16;

// clang-format off
KESTRION_TABLE_ERROR(AesGcmWrapRequestError, TypeConversion, FfiUnhandledRc, Internal) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"TypeConversion", "{}", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"Internal", "Failed to create WrapKey request. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };
};

KESTRION_TABLE_ERROR(AesGcmUnwrapRequestError, FfiUnhandledRc, Internal, TypeConversion, InvalidAttribute,
                     UnsupportedAttribute, InvalidSubTemplate, InvalidWrappedKeyLength, InvalidTagLength) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"Internal", "Failed to create AES-GCM Unwrap request. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"TypeConversion", "{}", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"InvalidAttribute", "Invalid attribute for Orvo. Attribute: {}, Error: {}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"UnsupportedAttribute", "Unsupported attribute for orvo. Attribute: {}", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"InvalidSubTemplate", "Invalid sub template {} for Orvo. Error: {}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"InvalidWrappedKeyLength", "Invalid wrapped key length. Reason: {}", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"InvalidTagLength", "Invalid tag length. Reason: {}", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};
// clang-format on

// `iv_block` is 16 zero bytes (the HSM chooses the IV); an empty AAD is sent as none.
std::expected<HsmRequest, AesGcmWrapRequestError> create_aes_gcm_wrap_key_request(
    std::uint32_t session_handle, std::uint64_t wrapping_key_handle, std::uint64_t key_handle,
    std::uint32_t max_wrapped_length, std::array<std::uint8_t, kIvBlockSize> iv_block,
    std::optional<std::vector<std::uint8_t>> aad);

struct AesGcmWrapped {
    std::array<std::uint8_t, kIvSize> iv{};
    std::vector<std::uint8_t> wrapped_key;  // ciphertext, then the first tag_length tag bytes
};
// `tag_length` at most 16 (the caller's guarantee).
std::expected<AesGcmWrapped, FirmwareError> process_aes_gcm_wrap_response_blob(
    const HsmResponse& response, std::size_t tag_length);

// `wrapped_key` is ciphertext followed by a tag of `tag_length` bytes.
std::expected<HsmRequest, AesGcmUnwrapRequestError> create_aes_gcm_unwrap_key_request(
    std::uint32_t session_handle, std::vector<std::uint8_t> wrapped_key,
    std::uint64_t unwrapping_key_handle, std::array<std::uint8_t, kIvBlockSize> iv_block,
    std::optional<std::vector<std::uint8_t>> aad, std::size_t tag_length,
    std::vector<attribute::Attribute> attributes, key_mgmt::template_::SubTemplates sub_templates,
    key_mgmt::template_::ShareUsers share_users);

}  // namespace orvo_marshaling::aes_gcm_wrap_unwrap
