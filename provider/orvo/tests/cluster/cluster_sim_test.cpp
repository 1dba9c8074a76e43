// The pool against a private simulated cluster of three HSMs: connect, membership pushes, the
// monitor following a stopped and restarted HSM, the one-HSM minimum, and the cluster
// connection logging a restarted HSM in again.
#include <provider_orvo/cluster/connection_pool.hpp>
#include <provider_orvo/cluster/rirazu_connection.hpp>
#include <provider_orvo/factory.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_sdk_common/authentication/authentication_strategy.hpp>

#include <kestrion_sdk_common/event_loop.hpp>
#include <kestrion_sdk_common/timer_settings.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include "../sim_support.hpp"

// Starts one simulator process for the whole test program, reads the ports of its HSMs from a file
// and steers it with one-shot control commands, while the tests build pools against those ports
// and poll until a pool shows the expected picture. SetUp fills the static members first; the
// helpers that build settings or send commands need them. The HSMs are shared by the tests, so a
// test that stops one starts it again and waits until it is healthy before it ends.
extern char** environ;

namespace {

using provider_orvo::test_support::closed_port;
using provider_orvo::test_support::read_file;
using provider_orvo::test_support::run;

namespace fs = std::filesystem;
using json = nlohmann::json;
using provider_orvo::connection::connection_pool::ConnectionPool;
using provider_orvo::connection::connection_pool::HsmInfo;
using provider_orvo::connection::connection_pool::PoolSettings;
using provider_orvo::hsm_connection::hsm_connection_impl::HsmConnection;
using provider_orvo::hsm_connection::hsm_connection_internal::NetworkData;
namespace event_loop = kestrion_sdk_common::event_loop;

// Registered as a global environment: gtest owns the object, calls SetUp before the first test and
// TearDown after the last. The members are static so that free helpers such as settings() reach
// them without an instance.
class SimCluster : public ::testing::Environment {
  public:
    static inline fs::path dir;
    // A port's position is the number the control commands use for that HSM: tests that connect
    // only to ports[0] receive what is pushed to HSM 0.
    static inline std::vector<std::uint16_t> ports;
    static inline std::string sim;

    void SetUp() override {
        const char* binary = std::getenv("KESTRION_HSM_SIM");
        const char* where = std::getenv("KESTRION_CLUSTER_TEST_DIR");
        // The null check comes before the assignments below, because a std::string or path must
        // not be built from a null pointer.
        ASSERT_TRUE(binary && where)
            << "KESTRION_HSM_SIM and KESTRION_CLUSTER_TEST_DIR must be set";
        sim = binary;
        dir = where;
        fs::create_directories(dir);
        // A marker left by an earlier run would end the wait below at once, and the port file
        // could then be read before the new process has written it.
        fs::remove(dir / "ready");
        std::vector<std::string> argv{sim, "serve", "--dir", dir.string(), "--hsms", "3"};
        // posix_spawn wants an array of char* that ends with a null pointer. The array only points
        // into the strings of argv, so argv must stay alive and unchanged until the call returns.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ), 0);
        // At most 400 pauses of 25 ms, about ten seconds; the assertion after the loop tells a
        // started simulator from a wait that ran out.
        for (int i = 0; i < 400 && !fs::exists(dir / "ready"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_TRUE(fs::exists(dir / "ready")) << "simulator did not start";
        std::ifstream f(dir / "ports");
        // Extraction stops at the end of the file or at the first text that is no number, so a
        // short or damaged list shows up in the size check.
        for (unsigned p; f >> p;) ports.push_back(static_cast<std::uint16_t>(p));
        ASSERT_EQ(ports.size(), 3u);

        kestrion_sdk_common::TimerSettings timers;
        // Short periods let a stopped or restarted HSM be noticed well within the ten seconds
        // eventually() allows. They are in place before the runtime starts and before a pool is
        // built.
        timers.connect_attempt_timeout = std::chrono::seconds(2);
        timers.connect_retry_base_delay = std::chrono::milliseconds(10);
        timers.monitor_period = std::chrono::milliseconds(200);
        timers.keep_alive_period = std::chrono::milliseconds(200);
        timers.retry_delay = std::chrono::milliseconds(20);
        kestrion_sdk_common::set_timer_settings(timers);
        ASSERT_TRUE(event_loop::initialize_runtime());
    }

    void TearDown() override {
        event_loop::finalize_runtime();
        // pid_ is still -1 when SetUp gave up before the spawn. There is nothing to shut down
        // then, and waitpid with -1 would wait for any child.
        if (pid_ > 0) {
            ctl(R"({"cmd":"shutdown"})");
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // Runs the simulator program a second time, as a client, and returns what it prints. The
    // single quotes carry the JSON's double quotes through the shell unchanged, so neither the
    // paths nor the command may contain a single quote.
    static json ctl(const std::string& command) {
        std::string line = "'" + sim + "' ctl '" + dir.string() + "' '" + command + "'";
        std::string out;
        if (FILE* pipe = ::popen(line.c_str(), "r")) {
            char buffer[4096];
            while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
                out.append(buffer, n);
            ::pclose(pipe);
        }
        // With exceptions switched off, empty or broken output gives a discarded value instead of
        // a throw; logins_per_hsm() recognises it with is_object() and asks again.
        return json::parse(out, nullptr, false);
    }

  private:
    pid_t pid_ = -1;
};

::testing::Environment* const sim_env = ::testing::AddGlobalTestEnvironment(new SimCluster);

// Zone and node identifier start unset, so an identifier found later must have come from the
// cluster.
HsmInfo hsm(std::uint16_t port) {
    return HsmInfo("127.0.0.1", port, std::nullopt, std::nullopt, true);
}

// An absent `validate` is handed on as absent, which is not the same as false: the pool then
// applies its own default.
PoolSettings settings(std::optional<std::string> cluster_info_file = std::nullopt,
                      std::optional<bool> validate = std::nullopt) {
    PoolSettings s;
    s.authentication_data = provider_orvo::test_support::sim_authentication(SimCluster::dir);
    s.network_data = std::make_shared<NetworkData>();
    s.client_execution_timeout = std::chrono::seconds(5);
    s.cluster_info_file = std::move(cluster_info_file);
    s.validate_cluster_connection_at_init = validate;
    return s;
}

// The default argument is evaluated at each call, so it sees the directory SetUp stored. A failed
// creation is thrown with its message, which fails the test at that point.
std::shared_ptr<ConnectionPool> build(std::vector<HsmInfo> hsms, PoolSettings s = settings()) {
    auto pool = run(ConnectionPool::new_(std::move(hsms), std::move(s)));
    if (!pool) throw std::runtime_error(pool.error().message());
    return *pool;
}

std::size_t healthy_count(const std::shared_ptr<ConnectionPool>& pool) {
    return run(pool->get_hsm_connections()).size();
}

// Polls with short pauses; gives up after about ten seconds.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the final pause, so a condition that came true during it still counts.
    return condition();
}

// The answer only tells how the command went. The pool learns of the push later, so callers wait
// for its effect with eventually().
std::string push(int hsm_index, int version) {
    return SimCluster::ctl(
               json{{"cmd", "push_cluster_info"}, {"hsm", hsm_index}, {"version", version}}.dump())
        .dump();
}

TEST(ClusterPool, ConnectsAllConfiguredHsmsAndListsThemHealthy) {
    auto pool =
        build({hsm(SimCluster::ports[0]), hsm(SimCluster::ports[1]), hsm(SimCluster::ports[2])});
    // A connect still running at the start's time limit (a slow, sanitized build) finishes under
    // the monitor.
    EXPECT_TRUE(eventually([&] { return healthy_count(pool) == 3u; })) << healthy_count(pool);
    // The snapshot also lists connections that are not healthy; MinimumOfOneHsmUnlessSwitchedOff
    // gets two from it while no HSM is reachable.
    EXPECT_EQ(run(pool->connections_snapshot()).size(), 3u);
    // The connect learnt the node identifiers the HSMs report.
    for (auto& connection : run(pool->get_hsm_connections())) {
        EXPECT_TRUE(connection->get_node_id().has_value());
    }
}

TEST(ClusterPool, LearnsPeersFromPushedClusterInformationAndWritesTheFile) {
    const auto file = (SimCluster::dir / "pushed-cluster-info.json").string();
    fs::remove(file);
    auto pool = build({hsm(SimCluster::ports[0])}, settings(file));
    // Only one HSM is configured, so the two that appear after the push were learnt from the
    // message.
    ASSERT_EQ(healthy_count(pool), 1u);
    push(0, 100);
    ASSERT_TRUE(eventually([&] { return pool->cluster_version() == 100u; }));
    EXPECT_TRUE(eventually([&] { return healthy_count(pool) == 3u; }));
    // The version, the new connections and the file become visible at different moments, so each
    // is awaited on its own before it is read.
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
    auto doc = json::parse(read_file(file));
    EXPECT_EQ(doc["version"], 100);
    std::size_t servers = 0;
    for (const auto& zone : doc["servers"]["zones"]) servers += zone["server_list"].size();
    EXPECT_EQ(servers, 3u);
}

TEST(ClusterPool, NewestVersionWinsWhateverTheArrivalOrder) {
    const auto file = (SimCluster::dir / "ordered-cluster-info.json").string();
    // The first pair arrives newest first and must settle on 205; the second arrives in rising
    // order and must settle on 307.
    for (auto [first, second] : {std::pair{205, 204}, std::pair{306, 307}}) {
        fs::remove(file);
        auto pool = build({hsm(SimCluster::ports[0])}, settings(file));
        push(0, first);
        // The second version is pushed only after the first has been taken over, which fixes the
        // order of arrival.
        ASSERT_TRUE(eventually(
            [&] { return pool->cluster_version() == static_cast<std::uint32_t>(first); }));
        push(0, second);
        const auto newest = static_cast<std::uint32_t>(std::max(first, second));
        ASSERT_TRUE(eventually([&] { return pool->cluster_version() == newest; }));
        ASSERT_TRUE(eventually([&] {
            return fs::exists(file) &&
                   json::parse(read_file(file), nullptr, false)["version"] == newest;
        }));
        // A stale message arriving last changes nothing.
        push(0, static_cast<int>(newest) - 2);
        // Nothing observable happens when a message is ignored, so a fixed pause gives it time to
        // arrive. The late versions are 203 and 305.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(pool->cluster_version(), newest);
        EXPECT_EQ(json::parse(read_file(file))["version"], newest);
        EXPECT_EQ(run(pool->connections_snapshot()).size(), 3u);
    }
}

TEST(ClusterPool, MonitorFollowsAStoppedAndRestartedHsm) {
    auto pool =
        build({hsm(SimCluster::ports[0]), hsm(SimCluster::ports[1]), hsm(SimCluster::ports[2])});
    // All three must be healthy first, or a count of 2 could come from an HSM that had never
    // connected.
    ASSERT_EQ(healthy_count(pool), 3u);
    SimCluster::ctl(R"({"cmd":"stop_hsm","hsm":1})");
    EXPECT_TRUE(eventually([&] { return healthy_count(pool) == 2u; }));
    SimCluster::ctl(R"({"cmd":"start_hsm","hsm":1})");
    EXPECT_TRUE(eventually([&] { return healthy_count(pool) == 3u; }));
}

TEST(ClusterPool, MinimumOfOneHsmUnlessSwitchedOff) {
    const std::vector<HsmInfo> unreachable{hsm(closed_port()), hsm(closed_port())};
    for (std::optional<bool> validate : {std::optional<bool>{}, std::optional<bool>{true}}) {
        auto pool = run(ConnectionPool::new_(unreachable, settings(std::nullopt, validate)));
        ASSERT_FALSE(pool);
        EXPECT_EQ(pool.error().variant(),
                  provider_orvo::connection::connection_pool::CreationError::Variant::Internal);
        EXPECT_FALSE(pool.error().message().empty());
    }
    // With the check switched off the pool is created all the same and keeps both entries, so that
    // they can still connect later.
    auto pool = run(ConnectionPool::new_(unreachable, settings(std::nullopt, false)));
    ASSERT_TRUE(pool) << pool.error().message();
    EXPECT_EQ(run((*pool)->connections_snapshot()).size(), 2u);
    EXPECT_EQ(healthy_count(*pool), 0u);

    // Switching the check off does not lift the need for at least one configured entry.
    auto empty = run(ConnectionPool::new_({}, settings(std::nullopt, false)));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "Need at least 1 HSMs, but 0 HSMs provided");
}

TEST(ClusterPool, HealthyListingWithRetryWaitsThenGivesUpEmpty) {
    auto pool = run(ConnectionPool::new_({hsm(closed_port())}, settings(std::nullopt, false)));
    ASSERT_TRUE(pool);
    auto listed =
        run(provider_orvo::connection::connection_pool::get_hsm_connections_with_retry(*pool));
    EXPECT_TRUE(listed.empty());
}

std::vector<int> logins_per_hsm() {
    json status;
    // EXPECT is used because the ASSERT macros return without a value, which a function with a
    // result cannot do.
    EXPECT_TRUE(eventually([&] {
        status = SimCluster::ctl(R"({"cmd":"status"})");
        return status.is_object() && status.value("ok", false);
    })) << status.dump();
    std::vector<int> counts;
    for (const auto& hsm : status["hsms"]) counts.push_back(hsm["logins_ok"].get<int>());
    return counts;
}

TEST(ClusterConnection, RestartedHsmIsLoggedInAgainOnlyAfterALogin) {
    auto config = kestrion_config::read_config_file(SimCluster::dir / "kestrion_config.json");
    ASSERT_TRUE(config);
    auto built = run(provider_orvo::factory::create_cluster_from_configuration_object(
        config->clusters[0], {}, std::nullopt));
    ASSERT_TRUE(built) << built.error().message();
    // The factory's result is seen through its interface; the cast reaches the concrete
    // connection, whose pool the test watches.
    auto* cluster = dynamic_cast<provider_orvo::connection::RirazuConnection*>(built->get());
    ASSERT_NE(cluster, nullptr);
    const auto& pool = cluster->connection_pool();
    ASSERT_EQ(healthy_count(pool), 3u);
    // The pool must notice the stop before the start is sent. Without the wait for 2, the count of
    // 3 could still describe the old connections and the last wait would end at once.
    auto restart_second_hsm = [&] {
        SimCluster::ctl(R"({"cmd":"stop_hsm","hsm":1})");
        ASSERT_TRUE(eventually([&] { return healthy_count(pool) == 2u; }));
        SimCluster::ctl(R"({"cmd":"start_hsm","hsm":1})");
        ASSERT_TRUE(eventually([&] { return healthy_count(pool) == 3u; }));
    };

    // Nobody logged in yet: the reconnected HSM becomes ready without a login.
    auto before = logins_per_hsm();
    restart_second_hsm();
    EXPECT_EQ(logins_per_hsm(), before);

    auto opened =
        run((*built)->open_session(kestrion_core::session::session_info::SessionType::ReadWrite));
    ASSERT_TRUE(opened);
    ::setenv("KESTRION_CLUSTER_TEST_PIN", read_file(SimCluster::dir / "pin").c_str(), 1);
    auto source = kestrion_sdk_common::authentication::EnvVariablePinBasedAuthentication::create(
        kestrion_core::Role::crypto_user(), "KESTRION_CLUSTER_TEST_PIN");
    ASSERT_TRUE(source);
    auto login = run((*opened)->login(
        std::make_shared<kestrion_sdk_common::authentication::EnvVariablePinAuthenticationStrategy>(
            std::move(*source))));
    ASSERT_TRUE(login) << login.error().message();

    // After the login, exactly one login reaches the restarted HSM and none the others.
    before = logins_per_hsm();
    // The counters only have meaning as differences: they were read again after the user's own
    // login, so that login is not taken for one caused by the restart.
    restart_second_hsm();
    auto after = logins_per_hsm();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[1] + 1);
    EXPECT_EQ(after[2], before[2]);
}

}  // namespace
