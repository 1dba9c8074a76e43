/*
 * Asks the HSM for a masked object and cuts that object out of the reply. The reply is checked in
 * layers: header status, minimum size, the response code in the fixed record, and the declared
 * object length. The order matters, because each read relies on the checks before it.
 */
#include <fmt/format.h>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/element.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/common/ffi_error.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/object_extraction/object_extraction.hpp>

namespace orvo_marshaling::object_extraction {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::object_extraction";
using RequestVariant = ExtractMaskedObjectRequestError::Variant;
using ResponseVariant = ProcessExtractMaskedObjectResponseError::Variant;
namespace bo = orvo_api_sys::byte_order;

// Response code, the rest of the reply header and the blob length, all big-endian words.
struct alignas(4) ExtractMaskedObjectResponse {
    // Held as raw bytes so that fields are read by offset and byte order: the response code at 0
    // and the object length at 16.
    std::uint8_t bytes[kExtractMaskedObjectResponseSize];
};
// The alignment pads the struct to a multiple of 4. The object starts right after this many bytes,
// so padding beyond the constant would break the layout.
static_assert(sizeof(ExtractMaskedObjectResponse) == kExtractMaskedObjectResponseSize);
}  // namespace

ExtractMaskedObjectRequestError extract_masked_object_request_error_from(HsmRequestFfiError error) {
    return common::ffi_error_into<ExtractMaskedObjectRequestError>(log_target, std::move(error),
                                                                   RequestVariant::InternalError);
}

std::expected<HsmRequest, ExtractMaskedObjectRequestError> create_extract_masked_object_request(
    std::uint32_t session_handle, std::uint64_t object_handle, bool is_user) {
    // The same flag chooses the opcode and is sent again as a byte, 1 for user and 0 for key, so
    // the two always agree.
    const std::uint16_t opcode = is_user ? kExtractUserOpcode : kExtractKeyOpcode;
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        // No result buffer: the builder reserves the rest of the packet for the blob.
        return orvo_api_sys::Vdr2ExtractMaskedObjectCommon(
            session_handle, opcode, object_handle, static_cast<std::uint8_t>(is_user), nullptr,
            nullptr, captured, 0, nullptr, nullptr, 1, 0);
    });
    if (!request) {
        return std::unexpected(
            extract_masked_object_request_error_from(std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<std::vector<std::uint8_t>, ProcessExtractMaskedObjectResponseError>
process_hsm_response_to_extract_masked_object(HsmResponse response) {
    // This is the status of the response header. The reply body has a response code of its own,
    // tested further down, and both must report success.
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(ProcessExtractMaskedObjectResponseError(
            ResponseVariant::FirmwareError, status.error()));
    }
    // Only a view: response must stay alive and unmoved until the object has been copied out.
    const std::span<const std::uint8_t> payload(response.payload);
    if (payload.size() < kExtractMaskedObjectResponseSize) {
        KLOG_ERROR("HsmResponse payload length {} is less than ExtractMaskedObjectResponse size {}",
                   payload.size(), kExtractMaskedObjectResponseSize);
        return std::unexpected(
            ProcessExtractMaskedObjectResponseError(ResponseVariant::InvalidObjectLen));
    }
    auto record = kestrion_utils::element::get_element_from_byte_slice<ExtractMaskedObjectResponse>(
        payload.first(kExtractMaskedObjectResponseSize));
    if (!record) {
        KLOG_ERROR("Failed to create structure from slice. Response Slice: {}. Error: {}",
                   response.debug(), record.error().message());
        return std::unexpected(
            ProcessExtractMaskedObjectResponseError(ResponseVariant::HsmResponseProcessingFailed));
    }
    const std::span<const std::uint8_t> fixed((*record)->bytes);
    const std::uint32_t code = bo::get_be<std::uint32_t>(fixed, 0);
    if (code != 0) {
        KLOG_ERROR("HSM failed to extract masked object: {}.", code);
        return std::unexpected(ProcessExtractMaskedObjectResponseError(
            ResponseVariant::HsmOperationFailed,
            common::HsmResponseProcessingError::general_hsm_error("ExtractMaskedObject Failed",
                                                                  code)));
    }
    // Big-endian, unlike the length in ML-DSA answers: bytes 00 00 01 2C at offset 16 mean 300.
    const std::uint32_t length = bo::get_be<std::uint32_t>(fixed, 16);
    KLOG_TRACE("Extract masked object length is {}", length);
    // Cannot wrap below zero, because payloads smaller than the fixed record were refused above.
    const std::size_t available = payload.size() - kExtractMaskedObjectResponseSize;
    // Only a shortfall is an error. With a declared length of 300, 296 available bytes are
    // refused, while 304 are accepted and the last 4 ignored.
    if (available < length) {
        KLOG_ERROR(
            "Invalid masked object length. Expected minimum length from response {}, actual "
            "length {}",
            length, available);
        return std::unexpected(
            ProcessExtractMaskedObjectResponseError(ResponseVariant::InvalidObjectLen));
    }
    // A declared length of 0 yields an empty vector, which counts as success.
    const auto blob = payload.subspan(kExtractMaskedObjectResponseSize, length);
    return std::vector<std::uint8_t>(blob.begin(), blob.end());
}

}  // namespace orvo_marshaling::object_extraction
