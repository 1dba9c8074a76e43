/*
 * Sets a single policy on an HSM and lists the policies it reports. Setting turns a Policy into
 * its numeric identifier and sends a one-byte value, while listing decodes fixed-size records and
 * maps the identifiers back to Policy values. Identifiers with no matching Policy become Undefined
 * and do not fail the list, but a record that cannot be read does. In both directions the response
 * header status is checked before anything else in the reply.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/admin/policy.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>

#include <array>

namespace orvo_marshaling::policy {

kestrion_utils::conversion::ConversionResult<PolicyInfo> PolicyInfo::read(
    admin::ReadCursor& cursor) {
    // A record is 9 bytes: a big-endian identifier in bytes 0 to 3, four bytes that are not read,
    // and the flag in byte 8. Taking it whole moves the caller's cursor to the next record,
    // whatever is read from it below.
    auto record = cursor.take(9);
    if (!record) {
        return std::unexpected(std::move(record.error()));
    }
    admin::ReadCursor fields(*record);
    // The value() call relies on the 9 bytes already taken, so this read cannot run short.
    std::uint32_t id = fields.read_u32_be().value();
    // Identifiers outside this set are replaced by 0, which policy_from_identifier maps to
    // Undefined. For example, 0x208 becomes 0, while 0x203 is kept.
    const bool known = (id >= 0x201 && id <= 0x207) || id == 0x20A;
    fields.set_position(8);
    auto enabled = fields.read_bool();
    if (!enabled) {
        return std::unexpected(std::move(enabled.error()));
    }
    return PolicyInfo{known ? id : 0, *enabled};
}

// Covers fewer identifiers than PolicyInfo::read keeps: 0x203 to 0x207 pass through there but end
// up as Undefined here.
Policy policy_from_identifier(std::uint32_t identifier) noexcept {
    switch (identifier) {
        case 0x201:
            return Policy::ManagementLogging;
        case 0x202:
            return Policy::CryptographyLogging;
        case 0x20A:
            return Policy::MtlsEnforce;
        default:
            return Policy::Undefined;
    }
}

}  // namespace orvo_marshaling::policy

namespace orvo_marshaling::policy::set_policy {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::policy::set_policy";
}

std::expected<HsmRequest, CreateSetPolicyRequestError> create_request(std::uint32_t session_handle,
                                                                      Policy policy, bool enabled) {
    using V = CreateSetPolicyRequestError::Variant;
    // A Policy without an identifier is refused here, before any request is built.
    const auto identifier = kestrion_core::objects::policy::policy_identifier(policy);
    if (!identifier) {
        return std::unexpected(CreateSetPolicyRequestError(V::InvalidPolicyError));
    }
    const std::uint8_t value = enabled ? 1 : 0;
    // args points to data, and data points to value, so all three must outlive the from_vdr2_fn
    // call. The 1 is the length of value in bytes.
    const orvo_api_sys::PolicyData data{*identifier, 1, &value};
    const orvo_api_sys::SetPolicyArgs args{session_handle, &data};
    KLOG_TRACE("Creating request for SetPolicy");
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2SetPolicy(&args, captured);
    });
    if (!request) {
        return std::unexpected(
            CreateSetPolicyRequestError(V::Internal, admin::boxed(std::move(request.error()))));
    }
    return std::move(*request);
}

std::expected<void, FirmwareError> process_response(HsmResponse response) {
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return status;
    }
    KLOG_TRACE("Verified response for SetPolicy");
    return {};
}

}  // namespace orvo_marshaling::policy::set_policy

namespace orvo_marshaling::policy::list_policy {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::policy::list_policy";
constexpr std::uint16_t kRecordCount = 512;
constexpr std::uint16_t kAreaLength = 4096;

using kestrion_utils::conversion::ConversionResult;

// The body starts with a 16-bit count, a 16-bit length and 4 skipped bytes, followed by the
// records. A list of two policies thus needs 8 + 2 * 9 = 26 bytes.
ConversionResult<std::vector<std::pair<Policy, bool>>> read_list(
    std::span<const std::uint8_t> body) {
    admin::ReadCursor cursor(body);
    auto count = cursor.read_u16_be();
    auto length = cursor.read_u16_be();
    auto skipped = cursor.take(4);
    if (!count || !length || !skipped) {
        return std::unexpected(admin::ConversionError::undersized_slice());
    }
    // The length serves just for this early check. The loop runs by count, and each record is
    // still checked when PolicyInfo::read takes it.
    if (cursor.remaining() < *length) {
        KLOG_ERROR("Failed to process response. The remaining size is too small");
        return std::unexpected(admin::ConversionError::undersized_slice());
    }
    std::vector<std::pair<Policy, bool>> policies;
    for (std::uint16_t i = 0; i < *count; ++i) {
        auto info = PolicyInfo::read(cursor);
        if (!info) {
            return std::unexpected(std::move(info.error()));
        }
        // Entries keep the order of the reply. Undefined ones and duplicates stay in the list, so
        // the same Policy may appear more than once.
        policies.emplace_back(policy_from_identifier(info->policy_id), info->enabled);
    }
    return policies;
}
}  // namespace

std::expected<HsmRequest, CreateListPolicyRequestError> create_request(
    std::uint32_t session_handle) {
    KLOG_TRACE("Creating list policy request packet");
    std::vector<std::uint8_t> area(kAreaLength, 0);
    // The length given here must equal the size of area, whose address goes to the builder. The
    // buffer has to live until the capture is done.
    const orvo_api_sys::PolicySetArgs args{session_handle, kRecordCount, kAreaLength, area.data()};
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2GetPolicySet(&args, captured);
    });
    if (!request) {
        return std::unexpected(
            CreateListPolicyRequestError(CreateListPolicyRequestError::Variant::InternalError,
                                         admin::boxed(std::move(request.error()))));
    }
    return std::move(*request);
}

std::expected<std::vector<std::pair<Policy, bool>>, FirmwareError> process_response(
    HsmResponse response) {
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(status.error());
    }
    // A single unreadable record discards those already decoded, so the caller gets the full list
    // or an error.
    auto policies = read_list(response.payload);
    if (!policies) {
        return std::unexpected(admin::processing_error(policies.error()));
    }
    return std::move(*policies);
}

}  // namespace orvo_marshaling::policy::list_policy
