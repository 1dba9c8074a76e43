// qelvo-lc ciphers side by side with OpenSSL's EVP in one run: AES-GCM seal and open (on
// processors with 512-bit vector AES also with that path switched off), ChaCha20-Poly1305 seal
// and open, AES-128-CTR, at 16 B, 1 KiB and 16 KiB.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "qelvo_lc/cipher/aead.hpp"
#include "qelvo_lc/cipher/aes.hpp"
#include "qelvo_lc/cpu.hpp"

#include <openssl/evp.h>

namespace {

namespace q = qelvo_lc;

// Each benchmark keys its context once, outside the timed loop, and then repeats one whole
// operation over the same key, nonce and data, so the figures leave out the key schedule. An Alg
// value selects the matching cipher in both libraries, and one function per library serves both
// directions: it seals a message beforehand so that an open has valid input. The CTR pair has no
// tag and lets its counter run on from pass to pass. The macro near the end registers the two
// sides of a comparison together, with the same sizes.
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Used unchanged in each pass, so every seal does the same work and every open can take the one
// message sealed during setup.
const uint8_t kNonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
const uint8_t kAd[13] = {0x17, 3, 3, 0, 0x10};

enum class Alg { aes128gcm, aes256gcm, chacha };

// Must choose the same algorithm as ossl_cipher for each Alg, or a pair would compare different
// ciphers. ChaCha20-Poly1305 is the default branch in both, so a new Alg value needs its own case
// in both.
const q::EVP_AEAD* qelvo_aead(Alg a) {
    switch (a) {
        case Alg::aes128gcm:
            return q::EVP_aead_aes_128_gcm();
        case Alg::aes256gcm:
            return q::EVP_aead_aes_256_gcm();
        default:
            return q::EVP_aead_chacha20_poly1305();
    }
}

const ::EVP_CIPHER* ossl_cipher(Alg a) {
    switch (a) {
        case Alg::aes128gcm:
            return EVP_aes_128_gcm();
        case Alg::aes256gcm:
            return EVP_aes_256_gcm();
        default:
            return EVP_chacha20_poly1305();
    }
}

// Clears the 512-bit vector AES and carry-less multiply bits while it lives, so the AES-GCM
// keyed under it takes the AES-NI/AVX path.
class WithoutVectorAes {
  public:
    // The whole word is saved even when active is false, so the destructor can restore it
    // unconditionally.
    explicit WithoutVectorAes(bool active) : saved_(q::OPENSSL_ia32cap_P[3]) {
        // The mask is 0x600: bits 9 and 10 are cleared and the other 30 keep their values.
        if (active) q::OPENSSL_ia32cap_P[3] &= ~((1u << 9) | (1u << 10));
    }
    ~WithoutVectorAes() { q::OPENSSL_ia32cap_P[3] = saved_; }

  private:
    uint32_t saved_;
};

// Measures opening when open is true, despite the name. The AD is authenticated in both directions
// but never copied to the output.
void BM_qelvo_seal(benchmark::State& state, Alg alg, bool open, bool no_vector = false) {
    // Has to stand before EVP_AEAD_CTX_init, since the path is settled when the context is keyed.
    // It lives until the function returns, so the next benchmark finds the capability word
    // restored.
    const WithoutVectorAes scope(no_vector);
    const size_t len = size_t(state.range(0));
    q::EVP_AEAD_CTX ctx;
    const q::EVP_AEAD* aead = qelvo_aead(alg);
    // key_len takes as much of kKey as the cipher needs: the first 16 bytes for AES-128, all 32
    // for the other two. The 16 is the tag length.
    q::EVP_AEAD_CTX_init(&ctx, aead, kKey, aead->key_len, 16, nullptr);
    // A sealed message is the ciphertext followed by its tag, so 1024 bytes become 1040. out has
    // that size too, which lets one buffer serve both directions.
    std::vector<uint8_t> pt(len, 0x5a), sealed(len + 16), out(len + 16);
    size_t n = 0;
    // Gives the open loop a message whose tag verifies. It also runs for a seal, where it stays
    // outside the timing.
    q::EVP_AEAD_CTX_seal(&ctx, sealed.data(), &n, sealed.size(), kNonce, 12, pt.data(), len, kAd,
                         sizeof(kAd));
    for (auto _ : state) {
        int ok = open ? q::EVP_AEAD_CTX_open(&ctx, out.data(), &n, out.size(), kNonce, 12,
                                             sealed.data(), sealed.size(), kAd, sizeof(kAd))
                      : q::EVP_AEAD_CTX_seal(&ctx, out.data(), &n, out.size(), kNonce, 12,
                                             pt.data(), len, kAd, sizeof(kAd));
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    // Counts message bytes only, not the tag or AD: 1000 passes at 1024 give 1,024,000.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

void BM_openssl_seal(benchmark::State& state, Alg alg, bool open) {
    const size_t len = size_t(state.range(0));
    ::EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Sets cipher, key and direction once. The nonce is left null because each pass supplies it.
    EVP_CipherInit_ex(ctx, ossl_cipher(alg), nullptr, kKey, nullptr, open ? 0 : 1);
    std::vector<uint8_t> pt(len, 0x5a), ct(len), out(len);
    uint8_t tag[16];
    int n = 0;
    {
        ::EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
        // A separate context prepares the ciphertext and tag, because ctx may already be set up
        // for decryption.
        EVP_EncryptInit_ex(e, ossl_cipher(alg), nullptr, kKey, kNonce);
        // A null output pointer tells EVP that the input is additional data. It has to go in
        // before the message.
        EVP_EncryptUpdate(e, nullptr, &n, kAd, sizeof(kAd));
        EVP_EncryptUpdate(e, ct.data(), &n, pt.data(), int(len));
        // These ciphers write no bytes in the final step, so passing the start of ct does not
        // overwrite the ciphertext.
        EVP_EncryptFinal_ex(e, ct.data(), &n);
        EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        EVP_CIPHER_CTX_free(e);
    }
    for (auto _ : state) {
        // Null cipher and key keep those already set, and -1 keeps the direction. Only the nonce
        // is loaded, which starts a new message without another key schedule.
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kNonce, -1);
        EVP_CipherUpdate(ctx, nullptr, &n, kAd, sizeof(kAd));
        int ok;
        if (open) {
            EVP_CipherUpdate(ctx, out.data(), &n, ct.data(), int(len));
            // The expected tag must be set before the final call, which does the comparison and
            // reports a mismatch through ok.
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
            ok = EVP_CipherFinal_ex(ctx, out.data() + n, &n);
        } else {
            EVP_CipherUpdate(ctx, out.data(), &n, pt.data(), int(len));
            ok = EVP_CipherFinal_ex(ctx, out.data() + n, &n);
            // When sealing the order is reversed: the tag exists only after the final call.
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        }
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

void BM_qelvo_aes128_ctr(benchmark::State& state) {
    const size_t len = size_t(state.range(0));
    q::AES_KEY_SCHEDULE ks;
    const q::CTR32_FN ctr = q::aes_ctr_set_key(&ks, nullptr, nullptr, kKey, 16);
    std::vector<uint8_t> buf(len, 0x5a);
    // ivec carries the counter from one call to the next, and num is the offset into a partly used
    // keystream block. The registered sizes are multiples of 16, so num stays 0 and ecount needs
    // no starting value.
    uint8_t ivec[16] = {}, ecount[16];
    unsigned num = 0;
    for (auto _ : state) {
        // Encrypts in place, so each pass works on the previous output. At 1024 bytes the counter
        // moves on by 64 blocks a pass.
        q::CRYPTO_ctr128_encrypt_ctr32(buf.data(), buf.data(), len, &ks, ivec, ecount, &num, ctr);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

void BM_openssl_aes128_ctr(benchmark::State& state) {
    const size_t len = size_t(state.range(0));
    ::EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const uint8_t iv[16] = {};
    // The IV is set only here. Later updates continue the counter, as ivec does on the qelvo-lc
    // side.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, iv);
    std::vector<uint8_t> buf(len, 0x5a);
    int n = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), int(len));
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

// The open argument must agree with the label, as nothing checks it. The last line has no
// semicolon, so each use supplies one. Name replaces the captured name and the size is appended,
// as in AES128GCM_SEAL/qelvo/1024.
#define QELVO_LC_CIPHER_PAIR(label, alg, open)                     \
    BENCHMARK_CAPTURE(BM_qelvo_seal, label##_qelvo, alg, open)     \
        ->Name(#label "/qelvo")                                    \
        ->Arg(16)                                                  \
        ->Arg(1024)                                                \
        ->Arg(16384);                                              \
    BENCHMARK_CAPTURE(BM_openssl_seal, label##_openssl, alg, open) \
        ->Name(#label "/openssl")                                  \
        ->Arg(16)                                                  \
        ->Arg(1024)                                                \
        ->Arg(16384)

QELVO_LC_CIPHER_PAIR(AES128GCM_SEAL, Alg::aes128gcm, false);
QELVO_LC_CIPHER_PAIR(AES128GCM_OPEN, Alg::aes128gcm, true);
QELVO_LC_CIPHER_PAIR(AES256GCM_SEAL, Alg::aes256gcm, false);
QELVO_LC_CIPHER_PAIR(AES256GCM_OPEN, Alg::aes256gcm, true);
// The same AES-128-GCM without the 512-bit vector path (the AES-NI/AVX path), for comparison.
BENCHMARK_CAPTURE(BM_qelvo_seal, AES128GCM_SEAL_NOVEC_qelvo, Alg::aes128gcm, false, true)
    ->Name("AES128GCM_SEAL_NOVEC/qelvo")
    ->Arg(16)
    ->Arg(1024)
    ->Arg(16384);
// Repeats the AES128GCM_SEAL/openssl measurement under this label, so that the run without the
// vector path also has a partner.
BENCHMARK_CAPTURE(BM_openssl_seal, AES128GCM_SEAL_NOVEC_openssl, Alg::aes128gcm, false)
    ->Name("AES128GCM_SEAL_NOVEC/openssl")
    ->Arg(16)
    ->Arg(1024)
    ->Arg(16384);
QELVO_LC_CIPHER_PAIR(CHACHA20POLY1305_SEAL, Alg::chacha, false);
QELVO_LC_CIPHER_PAIR(CHACHA20POLY1305_OPEN, Alg::chacha, true);
BENCHMARK(BM_qelvo_aes128_ctr)->Name("AES128CTR/qelvo")->Arg(16)->Arg(1024)->Arg(16384);
BENCHMARK(BM_openssl_aes128_ctr)->Name("AES128CTR/openssl")->Arg(16)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
