// Key mitigation: ephemeral keys are re-inserted as masked objects (one run however many ask),
// persistent keys are mitigated by the server, whose pushed answer wakes the waiting task.
#include <provider_orvo/object/key/hsm_key.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/task_logging.hpp>
#include <kestrion_sdk_common/time.hpp>
#include <kestrion_sdk_common/timer_settings.hpp>

#include <fmt/format.h>

namespace provider_orvo::object::key {
namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::object::key::hsm_key";
using Tracker = hsm_connection::mitigation_tracker::PersistentKeyMitigationTracker;
}  // namespace

std::uint64_t handle_of(const std::array<std::uint8_t, 8>& big_endian) noexcept {
    std::uint64_t value = 0;
    for (std::uint8_t byte : big_endian) value = value << 8 | byte;
    return value;
}

std::uint64_t HsmKey::handle() const noexcept {
    return std::visit([](const auto& key) { return handle_of(key->hsm_handle); }, key_);
}

namespace {

boost::asio::awaitable<void> send_mitigation_request(std::shared_ptr<HsmConnection> connection,
                                                     std::uint64_t handle) {
    auto requests = hsm_connection::out_of_band::persistent_key_mitigation_requests();
    std::string failure;
    if (!requests) {
        failure = fmt::format(
            "Failed to create mitigation request for persistent key with handle: {}. Reason: "
            "no request builder installed",
            handle);
    } else if (auto request = requests->create_request(handle); !request) {
        failure = fmt::format(
            "Failed to create mitigation request for persistent key with handle: {}. Reason: {}",
            handle, request.error()->message());
    } else {
        KLOG_TRACE("Successfully created request to mitigate persistent key.");
        auto sent =
            co_await connection->send_to_cryptographic_server_no_response(std::move(*request));
        if (sent) {
            KLOG_TRACE(
                "Successfully sent request for persistent key mitigation with hsm handle: {}.",
                handle);
            co_return;
        }
        failure = fmt::format("Persistent key (hsm_handle: {}) mitigation failed. {}", handle,
                              sent.error().message());
    }
    KLOG_DEBUG(
        "Persistent key mitigation initiation (key handle in hsm: {}) failed on hsm: {}. Reason: "
        "{}",
        handle, connection->display(), failure);
}

boost::asio::awaitable<void> await_mitigation_response(
    std::shared_ptr<Tracker> tracker, hsm_connection::mitigation_tracker::Signal signal,
    std::uint64_t handle, std::uint32_t node) {
    KLOG_TRACE("Awaiting response for persistent key mitigation response with hsm handle: {}",
               handle);
    const bool answered = co_await kestrion_sdk_common::time::timeout(
        kestrion_sdk_common::timer_settings().mitigation_timeout, signal->notified());
    if (!answered) {
        KLOG_DEBUG("Persistent key mitigation with hsm handle {} timed out.", handle);
    } else {
        KLOG_TRACE("Persistent key mitigation with hsm handle {} completed successfully.", handle);
    }
    KLOG_TRACE("Removing persistent key mitigation tracker for key with hsm handle: {}", handle);
    if (tracker->remove(handle, node)) {
        KLOG_TRACE(
            "Successfully removed persistent key mitigation tracker (hsm handle: {}) for node id: "
            "{}",
            handle, node);
    }
}

boost::asio::awaitable<std::expected<void, std::string>> mitigate_persistent(
    std::shared_ptr<PersistentHsmKey> key, std::shared_ptr<MitigationSession> session,
    std::shared_ptr<HsmConnection> connection) {
    const std::uint64_t handle = handle_of(key->hsm_handle);
    auto node = connection->get_node_id();
    if (!node)
        co_return std::unexpected(std::string("Node ID is not available from Hsm connection."));
    KLOG_TRACE("Retrieved node_id {} from hsm connection.", *node);
    if (!key->available_nodes.contains(*node)) {
        co_return std::unexpected(
            fmt::format("Node ID {} of hsm connection not found in persistent key's list.", *node));
    }
    KLOG_TRACE("Starting persistent key mitigation with hsm handle: {}", handle);
    auto provider = session->provider_connection_arc();
    if (!provider) {
        co_return std::unexpected(fmt::format(
            "Persistent key (hsm_handle: {}) mitigation failed. {}", handle, provider.error()));
    }
    auto tracker = (*provider)->persistent;
    KLOG_TRACE("Retrieved persistent key mitigation node map for key with hsm handle: {}", handle);
    auto signal = std::make_shared<kestrion_sdk_common::Notify>();
    if (tracker->insert_if_absent(handle, *node, signal)) {
        KLOG_TRACE("Inserting a new mitigation notifier for key with hsm handle: {}", handle);
        kestrion_sdk_common::task_logging::create_child_task_on_cluster(
            send_mitigation_request(connection, handle));
        kestrion_sdk_common::task_logging::create_child_task_on_cluster(
            await_mitigation_response(tracker, signal, handle, *node));
    }
    KLOG_TRACE("Successfully initiated mitigation for key with hsm handle: {}", handle);
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<std::shared_ptr<OperationTracker>, std::string>> find_tracker(
    std::shared_ptr<ProviderKeyRegistries> registries, std::uint64_t handle) {
    auto guard = co_await registries->operation_trackers_lock.read();
    auto found = registries->operation_trackers.find(handle);
    if (found == registries->operation_trackers.end()) {
        co_return std::unexpected(
            fmt::format("Operation tracker is unavailable. Reason: Key with hsm-handle {} is not "
                        "available on any HSMs.",
                        handle));
    }
    co_return found->second;
}

// The run itself: extraction and re-insertion under the tracker's write lock, so no
// Triple-DES operation with the key starts meanwhile.
boost::asio::awaitable<std::optional<std::string>> mitigate_ephemeral_key(
    std::shared_ptr<OperationTracker> tracker, std::shared_ptr<MitigationSession> session,
    std::shared_ptr<HsmConnection> connection, std::uint64_t handle) {
    KLOG_TRACE("Initiating mitigation for key with handle: {} on HSM: {}", handle,
               connection->display());
    auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!session_handle)
        co_return "Session handle retrieval failed. Reason: " + session_handle.error().message();
    auto guard = co_await tracker->lock.write();
    KLOG_TRACE("Masked object not available, extracting masked object.");
    auto masked = co_await session->extract_masked_key_object(connection, handle, *session_handle);
    if (!masked) co_return "Extract masked object failed. Reason: " + masked.error();
    auto inserted = co_await session->insert_masked_object(connection, std::move(*masked), handle,
                                                           *session_handle);
    if (!inserted) co_return "Insert masked object failed. Reason: " + inserted.error();
    co_return std::nullopt;
}

boost::asio::awaitable<std::expected<void, std::string>> mitigate_ephemeral(
    std::shared_ptr<EphemeralHsmKey> key, std::shared_ptr<MitigationSession> session,
    std::shared_ptr<HsmConnection> connection) {
    const std::uint64_t handle = handle_of(key->hsm_handle);
    KLOG_TRACE("Requested mitigation for key with hsm_handle: {}", handle);
    auto provider = session->provider_connection_arc();
    if (!provider)
        co_return std::unexpected("Unable to get underlying provider connection: " +
                                  provider.error());
    auto tracker = co_await find_tracker(*provider, handle);
    if (!tracker) co_return std::unexpected(tracker.error());

    std::shared_ptr<SharedMitigation> shared;
    bool runner = false;
    std::optional<kestrion_sdk_common::AsyncRwLock::Guard> running;
    {
        auto guard = co_await (*tracker)->lock.write();
        if (!(*tracker)->mitigation) {
            (*tracker)->mitigation = std::make_shared<SharedMitigation>();
            running = (*tracker)->mitigation->running.try_write();  // a fresh lock: always free
            runner = true;
        }
        shared = (*tracker)->mitigation;
    }
    if (runner) {
        shared->error = co_await mitigate_ephemeral_key(*tracker, session, connection, handle);
        {
            // Success or failure, the run leaves the tracker: a later refusal starts a new run
            // instead of receiving a stale outcome.
            auto guard = co_await (*tracker)->lock.write();
            if ((*tracker)->mitigation == shared) (*tracker)->mitigation.reset();
        }
        running.reset();
    } else {
        auto wait = co_await shared->running.read();
    }
    if (shared->error) KLOG_WARN("Mitigation failed. Reason: {}", *shared->error);
    co_return std::expected<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> HsmKey::initiate_key_mitigation(
    std::shared_ptr<MitigationSession> session, std::shared_ptr<HsmConnection> connection) const {
    std::expected<void, std::string> result;
    if (key_.index() == 0) {
        result = co_await mitigate_ephemeral(std::get<0>(key_), std::move(session),
                                             std::move(connection));
    } else {
        result = co_await mitigate_persistent(std::get<1>(key_), std::move(session),
                                              std::move(connection));
    }
    if (!result) co_return std::unexpected("Key mitigation failed. Reason: " + result.error());
    co_return result;
}

}  // namespace provider_orvo::object::key
