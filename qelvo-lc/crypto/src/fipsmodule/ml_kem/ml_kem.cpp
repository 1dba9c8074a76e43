// ML-KEM key generation, encapsulation and decapsulation (FIPS 203), written once for the vector
// length k and instantiated for ML-KEM-512, -768 and -1024; the public key check; the four-lane
// sponges and the samplers that fill the public matrix and the noise.
#include <cstring>

#include "constant_time_validation.hpp"
#include "fipsmodule/ml_kem/ml_kem_internal.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/rand.hpp"

namespace qelvo_lc {

// Four-lane sponges: the lanes run one after the other on the single-lane sponge, lane 0 first,
// stopping at the first failure.

int SHAKE128_Init_x4(SHAKE128_X4_CTX* ctx) {
    // 168 bytes is the SHAKE128 rate, so every lane yields 168-byte blocks, the unit
    // SHAKE128_Squeezeblocks_x4 counts in.
    for (KECCAK1600_CTX& lane : ctx->lanes)
        if (!SHAKE_Init(&lane, 168)) return 0;
    return 1;
}

// Lane l absorbs in[l]. One len covers the four inputs, so the messages must have equal length.
// After a failure the lanes before the failing one have already absorbed theirs.
int SHAKE128_Absorb_once_x4(SHAKE128_X4_CTX* ctx, const void* in0, const void* in1, const void* in2,
                            const void* in3, uint64_t len) {
    const void* in[4] = {in0, in1, in2, in3};
    for (int l = 0; l < 4; ++l)
        if (!SHAKE_Absorb(&ctx->lanes[l], in[l], len)) return 0;
    return 1;
}

// Each output buffer must hold blocks * 168 bytes. The contexts keep their position, so a later
// call continues the same streams where this one stopped.
int SHAKE128_Squeezeblocks_x4(uint8_t* out0, uint8_t* out1, uint8_t* out2, uint8_t* out3,
                              SHAKE128_X4_CTX* ctx, uint64_t blocks) {
    uint8_t* out[4] = {out0, out1, out2, out3};
    for (int l = 0; l < 4; ++l)
        if (!SHAKE_Squeeze(out[l], &ctx->lanes[l], blocks * 168)) return 0;
    return 1;
}

// One-shot form with no context kept between calls: the four inputs share in_len and the four
// outputs share out_len. On a 0 return the lanes before the failing one have already been written.
int SHAKE256_x4(const uint8_t* in0, const uint8_t* in1, const uint8_t* in2, const uint8_t* in3,
                uint64_t in_len, uint8_t* out0, uint8_t* out1, uint8_t* out2, uint8_t* out3,
                uint64_t out_len) {
    const uint8_t* in[4] = {in0, in1, in2, in3};
    uint8_t* out[4] = {out0, out1, out2, out3};
    for (int l = 0; l < 4; ++l)
        if (SHAKE256(in[l], in_len, out[l], out_len) == nullptr) return 0;
    return 1;
}

namespace {

// Rejection sampling over public data (the matrix seed): takes 12-bit candidates below q from
// buf until the polynomial has 256 coefficients; returns the new count.
int rej_parse(int16_t* r, int c, const uint8_t* buf, std::size_t len) {
    // Three bytes carry two 12-bit candidates. A tail shorter than three bytes is ignored, so
    // callers pass lengths divisible by 3 to avoid losing stream bytes.
    for (std::size_t pos = 0; c < MLKEM_N && pos + 3 <= len; pos += 3) {
        // Little-endian unpacking: bytes 01 23 45 (hex) give d1 = 0x301 = 769 and d2 = 0x452 =
        // 1106, both below 3329 and so both kept.
        const uint16_t d1 = static_cast<uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0F) << 8));
        const uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
        if (d1 < MLKEM_Q) r[c++] = static_cast<int16_t>(d1);
        // The count is tested again because d1 may have just filled coefficient 255; without the
        // test d2 would be written past the end of the array.
        if (c < MLKEM_N && d2 < MLKEM_Q) r[c++] = static_cast<int16_t>(d2);
    }
    return c;
}

// Three blocks are 504 bytes, or 336 candidates. With 3329 of 4096 values accepted, about 273
// survive on average, so one squeeze usually fills the 256 coefficients.
constexpr std::size_t kRejFirstBytes = 3 * 168;

// SampleNTT of one seed slot through a single sponge.
void rej_uniform(mlkem_poly* out, const uint8_t seed[MLKEM_SEED_SLOT_BYTES]) {
    KECCAK1600_CTX ctx;
    uint8_t buf[kRejFirstBytes];
    SHAKE_Init(&ctx, 168);
    // The absorbed input is 34 bytes, rho and two index bytes; the rest of the 64-byte slot is not
    // read.
    SHAKE_Absorb(&ctx, seed, MLKEM_SYMBYTES + 2);
    SHAKE_Squeeze(buf, &ctx, sizeof buf);
    int c = rej_parse(out->coeffs, 0, buf, sizeof buf);
    // Refills come one block at a time. 168 is a multiple of 3, so no candidate straddles two
    // squeezes and the result is the same as parsing one continuous stream.
    while (c < MLKEM_N) {
        SHAKE_Squeeze(buf, &ctx, 168);
        c = rej_parse(out->coeffs, c, buf, 168);
    }
    OPENSSL_cleanse(buf, sizeof buf);
}

}  // namespace

// Gives each polynomial the same coefficients rej_uniform would produce from that slot; gen_matrix
// relies on this when it mixes the two. out must point to four consecutive polynomials.
void mlkem_poly_rej_uniform_x4(mlkem_poly* out, uint8_t seeds[4][MLKEM_SEED_SLOT_BYTES]) {
    SHAKE128_X4_CTX ctx;
    uint8_t buf[4][kRejFirstBytes];
    SHAKE128_Init_x4(&ctx);
    SHAKE128_Absorb_once_x4(&ctx, seeds[0], seeds[1], seeds[2], seeds[3], MLKEM_SYMBYTES + 2);
    SHAKE128_Squeezeblocks_x4(buf[0], buf[1], buf[2], buf[3], &ctx, 3);
    int c[4];
    // Lanes reject different numbers of candidates, so each keeps its own count.
    for (int l = 0; l < 4; ++l) c[l] = rej_parse(out[l].coeffs, 0, buf[l], kRejFirstBytes);
    while (c[0] < MLKEM_N || c[1] < MLKEM_N || c[2] < MLKEM_N || c[3] < MLKEM_N) {
        // A refill advances every lane's stream, short or not.
        SHAKE128_Squeezeblocks_x4(buf[0], buf[1], buf[2], buf[3], &ctx, 1);
        // A lane that is already full skips its new block. Dropping those bytes is harmless
        // because its polynomial is complete, while a short lane resumes at its own count.
        for (int l = 0; l < 4; ++l)
            if (c[l] < MLKEM_N) c[l] = rej_parse(out[l].coeffs, c[l], buf[l], 168);
    }
    OPENSSL_cleanse(buf, sizeof buf);
}

namespace {

// Fills the k x k matrix, row by row; entry (i, j) comes from rho, j, i (FIPS 203's A-hat) or,
// transposed, from rho, i, j. Four entries per batch, a leftover entry through one sponge.
template <int K>
void gen_matrix(mlkem_poly* a, const uint8_t rho[MLKEM_SYMBYTES], int transposed) {
    // The four slots share rho and differ in the two index bytes after it, so rho is copied once
    // and set_index rewrites just those bytes for each batch.
    uint8_t seeds[4][MLKEM_SEED_SLOT_BYTES];
    for (auto& slot : seeds) std::memcpy(slot, rho, MLKEM_SYMBYTES);
    auto set_index = [&](uint8_t* slot, int m) {
        // m is the row-major position. For K = 3, m = 5 is row 1, column 2: the index bytes are 2,
        // 1 normally and 1, 2 when transposed.
        const int i = m / K, j = m % K;
        slot[MLKEM_SYMBYTES] = static_cast<uint8_t>(transposed ? i : j);
        slot[MLKEM_SYMBYTES + 1] = static_cast<uint8_t>(transposed ? j : i);
    };
    int m = 0;
    // K = 2 needs one batch of four and K = 4 needs four. K = 3 has nine entries: two batches,
    // then the last one through rej_uniform. The matrix is addressed as one flat run of K * K
    // polynomials, which depends on mlkem_polyvec having no padding.
    for (; m + 4 <= K * K; m += 4) {
        for (int l = 0; l < 4; ++l) set_index(seeds[l], m + l);
        mlkem_poly_rej_uniform_x4(a + m, seeds);
    }
    for (; m < K * K; ++m) {
        set_index(seeds[0], m);
        rej_uniform(a + m, seeds[0]);
    }
    OPENSSL_cleanse(seeds, sizeof seeds);
}

// One lane of a four-lane noise call: the polynomial it fills (null: computed, not used), its
// nonce and eta.
struct NoiseLane {
    mlkem_poly* out;
    // Appended to the seed as the byte that separates the noise streams. Two used lanes under one
    // seed must not share a nonce, or they would produce the same noise.
    uint8_t nonce;
    // A used lane consumes 64 * eta bytes, so the call's out_len must be at least that for the
    // largest eta among its lanes.
    int eta;
};

// Expands seed || nonce in four SHAKE256 lanes and turns each output into a small noise
// polynomial. The single out_len applies to all lanes, even when their eta values differ.
void noise_x4(const uint8_t seed[MLKEM_SYMBYTES], const NoiseLane (&lanes)[4],
              std::size_t out_len) {
    alignas(32) uint8_t in[4][64];
    // 192 bytes is 64 * 3, the need of the largest eta in use, so out_len must not exceed it.
    alignas(32) uint8_t out[4][192];
    for (int l = 0; l < 4; ++l) {
        std::memcpy(in[l], seed, MLKEM_SYMBYTES);
        in[l][MLKEM_SYMBYTES] = lanes[l].nonce;
    }
    // 33 bytes go in per lane: the 32-byte seed and the nonce. The rest of each 64-byte input row
    // stays unset and unread.
    SHAKE256_x4(in[0], in[1], in[2], in[3], MLKEM_SYMBYTES + 1, out[0], out[1], out[2], out[3],
                out_len);
    for (int l = 0; l < 4; ++l)
        if (lanes[l].out != nullptr) mlkem_poly_sample_cbd(lanes[l].out, out[l], lanes[l].eta);
    // Both buffers are wiped because they hold the secret seed and the bytes from which the noise
    // can be recomputed.
    OPENSSL_cleanse(out, sizeof out);
    OPENSSL_cleanse(in, sizeof in);
}

// Single-lane counterpart of noise_x4 with eta fixed at 2, hence the 128-byte output. indcpa_enc
// uses it for e2 when k is 2 or 4, where the other noise polynomials fill whole batches of four.
void noise_one(mlkem_poly* r, const uint8_t seed[MLKEM_SYMBYTES], uint8_t nonce) {
    uint8_t in[MLKEM_SYMBYTES + 1], out[128];
    std::memcpy(in, seed, MLKEM_SYMBYTES);
    in[MLKEM_SYMBYTES] = nonce;
    SHAKE256(in, sizeof in, out, sizeof out);
    mlkem_poly_sample_cbd(r, out, 2);
    OPENSSL_cleanse(out, sizeof out);
    OPENSSL_cleanse(in, sizeof in);
}

// The per-set vector routines, reached by vector length.
void vec_ntt(mlkem_polyvec<2>* v) {
    // Overloading on the vector length lets the templates below call one name while each length
    // reaches its own routine.
    mlkem512_polyvec_ntt(v);
}
void vec_ntt(mlkem_polyvec<3>* v) {
    mlkem768_polyvec_ntt(v);
}
void vec_ntt(mlkem_polyvec<4>* v) {
    mlkem1024_polyvec_ntt(v);
}
// Inner product of two vectors in the NTT domain, accumulated into one polynomial. c must be the
// cache computed from b, the second operand, and must be recomputed if b changes.
void vec_basemul(mlkem_poly* r, const mlkem_polyvec<2>* a, const mlkem_polyvec<2>* b,
                 const mlkem_polyvec_mulcache<2>* c) {
    mlkem512_polyvec_basemul_acc_montgomery_cached(r, a, b, c);
}
void vec_basemul(mlkem_poly* r, const mlkem_polyvec<3>* a, const mlkem_polyvec<3>* b,
                 const mlkem_polyvec_mulcache<3>* c) {
    mlkem768_polyvec_basemul_acc_montgomery_cached(r, a, b, c);
}
void vec_basemul(mlkem_poly* r, const mlkem_polyvec<4>* a, const mlkem_polyvec<4>* b,
                 const mlkem_polyvec_mulcache<4>* c) {
    mlkem1024_polyvec_basemul_acc_montgomery_cached(r, a, b, c);
}

// Parameters and byte sizes that follow from k alone; the templates take their buffer sizes and
// key and ciphertext offsets from here.
template <int K>
struct Set {
    // Noise width for s and e in key generation and for y in encryption. The e1 and e2 noise uses
    // 2 for all three sets.
    static constexpr int eta1 = K == 2 ? 3 : 2;
    // Bits kept per coefficient of u; dv below is the same for v. They must agree with the
    // routines picked by compress_u and compress_v.
    static constexpr int du = K == 4 ? 11 : 10;
    static constexpr int dv = K == 4 ? 5 : 4;
    static constexpr std::size_t vec_bytes = MLKEM_POLY_BYTES * K;
    // Packed t followed by rho: 800, 1184 and 1568 bytes for k = 2, 3 and 4.
    static constexpr std::size_t pk_bytes = vec_bytes + MLKEM_SYMBYTES;
    // Packed s, the whole public key, H(pk) and z: two vectors plus three 32-byte values, since
    // the embedded public key brings its own rho. For k = 3 that is 2 * 1152 + 96 = 2400.
    static constexpr std::size_t sk_bytes = 2 * vec_bytes + 3 * MLKEM_SYMBYTES;
    // 256 coefficients of du bits are 32 * du bytes: 320 for du = 10 and 352 for du = 11.
    static constexpr std::size_t u_bytes = 32 * du;  // per polynomial
    // For k = 2 this is 640 + 128 = 768, for k = 3 it is 960 + 128 = 1088, and for k = 4 it is
    // 1408 + 160 = 1568.
    static constexpr std::size_t ct_bytes = u_bytes * K + 32 * dv;
};
// These checks tie the sizes derived here to the public constants, so changing one without the
// other stops the build.
static_assert(Set<2>::ct_bytes == MLKEM512_CIPHERTEXT_BYTES);
static_assert(Set<3>::ct_bytes == MLKEM768_CIPHERTEXT_BYTES);
static_assert(Set<4>::ct_bytes == MLKEM1024_CIPHERTEXT_BYTES);
static_assert(Set<3>::sk_bytes == MLKEM768_SECRET_KEY_BYTES);

// Writes Set<K>::u_bytes bytes, 352 for k = 4 and 320 otherwise. The choice is made at compile
// time, so it has to follow Set<K>::du by hand.
template <int K>
void compress_u(uint8_t* out, const mlkem_poly* a) {
    if constexpr (K == 4)
        mlkem_poly_compress_d11(out, a);
    else
        mlkem_poly_compress_d10(out, a);
}
template <int K>
void decompress_u(mlkem_poly* r, const uint8_t* in) {
    if constexpr (K == 4)
        mlkem_poly_decompress_d11(r, in);
    else
        mlkem_poly_decompress_d10(r, in);
}
// Writes 32 * dv bytes, 160 for k = 4 and 128 otherwise, placed after the K parts of u.
template <int K>
void compress_v(uint8_t* out, const mlkem_poly* a) {
    if constexpr (K == 4)
        mlkem_poly_compress_d5(out, a);
    else
        mlkem_poly_compress_d4(out, a);
}
template <int K>
void decompress_v(mlkem_poly* r, const uint8_t* in) {
    if constexpr (K == 4)
        mlkem_poly_decompress_d5(r, in);
    else
        mlkem_poly_decompress_d4(r, in);
}

// Round 3 Kyber hashes d alone; ML-KEM appends k (domain separation).
template <int K, bool Round3 = false>
void indcpa_keypair_derand(uint8_t* pk, uint8_t* sk, const uint8_t* coins) {
    // Holds the 32-byte seed d plus one byte for k. The extra byte is filled in both modes and
    // left out of the hash length for Round 3.
    uint8_t g_in[MLKEM_SYMBYTES + 1], g_out[2 * MLKEM_SYMBYTES];
    std::memcpy(g_in, coins, MLKEM_SYMBYTES);
    g_in[MLKEM_SYMBYTES] = K;
    SHA3_512(g_in, Round3 ? MLKEM_SYMBYTES : sizeof g_in, g_out);
    const uint8_t* rho = g_out;
    // The 64-byte hash is split in two: the first half, rho, is public, and the second half,
    // sigma, seeds the secret noise and must not leave this function.
    const uint8_t* sigma = g_out + MLKEM_SYMBYTES;
    // rho seeds the public matrix and goes into the public key.
    QELVO_LC_CT_DECLASSIFY(g_out, MLKEM_SYMBYTES);

    mlkem_polyvec<K> a[K], s, e, t;
    mlkem_polyvec_mulcache<K> s_cache;
    // Untransposed here and transposed in indcpa_enc. Decryption works only because the two sides
    // use A and its transpose.
    gen_matrix<K>(&a[0].vec[0], rho, 0);
    constexpr int eta = Set<K>::eta1;
    // For k = 2, s and e together are exactly four polynomials, so a single batch with nonces 0 to
    // 3 covers both.
    if constexpr (K == 2) {
        noise_x4(
            sigma,
            {{&s.vec[0], 0, eta}, {&s.vec[1], 1, eta}, {&e.vec[0], 2, eta}, {&e.vec[1], 3, eta}},
            64 * eta);
    } else {
        // One batch per vector: s takes nonces 0 to K - 1 and e takes K to 2K - 1. For K = 3 that
        // is 0, 1, 2 and then 3, 4, 5, with the fourth lane idle under nonce 255.
        mlkem_polyvec<K>* vecs[2] = {&s, &e};
        for (int v = 0; v < 2; ++v)
            noise_x4(sigma,
                     {{&vecs[v]->vec[0], static_cast<uint8_t>(K * v), eta},
                      {&vecs[v]->vec[1], static_cast<uint8_t>(K * v + 1), eta},
                      {&vecs[v]->vec[2], static_cast<uint8_t>(K * v + 2), eta},
                      {K == 4 ? &vecs[v]->vec[K - 1] : nullptr,
                       static_cast<uint8_t>(K == 4 ? K * v + 3 : 255), eta}},
                     64 * eta);
    }
    // Both vectors are transformed because the matrix is sampled directly in the NTT domain. s and
    // t are also stored in that form, so later operations need not transform them again.
    vec_ntt(&s);
    vec_ntt(&e);
    // The cache is taken after the NTT of s and shared by all K row products below.
    for (int i = 0; i < K; ++i) mlkem_poly_mulcache_compute(&s_cache.vec[i], &s.vec[i]);
    for (int i = 0; i < K; ++i) {
        vec_basemul(&t.vec[i], &a[i], &s, &s_cache);
        // The Montgomery product leaves a factor of 2^-16 on the result. It has to be removed
        // before e is added, because e carries no such factor.
        mlkem_poly_tomont(&t.vec[i]);
        for (int n = 0; n < MLKEM_N; ++n)
            t.vec[i].coeffs[n] = static_cast<int16_t>(t.vec[i].coeffs[n] + e.vec[i].coeffs[n]);
    }
    // Packing stores 12 bits per coefficient, so t and s are first brought to 0..3328. This also
    // gives t the canonical encoding that check_pk demands.
    for (int i = 0; i < K; ++i) mlkem_poly_reduce(&t.vec[i]);
    for (int i = 0; i < K; ++i) mlkem_poly_reduce(&s.vec[i]);
    for (int i = 0; i < K; ++i) mlkem_poly_tobytes(sk + MLKEM_POLY_BYTES * i, &s.vec[i]);
    for (int i = 0; i < K; ++i) mlkem_poly_tobytes(pk + MLKEM_POLY_BYTES * i, &t.vec[i]);
    QELVO_LC_CT_DECLASSIFY(pk, Set<K>::vec_bytes);  // t, the public key
    // rho points into g_out, so this copy has to come before g_out is wiped.
    std::memcpy(pk + Set<K>::vec_bytes, rho, MLKEM_SYMBYTES);

    OPENSSL_cleanse(g_out, sizeof g_out);
    OPENSSL_cleanse(g_in, sizeof g_in);
    OPENSSL_cleanse(a, sizeof a);
    OPENSSL_cleanse(&e, sizeof e);
    OPENSSL_cleanse(&s, sizeof s);
    OPENSSL_cleanse(&s_cache, sizeof s_cache);
}

// K-PKE encryption, fully determined by m, pk and coins. Decapsulation depends on that: it runs
// the same function again and compares the ciphertexts. The key encoding is not checked here; that
// is left to the callers.
template <int K>
void indcpa_enc(uint8_t* ct, const uint8_t* m, const uint8_t* pk, const uint8_t* coins) {
    mlkem_polyvec<K> t, a[K], y, e1, u;
    mlkem_polyvec_mulcache<K> y_cache;
    mlkem_poly v, mu, e2;
    uint8_t rho[MLKEM_SYMBYTES];
    // Values up to 4095 from an unchecked embedded key stay within the product's input bound.
    for (int i = 0; i < K; ++i) mlkem_poly_frombytes(&t.vec[i], pk + MLKEM_POLY_BYTES * i);
    std::memcpy(rho, pk + Set<K>::vec_bytes, MLKEM_SYMBYTES);
    // Maps the 256 message bits onto the 256 coefficients, giving a polynomial that is later added
    // to v.
    mlkem_poly_frommsg(&mu, m);
    gen_matrix<K>(&a[0].vec[0], rho, 1);

    // Nonces run in the order y, e1, e2 for every k: 0 to K - 1, then K to 2K - 1, then 2K.
    // Regrouping the batches is harmless as long as each polynomial keeps its nonce and eta.
    if constexpr (K == 2) {
        // The batch mixes eta 3 for y with eta 2 for e1, so all lanes produce 192 bytes. The e1
        // lanes use the first 128, which equal a 128-byte SHAKE256 output for the same input.
        noise_x4(coins,
                 {{&y.vec[0], 0, 3}, {&y.vec[1], 1, 3}, {&e1.vec[0], 2, 2}, {&e1.vec[1], 3, 2}},
                 192);
        noise_one(&e2, coins, 4);
    } else if constexpr (K == 3) {
        // Seven polynomials are needed for k = 3. y takes three lanes and leaves one idle; e1 and
        // e2 then fill the second batch, so no single call is needed.
        noise_x4(coins,
                 {{&y.vec[0], 0, 2}, {&y.vec[1], 1, 2}, {&y.vec[2], 2, 2}, {nullptr, 255, 2}}, 128);
        noise_x4(coins, {{&e1.vec[0], 3, 2}, {&e1.vec[1], 4, 2}, {&e1.vec[2], 5, 2}, {&e2, 6, 2}},
                 128);
    } else {
        noise_x4(coins,
                 {{&y.vec[0], 0, 2}, {&y.vec[1], 1, 2}, {&y.vec[2], 2, 2}, {&y.vec[3], 3, 2}}, 128);
        noise_x4(coins,
                 {{&e1.vec[0], 4, 2}, {&e1.vec[1], 5, 2}, {&e1.vec[2], 6, 2}, {&e1.vec[3], 7, 2}},
                 128);
        noise_one(&e2, coins, 8);
    }

    // Only y is transformed: t is already stored in the NTT domain and the matrix is sampled
    // there. e1, e2 and mu stay in the normal domain and are added after the inverse transform.
    vec_ntt(&y);
    for (int i = 0; i < K; ++i) mlkem_poly_mulcache_compute(&y_cache.vec[i], &y.vec[i]);
    // a holds the transposed matrix, so row i times y gives component i of u. The same y cache
    // serves these products and the product with t for v.
    for (int i = 0; i < K; ++i) vec_basemul(&u.vec[i], &a[i], &y, &y_cache);
    vec_basemul(&v, &t, &y, &y_cache);
    // The inverse transform also cancels the 2^-16 factor left by the products, so no separate
    // mlkem_poly_tomont step is needed as it is in key generation.
    for (int i = 0; i < K; ++i) mlkem_poly_invntt_tomont(&u.vec[i]);
    mlkem_poly_invntt_tomont(&v);
    for (int i = 0; i < K; ++i)
        for (int n = 0; n < MLKEM_N; ++n)
            u.vec[i].coeffs[n] = static_cast<int16_t>(u.vec[i].coeffs[n] + e1.vec[i].coeffs[n]);
    for (int n = 0; n < MLKEM_N; ++n)
        v.coeffs[n] = static_cast<int16_t>(v.coeffs[n] + e2.coeffs[n] + mu.coeffs[n]);
    // The sums may be negative or above q; compression gets the canonical 0..3328 form.
    for (int i = 0; i < K; ++i) mlkem_poly_reduce(&u.vec[i]);
    mlkem_poly_reduce(&v);
    for (int i = 0; i < K; ++i) compress_u<K>(ct + Set<K>::u_bytes * i, &u.vec[i]);
    compress_v<K>(ct + Set<K>::u_bytes * K, &v);

    // y, e1, e2 and mu would each help recover the message, so they are wiped along with the
    // values computed from them.
    OPENSSL_cleanse(rho, sizeof rho);
    OPENSSL_cleanse(&y, sizeof y);
    OPENSSL_cleanse(&y_cache, sizeof y_cache);
    OPENSSL_cleanse(&u, sizeof u);
    OPENSSL_cleanse(&v, sizeof v);
    OPENSSL_cleanse(a, sizeof a);
    OPENSSL_cleanse(&mu, sizeof mu);
    OPENSSL_cleanse(&e1, sizeof e1);
    OPENSSL_cleanse(&e2, sizeof e2);
}

// Keeps the compiler from turning the comparison mask back into a branch.
inline uint8_t value_barrier_u8(uint8_t x) {
    __asm__ volatile("" : "+r"(x));
    return x;
}

// 0xFF when the buffers differ anywhere, 0 otherwise; no early exit. The XOR accumulator is
// folded in and back out through the barrier.
uint8_t ct_differ_mask(const uint8_t* a, const uint8_t* b, std::size_t len) {
    // r collects every differing bit with OR, so it ends as 0 only for equal buffers. s is the XOR
    // accumulator, used just to disguise the mask from the optimiser.
    uint8_t r = 0, s = 0;
    for (std::size_t i = 0; i < len; ++i) {
        r = static_cast<uint8_t>(r | (a[i] ^ b[i]));
        s = static_cast<uint8_t>(s ^ (a[i] ^ b[i]));
    }
    // r = 0 gives 0. Any other r makes the 32-bit subtraction wrap: r = 1 gives 0xFFFFFFFF and r =
    // 255 gives 0xFFFFFF01, and the top byte is 0xFF in both cases.
    const auto mask = static_cast<uint8_t>((0u - static_cast<uint32_t>(r)) >> 24);
    // XOR with s before and after the barrier cancels out, so the returned value is mask itself.
    return static_cast<uint8_t>(value_barrier_u8(static_cast<uint8_t>(mask ^ s)) ^ s);
}

// Accepts a key only if unpacking, reducing and repacking t gives back the same bytes. A
// coefficient stored as 3330 comes back as 1, so the bytes differ and the result is -1. The
// trailing 32 bytes of rho are not examined, since any value is a valid seed.
template <int K>
int check_pk(const uint8_t* pk) {
    mlkem_polyvec<K> p;
    uint8_t buf[Set<K>::vec_bytes];
    for (int i = 0; i < K; ++i) {
        mlkem_poly_frombytes(&p.vec[i], pk + MLKEM_POLY_BYTES * i);
        mlkem_poly_reduce(&p.vec[i]);
        mlkem_poly_tobytes(buf + MLKEM_POLY_BYTES * i, &p.vec[i]);
    }
    // buf covers the packed vector alone, so the comparison stops before rho.
    const uint8_t differ = ct_differ_mask(pk, buf, sizeof buf);
    OPENSSL_cleanse(buf, sizeof buf);
    OPENSSL_cleanse(&p, sizeof p);
    return differ != 0 ? -1 : 0;
}

// K-PKE decryption: the 32-byte message m' into msg.
template <int K>
void indcpa_dec(uint8_t* msg, const uint8_t* ct, const uint8_t* sk) {
    mlkem_polyvec<K> u, s;
    mlkem_polyvec_mulcache<K> u_cache;
    mlkem_poly v, p;
    for (int i = 0; i < K; ++i) decompress_u<K>(&u.vec[i], ct + Set<K>::u_bytes * i);
    decompress_v<K>(&v, ct + Set<K>::u_bytes * K);
    for (int i = 0; i < K; ++i) mlkem_poly_frombytes(&s.vec[i], sk + MLKEM_POLY_BYTES * i);
    // u was sent in the normal domain and needs the transform; s was packed in the NTT domain by
    // key generation and is used as read.
    vec_ntt(&u);
    for (int i = 0; i < K; ++i) mlkem_poly_mulcache_compute(&u_cache.vec[i], &u.vec[i]);
    // u is the second operand, so the cache is built from u and not from s.
    vec_basemul(&p, &s, &u, &u_cache);
    mlkem_poly_invntt_tomont(&p);
    // v minus the product of s and u leaves the encoded message plus small noise. mlkem_poly_tomsg
    // then turns each coefficient into one bit.
    for (int n = 0; n < MLKEM_N; ++n) p.coeffs[n] = static_cast<int16_t>(v.coeffs[n] - p.coeffs[n]);
    mlkem_poly_reduce(&p);
    mlkem_poly_tomsg(msg, &p);
    OPENSSL_cleanse(&s, sizeof s);
    OPENSSL_cleanse(&u, sizeof u);
    OPENSSL_cleanse(&u_cache, sizeof u_cache);
    OPENSSL_cleanse(&v, sizeof v);
    OPENSSL_cleanse(&p, sizeof p);
}

// Decapsulation: decrypt, derive the key and coins again, re-encrypt and compare. A ciphertext
// that does not match still returns 0, with a pseudorandom secret in ss; -1 is reserved for a
// secret key whose stored hash does not match its public key.
template <int K>
int dec(uint8_t* ss, const uint8_t* ct, const uint8_t* sk) {
    constexpr std::size_t vb = Set<K>::vec_bytes, ctb = Set<K>::ct_bytes;
    // Secret key layout for k = 3: s at 0, the public key at 1152, H(pk) at 2336 and z at 2368,
    // for 2400 bytes in all.
    const uint8_t* pk = sk + vb;
    const uint8_t* h_pk = sk + 2 * vb + MLKEM_SYMBYTES;
    const uint8_t* z = h_pk + MLKEM_SYMBYTES;
    uint8_t h[MLKEM_SYMBYTES];
    // Recomputes the hash of the embedded public key to detect a damaged or mismatched secret key.
    // This happens before ss is written, so on -1 it is left untouched.
    SHA3_256(pk, Set<K>::pk_bytes, h);
    const bool key_ok = CRYPTO_memcmp(h, h_pk, sizeof h) == 0;
    OPENSSL_cleanse(h, sizeof h);
    if (!key_ok) return -1;

    uint8_t buf[2 * MLKEM_SYMBYTES], kr[2 * MLKEM_SYMBYTES];
    indcpa_dec<K>(buf, ct, sk);
    // The stored hash was just shown to equal H(pk), so it can stand in for the value
    // encapsulation computed.
    std::memcpy(buf + MLKEM_SYMBYTES, h_pk, MLKEM_SYMBYTES);
    // The first half of kr is the candidate shared secret and the second half the encryption
    // coins, the same split as in encaps_checked.
    SHA3_512(buf, sizeof buf, kr);
    uint8_t cmp[ctb];
    // If ct was honestly made for this key and decrypted to the same message, this reproduces it
    // byte for byte.
    indcpa_enc<K>(cmp, buf, pk, kr + MLKEM_SYMBYTES);
    const uint8_t fail = ct_differ_mask(ct, cmp, ctb);

    // The rejection secret is always computed, then one of the two is chosen by mask.
    uint8_t zc[MLKEM_SYMBYTES + ctb];
    // The rejection secret is SHAKE256(z || ct): fixed for a given key and ciphertext, and not
    // computable without z.
    std::memcpy(zc, z, MLKEM_SYMBYTES);
    std::memcpy(zc + MLKEM_SYMBYTES, ct, ctb);
    SHAKE256(zc, sizeof zc, ss, MLKEM_SHARED_SECRET_BYTES);
    // With fail = 0 the masked term vanishes and ss becomes kr. With fail = 0xFF, kr ^ (ss ^ kr)
    // leaves ss as the rejection secret. Both cases execute the same instructions.
    for (std::size_t i = 0; i < MLKEM_SHARED_SECRET_BYTES; ++i)
        ss[i] = static_cast<uint8_t>(kr[i] ^ ((ss[i] ^ kr[i]) & fail));

    OPENSSL_cleanse(buf, sizeof buf);
    OPENSSL_cleanse(kr, sizeof kr);
    OPENSSL_cleanse(zc, sizeof zc);
    OPENSSL_cleanse(cmp, sizeof cmp);
    return 0;
}

// Builds the full secret key from a 64-byte seed: the first 32 bytes drive the K-PKE key pair and
// the last 32 are stored as z. The same seed gives the same keys.
template <int K>
void keypair_deterministic(uint8_t* pk, uint8_t* sk, const uint8_t* seed) {
    constexpr std::size_t vb = Set<K>::vec_bytes;
    // Must run first: the copy of pk into sk and its hash both read the finished public key.
    indcpa_keypair_derand<K>(pk, sk, seed);
    std::memcpy(sk + vb, pk, Set<K>::pk_bytes);
    SHA3_256(pk, Set<K>::pk_bytes, sk + 2 * vb + MLKEM_SYMBYTES);
    std::memcpy(sk + 2 * vb + 2 * MLKEM_SYMBYTES, seed + MLKEM_SYMBYTES, MLKEM_SYMBYTES);
}

template <int K>
int keypair(uint8_t* pk, uint8_t* sk) {
    uint8_t seed[MLKEM_KEYGEN_SEED_BYTES];
    RAND_bytes(seed, sizeof seed);
    keypair_deterministic<K>(pk, sk, seed);
    OPENSSL_cleanse(seed, sizeof seed);
    return 0;
}

// Encapsulation after the key check: (K, r) = G(m || H(ek)).
template <int K>
void encaps_checked(uint8_t* ct, uint8_t* ss, const uint8_t* pk, const uint8_t* m) {
    // buf is m || H(pk). Hashing the public key in binds the shared secret and the coins to this
    // recipient.
    uint8_t buf[2 * MLKEM_SYMBYTES], kr[2 * MLKEM_SYMBYTES];
    std::memcpy(buf, m, MLKEM_SYMBYTES);
    SHA3_256(pk, Set<K>::pk_bytes, buf + MLKEM_SYMBYTES);
    SHA3_512(buf, sizeof buf, kr);
    // The second half of kr supplies the coins, so the ciphertext depends on m and pk alone and
    // dec can rebuild it.
    indcpa_enc<K>(ct, m, pk, kr + MLKEM_SYMBYTES);
    std::memcpy(ss, kr, MLKEM_SHARED_SECRET_BYTES);
    OPENSSL_cleanse(buf, sizeof buf);
    OPENSSL_cleanse(kr, sizeof kr);
}

// The seed is used directly as the message m. A key that fails check_pk gives -1, with ct and ss
// left unwritten.
template <int K>
int encapsulate_deterministic(uint8_t* ct, uint8_t* ss, const uint8_t* pk, const uint8_t* seed) {
    if (check_pk<K>(pk) != 0) return -1;
    encaps_checked<K>(ct, ss, pk, seed);
    return 0;
}

template <int K>
int encapsulate(uint8_t* ct, uint8_t* ss, const uint8_t* pk) {
    // Drawn before the check, so a rejected key still consumes randomness.
    uint8_t m[MLKEM_ENCAPS_SEED_BYTES];
    RAND_bytes(m, sizeof m);
    // The rejection path wipes m as well, and returns before ct or ss is touched.
    if (check_pk<K>(pk) != 0) {
        OPENSSL_cleanse(m, sizeof m);
        return -1;
    }
    encaps_checked<K>(ct, ss, pk, m);
    OPENSSL_cleanse(m, sizeof m);
    return 0;
}

// Round 3 Kyber: the same K-PKE; the message is hashed before use and the shared secret is
// SHAKE256 of (K-bar or z) || H(c). No key checks.
template <int K>
void kyber_keypair_deterministic(uint8_t* pk, uint8_t* sk, const uint8_t* seed) {
    constexpr std::size_t vb = Set<K>::vec_bytes;
    // The true argument drops the k byte from the seed hash, so the same seed yields different
    // keys here than in keypair_deterministic. The secret key layout is the same.
    indcpa_keypair_derand<K, true>(pk, sk, seed);
    std::memcpy(sk + vb, pk, Set<K>::pk_bytes);
    SHA3_256(pk, Set<K>::pk_bytes, sk + 2 * vb + MLKEM_SYMBYTES);
    std::memcpy(sk + 2 * vb + 2 * MLKEM_SYMBYTES, seed + MLKEM_SYMBYTES, MLKEM_SYMBYTES);
}

template <int K>
void kyber_encaps(uint8_t* ct, uint8_t* ss, const uint8_t* pk, const uint8_t* seed) {
    uint8_t buf[2 * MLKEM_SYMBYTES], kr[2 * MLKEM_SYMBYTES];
    // The message encrypted below is this hash of the seed, not the seed itself, and it doubles as
    // the first half of the input to SHA3_512.
    SHA3_256(seed, MLKEM_SYMBYTES, buf);
    SHA3_256(pk, Set<K>::pk_bytes, buf + MLKEM_SYMBYTES);
    SHA3_512(buf, sizeof buf, kr);
    indcpa_enc<K>(ct, buf, pk, kr + MLKEM_SYMBYTES);
    // Overwrites the coins with H(ct), which has to wait until indcpa_enc has used them. kr then
    // holds K-bar || H(ct), the input of the final SHAKE256.
    SHA3_256(ct, Set<K>::ct_bytes, kr + MLKEM_SYMBYTES);
    SHAKE256(kr, sizeof kr, ss, MLKEM_SHARED_SECRET_BYTES);
    OPENSSL_cleanse(buf, sizeof buf);
    OPENSSL_cleanse(kr, sizeof kr);
}

// Same re-encryption check as dec, without the hash check on the secret key, so there is no error
// to report. A mismatch shows up only as a different shared secret.
template <int K>
void kyber_dec(uint8_t* ss, const uint8_t* ct, const uint8_t* sk) {
    constexpr std::size_t vb = Set<K>::vec_bytes, ctb = Set<K>::ct_bytes;
    const uint8_t* pk = sk + vb;
    const uint8_t* z = sk + 2 * vb + 2 * MLKEM_SYMBYTES;
    uint8_t buf[2 * MLKEM_SYMBYTES], kr[2 * MLKEM_SYMBYTES], cmp[ctb];
    indcpa_dec<K>(buf, ct, sk);
    // The stored H(pk) is taken from the secret key as is; it is not recomputed here.
    std::memcpy(buf + MLKEM_SYMBYTES, sk + 2 * vb + MLKEM_SYMBYTES, MLKEM_SYMBYTES);
    SHA3_512(buf, sizeof buf, kr);
    indcpa_enc<K>(cmp, buf, pk, kr + MLKEM_SYMBYTES);
    const uint8_t fail = ct_differ_mask(ct, cmp, ctb);
    // As in kyber_encaps, the coins in the second half are replaced by H(ct) only after
    // re-encryption has read them.
    SHA3_256(ct, ctb, kr + MLKEM_SYMBYTES);
    // On a mismatch K-bar is replaced by z under the mask; otherwise kr is unchanged. One SHAKE256
    // call then serves both outcomes, unlike dec, which computes two secrets and selects between
    // them.
    for (std::size_t i = 0; i < MLKEM_SYMBYTES; ++i)
        kr[i] = static_cast<uint8_t>(kr[i] ^ ((kr[i] ^ z[i]) & fail));
    SHAKE256(kr, sizeof kr, ss, MLKEM_SHARED_SECRET_BYTES);
    OPENSSL_cleanse(buf, sizeof buf);
    OPENSSL_cleanse(kr, sizeof kr);
    OPENSSL_cleanse(cmp, sizeof cmp);
}

// Returns 1 for success, the opposite convention to keypair, which returns 0.
template <int K>
int kyber_keygen(uint8_t* pk, uint8_t* sk) {
    uint8_t seed[MLKEM_KEYGEN_SEED_BYTES];
    RAND_bytes(seed, sizeof seed);
    kyber_keypair_deterministic<K>(pk, sk, seed);
    OPENSSL_cleanse(seed, sizeof seed);
    return 1;
}

template <int K>
int kyber_encaps_random(uint8_t* ct, uint8_t* ss, const uint8_t* pk) {
    uint8_t m[MLKEM_ENCAPS_SEED_BYTES];
    RAND_bytes(m, sizeof m);
    kyber_encaps<K>(ct, ss, pk, m);
    OPENSSL_cleanse(m, sizeof m);
    return 1;
}

}  // namespace

// Returns 0 for an acceptable key and -1 otherwise, as do the two variants below.
int mlk_check_pk512(const uint8_t* pk) {
    return check_pk<2>(pk);
}
int mlk_check_pk768(const uint8_t* pk) {
    return check_pk<3>(pk);
}
int mlk_check_pk1024(const uint8_t* pk) {
    return check_pk<4>(pk);
}

// Gives code outside this file access to the k = 3 matrix expansion, which otherwise sits in the
// unnamed namespace. a must have room for nine polynomials.
void mlkem768_gen_matrix(mlkem_poly* a, const uint8_t rho[MLKEM_SYMBYTES], int transposed) {
    gen_matrix<3>(a, rho, transposed);
}

// These wrappers take the ML-KEM form of the seed hash, with the k byte. sk receives just the
// packed s, 384 * k bytes, not the full KEM secret key.
void mlkem512_indcpa_keypair_derand(uint8_t* pk, uint8_t* sk, const uint8_t* coins) {
    indcpa_keypair_derand<2>(pk, sk, coins);
}
void mlkem768_indcpa_keypair_derand(uint8_t* pk, uint8_t* sk, const uint8_t* coins) {
    indcpa_keypair_derand<3>(pk, sk, coins);
}
void mlkem1024_indcpa_keypair_derand(uint8_t* pk, uint8_t* sk, const uint8_t* coins) {
    indcpa_keypair_derand<4>(pk, sk, coins);
}
void mlkem512_indcpa_enc(uint8_t* ct, const uint8_t* m, const uint8_t* pk, const uint8_t* coins) {
    indcpa_enc<2>(ct, m, pk, coins);
}
void mlkem768_indcpa_enc(uint8_t* ct, const uint8_t* m, const uint8_t* pk, const uint8_t* coins) {
    indcpa_enc<3>(ct, m, pk, coins);
}
void mlkem1024_indcpa_enc(uint8_t* ct, const uint8_t* m, const uint8_t* pk, const uint8_t* coins) {
    indcpa_enc<4>(ct, m, pk, coins);
}
// Returns 0 even when the ciphertext is rejected; see dec for what -1 means.
int mlkem512_dec(uint8_t* ss, const uint8_t* ct, const uint8_t* sk) {
    return dec<2>(ss, ct, sk);
}
int mlkem768_dec(uint8_t* ss, const uint8_t* ct, const uint8_t* sk) {
    return dec<3>(ss, ct, sk);
}
int mlkem1024_dec(uint8_t* ss, const uint8_t* ct, const uint8_t* sk) {
    return dec<4>(ss, ct, sk);
}

// ML-KEM-512. No self-test runs in this build: the public names forward unchanged.
int ml_kem_512_keypair(uint8_t* pk, uint8_t* sk) {
    return keypair<2>(pk, sk);
}
// The deterministic core returns nothing, so the result is a constant 0.
int ml_kem_512_keypair_deterministic_no_self_test(uint8_t* pk, uint8_t* sk, const uint8_t* seed) {
    keypair_deterministic<2>(pk, sk, seed);
    return 0;
}
int ml_kem_512_keypair_deterministic(uint8_t* pk, uint8_t* sk, const uint8_t* seed) {
    return ml_kem_512_keypair_deterministic_no_self_test(pk, sk, seed);
}
int ml_kem_512_encapsulate(uint8_t* ct, uint8_t* ss, const uint8_t* pk) {
    return encapsulate<2>(ct, ss, pk);
}
// Can return -1, unlike deterministic key generation, because the public key is checked first.
int ml_kem_512_encapsulate_deterministic_no_self_test(uint8_t* ct, uint8_t* ss, const uint8_t* pk,
                                                      const uint8_t* seed) {
    return encapsulate_deterministic<2>(ct, ss, pk, seed);
}
int ml_kem_512_encapsulate_deterministic(uint8_t* ct, uint8_t* ss, const uint8_t* pk,
                                         const uint8_t* seed) {
    return ml_kem_512_encapsulate_deterministic_no_self_test(ct, ss, pk, seed);
}
int ml_kem_512_decapsulate_no_self_test(uint8_t* ss, const uint8_t* ct, const uint8_t* sk) {
    return mlkem512_dec(ss, ct, sk);
}
int ml_kem_512_decapsulate(uint8_t* ss, const uint8_t* ct, const uint8_t* sk) {
    return ml_kem_512_decapsulate_no_self_test(ss, ct, sk);
}

// ML-KEM-768.
int ml_kem_768_keypair(uint8_t* pk, uint8_t* sk) {
    return keypair<3>(pk, sk);
}
int ml_kem_768_keypair_deterministic(uint8_t* pk, uint8_t* sk, const uint8_t* seed) {
    keypair_deterministic<3>(pk, sk, seed);
    return 0;
}
int ml_kem_768_encapsulate(uint8_t* ct, uint8_t* ss, const uint8_t* pk) {
    return encapsulate<3>(ct, ss, pk);
}
int ml_kem_768_encapsulate_deterministic(uint8_t* ct, uint8_t* ss, const uint8_t* pk,
                                         const uint8_t* seed) {
    return encapsulate_deterministic<3>(ct, ss, pk, seed);
}
int ml_kem_768_decapsulate(uint8_t* ss, const uint8_t* ct, const uint8_t* sk) {
    return mlkem768_dec(ss, ct, sk);
}

// ML-KEM-1024.
int ml_kem_1024_keypair(uint8_t* pk, uint8_t* sk) {
    return keypair<4>(pk, sk);
}
int ml_kem_1024_keypair_deterministic(uint8_t* pk, uint8_t* sk, const uint8_t* seed) {
    keypair_deterministic<4>(pk, sk, seed);
    return 0;
}
int ml_kem_1024_encapsulate(uint8_t* ct, uint8_t* ss, const uint8_t* pk) {
    return encapsulate<4>(ct, ss, pk);
}
int ml_kem_1024_encapsulate_deterministic(uint8_t* ct, uint8_t* ss, const uint8_t* pk,
                                          const uint8_t* seed) {
    return encapsulate_deterministic<4>(ct, ss, pk, seed);
}
int ml_kem_1024_decapsulate(uint8_t* ss, const uint8_t* ct, const uint8_t* sk) {
    return mlkem1024_dec(ss, ct, sk);
}

// The per-set operations of the KEM records: 0/-1 becomes 1/0.
#define QELVO_LC_MLKEM_ENTRIES(set)                                                          \
    int ml_kem_##set##_keygen(uint8_t* pk, uint8_t* sk) {                                    \
        return ml_kem_##set##_keypair(pk, sk) == 0;                                          \
    }                                                                                        \
    int ml_kem_##set##_keygen_deterministic(uint8_t* pk, uint8_t* sk, const uint8_t* seed) { \
        return ml_kem_##set##_keypair_deterministic(pk, sk, seed) == 0;                      \
    }                                                                                        \
    int ml_kem_##set##_encaps(uint8_t* ct, uint8_t* ss, const uint8_t* pk) {                 \
        return ml_kem_##set##_encapsulate(ct, ss, pk) == 0;                                  \
    }                                                                                        \
    int ml_kem_##set##_encaps_deterministic(uint8_t* ct, uint8_t* ss, const uint8_t* pk,     \
                                            const uint8_t* seed) {                           \
        return ml_kem_##set##_encapsulate_deterministic(ct, ss, pk, seed) == 0;              \
    }                                                                                        \
    int ml_kem_##set##_decaps(uint8_t* ss, const uint8_t* ct, const uint8_t* sk) {           \
        return ml_kem_##set##_decapsulate(ss, ct, sk) == 0;                                  \
    }
// Each use defines five functions for one parameter set. The == 0 test maps 0 to 1 and any other
// result to 0, so a rejected key reaches the caller as 0.
QELVO_LC_MLKEM_ENTRIES(512)
QELVO_LC_MLKEM_ENTRIES(768)
QELVO_LC_MLKEM_ENTRIES(1024)
#undef QELVO_LC_MLKEM_ENTRIES

#define QELVO_LC_KYBER_ENTRIES(set, k)                                                        \
    int kyber##set##_r3_keygen(uint8_t* pk, uint8_t* sk) {                                    \
        return kyber_keygen<k>(pk, sk);                                                       \
    }                                                                                         \
    int kyber##set##_r3_keygen_deterministic(uint8_t* pk, uint8_t* sk, const uint8_t* seed) { \
        kyber_keypair_deterministic<k>(pk, sk, seed);                                         \
        return 1;                                                                             \
    }                                                                                         \
    int kyber##set##_r3_encaps(uint8_t* ct, uint8_t* ss, const uint8_t* pk) {                 \
        return kyber_encaps_random<k>(ct, ss, pk);                                            \
    }                                                                                         \
    int kyber##set##_r3_encaps_deterministic(uint8_t* ct, uint8_t* ss, const uint8_t* pk,     \
                                             const uint8_t* seed) {                           \
        kyber_encaps<k>(ct, ss, pk, seed);                                                    \
        return 1;                                                                             \
    }                                                                                         \
    int kyber##set##_r3_decaps(uint8_t* ss, const uint8_t* ct, const uint8_t* sk) {           \
        kyber_dec<k>(ss, ct, sk);                                                             \
        return 1;                                                                             \
    }
QELVO_LC_KYBER_ENTRIES(512, 2)
QELVO_LC_KYBER_ENTRIES(768, 3)
QELVO_LC_KYBER_ENTRIES(1024, 4)
#undef QELVO_LC_KYBER_ENTRIES

}  // namespace qelvo_lc
