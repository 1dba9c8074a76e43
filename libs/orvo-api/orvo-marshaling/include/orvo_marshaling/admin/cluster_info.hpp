// The list of a cluster's HSM nodes, asked of one HSM's management link.
#pragma once

#include <orvo_marshaling/admin/admin_common.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace orvo_marshaling::cluster_info {

using admin::Answer;
using admin::ErrorRow;
using common::HsmRequest;
using common::HsmResponse;

inline constexpr std::uint8_t kClusterInfoMsgType = 33;
inline constexpr std::size_t kClusterInfoReplySize = 4360;
inline constexpr std::size_t kMaxNodes = 32;

struct NodeInfo {
    std::string hostname;
    std::uint16_t zone_id = 0;
    // Zone and node numbers are 16 bits wide, and both start at 0, so a 0 in a default-built
    // record doesn't show that anything was read.
    std::uint16_t node_id = 0;
    // NodeInfo { hostname: "...", zone_id: 2, node_id: 5 }
    std::string debug() const;
    // Compares all three fields, so two records with the same node_id but different hostnames are
    // unequal.
    friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

// clang-format off
KESTRION_TABLE_ERROR(ClusterInfoResponseProcessError, Response, Internal, ResponseProcessing) {
  public:
    using TableError::TableError;
    // Rows repeat the macro's names in the same order; keep both lists in step. The first two wrap
    // another error and take their answers from it, while ResponseProcessing carries only text and
    // answers for itself.
    static constexpr ErrorRow table[] = {
        {"Response", "Cluster Info failed. Error: {inner}", Answer::Inner, Answer::Inner},
        {"Internal", "UX000: Failed to process cluster info response. Error {inner}", Answer::Inner, Answer::Inner},
        {"ResponseProcessing", "UX000: Failed to process cluster info response. Error {}", Answer::Yes, Answer::No},
    };
};
// clang-format on

HsmRequest create_cluster_info_request();
// The node list comes back whole or not at all: on failure the caller gets one of the three error
// cases and no partial vector.
std::expected<std::vector<NodeInfo>, ClusterInfoResponseProcessError> process_cluster_response(
    HsmResponse response);

}  // namespace orvo_marshaling::cluster_info
