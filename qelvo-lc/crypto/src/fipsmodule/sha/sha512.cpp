/*
 * Hashes messages with SHA-512 and its shorter-output relatives, which differ here only in initial
 * state and digest length and share one context type. An Init sets the state, Update calls count
 * bits, keep a partial block in the context and pass whole 128-byte blocks on, and Final pads,
 * hashes the rest and writes the digest. All hashing goes through one dispatcher that picks a
 * block routine by processor capability and block count. At block boundaries the chaining state
 * can be exported and later resumed. The macro at the end adds uniformly named forwarders, for
 * other hashes too.
 */
#include <immintrin.h>

#include <cassert>
#include <cstring>

#include "fipsmodule/sha/constants.hpp"
#include "fipsmodule/sha/sha512_x2.hpp"
#include "internal.hpp"
#include "qelvo_lc/cpu.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/sha.hpp"

namespace qelvo_lc {

using sha_constants::kK512;

namespace {}  // namespace

__attribute__((optimize("no-tree-slp-vectorize"))) void sha512_block_data_order_nohw(
    uint64_t h[8], const uint8_t* in, std::size_t num) {
    uint64_t wk[80];
    while (num--) {
        uint64_t w[16];
        for (int t = 0; t < 16; ++t) {
            w[t] = load_be64(in + 8 * t);
            wk[t] = w[t] + kK512[t];
        }
        // Sixteen words per pass, so that every index into w is a constant.
        for (int j = 16; j < 80; j += 16) {
#pragma GCC unroll 16
            // The sixteen words form a ring: before the update w[i] still holds W[t-16], while
            // offsets 1, 9 and 14 give W[t-15], W[t-7] and W[t-2]. At t = 18 (i = 2), W[16] is
            // read from w[0], already replaced in this pass, so i must run upwards.
            for (int i = 0; i < 16; ++i) {
                const uint64_t x = w[(i + 1) & 15], y = w[(i + 14) & 15];
                const uint64_t s0 = rotr64(x, 1) ^ rotr64(x, 8) ^ (x >> 7);
                const uint64_t s1 = rotr64(y, 19) ^ rotr64(y, 61) ^ (y >> 6);
                w[i] += s0 + w[(i + 9) & 15] + s1;
                wk[j + i] = w[i] + kK512[j + i];
            }
        }
        sha512_rounds(h, wk);
        in += 128;
    }
    // Each block rewrites all 80 entries, so a single wipe after the last block is enough for wk.
    OPENSSL_cleanse(wk, sizeof wk);
}

__attribute__((target("avx"), optimize("no-tree-slp-vectorize"))) void sha512_block_data_order_avx(
    uint64_t h[8], const uint8_t* in, std::size_t num) {
    // The false argument builds rotations from shifts and ORs, since plain AVX has no vector
    // rotate.
    sha512x1_blocks<false>(h, in, num);
}

// The two-block routine, for processors without AVX-512 (the four-block one needs it).
__attribute__((optimize("no-tree-slp-vectorize"))) void sha512_block_data_order_avx2(
    uint64_t h[8], const uint8_t* in, std::size_t num) {
    // An odd count is allowed: five blocks run as two pairs, and the last one goes to the AVX
    // routine.
    sha512x2_pairs<false>(h, in, num);
}

// Folds num consecutive 128-byte blocks into h. The choice of routine affects speed only, never
// the result.
void sha512_block_data_order(uint64_t h[8], const uint8_t* in, std::size_t num) {
    // The vector schedule pays off on every processor with AVX (on AMD parts too, where it is
    // about a third faster than the portable routine), so the vendor is not consulted.
    // The AVX-512 builds also assume AVX2, so an operator clearing AVX2 turns them off too.
    if (cap::has_avx512f() && cap::has_avx512vl() && cap::has_avx2() && cap::has_ssse3()) {
        // Four blocks share one schedule from the first block on; fewer take the one-block
        // routine.
        if (num >= 4)
            sha512_block_data_order_avx512(h, in, num);
        else
            sha512_block_data_order_avx512_1(h, in, num);
        return;
    }
    // Without AVX-512, two blocks share one schedule in the same way.
    if (num >= 2 && cap::has_avx2() && cap::has_ssse3()) {
        sha512_block_data_order_avx2(h, in, num);
        return;
    }
    // A single block on an AVX2 machine also lands here, as the pair routine would gain nothing
    // from it. SSSE3 is required for the byte shuffles and alignments.
    if (cap::has_avx() && cap::has_ssse3()) {
        sha512_block_data_order_avx(h, in, num);
        return;
    }
    sha512_block_data_order_nohw(h, in, num);
}

namespace {

// Every field but the buffer, whose bytes are always written before they are read: clearing
// the whole context took a string store whose start-up cost a few per cent of a 1 KiB digest.
int sha512_init_with(SHA512_CTX* ctx, const uint64_t iv[8], uint32_t md_len) {
    std::memcpy(ctx->h, iv, sizeof ctx->h);
    ctx->bits_lo = 0;
    ctx->bits_hi = 0;
    ctx->buffered = 0;
    // SHA512_Final takes its output length from this field; the other Final functions only assert
    // that it matches.
    ctx->md_len = md_len;
    return 1;
}

// Pads in place and leaves the final state in h without resetting the counters, so the context
// needs a fresh Init before another message.
int sha512_final_impl(uint8_t* out, std::size_t md_len, SHA512_CTX* ctx) {
    std::size_t n = ctx->buffered;
    // Update hashes a block as soon as it fills, so buffered stays below 128 and this byte always
    // fits.
    ctx->buffer[n++] = 0x80;
    // The last 16 bytes of the final block hold the bit count. With 111 bytes buffered, n becomes
    // 112 and one block suffices; with 112, n is 113 and the padding spills into a second block.
    if (n > 112) {
        std::memset(ctx->buffer + n, 0, 128 - n);
        n = 0;
        sha512_block_data_order(ctx->h, ctx->buffer, 1);
    }
    std::memset(ctx->buffer + n, 0, 112 - n);
    store_be64(ctx->buffer + 112, ctx->bits_hi);
    store_be64(ctx->buffer + 120, ctx->bits_lo);
    sha512_block_data_order(ctx->h, ctx->buffer, 1);
    if (out == nullptr) return 0;
    assert(md_len % 8 == 0 || md_len == SHA512_224_DIGEST_LEN);
    for (std::size_t i = 0; i < md_len / 8; ++i) store_be64(out + 8 * i, ctx->h[i]);
    // Only the 28-byte digest gets here: three whole words, then the first four big-endian bytes
    // of h[3] at offset 24.
    if (md_len % 8 != 0) {
        uint8_t last[8];
        store_be64(last, ctx->h[md_len / 8]);
        std::memcpy(out + md_len / 8 * 8, last, md_len % 8);
    }
    return 1;
}

// Resumes from a big-endian state as SHA512_get_state writes it. The count is in bits and must
// cover whole 1024-bit blocks, because no buffered bytes come with it; otherwise ctx is left
// untouched.
int sha512_from_state(SHA512_CTX* ctx, const uint8_t state[64], uint64_t count, uint32_t md_len) {
    if (count % 1024 != 0) return 0;
    std::memset(ctx, 0, sizeof *ctx);
    ctx->md_len = md_len;
    for (int i = 0; i < 8; ++i) ctx->h[i] = load_be64(state + 8 * i);
    ctx->bits_lo = count;
    return 1;
}

}  // namespace

int SHA384_Init(SHA512_CTX* ctx) {
    return sha512_init_with(ctx, sha_constants::kIV384, 48);
}
int SHA512_Init(SHA512_CTX* ctx) {
    return sha512_init_with(ctx, sha_constants::kIV512, 64);
}
int SHA512_224_Init(SHA512_CTX* ctx) {
    return sha512_init_with(ctx, sha_constants::kIV512_224, 28);
}
int SHA512_256_Init(SHA512_CTX* ctx) {
    return sha512_init_with(ctx, sha_constants::kIV512_256, 32);
}

int SHA512_Update(SHA512_CTX* ctx, const void* data, std::size_t len) {
    // Returning early also keeps a null data pointer with zero length away from memcpy.
    if (len == 0) return 1;
    const auto* in = static_cast<const uint8_t*>(data);
    const uint64_t lo = ctx->bits_lo + (static_cast<uint64_t>(len) << 3);
    // Unsigned wrap-around signals a carry: bits_lo = 2^64 - 8 plus 16 bits gives 8, which is
    // smaller than before.
    if (lo < ctx->bits_lo) ++ctx->bits_hi;
    // These are the three top bits of len that the shift by 3 pushed out.
    ctx->bits_hi += static_cast<uint64_t>(len) >> 61;
    ctx->bits_lo = lo;
    if (ctx->buffered != 0) {
        const std::size_t room = 128 - ctx->buffered;
        // With 100 bytes buffered, room is 28: 27 more bytes are just stored, while 28 complete
        // the block and it is hashed at once.
        if (len < room) {
            std::memcpy(ctx->buffer + ctx->buffered, in, len);
            ctx->buffered += static_cast<uint32_t>(len);
            return 1;
        }
        std::memcpy(ctx->buffer + ctx->buffered, in, room);
        ctx->buffered = 0;
        sha512_block_data_order(ctx->h, ctx->buffer, 1);
        in += room;
        len -= room;
    }
    if (len >= 128) {
        // Whole blocks are hashed straight from the caller's memory in one call, so the
        // multi-block routines can be used. For 300 bytes that is two blocks, leaving 44.
        sha512_block_data_order(ctx->h, in, len / 128);
        in += len / 128 * 128;
        len %= 128;
    }
    if (len != 0) {
        // The buffer is empty by now, so the tail goes to its start.
        std::memcpy(ctx->buffer, in, len);
        ctx->buffered = static_cast<uint32_t>(len);
    }
    return 1;
}
int SHA384_Update(SHA512_CTX* ctx, const void* data, std::size_t len) {
    return SHA512_Update(ctx, data, len);
}
int SHA512_224_Update(SHA512_CTX* ctx, const void* data, std::size_t len) {
    return SHA512_Update(ctx, data, len);
}
int SHA512_256_Update(SHA512_CTX* ctx, const void* data, std::size_t len) {
    return SHA512_Update(ctx, data, len);
}

// Writes as many bytes as the Init chose, so a context from SHA384_Init yields 48 here.
int SHA512_Final(uint8_t out[64], SHA512_CTX* ctx) {
    return sha512_final_impl(out, ctx->md_len, ctx);
}
int SHA384_Final(uint8_t out[48], SHA512_CTX* ctx) {
    assert(ctx->md_len == SHA384_DIGEST_LEN);
    return sha512_final_impl(out, SHA384_DIGEST_LEN, ctx);
}
int SHA512_224_Final(uint8_t out[28], SHA512_CTX* ctx) {
    assert(ctx->md_len == SHA512_224_DIGEST_LEN);
    return sha512_final_impl(out, SHA512_224_DIGEST_LEN, ctx);
}
int SHA512_256_Final(uint8_t out[32], SHA512_CTX* ctx) {
    assert(ctx->md_len == SHA512_256_DIGEST_LEN);
    return sha512_final_impl(out, SHA512_256_DIGEST_LEN, ctx);
}

int SHA384_Init_from_state(SHA512_CTX* ctx, const uint8_t state[64], uint64_t count) {
    return sha512_from_state(ctx, state, count, 48);
}
int SHA512_Init_from_state(SHA512_CTX* ctx, const uint8_t state[64], uint64_t count) {
    return sha512_from_state(ctx, state, count, 64);
}
int SHA512_224_Init_from_state(SHA512_CTX* ctx, const uint8_t state[64], uint64_t count) {
    return sha512_from_state(ctx, state, count, 28);
}
int SHA512_256_Init_from_state(SHA512_CTX* ctx, const uint8_t state[64], uint64_t count) {
    return sha512_from_state(ctx, state, count, 32);
}

int SHA512_get_state(SHA512_CTX* ctx, uint8_t out_state[64], uint64_t* out_count) {
    // A bit count off a block boundary means bytes are waiting in the buffer, which the exported
    // state could not carry; a count beyond 64 bits would not fit out_count. Both return 0 with
    // the outputs unwritten.
    if (ctx->bits_lo % 1024 != 0 || ctx->bits_hi != 0) return 0;
    for (int i = 0; i < 8; ++i) store_be64(out_state + 8 * i, ctx->h[i]);
    *out_count = ctx->bits_lo;
    return 1;
}
int SHA384_get_state(SHA512_CTX* ctx, uint8_t out_state[64], uint64_t* out_count) {
    return SHA512_get_state(ctx, out_state, out_count);
}
// The exported state is the full 64 bytes, not the 28 of the digest, since resuming needs all
// eight words.
int SHA512_224_get_state(SHA512_CTX* ctx, uint8_t out_state[64], uint64_t* out_count) {
    return SHA512_get_state(ctx, out_state, out_count);
}
int SHA512_256_get_state(SHA512_CTX* ctx, uint8_t out_state[64], uint64_t* out_count) {
    return SHA512_get_state(ctx, out_state, out_count);
}

uint8_t* SHA384(const uint8_t* data, std::size_t len, uint8_t out[48]) {
    SHA512_CTX ctx;
    SHA384_Init(&ctx);
    SHA512_Update(&ctx, data, len);
    SHA384_Final(out, &ctx);
    // The context still holds the digest state and the tail of the message, so it is wiped before
    // returning.
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return out;
}

uint8_t* SHA512(const uint8_t* data, std::size_t len, uint8_t out[64]) {
    SHA512_CTX ctx;
    SHA512_Init(&ctx);
    SHA512_Update(&ctx, data, len);
    SHA512_Final(out, &ctx);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return out;
}

// Forwarders for the HMAC in-place table.
#define QELVO_LC_TRAMPOLINES(NAME, CTX)                                                         \
    int QELVO_LC_TRAMPOLINE_##NAME##_Init(CTX* ctx) {                                           \
        return NAME##_Init(ctx);                                                                \
    }                                                                                           \
    int QELVO_LC_TRAMPOLINE_##NAME##_Update(CTX* ctx, const void* data, std::size_t len) {      \
        return NAME##_Update(ctx, data, len);                                                   \
    }                                                                                           \
    int QELVO_LC_TRAMPOLINE_##NAME##_Final(uint8_t* out, CTX* ctx) {                            \
        return NAME##_Final(out, ctx);                                                          \
    }                                                                                           \
    int QELVO_LC_TRAMPOLINE_##NAME##_Init_from_state(CTX* ctx, const uint8_t* state,            \
                                                     uint64_t count) {                          \
        return NAME##_Init_from_state(ctx, state, count);                                       \
    }                                                                                           \
    int QELVO_LC_TRAMPOLINE_##NAME##_get_state(CTX* ctx, uint8_t* out_state, uint64_t* count) { \
        return NAME##_get_state(ctx, out_state, count);                                         \
    }
// Each line defines five functions, so a hash added here must supply all five operations under the
// same naming pattern, with the context type its own functions take.
QELVO_LC_TRAMPOLINES(SHA1, SHA1_CTX)
QELVO_LC_TRAMPOLINES(SHA224, SHA256_CTX)
QELVO_LC_TRAMPOLINES(SHA256, SHA256_CTX)
QELVO_LC_TRAMPOLINES(SHA384, SHA512_CTX)
QELVO_LC_TRAMPOLINES(SHA512, SHA512_CTX)
QELVO_LC_TRAMPOLINES(SHA512_224, SHA512_CTX)
QELVO_LC_TRAMPOLINES(SHA512_256, SHA512_CTX)
QELVO_LC_TRAMPOLINES(MD5, MD5_CTX)
#undef QELVO_LC_TRAMPOLINES

}  // namespace qelvo_lc
