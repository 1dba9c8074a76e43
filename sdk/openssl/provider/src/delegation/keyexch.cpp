// Key exchange forwarded to the software provider (standalone mode): the software key object
// inside the provider's key data, whatever HSM binding it carries.
#include <openssl/core_dispatch.h>

#include "kestrion_openssl_provider/delegation.hpp"
#include "kestrion_openssl_provider/key_data.hpp"

namespace kestrion_openssl_provider::context::delegation::operations::keyexch {
namespace {
using common::KeyCheck;
using common::ResolveOrder;
using kestrion_openssl_provider::keymgmt::KeymgmtKeyDataInner;
using Keyexch = common::ContextForwarder<operation_contexts::KeyexchContextData>;
}  // namespace

// Forwards key exchange to the software provider through the Keyexch forwarder. The expected order
// is keyexch_init with the own key, keyexch_set_peer with the other side's public key, then
// keyexch_derive, with parameters set in between as needed. Both key steps take this provider's
// key objects and demand that they belong to the same provider as the context. The derived secret
// goes straight into the caller's buffer.
Result<Handle> keyexch_newctx(Algorithm a, Handle provctx) {
    return Keyexch::create<OSSL_FUNC_keyexch_newctx_fn>(a, "keyexch_newctx",
                                                        OSSL_FUNC_KEYEXCH_NEWCTX, provctx);
}
Result<int> keyexch_init(Algorithm a, Handle ctx, Handle key, Params params) {
    return Keyexch::call_with_key<KeymgmtKeyDataInner, OSSL_FUNC_keyexch_init_fn>(
        a, "keyexch_init", OSSL_FUNC_KEYEXCH_INIT, ctx, key, KeyCheck::SameProvider, params);
}
// The peer key is checked like the own key, because the native context will use both native key
// objects together.
Result<int> keyexch_set_peer(Algorithm a, Handle ctx, Handle peer_key) {
    return Keyexch::call_with_key<KeymgmtKeyDataInner, OSSL_FUNC_keyexch_set_peer_fn>(
        a, "keyexch_set_peer", OSSL_FUNC_KEYEXCH_SET_PEER, ctx, peer_key, KeyCheck::SameProvider);
}
// The length pointer is required even when secret is null, since OpenSSL callers use a null buffer
// to ask for the size and the answer comes back through secretlen. A missing pointer is therefore
// reported as an error before the context is touched.
Result<int> keyexch_derive(Algorithm a, Handle ctx, Out secret, std::size_t* secretlen,
                           std::size_t outlen) {
    if (secretlen == nullptr) {
        return std::unexpected(DelegationError::operation_failed("secretlen cannot be null"));
    }
    return Keyexch::call<OSSL_FUNC_keyexch_derive_fn>(a, "keyexch_derive", OSSL_FUNC_KEYEXCH_DERIVE,
                                                      ctx, secret, secretlen, outlen);
}
// The copy is derived from the existing native context, so the software provider decides how the
// bound keys are carried over.
Result<Handle> keyexch_dupctx(Algorithm a, Handle ctx) {
    return Keyexch::derive<OSSL_FUNC_keyexch_dupctx_fn>(a, "keyexch_dupctx",
                                                        OSSL_FUNC_KEYEXCH_DUPCTX, ctx);
}
Result<int> keyexch_set_ctx_params(Algorithm a, Handle ctx, Params params) {
    return Keyexch::call<OSSL_FUNC_keyexch_set_ctx_params_fn>(
        a, "keyexch_set_ctx_params", OSSL_FUNC_KEYEXCH_SET_CTX_PARAMS, ctx, params);
}
// Serves a query with or without a context; OpenSSL can ask with a null ctx before any exchange
// has started.
Result<Params> keyexch_settable_ctx_params(Algorithm a, Handle ctx, Handle provctx) {
    return Keyexch::descriptors<OSSL_FUNC_keyexch_settable_ctx_params_fn>(
        a, "keyexch_settable_ctx_params", OSSL_FUNC_KEYEXCH_SETTABLE_CTX_PARAMS, ctx, provctx,
        ResolveOrder::ContextFirst);
}
Result<int> keyexch_get_ctx_params(Algorithm a, Handle ctx, MutableParams params) {
    return Keyexch::call<OSSL_FUNC_keyexch_get_ctx_params_fn>(
        a, "keyexch_get_ctx_params", OSSL_FUNC_KEYEXCH_GET_CTX_PARAMS, ctx, params);
}
// The readable counterpart of keyexch_settable_ctx_params, resolved with the same order of
// handles.
Result<Params> keyexch_gettable_ctx_params(Algorithm a, Handle ctx, Handle provctx) {
    return Keyexch::descriptors<OSSL_FUNC_keyexch_gettable_ctx_params_fn>(
        a, "keyexch_gettable_ctx_params", OSSL_FUNC_KEYEXCH_GETTABLE_CTX_PARAMS, ctx, provctx,
        ResolveOrder::ContextFirst);
}

}  // namespace kestrion_openssl_provider::context::delegation::operations::keyexch
