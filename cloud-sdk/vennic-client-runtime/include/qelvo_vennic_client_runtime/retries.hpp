#pragma once
// Retry decisions of the cloud client: classifiers, the retry quota shared by partition, the
// adaptive client-side rate limiter and the standard retry strategy.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qelvo_vennic_runtime_api/components.hpp"

namespace qelvo_vennic_runtime::client::retries {

using qelvo_vennic_runtime_api::client::AttemptDecision;
using qelvo_vennic_runtime_api::client::ClassifierPriority;
using qelvo_vennic_runtime_api::client::ClassifyRetry;
using qelvo_vennic_runtime_api::client::InterceptorContext;
using qelvo_vennic_runtime_api::client::RetryAction;
using qelvo_vennic_runtime_api::client::RetryStrategy;
using qelvo_vennic_runtime_api::client::RuntimeComponents;
using qelvo_vennic_runtime_api::client::SharedRetryClassifier;
using qelvo_vennic_runtime_api::client::Tracked;
using qelvo_vennic_types::BoxError;
using qelvo_vennic_types::ConfigBag;
using qelvo_vennic_types::Duration;
using qelvo_vennic_types::ErrorKind;

/// The name under which clients share a token bucket and a rate limiter.
struct RetryPartition {
    static constexpr std::string_view type_name =
        "qelvo_vennic_runtime::client::retries::RetryPartition";
    std::string name;
    friend bool operator==(const RetryPartition&, const RetryPartition&) = default;
    friend auto operator<=>(const RetryPartition&, const RetryPartition&) = default;
    std::string debug() const;
    std::string display() const { return name; }
};

namespace classifiers {

/// Combines the classifiers' answers: the last opinion wins, a forbidden retry ends the run.
RetryAction run_classifiers_on_ctx(const std::vector<Tracked<SharedRetryClassifier>>& classifiers,
                                   const InterceptorContext& ctx);

class HttpStatusCodeClassifier final : public ClassifyRetry {
  public:
    HttpStatusCodeClassifier() : retryable_status_codes_{500, 502, 503, 504} {}
    RetryAction classify_retry(const InterceptorContext& ctx) const override;
    std::string_view name() const override { return "HTTP Status Code"; }
    ClassifierPriority priority() const override {
        return ClassifierPriority::http_status_code_classifier();
    }

  private:
    std::vector<std::uint16_t> retryable_status_codes_;
};

/// Timeouts, I/O failures and response errors are worth another attempt.
RetryAction classify_transient(const InterceptorContext& ctx);

template <class E>
class TransientErrorClassifier final : public ClassifyRetry {
  public:
    RetryAction classify_retry(const InterceptorContext& ctx) const override {
        return classify_transient(ctx);
    }
    std::string_view name() const override { return "Retryable Vennic Errors"; }
    ClassifierPriority priority() const override {
        return ClassifierPriority::transient_error_classifier();
    }
};

/// For an operation error type E whose errors tell their own retry kind through
/// `std::optional<ErrorKind> retryable_error_kind() const`.
template <class E>
class ModeledAsRetryableClassifier final : public ClassifyRetry {
  public:
    RetryAction classify_retry(const InterceptorContext& ctx) const override {
        const auto& outcome = ctx.output_or_error();
        if (!outcome || outcome->has_value()) return RetryAction::no_action_indicated();
        const auto* op = outcome->error().as_operation_error();
        if (!op) return RetryAction::no_action_indicated();
        const E* e = op->template downcast_ref<E>();
        if (!e) return RetryAction::no_action_indicated();
        if (auto kind = e->retryable_error_kind())
            return RetryAction::retry_indicated({*kind, std::nullopt});
        return RetryAction::no_action_indicated();
    }
    std::string_view name() const override { return "Errors Modeled As Retryable"; }
    ClassifierPriority priority() const override {
        return ClassifierPriority::modeled_as_retryable_classifier();
    }
};

}  // namespace classifiers

namespace token_bucket {

struct Semaphore;

/// Tokens taken from a bucket; released they go back, forgotten they are gone.
class Permit {
  public:
    Permit(std::shared_ptr<Semaphore> s, std::size_t n) : sem_(std::move(s)), n_(n) {}
    Permit(Permit&& o) noexcept : sem_(std::move(o.sem_)), n_(o.n_) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() { release(); }
    void release();
    void forget() { sem_.reset(); }
    std::size_t tokens() const { return n_; }

  private:
    std::shared_ptr<Semaphore> sem_;
    std::size_t n_;
};

class TokenBucket {
  public:
    static constexpr std::string_view type_name =
        "qelvo_vennic_runtime::client::retries::token_bucket::TokenBucket";
    static constexpr std::size_t kDefaultCapacity = 500;
    static constexpr std::uint32_t kTimeoutRetryCost = 10;
    static constexpr std::uint32_t kRetryCost = 5;

    TokenBucket() : TokenBucket(kDefaultCapacity) {}
    explicit TokenBucket(std::size_t initial_quota);

    /// Takes n tokens without waiting, or nothing when fewer are left.
    std::optional<Permit> acquire(std::size_t n) const;
    void regenerate_a_token() const;
    std::size_t available_permits() const;
    std::uint32_t timeout_retry_cost() const { return timeout_retry_cost_; }
    std::uint32_t retry_cost() const { return retry_cost_; }
    std::string debug() const;
    bool same_bucket(const TokenBucket& o) const { return semaphore_ == o.semaphore_; }

  private:
    std::shared_ptr<Semaphore> semaphore_;
    std::size_t max_permits_;
    std::uint32_t timeout_retry_cost_ = kTimeoutRetryCost;
    std::uint32_t retry_cost_ = kRetryCost;
};

}  // namespace token_bucket

namespace client_rate_limiter {

enum class RateLimitedRequestKind { FirstAttempt, RetryAttempt, ThrottledRetryAttempt };

/// A token bucket of fractional tokens whose refill rate follows a cubic curve after throttling.
class ClientRateLimiter {
  public:
    struct Inner {
        double fill_rate = 0;
        double max_capacity;
        double current_capacity = 0;
        std::optional<double> last_refill_time;
        bool throttling_enabled = false;
        double measured_tx_rate = 0.5;
        double rate_bucket_start;
        std::uint64_t requests_in_bucket = 0;
        double max_rate_at_throttle = 0;
        double last_throttle_time;
    };

    explicit ClientRateLimiter(double seconds_since_unix_epoch);
    /// Success (nothing) or the delay after which the request may be sent.
    std::optional<Duration> acquire_permission_to_send_a_request(double seconds_since_unix_epoch,
                                                                 RateLimitedRequestKind kind) const;
    void update_rate_limiter(double seconds_since_unix_epoch, bool is_throttling_error) const;
    Inner state() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace client_rate_limiter

/// A process-wide map from key to value, entries created on first use and never removed.
template <class K, class V>
class StaticPartitionMap {
  public:
    V get_or_init(const K& key, const std::function<V()>& make) {
        std::lock_guard lock(mu_);
        auto it = map_.find(key);
        if (it == map_.end()) it = map_.emplace(key, make()).first;
        return it->second;
    }

  private:
    std::mutex mu_;
    std::map<K, V> map_;
};

StaticPartitionMap<RetryPartition, token_bucket::TokenBucket>& token_bucket_map();
StaticPartitionMap<RetryPartition, client_rate_limiter::ClientRateLimiter>&
client_rate_limiter_map();

namespace strategy::standard {

/// Puts the token bucket of the operation's retry partition into its configuration bag.
class TokenBucketProvider final : public qelvo_vennic_runtime_api::client::interceptors::Intercept {
  public:
    explicit TokenBucketProvider(RetryPartition partition);
    std::string_view name() const override { return "TokenBucketProvider"; }
    qelvo_vennic_runtime_api::client::interceptors::HookResult modify_before_retry_loop(
        qelvo_vennic_runtime_api::client::interceptors::BeforeTransmitViewMut& ctx, const Rc& rc,
        ConfigBag& cfg) const override;

  private:
    RetryPartition default_partition_;
    token_bucket::TokenBucket token_bucket_;
};

class StandardRetryStrategy final : public RetryStrategy {
  public:
    StandardRetryStrategy();
    /// For tests: the jitter base in place of the process-wide random generator.
    explicit StandardRetryStrategy(std::function<double()> random);
    std::expected<AttemptDecision, BoxError> should_attempt_initial_request(
        const RuntimeComponents& rc, const ConfigBag& cfg) const override;
    std::expected<AttemptDecision, BoxError> should_attempt_retry(
        const InterceptorContext& ctx, const RuntimeComponents& rc,
        const ConfigBag& cfg) const override;
    std::string debug() const override;

  private:
    struct Slot {
        std::mutex mu;
        std::optional<token_bucket::Permit> permit;
    };
    std::shared_ptr<Slot> retry_permit_;
    std::function<double()> random_;
};

/// The delay before the next attempt without a server's or limiter's say.
Duration calculate_exponential_backoff(double base, Duration initial_backoff,
                                       std::uint32_t retry_attempts, Duration max_backoff);

}  // namespace strategy::standard

}  // namespace qelvo_vennic_runtime::client::retries
