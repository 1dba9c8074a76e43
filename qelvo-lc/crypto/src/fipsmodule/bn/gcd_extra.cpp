/*
 * Binary GCD, LCM and modular inverse whose loop counts come from the word widths of the inputs
 * and whose choices inside the loops are made with masks instead of branches. bn_gcd_consttime
 * returns the GCD in two pieces, an odd part and a power of two, which BN_gcd,
 * bn_is_relatively_prime and bn_lcm_consttime each combine in their own way.
 * bn_mod_inverse_consttime runs a similar subtract-and-halve loop while carrying the coefficients
 * that tie both values to a and n. Temporaries come from BN_CTX frames.
 */
#include "fipsmodule/bn/internal.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/bn/gcd_extra";

// Gives all ones for an odd word and zero for an even one, ready to be used as a select mask.
inline BN_ULONG word_is_odd_mask(BN_ULONG a) {
    return 0u - (a & 1);
}
}  // namespace

// The GCD is r * 2^out_shift, with r odd unless both inputs are zero. For 12 and 8 two joint
// halvings give 3 and 2 with shift 2, the rest of the loop brings the pair to 0 and 1, and the
// answer is 1 * 2^2 = 4. The inputs are copied first, so r may be one of them.
int bn_gcd_consttime(BIGNUM* r, unsigned* out_shift, const BIGNUM* x, const BIGNUM* y,
                     BN_CTX* ctx) {
    const std::size_t width = static_cast<std::size_t>(x->width > y->width ? x->width : y->width);
    if (width == 0) {
        *out_shift = 0;
        BN_zero(r);
        return 1;
    }
    int ret = 0;
    BN_CTX_start(ctx);
    BIGNUM* u = BN_CTX_get(ctx);
    BIGNUM* v = BN_CTX_get(ctx);
    BIGNUM* tmp = BN_CTX_get(ctx);
    do {
        if (tmp == nullptr || !BN_copy(u, x) || !BN_copy(v, y) || !bn_resize_words(u, width) ||
            !bn_resize_words(v, width) || !bn_resize_words(tmp, width))
            break;
        const unsigned x_bits = static_cast<unsigned>(x->width) * BN_BITS2;
        const unsigned y_bits = static_cast<unsigned>(y->width) * BN_BITS2;
        // Each round halves at least one of u and v, so the combined bit width is enough rounds to
        // bring one of them to zero. The count depends on the widths alone, and rounds after that
        // point change nothing in the result.
        const unsigned num_iters = x_bits + y_bits;
        // An unsigned sum smaller than one of its terms has wrapped, and the loop would then stop
        // too early.
        if (num_iters < x_bits) {
            QELVO_LC_BN_ERROR(bn_reason::bignum_too_long, kFile);
            break;
        }
        unsigned shift = 0;
        for (unsigned i = 0; i < num_iters; i++) {
            const BN_ULONG both_odd = word_is_odd_mask(u->d[0]) & word_is_odd_mask(v->d[0]);
            // When both are odd, the larger loses the smaller.
            const BN_ULONG u_less_than_v = 0u - bn_sub_words(tmp->d, u->d, v->d, width);
            bn_select_words(u->d, both_odd & ~u_less_than_v, tmp->d, u->d, width);
            // This difference is kept only when u < v, and in that case the select above has left
            // u untouched.
            bn_sub_words(tmp->d, v->d, u->d, width);
            bn_select_words(v->d, both_odd & u_less_than_v, tmp->d, v->d, width);
            const BN_ULONG u_is_odd = word_is_odd_mask(u->d[0]);
            const BN_ULONG v_is_odd = word_is_odd_mask(v->d[0]);
            QELVO_LC_BN_SECRET_CHECK(!(u_is_odd & v_is_odd));
            // A factor of two is common only when both are even. When just one is even, its
            // halving drops a factor the GCD does not have.
            shift += 1 & (~u_is_odd & ~v_is_odd);
            maybe_rshift1_words_carry(u->d, 0, ~u_is_odd, tmp->d, width);
            maybe_rshift1_words_carry(v->d, 0, ~v_is_odd, tmp->d, width);
        }
        // One of them is zero now: the other is the odd part of the GCD.
        for (std::size_t i = 0; i < width; i++) v->d[i] |= u->d[i];
        *out_shift = shift;
        ret = bn_set_words(r, v->d, width);
    } while (false);
    BN_CTX_end(ctx);
    return ret;
}

int BN_gcd(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx) {
    unsigned shift;
    // Puts back the common factors of two that bn_gcd_consttime counted separately.
    return bn_gcd_consttime(r, &shift, a, b, ctx) && BN_lshift(r, r, static_cast<int>(shift));
}

int bn_is_relatively_prime(int* out_relatively_prime, const BIGNUM* x, const BIGNUM* y,
                           BN_CTX* ctx) {
    int ret = 0;
    BN_CTX_start(ctx);
    unsigned shift;
    BIGNUM* gcd = BN_CTX_get(ctx);
    if (gcd != nullptr && bn_gcd_consttime(gcd, &shift, x, y, ctx)) {
        if (gcd->width == 0) {
            *out_relatively_prime = 0;
        } else {
            // The GCD is 1 only when the shift is 0, the low word is 1 and the higher words are 0.
            // OR-ing the deviations together tests this at once, without stopping at the first
            // word that differs.
            BN_ULONG mask = shift | (gcd->d[0] ^ 1);
            for (int i = 1; i < gcd->width; i++) mask |= gcd->d[i];
            *out_relatively_prime = mask == 0;
        }
        ret = 1;
    }
    BN_CTX_end(ctx);
    return ret;
}

// Computes a*b / gcd in two steps: divide by the odd part, then shift out the power of two. For 12
// and 18, 216 / 3 = 72 and 72 >> 1 = 36. Since r is written before the GCD reads a and b, r must
// be a different number from both.
int bn_lcm_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx) {
    BN_CTX_start(ctx);
    unsigned shift;
    BIGNUM* gcd = BN_CTX_get(ctx);
    const int ret = gcd != nullptr && bn_mul_consttime(r, a, b, ctx) &&
                    bn_gcd_consttime(gcd, &shift, a, b, ctx) &&
                    bn_div_consttime(r, nullptr, r, gcd, 0, ctx) &&
                    bn_rshift_secret_shift(r, r, shift, ctx);
    BN_CTX_end(ctx);
    return ret;
}

int bn_mod_inverse_consttime(BIGNUM* r, int* out_no_inverse, const BIGNUM* a, const BIGNUM* n,
                             BN_CTX* ctx) {
    *out_no_inverse = 0;
    // The input checks and whether an inverse exists are the caller's public answer; the loop
    // between them is what must not leak.
    if (BN_is_negative(a) || constant_time_declassify(BN_ucmp(a, n)) >= 0) {
        QELVO_LC_BN_ERROR(bn_reason::input_not_reduced, kFile);
        return 0;
    }
    // Zero has an inverse only modulo 1, where the single residue 0 is its own inverse. Dealing
    // with it here also means the loop starts with u above zero.
    if (constant_time_declassify(BN_is_zero(a))) {
        if (constant_time_declassify(BN_is_one(n))) {
            BN_zero(r);
            return 1;
        }
        *out_no_inverse = 1;
        QELVO_LC_BN_ERROR(bn_reason::no_inverse, kFile);
        return 0;
    }
    // Two even numbers share the factor 2, so there is no inverse. The halving steps below also
    // depend on at least one of a and n being odd.
    if (!constant_time_declassify(BN_is_odd(a) | BN_is_odd(n))) {
        *out_no_inverse = 1;
        QELVO_LC_BN_ERROR(bn_reason::no_inverse, kFile);
        return 0;
    }
    const std::size_t n_width = static_cast<std::size_t>(n->width);
    std::size_t a_width = static_cast<std::size_t>(a->width);
    // a is below n, so any words of a beyond n's width are zero and can be dropped.
    if (a_width > n_width) a_width = n_width;

    int ret = 0;
    BN_CTX_start(ctx);
    BIGNUM* u = BN_CTX_get(ctx);
    BIGNUM* v = BN_CTX_get(ctx);
    BIGNUM* A = BN_CTX_get(ctx);
    BIGNUM* B = BN_CTX_get(ctx);
    BIGNUM* C = BN_CTX_get(ctx);
    BIGNUM* D = BN_CTX_get(ctx);
    BIGNUM* tmp = BN_CTX_get(ctx);
    BIGNUM* tmp2 = BN_CTX_get(ctx);
    do {
        if (tmp2 == nullptr || !BN_copy(u, a) || !BN_copy(v, n) || !BN_one(A) || !BN_one(D) ||
            !bn_resize_words(u, n_width) || !bn_resize_words(v, n_width) ||
            !bn_resize_words(A, n_width) || !bn_resize_words(C, n_width) ||
            !bn_resize_words(B, a_width) || !bn_resize_words(D, a_width) ||
            !bn_resize_words(tmp, n_width) || !bn_resize_words(tmp2, n_width))
            break;
        // Invariants: A*a - B*n = u and D*n - C*a = v.
        const std::size_t a_bits = a_width * BN_BITS2;
        // Each round halves exactly one of u and v, so this many rounds bring v to zero whatever
        // the values are.
        const std::size_t num_iters = a_bits + n_width * BN_BITS2;
        if (num_iters < a_bits) {
            QELVO_LC_BN_ERROR(bn_reason::bignum_too_long, kFile);
            break;
        }
        // For a = 3, n = 8, three rounds halve v from 8 to 1, giving C = 5, D = 2. The fourth
        // takes v from u, so A = 1 + 5 = 6, B = 0 + 2 = 2, u = 2, then halves to A = 3, B = 1, u =
        // 1. The fifth brings v to 0. The inverse is A = 3, as 3*3 = 9 = 1 mod 8.
        for (std::size_t i = 0; i < num_iters; i++) {
            const BN_ULONG both_odd = word_is_odd_mask(u->d[0]) & word_is_odd_mask(v->d[0]);
            // On a tie v loses u, not the other way round. So v is the one that reaches zero and u
            // ends as the GCD.
            const BN_ULONG v_less_than_u = 0u - bn_sub_words(tmp->d, v->d, u->d, n_width);
            bn_select_words(v->d, both_odd & ~v_less_than_u, tmp->d, v->d, n_width);
            bn_sub_words(tmp->d, u->d, v->d, n_width);
            bn_select_words(u->d, both_odd & v_less_than_u, tmp->d, u->d, n_width);

            // The coefficient of whichever was reduced takes the sum of both, mod n and mod a.
            // One carry decides both reductions so the invariants stay linked.
            BN_ULONG carry = bn_add_words(tmp->d, A->d, C->d, n_width);
            // Afterwards carry is a mask. All ones means the sum was below n and is kept; zero
            // means n has to come off, either because nothing was borrowed or because the borrow
            // cancelled the carry of the addition.
            carry -= bn_sub_words(tmp2->d, tmp->d, n->d, n_width);
            bn_select_words(tmp->d, carry, tmp->d, tmp2->d, n_width);
            bn_select_words(A->d, both_odd & v_less_than_u, tmp->d, A->d, n_width);
            bn_select_words(C->d, both_odd & ~v_less_than_u, tmp->d, C->d, n_width);

            bn_add_words(tmp->d, B->d, D->d, a_width);
            // Taking n from the first coefficient and a from the second changes the invariant by
            // a*n - n*a = 0, so both have to be reduced together or not at all.
            bn_sub_words(tmp2->d, tmp->d, a->d, a_width);
            bn_select_words(tmp->d, carry, tmp->d, tmp2->d, a_width);
            bn_select_words(B->d, both_odd & v_less_than_u, tmp->d, B->d, a_width);
            bn_select_words(D->d, both_odd & ~v_less_than_u, tmp->d, D->d, a_width);

            const BN_ULONG u_is_even = ~word_is_odd_mask(u->d[0]);
            const BN_ULONG v_is_even = ~word_is_odd_mask(v->d[0]);
            QELVO_LC_BN_SECRET_CHECK(u_is_even != v_is_even);

            // Halving u needs A and B both even. If either is odd, adding n to A and a to B keeps
            // A*a - B*n the same and makes both even, because u is even and a and n are not both
            // even.
            const BN_ULONG A_or_B_is_odd = word_is_odd_mask(A->d[0]) | word_is_odd_mask(B->d[0]);
            const BN_ULONG A_carry =
                maybe_add_words(A->d, A_or_B_is_odd & u_is_even, n->d, tmp->d, n_width);
            const BN_ULONG B_carry =
                maybe_add_words(B->d, A_or_B_is_odd & u_is_even, a->d, tmp->d, a_width);
            // The sum can be one bit longer than the array; the carry word enters as the top bit
            // of the shifted value.
            maybe_rshift1_words_carry(A->d, A_carry, u_is_even, tmp->d, n_width);
            maybe_rshift1_words_carry(B->d, B_carry, u_is_even, tmp->d, a_width);

            const BN_ULONG C_or_D_is_odd = word_is_odd_mask(C->d[0]) | word_is_odd_mask(D->d[0]);
            const BN_ULONG C_carry =
                maybe_add_words(C->d, C_or_D_is_odd & v_is_even, n->d, tmp->d, n_width);
            const BN_ULONG D_carry =
                maybe_add_words(D->d, C_or_D_is_odd & v_is_even, a->d, tmp->d, a_width);
            maybe_rshift1_words_carry(C->d, C_carry, v_is_even, tmp->d, n_width);
            maybe_rshift1_words_carry(D->d, D_carry, v_is_even, tmp->d, a_width);

            maybe_rshift1_words_carry(u->d, 0, u_is_even, tmp->d, n_width);
            maybe_rshift1_words_carry(v->d, 0, v_is_even, tmp->d, n_width);
        }
        QELVO_LC_BN_SECRET_CHECK(BN_is_zero(v));
        // With v at zero, u is gcd(a, n), and an inverse exists only if that is 1.
        if (!constant_time_declassify(BN_is_one(u))) {
            *out_no_inverse = 1;
            QELVO_LC_BN_ERROR(bn_reason::no_inverse, kFile);
            break;
        }
        // Now A*a - B*n = 1, so A is the inverse and already lies below n. a and n are read
        // throughout the loop, so r is written only here.
        ret = BN_copy(r, A) != nullptr;
    } while (false);
    BN_CTX_end(ctx);
    return ret;
}

}  // namespace qelvo_lc
