// Attribute records and templates, attribute reads and writes, key search, key information,
// deletion, sharing, tombstones, public key export and get-all-attributes: golden bytes of what
// the builders are given, and the reply parsers' codes and edge cases.
#include <gtest/gtest.h>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/attribute/attribute.hpp>
#include <orvo_marshaling/attribute/get_all_attributes.hpp>
#include <orvo_marshaling/attribute/get_attribute.hpp>
#include <orvo_marshaling/attribute/set_attribute.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/export_public_key/export_public_key.hpp>
#include <orvo_marshaling/find/find_all_keys.hpp>
#include <orvo_marshaling/find/find_objects.hpp>
#include <orvo_marshaling/key_mgmt/key_object.hpp>
#include <orvo_marshaling/key_mgmt/template.hpp>
#include <orvo_marshaling/tombstone_object/tombstone_object.hpp>

#include <string>
#include <vector>

#include "../admin/admin_test_util.hpp"

namespace orvo_marshaling {
namespace {

using admin_test::append_be16;
using admin_test::append_be32;
using admin_test::append_be64;
using admin_test::reply;
using admin_test::response_header;
using Bytes = std::vector<std::uint8_t>;
using FV = errors::FirmwareError::Variant;
namespace attrs = kestrion_core::objects::attributes;
using attrs::Kind;
using kestrion_core::objects::Attribute;
using kestrion_core::objects::KeyType;
using kestrion_core::objects::ObjectClass;
namespace bo = orvo_api_sys::byte_order;

constexpr std::uint32_t kSession = 0x00000007;

// Gives the characters without a terminating zero, so text("415") is three bytes long. Where a
// record needs the zero, it has to be written out.
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Joins the parts in order, which lets a test write each header, text and number of a golden
// record as its own piece.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Whether `needle` appears in the request body.
bool body_contains(const common::HsmRequest& request, const Bytes& needle) {
    // Finds the bytes anywhere in the body. That shows a field is present in the right form, but
    // not that it stands at the right offset.
    const Bytes& body = request.payload();
    return std::search(body.begin(), body.end(), needle.begin(), needle.end()) != body.end();
}

// ---- attribute records ----------------------------------------------------------------------

TEST(AttributeEncoding, RecordsOfTheDocumentedExamples) {
    struct Case {
        Attribute attribute;
        Bytes record;
    };
    // Each record is a 4-byte id, a 4-byte length, both big-endian, and the value. Numbers are
    // decimal text, so 2048 takes four bytes and 0 is the character '0', and a true flag is '1'. A
    // label counts its closing zero, so "k1" has length 3.
    const Case cases[] = {
        {Attribute(Kind::Label, std::string("k1")), {0, 0, 0, 3, 0, 0, 0, 3, 0x6B, 0x31, 0}},
        {Attribute(Kind::Token, true), {0, 0, 0, 1, 0, 0, 0, 1, 0x31}},
        {Attribute(Kind::KeyType, KeyType::Ec), {0, 0, 1, 0, 0, 0, 0, 1, 0x33}},
        {Attribute(Kind::ObjectClass, ObjectClass::PrivateKey), {0, 0, 0, 0, 0, 0, 0, 1, 0x33}},
        {Attribute::number(Kind::Size, 0), {0, 0, 1, 0x61, 0, 0, 0, 1, '0'}},
        {Attribute::number(Kind::ModulusBits, 2048),
         {0, 0, 1, 0x21, 0, 0, 0, 4, '2', '0', '4', '8'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute.debug());
        auto record = attribute::get_attribute_buffer(c.attribute);
        ASSERT_TRUE(record) << record.error().message();
        EXPECT_EQ(*record, c.record);
    }
}

TEST(AttributeEncoding, RefusedKinds) {
    using K = attribute::AttributeRequestError::Kind;
    // ObjectClass can be written, but Certificate has no number for it, so the value is at fault.
    // The kinds below cannot be written at all and give UnsupportedAttribute.
    EXPECT_EQ(
        attribute::get_attribute_buffer(Attribute(Kind::ObjectClass, ObjectClass::Certificate))
            .error()
            .kind(),
        K::InvalidAttributeValue);
    for (Kind kind : {Kind::SignRecover, Kind::VerifyRecover}) {
        EXPECT_EQ(attribute::get_attribute_buffer(Attribute(kind, true)).error().kind(),
                  K::UnsupportedAttribute);
    }
    EXPECT_EQ(
        attribute::get_attribute_buffer(Attribute::number(Kind::SecurityLevel, 3)).error().kind(),
        K::UnsupportedAttribute);
    // The explicit length 3 keeps the zero inside the string. Labels end with a zero in their
    // record, so one in the middle would cut the label short, and it is refused.
    EXPECT_EQ(attribute::get_attribute_buffer(Attribute(Kind::Label, std::string("a\0b", 3)))
                  .error()
                  .kind(),
              K::ConversionToBufferFailed);
}

TEST(AttributeEncoding, ShareUsersAndSubTemplates) {
    // Even with no users the text "users:" is followed by two zero bytes. User ids, when there are
    // any, come after those.
    EXPECT_EQ(attribute::share_with_users({}), (Bytes{0x75, 0x73, 0x65, 0x72, 0x73, 0x3A, 0, 0}));
    // An empty sub-template is just its 12-byte header. The last field is the total length
    // including the header itself, hence 12 and not 0.
    EXPECT_EQ(*attribute::get_sub_template_buffer({}),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12}));
    auto sub = attribute::get_sub_template_buffer({Attribute(Kind::Token, true)});
    ASSERT_TRUE(sub);
    // One record is counted, and the total is 12 bytes of header plus 9 for the Token record, 21.
    EXPECT_EQ(*sub, (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 21, 0, 0, 0, 1, 0, 0, 0, 1, '1'}));
    // The whole sub-template becomes the value of an ordinary record with id 0x40000211, so its
    // length field repeats the total of 21.
    auto record = attribute::get_wrap_template_attribute(*sub);
    ASSERT_TRUE(record);
    EXPECT_EQ(Bytes(record->begin(), record->begin() + 8),
              (Bytes{0x40, 0, 0x02, 0x11, 0, 0, 0, 21}));
    // An attribute that cannot be written on its own cannot be written inside a sub-template
    // either, and the error says that the conversion failed.
    EXPECT_EQ(
        attribute::get_sub_template_buffer({Attribute(Kind::SignRecover, true)}).error().variant(),
        attribute::SubTemplateAttributeRequestError::Variant::AttributeConversion);
}

TEST(AttributeDecoding, NumberTextAndBooleans) {
    // A leading plus sign and leading zeros are accepted: "+17" is 17 and "0042" is 42.
    EXPECT_EQ(*attribute::u32_from_ascii_bytes(Bytes{0x2B, 0x31, 0x37}), 17u);
    EXPECT_EQ(*attribute::u32_from_ascii_bytes(Bytes{0x30, 0x30, 0x34, 0x32}), 42u);
    // Nothing is trimmed. A space on either side, a closing zero, a minus sign and a plus without
    // digits are all invalid digits.
    const Bytes bad[] = {{'1', ' '}, {'1', 0}, {' ', '1'}, {'-', '1'}, {'+'}};
    for (const auto& value : bad) {
        EXPECT_EQ(attribute::u32_from_ascii_bytes(value).error().message(),
                  "The String provided could not be converted to this attribute due to invalid "
                  "digit found in string");
    }
    // Empty data is reported as a wrong size, not as text that cannot be parsed.
    EXPECT_EQ(attribute::u32_from_ascii_bytes(Bytes{}).error().kind(),
              attribute::CopyAttributeError::Kind::DataWrongSize);
    // The digits are valid, but 256 is one more than eight bits can hold, so the message differs
    // from the one for bad digits.
    EXPECT_EQ(attribute::u8_from_ascii_bytes(text("256")).error().message(),
              "The String provided could not be converted to this attribute due to number too "
              "large to fit in target type");
    // 0xC3 starts a two-byte UTF-8 sequence that the data does not finish, so the text is
    // incomplete. 0xFF in the next check can never start a sequence and is invalid instead. Both
    // are found before the digits are judged.
    EXPECT_EQ(attribute::u8_from_ascii_bytes(Bytes{0x31, 0xC3}).error().message(),
              "The String provided could not be converted to this attribute due to incomplete "
              "utf-8 byte sequence from index 1");
    EXPECT_EQ(attribute::u8_from_ascii_bytes(Bytes{0xFF, 0x31}).error().message(),
              "The String provided could not be converted to this attribute due to invalid utf-8 "
              "sequence of 1 bytes from index 0");
    // A flag must be exactly one byte, so even a correct '1' followed by a zero is refused.
    EXPECT_EQ(attribute::bool_from_ascii(Bytes{0x31, 0}, Kind::Token).error().kind(),
              attribute::CopyAttributeError::Kind::DataWrongSize);
    // The character '2' is neither '0' nor '1'. The message shows its byte value, 50, not the
    // character.
    EXPECT_EQ(attribute::bool_from_ascii(Bytes{0x32}, Kind::Token).error().message(),
              "The data provided by the HSM, 50, was not expected.");
}

TEST(AttributeDecoding, ValuesRebuiltPerKind) {
    // The read id of the kind is turned back into an attribute, which then receives the value. The
    // id table is thus tested in both directions, and only kinds that have a read id can be used
    // here.
    const auto build = [](Kind kind, Bytes value) {
        return attribute::build_attribute_with_value(
            *attribute::get_attribute_from_id(*attrs::kind_info(kind).read_id), value);
    };
    // Closing zeros are dropped from an Id, while the Label below keeps its zero as a third
    // character.
    EXPECT_EQ(*build(Kind::Id, {1, 2, 0, 0}), Attribute(Kind::Id, Bytes{1, 2}));
    EXPECT_EQ(*build(Kind::Label, {0x6B, 0x31, 0}), Attribute(Kind::Label, std::string("k1\0", 3)));
    EXPECT_EQ(*build(Kind::ObjectClass, text("3")),
              Attribute(Kind::ObjectClass, ObjectClass::PrivateKey));
    // Two kinds of refusal: 1 is a known class that is not supported, 7 is no class at all. Key
    // types 19 and 20 below are told apart in the same way.
    EXPECT_EQ(build(Kind::ObjectClass, text("1")).error().message(),
              "The object id (1) supplied to the function is unsupported.");
    EXPECT_EQ(build(Kind::ObjectClass, text("7")).error().message(),
              "The object class id (7) supplied to the function is invalid.");
    EXPECT_EQ(build(Kind::KeyType, text("19")).error().message(),
              "The key type id (19) supplied to the function is unsupported.");
    EXPECT_EQ(build(Kind::KeyType, text("20")).error().message(),
              "The key type id (20) supplied to the function is invalid.");
    // Twelve digits are too long for a key type, and the size check reports that before any number
    // is read.
    EXPECT_EQ(build(Kind::KeyType, Bytes(12, '1')).error().kind(),
              attribute::CopyAttributeError::Kind::DataWrongSize);
    // Neither id leads to an attribute that can be read. 0x80000000 occurs only in templates,
    // where it marks the user and quorum records.
    EXPECT_FALSE(attribute::get_attribute_from_id(0x181));
    EXPECT_FALSE(attribute::get_attribute_from_id(0x80000000));
    // The id is recognised although writing this kind is refused. The value false is only a
    // placeholder until the data is filled in.
    EXPECT_EQ(*attribute::get_attribute_from_id(0x109), Attribute(Kind::SignRecover, false));
    // The HSM gives a curve number in the field that holds the modulus size for RSA: 415 stands
    // for P-256. An RSA size such as 2048 is not a curve and must be refused.
    EXPECT_EQ(attribute::ec_curve_id_from_modulus_bits(415)->value(),
              attribute::CurveId::Prime256v1);
    EXPECT_EQ(attribute::ec_curve_id_from_modulus_bits(2048).error().kind(),
              kestrion_utils::conversion::ConversionError::Kind::InvalidEnumValue);
}

// ---- templates ----------------------------------------------------------------------------

TEST(KeyTemplates, AccessShareUsersAndRewrites) {
    using key_mgmt::template_::from_attributes_to_template;
    using key_mgmt::template_::get_template_buffer;
    // The access record, id 0x171 with the value '1', is added to every template that is not
    // shared. An empty attribute list therefore still gives one record and a count of 1.
    const Bytes access1 = {0, 0, 1, 0x71, 0, 0, 0, 1, 0x31};
    auto empty = from_attributes_to_template({}, {}, std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->buffer, access1);
    EXPECT_EQ(empty->count, 1u);

    auto shared = get_template_buffer({}, std::vector<std::uint16_t>{5, 7});
    ASSERT_TRUE(shared);
    // With users the access value becomes '3' and a second record, 0x80000000, lists them. Its
    // length is 6 for "users:", 2 zero bytes and 2 for each id, so two users make 12. The zero
    // bytes are not a count: they stay zero here too.
    EXPECT_EQ(*shared, concat({{0, 0, 1, 0x71, 0, 0, 0, 1, 0x33},
                               {0x80, 0, 0, 0, 0, 0, 0, 0x0C},
                               text("users:"),
                               {0, 0, 0, 5, 0, 7}}));
    // 254 users are the most a template takes, and 255 are refused with an error of their own.
    EXPECT_TRUE(get_template_buffer({}, std::vector<std::uint16_t>(254, 1)));
    EXPECT_EQ(get_template_buffer({}, std::vector<std::uint16_t>(255, 1)).error().kind(),
              key_mgmt::template_::AttributesToBufferError::Kind::InvalidShareUserValue);

    // The encoded curve name of P-256 is not sent. It is replaced by a record with id 0x121, the
    // one used for ModulusBits, holding the curve number as the text "415".
    const Bytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    auto ec = get_template_buffer({Attribute(Kind::EcParams, p256)}, std::nullopt);
    ASSERT_TRUE(ec);
    EXPECT_EQ(Bytes(ec->begin(), ec->begin() + 11),
              concat({{0, 0, 1, 0x21, 0, 0, 0, 3}, text("415")}));
    // A well-formed name that matches no known curve is refused, since there is no number to send
    // for it.
    EXPECT_EQ(get_template_buffer({Attribute(Kind::EcParams, Bytes{6, 1, 1})}, std::nullopt)
                  .error()
                  .kind(),
              key_mgmt::template_::AttributesToBufferError::Kind::InvalidAttribute);

    // An uncompressed point, 0x04 and two 32-byte halves, goes out unchanged under id 0x120. The
    // filler bytes are accepted, so the template step does not check that the point lies on the
    // curve.
    Bytes point(65, 0xAB);
    point[0] = 0x04;
    auto modulus = get_template_buffer({Attribute(Kind::EcPoint, point)}, std::nullopt);
    EXPECT_EQ(Bytes(modulus->begin(), modulus->begin() + 8), (Bytes{0, 0, 1, 0x20, 0, 0, 0, 65}));

    // The bytes 1, 0, 1 are 65537 and are written as five decimal digits. The RSA private key
    // import uses four binary bytes instead.
    auto exponent =
        get_template_buffer({Attribute(Kind::PublicExponent,
                                       kestrion_core::BigEndianUnsignedBigInteger(Bytes{1, 0, 1}))},
                            std::nullopt);
    EXPECT_EQ(Bytes(exponent->begin(), exponent->begin() + 13),
              concat({{0, 0, 1, 0x22, 0, 0, 0, 5}, text("65537")}));
    // Five bytes, 0x100000001, exceed 32 bits. The exponent is refused rather than cut down to 1.
    EXPECT_FALSE(get_template_buffer(
        {Attribute(Kind::PublicExponent,
                   kestrion_core::BigEndianUnsignedBigInteger(Bytes{1, 0, 0, 0, 1}))},
        std::nullopt));

    // Both quorum values use id 0x80000000 and differ only by the text in front. The number is one
    // byte after "m_value2:" and four bytes after "m_value:", so the lengths are 9 + 1 = 10 and 8
    // + 4 = 12.
    auto quorum = get_template_buffer({Attribute::number(Kind::UseKeyQuorumValue, 2),
                                       Attribute::number(Kind::ManageKeyQuorumValue, 2)},
                                      std::nullopt);
    EXPECT_EQ(Bytes(quorum->begin(), quorum->begin() + 18),
              concat({{0x80, 0, 0, 0, 0, 0, 0, 10}, text("m_value2:"), {2}}));
    // The first record takes 8 + 10 = 18 bytes, so the second begins there and ends at 18 + 8 + 12
    // = 38.
    EXPECT_EQ(Bytes(quorum->begin() + 18, quorum->begin() + 38),
              concat({{0x80, 0, 0, 0, 0, 0, 0, 12}, text("m_value:"), {0, 0, 0, 2}}));

    auto start = get_template_buffer({Attribute(Kind::StartDate, attrs::DateTime{})}, std::nullopt);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().kind(),
              key_mgmt::template_::AttributesToBufferError::Kind::InvalidAttribute);
    // The outer error says only that some attribute was bad. The reason is in the inner error,
    // which must be an AttributeRequestError for this cast to give a usable pointer.
    EXPECT_EQ(dynamic_cast<const attribute::AttributeRequestError*>(start.error().inner())->kind(),
              attribute::AttributeRequestError::Kind::UnsupportedAttribute);

    // The count is three attributes, two sub-templates and the access record. The empty
    // UnwrapTemplate counts as well: naming a sub-template is enough to get a record for it.
    key_mgmt::template_::SubTemplates subs;
    subs[kestrion_core::objects::SubTemplateAttribute::WrapTemplate] = {
        Attribute(Kind::Token, true)};
    subs[kestrion_core::objects::SubTemplateAttribute::UnwrapTemplate] = {};
    auto full = from_attributes_to_template(
        {Attribute(Kind::Token, true), Attribute(Kind::Sign, true), Attribute(Kind::Verify, false)},
        std::move(subs), std::nullopt);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->count, 6u);
}

// ---- get and set attribute ----------------------------------------------------------------

TEST(GetAttribute, RequestsSizedByKind) {
    using namespace attribute::get_attribute;
    struct Case {
        Attribute kind;
        std::uint32_t id;
        std::uint32_t room;
    };
    const Case cases[] = {{Attribute(Kind::Token, false), 0x1, 1},
                          {Attribute(Kind::Label, std::string()), 0x3, 128}};
    for (const auto& c : cases) {
        auto request = create_get_attribute_request(kSession, 0x1234, c.kind);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->header().opcode, 0x13);
        Bytes id(4);
        bo::put_be32(id, 0, c.id);
        // The body has the 8-byte key handle directly followed by the 4-byte attribute id, both
        // big-endian. Only the kind of the attribute matters here, and the value it carries is a
        // placeholder.
        EXPECT_TRUE(body_contains(*request, concat({{0, 0, 0, 0, 0, 0, 0x12, 0x34}, id})));
    }
    EXPECT_EQ(create_get_attribute_request(kSession, 1, Attribute(Kind::SignRecover, true))
                  .error()
                  .variant(),
              CreateGetAttributeRequestError::Variant::UnsupportedAttribute);
}

TEST(GetAttribute, ReplyChecks) {
    using namespace attribute::get_attribute;
    using RV = GetAttributeResponseError::Variant;
    // Declared length and carried bytes are set apart from each other, so a test can make them
    // disagree in either direction.
    const auto value_reply = [](std::uint32_t length, std::size_t carried) {
        Bytes payload = response_header(0);
        append_be32(payload, length);
        payload.resize(payload.size() + carried, 0x41);
        return reply(0, payload);
    };
    // Header and length field together take 20 bytes, so 19 cannot be parsed.
    auto short_reply = process_get_attribute_response(reply(0, Bytes(19)));
    EXPECT_EQ(short_reply.error().message(),
              "Response header could not be parsed due to Response is 19 bytes, but expected at "
              "least 20 bytes.");
    // Fewer bytes than declared are an error. More are allowed, as the next check shows: of 12
    // carried bytes, the 10 declared ones are returned.
    EXPECT_EQ(process_get_attribute_response(value_reply(10, 8)).error().message(),
              "Expected attribute data to be 10 bytes, but was 8 bytes.");
    EXPECT_EQ(process_get_attribute_response(value_reply(10, 12))->size(), 10u);
    // The payload is empty, so the outer code must be looked at before the length. 183 then tells
    // the caller to offer a larger buffer, while a parse error would not.
    EXPECT_EQ(process_get_attribute_response(reply(183, {})).error().variant(),
              RV::DataBufferTooSmall);
    // The outer code is 0 and the failure, 5, is only in the header inside the payload. A good
    // outer code is not enough.
    Bytes failed = response_header(5);
    append_be32(failed, 0);
    EXPECT_EQ(process_get_attribute_response(reply(0, failed)).error().variant(),
              RV::HsmOperationFailed);
}

TEST(GetAttribute, SubTemplateRead) {
    using namespace attribute::get_attribute;
    // Writes only the record count, at offset 4 of the 12-byte header. The total length at offset
    // 8 stays zero and the read still succeeds, so the count alone steers the parser.
    const auto sub = [](std::initializer_list<Bytes> records, std::uint32_t count) {
        Bytes out(12, 0);
        bo::put_be32(out, 4, count);
        for (const auto& r : records) {
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    };
    const Bytes token = {0, 0, 0, 1, 0, 0, 0, 1, '1'};
    const Bytes unknown = {0, 0, 0x0F, 0xFF, 0, 0, 0, 1, '1'};
    const Bytes bad_bool = {0, 0, 1, 8, 0, 0, 0, 1, 32};
    // An unknown id makes the whole read fail, even though the Token record before it was fine.
    EXPECT_EQ(build_template_from(sub({token, unknown}, 2)).error().variant(),
              BuildTemplateError::Variant::UnexpectedHsmAttribute);
    // A bad value in a known record spoils only its own entry. The caller gets two entries, the
    // first with its value and the second with an error, and must check each of them.
    auto entries = build_template_from(sub({token, bad_bool}, 2));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ(*(*entries)[0], Attribute(Kind::Token, true));
    EXPECT_EQ((*entries)[1].error().kind(), attribute::CopyAttributeError::Kind::InvalidBoolean);
    // The count promises two records, but nothing is left after the first. The parser finds that
    // out when it looks for the next 8-byte record header.
    EXPECT_EQ(build_template_from(sub({token}, 2)).error().message(),
              "HSM response could not be interpreted due to Wanted to consume 8 bytes to get "
              "attribute header, but was only 0 bytes left.");
    // Eleven bytes cannot hold the 12-byte sub-template header.
    EXPECT_EQ(build_template_from(Bytes(11)).error().variant(),
              BuildTemplateError::Variant::DataMalformed);
}

TEST(SetAttribute, BinaryValues) {
    using namespace attribute::set_attribute;
    struct Case {
        Attribute attribute;
        Bytes record;  // id, length, value as the builder lays them
    };
    // Unlike in templates, numbers are binary here: ModulusBits as four bytes and Size as eight,
    // big-endian. These and the flag are followed by a zero that is counted in the length, giving
    // 5, 9 and 2. The label of 127 characters gets no such zero.
    const Case cases[] = {
        {Attribute(Kind::Decrypt, true), {0, 0, 1, 5, 0, 0, 0, 2, 0x31, 0}},
        {Attribute::number(Kind::ModulusBits, 2048), {0, 0, 1, 0x21, 0, 0, 0, 5, 0, 0, 8, 0, 0}},
        {Attribute::number(Kind::Size, 16),
         {0, 0, 1, 0x61, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0x10, 0}},
        {Attribute(Kind::Label, std::string(127, 'a')),
         concat({{0, 0, 0, 3, 0, 0, 0, 127}, Bytes(127, 'a')})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute.debug());
        auto request = create_request(kSession, 9, c.attribute);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->header().opcode, 0x15);
        const Bytes& body = request->payload();
        // The record is the last thing in the body, so comparing the tail checks id, length and
        // value together and also shows that nothing follows them.
        EXPECT_EQ(Bytes(body.end() - static_cast<std::ptrdiff_t>(c.record.size()), body.end()),
                  c.record);
    }
    // 127 characters are accepted above and 128 are refused, which fixes the limit. The message
    // quotes the whole value.
    EXPECT_EQ(create_request(kSession, 9, Attribute(Kind::Label, std::string(128, 'a')))
                  .error()
                  .message(),
              "Value of attribute Label(\"" + std::string(128, 'a') +
                  "\") with length 128 is too large for SetAttribute of ORVO.");
    auto certificate =
        create_request(kSession, 9, Attribute(Kind::ObjectClass, ObjectClass::Certificate));
    EXPECT_EQ(certificate.error().message(), "Unsupported Object Class Certificate");
    EXPECT_EQ(
        create_request(kSession, 9, Attribute::number(Kind::SecurityLevel, 2)).error().variant(),
        RequestError::Variant::UnsupportedAttribute);
}

// ---- search -------------------------------------------------------------------------------

Bytes find_reply(std::uint32_t found, std::size_t carried) {
    // The layout is the 16-byte header, the number found, four zero bytes and the handles,
    // starting at byte 24. The number found and the handles carried are separate, so replies that
    // disagree with themselves can be made.
    Bytes payload = response_header(0);
    append_be32(payload, found);
    append_be32(payload, 0);
    for (std::size_t i = 0; i < carried; ++i) {
        append_be64(payload, 0x100 + i);
    }
    return payload;
}

TEST(FindObjects, RequestsAndReplies) {
    using namespace find::find_objects;
    auto request = create_find_objects_from_index_request(
        kSession, 3, {Attribute(Kind::Token, true)}, std::nullopt);
    ASSERT_TRUE(request);
    // Without a limit from the caller, 1100 handles are asked for. The figure is returned beside
    // the request because the reply parser needs the same maximum.
    EXPECT_EQ(request->second, 1100u);
    EXPECT_EQ(request->first.header().opcode, 0xCD);
    // The search template gets the access record too: the Token record is directly followed by the
    // start of id 0x171.
    EXPECT_TRUE(body_contains(request->first, {0, 0, 0, 1, 0, 0, 0, 1, '1', 0, 0, 1, 0x71}));
    auto by_handle = create_find_key_by_handle_request(kSession, 0x2000000001ULL);
    ASSERT_TRUE(by_handle);
    EXPECT_EQ(by_handle->header().opcode, 0xBF);
    // This handle needs more than 32 bits. Finding all eight bytes shows that the request does not
    // cut it down.
    EXPECT_TRUE(body_contains(*by_handle, {0, 0, 0, 0x20, 0, 0, 0, 1}));

    // Code 183 is no failure in a search. The page is full and more objects may exist, so the 1100
    // handles that did arrive must be returned.
    EXPECT_EQ(process_find_objects_response(reply(183, find_reply(1100, 1100)), 1100)->size(),
              1100u);
    // 5000 objects were found, but only the 1100 asked for are returned. Without that cap the
    // parser would look for handles beyond the end of the reply.
    EXPECT_EQ(process_find_objects_response(reply(0, find_reply(5000, 1100)), 1100)->size(), 1100u);
    // Ten handles are carried, but only three are reported as found. The rest is left-over room
    // and must not be returned.
    auto three = process_find_objects_response(reply(0, find_reply(3, 10)), 1100);
    EXPECT_EQ(*three, (std::vector<std::uint64_t>{0x100, 0x101, 0x102}));
    EXPECT_TRUE(process_find_objects_response(reply(0, find_reply(0, 0)), 1100)->empty());
    EXPECT_EQ(process_find_objects_response(reply(0, Bytes(23)), 1100).error().variant(),
              FV::HsmResponseProcessing);
    // Two handles need 16 bytes and only 15 follow the 24 fixed ones, so the reply is refused
    // instead of giving back one handle.
    Bytes short_handles = find_reply(2, 0);
    short_handles.resize(24 + 15);
    EXPECT_EQ(process_find_objects_response(reply(0, short_handles), 1100).error().variant(),
              FV::HsmResponseProcessing);
    // Any other code counts as a real failure. It must be reported as such, not as a short reply,
    // even though the payload is empty.
    EXPECT_NE(process_find_objects_response(reply(5, {}), 1100).error().variant(),
              FV::HsmResponseProcessing);
}

TEST(FindAllKeys, PagesOf980) {
    using namespace find::find_all_keys;
    auto request = create_find_all_keys_request(kSession, 980);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header().opcode, 0xCE);
    // The vendor builder refuses this start index, and its own return code is passed on in the
    // message.
    EXPECT_EQ(create_find_all_keys_request(kSession, 102400).error().message(),
              "Unhandled return code received from orvo_api. Code: 4000021C.");

    // Builds a page of fixed size: 24 bytes and then 980 entries of 9, 8844 in all. An entry is an
    // 8-byte handle and one more byte, 0xEE here, which the parser must step over.
    const auto page = [](std::uint32_t code, std::initializer_list<std::uint64_t> handles) {
        Bytes payload = response_header(code);
        append_be32(payload, static_cast<std::uint32_t>(handles.size()));
        append_be32(payload, 0);
        for (std::uint64_t h : handles) {
            append_be64(payload, h);
            payload.push_back(0xEE);
        }
        payload.resize(24 + 980 * 9, 0);
        return payload;
    };
    // Three entries are counted, but the one with handle 0 is left out of the result. A caller can
    // therefore get fewer handles than the page reports.
    EXPECT_EQ(*process_find_all_keys_response(reply(0, page(0, {7, 0, 9}))),
              (std::vector<std::uint64_t>{7, 9}));
    EXPECT_TRUE(process_find_all_keys_response(reply(0, page(0, {})))->empty());
    // The length of a page is checked even when it lists no keys, so one missing byte is an error.
    Bytes short_page = page(0, {});
    short_page.pop_back();
    EXPECT_EQ(process_find_all_keys_response(reply(0, short_page)).error().variant(),
              FV::HsmResponseProcessing);
    // As in the object search, 183 comes with usable handles and counts as success, while code 5
    // does not.
    EXPECT_TRUE(process_find_all_keys_response(reply(0, page(183, {4}))));
    EXPECT_FALSE(process_find_all_keys_response(reply(0, page(5, {4}))));
}

// ---- key information, deletion, sharing, tombstones, public keys ------------------------------

TEST(KeyObjectRequests, HandlesBeyondTheShortFieldAreRefused) {
    constexpr std::uint64_t fits = key_mgmt::kMaxShortKeyHandle;
    // The field has 27 bits, so the largest handle is 2^27 - 1 = 134217727. Adding 1 + 0x1234
    // gives 134222388, whose lowest 27 bits are 0x1234. Without the check, a delete meant for one
    // key would hit another.
    constexpr std::uint64_t aliased = fits + 1 + 0x1234;  // would reach key 0x1234
    // The largest handle must pass in all four requests, and the next group shows all four
    // refusing the aliased one, so the limit is the same everywhere.
    EXPECT_TRUE(key_mgmt::key_info::create_request(kSession, fits));
    EXPECT_TRUE(key_mgmt::delete_object::create_delete_object_request(kSession, fits));
    EXPECT_TRUE(tombstone_object::create_tombstone_object_request(kSession, fits));
    EXPECT_TRUE(key_mgmt::share_key::create_request(kSession, fits, {1}, false));
    EXPECT_EQ(key_mgmt::key_info::create_request(kSession, aliased).error().variant_name(),
              "HandleTooLarge");
    EXPECT_EQ(
        key_mgmt::delete_object::create_delete_object_request(kSession, aliased).error().message(),
        "Key handle 134222388 does not fit the request's 27-bit key handle field.");
    EXPECT_EQ(
        tombstone_object::create_tombstone_object_request(kSession, aliased).error().variant_name(),
        "HandleTooLarge");
    EXPECT_EQ(
        key_mgmt::share_key::create_request(kSession, aliased, {1}, true).error().variant_name(),
        "HandleTooLarge");
}

TEST(KeyObjectRequests, OpcodesAndShareChecks) {
    // Each request has its own opcode, and mixing them up would be serious: 0x10 only reads, while
    // 0x11 deletes.
    EXPECT_EQ(key_mgmt::key_info::create_request(kSession, 5)->header().opcode, 0x10);
    EXPECT_EQ(key_mgmt::delete_object::create_delete_object_request(kSession, 5)->header().opcode,
              0x11);
    EXPECT_EQ(tombstone_object::create_tombstone_object_request(kSession, 5)->header().opcode,
              0x2D);
    auto share = key_mgmt::share_key::create_request(kSession, 5, {5, 7}, false);
    ASSERT_TRUE(share);
    EXPECT_EQ(share->header().opcode, 0x12);
    // After "users:" come two zero bytes, a one-byte count of 2 and the ids as 16-bit numbers. The
    // user record of a template has no such count, so the two layouts are not interchangeable.
    EXPECT_TRUE(body_contains(*share, concat({text("users:"), {0, 0, 2, 0, 5, 0, 7}})));
    using SV = key_mgmt::share_key::RequestError::Variant;
    // Sharing with nobody is refused, not treated as a request that does nothing.
    EXPECT_EQ(key_mgmt::share_key::create_request(kSession, 5, {}, false).error().variant(),
              SV::InvalidUserCount);
    // Nine users fit the one-byte count but are still refused, with InternalError. 256 do not fit
    // the byte at all and fail in the conversion to u8.
    EXPECT_EQ(
        key_mgmt::share_key::create_request(kSession, 5, std::vector<std::uint16_t>(9, 1), false)
            .error()
            .variant(),
        SV::InternalError);
    EXPECT_EQ(
        key_mgmt::share_key::create_request(kSession, 5, std::vector<std::uint16_t>(256, 1), false)
            .error()
            .variant(),
        SV::TypeConversionTou8);
    // Deleting and tombstoning return no data, so an empty payload is a success and only the code
    // decides.
    EXPECT_TRUE(key_mgmt::delete_object::get_delete_object_response(reply(0, {})));
    EXPECT_TRUE(tombstone_object::process_tombstone_object_response(reply(0, {})));
    EXPECT_FALSE(tombstone_object::process_tombstone_object_response(reply(5, {})));
}

// The layout after the header is the word count, the users byte, two zero bytes, eight 32-bit
// words, the owner, seven shared users and the m value. All the words and users are present
// whatever the counts say, so the tests show how the counts select from them.
Bytes key_info_reply(std::uint8_t count, std::uint8_t users, bool with_m = true) {
    Bytes payload = response_header(0);
    payload.push_back(count);
    payload.push_back(users);
    payload.resize(payload.size() + 2, 0);
    for (std::uint32_t i = 1; i <= 8; ++i) {
        append_be32(payload, i);
    }
    append_be16(payload, 3);  // owner
    for (std::uint16_t i = 10; i < 17; ++i) {
        append_be16(payload, i);
    }
    if (with_m) {
        payload.push_back(2);
    }
    return payload;
}

TEST(KeyInfo, ReplyParsing) {
    using key_mgmt::key_info::process_response;
    // The high four bits of the users byte count the owner as well. 0x10 is the owner alone, so no
    // shared users are returned although seven ids are in the reply. The word count of 3 selects
    // the first three words.
    auto owner_only = process_response(reply(0, key_info_reply(3, 0x10)));
    ASSERT_TRUE(owner_only);
    EXPECT_EQ(owner_only->owner, 3);
    EXPECT_TRUE(owner_only->shared_users.empty());
    EXPECT_EQ(owner_only->words, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(owner_only->m_value, 2);
    // With 0x0F the high four bits are 0, which leaves not even an owner. The reply is refused,
    // since counting the shared users as 0 - 1 would go wrong.
    EXPECT_EQ(process_response(reply(0, key_info_reply(3, 0x0F))).error().variant(),
              FV::HsmResponseProcessing);
    // Both counts are more than the reply can hold. 200 words are capped at 8, and 0x95 means an
    // owner and eight others, capped at the seven places there are. The low four bits, 5, are
    // returned separately.
    auto nine = process_response(reply(0, key_info_reply(200, 0x95)));
    ASSERT_TRUE(nine);
    EXPECT_EQ(nine->shared_users.size(), 7u);
    EXPECT_EQ(nine->words.size(), 8u);
    EXPECT_EQ(nine->low_nibble, 5);
    // Leaving out the last byte, the m value, makes the reply too short.
    EXPECT_EQ(process_response(reply(0, key_info_reply(3, 0x10, false))).error().variant(),
              FV::HsmResponseProcessing);
}

TEST(ExportPublicKey, Replies) {
    using namespace export_public_key;
    // The key handle comes first and the session second, the reverse of the other builders. Both
    // are plain integers, so the compiler may not notice if they are swapped.
    auto request = create_export_public_key_request(0x1234, kSession);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header().opcode, 0x1F);
    // A declared length of 0 gives an empty key and no error, so a caller that needs a key has to
    // check for that.
    EXPECT_TRUE(process_export_public_key_response(reply(0, response_header(0, 0, 0, 0)))->empty());
    // 300 bytes are declared in the header and 200 follow it. The message gives the carried length
    // without the 16 header bytes.
    Bytes too_short = response_header(0, 0, 0, 300);
    too_short.resize(16 + 200);
    EXPECT_EQ(process_export_public_key_response(reply(0, too_short)).error().message(),
              "IE000: HSM reported the response was 300 bytes, but the response was only 200 "
              "bytes long.");
    EXPECT_EQ(process_export_public_key_response(reply(0, Bytes(15))).error().message(),
              "IE000: Expected at least 16 bytes, but only received 15.");
}

// ---- get all attributes --------------------------------------------------------------------

Bytes get_all_reply(std::initializer_list<Bytes> records) {
    // The records start at byte 32: 16 of header, 8 of zeros, the record count and 4 more zeros.
    Bytes payload = response_header(0);
    payload.resize(payload.size() + 8, 0);
    append_be32(payload, static_cast<std::uint32_t>(records.size()));
    append_be32(payload, 0);
    for (const auto& r : records) {
        payload.insert(payload.end(), r.begin(), r.end());
    }
    return payload;
}

// Values are raw bytes here, not text. A length can be given that differs from the bytes really
// written, to see which of the two the parser follows.
Bytes record(std::uint32_t id, Bytes value, std::optional<std::uint32_t> length = std::nullopt) {
    Bytes out;
    append_be32(out, id);
    append_be32(out, length.value_or(static_cast<std::uint32_t>(value.size())));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

TEST(GetAllAttributes, RequestAndSizeReply) {
    using namespace attribute::get_all_attributes;
    // With a buffer size the opcode is 0x22, without one 0x21. The reply checks below pass the
    // same numbers in decimal, 34 and 33.
    auto sized = create_request(kSession, 5, true, 100);
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->header().opcode, 0x22);
    EXPECT_EQ(create_request(kSession, 5, false, 0)->header().opcode, 0x21);
    Bytes too_small = response_header(183);
    append_be32(too_small, 4500);
    // Here 183 is an answer, not an error: the four bytes after the header say how much room is
    // needed. The caller gets 4500 as a RequiredBufferSize and can ask again with that size.
    auto size = process_response(reply(183, too_small, 34));
    ASSERT_TRUE(size);
    EXPECT_EQ(std::get<RequiredBufferSize>(*size).size, 4500u);
    // The reply is well formed, but its opcode, 5, belongs to neither form of the request, so it
    // is refused.
    EXPECT_EQ(process_response(reply(0, get_all_reply({}), 5)).error().variant(),
              FV::HsmResponseProcessing);
}

TEST(GetAllAttributes, BinaryRecordsAndKeyTypeStep) {
    using namespace attribute::get_all_attributes;
    Bytes point(65, 0x11);
    point[0] = 0x04;
    // A real P-256 point: the generator.
    const Bytes gx = {0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6,
                      0xE5, 0x63, 0xA4, 0x40, 0xF2, 0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB,
                      0x33, 0xA0, 0xF4, 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96};
    const Bytes gy = {0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB,
                      0x4A, 0x7C, 0x0F, 0x9E, 0x16, 0x2B, 0xCE, 0x33, 0x57, 0x6B, 0x31,
                      0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};
    point = concat({{0x04}, gx, gy});
    // For an EC key, record 0x121 holds the curve number, not a modulus size. It comes as four
    // binary bytes here, where templates use text.
    Bytes ec_bits;
    append_be32(ec_bits, 415);
    // The Token record declares 4 bytes but carries one, and the records after it are still read
    // correctly. A flag therefore takes one byte whatever its length field says.
    auto ec = process_response(
        reply(0,
              get_all_reply({record(0x100, {3}), record(0x121, ec_bits), record(0x120, point),
                             record(0x1, {1}, 4), record(0x180, {6, 1}),
                             record(0x3, {0x6B, 0x31, 0, 0})}),
              33));
    ASSERT_TRUE(ec);
    const auto& data = std::get<KeyAttributeData>(*ec);
    EXPECT_EQ(data.unsupported_attribute_count, 1u);  // the EcParams record
    // EcParams and EcPoint come last although their records stood before Token. What 0x121 and
    // 0x120 mean depends on the key type, so they are settled after the other records. 415 becomes
    // the encoded P-256 name, the point gets the prefix 0x04, 0x41 for 65 bytes, and the label
    // loses its closing zeros.
    const std::vector<ReadAttribute> expected = {
        ReadAttribute(Kind::KeyType, std::optional<KeyType>(KeyType::Ec)),
        ReadAttribute(Kind::Token, true),
        ReadAttribute(Kind::Label, std::string("k1")),
        ReadAttribute(Kind::EcParams,
                      Bytes{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}),
        ReadAttribute(Kind::EcPoint, concat({{0x04, 0x41}, point})),
    };
    EXPECT_EQ(data.attributes, expected);

    // Key type 31 is no EC key, so records 0x121 and 0x120 have no meaning for it. Both are
    // counted as unsupported, and only the key type is left in the list.
    auto aes = process_response(reply(
        0, get_all_reply({record(0x100, {31}), record(0x121, ec_bits), record(0x120, {1, 2})}),
        33));
    EXPECT_EQ(std::get<KeyAttributeData>(*aes).unsupported_attribute_count, 2u);
    EXPECT_EQ(std::get<KeyAttributeData>(*aes).attributes.size(), 1u);

    // Class 1 is not supported, but it does not spoil the reply. The attribute is listed with an
    // empty value, whereas build_attribute_with_value gives an error for the same class.
    auto odd_class = process_response(reply(0, get_all_reply({record(0x0, {1})}), 33));
    ASSERT_TRUE(odd_class);
    EXPECT_EQ(std::get<KeyAttributeData>(*odd_class).attributes.front(),
              ReadAttribute(Kind::ObjectClass, std::optional<ObjectClass>()));
    // A flag that is neither 0 nor 1 makes the whole reply invalid, unlike the unsupported class
    // above.
    EXPECT_EQ(process_response(reply(0, get_all_reply({record(0x1, {2})}), 33)).error().variant(),
              FV::HsmResponseProcessing);
}

}  // namespace
}  // namespace orvo_marshaling
