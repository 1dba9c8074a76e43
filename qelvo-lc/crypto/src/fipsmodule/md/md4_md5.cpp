/*
 * Computes MD4 and MD5 over streamed input. Init sets the four chaining words; Update and Final
 * hand the matching block function to the shared crypto_md32 helpers, along with the partial-block
 * buffer and the bit count held in the context. The block functions touch nothing but the chaining
 * words, and Final writes those out in little-endian order. MD5 can also export its chaining words
 * at a block boundary and start a new context from them.
 */
#include <cstring>

#include "fipsmodule/digest/md32_common.hpp"
#include "fipsmodule/sha/constants.hpp"
#include "qelvo_lc/sha.hpp"

namespace qelvo_lc {

namespace {

// Serves both hashes, since MD4 and MD5 start from the same four words. The memset also zeroes the
// buffered count and the bit count, so it must come before the words are set.
void md_init(MD4_CTX* ctx) {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->h[0] = 0x67452301;
    ctx->h[1] = 0xEFCDAB89;
    ctx->h[2] = 0x98BADCFE;
    ctx->h[3] = 0x10325476;
}

void md_final_out(uint8_t out[16], const MD4_CTX* ctx) {
    for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, ctx->h[i]);
}

}  // namespace

// Folds num consecutive 64-byte blocks into h; with num zero, h stays as it was.
void md4_block_data_order(uint32_t h[4], const uint8_t* in, std::size_t num) {
    static constexpr int kR2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static constexpr int kR3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    static constexpr int kS1[4] = {3, 7, 11, 19}, kS2[4] = {3, 5, 9, 13}, kS3[4] = {3, 9, 11, 15};
    while (num--) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = load_le32(in + 4 * i);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
#pragma GCC unroll 48
        for (int i = 0; i < 48; ++i) {
            uint32_t f, k;
            int s;
            if (i < 16) {
                f = (b & c) | (~b & d);
                k = x[i];
                s = kS1[i & 3];
            } else if (i < 32) {
                f = (b & c) | (b & d) | (c & d);
                // The round constant is added to the message word here so that one rotate line
                // serves all three rounds. Step 17 reads x[kR2[1]], which is x[4].
                k = x[kR2[i - 16]] + 0x5A827999;
                s = kS2[i & 3];
            } else {
                f = b ^ c ^ d;
                k = x[kR3[i - 32]] + 0x6ED9EBA1;
                s = kS3[i & 3];
            }
            const uint32_t t = rotl32(a + f + k, s);
            // The four words change roles at each step instead of the code being written out four
            // ways; after 48 steps, a multiple of four, they are back in their own places for the
            // additions to h.
            a = d;
            d = c;
            c = b;
            b = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        in += 64;
    }
}

void md5_block_asm_data_order(uint32_t h[4], const uint8_t* in, std::size_t num) {
    static constexpr int kS[4][4] = {
        {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    while (num--) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = load_le32(in + 4 * i);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
#pragma GCC unroll 64
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            if (i < 16) {
                // Same value as (b & c) | (~b & d) with one operation fewer: where a bit of b is
                // set the result is c, otherwise d.
                f = d ^ (b & (c ^ d));
                g = i;
            } else if (i < 32) {
                f = c ^ (d & (b ^ c));
                // Computes the word order instead of using a table: step 16 gives 81 & 15 = 1 and
                // step 17 gives 86 & 15 = 6.
                g = (5 * i + 1) & 15;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) & 15;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) & 15;
            }
            // Unlike the MD4 step, b is added after the rotation.
            const uint32_t t =
                b + rotl32(a + f + sha_constants::kMD5T[i] + x[g], kS[i / 16][i & 3]);
            a = d;
            d = c;
            c = b;
            b = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        in += 64;
    }
}

int MD4_Init(MD4_CTX* ctx) {
    md_init(ctx);
    return 1;
}
int MD4_Update(MD4_CTX* ctx, const void* data, std::size_t len) {
    crypto_md32_update(md4_block_data_order, ctx->h, ctx->buffer, &ctx->buffered, &ctx->bits_lo,
                       &ctx->bits_hi, static_cast<const uint8_t*>(data), len);
    return 1;
}
int MD4_Final(uint8_t out[16], MD4_CTX* ctx) {
    crypto_md32_final(md4_block_data_order, ctx->h, ctx->buffer, &ctx->buffered, ctx->bits_lo,
                      ctx->bits_hi, false);
    md_final_out(out, ctx);
    return 1;
}

int MD5_Init(MD5_CTX* ctx) {
    md_init(ctx);
    return 1;
}
int MD5_Update(MD5_CTX* ctx, const void* data, std::size_t len) {
    crypto_md32_update(md5_block_asm_data_order, ctx->h, ctx->buffer, &ctx->buffered, &ctx->bits_lo,
                       &ctx->bits_hi, static_cast<const uint8_t*>(data), len);
    return 1;
}
int MD5_Final(uint8_t out[16], MD5_CTX* ctx) {
    crypto_md32_final(md5_block_asm_data_order, ctx->h, ctx->buffer, &ctx->buffered, ctx->bits_lo,
                      ctx->bits_hi, false);
    md_final_out(out, ctx);
    return 1;
}

// Resumes from a saved state. The count is in bits and must cover whole 64-byte blocks, because no
// buffered bytes come with it: 1024 is accepted, 1032 returns 0 and leaves ctx untouched. The
// state bytes are big-endian, unlike the digest from MD5_Final.
int MD5_Init_from_state(MD5_CTX* ctx, const uint8_t state[16], uint64_t count) {
    if (count % 512 != 0) return 0;
    std::memset(ctx, 0, sizeof *ctx);
    for (int i = 0; i < 4; ++i) ctx->h[i] = load_be32(state + 4 * i);
    ctx->bits_lo = static_cast<uint32_t>(count);
    ctx->bits_hi = static_cast<uint32_t>(count >> 32);
    return 1;
}

int MD5_get_state(MD5_CTX* ctx, uint8_t out_state[16], uint64_t* out_count) {
    // Testing the low word is enough, since 2^32 is itself a multiple of 512. On failure neither
    // output is written.
    if (ctx->bits_lo % 512 != 0) return 0;
    for (int i = 0; i < 4; ++i) store_be32(out_state + 4 * i, ctx->h[i]);
    *out_count = (uint64_t{ctx->bits_hi} << 32) | ctx->bits_lo;
    return 1;
}

}  // namespace qelvo_lc
