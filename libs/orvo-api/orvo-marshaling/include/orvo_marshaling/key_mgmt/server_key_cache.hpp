// Messages to the HSM server's key cache, which records on which HSMs of the cluster each
// persistent key exists: an addition after a key was created and replicated, a tombstone after
// it was deleted, and the key-operation-done notice. They are not HSM commands: the header and
// the 152-byte key record are built field by field here.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>

#include <cstdint>
#include <expected>
#include <span>

namespace orvo_marshaling::key_mgmt::server_key_cache {

using common::HsmRequest;

// clang-format off
KESTRION_TABLE_ERROR(ServerKeyCacheRequestError, InvalidNodeIdListParameter, TypeConversionError) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"InvalidNodeIdListParameter", "Invalid parameters supplied to the key cache request.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"TypeConversionError", "Type conversion failed during request generation.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
    };
};
// clang-format on

// The cluster holds at most this many nodes; the record has one slot per node id.
inline constexpr std::size_t kMaxNodeIds = 32;
inline constexpr std::size_t kKeyCacheRecordSize = 152;

inline constexpr std::uint8_t kAdditionMsgType = 4;
inline constexpr std::uint8_t kTombstoneMsgType = 7;
inline constexpr std::uint8_t kKeyOpDoneMsgType = 19;
inline constexpr std::uint16_t kTombstoneOpcode = 0x2D;
inline constexpr std::uint8_t kCacheOperationAddition = 1;
inline constexpr std::uint8_t kCacheOperationTombstone = 2;

// The HSM command that created the key, by the index the caller passes: generate symmetric key,
// unwrap or import, derive, set attribute.
inline constexpr std::uint16_t kAdditionOpcodes[] = {0x17, 0xE2, 0x45, 0x15};

// `key_handle` is stored in the record exactly as given. `mgmt_opcode_index` 0 to 3 selects the
// opcode; a larger index is refused with InvalidNodeIdListParameter.
std::expected<HsmRequest, ServerKeyCacheRequestError> create_request_for_addition_with_mgmt_opcode(
    std::uint64_t key_handle, std::span<const std::uint32_t> node_ids,
    std::uint8_t mgmt_opcode_index);

std::expected<HsmRequest, ServerKeyCacheRequestError> create_request_for_tombstone(
    std::uint64_t key_handle, std::span<const std::uint32_t> node_ids);

// The header alone: message type 19, everything else zero.
HsmRequest create_request_for_key_op_done();

// More than 32 node ids fail; ids of 32 or more are skipped with a warning.
std::expected<HsmRequest, ServerKeyCacheRequestError> create_request(
    std::uint64_t key_handle, std::span<const std::uint32_t> node_ids, std::uint8_t msg_type,
    std::uint16_t opcode, std::uint8_t cache_operation);

}  // namespace orvo_marshaling::key_mgmt::server_key_cache
