// The signature operations shared by RSA, ECDSA and Ed25519; the family files hold the exported
// names and the dispatch tables. Every function is called inside an entry frame (entry.hpp) that
// logs and catches; these bodies return OpenSSL's result.
#pragma once

#include <openssl/core.h>

#include <cstddef>

#include "kestrion_openssl_provider/signature_context.hpp"

namespace kestrion_openssl_provider::signature::operations {

// The exported name of the operation, for log lines ("kestrion_rsa_signature_sign").
struct Call {
    Family family;
    std::string_view name;
};

void* newctx(Call call, void* provctx);
void freectx(Call call, void* ctx);
void* dupctx(Call call, void* ctx);
int sign_init(Call call, void* ctx, void* key, const OSSL_PARAM params[]);
int sign(Call call, void* ctx, unsigned char* sig, std::size_t* siglen, std::size_t sigsize,
         const unsigned char* tbs, std::size_t tbslen);
int digest_sign_init(Call call, void* ctx, const char* mdname, void* key,
                     const OSSL_PARAM params[]);
int digest_sign_update(Call call, void* ctx, const unsigned char* data, std::size_t datalen);
int digest_sign_final(Call call, void* ctx, unsigned char* sig, std::size_t* siglen,
                      std::size_t sigsize);
int digest_sign(Call call, void* ctx, unsigned char* sig, std::size_t* siglen, std::size_t sigsize,
                const unsigned char* tbs, std::size_t tbslen);
int set_ctx_params(Call call, void* ctx, const OSSL_PARAM params[]);
const OSSL_PARAM* settable_ctx_params(Call call, void* ctx, void* provctx);
int get_ctx_params(Call call, void* ctx, OSSL_PARAM params[]);
const OSSL_PARAM* gettable_ctx_params(Call call, void* ctx, void* provctx);

int verify_init(Call call, void* ctx, void* key, const OSSL_PARAM params[]);
int verify(Call call, void* ctx, const unsigned char* sig, std::size_t siglen,
           const unsigned char* tbs, std::size_t tbslen);
int verify_recover_init(Call call, void* ctx, void* key, const OSSL_PARAM params[]);
int verify_recover(Call call, void* ctx, unsigned char* rout, std::size_t* routlen,
                   std::size_t routsize, const unsigned char* sig, std::size_t siglen);
int digest_verify_init(Call call, void* ctx, const char* mdname, void* key,
                       const OSSL_PARAM params[]);
int digest_verify_update(Call call, void* ctx, const unsigned char* data, std::size_t datalen);
int digest_verify_final(Call call, void* ctx, const unsigned char* sig, std::size_t siglen);
// One-shot verification (Ed25519).
int digest_verify(Call call, void* ctx, const unsigned char* sig, std::size_t siglen,
                  const unsigned char* tbs, std::size_t tbslen);

// "RSA", "ECDSA", "Ed25519": the family in messages.
std::string_view family_word(Family family) noexcept;
// The settable and gettable lists of the HSM path.
const OSSL_PARAM* settable_list(Family family) noexcept;
const OSSL_PARAM* gettable_list(Family family) noexcept;

// Applies signature parameters to a locked record (the HSM path). Messages on failure; the
// parameters before the failing one stay applied.
std::expected<void, std::string> set_ctx_params_locked(Family family, SignatureState& state,
                                                       const OSSL_PARAM params[]);
// Answers the parameters the record knows ("algorithm-id", "digest", "pad-mode", "mgf1-digest",
// "saltlen"); the others are left alone.
std::expected<void, std::string> get_ctx_params_locked(Family family, const SignatureState& state,
                                                       OSSL_PARAM params[]);
// The largest signature of the bound key.
std::expected<std::size_t, std::string> signature_size(Family family, const SignatureState& state);

}  // namespace kestrion_openssl_provider::signature::operations
