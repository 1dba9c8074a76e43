// Until the cluster pool is linked in, a configured cluster cannot be reached: the load fails
// cleanly with this error instead of pretending to connect.
#include "kestrion_openssl_provider/cluster_factory.hpp"

#include <kestrion_config/kestrion_config.hpp>

#include "kestrion_openssl_provider/errors.hpp"

namespace kestrion_openssl_provider::facade {

kestrion_core::Pending<std::shared_ptr<kestrion_core::Connection>, kestrion_core::BoxedInnerError>
create_cluster_connection(std::string type, kestrion_config::ClusterDetails details,
                          kestrion_core::connection::SdkVersion version) {
    (void)details;
    (void)version;
    co_return std::unexpected(std::make_unique<context::error::ProviderSideError>(
        "ClusterUnavailable",
        "No cluster implementation is available for cluster type \"" + type + "\""));
}

}  // namespace kestrion_openssl_provider::facade
