// Curve25519 point arithmetic shared by the routines and by the table generator: curve
// constants, Edwards point forms and their formulas (twisted Edwards, a = -1), constant-time
// table selection. Templates over the word arithmetic of curve25519_field.hpp.
#pragma once

#include "curve25519_field.hpp"

namespace qelvo_lc::curve25519_field {

// d = -121665/121666, 2d, and sqrt(-1) = 2^((p-1)/4), all mod p.
inline constexpr Fe kD{
    {0x75eb4dca135978a3ull, 0x00700a4d4141d8abull, 0x8cc740797779e898ull, 0x52036cee2b6ffe73ull}};
inline constexpr Fe kD2{
    {0xebd69b9426b2f159ull, 0x00e0149a8283b156ull, 0x198e80f2eef3d130ull, 0x2406d9dc56dffce7ull}};
inline constexpr Fe kSqrtM1{
    {0xc4ee1b274a0ea0b0ull, 0x2f431806ad2fe478ull, 0x2b4d00993dfbd7a7ull, 0x2b8324804fc1df0bull}};
inline constexpr Fe kP{
    {0xffffffffffffffedull, 0xffffffffffffffffull, 0xffffffffffffffffull, 0x7fffffffffffffffull}};
// The base point B of Ed25519 (y = 4/5, x even).
inline constexpr Fe kBaseX{
    {0xc9562d608f25d51aull, 0x692cc7609525a7b2ull, 0xc0a4e231fdd6dc5cull, 0x216936d3cd6e53feull}};
inline constexpr Fe kBaseY{
    {0x6666666666666658ull, 0x6666666666666666ull, 0x6666666666666666ull, 0x6666666666666666ull}};

// Extended (X : Y : Z : T), T = XY/Z; projective forms leave T unused.
struct Ext {
    Fe X, Y, Z, T;
};
// Precomputed affine (y - x, y + x, 2d * x * y).
struct Pre {
    Fe ym, yp, kt;
};

inline Ext ext_neutral() {
    return Ext{fe_zero(), fe_one(), fe_one(), fe_zero()};
}
inline Pre pre_neutral() {
    return Pre{fe_one(), fe_one(), fe_zero()};
}

inline Pre pre_load(const uint64_t w[12]) {
    return Pre{fe_load(w), fe_load(w + 4), fe_load(w + 8)};
}

// Doubling of a projective point; `with_t` also produces T.
template <class A>
inline Ext ed_double(const Ext& p, bool with_t) {
    const Fe s = fe_add<A>(p.X, p.Y);
    const Fe zz = fe_sqr<A>(p.Z);
    const Fe xx = fe_sqr<A>(p.X);
    const Fe yy = fe_sqr<A>(p.Y);
    const Fe z2 = fe_add<A>(zz, zz);
    const Fe ss = fe_sqr<A>(s);
    const Fe a = fe_add<A>(xx, yy);
    const Fe d = fe_sub<A>(xx, yy);
    const Fe c = fe_add<A>(z2, d);
    const Fe e = fe_sub<A>(a, ss);
    Ext r;
    r.Y = fe_mul<A>(a, d);
    r.Z = fe_mul<A>(d, c);
    r.T = with_t ? fe_mul<A>(a, e) : fe_zero();
    r.X = fe_mul<A>(c, e);
    return r;
}

// Extended + extended.
template <class A>
inline Ext ed_add(const Ext& p, const Ext& q) {
    const Fe t = fe_mul<A>(p.T, q.T);
    const Fe a = fe_sub<A>(p.Y, p.X);
    const Fe b = fe_sub<A>(q.Y, q.X);
    const Fe c = fe_add<A>(p.X, p.Y);
    const Fe e = fe_add<A>(q.X, q.Y);
    const Fe z = fe_add<A>(q.Z, q.Z);
    const Fe A1 = fe_mul<A>(a, b);
    const Fe V = fe_mul<A>(c, e);
    const Fe C = fe_mul<A>(t, kD2);
    const Fe D = fe_mul<A>(p.Z, z);
    const Fe E = fe_sub<A>(V, A1);
    const Fe H = fe_add<A>(A1, V);
    const Fe F = fe_sub<A>(D, C);
    const Fe G = fe_add<A>(C, D);
    return Ext{fe_mul<A>(E, F), fe_mul<A>(H, G), fe_mul<A>(F, G), fe_mul<A>(E, H)};
}

// Extended + precomputed affine.
template <class A>
inline Ext ed_madd(const Ext& p, const Pre& q) {
    const Fe z = fe_add<A>(p.Z, p.Z);
    const Fe a = fe_sub<A>(p.Y, p.X);
    const Fe c = fe_add<A>(p.X, p.Y);
    const Fe C = fe_mul<A>(p.T, q.kt);
    const Fe A1 = fe_mul<A>(a, q.ym);
    const Fe V = fe_mul<A>(c, q.yp);
    const Fe F = fe_sub<A>(z, C);
    const Fe G = fe_add<A>(z, C);
    const Fe E = fe_sub<A>(V, A1);
    const Fe H = fe_add<A>(A1, V);
    return Ext{fe_mul<A>(F, E), fe_mul<A>(G, H), fe_mul<A>(F, G), fe_mul<A>(E, H)};
}

// Entry `magnitude` (1 to 8; 0 gives the neutral entry) of an 8-entry block, reading every entry.
inline Pre pre_select(const uint64_t* block, u64 magnitude) {
    Pre r = pre_neutral();
    for (u64 j = 1; j <= 8; ++j) {
        const Pre e = pre_load(block + (j - 1) * 12);
        const u64 x = magnitude ^ j;
        const u64 m = mask_of(((x | (0 - x)) >> 63) ^ 1);
        fe_cmov(r.ym, e.ym, m);
        fe_cmov(r.yp, e.yp, m);
        fe_cmov(r.kt, e.kt, m);
    }
    return r;
}

// Negates a precomputed entry under the mask: swap the first two, third to p - third (a zero
// third element stays zero so the neutral entry remains canonical).
template <class A>
inline void pre_cneg(Pre& e, u64 neg) {
    fe_cswap(e.ym, e.yp, neg);
    Fe negkt = fe_reduce<A>(fe_sub<A>(kP, e.kt));
    fe_cmov(e.kt, negkt, neg);
}

}  // namespace qelvo_lc::curve25519_field
