// ML-DSA vectors of length l and k and the k x l matrix.
#include "ml_dsa_internal.hpp"

namespace qelvo_lc {

// Applies the single-polynomial operations to whole vectors and multiplies the k x l matrix by a
// vector. The parameter set decides how far each loop runs: l entries for a polyvecl, k for a
// polyveck, and k rows for the matrix; entries beyond that are neither read nor written. Callers
// in signing chain the pieces as forward transform, pointwise product, reduction, inverse
// transform, then rounding or a norm check. Nothing is kept between calls, so the caller must
// track which domain and range a vector is in.
void ml_dsa_polyvecl_add(const ml_dsa_params* params, ml_dsa_polyvecl* w, const ml_dsa_polyvecl* u,
                         const ml_dsa_polyvecl* v) {
    for (unsigned i = 0; i < params->l; ++i) ml_dsa_poly_add(&w->vec[i], &u->vec[i], &v->vec[i]);
}

void ml_dsa_polyveck_add(const ml_dsa_params* params, ml_dsa_polyveck* w, const ml_dsa_polyveck* u,
                         const ml_dsa_polyveck* v) {
    for (unsigned i = 0; i < params->k; ++i) ml_dsa_poly_add(&w->vec[i], &u->vec[i], &v->vec[i]);
}

void ml_dsa_polyveck_sub(const ml_dsa_params* params, ml_dsa_polyveck* w, const ml_dsa_polyveck* u,
                         const ml_dsa_polyveck* v) {
    for (unsigned i = 0; i < params->k; ++i) ml_dsa_poly_sub(&w->vec[i], &u->vec[i], &v->vec[i]);
}

void ml_dsa_polyveck_shiftl(const ml_dsa_params* params, ml_dsa_polyveck* v) {
    for (unsigned i = 0; i < params->k; ++i) ml_dsa_poly_shiftl(&v->vec[i]);
}

void ml_dsa_polyvecl_ntt(const ml_dsa_params* params, ml_dsa_polyvecl* v) {
    for (unsigned i = 0; i < params->l; ++i) ml_dsa_poly_ntt(&v->vec[i]);
}

void ml_dsa_polyveck_ntt(const ml_dsa_params* params, ml_dsa_polyveck* v) {
    for (unsigned i = 0; i < params->k; ++i) ml_dsa_poly_ntt(&v->vec[i]);
}

// A Montgomery product leaves an extra factor R^-1 in its result, and this inverse transform
// cancels it. It therefore suits vectors that have been through exactly one pointwise product, or
// sums of such products.
void ml_dsa_polyvecl_invntt_tomont(const ml_dsa_params* params, ml_dsa_polyvecl* v) {
    for (unsigned i = 0; i < params->l; ++i) ml_dsa_poly_invntt_tomont(&v->vec[i]);
}

void ml_dsa_polyveck_invntt_tomont(const ml_dsa_params* params, ml_dsa_polyveck* v) {
    for (unsigned i = 0; i < params->k; ++i) ml_dsa_poly_invntt_tomont(&v->vec[i]);
}

void ml_dsa_polyvecl_pointwise_poly_montgomery(const ml_dsa_params* params, ml_dsa_polyvecl* r,
                                               const ml_dsa_poly* a, const ml_dsa_polyvecl* v) {
    for (unsigned i = 0; i < params->l; ++i)
        ml_dsa_poly_pointwise_montgomery(&r->vec[i], a, &v->vec[i]);
}

// Both a and v must already be in the NTT domain. Verification passes t1 as r and v at once, so
// entry i of the result may overwrite only entry i of the input.
void ml_dsa_polyveck_pointwise_poly_montgomery(const ml_dsa_params* params, ml_dsa_polyveck* r,
                                               const ml_dsa_poly* a, const ml_dsa_polyveck* v) {
    for (unsigned i = 0; i < params->k; ++i)
        ml_dsa_poly_pointwise_montgomery(&r->vec[i], a, &v->vec[i]);
}

// Inner product of two NTT-domain vectors. The sum is not reduced here: with l = 7 it holds seven
// added products, so callers reduce the result before the inverse transform.
void ml_dsa_polyvecl_pointwise_acc_montgomery(const ml_dsa_params* params, ml_dsa_poly* w,
                                              const ml_dsa_polyvecl* u, const ml_dsa_polyvecl* v) {
    ml_dsa_poly t;
    // The first product goes straight into w, which spares clearing it; w must therefore not be an
    // entry of u or v that is still to be read.
    ml_dsa_poly_pointwise_montgomery(w, &u->vec[0], &v->vec[0]);
    for (unsigned i = 1; i < params->l; ++i) {
        ml_dsa_poly_pointwise_montgomery(&t, &u->vec[i], &v->vec[i]);
        ml_dsa_poly_add(w, w, &t);
    }
}

// Entry i of t is row i of mat times v. Only the first k rows are used, and v must be in the NTT
// domain like the matrix.
void ml_dsa_polyvec_matrix_pointwise_montgomery(const ml_dsa_params* params, ml_dsa_polyveck* t,
                                                const ml_dsa_polyvecl mat[ML_DSA_K_MAX],
                                                const ml_dsa_polyvecl* v) {
    for (unsigned i = 0; i < params->k; ++i)
        ml_dsa_polyvecl_pointwise_acc_montgomery(params, &t->vec[i], &mat[i], v);
}

void ml_dsa_polyvecl_reduce(const ml_dsa_params* params, ml_dsa_polyvecl* v) {
    for (unsigned i = 0; i < params->l; ++i) ml_dsa_poly_reduce(&v->vec[i]);
}

void ml_dsa_polyveck_reduce(const ml_dsa_params* params, ml_dsa_polyveck* v) {
    for (unsigned i = 0; i < params->k; ++i) ml_dsa_poly_reduce(&v->vec[i]);
}

// Lifts negative coefficients by q; power2round and decompose expect values in [0, q), so this
// comes just before them.
void ml_dsa_polyveck_caddq(const ml_dsa_params* params, ml_dsa_polyveck* v) {
    for (unsigned i = 0; i < params->k; ++i) ml_dsa_poly_caddq(&v->vec[i]);
}

void ml_dsa_polyveck_power2round(const ml_dsa_params* params, ml_dsa_polyveck* t1,
                                 ml_dsa_polyveck* t0, const ml_dsa_polyveck* t) {
    for (unsigned i = 0; i < params->k; ++i)
        ml_dsa_poly_power2round(&t1->vec[i], &t0->vec[i], &t->vec[i]);
}

void ml_dsa_polyveck_decompose(const ml_dsa_params* params, ml_dsa_polyveck* w1,
                               ml_dsa_polyveck* w0, const ml_dsa_polyveck* w) {
    for (unsigned i = 0; i < params->k; ++i)
        ml_dsa_poly_decompose(params, &w1->vec[i], &w0->vec[i], &w->vec[i]);
}

// Returns the hints set over the whole vector, not per polynomial, because signing compares the
// total with omega.
unsigned ml_dsa_polyveck_make_hint(const ml_dsa_params* params, ml_dsa_polyveck* h,
                                   const ml_dsa_polyveck* w0, const ml_dsa_polyveck* w1) {
    unsigned s = 0;
    for (unsigned i = 0; i < params->k; ++i)
        s += ml_dsa_poly_make_hint(params, &h->vec[i], &w0->vec[i], &w1->vec[i]);
    return s;
}

void ml_dsa_polyveck_use_hint(const ml_dsa_params* params, ml_dsa_polyveck* w,
                              const ml_dsa_polyveck* u, const ml_dsa_polyveck* h) {
    for (unsigned i = 0; i < params->k; ++i)
        ml_dsa_poly_use_hint(params, &w->vec[i], &u->vec[i], &h->vec[i]);
}

// Returns 1 at the first polynomial that fails the bound and 0 when all l pass, so nonzero means
// reject.
int ml_dsa_polyvecl_chknorm(const ml_dsa_params* params, const ml_dsa_polyvecl* v, int32_t bound) {
    for (unsigned i = 0; i < params->l; ++i)
        if (ml_dsa_poly_chknorm(&v->vec[i], bound)) return 1;
    return 0;
}

int ml_dsa_polyveck_chknorm(const ml_dsa_params* params, const ml_dsa_polyveck* v, int32_t bound) {
    for (unsigned i = 0; i < params->k; ++i)
        if (ml_dsa_poly_chknorm(&v->vec[i], bound)) return 1;
    return 0;
}

}  // namespace qelvo_lc
