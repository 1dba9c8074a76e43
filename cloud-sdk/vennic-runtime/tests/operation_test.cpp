// Whole operations through the pipeline, driven by a connector of the tests' own that records
// requests and replays scripted responses, delays, stalls and drops.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "qelvo_vennic_client_runtime/stalled_stream_protection.hpp"
#include "qelvo_vennic_runtime/operation.hpp"

namespace {

using namespace qelvo_vennic_runtime::client::orchestrator;
using namespace qelvo_vennic_runtime::client::orchestrator::operation;
using namespace std::chrono_literals;
namespace itc = qelvo_vennic_runtime_api::client::interceptors;
namespace types = qelvo_vennic_types;
using runtime_plugin::Order;

// ---- the tests' connector -----------------------------------------------------------------

struct Scripted {
    // The defaults describe a plain success, so a test that scripts nothing still gets a 200 with
    // the body "ok".
    std::uint16_t status = 200;
    std::string body = "ok";
    std::chrono::milliseconds delay{0};
    bool stall = false;  // never answers (until cancelled)
    bool drop = false;   // the connection breaks: an I/O connector error
    std::vector<std::pair<std::string, std::string>> headers;
};

struct Sent {
    std::string method;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// State shared by the test, the client and its connectors. Responses are taken from the front of
// script, one per request, while sent and settings grow in call order. The client and connector
// lock mutex around their access; the tests read the lists after the run has finished.
struct Wire {
    std::mutex mutex;
    std::deque<Scripted> script;
    std::vector<Sent> sent;
    std::vector<HttpConnectorSettings> settings;
};

class ScriptedConnector final : public HttpConnector {
  public:
    explicit ScriptedConnector(std::shared_ptr<Wire> w) : wire_(std::move(w)) {}
    HttpConnectorFuture call(http::Request request) const override {
        // Copies the request before it is given up. A body that has no bytes in memory, such as a
        // streamed one, is recorded as empty text.
        Sent s{request.method(),
               request.uri().as_string(),
               {},
               std::string(request.body().bytes().value_or(""))};
        for (auto [n, v] : request.headers().iter()) s.headers.emplace_back(n, v);
        Scripted next;
        {
            // The lock covers just the two queue operations. The answer is produced later without
            // it, so a delayed response does not hold up other users of the wire.
            std::lock_guard lock(wire_->mutex);
            wire_->sent.push_back(std::move(s));
            if (!wire_->script.empty()) {
                next = wire_->script.front();
                wire_->script.pop_front();
            }
        }
        // Recording happened at call time, not when the future is awaited, so attempts that stall,
        // drop or are cancelled still count as sent.
        return HttpConnectorFuture::later(answer(next));
    }

  private:
    // Takes the script entry by value because the coroutine outlives call(), whose local copy is
    // gone by the time the timer fires.
    static boost::asio::awaitable<std::expected<http::Response, ConnectorError>> answer(
        Scripted s) {
        if (s.stall || s.delay.count() > 0) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            // A stall is a one-hour timer, far beyond the limits set by these tests. It relies on
            // the operation's own timeout cancelling it.
            timer.expires_after(s.stall ? std::chrono::milliseconds(std::chrono::hours(1))
                                        : s.delay);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        // The drop is checked after the wait, so an entry with both a delay and a drop breaks
        // late.
        if (s.drop)
            co_return std::unexpected(ConnectorError::io(types::box_message("connection reset")));
        http::Response r(*http::StatusCode::try_from(s.status), types::SdkBody::from(s.body));
        // Each response carries this id, which the service-error test reads back through
        // http::request_id.
        r.headers_mut().append("x-crvnx-requestid", "req-1");
        // Appending keeps repeated names apart, which the content-length cases with two equal
        // headers depend on.
        for (const auto& [n, v] : s.headers) r.headers_mut().append(n, v);
        co_return r;
    }
    std::shared_ptr<Wire> wire_;
};

class ScriptedClient final : public HttpClient {
  public:
    explicit ScriptedClient(std::shared_ptr<Wire> w) : wire_(std::move(w)) {}
    SharedHttpConnector http_connector(const HttpConnectorSettings& settings,
                                       const RuntimeComponents&) const override {
        std::lock_guard lock(wire_->mutex);
        // Keeps the settings the pipeline asked for, so a test can see which timeouts reached the
        // HTTP layer.
        wire_->settings.push_back(settings);
        return SharedHttpConnector(ScriptedConnector(wire_));
    }

  private:
    std::shared_ptr<Wire> wire_;
};

// ---- an interceptor that records every hook with the phase it saw -------------------------

struct Journal {
    // hooks and phases grow together: entry i of one belongs to entry i of the other.
    // attempts_seen gets one entry per read_before_attempt.
    std::vector<std::string> hooks;
    std::vector<std::string> phases;
    std::vector<std::uint32_t> attempts_seen;
};

// Writes each hook call to the journal and refuses those whose names are in failing. The hook
// methods are const, so the record lives behind a shared pointer that the test also holds.
class Recorder final : public itc::Intercept {
  public:
    Recorder(std::shared_ptr<Journal> j, std::set<std::string> failing)
        : journal_(std::move(j)), failing_(std::move(failing)) {}
    std::string_view name() const override { return "recorder"; }

    // Written out by hand because this hook receives no runtime components, so the macro's
    // signature does not fit it.
    itc::HookResult read_before_execution(const itc::BeforeSerializationView& v,
                                          ConfigBag&) const override {
        return note("read_before_execution", v.phase());
    }
// Generates one override per hook. The stringized hook name goes into the journal and is also the
// key for failing, so it must match the text in kAllHooks. In read_before_attempt the attempt
// counter is loaded from the bag and dereferenced, so the pipeline has to have stored it by then.
#define RECORD(hook, View)                                                                   \
    itc::HookResult hook(View& v, const RuntimeComponents&, ConfigBag& cfg) const override { \
        if (std::string_view(#hook) == "read_before_attempt")                                \
            journal_->attempts_seen.push_back(cfg.load<RequestAttempts>()->attempts);        \
        return note(#hook, v.phase());                                                       \
    }
    RECORD(modify_before_serialization, itc::BeforeSerializationViewMut)
    RECORD(read_before_serialization, const itc::BeforeSerializationView)
    RECORD(read_after_serialization, const itc::BeforeTransmitView)
    RECORD(modify_before_retry_loop, itc::BeforeTransmitViewMut)
    RECORD(read_before_attempt, const itc::BeforeTransmitView)
    RECORD(modify_before_signing, itc::BeforeTransmitViewMut)
    RECORD(read_before_signing, const itc::BeforeTransmitView)
    RECORD(read_after_signing, const itc::BeforeTransmitView)
    RECORD(modify_before_transmit, itc::BeforeTransmitViewMut)
    RECORD(read_before_transmit, const itc::BeforeTransmitView)
    RECORD(read_after_transmit, const itc::BeforeDeserializationView)
    RECORD(modify_before_deserialization, itc::BeforeDeserializationViewMut)
    RECORD(read_before_deserialization, const itc::BeforeDeserializationView)
    RECORD(read_after_deserialization, const itc::AfterDeserializationView)
    RECORD(modify_before_attempt_completion, itc::FinalizerViewMut)
    RECORD(read_after_attempt, const itc::FinalizerView)
    RECORD(modify_before_completion, itc::FinalizerViewMut)
    RECORD(read_after_execution, const itc::FinalizerView)
#undef RECORD

  private:
    itc::HookResult note(std::string hook, Phase phase) const {
        // The call is recorded before the check, so a failing hook still appears in the journal,
        // as the last entry before the pipeline reacts.
        journal_->hooks.push_back(hook);
        journal_->phases.push_back(std::string(phase_name(phase)));
        if (failing_.contains(hook)) return std::unexpected(types::box_message(hook + " refused"));
        return {};
    }
    std::shared_ptr<Journal> journal_;
    std::set<std::string> failing_;
};

/// Retries failed attempts until `max` attempts were made, after `delay` when one is given.
class RetryFailures final : public RetryStrategy {
  public:
    explicit RetryFailures(std::uint32_t max, std::optional<types::Duration> delay = std::nullopt)
        : max_(max), delay_(delay) {}
    // With a delay configured, the first attempt asks for a delay of zero instead of starting
    // directly. That sends it through the sleep implementation too, which shows up as a leading
    // 0ms entry in the recorded sleeps.
    std::expected<AttemptDecision, BoxError> should_attempt_initial_request(
        const RuntimeComponents&, const ConfigBag&) const override {
        return delay_ ? AttemptDecision::attempt_after_delay(types::Duration(0))
                      : AttemptDecision::attempt_now();
    }
    std::expected<AttemptDecision, BoxError> should_attempt_retry(
        const InterceptorContext& ctx, const RuntimeComponents&,
        const ConfigBag& cfg) const override {
        // The counter includes the attempt that just ended. With max_ = 3, a failure at attempts 1
        // and 2 is retried, and at 3 the strategy stops. A success ends the loop at once.
        if (!ctx.is_failed() || cfg.load<RequestAttempts>()->attempts >= max_)
            return AttemptDecision::do_not_attempt();
        return delay_ ? AttemptDecision::attempt_after_delay(*delay_)
                      : AttemptDecision::attempt_now();
    }

  private:
    std::uint32_t max_;
    std::optional<types::Duration> delay_;
};

/// A sleep the test controls: it records what was asked and finishes at once.
struct RecordingSleep final : qelvo_vennic_async::AsyncSleep {
    // Held by pointer so that a copy handed to the runtime writes into the same list the test
    // inspects. It also lets the const sleep() append.
    std::shared_ptr<std::vector<types::Duration>> asked =
        std::make_shared<std::vector<types::Duration>>();
    qelvo_vennic_async::Sleep sleep(types::Duration d) const override {
        asked->push_back(d);
        return done();
    }
    // A coroutine that returns at once, so the requested time is noted without being spent.
    static qelvo_vennic_async::Sleep done() { co_return; }
    std::string debug() const override { return "RecordingSleep"; }
};

// ---- the operation under test -------------------------------------------------------------

struct Reply {
    std::string text;
    std::string debug() const { return "Reply(" + types::quote(text) + ")"; }
};

// The modeled service error. It keeps the status code so a test can tell that the deserializer's
// own value reached the caller.
class ServiceFault final : public types::DynError {
  public:
    explicit ServiceFault(std::uint16_t s) : status(s) {}
    std::string display() const override {
        return "service refused with " + std::to_string(status);
    }
    std::string debug() const override { return "ServiceFault(" + std::to_string(status) + ")"; }
    std::uint16_t status;
};

// One operation with its stub wire and journal, adjusted through the fields before build() is
// called. build() copies the plain settings into the operation, so later changes to them do not
// reach it; wire and journal are shared and stay readable afterwards.
struct Rig {
    std::shared_ptr<Wire> wire = std::make_shared<Wire>();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::set<std::string> failing;
    // Counts the first attempt, so 1 means no retries.
    std::uint32_t max_attempts = 1;
    std::optional<types::Duration> retry_delay;
    types::TimeoutConfig timeouts{};
    std::string endpoint = "http://stub.test/base";
    // When false, no client is given to the builder; the default one is used unless customize sets
    // another.
    bool with_http_client = true;
    bool streaming_body = false;
    // When set, this takes precedence over streaming_body.
    std::function<types::SdkBody()> make_body;
    std::string method = "POST";
    // Runs during build() on the test plugin's components, after the retry strategy was set, so it
    // can replace or extend them.
    std::function<void(RuntimeComponentsBuilder&)> customize;
    std::vector<SharedRuntimePlugin> more_plugins;

    auto build() {
        RuntimeComponentsBuilder extra("test plugin");
        // This strategy is the one that decides on retries, although no_retry() is called on the
        // builder below: it sits in a plugin added on top of the builder's own settings.
        extra.set_retry_strategy(SharedRetryStrategy(RetryFailures(max_attempts, retry_delay)));
        if (customize) customize(extra);
        auto b =
            OperationBuilder<>()
                .service_name("stub")
                .operation_name("Echo")
                .serializer<std::string>(
                    [streaming = streaming_body, make = make_body,
                     method = method](std::string path) -> std::expected<http::Request, BoxError> {
                        // An empty input is the tests' way to make serialization fail.
                        if (path.empty()) return std::unexpected(types::box_message("no path"));
                        auto r = http::Request::make(method, path);
                        // The body is chosen in order: make_body if there is one, then a
                        // single-chunk stream, then the in-memory text "ping". The stream and the
                        // text differ in whether a retry can send them again.
                        r.body_mut() =
                            make        ? make()
                            : streaming ? types::SdkBody::from_stream(std::make_unique<OneChunk>())
                                        : types::SdkBody::from("ping");
                        return r;
                    })
                .deserializer<Reply, ServiceFault>(
                    [](const http::Response& r)
                        -> std::expected<Reply, OrchestratorError<ServiceFault>> {
                        // Anything outside the success range becomes a modeled fault. HTTP errors
                        // thus surface as service errors, unlike connector failures, which do not
                        // get as far as the deserializer.
                        if (!r.status().is_success())
                            return std::unexpected(OrchestratorError<ServiceFault>::operation(
                                ServiceFault(r.status().as_u16())));
                        // Reads the body from memory, so it has to be fully loaded before the
                        // deserializer is called.
                        return Reply{std::string(*r.body().bytes())};
                    })
                .endpoint_url(endpoint)
                .no_auth()
                .no_retry()
                .timeout_config(timeouts)
                .interceptor(Recorder(journal, failing))
                .runtime_plugin(SharedRuntimePlugin(
                    runtime_plugin::StaticRuntimePlugin().with_runtime_components(
                        std::move(extra))));
        // The builder methods consume the builder, hence the move and the reassignment at each
        // step.
        if (with_http_client) b = std::move(b).http_client(SharedHttpClient(ScriptedClient(wire)));
        for (auto& p : more_plugins) b = std::move(b).runtime_plugin(p);
        return std::move(b).build();
    }

    // Gives one chunk and then an empty optional, which marks the end of the stream. build() can
    // name this type ahead of its definition because member function bodies see the complete
    // class.
    struct OneChunk final : types::BodyStream {
        bool done = false;
        boost::asio::awaitable<std::expected<std::optional<types::Bytes>, BoxError>> next_data()
            override {
            if (done) co_return std::optional<types::Bytes>();
            done = true;
            co_return std::optional<types::Bytes>(types::Bytes("streamed"));
        }
    };
};

// Runs an operation to completion on its own io_context. An exception thrown inside the coroutine
// is kept by the completion handler and rethrown here, so it reaches the test instead of leaving
// out empty and being lost.
template <class T>
T run(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
        [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// The full journal of a successful operation with one attempt. The first five entries come before
// the attempt, read_before_attempt up to read_after_attempt belong to the attempt, and the last
// two close the operation. Other tests compare against this list or cut it at a hook.
const std::vector<std::string> kAllHooks = {"read_before_execution",
                                            "modify_before_serialization",
                                            "read_before_serialization",
                                            "read_after_serialization",
                                            "modify_before_retry_loop",
                                            "read_before_attempt",
                                            "modify_before_signing",
                                            "read_before_signing",
                                            "read_after_signing",
                                            "modify_before_transmit",
                                            "read_before_transmit",
                                            "read_after_transmit",
                                            "modify_before_deserialization",
                                            "read_before_deserialization",
                                            "read_after_deserialization",
                                            "modify_before_attempt_completion",
                                            "read_after_attempt",
                                            "modify_before_completion",
                                            "read_after_execution"};

TEST(Operation, HooksFireInOrderAndSeeTheirPhase) {
    Rig s;
    s.wire->script.push_back({200, "pong"});
    auto out = run(s.build().invoke("/op?x=1"));
    ASSERT_TRUE(out.has_value()) << out.error().debug();
    EXPECT_EQ(out->text, "pong");
    EXPECT_EQ(s.journal->hooks, kAllHooks);
    // Position by position the phases for kAllHooks: three before serialization, eight before
    // transmit, three before deserialization, and five after it, nineteen in total. The
    // read_after_ hooks already see the phase that follows their step.
    const std::vector<std::string> phases = {
        "BeforeSerialization",   "BeforeSerialization",   "BeforeSerialization",
        "BeforeTransmit",        "BeforeTransmit",        "BeforeTransmit",
        "BeforeTransmit",        "BeforeTransmit",        "BeforeTransmit",
        "BeforeTransmit",        "BeforeTransmit",        "BeforeDeserialization",
        "BeforeDeserialization", "BeforeDeserialization", "AfterDeserialization",
        "AfterDeserialization",  "AfterDeserialization",  "AfterDeserialization",
        "AfterDeserialization"};
    EXPECT_EQ(s.journal->phases, phases);
    ASSERT_EQ(s.wire->sent.size(), 1u);
    EXPECT_EQ(s.wire->sent[0].method, "POST");
    // The endpoint's own path is kept in front of the operation's path, and the query string
    // survives the join.
    EXPECT_EQ(s.wire->sent[0].uri, "http://stub.test/base/op?x=1");
    EXPECT_EQ(s.wire->sent[0].body, "ping");
    EXPECT_EQ(s.journal->attempts_seen, std::vector<std::uint32_t>{1});
}

// A failing hook: what ran, what the caller gets, and whether anything was sent.
struct HookFailureCase {
    std::string hook;
    std::vector<std::string> after;  // hooks that still run after the failing one
    SdkError<ServiceFault>::Kind kind;
    // Requests the connector had received by the end. It tells a failure before transmission (0)
    // from one after it (1).
    std::size_t sent;
};

// Makes one hook fail at a time and checks which hooks still run, which error kind the caller
// sees, and whether a request went out.
TEST(Operation, FailingHookStopsWhereItShould) {
    using K = SdkError<ServiceFault>::Kind;
    // An attempt that has begun is closed by these two hooks even when it fails.
    const std::vector<std::string> attempt_end = {"modify_before_attempt_completion",
                                                  "read_after_attempt"};
    const std::vector<std::string> op_end = {"modify_before_completion", "read_after_execution"};
    // The first list is taken by value and extended, so the shared lists stay unchanged between
    // rows.
    auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The error kind follows how far the operation got: construction failure before serialization,
    // dispatch failure from the retry loop up to sending, response error once there is a response.
    // modify_before_retry_loop fails before an attempt starts, so the attempt hooks are skipped;
    // read_before_attempt is already inside one, so they run.
    const std::vector<HookFailureCase> cases = {
        {"read_before_execution", op_end, K::ConstructionFailure, 0},
        {"modify_before_serialization", op_end, K::ConstructionFailure, 0},
        {"modify_before_retry_loop", op_end, K::DispatchFailure, 0},
        {"read_before_attempt", cat(attempt_end, op_end), K::DispatchFailure, 0},
        {"modify_before_transmit", cat(attempt_end, op_end), K::DispatchFailure, 0},
        {"read_after_transmit", cat(attempt_end, op_end), K::ResponseError, 1},
        {"read_after_deserialization", cat(attempt_end, op_end), K::ResponseError, 1},
        {"modify_before_attempt_completion", cat({"read_after_attempt"}, op_end), K::ResponseError,
         1},
        {"modify_before_completion", {"read_after_execution"}, K::ResponseError, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hook);
        Rig s;
        s.failing = {c.hook};
        auto out = run(s.build().invoke("/op"));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind(), c.kind) << out.error().debug();
        EXPECT_EQ(s.wire->sent.size(), c.sent);
        // The expected journal is the normal sequence up to and including the failing hook, plus
        // the closing hooks of the row. For read_before_attempt at index 5 that is six entries,
        // then two for the attempt and two for the operation, ten in all. The hook name must be
        // present in kAllHooks.
        auto at = std::find(kAllHooks.begin(), kAllHooks.end(), c.hook);
        std::vector<std::string> expected(kAllHooks.begin(), at + 1);
        expected = cat(expected, c.after);
        EXPECT_EQ(s.journal->hooks, expected);
        // The interceptor error names the interceptor and the hook; its cause is the hook's own.
        const auto* source = out.error().source();
        // A dispatch failure puts a connector error between the SDK error and the interceptor
        // error, so one more step down the chain is needed.
        if (c.kind == K::DispatchFailure) source = source->source();
        ASSERT_NE(source, nullptr);
        // The attempt hook keeps its historical spelling in the text.
        std::string shown = c.hook == "read_before_attempt" ? "read_Before_attempt" : c.hook;
        EXPECT_EQ(source->display(), "recorder " + shown + " interceptor encountered an error");
        EXPECT_EQ(source->source()->display(), c.hook + " refused");
    }
}

// The limit on the whole operation wraps the final hooks as well. When it expires, the coroutine
// is dropped where it stands and neither the attempt's nor the operation's closing hooks run.
TEST(Operation, OperationTimeLimitCutsTheOperationWithoutFinalHooks) {
    Rig s;
    s.timeouts.operation_timeout = types::CanDisable<types::Duration>::set(50ms);
    // The stalled response lasts an hour, so the 50ms limit is what ends the call.
    s.wire->script.push_back({.stall = true});
    auto out = run(s.build().invoke("/op"));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), SdkError<ServiceFault>::Kind::TimeoutError);
    EXPECT_EQ(out.error().display(), "request has timed out");
    EXPECT_EQ(out.error().source()->display(),
              "operation timeout (all attempts including retries) occurred after 50ms");
    for (const auto& h : {"read_after_attempt", "modify_before_completion", "read_after_execution"})
        EXPECT_EQ(std::count(s.journal->hooks.begin(), s.journal->hooks.end(), h), 0) << h;
}

// A per-attempt limit counts as a failed attempt, so the retry strategy may start another one with
// a new 50ms allowance. The first script entry stalls and is cut off; the second answers at once.
TEST(Operation, AttemptTimeLimitCutsOneAttemptAndTheNextStartsFresh) {
    Rig s;
    s.max_attempts = 3;
    s.timeouts.operation_attempt_timeout = types::CanDisable<types::Duration>::set(50ms);
    s.wire->script.push_back({.stall = true});
    s.wire->script.push_back({200, "second"});
    auto out = run(s.build().invoke("/op"));
    ASSERT_TRUE(out.has_value()) << out.error().debug();
    EXPECT_EQ(out->text, "second");
    EXPECT_EQ(s.wire->sent.size(), 2u);
    EXPECT_EQ(s.journal->attempts_seen, (std::vector<std::uint32_t>{1, 2}));
    // The cut-off attempt never reached its final hooks.
    EXPECT_EQ(std::count(s.journal->hooks.begin(), s.journal->hooks.end(), "read_after_attempt"),
              1);
}

// With the default of one attempt, the attempt's timeout becomes the result of the call. Compared
// with the operation-wide limit, the error text names a single attempt and the operation still
// closes normally.
TEST(Operation, AttemptTimeoutWithoutRetryIsTheCallsError) {
    Rig s;
    s.timeouts.operation_attempt_timeout = types::CanDisable<types::Duration>::set(40ms);
    s.wire->script.push_back({.stall = true});
    auto out = run(s.build().invoke("/op"));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), SdkError<ServiceFault>::Kind::TimeoutError);
    EXPECT_EQ(
        types::write_err(out.error()),
        "request has timed out: operation attempt timeout (single attempt) occurred after 40ms");
    // The operation's final hooks still run.
    EXPECT_EQ(s.journal->hooks.back(), "read_after_execution");
}

// A 20ms response under a 5s operation limit and a 3s read limit has to come through. The second
// half checks how the timeouts are translated for the connector.
TEST(Operation, SlowResponseWithinLimitsSucceeds) {
    Rig s;
    s.timeouts.operation_timeout = types::CanDisable<types::Duration>::set(5s);
    s.timeouts.connect_timeout = types::CanDisable<types::Duration>::disabled();
    s.timeouts.read_timeout = types::CanDisable<types::Duration>::set(3s);
    s.wire->script.push_back({200, "late", 20ms});
    auto out = run(s.build().invoke("/op"));
    ASSERT_TRUE(out.has_value());
    // Disabled and unset limits reach the connector as none.
    ASSERT_EQ(s.wire->settings.size(), 1u);
    EXPECT_FALSE(s.wire->settings[0].connect_timeout.has_value());
    EXPECT_EQ(s.wire->settings[0].read_timeout, types::Duration(3s));
}

// One block per source of failure. Each checks the error kind, the short text, and where useful
// the whole cause chain, which write_err joins with ": ".
TEST(Operation, ErrorsRenderAsTheirKinds) {
    {
        Rig s;  // a dropped connection
        s.wire->script.push_back({.drop = true});
        auto out = run(s.build().invoke("/op"));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().display(), "dispatch failure");
        ASSERT_NE(out.error().as_dispatch_failure(), nullptr);
        EXPECT_TRUE(out.error().as_dispatch_failure()->is_io());
        // Three links: the SDK error, the connector error of I/O kind, and the message the
        // scripted connector supplied.
        EXPECT_EQ(types::write_err(out.error()), "dispatch failure: io error: connection reset");
    }
    {
        Rig s;  // the service answers with a modeled error
        s.wire->script.push_back({503, "busy"});
        auto out = run(s.build().invoke("/op"));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().display(), "service error");
        // The typed fault and the raw response are both available, so a caller can read the
        // modeled status as well as the headers.
        ASSERT_NE(out.error().as_service_error(), nullptr);
        EXPECT_EQ(out.error().as_service_error()->status, 503);
        EXPECT_EQ(out.error().raw_response()->status().as_u16(), 503);
        EXPECT_EQ(http::request_id(out.error().raw_response()->headers()), "req-1");
    }
    {
        Rig s;  // the serializer refuses
        auto out = run(s.build().invoke(""));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(types::write_err(out.error()), "failed to construct request: no path");
        // Serialization comes before transmission, so a refused input leaves nothing on the wire.
        EXPECT_TRUE(s.wire->sent.empty());
    }
    {
        Rig s;  // no client of its own: the default HTTPS client finds no such host
        // The name stub.test lies under a top-level domain reserved for testing, so looking it up
        // is expected to fail, which arrives as an I/O error.
        s.with_http_client = false;
        auto out = run(s.build().invoke("/op"));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind(), SdkError<ServiceFault>::Kind::DispatchFailure);
        EXPECT_EQ(out.error().as_dispatch_failure()->display(), "io error");
    }
    {
        Rig s;  // an endpoint that cannot be applied
        s.endpoint = "stub.test";
        auto out = run(s.build().invoke("/op"));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind(), SdkError<ServiceFault>::Kind::DispatchFailure);
        auto chain = types::write_err(out.error());
        EXPECT_NE(chain.find("failed to apply endpoint `stub.test` to request"), std::string::npos)
            << chain;
        // The innermost cause stands last in the chain, so the end of the text shows the actual
        // reason.
        EXPECT_TRUE(chain.ends_with(": endpoint must contain scheme")) << chain;
    }
}

// A retry needs the request as it was before the first attempt. That works for a body in memory; a
// stream that may already be consumed rules out another attempt, whatever the strategy would
// allow.
TEST(Operation, RetriesRewindTheRequestButNotAStreamedBody) {
    {
        Rig s;
        s.max_attempts = 3;
        s.wire->script = {{.drop = true}, {.drop = true}, {200, "third"}};
        auto out = run(s.build().invoke("/op"));
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ(s.wire->sent.size(), 3u);
        EXPECT_EQ(s.wire->sent[2].body, "ping");
        // The base path appears once on the third attempt, which shows that the endpoint is
        // applied to the restored request and not on top of the previous attempt's URI.
        EXPECT_EQ(s.wire->sent[2].uri, "http://stub.test/base/op");
        EXPECT_EQ(s.journal->attempts_seen, (std::vector<std::uint32_t>{1, 2, 3}));
    }
    {
        Rig s;
        s.max_attempts = 3;
        s.streaming_body = true;
        // The second response stays in the script. Although three attempts are permitted, the
        // caller gets the first attempt's connection error.
        s.wire->script = {{.drop = true}, {200, "never"}};
        auto out = run(s.build().invoke("/op"));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(s.wire->sent.size(), 1u);
        EXPECT_TRUE(out.error().as_dispatch_failure()->is_io());
    }
}

// ---- authentication ----------------------------------------------------------------------

struct BearerSigner final : Sign {
    std::expected<void, BoxError> sign_http_request(http::Request& request,
                                                    const Identity& identity,
                                                    AuthSchemeEndpointConfig,
                                                    const RuntimeComponents&,
                                                    const ConfigBag&) const override {
        // The typed lookup gives null when the identity holds another type, which is reported as
        // an error instead of sending an unsigned request.
        const auto* token = identity.data<Token>();
        if (token == nullptr) return std::unexpected(types::box_message("not a token"));
        request.headers_mut().insert("authorization", "Bearer " + std::string(token->token()));
        return {};
    }
};
struct BearerScheme final : AuthScheme {
    // The same id must appear in the option list and in the identity resolver's registration; the
    // pipeline links the three parts by it.
    AuthSchemeId scheme_id() const override { return AuthSchemeId{"bearer"}; }
    const Sign& signer() const override { return signer_; }
    BearerSigner signer_;
};
struct TokenSource final : ResolveIdentity {
    // Held by pointer so that copies of the resolver share one count, and so the const
    // resolve_identity can change it.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    bool fail = false;
    // Decides whether the pipeline asks the identity cache component or calls this resolver
    // directly.
    IdentityCacheChoice choice = IdentityCacheChoice::RuntimeComponentsCache;
    IdentityFuture resolve_identity(const RuntimeComponents&, const ConfigBag&) const override {
        ++*calls;
        if (fail)
            return IdentityFuture::ready(std::unexpected(types::box_message("no credentials")));
        return IdentityFuture::ready(Identity(Token("t0k", std::nullopt), std::nullopt));
    }
    IdentityCacheChoice cache_location() const override { return choice; }
};
/// A cache that must not be asked when the resolver caches by itself.
struct CountingCache final : ResolveCachedIdentity {
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    // Counts the request and passes it straight to the resolver without storing anything, so the
    // resolver's own count is the same with and without the cache.
    IdentityFuture resolve_cached_identity(SharedIdentityResolver r, const RuntimeComponents& rc,
                                           const ConfigBag& cfg) const override {
        ++*calls;
        return r->resolve_identity(rc, cfg);
    }
};

// The option list is a preference order. A scheme that is not registered is skipped, but once a
// registered scheme is picked, a failure to get its identity ends the attempt.
TEST(Operation, AuthenticationTakesTheFirstUsableOption) {
    auto options = [](std::vector<AuthSchemeId> ids) {
        return SharedAuthSchemeOptionResolver(StaticAuthSchemeOptionResolver(std::move(ids)));
    };
    {
        Rig s;  // an option without a registered scheme is passed over; no_auth signs nothing
        // Capturing by reference is enough here: the callback runs inside build(), while the
        // test's locals are still alive.
        s.customize = [&](RuntimeComponentsBuilder& b) {
            // The first id has no scheme registered with the operation, so selection moves on to
            // no_auth, which the builder's no_auth() call registered.
            b.set_auth_scheme_option_resolver(
                options({AuthSchemeId{"qsig4"}, AuthSchemeId{"no_auth"}}));
        };
        auto out = run(s.build().invoke("/op"));
        ASSERT_TRUE(out.has_value()) << out.error().debug();
        for (const auto& [n, v] : s.wire->sent[0].headers) EXPECT_NE(n, "authorization");
    }
    for (auto choice :
         {IdentityCacheChoice::RuntimeComponentsCache, IdentityCacheChoice::ResolverOwnCache}) {
        Rig s;  // a signing scheme; the identity goes through the cache the resolver chose
        TokenSource source;
        source.choice = choice;
        CountingCache cache;
        s.customize = [&](RuntimeComponentsBuilder& b) {
            b.set_auth_scheme_option_resolver(
                 options({AuthSchemeId{"bearer"}, AuthSchemeId{"no_auth"}}))
                .push_auth_scheme(BearerScheme())
                .set_identity_resolver(AuthSchemeId{"bearer"}, SharedIdentityResolver(source))
                .set_identity_cache(SharedIdentityCache(cache));
        };
        auto out = run(s.build().invoke("/op"));
        ASSERT_TRUE(out.has_value());
        // The signer adds its header after the others, so it is the last one the connector sees.
        EXPECT_EQ(s.wire->sent[0].headers.back(),
                  (std::pair<std::string, std::string>{"authorization", "Bearer t0k"}));
        // The cache is asked once when the resolver leaves caching to the runtime and not at all
        // when it caches for itself. The resolver runs once either way.
        EXPECT_EQ(*cache.calls, choice == IdentityCacheChoice::RuntimeComponentsCache ? 1 : 0);
        EXPECT_EQ(*source.calls, 1);
    }
    {
        Rig s;  // a failing identity resolver stops the step although no_auth would have fitted
        TokenSource source;
        source.fail = true;
        s.customize = [&](RuntimeComponentsBuilder& b) {
            b.set_auth_scheme_option_resolver(
                 options({AuthSchemeId{"bearer"}, AuthSchemeId{"no_auth"}}))
                .push_auth_scheme(BearerScheme())
                .set_identity_resolver(AuthSchemeId{"bearer"}, SharedIdentityResolver(source));
        };
        auto out = run(s.build().invoke("/op"));
        ASSERT_FALSE(out.has_value());
        // The resolver's own message becomes the cause. There is no fallback to no_auth, so a call
        // meant to be authenticated is not quietly sent without credentials.
        EXPECT_EQ(types::write_err(out.error()), "dispatch failure: other: no credentials");
        EXPECT_TRUE(s.wire->sent.empty());
    }
    {
        Rig s;  // nothing fits
        s.customize = [&](RuntimeComponentsBuilder& b) {
            // The bearer id is offered but no such scheme is registered, and no_auth, although
            // registered, is not on the list. Both conditions have to meet for a scheme to be
            // chosen.
            b.set_auth_scheme_option_resolver(options({AuthSchemeId{"bearer"}}));
        };
        auto out = run(s.build().invoke("/op"));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().as_dispatch_failure()->source()->display(),
                  "no auth schemes are registered. This can happen if there's a problem with the "
                  "service model, "
                  "or if there is a codegen bug.");
    }
}

// Two dropped connections force two retries. The recording sleep shows the delays that were
// requested, and the log lines show the same decisions from the pipeline's side.
TEST(Operation, RetryDelaysComeFromTheSleepImplementation) {
    Rig s;
    s.max_attempts = 3;
    s.retry_delay = std::chrono::milliseconds(250);
    RecordingSleep sleep;
    s.customize = [&](RuntimeComponentsBuilder& b) {
        // The runtime gets a copy of the sleep object. Its list of durations is shared with the
        // local one, which is how the expectation below can read it.
        b.set_sleep_impl(
            qelvo_vennic_async::SharedAsyncSleep(std::make_shared<RecordingSleep>(sleep)));
    };
    s.wire->script = {{.drop = true}, {.drop = true}, {200, "third"}};
    std::vector<std::string> debug_lines;
    // The sink is process-wide and refers to a local vector, so it is installed just around the
    // run.
    types::set_log_sink([&](const types::LogEvent& e) {
        if (e.level == types::Level::Debug) debug_lines.push_back(e.message);
    });
    auto out = run(s.build().invoke("/op"));
    // Removed before the first assertion, because a failing ASSERT returns from the test and would
    // leave the sink pointing at a dead vector.
    types::set_log_sink(nullptr);
    ASSERT_TRUE(out.has_value());
    // The initial zero delay, then one delay before each retry.
    EXPECT_EQ(*sleep.asked, (std::vector<types::Duration>{0ms, 250ms, 250ms}));
    EXPECT_EQ(std::count(debug_lines.begin(), debug_lines.end(),
                         "retry strategy has OKed initial request after a 0ns delay"),
              1);
    // One line for each of the two retries; the initial zero delay is logged with its own wording.
    EXPECT_EQ(std::count(debug_lines.begin(), debug_lines.end(), "delaying for 250ms"), 2);
}

// Runs the pipeline up to the stop point, as a caller would who wants the finished request without
// sending it.
TEST(Operation, StopBeforeTransmitGivesTheSignedRequest) {
    Rig s;
    auto op = s.build();
    // The input is type-erased, so the type given here has to match the std::string the serializer
    // was registered with.
    auto ctx = run(invoke_with_stop_point("stub", "Echo", Input::erase<std::string>("/op"),
                                          op.runtime_plugins(), StopPoint::BeforeTransmit));
    ASSERT_TRUE(ctx.has_value());
    // Stopping early is not a failure, but there is no output either: the context holds a request
    // and nothing beyond it.
    EXPECT_FALSE(ctx->is_failed());
    EXPECT_FALSE(ctx->output_or_error().has_value());
    ASSERT_TRUE(ctx->request().has_value());
    // The endpoint has already been applied, so this is the complete URI that would have gone out.
    EXPECT_EQ(ctx->request()->uri().as_string(), "http://stub.test/base/op");
    EXPECT_EQ(ctx->phase(), Phase::BeforeTransmit);
    EXPECT_TRUE(s.wire->sent.empty());
}

// When required components are missing, no context is returned at all. The error sits in the outer
// expected, in contrast to failures inside the pipeline.
TEST(Operation, MissingComponentIsAConstructionFailureBeforeAnyHook) {
    // A plugin list that contributes none of the required components.
    auto plugins = RuntimePlugins().with_client_plugin(
        SharedRuntimePlugin(runtime_plugin::StaticRuntimePlugin()));
    auto ctx = run(invoke_with_stop_point("stub", "Echo", Input::erase<std::string>("/op"), plugins,
                                          StopPoint::None));
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error().kind(), SdkError<Error>::Kind::ConstructionFailure);
    // Several components are absent, but the message names one, and this is the one reported.
    EXPECT_EQ(ctx.error().source()->display(),
              "the `auth_scheme_option_resolver` runtime component is required");
}

// Checks the position of each plugin group, since a later plugin can override what an earlier one
// set.
TEST(Operation, BuilderPlacesItsPluginAfterDefaultsAndBeforeAddedOnes) {
    Rig s;
    auto op = s.build();
    const auto& all = op.runtime_plugins().client_plugins();
    // The defaults (HTTP client, identity cache, retries, sleep, time source, timeouts, stalled
    // streams), content-length enforcement (ordinary order, first among equals), then the
    // builder's own plugin, then the one added.
    ASSERT_EQ(all.size(), 10u);
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(all[i]->order(), Order::Defaults);
    EXPECT_EQ(all[7]->debug(), "EnforceContentLengthRuntimePlugin");
    // The three entries after the seven defaults, so list[0] is plugin 7, list[1] the builder's
    // own and list[2] the Rig's test plugin.
    std::vector<const SharedRuntimePlugin*> list = {&all[7], &all[8], &all[9]};
    EXPECT_EQ((*list[1])->order(), Order::Overrides);
    EXPECT_TRUE((*list[1])->config().has_value());  // the builder's own layer
    // The test plugin carries components but no config layer, which tells it apart from the
    // builder's.
    EXPECT_FALSE((*list[2])->config().has_value());
    const auto* meta = (*list[1])->config()->load<Metadata>();
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->service, "stub");
    EXPECT_EQ(meta->operation, "Echo");
    // Both names are required; leaving out either one throws at build().
    EXPECT_THROW(OperationBuilder<>().operation_name("x").build(), types::Panic);
    EXPECT_THROW(OperationBuilder<>().service_name("x").build(), types::Panic);
}

}  // namespace

namespace {

// A plugin of the caller's own type that adds to what the plugins before it gave.
class AddsInterceptor final : public runtime_plugin::RuntimePlugin {
  public:
    // The order is a parameter so that the same plugin can be placed before, among or after the
    // others.
    AddsInterceptor(std::shared_ptr<Journal> j, Order o) : journal_(std::move(j)), order_(o) {}
    Order order() const override { return order_; }
    // Ignores the components gathered so far and returns just its own interceptor. Combining the
    // two is left to the pipeline, which must neither lose the earlier ones nor add them twice.
    RuntimeComponentsBuilder runtime_components(const RuntimeComponentsBuilder&) const override {
        return RuntimeComponentsBuilder("adds interceptor")
            .with_interceptor(Recorder(journal_, {}));
    }

  private:
    std::shared_ptr<Journal> journal_;
    Order order_;
};

// Registers two extra recorders, one through a static plugin and one through a plugin type of the
// test's own, at three different orders. Equality with kAllHooks rules out both missing and
// doubled calls.
TEST(Operation, InterceptorsOfAddedPluginsRunEveryHookOnce) {
    for (Order order : {Order::Defaults, Order::Overrides, Order::NestedComponents}) {
        Rig s;
        auto in_static = std::make_shared<Journal>();
        auto in_own = std::make_shared<Journal>();
        s.customize = [&](RuntimeComponentsBuilder& b) {
            b.push_interceptor(Recorder(in_static, {}));
        };
        s.more_plugins.push_back(SharedRuntimePlugin(AddsInterceptor(in_own, order)));
        s.wire->script.push_back({200, "pong"});
        auto out = run(s.build().invoke("/op"));
        ASSERT_TRUE(out.has_value()) << out.error().debug();
        EXPECT_EQ(in_static->hooks, kAllHooks) << order_name(order);
        EXPECT_EQ(in_own->hooks, kAllHooks) << order_name(order);
    }
}

}  // namespace

namespace {

// ---- stalled uploads ----------------------------------------------------------------------

// An HTTP client that reads `chunks` chunks of the request body (all when negative) and answers
// after `wait`.
struct BodyReader final : HttpClient {
    // A limit of 3 stops after three chunks even if more are ready; the default of -1 reads to the
    // end.
    int chunks = -1;
    std::chrono::milliseconds wait{0};
    // Shared with the running coroutine, so the test can see how far reading got even after the
    // request was cancelled. It is not reset between requests.
    std::shared_ptr<int> read = std::make_shared<int>(0);
    struct Connector final : HttpConnector {
        // A plain pointer without ownership: the BodyReader has to outlive its connectors. The
        // coroutine does not depend on it, because call() passes copies of the values it needs.
        const BodyReader* owner;
        HttpConnectorFuture call(http::Request request) const override {
            return HttpConnectorFuture::later(
                go(std::move(request), owner->chunks, owner->wait, owner->read));
        }
        static boost::asio::awaitable<std::expected<http::Response, ConnectorError>> go(
            http::Request request, int chunks, std::chrono::milliseconds wait,
            std::shared_ptr<int> read) {
            // The body is a local of the coroutine, so during the wait below it is still open but
            // nobody reads from it. That is the state the stalled-upload check has to recognise.
            types::SdkBody body = request.take_body();
            while (chunks < 0 || *read < chunks) {
                auto chunk = co_await body.next();
                // Two levels to tell apart: a missing outer value is a read error, while an empty
                // inner optional is the normal end of the body.
                if (!chunk)
                    co_return std::unexpected(ConnectorError::user(std::move(chunk.error())));
                if (!*chunk) break;
                ++*read;
            }
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
            co_await timer.async_wait(boost::asio::use_awaitable);
            // The reply reports the number of chunks, so a test can confirm that the upload was
            // consumed.
            co_return http::Response(*http::StatusCode::try_from(200),
                                     types::SdkBody::from("read " + std::to_string(*read)));
        }
    };
    SharedHttpConnector http_connector(const HttpConnectorSettings&,
                                       const RuntimeComponents&) const override {
        Connector c;
        c.owner = this;
        return SharedHttpConnector(c);
    }
};

// A body that has a chunk ready at every read, or only after `delay` for its single chunk.
struct CallerBody final : types::BodyStream {
    std::chrono::milliseconds delay{0};
    bool endless = false;
    bool done = false;
    boost::asio::awaitable<std::expected<std::optional<types::Bytes>, BoxError>> next_data()
        override {
        // Returns without suspending, so data is ready whenever someone asks and a pause can only
        // come from the reader.
        if (endless) co_return std::optional<types::Bytes>(types::Bytes("x"));
        if (done) co_return std::optional<types::Bytes>();
        // The single chunk arrives after delay; until then the caller's side has nothing to offer.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, delay);
        co_await t.async_wait(boost::asio::use_awaitable);
        done = true;
        co_return std::optional<types::Bytes>(types::Bytes("late"));
    }
};

// Prepares a Rig whose HTTP client is the given reader and whose config protects uploads with a
// 200ms grace period. Download protection is off, so it cannot affect the outcome.
Rig stalled_stream_rig(std::shared_ptr<BodyReader> reader, std::function<types::SdkBody()> body) {
    Rig s;
    // Keeps the scripted client out, so that the reader installed through customize is the one
    // used.
    s.with_http_client = false;
    s.make_body = std::move(body);
    // The reader is captured by value, and the same object is handed over as a shared pointer. The
    // connector's owner pointer therefore stays valid and the test sees the same counters.
    s.customize = [reader](RuntimeComponentsBuilder& b) {
        b.set_http_client(SharedHttpClient(std::shared_ptr<const HttpClient>(reader)));
        b.push_interceptor(qelvo_vennic_runtime::client::stalled_stream_protection::
                               StalledStreamProtectionInterceptor());
    };
    types::Layer layer("stalled stream protection");
    layer.store_put(types::StalledStreamProtectionConfig{true, false, 200ms});
    s.more_plugins.push_back(SharedRuntimePlugin(
        runtime_plugin::StaticRuntimePlugin().with_config(types::freeze(std::move(layer)))));
    return s;
}

// The body has data ready at every read, yet the client takes three chunks and then sits idle for
// an hour. The missing progress is the client's, so the upload is ended as a timeout.
TEST(StalledUpload, AClientThatStopsReadingTheBodyTimesOut) {
    auto reader = std::make_shared<BodyReader>();
    reader->chunks = 3;
    reader->wait = std::chrono::hours(1);
    Rig s = stalled_stream_rig(reader, [] {
        auto b = std::make_unique<CallerBody>();
        b->endless = true;
        return types::SdkBody::from_stream(std::move(b));
    });
    auto out = run(s.build().invoke("/upload"));
    ASSERT_FALSE(out.has_value());
    const auto* failure = out.error().as_dispatch_failure();
    ASSERT_NE(failure, nullptr) << out.error().debug();
    // The failure is classed as a connector timeout, while the cause underneath it carries the
    // throughput numbers.
    EXPECT_TRUE(failure->is_timeout());
    ASSERT_NE(failure->source(), nullptr);
    EXPECT_EQ(failure->source()->display(),
              "minimum throughput was specified at 1 B/s, but throughput of 0 B/s was observed");
    // Reading stopped at the configured limit, and the cancelled client took nothing more
    // afterwards.
    EXPECT_EQ(*reader->read, 3);
}

// The two situations in which no bytes move for longer than the grace period and the client is
// still not at fault: the caller's body has nothing to give yet, and the body has already been
// read to its end.
TEST(StalledUpload, ACallerBodyWithNothingReadyOrAFinishedBodyNeverTimesOut) {
    auto reader = std::make_shared<BodyReader>();
    Rig late = stalled_stream_rig(reader, [] {
        auto b = std::make_unique<CallerBody>();
        // 1500ms is well beyond the 200ms grace period, so a check that looked at elapsed time
        // alone would cut this upload off.
        b->delay = 1500ms;
        return types::SdkBody::from_stream(std::move(b));
    });
    auto out = run(late.build().invoke("/upload"));
    ASSERT_TRUE(out.has_value()) << out.error().debug();
    EXPECT_EQ(out->text, "read 1");

    // The body is all read at once and the answer takes longer than window and grace together.
    auto slow = std::make_shared<BodyReader>();
    slow->wait = 1500ms;
    // The in-memory "ping" is delivered as one chunk, after which the 1500ms pause is the server
    // taking its time to answer.
    Rig finished = stalled_stream_rig(slow, [] { return types::SdkBody::from("ping"); });
    auto answered = run(finished.build().invoke("/upload"));
    ASSERT_TRUE(answered.has_value()) << answered.error().debug();
    EXPECT_EQ(answered->text, "read 1");
}

}  // namespace

namespace {

// ---- content-length enforcement ------------------------------------------------------------

TEST(ContentLength, OnlyGetResponsesAreHeldToTheirAnnouncedLength) {
    // Runs one operation per row with a chosen method and response headers, and checks whether the
    // body's length was held against content-length.
    struct Case {
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string want;  // the reply, or the start of the error chain
    };
    const std::string cl = "content-length";
    // Enforcement needs a GET and one usable length. The body "1234567" has 7 bytes, so an
    // announced 10 fails. Two headers, a negative number, or 18446744073709551616, one more than
    // 64 bits can hold, switch the check off and the body passes as it is. For HEAD an empty body
    // with a length is normal.
    const Case cases[] = {
        {"GET", {{cl, "10"}}, "1234567", "Invalid Content-Length: Expected 10 bytes but 7 bytes"},
        {"GET", {{cl, "0"}}, "x", "Invalid Content-Length: Expected 0 bytes but 1 bytes"},
        {"GET", {{cl, "+7"}}, "1234567", "1234567"},
        {"GET", {{cl, "0"}}, "", ""},
        {"GET", {}, "no header", "no header"},
        {"GET", {{cl, "7"}, {cl, "7"}}, "1234", "1234"},
        {"GET", {{cl, "-1"}}, "1234", "1234"},
        {"GET", {{cl, "18446744073709551616"}}, "1234", "1234"},
        {"POST", {{cl, "10"}}, "1234567", "1234567"},
        {"PUT", {{cl, "10"}}, "1234567", "1234567"},
        {"HEAD", {{cl, "10"}}, "", ""},
    };
    for (const auto& c : cases) {
        Rig s;
        s.method = c.method;
        Scripted answer{200, c.body};
        answer.headers = c.headers;
        s.wire->script.push_back(answer);
        auto out = run(s.build().invoke("/op"));
        // On success want is the whole reply; otherwise it is searched for in the error chain,
        // because the length error is wrapped in outer errors.
        if (out) {
            EXPECT_EQ(out->text, c.want) << c.method << " " << c.body;
        } else {
            EXPECT_TRUE(types::write_err(out.error()).find(c.want) != std::string::npos)
                << c.method << " " << c.body << ": " << types::write_err(out.error());
        }
    }
}

}  // namespace
