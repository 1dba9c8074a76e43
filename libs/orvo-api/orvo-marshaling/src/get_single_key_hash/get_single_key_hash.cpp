/*
 * Requests the hash of one key by its handle and reads the hash out of the answer. The response
 * must pass the header status, a minimum size, the cursor reads of header and hash, and last the
 * check of the payload's own header. A failure at any of these steps returns a FirmwareError and
 * no hash.
 */
#include <fmt/format.h>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_api_sys/header.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/common/ffi_error.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/get_single_key_hash/get_single_key_hash.hpp>
#include <orvo_marshaling/util/verify.hpp>

namespace orvo_marshaling::get_single_key_hash {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::get_single_key_hash";
using V = CreateGetSingleKeyHashRequestError::Variant;
// Smallest payload worth parsing: 15 bytes are refused at once, while 16 go on to the cursor. The
// hash is not counted in it.
constexpr std::size_t kResponseHeaderSize = 16;
}  // namespace

CreateGetSingleKeyHashRequestError create_get_single_key_hash_request_error_from(
    HsmRequestFfiError error) {
    return common::ffi_error_into<CreateGetSingleKeyHashRequestError>(log_target, std::move(error),
                                                                      V::InternalError);
}

std::expected<HsmRequest, CreateGetSingleKeyHashRequestError> create_get_single_key_hash_request(
    std::uint32_t session_handle, std::uint64_t key_handle) {
    // Gives the builder a valid output address; the hash the caller wants comes from the response,
    // so this one is dropped.
    KeyHash output{};
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2GetPartnSingleKeyHandleHash(session_handle, key_handle,
                                                             kKeyHashKind, output.data(), captured);
    });
    if (!request) {
        return std::unexpected(
            create_get_single_key_hash_request_error_from(std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<KeyHash, FirmwareError> process_get_single_key_hash_response(HsmResponse response) {
    // Every firmware error ends the call here, InvalidLength included, unlike in the find
    // responses.
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(status.error());
    }
    if (response.payload.size() < kResponseHeaderSize) {
        KLOG_ERROR("Expect response of get single key hash to be at least {} bytes",
                   kResponseHeaderSize);
        KLOG_TRACE("Received the following payload length: {}", response.payload.size());
        return std::unexpected(FirmwareError(FirmwareError::Variant::HsmResponseProcessing));
    }
    kestrion_utils::conversion::ReadCursor cursor(response.payload);
    auto header = orvo_api_sys::ResponseHeader::read(cursor);
    if (!header) {
        return std::unexpected(FirmwareError::from_conversion_error(header.error()));
    }
    // Must follow the header read, because the cursor has to stand just past the header. A payload
    // too short for the hash fails here with a conversion error.
    auto hash = cursor.read_bytes<kKeyHashSize>();
    if (!hash) {
        return std::unexpected(FirmwareError::from_conversion_error(hash.error()));
    }
    // The hash has been read by now but is given out only if the header also verifies.
    if (auto verified = util::verify_l3_header(*header, "get single key hash"); !verified) {
        return std::unexpected(verified.error());
    }
    return *hash;
}

}  // namespace orvo_marshaling::get_single_key_hash
