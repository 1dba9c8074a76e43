// The configuration file model: records, the strict reader and the writer.
//
// Optional keys are optional values; the reader fills in only the defaults of the logging
// section, and every other absent key means "not set" for the component that uses it.
// Fields are declared in the order the keys are written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <kestrion_config/errors.hpp>
#include <kestrion_config/log_values.hpp>
#include <kestrion_config/network_data.hpp>
#include <kestrion_config/valid_hsm_address.hpp>

namespace kestrion_config {

using network_data::TranslationType;

// "off" or "standard".
class RetryMode {
  public:
    enum Value : std::uint8_t { Off, Standard };

    constexpr RetryMode(Value value) noexcept : value_(value) {}  // NOLINT: implicit

    // Exactly "off" or "standard"; anything else gives no mode.
    static std::optional<RetryMode> from_str(std::string_view text) noexcept;

    constexpr operator Value() const noexcept { return value_; }  // NOLINT: implicit
    std::string_view as_str() const noexcept;

  private:
    Value value_;
};

struct HsmDetails {
    std::string hostname;  // not checked by the reader
    std::uint16_t port = 0;
    bool enable = false;

    bool operator==(const HsmDetails&) const = default;
};

struct Options {
    std::optional<std::string> cluster_info_file;
    std::optional<bool> disable_key_availability_check;
    std::optional<bool> validate_key_at_init;
    std::optional<bool> use_static_object_handle;
    std::optional<std::uint64_t> client_execution_timeout_in_seconds;
    std::optional<bool> check_key_availability_at_creation;
    std::optional<bool> triple_des_key_reuse;
    std::optional<bool> ecdh_without_kdf;
    std::optional<bool> clear_key_extraction;
    std::optional<bool> certificate_storage;
    std::optional<bool> prevgen_compatibility_mode;
    std::optional<bool> disable_basic_constraints_validation;
    std::optional<bool> enable_ecdsa_with_weak_hash;
    std::optional<bool> ecdh_digest_kdf;
    std::optional<std::unordered_map<std::string, std::string>> pkcs_aes_key_wrap_mapping;
    std::optional<bool> ephemeral_software_keys_for_tls;
    std::optional<bool> standalone_mode_for_tls;

    bool operator==(const Options&) const = default;
};

struct RetryDetails {
    RetryMode mode = RetryMode::Standard;

    bool operator==(const RetryDetails&) const = default;
};

struct Retries {
    // Always written, as null when not set.
    std::optional<RetryDetails> default_;

    // The default retry settings for change; inserts mode "standard" when absent.
    RetryDetails& get_default();

    bool operator==(const Retries&) const = default;
};

// The deprecated address map: translation_type is any text here and is parsed only when the
// translation table is built.
struct OldNetworkData {
    std::string translation_type;
    std::unordered_map<std::string, std::string> address_map;

    bool operator==(const OldNetworkData&) const = default;
};

struct ProxyEntry {
    std::string hsm_hostname;
    std::string proxy_hostname;

    bool operator==(const ProxyEntry&) const = default;
};

struct ProxyHostnames {
    TranslationType proxy_type = TranslationType::Passthrough;
    std::vector<ProxyEntry> proxy_map;

    bool operator==(const ProxyHostnames&) const = default;
};

struct ClusterDetails {
    std::optional<std::string> client_cert_path;
    std::optional<std::string> ca_cert_path;
    std::optional<std::string> client_key_path;
    std::optional<std::string> client_cert_hsm_tls_path;
    std::optional<std::string> client_key_hsm_tls_path;
    std::string hsm_ca_file;
    std::optional<std::string> cluster_id;
    std::vector<HsmDetails> servers;
    std::optional<Options> options;
    std::optional<Retries> retries;
    std::optional<OldNetworkData> network_data;
    std::optional<ProxyHostnames> proxy_hostnames;

    // The section for change; inserted empty first when absent.
    Options& get_options();
    Retries& get_retries();

    bool operator==(const ClusterDetails&) const = default;
};

struct KestrionCluster {
    std::string type;  // "orvo" or "pellux"; checked by the cluster factory, not here
    ClusterDetails cluster;

    bool operator==(const KestrionCluster&) const = default;
};

struct GlobalOptions {
    std::optional<bool> validate_cluster_connection_at_init;

    bool operator==(const GlobalOptions&) const = default;
};

// log_type "term": logging to standard error.
struct TermLogDetails {
    LogLevel log_level = LogLevel::Error;

    bool operator==(const TermLogDetails&) const = default;
};

// log_type "file": logging to rolling files.
struct FileLogDetails {
    std::filesystem::path log_file;  // absolute
    LogLevel log_level = LogLevel::Info;
    LogRotationInterval log_interval = LogRotationInterval::Daily;

    bool operator==(const FileLogDetails&) const = default;
};

using LogDetails = std::variant<TermLogDetails, FileLogDetails>;

struct KestrionConfig {
    std::vector<KestrionCluster> clusters;
    std::optional<GlobalOptions> options;
    std::optional<LogDetails> logging;

    // The top-level options for change; inserted empty first when absent.
    GlobalOptions& get_global_options();

    bool operator==(const KestrionConfig&) const = default;
};

// Reading: one JSON document, strictly (see the reader for the rules). The first problem met
// fails the whole read; no partial record is produced.
std::expected<KestrionConfig, ConfigReadError> read_config(std::string_view text);
// The same, naming in `unknown_keys` every key that no record knows (they are ignored).
std::expected<KestrionConfig, ConfigReadError> read_config(std::string_view text,
                                                           std::vector<std::string>& unknown_keys);
std::expected<KestrionConfig, ConfigReadError> read_config(std::istream& input);
std::expected<KestrionConfig, ConfigReadError> read_config_file(const std::filesystem::path& path);

// Writing. Pretty: two-space indentation, no newline after the final brace (the file layout).
// Compact: no whitespace at all (log lines). Fails only for text that is not valid UTF-8.
enum class JsonLayout : std::uint8_t { Pretty, Compact };

std::expected<std::string, ConfigWriteError> serialize(const KestrionConfig& config,
                                                       JsonLayout layout = JsonLayout::Pretty);
std::expected<std::string, ConfigWriteError> serialize(const KestrionCluster& cluster,
                                                       JsonLayout layout = JsonLayout::Compact);
std::expected<std::string, ConfigWriteError> serialize(const ClusterDetails& details,
                                                       JsonLayout layout = JsonLayout::Compact);
std::expected<std::string, ConfigWriteError> serialize(const HsmDetails& server,
                                                       JsonLayout layout = JsonLayout::Compact);

// Writes the pretty form through a temporary file in the same directory that is then renamed
// over the target, so a reader never sees a half-written file. An existing file keeps its mode;
// a symbolic link is followed and the file it names is replaced.
std::expected<void, ConfigWriteError> write_config_file(const std::filesystem::path& path,
                                                        const KestrionConfig& config);

}  // namespace kestrion_config
