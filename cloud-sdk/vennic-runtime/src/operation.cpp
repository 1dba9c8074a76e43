#include "qelvo_vennic_runtime/operation.hpp"

#include "qelvo_vennic_client_runtime/identity_cache.hpp"
#include "qelvo_vennic_client_runtime/retries.hpp"
#include "qelvo_vennic_http_client/client.hpp"

namespace qelvo_vennic_runtime::client::orchestrator::operation {

namespace {

SharedRuntimePlugin plugin(RuntimeComponentsBuilder components,
                           std::optional<qelvo_vennic_types::Layer> config = std::nullopt) {
    auto p = StaticRuntimePlugin()
                 .with_runtime_components(std::move(components))
                 .with_order(runtime_plugin::Order::Defaults);
    if (config) p = std::move(p).with_config(qelvo_vennic_types::freeze(std::move(*config)));
    return SharedRuntimePlugin(std::move(p));
}

}  // namespace

std::vector<SharedRuntimePlugin> default_plugins(const std::string& retry_partition_name) {
    if (retry_partition_name.empty()) qelvo_vennic_types::panic("retry_partition_name is required");
    namespace retries = qelvo_vennic_runtime::client::retries;
    std::vector<SharedRuntimePlugin> out;

    if (auto client = qelvo_vennic_runtime::client::http::default_https_client()) {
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
    retry.push_interceptor(SharedInterceptor(
        retries::strategy::standard::TokenBucketProvider({retry_partition_name})));
    qelvo_vennic_types::Layer retry_config("default_retry_config");
    qelvo_vennic_types::RetryConfig rc;
    rc.max_attempts = 1;
    retry_config.store_put(rc);
    retry_config.store_put(retries::RetryPartition{retry_partition_name});
    out.push_back(plugin(std::move(retry), std::move(retry_config)));

    RuntimeComponentsBuilder sleep("default_sleep_impl_plugin");
    sleep.set_sleep_impl(qelvo_vennic_async::default_async_sleep());
    out.push_back(plugin(std::move(sleep)));

    RuntimeComponentsBuilder time("default_time_source_plugin");
    time.set_time_source(qelvo_vennic_async::SharedTimeSource());
    out.push_back(plugin(std::move(time)));

    qelvo_vennic_types::Layer timeouts("default_timeout_config");
    timeouts.store_put(qelvo_vennic_types::TimeoutConfig::disabled());
    out.push_back(
        plugin(RuntimeComponentsBuilder("default_timeout_config_plugin"), std::move(timeouts)));
    return out;
}

}  // namespace qelvo_vennic_runtime::client::orchestrator::operation
