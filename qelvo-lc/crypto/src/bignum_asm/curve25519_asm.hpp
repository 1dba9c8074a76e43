// Curve25519 arithmetic routines: the X25519 ladder and fixed-base multiplication, Ed25519's
// scalar arithmetic modulo L, point encoding, and the Edwards25519 scalar multiplications.
// Each multiplying routine has a plain twin (MULX/ADX) and an `_alt` twin (MUL/ADC) with
// bit-identical results; callers choose with `curve25519_field::use_mulx()`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelvo_lc {

// X25519 of the scalar (clamped by construction) and the u-coordinate (bit 255 ignored).
void curve25519_x25519(uint64_t res[4], const uint64_t scalar[4], const uint64_t point[4]);
void curve25519_x25519_alt(uint64_t res[4], const uint64_t scalar[4], const uint64_t point[4]);
void curve25519_x25519_byte(uint8_t res[32], const uint8_t scalar[32], const uint8_t point[32]);
void curve25519_x25519_byte_alt(uint8_t res[32], const uint8_t scalar[32], const uint8_t point[32]);

// X25519 of the scalar with the base point u = 9.
void curve25519_x25519base(uint64_t res[4], const uint64_t scalar[4]);
void curve25519_x25519base_alt(uint64_t res[4], const uint64_t scalar[4]);
void curve25519_x25519base_byte(uint8_t res[32], const uint8_t scalar[32]);
void curve25519_x25519base_byte_alt(uint8_t res[32], const uint8_t scalar[32]);

// Arithmetic modulo the group order L and negation modulo p.
void bignum_mod_n25519(uint64_t z[4], uint64_t k, const uint64_t* x);
void bignum_madd_n25519(uint64_t z[4], const uint64_t x[4], const uint64_t y[4],
                        const uint64_t c[4]);
void bignum_madd_n25519_alt(uint64_t z[4], const uint64_t x[4], const uint64_t y[4],
                            const uint64_t c[4]);
void bignum_neg_p25519(uint64_t z[4], const uint64_t x[4]);

// Point encoding; the decoder returns 0 on success and 1 for an encoding it refuses.
void edwards25519_encode(uint8_t z[32], const uint64_t p[8]);
uint64_t edwards25519_decode(uint64_t z[8], const uint8_t c[32]);
uint64_t edwards25519_decode_alt(uint64_t z[8], const uint8_t c[32]);

// (n mod L) * B, affine and fully reduced.
void edwards25519_scalarmulbase(uint64_t res[8], const uint64_t scalar[4]);
void edwards25519_scalarmulbase_alt(uint64_t res[8], const uint64_t scalar[4]);

// n * P + m * B for a point P on the curve, affine and fully reduced.
void edwards25519_scalarmuldouble(uint64_t res[8], const uint64_t scalar[4],
                                  const uint64_t point[8], const uint64_t bscalar[4]);
void edwards25519_scalarmuldouble_alt(uint64_t res[8], const uint64_t scalar[4],
                                      const uint64_t point[8], const uint64_t bscalar[4]);

// The base-point tables: window w (0 to 63) holds j * 16^w * B for j = 1 to 8 as the canonical
// field elements (y - x, y + x, 2d * x * y), twelve words an entry.
inline constexpr std::size_t kEdwards25519Windows = 64;
extern const uint64_t edwards25519_base_table[kEdwards25519Windows * 8 * 12];
// 2^251 * B, 2^254 * B and (2^254 + 8) * B as (x, y, x * y), canonical.
extern const uint64_t edwards25519_2p251_b[12];
extern const uint64_t edwards25519_2p254_b[12];
extern const uint64_t edwards25519_2p254_8_b[12];

}  // namespace qelvo_lc
