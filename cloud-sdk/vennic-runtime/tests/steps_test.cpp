// The pipeline's steps on their own: endpoint application, authentication option choice and
// its error texts, the hook runner's failure rule.
#include <cstdlib>

#include <gtest/gtest.h>

#include "qelvo_vennic_runtime/interceptors.hpp"
#include "qelvo_vennic_runtime/orchestrator.hpp"

namespace {

using namespace qelvo_vennic_runtime::client::orchestrator;
namespace itc = qelvo_vennic_runtime_api::client::interceptors;
namespace types = qelvo_vennic_types;
using qelvo_vennic_runtime::client::interceptors::Interceptors;

// Rows run through the request-level `apply_endpoint`, which rewrites the request's URI in place.
// At the join one slash is merged: base `/base/` plus `/op` gives `/base/op`, while `/base//` plus
// `/op` keeps the extra slash as `/base//op`. A query on the endpoint is dropped and the request's
// own is kept, so `?a=1` vanishes and `?x=1` survives. A prefix goes directly before the host,
// leaving scheme and port alone, and brings its own separator (`p-`, `data.`).
TEST(ApplyEndpoint, JoinsPathsPrefixesHostsAndReplacesHeaders) {
    struct Case {
        std::string url;
        std::optional<std::string> prefix;
        std::string request_path;
        std::string expected;
    };
    const Case cases[] = {
        {"https://h.test", std::nullopt, "/", "https://h.test/"},
        {"https://h.test", std::nullopt, "/op?x=1", "https://h.test/op?x=1"},
        {"https://h.test/base/", std::nullopt, "/op", "https://h.test/base/op"},
        {"https://h.test/base", std::nullopt, "/", "https://h.test/base/"},
        {"https://h.test/base//", std::nullopt, "/op", "https://h.test/base//op"},
        {"https://h.test/base", std::nullopt, "//op", "https://h.test/base//op"},
        {"https://h.test/base?a=1", std::nullopt, "/op?x=1", "https://h.test/base/op?x=1"},
        {"https://h.test", "p-", "/op", "https://p-h.test/op"},
        {"http://h.test:8080", "data.", "/", "http://data.h.test:8080/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " + " + c.request_path);
        // A fresh request per row, since the call overwrites the URI that the next row would
        // otherwise start from.
        auto req = http::Request::make("GET", c.request_path);
        auto prefix =
            c.prefix ? std::optional<EndpointPrefix>(EndpointPrefix{*c.prefix}) : std::nullopt;
        ASSERT_TRUE(apply_endpoint(req, Endpoint{c.url, {}, {}}, prefix).has_value());
        EXPECT_EQ(req.uri().as_string(), c.expected);
    }

    // This one request goes through the three remaining calls, so its headers carry over from one
    // to the next.
    auto req = http::Request::make("GET", "/");
    req.headers_mut().append("n", "0");
    req.headers_mut().append("gone", "x");
    // Header names match without regard to case, so `N` addresses the existing `n`. The endpoint's
    // value list replaces what was there, and an empty list removes the header altogether.
    Endpoint ep{"https://h.test", {{"N", {"1", "2"}}, {"gone", {}}}, {}};
    ASSERT_TRUE(apply_endpoint(req, ep, std::nullopt).has_value());
    // The earlier `0` must be gone; had the values been appended, the result would be `0`, `1`,
    // `2`.
    EXPECT_EQ(req.headers().get_all("n"), (std::vector<std::string_view>{"1", "2"}));
    EXPECT_FALSE(req.headers().contains("gone"));

    // A newline inside a value is refused through the returned error, whereas the tab tried below
    // counts as a legal header character.
    Endpoint bad_value{"https://h.test", {{"n", {"a\nb"}}}, {}};
    auto r = apply_endpoint(req, bad_value, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error()->display(), "invalid header value");
    Endpoint tab{"https://h.test", {{"n", {"a\tb"}}}, {}};
    EXPECT_TRUE(apply_endpoint(req, tab, std::nullopt).has_value());
}

TEST(ApplyEndpoint, UriUtilityMergesPathsAndNeedsAScheme) {
    namespace ep = qelvo_vennic_runtime::client::endpoint;
    // Here both sides are already parsed URIs, and the result is written into the first argument.
    // Joining follows the same rule: `/base/` and `/creds` share one slash, and the endpoint's
    // `?q=1` is discarded.
    struct Case {
        std::string endpoint;
        std::string uri;
        std::string expected;
    };
    const Case cases[] = {
        {"http://169.254.1.1/base/", "/creds?x=1", "http://169.254.1.1/base/creds?x=1"},
        {"http://169.254.1.1/", "/creds?x=1", "http://169.254.1.1/creds?x=1"},
        {"http://169.254.1.1", "/creds?x=1", "http://169.254.1.1/creds?x=1"},
        {"http://h?q=1", "/p", "http://h/p"},
    };
    for (const auto& c : cases) {
        auto uri = *http::Uri::parse(c.uri);
        ASSERT_TRUE(
            ep::apply_endpoint(uri, *http::Uri::parse(c.endpoint), std::nullopt).has_value());
        EXPECT_EQ(uri.as_string(), c.expected);
    }
    auto uri = *http::Uri::parse("/p");
    auto prefixed =
        ep::apply_endpoint(uri, *http::Uri::parse("https://h.test"), EndpointPrefix{"x."});
    ASSERT_TRUE(prefixed.has_value());
    EXPECT_EQ(uri.as_string(), "https://x.h.test/p");
    // `h.test` does parse as a URI, just without a scheme, so the error comes from applying the
    // endpoint and not from parsing it.
    auto no_scheme = ep::apply_endpoint(uri, *http::Uri::parse("h.test"), std::nullopt);
    ASSERT_FALSE(no_scheme.has_value());
    EXPECT_EQ(no_scheme.error().kind(), InvalidEndpointError::Kind::EndpointMustHaveScheme);
    EXPECT_EQ(no_scheme.error().debug(), "InvalidEndpointError { kind: EndpointMustHaveScheme }");
    // A failed call leaves the target URI exactly as it was.
    EXPECT_EQ(uri.as_string(), "https://x.h.test/p");
}

TEST(AuthSchemes, EndpointConfigLookup) {
    using types::Document;
    Endpoint none{"https://h", {}, {}};
    // An endpoint with no `authSchemes` property is not an error: the lookup succeeds with a null
    // `config`, so callers have to check the pointer.
    EXPECT_EQ(extract_endpoint_auth_scheme_config(none, AuthSchemeId{"qsig4"})->config, nullptr);

    Document entry(Document::Object{{"name", "qsig4"}, {"signingName", "svc"}});
    // The wanted entry sits second, so the lookup has to match on `name` and pass over `other`
    // instead of taking the first element.
    Endpoint listed{"https://h",
                    {},
                    {{"authSchemes", Document(Document::Array{
                                         Document(Document::Object{{"name", "other"}}), entry})}}};
    auto found = extract_endpoint_auth_scheme_config(listed, AuthSchemeId{"qsig4"});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found->config, entry);
    // Once a list exists, a scheme absent from it is an error, unlike the endpoint above that has
    // no list at all.
    EXPECT_TRUE(extract_endpoint_auth_scheme_config(listed, AuthSchemeId{"x"})
                    .error()
                    .is_missing_endpoint_config());
    // The no-auth scheme never needs endpoint configuration.
    EXPECT_TRUE(extract_endpoint_auth_scheme_config(listed, kNoAuthSchemeId).has_value());

    // A property of the wrong type gets its own message, separate from the missing-config case.
    Endpoint object{"https://h", {}, {{"authSchemes", Document(Document::Object{})}}};
    EXPECT_EQ(extract_endpoint_auth_scheme_config(object, AuthSchemeId{"qsig4"}).error().display(),
              "expected an array for `authSchemes` in endpoint config");
}

TEST(AuthSchemes, NoMatchingSchemeTexts) {
    EXPECT_EQ(NoMatchingAuthSchemeError(ExploredList()).display(),
              "no auth options are available. This can happen if there's a problem with the "
              "service model, or if "
              "there is a codegen bug.");
    // Entries whose every outcome is `NoAuthScheme` yield a different text from an empty list:
    // "registered" here, "available" above.
    ExploredList unregistered;
    unregistered.push(AuthSchemeId{"a"}, ExploreOutcome::NoAuthScheme);
    unregistered.push(AuthSchemeId{"b"}, ExploreOutcome::NoAuthScheme);
    EXPECT_EQ(NoMatchingAuthSchemeError(unregistered).display(),
              "no auth schemes are registered. This can happen if there's a problem with the "
              "service model, or if "
              "there is a codegen bug.");
    // The list keeps at most seven entries. Of nine pushes the last two only set the truncated
    // flag, which adds the closing "Note" to the text. Equal ids are not merged, or the size would
    // be 1.
    ExploredList nine;
    for (int i = 0; i < 9; ++i) nine.push(AuthSchemeId{"s"}, ExploreOutcome::NoIdentityResolver);
    EXPECT_EQ(nine.size(), 7u);
    EXPECT_TRUE(nine.truncated());
    std::string text = NoMatchingAuthSchemeError(nine).display();
    // Each explored entry adds a sentence that starts with its own space, so the pieces are
    // concatenated with no separator.
    std::string one = " \"s\" wasn't a valid option because there was no identity resolver for it.";
    std::string expected = "failed to select an auth scheme to sign the request with.";
    for (int i = 0; i < 7; ++i) expected += one;
    expected +=
        " Be sure to set an identity, such as credentials, auth token, or other identity type that "
        "is "
        "required for this service. Note: there were other auth schemes that were evaluated that "
        "weren't "
        "listed here.";
    EXPECT_EQ(text, expected);
    ExploredList missing;
    missing.push(AuthSchemeId{"qsig4"}, ExploreOutcome::MissingEndpointConfig);
    EXPECT_TRUE(NoMatchingAuthSchemeError(missing).display().ends_with(
        " for more details). This is likely a bug."));
}

// ---- the hook runner ----------------------------------------------------------------------

struct Failing final : itc::Intercept {
    explicit Failing(std::string_view l) : label(l) {}
    // Not owned: the text passed in must outlive the interceptor, which string literals do.
    std::string_view label;
    // Held through a shared pointer so that the const hook can still increment it, and so that
    // copies of the interceptor count into the same integer the test reads.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::string_view name() const override { return label; }
    itc::HookResult read_before_execution(const itc::BeforeSerializationView&,
                                          ConfigBag&) const override {
        ++*calls;
        // The boxed message becomes the `source()` of the runner's error, which itself names the
        // interceptor and the hook.
        return std::unexpected(types::box_message(std::string(label) + " failed"));
    }
};
struct Quiet final : itc::Intercept {
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::string_view name() const override { return "quiet"; }
    itc::HookResult read_before_execution(const itc::BeforeSerializationView&,
                                          ConfigBag&) const override {
        ++*calls;
        return {};
    }
};

// The order is A, quiet, B. A's failure does not stop the run; when B fails too, its error takes
// the place of A's, and A's is written to the log at Debug level.
TEST(HookRunner, EveryInterceptorRunsAndTheLastFailureIsReported) {
    std::vector<std::string> logged;
    types::set_log_sink([&](const types::LogEvent& e) {
        if (e.level == types::Level::Debug) logged.push_back(e.message);
    });
    Failing a("A"), b("B");
    Quiet q;
    std::vector<Tracked<SharedInterceptor>> list = {{"t", a}, {"t", q}, {"t", b}};
    ConfigBag cfg;
    InterceptorContext ctx(Input::erase(std::monostate{}));
    auto r = Interceptors(list).read_before_execution(false, ctx, cfg);
    // The sink captures `logged` by reference, so it is removed before the assertions, where an
    // early return would otherwise leave it installed.
    types::set_log_sink(nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(*r.error().interceptor_name(), "B");
    EXPECT_EQ(r.error().display(), "B read_before_execution interceptor encountered an error");
    EXPECT_EQ(r.error().source()->display(), "B failed");
    // One call each: neither failure kept a later interceptor from running.
    EXPECT_EQ(*a.calls + *b.calls + *q.calls, 3);
    // Only the displaced error is logged; B's reaches the caller as the return value.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("A::read_before_execution: A failed (")) << logged[0];
}

TEST(HookRunner, DisableMarkerSkipsOnlyItsTypeAndAnUnsetReenables) {
    Quiet q;
    Failing f("F");
    std::vector<Tracked<SharedInterceptor>> list = {{"t", q}, {"t", f}};
    InterceptorContext ctx(Input::erase(std::monostate{}));
    ConfigBag cfg;
    types::Layer off("off");
    // The marker is keyed by the interceptor's type, so it turns off `Failing` and leaves `Quiet`
    // running.
    off.store_put(itc::InterceptorDisableMarker<Failing>{});
    cfg.push_layer(std::move(off));
    EXPECT_TRUE(Interceptors(list).read_before_execution(true, ctx, cfg).has_value());
    EXPECT_EQ(*f.calls, 0);
    EXPECT_EQ(*q.calls, 1);
    types::Layer on("on");
    // Newer layers win, so an unset here hides the marker stored in the `off` layer beneath it,
    // and F runs and fails again.
    on.store_unset<itc::InterceptorDisableMarker<Failing>>();
    cfg.push_layer(std::move(on));
    EXPECT_FALSE(Interceptors(list).read_before_execution(true, ctx, cfg).has_value());
    EXPECT_EQ(*f.calls, 1);
}

TEST(ResponseBodyLog, SecretOutputsAreRedactedUnlessAskedFor) {
    std::vector<std::string> logged;
    // Other log events are ignored; for this message the first field's value holds either the body
    // text or the redaction notice.
    types::set_log_sink([&](const types::LogEvent& e) {
        if (e.message == "read HTTP response body") logged.push_back(e.fields.at(0).second);
    });
    http::Response response(*http::StatusCode::try_from(200), types::SdkBody::from("secret-body"));
    ConfigBag plain;
    ConfigBag sensitive;
    // The marker that makes an output secret is looked up in the bag's interceptor state.
    sensitive.interceptor_state().store_put(SensitiveOutput{});
    struct Case {
        const ConfigBag* bag;
        const char* env;  // nullptr: unset
        bool printed;
    };
    // Without the marker the body prints even when the variable says `no`. With it, only the word
    // "true" in any letter case unlocks printing: `1` and `yes` do not count, and the leading
    // space in ` true` is not trimmed.
    const Case cases[] = {{&plain, "no", true},        {&sensitive, nullptr, false},
                          {&sensitive, "TRUE", true},  {&sensitive, "True", true},
                          {&sensitive, "1", false},    {&sensitive, "yes", false},
                          {&sensitive, " true", false}};
    for (const auto& c : cases) {
        // The variable changes between rows, so the expected results also require
        // `log_response_body` to read it afresh on each call.
        if (c.env) {
            setenv("LOG_SENSITIVE_BODIES", c.env, 1);
        } else {
            unsetenv("LOG_SENSITIVE_BODIES");
        }
        log_response_body(response, *c.bag);
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back().find("secret-body") != std::string::npos, c.printed)
            << (c.env ? c.env : "unset");
        if (!c.printed) {
            EXPECT_EQ(logged.back(), "** REDACTED **. To print, set LOG_SENSITIVE_BODIES=true");
        }
    }
    // The environment belongs to the whole process, so the variable is cleared for the tests that
    // follow.
    unsetenv("LOG_SENSITIVE_BODIES");
    types::set_log_sink(nullptr);
}

TEST(TimeLimits, ErrorTextsAndConfiguration) {
    // Durations are shown in seconds with a fraction only when needed: 1500 ms becomes `1.5s`,
    // five seconds `5s`.
    EXPECT_EQ(MaybeTimeoutError(TimeoutKind::Operation, std::chrono::milliseconds(1500)).display(),
              "operation timeout (all attempts including retries) occurred after 1.5s");
    EXPECT_EQ(MaybeTimeoutError(TimeoutKind::OperationAttempt, std::chrono::seconds(5)).display(),
              "operation attempt timeout (single attempt) occurred after 5s");
}

}  // namespace
