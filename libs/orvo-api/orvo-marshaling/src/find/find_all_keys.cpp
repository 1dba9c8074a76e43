/*
 * Asks the HSM for one page of key handles from a start index and decodes the page that comes
 * back. The response is read front to back with a cursor: header, count, four skipped bytes, then
 * a page of fixed-size entries. An InvalidLength result is tolerated both in the response status
 * and in the payload header, so handles are still returned in that case.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/conversion.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_api_sys/header.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/common/ffi_error.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/find/find_all_keys.hpp>
#include <orvo_marshaling/util/verify.hpp>

namespace orvo_marshaling::find::find_all_keys {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::find::find_all_keys";
using V = CreateFindAllKeysRequestError::Variant;
// Covers only what precedes the entries; a page that is cut short shows up later as a conversion
// error from the cursor.
constexpr std::size_t kMinimum = 24;

// The error is read only when there is no value, as the short-circuit guarantees.
bool accepted(const std::expected<void, FirmwareError>& result) {
    return result || result.error().variant() == FirmwareError::Variant::InvalidLength;
}
}  // namespace

std::expected<HsmRequest, CreateFindAllKeysRequestError> create_find_all_keys_request(
    std::uint32_t session_handle, std::uint32_t start_index) {
    // The builder takes the count by address, so it needs a variable of its own; no handle buffer
    // is passed.
    std::uint32_t count = kFindAllKeysPage;
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2FindAllKeysCommon(session_handle, kFindAllKeysOpcode, start_index,
                                                   0, &count, nullptr, captured);
    });
    if (!request) {
        return std::unexpected(common::ffi_error_into<CreateFindAllKeysRequestError>(
            log_target, std::move(request.error()), V::InternalError));
    }
    return std::move(*request);
}

std::expected<std::vector<std::uint64_t>, FirmwareError> process_find_all_keys_response(
    HsmResponse response) {
    auto status = errors::from_u32_to_firmware_error(response.header.status);
    if (!accepted(status)) {
        return std::unexpected(std::move(status.error()));
    }
    if (!status) {
        KLOG_DEBUG("Header response returned invalid length error of {}", response.header.status);
    }
    if (response.payload.size() < kMinimum) {
        KLOG_ERROR("Expect response of find objects to be at least {} bytes", kMinimum);
        return std::unexpected(FirmwareError(FirmwareError::Variant::HsmResponseProcessing));
    }
    kestrion_utils::conversion::ReadCursor cursor(response.payload);
    auto header = orvo_api_sys::ResponseHeader::read(cursor);
    if (!header) {
        return std::unexpected(FirmwareError::from_conversion_error(header.error()));
    }
    auto found = cursor.read_u32_be();
    if (!found) {
        return std::unexpected(FirmwareError::from_conversion_error(found.error()));
    }
    // The reported count is only logged. The loop below is bounded by the page size, not by this
    // number.
    KLOG_DEBUG("Found HSM {} handles", *found);
    // Steps over the four bytes between the count and the first entry; without it each handle
    // would be read from the wrong offset.
    auto entries = cursor.take(4);
    if (entries) {
        entries = cursor.take(std::size_t{kFindAllKeysPage} * kFindAllKeysEntrySize);
    }
    if (!entries) {
        return std::unexpected(FirmwareError::from_conversion_error(entries.error()));
    }
    std::vector<std::uint64_t> handles;
    for (std::size_t i = 0; i < kFindAllKeysPage; ++i) {
        // The handle is the first 8 bytes of an entry, big-endian; the rest of the entry is
        // ignored. The entry size must therefore not be below 8.
        const std::uint64_t handle = kestrion_utils::conversion::load_be<std::uint64_t>(
            entries->subspan(i * kFindAllKeysEntrySize).first<8>());
        // Zero marks a slot without a handle, so the result can be shorter than a page; the order
        // of the others is kept.
        if (handle != 0) {
            handles.push_back(handle);
        }
    }
    // Comes last, so a truncated payload is reported as a conversion error before the header's own
    // code is considered.
    if (auto verified = util::verify_l3_header(*header, "find all keys"); !accepted(verified)) {
        return std::unexpected(std::move(verified.error()));
    }
    return handles;
}

}  // namespace orvo_marshaling::find::find_all_keys
