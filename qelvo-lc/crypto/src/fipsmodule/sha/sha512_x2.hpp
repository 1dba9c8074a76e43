// SHA-512 rounds and the one- and two-block vector routines, shared by the AVX2 build of
// sha512.cpp and the AVX-512 build of sha512_avx512.cpp: everything here has internal linkage,
// so each file keeps the copy compiled for its own instruction set.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "fipsmodule/sha/constants.hpp"
#include "internal.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/sha.hpp"

namespace qelvo_lc {
namespace {

using sha_constants::kK512;

// The working variables, with b ^ c carried from the previous round (its a ^ b).
struct Sha512State {
    uint64_t a, b, c, d, e, f, g, h, b_xor_c;
};

// An identity the compiler cannot see through: it keeps the additions below in the order
// written instead of regrouping them.
inline __attribute__((always_inline)) uint64_t sha512_keep(uint64_t x) {
    __asm__("" : "+r"(x));
    return x;
}

// One round, with each of the two chains that run from round to round four steps long, where
// a plain sum would make them five and six: the processor then waits on neither. The new e adds
// the halves of ch and then S1 to d + h + W + K, which is ready early. The new a is
// T1 + maj + S0 with T1 = new e - d and maj = (a & (b ^ c)) + (b & c) (the two terms never
// share a bit; b & c is c without the bits of b ^ c): (b & c) - d + new e, then a & (b ^ c),
// then S0. Every step can write a fresh register or one whose value is no longer needed, so few
// copies are made.
inline __attribute__((always_inline)) void sha512_round(Sha512State& s, uint64_t wk) {
    const uint64_t dhw = sha512_keep(s.d + sha512_keep(s.h + wk));
    const uint64_t with_ef = sha512_keep(dhw + (s.e & s.f));
    const uint64_t with_ch = sha512_keep(with_ef + (~s.e & s.g));
    const uint64_t S1 = rotr64(s.e, 14) ^ rotr64(s.e, 18) ^ rotr64(s.e, 41);
    const uint64_t e = sha512_keep(with_ch + S1);
    const uint64_t b_and_c = ~s.b_xor_c & s.c;
    const uint64_t t1_and_bc = sha512_keep(sha512_keep(b_and_c - s.d) + e);
    const uint64_t S0 = rotr64(s.a, 28) ^ rotr64(s.a, 34) ^ rotr64(s.a, 39);
    const uint64_t partial = sha512_keep(t1_and_bc + (s.a & s.b_xor_c));
    s.b_xor_c = s.a ^ s.b;
    s.h = s.g;
    s.g = s.f;
    s.f = s.e;
    s.e = e;
    s.d = s.c;
    s.c = s.b;
    s.b = s.a;
    s.a = partial + S0;
}

inline __attribute__((always_inline)) Sha512State sha512_load(const uint64_t h[8]) {
    return {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[1] ^ h[2]};
}

inline __attribute__((always_inline)) void sha512_add(uint64_t h[8], const Sha512State& s) {
    h[0] += s.a;
    h[1] += s.b;
    h[2] += s.c;
    h[3] += s.d;
    h[4] += s.e;
    h[5] += s.f;
    h[6] += s.g;
    h[7] += s.h;
}

// The 80 rounds over a precomputed W[t] + K[t]. Eight rounds per pass bring the eight working
// variables back to their places; unrolling all 80 would outgrow the decoded-instruction cache.
inline __attribute__((always_inline)) void sha512_rounds(uint64_t h[8], const uint64_t* wk) {
    Sha512State s = sha512_load(h);
#pragma GCC unroll 1
    for (int t = 0; t < 80; t += 8) {
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) sha512_round(s, wk[t + k]);
    }
    sha512_add(h, s);
}

// The schedule's small sigmas on two words: rotr(x, r1) ^ rotr(x, r2) ^ (x >> s).
template <bool kAvx512>
inline __attribute__((always_inline)) __m128i sigma_2x64(__m128i x, int r1, int r2, int s) {
    if constexpr (kAvx512) {
        return _mm_ternarylogic_epi64(_mm_ror_epi64(x, r1), _mm_ror_epi64(x, r2),
                                      _mm_srli_epi64(x, s), 0x96);
    } else {
        const __m128i a = _mm_or_si128(_mm_srli_epi64(x, r1), _mm_slli_epi64(x, 64 - r1));
        const __m128i b = _mm_or_si128(_mm_srli_epi64(x, r2), _mm_slli_epi64(x, 64 - r2));
        return _mm_xor_si128(_mm_xor_si128(a, b), _mm_srli_epi64(x, s));
    }
}

// The message schedule runs two words at a time in 128-bit vectors, interleaved with the scalar
// rounds so that both kinds of execution unit work at once; words stay in registers.
template <bool kAvx512>
inline __attribute__((always_inline)) void sha512x1_blocks(uint64_t h[8], const uint8_t* in,
                                                           std::size_t num) {
    const __m128i swap = _mm_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
    while (num--) {
        __m128i x[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)),
                                    swap);
        Sha512State st = sha512_load(h);
        // Sixteen rounds per pass keep the code small enough for the decoded-instruction cache;
        // the last pass has no schedule words left to compute.
#pragma GCC unroll 1
        for (int r = 0; r < 4; ++r) {
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) {
                const __m128i wk = _mm_add_epi64(
                    x[i],
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK512 + 16 * r + 2 * i)));
                const __m128i w15 = _mm_alignr_epi8(x[(i + 1) & 7], x[i], 8);
                const __m128i w7 = _mm_alignr_epi8(x[(i + 5) & 7], x[(i + 4) & 7], 8);
                const __m128i w2 = x[(i + 7) & 7];
                const __m128i s0 = sigma_2x64<kAvx512>(w15, 1, 8, 7);
                const __m128i s1 = sigma_2x64<kAvx512>(w2, 19, 61, 6);
                x[i] = _mm_add_epi64(_mm_add_epi64(x[i], s0), _mm_add_epi64(w7, s1));
                alignas(16) uint64_t wks[2];
                _mm_store_si128(reinterpret_cast<__m128i*>(wks), wk);
                sha512_round(st, wks[0]);
                sha512_round(st, wks[1]);
            }
        }
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            const __m128i wk = _mm_add_epi64(
                x[i], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK512 + 64 + 2 * i)));
            alignas(16) uint64_t wks[2];
            _mm_store_si128(reinterpret_cast<__m128i*>(wks), wk);
            sha512_round(st, wks[0]);
            sha512_round(st, wks[1]);
        }
        sha512_add(h, st);
        in += 128;
    }
}

template <bool kAvx512>
inline __attribute__((always_inline)) __m256i rotr_4x64(__m256i x, int n) {
    if constexpr (kAvx512)
        return _mm256_ror_epi64(x, n);
    else
        return _mm256_or_si256(_mm256_srli_epi64(x, n), _mm256_slli_epi64(x, 64 - n));
}

// rotr(x, r1) ^ rotr(x, r2) ^ (x >> s), the schedule's small sigmas.
template <bool kAvx512>
inline __attribute__((always_inline)) __m256i sigma(__m256i x, int r1, int r2, int s) {
    if constexpr (kAvx512)
        return _mm256_ternarylogic_epi64(_mm256_ror_epi64(x, r1), _mm256_ror_epi64(x, r2),
                                         _mm256_srli_epi64(x, s), 0x96);
    else
        return _mm256_xor_si256(_mm256_xor_si256(rotr_4x64<false>(x, r1), rotr_4x64<false>(x, r2)),
                                _mm256_srli_epi64(x, s));
}

// The schedule of two blocks at once: vector x[i] holds words 2i and 2i + 1 of the first block
// in its low half and of the second block in its high half.
template <bool kAvx512>
inline __attribute__((always_inline)) void sha512x2_load(__m256i x[8], const uint8_t* in) {
    const __m256i swap = _mm256_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL,
                                           0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 128 + 16 * i));
        x[i] =
            _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), swap);
    }
}

// Two blocks per pass without a set-up pass: the first block's rounds make the pair's schedule
// (vector x[i] holds words 2i and 2i + 1 of the first block in its low half and of the second in
// its high half), each pass making the words the next pass reads; the second block's rounds
// only read. Word t of block j sits at wk[4 * (t / 2) + 2 * j + t % 2].
template <bool kAvx512>
inline __attribute__((always_inline)) void sha512x2_pair(uint64_t h[8], const uint8_t* in,
                                                         uint64_t* wk) {
    __m256i x[8];
    sha512x2_load<kAvx512>(x, in);
    const auto store = [&](int i, int s) {
        const __m256i k = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK512 + 2 * s)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 4 * s), _mm256_add_epi64(x[i], k));
    };
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) store(i, i);
    Sha512State st = sha512_load(h);
#pragma GCC unroll 1
    for (int r = 0; r < 4; ++r) {
        const uint64_t* cur = wk + 32 * r;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            const __m256i w15 = _mm256_alignr_epi8(x[(i + 1) & 7], x[i], 8);
            const __m256i w7 = _mm256_alignr_epi8(x[(i + 5) & 7], x[(i + 4) & 7], 8);
            const __m256i s0 = sigma<kAvx512>(w15, 1, 8, 7);
            const __m256i s1 = sigma<kAvx512>(x[(i + 7) & 7], 19, 61, 6);
            x[i] = _mm256_add_epi64(_mm256_add_epi64(x[i], s0), _mm256_add_epi64(w7, s1));
            store(i, 8 * (r + 1) + i);
            sha512_round(st, cur[4 * i]);
            sha512_round(st, cur[4 * i + 1]);
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        sha512_round(st, wk[128 + 4 * i]);
        sha512_round(st, wk[128 + 4 * i + 1]);
    }
    sha512_add(h, st);
    st = sha512_load(h);
    const uint64_t* p = wk + 2;
#pragma GCC unroll 1
    for (int t = 0; t < 80; t += 8, p += 16) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            sha512_round(st, p[4 * k]);
            sha512_round(st, p[4 * k + 1]);
        }
    }
    sha512_add(h, st);
}

template <bool kAvx512>
inline __attribute__((always_inline)) void sha512x2_pairs(uint64_t h[8], const uint8_t* in,
                                                          std::size_t num) {
    if (num >= 2) {
        alignas(32) uint64_t wk[160];
        for (; num >= 2; num -= 2, in += 256) sha512x2_pair<kAvx512>(h, in, wk);
        OPENSSL_cleanse(wk, sizeof wk);
    }
    if (num != 0) sha512_block_data_order_avx(h, in, num);
}

}  // namespace
}  // namespace qelvo_lc
