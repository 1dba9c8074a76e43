// Runs the library's constant-time routines with their secrets marked undefined: memcheck then
// reports any branch or table index that depends on a secret. Run under valgrind
// --error-exitcode; outside valgrind the client requests do nothing and the program just runs.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "constant_time_util.hpp"
#include "qelvo_lc/cpu.hpp"
#include "qelvo_lc/curve25519.hpp"
#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/hmac.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/sha.hpp"

namespace {

using constant_time::declassify;
using constant_time::secret;

}  // namespace

int main() {
    using namespace qelvo_lc;
    uint8_t key[200], msg[300], other[300], out[64];
    for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    for (std::size_t i = 0; i < sizeof msg; ++i) msg[i] = other[i] = static_cast<uint8_t>(i);
    other[150] ^= 1;

    // Tag and MAC comparison.
    secret(msg, sizeof msg);
    secret(other, sizeof other);
    int diff = CRYPTO_memcmp(msg, other, sizeof msg);
    declassify(&diff, sizeof diff);
    if (diff == 0) return 2;

    // Every digest over secret data, through the methods and directly.
    const EVP_MD* mds[] = {EVP_md4(),        EVP_md5(),        EVP_ripemd160(), EVP_sha1(),
                           EVP_sha224(),     EVP_sha256(),     EVP_sha384(),    EVP_sha512(),
                           EVP_sha512_224(), EVP_sha512_256(), EVP_sha3_224(),  EVP_sha3_256(),
                           EVP_sha3_384(),   EVP_sha3_512(),   EVP_md5_sha1()};
    // Each routine the capability words can select: as detected, then with the vector
    // extensions taken away one by one down to the portable code.
    const uint32_t saved[4] = {OPENSSL_ia32cap_P[0], OPENSSL_ia32cap_P[1], OPENSSL_ia32cap_P[2],
                               OPENSSL_ia32cap_P[3]};
    const struct {
        int word;
        uint32_t bit;
    } removals[] = {{2, 0}, {2, 1u << 29}, {2, 1u << 5}, {1, 1u << 28}, {1, 1u << 9}};
    // Long enough for SHA-512's two-block routine.
    static uint8_t long_msg[33 * 128];
    for (std::size_t i = 0; i < sizeof long_msg; ++i) long_msg[i] = static_cast<uint8_t>(i);
    secret(long_msg, sizeof long_msg);
    for (const auto& removal : removals) {
        OPENSSL_ia32cap_P[removal.word] &= ~removal.bit;
        for (const EVP_MD* md : mds) {
            unsigned n = 0;
            if (!EVP_Digest(msg, sizeof msg, out, &n, md, nullptr)) return 3;
            declassify(out, sizeof out);
        }
        for (const EVP_MD* md : {EVP_sha512(), EVP_sha3_256()}) {
            unsigned n = 0;
            if (!EVP_Digest(long_msg, sizeof long_msg, out, &n, md, nullptr)) return 3;
            declassify(out, sizeof out);
        }
    }
    for (int i = 0; i < 4; ++i) OPENSSL_ia32cap_P[i] = saved[i];
    unsigned xof = 100;
    uint8_t long_out[100];
    if (!EVP_Digest(msg, sizeof msg, long_out, &xof, EVP_shake256(), nullptr)) return 3;

    // HMAC with a secret key of every length class (short, block-sized, hashed first), HKDF and
    // the TLS PRF with secret inputs.
    secret(key, sizeof key);
    for (std::size_t key_len : {16, 64, 128, 200}) {
        for (const EVP_MD* md : {EVP_sha256(), EVP_sha384(), EVP_sha1(), EVP_md5()}) {
            unsigned n = 0;
            if (HMAC(md, key, key_len, msg, sizeof msg, out, &n) == nullptr) return 4;
            declassify(out, sizeof out);
        }
    }
    uint8_t okm[100];
    if (!HKDF(okm, sizeof okm, EVP_sha256(), key, 32, msg, 16, msg + 16, 10)) return 5;
    if (!CRYPTO_tls1_prf(EVP_sha384(), okm, sizeof okm, key, 48, msg, 13, msg + 13, 32, nullptr, 0))
        return 6;
    if (!CRYPTO_tls1_prf(EVP_md5_sha1(), okm, sizeof okm, key, 47, msg, 13, msg + 13, 32, nullptr,
                         0))
        return 6;
    declassify(okm, sizeof okm);

    // X25519 and Ed25519 with secret private keys and seeds, on both twins of each routine
    // (with BMI2/ADX, then without). The peer value and the message are public.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) OPENSSL_ia32cap_P[2] &= ~((1u << 8) | (1u << 19));
        uint8_t priv[32], peer[32] = {9}, pub[32], shared[32];
        std::memcpy(priv, key, sizeof priv);
        secret(priv, sizeof priv);
        X25519_public_from_private(pub, priv);
        declassify(pub, sizeof pub);
        int ok = X25519(shared, priv, peer);
        declassify(&ok, sizeof ok);
        declassify(shared, sizeof shared);
        if (!ok) return 7;
        uint8_t seed[32], ed_pub[32], ed_priv[64], sig[64];
        std::memcpy(seed, key + 32, sizeof seed);
        secret(seed, sizeof seed);
        ED25519_keypair_from_seed(ed_pub, ed_priv, seed);
        declassify(ed_pub, sizeof ed_pub);
        declassify(ed_priv + 32, 32);
        if (!ED25519_sign(sig, msg, 40, ed_priv)) return 8;
        if (!ED25519ph_sign_digest(sig, msg, ed_priv, msg + 64, 3)) return 8;
        declassify(sig, sizeof sig);
    }
    for (int i = 0; i < 4; ++i) OPENSSL_ia32cap_P[i] = saved[i];
    std::puts("constant-time routines ran");
    return 0;
}
