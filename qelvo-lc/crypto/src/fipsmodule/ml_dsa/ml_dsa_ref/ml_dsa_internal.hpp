// ML-DSA internals: polynomial arithmetic, rounding, encodings and samplers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelvo_lc/ml_dsa.hpp"

namespace qelvo_lc {

inline constexpr int ML_DSA_N = 256;
// Number of low bits split off from t: ml_dsa_poly_shiftl multiplies by 2^13, and the t0 packer
// uses 2^12 as its offset.
inline constexpr int ML_DSA_D = 13;
// Vectors are sized for the largest parameter set, so params->l may not exceed 7 and params->k may
// not exceed 8. Loops run to the params values, and entries beyond them hold nothing meaningful.
inline constexpr int ML_DSA_L_MAX = 7;
inline constexpr int ML_DSA_K_MAX = 8;
inline constexpr std::size_t ML_DSA_RHO_BYTES = 32;
inline constexpr std::size_t ML_DSA_RHO_PRIME_BYTES = 64;
inline constexpr std::size_t ML_DSA_KEY_BYTES = 32;
inline constexpr std::size_t ML_DSA_TR_BYTES = 64;
// 256 coefficients of 10 bits: 256 * 10 / 8 = 320.
inline constexpr std::size_t ML_DSA_POLYT1_PACKED_BYTES = 320;
// 256 coefficients of 13 bits: 256 * 13 / 8 = 416.
inline constexpr std::size_t ML_DSA_POLYT0_PACKED_BYTES = 416;
// Upper bound for sizing buffers; the length in use is params->c_tilde_bytes.
inline constexpr std::size_t ML_DSA_C_TILDE_MAX_BYTES = 64;

// Coefficients are signed and need not be in [0, q). The range depends on the last operation, so
// reduce or caddq must run before code that expects a particular representative.
struct ml_dsa_poly {
    int32_t coeffs[ML_DSA_N];
};
struct ml_dsa_polyvecl {
    ml_dsa_poly vec[ML_DSA_L_MAX];
};
struct ml_dsa_polyveck {
    ml_dsa_poly vec[ML_DSA_K_MAX];
};

// Prints the failed condition with its source and ends the process.
[[noreturn]] void ml_dsa_assert_fail(const char* expression, const char* file, unsigned line,
                                     const char* function);
// Does not depend on NDEBUG, so the check stays on in every build. The file name is an argument so
// that the message shows a chosen path, and the do-while lets the macro stand as one statement
// after an unbraced if.
#define QELVO_LC_ML_DSA_ASSERT(cond, file)                                            \
    do {                                                                              \
        if (!(cond)) ::qelvo_lc::ml_dsa_assert_fail(#cond, file, __LINE__, __func__); \
    } while (0)

// Twiddle factors in Montgomery form and bit-reversed order. Entry 0 is zero and both transforms
// skip it: one walks from 1 up to 255, the other from 255 down to 1.
extern const int32_t ml_dsa_zetas[ML_DSA_N];

// Scalars.
int32_t ml_dsa_fqmul(int32_t a, int32_t b);
// Brings a close to zero modulo q; the result can still be negative.
int32_t ml_dsa_reduce32(int32_t a);
// Adds q to negative values, which completes the move to [0, q) when a is already above -q.
int32_t ml_dsa_caddq(int32_t a);
// Splits a into a1 * 2^13 + a0, returning a1 and storing a0. The t0 packer relies on a0 lying in
// -4095 to 4096.
int32_t ml_dsa_power2round(int32_t* a0, int32_t a);
// Returns the high part and stores the low part through a0, as ml_dsa_power2round does, but with a
// divisor set by the parameter set.
int32_t ml_dsa_decompose(const ml_dsa_params* params, int32_t* a0, int32_t a);
// The result is 0 or 1, which lets ml_dsa_poly_make_hint sum the results into a count.
int32_t ml_dsa_make_hint(const ml_dsa_params* params, int32_t a0, int32_t a1);
int32_t ml_dsa_use_hint(const ml_dsa_params* params, int32_t a, int32_t hint);

// Polynomials.
void ml_dsa_ntt(int32_t a[ML_DSA_N]);
// Leaves an extra factor of 2^32 in the output, which cancels the 2^-32 that a pointwise
// Montgomery product brings in. Used straight after ml_dsa_ntt with no product between, it would
// not give back the input.
void ml_dsa_invntt_tomont(int32_t a[ML_DSA_N]);
// Adds without reducing, so the caller must keep the sums within int32_t.
void ml_dsa_poly_add(ml_dsa_poly* c, const ml_dsa_poly* a, const ml_dsa_poly* b);
void ml_dsa_poly_sub(ml_dsa_poly* c, const ml_dsa_poly* a, const ml_dsa_poly* b);
void ml_dsa_poly_shiftl(ml_dsa_poly* a);
void ml_dsa_poly_ntt(ml_dsa_poly* a);
void ml_dsa_poly_invntt_tomont(ml_dsa_poly* a);
void ml_dsa_poly_pointwise_montgomery(ml_dsa_poly* c, const ml_dsa_poly* a, const ml_dsa_poly* b);
void ml_dsa_poly_reduce(ml_dsa_poly* a);
void ml_dsa_poly_caddq(ml_dsa_poly* a);
void ml_dsa_poly_power2round(ml_dsa_poly* a1, ml_dsa_poly* a0, const ml_dsa_poly* a);
void ml_dsa_poly_decompose(const ml_dsa_params* params, ml_dsa_poly* a1, ml_dsa_poly* a0,
                           const ml_dsa_poly* a);
// Returns how many hint bits were set. The total over a vector must be checked against
// params->omega before ml_dsa_pack_sig, which has room for that many positions.
unsigned ml_dsa_poly_make_hint(const ml_dsa_params* params, ml_dsa_poly* h, const ml_dsa_poly* a0,
                               const ml_dsa_poly* a1);
void ml_dsa_poly_use_hint(const ml_dsa_params* params, ml_dsa_poly* b, const ml_dsa_poly* a,
                          const ml_dsa_poly* h);
// Returns 0 when every coefficient is below bound in absolute value, otherwise 1; a value equal to
// bound fails.
int ml_dsa_poly_chknorm(const ml_dsa_poly* a, int32_t bound);

// Vectors and the matrix.
void ml_dsa_polyvecl_add(const ml_dsa_params* params, ml_dsa_polyvecl* w, const ml_dsa_polyvecl* u,
                         const ml_dsa_polyvecl* v);
void ml_dsa_polyveck_add(const ml_dsa_params* params, ml_dsa_polyveck* w, const ml_dsa_polyveck* u,
                         const ml_dsa_polyveck* v);
void ml_dsa_polyveck_sub(const ml_dsa_params* params, ml_dsa_polyveck* w, const ml_dsa_polyveck* u,
                         const ml_dsa_polyveck* v);
void ml_dsa_polyveck_shiftl(const ml_dsa_params* params, ml_dsa_polyveck* v);
void ml_dsa_polyvecl_ntt(const ml_dsa_params* params, ml_dsa_polyvecl* v);
void ml_dsa_polyveck_ntt(const ml_dsa_params* params, ml_dsa_polyveck* v);
void ml_dsa_polyvecl_invntt_tomont(const ml_dsa_params* params, ml_dsa_polyvecl* v);
void ml_dsa_polyveck_invntt_tomont(const ml_dsa_params* params, ml_dsa_polyveck* v);
void ml_dsa_polyvecl_pointwise_poly_montgomery(const ml_dsa_params* params, ml_dsa_polyvecl* r,
                                               const ml_dsa_poly* a, const ml_dsa_polyvecl* v);
void ml_dsa_polyveck_pointwise_poly_montgomery(const ml_dsa_params* params, ml_dsa_polyveck* r,
                                               const ml_dsa_poly* a, const ml_dsa_polyveck* v);
void ml_dsa_polyvecl_pointwise_acc_montgomery(const ml_dsa_params* params, ml_dsa_poly* w,
                                              const ml_dsa_polyvecl* u, const ml_dsa_polyvecl* v);
void ml_dsa_polyvec_matrix_pointwise_montgomery(const ml_dsa_params* params, ml_dsa_polyveck* t,
                                                const ml_dsa_polyvecl mat[ML_DSA_K_MAX],
                                                const ml_dsa_polyvecl* v);
void ml_dsa_polyvecl_reduce(const ml_dsa_params* params, ml_dsa_polyvecl* v);
void ml_dsa_polyveck_reduce(const ml_dsa_params* params, ml_dsa_polyveck* v);
void ml_dsa_polyveck_caddq(const ml_dsa_params* params, ml_dsa_polyveck* v);
void ml_dsa_polyveck_power2round(const ml_dsa_params* params, ml_dsa_polyveck* t1,
                                 ml_dsa_polyveck* t0, const ml_dsa_polyveck* t);
void ml_dsa_polyveck_decompose(const ml_dsa_params* params, ml_dsa_polyveck* w1,
                               ml_dsa_polyveck* w0, const ml_dsa_polyveck* w);
unsigned ml_dsa_polyveck_make_hint(const ml_dsa_params* params, ml_dsa_polyveck* h,
                                   const ml_dsa_polyveck* w0, const ml_dsa_polyveck* w1);
void ml_dsa_polyveck_use_hint(const ml_dsa_params* params, ml_dsa_polyveck* w,
                              const ml_dsa_polyveck* u, const ml_dsa_polyveck* h);
int ml_dsa_polyvecl_chknorm(const ml_dsa_params* params, const ml_dsa_polyvecl* v, int32_t bound);
int ml_dsa_polyveck_chknorm(const ml_dsa_params* params, const ml_dsa_polyveck* v, int32_t bound);

// Per-polynomial packers.
void ml_dsa_polyt1_pack(uint8_t* out, const ml_dsa_poly* a);
void ml_dsa_polyt1_unpack(ml_dsa_poly* a, const uint8_t* in);
void ml_dsa_polyt0_pack(uint8_t* out, const ml_dsa_poly* a);
void ml_dsa_polyt0_unpack(ml_dsa_poly* a, const uint8_t* in);
void ml_dsa_polyeta_pack(const ml_dsa_params* params, uint8_t* out, const ml_dsa_poly* a);
void ml_dsa_polyeta_unpack(const ml_dsa_params* params, ml_dsa_poly* a, const uint8_t* in);
void ml_dsa_polyz_pack(const ml_dsa_params* params, uint8_t* out, const ml_dsa_poly* a);
void ml_dsa_polyz_unpack(const ml_dsa_params* params, ml_dsa_poly* a, const uint8_t* in);
void ml_dsa_polyw1_pack(const ml_dsa_params* params, uint8_t* out, const ml_dsa_poly* a);

// Key and signature formats.
void ml_dsa_pack_pk(const ml_dsa_params* params, uint8_t* pk, const uint8_t* rho,
                    const ml_dsa_polyveck* t1);
void ml_dsa_unpack_pk(const ml_dsa_params* params, uint8_t* rho, ml_dsa_polyveck* t1,
                      const uint8_t* pk);
// The order of the arguments is not the order in the encoded key, where key comes before tr.
void ml_dsa_pack_sk(const ml_dsa_params* params, uint8_t* sk, const uint8_t* rho, const uint8_t* tr,
                    const uint8_t* key, const ml_dsa_polyveck* t0, const ml_dsa_polyvecl* s1,
                    const ml_dsa_polyveck* s2);
void ml_dsa_unpack_sk(const ml_dsa_params* params, uint8_t* rho, uint8_t* tr, uint8_t* key,
                      ml_dsa_polyveck* t0, ml_dsa_polyvecl* s1, ml_dsa_polyveck* s2,
                      const uint8_t* sk);
void ml_dsa_pack_sig(const ml_dsa_params* params, uint8_t* sig, const uint8_t* c_tilde,
                     const ml_dsa_polyvecl* z, const ml_dsa_polyveck* h);
// Returns 0 on success and 1 for a malformed hint section. The outputs may be partly written on
// failure, so callers must drop them.
int ml_dsa_unpack_sig(const ml_dsa_params* params, uint8_t* c_tilde, ml_dsa_polyvecl* z,
                      ml_dsa_polyveck* h, const uint8_t* sig);
void ml_dsa_polyveck_pack_w1(const ml_dsa_params* params, uint8_t* out, const ml_dsa_polyveck* w1);

// Samplers.
void ml_dsa_poly_uniform(ml_dsa_poly* a, const uint8_t rho[ML_DSA_RHO_BYTES], uint16_t nonce);
// Builds the matrix from rho alone, so the holder of either key gets the same entries.
void ml_dsa_polyvec_matrix_expand(const ml_dsa_params* params, ml_dsa_polyvecl mat[ML_DSA_K_MAX],
                                  const uint8_t rho[ML_DSA_RHO_BYTES]);
void ml_dsa_poly_uniform_eta(const ml_dsa_params* params, ml_dsa_poly* a,
                             const uint8_t rho_prime[ML_DSA_RHO_PRIME_BYTES], uint16_t nonce);
// Uses nonce up to nonce + l - 1. A following ml_dsa_polyveck_uniform_eta call with the same seed
// must start past that range, or polynomials would repeat.
void ml_dsa_polyvecl_uniform_eta(const ml_dsa_params* params, ml_dsa_polyvecl* v,
                                 const uint8_t rho_prime[ML_DSA_RHO_PRIME_BYTES], uint16_t nonce);
void ml_dsa_polyveck_uniform_eta(const ml_dsa_params* params, ml_dsa_polyveck* v,
                                 const uint8_t rho_prime[ML_DSA_RHO_PRIME_BYTES], uint16_t nonce);
void ml_dsa_poly_uniform_gamma1(const ml_dsa_params* params, ml_dsa_poly* a,
                                const uint8_t rho_second[ML_DSA_RHO_PRIME_BYTES], uint16_t nonce);
// kappa counts whole vectors, not polynomials: the nonce of entry i is l * kappa + i.
void ml_dsa_polyvecl_uniform_gamma1(const ml_dsa_params* params, ml_dsa_polyvecl* y,
                                    const uint8_t rho_second[ML_DSA_RHO_PRIME_BYTES],
                                    uint16_t kappa);
// Reads params->c_tilde_bytes bytes of c_tilde and yields a polynomial with params->tau
// coefficients of 1 or -1 and zeros elsewhere.
void ml_dsa_poly_challenge(const ml_dsa_params* params, ml_dsa_poly* c, const uint8_t* c_tilde);

}  // namespace qelvo_lc
