// Connection errors, metrics, the retry decision, the out-of-band task and the state machine,
// with links built by a stand-in (no server).
#include <provider_orvo/hsm_connection/hsm_connection.hpp>
#include <provider_orvo/hsm_connection/out_of_band.hpp>

#include <kestrion_provider_common/server_connection/error.hpp>
#include <kestrion_sdk_common/event_loop.hpp>
#include <kestrion_sdk_common/time.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime_support.hpp"

namespace {
using namespace provider_orvo::hsm_connection;
using namespace std::chrono_literals;
using error::CleanupHsmConnectionError;
using error::HsmConnectionError;
using error::LoginError;
using error::UpdateHsmConnectionStateError;
using hsm_connection_impl::HsmConnection;
using hsm_connection_impl::RetryReason;
using hsm_connection_internal::HsmConnectionInternal;
using kestrion_marshaling_common::errors::FirmwareError;
using kestrion_provider_common::connection_mgmt::hsm_info::HsmInfo;
using orvo_marshaling::common::HsmResponse;
using S = state::InternalStateDiscriminants;
using HV = HsmConnectionError::Variant;

using provider_orvo::test_support::run;
// The registration happens during static initialisation, so the runtime is set up before the first
// test runs. gtest owns the object; the variable is there only to make the call happen.
const auto* const runtime =
    ::testing::AddGlobalTestEnvironment(new provider_orvo::test_support::Runtime);

// ----- errors ---------------------------------------------------------------------------------

TEST(HsmConnectionErrorTest, DisplayTextsAndClassification) {
    // `cause` and `retryable` are the expected results of error_cause() and retryable(), which are
    // independent of each other.
    struct Case {
        HsmConnectionError error;
        std::string text;
        bool cause;
        bool retryable;
    };
    // A nested error's text follows the outer one: FailedToSend with "x" ends in "HSM. x". Only
    // the login failure is not an error cause. The handle mismatch, the failed send and the
    // throttled answer may be retried; a lost link may not.
    const std::vector<Case> cases = {
        {HsmConnectionError::invalid_state_transition(S::Ready, S::Connecting),
         "Can not transition from Ready to Connecting.", true, false},
        {HsmConnectionError(HV::ConnectingInProgress), "HSM is in the middle of connecting", true,
         false},
        {HsmConnectionError(HV::Disconnected), "HSM is disconnected", true, false},
        {HsmConnectionError(HV::E2eSessionHandleMismatch),
         "E2e session handle is different from the passed in session handle.", true, true},
        {HsmConnectionError::text(HV::FailedToSend, "x"), "Failed to send request to the HSM. x",
         true, true},
        {HsmConnectionError::server_response(FirmwareError(FirmwareError::Variant::Throttled)),
         "Received error from the server. Error: The HSM could not queue the request for "
         "processing.",
         true, true},
        {HsmConnectionError::login("10.0.0.5:2223", LoginError(LoginError::Variant::UserLocked)),
         "The HSM 10.0.0.5:2223 could not be authenticated with the rest of the fleet and needs "
         "manual "
         "action to synchronize. Too many invalid authentication attempts, user locked",
         false, false},
        {HsmConnectionError(
             HV::InitializationError,
             UpdateHsmConnectionStateError(UpdateHsmConnectionStateError::Variant::MfaCredentials)),
         "Failed to initialize orvo context. Cannot update HSM connection when MFA credentials are "
         "present.",
         true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.error_cause(), c.cause) << c.text;
        EXPECT_EQ(c.error.retryable(), c.retryable) << c.text;
    }
}

TEST(HsmConnectionErrorTest, RequestErrorConversion) {
    using kestrion_provider_common::server_connection::error::RequestError;
    EXPECT_EQ(error::from_request_error(RequestError::disconnected("gone")).variant(),
              HV::Disconnected);
    EXPECT_EQ(error::from_request_error(RequestError::send_failure("x")).variant(),
              HV::FailedToSend);
    // A failed receive becomes the same variant as a failed send, so code that sees the converted
    // error cannot tell which of the two it was. A null cause is accepted.
    EXPECT_EQ(error::from_request_error(RequestError::receive_failure(nullptr)).variant(),
              HV::FailedToSend);
    EXPECT_EQ(error::from_request_error(RequestError::request_timeout(nullptr)).variant(),
              HV::Timeout);
}

// ----- metrics and retry decision -------------------------------------------------------------

TEST(HsmConnectionMetricsTest, RecordsAndExpiresOldestFirst) {
    hsm_connection_metrics::HsmConnectionMetrics metrics;
    EXPECT_EQ(metrics.pending_requests(), 0u);
    run(metrics.add_error());
    run(metrics.add_error());
    run(metrics.add_success());
    metrics.increment_pending_requests();
    // The cut-off lies a second before the call, so the points just added stay and are counted:
    // two errors and one success. The pending request is a plain counter and not a point in time.
    auto snapshot = run(metrics.expire_and_count(std::chrono::steady_clock::now() - 1s));
    EXPECT_EQ(snapshot.errors, 2u);
    EXPECT_EQ(snapshot.successes, 1u);
    EXPECT_EQ(snapshot.pending, 1u);
    // A cut-off in the future is later than every point, so both kinds of points are dropped.
    snapshot = run(metrics.expire_and_count(std::chrono::steady_clock::now() + 1s));
    EXPECT_EQ(snapshot.errors + snapshot.successes, 0u);
}

// Points close together share one entry: memory follows the window, not the request rate, and
// the cut-off is honoured to within one grain, never early.
TEST(HsmConnectionMetricsTest, QueueExpiresByCutOffAndStaysSmallUnderLoad) {
    using Queue = hsm_connection_metrics::TimestampedDataQueue;
    // Every time in this test is given relative to t0, so nothing depends on the clock or needs a
    // sleep.
    const auto t0 = std::chrono::steady_clock::now();
    Queue queue;
    // Points a second apart lie in different grains, so each can expire on its own.
    queue.add_data_point_at(t0);
    queue.add_data_point_at(t0 + 1s);
    queue.add_data_point_at(t0 + 2s);
    queue.expire_data_points(t0 - 1s);  // earlier than every point: nothing leaves
    EXPECT_EQ(queue.len(), 3u);
    queue.expire_data_points(t0 + 1s);  // older points leave, the one at the cut-off stays
    EXPECT_EQ(queue.len(), 2u);
    queue.expire_data_points(t0 + 3s);  // later than every point: empty
    EXPECT_EQ(queue.len(), 0u);
    // Expiring an empty queue must leave it empty.
    queue.expire_data_points(t0 + 4s);
    EXPECT_EQ(queue.len(), 0u);

    // 120 s at 10 000 points a second.
    Queue busy;
    for (int i = 0; i < 1'200'000; ++i) busy.add_data_point_at(t0 + i * 100us);
    EXPECT_EQ(busy.len(), 1'200'000u);
    // A grain is 100 ms long, so 120 s make at most 1200 entries, and one more for a boundary, in
    // place of 1.2 million.
    EXPECT_LE(busy.runs(), 120s / Queue::kGrain + 1);
    // A cut-off inside a grain keeps that grain's points until the grain's newest is older:
    // 599 500 points are not older than t0 + 60.05 s; at most one grain more stays.
    busy.expire_data_points(t0 + 60s + Queue::kGrain / 2);
    // Point 600 500 is the first at 60.05 s, which leaves 1 200 000 - 600 500 = 599 500. A grain
    // of 100 ms holds 1000 points, hence the upper limit.
    EXPECT_GE(busy.len(), 599'500u);
    EXPECT_LE(busy.len(), 599'500u + 1000u);
    busy.expire_data_points(t0 + 60s + Queue::kGrain);
    // This cut-off, 60.1 s, falls on a grain's edge, so the count is exact: 1 200 000 - 601 000 =
    // 599 000.
    EXPECT_EQ(busy.len(), 599'000u);
}

// Fills in only the status and the type; the payload stays empty until a test sets it. The type
// decides how a status is read: has_zoz_server_error() counts 128 for the default 0x57 but not for
// 0x59.
HsmResponse response_with_status(std::uint32_t status, std::uint8_t msg_type = 0x57) {
    HsmResponse response;
    response.header.status = status;
    response.header.msg_type = msg_type;
    return response;
}

TEST(RetryDecisionTest, ThrottlingIsRepeatedLostLinkIsNot) {
    using R = std::expected<HsmResponse, HsmConnectionError>;
    EXPECT_EQ(hsm_connection_impl::should_retry(R(response_with_status(0))), std::nullopt);
    // Throttling can reach the decision in two forms, as status 187 in a received response or as
    // an error made from it. Both must give the same reason.
    EXPECT_EQ(hsm_connection_impl::should_retry(R(response_with_status(187))),
              RetryReason::Throttled);
    EXPECT_EQ(
        hsm_connection_impl::should_retry(R(std::unexpected(HsmConnectionError::server_response(
            FirmwareError(FirmwareError::Variant::Throttled))))),
        RetryReason::Throttled);
    // A lost link has a reason of its own, so a caller can tell it from throttling and treat it
    // differently.
    EXPECT_EQ(
        hsm_connection_impl::should_retry(R(std::unexpected(HsmConnectionError(HV::Disconnected)))),
        RetryReason::ConnectionError);
    // The decision does not simply follow retryable(): that is true for a handle mismatch, yet no
    // reason to repeat is given here.
    EXPECT_EQ(hsm_connection_impl::should_retry(
                  R(std::unexpected(HsmConnectionError(HV::E2eSessionHandleMismatch)))),
              std::nullopt);
    // The text counts whole milliseconds and cuts off the rest, so 800 microseconds show as 0ms.
    EXPECT_EQ(hsm_connection_impl::pause_text(1500ms), "1500ms");
    EXPECT_EQ(hsm_connection_impl::pause_text(800us), "0ms");
}

TEST(ServerErrorTest, CountsOnlyServerCodesOnServerMessages) {
    using hsm_connection_internal::has_zoz_server_error;
    EXPECT_FALSE(has_zoz_server_error(response_with_status(0).header));
    // Status and type are judged together: 128 counts for type 0x57 and not for 0x59. The other
    // codes below do not count although they carry the default type.
    EXPECT_TRUE(has_zoz_server_error(response_with_status(128, 0x57).header));
    EXPECT_FALSE(has_zoz_server_error(response_with_status(128, 0x59).header));
    EXPECT_FALSE(has_zoz_server_error(response_with_status(183).header));
    EXPECT_FALSE(has_zoz_server_error(response_with_status(187).header));
    EXPECT_FALSE(has_zoz_server_error(response_with_status(5).header));
    EXPECT_FALSE(has_zoz_server_error(response_with_status(0x44400084u).header));
}

// ----- out-of-band task -----------------------------------------------------------------------

struct FakeReceiver : out_of_band::ClusterMessageReceiver {
    // Holds the accepted messages in order of arrival. A call refused because of `pool_gone`
    // leaves no entry, so an empty list shows that nothing was accepted.
    std::vector<out_of_band::ClusterInfoMessage> messages;
    // Makes both calls fail with the same error, as when the cluster behind the receiver is gone.
    bool pool_gone = false;
    // Shared with the handler, so a waiter that a test inserts here is the one the handler finds.
    std::shared_ptr<mitigation_tracker::PersistentKeyMitigationTracker> tracker =
        std::make_shared<mitigation_tracker::PersistentKeyMitigationTracker>();
    boost::asio::awaitable<std::expected<void, kestrion_core::SharedInnerError>>
    handle_cluster_info_message(out_of_band::ClusterInfoMessage message) override {
        if (pool_gone)
            co_return std::unexpected(std::make_shared<HsmConnectionError>(
                HsmConnectionError::text(HV::ImplementationError, "pool gone")));
        messages.push_back(std::move(message));
        co_return std::expected<void, kestrion_core::SharedInnerError>{};
    }
    boost::asio::awaitable<
        std::expected<std::shared_ptr<mitigation_tracker::PersistentKeyMitigationTracker>,
                      kestrion_core::SharedInnerError>>
    get_persistent_key_mitigation_tracker() override {
        if (pool_gone)
            co_return std::unexpected(std::make_shared<HsmConnectionError>(
                HsmConnectionError::text(HV::ImplementationError, "pool gone")));
        co_return tracker;
    }
};

// Fixes a simple layout for the tests: the key handle stands in the first eight bytes, lowest byte
// first, in requests and answers alike. read_key_handle_from_response() therefore returns what
// create_request() wrote.
struct LittleEndianMitigation : out_of_band::PersistentKeyMitigationRequests {
    std::expected<orvo_marshaling::common::HsmRequest, kestrion_core::SharedInnerError>
    create_request(std::uint64_t handle) const override {
        orvo_api_sys::zoz_msg_fixed header{};
        header.msg_type = 20;
        std::vector<std::uint8_t> payload(24);
        // Byte i takes bits 8i to 8i + 7, so handle 7 becomes 7 followed by seven zeros. The other
        // 16 bytes of the payload stay zero.
        for (int i = 0; i < 8; ++i) payload[i] = static_cast<std::uint8_t>(handle >> (8 * i));
        // The header's length has to agree with the payload built above.
        header.in_len = 24;
        return orvo_marshaling::common::HsmRequest::from_parts(header, {}, payload);
    }
    std::expected<std::uint64_t, kestrion_core::SharedInnerError> read_key_handle_from_response(
        const HsmResponse& response) const override {
        // The loop below reads eight bytes without looking at the size, so a shorter payload is
        // refused first. The three-byte case in MitigationAnswerFailuresAndWakeUps takes this
        // path.
        if (response.payload.size() < 8)
            return std::unexpected(
                std::make_shared<HsmConnectionError>(HV::ResponseProcessingError));
        std::uint64_t handle = 0;
        // Starts at the highest byte: each round moves the value up by eight bits and puts the
        // next lower byte beneath, so 7 followed by seven zeros gives 7.
        for (int i = 7; i >= 0; --i) handle = handle << 8 | response.payload[i];
        return handle;
    }
    std::expected<void, kestrion_core::SharedInnerError> process_response(
        const HsmResponse& response) const override {
        // The status is judged apart from the handle, so the handler can find and wake the waiter
        // even when the answer reports a failure.
        if (response.header.status == 0) return {};
        return std::unexpected(std::make_shared<HsmConnectionError>(HV::ResponseProcessingError));
    }
};

TEST(OutOfBandTest, ClusterInformationAndMitigationAnswers) {
    // Both tests that handle mitigation answers install the conversion themselves, so either can
    // run alone or first.
    out_of_band::set_persistent_key_mitigation_requests(std::make_shared<LittleEndianMitigation>());
    auto receiver = std::make_shared<FakeReceiver>();
    HsmInfo info("127.0.0.1", 2223, std::nullopt, std::nullopt, true);
    // An answer carries the key handle but not the node. The node comes from the sender's
    // descriptor, so it has to be known before the waiter for handle 7 on node 22 can be found.
    info.update_node_id(22);
    auto signal = std::make_shared<kestrion_sdk_common::Notify>();
    receiver->tracker->insert_if_absent(7, 22, signal);

    auto [sender, oob] = kestrion_sdk_common::UnboundedChannel<HsmResponse>::create();
    // Ten bytes cannot hold the 24-byte header. As the first in the queue, this message also shows
    // that a refused one does not stop those behind it.
    HsmResponse too_short = response_with_status(0, 0x55);
    too_short.payload.assign(10, 0);
    HsmResponse exact = response_with_status(0, 0x55);
    exact.payload.assign(24, 1);
    HsmResponse longer = exact;
    // The first 24 bytes are the header and the 148 after it are one record, so the receiver
    // should see 0 record bytes for the exact message and 148 for this one.
    longer.payload.resize(24 + 148, 2);
    // This type is neither cluster information nor a mitigation answer, so it must leave no trace
    // at the receiver.
    HsmResponse keep_alive = response_with_status(0, 3);
    HsmResponse mitigation = response_with_status(0, 0x6C);
    mitigation.payload = {7, 0, 0, 0, 0, 0, 0, 0};
    HsmResponse unknown_handle = mitigation;
    // Handle 8 has no waiter. The answer must fail on its own without waking the waiter of handle
    // 7.
    unknown_handle.payload[0] = 8;
    for (auto* m : {&too_short, &exact, &longer, &keep_alive, &mitigation, &unknown_handle}) {
        // The channel has no bound, so all six messages can be queued before anybody receives.
        ASSERT_TRUE(sender.send(*m));
    }
    { auto gone = std::move(sender); }
    run(out_of_band::handle_oob_response(std::move(oob), info, receiver));  // ends: no sender left

    // Two of the six messages reach the receiver: the exact one and the longer one.
    ASSERT_EQ(receiver->messages.size(), 2u);
    EXPECT_TRUE(receiver->messages[0].records.empty());
    EXPECT_EQ(receiver->messages[1].records.size(), 148u);
    EXPECT_EQ(receiver->messages[1].sender, info);
    // The waiter of handle 7 on node 22 was woken: its permit is there.
    EXPECT_TRUE(run(kestrion_sdk_common::time::timeout(100ms, signal->notified())));
}

TEST(OutOfBandTest, ClusterInformationFailures) {
    using V = out_of_band::OutOfBandMessageHandlingError::Variant;
    auto receiver = std::make_shared<FakeReceiver>();
    HsmInfo info("127.0.0.1", 2223, std::nullopt, std::nullopt, true);
    struct Case {
        std::size_t payload;
        bool pool_gone;
        std::optional<V> error;
        std::string text;
    };
    // 23 bytes are one short of the header and 24 are just enough, with no records behind it. The
    // last case is well formed, so its failure comes from the receiver and is wrapped with the
    // receiver's own text.
    const std::vector<Case> cases = {
        {23, false, V::PayloadTooSmall,
         "Unable to read payload. Cluster Info payload is too small."},
        {0, false, V::PayloadTooSmall,
         "Unable to read payload. Cluster Info payload is too small."},
        {24, false, std::nullopt, ""},
        {24, true, V::InternalFailure,
         "Internal failure while handling out of band message. Error: Error in implementation of "
         "Hsm connection. pool gone"},
    };
    for (const auto& c : cases) {
        // The receiver serves all cases, so a message accepted in one must not be counted in the
        // next.
        receiver->messages.clear();
        receiver->pool_gone = c.pool_gone;
        HsmResponse message = response_with_status(0, 0x55);
        message.payload.assign(c.payload, 1);
        auto handled = run(out_of_band::handle_cluster_info_message(message, info, receiver));
        if (!c.error) {
            ASSERT_TRUE(handled) << handled.error().message();
            ASSERT_EQ(receiver->messages.size(), 1u);
            EXPECT_TRUE(receiver->messages[0].records.empty());
            continue;
        }
        ASSERT_FALSE(handled) << c.payload;
        EXPECT_EQ(handled.error().variant(), *c.error);
        EXPECT_EQ(handled.error().message(), c.text);
        EXPECT_TRUE(receiver->messages.empty());  // never handed to the cluster
    }
}

TEST(OutOfBandTest, MitigationAnswerFailuresAndWakeUps) {
    using V = out_of_band::PersistentKeyMitigationResponseHandlingError::Variant;
    out_of_band::set_persistent_key_mitigation_requests(std::make_shared<LittleEndianMitigation>());
    struct Case {
        std::vector<std::uint8_t> payload;
        std::uint32_t status;
        // When false, the sender's descriptor keeps no node identifier, and the waiter cannot be
        // looked up even though the handle is known.
        bool node_known;
        bool pool_gone;
        std::optional<V> error;
        std::string text;
        // Tells whether the waiter for handle 7 on node 22 is woken. It is separate from `error`
        // because an answer can wake the waiter and still be reported as failed.
        bool wakes;
    };
    const std::vector<Case> cases = {
        {{7, 0, 0, 0, 0, 0, 0, 0}, 0, true, false, std::nullopt, "", true},
        // The waiter is woken before the status is looked at.
        {{7, 0, 0, 0, 0, 0, 0, 0},
         5,
         true,
         false,
         V::MitigationResponseFailed,
         "Failed to process mitigation response. Reason: Failed to receive response from the "
         "dispatcher.",
         true},
        {{9, 0, 0, 0, 0, 0, 0, 0},
         0,
         true,
         false,
         V::KeyTrackerNotFound,
         "Persistent key mitigation tracker not found for key with hsm handle 9.",
         false},
        {{8, 0, 0, 0, 0, 0, 0, 0},
         0,
         true,
         false,
         V::NodeTrackerNotFound,
         "Persistent key mitigation tracker not found for key with hsm handle 8 on node with ID "
         "22.",
         false},
        {{7, 0, 0, 0, 0, 0, 0, 0},
         0,
         false,
         false,
         V::SenderNodeIdUnavailable,
         "Node Id of the sender is not available.",
         false},
        {{7, 0, 0},
         0,
         true,
         false,
         V::MitigationResponseFailed,
         "Failed to process mitigation response. Reason: Failed to receive response from the "
         "dispatcher.",
         false},
        {{7, 0, 0, 0, 0, 0, 0, 0},
         0,
         true,
         true,
         V::TrackerAcquisitionFailed,
         "Failed to acquire the persistent key mitigation tracker. Reason: Error in implementation "
         "of Hsm connection. pool gone",
         false},
    };
    for (const auto& c : cases) {
        // Each case gets its own receiver and waiters, so a wake-up or a changed tracker cannot
        // carry over into the next.
        auto receiver = std::make_shared<FakeReceiver>();
        receiver->pool_gone = c.pool_gone;
        auto waiter = std::make_shared<kestrion_sdk_common::Notify>();
        auto elsewhere = std::make_shared<kestrion_sdk_common::Notify>();
        receiver->tracker->insert_if_absent(7, 22, waiter);
        // Handle 8 is registered for node 23 only, while the sender is node 22, so its answer
        // fails at the node. Handle 9 is registered for no node and fails one step earlier, at the
        // key.
        receiver->tracker->insert_if_absent(8, 23, elsewhere);
        HsmInfo info("127.0.0.1", 2223, std::nullopt, std::nullopt, true);
        if (c.node_known) info.update_node_id(22);
        HsmResponse message = response_with_status(c.status, 0x6C);
        message.payload = c.payload;
        auto handled = run(
            out_of_band::handle_3des_persistent_key_mitigation_response(message, info, receiver));
        if (c.error) {
            ASSERT_FALSE(handled) << c.text;
            EXPECT_EQ(handled.error().variant(), *c.error) << c.text;
            EXPECT_EQ(handled.error().message(), c.text);
        } else {
            EXPECT_TRUE(handled) << handled.error().message();
        }
        // A wake-up is stored as a permit, so it is still found after the handler has returned.
        // The long limit is only a margin for cases that wake; where no wake-up is due the wait
        // must run out, so it is kept at 20 ms.
        EXPECT_EQ(run(kestrion_sdk_common::time::timeout(c.wakes ? 1s : 20ms, waiter->notified())),
                  c.wakes)
            << c.text;
        // The waiter on the other node must stay asleep in every case, also when its handle 8 is
        // named.
        EXPECT_FALSE(run(kestrion_sdk_common::time::timeout(1ms, elsewhere->notified())));
    }
}

// ----- state machine --------------------------------------------------------------------------

struct FakeUpdater : state::UpdateHsmConnectionState {
    // When set, an update ends with this error, after `during_update` has run. The counter has
    // gone up by then, so failed updates are counted too.
    std::optional<UpdateHsmConnectionStateError> fail_with;
    // Runs in the middle of an update, which lets a test slip in a disconnect or a login at
    // exactly that point.
    std::function<boost::asio::awaitable<void>()> during_update;
    std::atomic<int> updates{0};
    std::atomic<int> cleanups{0};
    bool cleanup_fails = false;
    // The stored login's generation as the updates see it.
    std::atomic<std::uint64_t> generation{0};
    boost::asio::awaitable<std::expected<std::uint64_t, UpdateHsmConnectionStateError>>
    update_hsm_connection_state(std::shared_ptr<HsmConnection>) override {
        ++updates;
        // The generation is read before the callback runs. If the callback raises it, the value
        // returned is older than what credential_generation() reports afterwards, and the
        // difference tells the connection that it has missed a login.
        const std::uint64_t seen = generation.load();
        if (during_update) co_await during_update();
        if (fail_with) co_return std::unexpected(*fail_with);
        co_return seen;
    }
    boost::asio::awaitable<std::uint64_t> credential_generation() override {
        co_return generation.load();
    }
    boost::asio::awaitable<std::expected<void, CleanupHsmConnectionError>>
    cleanup_hsm_connection_state(std::shared_ptr<HsmConnection>) override {
        ++cleanups;
        if (cleanup_fails)
            co_return std::unexpected(CleanupHsmConnectionError(
                CleanupHsmConnectionError::Variant::ProviderDisconnected));
        co_return std::expected<void, CleanupHsmConnectionError>{};
    }
};

// Supplies links without a network and lets a test fail, delay or hold a build. The flags are read
// while a build runs, so a test can change them between attempts.
struct StubLinks {
    // Raised at the start of a build, so attempts that fail or are overtaken later are counted as
    // well.
    std::atomic<int> builds{0};
    bool fail = false;
    // When set, the first build waits for it.
    std::shared_ptr<kestrion_sdk_common::Notify> first_build_gate;
    // Keeps a build under way long enough for another coroutine to act on the connection in the
    // meantime.
    std::chrono::milliseconds delay{0};

    // A plain function, not a coroutine lambda: GCC 12 mishandles by-value parameters of those.
    static boost::asio::awaitable<
        std::expected<std::shared_ptr<HsmConnectionInternal>, HsmConnectionError>>
    build(StubLinks* self, hsm_connection_internal::HsmInfo hsm_info) {
        // Only the first build can be held. A second one passes the gate and may finish earlier,
        // which is the order the overlapping reconnect needs.
        if (++self->builds == 1 && self->first_build_gate)
            co_await self->first_build_gate->notified();
        if (self->delay.count() != 0) co_await kestrion_sdk_common::time::sleep(self->delay);
        // The failure comes after the waits, so a failing build can be overtaken like a successful
        // one.
        if (self->fail) co_return std::unexpected(HsmConnectionError(HV::Disconnected));
        hsm_connection_internal::ServerProperties properties;
        properties.management_server_info[16] = 21;  // node id
        properties.management_server_info[20] = 1;   // zone id
        // The 64-bit handle has different upper and lower halves, so a test can see whether the
        // two partition values are taken from the right ones.
        co_return std::make_shared<HsmConnectionInternal>(
            hsm_info, std::make_shared<hsm_connection_metrics::HsmConnectionMetrics>(), properties,
            hsm_connection_internal::ConnectionWrapper{}, std::nullopt, 0x0001000000A20000ULL, 2);
    }
    // The builder keeps a plain pointer to this object, so it must outlive the connection. The
    // tests declare the links before the connection, which destroys them in the right order.
    HsmConnection::LinkBuilder builder() {
        return [this](hsm_connection_internal::LinkSettings settings) {
            // The descriptor is passed by value and so lives in the coroutine's frame. The
            // settings belong to this lambda and are gone when the coroutine goes on after a wait.
            return build(this, settings.hsm_info);
        };
    }
};

// Builds a connection that starts Disconnected and knows no node or zone, so identifiers seen
// later must come from a link.
std::shared_ptr<HsmConnection> stub_connection(StubLinks& links) {
    HsmConnection::Settings settings{nullptr,
                                     nullptr,
                                     {},
                                     nullptr,
                                     HsmInfo("10.0.0.5", 2223, std::nullopt, std::nullopt, true),
                                     20s,
                                     nullptr,
                                     false,
                                     std::make_shared<kestrion_sdk_common::Notify>(),
                                     false};
    auto connection = HsmConnection::new_(std::move(settings));
    // Both hooks are set before the first connect, so no attempt is made with the ordinary link
    // builder.
    connection->set_link_builder(links.builder());
    connection->set_keep_alive_starter({});  // stub links have no server link to keep alive
    return connection;
}

TEST(StateMachineTest, ConnectReachesReadyAndStoresIdentifiers) {
    StubLinks links;
    auto connection = stub_connection(links);
    EXPECT_EQ(run(connection->state()), S::Disconnected);
    // Before the first connect there is no link to ask for its handle, so the accessor returns an
    // error rather than an empty value.
    EXPECT_EQ(run(connection->get_hsm_management_session_handle()).error().variant(),
              HV::Disconnected);
    // The empty argument means no updater: there is no login to carry out and the new link becomes
    // Ready directly.
    ASSERT_TRUE(run(connection->connect_and_update_state({})));
    EXPECT_EQ(run(connection->state()), S::Ready);
    // The connection was created without identifiers; 21 and 1 are the bytes the stub put into the
    // server's information.
    EXPECT_EQ(connection->get_node_id(), 21u);
    EXPECT_EQ(connection->hsm_info().zone_id(), 1u);
    auto link = run(connection->hsm_connection_internal());
    ASSERT_TRUE(link);
    // The values are the upper and the lower 32 bits of the link's handle 0x0001000000A20000.
    EXPECT_EQ((*link)->partition_value_1(), 0x00010000u);
    EXPECT_EQ((*link)->partition_value_2(), 0x00A20000u);

    // Ready refuses another connect and stays as it is.
    auto again = run(connection->connect_and_update_state({}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Can not transition from Ready to Connecting.");
    // The count is still 1, so the refusal came before a second link was built.
    EXPECT_EQ(links.builds.load(), 1);
    // FailedAuthentication can be entered neither from Ready nor, as shown at the end, from
    // Disconnected. A late login failure therefore cannot change a connection that has already
    // moved on.
    EXPECT_EQ(run(connection->to_failed_authentication()).error().message(),
              "Can not transition from Ready to FailedAuthentication.");
    run(connection->to_disconnected({}));
    EXPECT_EQ(run(connection->state()), S::Disconnected);
    EXPECT_EQ(run(connection->to_failed_authentication()).error().message(),
              "Can not transition from Disconnected to FailedAuthentication.");
}

TEST(StateMachineTest, UpdaterFailuresChooseTheFallbackState) {
    struct Case {
        UpdateHsmConnectionStateError error;
        S state;
        HV returned;
        int cleanups;
    };
    using U = UpdateHsmConnectionStateError;
    // The first three failures keep the link and end in FailedAuthentication without a clean-up;
    // the last two give the link up, clean up once and end Disconnected. MFA credentials are
    // reported as an initialisation error, the others as a login error.
    const std::vector<Case> cases = {
        {U(U::Variant::MfaCredentials), S::FailedAuthentication, HV::InitializationError, 0},
        {U(U::Variant::Login, LoginError(LoginError::Variant::IncorrectAuthenticationCredentials)),
         S::FailedAuthentication, HV::Login, 0},
        {U(U::Variant::Login, LoginError(LoginError::Variant::UserLocked)), S::FailedAuthentication,
         HV::Login, 0},
        {U(U::Variant::Login, LoginError(LoginError::Variant::AnotherUserAlreadyLoggedIn)),
         S::Disconnected, HV::Login, 1},
        {U(U::Variant::Login, LoginError(LoginError::Variant::InvalidSession)), S::Disconnected,
         HV::Login, 1},
    };
    for (const auto& c : cases) {
        // Each case needs a new connection, because the state left by the one before would decide
        // whether a connect is allowed.
        StubLinks links;
        auto connection = stub_connection(links);
        auto updater = std::make_shared<FakeUpdater>();
        updater->fail_with = c.error;
        auto result = run(connection->connect_and_update_state(updater));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().variant(), c.returned) << c.error.debug();
        EXPECT_EQ(run(connection->state()), c.state) << c.error.debug();
        EXPECT_EQ(updater->cleanups.load(), c.cleanups) << c.error.debug();
        // A connection in FailedAuthentication does not count as healthy although it still has a
        // link, so having a link is not enough to be listed.
        EXPECT_FALSE(run(connection->is_healthy()));
        if (c.state == S::FailedAuthentication) {
            // The link stays usable for requests and the accessors.
            EXPECT_TRUE(run(connection->hsm_connection_internal()));
            // The monitor leaves it alone.
            run(HsmConnection::reconnect_if_not_reconnecting(connection, updater));
            // Still one build: the call above saw FailedAuthentication and did not try again.
            EXPECT_EQ(links.builds.load(), 1);
        }
    }
}

TEST(StateMachineTest, FailedBuildFallsBackAndCleansUp) {
    StubLinks links;
    links.fail = true;
    auto connection = stub_connection(links);
    auto updater = std::make_shared<FakeUpdater>();
    auto result = run(connection->connect_and_update_state(updater));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().variant(), HV::Disconnected);
    EXPECT_EQ(run(connection->state()), S::Disconnected);
    // The updater is asked to clean up although no link was ever stored, while an update would
    // need a link and is not started.
    EXPECT_EQ(updater->cleanups.load(), 1);
    EXPECT_EQ(updater->updates.load(), 0);
}

TEST(StateMachineTest, ExpiredUpdaterCountsAsNone) {
    StubLinks links;
    auto connection = stub_connection(links);
    // The connection takes its updater as a weak pointer and does not keep it alive. This one has
    // expired before the connect begins, so there is nobody to ask for a login and the link
    // becomes Ready as with no updater.
    std::weak_ptr<state::UpdateHsmConnectionState> gone;
    { gone = std::make_shared<FakeUpdater>(); }
    ASSERT_TRUE(run(connection->connect_and_update_state(gone)));
    EXPECT_EQ(run(connection->state()), S::Ready);
}

TEST(StateMachineTest, OnlyOneOfTwoConcurrentConnectsBuildsALink) {
    StubLinks links;
    // The delay keeps the first attempt in Connecting while the second one starts and is refused.
    links.delay = 50ms;
    auto connection = stub_connection(links);
    // The coroutine uses the captures stored in the lambda object, so the lambda has to stay a
    // named local until run() has returned.
    auto both = [connection]()
        -> boost::asio::awaitable<std::pair<bool, std::optional<HsmConnectionError>>> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The operator waits for both calls. Failures come back as values and not as exceptions,
        // so the refused call does not cancel the one still building.
        auto [a, b] = co_await (connection->connect_and_update_state({}) &&
                                connection->connect_and_update_state({}));
        // Which of the two wins is left open; what matters is that exactly one does, and that the
        // other's error can be examined.
        const bool one_ok = a.has_value() != b.has_value();
        co_return std::pair{one_ok, a ? std::optional(b.error()) : std::optional(a.error())};
    };
    auto [one_ok, other] = run(both());
    EXPECT_TRUE(one_ok);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->message(), "HSM is in the middle of connecting");
    EXPECT_EQ(links.builds.load(), 1);
    EXPECT_EQ(run(connection->state()), S::Ready);
}

// A logout that forces Disconnected while a link is being built wins: the finished build
// does not overwrite it, and a second connect started meanwhile is the only link that stays.
TEST(StateMachineTest, DisconnectDuringBuildIsNotOverwritten) {
    StubLinks links;
    // The build takes 100 ms and the logout comes after 20 ms, so the disconnect falls in the
    // middle of it.
    links.delay = 100ms;
    auto connection = stub_connection(links);
    auto scenario = [&]() -> boost::asio::awaitable<std::expected<void, HsmConnectionError>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto logout = [&]() -> boost::asio::awaitable<void> {
            co_await kestrion_sdk_common::time::sleep(20ms);
            co_await connection->to_disconnected({});
        };
        co_return co_await (connection->connect_and_update_state({}) && logout());
    };
    auto first = run(scenario());
    ASSERT_FALSE(first);
    // The connect reports the disconnect although its build succeeded; the finished link is
    // dropped, as the missing internal link below shows.
    EXPECT_EQ(first.error().variant(), HV::Disconnected);
    EXPECT_EQ(run(connection->state()), S::Disconnected);
    EXPECT_FALSE(run(connection->hsm_connection_internal()));

    // Logout then reconnect overlapping the first build: only the second attempt's link stays.
    auto overlap = [&]() -> boost::asio::awaitable<std::pair<bool, bool>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto relogin = [&]() -> boost::asio::awaitable<bool> {
            co_await kestrion_sdk_common::time::sleep(20ms);
            // The second attempt starts after about 20 ms and is still building when the first
            // finishes at about 100 ms. The state is Connecting again by then, so the state alone
            // would not tell the first attempt that it has been overtaken.
            co_await connection->to_disconnected({});
            co_return (co_await connection->connect_and_update_state({})).has_value();
        };
        auto [first_result, second_ok] =
            co_await (connection->connect_and_update_state({}) && relogin());
        co_return std::pair{first_result.has_value(), second_ok};
    };
    auto [first_ok, second_ok] = run(overlap());
    // The first attempt must fail even though a link is Ready in the end, because that link is not
    // the one it built.
    EXPECT_FALSE(first_ok);
    EXPECT_TRUE(second_ok);
    EXPECT_EQ(run(connection->state()), S::Ready);
}

TEST(StateMachineTest, UpdateRacingADisconnect) {
    StubLinks links;
    auto connection = stub_connection(links);
    auto updater = std::make_shared<FakeUpdater>();
    // The disconnect happens after the link was built and before the update returns, a later
    // moment than in DisconnectDuringBuildIsNotOverwritten.
    updater->during_update = [connection]() -> boost::asio::awaitable<void> {
        co_await connection->to_disconnected({});
    };
    auto succeeded = run(connection->connect_and_update_state(updater));
    ASSERT_FALSE(succeeded);
    // The update itself succeeded, but the connection was no longer waiting for it, so the connect
    // must not report success.
    EXPECT_EQ(succeeded.error().variant(), HV::Disconnected);
    EXPECT_EQ(updater->cleanups.load(), 0);

    updater->fail_with = UpdateHsmConnectionStateError(
        UpdateHsmConnectionStateError::Variant::Login,
        LoginError(LoginError::Variant::IncorrectAuthenticationCredentials));
    auto failed = run(connection->connect_and_update_state(updater));
    ASSERT_FALSE(failed);
    // When the update fails as well, its own error is returned rather than the disconnect. Wrong
    // credentials would otherwise lead to FailedAuthentication, but that state cannot be entered
    // from Disconnected, so the connection stays where the logout put it.
    EXPECT_EQ(failed.error().variant(), HV::Login);
    EXPECT_EQ(run(connection->state()), S::Disconnected);
    // The counter runs on from the first half, where it stayed 0, so this one clean-up belongs to
    // the failed update.
    EXPECT_EQ(updater->cleanups.load(), 1);
}

// A user login that changed the stored login after this link's update read it (and listed the
// Ready HSMs before this one was Ready) is caught up: the link is updated again before it stays
// Ready; a second change during that update is caught up as well.
TEST(StateMachineTest, LoginDuringTheUpdateIsCaughtUp) {
    // With two logins the first update reads generation 0 while it rises to 1, the second reads 1
    // while it rises to 2, and the third reads 2 and finds it unchanged. That makes three updates.
    for (const int logins : {1, 2}) {
        StubLinks links;
        auto connection = stub_connection(links);
        auto updater = std::make_shared<FakeUpdater>();
        // Shared so that every copy of the callback counts down the same number, and the logins
        // stop after the planned ones.
        auto remaining = std::make_shared<int>(logins);
        // Weakly: the updater stores this callback, and a strong capture would keep both alive.
        std::weak_ptr<FakeUpdater> weak = updater;
        updater->during_update = [weak, remaining]() -> boost::asio::awaitable<void> {
            if (*remaining > 0) {
                --*remaining;
                if (auto self = weak.lock()) ++self->generation;
            }
            co_return;
        };
        ASSERT_TRUE(run(connection->connect_and_update_state(updater)));
        // One update for each login that came in between, and a last one that saw no change.
        EXPECT_EQ(updater->updates.load(), logins + 1);
        EXPECT_EQ(run(connection->state()), S::Ready);
        // Catching up repeats the update on the same link and does not build a new one.
        EXPECT_EQ(links.builds.load(), 1);
    }
    // Nothing changed: one update.
    StubLinks links;
    auto connection = stub_connection(links);
    auto updater = std::make_shared<FakeUpdater>();
    ASSERT_TRUE(run(connection->connect_and_update_state(updater)));
    EXPECT_EQ(updater->updates.load(), 1);
}

TEST(StateMachineTest, SendsNeedALink) {
    StubLinks links;
    auto connection = stub_connection(links);
    // A send does not open a link by itself. Both ways of sending are refused until a connect has
    // succeeded.
    auto sent = run(connection->send_to_cryptographic_e2e(orvo_marshaling::common::HsmRequest{}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().variant(), HV::Disconnected);
    EXPECT_EQ(run(connection->send_to_management_server(orvo_marshaling::common::HsmRequest{}))
                  .error()
                  .variant(),
              HV::Disconnected);
}

// ----- reconnect ------------------------------------------------------------------------------

TEST(ReconnectTest, ReplacesTheLinkWhateverTheState) {
    StubLinks links;
    auto connection = stub_connection(links);
    // From Disconnected and from Ready alike; no updater: no clean-up, no update.
    ASSERT_TRUE(run(connection->reconnect({})));
    // Holding the first link keeps its memory in use, so the second cannot be given the same
    // address and the comparison below is reliable.
    auto first = run(connection->hsm_connection_internal()).value();
    ASSERT_TRUE(run(connection->reconnect({})));
    EXPECT_EQ(run(connection->state()), S::Ready);
    EXPECT_NE(run(connection->hsm_connection_internal()).value(), first);
    // One build for each reconnect: the Ready state, which makes a plain connect fail, does not
    // hold a reconnect back.
    EXPECT_EQ(links.builds.load(), 2);

    // With an updater, the old state is cleaned up and the new link brought in line.
    auto updater = std::make_shared<FakeUpdater>();
    ASSERT_TRUE(run(connection->reconnect(updater)));
    // The connection was Ready from the reconnect before, so there was an old state to clean up.
    // The update then ran once, for the new link.
    EXPECT_EQ(updater->cleanups.load(), 1);
    EXPECT_EQ(updater->updates.load(), 1);

    // A failed build leaves the connection Disconnected and returns the failure.
    links.fail = true;
    auto failed = run(connection->reconnect({}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().variant(), HV::Disconnected);
    // The old link is not brought back when its replacement fails, although it was Ready before
    // the call.
    EXPECT_EQ(run(connection->state()), S::Disconnected);
}

// A reconnect during another task's connect wins: the earlier build, finishing last, does not
// overwrite the link the reconnect stored.
TEST(ReconnectTest, OverlappingConnectLosesToTheReconnect) {
    StubLinks links;
    // Holds the connect's build until the reconnect has finished, so the order of the two does not
    // depend on timing.
    links.first_build_gate = std::make_shared<kestrion_sdk_common::Notify>();
    auto connection = stub_connection(links);
    auto scenario =
        [&]() -> boost::asio::awaitable<std::pair<std::expected<void, HsmConnectionError>,
                                                  std::expected<void, HsmConnectionError>>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto logout = [&]() -> boost::asio::awaitable<std::expected<void, HsmConnectionError>> {
            // The connect must have taken the first build before the reconnect starts. Otherwise
            // the reconnect's own build would wait at the gate, which is opened only after the
            // reconnect has returned.
            while (co_await connection->state() != S::Connecting)
                co_await kestrion_sdk_common::time::sleep(1ms);
            // While Connecting nothing can be sent.
            auto sent = co_await connection->send_to_cryptographic_e2e(
                orvo_marshaling::common::HsmRequest{});
            // An ASSERT cannot be used in a coroutine because it contains a plain return. An
            // unexpected result is therefore passed out as an error, which the check after run()
            // reports.
            if (sent || sent.error().variant() != HV::Disconnected)
                co_return std::unexpected(HsmConnectionError(HV::ImplementationError));
            auto reconnected = co_await connection->reconnect({});
            // From here on the first build may finish. It then meets the Ready state set by the
            // reconnect and not the Connecting it had left.
            links.first_build_gate->notify_one();
            co_return reconnected;
        };
        auto [a, b] = co_await (connection->connect_and_update_state({}) && logout());
        co_return std::pair{std::move(a), std::move(b)};
    };
    auto [monitor, logout] = run(scenario());
    ASSERT_TRUE(logout) << logout.error().message();
    ASSERT_FALSE(monitor);
    // The late connect fails at the step of storing its link: that step starts from Connecting,
    // and the state is already Ready.
    EXPECT_EQ(monitor.error().message(), "Can not transition from Ready to Connected.");
    EXPECT_EQ(links.builds.load(), 2);
    EXPECT_EQ(run(connection->state()), S::Ready);
}

}  // namespace

// ----- credentials ----------------------------------------------------------------------------

// The defaults are read only for what the configuration leaves out: a configured CA set and
// client pair connect with no default file present, and a missing default names its file.
TEST(CheckAuthenticationData, DefaultsAreReadOnlyWhenNeeded) {
    using kestrion_provider_common::connection_mgmt::authentication_data::AuthenticationData;
    using kestrion_provider_common::connection_mgmt::authentication_data::ServerAuthenticationData;
    // The test does not create this directory, so reading a default file from it has to fail and
    // the error tells which file was wanted.
    const std::string empty_dir = ::testing::TempDir() + "kestrion-no-default-credentials";
    ::setenv("KESTRION_DEFAULT_CREDENTIALS_DIR", empty_dir.c_str(), 1);
    EXPECT_EQ(hsm_connection_internal::default_credentials_directory(), empty_dir);

    auto configured = hsm_connection_internal::check_authentication_data(AuthenticationData::new_(
        std::vector<std::string>{"CA"}, "hsm_ca.pem", false,
        ServerAuthenticationData{"CERT", kestrion_secret_alloc::SecretString("KEY")},
        std::nullopt));
    // Success shows that no default was read, since none could be. The short words pass as they
    // are, so this check does not look at whether they are valid certificates.
    ASSERT_TRUE(configured) << configured.error().message();
    EXPECT_EQ((*configured)->ca_certificates, std::vector<std::string>{"CA"});
    EXPECT_EQ((*configured)->server_identity->certificate, "CERT");

    struct Case {
        // Tells whether a CA set is configured. The client pair is missing in both cases.
        bool ca;
        std::string missing;
    };
    // With neither configured, the CA file is named, so the CA default is read before the client
    // pair. Once a CA set is given, the client certificate is the first file found missing.
    for (const auto& c :
         {Case{false, "default-ca-certificates.pem"}, Case{true, "default-client-cert.pem"}}) {
        auto checked = hsm_connection_internal::check_authentication_data(AuthenticationData::new_(
            c.ca ? std::optional(std::vector<std::string>{"CA"}) : std::nullopt, "hsm_ca.pem",
            false, std::nullopt, std::nullopt));
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), "Could not read config-referenced file at location: " +
                                                 empty_dir + "/" + c.missing);
    }
    ::unsetenv("KESTRION_DEFAULT_CREDENTIALS_DIR");
    // Without the variable the fixed directory applies again, and later tests do not inherit the
    // one set here.
    EXPECT_EQ(hsm_connection_internal::default_credentials_directory(), "/opt/kestrion/etc");
}
