// Reading the public part of a key (opcode 0x1F); up to 2592 key bytes come back.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>

#include <cstdint>
#include <expected>
#include <vector>

namespace orvo_marshaling::export_public_key {

using common::HsmRequest;
using common::HsmResponse;
using kestrion_marshaling_common::errors::FirmwareError;

inline constexpr std::uint32_t kPublicKeyBufferSize = 2592;

// clang-format off
KESTRION_TABLE_ERROR(ExportPublicKeyRequestError, InternalError, InvalidBufferLength) {
  public:
    using TableError::TableError;
    // Rows stand in the same order as the variant names given to the macro. InternalError takes
    // both answers from the error it wraps, while InvalidBufferLength answers No to both and its
    // text is nothing but its own field.
    static constexpr kestrion_core::ErrorRow table[] = {
        {"InternalError", "Failed to create ExportPublicKey request. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"InvalidBufferLength", "{}", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};

// Keeps an error reported by the firmware apart from a reply whose content is malformed, since the
// two answer differently.
KESTRION_TABLE_ERROR(ExportPublicKeyResponseError, Firmware, ResponseMalformed) {
  public:
    using TableError::TableError;
    // A malformed reply answers Yes to both, unlike the request side's InvalidBufferLength;
    // Firmware leaves both to the wrapped error, so they vary with the firmware error.
    static constexpr kestrion_core::ErrorRow table[] = {
        {"Firmware", "Failed to get ExportPublicKey response. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"ResponseMalformed", "{}", kestrion_core::Answer::Yes, kestrion_core::Answer::Yes},
    };
};
// clang-format on

// Key handle first, then the session handle.
std::expected<HsmRequest, ExportPublicKeyRequestError> create_export_public_key_request(
    std::uint64_t key_handle, std::uint32_t session_handle);
// Takes the response by value and returns the bytes in a vector the caller owns.
std::expected<std::vector<std::uint8_t>, ExportPublicKeyResponseError>
process_export_public_key_response(HsmResponse response);

}  // namespace orvo_marshaling::export_public_key
