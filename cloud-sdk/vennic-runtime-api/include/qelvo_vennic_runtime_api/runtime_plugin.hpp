/*
 * Lets independent plugins assemble the configuration and components of a call. A RuntimePlugin
 * offers an optional frozen layer and a components builder, and its Order says where it ranks
 * among its peers. RuntimePlugins holds client and operation plugins in separate lists, filled
 * through one insert helper, and has one apply step per list that works on a ConfigBag and returns
 * the builder or an error. StaticRuntimePlugin covers the case where both contributions are known
 * in advance.
 */
#pragma once
// Runtime plugins: each contributes an optional frozen configuration layer and components, in
// the order defaults < overrides < nested components.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "qelvo_vennic_runtime_api/components.hpp"

namespace qelvo_vennic_runtime_api::client::runtime_plugin {

using qelvo_vennic_types::FrozenLayer;

// The values rise with precedence, so comparing them numerically gives the documented order.
enum class Order : std::uint8_t { Defaults = 0, Overrides = 1, NestedComponents = 2 };
std::string_view order_name(Order o);

// The defaults describe a plugin that contributes nothing and ranks as Overrides, so a subclass
// overrides just the parts it supplies.
class RuntimePlugin {
  public:
    static constexpr std::string_view kSharedName = "SharedRuntimePlugin";
    virtual ~RuntimePlugin() = default;
    virtual Order order() const { return Order::Overrides; }
    virtual std::optional<FrozenLayer> config() const { return std::nullopt; }
    /// The plugin's components; `current` is what the plugins before it contributed.
    virtual RuntimeComponentsBuilder runtime_components(
        const RuntimeComponentsBuilder& current) const {
        (void)current;
        // Returns a copy of the shared empty builder. A plugin hands back its own additions and
        // leaves `current`, which is const, untouched.
        return empty_runtime_components_builder();
    }
    virtual std::string debug() const { return "RuntimePlugin"; }
};
using SharedRuntimePlugin = Shared<RuntimePlugin>;

// Holds fixed values. The `with_` methods need an rvalue and return the moved object, so they
// chain from a temporary; a named plugin has to be passed through std::move.
class StaticRuntimePlugin final : public RuntimePlugin {
  public:
    StaticRuntimePlugin() = default;
    StaticRuntimePlugin with_config(FrozenLayer layer) && {
        config_ = std::move(layer);
        return std::move(*this);
    }
    StaticRuntimePlugin with_runtime_components(RuntimeComponentsBuilder b) && {
        components_ = std::move(b);
        return std::move(*this);
    }
    StaticRuntimePlugin with_order(Order o) && {
        order_ = o;
        return std::move(*this);
    }
    Order order() const override { return order_.value_or(Order::Overrides); }
    std::optional<FrozenLayer> config() const override { return config_; }
    // Ignores what earlier plugins contributed and returns a copy, so the same plugin can be
    // applied repeatedly with the same result.
    RuntimeComponentsBuilder runtime_components(const RuntimeComponentsBuilder&) const override {
        return components_ ? *components_ : empty_runtime_components_builder();
    }
    std::string debug() const override;

  private:
    std::optional<FrozenLayer> config_;
    std::optional<RuntimeComponentsBuilder> components_;
    // Unset means Overrides, the same rank as the base class default.
    std::optional<Order> order_;
};

/// The client and operation plugins of one call, each list kept in plugin order.
class RuntimePlugins {
  public:
    RuntimePlugins() = default;
    RuntimePlugins with_client_plugin(SharedRuntimePlugin p) && {
        insert(client_, std::move(p));
        return std::move(*this);
    }
    // Inserts one plugin at a time through the same helper as the single form, so a batch is
    // placed just as separate calls in that sequence would be.
    RuntimePlugins with_client_plugins(std::vector<SharedRuntimePlugin> ps) && {
        for (auto& p : ps) insert(client_, std::move(p));
        return std::move(*this);
    }
    RuntimePlugins with_operation_plugin(SharedRuntimePlugin p) && {
        insert(operation_, std::move(p));
        return std::move(*this);
    }
    const std::vector<SharedRuntimePlugin>& client_plugins() const { return client_; }
    const std::vector<SharedRuntimePlugin>& operation_plugins() const { return operation_; }

    // The const qualifier leaves the plugin lists unchanged; results go into `cfg` and the
    // returned builder.
    std::expected<RuntimeComponentsBuilder, BoxError> apply_client_configuration(
        ConfigBag& cfg) const;
    std::expected<RuntimeComponentsBuilder, BoxError> apply_operation_configuration(
        ConfigBag& cfg) const;
    std::string debug() const;

  private:
    static void insert(std::vector<SharedRuntimePlugin>& list, SharedRuntimePlugin p);
    static RuntimeComponentsBuilder apply(const std::vector<SharedRuntimePlugin>& list,
                                          ConfigBag& cfg, std::string_view name);
    // Kept apart from the operation plugins so that the two sets can be applied in separate steps.
    std::vector<SharedRuntimePlugin> client_;
    std::vector<SharedRuntimePlugin> operation_;
};

}  // namespace qelvo_vennic_runtime_api::client::runtime_plugin
