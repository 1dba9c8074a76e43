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

// a + b; a carry out of 2^256 is folded back as 38 (twice at most).
template <class A>
inline Fe fe_add(const Fe& a, const Fe& b) {
    Fe r;
    unsigned char c = 0;
    for (int i = 0; i < 4; ++i) c = A::adc(c, a.v[i], b.v[i], &r.v[i]);
    for (int round = 0; round < 2; ++round) {
        u64 add = mask_of(c) & 38;
        c = 0;
        c = A::adc(c, r.v[0], add, &r.v[0]);
        for (int i = 1; i < 4; ++i) c = A::adc(c, r.v[i], 0, &r.v[i]);
    }
    return r;
}

// a - b; a borrow adds 2^256 - 38 = 2p (twice at most).
template <class A>
inline Fe fe_sub(const Fe& a, const Fe& b) {
    Fe r;
    unsigned char borrow = 0;
    for (int i = 0; i < 4; ++i)
        borrow =
            _subborrow_u64(borrow, a.v[i], b.v[i], reinterpret_cast<unsigned long long*>(&r.v[i]));
    for (int round = 0; round < 2; ++round) {
        const u64 sub = mask_of(borrow) & 38;
        borrow = _subborrow_u64(0, r.v[0], sub, reinterpret_cast<unsigned long long*>(&r.v[0]));
        for (int i = 1; i < 4; ++i)
            borrow =
                _subborrow_u64(borrow, r.v[i], 0, reinterpret_cast<unsigned long long*>(&r.v[i]));
    }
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

// Column accumulator of the product schedules: (c2, c1, c0) += a * b, times two for the doubled
// cross products of a square.
template <class A>
struct Acc {
    u64 c0 = 0, c1 = 0, c2 = 0;
    inline void add(u64 a, u64 b) {
        u64 hi;
        const u64 lo = A::mul(a, b, &hi);
        unsigned char c = A::adc(0, c0, lo, &c0);
        c = A::adc(c, c1, hi, &c1);
        c2 += c;
    }
    inline void add2(u64 a, u64 b) {
        u64 hi;
        const u64 lo = A::mul(a, b, &hi);
        const u64 top = hi >> 63;
        const u64 hi2 = (hi << 1) | (lo >> 63);
        unsigned char c = A::adc(0, c0, lo << 1, &c0);
        c = A::adc(c, c1, hi2, &c1);
        c2 += c + top;
    }
    inline u64 shift() {
        const u64 out = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
        return out;
    }
};

// low + 38 * high of a 512-bit value, five words.
template <class A>
inline void fold512(u64 v[5], const u64 t[8]) {
    u64 carry = 0;
    for (int i = 0; i < 4; ++i) {
        u64 hi;
        const u64 lo = A::mul(t[4 + i], 38, &hi);
        const unsigned char c1 = A::adc(0, t[i], lo, &v[i]);
        const unsigned char c2 = A::adc(0, v[i], carry, &v[i]);
        carry = hi + c1 + c2;
    }
    v[4] = carry;
}

// The full 512-bit product (column by column) folded once: low + 38 * high, five words.
template <class A>
inline void mul_wide(u64 v[5], const Fe& a, const Fe& b) {
    u64 t[8];
    Acc<A> acc;
    acc.add(a.v[0], b.v[0]);
    t[0] = acc.shift();
    acc.add(a.v[0], b.v[1]);
    acc.add(a.v[1], b.v[0]);
    t[1] = acc.shift();
    acc.add(a.v[0], b.v[2]);
    acc.add(a.v[1], b.v[1]);
    acc.add(a.v[2], b.v[0]);
    t[2] = acc.shift();
    acc.add(a.v[0], b.v[3]);
    acc.add(a.v[1], b.v[2]);
    acc.add(a.v[2], b.v[1]);
    acc.add(a.v[3], b.v[0]);
    t[3] = acc.shift();
    acc.add(a.v[1], b.v[3]);
    acc.add(a.v[2], b.v[2]);
    acc.add(a.v[3], b.v[1]);
    t[4] = acc.shift();
    acc.add(a.v[2], b.v[3]);
    acc.add(a.v[3], b.v[2]);
    t[5] = acc.shift();
    acc.add(a.v[3], b.v[3]);
    t[6] = acc.shift();
    t[7] = acc.shift();
    fold512<A>(v, t);
}

// The square by the symmetric schedule: cross products once and doubled, then the squares.
template <class A>
inline void sqr_wide(u64 v[5], const Fe& a) {
    u64 t[8];
    Acc<A> acc;
    acc.add(a.v[0], a.v[0]);
    t[0] = acc.shift();
    acc.add2(a.v[0], a.v[1]);
    t[1] = acc.shift();
    acc.add2(a.v[0], a.v[2]);
    acc.add(a.v[1], a.v[1]);
    t[2] = acc.shift();
    acc.add2(a.v[0], a.v[3]);
    acc.add2(a.v[1], a.v[2]);
    t[3] = acc.shift();
    acc.add2(a.v[1], a.v[3]);
    acc.add(a.v[2], a.v[2]);
    t[4] = acc.shift();
    acc.add2(a.v[2], a.v[3]);
    t[5] = acc.shift();
    acc.add(a.v[3], a.v[3]);
    t[6] = acc.shift();
    t[7] = acc.shift();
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

// Constant-time inverse (0 maps to 0): z^(p - 2) = (z^(2^252 - 3))^8 * z^3, fully reduced.
template <class A>
inline Fe fe_invert(const Fe& z) {
    const Fe e = fe_pow22523<A>(z);
    const Fe z3 = fe_mul<A>(fe_sqr<A>(z), z);
    return fe_reduce<A>(fe_mul<A>(fe_sqr_n<A>(e, 3), z3));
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
