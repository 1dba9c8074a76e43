/*
 * Holds helpers shared by the key management requests: one reads a reply that carries a single key
 * handle, the other narrows lengths to 32 bits without silent truncation.
 */
#include <fmt/format.h>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/element.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/key_mgmt/request_support.hpp>

#include <limits>

namespace orvo_marshaling::key_mgmt {
namespace {
inline constexpr std::size_t kHandleReplySize = 24;
// As 24 is a multiple of 8, the alignment adds no padding and sizeof matches the reply size.
struct alignas(8) HandleReply {
    std::uint8_t bytes[kHandleReplySize];
};
}  // namespace

// Checks the header status, then the payload's shape, then the result code in its first four
// bytes, and only then reads the handle from the last eight. Each failure returns at once, so no
// handle is returned from a failed reply.
std::expected<std::uint64_t, FirmwareError> read_handle_reply(const common::HsmResponse& response,
                                                              const HandleReplyTexts& texts) {
    const std::string_view log_target = texts.log_target;
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(std::move(status.error()));
    }
    const std::span<const std::uint8_t> payload(response.payload);
    auto record = kestrion_utils::element::get_element_from_byte_slice<HandleReply>(payload);
    if (!record) {
        // The format strings arrive in texts at run time, so fmt cannot check them at compile
        // time; their placeholders must fit the arguments given here.
        KLOG_ERROR(fmt::runtime(texts.processing_failed), response.debug(),
                   record.error().message());
        return std::unexpected(FirmwareError(FirmwareError::Variant::HsmResponseProcessing));
    }
    KLOG_TRACE(fmt::runtime(texts.processed));
    const auto code = orvo_api_sys::byte_order::get_be<std::uint32_t>(payload, 0);
    if (auto mapped = errors::from_u32_to_firmware_error(code); !mapped) {
        KLOG_ERROR(fmt::runtime(texts.hsm_failed), code);
        return std::unexpected(std::move(mapped.error()));
    }
    KLOG_TRACE(fmt::runtime(texts.succeeded));
    return orvo_api_sys::byte_order::get_be<std::uint64_t>(payload, 16);
}

std::optional<std::uint32_t> to_u32(std::size_t value) {
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace orvo_marshaling::key_mgmt
