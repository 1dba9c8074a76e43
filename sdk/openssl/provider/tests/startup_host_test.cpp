// Start-up against a cluster with a late or an unreachable HSM, through libcrypto itself: the
// module is activated from an openssl.cnf in the default library context. It is linked into this
// program (registered as a built-in provider under the name the configuration activates) so that
// the test can shorten the connect time limit through the timer settings; OpenSSL reaches it
// exactly as it reaches the loaded module.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/core.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/timer_settings.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Under a sanitizer (KESTRION_SLOWDOWN) everything runs several times slower: the limit and the
// pauses grow alike, so that they keep their order.
int slowdown() {
    const char* factor = std::getenv("KESTRION_SLOWDOWN");
    return factor != nullptr && std::atoi(factor) > 1 ? std::atoi(factor) : 1;
}

void shorten_timers(std::chrono::steady_clock::duration limit = connect_limit,
                    std::chrono::steady_clock::duration retry_pause = 1s) {
    kestrion_sdk_common::TimerSettings timers;
    timers.connect_attempt_timeout = limit * slowdown();
    timers.connect_retry_base_delay = retry_pause * slowdown();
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

// The cluster's configuration with its cluster options set as given.
std::string write_config_with_options(const Cluster& cluster, const json& options,
                                      const std::string& file) {
    json config = json::parse(slurp(cluster.dir + "/host_test_config.json"));
    json& set = config["clusters"][0]["cluster"]["options"];
    for (const auto& [name, value] : options.items()) set[name] = value;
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

// The same, preferring the module for everything it offers (as the README's openssl.cnf does):
// key files with a key reference load into it.
std::string write_preferring_cnf(const std::string& dir) {
    const std::string path = dir + "/startup_preferring_openssl.cnf";
    std::ofstream(path) << "openssl_conf = openssl_init\n"
                           "[openssl_init]\nproviders = provider_sect\n"
                           "alg_section = algorithm_sect\n"
                           "[provider_sect]\ndefault = default_sect\nkestrion = kestrion_sect\n"
                           "[default_sect]\nactivate = 1\n"
                           "[kestrion_sect]\nactivate = 1\n"
                           "[algorithm_sect]\n"
                           "default_properties = ?provider=zirazevuriz_averezo_zuvidiva\n";
    return path;
}

// A loopback port that accepts TCP connections (the kernel completes them) and never answers:
// an HSM address whose server hangs.
class SilentListener {
  public:
    SilentListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(fd_, 64) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~SilentListener() { close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

std::string sim_script(const std::string& arguments) {
    return "KESTRION_HSM_SIM=" + sim_binary() + " " + KESTRION_SIM_SCRIPT + " " + arguments;
}

// Every text the module put on OpenSSL's error queue (emptied).
std::string error_queue_text() {
    std::string text;
    const char* data = nullptr;
    int flags = 0;
    while (ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags) != 0) {
        if (data != nullptr && (flags & ERR_TXT_STRING) != 0) text += std::string(data) + "\n";
    }
    return text;
}

EVP_PKEY* read_key(const std::string& path, const char* properties) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return nullptr;
    EVP_PKEY* key = properties == nullptr
                        ? PEM_read_PrivateKey_ex(file, nullptr, nullptr, nullptr, nullptr, nullptr)
                        : PEM_read_PUBKEY_ex(file, nullptr, nullptr, nullptr, nullptr, properties);
    std::fclose(file);
    return key;
}

// Signs `data` with SHA-256 and checks the signature with the public key in OpenSSL's own
// provider; false on any failure.
bool signs_and_verifies(EVP_PKEY* key, EVP_PKEY* public_key) {
    const unsigned char data[] = "signed once the HSMs are back";
    unsigned char signature[512];
    std::size_t size = sizeof signature;
    EVP_MD_CTX* sign = EVP_MD_CTX_new();
    const bool signed_ok =
        EVP_DigestSignInit_ex(sign, nullptr, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
        EVP_DigestSign(sign, signature, &size, data, sizeof data) == 1;
    EVP_MD_CTX_free(sign);
    if (!signed_ok) return false;
    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    const bool verified = EVP_DigestVerifyInit_ex(verify, nullptr, "SHA256", nullptr,
                                                  "provider=default", public_key, nullptr) == 1 &&
                          EVP_DigestVerify(verify, signature, size, data, sizeof data) == 1;
    EVP_MD_CTX_free(verify);
    return verified;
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
        // The first use waits for the start's first attempt.
        REQUIRE(provider_status(provider) == 1);
        const std::vector<long> at_start = logins_per_hsm(*own);
        // Logged in on the HSMs that answered, and not yet on the late one: the start did not
        // wait for it.
        REQUIRE(at_start[0] == before[0] + 1 && at_start[1] == before[1] + 1);
        REQUIRE(at_start[2] == before[2]);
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
    const std::vector<std::uint16_t> closed = closed_ports(10);
    Cluster with_closed = *own;
    with_closed.config = write_config_with(*own, closed, "startup_unreachable_config.json");
    const std::string cnf = write_openssl_cnf(own->dir);
    const auto outcome = isolated([&] {
        with_closed.use();
        shorten_timers();
        const std::vector<long> before = logins_per_hsm(*own);
        OSSL_PROVIDER* provider = load_from_openssl_cnf(cnf);
        REQUIRE(provider != nullptr);
        REQUIRE(provider_status(provider) == 1);
        // Two HSMs serve at the end of the start's first attempt; the third, if it was not yet
        // among them, joins by itself.
        const std::vector<long> at_start = logins_per_hsm(*own);
        REQUIRE(at_start.size() == 3);
        long logged_in = 0;
        for (std::size_t i = 0; i < at_start.size(); ++i) logged_in += at_start[i] - before[i];
        REQUIRE(logged_in >= 2);
        REQUIRE(eventually([&] {
            const std::vector<long> now = logins_per_hsm(*own);
            for (std::size_t i = 0; i < now.size(); ++i) {
                if (now[i] != before[i] + 1) return false;
            }
            return true;
        }));
        REQUIRE(provider_status(provider) == 1);
        REQUIRE(default_context_fetches());
        OSSL_PROVIDER_unload(provider);
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
    // The ten, and the third HSM when the two others were enough to serve.
    EXPECT_TRUE(outcome.log.find("10 HSM(s) still connecting") != std::string::npos ||
                outcome.log.find("11 HSM(s) still connecting") != std::string::npos)
        << outcome.log;
}

// Every HSM stopped when the host starts: the module loads (not usable yet) and refuses the key
// file it reads with its reason, never leaving it to the software provider; once the HSMs are back
// the same key object signs, without a restart.
TEST(StartupHost, AHostStartedDuringAnOutageSignsOnceTheHsmsReturn) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    shell(sim_script("key " + own->dir + " ec-p256 outage >/dev/null"));
    const std::string cnf = write_preferring_cnf(own->dir);
    const auto outcome = isolated([&] {
        own->use();
        // Refused connects are tried again soon: the HSMs' return is noticed quickly.
        shorten_timers(connect_limit, 100ms);
        REQUIRE(own->ctl(R"({"cmd":"stop_hsm"})")["ok"] == true);
        OSSL_PROVIDER* provider = load_from_openssl_cnf(cnf);
        REQUIRE(provider != nullptr);
        REQUIRE(provider_status(provider) == 0);
        EVP_PKEY* key = read_key(own->dir + "/keys/outage.pem", nullptr);
        EVP_PKEY* public_key = read_key(own->dir + "/keys/outage.pub.pem", "provider=default");
        REQUIRE(key != nullptr && public_key != nullptr);
        ERR_clear_error();
        REQUIRE(!signs_and_verifies(key, public_key));
        const std::string reason = error_queue_text();
        std::fprintf(stderr, "refused with: %s", reason.c_str());
        REQUIRE(reason.find("no HSM access") != std::string::npos);
        REQUIRE(own->ctl(R"({"cmd":"start_hsm"})")["ok"] == true);
        REQUIRE(eventually([&] {
            ERR_clear_error();
            return signs_and_verifies(key, public_key);
        }));
        REQUIRE(provider_status(provider) == 1);
        EVP_PKEY_free(public_key);
        EVP_PKEY_free(key);
        OSSL_PROVIDER_unload(provider);
        return 0;
    });
    own->ctl(R"({"cmd":"start_hsm"})");
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
}

// A host whose module started with the HSMs loads a software key while every HSM is out of reach:
// the key is no business of the HSMs, so it signs in OpenSSL's own provider as ever.
TEST(StartupHost, ASoftwareKeyLoadedDuringAnOutageSignsInSoftware) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    shell(sim_script("key " + own->dir + " ec-p256 before-outage >/dev/null"));
    const std::string cnf = write_preferring_cnf(own->dir);
    const std::string software_file = own->dir + "/outage-software.pem";
    const auto outcome = isolated([&] {
        own->use();
        shorten_timers(connect_limit, 100ms);
        OSSL_PROVIDER* provider = load_from_openssl_cnf(cnf);
        REQUIRE(provider != nullptr);
        REQUIRE(provider_status(provider) == 1);
        EVP_PKEY* hsm_key = read_key(own->dir + "/keys/before-outage.pem", nullptr);
        EVP_PKEY* hsm_public =
            read_key(own->dir + "/keys/before-outage.pub.pem", "provider=default");
        REQUIRE(hsm_key != nullptr && hsm_public != nullptr);
        REQUIRE(signs_and_verifies(hsm_key, hsm_public));
        EVP_PKEY* generated = EVP_PKEY_Q_keygen(nullptr, "provider=default", "EC", "P-256");
        REQUIRE(generated != nullptr);
        FILE* file = std::fopen(software_file.c_str(), "w");
        REQUIRE(file != nullptr);
        REQUIRE(PEM_write_PrivateKey(file, generated, nullptr, nullptr, 0, nullptr, nullptr) == 1);
        std::fclose(file);

        REQUIRE(own->ctl(R"({"cmd":"stop_hsm"})")["ok"] == true);
        // The module has seen the outage once the HSM key stops signing.
        REQUIRE(eventually([&] {
            ERR_clear_error();
            return !signs_and_verifies(hsm_key, hsm_public);
        }));
        EVP_PKEY* software_key = read_key(software_file, nullptr);
        REQUIRE(software_key != nullptr);
        ERR_clear_error();
        const bool signed_in_software = signs_and_verifies(software_key, generated);
        if (!signed_in_software) {
            std::fprintf(stderr, "refused with: %s", error_queue_text().c_str());
        }
        REQUIRE(signed_in_software);
        EVP_PKEY_free(software_key);
        EVP_PKEY_free(generated);
        EVP_PKEY_free(hsm_public);
        EVP_PKEY_free(hsm_key);
        OSSL_PROVIDER_unload(provider);
        return 0;
    });
    own->ctl(R"({"cmd":"start_hsm"})");
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
}

// Two of three HSMs refuse connections (stopped, their ports closed) and a key may serve from one
// HSM (the key availability check is off): the first signature goes on as soon as the HSM that
// serves is up, and signs there, instead of waiting for the refused connects' retries (1, 2 and
// 4 s apart, as in production) to run out; those two are still being retried when it signs.
TEST(StartupHost, RefusingHsmsDoNotHoldUpTheFirstSignatureOnTheOneThatServes) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    shell(sim_script("key " + own->dir + " ec-p256 one-serves >/dev/null"));
    Cluster one_serves = *own;
    one_serves.config = write_config_with_options(*own, {{"disable_key_availability_check", true}},
                                                  "startup_one_serves_config.json");
    const std::string cnf = write_preferring_cnf(own->dir);
    const auto outcome = isolated([&] {
        one_serves.use();
        shorten_timers(20s, 1s);
        REQUIRE(own->ctl(R"({"cmd":"stop_hsm","hsm":1})")["ok"] == true);
        REQUIRE(own->ctl(R"({"cmd":"stop_hsm","hsm":2})")["ok"] == true);
        REQUIRE(own->ctl(R"({"cmd":"stats_reset"})")["ok"] == true);
        OSSL_PROVIDER* provider = load_from_openssl_cnf(cnf);
        REQUIRE(provider != nullptr);
        EVP_PKEY* key = read_key(own->dir + "/keys/one-serves.pem", nullptr);
        EVP_PKEY* public_key = read_key(own->dir + "/keys/one-serves.pub.pem", "provider=default");
        REQUIRE(key != nullptr && public_key != nullptr);
        if (!signs_and_verifies(key, public_key)) {
            std::fprintf(stderr, "refused with: %s", error_queue_text().c_str());
            return 2;
        }
        const json stats = own->ctl(R"({"cmd":"stats"})");
        for (const auto& hsm : stats["hsms"]) {
            const long signatures = hsm["opcodes"].value("0x601e", 0L);
            REQUIRE(hsm["hsm"] == 0 ? signatures > 0 : signatures == 0);
        }
        // The two are still tried: back, they join logged in.
        const std::vector<long> before = logins_per_hsm(*own);
        REQUIRE(own->ctl(R"({"cmd":"start_hsm"})")["ok"] == true);
        REQUIRE(eventually([&] {
            const std::vector<long> now = logins_per_hsm(*own);
            return now[1] > before[1] && now[2] > before[2];
        }));
        EVP_PKEY_free(public_key);
        EVP_PKEY_free(key);
        OSSL_PROVIDER_unload(provider);
        kestrion_sdk_common::logging::finalize_logging();
        return 0;
    });
    own->ctl(R"({"cmd":"start_hsm"})");
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
    // The start went on while both refused HSMs were between connect attempts.
    EXPECT_NE(outcome.log.find("2 HSM(s) still connecting"), std::string::npos) << outcome.log;
}

// Two of three HSMs refuse connections and the cluster needs two to serve: the host's first fork
// (nginx forks its workers right after loading the module) waits for the start's first attempt,
// which goes on with the one HSM that serves instead of sitting out the refused connects' retries
// (5, 10, 20 s apart here, past the time a start waits for its HSMs). The child starts on it too.
TEST(StartupHost, RefusingHsmsDoNotHoldUpTheFirstFork) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    const std::string cnf = write_openssl_cnf(own->dir);
    const auto outcome = isolated([&] {
        own->use();
        constexpr auto retry_pause = 5s;
        shorten_timers(20s, retry_pause);
        REQUIRE(own->ctl(R"({"cmd":"stop_hsm","hsm":1})")["ok"] == true);
        REQUIRE(own->ctl(R"({"cmd":"stop_hsm","hsm":2})")["ok"] == true);
        OSSL_PROVIDER* provider = load_from_openssl_cnf(cnf);
        REQUIRE(provider != nullptr);
        const auto forked_at = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            const bool serves = provider_status(provider) == 1;
            const bool at_once = std::chrono::steady_clock::now() - forked_at < retry_pause;
            std::fprintf(stderr, "child: serves %d, at once %d\n", serves, at_once);
            kestrion_sdk_common::logging::finalize_logging();
            _exit(serves && at_once ? 0 : 1);
        }
        const auto parent_took = std::chrono::steady_clock::now() - forked_at;
        REQUIRE(child > 0);
        int status = 0;
        REQUIRE(waitpid(child, &status, 0) == child);
        REQUIRE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        REQUIRE(parent_took < retry_pause);
        REQUIRE(provider_status(provider) == 1);
        OSSL_PROVIDER_unload(provider);
        kestrion_sdk_common::logging::finalize_logging();
        return 0;
    });
    own->ctl(R"({"cmd":"start_hsm"})");
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
    EXPECT_NE(outcome.log.find("refuses connections; the start goes on without it"),
              std::string::npos)
        << outcome.log;
}

// A key held by one HSM only (usable there: the key availability check is off), which is down when
// the host loads the key file: the HSMs that answer do not hold it, which says nothing about the
// one that did not. The key is refused for now and bound at a later use once that HSM is back, in
// the same host, without a restart. A key that no HSM holds while every HSM answers stays refused.
TEST(StartupHost, AKeyOnlyOnAStoppedHsmSignsOnceItIsBack) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    shell(sim_script("key " + own->dir + " ec-p256 on-hsm-0 --hsms 0 >/dev/null"));
    const std::uint64_t gone =
        std::strtoull(shell(sim_script("key " + own->dir + " ec-p256 gone")).c_str(), nullptr, 10);
    ASSERT_NE(gone, 0U);
    ASSERT_EQ(own->ctl(json{{"cmd", "delete_key"}, {"handle", gone}}.dump())["ok"], true);
    Cluster one_serves = *own;
    one_serves.config = write_config_with_options(*own, {{"disable_key_availability_check", true}},
                                                  "startup_key_on_one_config.json");
    const std::string cnf = write_preferring_cnf(own->dir);
    const auto outcome = isolated([&] {
        one_serves.use();
        shorten_timers();
        REQUIRE(own->ctl(R"({"cmd":"stop_hsm","hsm":0})")["ok"] == true);
        OSSL_PROVIDER* provider = load_from_openssl_cnf(cnf);
        REQUIRE(provider != nullptr);
        EVP_PKEY* key = read_key(own->dir + "/keys/on-hsm-0.pem", nullptr);
        EVP_PKEY* public_key = read_key(own->dir + "/keys/on-hsm-0.pub.pem", "provider=default");
        REQUIRE(key != nullptr && public_key != nullptr);
        ERR_clear_error();
        REQUIRE(!signs_and_verifies(key, public_key));
        const std::string refusal = error_queue_text();
        std::fprintf(stderr, "refused with: %s", refusal.c_str());
        REQUIRE(refusal.find("did not answer") != std::string::npos);
        REQUIRE(own->ctl(R"({"cmd":"start_hsm","hsm":0})")["ok"] == true);
        REQUIRE(eventually([&] {
            ERR_clear_error();
            return signs_and_verifies(key, public_key);
        }));
        // Every HSM answers now: a key none of them holds is not found, for good.
        EVP_PKEY* gone_key = read_key(own->dir + "/keys/gone.pem", nullptr);
        EVP_PKEY* gone_public = read_key(own->dir + "/keys/gone.pub.pem", "provider=default");
        REQUIRE(gone_key != nullptr && gone_public != nullptr);
        ERR_clear_error();
        REQUIRE(!signs_and_verifies(gone_key, gone_public));
        REQUIRE(error_queue_text().find("Key not found in HSM") != std::string::npos);
        EVP_PKEY_free(gone_public);
        EVP_PKEY_free(gone_key);
        EVP_PKEY_free(public_key);
        EVP_PKEY_free(key);
        OSSL_PROVIDER_unload(provider);
        kestrion_sdk_common::logging::finalize_logging();
        return 0;
    });
    own->ctl(R"({"cmd":"start_hsm"})");
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
}

// The HSMs restart (the simulator stopped and started again on its directory) while a host that
// signed is idle: they come back with their users, keys and addresses, and the host signs again
// without a restart, logged in anew with the credential it holds.
TEST(StartupHost, AHostSignsAgainAfterTheHsmsRestarted) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    shell(sim_script("key " + own->dir + " ec-p256 across-restart >/dev/null"));
    const std::string cnf = write_preferring_cnf(own->dir);
    const auto outcome = isolated([&] {
        own->use();
        shorten_timers();
        OSSL_PROVIDER* provider = load_from_openssl_cnf(cnf);
        REQUIRE(provider != nullptr);
        EVP_PKEY* key = read_key(own->dir + "/keys/across-restart.pem", nullptr);
        EVP_PKEY* public_key =
            read_key(own->dir + "/keys/across-restart.pub.pem", "provider=default");
        REQUIRE(key != nullptr && public_key != nullptr);
        REQUIRE(signs_and_verifies(key, public_key));
        shell(sim_script("stop " + own->dir));
        shell(sim_script("start 3 " + own->dir + " >/dev/null"));
        REQUIRE(std::filesystem::exists(own->dir + "/ready"));
        // A new simulator counts from zero: every HSM has logged the host in again.
        REQUIRE(eventually([&] {
            const std::vector<long> now = logins_per_hsm(*own);
            return now.size() == 3 && now[0] > 0 && now[1] > 0 && now[2] > 0;
        }));
        REQUIRE(eventually([&] {
            ERR_clear_error();
            return signs_and_verifies(key, public_key);
        }));
        EVP_PKEY_free(public_key);
        EVP_PKEY_free(key);
        OSSL_PROVIDER_unload(provider);
        kestrion_sdk_common::logging::finalize_logging();
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
}

// One configured HSM accepts TCP and never answers: the start ends as soon as two HSMs serve,
// far within the connect time limit (here the production one), instead of waiting the limit out.
TEST(StartupHost, ASilentHsmDoesNotHoldUpTheStart) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    const SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    Cluster with_silent = *own;
    with_silent.config = write_config_with(*own, {silent.port()}, "startup_silent_config.json");
    const std::string cnf = write_openssl_cnf(own->dir);
    const auto outcome = isolated([&] {
        with_silent.use();
        constexpr auto limit = 20s;
        shorten_timers(limit);
        const auto started = std::chrono::steady_clock::now();
        OSSL_PROVIDER* provider = load_from_openssl_cnf(cnf);
        const auto took = std::chrono::steady_clock::now() - started;
        REQUIRE(provider != nullptr);
        REQUIRE(provider_status(provider) == 1);
        REQUIRE(took < limit / 2);
        OSSL_PROVIDER_unload(provider);
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
}

// Only silent HSMs: the start gives up waiting at the connect time limit and the module loads,
// refusing key references while it goes on connecting (before, each connect attempt was waited
// out four times over).
TEST(StartupHost, SilentHsmsOnlyEndTheStartAtTheConnectLimit) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    const SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    Cluster all_silent = *own;
    all_silent.config = write_config(own->dir, "startup_all_silent_config.json", silent.port());
    const std::string cnf = write_openssl_cnf(own->dir);
    const auto outcome = isolated([&] {
        all_silent.use();
        shorten_timers();
        const auto started = std::chrono::steady_clock::now();
        OSSL_PROVIDER* provider = load_from_openssl_cnf(cnf);
        const auto took = std::chrono::steady_clock::now() - started;
        REQUIRE(provider != nullptr);
        REQUIRE(provider_status(provider) == 0);
        REQUIRE(took < 4 * connect_limit);
        REQUIRE(default_context_fetches());
        OSSL_PROVIDER_unload(provider);
        // The child ends with _exit: write out what the logging thread still holds.
        kestrion_sdk_common::logging::finalize_logging();
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
    EXPECT_NE(outcome.log.find("no HSM access"), std::string::npos) << outcome.log;
}

// A host forks while no HSM answers: parent and child go on at once without HSM access, as
// before the fork, and keep connecting in the background, instead of each waiting the connect
// time limit out again (nginx forking four workers during an outage waited it out eight times).
TEST(StartupHost, AForkWithoutHsmAccessDoesNotWaitForTheHsms) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    const SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    Cluster all_silent = *own;
    all_silent.config = write_config(own->dir, "startup_fork_silent_config.json", silent.port());
    const std::string cnf = write_openssl_cnf(own->dir);
    const auto outcome = isolated([&] {
        all_silent.use();
        constexpr auto limit = 10s;
        shorten_timers(limit);
        OSSL_PROVIDER* provider = load_from_openssl_cnf(cnf);
        REQUIRE(provider != nullptr);
        REQUIRE(provider_status(provider) == 0);
        const auto forked_at = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            const bool at_once = std::chrono::steady_clock::now() - forked_at < limit / 2;
            _exit(at_once && provider_status(provider) == 0 ? 0 : 1);
        }
        const auto parent_took = std::chrono::steady_clock::now() - forked_at;
        REQUIRE(child > 0);
        int status = 0;
        REQUIRE(waitpid(child, &status, 0) == child);
        REQUIRE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        REQUIRE(parent_took < limit / 2);
        REQUIRE(provider_status(provider) == 0);
        OSSL_PROVIDER_unload(provider);
        kestrion_sdk_common::logging::finalize_logging();
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
}

// A host that signed with the HSMs forks after every HSM went away: parent and child go on at once
// without HSM access instead of waiting the connect time limit out in a new start (nginx forking
// its workers during an outage stalled), and both sign again once the HSMs are back.
TEST(StartupHost, AForkAfterTheHsmsWentAwayDoesNotWaitForThem) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    shell(sim_script("key " + own->dir + " ec-p256 fork-outage >/dev/null"));
    const std::string cnf = write_preferring_cnf(own->dir);
    const auto outcome = isolated([&] {
        own->use();
        // The pauses between the connect attempts to the refused ports (3, 6, 12 s) outlast the
        // time a start waits for its HSMs (three quarters of the limit).
        constexpr auto limit = 20s;
        shorten_timers(limit, 3s);
        OSSL_PROVIDER* provider = load_from_openssl_cnf(cnf);
        REQUIRE(provider != nullptr);
        EVP_PKEY* key = read_key(own->dir + "/keys/fork-outage.pem", nullptr);
        EVP_PKEY* public_key = read_key(own->dir + "/keys/fork-outage.pub.pem", "provider=default");
        REQUIRE(key != nullptr && public_key != nullptr);
        REQUIRE(signs_and_verifies(key, public_key));

        REQUIRE(own->ctl(R"({"cmd":"stop_hsm"})")["ok"] == true);
        // The module has seen the outage once the key stops signing.
        REQUIRE(eventually([&] {
            ERR_clear_error();
            return !signs_and_verifies(key, public_key);
        }));
        int hsms_back[2];
        REQUIRE(pipe(hsms_back) == 0);
        const auto forked_at = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            close(hsms_back[1]);
            const bool at_once = std::chrono::steady_clock::now() - forked_at < limit / 2;
            const bool refusing = provider_status(provider) == 0;
            char byte = 0;
            const bool told = read(hsms_back[0], &byte, 1) == 1;
            const bool signs = told && eventually([&] {
                                   ERR_clear_error();
                                   return signs_and_verifies(key, public_key);
                               });
            std::fprintf(stderr, "child: at once %d, refusing %d, signs again %d\n", at_once,
                         refusing, signs);
            kestrion_sdk_common::logging::finalize_logging();
            _exit(at_once && refusing && signs ? 0 : 1);
        }
        const auto parent_took = std::chrono::steady_clock::now() - forked_at;
        close(hsms_back[0]);
        REQUIRE(child > 0);
        REQUIRE(parent_took < limit / 2);
        REQUIRE(provider_status(provider) == 0);
        REQUIRE(own->ctl(R"({"cmd":"start_hsm"})")["ok"] == true);
        REQUIRE(write(hsms_back[1], "g", 1) == 1);
        close(hsms_back[1]);
        REQUIRE(eventually([&] {
            ERR_clear_error();
            return signs_and_verifies(key, public_key);
        }));
        REQUIRE(provider_status(provider) == 1);
        int status = 0;
        REQUIRE(waitpid(child, &status, 0) == child);
        REQUIRE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EVP_PKEY_free(public_key);
        EVP_PKEY_free(key);
        OSSL_PROVIDER_unload(provider);
        kestrion_sdk_common::logging::finalize_logging();
        return 0;
    });
    own->ctl(R"({"cmd":"start_hsm"})");
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
}

}  // namespace
