/*
 * Derives keys with HMAC in two ways: HKDF, and the pseudorandom function of TLS 1.0 to 1.2. HKDF
 * condenses the secret into an intermediate key, stretches that key to the wanted length, and
 * wipes it once the stretching is done. The TLS function clears the output buffer first, because
 * the P_hash routine below it XORs its stream into whatever the buffer holds. Success is 1 and
 * failure 0, and the extract and expand steps also queue an error.
 */
#include <algorithm>
#include <cstring>

#include "qelvo_lc/err.hpp"
#include "qelvo_lc/hmac.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/hkdf/hkdf";
}

// out needs room for a full digest, as no capacity is passed in. out_len is written only on
// success.
int HKDF_extract(uint8_t* out, std::size_t* out_len, const EVP_MD* digest, const uint8_t* secret,
                 std::size_t secret_len, const uint8_t* salt, std::size_t salt_len) {
    // The salt is the HMAC key, so an empty salt is the all-zero key of the RFC.
    unsigned len = 0;
    if (HMAC(digest, salt, salt_len, secret, secret_len, out, &len) == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::hkdf, hkdf_reason::hmac_failure, kFile);
        return 0;
    }
    *out_len = len;
    return 1;
}

// Each block is the HMAC of the previous block, info and a one-byte counter that starts at 1. The
// counter's width caps the output at 255 blocks, which is 8160 bytes with SHA-256. A request for
// zero bytes succeeds without writing.
int HKDF_expand(uint8_t* out, std::size_t out_len, const EVP_MD* digest, const uint8_t* prk,
                std::size_t prk_len, const uint8_t* info, std::size_t info_len) {
    const std::size_t digest_len = EVP_MD_size(digest);
    std::size_t sum;
    // The overflow test must precede the rounded-up division, whose sum could otherwise wrap to a
    // small value and pass the limit. A zero digest size is turned away first because it is the
    // divisor.
    if (digest_len == 0 || __builtin_add_overflow(out_len, digest_len, &sum) ||
        (out_len + digest_len - 1) / digest_len > 255) {
        QELVO_LC_PUT_ERROR(err_lib::hkdf, hkdf_reason::output_too_large, kFile);
        return 0;
    }
    const std::size_t n = (out_len + digest_len - 1) / digest_len;
    HMAC_CTX hmac;
    HMAC_CTX_init(&hmac);
    uint8_t previous[64];
    int ok = HMAC_Init_ex(&hmac, prk, prk_len, digest, nullptr);
    std::size_t done = 0;
    for (std::size_t i = 0; ok && i < n; ++i) {
        const uint8_t counter = static_cast<uint8_t>(i + 1);
        // A null key and digest restart the HMAC under prk without hashing the padded key again.
        // The first block has no predecessor, so it begins directly with info.
        if (i != 0 && (!HMAC_Init_ex(&hmac, nullptr, 0, nullptr, nullptr) ||
                       !HMAC_Update(&hmac, previous, digest_len))) {
            ok = 0;
            break;
        }
        if (!HMAC_Update(&hmac, info, info_len) || !HMAC_Update(&hmac, &counter, 1) ||
            !HMAC_Final(&hmac, previous, nullptr)) {
            ok = 0;
            break;
        }
        // For 42 bytes with SHA-256, n is 73 / 32 = 2: the first pass copies 32 bytes and the
        // second the remaining 10.
        const std::size_t todo = std::min(digest_len, out_len - done);
        std::memcpy(out + done, previous, todo);
        done += todo;
    }
    HMAC_CTX_cleanup(&hmac);
    OPENSSL_cleanse(previous, sizeof previous);
    if (!ok) {
        QELVO_LC_PUT_ERROR(err_lib::hkdf, hkdf_reason::hmac_failure, kFile);
        return 0;
    }
    return 1;
}

int HKDF(uint8_t* out, std::size_t out_len, const EVP_MD* digest, const uint8_t* secret,
         std::size_t secret_len, const uint8_t* salt, std::size_t salt_len, const uint8_t* info,
         std::size_t info_len) {
    uint8_t prk[64];
    std::size_t prk_len = 0;
    if (!HKDF_extract(prk, &prk_len, digest, secret, secret_len, salt, salt_len)) return 0;
    const int ok = HKDF_expand(out, out_len, digest, prk, prk_len, info, info_len);
    OPENSSL_cleanse(prk, sizeof prk);
    return ok;
}

int tls1_P_hash(uint8_t* out, std::size_t out_len, const EVP_MD* digest, const uint8_t* secret,
                std::size_t secret_len, const uint8_t* label, std::size_t label_len,
                const uint8_t* seed1, std::size_t seed1_len, const uint8_t* seed2,
                std::size_t seed2_len) {
    HMAC_CTX keyed, work, saved;
    HMAC_CTX_init(&keyed);
    HMAC_CTX_init(&work);
    HMAC_CTX_init(&saved);
    uint8_t a[64];
    unsigned a_len = 0;
    // Leaves A(1), the HMAC of label and both seeds, in a. No data is ever fed to keyed itself, so
    // copying it starts a new HMAC without processing the secret again.
    int ok = HMAC_Init_ex(&keyed, secret, secret_len, digest, nullptr) &&
             HMAC_CTX_copy_ex(&work, &keyed) && HMAC_Update(&work, label, label_len) &&
             HMAC_Update(&work, seed1, seed1_len) && HMAC_Update(&work, seed2, seed2_len) &&
             HMAC_Final(&work, a, &a_len);
    while (ok) {
        ok = HMAC_CTX_copy_ex(&work, &keyed) && HMAC_Update(&work, a, a_len);
        if (!ok) break;
        const std::size_t block_len = EVP_MD_size(digest);
        // saved stops right after A(i), before label and seeds go in, so finishing it later yields
        // A(i+1). The last block needs no successor: for 48 bytes with SHA-256 the first pass
        // saves, as 48 > 32, and the second, with 16 left, does not.
        if (out_len > block_len) HMAC_CTX_copy_ex(&saved, &work);
        uint8_t block[64];
        unsigned len = 0;
        ok = HMAC_Update(&work, label, label_len) && HMAC_Update(&work, seed1, seed1_len) &&
             HMAC_Update(&work, seed2, seed2_len) && HMAC_Final(&work, block, &len);
        if (!ok) break;
        const std::size_t todo = std::min<std::size_t>(len, out_len);
        for (std::size_t i = 0; i < todo; ++i) out[i] ^= block[i];
        OPENSSL_cleanse(block, sizeof block);
        out += todo;
        out_len -= todo;
        if (out_len == 0) break;
        ok = HMAC_Final(&saved, a, &a_len);
    }
    OPENSSL_cleanse(a, sizeof a);
    HMAC_CTX_cleanup(&keyed);
    HMAC_CTX_cleanup(&work);
    HMAC_CTX_cleanup(&saved);
    return ok;
}

int CRYPTO_tls1_prf(const EVP_MD* digest, uint8_t* out, std::size_t out_len, const uint8_t* secret,
                    std::size_t secret_len, const uint8_t* label, std::size_t label_len,
                    const uint8_t* seed1, std::size_t seed1_len, const uint8_t* seed2,
                    std::size_t seed2_len) {
    if (out_len == 0) return 1;
    std::memset(out, 0, out_len);
    // The combined digest has no row in the HMAC method table, so it has to be split into its two
    // parts here. A 5-byte secret gives half = 3: MD5 is keyed with bytes 0 to 2 and SHA-1 with
    // bytes 2 to 4.
    if (digest == EVP_md5_sha1()) {
        // TLS 1.0/1.1: P_MD5 over the first half XOR P_SHA-1 over the second; for an odd
        // length the halves share the middle byte.
        const std::size_t half = secret_len - secret_len / 2;
        if (!tls1_P_hash(out, out_len, EVP_md5(), secret, half, label, label_len, seed1, seed1_len,
                         seed2, seed2_len))
            return 0;
        return tls1_P_hash(out, out_len, EVP_sha1(), secret + secret_len / 2, half, label,
                           label_len, seed1, seed1_len, seed2, seed2_len);
    }
    return tls1_P_hash(out, out_len, digest, secret, secret_len, label, label_len, seed1, seed1_len,
                       seed2, seed2_len);
}

}  // namespace qelvo_lc
