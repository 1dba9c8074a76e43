// Curve25519 and Edwards25519 routines (see curve25519_asm.hpp). Constant time throughout:
// loop counts are fixed, every data-dependent choice is a mask, and tables are scanned whole.
#include <cstring>

#include "curve25519_asm.hpp"
#include "curve25519_routines.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {

using namespace curve25519_field;

// ---- X25519 -------------------------------------------------------------------------------

// Doubling of (X : Z) given d = X - Z and s = X + Z: X2 = s^2 d^2, Z2 = c (d^2 + 121666 c)
// with c = s^2 - d^2 (RFC 7748's AA, BB, E with a24 + 1 folded in).
template <class A>
inline void ladder_double(Fe& x, Fe& z, const Fe& d, const Fe& s) {
    const Fe dd = fe_sqr<A>(d);
    const Fe ss = fe_sqr<A>(s);
    const Fe c = fe_sub<A>(ss, dd);
    const Fe e = fe_mul121666_add<A>(dd, c);
    x = fe_mul<A>(ss, dd);
    z = fe_mul<A>(c, e);
}

// The sum and the difference (plus 1000p, so it stays positive) of two five-word products,
// each folded once at bit 255.
template <class A>
inline void combine(Fe& sum, Fe& diff, const u64 a[5], const u64 b[5]) {
    u64 s[5], d[5];
    unsigned char c = 0;
    for (int i = 0; i < 5; ++i) c = A::adc(c, a[i], b[i], &s[i]);
    // 1000p = 500 * 2^256 - 19000.
    unsigned char borrow = 0;
    for (int i = 0; i < 5; ++i) borrow = sbb(borrow, a[i], b[i], &d[i]);
    borrow = sbb(0, d[0], 19000, &d[0]);
    for (int i = 1; i < 5; ++i) borrow = sbb(borrow, d[i], 0, &d[i]);
    d[4] += 500;
    sum = fold255<A>(s);
    diff = fold255<A>(d);
}

// The Montgomery ladder over scalar bits 253 down to 3, bit 254 taken as set and bits 0-2 as
// clear. The two ladder points are never swapped in memory: the sum always goes to m and the
// double to n, and comparing each bit with the previous one picks which point to double.
template <class A>
void x25519_ladder(uint64_t res[4], const uint64_t scalar[4], const uint64_t point[4]) {
    uint64_t k[4] = {scalar[0], scalar[1], scalar[2], scalar[3]};
    Fe x = fe_load(point);
    x.v[3] &= 0x7FFFFFFFFFFFFFFFull;
    // After the top bit: m = P, n = 2P, and the last bit (the swap flag) is 1.
    Fe xm = x, zm = fe_one(), xn, zn;
    ladder_double<A>(xn, zn, fe_sub<A>(x, fe_one()), fe_add<A>(x, fe_one()));
    u64 swap = 1;
    for (int i = 253; i >= 3; --i) {
        const Fe dm = fe_sub<A>(xm, zm);
        const Fe sn = fe_add<A>(xn, zn);
        const Fe dn = fe_sub<A>(xn, zn);
        const Fe sm = fe_add<A>(xm, zm);
        const u64 b = (k[i / 64] >> (i % 64)) & 1;
        const u64 eq = mask_of((b ^ swap) ^ 1);
        swap = b;
        Fe d = dm, s = sm;
        fe_cmov(d, dn, eq);
        fe_cmov(s, sn, eq);
        u64 dmsn[5], dnsm[5];
        mul_wide<A>(dmsn, dm, sn);
        mul_wide<A>(dnsm, dn, sm);
        Fe sum, diff;
        combine<A>(sum, diff, dmsn, dnsm);
        xm = fe_sqr<A>(sum);
        zm = fe_mul<A>(x, fe_sqr<A>(diff));
        ladder_double<A>(xn, zn, d, s);
    }
    const u64 m = mask_of(swap);
    fe_cmov(xn, xm, m);
    fe_cmov(zn, zm, m);
    // Scalar bits 2, 1 and 0 are zero: three doublings.
    for (int i = 0; i < 3; ++i) ladder_double<A>(xn, zn, fe_sub<A>(xn, zn), fe_add<A>(xn, zn));
    fe_store(res, fe_mul_full<A>(xn, fe_invert<A>(zn)));
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(&xm, sizeof xm);
    OPENSSL_cleanse(&zm, sizeof zm);
    OPENSSL_cleanse(&xn, sizeof xn);
    OPENSSL_cleanse(&zn, sizeof zn);
}

// The signed 4-bit digit of a window: `t` (0 to 16) is the nibble plus the incoming carry.
// Returns the magnitude (0 to 8) and sets the negative mask and the outgoing carry.
inline u64 signed_digit(u64 t, u64* neg, u64* carry) {
    const u64 ge9 = (t + 7) >> 4;  // t >= 9
    *carry = ge9;
    *neg = mask_of(ge9);
    return ((16 - t) & *neg) | (t & ~*neg);
}

template <class A>
Ext fixed_base_add(Ext acc, const uint64_t* block, u64 t, u64* carry) {
    u64 neg;
    const u64 magnitude = signed_digit(t, &neg, carry);
    Pre e = pre_select(block, magnitude);
    pre_cneg<A>(e, neg);
    return ed_madd<A>(acc, e);
}

inline Ext start_point(const uint64_t zero_pt[12], const uint64_t other_pt[12], u64 bit) {
    Ext acc;
    acc.X = fe_load(zero_pt);
    acc.Y = fe_load(zero_pt + 4);
    acc.T = fe_load(zero_pt + 8);
    const u64 m = mask_of(bit);
    fe_cmov(acc.X, fe_load(other_pt), m);
    fe_cmov(acc.Y, fe_load(other_pt + 4), m);
    fe_cmov(acc.T, fe_load(other_pt + 8), m);
    acc.Z = fe_one();
    return acc;
}

// The neutral point (0, 1) in the (x, y, x * y) form of the start points.
constexpr uint64_t kNeutralXYT[12] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};

template <class A>
void x25519_base(uint64_t res[4], const uint64_t scalar[4]) {
    uint64_t k[4] = {scalar[0], scalar[1], scalar[2], scalar[3] & 0x3FFFFFFFFFFFFFFFull};
    // 2^254 * B stands for the clamped top bit; bit 3 adds 8 * B.
    Ext acc = start_point(edwards25519_2p254_b, edwards25519_2p254_8_b, (k[0] >> 3) & 1);
    u64 carry = 0;
    for (int w = 0; w < 63; ++w) {
        const int i = 4 * w + 4;
        const u64 t = ((k[i / 64] >> (i % 64)) & 15) + carry;
        acc = fixed_base_add<A>(acc, edwards25519_base_table + (w + 1) * 96, t, &carry);
    }
    // u = (1 + y)/(1 - y) = (X + T)/(X - T).
    const Fe num = fe_add<A>(acc.X, acc.T);
    const Fe den = fe_sub<A>(acc.X, acc.T);
    fe_store(res, fe_mul_full<A>(num, fe_invert<A>(den)));
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(&acc, sizeof acc);
}

// ---- Scalars modulo L ---------------------------------------------------------------------

constexpr uint64_t kL[4] = {0x5812631a5cf5d3edull, 0x14def9dea2f79cd6ull, 0, 0x1000000000000000ull};
constexpr uint64_t kC[2] = {0x5812631a5cf5d3edull, 0x14def9dea2f79cd6ull};  // L - 2^252

// v - q * c over four words, then + L if that borrowed. v < 2^253, q * c < 2^189.
void sub_qc_add_l(uint64_t v[4], u64 q) {
    u64 h0, h1;
    const u64 p0 = AltArith::mul(q, kC[0], &h0);
    const u64 p1 = AltArith::mul(q, kC[1], &h1);
    u64 m[3];
    m[0] = p0;
    unsigned char c = AltArith::adc(0, p1, h0, &m[1]);
    AltArith::adc(c, h1, 0, &m[2]);
    unsigned char b = sbb(0, v[0], m[0], &v[0]);
    b = sbb(b, v[1], m[1], &v[1]);
    b = sbb(b, v[2], m[2], &v[2]);
    b = sbb(b, v[3], 0, &v[3]);
    const u64 mask = mask_of(b);
    c = 0;
    for (int i = 0; i < 4; ++i) c = AltArith::adc(c, v[i], kL[i] & mask, &v[i]);
}

void mod_n25519_words(uint64_t z[4], uint64_t k, const uint64_t* x) {
    if (k < 4) {
        uint64_t v[4] = {0, 0, 0, 0};
        for (uint64_t i = 0; i < k; ++i) v[i] = x[i];
        std::memcpy(z, v, sizeof v);
        return;
    }
    uint64_t v[4] = {x[k - 4], x[k - 3], x[k - 2], x[k - 1]};
    const u64 q = v[3] >> 60;
    v[3] &= 0x0FFFFFFFFFFFFFFFull;
    sub_qc_add_l(v, q);
    for (uint64_t idx = k - 4; idx-- > 0;) {
        // w = v * 2^64 + x[idx], five words, below 2^317.
        const uint64_t w[5] = {x[idx], v[0], v[1], v[2], v[3]};
        const u64 bit316 = (w[4] >> 60) & 1;
        const u64 q = ((w[3] >> 60) | (w[4] << 4)) - bit316;
        uint64_t r[4] = {w[0], w[1], w[2], (w[3] & 0x0FFFFFFFFFFFFFFFull) | (bit316 << 60)};
        sub_qc_add_l(r, q);
        std::memcpy(v, r, sizeof v);
    }
    std::memcpy(z, v, sizeof v);
}

template <class A>
void madd_n25519(uint64_t z[4], const uint64_t x[4], const uint64_t y[4], const uint64_t c[4]) {
    uint64_t t[8] = {c[0], c[1], c[2], c[3], 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        u64 carry = 0;
        for (int j = 0; j < 4; ++j) {
            u64 hi;
            const u64 lo = A::mul(x[i], y[j], &hi);
            const unsigned char c1 = A::adc(0, t[i + j], lo, &t[i + j]);
            const unsigned char c2 = A::adc(0, t[i + j], carry, &t[i + j]);
            carry = hi + c1 + c2;
        }
        // The c words can carry into the top word of this row.
        unsigned char cc = A::adc(0, t[i + 4], carry, &t[i + 4]);
        for (int j = i + 5; j < 8; ++j) cc = A::adc(cc, t[j], 0, &t[j]);
    }
    mod_n25519_words(z, 8, t);
    OPENSSL_cleanse(t, sizeof t);
}

// ---- Point decoding -----------------------------------------------------------------------

template <class A>
uint64_t decode(uint64_t z[8], const uint8_t c[32]) {
    uint64_t w[4];
    std::memcpy(w, c, 32);
    const u64 sign = w[3] >> 63;
    Fe y = fe_load(w);
    y.v[3] &= 0x7FFFFFFFFFFFFFFFull;
    // y >= p exactly when y + 19 reaches 2^255.
    Fe y19;
    unsigned char cy = A::adc(0, y.v[0], 19, &y19.v[0]);
    for (int i = 1; i < 4; ++i) cy = A::adc(cy, y.v[i], 0, &y19.v[i]);
    const u64 noncanonical = y19.v[3] >> 63;

    const Fe yy = fe_sqr<A>(y);
    const Fe u = fe_sub<A>(yy, fe_one());
    const Fe v = fe_add<A>(fe_mul<A>(kD, yy), fe_one());
    const Fe uv = fe_mul<A>(u, v);
    const Fe e = fe_pow22523<A>(uv);
    const Fe r = fe_mul_full<A>(fe_sqr<A>(e), uv);
    const Fe x0 = fe_mul_full<A>(u, e);
    const Fe x1 = fe_mul_full<A>(x0, kSqrtM1);
    const Fe pm1{{kP.v[0] - 1, kP.v[1], kP.v[2], kP.v[3]}};
    const u64 r_small = fe_eq_mask(r, fe_zero()) | fe_eq_mask(r, fe_one());
    Fe x = x1;
    fe_cmov(x, x0, r_small);
    const u64 no_root = ~r_small & ~fe_eq_mask(r, pm1) & 1;
    const u64 x_zero = fe_eq_mask(x, fe_zero()) & 1;
    const u64 bad_sign = x_zero & sign;
    const Fe negx = fe_reduce<A>(fe_sub<A>(kP, x));
    fe_cmov(x, negx, mask_of((x.v[0] & 1) ^ sign));
    fe_store(z, x);
    fe_store(z + 4, y);
    return noncanonical | no_root | bad_sign;
}

// ---- Edwards25519 fixed-base multiplication -----------------------------------------------

template <class A>
void scalarmulbase(uint64_t res[8], const uint64_t scalar[4]) {
    // r = (n mod 2^252) - q * c is congruent to n mod L; keep |r| and its sign.
    uint64_t r[4] = {scalar[0], scalar[1], scalar[2], scalar[3] & 0x0FFFFFFFFFFFFFFFull};
    u64 negative;
    {
        const u64 q = scalar[3] >> 60;
        u64 h0, h1;
        const u64 p0 = AltArith::mul(q, kC[0], &h0);
        const u64 p1 = AltArith::mul(q, kC[1], &h1);
        u64 m1, m2;
        unsigned char c = AltArith::adc(0, p1, h0, &m1);
        AltArith::adc(c, h1, 0, &m2);
        unsigned char b = sbb(0, r[0], p0, &r[0]);
        b = sbb(b, r[1], m1, &r[1]);
        b = sbb(b, r[2], m2, &r[2]);
        b = sbb(b, r[3], 0, &r[3]);
        const u64 neg = mask_of(b);
        // Two's-complement negation under the mask: (r ^ neg) - neg.
        unsigned char bb = 0;
        for (int i = 0; i < 4; ++i) bb = sbb(bb, r[i] ^ neg, neg, &r[i]);
        negative = neg;
    }
    Ext acc = start_point(kNeutralXYT, edwards25519_2p251_b, (r[3] >> 59) & 1);
    r[3] &= ~(uint64_t{1} << 59);
    u64 carry = 0;
    for (int w = 0; w < 63; ++w) {
        const int i = 4 * w;
        const u64 t = ((r[i / 64] >> (i % 64)) & 15) + carry;
        acc = fixed_base_add<A>(acc, edwards25519_base_table + w * 96, t, &carry);
    }
    fe_cmov(acc.X, fe_sub<A>(fe_zero(), acc.X), negative);
    const Fe zinv = fe_invert<A>(acc.Z);
    uint64_t out[8];
    fe_store(out, fe_mul_full<A>(acc.X, zinv));
    fe_store(out + 4, fe_mul_full<A>(acc.Y, zinv));
    std::memcpy(res, out, sizeof out);
    OPENSSL_cleanse(r, sizeof r);
    OPENSSL_cleanse(&acc, sizeof acc);
}

// ---- Edwards25519 double-scalar multiplication --------------------------------------------

// Adds C (or C - 8L when the top word is above 2^63) so the digits can be read as signed.
void recode(uint64_t out[4], const uint64_t s[4]) {
    static constexpr uint64_t kC0[4] = {0x8888888888888888ull, 0x8888888888888888ull,
                                        0x8888888888888888ull, 0x0888888888888888ull};
    static constexpr uint64_t kC1[4] = {0xc7f56fb5a0d9e920ull, 0xe190b99370cba1d5ull,
                                        0x8888888888888887ull, 0x8888888888888888ull};
    unsigned long long dummy;
    const u64 above = mask_of(_subborrow_u64(0, 0x8000000000000000ull, s[3], &dummy));
    unsigned char c = 0;
    for (int i = 0; i < 4; ++i) {
        const u64 add = (kC0[i] & ~above) | (kC1[i] & above);
        c = AltArith::adc(c, s[i], add, &out[i]);
    }
}

inline u64 nibble(const uint64_t s[4], int j) {
    return (s[j / 16] >> (4 * (j % 16))) & 15;
}

Ext ext_select(const Ext table[8], u64 magnitude) {
    Ext r = ext_neutral();
    for (u64 j = 1; j <= 8; ++j) {
        const u64 x = magnitude ^ j;
        const u64 m = mask_of(((x | (0 - x)) >> 63) ^ 1);
        fe_cmov(r.X, table[j - 1].X, m);
        fe_cmov(r.Y, table[j - 1].Y, m);
        fe_cmov(r.Z, table[j - 1].Z, m);
        fe_cmov(r.T, table[j - 1].T, m);
    }
    return r;
}

// A coordinate at or above 2^256 - 38 = 2p stands for c - 2p.
template <class A>
Fe prepare_coord(const uint64_t w[4]) {
    Fe c = fe_load(w), s;
    unsigned char cy = A::adc(0, c.v[0], 38, &s.v[0]);
    for (int i = 1; i < 4; ++i) cy = A::adc(cy, c.v[i], 0, &s.v[i]);
    fe_cmov(c, s, mask_of(cy));
    return c;
}

template <class A>
void scalarmuldouble(uint64_t res[8], const uint64_t scalar[4], const uint64_t point[8],
                     const uint64_t bscalar[4]) {
    uint64_t ps[4], bs[4];
    recode(ps, scalar);
    recode(bs, bscalar);
    Ext table[8];
    table[0].X = prepare_coord<A>(point);
    table[0].Y = prepare_coord<A>(point + 4);
    table[0].Z = fe_one();
    table[0].T = fe_mul<A>(table[0].X, table[0].Y);
    table[1] = ed_double<A>(table[0], true);
    table[2] = ed_add<A>(table[0], table[1]);
    table[3] = ed_double<A>(table[1], true);
    table[4] = ed_add<A>(table[0], table[3]);
    table[5] = ed_double<A>(table[2], true);
    table[6] = ed_add<A>(table[0], table[5]);
    table[7] = ed_double<A>(table[3], true);

    const uint64_t* fixed = edwards25519_base_table;  // window 0: j * B
    Ext acc = ed_madd<A>(ext_select(table, nibble(ps, 63)), pre_select(fixed, nibble(bs, 63)));
    for (int j = 62; j >= 0; --j) {
        acc = ed_double<A>(acc, false);
        u64 bd = nibble(bs, j);
        const u64 bneg = mask_of((bd - 8) >> 63);
        Pre qb = pre_select(fixed, ((8 - bd) & bneg) | ((bd - 8) & ~bneg));
        pre_cneg<A>(qb, bneg);
        const u64 pd = nibble(ps, j);
        const u64 pneg = mask_of((pd - 8) >> 63);
        Ext qp = ext_select(table, ((8 - pd) & pneg) | ((pd - 8) & ~pneg));
        fe_cmov(qp.X, fe_sub<A>(fe_zero(), qp.X), pneg);
        fe_cmov(qp.T, fe_sub<A>(fe_zero(), qp.T), pneg);
        acc = ed_double<A>(acc, false);
        const Ext w = ed_madd<A>(qp, qb);
        acc = ed_double<A>(acc, false);
        acc = ed_double<A>(acc, true);
        acc = ed_add<A>(acc, w);
    }
    const Fe zinv = fe_invert<A>(acc.Z);
    fe_store(res, fe_mul_full<A>(acc.X, zinv));
    fe_store(res + 4, fe_mul_full<A>(acc.Y, zinv));
}

}  // namespace

void curve25519_x25519(uint64_t res[4], const uint64_t scalar[4], const uint64_t point[4]) {
    x25519_ladder<MulxArith>(res, scalar, point);
}
void curve25519_x25519_alt(uint64_t res[4], const uint64_t scalar[4], const uint64_t point[4]) {
    x25519_ladder<AltArith>(res, scalar, point);
}

// The byte forms are the same routines: on this little-endian target 32 bytes are four words.
void curve25519_x25519_byte(uint8_t res[32], const uint8_t scalar[32], const uint8_t point[32]) {
    uint64_t r[4], s[4], p[4];
    std::memcpy(s, scalar, 32);
    std::memcpy(p, point, 32);
    curve25519_x25519(r, s, p);
    std::memcpy(res, r, 32);
    OPENSSL_cleanse(s, sizeof s);
}
void curve25519_x25519_byte_alt(uint8_t res[32], const uint8_t scalar[32],
                                const uint8_t point[32]) {
    uint64_t r[4], s[4], p[4];
    std::memcpy(s, scalar, 32);
    std::memcpy(p, point, 32);
    curve25519_x25519_alt(r, s, p);
    std::memcpy(res, r, 32);
    OPENSSL_cleanse(s, sizeof s);
}

void curve25519_x25519base(uint64_t res[4], const uint64_t scalar[4]) {
    x25519_base<MulxArith>(res, scalar);
}
void curve25519_x25519base_alt(uint64_t res[4], const uint64_t scalar[4]) {
    x25519_base<AltArith>(res, scalar);
}
void curve25519_x25519base_byte(uint8_t res[32], const uint8_t scalar[32]) {
    uint64_t r[4], s[4];
    std::memcpy(s, scalar, 32);
    curve25519_x25519base(r, s);
    std::memcpy(res, r, 32);
    OPENSSL_cleanse(s, sizeof s);
}
void curve25519_x25519base_byte_alt(uint8_t res[32], const uint8_t scalar[32]) {
    uint64_t r[4], s[4];
    std::memcpy(s, scalar, 32);
    curve25519_x25519base_alt(r, s);
    std::memcpy(res, r, 32);
    OPENSSL_cleanse(s, sizeof s);
}

void bignum_mod_n25519(uint64_t z[4], uint64_t k, const uint64_t* x) {
    mod_n25519_words(z, k, x);
}
void bignum_madd_n25519(uint64_t z[4], const uint64_t x[4], const uint64_t y[4],
                        const uint64_t c[4]) {
    madd_n25519<MulxArith>(z, x, y, c);
}
void bignum_madd_n25519_alt(uint64_t z[4], const uint64_t x[4], const uint64_t y[4],
                            const uint64_t c[4]) {
    madd_n25519<AltArith>(z, x, y, c);
}

void bignum_neg_p25519(uint64_t z[4], const uint64_t x[4]) {
    const u64 nonzero =
        mask_of(((x[0] | x[1] | x[2] | x[3]) | (0 - (x[0] | x[1] | x[2] | x[3]))) >> 63);
    const uint64_t m[4] = {0xffffffffffffffedull & nonzero, nonzero, nonzero, nonzero};
    uint64_t out[4];
    unsigned char b = 0;
    for (int i = 0; i < 4; ++i) b = sbb(b, m[i], x[i], &out[i]);
    out[3] &= 0x7FFFFFFFFFFFFFFFull;
    std::memcpy(z, out, sizeof out);
}

void edwards25519_encode(uint8_t z[32], const uint64_t p[8]) {
    uint64_t y[4] = {p[4], p[5], p[6], (p[7] & 0x7FFFFFFFFFFFFFFFull) | (p[0] << 63)};
    std::memcpy(z, y, 32);
}

uint64_t edwards25519_decode(uint64_t z[8], const uint8_t c[32]) {
    return decode<MulxArith>(z, c);
}
uint64_t edwards25519_decode_alt(uint64_t z[8], const uint8_t c[32]) {
    return decode<AltArith>(z, c);
}

void edwards25519_scalarmulbase(uint64_t res[8], const uint64_t scalar[4]) {
    scalarmulbase<MulxArith>(res, scalar);
}
void edwards25519_scalarmulbase_alt(uint64_t res[8], const uint64_t scalar[4]) {
    scalarmulbase<AltArith>(res, scalar);
}

void edwards25519_scalarmuldouble(uint64_t res[8], const uint64_t scalar[4],
                                  const uint64_t point[8], const uint64_t bscalar[4]) {
    scalarmuldouble<MulxArith>(res, scalar, point, bscalar);
}
void edwards25519_scalarmuldouble_alt(uint64_t res[8], const uint64_t scalar[4],
                                      const uint64_t point[8], const uint64_t bscalar[4]) {
    scalarmuldouble<AltArith>(res, scalar, point, bscalar);
}

}  // namespace qelvo_lc
