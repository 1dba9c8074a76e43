// What a cluster needs from its configuration entry before it opens any connection: the link
// credentials, the address translation, the HSMs to connect to and the retry policy; and the
// error that cluster construction and these readers report.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_provider_common/connection_mgmt/authentication_data.hpp>
#include <kestrion_provider_common/connection_mgmt/hsm_info.hpp>
#include <kestrion_provider_common/retry/retry.hpp>
#include <kestrion_utils/network_data.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace kestrion_config {
struct ClusterDetails;
struct HsmDetails;
}  // namespace kestrion_config

namespace provider_orvo::connection {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;

// clang-format off
KESTRION_TABLE_ERROR(RirazuProviderInitializationError, InvalidConfigurationType, JsonParseError,
                     MissingConfigurationKey, InvalidConfigurationValue, InvalidConfigurationPath,
                     MissingExtendedKeyUsage, InitializationError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InvalidConfigurationType", "Provided configuration type is invalid: {}", Answer::No, Answer::No},
        {"JsonParseError", "Failed to read JSON map", Answer::No, Answer::No},
        {"MissingConfigurationKey", "Configuration key {} not found.", Answer::No, Answer::No},
        {"InvalidConfigurationValue", "Config key {} has invalid value {}", Answer::No, Answer::No},
        {"InvalidConfigurationPath", "Could not read configuration-referenced file {} at location {}: {}", Answer::No, Answer::No},
        {"MissingExtendedKeyUsage", "{} is not available when extended key usage extension is set as critcal", Answer::No, Answer::No},
        {"InitializationError", "", Answer::Inner, Answer::Inner},
    };

    static RirazuProviderInitializationError invalid_configuration_type(std::string text);
    static RirazuProviderInitializationError missing_configuration_key(std::string key);
    static RirazuProviderInitializationError invalid_configuration_value(std::string key,
                                                                         std::string value);
    static RirazuProviderInitializationError invalid_configuration_path(std::string key,
                                                                        std::string path,
                                                                        std::string reason);
    static RirazuProviderInitializationError missing_extended_key_usage(std::string usage);
};
// clang-format on

}  // namespace provider_orvo::connection

namespace provider_orvo::connection::config_utils {

using kestrion_config::network_data::NetworkData;
using kestrion_provider_common::connection_mgmt::authentication_data::AuthenticationData;
using kestrion_provider_common::connection_mgmt::hsm_info::HsmInfo;
using kestrion_provider_common::retry::Retry;

template <class T>
using ConfigResult = std::expected<T, RirazuProviderInitializationError>;

// The whole file as UTF-8 text; `key` names the configuration key in the error.
ConfigResult<std::string> read_file_to_string(const std::string& path, const std::string& key);

// Reads every file the cluster's links use (the configured credentials and CA files, the
// installation's defaults for what is not configured) into the process's loaded files, where the
// readers below and every later connect find them. Called at the module's start, while the
// process still has the rights it was started with; a file that cannot be read is reported by the
// readers, as before.
void load_cluster_files(const kestrion_config::ClusterDetails& cluster);

ConfigResult<AuthenticationData> get_authentication_data(
    const kestrion_config::ClusterDetails& cluster);
// `hsm_ca_file` is a regular, readable file of sane size (its content serves every link).
ConfigResult<void> check_hsm_ca_file(const kestrion_config::ClusterDetails& cluster);
ConfigResult<NetworkData> get_network_data_from_proxies(
    const kestrion_config::ClusterDetails& cluster);
// The enabled servers, one descriptor per address and port; the order is unspecified.
ConfigResult<std::vector<HsmInfo>> get_hsm_info_list(
    const std::vector<kestrion_config::HsmDetails>& servers);
// The standard policy (2 retries, 20 s cap) unless the configuration turns retries off.
std::unique_ptr<Retry> get_retry(const kestrion_config::ClusterDetails& cluster);

// Succeeds unless `seconds` is 0.
std::expected<void, RirazuProviderInitializationError> validate_timeout_value(
    std::uint64_t seconds);

}  // namespace provider_orvo::connection::config_utils
