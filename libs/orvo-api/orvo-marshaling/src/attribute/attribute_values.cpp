// Sub-templates and the receiving direction of attribute records: HSM ids back to kinds, and the
// text forms of get-attribute replies back to attribute values.
#include <fmt/format.h>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/utf8.hpp>
#include <openssl_sys_binding/ec_public_key_encoding.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/attribute/attribute.hpp>

#include <algorithm>
#include <limits>

namespace orvo_marshaling::attribute {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::attribute";

namespace attrs = kestrion_core::objects::attributes;
using kestrion_utils::conversion::ConversionError;
using SubVariant = SubTemplateAttributeRequestError::Variant;

// The decoder's own words for bytes that are not UTF-8; empty when they are.
std::string utf8_error_text(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The index moves forward by whole complete sequences, so on failure i is the offset of the
    // first byte of the bad sequence.
    for (std::size_t i = 0; i < text.size();) {
        const auto sequence = kestrion_sdk_common::utf8::scan(text, i);
        if (sequence.complete()) {
            i += sequence.length;
            continue;
        }
        // Tells input that stops too early from input that is wrong. If scan reports length 3 with
        // 2 valid bytes at index 1 of a 3-byte input, 1 + 2 equals the size and the sequence is
        // called incomplete. The same result with more bytes after it is invalid.
        if (sequence.length != 0 && i + sequence.valid == text.size()) {
            return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        }
        // The count is at least 1, so a byte that cannot start a sequence is still reported as one
        // bad byte.
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}",
                           std::max<std::size_t>(sequence.valid, 1), i);
    }
    return {};
}

// Unsigned decimal text, one leading "+" allowed, nothing trimmed.
template <typename T>
std::expected<T, CopyAttributeError> number_from_ascii(std::span<const std::uint8_t> bytes) {
    // Empty input is a size error, not a string error, and catching it here also keeps front()
    // below from reading an empty span.
    if (bytes.empty()) {
        return std::unexpected(CopyAttributeError::data_wrong_size());
    }
    // Runs before the digit loop so that broken encoding is reported with its position and not as
    // a mere invalid digit.
    if (auto reason = utf8_error_text(bytes); !reason.empty()) {
        return std::unexpected(CopyAttributeError::invalid_string(std::move(reason)));
    }
    std::span<const std::uint8_t> digits = bytes;
    if (digits.front() == '+') {
        digits = digits.subspan(1);
    }
    // A lone "+" ends up here; without this test the loop would not run and the text would parse
    // as 0.
    if (digits.empty()) {
        return std::unexpected(CopyAttributeError::invalid_string("invalid digit found in string"));
    }
    T value = 0;
    for (std::uint8_t c : digits) {
        if (c < '0' || c > '9') {
            return std::unexpected(
                CopyAttributeError::invalid_string("invalid digit found in string"));
        }
        const T digit = static_cast<T>(c - '0');
        // Tests for overflow before multiplying, so value never wraps. For an 8-bit T with value
        // 25, digit 5 gives (255 - 5) / 10 = 25 and is accepted as 255, while digit 6 gives 249 /
        // 10 = 24 and is refused.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) {
            return std::unexpected(
                CopyAttributeError::invalid_string("number too large to fit in target type"));
        }
        // The arithmetic is done in int for narrow types, hence the cast back; the test above
        // guarantees that the result fits.
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

// Key-type numbers the HSM knows but this system does not use.
constexpr std::uint32_t kKnownUnusedKeyTypes[] = {4294967295U, 1, 18, 19, 48, 50, 2147483648U};

// The fixed value size `bool_from_ascii` checks against, per kind.
std::optional<std::size_t> fixed_size(Kind kind) {
    // Sizes here are exact, not upper limits: bool_from_ascii refuses both shorter and longer
    // data. build_attribute_with_value does not consult this table for numbers, ids or labels.
    switch (kind) {
        case Kind::ObjectClass:
        case Kind::KeyType:
        case Kind::ModulusBits:
        case Kind::Size:
            return 11;
        case Kind::SecurityLevel:
        case Kind::ManageKeyQuorumValue:
        case Kind::UseKeyQuorumValue:
            return 5;
        case Kind::EcParams:
        case Kind::EcPoint:
        case Kind::Coefficient:
        case Kind::Exponent1:
        case Kind::Exponent2:
        case Kind::Modulus:
        case Kind::Prime1:
        case Kind::Prime2:
        case Kind::PrivateExponent:
        case Kind::PublicExponent:
            return 4096;
        case Kind::Id:
        case Kind::Label:
            return 128;
        case Kind::CheckValue:
            return 8;
        case Kind::Value:
            return 800;
        default:
            break;
    }
    // Flags that are not limited to the certificate store are one character long.
    // build_attribute_with_value applies the same condition before it calls bool_from_ascii, so
    // the two must change together.
    if (attrs::kind_info(kind).value_type == attrs::ValueType::Bool &&
        attrs::kind_info(kind).wire_form != attrs::WireForm::CertificateStoreOnly) {
        return 1;
    }
    return std::nullopt;
}

// Wraps a bare kind in an Attribute whose value means nothing, chosen only to match the value type
// of the kind. build_attribute_with_value reads just the kind from it and supplies the real value.
Attribute placeholder(Kind kind) {
    using attrs::ValueType;
    switch (attrs::kind_info(kind).value_type) {
        case ValueType::ObjectClass:
            return Attribute(kind, kestrion_core::objects::ObjectClass::SecretKey);
        case ValueType::KeyType:
            return Attribute(kind, kestrion_core::objects::KeyType::GenericSecret);
        case ValueType::Bool:
            return Attribute(kind, false);
        case ValueType::Bytes:
            return Attribute(kind, attrs::Bytes{});
        case ValueType::Text:
            return Attribute(kind, std::string{});
        case ValueType::BigInteger:
            return Attribute(kind, kestrion_core::BigEndianUnsignedBigInteger(attrs::Bytes{}));
        default:
            return Attribute::number(kind, 0);
    }
}

// The finished sub-template, header included, becomes the value of an ordinary record, so the
// outer length covers the inner header too.
std::expected<Bytes, AttributeRequestError> template_record(std::uint32_t id, Bytes sub_template) {
    return create_orvo_attribute_in_bytes(id, sub_template);
}

}  // namespace

// ---- CopyAttributeError -------------------------------------------------------------------

CopyAttributeError CopyAttributeError::unsupported_attribute(attribute::Kind kind) {
    // The parameter is written attribute::Kind because a plain Kind inside this class means the
    // error's own enum. The name goes into text_ for the messages; the number in value_ is not
    // printed for this kind.
    CopyAttributeError error(Kind::UnsupportedAttribute);
    error.text_ = std::string(attrs::kind_name(kind));
    error.value_ = static_cast<std::uint32_t>(kind);
    return error;
}

// The flag chooses between two readings of an id that has no key type here: true for a number that
// is not recognised at all, false for one that is known but not used.
CopyAttributeError CopyAttributeError::key_type(bool invalid, std::uint32_t id) {
    CopyAttributeError error(Kind::KeyType);
    error.invalid_ = invalid;
    error.value_ = id;
    return error;
}

CopyAttributeError CopyAttributeError::object_class(bool invalid, std::uint32_t id) {
    CopyAttributeError error(Kind::ObjectClass);
    error.invalid_ = invalid;
    error.value_ = id;
    return error;
}

// The reason is placed after "due to" in message, so it should read as a phrase and not as a full
// sentence.
CopyAttributeError CopyAttributeError::invalid_string(std::string reason) {
    CopyAttributeError error(Kind::InvalidString);
    error.text_ = std::move(reason);
    return error;
}

// The byte is kept as a number, so a received character '2' shows up in the text as 50.
CopyAttributeError CopyAttributeError::invalid_boolean(std::uint8_t byte) {
    CopyAttributeError error(Kind::InvalidBoolean);
    error.value_ = byte;
    return error;
}

std::string CopyAttributeError::message() const {
    switch (kind_) {
        case Kind::UnsupportedAttribute:
            return "Provider does not support attribute " + text_;
        case Kind::KeyType:
            return fmt::format("The key type id ({}) supplied to the function is {}.", value_,
                               invalid_ ? "invalid" : "unsupported");
        case Kind::ObjectClass:
            return invalid_
                       ? fmt::format(
                             "The object class id ({}) supplied to the function is invalid.",
                             value_)
                       : fmt::format("The object id ({}) supplied to the function is unsupported.",
                                     value_);
        case Kind::InvalidString:
            return "The String provided could not be converted to this attribute due to " + text_;
        case Kind::DataWrongSize:
            return "The data provided for this attribute is not valid due to it's length";
        case Kind::InvalidBoolean:
            return fmt::format("The data provided by the HSM, {}, was not expected.", value_);
    }
    return {};
}

std::string CopyAttributeError::debug() const {
    switch (kind_) {
        case Kind::UnsupportedAttribute:
            return "UnsupportedAttribute(" + text_ + ")";
        case Kind::KeyType:
            return fmt::format("KeyType({}, {})", invalid_ ? "Invalid" : "Unsupported", value_);
        case Kind::ObjectClass:
            return fmt::format("ObjectClass({}, {})", invalid_ ? "Invalid" : "Unsupported", value_);
        case Kind::InvalidString:
            return "InvalidString(" + kestrion_core::debug_quoted(text_) + ")";
        case Kind::DataWrongSize:
            return "DataWrongSize";
        case Kind::InvalidBoolean:
            return fmt::format("InvalidBoolean({})", value_);
    }
    return {};
}

// ---- sending direction ----------------------------------------------------------------------

std::expected<Bytes, SubTemplateAttributeRequestError> get_sub_template_buffer(
    std::vector<Attribute> attributes) {
    // Guards the cast of the count that is written into the header after the loop.
    if (attributes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(SubTemplateAttributeRequestError(
            SubVariant::ExceededAttributeLimit, {kestrion_core::number_field(attributes.size())}));
    }
    // Reserves the header up front because the count and total size are filled in only once the
    // records are in place. The size constant must cover offsets 4 to 11, which are written below;
    // bytes 0 to 3 stay zero.
    Bytes buffer(kSubTemplateHeaderSize, 0);
    for (const Attribute& attribute : attributes) {
        // Records are appended in the order given and duplicates are kept. The first failure
        // discards the whole buffer, and since get_attribute_buffer refuses nested templates, a
        // sub-template cannot contain another one.
        auto record = get_attribute_buffer(attribute);
        if (!record) {
            return std::unexpected(SubTemplateAttributeRequestError(SubVariant::AttributeConversion,
                                                                    std::move(record.error())));
        }
        buffer.insert(buffer.end(), record->begin(), record->end());
    }
    // The count limit above does not bound the bytes, so the finished buffer needs its own check
    // before its size is cast to 32 bits.
    if (buffer.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(SubTemplateAttributeRequestError(
            SubVariant::Internal,
            kestrion_core::BoxedInnerError(std::make_unique<AttributeRequestError>(
                AttributeRequestError::type_conversion_to_u32(buffer.size())))));
    }
    orvo_api_sys::byte_order::put_be32(buffer, 4, static_cast<std::uint32_t>(attributes.size()));
    // The size field counts the header as well as the records. With no attributes it equals
    // kSubTemplateHeaderSize and the count is 0.
    orvo_api_sys::byte_order::put_be32(buffer, 8, static_cast<std::uint32_t>(buffer.size()));
    return buffer;
}

// Expects the complete output of get_sub_template_buffer and adds only the outer id and length;
// the content is not examined.
std::expected<Bytes, AttributeRequestError> get_wrap_template_attribute(Bytes sub_template) {
    return template_record(kWrapTemplateAttributeId, std::move(sub_template));
}

std::expected<Bytes, AttributeRequestError> get_unwrap_template_attribute(Bytes sub_template) {
    return template_record(kUnwrapTemplateAttributeId, std::move(sub_template));
}

Bytes get_u64_attribute_value_buffer(std::uint64_t value) {
    return number_text(value);
}

// Returns the bare value without a record header. "ab" becomes 61 62 00, and an empty label
// becomes a single zero byte.
std::expected<Bytes, AttributeRequestError> get_string_attribute_value_buffer(
    std::string_view label) {
    // The value ends with a zero byte, so a zero inside the label would make its end ambiguous;
    // such labels are refused, not cut short.
    if (label.find('\0') != std::string_view::npos) {
        return std::unexpected(AttributeRequestError::conversion_to_buffer_failed());
    }
    Bytes value(label.begin(), label.end());
    value.push_back(0);
    return value;
}

// Empty for kinds without an HSM id, the same ones get_attribute_buffer rejects as unsupported.
std::optional<std::uint32_t> provider_attribute_type_from_attribute(Kind kind) {
    return attrs::kind_info(kind).hsm_id;
}

// ---- receiving direction --------------------------------------------------------------------

std::optional<Attribute> get_attribute_from_id(std::uint32_t id) {
    // SignRecover and VerifyRecover are read back although they are never sent; the value, the
    // EC point and the templates are never read back through this path.
    if (id == 0x109) {
        return Attribute(Kind::SignRecover, false);
    }
    if (id == 0x10B) {
        return Attribute(Kind::VerifyRecover, false);
    }
    const auto kind = attrs::kind_from_read_id(id);
    // The emptiness test leads the chain because each later comparison dereferences kind.
    if (!kind || *kind == Kind::Value || *kind == Kind::EcPoint || *kind == Kind::WrapTemplate ||
        *kind == Kind::UnwrapTemplate) {
        return std::nullopt;
    }
    // The result tells the caller which kind to expect; its value is filled in later from the
    // reply by build_attribute_with_value.
    return placeholder(*kind);
}

// Accepts 0 to 255. "256" fails as too large instead of wrapping, while leading zeros, as in
// "007", do no harm.
std::expected<std::uint8_t, CopyAttributeError> u8_from_ascii_bytes(
    std::span<const std::uint8_t> bytes) {
    return number_from_ascii<std::uint8_t>(bytes);
}

std::expected<std::uint32_t, CopyAttributeError> u32_from_ascii_bytes(
    std::span<const std::uint8_t> bytes) {
    return number_from_ascii<std::uint32_t>(bytes);
}

std::expected<std::uint64_t, CopyAttributeError> u64_from_ascii_bytes(
    std::span<const std::uint8_t> bytes) {
    return number_from_ascii<std::uint64_t>(bytes);
}

// Checks the length for the kind first and then decides on the first byte alone. Every size in
// fixed_size is at least 1, so bytes[0] exists once the length matches.
std::expected<bool, CopyAttributeError> bool_from_ascii(std::span<const std::uint8_t> bytes,
                                                        Kind kind) {
    const auto size = fixed_size(kind);
    if (!size) {
        return std::unexpected(CopyAttributeError::unsupported_attribute(kind));
    }
    if (bytes.size() != *size) {
        return std::unexpected(CopyAttributeError::data_wrong_size());
    }
    // Compares with the characters, not with raw values: a byte 0x01 is neither '0' nor '1' and
    // ends as an invalid boolean with value 1.
    if (bytes[0] == '0') {
        return false;
    }
    if (bytes[0] == '1') {
        return true;
    }
    return std::unexpected(CopyAttributeError::invalid_boolean(bytes[0]));
}

// Decodes reply bytes in three stages: kinds with their own rules in the switch, then raw bytes
// and magnitudes by wire form, then flags. What none of them takes is unsupported. Only the kind
// of kind_of is used; its value is ignored.
std::expected<Attribute, CopyAttributeError> build_attribute_with_value(
    const Attribute& kind_of, std::span<const std::uint8_t> bytes) {
    const Kind kind = kind_of.kind();
    const auto& info = attrs::kind_info(kind);
    switch (kind) {
        case Kind::ObjectClass: {
            // Up to 11 bytes leaves room for the ten digits of 4294967295 and a leading "+".
            // Longer text is a size error even if it is only padded with zeros.
            if (bytes.empty() || bytes.size() > 11) {
                return std::unexpected(CopyAttributeError::data_wrong_size());
            }
            auto number = u32_from_ascii_bytes(bytes);
            if (!number) {
                return std::unexpected(std::move(number.error()));
            }
            if (auto cls = kestrion_core::objects::object_class::from_hsm_number(*number)) {
                return Attribute(kind, *cls);
            }
            // Reached only for numbers without a matching class. These three are reported as
            // unsupported and the rest as invalid; the factory takes the opposite flag, hence the
            // negation below.
            const bool unsupported = *number == 0 || *number == 1 || *number == 4294967295U;
            return std::unexpected(CopyAttributeError::object_class(!unsupported, *number));
        }
        case Kind::KeyType: {
            if (bytes.empty() || bytes.size() > 11) {
                return std::unexpected(CopyAttributeError::data_wrong_size());
            }
            auto number = u32_from_ascii_bytes(bytes);
            if (!number) {
                return std::unexpected(std::move(number.error()));
            }
            if (auto key_type = kestrion_core::objects::key_type::from_hsm_number(*number)) {
                return Attribute(kind, *key_type);
            }
            // The list matters only after from_hsm_number has found nothing, so an entry that
            // gains a key type there is returned as that type without a change here.
            const bool unsupported =
                std::ranges::find(kKnownUnusedKeyTypes, *number) != std::end(kKnownUnusedKeyTypes);
            return std::unexpected(CopyAttributeError::key_type(!unsupported, *number));
        }
        case Kind::SecurityLevel:
        case Kind::ManageKeyQuorumValue:
        case Kind::UseKeyQuorumValue: {
            // No length test is needed here: the parser itself refuses empty text and numbers
            // above 255.
            auto number = u8_from_ascii_bytes(bytes);
            if (!number) {
                return std::unexpected(std::move(number.error()));
            }
            return Attribute::number(kind, *number);
        }
        case Kind::ModulusBits: {
            auto number = u32_from_ascii_bytes(bytes);
            if (!number) {
                return std::unexpected(std::move(number.error()));
            }
            return Attribute::number(kind, *number);
        }
        case Kind::Size: {
            // Parsed with 64 bits, unlike the modulus bits above, so sizes beyond 4294967295 are
            // still accepted.
            auto number = u64_from_ascii_bytes(bytes);
            if (!number) {
                return std::unexpected(std::move(number.error()));
            }
            return Attribute::number(kind, *number);
        }
        case Kind::Id: {
            // Zero bytes at the end are treated as padding: 01 02 00 00 gives the id 01 02.
            const auto kept =
                kestrion_utils::conversion::slice_from_bytes_remove_trailing_zeros(bytes);
            return Attribute(kind, attrs::Bytes(kept.begin(), kept.end()));
        }
        case Kind::Label: {
            // std::string accepts arbitrary bytes, so the encoding has to be verified here. The
            // text is then kept at full length; unlike for the id, no trailing zeros are removed.
            if (auto reason = utf8_error_text(bytes); !reason.empty()) {
                return std::unexpected(CopyAttributeError::invalid_string(std::move(reason)));
            }
            return Attribute(kind, std::string(bytes.begin(), bytes.end()));
        }
        default:
            break;
    }
    switch (info.wire_form) {
        case attrs::WireForm::RawBytes:
            return Attribute(kind, attrs::Bytes(bytes.begin(), bytes.end()));
        case attrs::WireForm::Magnitude:
            return Attribute(kind, kestrion_core::BigEndianUnsignedBigInteger(bytes));
        default:
            break;
    }
    if (info.value_type == attrs::ValueType::Bool &&
        info.wire_form != attrs::WireForm::CertificateStoreOnly) {
        auto flag = bool_from_ascii(bytes, kind);
        if (!flag) {
            return std::unexpected(std::move(flag.error()));
        }
        return Attribute(kind, *flag);
    }
    // Flags that belong to the certificate store only also end here, since the condition above
    // leaves them out.
    return std::unexpected(CopyAttributeError::unsupported_attribute(kind));
}

// The number is matched against the nid() of the known curves, not against a key length in bits,
// whatever the parameter is called. A number without a match is returned inside the error.
std::expected<CurveId, ConversionError> ec_curve_id_from_modulus_bits(std::uint32_t modulus_bits) {
    for (CurveId curve : openssl_sys_binding::ec_key_curve_id::all_curves) {
        // The sign test comes before the cast, as a negative nid would turn into a large unsigned
        // number: -1 would match 4294967295.
        if (curve.nid() >= 0 && static_cast<std::uint32_t>(curve.nid()) == modulus_bits) {
            return curve;
        }
    }
    return std::unexpected(ConversionError::invalid_enum_value(modulus_bits, "CurveId"));
}

// The second byte of each entry counts the bytes after it: 0x08 before eight, 0x05 before five,
// 0x03 before three. A new entry has to keep the two in step.
Bytes curve_oid(CurveId curve) {
    switch (curve.value()) {
        case CurveId::Prime192v1:
            return {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
        case CurveId::Prime256v1:
            return {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        case CurveId::Secp256k1:
            return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A};
        case CurveId::Secp224r1:
            return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21};
        case CurveId::Secp384r1:
            return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
        case CurveId::Secp521r1:
            return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
        case CurveId::Ed25519:
            return {0x06, 0x03, 0x2B, 0x65, 0x70};
    }
    // A curve without an entry gives an empty result and no error, so callers have to test for it.
    return {};
}

// Works in two steps: the bytes are first parsed as an uncompressed point of the given curve, and
// only a point that parses is encoded. Failure in either step comes back as an unexpected-value
// error that owns the underlying one.
std::expected<Bytes, ConversionError> der_encode_ec_point(CurveId curve, Bytes point) {
    using openssl_sys_binding::ec_public_key_encoding::UnCompressedEcPoint;
    KLOG_TRACE("DER encoding EC Point");
    auto decoded = UnCompressedEcPoint::try_from_uncompressed_ec_point_bytes(curve, point);
    if (!decoded) {
        // error() yields a reference, so the type is decayed before make_unique can build an owned
        // copy of it; the error itself is moved in.
        return std::unexpected(ConversionError::unexpected_value(
            std::make_unique<std::decay_t<decltype(decoded.error())>>(std::move(decoded.error()))));
    }
    // Encoding consumes the parsed point, so decoded must not be read after this call.
    auto encoded = std::move(*decoded).try_into_der_encoded_ec_point();
    if (!encoded) {
        return std::unexpected(ConversionError::unexpected_value(
            std::make_unique<std::decay_t<decltype(encoded.error())>>(std::move(encoded.error()))));
    }
    KLOG_TRACE("Successfully DER encoded ec point value.");
    return std::move(*encoded);
}

}  // namespace orvo_marshaling::attribute
