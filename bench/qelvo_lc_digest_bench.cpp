// qelvo-lc digests and HMAC against OpenSSL EVP, side by side in one run. Each benchmark is one
// whole computation (init, update, final) on a reused context; "SHA256/qelvo/1024" pairs with
// "SHA256/openssl/1024". scripts/qelvo-lc-bench.sh prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/hmac.hpp"

namespace ossl_side {
void* digest_new(const char* name);
bool digest_once(void* handle, const uint8_t* data, std::size_t len, uint8_t* out);
void digest_free(void* handle);
void* hmac_new(const char* digest, const uint8_t* key, std::size_t key_len);
bool hmac_once(void* handle, const uint8_t* data, std::size_t len, uint8_t* out);
void hmac_free(void* handle);
}  // namespace ossl_side

namespace {

std::vector<uint8_t> input(std::size_t n) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
    return v;
}

void ours_digest(benchmark::State& state, const qelvo_lc::EVP_MD* (*md)()) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    qelvo_lc::EVP_MD_CTX ctx;
    qelvo_lc::EVP_MD_CTX_init(&ctx);
    uint8_t out[64];
    for (auto _ : state) {
        qelvo_lc::EVP_DigestInit_ex(&ctx, md(), nullptr);
        qelvo_lc::EVP_DigestUpdate(&ctx, data.data(), data.size());
        qelvo_lc::EVP_DigestFinal_ex(&ctx, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    qelvo_lc::EVP_MD_CTX_cleanup(&ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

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
    qelvo_lc::HMAC_Init_ex(&ctx, key.data(), key.size(), qelvo_lc::EVP_sha256(), nullptr);
    uint8_t out[64];
    for (auto _ : state) {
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

#define QELVO_LC_DIGEST_PAIR(label, getter, ossl_name)              \
    BENCHMARK_CAPTURE(ours_digest, label##_qelvo, qelvo_lc::getter) \
        ->Name(#label "/qelvo")                                     \
        ->Arg(16)                                                   \
        ->Arg(1024)                                                 \
        ->Arg(16384);                                               \
    BENCHMARK_CAPTURE(openssl_digest, label##_openssl, ossl_name)   \
        ->Name(#label "/openssl")                                   \
        ->Arg(16)                                                   \
        ->Arg(1024)                                                 \
        ->Arg(16384);

QELVO_LC_DIGEST_PAIR(SHA1, EVP_sha1, "SHA1")
QELVO_LC_DIGEST_PAIR(SHA256, EVP_sha256, "SHA256")
QELVO_LC_DIGEST_PAIR(SHA512, EVP_sha512, "SHA512")
QELVO_LC_DIGEST_PAIR(SHA3_256, EVP_sha3_256, "SHA3-256")
BENCHMARK(ours_hmac)->Name("HMAC_SHA256/qelvo")->Arg(16)->Arg(1024)->Arg(16384);
BENCHMARK(openssl_hmac)->Name("HMAC_SHA256/openssl")->Arg(16)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
