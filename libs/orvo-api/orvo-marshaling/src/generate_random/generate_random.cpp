/*
 * Builds a request for a number of random bytes and hands back the payload of the answer. The
 * request comes from a capture call that gets a scratch buffer of the requested size, and the
 * response function only checks the header status before it passes the payload on.
 */
#include <fmt/format.h>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/generate_random/generate_random.hpp>

namespace orvo_marshaling::generate_random {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::generate_random";
using V = CreateRandomGenerationRequestError::Variant;
}  // namespace

CreateRandomGenerationRequestError create_random_generation_request_error_from(
    HsmRequestFfiError error) {
    // Logged first, since the error may be moved into the result at the end.
    KLOG_ERROR("HsmRequestFfiError: {}", error.debug());
    // An unhandled return code is kept only as text with its number; every other kind travels on
    // whole as the inner error.
    if (error.kind() == HsmRequestFfiError::Kind::FfiUnhandledRc) {
        return CreateRandomGenerationRequestError(
            V::FfiUnhandledRc, {kestrion_core::text_field(
                                   fmt::format("zezuzuraz_api Return Code: {}", error.code()))});
    }
    return CreateRandomGenerationRequestError(V::Internal, std::move(error));
}

std::expected<HsmRequest, CreateRandomGenerationRequestError> create_generate_random_request(
    std::uint32_t session_handle, std::uint16_t byte_count) {
    // The 16-bit count limits this buffer to 65535 bytes; a count of 0 gives an empty one.
    std::vector<std::uint8_t> buffer(byte_count, 0);
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::GenerateFipsRandom(session_handle, buffer.data(), byte_count,
                                                captured);
    });
    if (!request) {
        return std::unexpected(
            create_random_generation_request_error_from(std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<std::vector<std::uint8_t>, FirmwareError> get_generate_random_response(
    HsmResponse response) {
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(status.error());
    }
    // The payload is returned whole, with no inner header removed. It can be moved because the
    // response was taken by value.
    return std::move(response.payload);
}

}  // namespace orvo_marshaling::generate_random
