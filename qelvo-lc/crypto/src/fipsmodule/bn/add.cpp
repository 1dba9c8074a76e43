/*
 * Adds, subtracts and compares big numbers held as little-endian arrays of words with a separate
 * sign. Word-array routines carry the arithmetic; the unsigned BIGNUM functions widen or check
 * operands around them, and the signed ones choose between adding and subtracting magnitudes by
 * comparing signs and sizes. The consttime variants keep the full width of the result, while
 * BN_uadd and BN_usub trim it afterwards, which reveals the size of the value.
 */
#include <cstring>

#include "fipsmodule/bn/internal.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/bn/add";

// -1, 0 or 1 comparing two magnitudes of possibly different lengths, without branching on
// their words.
int bn_cmp_words_consttime(const BN_ULONG* a, std::size_t a_len, const BN_ULONG* b,
                           std::size_t b_len) {
    // Words run from least to most significant, so the last unequal pair decides. For a = {5, 1}
    // and b = {9, 1}, word 0 gives -1 and the equal word 1 keeps it.
    int ret = 0;
    const std::size_t min = a_len < b_len ? a_len : b_len;
    for (std::size_t i = 0; i < min; i++) {
        const crypto_word_t eq = constant_time_eq_w(a[i], b[i]);
        const crypto_word_t lt = constant_time_lt_w(a[i], b[i]);
        ret = constant_time_select_int(eq, ret, constant_time_select_int(lt, -1, 1));
    }
    // The longer number wins if one of its extra words is non-zero; otherwise they are just
    // padding and the result so far stands. Only the lengths are branched on.
    if (a_len < b_len) {
        crypto_word_t mask = 0;
        for (std::size_t i = a_len; i < b_len; i++) mask |= b[i];
        ret = constant_time_select_int(constant_time_is_zero_w(mask), ret, -1);
    } else if (b_len < a_len) {
        crypto_word_t mask = 0;
        for (std::size_t i = b_len; i < a_len; i++) mask |= a[i];
        ret = constant_time_select_int(constant_time_is_zero_w(mask), ret, 1);
    }
    return ret;
}
}  // namespace

// Each index is read before it is written, so r may be the same array as a or b. The return value
// is the carry out of the top word.
BN_ULONG bn_add_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t num) {
    BN_ULONG carry = 0;
    for (std::size_t i = 0; i < num; i++) r[i] = addcarry(a[i], b[i], carry, &carry);
    return carry;
}

BN_ULONG bn_sub_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t num) {
    BN_ULONG borrow = 0;
    for (std::size_t i = 0; i < num; i++) r[i] = subborrow(a[i], b[i], borrow, &borrow);
    return borrow;
}

int bn_less_than_words(const BN_ULONG* a, const BN_ULONG* b, std::size_t num) {
    return bn_cmp_words_consttime(a, num, b, num) < 0;
}

// Adds b to a when mask is all ones and leaves a as it was when mask is zero. The sum is computed
// in tmp either way, so the work done does not show the choice. tmp needs num words.
BN_ULONG maybe_add_words(BN_ULONG* a, BN_ULONG mask, const BN_ULONG* b, BN_ULONG* tmp,
                         std::size_t num) {
    const BN_ULONG carry = bn_add_words(tmp, a, b, num);
    bn_select_words(a, mask, tmp, a, num);
    return carry & mask;
}

// Halves a together with a carry bit above its top word, if mask is all ones.
void maybe_rshift1_words_carry(BN_ULONG* a, BN_ULONG carry, BN_ULONG mask, BN_ULONG* tmp,
                               std::size_t num) {
    bn_rshift1_words(tmp, a, num);
    // The carry becomes the new top bit; the guard avoids indexing word -1 of an empty array.
    if (num != 0) tmp[num - 1] |= carry << (BN_BITS2 - 1);
    bn_select_words(a, mask, tmp, a, num);
}

int BN_ucmp(const BIGNUM* a, const BIGNUM* b) {
    return bn_cmp_words_consttime(a->d, static_cast<std::size_t>(a->width), b->d,
                                  static_cast<std::size_t>(b->width));
}

int BN_cmp(const BIGNUM* a, const BIGNUM* b) {
    // A null pointer sorts after any number, and two nulls are equal.
    if (a == nullptr || b == nullptr) {
        if (a != nullptr) return -1;
        if (b != nullptr) return 1;
        return 0;
    }
    if (a->neg != b->neg) return a->neg ? -1 : 1;
    const int ret = BN_ucmp(a, b);
    // For two negatives the larger magnitude is the smaller number: -5 against -3 gives ucmp 1,
    // returned as -1.
    return a->neg ? -ret : ret;
}

int BN_cmp_word(const BIGNUM* a, BN_ULONG w) {
    BIGNUM b;
    BN_ULONG word = w;
    // Borrows a local variable as storage, so b must not be freed or outlive this call.
    b.d = &word;
    b.width = w != 0 ? 1 : 0;
    b.dmax = 1;
    b.neg = 0;
    b.flags = BN_FLAG_STATIC_WORDS;
    return BN_cmp(a, &b);
}

// ORs every difference into one mask, with extra words of the longer number compared to zero, so
// padding does not affect equality. The signs count even when both magnitudes are zero.
int BN_equal_consttime(const BIGNUM* a, const BIGNUM* b) {
    BN_ULONG mask = 0;
    for (int i = a->width; i < b->width; i++) mask |= b->d[i];
    for (int i = b->width; i < a->width; i++) mask |= a->d[i];
    const int min = a->width < b->width ? a->width : b->width;
    for (int i = 0; i < min; i++) mask |= a->d[i] ^ b->d[i];
    mask |= static_cast<BN_ULONG>(a->neg ^ b->neg);
    return mask == 0;
}

int bn_uadd_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) {
    // Makes a the wider operand, so that the carry loop below runs over its remaining words.
    if (a->width < b->width) {
        const BIGNUM* tmp = a;
        a = b;
        b = tmp;
    }
    const int max = a->width;
    const int min = b->width;
    // One extra word holds the final carry. If r is also an operand, growing it keeps its words,
    // and the d pointers are read only afterwards.
    if (!bn_wexpand(r, static_cast<std::size_t>(max) + 1)) return 0;
    r->width = max + 1;
    BN_ULONG carry = bn_add_words(r->d, a->d, b->d, static_cast<std::size_t>(min));
    for (int i = min; i < max; i++) r->d[i] = addcarry(a->d[i], 0, carry, &carry);
    r->d[max] = carry;
    r->neg = 0;
    return 1;
}

int BN_uadd(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) {
    if (!bn_uadd_consttime(r, a, b)) return 0;
    bn_set_minimal_width(r);
    return 1;
}

int bn_usub_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) {
    int b_width = b->width;
    if (b_width > a->width) {
        // A wider b is acceptable while its extra words are zero.
        if (!bn_fits_in_words(b, static_cast<std::size_t>(a->width))) {
            QELVO_LC_BN_ERROR(bn_reason::arg2_lt_arg3, kFile);
            return 0;
        }
        b_width = a->width;
    }
    if (!bn_wexpand(r, static_cast<std::size_t>(a->width))) return 0;
    BN_ULONG borrow = bn_sub_words(r->d, a->d, b->d, static_cast<std::size_t>(b_width));
    for (int i = b_width; i < a->width; i++) r->d[i] = subborrow(a->d[i], 0, borrow, &borrow);
    // A final borrow means the caller broke a >= b: the verdict is public, the values are not.
    if (constant_time_declassify(borrow)) {
        QELVO_LC_BN_ERROR(bn_reason::arg2_lt_arg3, kFile);
        return 0;
    }
    r->width = a->width;
    r->neg = 0;
    return 1;
}

int BN_usub(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) {
    if (!bn_usub_consttime(r, a, b)) return 0;
    bn_set_minimal_width(r);
    return 1;
}

// Computes |a - b| without showing which operand is larger: both differences are formed and one is
// selected. r may be an operand, because a - b goes to tmp before r is written.
int bn_abs_sub_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx) {
    const int cl = a->width < b->width ? a->width : b->width;
    const int dl = a->width - b->width;
    const int r_len = a->width < b->width ? b->width : a->width;
    BN_CTX_start(ctx);
    BIGNUM* tmp = BN_CTX_get(ctx);
    const int ok = tmp != nullptr && bn_wexpand(r, static_cast<std::size_t>(r_len)) &&
                   bn_wexpand(tmp, static_cast<std::size_t>(r_len));
    if (ok) {
        const BN_ULONG borrow = bn_sub_part_words(tmp->d, a->d, b->d, cl, dl);
        bn_sub_part_words(r->d, b->d, a->d, cl, -dl);
        // A borrow from a - b means a < b, so the mask picks b - a. For a = 3 and b = 5 the borrow
        // is 1, the mask is all ones and r stays 2.
        const BN_ULONG mask = 0u - borrow;
        bn_select_words(r->d, mask, r->d, tmp->d, static_cast<std::size_t>(r_len));
        r->width = r_len;
        r->neg = 0;
    }
    BN_CTX_end(ctx);
    return ok;
}

int BN_add(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) {
    if (a->neg == b->neg) {
        // Saved first, because r may be a and BN_uadd clears the sign of its result.
        const int neg = a->neg;
        if (!BN_uadd(r, a, b)) return 0;
        r->neg = BN_is_zero(r) ? 0 : neg;
        return 1;
    }
    const BIGNUM* p = a->neg ? b : a;  // non-negative
    const BIGNUM* q = a->neg ? a : b;  // negative
    // The sum is |p| - |q|, so the smaller magnitude is taken from the larger. For 3 + (-5),
    // BN_usub yields 2 and the sign is set.
    if (BN_ucmp(p, q) < 0) {
        if (!BN_usub(r, q, p)) return 0;
        r->neg = 1;
    } else {
        if (!BN_usub(r, p, q)) return 0;
        r->neg = 0;
    }
    return 1;
}

int BN_sub(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) {
    // With opposite signs the magnitudes add up and the result takes the sign of a: -3 - 5 is -(3
    // + 5).
    if (a->neg != b->neg) {
        const int neg = a->neg;
        if (!BN_uadd(r, a, b)) return 0;
        r->neg = neg;
        return 1;
    }
    const int both_neg = a->neg;
    if (BN_ucmp(a, b) < 0) {
        if (!BN_usub(r, b, a)) return 0;
        r->neg = both_neg ? 0 : 1;
    } else {
        if (!BN_usub(r, a, b)) return 0;
        r->neg = both_neg;
    }
    // Equal negative operands reach here as zero with the sign set, for example -5 - (-5).
    if (BN_is_zero(r)) r->neg = 0;
    return 1;
}

int BN_add_word(BIGNUM* a, BN_ULONG w) {
    if (w == 0) return 1;
    if (BN_is_zero(a)) return BN_set_word(a, w);
    // Works on the magnitude, then flips the sign. For -5 + 3, 5 - 3 = 2 becomes -2; for -5 + 8, 5
    // - 8 = -3 becomes 3.
    if (a->neg) {
        a->neg = 0;
        const int ret = BN_sub_word(a, w);
        if (!BN_is_zero(a)) a->neg = !a->neg;
        return ret;
    }
    int i = 0;
    for (; w != 0 && i < a->width; i++) {
        const BN_ULONG l = a->d[i] + w;
        a->d[i] = l;
        // A sum smaller than the addend has wrapped, so 1 is carried on; w then serves as the
        // carry.
        w = (w > l) ? 1 : 0;
    }
    if (w && i == a->width) {
        if (!bn_wexpand(a, static_cast<std::size_t>(a->width) + 1)) return 0;
        a->width++;
        a->d[i] = w;
    }
    return 1;
}

int BN_sub_word(BIGNUM* a, BN_ULONG w) {
    if (w == 0) return 1;
    if (BN_is_zero(a)) {
        if (!BN_set_word(a, w)) return 0;
        BN_set_negative(a, 1);
        return 1;
    }
    // -5 - 3 is -(5 + 3), so the word is added to the magnitude.
    if (a->neg) {
        a->neg = 0;
        const int ret = BN_add_word(a, w);
        a->neg = 1;
        return ret;
    }
    // The result crosses zero: 5 - 8 stores 3 with the sign set. After this branch the magnitude
    // is at least w.
    if (bn_minimal_width(a) == 1 && a->d[0] < w) {
        a->width = 1;
        a->d[0] = w - a->d[0];
        a->neg = 1;
        return 1;
    }
    int i = 0;
    // Needs no bound on i: the magnitude is at least w, so a higher non-zero word absorbs the
    // borrow.
    for (;;) {
        if (a->d[i] >= w) {
            a->d[i] -= w;
            break;
        }
        a->d[i] -= w;
        i++;
        w = 1;
    }
    // Drops a top word that has just become zero: {0, 1} - 1 leaves word 0 all ones and width 1.
    if (a->d[i] == 0 && i == a->width - 1) a->width--;
    return 1;
}

}  // namespace qelvo_lc
