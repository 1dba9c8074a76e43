// Version-4 signing against vectors computed apart from this code (Python hmac/hashlib, see
// make_signing_vectors.py and signing_cases.py: `python3 make_signing_vectors.py` prints the
// expected rows below), and the rules of the canonical request that the vectors do not pin.
#include <gtest/gtest.h>

#include <cstdlib>

#include "qelvo_qsig4/event_stream.hpp"
#include "qelvo_qsig4/http_request.hpp"

namespace {

using namespace qelvo_qsig4;
using namespace qelvo_qsig4::http_request;
using qelvo_credential_types::Credentials;
using namespace std::chrono_literals;

// Checks signing at two levels: a table that pins both the canonical request and the signature,
// and separate tests for path, port and header rules, failures, redaction and event-stream
// messages. Each table case is turned into settings and a request by two helpers, and the outcome
// is compared with the expected row at the same index. Apart from one scope check, signing dates
// derive from this fixed time, which lets the expected text and signatures be constants.
// SigningParams points at its identity, so every test keeps the identity in a local that lives
// through the signing calls. The redaction test also changes process-wide state, the environment
// and the log sink, and resets both.
const SystemTime kTime = SystemTime(std::chrono::seconds(1705311005));  // 2024-01-15T09:30:05Z

// One signing input. The rows are initialised by position, so a field added, removed or moved here
// shifts the meaning of the values in every row and must be matched there.
struct Case {
    const char* label;
    const char* method;
    const char* uri;
    std::optional<std::string> body;  // none: unsigned payload
    // Names may repeat in different letter case. In post-token-sha, "My-Header: a" and "my-header:
    // b  c " merge into the single canonical line "my-header:a,b c", with values in the order
    // given.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> token;
    // When set, the payload hash is also sent and signed as the x-crvx-content-sha256 header,
    // besides ending the canonical request.
    bool content_sha = false;
    // Decides whether the path is percent-encoded once more: "/a%2Fb" becomes "/a%252Fb" when true
    // and stays "/a%2Fb" when false.
    bool double_encode = true;
    // When false, dot segments stay in the signed path, as in "/a%2Fb/./c"; when true,
    // "/foo/./bar/../baz" is signed as "/foo/baz".
    bool normalize = true;
    // A value, in seconds, turns the case into a presigned request whose signature travels in the
    // query; without one the signature goes into headers.
    std::optional<int> expires;
    // Keeps the token out of the signed text, though it is still sent. It makes a difference just
    // in cases that have a token.
    bool exclude_token = false;
    const char* region;
    const char* name;
    const char* akid;
    const char* secret;
};

// Field by field the cases of signing_cases.py.
const Case kCases[] = {
    {"get-empty",
     "GET",
     "https://svc.xy-east-1.example.com",
     "",
     {},
     {},
     false,
     true,
     true,
     {},
     false,
     "xy-east-1",
     "svc",
     "AKIDEXAMPLE",
     "secret/key+1"},
    {"post-token-sha",
     "POST",
     "https://svc.example.com:8443/",
     "Action=AssumeRole&Version=2011-06-15",
     {{"Content-Type", "application/x-www-form-urlencoded"},
      {"My-Header", "a"},
      {"my-header", "  b  c "},
      {"User-Agent", "ua"},
      {"X-Crvnx-Trace-Id", "t"}},
     "tok/en=",
     true,
     true,
     true,
     {},
     false,
     "xy-east-1",
     "vtok",
     "AKID2",
     "s2"},
    {"query-canonical",
     "GET",
     "https://svc.example.com:443/a%2Fb?b=2&a=1&a=0&c=x+y&k&p=a%2Fb",
     "",
     {},
     {},
     false,
     true,
     true,
     {},
     false,
     "r",
     "svc",
     "AK",
     "S"},
    {"single-encoding",
     "GET",
     "https://svc.example.com/a%2Fb/./c",
     "",
     {},
     {},
     false,
     false,
     false,
     {},
     false,
     "r",
     "svc",
     "AK",
     "S"},
    {"normalized",
     "GET",
     "http://svc.example.com:80/foo/./bar/../baz",
     "",
     {},
     {},
     false,
     true,
     true,
     {},
     false,
     "r",
     "svc",
     "AK",
     "S"},
    {"presign",
     "GET",
     "https://svc.example.com/obj?x-id=1",
     std::nullopt,
     {{"X-Crvx-User-Agent", "ua"}},
     "tok+1",
     false,
     true,
     true,
     900,
     false,
     "r",
     "svc",
     "AK",
     "S"},
    {"presign-exclude-token",
     "GET",
     "https://svc.example.com/",
     std::nullopt,
     {},
     "tok",
     false,
     true,
     true,
     3600,
     true,
     "r",
     "svc",
     "AK",
     "S"},
    {"exclude-token-headers",
     "GET",
     "https://svc.example.com/",
     "",
     {},
     "tok",
     false,
     true,
     true,
     {},
     true,
     "r",
     "svc",
     "AK",
     "S"},
};

// The wanted result for the case at the same index in kCases. The label ties the two rows
// together, so both tables must be kept in the same order.
struct Expected {
    const char* label;
    // Compared byte for byte, including the empty line that stands for a missing query and the one
    // that closes the header block. Adjacent literals join into one string, so where they are
    // split has no meaning; the line breaks that count are the \n escapes.
    const char* canonical_request;
    const char* signature;
};

// The query-canonical row shows the query rules at once: "b=2&a=1&a=0&c=x+y&k&p=a%2Fb" is sorted
// by name and then value, "+" becomes "%20", the bare "k" gains an "=", and "%2F" is not encoded
// twice as it is in the path. The presign row shows that the added X-Crvx parameters are sorted
// together with the request's own x-id, and that host is the one signed header even though the
// case also carries X-Crvx-User-Agent.
const Expected kExpected[] = {
    {"get-empty",
     "GET\n/"
     "\n\nhost:svc.xy-east-1.example.com\nx-crvx-date:20240115T093005Z\n\nhost;x-crvx-"
     "date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "e756c634f011577f80f19809932840f7944c40f3f6345a92d084d2e82cd49e80"},
    {"post-token-sha",
     "POST\n/\n\ncontent-type:application/"
     "x-www-form-urlencoded\nhost:svc.example.com:8443\nmy-header:a,b "
     "c\nx-crvx-content-sha256:8c5a2f96788492c37e55f1e4f0fea8f59ed4791621dd61b248f8788f7b05d9e4\nx-"
     "crvx-date:20240115T093005Z\nx-crvx-security-token:tok/"
     "en=\n\ncontent-type;host;my-header;x-crvx-content-sha256;x-crvx-date;x-crvx-security-"
     "token\n8c5a2f96788492c37e55f1e4f0fea8f59ed4791621dd61b248f8788f7b05d9e4",
     "dcceca272455f04099809a887cf497e357518389c98c2bed55e76bd1096becb1"},
    {"query-canonical",
     "GET\n/"
     "a%252Fb\na=0&a=1&b=2&c=x%20y&k=&p=a%2Fb\nhost:svc.example.com\nx-crvx-date:"
     "20240115T093005Z\n\nhost;x-crvx-"
     "date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "932fd814487d8704e318d19044663b582224b3dac1e63345fa186df151695805"},
    {"single-encoding",
     "GET\n/a%2Fb/./"
     "c\n\nhost:svc.example.com\nx-crvx-date:20240115T093005Z\n\nhost;x-crvx-"
     "date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "d33b60d1e28c1231254c3a138abadc7a6ebf5fc166fd17ee1915f56c1bd1b960"},
    {"normalized",
     "GET\n/foo/"
     "baz\n\nhost:svc.example.com\nx-crvx-date:20240115T093005Z\n\nhost;x-crvx-"
     "date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "2a0cd0ac7cab0e743722b9bcff6bf6ef09b23ebab5f71d3cbc4481a8e3168f81"},
    {"presign",
     "GET\n/"
     "obj\nX-Crvx-Algorithm=QELVO4-HMAC-SHA256&X-Crvx-Credential=AK%2F20240115%2Fr%2Fsvc%2Fqelvo4_"
     "request&X-Crvx-Date=20240115T093005Z&X-Crvx-Expires=900&X-Crvx-Security-Token=tok%2B1&X-Crvx-"
     "SignedHeaders=host&x-id=1\nhost:svc.example.com\n\nhost\nUNSIGNED-PAYLOAD",
     "7e0189978c3546ed52b2f7ec4da459b16482e8b2821db3a4fcad0281bc34c6db"},
    {"presign-exclude-token",
     "GET\n/"
     "\nX-Crvx-Algorithm=QELVO4-HMAC-SHA256&X-Crvx-Credential=AK%2F20240115%2Fr%2Fsvc%2Fqelvo4_"
     "request&X-Crvx-Date=20240115T093005Z&X-Crvx-Expires=3600&X-Crvx-SignedHeaders=host\nhost:svc."
     "example.com\n\nhost\nUNSIGNED-PAYLOAD",
     "c4ed35f468bf6550533c26663dbe9c9066ffd39e4ba7c324b448c0d937d8d0a0"},
    {"exclude-token-headers",
     "GET\n/"
     "\n\nhost:svc.example.com\nx-crvx-date:20240115T093005Z\n\nhost;x-crvx-"
     "date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "cb5a74548a80d94b460b4bff6c9edb5b8c458510dd9869b25dd7c84b50432d77"},
};

// Starts from the default settings and changes just what the case asks for, so a row with default
// flags also tests the library's defaults.
SigningSettings settings_of(const Case& c) {
    SigningSettings s;
    if (c.content_sha) s.payload_checksum_kind = PayloadChecksumKind::XCrvxSha256;
    if (!c.double_encode) s.percent_encoding_mode = PercentEncodingMode::Single;
    if (!c.normalize) s.uri_path_normalization_mode = UriPathNormalizationMode::Disabled;
    if (c.expires) {
        // Location and lifetime are set together because signing into the query fails without an
        // expiry, as CanonicalRulesAndFailures checks.
        s.signature_location = SignatureLocation::QueryParams;
        s.expires_in = std::chrono::seconds(*c.expires);
    }
    if (c.exclude_token) s.session_token_mode = SessionTokenMode::Exclude;
    return s;
}

// An absent body and an empty one are different inputs: the first signs UNSIGNED-PAYLOAD, the
// second signs the hash of zero bytes. The URI of a case must be one that make accepts, since its
// result is dereferenced directly.
SignableRequest request_of(const Case& c) {
    auto body = c.body ? SignableBody::bytes(*c.body) : SignableBody::unsigned_payload();
    return *SignableRequest::make(c.method, c.uri, c.headers, body);
}

// Compares the canonical request before the signature. If the first matches and the second does
// not, the difference lies in the string to sign, the scope or the key derivation rather than in
// canonicalisation.
TEST(Signing, MatchesIndependentlyComputedVectors) {
    // Must stop the test on a mismatch, because the loop indexes kExpected by the length of
    // kCases.
    ASSERT_EQ(std::size(kCases), std::size(kExpected));
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const auto& c = kCases[i];
        ASSERT_STREQ(c.label, kExpected[i].label);
        auto identity =
            Credentials(c.akid, c.secret, c.token, std::nullopt, "test").into_identity();
        // Holds the address of the identity, which is why the identity is a named local of the
        // loop body and not a temporary.
        SigningParams params{&identity, c.region, c.name, kTime, settings_of(c)};
        auto canonical = CanonicalRequest::from(request_of(c), params);
        ASSERT_TRUE(canonical) << c.label << ": " << canonical.error().display();
        EXPECT_EQ(canonical->display(), kExpected[i].canonical_request) << c.label;
        auto out = http_request::sign(request_of(c), params);
        ASSERT_TRUE(out) << c.label;
        EXPECT_EQ(out->signature, kExpected[i].signature) << c.label;

        if (!c.expires) {
            const auto& h = out->instructions.headers;
            EXPECT_TRUE(out->instructions.params.empty());
            // Guards the fixed indexes 0 and 1 used below; the optional headers come after these
            // two.
            ASSERT_GE(h.size(), 2u);
            EXPECT_EQ(h[0].name, "x-crvx-date");
            EXPECT_EQ(h[0].value, "20240115T093005Z");
            EXPECT_EQ(h[1].name, "authorization");
            EXPECT_TRUE(h[1].value.starts_with(std::string("QELVO4-HMAC-SHA256 Credential=") +
                                               c.akid + "/20240115/" + c.region + "/" + c.name +
                                               "/qelvo4_request, SignedHeaders="));
            EXPECT_TRUE(h[1].value.ends_with(std::string(", Signature=") + kExpected[i].signature));
            // Date and authorization are present in each header-signed case. Thus get-empty gives
            // 2, post-token-sha gives 2 + 1 + 1 = 4, and exclude-token-headers gives 2 + 0 + 1 =
            // 3, since leaving the token unsigned does not stop it being sent.
            std::size_t n = 2 + (c.content_sha ? 1 : 0) + (c.token ? 1 : 0);
            ASSERT_EQ(h.size(), n) << c.label;
            // The token travels even when it is not signed, and only it is sensitive.
            if (c.token) {
                EXPECT_EQ(h.back().name, "x-crvx-security-token");
                EXPECT_TRUE(h.back().sensitive);
            }
        } else {
            // The instructions list just the parameters to add: the x-id=1 already in the presign
            // URI is signed but does not appear here.
            const auto& p = out->instructions.params;
            EXPECT_TRUE(out->instructions.headers.empty());
            std::vector<std::string> names;
            for (auto& [n, v] : p) names.push_back(n);
            std::vector<std::string> want = {"X-Crvx-Algorithm",     "X-Crvx-Credential",
                                             "X-Crvx-Date",          "X-Crvx-Expires",
                                             "X-Crvx-SignedHeaders", "X-Crvx-Signature"};
            // The token comes last, after the signature, in both presign cases, whether or not it
            // was signed. This is the order for sending; in the canonical query a signed token is
            // sorted in before X-Crvx-SignedHeaders.
            if (c.token) want.push_back("X-Crvx-Security-Token");
            EXPECT_EQ(names, want) << c.label;
            // Index 5 is the place of X-Crvx-Signature in the list above.
            EXPECT_EQ(p[5].second, kExpected[i].signature);
        }
    }
}

TEST(Signing, KeyScopeAndStringToSign) {
    // Midnight UTC just after a leap day: one second less would give 20240229. The month and day
    // must also keep their leading zeros.
    auto march = SystemTime(std::chrono::seconds(1709251200));  // 2024-03-01
    EXPECT_EQ(sign::v4::signing_scope(march, "xy-east-1", "svc"),
              "20240301/xy-east-1/svc/qelvo4_request");
    auto sts = sign::v4::string_to_sign(kTime, "r", "svc", std::string(64, 'a'));
    // Three newlines make four lines, and the next check requires the last to be the given hash
    // with no newline after it.
    EXPECT_EQ(std::count(sts.begin(), sts.end(), '\n'), 3);
    EXPECT_TRUE(sts.ends_with(std::string(64, 'a')));
    // Fractions of a second are dropped from the date-time text.
    EXPECT_EQ(format_date_time(kTime + 700ms), "20240115T093005Z");
}

TEST(Signing, CanonicalRulesAndFailures) {
    auto identity = Credentials("AK", "S", std::nullopt, std::nullopt, "test").into_identity();
    SigningParams params{&identity, "r", "svc", kTime, {}};
    // Returns the result unchecked so that the same helper serves both the rule checks and the
    // failure checks further down.
    auto canonical = [&](const char* uri,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
        return CanonicalRequest::from(
            *SignableRequest::make("GET", uri, headers, SignableBody::bytes("")), params);
    };
    // Reads the host from the built header map, not from the display text. A missing host yields
    // an empty string, which fails the comparisons below instead of crashing.
    auto host_of = [&](const char* uri) {
        auto request = canonical(uri);
        for (auto& [n, v] : request->headers)
            if (n == "host") return v.at(0).value;
        return std::string();
    };
    // A port is dropped just when it is the default of the URI's own scheme, so 443 disappears
    // under https but stays under http.
    EXPECT_EQ(host_of("https://h.example:8443/"), "h.example:8443");
    EXPECT_EQ(host_of("https://h.example:443/"), "h.example");
    EXPECT_EQ(host_of("http://h.example:443/"), "h.example:443");
    EXPECT_EQ(host_of("https://h.example/"), "h.example");

    // Outer spaces are trimmed but the inner tab survives, whereas the run of two spaces in the
    // post-token-sha case shrinks to one.
    auto tabbed = canonical("https://h/", {{"X-A", " a\tb "}});
    EXPECT_NE(tabbed->display().find("x-a:a\tb\n"), std::string::npos);
    // These headers may be present on the request but must not be signed, so the signed list stays
    // the same as without them. The mixed-case names show that the match does not depend on
    // lower-case input.
    for (const char* excluded :
         {"Authorization", "User-Agent", "X-Crvnx-Trace-Id", "Transfer-Encoding"})
        EXPECT_EQ(canonical("https://h/", {{excluded, "v"}})->signed_headers.formatted,
                  "host;x-crvx-date");

    struct Path {
        const char* in;
        const char* out;
    };
    // Repeated slashes collapse, a ".." at the root has nothing to remove and is dropped, a final
    // "." leaves its trailing slash behind, and a relative path gains a leading slash.
    for (auto [in, out] : {Path{"/foo/./bar/../baz", "/foo/baz"}, Path{"/foo//bar", "/foo/bar"},
                           Path{"/../foo", "/foo"}, Path{"/foo/bar/.", "/foo/bar/"},
                           Path{"foo", "/foo"}, Path{"", "/"}, Path{"/a/b", "/a/b"}})
        EXPECT_EQ(normalize_uri_path(in), out) << in;

    // A bad header passes SignableRequest::make and is reported when the canonical request is
    // built. The outer message is general, so the actual cause has to be read from source().
    auto bad_name = canonical("https://h/", {{"Bad Name", "v"}});
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error().display(), "failed to create canonical request");
    EXPECT_EQ(bad_name.error().source()->display(), "invalid header name");
    // The canonical form gives each header its own line, so a newline inside a value could pass
    // for a further header.
    auto bad_value = canonical("https://h/", {{"x", "a\nb"}});
    EXPECT_EQ(bad_value.error().source()->display(), "invalid header value");
    // Unlike a bad header, a bad URI is already refused by make, before any signing parameters are
    // involved.
    auto bad_uri = SignableRequest::make("GET", "https://h/ spaces", {}, SignableBody::bytes(""));
    ASSERT_FALSE(bad_uri);
    EXPECT_EQ(bad_uri.error().source()->display(), "the uri was invalid");

    // An identity can hold something other than key credentials. Signing has to detect that and
    // return an error, since a bearer token offers no secret key to derive from.
    qelvo_vennic_runtime_api::client::Identity token_identity(
        qelvo_vennic_runtime_api::client::Token("t", std::nullopt), std::nullopt);
    SigningParams wrong{&token_identity, "r", "svc", kTime, {}};
    auto refused = http_request::sign(
        *SignableRequest::make("GET", "https://h/", {}, SignableBody::bytes("")), wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "only 'QELVO credentials' are supported for signing");

    // Works on a copy so that the shared params keep header signing. Asking for query signing
    // without expires_in must fail; there is no fallback lifetime.
    SigningParams presign_without_expiry = params;
    presign_without_expiry.settings.signature_location = SignatureLocation::QueryParams;
    EXPECT_FALSE(
        http_request::sign(*SignableRequest::make("GET", "https://h/", {}, SignableBody::bytes("")),
                           presign_without_expiry));

    // The identity is replaced as well, because the shared one has no token and the renamed header
    // would then not be produced.
    SigningParams renamed = params;
    auto token_identity2 = Credentials("AK", "S", "tok", std::nullopt, "test").into_identity();
    renamed.identity = &token_identity2;
    renamed.settings.session_token_name_override = "x-custom-token";
    auto out = http_request::sign(
        *SignableRequest::make("GET", "https://h/", {}, SignableBody::bytes("")), renamed);
    // The override changes the name but not the position: the token header is still the last one.
    EXPECT_EQ(out->instructions.headers.back().name, "x-custom-token");
}

TEST(Signing, BodyAndCredentialsDebugFormsHideSecrets) {
    ::unsetenv("LOG_SIGNABLE_BODY");
    // The redacted form still tells the length, here the 11 bytes of "secret-body".
    EXPECT_EQ(SignableBody::bytes("secret-body").debug(),
              "Bytes(\"** REDACTED **. To print 11 bytes of raw data, set environment variable "
              "`LOG_SIGNABLE_BODY=true`\")");
    ::setenv("LOG_SIGNABLE_BODY", "TRUE", 1);
    // The value "TRUE" works as well as the "true" named in the message, and the change takes
    // effect on the next call, so the variable is not read just once per process.
    EXPECT_NE(SignableBody::bytes("secret-body").debug().find("secret-body"), std::string::npos);
    ::unsetenv("LOG_SIGNABLE_BODY");
    // A precomputed hash is passed through as given; "abc" is not checked for length or hashed
    // again.
    EXPECT_EQ(SignableBody::precomputed("abc").payload_hash(), "abc");
    EXPECT_EQ(SignableBody::streaming_unsigned_payload_trailer().payload_hash(),
              "STREAMING-UNSIGNED-PAYLOAD-TRAILER");

    // Nothing of the secret key or the token reaches the signing log events.
    std::vector<std::string> logged;
    // Collects the message and each field's value, since a secret could leak through either. The
    // sink refers to the local vector and so has to be removed before that vector goes away.
    qelvo_vennic_types::set_log_sink([&](const qelvo_vennic_types::LogEvent& e) {
        logged.push_back(e.message);
        for (auto& [k, v] : e.fields) logged.push_back(v);
    });
    auto identity = Credentials("AK", "very-secret-key", "session/token+x", std::nullopt, "test")
                        .into_identity();
    // Both locations are tried because the token is written differently in each: as plain text in
    // a header and percent-encoded in a query.
    for (auto location : {SignatureLocation::Headers, SignatureLocation::QueryParams}) {
        SigningParams params{&identity, "r", "svc", kTime, {}};
        params.settings.signature_location = location;
        // Needed for the query round, which fails without an expiry; the header round signs with
        // it set too.
        params.settings.expires_in = 60s;
        ASSERT_TRUE(http_request::sign(
            *SignableRequest::make("GET", "https://h/", {}, SignableBody::bytes("")), params));
    }
    qelvo_vennic_types::set_log_sink(nullptr);
    // Without at least one logged text the loop below would pass without having checked anything.
    ASSERT_FALSE(logged.empty());
    for (const auto& text : logged) {
        EXPECT_EQ(text.find("very-secret-key"), std::string::npos) << text;
        EXPECT_EQ(text.find("session/token+x"), std::string::npos) << text;
        // The encoded spelling is searched for separately, because "session/token+x" turns into
        // this text in a query and the plain search would miss it.
        EXPECT_EQ(text.find("session%2Ftoken%2Bx"), std::string::npos) << text;
    }
}

TEST(EventStreamSigning, ChainsSignaturesOverWholeSeconds) {
    // Expected values from Python hmac/hashlib over the same inputs (prior signature: the
    // get-empty request's; time 09:30:05.999 stamped as 09:30:05).
    auto identity = Credentials("AK", "S", std::nullopt, std::nullopt, "test").into_identity();
    // The extra 999 ms must be cut off, not rounded up, so the :date header below still reads
    // 1705311005.
    SigningParams params{&identity, "r", "svc", kTime + 999ms, {}};
    auto first = event_stream::sign_empty_message(
        "e756c634f011577f80f19809932840f7944c40f3f6345a92d084d2e82cd49e80", params);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->signature, "e71b045cf5d02566b3e5d2b4dd887559b4a1e80907f4e5732a0ef53bacff8b42");
    EXPECT_TRUE(first->message.payload().view().empty());
    const auto& headers = first->message.headers();
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].name, ":chunk-signature");
    // The header carries the signature as 32 raw bytes, while the signature field holds it as 64
    // hexadecimal characters.
    EXPECT_EQ(std::get<qelvo_vennic_types::Bytes>(headers[0].value).view().size(), 32u);
    EXPECT_EQ(headers[1].name, ":date");
    EXPECT_EQ(std::get<qelvo_vennic_types::DateTime>(headers[1].value).secs(), 1705311005);

    // Passes the first result's signature as the prior one. Each signature depends on its
    // predecessor, so signing the messages in another order would change the values.
    auto second = event_stream::sign_payload(std::string("hello-frame"), first->signature, params);
    EXPECT_EQ(second->signature,
              "088dd735ca80aa705922855f15e6dd80b498fdf0176877ab0dde1a825c06ae79");
    EXPECT_NE(event_stream::string_to_sign("", "e3", kTime, "r", "svc")
                  .find("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
              std::string::npos);

    qelvo_vennic_eventstream::Message message{qelvo_vennic_types::Bytes("m")};
    std::string frame;
    ASSERT_TRUE(qelvo_vennic_eventstream::write_message_to(message, frame));
    // Signing a message equals signing its complete encoded frame, not just its payload "m", so
    // any change in the frame encoding changes the signature too.
    EXPECT_EQ(event_stream::sign_message(message, "p", params)->signature,
              event_stream::sign_payload(frame, "p", params)->signature);
}

}  // namespace
