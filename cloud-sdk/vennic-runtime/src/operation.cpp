/*
 * Builds the plugins that give an operation its default components and settings, and the
 * validators that check those settings against the components. Each default is its own plugin, so
 * a component and the config that belongs to it travel together. Three of the plugins also
 * register a validator, which reads its config from the bag and reports an error when the config
 * is absent or needs a sleep implementation or time source that the builder lacks. The attempt
 * code later relies on some of these defaults being present.
 */
#include "qelvo_vennic_runtime/operation.hpp"

#include "qelvo_vennic_client_runtime/content_length_enforcement.hpp"
#include "qelvo_vennic_client_runtime/identity_cache.hpp"
#include "qelvo_vennic_client_runtime/retries.hpp"
#include "qelvo_vennic_http_client/client.hpp"

namespace qelvo_vennic_runtime::client::orchestrator::operation {

namespace content_length_enforcement =
    qelvo_vennic_runtime::client::http::body::content_length_enforcement;

namespace {

// Marks the plugin as a default through its order, and freezes the layer if there is one. Without
// a layer the plugin contributes components alone.
SharedRuntimePlugin plugin(RuntimeComponentsBuilder components,
                           std::optional<qelvo_vennic_types::Layer> config = std::nullopt) {
    auto p = StaticRuntimePlugin()
                 .with_runtime_components(std::move(components))
                 .with_order(runtime_plugin::Order::Defaults);
    if (config) p = std::move(p).with_config(qelvo_vennic_types::freeze(std::move(*config)));
    return SharedRuntimePlugin(std::move(p));
}

}  // namespace

// A sleep implementation is needed only when a second attempt is possible. With max_attempts at 1
// the check passes without one; with 3 and no sleep implementation it fails.
std::expected<void, BoxError> validate_retry_config(const RuntimeComponentsBuilder& components,
                                                    const ConfigBag& cfg) {
    const auto* retry = cfg.load<qelvo_vennic_types::RetryConfig>();
    if (retry == nullptr)
        return std::unexpected(qelvo_vennic_types::box_message(
            "The default retry config was removed, and no other config was put in its place."));
    if (retry->max_attempts > 1 && !components.sleep_impl())
        return std::unexpected(qelvo_vennic_types::box_message(
            "An async sleep implementation is required for retry to work. Please provide a "
            "`sleep_impl` on the config, or disable timeouts."));
    return {};
}

// Disabled time limits are still a stored config and pass; an absent config is an error, so the
// two cases must not be confused.
std::expected<void, BoxError> validate_timeout_config(const RuntimeComponentsBuilder& components,
                                                      const ConfigBag& cfg) {
    const auto* timeouts = cfg.load<qelvo_vennic_types::TimeoutConfig>();
    if (timeouts == nullptr)
        return std::unexpected(qelvo_vennic_types::box_message(
            "The default timeout config was removed, and no other config was put in its place."));
    if (timeouts->has_timeouts() && !components.sleep_impl())
        return std::unexpected(qelvo_vennic_types::box_message(
            "An async sleep implementation is required for timeouts to work. Please provide a "
            "`sleep_impl` on the config, or disable timeouts."));
    return {};
}

// Disabled protection returns before the components are looked at, so a client that turns it off
// needs neither a sleep implementation nor a time source.
std::expected<void, BoxError> validate_stalled_stream_protection_config(
    const RuntimeComponentsBuilder& components, const ConfigBag& cfg) {
    const auto* ssp = cfg.load<qelvo_vennic_types::StalledStreamProtectionConfig>();
    if (ssp == nullptr)
        return std::unexpected(
            qelvo_vennic_types::box_message("The default stalled stream protection config was "
                                            "removed, and no other config was put in its place."));
    if (!ssp->is_enabled()) return {};
    if (!components.sleep_impl())
        return std::unexpected(qelvo_vennic_types::box_message(
            "An async sleep implementation is required for stalled stream protection to work. "
            "Please provide a `sleep_impl` on the config, or disable stalled stream protection."));
    if (!components.time_source())
        return std::unexpected(qelvo_vennic_types::box_message(
            "A time source is required for stalled stream protection to work.Please provide a "
            "`time_source` on the config, or disable stalled stream protection."));
    return {};
}

// Leaves the behaviour version unset, which the overload below turns into the latest one.
std::vector<SharedRuntimePlugin> default_plugins(const std::string& retry_partition_name) {
    return default_plugins(DefaultPluginOptions{retry_partition_name, std::nullopt});
}

std::vector<SharedRuntimePlugin> default_plugins(const DefaultPluginOptions& options) {
    using qelvo_vennic_runtime_api::client::BehaviorVersion;
    using qelvo_vennic_runtime_api::client::SharedConfigValidator;
    // The partition name has no fallback: a caller that leaves it out gets a panic, not an error
    // value.
    if (!options.retry_partition_name)
        qelvo_vennic_types::panic("retry_partition_name is required");
    const std::string& retry_partition_name = *options.retry_partition_name;
    const BehaviorVersion version = options.behavior_version.value_or(BehaviorVersion::latest());
    namespace retries = qelvo_vennic_runtime::client::retries;
    std::vector<SharedRuntimePlugin> out;

    // Every behaviour version gets the current HTTPS client: this build has no older one.
    if (auto client = qelvo_vennic_runtime::client::http::default_https_client()) {
        // When no default client can be had, this plugin is simply left out and the list is still
        // returned. An operation whose other plugins set no client either then fails when it is
        // about to transmit.
        RuntimeComponentsBuilder http("default_http_client_plugin");
        http.set_http_client(std::move(*client));
        out.push_back(plugin(std::move(http)));
    }

    RuntimeComponentsBuilder identity("default_identity_cache_plugin");
    identity.set_identity_cache(
        qelvo_vennic_runtime::client::identity::cache::lazy::LazyCacheBuilder().build());
    out.push_back(plugin(std::move(identity)));

    // Retries switched off (one attempt) until a client's configuration asks for them.
    RuntimeComponentsBuilder retry("default_retry_config_plugin");
    retry.set_retry_strategy(
        SharedRetryStrategy(retries::strategy::standard::StandardRetryStrategy()));
    retry.push_config_validator(
        SharedConfigValidator::base_client_config_fn(validate_retry_config));
    // The token bucket provider and the RetryPartition stored in the layer below are given the
    // same name; keep them in step when changing either.
    retry.push_interceptor(SharedInterceptor(
        retries::strategy::standard::TokenBucketProvider({retry_partition_name})));
    qelvo_vennic_types::Layer retry_config("default_retry_config");
    qelvo_vennic_types::RetryConfig rc;
    rc.max_attempts = 1;
    retry_config.store_put(rc);
    retry_config.store_put(retries::RetryPartition{retry_partition_name});
    out.push_back(plugin(std::move(retry), std::move(retry_config)));

    RuntimeComponentsBuilder sleep("default_sleep_impl_plugin");
    // The three validators in this list look for this component when retries, time limits or
    // stalled stream protection are on.
    sleep.set_sleep_impl(qelvo_vennic_async::default_async_sleep());
    out.push_back(plugin(std::move(sleep)));

    RuntimeComponentsBuilder time("default_time_source_plugin");
    time.set_time_source(qelvo_vennic_async::SharedTimeSource());
    out.push_back(plugin(std::move(time)));

    RuntimeComponentsBuilder timeout_check("default_timeout_config_plugin");
    timeout_check.push_config_validator(
        SharedConfigValidator::base_client_config_fn(validate_timeout_config));
    qelvo_vennic_types::Layer timeouts("default_timeout_config");
    // Disabled limits are stored explicitly because a missing TimeoutConfig is an error for the
    // validator and a panic in the attempt code.
    timeouts.store_put(qelvo_vennic_types::TimeoutConfig::disabled());
    out.push_back(plugin(std::move(timeout_check), std::move(timeouts)));

    out.push_back(
        SharedRuntimePlugin(content_length_enforcement::EnforceContentLengthRuntimePlugin()));

    RuntimeComponentsBuilder ssp("default_stalled_stream_protection_config_plugin");
    ssp.push_config_validator(
        SharedConfigValidator::base_client_config_fn(validate_stalled_stream_protection_config));
    qelvo_vennic_types::Layer ssp_config("default_stalled_stream_protection_config");
    qelvo_vennic_types::StalledStreamProtectionConfig ssp_value;
    // Upload protection depends on the behaviour version: from v2024_03_28 on it is enabled, and
    // an older version gets download protection alone. Since download protection is on in both
    // cases, the validator above needs a sleep implementation and a time source unless a client's
    // own config turns protection off.
    ssp_value.upload_enabled = version >= BehaviorVersion::v2024_03_28();
    ssp_value.download_enabled = true;
    ssp_value.grace_period = std::chrono::seconds(5);
    ssp_config.store_put(ssp_value);
    out.push_back(plugin(std::move(ssp), std::move(ssp_config)));
    return out;
}

}  // namespace qelvo_vennic_runtime::client::orchestrator::operation
