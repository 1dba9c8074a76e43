// ML-DSA public keys, secret keys, signatures and the w1 encoding.
#include <cstring>

#include "ml_dsa_internal.hpp"

namespace qelvo_lc {

// Layout is the 32-byte rho followed by k blocks of 320 bytes, so with k = 4 the key takes 32 + 4
// * 320 = 1312 bytes.
void ml_dsa_pack_pk(const ml_dsa_params* params, uint8_t* pk, const uint8_t* rho,
                    const ml_dsa_polyveck* t1) {
    std::memcpy(pk, rho, ML_DSA_RHO_BYTES);
    pk += ML_DSA_RHO_BYTES;
    for (unsigned i = 0; i < params->k; ++i)
        ml_dsa_polyt1_pack(pk + i * ML_DSA_POLYT1_PACKED_BYTES, &t1->vec[i]);
}

void ml_dsa_unpack_pk(const ml_dsa_params* params, uint8_t* rho, ml_dsa_polyveck* t1,
                      const uint8_t* pk) {
    std::memcpy(rho, pk, ML_DSA_RHO_BYTES);
    pk += ML_DSA_RHO_BYTES;
    for (unsigned i = 0; i < params->k; ++i)
        ml_dsa_polyt1_unpack(&t1->vec[i], pk + i * ML_DSA_POLYT1_PACKED_BYTES);
}

// Layout is rho, key, tr, then s1, s2 and t0. ml_dsa_unpack_sk walks the same order, so a change
// to one must be made in both.
void ml_dsa_pack_sk(const ml_dsa_params* params, uint8_t* sk, const uint8_t* rho, const uint8_t* tr,
                    const uint8_t* key, const ml_dsa_polyveck* t0, const ml_dsa_polyvecl* s1,
                    const ml_dsa_polyveck* s2) {
    std::memcpy(sk, rho, ML_DSA_RHO_BYTES);
    sk += ML_DSA_RHO_BYTES;
    std::memcpy(sk, key, ML_DSA_KEY_BYTES);
    sk += ML_DSA_KEY_BYTES;
    std::memcpy(sk, tr, ML_DSA_TR_BYTES);
    sk += ML_DSA_TR_BYTES;
    for (unsigned i = 0; i < params->l; ++i, sk += params->poly_eta_packed_bytes)
        ml_dsa_polyeta_pack(params, sk, &s1->vec[i]);
    // sk already points just past s1, because each loop moves it on by one packed polynomial.
    for (unsigned i = 0; i < params->k; ++i, sk += params->poly_eta_packed_bytes)
        ml_dsa_polyeta_pack(params, sk, &s2->vec[i]);
    for (unsigned i = 0; i < params->k; ++i, sk += ML_DSA_POLYT0_PACKED_BYTES)
        ml_dsa_polyt0_pack(sk, &t0->vec[i]);
}

void ml_dsa_unpack_sk(const ml_dsa_params* params, uint8_t* rho, uint8_t* tr, uint8_t* key,
                      ml_dsa_polyveck* t0, ml_dsa_polyvecl* s1, ml_dsa_polyveck* s2,
                      const uint8_t* sk) {
    std::memcpy(rho, sk, ML_DSA_RHO_BYTES);
    sk += ML_DSA_RHO_BYTES;
    std::memcpy(key, sk, ML_DSA_KEY_BYTES);
    sk += ML_DSA_KEY_BYTES;
    std::memcpy(tr, sk, ML_DSA_TR_BYTES);
    sk += ML_DSA_TR_BYTES;
    for (unsigned i = 0; i < params->l; ++i, sk += params->poly_eta_packed_bytes)
        ml_dsa_polyeta_unpack(params, &s1->vec[i], sk);
    for (unsigned i = 0; i < params->k; ++i, sk += params->poly_eta_packed_bytes)
        ml_dsa_polyeta_unpack(params, &s2->vec[i], sk);
    for (unsigned i = 0; i < params->k; ++i, sk += ML_DSA_POLYT0_PACKED_BYTES)
        ml_dsa_polyt0_unpack(&t0->vec[i], sk);
}

void ml_dsa_pack_sig(const ml_dsa_params* params, uint8_t* sig, const uint8_t* c_tilde,
                     const ml_dsa_polyvecl* z, const ml_dsa_polyveck* h) {
    // c_tilde may already sit at the start of sig.
    std::memmove(sig, c_tilde, params->c_tilde_bytes);
    sig += params->c_tilde_bytes;
    for (unsigned i = 0; i < params->l; ++i, sig += params->poly_z_packed_bytes)
        ml_dsa_polyz_pack(params, sig, &z->vec[i]);
    // The hint section is omega position bytes followed by k running totals. Clearing it first
    // gives unused positions the zero value that ml_dsa_unpack_sig insists on.
    std::memset(sig, 0, params->omega + params->k);
    // Counts positions written over all rows, apart from params->k. The hint may hold at most
    // omega ones, since more would run into the totals. If row 0 has ones at 3 and 200, row 1 none
    // and row 2 one at 7, the positions are 3, 200, 7 and the totals 2, 2, 3.
    unsigned k = 0;
    for (unsigned i = 0; i < params->k; ++i) {
        for (unsigned j = 0; j < ML_DSA_N; ++j)
            if (h->vec[i].coeffs[j] != 0) sig[k++] = static_cast<uint8_t>(j);
        sig[params->omega + i] = static_cast<uint8_t>(k);
    }
}

// Decodes c_tilde, z and the hint, rejecting any hint encoding that ml_dsa_pack_sig would not
// produce. The range of z is not judged here; ml_dsa_polyvecl_chknorm exists for that.
int ml_dsa_unpack_sig(const ml_dsa_params* params, uint8_t* c_tilde, ml_dsa_polyvecl* z,
                      ml_dsa_polyveck* h, const uint8_t* sig) {
    std::memcpy(c_tilde, sig, params->c_tilde_bytes);
    sig += params->c_tilde_bytes;
    for (unsigned i = 0; i < params->l; ++i, sig += params->poly_z_packed_bytes)
        ml_dsa_polyz_unpack(params, &z->vec[i], sig);
    std::size_t index = 0;
    for (unsigned i = 0; i < params->k; ++i) {
        std::memset(h->vec[i].coeffs, 0, sizeof h->vec[i].coeffs);
        const std::size_t end = sig[params->omega + i];
        // Totals may not fall or pass omega. This check must come before the loop below, which
        // uses end to index sig.
        if (end < index || end > params->omega) return 1;
        for (std::size_t j = index; j < end; ++j) {
            // Positions strictly increase within a row, so each signature has one encoding.
            if (j > index && sig[j - 1] >= sig[j]) return 1;
            h->vec[i].coeffs[sig[j]] = 1;
        }
        index = end;
    }
    // Leftover position bytes must be zero, otherwise the same hint could be written in several
    // ways.
    for (std::size_t j = index; j < params->omega; ++j)
        if (sig[j] != 0) return 1;
    return 0;
}

// Writes the k packed polynomials back to back, so out needs k * params->poly_w1_packed_bytes
// bytes.
void ml_dsa_polyveck_pack_w1(const ml_dsa_params* params, uint8_t* out, const ml_dsa_polyveck* w1) {
    for (unsigned i = 0; i < params->k; ++i)
        ml_dsa_polyw1_pack(params, out + i * params->poly_w1_packed_bytes, &w1->vec[i]);
}

}  // namespace qelvo_lc
