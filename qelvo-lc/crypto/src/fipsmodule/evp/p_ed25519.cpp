// Ed25519 key operations: key generation and one-shot signing and verification of a message.
#include <cstring>

#include "qelvo_lc/curve25519.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

namespace {

// Generates Ed25519 keys and signs or verifies whole messages with them, through a method table
// built once on first request. The operations keep no state in the context: they find the key
// through ctx->pkey. Messages go in unhashed, so the table fills the message slots, not the digest
// ones.
constexpr const char kFile[] = "crypto/fipsmodule/evp/p_ed25519";

// There is no per-context data to duplicate, so reporting success is enough.
int pkey_ed25519_copy(EVP_PKEY_CTX*, EVP_PKEY_CTX*) {
    return 1;
}

int pkey_ed25519_keygen(EVP_PKEY_CTX*, EVP_PKEY* pkey) {
    auto* key = static_cast<ED25519_KEY*>(OPENSSL_malloc(sizeof(ED25519_KEY)));
    // Allocation comes first, so a failure here leaves pkey untouched.
    if (key == nullptr) return 0;
    evp_pkey_set_method(pkey, &ed25519_asn1_meth);
    uint8_t pub[32];
    // The private form is 64 bytes with the public key in its second half, which is what
    // verification reads at key->key + 32. The separate pub output is therefore not kept.
    ED25519_keypair_internal(pub, key->key);
    key->has_private = 1;
    // Releases the key object pkey held before, if there was one; the new one then belongs to
    // pkey.
    OPENSSL_free(pkey->pkey);
    pkey->pkey = key;
    return 1;
}

const ED25519_KEY* key_of(const EVP_PKEY_CTX* ctx) {
    return ctx->pkey != nullptr ? static_cast<const ED25519_KEY*>(ctx->pkey->pkey) : nullptr;
}

int pkey_ed25519_sign_message(EVP_PKEY_CTX* ctx, uint8_t* sig, std::size_t* sig_len,
                              const uint8_t* in, std::size_t in_len) {
    const ED25519_KEY* key = key_of(ctx);
    // Tested before the size query, so even asking for the length fails on a public-only key.
    if (key == nullptr || !key->has_private) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::not_a_private_key, kFile);
        return 0;
    }
    if (sig == nullptr) {
        *sig_len = 64;
        return 1;
    }
    if (*sig_len < 64) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::buffer_too_small, kFile);
        return 0;
    }
    if (!ED25519_sign(sig, in, in_len, key->key)) return 0;
    *sig_len = 64;
    return 1;
}

int pkey_ed25519_verify_message(EVP_PKEY_CTX* ctx, const uint8_t* sig, std::size_t sig_len,
                                const uint8_t* in, std::size_t in_len) {
    const ED25519_KEY* key = key_of(ctx);
    // The length is tested before ED25519_verify, which reads a fixed 64 signature bytes. A
    // missing key, a wrong length and a bad signature report the same error.
    if (key == nullptr || sig_len != 64 || !ED25519_verify(in, in_len, sig, key->key + 32)) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::invalid_signature, kFile);
        return 0;
    }
    return 1;
}

EVP_PKEY_METHOD ed25519_pkey_meth;
CRYPTO_once_t ed25519_pkey_meth_once = QELVO_LC_ONCE_INIT;

void EVP_PKEY_ed25519_pkey_meth_init() {
    std::memset(&ed25519_pkey_meth, 0, sizeof ed25519_pkey_meth);
    ed25519_pkey_meth.pkey_id = EVP_PKEY_ED25519;
    ed25519_pkey_meth.copy = pkey_ed25519_copy;
    ed25519_pkey_meth.keygen = pkey_ed25519_keygen;
    ed25519_pkey_meth.sign_message = pkey_ed25519_sign_message;
    ed25519_pkey_meth.verify_message = pkey_ed25519_verify_message;
}

}  // namespace

const EVP_PKEY_METHOD* EVP_PKEY_ed25519_pkey_meth() {
    CRYPTO_once(&ed25519_pkey_meth_once, EVP_PKEY_ed25519_pkey_meth_init);
    return &ed25519_pkey_meth;
}

}  // namespace qelvo_lc
