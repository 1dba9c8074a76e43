// The session over the cluster pool against the shared simulated cluster: a login reaches every
// HSM, and each HSM is handed out through one stable adapter.
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/wire/pool_session_cluster.hpp>

#include <kestrion_sdk_common/event_loop.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "../sim_support.hpp"

namespace {

using provider_orvo::test_support::read_file;
using provider_orvo::test_support::run;

namespace fs = std::filesystem;
using json = nlohmann::json;
using provider_orvo::session::RirazuSession;
using provider_orvo::session::SessionType;
using provider_orvo::session::cluster_view::UserCredential;
using provider_orvo::wire::PoolSessionCluster;
namespace event_loop = kestrion_sdk_common::event_loop;

// Logs a user in over a pool of simulated HSMs and judges the outcome from the simulator's side.
// The login counters are read through a control command before and after, and must have grown on
// every HSM. The suite starts the event loop runtime once before the test blocks on its
// coroutines, and stops it at the end. Two environment variables supply the cluster directory and
// the simulator program.
class PoolLogin : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(event_loop::initialize_runtime()); }
    static void TearDownTestSuite() { event_loop::finalize_runtime(); }

    fs::path dir() const {
        const char* where = std::getenv("KESTRION_SIM_DIR");
        return where ? fs::path(where) : fs::path();
    }

    // KESTRION_HSM_SIM must be set before this is called, because its value goes into a
    // std::string without a null test.
    json status() const {
        const char* sim = std::getenv("KESTRION_HSM_SIM");
        std::string line =
            std::string("'") + sim + "' ctl '" + dir().string() + "' '{\"cmd\":\"status\"}'";
        std::string out;
        if (FILE* pipe = ::popen(line.c_str(), "r")) {
            char buffer[4096];
            // fread adds no terminator and the last block may be short, so exactly n bytes are
            // appended.
            while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
                out.append(buffer, n);
            ::pclose(pipe);
        }
        // With exceptions turned off, output that is not JSON becomes a discarded value instead of
        // a throw from the parser.
        return json::parse(out, nullptr, false);
    }

    std::shared_ptr<PoolSessionCluster> cluster() const {
        return provider_orvo::test_support::pool_of(dir());
    }
};

TEST_F(PoolLogin, LoginReachesEveryHsmOfThePool) {
    // Comes first because status() relies on the simulator path being present.
    ASSERT_TRUE(std::getenv("KESTRION_SIM_DIR") && std::getenv("KESTRION_HSM_SIM"));
    auto before = status();
    ASSERT_TRUE(before.value("ok", false)) << before.dump();
    auto cluster = this->cluster();

    auto listed = run(cluster->get_hsm_connections());
    ASSERT_EQ(listed.size(), before["hsms"].size());
    // The same adapter every time, so weak references held by sessions stay valid.
    EXPECT_EQ(run(cluster->all_connections()).size(), listed.size());
    EXPECT_EQ(run(cluster->get_hsm_connections()), listed);
    auto picked = run(cluster->pick_connection(listed));
    EXPECT_NE(std::find(listed.begin(), listed.end(), picked), listed.end());

    const std::string pin = read_file(dir() / "pin");
    // The split is at the first colon, so a password may hold more of them: "ann:x:y" gives user
    // "ann" and password "x:y".
    const auto colon = pin.find(':');
    ASSERT_NE(colon, std::string::npos);
    UserCredential credential;
    credential.username = *orvo_api_sys::Username::try_from(pin.substr(0, colon));
    credential.password = kestrion_secret_alloc::SecretString(pin.substr(colon + 1));
    credential.user_type =
        *provider_orvo::session::user_type_for_role(kestrion_core::Role::crypto_user());

    auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
    auto login = run(session->login_get_any_error(std::move(credential)));
    ASSERT_TRUE(login.has_value());

    // HSMs are matched by index, so both status replies must list them in the same order. The
    // counter has to rise strictly: 0 to 1 passes, 3 to 3 fails.
    auto after = status();
    for (std::size_t i = 0; i < after["hsms"].size(); ++i) {
        EXPECT_GT(after["hsms"][i]["logins_ok"].get<int>(),
                  before["hsms"][i]["logins_ok"].get<int>())
            << "HSM " << i << " saw no login";
    }
    EXPECT_TRUE(run(session->logout()).has_value());
}

}  // namespace
