// Checks of the two status layers of a reply to a builder-made packet: the 56-byte header's
// `status` and the 16-byte big-endian reply header at the start of the payload.
#pragma once

#include <orvo_api_sys/header.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>

#include <expected>
#include <string_view>

namespace orvo_marshaling::util {

using errors::FirmwareError;

// `status`, then the reply header's `ulResponseCode`; a payload under 16 bytes is
// HsmResponseProcessing. `operation` names the operation in the log lines.
std::expected<void, FirmwareError> verify_response_headers(const common::HsmResponse& response,
                                                           std::string_view operation);

std::expected<void, FirmwareError> verify_l3_header(const orvo_api_sys::ResponseHeader& header,
                                                    std::string_view operation);

}  // namespace orvo_marshaling::util
