/*
 * Translates host names and ports through a table, with the translation type deciding what a
 * missing entry means. Both lookups go through find_entry() and treat a null pointer as "keep the
 * caller's value".
 */
#include <kestrion_utils/network_data.hpp>

namespace kestrion_config::network_data {

// Passthrough ignores the table, and Strict turns a miss into an error. The returned pointer
// refers into table_, so it must not outlive that entry.
std::expected<const NetworkAddress*, NetworkDataError> NetworkData::find_entry(
    std::string_view hostname) const {
    if (translation_type_ == TranslationType::Passthrough) {
        return nullptr;
    }
    const auto entry = table_.find(std::string(hostname));
    if (entry != table_.end()) {
        return &entry->second;
    }
    if (translation_type_ == TranslationType::Strict) {
        return std::unexpected(
            NetworkDataError(NetworkDataError::Kind::AddressNotFound, std::string(hostname)));
    }
    return nullptr;
}

std::expected<std::string, NetworkDataError> NetworkData::lookup_hostname(
    std::string_view hostname) const {
    auto entry = find_entry(hostname);
    if (!entry) {
        return std::unexpected(std::move(entry.error()));
    }
    // An entry may lack a host; the given name is then kept, even under Strict.
    if (*entry != nullptr && (*entry)->host) {
        return *(*entry)->host;
    }
    return std::string(hostname);
}

std::expected<std::uint16_t, NetworkDataError> NetworkData::lookup_port(std::string_view hostname,
                                                                        std::uint16_t port) const {
    auto entry = find_entry(hostname);
    if (!entry) {
        return std::unexpected(std::move(entry.error()));
    }
    if (*entry != nullptr && (*entry)->port) {
        return *(*entry)->port;
    }
    return port;
}

}  // namespace kestrion_config::network_data
