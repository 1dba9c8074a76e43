// The HSM connection as the session sees it: a thin adapter over HsmConnection that the cluster
// pool hands to sessions.
#pragma once

#include <provider_orvo/hsm_connection/hsm_connection.hpp>
#include <provider_orvo/session/cluster_view.hpp>

#include <memory>

namespace provider_orvo::session::hsm_connection_adapter {

using cluster_view::HsmConnectionError;
using cluster_view::HsmRequest;
using cluster_view::HsmResponse;
using provider_orvo::hsm_connection::hsm_connection_impl::HsmConnection;
using provider_orvo::hsm_connection::state::StateUpdaterRef;

// Presents one shared HsmConnection through the SessionConnection interface, so session code can
// send requests, get session handles and drive state changes without naming the concrete class.
// The adapter is a co-owner, which keeps the connection alive while it holds it. Code that needs
// the concrete object can share it, borrow it or watch it weakly.
class HsmConnectionAdapter final : public cluster_view::SessionConnection {
  public:
    // `mutual_tls`: a client identity is configured for this HSM.
    HsmConnectionAdapter(std::shared_ptr<HsmConnection> connection, StateUpdaterRef state_updater,
                         bool mutual_tls);

    // The reference is to the adapter's own member, so a caller that may outlive the adapter has
    // to copy the shared_ptr.
    const std::shared_ptr<HsmConnection>& connection() const noexcept { return connection_; }
    const HsmConnection* hsm_connection() const override { return connection_.get(); }
    // Adds no owner: the caller has to lock() the result and handle null once the last owner has
    // gone.
    std::weak_ptr<HsmConnection> weak_hsm_connection() const override { return connection_; }

    const std::string& address() const override;
    std::uint16_t port() const override;
    boost::asio::awaitable<bool> is_healthy() override;
    std::optional<std::uint32_t> get_node_id() const override;
    bool uses_mutual_tls() const override { return mutual_tls_; }
    cluster_view::Op<std::uint32_t> get_hsm_management_session_handle() override;
    cluster_view::Op<std::uint32_t> get_hsm_cryptographic_session_handle() override;
    cluster_view::Op<cluster_view::PasswordBinding> password_binding() override;
    cluster_view::Op<HsmResponse> send_to_management_e2e(HsmRequest request) override;
    cluster_view::Op<HsmResponse> send_to_cryptographic_e2e(HsmRequest request) override;
    cluster_view::Op<HsmResponse> send_to_cryptographic_e2e_no_retry(HsmRequest request) override;
    std::optional<std::uint32_t> cryptographic_session_handle_now() override;
    // An ordinary call that cannot suspend its caller. It has three outcomes: an empty optional, a
    // response, or an error inside the expected, so test the optional before the expected.
    std::optional<std::expected<HsmResponse, HsmConnectionError>> send_to_cryptographic_e2e_now(
        HsmRequest& request) override;
    cluster_view::Op<HsmResponse> send_secure_request_to_cryptographic_e2e_no_retry(
        cluster_view::SecretHsmRequest request) override;
    cluster_view::Op<HsmResponse> send_to_cryptographic_e2e_with_operation_configuration_no_retry(
        HsmRequest request, cluster_view::OperationConfiguration configuration) override;
    cluster_view::Op<void> add_error_metric() override;
    cluster_view::Op<void> to_failed_authentication() override;
    // The awaitable carries no error value, and its result has to be awaited or spawned.
    boost::asio::awaitable<void> to_disconnected() override;
    boost::asio::awaitable<void> reconnect() override;

  private:
    std::shared_ptr<HsmConnection> connection_;
    StateUpdaterRef state_updater_;
    bool mutual_tls_;
};

}  // namespace provider_orvo::session::hsm_connection_adapter
