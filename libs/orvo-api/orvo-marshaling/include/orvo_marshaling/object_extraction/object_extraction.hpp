// Extracting a masked object: the HSM hands out a key or a user as an opaque blob, encrypted
// inside the HSM, that only HSMs of the same cluster can take back in (see insert_masked_object).
// New persistent keys and masked users reach the other HSMs this way.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>

#include <cstdint>
#include <expected>
#include <vector>

namespace orvo_marshaling::object_extraction {

using common::HsmRequest;
using common::HsmRequestFfiError;
using common::HsmResponse;
using kestrion_marshaling_common::errors::FirmwareError;

inline constexpr std::uint16_t kExtractKeyOpcode = 0xF0;
inline constexpr std::uint16_t kExtractUserOpcode = 0x81;
// Reply header (16 bytes) and the big-endian blob length in front of the blob.
inline constexpr std::size_t kExtractMaskedObjectResponseSize = 20;

// clang-format off
KESTRION_TABLE_ERROR(ExtractMaskedObjectRequestError, FfiUnhandledRc, InternalError) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"InternalError", "Failed to create ExtractMaskedObject request. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };
};

KESTRION_TABLE_ERROR(ProcessExtractMaskedObjectResponseError, HsmResponseProcessingFailed, InvalidObjectLen,
                     FirmwareError, HsmOperationFailed) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"HsmResponseProcessingFailed", "Failed to create HsmResponse structure.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"InvalidObjectLen", "Length of the object is invalid", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"FirmwareError", "HSM returned error. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"HsmOperationFailed", "HSM returned error. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };
};
// clang-format on

// Logs "HsmRequestFfiError: {}" and keeps a builder's return code in FfiUnhandledRc; any other
// failure is boxed in InternalError.
ExtractMaskedObjectRequestError extract_masked_object_request_error_from(HsmRequestFfiError error);

// Opcode 0x81 for a user, 0xF0 for a key; the rest of the 8192-byte packet is left for the reply.
std::expected<HsmRequest, ExtractMaskedObjectRequestError> create_extract_masked_object_request(
    std::uint32_t session_handle, std::uint64_t object_handle, bool is_user);

// The blob of a successful reply: the length at payload offset 16 (big-endian) bytes from offset
// 20 on; bytes beyond them are ignored.
std::expected<std::vector<std::uint8_t>, ProcessExtractMaskedObjectResponseError>
process_hsm_response_to_extract_masked_object(HsmResponse response);

}  // namespace orvo_marshaling::object_extraction
