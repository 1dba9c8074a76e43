// The address translation table of a cluster: configured HSM host names map to the host and port
// that are actually dialled, under a passthrough, strict or loose translation type. Built once,
// then only read, so connection tasks may look up concurrently without a lock.
#pragma once

#include <kestrion_config/network_data.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrion_config::network_data {

class NetworkData {
  public:
    using Table = std::unordered_map<std::string, NetworkAddress>;

    // Passthrough with an empty table.
    NetworkData() = default;
    // The given type; the given table, or an empty one.
    NetworkData(TranslationType translation_type, std::optional<Table> table)
        : translation_type_(translation_type), table_(table ? std::move(*table) : Table{}) {}

    // The host name to dial for a configured one (compared exactly, case-sensitively).
    std::expected<std::string, NetworkDataError> lookup_hostname(std::string_view hostname) const;
    // The port to dial for a configured host name and port.
    std::expected<std::uint16_t, NetworkDataError> lookup_port(std::string_view hostname,
                                                               std::uint16_t port) const;

    TranslationType translation_type() const noexcept { return translation_type_; }
    const Table& table() const noexcept { return table_; }

  private:
    // The table entry that applies, or nothing; fails only for a missing name under "strict".
    std::expected<const NetworkAddress*, NetworkDataError> find_entry(
        std::string_view hostname) const;

    TranslationType translation_type_ = TranslationType::Passthrough;
    Table table_;
};

}  // namespace kestrion_config::network_data
