/*
 * Produces X25519 and Ed25519 public keys, shared secrets, signatures and DER encodings from raw
 * key bytes with OpenSSL. Each call imports its bytes as an EVP_PKEY, performs one operation and
 * frees the objects, so nothing carries over between calls. Private bytes enter through
 * raw_private, which throws when OpenSSL refuses them. A refused derivation or verification is an
 * ordinary result, returned as empty or false.
 */
#include "ossl_oracle_curve25519.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>

namespace oracle {

namespace {

void check(int ok, const char* what) {
    if (ok <= 0) throw std::runtime_error(std::string("OpenSSL oracle failed: ") + what);
}

// The caller owns the returned key and must free it. Both key types take exactly 32 bytes; another
// length gives null and throws.
EVP_PKEY* raw_private(int type, std::span<const uint8_t> priv) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(type, nullptr, priv.data(), priv.size());
    check(key != nullptr, "raw private key");
    return key;
}

Bytes public_of(EVP_PKEY* key) {
    Bytes out(32);
    // len goes in as the buffer's capacity and comes back as the size written.
    std::size_t len = out.size();
    check(EVP_PKEY_get_raw_public_key(key, out.data(), &len), "raw public key");
    out.resize(len);
    return out;
}

Bytes public_from_private(int type, std::span<const uint8_t> priv) {
    EVP_PKEY* key = raw_private(type, priv);
    Bytes out = public_of(key);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace

Bytes x25519_public(std::span<const uint8_t> priv) {
    return public_from_private(EVP_PKEY_X25519, priv);
}

Bytes x25519_derive(std::span<const uint8_t> priv, std::span<const uint8_t> peer) {
    EVP_PKEY* key = raw_private(EVP_PKEY_X25519, priv);
    EVP_PKEY* peer_key =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
    check(peer_key != nullptr, "peer key");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(32);
    std::size_t len = out.size();
    // The outcome is kept in a flag instead of going through check(), so that the three objects
    // are freed before a refusal is returned as empty. Keys that cannot be imported have already
    // thrown.
    const bool ok = EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, peer_key) > 0 &&
                    EVP_PKEY_derive(ctx, out.data(), &len) > 0;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer_key);
    EVP_PKEY_free(key);
    if (!ok) out.clear();
    return out;
}

Bytes ed25519_public(std::span<const uint8_t> seed) {
    return public_from_private(EVP_PKEY_ED25519, seed);
}

Bytes ed25519_sign(std::span<const uint8_t> seed, std::span<const uint8_t> msg) {
    EVP_PKEY* key = raw_private(EVP_PKEY_ED25519, seed);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Bytes sig(64);
    std::size_t len = sig.size();
    // No digest is named because Ed25519 does its own hashing. It also needs the whole message in
    // one call, hence EVP_DigestSign without updates.
    check(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), "sign init");
    check(EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()), "sign");
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return sig;
}

bool ed25519_verify(std::span<const uint8_t> pub, std::span<const uint8_t> msg,
                    std::span<const uint8_t> sig) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
    // A public key OpenSSL will not import, such as one of the wrong length, counts as a failed
    // verification and does not throw.
    if (key == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) > 0 &&
                    EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

Bytes spki_der(bool ed25519, std::span<const uint8_t> pub) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(ed25519 ? EVP_PKEY_ED25519 : EVP_PKEY_X25519,
                                                nullptr, pub.data(), pub.size());
    check(key != nullptr, "raw public key");
    // A null pointer makes i2d allocate the buffer, which is copied and then released with
    // OPENSSL_free. The result is 44 bytes: a 12-byte header and the 32-byte key.
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    check(len, "i2d_PUBKEY");
    Bytes out(der, der + len);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return out;
}

Bytes pkcs8_der(bool ed25519, std::span<const uint8_t> priv) {
    EVP_PKEY* key = raw_private(ed25519 ? EVP_PKEY_ED25519 : EVP_PKEY_X25519, priv);
    // The conversion builds a separate object, freed independently of the key.
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    check(p8 != nullptr, "EVP_PKEY2PKCS8");
    unsigned char* der = nullptr;
    const int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    check(len, "i2d_PKCS8_PRIV_KEY_INFO");
    Bytes out(der, der + len);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace oracle
