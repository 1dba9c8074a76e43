// What the session does to keep the cluster's keys and users usable, against a private simulated
// cluster: the HSM servers' key caches told about a key's creation, copies and deletion; a key an
// HSM refuses for too many records mitigated, by that HSM's server for a persistent key and by a
// masked copy for an ephemeral one; and a user exported from one HSM and imported into others.
#include <provider_orvo/object/key/hsm_key.hpp>
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/key_management/masked_object.hpp>
#include <provider_orvo/session/key_management/synchronize_cluster.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/wire/pool_session_cluster.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_sdk_common/timer_settings.hpp>
#include <orvo_marshaling/get_single_key_hash/get_single_key_hash.hpp>
#include <orvo_marshaling/key_mgmt/key_generation.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../src/cluster/join_all.hpp"
#include "session_sim_support.hpp"

namespace {

using namespace std::chrono_literals;
using provider_orvo::test_support::pool_of;
using provider_orvo::test_support::PrivateSimCluster;
using provider_orvo::test_support::run;

namespace session = provider_orvo::session;
namespace key = provider_orvo::object::key;
namespace synchronize_cluster = session::key_management::synchronize_cluster;
using kestrion_core::Role;
using kestrion_core::objects::Attribute;
using kestrion_core::objects::KeyType;
using kestrion_core::objects::ObjectClass;
using kestrion_core::objects::attributes::Kind;
using key::HsmKey;
using nlohmann::json;
using session::cluster_view::ConnectionPtr;
using Tracker = provider_orvo::hsm_connection::mitigation_tracker::PersistentKeyMitigationTracker;

constexpr int kExtractMasked = 0xF0;
constexpr int kInsertMasked = 0xF1;
constexpr int kTombstone = 0x2D;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class KeyUpkeepSim : public PrivateSimCluster {
  protected:
    static void SetUpTestSuite() {
        start_cluster("KESTRION_KEY_UPKEEP_SIM_DIR");
        // Masked users may be inserted into this cluster. The test owns the mitigation tracker,
        // as the provider's cluster connection does.
        tracker_ = std::make_shared<Tracker>();
        cluster_ = pool_of(dir_, nullptr, nullptr, {5}, tracker_);
        ASSERT_EQ(cluster_->shared_operations()->persistent, tracker_);
        session_ = session::RirazuSession::open(cluster_, session::SessionType::ReadWrite);
        core_ = session::make_core_session(session_);
        user_ = provider_orvo::test_support::read_pin(dir_ / "pin").first;
        auto login = provider_orvo::test_support::login_crypto_user(*core_, dir_);
        ASSERT_TRUE(login) << login.error().message();
        // A login ends once two HSMs serve; the third may still be connecting.
        const bool all_three = eventually(
            [] {
                links_.assign(3, nullptr);
                for (auto& connection : run(cluster_->get_hsm_connections())) {
                    const int index = hsm_index(connection->port());
                    if (index < 0 || index >= 3) return false;
                    links_[static_cast<std::size_t>(index)] = connection;
                }
                for (const auto& link : links_) {
                    if (!link || !link->get_node_id()) return false;
                }
                return true;
            },
            60s);
        ASSERT_TRUE(all_three);
    }
    static void TearDownTestSuite() {
        links_.clear();
        core_.reset();
        session_.reset();
        cluster_.reset();
        tracker_.reset();
        PrivateSimCluster::TearDownTestSuite();
    }
    void TearDown() override { ctl(R"({"cmd":"clear_faults"})"); }

    static std::uint32_t node_of(int index) {
        return *links_[static_cast<std::size_t>(index)]->get_node_id();
    }
    static std::shared_ptr<key::HsmConnection> hsm(int index) {
        return links_[static_cast<std::size_t>(index)]->weak_hsm_connection().lock();
    }
    // A token AES key owned by the logged-in user on the HSMs listed.
    static std::uint64_t make_key(const std::string& name, std::vector<int> hsms = {0, 1, 2}) {
        const auto answer = ctl_json(json{
            {"cmd", "create_secret_key"},
            {"type", "aes256"},
            {"name", name},
            {"owner", user_},
            {"hsms", hsms}}.dump());
        EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << answer.dump();
        return answer.value("handle", std::uint64_t{0});
    }
    // A session AES key generated on HSM `index` alone.
    static std::uint64_t make_session_key(int index) {
        const auto& link = links_[static_cast<std::size_t>(index)];
        auto handle = run(link->get_hsm_cryptographic_session_handle());
        EXPECT_TRUE(handle);
        if (!handle) return 0;
        auto request = orvo_marshaling::key_mgmt::create_generate_symmetric_key_pkcs_request(
            *handle,
            {Attribute(Kind::ObjectClass, ObjectClass::SecretKey),
             Attribute(Kind::KeyType, KeyType::Aes), Attribute::number(Kind::Size, 32),
             Attribute(Kind::Token, false), Attribute(Kind::Extractable, true)},
            {}, {});
        EXPECT_TRUE(request);
        if (!request) return 0;
        auto answer = run(link->send_to_cryptographic_e2e_no_retry(std::move(*request)));
        EXPECT_TRUE(answer) << answer.error().message();
        if (!answer) return 0;
        auto made =
            orvo_marshaling::key_mgmt::process_generate_symmetric_key_response(std::move(*answer));
        EXPECT_TRUE(made) << made.error().message();
        return made ? *made : 0;
    }
    static std::string key_hash_on(int index, std::uint64_t handle) {
        namespace hash = orvo_marshaling::get_single_key_hash;
        const auto& link = links_[static_cast<std::size_t>(index)];
        auto session_handle = run(link->get_hsm_cryptographic_session_handle());
        if (!session_handle) return "no session";
        auto request = hash::create_get_single_key_hash_request(*session_handle, handle);
        if (!request) return request.error().message();
        auto answer = run(link->send_to_cryptographic_e2e_no_retry(std::move(*request)));
        if (!answer) return answer.error().message();
        auto digest = hash::process_get_single_key_hash_response(std::move(*answer));
        if (!digest) return digest.error().message();
        return std::string(digest->begin(), digest->end());
    }
    // The records a control command lists for HSM `index`.
    static json records(const std::string& cmd, int index) {
        const auto answer = ctl_json(json{{"cmd", cmd}, {"hsm", index}}.dump());
        return answer.is_object() && answer.contains("records") ? answer["records"] : json::array();
    }
    static int opcode_count(int index, int opcode) {
        const auto stats = ctl_json(R"({"cmd":"stats"})");
        for (const auto& hsm : stats["hsms"]) {
            if (hsm.value("hsm", -1) != index) continue;
            for (const auto& [op, count] : hsm["opcodes"].items())
                if (std::stoi(op, nullptr, 16) == opcode) return count.get<int>();
        }
        return 0;
    }
    // HSM `index` refuses the next command `opcode` with a device error.
    static void refuse_next(int index, int opcode) {
        fault({{"cmd", "fail"},
               {"hsm", index},
               {"opcode", opcode},
               {"code", 0xC0},
               {"layer", "inner"},
               {"count", 1}});
    }
    static void fault(json command) {
        const auto answer = ctl_json(command.dump());
        ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    }
    static std::shared_ptr<Tracker> tracker() { return tracker_; }

    static inline std::shared_ptr<Tracker> tracker_;
    static inline std::shared_ptr<provider_orvo::wire::PoolSessionCluster> cluster_;
    static inline std::shared_ptr<session::RirazuSession> session_;
    static inline std::shared_ptr<kestrion_core::session::Session> core_;
    static inline std::vector<ConnectionPtr> links_;  // by simulator index
    static inline std::string user_;
};

// ---------------------------------------------------------------- the servers' key caches

// A key made on one HSM and copied to the others is announced to every server that now holds it,
// with all three nodes and the creating command's opcode; its deletion is announced to the
// servers of the HSMs that accepted it, naming those HSMs; an ephemeral key's first use ends
// with the operation-done notice on its own HSM only.
TEST_F(KeyUpkeepSim, TheServersKeyCachesFollowAKeysCopiesAndDeletion) {
    const auto handle = make_key("announced", {0});
    auto masked = run(
        session::key_management::masked_object::MaskedObjectExtractor().extract_masked_key_object(
            links_[0], run(links_[0]->get_hsm_cryptographic_session_handle()).value(), handle));
    ASSERT_TRUE(masked) << masked.error().message();
    std::vector<std::size_t> before;
    for (int i = 0; i < 3; ++i) before.push_back(records("key_cache", i).size());

    const synchronize_cluster::ProviderKeySynchronizer synchronizer(session_->internal());
    auto created = std::make_shared<key::PersistentHsmKey>(handle, std::move(*masked),
                                                           std::set<std::uint32_t>{node_of(0)});
    run(synchronizer.try_synchronize_key_to_cluster(HsmKey(created), 3));
    const std::set<std::uint32_t> all = {node_of(0), node_of(1), node_of(2)};
    ASSERT_EQ(created->available_nodes(), all);
    const json all_nodes = json(std::vector<std::uint32_t>(all.begin(), all.end()));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto cache = records("key_cache", i);
        ASSERT_EQ(cache.size(), before[i] + 1);
        const auto& added = cache.back();
        EXPECT_EQ(added["msg_type"], 4);
        EXPECT_EQ(added["opcode"], 0x15);  // selector 3
        EXPECT_EQ(added["link"], "cryptographic");
        EXPECT_EQ(added["cache_operation"], 1);
        // The record holds the handle's big-endian bytes, which the server reads little-endian.
        EXPECT_EQ(added["key_handle"], __builtin_bswap64(handle));
        EXPECT_EQ(added["nodes"], all_nodes);
    }

    // HSM 2 refuses the deletion: only the other two servers hear of it, and name only their
    // two HSMs.
    refuse_next(2, kTombstone);
    for (int i = 0; i < 3; ++i) before[i] = records("key_cache", i).size();
    auto deleted = run(core_->delete_key(std::make_shared<HsmKey>(HsmKey(created))));
    ASSERT_FALSE(deleted);
    const json two_nodes = json(std::vector<std::uint32_t>{std::min(node_of(0), node_of(1)),
                                                           std::max(node_of(0), node_of(1))});
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto cache = records("key_cache", i);
        ASSERT_EQ(cache.size(), before[i] + 1);
        EXPECT_EQ(cache.back()["msg_type"], 7);
        EXPECT_EQ(cache.back()["opcode"], kTombstone);
        EXPECT_EQ(cache.back()["cache_operation"], 2);
        EXPECT_EQ(cache.back()["key_handle"], __builtin_bswap64(handle));
        EXPECT_EQ(cache.back()["nodes"], two_nodes);
    }
    EXPECT_EQ(records("key_cache", 2).size(), before[2]);

    // An ephemeral key: tracked by the session, and its HSM's server told the operation is over.
    const auto session_key = make_session_key(1);
    ASSERT_NE(session_key & key::kSessionObjectBit, 0u);
    for (int i = 0; i < 3; ++i) before[i] = records("key_cache", i).size();
    const HsmKey ephemeral(key::create_ephemeral_hsm_key(session_key, hsm(1), std::nullopt));
    run(synchronizer.try_synchronize_key_to_cluster(ephemeral, 0));
    ASSERT_TRUE(eventually([&] { return records("key_cache", 1).size() == before[1] + 1; }));
    EXPECT_EQ(records("key_cache", 1).back()["msg_type"], 19);
    EXPECT_EQ(records("key_cache", 0).size(), before[0]);
    EXPECT_EQ(records("key_cache", 2).size(), before[2]);
    EXPECT_TRUE(
        run(key::detail::operation_tracker_for(ephemeral, session_->internal()->key_mitigation())));
}

// ---------------------------------------------------------------- key mitigation

// The server of the HSM that refused the key is asked once while its answer is outstanding; the
// answer ends the wait at once, and a later refusal asks again. The same key on another HSM is
// mitigated on its own; an HSM that does not hold the key is refused without a request.
TEST_F(KeyUpkeepSim, APersistentKeyIsMitigatedByTheServerOfTheRefusingHsm) {
    const auto handle = make_key("crowded");
    auto mitigation = session_->internal()->key_mitigation();
    const HsmKey held(std::make_shared<key::PersistentHsmKey>(
        handle, std::nullopt, std::set<std::uint32_t>{node_of(0), node_of(1), node_of(2)}));
    const auto before0 = records("mitigations", 0).size();
    const auto before1 = records("mitigations", 1).size();

    // HSM 0's answer is held back for a while: three refusals in that time send one request.
    fault({{"cmd", "delay"}, {"hsm", 0}, {"msg_type", 108}, {"ms", 4000}, {"count", 1}});
    std::vector<boost::asio::awaitable<std::expected<void, key::MitigateKeyError>>> calls;
    for (int i = 0; i < 3; ++i)
        calls.push_back(HsmKey::initiate_key_mitigation(held, mitigation, hsm(0)));
    for (const auto& result : run(provider_orvo::cluster_detail::join_all(std::move(calls))))
        EXPECT_TRUE(result) << result.error().message();
    EXPECT_TRUE(tracker()->contains(handle, node_of(0)));

    // Meanwhile HSM 1 is asked and answers at once: its wait ends, HSM 0's goes on.
    ASSERT_TRUE(run(HsmKey::initiate_key_mitigation(held, mitigation, hsm(1))));
    ASSERT_TRUE(eventually([&] { return !tracker()->contains(handle, node_of(1)); }));
    EXPECT_TRUE(tracker()->contains(handle, node_of(0)));
    ASSERT_TRUE(eventually([&] { return !tracker()->contains(handle, node_of(0)); }, 10s));

    auto sent = records("mitigations", 0);
    ASSERT_EQ(sent.size(), before0 + 1);
    const auto& request = sent.back();
    EXPECT_EQ(request["link"], "cryptographic");
    EXPECT_EQ(request["key_handle"], handle);
    EXPECT_EQ(request["header_handle"], handle);
    EXPECT_EQ(request["status"], 0);
    EXPECT_EQ(request["payload"].get<std::string>().size(), 48u);
    EXPECT_EQ(records("mitigations", 1).size(), before1 + 1);

    // Answered: the next refusal asks again.
    ASSERT_TRUE(run(HsmKey::initiate_key_mitigation(held, mitigation, hsm(0))));
    ASSERT_TRUE(eventually([&] { return records("mitigations", 0).size() == before0 + 2; }));

    // A key this HSM does not hold is refused, and nothing is sent.
    const HsmKey elsewhere(std::make_shared<key::PersistentHsmKey>(
        handle, std::nullopt, std::set<std::uint32_t>{node_of(0)}));
    const auto before2 = records("mitigations", 2).size();
    auto refused = run(HsmKey::initiate_key_mitigation(elsewhere, mitigation, hsm(2)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Key mitigation failed. Reason: Node ID " +
                                             std::to_string(node_of(2)) +
                                             " of hsm connection not found in persistent key's "
                                             "list.");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(records("mitigations", 2).size(), before2);
}

// A server that does not answer in time: the wait ends by its limit, which frees the key on that
// HSM, and the next refusal asks again.
TEST_F(KeyUpkeepSim, AnUnansweredMitigationEndsByItsTimeLimit) {
    const auto saved = kestrion_sdk_common::timer_settings();
    auto timers = saved;
    timers.mitigation_timeout = 300ms;
    kestrion_sdk_common::set_timer_settings(timers);
    const auto handle = make_key("slow-server");
    auto mitigation = session_->internal()->key_mitigation();
    const HsmKey held(std::make_shared<key::PersistentHsmKey>(
        handle, std::nullopt, std::set<std::uint32_t>{node_of(0), node_of(1), node_of(2)}));
    const auto before = records("mitigations", 2).size();

    fault({{"cmd", "delay"}, {"hsm", 2}, {"msg_type", 108}, {"ms", 3000}, {"count", 1}});
    ASSERT_TRUE(run(HsmKey::initiate_key_mitigation(held, mitigation, hsm(2))));
    // Gone long before the held answer could have come.
    const bool timed_out = eventually([&] { return !tracker()->contains(handle, node_of(2)); }, 2s);
    kestrion_sdk_common::set_timer_settings(saved);
    ASSERT_TRUE(timed_out);
    ASSERT_TRUE(run(HsmKey::initiate_key_mitigation(held, mitigation, hsm(2))));
    EXPECT_TRUE(eventually([&] { return records("mitigations", 2).size() == before + 2; }));
}

// An ephemeral key is extracted from its HSM and put back under its handle, once however many
// callers ask at the same time; the key is the same afterwards. A failed run is only logged, and
// the next refusal runs again.
TEST_F(KeyUpkeepSim, AnEphemeralKeyIsCopiedBackIntoItsHsmOnceForAllCallers) {
    const auto handle = make_session_key(1);
    ASSERT_NE(handle & key::kSessionObjectBit, 0u);
    const auto hash = key_hash_on(1, handle);
    ASSERT_EQ(hash.size(), 32u) << hash;
    const HsmKey ephemeral(key::create_ephemeral_hsm_key(handle, hsm(1), std::nullopt));
    auto mitigation = session_->internal()->key_mitigation();

    // Not tracked by the session: no mitigation.
    auto untracked = run(HsmKey::initiate_key_mitigation(ephemeral, mitigation, hsm(1)));
    ASSERT_FALSE(untracked);
    EXPECT_EQ(untracked.error().message(),
              "Key mitigation failed. Reason: Operation tracker is unavailable. Reason: Key with "
              "hsm-handle " +
                  std::to_string(handle) + " is not available on any HSMs.");
    run(session_->internal()->track_ephemeral_key(ephemeral));

    ctl(R"({"cmd":"stats_reset"})");
    // The extraction's answer is slow, so that every call arrives while the run is under way.
    fault({{"cmd", "delay"}, {"hsm", 1}, {"opcode", kExtractMasked}, {"ms", 1000}, {"count", 1}});
    std::vector<boost::asio::awaitable<std::expected<void, key::MitigateKeyError>>> calls;
    for (int i = 0; i < 4; ++i)
        calls.push_back(HsmKey::initiate_key_mitigation(ephemeral, mitigation, hsm(1)));
    for (const auto& result : run(provider_orvo::cluster_detail::join_all(std::move(calls))))
        EXPECT_TRUE(result) << result.error().message();
    EXPECT_EQ(opcode_count(1, kExtractMasked), 1);
    EXPECT_EQ(opcode_count(1, kInsertMasked), 1);
    for (int other : {0, 2}) {
        EXPECT_EQ(opcode_count(other, kExtractMasked), 0);
        EXPECT_EQ(opcode_count(other, kInsertMasked), 0);
    }
    EXPECT_EQ(key_hash_on(1, handle), hash);

    // The HSM refuses the extraction: the caller carries on, and the next call tries again.
    refuse_next(1, kExtractMasked);
    EXPECT_TRUE(run(HsmKey::initiate_key_mitigation(ephemeral, mitigation, hsm(1))));
    EXPECT_EQ(opcode_count(1, kInsertMasked), 1);
    EXPECT_TRUE(run(HsmKey::initiate_key_mitigation(ephemeral, mitigation, hsm(1))));
    EXPECT_EQ(opcode_count(1, kExtractMasked), 3);
    EXPECT_EQ(opcode_count(1, kInsertMasked), 2);
    EXPECT_EQ(key_hash_on(1, handle), hash);
}

// ---------------------------------------------------------------- masked users

// A user exported from HSM 0 comes back on the HSMs that lost it under its own user id, and
// logs in there with its old password; HSM 0, which still holds it, counts as done.
TEST_F(KeyUpkeepSim, AMaskedUserFromOneHsmIsImportedIntoTheOthersUnderItsId) {
    constexpr std::uint32_t kId = 4242;
    ASSERT_TRUE(ctl_json(json{{"cmd", "add_user"},
                              {"name", "traveller"},
                              {"type", 1},
                              {"password", "travel-pw"},
                              {"id", kId}}
                             .dump())
                    .value("ok", false));
    auto balancer = std::make_unique<provider_orvo::test_support::SteeredBalancer>(
        std::make_shared<std::vector<std::string>>());
    auto* steer = balancer.get();
    auto officer_pool = pool_of(dir_, nullptr, std::move(balancer), {5});
    auto officer = session::make_core_session(
        session::RirazuSession::open(officer_pool, session::SessionType::ReadWrite));
    auto [name, password] = provider_orvo::test_support::read_pin(dir_ / "officer_pin");
    ASSERT_TRUE(run(officer->login(std::make_shared<provider_orvo::test_support::FixedStrategy>(
        Role::admin(), name, password))));

    ctl(R"({"cmd":"stats_reset"})");
    steer->steer_next_to(links_[0]->display());
    auto masked = run(officer->extract_masked_user("traveller", Role::crypto_user()));
    ASSERT_TRUE(masked) << masked.error().message();
    EXPECT_EQ(masked->user_id, kId);
    EXPECT_EQ(opcode_count(0, 0x81), 1);
    EXPECT_EQ(opcode_count(1, 0x81) + opcode_count(2, 0x81), 0);

    for (int i : {1, 2}) {
        ASSERT_TRUE(ctl_json(json{{"cmd", "remove_user"}, {"name", "traveller"}, {"hsm", i}}.dump())
                        .value("ok", false));
    }
    auto inserted = run(officer->insert_masked_user(*masked));
    ASSERT_TRUE(inserted) << inserted.error().message();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& link = links_[static_cast<std::size_t>(i)];
        auto handle = run(link->get_hsm_management_session_handle());
        ASSERT_TRUE(handle);
        auto users = run(session::list_users(link, *handle));
        ASSERT_TRUE(users) << users.error().message();
        const auto found = std::find_if(users->begin(), users->end(), [](const auto& user) {
            return user.username.view() == "traveller";
        });
        ASSERT_NE(found, users->end());
        EXPECT_EQ(found->user_id, kId);
    }
    auto user_pool = pool_of(dir_);
    auto user = session::make_core_session(
        session::RirazuSession::open(user_pool, session::SessionType::ReadWrite));
    EXPECT_TRUE(
        run(user->login_get_any_error(std::make_shared<provider_orvo::test_support::FixedStrategy>(
            Role::crypto_user(), "traveller", "travel-pw"))));
    EXPECT_TRUE(run(user->logout()));
    EXPECT_TRUE(run(officer->logout()));
    ctl_json(R"({"cmd":"remove_user","name":"traveller"})");
}

}  // namespace
