// The one place where cluster connections are created: one per entry of the configuration's
// clusters array, all built at the same time, each result in its entry's place.
#pragma once

#include <kestrion_config/kestrion_config.hpp>
#include <kestrion_core/connection.hpp>
#include <kestrion_core/error_table.hpp>
#include <provider_orvo/cluster/config_utils.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace provider_orvo::connection {
class RirazuConnection;
}

namespace provider_orvo::factory {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;

// Every accepted cluster type is built as this one provider.
enum class ProviderType : std::uint8_t { Orvo };
// "Orvo".
std::string_view debug_name(ProviderType type) noexcept;

// clang-format off
KESTRION_TABLE_ERROR(ProviderInitializationError, UnknownClusterType, ClusterConnectionFailed) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"UnknownClusterType", "Unknown cluster type '{}'. Supported cluster types: '{}'", Answer::No, Answer::No},
        {"ClusterConnectionFailed", "", Answer::Inner, Answer::Inner},
    };
    // The given text unchanged, and the supported names "orvo, pellux".
    static ProviderInitializationError unknown_cluster_type(std::string type_text);
};
// clang-format on

using ConnectionResult =
    std::expected<std::shared_ptr<kestrion_core::Connection>, ProviderInitializationError>;

// One result per entry, in entry order; a failing entry never stops the others.
boost::asio::awaitable<std::vector<ConnectionResult>> create_provider_connections_from_json(
    std::vector<kestrion_config::KestrionCluster> clusters,
    kestrion_core::connection::SdkVersion sdk_version,
    std::optional<kestrion_config::GlobalOptions> global_options);

// One entry: its type checked (nothing touches the network for an unknown one), then built.
boost::asio::awaitable<ConnectionResult> create_cluster_from_configuration_object(
    kestrion_config::KestrionCluster cluster, kestrion_core::connection::SdkVersion sdk_version,
    std::optional<kestrion_config::GlobalOptions> global_options);

// Exactly "orvo" or "pellux" (case-sensitive, no trimming).
std::expected<ProviderType, ProviderInitializationError> get_cluster_provider_type(
    std::string_view type_text);

// The orvo cluster constructor.
boost::asio::awaitable<std::expected<std::shared_ptr<connection::RirazuConnection>,
                                     connection::RirazuProviderInitializationError>>
create_rirazu_connection(kestrion_config::KestrionCluster cluster,
                         kestrion_core::connection::SdkVersion sdk_version,
                         std::optional<kestrion_config::GlobalOptions> global_options);

}  // namespace provider_orvo::factory
