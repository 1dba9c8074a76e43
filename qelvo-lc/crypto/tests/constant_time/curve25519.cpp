// X25519, Ed25519, Ed25519ctx and Ed25519ph with keys from the random generator (secret), on
// both twins of the field arithmetic, directly and through the generic key layer (key
// generation, derivation, signing, the private key's DER round trip).
#include <cstring>
#include <initializer_list>

#include "constant_time/families.hpp"
#include "qelvo_lc/bytestring.hpp"
#include "qelvo_lc/cpu.hpp"
#include "qelvo_lc/curve25519.hpp"
#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/rand.hpp"

namespace constant_time {

namespace {

namespace q = qelvo_lc;

q::EVP_PKEY* generate(int type) {
    if (type == q::EVP_PKEY_ED25519PH) {
        // No key generation of its own: a key from a random seed, as a key file holds it.
        uint8_t seed[32];
        require(q::RAND_bytes(seed, sizeof seed));
        q::EVP_PKEY* pkey = q::EVP_PKEY_new_raw_private_key(type, nullptr, seed, sizeof seed);
        require(pkey != nullptr);
        return pkey;
    }
    q::EVP_PKEY_CTX* ctx = q::EVP_PKEY_CTX_new_id(type, nullptr);
    q::EVP_PKEY* pkey = nullptr;
    require(ctx != nullptr && q::EVP_PKEY_keygen_init(ctx) && q::EVP_PKEY_keygen(ctx, &pkey));
    q::EVP_PKEY_CTX_free(ctx);
    return pkey;
}

// The private key written out as PKCS#8 and read back.
void round_trip(const q::EVP_PKEY* pkey) {
    q::CBB cbb;
    uint8_t* der = nullptr;
    std::size_t len = 0;
    require(q::CBB_init(&cbb, 0) && q::EVP_marshal_private_key(&cbb, pkey) &&
            q::CBB_finish(&cbb, &der, &len));
    q::CBS cbs;
    q::CBS_init(&cbs, der, len);
    q::EVP_PKEY* parsed = q::EVP_parse_private_key(&cbs);
    require(parsed != nullptr);
    q::EVP_PKEY_free(parsed);
    q::OPENSSL_free(der);
}

void check_key_layer() {
    q::EVP_PKEY* a = generate(q::EVP_PKEY_X25519);
    q::EVP_PKEY* b = generate(q::EVP_PKEY_X25519);
    q::EVP_PKEY_CTX* ctx = q::EVP_PKEY_CTX_new(a, nullptr);
    uint8_t shared[32];
    std::size_t len = sizeof shared;
    require(q::EVP_PKEY_derive_init(ctx) && q::EVP_PKEY_derive_set_peer(ctx, b) &&
            q::EVP_PKEY_derive(ctx, shared, &len));
    declassify(shared, sizeof shared);
    q::EVP_PKEY_CTX_free(ctx);
    round_trip(a);
    q::EVP_PKEY_free(b);
    q::EVP_PKEY_free(a);

    const uint8_t msg[] = "message to sign";
    // Ed25519 over the message; Ed25519ph over its SHA-512 digest.
    const struct {
        int type;
        const q::EVP_MD* md;
    } signers[] = {{q::EVP_PKEY_ED25519, nullptr}, {q::EVP_PKEY_ED25519PH, q::EVP_sha512()}};
    for (const auto& signer : signers) {
        q::EVP_PKEY* key = generate(signer.type);
        q::EVP_MD_CTX md;
        q::EVP_MD_CTX_init(&md);
        uint8_t sig[64];
        std::size_t sig_len = sizeof sig;
        require(q::EVP_DigestSignInit(&md, nullptr, signer.md, nullptr, key) &&
                q::EVP_DigestSign(&md, sig, &sig_len, msg, sizeof msg));
        declassify(sig, sizeof sig);
        require(q::EVP_DigestVerifyInit(&md, nullptr, signer.md, nullptr, key) &&
                q::EVP_DigestVerify(&md, sig, sig_len, msg, sizeof msg) == 1);
        q::EVP_MD_CTX_cleanup(&md);
        if (signer.md == nullptr) round_trip(key);
        q::EVP_PKEY_free(key);
    }
}

void check_direct() {
    uint8_t pub[32], priv[32], peer_pub[32], peer_priv[32], shared[32];
    q::X25519_keypair(pub, priv);
    q::X25519_keypair(peer_pub, peer_priv);
    declassify(pub, sizeof pub);
    declassify(peer_pub, sizeof peer_pub);
    int ok = q::X25519(shared, priv, peer_pub);
    declassify(&ok, sizeof ok);
    require(ok == 1);

    uint8_t ed_pub[32], ed_priv[64], sig[64];
    require(q::ED25519_keypair_internal(ed_pub, ed_priv));
    declassify(ed_pub, sizeof ed_pub);
    const uint8_t msg[] = "message", context[] = "context";
    for (int alg : {q::ED25519_ALG, q::ED25519CTX_ALG, q::ED25519PH_ALG}) {
        const std::size_t context_len = alg == q::ED25519_ALG ? 0 : sizeof context;
        require(q::ed25519_sign_internal(alg, sig, msg, sizeof msg, ed_priv, context, context_len));
        declassify(sig, sizeof sig);
        require(
            q::ed25519_verify_internal(alg, msg, sizeof msg, sig, ed_pub, context, context_len));
    }
}

}  // namespace

void check_curve25519() {
    const uint32_t saved = q::OPENSSL_ia32cap_P[2];
    // With BMI2 and ADX, then the `_alt` routines without them.
    for (uint32_t clear : {0u, (1u << 8) | (1u << 19)}) {
        q::OPENSSL_ia32cap_P[2] = saved & ~clear;
        check_direct();
        check_key_layer();
    }
    q::OPENSSL_ia32cap_P[2] = saved;
}

}  // namespace constant_time
