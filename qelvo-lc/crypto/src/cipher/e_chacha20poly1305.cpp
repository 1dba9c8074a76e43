// The ChaCha20-Poly1305 AEAD (RFC 8439): a portable path (ChaCha20 then a separate Poly1305
// pass) and stitched routines that hash each ciphertext chunk right after producing or before
// consuming it, while it is still in cache.
#include <cstring>

#include "constant_time_validation.hpp"
#include "internal.hpp"
#include "poly1305_scalar.hpp"
#include "qelvo_lc/cipher/aead.hpp"
#include "qelvo_lc/cipher/chacha.hpp"

namespace qelvo_lc {

// Implements ChaCha20-Poly1305 sealing and opening behind one EVP_AEAD table. The seal and open
// entry points check lengths, then choose by CPU capability between a portable path
// (CRYPTO_chacha_20 plus calc_tag) and the stitched template, which runs in 512-byte chunks with
// AVX2 and 256-byte chunks otherwise. Keystream block 0 supplies the one-time Poly1305 key and the
// payload starts at block 1. Every path must hash the same sequence: padded additional data,
// payload ciphertext joined to any extra ciphertext, padding, then both lengths. On the stitched
// path, the key, nonce and resulting tag travel in a seal or open data struct.
void chacha20_avx2_group_hashing(uint8_t* out, const uint8_t* in, const uint32_t key[8],
                                 const uint32_t counter[4], cipher_internal::ScalarPoly& poly,
                                 const uint8_t* hash);

using namespace cipher_internal;

namespace {

constexpr const char* kSource = "crypto/cipher_extra/e_chacha20poly1305";
// Block 0 goes to the Poly1305 key, leaving 2^32 - 1 blocks of 64 bytes, or 2^38 - 64 bytes. This
// limit is one byte below that.
constexpr uint64_t kMaxIn = (uint64_t(1) << 38) - 65;
const uint8_t kZeros[16] = {};

struct aead_chacha20_poly1305_ctx {
    uint8_t key[32];
};

// Absorbs a byte stream in 16-byte blocks, carrying a partial block between calls.
class PolyStream {
  public:
    explicit PolyStream(ScalarPoly& p) : p_(p) {}
    void update(const uint8_t* in, size_t len) {
        if (len == 0) return;  // in may be null then
        // Tops up the carried block first. With 5 bytes held and 30 arriving, 11 complete the
        // block, 16 are hashed directly and 3 are kept.
        if (n_ != 0) {
            const size_t k = std::min(16 - n_, len);
            std::memcpy(buf_ + n_, in, k);
            n_ += k, in += k, len -= k;
            if (n_ < 16) return;
            p_.block(buf_);
            n_ = 0;
        }
        // Rounds down to a multiple of 16; the remainder of at most 15 bytes waits in buf_.
        const size_t whole = len & ~size_t(15);
        p_.blocks(in, whole);
        std::memcpy(buf_, in + whole, len - whole);
        n_ = len - whole;
    }
    // Zero-pads the partial block, if any.
    void pad() {
        // Does nothing on a block boundary, so data whose length is a multiple of 16, or empty,
        // gets no padding block.
        if (n_ == 0) return;
        std::memset(buf_ + n_, 0, 16 - n_);
        p_.block(buf_);
        n_ = 0;
    }

  private:
    // Held by reference, so the ScalarPoly must outlive this object. Code that feeds it directly
    // may do so only while n_ is 0, or bytes would be hashed out of order.
    ScalarPoly& p_;
    uint8_t buf_[16];
    // Bytes waiting in buf_, below 16 between calls.
    size_t n_ = 0;
};

using ChaChaFn = void (*)(uint8_t*, const uint8_t*, size_t, const uint32_t*, const uint32_t*);

// One pass: chunks of `Chunk` bytes are encrypted (or hashed first, when opening) and hashed.
template <bool Seal, size_t Chunk>
void stitched(uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* ad, size_t ad_len,
              const uint8_t key[32], const uint8_t nonce[12], const uint8_t* extra,
              size_t extra_len, uint8_t tag[16], ChaChaFn chacha) {
    // Word 0 is the block counter and words 1 to 3 are the nonce.
    uint32_t kw[8], ctr[4] = {0, load_le32(nonce), load_le32(nonce + 4), load_le32(nonce + 8)};
    for (int i = 0; i < 8; i++) kw[i] = load_le32(key + 4 * i);
    // Encrypting zeros yields the raw keystream of block 0, from which the one-time Poly1305 key
    // is taken. It is wiped once poly has been built from it.
    uint8_t block0[64] = {};
    // The stitched routines run only with SSE4.1, so the one-block vector loop is there.
    ChaCha20_ctr32_ssse3(block0, block0, 64, kw, ctr);
    ScalarPoly poly(block0);
    cleanse(block0, sizeof(block0));
    PolyStream ps(poly);
    ps.update(ad, ad_len);
    // Besides being part of the MAC format, this empties ps, which the group loop needs because it
    // passes poly straight to the hashing routine.
    ps.pad();
    ctr[0] = 1;
    size_t done = 0;
    if constexpr (Chunk == 512) {
        // Whole groups with the hashing between the rounds: a seal hashes the previous group's
        // ciphertext, an open the group's own input.
        const size_t full = in_len / 512 * 512;
        // Each group is eight 64-byte blocks, hence the counter step. When sealing, hashing lags
        // one group: for 1300 bytes, the first group hashes nothing and the second hashes output
        // bytes 0 to 511.
        for (; done < full; done += 512, ctr[0] += 8) {
            const uint8_t* h = Seal ? (done != 0 ? out + done - 512 : nullptr) : in + done;
            chacha20_avx2_group_hashing(out + done, in + done, kw, ctr, poly, h);
        }
        // Catches up on the last group's ciphertext, which no later group was there to hash. In
        // the 1300-byte case, that is bytes 512 to 1023, and the loop below handles the remaining
        // 276.
        if (Seal && full != 0) ps.update(out + full - 512, 512);
    }
    while (done < in_len) {
        const size_t n = std::min(Chunk, in_len - done);
        // Opening hashes the ciphertext before decrypting it, since out may overwrite in. Sealing
        // hashes after encryption because the MAC covers ciphertext.
        if constexpr (!Seal) ps.update(in + done, n);
        // Short messages take the general-purpose loop, as the dispatcher would.
        (n <= 128 ? ChaCha20_ctr32_nohw : chacha)(out + done, in + done, n, kw, ctr);
        if constexpr (Seal) ps.update(out + done, n);
        // Exact for full chunks, such as 256 / 64 = 4. A partial chunk rounds down, but it is the
        // last one, so the counter is not used again.
        ctr[0] += uint32_t(n / 64);
        done += n;
    }
    // The extra ciphertext follows the payload with no padding between them. A 20-byte payload and
    // 5 extra bytes are hashed as 25 bytes, padded to 32, and recorded as length 25.
    if (extra_len != 0) ps.update(extra, extra_len);
    ps.pad();
    uint8_t lens[16];
    store_le64(lens, ad_len);
    store_le64(lens + 8, uint64_t(in_len) + extra_len);
    // Can go to poly directly because pad() has just emptied ps.
    poly.block(lens);
    poly.finish(tag);
}

// Computes the whole tag in a separate pass for the portable path. ciphertext is the output when
// sealing and the input when opening; opening passes no extra data.
void calc_tag(uint8_t tag[16], const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
              size_t ad_len, const uint8_t* ciphertext, size_t ciphertext_len, const uint8_t* extra,
              size_t extra_len) {
    alignas(16) uint8_t poly_key[32] = {};
    // Block 0 of the keystream, taken by encrypting zeros, supplies the 32-byte one-time key.
    CRYPTO_chacha_20(poly_key, poly_key, sizeof(poly_key), key, nonce, 0);
    POLY1305_STATE ctx;
    CRYPTO_poly1305_init(&ctx, poly_key);
    cleanse(poly_key, sizeof(poly_key));
    CRYPTO_poly1305_update(&ctx, ad, ad_len);
    if (ad_len % 16 != 0) CRYPTO_poly1305_update(&ctx, kZeros, 16 - ad_len % 16);
    CRYPTO_poly1305_update(&ctx, ciphertext, ciphertext_len);
    CRYPTO_poly1305_update(&ctx, extra, extra_len);
    // Padding depends on the combined length, because payload and extra ciphertext form one
    // continuous string.
    const size_t total = ciphertext_len + extra_len;
    if (total % 16 != 0) CRYPTO_poly1305_update(&ctx, kZeros, 16 - total % 16);
    uint8_t lens[16];
    store_le64(lens, ad_len);
    store_le64(lens + 8, uint64_t(total));
    CRYPTO_poly1305_update(&ctx, lens, sizeof(lens));
    CRYPTO_poly1305_finish(&ctx, tag);
}

int aead_chacha20_poly1305_init(EVP_AEAD_CTX* ctx, const uint8_t* key, size_t key_len,
                                size_t tag_len) {
    // Zero asks for the full 16-byte tag. Lengths from 1 to 15 are accepted and truncate it.
    if (tag_len == 0) tag_len = 16;
    if (tag_len > 16) {
        QELVO_CIPHER_ERROR(CIPHER_R_TOO_LARGE, kSource);
        return 0;
    }
    if (key_len != 32) return 0;
    std::memcpy(reinterpret_cast<aead_chacha20_poly1305_ctx*>(&ctx->state)->key, key, 32);
    ctx->tag_len = uint8_t(tag_len);
    return 1;
}

void aead_chacha20_poly1305_cleanup(EVP_AEAD_CTX*) {}

// Takes the raw key instead of a context. out receives the payload ciphertext; out_tag receives
// the encrypted extra input followed by the tag, and *out_tag_len covers both.
int chacha20_poly1305_seal_scatter(const uint8_t* key, uint8_t* out, uint8_t* out_tag,
                                   size_t* out_tag_len, size_t max_out_tag_len,
                                   const uint8_t* nonce, size_t nonce_len, const uint8_t* in,
                                   size_t in_len, const uint8_t* extra_in, size_t extra_in_len,
                                   const uint8_t* ad, size_t ad_len, size_t tag_len) {
    // Unsigned addition wraps on overflow, making the sum smaller than tag_len. This must precede
    // the room check, which uses the same sum.
    if (extra_in_len + tag_len < tag_len) {
        QELVO_CIPHER_ERROR(CIPHER_R_TOO_LARGE, kSource);
        return 0;
    }
    if (max_out_tag_len < extra_in_len + tag_len) {
        QELVO_CIPHER_ERROR(CIPHER_R_BUFFER_TOO_SMALL, kSource);
        return 0;
    }
    if (nonce_len != 12) {
        QELVO_CIPHER_ERROR(CIPHER_R_UNSUPPORTED_NONCE_SIZE, kSource);
        return 0;
    }
    // Payload and extra input together must stay within the blocks with counters 1 .. 2^32 - 1.
    if (uint64_t(in_len) > kMaxIn || uint64_t(extra_in_len) > kMaxIn - uint64_t(in_len)) {
        QELVO_CIPHER_ERROR(CIPHER_R_TOO_LARGE, kSource);
        return 0;
    }
    // Runs before the tag is computed because the tag also covers this ciphertext.
    if (extra_in_len != 0) {
        // The extra input continues the payload's keystream.
        size_t offset = in_len % 64;
        // Block 1 holds payload bytes 0 to 63, hence the + 1. For in_len = 100, the extra input
        // starts at offset 36 of block 2, uses its last 28 bytes, then continues at the start of
        // block 3.
        uint32_t block_counter = uint32_t(in_len / 64 + 1);
        for (size_t done = 0; done < extra_in_len; block_counter++, offset = 0) {
            uint8_t ks[64] = {};
            CRYPTO_chacha_20(ks, ks, sizeof(ks), key, nonce, block_counter);
            for (size_t i = offset; i < 64 && done < extra_in_len; i++, done++)
                out_tag[done] = extra_in[done] ^ ks[i];
            cleanse(ks, sizeof(ks));
        }
    }
    uint8_t tag[16];
    // Both branches must produce the same ciphertext and tag; the bit tested here only decides
    // which routine runs.
    if (capbit(1, 19)) {
        chacha20_poly1305_seal_data data;
        std::memcpy(data.in.key, key, 32);
        data.in.counter = 0;
        std::memcpy(data.in.nonce, nonce, 12);
        // Points at the extra ciphertext written above, so it is hashed but not encrypted again.
        data.in.extra_ciphertext = out_tag;
        data.in.extra_ciphertext_len = extra_in_len;
        chacha20_poly1305_seal(out, in, in_len, ad, ad_len, &data);
        std::memcpy(tag, data.out.tag, 16);
        // The struct holds a copy of the key, so it is wiped once the tag is out.
        cleanse(&data, sizeof(data));
    } else {
        // Encryption comes first because calc_tag reads the ciphertext back from out.
        CRYPTO_chacha_20(out, in, in_len, key, nonce, 1);
        calc_tag(tag, key, nonce, ad, ad_len, out, in_len, out_tag, extra_in_len);
    }
    // Copies only the first tag_len bytes, placed after the extra ciphertext.
    std::memcpy(out_tag + extra_in_len, tag, tag_len);
    *out_tag_len = extra_in_len + tag_len;
    return 1;
}

int aead_chacha20_poly1305_seal_scatter(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag,
                                        size_t* out_tag_len, size_t max_out_tag_len,
                                        const uint8_t* nonce, size_t nonce_len, const uint8_t* in,
                                        size_t in_len, const uint8_t* extra_in, size_t extra_in_len,
                                        const uint8_t* ad, size_t ad_len) {
    const auto* c = reinterpret_cast<const aead_chacha20_poly1305_ctx*>(&ctx->state);
    return chacha20_poly1305_seal_scatter(c->key, out, out_tag, out_tag_len, max_out_tag_len, nonce,
                                          nonce_len, in, in_len, extra_in, extra_in_len, ad, ad_len,
                                          ctx->tag_len);
}

// Decrypts into out before the tags are compared, so after a return of 0 out may already hold
// unauthenticated plaintext and must not be used.
int aead_chacha20_poly1305_open_gather(const EVP_AEAD_CTX* ctx, uint8_t* out, const uint8_t* nonce,
                                       size_t nonce_len, const uint8_t* in, size_t in_len,
                                       const uint8_t* in_tag, size_t in_tag_len, const uint8_t* ad,
                                       size_t ad_len) {
    const auto* c = reinterpret_cast<const aead_chacha20_poly1305_ctx*>(&ctx->state);
    if (nonce_len != 12) {
        QELVO_CIPHER_ERROR(CIPHER_R_UNSUPPORTED_NONCE_SIZE, kSource);
        return 0;
    }
    // The tag must have exactly the length chosen at init; a shorter or longer one counts as a
    // failed decryption.
    if (in_tag_len != ctx->tag_len) {
        QELVO_CIPHER_ERROR(CIPHER_R_BAD_DECRYPT, kSource);
        return 0;
    }
    if (uint64_t(in_len) > kMaxIn) {
        QELVO_CIPHER_ERROR(CIPHER_R_TOO_LARGE, kSource);
        return 0;
    }
    uint8_t tag[16];
    if (capbit(1, 19)) {
        chacha20_poly1305_open_data data;
        std::memcpy(data.in.key, c->key, 32);
        data.in.counter = 0;
        std::memcpy(data.in.nonce, nonce, 12);
        chacha20_poly1305_open(out, in, in_len, ad, ad_len, &data);
        std::memcpy(tag, data.out.tag, 16);
        cleanse(&data, sizeof(data));
    } else {
        // The tag is taken before decryption because out may be the same buffer as in, and
        // decrypting would then destroy the ciphertext.
        calc_tag(tag, c->key, nonce, ad, ad_len, in, in_len, nullptr, 0);
        CRYPTO_chacha_20(out, in, in_len, c->key, nonce, 1);
    }
    // Whether the tag matched is public: the caller learns it either way.
    if (constant_time_declassify(ct_memcmp(tag, in_tag, ctx->tag_len)) != 0) {
        QELVO_CIPHER_ERROR(CIPHER_R_BAD_DECRYPT, kSource);
        return 0;
    }
    return 1;
}

// Initialised by position, so the entries must stay in the order of EVP_AEAD's fields. The leading
// sizes match the 32-byte key, 12-byte nonce and 16-byte maximum tag enforced by the functions
// above.
const EVP_AEAD aead_chacha20_poly1305 = {
    32,
    12,
    16,
    16,
    5,
    1,
    aead_chacha20_poly1305_init,
    nullptr,
    aead_chacha20_poly1305_cleanup,
    nullptr,
    aead_chacha20_poly1305_seal_scatter,
    aead_chacha20_poly1305_open_gather,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Both capability bits are required; with only one set, sealing and opening use the 256-byte
// route.
bool use_avx2() {
    return capbit(2, 5) && capbit(2, 8);
}

}  // namespace

// Uses 512-byte chunks, which also enables the group loop in stitched that interleaves hashing
// with the cipher rounds.
void chacha20_poly1305_seal_avx2(uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* ad,
                                 size_t ad_len, chacha20_poly1305_seal_data* data) {
    uint8_t tag[16];
    stitched<true, 512>(out, in, in_len, ad, ad_len, data->in.key, data->in.nonce,
                        data->in.extra_ciphertext, data->in.extra_ciphertext_len, tag,
                        ChaCha20_ctr32_avx2);
    std::memcpy(data->out.tag, tag, 16);
}

// Only computes the tag and the plaintext. Comparing the tag is left to the caller.
void chacha20_poly1305_open_avx2(uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* ad,
                                 size_t ad_len, chacha20_poly1305_open_data* data) {
    uint8_t tag[16];
    stitched<false, 512>(out, in, in_len, ad, ad_len, data->in.key, data->in.nonce, nullptr, 0, tag,
                         ChaCha20_ctr32_avx2);
    std::memcpy(data->out.tag, tag, 16);
}

// Picks the widest routine the CPU supports. Without AVX2, chunks are 256 bytes, four ChaCha20
// blocks at a time, and the group loop is compiled out.
void chacha20_poly1305_seal(uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* ad,
                            size_t ad_len, chacha20_poly1305_seal_data* data) {
    if (use_avx2()) return chacha20_poly1305_seal_avx2(out, in, in_len, ad, ad_len, data);
    uint8_t tag[16];
    stitched<true, 256>(out, in, in_len, ad, ad_len, data->in.key, data->in.nonce,
                        data->in.extra_ciphertext, data->in.extra_ciphertext_len, tag,
                        ChaCha20_ctr32_ssse3_4x);
    std::memcpy(data->out.tag, tag, 16);
}

// Mirrors the seal dispatch. No extra ciphertext is passed, so the MAC covers just the additional
// data, in and their lengths.
void chacha20_poly1305_open(uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* ad,
                            size_t ad_len, chacha20_poly1305_open_data* data) {
    if (use_avx2()) return chacha20_poly1305_open_avx2(out, in, in_len, ad, ad_len, data);
    uint8_t tag[16];
    stitched<false, 256>(out, in, in_len, ad, ad_len, data->in.key, data->in.nonce, nullptr, 0, tag,
                         ChaCha20_ctr32_ssse3_4x);
    std::memcpy(data->out.tag, tag, 16);
}

// Returns a pointer to a constant with static lifetime, so callers have nothing to free.
const EVP_AEAD* EVP_aead_chacha20_poly1305() {
    return &aead_chacha20_poly1305;
}

}  // namespace qelvo_lc
