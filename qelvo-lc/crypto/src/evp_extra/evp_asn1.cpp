// DER SubjectPublicKeyInfo and PKCS#8 PrivateKeyInfo: the key type is found by the
// AlgorithmIdentifier's OID, and its key-encoding method reads and writes the rest.
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/obj.hpp"
#include "qelvo_lc/pqdsa.hpp"

namespace qelvo_lc {

namespace {

constexpr const char kFile[] = "crypto/evp_extra/evp_asn1";
constexpr CBS_ASN1_TAG kBitString = 0x3;
constexpr CBS_ASN1_TAG kAttributes = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0;
// No constructed bit here: an implicitly tagged BIT STRING is primitive, while the attributes
// under [0] are a constructed set.
constexpr CBS_ASN1_TAG kPublicKeyField = CBS_ASN1_CONTEXT_SPECIFIC | 1;

// The X.500 RSA algorithm (2.5.8.1.1), which names RSA keys in old encodings.
constexpr int kNidRsaX500 = 19;

// The table whose OID equals the identifier's, in table order; sets known by number after.
const EVP_PKEY_ASN1_METHOD* method_for_oid(CBS* oid) {
    std::size_t count = 0;
    const EVP_PKEY_ASN1_METHOD* const* methods = QELVOLC_non_fips_pkey_evp_asn1_methods(&count);
    // The whole OID must match, byte for byte and in length, so a table whose OID is only a prefix
    // of the identifier is passed over.
    for (std::size_t i = 0; i < count; ++i)
        if (CBS_mem_equal(oid, methods[i]->oid, methods[i]->oid_len)) return methods[i];
    const int nid = OBJ_cbs2nid(oid);
    if (nid == kNidRsaX500) return &rsa_asn1_meth;
    return PQDSA_find_asn1_by_nid(nid);
}

// Reads an AlgorithmIdentifier: its OID and the parameters that follow it.
bool parse_algorithm(CBS* cbs, CBS* oid, CBS* params) {
    // Reading the OID advances algorithm, so what is left in it is the parameters. They stay
    // unparsed for the key's own decoder and have length 0 when absent.
    CBS algorithm;
    if (!CBS_get_asn1(cbs, &algorithm, CBS_ASN1_SEQUENCE) ||
        !CBS_get_asn1(&algorithm, oid, CBS_ASN1_OBJECT))
        return false;
    *params = algorithm;
    return true;
}

}  // namespace

// Returns a new key that the caller must free, or null with an error queued for malformed input or
// an unknown algorithm. One SEQUENCE is taken from cbs; bytes after it are left for the caller to
// check.
EVP_PKEY* EVP_parse_public_key(CBS* cbs) {
    CBS spki, oid, params, key;
    uint8_t padding = 0;
    // The outer SEQUENCE must be used up by its two fields. The first byte of the BIT STRING
    // counts unused bits and must be 0; it is removed here, so a 33-byte string reaches an X25519
    // decoder as the 32 bytes it expects.
    if (!CBS_get_asn1(cbs, &spki, CBS_ASN1_SEQUENCE) || !parse_algorithm(&spki, &oid, &params) ||
        !CBS_get_asn1(&spki, &key, kBitString) || CBS_len(&spki) != 0 ||
        !CBS_get_u8(&key, &padding) || padding != 0) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, kFile);
        return nullptr;
    }
    const EVP_PKEY_ASN1_METHOD* method = method_for_oid(&oid);
    if (method == nullptr || method->pub_decode == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::unsupported_algorithm, kFile);
        return nullptr;
    }
    EVP_PKEY* pkey = EVP_PKEY_new();
    if (pkey == nullptr) return nullptr;
    // The method is set before decoding because a decoder such as set_pub_raw fills in only the
    // key record, not the type.
    evp_pkey_set_method(pkey, method);
    if (!method->pub_decode(pkey, &oid, &params, &key)) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey;
}

// Fails for a key with no type yet as well as for a type without a public encoding.
int EVP_marshal_public_key(CBB* cbb, const EVP_PKEY* key) {
    if (key->ameth == nullptr || key->ameth->pub_encode == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::unsupported_algorithm, kFile);
        return 0;
    }
    return key->ameth->pub_encode(cbb, key);
}

// Reads versions 0 and 1 of the structure; ownership and leftover input are handled as in
// EVP_parse_public_key.
EVP_PKEY* EVP_parse_private_key(CBS* cbs) {
    CBS info, oid, params, key;
    uint64_t version = 0;
    if (!CBS_get_asn1(cbs, &info, CBS_ASN1_SEQUENCE) || !CBS_get_asn1_uint64(&info, &version) ||
        version > 1 || !parse_algorithm(&info, &oid, &params) ||
        !CBS_get_asn1(&info, &key, CBS_ASN1_OCTETSTRING)) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, kFile);
        return nullptr;
    }
    // The type is settled before the trailing fields are read, so an unknown algorithm is reported
    // as unsupported even if those fields are malformed.
    const EVP_PKEY_ASN1_METHOD* method = method_for_oid(&oid);
    if (method == nullptr || method->priv_decode == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::unsupported_algorithm, kFile);
        return nullptr;
    }
    // Optional attributes, then (version 1 only) the public key; nothing after them.
    CBS public_key;
    bool has_public = false;
    // Attributes are checked for form and then skipped; their content is not kept.
    if (CBS_peek_asn1_tag(&info, kAttributes) && !CBS_get_asn1(&info, nullptr, kAttributes)) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, kFile);
        return nullptr;
    }
    // In version 0 a [1] field is not consumed, so it is still there at the length check below and
    // the input is refused.
    if (version == 1 && CBS_peek_asn1_tag(&info, kPublicKeyField)) {
        if (!CBS_get_asn1(&info, &public_key, kPublicKeyField)) {
            QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, kFile);
            return nullptr;
        }
        has_public = true;
    }
    if (CBS_len(&info) != 0) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, kFile);
        return nullptr;
    }
    EVP_PKEY* pkey = EVP_PKEY_new();
    if (pkey == nullptr) return nullptr;
    evp_pkey_set_method(pkey, method);
    // Unlike the public path, public_key still starts with its unused-bits byte, which the decoder
    // must check and remove. Null tells the decoder that no public key was given.
    if (!method->priv_decode(pkey, &oid, &params, &key, has_public ? &public_key : nullptr)) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey;
}

int EVP_marshal_private_key(CBB* cbb, const EVP_PKEY* key) {
    if (key->ameth == nullptr || key->ameth->priv_encode == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::unsupported_algorithm, kFile);
        return 0;
    }
    return key->ameth->priv_encode(cbb, key);
}

// Kept apart from EVP_marshal_private_key because a type may offer one form and not the other; for
// the 32-byte key records this one also writes the public key.
int EVP_marshal_private_key_v2(CBB* cbb, const EVP_PKEY* key) {
    if (key->ameth == nullptr || key->ameth->priv_encode_v2 == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::unsupported_algorithm, kFile);
        return 0;
    }
    return key->ameth->priv_encode_v2(cbb, key);
}

}  // namespace qelvo_lc
