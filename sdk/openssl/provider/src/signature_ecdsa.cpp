// ECDSA signatures: signing with HSM keys through the session, software keys (standalone
// mode) and every verification through the software provider.
#include "entry.hpp"
#include "keymgmt_forwarders.hpp"
#include "signature_dispatch.hpp"
#include "signature_operations.hpp"

namespace {
using kestrion_openssl_provider::entry::int_entry;
using kestrion_openssl_provider::entry::pointer_entry;
using kestrion_openssl_provider::signature::Family;
namespace ops = kestrion_openssl_provider::signature::operations;

// Gives OpenSSL the ECDSA signature functions as C entry points collected in one dispatch table.
// Each entry point adds the ECDSA family and its own name to the arguments and hands them to the
// shared signature operations, so no signing or verifying logic sits here. A context comes from
// newctx or dupctx, is prepared by one of the init functions, is used by the matching sign or
// verify calls and ends in freectx. All state between calls lives behind the ctx pointer; this
// code keeps none of its own.
constexpr Family family = Family::Ecdsa;
constexpr std::string_view log_target = "kestrion_openssl_provider::signature::ecdsa::functions";

// Binds the family in one place, so no entry point can pass a different one by mistake. The name
// is held as a view; the callers pass string literals, which outlive any use of it. Each entry
// point writes its name twice, once for the wrapper and once here, and the two have to be kept
// equal by hand.
ops::Call call(std::string_view name) {
    return {family, name};
}
}  // namespace

extern "C" {
// The property query is left unnamed and goes no further, so it has no influence on the context
// that is created.
void* kestrion_ecdsa_signature_newctx(void* provctx, const char* /*propq*/) noexcept {
    return pointer_entry<void>("kestrion_ecdsa_signature_newctx", [&] {
        return ops::newctx(call("kestrion_ecdsa_signature_newctx"), provctx);
    });
}

// Returns nothing, so there is no result by which a failure could be reported, and it does its own
// catching instead of using int_entry or pointer_entry. A failure is logged and then dropped.
void kestrion_ecdsa_signature_freectx(void* ctx) noexcept {
    // Declared outside the try block so that it lasts for the whole function, the handlers
    // included. Moved inside, it would already be destroyed by the time the catch block runs.
    const kestrion_openssl_provider::entry::CancellationHeldOff held_off;
    try {
        KLOG_DEBUG("kestrion_ecdsa_signature_freectx is invoked");
        ops::freectx(call("kestrion_ecdsa_signature_freectx"), ctx);
        KLOG_DEBUG("kestrion_ecdsa_signature_freectx completed");
    } catch (...) {
        // Logging can throw as well, and an exception leaving this noexcept function would end the
        // process. The inner empty handler is the last stop for that case.
        try {
            KLOG_ERROR("kestrion_ecdsa_signature_freectx panicked");
        } catch (...) {
        }
    }
}

// The copy is a context of its own to OpenSSL, which releases it through freectx separately from
// the original.
void* kestrion_ecdsa_signature_dupctx(void* ctx) noexcept {
    return pointer_entry<void>("kestrion_ecdsa_signature_dupctx", [&] {
        return ops::dupctx(call("kestrion_ecdsa_signature_dupctx"), ctx);
    });
}

// Prepares the context for kestrion_ecdsa_signature_sign, which takes a finished digest. Messages
// still to be hashed start with the digest_sign_init function instead.
int kestrion_ecdsa_signature_sign_init(void* ctx, void* key, const OSSL_PARAM params[]) noexcept {
    return int_entry("kestrion_ecdsa_signature_sign_init", [&] {
        return ops::sign_init(call("kestrion_ecdsa_signature_sign_init"), ctx, key, params);
    });
}

// No argument is checked at this level. OpenSSL asks for the needed length by passing a null sig,
// and that call too reaches ops::sign unchanged, so siglen has to be handled there for both cases.
int kestrion_ecdsa_signature_sign(void* ctx, unsigned char* sig, size_t* siglen, size_t sigsize,
                                  const unsigned char* tbs, size_t tbslen) noexcept {
    return int_entry("kestrion_ecdsa_signature_sign", [&] {
        return ops::sign(call("kestrion_ecdsa_signature_sign"), ctx, sig, siglen, sigsize, tbs,
                         tbslen);
    });
}

// The digest name comes before the key, unlike in sign_init, where no digest is named. OpenSSL
// calls through a pointer of exactly this signature, so the order of the parameters is fixed.
int kestrion_ecdsa_signature_digest_sign_init(void* ctx, const char* mdname, void* key,
                                              const OSSL_PARAM params[]) noexcept {
    return int_entry("kestrion_ecdsa_signature_digest_sign_init", [&] {
        return ops::digest_sign_init(call("kestrion_ecdsa_signature_digest_sign_init"), ctx, mdname,
                                     key, params);
    });
}

// May be called several times between init and final. The pieces form one message: "ab" followed
// by "c" stands for the same input as "abc".
int kestrion_ecdsa_signature_digest_sign_update(void* ctx, const unsigned char* data,
                                                size_t datalen) noexcept {
    return int_entry("kestrion_ecdsa_signature_digest_sign_update", [&] {
        return ops::digest_sign_update(call("kestrion_ecdsa_signature_digest_sign_update"), ctx,
                                       data, datalen);
    });
}

// Takes no message data, only room for the signature. As in the plain sign call, sigsize is the
// space available and siglen receives the length.
int kestrion_ecdsa_signature_digest_sign_final(void* ctx, unsigned char* sig, size_t* siglen,
                                               size_t sigsize) noexcept {
    return int_entry("kestrion_ecdsa_signature_digest_sign_final", [&] {
        return ops::digest_sign_final(call("kestrion_ecdsa_signature_digest_sign_final"), ctx, sig,
                                      siglen, sigsize);
    });
}

// Init followed by this one call replaces the update and final steps. Here tbs is the whole
// message, whereas in kestrion_ecdsa_signature_sign it is the digest.
int kestrion_ecdsa_signature_digest_sign(void* ctx, unsigned char* sig, size_t* siglen,
                                         size_t sigsize, const unsigned char* tbs,
                                         size_t tbslen) noexcept {
    return int_entry("kestrion_ecdsa_signature_digest_sign", [&] {
        return ops::digest_sign(call("kestrion_ecdsa_signature_digest_sign"), ctx, sig, siglen,
                                sigsize, tbs, tbslen);
    });
}

// Must come before kestrion_ecdsa_signature_verify on the same context. It has the same shape as
// sign_init, so swapping the two in the dispatch table could pass unnoticed by the compiler.
int kestrion_ecdsa_signature_verify_init(void* ctx, void* key, const OSSL_PARAM params[]) noexcept {
    return int_entry("kestrion_ecdsa_signature_verify_init", [&] {
        return ops::verify_init(call("kestrion_ecdsa_signature_verify_init"), ctx, key, params);
    });
}

// The signature is input here, so siglen is a plain value and not a pointer as in signing. As with
// sign, tbs is the digest.
int kestrion_ecdsa_signature_verify(void* ctx, const unsigned char* sig, size_t siglen,
                                    const unsigned char* tbs, size_t tbslen) noexcept {
    return int_entry("kestrion_ecdsa_signature_verify", [&] {
        return ops::verify(call("kestrion_ecdsa_signature_verify"), ctx, sig, siglen, tbs, tbslen);
    });
}

// Counterpart of digest_sign_init: names the digest and the key, after which the message arrives
// through the update function below.
int kestrion_ecdsa_signature_digest_verify_init(void* ctx, const char* mdname, void* key,
                                                const OSSL_PARAM params[]) noexcept {
    return int_entry("kestrion_ecdsa_signature_digest_verify_init", [&] {
        return ops::digest_verify_init(call("kestrion_ecdsa_signature_digest_verify_init"), ctx,
                                       mdname, key, params);
    });
}

// Only adds message data. The signature is not known yet at this point; it is handed over in the
// final step.
int kestrion_ecdsa_signature_digest_verify_update(void* ctx, const unsigned char* data,
                                                  size_t datalen) noexcept {
    return int_entry("kestrion_ecdsa_signature_digest_verify_update", [&] {
        return ops::digest_verify_update(call("kestrion_ecdsa_signature_digest_verify_update"), ctx,
                                         data, datalen);
    });
}

// The verdict is carried by the return value alone, since there is no output parameter.
int kestrion_ecdsa_signature_digest_verify_final(void* ctx, const unsigned char* sig,
                                                 size_t siglen) noexcept {
    return int_entry("kestrion_ecdsa_signature_digest_verify_final", [&] {
        return ops::digest_verify_final(call("kestrion_ecdsa_signature_digest_verify_final"), ctx,
                                        sig, siglen);
    });
}
}

namespace {
// The parameter functions are reached through the tables only.
int set_ctx_params(void* ctx, const OSSL_PARAM params[]) noexcept {
    // The logged name has the full prefix although the function's own name is short. Being local
    // to this file, the short name cannot clash with a function of the same name elsewhere, but in
    // a log it would not tell which algorithm was meant.
    return int_entry("kestrion_ecdsa_signature_set_ctx_params", [&] {
        return ops::set_ctx_params(call("kestrion_ecdsa_signature_set_ctx_params"), ctx, params);
    });
}
// OpenSSL can ask for this list before a context exists and then passes a null ctx, which is why
// provctx is handed on as well.
const OSSL_PARAM* settable_ctx_params(void* ctx, void* provctx) noexcept {
    return pointer_entry<const OSSL_PARAM>("kestrion_ecdsa_signature_settable_ctx_params", [&] {
        return ops::settable_ctx_params(call("kestrion_ecdsa_signature_settable_ctx_params"), ctx,
                                        provctx);
    });
}
// The parameter array is not const, unlike in set_ctx_params, because the values are written into
// it.
int get_ctx_params(void* ctx, OSSL_PARAM params[]) noexcept {
    return int_entry("kestrion_ecdsa_signature_get_ctx_params", [&] {
        return ops::get_ctx_params(call("kestrion_ecdsa_signature_get_ctx_params"), ctx, params);
    });
}
// Describes what get_ctx_params can deliver. OpenSSL expects the two to be offered together, as it
// does for the settable pair, so neither entry should be removed from the table alone.
const OSSL_PARAM* gettable_ctx_params(void* ctx, void* provctx) noexcept {
    return pointer_entry<const OSSL_PARAM>("kestrion_ecdsa_signature_gettable_ctx_params", [&] {
        return ops::gettable_ctx_params(call("kestrion_ecdsa_signature_gettable_ctx_params"), ctx,
                                        provctx);
    });
}
}  // namespace

// Verification is offered in both modes: it runs in the software provider on the public key,
// which a bound key's software key data holds.
#define KESTRION_SIGNATURE_ENTRIES                                                                \
    KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_NEWCTX, kestrion_ecdsa_signature_newctx),               \
        KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_FREECTX, kestrion_ecdsa_signature_freectx),         \
        KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_SIGN_INIT, kestrion_ecdsa_signature_sign_init),     \
        KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_SIGN, kestrion_ecdsa_signature_sign),               \
        KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT,                                   \
                          kestrion_ecdsa_signature_digest_sign_init),                             \
        KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE,                                 \
                          kestrion_ecdsa_signature_digest_sign_update),                           \
        KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL,                                  \
                          kestrion_ecdsa_signature_digest_sign_final),                            \
        KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_DIGEST_SIGN, kestrion_ecdsa_signature_digest_sign), \
        KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, set_ctx_params),                    \
        KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, settable_ctx_params),          \
        KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, get_ctx_params),                    \
        KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, gettable_ctx_params),          \
        KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_DUPCTX, kestrion_ecdsa_signature_dupctx),           \
        KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_VERIFY_INIT, kestrion_ecdsa_signature_verify_init), \
        KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_VERIFY, kestrion_ecdsa_signature_verify),           \
        KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT,                                 \
                          kestrion_ecdsa_signature_digest_verify_init),                           \
        KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE,                               \
                          kestrion_ecdsa_signature_digest_verify_update),                         \
        KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL,                                \
                          kestrion_ecdsa_signature_digest_verify_final)

namespace kestrion_openssl_provider::signature {

// A const array is local to its file unless declared extern before, so the include of
// signature_dispatch.hpp is what lets the operation query link to this table. That declaration
// gives no size, so readers depend on the end marker, which must stay last. Entries are found by
// function id, so their order is free, but OpenSSL accepts the digest functions only as complete
// sets of init, update and final.
const OSSL_DISPATCH ecdsa_signature_functions[] = {
    KESTRION_SIGNATURE_ENTRIES,
    KESTRION_DISPATCH_END,
};

}  // namespace kestrion_openssl_provider::signature
