// The cluster factory against the shared simulated cluster: the provider configuration the
// simulator writes builds a cluster connection that opens a session and logs in with the PIN,
// answers device questions, and the start-up rule for clusters with no reachable HSM.
#include <provider_orvo/cluster/rirazu_connection.hpp>
#include <provider_orvo/factory.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_sdk_common/authentication/authentication_strategy.hpp>
#include <kestrion_sdk_common/event_loop.hpp>
#include <kestrion_sdk_common/timer_settings.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "../sim_support.hpp"

namespace {

using provider_orvo::test_support::closed_port;
using provider_orvo::test_support::read_file;
using provider_orvo::test_support::run;

namespace fs = std::filesystem;
using json = nlohmann::json;
namespace event_loop = kestrion_sdk_common::event_loop;
using kestrion_core::connection::SdkType;
using kestrion_core::connection::SdkVersion;
using kestrion_core::session::session_info::SessionType;
using provider_orvo::factory::ProviderInitializationError;

// Drives the cluster factory end to end against a simulated cluster that two environment variables
// point to. The suite shortens the timers and starts the event loop once; before each test the
// fixture reads the simulator's configuration, which must name exactly one cluster. The tests
// build connections from that entry, or from a copy with closed ports, and check the sessions,
// device answers and start-up errors that come back. Login counters are read through the
// simulator's control command before and after a login, so the checks rest on differences and not
// on a fresh simulator.
fs::path sim_dir() {
    const char* where = std::getenv("KESTRION_SIM_DIR");
    return where ? fs::path(where) : fs::path();
}

// Asks the simulator through a shell command. KESTRION_HSM_SIM must be set, since a null pointer
// cannot be joined to a string; SetUp asserts that before a test body runs. The single quotes keep
// the JSON's double quotes and blanks in the paths away from the shell.
json sim_status() {
    const char* sim = std::getenv("KESTRION_HSM_SIM");
    std::string line =
        std::string("'") + sim + "' ctl '" + sim_dir().string() + "' '{\"cmd\":\"status\"}'";
    std::string out;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    // The false argument turns parse exceptions off: output that is not JSON, or no output because
    // popen failed, gives a discarded value here instead of a throw.
    return json::parse(out, nullptr, false);
}

class FactorySim : public ::testing::Test {
  protected:
    // The timer settings are process-wide, so they are set once for the suite. The short pauses of
    // 10 ms and 20 ms keep repeated attempts on closed ports from slowing the run.
    static void SetUpTestSuite() {
        kestrion_sdk_common::TimerSettings timers;
        timers.connect_attempt_timeout = std::chrono::seconds(2);
        timers.connect_retry_base_delay = std::chrono::milliseconds(10);
        timers.retry_delay = std::chrono::milliseconds(20);
        kestrion_sdk_common::set_timer_settings(timers);
        ASSERT_TRUE(event_loop::initialize_runtime());
    }
    static void TearDownTestSuite() { event_loop::finalize_runtime(); }

    // A fatal failure here makes GoogleTest skip the test body, so the bodies can use the
    // environment variables and clusters[0] without checking them again.
    void SetUp() override {
        ASSERT_TRUE(std::getenv("KESTRION_SIM_DIR") && std::getenv("KESTRION_HSM_SIM"));
        auto config = kestrion_config::read_config_file(sim_dir() / "kestrion_config.json");
        ASSERT_TRUE(config) << "the simulator's provider configuration cannot be read";
        config_ = std::move(*config);
        ASSERT_EQ(config_.clusters.size(), 1u);
    }

    // The probe finds nothing, so the version does not depend on what is installed on the machine.
    static SdkVersion version() {
        return SdkVersion::create_with_probe(SdkType::OpenSSLProvider, [] { return std::nullopt; });
    }

    // Filled anew for each test, because GoogleTest creates a fresh fixture object per test.
    kestrion_config::KestrionConfig config_;
};

TEST_F(FactorySim, BuildsTheConfiguredClusterOpensASessionAndLogsIn) {
    // Taken before the login, as other users of the shared cluster may have left the counters
    // above zero: an HSM standing at 5 must show at least 6 afterwards.
    const auto before = sim_status();
    ASSERT_TRUE(before.value("ok", false)) << before.dump();
    auto built = run(provider_orvo::factory::create_provider_connections_from_json(
        config_.clusters, version(), config_.options));
    ASSERT_EQ(built.size(), 1u);
    ASSERT_TRUE(built[0]) << built[0].error().message();
    std::shared_ptr<kestrion_core::Connection> connection = std::move(*built[0]);
    // rfind with position 0 is a prefix test: it can match only at the start, so the rest of the
    // debug text stays open.
    EXPECT_EQ(connection->debug().rfind("OrvoConnection { load_balancer: DefaultLoadBalancer", 0),
              0u);
    EXPECT_EQ(connection->configuration(), config_.clusters[0].cluster);

    auto opened = run(connection->open_session(SessionType::ReadWrite));
    ASSERT_TRUE(opened) << opened.error().message();
    std::shared_ptr<kestrion_core::session::Session> session = std::move(*opened);

    ::setenv("KESTRION_FACTORY_TEST_PIN", read_file(sim_dir() / "pin").c_str(), 1);
    // The source gets the variable's name and not the PIN, which is why the variable is set first.
    auto source = kestrion_sdk_common::authentication::EnvVariablePinBasedAuthentication::create(
        kestrion_core::Role::crypto_user(), "KESTRION_FACTORY_TEST_PIN");
    ASSERT_TRUE(source);
    auto strategy =
        std::make_shared<kestrion_sdk_common::authentication::EnvVariablePinAuthenticationStrategy>(
            std::move(*source));
    auto login = run(session->login_get_any_error(strategy));
    ASSERT_TRUE(login) << login.error().message();

    const auto after = sim_status();
    // Equal sizes make the index valid in both snapshots of the loop below.
    ASSERT_EQ(after["hsms"].size(), before["hsms"].size());
    // One login on the session has to reach each HSM of the cluster, not just the one that a load
    // balancer would pick for a request.
    for (std::size_t i = 0; i < after["hsms"].size(); ++i) {
        EXPECT_GT(after["hsms"][i]["logins_ok"].get<int>(),
                  before["hsms"][i]["logins_ok"].get<int>())
            << "HSM " << i << " saw no login";
    }
    EXPECT_TRUE(run(session->logout()));
}

// Uses the single-entry factory function and opens no session: device questions need only the
// connection, not a login.
TEST_F(FactorySim, AnswersDeviceQuestionsFromEveryHsm) {
    auto built = run(provider_orvo::factory::create_cluster_from_configuration_object(
        config_.clusters[0], version(), std::nullopt));
    ASSERT_TRUE(built) << built.error().message();
    auto& connection = **built;
    const std::size_t hsms = config_.clusters[0].cluster.servers.size();

    EXPECT_TRUE(run(connection.is_device_present()));
    // Key availability needs a second HSM, so a cluster of one server answers false and a cluster
    // of two answers true.
    EXPECT_EQ(run(connection.key_availability_reachable()), hsms > 1);
    auto operations = run(connection.get_supported_operation_types());
    ASSERT_TRUE(operations);
    EXPECT_EQ(operations->size(), 75u);

    auto one = run(connection.get_device_info());
    ASSERT_TRUE(one) << one.error().message();
    const auto& cluster = config_.clusters[0];
    // A cluster without an id reports its type text as its name.
    EXPECT_EQ(one->cluster_name, cluster.cluster.cluster_id.value_or(cluster.type));
    EXPECT_EQ(one->manufacturer, "Voduder Semiconductors, Inc.");
    EXPECT_TRUE(one->flag);
    EXPECT_FALSE(one->hsm_model.empty());
    // The text "unknown" stands for a state number outside the known ones, so this shows that a
    // recognised state arrived.
    EXPECT_NE(one->fips_state, "unknown");
    EXPECT_EQ(one->other_version.kind, 1);

    auto all = run(connection.get_all_device_info());
    // Each HSM contributes its own result, which can fail separately and is therefore checked one
    // by one.
    ASSERT_EQ(all.size(), hsms);
    for (const auto& info : all) {
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->allowed_features, one->allowed_features);
    }
}

// Three starts run against the same closed ports. With validation unset or true the start must
// fail with the same chain of errors; with false it must give a connection object that can still
// be questioned.
TEST_F(FactorySim, NoReachableHsmFailsTheStartUnlessValidationIsSwitchedOff) {
    auto entry = config_.clusters[0];
    // The ports are replaced on a copy of the entry, and for all servers, so no connection attempt
    // can succeed.
    for (auto& server : entry.cluster.servers) server.port = closed_port();

    // The empty value leaves the options out altogether and the second passes true, which pins
    // down that leaving them out means validation is on.
    for (std::optional<bool> validate : {std::optional<bool>{}, std::optional<bool>{true}}) {
        std::optional<kestrion_config::GlobalOptions> options;
        if (validate) options = kestrion_config::GlobalOptions{validate};
        auto results = run(provider_orvo::factory::create_provider_connections_from_json(
            {entry}, version(), options));
        ASSERT_EQ(results.size(), 1u);
        ASSERT_FALSE(results[0]);
        EXPECT_EQ(results[0].error().variant(),
                  ProviderInitializationError::Variant::ClusterConnectionFailed);
        // The message is the failed HSM connection's own, passed up unchanged.
        const auto* cluster_error =
            results[0]
                .error()
                .embedded<provider_orvo::connection::RirazuProviderInitializationError>();
        // The lookup gives a pointer that is null when the error holds something else, so it is
        // checked before use, as is inner() below.
        ASSERT_NE(cluster_error, nullptr);
        EXPECT_EQ(cluster_error->variant(),
                  provider_orvo::connection::RirazuProviderInitializationError::Variant::
                      InitializationError);
        ASSERT_NE(cluster_error->inner(), nullptr);
        EXPECT_EQ(results[0].error().message(), cluster_error->inner()->message());
        // Without this the comparison above would also hold for two empty texts.
        EXPECT_FALSE(results[0].error().message().empty());
    }

    auto results = run(provider_orvo::factory::create_provider_connections_from_json(
        {entry}, version(), kestrion_config::GlobalOptions{false}));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0]) << results[0].error().message();
    auto& connection = **results[0];
    EXPECT_FALSE(run(connection.is_device_present()));
    EXPECT_FALSE(run(connection.key_availability_reachable()));
    // With no HSM connected the list is empty and does not hold one error per configured server,
    // while the single question below has to fail.
    EXPECT_TRUE(run(connection.get_all_device_info()).empty());
    auto info = run(connection.get_device_info());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().variant(),
              kestrion_core::connection::device::DeviceInfoError::Variant::Device);
    // No HSM answered the client-data question: the cluster default applies, and with it the
    // weak-hash allowance.
    auto* cluster = dynamic_cast<provider_orvo::connection::RirazuConnection*>(&connection);
    // The factory hands out the general connection type; client data and options are reached
    // through the concrete class, and the cast gives null if another class was built.
    ASSERT_NE(cluster, nullptr);
    EXPECT_EQ(cluster->client_data()->allowed_features(),
              provider_orvo::connection::client_data::cluster_default_features());
    EXPECT_TRUE(cluster->options().enable_ecdsa_with_weak_hash);
}

}  // namespace
