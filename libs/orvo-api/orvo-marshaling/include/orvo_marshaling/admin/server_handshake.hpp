// The packets a server link sends before any HSM command: version exchange, client version
// report and the server information of the management and cryptographic links. None of them is
// made by a vendor builder: every header field and body byte is laid out here.
#pragma once

#include <kestrion_core/connection.hpp>
#include <orvo_api_sys/binding.hpp>
#include <orvo_marshaling/admin/admin_common.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvo_marshaling::server_handshake {

using admin::Answer;
using admin::ErrorRow;
using admin::FirmwareError;
using common::HsmRequest;
using common::HsmResponse;

inline constexpr std::uint8_t kVersionMsgType = 10;
inline constexpr std::uint8_t kClientVersionMsgType = 0xAA;
inline constexpr std::uint8_t kManagementInfoMsgType = 0xF4;
inline constexpr std::uint8_t kCryptographicInfoMsgType = 0xF5;
inline constexpr std::uint32_t kClientVersionMagic = 0x0F00D1E0;
// The protocol version the connect sequence announces (body 02 09).
inline constexpr std::uint8_t kDaemonVersionMajor = 2;
inline constexpr std::uint8_t kDaemonVersionMinor = 9;
inline constexpr std::size_t kClientVersionSize = 164;
inline constexpr std::size_t kServerInfoRequestSize = 48;
inline constexpr std::size_t kManagementServerInfoSize = 64;

using orvo_api_sys::ComponentVersion;
using orvo_api_sys::qelvo_component_type;

std::string_view debug_name(qelvo_component_type type) noexcept;

using kestrion_core::connection::SdkType;
using kestrion_core::connection::SdkVersion;
qelvo_component_type component_type(SdkType type) noexcept;

// The management link's 64-byte server information record, carried unchanged.
using ManagementServerInfo = std::array<std::uint8_t, kManagementServerInfoSize>;

// clang-format off
KESTRION_TABLE_ERROR(ServerVersionInfoRequestError, InvalidMajorVersionParameter,
                     InvalidMinorVersionParameter, UnexpectedHeaderGenerationError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InvalidMajorVersionParameter", "Invalid major version parameter value.", Answer::No, Answer::No},
        {"InvalidMinorVersionParameter", "Invalid minor version parameter value.", Answer::No, Answer::No},
        {"UnexpectedHeaderGenerationError", "Unexpected error. Error: {}", Answer::Yes, Answer::No},
    };
};

KESTRION_TABLE_ERROR(ServerVersionInfoResponseError, HsmResponseProcessingFailed, HsmOperationFailed) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"HsmResponseProcessingFailed", "Failed to create HsmResponse structure.", Answer::No, Answer::No},
        {"HsmOperationFailed", "HSM returned error. Error: {inner}", Answer::Inner, Answer::Inner},
    };
};

// Display and debug forms only: error_cause and retryable answer false.
KESTRION_TABLE_ERROR(QelvoVersionInfoRequestError, ComponentTypeConversion, BuildIdConversion,
                     PayloadLengthConversion, SliceGenerationFailed) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"ComponentTypeConversion", "Failed to convert component type {} to u8.", Answer::No, Answer::No},
        {"BuildIdConversion", "Failed to convert Build ID to array.", Answer::No, Answer::No},
        {"PayloadLengthConversion", "Failed to convert QELVO version payload length {} to u16.", Answer::No, Answer::No},
        {"SliceGenerationFailed", "Failed to create a slice for the final packet.", Answer::No, Answer::No},
    };
};

KESTRION_TABLE_ERROR(CreateServerInformationRequestError, SliceGenerationFailed,
                     UnexpectedHeaderGenerationError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"SliceGenerationFailed", "Failed to create a slice for the final packet.", Answer::Yes, Answer::No},
        {"UnexpectedHeaderGenerationError", "Unexpected error. Error: {}", Answer::Yes, Answer::No},
    };
};

KESTRION_TABLE_ERROR(ProcessServerInformationResponseError, FirmwareError, PayloadProcessing) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"FirmwareError", "", Answer::Inner, Answer::Inner},
        {"PayloadProcessing", "Failed to process HSM response with reason {}", Answer::Yes, Answer::No},
    };
};
// clang-format on

struct ServerVersionInfoCommandBuilder {
    // The version packet: message type 10, body major then minor.
    static std::expected<HsmRequest, ServerVersionInfoRequestError> create_daemon_version_packet(
        std::optional<std::uint8_t> major, std::optional<std::uint8_t> minor);
};

std::expected<ComponentVersion, ServerVersionInfoResponseError> process_component_version_response(
    HsmResponse response);

struct QelvoClientVersionInfo {
    // The 164-byte client version report; the server sends no reply to it.
    static std::expected<HsmRequest, QelvoVersionInfoRequestError> create_request(
        const SdkVersion& version);
};

std::expected<HsmRequest, CreateServerInformationRequestError> create_server_information_request(
    std::uint8_t msg_type, std::uint64_t link_value);

struct ManagementConnectionServerInfo {
    static std::expected<HsmRequest, CreateServerInformationRequestError> create_request();
    static std::expected<ManagementServerInfo, ProcessServerInformationResponseError>
    process_response(HsmResponse response);
};

struct CryptographicConnectionServerInfo {
    static std::expected<HsmRequest, CreateServerInformationRequestError> create_request(
        std::uint64_t link_value);
    static std::expected<void, FirmwareError> process_response(HsmResponse response);
};

// The longest prefix of `text` of at most `limit` bytes that does not split a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) noexcept;

}  // namespace orvo_marshaling::server_handshake
