/*
 * Builds a client for the cluster management service and sends its DescribeClusters call. A
 * Builder gathers settings into a layer and a set of components, build() freezes them into a
 * Config, and client_plugins() turns that into the plugin list held by the client's shared handle,
 * panicking if the configuration does not validate. Each send copies that list, adds the
 * operation's plugin and any per-call override, and invokes the operation. The serializer then
 * writes the JSON request, the endpoint rules choose a URL from region, flags and custom endpoint,
 * and the reply is read into an output or an error according to its status.
 */
#include "qelvo_sdk_kestrionv2/client.hpp"
#include "qelvo_runtime/auth.hpp"
#include "qelvo_runtime/interceptors.hpp"
#include "qelvo_runtime/user_agent.hpp"
#include "qelvo_sdk_kestrionv2/json_read.hpp"
#include "qelvo_sdk_kestrionv2/operation_frame.hpp"
#include "qelvo_vennic_client_runtime/connection_poisoning.hpp"
#include "qelvo_vennic_client_runtime/retries.hpp"
#include "qelvo_vennic_client_runtime/stalled_stream_protection.hpp"
#include "qelvo_vennic_json/serialize.hpp"
#include "qelvo_vennic_runtime/operation.hpp"
#include "qelvo_vennic_runtime_api/sdk_feature.hpp"

namespace qelvo_sdk_kestrionv2 {

namespace types_ = qelvo_vennic_types;
namespace vhttp = qelvo_vennic_runtime_api::http;
namespace op = qelvo_vennic_runtime::client::orchestrator;
namespace de = qelvo_vennic_json::deserialize;
using api::runtime_plugin::SharedRuntimePlugin;
using api::runtime_plugin::StaticRuntimePlugin;
using operation::describe_clusters::DescribeClustersError;
using operation::describe_clusters::DescribeClustersInput;
using operation::describe_clusters::DescribeClustersOutput;
using operation_frame::header_request_id;
using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::quote;

namespace {

// This id is shared by the operation metadata, the user agent metadata, the retry partition name
// and the lookup of service-specific settings, so changing it affects all of them.
constexpr std::string_view kServiceId = "kestrionv2";
constexpr std::string_view kModule = "qelvo_sdk_kestrionv2::endpoint_lib";
// Builder::from registers the credentials under this id and each send offers it as the only
// default auth option. The two must agree for the credentials to be found.
const api::AuthSchemeId kQSig4{qelvo_runtime::auth::kSchemeId};

// Unset layer items hide what older layers hold; an item marked unset loads as nothing.
template <class T>
const T* item(const qelvo_vennic_types::FrozenLayer& layer) {
    return layer.load<T>();
}

// Returns a copy, so the result does not depend on the layer staying alive.
std::optional<std::string> opt_region(const qelvo_vennic_types::FrozenLayer& layer) {
    if (const auto* r = item<config::RegionItem>(layer)) return r->region;
    return std::nullopt;
}

class RetryModeFeatureTrackerInterceptor final : public api::interceptors::Intercept {
  public:
    std::string_view name() const override { return "RetryModeFeatureTrackerInterceptor"; }
    // Without a retry configuration in the bag nothing is recorded, and a mode other than Adaptive
    // counts as Standard. The feature is appended, not put, so that it joins those already
    // recorded.
    api::interceptors::HookResult read_before_serialization(
        const api::interceptors::BeforeSerializationView&, const api::RuntimeComponents&,
        qelvo_vennic_types::ConfigBag& cfg) const override {
        if (const auto* rc = cfg.load<qelvo_vennic_types::RetryConfig>())
            // Records the retry mode among the SDK features the user agent reports.
            cfg.interceptor_state().store_append(
                api::VennicSdkFeature{rc->mode == qelvo_vennic_types::RetryMode::Adaptive
                                          ? api::VennicSdkFeature::Kind::RetryModeAdaptive
                                          : api::VennicSdkFeature::Kind::RetryModeStandard});
        return {};
    }
};

// Service-wide components: endpoint rules, retry classification, the standard interceptors
// and the signing scheme.
class ServiceRuntimePlugin final : public api::runtime_plugin::RuntimePlugin {
  public:
    // The components are assembled once here, when client_plugins() creates the plugin, and are
    // the same for each request of that client.
    explicit ServiceRuntimePlugin(api::SharedEndpointResolver resolver)
        : components_("ServiceRuntimePlugin") {
        using namespace qelvo_runtime;
        components_.set_endpoint_resolver(std::move(resolver));
        components_.push_interceptor(
            api::SharedInterceptor(qelvo_vennic_runtime::client::http::connection_poisoning::
                                       ConnectionPoisoningInterceptor()));
        components_.push_retry_classifier(api::SharedRetryClassifier(
            qelvo_vennic_runtime::client::retries::classifiers::HttpStatusCodeClassifier()));
        components_.push_interceptor(api::SharedInterceptor(RetryModeFeatureTrackerInterceptor()));
        components_.push_interceptor(
            api::SharedInterceptor(service_clock_skew::ServiceClockSkewInterceptor()));
        components_.push_interceptor(
            api::SharedInterceptor(request_info::RequestInfoInterceptor()));
        components_.push_interceptor(api::SharedInterceptor(user_agent::UserAgentInterceptor()));
        components_.push_interceptor(
            api::SharedInterceptor(invocation_id::InvocationIdInterceptor()));
        components_.push_interceptor(
            api::SharedInterceptor(recursion_detection::RecursionDetectionInterceptor()));
        components_.push_auth_scheme(api::SharedAuthScheme(auth::QSig4AuthScheme()));
    }
    api::runtime_plugin::Order order() const override {
        return api::runtime_plugin::Order::Defaults;
    }
    // Hands out a copy of the builder, so merging it with other plugins' components leaves this
    // plugin unchanged.
    api::RuntimeComponentsBuilder runtime_components(
        const api::RuntimeComponentsBuilder&) const override {
        return components_;
    }
    std::string debug() const override {
        return DebugStruct("ServiceRuntimePlugin")
            .field("config", "None")
            .field("runtime_components", components_.debug())
            .finish();
    }

  private:
    api::RuntimeComponentsBuilder components_;
};

// Offers a fixed list of auth schemes that does not depend on the request. A send passes just the
// kQSig4 id.
class DefaultAuthOptionsPlugin final : public api::runtime_plugin::RuntimePlugin {
  public:
    explicit DefaultAuthOptionsPlugin(std::vector<api::AuthSchemeId> ids)
        : components_("default_auth_options") {
        components_.set_auth_scheme_option_resolver(api::SharedAuthSchemeOptionResolver(
            api::StaticAuthSchemeOptionResolver(std::move(ids))));
    }
    api::runtime_plugin::Order order() const override {
        return api::runtime_plugin::Order::Defaults;
    }
    api::RuntimeComponentsBuilder runtime_components(
        const api::RuntimeComponentsBuilder&) const override {
        return components_;
    }
    std::string debug() const override {
        return DebugStruct("DefaultAuthOptionsPlugin")
            .field("runtime_components", components_.debug())
            .finish();
    }

  private:
    api::RuntimeComponentsBuilder components_;
};

// Fills the endpoint parameters from the configuration before anything else runs.
class EndpointParamsInterceptor final : public api::interceptors::Intercept {
  public:
    // What differs between operations comes in through the two callbacks, so one plain class
    // serves every input type: is_input recognises the type behind the erased input, and params
    // builds the matching endpoint parameters.
    EndpointParamsInterceptor(
        std::string name, std::string downcast_error,
        std::function<bool(const api::Input&)> is_input,
        std::function<api::EndpointResolverParams(const qelvo_vennic_types::ConfigBag&)> params)
        : name_(std::move(name)),
          downcast_error_(std::move(downcast_error)),
          is_input_(std::move(is_input)),
          params_(std::move(params)) {}
    std::string_view name() const override { return name_; }
    api::interceptors::HookResult read_before_execution(
        const api::interceptors::BeforeSerializationView& ctx,
        qelvo_vennic_types::ConfigBag& cfg) const override {
        // The type check comes first. On a mismatch the hook fails with the prepared message and
        // no parameters are stored.
        if (!is_input_(ctx.input()))
            return std::unexpected(qelvo_vennic_types::box_message(downcast_error_));
        // The parameters are computed from the whole bag first and then stored in the interceptor
        // state, where they are at hand when the endpoint is resolved.
        cfg.interceptor_state().store_put(params_(cfg));
        return {};
    }

  private:
    std::string name_, downcast_error_;
    std::function<bool(const api::Input&)> is_input_;
    std::function<api::EndpointResolverParams(const qelvo_vennic_types::ConfigBag&)> params_;
};

// The operation's own plugin: serializer, deserializer, signing settings and classifiers.
SharedRuntimePlugin describe_clusters_plugin() {
    // The braces fill OperationNames by position: operation, service id, log target. The fourth
    // member, signed_request, keeps its default of true, so the plugin also stores the signing
    // configuration.
    return operation_frame::operation_plugin<DescribeClustersInput, DescribeClustersOutput,
                                             DescribeClustersError, config::endpoint::Params>(
        {"DescribeClusters", std::string(kServiceId),
         "qelvo_sdk_kestrionv2::operation::describe_clusters"},
        [](DescribeClustersInput input) -> std::expected<vhttp::Request, types_::BoxError> {
            auto body = protocol_serde::ser_describe_clusters_input(input);
            // Method and path are fixed; it is the x-crvx-target header that tells the service
            // which operation is meant.
            auto req = vhttp::Request::make("POST", "/");
            req.headers_mut().insert("content-type", "application/x-crvx-json-1.1");
            req.headers_mut().insert("x-crvx-target", "TolvarApiService.DescribeClusters");
            // The size has to be read before the body is moved into the request, otherwise it
            // would come from a moved-from string.
            req.headers_mut().insert("content-length", std::to_string(body.size()));
            req.body_mut() = types_::SdkBody::from(std::move(body));
            return req;
        },
        protocol_serde::de_describe_clusters_http_response,
        protocol_serde::de_describe_clusters_http_error);
}

}  // namespace

// ---- configuration ------------------------------------------------------------------------

namespace config {

// Built once on first use and alive until the program ends, which matters because Builder and
// Config keep only a pointer to it. The last member is a factory: client_plugins() calls it to get
// a new endpoint resolver for each client.
const ServiceIdentity& kestrionv2_identity() {
    static const ServiceIdentity identity{
        kServiceId, "1.64.0", "kestrion", "qelvo_sdk_kestrionv2::config::Config", [] {
            return api::SharedEndpointResolver(
                endpoint::DefaultResolver(endpoint_lib::default_partition_resolver(kModule)));
        }};
    return identity;
}

// The interceptor class is local to this source file, so the operation_frame template creates its
// instances through this function.
api::SharedInterceptor endpoint_params_interceptor(
    std::string name, std::string downcast_error, std::function<bool(const api::Input&)> is_input,
    std::function<api::EndpointResolverParams(const qelvo_vennic_types::ConfigBag&)> params) {
    return api::SharedInterceptor(EndpointParamsInterceptor(
        std::move(name), std::move(downcast_error), std::move(is_input), std::move(params)));
}

// Adds a per-call configuration to the plugin list of one request. The override's own plugins go
// in first and its settings last. The builder is taken by value because its parts are moved out.
void add_override_plugins(api::runtime_plugin::RuntimePlugins& plugins, Builder override_builder) {
    for (auto& p : override_builder.runtime_plugins_)
        plugins = std::move(plugins).with_operation_plugin(std::move(p));
    // build() does not run on an override, so the signing region has to follow the region here.
    // Without this step a call that overrides the region would go to the new region's endpoint but
    // be signed for the client's region.
    if (const auto* r = override_builder.config_.load<RegionItem>())
        override_builder.config_.store_put(qelvo_runtime::auth::SigningRegion{r->region});
    plugins = std::move(plugins).with_operation_plugin(SharedRuntimePlugin(
        StaticRuntimePlugin()
            .with_config(std::move(override_builder.config_).freeze())
            .with_runtime_components(std::move(override_builder.runtime_components_))));
}

api::runtime_plugin::SharedRuntimePlugin default_auth_options_plugin(
    std::vector<api::AuthSchemeId> ids) {
    return SharedRuntimePlugin(DefaultAuthOptionsPlugin(std::move(ids)));
}

// Keeps a pointer to the identity, which must therefore outlive the builder and the Config built
// from it.
Builder::Builder(const ServiceIdentity& identity)
    : identity_(&identity),
      config_(std::string(identity.layer_name)),
      runtime_components_("service config") {}

// Translates the shared SDK settings into this service's layer and components. For region, FIPS,
// dual-stack, endpoint and app name an absent value is stored as unset, which hides what older
// layers hold. Absent retry, timeout and stalled-stream settings are left out instead, so the
// defaults that client_plugins() adds still apply.
Builder Builder::from(const qelvo_config::SdkConfig& sdk, const ServiceIdentity& identity) {
    Builder b(identity);
    if (sdk.credentials_provider)
        b.runtime_components_.set_identity_resolver(
            kQSig4, api::SharedIdentityResolver(*sdk.credentials_provider));
    b.set_region(sdk.region);
    if (sdk.use_fips)
        b.config_.store_put(UseFips{*sdk.use_fips});
    else
        b.config_.store_unset<UseFips>();
    if (sdk.use_dual_stack)
        b.config_.store_put(UseDualStack{*sdk.use_dual_stack});
    else
        b.config_.store_unset<UseDualStack>();
    // An endpoint set in code wins; else one set for this service alone; else the shared one.
    std::optional<std::string> endpoint = sdk.endpoint_url;
    // For example, if the shared settings file gives A and the entry for this service gives B, B
    // is used. If A was set in code, the service entry is not even looked up. If the lookup finds
    // nothing, A stays.
    if (sdk.get_origin("endpoint_url").kind != qelvo_config::SettingOrigin::Kind::Programmatic &&
        sdk.service_config)
        if (auto own = sdk.service_config->load_config(
                {std::string(identity.service_id), "endpoint_url", "QELVO_ENDPOINT_URL"}))
            endpoint = std::move(*own);
    // A value still empty here means that no endpoint was configured, and the endpoint rules will
    // build the URL from the region.
    b.set_endpoint_url(std::move(endpoint));
    if (sdk.retry_config) b.config_.store_put(*sdk.retry_config);
    b.set_timeout_config(sdk.timeout_config);
    b.runtime_components_.set_sleep_impl(sdk.sleep_impl);
    b.runtime_components_.set_http_client(sdk.http_client);
    b.runtime_components_.set_time_source(sdk.time_source);
    b.behavior_version_ = sdk.behavior_version;
    if (sdk.stalled_stream_protection_config)
        b.config_.store_put(*sdk.stalled_stream_protection_config);
    if (sdk.identity_cache) b.runtime_components_.set_identity_cache(*sdk.identity_cache);
    if (sdk.app_name)
        b.config_.store_put(qelvo_runtime::user_agent::AppId{sdk.app_name->as_ref()});
    else
        b.config_.store_unset<qelvo_runtime::user_agent::AppId>();
    return b;
}

// Passing nothing hides the region of older layers. build() then stores no signing region, and the
// endpoint rules fail with a missing region unless a custom endpoint is set.
Builder& Builder::set_region(std::optional<qelvo_config::Region> region) {
    if (region)
        config_.store_put(RegionItem{region->as_ref()});
    else
        config_.store_unset<RegionItem>();
    return *this;
}

Builder& Builder::set_endpoint_url(std::optional<std::string> url) {
    if (url)
        config_.store_put(EndpointUrl{std::move(*url)});
    else
        config_.store_unset<EndpointUrl>();
    return *this;
}

// Merges instead of replacing: the new values win, and fields they leave unset are taken from the
// configuration already held. With 3 s connect and 5 s read held, setting only a 10 s read timeout
// gives 3 s connect and 10 s read. Passing nothing changes nothing, unlike the region and endpoint
// setters, which clear their item.
Builder& Builder::set_timeout_config(std::optional<qelvo_vennic_types::TimeoutConfig> timeouts) {
    if (!timeouts) return *this;
    if (const auto* held = config_.layer().load<qelvo_vennic_types::TimeoutConfig>()) {
        auto fill = [](auto& mine, const auto& old) {
            if (mine.is_unset()) mine = old;
        };
        fill(timeouts->connect_timeout, held->connect_timeout);
        fill(timeouts->read_timeout, held->read_timeout);
        fill(timeouts->operation_timeout, held->operation_timeout);
        fill(timeouts->operation_attempt_timeout, held->operation_attempt_timeout);
    }
    // Stored only after the merge, since held points at the entry that this call replaces.
    config_.store_put(std::move(*timeouts));
    return *this;
}

Builder& Builder::set_behavior_version(std::optional<api::BehaviorVersion> v) {
    behavior_version_ = v;
    return *this;
}

// Consumes the builder: its layer, components and plugins are moved into the Config, hence the
// call on an rvalue only.
Config Builder::build() && {
    // A time source that the caller set is kept; the default fills in only when there is none.
    if (!runtime_components_.time_source())
        runtime_components_.set_time_source(qelvo_vennic_async::SharedTimeSource());
    config_.store_put(qelvo_runtime::user_agent::ApiMetadata{std::string(identity_->service_id),
                                                             std::string(identity_->version)});
    config_.store_put(qelvo_runtime::auth::SigningName{std::string(identity_->signing_name)});
    // Derives the signing region from the region, so that requests are signed for the region they
    // are sent to. With no region set there is no signing region either.
    if (const auto* r = config_.load<RegionItem>())
        config_.store_put(qelvo_runtime::auth::SigningRegion{r->region});
    // The Config needs the layer twice, frozen for reading and cloneable for further changes. The
    // clone must be taken after the last store_put and before config_ is moved away in the return
    // statement.
    auto frozen = config_.clone().freeze();
    return Config(identity_, std::move(frozen), std::move(config_), std::move(runtime_components_),
                  std::move(runtime_plugins_), behavior_version_);
}

Config::Config(const ServiceIdentity* identity, qelvo_vennic_types::FrozenLayer config,
               qelvo_vennic_types::CloneableLayer cloneable,
               api::RuntimeComponentsBuilder components,
               std::vector<api::runtime_plugin::SharedRuntimePlugin> plugins,
               std::optional<api::BehaviorVersion> version)
    : identity_(identity),
      config_(std::move(config)),
      cloneable_(std::move(cloneable)),
      runtime_components_(std::move(components)),
      runtime_plugins_(std::move(plugins)),
      behavior_version_(version) {}

std::optional<std::string> Config::region() const {
    return opt_region(config_);
}

// Joins service id and region, so region r1 gives "kestrionv2-r1"; without a region it is just
// "kestrionv2". Clients for different regions thus get different retry partitions.
std::string retry_partition_name(const Config& config) {
    auto region = config.region();
    std::string id(config.identity().service_id);
    return region ? id + "-" + *region : id;
}

// ---- endpoint rules -----------------------------------------------------------------------

namespace endpoint {

// This text also ends up in the error for parameters that no rule matches, so it shows each input
// of the rules.
std::string Params::debug() const {
    auto opt = [](const std::optional<std::string>& v) {
        return v ? "Some(" + quote(*v) + ")" : std::string("None");
    };
    return DebugStruct("Params")
        .field("region", opt(region))
        .field("use_dual_stack", use_dual_stack ? "true" : "false")
        .field("use_fips", use_fips ? "true" : "false")
        .field("endpoint", opt(endpoint))
        .finish();
}

// Tries the rules in a fixed order, and the first that applies returns. A custom endpoint needs no
// region; otherwise the region selects a partition, and the two flags select the host prefix
// (plain or fips) and the DNS suffix (normal or dual-stack). The parameters' debug text comes as a
// callback because only one error path needs it.
std::expected<qelvo_vennic_types::Endpoint, api::ResolveEndpointError> resolve_shared(
    const SharedRules& rules, const std::optional<std::string>& region_param, bool use_fips,
    bool use_dual_stack, const std::optional<std::string>& endpoint,
    const std::function<std::string()>& debug, endpoint_lib::DiagnosticCollector& collector,
    const endpoint_lib::PartitionResolver& partitions) {
    using E = api::ResolveEndpointError;
    auto url = [](std::string u) { return qelvo_vennic_types::Endpoint{std::move(u), {}, {}}; };
    // A custom endpoint is used exactly as given. Both flags work by choosing a host name, which
    // is already fixed here, so either of them is an error rather than silently ignored.
    if (endpoint) {
        if (use_fips)
            return std::unexpected(E::from_message(
                "Invalid Configuration: FIPS and custom endpoint are not supported"));
        if (use_dual_stack)
            return std::unexpected(E::from_message(
                "Invalid Configuration: Dualstack and custom endpoint are not supported"));
        return url(*endpoint);
    }
    if (!region_param)
        return std::unexpected(E::from_message("Invalid Configuration: Missing Region"));
    const std::string& region = *region_param;
    // The collector gathers diagnostics during the lookup; endpoint_future() later attaches the
    // last one to a failed result.
    auto p = partitions.resolve_partition(region, collector);
    if (!p)
        return std::unexpected(
            E::from_message("No rules matched these parameters. This is a bug. " + debug()));
    // Both flags must be tested together before either alone, or the FIPS branch below would match
    // first and drop dual-stack. For region r1 the host is "kestrionv2-fips.r1." followed by the
    // partition's dual-stack suffix.
    if (use_fips && use_dual_stack) {
        if (p->supportsFIPS && p->supportsDualStack)
            return url("https://" + rules.fips + "." + region + "." +
                       std::string(p->dualStackDnsSuffix));
        return std::unexpected(E::from_message(
            "FIPS and DualStack are enabled, but this partition does not support one or both"));
    }
    if (use_fips) {
        if (!p->supportsFIPS)
            return std::unexpected(
                E::from_message("FIPS is enabled but this partition does not support FIPS"));
        // An optional hook that may be null. It gives only the URL text, which url() wraps, while
        // plain_exception further down gives a complete endpoint.
        if (rules.fips_exception) {
            if (auto exception = rules.fips_exception(*p, region))
                return url(std::move(*exception));
        }
        return url("https://" + rules.fips + "." + region + "." + std::string(p->dnsSuffix));
    }
    if (use_dual_stack) {
        if (p->supportsDualStack)
            return url("https://" + rules.plain + "." + region + "." +
                       std::string(p->dualStackDnsSuffix));
        return std::unexpected(
            E::from_message("DualStack is enabled but this partition does not support DualStack"));
    }
    // Reached only with both flags off, so a service's special domain does not affect FIPS or
    // dual-stack hosts. An empty result falls through to the general pattern.
    if (rules.plain_exception) {
        if (auto exception = rules.plain_exception(*p, region)) return std::move(*exception);
    }
    return url("https://" + rules.plain + "." + region + "." + std::string(p->dnsSuffix));
}

// Resolution needs no waiting, so the future is ready at once in both cases.
api::EndpointFuture endpoint_future(
    std::expected<qelvo_vennic_types::Endpoint, api::ResolveEndpointError> resolved,
    endpoint_lib::DiagnosticCollector& collector) {
    if (resolved) return api::EndpointFuture::ready(std::move(*resolved));
    auto error = std::move(resolved.error());
    // Adds the last diagnostic of the rule evaluation as the cause, so that the caller sees more
    // than the rule's fixed message.
    if (auto source = collector.take_last_error())
        error = std::move(error).with_source(std::move(source));
    return api::EndpointFuture::ready(
        std::unexpected(qelvo_vennic_types::box_error(std::move(error))));
}

std::expected<qelvo_vennic_types::Endpoint, api::ResolveEndpointError> resolve_endpoint(
    const Params& params, endpoint_lib::DiagnosticCollector& collector,
    const endpoint_lib::PartitionResolver& partitions) {
    // The partitions "qelvo" and "qelvo-us-gov" serve the service under its own domain.
    static const SharedRules rules{
        "kestrionv2", "kestrionv2-fips", nullptr,
        [](const endpoint_lib::ResolvedPartition& p,
           const std::string& region) -> std::optional<qelvo_vennic_types::Endpoint> {
            // For region r1 in the partition "qelvo" the host is "kestrionv2.r1." followed by
            // kServiceDomain. In a partition not named here the empty result makes resolve_shared
            // use that partition's own DNS suffix.
            if (p.name != "qelvo" && p.name != "qelvo-us-gov") return std::nullopt;
            return qelvo_vennic_types::Endpoint{
                "https://kestrionv2." + region + "." + std::string(kServiceDomain), {}, {}};
        }};
    return resolve_shared(rules, params, collector, partitions);
}

api::EndpointFuture DefaultResolver::resolve_endpoint(
    const api::EndpointResolverParams& params) const {
    return resolve_params<Params>(params, [&](const Params& p, auto& collector) {
        // The namespace is needed: inside this member function the bare name would find the member
        // itself and not the free function that holds the rules.
        return endpoint::resolve_endpoint(p, collector, partitions_);
    });
}

std::string DefaultResolver::debug() const {
    return DebugStruct("DefaultResolver").field("partition_resolver", partitions_.debug()).finish();
}

}  // namespace endpoint

}  // namespace config

// ---- wire format --------------------------------------------------------------------------

std::string operation::describe_clusters::DescribeClustersInput::debug() const {
    // Absent filters print as None and an empty map as Some({}), so the two can be told apart. A
    // filter a with values x and y prints as Some({a: [x, y]}), each text passed through quote.
    std::string f = "None";
    if (filters) {
        f = "Some({";
        bool first = true;
        for (const auto& [k, v] : *filters) {
            f += (first ? "" : ", ") + quote(k) + ": [";
            for (std::size_t i = 0; i < v.size(); ++i) f += (i ? ", " : "") + quote(v[i]);
            f += "]";
            first = false;
        }
        f += "})";
    }
    return DebugStruct("DescribeClustersInput")
        .field("filters", f)
        .field("next_token", next_token ? "Some(" + quote(*next_token) + ")" : "None")
        .field("max_results", max_results ? "Some(" + std::to_string(*max_results) + ")" : "None")
        .finish();
}

std::string operation::describe_clusters::DescribeClustersOutput::debug() const {
    std::string c = "None";
    if (clusters) {
        c = "Some([";
        // Each cluster prints itself, so whatever its debug() leaves out is left out here too.
        for (std::size_t i = 0; i < clusters->size(); ++i)
            c += (i ? ", " : "") + (*clusters)[i].debug();
        c += "])";
    }
    return DebugStruct("DescribeClustersOutput")
        .field("clusters", c)
        .field("next_token", next_token ? "Some(" + quote(*next_token) + ")" : "None")
        .field("_request_id", request_id ? "Some(" + quote(*request_id) + ")" : "None")
        .finish();
}

namespace protocol_serde {

// Writes just the fields that are set, so an input without any gives an empty object, and one with
// only max_results 25 gives {"MaxResults":25}. Filters that are set but empty are still written,
// as an empty object.
std::string ser_describe_clusters_input(const DescribeClustersInput& input) {
    namespace ser = qelvo_vennic_json::serialize;
    std::string out;
    // The writers append to the same string as they go. A nested writer therefore has to be
    // finished before its parent writes the next key, or the brackets would close in the wrong
    // place.
    ser::JsonObjectWriter object(out);
    if (input.filters) {
        auto filters = object.key("Filters").start_object();
        for (const auto& [name, values] : *input.filters) {
            auto list = filters.key(name).start_array();
            for (const auto& v : values) list.value().string(v);
            list.finish();
        }
        filters.finish();
    }
    if (input.next_token) object.key("NextToken").string(*input.next_token);
    if (input.max_results) {
        auto n = *input.max_results;
        // The sign is tested before the cast, because a negative number would wrap: -1 would
        // become 18446744073709551615. Negative values are passed on signed through NegInt.
        if (n >= 0)
            object.key("MaxResults")
                .number(qelvo_vennic_types::PosInt{static_cast<std::uint64_t>(n)});
        else
            object.key("MaxResults").number(qelvo_vennic_types::NegInt{n});
    }
    object.finish();
    return out;
}

// Reads the body of a 2xx reply key by key from one token stream. Unknown keys are skipped with
// their whole value, so the service may add fields; if a key appears twice the later value
// replaces the earlier. The status is not used, but having it in the signature is what makes
// read_reply pass all three arguments.
std::expected<DescribeClustersOutput, DescribeClustersError> de_describe_clusters_http_response(
    std::uint16_t, const vhttp::Headers& headers, std::string_view body) {
    // An empty body counts as an empty object and gives an output without clusters or token, where
    // the tokenizer would otherwise find no start of object.
    if (body.empty()) body = "{}";
    // A body that cannot be read turns a successful status into an operation error, with the parse
    // error as its source.
    auto fail = [](DeserializeError e) {
        return std::unexpected(
            DescribeClustersError::unhandled(qelvo_vennic_types::box_error(std::move(e))));
    };
    de::TokenStream tokens(body);
    if (auto r = de::expect_start_object(tokens.next()); !r) return fail(std::move(r.error()));
    DescribeClustersOutput out;
    for (;;) {
        auto t = tokens.next();
        // The token has two layers around it: an empty optional is the end of the input, and an
        // error inside is a tokenizer failure. Both must be ruled out before kind is read, which
        // the order of these three tests ensures.
        if (t && !*t) return fail(std::move(t->error()));
        if (t && (*t)->kind == de::Token::Kind::EndObject) break;
        // Input that ends inside the object also lands here and is reported as found: None.
        if (!t || (*t)->kind != de::Token::Kind::ObjectKey)
            return fail(json_read::unexpected_in_object(t));
        auto key = json_read::key_text(**t);
        if (!key) return fail(std::move(key.error()));
        if (*key == "Clusters") {
            auto c = types::de_clusters(tokens);
            if (!c) return fail(std::move(c.error()));
            // A null value arrives as an empty optional, the same as when the key is missing.
            out.clusters = std::move(*c);
        } else if (*key == "NextToken") {
            auto v = json_read::string_or_null(tokens.next());
            if (!v) return fail(std::move(v.error()));
            out.next_token = std::move(*v);
        } else if (auto s = de::skip_value(tokens); !s) {
            return fail(std::move(s.error()));
        }
    }
    // Anything left after the closing brace makes the whole reply fail, even though the output is
    // already filled.
    if (auto e = json_read::expect_end(tokens); !e) return fail(std::move(e.error()));
    // The request id comes from the headers, not the body, and stays empty when no header carries
    // one.
    out.request_id = header_request_id(headers);
    return out;
}

}  // namespace protocol_serde

// ---- client -------------------------------------------------------------------------------

namespace client {

// What a client shares with its fluent builders and running requests. It is held through a shared
// pointer to const, so neither can change it for the others.
struct DescribeClustersFluentBuilder::Handle {
    config::Config conf;
    api::runtime_plugin::RuntimePlugins runtime_plugins;
};

Client Client::from_conf(config::Config conf) {
    // The plugins are built from the configuration before it is moved into the handle. Here an
    // invalid configuration panics, so a client is never returned with one.
    auto plugins = config::client_plugins(conf);
    return Client(std::make_shared<const DescribeClustersFluentBuilder::Handle>(
        DescribeClustersFluentBuilder::Handle{std::move(conf), std::move(plugins)}));
}

}  // namespace client

namespace config {

// Assembles the plugins common to all requests of a client and checks them once, so that a bad
// configuration shows when the client is made and not at its first request.
api::runtime_plugin::RuntimePlugins client_plugins(const Config& conf) {
    auto partition = retry_partition_name(conf);
    // Checked before the default plugins are built, since their options take the version.
    if (!conf.behavior_version()) {
        qelvo_vennic_types::panic(
            "Invalid client configuration: A behavior major version must be set when sending a "
            "request or constructing a client. You must set it during client construction or by "
            "enabling the `behavior-version-latest` build feature.");
    }
    op::operation::DefaultPluginOptions options{partition, conf.behavior_version()};
    auto plugins = api::runtime_plugin::RuntimePlugins().with_client_plugins(
        op::operation::default_plugins(options));
    // The order of adding matters: the general defaults come first, then the caller's
    // configuration, the service-wide components and the no-auth support. The caller's own plugins
    // follow last.
    plugins = std::move(plugins)
                  .with_client_plugin(
                      SharedRuntimePlugin(StaticRuntimePlugin()
                                              .with_config(conf.layer())
                                              .with_runtime_components(conf.runtime_components())))
                  .with_client_plugin(SharedRuntimePlugin(
                      ServiceRuntimePlugin(conf.identity().endpoint_resolver())))
                  .with_client_plugin(SharedRuntimePlugin(op::NoAuthRuntimePlugin()));
    for (const auto& p : conf.runtime_plugins()) plugins = std::move(plugins).with_client_plugin(p);

    // A trial run: the bag and the merged components serve only the check and are dropped at the
    // end. What is returned is the plugin list itself.
    qelvo_vennic_types::ConfigBag bag;
    auto components = plugins.apply_client_configuration(bag);
    // Folds both ways to fail, applying the plugins and validating the result, into one value, so
    // that they end in the same panic.
    std::expected<void, qelvo_vennic_types::BoxError> valid =
        components ? components->validate_base_client_config(bag)
                   : std::expected<void, qelvo_vennic_types::BoxError>(
                         std::unexpected(std::move(components.error())));
    if (!valid) {
        qelvo_vennic_types::panic("Invalid client configuration: " + valid.error()->display());
    }
    return plugins;
}

}  // namespace config

namespace client {

const config::Config& Client::config() const {
    return handle_->conf;
}

namespace {

// The request runs on its own copies: the builder may be gone before it is awaited.
boost::asio::awaitable<DescribeClustersResult> send_describe_clusters(
    std::shared_ptr<const DescribeClustersFluentBuilder::Handle> handle,
    DescribeClustersInput input, std::shared_ptr<config::Builder> override_builder) {
    // A copy, because the handle is shared: what is added below must stay with this one request.
    auto plugins = handle->runtime_plugins;
    plugins = std::move(plugins)
                  .with_operation_plugin(describe_clusters_plugin())
                  .with_client_plugin(config::default_auth_options_plugin({kQSig4}));
    // The override goes in after the operation's own plugin, so that its settings lie on top of
    // the client's. Without an override the pointer is null and the client's settings apply as
    // they are.
    if (override_builder) config::add_override_plugins(plugins, std::move(*override_builder));
    op::operation::Operation<DescribeClustersInput, DescribeClustersOutput, DescribeClustersError>
        operation(std::string(kServiceId), "DescribeClusters", std::move(plugins));
    co_return co_await operation.invoke(std::move(input));
}

}  // namespace

// Moves the input and the override out of the builder when called, not when awaited, so a builder
// is good for one send. The handle is copied, which keeps configuration and plugins alive for the
// request even if the client goes away.
boost::asio::awaitable<DescribeClustersResult> DescribeClustersFluentBuilder::send() {
    return send_describe_clusters(handle_, std::move(input_), std::move(config_override_));
}

}  // namespace client

}  // namespace qelvo_sdk_kestrionv2
