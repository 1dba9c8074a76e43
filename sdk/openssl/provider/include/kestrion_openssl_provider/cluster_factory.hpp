// The one place where the provider meets the cluster implementation: everything else holds the
// cluster and its session only through the core interfaces.
#pragma once

#include <kestrion_core/connection.hpp>
#include <kestrion_core/kestrion_inner_error.hpp>
#include <kestrion_core/pending.hpp>

#include <memory>

namespace kestrion_config {
struct ClusterDetails;
}

namespace kestrion_openssl_provider::facade {

// Builds and connects the cluster of one configuration entry (`type` is "orvo" or "pellux").
kestrion_core::Pending<std::shared_ptr<kestrion_core::Connection>, kestrion_core::BoxedInnerError>
create_cluster_connection(std::string type, kestrion_config::ClusterDetails details,
                          kestrion_core::connection::SdkVersion version);

}  // namespace kestrion_openssl_provider::facade
