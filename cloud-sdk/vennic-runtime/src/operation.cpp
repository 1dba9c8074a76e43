#include "qelvo_vennic_runtime/operation.hpp"

namespace qelvo_vennic_runtime::client::orchestrator::operation {

std::vector<SharedRuntimePlugin> default_plugins(const std::string& retry_partition_name) {
    if (retry_partition_name.empty()) qelvo_vennic_types::panic("retry_partition_name is required");
    // The timer and clock defaults; the client runtime adds its HTTP client, retry and
    // identity-cache defaults to this list.
    RuntimeComponentsBuilder components("default_plugins");
    components.set_sleep_impl(qelvo_vennic_async::default_async_sleep());
    components.set_time_source(qelvo_vennic_async::SharedTimeSource());
    return {SharedRuntimePlugin(StaticRuntimePlugin()
                                    .with_runtime_components(std::move(components))
                                    .with_order(runtime_plugin::Order::Defaults))};
}

}  // namespace qelvo_vennic_runtime::client::orchestrator::operation
