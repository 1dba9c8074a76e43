// The configuration loader: each setting from the loader, the environment, the selected profile
// or its default, the region chain (ending at the stand-in's instance metadata) and the chains.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <mutex>

#include "client_test_support.hpp"
#include "qelvo_config/loader.hpp"

namespace {

using namespace qelvo_config;
using namespace std::chrono_literals;
namespace types = qelvo_vennic_types;

using qelvo_sdk_kestrionv2::test_support::run;

// Collects warning messages for as long as it lives. The log sink is global and the destructor
// sets it to null, not to whatever was there before, so two of these must not overlap: the inner
// one would silence the outer one when it ends.
class Warnings {
  public:
    Warnings() {
        // The sink holds a pointer to this object, so the object has to stay where it is until the
        // destructor has removed the sink. The mutex is shared with `has()`, which lets events
        // arrive from another thread while a test is searching.
        types::set_log_sink([this](const types::LogEvent& e) {
            std::lock_guard lock(mu_);
            if (e.level == types::Level::Warn) messages_.push_back(e.message);
        });
    }
    ~Warnings() { types::set_log_sink(nullptr); }
    bool has(std::string_view m) {
        std::lock_guard lock(mu_);
        return std::find(messages_.begin(), messages_.end(), m) != messages_.end();
    }

  private:
    std::mutex mu_;
    std::vector<std::string> messages_;
};

// The instance metadata service is switched off unless a case asks for it, so no test reaches
// for a link-local address.
ConfigLoader loader(std::map<std::string, std::string> env, std::string config_file = "") {
    // `emplace` leaves an existing key alone, so a case that passes its own HOME or its own
    // metadata switch keeps it; plain assignment would overwrite it.
    env.emplace("HOME", "/h");
    env.emplace("QELVO_COMPVEX_METADATA_DISABLED", "true");
    ConfigLoader l;
    l.env = Env::from_map(std::move(env));
    // The path has to agree with the HOME set above, or the loader would not find the file. With
    // the default argument the file exists but is empty.
    l.fs = Fs::from_map({{"/h/.qelvo/config", std::move(config_file)}});
    return l;
}

// Loading uses up the loader, so a test that wants two results builds two loaders.
std::expected<SdkConfig, qelvo_runtime::env_config::EnvConfigError> load(ConfigLoader l) {
    return run(std::move(l).load());
}

TEST(ConfigLoader, BooleanSettingsFromEnvironmentProfileAndLoader) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string profile;
        std::optional<bool> on_loader;
        std::optional<bool> expected;
        bool warned;
    };
    // Spelling is free in case ("TRUE"), but "yes" is not a boolean: it gives a warning and leaves
    // the setting empty without failing the load. The environment wins over the profile, even with
    // false against true. In the last row the loader's own value is set, so the bad variable is
    // not even parsed and no warning appears.
    const Case cases[] = {
        {{{"QELVO_USE_FIPS_ENDPOINT", "TRUE"}}, "", {}, true, false},
        {{{"QELVO_USE_FIPS_ENDPOINT", "yes"}}, "", {}, std::nullopt, true},
        {{{"QELVO_USE_FIPS_ENDPOINT", "false"}},
         "[default]\nuse_fips_endpoint = true\n",
         {},
         false,
         false},
        {{}, "[default]\nuse_fips_endpoint = true\n", {}, true, false},
        {{{"QELVO_USE_FIPS_ENDPOINT", "yes"}}, "", false, false, false},
    };
    for (const auto& c : cases) {
        // Made inside the loop so that a warning from one case cannot satisfy the check of the
        // next.
        Warnings w;
        auto l = loader(c.env, c.profile);
        l.use_fips = c.on_loader;
        auto conf = load(std::move(l));
        ASSERT_TRUE(conf);
        EXPECT_EQ(conf->use_fips, c.expected);
        EXPECT_EQ(w.has("invalid value for FIPS setting"), c.warned);
    }
}

// In contrast to the boolean settings, an invalid retry setting makes the whole load fail. A case
// without `attempts` is one that expects such an error.
TEST(ConfigLoader, RetrySettingsEndLoadingWhenInvalid) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string profile;
        std::optional<std::uint32_t> attempts;
        types::RetryMode mode = types::RetryMode::Standard;
        std::string error;
    };
    // The variable's 7 beats the profile's 5, and 3 is the default. The mode is trimmed and
    // matched without regard to case, so "  Adaptive " works. When attempts and mode are both bad,
    // the error names the attempts, which shows that they are checked first. Zero is a number but
    // is still refused.
    const Case cases[] = {
        {{}, "", 3u},
        {{}, "[default]\nmax_attempts = 5\n", 5u},
        {{{"QELVO_MAX_ATTEMPTS", "7"}}, "[default]\nmax_attempts = 5\n", 7u},
        {{{"QELVO_RETRY_MODE", "  Adaptive "}}, "", 3u, types::RetryMode::Adaptive},
        {{{"QELVO_MAX_ATTEMPTS", "0"}},
         "",
         {},
         types::RetryMode::Standard,
         "invalid configuration: It is invalid to set max attempts to 0. Unset it or set it to an "
         "integer greater "
         "than or equal to one.. source: global environment variable key: `QELVO_MAX_ATTEMPTS`"},
        {{{"QELVO_MAX_ATTEMPTS", "five"}, {"QELVO_RETRY_MODE", "sometimes"}},
         "",
         {},
         types::RetryMode::Standard,
         "failed to parse max attempts. source: global environment variable key: "
         "`QELVO_MAX_ATTEMPTS`"},
        {{{"QELVO_RETRY_MODE", "sometimes"}},
         "",
         {},
         types::RetryMode::Standard,
         "invalid retry configuration"},
    };
    for (const auto& c : cases) {
        auto conf = load(loader(c.env, c.profile));
        if (!c.attempts) {
            ASSERT_FALSE(conf);
            // Only the beginning is compared, so the display text may go on with further detail
            // after the expected part.
            EXPECT_TRUE(conf.error().display().starts_with(c.error)) << conf.error().display();
            continue;
        }
        ASSERT_TRUE(conf);
        EXPECT_EQ(conf->retry_config->max_attempts, *c.attempts);
        EXPECT_EQ(conf->retry_config->mode, c.mode);
        EXPECT_EQ(conf->retry_config->initial_backoff, 1s);
        EXPECT_EQ(conf->retry_config->max_backoff, 20s);
    }
}

TEST(ConfigLoader, EndpointUrlAndItsOrigin) {
    using K = SettingOrigin::Kind;
    struct Case {
        std::map<std::string, std::string> env;
        std::string profile;
        std::optional<std::string> on_loader;
        std::optional<std::string> url;
        std::optional<SettingOrigin> origin;
    };
    // A malformed URL and an ignored one both end without a URL, but they differ in the origin:
    // the malformed one still leaves an entry, of unknown kind, while the ignored one leaves none.
    // The ignore switch covers configured URLs only; one set on the loader in code passes.
    const Case cases[] = {
        {{{"QELVO_ENDPOINT_URL", "https://e.example"}},
         "",
         {},
         "https://e.example",
         SettingOrigin{K::EnvironmentVariable}},
        {{},
         "[default]\nendpoint_url = https://p.example\n",
         {},
         "https://p.example",
         SettingOrigin{K::ProfileFile}},
        {{{"QELVO_ENDPOINT_URL", "not a url"}}, "", {}, std::nullopt, SettingOrigin{K::Unknown}},
        {{{"QELVO_ENDPOINT_URL", "https://e.example"},
          {"QELVO_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
         "",
         {},
         std::nullopt,
         std::nullopt},
        {{{"QELVO_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
         "",
         "https://code.example",
         "https://code.example",
         SettingOrigin{K::Programmatic}},
    };
    for (const auto& c : cases) {
        auto l = loader(c.env, c.profile);
        l.endpoint_url = c.on_loader;
        auto conf = load(std::move(l));
        ASSERT_TRUE(conf);
        EXPECT_EQ(conf->endpoint_url, c.url);
        // The presence of the entry is checked by itself, since the two cases without a URL can be
        // told apart only by this.
        EXPECT_EQ(conf->config_origins.contains("endpoint_url"), c.origin.has_value());
        if (c.origin) {
            EXPECT_EQ(conf->get_origin("endpoint_url"), *c.origin);
        }
    }
}

TEST(ConfigLoader, TimeoutsIdentityCacheChecksumsAndAppName) {
    auto plain = load(loader({}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->timeout_config->connect_timeout.some(),
              std::optional<types::Duration>(3100ms));
    EXPECT_TRUE(plain->timeout_config->read_timeout.is_unset());
    EXPECT_FALSE(plain->identity_cache);
    EXPECT_EQ(plain->request_checksum_calculation, RequestChecksumCalculation::WhenSupported);
    EXPECT_FALSE(plain->region);

    auto l = loader({{"QELVO_REQUEST_CHECKSUM_CALCULATION", "WHEN_REQUIRED"}},
                    "[default]\nsdk-ua-app-id = tool-1\n");
    // Only the read timeout is set here. The result still has the 3.1 s connect timeout, so the
    // defaults are filled in field by field and not replaced as a whole.
    types::TimeoutConfig t;
    t.read_timeout = types::CanDisable<types::Duration>::set(5s);
    l.timeout_config = t;
    // The plain load above has no identity cache; this one, which names a behavior version, gets
    // one.
    l.behavior_version = BehaviorVersion::v2025_01_17();
    types::StalledStreamProtectionConfig stalls;
    stalls.upload_enabled = false;
    stalls.grace_period = 7s;
    l.stalled_stream_protection_config = stalls;
    auto conf = load(std::move(l));
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->timeout_config->connect_timeout.some(), std::optional<types::Duration>(3100ms));
    EXPECT_EQ(conf->timeout_config->read_timeout.some(), std::optional<types::Duration>(5s));
    EXPECT_TRUE(conf->identity_cache);
    EXPECT_EQ(conf->stalled_stream_protection_config, stalls);
    EXPECT_FALSE(plain->stalled_stream_protection_config);
    EXPECT_EQ(conf->request_checksum_calculation, RequestChecksumCalculation::WhenRequired);
    ASSERT_TRUE(conf->app_name);
    EXPECT_EQ(conf->app_name->as_ref(), "tool-1");

    // Disabled is a state of its own, different from unset: an unset connect timeout receives the
    // 3.1 s default, a disabled one stays disabled.
    types::TimeoutConfig off;
    off.connect_timeout = types::CanDisable<types::Duration>::disabled();
    // The space makes the name invalid. That costs a warning and the name, but the load itself
    // goes through.
    auto l2 = loader({{"QELVO_SDK_UA_APP_ID", "bad name"}});
    l2.timeout_config = off;
    Warnings w;
    auto c2 = load(std::move(l2));
    EXPECT_TRUE(c2->timeout_config->connect_timeout.is_disabled());
    EXPECT_FALSE(c2->app_name);
    EXPECT_TRUE(w.has("invalid value for App Name setting"));
}

TEST(ConfigLoader, RegionAndCredentialsThroughTheChains) {
    // `QELVO_REGION` comes before `QELVO_DEFAULT_REGION`, and both come before the profile. Values
    // are not checked for being real regions, so "no" would have been accepted too had it been
    // asked.
    auto env_region = load(loader({{"QELVO_REGION", "xy-west-2"}, {"QELVO_DEFAULT_REGION", "no"}},
                                  "[default]\nregion = xy-profile\n"));
    EXPECT_EQ(env_region->region->as_ref(), "xy-west-2");
    auto default_region = load(loader({{"QELVO_DEFAULT_REGION", "xy-def"}}));
    EXPECT_EQ(default_region->region->as_ref(), "xy-def");
    // An empty variable counts as set: the region becomes the empty string and the profile's value
    // is not used.
    auto empty_region = load(loader({{"QELVO_REGION", ""}}, "[default]\nregion = xy-profile\n"));
    EXPECT_EQ(empty_region->region->as_ref(), "");
    auto profile_region =
        load(loader({{"QELVO_PROFILE", "dev"}}, "[profile dev]\nregion = xy-profile\n"));
    EXPECT_EQ(profile_region->region->as_ref(), "xy-profile");

    auto with_keys =
        load(loader({{"QELVO_ACCESS_KEY_ID", "AKENV"}, {"QELVO_SECRET_ACCESS_KEY", "s"}}));
    ASSERT_TRUE(with_keys->credentials_provider);
    auto creds = run(with_keys->credentials_provider->provide_credentials().get());
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->provider_name(), "EnvironmentVariable");

    auto l = loader({});
    // An explicitly empty provider is not the same as a field left alone: the load above received
    // the default chain, while this one ends with no provider at all.
    l.credentials_provider = std::optional<SharedCredentialsProvider>();
    EXPECT_FALSE(load(std::move(l))->credentials_provider);

    // Without any token source there is still a token provider; the absence shows only when it is
    // asked, as a not-loaded error.
    auto token = run(load(loader({}))->token_provider->provide_token().get());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind(), qelvo_credential_types::ProviderErrorKind::NotLoaded);
}

// The record carries the service-specific settings for the clients, from the environment and the
// sections read once by the loader, in the lookup's precedence.
TEST(ConfigLoader, ServiceSpecificSettingsForTheClients) {
    const std::string profile =
        "[default]\nendpoint_url = https://shared-profile.example\nservices = mine\n"
        "[services mine]\nvtok =\n  endpoint_url = https://service-profile.example\n";
    struct Case {
        std::map<std::string, std::string> env;
        std::string service;
        std::optional<std::string> expected;
    };
    // The order is service variable, shared variable, service section, shared profile value. The
    // second row is the surprising one: the shared variable wins although the profile has an entry
    // made for this very service. The last row has no section for "other" and falls back to the
    // profile's own URL.
    const Case cases[] = {
        {{{"QELVO_ENDPOINT_URL_VTOK", "https://service-env.example"},
          {"QELVO_ENDPOINT_URL", "https://shared-env.example"}},
         "vtok",
         "https://service-env.example"},
        {{{"QELVO_ENDPOINT_URL", "https://shared-env.example"}},
         "vtok",
         "https://shared-env.example"},
        {{}, "vtok", "https://service-profile.example"},
        {{}, "other", "https://shared-profile.example"},
    };
    for (const auto& c : cases) {
        auto conf = load(loader(c.env, profile));
        ASSERT_TRUE(conf);
        ASSERT_TRUE(conf->service_config);
        EXPECT_EQ(
            conf->service_config->load_config({c.service, "endpoint_url", "QELVO_ENDPOINT_URL"}),
            c.expected)
            << c.service;
        // A key that is found nowhere gives no value and no error.
        EXPECT_EQ(conf->service_config->load_config({c.service, "retry_mode", "QELVO_RETRY_MODE"}),
                  std::nullopt);
    }
}

// The configuration of the clients that providers make: what the provider configuration holds,
// standard retries, endpoint flags off unless set, and profile sections only once loaded.
TEST(ProviderConfig, ClientConfigForTheProvidersOwnClients) {
    const std::string profile =
        "[default]\nservices = mine\n[services mine]\nvtok =\n  endpoint_url = https://p.example\n";
    auto base = ProviderConfig::default_config()
                    .with_env(Env::from_map({{"HOME", "/h"}}))
                    .with_fs(Fs::from_map({{"/h/.qelvo/config", profile}}));
    const ServiceSettingKey key{"vtok", "endpoint_url", "QELVO_ENDPOINT_URL"};

    auto before = base.client_config();
    EXPECT_EQ(before.use_fips, false);
    EXPECT_EQ(before.use_dual_stack, false);
    EXPECT_FALSE(before.region);
    ASSERT_TRUE(before.retry_config);
    EXPECT_EQ(before.retry_config->mode, types::RetryMode::Standard);
    EXPECT_EQ(before.retry_config->max_attempts, 3u);
    EXPECT_EQ(before.retry_config->initial_backoff, 1s);
    EXPECT_EQ(before.retry_config->max_backoff, 20s);
    EXPECT_EQ(before.behavior_version, BehaviorVersion::v2025_01_17());
    EXPECT_FALSE(before.credentials_provider);
    EXPECT_FALSE(before.endpoint_url);
    // Not loaded yet: asking does not read the files.
    EXPECT_EQ(before.service_config->load_config(key), std::nullopt);

    // Asking for the profile is what loads the file. The copies that the `with_` calls below make
    // from `base` afterwards see the loaded sections, which is why `after` has the URL that
    // `before` lacked.
    ASSERT_TRUE(base.profile());
    auto after = base.with_region(Region("xy-east-9")).with_use_fips(true).client_config();
    EXPECT_EQ(after.service_config->load_config(key), "https://p.example");
    EXPECT_EQ(after.region, Region("xy-east-9"));
    EXPECT_EQ(after.use_fips, true);
    EXPECT_EQ(after.use_dual_stack, false);

    // The section header lacks its closing bracket, so parsing fails. The configuration for
    // clients can still be made; it merely carries nothing from the profile.
    auto broken = ProviderConfig::default_config()
                      .with_env(Env::from_map({{"HOME", "/h"}}))
                      .with_fs(Fs::from_map({{"/h/.qelvo/config", "[default\nx = 1\n"}}));
    Warnings w;
    EXPECT_FALSE(broken.profile());
    EXPECT_TRUE(w.has("failed to parse profile"));
    EXPECT_EQ(broken.client_config().service_config->load_config(key), std::nullopt);
}

// The profile's region, or that of its source profiles in turn; a loop or a missing profile ends
// the search with no region.
TEST(ProfileRegion, FollowsSourceProfiles) {
    struct Case {
        std::string selected;
        std::string file;
        std::optional<std::string> region;
    };
    // A profile's own region is taken before its source is looked at. The two loops, a to b to a
    // and a to itself, must end without a region and without running forever. In the last row the
    // selected profile is not in the file, and the region of another profile is not borrowed.
    const Case cases[] = {
        {"a", "[profile a]\nsource_profile = b\n[profile b]\nregion = xy-east-1\n", "xy-east-1"},
        {"a", "[profile a]\nregion = xy-a\nsource_profile = b\n[profile b]\nregion = xy-b\n",
         "xy-a"},
        {"a", "[profile a]\nsource_profile = b\n[profile b]\nsource_profile = a\n", std::nullopt},
        {"a", "[profile a]\nsource_profile = a\n", std::nullopt},
        {"a", "[profile a]\nsource_profile = nowhere\n", std::nullopt},
        {"default", "[profile a]\nregion = xy-a\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto config = ProviderConfig::default_config()
                          .with_env(Env::from_map({{"HOME", "/h"}, {"QELVO_PROFILE", c.selected}}))
                          .with_fs(Fs::from_map({{"/h/.qelvo/config", c.file}}));
        ProfileFileRegionProvider provider(config);
        auto region = run(provider.region().get());
        EXPECT_EQ(region, c.region ? std::optional<Region>(Region(*c.region)) : std::nullopt)
            << c.file;
    }
}

TEST(ConfigSettings, Parsers) {
    EXPECT_EQ(parse_bool("TRUE"), true);
    EXPECT_EQ(parse_bool("False"), false);
    // Parsing does no trimming, so "true " with its trailing blank is refused, unlike the retry
    // mode, which the loader trims.
    for (const char* bad : {"1", "yes", "true ", ""}) EXPECT_FALSE(parse_bool(bad)) << bad;
    EXPECT_EQ(parse_bool("yes").error().display(), "yes is not a valid boolean");
    EXPECT_EQ(parse_uint("+42"), 42u);
    // 4294967295 is 2^32-1, the largest value of the 32-bit result; one more is refused and does
    // not wrap to 0.
    EXPECT_EQ(parse_uint("4294967295"), 4294967295u);
    for (const char* bad : {"4294967296", "-1", "+", "", " 42"})
        EXPECT_FALSE(parse_uint(bad)) << bad;
    // The URL comes back exactly as written, with the capital in the host kept.
    EXPECT_EQ(parse_url("https://Host.example/x"), "https://Host.example/x");
    EXPECT_EQ(parse_url("nope").error().display(), "nope is not a valid URL");
    EXPECT_FALSE(AppName::make(""));
    EXPECT_FALSE(AppName::make("a b"));
    EXPECT_FALSE(AppName::make("caf\xC3\xA9"));
    // Fifty characters is a recommendation and not a limit: 51 are accepted too, but with a
    // warning. An empty name, a blank or a byte outside ASCII is refused outright.
    EXPECT_TRUE(AppName::make(std::string(50, 'a')));
    Warnings w;
    EXPECT_TRUE(AppName::make(std::string(51, 'a')));
    EXPECT_TRUE(w.has(
        "The `app_name` set when configuring the SDK client is recommended to have no more than 50 "
        "characters."));
}

}  // namespace
