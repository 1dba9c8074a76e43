/*
 * Turns one attribute into the bytes the HSM expects and wraps them in a set request.
 * create_request first settles the id, then has value_of encode the value, and builds the request
 * only if both succeed. Numbers, byte strings and flags end in an extra zero byte, while a label
 * is sent without one. Attributes that cannot be set are refused before a request is built.
 */
#include <fmt/format.h>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/attribute/set_attribute.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/util/verify.hpp>

#include <limits>

namespace orvo_marshaling::attribute::set_attribute {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::attribute::set_attribute";
namespace attrs = kestrion_core::objects::attributes;
namespace bo = orvo_api_sys::byte_order;
using V = RequestError::Variant;

RequestError unsupported(const Attribute& attribute) {
    return RequestError(V::UnsupportedAttribute, {kestrion_core::plain_field(attribute.debug())});
}

// Writes the low width bytes of value in big-endian order and leaves the last byte as zero. With
// width 4, 0x0102 becomes 00 00 01 02 00. The width must not exceed 8, since a larger shift of a
// 64-bit value is undefined.
Bytes be_number_then_zero(std::uint64_t value, std::size_t width) {
    Bytes out(width + 1, 0);
    for (std::size_t i = 0; i < width; ++i) {
        out[width - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return out;
}

// Copies the bytes and adds one zero, so AB CD becomes AB CD 00 and empty input becomes a single
// 00.
Bytes bytes_then_zero(std::span<const std::uint8_t> bytes) {
    Bytes out(bytes.begin(), bytes.end());
    out.push_back(0);
    return out;
}

// The binary value of a settable attribute.
std::expected<Bytes, RequestError> value_of(const Attribute& attribute) {
    const Kind kind = attribute.kind();
    const auto& info = attrs::kind_info(kind);
    // Each get below is dereferenced without a check, so the attribute must hold the type that
    // belongs to its kind. Kinds that need special treatment are handled here and the rest fall
    // through to the switch on wire form.
    switch (kind) {
        case Kind::ObjectClass: {
            const auto cls = *attribute.get<kestrion_core::objects::ObjectClass>();
            const auto number = kestrion_core::objects::object_class::hsm_number(cls);
            // Some classes have no number on the HSM side; they are refused by display name.
            if (!number) {
                return std::unexpected(RequestError(
                    V::UnsupportedObjectClass,
                    {kestrion_core::plain_field(
                        std::string(kestrion_core::objects::object_class::display_name(cls)))}));
            }
            return be_number_then_zero(*number, 4);
        }
        case Kind::KeyType:
            return be_number_then_zero(kestrion_core::objects::key_type::hsm_number(
                                           *attribute.get<kestrion_core::objects::KeyType>()),
                                       4);
        case Kind::Label: {
            const std::string& label = *attribute.get<std::string>();
            // A zero byte inside the label is refused, and the label is sent as its bare bytes. A
            // label of exactly kMaxLabelLength bytes is still accepted.
            if (label.find('\0') != std::string::npos) {
                return std::unexpected(RequestError(V::NullInLabel));
            }
            if (label.size() > kMaxLabelLength) {
                return std::unexpected(RequestError(V::AttributeValueTooLarge,
                                                    {kestrion_core::plain_field(attribute.debug()),
                                                     kestrion_core::number_field(label.size())}));
            }
            return Bytes(label.begin(), label.end());
        }
        case Kind::ModulusBits:
            return be_number_then_zero(*attribute.get<std::uint32_t>(), 4);
        case Kind::Size:
            return be_number_then_zero(*attribute.get<std::uint64_t>(), 8);
        case Kind::SignRecover:
        case Kind::VerifyRecover:
            // Flags are sent as a text digit and a zero, so true is 31 00 and false is 30 00. The
            // get-all reply uses the plain bytes 1 and 0 instead, so the two forms must not be
            // mixed.
            return Bytes{static_cast<std::uint8_t>(*attribute.get<bool>() ? '1' : '0'), 0};
        case Kind::WrapTemplate:
        case Kind::UnwrapTemplate: {
            auto sub = get_sub_template_buffer(*attribute.get<attrs::AttributeTemplate>());
            if (!sub) {
                return std::unexpected(
                    RequestError(V::SubtemplateAttributeError, std::move(sub.error())));
            }
            return std::move(*sub);
        }
        // These kinds are refused by name, whatever wire form the attribute table gives them.
        case Kind::SecurityLevel:
        case Kind::ManageKeyQuorumValue:
        case Kind::UseKeyQuorumValue:
            return std::unexpected(unsupported(attribute));
        default:
            break;
    }
    switch (info.wire_form) {
        case attrs::WireForm::RawBytes:
            return bytes_then_zero(*attribute.get<attrs::Bytes>());
        case attrs::WireForm::Magnitude:
            return bytes_then_zero(
                attribute.get<kestrion_core::BigEndianUnsignedBigInteger>()->bytes());
        case attrs::WireForm::BoolDigit:
            return Bytes{static_cast<std::uint8_t>(*attribute.get<bool>() ? '1' : '0'), 0};
        // A wire form without an encoding here is reported as unsupported, so a new form has to be
        // added to this switch before it can be set.
        default:
            return std::unexpected(unsupported(attribute));
    }
}

// Gives the two recover flags fixed ids, the same ones the get-all parser reads them under. Other
// kinds use the attribute table, where a missing id makes create_request refuse the attribute.
std::optional<std::uint32_t> set_id(Kind kind) {
    if (kind == Kind::SignRecover) {
        return 0x109;
    }
    if (kind == Kind::VerifyRecover) {
        return 0x10B;
    }
    return attrs::kind_info(kind).hsm_id;
}

}  // namespace

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       std::uint64_t key_handle,
                                                       Attribute attribute) {
    const auto id = set_id(attribute.kind());
    // Certificate-store attributes are refused even if they have an id, and this happens before
    // any value is encoded.
    if (!id ||
        attrs::kind_info(attribute.kind()).wire_form == attrs::WireForm::CertificateStoreOnly) {
        return std::unexpected(unsupported(attribute));
    }
    KLOG_DEBUG("ORVO attribute type is {}", *id);
    auto value = value_of(attribute);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    // The size is passed as 32 bits below, so a larger value must be refused here or the cast
    // would cut its length.
    if (value->size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(
            RequestError(V::AttributeValueTooLarge, {kestrion_core::plain_field(attribute.debug()),
                                                     kestrion_core::number_field(value->size())}));
    }
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2SetAttribute(session_handle, key_handle, *id, value->data(),
                                              static_cast<std::uint32_t>(value->size()), captured);
    });
    if (!request) {
        return std::unexpected(RequestError(V::InternalError, std::move(request.error())));
    }
    KLOG_TRACE("Created request for SetAttribute");
    return std::move(*request);
}

std::expected<void, FirmwareError> process_response(const HsmResponse& response) {
    return util::verify_response_headers(response, "set attribute");
}

}  // namespace orvo_marshaling::attribute::set_attribute
