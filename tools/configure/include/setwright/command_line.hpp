// The tool's command line per flavour, and the readers that turn a parse result into settings.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <setwright/arg_parser.hpp>

namespace setwright::command_line {

using arg_parser::Matches;

// Optionally carries one detail text.
struct CommandLineArgsParsingError {
    std::optional<std::string> detail;

    std::string message() const;
};

template <class T>
using Read = std::expected<T, CommandLineArgsParsingError>;

// The tool's own five levels, in declaration order.
enum class LogLevel : std::uint8_t { Error, Warn, Info, Debug, Trace };
std::optional<LogLevel> log_level_from_str(std::string_view text);

arg_parser::Command construct_setwright_app_with_name(const std::string& name);

// The default configuration path of this run: /opt/kestrion/etc/<config file name>.cfg.
const std::string& default_config_file_path();

Read<std::string> get_config_file_path(const Matches& matches);
Read<std::optional<std::vector<std::string>>> get_address(const Matches& matches);
Read<std::optional<std::string>> get_proxy_type_config(const Matches& matches);
Read<std::optional<std::vector<std::pair<std::string, std::string>>>>
get_hsm_to_proxy_hostnames_mapping_config(const Matches& matches);
Read<std::optional<std::uint64_t>> get_client_execution_timeout_in_seconds(const Matches& matches);
Read<std::optional<std::map<std::string, std::string>>> get_pkcs_aes_key_wrap_mapping_option(
    const Matches& matches);
// The value of a single-value option, or nothing when not given or not defined in this flavour.
// Exits with 64 when the result says the option is present but holds no value.
std::optional<std::string> try_argument_parsing_or_exit(const Matches& matches,
                                                        std::string_view id);

std::expected<std::pair<std::string, std::string>, std::string> split_and_get_values(
    std::string_view text, char separator);

}  // namespace setwright::command_line
