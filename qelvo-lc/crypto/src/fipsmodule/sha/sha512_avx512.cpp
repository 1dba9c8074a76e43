// The SHA-512 routines built with AVX-512: the one-block routine with AVX-512 rotations and
// three-way XORs in its schedule, and the four-block routine. This file alone is built with
// AVX-512 enabled; it runs only when the capability words report it.
// GCC 12 warns that the 512-bit shift and rotate intrinsics read an undefined vector: it is the
// pass-through operand of an unmasked instruction, never read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "fipsmodule/sha/sha512_x2.hpp"

namespace qelvo_lc {
namespace {

// Four blocks share one 512-bit message schedule: 128-bit lane j of x[i] holds words 2i and
// 2i + 1 of block j. Each step stores W + K of two words for all four blocks with one store, so
// word t of block j sits at wk[8 * (t / 2) + 2 * j + t % 2].
inline __attribute__((always_inline)) void sha512x4_load(__m512i x[8], const uint8_t* in) {
    // Byte order is swapped in 256-bit halves: a 512-bit byte shuffle would need AVX-512BW.
    const __m256i swap = _mm256_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL,
                                           0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
    const auto pair = [&](const uint8_t* p) {
        return _mm256_shuffle_epi8(
            _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 128)), 1),
            swap);
    };
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        x[i] = _mm512_inserti64x4(_mm512_castsi256_si512(pair(in + 16 * i)),
                                  pair(in + 256 + 16 * i), 1);
}

inline __attribute__((always_inline)) void sha512x4_store(uint64_t* wk, const __m512i& x, int s) {
    const __m512i k =
        _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kK512 + 2 * s)));
    _mm512_store_si512(reinterpret_cast<__m512i*>(wk + 8 * s), _mm512_add_epi64(x, k));
}

// In each 128-bit lane, the high word of `lo` and the low word of `hi` (a byte alignment
// without AVX-512BW).
inline __attribute__((always_inline)) __m512i sha512x4_middle(__m512i lo, __m512i hi) {
    return _mm512_castpd_si512(
        _mm512_shuffle_pd(_mm512_castsi512_pd(lo), _mm512_castsi512_pd(hi), 0x55));
}

// Words sixteen further on, in place: x[i] holds words w and w + 1, the result w + 16, w + 17.
inline __attribute__((always_inline)) void sha512x4_next(__m512i x[8], int i) {
    const __m512i w15 = sha512x4_middle(x[i], x[(i + 1) & 7]);
    const __m512i w7 = sha512x4_middle(x[(i + 4) & 7], x[(i + 5) & 7]);
    const __m512i w2 = x[(i + 7) & 7];
    const __m512i s0 = _mm512_ternarylogic_epi64(_mm512_ror_epi64(w15, 1), _mm512_ror_epi64(w15, 8),
                                                 _mm512_srli_epi64(w15, 7), 0x96);
    const __m512i s1 = _mm512_ternarylogic_epi64(_mm512_ror_epi64(w2, 19), _mm512_ror_epi64(w2, 61),
                                                 _mm512_srli_epi64(w2, 6), 0x96);
    x[i] = _mm512_add_epi64(_mm512_add_epi64(x[i], s0), _mm512_add_epi64(w7, s1));
}

// The first block's rounds carry the whole schedule of the four, each pass making the words the
// next pass reads, so no store is read soon after it is written; the other three blocks' rounds
// only read. Passes are rolled to keep the code in the decoded-instruction cache.
inline __attribute__((always_inline)) void sha512x4_quad(uint64_t h[8], const uint8_t* in,
                                                         uint64_t* wk) {
    __m512i x[8];
    sha512x4_load(x, in);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) sha512x4_store(wk, x[i], i);
    Sha512State st = sha512_load(h);
#pragma GCC unroll 1
    for (int r = 0; r < 4; ++r) {
        const uint64_t* cur = wk + 64 * r;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            sha512x4_next(x, i);
            sha512x4_store(wk, x[i], 8 * (r + 1) + i);
            sha512_round(st, cur[8 * i]);
            sha512_round(st, cur[8 * i + 1]);
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        sha512_round(st, wk[256 + 8 * i]);
        sha512_round(st, wk[256 + 8 * i + 1]);
    }
    sha512_add(h, st);
#pragma GCC unroll 1
    for (int j = 1; j < 4; ++j) {
        Sha512State s = sha512_load(h);
        const uint64_t* p = wk + 2 * j;
#pragma GCC unroll 1
        for (int t = 0; t < 80; t += 8, p += 32) {
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
                sha512_round(s, p[8 * k]);
                sha512_round(s, p[8 * k + 1]);
            }
        }
        sha512_add(h, s);
    }
}

}  // namespace

__attribute__((optimize("no-tree-slp-vectorize"))) void sha512_block_data_order_avx512(
    uint64_t h[8], const uint8_t* in, std::size_t num) {
    if (num >= 4) {
        alignas(64) uint64_t wk[320];
        for (; num >= 4; num -= 4, in += 512) sha512x4_quad(h, in, wk);
        OPENSSL_cleanse(wk, sizeof wk);
    }
    if (num != 0) sha512x1_blocks<true>(h, in, num);
}

__attribute__((optimize("no-tree-slp-vectorize"))) void sha512_block_data_order_avx512_1(
    uint64_t h[8], const uint8_t* in, std::size_t num) {
    sha512x1_blocks<true>(h, in, num);
}

}  // namespace qelvo_lc
