/*
 * Builds the version record that an SDK component reports for itself, next to a parser for cluster
 * names and a list of operation numbers. create passes os_long_version as the probe to
 * create_with_probe, which stores the text it yields, or a fallback, with the SDK type and the
 * build identifier. display later joins those fields into one line, using display_text for the
 * first part.
 */
#include "kestrion_core/connection.hpp"

#include <fmt/format.h>

#include <fstream>

#include <kestrion_sdk_common/logging.hpp>

#ifndef KESTRION_BUILD_ID
#define KESTRION_BUILD_ID "kestrion-openssl-provider-releases:6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f"
#endif

namespace kestrion_core {

namespace cluster {
// Matching is exact and case-sensitive, so "Orvo" with a capital is an error.
std::expected<ClusterType, ClusterTypeParseError> cluster_type_from_text(std::string_view text) {
    if (text == "orvo") {
        return ClusterType::Orvo;
    }
    if (text == "pellux") {
        return ClusterType::Pellux;
    }
    return std::unexpected(ClusterTypeParseError{});
}
}  // namespace cluster

namespace configuration {
std::vector<std::uint8_t> supported_operation_types(bool first_flag, bool second_flag) {
    std::vector<std::uint8_t> types;
    // 82 is the largest result: 75 base ids (0 to 74), 3 for the first flag and 4 for the second,
    // so no insert reallocates.
    types.reserve(82);
    for (std::uint8_t id = 0; id <= 74; ++id) {
        types.push_back(id);
    }
    if (first_flag) {
        types.insert(types.end(), {75, 76, 77});
    }
    if (second_flag) {
        types.insert(types.end(), {78, 79, 80, 81});
    }
    return types;
}
}  // namespace configuration

namespace connection {

namespace {
constexpr std::string_view log_target = "kestrion_core::connection";
constexpr std::string_view build_identifier = KESTRION_BUILD_ID;
// Stops the build when KESTRION_BUILD_ID is overridden with text of another length.
static_assert(build_identifier.size() == 71, "the build identifier has exactly 71 characters");
}  // namespace

std::string_view display_text(SdkType type) noexcept {
    // Indexed by the enumerator's number, so the names must follow the order of SdkType; the table
    // in component_code has the same need.
    constexpr std::string_view names[] = {
        "Pkcs11", "OpenSSL", "Jce", "CLI", "JcePrevgenLegacyApi", "Ksp", "Cng", "OpenSSLProvider"};
    return names[static_cast<std::size_t>(type)];
}

std::uint8_t component_code(SdkType type) noexcept {
    constexpr std::uint8_t codes[] = {4, 5, 3, 2, 9, 8, 7, 10};
    return codes[static_cast<std::size_t>(type)];
}

std::string_view build_id() noexcept {
    return build_identifier;
}

std::optional<std::string> os_long_version() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            std::string value = line.substr(12);
            // Strips one pair of matching quotes, so "Linux 10" in quotes gives Linux 10. The size
            // test keeps a lone quote from counting as both ends.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            if (value.empty()) {
                return std::nullopt;
            }
            return value;
        }
    }
    return std::nullopt;
}

SdkVersion SdkVersion::create(SdkType sdk_type) {
    return create_with_probe(sdk_type, os_long_version);
}

SdkVersion SdkVersion::create_with_probe(SdkType sdk_type,
                                         const std::function<std::optional<std::string>()>& probe) {
    SdkVersion version;
    // An absent probe result is logged and replaced by a marker, so creation still succeeds.
    if (auto text = probe()) {
        version.os_version = "el10:" + *text;
    } else {
        KLOG_WARN("Failed to retrieve OS version");
        version.os_version = "el10:UNKNOWN_OS_VERSION";
    }
    version.build_id = build_identifier;
    version.sdk_type = sdk_type;
    return version;
}

std::string SdkVersion::display() const {
    return fmt::format("{}:{}.{}.{}-{}:{}", display_text(sdk_type), major, minor, patch, os_version,
                       build_id);
}

}  // namespace connection
}  // namespace kestrion_core
