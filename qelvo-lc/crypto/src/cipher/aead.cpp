// The generic AEAD operations: they check sizes and overlap before the method runs, and zero the
// caller's output on every failure so unauthenticated or half-written data never escapes.
#include "qelvo_lc/cipher/aead.hpp"

#include <cstring>

#include "internal.hpp"

namespace qelvo_lc {

using namespace cipher_internal;

namespace {

constexpr const char* kAead = "crypto/fipsmodule/cipher/aead";

// An output may alias its input only by starting at the same address.
bool check_alias(const uint8_t* in, size_t in_len, const uint8_t* out, size_t out_len) {
    // Exact in-place operation passes; a shifted overlap fails, because writing output could
    // overwrite input not yet read.
    return !buffers_alias(in, in_len, out, out_len) || in == out;
}

void zero(uint8_t* p, size_t len) {
    if (p != nullptr && len != 0) std::memset(p, 0, len);
}

}  // namespace

size_t EVP_AEAD_nonce_length(const EVP_AEAD* aead) {
    return aead->nonce_len;
}
size_t EVP_AEAD_key_length(const EVP_AEAD* aead) {
    return aead->key_len;
}
size_t EVP_AEAD_max_overhead(const EVP_AEAD* aead) {
    return aead->overhead;
}
size_t EVP_AEAD_max_tag_len(const EVP_AEAD* aead) {
    return aead->max_tag_len;
}

void EVP_AEAD_CTX_zero(EVP_AEAD_CTX* ctx) {
    std::memset(ctx, 0, sizeof(*ctx));
}

// Binds ctx to an algorithm and runs its setup. A plain init takes precedence and ignores dir;
// init_with_direction is used only when init is null. On failure ctx->aead is null, which makes a
// later cleanup a no-op.
int EVP_AEAD_CTX_init_with_direction(EVP_AEAD_CTX* ctx, const EVP_AEAD* aead, const uint8_t* key,
                                     size_t key_len, size_t tag_len, evp_aead_direction_t dir) {
    if (key_len != aead->key_len) {
        QELVO_CIPHER_ERROR(CIPHER_R_UNSUPPORTED_KEY_SIZE, kAead);
        ctx->aead = nullptr;
        return 0;
    }
    ctx->aead = aead;
    const int ok = aead->init != nullptr
                       ? aead->init(ctx, key, key_len, tag_len)
                       : aead->init_with_direction(ctx, key, key_len, tag_len, dir);
    if (!ok) ctx->aead = nullptr;
    return ok;
}

// Only for algorithms whose key setup is the same in both directions; others are refused here.
int EVP_AEAD_CTX_init(EVP_AEAD_CTX* ctx, const EVP_AEAD* aead, const uint8_t* key, size_t key_len,
                      size_t tag_len, ENGINE* /*impl*/) {
    if (aead->init == nullptr) {
        QELVO_CIPHER_ERROR(CIPHER_R_NO_DIRECTION_SET, kAead);
        ctx->aead = nullptr;
        return 0;
    }
    // The direction passed is arbitrary: init is known to be non-null, so the callee does not use
    // it.
    return EVP_AEAD_CTX_init_with_direction(ctx, aead, key, key_len, tag_len, evp_aead_open);
}

// Clearing aead afterwards makes repeated cleanup harmless. A context must be zeroed or
// initialized before this call, since aead is read first.
void EVP_AEAD_CTX_cleanup(EVP_AEAD_CTX* ctx) {
    if (ctx->aead == nullptr) return;
    ctx->aead->cleanup(ctx);
    ctx->aead = nullptr;
}

void EVP_AEAD_CTX_free(EVP_AEAD_CTX* ctx) {
    if (ctx == nullptr) return;
    EVP_AEAD_CTX_cleanup(ctx);
    OPENSSL_free(ctx);
}

// Writes the ciphertext followed directly by the tag, by pointing the scatter method's tag output
// at out + in_len. The method is given the remaining max_out_len - in_len bytes as the tag
// capacity and reports how many it used.
int EVP_AEAD_CTX_seal(const EVP_AEAD_CTX* ctx, uint8_t* out, size_t* out_len, size_t max_out_len,
                      const uint8_t* nonce, size_t nonce_len, const uint8_t* in, size_t in_len,
                      const uint8_t* ad, size_t ad_len) {
    // Detects wraparound in the sum, so ciphertext plus overhead is known to fit in size_t.
    if (in_len + ctx->aead->overhead < in_len) {
        QELVO_CIPHER_ERROR(CIPHER_R_TOO_LARGE, kAead);
    } else if (max_out_len < in_len) {
        QELVO_CIPHER_ERROR(CIPHER_R_BUFFER_TOO_SMALL, kAead);
    } else if (!check_alias(in, in_len, out, max_out_len)) {
        QELVO_CIPHER_ERROR(CIPHER_R_OUTPUT_ALIASES_INPUT, kAead);
    } else {
        size_t tag_len;
        if (ctx->aead->seal_scatter(ctx, out, out + in_len, &tag_len, max_out_len - in_len, nonce,
                                    nonce_len, in, in_len, nullptr, 0, ad, ad_len)) {
            *out_len = in_len + tag_len;
            return 1;
        }
    }
    // Rejected arguments and method failures both end here. The whole capacity is cleared, so a
    // failed in-place seal also destroys the plaintext.
    zero(out, max_out_len);
    *out_len = 0;
    return 0;
}

// Seals with the tag in a separate buffer. Extra input is passed on only if the algorithm declares
// support for it. A failure clears both outputs and sets the tag length to 0.
int EVP_AEAD_CTX_seal_scatter(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag,
                              size_t* out_tag_len, size_t max_out_tag_len, const uint8_t* nonce,
                              size_t nonce_len, const uint8_t* in, size_t in_len,
                              const uint8_t* extra_in, size_t extra_in_len, const uint8_t* ad,
                              size_t ad_len) {
    // The tag buffer may not overlap either data buffer at all, and the extra input may not
    // overlap what the seal writes: it is read after the ciphertext is out.
    if (!check_alias(in, in_len, out, in_len) ||
        buffers_alias(out, in_len, out_tag, max_out_tag_len) ||
        buffers_alias(in, in_len, out_tag, max_out_tag_len) ||
        (extra_in_len != 0 && (buffers_alias(extra_in, extra_in_len, out, in_len) ||
                               buffers_alias(extra_in, extra_in_len, out_tag, max_out_tag_len)))) {
        QELVO_CIPHER_ERROR(CIPHER_R_OUTPUT_ALIASES_INPUT, kAead);
    } else if (extra_in_len != 0 && !ctx->aead->seal_scatter_supports_extra_in) {
        QELVO_CIPHER_ERROR(CIPHER_R_INVALID_OPERATION, kAead);
    } else if (ctx->aead->seal_scatter(ctx, out, out_tag, out_tag_len, max_out_tag_len, nonce,
                                       nonce_len, in, in_len, extra_in, extra_in_len, ad, ad_len)) {
        return 1;
    }
    zero(out, in_len);
    zero(out_tag, max_out_tag_len);
    *out_tag_len = 0;
    return 0;
}

// Uses the algorithm's own open when it has one. Otherwise the tag is taken to be the last
// ctx->tag_len bytes and the work goes to open_gather: with 48 input bytes and a 16-byte tag, 32
// are ciphertext.
int EVP_AEAD_CTX_open(const EVP_AEAD_CTX* ctx, uint8_t* out, size_t* out_len, size_t max_out_len,
                      const uint8_t* nonce, size_t nonce_len, const uint8_t* in, size_t in_len,
                      const uint8_t* ad, size_t ad_len) {
    if (!check_alias(in, in_len, out, max_out_len)) {
        QELVO_CIPHER_ERROR(CIPHER_R_OUTPUT_ALIASES_INPUT, kAead);
    } else if (ctx->aead->open != nullptr) {
        if (ctx->aead->open(ctx, out, out_len, max_out_len, nonce, nonce_len, in, in_len, ad,
                            ad_len))
            return 1;
    } else {
        const size_t t = ctx->tag_len;
        // Splitting the input needs a fixed tag length recorded in the context; zero would mean
        // opening data without a tag.
        if (t == 0) assert_fail("ctx->tag_len", kAead);
        // Must come before the subtractions below, which would wrap around on input shorter than
        // the tag.
        if (in_len < t) {
            QELVO_CIPHER_ERROR(CIPHER_R_BAD_DECRYPT, kAead);
        } else if (max_out_len < in_len - t) {
            QELVO_CIPHER_ERROR(CIPHER_R_BUFFER_TOO_SMALL, kAead);
        } else if (EVP_AEAD_CTX_open_gather(ctx, out, nonce, nonce_len, in, in_len - t,
                                            in + in_len - t, t, ad, ad_len)) {
            *out_len = in_len - t;
            return 1;
        }
    }
    // EVP_AEAD_CTX_open_gather clears only the plaintext length on failure; this covers the
    // caller's full capacity, and the direct open path as well.
    zero(out, max_out_len);
    *out_len = 0;
    return 0;
}

// Opens ciphertext whose tag is held separately. The output is exactly in_len bytes and no
// capacity is passed, so the caller must provide that much room.
int EVP_AEAD_CTX_open_gather(const EVP_AEAD_CTX* ctx, uint8_t* out, const uint8_t* nonce,
                             size_t nonce_len, const uint8_t* in, size_t in_len,
                             const uint8_t* in_tag, size_t in_tag_len, const uint8_t* ad,
                             size_t ad_len) {
    if (!check_alias(in, in_len, out, in_len)) {
        QELVO_CIPHER_ERROR(CIPHER_R_OUTPUT_ALIASES_INPUT, kAead);
    } else if (ctx->aead->open_gather == nullptr) {
        QELVO_CIPHER_ERROR(CIPHER_R_CTRL_NOT_IMPLEMENTED, kAead);
    } else if (ctx->aead->open_gather(ctx, out, nonce, nonce_len, in, in_len, in_tag, in_tag_len,
                                      ad, ad_len)) {
        return 1;
    }
    // The method may have written plaintext before the tag check failed, so it is wiped. When
    // opening in place, this erases the ciphertext too.
    zero(out, in_len);
    return 0;
}

}  // namespace qelvo_lc
