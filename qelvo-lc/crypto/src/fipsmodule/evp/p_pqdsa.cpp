// The key-operation method of ML-DSA keys: key generation, signing and verification of whole
// messages (empty context string) and of an externally computed mu.
#include <cstring>

#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/pqdsa.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

namespace {

// Fills one static method table whose slots sign and verify through the function pointers of the
// parameter set. The two signing slots share sign_setup and the two verification slots share
// verify_setup, which check lengths and pick the key, so the slots differ only in the final call.
// Operations read their settings from ctx->data, which pkey_pqdsa_init allocates and
// pkey_pqdsa_cleanup releases, and fall back to the set of the key.
constexpr const char kFile[] = "crypto/fipsmodule/evp/p_pqdsa";

struct PQDSA_PKEY_CTX {
    // Null after the zeroing init, in which case choose_dsa turns to the key. The set is borrowed
    // and not freed by cleanup.
    const PQDSA* dsa;
};

// The parameter set of an operation: the context's own, else its key's.
const PQDSA* choose_dsa(const EVP_PKEY_CTX* ctx) {
    const auto* dctx = static_cast<const PQDSA_PKEY_CTX*>(ctx->data);
    if (dctx != nullptr && dctx->dsa != nullptr) return dctx->dsa;
    // The type is tested before the cast, as pkey->pkey is untyped and may hold a key of another
    // kind.
    if (ctx->pkey != nullptr && ctx->pkey->type == EVP_PKEY_PQDSA_TYPE &&
        ctx->pkey->pkey != nullptr)
        return PQDSA_KEY_get0_dsa(static_cast<const PQDSA_KEY*>(ctx->pkey->pkey));
    QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::no_parameters_set, kFile);
    return nullptr;
}

// The context's ML-DSA key, or null with the error pushed.
const PQDSA_KEY* context_key(const EVP_PKEY_CTX* ctx) {
    if (ctx->pkey == nullptr || ctx->pkey->pkey == nullptr ||
        ctx->pkey->type != EVP_PKEY_PQDSA_TYPE) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_initialized, kFile);
        return nullptr;
    }
    return static_cast<const PQDSA_KEY*>(ctx->pkey->pkey);
}

int pkey_pqdsa_init(EVP_PKEY_CTX* ctx) {
    // Zeroed memory is needed, because choose_dsa takes a non-null dsa as a choice already made.
    auto* dctx = static_cast<PQDSA_PKEY_CTX*>(OPENSSL_zalloc(sizeof(PQDSA_PKEY_CTX)));
    if (dctx == nullptr) return 0;
    ctx->data = dctx;
    return 1;
}

void pkey_pqdsa_cleanup(EVP_PKEY_CTX* ctx) {
    OPENSSL_free(ctx->data);
    ctx->data = nullptr;
}

int pkey_pqdsa_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
    if (ctx == nullptr || ctx->data == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::passed_null_parameter, kFile);
        return 0;
    }
    const PQDSA* dsa = choose_dsa(ctx);
    if (dsa == nullptr) return 0;
    // The steps run in order and stop at the first failure. PQDSA_KEY_init comes before keypair,
    // which writes into the key's own buffers, the seed included. EVP_PKEY_assign comes last, so
    // any failure leaves the key owned here and it is freed below; after success pkey owns it.
    PQDSA_KEY* key = PQDSA_KEY_new();
    if (key == nullptr || !PQDSA_KEY_init(key, dsa) ||
        !dsa->method->keypair(key->public_key, key->private_key, key->seed) ||
        !EVP_PKEY_assign(pkey, EVP_PKEY_PQDSA_TYPE, key)) {
        PQDSA_KEY_free(key);
        return 0;
    }
    return 1;
}

// The steps both signing slots share; the private key to sign with, or null.
const PQDSA_KEY* sign_setup(EVP_PKEY_CTX* ctx, uint8_t* sig, std::size_t* sig_len, bool* done) {
    *done = false;
    if (sig_len == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::passed_null_parameter, kFile);
        return nullptr;
    }
    const PQDSA* dsa = choose_dsa(ctx);
    if (dsa == nullptr) return nullptr;
    if (sig == nullptr) {
        // A length query needs no private key.
        *sig_len = dsa->signature_len;
        *done = true;
        return nullptr;
    }
    // The room must equal the signature length, not merely reach it: for a signature_len of 100,
    // both 99 and 101 are refused. This is stricter than the KEM and RSA slots, which accept a
    // larger buffer.
    if (*sig_len != dsa->signature_len) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::buffer_too_small, kFile);
        return nullptr;
    }
    // The key is fetched only after the length query is answered, so a context without a private
    // key can still learn the size.
    const PQDSA_KEY* key = context_key(ctx);
    if (key == nullptr) return nullptr;
    if (key->private_key == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::no_key_set, kFile);
        return nullptr;
    }
    return key;
}

int pkey_pqdsa_sign_message(EVP_PKEY_CTX* ctx, uint8_t* sig, std::size_t* sig_len,
                            const uint8_t* message, std::size_t message_len) {
    bool done = false;
    const PQDSA_KEY* key = sign_setup(ctx, sig, sig_len, &done);
    // sign_setup returns null both for an answered query and for an error, so done has to be
    // tested before key.
    if (done) return 1;
    if (key == nullptr) return 0;
    // The closing null and 0 are the empty context string. A verifier has to use the same context
    // string, as pkey_pqdsa_verify_message does.
    if (!key->dsa->method->sign(key->private_key, sig, sig_len, message, message_len, nullptr, 0)) {
        QELVO_LC_PUT_ERROR(err_lib::evp, err_reason::internal_error, kFile);
        return 0;
    }
    return 1;
}

// Takes mu, the digest that ML-DSA derives from the public key hash, the context string and the
// message, in place of the message itself. Its length is passed on to extmu_sign without a check
// here.
int pkey_pqdsa_sign(EVP_PKEY_CTX* ctx, uint8_t* sig, std::size_t* sig_len, const uint8_t* mu,
                    std::size_t mu_len) {
    bool done = false;
    const PQDSA_KEY* key = sign_setup(ctx, sig, sig_len, &done);
    if (done) return 1;
    if (key == nullptr) return 0;
    if (!key->dsa->method->extmu_sign(key->private_key, sig, sig_len, mu, mu_len)) {
        QELVO_LC_PUT_ERROR(err_lib::evp, err_reason::internal_error, kFile);
        return 0;
    }
    return 1;
}

// The steps both verification slots share; the public key to verify with, or null.
const PQDSA_KEY* verify_setup(EVP_PKEY_CTX* ctx, const uint8_t* sig, std::size_t sig_len) {
    // There is no length query in verification, so a null signature is an error.
    if (sig == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::missing_parameters, kFile);
        return nullptr;
    }
    const PQDSA* dsa = choose_dsa(ctx);
    if (dsa == nullptr) return nullptr;
    const PQDSA_KEY* key = context_key(ctx);
    if (key == nullptr) return nullptr;
    // ML-DSA signatures have a fixed size per parameter set, so another length is reported in the
    // same way as a signature that does not verify.
    if (sig_len != dsa->signature_len) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::invalid_signature, kFile);
        return nullptr;
    }
    // A key given only its parameter set has nothing to verify with.
    if (key->public_key == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::no_key_set, kFile);
        return nullptr;
    }
    return key;
}

// Returns 0 for a bad signature and for a setup error alike; only the pushed error tells them
// apart.
int pkey_pqdsa_verify_message(EVP_PKEY_CTX* ctx, const uint8_t* sig, std::size_t sig_len,
                              const uint8_t* message, std::size_t message_len) {
    const PQDSA_KEY* key = verify_setup(ctx, sig, sig_len);
    if (key == nullptr) return 0;
    if (!key->dsa->method->verify(key->public_key, sig, sig_len, message, message_len, nullptr,
                                  0)) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::invalid_signature, kFile);
        return 0;
    }
    return 1;
}

int pkey_pqdsa_verify(EVP_PKEY_CTX* ctx, const uint8_t* sig, std::size_t sig_len, const uint8_t* mu,
                      std::size_t mu_len) {
    const PQDSA_KEY* key = verify_setup(ctx, sig, sig_len);
    if (key == nullptr) return 0;
    // A signature made by either signing slot can be checked here if mu was derived from the same
    // key, message and empty context string.
    if (!key->dsa->method->extmu_verify(key->public_key, sig, sig_len, mu, mu_len)) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::invalid_signature, kFile);
        return 0;
    }
    return 1;
}

// Written once under pqdsa_pkey_meth_once and shared by the callers afterwards.
EVP_PKEY_METHOD pqdsa_pkey_meth;
CRYPTO_once_t pqdsa_pkey_meth_once = QELVO_LC_ONCE_INIT;

void EVP_PKEY_pqdsa_pkey_meth_init() {
    std::memset(&pqdsa_pkey_meth, 0, sizeof pqdsa_pkey_meth);
    pqdsa_pkey_meth.pkey_id = EVP_PKEY_PQDSA_TYPE;
    pqdsa_pkey_meth.init = pkey_pqdsa_init;
    pqdsa_pkey_meth.cleanup = pkey_pqdsa_cleanup;
    pqdsa_pkey_meth.keygen = pkey_pqdsa_keygen;
    // The plain slots take mu and the _message slots take the whole message. Their function types
    // are identical, so the compiler would not notice if two were swapped.
    pqdsa_pkey_meth.sign = pkey_pqdsa_sign;
    pqdsa_pkey_meth.sign_message = pkey_pqdsa_sign_message;
    pqdsa_pkey_meth.verify = pkey_pqdsa_verify;
    pqdsa_pkey_meth.verify_message = pkey_pqdsa_verify_message;
}

}  // namespace

const EVP_PKEY_METHOD* EVP_PKEY_pqdsa_pkey_meth() {
    // The table is complete before the first caller gets the pointer, even when several threads
    // arrive together.
    CRYPTO_once(&pqdsa_pkey_meth_once, EVP_PKEY_pqdsa_pkey_meth_init);
    return &pqdsa_pkey_meth;
}

}  // namespace qelvo_lc
