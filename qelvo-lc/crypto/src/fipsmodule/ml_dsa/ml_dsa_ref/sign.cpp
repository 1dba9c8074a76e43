// ML-DSA key generation, signing and verification (FIPS 204 ML-DSA.KeyGen, Sign, Verify).
#include <cstring>

#include "constant_time_validation.hpp"
#include "ml_dsa_internal.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/rand.hpp"
#include "qelvo_lc/sha.hpp"

namespace qelvo_lc {

namespace {

// Derives the sizes of each parameter set and runs key generation, signing and verification on
// byte buffers. Key generation expands a seed into the matrix and short secrets, then publishes
// the high part of t; signing draws masks and retries until a candidate passes its checks;
// verification rebuilds the commitment and compares its hash with the one in the signature. The
// inner functions return 0 for success, while the exported wrappers at the end return 1. Working
// buffers that held secrets are wiped before the signing and key generation cores return.
constexpr std::size_t kShake256Rate = 136;
// 192 is the larger of the two packed w1 sizes set in fill_params, so this holds the w1 of any set
// whose k is at most ML_DSA_K_MAX.
constexpr std::size_t kW1MaxBytes = ML_DSA_K_MAX * 192;

void fill_params(ml_dsa_params* p, uint8_t k, uint8_t l, std::size_t eta, std::size_t tau,
                 std::size_t gamma1, int32_t gamma2, std::size_t omega, std::size_t c_tilde) {
    p->k = k;
    p->l = l;
    p->eta = eta;
    p->tau = tau;
    // Largest size a coefficient of c*s1 or c*s2 can reach: tau nonzero terms of +-1, each times
    // at most eta. The three sets get 39 * 2 = 78, 49 * 4 = 196 and 60 * 2 = 120.
    p->beta = tau * eta;
    p->gamma1 = gamma1;
    p->gamma2 = gamma2;
    p->omega = omega;
    p->c_tilde_bytes = c_tilde;
    // One byte for each of up to omega hint positions, plus one end index for each of the k
    // polynomials.
    p->poly_vech_packed_bytes = omega + k;
    // 256 coefficients at 18 bits make 576 bytes, and at 20 bits 640.
    p->poly_z_packed_bytes = gamma1 == (1 << 17) ? 576 : 640;
    // High parts run from 0 to 43 with the smaller gamma2, which takes 6 bits and 192 bytes; 0 to
    // 15 takes 4 bits and 128 bytes.
    p->poly_w1_packed_bytes = gamma2 == (ML_DSA_Q - 1) / 88 ? 192 : 128;
    // Five possible values for eta = 2 fit in 3 bits (96 bytes); nine for eta = 4 need 4 bits (128
    // bytes).
    p->poly_eta_packed_bytes = eta == 2 ? 96 : 128;
    p->public_key_bytes = ML_DSA_RHO_BYTES + k * ML_DSA_POLYT1_PACKED_BYTES;
    p->secret_key_bytes = 2 * ML_DSA_RHO_BYTES + ML_DSA_TR_BYTES +
                          (l + k) * p->poly_eta_packed_bytes + k * ML_DSA_POLYT0_PACKED_BYTES;
    // For the 44 set this is 32 + 4 * 576 + 80 + 4 = 2420 bytes.
    p->signature_bytes = c_tilde + l * p->poly_z_packed_bytes + omega + k;
}

// t = NTT^-1(A o NTT(s1)) + s2 with every coefficient in [0, q).
void compute_t(const ml_dsa_params* params, ml_dsa_polyveck* t, const ml_dsa_polyvecl mat[],
               const ml_dsa_polyvecl* s1, const ml_dsa_polyveck* s2, ml_dsa_polyvecl* s1hat) {
    *s1hat = *s1;
    // Only the copy is transformed, because key generation still has to pack s1 in its plain form.
    // The copy is as secret as s1, and wiping it is left to the caller that owns it.
    ml_dsa_polyvecl_ntt(params, s1hat);
    ml_dsa_polyvec_matrix_pointwise_montgomery(params, t, mat, s1hat);
    // Each row is an unreduced sum of l products, so it is brought back into range before the
    // inverse transform adds to it further.
    ml_dsa_polyveck_reduce(params, t);
    ml_dsa_polyveck_invntt_tomont(params, t);
    // s2 is in plain form, so it can be added only after t has left the NTT domain.
    ml_dsa_polyveck_add(params, t, t, s2);
    ml_dsa_polyveck_caddq(params, t);
}

// Computes mu as SHAKE256 of tr, the prefix and the message in that order. Signer and verifier
// both come through here, so changing the order or the prefix breaks agreement with other
// implementations as well.
void hash_mu(uint8_t mu[ML_DSA_MU_BYTES], const uint8_t tr[ML_DSA_TR_BYTES], const uint8_t* pre,
             std::size_t pre_len, const uint8_t* m, std::size_t m_len) {
    KECCAK1600_CTX ctx;
    SHAKE_Init(&ctx, kShake256Rate);
    SHAKE_Absorb(&ctx, tr, ML_DSA_TR_BYTES);
    SHAKE_Absorb(&ctx, pre, pre_len);
    SHAKE_Absorb(&ctx, m, m_len);
    SHAKE_Final(mu, &ctx, ML_DSA_MU_BYTES);
    OPENSSL_cleanse(&ctx, sizeof ctx);
}

// c_tilde may be the same buffer as w1_packed, and signing relies on that: all input is absorbed
// before SHAKE_Final writes the first output byte.
void hash_c_tilde(const ml_dsa_params* params, uint8_t* c_tilde, const uint8_t mu[ML_DSA_MU_BYTES],
                  const uint8_t* w1_packed) {
    KECCAK1600_CTX ctx;
    SHAKE_Init(&ctx, kShake256Rate);
    SHAKE_Absorb(&ctx, mu, ML_DSA_MU_BYTES);
    SHAKE_Absorb(&ctx, w1_packed, params->k * params->poly_w1_packed_bytes);
    SHAKE_Final(c_tilde, &ctx, params->c_tilde_bytes);
    OPENSSL_cleanse(&ctx, sizeof ctx);
}

// The prefix 0 || |ctx| || ctx of the pure signature mode.
std::size_t context_prefix(uint8_t pre[257], const uint8_t* ctx, std::size_t ctx_len) {
    pre[0] = 0;
    // The length has to fit in one byte, so callers check ctx_len against ML_DSA_MAX_CONTEXT_BYTES
    // first. A two-byte context gives 0, 2 and the two bytes, and a return value of 4.
    pre[1] = static_cast<uint8_t>(ctx_len);
    // An empty context may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (ctx_len > 0) std::memcpy(pre + 2, ctx, ctx_len);
    return ctx_len + 2;
}

}  // namespace

// Here k = l = 4, beta is 78 and z takes 18 bits a coefficient.
void ml_dsa_44_params_init(ml_dsa_params* params) {
    fill_params(params, 4, 4, 2, 39, 1 << 17, (ML_DSA_Q - 1) / 88, 80, 32);
}

// The one set with eta = 4, hence the largest beta, 196, and 4-bit packing of the secrets. Its
// signature takes 48 + 5 * 640 + 55 + 6 = 3309 bytes.
void ml_dsa_65_params_init(ml_dsa_params* params) {
    fill_params(params, 6, 5, 4, 49, 1 << 19, (ML_DSA_Q - 1) / 32, 55, 48);
}

// The largest set, with k = 8 and l = 7; ML_DSA_K_MAX has to cover this k. Its signature takes 64
// + 7 * 640 + 75 + 8 = 4627 bytes.
void ml_dsa_87_params_init(ml_dsa_params* params) {
    fill_params(params, 8, 7, 2, 60, 1 << 19, (ML_DSA_Q - 1) / 32, 75, 64);
}

// Deterministic: the same seed and parameter set give the same key pair. The seed must hold
// ML_DSA_SEED_BYTES bytes, and pk and sk must have room for the sizes in params.
int ml_dsa_keypair_internal(const ml_dsa_params* params, uint8_t* pk, uint8_t* sk,
                            const uint8_t* seed) {
    uint8_t seedbuf[2 * ML_DSA_RHO_BYTES + ML_DSA_RHO_PRIME_BYTES];
    uint8_t tr[ML_DSA_TR_BYTES];
    ml_dsa_polyvecl mat[ML_DSA_K_MAX];
    ml_dsa_polyvecl s1, s1hat;
    ml_dsa_polyveck s2, t1, t0;

    uint8_t input[ML_DSA_SEED_BYTES + 2];
    std::memcpy(input, seed, ML_DSA_SEED_BYTES);
    // Hashing k and l along with the seed makes one seed yield unrelated keys under different
    // parameter sets.
    input[ML_DSA_SEED_BYTES] = params->k;
    input[ML_DSA_SEED_BYTES + 1] = params->l;
    SHAKE256(input, sizeof input, seedbuf, sizeof seedbuf);
    OPENSSL_cleanse(input, sizeof input);
    // The three pointers cut seedbuf into rho, rho' and K without copying, so it must stay intact
    // until pack_sk has run.
    const uint8_t* rho = seedbuf;
    const uint8_t* rho_prime = rho + ML_DSA_RHO_BYTES;
    const uint8_t* key = rho_prime + ML_DSA_RHO_PRIME_BYTES;
    // rho seeds the public matrix and goes into the public key.
    QELVO_LC_CT_DECLASSIFY(seedbuf, ML_DSA_RHO_BYTES);

    ml_dsa_polyvec_matrix_expand(params, mat, rho);
    ml_dsa_polyvecl_uniform_eta(params, &s1, rho_prime, 0);
    // The nonce starts at l, just past those used for s1, so no polynomial of s2 repeats one of
    // s1. In the 44 set s1 takes 0 to 3 and s2 takes 4 to 7.
    ml_dsa_polyveck_uniform_eta(params, &s2, rho_prime, params->l);
    compute_t(params, &t1, mat, &s1, &s2, &s1hat);
    // t1 goes in holding the whole of t and comes out holding its high part; the low part t0 goes
    // into the secret key only.
    ml_dsa_polyveck_power2round(params, &t1, &t0, &t1);
    ml_dsa_pack_pk(params, pk, rho, &t1);
    QELVO_LC_CT_DECLASSIFY(pk, params->public_key_bytes);
    // tr is the hash of the packed public key, so pk has to be complete before this line.
    SHAKE256(pk, params->public_key_bytes, tr, ML_DSA_TR_BYTES);
    ml_dsa_pack_sk(params, sk, rho, tr, key, &t0, &s1, &s2);

    OPENSSL_cleanse(seedbuf, sizeof seedbuf);
    OPENSSL_cleanse(tr, sizeof tr);
    OPENSSL_cleanse(mat, sizeof mat);
    OPENSSL_cleanse(&s1, sizeof s1);
    OPENSSL_cleanse(&s1hat, sizeof s1hat);
    OPENSSL_cleanse(&s2, sizeof s2);
    OPENSSL_cleanse(&t1, sizeof t1);
    OPENSSL_cleanse(&t0, sizeof t0);
    return 0;
}

// The random seed is written to the caller's buffer, which lets the caller rebuild the same pair
// later through ml_dsa_keypair_internal. The seed is as secret as sk. If RAND_bytes fails, the
// result is -1 and neither key is written.
int ml_dsa_keypair(const ml_dsa_params* params, uint8_t* pk, uint8_t* sk, uint8_t* seed) {
    if (!RAND_bytes(seed, ML_DSA_SEED_BYTES)) return -1;
    return ml_dsa_keypair_internal(params, pk, sk, seed);
}

// Signs with rejection sampling and returns 0 once a round is kept. With external_mu set, m is
// read as ML_DSA_MU_BYTES bytes of ready mu, and m_len and the prefix are ignored, so the caller
// must have checked the length. sig needs room for signature_bytes and holds intermediate data
// while the loop runs.
int ml_dsa_sign_internal(const ml_dsa_params* params, uint8_t* sig, std::size_t* sig_len,
                         const uint8_t* m, std::size_t m_len, const uint8_t* pre,
                         std::size_t pre_len, const uint8_t* rnd, const uint8_t* sk,
                         int external_mu) {
    // rho, tr, K, mu and rho'' side by side so one wipe clears them.
    uint8_t seedbuf[ML_DSA_RHO_BYTES + ML_DSA_TR_BYTES + ML_DSA_KEY_BYTES + ML_DSA_MU_BYTES +
                    ML_DSA_RHO_PRIME_BYTES];
    uint8_t* rho = seedbuf;
    uint8_t* tr = rho + ML_DSA_RHO_BYTES;
    uint8_t* key = tr + ML_DSA_TR_BYTES;
    uint8_t* mu = key + ML_DSA_KEY_BYTES;
    uint8_t* rho_second = mu + ML_DSA_MU_BYTES;
    uint16_t kappa = 0;
    ml_dsa_polyvecl mat[ML_DSA_K_MAX];
    ml_dsa_polyvecl s1, y, z;
    ml_dsa_polyveck t0, s2, w1, w0, h;
    ml_dsa_poly cp;
    KECCAK1600_CTX ctx;

    ml_dsa_unpack_sk(params, rho, tr, key, &t0, &s1, &s2, sk);
    if (external_mu)
        std::memcpy(mu, m, ML_DSA_MU_BYTES);
    else
        hash_mu(mu, tr, pre, pre_len, m, m_len);

    // rho'' hashes K, rnd and mu. Fresh rnd makes repeated signatures of one message differ, while
    // a fixed rnd makes signing repeatable; K keeps the masks unpredictable even if rnd is known.
    SHAKE_Init(&ctx, kShake256Rate);
    SHAKE_Absorb(&ctx, key, ML_DSA_KEY_BYTES);
    SHAKE_Absorb(&ctx, rnd, ML_DSA_RND_BYTES);
    SHAKE_Absorb(&ctx, mu, ML_DSA_MU_BYTES);
    SHAKE_Final(rho_second, &ctx, ML_DSA_RHO_PRIME_BYTES);

    ml_dsa_polyvec_matrix_expand(params, mat, rho);
    // The secrets do not change between rounds, so they are transformed once here and stay in the
    // NTT domain for the products with cp.
    ml_dsa_polyvecl_ntt(params, &s1);
    ml_dsa_polyveck_ntt(params, &s2);
    ml_dsa_polyveck_ntt(params, &t0);

    const int32_t gamma2 = params->gamma2;
    const int32_t beta = static_cast<int32_t>(params->beta);
    for (;;) {
        // The counter moves on in the call itself, so each continue below still leads to a new
        // mask. Reusing y with another challenge would reveal s1 from the difference of the two z.
        ml_dsa_polyvecl_uniform_gamma1(params, &y, rho_second, kappa++);

        // y is needed again in plain form for z = y + c*s1, so the transform works on a copy.
        z = y;
        ml_dsa_polyvecl_ntt(params, &z);
        ml_dsa_polyvec_matrix_pointwise_montgomery(params, &w1, mat, &z);
        ml_dsa_polyveck_reduce(params, &w1);
        ml_dsa_polyveck_invntt_tomont(params, &w1);
        ml_dsa_polyveck_caddq(params, &w1);
        // w1 enters as the full w and leaves as its high part, with the low part in w0; both are
        // used again when the hints are made.
        ml_dsa_polyveck_decompose(params, &w1, &w0, &w1);

        // The signature buffer is longer than the packed w1 and serves as scratch.
        ml_dsa_polyveck_pack_w1(params, sig, &w1);
        // sig is input and output at once: the packed w1 is absorbed, then its first c_tilde_bytes
        // are replaced by the hash.
        hash_c_tilde(params, sig, mu, sig);
        // The commitment hash of every round, kept or rejected, may be known (FIPS 204 lets
        // the challenge sampler run in time that depends on it).
        QELVO_LC_CT_DECLASSIFY(sig, params->c_tilde_bytes);
        ml_dsa_poly_challenge(params, &cp, sig);
        ml_dsa_poly_ntt(&cp);

        // From here z no longer holds the transformed mask; it takes c*s1 and then the candidate
        // response.
        ml_dsa_polyvecl_pointwise_poly_montgomery(params, &z, &cp, &s1);
        ml_dsa_polyvecl_invntt_tomont(params, &z);
        ml_dsa_polyvecl_add(params, &z, &z, &y);
        ml_dsa_polyvecl_reduce(params, &z);
        // Coefficients of c*s1 are at most beta, so keeping only z below gamma1 - beta leaves its
        // distribution independent of s1. In the 44 set the bound is 131072 - 78 = 130994.
        if (ml_dsa_polyvecl_chknorm(params, &z, static_cast<int32_t>(params->gamma1) - beta))
            continue;

        // h is scratch for c*s2 here and for c*t0 further down, before it takes the hints.
        ml_dsa_polyveck_pointwise_poly_montgomery(params, &h, &cp, &s2);
        ml_dsa_polyveck_invntt_tomont(params, &h);
        ml_dsa_polyveck_sub(params, &w0, &w0, &h);
        ml_dsa_polyveck_reduce(params, &w0);
        // A low part under gamma2 - beta shows that subtracting c*s2 did not change the high part,
        // so w1 is still right for w - c*s2. It also keeps the low part from telling anything
        // about s2. In the 44 set the bound is 95232 - 78 = 95154.
        if (ml_dsa_polyveck_chknorm(params, &w0, gamma2 - beta)) continue;

        ml_dsa_polyveck_pointwise_poly_montgomery(params, &h, &cp, &t0);
        ml_dsa_polyveck_invntt_tomont(params, &h);
        ml_dsa_polyveck_reduce(params, &h);
        // A hint moves the high part by one step only, so c*t0 has to stay below gamma2 to be
        // correctable.
        if (ml_dsa_polyveck_chknorm(params, &h, gamma2)) continue;

        // w0 now stands for the low part of w - c*s2 + c*t0 relative to w1. That sum is what the
        // verifier computes, as it has t1 but not t0.
        ml_dsa_polyveck_add(params, &w0, &w0, &h);
        // How many hints a round needs is public; the hints themselves only once kept.
        if (constant_time_declassify(ml_dsa_polyveck_make_hint(params, &h, &w0, &w1)) >
            params->omega)
            continue;
        // Reached only by a round that passed all four tests; any other draws a new mask.
        break;
    }
    // The kept z and hints are the signature.
    QELVO_LC_CT_DECLASSIFY(&z, sizeof z);
    QELVO_LC_CT_DECLASSIFY(&h, sizeof h);
    // sig still begins with the c_tilde of the kept round, which is why it is passed both as the
    // destination and as the hash. Nothing may write to it between the loop and this call.
    ml_dsa_pack_sig(params, sig, sig, &z, &h);
    *sig_len = params->signature_bytes;

    OPENSSL_cleanse(seedbuf, sizeof seedbuf);
    OPENSSL_cleanse(&kappa, sizeof kappa);
    OPENSSL_cleanse(mat, sizeof mat);
    OPENSSL_cleanse(&s1, sizeof s1);
    OPENSSL_cleanse(&y, sizeof y);
    OPENSSL_cleanse(&z, sizeof z);
    OPENSSL_cleanse(&t0, sizeof t0);
    OPENSSL_cleanse(&s2, sizeof s2);
    OPENSSL_cleanse(&w1, sizeof w1);
    OPENSSL_cleanse(&w0, sizeof w0);
    OPENSSL_cleanse(&h, sizeof h);
    OPENSSL_cleanse(&cp, sizeof cp);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return 0;
}

// Signs a message with an optional context. Returns -1 for an overlong context or a failed random
// source, in both cases before sig or sig_len is touched.
int ml_dsa_sign(const ml_dsa_params* params, uint8_t* sig, std::size_t* sig_len, const uint8_t* m,
                std::size_t m_len, const uint8_t* ctx, std::size_t ctx_len, const uint8_t* sk) {
    if (ctx_len > ML_DSA_MAX_CONTEXT_BYTES) return -1;
    uint8_t pre[257];
    uint8_t rnd[ML_DSA_RND_BYTES];
    const std::size_t pre_len = context_prefix(pre, ctx, ctx_len);
    if (!RAND_bytes(rnd, sizeof rnd)) {
        OPENSSL_cleanse(pre, sizeof pre);
        return -1;
    }
    // The final 0 makes the core hash tr, prefix and message into mu itself.
    ml_dsa_sign_internal(params, sig, sig_len, m, m_len, pre, pre_len, rnd, sk, 0);
    OPENSSL_cleanse(pre, sizeof pre);
    OPENSSL_cleanse(rnd, sizeof rnd);
    return 0;
}

int ml_dsa_extmu_sign(const ml_dsa_params* params, uint8_t* sig, std::size_t* sig_len,
                      const uint8_t* mu, std::size_t mu_len, const uint8_t* sk) {
    // mu is copied into a 64-byte buffer; any other length is refused before the copy.
    if (mu_len != ML_DSA_MU_BYTES) return -1;
    uint8_t rnd[ML_DSA_RND_BYTES];
    if (!RAND_bytes(rnd, sizeof rnd)) return -1;
    // The null prefix is never read, because the final 1 skips hash_mu. The key hash and any
    // context must already be part of the mu supplied.
    ml_dsa_sign_internal(params, sig, sig_len, mu, mu_len, nullptr, 0, rnd, sk, 1);
    OPENSSL_cleanse(rnd, sizeof rnd);
    return 0;
}

// Returns 0 only for a valid signature and -1 otherwise. Wrong lengths are refused before any
// buffer is filled; later failures fall through to the shared cleanup.
int ml_dsa_verify_internal(const ml_dsa_params* params, const uint8_t* sig, std::size_t sig_len,
                           const uint8_t* m, std::size_t m_len, const uint8_t* pre,
                           std::size_t pre_len, const uint8_t* pk, int external_mu) {
    // ml_dsa_unpack_sig is given no length, so this test is what keeps it inside sig.
    if (sig_len != params->signature_bytes) return -1;
    if (external_mu && m_len != ML_DSA_MU_BYTES) return -1;
    uint8_t w1_packed[kW1MaxBytes];
    uint8_t rho[ML_DSA_RHO_BYTES];
    uint8_t mu[ML_DSA_MU_BYTES];
    uint8_t tr[ML_DSA_TR_BYTES];
    uint8_t c_tilde[ML_DSA_C_TILDE_MAX_BYTES];
    uint8_t c_tilde2[ML_DSA_C_TILDE_MAX_BYTES];
    ml_dsa_poly cp;
    ml_dsa_polyvecl mat[ML_DSA_K_MAX];
    ml_dsa_polyvecl z;
    ml_dsa_polyveck t1, w1, h;
    // Starts as failure, and only the matching hash at the end changes it.
    int result = -1;

    ml_dsa_unpack_pk(params, rho, &t1, pk);
    // The order matters: z is defined only if unpacking succeeded. The norm limit is the one the
    // signer used, so an honest z passes.
    if (ml_dsa_unpack_sig(params, c_tilde, &z, &h, sig) == 0 &&
        ml_dsa_polyvecl_chknorm(params, &z, static_cast<int32_t>(params->gamma1 - params->beta)) ==
            0) {
        if (external_mu) {
            std::memcpy(mu, m, ML_DSA_MU_BYTES);
        } else {
            // tr is recomputed from pk, as the verifier has no secret key to read it from; this
            // ties the message to this public key.
            SHAKE256(pk, params->public_key_bytes, tr, ML_DSA_TR_BYTES);
            hash_mu(mu, tr, pre, pre_len, m, m_len);
        }

        ml_dsa_poly_challenge(params, &cp, c_tilde);
        ml_dsa_polyvec_matrix_expand(params, mat, rho);
        ml_dsa_polyvecl_ntt(params, &z);
        ml_dsa_polyvec_matrix_pointwise_montgomery(params, &w1, mat, &z);
        ml_dsa_poly_ntt(&cp);
        // t1 holds the high part of t, so it is scaled back by 2^ML_DSA_D before it is used as an
        // approximation of t.
        ml_dsa_polyveck_shiftl(params, &t1);
        ml_dsa_polyveck_ntt(params, &t1);
        ml_dsa_polyveck_pointwise_poly_montgomery(params, &t1, &cp, &t1);
        // Subtracting while both terms are in the NTT domain needs one inverse transform instead
        // of two. The result is A*z - c*t1*2^d, which equals the signer's w - c*s2 + c*t0.
        ml_dsa_polyveck_sub(params, &w1, &w1, &t1);
        ml_dsa_polyveck_reduce(params, &w1);
        ml_dsa_polyveck_invntt_tomont(params, &w1);
        ml_dsa_polyveck_caddq(params, &w1);
        // The hints undo the effect of the missing c*t0 on the high part, giving the w1 that the
        // signer hashed.
        ml_dsa_polyveck_use_hint(params, &w1, &w1, &h);
        ml_dsa_polyveck_pack_w1(params, w1_packed, &w1);
        hash_c_tilde(params, c_tilde2, mu, w1_packed);
        // Both values are public, so an ordinary comparison will do.
        if (std::memcmp(c_tilde, c_tilde2, params->c_tilde_bytes) == 0) result = 0;
    }

    OPENSSL_cleanse(w1_packed, sizeof w1_packed);
    OPENSSL_cleanse(rho, sizeof rho);
    OPENSSL_cleanse(mu, sizeof mu);
    OPENSSL_cleanse(tr, sizeof tr);
    OPENSSL_cleanse(c_tilde, sizeof c_tilde);
    OPENSSL_cleanse(c_tilde2, sizeof c_tilde2);
    OPENSSL_cleanse(&cp, sizeof cp);
    OPENSSL_cleanse(mat, sizeof mat);
    OPENSSL_cleanse(&z, sizeof z);
    OPENSSL_cleanse(&t1, sizeof t1);
    OPENSSL_cleanse(&w1, sizeof w1);
    OPENSSL_cleanse(&h, sizeof h);
    return result;
}

// Builds the same context prefix as ml_dsa_sign, so a signature made under one context fails under
// another.
int ml_dsa_verify(const ml_dsa_params* params, const uint8_t* sig, std::size_t sig_len,
                  const uint8_t* m, std::size_t m_len, const uint8_t* ctx, std::size_t ctx_len,
                  const uint8_t* pk) {
    if (ctx_len > ML_DSA_MAX_CONTEXT_BYTES) return -1;
    uint8_t pre[257];
    const std::size_t pre_len = context_prefix(pre, ctx, ctx_len);
    return ml_dsa_verify_internal(params, sig, sig_len, m, m_len, pre, pre_len, pk, 0);
}

// Rebuilds the public key from rho, s1 and s2 and returns 0 when its hash equals the tr stored in
// sk. pk is written before the comparison, so a caller must discard it on a nonzero result.
int ml_dsa_pack_pk_from_sk(const ml_dsa_params* params, uint8_t* pk, const uint8_t* sk) {
    uint8_t rho[ML_DSA_RHO_BYTES];
    uint8_t tr[ML_DSA_TR_BYTES];
    uint8_t tr2[ML_DSA_TR_BYTES];
    uint8_t key[ML_DSA_KEY_BYTES];
    ml_dsa_polyvecl mat[ML_DSA_K_MAX];
    ml_dsa_polyvecl s1, s1hat;
    ml_dsa_polyveck s2, t, t0, t0_again;

    ml_dsa_unpack_sk(params, rho, tr, key, &t0, &s1, &s2, sk);
    ml_dsa_polyvec_matrix_expand(params, mat, rho);
    compute_t(params, &t, mat, &s1, &s2, &s1hat);
    ml_dsa_polyveck_power2round(params, &t, &t0_again, &t);
    ml_dsa_pack_pk(params, pk, rho, &t);
    QELVO_LC_CT_DECLASSIFY(pk, params->public_key_bytes);
    SHAKE256(pk, params->public_key_bytes, tr2, ML_DSA_TR_BYTES);
    // tr comes out of the secret key, so the comparison takes the same time wherever the bytes
    // differ.
    const int differ = CRYPTO_memcmp(tr, tr2, ML_DSA_TR_BYTES);

    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(&s1, sizeof s1);
    OPENSSL_cleanse(&s1hat, sizeof s1hat);
    OPENSSL_cleanse(&s2, sizeof s2);
    OPENSSL_cleanse(&t, sizeof t);
    OPENSSL_cleanse(&t0, sizeof t0);
    OPENSSL_cleanse(&t0_again, sizeof t0_again);
    return constant_time_declassify(differ);  // the check's answer
}

// Defines the six exported functions of one parameter set. N is pasted into the names, so a
// matching ml_dsa_N_params_init must exist. Each wrapper fills its own params on the stack, puts
// the key first in its argument list, and turns the inner 0 for success into 1 and any failure
// into 0.
#define QELVO_LC_ML_DSA_DEFINE_SET(N)                                                              \
    int ml_dsa_##N##_keypair(uint8_t* pk, uint8_t* sk, uint8_t* seed) {                            \
        ml_dsa_params params;                                                                      \
        ml_dsa_##N##_params_init(&params);                                                         \
        return ml_dsa_keypair(&params, pk, sk, seed) == 0;                                         \
    }                                                                                              \
    int ml_dsa_##N##_sign(const uint8_t* sk, uint8_t* sig, std::size_t* sig_len, const uint8_t* m, \
                          std::size_t m_len, const uint8_t* ctx, std::size_t ctx_len) {            \
        ml_dsa_params params;                                                                      \
        ml_dsa_##N##_params_init(&params);                                                         \
        return ml_dsa_sign(&params, sig, sig_len, m, m_len, ctx, ctx_len, sk) == 0;                \
    }                                                                                              \
    int ml_dsa_extmu_##N##_sign(const uint8_t* sk, uint8_t* sig, std::size_t* sig_len,             \
                                const uint8_t* mu, std::size_t mu_len) {                           \
        ml_dsa_params params;                                                                      \
        ml_dsa_##N##_params_init(&params);                                                         \
        return ml_dsa_extmu_sign(&params, sig, sig_len, mu, mu_len, sk) == 0;                      \
    }                                                                                              \
    int ml_dsa_##N##_verify(const uint8_t* pk, const uint8_t* sig, std::size_t sig_len,            \
                            const uint8_t* m, std::size_t m_len, const uint8_t* ctx,               \
                            std::size_t ctx_len) {                                                 \
        ml_dsa_params params;                                                                      \
        ml_dsa_##N##_params_init(&params);                                                         \
        return ml_dsa_verify(&params, sig, sig_len, m, m_len, ctx, ctx_len, pk) == 0;              \
    }                                                                                              \
    int ml_dsa_extmu_##N##_verify(const uint8_t* pk, const uint8_t* sig, std::size_t sig_len,      \
                                  const uint8_t* mu, std::size_t mu_len) {                         \
        ml_dsa_params params;                                                                      \
        ml_dsa_##N##_params_init(&params);                                                         \
        return ml_dsa_verify_internal(&params, sig, sig_len, mu, mu_len, nullptr, 0, pk, 1) == 0;  \
    }                                                                                              \
    int ml_dsa_##N##_pack_pk_from_sk(uint8_t* pk, const uint8_t* sk) {                             \
        ml_dsa_params params;                                                                      \
        ml_dsa_##N##_params_init(&params);                                                         \
        return ml_dsa_pack_pk_from_sk(&params, pk, sk) == 0;                                       \
    }
QELVO_LC_ML_DSA_DEFINE_SET(44)
QELVO_LC_ML_DSA_DEFINE_SET(65)
QELVO_LC_ML_DSA_DEFINE_SET(87)
#undef QELVO_LC_ML_DSA_DEFINE_SET

int ml_dsa_44_keypair_internal_no_self_test(uint8_t* pk, uint8_t* sk, const uint8_t* seed) {
    ml_dsa_params params;
    ml_dsa_44_params_init(&params);
    return ml_dsa_keypair_internal(&params, pk, sk, seed) == 0;
}

// Forwards to the variant above, so both give the same keys for the same seed.
int ml_dsa_44_keypair_internal(uint8_t* pk, uint8_t* sk, const uint8_t* seed) {
    return ml_dsa_44_keypair_internal_no_self_test(pk, sk, seed);
}

// Takes the seed from the caller instead of the random source, which makes the key pair
// reproducible; returns 1 on success like the other wrappers.
int ml_dsa_65_keypair_internal(uint8_t* pk, uint8_t* sk, const uint8_t* seed) {
    ml_dsa_params params;
    ml_dsa_65_params_init(&params);
    return ml_dsa_keypair_internal(&params, pk, sk, seed) == 0;
}

int ml_dsa_87_keypair_internal(uint8_t* pk, uint8_t* sk, const uint8_t* seed) {
    ml_dsa_params params;
    ml_dsa_87_params_init(&params);
    return ml_dsa_keypair_internal(&params, pk, sk, seed) == 0;
}

}  // namespace qelvo_lc
