/*
 * Builds requests that insert a masked object into the HSM and maps the status of the answer. Both
 * public request functions go through one helper and differ only in the opcode and the force flag
 * they pass. The helper checks the stated data length against the 32-bit limit and against the
 * blob before the builder sees it. The response carries nothing to decode beyond its header
 * status.
 */
#include <fmt/format.h>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/common/ffi_error.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/insert_masked_object/insert_masked_object.hpp>

#include <algorithm>
#include <limits>

namespace orvo_marshaling::insert_masked_object {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::insert_masked_object";
using V = InsertMaskedObjectRequestError::Variant;

constexpr std::uint32_t kForceInsert = 1;
constexpr std::uint32_t kNoForceInsert = 0;

std::expected<HsmRequest, InsertMaskedObjectRequestError> build(
    std::uint32_t session_handle, std::uint16_t opcode, std::uint64_t object_handle,
    std::span<const std::uint8_t> object_data, std::size_t object_data_len, std::uint32_t force) {
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Makes the cast to 32 bits further down lossless. It comes first, so a length that breaks
    // both limits is reported with the 32-bit maximum.
    if (object_data_len > kMax) {
        return std::unexpected(
            InsertMaskedObjectRequestError::invalid_object_data_size(0, kMax, object_data_len));
    }
    // The builder reads `object_data_len` bytes: never more than the blob holds.
    if (object_data_len > object_data.size()) {
        KLOG_ERROR("Object data length {} exceeds the {} bytes of the masked object.",
                   object_data_len, object_data.size());
        // The reported maximum is what the blob holds: a length of 120 for a 100-byte blob gives
        // the range 0 to 100. The clamp keeps that number within 32 bits for larger blobs.
        return std::unexpected(InsertMaskedObjectRequestError::invalid_object_data_size(
            0, static_cast<std::uint32_t>(std::min<std::size_t>(object_data.size(), kMax)),
            object_data_len));
    }
    // May be less than the blob's size: a length of 80 for a 100-byte blob is accepted, and the
    // builder is told of 80 bytes only.
    const auto length = static_cast<std::uint32_t>(object_data_len);
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        // The handle is passed by address and points at this function's own parameter, so the
        // caller's value cannot change.
        return orvo_api_sys::Vdr2InsertMaskedObjectCommon(
            session_handle, opcode, &object_handle, object_data.data(), length, force, captured);
    });
    if (!request) {
        return std::unexpected(insert_masked_object_request_error_from(std::move(request.error())));
    }
    return std::move(*request);
}
}  // namespace

InsertMaskedObjectRequestError InsertMaskedObjectRequestError::invalid_object_data_size(
    std::uint32_t minimum, std::uint32_t maximum, std::size_t length) {
    // The fields go in as length, minimum, maximum, which is not the order of the parameters.
    return InsertMaskedObjectRequestError(
        V::InvalidObjectDataSize,
        {kestrion_core::number_field(length), kestrion_core::number_field(minimum),
         kestrion_core::number_field(maximum)});
}

InsertMaskedObjectRequestError insert_masked_object_request_error_from(HsmRequestFfiError error) {
    return common::ffi_error_into<InsertMaskedObjectRequestError>(log_target, std::move(error),
                                                                  V::InternalError);
}

std::expected<HsmRequest, InsertMaskedObjectRequestError> create_insert_masked_object_request(
    std::uint32_t session_handle, std::uint64_t object_handle,
    std::span<const std::uint8_t> object_data, std::size_t object_data_len, bool is_user) {
    // The user flag changes only the opcode; insertion is forced either way.
    return build(session_handle, is_user ? kInsertUserOpcode : kInsertKeyOpcode, object_handle,
                 object_data, object_data_len, kForceInsert);
}

std::expected<HsmRequest, InsertMaskedObjectRequestError>
create_insert_masked_object_request_without_force_insert(std::uint32_t session_handle,
                                                         std::uint64_t object_handle,
                                                         std::span<const std::uint8_t> object_data,
                                                         std::size_t object_data_len) {
    // Has no user variant: the key opcode is fixed, and only the force flag differs from a forced
    // key insert.
    return build(session_handle, kInsertKeyOpcode, object_handle, object_data, object_data_len,
                 kNoForceInsert);
}

std::expected<void, FirmwareError> process_hsm_response_to_insert_masked_object(
    const HsmResponse& response) {
    // The payload is not looked at, so success means just a header status of 0.
    return errors::from_u32_to_firmware_error(response.header.status);
}

}  // namespace orvo_marshaling::insert_masked_object
