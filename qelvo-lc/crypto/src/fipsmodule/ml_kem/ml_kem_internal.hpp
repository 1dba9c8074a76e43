// ML-KEM internals: the polynomial arithmetic in Z_q[X]/(X^256 + 1), the four-lane sponges and
// samplers, and the per-set K-PKE cores.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelvo_lc/ml_kem.hpp"
#include "qelvo_lc/sha.hpp"

namespace qelvo_lc {

inline constexpr int MLKEM_N = 256;
// The prime modulus. It fits in 12 bits, which is why packing uses 12 bits per coefficient and
// values from 3329 to 4095 are possible but not canonical.
inline constexpr int16_t MLKEM_Q = 3329;
// 256 coefficients of 12 bits each: 256 * 12 / 8 = 384.
inline constexpr std::size_t MLKEM_POLY_BYTES = 384;
// Length of the seeds, hashes and messages used throughout.
inline constexpr std::size_t MLKEM_SYMBYTES = 32;
// Room for one sponge input. The samplers absorb 34 bytes of it, rho and two index bytes.
inline constexpr std::size_t MLKEM_SEED_SLOT_BYTES = 64;

// Coefficients are signed and may be negative or above q between steps. Code that packs or
// compresses calls mlkem_poly_reduce first.
struct alignas(32) mlkem_poly {
    int16_t coeffs[MLKEM_N];
};
// One entry for each pair of coefficients, hence half the length of a polynomial. It is valid only
// for the polynomial it was computed from.
struct mlkem_poly_mulcache {
    int16_t coeffs[MLKEM_N / 2];
};
// K polynomials back to back. A polynomial is 512 bytes, a multiple of the 32-byte alignment, so
// there is no padding and an array of these vectors can be walked as a flat run of polynomials.
template <int K>
struct alignas(32) mlkem_polyvec {
    mlkem_poly vec[K];
};
template <int K>
struct mlkem_polyvec_mulcache {
    mlkem_poly_mulcache vec[K];
};

// zetas[i] = 17^BitRev7(i) * 2^16 mod q, centred.
extern const int16_t mlkem_zetas[128];

// Montgomery reduction: a * 2^-16 mod q, below q in magnitude for |a| < 2^15 * q.
inline int16_t mlkem_montgomery_reduce(int32_t a) {
    // 62209 * 3329 = 3160 * 2^16 + 1, so t * q agrees with a in the low 16 bits and the shift
    // below is exact. For a = 1, t is -3327 and the result is (1 + 11075583) / 65536 = 169, which
    // is 2^-16 mod q.
    const int16_t t = static_cast<int16_t>(static_cast<uint16_t>(a) * 62209u);
    return static_cast<int16_t>((a - static_cast<int32_t>(t) * MLKEM_Q) >> 16);
}
// The result is a * b * 2^-16, so one operand must carry a factor of 2^16 to get the plain
// product. If either operand is below q in magnitude, the product is within the reduction's range.
inline int16_t mlkem_fqmul(int16_t a, int16_t b) {
    return mlkem_montgomery_reduce(static_cast<int32_t>(a) * b);
}
// Barrett reduction: congruent to a, between -1664 and 1664.
inline int16_t mlkem_barrett_reduce(int16_t a) {
    // 20159 is 2^26 / q rounded, so t is a / q rounded to the nearest integer. For a = 1664, t is
    // 0 and the result 1664; for a = 1665, t is 1 and the result -1664.
    const int32_t t = (20159 * static_cast<int32_t>(a) + (1 << 25)) >> 26;
    return static_cast<int16_t>(a - t * MLKEM_Q);
}

// The canonical representative 0..3328, selected with a mask rather than a branch.
void mlkem_poly_reduce(mlkem_poly* r);
// Cancels the 2^-16 factor that a Montgomery product leaves behind.
void mlkem_poly_tomont(mlkem_poly* r);
void mlkem_poly_mulcache_compute(mlkem_poly_mulcache* cache, const mlkem_poly* b);
// Needs coefficients in 0..3328, so call mlkem_poly_reduce first.
void mlkem_poly_tobytes(uint8_t out[MLKEM_POLY_BYTES], const mlkem_poly* a);
// Does not reduce: the 12-bit values can reach 4095. The public key check relies on this to notice
// encodings that are not canonical.
void mlkem_poly_frombytes(mlkem_poly* r, const uint8_t in[MLKEM_POLY_BYTES]);
// One message bit per coefficient, 32 bytes for 256 coefficients; mlkem_poly_tomsg is the reverse
// and tolerates small noise.
void mlkem_poly_frommsg(mlkem_poly* r, const uint8_t msg[MLKEM_SYMBYTES]);
void mlkem_poly_tomsg(uint8_t msg[MLKEM_SYMBYTES], const mlkem_poly* a);

// Packing d bits per coefficient takes 32 * d bytes, which gives the array sizes here. Rounding
// makes it lossy, so decompression returns nearby values, not the originals.
void mlkem_poly_compress_d4(uint8_t out[128], const mlkem_poly* a);
void mlkem_poly_compress_d10(uint8_t out[320], const mlkem_poly* a);
void mlkem_poly_compress_d5(uint8_t out[160], const mlkem_poly* a);
void mlkem_poly_compress_d11(uint8_t out[352], const mlkem_poly* a);
void mlkem_poly_decompress_d4(mlkem_poly* r, const uint8_t in[128]);
void mlkem_poly_decompress_d10(mlkem_poly* r, const uint8_t in[320]);
void mlkem_poly_decompress_d5(mlkem_poly* r, const uint8_t in[160]);
void mlkem_poly_decompress_d11(mlkem_poly* r, const uint8_t in[352]);

void mlkem_poly_ntt(mlkem_poly* p);
// Unlike a plain inverse, it also removes the 2^-16 factor of a preceding base multiplication, so
// it belongs after such a product.
void mlkem_poly_invntt_tomont(mlkem_poly* p);
void mlkem512_polyvec_ntt(mlkem_polyvec<2>* v);
void mlkem768_polyvec_ntt(mlkem_polyvec<3>* v);
void mlkem1024_polyvec_ntt(mlkem_polyvec<4>* v);
// Sums the K pairwise products of a and b in the NTT domain into r. b_cache must come from b, and
// the result carries a factor of 2^-16.
void mlkem512_polyvec_basemul_acc_montgomery_cached(mlkem_poly* r, const mlkem_polyvec<2>* a,
                                                    const mlkem_polyvec<2>* b,
                                                    const mlkem_polyvec_mulcache<2>* b_cache);
void mlkem768_polyvec_basemul_acc_montgomery_cached(mlkem_poly* r, const mlkem_polyvec<3>* a,
                                                    const mlkem_polyvec<3>* b,
                                                    const mlkem_polyvec_mulcache<3>* b_cache);
void mlkem1024_polyvec_basemul_acc_montgomery_cached(mlkem_poly* r, const mlkem_polyvec<4>* a,
                                                     const mlkem_polyvec<4>* b,
                                                     const mlkem_polyvec_mulcache<4>* b_cache);

// Centred binomial sampling from 64 * eta bytes (eta 2 or 3).
void mlkem_poly_sample_cbd(mlkem_poly* r, const uint8_t* buf, int eta);

// Four independent SHAKE sponges, lane 0 first; 1 when every lane succeeded.
struct SHAKE128_X4_CTX {
    KECCAK1600_CTX lanes[4];
};
int SHAKE128_Init_x4(SHAKE128_X4_CTX* ctx);
// All four inputs have the same length, len bytes.
int SHAKE128_Absorb_once_x4(SHAKE128_X4_CTX* ctx, const void* in0, const void* in1, const void* in2,
                            const void* in3, uint64_t len);
// Writes blocks * 168 bytes per lane, and repeated calls continue the streams.
int SHAKE128_Squeezeblocks_x4(uint8_t* out0, uint8_t* out1, uint8_t* out2, uint8_t* out3,
                              SHAKE128_X4_CTX* ctx, uint64_t blocks);
int SHAKE256_x4(const uint8_t* in0, const uint8_t* in1, const uint8_t* in2, const uint8_t* in3,
                uint64_t in_len, uint8_t* out0, uint8_t* out1, uint8_t* out2, uint8_t* out3,
                uint64_t out_len);

// Polynomial L of out is SampleNTT of the 34 bytes (rho, two index bytes) in seed slot L.
void mlkem_poly_rej_uniform_x4(mlkem_poly* out, uint8_t seeds[4][MLKEM_SEED_SLOT_BYTES]);
// Fills nine consecutive polynomials in row order; a nonzero transposed swaps the two index bytes.
void mlkem768_gen_matrix(mlkem_poly* a, const uint8_t rho[MLKEM_SYMBYTES], int transposed);

// K-PKE and the decapsulation cores.
void mlkem512_indcpa_keypair_derand(uint8_t* public_key, uint8_t* secret_key, const uint8_t* coins);
void mlkem768_indcpa_keypair_derand(uint8_t* public_key, uint8_t* secret_key, const uint8_t* coins);
void mlkem1024_indcpa_keypair_derand(uint8_t* public_key, uint8_t* secret_key,
                                     const uint8_t* coins);
// Deterministic in its inputs and does not check the public key's encoding.
void mlkem512_indcpa_enc(uint8_t* ciphertext, const uint8_t* message, const uint8_t* public_key,
                         const uint8_t* coins);
void mlkem768_indcpa_enc(uint8_t* ciphertext, const uint8_t* message, const uint8_t* public_key,
                         const uint8_t* coins);
void mlkem1024_indcpa_enc(uint8_t* ciphertext, const uint8_t* message, const uint8_t* public_key,
                          const uint8_t* coins);
// 0 on success, including for a rejected ciphertext, which yields a pseudorandom secret; -1 when
// the key's stored hash does not match.
int mlkem512_dec(uint8_t* shared_secret, const uint8_t* ciphertext, const uint8_t* secret_key);
int mlkem768_dec(uint8_t* shared_secret, const uint8_t* ciphertext, const uint8_t* secret_key);
int mlkem1024_dec(uint8_t* shared_secret, const uint8_t* ciphertext, const uint8_t* secret_key);

// Round 3 Kyber on the same arithmetic, as KEM operations (1 for success; they cannot fail).
#define QELVO_LC_DECLARE_KYBER(set)                                                           \
    int kyber##set##_r3_keygen(uint8_t* public_key, uint8_t* secret_key);                     \
    int kyber##set##_r3_keygen_deterministic(uint8_t* public_key, uint8_t* secret_key,        \
                                             const uint8_t* seed);                            \
    int kyber##set##_r3_encaps(uint8_t* ciphertext, uint8_t* shared_secret,                   \
                               const uint8_t* public_key);                                    \
    int kyber##set##_r3_encaps_deterministic(uint8_t* ciphertext, uint8_t* shared_secret,     \
                                             const uint8_t* public_key, const uint8_t* seed); \
    int kyber##set##_r3_decaps(uint8_t* shared_secret, const uint8_t* ciphertext,             \
                               const uint8_t* secret_key);
QELVO_LC_DECLARE_KYBER(512)
QELVO_LC_DECLARE_KYBER(768)
QELVO_LC_DECLARE_KYBER(1024)
#undef QELVO_LC_DECLARE_KYBER

}  // namespace qelvo_lc
