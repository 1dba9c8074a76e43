// One HSM connection against a private simulated cluster: the whole connect sequence, requests
// end to end, throttling, pushed messages and reconnects after the simulator's faults.
#include <provider_orvo/hsm_connection/hsm_connection.hpp>
#include <provider_orvo/object/key/hsm_key.hpp>

#include <kestrion_sdk_common/event_loop.hpp>
#include <kestrion_sdk_common/loaded_files.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/task_logging.hpp>
#include <kestrion_sdk_common/time.hpp>
#include <kestrion_sdk_common/timer_settings.hpp>
#include <orvo_marshaling/admin/hsm_info.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "sim_support.hpp"

namespace {

using provider_orvo::test_support::read_file;
using provider_orvo::test_support::run;
using provider_orvo::test_support::shell;
using namespace provider_orvo::hsm_connection;
using namespace std::chrono_literals;
using hsm_connection_impl::HsmConnection;
using kestrion_provider_common::connection_mgmt::authentication_data::AuthenticationData;
using kestrion_provider_common::connection_mgmt::hsm_info::HsmInfo;
using kestrion_sdk_common::event_loop::block_on;
using S = state::InternalStateDiscriminants;

class SimCluster : public ::testing::Environment {
  public:
    static inline std::string dir, script, log_file;
    static inline std::vector<std::uint16_t> ports;

    void SetUp() override {
        const char* source = std::getenv("KESTRION_SOURCE_DIR");
        const char* where = std::getenv("KESTRION_CONN_SIM_DIR");
        ASSERT_TRUE(source && where);
        script = std::string(source) + "/scripts/sim-cluster.sh";
        dir = where;
        shell(script + " stop " + dir + " 2>/dev/null");
        // Client certificates required: the default-credential test proves the default pair
        // was presented.
        shell(script + " start 2 " + dir + " --require-client-cert");
        std::ifstream in(dir + "/ports");
        for (std::uint16_t p = 0; in >> p;) ports.push_back(p);
        ASSERT_EQ(ports.size(), 2u) << "cluster did not start";
        kestrion_sdk_common::TimerSettings timers;
        // Generous: a loaded machine (or a sanitizer) can take seconds for a TLS connect.
        timers.connect_attempt_timeout = 5s;
        timers.connect_retry_base_delay = 10ms;
        timers.connect_request_timeout = 2s;
        timers.keep_alive_period = 200ms;
        timers.keep_alive_request_timeout = 200ms;
        // Long enough that a removed mitigation tracker can only mean the answer arrived.
        timers.mitigation_timeout = 60s;
        kestrion_sdk_common::set_timer_settings(timers);
        log_file = dir + "/provider.log";
        kestrion_sdk_common::logging::LogDestination destination;
        destination.kind = kestrion_sdk_common::logging::LogDestination::Kind::File;
        destination.level = kestrion_sdk_common::logging::Level::Info;
        destination.file = log_file;
        ASSERT_TRUE(kestrion_sdk_common::logging::initialize_logging(destination));
        ASSERT_TRUE(kestrion_sdk_common::event_loop::initialize_runtime());
    }
    // Lines the tests expect in the provider log; checked once the logger has flushed everything.
    static inline std::vector<std::string> expected_lines;
    void TearDown() override {
        kestrion_sdk_common::event_loop::finalize_runtime();
        kestrion_sdk_common::logging::finalize_logging();
        const std::string log = read_file(log_file);
        for (const auto& line : expected_lines) {
            EXPECT_NE(log.find(line), std::string::npos) << "missing log line: " << line;
        }
        shell(script + " stop " + dir);
    }
    static std::string ctl(const std::string& json) {
        return shell(script + " ctl " + dir + " '" + json + "'");
    }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new SimCluster);

// Polls (up to `limit`, in 10 ms steps) until `predicate` holds.
template <class P>
bool eventually(P predicate, std::chrono::milliseconds limit = 1s) {
    for (auto i = limit / 10ms; i > 0; --i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

struct RecordingReceiver : out_of_band::ClusterMessageReceiver {
    std::mutex mutex;
    std::vector<out_of_band::ClusterInfoMessage> messages;
    boost::asio::awaitable<std::expected<void, kestrion_core::SharedInnerError>>
    handle_cluster_info_message(out_of_band::ClusterInfoMessage message) override {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
        co_return std::expected<void, kestrion_core::SharedInnerError>{};
    }
    boost::asio::awaitable<
        std::expected<std::shared_ptr<mitigation_tracker::PersistentKeyMitigationTracker>,
                      kestrion_core::SharedInnerError>>
    get_persistent_key_mitigation_tracker() override {
        co_return tracker;
    }
    std::shared_ptr<mitigation_tracker::PersistentKeyMitigationTracker> tracker =
        std::make_shared<mitigation_tracker::PersistentKeyMitigationTracker>();
    std::size_t count() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
};

// A short fixed pause for the first two repeats.
struct TwoShortRetries : kestrion_provider_common::retry::Retry {
    std::optional<std::chrono::nanoseconds> calculate_duration(
        std::uint8_t attempt) const override {
        if (attempt > 2) return std::nullopt;
        return 10ms;
    }
    std::unique_ptr<Retry> boxed_clone() const override {
        return std::make_unique<TwoShortRetries>();
    }
    std::string debug() const override { return "TwoShortRetries"; }
};

// The same pause for the first `limit` repeats, each announced to `on_pause` first.
struct HookedRetries : kestrion_provider_common::retry::Retry {
    std::chrono::nanoseconds pause{0};
    int limit = 1000;
    std::function<void()> on_pause;
    std::optional<std::chrono::nanoseconds> calculate_duration(
        std::uint8_t attempt) const override {
        if (attempt > limit) return std::nullopt;
        if (on_pause) on_pause();
        return pause;
    }
    std::unique_ptr<Retry> boxed_clone() const override {
        return std::make_unique<HookedRetries>(*this);
    }
    std::string debug() const override { return "HookedRetries"; }
};

std::shared_ptr<HsmConnection> connection_to(std::size_t hsm,
                                             std::shared_ptr<RecordingReceiver> receiver,
                                             std::unique_ptr<kestrion_provider_common::retry::Retry>
                                                 policy = std::make_unique<TwoShortRetries>()) {
    const std::string& d = SimCluster::dir;
    std::shared_ptr<const AuthenticationData> auth =
        provider_orvo::test_support::sim_authentication(d);
    HsmConnection::Settings settings{
        auth,
        std::make_shared<const kestrion_config::network_data::NetworkData>(),
        kestrion_core::connection::SdkVersion{},
        std::move(receiver),
        HsmInfo("127.0.0.1", SimCluster::ports[hsm], std::nullopt, std::nullopt, true),
        2s,
        std::move(policy),
        false,
        std::make_shared<kestrion_sdk_common::Notify>(),
        false};
    return HsmConnection::new_(std::move(settings));
}

boost::asio::awaitable<
    std::expected<orvo_marshaling::common::HsmResponse, error::HsmConnectionError>>
partition_info(std::shared_ptr<HsmConnection> connection) {
    auto handle = co_await connection->get_hsm_management_session_handle();
    if (!handle) co_return std::unexpected(handle.error());
    static constexpr std::string_view name = "PARTITION_1";
    auto request = orvo_marshaling::get_partition_info::create_get_partition_info_request(
        *handle, std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    if (!request)
        co_return std::unexpected(
            error::HsmConnectionError(error::HsmConnectionError::Variant::ResponseProcessingError));
    co_return co_await connection->send_to_management_e2e(std::move(*request));
}

TEST(HsmConnectionSimTest, ConnectsThroughTheWholeSequenceToReady) {
    auto connection = connection_to(0, std::make_shared<RecordingReceiver>());
    auto connected = run(connection->connect_and_update_state({}));
    ASSERT_TRUE(connected) << connected.error().message();
    EXPECT_EQ(run(connection->state()), S::Ready);
    EXPECT_TRUE(run(connection->is_healthy()));
    EXPECT_EQ(connection->get_node_id(), 21u);
    EXPECT_EQ(connection->hsm_info().zone_id(), 1u);
    auto link = run(connection->hsm_connection_internal());
    ASSERT_TRUE(link);
    EXPECT_TRUE((*link)->is_dual());
    EXPECT_EQ((*link)->partition_value_1(), 0x00010000u);
    EXPECT_EQ((*link)->partition_value_2(), 0x00A20000u);
    EXPECT_EQ((*link)->fips_state(), 2);
    EXPECT_NE(run(connection->get_hsm_management_session_handle()).value(),
              run(connection->get_hsm_cryptographic_session_handle()).value());

    auto metrics = run(connection->metrics()).value();
    const auto before = run(metrics->success_count());
    auto response = run(partition_info(connection));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->header.status, 0u);
    EXPECT_EQ(run(metrics->success_count()), before + 1);
    EXPECT_EQ(metrics->pending_requests(), 0u);

    // Handles are compared without their two device bits.
    const auto handle = run(connection->get_hsm_management_session_handle()).value();
    static constexpr std::string_view partition = "PARTITION_1";
    auto flipped = orvo_marshaling::get_partition_info::create_get_partition_info_request(
        handle ^ 0xC0000000u,
        std::span(reinterpret_cast<const std::uint8_t*>(partition.data()), partition.size()));
    auto accepted = run(connection->send_to_management_e2e(std::move(*flipped)));
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(accepted->header.status, 0u);

    // A request carrying the other channel's handle is refused before it is sent.
    auto crypto_handle = run(connection->get_hsm_cryptographic_session_handle()).value();
    static constexpr std::string_view name = "PARTITION_1";
    auto wrong = orvo_marshaling::get_partition_info::create_get_partition_info_request(
        crypto_handle, std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    auto refused = run(connection->send_to_management_e2e(std::move(*wrong)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(),
              error::HsmConnectionError::Variant::E2eSessionHandleMismatch);
    run(connection->to_disconnected({}));
}

TEST(HsmConnectionSimTest, ThrottledRequestIsPausedAndRepeated) {
    auto connection = connection_to(0, std::make_shared<RecordingReceiver>());
    ASSERT_TRUE(run(connection->connect_and_update_state({})));
    SimCluster::ctl(R"({"cmd":"fail","hsm":0,"code":187,"count":2,"opcode":162})");
    auto response = run(partition_info(connection));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->header.status, 0u);
    for (int retry : {1, 2}) {
        SimCluster::expected_lines.push_back(
            "HL001: Throttling request and waiting 10ms for retry #" + std::to_string(retry) +
            " on 127.0.0.1:" + std::to_string(SimCluster::ports[0]) +
            ". For more information, refer to the QELVO Kestrion user guide");
    }
    run(connection->to_disconnected({}));
}

// The repeat counter stops at 255: 256 sends in all, the last (still throttled) reply returned.
TEST(HsmConnectionSimTest, RepeatsEndAfter256Sends) {
    auto connection =
        connection_to(1, std::make_shared<RecordingReceiver>(), std::make_unique<HookedRetries>());
    ASSERT_TRUE(run(connection->connect_and_update_state({})));
    SimCluster::ctl(R"({"cmd":"fail","hsm":1,"code":187,"count":256,"opcode":162})");
    auto throttled = run(partition_info(connection));
    ASSERT_FALSE(throttled);
    ASSERT_TRUE(throttled.error().firmware_error());
    EXPECT_EQ(throttled.error().firmware_error()->variant(),
              kestrion_marshaling_common::errors::FirmwareError::Variant::Throttled);
    // The fault is used up exactly: the next request goes through at once.
    auto next = run(partition_info(connection));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->header.status, 0u);
    SimCluster::expected_lines.push_back("Max retry #255 reached. Will not retry further.");
    run(connection->to_disconnected({}));
}

// A connection lost during the pause ends the repeats with Disconnected, not the earlier reply.
TEST(HsmConnectionSimTest, DisconnectDuringThePauseEndsTheRepeats) {
    auto policy = std::make_unique<HookedRetries>();
    HookedRetries* hook = policy.get();
    hook->pause = 500ms;
    auto connection = connection_to(0, std::make_shared<RecordingReceiver>(), std::move(policy));
    ASSERT_TRUE(run(connection->connect_and_update_state({})));
    std::weak_ptr<HsmConnection> weak = connection;
    hook->on_pause = [weak] {
        if (auto live = weak.lock())
            kestrion_sdk_common::task_logging::create_child_task_on_cluster(
                live->to_disconnected({}));
    };
    SimCluster::ctl(R"({"cmd":"fail","hsm":0,"code":187,"count":1,"opcode":162})");
    auto lost = run(partition_info(connection));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().variant(), error::HsmConnectionError::Variant::Disconnected);
    EXPECT_EQ(run(connection->state()), S::Disconnected);
}

TEST(HsmConnectionSimTest, PushedClusterInformationReachesTheCluster) {
    auto receiver = std::make_shared<RecordingReceiver>();
    auto connection = connection_to(1, receiver);
    ASSERT_TRUE(run(connection->connect_and_update_state({})));
    SimCluster::ctl(R"({"cmd":"push_cluster_info","hsm":1})");
    ASSERT_TRUE(eventually([&] { return receiver->count() == 1; }));
    std::lock_guard lock(receiver->mutex);
    EXPECT_EQ(receiver->messages[0].records.size(), 148u);  // the one other HSM
    EXPECT_EQ(receiver->messages[0].sender.port(), SimCluster::ports[1]);
    run(connection->to_disconnected({}));
}

TEST(HsmConnectionSimTest, ReconnectsAfterADroppedLinkAndAStoppedHsm) {
    auto connection = connection_to(0, std::make_shared<RecordingReceiver>());
    ASSERT_TRUE(run(connection->connect_and_update_state({})));
    auto first_link = run(connection->hsm_connection_internal()).value();

    SimCluster::ctl(R"({"cmd":"drop_link","hsm":0,"opcode":162})");
    auto lost = run(partition_info(connection));
    ASSERT_FALSE(lost);
    ASSERT_TRUE(eventually([&] { return !run(connection->is_healthy()); }));
    run(HsmConnection::reconnect_if_not_reconnecting(connection, {}));
    EXPECT_EQ(run(connection->state()), S::Ready);
    EXPECT_TRUE(run(connection->is_healthy()));
    EXPECT_NE(run(connection->hsm_connection_internal()).value(), first_link);
    ASSERT_TRUE(run(partition_info(connection)));

    SimCluster::ctl(R"({"cmd":"stop_hsm","hsm":0})");
    ASSERT_TRUE(eventually([&] { return !run(connection->is_healthy()); }));
    run(HsmConnection::reconnect_if_not_reconnecting(connection, {}));
    EXPECT_EQ(run(connection->state()), S::Disconnected);
    SimCluster::ctl(R"({"cmd":"start_hsm","hsm":0})");
    run(HsmConnection::reconnect_if_not_reconnecting(connection, {}));
    EXPECT_EQ(run(connection->state()), S::Ready);
    EXPECT_TRUE(run(partition_info(connection)));
    SimCluster::expected_lines.push_back(
        "CC000: Failed to reconnect HSM { IP: \"127.0.0.1\", Port: " +
        std::to_string(SimCluster::ports[0]) + " }. Error: ");
    SimCluster::expected_lines.push_back("is unhealthy, attempting to reconnect");
    run(connection->to_disconnected({}));
}

// ----- credentials -----------------------------------------------------------------------------

// A configuration naming no CA set and no client pair connects with the installation's defaults,
// read from the default-credentials directory; without them the connect fails naming the file.
TEST(HsmConnectionSimTest, UnconfiguredCredentialsComeFromTheInstalledDefaults) {
    namespace fs = std::filesystem;
    const fs::path sim(SimCluster::dir);
    const fs::path defaults = sim / "installed-defaults";
    fs::create_directories(defaults);
    fs::copy_file(sim / "ca.pem", defaults / "default-ca-certificates.pem",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(sim / "client.pem", defaults / "default-client-cert.pem",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(sim / "client.key", defaults / "default-client-key.pem",
                  fs::copy_options::overwrite_existing);
    ::setenv("KESTRION_DEFAULT_CREDENTIALS_DIR", defaults.c_str(), 1);

    auto connect_without_credentials = [&] {
        HsmConnection::Settings settings{
            std::make_shared<const AuthenticationData>(AuthenticationData::new_(
                std::nullopt, (sim / "hsm_ca.pem").string(), false, std::nullopt, std::nullopt)),
            std::make_shared<const kestrion_config::network_data::NetworkData>(),
            kestrion_core::connection::SdkVersion{},
            std::make_shared<RecordingReceiver>(),
            HsmInfo("127.0.0.1", SimCluster::ports[0], std::nullopt, std::nullopt, true),
            2s,
            std::make_unique<TwoShortRetries>(),
            false,
            std::make_shared<kestrion_sdk_common::Notify>(),
            false};
        auto connection = HsmConnection::new_(std::move(settings));
        auto connected = run(connection->connect_and_update_state({}));
        run(connection->to_disconnected({}));
        return connected;
    };
    auto connected = connect_without_credentials();
    EXPECT_TRUE(connected) << connected.error().message();

    // Read once: a reconnect no longer needs the files (the host may have dropped the rights to
    // read them); a new start of the module reads them again and names the missing one.
    fs::remove(defaults / "default-client-key.pem");
    auto reconnected = connect_without_credentials();
    EXPECT_TRUE(reconnected) << reconnected.error().message();
    kestrion_sdk_common::loaded_files::forget();
    auto refused = connect_without_credentials();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Could not read config-referenced file at location: " +
                                             (defaults / "default-client-key.pem").string());
    ::unsetenv("KESTRION_DEFAULT_CREDENTIALS_DIR");
}

// ----- key mitigation over the wire -----------------------------------------------------------

struct RegistriesOnly : provider_orvo::object::key::MitigationSession {
    std::shared_ptr<provider_orvo::object::key::ProviderKeyRegistries> registries;
    std::expected<std::shared_ptr<provider_orvo::object::key::ProviderKeyRegistries>,
                  kestrion_core::SharedInnerError>
    provider_connection_arc() const override {
        return registries;
    }
    boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>>
    extract_masked_key_object(std::shared_ptr<HsmConnection>, std::uint64_t,
                              std::uint32_t) override {
        co_return std::unexpected(std::string("not used"));
    }
    boost::asio::awaitable<std::expected<void, std::string>> insert_masked_object(
        std::shared_ptr<HsmConnection>, std::vector<std::uint8_t>, std::uint64_t,
        std::uint32_t) override {
        co_return std::unexpected(std::string("not used"));
    }
};

// The request, as the key-request layer builds it, goes out on the cryptographic link and the
// server's answer, pushed as its own message, reaches the out-of-band task of the HSM that sent
// it, which reads it with that layer's reader and wakes only that HSM's waiter.
TEST(HsmConnectionSimTest, MitigationAnswerWakesTheWaiterOfThatHsm) {
    using provider_orvo::object::key::HsmKey;
    // The provider's own exchange is installed from the start.
    ASSERT_EQ(out_of_band::persistent_key_mitigation_requests(),
              out_of_band::default_persistent_key_mitigation_requests());
    auto receiver = std::make_shared<RecordingReceiver>();
    auto session = std::make_shared<RegistriesOnly>();
    session->registries = std::make_shared<provider_orvo::object::key::ProviderKeyRegistries>();
    session->registries->persistent = receiver->tracker;
    auto first = connection_to(0, receiver);   // node 21
    auto second = connection_to(1, receiver);  // node 22
    ASSERT_TRUE(run(first->connect_and_update_state({})));
    ASSERT_TRUE(run(second->connect_and_update_state({})));
    auto& tracker = *receiver->tracker;

    // A waiter of the same key on the other HSM, with no request of its own outstanding.
    constexpr std::uint64_t handle = 77;
    auto other_hsm = std::make_shared<kestrion_sdk_common::Notify>();
    ASSERT_TRUE(tracker.insert_if_absent(handle, 21, other_hsm));

    const HsmKey key(
        provider_orvo::object::key::create_persistent_hsm_key(handle, std::nullopt, std::nullopt));
    key.persistent()->add_available_node(22);
    ASSERT_TRUE(run(HsmKey::initiate_key_mitigation(key, session, second)));
    // The simulator answers the request itself with the handle alone; the waiter ends long
    // before its 20-second limit.
    ASSERT_TRUE(eventually([&] { return !tracker.contains(handle, 22); }, 5s));
    EXPECT_TRUE(tracker.contains(handle, 21));
    EXPECT_FALSE(run(kestrion_sdk_common::time::timeout(10ms, other_hsm->notified())));

    // A failure status still wakes the waiter; the failure shows in the log.
    SimCluster::ctl(R"({"cmd":"push_mitigation","hsm":0,"key_handle":77,"code":129})");
    EXPECT_TRUE(run(kestrion_sdk_common::time::timeout(10s, other_hsm->notified())));
    SimCluster::expected_lines.push_back(
        "Persistent key mitigation failed. Reason: Failed to process mitigation response. "
        "Reason: ");

    // An answer nobody waits for is logged and dropped.
    SimCluster::ctl(R"({"cmd":"push_mitigation","hsm":0,"key_handle":78})");
    const std::string unawaited =
        "Persistent key mitigation failed. Reason: Persistent key mitigation tracker not found for "
        "key with hsm handle 78.";
    // The answer must have arrived before the links go down (a loaded machine delays it).
    EXPECT_TRUE(eventually(
        [&] { return read_file(SimCluster::log_file).find(unawaited) != std::string::npos; }, 20s));
    run(first->to_disconnected({}));
    run(second->to_disconnected({}));
}

// The logout's reconnect: a fresh link with new end-to-end sessions, Ready without any update.
TEST(HsmConnectionSimTest, ReconnectBuildsAFreshLink) {
    auto connection = connection_to(1, std::make_shared<RecordingReceiver>());
    ASSERT_TRUE(run(connection->connect_and_update_state({})));
    const auto old_link = run(connection->hsm_connection_internal()).value();
    const auto old_handle = run(connection->get_hsm_management_session_handle()).value();
    const auto old_metrics = run(connection->metrics()).value();
    ASSERT_TRUE(run(partition_info(connection)));
    auto reconnected = run(connection->reconnect({}));
    ASSERT_TRUE(reconnected) << reconnected.error().message();
    EXPECT_EQ(run(connection->state()), S::Ready);
    EXPECT_NE(run(connection->hsm_connection_internal()).value(), old_link);
    EXPECT_NE(run(connection->get_hsm_management_session_handle()).value(), old_handle);
    // The new link counts afresh.
    auto metrics = run(connection->metrics()).value();
    EXPECT_NE(metrics, old_metrics);
    EXPECT_EQ(metrics->pending_requests(), 0u);
    EXPECT_LT(run(metrics->success_count()), run(old_metrics->success_count()));
    EXPECT_EQ(run(metrics->error_count()), 0u);
    EXPECT_TRUE(run(partition_info(connection)));
    run(connection->to_disconnected({}));
}

// A connection whose keep-alives only the test sends, with a keep-alive time limit for the test.
struct NoKeepAliveWorker : state::KeepAliveWorkerHandle {
    bool is_healthy() const noexcept override { return true; }
};
struct KeepAliveTimeLimit {
    explicit KeepAliveTimeLimit(std::chrono::steady_clock::duration limit)
        : saved(kestrion_sdk_common::timer_settings()) {
        auto timers = saved;
        timers.keep_alive_request_timeout = limit;
        kestrion_sdk_common::set_timer_settings(timers);
    }
    ~KeepAliveTimeLimit() { kestrion_sdk_common::set_timer_settings(saved); }
    kestrion_sdk_common::TimerSettings saved;
};
std::shared_ptr<HsmConnection> connection_without_keep_alives(std::size_t hsm) {
    auto connection = connection_to(hsm, std::make_shared<RecordingReceiver>());
    connection->set_keep_alive_starter(
        [](auto, auto) { return std::make_shared<NoKeepAliveWorker>(); });
    return connection;
}
const error::HsmConnectionError* connection_error_of(
    const kestrion_provider_common::keep_alive::KeepAliveError& error) {
    return dynamic_cast<const error::HsmConnectionError*>(error.source());
}

// The keep-alive probes both links: one link that does not answer within the time limit fails
// it with Timeout, though the other answered.
TEST(HsmConnectionSimTest, KeepAliveTimesOutOnALinkThatDoesNotAnswer) {
    KeepAliveTimeLimit limit(300ms);
    auto connection = connection_without_keep_alives(1);
    ASSERT_TRUE(run(connection->connect_and_update_state({})));
    auto link = run(connection->hsm_connection_internal()).value();
    ASSERT_TRUE(run(link->send_keepalive()));
    SimCluster::ctl(R"({"cmd":"delay","hsm":1,"msg_type":3,"ms":5000,"count":1})");
    auto failed = run(link->send_keepalive());
    SimCluster::ctl(R"({"cmd":"clear_faults","hsm":1})");
    ASSERT_FALSE(failed);
    const auto* cause = connection_error_of(failed.error());
    ASSERT_NE(cause, nullptr) << failed.error().debug();
    EXPECT_EQ(cause->variant(), error::HsmConnectionError::Variant::Timeout) << cause->message();
    run(connection->to_disconnected({}));
}

// The first link to fail ends the keep-alive at once, as a lost link (with its log line): it does
// not wait for the other link, whose answer is held back far beyond the attempt's time limit.
TEST(HsmConnectionSimTest, KeepAliveEndsAtTheFirstFailingLink) {
    KeepAliveTimeLimit limit(1h);
    auto connection = connection_without_keep_alives(1);
    ASSERT_TRUE(run(connection->connect_and_update_state({})));
    auto link = run(connection->hsm_connection_internal()).value();
    // The first keep-alive answer is held for an hour, the second cut off with its link.
    SimCluster::ctl(R"({"cmd":"delay","hsm":1,"msg_type":3,"ms":3600000,"count":1})");
    SimCluster::ctl(R"({"cmd":"drop_link","hsm":1,"msg_type":3,"count":1})");
    auto pending = std::async(std::launch::async, [&] { return run(link->send_keepalive()); });
    const bool ended = pending.wait_for(60s) == std::future_status::ready;
    // Fails what still waits (the held answer's exchange), as the worker does when it gives up.
    link->mark_disconnected();
    auto failed = pending.get();
    SimCluster::ctl(R"({"cmd":"clear_faults","hsm":1})");
    EXPECT_TRUE(ended) << "the keep-alive waited for the link that does not answer";
    ASSERT_FALSE(failed);
    const auto* cause = connection_error_of(failed.error());
    ASSERT_NE(cause, nullptr) << failed.error().debug();
    EXPECT_EQ(cause->variant(), error::HsmConnectionError::Variant::Disconnected)
        << cause->message();
    SimCluster::expected_lines.push_back("Disconnected with server. Message: ");
    run(connection->to_disconnected({}));
}

}  // namespace

namespace {

// What the keep-alive worker does when it gives up on an HSM: every request still waiting on
// either link of it fails at once as a lost link, with the reason in the log, instead of waiting
// for its own time limit.
TEST(HsmConnectionSimTest, MarkingTheLinkDisconnectedFailsWhatWaitsOnBothLinks) {
    auto connection = connection_without_keep_alives(1);
    ASSERT_TRUE(run(connection->connect_and_update_state({})));
    auto link = run(connection->hsm_connection_internal()).value();
    auto metrics = run(connection->metrics()).value();
    const auto request_on = [](std::uint32_t handle) {
        static constexpr std::string_view name = "PARTITION_1";
        return orvo_marshaling::get_partition_info::create_get_partition_info_request(
                   handle,
                   std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()))
            .value();
    };
    auto management = request_on(run(connection->get_hsm_management_session_handle()).value());
    auto cryptographic =
        request_on(run(connection->get_hsm_cryptographic_session_handle()).value());
    // The answers to the next two requests are held for an hour.
    SimCluster::ctl(R"({"cmd":"delay","hsm":1,"ms":3600000,"count":2})");
    auto on_management = std::async(std::launch::async, [&] {
        return run(link->send_to_management_e2e(std::move(management), 1h));
    });
    auto on_cryptographic = std::async(std::launch::async, [&] {
        return run(link->send_to_cryptographic_e2e(std::move(cryptographic), 1h));
    });
    EXPECT_TRUE(eventually([&] { return metrics->pending_requests() == 2; }, 30s));
    link->mark_disconnected();
    const bool ended = on_management.wait_for(30s) == std::future_status::ready &&
                       on_cryptographic.wait_for(30s) == std::future_status::ready;
    SimCluster::ctl(R"({"cmd":"clear_faults","hsm":1})");
    ASSERT_TRUE(ended) << "a request still waits after the link was marked disconnected";
    for (auto* pending : {&on_management, &on_cryptographic}) {
        auto result = pending->get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().variant(), error::HsmConnectionError::Variant::Disconnected)
            << result.error().message();
    }
    SimCluster::expected_lines.push_back(
        "Disconnected with server. Message: Tls disconnected. Reason: All pending messages "
        "cleared");
    run(connection->to_disconnected({}));
}

}  // namespace
