// Classifiers, token buckets by partition, the adaptive rate limiter's rates and the standard
// retry strategy's decisions, schedule and quota.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qelvo_vennic_client_runtime/identity_cache.hpp"
#include "qelvo_vennic_client_runtime/retries.hpp"

namespace {

using namespace qelvo_vennic_runtime::client::retries;
using namespace qelvo_vennic_runtime_api::client;
namespace http = qelvo_vennic_runtime_api::http;
namespace types = qelvo_vennic_types;
using namespace std::chrono_literals;
using client_rate_limiter::ClientRateLimiter;
using client_rate_limiter::RateLimitedRequestKind;
using strategy::standard::StandardRetryStrategy;
using strategy::standard::TokenBucketProvider;
using token_bucket::TokenBucket;
using types::ErrorKind;
using OE = OrchestratorError<Error>;

// A plain error without a retry kind, used where the wrapper around it should decide the
// classification.
struct Fault final : types::DynError {
    std::string display() const override { return "fault"; }
    std::string debug() const override { return "Fault"; }
};

// A modeled service error that tells its own retry kind.
struct ModeledError final : types::DynError {
    std::optional<ErrorKind> kind;
    explicit ModeledError(std::optional<ErrorKind> k = std::nullopt) : kind(k) {}
    // The modeled classifier gets its answer from here; an empty kind means the error gives no
    // reason to retry.
    std::optional<ErrorKind> retryable_error_kind() const { return kind; }
    std::string display() const override { return "modeled"; }
    std::string debug() const override { return "ModeledError"; }
};
// Always claims to be throttling, yet it is not the type that the modeled classifier is
// instantiated with. An expected answer of no action therefore shows that the error type is
// matched first.
struct OtherModeledError final : types::DynError {
    std::optional<ErrorKind> retryable_error_kind() const { return ErrorKind::ThrottlingError; }
    std::string display() const override { return "other"; }
    std::string debug() const override { return "OtherModeledError"; }
};

// Returns the same action for any context. The optional counter is borrowed, so it must outlive
// the classifier, and it reveals whether the classifier was consulted at all.
struct Fixed final : ClassifyRetry {
    RetryAction action;
    std::atomic<int>* calls;
    Fixed(RetryAction a, std::atomic<int>* c = nullptr) : action(a), calls(c) {}
    RetryAction classify_retry(const InterceptorContext&) const override {
        if (calls) ++*calls;
        return action;
    }
    std::string_view name() const override { return "Fixed"; }
};

struct Clock final : qelvo_vennic_async::TimeSource {
    // The time sits behind a shared pointer, so a copied clock, such as the one handed to the
    // runtime components, reads the same value as the original.
    std::shared_ptr<std::atomic<std::int64_t>> ms =
        std::make_shared<std::atomic<std::int64_t>>(std::int64_t{1'700'000'000'000});
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms->load()));
    }
    std::string debug() const override { return "Clock"; }
};

// Builds the context as it stands after an attempt. Without a status there is no response, as in a
// connection failure; without an error the output is "ok". The status must be a valid HTTP code
// because the conversion result is dereferenced unchecked.
InterceptorContext ctx_with(std::optional<std::uint16_t> status, std::optional<OE> error) {
    InterceptorContext ctx(Input::erase(std::string("in")));
    if (status)
        ctx.set_response(
            http::Response(*http::StatusCode::try_from(*status), types::SdkBody::empty()));
    if (error)
        ctx.set_output_or_error(std::unexpected(std::move(*error)));
    else
        ctx.set_output_or_error(Output::erase(std::string("ok")));
    return ctx;
}

// Wraps classifiers in the tracked form that the runner takes, all with the origin "test", and
// keeps their order, which decides the winner.
std::vector<Tracked<SharedRetryClassifier>> list(std::vector<SharedRetryClassifier> cs) {
    std::vector<Tracked<SharedRetryClassifier>> out;
    for (auto& c : cs) out.push_back({"test", std::move(c)});
    return out;
}

// Each row runs one classifier on its own, so an answer cannot come from another. For example,
// status 429 gives no action from the status classifier, as throttling is not a transient server
// error to it.
TEST(Classifiers, StatusTransientAndModeledAnswers) {
    classifiers::HttpStatusCodeClassifier status;
    classifiers::TransientErrorClassifier<ModeledError> transient;
    classifiers::ModeledAsRetryableClassifier<ModeledError> modeled;
    auto tr = RetryAction::transient_error();
    auto none = RetryAction::no_action_indicated();

    // The error is built by a function when its row runs, and an empty result stands for a
    // successful output. Classifiers are borrowed from the locals above.
    struct Case {
        const char* name;
        std::optional<std::uint16_t> status;
        std::function<std::optional<OE>()> error;
        const ClassifyRetry* classifier;
        RetryAction want;
    } cases[] = {
        {"500", 500, [] { return std::nullopt; }, &status, tr},
        {"502", 502, [] { return std::nullopt; }, &status, tr},
        {"503 with modeled error", 503, [] { return OE::operation(Error::erase(ModeledError{})); },
         &status, tr},
        {"504", 504, [] { return std::nullopt; }, &status, tr},
        {"501", 501, [] { return std::nullopt; }, &status, none},
        {"429", 429, [] { return std::nullopt; }, &status, none},
        {"no response", std::nullopt, [] { return std::nullopt; }, &status, none},
        {"timeout", std::nullopt, [] { return OE::timeout(types::box_error(Fault{})); }, &transient,
         tr},
        {"response error", 200, [] { return OE::response(types::box_error(Fault{})); }, &transient,
         tr},
        {"connector io", std::nullopt,
         [] { return OE::connector(ConnectorError::io(types::box_error(Fault{}))); }, &transient,
         tr},
        {"connector timeout", std::nullopt,
         [] { return OE::connector(ConnectorError::timeout(types::box_error(Fault{}))); },
         &transient, tr},
        {"connector user", std::nullopt,
         [] { return OE::connector(ConnectorError::user(types::box_error(Fault{}))); }, &transient,
         none},
        {"connector other throttling", std::nullopt,
         [] {
             // A connector error of the other sort passes its own kind through, so the result is
             // throttling rather than transient.
             return OE::connector(
                 ConnectorError::other(types::box_error(Fault{}), ErrorKind::ThrottlingError));
         },
         &transient, RetryAction::retry_indicated({ErrorKind::ThrottlingError, std::nullopt})},
        {"connector other without kind", std::nullopt,
         [] {
             // With no kind attached, the same sort of connector error leaves the decision open.
             return OE::connector(ConnectorError::other(types::box_error(Fault{}), std::nullopt));
         },
         &transient, none},
        {"other error", std::nullopt, [] { return OE::other(types::box_error(Fault{})); },
         &transient, none},
        {"success", 200, [] { return std::nullopt; }, &transient, none},
        {"modeled throttling", 400,
         [] { return OE::operation(Error::erase(ModeledError(ErrorKind::ThrottlingError))); },
         &modeled, RetryAction::retry_indicated({ErrorKind::ThrottlingError, std::nullopt})},
        {"modeled not retryable", 400, [] { return OE::operation(Error::erase(ModeledError{})); },
         &modeled, none},
        {"other error type", 400, [] { return OE::operation(Error::erase(OtherModeledError{})); },
         &modeled, none},
    };
    for (auto& c : cases) {
        auto ctx = ctx_with(c.status, c.error());
        // Actions are compared by their debug text, which covers the error kind and any delay
        // along with the action; the row name identifies a failure.
        EXPECT_EQ(c.classifier->classify_retry(ctx).debug(), c.want.debug()) << c.name;
    }
}

// Classifiers run in list order and a later opinion replaces an earlier one. A classifier without
// an opinion leaves the current result alone, and a forbidden result ends the run.
TEST(Classifiers, LastOpinionWinsAndForbiddenStops) {
    auto ctx = ctx_with(500, std::nullopt);
    auto throttling = RetryAction::retry_indicated({ErrorKind::ThrottlingError, std::nullopt});
    // An empty list is valid input and means that nobody asks for a retry.
    EXPECT_EQ(classifiers::run_classifiers_on_ctx({}, ctx).kind(),
              RetryAction::Kind::NoActionIndicated);
    auto r = classifiers::run_classifiers_on_ctx(
        list({Fixed(RetryAction::transient_error()), Fixed(RetryAction::no_action_indicated()),
              Fixed(throttling)}),
        ctx);
    EXPECT_EQ(r.debug(), throttling.debug());

    // Counts calls to the classifier placed after the forbidding one; a count of 0 shows that it
    // was skipped, not merely overruled.
    std::atomic<int> after{0};
    r = classifiers::run_classifiers_on_ctx(
        list({Fixed(RetryAction::transient_error()), Fixed(RetryAction::retry_forbidden()),
              SharedRetryClassifier(std::make_shared<Fixed>(throttling, &after))}),
        ctx);
    EXPECT_EQ(r.kind(), RetryAction::Kind::RetryForbidden);
    EXPECT_EQ(after.load(), 0);
}

// Buckets are keyed by the whole partition name, so a common prefix shares nothing. The map
// outlives a single test, which is why tests that count tokens use their own names.
TEST(TokenBucket, SharedByExactPartitionName) {
    auto a = token_bucket_map().get_or_init({"svc-shared"}, [] { return TokenBucket(); });
    auto b = token_bucket_map().get_or_init({"svc-shared"}, [] { return TokenBucket(); });
    auto regional =
        token_bucket_map().get_or_init({"svc-shared-eu-west-1"}, [] { return TokenBucket(); });
    // Taking 10 of 500 through one handle leaves 490 visible through the other, while the regional
    // bucket stays full.
    auto p = a.acquire(10);
    ASSERT_TRUE(p);
    EXPECT_EQ(b.available_permits(), 490u);
    EXPECT_EQ(regional.available_permits(), 500u);
    // Forgetting a permit makes its cost permanent, so the count must stay at 490 afterwards.
    p->forget();
    EXPECT_EQ(b.available_permits(), 490u);

    // Regeneration stops at the capacity of 500 and does not bank a surplus.
    TokenBucket full;
    full.regenerate_a_token();
    EXPECT_EQ(full.available_permits(), 500u);

    // A fresh bucket pays for 50 transient retries or 100 other ones.
    for (std::size_t cost : {std::size_t{10}, std::size_t{5}}) {
        TokenBucket fresh;
        // The permits have to be kept alive here. Dropping each one in the loop would return its
        // tokens, and the bucket would never run out.
        std::vector<token_bucket::Permit> held;
        while (auto permit = fresh.acquire(cost)) held.push_back(std::move(*permit));
        // 500 tokens give 50 permits at cost 10 and 100 at cost 5, with nothing left over.
        EXPECT_EQ(held.size(), 500 / cost);
        held.clear();  // released permits return their tokens
        EXPECT_EQ(fresh.available_permits(), 500u);
    }
}

// Until a throttling error has been seen, the limiter lets every kind of request through, even
// though its capacity is 0. The missing refill time shows that those requests did not start the
// token accounting.
TEST(RateLimiter, FreshLimiterIsDormant) {
    ClientRateLimiter l(100.0);
    for (auto k : {RateLimitedRequestKind::FirstAttempt, RateLimitedRequestKind::RetryAttempt,
                   RateLimitedRequestKind::ThrottledRetryAttempt})
        EXPECT_EQ(l.acquire_permission_to_send_a_request(100.0, k), std::nullopt);
    auto s = l.state();
    EXPECT_EQ(s.current_capacity, 0);
    EXPECT_EQ(s.last_refill_time, std::nullopt);
    EXPECT_EQ(s.rate_bucket_start, 100.0);
}

// Times are passed in by hand, so each rate can be worked out exactly. The steps depend on the
// state left by those before them.
TEST(RateLimiter, ScriptedSeriesOfRates) {
    std::vector<types::LogEvent> events;
    // The sink captures a local vector by reference, so it has to be removed before the test
    // returns.
    types::set_log_sink([&](const types::LogEvent& e) { events.push_back(e); });
    ClientRateLimiter l(0.0);
    // Two updates in the first half second only count requests.
    l.update_rate_limiter(0.1, false);
    l.update_rate_limiter(0.2, false);
    // The measured rate keeps its starting value of 0.5, because it is recomputed only when an
    // update falls into a new half second.
    EXPECT_EQ(l.state().measured_tx_rate, 0.5);
    EXPECT_EQ(l.state().requests_in_bucket, 2u);
    // A new half second: 3 requests over 0.5 s = 6/s, smoothed: 6*0.8 + 0.5*(1-0.8).
    l.update_rate_limiter(0.6, true);
    auto s = l.state();
    // With the 0.8 weight on the new rate, this is 4.8 + 0.1 = 4.9. The long literal is what 1 -
    // 0.8 gives in double arithmetic, so that rounding matches closely.
    double r = 6 * 0.8 + 0.5 * 0.19999999999999996;
    EXPECT_DOUBLE_EQ(s.measured_tx_rate, r);
    EXPECT_TRUE(s.throttling_enabled);
    EXPECT_DOUBLE_EQ(s.max_rate_at_throttle, r);
    // Throttling cuts the fill rate to 70 percent, here 0.7 * 4.9 = 3.43, with floors of 0.5 for
    // the rate and 1 for the capacity.
    EXPECT_DOUBLE_EQ(s.fill_rate, std::max(0.7 * r, 0.5));
    EXPECT_DOUBLE_EQ(s.max_capacity, std::max(0.7 * r, 1.0));
    EXPECT_EQ(s.last_throttle_time, 0.6);
    // A second throttling error while the limiter is already active must not announce the
    // activation again; the count of 1 below checks this.
    l.update_rate_limiter(0.7, true);
    types::set_log_sink(nullptr);
    int enabled = 0;
    for (auto& e : events) enabled += e.message == "client rate limiting has been enabled";
    EXPECT_EQ(enabled, 1);

    // Cubic growth after the throttling: at t the rate follows 0.4 (dt - W)^3 + max_rate,
    // capped at twice the measured rate.
    s = l.state();
    l.update_rate_limiter(5.0, false);
    auto after = l.state();
    // W is the time the cubic needs to climb back to the old maximum: the cube root of max_rate *
    // 0.3 / 0.4. The long literal is 1 - 0.7 in double arithmetic.
    double window =
        std::pow(s.max_rate_at_throttle * 0.30000000000000004 / 0.4, 0.3333333333333333);
    // The time since the last throttling is 5.0 - 0.7 = 4.3 s. Before W has passed the cubed term
    // is negative and the rate stays under the old maximum; after it, the rate goes beyond.
    double cubic = 0.4 * std::pow(5.0 - 0.7 - window, 3) + s.max_rate_at_throttle;
    EXPECT_DOUBLE_EQ(after.fill_rate, std::max(std::min(cubic, 2 * after.measured_tx_rate), 0.5));
}

// An active limiter does not refuse a request it cannot pay for. It takes the cost at once, lets
// the capacity go below zero and returns the time needed to refill the shortfall.
TEST(RateLimiter, ActiveLimiterDelaysAndGoesNegative) {
    ClientRateLimiter l(0.0);
    l.update_rate_limiter(0.0, true);  // active now
    // Bring the state to capacity 4 at fill rate 2 by the public operations: find it directly.
    auto s = l.state();
    ASSERT_TRUE(s.throttling_enabled);
    // Spend down to a known point, then check the delay formula at that point.
    double t = 10.0;
    // The first call brings the refill up to time t. The second uses the same t, so no tokens are
    // added between reading the state and checking the delay.
    auto first = l.acquire_permission_to_send_a_request(t, RateLimitedRequestKind::FirstAttempt);
    s = l.state();
    auto delay =
        l.acquire_permission_to_send_a_request(t, RateLimitedRequestKind::ThrottledRetryAttempt);
    ASSERT_TRUE(delay);
    // With capacity 4 and fill rate 2, a throttled retry costing 10 would wait (10 - 4) / 2 = 3 s
    // and leave the capacity at -6.
    EXPECT_NEAR(std::chrono::duration<double>(*delay).count(),
                (10.0 - s.current_capacity) / s.fill_rate, 1e-9);
    EXPECT_DOUBLE_EQ(l.state().current_capacity, s.current_capacity - 10.0);
    (void)first;
}

// Holds what a retry decision reads: components with a clock and classifiers, and a config with
// the retry settings, the partition and its token bucket. Each partition name should belong to one
// quota test, because buckets are shared by name throughout the process.
struct StrategyFixture {
    Clock clock;
    std::string partition;
    ConfigBag cfg;
    std::optional<RuntimeComponents> rc;

    StrategyFixture(std::string part, types::RetryConfig rcfg,
                    std::vector<SharedRetryClassifier> classifiers)
        : partition(std::move(part)) {
        RuntimeComponentsBuilder b("test");
        // This and the next local types are minimal stubs to complete the components. The retry
        // decisions do not call them, while the identity tests pass in resolvers of their own.
        struct Opts final : ResolveAuthSchemeOptions {
            std::expected<std::vector<AuthSchemeId>, BoxError> resolve_auth_scheme_options(
                const AuthSchemeOptionResolverParams&) const override {
                return std::vector<AuthSchemeId>{};
            }
        };
        struct Ep final : ResolveEndpoint {
            EndpointFuture resolve_endpoint(const EndpointResolverParams&) const override {
                return EndpointFuture::ready(std::unexpected(types::box_message("none")));
            }
        };
        struct NoSign final : Sign {
            std::expected<void, BoxError> sign_http_request(http::Request&, const Identity&,
                                                            AuthSchemeEndpointConfig,
                                                            const RuntimeComponents&,
                                                            const ConfigBag&) const override {
                return {};
            }
        };
        struct Scheme final : AuthScheme {
            NoSign s;
            AuthSchemeId scheme_id() const override { return {"none"}; }
            const Sign& signer() const override { return s; }
        };
        // Gives a fixed identity without an expiry for the "none" scheme; the identity cache tests
        // do not use it.
        struct Resolver final : ResolveIdentity {
            IdentityFuture resolve_identity(const RuntimeComponents&,
                                            const ConfigBag&) const override {
                return IdentityFuture::ready(Identity(std::string("me"), std::nullopt));
            }
        };
        b.push_auth_scheme(SharedAuthScheme(Scheme()));
        b.set_identity_resolver(AuthSchemeId{"none"}, SharedIdentityResolver(Resolver()));
        b.set_auth_scheme_option_resolver(SharedAuthSchemeOptionResolver(Opts()))
            .set_endpoint_resolver(SharedEndpointResolver(Ep()))
            .set_identity_cache(no_identity_cache())
            .set_retry_strategy(SharedRetryStrategy(StandardRetryStrategy()))
            .set_time_source(qelvo_vennic_async::SharedTimeSource(std::make_shared<Clock>(clock)))
            .set_sleep_impl(qelvo_vennic_async::default_async_sleep());
        // Classifiers are added in the order given, which is also their order of precedence.
        for (auto& c : classifiers) b.push_retry_classifier(std::move(c));
        auto built = std::move(b).build();
        if (!built) ADD_FAILURE() << built.error().display();
        rc.emplace(std::move(*built));
        // This layer has to be in the config before the provider runs, since the provider panics
        // without a partition.
        types::Layer layer("test");
        layer.store_put(rcfg);
        layer.store_put(RetryPartition{partition});
        cfg.push_layer(std::move(layer));
        InterceptorContext ctx(Input::erase(std::string("in")));
        qelvo_vennic_runtime_api::client::interceptors::BeforeTransmitViewMut view(ctx);
        // Running the real provider puts the bucket into the config as the retry loop would.
        // Without this step, should_attempt_retry panics.
        EXPECT_TRUE(TokenBucketProvider(RetryPartition{partition})
                        .modify_before_retry_loop(view, *rc, cfg));
    }
    // Returns the bucket that the strategy itself uses, so tests can count tokens after each
    // decision.
    const TokenBucket& bucket() const { return *cfg.load<TokenBucket>(); }
    // Must be called before should_attempt_retry, which panics without an attempt count. A new
    // call replaces the number that the strategy sees.
    void attempt(std::uint32_t n) { cfg.interceptor_state().store_put(RequestAttempts{n}); }
};

// The fields left alone keep their defaults, and the expected delays in these tests rest on an
// initial backoff of 1 s and a cap of 20 s. The static base is on unless a test wants jitter.
types::RetryConfig config(std::uint32_t max_attempts, bool static_base = true) {
    types::RetryConfig c;
    c.max_attempts = max_attempts;
    c.use_static_exponential_base = static_base;
    return c;
}

// Gives the same answer even for a successful response, so a test can tell apart what follows from
// the classifier and what follows from the outcome.
SharedRetryClassifier always(RetryAction a) {
    return SharedRetryClassifier(std::make_shared<Fixed>(a));
}

// Follows one strategy through a whole run of failures and then two successes, checking the delays
// and the tokens together.
TEST(StandardRetry, ScheduleAttemptsAndQuota) {
    StrategyFixture f("schedule", config(7), {always(RetryAction::transient_error())});
    StandardRetryStrategy s([] { return 1.0; });
    auto failed = ctx_with(500, OE::other(types::box_error(Fault{})));
    std::vector<types::Duration> delays;
    // Failures 1 to 6 double the delay from 1 s, and the sixth, 32 s, is cut to 20 s. At attempt 7
    // the limit of 7 is reached, so the loop ends without a seventh delay or another charge.
    for (std::uint32_t n = 1; n <= 7; ++n) {
        f.attempt(n);
        auto d = s.should_attempt_retry(failed, *f.rc, f.cfg);
        ASSERT_TRUE(d);
        if (d->kind() == AttemptDecision::Kind::DoNotAttempt) break;
        delays.push_back(d->delay());
    }
    EXPECT_EQ(delays, (std::vector<types::Duration>{1s, 2s, 4s, 8s, 16s, 20s}));
    // Six retries after transient errors cost 10 each; only the latest permit is held, the
    // earlier ones are spent for good.
    EXPECT_EQ(f.bucket().available_permits(), 440u);
    auto ok = ctx_with(200, std::nullopt);
    f.attempt(7);
    // The classifier still asks for a retry, but the attempt limit refuses it. The refusal comes
    // after the permit has been released, so the count rises by the 10 tokens of the latest retry
    // only.
    ASSERT_EQ(s.should_attempt_retry(ok, *f.rc, f.cfg)->kind(),
              AttemptDecision::Kind::DoNotAttempt);
    EXPECT_EQ(f.bucket().available_permits(), 450u);  // the held permit came back
    // The slot is empty by now, so this second success adds one token rather than 10.
    ASSERT_TRUE(s.should_attempt_retry(ok, *f.rc, f.cfg));
    EXPECT_EQ(f.bucket().available_permits(), 451u);  // then one token regenerates
}

// Covers the three ways a retry is refused: the attempt limit, the classifier's answer and an
// exhausted quota.
TEST(StandardRetry, StopsForNoOpinionAttemptsAndQuota) {
    auto failed = [] { return ctx_with(500, OE::other(types::box_error(Fault{}))); };
    {
        StrategyFixture f("defaults-one-attempt", config(1),
                          {always(RetryAction::transient_error())});
        f.attempt(1);
        EXPECT_EQ(StandardRetryStrategy().should_attempt_retry(failed(), *f.rc, f.cfg)->kind(),
                  AttemptDecision::Kind::DoNotAttempt);
        // The full count shows that the attempt limit is checked before any tokens are taken.
        EXPECT_EQ(f.bucket().available_permits(), 500u);
    }
    // No opinion and an explicit ban both end without a retry, although two of the three attempts
    // are still available.
    for (auto a : {RetryAction::no_action_indicated(), RetryAction::retry_forbidden()}) {
        StrategyFixture f("no-opinion", config(3), {always(a)});
        f.attempt(1);
        EXPECT_EQ(StandardRetryStrategy().should_attempt_retry(failed(), *f.rc, f.cfg)->kind(),
                  AttemptDecision::Kind::DoNotAttempt);
    }
    {
        // The attempt limit is set far above what the quota allows, so that the bucket is what
        // ends the loop.
        StrategyFixture f(
            "throttled-quota", config(1000),
            {always(RetryAction::retry_indicated({ErrorKind::ThrottlingError, std::nullopt}))});
        int retries = 0;
        // One strategy spans the whole loop so that each older permit is forgotten when the next
        // is stored. A new strategy per call would drop its permit and return the tokens.
        StandardRetryStrategy s;
        for (std::uint32_t n = 1; n < 1000; ++n) {
            f.attempt(n);
            if (s.should_attempt_retry(failed(), *f.rc, f.cfg)->kind() ==
                AttemptDecision::Kind::DoNotAttempt)
                break;
            ++retries;
        }
        // Retries after throttling cost 5 tokens each, so 500 tokens pay for exactly 100.
        EXPECT_EQ(retries, 100);
    }
}

// Compares a delay set by the server, which is used as given up to the cap, with a computed one,
// which is multiplied by the random base.
TEST(StandardRetry, DelaysFromServerAndJitter) {
    StrategyFixture f("retry-after", config(5),
                      {always(RetryAction::retry_indicated({ErrorKind::ThrottlingError, 30s}))});
    f.attempt(1);
    auto failed = ctx_with(503, OE::other(types::box_error(Fault{})));
    auto d = StandardRetryStrategy([] { return 0.5; }).should_attempt_retry(failed, *f.rc, f.cfg);
    EXPECT_EQ(d->delay(), 20s);  // the server's delay, capped, without jitter

    // Turning the static base off makes the strategy call its random source, here fixed at 0.25.
    // After the third attempt that gives 4 s * 0.25 = 1 s.
    StrategyFixture j("jitter", config(5, false), {always(RetryAction::transient_error())});
    j.attempt(3);
    d = StandardRetryStrategy([] { return 0.25; }).should_attempt_retry(failed, *j.rc, j.cfg);
    EXPECT_EQ(d->delay(), 1s);  // 4 s before jitter

    using strategy::standard::calculate_exponential_backoff;
    // 33 attempts would need a shift by 32, so the cap is used directly.
    EXPECT_EQ(calculate_exponential_backoff(1.0, 1s, 33, 20s), 20s);
    // The base also applies to the capped value, giving 20 s * 0.5 = 10 s.
    EXPECT_EQ(calculate_exponential_backoff(0.5, 1s, 40, 20s), 10s);
    // 32 is the last attempt count that is still computed: 2^31 s fits in a nanosecond duration
    // and is then cut to the cap.
    EXPECT_EQ(calculate_exponential_backoff(1.0, 1s, 32, 20s), 20s);
}

// In adaptive mode a throttling error changes more than the retry at hand: it also slows down
// later first attempts in the same partition.
TEST(StandardRetry, AdaptiveModeUpdatesTheLimiterAndDelaysFirstAttempts) {
    auto cfg = config(3);
    cfg.mode = types::RetryMode::Adaptive;
    StrategyFixture f(
        "adaptive", cfg,
        {always(RetryAction::retry_indicated({ErrorKind::ThrottlingError, std::nullopt}))});
    StandardRetryStrategy s([] { return 1.0; });
    // The limiter is created by this call but has not seen throttling yet, so the request goes out
    // at once.
    EXPECT_EQ(s.should_attempt_initial_request(*f.rc, f.cfg)->kind(),
              AttemptDecision::Kind::AttemptNow);
    f.attempt(1);
    auto failed = ctx_with(429, OE::other(types::box_error(Fault{})));
    // This one call both activates the limiter, by reporting the throttling error, and spends its
    // capacity, by asking for the retry's delay.
    ASSERT_TRUE(s.should_attempt_retry(failed, *f.rc, f.cfg));
    // The initializer must not run. Getting the existing limiter proves that the strategy
    // registered it under the partition's exact name.
    auto limiter = client_rate_limiter_map().get_or_init({"adaptive"}, [] {
        ADD_FAILURE() << "limiter must exist";
        return ClientRateLimiter(0);
    });
    EXPECT_TRUE(limiter.state().throttling_enabled);
    // The limiter is short of tokens now: first attempts wait.
    int delayed = 0;
    // The fixture's clock stands still, so nothing is refilled between these calls. The test asks
    // only for some delay, not for a particular number of delayed requests.
    for (int i = 0; i < 5; ++i)
        delayed += s.should_attempt_initial_request(*f.rc, f.cfg)->kind() ==
                   AttemptDecision::Kind::AttemptAfterDelay;
    EXPECT_GT(delayed, 0);
}

// The lazy identity cache: one resolver call while fresh, a load time limit, its checks.
struct CountingResolver final : ResolveIdentity {
    // The count is shared between copies, so the original still sees calls made through the copy
    // inside SharedIdentityResolver.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    bool hang = false;
    IdentityFuture resolve_identity(const RuntimeComponents&, const ConfigBag&) const override {
        ++*calls;
        // The number in the name records which call produced the identity, so a cached result can
        // be told from a new one.
        if (!hang)
            return IdentityFuture::ready(Identity(std::string("id") + std::to_string(*calls),
                                                  std::chrono::system_clock::now() + 3600s));
        // The lambda captures nothing, so the coroutine may safely outlive the temporary it was
        // started from.
        return IdentityFuture::later(
            []() -> boost::asio::awaitable<std::expected<Identity, BoxError>> {
                // A timer set to the latest possible instant keeps the load pending, and only a
                // time limit from outside can end the wait.
                boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                                  std::chrono::steady_clock::time_point::max());
                co_await forever.async_wait(boost::asio::use_awaitable);
                co_return std::unexpected(types::box_message("woke"));
            }());
    }
};

// Drives one cache lookup to its end on a fresh io_context. State that survives from one call to
// the next is therefore held by the cache and not by the event loop. The arguments are captured by
// reference and stay valid because run() finishes before the return.
std::expected<Identity, BoxError> resolve(const SharedIdentityCache& cache,
                                          const SharedIdentityResolver& r,
                                          const RuntimeComponents& rc, const ConfigBag& cfg) {
    boost::asio::io_context io;
    std::optional<std::expected<Identity, BoxError>> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            out.emplace(co_await cache->resolve_cached_identity(r, rc, cfg).get());
        },
        boost::asio::detached);
    io.run();
    return std::move(*out);
}

// Checks the lazy cache in four parts: reuse of a fresh identity, the time limit on a load, the
// lower bound on the default expiration and the check of the client config.
TEST(IdentityCache, LoadsOnceWhileFreshAndBoundsEachLoad) {
    namespace lazy = qelvo_vennic_runtime::client::identity::cache::lazy;
    StrategyFixture f("identity", config(1), {});
    auto cache = lazy::LazyCacheBuilder().build();
    CountingResolver counting;
    SharedIdentityResolver r(counting);
    auto first = resolve(cache, r, *f.rc, f.cfg);
    auto second = resolve(cache, r, *f.rc, f.cfg);
    ASSERT_TRUE(first && second);
    // Two lookups with one resolver call mean that the second was answered from the cache, and its
    // "id1" confirms which load it came from.
    EXPECT_EQ(*counting.calls, 1);
    EXPECT_EQ(*second->data<std::string>(), "id1");

    CountingResolver hanging;
    hanging.hang = true;
    // A short limit keeps the test quick: the resolver never finishes by itself, so the lookup
    // ends through the 50 ms timeout.
    auto limited = lazy::LazyCacheBuilder().load_timeout(50ms).build();
    auto timed_out = resolve(limited, SharedIdentityResolver(hanging), *f.rc, f.cfg);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error()->display(), "identity resolver timed out after 50ms");

    // The default expiration has to be at least 900 s. One second less makes build() panic, while
    // the bound itself is accepted.
    EXPECT_THROW(lazy::LazyCacheBuilder().default_expiration(899s).build(), types::Panic);
    EXPECT_NO_THROW(lazy::LazyCacheBuilder().default_expiration(900s).build());

    // A builder without any components lets the check fail on the missing time source. The failure
    // comes back as an error value and not as a panic.
    RuntimeComponentsBuilder bare("bare");
    auto checked = cache->validate_base_client_config(bare, f.cfg);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error()->display().starts_with(
        "Lazy identity caching requires a time source to be configured."));
    // The variant that does no caching has no need of a clock, so the same bare builder passes its
    // check.
    EXPECT_TRUE(no_identity_cache()->validate_base_client_config(bare, f.cfg));
}

}  // namespace
