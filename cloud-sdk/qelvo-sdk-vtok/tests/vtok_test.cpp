// The token service client: request bodies, endpoint rules, reply and error readers, and both
// operations against the cloud stand-in's token service (role assumption signed and checked).
#include <gtest/gtest.h>

#include <kestrion_cloud_stub/stub_process.hpp>

#include "client_test_support.hpp"

#include "qelvo_sdk_vtok/client.hpp"

namespace {

using namespace qelvo_sdk_vtok;
namespace ep = config::endpoint;
namespace vhttp = qelvo_vennic_runtime_api::http;

using qelvo_sdk_kestrionv2::test_support::builtin;
using qelvo_sdk_kestrionv2::test_support::run;

// Bodies are compared as whole strings, so the order of the parameters is checked along with their
// text: Action and Version come first, then the fields that are set.
TEST(VtokWire, RequestBodies) {
    operation::assume_role::AssumeRoleInput in;
    // The serializer does not insist on the role or session name: an input with nothing set still
    // gives a body, holding just the action and the version.
    EXPECT_EQ(protocol_serde::ser_assume_role_input(in), "Action=AssumeRole&Version=2011-06-15");
    in.role_arn = "arn:r/x";
    in.role_session_name = "s 1";
    in.duration_seconds = 900;
    // Values are percent-encoded, so the colon becomes %3A, the slash %2F and the space %20, not a
    // plus sign.
    EXPECT_EQ(protocol_serde::ser_assume_role_input(in),
              "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Ar%2Fx&RoleSessionName=s%201&"
              "DurationSeconds=900");
    operation::assume_role::AssumeRoleInput lists;
    // A list that is set but empty differs from one that is unset: it is written as a bare
    // "PolicyArns=". The duration is not range-checked here, so -5 goes out as it is.
    lists.policy_arns = std::vector<types::PolicyDescriptorType>{};
    lists.duration_seconds = -5;
    EXPECT_EQ(protocol_serde::ser_assume_role_input(lists),
              "Action=AssumeRole&Version=2011-06-15&PolicyArns=&DurationSeconds=-5");
    // Members are numbered from 1 by their position, and a member that writes nothing still uses
    // up its number. The first descriptor has no arn, so the second one is sent as member.2.
    lists.policy_arns = std::vector<types::PolicyDescriptorType>{{std::nullopt}, {"a2"}};
    lists.duration_seconds.reset();
    lists.tags = std::vector<types::Tag>{{"k", "v"}};
    EXPECT_EQ(protocol_serde::ser_assume_role_input(lists),
              "Action=AssumeRole&Version=2011-06-15&PolicyArns.member.2.arn=a2&"
              "Tags.member.1.Key=k&Tags.member.1.Value=v");
    // A list whose one member is blank writes nothing at all, not even the bare name that an empty
    // list gets.
    lists.policy_arns = std::vector<types::PolicyDescriptorType>{{std::nullopt}};
    lists.tags.reset();
    EXPECT_EQ(protocol_serde::ser_assume_role_input(lists), "Action=AssumeRole&Version=2011-06-15");

    operation::assume_role_with_web_identity::AssumeRoleWithWebIdentityInput web;
    web.role_arn = "r";
    web.role_session_name = "s";
    // Escaping works on UTF-8 bytes rather than characters: ü is the two bytes C3 BC and becomes
    // %C3%BC.
    web.web_identity_token = "t/ü";
    EXPECT_EQ(protocol_serde::ser_assume_role_with_web_identity_input(web),
              "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=r&RoleSessionName=s&"
              "WebIdentityToken=t%2F%C3%BC");
}

// The parameters of a case are the region, dual stack, FIPS, a custom endpoint and a flag that
// sends some regions to the host without a region in its name. With that flag xy-east-1 moves to
// the shared host while kq-west-1 keeps its regional one; FIPS or a custom endpoint overrides the
// flag.
TEST(VtokEndpoint, Rules) {
    const std::string domain(ep::kServiceDomain);
    struct Case {
        ep::Params params;
        std::string url;             // or "!" and the error
        std::string signing_region;  // empty: no authSchemes property
    } cases[] = {
        {{"xy-east-1", false, false, {}, false}, "https://vtok.xy-east-1.api.qelvo.example", ""},
        {{"xy-east-1", false, false, {}, true}, "https://vtok." + domain, "xy-east-1"},
        {{"kq-west-1", false, false, {}, true},
         "https://vtok.kq-west-1.api.qelvo.example",
         "kq-west-1"},
        {{"xy-east-1", false, true, {}, true}, "https://vtok-fips.xy-east-1.api.qelvo.example", ""},
        {{"xy-east-1", false, false, "https://h:1", true}, "https://h:1", ""},
        {{"qelvo-global", false, false, {}, false}, "https://vtok." + domain, "xy-east-1"},
        {{"qelvo-global", false, true, {}, false},
         "https://vtok-fips.qelvo-global.api.qelvo.example",
         ""},
        {{"us-gov-west-1", false, true, {}, false}, "https://vtok.us-gov-west-1." + domain, ""},
        {{{}, true, true, "https://h:1", false},
         "!Invalid Configuration: FIPS and custom endpoint are not supported",
         ""},
        {{{}, false, false, {}, true}, "!Invalid Configuration: Missing Region", ""},
        {{"us-iso-east-1", true, false, {}, false},
         "!DualStack is enabled but this partition does not support DualStack",
         ""},
    };
    for (const auto& c : cases) {
        qelvo_sdk_kestrionv2::endpoint_lib::DiagnosticCollector collector;
        auto r = ep::resolve_endpoint(c.params, collector, builtin());
        // Adds the parameters to a failure message, since the cases run in one loop and would
        // otherwise look alike.
        SCOPED_TRACE(c.params.debug());
        // One comparison covers both outcomes: an error is prefixed with "!", which no expected
        // URL starts with, so a failure can't pass for a success.
        EXPECT_EQ(r ? r->url : "!" + r.error().display(), c.url);
        // A failed resolution holds no endpoint, so its properties must not be read.
        if (!r) continue;
        auto it = r->properties.find("authSchemes");
        // The property has to be present exactly when the case names a signing region.
        EXPECT_EQ(it != r->properties.end(), !c.signing_region.empty());
    }
}

// Headers with an identifier alone; the tests look for rid-7 again in the parsed output and in the
// error metadata.
vhttp::Headers request_id() {
    vhttp::Headers h;
    h.insert("x-crvnx-requestid", "rid-7");
    return h;
}

// The good reply holds an unknown element with a child of its own, which the reader must step over
// as a whole to reach the credentials behind it.
TEST(VtokWire, Replies) {
    auto ok = protocol_serde::de_assume_role_http_response(
        request_id(),
        "<AssumeRoleResponse xmlns=\"x\"><AssumeRoleResult><Other><a/></Other><Credentials>"
        "<AccessKeyId>AK</AccessKeyId><SecretAccessKey>SK</SecretAccessKey>"
        "<Expiration>2030-01-01T01:00:00+01:00</Expiration></Credentials>"
        "<PackedPolicySize>6</PackedPolicySize></AssumeRoleResult><ResponseMetadata/>"
        "</AssumeRoleResponse>");
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->credentials->access_key_id, "AK");
    // The reply has no session token element; the reader gives an empty text instead of failing.
    EXPECT_EQ(ok->credentials->session_token, "");
    // The offset is applied: 01:00 at +01:00 is midnight UTC on 2030-01-01, which is 1893456000
    // seconds after the epoch.
    EXPECT_EQ(ok->credentials->expiration.secs(), 1893456000);
    EXPECT_EQ(ok->packed_policy_size, 6);
    EXPECT_EQ(ok->request_id, "rid-7");
    // The secret key was read as "SK", so finding that text in the debug form would mean that it
    // leaks.
    EXPECT_EQ(ok->debug().find("SK"), std::string::npos);

    // Each body breaks one rule: the root's name, the result element, a numeric size, and a date
    // that needs a T between day and time. The error text is a fragment to look for, not the whole
    // message.
    struct Bad {
        const char* body;
        const char* error;
    } bad[] = {
        {"<AssumeRoleWithWebIdentityResponse/>", "invalid root, expected AssumeRoleResponse got"},
        {"<AssumeRoleResponse></AssumeRoleResponse>", "expected AssumeRoleResult tag"},
        {"<AssumeRoleResponse><AssumeRoleResult><PackedPolicySize>six</PackedPolicySize>"
         "</AssumeRoleResult></AssumeRoleResponse>",
         "nonNegativeIntegerType"},
        {"<AssumeRoleResponse><AssumeRoleResult><Credentials><Expiration>2030-01-01 00:00:00Z"
         "</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>",
         "dateType"},
    };
    for (const auto& b : bad) {
        auto r = protocol_serde::de_assume_role_http_response({}, b.body);
        ASSERT_FALSE(r) << b.body;
        EXPECT_EQ(r.error().display(), "unhandled error");
        // The display form is the same for every bad body, so the reason is searched for in the
        // longer text from write_err.
        EXPECT_NE(qelvo_vennic_types::write_err(r.error()).find(b.error), std::string::npos)
            << qelvo_vennic_types::write_err(r.error());
    }
}

// The root can be changed to build a reply that is well formed but not recognised as an error.
std::string error_reply(const std::string& code, const std::string& root = "ErrorResponse") {
    return "<" + root + "><Error><Type>Sender</Type><Code>" + code +
           "</Code><Message>said so</Message></Error></" + root + ">";
}

// The same code can give different errors, because each operation knows its own set of codes.
TEST(VtokWire, Errors) {
    auto h = request_id();
    EXPECT_EQ(protocol_serde::de_assume_role_http_error(h, error_reply("ExpiredTokenException"))
                  .display(),
              "ExpiredTokenException: said so");
    // Role assumption has no error of its own for this code, so it is unhandled, but the code is
    // kept in the display text.
    EXPECT_EQ(
        protocol_serde::de_assume_role_http_error(h, error_reply("IDPRejectedClaim")).display(),
        "unhandled error (IDPRejectedClaim)");
    // Web identity does know the code. The wire form lacks the "Exception" ending that the
    // displayed names carry.
    EXPECT_EQ(protocol_serde::de_assume_role_with_web_identity_http_error(
                  h, error_reply("IDPRejectedClaim"))
                  .display(),
              "IdpRejectedClaimException [IDPRejectedClaimException]: said so");
    // Under an unexpected root even a known code is not picked up, so no code follows in
    // parentheses.
    EXPECT_EQ(
        protocol_serde::de_assume_role_http_error(h, error_reply("ExpiredTokenException", "Other"))
            .display(),
        "unhandled error");
    EXPECT_EQ(protocol_serde::de_assume_role_http_error(
                  h, "<ErrorResponse><Error><Message>m</Message></Error></ErrorResponse>")
                  .display(),
              "unhandled error");
    // A lower-case message element is accepted too, and its text reaches the display form.
    auto e = protocol_serde::de_assume_role_with_web_identity_http_error(
        h,
        "<ErrorResponse><Error><Code>IDPCommunicationError</Code><message>own</message>"
        "</Error></ErrorResponse>");
    EXPECT_EQ(e.display(), "IdpCommunicationErrorException [IDPCommunicationErrorException]: own");
    EXPECT_EQ(e.meta().extras->at("qelvo_request_id"), "rid-7");
    EXPECT_TRUE(e.retryable_error_kind());
}

// Both operations through the whole pipeline against the stand-in: role assumption signed with
// a key the stand-in knows (its verifier checks it), web identity unsigned.
TEST(VtokOperations, AgainstTheStandIn) {
    kestrion_cloud_stub::StubProcess stub(KESTRION_CLOUD_STUB);
    stub.control("POST", "/keys", R"({"access_key_id":"AKIDVTOK","secret":"vtok-secret"})");
    ::setenv("SSL_CERT_FILE", stub.ca().c_str(), 1);
    // Each client gets the same region and endpoint, so the credentials are the one difference
    // between the calls below. Without credentials no provider is set at all.
    auto sdk = [&](std::optional<qelvo_credential_types::Credentials> creds) {
        qelvo_config::SdkConfig c;
        c.region = qelvo_config::Region("xy-east-1");
        c.endpoint_url = stub.https("/vtok");
        c.behavior_version = qelvo_config::BehaviorVersion::latest();
        if (creds)
            c.credentials_provider =
                qelvo_credential_types::SharedCredentialsProvider::from_credentials(*creds);
        return c;
    };
    auto keys = qelvo_credential_types::Credentials("AKIDVTOK", "vtok-secret", std::nullopt,
                                                    std::nullopt, "test");
    auto client = Client::make(sdk(keys));
    auto ok = run(client.assume_role().role_arn("arn:r").role_session_name("s").send());
    ASSERT_TRUE(ok) << qelvo_vennic_types::display_error_context(ok.error());
    EXPECT_TRUE(ok->credentials->access_key_id.starts_with("ASIAVTOK"));

    // The key identifier is known but the secret differs, so the request gets as far as the
    // signature check and fails there.
    auto wrong = Client::make(sdk(qelvo_credential_types::Credentials(
        "AKIDVTOK", "not-the-secret", std::nullopt, std::nullopt, "test")));
    auto refused = run(wrong.assume_role().role_arn("arn:r").role_session_name("s").send());
    ASSERT_FALSE(refused);
    // Stops the test before the pointer is dereferenced if the failure did not come from the
    // service's reply.
    ASSERT_TRUE(refused.error().as_service_error());
    EXPECT_EQ(refused.error().as_service_error()->display(),
              "unhandled error (SignatureDoesNotMatch)");

    // This client has no credentials, so the call succeeds only if the operation can go out
    // unsigned.
    auto anonymous = Client::make(sdk(std::nullopt));
    auto web = run(anonymous.assume_role_with_web_identity()
                       .role_arn("arn:r")
                       .role_session_name("s")
                       .web_identity_token("tok")
                       .send());
    ASSERT_TRUE(web) << qelvo_vennic_types::display_error_context(web.error());
    EXPECT_TRUE(web->credentials->access_key_id.starts_with("ASIAWEBID"));
    auto invalid = run(anonymous.assume_role_with_web_identity()
                           .role_arn("arn:r")
                           .role_session_name("s")
                           .web_identity_token("invalid")
                           .send());
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().as_service_error()->display(),
              "InvalidIdentityTokenException: the web identity token was refused");
}

}  // namespace
