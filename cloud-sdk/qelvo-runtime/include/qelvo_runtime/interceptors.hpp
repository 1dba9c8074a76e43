#pragma once
// Interceptors and the classifier every generated client registers: recursion detection (the
// serverless function's trace id passed on), the service's clock skew measured from "date", and
// retries by the error code of a modeled service error.

#include <optional>
#include <string>
#include <vector>

#include "qelvo_types/os_shim.hpp"
#include "qelvo_vennic_runtime_api/components.hpp"
#include "qelvo_vennic_runtime_api/interceptors.hpp"
#include "qelvo_vennic_types/error.hpp"

namespace qelvo_runtime {

namespace api = qelvo_vennic_runtime_api::client;
using qelvo_types::os_shim_internal::Env;

namespace recursion_detection {

class RecursionDetectionInterceptor final : public api::interceptors::Intercept {
  public:
    RecursionDetectionInterceptor() : env_(Env::real()) {}
    explicit RecursionDetectionInterceptor(Env env) : env_(std::move(env)) {}
    std::string_view name() const override { return "RecursionDetectionInterceptor"; }
    std::string debug() const override { return "RecursionDetectionInterceptor { env: Env }"; }
    api::interceptors::HookResult modify_before_signing(
        api::interceptors::BeforeTransmitViewMut& ctx, const api::RuntimeComponents&,
        qelvo_vennic_types::ConfigBag&) const override;

  private:
    Env env_;
};

/// Control bytes and bytes above 0x7E as "%XX"; everything else, "%" included, unchanged.
std::string encode_trace_id(std::string_view id);

}  // namespace recursion_detection

namespace service_clock_skew {

/// How far the service's clock runs ahead of ours; never negative.
struct ServiceClockSkew {
    static constexpr std::string_view type_name =
        "qelvo_runtime::service_clock_skew::ServiceClockSkew";
    std::chrono::nanoseconds inner{0};
    std::string debug() const {
        return "ServiceClockSkew { inner: " + qelvo_vennic_types::duration_debug(inner) + " }";
    }
};

class ServiceClockSkewInterceptor final : public api::interceptors::Intercept {
  public:
    std::string_view name() const override { return "ServiceClockSkewInterceptor"; }
    api::interceptors::HookResult modify_before_deserialization(
        api::interceptors::BeforeDeserializationViewMut& ctx, const api::RuntimeComponents& rc,
        qelvo_vennic_types::ConfigBag& cfg) const override;
};

}  // namespace service_clock_skew

namespace invocation_id {

struct InvocationId {
    static constexpr std::string_view type_name = "qelvo_runtime::invocation_id::InvocationId";
    std::string value;
    std::string debug() const { return "InvocationId(" + qelvo_vennic_types::quote(value) + ")"; }
};

class InvocationIdGenerator {
  public:
    virtual ~InvocationIdGenerator() = default;
    virtual std::expected<std::optional<InvocationId>, qelvo_vennic_types::BoxError> generate()
        const = 0;
    virtual std::string debug() const = 0;
};

/// A caller's own generator, put into a configuration layer.
struct SharedInvocationIdGenerator {
    static constexpr std::string_view type_name =
        "qelvo_runtime::invocation_id::SharedInvocationIdGenerator";
    std::shared_ptr<const InvocationIdGenerator> inner;
    std::string debug() const { return "SharedInvocationIdGenerator(" + inner->debug() + ")"; }
};

/// Random version-4 UUID texts from a fast non-cryptographic generator.
class DefaultInvocationIdGenerator final : public InvocationIdGenerator {
  public:
    DefaultInvocationIdGenerator();
    std::expected<std::optional<InvocationId>, qelvo_vennic_types::BoxError> generate()
        const override;
    std::string debug() const override { return "DefaultInvocationIdGenerator { rng: Mutex }"; }

  private:
    struct State;
    std::shared_ptr<State> state_;
};

class InvocationIdInterceptor final : public api::interceptors::Intercept {
  public:
    std::string_view name() const override { return "InvocationIdInterceptor"; }
    api::interceptors::HookResult modify_before_retry_loop(
        api::interceptors::BeforeTransmitViewMut& ctx, const api::RuntimeComponents& rc,
        qelvo_vennic_types::ConfigBag& cfg) const override;
    api::interceptors::HookResult modify_before_transmit(
        api::interceptors::BeforeTransmitViewMut& ctx, const api::RuntimeComponents& rc,
        qelvo_vennic_types::ConfigBag& cfg) const override;

  private:
    DefaultInvocationIdGenerator default_;
};

}  // namespace invocation_id

namespace request_info {

/// "crvx-sdk-request": the attempt, the allowed attempts and, once the service's clock offset
/// is known, the deadline by the service's clock.
class RequestInfoInterceptor final : public api::interceptors::Intercept {
  public:
    std::string_view name() const override { return "RequestInfoInterceptor"; }
    api::interceptors::HookResult modify_before_transmit(
        api::interceptors::BeforeTransmitViewMut& ctx, const api::RuntimeComponents& rc,
        qelvo_vennic_types::ConfigBag& cfg) const override;
};

}  // namespace request_info

namespace retries {

/// The server's requested delay in milliseconds ("x-crvx-retry-after"), when it is a number.
std::optional<std::chrono::milliseconds> retry_after(const api::InterceptorContext& ctx);

api::RetryAction classify_error_code(std::optional<std::string_view> code,
                                     std::optional<std::chrono::milliseconds> delay,
                                     const std::vector<std::string>& throttling,
                                     const std::vector<std::string>& transient);

const std::vector<std::string>& default_throttling_errors();
const std::vector<std::string>& default_transient_errors();

/// Retries throttling and transient error codes of the operation's modeled error E, which
/// carries its error metadata (`meta()`).
template <class E>
class QelvoErrorCodeClassifier final : public api::ClassifyRetry {
  public:
    QelvoErrorCodeClassifier()
        : throttling_(default_throttling_errors()), transient_(default_transient_errors()) {}
    api::RetryAction classify_retry(const api::InterceptorContext& ctx) const override {
        const auto& outcome = ctx.output_or_error();
        if (!outcome || outcome->has_value()) return api::RetryAction::no_action_indicated();
        auto delay = retry_after(ctx);
        const auto* modeled = outcome->error().as_operation_error();
        if (!modeled) return api::RetryAction::no_action_indicated();
        const E* e = modeled->template downcast_ref<E>();
        if (!e || !e->meta().code) return api::RetryAction::no_action_indicated();
        return classify_error_code(*e->meta().code, delay, throttling_, transient_);
    }
    std::string_view name() const override { return "QELVO Error Code"; }
    api::ClassifierPriority priority() const override {
        return api::ClassifierPriority::with_explicit(9);
    }

  private:
    std::vector<std::string> throttling_;
    std::vector<std::string> transient_;
};

}  // namespace retries

}  // namespace qelvo_runtime
