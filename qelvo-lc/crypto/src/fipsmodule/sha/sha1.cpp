/*
 * Computes SHA-1 with several interchangeable block routines: plain scalar code, one on the SHA
 * instructions, and a vectorised message schedule compiled for three instruction sets.
 * sha1_block_data_order picks one from the CPU's features on each call, and all of them update the
 * same five-word state from 64-byte blocks. The streaming functions leave buffering and bit
 * counting to the shared md32 helpers, which are given sha1_block as the compression callback. A
 * context must be set up by SHA1_Init or SHA1_Init_from_state before use, and its state can be
 * exported only on a block boundary.
 */
#include <immintrin.h>

#include <cstring>

#include "fipsmodule/digest/md32_common.hpp"
#include "qelvo_lc/cpu.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/sha.hpp"

namespace qelvo_lc {

// The fallback that needs no CPU feature. It keeps just the last 16 schedule words, replacing the
// oldest as each new one is made.
void sha1_block_data_order_nohw(uint32_t h[5], const uint8_t* in, std::size_t num) {
    while (num--) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(in + 4 * i);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
#pragma GCC unroll 80
        for (int t = 0; t < 80; ++t) {
            uint32_t wt;
            if (t < 16) {
                wt = w[t];
            } else {
                // Modulo 16 the offsets 13, 8 and 2 mean t-3, t-8 and t-14, and t itself still
                // holds the word from t-16. At t = 16 the inputs are w[13], w[8], w[2] and w[0].
                wt = rotl32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
                w[t & 15] = wt;
            }
            uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            // tmp needs the old values of a to f's inputs, so it is computed before the variables
            // shift down.
            const uint32_t tmp = rotl32(a, 5) + f + e + k + wt;
            e = d;
            d = c;
            c = rotl32(b, 30);
            b = a;
            a = tmp;
        }
        // Adding the block's starting state back in makes the compression one-way and chains it to
        // the next block.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        in += 64;
    }
}

// The instructions want a in the highest lane and d in the lowest, so the state is reversed on
// load and again on store (shuffle 0x1B). e travels separately in the top lane of its own vector.
__attribute__((target("sha,sse4.1,ssse3"))) void sha1_block_data_order_hw(uint32_t h[5],
                                                                          const uint8_t* in,
                                                                          std::size_t num) {
    // Reverses all 16 bytes: this makes each word big-endian and also puts the first word in the
    // top lane, to match the state layout.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
    // The low lanes must be zero because the first group adds its message words directly to this
    // vector.
    __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    while (num--) {
        const __m128i abcd_save = abcd, e0_save = e0;
        __m128i m[4], e1 = _mm_setzero_si128();
        // Twenty groups of four rounds; the message schedule runs three groups ahead.
#pragma GCC unroll 20
        for (int i = 0; i < 20; ++i) {
            __m128i& cur = m[i & 3];
            if (i < 4)
                cur = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)), mask);
            // e0 and e1 swap roles every group: one feeds the current four rounds while the other
            // saves abcd, whose top lane yields the e of the next group.
            __m128i& e_in = (i & 1) ? e1 : e0;
            __m128i& e_out = (i & 1) ? e0 : e1;
            // Group 0 already has the true e, so it is simply added. Later groups hold an earlier
            // a, which sha1nexte rotates by 30 before adding the message.
            if (i == 0)
                e0 = _mm_add_epi32(e0, cur);
            else
                e_in = _mm_sha1nexte_epu32(e_in, cur);
            e_out = abcd;
            // Last of the three schedule steps. The bounds stop each step at group 19, the final
            // one: this builds group i + 1, so i ends at 18, while the steps for i + 2 and i + 3
            // end at 17 and 16.
            if (i >= 3 && i <= 18) m[(i + 1) & 3] = _mm_sha1msg2_epu32(m[(i + 1) & 3], cur);
            switch (i / 5) {
                case 0:
                    abcd = _mm_sha1rnds4_epu32(abcd, e_in, 0);
                    break;
                case 1:
                    abcd = _mm_sha1rnds4_epu32(abcd, e_in, 1);
                    break;
                case 2:
                    abcd = _mm_sha1rnds4_epu32(abcd, e_in, 2);
                    break;
                default:
                    abcd = _mm_sha1rnds4_epu32(abcd, e_in, 3);
                    break;
            }
            if (i >= 1 && i <= 16) m[(i + 3) & 3] = _mm_sha1msg1_epu32(m[(i + 3) & 3], cur);
            if (i >= 2 && i <= 17) m[(i + 2) & 3] = _mm_xor_si128(m[(i + 2) & 3], cur);
        }
        // After group 19 e0 holds the abcd from before that group, so one more sha1nexte both
        // derives the final e and adds the saved one.
        e0 = _mm_sha1nexte_epu32(e0, e0_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
        in += 64;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
    h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

namespace {

inline __attribute__((always_inline)) __m128i rotl1_4x32(__m128i x) {
    return _mm_or_si128(_mm_slli_epi32(x, 1), _mm_srli_epi32(x, 31));
}

// The message schedule four words at a time in 128-bit vectors (the fourth word of a group
// needs the first, fixed up afterwards), then the scalar rounds over W + K. The SSSE3, AVX and
// AVX2 routines are this template compiled for each instruction set.
inline __attribute__((always_inline)) void sha1_vector_schedule_blocks(uint32_t h[5],
                                                                       const uint8_t* in,
                                                                       std::size_t num) {
    // Each constant serves 20 rounds. Since 20 is a multiple of 4, a group of four words never
    // spans two constants, and t / 20 holds for the whole vector.
    static constexpr uint32_t kK[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    alignas(16) uint32_t wk[80];
    while (num--) {
        __m128i x[4];
        for (int i = 0; i < 4; ++i) {
            x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)),
                                    swap);
            _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * i),
                            _mm_add_epi32(x[i], _mm_set1_epi32(static_cast<int>(kK[0]))));
        }
        for (int t = 16; t < 80; t += 4) {
            // W[t..t+3] = rotl1(W[t-3..] ^ W[t-8..] ^ W[t-14..] ^ W[t-16..]); lane 3 of the
            // first term would be W[t] itself, so it enters as 0 and is added after.
            const __m128i w3 = _mm_srli_si128(x[3], 4);
            const __m128i w8 = x[2];
            // Joins the two oldest vectors so that lane 0 is W[t-14].
            const __m128i w14 = _mm_alignr_epi8(x[1], x[0], 8);
            const __m128i pre = _mm_xor_si128(_mm_xor_si128(w3, w8), _mm_xor_si128(w14, x[0]));
            __m128i w = rotl1_4x32(pre);
            // Moves lane 0 of pre into lane 3. The missing term is rotl1(W[t]), and W[t] is itself
            // rotl1(pre[0]), so a rotation by 2 supplies it.
            const __m128i fix = _mm_slli_si128(pre, 12);
            w = _mm_xor_si128(w, _mm_or_si128(_mm_slli_epi32(fix, 2), _mm_srli_epi32(fix, 30)));
            x[0] = x[1];
            x[1] = x[2];
            x[2] = x[3];
            x[3] = w;
            _mm_store_si128(reinterpret_cast<__m128i*>(wk + t),
                            _mm_add_epi32(w, _mm_set1_epi32(static_cast<int>(kK[t / 20]))));
        }
        // The round constants are already inside wk, so these rounds add a single table word.
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; ++t) {
            uint32_t f;
            if (t < 20)
                f = (b & c) | (~b & d);
            else if (t < 40 || t >= 60)
                f = b ^ c ^ d;
            else
                f = (b & c) | (b & d) | (c & d);
            const uint32_t tmp = rotl32(a, 5) + f + e + wk[t];
            e = d;
            d = c;
            c = rotl32(b, 30);
            b = a;
            a = tmp;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        in += 64;
    }
    // The schedule is derived from the message, so it is wiped once all blocks are done.
    OPENSSL_cleanse(wk, sizeof wk);
}

}  // namespace

__attribute__((target("ssse3"))) void sha1_block_data_order_ssse3(uint32_t h[5], const uint8_t* in,
                                                                  std::size_t num) {
    sha1_vector_schedule_blocks(h, in, num);
}

__attribute__((target("avx"))) void sha1_block_data_order_avx(uint32_t h[5], const uint8_t* in,
                                                              std::size_t num) {
    sha1_vector_schedule_blocks(h, in, num);
}

__attribute__((target("avx2,bmi,bmi2"))) void sha1_block_data_order_avx2(uint32_t h[5],
                                                                         const uint8_t* in,
                                                                         std::size_t num) {
    sha1_vector_schedule_blocks(h, in, num);
}

// Tries the fastest option first. Both the SHA and the vector routines use the SSSE3 byte shuffle,
// so a CPU that lacks it falls back to scalar code even if a later extension is reported. With AVX
// but not the AVX2 and BMI set, Intel CPUs get the AVX build and others the SSSE3 one.
void sha1_block_data_order(uint32_t h[5], const uint8_t* in, std::size_t num) {
    const bool ssse3 = cap::has_ssse3();
    if (cap::has_sha()) {
        if (ssse3)
            sha1_block_data_order_hw(h, in, num);
        else
            sha1_block_data_order_nohw(h, in, num);
    } else if (cap::has_avx2() && cap::has_bmi2() && cap::has_bmi1()) {
        if (ssse3)
            sha1_block_data_order_avx2(h, in, num);
        else
            sha1_block_data_order_nohw(h, in, num);
    } else if (cap::has_avx()) {
        if (!ssse3)
            sha1_block_data_order_nohw(h, in, num);
        else if (cap::is_intel())
            sha1_block_data_order_avx(h, in, num);
        else
            sha1_block_data_order_ssse3(h, in, num);
    } else if (ssse3) {
        sha1_block_data_order_ssse3(h, in, num);
    } else {
        sha1_block_data_order_nohw(h, in, num);
    }
}

namespace {
void sha1_block(uint32_t* h, const uint8_t* in, std::size_t num) {
    sha1_block_data_order(h, in, num);
}
}  // namespace

// Clearing the whole context also resets the buffer and the bit count, so a used context can be
// started again.
int SHA1_Init(SHA1_CTX* ctx) {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->h[0] = 0x67452301;
    ctx->h[1] = 0xEFCDAB89;
    ctx->h[2] = 0x98BADCFE;
    ctx->h[3] = 0x10325476;
    ctx->h[4] = 0xC3D2E1F0;
    return 1;
}

int SHA1_Update(SHA1_CTX* ctx, const void* data, std::size_t len) {
    crypto_md32_update(sha1_block, ctx->h, ctx->buffer, &ctx->buffered, &ctx->bits_lo,
                       &ctx->bits_hi, static_cast<const uint8_t*>(data), len);
    return 1;
}

// The helper has to run first: it compresses the last padded data into h, which is then written
// out big-endian.
int SHA1_Final(uint8_t out[20], SHA1_CTX* ctx) {
    crypto_md32_final(sha1_block, ctx->h, ctx->buffer, &ctx->buffered, ctx->bits_lo, ctx->bits_hi,
                      true);
    for (int i = 0; i < 5; ++i) store_be32(out + 4 * i, ctx->h[i]);
    return 1;
}

// Resumes from a saved state. count is in bits and must be a multiple of 512, because the state
// alone cannot describe a partly filled block; 1024 means two blocks were already hashed.
int SHA1_Init_from_state(SHA1_CTX* ctx, const uint8_t state[20], uint64_t count) {
    if (count % 512 != 0) return 0;
    std::memset(ctx, 0, sizeof *ctx);
    for (int i = 0; i < 5; ++i) ctx->h[i] = load_be32(state + 4 * i);
    ctx->bits_lo = static_cast<uint32_t>(count);
    ctx->bits_hi = static_cast<uint32_t>(count >> 32);
    return 1;
}

int SHA1_get_state(SHA1_CTX* ctx, uint8_t out_state[20], uint64_t* out_count) {
    // 512 divides 2^32, so the low word alone shows whether the count is on a block boundary.
    if (ctx->bits_lo % 512 != 0) return 0;
    for (int i = 0; i < 5; ++i) store_be32(out_state + 4 * i, ctx->h[i]);
    *out_count = (uint64_t{ctx->bits_hi} << 32) | ctx->bits_lo;
    return 1;
}

}  // namespace qelvo_lc
