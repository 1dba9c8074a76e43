// Changing one attribute of a key (opcode 0x15). Values travel in a binary form here, unlike the
// text forms of templates: numbers big-endian, then a 0x00.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <orvo_marshaling/attribute/attribute.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>

#include <cstdint>
#include <expected>

namespace orvo_marshaling::attribute::set_attribute {

using common::HsmRequest;
using common::HsmResponse;
using kestrion_marshaling_common::errors::FirmwareError;

// A label longer than this is refused (the HSM keeps 128 bytes with its terminator).
inline constexpr std::size_t kMaxLabelLength = 127;

// clang-format off
KESTRION_TABLE_ERROR(RequestError, UnsupportedAttribute, AttributeValueTooLarge, NullInLabel, InternalError,
                     UnsupportedKeyType, KeyTypeConversionError, UnsupportedObjectClass,
                     ObjectClassConversionError, SubtemplateAttributeError) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"UnsupportedAttribute", "Attribute {} is not supported in SetAttribute of ORVO", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"AttributeValueTooLarge", "Value of attribute {} with length {} is too large for SetAttribute of ORVO.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"NullInLabel", "Invalid label: label contains null bytes", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"InternalError", "IE000: SetAttribute request creation failed with internal error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"UnsupportedKeyType", "Unknown orvo provider key type {}", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"KeyTypeConversionError", "Orvo key type {} could not be converted to a u32.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"UnsupportedObjectClass", "Unsupported Object Class {}", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"ObjectClassConversionError", "Orvo key class {} could not be converted to a u32.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"SubtemplateAttributeError", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };
};
// clang-format on

// The attribute with its new value; secret values travel only inside the request.
std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       std::uint64_t key_handle,
                                                       Attribute attribute);
std::expected<void, FirmwareError> process_response(const HsmResponse& response);

}  // namespace orvo_marshaling::attribute::set_attribute
