/*
 * Describes cryptographic objects and converts their attributes to and from the byte forms
 * exchanged with the HSM. A constant table drives this, giving each attribute kind its value type,
 * ids, wire form and secrecy. The Attribute constructor checks a value against that table, and
 * encode_generic_value picks the encoding from the wire form; decode_value goes the other way,
 * from a read-back id to a kind to an Attribute. ReadAttribute holds the same data but may carry
 * an empty class or key type, which the conversions back must settle.
 */
#include <fmt/format.h>
#include <kestrion_sdk_common/utf8.hpp>

#include <charconv>
#include <limits>

#include "kestrion_core/common_errors.hpp"
#include "kestrion_core/constants/hash_algorithm.hpp"
#include "kestrion_core/objects/attributes.hpp"
#include "kestrion_core/objects/object_types.hpp"
#include "kestrion_core/unsigned_big_integer.hpp"

namespace kestrion_core {

namespace constants::hash_algorithm {
std::string_view debug_name(HashAlgorithm value) noexcept {
    // Position i holds the name of enumerator i, and there is no range check. Adding or moving a
    // HashAlgorithm value means changing this table and the one in hsm_hash_number together.
    constexpr std::string_view names[] = {"Sha1", "Sha224", "Sha256", "Sha384", "Sha512"};
    return names[static_cast<std::size_t>(value)];
}
std::uint8_t hsm_hash_number(HashAlgorithm value) noexcept {
    constexpr std::uint8_t numbers[] = {2, 6, 3, 4, 5};
    return numbers[static_cast<std::size_t>(value)];
}
}  // namespace constants::hash_algorithm

namespace objects {

namespace key_type {
std::string_view display_name(KeyType value) noexcept {
    constexpr std::string_view names[] = {"Aes", "Des3", "Ec", "GenericSecret", "MlDsa", "Rsa"};
    return names[static_cast<std::size_t>(value)];
}
std::uint32_t hsm_number(KeyType value) noexcept {
    // Same order as the names above: Aes gives 31 and Rsa gives 0. from_hsm_number is the exact
    // inverse, so a new key type needs an entry in both, or a value written could not be read
    // back.
    constexpr std::uint32_t numbers[] = {31, 21, 3, 16, 49, 0};
    return numbers[static_cast<std::size_t>(value)];
}
// Takes the full 64-bit number, so a large value is rejected rather than cut down to a known one.
// Zero is a real answer here (Rsa), so only nullopt tells absence.
std::optional<KeyType> from_hsm_number(std::uint64_t number) noexcept {
    switch (number) {
        case 0:
            return KeyType::Rsa;
        case 3:
            return KeyType::Ec;
        case 16:
            return KeyType::GenericSecret;
        case 21:
            return KeyType::Des3;
        case 31:
            return KeyType::Aes;
        case 49:
            return KeyType::MlDsa;
        default:
            return std::nullopt;
    }
}
}  // namespace key_type

namespace object_class {
std::string_view display_name(ObjectClass value) noexcept {
    constexpr std::string_view names[] = {"SecretKey", "PublicKey", "PrivateKey", "Certificate"};
    return names[static_cast<std::size_t>(value)];
}
// Certificates have no class number, which makes encode_generic_value return nothing for an
// ObjectClass attribute that holds Certificate.
std::optional<std::uint32_t> hsm_number(ObjectClass value) noexcept {
    switch (value) {
        case ObjectClass::SecretKey:
            return 4;
        case ObjectClass::PublicKey:
            return 2;
        case ObjectClass::PrivateKey:
            return 3;
        case ObjectClass::Certificate:
            return std::nullopt;
    }
    return std::nullopt;
}
std::optional<ObjectClass> from_hsm_number(std::uint64_t number) noexcept {
    switch (number) {
        case 2:
            return ObjectClass::PublicKey;
        case 3:
            return ObjectClass::PrivateKey;
        case 4:
            return ObjectClass::SecretKey;
        default:
            return std::nullopt;
    }
}
// Asymmetric key types go with the public and private classes, symmetric ones with SecretKey. A
// missing key type is accepted only for a certificate, and a certificate with a key type is
// refused: Ec with SecretKey is false, Ec with PrivateKey is true.
bool is_valid_key_type(ObjectClass object_class, std::optional<KeyType> key_type) noexcept {
    if (!key_type) {
        return object_class == ObjectClass::Certificate;
    }
    switch (*key_type) {
        case KeyType::Ec:
        case KeyType::MlDsa:
        case KeyType::Rsa:
            return object_class == ObjectClass::PublicKey ||
                   object_class == ObjectClass::PrivateKey;
        case KeyType::Aes:
        case KeyType::Des3:
        case KeyType::GenericSecret:
            return object_class == ObjectClass::SecretKey;
    }
    return false;
}
}  // namespace object_class

std::string_view debug_name(CertificateType value) noexcept {
    return value == CertificateType::X509 ? "X509" : "Unknown";
}
std::string_view debug_name(CertificateCategory value) noexcept {
    return value == CertificateCategory::Unspecified ? "Unspecified" : "Unknown";
}
std::string_view display_name(SubTemplateAttribute value) noexcept {
    return value == SubTemplateAttribute::WrapTemplate ? "WrapTemplate" : "UnwrapTemplate";
}

namespace policy {
std::string_view display_text(Policy value) noexcept {
    constexpr std::string_view texts[] = {"Mangement Logging", "Cryptography Logging",
                                          "mTLS Enforce", "undefined"};
    return texts[static_cast<std::size_t>(value)];
}
// Undefined has no identifier, so callers have to handle the empty result before using the number.
std::optional<std::uint32_t> policy_identifier(Policy value) noexcept {
    switch (value) {
        case Policy::ManagementLogging:
            return 0x201;
        case Policy::CryptographyLogging:
            return 0x202;
        case Policy::MtlsEnforce:
            return 0x20A;
        case Policy::Undefined:
            return std::nullopt;
    }
    return std::nullopt;
}
}  // namespace policy

}  // namespace objects

namespace unsigned_big_integer {

namespace {
// Returns a copy without leading zero bytes: {0, 0, 1, 2} gives {1, 2}. Input that is empty or all
// zeros gives an empty vector, which is how this type stores the number zero.
std::vector<std::uint8_t> strip(std::span<const std::uint8_t> bytes) {
    std::size_t first = 0;
    while (first < bytes.size() && bytes[first] == 0) {
        ++first;
    }
    return {bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end()};
}
}  // namespace

std::string ConvertToU32Error::message() const {
    return fmt::format("Invalid number of bytes for u32. Expected 0 to 4 bytes. Found {}", length_);
}
std::string ConvertToU32Error::debug() const {
    return fmt::format("InvalidNumberOfBytes({})", length_);
}

// Takes over the caller's vector and drops leading zeros in place, so no second buffer is needed.
// The other two constructors strip through the helper above, so equal numbers end up with equal
// bytes whichever constructor built them.
BigEndianUnsignedBigInteger::BigEndianUnsignedBigInteger(std::vector<std::uint8_t> bytes)
    : bytes_(std::move(bytes)) {
    std::size_t first = 0;
    while (first < bytes_.size() && bytes_[first] == 0) {
        ++first;
    }
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(first));
}
BigEndianUnsignedBigInteger::BigEndianUnsignedBigInteger(std::span<const std::uint8_t> bytes)
    : bytes_(strip(bytes)) {}
BigEndianUnsignedBigInteger::BigEndianUnsignedBigInteger(std::uint32_t value) {
    // Splits the value by shifts, so the byte order does not depend on the host: 258 becomes {0,
    // 0, 1, 2} and is stored as {1, 2}.
    const std::uint8_t be[4] = {
        static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    bytes_ = strip(be);
}

std::expected<std::uint32_t, ConvertToU32Error> BigEndianUnsignedBigInteger::to_u32() const {
    // Counting bytes is enough for a range check because leading zeros are already gone: more than
    // four bytes means a number above 0xFFFFFFFF.
    if (bytes_.size() > 4) {
        return std::unexpected(ConvertToU32Error(bytes_.size()));
    }
    // Starts at zero so that the empty form converts to 0. For {1, 2} the loop gives 1, then 1 *
    // 256 + 2 = 258.
    std::uint32_t value = 0;
    for (std::uint8_t b : bytes_) {
        value = (value << 8) | b;
    }
    return value;
}

std::string BigEndianUnsignedBigInteger::debug() const {
    return fmt::format("BigEndianUnsignedBigInteger([{}])", fmt::join(bytes_, ", "));
}

}  // namespace unsigned_big_integer

namespace objects::attributes {

namespace {

using VT = ValueType;
using WF = WireForm;
// Fills the id cells of kinds that have no number on the HSM side; their rows use wire forms that
// encode_generic_value refuses. The nested templates do have ids but are refused there too. The
// two quorum rows share one HSM id, 0x80000000, while their read-back ids differ.
constexpr auto none = std::nullopt;

// The kind table: name, value type, HSM id, generic wire form, read size, read-back id, secret.
constexpr KindInfo kinds[kind_count] = {
    {Kind::ObjectClass, "ObjectClass", VT::ObjectClass, 0x0, WF::ClassNumber, 11, 0x0, false},
    {Kind::KeyType, "KeyType", VT::KeyType, 0x100, WF::KeyTypeNumber, 11, 0x100, false},
    {Kind::CertificateType, "CertificateType", VT::CertificateType, none, WF::CertificateStoreOnly,
     0, none, false},
    {Kind::CertificateCategory, "CertificateCategory", VT::CertificateCategory, none,
     WF::CertificateStoreOnly, 0, none, false},
    {Kind::Copyable, "Copyable", VT::Bool, none, WF::CertificateStoreOnly, 0, none, false},
    {Kind::StartDate, "StartDate", VT::DateTime, none, WF::CertificateStoreOnly, 0, none, false},
    {Kind::EndDate, "EndDate", VT::DateTime, none, WF::CertificateStoreOnly, 0, none, false},
    {Kind::Issuer, "Issuer", VT::Bytes, none, WF::CertificateStoreOnly, 0, none, false},
    {Kind::PublicKeyInfo, "PublicKeyInfo", VT::Bytes, none, WF::CertificateStoreOnly, 0, none,
     false},
    {Kind::SerialNumber, "SerialNumber", VT::Bytes, none, WF::CertificateStoreOnly, 0, none, false},
    {Kind::Subject, "Subject", VT::Bytes, none, WF::CertificateStoreOnly, 0, none, false},
    {Kind::SecurityLevel, "SecurityLevel", VT::U8, none, WF::KeyTemplateOnly, 0, none, false},
    {Kind::EcParams, "EcParams", VT::Bytes, 0x180, WF::RawBytes, 4096, 0x180, false},
    {Kind::EcPoint, "EcPoint", VT::Bytes, 0x181, WF::RawBytes, 4096, 0x181, false},
    {Kind::Id, "Id", VT::Bytes, 0x102, WF::RawBytes, 128, 0x102, false},
    {Kind::CheckValue, "CheckValue", VT::Bytes, 0x173, WF::RawBytes, 8, 0x173, false},
    {Kind::Value, "Value", VT::Bytes, 0x11, WF::RawBytes, 800, 0x11, true},
    {Kind::Label, "Label", VT::Text, 0x3, WF::Label, 128, 0x3, false},
    {Kind::Coefficient, "Coefficient", VT::BigInteger, 0x128, WF::Magnitude, 4096, 0x128, true},
    {Kind::Exponent1, "Exponent1", VT::BigInteger, 0x126, WF::Magnitude, 4096, 0x126, true},
    {Kind::Exponent2, "Exponent2", VT::BigInteger, 0x127, WF::Magnitude, 4096, 0x127, true},
    {Kind::Modulus, "Modulus", VT::BigInteger, 0x120, WF::Magnitude, 4096, 0x120, false},
    {Kind::Prime1, "Prime1", VT::BigInteger, 0x124, WF::Magnitude, 4096, 0x124, true},
    {Kind::Prime2, "Prime2", VT::BigInteger, 0x125, WF::Magnitude, 4096, 0x125, true},
    {Kind::PrivateExponent, "PrivateExponent", VT::BigInteger, 0x123, WF::Magnitude, 4096, 0x123,
     true},
    {Kind::PublicExponent, "PublicExponent", VT::BigInteger, 0x122, WF::Magnitude, 4096, 0x122,
     false},
    {Kind::ModulusBits, "ModulusBits", VT::U32, 0x121, WF::Decimal, 11, 0x121, false},
    {Kind::Size, "Size", VT::U64, 0x161, WF::Decimal, 11, 0x161, false},
    {Kind::AlwaysSensitive, "AlwaysSensitive", VT::Bool, 0x165, WF::BoolDigit, 1, 0x165, false},
    {Kind::Decrypt, "Decrypt", VT::Bool, 0x105, WF::BoolDigit, 1, 0x105, false},
    {Kind::Derive, "Derive", VT::Bool, 0x10C, WF::BoolDigit, 1, 0x10C, false},
    {Kind::Destroyable, "Destroyable", VT::Bool, 0x172, WF::BoolDigit, 1, 0x172, false},
    {Kind::Encrypt, "Encrypt", VT::Bool, 0x104, WF::BoolDigit, 1, 0x104, false},
    {Kind::Extractable, "Extractable", VT::Bool, 0x162, WF::BoolDigit, 1, 0x162, false},
    {Kind::Local, "Local", VT::Bool, 0x163, WF::BoolDigit, 1, 0x163, false},
    {Kind::Modifiable, "Modifiable", VT::Bool, 0x170, WF::BoolDigit, 1, 0x170, false},
    {Kind::NeverExtractable, "NeverExtractable", VT::Bool, 0x164, WF::BoolDigit, 1, 0x164, false},
    {Kind::Private, "Private", VT::Bool, 0x2, WF::BoolDigit, 1, 0x2, false},
    {Kind::Sensitive, "Sensitive", VT::Bool, 0x103, WF::BoolDigit, 1, 0x103, false},
    {Kind::Sign, "Sign", VT::Bool, 0x108, WF::BoolDigit, 1, 0x108, false},
    {Kind::SignRecover, "SignRecover", VT::Bool, none, WF::Refused, 0, none, false},
    {Kind::Token, "Token", VT::Bool, 0x1, WF::BoolDigit, 1, 0x1, false},
    {Kind::Trusted, "Trusted", VT::Bool, 0x86, WF::BoolDigit, 1, 0x86, false},
    {Kind::Unwrap, "Unwrap", VT::Bool, 0x107, WF::BoolDigit, 1, 0x107, false},
    {Kind::Verify, "Verify", VT::Bool, 0x10A, WF::BoolDigit, 1, 0x10A, false},
    {Kind::VerifyRecover, "VerifyRecover", VT::Bool, none, WF::Refused, 0, none, false},
    {Kind::Wrap, "Wrap", VT::Bool, 0x106, WF::BoolDigit, 1, 0x106, false},
    {Kind::WrapWithTrusted, "WrapWithTrusted", VT::Bool, 0x210, WF::BoolDigit, 1, 0x210, false},
    {Kind::WrapTemplate, "WrapTemplate", VT::Template, 0x40000211, WF::NestedTemplate, 0,
     0x40000211, false},
    {Kind::UnwrapTemplate, "UnwrapTemplate", VT::Template, 0x40000212, WF::NestedTemplate, 0,
     0x40000212, false},
    {Kind::ManageKeyQuorumValue, "ManageKeyQuorumValue", VT::U8, 0x80000000, WF::Decimal, 5,
     0xF000000D, false},
    {Kind::UseKeyQuorumValue, "UseKeyQuorumValue", VT::U8, 0x80000000, WF::Decimal, 5, 0xF000000F,
     false},
};

// kind_info uses the enumerator as a plain index, so a row in the wrong place would give one
// attribute another's type, id and secrecy. Running at compile time, this check turns a misplaced
// row into a build error.
consteval bool table_in_order() {
    for (std::size_t i = 0; i < kind_count; ++i) {
        if (static_cast<std::size_t>(kinds[i].kind) != i) {
            return false;
        }
    }
    return true;
}
static_assert(table_in_order());

// Names for AttributeKind, whose order differs from Kind in one place: SecurityLevel comes after
// VerifyRecover here but after Subject in the kind table. Unknown has no Kind partner and sits
// last. to_attribute_kind does the shift between the two orders.
constexpr std::string_view attribute_kind_names[] = {"ObjectClass",
                                                     "KeyType",
                                                     "CertificateType",
                                                     "CertificateCategory",
                                                     "Copyable",
                                                     "StartDate",
                                                     "EndDate",
                                                     "Issuer",
                                                     "PublicKeyInfo",
                                                     "SerialNumber",
                                                     "Subject",
                                                     "EcParams",
                                                     "EcPoint",
                                                     "Id",
                                                     "CheckValue",
                                                     "Value",
                                                     "Label",
                                                     "Coefficient",
                                                     "Exponent1",
                                                     "Exponent2",
                                                     "Modulus",
                                                     "Prime1",
                                                     "Prime2",
                                                     "PrivateExponent",
                                                     "PublicExponent",
                                                     "ModulusBits",
                                                     "Size",
                                                     "AlwaysSensitive",
                                                     "Decrypt",
                                                     "Derive",
                                                     "Destroyable",
                                                     "Encrypt",
                                                     "Extractable",
                                                     "Local",
                                                     "Modifiable",
                                                     "NeverExtractable",
                                                     "Private",
                                                     "Sensitive",
                                                     "Sign",
                                                     "SignRecover",
                                                     "Token",
                                                     "Trusted",
                                                     "Unwrap",
                                                     "Verify",
                                                     "VerifyRecover",
                                                     "SecurityLevel",
                                                     "Wrap",
                                                     "WrapWithTrusted",
                                                     "WrapTemplate",
                                                     "UnwrapTemplate",
                                                     "ManageKeyQuorumValue",
                                                     "UseKeyQuorumValue",
                                                     "Unknown"};
// One name per kind plus Unknown. This checks the count alone; a swap of two names would still
// compile.
static_assert(std::size(attribute_kind_names) == kind_count + 1);

// Holds each kind once, in an order of its own: key attributes first, then the certificate-store
// kinds, then the two quorum values. A list that is one short would still compile, because the
// array fills the gap with a zero value, which is ObjectClass.
constexpr std::array<Kind, kind_count> read_order = {Kind::ObjectClass,
                                                     Kind::KeyType,
                                                     Kind::EcParams,
                                                     Kind::EcPoint,
                                                     Kind::Id,
                                                     Kind::CheckValue,
                                                     Kind::Value,
                                                     Kind::Label,
                                                     Kind::Coefficient,
                                                     Kind::Exponent1,
                                                     Kind::Exponent2,
                                                     Kind::Modulus,
                                                     Kind::Prime1,
                                                     Kind::Prime2,
                                                     Kind::PrivateExponent,
                                                     Kind::PublicExponent,
                                                     Kind::SecurityLevel,
                                                     Kind::ModulusBits,
                                                     Kind::Size,
                                                     Kind::AlwaysSensitive,
                                                     Kind::Decrypt,
                                                     Kind::Derive,
                                                     Kind::Destroyable,
                                                     Kind::Encrypt,
                                                     Kind::Extractable,
                                                     Kind::Local,
                                                     Kind::Modifiable,
                                                     Kind::NeverExtractable,
                                                     Kind::Private,
                                                     Kind::Sensitive,
                                                     Kind::Sign,
                                                     Kind::SignRecover,
                                                     Kind::Token,
                                                     Kind::Trusted,
                                                     Kind::Unwrap,
                                                     Kind::Verify,
                                                     Kind::VerifyRecover,
                                                     Kind::Wrap,
                                                     Kind::WrapWithTrusted,
                                                     Kind::WrapTemplate,
                                                     Kind::UnwrapTemplate,
                                                     Kind::CertificateType,
                                                     Kind::CertificateCategory,
                                                     Kind::Copyable,
                                                     Kind::StartDate,
                                                     Kind::EndDate,
                                                     Kind::Issuer,
                                                     Kind::PublicKeyInfo,
                                                     Kind::SerialNumber,
                                                     Kind::Subject,
                                                     Kind::ManageKeyQuorumValue,
                                                     Kind::UseKeyQuorumValue};

// Index of the AttributeData alternative each value type uses.
constexpr std::size_t alternative_index(ValueType type) {
    // The numbers must follow the order of alternatives in both AttributeData and
    // ReadAttributeData, since both constructors compare them with index(). Reordering either
    // variant without changing this switch would make valid attributes throw.
    switch (type) {
        case VT::ObjectClass:
            return 0;
        case VT::KeyType:
            return 1;
        case VT::CertificateType:
            return 2;
        case VT::CertificateCategory:
            return 3;
        case VT::Bool:
            return 4;
        case VT::DateTime:
            return 5;
        case VT::Bytes:
            return 6;
        case VT::Text:
            return 7;
        case VT::BigInteger:
            return 8;
        case VT::U8:
            return 9;
        case VT::U32:
            return 10;
        case VT::U64:
            return 11;
        case VT::Template:
            return 12;
    }
    return 0;
}

std::string debug_bytes(const Bytes& bytes) {
    return fmt::format("[{}]", fmt::join(bytes, ", "));
}

template <class T>
std::string value_debug(const T& value);

// Visitor with an overload for each type a value can hold. The bool and integer overloads are
// spelled out so that each type matches exactly and a bool prints as true rather than 1.
struct ValueDebug {
    std::string operator()(ObjectClass v) const {
        return std::string(object_class::display_name(v));
    }
    std::string operator()(KeyType v) const { return std::string(key_type::display_name(v)); }
    std::string operator()(const std::optional<ObjectClass>& v) const {
        return v ? fmt::format("Some({})", object_class::display_name(*v)) : "None";
    }
    std::string operator()(const std::optional<KeyType>& v) const {
        return v ? fmt::format("Some({})", key_type::display_name(*v)) : "None";
    }
    std::string operator()(CertificateType v) const { return std::string(debug_name(v)); }
    std::string operator()(CertificateCategory v) const { return std::string(debug_name(v)); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const DateTime& v) const { return v.debug(); }
    std::string operator()(const Bytes& v) const { return debug_bytes(v); }
    std::string operator()(const std::string& v) const { return debug_quoted(v); }
    std::string operator()(const BigEndianUnsignedBigInteger& v) const { return v.debug(); }
    std::string operator()(std::uint8_t v) const { return std::to_string(v); }
    std::string operator()(std::uint32_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    // Each member prints through its own debug, so a secret inside a nested template is redacted
    // as it would be at top level.
    std::string operator()(const AttributeTemplate& v) const {
        std::vector<std::string> parts;
        for (const auto& a : v) {
            parts.push_back(a.debug());
        }
        return ::kestrion_core::debug_list(parts);
    }
    std::string operator()(const ReadAttributeTemplate& v) const {
        std::vector<std::string> parts;
        for (const auto& a : v) {
            parts.push_back(std::string(kind_name(a.kind())));
        }
        return ::kestrion_core::debug_list(parts);
    }
};

// Strict decimal parser: one leading plus sign is accepted, while empty input, a lone plus, a
// minus, a space or any other character gives nullopt. Leading zeros are allowed, so +007 gives 7.
template <class Number>
std::optional<Number> parse_decimal(std::span<const std::uint8_t> bytes) {
    std::size_t start = 0;
    if (!bytes.empty() && bytes[0] == '+') {
        start = 1;
    }
    if (start >= bytes.size()) {
        return std::nullopt;
    }
    Number value = 0;
    for (std::size_t i = start; i < bytes.size(); ++i) {
        if (bytes[i] < '0' || bytes[i] > '9') {
            return std::nullopt;
        }
        const Number digit = static_cast<Number>(bytes[i] - '0');
        // Tests before multiplying, so the result cannot wrap. For an 8-bit number and the text
        // 256, value is 25 when digit is 6, and (255 - 6) / 10 = 24 is less than 25, so it is
        // rejected; 255 passes because (255 - 5) / 10 = 25.
        if (value > (std::numeric_limits<Number>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = static_cast<Number>(value * 10 + digit);
    }
    return value;
}

Bytes ascii(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace

std::string_view debug_name(AttributeKind kind) noexcept {
    return attribute_kind_names[static_cast<std::size_t>(kind)];
}

std::string debug_list(std::span<const AttributeKind> kinds) {
    std::vector<std::string> names;
    for (auto k : kinds) {
        names.emplace_back(debug_name(k));
    }
    return ::kestrion_core::debug_list(names);
}

// Returns a reference into the constant table, so it stays valid for the life of the program. The
// index is not range checked; kind must be a declared enumerator.
const KindInfo& kind_info(Kind kind) noexcept {
    return kinds[static_cast<std::size_t>(kind)];
}
std::string_view kind_name(Kind kind) noexcept {
    return kind_info(kind).name;
}

// Maps between the two orders by arithmetic instead of a second table. SecurityLevel is index 11
// in Kind and 45 in AttributeKind, so the kinds from EcParams (12) to VerifyRecover (45) move down
// by one, to 11 and 44. Before SecurityLevel and from Wrap (46) on, the numbers agree. Inserting a
// kind means checking these bounds again.
AttributeKind to_attribute_kind(Kind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    if (i < 11) {
        return static_cast<AttributeKind>(i);
    }
    if (kind == Kind::SecurityLevel) {
        return AttributeKind::SecurityLevel;
    }
    if (i <= static_cast<std::size_t>(Kind::VerifyRecover)) {
        return static_cast<AttributeKind>(i - 1);
    }
    return static_cast<AttributeKind>(i);
}

// Inverts to_attribute_kind by trying each row, so the shift rule lives in one place. Unknown is
// turned away first, as no Kind stands for it.
std::optional<Kind> from_attribute_kind(AttributeKind kind) noexcept {
    if (kind == AttributeKind::Unknown) {
        return std::nullopt;
    }
    for (const auto& info : kinds) {
        if (to_attribute_kind(info.kind) == kind) {
            return info.kind;
        }
    }
    return std::nullopt;
}

// Searches by read-back id, not by HSM id, because the two quorum kinds share an HSM id and can be
// told apart only by 0xF000000D and 0xF000000F.
std::optional<Kind> kind_from_read_id(std::uint32_t id) noexcept {
    for (const auto& info : kinds) {
        // Presence is tested apart from the value, since 0 is a real id (ObjectClass).
        if (info.read_id && *info.read_id == id) {
            return info.kind;
        }
    }
    return std::nullopt;
}

const std::array<Kind, kind_count>& read_attribute_order() noexcept {
    return read_order;
}

// seconds counts from midnight, so 3661 prints as 01:01:01. The closing Z marks the time as UTC in
// the ISO 8601 style.
std::string DateTime::debug() const {
    const std::chrono::year_month_day ymd{date};
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    seconds / 3600, (seconds / 60) % 60, seconds % 60);
    if (nanoseconds != 0) {
        // Padding to nine digits before trimming keeps the place value: 500000000 gives .5, while
        // 1000 gives 000001000 and then .000001. A whole second skips this block and prints no
        // point.
        std::string frac = fmt::format("{:09}", nanoseconds);
        while (!frac.empty() && frac.back() == '0') {
            frac.pop_back();
        }
        out += "." + frac;
    }
    return out + "Z";
}

// Enforces a rule that later code leans on: the held alternative matches the kind's value type. A
// mismatch throws KestrionPanic, which is why encode_generic_value can dereference the result of
// get without testing it.
Attribute::Attribute(Kind kind, AttributeData value) : kind_(kind), value_(std::move(value)) {
    if (value_.index() != alternative_index(kind_info(kind).value_type)) {
        throw KestrionPanic(
            fmt::format("attribute {} built with a value of another type", kind_name(kind)));
    }
}

// Builds a numeric attribute at the width its kind declares. Each break leads to the throw at the
// end, so a number too large for the width and a kind that is not numeric fail alike: 300 for
// UseKeyQuorumValue throws, while 2048 for ModulusBits is stored as 32 bits.
Attribute Attribute::number(Kind kind, std::uint64_t value) {
    switch (kind_info(kind).value_type) {
        case VT::U8:
            if (value > 0xFF) {
                break;
            }
            return Attribute(kind, static_cast<std::uint8_t>(value));
        case VT::U32:
            if (value > 0xFFFFFFFFu) {
                break;
            }
            return Attribute(kind, static_cast<std::uint32_t>(value));
        case VT::U64:
            return Attribute(kind, value);
        default:
            break;
    }
    throw KestrionPanic(
        fmt::format("attribute {} does not take the number {}", kind_name(kind), value));
}

std::string Attribute::display() const {
    return std::string(kind_name(kind_));
}

std::string Attribute::debug() const {
    // The table decides secrecy before the value is visited, so key material such as Value or
    // Prime1 stays out of the text. A new kind that holds secrets must set this flag in its row.
    if (kind_info(kind_).secret) {
        return fmt::format("{}(<redacted>)", kind_name(kind_));
    }
    return fmt::format("{}({})", kind_name(kind_), std::visit(ValueDebug{}, value_));
}

namespace {
// Carries an attribute's value into the read-back variant. Alternatives keep their position, with
// class and key type wrapped in a filled optional, so the converting constructor of ReadAttribute
// can skip the type check. Template members go through that constructor, which calls back into
// this function at each level of nesting.
ReadAttributeData to_read_data(const AttributeData& data) {
    return std::visit(
        [](const auto& v) -> ReadAttributeData {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ObjectClass>) {
                return std::optional<ObjectClass>(v);
            } else if constexpr (std::is_same_v<T, KeyType>) {
                return std::optional<KeyType>(v);
            } else if constexpr (std::is_same_v<T, AttributeTemplate>) {
                ReadAttributeTemplate out;
                out.reserve(v.size());
                for (const auto& a : v) {
                    out.emplace_back(a);
                }
                return out;
            } else {
                return v;
            }
        },
        data);
}
}  // namespace

// Applies the same check as Attribute, which works since alternative_index serves both variants.
// An empty class or key type passes, because the optional itself is the expected alternative.
ReadAttribute::ReadAttribute(Kind kind, ReadAttributeData value)
    : kind_(kind), value_(std::move(value)) {
    if (value_.index() != alternative_index(kind_info(kind).value_type)) {
        throw KestrionPanic(
            fmt::format("read attribute {} built with a value of another type", kind_name(kind)));
    }
}

ReadAttribute::ReadAttribute(const Attribute& attribute)
    : kind_(attribute.kind()), value_(to_read_data(attribute.data())) {}

std::string ReadAttribute::display() const {
    return std::string(kind_name(kind_));
}

// Goes back from the read-back form to a plain Attribute. The one failure it creates is
// FunctionFailed for an empty class or key type; values are copied, so read is left unchanged.
std::expected<Attribute, common_errors::CommonProviderError> read_attribute_to_attribute(
    const ReadAttribute& read) {
    using Failure = std::unexpected<common_errors::CommonProviderError>;
    auto function_failed = [] {
        return Failure(common_errors::CommonProviderError(
            common_errors::CommonProviderError::Variant::FunctionFailed));
    };
    return std::visit(
        [&](const auto& v) -> std::expected<Attribute, common_errors::CommonProviderError> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::optional<ObjectClass>> ||
                          std::is_same_v<T, std::optional<KeyType>>) {
                if (!v) {
                    return function_failed();
                }
                return Attribute(read.kind(), *v);
            } else if constexpr (std::is_same_v<T, ReadAttributeTemplate>) {
                AttributeTemplate members;
                members.reserve(v.size());
                // Converts members one by one and gives up at the first failure, so a template
                // comes back whole or not at all.
                for (const auto& member : v) {
                    auto converted = read_attribute_to_attribute(member);
                    if (!converted) {
                        return std::unexpected(std::move(converted.error()));
                    }
                    members.push_back(std::move(*converted));
                }
                return Attribute(read.kind(), std::move(members));
            } else {
                return Attribute(read.kind(), v);
            }
        },
        read.data());
}

// Sorts a read-back value into Present or Invalid. An empty class or key type at the top level is
// a normal Invalid result, while one inside a nested template still ends as an error through
// read_attribute_to_attribute.
std::expected<AttributeValue, common_errors::CommonProviderError> to_attribute_value(
    const ReadAttribute& read) {
    // First asks whether the value is of this type, then whether it is empty. This test and the
    // next must come before the conversion, which would report the emptiness as FunctionFailed.
    if (const auto* cls = std::get_if<std::optional<ObjectClass>>(&read.data()); cls && !*cls) {
        return AttributeValue(Invalid{AttributeKind::ObjectClass});
    }
    if (const auto* kt = std::get_if<std::optional<KeyType>>(&read.data()); kt && !*kt) {
        return AttributeValue(Invalid{AttributeKind::KeyType});
    }
    auto converted = read_attribute_to_attribute(read);
    if (!converted) {
        return std::unexpected(std::move(converted.error()));
    }
    return AttributeValue(Present{std::move(*converted)});
}

// Nullopt means that the attribute has no generic encoding, either by its kind or because of the
// value it holds, and the caller is not told which.
std::optional<Bytes> encode_generic_value(const Attribute& attribute) {
    const KindInfo& info = kind_info(attribute.kind());
    switch (info.wire_form) {
        case WF::ClassNumber: {
            const auto number = object_class::hsm_number(*attribute.get<ObjectClass>());
            if (!number) {
                return std::nullopt;
            }
            // Numbers travel as ASCII digits with no terminator: PrivateKey becomes the single
            // byte '3'.
            return ascii(std::to_string(*number));
        }
        case WF::KeyTypeNumber:
            return ascii(std::to_string(key_type::hsm_number(*attribute.get<KeyType>())));
        case WF::RawBytes:
            return *attribute.get<Bytes>();
        case WF::Label: {
            const std::string& text = *attribute.get<std::string>();
            // The encoded label ends with a zero byte, so text with one inside is refused instead
            // of being ambiguous about where it stops. The label ab is sent as 0x61 0x62 0x00.
            if (text.find('\0') != std::string::npos) {
                return std::nullopt;
            }
            Bytes out = ascii(text);
            out.push_back(0);
            return out;
        }
        case WF::Magnitude: {
            // Copies the stripped big-endian bytes, so the number zero is sent as an empty value.
            const auto bytes = attribute.get<BigEndianUnsignedBigInteger>()->bytes();
            return Bytes(bytes.begin(), bytes.end());
        }
        case WF::Decimal:
            // Visits rather than calling get because decimal kinds come in three widths. The
            // nullopt branch lets the visitor compile for the other types, and the constructor's
            // check keeps it from being taken.
            return std::visit(
                [](const auto& v) -> std::optional<Bytes> {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::uint8_t> ||
                                  std::is_same_v<T, std::uint32_t> ||
                                  std::is_same_v<T, std::uint64_t>) {
                        return ascii(std::to_string(v));
                    } else {
                        return std::nullopt;
                    }
                },
                attribute.data());
        case WF::BoolDigit:
            return Bytes{static_cast<std::uint8_t>(*attribute.get<bool>() ? '1' : '0')};
        case WF::CertificateStoreOnly:
        case WF::KeyTemplateOnly:
        case WF::Refused:
        case WF::NestedTemplate:
            return std::nullopt;
    }
    return std::nullopt;
}

// Turns a read-back id and its raw bytes into an Attribute. An unknown id, malformed digits and a
// class or key type number with no match give nullopt instead of an exception, so the caller can
// decide what to do with such a value.
std::optional<Attribute> decode_value(std::uint32_t read_id, std::span<const std::uint8_t> value) {
    const auto kind = kind_from_read_id(read_id);
    if (!kind) {
        return std::nullopt;
    }
    const KindInfo& info = kind_info(*kind);
    switch (info.wire_form) {
        case WF::ClassNumber: {
            if (value.empty() || value.size() > 11) {
                return std::nullopt;
            }
            const auto number = parse_decimal<std::uint64_t>(value);
            // Both steps can fail: text that is not a number, and a number with no class, such as
            // 9, lead to the same empty result.
            const auto cls = number ? object_class::from_hsm_number(*number) : std::nullopt;
            return cls ? std::optional<Attribute>(Attribute(*kind, *cls)) : std::nullopt;
        }
        case WF::KeyTypeNumber: {
            if (value.empty() || value.size() > 11) {
                return std::nullopt;
            }
            const auto number = parse_decimal<std::uint64_t>(value);
            const auto kt = number ? key_type::from_hsm_number(*number) : std::nullopt;
            return kt ? std::optional<Attribute>(Attribute(*kind, *kt)) : std::nullopt;
        }
        case WF::Decimal: {
            std::optional<std::uint64_t> number;
            // Parses at the kind's own width, so that 300 for an 8-bit quorum value fails here as
            // nullopt. Parsed as 64 bits, it would reach Attribute::number and throw.
            switch (info.value_type) {
                case VT::U8:
                    number = parse_decimal<std::uint8_t>(value);
                    break;
                case VT::U32:
                    number = parse_decimal<std::uint32_t>(value);
                    break;
                default:
                    number = parse_decimal<std::uint64_t>(value);
                    break;
            }
            return number ? std::optional<Attribute>(Attribute::number(*kind, *number))
                          : std::nullopt;
        }
        case WF::BoolDigit:
            // Exactly one ASCII digit is accepted; 01 is refused, and so is a raw byte of value 1.
            if (value.size() != 1 || (value[0] != '0' && value[0] != '1')) {
                return std::nullopt;
            }
            return Attribute(*kind, value[0] == '1');
        case WF::RawBytes: {
            Bytes bytes(value.begin(), value.end());
            // Trailing zero bytes of an Id are treated as padding: {7, 1, 0, 0} gives {7, 1}, and
            // an Id of zeros alone comes back empty. Other raw values keep their zeros, since they
            // may be part of the data.
            if (*kind == Kind::Id) {
                while (!bytes.empty() && bytes.back() == 0) {
                    bytes.pop_back();
                }
            }
            return Attribute(*kind, std::move(bytes));
        }
        case WF::Label:
            if (!kestrion_sdk_common::utf8::is_valid(value)) {
                return std::nullopt;
            }
            return Attribute(*kind, std::string(value.begin(), value.end()));
        case WF::Magnitude:
            // The span constructor strips leading zeros, so {0, 1, 0, 1} and {1, 0, 1} decode to
            // the same number.
            return Attribute(*kind, BigEndianUnsignedBigInteger(value));
        // Among kinds with a read-back id, only the two nested templates get here.
        default:
            return std::nullopt;
    }
}

}  // namespace objects::attributes
}  // namespace kestrion_core

#include "kestrion_core/objects/key.hpp"

namespace kestrion_core::objects::hashable {

// Feeds the eight bytes from the highest down, so the hash is the same on little-endian and
// big-endian hosts. The shift runs from 56 at i = 0 to 0 at i = 7, so the value 1 goes in as seven
// zero bytes and then a 1.
void FnvHasher::write_u64(std::uint64_t value) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    }
    write_bytes(bytes);
}

// FNV-1a step: XOR the byte in, then multiply by the 64-bit FNV prime. The reverse order is the
// FNV-1 variant and gives other hashes. State carries over between calls and no length is mixed
// in, so writing {1, 2} at once or as {1} and then {2} gives the same result.
void FnvHasher::write_bytes(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        state_ ^= b;
        state_ *= 0x100000001b3ULL;
    }
}

}  // namespace kestrion_core::objects::hashable
