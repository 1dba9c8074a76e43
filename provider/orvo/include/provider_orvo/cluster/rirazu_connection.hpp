// The provider's connection to one HSM cluster: the pool of HSM connections, the balancer, the
// state updater that logs reconnected HSMs in again, the features the cluster allows, the
// cluster's resolved options and the sessions opened on it. Reached by the rest of the provider
// only through the core's Connection interface.
#pragma once

#include <kestrion_config/kestrion_config.hpp>
#include <kestrion_core/connection.hpp>
#include <kestrion_provider_common/server_connection/error.hpp>
#include <kestrion_sdk_common/channel.hpp>
#include <provider_orvo/cluster/config_utils.hpp>
#include <provider_orvo/cluster/connection_pool.hpp>
#include <provider_orvo/cluster/load_balancer.hpp>
#include <provider_orvo/hsm_connection/mitigation_tracker.hpp>
#include <provider_orvo/hsm_connection/state.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace provider_orvo::object::key {
struct ProviderKeyRegistries;
}

namespace provider_orvo::session::cluster_view {
class SessionCluster;
}
namespace provider_orvo::wire {
class PoolSessionCluster;
}

// ---------------------------------------------------------------- allowed features

namespace provider_orvo::connection::client_data {

using hsm_connection::hsm_connection_impl::HsmConnection;
using kestrion_provider_common::server_connection::error::ClientDataError;

// Feature codes, in the order the servers' client data names them.
enum class Feature : std::uint8_t {
    MtlsConfiguration = 0,
    CertificateOperations = 1,
    EcdsaCheckCurveId = 2,
    EcdsaVerify = 3,
    Ed25519ph = 4,
    InsertMaskedUserObject = 5,
    EcdhWithKdf = 6,
    AllowEcdsaWithWeakHash = 7,
    EcdhWithDigestKdf = 8,
    AllowMldsa = 9,
    Unknown = 10,
};
using FeatureSet = std::set<Feature>;

// What an HSM allows when its reply carries status 7.
FeatureSet status_seven_features();
// What the cluster allows when no HSM answered.
FeatureSet cluster_default_features();
// "{A, B}" with the feature names, in the set's order.
std::string debug_set(const FeatureSet& features);

// One HSM's allowed features.
boost::asio::awaitable<std::expected<std::vector<Feature>, ClientDataError>> get_client_data(
    std::shared_ptr<HsmConnection> connection);
// The union over the HSMs that answered; the cluster default when none did.
boost::asio::awaitable<FeatureSet> get_cluster_client_data(
    std::vector<std::shared_ptr<HsmConnection>> connections);

// Fixed when the cluster connection is built; read from any thread.
class ClientData {
  public:
    explicit ClientData(FeatureSet features) : allowed_features_(std::move(features)) {}
    static boost::asio::awaitable<std::shared_ptr<ClientData>> new_(
        std::vector<std::shared_ptr<HsmConnection>> connections);
    FeatureSet allowed_features() const;

  private:
    mutable std::shared_mutex mutex_;
    FeatureSet allowed_features_;  // guarded by mutex_
};

}  // namespace provider_orvo::connection::client_data

// ---------------------------------------------------------------- re-login and clean-up

namespace provider_orvo::connection::state_updater {

using hsm_connection::error::CleanupHsmConnectionError;
using hsm_connection::error::UpdateHsmConnectionStateError;
using hsm_connection::hsm_connection_impl::HsmConnection;

// Logs the cluster's stored user in again on a freshly linked HSM, and makes the sessions'
// ephemeral keys forget an HSM whose link was lost. The credential and the session list belong
// to the sessions' view of the cluster, attached once the cluster is assembled; until then
// nobody can have logged in and no session exists.
class StateUpdater final : public hsm_connection::state::UpdateHsmConnectionState {
  public:
    static std::shared_ptr<StateUpdater> new_() { return std::make_shared<StateUpdater>(); }
    // `mutual_tls`: the HSMs are given a client identity (handed to the login steps).
    void attach(std::weak_ptr<wire::PoolSessionCluster> sessions, bool mutual_tls);

    boost::asio::awaitable<std::expected<std::uint64_t, UpdateHsmConnectionStateError>>
    update_hsm_connection_state(std::shared_ptr<HsmConnection> connection) override;
    boost::asio::awaitable<std::uint64_t> credential_generation() override;
    boost::asio::awaitable<std::expected<void, CleanupHsmConnectionError>>
    cleanup_hsm_connection_state(std::shared_ptr<HsmConnection> connection) override;

  private:
    mutable std::mutex mutex_;
    std::weak_ptr<wire::PoolSessionCluster> sessions_;  // guarded by mutex_
    bool attached_ = false;                             // guarded by mutex_
    bool mutual_tls_ = false;                           // guarded by mutex_
};

}  // namespace provider_orvo::connection::state_updater

// ---------------------------------------------------------------- device information

namespace provider_orvo::connection::device {

using kestrion_core::connection::device::DeviceInfoError;

// The FIPS state as text; "unknown" (after an error line) outside -1 to 3.
std::string get_fips_string(std::int32_t state);
DeviceInfoError map_firmware_error_to_device_info_error(
    kestrion_marshaling_common::errors::FirmwareError error);

}  // namespace provider_orvo::connection::device

// ---------------------------------------------------------------- the cluster connection

namespace provider_orvo::connection {

using hsm_connection::hsm_connection_impl::HsmConnection;
using kestrion_core::Pending;
using kestrion_core::connection::SdkVersion;
using kestrion_core::connection::device::DeviceInfo;
using kestrion_core::connection::device::DeviceInfoError;
using kestrion_core::connection::session_creation::OpenSessionError;
using kestrion_provider_common::retry::Retry;

// The cluster's options with every unset key resolved to its effective value.
struct ResolvedOptions {
    bool disable_key_availability_check = false;
    bool check_key_availability_at_creation = false;
    bool validate_key_at_init = true;
    bool use_static_object_handle = false;
    bool triple_des_key_reuse = false;
    bool ecdh_without_kdf = false;
    bool ecdh_digest_kdf = false;
    bool certificate_storage = false;
    bool enable_ecdsa_with_weak_hash = false;
};

class RirazuConnection final : public kestrion_core::Connection,
                               public std::enable_shared_from_this<RirazuConnection> {
  public:
    using Result =
        std::expected<std::shared_ptr<RirazuConnection>, RirazuProviderInitializationError>;

    // Reads the entry's settings, connects the pool, fetches the allowed features and builds the
    // balancer. Configuration errors end it before any connection is opened.
    static boost::asio::awaitable<Result> new_(
        kestrion_config::KestrionCluster cluster, SdkVersion sdk_version,
        std::optional<kestrion_config::GlobalOptions> global_options);
    ~RirazuConnection() override;

    // SessionCreation
    Pending<std::shared_ptr<kestrion_core::session::Session>, OpenSessionError> open_session(
        kestrion_core::session::session_info::SessionType session_type) override;
    // Configuration
    const kestrion_config::ClusterDetails& configuration() const override { return configuration_; }
    // OrvoConnection { load_balancer: .., session_id_generator: .., disable_key_availability_check:
    // .., validate_key_at_init: .. }
    std::string debug() const override;
    // Device
    boost::asio::awaitable<bool> is_device_present() override;
    boost::asio::awaitable<bool> key_availability_reachable() override;
    Pending<DeviceInfo, DeviceInfoError> get_device_info() override;
    // One element per healthy HSM; when one HSM fails, the one element is that failure.
    boost::asio::awaitable<std::vector<std::expected<DeviceInfo, DeviceInfoError>>>
    get_all_device_info() override;
    Pending<std::vector<std::uint8_t>, DeviceInfoError> get_supported_operation_types() override;

    // The healthy HSM connections, waiting for one for up to seven pauses of 500 ms.
    boost::asio::awaitable<std::vector<std::shared_ptr<HsmConnection>>> get_hsm_connections();
    // The balancer's pick; nothing for an empty list.
    boost::asio::awaitable<std::shared_ptr<HsmConnection>> get_hsm_connection(
        std::vector<std::shared_ptr<HsmConnection>> candidates);
    // The device information of one HSM.
    Pending<DeviceInfo, DeviceInfoError> get_device_info(std::shared_ptr<HsmConnection> connection);

    const std::string& cluster_type() const noexcept { return cluster_type_; }
    const std::optional<std::string>& cluster_id() const noexcept { return cluster_id_; }
    // The cluster identifier when configured, else the type text.
    const std::string& cluster_name() const noexcept {
        return cluster_id_ ? *cluster_id_ : cluster_type_;
    }
    std::chrono::nanoseconds client_execution_timeout() const noexcept {
        return client_execution_timeout_;
    }
    const ResolvedOptions& options() const noexcept { return options_; }
    const std::shared_ptr<connection_pool::ConnectionPool>& connection_pool() const noexcept {
        return pool_;
    }
    const std::shared_ptr<client_data::ClientData>& client_data() const noexcept {
        return client_data_;
    }
    const std::shared_ptr<state_updater::StateUpdater>& state_updater() const noexcept {
        return state_updater_;
    }
    const std::shared_ptr<hsm_connection::mitigation_tracker::PersistentKeyMitigationTracker>&
    persistent_key_handle_mitigation_tracker() const noexcept {
        return mitigation_tracker_;
    }
    // The operation trackers of ephemeral keys and the persistent-key mitigation trackers,
    // shared by every session of the cluster.
    std::shared_ptr<object::key::ProviderKeyRegistries> shared_operations() const;
    // The cluster as the sessions see it; sessions hold it weakly, so it lives as long as this.
    std::shared_ptr<session::cluster_view::SessionCluster> session_cluster() const;
    const Retry* retry_policy() const noexcept { return retry_policy_.get(); }

    struct Parts;
    explicit RirazuConnection(Parts parts);

  private:
    kestrion_config::ClusterDetails configuration_;
    std::string cluster_type_;
    std::optional<std::string> cluster_id_;
    std::chrono::nanoseconds client_execution_timeout_;
    std::shared_ptr<connection_pool::ConnectionPool> pool_;
    std::unique_ptr<load_balancer::NonOperationSpecificLB> load_balancer_;
    std::shared_ptr<state_updater::StateUpdater> state_updater_;
    std::shared_ptr<hsm_connection::mitigation_tracker::PersistentKeyMitigationTracker>
        mitigation_tracker_;
    std::shared_ptr<client_data::ClientData> client_data_;
    std::shared_ptr<wire::PoolSessionCluster> session_cluster_;
    std::atomic<std::uint64_t> sessions_opened_{0};
    std::unique_ptr<Retry> retry_policy_;
    ResolvedOptions options_;
};

}  // namespace provider_orvo::connection
