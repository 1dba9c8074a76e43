/*
 * Exercises the runtime components builder, identity values, short display texts, connection
 * capture and plugin application through small stub implementations that return fixed answers. A
 * builder collects components under its name, may be merged into another, and is consumed by
 * `build()`, which either reports a missing required component or yields the finished set. The
 * plugin test goes one level up: plugins contribute configuration layers and builders, and their
 * order decides which contribution wins. Most stubs carry a tag or number so that a test can tell
 * which of several candidates survived.
 */
#include <gtest/gtest.h>

#include "qelvo_vennic_runtime_api/runtime_plugin.hpp"

namespace {

using namespace qelvo_vennic_runtime_api::client;
using namespace qelvo_vennic_runtime_api::client::runtime_plugin;
namespace types = qelvo_vennic_types;
namespace http = qelvo_vennic_runtime_api::http;

// Returns its tag both as the endpoint URL and as debug text; the merge and plugin tests read
// `debug()` to learn which builder's resolver was kept.
struct Resolver final : ResolveEndpoint {
    std::string tag;
    explicit Resolver(std::string t) : tag(std::move(t)) {}
    EndpointFuture resolve_endpoint(const EndpointResolverParams&) const override {
        return EndpointFuture::ready(types::Endpoint{tag, {}, {}});
    }
    std::string debug() const override { return tag; }
};
struct Options final : ResolveAuthSchemeOptions {
    std::expected<std::vector<AuthSchemeId>, BoxError> resolve_auth_scheme_options(
        const AuthSchemeOptionResolverParams&) const override {
        return std::vector<AuthSchemeId>{};
    }
};
struct Signer final : Sign {
    std::expected<void, BoxError> sign_http_request(http::Request&, const Identity&,
                                                    AuthSchemeEndpointConfig,
                                                    const RuntimeComponents&,
                                                    const ConfigBag&) const override {
        return {};
    }
};
// `n` tells apart two schemes registered under the same id. `id` is a view, so the text passed in
// must outlive the scheme; the tests pass string literals.
struct Scheme final : AuthScheme {
    std::string_view id;
    int n;
    Signer s;
    Scheme(std::string_view i, int number) : id(i), n(number) {}
    AuthSchemeId scheme_id() const override { return AuthSchemeId{id}; }
    const Sign& signer() const override { return s; }
};
// With `own` unset, the shared wrapper has to supply a cache partition itself; with it set, the
// wrapper reports that value. The partition test covers both cases.
struct IdResolver final : ResolveIdentity {
    std::optional<IdentityCachePartition> own;
    IdentityFuture resolve_identity(const RuntimeComponents&, const ConfigBag&) const override {
        return IdentityFuture::ready(Identity(std::string("me"), std::nullopt));
    }
    std::optional<IdentityCachePartition> cache_partition() const override { return own; }
};
// Lets the first attempt through and declines any retry. Here it mainly fills the retry strategy
// slot of `complete`.
struct Never final : RetryStrategy {
    std::expected<AttemptDecision, BoxError> should_attempt_initial_request(
        const RuntimeComponents&, const ConfigBag&) const override {
        return AttemptDecision::attempt_now();
    }
    std::expected<AttemptDecision, BoxError> should_attempt_retry(const InterceptorContext&,
                                                                  const RuntimeComponents&,
                                                                  const ConfigBag&) const override {
        return AttemptDecision::do_not_attempt();
    }
};
// Has no opinion on any outcome; only its priority and label matter, since the build test checks
// where each label lands after sorting.
struct Classifier final : ClassifyRetry {
    ClassifierPriority p;
    std::string_view label;
    Classifier(ClassifierPriority pr, std::string_view l) : p(pr), label(l) {}
    RetryAction classify_retry(const InterceptorContext&) const override {
        return RetryAction::no_action_indicated();
    }
    std::string_view name() const override { return label; }
    ClassifierPriority priority() const override { return p; }
};

// Gives a builder whose `build()` succeeds, so a test can add to it without tripping the
// required-component checks. It already holds scheme `s` with number 1, hence any further `s`
// pushed by a test comes second in the list.
RuntimeComponentsBuilder complete(std::string_view name) {
    RuntimeComponentsBuilder b(name);
    b.set_auth_scheme_option_resolver(SharedAuthSchemeOptionResolver(Options()))
        .set_endpoint_resolver(SharedEndpointResolver(Resolver("e")))
        .push_auth_scheme(Scheme("s", 1))
        .set_identity_cache(no_identity_cache())
        .set_identity_resolver(AuthSchemeId{"s"}, SharedIdentityResolver(IdResolver()))
        .set_retry_strategy(SharedRetryStrategy(Never()));
    return b;
}

TEST(Components, BuildChecksRequiredComponentsInOrder) {
    RuntimeComponentsBuilder partial("p");
    partial.set_auth_scheme_option_resolver(SharedAuthSchemeOptionResolver(Options()));
    // Only one missing component is reported at a time. The empty builder below lacks the endpoint
    // resolver as well, yet names the auth scheme option resolver, which shows that this one is
    // checked first.
    EXPECT_EQ(std::move(partial).build().error().display(),
              "the `endpoint_resolver` runtime component is required");
    EXPECT_EQ(RuntimeComponentsBuilder("x").build().error().display(),
              "the `auth_scheme_option_resolver` runtime component is required");
    EXPECT_TRUE(complete("c").build().has_value());

    auto b = complete("c");
    using P = ClassifierPriority;
    // Pushed deliberately out of order: `build()` has to sort by ascending priority, so -1 comes
    // out first although it went in last, 9 follows 0, and the transient classifier, pushed first,
    // ends up after all the explicit priorities used here.
    b.push_retry_classifier(Classifier(P::transient_error_classifier(), "transient"))
        .push_retry_classifier(Classifier(P::with_explicit(9), "nine"))
        .push_retry_classifier(Classifier(P::http_status_code_classifier(), "status"))
        .push_retry_classifier(Classifier(P::with_explicit(0), "default"))
        .push_retry_classifier(Classifier(P::modeled_as_retryable_classifier(), "modeled"))
        .push_retry_classifier(Classifier(P::with_explicit(-1), "minus"));
    auto rc = std::move(b).build();
    std::vector<std::string_view> order;
    // The names are views into the classifiers' labels, which are literals, so comparing them
    // after the loop is fine.
    for (const auto& c : rc->retry_classifiers()) order.push_back(c.value->name());
    EXPECT_EQ(order, (std::vector<std::string_view>{"minus", "status", "default", "nine", "modeled",
                                                    "transient"}));
}

// Follows one source builder through two merges into the same target to show the three merge
// rules: single slots are replaced, lists grow, and keyed identity resolvers are overwritten per
// scheme.
TEST(Components, MergeReplacesSinglesAppendsListsAndKeepsOrigins) {
    RuntimeComponentsBuilder a("a");
    a.set_endpoint_resolver(SharedEndpointResolver(Resolver("from-a")))
        .push_auth_scheme(Scheme("s", 1))
        .set_sleep_impl(qelvo_vennic_async::default_async_sleep())
        .set_identity_resolver(AuthSchemeId{"s"}, SharedIdentityResolver(IdResolver()));
    RuntimeComponentsBuilder b("b");
    // Merging an empty builder must not create an empty identity resolver map; the optional stays
    // unset.
    b.merge_from(RuntimeComponentsBuilder("nothing"));
    EXPECT_FALSE(b.identity_resolvers().has_value());
    // `a` is passed as an lvalue and remains usable, which the second merge below relies on.
    b.merge_from(a);
    EXPECT_EQ(b.name(), "b");
    EXPECT_EQ((*b.endpoint_resolver())->debug(), "from-a");
    // The origin is the name of the builder the scheme was first pushed to, not that of the
    // builder it was merged into.
    EXPECT_EQ(b.auth_schemes()[0].origin, "a");
    // Setting a slot to `nullopt` clears it, but that leaves no mark: the next merge from `a`
    // fills it again.
    b.set_sleep_impl(std::nullopt);
    EXPECT_FALSE(b.sleep_impl().has_value());
    b.merge_from(a);
    EXPECT_TRUE(b.sleep_impl().has_value());
    // After two merges the same scheme is listed twice (1 + 1), because lists are appended without
    // removing duplicates. The identity resolvers are keyed by scheme id, so both merges write to
    // `s` and one entry remains.
    EXPECT_EQ(b.auth_schemes().size(), 2u);
    EXPECT_EQ(b.identity_resolvers()->size(), 1u);

    // The push calls return a reference to the builder, so the chain is cast to an rvalue before
    // the consuming `build()`.
    auto rc =
        std::move(complete("c").push_auth_scheme(Scheme("s", 2)).push_auth_scheme(Scheme("t", 3)))
            .build();
    // Lookup by id takes the first match: `complete` pushed `s` with 1 before this test pushed `s`
    // with 2. The cast is valid because every scheme in this builder is a `Scheme`.
    EXPECT_EQ(static_cast<const Scheme&>(**rc->auth_scheme(AuthSchemeId{"s"})).n, 1);
    EXPECT_FALSE(rc->auth_scheme(AuthSchemeId{"nobody"}).has_value());
}

// A validator belongs to one pass. This one is registered for the base client configuration, so it
// refuses there, does not stop `build()`, and is skipped by the final pass, leaving the count at
// 1.
TEST(Components, ValidatorsRunInTheirPasses) {
    // Static storage lets the lambda below change the counter without a capture.
    static int calls = 0;
    auto refuse = [](const RuntimeComponentsBuilder&,
                     const ConfigBag&) -> std::expected<void, BoxError> {
        ++calls;
        return std::unexpected(types::box_message("refused"));
    };
    auto b = complete("v");
    b.push_config_validator(SharedConfigValidator::base_client_config_fn(refuse));
    ConfigBag cfg;
    EXPECT_EQ(b.validate_base_client_config(cfg).error()->display(), "refused");
    auto rc = std::move(b).build();
    EXPECT_TRUE(rc->validate_final_config(cfg).has_value());
    EXPECT_EQ(calls, 1);
}

TEST(Identity, PartitionsAndRenderings) {
    auto first = IdentityCachePartition::make();
    auto second = IdentityCachePartition::make();
    // Partition numbers come from a running counter, so consecutive calls differ by one as long as
    // nothing else draws a number in between.
    EXPECT_EQ(second.value, first.value + 1);
    IdResolver own;
    own.own = IdentityCachePartition{5000};
    SharedIdentityResolver named(own);
    EXPECT_EQ(named.cache_partition().value, 5000u);
    // Wrapping a resolver that names its own partition must not draw from the counter: the next
    // value still directly follows `second`, although `named` was created in between.
    EXPECT_EQ(IdentityCachePartition::make().value, second.value + 1);
    // Two resolvers of the same type without a partition of their own still get different ones, so
    // their cached identities are not mixed up.
    SharedIdentityResolver x{IdResolver()}, y{IdResolver()};
    EXPECT_NE(x.cache_partition(), y.cache_partition());

    // The debug text must hide the token while still showing the expiration; zero seconds after
    // the epoch renders as 1970-01-01T00:00:00Z. The real token stays reachable through the typed
    // accessor below.
    Identity id(Token("secret", std::nullopt),
                std::chrono::system_clock::time_point(std::chrono::seconds(0)));
    EXPECT_EQ(id.debug(),
              "Identity { data: Token { token: \"** redacted **\" }, expiration: "
              "Some(1970-01-01T00:00:00Z) }");
    // Asking for a type other than the stored one gives null, not an exception.
    EXPECT_EQ(id.data<std::string>(), nullptr);
    EXPECT_EQ(id.data<Token>()->token(), "secret");
    // Ids compare by content: the left one views five characters in a temporary string, so its
    // address differs from the literal's. The temporary lives until the comparison is done.
    EXPECT_EQ(AuthSchemeId{std::string_view(std::string("qsig4").c_str(), 5)},
              AuthSchemeId{"qsig4"});
    StaticAuthSchemeOptionResolver fixed({AuthSchemeId{"qsig4"}, AuthSchemeId{"no_auth"}});
    auto opts = fixed.resolve_auth_scheme_options(AuthSchemeOptionResolverParams::make(1));
    EXPECT_EQ(opts->size(), 2u);
    EXPECT_EQ((*opts)[1].scheme_id, "no_auth");
}

TEST(Texts, SmallInterfaceValues) {
    EXPECT_EQ(RetryAction::no_action_indicated().display(), "no action indicated");
    EXPECT_EQ(RetryAction::retry_forbidden().display(), "retry forbidden");
    EXPECT_EQ(
        RetryAction::retry_indicated({types::ErrorKind::ThrottlingError, std::nullopt}).display(),
        "retry throttling error");
    // The delay is printed in seconds with a fraction, so 1500 ms becomes 1.5s; without a delay,
    // as in the case above, the `after` part is left out.
    EXPECT_EQ(RetryAction::retry_indicated(
                  {types::ErrorKind::ServerError, std::chrono::milliseconds(1500)})
                  .display(),
              "retry server error after 1.5s");
    auto e = ResolveEndpointError::from_message("no rule").with_source(types::box_message("cause"));
    // An attached source does not change the error's own text; it is reached through `source()`.
    EXPECT_EQ(e.display(), "no rule");
    EXPECT_EQ(e.source()->display(), "cause");
    EXPECT_LT(BehaviorVersion::v2023_11_09(), BehaviorVersion::v2024_03_28());
    EXPECT_LT(BehaviorVersion::v2024_03_28(), BehaviorVersion::v2025_01_17());
    EXPECT_EQ((ConnectorMetadata{"n", std::nullopt}.display()), "http#n");
    EXPECT_EQ((ConnectorMetadata{"n", "1.x"}.display()), "http#n-1.x");
    EXPECT_EQ(ResolveDnsError(types::box_message("nx")).display(), "failed to perform DNS lookup");
    using interceptors::InterceptorError;
    using IK = interceptors::InterceptorErrorKind;
    // Without an interceptor name the separating space stays, which is why the expected text
    // starts with a blank.
    EXPECT_EQ(InterceptorError(IK::ReadAfterAttempt, std::nullopt, nullptr).display(),
              " read_after_attempt interceptor encountered an error");
    // This kind has a fixed text; the given name `x` does not appear in it.
    EXPECT_EQ(InterceptorError(IK::InvalidOutputAccess, "x", nullptr).display(),
              "tried to access the output before response deserialization");
    interceptors::ContextAttachedError ctx_err("while building", types::box_message("inner"));
    EXPECT_EQ(ctx_err.display(), "while building");
    EXPECT_EQ(ctx_err.source()->display(), "inner");
}

TEST(Connection, CaptureAndPoison) {
    connection::CaptureVennicConnection capture;
    // Copies share one slot: this one is taken before any retriever is set, yet later sees the
    // retriever installed through `capture`.
    auto early_clone = capture;
    EXPECT_FALSE(capture.get().has_value());
    int poisoned = 0;
    // The retriever runs when `get()` is called. It and the poison function hold references to
    // locals, so they must not be called after this test's scope ends.
    capture.set_connection_retriever([&] {
        return connection::ConnectionMetadata::Builder()
            .proxied(false)
            .poison_fn([&] { ++poisoned; })
            .build();
    });
    auto meta = early_clone.get();
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->debug(),
              "VennicConnection { is_proxied: false, remote_addr: None, local_addr: None }");
    meta->poison();
    // A copied metadata object calls the same poison function, and nothing limits it to one call:
    // one poison on each object gives 2.
    auto copy = *meta;
    copy.poison();
    EXPECT_EQ(poisoned, 2);
    // A new retriever replaces the old one, and an empty result from it makes `get()` empty again.
    capture.set_connection_retriever(
        [] { return std::optional<connection::ConnectionMetadata>(); });
    EXPECT_FALSE(capture.get().has_value());
    // Building with no field set is a programming error and panics instead of returning an error
    // value.
    EXPECT_THROW(connection::ConnectionMetadata::Builder().build(), types::Panic);
}

// ---- plugins ------------------------------------------------------------------------------

struct Named final : RuntimePlugin {
    Order o;
    std::string tag;
    Named(Order ord, std::string t) : o(ord), tag(std::move(t)) {}
    Order order() const override { return o; }
    std::string debug() const override { return tag; }
};

// Configuration value whose name shows which plugin's layer a load was answered from.
struct Region {
    std::string name;
    std::string debug() const { return name; }
};

TEST(Plugins, OrderedInsertionAndApplication) {
    auto plugins = RuntimePlugins()
                       .with_client_plugin(Named(Order::Overrides, "o1"))
                       .with_client_plugin(Named(Order::Defaults, "d2"))
                       .with_client_plugin(Named(Order::Overrides, "o3"))
                       .with_client_plugin(Named(Order::NestedComponents, "n4"))
                       .with_client_plugin(Named(Order::Defaults, "d5"));
    std::vector<std::string> order;
    for (const auto& p : plugins.client_plugins()) order.push_back(p->debug());
    // Plugins are grouped as Defaults, Overrides, NestedComponents, and keep insertion order
    // within a group: `d5` is added last but lands right after `d2`, before both overrides.
    EXPECT_EQ(order, (std::vector<std::string>{"d2", "d5", "o1", "o3", "n4"}));

    ConfigBag empty_bag;
    // With no plugins the result is still a valid builder, named after the method, and the bag
    // gains no empty layer.
    auto none = RuntimePlugins().apply_client_configuration(empty_bag);
    EXPECT_EQ(none->name(), "apply_client_configuration");
    EXPECT_TRUE(empty_bag.frozen_layers().empty());

    auto layer = [](std::string region) {
        types::Layer l("plugin");
        l.store_put(Region{std::move(region)});
        return types::freeze(std::move(l));
    };
    RuntimeComponentsBuilder first("first"), second("second");
    first.set_endpoint_resolver(SharedEndpointResolver(Resolver("first")));
    second.set_endpoint_resolver(SharedEndpointResolver(Resolver("second")));
    // No order is given, so this plugin counts as Overrides. The handle is kept in order to add
    // the same plugin twice and compare it afterwards.
    SharedRuntimePlugin later(
        StaticRuntimePlugin().with_config(layer("later")).with_runtime_components(second));
    // The Defaults plugin is inserted second but sorts first, giving default, later, later.
    auto applied = RuntimePlugins()
                       .with_client_plugin(later)
                       .with_client_plugin(StaticRuntimePlugin()
                                               .with_config(layer("default"))
                                               .with_runtime_components(first)
                                               .with_order(Order::Defaults))
                       .with_client_plugin(later);
    EXPECT_EQ(applied.client_plugins()[1], later);  // the caller's handle, not a new one
    ConfigBag bag;
    auto merged = applied.apply_client_configuration(bag);
    // Each plugin adds its own layer, the repeated one included. Loads see the most recently added
    // layer first, and merged components replace earlier ones, so `later` and `second` win over
    // the default plugin's values.
    EXPECT_EQ(bag.frozen_layers().size(), 3u);
    EXPECT_EQ(bag.load<Region>()->name, "later");
    EXPECT_EQ((*merged->endpoint_resolver())->debug(), "second");
    auto unordered = StaticRuntimePlugin();
    EXPECT_EQ(unordered.order(), Order::Overrides);
}

}  // namespace
