// The partition table that turns a region into DNS suffixes and capabilities, its JSON reader,
// the lookup, and the collector through which a failed lookup says why.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <variant>
#include "qelvo_vennic_json/deserialize.hpp"

#include "qelvo_vennic_types/debug.hpp"

namespace qelvo_sdk_kestrionv2::endpoint_lib {

using qelvo_vennic_json::deserialize::DeserializeError;

struct PartitionOutput {
    std::string name;
    std::string dns_suffix;
    std::string dual_stack_dns_suffix;
    bool supports_fips = false;
    bool supports_dual_stack = false;
    std::string implicit_global_region;
    std::string debug() const;
};

struct PartitionOutputOverride {
    std::optional<std::string> name;
    std::optional<std::string> dns_suffix;
    std::optional<std::string> dual_stack_dns_suffix;
    std::optional<bool> supports_fips;
    std::optional<bool> supports_dual_stack;
    std::optional<std::string> implicit_global_region;
    std::string debug() const;
};

struct PartitionMetadata {
    std::string id;
    std::string region_regex_text;
    std::shared_ptr<const std::regex> region_regex;
    std::map<std::string, PartitionOutputOverride> regions;
    PartitionOutput outputs;
    std::string debug() const;
};

/// A lookup's answer; the names are those the endpoint rules use.
struct ResolvedPartition {
    std::string_view name;
    std::string_view dnsSuffix;
    std::string_view dualStackDnsSuffix;
    bool supportsFIPS = false;
    bool supportsDualStack = false;
    std::string_view implicitGlobalRegion;
};

/// Holds the last error reported during one endpoint resolution.
class DiagnosticCollector {
  public:
    void report_error(std::string message);
    /// Takes the held error out, leaving the collector empty.
    qelvo_vennic_types::BoxError take_last_error();

  private:
    qelvo_vennic_types::BoxError last_;
};

/// Why a table could not be loaded at all; no client of the kind can be created without one.
struct FatalTableError {
    std::string message;
    std::optional<std::string> cause;
    std::string display() const { return cause ? message + ": " + *cause : message; }
};

class PartitionResolver {
  public:
    /// Reads a partitions document; a partition lacking a required member is fatal.
    static std::expected<PartitionResolver, std::variant<DeserializeError, FatalTableError>>
    new_from_json(std::string_view document);

    std::optional<ResolvedPartition> resolve_partition(std::string_view region,
                                                       DiagnosticCollector& collector) const;
    const std::vector<PartitionMetadata>& partitions() const { return partitions_; }
    std::string debug() const;

  private:
    std::vector<PartitionMetadata> partitions_;
};

/// The built-in table, as every client embeds it.
std::string_view builtin_partitions_document();

/// The process-wide table, loaded on first use from "VENNIC_CLIENT_SDK_CUSTOM_PARTITION" or
/// the built-in document; `log_target` names the client module that loads it. A table that
/// cannot be loaded stops the program with the reason.
const PartitionResolver& default_partition_resolver(std::string_view log_target);

}  // namespace qelvo_sdk_kestrionv2::endpoint_lib
