// The connection state of one HSM and the interface through which the cluster brings a freshly
// linked HSM in line (re-login) or cleans up after a lost link.
#pragma once

#include <provider_orvo/hsm_connection/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>

namespace provider_orvo::hsm_connection::hsm_connection_impl {
class HsmConnection;
}

namespace provider_orvo::hsm_connection::state {

using error::CleanupHsmConnectionError;
using error::UpdateHsmConnectionStateError;

class UpdateHsmConnectionState {
  public:
    virtual ~UpdateHsmConnectionState() = default;
    // Brings a new link in line with the cluster's stored login; answers the credential
    // generation it used (see `credential_generation`).
    virtual boost::asio::awaitable<std::expected<std::uint64_t, UpdateHsmConnectionStateError>>
    update_hsm_connection_state(std::shared_ptr<hsm_connection_impl::HsmConnection> connection) = 0;
    // Counts the changes of the stored login; waits for a login or logout in progress. A link
    // that turned Ready after its update read an older generation missed that login.
    virtual boost::asio::awaitable<std::uint64_t> credential_generation() = 0;
    virtual boost::asio::awaitable<std::expected<void, CleanupHsmConnectionError>>
    cleanup_hsm_connection_state(
        std::shared_ptr<hsm_connection_impl::HsmConnection> connection) = 0;
};

// Held weakly: an empty or expired reference counts as no updater.
using StateUpdaterRef = std::weak_ptr<UpdateHsmConnectionState>;

// The keep-alive worker as the state holds it: its task runs while a state value holds it.
class KeepAliveWorkerHandle {
  public:
    virtual ~KeepAliveWorkerHandle() = default;
    virtual bool is_healthy() const noexcept = 0;
};

}  // namespace provider_orvo::hsm_connection::state
