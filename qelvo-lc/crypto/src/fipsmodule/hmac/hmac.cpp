/*
 * Computes HMAC over a fixed set of digests, and holds a small owning container for HMAC key
 * bytes. A context keeps three hash states: inner and outer have already absorbed the padded key,
 * and working starts as a copy of inner and takes the message. Initialising must come before
 * updating and finishing, and a state field enforces that order. Because inner and outer survive a
 * finished message, the next one can start under the same key without processing the key again.
 * The digest operations come from a table that is built once and then shared by all contexts.
 */
#include "qelvo_lc/hmac.hpp"

#include <cstring>

#include "qelvo_lc/err.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

namespace {

// kUninit has to stay 0, since zeroing a context is what puts it in that state. Update and Final
// accept only kReady and kInProgress, so a finished context needs another HMAC_Init_ex first.
enum : int8_t { kUninit = 0, kReady = 1, kInProgress = 2, kFinished = 3 };

// Eight rows, matching the bound of the loop in find_methods; a new digest means changing both
// along with the init function.
HmacMethods g_methods[8];
CRYPTO_once_t g_methods_once = QELVO_LC_ONCE_INIT;

template <typename CTX>
HmacMethods row(const EVP_MD* md, std::size_t state_length, int (*init)(CTX*),
                int (*update)(CTX*, const void*, std::size_t), int (*final)(uint8_t*, CTX*),
                int (*from_state)(CTX*, const uint8_t*, uint64_t),
                int (*get_state)(CTX*, uint8_t*, uint64_t*)) {
    // The row operations take the state untyped; each pointer is only ever called with the
    // state type it was made for.
    return HmacMethods{md,
                       state_length,
                       reinterpret_cast<int (*)(void*)>(init),
                       reinterpret_cast<int (*)(void*, const void*, std::size_t)>(update),
                       reinterpret_cast<int (*)(uint8_t*, void*)>(final),
                       reinterpret_cast<int (*)(void*, const uint8_t*, uint64_t)>(from_state),
                       reinterpret_cast<int (*)(void*, uint8_t*, uint64_t*)>(get_state)};
}

#define QELVO_LC_ROW(getter, NAME, len)                                                        \
    row(getter(), len, QELVO_LC_TRAMPOLINE_##NAME##_Init, QELVO_LC_TRAMPOLINE_##NAME##_Update, \
        QELVO_LC_TRAMPOLINE_##NAME##_Final, QELVO_LC_TRAMPOLINE_##NAME##_Init_from_state,      \
        QELVO_LC_TRAMPOLINE_##NAME##_get_state)

}  // namespace

// The last argument is the size of the internal chaining state, not of the digest. SHA-384
// therefore has 64 although it outputs 48 bytes, and SHA-224 has 32 although it outputs 28.
void QELVOLC_hmac_in_place_methods_init() {
    std::memset(g_methods, 0, sizeof g_methods);
    g_methods[0] = QELVO_LC_ROW(EVP_sha256, SHA256, 32);
    g_methods[1] = QELVO_LC_ROW(EVP_sha1, SHA1, 20);
    g_methods[2] = QELVO_LC_ROW(EVP_sha384, SHA384, 64);
    g_methods[3] = QELVO_LC_ROW(EVP_sha512, SHA512, 64);
    g_methods[4] = QELVO_LC_ROW(EVP_md5, MD5, 16);
    g_methods[5] = QELVO_LC_ROW(EVP_sha224, SHA224, 32);
    g_methods[6] = QELVO_LC_ROW(EVP_sha512_224, SHA512_224, 64);
    g_methods[7] = QELVO_LC_ROW(EVP_sha512_256, SHA512_256, 64);
}
#undef QELVO_LC_ROW

// Every lookup passes through the once guard, so concurrent first callers see a completely filled
// table.
const HmacMethods* QELVOLC_hmac_in_place_methods() {
    CRYPTO_once(&g_methods_once, QELVOLC_hmac_in_place_methods_init);
    return g_methods;
}

namespace {

// Matches by the address of the digest object, so row order has no effect on the result. A digest
// without a row gives null, which makes HMAC_Init_ex fail.
const HmacMethods* find_methods(const EVP_MD* digest) {
    const HmacMethods* table = QELVOLC_hmac_in_place_methods();
    for (int i = 0; i < 8; ++i)
        if (table[i].digest == digest) return &table[i];
    return nullptr;
}

// Expects methods and digest to be set already. On success all three states are ready for a
// message; on failure the whole context is wiped and must be initialised with a digest again.
int hmac_key(HMAC_CTX* ctx, const void* key, std::size_t key_len) {
    const HmacMethods* m = ctx->methods;
    const std::size_t block = EVP_MD_block_size(ctx->digest);
    alignas(8) uint8_t key_block[128] = {0};
    alignas(8) uint8_t pad[128] = {0};
    int ok = 1;
    // A key longer than the block is replaced by its digest, and a shorter one is padded with the
    // zeros already in key_block. With SHA-256 a 64-byte key is used as it is, while a 65-byte key
    // becomes 32 digest bytes and 32 zeros.
    if (key_len > block) {
        ok = m->init(&ctx->working) && m->update(&ctx->working, key, key_len) &&
             m->final(key_block, &ctx->working);
    } else if (key != nullptr) {
        std::memcpy(key_block, key, key_len);
    }
    if (ok) {
        // Eight bytes are XORed at a time, which fits because the block sizes in the table are 64
        // and 128. Going through memcpy avoids aliasing trouble.
        for (std::size_t i = 0; i < block; i += 8) {
            uint64_t w;
            std::memcpy(&w, key_block + i, 8);
            w ^= 0x3636363636363636ULL;
            std::memcpy(pad + i, &w, 8);
        }
        ok = m->init(&ctx->inner) && m->update(&ctx->inner, pad, block);
    }
    if (ok) {
        for (std::size_t i = 0; i < block; i += 8) {
            uint64_t w;
            std::memcpy(&w, key_block + i, 8);
            w ^= 0x5c5c5c5c5c5c5c5cULL;
            std::memcpy(pad + i, &w, 8);
        }
        ok = m->init(&ctx->outer) && m->update(&ctx->outer, pad, block);
    }
    OPENSSL_cleanse(key_block, sizeof key_block);
    OPENSSL_cleanse(pad, sizeof pad);
    if (!ok) {
        HMAC_CTX_cleanup(ctx);
        return 0;
    }
    std::memcpy(&ctx->working, &ctx->inner, sizeof ctx->working);
    ctx->state = kReady;
    return 1;
}

}  // namespace

void HMAC_CTX_init(HMAC_CTX* ctx) {
    std::memset(ctx, 0, sizeof *ctx);
}
void HMAC_CTX_cleanup(HMAC_CTX* ctx) {
    OPENSSL_cleanse(ctx, sizeof *ctx);
}

// A plain byte copy is enough because the hash states are stored inside the context and the method
// pointer refers to the shared table. Both contexts can then continue independently.
int HMAC_CTX_copy_ex(HMAC_CTX* dest, const HMAC_CTX* src) {
    std::memcpy(dest, src, sizeof *dest);
    return 1;
}

int HMAC_Init_ex(HMAC_CTX* ctx, const void* key, std::size_t key_len, const EVP_MD* digest,
                 void* engine) {
    if (engine != nullptr) return 0;
    // HMAC_Final has already put working back to the keyed inner state, so a finished context
    // counts as ready with no further copying.
    if (ctx->state == kFinished) ctx->state = kReady;
    const bool same_digest = digest == nullptr || digest == ctx->digest;
    if (ctx->state == kReady) {
        if (key == nullptr && same_digest) return 1;
        if (same_digest) return hmac_key(ctx, key, key_len);
    } else if (ctx->state == kInProgress) {
        if (same_digest) {
            // Restart with the same key: the working state goes back to the keyed inner state.
            if (key == nullptr) {
                std::memcpy(&ctx->working, &ctx->inner, sizeof ctx->working);
                ctx->state = kReady;
                return 1;
            }
            return hmac_key(ctx, key, key_len);
        }
    } else if (digest == nullptr) {
        return 0;
    }
    // Reached for a first initialisation or a change of digest; either way the key has to be
    // processed under the new digest.
    const HmacMethods* m = find_methods(digest);
    if (m == nullptr) {
        HMAC_CTX_cleanup(ctx);
        return 0;
    }
    ctx->methods = m;
    ctx->digest = digest;
    return hmac_key(ctx, key, key_len);
}

int HMAC_Update(HMAC_CTX* ctx, const uint8_t* data, std::size_t len) {
    if (ctx->state != kReady && ctx->state != kInProgress) return 0;
    ctx->state = kInProgress;
    return ctx->methods->update(&ctx->working, data, len);
}

int HMAC_Final(HMAC_CTX* ctx, uint8_t* out, unsigned* out_len) {
    if (out == nullptr || (ctx->state != kReady && ctx->state != kInProgress)) return 0;
    const HmacMethods* m = ctx->methods;
    const unsigned len = static_cast<unsigned>(EVP_MD_size(ctx->digest));
    uint8_t t[64];
    md_ctx_union saved;
    // t holds the inner digest, which is then hashed behind the outer padded key. The copy of
    // working allows a retry if one of these steps fails.
    std::memcpy(&saved, &ctx->working, sizeof saved);
    int ok = m->final(t, &ctx->working);
    if (ok) {
        std::memcpy(&ctx->working, &ctx->outer, sizeof ctx->working);
        ok = m->update(&ctx->working, t, len);
    }
    if (!ok) {
        // Steps that fail before the output is written leave the context as it was.
        std::memcpy(&ctx->working, &saved, sizeof saved);
    } else {
        // From here the context is finished whether or not this call succeeds, and working is
        // reset to inner for the next message.
        ok = m->final(out, &ctx->working);
        std::memcpy(&ctx->working, &ctx->inner, sizeof ctx->working);
        ctx->state = kFinished;
    }
    OPENSSL_cleanse(t, sizeof t);
    OPENSSL_cleanse(&saved, sizeof saved);
    if (out_len != nullptr) *out_len = ok ? len : 0;
    return ok;
}

uint8_t* HMAC(const EVP_MD* digest, const void* key, std::size_t key_len, const uint8_t* data,
              std::size_t data_len, uint8_t* out, unsigned* out_len) {
    if (out == nullptr) return nullptr;
    HMAC_CTX ctx;
    HMAC_CTX_init(&ctx);
    const int ok = HMAC_Init_ex(&ctx, key, key_len, digest, nullptr) &&
                   HMAC_Update(&ctx, data, data_len) && HMAC_Final(&ctx, out, out_len);
    HMAC_CTX_cleanup(&ctx);
    if (!ok) {
        // A failed call leaves no partial result in out. With a null digest there is no size to
        // clear by, and initialisation has failed before anything was written.
        if (digest != nullptr) OPENSSL_cleanse(out, EVP_MD_size(digest));
        return nullptr;
    }
    return out;
}

std::size_t HMAC_size(const HMAC_CTX* ctx) {
    return ctx->digest == nullptr ? 0 : EVP_MD_size(ctx->digest);
}

HMAC_KEY* HMAC_KEY_new() {
    return static_cast<HMAC_KEY*>(OPENSSL_zalloc(sizeof(HMAC_KEY)));
}

// Stores its own copy of the bytes. A null pointer or zero length empties the key and counts as
// success.
int HMAC_KEY_set(HMAC_KEY* key, const uint8_t* bytes, std::size_t len) {
    if (key == nullptr) return 0;
    if (bytes == nullptr || len == 0) {
        OPENSSL_free(key->key);
        key->key = nullptr;
        key->key_len = 0;
        return 1;
    }
    // Copying before freeing also allows bytes to point into the key's current buffer, as happens
    // when HMAC_KEY_copy gets the same object twice.
    auto* copy = static_cast<uint8_t*>(OPENSSL_memdup(bytes, len));
    if (copy == nullptr) return 0;  // the old key stays
    OPENSSL_free(key->key);
    key->key = copy;
    key->key_len = len;
    return 1;
}

int HMAC_KEY_copy(HMAC_KEY* dest, const HMAC_KEY* src) {
    if (dest == nullptr || src == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::passed_null_parameter,
                           "crypto/fipsmodule/evp/p_hmac");
        return 0;
    }
    return HMAC_KEY_set(dest, src->key, src->key_len);
}

}  // namespace qelvo_lc
