// Ed25519 signatures: a one-shot digest-sign with an HSM key signs the whole message on the HSMs
// (pure Ed25519, what OpenSSL's ED25519 means); software keys (standalone mode) and every
// verification go to the software provider.
#include "entry.hpp"
#include "keymgmt_forwarders.hpp"
#include "signature_dispatch.hpp"
#include "signature_operations.hpp"

namespace {
using kestrion_openssl_provider::entry::int_entry;
using kestrion_openssl_provider::entry::pointer_entry;
using kestrion_openssl_provider::signature::Family;
namespace ops = kestrion_openssl_provider::signature::operations;

constexpr std::string_view log_target = "kestrion_openssl_provider::signature::ed25519::functions";

// Bundles the family with the entry point's own name. The shared operations use the family to pick
// the record type, the size rule and the accepted parameters, and put the name into their log
// messages, so each wrapper passes its own name.
ops::Call call(std::string_view name) {
    return {Family::Ed25519, name};
}

// The property query is ignored. The pointer handed back is a handle made by ops::newctx and not
// the address of a context, so nothing may dereference it; it is only good for passing to the
// other functions in this table.
void* newctx(void* provctx, const char* /*propq*/) noexcept {
    return pointer_entry<void>("kestrion_ed25519_signature_newctx", [&] {
        return ops::newctx(call("kestrion_ed25519_signature_newctx"), provctx);
    });
}

// There is no result to turn into a failure value, so this one does its own logging and catching
// instead of using pointer_entry or int_entry.
void freectx(void* ctx) noexcept {
    const kestrion_openssl_provider::entry::CancellationHeldOff held_off;
    try {
        KLOG_DEBUG("kestrion_ed25519_signature_freectx is invoked");
        ops::freectx(call("kestrion_ed25519_signature_freectx"), ctx);
        KLOG_DEBUG("kestrion_ed25519_signature_freectx completed");
    } catch (...) {
        // Logging can throw too. An exception leaving a noexcept function calls std::terminate, so
        // this inner try swallows it.
        try {
            KLOG_ERROR("kestrion_ed25519_signature_freectx panicked");
        } catch (...) {
        }
    }
}

void* dupctx(void* ctx) noexcept {
    return pointer_entry<void>("kestrion_ed25519_signature_dupctx", [&] {
        return ops::dupctx(call("kestrion_ed25519_signature_dupctx"), ctx);
    });
}

// On the HSM path a non-empty mdname is refused, while null and an empty name are accepted. A null
// key starts the context over with the key it already has.
int digest_sign_init(void* ctx, const char* mdname, void* key, const OSSL_PARAM params[]) noexcept {
    return int_entry("kestrion_ed25519_signature_digest_sign_init", [&] {
        return ops::digest_sign_init(call("kestrion_ed25519_signature_digest_sign_init"), ctx,
                                     mdname, key, params);
    });
}

// Usually called twice: with a null sig it only writes the length, 64 on the HSM path, to siglen;
// with a buffer it signs. Nothing is used up by the first call.
int digest_sign(void* ctx, unsigned char* sig, size_t* siglen, size_t sigsize,
                const unsigned char* tbs, size_t tbslen) noexcept {
    return int_entry("kestrion_ed25519_signature_digest_sign", [&] {
        return ops::digest_sign(call("kestrion_ed25519_signature_digest_sign"), ctx, sig, siglen,
                                sigsize, tbs, tbslen);
    });
}

int digest_verify_init(void* ctx, const char* mdname, void* key,
                       const OSSL_PARAM params[]) noexcept {
    return int_entry("kestrion_ed25519_signature_digest_verify_init", [&] {
        return ops::digest_verify_init(call("kestrion_ed25519_signature_digest_verify_init"), ctx,
                                       mdname, key, params);
    });
}

// The software provider's answer comes back unchanged; a failure to reach that provider becomes 0.
int digest_verify(void* ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
                  size_t tbslen) noexcept {
    return int_entry("kestrion_ed25519_signature_digest_verify", [&] {
        return ops::digest_verify(call("kestrion_ed25519_signature_digest_verify"), ctx, sig,
                                  siglen, tbs, tbslen);
    });
}

int get_ctx_params(void* ctx, OSSL_PARAM params[]) noexcept {
    return int_entry("kestrion_ed25519_signature_get_ctx_params", [&] {
        return ops::get_ctx_params(call("kestrion_ed25519_signature_get_ctx_params"), ctx, params);
    });
}

// A null ctx is allowed and gives the fixed Ed25519 list, so OpenSSL can ask before a context
// exists.
const OSSL_PARAM* gettable_ctx_params(void* ctx, void* provctx) noexcept {
    return pointer_entry<const OSSL_PARAM>("kestrion_ed25519_signature_gettable_ctx_params", [&] {
        return ops::gettable_ctx_params(call("kestrion_ed25519_signature_gettable_ctx_params"), ctx,
                                        provctx);
    });
}
}  // namespace

namespace kestrion_openssl_provider::signature {

// OpenSSL 3.0's Ed25519 is one-shot only: no update or final steps, no parameters to set.
const OSSL_DISPATCH ed25519_signature_functions[] = {
    KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_NEWCTX, newctx),
    KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_FREECTX, freectx),
    KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_DUPCTX, dupctx),
    KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, digest_sign_init),
    KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_DIGEST_SIGN, digest_sign),
    KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, digest_verify_init),
    KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY, digest_verify),
    KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, get_ctx_params),
    KESTRION_DISPATCH(OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, gettable_ctx_params),
    KESTRION_DISPATCH_END,
};

}  // namespace kestrion_openssl_provider::signature
