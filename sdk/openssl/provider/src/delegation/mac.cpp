// MACs (HMAC) forwarded to the software provider (standalone mode).
#include <openssl/core_dispatch.h>

#include "kestrion_openssl_provider/delegation.hpp"

namespace kestrion_openssl_provider::context::delegation::operations::mac {
namespace {
using common::ResolveOrder;
using Mac = common::ContextForwarder<operation_contexts::MacContextData>;
}  // namespace

// Forwards MAC operations to the software provider through the Mac forwarder. A context is created
// or duplicated, keyed by mac_init, fed by any number of mac_update calls and closed by mac_final.
// The key and the running state stay in the native context, and data passes through unchanged.
Result<Handle> mac_newctx(Algorithm a, Handle provctx) {
    return Mac::create<OSSL_FUNC_mac_newctx_fn>(a, "mac_newctx", OSSL_FUNC_MAC_NEWCTX, provctx);
}
Result<Handle> mac_dupctx(Algorithm a, Handle ctx) {
    return Mac::derive<OSSL_FUNC_mac_dupctx_fn>(a, "mac_dupctx", OSSL_FUNC_MAC_DUPCTX, ctx);
}
// The key is plain bytes with a length, not a key object, so no second handle has to be resolved
// or compared with the context's provider.
Result<int> mac_init(Algorithm a, Handle ctx, Bytes key, std::size_t keylen, Params params) {
    return Mac::call<OSSL_FUNC_mac_init_fn>(a, "mac_init", OSSL_FUNC_MAC_INIT, ctx, key, keylen,
                                            params);
}
Result<int> mac_update(Algorithm a, Handle ctx, Bytes data, std::size_t length) {
    return Mac::call<OSSL_FUNC_mac_update_fn>(a, "mac_update", OSSL_FUNC_MAC_UPDATE, ctx, data,
                                              length);
}
// Capacity and length pointer are passed on as given; the software provider judges whether the
// buffer is large enough.
Result<int> mac_final(Algorithm a, Handle ctx, Out out, std::size_t* outl, std::size_t outsz) {
    return Mac::call<OSSL_FUNC_mac_final_fn>(a, "mac_final", OSSL_FUNC_MAC_FINAL, ctx, out, outl,
                                             outsz);
}
Result<int> mac_get_ctx_params(Algorithm a, Handle ctx, MutableParams params) {
    return Mac::call<OSSL_FUNC_mac_get_ctx_params_fn>(a, "mac_get_ctx_params",
                                                      OSSL_FUNC_MAC_GET_CTX_PARAMS, ctx, params);
}
// Works on an existing context, so settings can also be changed apart from mac_init, which takes
// parameters of its own.
Result<int> mac_set_ctx_params(Algorithm a, Handle ctx, Params params) {
    return Mac::call<OSSL_FUNC_mac_set_ctx_params_fn>(a, "mac_set_ctx_params",
                                                      OSSL_FUNC_MAC_SET_CTX_PARAMS, ctx, params);
}
// Both handles are passed because OpenSSL may ask with a null ctx, when only the provider handle
// can lead to an answer.
Result<Params> mac_gettable_ctx_params(Algorithm a, Handle ctx, Handle provctx) {
    return Mac::descriptors<OSSL_FUNC_mac_gettable_ctx_params_fn>(
        a, "mac_gettable_ctx_params", OSSL_FUNC_MAC_GETTABLE_CTX_PARAMS, ctx, provctx,
        ResolveOrder::ContextFirst);
}
// Lists what mac_set_ctx_params accepts, whereas the query above lists what mac_get_ctx_params can
// return.
Result<Params> mac_settable_ctx_params(Algorithm a, Handle ctx, Handle provctx) {
    return Mac::descriptors<OSSL_FUNC_mac_settable_ctx_params_fn>(
        a, "mac_settable_ctx_params", OSSL_FUNC_MAC_SETTABLE_CTX_PARAMS, ctx, provctx,
        ResolveOrder::ContextFirst);
}

}  // namespace kestrion_openssl_provider::context::delegation::operations::mac
