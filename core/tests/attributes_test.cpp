/*
 * Checks how attributes are built, printed, read back and turned into bytes. The tests start with
 * the number type and the table of kinds, go on to whole attributes and to read results whose
 * value may be absent, and end with the byte forms used for writing and reading. Encoding and
 * decoding are tested separately with literal bytes, so an error made equally in both directions
 * still shows up. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "kestrion_core/common_errors.hpp"
#include "kestrion_core/objects/attributes.hpp"

namespace {

using namespace kestrion_core;
using namespace kestrion_core::objects::attributes;
using objects::KeyType;
using objects::ObjectClass;

// Copies the characters without a terminating zero, so bytes("2048") has four bytes and bytes("")
// is empty.
Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST(BigInteger, LeadingZerosAreDropped) {
    // Just the zeros in front go: 0, 0, 1, 0 becomes 1, 0 and the last zero still counts as a
    // digit.
    EXPECT_EQ(BigEndianUnsignedBigInteger(Bytes{0, 0, 1, 0}).bytes().size(), 2u);
    EXPECT_TRUE(BigEndianUnsignedBigInteger(Bytes{}).bytes().empty());
    EXPECT_TRUE(BigEndianUnsignedBigInteger(Bytes{0, 0}).bytes().empty());
    EXPECT_TRUE(BigEndianUnsignedBigInteger(std::uint32_t{0}).bytes().empty());
    // Stripping makes equality independent of how the number was given: 0x00010000 is 0, 1, 0, 0
    // in big-endian order and shrinks to 1, 0, 0.
    EXPECT_EQ(BigEndianUnsignedBigInteger(std::uint32_t{0x00010000}),
              BigEndianUnsignedBigInteger(Bytes{1, 0, 0}));
}

TEST(BigInteger, ToU32) {
    EXPECT_EQ(BigEndianUnsignedBigInteger().to_u32().value(), 0u);
    // Six bytes are accepted because the limit of four applies after the two leading zeros are
    // removed.
    EXPECT_EQ(BigEndianUnsignedBigInteger(Bytes{0, 0, 1, 2, 3, 4}).to_u32().value(), 0x01020304u);
    const auto too_long = BigEndianUnsignedBigInteger(Bytes{1, 2, 3, 4, 5}).to_u32();
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(),
              "Invalid number of bytes for u32. Expected 0 to 4 bytes. Found 5");
    EXPECT_EQ(too_long.error().debug(), "InvalidNumberOfBytes(5)");
    EXPECT_FALSE(too_long.error().error_cause());
    EXPECT_FALSE(too_long.error().retryable());
}

// Pins identifiers and read sizes that have to agree with the device. An empty id marks a kind
// without an HSM identifier, and in these rows such a kind has a read size of 0.
TEST(Attributes, KindTableMatchesTheHsmIdentifiers) {
    struct Case {
        Kind kind;
        std::optional<std::uint32_t> id;
        std::uint32_t read_size;
    };
    const Case cases[] = {
        {Kind::ObjectClass, 0x0, 11},
        {Kind::KeyType, 0x100, 11},
        {Kind::Label, 0x3, 128},
        {Kind::Value, 0x11, 800},
        {Kind::CheckValue, 0x173, 8},
        {Kind::Size, 0x161, 11},
        {Kind::Token, 0x1, 1},
        {Kind::WrapWithTrusted, 0x210, 1},
        {Kind::SignRecover, std::nullopt, 0},
        {Kind::SecurityLevel, std::nullopt, 0},
        {Kind::WrapTemplate, 0x40000211, 0},
        {Kind::UseKeyQuorumValue, 0x80000000, 5},
    };
    for (const auto& c : cases) {
        // Names the kind in a failure message, since the loop would otherwise not show which row
        // failed.
        SCOPED_TRACE(kind_name(c.kind));
        EXPECT_EQ(kind_info(c.kind).hsm_id, c.id);
        EXPECT_EQ(kind_info(c.kind).read_size, c.read_size);
    }
    EXPECT_EQ(kind_from_read_id(0xF000000D), Kind::ManageKeyQuorumValue);
    // Looking up by read id is not the plain inverse of hsm_id: UseKeyQuorumValue has this
    // identifier in the table above, yet reading it finds no kind.
    EXPECT_EQ(kind_from_read_id(0x80000000), std::nullopt);
    EXPECT_EQ(to_attribute_kind(Kind::SecurityLevel), AttributeKind::SecurityLevel);
    EXPECT_EQ(to_attribute_kind(Kind::EcParams), AttributeKind::EcParams);
    EXPECT_EQ(to_attribute_kind(Kind::Wrap), AttributeKind::Wrap);
    // The order is fixed by position, so inserting a kind earlier in the list breaks this line.
    EXPECT_EQ(read_attribute_order()[16], Kind::SecurityLevel);
}

TEST(Attributes, DisplayShowsTheKindOnlyAndDebugRedactsKeyMaterial) {
    const Attribute label(Kind::Label, std::string("abc"));
    EXPECT_EQ(label.display(), "Label");
    EXPECT_EQ(label.debug(), "Label(\"abc\")");
    EXPECT_EQ(Attribute(Kind::Id, Bytes{1, 2}).debug(), "Id([1, 2])");
    EXPECT_EQ(Attribute(Kind::ObjectClass, ObjectClass::SecretKey).debug(),
              "ObjectClass(SecretKey)");
    EXPECT_EQ(Attribute(Kind::Token, false).debug(), "Token(false)");
    EXPECT_EQ(Attribute(Kind::Modulus, BigEndianUnsignedBigInteger(Bytes{1, 2})).debug(),
              "Modulus(BigEndianUnsignedBigInteger([1, 2]))");
    // Redaction follows the kind and not the value type: Modulus holds the same big integer type
    // and is printed in full.
    EXPECT_EQ(Attribute(Kind::PrivateExponent, BigEndianUnsignedBigInteger(Bytes{9})).debug(),
              "PrivateExponent(<redacted>)");
    EXPECT_EQ(Attribute(Kind::Value, Bytes{9, 9}).debug(), "Value(<redacted>)");
    EXPECT_EQ(
        Attribute(Kind::WrapTemplate, AttributeTemplate{Attribute(Kind::Token, true)}).debug(),
        "WrapTemplate([Token(true)])");
    // The time of day is given in seconds: 3 * 3600 + 4 * 60 + 5 is 11045, which prints as
    // 03:04:05.
    DateTime when{std::chrono::sys_days{std::chrono::year{2024} / 1 / 2}, 3 * 3600 + 4 * 60 + 5, 0};
    EXPECT_EQ(Attribute(Kind::StartDate, when).debug(), "StartDate(2024-01-02T03:04:05Z)");
    // Half a second is 500000000 nanoseconds, and the trailing zeros of the fraction are dropped
    // to leave .5.
    when.nanoseconds = 500000000;
    EXPECT_EQ(when.debug(), "2024-01-02T03:04:05.5Z");
}

TEST(Attributes, ValueMustFitTheKind) {
    // A bool is the wrong value type for a label, and this raises a panic instead of returning an
    // error.
    EXPECT_THROW(Attribute(Kind::Label, true), KestrionPanic);
    // 256 is one more than a single byte can hold, and the decoder test below rejects the same
    // number for this kind.
    EXPECT_THROW(Attribute::number(Kind::ManageKeyQuorumValue, 256), KestrionPanic);
    EXPECT_EQ(Attribute::number(Kind::ModulusBits, 2048),
              Attribute(Kind::ModulusBits, std::uint32_t{2048}));
}

TEST(Attributes, ValidKeyTypes) {
    using objects::object_class::is_valid_key_type;
    EXPECT_TRUE(is_valid_key_type(ObjectClass::SecretKey, KeyType::Aes));
    EXPECT_TRUE(is_valid_key_type(ObjectClass::PrivateKey, KeyType::Rsa));
    EXPECT_TRUE(is_valid_key_type(ObjectClass::PublicKey, KeyType::MlDsa));
    EXPECT_FALSE(is_valid_key_type(ObjectClass::SecretKey, KeyType::Ec));
    EXPECT_FALSE(is_valid_key_type(ObjectClass::PrivateKey, KeyType::GenericSecret));
    // A certificate accepts none of these key types and is valid when no key type is given, as the
    // check after the loop shows.
    for (auto kt : {KeyType::Aes, KeyType::Des3, KeyType::Ec, KeyType::GenericSecret,
                    KeyType::MlDsa, KeyType::Rsa}) {
        EXPECT_FALSE(is_valid_key_type(ObjectClass::Certificate, kt));
    }
    EXPECT_TRUE(is_valid_key_type(ObjectClass::Certificate, std::nullopt));
}

// An absent class is a usable read result, reported as Invalid with its kind. An Attribute needs a
// real value, so the second conversion has to fail.
TEST(ReadAttributes, AbsentClassIsInvalidButCannotBecomeAnAttribute) {
    const ReadAttribute no_class(Kind::ObjectClass, std::optional<ObjectClass>{});
    const auto value = to_attribute_value(no_class);
    ASSERT_TRUE(value);
    EXPECT_EQ(std::get<Invalid>(*value).kind, AttributeKind::ObjectClass);
    const auto attribute = read_attribute_to_attribute(no_class);
    ASSERT_FALSE(attribute);
    EXPECT_EQ(attribute.error().message(), "The requested function could not be performed.");
}

// One absent member fails the whole template, even though its Token member is present. A top-level
// absent class, by contrast, is reported as Invalid without an error.
TEST(ReadAttributes, NestedTemplateFailsOnAnyAbsentMember) {
    const ReadAttribute wrap(
        Kind::WrapTemplate,
        ReadAttributeTemplate{ReadAttribute(Attribute(Kind::Token, true)),
                              ReadAttribute(Kind::KeyType, std::optional<KeyType>{})});
    const auto value = to_attribute_value(wrap);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().variant(), CommonProviderError::Variant::FunctionFailed);

    const Attribute good(Kind::UnwrapTemplate, AttributeTemplate{Attribute(Kind::Token, true)});
    const auto round_trip = to_attribute_value(ReadAttribute(good));
    ASSERT_TRUE(round_trip);
    EXPECT_EQ(std::get<Present>(*round_trip).attribute, good);
}

TEST(AttributeWire, GenericValueForms) {
    // Text is written with a closing zero byte, so even an empty label takes one byte. Flags and
    // numbers are written as ASCII digits, which makes true the single byte 0x31.
    EXPECT_EQ(encode_generic_value(Attribute(Kind::Label, std::string("abc"))),
              (Bytes{0x61, 0x62, 0x63, 0}));
    EXPECT_EQ(encode_generic_value(Attribute(Kind::Label, std::string())), (Bytes{0}));
    EXPECT_EQ(encode_generic_value(Attribute(Kind::Token, true)), (Bytes{0x31}));
    EXPECT_EQ(encode_generic_value(Attribute::number(Kind::ModulusBits, 2048)), bytes("2048"));
    EXPECT_EQ(encode_generic_value(Attribute(Kind::KeyType, KeyType::Aes)), bytes("31"));
    EXPECT_EQ(encode_generic_value(Attribute(Kind::ObjectClass, ObjectClass::Certificate)),
              std::nullopt);
    // The explicit length of 3 keeps the zero inside the string, as a plain literal would end at
    // it. Such a label has no encoding, because its inner zero would look like the terminator.
    EXPECT_EQ(encode_generic_value(Attribute(Kind::Label, std::string("a\0b", 3))), std::nullopt);
    // SignRecover has no HSM identifier in the kind table, so there is nothing to encode it under.
    EXPECT_EQ(encode_generic_value(Attribute(Kind::SignRecover, true)), std::nullopt);
}

TEST(AttributeWire, ReadingValues) {
    EXPECT_EQ(decode_value(0x1, bytes("01")), std::nullopt);
    EXPECT_EQ(decode_value(0x0, bytes("1")), std::nullopt);
    EXPECT_EQ(decode_value(0x0, bytes("4")), Attribute(Kind::ObjectClass, ObjectClass::SecretKey));
    // Numbers may have a plus sign or leading zeros and are read as decimal: "0031" gives 31, not
    // the octal 25. A minus sign or empty input gives no attribute.
    EXPECT_EQ(decode_value(0x121, bytes("+2048")), Attribute::number(Kind::ModulusBits, 2048));
    EXPECT_EQ(decode_value(0x121, bytes("0031")), Attribute::number(Kind::ModulusBits, 31));
    EXPECT_EQ(decode_value(0x121, bytes("-1")), std::nullopt);
    EXPECT_EQ(decode_value(0x121, bytes("")), std::nullopt);
    EXPECT_EQ(decode_value(0xF000000D, bytes("256")), std::nullopt);
    EXPECT_EQ(decode_value(0xF000000D, bytes("2")),
              Attribute::number(Kind::ManageKeyQuorumValue, 2));
    // Zeros at the end of an id are treated as padding and removed.
    EXPECT_EQ(decode_value(0x102, Bytes{1, 2, 0, 0}), Attribute(Kind::Id, Bytes{1, 2}));
    // The byte 0xff cannot occur in UTF-8, so it is not accepted as label text.
    EXPECT_EQ(decode_value(0x3, Bytes{0xff}), std::nullopt);
    EXPECT_EQ(decode_value(0x80000000, bytes("1")), std::nullopt);
}

}  // namespace
