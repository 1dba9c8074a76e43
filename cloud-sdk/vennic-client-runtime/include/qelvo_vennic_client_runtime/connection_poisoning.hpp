#pragma once
// Keeps a connection that carried a transient failure out of the pool: the HTTP client records
// the connection in a slot left in the request, and a transient outcome poisons it.

#include "qelvo_vennic_runtime_api/components.hpp"
#include "qelvo_vennic_runtime_api/connection.hpp"

namespace qelvo_vennic_runtime::client::http::connection_poisoning {

namespace interceptors = qelvo_vennic_runtime_api::client::interceptors;

/// The capture slot of the current attempt, as kept in the configuration bag.
struct CapturedConnection {
    static constexpr std::string_view type_name =
        "qelvo_vennic_runtime_api::client::connection::CaptureVennicConnection";
    qelvo_vennic_runtime_api::client::connection::CaptureVennicConnection capture;
    std::string debug() const { return capture.debug(); }
};

class ConnectionPoisoningInterceptor final : public interceptors::Intercept {
  public:
    std::string_view name() const override { return "ConnectionPoisoningInterceptor"; }
    interceptors::HookResult modify_before_transmit(
        interceptors::BeforeTransmitViewMut& ctx, const Rc& rc,
        qelvo_vennic_types::ConfigBag& cfg) const override;
    interceptors::HookResult read_after_deserialization(
        const interceptors::AfterDeserializationView& ctx, const Rc& rc,
        qelvo_vennic_types::ConfigBag& cfg) const override;
};

}  // namespace qelvo_vennic_runtime::client::http::connection_poisoning
