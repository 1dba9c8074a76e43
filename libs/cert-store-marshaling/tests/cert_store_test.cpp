// Certificate store messages: handles, attribute conversions, request documents and the mapping
// of every server reply to the operation's error.
#include <gtest/gtest.h>
#include <cert_store_marshaling/cert_store.hpp>

#include <chrono>
#include <string>

namespace cert_store_marshaling {
namespace {

using namespace std::chrono;
using kestrion_core::objects::AttributeKind;
using kestrion_core::objects::attributes::DateTime;
using kestrion_core::objects::attributes::Kind;
using kestrion_core::objects::attributes::Missing;
using kestrion_core::objects::attributes::Present;
using kestrion_core::objects::attributes::Unavailable;

// Turns the encoded bytes back into a string, so that the tests can compare a whole document or
// search it for a fragment.
std::string text(const EncodedRequest& request) {
    return std::string(request.json.begin(), request.json.end());
}

// Builds a server payload by pasting body unquoted into the envelope, so body must already be
// JSON. For example, id "req" and body "null" give {"request_id":"req","body":null}. Nothing is
// escaped, so id must not contain quotes or backslashes.
std::vector<std::uint8_t> reply(std::string_view id, std::string_view body) {
    const std::string text =
        "{\"request_id\":\"" + std::string(id) + "\",\"body\":" + std::string(body) + "}";
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

Attribute label(std::string value) {
    return Attribute(Kind::Label, std::move(value));
}

// A second Certificate type, used where a test needs a handle that is not an ExternalCertificate.
// Its reference is eight bytes long, the same length as the reference of an ExternalCertificate,
// so the two cannot be told apart by length.
class OtherCertificate final
    : public kestrion_core::objects::hashable::HashableBy<OtherCertificate, Certificate> {
  public:
    std::span<const std::uint8_t> object_reference() const override { return bytes_; }
    std::unique_ptr<Certificate> clone_box() const override {
        return std::make_unique<OtherCertificate>();
    }
    std::string debug() const override { return "other"; }
    // Feeds nothing to the hasher. That agrees with operator==, which treats all instances as
    // equal, because equal objects must hash alike.
    void hash_into(kestrion_core::objects::Hasher&) const {}
    friend bool operator==(const OtherCertificate&, const OtherCertificate&) { return true; }

  private:
    // Zero-filled storage behind object_reference(). The returned span points into this member, so
    // it must not outlive the object.
    std::array<std::uint8_t, 8> bytes_{};
};

// The reference is the object id as eight bytes with the most significant first, so id 1 ends in
// the byte 1. The debug form is 0x and sixteen digits, padded with zeros.
TEST(ExternalCertificate, ReferenceDebugEqualityAndHash) {
    const auto one = ExternalCertificate::from_object_id(1);
    // Begin and end come from two separate calls, so they form one range only if both spans view
    // the same stored bytes.
    EXPECT_EQ(
        std::vector<std::uint8_t>(one.object_reference().begin(), one.object_reference().end()),
        (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(one.debug(), "0x0000000000000001");
    // Each byte of this id differs from the others, so a swapped or dropped byte would change the
    // text. With id 1 alone, most positions are zero and could hide it.
    EXPECT_EQ(ExternalCertificate::from_object_id(0x0102030405060708).debug(),
              "0x0102030405060708");
    const auto copy = one.clone_box();
    EXPECT_TRUE(one.dyn_eq(*copy));
    // A hasher accumulates state, so each object gets its own. The results agree only if the
    // original and its clone feed in the same data.
    kestrion_core::objects::hashable::FnvHasher a;
    kestrion_core::objects::hashable::FnvHasher b;
    one.dyn_hash(a);
    copy->dyn_hash(b);
    EXPECT_EQ(a.finish(), b.finish());
    // The comparison takes any Certificate, so a different concrete type has to give false. The
    // next check covers the same type with a different id.
    EXPECT_FALSE(one.dyn_eq(OtherCertificate{}));
    EXPECT_FALSE(one.dyn_eq(ExternalCertificate::from_object_id(2)));
}

// The conversion returns an empty result for an attribute that the store's model cannot express.
// Here that holds for the private key class and for the key type, while the certificate type,
// dates and the token flag convert.
TEST(CertStoreUtil, CoreToModelAttributes) {
    namespace core = kestrion_core::objects;
    EXPECT_FALSE(
        util::core_to_model_attribute(Attribute(Kind::ObjectClass, core::ObjectClass::PrivateKey)));
    EXPECT_FALSE(util::core_to_model_attribute(Attribute(Kind::KeyType, core::KeyType::Rsa)));
    EXPECT_EQ(util::core_to_model_attribute(
                  Attribute(Kind::CertificateType, core::CertificateType::X509)),
              (model::Attribute{model::AttributeType::CertificateType,
                                model::attributes::CertificateType::X509PublicKeyCertificate}));
    // The model keeps whole seconds since 1970. The third field, 900000000, is dropped and not
    // rounded up, so the value stays 0.
    const DateTime start{sys_days(1970y / January / 1), 0, 900000000};
    EXPECT_EQ(util::core_to_model_attribute(Attribute(Kind::StartDate, start)),
              (model::Attribute{model::AttributeType::StartDate, std::int64_t{0}}));
    // The second field counts seconds within the day. Midnight on 1 March 2000 is day 11017, which
    // counts the leap day, and 11017 * 86400 = 951868800. The 3661 seconds, 1 h 1 min 1 s, are
    // added to that.
    const DateTime later{sys_days(2000y / March / 1), 3661, 0};
    EXPECT_EQ(std::get<std::int64_t>(
                  util::core_to_model_attribute(Attribute(Kind::EndDate, later))->value),
              951868800 + 3661);
    EXPECT_EQ(util::core_to_model_attribute(Attribute(Kind::Token, true)),
              (model::Attribute{model::AttributeType::Token, true}));
}

// Reading back has three outcomes: Present holds a converted attribute, Missing means that the
// store gave no value, and Unavailable means that a value came but cannot be expressed. The last
// two carry only the attribute kind.
TEST(CertStoreUtil, ReadBackValues) {
    using util::model_attribute_value_to_core_attribute_value;
    // Times before 1970 must round down to the day. Second -1 is the last second of 31 December
    // 1969, 86399; division that truncates towards zero would give day 0 and a negative second.
    const auto start = model_attribute_value_to_core_attribute_value(
        model::Attribute{model::AttributeType::StartDate, std::int64_t{-1}});
    EXPECT_EQ(std::get<Present>(start).attribute,
              Attribute(Kind::StartDate, DateTime{sys_days(1969y / December / 31), 86399, 0}));
    // A bare attribute type, with no value attached, is how the absence of a value is passed in.
    EXPECT_EQ(std::get<Missing>(
                  model_attribute_value_to_core_attribute_value(model::AttributeType::Label))
                  .kind,
              AttributeKind::Label);
    EXPECT_EQ(std::get<Unavailable>(model_attribute_value_to_core_attribute_value(model::Attribute{
                                        model::AttributeType::Unknown, std::monostate{}}))
                  .kind,
              AttributeKind::Unknown);
    // The type is known here and only its value is not, so the result still names ObjectClass
    // instead of falling back to Unknown.
    EXPECT_EQ(std::get<Unavailable>(
                  model_attribute_value_to_core_attribute_value(model::Attribute{
                      model::AttributeType::ObjectClass, model::attributes::ObjectClass::Unknown}))
                  .kind,
              AttributeKind::ObjectClass);
    // INT64_MAX seconds is about 292 billion years, far beyond the calendar years that chrono can
    // hold. The conversion has to report this as Unavailable and not return a wrapped date.
    EXPECT_EQ(std::get<Unavailable>(model_attribute_value_to_core_attribute_value(model::Attribute{
                                        model::AttributeType::EndDate, std::int64_t{INT64_MAX}}))
                  .kind,
              AttributeKind::EndDate);
}

TEST(CertStoreRequests, Documents) {
    const auto handle = ExternalCertificate::from_object_id(1);
    auto all = get_all_attribute_values::create_request(handle).value();
    // The request id is read back from the result because the test does not choose it. The object
    // id is written as a JSON number, not in the hexadecimal debug form.
    EXPECT_EQ(text(all), "{\"request_id\":\"" + all.request_id +
                             "\",\"body\":{\"operation\":\"GetAllAttributeValues\",\"parameters\":{"
                             "\"object_id\":1}}}");
    // KeyType has no counterpart in the store's model, so it is left out of the document and
    // handed back in the second element. The caller learns from it which kinds the reply will not
    // cover.
    auto [read, not_asked] =
        get_attribute_values::create_request(handle, {AttributeKind::Label, AttributeKind::KeyType})
            .value();
    EXPECT_NE(text(read).find("\"attributes\":[\"Label\"]"), std::string::npos);
    EXPECT_EQ(not_asked, (std::vector<AttributeKind>{AttributeKind::KeyType}));

    auto created = create_object::create_request({label("web")}).value();
    EXPECT_NE(text(created).find(R"({"type":"Label","value":"web"})"), std::string::npos);
    // One attribute that cannot be expressed refuses the whole creation, even though the label
    // beside it is valid. The error names the offending attribute.
    auto refused = create_object::create_request(
        {label("web"), Attribute(Kind::KeyType, kestrion_core::objects::KeyType::Rsa)});
    EXPECT_EQ(refused.error().variant(), create_object::Error::Variant::Attribute);
    EXPECT_EQ(refused.error().message(), "Attribute (KeyType) is invalid");

    // Searching by an attribute that cannot be expressed is not an error, unlike in creation. The
    // outer result succeeds and the inner optional is empty, so there is no request to send.
    EXPECT_EQ(find::create_request({Attribute(Kind::KeyType, kestrion_core::objects::KeyType::Rsa)},
                                   std::nullopt, std::nullopt)
                  .value(),
              std::nullopt);
    // The item limit must fit a signed 32-bit integer: 2147483648 is one too many and is refused,
    // while 2147483647 is accepted below.
    EXPECT_EQ(find::create_request({}, std::nullopt, 2147483648u).error().variant(),
              find::Error::Variant::Provider);
    // The first value() unwraps the result and the second the optional request inside it.
    auto page = find::create_request({label("x")}, std::string("t"), 2147483647u).value().value();
    EXPECT_NE(text(page).find(R"("start_token":"t","max_items":2147483647)"), std::string::npos);

    // Handles of another kind are refused.
    OtherCertificate other;
    EXPECT_EQ(get_all_attribute_values::create_request(other).error().message(),
              "The certificate is not a handle of the certificate store.");
    EXPECT_FALSE(destroy_object::create_request(std::make_unique<OtherCertificate>()));
    // Both the handle and the attribute are unacceptable here. The expected variant fixes which of
    // the two is reported, namely the attribute.
    EXPECT_EQ(set_attributes::create_request(
                  other, {Attribute(Kind::KeyType, kestrion_core::objects::KeyType::Rsa)})
                  .error()
                  .variant(),
              set_attributes::Error::Variant::Attribute);
}

TEST(CertStoreReplies, Successes) {
    const std::string id = "req";
    // 258 is 0x102, which the debug form pads to sixteen digits.
    auto created = create_object::process_response(
                       reply(id, R"({"operation":"CreateObject","result":{"object_id":258}})"))
                       .value();
    EXPECT_EQ(created->debug(), "0x0000000000000102");
    EXPECT_TRUE(destroy_object::process_response(
        reply(id, R"({"operation":"DestroyObject","result":null})")));
    EXPECT_TRUE(set_attributes::process_response(
        reply(id, R"({"operation":"SetAttributeValues","result":null})")));
    // The handles keep the order of the reply, and the token for the next page is passed on
    // unchanged.
    auto found =
        find::process_response(
            reply(
                id,
                R"({"operation":"FindObjects","result":{"object_handles":[1,2],"next_token":"n"}})"))
            .value();
    ASSERT_EQ(found.certificates.size(), 2u);
    EXPECT_EQ(found.certificates[1]->debug(), "0x0000000000000002");
    EXPECT_EQ(found.next_token, "n");
    // A None entry carries just the attribute name and becomes Missing; a Some entry carries type
    // and value and becomes Present. Results stay in reply order.
    auto values =
        get_attribute_values::process_response(
            reply(
                id,
                R"({"operation":"GetAttributeValues","result":{"attributes":[{"None":"Label"},{"Some":{"type":"Token","value":true}}]}})"))
            .value();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(std::get<Missing>(values[0]).kind, AttributeKind::Label);
    EXPECT_EQ(std::get<Present>(values[1]).attribute, Attribute(Kind::Token, true));
    // The reply's request_id is not compared with the request's.
    EXPECT_TRUE(destroy_object::process_response(
        reply("other", R"({"operation":"DestroyObject","result":null})")));
}

// Sends each error kind through all six response handlers, because the same kind can mean
// different things to different operations.
TEST(CertStoreReplies, ServerErrorTable) {
    const std::string id = "req";
    const std::string failed = "The requested function could not be performed.";
    const std::string not_found = "The certificate was not found in the certificate store.";
    const std::string throttled = "The device has throttled the request.";
    struct Case {
        std::string kind;
        // The order must match the indexes used in the loop below.
        std::array<std::string, 6> texts;  // create, destroy, find, read, read all, set
    };
    // An attribute name that is not recognised, such as Nope, is shown as Unknown and does not
    // spoil the reply. ObjectNotFound gets its own text only in the four operations that act on a
    // given handle; create and find report the general failure. An unrecognised kind gives the
    // general failure everywhere.
    const Case cases[] = {
        {R"({"DuplicateAttribute":["Label"]})",
         {"Duplicate attribute(s) for provided for: ([Label])",
          "Duplicate attribute(s) for provided for: ([Label])",
          "Duplicate attribute(s) for provided for: ([Label])",
          "Duplicate attribute(s) for provided for: ([Label])",
          "Duplicate attribute(s) for provided for: ([Label])",
          "Duplicate attribute(s) for provided for: ([Label])"}},
        {R"({"InvalidAttributeValue":["Id","Nope"]})",
         {"Attribute Value(s) for attribute(s): ([Id, Unknown]) are invalid",
          "Attribute Value(s) for attribute(s): ([Id, Unknown]) are invalid",
          "Attribute Value(s) for attribute(s): ([Id, Unknown]) are invalid",
          "Attribute Value(s) for attribute(s): ([Id, Unknown]) are invalid",
          "Attribute Value(s) for attribute(s): ([Id, Unknown]) are invalid",
          "Attribute Value(s) for attribute(s): ([Id, Unknown]) are invalid"}},
        {R"("ObjectNotFound")", {failed, not_found, failed, not_found, not_found, not_found}},
        {R"("ThroughputLimitExceeded")",
         {throttled, throttled, throttled, throttled, throttled, throttled}},
        {R"("InvalidParameterValue")",
         {failed, failed, failed, "The certificate store refused a parameter of the request.",
          "Invalid template", failed}},
        {R"("SomethingElse")", {failed, failed, failed, failed, failed, failed}},
    };
    for (const Case& c : cases) {
        // All rows share the same assertion lines, so the trace is what tells which kind failed.
        SCOPED_TRACE(c.kind);
        // The kind is pasted in as raw JSON, which is why plain kinds in the table bring their own
        // quotes. The two closing braces end the result and the body; reply() closes the envelope.
        const auto payload = reply(id, R"({"operation":"Error","result":{"kind":)" + c.kind + "}}");
        EXPECT_EQ(create_object::process_response(payload).error().message(), c.texts[0]);
        EXPECT_EQ(destroy_object::process_response(payload).error().message(), c.texts[1]);
        EXPECT_EQ(find::process_response(payload).error().message(), c.texts[2]);
        EXPECT_EQ(get_attribute_values::process_response(payload).error().message(), c.texts[3]);
        EXPECT_EQ(get_all_attribute_values::process_response(payload).error().message(),
                  c.texts[4]);
        EXPECT_EQ(set_attributes::process_response(payload).error().message(), c.texts[5]);
    }
    const auto throttled_reply =
        reply(id, R"({"operation":"Error","result":{"kind":"ThroughputLimitExceeded"}})");
    EXPECT_TRUE(set_attributes::process_response(throttled_reply).error().retryable());
    // Unexpected bodies and undecodable payloads.
    const auto other_body = reply(id, R"({"operation":"DestroyObject","result":null})");
    // This body is a valid success for destroy, but the other operations accept only their own
    // operation name or Error.
    EXPECT_EQ(find::process_response(other_body).error().message(), failed);
    EXPECT_EQ(set_attributes::process_response(other_body).error().message(), failed);
    // The object is never closed, and 0xFF cannot occur in UTF-8. Decoding has to end in an
    // ordinary error value.
    const std::vector<std::uint8_t> garbage{'{', 0xFF};
    EXPECT_EQ(find::process_response(garbage).error().message(), failed);
    EXPECT_EQ(create_object::process_response(garbage).error().message(), failed);
}

}  // namespace
}  // namespace cert_store_marshaling
