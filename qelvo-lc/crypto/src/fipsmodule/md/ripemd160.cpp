/*
 * Computes RIPEMD-160 over streamed input. Each 64-byte block runs through two separate 80-step
 * lines that start from the same five chaining words but use different word orders, rotations and
 * constants, and are merged at the end of the block. Init, Update and Final wrap that block
 * function with the shared crypto_md32 helpers, which work on the buffer and bit count in the
 * context. Final then writes the five words in little-endian order.
 */
#include <cstring>

#include "fipsmodule/digest/md32_common.hpp"
#include "qelvo_lc/sha.hpp"

namespace qelvo_lc {

namespace {

// Message word read at each step of the left line. Each row of 16 is one round and a permutation
// of 0 to 15, so every word is used once per round.
constexpr uint8_t kRL[80] = {0, 1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15,
                             7, 4,  13, 1,  10, 6,  15, 3,  12, 0, 9,  5,  2,  14, 11, 8,
                             3, 10, 14, 4,  9,  15, 8,  1,  2,  7, 0,  6,  13, 11, 5,  12,
                             1, 9,  11, 10, 0,  8,  12, 4,  13, 3, 7,  15, 14, 5,  6,  2,
                             4, 0,  5,  9,  7,  12, 2,  10, 14, 1, 3,  8,  11, 6,  15, 13};
constexpr uint8_t kRR[80] = {5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,
                             6,  11, 3,  7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,
                             15, 5,  1,  3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,
                             8,  6,  4,  1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14,
                             12, 15, 10, 4, 1, 5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
// Left-line rotation amounts, indexed by step and not by message word, so they must stay aligned
// with kRL.
constexpr uint8_t kSL[80] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,
                             7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,
                             11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,
                             11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12,
                             9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t kSR[80] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,
                             9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
                             9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,
                             15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8,
                             8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
// One additive constant per round of 16 steps. The zero entries keep the step formula the same in
// the first left round and the last right round.
constexpr uint32_t kKL[5] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E};
constexpr uint32_t kKR[5] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000};

inline uint32_t f(int j, uint32_t x, uint32_t y, uint32_t z) {
    switch (j / 16) {
        case 0:
            return x ^ y ^ z;
        case 1:
            return (x & y) | (~x & z);
        case 2:
            return (x | ~y) ^ z;
        case 3:
            return (x & z) | (y & ~z);
        default:
            return x ^ (y | ~z);
    }
}

}  // namespace

void ripemd160_block_data_order(uint32_t h[5], const uint8_t* in, std::size_t num) {
    while (num--) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = load_le32(in + 4 * i);
        uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
        uint32_t ar = al, br = bl, cr = cl, dr = dl, er = el;
#pragma GCC unroll 80
        for (int j = 0; j < 80; ++j) {
            // At j = 16 this takes function 1, word x[7], constant 0x5A827999 and a rotation by 7.
            uint32_t t = rotl32(al + f(j, bl, cl, dl) + x[kRL[j]] + kKL[j / 16], kSL[j]) + el;
            al = el;
            el = dl;
            // The extra rotation by 10 is part of each step in both lines; the other words just
            // move along one place.
            dl = rotl32(cl, 10);
            cl = bl;
            bl = t;
            // t is reused here, which works because the left line has already stored it in bl.
            t = rotl32(ar + f(79 - j, br, cr, dr) + x[kRR[j]] + kKR[j / 16], kSR[j]) + er;
            ar = er;
            er = dr;
            dr = rotl32(cr, 10);
            cr = br;
            br = t;
        }
        // Merges the lines with the old state, each sum landing one position along. The new h[0]
        // waits in t because it needs the old h[1], which the next line overwrites, while the old
        // h[0] is still needed for h[4].
        const uint32_t t = h[1] + cl + dr;
        h[1] = h[2] + dl + er;
        h[2] = h[3] + el + ar;
        h[3] = h[4] + al + br;
        h[4] = h[0] + bl + cr;
        h[0] = t;
        in += 64;
    }
}

int RIPEMD160_Init(RIPEMD160_CTX* ctx) {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->h[0] = 0x67452301;
    ctx->h[1] = 0xEFCDAB89;
    ctx->h[2] = 0x98BADCFE;
    ctx->h[3] = 0x10325476;
    ctx->h[4] = 0xC3D2E1F0;
    return 1;
}

int RIPEMD160_Update(RIPEMD160_CTX* ctx, const void* data, std::size_t len) {
    crypto_md32_update(ripemd160_block_data_order, ctx->h, ctx->buffer, &ctx->buffered,
                       &ctx->bits_lo, &ctx->bits_hi, static_cast<const uint8_t*>(data), len);
    return 1;
}

int RIPEMD160_Final(uint8_t out[20], RIPEMD160_CTX* ctx) {
    crypto_md32_final(ripemd160_block_data_order, ctx->h, ctx->buffer, &ctx->buffered, ctx->bits_lo,
                      ctx->bits_hi, false);
    // Five words of four bytes fill the 20 bytes that out must have room for.
    for (int i = 0; i < 5; ++i) store_le32(out + 4 * i, ctx->h[i]);
    return 1;
}

}  // namespace qelvo_lc
