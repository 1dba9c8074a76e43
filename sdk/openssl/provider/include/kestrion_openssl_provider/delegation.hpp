// The functions that forward one OpenSSL provider call each to the software provider in the
// module's private library context. Every function takes the catalogue algorithm it serves, then
// OpenSSL's own arguments in OpenSSL's order, with handles (see `common::handle_of`) in the places
// of OpenSSL's provider context, operation context and key. A success carries the software
// provider's own result unchanged (its 0 included: the caller turns that into OpenSSL's failure);
// a `DelegationError` means nothing, or nothing usable, was forwarded. The caller holds none of
// the provider's locks when it calls.
#pragma once

#include <openssl/core.h>

#include <cstddef>
#include <memory>

#include "kestrion_openssl_provider/delegation_frame.hpp"
#include "kestrion_openssl_provider/key_data.hpp"
#include "kestrion_openssl_provider/operation_contexts.hpp"

namespace kestrion_openssl_provider::context::delegation::operations {

using algorithms::Algorithm;
using common::Handle;
using common::Result;
using error::DelegationError;
using Params = const OSSL_PARAM*;
using MutableParams = OSSL_PARAM*;
using Bytes = const unsigned char*;
using Out = unsigned char*;

// The free of every family and of both key management objects (no algorithm: the object's own
// clean-up finds the software provider's free function).
inline Result<void> free_handle(Handle handle) {
    return common::free_handle(handle);
}

namespace digest {
Result<Handle> digest_newctx(Algorithm a, Handle provctx);
Result<int> digest_init(Algorithm a, Handle ctx, Params params);
Result<int> digest_update(Algorithm a, Handle ctx, Bytes data, std::size_t length);
Result<int> digest_final(Algorithm a, Handle ctx, Out out, std::size_t* outl, std::size_t outsz);
Result<int> digest_digest(Algorithm a, Handle provctx, Bytes in, std::size_t inl, Out out,
                          std::size_t* outl, std::size_t outsz);
Result<Handle> digest_dupctx(Algorithm a, Handle ctx);
Result<int> digest_get_params(Algorithm a, MutableParams params);
Result<int> digest_set_ctx_params(Algorithm a, Handle ctx, Params params);
Result<int> digest_get_ctx_params(Algorithm a, Handle ctx, MutableParams params);
Result<Params> digest_gettable_params(Algorithm a, Handle provctx);
Result<Params> digest_settable_ctx_params(Algorithm a, Handle ctx, Handle provctx);
Result<Params> digest_gettable_ctx_params(Algorithm a, Handle ctx, Handle provctx);
}  // namespace digest

namespace mac {
Result<Handle> mac_newctx(Algorithm a, Handle provctx);
Result<Handle> mac_dupctx(Algorithm a, Handle ctx);
Result<int> mac_init(Algorithm a, Handle ctx, Bytes key, std::size_t keylen, Params params);
Result<int> mac_update(Algorithm a, Handle ctx, Bytes data, std::size_t length);
Result<int> mac_final(Algorithm a, Handle ctx, Out out, std::size_t* outl, std::size_t outsz);
Result<int> mac_get_ctx_params(Algorithm a, Handle ctx, MutableParams params);
Result<int> mac_set_ctx_params(Algorithm a, Handle ctx, Params params);
Result<Params> mac_gettable_ctx_params(Algorithm a, Handle ctx, Handle provctx);
Result<Params> mac_settable_ctx_params(Algorithm a, Handle ctx, Handle provctx);
}  // namespace mac

namespace kdf {
Result<Handle> kdf_newctx(Algorithm a, Handle provctx);
Result<Handle> kdf_dupctx(Algorithm a, Handle ctx);
Result<void> kdf_reset(Algorithm a, Handle ctx);
Result<int> kdf_derive(Algorithm a, Handle ctx, Out key, std::size_t keylen, Params params);
Result<int> kdf_set_ctx_params(Algorithm a, Handle ctx, Params params);
Result<int> kdf_get_ctx_params(Algorithm a, Handle ctx, MutableParams params);
Result<Params> kdf_settable_ctx_params(Algorithm a, Handle ctx, Handle provctx);
Result<Params> kdf_gettable_ctx_params(Algorithm a, Handle ctx, Handle provctx);
}  // namespace kdf

namespace rand {
// `parent` and `parent_dispatch` go to the software provider exactly as OpenSSL gave them: when
// the parent is one of this provider's generators, the software provider's generator calls it
// back through `parent_dispatch`, i.e. through this provider's own random-generator functions.
Result<Handle> rand_newctx(Algorithm a, Handle provctx, void* parent,
                           const OSSL_DISPATCH* parent_dispatch);
Result<int> rand_instantiate(Algorithm a, Handle ctx, unsigned int strength,
                             int prediction_resistance, Bytes adin, std::size_t adinlen,
                             Params params);
Result<int> rand_uninstantiate(Algorithm a, Handle ctx);
Result<int> rand_generate(Algorithm a, Handle ctx, Out out, std::size_t outlen,
                          unsigned int strength, int prediction_resistance, Bytes adin,
                          std::size_t adinlen);
Result<int> rand_reseed(Algorithm a, Handle ctx, int prediction_resistance, Bytes entropy,
                        std::size_t entropylen, Bytes adin, std::size_t adinlen);
Result<int> rand_enable_locking(Algorithm a, Handle ctx);
// lock, unlock, get_seed and clear_seed run without the context object's lock: a generator's
// own lock may be held by a child across them (on OpenSSL 3.0 it is a real lock held until
// unlock), and a second thread waiting inside lock must not keep the holder from its next call.
Result<int> rand_lock(Algorithm a, Handle ctx);
Result<void> rand_unlock(Algorithm a, Handle ctx);
Result<Params> rand_gettable_ctx_params(Algorithm a, Handle ctx, Handle provctx);
Result<Params> rand_settable_ctx_params(Algorithm a, Handle ctx, Handle provctx);
Result<int> rand_get_ctx_params(Algorithm a, Handle ctx, MutableParams params);
Result<int> rand_set_ctx_params(Algorithm a, Handle ctx, Params params);
Result<int> rand_verify_zeroization(Algorithm a, Handle ctx);
Result<std::size_t> rand_get_seed(Algorithm a, Handle ctx, unsigned char** buffer, int entropy,
                                  std::size_t min_len, std::size_t max_len,
                                  int prediction_resistance, Bytes adin, std::size_t adinlen);
Result<void> rand_clear_seed(Algorithm a, Handle ctx, unsigned char* buffer, std::size_t length);
}  // namespace rand

namespace cipher {
Result<Handle> cipher_newctx(Algorithm a, Handle provctx);
Result<Handle> cipher_dupctx(Algorithm a, Handle ctx);
Result<int> cipher_encrypt_init(Algorithm a, Handle ctx, Bytes key, std::size_t keylen, Bytes iv,
                                std::size_t ivlen, Params params);
Result<int> cipher_decrypt_init(Algorithm a, Handle ctx, Bytes key, std::size_t keylen, Bytes iv,
                                std::size_t ivlen, Params params);
Result<int> cipher_update(Algorithm a, Handle ctx, Out out, std::size_t* outl, std::size_t outsize,
                          Bytes in, std::size_t inl);
Result<int> cipher_final(Algorithm a, Handle ctx, Out out, std::size_t* outl, std::size_t outsize);
Result<int> cipher_cipher(Algorithm a, Handle ctx, Out out, std::size_t* outl, std::size_t outsize,
                          Bytes in, std::size_t inl);
Result<int> cipher_get_params(Algorithm a, MutableParams params);
Result<int> cipher_get_ctx_params(Algorithm a, Handle ctx, MutableParams params);
Result<int> cipher_set_ctx_params(Algorithm a, Handle ctx, Params params);
Result<Params> cipher_gettable_params(Algorithm a, Handle provctx);
Result<Params> cipher_gettable_ctx_params(Algorithm a, Handle ctx, Handle provctx);
Result<Params> cipher_settable_ctx_params(Algorithm a, Handle ctx, Handle provctx);
}  // namespace cipher

namespace keyexch {
Result<Handle> keyexch_newctx(Algorithm a, Handle provctx);
Result<int> keyexch_init(Algorithm a, Handle ctx, Handle key, Params params);
Result<int> keyexch_set_peer(Algorithm a, Handle ctx, Handle peer_key);
Result<int> keyexch_derive(Algorithm a, Handle ctx, Out secret, std::size_t* secretlen,
                           std::size_t outlen);
Result<Handle> keyexch_dupctx(Algorithm a, Handle ctx);
Result<int> keyexch_set_ctx_params(Algorithm a, Handle ctx, Params params);
Result<Params> keyexch_settable_ctx_params(Algorithm a, Handle ctx, Handle provctx);
Result<int> keyexch_get_ctx_params(Algorithm a, Handle ctx, MutableParams params);
Result<Params> keyexch_gettable_ctx_params(Algorithm a, Handle ctx, Handle provctx);
}  // namespace keyexch

namespace asymmetric_ciphers {
Result<Handle> asym_cipher_newctx(Algorithm a, Handle provctx);
Result<int> asym_cipher_encrypt_init(Algorithm a, Handle ctx, Handle key, Params params);
Result<int> asym_cipher_encrypt(Algorithm a, Handle ctx, Out out, std::size_t* outlen,
                                std::size_t outsize, Bytes in, std::size_t inlen);
Result<int> asym_cipher_decrypt_init(Algorithm a, Handle ctx, Handle key, Params params);
Result<int> asym_cipher_decrypt(Algorithm a, Handle ctx, Out out, std::size_t* outlen,
                                std::size_t outsize, Bytes in, std::size_t inlen);
Result<Handle> asym_cipher_dupctx(Algorithm a, Handle ctx);
Result<int> asym_cipher_get_ctx_params(Algorithm a, Handle ctx, MutableParams params);
Result<Params> asym_cipher_gettable_ctx_params(Algorithm a, Handle ctx, Handle provctx);
Result<int> asym_cipher_set_ctx_params(Algorithm a, Handle ctx, Params params);
Result<Params> asym_cipher_settable_ctx_params(Algorithm a, Handle ctx, Handle provctx);
}  // namespace asymmetric_ciphers

namespace kem {
// Authenticated encapsulation exists only in newer OpenSSL; on 3.0 these report the function
// as not found.
inline constexpr int auth_encapsulate_init_id = 12;
inline constexpr int auth_decapsulate_init_id = 13;
Result<Handle> kem_newctx(Algorithm a, Handle provctx);
Result<int> kem_encapsulate_init(Algorithm a, Handle ctx, Handle key, Params params);
Result<int> kem_encapsulate(Algorithm a, Handle ctx, Out out, std::size_t* outlen, Out secret,
                            std::size_t* secretlen);
Result<int> kem_decapsulate_init(Algorithm a, Handle ctx, Handle key, Params params);
Result<int> kem_decapsulate(Algorithm a, Handle ctx, Out out, std::size_t* outlen, Bytes in,
                            std::size_t inlen);
Result<int> kem_set_ctx_params(Algorithm a, Handle ctx, Params params);
Result<Params> kem_settable_ctx_params(Algorithm a, Handle ctx, Handle provctx);
Result<int> kem_auth_encapsulate_init(Algorithm a, Handle ctx, Handle key, Handle auth_key,
                                      Params params);
Result<int> kem_auth_decapsulate_init(Algorithm a, Handle ctx, Handle key, Handle auth_key,
                                      Params params);
}  // namespace kem

namespace decoder {
// What a decoded object's "reference" parameter carries while OpenSSL's data callback runs: the
// provider context the decoding ran under (kept alive by this one more holder) and the software
// provider's own reference. 16 bytes, as the parameter's size announces.
struct WrappedObjectReference {
    const std::shared_ptr<object_manager::KestrionProviderContext>* provider_context;
    const void* reference;
};
static_assert(sizeof(WrappedObjectReference) == 16);

// The data callback a software decode (or a software store's load) calls in place of OpenSSL's:
// it wraps the first "reference" of each object and hands the object on to OpenSSL's callback.
struct KestrionCallbackArgs {
    common::ProviderContextPtr provider_context;
    OSSL_CALLBACK* data_callback;
    void* data_argument;
};
int kestrion_decoder_callback(const OSSL_PARAM params[], void* argument) noexcept;

Result<Handle> decoder_newctx(Algorithm a, Handle provctx);
Result<int> decoder_set_ctx_params(Algorithm a, Handle ctx, Params params);
Result<Params> decoder_settable_ctx_params(Algorithm a, Handle provctx);
Result<int> decoder_does_selection(Algorithm a, Handle provctx, int selection);
Result<int> decoder_decode(Algorithm a, Handle ctx, OSSL_CORE_BIO* in, int selection,
                           OSSL_CALLBACK* data_callback, void* data_argument,
                           OSSL_PASSPHRASE_CALLBACK* passphrase_callback,
                           void* passphrase_argument);
// Called by OpenSSL from inside the data callback of a running decode when the key management
// of the decoded key belongs to another provider: the wrapped reference is unwrapped to the
// software provider's own (pointer-sized) one, and the decode's lock is not waited for.
Result<int> decoder_export_object(Algorithm a, Handle ctx, const void* reference,
                                  std::size_t reference_size, OSSL_CALLBACK* export_callback,
                                  void* export_argument);
}  // namespace decoder

}  // namespace kestrion_openssl_provider::context::delegation::operations
