// Linked into qelvo_lc_constant_time: runs the ML-DSA routines that must not branch on secret
// coefficients (secret-key decoding, the NTT and its inverse, products, reductions,
// Power2Round, Decompose and the packers) with the secret key marked undefined, before main.
#include <valgrind/memcheck.h>

#include <initializer_list>

#include "fipsmodule/ml_dsa/ml_dsa_ref/ml_dsa_internal.hpp"

namespace {

namespace q = qelvo_lc;

struct RunBeforeMain {
    RunBeforeMain() {
        for (auto init : {q::ml_dsa_44_params_init, q::ml_dsa_65_params_init}) {
            q::ml_dsa_params p;
            init(&p);
            static uint8_t pk[q::ML_DSA_87_PUBLIC_KEY_BYTES], sk[q::ML_DSA_87_SECRET_KEY_BYTES];
            uint8_t seed[32] = {7};
            q::ml_dsa_keypair_internal(&p, pk, sk, seed);
            VALGRIND_MAKE_MEM_UNDEFINED(sk, p.secret_key_bytes);

            static uint8_t rho[32], tr[64], key[32];
            static q::ml_dsa_polyveck t0, s2, w, w1, w0;
            static q::ml_dsa_polyvecl s1, mat[q::ML_DSA_K_MAX];
            q::ml_dsa_unpack_sk(&p, rho, tr, key, &t0, &s1, &s2, sk);
            VALGRIND_MAKE_MEM_DEFINED(rho, sizeof rho);  // public
            q::ml_dsa_polyvec_matrix_expand(&p, mat, rho);
            q::ml_dsa_polyvecl_ntt(&p, &s1);
            q::ml_dsa_polyveck_ntt(&p, &t0);
            q::ml_dsa_polyvec_matrix_pointwise_montgomery(&p, &w, mat, &s1);
            q::ml_dsa_polyveck_reduce(&p, &w);
            q::ml_dsa_polyveck_invntt_tomont(&p, &w);
            q::ml_dsa_polyveck_add(&p, &w, &w, &s2);
            q::ml_dsa_polyveck_caddq(&p, &w);
            q::ml_dsa_polyveck_decompose(&p, &w1, &w0, &w);
            q::ml_dsa_polyveck_power2round(&p, &w1, &w0, &w);
            static uint8_t packed[q::ML_DSA_87_SECRET_KEY_BYTES];
            q::ml_dsa_polyveck_invntt_tomont(&p, &t0);
            q::ml_dsa_poly_reduce(&t0.vec[0]);
            q::ml_dsa_pack_sk(&p, packed, rho, tr, key, &w0, &s1, &s2);
            VALGRIND_MAKE_MEM_DEFINED(sk, p.secret_key_bytes);
        }
    }
} run_before_main;

}  // namespace
