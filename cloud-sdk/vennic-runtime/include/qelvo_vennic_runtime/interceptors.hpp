/*
 * Provides one method per interceptor hook over a borrowed interceptor list, from before execution
 * to after it. The `read_` hooks get the context as const and the `modify_` hooks get it mutable,
 * while all of them may change the config bag. The object tracks no progress, so the caller is
 * responsible for calling each hook at its point and for acting on the returned error.
 */
#pragma once
// Runs one interceptor hook over every enabled interceptor of a call, in list order, and
// reports at most one failure: the last.

#include <expected>
#include <vector>

#include "qelvo_vennic_runtime_api/components.hpp"

namespace qelvo_vennic_runtime::client::interceptors {

using qelvo_vennic_runtime_api::client::InterceptorContext;
using qelvo_vennic_runtime_api::client::RuntimeComponents;
using qelvo_vennic_runtime_api::client::SharedInterceptor;
using qelvo_vennic_runtime_api::client::Tracked;
using qelvo_vennic_runtime_api::client::interceptors::InterceptorError;
using qelvo_vennic_types::ConfigBag;

using RunResult = std::expected<void, InterceptorError>;

// Holds only a reference to the list, which makes it cheap to create but ties it to the list's
// lifetime. Its methods are const and keep no state between calls, so the hooks of an attempt can
// be run again for the next attempt with the same object.
class Interceptors {
  public:
    // Nothing is copied: the vector must outlive this object, so do not pass a temporary that ends
    // with the statement.
    explicit Interceptors(const std::vector<Tracked<SharedInterceptor>>& list) : list_(list) {}

    /// Runs before the components exist; `operation` tells client from operation interceptors.
    RunResult read_before_execution(bool operation, const InterceptorContext& ctx,
                                    ConfigBag& cfg) const;

    // From here on the hooks also receive the built runtime components, so they can be called only
    // after `build()` has succeeded.
    RunResult modify_before_serialization(InterceptorContext& ctx, const RuntimeComponents& rc,
                                          ConfigBag& cfg) const;
    // The context is const here, but the config bag is not: a reading hook can still leave values
    // for later steps.
    RunResult read_before_serialization(const InterceptorContext& ctx, const RuntimeComponents& rc,
                                        ConfigBag& cfg) const;
    RunResult read_after_serialization(const InterceptorContext& ctx, const RuntimeComponents& rc,
                                       ConfigBag& cfg) const;
    RunResult modify_before_retry_loop(InterceptorContext& ctx, const RuntimeComponents& rc,
                                       ConfigBag& cfg) const;
    RunResult read_before_attempt(const InterceptorContext& ctx, const RuntimeComponents& rc,
                                  ConfigBag& cfg) const;
    RunResult modify_before_signing(InterceptorContext& ctx, const RuntimeComponents& rc,
                                    ConfigBag& cfg) const;
    RunResult read_before_signing(const InterceptorContext& ctx, const RuntimeComponents& rc,
                                  ConfigBag& cfg) const;
    RunResult read_after_signing(const InterceptorContext& ctx, const RuntimeComponents& rc,
                                 ConfigBag& cfg) const;
    RunResult modify_before_transmit(InterceptorContext& ctx, const RuntimeComponents& rc,
                                     ConfigBag& cfg) const;
    RunResult read_before_transmit(const InterceptorContext& ctx, const RuntimeComponents& rc,
                                   ConfigBag& cfg) const;
    RunResult read_after_transmit(const InterceptorContext& ctx, const RuntimeComponents& rc,
                                  ConfigBag& cfg) const;
    RunResult modify_before_deserialization(InterceptorContext& ctx, const RuntimeComponents& rc,
                                            ConfigBag& cfg) const;
    RunResult read_before_deserialization(const InterceptorContext& ctx,
                                          const RuntimeComponents& rc, ConfigBag& cfg) const;
    RunResult read_after_deserialization(const InterceptorContext& ctx, const RuntimeComponents& rc,
                                         ConfigBag& cfg) const;
    RunResult modify_before_attempt_completion(InterceptorContext& ctx, const RuntimeComponents& rc,
                                               ConfigBag& cfg) const;
    RunResult read_after_attempt(const InterceptorContext& ctx, const RuntimeComponents& rc,
                                 ConfigBag& cfg) const;
    RunResult modify_before_completion(InterceptorContext& ctx, const RuntimeComponents& rc,
                                       ConfigBag& cfg) const;
    RunResult read_after_execution(const InterceptorContext& ctx, const RuntimeComponents& rc,
                                   ConfigBag& cfg) const;

  private:
    // Being a reference, it shows later changes to the caller's vector and rules out assigning one
    // `Interceptors` to another.
    const std::vector<Tracked<SharedInterceptor>>& list_;
};

}  // namespace qelvo_vennic_runtime::client::interceptors
