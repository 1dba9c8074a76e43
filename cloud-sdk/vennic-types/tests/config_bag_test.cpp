/*
 * Checks how a layered configuration bag resolves values: which layer wins, how lists collect, and
 * how an explicit unset differs from no entry. Tests push layers oldest first, while
 * interceptor_state() writes to the head, which takes precedence over pushed layers. Region covers
 * replaced values, Feature covers appended lists, and TimeoutConfig covers merging across layers.
 * Expected debug strings are compared exactly, so a change in rendering breaks them.
 */
#include <gtest/gtest.h>

#include "qelvo_vennic_types/config_bag.hpp"

namespace {

using namespace qelvo_vennic_types;
using namespace std::chrono_literals;

// Sample setting that declares no Storer, so a newer value replaces an older one. type_name is the
// text expected when an unset entry is rendered, since there is no value to print then.
struct Region {
    static constexpr std::string_view type_name = "qelvo_types::region::Region";
    std::string name;
    std::string debug() const { return debug_tuple("Region", quote(name)); }
};

// The Storer alias selects list behaviour: entries from several layers are gathered instead of the
// newest one hiding the others.
struct Feature {
    using Storer = StoreAppend<Feature>;
    char id;
    std::string debug() const { return std::string(1, id); }
};

// Joins the ids in the order load() yields them, so a test can check content and order with one
// string.
std::string features(const ConfigBag& bag) {
    std::string out;
    for (const Feature* f : bag.load<Feature>()) out += f->id;
    return out;
}

// Without a region the layer still gets an entry, an explicit unset, which hides older values.
// That is not the same as a layer with no Region entry.
Layer region_layer(std::string name, std::optional<std::string> region) {
    Layer l(std::move(name));
    if (region) {
        l.store_put(Region{*region});
    } else {
        l.store_unset<Region>();
    }
    return l;
}

TEST(ConfigBag, ReplaceStyleLayering) {
    // Frozen layers oldest first, then the head (empty for "none"); what `load` gives.
    struct Case {
        std::vector<std::optional<std::string>> frozen;  // nullopt: explicit unset
        // std::optional<std::string>(std::nullopt) fills the outer level with an empty inner one,
        // meaning an explicit unset in the head. A plain std::nullopt leaves the outer level
        // empty, so the head is untouched.
        std::optional<std::optional<std::string>> head;  // outer nullopt: head has no entry
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{"a"}, std::nullopt, "a"},
        {{"a", "b"}, std::nullopt, "b"},
        {{"a"}, std::optional<std::string>("h"), "h"},
        {{"a", std::nullopt}, std::nullopt, std::nullopt},
        {{"a", std::nullopt}, std::optional<std::string>("h"), "h"},
        {{std::nullopt, "b"}, std::nullopt, "b"},
        {{"a"}, std::optional<std::string>(std::nullopt), std::nullopt},
    };
    for (const auto& c : cases) {
        ConfigBag bag;
        for (std::size_t i = 0; i < c.frozen.size(); ++i)
            bag.push_layer(region_layer("layer" + std::to_string(i), c.frozen[i]));
        if (c.head) {
            if (*c.head) {
                bag.interceptor_state().store_put(Region{**c.head});
            } else {
                bag.interceptor_state().store_unset<Region>();
            }
        }
        const Region* r = bag.load<Region>();
        // A null pointer from load() is mapped to nullopt, so "never stored" and "explicitly
        // unset" have the same expected result.
        EXPECT_EQ(r ? std::optional<std::string>(r->name) : std::nullopt, c.expected);
    }
}

TEST(ConfigBag, ListsCollectNewestFirstUpToAnUnset) {
    ConfigBag bag;
    Layer a("a");
    a.store_append(Feature{'a'}).store_append(Feature{'b'});
    Layer b("b");
    b.store_append(Feature{'c'});
    bag.push_layer(std::move(a)).push_layer(std::move(b));
    bag.interceptor_state().store_append(Feature{'d'}).store_append(Feature{'e'});
    // The head gives e then d, the newer layer gives c, and the older layer gives b then a, so
    // order is reversed within layers as well as between them.
    EXPECT_EQ(features(bag), "edcba");

    ConfigBag cut;
    Layer a2("a");
    a2.store_append(Feature{'a'});
    Layer b2("b");
    b2.store_unset<Feature>();
    cut.push_layer(std::move(a2)).push_layer(std::move(b2));
    cut.interceptor_state().store_append(Feature{'d'});
    // The unset in the newer layer ends the walk, so the a below it is not reached, while the d in
    // the head still counts.
    EXPECT_EQ(features(cut), "d");

    // Appending over an unset in the same layer starts a fresh list; older layers count again.
    Layer c("c");
    c.store_unset<Feature>().store_append(Feature{'x'});
    ConfigBag again;
    Layer old("old");
    old.store_append(Feature{'o'});
    again.push_layer(std::move(old)).push_layer(std::move(c));
    EXPECT_EQ(features(again), "xo");
    EXPECT_EQ(features(ConfigBag()), "");
}

TEST(ConfigBag, TimeoutsMergeFieldByField) {
    using C = CanDisable<Duration>;
    // Arguments follow the field order: connect, read, operation, operation attempt.
    auto tc = [](C c, C r, C o, C a) { return TimeoutConfig{c, r, o, a}; };
    const C U = C::unset(), D = C::disabled();
    struct Case {
        std::vector<std::optional<TimeoutConfig>> oldest_first;  // nullopt: explicit unset
        TimeoutConfig expected;
    };
    // In the first row the newest layer sets only connect, so 1s wins there and the older layer
    // fills in 2s and the disabled operation timeout. In the next two rows the newest config sets
    // no duration, and the older values are not inherited. With no layers, or with an explicit
    // unset below the newest config, the expected result is fully disabled.
    const Case cases[] = {
        {{tc(C::set(5s), C::set(2s), D, U), tc(C::set(1s), U, U, U)},
         tc(C::set(1s), C::set(2s), D, U)},
        {{tc(C::set(5s), U, U, U), tc(U, U, U, U)}, tc(U, U, U, U)},
        {{tc(C::set(5s), C::set(2s), U, U), tc(D, U, U, U)}, tc(D, U, U, U)},
        {{}, TimeoutConfig::disabled()},
        {{std::nullopt, tc(C::set(1s), U, U, U)}, TimeoutConfig::disabled()},
    };
    for (const auto& c : cases) {
        ConfigBag bag;
        for (const auto& layer : c.oldest_first) {
            Layer l("t");
            if (layer) {
                l.store_put(*layer);
            } else {
                l.store_unset<TimeoutConfig>();
            }
            bag.push_layer(std::move(l));
        }
        EXPECT_EQ(bag.sourced_get<MergeTimeoutConfig>(), c.expected)
            << bag.sourced_get<MergeTimeoutConfig>().debug();
    }
}

TEST(ConfigBag, FrozenLayersAreSharedAndCloneableLayersCopy) {
    FrozenLayer shared = freeze(region_layer("shared", "eu"));
    auto first = std::make_unique<ConfigBag>();
    ConfigBag second;
    first->push_shared_layer(shared);
    second.push_shared_layer(shared).push_shared_layer(shared);
    first.reset();
    EXPECT_EQ(second.load<Region>()->name, "eu");
    // The three owners are the local variable and the two pushes into second. Pushing the same
    // layer twice counts twice, and resetting first gave up its reference.
    EXPECT_EQ(shared.use_count(), 3);

    CloneableLayer builder("builder");
    builder.store_put(Region{"us"});
    CloneableLayer copy = builder.clone();
    // Changing the builder after cloning shows that the copy has its own entries: it still loads
    // "us".
    builder.store_unset<Region>();
    EXPECT_EQ(copy.load<Region>()->name, "us");
    EXPECT_EQ(builder.load<Region>(), nullptr);
    // An unset entry stored through a cloneable layer must remain cloneable too, although it holds
    // no value.
    EXPECT_TRUE(builder.layer().entry(type_id_of<Value<Region>>())->has_clone());
    // A cleared setting, built into a client configuration, hides an older layer's value.
    ConfigBag bag;
    bag.push_layer(region_layer("older", "ap"));
    // freeze() is called on an rvalue, so the builder is not used after this line.
    bag.push_shared_layer(std::move(builder).freeze());
    EXPECT_EQ(bag.load<Region>(), nullptr);
    EXPECT_EQ(CloneableLayer("empty").clone().layer().name(), "empty");
}

TEST(ConfigBag, DebugRenderings) {
    ConfigBag bag;
    EXPECT_EQ(bag.head().debug(), "Layer { name: \"interceptor_state\", items: [] }");
    bag.interceptor_state().store_unset<Region>();
    // The unset entry prints the type name because it has no value, and the ordinary layer marks
    // it as !Clone. The cloneable layer below prints Clone and the stored value.
    EXPECT_EQ(bag.head().debug(),
              "Layer { name: \"interceptor_state\", items: "
              "[TypeErasedBox[!Clone]:ExplicitlyUnset(\"qelvo_types::region::Region\")] }");
    CloneableLayer c("client");
    c.store_put(Region{"eu"});
    EXPECT_EQ(c.debug(),
              "CloneableLayer(Layer { name: \"client\", items: "
              "[TypeErasedBox[Clone]:Set(Region(\"eu\"))] })");
    // Storing a kind twice keeps one entry.
    Layer l("l");
    l.store_put(Region{"a"}).store_put(Region{"b"});
    // The second store_put replaces the first within the layer, so the size stays at one and the
    // later value is loaded.
    EXPECT_EQ(l.size(), 1u);
    EXPECT_EQ(l.load<Region>()->name, "b");
}

}  // namespace
