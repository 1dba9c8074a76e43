// The composite session over the cluster pool against simulated clusters. The shared cluster only
// sees logins with its own credentials, listings and digests; user creation, password changes,
// deletions and refused passwords run on a private cluster this program starts.
#include <provider_orvo/cluster/rirazu_connection.hpp>
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/digest.hpp>
#include <provider_orvo/session/server_key_cache.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/wire/pool_session_cluster.hpp>

#include <kestrion_core/session.hpp>

#include <nlohmann/json.hpp>
#include <orvo_marshaling/admin/user.hpp>
#include <orvo_marshaling/get_single_key_hash/get_single_key_hash.hpp>
#include <orvo_marshaling/key_mgmt/derive.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "session_sim_support.hpp"

namespace {

using provider_orvo::test_support::FixedStrategy;
using provider_orvo::test_support::pool_of;
using provider_orvo::test_support::PrivateSimCluster;
using provider_orvo::test_support::read_file;
using provider_orvo::test_support::read_pin;
using provider_orvo::test_support::run;

namespace fs = std::filesystem;
namespace ks = kestrion_core::session;
using kestrion_core::Role;
using kestrion_core::authentication_strategy::AuthenticationStrategy;
using kestrion_secret_alloc::SecretString;
using provider_orvo::session::RirazuSession;
using provider_orvo::session::SessionType;
using provider_orvo::test_support::SteeredBalancer;
using provider_orvo::wire::PoolSessionCluster;
using LoginVariant = ks::authentication::LoginError::Variant;

// A "name:password" file of the cluster directory as a credential source.
std::shared_ptr<AuthenticationStrategy> pin_strategy(const fs::path& file, Role role) {
    auto [name, password] = read_pin(file);
    return std::make_shared<FixedStrategy>(role, std::move(name), std::move(password));
}

std::shared_ptr<ks::Session> open_session(std::shared_ptr<PoolSessionCluster> cluster) {
    return provider_orvo::session::make_core_session(
        RirazuSession::open(std::move(cluster), SessionType::ReadWrite));
}

// Starts a SHA-256 digest into `holder`; the refusal's kind when it fails.
boost::asio::awaitable<std::optional<ks::digest::DigestError::Variant>> start_digest(
    std::shared_ptr<ks::Session> session,
    std::shared_ptr<provider_orvo::session::digest::DigestStreamHolder> holder) {
    auto streams = co_await session->create_digest(ks::digest::DigestMechanism::DigestSha256);
    if (!streams) co_return streams.error().variant();
    holder->streams.emplace(std::move(*streams));
    co_return std::nullopt;
}

const ks::user_management::User* find_user(const std::vector<ks::user_management::User>& users,
                                           const std::string& name) {
    for (const auto& user : users)
        if (user.username == name) return &user;
    return nullptr;
}

// ---------------------------------------------------------------- the shared cluster

TEST(SharedCluster, ProviderPinLogsInReportsTheSessionAndLogsOut) {
    const char* where = std::getenv("KESTRION_SIM_DIR");
    ASSERT_NE(where, nullptr);
    const fs::path dir(where);
    auto cluster = pool_of(dir);
    auto session = open_session(cluster);

    auto login = run(session->login_get_any_error(pin_strategy(dir / "pin", Role::crypto_user())));
    ASSERT_TRUE(login) << login.error().message();
    auto info = run(session->get_session_info());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_NE(info->session_handle, 0u);
    EXPECT_EQ(info->username, std::optional<std::string>("kestrion_cu"));
    EXPECT_EQ(info->role, std::optional<Role>(Role::crypto_user()));

    // Both users of the cluster, on every HSM, with their roles.
    auto users = run(session->list_users());
    ASSERT_TRUE(users) << users.error().message();
    const auto* cu = find_user(*users, "kestrion_cu");
    const auto* co = find_user(*users, "kestrion_co");
    ASSERT_TRUE(cu && co);
    EXPECT_EQ(cu->role, std::optional<Role>(Role::crypto_user()));
    EXPECT_EQ(co->role, std::optional<Role>(Role::admin()));
    EXPECT_FALSE(cu->missing_on_some_hsms);

    // A digest streamed in chunks equals OpenSSL's one-shot digest of the whole message.
    auto holder = std::make_shared<provider_orvo::session::digest::DigestStreamHolder>();
    ASSERT_EQ(run(start_digest(session, holder)), std::nullopt);
    const std::string message = "the quick brown fox";
    for (std::size_t at = 0; at < message.size(); at += 7) {
        const std::string part = message.substr(at, 7);
        ASSERT_TRUE(run(provider_orvo::session::digest::do_digest_update_operation(
            holder, std::vector<std::uint8_t>(part.begin(), part.end()))));
    }
    auto digest = run(provider_orvo::session::digest::do_digest_final_operation(holder));
    ASSERT_TRUE(digest);
    std::vector<std::uint8_t> expected(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), expected.data());
    EXPECT_EQ(*digest, expected);

    ASSERT_TRUE(run(session->logout()));
    auto again = run(session->logout());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "No valid login found to logout");
    EXPECT_EQ(run(start_digest(session, holder)),
              ks::digest::DigestError::Variant::UserNotLoggedIn);
}

// A re-login that always fails with missing credentials, which leaves the connection in
// FailedAuthentication.
struct RefusingUpdater final : provider_orvo::hsm_connection::state::UpdateHsmConnectionState {
    using UpdateError = provider_orvo::hsm_connection::error::UpdateHsmConnectionStateError;
    using CleanupError = provider_orvo::hsm_connection::error::CleanupHsmConnectionError;
    boost::asio::awaitable<std::expected<std::uint64_t, UpdateError>> update_hsm_connection_state(
        std::shared_ptr<provider_orvo::hsm_connection::hsm_connection_impl::HsmConnection>)
        override {
        co_return std::unexpected(UpdateError(UpdateError::Variant::MfaCredentials));
    }
    boost::asio::awaitable<std::uint64_t> credential_generation() override { co_return 0; }
    boost::asio::awaitable<std::expected<void, CleanupError>> cleanup_hsm_connection_state(
        std::shared_ptr<provider_orvo::hsm_connection::hsm_connection_impl::HsmConnection>)
        override {
        co_return std::expected<void, CleanupError>{};
    }
};

// Logout ends with a fresh link on every HSM, whatever its state: a healthy link is replaced too,
// and one left in FailedAuthentication comes back Ready.
TEST(SharedCluster, LogoutRebuildsEveryHsmLink) {
    using provider_orvo::hsm_connection::hsm_connection_impl::HsmConnection;
    using provider_orvo::hsm_connection::state::InternalStateDiscriminants;
    const char* where = std::getenv("KESTRION_SIM_DIR");
    ASSERT_NE(where, nullptr);
    const fs::path dir(where);
    auto cluster = pool_of(dir);
    auto session = open_session(cluster);
    ASSERT_TRUE(run(session->login(pin_strategy(dir / "pin", Role::crypto_user()))));

    struct Link {
        std::shared_ptr<HsmConnection> connection;
        // Held, so that a new link cannot take the freed address of the old one.
        std::shared_ptr<const void> link;
        std::uint32_t handle;
    };
    auto links = [&] {
        std::vector<Link> found;
        for (auto& [info, connection] : run(cluster->pool()->connections_snapshot())) {
            auto link = run(connection->hsm_connection_internal());
            auto handle = run(connection->get_hsm_management_session_handle());
            found.push_back({connection, link ? std::shared_ptr<const void>(*link) : nullptr,
                             handle ? *handle : 0});
        }
        std::sort(found.begin(), found.end(), [](const Link& a, const Link& b) {
            return a.connection->display() < b.connection->display();
        });
        return found;
    };
    // One HSM whose re-login on a new link was refused: it stays in FailedAuthentication. The
    // old link's end can start a reconnect of its own that wins the race for the new link (seen
    // on a loaded machine); the refused reconnect is then asked for again.
    {
        auto first = run(cluster->pool()->connections_snapshot()).begin()->second;
        auto refusing = std::make_shared<RefusingUpdater>();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            EXPECT_FALSE(run(first->reconnect(refusing)));
        } while (run(first->state()) != InternalStateDiscriminants::FailedAuthentication &&
                 std::chrono::steady_clock::now() < deadline);
        ASSERT_EQ(run(first->state()), InternalStateDiscriminants::FailedAuthentication);
    }
    const auto before = links();
    ASSERT_EQ(before.size(), 3u);

    ASSERT_TRUE(run(session->logout()));
    const auto after = links();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(after[i].connection->display());
        EXPECT_EQ(run(after[i].connection->state()), InternalStateDiscriminants::Ready);
        ASSERT_NE(after[i].link, nullptr);
        EXPECT_NE(after[i].link, before[i].link);
        EXPECT_NE(after[i].handle, before[i].handle);
    }
}

// The production mitigation: a session's persistent-key mitigation registers its waiter in the
// cluster's shared tracker, the request goes out on the HSM's cryptographic link, and the
// server's pushed answer (the 8-byte handle) reaches the pool's out-of-band task, which wakes
// that very waiter; ephemeral keys the session tracks get their operation tracker.
TEST(SharedCluster, SessionKeyMitigationUsesTheClusterRegistries) {
    using provider_orvo::object::key::HsmKey;
    const char* where = std::getenv("KESTRION_SIM_DIR");
    ASSERT_NE(where, nullptr);
    const fs::path dir(where);
    auto tracker = std::make_shared<
        provider_orvo::hsm_connection::mitigation_tracker::PersistentKeyMitigationTracker>();
    auto cluster = pool_of(dir, nullptr, nullptr, {}, tracker);
    EXPECT_EQ(cluster->shared_operations()->persistent, tracker);
    auto internal = provider_orvo::session::RirazuSessionInternal::new_(
        cluster, provider_orvo::session::SessionType::ReadWrite);
    auto mitigation = internal->key_mitigation();

    auto connection = run(cluster->pool()->connections_snapshot()).begin()->second;
    const auto node = connection->get_node_id();
    ASSERT_TRUE(node);
    constexpr std::uint64_t handle = 0x1234;
    const HsmKey key(
        provider_orvo::object::key::create_persistent_hsm_key(handle, std::nullopt, std::nullopt));
    key.persistent()->add_available_node(*node);
    ASSERT_TRUE(run(HsmKey::initiate_key_mitigation(key, mitigation, connection)));
    // The waiter ends with the server's answer, long before its 20-second limit.
    bool answered = false;
    for (int i = 0; i < 500 && !answered; ++i) {
        answered = !tracker->contains(handle, *node);
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(tracker->contains_handle(handle));

    // An ephemeral key the session tracks can be used under its operation tracker.
    const HsmKey ephemeral(
        provider_orvo::object::key::create_ephemeral_hsm_key(0x20001, connection, std::nullopt));
    EXPECT_FALSE(
        run(provider_orvo::object::key::detail::operation_tracker_for(ephemeral, mitigation)));
    run(internal->track_ephemeral_key(ephemeral));
    EXPECT_TRUE(
        run(provider_orvo::object::key::detail::operation_tracker_for(ephemeral, mitigation)));
}

// ---------------------------------------------------------------- a private cluster

class PrivateCluster : public PrivateSimCluster {
  protected:
    static void SetUpTestSuite() { start_cluster("KESTRION_SESSION_SIM_DIR"); }
};

TEST_F(PrivateCluster, UsersAreCreatedListedAcrossPagesChangedAndDeleted) {
    // Sessions hold their cluster weakly: the test keeps the pools.
    auto officer_pool = pool_of(dir_);
    auto officer = open_session(officer_pool);
    auto officer_login = run(officer->login(pin_strategy(dir_ / "officer_pin", Role::admin())));
    ASSERT_TRUE(officer_login) << officer_login.error().debug();

    // More users than one listing page holds (200 records).
    constexpr int kUsers = 205;
    for (int i = 0; i < kUsers; ++i) {
        auto created =
            run(officer->create_user(fmt::format("user{:03}", i), SecretString("first-pw"),
                                     Role::crypto_user(), std::nullopt));
        ASSERT_TRUE(created) << i << ": " << created.error().message();
    }
    auto duplicate = run(officer->create_user("user000", SecretString("first-pw"),
                                              Role::crypto_user(), std::nullopt));
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().variant(),
              ks::user_management::CreateUserError::Variant::DuplicateUser);
    auto other_role =
        run(officer->create_user("user001", SecretString("first-pw"), Role::admin(), std::nullopt));
    ASSERT_FALSE(other_role);
    EXPECT_EQ(other_role.error().variant(),
              ks::user_management::CreateUserError::Variant::RoleMismatch);

    auto users = run(officer->list_users());
    ASSERT_TRUE(users) << users.error().message();
    EXPECT_EQ(users->size(), static_cast<std::size_t>(kUsers) + 2);
    const auto* last = find_user(*users, fmt::format("user{:03}", kUsers - 1));
    ASSERT_NE(last, nullptr);
    EXPECT_FALSE(last->missing_on_some_hsms);
    EXPECT_EQ(last->role, std::optional<Role>(Role::crypto_user()));

    // The officer changes user000's password; the old one is refused on every HSM afterwards.
    ASSERT_TRUE(run(officer->modify_user("user000", SecretString("second-pw"), Role::crypto_user(),
                                         std::nullopt, std::nullopt, false)));
    auto wrong_role = run(officer->modify_user("user000", SecretString("third-pw"), Role::admin(),
                                               std::nullopt, std::nullopt, false));
    ASSERT_FALSE(wrong_role);
    EXPECT_EQ(wrong_role.error().variant(),
              ks::user_management::ModifyUserError::Variant::RoleMismatch);
    auto user_pool = pool_of(dir_);
    auto user = open_session(user_pool);
    struct Case {
        std::string password;
        Role role;
        std::optional<LoginVariant> refusal;
    };
    const Case logins[] = {
        {"first-pw", Role::crypto_user(), LoginVariant::IncorrectAuthenticationCredentials},
        {"second-pw", Role::admin(), LoginVariant::InvalidRole},
        {"second-pw", Role::crypto_user(), std::nullopt},
    };
    for (const auto& c : logins) {
        auto login =
            run(user->login(std::make_shared<FixedStrategy>(c.role, "user000", c.password)));
        if (c.refusal) {
            ASSERT_FALSE(login) << c.password;
            EXPECT_EQ(login.error().variant(), *c.refusal) << login.error().debug();
        } else {
            EXPECT_TRUE(login) << login.error().message();
        }
    }
    ASSERT_TRUE(run(user->logout()));

    // Deleting: the role must match; a deleted user is gone from every HSM.
    auto mismatch = run(officer->delete_user("user000", Role::admin(), std::nullopt));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().variant(),
              ks::user_management::DeleteUserError::Variant::RoleMismatch);
    for (int i = 0; i < kUsers; ++i) {
        auto deleted = run(
            officer->delete_user(fmt::format("user{:03}", i), Role::crypto_user(), std::nullopt));
        ASSERT_TRUE(deleted) << i << ": " << deleted.error().message();
    }
    auto gone = run(officer->delete_user("user000", Role::crypto_user(), std::nullopt));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().variant(),
              ks::user_management::DeleteUserError::Variant::UserDoesNotExist);
    users = run(officer->list_users());
    ASSERT_TRUE(users);
    EXPECT_EQ(users->size(), 2u);
    EXPECT_TRUE(run(officer->logout()));
}

// A send's builder: `make` turns the connection's cryptographic session handle into a request
// (or an error text); a failure is reported as an internal error of the list-users family.
template <class Make>
auto crypto_session_builder(Make make) {
    using kestrion_core::session::user_management::ListUsersError;
    using provider_orvo::session::cluster_view::ConnectionPtr;
    return [make](ConnectionPtr connection)
               -> boost::asio::awaitable<
                   std::expected<orvo_marshaling::common::HsmRequest, ListUsersError>> {
        auto handle = co_await connection->get_hsm_cryptographic_session_handle();
        if (!handle) {
            co_return std::unexpected(
                provider_orvo::session::errors::map_common_errors<ListUsersError>(
                    std::move(handle.error())));
        }
        auto request = make(*handle);
        if (!request) {
            co_return std::unexpected(ListUsersError(
                kestrion_core::CommonProviderError::internal_error(std::move(request.error()))));
        }
        co_return std::move(*request);
    };
}

// One list-users request through the session's send path on the cryptographic links: the
// answering HSM ("address:port"), or the error text.
boost::asio::awaitable<std::expected<std::string, std::string>> send_and_name_answerer(
    std::shared_ptr<RirazuSession> session) {
    using kestrion_core::session::user_management::ListUsersError;
    auto builder = crypto_session_builder([](std::uint32_t handle) {
        return orvo_marshaling::user::list_users::create_request(handle, 0);
    });
    auto sent = co_await session->internal()->send_to_any_connection_crypto_session<ListUsersError>(
        provider_orvo::session::AnyConnection{}, builder);
    if (!sent) co_return std::unexpected(sent.error().message());
    co_return sent->second->display();
}

// The same request: the error text, or nothing on success.
boost::asio::awaitable<std::optional<std::string>> send_once(
    std::shared_ptr<RirazuSession> session) {
    auto sent = co_await send_and_name_answerer(std::move(session));
    if (sent) co_return std::nullopt;
    co_return sent.error();
}

int e2e_requests() {
    int total = 0;
    for (int count : PrivateSimCluster::e2e_requests_per_hsm()) total += count;
    return total;
}

TEST_F(PrivateCluster, SendsAreRepeatedOnThrottlingOnly) {
    using namespace std::chrono_literals;
    auto pool = pool_of(
        dir_, std::make_unique<kestrion_provider_common::retry::standard::StandardRetry>(20ms, 4));
    auto session = RirazuSession::open(pool, SessionType::ReadWrite);
    struct Case {
        const char* fault;  // sent to every HSM before the send
        bool succeeds;
        int min_requests;
        int max_requests;
    };
    // Faults inside the end-to-end reply: every attempt reaches an HSM and is counted there.
    const Case cases[] = {
        {nullptr, true, 1, 1},
        // Throttled: tried again (on the HSM the balancer picks next) until one answers.
        {R"({"cmd":"fail","code":187,"count":1,"opcode":253,"layer":"inner"})", true, 2, 4},
        // Any other return code is the HSM's answer, for the caller to read: sent once.
        {R"({"cmd":"fail","code":129,"count":1,"opcode":253,"layer":"inner"})", true, 1, 1},
    };
    for (const auto& c : cases) {
        ctl(R"({"cmd":"clear_faults"})");
        if (c.fault) ctl(c.fault);
        const int before = e2e_requests();
        auto result = run(send_once(session));
        const int sent = e2e_requests() - before;
        EXPECT_EQ(!result.has_value(), c.succeeds)
            << (c.fault ? c.fault : "none") << ": " << result.value_or("");
        EXPECT_GE(sent, c.min_requests) << (c.fault ? c.fault : "none");
        EXPECT_LE(sent, c.max_requests) << (c.fault ? c.fault : "none");
    }
    ctl(R"({"cmd":"clear_faults"})");
}

// Error data points over every link of the pool.
boost::asio::awaitable<std::size_t> error_points(std::shared_ptr<PoolSessionCluster> cluster) {
    std::size_t total = 0;
    for (auto& [hsm, connection] : co_await cluster->pool()->connections_snapshot()) {
        auto metrics = co_await connection->metrics();
        if (metrics) total += co_await (*metrics)->error_count();
    }
    co_return total;
}

TEST_F(PrivateCluster, ALostLinkIsSentAgainOnAnotherHsm) {
    using namespace std::chrono_literals;
    auto choices = std::make_shared<std::vector<std::string>>();
    auto owned = std::make_unique<SteeredBalancer>(choices);
    SteeredBalancer* balancer = owned.get();
    auto pool = pool_of(
        dir_, std::make_unique<kestrion_provider_common::retry::standard::StandardRetry>(2ms, 4),
        std::move(owned));
    auto session = RirazuSession::open(pool, SessionType::ReadWrite);
    ctl(R"({"cmd":"clear_faults"})");
    ASSERT_TRUE(run(send_and_name_answerer(session)));

    // The first HSM closes the link halfway through its reply.
    const std::string first =
        "127.0.0.1:" +
        std::to_string(ctl_json(R"({"cmd":"status"})")["hsms"][0]["port"].get<int>());
    ctl(R"({"cmd":"drop_link","hsm":0,"count":1,"opcode":253})");
    choices->clear();
    balancer->steer_next_to(first);
    const auto before = e2e_requests_per_hsm();
    auto answer = run(send_and_name_answerer(session));
    const auto after = e2e_requests_per_hsm();
    ctl(R"({"cmd":"clear_faults"})");

    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(choices->size(), 2u);
    EXPECT_EQ((*choices)[0], first);
    EXPECT_NE(*answer, first);
    EXPECT_EQ((*choices)[1], *answer);
    ASSERT_EQ(before.size(), 3u);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_GE(after[0] - before[0], 1);  // the dropped attempt (and whatever reconnecting sends)
    EXPECT_EQ((after[1] - before[1]) + (after[2] - before[2]), 1);
}

// A retry goes to an HSM that has not yet throttled this request, even when the balancer would
// pick a throttling one again (it answers at once, so it looks idle); with every HSM throttling
// it falls back to all of them until the policy gives up.
TEST_F(PrivateCluster, AThrottledRequestIsRetriedOnAnotherHsm) {
    using namespace std::chrono_literals;
    const auto status = ctl_json(R"({"cmd":"status"})");
    std::vector<std::string> hsms;
    for (int i = 0; i < 3; ++i)
        hsms.push_back("127.0.0.1:" + std::to_string(status["hsms"][i]["port"].get<int>()));
    struct Case {
        std::vector<int> throttling;  // HSMs answering busy to every request
        std::size_t retries;
        std::vector<int> choices;  // the HSMs tried, in order
        bool succeeds;
    };
    const Case cases[] = {
        // Three attempts, as with the configured policy.
        {{1, 2}, 2, {1, 2, 0}, true},
        {{0, 1, 2}, 3, {1, 2, 0, 1}, false},
    };
    for (const auto& c : cases) {
        auto choices = std::make_shared<std::vector<std::string>>();
        auto owned = std::make_unique<SteeredBalancer>(choices);
        owned->always_prefer({hsms[1], hsms[2], hsms[0]});
        auto pool =
            pool_of(dir_,
                    std::make_unique<kestrion_provider_common::retry::standard::StandardRetry>(
                        2ms, c.retries),
                    std::move(owned));
        auto session = RirazuSession::open(pool, SessionType::ReadWrite);
        ctl(R"({"cmd":"clear_faults"})");
        for (int hsm : c.throttling)
            ctl(R"({"cmd":"throttle","hsm":)" + std::to_string(hsm) + R"(,"count":1000})");
        choices->clear();
        auto answer = run(send_and_name_answerer(session));
        ctl(R"({"cmd":"clear_faults"})");

        std::vector<std::string> expected;
        for (int hsm : c.choices) expected.push_back(hsms[hsm]);
        EXPECT_EQ(*choices, expected);
        ASSERT_EQ(answer.has_value(), c.succeeds) << (answer ? *answer : answer.error());
        if (c.succeeds) {
            EXPECT_EQ(*answer, hsms[0]);
        } else {
            EXPECT_NE(answer.error().find("could not queue"), std::string::npos) << answer.error();
        }
    }
}

TEST_F(PrivateCluster, ErrorMetricsMoveOnRetriesAndOnErrorsCausedByTheHsm) {
    using namespace std::chrono_literals;
    auto pool = pool_of(
        dir_, std::make_unique<kestrion_provider_common::retry::standard::StandardRetry>(2ms, 4));
    auto session = RirazuSession::open(pool, SessionType::ReadWrite);
    ctl(R"({"cmd":"clear_faults"})");
    ASSERT_EQ(run(send_once(session)), std::nullopt);

    struct Case {
        const char* fault;  // sent to every HSM before the send
        bool retried;
    };
    const Case cases[] = {
        {nullptr, false},
        // Every throttled attempt leaves one data point on the HSM that throttled.
        {R"({"cmd":"fail","code":187,"count":1,"opcode":253,"layer":"inner"})", true},
        // Not retried: the session's sending records nothing; the caller decides.
        {R"({"cmd":"fail","code":129,"count":1,"opcode":253,"layer":"inner"})", false},
    };
    for (const auto& c : cases) {
        const char* name = c.fault ? c.fault : "none";
        ctl(R"({"cmd":"clear_faults"})");
        if (c.fault) ctl(c.fault);
        const auto points = run(error_points(pool));
        const int requests = e2e_requests();
        EXPECT_EQ(run(send_once(session)), std::nullopt) << name;
        const int sent = e2e_requests() - requests;
        const auto new_points = run(error_points(pool)) - points;
        if (c.retried) {
            EXPECT_GE(sent, 2) << name;
            EXPECT_EQ(new_points, static_cast<std::size_t>(sent - 1)) << name;
        } else {
            EXPECT_EQ(sent, 1) << name;
            EXPECT_EQ(new_points, 0u) << name;
        }
    }
    ctl(R"({"cmd":"clear_faults"})");

    // An error reported back by an operation counts only when its cause lies with the HSM.
    auto connection = run(session->internal()->get_hsm_connection());
    ASSERT_TRUE(connection);
    using kestrion_core::session::user_management::ListUsersError;
    const struct {
        ListUsersError error;
        std::size_t new_points;
    } reported[] = {
        {ListUsersError(kestrion_core::CommonDeviceError(
             kestrion_core::CommonDeviceError::Variant::Disconnected)),
         1},
        {ListUsersError(
             kestrion_core::CommonProviderError::operation_not_implemented("list users")),
         0},
    };
    for (const auto& r : reported) {
        const auto before = run(error_points(pool));
        run(provider_orvo::session::update_connection_metrics_from_kestrion_inner_error(
            r.error, *connection));
        EXPECT_EQ(run(error_points(pool)) - before, r.new_points) << r.error.debug();
    }
}

TEST_F(PrivateCluster, AListingReachesEveryHsm) {
    auto pool = pool_of(dir_);
    auto session = open_session(pool);
    ctl(R"({"cmd":"clear_faults"})");
    const auto before = e2e_requests_per_hsm();
    auto users = run(session->list_users());
    ASSERT_TRUE(users) << users.error().message();
    const auto after = e2e_requests_per_hsm();
    ASSERT_EQ(before.size(), 3u);
    ASSERT_EQ(after.size(), 3u);
    for (std::size_t hsm = 0; hsm < after.size(); ++hsm)
        EXPECT_GE(after[hsm] - before[hsm], 1) << hsm;
}

// Logins the HSMs of the cluster have answered, accepted or refused.
int login_attempts() {
    const auto status = PrivateSimCluster::ctl_json(R"({"cmd":"status"})");
    int total = 0;
    if (status.is_object() && status.contains("hsms")) {
        for (const auto& hsm : status["hsms"])
            total += hsm.value("logins_ok", 0) + hsm.value("logins_failed", 0);
    }
    return total;
}

boost::asio::awaitable<void> store_credential(
    std::shared_ptr<PoolSessionCluster> cluster,
    provider_orvo::session::cluster_view::UserCredential credential) {
    auto& stored = cluster->stored_credential();
    auto guard = co_await stored.lock.write();
    stored.credential = std::move(credential);
}

TEST_F(PrivateCluster, AFreshLinkIsLoggedInAgainUnlessTheLoginNeedsASecondFactor) {
    using provider_orvo::connection::state_updater::StateUpdater;
    using UpdateVariant =
        provider_orvo::hsm_connection::state::UpdateHsmConnectionStateError::Variant;
    auto cluster = pool_of(dir_);
    auto updater = StateUpdater::new_();
    updater->attach(cluster, true);
    auto connections = run(cluster->pool()->connections_snapshot());
    ASSERT_FALSE(connections.empty());
    auto connection = connections.begin()->second;

    std::string pin = read_file(dir_ / "pin");
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
    const auto colon = pin.find(':');
    auto username = orvo_api_sys::Username::try_from(pin.substr(0, colon));
    ASSERT_TRUE(username);
    const kestrion_core::authentication_strategy::mfa::MfaStrategy signer =
        [](kestrion_core::authentication_strategy::mfa::UnsignedTokenData)
        -> kestrion_core::Pending<kestrion_core::authentication_strategy::mfa::UserUpdateData,
                                  kestrion_core::authentication_strategy::mfa::TokenSignError> {
        co_return std::unexpected(kestrion_core::authentication_strategy::mfa::TokenSignError(
            kestrion_core::authentication_strategy::mfa::TokenSignError::Variant::
                MissingSignedToken));
    };
    struct Case {
        bool second_factor;
        std::optional<UpdateVariant> refusal;
        int logins;  // login requests the HSM sees
    };
    // A second factor needs its user, who is not there when a link is repaired: nothing is sent.
    const Case cases[] = {{false, std::nullopt, 1}, {true, UpdateVariant::MfaCredentials, 0}};
    for (const auto& c : cases) {
        provider_orvo::session::cluster_view::UserCredential credential;
        credential.password = SecretString(pin.substr(colon + 1));
        credential.user_type = 1;
        credential.username = *username;
        if (c.second_factor) credential.mfa = signer;
        run(store_credential(cluster, std::move(credential)));
        const int before = login_attempts();
        auto updated = run(updater->update_hsm_connection_state(connection));
        EXPECT_EQ(login_attempts() - before, c.logins) << c.second_factor;
        if (c.refusal) {
            ASSERT_FALSE(updated);
            EXPECT_EQ(updated.error().variant(), *c.refusal);
        } else {
            EXPECT_TRUE(updated) << updated.error().debug();
        }
    }
}

// Logins HSM `hsm` has accepted.
int logins_accepted(int hsm) {
    const auto status = PrivateSimCluster::ctl_json(R"({"cmd":"status"})");
    if (!status.is_object() || !status.contains("hsms")) return -1;
    return status["hsms"][hsm].value("logins_ok", 0);
}

// An HSM still connecting when the pool comes back, and so when the user logs in, is logged in
// as it joins: the requests it answers afterwards find the user's login.
TEST_F(PrivateCluster, AnHsmThatJoinsAfterTheLoginIsLoggedInAsItJoins) {
    constexpr int late = 2;
    const int before = logins_accepted(late);
    // Its first version answer is held long enough that the pool starts with the other two even on
    // a loaded machine.
    ctl(R"({"cmd":"delay","hsm":2,"msg_type":10,"ms":8000,"count":1})");
    auto cluster = pool_of(dir_);
    auto session = open_session(cluster);
    auto login = run(session->login(pin_strategy(dir_ / "pin", Role::crypto_user())));
    ASSERT_TRUE(login) << login.error().debug();
    ASSERT_EQ(logins_accepted(late), before) << "the HSM joined before the login";
    bool joined = false;
    for (int i = 0; i < 6000 && !joined; ++i) {
        joined = run(cluster->pool()->get_hsm_connections()).size() == 3;
        if (!joined) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(joined);
    EXPECT_EQ(logins_accepted(late), before + 1);
    EXPECT_TRUE(run(session->logout()));
}
}  // namespace

namespace {

// The session's connections in connection order, as simulator HSM indexes.
std::vector<int> connection_order(const std::shared_ptr<RirazuSession>& session) {
    auto connections = run(session->internal()->get_hsm_connections());
    std::vector<int> order;
    if (connections) {
        for (const auto& connection : *connections)
            order.push_back(PrivateSimCluster::hsm_index(connection->port()));
    }
    return order;
}

provider_orvo::session::cluster_view::UserCredential pin_credential(const fs::path& file) {
    std::string pin = read_file(file);
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
    const auto colon = pin.find(':');
    provider_orvo::session::cluster_view::UserCredential credential;
    credential.password = SecretString(pin.substr(colon + 1));
    credential.user_type = 1;
    credential.username = *orvo_api_sys::Username::try_from(pin.substr(0, colon));
    return credential;
}

}  // namespace

TEST_F(PrivateCluster, AFanOutKeepsConnectionOrderWhenTheFirstHsmAnswersLast) {
    auto pool = pool_of(dir_);
    auto session = RirazuSession::open(pool, SessionType::ReadWrite);
    const auto order = connection_order(session);
    ASSERT_EQ(order.size(), 3u);
    ASSERT_TRUE(order[0] >= 0 && order[2] >= 0);
    ctl(R"({"cmd":"clear_faults"})");
    // The first HSM refuses the password and its answer is held back; the last refuses at once
    // with another code, so its answer arrives first. The middle one accepts.
    ctl(fmt::format(R"({{"cmd":"fail","hsm":{},"code":163,"count":1,"opcode":13,"layer":"inner"}})",
                    order[0]));
    ctl(fmt::format(R"({{"cmd":"delay","hsm":{},"ms":300,"count":1,"opcode":13}})", order[0]));
    ctl(fmt::format(R"({{"cmd":"fail","hsm":{},"code":159,"count":1,"opcode":13,"layer":"inner"}})",
                    order[2]));
    auto login = run(session->login_get_any_error(pin_credential(dir_ / "pin")));
    ctl(R"({"cmd":"clear_faults"})");
    ASSERT_FALSE(login);
    const auto* failure = std::get_if<provider_orvo::session::ClusterLoginFailure>(&login.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->failed, 2u);
    EXPECT_EQ(failure->total, 3u);
    // The first failure in connection order, not in order of arrival.
    EXPECT_EQ(failure->error.variant(), LoginVariant::IncorrectAuthenticationCredentials)
        << failure->error.debug();
    EXPECT_TRUE(run(session->logout()));
}

// ---------------------------------------------------------------- the server key cache

namespace {

// The key-cache messages one HSM of the cluster has recorded, oldest first.
nlohmann::json key_cache_records(int hsm) {
    const auto answer =
        PrivateSimCluster::ctl_json(R"({"cmd":"key_cache","hsm":)" + std::to_string(hsm) + "}");
    if (!answer.is_object() || !answer.contains("records")) return nlohmann::json::array();
    return answer["records"];
}

}  // namespace

TEST_F(PrivateCluster, KeyCacheMessagesCarryTheHandleAndNodesAsTheServerExpects) {
    using namespace std::chrono_literals;
    using provider_orvo::session::server_key_cache::ServerKeyAdditionError;
    using provider_orvo::session::server_key_cache::ServerKeyOpDoneError;
    using provider_orvo::session::server_key_cache::UpdateServerKeyCacheImpl;
    auto cluster = pool_of(dir_);
    auto connections = run(cluster->pool()->connections_snapshot());
    ASSERT_FALSE(connections.empty());
    auto connection = connections.begin()->second;
    const int hsm = hsm_index(connection->hsm_info().port());
    ASSERT_GE(hsm, 0);
    const UpdateServerKeyCacheImpl cache;
    const auto recorded = [&] { return key_cache_records(hsm).size(); };

    // More node ids than the record has slots: refused before anything is sent.
    std::vector<std::uint32_t> nodes(33);
    for (std::uint32_t i = 0; i < nodes.size(); ++i) nodes[i] = i;
    const auto before = recorded();
    auto refused = run(cache.add_key_to_server_cache(connection, 0x0102030405060708, nodes, 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), ServerKeyAdditionError::Variant::Request);
    EXPECT_EQ(refused.error().message(), "Invalid parameters supplied to the key cache request.");
    EXPECT_EQ(recorded(), before);

    // 32 ids fit; the handle goes into the record as the caller gave it.
    nodes.pop_back();
    ASSERT_TRUE(run(cache.add_key_to_server_cache(connection, 0x0102030405060708, nodes, 2)));
    auto records = key_cache_records(hsm);
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back()["msg_type"], 4);
    EXPECT_EQ(records.back()["opcode"], 0x45);
    EXPECT_EQ(records.back()["link"], "cryptographic");
    EXPECT_EQ(records.back()["cache_operation"], 1);
    EXPECT_EQ(records.back()["key_handle"], 0x0102030405060708u);
    EXPECT_EQ(records.back()["nodes"].size(), 32u);

    // A tombstone names the key by its handle in big-endian order; a node id of 32 or more has
    // no slot.
    const provider_orvo::object::key::HsmKey key(
        provider_orvo::object::key::create_persistent_hsm_key(0x1122334455667788, std::nullopt,
                                                              std::nullopt));
    ASSERT_TRUE(run(cache.mark_key_as_tombstoned_in_server_cache(connection, key, {3, 40})));
    records = key_cache_records(hsm);
    ASSERT_EQ(records.size(), before + 2);
    EXPECT_EQ(records.back()["msg_type"], 7);
    EXPECT_EQ(records.back()["opcode"], 0x2D);
    EXPECT_EQ(records.back()["cache_operation"], 2);
    EXPECT_EQ(records.back()["payload"].get<std::string>().substr(0, 16), "1122334455667788");
    EXPECT_EQ(records.back()["nodes"], nlohmann::json::array({3}));

    // The operation-done notice is never answered: the call returns once it is handed over, and
    // the server records it afterwards.
    ASSERT_TRUE(run(cache.mark_key_op_done_in_server(connection)));
    for (int i = 0; i < 500 && recorded() < before + 3; ++i) std::this_thread::sleep_for(10ms);
    records = key_cache_records(hsm);
    ASSERT_EQ(records.size(), before + 3);
    EXPECT_EQ(records.back()["msg_type"], 19);

    // Without a link the notice fails with the connection's error and nothing is sent.
    run(connection->to_disconnected({}));
    auto lost = run(cache.mark_key_op_done_in_server(connection));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().variant(), ServerKeyOpDoneError::Variant::Connection);
    EXPECT_EQ(lost.error().message(), "HSM is disconnected");
    EXPECT_EQ(recorded(), before + 3);
}

TEST_F(PrivateCluster, ALinkDroppedByItsHsmConnectionUnbindsTheEphemeralKeysOnThatHsm) {
    using provider_orvo::connection::state_updater::StateUpdater;
    using provider_orvo::object::key::HsmKey;
    using provider_orvo::session::GetHsmConnectionError;
    auto cluster = pool_of(dir_);
    auto updater = StateUpdater::new_();
    updater->attach(cluster, true);
    auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
    auto internal = session->internal();
    auto connections = run(cluster->pool()->connections_snapshot());
    ASSERT_GE(connections.size(), 2u);
    auto lost = connections.begin()->second;
    auto kept = std::next(connections.begin())->second;
    const HsmKey on_lost(
        provider_orvo::object::key::create_ephemeral_hsm_key(0x20001, lost, std::nullopt));
    const HsmKey on_kept(
        provider_orvo::object::key::create_ephemeral_hsm_key(0x20002, kept, std::nullopt));
    run(internal->track_ephemeral_key(on_lost));
    run(internal->track_ephemeral_key(on_kept));
    auto before = run(internal->get_hsm_connection_for_key(on_lost));
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_EQ((*before)->display(), lost->display());

    // The connection's own teardown asks the cluster to clean up after it.
    run(lost->to_disconnected(updater));
    EXPECT_FALSE(on_lost.ephemeral()->hsm_connection());
    EXPECT_EQ(run(internal->get_hsm_connection_for_key(on_lost)).error().variant(),
              GetHsmConnectionError::Variant::NoMatchingHsmFound);
    auto other = run(internal->get_hsm_connection_for_key(on_kept));
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ((*other)->display(), kept->display());
}

// ---------------------------------------------------------------- masked users

TEST_F(PrivateCluster, AMaskedUserIsExtractedWhereConsistentAndInsertedHsmByHsm) {
    using ExtractVariant = ks::user_management::ExtractMaskedUserError::Variant;
    using InsertVariant = ks::user_management::InsertMaskedUserError::Variant;
    constexpr std::uint8_t kInsertMaskedUserObject = 5;
    ASSERT_EQ(ctl_json(R"({"cmd":"add_user","name":"masked_u","type":1,"password":"masked-pw"})")
                  .value("ok", false),
              true);
    auto pool = pool_of(dir_, nullptr, nullptr, {kInsertMaskedUserObject});
    auto officer = open_session(pool);
    ASSERT_TRUE(run(officer->login(pin_strategy(dir_ / "officer_pin", Role::admin()))));

    auto masked = run(officer->extract_masked_user("masked_u", Role::crypto_user()));
    ASSERT_TRUE(masked) << masked.error().message();
    EXPECT_FALSE(masked->masked_user.empty());
    EXPECT_NE(masked->user_id, 0u);

    struct Case {
        const char* name;
        Role role;
        ExtractVariant refusal;
    };
    const Case refusals[] = {
        {"masked_u", Role::admin(), ExtractVariant::RoleMismatch},
        {"nobody_here", Role::crypto_user(), ExtractVariant::UserDoesNotExist},
        // Names are matched byte for byte: another letter case is another name.
        {"Masked_U", Role::crypto_user(), ExtractVariant::UserDoesNotExist},
    };
    for (const auto& c : refusals) {
        auto refused = run(officer->extract_masked_user(c.name, c.role));
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().variant(), c.refusal) << refused.error().debug();
    }

    // Gone from one HSM: the user is inconsistent, found so before its role is compared.
    ASSERT_EQ(ctl_json(R"({"cmd":"remove_user","name":"masked_u","hsm":1})").value("ok", false),
              true);
    auto inconsistent = run(officer->extract_masked_user("masked_u", Role::admin()));
    ASSERT_FALSE(inconsistent);
    EXPECT_EQ(inconsistent.error().variant(), ExtractVariant::UserInconsistent);

    // Inserting puts it back where it is missing; the HSMs that still hold it as exported count
    // as successes. The user logs in everywhere with its old password.
    ASSERT_TRUE(run(officer->insert_masked_user(*masked)));
    auto users = run(officer->list_users());
    ASSERT_TRUE(users);
    const auto* back = find_user(*users, "masked_u");
    ASSERT_NE(back, nullptr);
    EXPECT_FALSE(back->missing_on_some_hsms);
    auto user_pool = pool_of(dir_);
    auto user = RirazuSession::open(user_pool, SessionType::ReadWrite);
    provider_orvo::session::cluster_view::UserCredential credential;
    credential.password = SecretString("masked-pw");
    credential.user_type = 1;
    credential.username = *orvo_api_sys::Username::try_from("masked_u");
    EXPECT_TRUE(run(user->login_get_any_error(std::move(credential))));
    EXPECT_TRUE(run(user->logout()));

    // One HSM holds the name with another role: that HSM fails, the others keep the user.
    ASSERT_EQ(ctl_json(R"({"cmd":"remove_user","name":"masked_u","hsm":1})").value("ok", false),
              true);
    ASSERT_EQ(ctl_json(R"({"cmd":"add_user","name":"masked_u","type":2,"password":"x","hsm":1})")
                  .value("ok", false),
              true);
    auto partial = run(officer->insert_masked_user(*masked));
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().variant(), InsertVariant::PartialFailure);
    EXPECT_EQ(partial.error().message(), "Insert masked user failed on 1 of 3 connections");

    // Refused before any HSM is asked: a read-only session (nobody logged in there), and a
    // cluster that does not allow the operation.
    auto read_only =
        provider_orvo::session::make_core_session(RirazuSession::open(pool, SessionType::ReadOnly));
    auto refused = run(read_only->insert_masked_user(*masked));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), InsertVariant::Session);
    EXPECT_EQ(refused.error().message(), "A write operation was attempted on a read-only session");
    auto plain_pool = pool_of(dir_);
    refused = run(open_session(plain_pool)->insert_masked_user(*masked));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), InsertVariant::Provider);
    EXPECT_EQ(refused.error().message(),
              "The following operation is not implemented: insert masked user.");

    ctl_json(R"({"cmd":"remove_user","name":"masked_u"})");
    EXPECT_TRUE(run(officer->logout()));
}

namespace {

namespace derive = orvo_marshaling::key_mgmt::derive;
using kestrion_core::objects::Attribute;
using kestrion_core::objects::KeyType;
using kestrion_core::objects::ObjectClass;
using kestrion_core::objects::attributes::Kind;
using DeriveBytes = std::vector<std::uint8_t>;

// Derives an AES-256 key from `base` with SP 800-108 (HMAC-SHA-256, 32-bit counter before the
// fixed input) on any HSM, then reads the new key's hash on that same HSM.
boost::asio::awaitable<std::expected<orvo_marshaling::get_single_key_hash::KeyHash, std::string>>
derive_and_hash(std::shared_ptr<RirazuSession> session, std::uint64_t base, DeriveBytes label,
                DeriveBytes context) {
    using kestrion_core::session::user_management::ListUsersError;
    using provider_orvo::session::cluster_view::ConnectionPtr;
    auto builder = crypto_session_builder([&](std::uint32_t handle) {
        return derive::sp800_108_key_derivation::OrvoSp800_108KeyDerivation::create_request(
            handle, base, orvo_api_sys::KdfPrf::hmac(kestrion_core::HashAlgorithm::Sha256),
            derive::sp800_108_key_derivation::Sp800_108Parameters{label, context, 32, 32, false},
            {Attribute(Kind::ObjectClass, ObjectClass::SecretKey),
             Attribute(Kind::KeyType, KeyType::Aes), Attribute::number(Kind::Size, 32),
             Attribute(Kind::Token, false)},
            {});
    });
    auto sent = co_await session->internal()->send_to_any_connection_crypto_session<ListUsersError>(
        provider_orvo::session::AnyConnection{}, builder);
    if (!sent) co_return std::unexpected(sent.error().message());
    auto derived = derive::sp800_108_key_derivation::OrvoSp800_108KeyDerivation::process_response(
        std::move(sent->first));
    if (!derived) co_return std::unexpected(derived.error().message());
    const ConnectionPtr& connection = sent->second;
    auto handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!handle) co_return std::unexpected(handle.error().message());
    auto hash_request =
        orvo_marshaling::get_single_key_hash::create_get_single_key_hash_request(*handle, *derived);
    if (!hash_request) co_return std::unexpected(hash_request.error().message());
    auto answer = co_await connection->send_to_cryptographic_e2e_no_retry(std::move(*hash_request));
    if (!answer) co_return std::unexpected(answer.error().message());
    auto hash = orvo_marshaling::get_single_key_hash::process_get_single_key_hash_response(
        std::move(*answer));
    if (!hash) co_return std::unexpected(hash.error().message());
    co_return *hash;
}

TEST_F(PrivateCluster, AKeyDerivedBySp800_108OnTheHsmHashesLikeTheSoftwareDerivation) {
    const std::string hex(64, '5');  // 32 bytes of 0x55
    const auto made = ctl_json(
        R"({"cmd":"create_secret_key","type":"generic-secret","name":"derive_base","value":")" +
        hex + R"("})");
    ASSERT_TRUE(made.value("ok", false)) << made.dump();
    const std::uint64_t base = made["handle"];

    auto pool = pool_of(dir_);
    auto session = RirazuSession::open(pool, SessionType::ReadWrite);
    auto core = provider_orvo::session::make_core_session(session);
    ASSERT_TRUE(provider_orvo::test_support::login_crypto_user(*core, dir_));

    const DeriveBytes label = {'k', 'e', 'y'};
    const DeriveBytes context = {'c', 't', 'x', '1'};
    auto hash = run(derive_and_hash(session, base, label, context));
    ASSERT_TRUE(hash) << hash.error();

    // Software: one block, HMAC-SHA-256(base, [1]32 || label || 00 || context || [256]32).
    DeriveBytes input = {0, 0, 0, 1};
    input.insert(input.end(), label.begin(), label.end());
    input.push_back(0);
    input.insert(input.end(), context.begin(), context.end());
    input.insert(input.end(), {0, 0, 1, 0});
    const DeriveBytes secret(32, 0x55);
    DeriveBytes key(32);
    std::size_t key_length = 0;
    ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                        input.data(), input.size(), key.data(), key.size(), &key_length),
              nullptr);
    std::array<std::uint8_t, 32> expected{};
    SHA256(key.data(), key.size(), expected.data());
    EXPECT_EQ(*hash, expected);
}

}  // namespace
