// Reading one attribute of a key (opcode 0x13), or a whole wrap or unwrap sub-template, and
// rebuilding a sub-template's attributes from the text forms the HSM returns.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <orvo_marshaling/attribute/attribute.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>

#include <cstdint>
#include <expected>
#include <vector>

namespace orvo_marshaling::attribute::get_attribute {

using common::HsmRequest;
using common::HsmResponse;
using kestrion_marshaling_common::errors::FirmwareError;

// Response header (16 bytes) and the big-endian value length.
inline constexpr std::size_t kGetAttributeHeaderSize = 20;

// clang-format off
KESTRION_TABLE_ERROR(CreateGetAttributeRequestError, TypeCastFailed, DataBufferTooLarge, Internal,
                     DataBufferTooSmall, FfiUnhandledRc, UnsupportedAttribute) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"TypeCastFailed", "try_into failure, could not cast to required type", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"DataBufferTooLarge", "Could not convert data_buffer length to u16", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"Internal", "Internal error when creating request: {inner}", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"DataBufferTooSmall", "Data buffer provided is too small", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"UnsupportedAttribute", "Provider does not support Attribute: {}", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};

KESTRION_TABLE_ERROR(GetAttributeResponseError, TypeCastFailed, HeaderMalformed, HsmOperationFailed,
                     ResponseLengthMismatch, DataBufferTooSmall, FirmwareError) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"TypeCastFailed", "try_into failure, could not cast to required type", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"HeaderMalformed", "Response header could not be parsed due to {}", kestrion_core::Answer::Yes, kestrion_core::Answer::Yes},
        {"HsmOperationFailed", "Response header has a non-zero response code of {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"ResponseLengthMismatch", "Expected attribute data to be {} bytes, but was {} bytes.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"DataBufferTooSmall", "Data buffer provided is too small", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"FirmwareError", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };
};

KESTRION_TABLE_ERROR(BuildTemplateError, DataMalformed, UnexpectedHsmAttribute, ConversionError, Overflow) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"DataMalformed", "HSM response could not be interpreted due to {}", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"UnexpectedHsmAttribute", "HSM response included an unknown attribute ID {}", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"ConversionError", "Type conversion failed", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"Overflow", "An overflow was encountered while processing the returned data", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
    };
};
// clang-format on

// The reply buffer is sized by kind (11 for class and key type, 128 for label and id, 4096 for
// big numbers and EC values, 1 for flags...); kinds that cannot be read alone are refused.
std::expected<HsmRequest, CreateGetAttributeRequestError> create_get_attribute_request(
    std::uint32_t session_handle, std::uint64_t key_handle, const Attribute& kind);
// A wrap (true) or unwrap (false) sub-template, into a buffer of the caller's size.
std::expected<HsmRequest, CreateGetAttributeRequestError> create_get_attribute_request_for_template(
    std::uint32_t session_handle, std::uint64_t key_handle, bool wrap, std::uint32_t buffer_size);

// The value bytes (as the HSM wrote them: text forms, see build_attribute_with_value).
std::expected<Bytes, GetAttributeResponseError> process_get_attribute_response(
    HsmResponse response);

// One entry per record: the attribute, or why its value could not be read (a bad value does not
// stop the read; an unknown id does).
using TemplateEntry = std::expected<Attribute, CopyAttributeError>;
std::expected<std::vector<TemplateEntry>, BuildTemplateError> build_template_from(
    std::span<const std::uint8_t> bytes);

}  // namespace orvo_marshaling::attribute::get_attribute
