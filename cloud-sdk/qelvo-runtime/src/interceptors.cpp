#include "qelvo_runtime/interceptors.hpp"

#include <cmath>

#include "qelvo_vennic_types/date_time.hpp"

namespace qelvo_runtime {

using qelvo_vennic_types::Level;

namespace recursion_detection {

std::string encode_trace_id(std::string_view id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : id) {
        if (c <= 0x1F || c >= 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

api::interceptors::HookResult RecursionDetectionInterceptor::modify_before_signing(
    api::interceptors::BeforeTransmitViewMut& ctx, const api::RuntimeComponents&,
    qelvo_vennic_types::ConfigBag&) const {
    auto& request = ctx.request_mut();
    if (request.headers().contains("x-crvnx-trace-id")) return {};
    auto function = env_.get("QELVO_FNRUN_FUNCTION_NAME");
    auto trace = env_.get("_X_CRVNX_TRACE_ID");
    if (!function || !trace) return {};
    request.headers_mut().insert("x-crvnx-trace-id", encode_trace_id(*trace));
    return {};
}

}  // namespace recursion_detection

namespace service_clock_skew {

api::interceptors::HookResult ServiceClockSkewInterceptor::modify_before_deserialization(
    api::interceptors::BeforeDeserializationViewMut& ctx, const api::RuntimeComponents& rc,
    qelvo_vennic_types::ConfigBag& cfg) const {
    auto time = rc.time_source();
    if (!time)
        return std::unexpected(
            qelvo_vennic_types::box_message("a time source is required (service clock skew)"));
    auto received = qelvo_vennic_types::DateTime::from_system_time(time->now());
    auto date = ctx.response().headers().get("date");
    std::string error;
    if (!date) {
        error = "Response from server does not include a `date` header";
    } else {
        auto parsed = qelvo_vennic_types::DateTime::from_str(
            *date, qelvo_vennic_types::DateTimeFormat::HttpDate);
        if (parsed) {
            double skew = (static_cast<double>(parsed->secs()) + parsed->subsec_nanos() / 1e9) -
                          (static_cast<double>(received.secs()) + received.subsec_nanos() / 1e9);
            if (!(skew > 0)) skew = 0;
            cfg.interceptor_state().store_put(ServiceClockSkew{
                std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(skew * 1e9)))});
            return {};
        }
        error = parsed.error().display();
    }
    VENNIC_LOG(Level::Trace, "qelvo_runtime::service_clock_skew",
               "failed to calculate clock skew of service from response: " + error +
                   ". Ignoring this error...");
    return {};
}

}  // namespace service_clock_skew

namespace retries {

std::optional<std::chrono::milliseconds> retry_after(const api::InterceptorContext& ctx) {
    const auto& response = ctx.response();
    if (!response) return std::nullopt;
    auto v = response->headers().get("x-crvx-retry-after");
    if (!v) return std::nullopt;
    std::string_view d = *v;
    if (!d.empty() && d.front() == '+') d.remove_prefix(1);
    if (d.empty()) return std::nullopt;
    unsigned __int128 n = 0;
    for (char c : d) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > UINT64_MAX) return std::nullopt;
    }
    // Beyond what the duration holds: no delay rather than a wrapped one.
    if (n > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::int64_t>(n));
}

api::RetryAction classify_error_code(std::optional<std::string_view> code,
                                     std::optional<std::chrono::milliseconds> delay,
                                     const std::vector<std::string>& throttling,
                                     const std::vector<std::string>& transient) {
    if (!code) return api::RetryAction::no_action_indicated();
    auto reason = [&](qelvo_vennic_types::ErrorKind kind) {
        api::RetryReason r{kind, std::nullopt};
        if (delay) r.retry_after = std::chrono::duration_cast<qelvo_vennic_types::Duration>(*delay);
        return api::RetryAction::retry_indicated(r);
    };
    for (const auto& c : throttling)
        if (c == *code) return reason(qelvo_vennic_types::ErrorKind::ThrottlingError);
    for (const auto& c : transient)
        if (c == *code) return reason(qelvo_vennic_types::ErrorKind::TransientError);
    return api::RetryAction::no_action_indicated();
}

const std::vector<std::string>& default_throttling_errors() {
    static const std::vector<std::string> codes = {"Throttling",
                                                   "ThrottlingException",
                                                   "ThrottledException",
                                                   "RequestThrottledException",
                                                   "TooManyRequestsException",
                                                   "ProvisionedThroughputExceededException",
                                                   "TransactionInProgressException",
                                                   "RequestLimitExceeded",
                                                   "BandwidthLimitExceeded",
                                                   "LimitExceededException",
                                                   "RequestThrottled",
                                                   "SlowDown",
                                                   "PriorRequestNotComplete",
                                                   "COMPVEXThrottledException"};
    return codes;
}

const std::vector<std::string>& default_transient_errors() {
    static const std::vector<std::string> codes = {"RequestTimeout", "RequestTimeoutException"};
    return codes;
}

}  // namespace retries

}  // namespace qelvo_runtime
