// The cluster pool as the session sees it. Each HSM connection is handed out through one adapter
// for its whole life, so the session's many listings do not allocate a fresh one per call.
#pragma once

#include <provider_orvo/cluster/connection_pool.hpp>
#include <provider_orvo/cluster/load_balancer.hpp>
#include <provider_orvo/session/cluster_view.hpp>
#include <provider_orvo/session/hsm_connection_adapter.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace provider_orvo::wire {

using connection::connection_pool::ConnectionPool;
using connection::load_balancer::NonOperationSpecificLB;
using hsm_connection::hsm_connection_impl::HsmConnection;
using hsm_connection::state::StateUpdaterRef;
using session::cluster_view::ConnectionPtr;

class PoolSessionCluster final : public session::cluster_view::SessionCluster {
  public:
    // `mutual_tls`: the cluster configures a client identity for its HSMs.
    PoolSessionCluster(std::shared_ptr<ConnectionPool> pool,
                       std::unique_ptr<NonOperationSpecificLB> load_balancer,
                       std::unique_ptr<session::cluster_view::Retry> retry_policy,
                       std::set<std::uint8_t> allowed_features, StateUpdaterRef state_updater,
                       bool mutual_tls);

    const std::shared_ptr<ConnectionPool>& pool() const noexcept { return pool_; }
    // Retires the adapter of `connection` after its link was lost; the next listing hands out a
    // fresh adapter.
    void forget_connection(const HsmConnection& connection);

    boost::asio::awaitable<std::vector<ConnectionPtr>> get_hsm_connections() override;
    boost::asio::awaitable<ConnectionPtr> pick_connection(
        std::vector<ConnectionPtr> candidates) override;
    std::optional<std::vector<ConnectionPtr>> get_hsm_connections_now() override;
    bool get_hsm_connections_now_into(std::vector<ConnectionPtr>& out) override;
    ConnectionPtr pick_connection_now(const std::vector<ConnectionPtr>& candidates) override;
    bool has_hsm_access_now() override { return pool_->has_healthy_connection_now(); }
    boost::asio::awaitable<std::vector<ConnectionPtr>> all_connections() override;
    std::unique_ptr<session::cluster_view::Retry> retry_policy() const override;
    std::set<std::uint8_t> allowed_features() const override { return allowed_features_; }
    bool allows_feature(std::uint8_t feature) const override {
        return allowed_features_.contains(feature);
    }
    session::cluster_view::StoredCredential& stored_credential() override { return credential_; }

  private:
    ConnectionPtr adapter_for(const std::shared_ptr<HsmConnection>& connection);
    ConnectionPtr adapter_for_locked(const std::shared_ptr<HsmConnection>& connection);
    std::vector<ConnectionPtr> adapt(const std::vector<std::shared_ptr<HsmConnection>>& list);

    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<NonOperationSpecificLB> load_balancer_;
    std::unique_ptr<session::cluster_view::Retry> retry_policy_;
    std::set<std::uint8_t> allowed_features_;
    StateUpdaterRef state_updater_;
    bool mutual_tls_;
    session::cluster_view::StoredCredential credential_;
    std::mutex adapters_mutex_;
    // Keyed by the connection object; an entry whose connection left the pool is dropped when
    // the listing no longer contains it.
    std::map<const HsmConnection*,
             std::shared_ptr<session::hsm_connection_adapter::HsmConnectionAdapter>>
        adapters_;  // guarded by adapters_mutex_
};

}  // namespace provider_orvo::wire
