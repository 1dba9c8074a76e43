/*
 * Turns attributes into the binary records the HSM takes and defines the errors raised on the way.
 * A record is a 4-byte big-endian id, a 4-byte big-endian value length and the value itself.
 * get_attribute_buffer turns away kinds that cannot be sent, has the object model encode the
 * value, and passes the result to create_orvo_attribute_in_bytes, which the access and share-user
 * helpers also use. The error types store rendered text instead of the attribute, and may own an
 * inner error that their text is built from.
 */
#include <fmt/format.h>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/attribute/attribute.hpp>
#include <orvo_marshaling/key_mgmt/template_errors.hpp>

#include <limits>

namespace orvo_marshaling::attribute {
namespace {

namespace attrs = kestrion_core::objects::attributes;
using WireForm = attrs::WireForm;

}  // namespace

AttributeRequestError AttributeRequestError::invalid_attribute_value(const Attribute& attribute) {
    AttributeRequestError error(Kind::InvalidAttributeValue);
    error.attribute_debug_ = attribute.debug();
    return error;
}

// value_ serves both conversion kinds, so it is wide enough for a 64-bit size; kind_ decides which
// target type the text names.
AttributeRequestError AttributeRequestError::type_conversion_to_u32(std::uint64_t size) {
    AttributeRequestError error(Kind::TypeConversionTou32);
    error.value_ = size;
    return error;
}

AttributeRequestError AttributeRequestError::type_conversion_to_usize(std::uint32_t value) {
    AttributeRequestError error(Kind::TypeConversionTousize);
    error.value_ = value;
    return error;
}

AttributeRequestError AttributeRequestError::unsupported_attribute(const Attribute& attribute) {
    AttributeRequestError error(Kind::UnsupportedAttribute);
    error.attribute_debug_ = attribute.debug();
    return error;
}

// Takes ownership of inner, which must not be null: message, debug, error_cause and retryable all
// dereference it for this kind without a check.
AttributeRequestError AttributeRequestError::internal(kestrion_core::BoxedInnerError inner) {
    AttributeRequestError error(Kind::Internal);
    error.inner_ = std::move(inner);
    return error;
}

std::string AttributeRequestError::message() const {
    switch (kind_) {
        case Kind::ConversionToBufferFailed:
            return "UX000: Failed to create Attribute request.";
        case Kind::InvalidAttributeValue:
            return "Invalid Attribute Value: " + attribute_debug_;
        case Kind::TypeConversionTou32:
            return fmt::format("UX000: Failed to convert {} to u32", value_);
        case Kind::TypeConversionTousize:
            return fmt::format("UX000: Failed to convert {} to usize", value_);
        case Kind::UnsupportedAttribute:
            return "Provider does not support Attribute: " + attribute_debug_;
        case Kind::Internal:
            return inner_->message();
    }
    return {};
}

std::string AttributeRequestError::debug() const {
    switch (kind_) {
        case Kind::ConversionToBufferFailed:
            return "ConversionToBufferFailed";
        case Kind::InvalidAttributeValue:
            return "InvalidAttributeValue(" + attribute_debug_ + ")";
        case Kind::TypeConversionTou32:
            return fmt::format("TypeConversionTou32({})", value_);
        case Kind::TypeConversionTousize:
            return fmt::format("TypeConversionTousize({})", value_);
        case Kind::UnsupportedAttribute:
            return "UnsupportedAttribute(" + attribute_debug_ + ")";
        case Kind::Internal:
            return "Internal(" + inner_->debug() + ")";
    }
    return {};
}

// An Internal error passes the question on to the error it wraps. Of the other kinds,
// ConversionToBufferFailed alone answers true.
bool AttributeRequestError::error_cause() const {
    if (kind_ == Kind::Internal) {
        return inner_->error_cause();
    }
    return kind_ == Kind::ConversionToBufferFailed;
}

bool AttributeRequestError::retryable() const {
    // The kind test has to come first, because the other factories leave inner_ unset and the
    // right-hand side dereferences it.
    return kind_ == Kind::Internal && inner_->retryable();
}

// The length varies with the number: 0 gives the single byte 0x30 and 256 gives the three bytes
// 0x32 0x35 0x36.
Bytes number_text(std::uint64_t value) {
    // Decimal digits only: the HSM reads numbers and flags without a terminator.
    const std::string text = fmt::format("{}", value);
    return Bytes(text.begin(), text.end());
}

// Id 3 with the two bytes "10" gives 00 00 00 03 00 00 00 02 31 30. An empty value is accepted and
// gives the 8-byte header with length 0.
std::expected<Bytes, AttributeRequestError> create_orvo_attribute_in_bytes(
    std::uint32_t id, std::span<const std::uint8_t> value) {
    // Must run before the cast below, which would otherwise cut a larger size down to its low 32
    // bits and write a length that disagrees with the data.
    if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(AttributeRequestError::type_conversion_to_u32(value.size()));
    }
    Bytes record(8 + value.size());
    orvo_api_sys::byte_order::put_be32(record, 0, id);
    orvo_api_sys::byte_order::put_be32(record, 4, static_cast<std::uint32_t>(value.size()));
    std::copy(value.begin(), value.end(), record.begin() + 8);
    return record;
}

std::expected<Bytes, AttributeRequestError> create_orvo_share_user_attribute_in_bytes(
    std::span<const std::uint8_t> value) {
    return create_orvo_attribute_in_bytes(kShareUserAttributeId, value);
}

// The count is sent as text, not as a raw byte: 2 becomes a record of length 1 holding '2', and
// 255 one of length 3.
std::expected<Bytes, AttributeRequestError> get_access_attribute_with_value_set(
    std::uint8_t count) {
    return create_orvo_attribute_in_bytes(kAccessAttributeId, number_text(count));
}

// Produces the value only, without id or length. Ids follow the 8-byte prefix as big-endian 16-bit
// numbers in the given order, duplicates included: users 1 and 258 give 12 bytes ending in 00 01
// 01 02. An empty list leaves just the prefix.
Bytes share_with_users(std::vector<std::uint16_t> users) {
    Bytes value = {'u', 's', 'e', 'r', 's', ':', 0, 0};
    value.resize(8 + 2 * users.size());
    for (std::size_t i = 0; i < users.size(); ++i) {
        orvo_api_sys::byte_order::put_be16(value, 8 + 2 * i, users[i]);
    }
    return value;
}

std::expected<Bytes, AttributeRequestError> get_attribute_buffer(const Attribute& attribute) {
    const attrs::KindInfo& info = attrs::kind_info(attribute.kind());
    switch (info.wire_form) {
        case WireForm::CertificateStoreOnly:
        case WireForm::KeyTemplateOnly:
        case WireForm::Refused:
        case WireForm::NestedTemplate:
            return std::unexpected(AttributeRequestError::unsupported_attribute(attribute));
        default:
            break;
    }
    // A kind can have a sendable form and still lack an HSM id; the dereference of hsm_id at the
    // end relies on this test.
    if (!info.hsm_id) {
        return std::unexpected(AttributeRequestError::unsupported_attribute(attribute));
    }
    // The value forms of the kinds (decimal text without terminator, "0"/"1", raw bytes,
    // magnitudes, labels with their zero byte) are the object model's.
    auto value = attrs::encode_generic_value(attribute);
    if (!value) {
        // A label that cannot be encoded gets its own error kind, for which error_cause is true;
        // other kinds report an invalid value, for which it is false.
        if (info.wire_form == WireForm::Label) {
            return std::unexpected(AttributeRequestError::conversion_to_buffer_failed());
        }
        return std::unexpected(AttributeRequestError::invalid_attribute_value(attribute));
    }
    return create_orvo_attribute_in_bytes(*info.hsm_id, *value);
}

}  // namespace orvo_marshaling::attribute

namespace orvo_marshaling::key_mgmt::template_ {

// inner must not be null, since message and debug both dereference it for this kind. Both
// renderings of the attribute are stored because message uses the display text and debug the debug
// text.
AttributesToBufferError AttributesToBufferError::invalid_attribute(
    const attribute::Attribute& attribute, kestrion_core::BoxedInnerError inner) {
    AttributesToBufferError error(Kind::InvalidAttribute);
    error.attribute_display_ = attribute.display();
    error.attribute_debug_ = attribute.debug();
    error.inner_ = std::move(inner);
    return error;
}

AttributesToBufferError AttributesToBufferError::unsupported_attribute(
    const attribute::Attribute& attribute) {
    AttributesToBufferError error(Kind::UnsupportedAttribute);
    error.attribute_display_ = attribute.display();
    error.attribute_debug_ = attribute.debug();
    return error;
}

std::string AttributesToBufferError::message() const {
    switch (kind_) {
        case Kind::InvalidAttribute:
            return "Invalid attribute for Orvo. Attribute: " + attribute_display_ +
                   ", Error: " + inner_->message();
        case Kind::UnsupportedAttribute:
            return "Unsupported attribute for Orvo. Attribute: " + attribute_display_;
        case Kind::InvalidAccessAttributeValue:
            return "Invalid Access attribute value for Orvo";
        case Kind::InvalidShareUserValue:
            return "Invalid share user value for Orvo";
    }
    // A kind_ that matches no case above yields empty text.
    return {};
}

std::string AttributesToBufferError::debug() const {
    switch (kind_) {
        case Kind::InvalidAttribute:
            return "InvalidAttribute(" + attribute_debug_ + ", " + inner_->debug() + ")";
        case Kind::UnsupportedAttribute:
            return "UnsupportedAttribute(" + attribute_debug_ + ")";
        case Kind::InvalidAccessAttributeValue:
            return "InvalidAccessAttributeValue";
        case Kind::InvalidShareUserValue:
            return "InvalidShareUserValue";
    }
    return {};
}

}  // namespace orvo_marshaling::key_mgmt::template_
