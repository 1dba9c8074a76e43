/*
 * Builds an SdkConfig from the loader's own fields, the environment and the selected profile. A
 * field set on the loader wins; otherwise the setting is looked up, and most settings that do not
 * parse are logged and treated as unset, while a bad retry setting makes load() fail. The steps in
 * load() depend on their order: the profile selection must be in the ProviderConfig before the
 * first lookup, and the FIPS, dual-stack and region values must be in it before the default
 * credential and token chains are built from it.
 */
#include "qelvo_config/loader.hpp"

#include "qelvo_vennic_client_runtime/identity_cache.hpp"

namespace qelvo_config {

using qelvo_runtime::env_config::EnvConfigError;
using qelvo_runtime::env_config::EnvConfigValue;
using qelvo_vennic_types::Level;
namespace asio = boost::asio;

namespace {

// A looked-up setting: its value, or unset after a warning when it does not parse.
template <class F>
auto lookup(const ProviderConfig& config, const char* var, const char* key, F parser,
            const char* warning, const char* target)
    -> std::optional<typename std::invoke_result_t<F, const std::string&>::value_type> {
    // The result has two layers: an error for a value that does not parse, and an empty optional
    // for one that is not set. The caller sees both cases as nullopt and can tell them apart only
    // by the warning in the log.
    auto r =
        EnvConfigValue().env(var).profile(key).validate(config.env(), config.profile(), parser);
    if (!r) {
        VENNIC_LOG(
            Level::Warn, target, warning,
            {{"message", warning}, {"err", qelvo_vennic_types::display_error_context(r.error())}});
        return std::nullopt;
    }
    return *r;
}

}  // namespace

// Reads the attempt limit and the retry mode, and passes a parse error on to the caller where
// lookup() would only warn. Both are read before either is checked, so if both are bad the error
// for the attempts is the one returned.
std::expected<RetryConfig, EnvConfigError> retry_config_from(const ProviderConfig& config) {
    auto attempts = EnvConfigValue()
                        .env("QELVO_MAX_ATTEMPTS")
                        .profile("max_attempts")
                        .validate(config.env(), config.profile(), validate_max_attempts);
    auto mode =
        EnvConfigValue()
            .env("QELVO_RETRY_MODE")
            .profile("retry_mode")
            .validate(
                config.env(), config.profile(),
                [](const std::string& s)
                    -> std::expected<qelvo_vennic_types::RetryMode, RetryConfigError> {
                    // The parse error is wrapped in RetryConfigError, the error type this
                    // validator has to return.
                    auto m = qelvo_vennic_types::parse_retry_mode(s);
                    if (!m)
                        return std::unexpected(RetryConfigError(
                            RetryConfigError::Kind::InvalidRetryMode,
                            std::make_shared<qelvo_vennic_types::RetryModeParseError>(m.error())));
                    return *m;
                });
    if (!attempts) return std::unexpected(std::move(attempts.error()));
    if (!mode) return std::unexpected(std::move(mode.error()));
    RetryConfig rc;
    // Settings that are absent fall back to standard mode and 3 attempts. The backoff bounds of 1
    // s and 20 s are fixed here and cannot be changed through the environment or the profile.
    rc.mode = mode->value_or(qelvo_vennic_types::RetryMode::Standard);
    rc.max_attempts = attempts->value_or(3);
    rc.initial_backoff = std::chrono::seconds(1);
    rc.max_backoff = std::chrono::seconds(20);
    rc.reconnect_on_transient_error = true;
    rc.use_static_exponential_base = false;
    return rc;
}

// Reads the application name; a bad name is logged and dropped, so it never stops the load.
std::optional<AppName> app_name_from(const ProviderConfig& config) {
    auto parse = [](const std::string& s) { return AppName::make(s); };
    auto r = EnvConfigValue()
                 .env("QELVO_SDK_UA_APP_ID")
                 .profile("sdk_ua_app_id")
                 .validate(config.env(), config.profile(), parse);
    // The hyphenated profile key is tried only when the first lookup succeeded but found nothing.
    // A value that did not parse skips this step and goes straight to the warning.
    if (r && !*r)
        r = EnvConfigValue()
                .profile("sdk-ua-app-id")
                .validate(config.env(), config.profile(), parse);
    if (!r) {
        VENNIC_LOG(Level::Warn, "qelvo_config::default_provider::app_name",
                   "invalid value for App Name setting",
                   {{"err", qelvo_vennic_types::display_error_context(r.error())}});
        return std::nullopt;
    }
    return *r;
}

// Runs on an rvalue loader and resolves the settings in dependency order. Only a bad retry setting
// makes it return an error; a missing region does not stop it.
asio::awaitable<std::expected<SdkConfig, EnvConfigError>> ConfigLoader::load() && {
    auto time = time_source.value_or(qelvo_vennic_async::SharedTimeSource());
    auto sleep = sleep_impl ? *sleep_impl : qelvo_vennic_async::default_async_sleep();
    // A ProviderConfig given by the caller is used as it stands: the loader's file system,
    // environment and HTTP client go only into one that is made here.
    ProviderConfig conf = provider_config ? *provider_config : [&] {
        auto c = ProviderConfig::init(time, sleep)
                     .with_fs(fs.value_or(Fs::real()))
                     .with_env(env.value_or(Env::real()));
        if (http_client) c = c.with_http_client(*http_client);
        return c;
    }();
    // This has to come before the first lookup(), because every lookup reads conf.profile().
    conf = conf.with_profile_config(profile_file_list, profile_name_override);

    // The result stays empty when neither the loader nor a lookup gives a value, so "not set"
    // remains distinct from false. The settings below that use the same pattern without value_or
    // behave alike.
    auto fips = use_fips ? use_fips
                         : lookup(conf, "QELVO_USE_FIPS_ENDPOINT", "use_fips_endpoint", parse_bool,
                                  "invalid value for FIPS setting",
                                  "qelvo_config::default_provider::use_fips");
    auto dual = use_dual_stack
                    ? use_dual_stack
                    : lookup(conf, "QELVO_USE_DUALSTACK_ENDPOINT", "use_dualstack_endpoint",
                             parse_bool, "invalid value for dual-stack setting",
                             "qelvo_config::default_provider::use_dual_stack");
    // Stored before the region is resolved, so that the region chain and the later chains are
    // built from a config that carries both flags.
    conf = conf.with_use_fips(fips).with_use_dual_stack(dual);

    // Kept in a named variable so that the provider outlives the suspension on the next statement.
    std::shared_ptr<const ProvideRegion> region_source =
        region ? region
               : std::make_shared<RegionProviderChain>(RegionProviderChain::default_chain(conf));
    auto found_region = co_await region_source->region().get();
    conf = conf.with_region(found_region);

    RetryConfig retries;
    // A retry config from the loader replaces the looked-up one as a whole. The environment is
    // then not read for it, so a bad QELVO_MAX_ATTEMPTS cannot fail the load.
    if (retry_config) {
        retries = *retry_config;
    } else {
        auto rc = retry_config_from(conf);
        if (!rc) co_return std::unexpected(std::move(rc.error()));
        retries = *rc;
    }
    auto name = app_name ? app_name : app_name_from(conf);
    auto no_compression =
        disable_request_compression
            ? disable_request_compression
            : lookup(conf, "QELVO_DISABLE_REQUEST_COMPRESSION", "disable_request_compression",
                     parse_bool, "invalid value for `disable request compression` setting",
                     "qelvo_config::default_provider::disable_request_compression");
    auto min_compression =
        request_min_compression_size_bytes
            ? request_min_compression_size_bytes
            : lookup(conf, "QELVO_REQUEST_MIN_COMPRESSION_SIZE_BYTES",
                     "request_min_compression_size_bytes", parse_uint,
                     "invalid value for `request minimum compression size bytes` setting",
                     "qelvo_config::default_provider::request_min_compression_size_bytes");

    // Connect within 3.1 s unless the loader says otherwise; the other limits are the loader's.
    TimeoutConfig timeouts = timeout_config.value_or(TimeoutConfig{});
    // Testing for unset, and not for the lack of a value, keeps a connect limit that the caller
    // turned off on purpose.
    if (timeouts.connect_timeout.is_unset())
        timeouts.connect_timeout =
            qelvo_vennic_types::CanDisable<qelvo_vennic_types::Duration>::set(
                std::chrono::milliseconds(3100));

    SdkConfig out;
    // Each default chain built here resolves the region once more when none was found.
    auto chain_config = [&]() -> asio::awaitable<ProviderConfig> {
        if (found_region) co_return conf;
        // The chain and its pending lookup are locals so that they stay alive across the co_await.
        // A region found here goes only to the chain being built; out.region keeps the first
        // result.
        auto chain = RegionProviderChain::default_chain(conf);
        auto pending = chain.region();
        auto region = co_await pending.get();
        co_return conf.with_region(std::move(region));
    };
    // The default chain is built only when the loader has no credentials setting, which also
    // avoids a second region lookup when it has one.
    if (!credentials_provider) {
        auto pending = chain_config();
        auto chain_conf = co_await std::move(pending);
        out.credentials_provider = SharedCredentialsProvider(default_credentials_chain(chain_conf));
    } else {
        out.credentials_provider = *credentials_provider;
    }
    if (token_provider) {
        out.token_provider = *token_provider;
    } else {
        auto pending = chain_config();
        auto chain_conf = co_await std::move(pending);
        out.token_provider = SharedTokenProvider(default_token_chain(chain_conf));
    }

    // Service-specific settings for the clients, over the sections read once above.
    const auto* sections = conf.profile();
    // The sections are copied, or replaced by an empty set when no profile was loaded, so the
    // pointer is never passed on as null.
    out.service_config = std::make_shared<EnvServiceConfig>(
        conf.env(), sections ? *sections : qelvo_runtime::env_config::EnvConfigSections());
    out.region = found_region;
    out.retry_config = retries;
    out.timeout_config = timeouts;
    out.time_source = time;

    // An endpoint set in code is taken without looking at the ignore setting, which covers only
    // configured endpoints.
    if (endpoint_url) {
        out.endpoint_url = endpoint_url;
        out.config_origins["endpoint_url"] = {SettingOrigin::Kind::Programmatic, false};
    } else {
        auto ignore =
            lookup(conf, "QELVO_IGNORE_CONFIGURED_ENDPOINT_URLS", "ignore_configured_endpoint_urls",
                   parse_bool, "invalid value for 'ignore configured endpoint URLs' setting",
                   "qelvo_config::default_provider::ignore_configured_endpoint_urls")
                .value_or(false);
        // In this case neither an endpoint nor an origin entry is written to the result.
        if (ignore) {
            VENNIC_LOG(Level::Trace, "qelvo_config::loader",
                       "`ignore_configured_endpoint_urls` is set, any endpoint URLs configured in "
                       "the environment "
                       "will be ignored. NOTE: Endpoint URLs set programmatically WILL still be "
                       "respected");
        } else {
            auto r = EnvConfigValue()
                         .env("QELVO_ENDPOINT_URL")
                         .profile("endpoint_url")
                         .validate_and_return_origin(conf.env(), conf.profile(), parse_url);
            SettingOrigin origin;
            if (r) {
                out.endpoint_url = r->first;
                origin.service_specific = r->second.service_specific;
                // Translates the lookup's origin into the one clients see; anything that is
                // neither an environment variable nor a profile file becomes Unknown.
                origin.kind = r->second.kind == Origin::Kind::EnvironmentVariable
                                  ? SettingOrigin::Kind::EnvironmentVariable
                              : r->second.kind == Origin::Kind::ProfileFile
                                  ? SettingOrigin::Kind::ProfileFile
                                  : SettingOrigin::Kind::Unknown;
            } else {
                VENNIC_LOG(Level::Warn, "qelvo_config::default_provider::endpoint_url",
                           "invalid value for endpoint URL setting",
                           {{"message", "invalid value for endpoint URL setting"},
                            {"err", qelvo_vennic_types::display_error_context(r.error())}});
            }
            // Written even when the value was invalid; the entry then holds a default
            // SettingOrigin and the endpoint stays empty.
            out.config_origins["endpoint_url"] = origin;
        }
    }
    out.behavior_version = behavior_version;
    out.http_client = http_client;
    out.app_name = name;
    // The loader's cache wins. Without one, a lazy cache is created only from behavior version
    // v2024_03_28 on; with an older version or none, the field is left alone.
    if (identity_cache)
        out.identity_cache = identity_cache;
    else if (behavior_version && *behavior_version >= BehaviorVersion::v2024_03_28())
        out.identity_cache =
            qelvo_vennic_runtime::client::identity::cache::lazy::LazyCacheBuilder().build();
    // Unlike the compression settings, both checksum settings always end up with a value: one that
    // is absent or invalid becomes WhenSupported.
    out.request_checksum_calculation =
        request_checksum_calculation
            ? request_checksum_calculation
            : lookup(conf, "QELVO_REQUEST_CHECKSUM_CALCULATION", "request_checksum_calculation",
                     qelvo_vennic_types::parse_request_checksum_calculation,
                     "invalid value for request_checksum_calculation setting",
                     "qelvo_config::default_provider::checksums")
                  .value_or(RequestChecksumCalculation::WhenSupported);
    out.response_checksum_validation =
        response_checksum_validation
            ? response_checksum_validation
            : lookup(conf, "QELVO_RESPONSE_CHECKSUM_VALIDATION", "response_checksum_validation",
                     qelvo_vennic_types::parse_response_checksum_validation,
                     "invalid value for response_checksum_validation setting",
                     "qelvo_config::default_provider::checksums")
                  .value_or(ResponseChecksumValidation::WhenSupported);
    // The same sleep and time source that a ProviderConfig made above received, so clients and
    // providers share one clock.
    out.sleep_impl = sleep;
    out.stalled_stream_protection_config = stalled_stream_protection_config;
    out.use_fips = fips;
    out.use_dual_stack = dual;
    out.disable_request_compression = no_compression;
    out.request_min_compression_size_bytes = min_compression;
    co_return out;
}

}  // namespace qelvo_config
