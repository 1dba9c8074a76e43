/*
 * Builds the request that exports a public key and unpacks the HSM's answer to it. The request is
 * captured from a builder call that is given a scratch buffer. The answer passes two status
 * checks, one on the response header and one on the code at the start of the payload, before the
 * key bytes after the inner header are copied out.
 */
#include <fmt/format.h>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/export_public_key/export_public_key.hpp>

namespace orvo_marshaling::export_public_key {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::export_public_key";
// Bytes ahead of the key in the payload: the result code is read at offset 0 and the key length at
// offset 12.
constexpr std::size_t kHeaderSize = 16;
using RV = ExportPublicKeyResponseError::Variant;

ExportPublicKeyResponseError malformed(std::string text) {
    return ExportPublicKeyResponseError(RV::ResponseMalformed,
                                        {kestrion_core::plain_field(std::move(text))});
}
}  // namespace

std::expected<HsmRequest, ExportPublicKeyRequestError> create_export_public_key_request(
    std::uint64_t key_handle, std::uint32_t session_handle) {
    KLOG_TRACE("Creating export public key request packet");
    std::vector<std::uint8_t> buffer(kPublicKeyBufferSize, 0);
    std::uint32_t length = kPublicKeyBufferSize;
    // The lambda holds references to the local buffer and length, so it may be called only while
    // this function runs.
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2ExportPublicKey2(session_handle, key_handle, buffer.data(),
                                                  &length, captured);
    });
    if (!request) {
        return std::unexpected(ExportPublicKeyRequestError(
            ExportPublicKeyRequestError::Variant::InternalError, std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<std::vector<std::uint8_t>, ExportPublicKeyResponseError>
process_export_public_key_response(HsmResponse response) {
    // Checked before the payload size, so a refused request is reported as the firmware's error
    // even when its payload is short or empty.
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(
            ExportPublicKeyResponseError(RV::Firmware, std::move(status.error())));
    }
    const std::span<const std::uint8_t> payload(response.payload);
    // Keeps the reads at offsets 0 and 12 and the subspan at 16 within the payload.
    if (payload.size() < kHeaderSize) {
        return std::unexpected(
            malformed(fmt::format("IE000: Expected at least {} bytes, but only received {}.",
                                  kHeaderSize, payload.size())));
    }
    const auto code = orvo_api_sys::byte_order::get_be<std::uint32_t>(payload, 0);
    if (auto mapped = errors::from_u32_to_firmware_error(code); !mapped) {
        return std::unexpected(
            ExportPublicKeyResponseError(RV::Firmware, std::move(mapped.error())));
    }
    KLOG_TRACE("Successfully verified export response packet. Payload length: {}", payload.size());
    const auto length = orvo_api_sys::byte_order::get_be<std::uint32_t>(payload, 12);
    const auto key = payload.subspan(kHeaderSize);
    // A 40-byte payload leaves 24 bytes here: a reported length of 24 passes, 25 is malformed, and
    // 20 returns the first 20 bytes and drops the other 4.
    if (key.size() < length) {
        return std::unexpected(malformed(fmt::format(
            "IE000: HSM reported the response was {} bytes, but the response was only {} bytes "
            "long.",
            length, key.size())));
    }
    // Copied because the span views the payload of the by-value response, which is gone after the
    // return.
    return std::vector<std::uint8_t>(key.begin(), key.begin() + length);
}

}  // namespace orvo_marshaling::export_public_key
