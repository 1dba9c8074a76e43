// TLS key derivations forwarded to the software provider (standalone mode).
#include <openssl/core_dispatch.h>

#include "kestrion_openssl_provider/delegation.hpp"

namespace kestrion_openssl_provider::context::delegation::operations::kdf {
namespace {
using common::ResolveOrder;
using Kdf = common::ContextForwarder<operation_contexts::Tls13KdfContextData>;
}  // namespace

// Forwards key derivation to the software provider through the Kdf forwarder. A context is created
// or duplicated, given its inputs through kdf_set_ctx_params or directly in kdf_derive, and can be
// reset for another derivation. This code holds no secrets or derivation state of its own; they
// stay in the native context.
Result<Handle> kdf_newctx(Algorithm a, Handle provctx) {
    return Kdf::create<OSSL_FUNC_kdf_newctx_fn>(a, "kdf_newctx", OSSL_FUNC_KDF_NEWCTX, provctx);
}
Result<Handle> kdf_dupctx(Algorithm a, Handle ctx) {
    return Kdf::derive<OSSL_FUNC_kdf_dupctx_fn>(a, "kdf_dupctx", OSSL_FUNC_KDF_DUPCTX, ctx);
}
// The native reset returns nothing, so an error here can only come from the forwarding itself,
// such as a handle that does not resolve.
Result<void> kdf_reset(Algorithm a, Handle ctx) {
    return Kdf::call<OSSL_FUNC_kdf_reset_fn>(a, "kdf_reset", OSSL_FUNC_KDF_RESET, ctx);
}
// Parameters given here reach the native derive in the same call, so a caller can supply inputs
// and derive without a separate kdf_set_ctx_params.
Result<int> kdf_derive(Algorithm a, Handle ctx, Out key, std::size_t keylen, Params params) {
    return Kdf::call<OSSL_FUNC_kdf_derive_fn>(a, "kdf_derive", OSSL_FUNC_KDF_DERIVE, ctx, key,
                                              keylen, params);
}
Result<int> kdf_set_ctx_params(Algorithm a, Handle ctx, Params params) {
    return Kdf::call<OSSL_FUNC_kdf_set_ctx_params_fn>(a, "kdf_set_ctx_params",
                                                      OSSL_FUNC_KDF_SET_CTX_PARAMS, ctx, params);
}
Result<int> kdf_get_ctx_params(Algorithm a, Handle ctx, MutableParams params) {
    return Kdf::call<OSSL_FUNC_kdf_get_ctx_params_fn>(a, "kdf_get_ctx_params",
                                                      OSSL_FUNC_KDF_GET_CTX_PARAMS, ctx, params);
}
// The context may be null when OpenSSL asks about the algorithm in general, which is why the
// provider handle comes along as the second choice.
Result<Params> kdf_settable_ctx_params(Algorithm a, Handle ctx, Handle provctx) {
    return Kdf::descriptors<OSSL_FUNC_kdf_settable_ctx_params_fn>(
        a, "kdf_settable_ctx_params", OSSL_FUNC_KDF_SETTABLE_CTX_PARAMS, ctx, provctx,
        ResolveOrder::ContextFirst);
}
Result<Params> kdf_gettable_ctx_params(Algorithm a, Handle ctx, Handle provctx) {
    return Kdf::descriptors<OSSL_FUNC_kdf_gettable_ctx_params_fn>(
        a, "kdf_gettable_ctx_params", OSSL_FUNC_KDF_GETTABLE_CTX_PARAMS, ctx, provctx,
        ResolveOrder::ContextFirst);
}

}  // namespace kestrion_openssl_provider::context::delegation::operations::kdf
