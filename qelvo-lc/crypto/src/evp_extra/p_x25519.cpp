// X25519 key operations: key generation and derivation of the shared secret.
#include <cstring>

#include "qelvo_lc/curve25519.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"

namespace qelvo_lc {

namespace {

constexpr const char kFile[] = "crypto/evp_extra/p_x25519";

// The context holds no X25519 state of its own, so there is nothing to duplicate and copying
// succeeds.
int pkey_x25519_copy(EVP_PKEY_CTX*, EVP_PKEY_CTX*) {
    return 1;
}

// Allocates the new key before touching pkey, so a failed allocation leaves the old key in place.
int pkey_x25519_keygen(EVP_PKEY_CTX*, EVP_PKEY* pkey) {
    auto* key = static_cast<X25519_KEY*>(OPENSSL_malloc(sizeof(X25519_KEY)));
    if (key == nullptr) return 0;
    evp_pkey_set_method(pkey, &x25519_asn1_meth);
    X25519_keypair(key->pub, key->priv);
    // pkey_x25519_derive refuses a key without this flag.
    key->has_private = 1;
    // The previous key is released only now that its replacement is complete; pkey then owns the
    // new one.
    OPENSSL_free(pkey->pkey);
    pkey->pkey = key;
    return 1;
}

int pkey_x25519_derive(EVP_PKEY_CTX* ctx, uint8_t* out, std::size_t* out_len) {
    if (ctx->pkey == nullptr || ctx->peerkey == nullptr || ctx->pkey->pkey == nullptr ||
        ctx->peerkey->pkey == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::keys_not_set, kFile);
        return 0;
    }
    const auto* own = static_cast<const X25519_KEY*>(ctx->pkey->pkey);
    const auto* peer = static_cast<const X25519_KEY*>(ctx->peerkey->pkey);
    if (!own->has_private) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::not_a_private_key, kFile);
        return 0;
    }
    // A null out is a size query. It comes after the key checks, so the query fails too when a key
    // is not set or own has no private half.
    if (out == nullptr) {
        *out_len = 32;
        return 1;
    }
    if (*out_len < 32) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::buffer_too_small, kFile);
        return 0;
    }
    // A zero return is reported as a fault of the peer key, and *out_len keeps the caller's value.
    if (!X25519(out, own->priv, peer->pub)) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::invalid_peer_key, kFile);
        return 0;
    }
    *out_len = 32;
    return 1;
}

int pkey_x25519_ctrl(EVP_PKEY_CTX*, int type, int, void*) {
    // The layer announces a peer key before and after storing it; nothing to check here.
    if (type == EVP_PKEY_CTRL_PEER_KEY) return 1;
    QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::command_not_supported, kFile);
    return 0;
}

}  // namespace

// Value-initialization leaves every operation not assigned here null.
const EVP_PKEY_METHOD x25519_pkey_meth = [] {
    EVP_PKEY_METHOD m{};
    m.pkey_id = EVP_PKEY_X25519;
    m.copy = pkey_x25519_copy;
    m.keygen = pkey_x25519_keygen;
    m.derive = pkey_x25519_derive;
    m.ctrl = pkey_x25519_ctrl;
    return m;
}();

}  // namespace qelvo_lc
