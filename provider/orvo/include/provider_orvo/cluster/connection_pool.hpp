// The HSM connections of one cluster keyed by address and port, with what it takes to add more;
// the monitor that reconnects broken ones; the handler that applies pushed membership changes;
// and the healthy listing that requests choose from.
#pragma once

#include <kestrion_core/connection.hpp>
#include <kestrion_core/error_table.hpp>
#include <kestrion_provider_common/connection_mgmt/authentication_data.hpp>
#include <kestrion_provider_common/connection_mgmt/hsm_info.hpp>
#include <kestrion_provider_common/retry/retry.hpp>
#include <kestrion_sdk_common/async_rwlock.hpp>
#include <kestrion_sdk_common/future_extensions.hpp>
#include <provider_orvo/cluster/cluster_info.hpp>
#include <provider_orvo/hsm_connection/hsm_connection.hpp>
#include <provider_orvo/hsm_connection/out_of_band.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace provider_orvo::connection::connection_pool {

using common::cluster_info::ClusterInfo;
using hsm_connection::hsm_connection_impl::HsmConnection;
using hsm_connection::mitigation_tracker::PersistentKeyMitigationTracker;
using hsm_connection::state::StateUpdaterRef;
using kestrion_core::Answer;
using kestrion_core::ErrorRow;
using kestrion_core::SharedInnerError;
using kestrion_provider_common::connection_mgmt::authentication_data::AuthenticationData;
using kestrion_provider_common::connection_mgmt::hsm_info::HsmInfo;
using kestrion_provider_common::retry::Retry;

// clang-format off
KESTRION_TABLE_ERROR(CreationError, NotEnoughHsm, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"NotEnoughHsm", "Need at least {} HSMs, but {} HSMs provided", Answer::No, Answer::No},
        {"Internal", "", Answer::Inner, Answer::Inner},
    };
    static CreationError not_enough_hsm(std::uint64_t provided, std::uint64_t required);
    // A NotEnoughHsm for an empty list: every configured server is disabled, so no attempt can
    // ever connect one (a start whose HSMs were all still connecting provided some).
    bool no_hsm_provided() const;
};

KESTRION_TABLE_ERROR(ConnectionPoolError, ConnectionPoolTerminated, TrackerUnavailable) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"ConnectionPoolTerminated", "Underlying ConnectionPool was terminated", Answer::Yes, Answer::No},
        {"TrackerUnavailable", "Persistent key mitigation tracker is unavailable.", Answer::Yes, Answer::No},
    };
};
// clang-format on

using ConnectionMap = std::unordered_map<HsmInfo, std::shared_ptr<HsmConnection>>;

// What the pool needs to create HSM connections now and later.
struct PoolSettings {
    std::shared_ptr<const AuthenticationData> authentication_data;
    std::shared_ptr<const hsm_connection::hsm_connection_internal::NetworkData> network_data;
    kestrion_core::connection::SdkVersion sdk_version;
    std::chrono::nanoseconds client_execution_timeout{std::chrono::seconds(20)};
    std::optional<std::string> cluster_info_file;
    std::weak_ptr<PersistentKeyMitigationTracker> tracker;
    StateUpdaterRef state_updater;
    std::unique_ptr<Retry> retry_policy;
    bool no_clear_key_extraction = true;
    // The global option; only an explicit false switches the one-HSM minimum off.
    std::optional<bool> validate_cluster_connection_at_init;
    // Connected HSMs with which the cluster serves every key, after which the start waits for
    // the others only briefly: two, as a persistent key is used only once two HSMs hold it; one
    // when that check is switched off (a refused HSM's retries would otherwise hold the first
    // use back for nothing).
    std::size_t serving_hsms = 2;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
  public:
    // Connects every HSM of the list, requires one (unless switched off), discovers and connects
    // the cluster's other HSMs, then starts the monitor.
    static boost::asio::awaitable<std::expected<std::shared_ptr<ConnectionPool>, CreationError>>
    new_(std::vector<HsmInfo> hsms, PoolSettings settings);
    ~ConnectionPool();

    // The connections healthy now, in map order.
    boost::asio::awaitable<std::vector<std::shared_ptr<HsmConnection>>> get_hsm_connections();
    // Without waiting: false only when every connection is known to be unhealthy now; true when
    // one is healthy, or its state or the map is being changed and cannot be read at once.
    bool has_healthy_connection_now();
    // The same list without waiting, when no lock it reads is held by a writer; nothing
    // otherwise.
    std::optional<std::vector<std::shared_ptr<HsmConnection>>> get_hsm_connections_now();
    // The same into `out` (emptied first), for a caller that keeps its list; false for nothing.
    bool get_hsm_connections_now_into(std::vector<std::shared_ptr<HsmConnection>>& out);
    // A copy of the map, taken under the read lock.
    boost::asio::awaitable<ConnectionMap> connections_snapshot();
    std::shared_ptr<PersistentKeyMitigationTracker>
    get_persistent_key_handle_mitigation_tracker_arc() const;
    std::uint32_t cluster_version() const noexcept { return cluster_version_.load(); }
    const hsm_connection::hsm_connection_internal::ReconnectSignal& reconnect_notifier()
        const noexcept {
        return reconnect_notifier_;
    }

    // Applies a pushed membership list when its version is newer than the applied one.
    boost::asio::awaitable<void> apply_cluster_info(ClusterInfo cluster_info,
                                                    std::optional<std::string> cluster_info_file,
                                                    StateUpdaterRef state_updater);

    struct Private;

  private:
    explicit ConnectionPool(PoolSettings settings);
    std::shared_ptr<HsmConnection> create_connection(const HsmInfo& hsm);
    // Adds the HSMs the map lacks and connects them all at once; one result per added HSM, in
    // list order, nothing for one still connecting when the wait ended. The wait ends when all
    // are done, once `enough` have connected, or at `deadline` (with `until_one_connects` not
    // before one succeeded). The caller holds the write lock of the map.
    boost::asio::awaitable<std::vector<std::optional<std::expected<void, CreationError>>>>
    connect_and_insert_into_connection_pool(std::vector<HsmInfo> hsms,
                                            std::chrono::steady_clock::time_point deadline,
                                            bool until_one_connects, std::size_t enough);
    boost::asio::awaitable<std::vector<HsmInfo>> discover_other_hsms();
    void write_cluster_info_file(const ClusterInfo& cluster_info, const std::string& path);

    PoolSettings settings_;
    hsm_connection::hsm_connection_internal::ReconnectSignal reconnect_notifier_;
    std::atomic<std::uint32_t> cluster_version_{0};
    kestrion_sdk_common::AsyncRwLock connections_lock_;
    ConnectionMap connections_;  // guarded by connections_lock_
    // The newest version already in the file: updates write it outside the map lock, so an
    // older one finishing late must not overwrite a newer one.
    std::mutex file_mutex_;
    std::uint32_t file_version_ = 0;  // guarded by file_mutex_
    std::mutex background_tasks_mutex_;
    std::vector<kestrion_sdk_common::future_extensions::AbortOnDropHandle> background_tasks_;
};

// One per HSM connection: the out-of-band task hands pushed cluster information to it.
class ClusterMessageHandler final : public hsm_connection::out_of_band::ClusterMessageReceiver {
  public:
    ClusterMessageHandler(std::weak_ptr<ConnectionPool> pool, StateUpdaterRef state_updater,
                          std::optional<std::string> cluster_info_filepath)
        : pool_(std::move(pool)),
          state_updater_(std::move(state_updater)),
          cluster_info_filepath_(std::move(cluster_info_filepath)) {}

    std::string debug() const;
    boost::asio::awaitable<std::expected<void, SharedInnerError>> handle_cluster_info_message(
        hsm_connection::out_of_band::ClusterInfoMessage message) override;
    boost::asio::awaitable<
        std::expected<std::shared_ptr<PersistentKeyMitigationTracker>, SharedInnerError>>
    get_persistent_key_mitigation_tracker() override;
    std::expected<std::shared_ptr<ConnectionPool>, ConnectionPoolError> get_connection_pool_arc()
        const;

  private:
    std::weak_ptr<ConnectionPool> pool_;
    StateUpdaterRef state_updater_;
    std::optional<std::string> cluster_info_filepath_;
};

// Every monitor period, and at once after a link reports a failure, asks every connection to
// reconnect if it needs to. Ends when the handle is dropped or the pool is gone.
kestrion_sdk_common::future_extensions::AbortOnDropHandle start_connection_monitor(
    std::weak_ptr<ConnectionPool> pool, StateUpdaterRef state_updater);
// One pass; false when the pool is gone.
boost::asio::awaitable<bool> reconnect_unhealthy_connections(std::weak_ptr<ConnectionPool> pool,
                                                             StateUpdaterRef state_updater);

// The healthy listing, retried every 500 ms up to 7 times while it is empty.
boost::asio::awaitable<std::vector<std::shared_ptr<HsmConnection>>> get_hsm_connections_with_retry(
    std::shared_ptr<ConnectionPool> pool);

}  // namespace provider_orvo::connection::connection_pool
