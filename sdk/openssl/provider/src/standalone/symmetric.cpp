// HMAC and AES-128-GCM offered in standalone mode (TLS record protection and its MACs), forwarded
// to the software provider. Only their frees log: every other call is on the record path.
#include <openssl/core_dispatch.h>

#include "../forwarding_entry.hpp"
#include "standalone_tables.hpp"

namespace kestrion_openssl_provider {
namespace {
using namespace forwarding_entry;
using context::delegation::algorithms::Algorithm;
using context::delegation::algorithms::CipherAlgorithm;
using context::delegation::algorithms::MacAlgorithm;
using context::delegation::operations::free_handle;
using Params = const OSSL_PARAM*;

namespace hmac {
namespace ops = context::delegation::operations::mac;
// Serves one MAC and one cipher to OpenSSL, in two namespaces of the same shape. Each entry
// function converts its context pointers to handles and forwards through thin, so nothing is
// logged on the way; only the two frees use the logging wrapper. A computation runs newctx, init,
// any number of updates and final, with its progress held behind the context handle. The dispatch
// tables feed two arrays at the end, which lie in the mac and cipher namespaces outside the
// unnamed one so that the provider can link to them.
constexpr Algorithm a{MacAlgorithm::Hmac};
// Log target of freectx, the one function here that logs.
constexpr std::string_view target = "kestrion_openssl_provider::mac::hmac";

void* newctx(void* provctx) noexcept {
    return thin([&] { return ops::mac_newctx(a, handle_of(provctx)); });
}
// A void function cannot report a failed release to OpenSSL, so the log is the only place where it
// shows.
void freectx(void* ctx) noexcept {
    logged_release(Site{target, "kestrion_hmac_", "freectx"},
                   "Failed to free hmac context: ", [&] { return free_handle(handle_of(ctx)); });
}
// Copies a running computation: a MAC over a common prefix can be continued in two directions,
// each context then being freed on its own.
void* dupctx(void* ctx) noexcept {
    return thin([&] { return ops::mac_dupctx(a, handle_of(ctx)); });
}
// A null key is forwarded too; OpenSSL callers use it to start a new message under the key already
// set.
int init(void* ctx, const unsigned char* key, size_t keylen, Params params) noexcept {
    return thin([&] { return ops::mac_init(a, handle_of(ctx), key, keylen, params); });
}
// Can be called repeatedly; the MAC covers the pieces in call order, so "ab" then "c" gives the
// same result as "abc".
int update(void* ctx, const unsigned char* in, size_t inl) noexcept {
    return thin([&] { return ops::mac_update(a, handle_of(ctx), in, inl); });
}
// outsize is the room in out, outl receives the length written. The name is allowed for a
// function, as final has a special meaning only in class and virtual function declarations.
int final(void* ctx, unsigned char* out, size_t* outl, size_t outsize) noexcept {
    return thin([&] { return ops::mac_final(a, handle_of(ctx), out, outl, outsize); });
}
int get_ctx_params(void* ctx, OSSL_PARAM params[]) noexcept {
    return thin([&] { return ops::mac_get_ctx_params(a, handle_of(ctx), params); });
}
int set_ctx_params(void* ctx, Params params) noexcept {
    return thin([&] { return ops::mac_set_ctx_params(a, handle_of(ctx), params); });
}
Params gettable_ctx_params(void* ctx, void* provctx) noexcept {
    return thin(
        [&] { return ops::mac_gettable_ctx_params(a, handle_of(ctx), handle_of(provctx)); });
}
Params settable_ctx_params(void* ctx, void* provctx) noexcept {
    return thin(
        [&] { return ops::mac_settable_ctx_params(a, handle_of(ctx), handle_of(provctx)); });
}

// OpenSSL calls these through untyped pointers selected by id, so a function placed beside the
// wrong id would compile and then be called with the wrong arguments.
const OSSL_DISPATCH table[] = {
    dispatch(OSSL_FUNC_MAC_NEWCTX, newctx),
    dispatch(OSSL_FUNC_MAC_FREECTX, freectx),
    dispatch(OSSL_FUNC_MAC_DUPCTX, dupctx),
    dispatch(OSSL_FUNC_MAC_INIT, init),
    dispatch(OSSL_FUNC_MAC_UPDATE, update),
    dispatch(OSSL_FUNC_MAC_FINAL, final),
    dispatch(OSSL_FUNC_MAC_GET_CTX_PARAMS, get_ctx_params),
    dispatch(OSSL_FUNC_MAC_SET_CTX_PARAMS, set_ctx_params),
    dispatch(OSSL_FUNC_MAC_GETTABLE_CTX_PARAMS, gettable_ctx_params),
    dispatch(OSSL_FUNC_MAC_SETTABLE_CTX_PARAMS, settable_ctx_params),
    dispatch_end,
};
}  // namespace hmac

namespace aes_128_gcm {
namespace ops = context::delegation::operations::cipher;
// Names the algorithm in each forwarded call. It is separate from the constant of the same name in
// hmac, and the namespaces keep the two apart.
constexpr Algorithm a{CipherAlgorithm::Aes128Gcm};
constexpr std::string_view target = "kestrion_openssl_provider::cipher::aes_128_gcm";

void* newctx(void* provctx) noexcept {
    return thin([&] { return ops::cipher_newctx(a, handle_of(provctx)); });
}
void freectx(void* ctx) noexcept {
    logged_release(
        Site{target, "kestrion_aes_128_gcm_", "freectx"},
        "Failed to free aes_128_gcm cipher context: ", [&] { return free_handle(handle_of(ctx)); });
}
void* dupctx(void* ctx) noexcept {
    return thin([&] { return ops::cipher_dupctx(a, handle_of(ctx)); });
}
// Key and iv can arrive in separate calls, with null for the one not given, so both are forwarded
// without a check. A new message under the same key needs a fresh iv, since repeating one breaks
// GCM's protection.
int encrypt_init(void* ctx, const unsigned char* key, size_t keylen, const unsigned char* iv,
                 size_t ivlen, Params params) noexcept {
    return thin([&] {
        return ops::cipher_encrypt_init(a, handle_of(ctx), key, keylen, iv, ivlen, params);
    });
}
// Same arguments as encrypt_init; the direction is carried only by which operation is called, and
// later updates do not repeat it.
int decrypt_init(void* ctx, const unsigned char* key, size_t keylen, const unsigned char* iv,
                 size_t ivlen, Params params) noexcept {
    return thin([&] {
        return ops::cipher_decrypt_init(a, handle_of(ctx), key, keylen, iv, ivlen, params);
    });
}
// With a null out the input counts as additional authenticated data and yields no ciphertext, so a
// null pointer must not be turned away here.
int update(void* ctx, unsigned char* out, size_t* outl, size_t outsize, const unsigned char* in,
           size_t inl) noexcept {
    return thin([&] { return ops::cipher_update(a, handle_of(ctx), out, outl, outsize, in, inl); });
}
// When decrypting, this is where GCM compares the tag. Plaintext already returned by update must
// not be used if this call fails.
int final(void* ctx, unsigned char* out, size_t* outl, size_t outsize) noexcept {
    return thin([&] { return ops::cipher_final(a, handle_of(ctx), out, outl, outsize); });
}
// One-shot form next to update and final. It takes the same arguments as update, so the two are
// easily confused in the table.
int cipher(void* ctx, unsigned char* out, size_t* outl, size_t outsize, const unsigned char* in,
           size_t inl) noexcept {
    return thin([&] { return ops::cipher_cipher(a, handle_of(ctx), out, outl, outsize, in, inl); });
}
// Has neither a context nor a provider argument, because it describes the algorithm itself; the
// algorithm constant is all that selects the target.
int get_params(OSSL_PARAM params[]) noexcept {
    return thin([&] { return ops::cipher_get_params(a, params); });
}
int get_ctx_params(void* ctx, OSSL_PARAM params[]) noexcept {
    return thin([&] { return ops::cipher_get_ctx_params(a, handle_of(ctx), params); });
}
// For GCM the expected tag is supplied this way before final when decrypting, and get_ctx_params
// reads the computed one after final when encrypting.
int set_ctx_params(void* ctx, Params params) noexcept {
    return thin([&] { return ops::cipher_set_ctx_params(a, handle_of(ctx), params); });
}
// Belongs to get_params and so takes only the provider context, while the two ctx lists below take
// both handles.
Params gettable_params(void* provctx) noexcept {
    return thin([&] { return ops::cipher_gettable_params(a, handle_of(provctx)); });
}
Params gettable_ctx_params(void* ctx, void* provctx) noexcept {
    return thin(
        [&] { return ops::cipher_gettable_ctx_params(a, handle_of(ctx), handle_of(provctx)); });
}
Params settable_ctx_params(void* ctx, void* provctx) noexcept {
    return thin(
        [&] { return ops::cipher_settable_ctx_params(a, handle_of(ctx), handle_of(provctx)); });
}

// The functions with params but no ctx in their id concern the algorithm, those with ctx an
// instance; the pairs must not be crossed.
const OSSL_DISPATCH table[] = {
    dispatch(OSSL_FUNC_CIPHER_NEWCTX, newctx),
    dispatch(OSSL_FUNC_CIPHER_FREECTX, freectx),
    dispatch(OSSL_FUNC_CIPHER_DUPCTX, dupctx),
    dispatch(OSSL_FUNC_CIPHER_ENCRYPT_INIT, encrypt_init),
    dispatch(OSSL_FUNC_CIPHER_DECRYPT_INIT, decrypt_init),
    dispatch(OSSL_FUNC_CIPHER_UPDATE, update),
    dispatch(OSSL_FUNC_CIPHER_FINAL, final),
    dispatch(OSSL_FUNC_CIPHER_CIPHER, cipher),
    dispatch(OSSL_FUNC_CIPHER_GET_PARAMS, get_params),
    dispatch(OSSL_FUNC_CIPHER_GET_CTX_PARAMS, get_ctx_params),
    dispatch(OSSL_FUNC_CIPHER_SET_CTX_PARAMS, set_ctx_params),
    dispatch(OSSL_FUNC_CIPHER_GETTABLE_PARAMS, gettable_params),
    dispatch(OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, gettable_ctx_params),
    dispatch(OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, settable_ctx_params),
    dispatch_end,
};
}  // namespace aes_128_gcm
}  // namespace

namespace mac {
const OSSL_ALGORITHM algorithms[] = {
    {"HMAC", forwarding_entry::property, hmac::table, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
}
namespace cipher {
// The three names divided by colons all lead to the same table. The last field, the description,
// is optional and left null.
const OSSL_ALGORITHM algorithms[] = {
    {"AES-128-GCM:id-aes128-GCM:2.16.840.1.101.3.4.1.6", forwarding_entry::property,
     aes_128_gcm::table, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
}

}  // namespace kestrion_openssl_provider
