/*
 * Builds the packets that report versions and ask for server information, and decodes the replies.
 * Every request ends in header_only_packet, which puts the message type, a flag and the payload
 * length into a fixed header and attaches the payload as it is. Multi-byte numbers are written
 * little-endian into zero-filled bodies. Replies are judged by header status first, and a payload
 * is looked at only after that succeeds. The functions share no state.
 */
#include <fmt/format.h>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/admin/server_handshake.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>

#include <algorithm>

namespace orvo_marshaling::server_handshake {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::server_handshake";

constexpr std::size_t kPlatformLimit = 57;
constexpr std::size_t kBuildIdLimit = 71;
// Exactly the longest possible text: 57 platform bytes, a colon and 71 build id bytes make 129.
// The two limits and this size have to change together.
constexpr std::size_t kIdentificationSize = 129;
constexpr std::size_t kIdentificationOffset = 32;

namespace bo = orvo_api_sys::byte_order;

// The payload length goes into a 16-bit field, so payloads must stay within 65535 bytes. srv_flag
// is 0 for the version packets and 1 for the server information ones.
HsmRequest header_only_packet(std::uint8_t msg_type, std::uint8_t srv_flag, admin::Bytes payload) {
    common::zoz_msg_fixed header{};
    header.msg_type = msg_type;
    header.srv_flag = srv_flag;
    header.in_len = static_cast<std::uint16_t>(payload.size());
    return HsmRequest::from_parts(header, {}, std::move(payload));
}

}  // namespace

std::string_view debug_name(qelvo_component_type type) noexcept {
    return orvo_api_sys::enum_name(orvo_api_sys::component_type_rows(),
                                   static_cast<std::int64_t>(type));
}

qelvo_component_type component_type(SdkType type) noexcept {
    return static_cast<qelvo_component_type>(kestrion_core::connection::component_code(type));
}

// Returns a view into text, not a copy, so the source must outlive it. For "aé", which is 3 bytes,
// and a limit of 2, text[2] is a continuation byte, so the cut moves back to 1 and the result is
// "a". The result can thus be shorter than the limit.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) noexcept {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t cut = limit;
    // Step back over continuation bytes so that the cut falls on a character boundary.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return text.substr(0, cut);
}

std::expected<HsmRequest, ServerVersionInfoRequestError>
ServerVersionInfoCommandBuilder::create_daemon_version_packet(std::optional<std::uint8_t> major,
                                                              std::optional<std::uint8_t> minor) {
    using V = ServerVersionInfoRequestError::Variant;
    // The major number is tested first, so when both are absent the error names the major one.
    if (!major) {
        return std::unexpected(ServerVersionInfoRequestError(V::InvalidMajorVersionParameter));
    }
    if (!minor) {
        return std::unexpected(ServerVersionInfoRequestError(V::InvalidMinorVersionParameter));
    }
    return header_only_packet(kVersionMsgType, 0, admin::Bytes{*major, *minor});
}

std::expected<ComponentVersion, ServerVersionInfoResponseError> process_component_version_response(
    HsmResponse response) {
    using V = ServerVersionInfoResponseError::Variant;
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(
            ServerVersionInfoResponseError(V::HsmOperationFailed, status.error()));
    }
    // The reply has to be exactly two bytes, which become the two parts of the version in order;
    // longer and shorter payloads are both logged and refused.
    if (response.payload.size() != 2) {
        KLOG_ERROR(
            "Failed to process response of server version info. Response: {}. Error: {}",
            response.debug(),
            admin::ConversionError::invalid_length_of_slice(2, response.payload.size()).message());
        return std::unexpected(ServerVersionInfoResponseError(V::HsmResponseProcessingFailed));
    }
    const ComponentVersion version{response.payload[0], response.payload[1]};
    KLOG_TRACE("Received server version: {}", version.debug());
    return version;
}

// The body holds four little-endian words at 0, 4, 8 and 12 (magic, major, minor, patch), the
// component type in byte 16 and the identification text from byte 32. Bytes 17 to 31 stay zero.
// kClientVersionSize must be at least 32 + 129 = 161 for the last copy to fit. Overlong texts are
// shortened with a warning instead of failing the request.
std::expected<HsmRequest, QelvoVersionInfoRequestError> QelvoClientVersionInfo::create_request(
    const SdkVersion& version) {
    const std::string display = version.display();
    KLOG_INFO("Reporting sdk version {}", display);
    std::string_view platform = version.os_version;
    if (platform.size() > kPlatformLimit) {
        KLOG_WARN("Length of platform is too large for reporting: {}", platform);
        platform = utf8_prefix(platform, kPlatformLimit);
    }
    std::string_view build_id = version.build_id;
    if (build_id.size() > kBuildIdLimit) {
        KLOG_WARN("Length of velkor_build_id is too large for reporting: {}", build_id);
        build_id = utf8_prefix(build_id, kBuildIdLimit);
    }
    std::string identification = fmt::format("{}:{}", platform, build_id);
    // Only pads with zero bytes, since the two cuts above keep the text within 129 bytes.
    identification.resize(kIdentificationSize, '\0');

    const qelvo_component_type type = component_type(version.sdk_type);
    KLOG_TRACE("Component type = {}", debug_name(type));

    admin::Bytes body(kClientVersionSize, 0);
    bo::put_le32(body, 0, kClientVersionMagic);
    bo::put_le32(body, 4, version.major);
    bo::put_le32(body, 8, version.minor);
    bo::put_le32(body, 12, version.patch);
    body[16] = static_cast<std::uint8_t>(type);
    std::copy(identification.begin(), identification.end(),
              body.begin() + static_cast<std::ptrdiff_t>(kIdentificationOffset));
    KLOG_TRACE("Successfully created request for version reporting: {}", display);
    return header_only_packet(kClientVersionMsgType, 0, std::move(body));
}

// Writes link_value into the first 8 bytes and leaves the rest zero. Management connections pass
// 0, cryptographic ones pass the caller's value.
std::expected<HsmRequest, CreateServerInformationRequestError> create_server_information_request(
    std::uint8_t msg_type, std::uint64_t link_value) {
    admin::Bytes body(kServerInfoRequestSize, 0);
    bo::put_le64(body, 0, link_value);
    KLOG_TRACE("Successfully created the server information request.");
    return header_only_packet(msg_type, 1, std::move(body));
}

std::expected<HsmRequest, CreateServerInformationRequestError>
ManagementConnectionServerInfo::create_request() {
    return create_server_information_request(kManagementInfoMsgType, 0);
}

std::expected<ManagementServerInfo, ProcessServerInformationResponseError>
ManagementConnectionServerInfo::process_response(HsmResponse response) {
    using V = ProcessServerInformationResponseError::Variant;
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(
            ProcessServerInformationResponseError(V::FirmwareError, status.error()));
    }
    // A longer payload is accepted and only its first kManagementServerInfoSize bytes are kept,
    // unlike the exact match asked of the component version.
    if (response.payload.size() < kManagementServerInfoSize) {
        return std::unexpected(ProcessServerInformationResponseError(
            V::PayloadProcessing,
            {kestrion_core::text_field(fmt::format(
                "Server details response has invalid payload length. Length: {}. Expected: {}",
                response.payload.size(), kManagementServerInfoSize))}));
    }
    ManagementServerInfo info{};
    std::copy_n(response.payload.begin(), kManagementServerInfoSize, info.begin());
    KLOG_TRACE("Successfully parsed server details response.");
    return info;
}

std::expected<HsmRequest, CreateServerInformationRequestError>
CryptographicConnectionServerInfo::create_request(std::uint64_t link_value) {
    return create_server_information_request(kCryptographicInfoMsgType, link_value);
}

// Only the status counts here; a payload, if there is one, is dropped unread.
std::expected<void, FirmwareError> CryptographicConnectionServerInfo::process_response(
    HsmResponse response) {
    return errors::from_u32_to_firmware_error(response.header.status);
}

}  // namespace orvo_marshaling::server_handshake
