/*
 * Pools big-number temporaries so that arithmetic routines can borrow scratch values without
 * allocating each time. A caller opens a frame with start, takes numbers with get and closes the
 * frame with end, which hands back what was taken since the matching start. Frames nest, as the
 * saved counts form a stack. A failure in start or get latches the context: start and end then do
 * nothing and get returns null.
 */
#include <cstring>

#include "fipsmodule/bn/internal.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/stack.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/bn/ctx";

void sk_BIGNUM_call_free_func(OPENSSL_sk_free_func free_func, void* ptr) {
    free_func(ptr);
}
void bn_free_void(void* bn) {
    BN_free(static_cast<BIGNUM*>(bn));
}
}  // namespace

BN_CTX* BN_CTX_new() {
    return static_cast<BN_CTX*>(OPENSSL_zalloc(sizeof(BN_CTX)));
}

void BN_CTX_free(BN_CTX* ctx) {
    if (ctx == nullptr) return;
    // Every temporary must have been handed back, unless a failure latched the pool.
    QELVO_LC_BN_CHECK(ctx->used == 0 || ctx->error);
    OPENSSL_sk_pop_free_ex(ctx->pool, sk_BIGNUM_call_free_func, bn_free_void);
    OPENSSL_free(ctx->stack.saved);
    OPENSSL_free(ctx);
}

void BN_CTX_start(BN_CTX* ctx) {
    if (ctx->error) return;
    BN_STACK* st = &ctx->stack;
    if (st->depth == st->capacity) {
        // Capacity grows 0, 32, 48, 72. The test below rejects a wrapped product and a byte count
        // too large for size_t.
        const std::size_t new_capacity = st->capacity == 0 ? 32 : st->capacity * 3 / 2;
        if (new_capacity <= st->capacity || new_capacity > SIZE_MAX / sizeof(std::size_t)) {
            // BN_CTX_start returns nothing, so the error stays pending until the next BN_CTX_get
            // reports it, once.
            ctx->error = true;
            ctx->error_pending = true;
            return;
        }
        auto* saved = static_cast<std::size_t*>(
            OPENSSL_realloc(st->saved, new_capacity * sizeof(std::size_t)));
        if (saved == nullptr) {
            ctx->error = true;
            ctx->error_pending = true;
            return;
        }
        st->saved = saved;
        st->capacity = new_capacity;
    }
    st->saved[st->depth] = ctx->used;
    st->depth++;
}

BIGNUM* BN_CTX_get(BN_CTX* ctx) {
    if (ctx->error) {
        if (ctx->error_pending) {
            QELVO_LC_BN_ERROR(bn_reason::too_many_temporary_variables, kFile);
            ctx->error_pending = false;
        }
        return nullptr;
    }
    if (ctx->pool == nullptr) {
        ctx->pool = OPENSSL_sk_new_null();
        if (ctx->pool == nullptr) {
            ctx->error = true;
            return nullptr;
        }
    }
    if (ctx->used == OPENSSL_sk_num(ctx->pool)) {
        BIGNUM* bn = BN_new();
        if (bn == nullptr || !OPENSSL_sk_push(ctx->pool, bn)) {
            QELVO_LC_BN_ERROR(bn_reason::too_many_temporary_variables, kFile);
            // The pool owns bn only after a successful push, so it has to be released here.
            BN_free(bn);
            ctx->error = true;
            return nullptr;
        }
    }
    auto* ret = static_cast<BIGNUM*>(OPENSSL_sk_value(ctx->pool, ctx->used));
    BN_zero(ret);
    ctx->used++;
    return ret;
}

void BN_CTX_end(BN_CTX* ctx) {
    if (ctx->error) return;
    QELVO_LC_BN_CHECK(ctx->stack.depth > 0);
    ctx->stack.depth--;
    // Only the count moves back: with 3 in use at start and 6 now, the next get reuses entry 3, so
    // pointers from this frame must no longer be used.
    ctx->used = ctx->stack.saved[ctx->stack.depth];
}

// The result is either bn itself, possibly wider than asked, or a padded copy that lasts until the
// caller's BN_CTX_end.
const BIGNUM* bn_resized_from_ctx(const BIGNUM* bn, std::size_t width, BN_CTX* ctx) {
    if (static_cast<std::size_t>(bn->width) >= width) {
        QELVO_LC_BN_CHECK(bn_fits_in_words(bn, width));
        return bn;
    }
    BIGNUM* ret = BN_CTX_get(ctx);
    if (ret == nullptr || !bn_wexpand(ret, width) || !BN_copy(ret, bn) ||
        !bn_resize_words(ret, width))
        return nullptr;
    return ret;
}

}  // namespace qelvo_lc
