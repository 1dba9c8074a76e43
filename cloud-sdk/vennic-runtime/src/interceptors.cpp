/*
 * Runs the interceptor hooks of the request pipeline, one method for each hook. Each method wraps
 * the context in the view that fits its point in the pipeline and hands a small callback to the
 * shared run template, which walks the interceptor list and gives back either success or a single
 * InterceptorError tagged with the hook's kind. The methods differ in what a hook may touch:
 * modify hooks take a mutable context and a mutable view, read hooks a const context. The config
 * bag is mutable in both cases.
 */
#include "qelvo_vennic_runtime/interceptors.hpp"

#include <string>

namespace qelvo_vennic_runtime::client::interceptors {

using namespace qelvo_vennic_runtime_api::client::interceptors;
using qelvo_vennic_runtime_api::client::interceptors::InterceptorErrorKind;
using namespace qelvo_vennic_types;
using K = InterceptorErrorKind;

namespace {
constexpr const char* kTarget = "qelvo_vennic_runtime::client::interceptors";

// One pass: every enabled interceptor runs once; earlier failures are logged and dropped,
// the last one is reported.
template <class Call>
RunResult run(const std::vector<Tracked<SharedInterceptor>>& list, std::string_view hook, K kind,
              const ConfigBag& cfg, Call&& call) {
    // The latest failure seen so far. The name is a view that is copied into a string only when it
    // is logged or reported, so its text must outlive the loop's local handle.
    struct Pending {
        std::string_view name;
        BoxError error;
    };
    std::optional<Pending> pending;
    for (const auto& entry : list) {
        SharedInterceptor interceptor = entry.value;
        // The check is made just before the call and reads the same bag the hooks may change, so a
        // hook can switch off an interceptor that comes later in this very pass.
        if (!interceptor.enabled(cfg)) continue;
        HookResult r = call(interceptor.interceptor());
        if (r) continue;
        // The older failure has to be logged before it is overwritten, or it would vanish. If A
        // fails, B passes and C fails, A is logged at Debug when C fails, and C is what the caller
        // gets.
        if (pending) {
            VENNIC_LOG(Level::Debug, kTarget,
                       std::string(pending->name) + "::" + std::string(hook) + ": " +
                           display_error_context(*pending->error));
        }
        pending = Pending{interceptor->name(), std::move(r.error())};
    }
    // An empty list, or one with every interceptor disabled, also ends here as success.
    if (!pending) return {};
    return std::unexpected(
        InterceptorError(kind, std::string(pending->name), std::move(pending->error)));
}

void trace_running(std::string_view hook) {
    VENNIC_LOG(Level::Trace, kTarget, "running `" + std::string(hook) + "` interceptors");
}
}  // namespace

// The flag changes the trace text and nothing else; the same list runs either way. Unlike the
// other hooks, this one is given no runtime components.
RunResult Interceptors::read_before_execution(bool operation, const InterceptorContext& ctx,
                                              ConfigBag& cfg) const {
    VENNIC_LOG(Level::Trace, kTarget,
               std::string("running ") + (operation ? "operation" : "client") +
                   " `read_before_execution` interceptors");
    BeforeSerializationView view(ctx);
    return run(list_, "read_before_execution", K::ReadBeforeExecution, cfg,
               [&](const Intercept& i) { return i.read_before_execution(view, cfg); });
}

// The other eighteen runners differ only in hook, view and error kind.
#define VENNIC_HOOK_RUNNER(hook, Kind, View, CtxRef)                                              \
    RunResult Interceptors::hook(CtxRef ctx, const RuntimeComponents& rc, ConfigBag& cfg) const { \
        trace_running(#hook);                                                                     \
        View view(ctx);                                                                           \
        return run(list_, #hook, K::Kind, cfg,                                                    \
                   [&](const Intercept& i) { return i.hook(view, rc, cfg); });                    \
    }

// The hook name given here becomes the method name, the interceptor member that is called and the
// text in the logs, so the three cannot drift apart. The view must match the phase the context is
// in when the pipeline calls the runner: transmit views once a request exists, deserialization
// views once a response has been set, finalizer views where the outcome may be a success or a
// failure.
VENNIC_HOOK_RUNNER(modify_before_serialization, ModifyBeforeSerialization,
                   BeforeSerializationViewMut, InterceptorContext&)
VENNIC_HOOK_RUNNER(read_before_serialization, ReadBeforeSerialization, BeforeSerializationView,
                   const InterceptorContext&)
VENNIC_HOOK_RUNNER(read_after_serialization, ReadAfterSerialization, BeforeTransmitView,
                   const InterceptorContext&)
VENNIC_HOOK_RUNNER(modify_before_retry_loop, ModifyBeforeRetryLoop, BeforeTransmitViewMut,
                   InterceptorContext&)
VENNIC_HOOK_RUNNER(read_before_attempt, ReadBeforeAttempt, BeforeTransmitView,
                   const InterceptorContext&)
VENNIC_HOOK_RUNNER(modify_before_signing, ModifyBeforeSigning, BeforeTransmitViewMut,
                   InterceptorContext&)
VENNIC_HOOK_RUNNER(read_before_signing, ReadBeforeSigning, BeforeTransmitView,
                   const InterceptorContext&)
VENNIC_HOOK_RUNNER(read_after_signing, ReadAfterSigning, BeforeTransmitView,
                   const InterceptorContext&)
VENNIC_HOOK_RUNNER(modify_before_transmit, ModifyBeforeTransmit, BeforeTransmitViewMut,
                   InterceptorContext&)
VENNIC_HOOK_RUNNER(read_before_transmit, ReadBeforeTransmit, BeforeTransmitView,
                   const InterceptorContext&)
VENNIC_HOOK_RUNNER(read_after_transmit, ReadAfterTransmit, BeforeDeserializationView,
                   const InterceptorContext&)
VENNIC_HOOK_RUNNER(modify_before_deserialization, ModifyBeforeDeserialization,
                   BeforeDeserializationViewMut, InterceptorContext&)
VENNIC_HOOK_RUNNER(read_before_deserialization, ReadBeforeDeserialization,
                   BeforeDeserializationView, const InterceptorContext&)
VENNIC_HOOK_RUNNER(read_after_deserialization, ReadAfterDeserialization, AfterDeserializationView,
                   const InterceptorContext&)
VENNIC_HOOK_RUNNER(modify_before_attempt_completion, ModifyBeforeAttemptCompletion,
                   FinalizerViewMut, InterceptorContext&)
VENNIC_HOOK_RUNNER(read_after_attempt, ReadAfterAttempt, FinalizerView, const InterceptorContext&)
VENNIC_HOOK_RUNNER(modify_before_completion, ModifyBeforeCompletion, FinalizerViewMut,
                   InterceptorContext&)
VENNIC_HOOK_RUNNER(read_after_execution, ReadAfterExecution, FinalizerView,
                   const InterceptorContext&)

#undef VENNIC_HOOK_RUNNER

}  // namespace qelvo_vennic_runtime::client::interceptors
