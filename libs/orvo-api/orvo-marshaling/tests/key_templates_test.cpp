// Key templates of EC and ML-DSA keys, golden bytes. Numbers travel without a terminator.
#include <gtest/gtest.h>
#include <orvo_marshaling/common/key_templates.hpp>

#include <string_view>

namespace orvo_marshaling::common {
namespace {

namespace attrs = kestrion_core::objects::attributes;
using attribute::Attribute;
using attribute::Bytes;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Curves are given as DER object identifiers: tag 0x06, a length byte, then that many content
// bytes, eight for P-256.
const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kP521 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
const Bytes kEd25519 = {0x06, 0x03, 0x2B, 0x65, 0x70};
// Well-formed DER like the others, but for a curve the template code has no number for.
const Bytes kSecp112r1 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x06};

Attribute ec_params(const Bytes& der) {
    return Attribute(attrs::Kind::EcParams, der);
}

// The access record with count n, as the HSM reads it: digits and nothing after them.
Bytes access(std::string_view digits) {
    // An entry is a four-byte code, a four-byte length with the high byte first, and the value.
    // The length is taken from the digits, so "1" gives 1 and "255" gives 3.
    return cat(
        {{0x00, 0x00, 0x01, 0x71, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(digits.size())},
         text(digits)});
}

TEST(KeyTemplates, NumbersCarryNoTerminator) {
    struct Case {
        Bytes params;
        std::string_view nid;
    };
    // The numbers are the OpenSSL NIDs of the curves in decimal. 1087 has four digits where the
    // others have three, which shows that the length follows the text.
    for (const auto& c : {Case{kP256, "415"}, Case{kP521, "716"}, Case{kEd25519, "1087"}}) {
        const auto buffer = get_template_buffer_for_ec_key({ec_params(c.params)}, std::nullopt);
        ASSERT_TRUE(buffer) << buffer.error().message();
        const Bytes expected = cat(
            {{0x00, 0x00, 0x01, 0x21, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(c.nid.size())},
             text(c.nid),
             access("1")});
        EXPECT_EQ(*buffer, expected) << c.nid;
    }
    // The security level goes out under the same code, 0x0121, that carries the curve number in an
    // EC template. The flag is the character '1', not a byte of value 1.
    const auto mldsa = get_template_buffer_for_mldsa_key(
        {Attribute::number(attrs::Kind::SecurityLevel, 3), Attribute(attrs::Kind::Sign, true)},
        std::nullopt);
    ASSERT_TRUE(mldsa) << mldsa.error().message();
    EXPECT_EQ(*mldsa, cat({{0x00, 0x00, 0x01, 0x21, 0x00, 0x00, 0x00, 0x01, '3'},
                           {0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x01, '1'},
                           access("1")}));
}

TEST(KeyTemplates, AccessAndShareUsers) {
    // Even without attributes or share users the buffer is not empty, as the access entry is still
    // written.
    EXPECT_EQ(get_template_buffer_for_ec_key({}, std::nullopt).value(), access("1"));

    // The access count is one more than the number of share users, so two users give "3". The
    // length 0x0C is 6 for "users:", 2 for the zero bytes after it and 2 for each user, whose
    // number is written high byte first.
    EXPECT_EQ(get_template_buffer_for_ec_key({}, std::vector<std::uint16_t>{1, 2}).value(),
              cat({access("3"),
                   {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C},
                   text("users:"),
                   {0x00, 0x00, 0x00, 0x01, 0x00, 0x02}}));

    // An empty list is not the same as nullopt: the users entry is still written, with length 6 +
    // 2 = 8, while the access count stays at 1.
    EXPECT_EQ(get_template_buffer_for_ec_key({}, std::vector<std::uint16_t>{}).value(),
              cat({access("1"),
                   {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08},
                   text("users:"),
                   {0x00, 0x00}}));

    // 254 users are the most accepted, giving a count of 255. They are all user 7, so repeated
    // users are counted and not merged.
    const auto most = get_template_buffer_for_ec_key({}, std::vector<std::uint16_t>(254, 7));
    ASSERT_TRUE(most);
    // Eight bytes of code and length plus the three digits of "255" make 11.
    const Bytes prefix(most->begin(), most->begin() + 11);
    EXPECT_EQ(prefix, access("255"));

    const auto too_many = get_template_buffer_for_ec_key({}, std::vector<std::uint16_t>(255, 7));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind(), AttributesToBufferError::Kind::InvalidShareUserValue);
}

TEST(KeyTemplates, QuorumValuesHaveTheirOwnWidths) {
    // Both values are 2, but the first takes four bytes and the second takes one: 8 characters + 4
    // = 0x0C, and 9 characters + 1 = 0x0A. The two entries share one code, so only the text in
    // front of the value tells them apart.
    const auto buffer =
        get_template_buffer_for_ec_key({Attribute::number(attrs::Kind::ManageKeyQuorumValue, 2),
                                        Attribute::number(attrs::Kind::UseKeyQuorumValue, 2)},
                                       std::nullopt);
    ASSERT_TRUE(buffer) << buffer.error().message();
    EXPECT_EQ(*buffer, cat({{0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C},
                            text("m_value:"),
                            {0x00, 0x00, 0x00, 0x02},
                            {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A},
                            text("m_value2:"),
                            {0x02},
                            access("1")}));
}

TEST(KeyTemplates, UnknownCurveAndUnsupportedAttribute) {
    // The failure comes from looking up the curve number, and the message names both the attribute
    // and that reason.
    const auto unknown = get_template_buffer_for_ec_key({ec_params(kSecp112r1)}, std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), AttributesToBufferError::Kind::InvalidAttribute);
    EXPECT_EQ(unknown.error().message(),
              "Invalid attribute for Orvo. Attribute: EcParams, Error: Invalid Ec Params "
              "attribute value specified. Reason: Ec parameter attribute conversion to NID "
              "failed.");
    EXPECT_FALSE(unknown.error().error_cause());
    EXPECT_FALSE(unknown.error().retryable());

    // ML-DSA templates do not touch EC parameters; an EC key template does not take a level.
    const auto level = get_template_buffer_for_ec_key(
        {Attribute::number(attrs::Kind::SecurityLevel, 3)}, std::nullopt);
    ASSERT_FALSE(level);
    EXPECT_EQ(level.error().kind(), AttributesToBufferError::Kind::InvalidAttribute);
}

TEST(KeyTemplates, EntriesKeepListOrder) {
    const auto buffer =
        get_template_buffer_for_ec_key({Attribute(attrs::Kind::Token, true), ec_params(kP256),
                                        Attribute(attrs::Kind::Label, std::string("k"))},
                                       std::nullopt);
    ASSERT_TRUE(buffer) << buffer.error().message();
    // Entries follow the order of the attribute list, and the access entry comes last. The label,
    // unlike the numbers, does carry a terminator: "k" has length 2 with its zero byte.
    EXPECT_EQ(*buffer, cat({{0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, '1'},
                            {0x00, 0x00, 0x01, 0x21, 0x00, 0x00, 0x00, 0x03},
                            text("415"),
                            {0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 'k', 0x00},
                            access("1")}));
}

}  // namespace
}  // namespace orvo_marshaling::common
