// qelvo-lc digests and HMAC against OpenSSL EVP, side by side in one run. Each benchmark is one
// whole computation (init, update, final) on a reused context; "SHA256/qelvo/1024" pairs with
// "SHA256/openssl/1024", and "SHA256/paired/1024" times both sides in alternating batches.
// scripts/qelvo-lc-bench.sh prints the ratios.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/hmac.hpp"

namespace ossl_side {
// Times the same digest or HMAC over the same generated input in both libraries, reaching OpenSSL
// only through these functions and their opaque handles. A handle or context is made before the
// loop, reused for each pass and released afterwards. The ours_ and openssl_ benchmarks measure
// one side each. The paired_ ones hand both computations to paired, which alternates them and
// reports a ratio of their times.
void* digest_new(const char* name);
// out must have room for the whole digest, as no size is passed. The callers here give 64 bytes,
// enough for SHA-512, the longest one registered.
bool digest_once(void* handle, const uint8_t* data, std::size_t len, uint8_t* out);
void digest_free(void* handle);
// The key is given only here. hmac_once takes none, so the handle has to carry the keyed state
// from one message to the next.
void* hmac_new(const char* digest, const uint8_t* key, std::size_t key_len);
bool hmac_once(void* handle, const uint8_t* data, std::size_t len, uint8_t* out);
void hmac_free(void* handle);
}  // namespace ossl_side

namespace {

// A fixed pattern, so both sides and every run hash identical bytes. The cast keeps the low 8
// bits: index 0 gives 7, index 8 gives 255, and index 9 gives 286 - 256 = 30.
std::vector<uint8_t> input(std::size_t n) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
    return v;
}

// md is a getter rather than a digest, and it is called in each pass, so that call is part of the
// measured time.
void ours_digest(benchmark::State& state, const qelvo_lc::EVP_MD* (*md)()) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    qelvo_lc::EVP_MD_CTX ctx;
    qelvo_lc::EVP_MD_CTX_init(&ctx);
    uint8_t out[64];
    for (auto _ : state) {
        // Initialising again after a final starts a new message in the same context, so cleanup is
        // needed only once, after the loop.
        qelvo_lc::EVP_DigestInit_ex(&ctx, md(), nullptr);
        qelvo_lc::EVP_DigestUpdate(&ctx, data.data(), data.size());
        qelvo_lc::EVP_DigestFinal_ex(&ctx, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    qelvo_lc::EVP_MD_CTX_cleanup(&ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// name must denote the same algorithm as the getter given to ours_digest, or the two figures are
// not comparable.
void openssl_digest(benchmark::State& state, const char* name) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    void* h = ossl_side::digest_new(name);
    uint8_t out[64];
    for (auto _ : state) {
        ossl_side::digest_once(h, data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    ossl_side::digest_free(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void ours_hmac(benchmark::State& state) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    const auto key = input(32);
    qelvo_lc::HMAC_CTX ctx;
    qelvo_lc::HMAC_CTX_init(&ctx);
    // Keys the context before timing starts.
    qelvo_lc::HMAC_Init_ex(&ctx, key.data(), key.size(), qelvo_lc::EVP_sha256(), nullptr);
    uint8_t out[64];
    for (auto _ : state) {
        // A null key and digest mean that the ones already set are used again. The loop thus
        // measures the message and not the key setup.
        qelvo_lc::HMAC_Init_ex(&ctx, nullptr, 0, nullptr, nullptr);
        qelvo_lc::HMAC_Update(&ctx, data.data(), data.size());
        qelvo_lc::HMAC_Final(&ctx, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    qelvo_lc::HMAC_CTX_cleanup(&ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void openssl_hmac(benchmark::State& state) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    const auto key = input(32);
    void* h = ossl_side::hmac_new("SHA256", key.data(), key.size());
    uint8_t out[64];
    for (auto _ : state) {
        ossl_side::hmac_once(h, data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    ossl_side::hmac_free(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// CPU time of the calling thread, which does not advance while the thread is off the processor.
// Seconds are widened before the multiplication: 2 s and 5 ns give 2000000005.
uint64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Each iteration times a short batch of each side, in random order, and keeps OpenSSL time /
// qelvo-lc time; the median of these is the counter "ratio". On a shared machine a change of
// load between two benchmarks moves one side's figure and not the other's, while within a pair
// of batches it falls on both alike.
template <typename Ours, typename Theirs>
void paired(benchmark::State& state, Ours ours, Theirs theirs) {
    const auto len = static_cast<std::size_t>(state.range(0));
    // Short inputs are repeated so that reading the clock weighs little against the work: 100 runs
    // at 16 bytes, 10 at 1024, 1 at 16384.
    const int batch = len <= 16 ? 100 : len <= 1024 ? 10 : 1;  // some 20 us per side
    std::vector<double> ratios;
    // The fixed seed gives the same sequence of orders each time the function is called.
    std::minstd_rand coin(1);
    // Both sides go through this one lambda, so the loop and clock overhead is alike. The
    // subtraction is done on integers, before the conversion to double.
    const auto time = [&](auto& run) {
        const uint64_t start = thread_cpu_ns();
        for (int i = 0; i < batch; ++i) run();
        return static_cast<double>(thread_cpu_ns() - start);
    };
    for (auto _ : state) {
        double t_ours, t_theirs;
        // Either side may go first, so an advantage from running second, such as a warmer cache,
        // does not always fall to the same one.
        if (coin() & 1) {
            t_ours = time(ours);
            t_theirs = time(theirs);
        } else {
            t_theirs = time(theirs);
            t_ours = time(ours);
        }
        // Skips a batch for which the clock did not advance, avoiding a division by zero. Above 1
        // means qelvo-lc was faster: 30 us against 20 us gives 1.5.
        if (t_ours > 0) ratios.push_back(t_theirs / t_ours);
    }
    // With no ratios there is no middle element to read below, so the counter is left out.
    if (ratios.empty()) return;
    // Puts only the middle element in its sorted place, which is all a median needs. For an even
    // count it is the upper of the two: index 2 of 4.
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    // This is the result to read: the time the framework reports for a paired run covers both
    // sides together.
    state.counters["ratio"] = ratios[ratios.size() / 2];
}

void paired_digest(benchmark::State& state, const qelvo_lc::EVP_MD* (*md)(), const char* name) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    qelvo_lc::EVP_MD_CTX ctx;
    qelvo_lc::EVP_MD_CTX_init(&ctx);
    void* h = ossl_side::digest_new(name);
    uint8_t out[64];
    // Both lambdas capture by reference and write to the same out. That works because paired runs
    // them one after the other on this thread.
    paired(
        state,
        [&] {
            qelvo_lc::EVP_DigestInit_ex(&ctx, md(), nullptr);
            qelvo_lc::EVP_DigestUpdate(&ctx, data.data(), data.size());
            qelvo_lc::EVP_DigestFinal_ex(&ctx, out, nullptr);
            benchmark::DoNotOptimize(out);
        },
        [&] {
            ossl_side::digest_once(h, data.data(), data.size(), out);
            benchmark::DoNotOptimize(out);
        });
    ossl_side::digest_free(h);
    qelvo_lc::EVP_MD_CTX_cleanup(&ctx);
}

void paired_hmac(benchmark::State& state) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    const auto key = input(32);
    qelvo_lc::HMAC_CTX ctx;
    qelvo_lc::HMAC_CTX_init(&ctx);
    // Each side gets its key before paired starts, so neither batch includes the first key setup.
    qelvo_lc::HMAC_Init_ex(&ctx, key.data(), key.size(), qelvo_lc::EVP_sha256(), nullptr);
    void* h = ossl_side::hmac_new("SHA256", key.data(), key.size());
    uint8_t out[64];
    paired(
        state,
        [&] {
            qelvo_lc::HMAC_Init_ex(&ctx, nullptr, 0, nullptr, nullptr);
            qelvo_lc::HMAC_Update(&ctx, data.data(), data.size());
            qelvo_lc::HMAC_Final(&ctx, out, nullptr);
            benchmark::DoNotOptimize(out);
        },
        [&] {
            ossl_side::hmac_once(h, data.data(), data.size(), out);
            benchmark::DoNotOptimize(out);
        });
    ossl_side::hmac_free(h);
    qelvo_lc::HMAC_CTX_cleanup(&ctx);
}

// label is pasted into identifiers, so it cannot contain a hyphen: SHA3_256 is the label where
// OpenSSL's name is "SHA3-256". The macro ends with its own semicolon, so its uses have none.
#define QELVO_LC_DIGEST_PAIR(label, getter, ossl_name)                            \
    BENCHMARK_CAPTURE(ours_digest, label##_qelvo, qelvo_lc::getter)               \
        ->Name(#label "/qelvo")                                                   \
        ->Arg(16)                                                                 \
        ->Arg(1024)                                                               \
        ->Arg(16384);                                                             \
    BENCHMARK_CAPTURE(openssl_digest, label##_openssl, ossl_name)                 \
        ->Name(#label "/openssl")                                                 \
        ->Arg(16)                                                                 \
        ->Arg(1024)                                                               \
        ->Arg(16384);                                                             \
    BENCHMARK_CAPTURE(paired_digest, label##_paired, qelvo_lc::getter, ossl_name) \
        ->Name(#label "/paired")                                                  \
        ->Arg(16)                                                                 \
        ->Arg(1024)                                                               \
        ->Arg(16384);

// The getter and the OpenSSL name in each use must denote the same digest, as nothing compares the
// outputs.
QELVO_LC_DIGEST_PAIR(SHA1, EVP_sha1, "SHA1")
QELVO_LC_DIGEST_PAIR(SHA256, EVP_sha256, "SHA256")
QELVO_LC_DIGEST_PAIR(SHA512, EVP_sha512, "SHA512")
QELVO_LC_DIGEST_PAIR(SHA3_256, EVP_sha3_256, "SHA3-256")
BENCHMARK(ours_hmac)->Name("HMAC_SHA256/qelvo")->Arg(16)->Arg(1024)->Arg(16384);
BENCHMARK(openssl_hmac)->Name("HMAC_SHA256/openssl")->Arg(16)->Arg(1024)->Arg(16384);
// Uses the same three sizes as the separate HMAC benchmarks, so each ratio can be set beside their
// figures.
BENCHMARK(paired_hmac)->Name("HMAC_SHA256/paired")->Arg(16)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
