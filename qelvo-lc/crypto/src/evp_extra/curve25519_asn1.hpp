// The RFC 8410 forms shared by the X25519 and Ed25519 key records: a 32-byte public key in a
// SubjectPublicKeyInfo, 32 private bytes in PKCS#8 (version 2 adds the public key), and the
// checks on the inner fields the generic layer hands over.
#pragma once

#include <cstring>

#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"

namespace qelvo_lc::curve25519_asn1 {

constexpr CBS_ASN1_TAG kBitString = 0x3;
constexpr CBS_ASN1_TAG kPublicKeyField = CBS_ASN1_CONTEXT_SPECIFIC | 1;

// The AlgorithmIdentifier (no parameters). Flushed before returning: its children live in
// this frame.
inline int add_algorithm(CBB* out, const EVP_PKEY_ASN1_METHOD* method) {
    CBB algorithm, oid;
    return CBB_add_asn1(out, &algorithm, CBS_ASN1_SEQUENCE) &&
           CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) &&
           CBB_add_bytes(&oid, method->oid, method->oid_len) && CBB_flush(out);
}

// SubjectPublicKeyInfo; 0 with library 6, reason 105 when the builder fails.
inline int encode_public(CBB* out, const EVP_PKEY_ASN1_METHOD* method, const uint8_t pub[32],
                         const char* file) {
    CBB spki, key;
    if (!CBB_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) || !add_algorithm(&spki, method) ||
        !CBB_add_asn1(&spki, &key, kBitString) || !CBB_add_u8(&key, 0) ||
        !CBB_add_bytes(&key, pub, 32) || !CBB_flush(out)) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::encode_error, file);
        return 0;
    }
    return 1;
}

// PKCS#8 of version 1 (pub null) or 2 (with the public key in [1]).
inline int encode_private(CBB* out, const EVP_PKEY_ASN1_METHOD* method, const uint8_t priv[32],
                          const uint8_t* pub, const char* file) {
    CBB info, outer, inner, public_key;
    if (!CBB_add_asn1(out, &info, CBS_ASN1_SEQUENCE) ||
        !CBB_add_asn1_uint64(&info, pub != nullptr ? 1 : 0) || !add_algorithm(&info, method) ||
        !CBB_add_asn1(&info, &outer, CBS_ASN1_OCTETSTRING) ||
        !CBB_add_asn1(&outer, &inner, CBS_ASN1_OCTETSTRING) || !CBB_add_bytes(&inner, priv, 32) ||
        (pub != nullptr && (!CBB_add_asn1(&info, &public_key, kPublicKeyField) ||
                            !CBB_add_u8(&public_key, 0) || !CBB_add_bytes(&public_key, pub, 32))) ||
        !CBB_flush(out)) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::encode_error, file);
        return 0;
    }
    return 1;
}

// The public key bits must be 32 bytes and the parameters absent.
inline bool public_ok(const CBS* params, const CBS* key, const char* file) {
    if (CBS_len(params) != 0 || CBS_len(key) != 32) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, file);
        return false;
    }
    return true;
}

// Unwraps the inner OCTET STRING and the optional public key (its unused-bits byte first).
inline bool private_parts(CBS* params, CBS* key, CBS* pubkey, CBS* inner, const uint8_t** pub,
                          std::size_t* pub_len, const char* file) {
    if (CBS_len(params) != 0 || !CBS_get_asn1(key, inner, CBS_ASN1_OCTETSTRING) ||
        CBS_len(key) != 0) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, file);
        return false;
    }
    *pub = nullptr;
    *pub_len = 0;
    if (pubkey != nullptr) {
        uint8_t padding;
        if (!CBS_get_u8(pubkey, &padding) || padding != 0) {
            QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, file);
            return false;
        }
        *pub = CBS_data(pubkey);
        *pub_len = CBS_len(pubkey);
    }
    return true;
}

// Raw export of 32 bytes: a null output asks for the length.
inline int export32(const uint8_t bytes[32], uint8_t* out, std::size_t* out_len, const char* file) {
    if (out == nullptr) {
        *out_len = 32;
        return 1;
    }
    if (*out_len < 32) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::buffer_too_small, file);
        return 0;
    }
    std::memcpy(out, bytes, 32);
    *out_len = 32;
    return 1;
}

// The raw and encoded key operations of a 32-byte key record. `Form` names the record type, the
// file for errors, the key's method, where the halves sit and how the public half follows from
// the private one; X25519 and Ed25519 keep them differently but handle them alike.
template <class Form>
struct key_record {
    using Key = typename Form::Key;

    static const Key* key_of(const EVP_PKEY* pkey) { return static_cast<const Key*>(pkey->pkey); }

    static void free_key(EVP_PKEY* pkey) {
        OPENSSL_free(pkey->pkey);
        pkey->pkey = nullptr;
    }

    // A given public key must match the one the private key makes.
    static int set_priv_raw(EVP_PKEY* pkey, const uint8_t* priv, std::size_t len,
                            const uint8_t* pub, std::size_t pub_len) {
        if (len != 32 || (pub != nullptr && pub_len != 32)) {
            QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, Form::kFile);
            return 0;
        }
        auto* key = static_cast<Key*>(OPENSSL_malloc(sizeof(Key)));
        if (key == nullptr) return 0;
        Form::from_private(key, priv);
        key->has_private = 1;
        if (pub != nullptr && std::memcmp(pub, Form::pub(key), pub_len) != 0) {
            OPENSSL_free(key);
            QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, Form::kFile);
            return 0;
        }
        OPENSSL_free(pkey->pkey);
        pkey->pkey = key;
        return 1;
    }

    static int set_pub_raw(EVP_PKEY* pkey, const uint8_t* in, std::size_t len) {
        if (len != 32) {
            QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, Form::kFile);
            return 0;
        }
        auto* key = static_cast<Key*>(OPENSSL_malloc(sizeof(Key)));
        if (key == nullptr) return 0;
        std::memcpy(Form::pub(key), in, 32);
        key->has_private = 0;
        OPENSSL_free(pkey->pkey);
        pkey->pkey = key;
        return 1;
    }

    static int get_priv_raw(const EVP_PKEY* pkey, uint8_t* out, std::size_t* out_len) {
        const Key* key = key_of(pkey);
        if (key == nullptr || !key->has_private) {
            QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::not_a_private_key, Form::kFile);
            return 0;
        }
        return export32(Form::priv(key), out, out_len, Form::kFile);
    }

    static int get_pub_raw(const EVP_PKEY* pkey, uint8_t* out, std::size_t* out_len) {
        const Key* key = key_of(pkey);
        if (key == nullptr) {
            QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::no_key_set, Form::kFile);
            return 0;
        }
        return export32(Form::pub(key), out, out_len, Form::kFile);
    }

    static int pub_decode(EVP_PKEY* out, CBS*, CBS* params, CBS* key) {
        if (!public_ok(params, key, Form::kFile)) return 0;
        return set_pub_raw(out, CBS_data(key), CBS_len(key));
    }

    static int pub_encode(CBB* out, const EVP_PKEY* pkey) {
        const Key* key = key_of(pkey);
        if (key == nullptr) {
            QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::no_key_set, Form::kFile);
            return 0;
        }
        return encode_public(out, Form::method(), Form::pub(key), Form::kFile);
    }

    static int pub_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
        const Key *ka = key_of(a), *kb = key_of(b);
        if (ka == nullptr || kb == nullptr) return 0;
        return std::memcmp(Form::pub(ka), Form::pub(kb), 32) == 0;
    }

    static int priv_decode(EVP_PKEY* out, CBS*, CBS* params, CBS* key, CBS* pubkey) {
        CBS inner;
        const uint8_t* pub;
        std::size_t pub_len;
        if (!private_parts(params, key, pubkey, &inner, &pub, &pub_len, Form::kFile)) return 0;
        return set_priv_raw(out, CBS_data(&inner), CBS_len(&inner), pub, pub_len);
    }

    static int encode_private_key(CBB* out, const EVP_PKEY* pkey, bool with_public) {
        const Key* key = key_of(pkey);
        if (key == nullptr || !key->has_private) {
            QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::not_a_private_key, Form::kFile);
            return 0;
        }
        return encode_private(out, Form::method(), Form::priv(key),
                              with_public ? Form::pub(key) : nullptr, Form::kFile);
    }

    static int priv_encode(CBB* out, const EVP_PKEY* pkey) {
        return encode_private_key(out, pkey, false);
    }

    static int priv_encode_v2(CBB* out, const EVP_PKEY* pkey) {
        return encode_private_key(out, pkey, true);
    }

    static int bits(const EVP_PKEY*) { return 253; }

    // The raw forms, the size and the release; the encoded forms are added by keys that have
    // an object identifier.
    static EVP_PKEY_ASN1_METHOD raw_only(int type, const char* pem, const char* info) {
        EVP_PKEY_ASN1_METHOD m{};
        m.pkey_id = type;
        m.pem_str = pem;
        m.info = info;
        m.set_priv_raw = set_priv_raw;
        m.set_pub_raw = set_pub_raw;
        m.get_priv_raw = get_priv_raw;
        m.get_pub_raw = get_pub_raw;
        m.pkey_size = Form::size;
        m.pkey_bits = bits;
        m.pkey_free = free_key;
        return m;
    }

    // With the RFC 8410 encodings under the given object identifier (id-X25519 or id-Ed25519).
    static EVP_PKEY_ASN1_METHOD encoded(int type, const char* pem, const char* info,
                                        uint8_t oid_last) {
        EVP_PKEY_ASN1_METHOD m = raw_only(type, pem, info);
        m.oid[0] = 0x2B;
        m.oid[1] = 0x65;
        m.oid[2] = oid_last;
        m.oid_len = 3;
        m.pub_decode = pub_decode;
        m.pub_encode = pub_encode;
        m.pub_cmp = pub_cmp;
        m.priv_decode = priv_decode;
        m.priv_encode = priv_encode;
        m.priv_encode_v2 = priv_encode_v2;
        return m;
    }
};

}  // namespace qelvo_lc::curve25519_asn1
