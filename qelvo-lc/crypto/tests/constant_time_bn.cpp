// Linked into qelvo_lc_constant_time: the big-number routines that take secrets (exponent of the
// constant-time exponentiation, Montgomery products, fixed-width modular sums, GCD, secret
// shift, fixed-length output) run with those secrets marked undefined before main.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "constant_time_bn_util.hpp"
#include "constant_time_util.hpp"
#include "fipsmodule/bn/internal.hpp"
#include "qelvo_lc/bn.hpp"

namespace {

namespace q = qelvo_lc;

using constant_time::declassify;
using constant_time::require;
using constant_time::secret;

using constant_time::pattern;

void check_modulus(int words, q::BN_CTX* ctx) {
    q::BIGNUM* m = pattern(words, 1);
    require(q::BN_set_bit(m, 0));
    q::BN_MONT_CTX* mont = q::BN_MONT_CTX_new_consttime(m, ctx);
    require(mont != nullptr);
    q::BIGNUM* a = pattern(words, 2);
    a->d[words - 1] >>= 1;  // below m
    q::BIGNUM* b = pattern(words, 3);
    b->d[words - 1] >>= 1;
    q::BIGNUM* p = pattern(words, 4);
    q::BIGNUM* r = q::BN_new();

    // The exponent is the secret of an RSA private-key operation.
    secret(p->d, sizeof(uint64_t) * static_cast<size_t>(p->width));
    require(q::BN_mod_exp_mont_consttime(r, a, p, m, ctx, mont));
    declassify(r->d, sizeof(uint64_t) * static_cast<size_t>(r->width));

    // Montgomery products and squares of secret operands.
    secret(a->d, sizeof(uint64_t) * static_cast<size_t>(words));
    secret(b->d, sizeof(uint64_t) * static_cast<size_t>(words));
    require(q::BN_mod_mul_montgomery(r, a, b, mont, ctx));
    require(q::BN_mod_mul_montgomery(r, r, r, mont, ctx));
    require(q::BN_from_montgomery(r, r, mont, ctx));
    require(q::bn_mod_add_consttime(r, a, b, m, ctx));
    require(q::bn_mod_sub_consttime(r, a, b, m, ctx));
    require(q::bn_mul_consttime(r, a, b, ctx));
    require(q::bn_sqr_consttime(r, a, ctx));
    declassify(r->d, sizeof(uint64_t) * static_cast<size_t>(r->width));

    unsigned shift = 0;
    require(q::bn_gcd_consttime(r, &shift, a, b, ctx));
    declassify(r->d, sizeof(uint64_t) * static_cast<size_t>(r->width));
    declassify(&shift, sizeof shift);

    unsigned secret_shift = 37;
    secret(&secret_shift, sizeof secret_shift);
    require(q::bn_rshift_secret_shift(r, a, secret_shift, ctx));
    declassify(r->d, sizeof(uint64_t) * static_cast<size_t>(r->width));

    uint8_t out[8 * 20];
    require(q::BN_bn2bin_padded(out, sizeof(uint64_t) * static_cast<size_t>(words), a));
    declassify(out, sizeof out);
    (void)q::bn_mod_u16_consttime(a, 8161);

    q::BN_free(r);
    q::BN_free(p);
    q::BN_free(b);
    q::BN_free(a);
    q::BN_MONT_CTX_free(mont);
    q::BN_free(m);
}

struct RunBeforeMain {
    RunBeforeMain() {
        q::BN_CTX* ctx = q::BN_CTX_new();
        // One word: the portable path; 8: the fused power path and the squaring routine;
        // 9: word-serial; 16: the four-way product.
        for (int words : {1, 8, 9, 16}) check_modulus(words, ctx);
        q::BN_CTX_free(ctx);
        // The bit length of a secret word (a secret exponent's top word, say).
        for (unsigned want : {0u, 1u, 57u, 64u}) {
            q::BN_ULONG w = want == 0 ? 0 : ~q::BN_ULONG{0} >> (64 - want);
            secret(&w, sizeof w);
            unsigned bits = q::BN_num_bits_word(w);
            declassify(&bits, sizeof bits);
            require(bits == want);
        }
    }
} run_before_main;

}  // namespace
