// Start-up against a cluster with a late or an unreachable HSM, through libcrypto itself: the
// module is activated from an openssl.cnf in the default library context. It is linked into this
// program (registered as a built-in provider under the name the configuration activates) so that
// the test can shorten the connect time limit through the timer settings; OpenSSL reaches it
// exactly as it reaches the loaded module.
#include <gtest/gtest.h>
#include <openssl/core.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <kestrion_sdk_common/timer_settings.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "isolated.hpp"
#include "test_cluster.hpp"

namespace {
using namespace kestrion_host;
using namespace std::chrono_literals;

class PrivateClusterEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { PrivateCluster::stop(); }
};
const auto* const private_cluster_environment =
    ::testing::AddGlobalTestEnvironment(new PrivateClusterEnvironment);

// The start-up waits one connect time limit at most; everything else as in production but the
// monitor's rhythm. The pauses between the connect attempts to a refused port (1 s, then 2 s)
// outlast the limit. Long enough for the HSMs that answer to be logged in by then on a machine
// busy with other tests.
constexpr auto connect_limit = 2s;

void shorten_timers() {
    kestrion_sdk_common::TimerSettings timers;
    timers.connect_attempt_timeout = connect_limit;
    timers.monitor_period = 200ms;
    kestrion_sdk_common::set_timer_settings(timers);
}

// An openssl.cnf that activates the default provider and this module (a built-in of this
// program) in the default library context.
std::string write_openssl_cnf(const std::string& dir) {
    const std::string path = dir + "/startup_openssl.cnf";
    std::ofstream(path) << "openssl_conf = openssl_init\n"
                           "[openssl_init]\nproviders = provider_sect\n"
                           "[provider_sect]\ndefault = default_sect\nkestrion = kestrion_sect\n"
                           "[default_sect]\nactivate = 1\n"
                           "[kestrion_sect]\nactivate = 1\n";
    return path;
}

// The cluster's configuration with `extra_ports` more servers on the loopback address.
std::string write_config_with(const Cluster& cluster, const std::vector<std::uint16_t>& extra_ports,
                              const std::string& file) {
    json config = json::parse(slurp(cluster.dir + "/host_test_config.json"));
    for (const std::uint16_t port : extra_ports) {
        config["clusters"][0]["cluster"]["servers"].push_back(
            {{"hostname", "127.0.0.1"}, {"port", port}, {"enable", true}});
    }
    const std::string path = cluster.dir + "/" + file;
    std::ofstream(path) << config.dump(2);
    return path;
}

// Successful logins of each HSM.
std::vector<long> logins_per_hsm(const Cluster& cluster) {
    std::vector<long> logins;
    const json status = cluster.ctl(R"({"cmd":"status"})");
    for (const auto& hsm : status["hsms"]) logins.push_back(hsm["logins_ok"].get<long>());
    return logins;
}

// Polls with short pauses; gives up after about fifteen seconds.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 300; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

int provider_status(OSSL_PROVIDER* provider) {
    int status = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, &status), OSSL_PARAM_END};
    return OSSL_PROVIDER_get_params(provider, params) == 1 ? status : -1;
}

// Loads the configuration into the default context; the module's start runs inside.
OSSL_PROVIDER* load_from_openssl_cnf(const std::string& cnf) {
    setenv("OPENSSL_CONF", cnf.c_str(), 1);
    if (OSSL_PROVIDER_add_builtin(nullptr, "kestrion", OSSL_provider_init) != 1) return nullptr;
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) return nullptr;
    return OSSL_PROVIDER_load(nullptr, "kestrion");
}

bool default_context_fetches() {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    const bool fetched = md != nullptr;
    EVP_MD_free(md);
    return fetched;
}

// One HSM answers its first reply well after the connect time limit: the start finishes on the
// two others without it (its login comes later), and the late HSM joins by itself afterwards,
// logged in with the stored credential.
TEST(StartupHost, ALateHsmDoesNotHoldUpTheStartAndJoinsLater) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    const std::string cnf = write_openssl_cnf(own->dir);
    const auto outcome = isolated([&] {
        own->use();
        shorten_timers();
        const std::vector<long> before = logins_per_hsm(*own);
        REQUIRE(before.size() == 3);
        // The next reply of HSM 2 (its first of the connect sequence) is held for 3 limits.
        REQUIRE(own->ctl(R"({"cmd":"delay","hsm":2,"ms":6000,"count":1})")["ok"] == true);
        OSSL_PROVIDER* provider = load_from_openssl_cnf(cnf);
        REQUIRE(provider != nullptr);
        const std::vector<long> at_start = logins_per_hsm(*own);
        // Logged in on the HSMs that answered, and not yet on the late one: the start did not
        // wait for it.
        REQUIRE(at_start[0] == before[0] + 1 && at_start[1] == before[1] + 1);
        REQUIRE(at_start[2] == before[2]);
        REQUIRE(provider_status(provider) == 1);
        REQUIRE(default_context_fetches());
        // The late HSM finishes its connect and is logged in with the stored credential.
        REQUIRE(eventually([&] { return logins_per_hsm(*own)[2] == before[2] + 1; }));
        REQUIRE(provider_status(provider) == 1);
        OSSL_PROVIDER_unload(provider);
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
    EXPECT_NE(outcome.log.find("still connecting after the connect time limit"), std::string::npos)
        << outcome.log;
}

// Ten configured servers nobody listens on besides the three HSMs: the start finishes on the
// three that answer while the ten are still between connect attempts.
TEST(StartupHost, UnreachableServersDoNotHoldUpTheStart) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    std::vector<std::uint16_t> closed;
    for (int i = 0; i < 10; ++i) closed.push_back(closed_port());
    Cluster with_closed = *own;
    with_closed.config = write_config_with(*own, closed, "startup_unreachable_config.json");
    const std::string cnf = write_openssl_cnf(own->dir);
    const auto outcome = isolated([&] {
        with_closed.use();
        shorten_timers();
        const std::vector<long> before = logins_per_hsm(*own);
        OSSL_PROVIDER* provider = load_from_openssl_cnf(cnf);
        REQUIRE(provider != nullptr);
        const std::vector<long> at_start = logins_per_hsm(*own);
        REQUIRE(at_start.size() == 3);
        for (std::size_t i = 0; i < at_start.size(); ++i) REQUIRE(at_start[i] == before[i] + 1);
        REQUIRE(provider_status(provider) == 1);
        REQUIRE(default_context_fetches());
        OSSL_PROVIDER_unload(provider);
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
    EXPECT_NE(outcome.log.find("10 HSM(s) still connecting after the connect time limit"),
              std::string::npos)
        << outcome.log;
}

}  // namespace
