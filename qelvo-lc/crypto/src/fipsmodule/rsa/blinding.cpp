/*
 * Hides the input of an RSA private operation: convert multiplies it by r^e, and after the
 * exponentiation invert multiplies by r^-1, since (m * r^e)^d = m^d * r mod n. Convert changes
 * both factors, so the matching invert must follow on the same BN_BLINDING before another convert.
 */
#include "fipsmodule/bn/internal.hpp"
#include "fipsmodule/rsa/internal.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/rsa/blinding";
// A blinding value is squared for this many uses before a fresh one is drawn.
constexpr int BN_BLINDING_COUNTER = 32;

// With R the Montgomery factor, unblind becomes r/R, whose inverse r^-1 * R is already in
// Montgomery form; factor becomes r^e * R. One Montgomery multiplication by either therefore
// leaves an ordinary number.
int bn_blinding_create_param(BN_BLINDING* b, const BIGNUM* e, const BN_MONT_CTX* mont,
                             BN_CTX* ctx) {
    int no_inverse;
    if (!BN_rand_range_ex(b->factor, 1, &mont->N) ||
        !BN_from_montgomery(b->unblind, b->factor, mont, ctx) ||
        !BN_mod_inverse_blinded(b->unblind, &no_inverse, b->unblind, mont, ctx) ||
        !BN_mod_exp_mont(b->factor, b->factor, e, &mont->N, ctx, mont) ||
        !BN_to_montgomery(b->factor, b->factor, mont, ctx)) {
        QELVO_LC_RSA_ERROR(rsa_reason::internal_error, kFile);
        return 0;
    }
    return 1;
}
}  // namespace

BN_BLINDING* BN_BLINDING_new() {
    auto* ret = static_cast<BN_BLINDING*>(OPENSSL_zalloc(sizeof(BN_BLINDING)));
    if (ret == nullptr) return nullptr;
    ret->factor = BN_new();
    ret->unblind = BN_new();
    if (ret->factor == nullptr || ret->unblind == nullptr) {
        BN_BLINDING_free(ret);
        return nullptr;
    }
    // One below the limit, so the first convert draws the values.
    ret->counter = BN_BLINDING_COUNTER - 1;
    return ret;
}

void BN_BLINDING_free(BN_BLINDING* b) {
    if (b == nullptr) return;
    BN_free(b->factor);
    BN_free(b->unblind);
    OPENSSL_free(b);
}

void BN_BLINDING_invalidate(BN_BLINDING* b) {
    b->counter = BN_BLINDING_COUNTER - 1;
}

int BN_BLINDING_convert(BIGNUM* n, BN_BLINDING* b, const BIGNUM* e, const BN_MONT_CTX* mont,
                        BN_CTX* ctx) {
    // Fresh values at 0, then 31 squarings. Squaring both keeps them matched: (r^e)^2 = (r^2)^e.
    if (++b->counter == BN_BLINDING_COUNTER) {
        if (!bn_blinding_create_param(b, e, mont, ctx)) {
            b->counter = BN_BLINDING_COUNTER - 1;
            return 0;
        }
        b->counter = 0;
    } else if (!BN_mod_mul_montgomery(b->factor, b->factor, b->factor, mont, ctx) ||
               !BN_mod_mul_montgomery(b->unblind, b->unblind, b->unblind, mont, ctx)) {
        // One factor may be squared without the other; this forces a fresh pair next time.
        b->counter = BN_BLINDING_COUNTER - 1;
        return 0;
    }
    if (!BN_mod_mul_montgomery(n, n, b->factor, mont, ctx)) {
        b->counter = BN_BLINDING_COUNTER - 1;
        return 0;
    }
    return 1;
}

int BN_BLINDING_invert(BIGNUM* n, const BN_BLINDING* b, BN_MONT_CTX* mont, BN_CTX* ctx) {
    return BN_mod_mul_montgomery(n, n, b->unblind, mont, ctx);
}

}  // namespace qelvo_lc
