// Ed25519 and Ed25519ph keys in the generic layer: raw and RFC 8410 encodings. Ed25519ph keys
// share the material and raw forms; they have no object identifier of their own.
#include <cstring>

#include "curve25519_asn1.hpp"
#include "qelvo_lc/curve25519.hpp"

namespace qelvo_lc {

namespace {

constexpr const char kFile[] = "crypto/evp_extra/p_ed25519_asn1";
using namespace curve25519_asn1;

const ED25519_KEY* key_of(const EVP_PKEY* pkey) {
    return static_cast<const ED25519_KEY*>(pkey->pkey);
}

void ed25519_free(EVP_PKEY* pkey) {
    OPENSSL_free(pkey->pkey);
    pkey->pkey = nullptr;
}

int ed25519_set_priv_raw(EVP_PKEY* pkey, const uint8_t* priv, std::size_t len, const uint8_t* pub,
                         std::size_t pub_len) {
    if (len != 32 || (pub != nullptr && pub_len != 32)) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, kFile);
        return 0;
    }
    auto* key = static_cast<ED25519_KEY*>(OPENSSL_malloc(sizeof(ED25519_KEY)));
    if (key == nullptr) return 0;
    uint8_t computed[32];
    ED25519_keypair_from_seed(computed, key->key, priv);
    key->has_private = 1;
    if (pub != nullptr && std::memcmp(pub, computed, pub_len) != 0) {
        OPENSSL_free(key);
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, kFile);
        return 0;
    }
    OPENSSL_free(pkey->pkey);
    pkey->pkey = key;
    return 1;
}

int ed25519_set_pub_raw(EVP_PKEY* pkey, const uint8_t* in, std::size_t len) {
    if (len != 32) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, kFile);
        return 0;
    }
    auto* key = static_cast<ED25519_KEY*>(OPENSSL_malloc(sizeof(ED25519_KEY)));
    if (key == nullptr) return 0;
    std::memcpy(key->key + 32, in, 32);
    key->has_private = 0;
    OPENSSL_free(pkey->pkey);
    pkey->pkey = key;
    return 1;
}

int ed25519_get_priv_raw(const EVP_PKEY* pkey, uint8_t* out, std::size_t* out_len) {
    const ED25519_KEY* key = key_of(pkey);
    if (key == nullptr || !key->has_private) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::not_a_private_key, kFile);
        return 0;
    }
    return export32(key->key, out, out_len, kFile);
}

int ed25519_get_pub_raw(const EVP_PKEY* pkey, uint8_t* out, std::size_t* out_len) {
    const ED25519_KEY* key = key_of(pkey);
    if (key == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::no_key_set, kFile);
        return 0;
    }
    return export32(key->key + 32, out, out_len, kFile);
}

int ed25519_pub_decode(EVP_PKEY* out, CBS*, CBS* params, CBS* key) {
    if (!public_ok(params, key, kFile)) return 0;
    return ed25519_set_pub_raw(out, CBS_data(key), CBS_len(key));
}

int ed25519_pub_encode(CBB* out, const EVP_PKEY* pkey) {
    const ED25519_KEY* key = key_of(pkey);
    if (key == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::no_key_set, kFile);
        return 0;
    }
    return encode_public(out, &ed25519_asn1_meth, key->key + 32, kFile);
}

int ed25519_pub_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
    const ED25519_KEY *ka = key_of(a), *kb = key_of(b);
    if (ka == nullptr || kb == nullptr) return 0;
    return std::memcmp(ka->key + 32, kb->key + 32, 32) == 0;
}

int ed25519_priv_decode(EVP_PKEY* out, CBS*, CBS* params, CBS* key, CBS* pubkey) {
    CBS inner;
    const uint8_t* pub;
    std::size_t pub_len;
    if (!private_parts(params, key, pubkey, &inner, &pub, &pub_len, kFile)) return 0;
    return ed25519_set_priv_raw(out, CBS_data(&inner), CBS_len(&inner), pub, pub_len);
}

int encode_private_key(CBB* out, const EVP_PKEY* pkey, bool with_public) {
    const ED25519_KEY* key = key_of(pkey);
    if (key == nullptr || !key->has_private) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::not_a_private_key, kFile);
        return 0;
    }
    return encode_private(out, &ed25519_asn1_meth, key->key, with_public ? key->key + 32 : nullptr,
                          kFile);
}

int ed25519_priv_encode(CBB* out, const EVP_PKEY* pkey) {
    return encode_private_key(out, pkey, false);
}

int ed25519_priv_encode_v2(CBB* out, const EVP_PKEY* pkey) {
    return encode_private_key(out, pkey, true);
}

int ed25519_size(const EVP_PKEY*) {
    return 64;
}

int ed25519_bits(const EVP_PKEY*) {
    return 253;
}

EVP_PKEY_ASN1_METHOD raw_only(int type, const char* pem, const char* info) {
    EVP_PKEY_ASN1_METHOD m{};
    m.pkey_id = type;
    m.pem_str = pem;
    m.info = info;
    m.set_priv_raw = ed25519_set_priv_raw;
    m.set_pub_raw = ed25519_set_pub_raw;
    m.get_priv_raw = ed25519_get_priv_raw;
    m.get_pub_raw = ed25519_get_pub_raw;
    m.pkey_size = ed25519_size;
    m.pkey_bits = ed25519_bits;
    m.pkey_free = ed25519_free;
    return m;
}

}  // namespace

const EVP_PKEY_ASN1_METHOD ed25519_asn1_meth = [] {
    EVP_PKEY_ASN1_METHOD m = raw_only(EVP_PKEY_ED25519, "ED25519", "OpenSSL ED25519 algorithm");
    m.oid[0] = 0x2B;
    m.oid[1] = 0x65;
    m.oid[2] = 0x70;
    m.oid_len = 3;
    m.pub_decode = ed25519_pub_decode;
    m.pub_encode = ed25519_pub_encode;
    m.pub_cmp = ed25519_pub_cmp;
    m.priv_decode = ed25519_priv_decode;
    m.priv_encode = ed25519_priv_encode;
    m.priv_encode_v2 = ed25519_priv_encode_v2;
    return m;
}();

const EVP_PKEY_ASN1_METHOD ed25519ph_asn1_meth =
    raw_only(EVP_PKEY_ED25519PH, "ED25519ph", "OpenSSL ED25519ph algorithm");

}  // namespace qelvo_lc
