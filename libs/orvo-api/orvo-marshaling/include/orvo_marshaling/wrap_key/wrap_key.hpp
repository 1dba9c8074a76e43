// Wrapping one HSM key under another (the HSM returns the wrapped bytes) and unwrapping wrapped
// bytes into a new key object from a template: the shared core and its AES key-wrap and AES-CBC
// forms.
#pragma once

#include <kestrion_core/constants/hash_algorithm.hpp>
#include <kestrion_core/error_table.hpp>
#include <orvo_marshaling/key_mgmt/request_support.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace orvo_marshaling::wrap_key {

using common::HsmRequest;
using common::HsmResponse;
using kestrion_core::HashAlgorithm;
using kestrion_marshaling_common::errors::FirmwareError;

enum class KeyWrapMechanism : std::uint8_t {
    AesZeroPad,
    AesPkcsPad,
    AesNoPad,
    RsaAes,
    RsaOaep,
    RsaPkcs
};

inline constexpr std::uint32_t kMechanismAesKeyWrapNoPad = 0x1090;
inline constexpr std::uint32_t kMechanismAesKeyWrapZeroPad = 0x1091;
inline constexpr std::uint32_t kMechanismAesKeyWrapPkcs5 = 0x1092;
inline constexpr std::uint32_t kMechanismAesCbc = 0x1082;
inline constexpr std::uint32_t kNoHash = 0xFFFFFFFF;
// The default initial value of AES key wrap (RFC 3394).
inline constexpr std::uint64_t kDefaultInitialValue = 0xA6A6A6A6A6A6A6A6;
inline constexpr std::uint32_t kMaxWrappedLength = 8192;

std::uint32_t mechanism_number(KeyWrapMechanism mechanism) noexcept;
// The HSM hash number; none is 0xFFFFFFFF.
std::uint32_t hash_number(std::optional<HashAlgorithm> hash) noexcept;

// clang-format off
KESTRION_TABLE_ERROR(WrapKeyRequestError, FfiUnhandledRc, InvalidKeyLength, InvalidIVLength, Internal) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"InvalidKeyLength", "Wrapped key length provided {} cannot be converted to usize.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"InvalidIVLength", "IV provided is an invalid size ({} bytes) for this mechanism.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"Internal", "Failed to create WrapKey request. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };
};
// clang-format on

// A given initial value must be 8 bytes for the AES mechanisms and empty for the RSA ones; none
// lets the builder use the mechanism's default. `with_template` false wraps the key alone.
std::expected<HsmRequest, WrapKeyRequestError> create_wrap_key_request(
    std::uint32_t session_handle, std::uint64_t wrapping_key_handle, std::uint64_t key_handle,
    KeyWrapMechanism mechanism, std::optional<HashAlgorithm> hash, std::uint32_t max_wrapped_length,
    std::optional<std::vector<std::uint8_t>> initial_value, bool with_template);

// The first L bytes after offset 20 (L big-endian at 16).
std::expected<std::vector<std::uint8_t>, FirmwareError> process_wrap_key_response_blob(
    const HsmResponse& response);

}  // namespace orvo_marshaling::wrap_key

namespace orvo_marshaling::key_mgmt::unwrap {

using common::HsmRequest;
using common::HsmResponse;
using template_::ShareUsers;
using template_::SubTemplates;

// clang-format off
KESTRION_TABLE_ERROR(CreateUnwrapKeyRequestError, AttributesToBuffer, WrappedKeyLengthConversion, AttributeCountConversion,
                     TemplateLengthConversion, SubTemplateToBuffer, Internal) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"AttributesToBuffer", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"WrappedKeyLengthConversion", "Wrapped key length {} cannot be converted to U32", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"AttributeCountConversion", "Attribute count {} cannot be converted to U32", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"TemplateLengthConversion", "Template length {} cannot be converted to U32", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"SubTemplateToBuffer", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"Internal", "Failed to create UnwrapKey request. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };
};
// clang-format on

// The unwrap core (opcode 0xE2): wrapped bytes under `unwrapping_key_handle` into a new key made
// from the template.
std::expected<HsmRequest, CreateUnwrapKeyRequestError> create_request_inner(
    std::uint32_t session_handle, std::vector<std::uint8_t> wrapped_key,
    std::uint64_t unwrapping_key_handle, std::uint32_t hash_number, std::uint32_t mechanism,
    std::optional<std::vector<std::uint8_t>> initial_value,
    std::vector<attribute::Attribute> attributes, SubTemplates sub_templates,
    ShareUsers share_users);

// The RSA OAEP and RSA-AES form: a hash, no initial value.
std::expected<HsmRequest, CreateUnwrapKeyRequestError>
create_request_with_hash_algorithm_and_mechanism_type(
    std::uint32_t session_handle, std::vector<std::uint8_t> wrapped_key,
    std::uint64_t unwrapping_key_handle, kestrion_core::HashAlgorithm hash, std::uint32_t mechanism,
    std::vector<attribute::Attribute> attributes, SubTemplates sub_templates,
    ShareUsers share_users);

// Exactly 24 bytes; the new key's handle.
std::expected<std::uint64_t, FirmwareError> process_unwrap_key_response_common(
    const HsmResponse& response);

}  // namespace orvo_marshaling::key_mgmt::unwrap

namespace orvo_marshaling::key_mgmt::unwrap_key {
std::expected<std::uint64_t, FirmwareError> process_unwrap_key_response(
    const common::HsmResponse& response);
}

namespace orvo_marshaling::aes_wrap_unwrap {

using key_mgmt::unwrap::CreateUnwrapKeyRequestError;

// The three AES key-wrap unwraps differ only in their mechanism; the 64-bit initial value is
// sent as its 8 bytes in memory order.
template <std::uint32_t Mechanism>
struct AesKeyWrapUnwrapKey {
    static std::expected<common::HsmRequest, CreateUnwrapKeyRequestError> create_request(
        std::uint32_t session_handle, std::vector<std::uint8_t> wrapped_key,
        std::uint64_t unwrapping_key_handle, std::uint64_t initial_value,
        std::vector<attribute::Attribute> attributes,
        key_mgmt::template_::SubTemplates sub_templates,
        key_mgmt::template_::ShareUsers share_users);
    static std::expected<std::uint64_t, key_mgmt::FirmwareError> process_response(
        const common::HsmResponse& response) {
        return key_mgmt::unwrap::process_unwrap_key_response_common(response);
    }
};
using AesNoPaddingUnwrapKey = AesKeyWrapUnwrapKey<wrap_key::kMechanismAesKeyWrapNoPad>;
using AesZeroPaddingUnwrapKey = AesKeyWrapUnwrapKey<wrap_key::kMechanismAesKeyWrapZeroPad>;
using AesPkcs5PaddingUnwrapKey = AesKeyWrapUnwrapKey<wrap_key::kMechanismAesKeyWrapPkcs5>;

}  // namespace orvo_marshaling::aes_wrap_unwrap

namespace orvo_marshaling::aes_cbc_wrap_unwrap {

struct AesCbcNoPaddingUnwrapKey {
    // Never shared at unwrap.
    static std::expected<common::HsmRequest, key_mgmt::unwrap::CreateUnwrapKeyRequestError>
    create_request(std::uint32_t session_handle, std::vector<std::uint8_t> wrapped_key,
                   std::uint64_t unwrapping_key_handle, std::array<std::uint8_t, 16> initial_value,
                   std::vector<attribute::Attribute> attributes,
                   key_mgmt::template_::SubTemplates sub_templates);
    static std::expected<std::uint64_t, key_mgmt::FirmwareError> process_response(
        const common::HsmResponse& response) {
        return key_mgmt::unwrap::process_unwrap_key_response_common(response);
    }
};

}  // namespace orvo_marshaling::aes_cbc_wrap_unwrap

// Unwrapping with an RSA private key: each form only names its mechanism and hash, the rest is
// the unwrap core's (no initial value).
namespace orvo_marshaling::rsa::rsa_pkcs::wrap_unwrap {

struct RsaPkcsUnwrapKey {
    static std::expected<common::HsmRequest, key_mgmt::unwrap::CreateUnwrapKeyRequestError>
    create_request(std::uint32_t session_handle, std::vector<std::uint8_t> wrapped_key,
                   std::uint64_t unwrapping_key_handle,
                   std::vector<attribute::Attribute> attributes,
                   key_mgmt::template_::SubTemplates sub_templates,
                   key_mgmt::template_::ShareUsers share_users);
    static std::expected<std::uint64_t, key_mgmt::FirmwareError> process_response(
        const common::HsmResponse& response) {
        return key_mgmt::unwrap::process_unwrap_key_response_common(response);
    }
};

}  // namespace orvo_marshaling::rsa::rsa_pkcs::wrap_unwrap

namespace orvo_marshaling::rsa::wrap_unwrap {

// The RSA unwraps that name a hash: OAEP and RSA-AES key wrap differ only in their mechanism.
template <wrap_key::KeyWrapMechanism Mechanism>
struct RsaHashedUnwrapKey {
    static std::expected<common::HsmRequest, key_mgmt::unwrap::CreateUnwrapKeyRequestError>
    create_request(std::uint32_t session_handle, std::vector<std::uint8_t> wrapped_key,
                   std::uint64_t unwrapping_key_handle,
                   std::vector<attribute::Attribute> attributes,
                   key_mgmt::template_::SubTemplates sub_templates,
                   key_mgmt::template_::ShareUsers share_users, kestrion_core::HashAlgorithm hash);
    static std::expected<std::uint64_t, key_mgmt::FirmwareError> process_response(
        const common::HsmResponse& response) {
        return key_mgmt::unwrap::process_unwrap_key_response_common(response);
    }
};

}  // namespace orvo_marshaling::rsa::wrap_unwrap

namespace orvo_marshaling::rsa::rsa_pkcs_oaep::wrap_unwrap {
using RsaPkcsOaepUnwrapKey =
    rsa::wrap_unwrap::RsaHashedUnwrapKey<wrap_key::KeyWrapMechanism::RsaOaep>;
}  // namespace orvo_marshaling::rsa::rsa_pkcs_oaep::wrap_unwrap

namespace orvo_marshaling::rsa::rsa_aes::wrap_unwrap {
using RsaAesUnwrapKey = rsa::wrap_unwrap::RsaHashedUnwrapKey<wrap_key::KeyWrapMechanism::RsaAes>;
}  // namespace orvo_marshaling::rsa::rsa_aes::wrap_unwrap
