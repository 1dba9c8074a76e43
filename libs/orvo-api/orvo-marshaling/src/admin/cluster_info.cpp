/*
 * Requests the list of cluster nodes from an HSM and decodes the fixed-size reply table into
 * NodeInfo values. The request is put together directly from a header, without a Vdr2 builder.
 * Decoding checks the header status, then the table size, then the node count, and the entries
 * come last because their offsets depend on all of these. One malformed host name fails the whole
 * reply, so callers do not get a partial list.
 */
#include <fmt/format.h>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/element.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/admin/cluster_info.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>

#include <algorithm>
#include <span>

namespace orvo_marshaling::cluster_info {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::cluster_info";
constexpr std::size_t kEntrySize = 136;
constexpr std::size_t kHostnameSize = 128;
// The count follows the entry array: 32 entries of 136 bytes end at 4352.
constexpr std::size_t kNumNodesOffset = 4352;

// The reply table viewed in place; multi-byte fields are read with explicit little-endian reads.
struct ClusterInfoTable {
    // A plain byte array has alignment 1 and no padding, so the struct can be laid over the
    // payload at any address.
    std::uint8_t bytes[kClusterInfoReplySize];
};
}  // namespace

std::string NodeInfo::debug() const {
    return fmt::format("NodeInfo {{ hostname: {}, zone_id: {}, node_id: {} }}",
                       kestrion_core::debug_quoted(hostname), zone_id, node_id);
}

HsmRequest create_cluster_info_request() {
    common::zoz_msg_fixed header{};
    // The cast keeps the value intact as long as kClusterInfoReplySize fits in 16 bits.
    header.out_len = static_cast<std::uint16_t>(kClusterInfoReplySize);
    header.msg_type = kClusterInfoMsgType;
    return HsmRequest::from_parts(header, {}, {});
}

std::expected<std::vector<NodeInfo>, ClusterInfoResponseProcessError> process_cluster_response(
    HsmResponse response) {
    using V = ClusterInfoResponseProcessError::Variant;
    namespace bo = orvo_api_sys::byte_order;
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(ClusterInfoResponseProcessError(V::Response, status.error()));
    }
    auto table =
        kestrion_utils::element::get_element_from_byte_slice<ClusterInfoTable>(response.payload);
    if (!table) {
        return std::unexpected(
            ClusterInfoResponseProcessError(V::Internal, admin::boxed(std::move(table.error()))));
    }
    const std::span<const std::uint8_t> bytes((*table)->bytes, kClusterInfoReplySize);
    const std::uint64_t num_nodes = bo::get_le<std::uint64_t>(bytes, kNumNodesOffset);
    // The count comes from the reply, and both reserve and the subspan offsets below use it, so it
    // has to be bounded first.
    if (num_nodes > kMaxNodes) {
        return std::unexpected(ClusterInfoResponseProcessError(
            V::ResponseProcessing, {kestrion_core::text_field(fmt::format(
                                       "Invalid 'num_nodes' in response. Expected <= {}, Found {}",
                                       kMaxNodes, num_nodes))}));
    }
    KLOG_TRACE("Processing {} other HSM nodes", num_nodes);
    std::vector<NodeInfo> nodes;
    nodes.reserve(num_nodes);
    for (std::size_t i = 0; i < num_nodes; ++i) {
        // For i = 2 the entry covers table bytes 272 to 407, with the name in 272 to 399.
        const auto entry = bytes.subspan(i * kEntrySize, kEntrySize);
        const auto name_field = entry.first(kHostnameSize);
        // A host name must end inside its field; it is never read beyond it.
        const auto nul = std::find(name_field.begin(), name_field.end(), 0);
        const std::span<const std::uint8_t> name(name_field.begin(), nul);
        // With no NUL in the field, find returns the end and the entry is rejected, even if all
        // 128 bytes are valid text.
        if (nul == name_field.end() || !kestrion_utils::conversion::is_valid_utf8(name)) {
            return std::unexpected(ClusterInfoResponseProcessError(
                V::ResponseProcessing,
                {kestrion_core::text_field("Error converting hostname CStr to str.")}));
        }
        // The two 16-bit ids directly follow the name, at entry offsets 128 and 130. Entry bytes
        // 132 to 135 are not read.
        NodeInfo node{std::string(name.begin(), name.end()), bo::get_le<std::uint16_t>(entry, 128),
                      bo::get_le<std::uint16_t>(entry, 130)};
        KLOG_TRACE("Processed Node Info : {}", node.debug());
        nodes.push_back(std::move(node));
    }
    return nodes;
}

}  // namespace orvo_marshaling::cluster_info
