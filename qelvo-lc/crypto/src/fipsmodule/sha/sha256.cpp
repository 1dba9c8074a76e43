/*
 * Computes SHA-256 and SHA-224, which share one context type, one compression function and one
 * final routine, and differ in starting state and digest length. Blocks of 64 bytes go through
 * sha256_block_data_order, which chooses between scalar code, the SHA instructions and a
 * vectorised message schedule according to the CPU; the routines are meant to be interchangeable.
 * Buffering, bit counting and padding are left to the md32 helpers, which call back through
 * sha256_block. An init function must run first, since it also records in md_len which digest the
 * context is for, and the final call checks that.
 */
#include <immintrin.h>

#include <cstring>

#include "fipsmodule/digest/md32_common.hpp"
#include "fipsmodule/sha/constants.hpp"
#include "qelvo_lc/cpu.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/sha.hpp"

namespace qelvo_lc {

using sha_constants::kK256;

// Portable version with a 16-word circular schedule; h carries the chaining value from one block
// to the next.
void sha256_block_data_order_nohw(uint32_t h[8], const uint8_t* in, std::size_t num) {
    while (num--) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(in + 4 * i);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
#pragma GCC unroll 64
        for (int t = 0; t < 64; ++t) {
            uint32_t wt;
            if (t < 16) {
                wt = w[t];
            } else {
                // x is W[t-15] and y is W[t-2], written as positive offsets modulo 16. At t = 16
                // the new word combines w[0], w[1], w[9] and w[14], then overwrites w[0], which no
                // later round needs.
                const uint32_t x = w[(t + 1) & 15], y = w[(t + 14) & 15];
                const uint32_t s0 = rotr32(x, 7) ^ rotr32(x, 18) ^ (x >> 3);
                const uint32_t s1 = rotr32(y, 17) ^ rotr32(y, 19) ^ (y >> 10);
                wt = w[t & 15] + s0 + w[(t + 9) & 15] + s1;
                w[t & 15] = wt;
            }
            const uint32_t S1 = rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25);
            const uint32_t ch = (e & f) ^ (~e & g);
            // t1 is used twice, added to d for the new e and to S0 + maj for the new a, so it must
            // be taken before the variables shift.
            const uint32_t t1 = hh + S1 + ch + kK256[t] + wt;
            const uint32_t S0 = rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22);
            const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + S0 + maj;
        }
        // Feeding the starting state forward links the blocks and keeps the compression from being
        // run backwards.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
        in += 64;
    }
}

// The SHA instructions expect the state split as ABEF and CDGH instead of in memory order. It is
// rearranged once before the loop and restored once after it, so consecutive blocks pay no extra
// cost.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_block_data_order_hw(uint32_t h[8],
                                                                            const uint8_t* in,
                                                                            std::size_t num) {
    // Swaps bytes within each 32-bit word and keeps the word order, so lane 0 is the earliest
    // word.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
    __m128i state1 =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
    while (num--) {
        const __m128i abef_save = state0, cdgh_save = state1;
        __m128i m[4];
        // Sixteen groups of four rounds; the schedule for group i+1..i+3 is built alongside.
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            __m128i& cur = m[i & 3];
            if (i < 4)
                cur = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)), mask);
            __m128i msg = _mm_add_epi32(
                cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK256 + 4 * i)));
            // Two rounds use the low two lanes of msg and return the new ABEF. The old ABEF, still
            // in state0, now plays the part of CDGH.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            if (i >= 3 && i <= 14) {
                __m128i& next = m[(i + 1) & 3];
                // Adds the W[t-7] terms: the vector made of the last three words of group i - 1
                // and the first of group i. This has to happen before the msg1 step at the end of
                // the pass, which overwrites group i - 1.
                next = _mm_add_epi32(next, _mm_alignr_epi8(cur, m[(i + 3) & 3], 4));
                next = _mm_sha256msg2_epu32(next, cur);
            }
            // Brings the upper two words down for rounds three and four. After those, state0 is
            // ABEF again and state1 CDGH.
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            // Starts group i + 3 in the slot of group i - 1, its W[t-16] words. Group 15 is the
            // last, so i stops at 12 here and at 14 in the step above.
            if (i >= 1 && i <= 12) m[(i + 3) & 3] = _mm_sha256msg1_epu32(m[(i + 3) & 3], cur);
        }
        // The names are back in their original roles after four rounds per group, so each half is
        // added to its own saved copy.
        state0 = _mm_add_epi32(state0, abef_save);
        state1 = _mm_add_epi32(state1, cdgh_save);
        in += 64;
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);     // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);  // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);
    state1 = _mm_alignr_epi8(state1, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), state1);
}

namespace {

// SSE has no 32-bit rotate, so it is built from two shifts. kBits must be from 1 to 31 for both
// shift counts to be valid.
template <int kBits>
inline __attribute__((always_inline)) __m128i rotr_4x32(__m128i x) {
    return _mm_or_si128(_mm_srli_epi32(x, kBits), _mm_slli_epi32(x, 32 - kBits));
}

// The message schedule four words at a time in 128-bit vectors (the last two words of a group
// need the first two, hence the two sigma1 steps), then the scalar rounds over W + K. The
// SSSE3 and AVX routines are this template compiled for each instruction set.
inline __attribute__((always_inline)) void sha256_vector_schedule_blocks(uint32_t h[8],
                                                                         const uint8_t* in,
                                                                         std::size_t num) {
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // Holds W[t] + K[t] for the whole block, which lets the rounds add one value; the alignment is
    // required by _mm_store_si128.
    alignas(16) uint32_t wk[64];
    while (num--) {
        __m128i x[4];
        for (int i = 0; i < 4; ++i) {
            x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)),
                                    swap);
            _mm_store_si128(
                reinterpret_cast<__m128i*>(wk + 4 * i),
                _mm_add_epi32(x[i],
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK256 + 4 * i))));
        }
        for (int t = 16; t < 64; t += 4) {
            // x[0] to x[3] hold the previous 16 words, oldest first. Shifting a pair by one word
            // gives W[t-15] to W[t-12] here and W[t-7] to W[t-4] on the next line.
            const __m128i w15 = _mm_alignr_epi8(x[1], x[0], 4);
            const __m128i w7 = _mm_alignr_epi8(x[3], x[2], 4);
            const __m128i s0 = _mm_xor_si128(_mm_xor_si128(rotr_4x32<7>(w15), rotr_4x32<18>(w15)),
                                             _mm_srli_epi32(w15, 3));
            __m128i w = _mm_add_epi32(_mm_add_epi32(x[0], s0), w7);
            // Only W[t-2] and W[t-1] exist so far, so this pass completes W[t] and W[t+1]. sigma1
            // of a zero lane is zero, which leaves the upper two lanes unchanged.
            const __m128i lo = _mm_srli_si128(x[3], 8);  // W[t-2], W[t-1], 0, 0
            w = _mm_add_epi32(w, _mm_xor_si128(_mm_xor_si128(rotr_4x32<17>(lo), rotr_4x32<19>(lo)),
                                               _mm_srli_epi32(lo, 10)));
            // The two finished words are moved up to complete W[t+2] and W[t+3]. Taking this from
            // w before the previous addition would use unfinished values.
            const __m128i hi = _mm_slli_si128(w, 8);  // 0, 0, W[t], W[t+1]
            w = _mm_add_epi32(w, _mm_xor_si128(_mm_xor_si128(rotr_4x32<17>(hi), rotr_4x32<19>(hi)),
                                               _mm_srli_epi32(hi, 10)));
            // Slides the window by four words, dropping the oldest vector.
            x[0] = x[1];
            x[1] = x[2];
            x[2] = x[3];
            x[3] = w;
            _mm_store_si128(
                reinterpret_cast<__m128i*>(wk + t),
                _mm_add_epi32(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK256 + t))));
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int t = 0; t < 64; ++t) {
            const uint32_t S1 = rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25);
            const uint32_t t1 = hh + S1 + ((e & f) ^ (~e & g)) + wk[t];
            const uint32_t S0 = rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22);
            const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + S0 + maj;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
        in += 64;
    }
    // Wipes the message-derived schedule; this is done once after the last block, as each block
    // overwrites the one before.
    OPENSSL_cleanse(wk, sizeof wk);
}

}  // namespace

__attribute__((target("ssse3"))) void sha256_block_data_order_ssse3(uint32_t h[8],
                                                                    const uint8_t* in,
                                                                    std::size_t num) {
    sha256_vector_schedule_blocks(h, in, num);
}

__attribute__((target("avx"))) void sha256_block_data_order_avx(uint32_t h[8], const uint8_t* in,
                                                                std::size_t num) {
    sha256_vector_schedule_blocks(h, in, num);
}

// Prefers the SHA instructions. Otherwise the vector routines need SSSE3 for their byte shuffle,
// so AVX without it still ends in scalar code. With both, Intel CPUs take the AVX build and others
// the SSSE3 build.
void sha256_block_data_order(uint32_t h[8], const uint8_t* in, std::size_t num) {
    if (cap::has_sha()) {
        sha256_block_data_order_hw(h, in, num);
    } else if (cap::has_avx()) {
        if (!cap::has_ssse3())
            sha256_block_data_order_nohw(h, in, num);
        else if (cap::is_intel())
            sha256_block_data_order_avx(h, in, num);
        else
            sha256_block_data_order_ssse3(h, in, num);
    } else if (cap::has_ssse3()) {
        sha256_block_data_order_ssse3(h, in, num);
    } else {
        sha256_block_data_order_nohw(h, in, num);
    }
}

namespace {
void sha256_block(uint32_t* h, const uint8_t* in, std::size_t num) {
    sha256_block_data_order(h, in, num);
}

// Shared by both digests. The padding is compressed before the length check, so a mismatch returns
// 0 with out unwritten but with the context already consumed.
int sha256_final_impl(uint8_t* out, std::size_t md_len, SHA256_CTX* ctx) {
    crypto_md32_final(sha256_block, ctx->h, ctx->buffer, &ctx->buffered, ctx->bits_lo, ctx->bits_hi,
                      true);
    if (ctx->md_len != md_len) return 0;
    // Whole words only: 28 / 4 = 7 leaves out h[7] for SHA-224, and 32 / 4 = 8 writes them all.
    for (std::size_t i = 0; i < md_len / 4; ++i) store_be32(out + 4 * i, ctx->h[i]);
    return 1;
}

// Restores a state saved on a block boundary. count is in bits and anything not divisible by 512
// is rejected before ctx is touched. Clearing the context leaves the buffer empty, which matches
// such a boundary.
int sha256_from_state(SHA256_CTX* ctx, const uint8_t state[32], uint64_t count, uint32_t md_len) {
    if (count % 512 != 0) return 0;
    std::memset(ctx, 0, sizeof *ctx);
    ctx->md_len = md_len;
    for (int i = 0; i < 8; ++i) ctx->h[i] = load_be32(state + 4 * i);
    ctx->bits_lo = static_cast<uint32_t>(count);
    ctx->bits_hi = static_cast<uint32_t>(count >> 32);
    return 1;
}
}  // namespace

// md_len is set after the memset, which would otherwise clear it and make SHA224_Final fail.
int SHA224_Init(SHA256_CTX* ctx) {
    std::memset(ctx, 0, sizeof *ctx);
    std::memcpy(ctx->h, sha_constants::kIV224, sizeof ctx->h);
    ctx->md_len = 28;
    return 1;
}

int SHA256_Init(SHA256_CTX* ctx) {
    std::memset(ctx, 0, sizeof *ctx);
    std::memcpy(ctx->h, sha_constants::kIV256, sizeof ctx->h);
    ctx->md_len = 32;
    return 1;
}

// Serves SHA-224 too, because absorbing input does not depend on md_len.
int SHA256_Update(SHA256_CTX* ctx, const void* data, std::size_t len) {
    crypto_md32_update(sha256_block, ctx->h, ctx->buffer, &ctx->buffered, &ctx->bits_lo,
                       &ctx->bits_hi, static_cast<const uint8_t*>(data), len);
    return 1;
}
int SHA224_Update(SHA256_CTX* ctx, const void* data, std::size_t len) {
    return SHA256_Update(ctx, data, len);
}

// Returns 0 if the context was set up for SHA-224.
int SHA256_Final(uint8_t out[32], SHA256_CTX* ctx) {
    return sha256_final_impl(out, 32, ctx);
}
int SHA224_Final(uint8_t out[28], SHA256_CTX* ctx) {
    return sha256_final_impl(out, 28, ctx);
}

// Takes all 32 state bytes even for SHA-224: the eighth word is dropped from the digest only, and
// later blocks still depend on it.
int SHA224_Init_from_state(SHA256_CTX* ctx, const uint8_t state[32], uint64_t count) {
    return sha256_from_state(ctx, state, count, 28);
}
int SHA256_Init_from_state(SHA256_CTX* ctx, const uint8_t state[32], uint64_t count) {
    return sha256_from_state(ctx, state, count, 32);
}

// Reads the running state without padding, so hashing can go on afterwards. It fails while a
// partial block is pending: after 100 bytes the count is 800 bits, and 800 % 512 = 288. After 128
// bytes it is 1024 and the export succeeds.
int SHA256_get_state(SHA256_CTX* ctx, uint8_t out_state[32], uint64_t* out_count) {
    if (ctx->bits_lo % 512 != 0) return 0;
    for (int i = 0; i < 8; ++i) store_be32(out_state + 4 * i, ctx->h[i]);
    *out_count = (uint64_t{ctx->bits_hi} << 32) | ctx->bits_lo;
    return 1;
}
int SHA224_get_state(SHA256_CTX* ctx, uint8_t out_state[32], uint64_t* out_count) {
    return SHA256_get_state(ctx, out_state, out_count);
}

// The results of the three calls are not checked: init and update return 1 on every path, and the
// final's length check matches because SHA256_Init has just set 32. The context is wiped since it
// holds message data and state.
uint8_t* SHA256(const uint8_t* data, std::size_t len, uint8_t out[32]) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data, len);
    SHA256_Final(out, &ctx);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return out;
}

}  // namespace qelvo_lc
