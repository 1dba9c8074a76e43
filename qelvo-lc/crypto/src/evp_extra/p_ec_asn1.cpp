// The key-encoding method of EC keys: SubjectPublicKeyInfo (RFC 5480) and PKCS#8 around the
// ECPrivateKey of RFC 5915, comparison, curve parameters, size and release.
#include "qelvo_lc/ec.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"

namespace qelvo_lc {

namespace {

// Converts EC keys between EVP_PKEY objects and their DER forms, and compares, measures and
// releases them for the generic layer. Calls arrive through the ec_asn1_meth table, which
// EVP_PKEY_assign_EC_KEY attaches together with the EC_KEY. The curve is the key's parameter set:
// it is written in the AlgorithmIdentifier, must be known before a point or private key can be
// read, and is fetched through group_of, which gives null for an empty key. The decoders attach
// the new EC_KEY last, so a failure leaves the output key as it was.
constexpr const char kFile[] = "crypto/evp_extra/p_ec_asn1";
constexpr CBS_ASN1_TAG kBitString = 0x3;
// Marshal flag: the curve travels in the AlgorithmIdentifier, not inside the ECPrivateKey.
constexpr unsigned kOmitParameters = 1;

void put(int reason) {
    QELVO_LC_PUT_ERROR(err_lib::evp, reason, kFile);
}

const EC_KEY* key_of(const EVP_PKEY* pkey) {
    return static_cast<const EC_KEY*>(pkey->pkey);
}

// Gives null both for an empty EVP_PKEY and for an EC_KEY without a curve, so callers cover the
// two cases with one test. The group still belongs to the key.
const EC_GROUP* group_of(const EVP_PKEY* pkey) {
    return key_of(pkey) != nullptr ? EC_KEY_get0_group(key_of(pkey)) : nullptr;
}

int eckey_pub_decode(EVP_PKEY* out, CBS*, CBS* params, CBS* key) {
    // Only a named curve, and nothing after it.
    const EC_GROUP* group = EC_KEY_parse_curve_name(params);
    if (group == nullptr || CBS_len(params) != 0) {
        put(evp_reason::decode_error);
        return 0;
    }
    EC_KEY* eckey = EC_KEY_new();
    EC_POINT* point = nullptr;
    // The order matters: the point is created for the group and can be parsed only with it, and
    // the key needs its group before it takes a public point. The chain stops at the first
    // failure, and both free calls accept null for what was not yet made.
    if (eckey == nullptr || !EC_KEY_set_group(eckey, group) ||
        (point = EC_POINT_new(group)) == nullptr ||
        !EC_POINT_oct2point(group, point, CBS_data(key), CBS_len(key), nullptr) ||
        !EC_KEY_set_public_key(eckey, point)) {
        EC_POINT_free(point);
        EC_KEY_free(eckey);
        return 0;
    }
    // The key holds its own copy of the point, so the local one is released on success as well.
    EC_POINT_free(point);
    EVP_PKEY_assign_EC_KEY(out, eckey);
    return 1;
}

// AlgorithmIdentifier { id-ecPublicKey, named curve }; flushed: its children live here.
int add_algorithm(CBB* out, const EC_GROUP* group) {
    CBB algorithm, oid;
    return CBB_add_asn1(out, &algorithm, CBS_ASN1_SEQUENCE) &&
           CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) &&
           CBB_add_bytes(&oid, ec_asn1_meth.oid, ec_asn1_meth.oid_len) &&
           EC_KEY_marshal_curve_name(&algorithm, group) && CBB_flush(out);
}

// The BIT STRING holds a zero byte for no unused bits, then the point octets directly, with no
// inner DER element. On P-256 that is 1 + 65 = 66 bytes, the point being a form byte and two
// 32-byte coordinates.
int eckey_pub_encode(CBB* out, const EVP_PKEY* pkey) {
    const EC_GROUP* group = group_of(pkey);
    const EC_POINT* point =
        key_of(pkey) != nullptr ? EC_KEY_get0_public_key(key_of(pkey)) : nullptr;
    CBB spki, bits;
    if (group == nullptr || point == nullptr || !CBB_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) ||
        !add_algorithm(&spki, group) || !CBB_add_asn1(&spki, &bits, kBitString) ||
        !CBB_add_u8(&bits, 0) ||
        // Always uncompressed, whatever form the key was read in.
        !EC_POINT_point2cbb(&bits, group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr) ||
        !CBB_flush(out)) {
        put(evp_reason::encode_error);
        return 0;
    }
    return 1;
}

// Returns 1 for equal, 0 for different and -2 when the comparison cannot be made, so a caller must
// not treat a nonzero result as equality.
int eckey_pub_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
    const EC_GROUP* group = group_of(b);
    if (group == nullptr || key_of(a) == nullptr) return -2;
    const EC_POINT* pa = EC_KEY_get0_public_key(key_of(a));
    const EC_POINT* pb = EC_KEY_get0_public_key(key_of(b));
    if (pa == nullptr || pb == nullptr) return -2;
    // EC_POINT_cmp uses the opposite sense, 0 for equal and 1 for different; its error value falls
    // through to -2.
    const int r = EC_POINT_cmp(group, pa, pb, nullptr);
    if (r == 0) return 1;
    if (r == 1) return 0;
    return -2;
}

int eckey_priv_decode(EVP_PKEY* out, CBS*, CBS* params, CBS* key, CBS* pubkey) {
    // A PKCS#8 version-2 public key has no place for EC keys: the ECPrivateKey carries its own.
    if (pubkey != nullptr) {
        put(evp_reason::decode_error);
        return 0;
    }
    const EC_GROUP* group = EC_KEY_parse_parameters(params);
    if (group == nullptr || CBS_len(params) != 0) {
        put(evp_reason::decode_error);
        return 0;
    }
    // The curve from the AlgorithmIdentifier is passed in, so the ECPrivateKey may omit its own.
    // The structure must use up key entirely; on leftover bytes the parsed key is freed.
    EC_KEY* eckey = EC_KEY_parse_private_key(key, group);
    if (eckey == nullptr || CBS_len(key) != 0) {
        put(evp_reason::decode_error);
        EC_KEY_free(eckey);
        return 0;
    }
    EVP_PKEY_assign_EC_KEY(out, eckey);
    return 1;
}

// Writes version 0, the algorithm with the curve, and the ECPrivateKey inside an OCTET STRING.
// kOmitParameters is added to the key's own encoding flags for this call alone, so the stored
// flags do not change.
int eckey_priv_encode(CBB* out, const EVP_PKEY* pkey) {
    const EC_KEY* eckey = key_of(pkey);
    const EC_GROUP* group = group_of(pkey);
    CBB info, octets;
    if (group == nullptr || !CBB_add_asn1(out, &info, CBS_ASN1_SEQUENCE) ||
        !CBB_add_asn1_uint64(&info, 0) || !add_algorithm(&info, group) ||
        !CBB_add_asn1(&info, &octets, CBS_ASN1_OCTETSTRING) ||
        !EC_KEY_marshal_private_key(&octets, eckey,
                                    EC_KEY_get_enc_flags(eckey) | kOmitParameters) ||
        !CBB_flush(out)) {
        put(evp_reason::encode_error);
        return 0;
    }
    return 1;
}

int eckey_opaque(const EVP_PKEY* pkey) {
    return key_of(pkey) != nullptr && EC_KEY_is_opaque(key_of(pkey));
}

int int_ec_size(const EVP_PKEY* pkey) {
    return static_cast<int>(ECDSA_size(key_of(pkey)));
}

// Measures the order of the group, not the field: P-256 gives 256. Without a curve the answer is
// 0.
int ec_bits(const EVP_PKEY* pkey) {
    const EC_GROUP* group = group_of(pkey);
    if (group == nullptr) {
        // This empties the thread's whole error queue, including entries that were there before
        // the call.
        ERR_clear_error();
        return 0;
    }
    return EC_GROUP_order_bits(group);
}

int ec_missing_parameters(const EVP_PKEY* pkey) {
    return group_of(pkey) == nullptr;
}

// The source is checked before the destination is touched, so a missing key or curve does not
// leave a new empty EC_KEY in to.
int ec_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from) {
    if (key_of(from) == nullptr) {
        put(evp_reason::no_key_set);
        return 0;
    }
    const EC_GROUP* group = group_of(from);
    if (group == nullptr) {
        put(evp_reason::missing_parameters);
        return 0;
    }
    if (to->pkey == nullptr && (to->pkey = EC_KEY_new()) == nullptr) return 0;
    return EC_KEY_set_group(static_cast<EC_KEY*>(to->pkey), group);
}

// Returns 1 for the same curve, 0 for different ones and -2 if either key has none.
int ec_cmp_parameters(const EVP_PKEY* a, const EVP_PKEY* b) {
    const EC_GROUP* ga = group_of(a);
    const EC_GROUP* gb = group_of(b);
    if (ga == nullptr || gb == nullptr) return -2;
    return EC_GROUP_cmp(ga, gb, nullptr) == 0;
}

// The pointer is cleared so that the EVP_PKEY does not keep the address of a released key.
void int_ec_free(EVP_PKEY* pkey) {
    EC_KEY_free(static_cast<EC_KEY*>(pkey->pkey));
    pkey->pkey = nullptr;
}

}  // namespace

// The initializer is positional: entries must stay in the field order of the struct, and the null
// entries keep eckey_opaque and those after it in their slots.
const EVP_PKEY_ASN1_METHOD ec_asn1_meth = {
    EVP_PKEY_EC,
    {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01},
    7,
    "EC",
    "OpenSSL EC algorithm",
    eckey_pub_decode,
    eckey_pub_encode,
    eckey_pub_cmp,
    eckey_priv_decode,
    eckey_priv_encode,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    eckey_opaque,
    int_ec_size,
    ec_bits,
    ec_missing_parameters,
    ec_copy_parameters,
    ec_cmp_parameters,
    int_ec_free,
};

// Takes over the caller's reference without adding one. A null key still switches the method,
// though the result is 0.
int EVP_PKEY_assign_EC_KEY(EVP_PKEY* pkey, EC_KEY* key) {
    evp_pkey_set_method(pkey, &ec_asn1_meth);
    pkey->pkey = key;
    return key != nullptr;
}

// The caller keeps its own reference: the count is raised after the assignment, and a null key
// returns before that step.
int EVP_PKEY_set1_EC_KEY(EVP_PKEY* pkey, EC_KEY* key) {
    if (!EVP_PKEY_assign_EC_KEY(pkey, key)) return 0;
    EC_KEY_up_ref(key);
    return 1;
}

// The result is borrowed, with no reference added, and is null without an error for an EC-typed
// EVP_PKEY that has no key yet.
EC_KEY* EVP_PKEY_get0_EC_KEY(const EVP_PKEY* pkey) {
    if (pkey == nullptr || pkey->type != EVP_PKEY_EC) {
        put(evp_reason::expecting_an_ec_key_key);
        return nullptr;
    }
    return static_cast<EC_KEY*>(pkey->pkey);
}

}  // namespace qelvo_lc
