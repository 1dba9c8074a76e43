// The HTTPS client against the cloud stand-in over real TLS on loopback: the TLS policy the
// server sees, connector caching, time limits, error kinds, short bodies and poisoning.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrion_cloud_stub/stub_process.hpp"
#include "qelvo_vennic_client_runtime/connection_poisoning.hpp"
#include "qelvo_vennic_client_runtime/retries.hpp"
#include "qelvo_vennic_client_runtime/stalled_stream_protection.hpp"
#include "qelvo_vennic_http_client/client.hpp"
#include "qelvo_vennic_runtime/operation.hpp"

namespace {

namespace api = qelvo_vennic_runtime_api::client;
namespace http = qelvo_vennic_runtime_api::http;
namespace types = qelvo_vennic_types;
using namespace qelvo_vennic_http_client::client;
using namespace std::chrono_literals;

// One stand-in for the whole test binary.
class Stub : public kestrion_cloud_stub::StubProcess {
  public:
    explicit Stub(std::vector<std::string> args = {})
        : StubProcess(KESTRION_CLOUD_STUB, std::move(args)) {}
    // Sets the answers for one path, taken in order, one per request. The nested braces build a
    // JSON array of objects: {{{"status", 503}}, {{"body", "ok"}}} is two answers, first a 503 and
    // then a body of "ok".
    void script(const std::string& path, nlohmann::json answers) const {
        control("POST", "/script", nlohmann::json{{"path", path}, {"answers", answers}}.dump());
    }
    // The log keeps growing over the whole binary, so tests look at its last entry or compare its
    // size with the size noted before their own calls.
    nlohmann::json requests() const { return control("GET", "/requests"); }
    nlohmann::json connections() const { return control("GET", "/connections"); }
};

// Null until Env::SetUp has run, so it may be used inside test bodies and the helpers they call,
// but not in static initialisers.
Stub* stub = nullptr;

class Env : public ::testing::Environment {
  public:
    void SetUp() override {
        stub = new Stub();
        // The trust store is read once per process: only the stand-in's CA.
        ::setenv("SSL_CERT_FILE", stub->ca().c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
    }
    void TearDown() override { delete stub; }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it; the variable exists only to make the call happen.
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// Drives one coroutine to its end on the given context and returns its value. Use it once per
// context: after stop() a further io.run() returns at once unless restart() is called, and the
// result would still be empty.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
    // Optional, so that T needs no default constructor; it is filled when the coroutine finishes.
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
        [&io](std::exception_ptr e) {
            // A stalled transfer left behind keeps the context busy: stop with the test's part.
            io.stop();
            // Thrown from the completion handler, the exception leaves through io.run(), so the
            // dereference of the empty result below is not reached and the test fails with the
            // real cause.
            if (e) std::rethrow_exception(e);
        });
    io.run();
    return std::move(*out);
}

// For results that do not depend on the context, which is destroyed on return. A response whose
// body is still attached to its transfer needs send(), which keeps the context alive.
template <class T>
T run(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    return run_on(io, std::move(op));
}

struct Result {
    // First, so it goes last: the response's body holds its transfer, whose timer belongs to
    // this context.
    std::shared_ptr<boost::asio::io_context> io;
    std::expected<http::Response, api::ConnectorError> response;
    // Holds a null error until a body has been read, which is also its state when the request
    // failed or read_body was false. Check the response before looking into the error.
    std::expected<types::Bytes, types::BoxError> body = std::unexpected(nullptr);
};

// Sends one request and reads the whole body, on a fresh io_context.
Result send(const SharedHttpConnector& c, http::Request req, bool read_body = true) {
    auto io = std::make_shared<boost::asio::io_context>();
    // The closure and the request it captures by reference must outlive the coroutine. Both do:
    // the temporary closure lives to the end of this full expression, and run_on returns only when
    // the coroutine is done.
    Result result = run_on(*io, [&]() -> boost::asio::awaitable<Result> {
        // Awaited on its own line: GCC 12 mishandles co_await inside a braced initialiser.
        auto response = co_await c->call(std::move(req)).get();
        Result r{nullptr, std::move(response)};
        // A failure while reading goes into body and leaves response intact, so a test can tell a
        // bad head from a bad body.
        if (r.response && read_body) r.body = co_await r.response->body_mut().collect();
        co_return r;
    }());
    // Filled in last, since the coroutine returns its Result with a null io.
    result.io = std::move(io);
    return result;
}

// Walks the error and its chain of sources, because the timeout may sit several levels below the
// outermost error. A null start gives false.
bool chain_has_timed_out(const types::DynError* e) {
    for (; e; e = e->source())
        if (dynamic_cast<const qelvo_vennic_async::TimedOutError*>(e)) return true;
    return false;
}

TEST(HttpsClient, SendsOverTlsWithTheRestrictedPolicy) {
    stub->script(
        "/policy",
        {{{"status", 201}, {"headers", {{"x-answer", "yes"}}}, {"body", "{\"ok\":true}"}}});
    // The first argument is the connect time limit and the second the read time limit; nullopt
    // leaves each one unset.
    auto c = make_connector(std::nullopt, std::nullopt);
    auto req = http::Request::make("POST", stub->https("/policy?q=1"));
    req.headers_mut().insert("content-type", "application/json");
    req.body_mut() = types::SdkBody::from("{\"in\":1}");
    auto r = send(c, std::move(req));
    ASSERT_TRUE(r.response) << r.response.error().display();
    EXPECT_EQ(r.response->status().as_u16(), 201);
    EXPECT_EQ(r.response->headers().get("x-answer"), "yes");
    ASSERT_TRUE(r.body);
    EXPECT_EQ(r.body->view(), "{\"ok\":true}");

    // The tests run one after another, so the newest entry belongs to the request just sent.
    auto seen = stub->requests().back();
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["target"], "/policy?q=1");
    EXPECT_EQ(seen["body"], "{\"in\":1}");
    auto conn = stub->connections();
    nlohmann::json info;
    for (auto& ci : conn)
        if (ci["id"] == seen["connection"]) info = ci;
    std::vector<std::string> ciphers;
    // This entry is a signalling value that a client may add to its list, not a cipher suite, so
    // it is left out of the comparison.
    for (auto& name : info["offered_ciphers"])
        if (name != "TLS_EMPTY_RENEGOTIATION_INFO_SCSV") ciphers.push_back(name);
    // Vectors compare element by element, so this pins the order of preference as well as the set:
    // an added, missing or moved suite fails the test.
    EXPECT_EQ(ciphers, (std::vector<std::string>{"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                                                 "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                                                 "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                                                 "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                                                 "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                                 "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"}));
    EXPECT_EQ(info["offered_versions"], (nlohmann::json{"TLSv1.3", "TLSv1.2"}));
    EXPECT_EQ(info["offered_alpn"], (nlohmann::json{"h2", "http/1.1"}));
    EXPECT_EQ(info["offered_groups"], (nlohmann::json{29, 23, 24}));  // X25519, P-256, P-384
    EXPECT_EQ(info["alpn"], "http/1.1");
}

TEST(HttpsClient, PlainHttpAddressesAndUserErrors) {
    stub->script("/plain", {{{"body", "clear"}}});
    auto c = make_connector(std::nullopt, std::nullopt);
    auto r = send(c, http::Request::make("GET", "http://127.0.0.1:" + stub->http_port + "/plain"));
    ASSERT_TRUE(r.response) << r.response.error().display();
    EXPECT_EQ(r.body->view(), "clear");

    // A target without scheme and host gives nothing to connect to, and the error must count as
    // the caller's mistake rather than as an I/O failure.
    auto bad = send(c, http::Request::make("GET", "/relative/only"));
    ASSERT_FALSE(bad.response);
    EXPECT_TRUE(bad.response.error().is_user());
}

TEST(HttpsClient, ReadTimeoutCoversOnlyTheHead) {
    // The delay of 5 s is far beyond the limit of 300 ms, so a slow machine does not change the
    // outcome.
    stub->script("/slow-head", {{{"delay_ms", 5000}, {"body", "late"}}});
    auto c = make_connector(std::nullopt, 300ms);
    auto r = send(c, http::Request::make("GET", stub->https("/slow-head")));
    ASSERT_FALSE(r.response);
    EXPECT_TRUE(r.response.error().is_timeout());
    // The connector error wraps the HttpTimeoutError directly; the TimedOutError checked below is
    // looked for along the whole chain.
    auto* t = dynamic_cast<const HttpTimeoutError*>(r.response.error().source());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->display(), "HTTP read timeout occurred after 300ms");
    EXPECT_TRUE(chain_has_timed_out(&r.response.error()));

    // A head sent at once and a stalled body: the read limit does not apply to the body.
    stub->script("/stalled-body", {{{"body", "0123456789"}, {"stall_after", 3}}});
    // The body is not collected: only 3 of its 10 bytes arrive, and the read would wait for the
    // other 7. The transfer is still open when the result comes back, which is why run_on stops
    // the context itself.
    auto stalled = send(c, http::Request::make("GET", stub->https("/stalled-body")), false);
    ASSERT_TRUE(stalled.response) << stalled.response.error().display();
    EXPECT_EQ(stalled.response->status().as_u16(), 200);
}

TEST(HttpsClient, ConnectTimeoutCoversTheTlsHandshake) {
    // A listener that never accepts: TCP completes in the kernel, TLS never starts.
    boost::asio::io_context io;
    // Port 0 lets the kernel choose a free port. This constructor also binds and listens, so
    // clients can connect although accept is not called.
    boost::asio::ip::tcp::acceptor silent(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto port = silent.local_endpoint().port();
    // Only the connect limit is set, so the timeout can come from no other configured limit. Were
    // the limit to end with the TCP connect, this request would hang.
    auto c = make_connector(300ms, std::nullopt);
    auto r = send(c, http::Request::make("GET", "https://localhost:" + std::to_string(port) + "/"));
    ASSERT_FALSE(r.response);
    EXPECT_TRUE(r.response.error().is_timeout()) << r.response.error().debug();
    auto* t = dynamic_cast<const HttpTimeoutError*>(r.response.error().source());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->display(), "HTTP connect timeout occurred after 300ms");
}

TEST(HttpsClient, DroppedConnectionsAndShortBodies) {
    auto c = make_connector(std::nullopt, std::nullopt);
    // The connection closes before any byte of the response head, so there is no status to report
    // and the failure has to show as a transient connector error, the kind a retry may cure.
    stub->script("/drop", {{{"drop", "before_head"}}});
    auto dropped = send(c, http::Request::make("GET", stub->https("/drop")));
    ASSERT_FALSE(dropped.response);
    EXPECT_EQ(dropped.response.error().is_other(), types::ErrorKind::TransientError)
        << dropped.response.error().debug();

    // The head promises 10 bytes and 3 are sent. The response itself is therefore a success, and
    // the missing 7 bytes show only when the body is read, as curl's partial-file error.
    stub->script("/short", {{{"body", "abc"}, {"content_length", 10}}});
    auto short_body = send(c, http::Request::make("GET", stub->https("/short")));
    ASSERT_TRUE(short_body.response) << short_body.response.error().display();
    ASSERT_FALSE(short_body.body);
    auto* curl = dynamic_cast<const CurlError*>(short_body.body.error().get());
    ASSERT_NE(curl, nullptr);
    EXPECT_EQ(curl->code(), CURLE_PARTIAL_FILE);
}

TEST(HttpsClient, PoisonedConnectionIsNotReused) {
    // With "times" at 0 this single answer serves all three requests.
    stub->script("/reuse", {{{"body", "x"}, {"times", 0}}});
    auto c = make_connector(std::nullopt, std::nullopt);
    // One io_context for the three requests, so they share one pool.
    auto ids = run([&]() -> boost::asio::awaitable<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> out;
        for (int i = 0; i < 3; ++i) {
            auto req = http::Request::make("GET", stub->https("/reuse"));
            // A new capture for each request. The copy stored in the request and this one share
            // their state, so the connection can be read here after the request has been moved
            // away.
            api::connection::CaptureVennicConnection capture;
            req.add_extension(capture);
            // The body is read to its end right after this. An HTTP/1.1 connection can carry the
            // next request only once the current response is finished, so without that read the
            // first two ids could differ for the wrong reason.
            auto r = co_await c->call(std::move(req)).get();
            // EXPECT with a co_return instead of ASSERT, because the ASSERT macros use a plain
            // return, which a coroutine does not allow.
            EXPECT_TRUE(r);
            if (!r) co_return out;
            (void)co_await r->body_mut().collect();
            out.push_back(stub->requests().back()["connection"].get<std::uint64_t>());
            auto meta = capture.get();
            EXPECT_TRUE(meta.has_value());
            if (meta) {
                EXPECT_TRUE(meta->remote_addr().has_value());
                // Poisoned after its own response is complete, so the second request still
                // succeeds and only the third must open a new connection: ids a, a, b.
                if (i == 1) meta->poison();
            }
        }
        co_return out;
    }());
    // Fatal, since the loop may have ended early and the lines below index three entries.
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], ids[1]);  // pooled
    EXPECT_NE(ids[1], ids[2]);  // poisoned after the second
}

// A whole operation through the pipeline and the default plugins: the status classifier asks
// for retries of 503, the standard strategy spends tokens and gives the held permit back.
struct Reply {
    std::string text;
    std::string debug() const { return types::quote(text); }
};
// The operation's own error type. It carries the status, so that a refused response keeps its code
// in the message, for example "refused with 503".
class Fault final : public types::DynError {
  public:
    explicit Fault(std::uint16_t s) : status(s) {}
    std::string display() const override { return "refused with " + std::to_string(status); }
    std::string debug() const override { return "Fault(" + std::to_string(status) + ")"; }
    std::uint16_t status;
};

// Builds a GET operation whose input is the path and whose retry settings come from the arguments.
// The service name also selects the token bucket, so tests that count tokens use a name of their
// own.
auto retrying_operation(const std::string& service, std::uint32_t max_attempts,
                        bool poisoning = false, bool reconnect = true) {
    using namespace qelvo_vennic_runtime::client::orchestrator::operation;
    namespace retries = qelvo_vennic_runtime::client::retries;
    using qelvo_vennic_runtime_api::client::OrchestratorError;
    types::Layer config("test retries");
    types::RetryConfig rc;
    rc.max_attempts = max_attempts;
    // A short backoff keeps the retry tests fast.
    rc.initial_backoff = 10ms;
    rc.use_static_exponential_base = true;
    // Takes effect together with the poisoning interceptor; the poison test below shows that
    // either one alone leaves the connection in use.
    rc.reconnect_on_transient_error = reconnect;
    config.store_put(rc);
    auto b = OperationBuilder<>()
                 .service_name(service)
                 .operation_name("Get")
                 .serializer<std::string>(
                     [](std::string path) -> std::expected<http::Request, types::BoxError> {
                         // Only a path; scheme, host and port come from the endpoint URL set
                         // below.
                         return http::Request::make("GET", path);
                     })
                 .deserializer<Reply, Fault>(
                     [](const http::Response& r) -> std::expected<Reply, OrchestratorError<Fault>> {
                         // The status must become an error here, since otherwise a 503 would yield
                         // a successful Reply with the server's error text.
                         if (!r.status().is_success())
                             return std::unexpected(
                                 OrchestratorError<Fault>::operation(Fault(r.status().as_u16())));
                         // Dereferenced without a check, so the body has to be in memory when the
                         // deserializer runs.
                         return Reply{std::string(*r.body().bytes())};
                     })
                 .endpoint_url(stub->https(""))
                 .no_auth()
                 .retry_classifier(
                     api::SharedRetryClassifier(retries::classifiers::HttpStatusCodeClassifier()))
                 .runtime_plugin(api::runtime_plugin::SharedRuntimePlugin(
                     api::runtime_plugin::StaticRuntimePlugin().with_config(
                         types::freeze(std::move(config)))));
    // The builder's methods consume it and return the extended builder, so the optional step has
    // to move it out and assign it back.
    if (poisoning)
        b = std::move(b).interceptor(
            api::SharedInterceptor(qelvo_vennic_runtime::client::http::connection_poisoning::
                                       ConnectionPoisoningInterceptor()));
    return std::move(b).build();
}

// Reads the bucket that the retry strategy uses for this partition, through the process-wide map.
// The lambda runs only if the partition has no bucket yet, in which case a fresh one is created
// and its full count returned.
std::size_t tokens_of(const std::string& partition) {
    namespace retries = qelvo_vennic_runtime::client::retries;
    return retries::token_bucket_map()
        .get_or_init({partition}, [] { return retries::token_bucket::TokenBucket(); })
        .available_permits();
}

TEST(RetriesOverTls, ServerErrorsAreRetriedAndTheBucketRefunded) {
    // Three answers for three attempts: 503, then 500, then a body with the default success
    // status.
    stub->script("/flaky", {{{"status", 503}}, {{"status", 500}}, {{"body", "fine"}}});
    auto before = stub->requests().size();
    auto op = retrying_operation("flaky-service", 3);
    auto out = run(op.invoke("/flaky"));
    ASSERT_TRUE(out.has_value()) << types::write_err(out.error());
    EXPECT_EQ(out->text, "fine");
    EXPECT_EQ(stub->requests().size() - before, 3u);
    // Two retries of 10 tokens; the first permit is spent, the second comes back on success.
    EXPECT_EQ(tokens_of("flaky-service"), 490u);

    // A status outside the list (429, 501) is not retried.
    stub->script("/throttled", {{{"status", 429}}, {{"body", "never"}}});
    before = stub->requests().size();
    auto refused = run(retrying_operation("throttled-service", 3).invoke("/throttled"));
    ASSERT_FALSE(refused.has_value());
    // Exactly one request, so the second answer, "never", was not fetched even though two attempts
    // were left.
    EXPECT_EQ(stub->requests().size() - before, 1u);

    // Out of attempts: the last failure is the result.
    stub->script("/down", {{{"status", 502}, {"times", 0}}});
    before = stub->requests().size();
    // Kept in a named variable, unlike the throttled call above, because the operation must still
    // be alive when the tokens are counted.
    auto down_op = retrying_operation("down-service", 2);
    auto down = run(down_op.invoke("/down"));
    ASSERT_FALSE(down.has_value());
    // Two attempts mean one retry, so one permit of 10 tokens is out: 500 - 10 = 490.
    EXPECT_EQ(stub->requests().size() - before, 2u);
    // The client's strategy holds the permit of its last retry while it lives.
    EXPECT_EQ(tokens_of("down-service"), 490u);
}

TEST(RetriesOverTls, TransientFailuresPoisonTheirConnection) {
    struct Case {
        // The last field is the expected outcome. Of the three cases only the first, with both the
        // interceptor and the reconnect setting on, may move the retry to a new connection.
        bool poisoning, reconnect, new_connection;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (const auto& c : cases) {
        stub->script("/poison", {{{"status", 503}}, {{"body", "ok"}}});
        auto before = stub->requests().size();
        auto op = retrying_operation("poison-service", 2, c.poisoning, c.reconnect);
        // Both attempts run on the one context that run() creates, so the second could reuse the
        // pooled connection; a change of id therefore comes from poisoning.
        auto out = run(op.invoke("/poison"));
        ASSERT_TRUE(out.has_value()) << types::write_err(out.error());
        auto seen = stub->requests();
        // Fatal, because the next lines index the log at before and before + 1.
        ASSERT_EQ(seen.size() - before, 2u);
        EXPECT_EQ(seen[before]["connection"] != seen[before + 1]["connection"], c.new_connection)
            << "poisoning " << c.poisoning << " reconnect " << c.reconnect;
    }
}

TEST(HttpsClient, RefusesServersBelowTls12) {
    Stub old({"--tls-min", "1.0", "--tls-max", "1.1"});
    auto c = make_connector(std::nullopt, std::nullopt);
    auto r = send(c, http::Request::make("GET", old.https("/")));
    ASSERT_FALSE(r.response);
    EXPECT_TRUE(r.response.error().is_io()) << r.response.error().debug();
    // Nothing was logged, so no HTTP request went out before the refusal.
    EXPECT_TRUE(old.requests().empty());
}

// HTTP/2 by ALPN: nginx with "listen ... ssl http2" in front of the stand-in.
TEST(HttpsClient, NegotiatesHttp2WithNginxInFront) {
    if (!std::filesystem::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    // The process id keeps test binaries that run at the same time out of each other's directory.
    auto dir =
        std::filesystem::temp_directory_path() / ("cloud-nginx-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto stub_dir = stub->ca().parent_path();
    for (int tries = 0; tries < 5; ++tries) {
        // A port the kernel just handed out; nginx cannot take port 0 itself.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(
            io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        auto port = std::to_string(probe.local_endpoint().port());
        // The port must be free again before nginx can bind it. Another process may take it in
        // between, which is why the loop makes up to five tries, each with a new port.
        probe.close();
        {
            // The inner scope closes the stream, so the file is completely written before nginx
            // starts.
            std::ofstream conf(dir / "nginx.conf");
            // Both directives keep nginx in the one forked process. Otherwise it would detach or
            // start workers, and the pid from fork would no longer stand for the server.
            conf << "daemon off;\nmaster_process off;\npid " << (dir / "nginx.pid").string()
                 << ";\nerror_log " << (dir / "error.log").string()
                 << ";\nevents {}\nhttp {\n  log_format p '$server_protocol $status';\n"
                 << "  access_log " << (dir / "access.log").string() << " p;\n"
                 << "  client_body_temp_path " << dir.string() << ";\n"
                 << "  proxy_temp_path " << dir.string() << ";\n"
                 << "  server {\n    listen 127.0.0.1:" << port << " ssl http2;\n"
                 << "    ssl_certificate " << (stub_dir / "server.pem").string() << ";\n"
                 << "    ssl_certificate_key " << (stub_dir / "server.key").string() << ";\n"
                 << "    location / { proxy_pass http://127.0.0.1:" << stub->http_port
                 << "; }\n  }\n}\n";
        }
        pid_t pid = ::fork();
        // The child asks for SIGTERM when its parent dies, so an aborted test leaves no nginx
        // behind. If execl fails, _exit ends the child without running the test binary's exit
        // handlers.
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c",
                    (dir / "nginx.conf").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Ready once it accepts connections; gone when the port was taken meanwhile.
        bool up = false;
        // 1000 rounds with pauses of 10 ms give nginx about 10 s to come up.
        for (int i = 0; i < 1000 && !up; ++i) {
            // With WNOHANG the call returns 0 while the child runs and its pid once it has exited,
            // so an nginx that failed to start ends the wait at once.
            if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket s(io);
            // The overload with an error code is used because refused connections are expected
            // while nginx starts, and the other one would throw.
            s.connect({boost::asio::ip::make_address("127.0.0.1"),
                       static_cast<unsigned short>(std::stoi(port))},
                      ec);
            up = !ec;
            if (!up) std::this_thread::sleep_for(10ms);
        }
        if (!up) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            continue;
        }
        stub->script("/through-nginx", {{{"body", "via h2"}}});
        auto c = make_connector(std::nullopt, std::nullopt);
        auto r =
            send(c, http::Request::make("GET", "https://localhost:" + port + "/through-nginx"));
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        ASSERT_TRUE(r.response) << r.response.error().display();
        ASSERT_TRUE(r.body);
        EXPECT_EQ(r.body->view(), "via h2");
        // Read after waitpid has seen nginx exit, so the log line is written. The log format holds
        // just protocol and status, hence the exact text expected below.
        std::ifstream log(dir / "access.log");
        std::string line;
        std::getline(log, line);
        EXPECT_EQ(line, "HTTP/2.0 200");
        std::filesystem::remove_all(dir);
        return;
    }
    std::filesystem::remove_all(dir);
    FAIL() << "nginx did not start";
}

}  // namespace

namespace {

// A GET whose response body is watched for stalls.
auto protected_get(std::chrono::milliseconds grace) {
    using namespace qelvo_vennic_runtime::client::orchestrator::operation;
    using qelvo_vennic_runtime_api::client::OrchestratorError;
    types::Layer config("stalled stream protection");
    // The flags are upload protection off and download protection on, followed by the grace
    // period; the upload test at the end swaps the two.
    config.store_put(types::StalledStreamProtectionConfig{false, true, grace});
    return OperationBuilder<>()
        .service_name("downloads")
        .operation_name("Get")
        .serializer<std::string>(
            [](std::string path) -> std::expected<http::Request, types::BoxError> {
                return http::Request::make("GET", path);
            })
        .deserializer<Reply, Fault>(
            [](const http::Response& r) -> std::expected<Reply, OrchestratorError<Fault>> {
                // Any status is accepted here, so a failure in these tests comes from reading the
                // body and not from the answer's status.
                return Reply{std::string(*r.body().bytes())};
            })
        .endpoint_url(stub->https(""))
        .no_auth()
        .interceptor(
            api::SharedInterceptor(qelvo_vennic_runtime::client::stalled_stream_protection::
                                       StalledStreamProtectionInterceptor()))
        .runtime_plugin(api::runtime_plugin::SharedRuntimePlugin(
            api::runtime_plugin::StaticRuntimePlugin().with_config(
                types::freeze(std::move(config)))))
        .build();
}

TEST(StalledDownload, ABodyThatStopsIsCutAfterItsGracePeriod) {
    // 3 of 10 bytes arrive and then nothing more, while the connection stays open. Without the
    // protection this call would wait on, as no time limit is configured.
    stub->script("/stall-mid-body", {{{"body", "0123456789"}, {"stall_after", 3}}});
    auto out = run(protected_get(300ms).invoke("/stall-mid-body"));
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(types::write_err(out.error())
                  .find("minimum throughput was specified at 1 B/s, but throughput of 0 B/s was "
                        "observed"),
              std::string::npos)
        << types::write_err(out.error());
}

TEST(StalledDownload, ASlowTrickleAboveTheMinimumIsRead) {
    // 8 bytes over about 2 s: slow, but never a whole second without a byte (the grace period
    // of a second keeps a loaded machine's late byte from failing it).
    stub->script("/trickle", {{{"body", "trickled"}, {"trickle_bytes", 1}, {"trickle_ms", 250}}});
    auto out = run(protected_get(1000ms).invoke("/trickle"));
    ASSERT_TRUE(out.has_value()) << types::write_err(out.error());
    EXPECT_EQ(out->text, "trickled");
}

}  // namespace

namespace {

// Chunks handed out one by one with a pause before each, then the end or an error.
struct SlowChunks final : types::BodyStream {
    std::vector<std::string> chunks;
    bool fail = false;
    // Left empty, it tells the client that the length is unknown in advance.
    std::optional<std::uint64_t> size;
    std::size_t next = 0;
    boost::asio::awaitable<std::expected<std::optional<types::Bytes>, types::BoxError>> next_data()
        override {
        // The pause makes each chunk arrive later than it is asked for, so the upload has to wait
        // and resume instead of finding all data ready.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 20ms);
        co_await t.async_wait(boost::asio::use_awaitable);
        if (next < chunks.size())
            co_return std::optional<types::Bytes>(types::Bytes(chunks[next++]));
        // The three outcomes of a body stream: bytes while there are chunks, an error if the
        // source broke, and an empty optional for a regular end.
        if (fail) co_return std::unexpected(types::box_message("the caller's body broke"));
        co_return std::optional<types::Bytes>();
    }
    std::optional<std::uint64_t> exact_size() const override { return size; }
};

TEST(HttpsClient, StreamedRequestBodiesAreSentAsTheyArrive) {
    auto c = make_connector(std::nullopt, std::nullopt);
    // Covers both ways of sending: without a size no length can be announced up front, with one it
    // can. The server must see the same bytes either way.
    for (bool known_size : {false, true}) {
        stub->script("/upload", {{{"status", 200}, {"body", "stored"}}});
        auto body = std::make_unique<SlowChunks>();
        // The third chunk is larger than curl's default upload buffer of 64 KiB, so it may not fit
        // into one read.
        body->chunks = {"first,", "second,", std::string(100000, 'x'), "last"};
        // Has to equal the sum of the chunk lengths, 100017 here, since the size is a promise
        // about the bytes that follow.
        if (known_size) body->size = 6 + 7 + 100000 + 4;
        auto req = http::Request::make("PUT", stub->https("/upload"));
        req.body_mut() = types::SdkBody::from_stream(std::move(body));
        auto r = send(c, std::move(req));
        ASSERT_TRUE(r.response) << r.response.error().display();
        EXPECT_EQ(r.body->view(), "stored");
        auto seen = stub->requests().back();
        EXPECT_EQ(seen["method"], "PUT");
        EXPECT_EQ(seen["body"], "first,second," + std::string(100000, 'x') + "last");
    }

    auto broken = std::make_unique<SlowChunks>();
    broken->chunks = {"partial"};
    // One chunk is delivered before the error, so the failure hits a request that is already under
    // way.
    broken->fail = true;
    auto req = http::Request::make("POST", stub->https("/upload"));
    req.body_mut() = types::SdkBody::from_stream(std::move(broken));
    auto r = send(c, std::move(req));
    ASSERT_FALSE(r.response);
    // The caller's stream failed, not the network, so the error is of the user kind and keeps the
    // stream's own error as its source.
    EXPECT_TRUE(r.response.error().is_user());
    EXPECT_EQ(r.response.error().source()->display(), "the caller's body broke");
}

}  // namespace

namespace {

// As much as the client takes, in pieces of 64 KiB.
struct EndlessBody final : types::BodyStream {
    boost::asio::awaitable<std::expected<std::optional<types::Bytes>, types::BoxError>> next_data()
        override {
        // Never returns the empty optional that marks the end, so the upload can stop only from
        // outside, here through the stall protection.
        co_return std::optional<types::Bytes>(types::Bytes(std::string(65536, 'u')));
    }
};

TEST(StalledUpload, AServerThatStopsReadingTimesTheCallOut) {
    using namespace qelvo_vennic_runtime::client::orchestrator::operation;
    using qelvo_vennic_runtime_api::client::OrchestratorError;
    types::Layer config("stalled stream protection");
    // Upload protection on and download protection off, so the timeout can only come from the
    // sending side.
    config.store_put(types::StalledStreamProtectionConfig{true, false, 300ms});
    auto op =
        OperationBuilder<>()
            .service_name("uploads")
            .operation_name("Put")
            .serializer<std::string>(
                [](std::string path) -> std::expected<http::Request, types::BoxError> {
                    auto r = http::Request::make("POST", path);
                    r.headers_mut().insert("x-stub-stop-reading", "1");
                    r.body_mut() = types::SdkBody::from_stream(std::make_unique<EndlessBody>());
                    return r;
                })
            .deserializer<Reply, Fault>(
                [](const http::Response& r) -> std::expected<Reply, OrchestratorError<Fault>> {
                    return Reply{std::string(*r.body().bytes())};
                })
            .endpoint_url(stub->https(""))
            .no_auth()
            .interceptor(
                api::SharedInterceptor(qelvo_vennic_runtime::client::stalled_stream_protection::
                                           StalledStreamProtectionInterceptor()))
            .runtime_plugin(api::runtime_plugin::SharedRuntimePlugin(
                api::runtime_plugin::StaticRuntimePlugin().with_config(
                    types::freeze(std::move(config)))))
            .build();
    // Sending goes on until the socket buffers are full. Only then does throughput fall to 0 B/s
    // and the 300 ms of grace begin to count.
    auto out = run(op.invoke("/unread-upload"));
    ASSERT_FALSE(out.has_value());
    // No response ever arrived, so the failure must be a dispatch failure, and as a timeout it
    // stays distinguishable from other transport errors.
    const auto* failure = out.error().as_dispatch_failure();
    ASSERT_NE(failure, nullptr) << types::write_err(out.error());
    EXPECT_TRUE(failure->is_timeout());
    EXPECT_EQ(failure->source()->display(),
              "minimum throughput was specified at 1 B/s, but throughput of 0 B/s was observed");
}

}  // namespace
