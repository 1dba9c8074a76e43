#include <cstring>

#include "fipsmodule/bn/internal.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/bn/mul";
constexpr int BN_MUL_RECURSIVE_SIZE_NORMAL = 16;
constexpr int BN_SQR_RECURSIVE_SIZE_NORMAL = 16;

inline void mul_add_c(BN_ULONG a, BN_ULONG b, BN_ULONG& c0, BN_ULONG& c1, BN_ULONG& c2) {
    const BN_ULLONG t = static_cast<BN_ULLONG>(a) * b;
    BN_ULONG carry;
    c0 = addcarry(c0, static_cast<BN_ULONG>(t), 0, &carry);
    c1 = addcarry(c1, static_cast<BN_ULONG>(t >> 64), carry, &carry);
    c2 += carry;
}

// Column-wise product of two n-word arrays: each column's 128-bit products go into a three-word
// accumulator that moves down one word as the column is stored.
template <int N>
void comba_mul(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b) {
    BN_ULONG c0 = 0, c1 = 0, c2 = 0;
    for (int k = 0; k < 2 * N - 1; k++) {
        const int lo = k < N ? 0 : k - N + 1;
        const int hi = k < N ? k : N - 1;
        for (int i = lo; i <= hi; i++) mul_add_c(a[i], b[k - i], c0, c1, c2);
        r[k] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    r[2 * N - 1] = c0;
}

// The squaring form adds each cross product twice and each diagonal square once.
template <int N>
void comba_sqr(BN_ULONG* r, const BN_ULONG* a) {
    BN_ULONG c0 = 0, c1 = 0, c2 = 0;
    for (int k = 0; k < 2 * N - 1; k++) {
        const int lo = k < N ? 0 : k - N + 1;
        const int hi = k < N ? k : N - 1;
        for (int i = lo; i <= hi; i++) {
            const int j = k - i;
            if (i < j) {
                mul_add_c(a[i], a[j], c0, c1, c2);
                mul_add_c(a[i], a[j], c0, c1, c2);
            } else if (i == j) {
                mul_add_c(a[i], a[i], c0, c1, c2);
            }
        }
        r[k] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    r[2 * N - 1] = c0;
}

// |a - b| over the given part sizes into r, with tmp as scratch; returns an all-ones mask when
// a < b.
BN_ULONG bn_abs_sub_part_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int cl, int dl,
                               BN_ULONG* tmp) {
    const BN_ULONG borrow = bn_sub_part_words(tmp, a, b, cl, dl);
    bn_sub_part_words(r, b, a, cl, -dl);
    const int r_len = cl + (dl < 0 ? -dl : dl);
    const BN_ULONG mask = 0u - borrow;
    bn_select_words(r, mask, r, tmp, static_cast<std::size_t>(r_len));
    return mask;
}

void propagate_carry(BN_ULONG* r, std::size_t from, std::size_t to, BN_ULONG c) {
    for (std::size_t i = from; i < to; i++) r[i] = addcarry(r[i], c, 0, &c);
    QELVO_LC_BN_SECRET_CHECK(c == 0);
}

// Adds the middle term (a0*b0 + a1*b1 -/+ |..|*|..|) held around t into r at word n.
void add_middle_term(BN_ULONG* r, BN_ULONG* t, std::size_t n, std::size_t n2, BN_ULONG neg) {
    BN_ULONG c = bn_add_words(t, r, &r[n2], n2);
    const BN_ULONG c_neg = c - bn_sub_words(&t[n2 * 2], t, &t[n2], n2);
    const BN_ULONG c_pos = c + bn_add_words(&t[n2], t, &t[n2], n2);
    bn_select_words(&t[n2], neg, &t[n2 * 2], &t[n2], n2);
    c = constant_time_select_w(neg, c_neg, c_pos);
    c += bn_add_words(&r[n], &r[n], &t[n2], n2);
    propagate_carry(r, n + n2, n2 + n2, c);
}

void bn_mul_recursive(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t n2, int dna,
                      int dnb, BN_ULONG* t) {
    QELVO_LC_BN_CHECK(n2 != 0 && (n2 & (n2 - 1)) == 0);
    QELVO_LC_BN_CHECK(-BN_MUL_RECURSIVE_SIZE_NORMAL / 2 <= dna && dna <= 0);
    QELVO_LC_BN_CHECK(-BN_MUL_RECURSIVE_SIZE_NORMAL / 2 <= dnb && dnb <= 0);
    if (n2 == 8 && dna == 0 && dnb == 0) {
        bn_mul_comba8(r, a, b);
        return;
    }
    if (n2 < static_cast<std::size_t>(BN_MUL_RECURSIVE_SIZE_NORMAL)) {
        bn_mul_normal(r, a, n2 + static_cast<std::size_t>(static_cast<long>(dna)), b,
                      n2 + static_cast<std::size_t>(static_cast<long>(dnb)));
        if (dna + dnb < 0)
            std::memset(&r[2 * n2 - static_cast<std::size_t>(-(dna + dnb))], 0,
                        sizeof(BN_ULONG) * static_cast<std::size_t>(-(dna + dnb)));
        return;
    }
    const std::size_t n = n2 / 2;
    const int tna = static_cast<int>(n) + dna;
    const int tnb = static_cast<int>(n) + dnb;
    BN_ULONG neg = bn_abs_sub_part_words(t, a, &a[n], tna, static_cast<int>(n) - tna, &t[n2]);
    neg ^= bn_abs_sub_part_words(&t[n], &b[n], b, tnb, tnb - static_cast<int>(n), &t[n2]);
    if (n == 8 && dna == 0 && dnb == 0) {
        bn_mul_comba8(&t[n2], t, &t[n]);
        bn_mul_comba8(r, a, b);
        bn_mul_comba8(&r[n2], &a[n], &b[n]);
    } else {
        BN_ULONG* p = &t[n2 * 2];
        bn_mul_recursive(&t[n2], t, &t[n], n, 0, 0, p);
        bn_mul_recursive(r, a, b, n, 0, 0, p);
        bn_mul_recursive(&r[n2], &a[n], &b[n], n, dna, dnb, p);
    }
    add_middle_term(r, t, n, n2, neg);
}

void bn_mul_part_recursive(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t n,
                           std::size_t tna, std::size_t tnb, BN_ULONG* t) {
    QELVO_LC_BN_CHECK(n != 0 && (n & (n - 1)) == 0 && n >= 8);
    QELVO_LC_BN_CHECK(tna < n && tnb < n);
    QELVO_LC_BN_CHECK(tna <= tnb + 1 && tnb <= tna + 1);
    const std::size_t n2 = n * 2;
    const int in = static_cast<int>(n);
    const int itna = static_cast<int>(tna);
    const int itnb = static_cast<int>(tnb);
    BN_ULONG neg = bn_abs_sub_part_words(t, a, &a[n], itna, in - itna, &t[n2]);
    neg ^= bn_abs_sub_part_words(&t[n], &b[n], b, itnb, itnb - in, &t[n2]);
    if (n == 8) {
        bn_mul_comba8(&t[n2], t, &t[n]);
        bn_mul_comba8(r, a, b);
        bn_mul_normal(&r[n2], &a[n], tna, &b[n], tnb);
        std::memset(&r[n2 + tna + tnb], 0, sizeof(BN_ULONG) * (n2 - tna - tnb));
    } else {
        BN_ULONG* p = &t[n2 * 2];
        bn_mul_recursive(&t[n2], t, &t[n], n, 0, 0, p);
        bn_mul_recursive(r, a, b, n, 0, 0, p);
        std::memset(&r[n2], 0, sizeof(BN_ULONG) * n2);
        if (tna < static_cast<std::size_t>(BN_MUL_RECURSIVE_SIZE_NORMAL) &&
            tnb < static_cast<std::size_t>(BN_MUL_RECURSIVE_SIZE_NORMAL)) {
            bn_mul_normal(&r[n2], &a[n], tna, &b[n], tnb);
        } else {
            std::size_t i = n;
            for (;;) {
                i /= 2;
                if (i < tna || i < tnb) {
                    bn_mul_part_recursive(&r[n2], &a[n], &b[n], i, tna - i, tnb - i, p);
                    break;
                }
                if (i == tna || i == tnb) {
                    bn_mul_recursive(&r[n2], &a[n], &b[n], i, itna - static_cast<int>(i),
                                     itnb - static_cast<int>(i), p);
                    break;
                }
            }
        }
    }
    add_middle_term(r, t, n, n2, neg);
}

void bn_sqr_recursive(BN_ULONG* r, const BN_ULONG* a, std::size_t n2, BN_ULONG* t) {
    QELVO_LC_BN_CHECK(n2 != 0 && (n2 & (n2 - 1)) == 0);
    if (n2 == 8) {
        bn_sqr_comba8(r, a);
        return;
    }
    if (n2 < static_cast<std::size_t>(BN_SQR_RECURSIVE_SIZE_NORMAL)) {
        bn_sqr_normal(r, a, n2, t);
        return;
    }
    const std::size_t n = n2 / 2;
    bn_abs_sub_part_words(t, a, &a[n], static_cast<int>(n), 0, &t[n2]);
    BN_ULONG* p = &t[n2 * 2];
    bn_sqr_recursive(&t[n2], t, n, p);
    bn_sqr_recursive(r, a, n, p);
    bn_sqr_recursive(&r[n2], &a[n], n, p);
    // (a0 - a1)^2 = a0^2 + a1^2 - 2*a0*a1, and it is never negative.
    BN_ULONG c = bn_add_words(t, r, &r[n2], n2);
    c -= bn_sub_words(&t[n2], t, &t[n2], n2);
    c += bn_add_words(&r[n], &r[n], &t[n2], n2);
    propagate_carry(r, n + n2, n2 + n2, c);
}

int bn_mul_impl(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx) {
    const int al = a->width;
    const int bl = b->width;
    if (al == 0 || bl == 0) {
        BN_zero(r);
        return 1;
    }
    int ok = 0;
    BN_CTX_start(ctx);
    BIGNUM* rr = (a == r || b == r) ? BN_CTX_get(ctx) : r;
    if (rr == nullptr) goto err;
    rr->neg = a->neg ^ b->neg;
    if (al == 8 && bl == 8) {
        if (!bn_wexpand(rr, 16)) goto err;
        rr->width = 16;
        bn_mul_comba8(rr->d, a->d, b->d);
    } else if (al >= BN_MUL_RECURSIVE_SIZE_NORMAL && bl >= BN_MUL_RECURSIVE_SIZE_NORMAL &&
               al - bl <= 1 && bl - al <= 1) {
        const int x = (bl == al + 1) ? bl : al;
        const int j = 1 << (BN_num_bits_word(static_cast<BN_ULONG>(x)) - 1);
        BIGNUM* t = BN_CTX_get(ctx);
        if (t == nullptr) goto err;
        const std::size_t sj = static_cast<std::size_t>(j);
        if (al > j || bl > j) {
            if (!bn_wexpand(t, sj * 8) || !bn_wexpand(rr, sj * 4)) goto err;
            bn_mul_part_recursive(rr->d, a->d, b->d, sj, static_cast<std::size_t>(al - j),
                                  static_cast<std::size_t>(bl - j), t->d);
        } else {
            if (!bn_wexpand(t, sj * 4) || !bn_wexpand(rr, sj * 2)) goto err;
            bn_mul_recursive(rr->d, a->d, b->d, sj, al - j, bl - j, t->d);
        }
        rr->width = al + bl;
    } else {
        if (!bn_wexpand(rr, static_cast<std::size_t>(al + bl))) goto err;
        rr->width = al + bl;
        bn_mul_normal(rr->d, a->d, static_cast<std::size_t>(al), b->d,
                      static_cast<std::size_t>(bl));
    }
    if (r != rr && !BN_copy(r, rr)) goto err;
    ok = 1;
err:
    BN_CTX_end(ctx);
    return ok;
}
}  // namespace

BN_ULONG bn_mul_words(BN_ULONG* r, const BN_ULONG* a, std::size_t num, BN_ULONG w) {
    BN_ULONG c = 0;
    for (std::size_t i = 0; i < num; i++) {
        const BN_ULLONG t = static_cast<BN_ULLONG>(a[i]) * w + c;
        r[i] = static_cast<BN_ULONG>(t);
        c = static_cast<BN_ULONG>(t >> 64);
    }
    return c;
}

BN_ULONG bn_mul_add_words(BN_ULONG* r, const BN_ULONG* a, std::size_t num, BN_ULONG w) {
    BN_ULONG c = 0;
    for (std::size_t i = 0; i < num; i++) {
        const BN_ULLONG t = static_cast<BN_ULLONG>(a[i]) * w + r[i] + c;
        r[i] = static_cast<BN_ULONG>(t);
        c = static_cast<BN_ULONG>(t >> 64);
    }
    return c;
}

void bn_sqr_words(BN_ULONG* r, const BN_ULONG* a, std::size_t num) {
    for (std::size_t i = 0; i < num; i++) {
        const BN_ULLONG t = static_cast<BN_ULLONG>(a[i]) * a[i];
        r[2 * i] = static_cast<BN_ULONG>(t);
        r[2 * i + 1] = static_cast<BN_ULONG>(t >> 64);
    }
}

void bn_mul_comba8(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b) {
    comba_mul<8>(r, a, b);
}
void bn_sqr_comba8(BN_ULONG* r, const BN_ULONG* a) {
    comba_sqr<8>(r, a);
}
void bn_sqr_comba4(BN_ULONG* r, const BN_ULONG* a) {
    comba_sqr<4>(r, a);
}

void bn_mul_normal(BN_ULONG* r, const BN_ULONG* a, std::size_t na, const BN_ULONG* b,
                   std::size_t nb) {
    if (na < nb) {
        std::size_t itmp = na;
        na = nb;
        nb = itmp;
        const BN_ULONG* ltmp = a;
        a = b;
        b = ltmp;
    }
    BN_ULONG* rr = &r[na];
    if (nb == 0) {
        std::memset(r, 0, na * sizeof(BN_ULONG));
        return;
    }
    rr[0] = bn_mul_words(r, a, na, b[0]);
    for (std::size_t j = 1; j < nb; j++) rr[j] = bn_mul_add_words(r + j, a, na, b[j]);
}

void bn_sqr_normal(BN_ULONG* r, const BN_ULONG* a, std::size_t n, BN_ULONG* t) {
    const std::size_t max = n * 2;
    r[0] = r[max - 1] = 0;
    if (n >= 2) {
        r[n] = bn_mul_words(&r[1], &a[1], n - 1, a[0]);
        for (std::size_t i = 1; i + 1 < n; i++)
            r[n + i] = bn_mul_add_words(&r[2 * i + 1], &a[i + 1], n - 1 - i, a[i]);
    }
    bn_add_words(r, r, r, max);
    bn_sqr_words(t, a, n);
    bn_add_words(r, r, t, max);
}

BN_ULONG bn_sub_part_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int cl, int dl) {
    QELVO_LC_BN_CHECK(cl >= 0);
    BN_ULONG borrow = bn_sub_words(r, a, b, static_cast<std::size_t>(cl));
    if (dl == 0) return borrow;
    r += cl;
    a += cl;
    b += cl;
    if (dl < 0) {
        for (int i = 0; i < -dl; i++) r[i] = subborrow(0, b[i], borrow, &borrow);
    } else {
        for (int i = 0; i < dl; i++) r[i] = subborrow(a[i], 0, borrow, &borrow);
    }
    return borrow;
}

void bn_mul_small(BN_ULONG* r, std::size_t num_r, const BN_ULONG* a, std::size_t num_a,
                  const BN_ULONG* b, std::size_t num_b) {
    QELVO_LC_BN_CHECK(num_r == num_a + num_b);
    if (num_a == 8 && num_b == 8) {
        bn_mul_comba8(r, a, b);
    } else {
        bn_mul_normal(r, a, num_a, b, num_b);
    }
}

void bn_sqr_small(BN_ULONG* r, std::size_t num_r, const BN_ULONG* a, std::size_t num_a) {
    QELVO_LC_BN_CHECK(num_r == 2 * num_a && num_a <= 9);
    if (num_a == 0) return;
    if (num_a == 4) {
        bn_sqr_comba4(r, a);
    } else if (num_a == 8) {
        bn_sqr_comba8(r, a);
    } else {
        BN_ULONG tmp[2 * 9];
        bn_sqr_normal(r, a, num_a, tmp);
        OPENSSL_cleanse(tmp, 2 * num_a * sizeof(BN_ULONG));
    }
}

int BN_mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx) {
    if (!bn_mul_impl(r, a, b, ctx)) return 0;
    bn_set_minimal_width(r);
    return 1;
}

int bn_mul_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx) {
    if (a->neg || b->neg) {
        QELVO_LC_BN_ERROR(bn_reason::negative_number, kFile);
        return 0;
    }
    return bn_mul_impl(r, a, b, ctx);
}

int bn_sqr_consttime(BIGNUM* r, const BIGNUM* a, BN_CTX* ctx) {
    const int al = a->width;
    if (al <= 0) {
        r->width = 0;
        r->neg = 0;
        return 1;
    }
    int ok = 0;
    BN_CTX_start(ctx);
    BIGNUM* rr = (a != r) ? r : BN_CTX_get(ctx);
    BIGNUM* tmp = BN_CTX_get(ctx);
    const std::size_t n = static_cast<std::size_t>(al);
    if (rr != nullptr && tmp != nullptr && bn_wexpand(rr, 2 * n)) {
        ok = 1;
        if (al == 4) {
            bn_sqr_comba4(rr->d, a->d);
        } else if (al == 8) {
            bn_sqr_comba8(rr->d, a->d);
        } else if (al < BN_SQR_RECURSIVE_SIZE_NORMAL) {
            BN_ULONG t[BN_SQR_RECURSIVE_SIZE_NORMAL * 2];
            bn_sqr_normal(rr->d, a->d, n, t);
            OPENSSL_cleanse(t, sizeof(t));
        } else if ((n & (n - 1)) == 0) {
            ok = bn_wexpand(tmp, n * 4);
            if (ok) bn_sqr_recursive(rr->d, a->d, n, tmp->d);
        } else {
            ok = bn_wexpand(tmp, n * 2);
            if (ok) bn_sqr_normal(rr->d, a->d, n, tmp->d);
        }
        if (ok) {
            rr->neg = 0;
            rr->width = al * 2;
            if (rr != r && !BN_copy(r, rr)) ok = 0;
        }
    }
    BN_CTX_end(ctx);
    return ok;
}

int BN_sqr(BIGNUM* r, const BIGNUM* a, BN_CTX* ctx) {
    if (!bn_sqr_consttime(r, a, ctx)) return 0;
    bn_set_minimal_width(r);
    return 1;
}

int BN_mul_word(BIGNUM* a, BN_ULONG w) {
    if (a->width == 0) return 1;
    if (w == 0) {
        BN_zero(a);
        return 1;
    }
    const BN_ULONG ll = bn_mul_words(a->d, a->d, static_cast<std::size_t>(a->width), w);
    if (ll) {
        if (!bn_wexpand(a, static_cast<std::size_t>(a->width) + 1)) return 0;
        a->d[a->width++] = ll;
    }
    return 1;
}

}  // namespace qelvo_lc
