/*
 * Finds a square root of a modulo the prime p and returns it in the caller's BIGNUM or a new one,
 * or null on failure. The modulus 2 and the values 0 and 1 are answered first. Otherwise a is
 * reduced to A, and the power of two in p - 1 picks one of three methods: a single exponentiation,
 * a closed formula, or the Tonelli-Shanks loop. A candidate root is then squared and compared with
 * A, because the two short methods yield a number even when A has no root.
 */
#include "fipsmodule/bn/internal.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/bn/sqrt";
}  // namespace

// With a null in, the caller receives a new BIGNUM and must free it. in and a may be the same
// object, because a is read before ret is written.
BIGNUM* BN_mod_sqrt(BIGNUM* in, const BIGNUM* a, const BIGNUM* p, BN_CTX* ctx) {
    BIGNUM* ret = in;
    if (!BN_is_odd(p) || BN_abs_is_word(p, 1)) {
        // Modulo 2 a number is its own root, so the low bit of a is the answer: 7 gives 1 and 6
        // gives 0. Refusing the other even moduli and 1 also ensures that the search for e below
        // meets a set bit.
        if (BN_abs_is_word(p, 2)) {
            if (ret == nullptr) ret = BN_new();
            if (ret == nullptr || !BN_set_word(ret, BN_is_bit_set(a, 0))) {
                if (ret != in) BN_free(ret);
                return nullptr;
            }
            return ret;
        }
        QELVO_LC_BN_ERROR(bn_reason::p_is_not_prime, kFile);
        return nullptr;
    }
    if (BN_is_zero(a) || BN_is_one(a)) {
        if (ret == nullptr) ret = BN_new();
        if (ret == nullptr || !BN_set_word(ret, BN_is_one(a))) {
            if (ret != in) BN_free(ret);
            return nullptr;
        }
        return ret;
    }

    bool err = true;
    BN_CTX_start(ctx);
    BIGNUM* A = BN_CTX_get(ctx);
    BIGNUM* b = BN_CTX_get(ctx);
    BIGNUM* q = BN_CTX_get(ctx);
    BIGNUM* t = BN_CTX_get(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    BIGNUM* y = BN_CTX_get(ctx);
    do {
        // Once BN_CTX_get fails, later calls on the same frame fail too, so testing the last
        // result covers all six.
        if (y == nullptr) break;
        if (ret == nullptr) ret = BN_new();
        if (ret == nullptr) break;
        if (!BN_nnmod(A, a, p, ctx)) break;
        // 2^e exactly divides p - 1.
        int e = 1;
        while (!BN_is_bit_set(p, e)) e++;

        // p = 7 (binary 111) gives e = 1, 13 (1101) gives 2 and 17 (10001) gives 4.
        if (e == 1) {
            // p = 3 mod 4: A^((p+1)/4).
            if (!BN_rshift(q, p, 2)) break;
            // The sign is dropped so that a negative p still gives a positive exponent. For p = 7
            // and A = 2 the exponent is 1 + 1 = 2, the root is 4, and 16 mod 7 is 2 again.
            q->neg = 0;
            if (!BN_add_word(q, 1) || !BN_mod_exp_mont(ret, A, q, p, ctx, nullptr)) break;
        } else if (e == 2) {
            // p = 5 mod 8, with t = 2A: b = t^((p-5)/8), and the root is A*b*(2A*b^2 - 1).
            if (!bn_mod_lshift1_consttime(t, A, p, ctx)) break;
            // For p = 13 and A = 4: q = 1, t = 8, b = 8, b^2 = 12, t*b^2 - 1 = 4, and x = 4*8*4
            // mod 13 = 11, whose square 121 is 4 mod 13.
            if (!BN_rshift(q, p, 3)) break;
            q->neg = 0;
            if (!BN_mod_exp_mont(b, t, q, p, ctx, nullptr)) break;
            if (!BN_mod_sqr(y, b, p, ctx)) break;
            if (!BN_mod_mul(t, t, y, p, ctx)) break;
            if (!BN_sub_word(t, 1)) break;
            if (!BN_mod_mul(x, A, b, p, ctx)) break;
            if (!BN_mod_mul(x, x, t, p, ctx)) break;
            if (!BN_copy(ret, x)) break;
        } else {
            // Tonelli-Shanks: first find a non-residue y.
            if (!BN_copy(q, p)) break;
            q->neg = 0;
            int i = 2;
            int r = 0;
            bool find_ok = true;
            do {
                // The candidates 2 to 21 come first, then random ones, 80 at the most. Half of the
                // nonzero residues of a prime are non-squares, so running out points to a bad p.
                if (i < 22) {
                    if (!BN_set_word(y, static_cast<BN_ULONG>(i))) {
                        find_ok = false;
                        break;
                    }
                } else {
                    if (!BN_pseudo_rand(y, static_cast<int>(BN_num_bits(p)), 0, 0)) {
                        find_ok = false;
                        break;
                    }
                    // y has no more bits than p, so one subtraction of |p| brings it into range;
                    // for a negative p that means adding p.
                    if (BN_ucmp(y, p) >= 0) {
                        if (!(p->neg ? BN_add : BN_sub)(y, y, p)) {
                            find_ok = false;
                            break;
                        }
                    }
                    if (BN_is_zero(y) && !BN_set_word(y, static_cast<BN_ULONG>(i))) {
                        find_ok = false;
                        break;
                    }
                }
                r = bn_jacobi(y, q, ctx);
                if (r < -1) {
                    find_ok = false;
                    break;
                }
                if (r == 0) {
                    QELVO_LC_BN_ERROR(bn_reason::p_is_not_prime, kFile);
                    find_ok = false;
                    break;
                }
            } while (r == 1 && ++i < 82);
            if (!find_ok) break;
            if (r != -1) {
                QELVO_LC_BN_ERROR(bn_reason::too_many_iterations, kFile);
                break;
            }
            // q becomes the odd part of p - 1, the exponent that leaves y with order 2^e when p is
            // prime.
            if (!BN_rshift(q, q, e)) break;
            // y = y^q is a generator of the 2-Sylow subgroup.
            if (!BN_mod_exp_mont(y, y, q, p, ctx, nullptr)) break;
            if (BN_is_one(y)) {
                QELVO_LC_BN_ERROR(bn_reason::p_is_not_prime, kFile);
                break;
            }
            // x = A^((q-1)/2), b = A*x^2, x = A*x.
            if (!BN_rshift1(t, q)) break;
            bool done = false;
            // t is zero when q is 1, as for p = 17. A^0 would hide a zero A, so that case is
            // tested here; its root is 0 and skips the final check.
            if (BN_is_zero(t)) {
                if (!BN_nnmod(t, A, p, ctx)) break;
                if (BN_is_zero(t)) {
                    BN_zero(ret);
                    err = false;
                    done = true;
                } else if (!BN_one(x)) {
                    break;
                }
            } else {
                if (!BN_mod_exp_mont(x, A, t, p, ctx, nullptr)) break;
                if (BN_is_zero(x)) {
                    BN_zero(ret);
                    err = false;
                    done = true;
                }
            }
            if (done) break;
            if (!BN_mod_sqr(b, x, p, ctx) || !BN_mod_mul(b, b, A, p, ctx)) break;
            if (!BN_mod_mul(x, x, A, p, ctx)) break;
            bool loop_ok = true;
            // Invariant: x^2 = A*b mod p, so x is the root once b is 1. For p = 17 and A = 2: y =
            // 3, x = b = 2 and b has order 2^3, so t = 3, x = 6, b = 18 mod 17 = 1, and 6^2 = 36
            // is 2 mod 17.
            while (true) {
                if (BN_is_one(b)) {
                    if (!BN_copy(ret, x)) loop_ok = false;
                    break;
                }
                // The order of b: the least i with b^(2^i) = 1.
                i = 1;
                if (!BN_mod_sqr(t, b, p, ctx)) {
                    loop_ok = false;
                    break;
                }
                while (!BN_is_one(t)) {
                    i++;
                    // For a square A the order of b stays below 2^e, so reaching e means there is
                    // no root. It also bounds this loop when p is not prime.
                    if (i == e) {
                        QELVO_LC_BN_ERROR(bn_reason::not_a_square, kFile);
                        loop_ok = false;
                        break;
                    }
                    if (!BN_mod_mul(t, t, t, p, ctx)) {
                        loop_ok = false;
                        break;
                    }
                }
                if (!loop_ok) break;
                // t = y^(2^(e-i-1)), y = t^2, x = x*t, b = b*y.
                if (!BN_copy(t, y)) {
                    loop_ok = false;
                    break;
                }
                for (int j = e - i - 1; j > 0; j--) {
                    if (!BN_mod_sqr(t, t, p, ctx)) {
                        loop_ok = false;
                        break;
                    }
                }
                if (!loop_ok) break;
                if (!BN_mod_mul(y, t, t, p, ctx) || !BN_mod_mul(x, x, t, p, ctx) ||
                    !BN_mod_mul(b, b, y, p, ctx)) {
                    loop_ok = false;
                    break;
                }
                // The new y has order 2^i, and i is less than e, so the outer loop must end.
                e = i;
            }
            if (!loop_ok) break;
        }
        // Check the result: it must square to A.
        if (!BN_mod_sqr(x, ret, p, ctx)) break;
        if (BN_cmp(x, A) != 0) {
            QELVO_LC_BN_ERROR(bn_reason::not_a_square, kFile);
            break;
        }
        err = false;
    } while (false);
    if (err) {
        // A BIGNUM supplied by the caller is left for the caller to free, though its value may
        // have changed.
        if (ret != in) BN_clear_free(ret);
        ret = nullptr;
    }
    BN_CTX_end(ctx);
    return ret;
}

}  // namespace qelvo_lc
