// The cluster's membership as a server pushes it: a versioned list of HSM descriptors, the
// descriptor made from one server entry, and the cluster information file written from it.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_provider_common/connection_mgmt/hsm_info.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvo_api_sys {
struct ServerInfo;
}

namespace provider_orvo::common::cluster_info {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;
using kestrion_provider_common::connection_mgmt::hsm_info::HsmInfo;

inline constexpr std::size_t kClusterInfoHeaderSize = 24;
inline constexpr std::size_t kServerEntrySize = 148;

// clang-format off
KESTRION_TABLE_ERROR(ClusterInfoCreationError, InvalidHsmCount, InvalidClusterInfoPayload,
                     HsmInfoCreationFailure, InvalidClusterVersion) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InvalidHsmCount", "{}", Answer::Yes, Answer::No},
        {"InvalidClusterInfoPayload", "Invalid ClusterInfo payload. Error: {}", Answer::Yes, Answer::No},
        {"HsmInfoCreationFailure", "Failed to create server info. Error: {}", Answer::Yes, Answer::Yes},
        {"InvalidClusterVersion", "Invalid cluster version {} found. Unable to convert to u32.", Answer::Yes, Answer::No},
    };
};

KESTRION_TABLE_ERROR(ClusterInfoSaveToFileError, Write, Serialization, MissingZoneId, MissingNodeId) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Write", "Failed to save to {} due to: {}", Answer::Yes, Answer::No},
        {"Serialization", "Error serializing to JSON: {}", Answer::Yes, Answer::No},
        {"MissingZoneId", "HSM does not have zone id set yet.", Answer::Yes, Answer::No},
        {"MissingNodeId", "HSM does not have a node ID yet.", Answer::Yes, Answer::No},
    };
};
// clang-format on

// The descriptor of one server entry, or the reason as text (bad UTF-8, negative identifier).
std::expected<HsmInfo, std::string> from_server_info_to_hsm_info(
    const orvo_api_sys::ServerInfo& entry);

struct ClusterInfo {
    std::uint32_t version = 0;
    // The receiving HSM first, then the entries in message order.
    std::vector<HsmInfo> hsms;

    static std::expected<ClusterInfo, ClusterInfoCreationError> from_cluster_info_message(
        std::span<const std::uint8_t, kClusterInfoHeaderSize> header,
        std::span<const std::uint8_t> payload, const HsmInfo& receiver);

    // The file document, pretty-printed with an indent of two and no final newline.
    std::expected<std::string, ClusterInfoSaveToFileError> to_json_text() const;
};

// Replaces the file at `path` by `contents` atomically: a temporary file beside it, flushed,
// then renamed over it, so a reader never sees a half-written document.
std::expected<void, ClusterInfoSaveToFileError> write_file_atomically(const std::string& path,
                                                                      std::string_view contents);

}  // namespace provider_orvo::common::cluster_info

namespace provider_orvo::hsm_connection::hsm_connection_impl {
class HsmConnection;
}

namespace provider_orvo::common::node_id {

// The node identifier of the HSM behind `connection`; none, with the warning CC003, while the HSM
// has not reported one (a configured HSM before its first link).
std::optional<std::uint32_t> node_id_of(
    const hsm_connection::hsm_connection_impl::HsmConnection& connection);

}  // namespace provider_orvo::common::node_id
