/*
 * Shifts big numbers left or right by splitting the distance into whole words and leftover bits,
 * then joining neighbouring words. The sign is carried over and only the magnitude moves. The
 * word-level right shifts work on plain arrays and keep their length, while the BIGNUM functions
 * size the result first. A shift by a secret amount is built from a fixed series of public shifts.
 */
#include <cstring>

#include "fipsmodule/bn/internal.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/bn/shift";
}  // namespace

int BN_lshift(BIGNUM* r, const BIGNUM* a, int n) {
    if (n < 0) {
        QELVO_LC_BN_ERROR(bn_reason::negative_number, kFile);
        return 0;
    }
    r->neg = a->neg;
    const int nw = n / BN_BITS2;
    const int lb = n % BN_BITS2;
    const int a_width = a->width;
    if (!bn_wexpand(r, static_cast<std::size_t>(a_width) + static_cast<std::size_t>(nw) + 1))
        return 0;
    // Read the pointers only after the expansion, which may move the words when r and a are the
    // same number.
    const BN_ULONG* f = a->d;
    BN_ULONG* t = r->d;
    // The loop ORs carried bits into this word before anything else writes it, so it must start at
    // zero.
    t[a_width + nw] = 0;
    if (lb == 0) {
        for (int i = a_width - 1; i >= 0; i--) t[nw + i] = f[i];
    } else {
        const int rb = BN_BITS2 - lb;
        // Going from the top down lets r be a, since each word is read before it is overwritten.
        // With 64-bit words, a shift of 70 moves by one word and 6 bits, and the top 6 bits of
        // each word land in the next.
        for (int i = a_width - 1; i >= 0; i--) {
            const BN_ULONG l = f[i];
            t[nw + i + 1] |= l >> rb;
            t[nw + i] = l << lb;
        }
    }
    if (nw > 0) std::memset(t, 0, sizeof(BN_ULONG) * static_cast<std::size_t>(nw));
    r->width = a_width + nw + 1;
    bn_set_minimal_width(r);
    return 1;
}

// Works in place or into another number. The extra word is reserved up front but counted in the
// width only if a bit is carried out of the top.
int BN_lshift1(BIGNUM* r, const BIGNUM* a) {
    if (r != a) {
        r->neg = a->neg;
        if (!bn_wexpand(r, static_cast<std::size_t>(a->width) + 1)) return 0;
        r->width = a->width;
    } else {
        if (!bn_wexpand(r, static_cast<std::size_t>(a->width) + 1)) return 0;
    }
    const BN_ULONG* ap = a->d;
    BN_ULONG* rp = r->d;
    BN_ULONG c = 0;
    for (int i = 0; i < a->width; i++) {
        const BN_ULONG t = ap[i];
        rp[i] = (t << 1) | c;
        c = t >> (BN_BITS2 - 1);
    }
    if (c) {
        // Must precede the width increment, because r and a may be the same object.
        rp[a->width] = 1;
        r->width++;
    }
    return 1;
}

// r may equal a, since words are read at or above the place being written. With 64-bit words, num
// 3 and shift 70, r[0] joins a[1] and a[2], r[1] is a[2] >> 6 and r[2] is zero.
void bn_rshift_words(BN_ULONG* r, const BN_ULONG* a, unsigned shift, std::size_t num) {
    // A zero-width number may have no words at all: nothing to touch (memset of null is UB).
    if (num == 0) return;
    const std::size_t shift_words = shift / BN_BITS2;
    const unsigned shift_bits = shift % BN_BITS2;
    if (shift_words >= num) {
        std::memset(r, 0, num * sizeof(BN_ULONG));
        return;
    }
    // Handled apart because the other branch would shift left by a full word, which is undefined.
    if (shift_bits == 0) {
        std::memmove(r, a + shift_words, (num - shift_words) * sizeof(BN_ULONG));
    } else {
        for (std::size_t i = shift_words; i < num - 1; i++)
            r[i - shift_words] = (a[i] >> shift_bits) | (a[i + 1] << (BN_BITS2 - shift_bits));
        r[num - 1 - shift_words] = a[num - 1] >> shift_bits;
    }
    std::memset(r + num - shift_words, 0, shift_words * sizeof(BN_ULONG));
}

// Dropped bits come off the magnitude, so -5 shifted by 1 gives -2.
int BN_rshift(BIGNUM* r, const BIGNUM* a, int n) {
    if (n < 0) {
        QELVO_LC_BN_ERROR(bn_reason::negative_number, kFile);
        return 0;
    }
    if (!bn_wexpand(r, static_cast<std::size_t>(a->width))) return 0;
    bn_rshift_words(r->d, a->d, static_cast<unsigned>(n), static_cast<std::size_t>(a->width));
    r->neg = a->neg;
    r->width = a->width;
    bn_set_minimal_width(r);
    return 1;
}

int BN_rshift1(BIGNUM* r, const BIGNUM* a) {
    return BN_rshift(r, a, 1);
}

void bn_rshift1_words(BN_ULONG* r, const BN_ULONG* a, std::size_t num) {
    if (num == 0) return;
    for (std::size_t i = 0; i < num - 1; i++) r[i] = (a[i] >> 1) | (a[i + 1] << (BN_BITS2 - 1));
    // The top word has no higher neighbour to borrow a bit from, so zero comes in.
    r[num - 1] = a[num - 1] >> 1;
}

// Shifts by the sum of the selected powers of two: n of 5 keeps the shifts by 1 and 4 and discards
// the one by 2. The number of rounds depends on the width alone, and the result is not trimmed, as
// its minimal width would depend on n.
int bn_rshift_secret_shift(BIGNUM* r, const BIGNUM* a, unsigned n, BN_CTX* ctx) {
    int ok = 0;
    BN_CTX_start(ctx);
    BIGNUM* tmp = BN_CTX_get(ctx);
    if (tmp != nullptr && BN_copy(r, a) != nullptr &&
        bn_wexpand(tmp, static_cast<std::size_t>(r->width))) {
        // Every power-of-two shift is computed; bit i of n only selects whether it is kept.
        const std::size_t max_bits =
            static_cast<std::size_t>(BN_BITS2) * static_cast<std::size_t>(r->width);
        for (std::size_t i = 0; (max_bits >> i) != 0; i++) {
            bn_rshift_words(tmp->d, r->d, 1u << i, static_cast<std::size_t>(r->width));
            // All ones when the bit is set, which picks the shifted words, and zero otherwise,
            // which keeps r as it was.
            const BN_ULONG mask = 0u - static_cast<BN_ULONG>((n >> i) & 1);
            bn_select_words(r->d, mask, tmp->d, r->d, static_cast<std::size_t>(r->width));
        }
        ok = 1;
    }
    // Reached on failure too, so that each start of the context is matched by an end.
    BN_CTX_end(ctx);
    return ok;
}

}  // namespace qelvo_lc
