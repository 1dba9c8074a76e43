// The one place where the provider meets the cluster implementation: everything else holds the
// cluster and its session only through the core interfaces.
#pragma once

#include <kestrion_core/connection.hpp>
#include <kestrion_core/kestrion_inner_error.hpp>
#include <kestrion_core/pending.hpp>

#include <memory>

namespace kestrion_config {
struct KestrionCluster;
}

namespace kestrion_openssl_provider::facade {

// Reads the files the cluster's links need, once: every later attempt, connect and reconnect uses
// these contents, even after the host has given up the rights it loaded the module with.
void load_cluster_files(const kestrion_config::KestrionCluster& cluster);

// Builds and connects the cluster of the configuration's one entry. A failure carries the
// factory's error, whose text the facade shows unchanged.
kestrion_core::Pending<std::shared_ptr<kestrion_core::Connection>, kestrion_core::BoxedInnerError>
create_cluster_connection(kestrion_config::KestrionCluster cluster,
                          kestrion_core::connection::SdkVersion version);

// Whether a failure of create_cluster_connection may pass by itself: no HSM could be reached. A
// configuration the factory refuses stays refused, and so do one without an enabled server and
// one whose links cannot read their CA or credential files.
bool cluster_failure_can_heal(const kestrion_core::KestrionInnerError& error);

}  // namespace kestrion_openssl_provider::facade
