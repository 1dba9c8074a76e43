// The module under libcrypto itself: loaded from an openssl.cnf or with OSSL_PROVIDER_load into
// the default library context, as nginx and the openssl command line load it. Every scenario runs
// in a process of its own, since OpenSSL reads its configuration once per process.
#include <gtest/gtest.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/store.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host_module.hpp"
#include "isolated.hpp"
#include "test_cluster.hpp"

namespace {
using namespace kestrion_host;

class PrivateClusterEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { PrivateCluster::stop(); }
};
const auto* const private_cluster_environment =
    ::testing::AddGlobalTestEnvironment(new PrivateClusterEnvironment);

// An openssl.cnf that activates the default provider and this module, as the demo's does.
std::string write_openssl_cnf(const std::string& dir) {
    const std::string path = dir + "/host_openssl.cnf";
    std::ofstream(path) << "openssl_conf = openssl_init\n"
                           "[openssl_init]\nproviders = provider_sect\n"
                           "[provider_sect]\ndefault = default_sect\nkestrion = kestrion_sect\n"
                           "[default_sect]\nactivate = 1\n"
                           "[kestrion_sect]\nmodule = " KESTRION_PROVIDER_MODULE "\nactivate = 1\n";
    return path;
}

int provider_status(OSSL_PROVIDER* provider) {
    int status = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, &status), OSSL_PARAM_END};
    return OSSL_PROVIDER_get_params(provider, params) == 1 ? status : -1;
}

// What makes OpenSSL ask every provider of the default context: a fetch, and decoding a
// certificate (the decoders of every provider are queried).
bool default_context_answers(const std::string& certificate_file) {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    const bool fetched = md != nullptr;
    EVP_MD_free(md);
    FILE* file = std::fopen(certificate_file.c_str(), "r");
    if (file == nullptr) return false;
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    const bool decoded = certificate != nullptr && X509_get0_pubkey(certificate) != nullptr;
    X509_free(certificate);
    return fetched && decoded;
}

// Forks 20 times with the module active in the default context from openssl.cnf; child and parent
// each use OpenSSL and the provider after every fork, and each logs in to every HSM anew.
TEST(OpensslHost, ForksTwentyTimesFromOpensslCnf) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    const long hsms = static_cast<long>(own->ctl(R"({"cmd":"status"})")["hsms"].size());
    const std::string cnf = write_openssl_cnf(own->dir);
    const std::string certificate = own->dir + "/ca.pem";
    constexpr int forks = 20;
    const auto outcome = isolated([&] {
        own->use();
        setenv("OPENSSL_CONF", cnf.c_str(), 1);
        const long before = own->logins_ok();
        REQUIRE(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1);
        OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, "kestrion");
        REQUIRE(provider != nullptr);
        REQUIRE(provider_status(provider) == 1);
        REQUIRE(own->logins_ok() >= before + std::min(hsms, 2L));
        for (int round = 1; round <= forks; ++round) {
            const pid_t child = fork();
            REQUIRE(child >= 0);
            if (child == 0) {
                alarm(20 * slowdown);  // a hang ends the child instead of the whole scenario
                const bool ok =
                    provider_status(provider) == 1 && default_context_answers(certificate);
                _exit(ok ? 0 : 10);
            }
            REQUIRE(provider_status(provider) == 1);
            REQUIRE(default_context_answers(certificate));
            int status = 0;
            REQUIRE(waitpid(child, &status, 0) == child);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "child of round %d ended with status %d\n", round, status);
                return 2;
            }
        }
        // Every fork: the child logged in on the HSMs that serve (a start ends once two do),
        // and so did the parent coming back up.
        const long serving = std::min(hsms, 2L);
        REQUIRE(own->logins_ok() >= before + serving + forks * 2 * serving);
        OSSL_PROVIDER_unload(provider);
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
    EXPECT_EQ(outcome.log.find("Facade initialization for"), std::string::npos) << outcome.log;
}

// One command on the simulator's control socket, sent from this process: a host with the module
// loaded starts no program for it, since every fork restarts the module.
json ctl_direct(const Cluster& cluster, const std::string& command) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = cluster.dir + "/control.sock";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    std::string answer;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string line = command + "\n";
        if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char c = 0;
            while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
        }
    }
    if (fd >= 0) close(fd);
    return json::parse(answer, nullptr, false);
}

// The handle a key file names: the simulator answers it when the file is made.
std::uint64_t key_handle(const Cluster& cluster, const std::string& type, const std::string& name,
                         std::string& key_file) {
    const std::string out =
        shell("KESTRION_HSM_SIM=" + sim_binary() + " " KESTRION_SIM_SCRIPT " key " + cluster.dir +
              " " + type + " " + name);
    key_file = cluster.dir + "/keys/" + name + ".pem";
    return std::strtoull(out.c_str(), nullptr, 10);
}

EVP_PKEY* read_key(const std::string& key_file) {
    FILE* file = std::fopen(key_file.c_str(), "r");
    if (file == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return key;
}

// The configuration of `cluster` with the module logging at `level` only: a signing run at debug
// level writes more than the test needs to read.
std::string config_at_level(const Cluster& cluster, const std::string& level) {
    json config = json::parse(slurp(cluster.config));
    config["logging"]["log_level"] = level;
    const std::string path = cluster.dir + "/host_config_" + level + ".json";
    std::ofstream(path) << config.dump(2);
    return path;
}

// One SHA-256 ECDSA signature with `key` in the default context, checked with the key's own
// public half.
bool sign_and_verify(EVP_PKEY* key) {
    static const unsigned char message[] = "fork";
    unsigned char signature[256];
    std::size_t length = sizeof signature;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(ctx, signature, &length, message, sizeof message) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return false;
    ctx = EVP_MD_CTX_new();
    ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx, signature, length, message, sizeof message) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

std::string tail_of(const std::string& log, std::size_t bytes = 6000) {
    return log.size() <= bytes ? log : "..." + log.substr(log.size() - bytes);
}

// A host whose four threads sign while its main thread forks 15 times, 200 ms apart: the module's
// fork handling fails no signature in the parent, and every child (which signs once with the key
// it inherited) ends.
TEST(OpensslHost, ForksWhileThreadsSignFailNoSignature) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    std::string key_file;
    ASSERT_NE(key_handle(*own, "ec-p256", "fork_signer", key_file), 0u);
    const std::string cnf = write_openssl_cnf(own->dir);
    const std::string config = config_at_level(*own, "info");
    const auto outcome = isolated([&] {
        own->use();
        setenv("KESTRION_CONFIG_FILENAME", config.c_str(), 1);
        setenv("OPENSSL_CONF", cnf.c_str(), 1);
        REQUIRE(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1);
        EVP_PKEY* key = read_key(key_file);
        REQUIRE(key != nullptr);
        REQUIRE(sign_and_verify(key));

        std::atomic<bool> stop{false};
        std::atomic<long> signed_ok{0};
        std::atomic<long> failed{0};
        std::vector<std::thread> signers;
        for (int t = 0; t < 4; ++t) {
            signers.emplace_back([&] {
                while (!stop.load()) {
                    if (sign_and_verify(key)) {
                        ++signed_ok;
                    } else {
                        if (failed++ == 0) ERR_print_errors_fp(stderr);
                    }
                }
            });
        }
        int forks = 0;
        int bad_children = 0;
        while (forks < 15) {
            // The forking cadence of the scenario, not a wait for something.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const pid_t child = fork();
            if (child < 0) break;
            if (child == 0) {
                alarm(20 * slowdown);  // a hang ends the child, and the parent sees the signal
                _exit(sign_and_verify(key) ? 0 : 10);
            }
            ++forks;
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            pid_t reaped = 0;
            while ((reaped = waitpid(child, &status, WNOHANG)) == 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (reaped == 0) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "child of fork %d ended with status %d\n", forks, status);
                ++bad_children;
            }
        }
        stop = true;
        for (auto& signer : signers) signer.join();
        std::fprintf(stderr, "forks: %d, signatures: %ld, failed: %ld\n", forks, signed_ok.load(),
                     failed.load());
        EVP_PKEY_free(key);
        REQUIRE(forks == 15);
        REQUIRE(signed_ok.load() > 0);
        REQUIRE(failed.load() == 0);
        REQUIRE(bad_children == 0);
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << tail_of(outcome.log);
}

// Successful logins on each HSM, asked from this process (see ctl_direct).
std::vector<long> logins_per_hsm(const Cluster& cluster) {
    std::vector<long> logins;
    const json status = ctl_direct(cluster, R"({"cmd":"status"})");
    if (status.is_object() && status.contains("hsms")) {
        for (const auto& hsm : status["hsms"]) logins.push_back(hsm["logins_ok"].get<long>());
    }
    return logins;
}

// A host that signs, then only forks (as a server's master starts its workers): each child logs in
// and signs, while the parent logs in on no HSM again until it signs itself, which still works.
TEST(OpensslHost, ParentThatOnlyForksDoesNotLogInAgain) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    std::string key_file;
    ASSERT_NE(key_handle(*own, "ec-p256", "forking_master", key_file), 0u);
    const std::string cnf = write_openssl_cnf(own->dir);
    const std::string config = config_at_level(*own, "info");
    constexpr long forks = 5;
    const auto outcome = isolated([&] {
        own->use();
        setenv("KESTRION_CONFIG_FILENAME", config.c_str(), 1);
        setenv("OPENSSL_CONF", cnf.c_str(), 1);
        const std::vector<long> before_start = logins_per_hsm(*own);
        REQUIRE(before_start.size() == 3);
        REQUIRE(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1);
        EVP_PKEY* key = read_key(key_file);
        REQUIRE(key != nullptr);
        REQUIRE(sign_and_verify(key));
        // The start ends once two HSMs serve: the third's login is awaited, so that every login
        // counted from here on is one of a later start.
        std::vector<long> before;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(30 * slowdown);
        for (;;) {
            before = logins_per_hsm(*own);
            bool all = before.size() == 3;
            for (std::size_t h = 0; all && h < before.size(); ++h)
                all = before[h] > before_start[h];
            if (all) break;
            REQUIRE(std::chrono::steady_clock::now() < deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (long round = 1; round <= forks; ++round) {
            const pid_t child = fork();
            REQUIRE(child >= 0);
            if (child == 0) {
                alarm(20 * slowdown);  // a hang ends the child instead of the whole scenario
                _exit(sign_and_verify(key) ? 0 : 10);
            }
            int status = 0;
            REQUIRE(waitpid(child, &status, 0) == child);
            REQUIRE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        // Each child logged in once on an HSM at most (one more for a link that dropped under
        // load); a parent brought back up at every fork would have added as many again.
        const std::vector<long> after = logins_per_hsm(*own);
        REQUIRE(after.size() == 3);
        for (std::size_t h = 0; h < after.size(); ++h) {
            std::fprintf(stderr, "HSM %zu: %ld logins during the forks\n", h, after[h] - before[h]);
            REQUIRE(after[h] - before[h] <= forks + 1);
        }
        // The parent's first signature after the forks brings it back up.
        REQUIRE(sign_and_verify(key));
        long relogins = 0;
        const std::vector<long> signed_after = logins_per_hsm(*own);
        for (std::size_t h = 0; h < signed_after.size(); ++h)
            relogins += signed_after[h] - after[h];
        REQUIRE(relogins >= 2);
        EVP_PKEY_free(key);
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << tail_of(outcome.log);
}

// The signals servers handle: to end, reload, reopen their logs, learn that a child ended.
constexpr std::array host_signals{SIGTERM, SIGHUP,  SIGINT,  SIGQUIT,  SIGUSR1, SIGUSR2,
                                  SIGCHLD, SIGALRM, SIGPIPE, SIGWINCH, SIGIO};

// The threads of this process but the calling one (the host's only thread in these scenarios)
// that leave one of the host's signals unblocked, as "name (thread id): signal numbers".
std::string threads_open_to_host_signals() {
    std::string open;
    const std::string self = std::to_string(gettid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self) continue;
        std::istringstream status(slurp(task.path().string() + "/status"));
        std::string line, name;
        std::uint64_t blocked = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:\t", 0) == 0) name = line.substr(6);
            if (line.rfind("SigBlk:\t", 0) == 0) blocked = std::stoull(line.substr(8), nullptr, 16);
        }
        std::string unblocked;
        for (const int signal : host_signals) {
            if ((blocked & (std::uint64_t{1} << (signal - 1))) == 0)
                unblocked += " " + std::to_string(signal);
        }
        if (!unblocked.empty())
            open += name + " (" + task.path().filename().string() + "):" + unblocked + "; ";
    }
    return open;
}

std::atomic<pid_t> handled_on{0};

// The host's view: SIGTERM comes while its thread blocks it for a moment (as the C library does
// while it starts a thread). The host's handler must run on the host's thread once it unblocks
// the signal, never on one of the module's meanwhile.
bool host_handles_its_signal(const char* where) {
    handled_on = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { handled_on = gettid(); };
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    sigaction(SIGTERM, &action, &previous);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, &term, &mask);
    kill(getpid(), SIGTERM);
    // A SIGTERM still pending for the process is handled here, on this thread.
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGTERM, &previous, nullptr);
    const std::string open = threads_open_to_host_signals();
    if (handled_on == gettid() && open.empty()) return true;
    std::fprintf(stderr,
                 "%s: SIGTERM handled on thread %d (the host's is %d); threads open to the host's "
                 "signals: %s\n",
                 where, handled_on.load(), gettid(), open.c_str());
    return false;
}

// A host whose signal handlers assume they run on its own thread, as an Apache prefork child's
// do (ended by its parent, the child destroys its memory pools and exits from the handler): the
// module's threads, started at the load, in a forked child at the fork and in the parent brought
// back up after it, take none of the host's signals.
TEST(OpensslHost, ModuleThreadsLeaveTheHostsSignalsToTheHost) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    std::string key_file;
    ASSERT_NE(key_handle(*own, "ec-p256", "signal_host", key_file), 0u);
    const std::string cnf = write_openssl_cnf(own->dir);
    const auto outcome = isolated([&] {
        own->use();
        setenv("OPENSSL_CONF", cnf.c_str(), 1);
        REQUIRE(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1);
        EVP_PKEY* key = read_key(key_file);
        REQUIRE(key != nullptr);
        REQUIRE(sign_and_verify(key));
        REQUIRE(host_handles_its_signal("after the load"));
        const pid_t child = fork();
        REQUIRE(child >= 0);
        if (child == 0) {
            alarm(20 * slowdown);  // a hang ends the child instead of the whole scenario
            _exit(sign_and_verify(key) && host_handles_its_signal("in the child") ? 0 : 10);
        }
        int status = 0;
        REQUIRE(waitpid(child, &status, 0) == child);
        REQUIRE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        REQUIRE(sign_and_verify(key));
        REQUIRE(host_handles_its_signal("in the parent after the fork"));
        EVP_PKEY_free(key);
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << tail_of(outcome.log);
}

// A signature over `message` with `key`, or nothing.
std::vector<unsigned char> sign_message(EVP_PKEY* key, std::string_view message) {
    std::vector<unsigned char> signature(256);
    std::size_t length = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok =
        ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx, signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    signature.resize(ok ? length : 0);
    return signature;
}

// 32 threads each read the key file and sign at once: every signature verifies with the HSM key's
// public key in a library context without the module, so none was made in software with the
// key file's stand-in private number. Also when the host loads no configuration first and its
// threads reach OpenSSL while the module in the configuration is still starting.
TEST(OpensslHost, ThreadsReadingAKeyFileAtOnceAllSignOnTheHsms) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    std::string key_file;
    ASSERT_NE(key_handle(*own, "ec-p256", "concurrent_binding", key_file), 0u);
    const std::string cnf = write_openssl_cnf(own->dir);
    const std::string config = config_at_level(*own, "error");
    for (const bool load_first : {true, false}) {
        SCOPED_TRACE(load_first ? "configuration loaded first" : "threads race the load");
        const auto outcome = isolated([&] {
            own->use();
            setenv("KESTRION_CONFIG_FILENAME", config.c_str(), 1);
            setenv("OPENSSL_CONF", cnf.c_str(), 1);
            if (load_first) REQUIRE(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1);
            constexpr int threads = 32;
            constexpr int rounds = 5;
            constexpr std::string_view message = "concurrent binding";
            std::vector<std::vector<std::vector<unsigned char>>> signatures(threads);
            std::barrier start(threads);
            std::vector<std::thread> signers;
            for (int t = 0; t < threads; ++t) {
                signers.emplace_back([&, t] {
                    start.arrive_and_wait();
                    for (int round = 0; round < rounds; ++round) {
                        EVP_PKEY* key = read_key(key_file);
                        if (key != nullptr) signatures[t].push_back(sign_message(key, message));
                        EVP_PKEY_free(key);
                        ERR_clear_error();
                    }
                });
            }
            for (auto& signer : signers) signer.join();
            // The HSM key's public key, as the module bound it, into a context of its own.
            EVP_PKEY* bound = read_key(key_file);
            REQUIRE(bound != nullptr);
            unsigned char* der = nullptr;
            const int der_length = i2d_PUBKEY(bound, &der);
            REQUIRE(der_length > 0);
            OSSL_LIB_CTX* plain = OSSL_LIB_CTX_new();
            const unsigned char* cursor = der;
            EVP_PKEY* hsm_public = d2i_PUBKEY_ex(nullptr, &cursor, der_length, plain, nullptr);
            REQUIRE(hsm_public != nullptr);
            int verified = 0;
            for (const auto& of_thread : signatures) {
                for (const auto& signature : of_thread) {
                    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
                    if (EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", plain, nullptr, hsm_public,
                                                nullptr) == 1 &&
                        EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                         reinterpret_cast<const unsigned char*>(message.data()),
                                         message.size()) == 1) {
                        ++verified;
                    }
                    EVP_MD_CTX_free(ctx);
                }
            }
            std::fprintf(stderr, "signatures that verify with the HSM key: %d of %d\n", verified,
                         threads * rounds);
            REQUIRE(verified == threads * rounds);
            EVP_PKEY_free(hsm_public);
            OSSL_LIB_CTX_free(plain);
            OPENSSL_free(der);
            EVP_PKEY_free(bound);
            return 0;
        });
        ASSERT_EQ(outcome.exit_code, 0) << tail_of(outcome.log);
    }
}

// A reply that stops after its header (the link stays open) is a lost link: the signature is made
// on another HSM of the three instead of failing when the payload's time limit ends.
TEST(OpensslHost, ReplyStalledAfterItsHeaderIsSignedElsewhere) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    std::string key_file;
    ASSERT_NE(key_handle(*own, "ec-p256", "stalled_reply", key_file), 0u);
    const std::string cnf = write_openssl_cnf(own->dir);
    const auto outcome = isolated([&] {
        own->use();
        setenv("OPENSSL_CONF", cnf.c_str(), 1);
        REQUIRE(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1);
        EVP_PKEY* key = read_key(key_file);
        REQUIRE(key != nullptr);
        REQUIRE(sign_and_verify(key));
        REQUIRE(ctl_direct(*own, R"({"cmd":"stats_reset"})")["ok"] == true);
        // The next ECDSA reply, on whichever HSM the module sends to, stops after its header.
        REQUIRE(ctl_direct(*own,
                           R"({"cmd":"silent_after_header","opcode":24606,"shared":true})")["ok"] ==
                true);
        if (!sign_and_verify(key)) {
            ERR_print_errors_fp(stderr);
            return 2;
        }
        // Two HSMs were asked: the one whose reply stalled and the one that signed.
        const json stats = ctl_direct(*own, R"({"cmd":"stats"})");
        int asked = 0;
        for (const auto& hsm : stats["hsms"]) {
            const long n = hsm["opcodes"].value("0x601e", 0L);
            REQUIRE(n <= 1);
            asked += static_cast<int>(n);
        }
        REQUIRE(asked == 2);
        EVP_PKEY_free(key);
        return 0;
    });
    own->ctl(R"({"cmd":"clear_faults"})");
    ASSERT_EQ(outcome.exit_code, 0) << tail_of(outcome.log);
}

// While a host signs, another client of the cluster deletes the key: the module never copies it
// back onto an HSM (every HSM keeps its tombstone). A key that one HSM lost is copied back there.
TEST(OpensslHost, DeletedKeyStaysDeletedWhileLostKeyIsCopiedBack) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    std::string deleted_file;
    std::string lost_file;
    const std::uint64_t deleted = key_handle(*own, "ec-p256", "deleted_by_other", deleted_file);
    const std::uint64_t lost = key_handle(*own, "ec-p256", "lost_by_one", lost_file);
    ASSERT_NE(deleted, 0u);
    ASSERT_NE(lost, 0u);
    const std::string cnf = write_openssl_cnf(own->dir);
    const std::string config = config_at_level(*own, "info");
    const auto holders = [&](std::uint64_t handle) {
        return ctl_direct(*own, json{{"cmd", "key_holders"}, {"handle", handle}}.dump());
    };
    const auto outcome = isolated([&] {
        own->use();
        setenv("KESTRION_CONFIG_FILENAME", config.c_str(), 1);
        setenv("OPENSSL_CONF", cnf.c_str(), 1);
        REQUIRE(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1);
        EVP_PKEY* keys[2] = {read_key(deleted_file), read_key(lost_file)};
        REQUIRE(keys[0] != nullptr && keys[1] != nullptr);
        // Two threads per key sign until told to stop; the signatures of the deleted key fail
        // once the deletion is through.
        std::atomic<bool> stop{false};
        std::atomic<long> signed_ok[2] = {0, 0};
        std::atomic<long> failed[2] = {0, 0};
        std::vector<std::thread> signers;
        for (int t = 0; t < 4; ++t) {
            signers.emplace_back([&, k = t % 2] {
                while (!stop.load()) ++(sign_and_verify(keys[k]) ? signed_ok[k] : failed[k]);
            });
        }
        const auto wait_for = [](const std::function<bool()>& condition, int seconds) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            while (!condition()) {
                if (std::chrono::steady_clock::now() > until) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return true;
        };
        const auto finish = [&](int code) {
            stop = true;
            for (auto& signer : signers) signer.join();
            std::fprintf(stderr, "deleted key: %ld signed, %ld failed; lost key: %ld, %ld\n",
                         signed_ok[0].load(), failed[0].load(), signed_ok[1].load(),
                         failed[1].load());
            return code;
        };
        if (!wait_for([&] { return signed_ok[0] > 20 && signed_ok[1] > 20; }, 30)) return finish(3);

        REQUIRE(ctl_direct(*own, json{{"cmd", "delete_key"}, {"handle", deleted}}.dump())["ok"] ==
                true);
        REQUIRE(ctl_direct(
                    *own, json{{"cmd", "remove_key"}, {"handle", lost}, {"hsm", 0}}.dump())["ok"] ==
                true);
        // The lost key comes back to HSM 0 while the signers go on.
        if (!wait_for([&] { return holders(lost)["held"].size() == 3; }, 30)) return finish(4);
        // The deleted key's signatures now fail; many more attempts give the module every chance
        // to copy it somewhere.
        const long failed_before = failed[0].load();
        if (!wait_for([&] { return failed[0] > failed_before + 200; }, 30)) return finish(5);
        finish(0);
        const json now = holders(deleted);
        if (!now["held"].empty() || now["tombstoned"].size() != 3) {
            std::fprintf(stderr, "the deleted key is back: %s\n", now.dump().c_str());
            return 6;
        }
        EVP_PKEY_free(keys[0]);
        EVP_PKEY_free(keys[1]);
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << tail_of(outcome.log);
}

// Normal mode with the module preferred, as a host loads it from openssl.cnf: a key file whose
// key is on the HSMs is bound by the module's key management when the host builds the key there
// (here from the file's numbers). The bound key signs, answers its public half, and never its
// private value: no private parameter, no private-key encoding, and its public half cannot be
// swapped under the HSM key.
TEST(OpensslHost, NormalModeKeyManagementRefusesPrivateValuesOfAnHsmKey) {
    const Cluster* cluster = shared_cluster();
    ASSERT_NE(cluster, nullptr) << "KESTRION_SIM_DIR is not set";
    const std::string cnf = cluster->dir + "/host_preferred_openssl.cnf";
    std::ofstream(cnf) << "openssl_conf = openssl_init\n"
                          "[openssl_init]\nproviders = provider_sect\n"
                          "alg_section = algorithm_sect\n"
                          "[provider_sect]\ndefault = default_sect\nkestrion = kestrion_sect\n"
                          "[default_sect]\nactivate = 1\n"
                          "[kestrion_sect]\nmodule = " KESTRION_PROVIDER_MODULE
                          "\nactivate = 1\n"
                          "[algorithm_sect]\n"
                          "default_properties = ?provider=zirazevuriz_averezo_zuvidiva\n";
    for (const char* type : {"ec-p256", "rsa2048"}) {
        SCOPED_TRACE(type);
        std::string key_file;
        ASSERT_NE(key_handle(*cluster, type, std::string("refusals_") + type, key_file), 0u);
        const auto outcome = isolated([&] {
            cluster->use();
            setenv("OPENSSL_CONF", cnf.c_str(), 1);
            REQUIRE(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1);
            EVP_PKEY* file_key = read_key(key_file);
            REQUIRE(file_key != nullptr);
            OSSL_PARAM* numbers = nullptr;
            REQUIRE(EVP_PKEY_todata(file_key, EVP_PKEY_KEYPAIR, &numbers) == 1);
            EVP_PKEY_CTX* ctx =
                EVP_PKEY_CTX_new_from_name(nullptr, EVP_PKEY_get0_type_name(file_key), nullptr);
            REQUIRE(ctx != nullptr);
            EVP_PKEY* bound = nullptr;
            REQUIRE(EVP_PKEY_fromdata_init(ctx) == 1);
            REQUIRE(EVP_PKEY_fromdata(ctx, &bound, EVP_PKEY_KEYPAIR, numbers) == 1);
            EVP_PKEY_CTX_free(ctx);
            OSSL_PARAM_free(numbers);
            REQUIRE(std::string(OSSL_PROVIDER_get0_name(EVP_PKEY_get0_provider(bound))) ==
                    "kestrion");
            REQUIRE(sign_and_verify(bound));
            REQUIRE(EVP_PKEY_get_bits(bound) == EVP_PKEY_get_bits(file_key));

            const bool ec = EVP_PKEY_is_a(bound, "EC");
            BIGNUM* value = nullptr;
            REQUIRE(EVP_PKEY_get_bn_param(
                        bound, ec ? OSSL_PKEY_PARAM_PRIV_KEY : OSSL_PKEY_PARAM_RSA_D, &value) == 0);
            REQUIRE(value == nullptr);
            OSSL_PARAM* exported = nullptr;
            if (EVP_PKEY_todata(bound, EVP_PKEY_KEYPAIR, &exported) == 1) {
                REQUIRE(OSSL_PARAM_locate(exported, OSSL_PKEY_PARAM_PRIV_KEY) == nullptr);
                REQUIRE(OSSL_PARAM_locate(exported, OSSL_PKEY_PARAM_RSA_D) == nullptr);
                OSSL_PARAM_free(exported);
            }
            BIO* out = BIO_new(BIO_s_mem());
            REQUIRE(PEM_write_bio_PrivateKey(out, bound, nullptr, nullptr, 0, nullptr, nullptr) ==
                    0);
            REQUIRE(BIO_ctrl_pending(out) == 0);
            REQUIRE(PEM_write_bio_PUBKEY(out, bound) == 1);
            BIO_free(out);

            // The public half of another key of the same kind, set on the HSM key: refused, and
            // the key still signs as itself.
            EVP_PKEY* other = ec ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
            REQUIRE(other != nullptr);
            if (ec) {
                unsigned char point[133];
                std::size_t point_length = 0;
                REQUIRE(EVP_PKEY_get_octet_string_param(other, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                                        point, sizeof point, &point_length) == 1);
                REQUIRE(EVP_PKEY_set_octet_string_param(bound, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                                        point, point_length) == 0);
            }
            REQUIRE(EVP_PKEY_eq(bound, file_key) == 1);
            REQUIRE(sign_and_verify(bound));
            EVP_PKEY_free(other);
            EVP_PKEY_free(bound);
            EVP_PKEY_free(file_key);
            return 0;
        });
        ASSERT_EQ(outcome.exit_code, 0) << tail_of(outcome.log);
    }
}

// The default context holds this module alone: its own certificate and key handling must not
// depend on a provider of the host's context.
TEST(OpensslHost, LoadsIntoADefaultContextWithoutOtherProviders) {
    const Cluster* cluster = shared_cluster();
    if (cluster == nullptr) GTEST_SKIP() << "KESTRION_SIM_DIR not set";
    const auto outcome = isolated([&] {
        cluster->use();
        setenv("OPENSSL_CONF", "/dev/null", 1);
        OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, KESTRION_PROVIDER_MODULE);
        REQUIRE(provider != nullptr);
        REQUIRE(provider_status(provider) == 1);
        // Nothing loaded the default provider behind the host's back.
        REQUIRE(OSSL_PROVIDER_available(nullptr, "default") == 0);
        OSSL_PROVIDER_unload(provider);
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
}

// A host's first call that needs the configuration (here a provider lookup) loads openssl.cnf,
// which starts the module on the same thread inside that load: the start finishes.
TEST(OpensslHost, StartsInsideAConfigurationLoadThatALookupBegan) {
    const Cluster* cluster = shared_cluster();
    if (cluster == nullptr) GTEST_SKIP() << "KESTRION_SIM_DIR not set";
    const std::string cnf = write_openssl_cnf(cluster->dir);
    const auto outcome = isolated([&] {
        cluster->use();
        setenv("OPENSSL_CONF", cnf.c_str(), 1);
        REQUIRE(OSSL_PROVIDER_available(nullptr, "kestrion") == 1);
        REQUIRE(default_context_answers(cluster->dir + "/ca.pem"));
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
}

// A host that loads the module into a library context, frees that context (the module is torn
// down and OpenSSL frees its provider object), then loads it again into another context and into
// the default one: each load's failures reach OpenSSL's error queue under that load's own error
// library, with the module's reason, not through the freed provider object of an earlier load.
TEST(OpensslHost, ErrorsAfterAnEarlierContextWasFreedBelongToTheLoadInForce) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    std::string key_file;
    ASSERT_NE(key_handle(*own, "ec-p256", "error_library", key_file), 0u);
    const std::string config = config_at_level(*own, "error");
    const auto outcome = isolated([&] {
        own->use();
        setenv("KESTRION_CONFIG_FILENAME", config.c_str(), 1);
        setenv("OPENSSL_CONF", "/dev/null", 1);
        std::vector<int> libraries;
        for (int round = 0; round < 3; ++round) {
            OSSL_LIB_CTX* context = round < 2 ? OSSL_LIB_CTX_new() : nullptr;
            REQUIRE(round == 2 || context != nullptr);
            OSSL_PROVIDER* software = OSSL_PROVIDER_load(context, "default");
            OSSL_PROVIDER* provider = OSSL_PROVIDER_load(context, KESTRION_PROVIDER_MODULE);
            REQUIRE(software != nullptr && provider != nullptr);
            FILE* file = std::fopen(key_file.c_str(), "r");
            REQUIRE(file != nullptr);
            EVP_PKEY* key =
                PEM_read_PrivateKey_ex(file, nullptr, nullptr, nullptr, context, nullptr);
            std::fclose(file);
            REQUIRE(key != nullptr);
            // A SHA-256 signature over 20 bytes: refused by the module with its reason.
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(context, key, nullptr);
            const unsigned char digest[20] = {};
            unsigned char signature[256];
            std::size_t length = sizeof signature;
            ERR_clear_error();
            REQUIRE(ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1);
            REQUIRE(EVP_PKEY_sign(ctx, signature, &length, digest, sizeof digest) != 1);
            const char* data = nullptr;
            int flags = 0;
            const unsigned long code = ERR_peek_last_error_data(&data, &flags);
            REQUIRE(code != 0 && data != nullptr);
            if (std::string_view(data).find("Invalid digest length") == std::string_view::npos) {
                std::fprintf(stderr, "round %d: unexpected reason: %s\n", round, data);
                return 2;
            }
            libraries.push_back(ERR_GET_LIB(code));
            ERR_clear_error();
            EVP_PKEY_CTX_free(ctx);
            EVP_PKEY_free(key);
            OSSL_PROVIDER_unload(provider);
            OSSL_PROVIDER_unload(software);
            OSSL_LIB_CTX_free(context);
        }
        // Every provider object has an error library of its own, above OpenSSL's libraries.
        for (std::size_t i = 0; i < libraries.size(); ++i) {
            if (libraries[i] < ERR_LIB_USER ||
                std::count(libraries.begin(), libraries.end(), libraries[i]) != 1) {
                std::fprintf(stderr, "error libraries of the three loads: %d %d %d\n", libraries[0],
                             libraries[1], libraries[2]);
                return 3;
            }
        }
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
}

namespace two_contexts {
// A library context with OpenSSL's own provider only: the HSM key's public half is read there
// from the key file and every signature is checked with it. A signature made with the key file's
// stand-in private number does not verify.
struct Checker {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* software = OSSL_PROVIDER_load(context, "default");
    EVP_PKEY* hsm_public = nullptr;
    explicit Checker(const std::string& key_file) { hsm_public = read_key_in(key_file, context); }
    ~Checker() {
        EVP_PKEY_free(hsm_public);
        OSSL_PROVIDER_unload(software);
        OSSL_LIB_CTX_free(context);
    }
    static EVP_PKEY* read_key_in(const std::string& key_file, OSSL_LIB_CTX* context) {
        FILE* file = std::fopen(key_file.c_str(), "r");
        if (file == nullptr) return nullptr;
        EVP_PKEY* key = PEM_read_PrivateKey_ex(file, nullptr, nullptr, nullptr, context, nullptr);
        std::fclose(file);
        return key;
    }
    // A SHA-256 signature with `key` in `context` (null: the default one), checked here.
    bool signs(EVP_PKEY* key, OSSL_LIB_CTX* context) const {
        static const unsigned char message[] = "two library contexts";
        unsigned char signature[256];
        std::size_t length = sizeof signature;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        bool ok =
            ctx != nullptr && key != nullptr &&
            EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", context, nullptr, key, nullptr) == 1 &&
            EVP_DigestSign(ctx, signature, &length, message, sizeof message) == 1;
        EVP_MD_CTX_free(ctx);
        if (!ok) return false;
        ctx = EVP_MD_CTX_new();
        ok = ctx != nullptr && hsm_public != nullptr &&
             EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", this->context, nullptr, hsm_public,
                                     nullptr) == 1 &&
             EVP_DigestVerify(ctx, signature, length, message, sizeof message) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    }
    // A key file read afresh in `context`, and a signature with it.
    bool signs_with_fresh_key(const std::string& key_file, OSSL_LIB_CTX* context) const {
        EVP_PKEY* key = read_key_in(key_file, context);
        const bool ok = signs(key, context);
        EVP_PKEY_free(key);
        return ok;
    }
};

// A SHA-256 signature over 20 bytes in `context`: the module refuses it with its reason, which
// must reach the error queue (raised through a provider object still in force).
bool refusal_carries_the_reason(EVP_PKEY* key, OSSL_LIB_CTX* context) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(context, key, nullptr);
    const unsigned char digest[20] = {};
    unsigned char signature[256];
    std::size_t length = sizeof signature;
    ERR_clear_error();
    const bool refused = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                         EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                         EVP_PKEY_sign(ctx, signature, &length, digest, sizeof digest) != 1;
    EVP_PKEY_CTX_free(ctx);
    const char* data = nullptr;
    int flags = 0;
    const bool reason = ERR_peek_last_error_data(&data, &flags) != 0 && data != nullptr &&
                        std::string_view(data).find("Invalid digest length") != std::string::npos;
    ERR_clear_error();
    return refused && reason;
}

struct Loaded {
    OSSL_LIB_CTX* context = nullptr;
    OSSL_PROVIDER* software = nullptr;
    OSSL_PROVIDER* module = nullptr;
};
Loaded load_into(OSSL_LIB_CTX* context) {
    Loaded loaded{context, OSSL_PROVIDER_load(context, "default"),
                  OSSL_PROVIDER_load(context, KESTRION_PROVIDER_MODULE)};
    return loaded;
}
void unload(Loaded& loaded) {
    OSSL_PROVIDER_unload(loaded.module);
    OSSL_PROVIDER_unload(loaded.software);
    OSSL_LIB_CTX_free(loaded.context);
    loaded = Loaded{};
}

// A child signs in each context with the key it inherited and with one read afresh.
bool forked_child_signs_in(const Checker& checker, const std::string& key_file,
                           const std::vector<std::pair<EVP_PKEY*, OSSL_LIB_CTX*>>& keys) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(20 * slowdown);
        bool ok = true;
        for (const auto& [key, context] : keys) {
            ok = ok && checker.signs(key, context) &&
                 checker.signs_with_fresh_key(key_file, context);
        }
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}
}  // namespace two_contexts

// A host loads the module into a library context of its own, with OSSL_PROVIDER_load or with a
// configuration of its own for that context, before anything has read the process's
// openssl.cnf, which activates the module in the default context. The host then reads RSA and EC
// key files in the default context: the file was still read there, and each signature is the
// HSM's (it verifies with the HSM key's public half); from OpenSSL's own provider the RSA one
// would fail and the EC one would not verify. Both contexts share one start.
TEST(OpensslHost, HostContextLoadedFirstLeavesOpensslCnfToTheDefaultContext) {
    const Cluster* cluster = shared_cluster();
    if (cluster == nullptr) GTEST_SKIP() << "KESTRION_SIM_DIR not set";
    std::string ec_file;
    std::string rsa_file;
    ASSERT_NE(key_handle(*cluster, "ec-p256", "host_context_first_ec", ec_file), 0u);
    ASSERT_NE(key_handle(*cluster, "rsa2048", "host_context_first_rsa", rsa_file), 0u);
    const std::string cnf = write_openssl_cnf(cluster->dir);
    const std::string config = config_at_level(*cluster, "info");
    for (const bool own_configuration : {false, true}) {
        SCOPED_TRACE(own_configuration ? "the host context's own configuration"
                                       : "OSSL_PROVIDER_load into the host context");
        const auto outcome = isolated([&] {
            using namespace two_contexts;
            cluster->use();
            setenv("KESTRION_CONFIG_FILENAME", config.c_str(), 1);
            setenv("OPENSSL_CONF", cnf.c_str(), 1);
            Loaded host;
            host.context = OSSL_LIB_CTX_new();
            REQUIRE(host.context != nullptr);
            if (own_configuration) {
                REQUIRE(OSSL_LIB_CTX_load_config(host.context, cnf.c_str()) == 1);
                REQUIRE(OSSL_PROVIDER_available(host.context, "kestrion") == 1);
            } else {
                host.software = OSSL_PROVIDER_load(host.context, "default");
                host.module = OSSL_PROVIDER_load(host.context, KESTRION_PROVIDER_MODULE);
                REQUIRE(host.software != nullptr && host.module != nullptr);
                REQUIRE(provider_status(host.module) == 1);
            }
            for (const std::string* key_file : {&ec_file, &rsa_file}) {
                const Checker checker(*key_file);
                REQUIRE(checker.hsm_public != nullptr);
                EVP_PKEY* in_default = read_key(*key_file);
                REQUIRE(in_default != nullptr);
                const bool signed_in_default = checker.signs(in_default, nullptr);
                EVP_PKEY_free(in_default);
                REQUIRE(signed_in_default);
                REQUIRE(checker.signs_with_fresh_key(*key_file, host.context));
            }
            REQUIRE(OSSL_PROVIDER_available(nullptr, "kestrion") == 1);
            if (own_configuration) {
                OSSL_LIB_CTX_free(host.context);
            } else {
                unload(host);
            }
            return 0;
        });
        ASSERT_EQ(outcome.exit_code, 0) << tail_of(outcome.log);
        EXPECT_NE(outcome.log.find("this load shares it (2 loads in force)"), std::string::npos);
        EXPECT_EQ(outcome.log.find("Failed to initialize provider"), std::string::npos);
    }
}

// The same while another thread of the host reaches the default context first, at once: that
// thread reads openssl.cnf (which starts the module there) while the host's load waits for the
// file, or the load reads it while that thread waits. Neither waits for ever, and the signature
// made in the default context is the HSM's.
TEST(OpensslHost, HostContextLoadRacingTheDefaultContextsFirstUseBothSignOnTheHsms) {
    const Cluster* cluster = shared_cluster();
    if (cluster == nullptr) GTEST_SKIP() << "KESTRION_SIM_DIR not set";
    std::string key_file;
    ASSERT_NE(key_handle(*cluster, "ec-p256", "host_context_race", key_file), 0u);
    const std::string cnf = write_openssl_cnf(cluster->dir);
    const std::string config = config_at_level(*cluster, "info");
    constexpr std::string_view message = "host context race";
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto outcome = isolated([&] {
            using namespace two_contexts;
            cluster->use();
            setenv("KESTRION_CONFIG_FILENAME", config.c_str(), 1);
            setenv("OPENSSL_CONF", cnf.c_str(), 1);
            std::barrier together(2);
            std::vector<unsigned char> in_default;
            std::thread user([&] {
                together.arrive_and_wait();
                EVP_PKEY* key = read_key(key_file);
                if (key != nullptr) in_default = sign_message(key, message);
                EVP_PKEY_free(key);
            });
            together.arrive_and_wait();
            Loaded host = load_into(OSSL_LIB_CTX_new());
            user.join();
            REQUIRE(host.context != nullptr && host.module != nullptr);
            REQUIRE(!in_default.empty());
            const Checker checker(key_file);
            REQUIRE(checker.hsm_public != nullptr);
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            const bool verified =
                ctx != nullptr &&
                EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", checker.context, nullptr,
                                        checker.hsm_public, nullptr) == 1 &&
                EVP_DigestVerify(ctx, in_default.data(), in_default.size(),
                                 reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1;
            EVP_MD_CTX_free(ctx);
            REQUIRE(verified);
            REQUIRE(checker.signs_with_fresh_key(key_file, host.context));
            unload(host);
            return 0;
        });
        ASSERT_EQ(outcome.exit_code, 0) << tail_of(outcome.log);
        EXPECT_EQ(outcome.log.find("Failed to initialize provider"), std::string::npos);
    }
}

// A host that turned openssl.cnf off for the process (OPENSSL_no_config) and then loads the
// module into a context of its own: the module loads no configuration behind its back, and the
// default context keeps OpenSSL's own provider alone.
TEST(OpensslHost, HostContextLoadKeepsOpensslCnfOffWhereTheHostTurnedItOff) {
    const Cluster* cluster = shared_cluster();
    if (cluster == nullptr) GTEST_SKIP() << "KESTRION_SIM_DIR not set";
    const std::string cnf = write_openssl_cnf(cluster->dir);
    const auto outcome = isolated([&] {
        cluster->use();
        setenv("OPENSSL_CONF", cnf.c_str(), 1);
        REQUIRE(OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1);
        OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
        REQUIRE(context != nullptr);
        OSSL_PROVIDER* provider = OSSL_PROVIDER_load(context, KESTRION_PROVIDER_MODULE);
        REQUIRE(provider != nullptr);
        REQUIRE(provider_status(provider) == 1);
        REQUIRE(OSSL_PROVIDER_available(nullptr, "kestrion") == 0);
        OSSL_PROVIDER_unload(provider);
        OSSL_LIB_CTX_free(context);
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
}

// A host program with two library contexts of its own, each loading the module: both loads are
// served by the one started module (one login per HSM), every signature in either context is the
// HSM's (it verifies with the HSM key's public half), also in a child forked with both loaded.
// Either context may be freed first: the other goes on signing, its errors carry the module's
// reason, and freeing it too ends the module.
TEST(OpensslHost, TwoHostContextsShareTheModuleAndEitherMayBeFreedFirst) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    std::string key_file;
    ASSERT_NE(key_handle(*own, "ec-p256", "two_contexts", key_file), 0u);
    const std::string config = config_at_level(*own, "info");
    for (const int freed_first : {0, 1}) {
        SCOPED_TRACE(freed_first == 0 ? "first context freed first" : "second context freed first");
        const auto outcome = isolated([&] {
            using namespace two_contexts;
            own->use();
            setenv("KESTRION_CONFIG_FILENAME", config.c_str(), 1);
            setenv("OPENSSL_CONF", "/dev/null", 1);
            const std::size_t alone = threads_without_the_module();
            const Checker checker(key_file);
            REQUIRE(checker.hsm_public != nullptr);
            const auto logins = [&] {
                const auto per_hsm = logins_per_hsm(*own);
                return std::accumulate(per_hsm.begin(), per_hsm.end(), 0L);
            };
            const long logins_before = logins();
            Loaded loads[2] = {load_into(OSSL_LIB_CTX_new()), load_into(OSSL_LIB_CTX_new())};
            EVP_PKEY* keys[2] = {nullptr, nullptr};
            for (int i = 0; i < 2; ++i) {
                REQUIRE(loads[i].context != nullptr && loads[i].software != nullptr &&
                        loads[i].module != nullptr);
                REQUIRE(provider_status(loads[i].module) == 1);
                keys[i] = Checker::read_key_in(key_file, loads[i].context);
                REQUIRE(keys[i] != nullptr);
                REQUIRE(checker.signs(keys[i], loads[i].context));
            }
            // One start: the second load logged in nowhere.
            const long logins_started = logins();
            REQUIRE(checker.signs(keys[0], loads[0].context));
            REQUIRE(logins() == logins_started && logins_started > logins_before);
            REQUIRE(forked_child_signs_in(
                checker, key_file, {{keys[0], loads[0].context}, {keys[1], loads[1].context}}));
            REQUIRE(checker.signs(keys[0], loads[0].context) &&
                    checker.signs(keys[1], loads[1].context));

            const int kept = 1 - freed_first;
            EVP_PKEY_free(keys[freed_first]);
            unload(loads[freed_first]);
            REQUIRE(thread_count() > alone);
            REQUIRE(provider_status(loads[kept].module) == 1);
            REQUIRE(checker.signs(keys[kept], loads[kept].context));
            REQUIRE(checker.signs_with_fresh_key(key_file, loads[kept].context));
            REQUIRE(refusal_carries_the_reason(keys[kept], loads[kept].context));
            REQUIRE(forked_child_signs_in(checker, key_file, {{keys[kept], loads[kept].context}}));
            REQUIRE(checker.signs(keys[kept], loads[kept].context));
            EVP_PKEY_free(keys[kept]);
            unload(loads[kept]);
            // The last load's teardown ended the module.
            REQUIRE(threads_settle_to(alone));
            return 0;
        });
        ASSERT_EQ(outcome.exit_code, 0) << tail_of(outcome.log);
        EXPECT_NE(outcome.log.find("this load shares it (2 loads in force)"), std::string::npos);
        EXPECT_NE(outcome.log.find("the module goes on serving 1 other load(s)"),
                  std::string::npos);
        EXPECT_EQ(outcome.log.find("Failed to initialize provider"), std::string::npos);
    }
}

// The default context and a host's own context: the module activated in the default one from
// openssl.cnf, then loaded into the host's; or loaded into the host's first, then into the
// default one by the host itself as well (beside the load openssl.cnf makes there, see
// HostContextLoadedFirstLeavesOpensslCnfToTheDefaultContext). The module serves both, also in a
// child forked with both loaded, and the host's context freed leaves the default one signing.
TEST(OpensslHost, OpensslCnfDefaultContextAndAHostContextShareTheModule) {
    const Cluster* cluster = shared_cluster();
    if (cluster == nullptr) GTEST_SKIP() << "KESTRION_SIM_DIR not set";
    std::string key_file;
    ASSERT_NE(key_handle(*cluster, "ec-p256", "cnf_and_host_context", key_file), 0u);
    const std::string cnf = write_openssl_cnf(cluster->dir);
    const std::string config = config_at_level(*cluster, "info");
    for (const bool default_first : {true, false}) {
        SCOPED_TRACE(default_first ? "default context first" : "host context first");
        const auto outcome = isolated([&] {
            using namespace two_contexts;
            cluster->use();
            setenv("KESTRION_CONFIG_FILENAME", config.c_str(), 1);
            setenv("OPENSSL_CONF", cnf.c_str(), 1);
            if (default_first) REQUIRE(OSSL_PROVIDER_available(nullptr, "kestrion") == 1);
            Loaded host = load_into(OSSL_LIB_CTX_new());
            REQUIRE(host.context != nullptr && host.module != nullptr);
            if (!default_first) {
                REQUIRE(OSSL_PROVIDER_load(nullptr, "default") != nullptr);
                REQUIRE(OSSL_PROVIDER_load(nullptr, KESTRION_PROVIDER_MODULE) != nullptr);
            }
            EVP_PKEY* in_default = read_key(key_file);
            REQUIRE(in_default != nullptr);
            const Checker checker(key_file);
            REQUIRE(checker.hsm_public != nullptr);
            EVP_PKEY* in_host = Checker::read_key_in(key_file, host.context);
            REQUIRE(checker.signs(in_default, nullptr));
            REQUIRE(checker.signs(in_host, host.context));
            REQUIRE(forked_child_signs_in(checker, key_file,
                                          {{in_default, nullptr}, {in_host, host.context}}));
            EVP_PKEY_free(in_host);
            unload(host);
            REQUIRE(checker.signs(in_default, nullptr));
            REQUIRE(checker.signs_with_fresh_key(key_file, nullptr));
            REQUIRE(refusal_carries_the_reason(in_default, nullptr));
            EVP_PKEY_free(in_default);
            return 0;
        });
        ASSERT_EQ(outcome.exit_code, 0) << tail_of(outcome.log);
        EXPECT_NE(outcome.log.find("this load shares it (2 loads in force)"), std::string::npos);
        EXPECT_EQ(outcome.log.find("Failed to initialize provider"), std::string::npos);
    }
}

// What a host signs while it exits: the module stops its HSM access when exit begins, before
// OpenSSL's own clean-up, and a signature asked for in between (a thread still signing, a handler
// run at exit) must fail with the module's reason. Refused by the module's key management, a key
// file would go to OpenSSL's software provider, which signs with the stand-in private number and
// reports success. The host's own exit handler runs in that interval.
namespace at_exit {
EVP_PKEY* used_key = nullptr;
std::string key_file;
// A host's own library context with the module loaded too (still held at exit), and its key.
OSSL_LIB_CTX* host_context = nullptr;
EVP_PKEY* host_key = nullptr;
// 0 when every signature failed with the module's reason.
void sign_while_exiting() {
    int code = 0;
    std::vector<std::pair<EVP_PKEY*, OSSL_LIB_CTX*>> keys = {{used_key, nullptr},
                                                             {read_key(key_file), nullptr}};
    if (host_context != nullptr) {
        keys.emplace_back(host_key, host_context);
        keys.emplace_back(two_contexts::Checker::read_key_in(key_file, host_context), host_context);
    }
    for (const auto& [key, context] : keys) {
        static const unsigned char message[] = "exiting";
        unsigned char signature[256];
        std::size_t length = sizeof signature;
        ERR_clear_error();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool signed_it =
            key != nullptr &&
            EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", context, nullptr, key, nullptr) == 1 &&
            EVP_DigestSign(ctx, signature, &length, message, sizeof message) == 1;
        EVP_MD_CTX_free(ctx);
        const char* data = nullptr;
        int flags = 0;
        ERR_peek_last_error_data(&data, &flags);
        if (key == nullptr) {
            std::fprintf(stderr, "the key file could not be read at exit\n");
            code = 5;
        } else if (signed_it) {
            std::fprintf(stderr, "%s key signed at exit\n",
                         key == used_key || key == host_key ? "used" : "fresh");
            code = 4;
        } else if (data == nullptr ||
                   std::string_view(data).find("shut down") == std::string_view::npos) {
            std::fprintf(stderr, "no module reason for the refusal at exit: %s\n",
                         data != nullptr ? data : "(none)");
            code = 6;
        }
    }
    std::fflush(stderr);
    _exit(code);
}
}  // namespace at_exit

TEST(OpensslHost, SignaturesAskedForWhileTheHostExitsFailWithTheModulesReason) {
    const Cluster* cluster = shared_cluster();
    if (cluster == nullptr) GTEST_SKIP() << "KESTRION_SIM_DIR not set";
    ASSERT_NE(key_handle(*cluster, "ec-p256", "signed_at_exit", at_exit::key_file), 0u);
    const std::string config = config_at_level(*cluster, "error");
    // Also with the module loaded into a host's own context first, held until exit.
    for (const bool with_host_context : {false, true}) {
        SCOPED_TRACE(with_host_context ? "with a host context too" : "the default context");
        const auto outcome = isolated([&] {
            cluster->use();
            setenv("KESTRION_CONFIG_FILENAME", config.c_str(), 1);
            setenv("OPENSSL_CONF", "/dev/null", 1);
            // OpenSSL registers its clean-up at its first use and the module its own at its
            // start, so this handler runs between the two.
            EVP_MD_free(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
            REQUIRE(std::atexit(at_exit::sign_while_exiting) == 0);
            if (with_host_context) {
                const auto host = two_contexts::load_into(OSSL_LIB_CTX_new());
                REQUIRE(host.context != nullptr && host.module != nullptr);
                at_exit::host_context = host.context;
                at_exit::host_key =
                    two_contexts::Checker::read_key_in(at_exit::key_file, host.context);
                const two_contexts::Checker checker(at_exit::key_file);
                REQUIRE(checker.signs(at_exit::host_key, host.context));
            }
            REQUIRE(OSSL_PROVIDER_load(nullptr, "default") != nullptr);
            REQUIRE(OSSL_PROVIDER_load(nullptr, KESTRION_PROVIDER_MODULE) != nullptr);
            at_exit::used_key = read_key(at_exit::key_file);
            REQUIRE(at_exit::used_key != nullptr);
            REQUIRE(sign_and_verify(at_exit::used_key));
            std::exit(3);  // the handler decides the exit status
        });
        ASSERT_EQ(outcome.exit_code, 0) << tail_of(outcome.log);
    }
}

// A host's exit handler registered after the module started runs before the module stops its HSM
// access, but after the exiting thread's thread_local destructors: the thread's kept lists and
// buffers of the signing path have gone. Its signatures (several, so that what the first one kept
// would be reused) must still be made, or fail with the module's reason, and never touch freed
// memory (the address sanitizer build sees that).
namespace after_thread_end {
// 0 when every signature was made and verified, or refused with the module's reason.
void sign_after_the_threads_destructors() {
    int code = 0;
    for (int i = 0; i < 3 && code == 0; ++i) {
        ERR_clear_error();
        if (sign_and_verify(at_exit::used_key)) continue;
        const char* data = nullptr;
        int flags = 0;
        ERR_peek_last_error_data(&data, &flags);
        if (data == nullptr || std::string_view(data).find("shut down") == std::string_view::npos) {
            std::fprintf(stderr, "signature %d after the thread's end failed: %s\n", i,
                         data != nullptr ? data : "(no reason)");
            code = 6;
        }
    }
    std::fflush(stderr);
    _exit(code);
}
}  // namespace after_thread_end

TEST(OpensslHost, SignaturesInAnExitHandlerAfterTheThreadsDestructorsUseNoFreedMemory) {
    const Cluster* cluster = shared_cluster();
    if (cluster == nullptr) GTEST_SKIP() << "KESTRION_SIM_DIR not set";
    ASSERT_NE(key_handle(*cluster, "ec-p256", "signed_at_exit", at_exit::key_file), 0u);
    const std::string config = config_at_level(*cluster, "error");
    const auto outcome = isolated([&] {
        cluster->use();
        setenv("KESTRION_CONFIG_FILENAME", config.c_str(), 1);
        setenv("OPENSSL_CONF", "/dev/null", 1);
        REQUIRE(OSSL_PROVIDER_load(nullptr, "default") != nullptr);
        REQUIRE(OSSL_PROVIDER_load(nullptr, KESTRION_PROVIDER_MODULE) != nullptr);
        at_exit::used_key = read_key(at_exit::key_file);
        REQUIRE(at_exit::used_key != nullptr);
        // These fill the thread's kept lists and buffers.
        REQUIRE(sign_and_verify(at_exit::used_key));
        REQUIRE(sign_and_verify(at_exit::used_key));
        REQUIRE(std::atexit(after_thread_end::sign_after_the_threads_destructors) == 0);
        std::exit(3);  // the handler decides the exit status
    });
    ASSERT_EQ(outcome.exit_code, 0) << tail_of(outcome.log);
}

// A host whose signal handler exits (an Apache prefork child ended by its parent calls exit() from
// its handler, wherever its main thread was). The exit must end within a few seconds, with the
// handler's status: the module's exit joins no thread and waits for no lock that the interrupted
// thread may hold. A time limit (alarm) ends a child that hangs.
namespace exit_from_handler {
pid_t main_thread = 0;

void exit_now(int) {
    std::exit(7);
}

// The host's SIGTERM exits; its other threads leave the signal to the main thread.
void exit_on_sigterm() {
    main_thread = gettid();
    struct sigaction action {};
    action.sa_handler = exit_now;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
}

// A host thread of its own, open to none of the host's signals.
template <typename Body>
void host_thread(Body body) {
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread(std::move(body)).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void end_main_thread() {
    syscall(SYS_tgkill, getpid(), main_thread, SIGTERM);
}

// The main thread is blocked in a futex wait (inside setuid, waiting for the other threads).
bool main_thread_waits_in_futex() {
    std::ifstream in("/proc/self/task/" + std::to_string(main_thread) + "/syscall");
    std::string number;
    in >> number;
    return number == std::to_string(SYS_futex);
}

long signatures_made(const Cluster& cluster) {
    long total = 0;
    const json stats = ctl_direct(cluster, R"({"cmd":"stats"})");
    for (const auto& hsm : stats["hsms"]) total += hsm["signatures"].get<long>();
    return total;
}
}  // namespace exit_from_handler

// The signal comes while the main thread waits inside a signature for the HSM's reply, which every
// HSM holds back: the thread holds the runtime for its call.
TEST(OpensslHost, ExitFromASignalHandlerDuringASignatureEnds) {
    using namespace exit_from_handler;
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    std::string key_file;
    ASSERT_NE(key_handle(*own, "ec-p256", "exit_in_signature", key_file), 0u);
    const std::string cnf = write_openssl_cnf(own->dir);
    const auto outcome = isolated([&] {
        alarm(15 * slowdown);
        own->use();
        setenv("OPENSSL_CONF", cnf.c_str(), 1);
        REQUIRE(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1);
        EVP_PKEY* key = read_key(key_file);
        REQUIRE(key != nullptr);
        REQUIRE(sign_and_verify(key));
        exit_on_sigterm();
        const long before = signatures_made(*own);
        REQUIRE(ctl_direct(*own, R"({"cmd":"delay","ms":60000,"count":1000})")["ok"] == true);
        // Once an HSM has made the signature, the main thread surely waits for its reply.
        // The thread watches a copy: the exit destroys the cluster's record on the main thread.
        host_thread([cluster = *own, before] {
            while (signatures_made(cluster) == before) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            end_main_thread();
        });
        (void)sign_and_verify(key);
        std::fprintf(stderr, "the signature returned before the signal\n");
        return 1;
    });
    ctl_direct(*own, R"({"cmd":"clear_faults"})");
    ASSERT_EQ(outcome.exit_code, 7) << tail_of(outcome.log);
    EXPECT_NE(outcome.log.find("the module ends its HSM access"), std::string::npos)
        << tail_of(outcome.log);
}

// The signal comes while the main thread is inside setuid with the module's threads present (an
// Apache child dropping its privileges): the C library signals every thread to change its ids and
// holds its list of thread stacks until all have, which a thread join needs too. A host thread
// inside vfork answers only once its child has gone, which is at the process's end here, so the
// main thread stays inside setuid.
#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer's check at exit first stops every thread, which the thread held in vfork below
// never lets it do: the process would hang there. The test's child turns it off.
std::atomic<bool> leak_check_off{false};
}  // namespace
extern "C" int __lsan_is_turned_off() {
    return leak_check_off.load() ? 1 : 0;
}
namespace {
#endif

TEST(OpensslHost, ExitFromASignalHandlerInsideSetuidEnds) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "ThreadSanitizer delivers a signal once its thread reaches an intercepted call; "
           "the main thread never leaves setuid's wait";
#endif
    using namespace exit_from_handler;
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    std::string key_file;
    ASSERT_NE(key_handle(*own, "ec-p256", "exit_in_setuid", key_file), 0u);
    const std::string cnf = write_openssl_cnf(own->dir);
    static std::atomic<int> phase{0};
    static int process_end[2];
    const auto outcome = isolated([&] {
        alarm(15 * slowdown);
        own->use();
        setenv("OPENSSL_CONF", cnf.c_str(), 1);
        REQUIRE(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1);
        EVP_PKEY* key = read_key(key_file);
        REQUIRE(key != nullptr);
        REQUIRE(sign_and_verify(key));
        exit_on_sigterm();
#if defined(__SANITIZE_ADDRESS__)
        leak_check_off.store(true);
#endif
        REQUIRE(pipe(process_end) == 0);
        host_thread([] {
            while (phase.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (!main_thread_waits_in_futex()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            end_main_thread();
        });
        host_thread([] {
            static char stack[64 * 1024];
            // The child shares this memory and holds this thread in vfork until it ends: when the
            // process has gone and the pipe's other end with it. Raw system calls only.
            clone(
                [](void*) -> int {
                    syscall(SYS_close, process_end[1]);
                    phase.store(1);
                    char c = 0;
                    syscall(SYS_read, process_end[0], &c, 1);
                    syscall(SYS_exit, 0);
                    return 0;
                },
                stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
        });
        while (phase.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        phase.store(2);
        REQUIRE(setuid(getuid()) == 0);
        std::fprintf(stderr, "setuid returned before the signal\n");
        return 1;
    });
    ASSERT_EQ(outcome.exit_code, 7) << tail_of(outcome.log);
    EXPECT_NE(outcome.log.find("the module ends its HSM access"), std::string::npos)
        << tail_of(outcome.log);
}

// A host that cancels its threads (pthread_cancel) while they sign: the cancellation takes effect
// once the thread is back in the host, never inside the module (it would unwind through OpenSSL and
// the module's entry points and abort the process, or leave a reply half read on a link). After
// ten such cancellations the host still signs and forks.
TEST(OpensslHost, ThreadsCancelledWhileSigningEndOutsideTheModule) {
    const Cluster* cluster = shared_cluster();
    if (cluster == nullptr) GTEST_SKIP() << "KESTRION_SIM_DIR not set";
    std::string key_file;
    ASSERT_NE(key_handle(*cluster, "ec-p256", "cancelled_signers", key_file), 0u);
    const std::string cnf = write_openssl_cnf(cluster->dir);
    const std::string config = config_at_level(*cluster, "error");
    const auto outcome = isolated([&] {
        cluster->use();
        setenv("KESTRION_CONFIG_FILENAME", config.c_str(), 1);
        setenv("OPENSSL_CONF", cnf.c_str(), 1);
        EVP_PKEY* key = read_key(key_file);
        REQUIRE(key != nullptr);
        REQUIRE(sign_and_verify(key));
        struct Signer {
            EVP_PKEY* key;
            std::atomic<long> signatures{0};
        } signer{key};
        const auto sign_for_ever = [](void* argument) -> void* {
            auto& state = *static_cast<Signer*>(argument);
            for (;;) {
                if (sign_and_verify(state.key)) ++state.signatures;
                pthread_testcancel();
            }
            return nullptr;
        };
        for (int round = 0; round < 10; ++round) {
            pthread_t thread;
            REQUIRE(pthread_create(&thread, nullptr, sign_for_ever, &signer) == 0);
            const long before = signer.signatures.load();
            while (signer.signatures.load() < before + 1 + round % 3)
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (round + 1)));
            REQUIRE(pthread_cancel(thread) == 0);
            void* result = nullptr;
            REQUIRE(pthread_join(thread, &result) == 0);
            REQUIRE(result == PTHREAD_CANCELED);
        }
        REQUIRE(sign_and_verify(key));
        const pid_t child = fork();
        if (child == 0) _exit(sign_and_verify(key) ? 0 : 1);
        int status = 0;
        REQUIRE(waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                WEXITSTATUS(status) == 0);
        REQUIRE(sign_and_verify(key));
        EVP_PKEY_free(key);
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << tail_of(outcome.log);
}

// Two threads start the provider at the same moment, 50 times: one start starts the module, the
// other joins it, and both loads work until each is torn down (the first teardown, whichever it
// is, leaves the other serving). Directly through the module's entry point, and through two
// library contexts loading the module at once.
TEST(OpensslHost, ConcurrentStartsBothServe) {
    const Cluster* cluster = shared_cluster();
    if (cluster == nullptr) GTEST_SKIP() << "KESTRION_SIM_DIR not set";
    constexpr int rounds = 50;
    for (const bool through_contexts : {false, true}) {
        SCOPED_TRACE(through_contexts ? "two library contexts" : "the entry point");
        const auto outcome = isolated([&] {
            cluster->use();
            setenv("OPENSSL_CONF", "/dev/null", 1);
            const std::size_t alone = threads_without_the_module();
            for (int round = 0; round < rounds; ++round) {
                OSSL_LIB_CTX* contexts[2] = {OSSL_LIB_CTX_new(), OSSL_LIB_CTX_new()};
                OSSL_PROVIDER* loaded[2] = {nullptr, nullptr};
                const OSSL_DISPATCH* out[2] = {nullptr, nullptr};
                void* provctx[2] = {nullptr, nullptr};
                bool started[2] = {false, false};
                std::barrier together(2);
                std::vector<std::thread> starters;
                for (int i = 0; i < 2; ++i) {
                    starters.emplace_back([&, i] {
                        together.arrive_and_wait();
                        if (through_contexts) {
                            loaded[i] =
                                OSSL_PROVIDER_try_load(contexts[i], KESTRION_PROVIDER_MODULE, 0);
                            started[i] = loaded[i] != nullptr;
                        } else {
                            started[i] = try_load(&out[i], &provctx[i]) == 1;
                        }
                    });
                }
                for (auto& starter : starters) starter.join();
                if (!started[0] || !started[1]) {
                    std::fprintf(stderr, "round %d: start %d failed\n", round, started[0] ? 1 : 0);
                    return 2;
                }
                const int first = round % 2;
                for (const int i : {first, 1 - first}) {
                    // The other load's teardown stopped nothing: the runtime still runs and this
                    // load answers.
                    REQUIRE(thread_count() > alone);
                    if (through_contexts) {
                        REQUIRE(provider_status(loaded[i]) == 1);
                        OSSL_PROVIDER_unload(loaded[i]);
                        // A context's provider is torn down when the context lets it go.
                        OSSL_LIB_CTX_free(contexts[i]);
                        contexts[i] = nullptr;
                    } else {
                        dispatch_function<TeardownFn>(out[i],
                                                      OSSL_FUNC_PROVIDER_TEARDOWN)(provctx[i]);
                    }
                }
                OSSL_LIB_CTX_free(contexts[0]);
                OSSL_LIB_CTX_free(contexts[1]);
                REQUIRE(threads_settle_to(alone));
            }
            return 0;
        });
        ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
        // Each teardown's closing lines come after its logger stopped: the next start writes
        // them, so the last round's never reach the log.
        EXPECT_EQ(occurrences(outcome.log, "Finished facade finalization"),
                  static_cast<std::size_t>(rounds - 1))
            << outcome.log;
        EXPECT_EQ(occurrences(outcome.log, "this load shares it (2 loads in force)"),
                  static_cast<std::size_t>(rounds));
        EXPECT_EQ(outcome.log.find("Failed to initialize provider"), std::string::npos);
        EXPECT_EQ(outcome.log.find("Failed to finalize facade"), std::string::npos);
    }
}

// Standalone mode (with ephemeral software keys) from an openssl.cnf that activates this module
// alone; the scenario sets both files in its environment.
struct StandaloneHost {
    std::string config;
    std::string cnf;
};
StandaloneHost standalone_host(const Cluster& cluster) {
    json config = json::parse(slurp(cluster.config));
    config["logging"]["log_level"] = "error";
    config["clusters"][0]["cluster"]["options"] = {{"standalone_mode_for_tls", true},
                                                   {"ephemeral_software_keys_for_tls", true}};
    StandaloneHost host{cluster.dir + "/standalone_host_config.json",
                        cluster.dir + "/standalone_openssl.cnf"};
    std::ofstream(host.config) << config.dump(2);
    std::ofstream(host.cnf) << "openssl_conf = openssl_init\n"
                               "[openssl_init]\nproviders = provider_sect\n"
                               "[provider_sect]\nkestrion = kestrion_sect\n"
                               "[kestrion_sect]\nmodule = " KESTRION_PROVIDER_MODULE
                               "\nactivate = 1\n";
    return host;
}

// Standalone mode from an openssl.cnf that activates this module alone: the host's default
// context digests, draws random bytes (the module's generator chain down to its seed source) and
// opens certificate files through the module, while the module's own HSM links keep to its
// private context.
TEST(OpensslHost, StandaloneModuleServesTheDefaultContextAlone) {
    const Cluster* cluster = shared_cluster();
    if (cluster == nullptr) GTEST_SKIP() << "KESTRION_SIM_DIR not set";
    const StandaloneHost host = standalone_host(*cluster);
    const std::string certificate = cluster->dir + "/ca.pem";
    const auto outcome = isolated([&] {
        cluster->use();
        setenv("KESTRION_CONFIG_FILENAME", host.config.c_str(), 1);
        setenv("OPENSSL_CONF", host.cnf.c_str(), 1);
        REQUIRE(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1);
        REQUIRE(OSSL_PROVIDER_available(nullptr, "kestrion") == 1);
        REQUIRE(OSSL_PROVIDER_available(nullptr, "default") == 0);

        // SHA-256 of "abc".
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
        REQUIRE(sha256 != nullptr);
        REQUIRE(std::string(OSSL_PROVIDER_get0_name(EVP_MD_get0_provider(sha256))) == "kestrion");
        REQUIRE(EVP_Digest("abc", 3, digest, &length, sha256, nullptr) == 1);
        const unsigned char expected[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                          0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23};
        REQUIRE(length == 32 && std::memcmp(digest, expected, sizeof expected) == 0);
        EVP_MD_free(sha256);

        unsigned char first[32] = {};
        unsigned char second[32] = {};
        REQUIRE(RAND_bytes(first, sizeof first) == 1);
        REQUIRE(RAND_priv_bytes(second, sizeof second) == 1);
        REQUIRE(std::memcmp(first, second, sizeof first) != 0);

        OSSL_STORE_CTX* store =
            OSSL_STORE_open(certificate.c_str(), nullptr, nullptr, nullptr, nullptr);
        REQUIRE(store != nullptr);
        int certificates = 0;
        while (OSSL_STORE_eof(store) == 0) {
            OSSL_STORE_INFO* info = OSSL_STORE_load(store);
            if (info == nullptr) break;
            if (OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_CERT) ++certificates;
            OSSL_STORE_INFO_free(info);
        }
        REQUIRE(OSSL_STORE_close(store) == 1);
        REQUIRE(certificates == 1);
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
}

// Sixteen threads draw random bytes for a few seconds through the module's generators in the
// host's default context. Each thread's generator (OpenSSL's per-thread public or private one, or
// a HASH-DRBG or HMAC-DRBG of its own) reseeds from the shared primary on every draw, and the
// primary from the module's seed source: every parent is reached back through the module's own
// dispatch, the primary's lock taken from all threads at once. A lock of ours held across a
// forwarded lock would deadlock here, and the scenario is killed after a minute.
TEST(OpensslHost, SixteenThreadsDrawRandomBytesThroughTheGeneratorChain) {
    const Cluster* cluster = shared_cluster();
    if (cluster == nullptr) GTEST_SKIP() << "KESTRION_SIM_DIR not set";
    const StandaloneHost host = standalone_host(*cluster);
    const auto outcome = isolated([&] {
        cluster->use();
        setenv("KESTRION_CONFIG_FILENAME", host.config.c_str(), 1);
        setenv("OPENSSL_CONF", host.cnf.c_str(), 1);
        REQUIRE(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1);
        REQUIRE(OSSL_PROVIDER_available(nullptr, "default") == 0);
        EVP_RAND_CTX* primary = RAND_get0_primary(nullptr);
        REQUIRE(primary != nullptr);
        REQUIRE(std::string(OSSL_PROVIDER_get0_name(
                    EVP_RAND_get0_provider(EVP_RAND_CTX_get0_rand(primary)))) == "kestrion");

        constexpr std::size_t threads = 16;
        using Draw = std::array<unsigned char, 32>;
        std::vector<Draw> firsts(threads);
        std::vector<long> draws(threads, 0);
        std::atomic<int> failures{0};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        std::vector<std::thread> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                char sha256[] = "SHA256";
                char hmac[] = "HMAC";
                unsigned int every_draw = 1;
                const OSSL_PARAM reseed[] = {
                    OSSL_PARAM_uint(OSSL_DRBG_PARAM_RESEED_REQUESTS, &every_draw), OSSL_PARAM_END};
                const OSSL_PARAM own_params[] = {
                    OSSL_PARAM_utf8_string(OSSL_DRBG_PARAM_DIGEST, sha256, sizeof sha256 - 1),
                    OSSL_PARAM_utf8_string(OSSL_DRBG_PARAM_MAC, hmac, sizeof hmac - 1),
                    OSSL_PARAM_uint(OSSL_DRBG_PARAM_RESEED_REQUESTS, &every_draw), OSSL_PARAM_END};
                EVP_RAND_CTX* own = nullptr;
                EVP_RAND_CTX* generator = nullptr;
                switch (t % 4) {
                    case 0:
                        generator = RAND_get0_public(nullptr);
                        break;
                    case 1:
                        generator = RAND_get0_private(nullptr);
                        break;
                    default: {
                        EVP_RAND* rand = EVP_RAND_fetch(
                            nullptr, t % 4 == 2 ? "HASH-DRBG" : "HMAC-DRBG", nullptr);
                        own = rand != nullptr ? EVP_RAND_CTX_new(rand, primary) : nullptr;
                        EVP_RAND_free(rand);
                        if (own != nullptr &&
                            EVP_RAND_instantiate(own, 0, 0, nullptr, 0, own_params) == 1)
                            generator = own;
                    }
                }
                if (generator == nullptr || EVP_RAND_CTX_set_params(generator, reseed) != 1) {
                    ++failures;
                    EVP_RAND_CTX_free(own);
                    return;
                }
                Draw out{};
                while (std::chrono::steady_clock::now() < until) {
                    // The per-thread generators as hosts reach them, the others directly.
                    const int ok = t % 4 == 0   ? RAND_bytes(out.data(), out.size())
                                   : t % 4 == 1 ? RAND_priv_bytes(out.data(), out.size())
                                                : EVP_RAND_generate(generator, out.data(),
                                                                    out.size(), 0, 0, nullptr, 0);
                    if (ok != 1) {
                        ++failures;
                        break;
                    }
                    if (draws[t]++ == 0) firsts[t] = out;
                }
                EVP_RAND_CTX_free(own);
            });
        }
        for (auto& worker : workers) worker.join();
        if (failures != 0) {
            std::fprintf(stderr, "%d threads failed to draw\n", failures.load());
            ERR_print_errors_fp(stderr);
            return 2;
        }
        for (std::size_t t = 0; t < threads; ++t) {
            REQUIRE(draws[t] > 0);
            for (std::size_t u = 0; u < t; ++u) REQUIRE(firsts[t] != firsts[u]);
        }
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
}

}  // namespace
