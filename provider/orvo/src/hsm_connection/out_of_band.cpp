// The out-of-band task of one HSM connection and the persistent-key mitigation trackers.
#include <provider_orvo/hsm_connection/out_of_band.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/key_mgmt/persistent_key_mitigation.hpp>
#include <provider_orvo/hsm_connection/error.hpp>

#include <algorithm>
#include <variant>

namespace provider_orvo::hsm_connection::mitigation_tracker {

// The lookup and the insertion happen under one lock, so when several callers race for the same
// handle and node, exactly one gets true. That caller is the one that must start the mitigation;
// the others leave the stored signal as it is.
bool PersistentKeyMitigationTracker::insert_if_absent(std::uint64_t handle, std::uint32_t node,
                                                      Signal signal) {
    std::lock_guard lock(mutex_);
    // Indexing creates an empty node map the first time a handle is seen, so the insertion below
    // needs no separate case for a new handle.
    auto& nodes = map_[handle];
    return nodes.try_emplace(node, std::move(signal)).second;
}

// Wakes the task waiting on this handle and node and tells the caller which level of the lookup
// failed if nobody is registered. The entry stays in the map: the waiting task takes it out
// through remove once it has run on.
PersistentKeyMitigationTracker::Lookup PersistentKeyMitigationTracker::notify(std::uint64_t handle,
                                                                              std::uint32_t node) {
    std::lock_guard lock(mutex_);
    auto outer = map_.find(handle);
    if (outer == map_.end()) return Lookup::NoHandle;
    auto inner = outer->second.find(node);
    if (inner == outer->second.end()) return Lookup::NoNode;
    // The mutex is still held here, so the entry cannot be erased between finding it and
    // signalling it.
    inner->second->notify_one();
    return Lookup::Found;
}

// Erases one node but keeps the handle's node map, even when that map is now empty. After the last
// node of handle 5 is removed, contains_handle(5) is still true and notify(5, n) gives NoNode, not
// NoHandle.
bool PersistentKeyMitigationTracker::remove(std::uint64_t handle, std::uint32_t node) {
    std::lock_guard lock(mutex_);
    auto outer = map_.find(handle);
    return outer != map_.end() && outer->second.erase(node) != 0;
}

// Drops the handle with all its nodes. Tasks already waiting hold their own reference to the
// signal, so they run on to their timeout, and their later remove call returns false.
bool PersistentKeyMitigationTracker::remove_handle(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    return map_.erase(handle) != 0;
}

// Uses find instead of indexing, because indexing would add an empty node map for each handle
// merely asked about.
bool PersistentKeyMitigationTracker::contains(std::uint64_t handle, std::uint32_t node) const {
    std::lock_guard lock(mutex_);
    auto outer = map_.find(handle);
    return outer != map_.end() && outer->second.contains(node);
}

// True for a handle whose nodes have all been removed one by one, since only remove_handle erases
// the outer entry.
bool PersistentKeyMitigationTracker::contains_handle(std::uint64_t handle) const {
    std::lock_guard lock(mutex_);
    return map_.contains(handle);
}

}  // namespace provider_orvo::hsm_connection::mitigation_tracker

namespace provider_orvo::hsm_connection::out_of_band {
namespace {
constexpr std::string_view log_target =
    "kestrion_provider::orvo::hsm_connection::server_connection::out_of_band";

// The mitigation request and answer as the key-request layer builds and reads them.
class MarshalingMitigationRequests final : public PersistentKeyMitigationRequests {
  public:
    std::expected<HsmRequest, SharedInnerError> create_request(
        std::uint64_t handle) const override {
        return orvo_marshaling::key_mgmt::persistent_key_mitigation::create_request(handle);
    }
    std::expected<std::uint64_t, SharedInnerError> read_key_handle_from_response(
        const HsmResponse& response) const override {
        auto handle =
            orvo_marshaling::key_mgmt::persistent_key_mitigation::read_key_handle_from_response(
                response);
        // The marshaling layer's own error type is moved behind the shared pointer that the
        // interface uses for all its failures.
        if (!handle) return std::unexpected(shared(std::move(handle.error())));
        return *handle;
    }
    std::expected<void, SharedInnerError> process_response(
        const HsmResponse& response) const override {
        auto verdict =
            orvo_marshaling::key_mgmt::persistent_key_mitigation::process_response(response);
        if (!verdict) return std::unexpected(shared(std::move(verdict.error())));
        return {};
    }

  private:
    // Builds the pointer from the concrete error type, so each marshaling error keeps its own type
    // and message behind the common handle.
    template <class E>
    static SharedInnerError shared(E error) {
        return std::make_shared<E>(std::move(error));
    }
};

// Guards the pointer below, not the object behind it, which is reached as const and used after the
// lock is released.
std::mutex requests_mutex;
std::shared_ptr<const PersistentKeyMitigationRequests> installed_requests =
    default_persistent_key_mitigation_requests();

}  // namespace

std::shared_ptr<const PersistentKeyMitigationRequests>
default_persistent_key_mitigation_requests() {
    // A function-local static is built once, on first use, even with concurrent callers. That also
    // lets the initializer of installed_requests call this function without depending on any
    // initialization order.
    static const auto requests = std::make_shared<const MarshalingMitigationRequests>();
    return requests;
}

// Replaces the implementation for later lookups. A null pointer is accepted, which is why users of
// the getter test the result before calling through it.
void set_persistent_key_mitigation_requests(
    std::shared_ptr<const PersistentKeyMitigationRequests> requests) {
    std::lock_guard lock(requests_mutex);
    installed_requests = std::move(requests);
}

// Returns a copy of the shared pointer, so a caller in the middle of a request keeps its
// implementation alive even if another one is installed meanwhile.
std::shared_ptr<const PersistentKeyMitigationRequests> persistent_key_mitigation_requests() {
    std::lock_guard lock(requests_mutex);
    return installed_requests;
}

using OobError = OutOfBandMessageHandlingError;
using MitigationError = PersistentKeyMitigationResponseHandlingError;

boost::asio::awaitable<std::expected<void, OutOfBandMessageHandlingError>>
handle_cluster_info_message(HsmResponse message, HsmInfo hsm_info,
                            std::shared_ptr<ClusterMessageReceiver> receiver) {
    KLOG_TRACE("hsm_response_payload:{}, cluster_info_message_header len:{}",
               message.payload.size(), kClusterInfoHeaderSize);
    // This must come before the split: copying the header and forming the start of the records
    // both assume at least kClusterInfoHeaderSize bytes. A payload of exactly that size passes and
    // gives an empty record list.
    if (message.payload.size() < kClusterInfoHeaderSize) {
        KLOG_WARN("Actual cluster info message length {} is less than expected length {}",
                  message.payload.size(), kClusterInfoHeaderSize);
        co_return std::unexpected(OobError(OobError::Variant::PayloadTooSmall));
    }
    ClusterInfoMessage parsed{{}, {}, std::move(hsm_info)};
    std::copy_n(message.payload.begin(), kClusterInfoHeaderSize, parsed.header.begin());
    // Everything after the fixed header is handed on as raw bytes; interpreting the records is
    // left to the receiver.
    parsed.records.assign(message.payload.begin() + kClusterInfoHeaderSize, message.payload.end());
    KLOG_TRACE("Cluster Info Payload Len {}", parsed.records.size());
    KLOG_DEBUG("Received cluster-info OOB message. Sending to connection pool.");
    auto handled = co_await receiver->handle_cluster_info_message(std::move(parsed));
    if (!handled)
        co_return std::unexpected(OobError(OobError::Variant::InternalFailure, handled.error()));
    co_return std::expected<void, OobError>{};
}

// Matches a pushed answer to the task waiting for it. The key handle comes from the message and
// the node id from the connection it arrived on, and together they form the tracker key used when
// the request was sent. The waiter is woken before the status in the answer is examined.
boost::asio::awaitable<std::expected<void, PersistentKeyMitigationResponseHandlingError>>
handle_3des_persistent_key_mitigation_response(HsmResponse message, HsmInfo hsm_info,
                                               std::shared_ptr<ClusterMessageReceiver> receiver) {
    using V = MitigationError::Variant;
    KLOG_TRACE("Received des3 persistent key mitigation response.");
    auto tracker = co_await receiver->get_persistent_key_mitigation_tracker();
    if (!tracker)
        co_return std::unexpected(MitigationError(V::TrackerAcquisitionFailed, tracker.error()));
    auto requests = persistent_key_mitigation_requests();
    // An empty installation is reported as an error of this one message, so the out-of-band loop
    // carries on.
    if (!requests) {
        co_return std::unexpected(MitigationError(
            V::MitigationResponseFailed,
            error::HsmConnectionError::text(error::HsmConnectionError::Variant::ImplementationError,
                                            "no persistent key mitigation reader is installed")));
    }
    auto handle = requests->read_key_handle_from_response(message);
    if (!handle)
        co_return std::unexpected(MitigationError(V::MitigationResponseFailed, handle.error()));
    KLOG_TRACE("Received persistent key mitigation response for hsm key handle: {}", *handle);
    // The node id is taken from the connection's information and not from the message; without it
    // the waiter cannot be found, so handling ends before the tracker is touched.
    auto node = hsm_info.node_id();
    if (!node) co_return std::unexpected(MitigationError(V::SenderNodeIdUnavailable));
    KLOG_TRACE(
        "Received persistent key mitigation response for hsm key handle: {} from node id: {}",
        *handle, *node);
    // An answer that arrives after its waiter timed out typically ends in NoNode: the waiter has
    // removed its node entry, while the handle's map is still there.
    switch ((*tracker)->notify(*handle, *node)) {
        case mitigation_tracker::PersistentKeyMitigationTracker::Lookup::NoHandle:
            co_return std::unexpected(
                MitigationError(V::KeyTrackerNotFound, {kestrion_core::number_field(*handle)}));
        case mitigation_tracker::PersistentKeyMitigationTracker::Lookup::NoNode:
            co_return std::unexpected(MitigationError(
                V::NodeTrackerNotFound,
                {kestrion_core::number_field(*handle), kestrion_core::number_field(*node)}));
        case mitigation_tracker::PersistentKeyMitigationTracker::Lookup::Found:
            break;
    }
    KLOG_TRACE(
        "Successfully notified mitigation task that mitigation is complete for hsm key handle {} "
        "on node id {}.",
        *handle, *node);
    // The waiter is already woken: a failed status shows only as this handling's error.
    if (auto outcome = requests->process_response(message); !outcome)
        co_return std::unexpected(MitigationError(V::MitigationResponseFailed, outcome.error()));
    KLOG_TRACE("Mitigation was successful for hsm key handle {} on node id {}", *handle, *node);
    co_return std::expected<void, MitigationError>{};
}

// Handles messages strictly one after another, since each handler is awaited before the next
// receive. A failed message is logged and the loop goes on; only the closing of the channel ends
// the task.
boost::asio::awaitable<void> handle_oob_response(
    kestrion_sdk_common::UnboundedReceiver<HsmResponse> receiver, HsmInfo hsm_info,
    std::shared_ptr<ClusterMessageReceiver> cluster_message_receiver) {
    for (;;) {
        std::optional<HsmResponse> message = co_await receiver.receive();
        if (!message) {
            KLOG_DEBUG("Out of band message sender is dropped");
            co_return;
        }
        KLOG_DEBUG("Received out of band message");
        switch (message->header.msg_type) {
            case kClusterInfoMessageType: {
                // Without a receiver there is nowhere to deliver the message, so it is dropped.
                // This break leaves the switch, not the loop.
                if (!cluster_message_receiver) break;
                // The message is moved because each turn receives a new one, while hsm_info is
                // copied because later messages need it again.
                auto handled = co_await handle_cluster_info_message(std::move(*message), hsm_info,
                                                                    cluster_message_receiver);
                if (!handled)
                    KLOG_ERROR("Error encountered handling OOB message: {}",
                               handled.error().message());
                break;
            }
            case kMitigationResponseMessageType: {
                if (!cluster_message_receiver) break;
                auto handled = co_await handle_3des_persistent_key_mitigation_response(
                    std::move(*message), hsm_info, cluster_message_receiver);
                if (!handled)
                    KLOG_WARN("Persistent key mitigation failed. Reason: {}",
                              handled.error().message());
                break;
            }
            default:
                KLOG_WARN("UX000: Unable to interpret message type received from server: {}",
                          message->header.msg_type);
        }
    }
}

}  // namespace provider_orvo::hsm_connection::out_of_band
