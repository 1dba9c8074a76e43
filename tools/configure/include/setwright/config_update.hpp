// Reading the configuration (or the flavour's template), applying one run's values, writing it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kestrion_config/kestrion_config.hpp>

namespace setwright::config_update {

// Set by the first switch of a pair, by the second, or not given.
enum class Switch : std::uint8_t { NotGiven, First, Second };

enum class LogType : std::uint8_t { Term, File };

enum class SubcommandKind : std::uint8_t { None, AddCluster, RemoveCluster };

// An empty optional means the run did not give that value, which is different from a value given
// as empty text or as an empty list. Code that reads this struct has to keep the two apart.
struct ConfigurationValues {
    std::optional<std::uint64_t> client_execution_timeout_in_seconds;
    std::optional<std::vector<std::string>> hsm_addresses;
    std::optional<std::string> server_client_cert_file;
    std::optional<std::string> server_client_key_file;
    std::optional<std::string> client_cert_hsm_tls_file;
    std::optional<std::string> client_key_hsm_tls_file;
    std::optional<std::string> hsm_ca_cert_file;
    std::optional<std::string> log_file;
    std::optional<std::string> cluster_id;
    std::optional<std::string> proxy_type;
    std::optional<std::vector<kestrion_config::ProxyEntry>> proxy_map;
    std::optional<std::map<std::string, std::string>> aes_key_wrap_mapping;
    std::optional<LogType> log_type;
    std::optional<kestrion_config::LogLevel> log_level;
    std::optional<kestrion_config::LogRotationInterval> log_rotation;
    std::optional<kestrion_config::RetryMode> retry_mode;

    // The pairs, named by their first switch.
    Switch disable_basic_constraints_validation = Switch::NotGiven;
    // First does not have the same sense in every field: here it stands for the enable switch,
    // while for disable_key_availability_check below it stands for the disable switch. Go by the
    // field's prefix before turning a Switch into a boolean.
    Switch enable_prevgen_compatibility_mode = Switch::NotGiven;
    Switch disable_key_availability_check = Switch::NotGiven;
    Switch disable_key_availability_check_at_creation = Switch::NotGiven;
    Switch disable_3des_key_reuse = Switch::NotGiven;
    Switch disable_validate_key_at_init = Switch::NotGiven;
    // First means that the static handle is not used, so the sense is negative, as with the
    // disable fields.
    Switch not_use_static_object_handle = Switch::NotGiven;
    Switch disable_ecdh_without_kdf = Switch::NotGiven;
    Switch enable_ecdh_digest_kdf = Switch::NotGiven;
    Switch disable_certificate_storage = Switch::NotGiven;
    Switch enable_validate_cluster_connection_at_init = Switch::NotGiven;
    Switch disable_ecdsa_with_weak_hash_function = Switch::NotGiven;
    Switch disable_clear_key_extraction_in_software = Switch::NotGiven;
    Switch enable_ephemeral_software_keys_for_tls = Switch::NotGiven;
    Switch enable_standalone_mode_for_tls = Switch::NotGiven;

    // Any of the values that describe one cluster.
    bool has_cluster_specific_values() const;
};

class ConfigValueError {
  public:
    // The first eight kinds carry written numbers from 0 to 7. ProxyMapMissing has none and takes
    // the next one, 8.
    enum class Kind : std::uint8_t {
        DataStructure = 0,
        MissingValues = 1,
        RequiresParameter = 2,
        ConflictingValues = 3,
        ConvertToString = 4,
        WriteFailed = 5,
        AmbiguousClusters = 6,
        Validation = 7,
        // A proxy type without a proxy map: the process ends with 64 and no message.
        ProxyMapMissing,
    };

    // Only the kind is needed; the three texts default to empty. The constructor is not explicit,
    // so a bare Kind converts to an error where one is expected.
    ConfigValueError(Kind kind, std::string path = {}, std::string first = {},
                     std::string second = {})
        : kind_(kind),
          path_(std::move(path)),
          first_(std::move(first)),
          second_(std::move(second)) {}

    Kind kind() const { return kind_; }
    std::string message() const;

  private:
    Kind kind_;
    std::string path_;
    std::string first_;
    std::string second_;
};

class ConfigReadWriteError {
  public:
    enum class Kind : std::uint8_t {
        ParseJson = 0,
        Access = 1,
        Value = 2,
        Read = 3,
        NotFound = 4,
    };

    // Leaves inner_ null, while the overload below leaves path_ empty. Whatever reads these fields
    // has to allow for the one that was not filled.
    ConfigReadWriteError(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) {}
    ConfigReadWriteError(Kind kind, ConfigValueError inner)
        : kind_(kind), inner_(std::make_shared<ConfigValueError>(std::move(inner))) {}

    Kind kind() const { return kind_; }
    std::string message() const;

  private:
    Kind kind_;
    std::string path_;
    // Shared, so copies of the error point at one inner error. Null when the error was built from
    // a path.
    std::shared_ptr<ConfigValueError> inner_;
};

// The flavour's template document as one JSON string value holding its text.
std::string get_default_json_config(const std::string& app_name);

std::expected<kestrion_config::KestrionConfig, ConfigReadWriteError> get_kestrion_config(
    const std::string& path, const std::string& app_name);

// Works on config in place through the reference and returns only success or the error. values is
// taken by value, so the function has its own copy to change or move from.
std::expected<void, ConfigValueError> update_config(kestrion_config::KestrionConfig& config,
                                                    ConfigurationValues values, SubcommandKind kind,
                                                    const std::string& app_name,
                                                    const std::string& path);

// Changes the given cluster in place and returns nothing, so it has no result through which to
// report a bad value.
void update_cluster_specific_config(kestrion_config::ClusterDetails& cluster,
                                    const ConfigurationValues& values);

std::expected<kestrion_config::LogDetails, ConfigValueError> create_new_logging_config(
    const ConfigurationValues& values);

// Takes config as const, so all changes have to be made before the call. The result carries no
// value, only success or the reason for failure.
std::expected<void, ConfigReadWriteError> write_updated_config_to_file(
    const std::string& path, const kestrion_config::KestrionConfig& config);

}  // namespace setwright::config_update
