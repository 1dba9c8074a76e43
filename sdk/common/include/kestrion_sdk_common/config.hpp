// The provider's start and stop sequence: locate and read the configuration file, start the
// runtime and the logger, hand out the parsed configuration; stop the logger, then the runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <kestrion_config/kestrion_config.hpp>
#include <kestrion_core/kestrion_inner_error.hpp>
#include <string>
#include <string_view>

namespace kestrion_sdk_common::config {

inline constexpr std::string_view default_config_directory = "/opt/kestrion/etc";
inline constexpr std::string_view default_config_file_name = "kestrion-openssl-provider.cfg";
inline constexpr const char* config_file_env_var = "KESTRION_CONFIG_FILENAME";

// /opt/kestrion/etc/kestrion-openssl-provider.cfg
std::filesystem::path default_config_path();

class InitializeConfigurationError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t {
        InvalidFileName,        // detail: the variable's value in debug form
        FileNotFound,           // detail: the path
        ReadError,              // detail: the path; os_error: the error in debug form
        PermissionDenied,       // detail: the path
        RuntimeInitialization,  // no detail
        Deserialization,        // detail: the reader's message
        LogFileParent,          // detail: the log file path
        LogFileName,            // detail: the log file path
    };

    explicit InitializeConfigurationError(Kind kind, std::string detail = {},
                                          std::string os_error = {})
        : kind_(kind), detail_(std::move(detail)), os_error_(std::move(os_error)) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

    std::string message() const override;
    std::string debug() const override;
    // A start-up failure lies with the installation, never with a request; nothing retries it.
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }

  private:
    Kind kind_;
    std::string detail_;
    std::string os_error_;
};

// The parsed configuration handed to the caller of the start sequence.
class SdkConfig {
  public:
    // Reads `text` as one configuration document.
    static std::expected<SdkConfig, InitializeConfigurationError> initialize(std::string_view text);

    const kestrion_config::KestrionConfig& config() const noexcept { return config_; }

  private:
    explicit SdkConfig(kestrion_config::KestrionConfig config) : config_(std::move(config)) {}
    kestrion_config::KestrionConfig config_;
};

// The configuration file's text: from the path in KESTRION_CONFIG_FILENAME when that is set and
// not empty, else from `default_config_path`.
std::expected<std::string, InitializeConfigurationError> read_configuration_file(
    const std::filesystem::path& default_config_path);

}  // namespace kestrion_sdk_common::config

namespace kestrion_sdk_common {

using config::InitializeConfigurationError;
using config::SdkConfig;

// The whole start sequence. A failure is returned, logged, and written to standard error as
// long as no logging thread has ever written it anywhere.
std::expected<SdkConfig, InitializeConfigurationError> initialize(
    const std::filesystem::path& default_config_path);

// The start sequence after the file has been read.
std::expected<SdkConfig, InitializeConfigurationError> initialize_from_string(
    std::string_view text);

// The stop sequence: the logger writes everything queued and ends, then the runtime stops.
void finalize() noexcept;

// The host process exits (see exit_stop.hpp): the module's threads (links, runtime workers) are
// asked to end and awaited for a limited time, then the logger writes what it can; nothing is
// joined or destroyed. Once per process.
void stop_for_exit() noexcept;

}  // namespace kestrion_sdk_common
