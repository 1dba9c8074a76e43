// The session as key mitigation uses it: the cluster's shared key operations, and a key's masked
// object taken from one HSM and put back into it.
#include <provider_orvo/session/session.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/insert_masked_object/insert_masked_object.hpp>
#include <orvo_marshaling/object_extraction/object_extraction.hpp>

namespace provider_orvo::session {
namespace {

using hsm_connection::hsm_connection_impl::HsmConnection;

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> extract_masked_key(
    std::shared_ptr<HsmConnection> connection, std::uint64_t handle, std::uint32_t session_handle) {
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::key_management::extract_masked_object::extract_masked_"
        "object_impl";
    KLOG_TRACE("Extracting masked object for key {} on {} with session handle {}", handle,
               connection->hsm_info().debug(), session_handle);
    auto request = orvo_marshaling::object_extraction::create_extract_masked_object_request(
        session_handle, handle, false);
    if (!request) co_return std::unexpected(request.error().message());
    KLOG_TRACE("Generated extract masked key object request for key handle {}", handle);
    KLOG_TRACE("Extracting masked key");
    auto response = co_await connection->send_to_cryptographic_e2e(std::move(*request));
    if (!response) co_return std::unexpected(response.error().message());
    KLOG_TRACE("Processing extract masked key response");
    auto object = orvo_marshaling::object_extraction::process_hsm_response_to_extract_masked_object(
        std::move(*response));
    if (!object) co_return std::unexpected(object.error().message());
    KLOG_TRACE("Mask object extraction successful for key_handle {}", handle);
    co_return std::move(*object);
}

boost::asio::awaitable<std::expected<void, std::string>> insert_masked_key(
    std::shared_ptr<HsmConnection> connection, std::vector<std::uint8_t> masked,
    std::uint64_t handle, std::uint32_t session_handle) {
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::key_management::insert_masked_object::insert_masked_"
        "object_impl";
    KLOG_TRACE("Preparing insert masked object {} request", handle);
    auto request = orvo_marshaling::insert_masked_object::create_insert_masked_object_request(
        session_handle, handle, masked, masked.size(), false);
    if (!request) co_return std::unexpected(request.error().message());
    KLOG_TRACE("Dispatching insert masked object request to {}", connection->hsm_info().debug());
    auto response = co_await connection->send_to_cryptographic_e2e(std::move(*request));
    if (!response) co_return std::unexpected(response.error().message());
    KLOG_TRACE("Processing Insert Masked Object Response");
    auto status =
        orvo_marshaling::insert_masked_object::process_hsm_response_to_insert_masked_object(
            *response);
    if (!status) co_return std::unexpected(status.error().message());
    co_return std::expected<void, std::string>{};
}

class SessionKeyMitigation final : public object::key::MitigationSession {
  public:
    explicit SessionKeyMitigation(std::weak_ptr<RirazuSessionInternal> session)
        : session_(std::move(session)) {}

    std::expected<std::shared_ptr<object::key::ProviderKeyRegistries>,
                  kestrion_core::SharedInnerError>
    provider_connection_arc() const override {
        auto session = session_.lock();
        if (!session) {
            return std::unexpected(std::make_shared<GetHsmConnectionError>(
                GetHsmConnectionError::Variant::ProviderDisconnected));
        }
        auto cluster = session->provider_connection_arc();
        if (!cluster) {
            return std::unexpected(
                std::make_shared<GetHsmConnectionError>(std::move(cluster.error())));
        }
        return (*cluster)->shared_operations();
    }
    boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>>
    extract_masked_key_object(std::shared_ptr<HsmConnection> connection, std::uint64_t handle,
                              std::uint32_t session_handle) override {
        return extract_masked_key(std::move(connection), handle, session_handle);
    }
    boost::asio::awaitable<std::expected<void, std::string>> insert_masked_object(
        std::shared_ptr<HsmConnection> connection, std::vector<std::uint8_t> masked,
        std::uint64_t handle, std::uint32_t session_handle) override {
        return insert_masked_key(std::move(connection), std::move(masked), handle, session_handle);
    }

  private:
    std::weak_ptr<RirazuSessionInternal> session_;
};

}  // namespace

std::shared_ptr<object::key::MitigationSession> RirazuSessionInternal::key_mitigation() {
    return std::make_shared<SessionKeyMitigation>(weak_from_this());
}

}  // namespace provider_orvo::session
