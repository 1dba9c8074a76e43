// X25519 and Ed25519 over the Curve25519 routines: clamping, hashing, the domain block, and the
// choice of the plain or `_alt` routine on every call.
#include "qelvo_lc/curve25519.hpp"

#include <cstdlib>
#include <cstring>

#include "../../bignum_asm/curve25519_asm.hpp"
#include "../../bignum_asm/curve25519_field.hpp"
#include "constant_time_validation.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/rand.hpp"
#include "qelvo_lc/sha.hpp"

namespace qelvo_lc {

namespace {

constexpr const char kFile[] = "crypto/fipsmodule/curve25519/curve25519";
constexpr uint8_t kZero32[32] = {};
// The group order L as four 64-bit words, least significant first, matching what load_words
// yields.
constexpr uint64_t kL[4] = {0x5812631a5cf5d3edull, 0x14def9dea2f79cd6ull, 0, 0x1000000000000000ull};
constexpr char kDomPrefix[] = "SigEd25519 no Ed25519 collisions";
// Leaves out the terminating NUL of the string, which is not part of the hashed block.
constexpr std::size_t kDomPrefixLen = 32;
// Prefix, one variant byte, one length byte, then the longest context allowed.
constexpr std::size_t kDomBlockLen = kDomPrefixLen + 2 + MAX_DOM2_CONTEXT_SIZE;

using curve25519_field::use_mulx;

// Clearing the low three bits makes the scalar a multiple of the cofactor 8; the other two lines
// clear bit 255 and set bit 254. A last byte of 0xFF becomes 0x7F and 0x00 becomes 0x40.
void clamp(uint8_t s[32]) {
    s[0] &= 0xF8;
    s[31] &= 0x7F;
    s[31] |= 0x40;
}

// Copies bytes unchanged, so the words have the right value on a little-endian host alone. memcpy
// also lets the byte array have any alignment.
void load_words(uint64_t out[4], const uint8_t in[32]) {
    std::memcpy(out, in, 32);
}

void store_words(uint8_t out[32], const uint64_t in[4]) {
    std::memcpy(out, in, 32);
}

// Multiplies the base point by the scalar. Both routines give the same point, so the choice
// affects speed and the instructions used, not the result.
void scalarmulbase(uint64_t out[8], const uint64_t scalar[4]) {
    if (use_mulx())
        edwards25519_scalarmulbase(out, scalar);
    else
        edwards25519_scalarmulbase_alt(out, scalar);
}

// Hashes up to four pieces as one concatenated message. c and d may be null when their length is
// zero, since they are then skipped.
void ed25519_sha512(uint8_t out[64], const void* a, std::size_t a_len, const void* b,
                    std::size_t b_len, const void* c, std::size_t c_len, const void* d,
                    std::size_t d_len) {
    SHA512_CTX ctx;
    SHA512_Init(&ctx);
    SHA512_Update(&ctx, a, a_len);
    SHA512_Update(&ctx, b, b_len);
    if (c_len != 0) SHA512_Update(&ctx, c, c_len);
    if (d_len != 0) SHA512_Update(&ctx, d, d_len);
    SHA512_Final(out, &ctx);
}

// Fills the dom2 block for the variant; 0 (with the error pushed) when the context does not
// fit it. *dom_len is 0 when no block is hashed.
int build_domain(int alg, uint8_t dom[kDomBlockLen], std::size_t* dom_len, const uint8_t* context,
                 std::size_t context_len) {
    std::memset(dom, 0, kDomBlockLen);
    *dom_len = 0;
    switch (alg) {
        case ED25519_ALG:
            // Plain Ed25519 has no field for a context. Refusing one keeps a caller from believing
            // that the signature covers it.
            if (context_len != 0) {
                QELVO_LC_PUT_ERROR(err_lib::crypto, ERR_R_INVALID_CONTEXT, kFile);
                return 0;
            }
            return 1;
        case ED25519CTX_ALG:
        case ED25519PH_ALG:
            // Ed25519ctx needs a nonempty context, while Ed25519ph accepts an empty one.
            if (alg == ED25519CTX_ALG && context_len == 0) {
                QELVO_LC_PUT_ERROR(err_lib::crypto, ERR_R_INVALID_CONTEXT, kFile);
                return 0;
            }
            std::memcpy(dom, kDomPrefix, kDomPrefixLen);
            // A prehash call with a 3-byte context gives dom[32] = 1, dom[33] = 3 and *dom_len =
            // 32 + 2 + 3 = 37. The length byte is written before the range check, but a context
            // that is too long returns 0 before the block is used.
            dom[32] = alg == ED25519PH_ALG ? 1 : 0;
            dom[33] = static_cast<uint8_t>(context_len);
            if (context_len != 0) {
                if (context == nullptr) {
                    QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::passed_null_parameter, kFile);
                    QELVO_LC_PUT_ERROR(err_lib::crypto, ERR_R_INVALID_CONTEXT, kFile);
                    return 0;
                }
                if (context_len > MAX_DOM2_CONTEXT_SIZE) {
                    QELVO_LC_PUT_ERROR(err_lib::crypto, ERR_R_INVALID_CONTEXT, kFile);
                    return 0;
                }
                std::memcpy(dom + 34, context, context_len);
            }
            *dom_len = kDomPrefixLen + 2 + context_len;
            return 1;
        default:
            // The variant is chosen by code in this library, not by input data, so an unknown
            // value is a programming error.
            std::abort();
    }
}

void x25519_scalar_mult_generic_quox_bignum(uint8_t out[32], const uint8_t scalar[32],
                                            const uint8_t point[32]) {
    // The caller's key is const and stays as stored; clamping works on this copy, which is wiped
    // once the multiplication is done.
    alignas(8) uint8_t k[32];
    std::memcpy(k, scalar, 32);
    clamp(k);
    if (use_mulx())
        curve25519_x25519_byte(out, k, point);
    else
        curve25519_x25519_byte_alt(out, k, point);
    OPENSSL_cleanse(k, sizeof k);
}

void x25519_public_from_private_quox_bignum(uint8_t out[32], const uint8_t private_key[32]) {
    alignas(8) uint8_t k[32];
    std::memcpy(k, private_key, 32);
    clamp(k);
    if (use_mulx())
        curve25519_x25519base_byte(out, k);
    else
        curve25519_x25519base_byte_alt(out, k);
    OPENSSL_cleanse(k, sizeof k);
}

// Reads the first 32 bytes of az, which the caller must have clamped already. Signing must derive
// the same scalar, or its signatures would not match this public key.
void ed25519_public_key_from_hashed_seed_quox_bignum(uint8_t out[32], const uint8_t az[32]) {
    uint64_t s[4], point[8];
    load_words(s, az);
    scalarmulbase(point, s);
    edwards25519_encode(out, point);
    OPENSSL_cleanse(s, sizeof s);
    OPENSSL_cleanse(point, sizeof point);
}

// k = SHA-512(dom2 || R || A || M) reduced modulo the group order; dom2 only for the variants.
void challenge(uint64_t k[8], const uint8_t* dom, std::size_t dom_len, const uint8_t r[32],
               const uint8_t public_key[32], const uint8_t* message, std::size_t message_len) {
    // The full 64-byte hash is reduced, not a 32-byte half, so that k is close to uniform modulo
    // the order. The reduced value occupies the low four words of k, which are the ones the
    // callers' arithmetic reads.
    uint8_t kh[64];
    if (dom_len != 0)
        ed25519_sha512(kh, dom, dom_len, r, 32, public_key, 32, message, message_len);
    else
        ed25519_sha512(kh, r, 32, public_key, 32, message, message_len, nullptr, 0);
    std::memcpy(k, kh, 64);
    bignum_mod_n25519(k, 8, k);
}

// Computes R = r*B and S = k*s + r modulo the group order, and writes R then S into sig. With a
// toy order of 13, k = 5, s = 3 and r = 4 give S = 19 mod 13 = 6. sig must not overlap message or
// public_key, because R is stored before challenge reads them.
void ed25519_sign_quox_bignum(uint8_t sig[64], const uint8_t nonce_hash[64],
                              const uint8_t s_bytes[32], const uint8_t public_key[32],
                              const uint8_t* message, std::size_t message_len, const uint8_t* dom,
                              std::size_t dom_len) {
    uint64_t r[8], k[8], s[4], point[8], out[4];
    std::memcpy(r, nonce_hash, 64);
    bignum_mod_n25519(r, 8, r);
    scalarmulbase(point, r);
    edwards25519_encode(sig, point);
    // The challenge covers the encoded R, so sig must already hold its first half here.
    challenge(k, dom, dom_len, sig, public_key, message, message_len);
    load_words(s, s_bytes);
    if (use_mulx())
        bignum_madd_n25519(out, k, s, r);
    else
        bignum_madd_n25519_alt(out, k, s, r);
    store_words(sig + 32, out);
    // Anyone who learns r can solve S = k*s + r for the private scalar, so r is wiped along with
    // s.
    OPENSSL_cleanse(r, sizeof r);
    OPENSSL_cleanse(s, sizeof s);
    OPENSSL_cleanse(point, sizeof point);
}

// Recomputes R from S and the public key. Since S = k*s + r and A = s*B, S*B - k*A equals r*B,
// which is R. A return of 1 means that r_out was computed, not that the signature is good; the
// caller must still compare r_out with the R it received.
int ed25519_verify_quox_bignum(uint8_t r_out[32], const uint8_t public_key[32],
                               const uint8_t r_bytes[32], const uint8_t s_bytes[32],
                               const uint8_t* message, std::size_t message_len, const uint8_t* dom,
                               std::size_t dom_len) {
    uint64_t a[8], k[8], s[4], point[8];
    const uint64_t failed =
        use_mulx() ? edwards25519_decode(a, public_key) : edwards25519_decode_alt(a, public_key);
    // The public key bytes do not decode to a curve point. r_out is left unwritten.
    if (failed != 0) return 0;
    challenge(k, dom, dom_len, r_bytes, public_key, message, message_len);
    // Negates the x coordinate in the low four words, which turns A into -A, so the double
    // multiplication can add k*(-A) instead of subtracting.
    bignum_neg_p25519(a, a);
    load_words(s, s_bytes);
    if (use_mulx())
        edwards25519_scalarmuldouble(point, k, a, s);
    else
        edwards25519_scalarmuldouble_alt(point, k, a, s);
    edwards25519_encode(r_out, point);
    return 1;
}

}  // namespace

// Returns 1 when the shared secret is nonzero and 0 otherwise. The output buffer is written in
// both cases, so callers must check the result before using it.
int X25519(uint8_t out_shared_key[32], const uint8_t private_key[32],
           const uint8_t peer_public_value[32]) {
    x25519_scalar_mult_generic_quox_bignum(out_shared_key, private_key, peer_public_value);
    // An all-zero result (a peer point of small order) is refused in the open.
    return constant_time_declassify(CRYPTO_memcmp(kZero32, out_shared_key, 32)) != 0;
}

void X25519_public_from_private(uint8_t out_public_value[32], const uint8_t private_key[32]) {
    x25519_public_from_private_quox_bignum(out_public_value, private_key);
    // The public key is computed from secret data but is meant to be published, so it is marked as
    // public from here on.
    QELVO_LC_CT_DECLASSIFY(out_public_value, 32);
}

void X25519_keypair(uint8_t out_public_value[32], uint8_t out_private_key[32]) {
    RAND_bytes(out_private_key, 32);
    // Stored with bits 0-2 and 255 set and 254 clear: every use clamps, so the scalar in
    // effect is the clamped form of these bytes.
    out_private_key[0] |= 0x07;
    // A random last byte of 0x5A is stored as 0x9A, and clamp turns it back into 0x5A. The forced
    // bits are ones that clamp overwrites, so no randomness of the effective scalar is lost.
    out_private_key[31] &= 0xBF;
    out_private_key[31] |= 0x80;
    X25519_public_from_private(out_public_value, out_private_key);
}

// The private key is stored as the seed followed by the public key. Signing hashes the seed again
// to recover the scalar and reads the public key from the second half.
void ED25519_keypair_from_seed(uint8_t out_public_key[32], uint8_t out_private_key[64],
                               const uint8_t seed[32]) {
    uint8_t h[64];
    SHA512(seed, 32, h);
    // The low half of h becomes the scalar; the high half matters for signing and is not used
    // here.
    clamp(h);
    ed25519_public_key_from_hashed_seed_quox_bignum(out_public_key, h);
    QELVO_LC_CT_DECLASSIFY(out_public_key, 32);
    OPENSSL_cleanse(h, sizeof h);
    // memmove allows seed to be the start of out_private_key itself. seed must not overlap
    // out_public_key, which has been written by now.
    std::memmove(out_private_key, seed, 32);
    std::memcpy(out_private_key + 32, out_public_key, 32);
}

int ED25519_keypair_internal(uint8_t out_public_key[32], uint8_t out_private_key[64]) {
    uint8_t seed[32];
    RAND_bytes(seed, sizeof seed);
    ED25519_keypair_from_seed(out_public_key, out_private_key, seed);
    OPENSSL_cleanse(seed, sizeof seed);
    return 1;
}

// Signs deterministically: the nonce is a hash of the secret prefix and the message, so the same
// key, message, variant and context give the same signature. Returns 0 only when build_domain
// refuses the context, before out_sig is touched.
int ed25519_sign_internal(int alg, uint8_t out_sig[64], const uint8_t* message,
                          std::size_t message_len, const uint8_t private_key[64],
                          const uint8_t* context, std::size_t context_len) {
    uint8_t h[64];
    SHA512(private_key, 32, h);
    // Gives the same bytes as clamp: 0xFF goes to 0x3F and then 0x7F here, because bit 6 is set in
    // the end either way.
    h[0] &= 0xF8;
    h[31] &= 0x3F;
    h[31] |= 0x40;
    uint8_t dom[kDomBlockLen];
    std::size_t dom_len;
    if (!build_domain(alg, dom, &dom_len, context, context_len)) {
        OPENSSL_cleanse(h, sizeof h);
        return 0;
    }
    uint8_t r[64];
    if (dom_len != 0)
        ed25519_sha512(r, dom, dom_len, h + 32, 32, message, message_len, nullptr, 0);
    else
        ed25519_sha512(r, h + 32, 32, message, message_len, nullptr, 0, nullptr, 0);
    ed25519_sign_quox_bignum(out_sig, r, h, private_key + 32, message, message_len, dom, dom_len);
    OPENSSL_cleanse(h, sizeof h);
    OPENSSL_cleanse(r, sizeof r);
    return 1;
}

int ed25519_verify_internal(int alg, const uint8_t* message, std::size_t message_len,
                            const uint8_t signature[64], const uint8_t public_key[32],
                            const uint8_t* context, std::size_t context_len) {
    uint8_t r[32], s[32];
    std::memcpy(r, signature, 32);
    std::memcpy(s, signature + 32, 32);
    // L is below 2^253, so a valid S has its top three bits clear; this rejects larger values
    // early.
    if (signature[63] > 0x1F) return 0;
    uint64_t sw[4];
    load_words(sw, s);
    // S must be below L; compared from the most significant word (S is public).
    for (int i = 3; i >= 0; --i) {
        // Without this range check S + L would verify as well as S, giving a second signature for
        // the same message. Equal words move on to the next lower one, a smaller word accepts at
        // once, and S equal to L reaches i == 0 and is refused.
        if (sw[i] > kL[i]) return 0;
        if (sw[i] < kL[i]) break;
        if (i == 0) return 0;
    }
    uint8_t dom[kDomBlockLen];
    std::size_t dom_len;
    if (!build_domain(alg, dom, &dom_len, context, context_len)) return 0;
    uint8_t r_check[32];
    if (!ed25519_verify_quox_bignum(r_check, public_key, r, s, message, message_len, dom, dom_len))
        return 0;
    // Compares encodings, so R is not decoded: a signature whose R is not the canonical encoding
    // of the point fails here.
    return CRYPTO_memcmp(r_check, r, 32) == 0;
}

int ED25519_sign_no_self_test(uint8_t out_sig[64], const uint8_t* message, std::size_t message_len,
                              const uint8_t private_key[64]) {
    return ed25519_sign_internal(ED25519_ALG, out_sig, message, message_len, private_key, nullptr,
                                 0);
}

int ED25519_sign(uint8_t out_sig[64], const uint8_t* message, std::size_t message_len,
                 const uint8_t private_key[64]) {
    return ED25519_sign_no_self_test(out_sig, message, message_len, private_key);
}

int ED25519_verify_no_self_test(const uint8_t* message, std::size_t message_len,
                                const uint8_t signature[64], const uint8_t public_key[32]) {
    return ed25519_verify_internal(ED25519_ALG, message, message_len, signature, public_key,
                                   nullptr, 0);
}

int ED25519_verify(const uint8_t* message, std::size_t message_len, const uint8_t signature[64],
                   const uint8_t public_key[32]) {
    return ED25519_verify_no_self_test(message, message_len, signature, public_key);
}

// digest takes the place of the message and must be the 64-byte SHA-512 prehash, computed by the
// caller. The variant byte in the domain block keeps such a signature from passing as a plain one
// over the same 64 bytes.
int ED25519ph_sign_digest_no_self_test(uint8_t out_sig[64], const uint8_t digest[64],
                                       const uint8_t private_key[64], const uint8_t* context,
                                       std::size_t context_len) {
    return ed25519_sign_internal(ED25519PH_ALG, out_sig, digest, 64, private_key, context,
                                 context_len);
}

int ED25519ph_sign_digest(uint8_t out_sig[64], const uint8_t digest[64],
                          const uint8_t private_key[64], const uint8_t* context,
                          std::size_t context_len) {
    return ED25519ph_sign_digest_no_self_test(out_sig, digest, private_key, context, context_len);
}

int ED25519ph_verify_digest_no_self_test(const uint8_t digest[64], const uint8_t signature[64],
                                         const uint8_t public_key[32], const uint8_t* context,
                                         std::size_t context_len) {
    return ed25519_verify_internal(ED25519PH_ALG, digest, 64, signature, public_key, context,
                                   context_len);
}

int ED25519ph_verify_digest(const uint8_t digest[64], const uint8_t signature[64],
                            const uint8_t public_key[32], const uint8_t* context,
                            std::size_t context_len) {
    return ED25519ph_verify_digest_no_self_test(digest, signature, public_key, context,
                                                context_len);
}

}  // namespace qelvo_lc
