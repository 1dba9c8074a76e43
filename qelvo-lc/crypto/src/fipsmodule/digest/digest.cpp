/*
 * Runs message digests through a context that holds the chosen EVP_MD record, a heap buffer for
 * the algorithm's state and an optional key context. EVP_DigestInit_ex sizes the buffer from the
 * record and starts the state, updates go through the function pointer kept in the context, and a
 * final call writes the output and wipes the state. Fixed-length and extendable-output digests
 * have separate final calls that refuse each other's records. A context must be initialized before
 * first use and cleaned up at the end.
 */
#include <cassert>
#include <cstring>

#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/digest/digest";

bool in_hmac_mode(const EVP_MD_CTX* ctx) {
    return ctx->flags == EVP_MD_CTX_HMAC_BIT && ctx->pctx != nullptr;
}
}  // namespace

int EVP_MD_type(const EVP_MD* md) {
    return md->type;
}
uint32_t EVP_MD_flags(const EVP_MD* md) {
    return md->flags;
}
std::size_t EVP_MD_size(const EVP_MD* md) {
    return md->md_size;
}
std::size_t EVP_MD_block_size(const EVP_MD* md) {
    return md->block_size;
}

// Overwrites the fields without freeing anything, so it is meant for a context that owns nothing
// yet.
void EVP_MD_CTX_init(EVP_MD_CTX* ctx) {
    std::memset(ctx, 0, sizeof *ctx);
}

int EVP_MD_CTX_cleanup(EVP_MD_CTX* ctx) {
    if (ctx == nullptr) return 1;
    OPENSSL_free(ctx->md_data);
    assert(ctx->pctx == nullptr || ctx->pctx_ops != nullptr);
    // The keep flag means that the key context belongs to someone else and must outlive this one.
    if (ctx->pctx != nullptr && !(ctx->flags & EVP_MD_CTX_FLAG_KEEP_PKEY_CTX_BIT))
        ctx->pctx_ops->free(ctx->pctx);
    // Zeroing the fields makes the context reusable and a second cleanup harmless.
    EVP_MD_CTX_init(ctx);
    return 1;
}

void EVP_MD_CTX_cleanse(EVP_MD_CTX* ctx) {
    if (ctx == nullptr || ctx->md_data == nullptr || ctx->digest == nullptr) return;
    // The size comes from the digest record, so the wipe has to come before cleanup clears that
    // pointer.
    OPENSSL_cleanse(ctx->md_data, ctx->digest->ctx_size);
    EVP_MD_CTX_cleanup(ctx);
}

// Does the steps that can fail before changing out, so a failed copy leaves out as it was. out
// must be initialized and must not be the same object as in, since cleaning up out would erase the
// source.
int EVP_MD_CTX_copy_ex(EVP_MD_CTX* out, const EVP_MD_CTX* in) {
    if (in == nullptr || (in->pctx == nullptr && in->digest == nullptr)) {
        QELVO_LC_PUT_ERROR(err_lib::digest, digest_reason::input_not_initialized, kFile);
        return 0;
    }
    EVP_PKEY_CTX* pctx = nullptr;
    if (in->pctx != nullptr) {
        assert(in->pctx_ops != nullptr);
        pctx = in->pctx_ops->dup(in->pctx);
        if (pctx == nullptr) return 0;
    }
    void* md_data = nullptr;
    if (in->digest != nullptr) {
        // The same digest means the same state size, so the buffer can be reused. Clearing
        // out->md_data keeps the cleanup below from freeing it.
        if (out->digest == in->digest && out->md_data != nullptr) {
            md_data = out->md_data;
            out->md_data = nullptr;
        } else {
            md_data = OPENSSL_malloc(in->digest->ctx_size);
            if (md_data == nullptr) {
                if (pctx != nullptr) in->pctx_ops->free(pctx);
                return 0;
            }
        }
    }
    EVP_MD_CTX_cleanup(out);
    out->digest = in->digest;
    out->md_data = md_data;
    if (in->digest != nullptr && in->md_data != nullptr)
        std::memcpy(md_data, in->md_data, in->digest->ctx_size);
    out->update = in->update;
    out->pctx_ops = in->pctx_ops;
    // The key context was duplicated for out, which now owns it, so the keep flag must not carry
    // over.
    out->flags = in->flags & ~EVP_MD_CTX_FLAG_KEEP_PKEY_CTX_BIT;
    out->pctx = pctx;
    return 1;
}

int EVP_MD_CTX_copy(EVP_MD_CTX* out, const EVP_MD_CTX* in) {
    // Discards whatever out held without freeing it; use EVP_MD_CTX_copy_ex for a context already
    // in use.
    EVP_MD_CTX_init(out);
    return EVP_MD_CTX_copy_ex(out, in);
}

const EVP_MD* EVP_MD_CTX_md(const EVP_MD_CTX* ctx) {
    return ctx == nullptr ? nullptr : ctx->digest;
}
std::size_t EVP_MD_CTX_size(const EVP_MD_CTX* ctx) {
    return EVP_MD_size(ctx->digest);
}

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, void*) {
    const bool hmac = in_hmac_mode(ctx);
    if (ctx->digest != type) {
        if (!hmac) {
            // Allocating before freeing the old buffer leaves the context intact if memory runs
            // out. With an unchanged digest this block is skipped and the existing buffer is
            // restarted.
            void* md_data = OPENSSL_malloc(type->ctx_size);
            if (md_data == nullptr) return 0;
            OPENSSL_free(ctx->md_data);
            ctx->md_data = md_data;
            ctx->update = type->update;
        }
        ctx->digest = type;
    }
    if (!hmac) {
        type->init(ctx);
        return 1;
    }
    // Keying the HMAC computation belongs to the generic key layer, which is not built yet:
    // without its key-operation data there is nothing to key.
    return 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, std::size_t len) {
    if (ctx->update == nullptr) return 0;
    return ctx->update(ctx, data, len);
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, uint8_t* out, unsigned* out_size) {
    if (ctx->digest == nullptr) return 0;
    // Extendable-output records have no fixed size and no final function to call here.
    if (ctx->digest->flags & EVP_MD_FLAG_XOF_BIT) {
        QELVO_LC_PUT_ERROR(err_lib::digest, err_reason::should_not_have_been_called, kFile);
        return 0;
    }
    ctx->digest->final(ctx, out);
    if (out_size != nullptr) *out_size = ctx->digest->md_size;
    // The buffer stays allocated, so the context can be started again, but it must go through
    // EVP_DigestInit_ex before taking more data.
    OPENSSL_cleanse(ctx->md_data, ctx->digest->ctx_size);
    return 1;
}

int EVP_DigestFinal(EVP_MD_CTX* ctx, uint8_t* out, unsigned* out_size) {
    const int ok = EVP_DigestFinal_ex(ctx, out, out_size);
    EVP_MD_CTX_cleanup(ctx);
    return ok;
}

int EVP_DigestFinalXOF(EVP_MD_CTX* ctx, uint8_t* out, std::size_t len) {
    if (ctx->digest == nullptr) return 0;
    if (!(ctx->digest->flags & EVP_MD_FLAG_XOF_BIT)) {
        QELVO_LC_PUT_ERROR(err_lib::digest, err_reason::should_not_have_been_called, kFile);
        return 0;
    }
    const int ok = ctx->digest->final_xof(ctx, out, len);
    // Unlike EVP_DigestFinal_ex, this releases the state, so the output has to be taken in one
    // call.
    EVP_MD_CTX_cleanse(ctx);
    return ok;
}

int EVP_Digest(const void* data, std::size_t len, uint8_t* out, unsigned* out_size,
               const EVP_MD* type, void* engine) {
    // For an extendable-output digest *out_size is an input, the number of bytes wanted; for the
    // others it receives the digest size and may be null.
    const bool xof = type->flags & EVP_MD_FLAG_XOF_BIT;
    if (xof && out_size == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::digest, err_reason::passed_null_parameter, kFile);
        return 0;
    }
    EVP_MD_CTX ctx;
    EVP_MD_CTX_init(&ctx);
    if (!EVP_DigestInit_ex(&ctx, type, engine) || !EVP_DigestUpdate(&ctx, data, len)) {
        EVP_MD_CTX_cleanup(&ctx);
        return 0;
    }
    if (xof) return EVP_DigestFinalXOF(&ctx, out, *out_size) ? 1 : 0;
    return EVP_DigestFinal(&ctx, out, out_size) ? 1 : 0;
}

}  // namespace qelvo_lc
