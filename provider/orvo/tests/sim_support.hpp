// Small helpers shared by the orvo provider's tests: running a coroutine through the runtime's
// blocking bridge, reading a simulator file, running a simulator control command, the client
// identity and pool of a simulated cluster's directory, and a port nothing listens on.
#pragma once

#include <provider_orvo/cluster/connection_pool.hpp>
#include <provider_orvo/cluster/load_balancer.hpp>
#include <provider_orvo/cluster/rirazu_connection.hpp>
#include <provider_orvo/wire/pool_session_cluster.hpp>

#include <kestrion_sdk_common/event_loop.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime_support.hpp"

namespace provider_orvo::test_support {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// The client identity a simulated cluster's directory holds, trusting its CA.
inline std::shared_ptr<hsm_connection::hsm_connection_internal::AuthenticationData>
sim_authentication(const std::filesystem::path& dir) {
    using hsm_connection::hsm_connection_internal::AuthenticationData;
    using kestrion_provider_common::connection_mgmt::authentication_data::ServerAuthenticationData;
    return std::make_shared<AuthenticationData>(AuthenticationData::new_(
        std::vector<std::string>{read_file(dir / "ca.pem")}, (dir / "hsm_ca.pem").string(), false,
        ServerAuthenticationData{read_file(dir / "client.pem"), kestrion_secret_alloc::SecretString(
                                                                    read_file(dir / "client.key"))},
        std::nullopt));
}

// A pool over every HSM of the cluster directory, seen as the session's cluster. Without a state
// updater of the caller's (who attaches it), the cluster gets one of its own, attached and owned
// with it as in the provider: an HSM that joins after the user's login, or a link that comes
// back, is logged in.
inline std::shared_ptr<wire::PoolSessionCluster> pool_of(
    const std::filesystem::path& dir,
    std::unique_ptr<kestrion_provider_common::retry::Retry> retry = nullptr,
    std::unique_ptr<connection::load_balancer::NonOperationSpecificLB> balancer = nullptr,
    std::set<std::uint8_t> features = {},
    std::shared_ptr<hsm_connection::mitigation_tracker::PersistentKeyMitigationTracker> tracker =
        nullptr,
    std::shared_ptr<hsm_connection::state::UpdateHsmConnectionState> state_updater = nullptr) {
    std::shared_ptr<connection::state_updater::StateUpdater> own_updater;
    if (!state_updater) {
        own_updater = connection::state_updater::StateUpdater::new_();
        state_updater = own_updater;
    }
    connection::connection_pool::PoolSettings settings;
    settings.tracker = tracker;
    settings.state_updater = state_updater;
    settings.authentication_data = sim_authentication(dir);
    settings.network_data =
        std::make_shared<hsm_connection::hsm_connection_internal::NetworkData>();
    std::vector<connection::connection_pool::HsmInfo> hsms;
    std::ifstream ports(dir / "ports");
    for (unsigned port; ports >> port;)
        hsms.emplace_back("127.0.0.1", static_cast<std::uint16_t>(port), std::nullopt, std::nullopt,
                          true);
    auto pool = run(
        connection::connection_pool::ConnectionPool::new_(std::move(hsms), std::move(settings)));
    if (!pool) throw std::runtime_error(pool.error().message());
    if (!balancer) balancer = connection::load_balancer::DefaultLoadBalancer::new_();
    auto cluster = std::make_shared<wire::PoolSessionCluster>(
        *pool, std::move(balancer), std::move(retry), std::move(features), state_updater, true);
    if (!own_updater) return cluster;
    // The pool and the cluster hold the updater weakly: it lives as long as the cluster handed out.
    struct Owned {
        std::shared_ptr<connection::state_updater::StateUpdater> updater;
        std::shared_ptr<wire::PoolSessionCluster> cluster;
    };
    auto owned = std::make_shared<Owned>(Owned{own_updater, cluster});
    std::shared_ptr<wire::PoolSessionCluster> handle(owned, cluster.get());
    own_updater->attach(handle, true);
    return handle;
}

// A loopback port that was free a moment ago: connecting to it is refused.
inline std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace provider_orvo::test_support
