// Carry-less-multiply GHASH building blocks, shared by the GHASH routines and the stitched
// AES-GCM routines (inlined into each so they take the caller's instruction set).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "qelvo_lc/cipher/gcm.hpp"

namespace qelvo_lc::ghash_detail {

using V = __m128i;

#define QELVO_CLMUL_INLINE __attribute__((target("ssse3,pclmul"), always_inline)) inline

QELVO_CLMUL_INLINE V rev16() {
    return _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}
QELVO_CLMUL_INLINE V load_rev(const uint8_t* p) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const V*>(p)), rev16());
}
QELVO_CLMUL_INLINE void store_rev(uint8_t* p, V v) {
    _mm_storeu_si128(reinterpret_cast<V*>(p), _mm_shuffle_epi8(v, rev16()));
}

// (hi:lo) * x^-128 modulo the reflected polynomial.
QELVO_CLMUL_INLINE V reduce(V lo, V hi) {
    const V poly = _mm_set_epi64x(0, int64_t(0xc200000000000000));
    V t = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4e), _mm_clmulepi64_si128(lo, poly, 0x00));
    t = _mm_xor_si128(_mm_shuffle_epi32(t, 0x4e), _mm_clmulepi64_si128(t, poly, 0x00));
    return _mm_xor_si128(hi, t);
}

QELVO_CLMUL_INLINE V clmul_mul(V a, V h) {
    V lo = _mm_clmulepi64_si128(a, h, 0x00);
    V hi = _mm_clmulepi64_si128(a, h, 0x11);
    V mid = _mm_clmulepi64_si128(_mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4e)),
                                 _mm_xor_si128(h, _mm_shuffle_epi32(h, 0x4e)), 0x00);
    mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));
    return reduce(_mm_xor_si128(lo, _mm_slli_si128(mid, 8)),
                  _mm_xor_si128(hi, _mm_srli_si128(mid, 8)));
}

// h * x: shift left by one, folding bit 127 back in.
QELVO_CLMUL_INLINE V twist(V h) {
    alignas(16) uint64_t w[2];
    _mm_store_si128(reinterpret_cast<V*>(w), h);
    const uint64_t carry = w[1] >> 63, mask = 0 - carry;
    const uint64_t hi = ((w[1] << 1) | (w[0] >> 63)) ^ (mask & 0xc200000000000000);
    const uint64_t lo = (w[0] << 1) ^ carry;
    return _mm_set_epi64x(int64_t(hi), int64_t(lo));
}

// Accumulator-aware sum of N products: (x ^ B1) * H^N ^ B2 * H^(N-1) ^ ... ^ BN * H, one reduction.
// blocks[i] are already in reflected form.
template <int N>
QELVO_CLMUL_INLINE V ghash_reflected(V x, const V* tab, const V* blocks) {
    V lo = _mm_setzero_si128(), hi = _mm_setzero_si128(), mid = _mm_setzero_si128();
#pragma GCC unroll 16
    for (int i = 0; i < N; i++) {
        const int p = N - i;  // power of H for this block
        const int pair = (p - 1) / 2, within = (p - 1) % 2;
        const V h = _mm_loadu_si128(tab + 3 * pair + within);
        const V k = _mm_loadu_si128(tab + 3 * pair + 2);
        V a = blocks[i];
        if (i == 0) a = _mm_xor_si128(a, x);
        lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, h, 0x00));
        hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, h, 0x11));
        const V ak = _mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4e));
        mid = _mm_xor_si128(
            mid, within ? _mm_clmulepi64_si128(ak, k, 0x10) : _mm_clmulepi64_si128(ak, k, 0x00));
    }
    mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));
    return reduce(_mm_xor_si128(lo, _mm_slli_si128(mid, 8)),
                  _mm_xor_si128(hi, _mm_srli_si128(mid, 8)));
}

template <int N>
QELVO_CLMUL_INLINE V ghash_blocks(V x, const V* tab, const uint8_t* inp) {
    V b[N];
#pragma GCC unroll 16
    for (int i = 0; i < N; i++) b[i] = load_rev(inp + 16 * i);
    return ghash_reflected<N>(x, tab, b);
}

void clmul_init_table(u128 Htable[16], const uint64_t H[2], int powers);

}  // namespace qelvo_lc::ghash_detail
