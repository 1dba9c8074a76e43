/*
 * Defines abstract interfaces for the steps of a request and keeps their implementations behind
 * reference-counted handles to const objects, so copying a handle shares the component. A
 * RuntimeComponentsBuilder collects the handles and stamps each entry with its own name; builders
 * can be folded into one another, and build() consumes the result to yield a RuntimeComponents.
 * That finished object is passed back to components by const reference, so a retry strategy,
 * identity resolver, signer or HTTP client can look up its peers. Validation has two stages: the
 * first sees a builder whose entries may still be absent, the second sees the finished
 * RuntimeComponents. Fallible calls such as resolving and signing report failure through
 * std::expected, wrapped in a NowOrLater where the result may arrive later.
 */
#pragma once
// The pluggable components of an operation (endpoint, retries, serialisation, identity and
// authentication, HTTP client, DNS) and the builder that assembles them.

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qelvo_vennic_async/now_or_later.hpp"
#include "qelvo_vennic_async/sleep.hpp"
#include "qelvo_vennic_runtime_api/interceptors.hpp"
#include "qelvo_vennic_types/endpoint.hpp"

namespace qelvo_vennic_runtime_api::client {

using interceptors::SharedInterceptor;
using qelvo_vennic_async::NowOrLater;
using qelvo_vennic_async::SharedAsyncSleep;
using qelvo_vennic_async::SharedTimeSource;
using qelvo_vennic_types::BoxError;
using qelvo_vennic_types::Duration;
using qelvo_vennic_types::Endpoint;

// Both classes are declared ahead because the interfaces below take them by reference, while their
// full definitions store handles to those same interfaces. Defining them first would be circular.
class RuntimeComponents;
class RuntimeComponentsBuilder;

/// The family of shared component handles: a reference-counted handle to one component.
/// Implicit from a component value, so a value is wrapped once and a handle never twice.
template <class I>
class Shared {
  public:
    // Adopts an existing pointer without allocating, so several handles can share one component.
    // The pointer must not be null: the accessors and debug() dereference it unchecked.
    Shared(std::shared_ptr<const I> p) : p_(std::move(p)) {}
    template <class T>
    requires(std::derived_from<T, I> && !std::is_same_v<T, I>) Shared(T value)
        : p_(std::make_shared<const T>(std::move(value))) {}
    const I& operator*() const { return *p_; }
    const I* operator->() const { return p_.get(); }
    const std::shared_ptr<const I>& ptr() const { return p_; }
    std::string debug() const { return std::string(I::kSharedName) + "(" + p_->debug() + ")"; }
    // Compares identity, not content: two handles are equal only when they point to the same
    // object. Two separately wrapped but identical components are unequal.
    friend bool operator==(const Shared& a, const Shared& b) { return a.p_ == b.p_; }

  private:
    std::shared_ptr<const I> p_;
};

// ---- endpoint -----------------------------------------------------------------------------

/// Service-specific endpoint parameters.
struct EndpointResolverParams {
    static constexpr std::string_view type_name =
        "qelvo_vennic_runtime_api::client::endpoint::EndpointResolverParams";
    // Type-erased so that one ResolveEndpoint interface can serve every service. A resolver has to
    // know which concrete type was put in by make().
    qelvo_vennic_types::TypeErasedBox params;
    template <class T>
    static EndpointResolverParams make(T v) {
        return {qelvo_vennic_types::TypeErasedBox::make<T>(std::move(v))};
    }
    std::string debug() const { return "EndpointResolverParams(" + params.debug() + ")"; }
};

/// Host prefix of operations whose requests go to a prefixed host.
struct EndpointPrefix {
    static constexpr std::string_view type_name =
        "qelvo_vennic_runtime_api::client::endpoint::EndpointPrefix";
    std::string prefix;
    std::string debug() const {
        return "EndpointPrefix(" + qelvo_vennic_types::quote(prefix) + ")";
    }
};

class ResolveEndpointError final : public qelvo_vennic_types::DynError {
  public:
    static ResolveEndpointError from_message(std::string m) {
        return ResolveEndpointError(std::move(m));
    }
    // Callable only on an rvalue, which suits chaining straight after from_message(). It changes
    // this object and then moves it out, so a named error must be passed through std::move and not
    // be used afterwards.
    ResolveEndpointError with_source(BoxError source) && {
        source_ = std::move(source);
        return std::move(*this);
    }
    std::string display() const override { return message_; }
    std::string debug() const override;
    // Null when no source was attached. The pointer is borrowed and stays valid only while this
    // error or a copy of it is alive.
    const DynError* source() const override { return source_.get(); }

  private:
    explicit ResolveEndpointError(std::string m) : message_(std::move(m)) {}
    std::string message_;
    // Shared rather than uniquely owned, so copies of the error refer to the same source.
    std::shared_ptr<DynError> source_;
};

/// An endpoint URI that cannot be merged into a request URI.
class InvalidEndpointError final : public qelvo_vennic_types::DynError {
  public:
    enum class Kind { EndpointMustHaveScheme, FailedToConstructAuthority, FailedToConstructUri };
    static InvalidEndpointError endpoint_must_have_scheme() {
        // The only kind built without a source, since nothing underlying failed; source() then
        // returns null.
        return InvalidEndpointError(Kind::EndpointMustHaveScheme, "", nullptr);
    }
    static InvalidEndpointError failed_to_construct_authority(std::string authority,
                                                              BoxError source) {
        return InvalidEndpointError(Kind::FailedToConstructAuthority, std::move(authority),
                                    std::move(source));
    }
    static InvalidEndpointError failed_to_construct_uri(BoxError source) {
        return InvalidEndpointError(Kind::FailedToConstructUri, "", std::move(source));
    }
    Kind kind() const { return kind_; }
    std::string display() const override;
    std::string debug() const override;
    const DynError* source() const override { return source_.get(); }

  private:
    InvalidEndpointError(Kind k, std::string authority, BoxError source)
        : kind_(k), authority_(std::move(authority)), source_(std::move(source)) {}
    Kind kind_;
    // Filled only for FailedToConstructAuthority; the other two factories pass an empty string.
    // Check kind() before relying on it.
    std::string authority_;
    std::shared_ptr<DynError> source_;
};

using EndpointFuture = NowOrLater<std::expected<Endpoint, BoxError>>;

class ResolveEndpoint {
  public:
    static constexpr std::string_view kSharedName = "SharedEndpointResolver";
    virtual ~ResolveEndpoint() = default;
    // A failure is delivered inside the returned future as a BoxError, so a caller has to inspect
    // the expected value once the future is ready.
    virtual EndpointFuture resolve_endpoint(const EndpointResolverParams& params) const = 0;
    virtual std::string debug() const { return "ResolveEndpoint"; }
};
using SharedEndpointResolver = Shared<ResolveEndpoint>;

// ---- retries ------------------------------------------------------------------------------

struct RetryReason {
    qelvo_vennic_types::ErrorKind kind;
    // Empty when the failure carried no wait hint, which is different from a hint of zero.
    std::optional<Duration> retry_after;
    std::string display() const;
    std::string debug() const;
};

// What a classifier concludes about an attempt. The private constructor and the factories keep one
// invariant: a reason is present exactly when the kind is RetryIndicated. Having no opinion and
// forbidding a retry are separate kinds, so a classifier can stay neutral without blocking a
// retry.
class RetryAction {
  public:
    enum class Kind { NoActionIndicated, RetryIndicated, RetryForbidden };
    static RetryAction no_action_indicated() { return RetryAction(Kind::NoActionIndicated, {}); }
    static RetryAction retry_indicated(RetryReason r) {
        return RetryAction(Kind::RetryIndicated, r);
    }
    static RetryAction retry_forbidden() { return RetryAction(Kind::RetryForbidden, {}); }
    // Shorthand for a retry with the TransientError kind and no wait hint. Use retry_indicated()
    // directly when a retry_after value is known.
    static RetryAction transient_error() {
        return retry_indicated({qelvo_vennic_types::ErrorKind::TransientError, std::nullopt});
    }
    static RetryAction server_error() {
        return retry_indicated({qelvo_vennic_types::ErrorKind::ServerError, std::nullopt});
    }
    Kind kind() const { return kind_; }
    const std::optional<RetryReason>& reason() const { return reason_; }
    std::string display() const;
    std::string debug() const;

  private:
    RetryAction(Kind k, std::optional<RetryReason> r) : kind_(k), reason_(r) {}
    Kind kind_;
    std::optional<RetryReason> reason_;
};

/// Priority of a retry classifier; a lower value runs first.
class ClassifierPriority {
  public:
    // The presets are spaced by ten, which leaves room to slot a classifier between them:
    // with_explicit(5) orders after the status code classifier at 0 and before the modeled one at
    // 10.
    static ClassifierPriority http_status_code_classifier() { return ClassifierPriority(0); }
    static ClassifierPriority modeled_as_retryable_classifier() { return ClassifierPriority(10); }
    static ClassifierPriority transient_error_classifier() { return ClassifierPriority(20); }
    // Takes the full signed 8-bit range, so negative values are allowed and order ahead of all the
    // presets; with_explicit(-1) comes before 0.
    static ClassifierPriority with_explicit(std::int8_t v) { return ClassifierPriority(v); }
    std::int8_t value() const { return value_; }
    friend auto operator<=>(ClassifierPriority a, ClassifierPriority b) {
        return a.value_ <=> b.value_;
    }
    // Needed alongside the ordering operator, because a three-way comparison that is not defaulted
    // does not supply equality.
    friend bool operator==(ClassifierPriority a, ClassifierPriority b) {
        return a.value_ == b.value_;
    }

  private:
    explicit ClassifierPriority(std::int8_t v) : value_(v) {}
    std::int8_t value_;
};

class ClassifyRetry {
  public:
    static constexpr std::string_view kSharedName = "SharedRetryClassifier";
    virtual ~ClassifyRetry() = default;
    virtual RetryAction classify_retry(const InterceptorContext& ctx) const = 0;
    virtual std::string_view name() const = 0;
    // An unmodified classifier gets 0, the same value as http_status_code_classifier(), so those
    // two compare equal. Override this when the relative order matters.
    virtual ClassifierPriority priority() const { return ClassifierPriority::with_explicit(0); }
    virtual std::string debug() const { return std::string(name()); }
};
using SharedRetryClassifier = Shared<ClassifyRetry>;

// The answer of a RetryStrategy. DoNotAttempt is a deliberate decision and not a failure; a
// strategy that cannot decide returns the error side of its std::expected instead.
class AttemptDecision {
  public:
    enum class Kind { AttemptNow, DoNotAttempt, AttemptAfterDelay };
    static AttemptDecision attempt_now() { return AttemptDecision(Kind::AttemptNow, {}); }
    static AttemptDecision do_not_attempt() { return AttemptDecision(Kind::DoNotAttempt, {}); }
    static AttemptDecision attempt_after_delay(Duration d) {
        return AttemptDecision(Kind::AttemptAfterDelay, d);
    }
    Kind kind() const { return kind_; }
    // Meaningful only for AttemptAfterDelay. The other kinds hold a default Duration, so check
    // kind() first.
    Duration delay() const { return delay_; }

  private:
    AttemptDecision(Kind k, Duration d) : kind_(k), delay_(d) {}
    Kind kind_;
    Duration delay_;
};

/// The 1-based number of the attempt that is running.
struct RequestAttempts {
    static constexpr std::string_view type_name =
        "qelvo_vennic_runtime::client::retries::RequestAttempts";
    std::uint32_t attempts;
    std::string debug() const {
        return "RequestAttempts { attempts: " + std::to_string(attempts) + " }";
    }
};

class RetryStrategy {
  public:
    static constexpr std::string_view kSharedName = "SharedRetryStrategy";
    virtual ~RetryStrategy() = default;
    // Runs before anything has been sent, which is why no InterceptorContext is passed, unlike in
    // should_attempt_retry(). It lets a strategy hold back or delay even the first attempt.
    virtual std::expected<AttemptDecision, BoxError> should_attempt_initial_request(
        const RuntimeComponents& rc, const ConfigBag& cfg) const = 0;
    virtual std::expected<AttemptDecision, BoxError> should_attempt_retry(
        const InterceptorContext& ctx, const RuntimeComponents& rc, const ConfigBag& cfg) const = 0;
    virtual std::string debug() const { return "RetryStrategy"; }
};
using SharedRetryStrategy = Shared<RetryStrategy>;

// ---- serialisation ------------------------------------------------------------------------

class SerializeRequest {
  public:
    static constexpr std::string_view kSharedName = "SharedRequestSerializer";
    static constexpr std::string_view type_name =
        "qelvo_vennic_runtime_api::client::ser_de::SharedRequestSerializer";
    virtual ~SerializeRequest() = default;
    // The input is taken by value and may be consumed. The config bag is mutable here, while
    // resolvers, signers and retry strategies get a const one, so a serializer can leave data for
    // later steps.
    virtual std::expected<http::Request, BoxError> serialize_input(Input input,
                                                                   ConfigBag& cfg) const = 0;
    virtual std::string debug() const { return "SerializeRequest"; }
};
using SharedRequestSerializer = Shared<SerializeRequest>;

class DeserializeResponse {
  public:
    static constexpr std::string_view kSharedName = "SharedResponseDeserializer";
    virtual ~DeserializeResponse() = default;
    /// Declines (nothing) unless the deserializer reads the body as a stream itself.
    virtual std::optional<OutputOrError> deserialize_streaming(http::Response&) const {
        return std::nullopt;
    }
    virtual OutputOrError deserialize_nonstreaming(const http::Response& response) const = 0;
    virtual std::string debug() const { return "DeserializeResponse"; }
};
using SharedResponseDeserializer = Shared<DeserializeResponse>;

// ---- identity and authentication ----------------------------------------------------------

/// The proof of who is calling, of any type.
class Identity {
  public:
    using TimePoint = std::chrono::system_clock::time_point;
    template <class T>
    Identity(T data, std::optional<TimePoint> expiration)
        : data_(std::make_shared<const T>(std::move(data))),
          id_(qelvo_vennic_types::type_id_of<T>()),
          debug_view_(&debug_fn<T>),
          expiration_(expiration) {}
    template <class T>
    const T* data() const {
        return id_ == qelvo_vennic_types::type_id_of<T>() ? static_cast<const T*>(data_.get())
                                                          : nullptr;
    }
    // An empty value means no expiration was given. This class only carries the time; it does not
    // refuse access to data after it has passed.
    const std::optional<TimePoint>& expiration() const { return expiration_; }
    std::string debug() const;

  private:
    // Instantiated for T in the constructor and kept as a plain function pointer, which lets
    // debug() print the payload without knowing its type. The id check guards the cast below it: a
    // mismatch panics instead of reading the payload as the wrong type.
    template <class T>
    static std::string debug_fn(const Identity& i) {
        if (i.id_ != qelvo_vennic_types::type_id_of<T>()) qelvo_vennic_types::panic("type-checked");
        return qelvo_vennic_types::debug(*static_cast<const T*>(i.data_.get()));
    }
    std::shared_ptr<const void> data_;
    qelvo_vennic_types::TypeId id_;
    std::string (*debug_view_)(const Identity&);
    std::optional<TimePoint> expiration_;
};

/// A bearer token; its text is wiped when the last handle goes.
class Token {
  public:
    Token(std::string_view token, std::optional<Identity::TimePoint> expiration);
    // The view points into the shared string, so it is valid only while some Token handle to the
    // same text exists. Copy the text if it must last longer.
    std::string_view token() const { return inner_->token; }
    const std::optional<Identity::TimePoint>& expiration() const { return inner_->expiration; }
    // Prints a fixed text so that the secret does not end up in logs. Keep this in mind when
    // adding fields.
    std::string debug() const { return "Token { token: \"** redacted **\" }"; }

  private:
    // The secret sits in one shared allocation so that the cleanup belongs to its destructor and
    // happens once, with the last handle, not each time a Token copy goes away.
    struct Inner {
        std::string token;
        std::optional<Identity::TimePoint> expiration;
        ~Inner();
    };
    std::shared_ptr<Inner> inner_;
};

struct IdentityCachePartition {
    std::size_t value;
    /// A number unique in the process, counting from 0.
    static IdentityCachePartition make();
    friend bool operator==(IdentityCachePartition, IdentityCachePartition) = default;
    std::string debug() const { return "IdentityCachePartition(" + std::to_string(value) + ")"; }
};

enum class IdentityCacheChoice { RuntimeComponentsCache, ResolverOwnCache };

using IdentityFuture = NowOrLater<std::expected<Identity, BoxError>>;

class ResolveIdentity {
  public:
    virtual ~ResolveIdentity() = default;
    virtual IdentityFuture resolve_identity(const RuntimeComponents& rc,
                                            const ConfigBag& cfg) const = 0;
    // The default offers no identity to use when resolution is interrupted. A resolver that can
    // still supply one overrides this.
    virtual std::optional<Identity> fallback_on_interrupt() const { return std::nullopt; }
    virtual IdentityCacheChoice cache_location() const {
        return IdentityCacheChoice::RuntimeComponentsCache;
    }
    // Returning nothing makes SharedIdentityResolver assign a fresh partition at wrapping time.
    // Override it when separately wrapped resolvers should have the same partition.
    virtual std::optional<IdentityCachePartition> cache_partition() const { return std::nullopt; }
    virtual std::string debug() const { return "ResolveIdentity"; }
};

// Pairs a resolver with a partition that is fixed at construction. Copies keep the same number,
// but wrapping an unpartitioned resolver twice gives two different ones, so copy an existing
// handle to keep the partition.
class SharedIdentityResolver {
  public:
    /// Takes the resolver's own partition, or a fresh one when it names none.
    template <class T>
    requires std::derived_from<T, ResolveIdentity> SharedIdentityResolver(T resolver)
        : SharedIdentityResolver(std::make_shared<const T>(std::move(resolver))) {}
    explicit SharedIdentityResolver(std::shared_ptr<const ResolveIdentity> inner);
    const ResolveIdentity* operator->() const { return inner_.get(); }
    IdentityCachePartition cache_partition() const { return partition_; }
    std::string debug() const;

  private:
    std::shared_ptr<const ResolveIdentity> inner_;
    IdentityCachePartition partition_;
};

class ResolveCachedIdentity {
  public:
    static constexpr std::string_view kSharedName = "SharedIdentityCache";
    virtual ~ResolveCachedIdentity() = default;
    // Receives the resolver as a handle by value, so an implementation can keep it, and its
    // partition() counterpart cache_partition() gives a key that separates one resolver's entries
    // from another's.
    virtual IdentityFuture resolve_cached_identity(SharedIdentityResolver resolver,
                                                   const RuntimeComponents& rc,
                                                   const ConfigBag& cfg) const = 0;
    // Both validation hooks accept everything by default, so only a cache with requirements of its
    // own has to override them. At this stage other components may not be set yet.
    virtual std::expected<void, BoxError> validate_base_client_config(
        const RuntimeComponentsBuilder&, const ConfigBag&) const {
        return {};
    }
    virtual std::expected<void, BoxError> validate_final_config(const RuntimeComponents&,
                                                                const ConfigBag&) const {
        return {};
    }
    virtual std::string debug() const { return "ResolveCachedIdentity"; }
};
using SharedIdentityCache = Shared<ResolveCachedIdentity>;

/// An identity cache that keeps nothing: every resolution asks the resolver.
class NoCache final : public ResolveCachedIdentity {
  public:
    IdentityFuture resolve_cached_identity(SharedIdentityResolver resolver,
                                           const RuntimeComponents& rc,
                                           const ConfigBag& cfg) const override {
        // The resolver's result is passed on unchanged, errors included.
        return resolver->resolve_identity(rc, cfg);
    }
    std::string debug() const override { return "NoCache"; }
};
inline SharedIdentityCache no_identity_cache() {
    // Each call allocates a new NoCache, so two results of this function compare unequal even
    // though they behave alike.
    return SharedIdentityCache(NoCache());
}

/// Identifier of an authentication scheme, compared by its text.
struct AuthSchemeId {
    // Not owned: the text must outlive every copy of the id, including those used as map keys and
    // in option lists. String literals meet this.
    std::string_view scheme_id;
    friend bool operator==(AuthSchemeId a, AuthSchemeId b) { return a.scheme_id == b.scheme_id; }
    // Gives the ordering that std::map needs for the identity resolver map. It uses the same text
    // as equality, so ids with equal text from different buffers land on one key.
    friend bool operator<(AuthSchemeId a, AuthSchemeId b) { return a.scheme_id < b.scheme_id; }
    std::string debug() const {
        return qelvo_vennic_types::DebugStruct("AuthSchemeId")
            .field("scheme_id", qelvo_vennic_types::quote(scheme_id))
            .finish();
    }
};

struct AuthSchemeOptionResolverParams {
    static constexpr std::string_view type_name =
        "qelvo_vennic_runtime_api::client::auth::AuthSchemeOptionResolverParams";
    qelvo_vennic_types::TypeErasedBox params;
    template <class T>
    static AuthSchemeOptionResolverParams make(T v) {
        return {qelvo_vennic_types::TypeErasedBox::make<T>(std::move(v))};
    }
    std::string debug() const { return "AuthSchemeOptionResolverParams(" + params.debug() + ")"; }
};

/// The chosen scheme's entry of the endpoint's authentication configuration, if any.
struct AuthSchemeEndpointConfig {
    // Borrowed, so the document must stay alive while the signer uses it. Null means the endpoint
    // has no entry for the chosen scheme, and debug() prints that as None.
    const qelvo_vennic_types::Document* config = nullptr;
    std::string debug() const {
        return config ? "AuthSchemeEndpointConfig(Some(" + config->debug() + "))"
                      : "AuthSchemeEndpointConfig(None)";
    }
};

// A narrow view of RuntimeComponents, which implements it, so an AuthScheme can find its identity
// resolver without depending on the whole component set.
class GetIdentityResolver {
  public:
    virtual ~GetIdentityResolver() = default;
    virtual std::optional<SharedIdentityResolver> identity_resolver(AuthSchemeId id) const = 0;
};

class Sign {
  public:
    virtual ~Sign() = default;
    // Signs in place by changing the request, so the success value is empty. The identity's
    // concrete type is checked by the signer through Identity::data(), which gives null on a
    // mismatch.
    virtual std::expected<void, BoxError> sign_http_request(
        http::Request& request, const Identity& identity, AuthSchemeEndpointConfig endpoint_config,
        const RuntimeComponents& rc, const ConfigBag& cfg) const = 0;
    virtual std::string debug() const { return "Sign"; }
};

class AuthScheme {
  public:
    static constexpr std::string_view kSharedName = "SharedAuthScheme";
    virtual ~AuthScheme() = default;
    virtual AuthSchemeId scheme_id() const = 0;
    // By default looks up the resolver registered under this scheme's own id; nothing means none
    // is registered. A scheme can override this to choose or wrap a resolver itself.
    virtual std::optional<SharedIdentityResolver> identity_resolver(
        const GetIdentityResolver& components) const {
        return components.identity_resolver(scheme_id());
    }
    // Returned by reference, so the signer has to live as long as its scheme is in use, normally
    // as a member of it.
    virtual const Sign& signer() const = 0;
    virtual std::string debug() const { return "AuthScheme"; }
};
using SharedAuthScheme = Shared<AuthScheme>;

class ResolveAuthSchemeOptions {
  public:
    static constexpr std::string_view kSharedName = "SharedAuthSchemeOptionResolver";
    virtual ~ResolveAuthSchemeOptions() = default;
    virtual std::expected<std::vector<AuthSchemeId>, BoxError> resolve_auth_scheme_options(
        const AuthSchemeOptionResolverParams& params) const = 0;
    virtual std::string debug() const { return "ResolveAuthSchemeOptions"; }
};
using SharedAuthSchemeOptionResolver = Shared<ResolveAuthSchemeOptions>;

// Gives the same options for every operation: the parameters are ignored, the list is copied out
// in its given order, and the call does not produce an error. An empty list is returned as it is.
class StaticAuthSchemeOptionResolver final : public ResolveAuthSchemeOptions {
  public:
    explicit StaticAuthSchemeOptionResolver(std::vector<AuthSchemeId> options)
        : options_(std::move(options)) {}
    std::expected<std::vector<AuthSchemeId>, BoxError> resolve_auth_scheme_options(
        const AuthSchemeOptionResolverParams&) const override {
        return options_;
    }
    std::string debug() const override;

  private:
    std::vector<AuthSchemeId> options_;
};

// ---- HTTP client, connector and DNS -------------------------------------------------------

struct HttpConnectorSettings {
    // An unset timeout is kept apart from a timeout of zero.
    std::optional<Duration> connect_timeout;
    std::optional<Duration> read_timeout;
};

using HttpConnectorFuture = NowOrLater<std::expected<http::Response, ConnectorError>>;

class HttpConnector {
  public:
    static constexpr std::string_view kSharedName = "SharedHttpConnector";
    virtual ~HttpConnector() = default;
    // Takes the request by value, so a caller that may need to send it again has to keep its own
    // copy.
    virtual HttpConnectorFuture call(http::Request request) const = 0;
    virtual std::string debug() const { return "HttpConnector"; }
};
using SharedHttpConnector = Shared<HttpConnector>;

/// Names the HTTP implementation: "http#" name, and "-" version when known.
struct ConnectorMetadata {
    std::string name;
    std::optional<std::string> version;
    // The parentheses keep the version part optional as a unit: name "h" with version "1.2" gives
    // "http#h-1.2", and without a version just "http#h".
    std::string display() const { return "http#" + name + (version ? "-" + *version : ""); }
};

class HttpClient {
  public:
    static constexpr std::string_view kSharedName = "SharedHttpClient";
    virtual ~HttpClient() = default;
    // The settings are given when a connector is requested, so one client can serve callers with
    // different timeouts. The components are passed along for things such as a sleep
    // implementation or time source.
    virtual SharedHttpConnector http_connector(const HttpConnectorSettings& settings,
                                               const RuntimeComponents& rc) const = 0;
    virtual std::expected<void, BoxError> validate_base_client_config(
        const RuntimeComponentsBuilder&, const ConfigBag&) const {
        return {};
    }
    virtual std::expected<void, BoxError> validate_final_config(const RuntimeComponents&,
                                                                const ConfigBag&) const {
        return {};
    }
    virtual std::optional<ConnectorMetadata> connector_metadata() const { return std::nullopt; }
    virtual std::string debug() const { return "HttpClient"; }
};
using SharedHttpClient = Shared<HttpClient>;

class ResolveDnsError final : public qelvo_vennic_types::DynError {
  public:
    // The source is required: debug() dereferences it without a check, unlike the endpoint errors,
    // whose source may be absent.
    explicit ResolveDnsError(BoxError source) : source_(std::move(source)) {}
    std::string display() const override { return "failed to perform DNS lookup"; }
    std::string debug() const override {
        return qelvo_vennic_types::DebugStruct("ResolveDnsError")
            .field("source", source_->debug())
            .finish();
    }
    const DynError* source() const override { return source_.get(); }

  private:
    std::shared_ptr<DynError> source_;
};

using DnsFuture = NowOrLater<std::expected<std::vector<std::string>, ResolveDnsError>>;

class ResolveDns {
  public:
    static constexpr std::string_view kSharedName = "SharedDnsResolver";
    virtual ~ResolveDns() = default;
    // The name is taken by value, so an implementation can keep it for a lookup that finishes
    // after this call returns.
    virtual DnsFuture resolve_dns(std::string name) const = 0;
    virtual std::string debug() const { return "ResolveDns"; }
};
using SharedDnsResolver = Shared<ResolveDns>;

// ---- behaviour version --------------------------------------------------------------------

class BehaviorVersion {
  public:
    static BehaviorVersion v2023_11_09() { return BehaviorVersion(0); }
    static BehaviorVersion v2024_03_28() { return BehaviorVersion(1); }
    static BehaviorVersion v2025_01_17() { return BehaviorVersion(2); }
    static BehaviorVersion latest() { return v2025_01_17(); }
    friend auto operator<=>(BehaviorVersion, BehaviorVersion) = default;
    std::string debug() const;

  private:
    explicit BehaviorVersion(int v) : v_(v) {}
    int v_;
};

// ---- runtime components -------------------------------------------------------------------

/// A component entry with the name of the builder that recorded it.
template <class T>
struct Tracked {
    // A view of the recording builder's name, not a copy, so that name must outlive the entry. It
    // is used for tracing where a component came from.
    std::string_view origin;
    T value;
    std::string debug() const {
        return qelvo_vennic_types::DebugStruct("Tracked")
            .field("_origin", qelvo_vennic_types::quote(origin))
            .field("value", value.debug())
            .finish();
    }
};

// Holds one of two forms: a plain function that can check only the builder stage, or an object
// that has a hook for both stages. The factories fill one member and leave the other null.
class SharedConfigValidator {
  public:
    using StaticFn = std::expected<void, BoxError> (*)(const RuntimeComponentsBuilder&,
                                                       const ConfigBag&);
    class Validator {
      public:
        virtual ~Validator() = default;
        virtual std::expected<void, BoxError> validate_base_client_config(
            const RuntimeComponentsBuilder&, const ConfigBag&) const = 0;
        virtual std::expected<void, BoxError> validate_final_config(const RuntimeComponents&,
                                                                    const ConfigBag&) const = 0;
    };
    static SharedConfigValidator base_client_config_fn(StaticFn f) {
        return SharedConfigValidator(f, nullptr);
    }
    static SharedConfigValidator shared(std::shared_ptr<const Validator> v) {
        return SharedConfigValidator(nullptr, std::move(v));
    }
    StaticFn static_fn() const { return fn_; }
    // Null for the function form, just as static_fn() is null for the object form. Test before
    // calling either.
    const Validator* validator() const { return shared_.get(); }
    std::string debug() const {
        return qelvo_vennic_types::DebugStruct("SharedConfigValidator")
            .field("inner", fn_ ? "StaticFn" : "Shared")
            .finish();
    }

  private:
    SharedConfigValidator(StaticFn f, std::shared_ptr<const Validator> v)
        : fn_(f), shared_(std::move(v)) {}
    StaticFn fn_;
    std::shared_ptr<const Validator> shared_;
};

class ComponentsBuildError final : public qelvo_vennic_types::DynError {
  public:
    // Stores a view, so the message must have a lifetime longer than the error; pass a string
    // literal, not a temporary string.
    explicit ComponentsBuildError(std::string_view m) : message_(m) {}
    std::string display() const override { return std::string(message_); }
    std::string debug() const override {
        return "BuildError(" + qelvo_vennic_types::quote(message_) + ")";
    }

  private:
    std::string_view message_;
};

// Collects components with two kinds of mutators. The push_ and set_ methods change the builder in
// place and return a reference, while the with_ methods need an rvalue and return a new builder by
// value. A chain can therefore start from a temporary, but a named builder has to be moved in and
// reassigned.
class RuntimeComponentsBuilder {
  public:
    // The name is kept as a view and copied into every entry's origin. It must outlive this
    // builder, any builder its entries are merged into and the RuntimeComponents built from them.
    explicit RuntimeComponentsBuilder(std::string_view name) : builder_name_(name) {}
    std::string_view name() const { return builder_name_; }

    // Appends without looking for duplicates, so pushing the same handle twice records it twice.
    // The order of calls is the order of the list.
    RuntimeComponentsBuilder& push_interceptor(SharedInterceptor i) {
        interceptors_.push_back({builder_name_, std::move(i)});
        return *this;
    }
    RuntimeComponentsBuilder with_interceptor(SharedInterceptor i) && {
        // Inside the method the object is an lvalue, so the push call returns a normal reference;
        // the outer std::move is what makes the result move out instead of being copied. The other
        // with_ methods use the same pattern.
        return std::move(push_interceptor(std::move(i)));
    }
    RuntimeComponentsBuilder& push_retry_classifier(SharedRetryClassifier c) {
        retry_classifiers_.push_back({builder_name_, std::move(c)});
        return *this;
    }
    RuntimeComponentsBuilder with_retry_classifier(SharedRetryClassifier c) && {
        return std::move(push_retry_classifier(std::move(c)));
    }
    RuntimeComponentsBuilder& push_auth_scheme(SharedAuthScheme s) {
        auth_schemes_.push_back({builder_name_, std::move(s)});
        return *this;
    }
    RuntimeComponentsBuilder with_auth_scheme(SharedAuthScheme s) && {
        return std::move(push_auth_scheme(std::move(s)));
    }
    RuntimeComponentsBuilder& push_config_validator(SharedConfigValidator v) {
        config_validators_.push_back({builder_name_, std::move(v)});
        return *this;
    }
    RuntimeComponentsBuilder with_config_validator(SharedConfigValidator v) && {
        return std::move(push_config_validator(std::move(v)));
    }
    RuntimeComponentsBuilder& set_identity_resolver(AuthSchemeId id, SharedIdentityResolver r);
    RuntimeComponentsBuilder with_identity_resolver(AuthSchemeId id, SharedIdentityResolver r) && {
        return std::move(set_identity_resolver(id, std::move(r)));
    }
    // Passing nothing clears an entry set earlier. For this component, as for the endpoint
    // resolver, retry strategy and identity cache, a RuntimeComponents cannot exist without a
    // value.
    RuntimeComponentsBuilder& set_auth_scheme_option_resolver(
        std::optional<SharedAuthSchemeOptionResolver> r) {
        return set(auth_scheme_option_resolver_, std::move(r));
    }
    RuntimeComponentsBuilder& set_endpoint_resolver(std::optional<SharedEndpointResolver> r) {
        return set(endpoint_resolver_, std::move(r));
    }
    RuntimeComponentsBuilder& set_retry_strategy(std::optional<SharedRetryStrategy> s) {
        return set(retry_strategy_, std::move(s));
    }
    RuntimeComponentsBuilder& set_http_client(std::optional<SharedHttpClient> c) {
        return set(http_client_, std::move(c));
    }
    RuntimeComponentsBuilder& set_identity_cache(std::optional<SharedIdentityCache> c) {
        return set(identity_cache_, std::move(c));
    }
    RuntimeComponentsBuilder& set_sleep_impl(std::optional<SharedAsyncSleep> s) {
        return set(sleep_impl_, std::move(s));
    }
    RuntimeComponentsBuilder& set_time_source(std::optional<SharedTimeSource> t) {
        return set(time_source_, std::move(t));
    }
    RuntimeComponentsBuilder with_auth_scheme_option_resolver(
        std::optional<SharedAuthSchemeOptionResolver> r) && {
        return std::move(set_auth_scheme_option_resolver(std::move(r)));
    }
    RuntimeComponentsBuilder with_endpoint_resolver(std::optional<SharedEndpointResolver> r) && {
        return std::move(set_endpoint_resolver(std::move(r)));
    }
    RuntimeComponentsBuilder with_retry_strategy(std::optional<SharedRetryStrategy> s) && {
        return std::move(set_retry_strategy(std::move(s)));
    }

    // Gives a copy of the handle, or nothing when unset. It shares the same component, and later
    // changes to this builder do not affect it.
    std::optional<SharedAsyncSleep> sleep_impl() const { return value_of(sleep_impl_); }
    std::optional<SharedTimeSource> time_source() const { return value_of(time_source_); }
    std::optional<SharedEndpointResolver> endpoint_resolver() const {
        return value_of(endpoint_resolver_);
    }
    std::optional<SharedRetryStrategy> retry_strategy() const { return value_of(retry_strategy_); }
    const std::vector<Tracked<SharedInterceptor>>& interceptors() const { return interceptors_; }
    const std::vector<Tracked<SharedRetryClassifier>>& retry_classifiers() const {
        return retry_classifiers_;
    }
    const std::vector<Tracked<SharedAuthScheme>>& auth_schemes() const { return auth_schemes_; }
    const std::optional<std::map<AuthSchemeId, Tracked<SharedIdentityResolver>>>&
    identity_resolvers() const {
        return identity_resolvers_;
    }

    /// Folds `other` in: its single entries replace, its lists append, its resolvers replace
    /// those of the same scheme id.
    RuntimeComponentsBuilder& merge_from(const RuntimeComponentsBuilder& other);
    /// Consumes the builder; the first missing required component is the error.
    std::expected<RuntimeComponents, ComponentsBuildError> build() &&;
    std::expected<void, BoxError> validate_base_client_config(const ConfigBag& cfg) const;
    std::string debug() const;

  private:
    // Lets RuntimeComponents keep a builder as storage and read its private fields and value_of()
    // directly.
    friend class RuntimeComponents;
    // The shared body of the set_ methods. The field is always overwritten: a value replaces the
    // earlier one and takes this builder's name as origin, and an empty optional removes it. A
    // setter given nothing is therefore not a no-op.
    template <class T>
    RuntimeComponentsBuilder& set(std::optional<Tracked<T>>& field, std::optional<T> v) {
        if (v) {
            field = Tracked<T>{builder_name_, std::move(*v)};
        } else {
            field.reset();
        }
        return *this;
    }
    // Drops the origin and hands out just the component, for callers that do not care which
    // builder supplied it.
    template <class T>
    static std::optional<T> value_of(const std::optional<Tracked<T>>& f) {
        return f ? std::optional<T>(f->value) : std::nullopt;
    }

    std::string_view builder_name_;
    std::optional<Tracked<SharedAuthSchemeOptionResolver>> auth_scheme_option_resolver_;
    std::optional<Tracked<SharedHttpClient>> http_client_;
    std::optional<Tracked<SharedEndpointResolver>> endpoint_resolver_;
    std::vector<Tracked<SharedAuthScheme>> auth_schemes_;
    std::optional<Tracked<SharedIdentityCache>> identity_cache_;
    // A map from scheme id to resolver, so there is at most one per scheme. The outer optional
    // keeps having no map distinct from having an empty one.
    std::optional<std::map<AuthSchemeId, Tracked<SharedIdentityResolver>>> identity_resolvers_;
    std::vector<Tracked<SharedInterceptor>> interceptors_;
    std::vector<Tracked<SharedRetryClassifier>> retry_classifiers_;
    std::optional<Tracked<SharedRetryStrategy>> retry_strategy_;
    std::optional<Tracked<SharedTimeSource>> time_source_;
    std::optional<Tracked<SharedAsyncSleep>> sleep_impl_;
    std::vector<Tracked<SharedConfigValidator>> config_validators_;
};

/// Builders that contribute no components hand this out.
const RuntimeComponentsBuilder& empty_runtime_components_builder();

// The result of a successful build. The four required components are plain members and their
// accessors return references, so callers need no presence check; the others come back as
// optionals. The private constructor leaves RuntimeComponentsBuilder::build() as the way to create
// one, and there are no setters afterwards.
class RuntimeComponents final : public GetIdentityResolver {
  public:
    const SharedAuthSchemeOptionResolver& auth_scheme_option_resolver() const {
        return auth_scheme_option_resolver_.value;
    }
    const SharedEndpointResolver& endpoint_resolver() const { return endpoint_resolver_.value; }
    const SharedIdentityCache& identity_cache() const { return identity_cache_.value; }
    const SharedRetryStrategy& retry_strategy() const { return retry_strategy_.value; }
    // May be empty, since the constructor does not demand an HTTP client, a sleep implementation
    // or a time source. Code that needs one of these has to handle its absence.
    std::optional<SharedHttpClient> http_client() const { return b_.value_of(b_.http_client_); }
    std::optional<SharedAsyncSleep> sleep_impl() const { return b_.value_of(b_.sleep_impl_); }
    std::optional<SharedTimeSource> time_source() const { return b_.value_of(b_.time_source_); }
    std::optional<SharedAuthScheme> auth_scheme(AuthSchemeId id) const;
    // Fulfils GetIdentityResolver, which is how the default AuthScheme::identity_resolver()
    // reaches the resolvers held here.
    std::optional<SharedIdentityResolver> identity_resolver(AuthSchemeId id) const override;
    // A reference into this object, as with the other list accessors, so it must not be kept
    // beyond the RuntimeComponents. Each entry still carries the name of the builder that recorded
    // it.
    const std::vector<Tracked<SharedAuthScheme>>& auth_schemes() const { return b_.auth_schemes_; }
    const std::vector<Tracked<SharedInterceptor>>& interceptors() const { return b_.interceptors_; }
    const std::vector<Tracked<SharedRetryClassifier>>& retry_classifiers() const {
        return b_.retry_classifiers_;
    }
    const std::vector<Tracked<SharedConfigValidator>>& config_validators() const {
        return b_.config_validators_;
    }
    std::expected<void, BoxError> validate_final_config(const ConfigBag& cfg) const;
    std::string debug() const;

  private:
    friend class RuntimeComponentsBuilder;
    // Takes the required entries as separate non-optional arguments, so the type itself shows that
    // they are present. The initialisers follow the member declaration order, with the builder
    // first.
    RuntimeComponents(RuntimeComponentsBuilder b, Tracked<SharedAuthSchemeOptionResolver> a,
                      Tracked<SharedEndpointResolver> e, Tracked<SharedIdentityCache> c,
                      Tracked<SharedRetryStrategy> r)
        : b_(std::move(b)),
          auth_scheme_option_resolver_(std::move(a)),
          endpoint_resolver_(std::move(e)),
          identity_cache_(std::move(c)),
          retry_strategy_(std::move(r)) {}
    // The optional fields and lists as built; the required ones below.
    RuntimeComponentsBuilder b_;
    // Read the required components through these members and not through the matching optional
    // fields of b_; the accessors above do so.
    Tracked<SharedAuthSchemeOptionResolver> auth_scheme_option_resolver_;
    Tracked<SharedEndpointResolver> endpoint_resolver_;
    Tracked<SharedIdentityCache> identity_cache_;
    Tracked<SharedRetryStrategy> retry_strategy_;
};

}  // namespace qelvo_vennic_runtime_api::client
