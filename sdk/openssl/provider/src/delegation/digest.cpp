// Digests forwarded to the software provider (standalone mode).
#include <openssl/core_dispatch.h>

#include "kestrion_openssl_provider/delegation.hpp"

namespace kestrion_openssl_provider::context::delegation::operations::digest {
namespace {
using common::ResolveOrder;
using Digest = common::ContextForwarder<operation_contexts::DigestContextData>;
}  // namespace

// Forwards the digest operations to the software provider, with each function here naming the
// OpenSSL function type and id to look up. A context comes from digest_newctx or digest_dupctx and
// is then used through init, update and final, all by way of the Digest forwarder. The one-shot
// digest and the descriptor queries work from the provider handle, and digest_get_params needs no
// handle at all. Buffers, lengths and parameters are passed on unchanged, and no digest state is
// kept in this code.
Result<Handle> digest_newctx(Algorithm a, Handle provctx) {
    return Digest::create<OSSL_FUNC_digest_newctx_fn>(a, "digest_newctx", OSSL_FUNC_DIGEST_NEWCTX,
                                                      provctx);
}
Result<int> digest_init(Algorithm a, Handle ctx, Params params) {
    return Digest::call<OSSL_FUNC_digest_init_fn>(a, "digest_init", OSSL_FUNC_DIGEST_INIT, ctx,
                                                  params);
}
// May be called repeatedly between digest_init and digest_final; the running state is in the
// native context and not here.
Result<int> digest_update(Algorithm a, Handle ctx, Bytes data, std::size_t length) {
    return Digest::call<OSSL_FUNC_digest_update_fn>(a, "digest_update", OSSL_FUNC_DIGEST_UPDATE,
                                                    ctx, data, length);
}
// The capacity outsz and the length pointer outl go to the software provider as given, which
// decides whether the buffer is large enough.
Result<int> digest_final(Algorithm a, Handle ctx, Out out, std::size_t* outl, std::size_t outsz) {
    return Digest::call<OSSL_FUNC_digest_final_fn>(a, "digest_final", OSSL_FUNC_DIGEST_FINAL, ctx,
                                                   out, outl, outsz);
}
// Hashes the whole input in one call, so it takes the provider handle and creates no context.
Result<int> digest_digest(Algorithm a, Handle provctx, Bytes in, std::size_t inl, Out out,
                          std::size_t* outl, std::size_t outsz) {
    return common::call_on_provider<OSSL_FUNC_digest_digest_fn>(
        a, "digest_digest", OSSL_FUNC_DIGEST_DIGEST, provctx, in, inl, out, outl, outsz);
}
// Uses derive and not create because the new context comes from an existing one and not from the
// provider handle.
Result<Handle> digest_dupctx(Algorithm a, Handle ctx) {
    return Digest::derive<OSSL_FUNC_digest_dupctx_fn>(a, "digest_dupctx", OSSL_FUNC_DIGEST_DUPCTX,
                                                      ctx);
}
// Describes the algorithm itself, so the algorithm alone selects the function to call.
Result<int> digest_get_params(Algorithm a, MutableParams params) {
    return common::call_without_context<OSSL_FUNC_digest_get_params_fn>(
        a, "digest_get_params", OSSL_FUNC_DIGEST_GET_PARAMS, params);
}
Result<int> digest_set_ctx_params(Algorithm a, Handle ctx, Params params) {
    return Digest::call<OSSL_FUNC_digest_set_ctx_params_fn>(
        a, "digest_set_ctx_params", OSSL_FUNC_DIGEST_SET_CTX_PARAMS, ctx, params);
}
Result<int> digest_get_ctx_params(Algorithm a, Handle ctx, MutableParams params) {
    return Digest::call<OSSL_FUNC_digest_get_ctx_params_fn>(
        a, "digest_get_ctx_params", OSSL_FUNC_DIGEST_GET_CTX_PARAMS, ctx, params);
}
Result<Params> digest_gettable_params(Algorithm a, Handle provctx) {
    return common::call_on_provider<OSSL_FUNC_digest_gettable_params_fn>(
        a, "digest_gettable_params", OSSL_FUNC_DIGEST_GETTABLE_PARAMS, provctx);
}
// Takes both handles because OpenSSL can ask for the descriptors before an operation context
// exists, with a null ctx and only the provider handle.
Result<Params> digest_settable_ctx_params(Algorithm a, Handle ctx, Handle provctx) {
    return Digest::descriptors<OSSL_FUNC_digest_settable_ctx_params_fn>(
        a, "digest_settable_ctx_params", OSSL_FUNC_DIGEST_SETTABLE_CTX_PARAMS, ctx, provctx,
        ResolveOrder::ContextFirst);
}
Result<Params> digest_gettable_ctx_params(Algorithm a, Handle ctx, Handle provctx) {
    return Digest::descriptors<OSSL_FUNC_digest_gettable_ctx_params_fn>(
        a, "digest_gettable_ctx_params", OSSL_FUNC_DIGEST_GETTABLE_CTX_PARAMS, ctx, provctx,
        ResolveOrder::ContextFirst);
}

}  // namespace kestrion_openssl_provider::context::delegation::operations::digest
