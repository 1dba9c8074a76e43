/*
 * Turns cluster configurations into Orvo provider connections. A configuration's type text is
 * checked first; the configuration is then moved into an asynchronous connection build, and the
 * outcome comes back either as the general Connection interface or as an initialization error. The
 * list form prepares one such build per cluster and awaits them together, so the failure of one
 * cluster is an error value in the results and not an exception that ends the others.
 */
#include <provider_orvo/factory.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <provider_orvo/cluster/rirazu_connection.hpp>

#include "../cluster/join_all.hpp"

namespace provider_orvo::factory {
namespace {
constexpr std::string_view log_target = "kestrion_provider::factory";

// Appears in the error message only. Acceptance is decided by cluster_type_from_text, so a change
// there has to be repeated here by hand.
constexpr std::string_view supported_cluster_types = "orvo, pellux";
}  // namespace

std::string_view debug_name(ProviderType type) noexcept {
    switch (type) {
        case ProviderType::Orvo:
            return "Orvo";
    }
    // Reached only when type holds a value outside the enumerators; a noexcept function still has
    // to return a name.
    return "Orvo";
}

ProviderInitializationError ProviderInitializationError::unknown_cluster_type(
    std::string type_text) {
    return ProviderInitializationError(
        Variant::UnknownClusterType,
        {kestrion_core::text_field(std::move(type_text)),
         kestrion_core::text_field(std::string(supported_cluster_types))});
}

std::expected<ProviderType, ProviderInitializationError> get_cluster_provider_type(
    std::string_view type_text) {
    // The parsed value serves as a yes or no: whichever accepted text comes in, the result is the
    // one provider type.
    if (!kestrion_core::cluster::cluster_type_from_text(type_text)) {
        return std::unexpected(
            ProviderInitializationError::unknown_cluster_type(std::string(type_text)));
    }
    return ProviderType::Orvo;
}

boost::asio::awaitable<std::expected<std::shared_ptr<connection::RirazuConnection>,
                                     connection::RirazuProviderInitializationError>>
create_rirazu_connection(kestrion_config::KestrionCluster cluster,
                         kestrion_core::connection::SdkVersion sdk_version,
                         std::optional<kestrion_config::GlobalOptions> global_options) {
    {
        constexpr std::string_view log_target = "kestrion_provider::orvo";
        // Has to run before cluster is moved from below. A configuration that cannot be serialized
        // is traced as a fixed text and does not stop the connection.
        KLOG_TRACE("Cluster Configuration: {}", [&] {
            auto json = kestrion_config::serialize(cluster);
            return json ? *json : std::string("Serialization Error!");
        }());
    }
    co_return co_await connection::RirazuConnection::new_(
        std::move(cluster), std::move(sdk_version), std::move(global_options));
}

boost::asio::awaitable<ConnectionResult> create_cluster_from_configuration_object(
    kestrion_config::KestrionCluster cluster, kestrion_core::connection::SdkVersion sdk_version,
    std::optional<kestrion_config::GlobalOptions> global_options) {
    // Reads cluster.type while cluster is still whole; an unknown type returns here, before any
    // connection work.
    auto type = get_cluster_provider_type(cluster.type);
    if (!type) co_return std::unexpected(std::move(type.error()));
    KLOG_DEBUG("Instantiating cluster provider of type {}", debug_name(*type));
    auto built = co_await create_rirazu_connection(std::move(cluster), std::move(sdk_version),
                                                   std::move(global_options));
    if (!built) {
        co_return std::unexpected(ProviderInitializationError(
            ProviderInitializationError::Variant::ClusterConnectionFailed,
            std::move(built.error())));
    }
    co_return std::shared_ptr<kestrion_core::Connection>(std::move(*built));
}

boost::asio::awaitable<std::vector<ConnectionResult>> create_provider_connections_from_json(
    std::vector<kestrion_config::KestrionCluster> clusters,
    kestrion_core::connection::SdkVersion sdk_version,
    std::optional<kestrion_config::GlobalOptions> global_options) {
    KLOG_DEBUG("Found {} element(s) in clusters array", clusters.size());
    KLOG_DEBUG("Instantiating cluster providers");
    std::vector<boost::asio::awaitable<ConnectionResult>> builds;
    builds.reserve(clusters.size());
    for (auto& cluster : clusters) {
        // A Boost awaitable does not run until it is awaited, so this loop only prepares the
        // builds. The cluster is moved into the coroutine's own parameter, while sdk_version and
        // global_options are copied, since moving them would leave the later clusters with emptied
        // values.
        builds.push_back(create_cluster_from_configuration_object(std::move(cluster), sdk_version,
                                                                  global_options));
    }
    auto results = co_await cluster_detail::join_all(std::move(builds));
    KLOG_DEBUG("Finished instantiating cluster providers");
    co_return results;
}

}  // namespace provider_orvo::factory
