// RSA-2048 PKCS#1 v1.5 signatures through a private simulated cluster (raw client, one link
// per sender) beside the same RSA operation in OpenSSL, at 1 and 8 concurrent senders.
// KESTRION_HSM_SIM names the simulator binary.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "private_cluster.hpp"
#include "sim_client.hpp"

namespace {

using namespace sim_test;

// At least the largest Threads() count below, because each benchmark thread takes the client at
// its own index and at() throws past the end.
constexpr int max_senders = 8;

struct Bench {
    Bench() {
        // The private cluster reads its binary and directory from the environment.
        fs::path dir =
            fs::temp_directory_path() / ("kestrion-sim-bench-" + std::to_string(::getpid()));
        ::setenv("KESTRION_SIM_TEST_DIR", dir.c_str(), 1);
        cluster.SetUp();
        json r = Cluster::ctl(json{{"cmd", "create_key"}, {"type", "rsa2048"}, {"name", "bench"}});
        handle = r.at("handle");
        // The port index i % 3 runs 0, 1, 2, 0, 1, 2, 0, 1, so the first two ports carry three
        // links each and the third carries two.
        for (int i = 0; i < max_senders; ++i) {
            auto c = std::make_unique<HsmClient>(Cluster::ports.at(static_cast<std::size_t>(i % 3)),
                                                 Cluster::dir);
            c->connect();
            c->login(1, pin_part("pin", false), pin_part("pin", true));
            clients.push_back(std::move(c));
        }
        // The buffer is the key handle in 8 bytes, then 51 input bytes, 59 in all; the OpenSSL
        // benchmark skips the first 8 to sign the same input.
        request.assign(8, 0);
        set_be64(request.data(), handle);
        request.insert(request.end(), 51, 0x5A);  // a DigestInfo-sized input
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY_keygen_init(kctx);
        EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, 2048);
        EVP_PKEY_generate(kctx, &local);
        EVP_PKEY_CTX_free(kctx);
    }
    ~Bench() {
        // The clients go while the cluster is still up; left to member destruction they would
        // outlive TearDown().
        clients.clear();
        EVP_PKEY_free(local);
        cluster.TearDown();
        fs::remove_all(Cluster::dir);
    }
    Cluster cluster;
    std::uint64_t handle = 0;
    std::vector<std::unique_ptr<HsmClient>> clients;
    Bytes request;
    EVP_PKEY* local = nullptr;
};

// Built on the first call, ahead of the timed loop; threads that arrive during construction wait
// for it and then share the one instance.
Bench& bench() {
    static Bench b;
    return b;
}

void BM_SimRsa2048Sign(benchmark::State& state) {
    Bench& b = bench();
    HsmClient& c = *b.clients.at(static_cast<std::size_t>(state.thread_index()));
    for (auto _ : state) {
        E2eReply r = c.crypto_command(0x0402, 0, 0, b.request, 2 + 256);
        if (r.code != 0 || r.data.size() != 258) state.SkipWithError("signature failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenSslRsa2048Sign(benchmark::State& state) {
    Bench& b = bench();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(b.local, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    Bytes sig(256);
    for (auto _ : state) {
        // EVP_PKEY_sign reads n as the buffer size and overwrites it with the signature length, so
        // it is set afresh each round.
        std::size_t n = sig.size();
        EVP_PKEY_sign(ctx, sig.data(), &n, b.request.data() + 8, 51);
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

// Rates use wall-clock time, since a sender waiting for the simulator's reply spends little CPU
// time of its own.
BENCHMARK(BM_OpenSslRsa2048Sign)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SimRsa2048Sign)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
