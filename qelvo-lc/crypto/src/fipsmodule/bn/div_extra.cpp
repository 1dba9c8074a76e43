/*
 * Adds, subtracts and doubles modulo m on numbers padded to the width of m, and reduces a number
 * by a 16-bit divisor. Loop counts follow the widths and the shift count, not the values. The add,
 * subtract and shift functions expect inputs already below m and leave a result as wide as m, even
 * if its top words are zero.
 */
#include "fipsmodule/bn/internal.hpp"

namespace qelvo_lc {

namespace {

int mod_add_or_sub(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx,
                   bool add) {
    const std::size_t w = static_cast<std::size_t>(m->width);
    int ok = 0;
    BN_CTX_start(ctx);
    a = bn_resized_from_ctx(a, w, ctx);
    b = bn_resized_from_ctx(b, w, ctx);
    BIGNUM* tmp = BN_CTX_get(ctx);
    if (a != nullptr && b != nullptr && tmp != nullptr && bn_wexpand(tmp, w) && bn_wexpand(r, w)) {
        if (add) {
            bn_mod_add_words(r->d, a->d, b->d, m->d, tmp->d, w);
        } else {
            bn_mod_sub_words(r->d, a->d, b->d, m->d, tmp->d, w);
        }
        r->width = static_cast<int>(w);
        r->neg = 0;
        ok = 1;
    }
    BN_CTX_end(ctx);
    return ok;
}

// n mod d for a 32-bit n, by the precomputed reciprocal m and p (no division instruction).
inline uint16_t mod_u16(uint32_t n, uint16_t d, uint32_t p, uint32_t m) {
    const uint32_t q = static_cast<uint32_t>((static_cast<uint64_t>(m) * n) >> 32);
    // This is (n + q) / 2 without overflowing 32 bits. For d = 7, p = 3 and m = 613566757, n = 100
    // gives q = 14 and t = 57, then 57 >> 2 = 14 and 100 - 98 = 2.
    uint32_t t = ((n - q) >> 1) + q;
    t = t >> (p - 1);
    n -= d * t;
    QELVO_LC_BN_SECRET_CHECK(n < d);
    return static_cast<uint16_t>(n);
}

}  // namespace

int bn_mod_add_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m,
                         BN_CTX* ctx) {
    return mod_add_or_sub(r, a, b, m, ctx, true);
}

int bn_mod_sub_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m,
                         BN_CTX* ctx) {
    return mod_add_or_sub(r, a, b, m, ctx, false);
}

int bn_mod_lshift_consttime(BIGNUM* r, const BIGNUM* a, int n, const BIGNUM* m, BN_CTX* ctx) {
    const std::size_t w = static_cast<std::size_t>(m->width);
    if (!BN_copy(r, a) || !bn_resize_words(r, w)) return 0;
    int ok = 0;
    BN_CTX_start(ctx);
    BIGNUM* tmp = BN_CTX_get(ctx);
    if (tmp != nullptr && bn_wexpand(tmp, w)) {
        // Each pass doubles modulo m: with m = 7 and a = 5, two passes give 3 and then 6.
        for (int i = 0; i < n; i++) bn_mod_add_words(r->d, r->d, r->d, m->d, tmp->d, w);
        r->neg = 0;
        ok = 1;
    }
    BN_CTX_end(ctx);
    return ok;
}

int bn_mod_lshift1_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* m, BN_CTX* ctx) {
    return bn_mod_add_consttime(r, a, a, m, ctx);
}

uint16_t bn_mod_u16_consttime(const BIGNUM* bn, uint16_t d) {
    if (d <= 1) return 0;
    const uint32_t p = BN_num_bits_word(static_cast<BN_ULONG>(d - 1));
    QELVO_LC_BN_CHECK(p <= 16);
    // This is 2^(32 + p) / d rounded up. The cast drops its 2^32 bit, which mod_u16 makes up for
    // by adding n to q.
    const uint32_t m = static_cast<uint32_t>(((uint64_t{1} << (32 + p)) + d - 1) / d);
    uint16_t ret = 0;
    for (int i = bn->width - 1; i >= 0; i--) {
        for (int shift = 48; shift >= 0; shift -= 16) {
            const uint32_t chunk = static_cast<uint32_t>((bn->d[i] >> shift) & 0xFFFF);
            // ret is below d, so ret and the next chunk fit in 32 bits together. With d = 7,
            // chunks 1 and 2 give 1, then 65538 mod 7 = 4.
            ret = mod_u16((static_cast<uint32_t>(ret) << 16) | chunk, d, p, m);
        }
    }
    return ret;
}

}  // namespace qelvo_lc
