/*
 * Decides whether a failed attempt may be retried and holds the token quota and shared state that
 * retries draw on. Classifiers turn the outcome of an attempt into a retry action, with later ones
 * overriding earlier ones. Token buckets hand out permits without waiting, and a released permit
 * puts its tokens back. Buckets and rate limiters live in process-wide maps keyed by retry
 * partition.
 */
#include <fmt/format.h>

#include "qelvo_vennic_client_runtime/retries.hpp"

namespace qelvo_vennic_runtime::client::retries {

using qelvo_vennic_types::Level;

std::string RetryPartition::debug() const {
    return qelvo_vennic_types::DebugStruct("RetryPartition")
        .field("name", qelvo_vennic_types::quote(name))
        .finish();
}

namespace classifiers {

namespace {
constexpr const char* kTarget = "qelvo_vennic_runtime::client::retries::classifiers";
}

// The last classifier with an opinion wins, so order in the list is priority. If the first says
// transient error, the second has no opinion and the third forbids retrying, the result is
// forbidden and later classifiers are not asked.
RetryAction run_classifiers_on_ctx(const std::vector<Tracked<SharedRetryClassifier>>& classifiers,
                                   const InterceptorContext& ctx) {
    RetryAction result = RetryAction::no_action_indicated();
    for (const auto& c : classifiers) {
        RetryAction action = c.value->classify_retry(ctx);
        if (action.kind() == RetryAction::Kind::NoActionIndicated) continue;
        VENNIC_LOG(Level::Trace, kTarget,
                   "Classifier '" + std::string(c.value->name()) +
                       "' set the result of classification to '" + action.display() + "'");
        result = action;
        if (action.kind() == RetryAction::Kind::RetryForbidden) {
            VENNIC_LOG(Level::Trace, kTarget,
                       "retry classification ending early because a "
                       "`RetryAction::RetryForbidden` was emitted");
            break;
        }
    }
    return result;
}

RetryAction HttpStatusCodeClassifier::classify_retry(const InterceptorContext& ctx) const {
    const auto& response = ctx.response();
    // There may be no response at all, for instance after a connection failure; that is left for
    // other classifiers to judge.
    if (!response) return RetryAction::no_action_indicated();
    auto status = response->status().as_u16();
    for (auto code : retryable_status_codes_)
        if (code == status) return RetryAction::transient_error();
    return RetryAction::no_action_indicated();
}

RetryAction classify_transient(const InterceptorContext& ctx) {
    using qelvo_vennic_runtime_api::client::OrchestratorError;
    const auto& outcome = ctx.output_or_error();
    // No outcome yet and a successful outcome are treated alike: there is nothing to retry.
    if (!outcome || outcome->has_value()) return RetryAction::no_action_indicated();
    const auto& err = outcome->error();
    switch (err.kind()) {
        case std::remove_cvref_t<decltype(err)>::Kind::Response:
        case std::remove_cvref_t<decltype(err)>::Kind::Timeout:
            return RetryAction::transient_error();
        // Timeouts and I/O errors are transient. Another connector error is retried just when it
        // carries an error kind, which is passed on without a delay hint.
        case std::remove_cvref_t<decltype(err)>::Kind::Connector: {
            const auto* c = err.as_connector_error();
            if (c->is_timeout() || c->is_io()) return RetryAction::transient_error();
            if (auto k = c->is_other()) return RetryAction::retry_indicated({*k, std::nullopt});
            return RetryAction::no_action_indicated();
        }
        default:
            return RetryAction::no_action_indicated();
    }
}

}  // namespace classifiers

namespace token_bucket {

namespace {
constexpr const char* kTarget = "qelvo_vennic_runtime::client::retries::token_bucket";
}

struct Semaphore {
    std::mutex mu;
    std::size_t permits;
};

// Clearing sem_ makes a second release do nothing, so tokens go back once.
void Permit::release() {
    if (!sem_) return;
    {
        std::lock_guard lock(sem_->mu);
        sem_->permits += n_;
    }
    // Done after the lock scope closes: this may be the last reference, and the mutex must not be
    // destroyed while it is locked.
    sem_.reset();
}

TokenBucket::TokenBucket(std::size_t initial_quota)
    : semaphore_(std::make_shared<Semaphore>()), max_permits_(initial_quota) {
    semaphore_->permits = initial_quota;
}

// All or nothing, and never waits for tokens. From a bucket of 10, a first request for 6 leaves 4,
// and a second request for 6 gets nothing and leaves the 4 untouched.
std::optional<Permit> TokenBucket::acquire(std::size_t n) const {
    std::lock_guard lock(semaphore_->mu);
    if (semaphore_->permits < n) return std::nullopt;
    semaphore_->permits -= n;
    return Permit(semaphore_, n);
}

void TokenBucket::regenerate_a_token() const {
    // Test and addition under one lock, so the bucket never grows past its capacity.
    std::lock_guard lock(semaphore_->mu);
    if (semaphore_->permits < max_permits_) {
        VENNIC_LOG(Level::Trace, kTarget, "adding 1 back into the bucket");
        semaphore_->permits += 1;
    }
}

std::size_t TokenBucket::available_permits() const {
    std::lock_guard lock(semaphore_->mu);
    return semaphore_->permits;
}

std::string TokenBucket::debug() const {
    return qelvo_vennic_types::DebugStruct("TokenBucket")
        .field("semaphore", fmt::format("Semaphore {{ permits: {} }}", available_permits()))
        .field("max_permits", std::to_string(max_permits_))
        .field("timeout_retry_cost", std::to_string(timeout_retry_cost_))
        .field("retry_cost", std::to_string(retry_cost_))
        .finish();
}

}  // namespace token_bucket

// The map is built on first use, which C++ makes thread-safe for local statics, and is then shared
// by the whole process. Clients using the same partition therefore reach the same map.
StaticPartitionMap<RetryPartition, token_bucket::TokenBucket>& token_bucket_map() {
    static StaticPartitionMap<RetryPartition, token_bucket::TokenBucket> map;
    return map;
}

StaticPartitionMap<RetryPartition, client_rate_limiter::ClientRateLimiter>&
client_rate_limiter_map() {
    static StaticPartitionMap<RetryPartition, client_rate_limiter::ClientRateLimiter> map;
    return map;
}

}  // namespace qelvo_vennic_runtime::client::retries
