/*
 * Throttles requests on the client's side once a throttling error has been reported, and lets
 * everything through before that. Before a send, acquire_permission_to_send_a_request refills the
 * bucket for the time passed, charges the request's cost and returns the wait, if any. After a
 * response, update_rate_limiter measures the sending rate and derives a new fill rate from it: a
 * cut on throttling, a cubic climb otherwise. Copies of a limiter share one Shared state; the
 * helpers that take Inner by reference lock nothing and rely on the caller holding its mutex.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qelvo_vennic_client_runtime/retries.hpp"

namespace qelvo_vennic_runtime::client::retries::client_rate_limiter {

namespace {

constexpr const char* kTarget = "qelvo_vennic_runtime::client::retries::client_rate_limiter";
constexpr double kSmooth = 0.8;
constexpr double kBeta = 0.7;
constexpr double kScaleConstant = 0.4;
constexpr double kMinFillRate = 0.5;
constexpr double kMinCapacity = 1.0;

double cost(RateLimitedRequestKind k) {
    switch (k) {
        case RateLimitedRequestKind::FirstAttempt:
            return 1.0;
        case RateLimitedRequestKind::RetryAttempt:
            return 5.0;
        case RateLimitedRequestKind::ThrottledRetryAttempt:
            return 10.0;
    }
    return 1.0;
}

// min/max that keep the other value when one side is NaN, as the limiter's rules ask.
double fmin_nan(double a, double b) {
    return std::fmin(a, b);
}
double fmax_nan(double a, double b) {
    return std::fmax(a, b);
}

std::string num(double v) {
    return fmt::format("{}", v);
}

// The first call only records the time, as there is no earlier moment to measure an interval from.
void refill(ClientRateLimiter::Inner& s, double t) {
    if (s.last_refill_time) {
        double fill_amount = (t - *s.last_refill_time) * s.fill_rate;
        s.current_capacity = fmin_nan(s.max_capacity, s.current_capacity + fill_amount);
        VENNIC_LOG(qelvo_vennic_types::Level::Debug, kTarget,
                   "refilling client rate limiter tokens",
                   {{"fill_amount", num(fill_amount)},
                    {"self.current_capacity", num(s.current_capacity)},
                    {"self.max_capacity", num(s.max_capacity)}});
    }
    s.last_refill_time = t;
}

void update_bucket_refill_rate(ClientRateLimiter::Inner& s, double t, double new_fill_rate) {
    // The time up to t was earned at the old rate, so it is credited before the rate changes.
    refill(s, t);
    // The floor keeps the division in acquire_permission_to_send_a_request away from zero. A new
    // rate of 0.35 gives a fill rate of 0.5 and a capacity of 1.
    s.fill_rate = fmax_nan(new_fill_rate, kMinFillRate);
    s.max_capacity = fmax_nan(new_fill_rate, kMinCapacity);
    VENNIC_LOG(qelvo_vennic_types::Level::Debug, kTarget,
               "client rate limiter state has been updated",
               {{"fill_rate", num(s.fill_rate)},
                {"max_capacity", num(s.max_capacity)},
                {"current_capacity", num(s.current_capacity)},
                {"measured_tx_rate", num(s.measured_tx_rate)}});
    // The refill above was capped by the old capacity, so tokens beyond a lowered one are dropped
    // here.
    s.current_capacity = std::fmin(s.current_capacity, s.max_capacity);
}

}  // namespace

struct ClientRateLimiter::Shared {
    std::mutex mu;
    Inner inner;
};

ClientRateLimiter::ClientRateLimiter(double t) : shared_(std::make_shared<Shared>()) {
    auto& s = shared_->inner;
    // In effect no cap; the first update_rate_limiter call replaces it.
    s.max_capacity = std::numeric_limits<double>::max();
    s.rate_bucket_start = std::floor(t);
    s.last_throttle_time = t;
}

ClientRateLimiter::Inner ClientRateLimiter::state() const {
    std::lock_guard lock(shared_->mu);
    return shared_->inner;
}

std::optional<Duration> ClientRateLimiter::acquire_permission_to_send_a_request(
    double t, RateLimitedRequestKind kind) const {
    std::lock_guard lock(shared_->mu);
    auto& s = shared_->inner;
    // No refill and no charge before the first throttling error. The flag is set under the same
    // lock that then sets fill_rate, so the code below never sees the initial fill rate of 0.
    if (!s.throttling_enabled) return std::nullopt;
    double amount = cost(kind);
    refill(s, t);
    std::optional<Duration> delay;
    if (amount > s.current_capacity) {
        // With 1 token left and a fill rate of 0.5, a RetryAttempt costing 5 waits (5 - 1) / 0.5 =
        // 8 seconds and leaves the capacity at -4, which makes later requests wait behind it.
        double sleep_time = (amount - s.current_capacity) / s.fill_rate;
        VENNIC_LOG(qelvo_vennic_types::Level::Debug, kTarget,
                   "client rate limiter delayed a request",
                   {{"amount", num(amount)},
                    {"it.current_capacity", num(s.current_capacity)},
                    {"it.fill_rate", num(s.fill_rate)},
                    {"sleep_time", num(sleep_time)}});
        delay = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(sleep_time));
    }
    // A delayed request has paid already; the capacity may go below zero.
    s.current_capacity -= amount;
    return delay;
}

void ClientRateLimiter::update_rate_limiter(double t, bool is_throttling_error) const {
    std::lock_guard lock(shared_->mu);
    auto& s = shared_->inner;
    // Rounds down to a half second: 10.7 becomes 10.5.
    double bucket = std::floor(t * 2.0) * 0.5;
    s.requests_in_bucket += 1;
    if (bucket > s.rate_bucket_start) {
        // The current request counts towards the bucket it closes. With a start of 10.0, a new
        // bucket of 10.5 and 6 requests, the rate is 12; a measured rate of 0.5 then becomes 12 *
        // 0.8 + 0.5 * 0.2 = 9.7.
        double current_rate =
            static_cast<double>(s.requests_in_bucket) / (bucket - s.rate_bucket_start);
        s.measured_tx_rate = current_rate * kSmooth + s.measured_tx_rate * (1.0 - kSmooth);
        s.requests_in_bucket = 0;
        s.rate_bucket_start = bucket;
    }
    double calculated;
    if (is_throttling_error) {
        // Before throttling is enabled the fill rate holds nothing back, so only the measured rate
        // counts.
        double rate =
            s.throttling_enabled ? std::fmin(s.measured_tx_rate, s.fill_rate) : s.measured_tx_rate;
        s.max_rate_at_throttle = rate;
        s.last_throttle_time = t;
        if (!s.throttling_enabled)
            VENNIC_LOG(qelvo_vennic_types::Level::Debug, kTarget,
                       "client rate limiting has been enabled");
        s.throttling_enabled = true;
        calculated = rate * kBeta;
    } else {
        // The window is the time the curve needs to climb back to the rate at the last throttle.
        // For a rate of 10 it is the cube root of 7.5, about 1.96 seconds: the curve starts at 7,
        // reaches 10 after the window and then rises ever faster.
        double window =
            std::pow(s.max_rate_at_throttle * (1.0 - kBeta) / kScaleConstant, 0.3333333333333333);
        double dt = t - s.last_throttle_time;
        calculated = kScaleConstant * std::pow(dt - window, 3.0) + s.max_rate_at_throttle;
    }
    // Caps growth at twice what is really being sent, so a quiet client does not build up a huge
    // rate.
    double new_rate = fmin_nan(calculated, 2.0 * s.measured_tx_rate);
    update_bucket_refill_rate(s, t, new_rate);
}

}  // namespace qelvo_vennic_runtime::client::retries::client_rate_limiter
