/*
 * Finds x with a*x = 1 mod n by three routes: a binary Euclid whose running time depends on its
 * inputs, that same routine fed a randomly multiplied input, and raising to p - 2 for prime
 * moduli. BN_mod_inverse first reduces a, then sends odd moduli to the binary routine here and
 * even ones to bn_mod_inverse_consttime. Working numbers come from a BN_CTX frame, so each path
 * after BN_CTX_start has to reach BN_CTX_end. Where a function has out_no_inverse, it tells a
 * missing inverse from other failures.
 */
#include "fipsmodule/bn/internal.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/bn/gcd";
}  // namespace

// Requires n odd and 0 <= a < n. The result is written only after the last use of a, so out may be
// the same object as a, as BN_mod_inverse_blinded has it.
int BN_mod_inverse_odd(BIGNUM* out, int* out_no_inverse, const BIGNUM* a, const BIGNUM* n,
                       BN_CTX* ctx) {
    *out_no_inverse = 0;
    if (!BN_is_odd(n)) {
        QELVO_LC_BN_ERROR(bn_reason::called_with_even_modulus, kFile);
        return 0;
    }
    if (BN_is_negative(a) || BN_cmp(a, n) >= 0) {
        QELVO_LC_BN_ERROR(bn_reason::input_not_reduced, kFile);
        return 0;
    }
    int ret = 0;
    BN_CTX_start(ctx);
    BIGNUM* A = BN_CTX_get(ctx);
    BIGNUM* B = BN_CTX_get(ctx);
    BIGNUM* X = BN_CTX_get(ctx);
    BIGNUM* Y = BN_CTX_get(ctx);
    do {
        // Testing Y alone covers all four numbers, because once BN_CTX_get fails its later calls
        // fail too.
        if (Y == nullptr || !BN_copy(A, n) || !BN_copy(B, a) || !BN_one(X)) break;
        BN_zero(Y);
        A->neg = 0;
        // Invariants (mod n): -X*a = B and Y*a = A.
        bool step_ok = true;
        // Each round makes B and A odd, then takes the smaller from the larger, until B is zero
        // and A is gcd(a, n). For a = 3, n = 7 the first round gives A = 4, Y = 1; the second
        // halves A to 1 and Y to 2 mod 7, then B falls to 2; the third brings B to 0. The result
        // is 7 - 2 = 5, and 3*5 = 15 = 1 mod 7.
        while (step_ok && !BN_is_zero(B)) {
            int shift = 0;
            while (!BN_is_bit_set(B, shift)) {
                shift++;
                // Halving B means halving X mod n. An odd X first gains the odd n, which keeps its
                // residue and makes it even: X = 3, n = 7 gives 10, then 5.
                if (BN_is_odd(X) && !BN_uadd(X, X, n)) {
                    step_ok = false;
                    break;
                }
                if (!BN_rshift1(X, X)) {
                    step_ok = false;
                    break;
                }
            }
            if (!step_ok) break;
            if (shift > 0 && !BN_rshift(B, B, shift)) break;
            shift = 0;
            while (!BN_is_bit_set(A, shift)) {
                shift++;
                if (BN_is_odd(Y) && !BN_uadd(Y, Y, n)) {
                    step_ok = false;
                    break;
                }
                if (!BN_rshift1(Y, Y)) {
                    step_ok = false;
                    break;
                }
            }
            if (!step_ok) break;
            if (shift > 0 && !BN_rshift(A, A, shift)) break;
            if (BN_ucmp(B, A) >= 0) {
                if (!BN_uadd(X, X, Y) || !BN_usub(B, B, A)) step_ok = false;
            } else {
                if (!BN_uadd(Y, Y, X) || !BN_usub(A, A, B)) step_ok = false;
            }
        }
        // A failed BN_rshift leaves the loop with step_ok still true, so the test on B is needed
        // to send it to the failure path.
        if (!step_ok || !BN_is_zero(B)) break;
        if (!BN_is_one(A)) {
            *out_no_inverse = 1;
            QELVO_LC_BN_ERROR(bn_reason::no_inverse, kFile);
            break;
        }
        // Here -Y*a = A = 1 mod n, so the inverse is n - Y. The difference can lie outside 0..n-1,
        // hence the BN_nnmod below: n = 1, a = 0 gives 1 - 0 = 1, which must become 0.
        if (!BN_sub(Y, n, Y)) break;
        if (!Y->neg && BN_ucmp(Y, n) < 0) {
            if (!BN_copy(out, Y)) break;
        } else if (!BN_nnmod(out, Y, n, ctx)) {
            break;
        }
        ret = 1;
    } while (false);
    BN_CTX_end(ctx);
    return ret;
}

BIGNUM* BN_mod_inverse(BIGNUM* out, const BIGNUM* a, const BIGNUM* n, BN_CTX* ctx) {
    BIGNUM* new_out = nullptr;
    if (out == nullptr) {
        new_out = BN_new();
        if (new_out == nullptr) return nullptr;
        out = new_out;
    }
    int ok = 0;
    BIGNUM* a_reduced = nullptr;
    do {
        // Both inverse routines refuse an a outside 0..n-1, so such an a is reduced in a copy and
        // the caller's number stays as it was.
        if (a->neg || BN_ucmp(a, n) >= 0) {
            a_reduced = BN_dup(a);
            if (a_reduced == nullptr || !BN_nnmod(a_reduced, a_reduced, n, ctx)) break;
            a = a_reduced;
        }
        int no_inverse;
        if (!BN_is_odd(n)) {
            if (!bn_mod_inverse_consttime(out, &no_inverse, a, n, ctx)) break;
        } else if (!BN_mod_inverse_odd(out, &no_inverse, a, n, ctx)) {
            break;
        }
        ok = 1;
    } while (false);
    // On failure only a number allocated here is freed. The caller keeps ownership of an out it
    // passed in, even though null is returned.
    if (!ok) {
        BN_free(new_out);
        out = nullptr;
    }
    BN_free(a_reduced);
    return out;
}

int BN_mod_inverse_blinded(BIGNUM* out, int* out_no_inverse, const BIGNUM* a,
                           const BN_MONT_CTX* mont, BN_CTX* ctx) {
    *out_no_inverse = 0;
    if (BN_is_negative(a) || constant_time_declassify(BN_ucmp(a, &mont->N)) >= 0) {
        QELVO_LC_BN_ERROR(bn_reason::input_not_reduced, kFile);
        return 0;
    }
    // The variable-time inverse only sees a random multiple of a, which tells nothing of a.
    BIGNUM blinding_factor;
    BN_init(&blinding_factor);
    const auto declassified = [](BIGNUM* b) {
        QELVO_LC_CT_DECLASSIFY(b->d, sizeof(BN_ULONG) * static_cast<std::size_t>(b->width));
        return true;
    };
    // With blinding factor b, the first product is a*b/R, its inverse is R/(a*b), and the last
    // product multiplies by b/R, which leaves 1/a. The && order matters: out is declassified after
    // the blinding and before the variable-time inverse reads it.
    const int ret = BN_rand_range_ex(&blinding_factor, 1, &mont->N) &&
                    BN_mod_mul_montgomery(out, &blinding_factor, a, mont, ctx) &&
                    declassified(out) &&
                    BN_mod_inverse_odd(out, out_no_inverse, out, &mont->N, ctx) &&
                    BN_mod_mul_montgomery(out, &blinding_factor, out, mont, ctx);
    BN_free(&blinding_factor);
    return ret;
}

// By Fermat, a^(p-2) is the inverse of a when p is prime: for p = 7, a = 3, 3^5 = 243 = 5 mod 7.
// Primality is not checked, and a = 0 gives 0 for an odd p instead of an error.
int bn_mod_inverse_prime(BIGNUM* out, const BIGNUM* a, const BIGNUM* p, BN_CTX* ctx,
                         const BN_MONT_CTX* mont_p) {
    BN_CTX_start(ctx);
    BIGNUM* p_minus_2 = BN_CTX_get(ctx);
    const int ok = p_minus_2 != nullptr && BN_copy(p_minus_2, p) && BN_sub_word(p_minus_2, 2) &&
                   BN_mod_exp_mont(out, a, p_minus_2, p, ctx, mont_p);
    BN_CTX_end(ctx);
    return ok;
}

// Same result as bn_mod_inverse_prime, for a p that must stay secret: both the subtraction and the
// exponentiation use the constant-time forms.
int bn_mod_inverse_secret_prime(BIGNUM* out, const BIGNUM* a, const BIGNUM* p, BN_CTX* ctx,
                                const BN_MONT_CTX* mont_p) {
    BN_CTX_start(ctx);
    BIGNUM* p_minus_2 = BN_CTX_get(ctx);
    BIGNUM* two = BN_CTX_get(ctx);
    // p - 2 at p's width: the word subtraction with its borrow chain would branch on p.
    const int ok = two != nullptr && BN_set_word(two, 2) && bn_usub_consttime(p_minus_2, p, two) &&
                   BN_mod_exp_mont_consttime(out, a, p_minus_2, p, ctx, mont_p);
    BN_CTX_end(ctx);
    return ok;
}

}  // namespace qelvo_lc
