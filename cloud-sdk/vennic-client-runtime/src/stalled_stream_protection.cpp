/*
 * Attaches throughput monitoring to requests and responses when the configuration enables it.
 * Before transmit, the request body is wrapped so that its reads are logged, and the log is stored
 * for the check that races the connector call. Before deserialization, the response body is
 * wrapped in one that does its own checking. Both hooks fail if the time source or the sleep is
 * missing.
 */
#include "qelvo_vennic_client_runtime/stalled_stream_protection.hpp"

namespace qelvo_vennic_runtime::client::stalled_stream_protection {

using namespace qelvo_vennic_types;
namespace mt = qelvo_vennic_runtime::client::http::body::minimum_throughput;

namespace {
constexpr const char* kTarget = "qelvo_vennic_runtime::client::stalled_stream_protection";
}

std::expected<std::pair<qelvo_vennic_async::SharedAsyncSleep, qelvo_vennic_async::SharedTimeSource>,
              std::string>
get_runtime_component_deps(const qelvo_vennic_runtime_api::client::RuntimeComponents& rc) {
    auto sleep = rc.sleep_impl();
    if (!sleep)
        return std::unexpected(std::string(
            "An async sleep implementation is required when stalled stream protection is enabled"));
    auto time = rc.time_source();
    if (!time)
        return std::unexpected(
            std::string("A time source is required when stalled stream protection is enabled"));
    return std::pair{std::move(*sleep), std::move(*time)};
}

interceptors::HookResult StalledStreamProtectionInterceptor::modify_before_transmit(
    interceptors::BeforeTransmitViewMut& ctx, const Rc& rc, ConfigBag& cfg) const {
    const auto* settings = cfg.load<StalledStreamProtectionConfig>();
    if (!settings || !settings->upload_enabled) return {};
    auto& request = ctx.request_mut();
    // Only a length known to be zero is skipped; a body of unknown length has no value here and is
    // still wrapped.
    if (request.body().content_length() == std::optional<std::uint64_t>(0)) {
        VENNIC_LOG(Level::Trace, kTarget,
                   "skipping stalled stream protection for zero length request body");
        return {};
    }
    // The body wrapper needs just the clock, but the upload check also needs the sleep and would
    // silently stand aside without it. Asking for both here turns that into an error.
    auto deps = get_runtime_component_deps(rc);
    if (!deps) return std::unexpected(box_message(deps.error()));
    auto [sleep, time] = std::move(*deps);
    // A new log per call, with a one-second window starting now, so readings from an earlier
    // transmission don't count.
    mt::throughput::UploadThroughput throughput(std::chrono::seconds(1), time.now());
    // The stored copy and the one captured below share one log. Without this step the upload check
    // would find no log and run the call unguarded.
    cfg.interceptor_state().store_put(throughput);
    VENNIC_LOG(Level::Trace, kTarget, "adding stalled stream protection to request body");
    auto wrap =
        std::make_shared<const std::function<SdkBody(SdkBody)>>([time, throughput](SdkBody body) {
            return mt::throughput_reading_body(time, throughput, std::move(body));
        });
    request.body_mut() = SdkBody::map_preserve_contents(request.take_body(), std::move(wrap));
    return {};
}

interceptors::HookResult StalledStreamProtectionInterceptor::modify_before_deserialization(
    interceptors::BeforeDeserializationViewMut& ctx, const Rc& rc, ConfigBag& cfg) const {
    const auto* settings = cfg.load<StalledStreamProtectionConfig>();
    if (!settings || !settings->download_enabled) return {};
    auto deps = get_runtime_component_deps(rc);
    if (!deps) return std::unexpected(box_message(deps.error()));
    auto [sleep, time] = std::move(*deps);
    VENNIC_LOG(Level::Trace, kTarget, "adding stalled stream protection to response body");
    // The grace period is copied into the options, so the wrapper doesn't depend on the settings
    // pointer, which belongs to the config bag.
    auto options = mt::MinimumThroughputBodyOptions::stalled_stream(settings->grace_period);
    auto wrap = std::make_shared<const std::function<SdkBody(SdkBody)>>(
        [time, sleep, options](SdkBody body) {
            return mt::minimum_throughput_download_body(time, sleep, std::move(body), options);
        });
    auto& response = ctx.response_mut();
    // The right side of an assignment is evaluated first, so the old body is taken out and wrapped
    // before the slot is written.
    response.body_mut() = SdkBody::map_preserve_contents(response.take_body(), std::move(wrap));
    return {};
}

}  // namespace qelvo_vennic_runtime::client::stalled_stream_protection
