// Symmetric ciphers forwarded to the software provider (standalone mode: AES-128-GCM).
#include <openssl/core_dispatch.h>

#include "kestrion_openssl_provider/delegation.hpp"

namespace kestrion_openssl_provider::context::delegation::operations::cipher {
namespace {
using common::ResolveOrder;
using Cipher = common::ContextForwarder<operation_contexts::CipherContextData>;
}  // namespace

// Starts a cipher's life: the handle returned here is the `ctx` that the other calls expect. Key
// and IV come later, with one of the init calls.
Result<Handle> cipher_newctx(Algorithm a, Handle provctx) {
    return Cipher::create<OSSL_FUNC_cipher_newctx_fn>(a, "cipher_newctx", OSSL_FUNC_CIPHER_NEWCTX,
                                                      provctx);
}
// A copy carries the running state in OpenSSL, so a duplicate taken between two updates can
// continue on its own.
Result<Handle> cipher_dupctx(Algorithm a, Handle ctx) {
    return Cipher::derive<OSSL_FUNC_cipher_dupctx_fn>(a, "cipher_dupctx", OSSL_FUNC_CIPHER_DUPCTX,
                                                      ctx);
}
// Key and IV are raw bytes with their lengths, so a plain call is enough, unlike the RSA init
// calls, which receive a key object. OpenSSL allows key and IV to be set in separate calls, the
// absent one being null.
Result<int> cipher_encrypt_init(Algorithm a, Handle ctx, Bytes key, std::size_t keylen, Bytes iv,
                                std::size_t ivlen, Params params) {
    return Cipher::call<OSSL_FUNC_cipher_encrypt_init_fn>(a, "cipher_encrypt_init",
                                                          OSSL_FUNC_CIPHER_ENCRYPT_INIT, ctx, key,
                                                          keylen, iv, ivlen, params);
}
// Direction is fixed by which init function runs; the update and final calls below are the same
// for both.
Result<int> cipher_decrypt_init(Algorithm a, Handle ctx, Bytes key, std::size_t keylen, Bytes iv,
                                std::size_t ivlen, Params params) {
    return Cipher::call<OSSL_FUNC_cipher_decrypt_init_fn>(a, "cipher_decrypt_init",
                                                          OSSL_FUNC_CIPHER_DECRYPT_INIT, ctx, key,
                                                          keylen, iv, ivlen, params);
}
// `outsize` is the room in `out`, and *outl receives the bytes written. With an AEAD mode such as
// GCM, a null `out` marks the input as additional authenticated data.
Result<int> cipher_update(Algorithm a, Handle ctx, Out out, std::size_t* outl, std::size_t outsize,
                          Bytes in, std::size_t inl) {
    return Cipher::call<OSSL_FUNC_cipher_update_fn>(a, "cipher_update", OSSL_FUNC_CIPHER_UPDATE,
                                                    ctx, out, outl, outsize, in, inl);
}
// For GCM decryption this is where the tag is checked. The expected tag must be set before, and
// plaintext from earlier updates must not be used if this call fails.
Result<int> cipher_final(Algorithm a, Handle ctx, Out out, std::size_t* outl, std::size_t outsize) {
    return Cipher::call<OSSL_FUNC_cipher_final_fn>(a, "cipher_final", OSSL_FUNC_CIPHER_FINAL, ctx,
                                                   out, outl, outsize);
}
// The one-shot form, which handles its input in a single call without a separate final.
Result<int> cipher_cipher(Algorithm a, Handle ctx, Out out, std::size_t* outl, std::size_t outsize,
                          Bytes in, std::size_t inl) {
    return Cipher::call<OSSL_FUNC_cipher_cipher_fn>(a, "cipher_cipher", OSSL_FUNC_CIPHER_CIPHER,
                                                    ctx, out, outl, outsize, in, inl);
}
// The only call here with neither a context nor a provider handle: it asks about the algorithm
// itself, such as key length or block size, and so bypasses the context forwarder.
Result<int> cipher_get_params(Algorithm a, MutableParams params) {
    return common::call_without_context<OSSL_FUNC_cipher_get_params_fn>(
        a, "cipher_get_params", OSSL_FUNC_CIPHER_GET_PARAMS, params);
}
// After a GCM encryption the tag is read through this call, which works only once cipher_final has
// run.
Result<int> cipher_get_ctx_params(Algorithm a, Handle ctx, MutableParams params) {
    return Cipher::call<OSSL_FUNC_cipher_get_ctx_params_fn>(
        a, "cipher_get_ctx_params", OSSL_FUNC_CIPHER_GET_CTX_PARAMS, ctx, params);
}
// For GCM an IV length other than the default has to be set before the IV itself, and the expected
// tag before cipher_final.
Result<int> cipher_set_ctx_params(Algorithm a, Handle ctx, Params params) {
    return Cipher::call<OSSL_FUNC_cipher_set_ctx_params_fn>(
        a, "cipher_set_ctx_params", OSSL_FUNC_CIPHER_SET_CTX_PARAMS, ctx, params);
}
// Describes the parameters of cipher_get_params, which belong to the algorithm, so only the
// provider handle is needed.
Result<Params> cipher_gettable_params(Algorithm a, Handle provctx) {
    return common::call_on_provider<OSSL_FUNC_cipher_gettable_params_fn>(
        a, "cipher_gettable_params", OSSL_FUNC_CIPHER_GETTABLE_PARAMS, provctx);
}
// Pairs with cipher_get_ctx_params as the next function does with cipher_set_ctx_params.
// ContextFirst is the order given for the two handles.
Result<Params> cipher_gettable_ctx_params(Algorithm a, Handle ctx, Handle provctx) {
    return Cipher::descriptors<OSSL_FUNC_cipher_gettable_ctx_params_fn>(
        a, "cipher_gettable_ctx_params", OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, ctx, provctx,
        ResolveOrder::ContextFirst);
}
Result<Params> cipher_settable_ctx_params(Algorithm a, Handle ctx, Handle provctx) {
    return Cipher::descriptors<OSSL_FUNC_cipher_settable_ctx_params_fn>(
        a, "cipher_settable_ctx_params", OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, ctx, provctx,
        ResolveOrder::ContextFirst);
}

}  // namespace kestrion_openssl_provider::context::delegation::operations::cipher
