/*
 * Builds the messages that tell a server's key cache about a key: an addition, a tombstone, or the
 * end of a key operation. The first two differ only in message type, opcode and cache operation,
 * and both go through create_request, which checks the node list and packs the record. The third
 * is a bare header.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/binding.hpp>
#include <orvo_marshaling/key_mgmt/server_key_cache.hpp>

#include <iterator>

namespace orvo_marshaling::key_mgmt::server_key_cache {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::key_mgmt::server_key_cache";
using V = ServerKeyCacheRequestError::Variant;
}  // namespace

std::expected<HsmRequest, ServerKeyCacheRequestError> create_request_for_addition_with_mgmt_opcode(
    std::uint64_t key_handle, std::span<const std::uint32_t> node_ids,
    std::uint8_t mgmt_opcode_index) {
    // An index past the table would read beyond it; refuse it instead.
    if (mgmt_opcode_index >= std::size(kAdditionOpcodes)) {
        KLOG_ERROR("Invalid key management operation index {} provided for key handle: {}.",
                   mgmt_opcode_index, key_handle);
        return std::unexpected(ServerKeyCacheRequestError(V::InvalidNodeIdListParameter));
    }
    return create_request(key_handle, node_ids, kAdditionMsgType,
                          kAdditionOpcodes[mgmt_opcode_index], kCacheOperationAddition);
}

std::expected<HsmRequest, ServerKeyCacheRequestError> create_request_for_tombstone(
    std::uint64_t key_handle, std::span<const std::uint32_t> node_ids) {
    return create_request(key_handle, node_ids, kTombstoneMsgType, kTombstoneOpcode,
                          kCacheOperationTombstone);
}

// Carries no handle and no payload; the message type alone holds the meaning, which is why this
// cannot fail.
HsmRequest create_request_for_key_op_done() {
    common::zoz_msg_fixed header{};
    header.msg_type = kKeyOpDoneMsgType;
    return HsmRequest::from_parts(header, {}, {});
}

std::expected<HsmRequest, ServerKeyCacheRequestError> create_request(
    std::uint64_t key_handle, std::span<const std::uint32_t> node_ids, std::uint8_t msg_type,
    std::uint16_t opcode, std::uint8_t cache_operation) {
    // A list of exactly kMaxNodeIds entries is accepted, and so is an empty one.
    if (node_ids.size() > kMaxNodeIds) {
        KLOG_ERROR("Invalid node ID list provided for key handle: {}. node_id_list: [{}]",
                   key_handle, fmt::join(node_ids, ", "));
        return std::unexpected(ServerKeyCacheRequestError(V::InvalidNodeIdListParameter));
    }
    common::zoz_msg_fixed header{};
    // The length is the same for any number of nodes, so it must be kept equal to the size of the
    // bytes that the record yields below.
    header.in_len = static_cast<std::uint16_t>(kKeyCacheRecordSize);
    header.opcode = opcode;
    header.msg_type = msg_type;
    KLOG_TRACE("Successfully created the header for server key cache insertion.");
    const auto record =
        orvo_api_sys::zoz_d2s_key_info::new_key_info(cache_operation, key_handle, node_ids);
    auto payload = record.to_bytes();
    KLOG_TRACE("Successfully created the payload for key cache operation.");
    return HsmRequest::from_parts(header, {}, std::move(payload));
}

}  // namespace orvo_marshaling::key_mgmt::server_key_cache
