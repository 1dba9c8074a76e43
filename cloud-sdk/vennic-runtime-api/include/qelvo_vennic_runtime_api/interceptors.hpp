/*
 * Lets outside code act at fixed points of a call while seeing only what belongs to that point. A
 * hook receives a view, a thin wrapper around a reference to the context, and the Mut views also
 * allow changes. Views for the stages up to deserialization treat a missing value as a fatal
 * error, whereas the finalizer views report it as null or an empty optional. SharedInterceptor
 * pairs an interceptor with a check of the config bag for a marker that disables its type. Calling
 * a hook does not run that check, so the caller has to ask enabled() first.
 */
#pragma once
// Interceptors: the extension points of the operation pipeline, and the restricted views of
// the context that each hook gets.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "qelvo_vennic_runtime_api/context.hpp"

namespace qelvo_vennic_runtime_api::client {
// A forward declaration is enough because the hooks take this type only by reference; an
// interceptor that uses its members needs the full definition.
class RuntimeComponents;
}

namespace qelvo_vennic_runtime_api::client::interceptors {

using qelvo_vennic_types::ConfigBag;
using HookResult = std::expected<void, qelvo_vennic_types::BoxError>;

// Being noreturn, it ends the accessor that calls it, so the dereference after each check is
// reached only when the slot holds a value.
[[noreturn]] void missing_in_context(std::string_view accessor);

// Stores a reference and copies nothing, so neither the view nor a reference obtained from it may
// be kept beyond the context's life. The same holds for the other views.
class BeforeSerializationView {
  public:
    explicit BeforeSerializationView(const InterceptorContext& c) : ctx_(c) {}
    /// The phase the call has reached (for diagnostics).
    Phase phase() const { return ctx_.phase(); }
    const Input& input() const {
        if (!ctx_.input()) missing_in_context("input");
        return *ctx_.input();
    }

  private:
    const InterceptorContext& ctx_;
};

class BeforeSerializationViewMut {
  public:
    explicit BeforeSerializationViewMut(InterceptorContext& c) : ctx_(c) {}
    /// The phase the call has reached (for diagnostics).
    Phase phase() const { return ctx_.phase(); }
    const Input& input() const {
        if (!ctx_.input()) missing_in_context("input");
        return *ctx_.input();
    }
    // Gives the Input itself and not its optional, so a hook can edit or replace the value but
    // cannot empty the slot. The check goes through the const accessor, which reads the same slot
    // as input_mut().
    Input& input_mut() {
        if (!ctx_.input()) missing_in_context("input");
        return *ctx_.input_mut();
    }

  private:
    InterceptorContext& ctx_;
};

class BeforeTransmitView {
  public:
    explicit BeforeTransmitView(const InterceptorContext& c) : ctx_(c) {}
    /// The phase the call has reached (for diagnostics).
    Phase phase() const { return ctx_.phase(); }
    const http::Request& request() const {
        if (!ctx_.request()) missing_in_context("request");
        return *ctx_.request();
    }

  private:
    const InterceptorContext& ctx_;
};

class BeforeTransmitViewMut {
  public:
    explicit BeforeTransmitViewMut(InterceptorContext& c) : ctx_(c) {}
    /// The phase the call has reached (for diagnostics).
    Phase phase() const { return ctx_.phase(); }
    const http::Request& request() const {
        if (!ctx_.request()) missing_in_context("request");
        return *ctx_.request();
    }
    http::Request& request_mut() {
        // Passes its own name, so a failure here can be told apart from one in request().
        if (!ctx_.request()) missing_in_context("request_mut");
        return *ctx_.request_mut();
    }

  private:
    InterceptorContext& ctx_;
};

class BeforeDeserializationView {
  public:
    explicit BeforeDeserializationView(const InterceptorContext& c) : ctx_(c) {}
    /// The phase the call has reached (for diagnostics).
    Phase phase() const { return ctx_.phase(); }
    const http::Response& response() const {
        if (!ctx_.response()) missing_in_context("response");
        return *ctx_.response();
    }

  private:
    const InterceptorContext& ctx_;
};

class BeforeDeserializationViewMut {
  public:
    explicit BeforeDeserializationViewMut(InterceptorContext& c) : ctx_(c) {}
    /// The phase the call has reached (for diagnostics).
    Phase phase() const { return ctx_.phase(); }
    const http::Response& response() const {
        if (!ctx_.response()) missing_in_context("response");
        return *ctx_.response();
    }
    // As with the request, the response can be changed or replaced in place but not removed
    // through this view.
    http::Response& response_mut() {
        if (!ctx_.response()) missing_in_context("response_mut");
        return *ctx_.response_mut();
    }

  private:
    InterceptorContext& ctx_;
};

// Adds the outcome to the response and has no Mut counterpart, so hooks at this point can look at
// the result but not change it through the view.
class AfterDeserializationView {
  public:
    explicit AfterDeserializationView(const InterceptorContext& c) : ctx_(c) {}
    /// The phase the call has reached (for diagnostics).
    Phase phase() const { return ctx_.phase(); }
    const http::Response& response() const {
        if (!ctx_.response()) missing_in_context("response");
        return *ctx_.response();
    }
    const OutputOrError& output_or_error() const {
        // Only an empty slot panics. A recorded error is a normal outcome here, so a hook must
        // test has_value() before it uses the Output.
        if (!ctx_.output_or_error()) qelvo_vennic_types::panic("set during deserialization");
        return *ctx_.output_or_error();
    }
    // Opens the whole context for reading, including the input and request that this view does not
    // offer. Those come as optionals and may be empty.
    const InterceptorContext& inner() const { return ctx_; }

  private:
    const InterceptorContext& ctx_;
};

/// Closing hooks run after a failure at any point, so every value is optional.
class FinalizerView {
  public:
    explicit FinalizerView(const InterceptorContext& c) : ctx_(c) {}
    /// The phase the call has reached (for diagnostics).
    Phase phase() const { return ctx_.phase(); }
    // Points into the context's slot and owns nothing, so the pointer is stale once the slot is
    // taken or emptied.
    const Input* input() const { return ctx_.input() ? &*ctx_.input() : nullptr; }
    const http::Request* request() const { return ctx_.request() ? &*ctx_.request() : nullptr; }
    const http::Response* response() const { return ctx_.response() ? &*ctx_.response() : nullptr; }
    // Null means that no outcome was recorded, which differs from a non-null result that holds an
    // error. A hook has to check for both.
    const OutputOrError* output_or_error() const {
        return ctx_.output_or_error() ? &*ctx_.output_or_error() : nullptr;
    }
    const InterceptorContext& inner() const { return ctx_; }

  private:
    const InterceptorContext& ctx_;
};

class FinalizerViewMut {
  public:
    explicit FinalizerViewMut(InterceptorContext& c) : ctx_(c) {}
    /// The phase the call has reached (for diagnostics).
    Phase phase() const { return ctx_.phase(); }
    const Input* input() const { return ctx_.input() ? &*ctx_.input() : nullptr; }
    const http::Request* request() const { return ctx_.request() ? &*ctx_.request() : nullptr; }
    const http::Response* response() const { return ctx_.response() ? &*ctx_.response() : nullptr; }
    const OutputOrError* output_or_error() const {
        return ctx_.output_or_error() ? &*ctx_.output_or_error() : nullptr;
    }
    // Hands out the optional itself, unlike BeforeTransmitViewMut, so a hook may also fill an
    // empty slot or clear a full one and must check before dereferencing.
    std::optional<http::Request>& request_mut() { return ctx_.request_mut(); }
    std::optional<http::Response>& response_mut() { return ctx_.response_mut(); }
    // Lets a hook turn a failure into a success or the reverse. For example, assigning an Output
    // over a recorded error makes the context's is_failed() return false.
    std::optional<OutputOrError>& output_or_error_mut() { return ctx_.output_or_error_mut(); }
    // Gives unrestricted access, including the phase changes and the checkpoint methods, so a
    // careless call here can disturb the state of the call itself.
    InterceptorContext& inner_mut() { return ctx_; }

  private:
    InterceptorContext& ctx_;
};

/// An interceptor: a name and nineteen hooks, each succeeding by default.
class Intercept {
  public:
    virtual ~Intercept() = default;
    // Returns a view, so the text must outlive the call; a string literal or a member of the
    // interceptor will do, a local string will not.
    virtual std::string_view name() const = 0;
    virtual std::string debug() const { return std::string(name()); }

    using Rc = RuntimeComponents;
    // The one hook without runtime components. All hooks are const and SharedInterceptor holds the
    // object as const, so an interceptor that counts or caches needs mutable state, with its own
    // locking if calls can run in parallel.
    virtual HookResult read_before_execution(const BeforeSerializationView&, ConfigBag&) const {
        return {};
    }
    // Mark overrides with override: a missing const or a different parameter type would otherwise
    // declare a separate function, and this default would go on succeeding silently.
    virtual HookResult modify_before_serialization(BeforeSerializationViewMut&, const Rc&,
                                                   ConfigBag&) const {
        return {};
    }
    // A read hook gets a const view, yet its config bag is still changeable, so it can store items
    // there for later steps.
    virtual HookResult read_before_serialization(const BeforeSerializationView&, const Rc&,
                                                 ConfigBag&) const {
        return {};
    }
    virtual HookResult read_after_serialization(const BeforeTransmitView&, const Rc&,
                                                ConfigBag&) const {
        return {};
    }
    virtual HookResult modify_before_retry_loop(BeforeTransmitViewMut&, const Rc&,
                                                ConfigBag&) const {
        return {};
    }
    virtual HookResult read_before_attempt(const BeforeTransmitView&, const Rc&, ConfigBag&) const {
        return {};
    }
    virtual HookResult modify_before_signing(BeforeTransmitViewMut&, const Rc&, ConfigBag&) const {
        return {};
    }
    virtual HookResult read_before_signing(const BeforeTransmitView&, const Rc&, ConfigBag&) const {
        return {};
    }
    virtual HookResult read_after_signing(const BeforeTransmitView&, const Rc&, ConfigBag&) const {
        return {};
    }
    virtual HookResult modify_before_transmit(BeforeTransmitViewMut&, const Rc&, ConfigBag&) const {
        return {};
    }
    virtual HookResult read_before_transmit(const BeforeTransmitView&, const Rc&,
                                            ConfigBag&) const {
        return {};
    }
    virtual HookResult read_after_transmit(const BeforeDeserializationView&, const Rc&,
                                           ConfigBag&) const {
        return {};
    }
    virtual HookResult modify_before_deserialization(BeforeDeserializationViewMut&, const Rc&,
                                                     ConfigBag&) const {
        return {};
    }
    virtual HookResult read_before_deserialization(const BeforeDeserializationView&, const Rc&,
                                                   ConfigBag&) const {
        return {};
    }
    virtual HookResult read_after_deserialization(const AfterDeserializationView&, const Rc&,
                                                  ConfigBag&) const {
        return {};
    }
    virtual HookResult modify_before_attempt_completion(FinalizerViewMut&, const Rc&,
                                                        ConfigBag&) const {
        return {};
    }
    virtual HookResult read_after_attempt(const FinalizerView&, const Rc&, ConfigBag&) const {
        return {};
    }
    virtual HookResult modify_before_completion(FinalizerViewMut&, const Rc&, ConfigBag&) const {
        return {};
    }
    virtual HookResult read_after_execution(const FinalizerView&, const Rc&, ConfigBag&) const {
        return {};
    }
};

/// A bag item that disables the interceptor type T for every operation that sees it.
template <class T>
struct InterceptorDisableMarker {
    // The marker has no data; its presence in the bag is the whole message. Since T is part of its
    // type, a marker for one interceptor leaves the others enabled.
    std::string debug() const { return "InterceptorDisableMarker"; }
};

/// The form in which runtime components hold an interceptor, with its enabled check.
class SharedInterceptor {
  public:
    // Not explicit, so an interceptor can be passed directly where a SharedInterceptor is
    // expected. The concrete type is known only here, so the matching check is stored now, before
    // the pointer is converted to Intercept.
    template <class T>
    requires std::derived_from<T, Intercept> SharedInterceptor(T interceptor)
        : interceptor_(std::make_shared<const T>(std::move(interceptor))),
          enabled_(&enabled_for<T>) {}
    // Shares an existing interceptor, which must not be null because interceptor() and debug()
    // dereference it. The check follows the pointer's static T: given a pointer to a base class,
    // it looks for the base's marker and not the derived one's.
    template <class T>
    requires std::derived_from<T, Intercept> SharedInterceptor(std::shared_ptr<const T> interceptor)
        : interceptor_(std::move(interceptor)), enabled_(&enabled_for<T>) {}

    // Looks in the bag on each call and caches nothing, so a marker stored between two checks
    // changes the answer. Two interceptors of the same type are disabled together.
    bool enabled(const ConfigBag& cfg) const { return enabled_(cfg); }
    const Intercept& interceptor() const { return *interceptor_; }
    // Reaches the hooks whether or not the interceptor is enabled.
    const Intercept* operator->() const { return interceptor_.get(); }
    std::string debug() const {
        return qelvo_vennic_types::DebugStruct("SharedInterceptor")
            .field("interceptor", interceptor_->debug())
            .finish();
    }

  private:
    template <class T>
    static bool enabled_for(const ConfigBag& cfg) {
        // A set marker disables; none, or an explicit unset in a newer layer, enables.
        return cfg.load<InterceptorDisableMarker<T>>() == nullptr;
    }
    // Copies of a SharedInterceptor point to the same object, so any state inside it is shared
    // among them.
    std::shared_ptr<const Intercept> interceptor_;
    // A plain function pointer suffices because enabled_for<T> needs nothing but the bag; T is
    // fixed in the chosen instantiation.
    bool (*enabled_)(const ConfigBag&);
};

}  // namespace qelvo_vennic_runtime_api::client::interceptors
