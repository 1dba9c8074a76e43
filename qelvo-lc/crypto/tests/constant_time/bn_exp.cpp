// Big-number exponentiation and inversion with the base, the exponent and the modulus all secret
// (the CRT exponentiations of RSA have secret primes for moduli), at every width with its own
// code path, and the prime-modulus and blinded inversions.
#include <initializer_list>

#include "constant_time/families.hpp"
#include "constant_time_bn_util.hpp"
#include "fipsmodule/bn/internal.hpp"
#include "qelvo_lc/bn.hpp"

namespace constant_time {

namespace {

namespace q = qelvo_lc;

void secret_bn(q::BIGNUM* b) {
    secret(b->d, sizeof(uint64_t) * static_cast<size_t>(b->width));
}
void declassify_bn(q::BIGNUM* b) {
    declassify(b->d, sizeof(uint64_t) * static_cast<size_t>(b->width));
}

void check_width(int words, q::BN_CTX* ctx) {
    q::BIGNUM* m = pattern(words, 11, 0);
    require(q::BN_set_bit(m, 0));
    q::BIGNUM* a = pattern(words, 12, 1);
    q::BIGNUM* a2 = pattern(words, 13, 1);
    q::BIGNUM* p = pattern(words, 14, 0);
    q::BIGNUM* e = q::BN_new();
    require(q::BN_set_word(e, 65537));
    q::BIGNUM* r = q::BN_new();
    q::BIGNUM* r2 = q::BN_new();
    secret_bn(a);
    secret_bn(a2);
    secret_bn(p);
    // A public exponent and modulus over a secret base (RSA's check of its own result, blinding
    // values).
    q::BN_MONT_CTX* mont_public = q::BN_MONT_CTX_new_for_modulus(m, ctx);
    require(mont_public != nullptr);
    require(q::BN_mod_exp_mont(r, a, e, m, ctx, mont_public));
    declassify_bn(r);
    q::BN_MONT_CTX_free(mont_public);

    secret_bn(m);
    q::BN_MONT_CTX* mont = q::BN_MONT_CTX_new_consttime(m, ctx);
    require(mont != nullptr);
    require(q::BN_mod_exp_mont_consttime(r, a, p, m, ctx, mont));
    declassify_bn(r);
    // Without a context: the exponentiation makes its own from the secret modulus.
    require(q::BN_mod_exp_mont_consttime(r, a, p, m, ctx, nullptr));
    declassify_bn(r);
    require(q::BN_mod_exp_mont_consttime_x2(r, a, p, m, mont, r2, a2, p, m, mont, ctx));
    declassify_bn(r);
    declassify_bn(r2);
    q::BN_free(r2);
    q::BN_free(r);
    q::BN_free(e);
    q::BN_free(p);
    q::BN_free(a2);
    q::BN_free(a);
    q::BN_MONT_CTX_free(mont);
    q::BN_free(m);
}

// Inverses modulo a secret prime (RSA's iqmp), modulo a public one behind blinding, and by the
// general constant-time routine for a secret modulus.
void check_inverses(int bits, q::BN_CTX* ctx) {
    q::constant_time_validation_set_random_secret(false);
    q::BIGNUM* prime = q::BN_new();
    require(q::BN_generate_prime_ex(prime, bits, 0, nullptr, nullptr, nullptr));
    q::constant_time_validation_set_random_secret(true);
    const int words = prime->width;
    q::BIGNUM* a = pattern(words, 21, 2);
    q::BIGNUM* r = q::BN_new();
    int no_inverse = 0;

    q::BN_MONT_CTX* mont_public = q::BN_MONT_CTX_new_for_modulus(prime, ctx);
    require(mont_public != nullptr);
    secret_bn(a);
    require(q::BN_mod_inverse_blinded(r, &no_inverse, a, mont_public, ctx));
    declassify_bn(r);

    secret_bn(prime);
    q::BN_MONT_CTX* mont_secret = q::BN_MONT_CTX_new_consttime(prime, ctx);
    require(mont_secret != nullptr);
    require(q::bn_mod_inverse_secret_prime(r, a, prime, ctx, mont_secret));
    declassify_bn(r);
    require(q::bn_mod_inverse_consttime(r, &no_inverse, a, prime, ctx));
    declassify_bn(r);
    declassify(&no_inverse, sizeof no_inverse);
    require(!no_inverse);
    q::BN_MONT_CTX_free(mont_secret);
    q::BN_MONT_CTX_free(mont_public);
    q::BN_free(r);
    q::BN_free(a);
    q::BN_free(prime);
}

}  // namespace

void check_bn_exp() {
    q::BN_CTX* ctx = q::BN_CTX_new();
    // One word: the masked table copy; 4 and 9: word-serial products; 8, 16 and 32: the fused
    // five-squarings path and the eight-way squaring; 24 and 48: 3072- and 6144-bit moduli.
    for (int words : {1, 4, 8, 9, 16, 24, 32, 48}) check_width(words, ctx);
    for (int bits : {256, 1024}) check_inverses(bits, ctx);
    q::BN_CTX_free(ctx);
}

}  // namespace constant_time
