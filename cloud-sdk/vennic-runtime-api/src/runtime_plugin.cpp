/*
 * Keeps client and operation plugins in ordered lists and applies them to a config bag. Each
 * plugin may push a config layer and contributes runtime components, which are merged into one
 * builder that later plugins can see. Position in the list is therefore the order of effect.
 */
#include "qelvo_vennic_runtime_api/runtime_plugin.hpp"

namespace qelvo_vennic_runtime_api::client::runtime_plugin {

using namespace qelvo_vennic_types;

std::string_view order_name(Order o) {
    switch (o) {
        case Order::Defaults:
            return "Defaults";
        case Order::Overrides:
            return "Overrides";
        case Order::NestedComponents:
            break;
    }
    // Reached by NestedComponents and by any value outside the enum.
    return "NestedComponents";
}

std::string StaticRuntimePlugin::debug() const {
    return DebugStruct("StaticRuntimePlugin")
        .field("config", config_ ? "Some(" + config_->debug() + ")" : "None")
        .field("runtime_components", components_ ? "Some(" + components_->debug() + ")" : "None")
        .field("order", order_ ? "Some(" + std::string(order_name(*order_)) + ")" : "None")
        .finish();
}

void RuntimePlugins::insert(std::vector<SharedRuntimePlugin>& list, SharedRuntimePlugin p) {
    // After every plugin of equal or lower order: among equals, first added is first applied.
    auto order = static_cast<std::uint8_t>(p->order());
    // With orders 0, 1, 1 in the list, a new 0 goes to index 1 and a new 1 to the end. The scan
    // relies on the list being sorted already.
    auto it = list.begin();
    while (it != list.end() && static_cast<std::uint8_t>((*it)->order()) <= order) ++it;
    list.insert(it, std::move(p));
}

RuntimeComponentsBuilder RuntimePlugins::apply(const std::vector<SharedRuntimePlugin>& list,
                                               ConfigBag& cfg, std::string_view name) {
    RuntimeComponentsBuilder builder(name);
    for (const auto& plugin : list) {
        // Layers are pushed in list order straight into the caller's bag, so applying the same
        // list twice pushes them twice.
        if (auto layer = plugin->config()) cfg.push_shared_layer(std::move(*layer));
        // The plugin receives what earlier plugins have built, and its own part is merged only
        // afterwards.
        RuntimeComponentsBuilder contributed = plugin->runtime_components(builder);
        builder.merge_from(contributed);
    }
    return builder;
}

std::expected<RuntimeComponentsBuilder, BoxError> RuntimePlugins::apply_client_configuration(
    ConfigBag& cfg) const {
    VENNIC_LOG(Level::Trace, "qelvo_vennic_runtime_api::client::runtime_plugin",
               "applying client runtime plugins");
    // This path creates no error itself, so the result holds a builder.
    return apply(client_, cfg, "apply_client_configuration");
}

std::expected<RuntimeComponentsBuilder, BoxError> RuntimePlugins::apply_operation_configuration(
    ConfigBag& cfg) const {
    VENNIC_LOG(Level::Trace, "qelvo_vennic_runtime_api::client::runtime_plugin",
               "applying operation runtime plugins");
    return apply(operation_, cfg, "apply_operation_configuration");
}

std::string RuntimePlugins::debug() const {
    auto list = [](const std::vector<SharedRuntimePlugin>& l) {
        std::string out = "[";
        for (std::size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + l[i].debug();
        return out + "]";
    };
    return DebugStruct("RuntimePlugins")
        .field("client_plugins", list(client_))
        .field("operation_plugins", list(operation_))
        .finish();
}

}  // namespace qelvo_vennic_runtime_api::client::runtime_plugin
