// ML-DSA (FIPS 204) for the parameter sets ML-DSA-44, ML-DSA-65 and ML-DSA-87.
// Cores return 0 for success and -1 for failure; the per-set entries return 1 or 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelvo_lc {

// Declares ML-DSA key generation, signing and verification around one parameter record. A caller
// fills an ml_dsa_params with the init function of its set and passes it to the generic cores,
// which learn the set only from that record. The per-set entries take no record, since their name
// fixes the set. Signing accepts either a message with a context or a ready 64-byte mu, and the
// internal forms also take the seed or randomness from the caller, which makes their result
// reproducible.
inline constexpr int32_t ML_DSA_Q = 8380417;
inline constexpr std::size_t ML_DSA_SEED_BYTES = 32;
inline constexpr std::size_t ML_DSA_RND_BYTES = 32;
inline constexpr std::size_t ML_DSA_MU_BYTES = 64;
// FIPS 204 stores the context length in a single byte, hence the limit of 255. An empty context is
// valid.
inline constexpr std::size_t ML_DSA_MAX_CONTEXT_BYTES = 255;

// A 32-byte seed plus 320 bytes for each of the k rows: 32 + 4 * 320 = 1312.
inline constexpr std::size_t ML_DSA_44_PUBLIC_KEY_BYTES = 1312;
// 128 bytes of seeds and hash, k + l short polynomials, then k of 416 bytes: 128 + 8 * 96 + 4 *
// 416 = 2560.
inline constexpr std::size_t ML_DSA_44_SECRET_KEY_BYTES = 2560;
// Challenge hash, l packed z polynomials and the hint: 32 + 4 * 576 + 84 = 2420.
inline constexpr std::size_t ML_DSA_44_SIGNATURE_BYTES = 2420;
inline constexpr std::size_t ML_DSA_65_PUBLIC_KEY_BYTES = 1952;
inline constexpr std::size_t ML_DSA_65_SECRET_KEY_BYTES = 4032;
inline constexpr std::size_t ML_DSA_65_SIGNATURE_BYTES = 3309;
inline constexpr std::size_t ML_DSA_87_PUBLIC_KEY_BYTES = 2592;
inline constexpr std::size_t ML_DSA_87_SECRET_KEY_BYTES = 4896;
inline constexpr std::size_t ML_DSA_87_SIGNATURE_BYTES = 4627;

struct ml_dsa_params {
    uint8_t k;
    uint8_t l;
    std::size_t eta;
    std::size_t tau;
    // Equals tau * eta, the most that challenge times secret can move a coefficient: 39 * 2 = 78
    // for ML-DSA-44.
    std::size_t beta;
    std::size_t gamma1;
    int32_t gamma2;
    std::size_t omega;
    std::size_t c_tilde_bytes;
    // omega hint positions plus one running end index per row, so omega + k: 80 + 4 = 84 for
    // ML-DSA-44.
    std::size_t poly_vech_packed_bytes;
    std::size_t poly_z_packed_bytes;
    std::size_t poly_w1_packed_bytes;
    std::size_t poly_eta_packed_bytes;
    std::size_t public_key_bytes;
    std::size_t secret_key_bytes;
    std::size_t signature_bytes;
};

void ml_dsa_44_params_init(ml_dsa_params* params);
void ml_dsa_65_params_init(ml_dsa_params* params);
void ml_dsa_87_params_init(ml_dsa_params* params);

// The same seed always yields the same pair, so the seed must be kept as secret as sk.
int ml_dsa_keypair_internal(const ml_dsa_params* params, uint8_t* pk, uint8_t* sk,
                            const uint8_t* seed);
// Here seed is not const: it is an output with room for ML_DSA_SEED_BYTES, and it can recreate the
// secret key.
int ml_dsa_keypair(const ml_dsa_params* params, uint8_t* pk, uint8_t* sk, uint8_t* seed);
// `rnd` is 32 bytes; all zero gives the deterministic variant of FIPS 204.
int ml_dsa_sign_internal(const ml_dsa_params* params, uint8_t* sig, std::size_t* sig_len,
                         const uint8_t* m, std::size_t m_len, const uint8_t* pre,
                         std::size_t pre_len, const uint8_t* rnd, const uint8_t* sk,
                         int external_mu);
int ml_dsa_sign(const ml_dsa_params* params, uint8_t* sig, std::size_t* sig_len, const uint8_t* m,
                std::size_t m_len, const uint8_t* ctx, std::size_t ctx_len, const uint8_t* sk);
// mu already covers the public key hash, the context and the message, so no context is passed
// here.
int ml_dsa_extmu_sign(const ml_dsa_params* params, uint8_t* sig, std::size_t* sig_len,
                      const uint8_t* mu, std::size_t mu_len, const uint8_t* sk);
int ml_dsa_verify_internal(const ml_dsa_params* params, const uint8_t* sig, std::size_t sig_len,
                           const uint8_t* m, std::size_t m_len, const uint8_t* pre,
                           std::size_t pre_len, const uint8_t* pk, int external_mu);
int ml_dsa_verify(const ml_dsa_params* params, const uint8_t* sig, std::size_t sig_len,
                  const uint8_t* m, std::size_t m_len, const uint8_t* ctx, std::size_t ctx_len,
                  const uint8_t* pk);
// The secret key lacks the high part of t that the public key needs, so it is recomputed from the
// secret vectors.
int ml_dsa_pack_pk_from_sk(const ml_dsa_params* params, uint8_t* pk, const uint8_t* sk);

// Signing and verifying entries take the key first, whereas the cores take it last. All these
// pointers are uint8_t*, so the compiler will not catch swapped arguments.
#define QELVO_LC_ML_DSA_DECLARE_SET(N)                                                             \
    int ml_dsa_##N##_keypair(uint8_t* pk, uint8_t* sk, uint8_t* seed);                             \
    int ml_dsa_##N##_keypair_internal(uint8_t* pk, uint8_t* sk, const uint8_t* seed);              \
    int ml_dsa_##N##_sign(const uint8_t* sk, uint8_t* sig, std::size_t* sig_len, const uint8_t* m, \
                          std::size_t m_len, const uint8_t* ctx, std::size_t ctx_len);             \
    int ml_dsa_extmu_##N##_sign(const uint8_t* sk, uint8_t* sig, std::size_t* sig_len,             \
                                const uint8_t* mu, std::size_t mu_len);                            \
    int ml_dsa_##N##_verify(const uint8_t* pk, const uint8_t* sig, std::size_t sig_len,            \
                            const uint8_t* m, std::size_t m_len, const uint8_t* ctx,               \
                            std::size_t ctx_len);                                                  \
    int ml_dsa_extmu_##N##_verify(const uint8_t* pk, const uint8_t* sig, std::size_t sig_len,      \
                                  const uint8_t* mu, std::size_t mu_len);                          \
    int ml_dsa_##N##_pack_pk_from_sk(uint8_t* pk, const uint8_t* sk);
QELVO_LC_ML_DSA_DECLARE_SET(44)
QELVO_LC_ML_DSA_DECLARE_SET(65)
QELVO_LC_ML_DSA_DECLARE_SET(87)
#undef QELVO_LC_ML_DSA_DECLARE_SET
int ml_dsa_44_keypair_internal_no_self_test(uint8_t* pk, uint8_t* sk, const uint8_t* seed);

}  // namespace qelvo_lc
