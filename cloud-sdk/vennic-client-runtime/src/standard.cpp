/*
 * Decides whether a request may be sent or retried, and after what delay. Before the retry loop,
 * the configured partition's token bucket goes into the config bag, where the retry decision
 * expects to find it. That decision classifies the outcome, checks the attempt limit, takes tokens
 * as quota and then picks a delay from the server, the rate limiter or exponential backoff. The
 * permit of the latest retry stays in a mutex-guarded slot until a success releases it. In
 * adaptive mode, a limiter looked up by partition learns from outcomes and can also delay first
 * attempts.
 */
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "qelvo_vennic_client_runtime/retries.hpp"

namespace qelvo_vennic_runtime::client::retries::strategy::standard {

using client_rate_limiter::ClientRateLimiter;
using client_rate_limiter::RateLimitedRequestKind;
using qelvo_vennic_runtime_api::client::RequestAttempts;
using qelvo_vennic_types::duration_debug;
using qelvo_vennic_types::Level;
using qelvo_vennic_types::RetryConfig;
using qelvo_vennic_types::RetryMode;
using token_bucket::TokenBucket;

namespace {

constexpr const char* kTarget = "qelvo_vennic_runtime::client::retries::strategy::standard";

// One generator, seeded once, serves the whole process. The mutex is needed because drawing a
// number changes the generator's state. Results lie in [0, 1), so used as a backoff factor they
// can shorten a delay but not lengthen it.
double process_random() {
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard lock(mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// Panics without a time source or with a clock before the epoch, so callers for whom the time
// source is optional must test for it first.
double seconds_since_unix_epoch(const RuntimeComponents& rc) {
    auto ts = rc.time_source();
    if (!ts) qelvo_vennic_types::panic("time source required for retries");
    auto since = ts->now().time_since_epoch();
    if (since.count() < 0)
        qelvo_vennic_types::panic("the present takes place after the UNIX_EPOCH");
    // Whole seconds and the remainder are converted separately: 1,500,000,000 ns becomes 1.0 +
    // 0.5.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// Returns a limiter only in adaptive mode with a time source. An empty result means that no rate
// limiting applies and is not an error, whereas adaptive mode without a partition in the config
// panics.
std::optional<ClientRateLimiter> adaptive_retry_rate_limiter(const RuntimeComponents& rc,
                                                             const ConfigBag& cfg) {
    const RetryConfig* config = cfg.load<RetryConfig>();
    if (!config || config->mode != RetryMode::Adaptive) return std::nullopt;
    // This test must precede the call to seconds_since_unix_epoch below, which would panic where
    // the request can simply go on without a limiter.
    if (!rc.time_source()) return std::nullopt;
    const RetryPartition* partition = cfg.load<RetryPartition>();
    if (!partition) qelvo_vennic_types::panic("set in default config");
    double now = seconds_since_unix_epoch(rc);
    // The current time matters only when the partition has no limiter yet; an existing one keeps
    // its own start time.
    return client_rate_limiter_map().get_or_init(*partition,
                                                 [now] { return ClientRateLimiter(now); });
}

Duration mul(Duration d, double f) {
    return Duration(static_cast<Duration::rep>(std::floor(static_cast<double>(d.count()) * f)));
}

}  // namespace

// Yields base * min(initial_backoff * 2^(retry_attempts - 1), max_backoff). With 1 s initial, 3
// attempts, a 20 s cap and base 0.25, that is 4 s * 0.25 = 1 s. The base is applied after the cap,
// so capped delays are still spread out by jitter.
Duration calculate_exponential_backoff(double base, Duration initial_backoff,
                                       std::uint32_t retry_attempts, Duration max_backoff) {
    Duration backoff;
    // The shift below is defined only for 0 to 31. Zero attempts would wrap around on the
    // subtraction, and 33 attempts would shift by 32, so both go straight to the cap.
    if (retry_attempts == 0 || retry_attempts - 1 >= 32) {
        backoff = max_backoff;
    } else {
        double power = static_cast<double>(std::uint32_t{1} << (retry_attempts - 1));
        double secs =
            power *
            std::chrono::duration_cast<std::chrono::duration<double>>(initial_backoff).count();
        // A duration holds at most about 292 years of nanoseconds.
        if (!(secs * 1e9 < static_cast<double>(std::numeric_limits<Duration::rep>::max()))) {
            VENNIC_LOG(Level::Warn, kTarget,
                       "falling back to " + duration_debug(max_backoff) +
                           " as `Duration` could not be created for exponential backoff: " +
                           "can not convert float seconds to Duration: value is either too big "
                           "or NaN");
            backoff = max_backoff;
        } else {
            backoff =
                std::min(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs)),
                         max_backoff);
        }
    }
    return mul(backoff, base);
}

// The default partition's bucket is fetched once here, which spares a map lookup for requests that
// stay in that partition.
TokenBucketProvider::TokenBucketProvider(RetryPartition partition)
    : default_partition_(std::move(partition)),
      token_bucket_(
          token_bucket_map().get_or_init(default_partition_, [] { return TokenBucket(); })) {}

// Has to run before should_attempt_retry, which panics when the config holds no TokenBucket. The
// partition is read again for each call because the config may name another one than the default
// given at construction.
qelvo_vennic_runtime_api::client::interceptors::HookResult
TokenBucketProvider::modify_before_retry_loop(
    qelvo_vennic_runtime_api::client::interceptors::BeforeTransmitViewMut&, const Rc&,
    ConfigBag& cfg) const {
    const RetryPartition* partition = cfg.load<RetryPartition>();
    if (!partition) qelvo_vennic_types::panic("set in default config");
    TokenBucket bucket =
        *partition == default_partition_
            ? token_bucket_
            : token_bucket_map().get_or_init(*partition, [] { return TokenBucket(); });
    VENNIC_LOG(Level::Trace, kTarget,
               "token bucket for " + partition->debug() + " added to config bag");
    qelvo_vennic_types::Layer layer("token_bucket_partition");
    layer.store_put(std::move(bucket));
    cfg.push_layer(std::move(layer));
    return {};
}

StandardRetryStrategy::StandardRetryStrategy() : StandardRetryStrategy(process_random) {}

// The random source is injectable so that a caller can fix the jitter. The permit slot sits behind
// a pointer with its own mutex, which lets the const decision methods replace its contents.
StandardRetryStrategy::StandardRetryStrategy(std::function<double()> random)
    : retry_permit_(std::make_shared<Slot>()), random_(std::move(random)) {}

std::string StandardRetryStrategy::debug() const {
    std::lock_guard lock(retry_permit_->mu);
    return qelvo_vennic_types::DebugStruct("StandardRetryStrategy")
        .field("retry_permit", retry_permit_->permit
                                   ? fmt::format("Some(OwnedSemaphorePermit {{ permits: {} }})",
                                                 retry_permit_->permit->tokens())
                                   : std::string("None"))
        .finish();
}

// Takes no retry quota. Only an adaptive limiter can postpone a first attempt; in the other modes
// it starts at once.
std::expected<AttemptDecision, BoxError> StandardRetryStrategy::should_attempt_initial_request(
    const RuntimeComponents& rc, const ConfigBag& cfg) const {
    if (auto limiter = adaptive_retry_rate_limiter(rc, cfg)) {
        auto delay = limiter->acquire_permission_to_send_a_request(
            seconds_since_unix_epoch(rc), RateLimitedRequestKind::FirstAttempt);
        if (delay) return AttemptDecision::attempt_after_delay(*delay);
        return AttemptDecision::attempt_now();
    }
    VENNIC_LOG(Level::Debug, kTarget,
               "no client rate limiter configured, so no token is required for the initial "
               "request.");
    return AttemptDecision::attempt_now();
}

// The order of steps matters: the limiter and the quota learn the outcome before any early return,
// and tokens are acquired only after the classifier and attempt checks have passed.
std::expected<AttemptDecision, BoxError> StandardRetryStrategy::should_attempt_retry(
    const InterceptorContext& ctx, const RuntimeComponents& rc, const ConfigBag& cfg) const {
    const RetryConfig* config = cfg.load<RetryConfig>();
    if (!config) qelvo_vennic_types::panic("retry config is required");
    const TokenBucket* bucket = cfg.load<TokenBucket>();
    if (!bucket) qelvo_vennic_types::panic("token bucket is required");

    RetryAction result = classifiers::run_classifiers_on_ctx(rc.retry_classifiers(), ctx);
    // Stays empty both when no classifier has an opinion and when a retry is forbidden, so the two
    // cases end in the same refusal below.
    std::optional<ErrorKind> kind;
    if (result.kind() == RetryAction::Kind::RetryIndicated) kind = result.reason()->kind;

    // Successes and final failures are reported too, not just retried errors. An empty kind
    // compares unequal to ThrottlingError and so counts as not throttled.
    auto limiter = adaptive_retry_rate_limiter(rc, cfg);
    if (limiter)
        limiter->update_rate_limiter(seconds_since_unix_epoch(rc),
                                     kind == ErrorKind::ThrottlingError);

    // A success returns the full cost of the retry that led to it, or a single token if no permit
    // is held. The permit is moved out under the lock, so two concurrent successes cannot release
    // it twice.
    if (!ctx.is_failed()) {
        std::optional<token_bucket::Permit> held;
        {
            std::lock_guard lock(retry_permit_->mu);
            if (retry_permit_->permit) {
                held.emplace(std::move(*retry_permit_->permit));
                retry_permit_->permit.reset();
            }
        }
        if (held)
            held->release();
        else
            bucket->regenerate_a_token();
    }

    const RequestAttempts* attempts_p = cfg.load<RequestAttempts>();
    if (!attempts_p)
        qelvo_vennic_types::panic(
            "at least one request attempt is made before any retry is attempted");
    std::uint32_t attempts = attempts_p->attempts;

    if (!kind) {
        VENNIC_LOG(
            Level::Debug, kTarget,
            fmt::format("attempt #{} classified as {}, not retrying", attempts, result.debug()));
        return AttemptDecision::do_not_attempt();
    }
    // The count includes the first request: with max_attempts 3, the third failure stops here
    // after two retries. Stopping before the acquire leaves the quota untouched.
    if (attempts >= config->max_attempts) {
        VENNIC_LOG(Level::Debug, kTarget, "not retrying because we are out of attempts",
                   {{"attempts", std::to_string(attempts)},
                    {"max_attempts", std::to_string(config->max_attempts)}});
        return AttemptDecision::do_not_attempt();
    }
    std::size_t cost =
        *kind == ErrorKind::TransientError ? bucket->timeout_retry_cost() : bucket->retry_cost();
    auto permit = bucket->acquire(cost);
    if (!permit) {
        VENNIC_LOG(Level::Debug, kTarget,
                   fmt::format("attempt #{} failed with {}; However, not enough retry quota is "
                               "available for another attempt so no retry will be attempted.",
                               attempts, qelvo_vennic_types::error_kind_name(*kind)));
        return AttemptDecision::do_not_attempt();
    }
    {
        std::lock_guard lock(retry_permit_->mu);
        // The older permit's tokens stay spent.
        if (retry_permit_->permit) retry_permit_->permit->forget();
        retry_permit_->permit.reset();
        // The new permit stays here until a later success releases it or the next retry forgets
        // it.
        retry_permit_->permit.emplace(std::move(*permit));
    }

    Duration delay;
    const auto& retry_after = result.reason()->retry_after;
    std::optional<Duration> limiter_delay;
    // The limiter is asked only when the server gave no delay, because asking spends its capacity
    // even if the answer were then ignored.
    if (!retry_after && limiter)
        limiter_delay = limiter->acquire_permission_to_send_a_request(
            seconds_since_unix_epoch(rc), *kind == ErrorKind::ThrottlingError
                                              ? RateLimitedRequestKind::ThrottledRetryAttempt
                                              : RateLimitedRequestKind::RetryAttempt);
    // The server's delay comes first, then the limiter's, then computed backoff. The first two are
    // capped at max_backoff and get no jitter.
    if (retry_after) {
        delay = std::min(*retry_after, config->max_backoff);
        VENNIC_LOG(
            Level::Debug, kTarget,
            "explicit request from server to delay " + duration_debug(delay) + " before retrying");
    } else if (limiter_delay) {
        delay = std::min(*limiter_delay, config->max_backoff);
        VENNIC_LOG(
            Level::Debug, kTarget,
            "rate limiter has requested a " + duration_debug(delay) + " delay before retrying");
    } else {
        double base = config->use_static_exponential_base ? 1.0 : random_();
        delay = calculate_exponential_backoff(base, config->initial_backoff, attempts,
                                              config->max_backoff);
    }
    VENNIC_LOG(Level::Debug, kTarget,
               fmt::format("attempt #{} failed with {}; retrying after {}", attempts,
                           result.debug(), duration_debug(delay)));
    return AttemptDecision::attempt_after_delay(delay);
}

}  // namespace qelvo_vennic_runtime::client::retries::strategy::standard
