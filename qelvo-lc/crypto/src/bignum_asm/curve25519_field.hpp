// Arithmetic modulo p = 2^255 - 19 on four 64-bit words, least significant first. Values inside
// a routine are only partly reduced (any 256-bit number congruent to the value); products come
// out below 2^255 + 2^12, and only `fe_reduce` and `fe_mul_full` give canonical results.
//
// Every routine is a template over the word arithmetic: `MulxArith` (MULX with the ADX carry
// intrinsics) and `AltArith` (plain 64x64 multiply and add-with-carry). Both run the same steps
// and give bit-identical results; the caller picks one per call from the capability words.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "qelvo_lc/cpu.hpp"

namespace qelvo_lc::curve25519_field {

using u64 = uint64_t;
using u128 = unsigned __int128;

struct MulxArith {
    static inline u64 mul(u64 a, u64 b, u64* hi) {
        unsigned long long h;
        const u64 lo = _mulx_u64(a, b, &h);
        *hi = h;
        return lo;
    }
    static inline unsigned char adc(unsigned char c, u64 a, u64 b, u64* out) {
        unsigned long long r;
        const unsigned char carry = _addcarryx_u64(c, a, b, &r);
        *out = r;
        return carry;
    }
};

struct AltArith {
    static inline u64 mul(u64 a, u64 b, u64* hi) {
        const u128 p = static_cast<u128>(a) * b;
        *hi = static_cast<u64>(p >> 64);
        return static_cast<u64>(p);
    }
    static inline unsigned char adc(unsigned char c, u64 a, u64 b, u64* out) {
        unsigned long long r;
        const unsigned char carry = _addcarry_u64(c, a, b, &r);
        *out = r;
        return carry;
    }
};

// The plain routines need both BMI2 and ADX; read on every call so tests can force either.
inline bool use_mulx() {
    return (~OPENSSL_ia32cap_P[2] & 0x80100u) == 0;
}

// Subtract with borrow into a word; the intrinsic's own pointer type is unsigned long long.
inline unsigned char sbb(unsigned char borrow, u64 a, u64 b, u64* out) {
    unsigned long long r;
    borrow = _subborrow_u64(borrow, a, b, &r);
    *out = r;
    return borrow;
}

struct Fe {
    u64 v[4];
};

inline u64 mask_of(u64 bit) {
    return 0 - bit;
}

inline Fe fe_const(u64 a0, u64 a1, u64 a2, u64 a3) {
    return Fe{{a0, a1, a2, a3}};
}

inline Fe fe_zero() {
    return Fe{{0, 0, 0, 0}};
}

inline Fe fe_one() {
    return Fe{{1, 0, 0, 0}};
}

inline void fe_cmov(Fe& r, const Fe& a, u64 mask) {
    for (int i = 0; i < 4; ++i) r.v[i] ^= (r.v[i] ^ a.v[i]) & mask;
}

inline void fe_cswap(Fe& a, Fe& b, u64 mask) {
    for (int i = 0; i < 4; ++i) {
        const u64 t = (a.v[i] ^ b.v[i]) & mask;
        a.v[i] ^= t;
        b.v[i] ^= t;
    }
}

// a + b; a carry out of 2^256 is folded back as 38. Should that carry out again, the value
// has wrapped below 38 and the second 38 fits in the lowest word.
template <class A>
inline Fe fe_add(const Fe& a, const Fe& b) {
    Fe r;
    unsigned char c = 0;
    for (int i = 0; i < 4; ++i) c = A::adc(c, a.v[i], b.v[i], &r.v[i]);
    const u64 add = mask_of(c) & 38;
    c = A::adc(0, r.v[0], add, &r.v[0]);
    for (int i = 1; i < 4; ++i) c = A::adc(c, r.v[i], 0, &r.v[i]);
    r.v[0] += mask_of(c) & 38;
    return r;
}

// a - b; a borrow adds 2^256 - 38 = 2p. Should that borrow again, the value is at least
// 2^256 - 38 and the second 38 comes off the lowest word without a borrow.
template <class A>
inline Fe fe_sub(const Fe& a, const Fe& b) {
    Fe r;
    unsigned char borrow = 0;
    for (int i = 0; i < 4; ++i) borrow = sbb(borrow, a.v[i], b.v[i], &r.v[i]);
    const u64 sub = mask_of(borrow) & 38;
    borrow = sbb(0, r.v[0], sub, &r.v[0]);
    for (int i = 1; i < 4; ++i) borrow = sbb(borrow, r.v[i], 0, &r.v[i]);
    r.v[0] -= mask_of(borrow) & 38;
    return r;
}

// Folds a five-word value at bit 255 (times 19); the result is below 2^255 + 2^12 for the
// values the routines make.
template <class A>
inline Fe fold255(const u64 v[5]) {
    const u64 h = (v[4] << 1) | (v[3] >> 63);
    Fe r{{v[0], v[1], v[2], v[3] & 0x7FFFFFFFFFFFFFFFull}};
    u64 hi;
    const u64 lo = A::mul(h, 19, &hi);
    unsigned char c = A::adc(0, r.v[0], lo, &r.v[0]);
    c = A::adc(c, r.v[1], hi, &r.v[1]);
    c = A::adc(c, r.v[2], 0, &r.v[2]);
    A::adc(c, r.v[3], 0, &r.v[3]);
    return r;
}

// low + 38 * high of a 512-bit value, five words.
template <class A>
inline void fold512(u64 v[5], const u64 t[8]);

// One row a_i * b as five words.
template <class A>
inline void mul_row(u64 r[5], u64 ai, const Fe& b) {
    u64 h0, h1, h2, h3;
    r[0] = A::mul(ai, b.v[0], &h0);
    const u64 l1 = A::mul(ai, b.v[1], &h1);
    const u64 l2 = A::mul(ai, b.v[2], &h2);
    const u64 l3 = A::mul(ai, b.v[3], &h3);
    unsigned char c = A::adc(0, l1, h0, &r[1]);
    c = A::adc(c, l2, h1, &r[2]);
    c = A::adc(c, l3, h2, &r[3]);
    A::adc(c, h3, 0, &r[4]);
}

template <class A>
inline void fold512(u64 v[5], const u64 t[8]) {
    u64 r[5];
    mul_row<A>(r, 38, Fe{{t[4], t[5], t[6], t[7]}});
    unsigned char c = A::adc(0, t[0], r[0], &v[0]);
    c = A::adc(c, t[1], r[1], &v[1]);
    c = A::adc(c, t[2], r[2], &v[2]);
    c = A::adc(c, t[3], r[3], &v[3]);
    A::adc(c, r[4], 0, &v[4]);
}

// The full 512-bit product folded once: low + 38 * high, five words. The four rows are
// independent, and rows 0 + 2 and 1 + 3 are summed side by side before the last sum, which
// keeps the carry chains short.
template <class A>
inline void mul_wide(u64 v[5], const Fe& a, const Fe& b) {
    u64 r0[5], r1[5], r2[5], r3[5];
    mul_row<A>(r0, a.v[0], b);
    mul_row<A>(r1, a.v[1], b);
    mul_row<A>(r2, a.v[2], b);
    mul_row<A>(r3, a.v[3], b);
    u64 x[7], y[7];  // x at offset 0 (words 0-6), y at offset 1 (words 1-7)
    x[0] = r0[0];
    x[1] = r0[1];
    unsigned char c = A::adc(0, r0[2], r2[0], &x[2]);
    c = A::adc(c, r0[3], r2[1], &x[3]);
    c = A::adc(c, r0[4], r2[2], &x[4]);
    c = A::adc(c, r2[3], 0, &x[5]);
    A::adc(c, r2[4], 0, &x[6]);
    y[0] = r1[0];
    y[1] = r1[1];
    c = A::adc(0, r1[2], r3[0], &y[2]);
    c = A::adc(c, r1[3], r3[1], &y[3]);
    c = A::adc(c, r1[4], r3[2], &y[4]);
    c = A::adc(c, r3[3], 0, &y[5]);
    A::adc(c, r3[4], 0, &y[6]);
    u64 t[8];
    t[0] = x[0];
    c = A::adc(0, x[1], y[0], &t[1]);
    for (int i = 2; i < 7; ++i) c = A::adc(c, x[i], y[i - 1], &t[i]);
    A::adc(c, 0, y[6], &t[7]);
    fold512<A>(v, t);
}

// The square by the symmetric schedule: the six cross products once, doubled, plus the four
// squares of the words.
template <class A>
inline void sqr_wide(u64 v[5], const Fe& a) {
    u64 h01, h02, h03, h12, h13, h23;
    const u64 l01 = A::mul(a.v[0], a.v[1], &h01);
    const u64 l02 = A::mul(a.v[0], a.v[2], &h02);
    const u64 l03 = A::mul(a.v[0], a.v[3], &h03);
    const u64 l12 = A::mul(a.v[1], a.v[2], &h12);
    const u64 l13 = A::mul(a.v[1], a.v[3], &h13);
    const u64 l23 = A::mul(a.v[2], a.v[3], &h23);
    // Cross sum, words 1 to 6: a0 * (a1, a2, a3) + a1 * (a2, a3) * 2^64 + a2 * a3 * 2^128.
    u64 x[7];
    x[1] = l01;
    unsigned char c = A::adc(0, h01, l02, &x[2]);
    c = A::adc(c, h02, l03, &x[3]);
    c = A::adc(c, h03, 0, &x[4]);
    u64 y3, y4, y5, y6;
    c = A::adc(0, l12, 0, &y3);
    c = A::adc(c, h12, l13, &y4);
    c = A::adc(c, h13, l23, &y5);
    A::adc(c, h23, 0, &y6);
    c = A::adc(0, x[3], y3, &x[3]);
    c = A::adc(c, x[4], y4, &x[4]);
    c = A::adc(c, 0, y5, &x[5]);
    A::adc(c, 0, y6, &x[6]);
    // Doubled, then the squares on the diagonal.
    u64 t[8];
    t[7] = x[6] >> 63;
    for (int i = 6; i > 1; --i) t[i] = (x[i] << 1) | (x[i - 1] >> 63);
    t[1] = x[1] << 1;
    u64 s0h, s1h, s2h, s3h;
    const u64 s0 = A::mul(a.v[0], a.v[0], &s0h);
    const u64 s1 = A::mul(a.v[1], a.v[1], &s1h);
    const u64 s2 = A::mul(a.v[2], a.v[2], &s2h);
    const u64 s3 = A::mul(a.v[3], a.v[3], &s3h);
    t[0] = s0;
    c = A::adc(0, t[1], s0h, &t[1]);
    c = A::adc(c, t[2], s1, &t[2]);
    c = A::adc(c, t[3], s1h, &t[3]);
    c = A::adc(c, t[4], s2, &t[4]);
    c = A::adc(c, t[5], s2h, &t[5]);
    c = A::adc(c, t[6], s3, &t[6]);
    A::adc(c, t[7], s3h, &t[7]);
    fold512<A>(v, t);
}

template <class A>
inline Fe fe_mul(const Fe& a, const Fe& b) {
    u64 v[5];
    mul_wide<A>(v, a, b);
    return fold255<A>(v);
}

template <class A>
inline Fe fe_sqr(const Fe& a) {
    u64 v[5];
    sqr_wide<A>(v, a);
    return fold255<A>(v);
}

template <class A>
inline Fe fe_sqr_n(Fe a, int n) {
    for (int i = 0; i < n; ++i) a = fe_sqr<A>(a);
    return a;
}

// d + 121666 * c, folded at bit 255.
template <class A>
inline Fe fe_mul121666_add(const Fe& d, const Fe& c) {
    u64 v[5];
    u64 carry = 0;
    for (int i = 0; i < 4; ++i) {
        u64 hi;
        const u64 lo = A::mul(c.v[i], 121666, &hi);
        const unsigned char c1 = A::adc(0, d.v[i], lo, &v[i]);
        const unsigned char c2 = A::adc(0, v[i], carry, &v[i]);
        carry = hi + c1 + c2;
    }
    v[4] = carry;
    return fold255<A>(v);
}

// Any 256-bit value to its residue in [0, p).
template <class A>
inline Fe fe_reduce(const Fe& x) {
    // x = h * 2^255 + l; l + 19 * (h + 1) reaches 2^255 exactly when x >= p (mod p twice at most
    // needs the second round for values in [2p, 2^256)).
    Fe r = x;
    for (int round = 0; round < 2; ++round) {
        const u64 h = r.v[3] >> 63;
        Fe t{{r.v[0], r.v[1], r.v[2], r.v[3] & 0x7FFFFFFFFFFFFFFFull}};
        Fe s;
        unsigned char c = A::adc(0, t.v[0], 19 * (h + 1), &s.v[0]);
        for (int i = 1; i < 4; ++i) c = A::adc(c, t.v[i], 0, &s.v[i]);
        // s < 2^255: x < p, take l + 19h; else take s - 2^255.
        const u64 ge = s.v[3] >> 63;
        Fe below = t;
        {
            u64 add = 19 * h;
            unsigned char c2 = A::adc(0, below.v[0], add, &below.v[0]);
            for (int i = 1; i < 4; ++i) c2 = A::adc(c2, below.v[i], 0, &below.v[i]);
        }
        s.v[3] &= 0x7FFFFFFFFFFFFFFFull;
        r = below;
        fe_cmov(r, s, mask_of(ge));
    }
    return r;
}

template <class A>
inline Fe fe_mul_full(const Fe& a, const Fe& b) {
    return fe_reduce<A>(fe_mul<A>(a, b));
}

// w^(2^252 - 3), the exponent of the square-root candidate; also the base of the inversion.
template <class A>
inline Fe fe_pow22523(const Fe& w) {
    const Fe w2 = fe_sqr<A>(w);
    const Fe w3 = fe_mul<A>(w2, w);
    const Fe w15 = fe_mul<A>(fe_sqr_n<A>(w3, 2), w3);
    Fe a = fe_mul<A>(fe_sqr<A>(w15), w);     // 2^5 - 1
    Fe b = fe_mul<A>(fe_sqr_n<A>(a, 5), a);  // 2^10 - 1
    b = fe_mul<A>(fe_sqr_n<A>(b, 10), b);    // 2^20 - 1
    a = fe_mul<A>(fe_sqr_n<A>(b, 5), a);     // 2^25 - 1
    b = fe_mul<A>(fe_sqr_n<A>(a, 25), a);    // 2^50 - 1
    b = fe_mul<A>(fe_sqr_n<A>(b, 50), b);    // 2^100 - 1
    a = fe_mul<A>(fe_sqr_n<A>(b, 25), a);    // 2^125 - 1
    a = fe_mul<A>(fe_sqr_n<A>(a, 125), a);   // 2^250 - 1
    return fe_mul<A>(fe_sqr_n<A>(a, 2), w);  // 2^252 - 3
}

// ---- Inversion by Bernstein-Yang division steps ---------------------------------------------
// 590 steps in 10 batches of 59. Each batch runs on the low words of f and g only and yields
// a matrix M with M (f, g) = 2^59 (f', g'); the full values and the coefficients then move by
// M. The coefficients start at (0, 2^-590 mod p), which absorbs every division by 2^59, so
// after the last batch f = +-1 and the inverse is +-cu.

namespace divstep {

using i64 = int64_t;

// A signed number in six words, two's complement.
struct S6 {
    u64 w[6];
};

inline S6 s6_from_fe(const Fe& x) {
    return S6{{x.v[0], x.v[1], x.v[2], x.v[3], 0, 0}};
}

// a * m mod 2^384 with m a signed word (both sign-extended).
template <class A>
inline S6 s6_mul(const S6& a, i64 m) {
    const u64 ext = static_cast<u64>(m >> 63);
    const u64 mw[6] = {static_cast<u64>(m), ext, ext, ext, ext, ext};
    u64 t[6] = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 6; ++i) {
        u64 carry = 0;
        for (int j = 0; i + j < 6; ++j) {
            u64 hi;
            const u64 lo = A::mul(a.w[i], mw[j], &hi);
            const unsigned char c1 = A::adc(0, t[i + j], lo, &t[i + j]);
            const unsigned char c2 = A::adc(0, t[i + j], carry, &t[i + j]);
            carry = hi + c1 + c2;
        }
    }
    return S6{{t[0], t[1], t[2], t[3], t[4], t[5]}};
}

template <class A>
inline S6 s6_add(const S6& a, const S6& b) {
    S6 r;
    unsigned char c = 0;
    for (int i = 0; i < 6; ++i) c = A::adc(c, a.w[i], b.w[i], &r.w[i]);
    return r;
}

// Arithmetic shift right by 59 (the low 59 bits are zero here).
inline S6 s6_shr59(const S6& a) {
    S6 r;
    for (int i = 0; i < 5; ++i) r.w[i] = (a.w[i] >> 59) | (a.w[i + 1] << 5);
    r.w[5] = static_cast<u64>(static_cast<i64>(a.w[5]) >> 59);
    return r;
}

// 59 division steps on the low words; s holds 2 * delta and stays odd.
inline void batch(i64* s, u64 f, u64 g, i64 m[4]) {
    u64 u = 1, v = 0, q = 0, r = 1;
    for (int i = 0; i < 59; ++i) {
        const u64 odd = mask_of(g & 1);
        const u64 positive = static_cast<u64>((0 - *s) >> 63);  // s > 0
        const u64 swap = odd & positive;
        // Swap: (f, g) = (g, g - f), rows likewise. Otherwise g += f when g is odd.
        const u64 nf = (g & swap) | (f & ~swap);
        const u64 nu = (q & swap) | (u & ~swap);
        const u64 nv = (r & swap) | (v & ~swap);
        const u64 fneg = ((0 - f) & swap) | (f & odd & ~swap);
        const u64 uneg = ((0 - u) & swap) | (u & odd & ~swap);
        const u64 vneg = ((0 - v) & swap) | (v & odd & ~swap);
        g = static_cast<u64>(static_cast<i64>(g + fneg) >> 1);
        q += uneg;
        r += vneg;
        f = nf;
        u = nu << 1;
        v = nv << 1;
        *s = static_cast<i64>((static_cast<u64>(2 - *s) & swap) |
                              (static_cast<u64>(*s + 2) & ~swap));
    }
    m[0] = static_cast<i64>(u);
    m[1] = static_cast<i64>(v);
    m[2] = static_cast<i64>(q);
    m[3] = static_cast<i64>(r);
}

// u * a + v * b modulo p, four words congruent to it: the signed sum plus p * 2^62 is positive
// and below 2^318, then folded at bit 255.
template <class A>
inline Fe combine_mod_p(i64 mu, const Fe& a, i64 mv, const Fe& b) {
    const S6 sum = s6_add<A>(s6_mul<A>(s6_from_fe(a), mu), s6_mul<A>(s6_from_fe(b), mv));
    // p * 2^62 = 2^317 - 19 * 2^62.
    const S6 bias{
        {0x4000000000000000ull, 0xFFFFFFFFFFFFFFFBull, ~0ull, ~0ull, 0x1FFFFFFFFFFFFFFFull, 0}};
    const S6 pos = s6_add<A>(sum, bias);
    const u64 v[5] = {pos.w[0], pos.w[1], pos.w[2], pos.w[3], pos.w[4]};
    return fold255<A>(v);
}

}  // namespace divstep

// Constant-time inverse modulo p, fully reduced; 0 maps to 0.
template <class A>
inline Fe fe_invert(const Fe& z) {
    using namespace divstep;
    S6 f = s6_from_fe(Fe{{0xffffffffffffffedull, ~0ull, ~0ull, 0x7fffffffffffffffull}});
    S6 g = s6_from_fe(fe_reduce<A>(z));
    Fe cu = fe_zero();
    Fe cv{{0xa0f99e2375022099ull, 0xa8c68f3f1d132595ull, 0x6c6c893805ac5242ull,
           0x276508b241770615ull}};  // 2^-590 mod p
    i64 s = 1;
    for (int k = 0; k < 10; ++k) {
        i64 m[4];
        batch(&s, f.w[0], g.w[0], m);
        const S6 nf = s6_shr59(s6_add<A>(s6_mul<A>(f, m[0]), s6_mul<A>(g, m[1])));
        const S6 ng = s6_shr59(s6_add<A>(s6_mul<A>(f, m[2]), s6_mul<A>(g, m[3])));
        const Fe ncu = combine_mod_p<A>(m[0], cu, m[1], cv);
        const Fe ncv = combine_mod_p<A>(m[2], cu, m[3], cv);
        f = nf;
        g = ng;
        cu = ncu;
        cv = ncv;
    }
    // f is now +-1 (or p for a zero input, with cu = 0).
    const Fe r = fe_reduce<A>(cu);
    const Fe neg = fe_reduce<A>(
        fe_sub<A>(Fe{{0xffffffffffffffedull, ~0ull, ~0ull, 0x7fffffffffffffffull}}, r));
    Fe out = r;
    fe_cmov(out, neg, mask_of(f.w[5] >> 63));
    return out;
}

inline Fe fe_load(const uint64_t w[4]) {
    return Fe{{w[0], w[1], w[2], w[3]}};
}

inline void fe_store(uint64_t w[4], const Fe& a) {
    for (int i = 0; i < 4; ++i) w[i] = a.v[i];
}

// Canonical equality of two values already below p.
inline u64 fe_eq_mask(const Fe& a, const Fe& b) {
    u64 d = 0;
    for (int i = 0; i < 4; ++i) d |= a.v[i] ^ b.v[i];
    return mask_of(((d | (0 - d)) >> 63) ^ 1);
}

}  // namespace qelvo_lc::curve25519_field
