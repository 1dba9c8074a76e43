// The HSM management service client: its configuration and builder (from the shared SDK
// configuration), endpoint parameters and rules, and the DescribeClusters operation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qelvo_config/sdk_config.hpp"
#include "qelvo_sdk_kestrionv2/endpoint_lib.hpp"
#include "qelvo_sdk_kestrionv2/error.hpp"
#include "qelvo_sdk_kestrionv2/types.hpp"
#include "qelvo_types/client_settings.hpp"
#include "qelvo_vennic_runtime_api/result.hpp"
#include "qelvo_vennic_runtime_api/runtime_plugin.hpp"

namespace qelvo_sdk_kestrionv2 {

namespace api = qelvo_vennic_runtime_api::client;

namespace config {

/// Typed items the client keeps in its configuration layer.
struct RegionItem {
    static constexpr std::string_view type_name = "qelvo_types::region::Region";
    std::string region;
    std::string debug() const { return "Region(" + qelvo_vennic_types::quote(region) + ")"; }
};
using qelvo_types::EndpointUrl;
using qelvo_types::UseDualStack;
using qelvo_types::UseFips;

class Config;

/// What tells one service client's frame from another's: the same builder, configuration and
/// plugins serve the management service and the token service.
struct ServiceIdentity {
    std::string_view service_id;    // API metadata, retry partition, operation metadata
    std::string_view version;       // API metadata
    std::string_view signing_name;  // version-4 signing
    std::string_view layer_name;    // the frozen configuration layer
    /// The service's endpoint rules over its own copy of the partition table.
    api::SharedEndpointResolver (*endpoint_resolver)();
};
const ServiceIdentity& kestrionv2_identity();

class Builder {
  public:
    Builder() : Builder(kestrionv2_identity()) {}
    explicit Builder(const ServiceIdentity& identity);
    /// Takes over the shared configuration's region, flags, endpoint URL, retry, time-out and
    /// stalled-stream settings, credentials, HTTP client, sleep, time source, identity cache,
    /// application name and behaviour version.
    static Builder from(const qelvo_config::SdkConfig& sdk,
                        const ServiceIdentity& identity = kestrionv2_identity());
    Builder& set_region(std::optional<qelvo_config::Region> region);
    /// Used unchanged as the endpoint of every request.
    Builder& set_endpoint_url(std::optional<std::string> url);
    /// Unset settings of the new value are filled from the one held.
    Builder& set_timeout_config(std::optional<qelvo_vennic_types::TimeoutConfig> timeouts);
    Builder& set_behavior_version(std::optional<api::BehaviorVersion> v);
    Config build() &&;

  private:
    friend class Config;
    friend void add_override_plugins(api::runtime_plugin::RuntimePlugins& plugins,
                                     Builder override_builder);
    const ServiceIdentity* identity_;
    qelvo_vennic_types::CloneableLayer config_;
    api::RuntimeComponentsBuilder runtime_components_;
    std::vector<api::runtime_plugin::SharedRuntimePlugin> runtime_plugins_;
    std::optional<api::BehaviorVersion> behavior_version_;
};

class Config {
  public:
    Config(const Config& o)
        : identity_(o.identity_),
          config_(o.config_),
          cloneable_(o.cloneable_.clone()),
          runtime_components_(o.runtime_components_),
          runtime_plugins_(o.runtime_plugins_),
          behavior_version_(o.behavior_version_) {}
    Config(Config&&) noexcept = default;
    const qelvo_vennic_types::FrozenLayer& layer() const { return config_; }
    std::optional<std::string> region() const;
    const api::RuntimeComponentsBuilder& runtime_components() const { return runtime_components_; }
    const std::vector<api::runtime_plugin::SharedRuntimePlugin>& runtime_plugins() const {
        return runtime_plugins_;
    }
    std::optional<api::BehaviorVersion> behavior_version() const { return behavior_version_; }
    const ServiceIdentity& identity() const { return *identity_; }

  private:
    friend class Builder;
    Config(const ServiceIdentity* identity, qelvo_vennic_types::FrozenLayer config,
           qelvo_vennic_types::CloneableLayer cloneable, api::RuntimeComponentsBuilder components,
           std::vector<api::runtime_plugin::SharedRuntimePlugin> plugins,
           std::optional<api::BehaviorVersion> version);
    const ServiceIdentity* identity_;
    qelvo_vennic_types::FrozenLayer config_;
    qelvo_vennic_types::CloneableLayer cloneable_;
    api::RuntimeComponentsBuilder runtime_components_;
    std::vector<api::runtime_plugin::SharedRuntimePlugin> runtime_plugins_;
    std::optional<api::BehaviorVersion> behavior_version_;
};

/// The retry partition clients of one service and region share.
std::string retry_partition_name(const Config& config);

/// The client-level plugins of a configuration: the runtime's defaults, the configuration's own
/// layer and components, the service's components, no-auth, and the configuration's plugins.
/// Stops the program with "Invalid client configuration: " and the reason when they cannot work.
api::runtime_plugin::RuntimePlugins client_plugins(const Config& conf);

/// A per-request configuration override: its own plugins, then its layer (signed for its region
/// when it names one) and components, as operation plugins that shadow the client's for that
/// request only.
void add_override_plugins(api::runtime_plugin::RuntimePlugins& plugins, Builder override_builder);

/// An operation's authentication options, in preference order.
api::runtime_plugin::SharedRuntimePlugin default_auth_options_plugin(
    std::vector<api::AuthSchemeId> ids);

/// Fills the endpoint parameters of `Params` type from the configuration, before anything else
/// of the request runs, for an operation whose input is `Input`.
api::SharedInterceptor endpoint_params_interceptor(
    std::string name, std::string downcast_error, std::function<bool(const api::Input&)> is_input,
    std::function<api::EndpointResolverParams(const qelvo_vennic_types::ConfigBag&)> params);

namespace endpoint {

struct Params {
    std::optional<std::string> region;
    bool use_dual_stack = false;
    bool use_fips = false;
    std::optional<std::string> endpoint;
    std::string debug() const;
};

/// The rule tree: a custom endpoint, else the region's partition and the two flags.
std::expected<qelvo_vennic_types::Endpoint, api::ResolveEndpointError> resolve_endpoint(
    const Params& params, endpoint_lib::DiagnosticCollector& collector,
    const endpoint_lib::PartitionResolver& partitions);

/// The client's endpoint resolver over its own copy of the partition table.
class DefaultResolver final : public api::ResolveEndpoint {
  public:
    explicit DefaultResolver(endpoint_lib::PartitionResolver partitions)
        : partitions_(std::move(partitions)) {}
    api::EndpointFuture resolve_endpoint(const api::EndpointResolverParams& params) const override;
    std::string debug() const override;

  private:
    endpoint_lib::PartitionResolver partitions_;
};

/// The service's domain in the partitions "qelvo" and "qelvo-us-gov".
inline constexpr std::string_view kServiceDomain = "api.qelvo.example";

/// The rules the service clients share, with a service's own host labels: a custom endpoint
/// (refused with FIPS or dual-stack), else "https://LABEL.REGION.SUFFIX" in the region's
/// partition, LABEL `fips` with FIPS and SUFFIX the dual-stack one with dual-stack, each refused
/// where the partition lacks it. A service's exceptions answer first where they give a URL: for
/// FIPS alone, and for neither flag.
struct SharedRules {
    std::string plain, fips;  // host labels before the region
    std::function<std::optional<std::string>(const endpoint_lib::ResolvedPartition&,
                                             const std::string& region)>
        fips_exception;
    std::function<std::optional<qelvo_vennic_types::Endpoint>(
        const endpoint_lib::ResolvedPartition&, const std::string& region)>
        plain_exception;
};

/// `debug` describes the parameters in the refusal that no rule matched.
std::expected<qelvo_vennic_types::Endpoint, api::ResolveEndpointError> resolve_shared(
    const SharedRules& rules, const std::optional<std::string>& region, bool use_fips,
    bool use_dual_stack, const std::optional<std::string>& endpoint,
    const std::function<std::string()>& debug, endpoint_lib::DiagnosticCollector& collector,
    const endpoint_lib::PartitionResolver& partitions);

template <class P>
std::expected<qelvo_vennic_types::Endpoint, api::ResolveEndpointError> resolve_shared(
    const SharedRules& rules, const P& params, endpoint_lib::DiagnosticCollector& collector,
    const endpoint_lib::PartitionResolver& partitions) {
    return resolve_shared(
        rules, params.region, params.use_fips, params.use_dual_stack, params.endpoint,
        [&] { return params.debug(); }, collector, partitions);
}

/// A resolver's answer: an error carries the collector's last reason as its source.
api::EndpointFuture endpoint_future(
    std::expected<qelvo_vennic_types::Endpoint, api::ResolveEndpointError> resolved,
    endpoint_lib::DiagnosticCollector& collector);

/// A resolver's answer for parameters of type `P`, resolved by `resolve(params, collector)`.
template <class P, class Resolve>
api::EndpointFuture resolve_params(const api::EndpointResolverParams& params, Resolve resolve) {
    const auto* p = params.params.downcast_ref<P>();
    if (!p)
        return api::EndpointFuture::ready(std::unexpected(
            qelvo_vennic_types::box_message("params of expected type was not present")));
    endpoint_lib::DiagnosticCollector collector;
    auto resolved = resolve(*p, collector);
    return endpoint_future(std::move(resolved), collector);
}

}  // namespace endpoint

}  // namespace config

namespace operation::describe_clusters {

struct DescribeClustersInput {
    std::optional<std::map<std::string, std::vector<std::string>>> filters;
    std::optional<std::string> next_token;
    std::optional<std::int32_t> max_results;
    std::string debug() const;
};

struct DescribeClustersOutput {
    std::optional<std::vector<types::Cluster>> clusters;
    std::optional<std::string> next_token;
    std::optional<std::string> request_id;
    std::string debug() const;
};

}  // namespace operation::describe_clusters

namespace protocol_serde {

std::string ser_describe_clusters_input(
    const operation::describe_clusters::DescribeClustersInput& input);
std::expected<operation::describe_clusters::DescribeClustersOutput,
              operation::describe_clusters::DescribeClustersError>
de_describe_clusters_http_response(std::uint16_t status,
                                   const qelvo_vennic_runtime_api::http::Headers& headers,
                                   std::string_view body);

}  // namespace protocol_serde

namespace client {

using operation::describe_clusters::DescribeClustersError;
using operation::describe_clusters::DescribeClustersInput;
using operation::describe_clusters::DescribeClustersOutput;
using DescribeClustersResult =
    std::expected<DescribeClustersOutput,
                  api::SdkError<DescribeClustersError, qelvo_vennic_runtime_api::http::Response>>;

class Client;

/// What a request builder of a client on this frame holds: the client's handle, the input built
/// so far and the configuration changes for this request only.
template <class Derived, class Handle, class Input>
class FluentBuilderBase {
  public:
    explicit FluentBuilderBase(std::shared_ptr<const Handle> h) : handle_(std::move(h)) {}
    /// Changes the client's configuration for this request only.
    Derived& config_override(config::Builder b) {
        config_override_ = std::make_shared<config::Builder>(std::move(b));
        return static_cast<Derived&>(*this);
    }

  protected:
    std::shared_ptr<const Handle> handle_;
    Input input_;
    std::shared_ptr<config::Builder> config_override_;
};

class DescribeClustersFluentBuilder {
  public:
    DescribeClustersFluentBuilder& set_filters(
        std::optional<std::map<std::string, std::vector<std::string>>> filters) {
        input_.filters = std::move(filters);
        return *this;
    }
    DescribeClustersFluentBuilder& set_next_token(std::optional<std::string> token) {
        input_.next_token = std::move(token);
        return *this;
    }
    DescribeClustersFluentBuilder& set_max_results(std::optional<std::int32_t> n) {
        input_.max_results = n;
        return *this;
    }
    /// Changes the client's configuration for this request only.
    DescribeClustersFluentBuilder& config_override(config::Builder b) {
        config_override_ = std::make_shared<config::Builder>(std::move(b));
        return *this;
    }
    /// Runs the request through signing, endpoint resolution, retries and HTTPS.
    /// The builder's input is used up.
    boost::asio::awaitable<DescribeClustersResult> send();

    struct Handle;

  private:
    friend class Client;
    explicit DescribeClustersFluentBuilder(std::shared_ptr<const Handle> h)
        : handle_(std::move(h)) {}
    std::shared_ptr<const Handle> handle_;
    DescribeClustersInput input_;
    std::shared_ptr<config::Builder> config_override_;
};

class Client {
  public:
    /// Stops the program with "Invalid client configuration: " and the reason when the
    /// configuration cannot work (no behaviour version, for one).
    static Client from_conf(config::Config conf);
    DescribeClustersFluentBuilder describe_clusters() const {
        return DescribeClustersFluentBuilder(handle_);
    }
    const config::Config& config() const;

  private:
    explicit Client(std::shared_ptr<const DescribeClustersFluentBuilder::Handle> h)
        : handle_(std::move(h)) {}
    std::shared_ptr<const DescribeClustersFluentBuilder::Handle> handle_;
};

}  // namespace client

using client::Client;

}  // namespace qelvo_sdk_kestrionv2
