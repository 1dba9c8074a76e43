/*
 * Divides and reduces big numbers in two styles. BN_div is schoolbook long division, one word at a
 * time, and branches on its operands; BN_nnmod, BN_mod_mul and BN_mod_sqr are built on it. The
 * word-array helpers expect operands of one fixed word count and pick their result by mask instead
 * of branching. bn_div_consttime uses such a helper to produce one quotient bit per step.
 */
#include <cstring>

#include "fipsmodule/bn/internal.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/bn/div";

// Quotient word of the two-word value (n0:n1) by d0, n0 < d0. Public values only.
inline BN_ULONG bn_div_words(BN_ULONG n0, BN_ULONG n1, BN_ULONG d0, BN_ULONG* rem) {
    const BN_ULLONG n = (static_cast<BN_ULLONG>(n0) << 64) | n1;
    *rem = static_cast<BN_ULONG>(n % d0);
    return static_cast<BN_ULONG>(n / d0);
}
}  // namespace

// The quotient is truncated, so the remainder takes the numerator's sign: -7 by 2 gives -3 and
// remainder -1. Either output may be null.
int BN_div(BIGNUM* quotient, BIGNUM* rem, const BIGNUM* numerator, const BIGNUM* divisor,
           BN_CTX* ctx) {
    if (BN_is_zero(divisor)) {
        QELVO_LC_BN_ERROR(bn_reason::div_by_zero, kFile);
        return 0;
    }
    // The signs are read first because an output may be the numerator itself, as in BN_mod_sqr.
    const int numerator_neg = numerator->neg;
    const int quotient_neg = numerator->neg ^ divisor->neg;
    int ok = 0;
    BN_CTX_start(ctx);
    BIGNUM* tmp = BN_CTX_get(ctx);
    BIGNUM* snum = BN_CTX_get(ctx);
    BIGNUM* sdiv = BN_CTX_get(ctx);
    BIGNUM* res = quotient == nullptr ? BN_CTX_get(ctx) : quotient;
    if (res == nullptr) {
        BN_CTX_end(ctx);
        return 0;
    }
    do {
        // Normalise so the divisor's top word has bit 63 set; the numerator moves one word more
        // so the first window has a zero top word.
        const int norm_shift = BN_BITS2 - static_cast<int>(BN_num_bits(divisor) % BN_BITS2);
        // The shift is 1 to 64: a 70-bit divisor moves by 58 to fill 128 bits, and one whose
        // length is a multiple of 64 moves a whole word.
        if (!BN_lshift(sdiv, divisor, norm_shift)) break;
        bn_set_minimal_width(sdiv);
        sdiv->neg = 0;
        if (!BN_lshift(snum, numerator, norm_shift + BN_BITS2)) break;
        bn_set_minimal_width(snum);
        snum->neg = 0;
        // Both branches leave a zero word on top and at least two words more than the divisor, so
        // there is at least one quotient word and the first n0 is below d0.
        if (snum->width <= sdiv->width + 1) {
            if (!bn_wexpand(snum, static_cast<std::size_t>(sdiv->width) + 2)) break;
            for (int i = snum->width; i < sdiv->width + 2; i++) snum->d[i] = 0;
            snum->width = sdiv->width + 2;
        } else {
            if (!bn_wexpand(snum, static_cast<std::size_t>(snum->width) + 1)) break;
            snum->d[snum->width] = 0;
            snum->width++;
        }
        const int div_n = sdiv->width;
        const int num_n = snum->width;
        const int loop = num_n - div_n;
        BN_ULONG* wnum = &snum->d[loop];
        BN_ULONG* wnumtop = &snum->d[num_n - 1];
        const BN_ULONG d0 = sdiv->d[div_n - 1];
        const BN_ULONG d1 = div_n == 1 ? 0 : sdiv->d[div_n - 2];
        if (!bn_wexpand(res, static_cast<std::size_t>(loop) + 1)) break;
        res->neg = quotient_neg;
        // One quotient word fewer than loop: the lowest word of snum comes from the extra word
        // shift, is zero, and never enters a window.
        res->width = loop - 1;
        BN_ULONG* resp = &res->d[loop - 1];
        if (!bn_wexpand(tmp, static_cast<std::size_t>(div_n) + 1)) break;
        for (int i = 0; i < loop - 1; i++, wnumtop--) {
            BN_ULONG q, l0;
            const BN_ULONG n0 = wnumtop[0];
            const BN_ULONG n1 = wnumtop[-1];
            // When n0 equals d0, the quotient of n0:n1 by d0 would not fit in one word, so the
            // largest word serves as the estimate.
            if (n0 == d0) {
                q = ~BN_ULONG{0};
            } else {
                const BN_ULONG n2 = (wnumtop == wnum) ? 0 : wnumtop[-2];
                BN_ULONG rm;
                q = bn_div_words(n0, n1, d0, &rm);
                // While d1 * q exceeds rm:n2 the estimate is too big. Since d0 has its top bit
                // set, rm wraps after at most two corrections.
                BN_ULLONG t2 = static_cast<BN_ULLONG>(d1) * q;
                for (;;) {
                    if (t2 <= ((static_cast<BN_ULLONG>(rm) << 64) | n2)) break;
                    q--;
                    rm += d0;
                    if (rm < d0) break;  // the remainder wrapped: the estimate is now right
                    t2 -= d1;
                }
            }
            l0 = bn_mul_words(tmp->d, sdiv->d, static_cast<std::size_t>(div_n), q);
            tmp->d[div_n] = l0;
            wnum--;
            // A borrow means q was still one too large. Adding the divisor back repairs the
            // window, and the carry cancels the borrow left in its top word.
            if (bn_sub_words(wnum, wnum, tmp->d, static_cast<std::size_t>(div_n) + 1)) {
                q--;
                if (bn_add_words(wnum, wnum, sdiv->d, static_cast<std::size_t>(div_n)))
                    (*wnumtop)++;
            }
            resp--;
            *resp = q;
        }
        bn_set_minimal_width(snum);
        if (rem != nullptr) {
            // The remainder is still scaled, so both the normalising shift and the extra word are
            // undone.
            if (!BN_rshift(rem, snum, norm_shift + BN_BITS2)) break;
            if (!BN_is_zero(rem)) rem->neg = numerator_neg;
        }
        bn_set_minimal_width(res);
        ok = 1;
    } while (false);
    BN_CTX_end(ctx);
    return ok;
}

// Moves the remainder into the range 0 to |d| - 1: -7 mod 5 first gives -2, then -2 + 5 = 3.
// Subtracting a negative d adds its magnitude. d is read after r is written, so they must be
// different objects.
int BN_nnmod(BIGNUM* r, const BIGNUM* m, const BIGNUM* d, BN_CTX* ctx) {
    if (!BN_div(nullptr, r, m, d, ctx)) return 0;
    if (!r->neg) return 1;
    return (d->neg ? BN_sub : BN_add)(r, r, d);
}

// The full product goes into a temporary, so r may be a or b, but it must not be m.
int BN_mod_mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx) {
    int ok = 0;
    BN_CTX_start(ctx);
    BIGNUM* t = BN_CTX_get(ctx);
    if (t != nullptr && (a == b ? BN_sqr(t, a, ctx) : BN_mul(t, a, b, ctx)) &&
        BN_nnmod(r, t, m, ctx))
        ok = 1;
    BN_CTX_end(ctx);
    return ok;
}

// A square is not negative, so the plain remainder is already in range. r receives the square
// before m is read, so r must not be m.
int BN_mod_sqr(BIGNUM* r, const BIGNUM* a, const BIGNUM* m, BN_CTX* ctx) {
    return BN_sqr(r, a, ctx) && BN_div(nullptr, r, r, m, ctx);
}

// Returns 0 if m was subtracted and all ones if a was kept: with m = 7, a = 9 becomes 2 and a = 5
// stays 5. The selection reads a after r has been overwritten, hence the check that they differ.
BN_ULONG bn_reduce_once(BN_ULONG* r, const BN_ULONG* a, BN_ULONG carry, const BN_ULONG* m,
                        std::size_t num) {
    QELVO_LC_BN_CHECK(r != a);
    // carry - borrow is 0 or -1 when the value is below 2m: -1 means a < m, keep it.
    carry -= bn_sub_words(r, a, m, num);
    bn_select_words(r, carry, a, r, num);
    return carry;
}

// The difference goes into tmp so that r still holds the original value for the selection; tmp
// must not overlap r or m.
BN_ULONG bn_reduce_once_in_place(BN_ULONG* r, BN_ULONG carry, const BN_ULONG* m, BN_ULONG* tmp,
                                 std::size_t num) {
    carry -= bn_sub_words(tmp, r, m, num);
    bn_select_words(r, carry, r, tmp, num);
    return carry;
}

// Expects a and b below m. With m = 7, 2 - 5 wraps and borrows, and adding 7 gives 4. The addition
// is done even when its result is dropped, so the work does not depend on the borrow.
void bn_mod_sub_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m,
                      BN_ULONG* tmp, std::size_t num) {
    const BN_ULONG borrow = bn_sub_words(r, a, b, num);
    bn_add_words(tmp, r, m, num);
    bn_select_words(r, 0u - borrow, tmp, r, num);
}

void bn_mod_add_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m,
                      BN_ULONG* tmp, std::size_t num) {
    // Two values below m add up to less than 2m, which one conditional subtraction can reduce;
    // carry is the extra top bit of that sum.
    const BN_ULONG carry = bn_add_words(r, a, b, num);
    bn_reduce_once_in_place(r, carry, m, tmp, num);
}

// Shift-and-subtract division whose loop counts come from the widths and divisor_min_bits, not
// from the values. divisor_min_bits is a lower bound on the divisor's bit length. quotient and
// remainder must be different objects when both are given.
int bn_div_consttime(BIGNUM* quotient, BIGNUM* remainder, const BIGNUM* numerator,
                     const BIGNUM* divisor, unsigned divisor_min_bits, BN_CTX* ctx) {
    if (BN_is_negative(numerator) || BN_is_negative(divisor)) {
        QELVO_LC_BN_ERROR(bn_reason::negative_number, kFile);
        return 0;
    }
    // Numerator and divisor are secret (key generation and checks); only the verdicts of the
    // precondition checks are public.
    if (constant_time_declassify(BN_is_zero(divisor))) {
        QELVO_LC_BN_ERROR(bn_reason::div_by_zero, kFile);
        return 0;
    }
    int ok = 0;
    BN_CTX_start(ctx);
    BIGNUM* q = quotient;
    BIGNUM* r = remainder;
    // An output that is also an input is built in scratch, since the inputs are read until the
    // last step.
    if (quotient == nullptr || quotient == numerator || quotient == divisor) q = BN_CTX_get(ctx);
    if (remainder == nullptr || remainder == numerator || remainder == divisor) r = BN_CTX_get(ctx);
    BIGNUM* tmp = BN_CTX_get(ctx);
    const std::size_t nw = static_cast<std::size_t>(numerator->width);
    const std::size_t dw = static_cast<std::size_t>(divisor->width);
    if (q != nullptr && r != nullptr && tmp != nullptr && bn_wexpand(q, nw) && bn_wexpand(r, dw) &&
        bn_wexpand(tmp, dw)) {
        std::memset(q->d, 0, nw * sizeof(BN_ULONG));
        std::memset(r->d, 0, dw * sizeof(BN_ULONG));
        q->width = static_cast<int>(nw);
        q->neg = 0;
        r->width = static_cast<int>(dw);
        r->neg = 0;
        QELVO_LC_BN_CHECK(constant_time_declassify(
            static_cast<int>(divisor_min_bits <= bn_num_bits_consttime(divisor))));
        // The top words of the numerator are below the divisor: their quotient words are zero.
        std::size_t initial_words = 0;
        if (divisor_min_bits > 0) {
            // A bound of 1024 bits loads 1023 / 64 = 15 words at once: they hold a value below
            // 2^960, less than the divisor. The check on the bound also ensures that they fit in
            // the dw words of r.
            initial_words = (divisor_min_bits - 1) / BN_BITS2;
            if (initial_words > nw) initial_words = nw;
            std::memcpy(r->d, numerator->d + nw - initial_words, initial_words * sizeof(BN_ULONG));
        }
        for (std::size_t i = nw - initial_words; i-- > 0;) {
            for (int bit = BN_BITS2 - 1; bit >= 0; bit--) {
                // r is below the divisor, so twice r plus one bit is below twice the divisor and
                // one subtraction is enough. For 7 by 3, r goes to 1, then 3 reduced to 0, then 1,
                // giving quotient bits 010 and remainder 1.
                BN_ULONG carry = bn_add_words(r->d, r->d, r->d, dw);
                r->d[0] |= (numerator->d[i] >> bit) & 1;
                const BN_ULONG subtracted =
                    bn_reduce_once_in_place(r->d, carry, divisor->d, tmp->d, dw);
                // The mask is zero when the divisor was subtracted: that quotient bit is one.
                q->d[i] |= (~subtracted & 1) << bit;
            }
        }
        ok = (quotient == nullptr || BN_copy(quotient, q)) &&
             (remainder == nullptr || BN_copy(remainder, r));
    }
    BN_CTX_end(ctx);
    return ok;
}

}  // namespace qelvo_lc
