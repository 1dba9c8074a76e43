/*
 * Turns the status codes of an HSM reply into success or a FirmwareError. A reply carries two of
 * them: one in the outer header and one in the response header read from the front of the payload.
 * verify_response_headers checks the outer one first, then decodes the inner header and passes it
 * to verify_l3_header, while the verify_header methods stop at the outer one.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/conversion.hpp>
#include <orvo_marshaling/util/verify.hpp>

namespace orvo_marshaling::util {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::util";
}

std::expected<void, FirmwareError> verify_response_headers(const common::HsmResponse& response,
                                                           std::string_view operation) {
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return status;
    }
    KLOG_DEBUG("HSM returned RET_OK response code for {}.", operation);
    std::span<const std::uint8_t> cursor(response.payload);
    // Any failure to decode the inner header is reported as an undersized slice.
    const auto header = orvo_api_sys::ResponseHeader::read(cursor);
    if (!header) {
        return std::unexpected(FirmwareError::from_conversion_error(
            kestrion_utils::conversion::ConversionError::undersized_slice()));
    }
    KLOG_DEBUG("Successfully processed response of {}.", operation);
    return verify_l3_header(*header, operation);
}

std::expected<void, FirmwareError> verify_l3_header(const orvo_api_sys::ResponseHeader& header,
                                                    std::string_view operation) {
    if (auto code = errors::from_u32_to_firmware_error(header.ulResponseCode); !code) {
        return code;
    }
    KLOG_DEBUG("Operation: {} was successful.", operation);
    return {};
}

}  // namespace orvo_marshaling::util

namespace orvo_marshaling::common {

std::expected<void, errors::FirmwareError> HsmResponse::verify_header() const {
    return errors::from_u32_to_firmware_error(header.status);
}

std::expected<void, errors::FirmwareError> SecretHsmResponse::verify_header() const {
    return errors::from_u32_to_firmware_error(header.status);
}

// Breaks the build here if either reply type stops meeting the concept.
static_assert(VerifiableHsmResponse<HsmResponse> && VerifiableHsmResponse<SecretHsmResponse>);

}  // namespace orvo_marshaling::common
