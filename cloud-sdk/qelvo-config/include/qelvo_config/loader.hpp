#pragma once
// The configuration loader: every setting the cloud clients share, each from the loader, the
// environment, the selected profile or its default, with the default region, credentials and
// token chains, gathered into one shared configuration record.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>

#include "qelvo_config/providers.hpp"
#include "qelvo_config/sdk_config.hpp"
#include "qelvo_vennic_runtime_api/components.hpp"

namespace qelvo_config {

/// The configuration's maximum attempts and retry mode (an invalid value ends loading).
std::expected<RetryConfig, qelvo_runtime::env_config::EnvConfigError> retry_config_from(
    const ProviderConfig& config);
/// The application name; an invalid one is a warning and no name.
std::optional<AppName> app_name_from(const ProviderConfig& config);

/// The loader's settings; anything unset is looked up or defaulted by `load`.
struct ConfigLoader {
    std::optional<AppName> app_name;
    std::optional<qelvo_vennic_runtime_api::client::SharedIdentityCache> identity_cache;
    // Unset: the default chain; set to none: no credentials provider at all.
    std::optional<std::optional<SharedCredentialsProvider>> credentials_provider;
    std::optional<SharedTokenProvider> token_provider;
    std::optional<std::string> endpoint_url;
    std::shared_ptr<const ProvideRegion> region;
    std::optional<RetryConfig> retry_config;
    std::optional<qelvo_vennic_async::SharedAsyncSleep> sleep_impl;
    std::optional<TimeoutConfig> timeout_config;
    // Copied to the result as it is; there is no lookup for it.
    std::optional<qelvo_vennic_types::StalledStreamProtectionConfig>
        stalled_stream_protection_config;
    std::optional<ProviderConfig> provider_config;
    std::optional<qelvo_vennic_runtime_api::client::SharedHttpClient> http_client;
    std::optional<std::string> profile_name_override;
    std::optional<EnvConfigFiles> profile_file_list;
    std::optional<bool> use_fips;
    std::optional<bool> use_dual_stack;
    std::optional<qelvo_vennic_async::SharedTimeSource> time_source;
    std::optional<bool> disable_request_compression;
    std::optional<std::uint32_t> request_min_compression_size_bytes;
    std::optional<Env> env;
    std::optional<Fs> fs;
    std::optional<BehaviorVersion> behavior_version;
    std::optional<RequestChecksumCalculation> request_checksum_calculation;
    std::optional<ResponseChecksumValidation> response_checksum_validation;

    /// Fails only on an invalid maximum-attempts or retry-mode value.
    boost::asio::awaitable<std::expected<SdkConfig, qelvo_runtime::env_config::EnvConfigError>>
    load() &&;
};

}  // namespace qelvo_config
