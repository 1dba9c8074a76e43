// X25519 keys in the generic layer: raw and RFC 8410 encodings.
#include <cstring>

#include "curve25519_asn1.hpp"
#include "qelvo_lc/curve25519.hpp"

namespace qelvo_lc {

namespace {

constexpr const char kFile[] = "crypto/evp_extra/p_x25519_asn1";
using namespace curve25519_asn1;

const X25519_KEY* key_of(const EVP_PKEY* pkey) {
    return static_cast<const X25519_KEY*>(pkey->pkey);
}

void x25519_free(EVP_PKEY* pkey) {
    OPENSSL_free(pkey->pkey);
    pkey->pkey = nullptr;
}

int x25519_set_priv_raw(EVP_PKEY* pkey, const uint8_t* priv, std::size_t len, const uint8_t* pub,
                        std::size_t pub_len) {
    if (len != 32 || (pub != nullptr && pub_len != 32)) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, kFile);
        return 0;
    }
    auto* key = static_cast<X25519_KEY*>(OPENSSL_malloc(sizeof(X25519_KEY)));
    if (key == nullptr) return 0;
    std::memcpy(key->priv, priv, 32);
    X25519_public_from_private(key->pub, key->priv);
    key->has_private = 1;
    if (pub != nullptr && std::memcmp(pub, key->pub, pub_len) != 0) {
        OPENSSL_free(key);
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, kFile);
        return 0;
    }
    OPENSSL_free(pkey->pkey);
    pkey->pkey = key;
    return 1;
}

int x25519_set_pub_raw(EVP_PKEY* pkey, const uint8_t* in, std::size_t len) {
    if (len != 32) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, kFile);
        return 0;
    }
    auto* key = static_cast<X25519_KEY*>(OPENSSL_malloc(sizeof(X25519_KEY)));
    if (key == nullptr) return 0;
    std::memcpy(key->pub, in, 32);
    key->has_private = 0;
    OPENSSL_free(pkey->pkey);
    pkey->pkey = key;
    return 1;
}

int x25519_get_priv_raw(const EVP_PKEY* pkey, uint8_t* out, std::size_t* out_len) {
    const X25519_KEY* key = key_of(pkey);
    if (key == nullptr || !key->has_private) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::not_a_private_key, kFile);
        return 0;
    }
    return export32(key->priv, out, out_len, kFile);
}

int x25519_get_pub_raw(const EVP_PKEY* pkey, uint8_t* out, std::size_t* out_len) {
    const X25519_KEY* key = key_of(pkey);
    if (key == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::no_key_set, kFile);
        return 0;
    }
    return export32(key->pub, out, out_len, kFile);
}

int x25519_pub_decode(EVP_PKEY* out, CBS*, CBS* params, CBS* key) {
    if (!public_ok(params, key, kFile)) return 0;
    return x25519_set_pub_raw(out, CBS_data(key), CBS_len(key));
}

int x25519_pub_encode(CBB* out, const EVP_PKEY* pkey) {
    const X25519_KEY* key = key_of(pkey);
    if (key == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::no_key_set, kFile);
        return 0;
    }
    return encode_public(out, &x25519_asn1_meth, key->pub, kFile);
}

int x25519_pub_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
    const X25519_KEY *ka = key_of(a), *kb = key_of(b);
    if (ka == nullptr || kb == nullptr) return 0;
    return std::memcmp(ka->pub, kb->pub, 32) == 0;
}

int x25519_priv_decode(EVP_PKEY* out, CBS*, CBS* params, CBS* key, CBS* pubkey) {
    CBS inner;
    const uint8_t* pub;
    std::size_t pub_len;
    if (!private_parts(params, key, pubkey, &inner, &pub, &pub_len, kFile)) return 0;
    return x25519_set_priv_raw(out, CBS_data(&inner), CBS_len(&inner), pub, pub_len);
}

int encode_private_key(CBB* out, const EVP_PKEY* pkey, bool with_public) {
    const X25519_KEY* key = key_of(pkey);
    if (key == nullptr || !key->has_private) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::not_a_private_key, kFile);
        return 0;
    }
    return encode_private(out, &x25519_asn1_meth, key->priv, with_public ? key->pub : nullptr,
                          kFile);
}

int x25519_priv_encode(CBB* out, const EVP_PKEY* pkey) {
    return encode_private_key(out, pkey, false);
}

int x25519_priv_encode_v2(CBB* out, const EVP_PKEY* pkey) {
    return encode_private_key(out, pkey, true);
}

int x25519_size(const EVP_PKEY*) {
    return 32;
}

int x25519_bits(const EVP_PKEY*) {
    return 253;
}

}  // namespace

const EVP_PKEY_ASN1_METHOD x25519_asn1_meth = [] {
    EVP_PKEY_ASN1_METHOD m{};
    m.pkey_id = EVP_PKEY_X25519;
    m.oid[0] = 0x2B;
    m.oid[1] = 0x65;
    m.oid[2] = 0x6E;
    m.oid_len = 3;
    m.pem_str = "X25519";
    m.info = "OpenSSL X25519 algorithm";
    m.pub_decode = x25519_pub_decode;
    m.pub_encode = x25519_pub_encode;
    m.pub_cmp = x25519_pub_cmp;
    m.priv_decode = x25519_priv_decode;
    m.priv_encode = x25519_priv_encode;
    m.priv_encode_v2 = x25519_priv_encode_v2;
    m.set_priv_raw = x25519_set_priv_raw;
    m.set_pub_raw = x25519_set_pub_raw;
    m.get_priv_raw = x25519_get_priv_raw;
    m.get_pub_raw = x25519_get_pub_raw;
    m.pkey_size = x25519_size;
    m.pkey_bits = x25519_bits;
    m.pkey_free = x25519_free;
    return m;
}();

}  // namespace qelvo_lc
