#pragma once
// The shared configuration record every cloud client is built from, and the source of
// service-specific setting values it carries.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "qelvo_config/provider_config.hpp"
#include "qelvo_vennic_runtime_api/components.hpp"

namespace qelvo_config {

using qelvo_credential_types::SharedCredentialsProvider;
using qelvo_credential_types::SharedTokenProvider;
using qelvo_vennic_runtime_api::client::BehaviorVersion;
using qelvo_vennic_types::RequestChecksumCalculation;
using qelvo_vennic_types::ResponseChecksumValidation;
using qelvo_vennic_types::RetryConfig;
using qelvo_vennic_types::TimeoutConfig;

/// One service-specific setting: the service, its profile key and its environment variable.
struct ServiceSettingKey {
    std::string service_id;
    std::string profile_key;
    std::string env;
};

/// A source of service-specific setting values (raw text, unvalidated).
class LoadServiceConfig {
  public:
    virtual ~LoadServiceConfig() = default;
    virtual std::string debug() const = 0;
    virtual std::optional<std::string> load_config(const ServiceSettingKey& key) const = 0;
};

/// Service-specific settings from the environment and the profile files: the service's own
/// variable, the shared variable, the service's entry in the profile's services section, then
/// the profile key.
class EnvServiceConfig final : public LoadServiceConfig {
  public:
    EnvServiceConfig(Env env, EnvConfigSections sections)
        : env_(std::move(env)), env_config_sections_(std::move(sections)) {}
    std::string debug() const override;
    std::optional<std::string> load_config(const ServiceSettingKey& key) const override;

  private:
    Env env_;
    EnvConfigSections env_config_sections_;
};

/// Where a setting came from, as the shared configuration records it.
struct SettingOrigin {
    enum class Kind { Unknown, Hostmeta, ProfileFile, EnvironmentVariable, Programmatic };
    Kind kind = Kind::Unknown;
    bool service_specific = false;
    friend bool operator==(const SettingOrigin&, const SettingOrigin&) = default;
};

/// The settings every client shares.
struct SdkConfig {
    std::optional<AppName> app_name;
    std::optional<qelvo_vennic_runtime_api::client::SharedIdentityCache> identity_cache;
    std::optional<SharedCredentialsProvider> credentials_provider;
    std::optional<SharedTokenProvider> token_provider;
    std::optional<Region> region;
    std::optional<std::string> endpoint_url;
    std::optional<RetryConfig> retry_config;
    std::optional<qelvo_vennic_async::SharedAsyncSleep> sleep_impl;
    std::optional<qelvo_vennic_async::SharedTimeSource> time_source;
    std::optional<TimeoutConfig> timeout_config;
    std::optional<qelvo_vennic_types::StalledStreamProtectionConfig>
        stalled_stream_protection_config;
    std::optional<qelvo_vennic_runtime_api::client::SharedHttpClient> http_client;
    std::optional<bool> use_fips;
    std::optional<bool> use_dual_stack;
    std::optional<BehaviorVersion> behavior_version;
    std::shared_ptr<const LoadServiceConfig> service_config;
    std::map<std::string, SettingOrigin> config_origins;
    std::optional<bool> disable_request_compression;
    std::optional<std::uint32_t> request_min_compression_size_bytes;
    std::optional<RequestChecksumCalculation> request_checksum_calculation;
    std::optional<ResponseChecksumValidation> response_checksum_validation;

    SettingOrigin get_origin(const std::string& name) const {
        auto it = config_origins.find(name);
        return it == config_origins.end() ? SettingOrigin{} : it->second;
    }
};

}  // namespace qelvo_config
