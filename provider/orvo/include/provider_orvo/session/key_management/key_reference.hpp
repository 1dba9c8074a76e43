// The key reference: how an HSM-resident private key travels inside ordinary private key
// material. The private number of such a key file is a fixed pattern around the key's 64-bit
// handle, so OpenSSL can load the file and hand the number to us for the lookup.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_core/objects/object_types.hpp>
#include <kestrion_core/session/key_management.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace provider_orvo::session::key_management::key_reference {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;
using kestrion_core::objects::KeyType;

// 0xEEFCFCEA little-endian.
inline constexpr std::uint32_t KEY_REFERENCE_PATTERN = 0xEEFCFCEA;

// clang-format off
KESTRION_TABLE_ERROR(KeyReferenceError, UnsupportedKeyType, BufferTooSmall,
                     MinimumKeyReferenceLengthOverflow, KeyReferenceRemainingLengthUnderflow,
                     KeyReferencePrefixDivideByZero, KeyReferenceSuffixDivideByZero,
                     UnexpectedAttribute, InvalidKeyReferencePrefix, InvalidKeyReferenceSuffix,
                     UnexpectedLength) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"UnsupportedKeyType", "KeyType {} is not supported for KeyReference", Answer::No, Answer::No},
        {"BufferTooSmall", "Input buffer length {} is too small for the KeyReference. Must be at least {}", Answer::No, Answer::No},
        {"MinimumKeyReferenceLengthOverflow", "Checked addition of offset '{}' and key handle length '{}' resulted in an overflow", Answer::No, Answer::No},
        {"KeyReferenceRemainingLengthUnderflow", "Checked subtraction of total KeyReference length '{}' and minimum length '{}' resulted in an underflow", Answer::No, Answer::No},
        {"KeyReferencePrefixDivideByZero", "Checked division of offset length '{}' and KeyReference pattern length '{}' resulted in a divide-by-zero error", Answer::No, Answer::No},
        {"KeyReferenceSuffixDivideByZero", "Checked division of remaining KeyReference length '{}' and KeyReference pattern length '{}' resulted in a divide-by-zero error", Answer::No, Answer::No},
        {"UnexpectedAttribute", "Got an unexpected attribute when querying for KeyType for KeyReference", Answer::No, Answer::Yes},
        {"InvalidKeyReferencePrefix", "Key reference does not begin with expected pattern. This key is not created in HSM", Answer::No, Answer::No},
        {"InvalidKeyReferenceSuffix", "Key reference does not end with expected pattern. This key is not created in HSM", Answer::No, Answer::No},
        {"UnexpectedLength", "Expect KeyReference to be {} bytes, but found {} bytes", Answer::No, Answer::No},
    };
};
// clang-format on

// The key reference standing in for a private number of `length` bytes. Whole patterns only:
// when the tail does not divide into patterns the result is shorter by the remainder.
std::expected<std::vector<std::uint8_t>, KeyReferenceError> construct_key_reference(
    std::size_t length, std::uint64_t handle, KeyType key_type);

// The handle inside a private number (big-endian bytes, as the key's import hands them over).
std::expected<std::uint64_t, KeyReferenceError> extract_key_handle_from_key_reference(
    std::span<const std::uint8_t> reference, KeyType key_type);

// "Unable to parse key reference Attribute. Reason: " + the reference error's text.
kestrion_core::session::find::FindKeysError to_find_keys_error(const KeyReferenceError& error);

}  // namespace provider_orvo::session::key_management::key_reference
