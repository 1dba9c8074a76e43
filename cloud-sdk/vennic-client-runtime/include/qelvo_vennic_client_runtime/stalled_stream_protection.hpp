#pragma once
// Switches stalled-stream protection on for one attempt: wraps the request body so the HTTP
// call can be checked, and the response body so a stalled download ends with an error.

#include <expected>
#include <string>
#include <utility>

#include "qelvo_vennic_client_runtime/minimum_throughput.hpp"

namespace qelvo_vennic_runtime::client::stalled_stream_protection {

namespace interceptors = qelvo_vennic_runtime_api::client::interceptors;

/// The components' sleep and time source, which both directions need.
std::expected<std::pair<qelvo_vennic_async::SharedAsyncSleep, qelvo_vennic_async::SharedTimeSource>,
              std::string>
get_runtime_component_deps(const qelvo_vennic_runtime_api::client::RuntimeComponents& rc);

class StalledStreamProtectionInterceptor final : public interceptors::Intercept {
  public:
    std::string_view name() const override { return "StalledStreamProtectionInterceptor"; }
    interceptors::HookResult modify_before_transmit(
        interceptors::BeforeTransmitViewMut& ctx, const Rc& rc,
        qelvo_vennic_types::ConfigBag& cfg) const override;
    interceptors::HookResult modify_before_deserialization(
        interceptors::BeforeDeserializationViewMut& ctx, const Rc& rc,
        qelvo_vennic_types::ConfigBag& cfg) const override;
    std::string debug() const override { return "StalledStreamProtectionInterceptor"; }
};

}  // namespace qelvo_vennic_runtime::client::stalled_stream_protection
