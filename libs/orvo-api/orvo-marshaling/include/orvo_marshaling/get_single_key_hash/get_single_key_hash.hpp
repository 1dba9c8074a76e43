// The hash of one key on one HSM (opcode 0x34, SHA-256 kind): a fingerprint that lets the
// cluster compare a key across its HSMs.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>

#include <array>
#include <cstdint>
#include <expected>

namespace orvo_marshaling::get_single_key_hash {

using common::HsmRequest;
using common::HsmRequestFfiError;
using common::HsmResponse;
using kestrion_marshaling_common::errors::FirmwareError;

inline constexpr std::uint32_t kKeyHashKind = 3;
inline constexpr std::size_t kKeyHashSize = 32;
using KeyHash = std::array<std::uint8_t, kKeyHashSize>;

// clang-format off
KESTRION_TABLE_ERROR(CreateGetSingleKeyHashRequestError, FfiUnhandledRc, InternalError) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"InternalError", "Failed to create GetSingleKeyHash request. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };
};
// clang-format on

CreateGetSingleKeyHashRequestError create_get_single_key_hash_request_error_from(
    HsmRequestFfiError error);

std::expected<HsmRequest, CreateGetSingleKeyHashRequestError> create_get_single_key_hash_request(
    std::uint32_t session_handle, std::uint64_t key_handle);

// The 32 bytes after the 16-byte reply header; a payload shorter than 48 bytes is
// HsmResponseProcessing, a non-zero reply code its firmware error.
std::expected<KeyHash, FirmwareError> process_get_single_key_hash_response(HsmResponse response);

}  // namespace orvo_marshaling::get_single_key_hash
