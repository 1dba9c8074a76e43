/*
 * Decodes a binary cluster information message into a versioned list of HSMs, turns that list into
 * JSON grouped by zone, and replaces a file on disk with given text. Decoding checks the fixed
 * header first and then converts the entries one by one; a single bad entry rejects the whole
 * message. The JSON step needs a zone and a node ID on every HSM, while the file step knows
 * nothing of what it writes. Failures come back as values in std::expected. A small helper at the
 * end fetches a connection's node ID and logs a warning when there is none.
 */
#include <provider_orvo/cluster/cluster_info.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/conversion.hpp>
#include <orvo_api_sys/binding.hpp>
#include <provider_orvo/hsm_connection/hsm_connection.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace provider_orvo::common::cluster_info {
namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::common::cluster_info";

using kestrion_core::number_field;
using kestrion_core::signed_field;
using kestrion_core::text_field;

// Builds the value by shifting, so neither the host's byte order nor the alignment of the buffer
// matters. The caller must make sure that offset + 4 bytes exist. The bytes 02 01 00 00 give 258,
// and FF FF FF FF gives -1.
std::int32_t read_i32_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    }
    return static_cast<std::int32_t>(value);
}

std::string system_error_text(int error) {
    return std::strerror(error);
}
}  // namespace

std::expected<HsmInfo, std::string> from_server_info_to_hsm_info(
    const orvo_api_sys::ServerInfo& entry) {
    // The conversion error is reduced to its text here; from_cluster_info_message wraps that text
    // as HsmInfoCreationFailure.
    auto address = kestrion_utils::conversion::string_from_null_terminated_utf8(entry.hostname);
    if (!address) return std::unexpected(address.error().message());
    // The wire fields are signed; a negative identifier names no node or zone.
    const auto node_id = static_cast<std::int32_t>(entry.node_id);
    const auto zone_id = static_cast<std::int32_t>(entry.zone_id);
    if (node_id < 0)
        return std::unexpected(fmt::format("Error converting node_id {} to u32.", node_id));
    if (zone_id < 0)
        return std::unexpected(fmt::format("Error converting zone_id {} to u32.", zone_id));
    // The zone comes before the node in this constructor call. Both are std::uint32_t, so swapping
    // them would still compile.
    return HsmInfo(std::move(*address), entry.port, static_cast<std::uint32_t>(zone_id),
                   static_cast<std::uint32_t>(node_id), entry.server_flag);
}

// The header holds the version at byte 0 and the entry count at byte 4. The count covers the
// payload only, and the receiver is added on top: a count of 2 with two entries yields three HSMs,
// and a count of 0 with an empty payload yields the receiver alone.
std::expected<ClusterInfo, ClusterInfoCreationError> ClusterInfo::from_cluster_info_message(
    std::span<const std::uint8_t, kClusterInfoHeaderSize> header,
    std::span<const std::uint8_t> payload, const HsmInfo& receiver) {
    using V = ClusterInfoCreationError::Variant;
    const std::int32_t version = read_i32_le(header, 0);
    const std::int32_t count = read_i32_le(header, 4);
    if (version < 0) {
        KLOG_INFO("Invalid Cluster Info Version {}. Ignoring the cluster info message.", version);
        return std::unexpected(
            ClusterInfoCreationError(V::InvalidClusterVersion, {signed_field(version)}));
    }
    // This must come before the cast to std::size_t, which would turn -1 into a huge number.
    if (count < 0) {
        return std::unexpected(ClusterInfoCreationError(
            V::InvalidHsmCount,
            {text_field(fmt::format("Cannot convert HSM count {} to usize", count))}));
    }
    // The division below would silently drop a trailing partial entry, so a remainder is refused
    // first.
    if (payload.size() % kServerEntrySize != 0) {
        return std::unexpected(ClusterInfoCreationError(
            V::InvalidClusterInfoPayload,
            {text_field(
                fmt::format("Cluster info payload was {} bytes but should be a multiple of {}",
                            payload.size(), kServerEntrySize))}));
    }
    const std::size_t entries = payload.size() / kServerEntrySize;
    if (entries != static_cast<std::size_t>(count)) {
        return std::unexpected(ClusterInfoCreationError(
            V::InvalidHsmCount,
            {text_field(fmt::format(
                "When processing cluster info message, expected HSM count {}. found {}.", count,
                entries))}));
    }
    ClusterInfo info;
    info.version = static_cast<std::uint32_t>(version);
    info.hsms.reserve(entries + 1);
    // The receiver goes first. Duplicates are not looked for here;
    // ConnectionPool::apply_cluster_info puts the list into sets.
    info.hsms.push_back(receiver);
    kestrion_utils::conversion::ReadCursor cursor(payload);
    for (std::size_t i = 0; i < entries; ++i) {
        auto entry = orvo_api_sys::ServerInfo::read(cursor);
        if (!entry) {
            return std::unexpected(ClusterInfoCreationError(V::HsmInfoCreationFailure,
                                                            {text_field(entry.error().message())}));
        }
        auto hsm = from_server_info_to_hsm_info(*entry);
        if (!hsm) {
            return std::unexpected(
                ClusterInfoCreationError(V::HsmInfoCreationFailure, {text_field(hsm.error())}));
        }
        info.hsms.push_back(std::move(*hsm));
    }
    return info;
}

std::expected<std::string, ClusterInfoSaveToFileError> ClusterInfo::to_json_text() const {
    using V = ClusterInfoSaveToFileError::Variant;
    // The ordered map makes zones appear by ascending ID, while the servers inside a zone keep the
    // order of hsms.
    std::map<std::uint32_t, nlohmann::json> zones;
    for (const HsmInfo& hsm : hsms) {
        auto zone_id = hsm.zone_id();
        if (!zone_id) return std::unexpected(ClusterInfoSaveToFileError(V::MissingZoneId));
        auto node_id = hsm.node_id();
        if (!node_id) return std::unexpected(ClusterInfoSaveToFileError(V::MissingNodeId));
        nlohmann::json server = {{"enabled", hsm.enable() ? "yes" : "no"},
                                 {"hostname", hsm.address()},
                                 {"nodeid", *node_id},
                                 {"port", hsm.port()}};
        auto& zone = zones[*zone_id];
        // Indexing the map creates a null value the first time a zone is seen, and that null is
        // the sign to lay out the empty zone object.
        if (zone.is_null()) zone = {{"Zoneid", *zone_id}, {"server_list", nlohmann::json::array()}};
        zone["server_list"].push_back(std::move(server));
    }
    nlohmann::json zone_list = nlohmann::json::array();
    for (auto& [id, zone] : zones) zone_list.push_back(std::move(zone));
    nlohmann::json document = {{"servers", {{"zones", std::move(zone_list)}}},
                               {"version", version}};
    try {
        // dump throws when a string, such as a hostname, is not valid UTF-8; the exception is
        // turned into an error value.
        return document.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(
            ClusterInfoSaveToFileError(V::Serialization, {text_field(e.what())}));
    }
}

// Writes to a temporary file beside the target, syncs and closes it, then renames it over the
// target. A reader therefore finds the old contents or the new ones, not a mixture, and a failure
// before the rename leaves the target as it was.
std::expected<void, ClusterInfoSaveToFileError> write_file_atomically(const std::string& path,
                                                                      std::string_view contents) {
    using V = ClusterInfoSaveToFileError::Variant;
    auto failure = [&](int error) {
        return std::unexpected(ClusterInfoSaveToFileError(
            V::Write, {text_field(path), text_field(system_error_text(error))}));
    };
    std::string temporary = path + ".tmp.XXXXXX";
    // mkstemp fills in the X characters in place, so temporary holds the real name for the later
    // unlink and rename.
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return failure(errno);
    // mkstemp creates 0600; the file holds no secret, so give it the usual mode.
    (void)::fchmod(fd, 0644);
    std::size_t written = 0;
    while (written < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close and unlink may overwrite it.
            int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return failure(error);
        }
        // A write may be short: if 60 of 100 bytes go out, the next round starts at byte 60 and
        // asks for the remaining 40.
        written += static_cast<std::size_t>(n);
    }
    const int sync_error = ::fsync(fd) != 0 ? errno : 0;
    // The descriptor is closed even after a failed sync, so it does not leak. If both calls fail,
    // the sync error is the one reported.
    const int close_error = ::close(fd) != 0 ? errno : 0;
    if (sync_error != 0 || close_error != 0) {
        ::unlink(temporary.c_str());
        return failure(sync_error != 0 ? sync_error : close_error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return failure(error);
    }
    return {};
}

}  // namespace provider_orvo::common::cluster_info

namespace provider_orvo::common::node_id {
namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::common::node_id";
}

std::optional<std::uint32_t> node_id_of(
    const hsm_connection::hsm_connection_impl::HsmConnection& connection) {
    if (auto node = connection.get_node_id()) return node;
    KLOG_WARN("CC003: Unable to retrieve node ID from connection: {}",
              connection.hsm_info().debug());
    return std::nullopt;
}

}  // namespace provider_orvo::common::node_id
