// The credential and region providers and the default chain against the cloud stand-in on
// loopback: instance metadata, container credentials, a credential process of the test's own,
// the profile files, and requests signed by the client that the stand-in's own verifier checks.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "client_test_support.hpp"
#include "kestrion_cloud_stub/stub_process.hpp"
#include "qelvo_config/http_credential_provider.hpp"
#include "qelvo_config/loader.hpp"
#include "qelvo_config/providers.hpp"
#include "qelvo_config/sso.hpp"
#include "qelvo_config/web_identity.hpp"
#include "qelvo_qsig4/event_stream.hpp"
#include "qelvo_qsig4/http_request.hpp"
#include "qelvo_runtime/auth.hpp"
#include "qelvo_runtime/interceptors.hpp"
#include "qelvo_runtime/user_agent.hpp"
#include "qelvo_vennic_client_runtime/retries.hpp"
#include "qelvo_vennic_http_client/client.hpp"
#include "qelvo_vennic_runtime/operation.hpp"
#include "qelvo_vennic_types/date_time.hpp"

namespace {

using namespace qelvo_config;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vhttp = qelvo_vennic_runtime_api::http;

// A missing file and an empty one both give an empty string, which callers use as "nothing written
// yet".
std::string first_line(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}

// One stand-in for the whole test binary.
class Stub : public kestrion_cloud_stub::StubProcess {
  public:
    Stub() : StubProcess(KESTRION_CLOUD_STUB) {}
    void script(const std::string& method, const std::string& path, nlohmann::json answers) const {
        control("POST", "/script",
                nlohmann::json{{"method", method}, {"path", path}, {"answers", answers}}.dump());
    }
    void reset() const { control("POST", "/reset"); }
    // The match is on the beginning of the target, query included, so one prefix can cover several
    // routes: the security-credentials prefix finds both the role listing and the request for a
    // role's credentials. Tests rely on the entries being in order of arrival.
    std::vector<nlohmann::json> requests_to(const std::string& path_prefix) const {
        std::vector<nlohmann::json> out;
        for (auto& r : control("GET", "/requests"))
            if (r["target"].get<std::string>().starts_with(path_prefix)) out.push_back(r);
        return out;
    }
};

// Null until the environment's `SetUp` has run and dangling after `TearDown`, so it may be used
// inside test bodies but not by static initialisers.
Stub* stub = nullptr;

class StubEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        stub = new Stub();
        ::setenv("SSL_CERT_FILE", (stub->dir() / "ca.pem").c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
    }
    void TearDown() override { delete stub; }
};
// Registered during static initialisation, before the tests start. GoogleTest takes ownership of
// the object and deletes it, so nothing here may do so.
[[maybe_unused]] auto* environment = ::testing::AddGlobalTestEnvironment(new StubEnvironment);

using qelvo_sdk_kestrionv2::test_support::run;

CredentialsResult credentials(const ProvideCredentials& p) {
    return run(p.provide_credentials().get());
}

// Both maps replace the real environment and file system, so variables and files of the machine
// running the tests do not leak in. What a case does not list is simply absent.
ProviderConfig config_with(std::map<std::string, std::string> env,
                           std::map<std::string, std::string> files = {}) {
    return ProviderConfig::default_config()
        .with_env(Env::from_map(std::move(env)))
        .with_fs(Fs::from_map(std::move(files)));
}

HostmetaClientSettings metadata_at_stub() {
    HostmetaClientSettings s;
    s.endpoint = stub->http();
    s.max_attempts = 2;
    return s;
}

TEST(Hostmeta, TokenThenRoleThenCredentials) {
    stub->reset();
    HostmetaCredentialsProvider provider(config_with({}), std::nullopt, metadata_at_stub());
    auto first = credentials(provider);
    ASSERT_TRUE(first) << qelvo_vennic_types::display_error_context(first.error());
    EXPECT_EQ(first->provider_name(), "HOSTMETAv2");
    EXPECT_TRUE(first->session_token());
    EXPECT_TRUE(first->access_key_id().starts_with("ASIAHOSTMETA"));
    ASSERT_TRUE(first->expiry());
    EXPECT_GT(*first->expiry(), std::chrono::system_clock::now() + 30min);
    // The second round is there for the counts below: it has to fetch the role and its credentials
    // again while reusing the session token of the first.
    ASSERT_TRUE(credentials(provider));

    auto puts = stub->requests_to("/latest/api/token");
    ASSERT_EQ(puts.size(), 1u);  // the session token is cached
    EXPECT_EQ(puts[0]["method"], "PUT");
    // Header names and values arrive as pairs, so the list is searched. 21600 seconds is a
    // lifetime of six hours.
    bool ttl = false;
    for (auto& h : puts[0]["headers"])
        if (h[0] == "x-qelvo-compvex-metadata-token-ttl-seconds") ttl = h[1] == "21600";
    EXPECT_TRUE(ttl);
    // Two rounds of two requests each, the role listing and then that role's credentials, make
    // four.
    EXPECT_EQ(stub->requests_to("/latest/meta-data/accid/security-credentials/").size(), 4u);
    // The secret never shows in the debug form.
    EXPECT_EQ(first->debug().find(first->secret_access_key()), std::string::npos);
    EXPECT_EQ(first->debug().find(*first->session_token()), std::string::npos);

    // Made after the counts have been checked, so that its own requests cannot disturb them.
    HostmetaRegionProvider region(config_with({}), metadata_at_stub());
    auto r = run(region.region().get());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as_ref(), "xy-stub-1");
}

TEST(Hostmeta, OnlyA200TokenAnswerIsAToken) {
    stub->reset();
    // An error page that even carries a TTL header is not a token.
    stub->script("PUT", "/latest/api/token",
                 {{{"status", 404},
                   {"headers", {{"x-qelvo-compvex-metadata-token-ttl-seconds", "300"}}},
                   {"body", "not found"}}});
    HostmetaCredentialsProvider provider(config_with({}), std::nullopt, metadata_at_stub());
    auto r = credentials(provider);
    ASSERT_FALSE(r);
    // A refused token is a provider error and not "not loaded": the service answered, but wrongly,
    // which is something other than no metadata service being configured.
    EXPECT_EQ(r.error().kind(), qelvo_credential_types::ProviderErrorKind::ProviderError);
    EXPECT_NE(
        qelvo_vennic_types::write_err(r.error()).find("failed to load HOSTMETA session token"),
        std::string::npos);
    // The loop also passes when no metadata request was made. What it rules out is a request that
    // carries the body of the error page as its token.
    for (auto& req : stub->requests_to("/latest/meta-data/"))
        for (auto& h : req["headers"]) EXPECT_NE(h[0], "x-qelvo-compvex-metadata-token");
}

// The session token's lifetime header is an unsigned 64-bit count of seconds (the largest one
// included); anything else is refused. Metadata requests name the client in the user agent.
TEST(Hostmeta, TokenLifetimeHeaderAndUserAgent) {
    struct Case {
        std::optional<std::string> ttl;
        std::optional<std::string> failure;  // none: the region is read
    };
    // 18446744073709551615 is 2^64-1, the last value that fits; the next one must be refused and
    // not wrap to 0. A plus sign is allowed, a minus or a fraction is not. An empty header and a
    // missing header are separate rows because they give different messages.
    const Case cases[] = {
        {"+300", {}},
        {"18446744073709551615", {}},
        {"18446744073709551616", "the returned TTL was invalid"},
        {"-1", "the returned TTL was invalid"},
        {"1.5", "the returned TTL was invalid"},
        {"", "the returned TTL was invalid"},
        {std::nullopt, "token response did not contain a TTL header"},
    };
    for (const auto& c : cases) {
        stub->reset();
        nlohmann::json answer = {{"status", 200}, {"body", "stub-token"}};
        if (c.ttl) answer["headers"] = {{"x-qelvo-compvex-metadata-token-ttl-seconds", *c.ttl}};
        stub->script("PUT", "/latest/api/token", {answer});
        // The stand-in's own region route knows only the tokens it issued itself.
        stub->script("GET", "/latest/meta-data/placement/region",
                     {{{"body", "xy-stub-1"}}, {{"body", "xy-stub-1"}}});
        // A new client for each case, so that a token cached for one case cannot hide the answer
        // scripted for the next.
        HostmetaClient client(config_with({}), metadata_at_stub());
        auto region = run(client.get("/latest/meta-data/placement/region"));
        auto label = c.ttl.value_or("no header");
        if (!c.failure) {
            ASSERT_TRUE(region) << label << ": " << qelvo_vennic_types::write_err(region.error());
            EXPECT_EQ(*region, "xy-stub-1");
            // The token stays cached, however long its lifetime.
            ASSERT_TRUE(run(client.get("/latest/meta-data/placement/region")));
            // This is where an overflow would show. Adding 2^64-1 seconds to the current time and
            // letting it wrap would give an expiry in the past, and the second read would fetch a
            // new token.
            EXPECT_EQ(stub->requests_to("/latest/api/token").size(), 1u) << label;
            auto gets = stub->requests_to("/latest/meta-data/placement/region");
            ASSERT_EQ(gets.size(), 2u);
            bool named = false;
            // The blanks on both sides of the searched text make it match one whole segment of the
            // header and not the tail or the beginning of a longer one.
            for (auto& h : gets[0]["headers"])
                if (h[0] == "x-crvx-user-agent")
                    named =
                        h[1].get<std::string>().find(" api/hostmeta/1.5.18 ") != std::string::npos;
            EXPECT_TRUE(named) << gets[0]["headers"].dump();
        } else {
            ASSERT_FALSE(region) << label;
            EXPECT_NE(qelvo_vennic_types::write_err(region.error()).find(*c.failure),
                      std::string::npos)
                << label << ": " << qelvo_vennic_types::write_err(region.error());
        }
    }
}

// Callers that miss the cached session token together wait for one token request and share it.
TEST(Hostmeta, ConcurrentCallersShareOneTokenRequest) {
    stub->reset();
    HostmetaClient client(config_with({}), metadata_at_stub());
    boost::asio::io_context io;
    int answered = 0;
    // The three coroutines share one context run by a single thread and interleave where they
    // wait. The first one to wait for the token leaves the others to find the cache still empty,
    // which is the situation under test.
    for (int i = 0; i < 3; ++i)
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                auto pending = client.get("/latest/meta-data/placement/region");
                auto region = co_await std::move(pending);
                EXPECT_EQ(region, std::string("xy-stub-1"));
                ++answered;
            },
            [](std::exception_ptr e) {
                // An exception inside a coroutine reaches this handler. Thrown again, it leaves
                // `io.run()` and fails the test; otherwise it would be lost.
                if (e) std::rethrow_exception(e);
            });
    io.run();
    // Counts the coroutines that ran to their end, so one that stopped early cannot pass unnoticed
    // through expectations it never reached.
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(stub->requests_to("/latest/api/token").size(), 1u);
    EXPECT_EQ(stub->requests_to("/latest/meta-data/placement/region").size(), 3u);
}

TEST(Hostmeta, RoleNameIsEscapedAndFailuresFallBack) {
    stub->reset();
    stub->script("GET", "/latest/meta-data/accid/security-credentials/",
                 {{{"body", "../../evil role"}}});
    HostmetaCredentialsProvider provider(config_with({}), std::nullopt, metadata_at_stub());
    auto r = credentials(provider);
    ASSERT_FALSE(r);
    // The prefix ends in two dots, so it leaves out the role listing and finds only the request
    // made with the returned name. That name came back as "../../evil role" and was sent as
    // "..%2F..%2Fevil%20role": with its slashes encoded it stays one path segment and cannot climb
    // out of the directory.
    auto asked = stub->requests_to("/latest/meta-data/accid/security-credentials/..");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["target"],
              "/latest/meta-data/accid/security-credentials/..%2F..%2Fevil%20role");

    // After one success, a failing service answers with the last credentials.
    stub->reset();
    // The same provider is asked again after its failure above, so an earlier error does not stop
    // it from succeeding now. The credentials obtained here are what the next steps fall back on.
    auto good = credentials(provider);
    ASSERT_TRUE(good);
    // From here on the role listing fails, so equal key ids below mean that the provider handed
    // out what it had kept.
    stub->script("GET", "/latest/meta-data/accid/security-credentials/",
                 {{{"status", 500}, {"times", 0}}});
    auto again = credentials(provider);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->access_key_id(), good->access_key_id());
    // The kept credentials are also available without waiting, as a plain value and not a future,
    // for a caller whose request was cut off.
    EXPECT_EQ(provider.fallback_on_interrupt()->access_key_id(), good->access_key_id());

    // No role: not loaded, so a chain goes on.
    stub->reset();
    stub->script("GET", "/latest/meta-data/accid/security-credentials/", {{{"status", 404}}});
    // It has to be a new provider, since the one above still holds credentials and would answer
    // with them instead of reporting that there is no role.
    HostmetaCredentialsProvider fresh(config_with({}), std::nullopt, metadata_at_stub());
    auto none = credentials(fresh);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), qelvo_credential_types::ProviderErrorKind::NotLoaded);
    // Switched off: nothing is sent.
    stub->reset();
    HostmetaCredentialsProvider off(config_with({{"QELVO_COMPVEX_METADATA_DISABLED", "TRUE"}}),
                                    std::nullopt, metadata_at_stub());
    EXPECT_EQ(credentials(off).error().kind(),
              qelvo_credential_types::ProviderErrorKind::NotLoaded);
    // The prefix covers the token route as well as the metadata routes, so this shows that not
    // even a session token was asked for.
    EXPECT_TRUE(stub->requests_to("/latest").empty());
}

TEST(Contvex, FullUriTokenAndAddressRule) {
    stub->reset();
    struct Case {
        std::map<std::string, std::string> env;
        std::map<std::string, std::string> files;
        std::optional<std::string> error;  // none: credentials
    };
    const std::string open = "/container/credentials",
                      guarded = "/container/authorized-credentials";
    const Case cases[] = {
        {{{"QELVO_CONTAINER_CREDENTIALS_FULL_URI", stub->http(open)}}, {}, {}},
        {{{"QELVO_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost:" + stub->http_port + open}},
         {},
         {}},
        {{{"QELVO_CONTAINER_CREDENTIALS_FULL_URI", stub->http(guarded)},
          {"QELVO_CONTAINER_AUTHORIZATION_TOKEN", "stub-container-token"}},
         {},
         {}},
        {{{"QELVO_CONTAINER_CREDENTIALS_FULL_URI", stub->http(guarded)},
          {"QELVO_CONTAINER_AUTHORIZATION_TOKEN_FILE", "/token"},
          {"QELVO_CONTAINER_AUTHORIZATION_TOKEN", "ignored"}},
         {{"/token", "stub-container-token"}},
         {}},
        {{{"QELVO_CONTAINER_CREDENTIALS_FULL_URI", stub->http(guarded)}}, {}, "StatusCode(401)"},
        {{{"QELVO_CONTAINER_CREDENTIALS_FULL_URI", "http://10.0.0.1/creds"}},
         {},
         "invalid full URI for CONTVEX provider (URI did not refer to an allowed IP address): "
         "http://10.0.0.1/creds"},
        {{{"QELVO_CONTAINER_CREDENTIALS_FULL_URI", "/only/a/path"}},
         {},
         "URI did not specify a host"},
        {{{"QELVO_CONTAINER_CREDENTIALS_FULL_URI", stub->http(guarded)},
          {"QELVO_CONTAINER_AUTHORIZATION_TOKEN", "bad\ntoken"}},
         {},
         "`** redacted **` could not be used as a header value"},
        {{}, {}, "CONTVEX provider not configured"},
    };
    for (const auto& c : cases) {
        ContvexCredentialsProvider provider(config_with(c.env, c.files));
        auto r = credentials(provider);
        if (!c.error) {
            ASSERT_TRUE(r) << qelvo_vennic_types::display_error_context(r.error());
            EXPECT_EQ(r->provider_name(), "ContvexContainer");
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_NE(qelvo_vennic_types::write_err(r.error()).find(*c.error), std::string::npos)
            << qelvo_vennic_types::write_err(r.error());
        // Checked on all failing rows, though only one uses this token: its text must not appear
        // anywhere in the error chain.
        EXPECT_EQ(qelvo_vennic_types::write_err(r.error()).find("bad\ntoken"), std::string::npos);
    }
    // The named host was resolved once and the checked address is the one connected to.
    bool by_address = false;
    // Looks for the row that used the name "localhost". Although the connection goes to an
    // address, the Host header still has to hold the name and port from the URI. The guarded route
    // does not begin with this prefix, so its requests are not looked at.
    for (auto& req : stub->requests_to(open))
        for (auto& h : req["headers"])
            if (h[0] == "Host" || h[0] == "host")
                by_address |= h[1] == "localhost:" + stub->http_port;
    EXPECT_TRUE(by_address);
}

// Sleeps that end at once, so that retries do not wait out their backoff in tests.
class NoWait final : public qelvo_vennic_async::AsyncSleep {
  public:
    qelvo_vennic_async::Sleep sleep(qelvo_vennic_types::Duration) const override { co_return; }
    std::string debug() const override { return "NoWait"; }
};

// Which answers of the credentials endpoint are tried again (server errors, and a successful
// status whose body is no credentials document) and what each failure reports.
TEST(HttpCredentialProvider, RetriesWhatIsWorthRetryingAndReportsTheRest) {
    namespace hcp = http_credential_provider;
    using Kind = qelvo_credential_types::ProviderErrorKind;
    stub->reset();
    const nlohmann::json good = {{"Code", "Success"},
                                 {"AccessKeyId", "AKHTTP"},
                                 {"SecretAccessKey", "secret"},
                                 {"Token", "session"},
                                 {"Expiration", "2030-01-01T00:00:00Z"}};
    auto answer = [](int status, std::string body = "") {
        return nlohmann::json{{"status", status}, {"body", body}};
    };
    struct Case {
        const char* name;
        nlohmann::json answers;
        bool can_sleep;
        std::optional<std::string> auth;
        std::size_t attempts;
        std::optional<Kind> error;  // none: credentials
        std::string text;
    };
    // At most three attempts are made. A server error and a 200 whose body is no credentials
    // document are retried, while a 404 and a well-formed error document are final after one. The
    // exhausted document case ends as unhandled and the others as provider errors. In the last row
    // the same 500 that is retried elsewhere is final, because without a sleep there is no way to
    // wait between attempts.
    const Case cases[] = {
        {"server errors until attempts run out",
         {answer(500), answer(503), answer(500)},
         true,
         {},
         3,
         Kind::ProviderError,
         "Non-success status from HTTP credential provider: StatusCode(500)"},
        {"a client error at once",
         {answer(404)},
         true,
         {},
         1,
         Kind::ProviderError,
         "StatusCode(404)"},
        {"no credentials document",
         {answer(200, "{}"), answer(200, "{}"), answer(200, "{}")},
         true,
         {},
         3,
         Kind::Unhandled,
         "AccessKeyId"},
        {"an error code at once",
         {answer(200, R"({"Code":"AccessDenied"})")},
         true,
         {},
         1,
         Kind::ProviderError,
         "failed to load credentials [AccessDenied]: no message"},
        {"a server error, then credentials",
         {answer(500), answer(200, good.dump())},
         true,
         "container-token",
         2,
         {},
         ""},
        {"never retried without a sleep facility",
         {answer(500)},
         false,
         {},
         1,
         Kind::ProviderError,
         "StatusCode(500)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A path for each case keeps the scripted answers and the request counts apart without a
        // reset between cases.
        const std::string path = "/http-credentials/" + std::to_string(++n);
        stub->script("GET", path, c.answers);
        // Left empty, this builds a configuration that has no way to sleep, which is different
        // from one whose sleeps end at once.
        std::optional<qelvo_vennic_async::SharedAsyncSleep> sleep;
        if (c.can_sleep) sleep = qelvo_vennic_async::SharedAsyncSleep(std::make_shared<NoWait>());
        auto config = ProviderConfig::init(qelvo_vennic_async::SharedTimeSource(), sleep);
        auto provider =
            hcp::Builder().configure(config).build("ContvexContainer", stub->http("/"), path);
        auto r = run(provider.credentials(c.auth));
        auto seen = stub->requests_to(path);
        EXPECT_EQ(seen.size(), c.attempts) << c.name;
        if (!c.error) {
            ASSERT_TRUE(r) << c.name << ": "
                           << qelvo_vennic_types::display_error_context(r.error());
            EXPECT_EQ(r->provider_name(), "ContvexContainer");
            EXPECT_EQ(r->access_key_id(), "AKHTTP");
            EXPECT_EQ(r->session_token(), "session");
            // 1893456000 is 2030-01-01T00:00:00Z in seconds since the epoch, the expiration given
            // in the document above.
            EXPECT_EQ(r->expiry(), std::chrono::system_clock::from_time_t(1893456000));
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind(), *c.error) << c.name;
            EXPECT_NE(qelvo_vennic_types::write_err(r.error()).find(c.text), std::string::npos)
                << c.name << ": " << qelvo_vennic_types::write_err(r.error());
        }
        // Looks at each attempt and not just the first, so a retry that dropped a header would be
        // found. The optionals are compared as a whole: without a token there must be no
        // authorization header, not an empty one.
        for (const auto& req : seen) {
            std::optional<std::string> accept, authorization;
            for (auto& h : req["headers"]) {
                if (h[0] == "accept") accept = h[1];
                if (h[0] == "authorization") authorization = h[1];
            }
            EXPECT_EQ(accept, "application/json") << c.name;
            EXPECT_EQ(authorization, c.auth) << c.name;
        }
    }
}

// The loader's region chain ends at the instance metadata service; with no region anywhere it
// runs for the loader and once more for each default chain it builds, and once when it finds one.
TEST(ConfigLoader, RegionChainRunsAgainForEachDefaultChainWithoutARegion) {
    const std::string region_path = "/latest/meta-data/placement/region";
    auto load_once = [&] {
        ConfigLoader l;
        l.env = Env::from_map(
            {{"HOME", "/h"}, {"QELVO_COMPVEX_METADATA_SERVICE_ENDPOINT", stub->http()}});
        l.fs = Fs::from_map({});
        auto conf = run(std::move(l).load());
        EXPECT_TRUE(conf);
        return conf ? conf->region : std::nullopt;
    };
    stub->reset();
    EXPECT_EQ(load_once(), Region("xy-stub-1"));
    EXPECT_EQ(stub->requests_to(region_path).size(), 1u);

    stub->reset();
    // One answer for each run expected when no region is found: one for the loader itself and one
    // for each of two default chains, three in all.
    stub->script("GET", region_path, {{{"status", 404}}, {{"status", 404}}, {{"status", 404}}});
    EXPECT_EQ(load_once(), std::nullopt);
    EXPECT_EQ(stub->requests_to(region_path).size(), 3u);
}

fs::path script_file(const std::string& name, const std::string& body) {
    auto p = stub->dir() / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // That matters because Linux refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

TEST(CredentialProcess, OutputsErrorsAndTimeLimit) {
    auto good =
        script_file("good.sh",
                    "echo '{\"Version\": 1, \"AccessKeyId\": \"AKP\", \"SecretAccessKey\": \"sk\", "
                    "\"SessionToken\": \"st\", \"Expiration\": \"2099-01-01T00:00:00+02:00\"}'\n");
    auto r = credentials(CredentialProcessProvider(good.string() + " --arg secret-arg"));
    ASSERT_TRUE(r) << qelvo_vennic_types::display_error_context(r.error());
    EXPECT_EQ(r->access_key_id(), "AKP");
    EXPECT_EQ(r->provider_name(), "CredentialProcess");
    // The offset is taken into account: midnight at +02:00 is 22:00 UTC of the day before, so the
    // value is 4070908800 (2099-01-01 in UTC) minus 7200, which is 4070901600.
    EXPECT_EQ(*r->expiry(),
              std::chrono::system_clock::time_point(std::chrono::seconds(4070901600)));
    // The command is shown up to the first blank and the arguments are replaced, since they may
    // hold secrets.
    EXPECT_EQ(CredentialProcessProvider(good.string() + " --arg secret-arg").debug(),
              "CredentialProcessProvider { command: \"" + good.string() +
                  " ** arguments redacted **\" }");
    // With a leading blank there is nothing before the first one, so no part of the command is
    // shown.
    EXPECT_EQ(SensitiveCommand(" lead").display(), " ** arguments redacted **");
    // The bytes C2 A0 are a no-break space in UTF-8, which counts as a blank here. The literal is
    // split in two because "b" is a hexadecimal digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(SensitiveCommand("a\xC2\xA0"
                               "b")
                  .display(),
              "a ** arguments redacted **");

    struct Case {
        std::string script;
        std::string message;
    };
    // A non-zero exit reports the status with what was written to standard error. An exit of 0
    // with no output fails at the JSON step. The version has to be the number 1: a 2 is an unknown
    // version, while the string "1" is treated as if the field were missing.
    const Case cases[] = {
        {"echo oops >&2; exit 3",
         "external process exited with code exit status: 3. Stderr: oops\n"},
        {"exit 0",
         "could not parse response: invalid JSON in response: expected a JSON document starting "
         "with `{`"},
        {"echo '{\"Version\": 2, \"AccessKeyId\": \"a\", \"SecretAccessKey\": \"b\"}'",
         "Invalid field in response: `version`. unknown version number: 2"},
        {"echo '{\"Version\": \"1\", \"AccessKeyId\": \"a\", \"SecretAccessKey\": \"b\"}'",
         "Expected field `Version` in response but it was missing"},
        {"echo '{\"Version\": 1, \"SecretAccessKey\": \"b\"}'", "Expected field `AccessKeyId`"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto p = script_file("case" + std::to_string(n++) + ".sh", c.script + "\n");
        auto failed = credentials(CredentialProcessProvider(p.string()));
        ASSERT_FALSE(failed) << c.script;
        EXPECT_EQ(failed.error().kind(), qelvo_credential_types::ProviderErrorKind::ProviderError);
        EXPECT_NE(qelvo_vennic_types::write_err(failed.error()).find(c.message), std::string::npos)
            << qelvo_vennic_types::write_err(failed.error());
    }

    // A flood on standard error is cut to a bounded length in the message.
    auto flood = script_file("flood.sh", "head -c 200000 /dev/zero | tr '\\0' x >&2; exit 1\n");
    auto flooded = credentials(CredentialProcessProvider(flood.string()));
    ASSERT_FALSE(flooded);
    EXPECT_LT(qelvo_vennic_types::write_err(flooded.error()).size(), 8192u);

    // A process that does not answer is stopped at the time limit and reaped.
    auto pid_file = stub->dir() / "hung.pid";
    // The shell writes its own process id and then `exec` turns that same process into the sleep,
    // so the number in the file belongs to the process that hangs and not to a parent that has
    // already gone.
    auto hung = script_file("hung.sh", "echo $$ > " + pid_file.string() + "\nexec sleep 30\n");
    auto started = std::chrono::steady_clock::now();
    // The limit is 2 s and the script sleeps for 30, so finishing within 20 s shows that the
    // provider did not wait for the script, with ample room for a slow machine.
    auto stopped = credentials(CredentialProcessProvider(hung.string(), 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_FALSE(stopped);
    EXPECT_NE(qelvo_vennic_types::write_err(stopped.error()).find("was stopped"),
              std::string::npos);
    // The command's own children are stopped too: gone, or dead and waiting for init to reap it.
    // (On a machine so loaded that the script had not started within the limit, there is no
    // pid to look at.)
    if (!fs::exists(pid_file) || first_line(pid_file).empty()) return;
    pid_t child = std::stoi(first_line(pid_file));
    // The third field of the stat file is the process state. The program names here contain no
    // blank, so splitting at blanks finds it. If the process is gone the file cannot be opened and
    // the result is an empty string.
    auto state = [&] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid, name, st;
        stat >> pid >> name >> st;
        return st;
    };
    std::string st = state();
    // The signal takes effect and the process is reaped some time after the provider has returned,
    // so the state is polled for up to 10 s and not read just once.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !(st.empty() || st == "Z") && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms))
        st = state();
    EXPECT_TRUE(st.empty() || st == "Z") << st << " " << child;
}

TEST(DefaultChain, ResolvesInPrecedenceOrder) {
    const std::string profile_process =
        script_file("profile-process.sh",
                    "echo '{\"Version\": 1, \"AccessKeyId\": \"AKPROC\", "
                    "\"SecretAccessKey\": \"s\"}'\n")
            .string();
    const std::map<std::string, std::string> metadata = {
        {"QELVO_COMPVEX_METADATA_SERVICE_ENDPOINT", stub->http()}};
    // Adds the metadata endpoint and a home directory without replacing what a case has set.
    // Instance metadata can thus answer in each of the cases, so when an earlier source is
    // reported it won by order and not for lack of an alternative.
    auto with = [&](std::map<std::string, std::string> env) {
        for (auto& [k, v] : metadata) env.emplace(k, v);
        env.emplace("HOME", "/home/u");
        return env;
    };
    struct Case {
        const char* label;
        std::map<std::string, std::string> env;
        std::map<std::string, std::string> files;
        std::string provider;           // empty: an error
        std::string access_key_prefix;  // for an error: its text
    };
    const std::string container = "QELVO_CONTAINER_CREDENTIALS_FULL_URI";
    // A key of blanks counts as unset, so the second row goes on to the profile. In the role row,
    // the container's credentials assume "base", and the result of that assumes "admin"; the name
    // reported is that of the last step. The two error rows have a container ready to answer, yet
    // the chain does not reach it: a profile that is present but wrong ends the search, whereas an
    // absent one lets it go on.
    const Case cases[] = {
        {"environment first",
         with({{"QELVO_ACCESS_KEY_ID", "AKENV"},
               {"QELVO_SECRET_ACCESS_KEY", "s"},
               {container, stub->http("/container/credentials")}}),
         {{"/home/u/.qelvo/credentials",
           "[default]\nqelvo_access_key_id = AKFILE\nqelvo_secret_access_key = s\n"}},
         "EnvironmentVariable",
         "AKENV"},
        {"blank environment key falls through to the profile",
         with({{"QELVO_ACCESS_KEY_ID", "  "}, {"QELVO_SECRET_ACCESS_KEY", "s"}}),
         {{"/home/u/.qelvo/credentials",
           "[default]\nqelvo_access_key_id = AKFILE\nqelvo_secret_access_key = s\n"}},
         "ProfileFile",
         "AKFILE"},
        {"selected profile with a credential process",
         with({{"QELVO_PROFILE", "proc"}, {container, stub->http("/container/credentials")}}),
         {{"/home/u/.qelvo/config",
           "[profile proc]\ncredential_process = " + profile_process + "\n"}},
         "CredentialProcess",
         "AKPROC"},
        {"profile naming the container source",
         with({{container, stub->http("/container/credentials")}}),
         {{"/home/u/.qelvo/config", "[default]\ncredential_source = ContvexContainer\n"}},
         "ContvexContainer",
         "ASIACONTVEX"},
        {"web identity from the environment before the container",
         with({{"QELVO_WEB_IDENTITY_TOKEN_FILE", "/token"},
               {"QELVO_ROLE_ARN", "arn:qelvo:iam::1:role/web"},
               {"QELVO_ENDPOINT_URL_VTOK", stub->https("/vtok")},
               {container, stub->http("/container/credentials")}}),
         {{"/token", "header.payload.signature"}},
         "WebIdentityToken",
         "ASIAWEBID"},
        {"profile role assumed with the container's credentials",
         with({{"QELVO_ENDPOINT_URL", stub->https("/vtok")},
               {"QELVO_PROFILE", "admin"},
               {container, stub->http("/container/credentials")}}),
         {{"/home/u/.qelvo/config",
           "[profile admin]\nrole_arn = arn:qelvo:iam::1:role/admin\nsource_profile = base\n"
           "[profile base]\nrole_arn = arn:qelvo:iam::1:role/base\ncredential_source = "
           "ContvexContainer\n"}},
         "AssumeRoleProvider",
         "ASIAVTOK"},
        {"web identity profile",
         with({{"QELVO_ENDPOINT_URL", stub->https("/vtok")}}),
         {{"/home/u/.qelvo/config",
           "[default]\nrole_arn = arn:qelvo:iam::1:role/web\nweb_identity_token_file = /t\n"},
          {"/t", "tok"}},
         "WebIdentityToken",
         "ASIAWEBID"},
        {"single sign-on profile (legacy, token from the cache by start URL)",
         with({{"QELVO_ENDPOINT_URL_SSO", stub->https("/sso")},
               {container, stub->http("/container/credentials")}}),
         {{"/home/u/.qelvo/config",
           "[default]\nsso_start_url = https://start.example\nsso_region = xy-stub-1\n"
           "sso_account_id = 111122223333\nsso_role_name = Reader\n"},
          {sso::cached_token_path("https://start.example", "/home/u"),
           R"({"accessToken": "sso-access-legacy", "expiresAt": "2099-01-01T00:00:00Z"})"}},
         "SSO",
         "ASIASSO"},
        {"no profile: container before metadata",
         with({{container, stub->http("/container/credentials")}}),
         {},
         "ContvexContainer",
         "ASIACONTVEX"},
        {"nothing else: instance metadata", with({}), {}, "HOSTMETAv2", "ASIAHOSTMETA"},
        {"a broken profile stops the chain",
         with({{container, stub->http("/container/credentials")}}),
         {{"/home/u/.qelvo/config", "[default]\ncredential_source = Nowhere\n"}},
         "",
         "`Nowhere` provider but that provider is not supported"},
        {"a profile with only part of its keys stops the chain",
         with({{container, stub->http("/container/credentials")}}),
         {{"/home/u/.qelvo/credentials", "[default]\nqelvo_session_token = t\n"}},
         "",
         "invalid credential source in `default`: profile missing qelvo_access_key_id"},
    };
    for (const auto& c : cases) {
        // Role assumption is signed for the configured region.
        auto chain =
            default_credentials_chain(config_with(c.env, c.files).with_region(Region("xy-stub-1")));
        auto r = credentials(*chain);
        if (c.provider.empty()) {
            ASSERT_FALSE(r) << c.label;
            // The kind is what sets these rows apart from a source that is merely absent, which
            // reports not loaded and lets the chain continue.
            EXPECT_EQ(r.error().kind(),
                      qelvo_credential_types::ProviderErrorKind::InvalidConfiguration);
            EXPECT_NE(qelvo_vennic_types::write_err(r.error()).find(c.access_key_prefix),
                      std::string::npos)
                << c.label << ": " << qelvo_vennic_types::write_err(r.error());
            continue;
        }
        ASSERT_TRUE(r) << c.label << ": " << qelvo_vennic_types::display_error_context(r.error());
        EXPECT_EQ(r->provider_name(), c.provider) << c.label;
        EXPECT_TRUE(r->access_key_id().starts_with(c.access_key_prefix)) << c.label;
    }
    // Every source absent or switched off: not loaded.
    auto none =
        default_credentials_chain(config_with({{"QELVO_COMPVEX_METADATA_DISABLED", "true"}}));
    // This configuration has no variables but the metadata switch, and no files, so each provider
    // in the chain has nothing to offer. The chain then gives one not-loaded error of its own
    // whose source states that.
    auto r = credentials(*none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), qelvo_credential_types::ProviderErrorKind::NotLoaded);
    EXPECT_EQ(r.error().source()->display(), "no providers in chain provided credentials");
}

// Sends every request to the stand-in whatever host the client resolved, and notes that host:
// the token service's FIPS and dual-stack hosts cannot be reached from a test.
class ToStandIn final : public qelvo_vennic_runtime_api::client::HttpClient {
  public:
    // Held by shared pointer because the client and its connector are copied about, while the test
    // has to read the hosts that any of those copies recorded. The mutex guards the list.
    struct Seen {
        std::mutex mu;
        std::vector<std::string> hosts;
    };
    ToStandIn(std::string endpoint, std::shared_ptr<Seen> seen)
        : endpoint_(std::move(endpoint)), seen_(std::move(seen)) {}
    // Both the settings and the components are ignored, so timeouts configured on the client do
    // not reach the inner connector.
    qelvo_vennic_runtime_api::client::SharedHttpConnector http_connector(
        const qelvo_vennic_runtime_api::client::HttpConnectorSettings&,
        const qelvo_vennic_runtime_api::client::RuntimeComponents&) const override {
        return qelvo_vennic_runtime_api::client::SharedHttpConnector(Connector(*this));
    }

  private:
    class Connector final : public qelvo_vennic_runtime_api::client::HttpConnector {
      public:
        // Copies the endpoint and the pointer out of the client, so the connector does not refer
        // back to it and may outlive it.
        explicit Connector(const ToStandIn& c)
            : endpoint_(c.endpoint_),
              seen_(c.seen_),
              inner_(qelvo_vennic_http_client::client::make_connector(std::nullopt, std::nullopt)) {
        }
        qelvo_vennic_runtime_api::client::HttpConnectorFuture call(
            vhttp::Request request) const override {
            {
                std::lock_guard lock(seen_->mu);
                seen_->hosts.push_back(request.uri().authority().value_or(""));
            }
            auto pq = request.uri().path_and_query().value_or("/");
            request.uri_mut() = *vhttp::Uri::parse(endpoint_ + pq);
            return inner_->call(std::move(request));
        }

      private:
        std::string endpoint_;
        std::shared_ptr<Seen> seen_;
        qelvo_vennic_runtime_api::client::SharedHttpConnector inner_;
    };
    std::string endpoint_;
    std::shared_ptr<Seen> seen_;
};

// The FIPS and dual-stack settings of the configuration choose the token service's host.
TEST(TokenService, EndpointFlagsReachTheWebIdentityRequest) {
    struct Case {
        std::string region;
        bool fips, dual_stack;
        std::map<std::string, std::string> env;
        std::string host;  // or "!" and a part of the error
    };
    // Each flag changes its own part of the host: FIPS the first label, dual stack the domain.
    // Both together change both. The last two rows are combinations with no host at all: a
    // partition without dual stack, and FIPS together with an endpoint of the user's own.
    const Case cases[] = {
        {"xy-east-1", false, false, {}, "vtok.xy-east-1.api.qelvo.example"},
        {"xy-east-1", true, false, {}, "vtok-fips.xy-east-1.api.qelvo.example"},
        {"xy-east-1", false, true, {}, "vtok.xy-east-1.api.qelvo-dual.example"},
        {"xy-east-1", true, true, {}, "vtok-fips.xy-east-1.api.qelvo-dual.example"},
        {"us-iso-east-1",
         false,
         true,
         {},
         "!DualStack is enabled but this partition does not support DualStack"},
        {"xy-east-1",
         true,
         false,
         {{"QELVO_ENDPOINT_URL", "https://vtok.example"}},
         "!Invalid Configuration: FIPS and custom endpoint are not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region + (c.fips ? " fips" : "") + (c.dual_stack ? " dual-stack" : ""));
        stub->reset();
        // A new record for each case, so the single host expected below is that of this case
        // alone.
        auto seen = std::make_shared<ToStandIn::Seen>();
        auto env = c.env;
        env["QELVO_WEB_IDENTITY_TOKEN_FILE"] = "/t";
        env["QELVO_ROLE_ARN"] = "arn:qelvo:iam::1:role/web";
        auto config = config_with(env, {{"/t", "tok"}})
                          .with_region(Region(c.region))
                          .with_use_fips(c.fips)
                          .with_use_dual_stack(c.dual_stack)
                          .with_http_client(qelvo_vennic_runtime_api::client::SharedHttpClient(
                              ToStandIn(stub->https("/vtok"), seen)));
        auto provider = WebIdentityTokenCredentialsProvider::builder().configure(config).build();
        auto r = credentials(provider);
        if (c.host.starts_with("!")) {
            ASSERT_FALSE(r);
            EXPECT_NE(qelvo_vennic_types::write_err(r.error()).find(c.host.substr(1)),
                      std::string::npos)
                << qelvo_vennic_types::write_err(r.error());
            // The endpoint is worked out before anything is sent, so a refused combination never
            // reaches the connector.
            EXPECT_TRUE(seen->hosts.empty());
            continue;
        }
        ASSERT_TRUE(r) << qelvo_vennic_types::display_error_context(r.error());
        EXPECT_EQ(r->provider_name(), "WebIdentityToken");
        ASSERT_EQ(seen->hosts.size(), 1u);
        EXPECT_EQ(seen->hosts[0], c.host);
        EXPECT_EQ(stub->requests_to("/vtok/").size(), 1u);
    }
}

// Session policies set on the provider travel with the web identity request; a profile's
// provider sends none.
TEST(TokenService, WebIdentitySessionPolicies) {
    stub->reset();
    const std::string vtok = stub->https("/vtok");
    auto config = config_with({{"QELVO_ENDPOINT_URL", vtok},
                               {"QELVO_WEB_IDENTITY_TOKEN_FILE", "/t"},
                               {"QELVO_ROLE_ARN", "arn:r"},
                               {"QELVO_ROLE_SESSION_NAME", "s1"}},
                              {{"/t", "tok"}})
                      .with_region(Region("xy-east-1"));
    auto with_policies =
        WebIdentityTokenCredentialsProvider::builder()
            .configure(config)
            .policy(R"({"Statement":[]})")
            .policy_arns({{"arn:qelvo:iam::1:policy/a"}, {"arn:qelvo:iam::1:policy/b"}})
            .build();
    ASSERT_TRUE(credentials(with_policies));
    EXPECT_NE(with_policies.debug().find("arn:qelvo:iam::1:policy/b"), std::string::npos);
    // Looks for the end of a quoted token value. Field names that contain "token" do not match,
    // since no quotation mark follows directly after their "tok".
    EXPECT_EQ(with_policies.debug().find("tok\""), std::string::npos);
    auto plain = WebIdentityTokenCredentialsProvider::builder().configure(config).build();
    ASSERT_TRUE(credentials(plain));

    auto requests = stub->requests_to("/vtok/");
    ASSERT_EQ(requests.size(), 2u);
    // The list comes before the single policy, and its members are numbered from 1 in the order
    // they were given. The session name is the one from the environment, which makes the body
    // fixed and lets it be compared as a whole.
    EXPECT_EQ(requests[0]["body"].get<std::string>(),
              "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Ar&"
              "RoleSessionName=s1&WebIdentityToken=tok&"
              "PolicyArns.member.1.arn=arn%3Aqelvo%3Aiam%3A%3A1%3Apolicy%2Fa&"
              "PolicyArns.member.2.arn=arn%3Aqelvo%3Aiam%3A%3A1%3Apolicy%2Fb&"
              "Policy=%7B%22Statement%22%3A%5B%5D%7D");
    // Unset policies are left out entirely; an empty parameter would be something different from
    // none.
    EXPECT_EQ(requests[1]["body"].get<std::string>(),
              "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Ar&"
              "RoleSessionName=s1&WebIdentityToken=tok");
}

TEST(TokenService, RefusedAnswersAreProviderErrors) {
    stub->reset();
    struct Case {
        std::map<std::string, std::string> env;
        std::map<std::string, std::string> files;
        std::string message;
    };
    const std::string vtok = stub->https("/vtok");
    const Case cases[] = {
        // Keys the token service never issued: the stand-in's verifier refuses the signature.
        {{{"HOME", "/h"}, {"QELVO_ENDPOINT_URL", vtok}},
         {{"/h/.qelvo/config",
           "[default]\nrole_arn = arn:qelvo:iam::1:role/r\nsource_profile = keys\n"
           "[profile keys]\nqelvo_access_key_id = AKNOTISSUED\nqelvo_secret_access_key = s\n"}},
         "code: \"SignatureDoesNotMatch\", message: \"unknown access key\""},
        {{{"QELVO_WEB_IDENTITY_TOKEN_FILE", "/t"},
          {"QELVO_ROLE_ARN", "arn:r"},
          {"QELVO_ENDPOINT_URL", vtok}},
         {{"/t", "invalid"}},
         "InvalidIdentityTokenException: the web identity token was refused"},
        {{{"QELVO_WEB_IDENTITY_TOKEN_FILE", "/t"}, {"QELVO_ENDPOINT_URL", vtok}},
         {{"/t", "tok"}},
         "QELVO_ROLE_ARN environment variable must be set"},
        {{{"QELVO_WEB_IDENTITY_TOKEN_FILE", "/t"},
          {"QELVO_ROLE_ARN", "arn:r"},
          {"QELVO_ENDPOINT_URL", vtok}},
         {{"/t", "\xFF"}},
         "WebIdentityToken was not valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto chain =
            default_credentials_chain(config_with(c.env, c.files).with_region(Region("xy-stub-1")));
        auto r = credentials(*chain);
        ASSERT_FALSE(r) << c.message;
        EXPECT_NE(qelvo_vennic_types::write_err(r.error()).find(c.message), std::string::npos)
            << qelvo_vennic_types::write_err(r.error());
    }
    // The role assumption carried the signed query-protocol form.
    bool saw = false;
    for (auto& req : stub->requests_to("/vtok/")) {
        // A result of 0 means that the body begins with this text. The ampersand directly after
        // "AssumeRole" matters, because the web identity requests on the same route begin with a
        // longer action name.
        std::string body = req["body"];
        saw |= body.find(
                   "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aqelvo%3Aiam%3A%3A1%3Arole%"
                   "2Fr") == 0;
    }
    EXPECT_TRUE(saw);
}

// The portal is asked in the single sign-on region, not the configuration's own region.
TEST(SsoCredentials, PortalInTheSingleSignOnRegion) {
    stub->reset();
    auto seen = std::make_shared<ToStandIn::Seen>();
    auto config =
        config_with(
            {{"HOME", "/home/u"}},
            {{sso::cached_token_path("https://start.example", "/home/u"),
              R"({"accessToken": "sso-access-legacy", "expiresAt": "2099-01-01T00:00:00Z"})"}})
            .with_region(Region("xy-west-2"))
            .with_http_client(qelvo_vennic_runtime_api::client::SharedHttpClient(
                ToStandIn(stub->https("/sso"), seen)));
    // The region given here, xy-east-1, differs from the xy-west-2 of the configuration, so the
    // host below tells which of the two was used. No session name is passed, so the cached token
    // is found by the start URL.
    sso::SsoCredentialsProvider provider(config, "111122223333", "Reader", "https://start.example",
                                         "xy-east-1", std::nullopt);
    auto r = credentials(provider);
    ASSERT_TRUE(r) << qelvo_vennic_types::display_error_context(r.error());
    EXPECT_EQ(r->provider_name(), "SSO");
    ASSERT_EQ(seen->hosts.size(), 1u);
    EXPECT_EQ(seen->hosts[0], "portal.sso.xy-east-1.api.qelvo.example");
}

TEST(SsoTokenCache, ParsesAndNamesFiles) {
    struct Case {
        std::string json;
        std::string error;  // empty: parses
    };
    // Field names are matched without regard to case, and unknown fields of any shape are skipped.
    // A number where the token string belongs counts as a missing field. The time has to be given
    // in UTC, so one with an offset is refused, and nothing may follow the closing brace.
    const Case cases[] = {
        {R"({"accessToken": "a", "expiresAt": "2030-01-01T00:00:00Z"})", ""},
        {R"({"ACCESSTOKEN": "a", "EXPIRESAT": "2030-01-01T00:00:00Z", "other": [1, {"x": 2}]})",
         ""},
        {R"({"accessToken": 5, "expiresAt": "2030-01-01T00:00:00Z"})",
         "missing field `accessToken` in cached SSO token file"},
        {R"({"accessToken": "a"})", "missing field `expiresAt` in cached SSO token file"},
        {R"({"accessToken": "a", "expiresAt": "2030-01-01T00:00:00+01:00"})",
         "invalid value for the `expiresAt` field in the cached SSO token file"},
        {R"([1])", "expected a JSON document starting with `{`"},
        {R"({"accessToken": "a", "expiresAt": "2030-01-01T00:00:00Z"} {})",
         "invalid JSON in cached SSO token file"},
    };
    for (const auto& c : cases) {
        auto t = sso::parse_cached_token(c.json);
        if (c.error.empty()) {
            ASSERT_TRUE(t) << c.json << ": " << t.error().display();
            EXPECT_EQ(t->access_token, "a");
            EXPECT_FALSE(t->refresh_token);
            // The token's value, in quotation marks, must not appear in the debug text.
            EXPECT_EQ(t->debug().find("\"a\""), std::string::npos);
        } else {
            ASSERT_FALSE(t) << c.json;
            EXPECT_EQ(t.error().display(), c.error);
        }
    }
    auto path = sso::cached_token_path("https://start.example", "/home/u");
    EXPECT_TRUE(path.starts_with("/home/u/.qelvo/sso/cache/"));
    // The file name is 40 characters long, and ".json" adds 5.
    EXPECT_EQ(path.size(), std::string("/home/u/.qelvo/sso/cache/").size() + 40 + 5);
    // The start URL is used exactly as written: one trailing slash leads to a different file, so a
    // token stored under one spelling is not found under the other.
    EXPECT_NE(path, sso::cached_token_path("https://start.example/", "/home/u"));
}

TEST(SsoToken, ServedRefreshedAndNeverHandedOutExpired) {
    // This test works on a real directory, because it also checks what the provider writes back
    // and with which permissions.
    auto home = stub->dir() / "sso-home";
    fs::create_directories(home / ".qelvo/sso/cache");
    auto env = Env::from_map(
        {{"HOME", home.string()}, {"QELVO_ENDPOINT_URL_SSOOIDC", stub->https("/oidc")}});
    auto config = ProviderConfig::default_config().with_env(env).with_fs(Fs::real());
    auto now = std::chrono::system_clock::now();
    // Writes a cached token that lapses `expires_in` seconds after `now`; a negative value makes
    // one that has already lapsed. Without `registered` the client registration has no expiry, and
    // the provider then treats the token as one it cannot refresh.
    auto save = [&](std::string access, std::chrono::seconds expires_in, std::string refresh,
                    bool registered) {
        sso::CachedSsoToken t;
        t.access_token = access;
        t.expires_at = now + expires_in;
        t.client_id = "client";
        t.client_secret = "client-secret";
        t.refresh_token = refresh;
        if (registered) t.registration_expires_at = now + 24h;
        ASSERT_TRUE(sso::save_cached_token(env, Fs::real(), "corp", t));
    };
    auto file = sso::cached_token_path("corp", home.string());
    // Builds a new provider each time, so nothing is remembered in memory and the file alone
    // decides the answer.
    auto token = [&] {
        return run(sso::SsoTokenProvider(config, "corp", "xy-stub-1", "https://start")
                       .provide_token()
                       .get());
    };

    stub->reset();
    save("fresh", 600s, "r1", true);
    // The file holds secrets, so it has to be readable and writable by its owner and nobody else.
    // The same check follows the refresh below, where the provider writes the file itself.
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
    auto fresh = token();
    ASSERT_TRUE(fresh) << qelvo_vennic_types::display_error_context(fresh.error());
    EXPECT_EQ(fresh->token(), "fresh");
    EXPECT_TRUE(stub->requests_to("/oidc/").empty());

    // With 240 s left the token is refreshed although it is still valid; with 600 s left, above,
    // it was used as it was. The point at which a refresh begins therefore lies between the two.
    save("soon", 240s, "r1", true);
    auto refreshed = token();
    ASSERT_TRUE(refreshed) << qelvo_vennic_types::display_error_context(refreshed.error());
    EXPECT_TRUE(std::string(refreshed->token()).starts_with("sso-access-"));
    ASSERT_EQ(stub->requests_to("/oidc/token").size(), 1u);
    // The file is read back because the refresh brings a new refresh token along with the access
    // token. If only the access token were stored, the next refresh would be made with the old
    // one.
    auto written = sso::load_cached_token(env, Fs::real(), "corp");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->access_token, std::string(refreshed->token()));
    EXPECT_TRUE(written->refresh_token->starts_with("sso-refresh-"));
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
    for (auto& entry : fs::directory_iterator(home / ".qelvo/sso/cache"))
        EXPECT_EQ(entry.path().extension(), ".json");  // no temporary file left behind

    // A failed refresh of a lapsed token gives an error, never the lapsed token.
    save("lapsed", -10s, "revoked", true);
    auto lapsed = token();
    ASSERT_FALSE(lapsed);
    EXPECT_NE(qelvo_vennic_types::write_err(lapsed.error())
                  .find("the SSO token has expired and cannot be refreshed"),
              std::string::npos);
    // Expired without refresh data: the same error, without a call.
    stub->reset();
    // The reset just before lets the empty request list below speak for this step alone.
    save("lapsed", -10s, "r1", false);
    EXPECT_FALSE(token());
    EXPECT_TRUE(stub->requests_to("/oidc/").empty());

    // Reached the way the loader does: the selected profile's sso-session.
    save("from-profile", 600s, "r1", true);
    // Named through a variable and kept outside the home directory. The stream that writes it is a
    // temporary, so the file is complete before the provider reads it.
    auto cfg_file = stub->dir() / "sso-config";
    std::ofstream(cfg_file)
        << "[default]\nsso_session = corp\n[sso-session corp]\nsso_region = xy-stub-1\n"
           "sso_start_url = https://start\n";
    auto profile_config = ProviderConfig::default_config()
                              .with_env(Env::from_map({{"HOME", home.string()},
                                                       {"QELVO_CONFIG_FILE", cfg_file.string()}}))
                              .with_fs(Fs::real());
    auto via_profile = run(ProfileFileTokenProvider(profile_config).provide_token().get());
    ASSERT_TRUE(via_profile) << qelvo_vennic_types::display_error_context(via_profile.error());
    EXPECT_EQ(via_profile->token(), "from-profile");
}

// Records what the clock-skew interceptor left in the bag.
class SkewProbe final : public qelvo_vennic_runtime_api::client::interceptors::Intercept {
  public:
    // The result goes through a shared pointer because the hook is const and the interceptor is
    // handed to the operation, out of the test's reach.
    explicit SkewProbe(std::shared_ptr<std::optional<qelvo_vennic_types::Duration>> out)
        : out_(std::move(out)) {}
    std::string_view name() const override { return "SkewProbe"; }
    qelvo_vennic_runtime_api::client::interceptors::HookResult read_before_deserialization(
        const qelvo_vennic_runtime_api::client::interceptors::BeforeDeserializationView&,
        const qelvo_vennic_runtime_api::client::RuntimeComponents&,
        qelvo_vennic_types::ConfigBag& cfg) const override {
        // When the bag holds no skew, the earlier value is left standing and not cleared. A test
        // that wants to see "no skew" has to reset it first.
        if (auto* s = cfg.load<qelvo_runtime::service_clock_skew::ServiceClockSkew>())
            *out_ = s->inner;
        return {};
    }

  private:
    std::shared_ptr<std::optional<qelvo_vennic_types::Duration>> out_;
};

struct Seen {
    std::string text;
    std::string debug() const { return qelvo_vennic_types::quote(text); }
};

TEST(SharedInterceptors, TraceHeaderAndClockSkewInAnOperation) {
    using namespace qelvo_vennic_runtime::client::orchestrator::operation;
    namespace api = qelvo_vennic_runtime_api::client;
    namespace types = qelvo_vennic_types;
    stub->reset();
    auto skew = std::make_shared<std::optional<types::Duration>>();
    // Builds an operation whose environment is the given map. It has neither authentication nor
    // retries, so one call makes one request, and the requests seen differ only in what the
    // interceptors and the serializer add.
    auto make = [&](std::map<std::string, std::string> env) {
        return OperationBuilder<>()
            .service_name("probe")
            .operation_name("Get")
            .serializer<std::string>(
                [](std::string path) -> std::expected<vhttp::Request, types::BoxError> {
                    auto r = vhttp::Request::make("GET", path);
                    // Stands for a caller who has already set the header; the interceptor must
                    // then leave it alone.
                    if (path == "/own-trace") r.headers_mut().insert("x-crvnx-trace-id", "mine");
                    return r;
                })
            .deserializer<Seen, types::MessageError>(
                [](const vhttp::Response&)
                    -> std::expected<Seen, api::OrchestratorError<types::MessageError>> {
                    return Seen{};
                })
            .endpoint_url(stub->http())
            .no_auth()
            .no_retry()
            .interceptor(api::SharedInterceptor(
                qelvo_runtime::service_clock_skew::ServiceClockSkewInterceptor()))
            .interceptor(api::SharedInterceptor(
                qelvo_runtime::recursion_detection::RecursionDetectionInterceptor(
                    Env::from_map(std::move(env)))))
            .interceptor(api::SharedInterceptor(SkewProbe(skew)))
            .build();
    };
    auto in_function =
        make({{"QELVO_FNRUN_FUNCTION_NAME", "fn"}, {"_X_CRVNX_TRACE_ID", "Root=1;a\nb%"}});
    // The outcome is dropped on purpose: the tests look at the headers that were sent and the skew
    // that was recorded.
    auto invoke = [&](auto& op, std::string path) { (void)run(op.invoke(std::move(path))); };
    auto ahead = qelvo_vennic_types::http_date::format(
        qelvo_vennic_types::DateTime::from_system_time(std::chrono::system_clock::now() + 30s));
    stub->script("GET", "/dated", {{{"headers", {{"date", *ahead}}}}});
    invoke(in_function, "/dated");
    ASSERT_TRUE(*skew);
    // The answer is dated 30 s ahead. The range leaves room for rounding of the date and for the
    // time that passes between writing it here and receiving it.
    EXPECT_GT(**skew, 25s);
    EXPECT_LT(**skew, 31s);
    auto behind = qelvo_vennic_types::http_date::format(
        qelvo_vennic_types::DateTime::from_system_time(std::chrono::system_clock::now() - 30s));
    stub->script("GET", "/behind", {{{"headers", {{"date", *behind}}}}});
    invoke(in_function, "/behind");
    // A service clock that is behind gives a skew of zero and not a negative one.
    EXPECT_EQ(*skew, std::optional<types::Duration>(0s));
    // Needed before the next call: the probe does not clear an old value, so the zero from above
    // would otherwise pass for a result.
    skew->reset();
    stub->script("GET", "/undated", {{{"headers", {{"date", "yesterday"}}}}});
    invoke(in_function, "/undated");
    EXPECT_FALSE(*skew);
    invoke(in_function, "/own-trace");
    // Here the function name is set but the trace variable is not, so there is nothing to put into
    // the header and it has to be absent.
    auto outside = make({{"QELVO_FNRUN_FUNCTION_NAME", "fn"}});
    invoke(outside, "/outside");

    auto trace_of = [&](const std::string& path) -> std::optional<std::string> {
        for (auto& r : stub->requests_to(path))
            for (auto& h : r["headers"])
                if (h[0] == "x-crvnx-trace-id") return h[1].get<std::string>();
        return std::nullopt;
    };
    // The line break became "%0A" while the percent sign at the end stayed as it was.
    EXPECT_EQ(trace_of("/dated"), "Root=1;a%0Ab%");
    EXPECT_EQ(trace_of("/own-trace"), "mine");
    EXPECT_EQ(trace_of("/outside"), std::nullopt);
}

// All attempts of one operation carry one invocation id and say which attempt they are; once
// the service's clock offset is known, the deadline by its clock travels too.
TEST(SharedInterceptors, InvocationIdAndRequestInfoAcrossRetries) {
    using namespace qelvo_vennic_runtime::client::orchestrator::operation;
    namespace api = qelvo_vennic_runtime_api::client;
    namespace types = qelvo_vennic_types;
    stub->reset();
    // An hour ahead, so the first answer tells the client that the service's clock differs from
    // its own. That knowledge is what the second attempt's header depends on.
    auto ahead = qelvo_vennic_types::http_date::format(
        qelvo_vennic_types::DateTime::from_system_time(std::chrono::system_clock::now() + 3600s));
    // Three answers for two operations: the first takes the 503 and the 200 of its retry, the
    // second takes the last 200.
    stub->script(
        "GET", "/flaky",
        {{{"status", 503}, {"headers", {{"date", *ahead}}}}, {{"status", 200}}, {{"status", 200}}});
    types::Layer layer("retries");
    types::RetryConfig rc;
    rc.max_attempts = 3;
    rc.initial_backoff = 1ms;
    rc.use_static_exponential_base = true;
    layer.store_put(rc);
    layer.store_put(qelvo_runtime::user_agent::ApiMetadata{"flaky", "2.0"});
    layer.store_put(qelvo_runtime::user_agent::AppId{"probe-app"});
    // Recorded features become the feature-metrics segment, newest first, duplicates kept.
    using Feature = qelvo_vennic_runtime_api::client::VennicSdkFeature;
    // Appended as C, E, U, E in the letters of the header; read newest first that gives
    // "m/E,U,E,C", with the repeated E kept.
    layer.store_append(Feature{Feature::Kind::Paginator});
    layer.store_append(Feature{Feature::Kind::RetryModeStandard});
    layer.store_append(Feature{Feature::Kind::FlexibleChecksumsReqCrc32});
    layer.store_append(Feature{Feature::Kind::RetryModeStandard});
    types::TimeoutConfig tc;
    tc.read_timeout = types::CanDisable<types::Duration>::set(5s);
    auto op =
        OperationBuilder<>()
            .service_name("flaky")
            .operation_name("Get")
            .serializer<std::string>(
                [](std::string path) -> std::expected<vhttp::Request, types::BoxError> {
                    auto r = vhttp::Request::make("GET", path);
                    r.headers_mut().insert("user-agent", "probe/1");
                    return r;
                })
            .deserializer<Seen, types::MessageError>(
                [](const vhttp::Response& r)
                    -> std::expected<Seen, api::OrchestratorError<types::MessageError>> {
                    if (r.status().as_u16() != 200)
                        return std::unexpected(
                            api::OrchestratorError<types::MessageError>::operation(
                                types::MessageError("busy")));
                    return Seen{};
                })
            .endpoint_url(stub->http())
            .no_auth()
            .timeout_config(tc)
            .retry_classifier(api::SharedRetryClassifier(
                qelvo_vennic_runtime::client::retries::classifiers::HttpStatusCodeClassifier()))
            .interceptor(api::SharedInterceptor(
                qelvo_runtime::service_clock_skew::ServiceClockSkewInterceptor()))
            .interceptor(
                api::SharedInterceptor(qelvo_runtime::request_info::RequestInfoInterceptor()))
            .interceptor(
                api::SharedInterceptor(qelvo_runtime::invocation_id::InvocationIdInterceptor()))
            .interceptor(api::SharedInterceptor(qelvo_runtime::user_agent::UserAgentInterceptor()))
            .runtime_plugin(api::runtime_plugin::SharedRuntimePlugin(
                api::runtime_plugin::StaticRuntimePlugin().with_config(
                    types::freeze(std::move(layer)))))
            .build();
    ASSERT_TRUE(run(op.invoke(std::string("/flaky"))));
    ASSERT_TRUE(run(op.invoke(std::string("/flaky"))));
    auto requests = stub->requests_to("/flaky");
    ASSERT_EQ(requests.size(), 3u);
    auto header = [](const nlohmann::json& r, const std::string& name) {
        // Returns all values of the name and not just the first, so that the checks on size also
        // catch a header that was sent twice.
        std::vector<std::string> out;
        for (auto& h : r["headers"])
            if (h[0] == name) out.push_back(h[1]);
        return out;
    };
    auto id0 = header(requests[0], "crvx-sdk-invocation-id"),
         id1 = header(requests[1], "crvx-sdk-invocation-id"),
         id2 = header(requests[2], "crvx-sdk-invocation-id");
    ASSERT_EQ(id0.size(), 1u);
    ASSERT_EQ(id1.size(), 1u);
    EXPECT_EQ(id0, id1);  // one operation, two attempts
    EXPECT_NE(id0, id2);  // the next operation
    // The text form of a UUID has 36 characters. Position 14 holds the version, here 4 for a
    // random one, and position 19 the variant, which is one of 8, 9, a or b.
    EXPECT_EQ(id0[0].size(), 36u);
    EXPECT_EQ(id0[0][14], '4');
    EXPECT_NE(std::string("89ab").find(id0[0][19]), std::string::npos);
    // No deadline on the first attempt, since no answer has yet shown the offset between the
    // clocks.
    EXPECT_EQ(header(requests[0], "crvx-sdk-request"),
              std::vector<std::string>{"attempt=1; max=3"});
    auto second = header(requests[1], "crvx-sdk-request");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(second[0].starts_with("ttl=")) << second[0];
    EXPECT_TRUE(second[0].ends_with("Z; attempt=2; max=3")) << second[0];
    // The deadline is in the compact form of a timestamp, without hyphens or colons. The search
    // may run over the whole value because the attempt and maximum parts contain neither.
    EXPECT_EQ(second[0].find_first_of("-:"), std::string::npos);
    // The client describes itself on every attempt, the connector's name and the features used
    // included, without carrying anything over from the attempt before.
    for (const auto& r : requests) {
        auto ua = header(r, "x-crvx-user-agent");
        // Exactly one value on each request, retries included: the interceptor replaces its header
        // and does not add a second one.
        ASSERT_EQ(ua.size(), 1u) << r["headers"].dump();
        EXPECT_TRUE(
            ua[0].starts_with("qelvo-sdk-cpp/1.3.6 ua/2.1 api/flaky/2.0 os/linux lang/cpp/"))
            << ua[0];
        EXPECT_TRUE(ua[0].ends_with(" m/E,U,E,C md/http#curl-1.x app/probe-app")) << ua[0];
        // The request's own user agent stays, before the client's.
        auto short_values = header(r, "user-agent");
        // The standard header behaves differently: the value set by the serializer is kept and the
        // client's own is added after it.
        ASSERT_EQ(short_values.size(), 2u);
        EXPECT_EQ(short_values[0], "probe/1");
        EXPECT_TRUE(short_values[1].starts_with("qelvo-sdk-cpp/1.3.6 os/linux lang/cpp/"));
    }
}

// An operation that posts its input to the stand-in's verifier, signed by the auth scheme with
// the provider's credentials; `fill` adds to the signing configuration and the bag.
using SigningConfigFill = std::function<void(qelvo_runtime::auth::QSig4OperationSigningConfig&,
                                             qelvo_vennic_types::Layer&)>;
// The provider is resolved when the operation runs, not here. With `with_signing_config` false the
// operation is complete except for the signing settings, which leaves the auth scheme to discover
// the gap.
auto signed_probe(qelvo_credential_types::SharedCredentialsProvider provider,
                  bool with_signing_config, SigningConfigFill fill = {}) {
    using namespace qelvo_vennic_runtime::client::orchestrator::operation;
    namespace api = qelvo_vennic_runtime_api::client;
    namespace types = qelvo_vennic_types;
    namespace auth = qelvo_runtime::auth;
    types::Layer layer("signing");
    layer.store_put(api::AuthSchemeOptionResolverParams::make(std::monostate{}));
    if (with_signing_config) {
        auth::QSig4OperationSigningConfig sc;
        sc.region = "xy-stub-1";
        sc.name = "probe";
        // Runs before `sc` is copied into the layer, so changes to the signing options take
        // effect; entries that the callback puts into the layer itself are kept next to it.
        if (fill) fill(sc, layer);
        layer.store_put(sc);
    }
    api::RuntimeComponentsBuilder components("signing");
    components.push_auth_scheme(api::SharedAuthScheme(auth::QSig4AuthScheme()));
    // Offers exactly one scheme. The identity resolver below is registered under the same id,
    // which is how the scheme gets to its credentials.
    components.set_auth_scheme_option_resolver(api::SharedAuthSchemeOptionResolver(
        api::StaticAuthSchemeOptionResolver({api::AuthSchemeId{auth::kSchemeId}})));
    components.set_identity_resolver(api::AuthSchemeId{auth::kSchemeId},
                                     api::SharedIdentityResolver(std::move(provider)));
    // Without a cache, credentials of one invocation are not carried over to the next.
    components.set_identity_cache(api::no_identity_cache());
    return OperationBuilder<>()
        .service_name("probe")
        .operation_name("Verify")
        .serializer<std::string>(
            [](std::string body) -> std::expected<vhttp::Request, types::BoxError> {
                auto r = vhttp::Request::make("POST", "/verify?z=1&a=2");
                r.headers_mut().insert("content-type", "application/x-www-form-urlencoded");
                r.body_mut() = types::SdkBody::from(body);
                return r;
            })
        .deserializer<Seen, types::MessageError>(
            [](const vhttp::Response& r)
                -> std::expected<Seen, api::OrchestratorError<types::MessageError>> {
                // The body of a refusal goes into the error, so the verifier's reason can be read
                // in the output of a failing test.
                if (r.status().as_u16() != 200)
                    return std::unexpected(api::OrchestratorError<types::MessageError>::operation(
                        types::MessageError("refused: " + std::string(*r.body().bytes()))));
                return Seen{std::string(*r.body().bytes())};
            })
        .endpoint_url(stub->https())
        .no_retry()
        .runtime_plugin(api::runtime_plugin::SharedRuntimePlugin(
            api::runtime_plugin::StaticRuntimePlugin()
                .with_config(types::freeze(std::move(layer)))
                .with_runtime_components(std::move(components))))
        .build();
}

// A whole operation signed by the auth scheme with credentials resolved from a provider; the
// stand-in's verifier accepts it, and a missing signing configuration stops it before sending.
TEST(SignedRequests, AuthSchemeSignsOperations) {
    stub->reset();
    auto provider = qelvo_credential_types::SharedCredentialsProvider(
        std::make_shared<ContvexCredentialsProvider>(config_with(
            {{"QELVO_CONTAINER_CREDENTIALS_FULL_URI", stub->http("/container/credentials")}})));
    auto make = [&](bool with_signing_config) {
        return signed_probe(provider, with_signing_config);
    };
    auto op = make(true);
    auto ok = run(op.invoke(std::string("Action=Probe&Name=a+b")));
    ASSERT_TRUE(ok) << qelvo_vennic_types::display_error_context(ok.error());
    // The verifier answers with the region and service it found in the signature, which shows that
    // the settings in the bag are the ones that were signed for.
    auto seen = nlohmann::json::parse(ok->text);
    EXPECT_EQ(seen["region"], "xy-stub-1");
    EXPECT_EQ(seen["service"], "probe");

    auto unsigned_op = make(false);
    auto refused = run(unsigned_op.invoke(std::string("x")));
    ASSERT_FALSE(refused);
    EXPECT_NE(qelvo_vennic_types::display_error_context(refused.error())
                  .find("missing operation signing config"),
              std::string::npos);
    // One request for two invocations: the one without a signing configuration failed before
    // anything was sent.
    EXPECT_EQ(stub->requests_to("/verify").size(), 1u);
}

// Requests signed by the client pass the stand-in's own verifier; altered ones are refused.
TEST(SignedRequests, StandInVerifierAcceptsOnlyTheRightSignature) {
    stub->reset();
    ContvexCredentialsProvider source(config_with(
        {{"QELVO_CONTAINER_CREDENTIALS_FULL_URI", stub->http("/container/credentials")}}));
    auto creds = credentials(source);
    ASSERT_TRUE(creds);
    auto identity = creds->into_identity();
    auto connector = qelvo_vennic_http_client::client::make_connector(std::nullopt, std::nullopt);

    // Signs a request by hand, applies what the signer returned, lets `tamper` change the result
    // and sends it. The return value is the HTTP status, or -1 when no answer came.
    auto send = [&](const std::string& uri, std::string body,
                    const qelvo_qsig4::http_request::SigningParams& params,
                    std::function<void(vhttp::Request&)> tamper) {
        using namespace qelvo_qsig4::http_request;
        // The extra header has blanks around and inside its value. The signer and the verifier
        // have to reduce them in the same way for the signature to match.
        std::vector<std::pair<std::string, std::string>> headers = {
            {"content-type", "application/x-www-form-urlencoded"}, {"x-extra", "  a   b "}};
        // With the signature in the query the payload is signed as unsigned; otherwise the body's
        // bytes are part of what is signed.
        bool presign = params.settings.signature_location == SignatureLocation::QueryParams;
        auto signable = SignableRequest::make(
            "POST", uri, headers,
            presign ? SignableBody::unsigned_payload() : SignableBody::bytes(body));
        auto out = sign(std::move(*signable), params);
        EXPECT_TRUE(out);
        std::string final_uri = uri;
        // The signer returns names and values unencoded, so they are encoded here. The first one
        // is joined with "?" only if the URI has no query yet: "/verify?x=1" continues with "&",
        // as do all the later ones.
        for (std::size_t i = 0; i < out->instructions.params.size(); ++i) {
            auto& [n, v] = out->instructions.params[i];
            final_uri += (i == 0 && final_uri.find('?') == std::string::npos ? "?" : "&") +
                         percent_encode_query(n) + "=" + percent_encode_query(v);
        }
        auto req = vhttp::Request::make("POST", final_uri);
        for (auto& [n, v] : headers) req.headers_mut().insert(n, v);
        for (auto& h : out->instructions.headers) req.headers_mut().insert(h.name, h.value);
        req.body_mut() = qelvo_vennic_types::SdkBody::from(body);
        // Comes after signing, so whatever it changes is no longer covered by the signature.
        tamper(req);
        // The coroutine reaches its variables through the closure, which is a temporary. That
        // works because `run` completes the coroutine within this same statement.
        return run([&]() -> boost::asio::awaitable<int> {
            auto response = co_await connector->call(std::move(req)).get();
            co_return response ? response->status().as_u16() : -1;
        }());
    };
    // The parameters hold a pointer to the identity, so `identity` has to outlive them and each
    // copy made from them below.
    qelvo_qsig4::http_request::SigningParams params{
        &identity, "xy-stub-1", "vtok", std::chrono::system_clock::now(), {}};
    auto none = [](vhttp::Request&) {};
    EXPECT_EQ(send(stub->https("/verify?b=2&a=1&c=x+y"), "Action=Test", params, none), 200);
    auto presigned = params;
    // The signature goes into the query here and is valid for 900 s, with no authorization header
    // needed.
    presigned.settings.signature_location =
        qelvo_qsig4::http_request::SignatureLocation::QueryParams;
    presigned.settings.expires_in = 900s;
    EXPECT_EQ(send(stub->https("/verify?x=1"), "", presigned, none), 200);

    // The signature was made over "Action=Test", so another body of the same form has to be
    // refused.
    EXPECT_EQ(send(stub->https("/verify"), "Action=Test", params,
                   [](vhttp::Request& r) {
                       r.body_mut() = qelvo_vennic_types::SdkBody::from("Action=Other");
                   }),
              403);
    // Replaces the value of a signed header; the next call removes the session token instead. Both
    // are part of what was signed, so either change has to break the signature.
    EXPECT_EQ(send(stub->https("/verify"), "", params,
                   [](vhttp::Request& r) { r.headers_mut().insert("x-extra", "changed"); }),
              403);
    EXPECT_EQ(send(stub->https("/verify"), "", params,
                   [](vhttp::Request& r) { r.headers_mut().remove("x-crvx-security-token"); }),
              403);
    // The key id and the session token are real and only the secret is wrong, so the refusal comes
    // from the signature and not from an unknown key.
    auto wrong_key = Credentials(creds->access_key_id(), "not-the-secret", creds->session_token(),
                                 std::nullopt, "t");
    auto wrong_identity = wrong_key.into_identity();
    auto wrong = params;
    wrong.identity = &wrong_identity;
    EXPECT_EQ(send(stub->https("/verify"), "", wrong, none), 403);
}

// What the bag tells the signer, through whole operations the stand-in checks: the payload hash
// to sign, the session token's name, and the hand-over of an event-stream message signer chained
// to the request's signature.
TEST(SignedRequests, PayloadChoiceTokenNameHookAndDeferredSigner) {
    namespace types = qelvo_vennic_types;
    namespace auth = qelvo_runtime::auth;
    namespace es = qelvo_vennic_eventstream;
    stub->reset();
    ContvexCredentialsProvider source(config_with(
        {{"QELVO_CONTAINER_CREDENTIALS_FULL_URI", stub->http("/container/credentials")}}));
    auto creds = credentials(source);
    ASSERT_TRUE(creds);
    auto provider = qelvo_credential_types::SharedCredentialsProvider::from_credentials(*creds);
    auto header = [](const nlohmann::json& r, const std::string& name) {
        std::vector<std::string> out;
        for (auto& h : r["headers"])
            if (h[0] == name) out.push_back(h[1]);
        return out;
    };
    auto invoke = [&](SigningConfigFill fill) {
        auto op = signed_probe(provider, true, std::move(fill));
        auto before = stub->requests_to("/verify").size();
        auto result = run(op.invoke(std::string("Action=Probe")));
        auto after = stub->requests_to("/verify");
        std::optional<nlohmann::json> sent;
        if (after.size() > before) sent = after.back();
        return std::make_pair(std::move(result), sent);
    };
    using Choice = auth::PayloadSigningChoice;
    struct Case {
        const char* name;
        SigningConfigFill fill;
        bool accepted;
        std::optional<std::string> content_sha256;
    };
    // `accepted` is the verifier's verdict and not whether a request went out: the row with the
    // wrong hash is sent like the others and refused on arrival. The signer uses a precomputed
    // hash as given and does not compare it with the body.
    const Case cases[] = {
        {"precomputed hash of the body",
         [](auto&, auto& l) {
             l.store_put(Choice::precomputed(
                 "0381e902076f7f70c8a3c3f7e3097ea4c8747c7efcde179688d1148922b2ca74"));
         },
         true, std::nullopt},
        {"precomputed hash of something else",
         [](auto&, auto& l) { l.store_put(Choice::precomputed(std::string(64, '0'))); }, false,
         std::nullopt},
        {"unsigned payload named in the content hash header",
         [](auto& sc, auto& l) {
             sc.signing_options.content_sha256_header = true;
             l.store_put(Choice::unsigned_payload());
         },
         true, "UNSIGNED-PAYLOAD"},
    };
    for (const auto& c : cases) {
        auto [result, sent] = invoke(c.fill);
        EXPECT_EQ(result.has_value(), c.accepted) << c.name;
        ASSERT_TRUE(sent) << c.name;
        // The content hash header is looked at only in the row that switches it on.
        if (c.content_sha256) {
            EXPECT_EQ(header(*sent, "x-crvx-content-sha256"),
                      std::vector<std::string>{*c.content_sha256})
                << c.name;
        }
    }

    // The hook renames the session token (the stand-in, expecting the usual name, refuses it);
    // a hook error stops signing before anything is sent.
    auto [renamed, renamed_sent] = invoke([](auto&, auto& l) {
        l.store_put(auth::SessionTokenNameHook{
            [](const qelvo_qsig4::http_request::SigningSettings&, const types::ConfigBag&)
                -> std::expected<std::optional<std::string>, types::BoxError> {
                return std::optional<std::string>("x-crvx-alt-token");
            }});
    });
    // Refused on arrival, not held back: the request did go out, with the token under the new name
    // and nothing under the usual one.
    EXPECT_FALSE(renamed);
    ASSERT_TRUE(renamed_sent);
    EXPECT_EQ(header(*renamed_sent, "x-crvx-alt-token"),
              std::vector<std::string>{*creds->session_token()});
    EXPECT_TRUE(header(*renamed_sent, "x-crvx-security-token").empty());
    auto [hook_failed, hook_failed_sent] = invoke([](auto&, auto& l) {
        l.store_put(auth::SessionTokenNameHook{
            [](const qelvo_qsig4::http_request::SigningSettings&, const types::ConfigBag&)
                -> std::expected<std::optional<std::string>, types::BoxError> {
                return std::unexpected(types::box_message("no token name for this operation"));
            }});
    });
    // An error from the hook, by contrast, ends the operation during signing. Its text is still
    // found in the error chain, and no request is seen.
    ASSERT_FALSE(hook_failed);
    EXPECT_NE(
        types::display_error_context(hook_failed.error()).find("no token name for this operation"),
        std::string::npos);
    EXPECT_FALSE(hook_failed_sent);

    // An event stream's signer is handed over; its messages chain from the request's signature.
    auto channel = std::make_shared<es::DeferredSignerSender::Channel>();
    auto [opened, opened_sent] =
        invoke([&](auto&, auto& l) { l.store_put(es::DeferredSignerSender(channel)); });
    ASSERT_TRUE(opened) << types::display_error_context(opened.error());
    ASSERT_TRUE(opened_sent);
    ASSERT_EQ(channel->queue.size(), 1u);
    auto authorization = header(*opened_sent, "authorization").at(0);
    // "Signature=" has 10 characters, and the signature is the last part of the header, so the
    // rest of the string is the value that the first message chains from.
    std::string prior = authorization.substr(authorization.find("Signature=") + 10);
    auto signer = std::move(channel->queue.front());
    auto identity = creds->into_identity();
    // The same signer has to be used for both messages, as it remembers the previous signature.
    // The expected value is worked out independently: "first" on top of the request's signature,
    // "second" on top of that of "first".
    for (std::string payload : {"first", "second"}) {
        auto wrapper = signer->sign(es::Message(types::Bytes(payload)));
        ASSERT_TRUE(wrapper);
        const auto& headers = wrapper->headers();
        ASSERT_EQ(headers.size(), 2u);
        ASSERT_EQ(headers[0].name, ":chunk-signature");
        // The signer stamps each message with its own time. The expected signature can match only
        // if it is computed for that same time, so it is taken from the message.
        auto time = std::get<types::DateTime>(headers[1].value).to_system_time();
        ASSERT_TRUE(time);
        qelvo_qsig4::http_request::SigningParams params{&identity, "xy-stub-1", "probe", *time, {}};
        auto expected = qelvo_qsig4::event_stream::sign_message(es::Message(types::Bytes(payload)),
                                                                prior, params);
        ASSERT_TRUE(expected);
        EXPECT_EQ(std::get<types::Bytes>(headers[0].value),
                  std::get<types::Bytes>(expected->message.headers()[0].value))
            << payload;
        // Moves the chain on. Without this the second message would be checked against the
        // request's signature and fail.
        prior = expected->signature;
    }
    auto closing = signer->sign_empty();
    // There are two layers to check: signing may fail, and a signer may have no closing message to
    // give. Here there has to be one, and it is a signed message with an empty payload.
    ASSERT_TRUE(closing && *closing);
    EXPECT_TRUE((*closing)->payload().empty());

    // Nobody left to receive the signer: the request is not sent.
    auto gone = std::make_shared<es::DeferredSignerSender::Channel>();
    // Marks the receiving end as gone, so handing over the signer fails. The operation must then
    // stop, because nobody could sign the messages that follow the request.
    gone->receiver_alive = false;
    auto [refused, refused_sent] =
        invoke([&](auto&, auto& l) { l.store_put(es::DeferredSignerSender(gone)); });
    ASSERT_FALSE(refused);
    EXPECT_NE(types::display_error_context(refused.error()).find("failed to send deferred signer"),
              std::string::npos);
    EXPECT_FALSE(refused_sent);
}

}  // namespace
