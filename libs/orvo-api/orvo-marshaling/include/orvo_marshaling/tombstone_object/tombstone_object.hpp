// Tombstoning a key: deleted on this HSM while the deletion is propagated (opcode 0x2D). Like
// deletion, the request holds only the low 27 bits of the handle; a larger handle is refused.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>

#include <cstdint>
#include <expected>

namespace orvo_marshaling::tombstone_object {

using common::HsmRequest;
using common::HsmResponse;
using kestrion_marshaling_common::errors::FirmwareError;

// clang-format off
KESTRION_TABLE_ERROR(CreateTombstoneObjectRequestError, FfiUnhandledRc, InternalError, HandleTooLarge) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"InternalError", "Failed to create TombstoneObject request. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"HandleTooLarge", "Key handle {} does not fit the request's 27-bit key handle field.", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};
// clang-format on

std::expected<HsmRequest, CreateTombstoneObjectRequestError> create_tombstone_object_request(
    std::uint32_t session_handle, std::uint64_t key_handle);
std::expected<void, FirmwareError> process_tombstone_object_response(const HsmResponse& response);

}  // namespace orvo_marshaling::tombstone_object
