// Inserting a masked object (a blob from object_extraction) into an HSM of the same cluster,
// either under the handle the object had on its source HSM (forced) or, for keys, letting the
// HSM keep its own choice.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace orvo_marshaling::insert_masked_object {

using common::HsmRequest;
using common::HsmRequestFfiError;
using common::HsmResponse;
using kestrion_marshaling_common::errors::FirmwareError;

inline constexpr std::uint16_t kInsertKeyOpcode = 0xF1;
inline constexpr std::uint16_t kInsertUserOpcode = 0x82;

// clang-format off
KESTRION_TABLE_ERROR(InsertMaskedObjectRequestError, FfiUnhandledRc, InvalidObjectDataSize, InternalError) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"InvalidObjectDataSize", "Object Data Len {} not in range {}-{}", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"InternalError", "Failed to create ExtractMaskedObject request. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };
    // Fields in display order: length, minimum, maximum.
    static InsertMaskedObjectRequestError invalid_object_data_size(std::uint32_t minimum,
                                                                   std::uint32_t maximum,
                                                                   std::size_t length);
};
// clang-format on

InsertMaskedObjectRequestError insert_masked_object_request_error_from(HsmRequestFfiError error);

// Forces `object_handle`; opcode 0x82 for a user, 0xF1 for a key. Only the first
// `object_data_len` bytes of `object_data` are sent: a length over 2^32 - 1, or over the blob's
// size, fails with InvalidObjectDataSize before the builder runs.
std::expected<HsmRequest, InsertMaskedObjectRequestError> create_insert_masked_object_request(
    std::uint32_t session_handle, std::uint64_t object_handle,
    std::span<const std::uint8_t> object_data, std::size_t object_data_len, bool is_user);

// Keys only (opcode 0xF1), without forcing the handle.
std::expected<HsmRequest, InsertMaskedObjectRequestError>
create_insert_masked_object_request_without_force_insert(std::uint32_t session_handle,
                                                         std::uint64_t object_handle,
                                                         std::span<const std::uint8_t> object_data,
                                                         std::size_t object_data_len);

// Success or the firmware error of the reply's status word; nothing else of the reply is read.
std::expected<void, FirmwareError> process_hsm_response_to_insert_masked_object(
    const HsmResponse& response);

}  // namespace orvo_marshaling::insert_masked_object
