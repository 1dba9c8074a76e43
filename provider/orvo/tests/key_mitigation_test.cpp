// Key mitigation against stand-ins for the masked-object operations and the server.
#include <provider_orvo/object/key/hsm_key.hpp>

#include <kestrion_sdk_common/event_loop.hpp>
#include <kestrion_sdk_common/time.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace {
using namespace provider_orvo;
using namespace std::chrono_literals;
using hsm_connection::error::HsmConnectionError;
using hsm_connection::hsm_connection_impl::HsmConnection;
using hsm_connection::hsm_connection_internal::HsmConnectionInternal;
using kestrion_provider_common::connection_mgmt::hsm_info::HsmInfo;
using kestrion_sdk_common::event_loop::block_on;
using object::key::HsmKey;

class Runtime : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(kestrion_sdk_common::event_loop::initialize_runtime()); }
    void TearDown() override { kestrion_sdk_common::event_loop::finalize_runtime(); }
};
const auto* const runtime = ::testing::AddGlobalTestEnvironment(new Runtime);

template <class T>
T run(boost::asio::awaitable<T> op) {
    auto result = block_on(std::move(op));
    if (!result) throw std::runtime_error("runtime not running");
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

boost::asio::awaitable<std::expected<std::shared_ptr<HsmConnectionInternal>, HsmConnectionError>>
stub_link(HsmInfo info) {
    hsm_connection::hsm_connection_internal::ServerProperties properties;
    properties.management_server_info[16] = 22;
    auto e2e =
        std::make_shared<hsm_connection::e2e_encryption::RirazuE2eConnection>(nullptr, 0x40000005u);
    co_return std::make_shared<HsmConnectionInternal>(
        info, std::make_shared<hsm_connection::hsm_connection_metrics::HsmConnectionMetrics>(),
        properties, hsm_connection::hsm_connection_internal::ConnectionWrapper{e2e, nullptr},
        std::nullopt, 0, 2);
}

std::shared_ptr<HsmConnection> linked_connection() {
    HsmConnection::Settings settings{nullptr,
                                     nullptr,
                                     {},
                                     nullptr,
                                     HsmInfo("127.0.0.1", 1, std::nullopt, std::nullopt, true),
                                     1s,
                                     nullptr,
                                     false,
                                     std::make_shared<kestrion_sdk_common::Notify>(),
                                     false};
    auto connection = HsmConnection::new_(std::move(settings));
    connection->set_link_builder([](hsm_connection::hsm_connection_internal::LinkSettings s) {
        return stub_link(s.hsm_info);
    });
    connection->set_keep_alive_starter({});
    EXPECT_TRUE(run(connection->connect_and_update_state({})));
    return connection;
}

struct FakeSession : object::key::MitigationSession {
    std::shared_ptr<object::key::ProviderKeyRegistries> registries =
        std::make_shared<object::key::ProviderKeyRegistries>();
    std::atomic<int> extractions{0};
    std::atomic<int> insertions{0};
    bool extraction_fails = false;
    std::chrono::milliseconds extraction_time{0};
    std::expected<std::shared_ptr<object::key::ProviderKeyRegistries>, std::string>
    provider_connection_arc() const override {
        return registries;
    }
    boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>>
    extract_masked_key_object(std::shared_ptr<HsmConnection>, std::uint64_t,
                              std::uint32_t) override {
        ++extractions;
        if (extraction_time.count() != 0)
            co_await kestrion_sdk_common::time::sleep(extraction_time);
        if (extraction_fails) co_return std::unexpected(std::string("refused"));
        co_return std::vector<std::uint8_t>{1, 2, 3};
    }
    boost::asio::awaitable<std::expected<void, std::string>> insert_masked_object(
        std::shared_ptr<HsmConnection>, std::vector<std::uint8_t>, std::uint64_t,
        std::uint32_t) override {
        ++insertions;
        co_return std::expected<void, std::string>{};
    }
};

HsmKey ephemeral_key(FakeSession& session, std::uint64_t handle) {
    auto key = std::make_shared<object::key::EphemeralHsmKey>();
    for (int i = 0; i < 8; ++i)
        key->hsm_handle[7 - i] = static_cast<std::uint8_t>(handle >> (8 * i));
    session.registries->operation_trackers[handle] =
        std::make_shared<object::key::OperationTracker>();
    return HsmKey(key);
}

TEST(KeyMitigationTest, ConcurrentEphemeralMitigationsShareOneRun) {
    auto connection = linked_connection();
    auto session = std::make_shared<FakeSession>();
    session->extraction_time = 50ms;
    HsmKey key = ephemeral_key(*session, 0x20001);
    auto both = [&]() -> boost::asio::awaitable<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto [a, b] = co_await (key.initiate_key_mitigation(session, connection) &&
                                key.initiate_key_mitigation(session, connection));
        co_return a.has_value() && b.has_value();
    };
    EXPECT_TRUE(run(both()));
    EXPECT_EQ(session->extractions.load(), 1);
    EXPECT_EQ(session->insertions.load(), 1);
    EXPECT_FALSE(session->registries->operation_trackers[0x20001]->mitigation);
}

// A failed run does not stay in the tracker: the next refusal mitigates again.
TEST(KeyMitigationTest, FailedEphemeralMitigationIsNotKept) {
    auto connection = linked_connection();
    auto session = std::make_shared<FakeSession>();
    session->extraction_fails = true;
    HsmKey key = ephemeral_key(*session, 0x20002);
    EXPECT_TRUE(run(key.initiate_key_mitigation(session, connection)));  // succeeds after the WARN
    EXPECT_FALSE(session->registries->operation_trackers[0x20002]->mitigation);
    session->extraction_fails = false;
    EXPECT_TRUE(run(key.initiate_key_mitigation(session, connection)));
    EXPECT_EQ(session->extractions.load(), 2);
    EXPECT_EQ(session->insertions.load(), 1);
}

TEST(KeyMitigationTest, EphemeralKeyWithoutTrackerFails) {
    auto connection = linked_connection();
    auto session = std::make_shared<FakeSession>();
    auto key = std::make_shared<object::key::EphemeralHsmKey>();
    key->hsm_handle[7] = 9;
    auto result = run(HsmKey(key).initiate_key_mitigation(session, connection));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Key mitigation failed. Reason: Operation tracker is unavailable. Reason: Key with "
              "hsm-handle 9 is not "
              "available on any HSMs.");
}

// A Triple-DES operation holds the tracker for reading only while it runs; the mitigation that
// follows its refusal then takes the tracker for writing without deadlocking.
TEST(KeyMitigationTest, TripleDesOperationReleasesTrackerBeforeMitigation) {
    auto connection = linked_connection();
    auto session = std::make_shared<FakeSession>();
    HsmKey key = ephemeral_key(*session, 0x20003);
    auto tracker = session->registries->operation_trackers[0x20003];
    auto flow = [&]() -> boost::asio::awaitable<bool> {
        auto refused = co_await object::key::do_des3_operation_under_crypto_operation_tracking(
            tracker, []() -> boost::asio::awaitable<bool> { co_return true; });
        if (!refused) co_return false;
        co_return (co_await kestrion_sdk_common::time::timeout(
                       1s, key.initiate_key_mitigation(session, connection)))
            .has_value();
    };
    EXPECT_TRUE(run(flow()));
    EXPECT_EQ(session->insertions.load(), 1);
}

TEST(KeyMitigationTest, PersistentKeyChecksItsNodes) {
    // The stub link has no server link to carry the request: the sending task only logs.
    hsm_connection::out_of_band::set_persistent_key_mitigation_requests(nullptr);
    auto connection = linked_connection();  // node 22
    auto session = std::make_shared<FakeSession>();
    auto key = std::make_shared<object::key::PersistentHsmKey>();
    key->hsm_handle[7] = 5;
    key->available_nodes = {21};
    auto refused = run(HsmKey(key).initiate_key_mitigation(session, connection));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Key mitigation failed. Reason: Node ID 22 of hsm connection not found in persistent "
              "key's list.");
    key->available_nodes.insert(22);
    EXPECT_TRUE(run(HsmKey(key).initiate_key_mitigation(session, connection)));
    EXPECT_TRUE(session->registries->persistent->contains(5, 22));
    // A second initiation while the first waits starts nothing new.
    EXPECT_TRUE(run(HsmKey(key).initiate_key_mitigation(session, connection)));
    EXPECT_EQ(session->registries->persistent->notify(5, 22),
              hsm_connection::mitigation_tracker::PersistentKeyMitigationTracker::Lookup::Found);
}

}  // namespace
