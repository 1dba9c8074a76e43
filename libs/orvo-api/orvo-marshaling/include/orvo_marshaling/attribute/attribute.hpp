// Attribute records as HSM templates carry them: u32 id, u32 value length (both big-endian),
// then the value. Numbers and flags travel as decimal text without a terminator ("415", "1").
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_core/kestrion_inner_error.hpp>
#include <kestrion_core/objects/attributes.hpp>
#include <kestrion_utils/conversion.hpp>
#include <openssl_sys_binding/ec_key_curve_id.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvo_marshaling::attribute {

using kestrion_core::objects::Attribute;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kAccessAttributeId = 0x171;
inline constexpr std::uint32_t kShareUserAttributeId = 0x80000000;
inline constexpr std::uint32_t kModulusBitsAttributeId = 0x121;
inline constexpr std::uint32_t kWrapTemplateAttributeId = 0x40000211;
inline constexpr std::uint32_t kUnwrapTemplateAttributeId = 0x40000212;
// Zero, record count and total size, all big-endian, in front of a sub-template's records.
inline constexpr std::size_t kSubTemplateHeaderSize = 12;

using kestrion_core::objects::attributes::Kind;
using CurveId = openssl_sys_binding::ec_key_curve_id::CurveId;

class AttributeRequestError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t {
        ConversionToBufferFailed,
        InvalidAttributeValue,
        TypeConversionTou32,
        TypeConversionTousize,
        UnsupportedAttribute,
        Internal,
    };

    static AttributeRequestError conversion_to_buffer_failed() {
        return AttributeRequestError(Kind::ConversionToBufferFailed);
    }
    static AttributeRequestError invalid_attribute_value(const Attribute& attribute);
    static AttributeRequestError type_conversion_to_u32(std::uint64_t size);
    static AttributeRequestError type_conversion_to_usize(std::uint32_t value);
    static AttributeRequestError unsupported_attribute(const Attribute& attribute);
    static AttributeRequestError internal(kestrion_core::BoxedInnerError inner);

    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override;
    bool retryable() const override;

  private:
    explicit AttributeRequestError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string attribute_debug_;  // the attribute's debug form (secret values redacted)
    std::uint64_t value_ = 0;
    kestrion_core::BoxedInnerError inner_;
};

// The one place that writes a number as it travels in a template value.
Bytes number_text(std::uint64_t value);

// One record: id, value length, value.
std::expected<Bytes, AttributeRequestError> create_orvo_attribute_in_bytes(
    std::uint32_t id, std::span<const std::uint8_t> value);
// The same with id 0x80000000.
std::expected<Bytes, AttributeRequestError> create_orvo_share_user_attribute_in_bytes(
    std::span<const std::uint8_t> value);
// The access record (id 0x171) with `count` as number text.
std::expected<Bytes, AttributeRequestError> get_access_attribute_with_value_set(std::uint8_t count);
// "users:", two zero bytes, then each id as u16 big-endian, in list order.
Bytes share_with_users(std::vector<std::uint16_t> users);
// The record of one attribute in its generic wire form.
std::expected<Bytes, AttributeRequestError> get_attribute_buffer(const Attribute& attribute);

// clang-format off
KESTRION_TABLE_ERROR(SubTemplateAttributeRequestError, AttributeConversion, ExceededAttributeLimit, Internal) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"AttributeConversion", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"ExceededAttributeLimit", "Too many attributes in sub template. Unable to convert {} into u32", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"Internal", "", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};
// clang-format on

// Rebuilding an attribute from the bytes an HSM returned. Only a text: callers box it where they
// need an inner error.
class CopyAttributeError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t {
        UnsupportedAttribute,
        KeyType,
        ObjectClass,
        InvalidString,
        DataWrongSize,
        InvalidBoolean,
    };

    static CopyAttributeError unsupported_attribute(attribute::Kind kind);
    // `invalid`: a number the HSM does not know at all; otherwise one this system does not use.
    static CopyAttributeError key_type(bool invalid, std::uint32_t id);
    static CopyAttributeError object_class(bool invalid, std::uint32_t id);
    static CopyAttributeError invalid_string(std::string reason);
    static CopyAttributeError data_wrong_size() { return CopyAttributeError(Kind::DataWrongSize); }
    static CopyAttributeError invalid_boolean(std::uint8_t byte);

    Kind kind() const noexcept { return kind_; }
    bool invalid() const noexcept { return invalid_; }
    std::uint32_t value() const noexcept { return value_; }
    // The kind an UnsupportedAttribute error names.
    attribute::Kind unsupported_kind() const noexcept {
        return static_cast<attribute::Kind>(value_);
    }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override { return true; }
    bool retryable() const override { return false; }
    friend bool operator==(const CopyAttributeError& a, const CopyAttributeError& b) {
        return a.debug() == b.debug();
    }

  private:
    explicit CopyAttributeError(Kind kind) : kind_(kind) {}
    Kind kind_;
    bool invalid_ = false;
    std::uint32_t value_ = 0;
    std::string text_;  // reason, or the kind's name
};

// ---- sending direction ------------------------------------------------------------------

// The sub-template value: 12-byte header (zero, count, total size), then each attribute's record.
std::expected<Bytes, SubTemplateAttributeRequestError> get_sub_template_buffer(
    std::vector<Attribute> attributes);
// The sub-template value framed as a record under 0x40000211 / 0x40000212.
std::expected<Bytes, AttributeRequestError> get_wrap_template_attribute(Bytes sub_template);
std::expected<Bytes, AttributeRequestError> get_unwrap_template_attribute(Bytes sub_template);
Bytes get_u64_attribute_value_buffer(std::uint64_t value);
// The label's bytes and a 0x00; a label holding a 0x00 is ConversionToBufferFailed.
std::expected<Bytes, AttributeRequestError> get_string_attribute_value_buffer(
    std::string_view label);
// The HSM id a kind is sent under; none for the kinds that are never sent alone.
std::optional<std::uint32_t> provider_attribute_type_from_attribute(Kind kind);

// ---- receiving direction ----------------------------------------------------------------

// The kind an HSM id names, with a placeholder value (SecretKey, GenericSecret, empty, false, 0).
std::optional<Attribute> get_attribute_from_id(std::uint32_t id);
// A new attribute of `kind`'s kind carrying the value parsed from the HSM's text form.
std::expected<Attribute, CopyAttributeError> build_attribute_with_value(
    const Attribute& kind, std::span<const std::uint8_t> bytes);
std::expected<std::uint8_t, CopyAttributeError> u8_from_ascii_bytes(
    std::span<const std::uint8_t> bytes);
std::expected<std::uint32_t, CopyAttributeError> u32_from_ascii_bytes(
    std::span<const std::uint8_t> bytes);
std::expected<std::uint64_t, CopyAttributeError> u64_from_ascii_bytes(
    std::span<const std::uint8_t> bytes);
std::expected<bool, CopyAttributeError> bool_from_ascii(std::span<const std::uint8_t> bytes,
                                                        Kind kind);

// The curve an EC key reports in ModulusBits (its OpenSSL NID).
std::expected<CurveId, kestrion_utils::conversion::ConversionError> ec_curve_id_from_modulus_bits(
    std::uint32_t modulus_bits);
// The DER object identifier of a curve, as EcParams holds it.
Bytes curve_oid(CurveId curve);
// The uncompressed point (04 X Y) inside a DER OCTET STRING.
std::expected<Bytes, kestrion_utils::conversion::ConversionError> der_encode_ec_point(CurveId curve,
                                                                                      Bytes point);

}  // namespace orvo_marshaling::attribute
