// The default plugins by behaviour version, their configuration checks, and the no-auth plugin.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <functional>

#include "qelvo_vennic_runtime/operation.hpp"

namespace {

using namespace qelvo_vennic_runtime::client::orchestrator;
using namespace qelvo_vennic_runtime::client::orchestrator::operation;
using qelvo_vennic_runtime_api::client::BehaviorVersion;
namespace types = qelvo_vennic_types;
using namespace std::chrono_literals;

// Runs an awaitable to its end on a private io_context, for synchronous test code. io.run()
// returns once the spawned coroutine has nothing left to do, so out is filled before it is moved
// from. The lambda captures op and out by reference, which holds because both outlive the run. The
// operation has to produce a value: the final dereference is unconditional.
template <class T>
T run_now(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
        boost::asio::detached);
    io.run();
    return std::move(*out);
}

// Builds the default plugins for several behaviour versions, folds them into a bag, and reads back
// the stalled-stream settings that came out. Upload protection is the one setting that differs
// between the cases; download protection and the 5s grace period stay the same.
TEST(DefaultPlugins, StalledStreamSettingsFollowTheBehaviourVersion) {
    struct Case {
        std::optional<BehaviorVersion> version;
        bool upload;
    };
    // Leaving the version out gives the same result as the two later versions: uploads are
    // protected. With v2023_11_09 upload protection is off, so a caller who pins that version
    // keeps unprotected uploads.
    const Case cases[] = {{std::nullopt, true},
                          {BehaviorVersion::v2025_01_17(), true},
                          {BehaviorVersion::v2024_03_28(), true},
                          {BehaviorVersion::v2023_11_09(), false}};
    for (const auto& c : cases) {
        auto plugins = default_plugins(DefaultPluginOptions{"svc", c.version});
        // The exact size is pinned, so adding or removing a default plugin has to be matched here.
        ASSERT_EQ(plugins.size(), 8u);
        types::ConfigBag bag;
        // Applying the client configuration does two things: it writes the plugins' config layers
        // into bag and returns the merged components. The bag therefore has to be read after this
        // call.
        auto components =
            RuntimePlugins().with_client_plugins(plugins).apply_client_configuration(bag);
        ASSERT_TRUE(components.has_value());
        const auto* ssp = bag.load<types::StalledStreamProtectionConfig>();
        ASSERT_NE(ssp, nullptr);
        EXPECT_EQ(ssp->upload_enabled, c.upload);
        EXPECT_TRUE(ssp->download_enabled);
        EXPECT_EQ(ssp->grace_period, 5s);
        // The defaults must satisfy their own validation, whatever the version.
        EXPECT_TRUE(components->validate_base_client_config(bag).has_value());
    }
    // Options without a service name are refused by a thrown Panic, not by an error value.
    EXPECT_THROW(default_plugins(DefaultPluginOptions{}), types::Panic);
}

// Each row starts from the default plugins, lays one settings layer over them, optionally takes
// away the sleep or the time source, and compares the validation message word for word.
TEST(DefaultPlugins, ConfigurationChecksReportWhatIsMissing) {
    struct Case {
        const char* name;
        std::function<void(types::Layer&)> settings;
        // These act on the merged components after the plugins were applied, because the defaults
        // supply both a sleep and a time source.
        bool drop_sleep, drop_time;
        std::string want;  // empty: passes
    };
    const std::string retry_sleep =
        "An async sleep implementation is required for retry to work. Please provide a "
        "`sleep_impl` on the config, or disable timeouts.";
    const std::string ssp_sleep =
        "An async sleep implementation is required for stalled stream protection to work. Please "
        "provide a `sleep_impl` on the config, or disable stalled stream protection.";
    // Returns a layer editor that sets the number of attempts. The inner lambda copies n, since it
    // is called long after retries() has returned.
    auto retries = [](std::uint32_t n) {
        return [n](types::Layer& l) {
            types::RetryConfig rc;
            rc.max_attempts = n;
            l.store_put(rc);
        };
    };
    // Turns protection off in both directions, so that its own need for a sleep cannot be what
    // validation reports.
    auto no_ssp = [](types::Layer& l) {
        l.store_put(types::StalledStreamProtectionConfig{false, false, 5s});
    };
    // The rows also fix which complaint wins. Without a sleep, three attempts and stalled-stream
    // protection are both unsatisfied, and the retry message is the one reported. With one attempt
    // there is no retry to wait for, so the stalled-stream message appears instead.
    const Case cases[] = {
        {"defaults", nullptr, false, false, ""},
        {"three attempts without sleep", retries(3), true, false, retry_sleep},
        {"one attempt without sleep: stalled streams need it", retries(1), true, false, ssp_sleep},
        {"a time limit without sleep",
         [&](types::Layer& l) {
             // Protection is switched off first; the 1s read timeout is then left as the setting
             // whose missing sleep gets reported.
             no_ssp(l);
             auto t = types::TimeoutConfig::disabled();
             t.read_timeout = types::CanDisable<types::Duration>::set(1s);
             l.store_put(t);
         },
         true, false,
         "An async sleep implementation is required for timeouts to work. Please provide a "
         "`sleep_impl` on the config, or disable timeouts."},
        {"no time source", nullptr, false, true,
         "A time source is required for stalled stream protection to work.Please provide a "
         "`time_source` on the config, or disable stalled stream protection."},
        {"retry settings removed", [](types::Layer& l) { l.store_unset<types::RetryConfig>(); },
         false, false,
         "The default retry config was removed, and no other config was put in its place."},
        {"timeout settings removed", [](types::Layer& l) { l.store_unset<types::TimeoutConfig>(); },
         false, false,
         "The default timeout config was removed, and no other config was put in its place."},
        {"stalled-stream settings removed",
         [](types::Layer& l) { l.store_unset<types::StalledStreamProtectionConfig>(); }, false,
         false,
         "The default stalled stream protection config was removed, and no other config was put "
         "in its place."},
    };
    for (const auto& c : cases) {
        types::Layer layer("client settings");
        // A row with nullptr leaves the layer empty, so the defaults apply untouched.
        if (c.settings) c.settings(layer);
        // The settings plugin is added after the defaults, so its stored values, and its explicit
        // unsets, take effect over theirs.
        auto plugins = RuntimePlugins()
                           .with_client_plugins(default_plugins("svc"))
                           .with_client_plugin(SharedRuntimePlugin(
                               StaticRuntimePlugin().with_config(types::freeze(std::move(layer)))));
        types::ConfigBag bag;
        auto components = plugins.apply_client_configuration(bag);
        ASSERT_TRUE(components.has_value());
        if (c.drop_sleep) components->set_sleep_impl(std::nullopt);
        if (c.drop_time) components->set_time_source(std::nullopt);
        auto r = components->validate_base_client_config(bag);
        if (c.want.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // touched on a passing result.
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error()->display();
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error()->display(), c.want) << c.name;
        }
    }
}

// Checks the plugin alone first, then its scheme, resolver and signer inside a configured
// operation, where signing has to leave the request as it was.
TEST(NoAuth, PluginHandsOutItsOwnSchemeAndResolverAndSigningChangesNothing) {
    NoAuthRuntimePlugin plugin;
    // This builder already holds a no-auth scheme. Equal debug output for it and for an empty
    // builder shows that the plugin returns its own contribution and does not merge in what it was
    // handed.
    RuntimeComponentsBuilder other("other");
    other.push_auth_scheme(SharedAuthScheme(NoAuthScheme()));
    auto a = plugin.runtime_components(RuntimeComponentsBuilder("empty"));
    auto b = plugin.runtime_components(other);
    EXPECT_EQ(a.debug(), b.debug());
    ASSERT_EQ(a.auth_schemes().size(), 1u);
    // The origin is the plugin's name and not "empty", the name of the builder passed in.
    EXPECT_EQ(a.auth_schemes()[0].origin, "NoAuthRuntimePlugin");
    EXPECT_EQ(a.auth_schemes()[0].value->scheme_id(), kNoAuthSchemeId);
    ASSERT_TRUE(a.identity_resolvers().has_value());
    ASSERT_TRUE(a.identity_resolvers()->contains(kNoAuthSchemeId));
    // The same prepared resolver, with one partition, every time.
    EXPECT_EQ(a.identity_resolvers()->at(kNoAuthSchemeId).value.cache_partition(),
              b.identity_resolvers()->at(kNoAuthSchemeId).value.cache_partition());
    EXPECT_FALSE(plugin.config().has_value());
    EXPECT_EQ(plugin.order(), runtime_plugin::Order::Overrides);

    auto request = http::Request::make("GET", "https://svc.test/a?b=c");
    request.headers_mut().insert("x-h", "v");
    request.body_mut() = types::SdkBody::from("body");
    // A textual snapshot of method, URI, headers and body state, compared again after both
    // signings.
    const std::string before = request.debug();
    // Components of an operation that registers the scheme through the plugin.
    auto op = OperationBuilder<>()
                  .service_name("svc")
                  .operation_name("Op")
                  .endpoint_url("https://svc.test")
                  .no_auth()
                  .runtime_plugin(SharedRuntimePlugin(NoAuthRuntimePlugin()))
                  .build();
    types::ConfigBag bag;
    InterceptorContext ctx(Input::erase<std::string>("in"));
    // Fills bag and yields the runtime components that the scheme needs to look up its identity
    // resolver, so it has to come before the lookup.
    auto rc = apply_configuration(ctx, bag, op.runtime_plugins());
    ASSERT_TRUE(rc.has_value()) << rc.error()->display();
    auto resolver = NoAuthScheme().identity_resolver(*rc);
    ASSERT_TRUE(resolver.has_value());
    // Two rounds show that resolving and signing can be repeated with the same resolver and
    // request.
    for (int i = 0; i < 2; ++i) {
        auto identity = (*resolver)->resolve_identity(*rc, bag);
        // The identity is available without waiting, yet get() still hands back an awaitable,
        // which is why run_now is needed.
        ASSERT_TRUE(identity.is_ready());
        auto id = run_now(identity.get());
        ASSERT_TRUE(id.has_value());
        EXPECT_FALSE(id->expiration().has_value());
        EXPECT_NE(id->data<NoAuthIdentity>(), nullptr);
        EXPECT_TRUE(NoAuthSigner()
                        .sign_http_request(request, *id, AuthSchemeEndpointConfig(), *rc, bag)
                        .has_value());
    }
    EXPECT_EQ(request.debug(), before);
}

}  // namespace
