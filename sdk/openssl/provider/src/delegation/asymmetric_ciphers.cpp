// RSA encryption and decryption forwarded to the software provider (standalone mode).
#include <openssl/core_dispatch.h>

#include "kestrion_openssl_provider/delegation.hpp"
#include "kestrion_openssl_provider/key_data.hpp"

namespace kestrion_openssl_provider::context::delegation::operations::asymmetric_ciphers {
namespace {
using common::KeyCheck;
using common::ResolveOrder;
using kestrion_openssl_provider::keymgmt::KeymgmtKeyDataInner;
using AsymCipher = common::ContextForwarder<operation_contexts::AsymCipherContextData>;
}  // namespace

// The function type in the template argument and the OSSL_FUNC number select the same software
// function, one for the call's signature and one for the lookup. They must be changed as a pair,
// here and in each forwarder below.
Result<Handle> asym_cipher_newctx(Algorithm a, Handle provctx) {
    return AsymCipher::create<OSSL_FUNC_asym_cipher_newctx_fn>(
        a, "asym_cipher_newctx", OSSL_FUNC_ASYM_CIPHER_NEWCTX, provctx);
}
// Uses call_with_key because the key handle is a KeymgmtKeyDataInner, not a plain argument to pass
// along. KeyCheck::SameProvider is requested for decryption as well.
Result<int> asym_cipher_encrypt_init(Algorithm a, Handle ctx, Handle key, Params params) {
    return AsymCipher::call_with_key<KeymgmtKeyDataInner, OSSL_FUNC_asym_cipher_encrypt_init_fn>(
        a, "asym_cipher_encrypt_init", OSSL_FUNC_ASYM_CIPHER_ENCRYPT_INIT, ctx, key,
        KeyCheck::SameProvider, params);
}
// The context must have gone through asym_cipher_encrypt_init. By OpenSSL's convention a null
// `out` asks only for the needed size in *outlen, so the three output arguments are handed on
// together.
Result<int> asym_cipher_encrypt(Algorithm a, Handle ctx, Out out, std::size_t* outlen,
                                std::size_t outsize, Bytes in, std::size_t inlen) {
    return AsymCipher::call<OSSL_FUNC_asym_cipher_encrypt_fn>(a, "asym_cipher_encrypt",
                                                              OSSL_FUNC_ASYM_CIPHER_ENCRYPT, ctx,
                                                              out, outlen, outsize, in, inlen);
}
Result<int> asym_cipher_decrypt_init(Algorithm a, Handle ctx, Handle key, Params params) {
    return AsymCipher::call_with_key<KeymgmtKeyDataInner, OSSL_FUNC_asym_cipher_decrypt_init_fn>(
        a, "asym_cipher_decrypt_init", OSSL_FUNC_ASYM_CIPHER_DECRYPT_INIT, ctx, key,
        KeyCheck::SameProvider, params);
}
// The output is at most as long as the RSA modulus, and often shorter once padding is removed;
// *outlen carries the real length.
Result<int> asym_cipher_decrypt(Algorithm a, Handle ctx, Out out, std::size_t* outlen,
                                std::size_t outsize, Bytes in, std::size_t inlen) {
    return AsymCipher::call<OSSL_FUNC_asym_cipher_decrypt_fn>(a, "asym_cipher_decrypt",
                                                              OSSL_FUNC_ASYM_CIPHER_DECRYPT, ctx,
                                                              out, outlen, outsize, in, inlen);
}
// Goes through derive, not call, since the result is a new context handle and not a status. The
// caller then has two contexts to free.
Result<Handle> asym_cipher_dupctx(Algorithm a, Handle ctx) {
    return AsymCipher::derive<OSSL_FUNC_asym_cipher_dupctx_fn>(a, "asym_cipher_dupctx",
                                                               OSSL_FUNC_ASYM_CIPHER_DUPCTX, ctx);
}
Result<int> asym_cipher_get_ctx_params(Algorithm a, Handle ctx, MutableParams params) {
    return AsymCipher::call<OSSL_FUNC_asym_cipher_get_ctx_params_fn>(
        a, "asym_cipher_get_ctx_params", OSSL_FUNC_ASYM_CIPHER_GET_CTX_PARAMS, ctx, params);
}
// Both handles are passed on, with ProviderFirst as the order; the symmetric ciphers ask for
// ContextFirst in the same place.
Result<Params> asym_cipher_gettable_ctx_params(Algorithm a, Handle ctx, Handle provctx) {
    return AsymCipher::descriptors<OSSL_FUNC_asym_cipher_gettable_ctx_params_fn>(
        a, "asym_cipher_gettable_ctx_params", OSSL_FUNC_ASYM_CIPHER_GETTABLE_CTX_PARAMS, ctx,
        provctx, ResolveOrder::ProviderFirst);
}
// Padding mode and OAEP settings travel this way in OpenSSL, so they have to be set before the
// encrypt or decrypt call that depends on them.
Result<int> asym_cipher_set_ctx_params(Algorithm a, Handle ctx, Params params) {
    return AsymCipher::call<OSSL_FUNC_asym_cipher_set_ctx_params_fn>(
        a, "asym_cipher_set_ctx_params", OSSL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS, ctx, params);
}
Result<Params> asym_cipher_settable_ctx_params(Algorithm a, Handle ctx, Handle provctx) {
    return AsymCipher::descriptors<OSSL_FUNC_asym_cipher_settable_ctx_params_fn>(
        a, "asym_cipher_settable_ctx_params", OSSL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS, ctx,
        provctx, ResolveOrder::ProviderFirst);
}

}  // namespace kestrion_openssl_provider::context::delegation::operations::asymmetric_ciphers
