// GHASH implementations. All of them compute in the reflected form (a block read big-endian, bit
// b holding the coefficient of x^(127 - b)), where a 256-bit product T reduces to T * x^-128
// modulo the reflected polynomial by two 64-bit folds; multiplying by the key times x cancels the
// x^-128 (for the carry-less-multiply forms) so products need no final shift.
#include <immintrin.h>

#include <cstring>

#include "ghash_internal.hpp"
#include "internal.hpp"
#include "qelvo_lc/cipher/gcm.hpp"

namespace qelvo_lc {

using namespace cipher_internal;

namespace {

// Folds (r3:r2:r1:r0) into (r3:r2).
inline void fold(uint64_t& r0, uint64_t& r1, uint64_t& r2, uint64_t& r3) {
    // These left shifts carry the bits that the right shifts by 1, 2 and 7 below push out of r0.
    // r1 has to absorb them first, because the next two lines fold r1 itself. r0 and r1 are spent
    // afterwards.
    r1 ^= (r0 << 63) ^ (r0 << 62) ^ (r0 << 57);
    r2 ^= r0 ^ (r0 >> 1) ^ (r0 >> 2) ^ (r0 >> 7) ^ (r1 << 63) ^ (r1 << 62) ^ (r1 << 57);
    r3 ^= r1 ^ (r1 >> 1) ^ (r1 >> 2) ^ (r1 >> 7);
}

}  // namespace

// Carry-less 64x64 product from ordinary multiplications: each part keeps one bit in four, so
// the three zero bits between selected bits absorb every carry.
void gcm_mul64_nohw(uint64_t* out_lo, uint64_t* out_hi, uint64_t a, uint64_t b) {
    using u = unsigned __int128;
    // The masks for a also drop its bits 0 to 3, leaving at most 15 set bits per part. No column
    // then sums more than 15 ones, which fits in four bits; a sixteenth would carry 0b10000 into
    // the next selected bit.
    const uint64_t a0 = a & 0x1111111111111110, a1 = a & 0x2222222222222220;
    const uint64_t a2 = a & 0x4444444444444440, a3 = a & 0x8888888888888880;
    const uint64_t b0 = b & 0x1111111111111111, b1 = b & 0x2222222222222222;
    const uint64_t b2 = b & 0x4444444444444444, b3 = b & 0x8888888888888888;
    // Each sum c_k gathers the part pairs whose indices add to k modulo 4, so a1 * b3 lands in c0.
    // The low bit of every four-bit column is the parity wanted, and the masks with m0 discard the
    // carries above it.
    u c0 = (u(a0) * b0) ^ (u(a1) * b3) ^ (u(a2) * b2) ^ (u(a3) * b1);
    u c1 = (u(a0) * b1) ^ (u(a1) * b0) ^ (u(a2) * b3) ^ (u(a3) * b2);
    u c2 = (u(a0) * b2) ^ (u(a1) * b1) ^ (u(a2) * b0) ^ (u(a3) * b3);
    u c3 = (u(a0) * b3) ^ (u(a1) * b2) ^ (u(a2) * b1) ^ (u(a3) * b0);
    const u m0 = (u(0x1111111111111111) << 64) | 0x1111111111111111;
    u r = (c0 & m0) | (c1 & (m0 << 1)) | (c2 & (m0 << 2)) | (c3 & (m0 << 3));
    // Adds back the four low bits of a left out above. The mask is all ones or zero, so no branch
    // depends on a, and b is widened before the shift so its top bits reach the high half.
    for (int i = 0; i < 4; i++) {
        const uint64_t mask = 0 - ((a >> i) & 1);
        r ^= u(b & mask) << i;
    }
    *out_lo = uint64_t(r);
    *out_hi = uint64_t(r >> 64);
}

// Shifts the key, high word in H[0], left by one bit and folds a bit lost at the top back in
// through the two constants. H = {0x8000000000000000, 0} gives hi = 0xc200000000000000 and lo = 1.
// Only Htable[0] is written, and the other nohw routines read nothing else.
void gcm_init_nohw(u128 Htable[16], const uint64_t H[2]) {
    const uint64_t carry = H[0] >> 63;
    const uint64_t mask = 0 - carry;
    Htable[0].hi = ((H[0] << 1) | (H[1] >> 63)) ^ (mask & 0xc200000000000000);
    Htable[0].lo = (H[1] << 1) ^ carry;
}

namespace {

// Multiplies a1:a0 in place by k using three 64-bit products instead of four. XORing the low and
// high products out of the middle one leaves the two cross terms, which straddle r1 and r2.
inline void mul_nohw(uint64_t& a1, uint64_t& a0, const u128& k) {
    uint64_t l0, l1, h0, h1, m0, m1;
    gcm_mul64_nohw(&l0, &l1, a0, k.lo);
    gcm_mul64_nohw(&h0, &h1, a1, k.hi);
    gcm_mul64_nohw(&m0, &m1, a0 ^ a1, k.lo ^ k.hi);
    m0 ^= l0 ^ h0;
    m1 ^= l1 ^ h1;
    uint64_t r0 = l0, r1 = l1 ^ m0, r2 = h0 ^ m1, r3 = h1;
    fold(r0, r1, r2, r3);
    a0 = r2;
    a1 = r3;
}

}  // namespace

void gcm_gmult_nohw(uint8_t Xi[16], const u128 Htable[16]) {
    uint64_t a1 = load_be64(Xi), a0 = load_be64(Xi + 8);
    mul_nohw(a1, a0, Htable[0]);
    store_be64(Xi, a1);
    store_be64(Xi + 8, a0);
}

// Each block is XORed into the accumulator before the multiplication, so the blocks chain through
// a1:a0 and Xi is written once at the end. A tail shorter than 16 bytes is ignored; callers must
// pad it.
void gcm_ghash_nohw(uint8_t Xi[16], const u128 Htable[16], const uint8_t* inp, size_t len) {
    uint64_t a1 = load_be64(Xi), a0 = load_be64(Xi + 8);
    for (; len >= 16; len -= 16, inp += 16) {
        a1 ^= load_be64(inp);
        a0 ^= load_be64(inp + 8);
        mul_nohw(a1, a0, Htable[0]);
    }
    store_be64(Xi, a1);
    store_be64(Xi + 8, a0);
}

// The 16 multiples of H by 4-bit values (bit 3 of the value is x^0), byte-transposed.
void gcm_init_ssse3(u128 Htable[16], const uint64_t H[2]) {
    uint64_t m[16][2] = {};
    uint64_t hi = H[0], lo = H[1];
    // Stores H at index 8, then H times x, x^2 and x^3 at 4, 2 and 1. A right shift multiplies by
    // x here, and a bit leaving at the bottom is x^128, reduced by XORing 0xe1 into the top byte.
    for (int e = 8; e >= 1; e >>= 1) {
        m[e][0] = hi;
        m[e][1] = lo;
        const uint64_t mask = 0 - (lo & 1);
        lo = (lo >> 1) | (hi << 63);
        hi = (hi >> 1) ^ (mask & 0xe100000000000000);
    }
    // Splits off the highest set bit, for example m[13] = m[5] ^ m[8]. Ascending n guarantees that
    // the smaller entry is ready; m[0] stays zero.
    for (int n = 1; n < 16; n++) {
        for (int e = 8; e >= 1; e >>= 1) {
            if ((n & e) && n != e) {
                m[n][0] = m[n & ~e][0] ^ m[e][0];
                m[n][1] = m[n & ~e][1] ^ m[e][1];
                break;
            }
        }
    }
    uint8_t rows[16][16];
    for (int n = 0; n < 16; n++) {
        uint8_t entry[16];
        store_le64(entry, m[n][1]);
        store_le64(entry + 8, m[n][0]);
        // Row i holds byte i of all 16 multiples, least significant byte first, so one byte
        // shuffle can look up that byte for 16 nibbles at once.
        for (int i = 0; i < 16; i++) rows[i][n] = entry[i];
    }
    std::memcpy(Htable, rows, sizeof(rows));
}

}  // namespace qelvo_lc

#pragma GCC push_options
#pragma GCC target("ssse3")

namespace qelvo_lc {
namespace {

using V = __m128i;

inline V rev_mask() {
    return _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

// Sum over the 16 accumulator bytes of x^(8k) * M[nibble k], as a 256-bit reflected value.
template <int J>
inline void rows(const V* tab, V idx, V& lo, V& hi) {
    if constexpr (J < 16) {
        // The aligned load requires Htable to be 16-byte aligned. Byte k of r is byte J of the
        // multiple chosen by nibble k and belongs at byte k + J + 1 of the 256-bit sum, hence the
        // split between lo and hi. At J = 15 it all falls in hi.
        const V r = _mm_shuffle_epi8(_mm_load_si128(tab + J), idx);
        if constexpr (J < 15) lo = _mm_xor_si128(lo, _mm_slli_si128(r, J + 1));
        hi = _mm_xor_si128(hi, _mm_srli_si128(r, 15 - J));
        rows<J + 1>(tab, idx, lo, hi);
    }
}

inline V mul_ssse3(V xr, const V* tab) {
    const V nib = _mm_set1_epi8(0x0f);
    V wlo = _mm_setzero_si128(), whi = _mm_setzero_si128();
    V vlo = _mm_setzero_si128(), vhi = _mm_setzero_si128();
    // The 16-bit shift drags in bits from the neighbouring byte; the mask removes them and keeps
    // the shuffle indices within 0 to 15.
    rows<0>(tab, _mm_and_si128(_mm_srli_epi16(xr, 4), nib), wlo, whi);
    rows<0>(tab, _mm_and_si128(xr, nib), vlo, vhi);
    // The low nibbles sit four degrees higher: shift that sum right by 4 bits as 256 bits.
    alignas(16) uint64_t w[4], v[4];
    _mm_store_si128(reinterpret_cast<V*>(w), wlo);
    _mm_store_si128(reinterpret_cast<V*>(w + 2), whi);
    _mm_store_si128(reinterpret_cast<V*>(v), vlo);
    _mm_store_si128(reinterpret_cast<V*>(v + 2), vhi);
    // Each word takes the four bits leaving the word above it. Nothing is lost at the bottom,
    // because the one-byte offset in rows leaves byte 0 of the sum zero.
    uint64_t r0 = w[0] ^ (v[0] >> 4) ^ (v[1] << 60);
    uint64_t r1 = w[1] ^ (v[1] >> 4) ^ (v[2] << 60);
    uint64_t r2 = w[2] ^ (v[2] >> 4) ^ (v[3] << 60);
    uint64_t r3 = w[3] ^ (v[3] >> 4);
    fold(r0, r1, r2, r3);
    return _mm_set_epi64x(int64_t(r3), int64_t(r2));
}

}  // namespace

void gcm_gmult_ssse3(uint8_t Xi[16], const u128 Htable[16]) {
    const V* tab = reinterpret_cast<const V*>(Htable);
    V x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const V*>(Xi)), rev_mask());
    x = mul_ssse3(x, tab);
    _mm_storeu_si128(reinterpret_cast<V*>(Xi), _mm_shuffle_epi8(x, rev_mask()));
}

// The accumulator stays byte-reversed across the loop and is reversed back only for the final
// store; the same mask serves both ways.
void gcm_ghash_ssse3(uint8_t Xi[16], const u128 Htable[16], const uint8_t* inp, size_t len) {
    const V* tab = reinterpret_cast<const V*>(Htable);
    const V rev = rev_mask();
    V x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const V*>(Xi)), rev);
    for (; len >= 16; len -= 16, inp += 16) {
        x = _mm_xor_si128(x,
                          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const V*>(inp)), rev));
        x = mul_ssse3(x, tab);
    }
    _mm_storeu_si128(reinterpret_cast<V*>(Xi), _mm_shuffle_epi8(x, rev));
}

}  // namespace qelvo_lc

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("ssse3,pclmul")

namespace qelvo_lc {
namespace ghash_detail {

// Fills the table in groups of three entries per pair of powers. powers must be even and at most
// 8, the size of tw; 8 powers take 12 of the 16 entries.
void clmul_init_table(u128 Htable[16], const uint64_t H[2], int powers) {
    V* tab = reinterpret_cast<V*>(Htable);
    const V h = _mm_set_epi64x(int64_t(H[0]), int64_t(H[1]));
    const V htw = twist(h);
    V p = h;  // H^k, untwisted
    V tw[8];
    tw[0] = htw;
    for (int k = 1; k < powers; k++) {
        // One factor is always the twisted key, so p remains a plain power that can be twisted
        // separately for the table.
        p = clmul_mul(p, htw);
        tw[k] = twist(p);
    }
    for (int pair = 0; pair < powers / 2; pair++) {
        const V a = tw[2 * pair], b = tw[2 * pair + 1];
        _mm_storeu_si128(tab + 3 * pair, a);
        _mm_storeu_si128(tab + 3 * pair + 1, b);
        // Holds the XOR of the two halves of a in the low word and of b in the high word,
        // precomputed for the middle products. For pair 1, H^3 and H^4 sit at entries 3 and 4 and
        // these sums at entry 5.
        _mm_storeu_si128(tab + 3 * pair + 2,
                         _mm_unpacklo_epi64(_mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4e)),
                                            _mm_xor_si128(b, _mm_shuffle_epi32(b, 0x4e))));
    }
}

}  // namespace ghash_detail

using namespace ghash_detail;

void gcm_init_clmul(u128 Htable[16], const uint64_t H[2]) {
    clmul_init_table(Htable, H, 4);
}

void gcm_gmult_clmul(uint8_t Xi[16], const u128 Htable[16]) {
    V x = load_rev(Xi);
    x = clmul_mul(x, _mm_loadu_si128(reinterpret_cast<const V*>(Htable)));
    store_rev(Xi, x);
}

void gcm_ghash_clmul(uint8_t Xi[16], const u128 Htable[16], const uint8_t* inp, size_t len) {
    const V* tab = reinterpret_cast<const V*>(Htable);
    V x = load_rev(Xi);
    for (; len >= 64; len -= 64, inp += 64) x = ghash_blocks<4>(x, tab, inp);
    // At most three whole blocks remain here, so one step of two and one of one cover them: 112
    // bytes run as 64, 32 and 16.
    if (len >= 32) {
        x = ghash_blocks<2>(x, tab, inp);
        len -= 32, inp += 32;
    }
    if (len >= 16) x = ghash_blocks<1>(x, tab, inp);
    store_rev(Xi, x);
}

}  // namespace qelvo_lc

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx,pclmul")

namespace qelvo_lc {

using namespace ghash_detail;

// Eight powers match the 128-byte batches of gcm_ghash_avx. The leading entries equal those of
// gcm_init_clmul, which is why gcm_gmult_avx can hand its table to the clmul routine.
void gcm_init_avx(u128 Htable[16], const uint64_t H[2]) {
    clmul_init_table(Htable, H, 8);
}

void gcm_gmult_avx(uint8_t Xi[16], const u128 Htable[16]) {
    gcm_gmult_clmul(Xi, Htable);
}

void gcm_ghash_avx(uint8_t Xi[16], const u128 Htable[16], const uint8_t* inp, size_t len) {
    const V* tab = reinterpret_cast<const V*>(Htable);
    V x = load_rev(Xi);
    for (; len >= 128; len -= 128, inp += 128) x = ghash_blocks<8>(x, tab, inp);
    // The loop leaves fewer than 128 bytes, so the quotient is 0 to 7 and the rest goes in a
    // single batch. With 200 bytes, 72 remain: four blocks are hashed and the last 8 bytes are
    // ignored.
    switch (len / 16) {
        case 1:
            x = ghash_blocks<1>(x, tab, inp);
            break;
        case 2:
            x = ghash_blocks<2>(x, tab, inp);
            break;
        case 3:
            x = ghash_blocks<3>(x, tab, inp);
            break;
        case 4:
            x = ghash_blocks<4>(x, tab, inp);
            break;
        case 5:
            x = ghash_blocks<5>(x, tab, inp);
            break;
        case 6:
            x = ghash_blocks<6>(x, tab, inp);
            break;
        case 7:
            x = ghash_blocks<7>(x, tab, inp);
            break;
        default:
            break;
    }
    store_rev(Xi, x);
}

}  // namespace qelvo_lc

#pragma GCC pop_options
