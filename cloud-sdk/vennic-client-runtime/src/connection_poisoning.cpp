/*
 * Marks a connection for closure after a transient error, so that a retry does not run into the
 * same broken connection. Before transmit, one capture goes both into the request and into the
 * configuration bag; after deserialization the retry classifiers judge the outcome, and the
 * connection found through the bag's capture is poisoned if they call it transient.
 */
#include "qelvo_vennic_client_runtime/connection_poisoning.hpp"

#include "qelvo_vennic_client_runtime/retries.hpp"

namespace qelvo_vennic_runtime::client::http::connection_poisoning {

using qelvo_vennic_types::Level;

namespace {
constexpr const char* kTarget = "qelvo_vennic_runtime::client::http::connection_poisoning";
}

interceptors::HookResult ConnectionPoisoningInterceptor::modify_before_transmit(
    interceptors::BeforeTransmitViewMut& ctx, const Rc&, qelvo_vennic_types::ConfigBag& cfg) const {
    // A fresh slot per attempt, so an attempt can poison only its own connection.
    qelvo_vennic_runtime_api::client::connection::CaptureVennicConnection capture;
    ctx.request_mut().add_extension(capture);
    cfg.interceptor_state().store_put(CapturedConnection{capture});
    return {};
}

interceptors::HookResult ConnectionPoisoningInterceptor::read_after_deserialization(
    const interceptors::AfterDeserializationView& ctx, const Rc& rc,
    qelvo_vennic_types::ConfigBag& cfg) const {
    const auto* retry = cfg.load<qelvo_vennic_types::RetryConfig>();
    // Without a RetryConfig, reconnecting is on.
    bool reconnect = retry ? retry->reconnect_on_transient_error : true;
    const CapturedConnection* captured = cfg.load<CapturedConnection>();
    auto action = retries::classifiers::run_classifiers_on_ctx(rc.retry_classifiers(), ctx.inner());
    // The kind is tested first because the reason is dereferenced right after it. A reason that
    // carries a retry_after delay does not count as transient here, so the connection is kept.
    bool transient =
        action.kind() == qelvo_vennic_runtime_api::client::RetryAction::Kind::RetryIndicated &&
        action.reason()->kind == qelvo_vennic_types::ErrorKind::TransientError &&
        !action.reason()->retry_after;
    if (!transient || !reconnect) return {};
    VENNIC_LOG(Level::Debug, kTarget,
               "received a transient error, marking the connection for closure...");
    if (captured) {
        if (auto meta = captured->capture.get()) {
            meta->poison();
            VENNIC_LOG(Level::Debug, kTarget, "the connection was marked for closure");
            return {};
        }
    }
    // Reached when the bag holds no capture or the capture is still empty. It is only logged; the
    // hook still succeeds and the attempt's outcome stands.
    VENNIC_LOG(Level::Error, kTarget,
               "unable to mark the connection for closure because no connection was found! The "
               "underlying HTTP connector never set a connection.");
    return {};
}

}  // namespace qelvo_vennic_runtime::client::http::connection_poisoning
