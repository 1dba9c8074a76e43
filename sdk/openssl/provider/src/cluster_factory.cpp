#include "kestrion_openssl_provider/cluster_factory.hpp"

#include <kestrion_config/kestrion_config.hpp>
#include <provider_orvo/cluster/config_utils.hpp>
#include <provider_orvo/cluster/connection_pool.hpp>
#include <provider_orvo/factory.hpp>
#include <provider_orvo/hsm_connection/error.hpp>

#include <utility>
#include <vector>

#include "kestrion_openssl_provider/errors.hpp"

namespace kestrion_openssl_provider::facade {

void load_cluster_files(const kestrion_config::KestrionCluster& cluster) {
    provider_orvo::connection::config_utils::load_cluster_files(cluster.cluster);
}

kestrion_core::Pending<std::shared_ptr<kestrion_core::Connection>, kestrion_core::BoxedInnerError>
create_cluster_connection(kestrion_config::KestrionCluster cluster,
                          kestrion_core::connection::SdkVersion version) {
    std::vector<kestrion_config::KestrionCluster> clusters;
    clusters.push_back(std::move(cluster));
    // The provider has no global options of its own to pass on.
    auto results = co_await provider_orvo::factory::create_provider_connections_from_json(
        std::move(clusters), std::move(version), std::nullopt);
    if (results.size() != 1) {
        co_return std::unexpected(std::make_unique<context::error::ProviderSideError>(
            "MultipleClusterConfigurations",
            "Multiple Cluster configurations present in configuration file"));
    }
    if (!results.front()) {
        co_return std::unexpected(
            std::make_unique<provider_orvo::factory::ProviderInitializationError>(
                std::move(results.front().error())));
    }
    co_return std::move(*results.front());
}

bool cluster_failure_can_heal(const kestrion_core::KestrionInnerError& error) {
    using provider_orvo::factory::ProviderInitializationError;
    const auto* factory = dynamic_cast<const ProviderInitializationError*>(&error);
    if (factory == nullptr ||
        factory->variant() != ProviderInitializationError::Variant::ClusterConnectionFailed) {
        return false;
    }
    using provider_orvo::connection::RirazuProviderInitializationError;
    const auto* cluster = factory->embedded<RirazuProviderInitializationError>();
    if (cluster == nullptr ||
        cluster->variant() != RirazuProviderInitializationError::Variant::InitializationError) {
        return false;
    }
    // No HSM could be reached, but not for want of an HSM in two cases: no server is enabled (the
    // configuration is read once per start), and a CA or credential file of the links is missing
    // or unreadable, a set-up fault refused at once like a missing file the configuration names.
    using provider_orvo::connection::connection_pool::CreationError;
    const auto* pool = cluster->embedded<CreationError>();
    if (pool == nullptr) return true;
    if (pool->no_hsm_provided()) return false;
    using provider_orvo::hsm_connection::error::HsmConnectionError;
    const auto* link = pool->embedded<HsmConnectionError>();
    return link == nullptr || link->variant() != HsmConnectionError::Variant::E2eInvalidCACertPath;
}

}  // namespace kestrion_openssl_provider::facade
