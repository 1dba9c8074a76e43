#pragma once
// The request pipeline: one operation from its input to its output, with its hooks, attempt
// loop and time limits.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qelvo_vennic_runtime_api/runtime_plugin.hpp"

namespace qelvo_vennic_runtime::client::orchestrator {

using namespace qelvo_vennic_runtime_api::client;
namespace http = qelvo_vennic_runtime_api::http;
using qelvo_vennic_runtime_api::client::runtime_plugin::RuntimePlugins;
using qelvo_vennic_types::BoxError;
using qelvo_vennic_types::Bytes;
using qelvo_vennic_types::ConfigBag;
using qelvo_vennic_types::Duration;

/// Where the pipeline stops: at the end, or with the signed request before transmission.
enum class StopPoint { None, BeforeTransmit };

/// Names the running operation.
struct Metadata {
    static constexpr std::string_view type_name =
        "qelvo_vennic_runtime_api::client::orchestrator::Metadata";
    std::string operation;
    std::string service;
    std::string debug() const;
};

/// Whether the request body is loaded into memory before the attempts.
struct LoadedRequestBody {
    static constexpr std::string_view type_name =
        "qelvo_vennic_runtime::client::orchestrator::LoadedRequestBody";
    enum class State { NotNeeded, Requested, Loaded };
    State state = State::NotNeeded;
    std::optional<Bytes> bytes;
    static LoadedRequestBody requested() { return {State::Requested, std::nullopt}; }
    std::string debug() const;
};

using qelvo_vennic_runtime_api::client::RequestAttempts;

/// Marks an operation whose response carries secrets.
struct SensitiveOutput {
    static constexpr std::string_view type_name =
        "qelvo_vennic_runtime::client::orchestrator::SensitiveOutput";
    std::string debug() const { return "SensitiveOutput"; }
};

// ---- time limits --------------------------------------------------------------------------

enum class TimeoutKind { Operation, OperationAttempt };

class MaybeTimeoutError final : public qelvo_vennic_types::DynError {
  public:
    MaybeTimeoutError(TimeoutKind k, Duration d) : kind_(k), duration_(d) {}
    std::string display() const override;
    std::string debug() const override;

  private:
    TimeoutKind kind_;
    Duration duration_;
};

struct MaybeTimeoutConfig {
    std::optional<qelvo_vennic_async::SharedAsyncSleep> sleep_impl;
    std::optional<Duration> timeout;
    TimeoutKind timeout_kind;
    /// The kind's limit of the bag's time limits, when set and a sleep implementation exists.
    static MaybeTimeoutConfig make(const RuntimeComponents& rc, const ConfigBag& cfg,
                                   TimeoutKind kind);
    std::string debug() const;
};

// ---- endpoint and authentication steps ----------------------------------------------------

/// Points the request at the endpoint (with the host prefix) and sets the endpoint's headers.
std::expected<void, BoxError> apply_endpoint(http::Request& request, const Endpoint& endpoint,
                                             const std::optional<EndpointPrefix>& prefix);

class StaticUriEndpointResolver final : public ResolveEndpoint {
  public:
    explicit StaticUriEndpointResolver(std::string endpoint) : endpoint_(std::move(endpoint)) {}
    EndpointFuture resolve_endpoint(const EndpointResolverParams& params) const override;
    std::string debug() const override;

  private:
    std::string endpoint_;
};

enum class ExploreOutcome : std::uint8_t {
    NotExplored,
    NoAuthScheme,
    NoIdentityResolver,
    MissingEndpointConfig
};

/// The auth scheme options passed over, and why; at most seven are recorded.
class ExploredList {
  public:
    void push(AuthSchemeId id, ExploreOutcome result);
    std::size_t size() const { return count_; }
    bool truncated() const { return truncated_; }
    std::pair<AuthSchemeId, ExploreOutcome> at(std::size_t i) const { return items_[i]; }
    std::string debug() const;

  private:
    std::array<std::pair<AuthSchemeId, ExploreOutcome>, 8> items_{};
    std::size_t count_ = 0;
    bool truncated_ = false;
};

class NoMatchingAuthSchemeError final : public qelvo_vennic_types::DynError {
  public:
    explicit NoMatchingAuthSchemeError(ExploredList l) : explored_(l) {}
    std::string display() const override;
    std::string debug() const override {
        return "NoMatchingAuthSchemeError(" + explored_.debug() + ")";
    }

  private:
    ExploredList explored_;
};

class AuthOrchestrationError final : public qelvo_vennic_types::DynError {
  public:
    static AuthOrchestrationError missing_endpoint_config() {
        return AuthOrchestrationError(std::nullopt);
    }
    static AuthOrchestrationError bad_auth_scheme_endpoint_config(std::string m) {
        return AuthOrchestrationError(std::move(m));
    }
    bool is_missing_endpoint_config() const { return !message_; }
    std::string display() const override {
        return message_ ? *message_ : "missing endpoint config";
    }
    std::string debug() const override;

  private:
    explicit AuthOrchestrationError(std::optional<std::string> m) : message_(std::move(m)) {}
    std::optional<std::string> message_;
};

std::expected<AuthSchemeEndpointConfig, AuthOrchestrationError> extract_endpoint_auth_scheme_config(
    const Endpoint& endpoint, AuthSchemeId scheme_id);

/// Logs the read response body at TRACE, redacted for secret outputs.
void log_response_body(const http::Response& response, const ConfigBag& cfg);

// ---- components of hand-built operations --------------------------------------------------

class NeverRetryStrategy final : public RetryStrategy {
  public:
    std::expected<AttemptDecision, BoxError> should_attempt_initial_request(
        const RuntimeComponents&, const ConfigBag&) const override {
        return AttemptDecision::attempt_now();
    }
    std::expected<AttemptDecision, BoxError> should_attempt_retry(const InterceptorContext&,
                                                                  const RuntimeComponents&,
                                                                  const ConfigBag&) const override {
        return AttemptDecision::do_not_attempt();
    }
    std::string debug() const override { return "NeverRetryStrategy"; }
};

/// The identity of an unauthenticated request.
struct NoAuthIdentity {
    std::string debug() const { return "NoAuthIdentity"; }
};
class NoAuthIdentityResolver final : public ResolveIdentity {
  public:
    IdentityFuture resolve_identity(const RuntimeComponents&, const ConfigBag&) const override {
        return IdentityFuture::ready(Identity(NoAuthIdentity{}, std::nullopt));
    }
    std::string debug() const override { return "NoAuthIdentityResolver"; }
};

inline constexpr AuthSchemeId kNoAuthSchemeId{"no_auth"};

class NoAuthSigner final : public Sign {
  public:
    std::expected<void, BoxError> sign_http_request(http::Request&, const Identity&,
                                                    AuthSchemeEndpointConfig,
                                                    const RuntimeComponents&,
                                                    const ConfigBag&) const override {
        return {};
    }
    std::string debug() const override { return "NoAuthSigner"; }
};
class NoAuthScheme final : public AuthScheme {
  public:
    AuthSchemeId scheme_id() const override { return kNoAuthSchemeId; }
    const Sign& signer() const override { return signer_; }
    std::string debug() const override { return "NoAuthScheme"; }

  private:
    NoAuthSigner signer_;
};

/// Makes the no-auth scheme and its identity resolver available to a client; the builder is
/// prepared once and handed out whatever the current components are.
class NoAuthRuntimePlugin final : public runtime_plugin::RuntimePlugin {
  public:
    NoAuthRuntimePlugin() : components_("NoAuthRuntimePlugin") {
        components_.set_identity_resolver(kNoAuthSchemeId,
                                          SharedIdentityResolver(NoAuthIdentityResolver()));
        components_.push_auth_scheme(SharedAuthScheme(NoAuthScheme()));
    }
    RuntimeComponentsBuilder runtime_components(const RuntimeComponentsBuilder&) const override {
        return components_;
    }
    std::string debug() const override {
        return qelvo_vennic_types::DebugStruct("NoAuthRuntimePlugin")
            .field("components", components_.debug())
            .finish();
    }

  private:
    RuntimeComponentsBuilder components_;
};

// ---- entry --------------------------------------------------------------------------------

/// Applies the plugins: the bag's layers, the merged components, the merged time limits.
std::expected<RuntimeComponents, BoxError> apply_configuration(InterceptorContext& ctx,
                                                               ConfigBag& cfg,
                                                               const RuntimePlugins& plugins);

/// Runs one operation. A returned context is never failed: it holds the output (or, with
/// BeforeTransmit, the signed request).
boost::asio::awaitable<std::expected<InterceptorContext, SdkError<Error, http::Response>>>
invoke_with_stop_point(std::string service_name, std::string operation_name, Input input,
                       RuntimePlugins plugins, StopPoint stop_point);

}  // namespace qelvo_vennic_runtime::client::orchestrator

namespace qelvo_vennic_runtime::client::endpoint {

/// Merges an endpoint URI (with an optional host prefix) into `uri`, keeping the URI's own
/// path and query after the endpoint's path; `uri` is replaced only on success.
std::expected<void, qelvo_vennic_runtime_api::client::InvalidEndpointError> apply_endpoint(
    qelvo_vennic_runtime_api::http::Uri& uri, const qelvo_vennic_runtime_api::http::Uri& endpoint,
    const std::optional<qelvo_vennic_runtime_api::client::EndpointPrefix>& prefix);

}  // namespace qelvo_vennic_runtime::client::endpoint
