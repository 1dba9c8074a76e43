// qelvo-lc X25519 and Ed25519 side by side with OpenSSL's EVP in one run: X25519 public value
// and shared secret, Ed25519 signing and verification of a 64-byte message. Run with
// --benchmark_enable_random_interleaving and repetitions; the lowest CPU time of each counts.
#include <benchmark/benchmark.h>

#include <cstring>

#include "qelvo_lc/curve25519.hpp"

#include <openssl/evp.h>

namespace {

namespace q = qelvo_lc;

// Runs each operation on fixed inputs that both libraries share, with keys, peers and signatures
// prepared before the loop unless making them is what is measured. These 32 bytes serve both as
// the X25519 private key and as the Ed25519 seed. On the OpenSSL side ossl_key wraps them in a key
// object, which the derive, sign and verify benchmarks reuse for all passes.
const uint8_t kPriv[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                           0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                           0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
// Has two uses: all 64 bytes are the message to sign, and the first 32 are the peer's X25519
// private key.
const uint8_t kMsg[64] = {1, 2, 3, 4, 5, 6, 7, 8};

void BM_qelvo_x25519_public(benchmark::State& state) {
    uint8_t pub[32];
    for (auto _ : state) {
        q::X25519_public_from_private(pub, kPriv);
        benchmark::DoNotOptimize(pub);
    }
}

void BM_qelvo_x25519_derive(benchmark::State& state) {
    uint8_t peer[32], shared[32];
    // The peer's public value comes from the same bytes as in the OpenSSL benchmark, so both
    // derive the same secret.
    q::X25519_public_from_private(peer, kMsg);
    for (auto _ : state) benchmark::DoNotOptimize(q::X25519(shared, kPriv, peer));
}

void BM_qelvo_ed25519_sign(benchmark::State& state) {
    uint8_t pub[32], priv[64], sig[64];
    // Expanding the seed into the 64-byte private key happens once and is not part of the signing
    // time.
    q::ED25519_keypair_from_seed(pub, priv, kPriv);
    for (auto _ : state) benchmark::DoNotOptimize(q::ED25519_sign(sig, kMsg, sizeof kMsg, priv));
}

void BM_qelvo_ed25519_verify(benchmark::State& state) {
    uint8_t pub[32], priv[64], sig[64];
    q::ED25519_keypair_from_seed(pub, priv, kPriv);
    // Verification is timed on a genuine signature, so the loop measures the accepting case.
    q::ED25519_sign(sig, kMsg, sizeof kMsg, priv);
    for (auto _ : state) benchmark::DoNotOptimize(q::ED25519_verify(kMsg, sizeof kMsg, sig, pub));
}

::EVP_PKEY* ossl_key(int type, const uint8_t* priv) {
    // Both key types used here take exactly 32 raw bytes. The caller owns the result and must free
    // it.
    return EVP_PKEY_new_raw_private_key(type, nullptr, priv, 32);
}

void BM_openssl_x25519_public(benchmark::State& state) {
    for (auto _ : state) {
        // Making the key object computes the public value; that is the operation measured.
        ::EVP_PKEY* key = ossl_key(EVP_PKEY_X25519, kPriv);
        benchmark::DoNotOptimize(key);
        // Freed within the loop because each pass makes a new key, so the figure includes
        // allocating and releasing the object.
        EVP_PKEY_free(key);
    }
}

void BM_openssl_x25519_derive(benchmark::State& state) {
    ::EVP_PKEY* key = ossl_key(EVP_PKEY_X25519, kPriv);
    ::EVP_PKEY* peer = ossl_key(EVP_PKEY_X25519, kMsg);
    ::EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // The context must be initialised for derivation before it accepts a peer.
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    uint8_t shared[32];
    for (auto _ : state) {
        // Buffer size on entry and secret length on return, so it is set again for each call.
        size_t len = sizeof shared;
        benchmark::DoNotOptimize(EVP_PKEY_derive(ctx, shared, &len));
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(key);
}

void BM_openssl_ed25519_sign(benchmark::State& state) {
    ::EVP_PKEY* key = ossl_key(EVP_PKEY_ED25519, kPriv);
    ::EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint8_t sig[64];
    for (auto _ : state) {
        size_t len = sizeof sig;
        // Starts a new signature in the reused context, and its cost is counted. The digest is
        // null because Ed25519 does its own hashing.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        benchmark::DoNotOptimize(EVP_DigestSign(ctx, sig, &len, kMsg, sizeof kMsg));
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
}

void BM_openssl_ed25519_verify(benchmark::State& state) {
    ::EVP_PKEY* key = ossl_key(EVP_PKEY_ED25519, kPriv);
    ::EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint8_t sig[64];
    size_t len = sizeof sig;
    // One key object serves for signing here and verifying below, since a key made from the
    // private bytes also holds the public value.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &len, kMsg, sizeof kMsg);
    for (auto _ : state) {
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
        // len still holds the length written by the signing call. Verification takes it by value,
        // so it needs no reset.
        benchmark::DoNotOptimize(EVP_DigestVerify(ctx, sig, len, kMsg, sizeof kMsg));
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
}

// The number in these names is plain text, not a benchmark argument: 32 for the X25519 value size,
// 64 for the message length.
BENCHMARK(BM_qelvo_x25519_public)->Name("X25519_PUBLIC/qelvo/32");
BENCHMARK(BM_openssl_x25519_public)->Name("X25519_PUBLIC/openssl/32");
BENCHMARK(BM_qelvo_x25519_derive)->Name("X25519_DERIVE/qelvo/32");
BENCHMARK(BM_openssl_x25519_derive)->Name("X25519_DERIVE/openssl/32");
BENCHMARK(BM_qelvo_ed25519_sign)->Name("ED25519_SIGN/qelvo/64");
BENCHMARK(BM_openssl_ed25519_sign)->Name("ED25519_SIGN/openssl/64");
BENCHMARK(BM_qelvo_ed25519_verify)->Name("ED25519_VERIFY/qelvo/64");
BENCHMARK(BM_openssl_ed25519_verify)->Name("ED25519_VERIFY/openssl/64");

}  // namespace

BENCHMARK_MAIN();
