// Object attributes: the kinds, their values, HSM identifiers and wire forms.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrion_core/objects/object_types.hpp"
#include "kestrion_core/unsigned_big_integer.hpp"

namespace kestrion_core::common_errors {
class CommonProviderError;
}

namespace kestrion_core::objects::attributes {

using Bytes = std::vector<std::uint8_t>;

// The kind of an attribute without its value (53 values, Unknown last).
enum class AttributeKind : std::uint8_t {
    ObjectClass,
    KeyType,
    CertificateType,
    CertificateCategory,
    Copyable,
    StartDate,
    EndDate,
    Issuer,
    PublicKeyInfo,
    SerialNumber,
    Subject,
    EcParams,
    EcPoint,
    Id,
    CheckValue,
    Value,
    Label,
    Coefficient,
    Exponent1,
    Exponent2,
    Modulus,
    Prime1,
    Prime2,
    PrivateExponent,
    PublicExponent,
    ModulusBits,
    Size,
    AlwaysSensitive,
    Decrypt,
    Derive,
    Destroyable,
    Encrypt,
    Extractable,
    Local,
    Modifiable,
    NeverExtractable,
    Private,
    Sensitive,
    Sign,
    SignRecover,
    Token,
    Trusted,
    Unwrap,
    Verify,
    VerifyRecover,
    SecurityLevel,
    Wrap,
    WrapWithTrusted,
    WrapTemplate,
    UnwrapTemplate,
    ManageKeyQuorumValue,
    UseKeyQuorumValue,
    Unknown
};
std::string_view debug_name(AttributeKind kind) noexcept;
// "[Label, Id]".
std::string debug_list(std::span<const AttributeKind> kinds);

// The 52 attribute kinds in their canonical order.
enum class Kind : std::uint8_t {
    ObjectClass,
    KeyType,
    CertificateType,
    CertificateCategory,
    Copyable,
    StartDate,
    EndDate,
    Issuer,
    PublicKeyInfo,
    SerialNumber,
    Subject,
    SecurityLevel,
    EcParams,
    EcPoint,
    Id,
    CheckValue,
    Value,
    Label,
    Coefficient,
    Exponent1,
    Exponent2,
    Modulus,
    Prime1,
    Prime2,
    PrivateExponent,
    PublicExponent,
    ModulusBits,
    Size,
    AlwaysSensitive,
    Decrypt,
    Derive,
    Destroyable,
    Encrypt,
    Extractable,
    Local,
    Modifiable,
    NeverExtractable,
    Private,
    Sensitive,
    Sign,
    SignRecover,
    Token,
    Trusted,
    Unwrap,
    Verify,
    VerifyRecover,
    Wrap,
    WrapWithTrusted,
    WrapTemplate,
    UnwrapTemplate,
    ManageKeyQuorumValue,
    UseKeyQuorumValue
};
inline constexpr std::size_t kind_count = 52;

// The value type each kind holds.
enum class ValueType : std::uint8_t {
    ObjectClass,
    KeyType,
    CertificateType,
    CertificateCategory,
    Bool,
    DateTime,
    Bytes,
    Text,
    BigInteger,
    U8,
    U32,
    U64,
    Template
};

// How the generic wire form writes a kind's value.
enum class WireForm : std::uint8_t {
    CertificateStoreOnly,
    KeyTemplateOnly,
    ClassNumber,
    KeyTypeNumber,
    RawBytes,
    Label,
    Magnitude,
    Decimal,
    BoolDigit,
    Refused,
    NestedTemplate
};

struct KindInfo {
    Kind kind;
    std::string_view name;
    ValueType value_type;
    std::optional<std::uint32_t> hsm_id;
    WireForm wire_form;
    // Reply buffer size for reading this attribute alone (0: not readable alone).
    std::uint32_t read_size;
    // Identifier under which a read reply names the kind (differs for the quorum values).
    std::optional<std::uint32_t> read_id;
    // Key material that must never appear in a log line or message.
    bool secret;
};

const KindInfo& kind_info(Kind kind) noexcept;
std::string_view kind_name(Kind kind) noexcept;
AttributeKind to_attribute_kind(Kind kind) noexcept;
std::optional<Kind> from_attribute_kind(AttributeKind kind) noexcept;
// The kind a read reply names by identifier (0xF000000D, 0xF000000F for the quorum values).
std::optional<Kind> kind_from_read_id(std::uint32_t id) noexcept;
// The kinds in ReadAttribute's declaration order.
const std::array<Kind, kind_count>& read_attribute_order() noexcept;

// A calendar date and time in UTC with nanosecond resolution.
struct DateTime {
    std::chrono::sys_days date{};
    std::uint32_t seconds = 0;  // since midnight
    std::uint32_t nanoseconds = 0;
    // ISO 8601 with Z, fractional seconds only when not zero.
    std::string debug() const;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

class Attribute;
using AttributeTemplate = std::vector<Attribute>;
using AttributeData = std::variant<ObjectClass, KeyType, CertificateType, CertificateCategory, bool,
                                   DateTime, Bytes, std::string, BigEndianUnsignedBigInteger,
                                   std::uint8_t, std::uint32_t, std::uint64_t, AttributeTemplate>;

// One attribute: a kind and a value of that kind's type.
class Attribute {
  public:
    // Panics (KestrionPanic) when the value does not have the kind's type.
    Attribute(Kind kind, AttributeData value);
    // Unsigned numbers of any width, narrowed to the kind's type (panics when out of range).
    static Attribute number(Kind kind, std::uint64_t value);

    Kind kind() const noexcept { return kind_; }
    AttributeKind attribute_kind() const noexcept { return to_attribute_kind(kind_); }
    const AttributeData& data() const noexcept { return value_; }
    template <class T>
    const T* get() const noexcept {
        return std::get_if<T>(&value_);
    }

    // The kind's name only, never the value.
    std::string display() const;
    // Kind(value); key material is shown as <redacted>.
    std::string debug() const;

    friend bool operator==(const Attribute&, const Attribute&) = default;

  private:
    Kind kind_;
    AttributeData value_;
};

class ReadAttribute;
using ReadAttributeTemplate = std::vector<ReadAttribute>;
using ReadAttributeData = std::variant<std::optional<ObjectClass>, std::optional<KeyType>,
                                       CertificateType, CertificateCategory, bool, DateTime, Bytes,
                                       std::string, BigEndianUnsignedBigInteger, std::uint8_t,
                                       std::uint32_t, std::uint64_t, ReadAttributeTemplate>;

// An attribute as read back: class and key type may be absent (a number this system does not
// know), nested templates hold read attributes.
class ReadAttribute {
  public:
    ReadAttribute(Kind kind, ReadAttributeData value);
    explicit ReadAttribute(const Attribute& attribute);

    Kind kind() const noexcept { return kind_; }
    const ReadAttributeData& data() const noexcept { return value_; }
    std::string display() const;
    friend bool operator==(const ReadAttribute&, const ReadAttribute&) = default;

  private:
    Kind kind_;
    ReadAttributeData value_;
};

// One element of an attribute-read answer.
struct Present {
    Attribute attribute;
    friend bool operator==(const Present&, const Present&) = default;
};
struct Unavailable {
    AttributeKind kind;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
struct Invalid {
    std::optional<AttributeKind> kind;
    friend bool operator==(const Invalid&, const Invalid&) = default;
};
struct Missing {
    AttributeKind kind;
    friend bool operator==(const Missing&, const Missing&) = default;
};
using AttributeValue = std::variant<Present, Unavailable, Invalid, Missing>;

// Fails with FunctionFailed when a class or key type is absent, at the top or in any member of a
// nested template.
std::expected<Attribute, common_errors::CommonProviderError> read_attribute_to_attribute(
    const ReadAttribute& read);
// Absent class or key type at the top is Invalid (a success); nested templates as above.
std::expected<AttributeValue, common_errors::CommonProviderError> to_attribute_value(
    const ReadAttribute& read);

// The generic wire value of one attribute; absent when the kind or value cannot be sent alone
// (no identifier, the Certificate class, a label with a zero byte, nested templates).
std::optional<Bytes> encode_generic_value(const Attribute& attribute);
// Decodes one value of a reply naming the kind by `read_id`; absent when the identifier names no
// kind or the bytes are not a valid value of it.
std::optional<Attribute> decode_value(std::uint32_t read_id, std::span<const std::uint8_t> value);

}  // namespace kestrion_core::objects::attributes

namespace kestrion_core::objects {
using attributes::Attribute;
using attributes::AttributeKind;
using attributes::AttributeTemplate;
using attributes::AttributeValue;
using attributes::ReadAttribute;
}  // namespace kestrion_core::objects
