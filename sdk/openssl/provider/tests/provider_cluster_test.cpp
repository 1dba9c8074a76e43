// The module as a host program uses it against simulated clusters: every scenario runs in a
// process of its own (a fresh host), with the module's log going to a file that the test reads
// back. The shared cluster only ever sees the right PIN; wrong PINs and the exact login counts go
// to a private cluster of this program.
#include <gtest/gtest.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_module.hpp"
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

struct Loaded {
    const OSSL_DISPATCH* out = nullptr;
    void* provctx = nullptr;
    int result = 0;
};

Loaded load() {
    Loaded loaded;
    loaded.result = try_load(&loaded.out, &loaded.provctx);
    return loaded;
}

// The provider's own parameters, asked through the dispatch table OpenSSL was given.
bool answers_parameters(const Loaded& loaded) {
    auto get_params = dispatch_function<GetParamsFn>(loaded.out, OSSL_FUNC_PROVIDER_GET_PARAMS);
    if (get_params == nullptr) return false;
    const char* name = nullptr;
    const char* version = nullptr;
    const char* buildinfo = nullptr;
    int status = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, &name, 0),
                           OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, &version, 0),
                           OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_BUILDINFO, &buildinfo, 0),
                           OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, &status), OSSL_PARAM_END};
    return get_params(loaded.provctx, params) == 1 && name != nullptr &&
           std::string(name) == "QELVO Kestrion OpenSSL Provider" && version != nullptr &&
           std::string(version) == "5.17.0" && buildinfo != nullptr &&
           std::string(buildinfo) == "QELVO Kestrion OpenSSL Provider 5.17.0" && status == 1;
}

void teardown(const Loaded& loaded) {
    dispatch_function<TeardownFn>(loaded.out, OSSL_FUNC_PROVIDER_TEARDOWN)(loaded.provctx);
}

std::string context_line(void* provctx) {
    return "Provider context " + std::to_string(reinterpret_cast<std::uintptr_t>(provctx)) +
           " cleaned up from object manager";
}

TEST(ProviderCluster, LoadsLogsInAnswersAndTearsDown) {
    const Cluster* cluster = shared_cluster();
    if (cluster == nullptr) GTEST_SKIP() << "KESTRION_SIM_DIR not set";
    const auto outcome = isolated([&] {
        cluster->use();
        const std::size_t alone = threads_without_the_module();
        const Loaded loaded = load();
        REQUIRE(loaded.result == 1);
        REQUIRE(loaded.out != nullptr && loaded.provctx != nullptr);
        REQUIRE(answers_parameters(loaded));
        // A second load in the same process (another library context) joins the started module
        // with a provider context of its own; its teardown leaves the first load serving.
        Loaded again = load();
        REQUIRE(again.result == 1 && again.out != nullptr && again.provctx != nullptr);
        REQUIRE(again.provctx != loaded.provctx);
        REQUIRE(answers_parameters(again) && answers_parameters(loaded));
        teardown(again);
        REQUIRE(answers_parameters(loaded));
        REQUIRE(thread_count() > alone);
        std::fprintf(stderr, "EXPECT %s\n", context_line(loaded.provctx).c_str());
        teardown(loaded);
        // Teardown stops the runtime and logging threads.
        REQUIRE(threads_settle_to(alone));
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
    for (const char* line : {
             "OSSL_provider_init is invoked",
             "facade initialized for process",
             "facade is initialized",
             "OpenSSL provider initialized with context handle",
             "OSSL_provider_init completed and succeeded",
             "kestrion_provider_get_params is invoked",
             "kestrion_provider_get_params completed and succeeded",
             "The module is started already: this load shares it (2 loads in force)",
             "the module goes on serving 1 other load(s)",
             "Calling kestrion_provider_teardown",
         }) {
        EXPECT_NE(outcome.log.find(line), std::string::npos) << "missing: " << line;
    }
    const auto expect_at = outcome.log.find("EXPECT ");
    ASSERT_NE(expect_at, std::string::npos);
    const std::string expected_context =
        outcome.log.substr(expect_at + 7, outcome.log.find('\n', expect_at) - expect_at - 7);
    EXPECT_EQ(occurrences(outcome.log, expected_context), 2u) << outcome.log;
    // The password never reaches the log.
    EXPECT_EQ(outcome.log.find(cluster->password()), std::string::npos);
}

// The provider status the module reports (-1 when it does not answer).
int reported_status(const Loaded& loaded) {
    auto get_params = dispatch_function<GetParamsFn>(loaded.out, OSSL_FUNC_PROVIDER_GET_PARAMS);
    if (get_params == nullptr) return -1;
    int status = -1;
    OSSL_PARAM params[] = {OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, &status), OSSL_PARAM_END};
    return get_params(loaded.provctx, params) == 1 ? status : -1;
}

// A start that fails loads the module anyway (so that no key file goes to the software provider),
// not usable, with one clear line and no crash; its teardown stops everything it started, and the
// same host then loads the module successfully once the cause is gone.
TEST(ProviderCluster, FailedLoadsAreReportedAndTheHostGoesOn) {
    const Cluster* shared = shared_cluster();
    if (shared == nullptr) GTEST_SKIP() << "KESTRION_SIM_DIR not set";
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    const std::string unreachable =
        write_config(own->dir, "unreachable_config.json", closed_port());
    const std::string wrong_pin = own->pin.substr(0, own->pin.find(':') + 1) + "not-the-password";

    struct Case {
        const char* what;
        const Cluster* cluster;
        std::function<void()> break_it;
        std::string expected;
    };
    const Case cases[] = {
        {"missing configuration file", shared,
         [] { setenv("KESTRION_CONFIG_FILENAME", "/nonexistent/kestrion-host.cfg", 1); },
         "/nonexistent/kestrion-host.cfg"},
        {"no PIN", shared, [] { unsetenv("KESTRION_PIN"); },
         "Failed to initialize provider: Unable to locate HSM credentials"},
        {"no reachable HSM", shared,
         [&] { setenv("KESTRION_CONFIG_FILENAME", unreachable.c_str(), 1); }, "no HSM access"},
        {"wrong PIN", own, [&] { setenv("KESTRION_PIN", wrong_pin.c_str(), 1); },
         "Failed to initialize provider: Failed to login: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = isolated([&] {
            c.cluster->use();
            c.break_it();
            const std::size_t alone = threads_without_the_module();
            Loaded refusing = load();
            REQUIRE(refusing.result == 1 && refusing.out != nullptr && refusing.provctx != nullptr);
            REQUIRE(reported_status(refusing) == 0);
            teardown(refusing);
            // Nothing of the failed start keeps running.
            REQUIRE(threads_settle_to(alone));
            c.cluster->use();
            const Loaded loaded = load();
            REQUIRE(loaded.result == 1);
            REQUIRE(answers_parameters(loaded));
            teardown(loaded);
            return 0;
        });
        EXPECT_EQ(outcome.exit_code, 0) << outcome.log;
        EXPECT_NE(outcome.log.find(c.expected), std::string::npos) << outcome.log;
        EXPECT_NE(outcome.log.find("OSSL_provider_init completed and succeeded"),
                  std::string::npos);
    }
}

// A host that forks keeps using the provider on both sides: the child connects and logs in anew
// under the provider context OpenSSL already holds, and the parent is brought back up.
TEST(ProviderCluster, ForkedChildAndParentBothUseTheProvider) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    const long hsms = static_cast<long>(own->ctl(R"({"cmd":"status"})")["hsms"].size());
    ASSERT_EQ(hsms, 3);
    const auto outcome = isolated([&] {
        own->use();
        const std::size_t alone = threads_without_the_module();
        const long before = own->logins_ok();
        const Loaded loaded = load();
        REQUIRE(loaded.result == 1);
        // A start's first attempt ends once two HSMs serve (the first use waits for it); the
        // third may log in a little later.
        REQUIRE(answers_parameters(loaded));
        const long serving = std::min(hsms, 2L);
        REQUIRE(own->logins_ok() >= before + serving);
        std::fprintf(stderr, "EXPECT %s\n", context_line(loaded.provctx).c_str());
        for (int round = 1; round <= 2; ++round) {
            const pid_t child = fork();
            REQUIRE(child >= 0);
            if (child == 0) {
                // The child's own runtime and session serve it; the handle OpenSSL holds is
                // the child's provider context now.
                int code = answers_parameters(loaded) ? 0 : 10;
                teardown(loaded);
                if (!threads_settle_to(1 + sanitizer_threads)) code = 11;
                _exit(code);
            }
            int status = 0;
            REQUIRE(waitpid(child, &status, 0) == child);
            REQUIRE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            // Each fork: logins on the serving HSMs by the child and by the parent coming back
            // up (more once the third joins, or a link dropped under load and logged in again).
            REQUIRE(answers_parameters(loaded));
            REQUIRE(own->logins_ok() >= before + serving + round * 2 * serving);
        }
        teardown(loaded);
        REQUIRE(threads_settle_to(alone));
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
    const auto expect_at = outcome.log.find("EXPECT ");
    ASSERT_NE(expect_at, std::string::npos);
    const std::string context =
        outcome.log.substr(expect_at + 7, outcome.log.find('\n', expect_at) - expect_at - 7);
    // Two children and the parent each found the original handle in their object manager.
    EXPECT_EQ(occurrences(outcome.log, context), 4u) << outcome.log;
    EXPECT_EQ(outcome.log.find("Failed to teardown provider"), std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.log.find("Facade initialization for"), std::string::npos) << outcome.log;
}

// A host that forks and then unloads the module without using it since: the parent is not brought
// back up for the teardown, which still releases everything, and a new load starts and serves.
TEST(ProviderCluster, TeardownAfterAForkWithoutUseReleasesAndALoadStartsAgain) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    const auto outcome = isolated([&] {
        own->use();
        const std::size_t alone = threads_without_the_module();
        const Loaded loaded = load();
        REQUIRE(loaded.result == 1);
        REQUIRE(answers_parameters(loaded));
        const pid_t child = fork();
        REQUIRE(child >= 0);
        if (child == 0) _exit(answers_parameters(loaded) ? 0 : 10);
        int status = 0;
        REQUIRE(waitpid(child, &status, 0) == child);
        REQUIRE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // Not brought back up after the fork: none of the module's threads run.
        REQUIRE(threads_settle_to(alone));
        teardown(loaded);
        REQUIRE(threads_settle_to(alone));
        const Loaded again = load();
        REQUIRE(again.result == 1);
        REQUIRE(answers_parameters(again));
        teardown(again);
        REQUIRE(threads_settle_to(alone));
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
    EXPECT_NE(outcome.log.find("Finished facade finalization"), std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.log.find("Failed to finalize facade"), std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.log.find("Facade initialization for"), std::string::npos) << outcome.log;
}

// Teardown while other threads keep calling into the provider: they all return, the teardown
// ends, and nothing of the module keeps running.
TEST(ProviderCluster, TeardownWhileAnotherThreadIsInside) {
    const Cluster* cluster = shared_cluster();
    if (cluster == nullptr) GTEST_SKIP() << "KESTRION_SIM_DIR not set";
    const auto outcome = isolated([&] {
        cluster->use();
        const std::size_t alone = threads_without_the_module();
        const Loaded loaded = load();
        REQUIRE(loaded.result == 1);
        std::atomic<bool> stop{false};
        std::atomic<long> calls{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < 3; ++i) {
            callers.emplace_back([&] {
                auto query =
                    dispatch_function<QueryFn>(loaded.out, OSSL_FUNC_PROVIDER_QUERY_OPERATION);
                while (!stop) {
                    int no_cache = 0;
                    (void)query(loaded.provctx, OSSL_OP_SIGNATURE, &no_cache);
                    (void)answers_parameters(loaded);
                    ++calls;
                }
            });
        }
        while (calls < 100) std::this_thread::yield();
        teardown(loaded);
        const long at_teardown = calls;
        while (calls < at_teardown + 100) std::this_thread::yield();
        stop = true;
        for (auto& caller : callers) caller.join();
        REQUIRE(threads_settle_to(alone));
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.log;
    EXPECT_NE(outcome.log.find("Calling kestrion_provider_teardown"), std::string::npos);
}

}  // namespace
