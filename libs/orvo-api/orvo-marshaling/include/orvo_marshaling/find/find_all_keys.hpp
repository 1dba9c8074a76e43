// Listing all keys of the partition, 980 entries per page (opcode 0xCE).
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>

#include <cstdint>
#include <expected>
#include <vector>

namespace orvo_marshaling::find::find_all_keys {

using common::HsmRequest;
using common::HsmResponse;
using kestrion_marshaling_common::errors::FirmwareError;

inline constexpr std::uint32_t kFindAllKeysPage = 980;
inline constexpr std::size_t kFindAllKeysEntrySize = 9;  // handle, then a byte not read
inline constexpr std::uint16_t kFindAllKeysOpcode = 0xCE;

// clang-format off
KESTRION_TABLE_ERROR(CreateFindAllKeysRequestError, FfiUnhandledRc, InternalError, TypeConversionTou32) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"InternalError", "Failed to create FindObjects request. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"TypeConversionTou32", "UX000: Failed to convert {} to u32", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};
// clang-format on

// A start index above 102399 is refused by the builder (FfiUnhandledRc 4000021C).
std::expected<HsmRequest, CreateFindAllKeysRequestError> create_find_all_keys_request(
    std::uint32_t session_handle, std::uint32_t start_index);

// The non-zero handles of all 980 entries in reply order; code 183 is not an error.
std::expected<std::vector<std::uint64_t>, FirmwareError> process_find_all_keys_response(
    HsmResponse response);

}  // namespace orvo_marshaling::find::find_all_keys
