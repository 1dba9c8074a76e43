// RSA encryption and EC key encapsulation offered in standalone mode, forwarded to the software
// provider with the key objects' software key data.
#include <openssl/core_dispatch.h>

#include "../forwarding_entry.hpp"
#include "standalone_tables.hpp"

namespace kestrion_openssl_provider {
namespace {
using namespace forwarding_entry;
using context::delegation::algorithms::Algorithm;
using context::delegation::algorithms::AsymCipherAlgorithm;
using context::delegation::algorithms::KemAlgorithm;
using context::delegation::operations::free_handle;
using Params = const OSSL_PARAM*;

namespace rsa {
namespace ops = context::delegation::operations::asymmetric_ciphers;
// Picks RSA in the shared asym_cipher_ operations, which take it as their first argument. A
// context reaches the later calls as a bare void* with no algorithm in its type, so creation, init
// and data calls must all pass this same value.
constexpr Algorithm a{AsymCipherAlgorithm::Rsa};
// The function text is typed by hand at each call, so renaming an entry point leaves its log label
// behind unless both are changed.
constexpr Site site(std::string_view function) {
    return Site{"kestrion_openssl_provider::asymmetric_ciphers::rsa", "kestrion_rsa_asym_cipher_",
                function};
}

// The result is the context that OpenSSL hands back to the init, data and free calls below.
// OpenSSL calls through a C function pointer, so noexcept matters: an exception that got past
// logged_pointer would end in std::terminate rather than unwind through C frames.
void* newctx(void* provctx) noexcept {
    // The lambda captures by reference, so it has to run before this function returns; provctx
    // ends with the call.
    return logged_pointer(site("newctx"),
                          [&] { return ops::asym_cipher_newctx(a, handle_of(provctx)); });
}
// Ties the key to the context and must come before encrypt. Both pointers go through handle_of,
// while params is a plain OpenSSL array, possibly null when the caller sets nothing, and is
// forwarded as it is.
int encrypt_init(void* ctx, void* key, Params params) noexcept {
    return logged_numeric(site("encrypt_init"), [&] {
        return ops::asym_cipher_encrypt_init(a, handle_of(ctx), handle_of(key), params);
    });
}
// A null out is how a caller asks for the needed size. Nothing here intercepts it: out, outlen and
// outsize go down as received, so an early return on null would break the usual pair of calls, one
// for the length and one for the data.
int encrypt(void* ctx, unsigned char* out, size_t* outlen, size_t outsize, const unsigned char* in,
            size_t inlen) noexcept {
    return logged_numeric(site("encrypt"), [&] {
        return ops::asym_cipher_encrypt(a, handle_of(ctx), out, outlen, outsize, in, inlen);
    });
}
// Decryption needs the private half of the RSA key, where encrypt_init can work with the public
// half.
int decrypt_init(void* ctx, void* key, Params params) noexcept {
    return logged_numeric(site("decrypt_init"), [&] {
        return ops::asym_cipher_decrypt_init(a, handle_of(ctx), handle_of(key), params);
    });
}
// outsize is the capacity and *outlen the result. With a 2048-bit key inlen is 256 bytes, while
// OAEP padding leaves a shorter plaintext, so a caller must go by *outlen and not by outsize.
int decrypt(void* ctx, unsigned char* out, size_t* outlen, size_t outsize, const unsigned char* in,
            size_t inlen) noexcept {
    return logged_numeric(site("decrypt"), [&] {
        return ops::asym_cipher_decrypt(a, handle_of(ctx), out, outlen, outsize, in, inlen);
    });
}
// free_handle gets no algorithm, so the handle alone must identify what to release. The void
// return gives OpenSSL no status, which is why a failure message for the log is passed along.
void freectx(void* ctx) noexcept {
    logged_release(site("freectx"), "Failed to free rsa asym cipher context: ", [&] {
        return free_handle(handle_of(ctx));
    });
}
// OpenSSL frees the copy separately from ctx, so the two must not end up sharing one handle that
// the first freectx would release.
void* dupctx(void* ctx) noexcept {
    return logged_pointer(site("dupctx"),
                          [&] { return ops::asym_cipher_dupctx(a, handle_of(ctx)); });
}
// params is not const, unlike in set_ctx_params, because results are written into the buffers its
// entries point to.
int get_ctx_params(void* ctx, OSSL_PARAM params[]) noexcept {
    return logged_numeric(site("get_ctx_params"), [&] {
        return ops::asym_cipher_get_ctx_params(a, handle_of(ctx), params);
    });
}
// OpenSSL may ask for this list before an operation context exists, so ctx can be null while
// provctx is set; both are passed for that reason. The caller reads the returned array after the
// call, so it must outlive it.
Params gettable_ctx_params(void* ctx, void* provctx) noexcept {
    return logged_pointer(site("gettable_ctx_params"), [&] {
        return ops::asym_cipher_gettable_ctx_params(a, handle_of(ctx), handle_of(provctx));
    });
}
// Can be called between init and the data call, for instance to change the padding, so it has to
// act on the same context.
int set_ctx_params(void* ctx, Params params) noexcept {
    return logged_numeric(site("set_ctx_params"), [&] {
        return ops::asym_cipher_set_ctx_params(a, handle_of(ctx), params);
    });
}
Params settable_ctx_params(void* ctx, void* provctx) noexcept {
    return logged_pointer(site("settable_ctx_params"), [&] {
        return ops::asym_cipher_settable_ctx_params(a, handle_of(ctx), handle_of(provctx));
    });
}

// OpenSSL looks entries up by id, so their order is free, but it reads up to the terminator, so
// dispatch_end must stay last. Partners must be added or removed together: a fetch is refused if
// encrypt_init is present without encrypt, or get_ctx_params without gettable_ctx_params.
const OSSL_DISPATCH table[] = {
    dispatch(OSSL_FUNC_ASYM_CIPHER_NEWCTX, newctx),
    dispatch(OSSL_FUNC_ASYM_CIPHER_ENCRYPT_INIT, encrypt_init),
    dispatch(OSSL_FUNC_ASYM_CIPHER_ENCRYPT, encrypt),
    dispatch(OSSL_FUNC_ASYM_CIPHER_DECRYPT_INIT, decrypt_init),
    dispatch(OSSL_FUNC_ASYM_CIPHER_DECRYPT, decrypt),
    dispatch(OSSL_FUNC_ASYM_CIPHER_FREECTX, freectx),
    dispatch(OSSL_FUNC_ASYM_CIPHER_DUPCTX, dupctx),
    dispatch(OSSL_FUNC_ASYM_CIPHER_GET_CTX_PARAMS, get_ctx_params),
    dispatch(OSSL_FUNC_ASYM_CIPHER_GETTABLE_CTX_PARAMS, gettable_ctx_params),
    dispatch(OSSL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS, set_ctx_params),
    dispatch(OSSL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS, settable_ctx_params),
    dispatch_end,
};
}  // namespace rsa

namespace ec {
namespace ops = context::delegation::operations::kem;
constexpr Algorithm a{KemAlgorithm::Ec};
constexpr Site site(std::string_view function) {
    return Site{"kestrion_openssl_provider::kem::ec", "kestrion_ec_kem_", function};
}

void* newctx(void* provctx) noexcept {
    return logged_pointer(site("newctx"), [&] { return ops::kem_newctx(a, handle_of(provctx)); });
}
// The key here is the recipient's, and its public half is enough; decapsulate_init needs the
// private half.
int encapsulate_init(void* ctx, void* key, Params params) noexcept {
    return logged_numeric(site("encapsulate_init"), [&] {
        return ops::kem_encapsulate_init(a, handle_of(ctx), handle_of(key), params);
    });
}
// Produces two outputs in one call: out receives the encapsulated key to send to the peer, secret
// the shared secret to keep. Swapping the two would send the secret. There is no separate capacity
// argument as in RSA encrypt, so sizes travel through outlen and secretlen.
int encapsulate(void* ctx, unsigned char* out, size_t* outlen, unsigned char* secret,
                size_t* secretlen) noexcept {
    return logged_numeric(site("encapsulate"), [&] {
        return ops::kem_encapsulate(a, handle_of(ctx), out, outlen, secret, secretlen);
    });
}
int decapsulate_init(void* ctx, void* key, Params params) noexcept {
    return logged_numeric(site("decapsulate_init"), [&] {
        return ops::kem_decapsulate_init(a, handle_of(ctx), handle_of(key), params);
    });
}
// out changes its meaning against encapsulate: here it receives the shared secret, and in holds
// the encapsulated key that came from the peer.
int decapsulate(void* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                size_t inlen) noexcept {
    return logged_numeric(site("decapsulate"), [&] {
        return ops::kem_decapsulate(a, handle_of(ctx), out, outlen, in, inlen);
    });
}
void freectx(void* ctx) noexcept {
    logged_release(site("freectx"),
                   "Failed to free ec kem context: ", [&] { return free_handle(handle_of(ctx)); });
}
// Settings can arrive here or in the params of an init call, so both routes must reach the same
// context.
int set_ctx_params(void* ctx, Params params) noexcept {
    return logged_numeric(site("set_ctx_params"),
                          [&] { return ops::kem_set_ctx_params(a, handle_of(ctx), params); });
}
Params settable_ctx_params(void* ctx, void* provctx) noexcept {
    return logged_pointer(site("settable_ctx_params"), [&] {
        return ops::kem_settable_ctx_params(a, handle_of(ctx), handle_of(provctx));
    });
}
// key is the recipient's public key and auth_key the sender's private key. Both are void*, so the
// compiler would not notice if they were swapped.
int auth_encapsulate_init(void* ctx, void* key, void* auth_key, Params params) noexcept {
    return logged_numeric(site("auth_encapsulate_init"), [&] {
        return ops::kem_auth_encapsulate_init(a, handle_of(ctx), handle_of(key),
                                              handle_of(auth_key), params);
    });
}
// Mirrors auth_encapsulate_init with the halves exchanged: key is the recipient's private key,
// auth_key the sender's public key. The sender's key must match on both sides, or the two derive
// different secrets.
int auth_decapsulate_init(void* ctx, void* key, void* auth_key, Params params) noexcept {
    return logged_numeric(site("auth_decapsulate_init"), [&] {
        return ops::kem_auth_decapsulate_init(a, handle_of(ctx), handle_of(key),
                                              handle_of(auth_key), params);
    });
}

// Has no entry for duplicating a context or reading its parameters, unlike the RSA table. An
// OpenSSL that does not know the two authenticated ids skips them, so one table serves older and
// newer libraries.
const OSSL_DISPATCH table[] = {
    dispatch(OSSL_FUNC_KEM_NEWCTX, newctx),
    dispatch(OSSL_FUNC_KEM_ENCAPSULATE_INIT, encapsulate_init),
    dispatch(OSSL_FUNC_KEM_ENCAPSULATE, encapsulate),
    dispatch(OSSL_FUNC_KEM_DECAPSULATE_INIT, decapsulate_init),
    dispatch(OSSL_FUNC_KEM_DECAPSULATE, decapsulate),
    dispatch(OSSL_FUNC_KEM_FREECTX, freectx),
    dispatch(OSSL_FUNC_KEM_SET_CTX_PARAMS, set_ctx_params),
    dispatch(OSSL_FUNC_KEM_SETTABLE_CTX_PARAMS, settable_ctx_params),
    // Authenticated encapsulation came after OpenSSL 3.0: its ids are not in 3.0's headers.
    dispatch(context::delegation::operations::kem::auth_encapsulate_init_id, auth_encapsulate_init),
    dispatch(context::delegation::operations::kem::auth_decapsulate_init_id, auth_decapsulate_init),
    dispatch_end,
};
}  // namespace ec
}  // namespace

namespace asymmetric_ciphers {
// The names are colon-separated aliases for one implementation, so a lookup by "RSA" or by the OID
// reaches the same table. The all-null row ends the list; without it OpenSSL would read past the
// array.
const OSSL_ALGORITHM algorithms[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", forwarding_entry::property, rsa::table,
     "Kestrion RSA Asymmetric Cipher implementation"},
    {nullptr, nullptr, nullptr, nullptr},
};
}
namespace kem {
const OSSL_ALGORITHM algorithms[] = {
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", forwarding_entry::property, ec::table,
     "Kestrion EC kem implementation"},
    {nullptr, nullptr, nullptr, nullptr},
};
}

}  // namespace kestrion_openssl_provider
