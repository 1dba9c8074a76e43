// The single sign-on clients: request forms, endpoint rules, reply and error readers, and both
// operations against the cloud stand-in's token and portal routes (unsigned).
#include <gtest/gtest.h>

#include <kestrion_cloud_stub/stub_process.hpp>

#include "client_test_support.hpp"

#include "qelvo_sdk_sso/clients.hpp"

namespace {

namespace vhttp = qelvo_vennic_runtime_api::http;
namespace kv2 = qelvo_sdk_kestrionv2;

using qelvo_sdk_kestrionv2::test_support::builtin;
using qelvo_sdk_kestrionv2::test_support::run;

// Each row runs through both resolvers, so one table pins the two services' hosts side by side.
// The params are positional: region, dual-stack flag, FIPS flag, custom endpoint.
TEST(SsoEndpoints, Rules) {
    using P = kv2::config::endpoint::Params;
    // An expected string that starts with "!" stands for an error's display text, and the rest are
    // URLs. The rows cover how the flags combine: FIPS alone adds "-fips" for xy-east-1 but leaves
    // the us-gov-west-1 host plain, while FIPS with dual stack in us-gov-west-1 gives both "-fips"
    // and the dual-stack domain.
    struct Case {
        P params;
        std::string oidc, portal;
    } cases[] = {
        {{"xy-east-1", false, false, {}},
         "https://oidc.xy-east-1.api.qelvo.example",
         "https://portal.sso.xy-east-1.api.qelvo.example"},
        {{"us-gov-west-1", false, true, {}},
         "https://oidc.us-gov-west-1.api.qelvo.example",
         "https://portal.sso.us-gov-west-1.api.qelvo.example"},
        {{"us-gov-west-1", true, true, {}},
         "https://oidc-fips.us-gov-west-1.api.qelvo-dual.example",
         "https://portal.sso-fips.us-gov-west-1.api.qelvo-dual.example"},
        {{"xy-east-1", false, true, {}},
         "https://oidc-fips.xy-east-1.api.qelvo.example",
         "https://portal.sso-fips.xy-east-1.api.qelvo.example"},
        {{"us-iso-east-1", true, false, {}},
         "!DualStack is enabled but this partition does not support DualStack",
         "!DualStack is enabled but this partition does not support DualStack"},
        {{"xy-east-1", false, true, "https://h"},
         "!Invalid Configuration: FIPS and custom endpoint are not supported",
         "!Invalid Configuration: FIPS and custom endpoint are not supported"},
        {{{}, false, false, {}},
         "!Invalid Configuration: Missing Region",
         "!Invalid Configuration: Missing Region"},
    };
    for (const auto& c : cases) {
        // A fresh collector for each row keeps diagnostics from one case out of the next; within a
        // row the two resolvers share it.
        kv2::endpoint_lib::DiagnosticCollector collector;
        auto o =
            qelvo_sdk_ssooidc::config::endpoint::resolve_endpoint(c.params, collector, builtin());
        auto p = qelvo_sdk_sso::config::endpoint::resolve_endpoint(c.params, collector, builtin());
        // Both outcomes fold into one string, so a URL where an error was expected, or the
        // reverse, shows up as a plain mismatch. The "!" keeps an error text from ever equalling a
        // URL.
        EXPECT_EQ(o ? o->url : "!" + o.error().display(), c.oidc) << c.params.debug();
        EXPECT_EQ(p ? p->url : "!" + p.error().display(), c.portal) << c.params.debug();
    }
}

TEST(SsoWire, CreateToken) {
    qelvo_sdk_ssooidc::CreateTokenInput in;
    // Unset fields are left out altogether rather than written as null, so an untouched input
    // gives an empty object.
    EXPECT_EQ(qelvo_sdk_ssooidc::protocol_serde::ser_create_token_input(in), "{}");
    in.grant_type = "refresh_token";
    in.refresh_token = "r";
    in.client_id = "c";
    in.client_secret = "s";
    // A list that is set but empty is not the same as an unset one: it must appear as "scope":[]
    // in the body below. The expected keys also follow the serializer's own order, with clientId
    // first although grant_type was set first.
    in.scope = std::vector<std::string>{};
    EXPECT_EQ(
        qelvo_sdk_ssooidc::protocol_serde::ser_create_token_input(in),
        R"({"clientId":"c","clientSecret":"s","grantType":"refresh_token","refreshToken":"r","scope":[]})");
    // The secret is looked for with its quotes, because a bare s would also match letters in the
    // field names.
    EXPECT_EQ(in.debug().find("\"s\""), std::string::npos);

    vhttp::Headers h;
    // One reply checks three leniencies: a number in exponent form is accepted when it is whole
    // (3.6e3 reads as 3600), an unknown key with nested content is skipped, and a null reads as
    // unset.
    auto ok = qelvo_sdk_ssooidc::protocol_serde::de_create_token_http_response(
        h, R"({"accessToken":"a","expiresIn":3.6e3,"other":[{}],"refreshToken":null})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->access_token, "a");
    EXPECT_EQ(ok->expires_in, 3600);
    EXPECT_FALSE(ok->refresh_token);
    // An empty body is a success, not a parse failure, and expires_in then reads as 0.
    EXPECT_EQ(qelvo_sdk_ssooidc::protocol_serde::de_create_token_http_response(h, "")->expires_in,
              0);
    // Each of these must fail the whole reply: a fraction, 2147483648 (one above the largest
    // 32-bit signed value), a top-level array, a second value after the object, and a number where
    // a string belongs.
    for (const char* bad : {R"({"expiresIn":1.5})", R"({"expiresIn":2147483648})", "[]", "{} {}",
                            R"({"accessToken":1})"})
        EXPECT_EQ(qelvo_sdk_ssooidc::protocol_serde::de_create_token_http_response(h, bad)
                      .error()
                      .display(),
                  "unhandled error")
            << bad;

    // The exception is chosen by "__type", not by the OAuth "error" field. The text may come under
    // "message" or "Message". A code that matches no modelled name, such as SlowDown without its
    // suffix, stays unhandled but is shown in brackets; with no "__type" there is no code to show.
    struct Case {
        std::string body, expected;
    } errors[] = {
        {R"({"error":"invalid_grant","error_description":"d","__type":"InvalidGrantException","message":"m"})",
         "InvalidGrantException: m"},
        {R"({"__type":"SlowDownException","Message":"M"})", "SlowDownException: M"},
        {R"({"__type":"SlowDown"})", "unhandled error (SlowDown)"},
        {R"({"error":"invalid_request"})", "unhandled error"},
    };
    for (const auto& c : errors)
        EXPECT_EQ(
            qelvo_sdk_ssooidc::protocol_serde::de_create_token_http_error(h, c.body).display(),
            c.expected);
}

TEST(SsoWire, GetRoleCredentials) {
    namespace ps = qelvo_sdk_sso::protocol_serde;
    qelvo_sdk_sso::GetRoleCredentialsInput in;
    in.account_id = "1";
    // The access token is unset here too, yet role_name is the field reported, and the set
    // account_id raises no complaint.
    EXPECT_EQ(ps::ser_get_role_credentials_input(in).error().display(),
              "role_name was missing: cannot be empty or unset");
    // An empty string is refused just like an unset field, with the same message.
    in.role_name = "";
    EXPECT_EQ(ps::ser_get_role_credentials_input(in).error().display(),
              "role_name was missing: cannot be empty or unset");
    in.role_name = "Read er";
    // A newline cannot stand in a header value, so building the request fails. The expected
    // message names the field but replaces the value with the redaction text, so the token does
    // not leak through the error.
    in.access_token = "tok\n";
    EXPECT_EQ(ps::ser_get_role_credentials_input(in).error().display(),
              "invalid field in input: access_token (details: `*** Sensitive Data Redacted ***` "
              "cannot be used as a header value: failed to parse header value)");
    in.access_token = "tok";
    auto req = ps::ser_get_role_credentials_input(in);
    ASSERT_TRUE(req);
    // The space is percent-encoded as %20, not as a plus sign, and role_name comes before
    // account_id whatever the order of assignment. The token is absent from the URI; it travels in
    // the header checked next.
    EXPECT_EQ(req->uri().as_string(), "/federation/credentials?role_name=Read%20er&account_id=1");
    EXPECT_EQ(req->headers().get("x-crvx-sso_bearer_token"), "tok");
    EXPECT_EQ(in.debug().find("\"tok\""), std::string::npos);

    vhttp::Headers h;
    // The nested reader follows the same number rule as the token reply: 1e3 is whole and reads as
    // 1000, and the unknown "x" is skipped.
    auto ok = ps::de_get_role_credentials_http_response(
        h, R"({"roleCredentials":{"accessKeyId":"A","expiration":1e3,"x":{}}})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->role_credentials->access_key_id, "A");
    EXPECT_EQ(ok->role_credentials->expiration, 1000);
    // A null object still parses as a success, with the credentials unset, so callers must test
    // the member before they dereference it.
    EXPECT_FALSE(ps::de_get_role_credentials_http_response(h, R"({"roleCredentials":null})")
                     ->role_credentials);
    // A bad number inside the nested object fails the entire reply instead of dropping just that
    // field.
    EXPECT_FALSE(
        ps::de_get_role_credentials_http_response(h, R"({"roleCredentials":{"expiration":1.5}})"));
    auto e = ps::de_get_role_credentials_http_error(
        h, R"({"__type":"TooManyRequestsException","Message":"slow"})");
    EXPECT_EQ(e.display(), "TooManyRequestsException: slow");
}

TEST(SsoOperations, AgainstTheStandIn) {
    // The stub must start first, since its certificate path and URLs are used below, and it lives
    // until the end of the test so that its request log can be read last.
    kestrion_cloud_stub::StubProcess stub(KESTRION_CLOUD_STUB);
    ::setenv("SSL_CERT_FILE", stub.ca().c_str(), 1);
    // Both clients talk to the same stub process; the path prefix passed in, /oidc or /sso, picks
    // the service's routes.
    auto sdk = [&](std::string path) {
        qelvo_config::SdkConfig c;
        c.region = qelvo_config::Region("xy-east-1");
        c.endpoint_url = stub.https(path);
        c.behavior_version = qelvo_config::BehaviorVersion::latest();
        // Credentials are at hand, yet neither operation signs.
        c.credentials_provider =
            qelvo_credential_types::SharedCredentialsProvider::from_credentials(
                qelvo_credential_types::Credentials("AKID", "secret", std::nullopt, std::nullopt,
                                                    "t"));
        return c;
    };
    auto oidc = qelvo_sdk_ssooidc::Client::make(sdk("/oidc"));
    auto token = run(oidc.create_token()
                         .grant_type("refresh_token")
                         .client_id("c")
                         .client_secret("s")
                         .refresh_token("r")
                         .send());
    ASSERT_TRUE(token) << qelvo_vennic_types::display_error_context(token.error());
    EXPECT_TRUE(token->access_token->starts_with("sso-access-"));
    EXPECT_EQ(token->expires_in, 3600);
    // Same call with a refresh token the stub refuses, which drives the error path from end to
    // end.
    auto revoked = run(oidc.create_token()
                           .grant_type("refresh_token")
                           .client_id("c")
                           .client_secret("s")
                           .refresh_token("revoked")
                           .send());
    ASSERT_FALSE(revoked);
    // A failed result alone could also come from a connection or TLS problem; this shows that the
    // service's own error reply was received and read.
    ASSERT_TRUE(revoked.error().as_service_error());

    auto portal = qelvo_sdk_sso::Client::make(sdk("/sso"));
    auto creds = run(portal.get_role_credentials()
                         .role_name("Reader")
                         .account_id("111122223333")
                         .access_token("sso-access-x")
                         .send());
    ASSERT_TRUE(creds) << qelvo_vennic_types::display_error_context(creds.error());
    EXPECT_TRUE(creds->role_credentials->access_key_id->starts_with("ASIASSO"));
    auto expired = run(portal.get_role_credentials()
                           .role_name("Reader")
                           .account_id("111122223333")
                           .access_token("expired")
                           .send());
    ASSERT_FALSE(expired);
    // Read after all four calls, so the log can cover both operations and their failing variants.
    // Each header is a name and value pair, and h[0] is the name, compared in lower case.
    for (const auto& r : stub.control("GET", "/requests"))
        for (const auto& h : r["headers"]) EXPECT_NE(h[0], "authorization");
}

}  // namespace
