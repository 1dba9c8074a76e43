// Messages a server pushes to one HSM connection, or answers nobody waits for: cluster
// information goes to the cluster, a persistent-key mitigation answer wakes its waiter.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_provider_common/connection_mgmt/hsm_info.hpp>
#include <kestrion_sdk_common/channel.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>
#include <provider_orvo/hsm_connection/mitigation_tracker.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

namespace provider_orvo::hsm_connection::out_of_band {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;
using kestrion_core::SharedInnerError;
using kestrion_provider_common::connection_mgmt::hsm_info::HsmInfo;
using mitigation_tracker::PersistentKeyMitigationTracker;
using orvo_marshaling::common::HsmRequest;
using orvo_marshaling::common::HsmResponse;

inline constexpr std::uint8_t kClusterInfoMessageType = 0x55;
inline constexpr std::uint8_t kMitigationResponseMessageType = 0x6C;
inline constexpr std::size_t kClusterInfoHeaderSize = 24;

// A pushed cluster-information message, split as the cluster's parser reads it.
struct ClusterInfoMessage {
    std::array<std::uint8_t, kClusterInfoHeaderSize> header{};
    std::vector<std::uint8_t> records;
    HsmInfo sender;
};

// clang-format off
// Why one pushed cluster-information message was not handed to the cluster.
KESTRION_TABLE_ERROR(OutOfBandMessageHandlingError, PayloadTooSmall, PayloadConversionFailed,
                     InternalFailure) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PayloadTooSmall", "Unable to read payload. Cluster Info payload is too small.", Answer::Yes, Answer::No},
        {"PayloadConversionFailed", "{}", Answer::Yes, Answer::No},
        {"InternalFailure", "Internal failure while handling out of band message. Error: {inner}", Answer::Inner, Answer::Inner},
    };
};

// Why one persistent-key mitigation answer could not be delivered or reported failure.
KESTRION_TABLE_ERROR(PersistentKeyMitigationResponseHandlingError, TrackerAcquisitionFailed,
                     MitigationResponseFailed, SenderNodeIdUnavailable, KeyTrackerNotFound,
                     NodeTrackerNotFound) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"TrackerAcquisitionFailed", "Failed to acquire the persistent key mitigation tracker. Reason: {inner}", Answer::Inner, Answer::Inner},
        {"MitigationResponseFailed", "Failed to process mitigation response. Reason: {inner}", Answer::Inner, Answer::Inner},
        {"SenderNodeIdUnavailable", "Node Id of the sender is not available.", Answer::Yes, Answer::No},
        {"KeyTrackerNotFound", "Persistent key mitigation tracker not found for key with hsm handle {}.", Answer::Yes, Answer::No},
        {"NodeTrackerNotFound", "Persistent key mitigation tracker not found for key with hsm handle {} on node with ID {}.", Answer::Yes, Answer::No},
    };
};
// clang-format on

// The cluster's handler of pushed cluster information (the cluster layer implements it).
class ClusterMessageReceiver {
  public:
    virtual ~ClusterMessageReceiver() = default;
    // Parses and applies the message; an error when it is refused or the pool is gone.
    virtual boost::asio::awaitable<std::expected<void, SharedInnerError>>
    handle_cluster_info_message(ClusterInfoMessage message) = 0;
    // The provider connection's persistent-key mitigation trackers, reached through the pool.
    virtual boost::asio::awaitable<
        std::expected<std::shared_ptr<PersistentKeyMitigationTracker>, SharedInnerError>>
    get_persistent_key_mitigation_tracker() = 0;
};

// The persistent-key mitigation exchange as the key-request layer builds and reads it.
class PersistentKeyMitigationRequests {
  public:
    virtual ~PersistentKeyMitigationRequests() = default;
    virtual std::expected<HsmRequest, SharedInnerError> create_request(
        std::uint64_t handle) const = 0;
    virtual std::expected<std::uint64_t, SharedInnerError> read_key_handle_from_response(
        const HsmResponse& response) const = 0;
    // Success, or the firmware error of the answer's status.
    virtual std::expected<void, SharedInnerError> process_response(
        const HsmResponse& response) const = 0;
};

// The key-request layer's builder and reader of the exchange.
std::shared_ptr<const PersistentKeyMitigationRequests> default_persistent_key_mitigation_requests();
// The exchange in use: the default unless a test replaced it (nullptr: none).
void set_persistent_key_mitigation_requests(
    std::shared_ptr<const PersistentKeyMitigationRequests> requests);
std::shared_ptr<const PersistentKeyMitigationRequests> persistent_key_mitigation_requests();

// One message of each recognised kind; the task below logs their failures.
boost::asio::awaitable<std::expected<void, OutOfBandMessageHandlingError>>
handle_cluster_info_message(HsmResponse message, HsmInfo hsm_info,
                            std::shared_ptr<ClusterMessageReceiver> receiver);
boost::asio::awaitable<std::expected<void, PersistentKeyMitigationResponseHandlingError>>
handle_3des_persistent_key_mitigation_response(HsmResponse message, HsmInfo hsm_info,
                                               std::shared_ptr<ClusterMessageReceiver> receiver);

// Runs until every sender of the channel is gone, one message at a time.
boost::asio::awaitable<void> handle_oob_response(
    kestrion_sdk_common::UnboundedReceiver<HsmResponse> receiver, HsmInfo hsm_info,
    std::shared_ptr<ClusterMessageReceiver> cluster_message_receiver);

}  // namespace provider_orvo::hsm_connection::out_of_band
