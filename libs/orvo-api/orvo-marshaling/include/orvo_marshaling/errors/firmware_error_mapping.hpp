// HSM return codes to firmware errors: the heart of every reply check.
#pragma once

#include <kestrion_marshaling_common/errors/firmware_error.hpp>

#include <cstdint>
#include <expected>

namespace orvo_marshaling::errors {

using kestrion_marshaling_common::errors::FirmwareError;
using kestrion_marshaling_common::errors::ResponseCodeToFirmwareErrorConversionError;

// Success for the codes that mean success (0, and 149 RET_AUTH_SUCCESS and 156
// RET_USER_LOGGED_IN, with which the HSM accepts a login); otherwise the firmware error of the
// code, UnMappedErrorCode(code) for a code that no table knows.
std::expected<void, FirmwareError> from_u32_to_firmware_error(std::uint32_t code);

// The same mapping, reversed: the firmware error on the success side, and an error for a code
// that means success.
std::expected<FirmwareError, ResponseCodeToFirmwareErrorConversionError>
from_u32_to_orvo_firmware_error(std::uint32_t code);

}  // namespace orvo_marshaling::errors
