/*
 * Builds requests for a single attribute of a key and unpacks the replies. The two public request
 * functions share build and differ in where the id and buffer size come from: the attribute table,
 * or the caller for wrap and unwrap templates. process_get_attribute_response reduces a reply to
 * the raw value bytes. For a template, those bytes have the layout that build_template_from splits
 * into entries, and there a wrong size or an unknown id fails the parse.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/attribute/get_attribute.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>

namespace orvo_marshaling::attribute::get_attribute {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::attribute::get_attribute";
namespace attrs = kestrion_core::objects::attributes;
namespace bo = orvo_api_sys::byte_order;
using RequestVariant = CreateGetAttributeRequestError::Variant;
using ResponseVariant = GetAttributeResponseError::Variant;
using BuildVariant = BuildTemplateError::Variant;

// The quorum values are read under the id they are sent under.
std::optional<std::uint32_t> read_request_id(Kind kind) {
    // No id means no request: create_get_attribute_request reports both kinds as unsupported.
    if (kind == Kind::SignRecover || kind == Kind::VerifyRecover) {
        return std::nullopt;
    }
    return attrs::kind_info(kind).hsm_id;
}

// Keeps an unhandled return code visible as eight hexadecimal digits, so 0x1F is reported as
// 0000001F. Every other failure is wrapped whole as an internal error.
CreateGetAttributeRequestError request_error_from(common::HsmRequestFfiError error) {
    KLOG_ERROR("HsmRequestFfiError: {}", error.debug());
    if (error.kind() == common::HsmRequestFfiError::Kind::FfiUnhandledRc) {
        return CreateGetAttributeRequestError(
            RequestVariant::FfiUnhandledRc,
            {kestrion_core::plain_field(fmt::format("{:08X}", error.code()))});
    }
    return CreateGetAttributeRequestError(RequestVariant::Internal, std::move(error));
}

std::expected<HsmRequest, CreateGetAttributeRequestError> build(std::uint32_t session_handle,
                                                                std::uint64_t key_handle,
                                                                std::uint32_t id,
                                                                std::uint32_t buffer_size) {
    // The buffer and the length passed with it must agree, since the length is what states how
    // much room the pointer has.
    Bytes buffer(buffer_size, 0);
    std::uint32_t length = buffer_size;
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2GetAttributeCommon(session_handle, key_handle, id, 0,
                                                    buffer.data(), &length, nullptr, nullptr,
                                                    captured, 0);
    });
    if (!request) {
        return std::unexpected(request_error_from(std::move(request.error())));
    }
    return std::move(*request);
}

BuildTemplateError malformed(std::string text) {
    return BuildTemplateError(BuildVariant::DataMalformed,
                              {kestrion_core::text_field(std::move(text))});
}

}  // namespace

std::expected<HsmRequest, CreateGetAttributeRequestError> create_get_attribute_request(
    std::uint32_t session_handle, std::uint64_t key_handle, const Attribute& kind) {
    const auto& info = attrs::kind_info(kind.kind());
    const auto id = read_request_id(kind.kind());
    // A kind is refused if it has no id, has a read size of 0, or is a nested template. Templates
    // have their own request function, where the caller supplies the buffer size.
    if (!id || info.read_size == 0 || info.wire_form == attrs::WireForm::NestedTemplate) {
        return std::unexpected(CreateGetAttributeRequestError(
            RequestVariant::UnsupportedAttribute, {kestrion_core::plain_field(kind.debug())}));
    }
    return build(session_handle, key_handle, *id, info.read_size);
}

std::expected<HsmRequest, CreateGetAttributeRequestError> create_get_attribute_request_for_template(
    std::uint32_t session_handle, std::uint64_t key_handle, bool wrap, std::uint32_t buffer_size) {
    return build(session_handle, key_handle,
                 wrap ? kWrapTemplateAttributeId : kUnwrapTemplateAttributeId, buffer_size);
}

// Checks the reply in layers: the response status, the minimum payload size, the code inside the
// payload, and finally the stated length against the bytes present. The value is returned as a
// copy because response ends with this call.
std::expected<Bytes, GetAttributeResponseError> process_get_attribute_response(
    HsmResponse response) {
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        // Given its own variant so that a caller can tell a buffer that was too small from other
        // firmware errors.
        if (status.error().variant() == FirmwareError::Variant::InvalidLength) {
            return std::unexpected(GetAttributeResponseError(ResponseVariant::DataBufferTooSmall));
        }
        return std::unexpected(
            GetAttributeResponseError(ResponseVariant::FirmwareError, std::move(status.error())));
    }
    const std::span<const std::uint8_t> payload(response.payload);
    KLOG_TRACE("Successfully verified attribute response packet. Payload length: {}",
               payload.size());
    // This check must come before the reads at offsets 0 and 16. The second one ends at byte 20,
    // so the header size has to be at least 20.
    if (payload.size() < kGetAttributeHeaderSize) {
        return std::unexpected(GetAttributeResponseError(
            ResponseVariant::HeaderMalformed,
            {kestrion_core::text_field(
                fmt::format("Response is {} bytes, but expected at least {} bytes.", payload.size(),
                            kGetAttributeHeaderSize))}));
    }
    const std::uint32_t code = bo::get_be<std::uint32_t>(payload, 0);
    KLOG_TRACE("Got header from response {}",
               fmt::format("{:02X}", fmt::join(payload.first(kGetAttributeHeaderSize), " ")));
    if (code != 0) {
        return std::unexpected(GetAttributeResponseError(ResponseVariant::HsmOperationFailed,
                                                         {kestrion_core::number_field(code)}));
    }
    const std::uint32_t length = bo::get_be<std::uint32_t>(payload, 16);
    KLOG_TRACE("Attribute length = {}", length);
    const auto value = payload.subspan(kGetAttributeHeaderSize);
    // The payload may be longer than the value but not shorter. With a length of 4, eight bytes
    // after the header yield the first four, while three bytes are a mismatch.
    if (value.size() < length) {
        return std::unexpected(GetAttributeResponseError(
            ResponseVariant::ResponseLengthMismatch,
            {kestrion_core::number_field(length), kestrion_core::number_field(value.size())}));
    }
    return Bytes(value.begin(), value.begin() + length);
}

// Splits a template into entries. After the header come count members, each with a four-byte id, a
// four-byte length and the value. Two members with lengths 1 and 4 need exactly 8 + 1 + 8 + 4 = 21
// bytes after the header.
std::expected<std::vector<TemplateEntry>, BuildTemplateError> build_template_from(
    std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kSubTemplateHeaderSize) {
        return std::unexpected(malformed(
            fmt::format("Expected {} bytes for OrvoAttributeList, but got {} from the HSM",
                        kSubTemplateHeaderSize, bytes.size())));
    }
    const std::uint32_t count = bo::get_be<std::uint32_t>(bytes, 4);
    KLOG_TRACE("num_attributes = {}", count);
    std::span<const std::uint8_t> rest = bytes.subspan(kSubTemplateHeaderSize);
    std::vector<TemplateEntry> entries;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Protects the two reads below and also ends the loop when the count promises more members
        // than the data holds.
        if (rest.size() < 8) {
            return std::unexpected(malformed(fmt::format(
                "Wanted to consume {} bytes to get attribute header, but was only {} bytes left.",
                8, rest.size())));
        }
        KLOG_TRACE("Attribute header = {}", fmt::format("{}", rest.first(8)));
        const std::uint32_t id = bo::get_be<std::uint32_t>(rest, 0);
        const std::uint32_t length = bo::get_be<std::uint32_t>(rest, 4);
        rest = rest.subspan(8);
        // The length must be checked before first and subspan are called, because going past the
        // end of a span is undefined behaviour.
        if (rest.size() < length) {
            return std::unexpected(malformed(fmt::format(
                "Wanted to consume {} bytes to get attribute value, but were only {} bytes left.",
                length, rest.size())));
        }
        const auto kind = get_attribute_from_id(id);
        // Unlike the get-all parser, which ignores a template with an unknown member, this one
        // returns an error naming the id.
        if (!kind) {
            return std::unexpected(BuildTemplateError(BuildVariant::UnexpectedHsmAttribute,
                                                      {kestrion_core::number_field(id)}));
        }
        // The result is stored without being tested, so a value that does not build does not stop
        // the parse here.
        entries.push_back(build_attribute_with_value(*kind, rest.first(length)));
        rest = rest.subspan(length);
    }
    // The members must use up the data exactly, so bytes left after the last one make the template
    // malformed.
    if (!rest.empty()) {
        return std::unexpected(malformed(
            fmt::format("After processing results, {} bytes were not consumed.", rest.size())));
    }
    return entries;
}

}  // namespace orvo_marshaling::attribute::get_attribute
