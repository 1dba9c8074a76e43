// The session as key mitigation uses it: the cluster's shared key operations, and a key's masked
// object taken from one HSM and put back into it.
#include <provider_orvo/session/session.hpp>

#include <provider_orvo/session/key_management/masked_object.hpp>

namespace provider_orvo::session {
namespace {

using hsm_connection::hsm_connection_impl::HsmConnection;
namespace masked_object = key_management::masked_object;

// Mitigation carries masked-object failures as their texts.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> extract_as_text(
    std::shared_ptr<HsmConnection> connection, std::uint32_t session_handle, std::uint64_t handle) {
    // The session handle comes before the key handle here, and the opposite holds in
    // insert_as_text. Both are plain integers, so a swapped pair would still compile.
    auto object = co_await masked_object::extract_masked_key_object_internal(
        std::move(connection), session_handle, handle);
    if (!object) co_return std::unexpected(object.error().message());
    co_return std::move(*object);
}

boost::asio::awaitable<std::expected<void, std::string>> insert_as_text(
    std::shared_ptr<HsmConnection> connection, std::vector<std::uint8_t> masked,
    std::uint64_t handle, std::uint32_t session_handle) {
    auto inserted = co_await masked_object::insert_masked_object_internal(
        std::move(connection), std::move(masked), handle, session_handle);
    if (!inserted) co_return std::unexpected(inserted.error().message());
    // The coroutine has to return a value even for success, and a default-constructed
    // expected<void, ...> is the success state.
    co_return std::expected<void, std::string>{};
}

// Adapter that lets mitigation reach the session without keeping it alive. The session is
// consulted for the shared registries only; extraction and insertion work on the connection they
// are handed and do not need it.
class SessionKeyMitigation final : public object::key::MitigationSession {
  public:
    explicit SessionKeyMitigation(std::weak_ptr<RirazuSessionInternal> session)
        : session_(std::move(session)) {}

    std::expected<std::shared_ptr<object::key::ProviderKeyRegistries>,
                  kestrion_core::SharedInnerError>
    provider_connection_arc() const override {
        // A session that has ended is reported as ProviderDisconnected, so callers see the same
        // error type whether the session or its cluster is unavailable.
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
        // Returns the free coroutine's awaitable instead of being a coroutine itself, so no
        // pointer to this adapter is held while the extraction runs. The two handles change places
        // on the way.
        return extract_as_text(std::move(connection), session_handle, handle);
    }
    boost::asio::awaitable<std::expected<void, std::string>> insert_masked_object(
        std::shared_ptr<HsmConnection> connection, std::vector<std::uint8_t> masked,
        std::uint64_t handle, std::uint32_t session_handle) override {
        return insert_as_text(std::move(connection), std::move(masked), handle, session_handle);
    }

  private:
    std::weak_ptr<RirazuSessionInternal> session_;
};

}  // namespace

// weak_from_this needs a session already owned by a shared_ptr. Called earlier, for instance in
// the constructor, it would give an empty pointer and the registries would be reported as
// disconnected.
std::shared_ptr<object::key::MitigationSession> RirazuSessionInternal::key_mitigation() {
    return std::make_shared<SessionKeyMitigation>(weak_from_this());
}

}  // namespace provider_orvo::session
