// logharvest: collects the provider's configuration, its log files, operating-system details and
// package information into one gzip-compressed tar archive for support.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sdk_info {

using ClientKind = std::uint8_t;
inline constexpr ClientKind kOpensslProvider = 0;

// Where the collector looks: the installation's configuration directory and the directory of
// the system's release files.
struct Locations {
    std::string config_dir;
    std::string system_etc_dir = "/etc";
};

// Parses the command line (the words after the program name), collects, archives; returns the
// process exit status.
int create_sdk_info(ClientKind kind, const std::vector<std::string>& words,
                    const Locations& locations);

}  // namespace sdk_info
