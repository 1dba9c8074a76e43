// The RFC 8410 forms shared by the X25519 and Ed25519 key records: a 32-byte public key in a
// SubjectPublicKeyInfo, 32 private bytes in PKCS#8 (version 2 adds the public key), and the
// checks on the inner fields the generic layer hands over.
#pragma once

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

}  // namespace qelvo_lc::curve25519_asn1
