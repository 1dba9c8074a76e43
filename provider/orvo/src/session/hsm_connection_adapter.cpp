/*
 * Gives a session its handle on one HSM by wrapping a shared HsmConnection. Requests and session
 * handles are awaited on that connection, and its errors reach the caller as they are. The two
 * calls ending in _now work only with a link that already exists, so they return without
 * suspending. The password binding and the error metric take two steps: first the object that
 * holds them is awaited, then it is read or updated. The state updater is kept here because taking
 * the connection down requires it.
 */
#include <provider_orvo/session/hsm_connection_adapter.hpp>

#include <provider_orvo/hsm_connection/hsm_connection_metrics.hpp>

namespace provider_orvo::session::hsm_connection_adapter {

HsmConnectionAdapter::HsmConnectionAdapter(std::shared_ptr<HsmConnection> connection,
                                           StateUpdaterRef state_updater, bool mutual_tls)
    : connection_(std::move(connection)),
      state_updater_(std::move(state_updater)),
      mutual_tls_(mutual_tls) {}

const std::string& HsmConnectionAdapter::address() const {
    return connection_->hsm_info().address();
}
std::uint16_t HsmConnectionAdapter::port() const {
    return connection_->hsm_info().port();
}
boost::asio::awaitable<bool> HsmConnectionAdapter::is_healthy() {
    co_return co_await connection_->is_healthy();
}
std::optional<std::uint32_t> HsmConnectionAdapter::get_node_id() const {
    return connection_->get_node_id();
}
cluster_view::Op<std::uint32_t> HsmConnectionAdapter::get_hsm_cryptographic_session_handle() {
    co_return co_await connection_->get_hsm_cryptographic_session_handle();
}

cluster_view::Op<std::uint32_t> HsmConnectionAdapter::get_hsm_management_session_handle() {
    co_return co_await connection_->get_hsm_management_session_handle();
}
cluster_view::Op<cluster_view::PasswordBinding> HsmConnectionAdapter::password_binding() {
    // Getting the link can itself fail; that error is returned and no partly filled binding leaves
    // this method.
    auto link = co_await connection_->hsm_connection_internal();
    if (!link) co_return std::unexpected(std::move(link.error()));
    // This reference is reached through link, so link must stay in scope until both fields have
    // been copied into the binding.
    const auto& properties = (*link)->server_properties();
    cluster_view::PasswordBinding binding;
    binding.password_encryption_key.append(properties.password_encryption_key());
    // Bytes 4-7 of the application initialisation reply, not the end-to-end value of 16-19.
    binding.initialization_value = properties.initialization_props.response_flags;
    co_return binding;
}
cluster_view::Op<HsmResponse> HsmConnectionAdapter::send_to_management_e2e(HsmRequest request) {
    co_return co_await connection_->send_to_management_e2e(std::move(request));
}
cluster_view::Op<HsmResponse> HsmConnectionAdapter::send_to_cryptographic_e2e(HsmRequest request) {
    co_return co_await connection_->send_to_cryptographic_e2e(std::move(request));
}
cluster_view::Op<HsmResponse> HsmConnectionAdapter::send_to_cryptographic_e2e_no_retry(
    HsmRequest request) {
    co_return co_await connection_->send_to_cryptographic_e2e_no_retry(std::move(request));
}
// An empty result means only that no link exists at this moment; no attempt is made to open one.
std::optional<std::uint32_t> HsmConnectionAdapter::cryptographic_session_handle_now() {
    auto link = connection_->hsm_connection_internal_now();
    if (!link) return std::nullopt;
    return link->cryptographic().e2e->e2e_session_handle();
}
std::optional<std::expected<HsmResponse, HsmConnectionError>>
HsmConnectionAdapter::send_to_cryptographic_e2e_now(HsmRequest& request) {
    // The link is tested before the request is moved. On an empty optional the caller's request is
    // therefore untouched and can still go out through an awaited send. Once a link exists the
    // request is given away, and a failure then arrives inside the optional as an
    // HsmConnectionError.
    auto link = connection_->hsm_connection_internal_now();
    if (!link) return std::nullopt;
    // The link is called directly here, so the execution timeout has to be fetched from the
    // connection and passed along.
    return link->send_to_cryptographic_e2e_now(std::move(request),
                                               connection_->client_execution_timeout());
}
cluster_view::Op<HsmResponse>
HsmConnectionAdapter::send_secure_request_to_cryptographic_e2e_no_retry(
    cluster_view::SecretHsmRequest request) {
    co_return co_await connection_->send_secure_request_to_cryptographic_e2e_no_retry(
        std::move(request));
}
cluster_view::Op<HsmResponse>
HsmConnectionAdapter::send_to_cryptographic_e2e_with_operation_configuration_no_retry(
    HsmRequest request, cluster_view::OperationConfiguration configuration) {
    co_return co_await connection_->send_to_cryptographic_e2e_with_operation_configuration_no_retry(
        std::move(request), configuration);
}
cluster_view::Op<void> HsmConnectionAdapter::add_error_metric() {
    // An error from this method means the metrics object could not be obtained and nothing was
    // counted.
    auto metrics = co_await connection_->metrics();
    if (!metrics) co_return std::unexpected(std::move(metrics.error()));
    co_await (*metrics)->add_error();
    co_return std::expected<void, HsmConnectionError>{};
}
cluster_view::Op<void> HsmConnectionAdapter::to_failed_authentication() {
    co_return co_await connection_->to_failed_authentication();
}
boost::asio::awaitable<void> HsmConnectionAdapter::to_disconnected() {
    co_await connection_->to_disconnected(state_updater_);
}
boost::asio::awaitable<void> HsmConnectionAdapter::reconnect() {
    // A new link whatever the state, and no re-login on it: the user has just logged out. A
    // failure leaves the connection Disconnected for the monitor, and is not the caller's.
    (void)co_await connection_->reconnect({});
}

}  // namespace provider_orvo::session::hsm_connection_adapter
