// Extension documents: the exact request text, the strict response reader, attributes, base64 and
// feature names.
#include <gtest/gtest.h>
#include <server_ext_model/model.hpp>

#include <string>

namespace crvnx_tolvar_ext_model {
namespace {

using attributes::AttributeType;
using get_client_data::Feature;

// Pins the wire format from both sides. Requests are encoded and compared as whole strings, so key
// order, escapes and nulls all count; responses are given as literal JSON and checked for the
// decoded value or for refusal. Small helpers turn text into bytes, and some wrap a fragment in an
// otherwise valid response, so that a failure points to the fragment. The base64, version prefix
// and lossy text helpers are tested directly. The tests share no state and can run in any order.
std::string text_of(const Request& request) {
    auto bytes = encode_request(request).value();
    return std::string(bytes.begin(), bytes.end());
}

// Views the characters as bytes without copying, so the text must outlive the call. The expected
// is returned unopened so that tests can examine failures too.
std::expected<Response, CodecError> decode(std::string_view text) {
    return decode_response(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(ExtRequest, ExactDocuments) {
    EXPECT_EQ(
        text_of({"id-1", DestroyObjectRequest{5}}),
        R"({"request_id":"id-1","body":{"operation":"DestroyObject","parameters":{"object_id":5}}})");
    // An absent identifier, token or limit is written as null and an empty template as []; no key
    // is dropped.
    EXPECT_EQ(
        text_of({std::nullopt, FindObjectsRequest{}}),
        R"({"request_id":null,"body":{"operation":"FindObjects","parameters":{"template":[],"start_token":null,"max_items":null}}})");
    // GetClientData has no parameters but still writes the key with null, whereas the Unknown
    // request below leaves the key out.
    EXPECT_EQ(text_of({"i", GetClientDataRequest{}}),
              R"({"request_id":"i","body":{"operation":"GetClientData","parameters":null}})");
    EXPECT_EQ(text_of({"i", UnknownRequest{}}),
              R"({"request_id":"i","body":{"operation":"Unknown"}})");
    EXPECT_EQ(
        text_of({"i", GetAttributeValuesRequest{7, {AttributeType::Label, AttributeType::Id}}}),
        R"({"request_id":"i","body":{"operation":"GetAttributeValues","parameters":{"object_id":7,"attributes":["Label","Id"]}}})");
    const std::vector<Attribute> attributes{
        {AttributeType::Label, std::string("a\"\\/\x01\x7F\t")},
        {AttributeType::Token, true},
        {AttributeType::StartDate, std::int64_t{-1}},
        {AttributeType::Id, Bytes{1, 2, 3}},
        {AttributeType::ObjectClass, attributes::ObjectClass::Certificate},
        {AttributeType::Unknown, std::monostate{}}};
    EXPECT_EQ(text_of({"i", CreateObjectRequest{attributes}}),
              "{\"request_id\":\"i\",\"body\":{\"operation\":\"CreateObject\",\"parameters\":{"
              "\"attributes\":[{\"type\":\"Label\",\"value\":\"a\\\"\\\\/\\u0001\x7F\\t\"},"
              "{\"type\":\"Token\",\"value\":true},{\"type\":\"StartDate\",\"value\":-1},"
              "{\"type\":\"Id\",\"value\":\"AQID\"},{\"type\":\"ObjectClass\",\"value\":"
              "\"Certificate\"},{\"type\":\"Unknown\"}]}}}");
    // Invalid UTF-8 cannot be written.
    EXPECT_FALSE(
        encode_request({"i", CreateObjectRequest{{{AttributeType::Label, std::string("\xFF")}}}}));
}

TEST(ExtRequest, FreshIdentifiers) {
    auto a = encode_new_request(GetClientDataRequest{}).value();
    auto b = encode_new_request(GetClientDataRequest{}).value();
    // Asserted, not just expected, because the next line indexes into the string.
    ASSERT_EQ(a.request_id.size(), 36u);
    // Position 14 follows eight digits, a hyphen, four digits and a hyphen; it holds the UUID
    // version, 4 for random ones.
    EXPECT_EQ(a.request_id[14], '4');
    EXPECT_NE(a.request_id, b.request_id);
    std::string ta(a.json.begin(), a.json.end());
    std::string tb(b.json.begin(), b.json.end());
    // With both identifiers overwritten by 36 x's the two documents must be equal. This also
    // proves that the returned identifier is the one inside the JSON: if find() gave npos,
    // replace() would throw.
    EXPECT_EQ(ta.replace(ta.find(a.request_id), 36, 36, 'x'),
              tb.replace(tb.find(b.request_id), 36, 36, 'x'));
}

// The result may come before the operation that gives it its meaning, and both orders must decode
// alike. The third text also uses arrays in place of objects, an unknown top-level key and
// surrounding spaces.
TEST(ExtResponse, BodyKeyOrderAndUnknownOperations) {
    for (auto text :
         {R"({"request_id":"r","body":{"operation":"CreateObject","result":{"object_id":9}}})",
          R"({"request_id":"r","body":{"result":{"object_id":9},"operation":"CreateObject"}})",
          R"( {"body":["CreateObject",[9]],"x":[[[]]],"request_id":"r"} )"}) {
        auto response = decode(text).value();
        EXPECT_EQ(response.request_id, "r");
        EXPECT_EQ(std::get<CreateObjectResponse>(response.body).object_id, 9u) << text;
    }
    // An operation the model does not know is accepted with no result, with a result of any shape,
    // and when its name is written as a one-key object.
    for (auto text : {R"({"request_id":"r","body":{"operation":"Fly"}})",
                      R"({"request_id":"r","body":{"operation":"Fly","result":[1,{"a":2}]}})",
                      R"({"request_id":"r","body":{"result":5,"operation":{"Fly":null}}})"}) {
        auto response = decode(text);
        // The streamed error() is evaluated only when the assertion fails, which is exactly when
        // the expected holds an error.
        ASSERT_TRUE(response) << text << response.error().message;
        EXPECT_TRUE(std::holds_alternative<UnknownResponse>(response->body));
    }
}

// Each text breaks a rule: required keys must be present, known keys must not repeat even under an
// unknown operation, and nothing else may be inside or after the document where syntax forbids it.
// Identifiers must be unsigned integers that fit 64 bits; 18446744073709551616 is 2^64, one too
// many. Variants that carry data, such as DuplicateAttribute and Ok, are refused without it.
TEST(ExtResponse, StrictnessFailures) {
    for (
        auto text : {
            R"({"request_id":"r","body":{"operation":"CreateObject"}})",
            R"({"request_id":"r","body":{"operation":"Fly","operation":"Fly"}})",
            R"({"request_id":"r","body":{"result":null,"result":null,"operation":"DestroyObject"}})",
            R"({"body":{"operation":"DestroyObject","result":null}})",
            R"({"request_id":null,"body":{"operation":"DestroyObject","result":null}})",
            R"({"request_id":"r","request_id":"r","body":{"operation":"DestroyObject","result":null}})",
            R"({"request_id":"r","body":{"operation":"FindObjects","result":{"next_token":"t"}}})",
            R"({"request_id":"r","body":{"operation":"DestroyObject","result":{}}})",
            R"({"request_id":"r","body":{"operation":"DestroyObject","result":null}} x)",
            R"({"request_id":"r","body":{"operation":"CreateObject","result":{"object_id":-1}}})",
            R"({"request_id":"r","body":{"operation":"CreateObject","result":{"object_id":1.5}}})",
            R"({"request_id":"r","body":{"operation":"CreateObject","result":{"object_id":18446744073709551616}}})",
            R"({"request_id":"r","body":{"operation":"Error","result":{"kind":"DuplicateAttribute"}}})",
            R"({"request_id":"r","body":{"operation":"GetClientData","result":{"Err":"Other"}}})",
            R"({"request_id":"r","body":{"operation":"GetClientData","result":"Ok"}})",
            R"(["r"])",
        }) {
        EXPECT_FALSE(decode(text)) << text;
    }
    // An array is a legal form of a response, so a short one is reported by its element count and
    // not as a wrong type.
    EXPECT_EQ(decode(R"(["r"])").error().message,
              "invalid length 1, expected struct Response with 2 elements");
    EXPECT_EQ(decode(R"(5)").error().message,
              "invalid type: integer `5`, expected struct Response");
}

TEST(ExtResponse, UnitResultsAndFind) {
    EXPECT_TRUE(decode(R"({"request_id":"r","body":{"operation":"DestroyObject","result":null}})"));
    // An empty object or array passes as a unit result only because the result precedes the
    // operation here; StrictnessFailures has the same {} after the operation, and there it is
    // refused.
    EXPECT_TRUE(decode(R"({"request_id":"r","body":{"result":{},"operation":"DestroyObject"}})"));
    EXPECT_TRUE(
        decode(R"({"request_id":"r","body":{"result":[],"operation":"SetAttributeValues"}})"));
    // An unknown key inside the result is ignored, nested content included, and an absent
    // next_token reads as not set.
    auto find =
        decode(
            R"({"request_id":"r","body":{"operation":"FindObjects","result":{"object_handles":[1,2],"extra":{"deep":[1]}}}})")
            .value();
    const auto& page = std::get<FindObjectsResponse>(find.body);
    EXPECT_EQ(page.object_handles, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_FALSE(page.next_token);
    // An empty page can still carry a token, so an empty list alone does not mean that the search
    // has ended.
    auto next =
        decode(
            R"({"request_id":"r","body":{"operation":"FindObjects","result":{"object_handles":[],"next_token":"n"}}})")
            .value();
    EXPECT_EQ(std::get<FindObjectsResponse>(next.body).next_token, "n");
}

TEST(ExtResponse, ErrorKinds) {
    // The argument is raw JSON, so a plain kind needs its own quotes. A response that fails to
    // decode gives an empty optional, which lets the last check tell refusal from an Unknown kind.
    auto kind_of = [](std::string_view kind) {
        auto r = decode(
            std::string(R"({"request_id":"r","body":{"operation":"Error","result":{"kind":)") +
            std::string(kind) + "}}}");
        return r ? std::optional(std::get<ErrorResponse>(r->body).kind) : std::nullopt;
    };
    EXPECT_EQ(kind_of(R"("ThroughputLimitExceeded")")->kind,
              ErrorKind::Kind::ThroughputLimitExceeded);
    // A kind without data may be a bare string or a one-key object holding null.
    EXPECT_EQ(kind_of(R"({"ObjectNotFound":null})")->kind, ErrorKind::Kind::ObjectNotFound);
    // An unrecognised kind decodes as Unknown, so the response as a whole still succeeds.
    EXPECT_EQ(kind_of(R"("SomethingNew")")->kind, ErrorKind::Kind::Unknown);
    // "Nope" becomes Unknown and keeps its place, so the list is as long as the one sent.
    auto duplicate = kind_of(R"({"DuplicateAttribute":["Label","Nope"]})");
    ASSERT_TRUE(duplicate);
    EXPECT_EQ(duplicate->attributes,
              (std::vector<AttributeType>{AttributeType::Label, AttributeType::Unknown}));
    // This kind needs its attribute list, so the bare string form fails.
    EXPECT_FALSE(kind_of(R"("DuplicateAttribute")"));
}

TEST(ExtResponse, ClientData) {
    auto ok =
        decode(
            R"({"request_id":"r","body":{"operation":"GetClientData","result":{"Ok":{"allowed_features":["EcdsaVerify","Nope",{"AllowMldsa":null},"allowmldsa","Unknown"]}}}})")
            .value();
    const auto& result = std::get<GetClientDataResult>(ok.body);
    // Five entries in, five out: unknown names are kept as Unknown, not dropped. "allowmldsa"
    // shows that case matters, and the one-key object form gives the same feature as a string
    // would.
    EXPECT_EQ(result->allowed_features,
              (std::vector<Feature>{Feature::EcdsaVerify, Feature::Unknown, Feature::AllowMldsa,
                                    Feature::Unknown, Feature::Unknown}));
    auto err =
        decode(
            R"({"request_id":"r","body":{"operation":"GetClientData","result":{"Err":"ConfigFileNotFound"}}})")
            .value();
    // Decoding itself succeeded, or value() would have thrown; the failure reported by the other
    // side is held in the inner result.
    EXPECT_FALSE(std::get<GetClientDataResult>(err.body));
    // Leniency covers unknown names only: a number, an array, or a feature name with a non-null
    // payload fails the whole response.
    for (auto bad : {R"(3)", R"([])", R"({"EcdsaVerify":1})"}) {
        EXPECT_FALSE(decode(
            std::string(
                R"({"request_id":"r","body":{"operation":"GetClientData","result":{"Ok":{"allowed_features":[)") +
            bad + "]}}}}"))
            << bad;
    }
}

// Places one element in a GetAttributeValues response and returns the decoded entry by value,
// since the response is local. Decode errors are passed on so that a test can compare their
// message.
std::expected<MaybeAttribute, CodecError> read_back(std::string_view element) {
    auto r = decode(
        std::string(
            R"({"request_id":"r","body":{"operation":"GetAttributeValues","result":{"attributes":[)") +
        std::string(element) + "]}}}");
    if (!r) return std::unexpected(r.error());
    return std::get<GetAttributeValuesResponse>(r->body).attributes.at(0);
}

TEST(ExtAttributes, ReadBack) {
    // None carries just the attribute's type, so the entry holds an AttributeType instead of an
    // Attribute.
    EXPECT_EQ(std::get<AttributeType>(read_back(R"({"None":"Subject"})").value()),
              AttributeType::Subject);
    // The value comes first, though only the type tells that "bGFi" is base64 for the bytes of
    // "lab" and not plain text.
    EXPECT_EQ(std::get<Attribute>(read_back(R"({"Some":{"value":"bGFi","type":"Id"}})").value()),
              (Attribute{AttributeType::Id, Bytes{'l', 'a', 'b'}}));
    EXPECT_EQ(std::get<Attribute>(read_back(R"({"Some":{"type":"StartDate","value":-1}})").value()),
              (Attribute{AttributeType::StartDate, std::int64_t{-1}}));
    // The array form gives type and value by position. A certificate type name that is not
    // recognised becomes Unknown and does not fail.
    EXPECT_EQ(std::get<Attribute>(read_back(R"({"Some":["CertificateType","X509"]})").value()),
              (Attribute{AttributeType::CertificateType, attributes::CertificateType::Unknown}));
    EXPECT_EQ(
        std::get<Attribute>(
            read_back(R"({"Some":{"type":"ObjectClass","value":{"Certificate":null}}})").value()),
        (Attribute{AttributeType::ObjectClass, attributes::ObjectClass::Certificate}));
    // For an unknown type the value may be absent or have any shape, because there is no type to
    // check it against.
    for (auto unknown :
         {R"({"Some":{"type":"Colour"}})", R"({"Some":{"type":"Colour","value":[1]}})"}) {
        EXPECT_EQ(std::get<Attribute>(read_back(unknown).value()).type, AttributeType::Unknown);
    }
    // Known types are strict: the value is required, and neither 1 nor "true" is converted to a
    // boolean. In the last text the raw literal leaves \n to the JSON reader, which makes a line
    // break and so a fifth base64 character.
    for (auto bad :
         {R"({"Some":{"type":"Label"}})", R"({"Other":"Label"})", R"("None")",
          R"({"Some":{"type":"Token","value":1}})", R"({"Some":{"type":"Token","value":"true"}})",
          R"({"Some":{"type":"StartDate","value":1.5}})",
          R"({"Some":{"type":"Label","type":"Label","value":"x"}})",
          R"({"Some":{"type":"Id","value":"bGFi\n"}})"}) {
        EXPECT_FALSE(read_back(bad)) << bad;
    }
    EXPECT_EQ(read_back(R"({"Some":{"type":"Id","value":"QQ"}})").error().message,
              "Invalid base64 encoding");
}

TEST(ExtAttributes, Base64) {
    using namespace util::base64;
    EXPECT_EQ(encode(Bytes{'a', 'b', 'c'}), "YWJj");
    EXPECT_EQ(encode(Bytes{'a', 'b'}), "YWI=");
    EXPECT_EQ(encode(Bytes{'a'}), "YQ==");
    EXPECT_EQ(encode(Bytes{}), "");
    // Qualified because plain decode would find this file's response helper first; the using
    // directive makes the base64 names visible only from an outer scope.
    EXPECT_EQ(util::base64::decode("YWI="), (Bytes{'a', 'b'}));
    EXPECT_EQ(util::base64::decode(""), Bytes{});
    // In order: two lengths that are not multiples of four, two with non-zero unused bits, an
    // inner space, padding before the last group, a character of the URL alphabet, a trailing line
    // break, and padding in first place.
    for (auto bad : {"YWI", "YQ", "YR==", "YWJ=", "YW I", "YQ==YQ==", "Y-I=", "YWI=\n", "=QQQ"}) {
        EXPECT_FALSE(util::base64::decode(bad)) << bad;
    }
}

TEST(ExtEnvelope, ApiVersionPrefix) {
    // Four bytes, lowest first, and then the body unchanged.
    EXPECT_EQ(api_versioning::serialize_with_api_version(Bytes{'{', '}'}),
              (Bytes{1, 0, 0, 0, '{', '}'}));
}

}  // namespace
}  // namespace crvnx_tolvar_ext_model

namespace crvnx_tolvar_ext_model {
namespace {
TEST(ExtUtil, LossyText) {
    // 0xFF can start no sequence, 0xE2 0x82 is a three-byte sequence cut short by 'c', and 0xC3
    // 0xA9 is a complete character.
    const Bytes bytes{'a', 0xFF, 'b', 0xE2, 0x82, 'c', 0xC3, 0xA9};
    // The cut sequence yields one replacement, not two. The literal is split because a hex escape
    // takes in every hex digit after it, so "\xBD" directly followed by b or c would be read as
    // one longer escape.
    EXPECT_EQ(util::lossy_text(bytes),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD"
              "c\xC3\xA9");
}
}  // namespace
}  // namespace crvnx_tolvar_ext_model
