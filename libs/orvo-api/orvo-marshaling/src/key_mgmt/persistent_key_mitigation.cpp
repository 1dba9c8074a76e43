/*
 * Builds the persistent key mitigation request by hand, without an orvo_api_sys builder, and reads
 * its answers. The key handle travels as a little-endian 64-bit number in both directions.
 * Checking the status and reading the handle are separate steps: process_response looks only at
 * the header, read_key_handle_from_response only at the payload.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/key_mgmt/persistent_key_mitigation.hpp>

#include <fmt/format.h>

namespace orvo_marshaling::key_mgmt::persistent_key_mitigation {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::key_mgmt::persistent_key_mitigation";
using V = PersistentKeyMitigationResponseError::Variant;

}  // namespace

HsmRequest create_request(std::uint64_t key_handle) {
    namespace bo = orvo_api_sys::byte_order;
    common::zoz_msg_fixed header{};
    header.in_len = static_cast<std::uint16_t>(kMitigationRecordSize);
    header.msg_type = kMitigationMsgType;
    // The handle is written twice, here in the header and again at the start of the payload. Both
    // must carry the same value.
    bo::put_le64(header.reserved, 0, key_handle);
    // The record is 24 bytes and the handle fills the first 8, so the other 16 are sent as zeros.
    // Its size must equal in_len above.
    common::Bytes payload(kMitigationRecordSize, 0);
    bo::put_le64(payload, 0, key_handle);
    return HsmRequest::from_parts(header, {}, std::move(payload));
}

std::expected<void, PersistentKeyMitigationResponseError> process_response(HsmResponse response) {
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(PersistentKeyMitigationResponseError(V::Internal, status.error()));
    }
    return {};
}

// Does not check the response status, so a caller who needs it has to ask process_response as
// well.
std::expected<std::uint64_t, PersistentKeyMitigationResponseError> read_key_handle_from_response(
    const HsmResponse& response) {
    // The server pushes the handle alone (8 bytes); a whole mitigation record (24 bytes) starts
    // with the same handle, so both are read. Any other length is not a mitigation answer.
    const std::size_t size = response.payload.size();
    if (size != kMitigationAnswerSize && size != kMitigationRecordSize) {
        KLOG_ERROR(
            "Failed to process response of persistent key mitigation. Response: {}. Error: {}",
            response.debug(),
            fmt::format("payload of {} bytes, expected {} or {}", size, kMitigationAnswerSize,
                        kMitigationRecordSize));
        return std::unexpected(PersistentKeyMitigationResponseError(V::ResponseProcessing));
    }
    KLOG_TRACE("Successfully deserialized response of persistent key mitigation.");
    return orvo_api_sys::byte_order::get_le<std::uint64_t>(response.payload, 0);
}

}  // namespace orvo_marshaling::key_mgmt::persistent_key_mitigation
