// The HSM message that carries an extension request (message type 0xAB, opcode 1, the API
// version word and the JSON text), and the status check of its reply.
#pragma once

#include <orvo_marshaling/admin/admin_common.hpp>

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace orvo_marshaling::qelvo_ext {

inline constexpr std::uint8_t kExtensionMsgType = 0xAB;
inline constexpr std::uint16_t kExtensionOpcode = 1;

// Fails only when 4 + the JSON length does not fit the 16-bit `in_len`.
std::expected<common::HsmRequest, common::HsmRequestCreationError> create_ext_request(
    std::vector<std::uint8_t> json);

// The JSON payload of a successful reply; `operation` names the operation in the log line.
std::expected<std::vector<std::uint8_t>, admin::FirmwareError> process_orvo_ext_response(
    common::HsmResponse response, std::string_view operation);

}  // namespace orvo_marshaling::qelvo_ext
