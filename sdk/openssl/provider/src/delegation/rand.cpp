// Random generators forwarded to the software provider (standalone mode). Parents chain through
// the provider's own dispatch: a parent of this provider is called back through it.
#include <openssl/core_dispatch.h>

#include "kestrion_openssl_provider/delegation.hpp"

namespace kestrion_openssl_provider::context::delegation::operations::rand {
namespace {
using common::ResolveOrder;
using Rand = common::ContextForwarder<operation_contexts::RandContextData>;
}  // namespace

// Creates the context, so it goes through create where the other functions here work on an
// existing ctx. parent and parent_dispatch must travel together and unchanged: the software
// provider finds the parent's functions in that table and calls them with that pointer. A root
// generator has neither.
Result<Handle> rand_newctx(Algorithm a, Handle provctx, void* parent,
                           const OSSL_DISPATCH* parent_dispatch) {
    return Rand::create<OSSL_FUNC_rand_newctx_fn>(a, "rand_newctx", OSSL_FUNC_RAND_NEWCTX, provctx,
                                                  parent, parent_dispatch);
}
// The function type and the OSSL_FUNC id must name the same operation, here and in each forwarder
// below: a dispatch table holds untyped function pointers, so the compiler cannot notice a
// mismatched pair. strength is in bits, adinlen in bytes.
Result<int> rand_instantiate(Algorithm a, Handle ctx, unsigned int strength,
                             int prediction_resistance, Bytes adin, std::size_t adinlen,
                             Params params) {
    return Rand::call<OSSL_FUNC_rand_instantiate_fn>(a, "rand_instantiate",
                                                     OSSL_FUNC_RAND_INSTANTIATE, ctx, strength,
                                                     prediction_resistance, adin, adinlen, params);
}
Result<int> rand_uninstantiate(Algorithm a, Handle ctx) {
    return Rand::call<OSSL_FUNC_rand_uninstantiate_fn>(a, "rand_uninstantiate",
                                                       OSSL_FUNC_RAND_UNINSTANTIATE, ctx);
}
// A generator with a parent may have to reseed inside this call, and then calls back into the
// parent's lock, seed and unlock functions before this one returns.
Result<int> rand_generate(Algorithm a, Handle ctx, Out out, std::size_t outlen,
                          unsigned int strength, int prediction_resistance, Bytes adin,
                          std::size_t adinlen) {
    return Rand::call<OSSL_FUNC_rand_generate_fn>(a, "rand_generate", OSSL_FUNC_RAND_GENERATE, ctx,
                                                  out, outlen, strength, prediction_resistance,
                                                  adin, adinlen);
}
// entropy and adin are adjacent pointer and length pairs of the same types, so swapping them would
// still compile.
Result<int> rand_reseed(Algorithm a, Handle ctx, int prediction_resistance, Bytes entropy,
                        std::size_t entropylen, Bytes adin, std::size_t adinlen) {
    return Rand::call<OSSL_FUNC_rand_reseed_fn>(a, "rand_reseed", OSSL_FUNC_RAND_RESEED, ctx,
                                                prediction_resistance, entropy, entropylen, adin,
                                                adinlen);
}
// Locking is off in a new generator until this is called; it has to come before the generator is
// shared between threads or used as a parent.
Result<int> rand_enable_locking(Algorithm a, Handle ctx) {
    return Rand::call<OSSL_FUNC_rand_enable_locking_fn>(a, "rand_enable_locking",
                                                        OSSL_FUNC_RAND_ENABLE_LOCKING, ctx);
}
// The lock outlives this call: a child takes it on its parent, reads from the parent, and releases
// it with rand_unlock in a later call. Both go through call_unlocked, as do the two seed functions
// used in between.
Result<int> rand_lock(Algorithm a, Handle ctx) {
    return Rand::call_unlocked<OSSL_FUNC_rand_lock_fn>(a, "rand_lock", OSSL_FUNC_RAND_LOCK, ctx);
}
// The dispatch function returns nothing, so the Result can report only a failure to forward.
Result<void> rand_unlock(Algorithm a, Handle ctx) {
    return Rand::call_unlocked<OSSL_FUNC_rand_unlock_fn>(a, "rand_unlock", OSSL_FUNC_RAND_UNLOCK,
                                                         ctx);
}
// OpenSSL passes a null ctx when it asks about the algorithm rather than one generator, hence the
// second handle and the resolve order.
Result<Params> rand_gettable_ctx_params(Algorithm a, Handle ctx, Handle provctx) {
    return Rand::descriptors<OSSL_FUNC_rand_gettable_ctx_params_fn>(
        a, "rand_gettable_ctx_params", OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, ctx, provctx,
        ResolveOrder::ProviderFirst);
}
Result<Params> rand_settable_ctx_params(Algorithm a, Handle ctx, Handle provctx) {
    return Rand::descriptors<OSSL_FUNC_rand_settable_ctx_params_fn>(
        a, "rand_settable_ctx_params", OSSL_FUNC_RAND_SETTABLE_CTX_PARAMS, ctx, provctx,
        ResolveOrder::ProviderFirst);
}
Result<int> rand_get_ctx_params(Algorithm a, Handle ctx, MutableParams params) {
    return Rand::call<OSSL_FUNC_rand_get_ctx_params_fn>(a, "rand_get_ctx_params",
                                                        OSSL_FUNC_RAND_GET_CTX_PARAMS, ctx, params);
}
Result<int> rand_set_ctx_params(Algorithm a, Handle ctx, Params params) {
    return Rand::call<OSSL_FUNC_rand_set_ctx_params_fn>(a, "rand_set_ctx_params",
                                                        OSSL_FUNC_RAND_SET_CTX_PARAMS, ctx, params);
}
Result<int> rand_verify_zeroization(Algorithm a, Handle ctx) {
    return Rand::call<OSSL_FUNC_rand_verify_zeroization_fn>(a, "rand_verify_zeroization",
                                                            OSSL_FUNC_RAND_VERIFY_ZEROIZATION, ctx);
}
// Called by a child on its parent. entropy is in bits, the lengths in bytes: 256 bits need a
// min_len of at least 32. The software provider allocates *buffer and the result is its length, 0
// being OpenSSL's failure value.
Result<std::size_t> rand_get_seed(Algorithm a, Handle ctx, unsigned char** buffer, int entropy,
                                  std::size_t min_len, std::size_t max_len,
                                  int prediction_resistance, Bytes adin, std::size_t adinlen) {
    return Rand::call_unlocked<OSSL_FUNC_rand_get_seed_fn>(
        a, "rand_get_seed", OSSL_FUNC_RAND_GET_SEED, ctx, buffer, entropy, min_len, max_len,
        prediction_resistance, adin, adinlen);
}
// Gives back a buffer from rand_get_seed; length must be the size that call returned.
Result<void> rand_clear_seed(Algorithm a, Handle ctx, unsigned char* buffer, std::size_t length) {
    return Rand::call_unlocked<OSSL_FUNC_rand_clear_seed_fn>(
        a, "rand_clear_seed", OSSL_FUNC_RAND_CLEAR_SEED, ctx, buffer, length);
}

}  // namespace kestrion_openssl_provider::context::delegation::operations::rand
