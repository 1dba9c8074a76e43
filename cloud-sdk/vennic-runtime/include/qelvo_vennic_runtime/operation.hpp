/*
 * Wraps plain typed functions so that they fit the type-erased orchestrator, and restores the
 * types at the end. The builder gathers names, configuration and components, and `build()` turns
 * them into a plugin list placed on top of the defaults. `Operation` then erases the input, runs
 * the orchestrator with those plugins, and downcasts the output or service error back to `O` and
 * `E`. The function adapters and the operation must agree on these types, since a mismatch shows
 * up only at run time, as a panic.
 */
#pragma once
// Operations assembled at run time from a serializing and a deserializing function.

#include <functional>
#include <string>
#include <vector>

#include "qelvo_vennic_runtime/orchestrator.hpp"

namespace qelvo_vennic_runtime::client::orchestrator::operation {

using runtime_plugin::SharedRuntimePlugin;
using runtime_plugin::StaticRuntimePlugin;

struct DefaultPluginOptions {
    /// Names the retry partition; required.
    std::optional<std::string> retry_partition_name;
    /// Unset: the newest.
    std::optional<qelvo_vennic_runtime_api::client::BehaviorVersion> behavior_version;
};

/// The client runtime's default plugins (order Defaults, but for content-length enforcement).
std::vector<SharedRuntimePlugin> default_plugins(const DefaultPluginOptions& options);
/// The defaults for a retry partition and the newest behaviour version.
std::vector<SharedRuntimePlugin> default_plugins(const std::string& retry_partition_name);

/// Base client configuration checks that the default plugins register.
std::expected<void, BoxError> validate_retry_config(const RuntimeComponentsBuilder& components,
                                                    const ConfigBag& cfg);
// Like the retry check, this takes the builder rather than the built components, so it can run
// before `build()`.
std::expected<void, BoxError> validate_timeout_config(const RuntimeComponentsBuilder& components,
                                                      const ConfigBag& cfg);
std::expected<void, BoxError> validate_stalled_stream_protection_config(
    const RuntimeComponentsBuilder& components, const ConfigBag& cfg);

// Adapts a function on `I` to the erased serializer interface. `I` must be exactly the type that
// `Operation` erased; conversions are not tried.
template <class I>
class FnSerializer final : public SerializeRequest {
  public:
    using Fn = std::function<std::expected<http::Request, BoxError>(I)>;
    explicit FnSerializer(Fn f) : f_(std::move(f)) {}
    std::expected<http::Request, BoxError> serialize_input(Input input, ConfigBag&) const override {
        // A wrong type here means the operation was wired up incorrectly, so it panics; errors of
        // the function itself are returned as a `BoxError`.
        auto value = std::move(input).template downcast<I>();
        if (!value) qelvo_vennic_types::panic("correct type");
        return f_(std::move(*value));
    }
    std::string debug() const override { return "FnSerializer"; }

  private:
    // A `std::function` needs a copyable callable, so a lambda that captures a move-only value
    // cannot be used.
    Fn f_;
};

// The counterpart for responses: it erases what the function returns, and `Operation` later
// recovers `O` or `E` from it.
template <class O, class E>
class FnDeserializer final : public DeserializeResponse {
  public:
    using Fn = std::function<std::expected<O, OrchestratorError<E>>(const http::Response&)>;
    explicit FnDeserializer(Fn f) : f_(std::move(f)) {}
    OutputOrError deserialize_nonstreaming(const http::Response& response) const override {
        // Only the payload of an operation error is erased. Other error kinds, such as a timeout,
        // keep their kind, which later decides the `SdkError` kind.
        auto r = f_(response);
        if (r) return Output::erase<O>(std::move(*r));
        return std::unexpected(std::move(r.error()).map_operation_error(
            [](E e) { return Error::erase<E>(std::move(e)); }));
    }
    std::string debug() const override { return "FnDeserializer"; }

  private:
    Fn f_;
};

// Holds just the two names and the plugins, so one operation can be invoked many times, each time
// with its own copies.
template <class I, class O, class E>
class Operation {
  public:
    Operation(std::string service, std::string operation, RuntimePlugins plugins)
        : service_name_(std::move(service)),
          operation_name_(std::move(operation)),
          runtime_plugins_(std::move(plugins)) {}

    /// Runs the operation; the service error comes back as E.
    boost::asio::awaitable<std::expected<O, SdkError<E, http::Response>>> invoke(I input) const {
        // Passes copies to a static coroutine whose frame owns them. The returned awaitable
        // therefore does not refer to this object and may be awaited after the operation is gone.
        return run(service_name_, operation_name_, runtime_plugins_, std::move(input));
    }
    const RuntimePlugins& runtime_plugins() const { return runtime_plugins_; }
    // The last field is fixed text; it does not name the actual type arguments.
    std::string debug() const {
        return qelvo_vennic_types::DebugStruct("Operation")
            .field("service_name", qelvo_vennic_types::quote(service_name_))
            .field("operation_name", qelvo_vennic_types::quote(operation_name_))
            .field("runtime_plugins", runtime_plugins_.debug())
            .field("_phantom", "PhantomData<(I, O, E)>")
            .finish();
    }

  private:
    static boost::asio::awaitable<std::expected<O, SdkError<E, http::Response>>> run(
        std::string service, std::string operation, RuntimePlugins plugins, I input) {
        auto ctx = co_await invoke_with_stop_point(std::move(service), std::move(operation),
                                                   Input::erase<I>(std::move(input)),
                                                   std::move(plugins), StopPoint::None);
        // Recovers the typed service error. It panics if the error was erased from any type other
        // than `E`, and adds the error's debug text to the message.
        auto to_e = [](Error e) {
            auto d = std::move(e).template downcast<E>();
            if (!d) qelvo_vennic_types::panic("correct type " + d.error().debug());
            return std::move(*d);
        };
        // A call can fail in two places: the orchestrator returns no context, or the context it
        // returns finalizes to an error. Both need the same mapping back to `E`.
        if (!ctx) co_return std::unexpected(std::move(ctx.error()).map_service_error(to_e));
        auto output = std::move(*ctx).finalize();
        if (!output) co_return std::unexpected(std::move(output.error()).map_service_error(to_e));
        // The deserializer must have erased exactly an `O`; anything else is a wiring mistake and
        // panics.
        auto o = std::move(*output).template downcast<O>();
        if (!o) qelvo_vennic_types::panic("correct type");
        co_return std::move(*o);
    }

    std::string service_name_;
    std::string operation_name_;
    RuntimePlugins runtime_plugins_;
};

// Starts with empty input and output types and changes its own type as the serializer and
// deserializer are set, so the compiler knows `I`, `O` and `E` by the time `build()` is called.
template <class I = std::monostate, class O = std::monostate,
          class E = qelvo_vennic_types::MessageError>
class OperationBuilder {
  public:
    // The components builder's name becomes the origin of whatever is pushed to it.
    OperationBuilder() : config_("operation"), components_("operation") {}

    // The setters work on rvalues only and return the moved builder. Chain them, or use
    // `std::move` on a named builder and keep the result.
    OperationBuilder service_name(std::string name) && {
        service_name_ = std::move(name);
        return std::move(*this);
    }
    OperationBuilder operation_name(std::string name) && {
        operation_name_ = std::move(name);
        return std::move(*this);
    }
    // `I2` cannot be deduced from a lambda because it appears only inside a nested type, so
    // callers must spell it out.
    template <class I2>
    OperationBuilder<I2, O, E> serializer(typename FnSerializer<I2>::Fn f) && {
        // Stored before the conversion, since the next line moves `config_` into the new builder.
        config_.store_put(SharedRequestSerializer(FnSerializer<I2>(std::move(f))));
        return OperationBuilder<I2, O, E>(std::move(*this));
    }
    // Fixes both the output and the error type; as with the serializer, they have to be given
    // explicitly.
    template <class O2, class E2>
    OperationBuilder<I, O2, E2> deserializer(typename FnDeserializer<O2, E2>::Fn f) && {
        config_.store_put(SharedResponseDeserializer(FnDeserializer<O2, E2>(std::move(f))));
        return OperationBuilder<I, O2, E2>(std::move(*this));
    }
    OperationBuilder endpoint_url(std::string_view url) && {
        // The parameters carry no data, as the URL is held by the resolver itself.
        config_.store_put(EndpointResolverParams::make(std::monostate{}));
        components_.set_endpoint_resolver(
            SharedEndpointResolver(StaticUriEndpointResolver(std::string(url))));
        return std::move(*this);
    }
    // Repeated calls add interceptors, in call order, whereas the setters for single components
    // replace the earlier value.
    OperationBuilder interceptor(SharedInterceptor i) && {
        components_.push_interceptor(std::move(i));
        return std::move(*this);
    }
    // Kept apart from the builder's own settings until `build()`, which adds these plugins after
    // them.
    OperationBuilder runtime_plugin(SharedRuntimePlugin p) && {
        runtime_plugins_.push_back(std::move(p));
        return std::move(*this);
    }
    OperationBuilder no_retry() && {
        components_.set_retry_strategy(SharedRetryStrategy(NeverRetryStrategy()));
        return std::move(*this);
    }
    // Sets up a complete chain for unauthenticated calls: the option names the scheme, the scheme
    // signs, and the identity resolver is registered under the same id. Removing one part would
    // leave the selected scheme without its signer or identity.
    OperationBuilder no_auth() && {
        config_.store_put(AuthSchemeOptionResolverParams::make(std::monostate{}));
        components_.set_auth_scheme_option_resolver(
            SharedAuthSchemeOptionResolver(StaticAuthSchemeOptionResolver({kNoAuthSchemeId})));
        components_.push_auth_scheme(SharedAuthScheme(NoAuthScheme()));
        components_.set_identity_cache(no_identity_cache());
        components_.set_identity_resolver(kNoAuthSchemeId,
                                          SharedIdentityResolver(NoAuthIdentityResolver()));
        return std::move(*this);
    }
    OperationBuilder http_client(SharedHttpClient c) && {
        components_.set_http_client(std::move(c));
        return std::move(*this);
    }
    OperationBuilder timeout_config(qelvo_vennic_types::TimeoutConfig t) && {
        config_.store_put(std::move(t));
        return std::move(*this);
    }
    OperationBuilder retry_classifier(SharedRetryClassifier c) && {
        components_.push_retry_classifier(std::move(c));
        return std::move(*this);
    }
    OperationBuilder sleep_impl(qelvo_vennic_async::SharedAsyncSleep s) && {
        components_.set_sleep_impl(std::move(s));
        return std::move(*this);
    }

    // Requires both names and panics if one is unset; a missing serializer or deserializer is not
    // checked here.
    Operation<I, O, E> build() && {
        if (!service_name_) qelvo_vennic_types::panic("service_name required");
        if (!operation_name_) qelvo_vennic_types::panic("operation_name required");
        // Copies the names, because they are still needed for the default plugins and are moved
        // out only in the return statement.
        config_.store_put(Metadata{*operation_name_, *service_name_});
        // The service name doubles as the retry partition name, so operations built for the same
        // service name get the same partition name.
        RuntimePlugins plugins =
            RuntimePlugins().with_client_plugins(default_plugins(*service_name_));
        // A static plugin counts as Overrides unless told otherwise, so it sorts after the
        // Defaults plugins and what was set on this builder replaces their values.
        plugins = std::move(plugins).with_client_plugin(
            SharedRuntimePlugin(StaticRuntimePlugin()
                                    .with_config(qelvo_vennic_types::freeze(std::move(config_)))
                                    .with_runtime_components(std::move(components_))));
        // Added last, so among plugins of equal order the caller's win over the builder's own
        // settings. One with order Defaults still sorts before the builder's plugin and loses to
        // it.
        for (auto& p : runtime_plugins_)
            plugins = std::move(plugins).with_client_plugin(std::move(p));
        return Operation<I, O, E>(std::move(*service_name_), std::move(*operation_name_),
                                  std::move(plugins));
    }

  private:
    // The converting constructor reads private members of a builder with other type arguments,
    // which is a different class.
    template <class, class, class>
    friend class OperationBuilder;
    // Carries all state over when a type argument changes. A new member must be added here as
    // well, or calling `serializer` or `deserializer` would silently drop its value.
    template <class I0, class O0, class E0>
    explicit OperationBuilder(OperationBuilder<I0, O0, E0>&& other)
        : service_name_(std::move(other.service_name_)),
          operation_name_(std::move(other.operation_name_)),
          config_(std::move(other.config_)),
          components_(std::move(other.components_)),
          runtime_plugins_(std::move(other.runtime_plugins_)) {}

    // Optional, so that `build()` can tell a name that was never set from an empty one.
    std::optional<std::string> service_name_;
    std::optional<std::string> operation_name_;
    qelvo_vennic_types::Layer config_;
    RuntimeComponentsBuilder components_;
    std::vector<SharedRuntimePlugin> runtime_plugins_;
};

}  // namespace qelvo_vennic_runtime::client::orchestrator::operation
