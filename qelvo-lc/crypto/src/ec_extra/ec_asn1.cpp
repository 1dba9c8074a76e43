// DER forms of EC domain parameters (named or explicit) and of ECPrivateKey (RFC 5915).
#include <cstring>

#include "fipsmodule/ec/internal.hpp"
#include "qelvo_lc/err.hpp"

namespace qelvo_lc {

namespace {
// Reads and writes elliptic curve parameters and private keys in DER, mapping what is read to one
// of five built-in groups. EC_KEY_parse_parameters accepts a curve name or a full description, but
// a description only serves to find the matching built-in group. EC_KEY_parse_private_key uses it
// for parameters embedded in a key, then builds the key and computes the public half if it is
// absent. When writing, the curve is given by name only. The parsers advance the caller's CBS, and
// the writers append to the caller's CBB.
constexpr const char* kFile = "crypto/ec_extra/ec_asn1";
constexpr CBS_ASN1_TAG kBitString = 0x3;
// Context-specific tags [0] and [1] of ECPrivateKey, constructed because each wraps a complete
// inner element.
constexpr CBS_ASN1_TAG kParametersTag = CBS_ASN1_CONSTRUCTED | CBS_ASN1_CONTEXT_SPECIFIC | 0;
constexpr CBS_ASN1_TAG kPublicKeyTag = CBS_ASN1_CONSTRUCTED | CBS_ASN1_CONTEXT_SPECIFIC | 1;
// 1.2.840.10045.1.1, prime-field.
constexpr uint8_t kPrimeField[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x01, 0x01};

void ec_err(int reason) {
    QELVO_LC_PUT_ERROR(err_lib::ec, reason, kFile);
}

// The array is static so that the returned pointer outlives the call. Its length of 5 is repeated
// in the loops of EC_KEY_parse_curve_name and EC_KEY_parse_parameters and must change together
// with them.
const EC_GROUP* const* all_groups() {
    static const EC_GROUP* groups[5];
    groups[0] = EC_group_p224();
    groups[1] = EC_group_p256();
    groups[2] = EC_group_p384();
    groups[3] = EC_group_p521();
    groups[4] = EC_group_secp256k1();
    return groups;
}

// Expects the contents of an INTEGER without tag and length. Empty contents and needless leading
// bytes are turned down as well as negative numbers.
int is_unsigned_integer(const CBS* cbs) {
    int negative;
    return CBS_is_valid_asn1_integer(cbs, &negative) && !negative;
}

}  // namespace

// Compares big-endian contents (leading zeros allowed) with a number.
int integers_equal(const CBS* bytes, const BIGNUM* bn) {
    CBS copy = *bytes;
    while (CBS_len(&copy) > 0 && CBS_data(&copy)[0] == 0) CBS_skip(&copy, 1);
    // Keeps the write below within buf.
    if (CBS_len(&copy) > EC_MAX_BYTES) return 0;
    uint8_t buf[EC_MAX_BYTES];
    // This fails if bn needs more bytes than are left, which only means that the two differ, so
    // the error is dropped. A shorter bn is padded with zeros and then differs in the first byte:
    // contents 00 01 05 shrink to 01 05 and match 261, whereas 5 becomes 00 05 and does not.
    if (!BN_bn2bin_padded(buf, CBS_len(&copy), bn)) {
        ERR_clear_error();
        return 0;
    }
    return CBS_mem_equal(&copy, buf, CBS_len(&copy));
}

const EC_GROUP* EC_KEY_parse_curve_name(CBS* cbs) {
    CBS named_curve;
    if (!CBS_get_asn1(cbs, &named_curve, CBS_ASN1_OBJECT)) {
        ec_err(ec_reason::invalid_field_element);
        return nullptr;
    }
    const EC_GROUP* const* groups = all_groups();
    for (int i = 0; i < 5; i++) {
        // Compares the identifier's contents, without tag and length; the lengths must agree too,
        // so a mere prefix does not match.
        if (CBS_mem_equal(&named_curve, groups[i]->oid, groups[i]->oid_len)) return groups[i];
    }
    ec_err(ec_reason::unknown_group);
    return nullptr;
}

int EC_KEY_marshal_curve_name(CBB* cbb, const EC_GROUP* group) {
    // A group without an identifier cannot be written, as there is no explicit form to fall back
    // on.
    if (group->oid_len == 0) {
        ec_err(ec_reason::unknown_group);
        return 0;
    }
    CBB child;
    return CBB_add_asn1(cbb, &child, CBS_ASN1_OBJECT) &&
           CBB_add_bytes(&child, group->oid, group->oid_len) && CBB_flush(cbb);
}

// The first tag decides: anything but a SEQUENCE is read as a curve name. The result is one of the
// built-in groups, not a new object.
const EC_GROUP* EC_KEY_parse_parameters(CBS* cbs) {
    if (!CBS_peek_asn1_tag(cbs, CBS_ASN1_SEQUENCE)) return EC_KEY_parse_curve_name(cbs);

    CBS params, field_id, field_type, prime, curve, a, b, base, order, cofactor;
    uint64_t version;
    int has_cofactor;
    // The elements are read in their fixed order, and the CBS_len tests make sure nothing is left
    // over in a nested SEQUENCE. Only version 1 and prime fields are accepted.
    if (!CBS_get_asn1(cbs, &params, CBS_ASN1_SEQUENCE) || !CBS_get_asn1_uint64(&params, &version) ||
        version != 1 || !CBS_get_asn1(&params, &field_id, CBS_ASN1_SEQUENCE) ||
        !CBS_get_asn1(&field_id, &field_type, CBS_ASN1_OBJECT) ||
        !CBS_mem_equal(&field_type, kPrimeField, sizeof(kPrimeField)) ||
        !CBS_get_asn1(&field_id, &prime, CBS_ASN1_INTEGER) || !is_unsigned_integer(&prime) ||
        CBS_len(&field_id) != 0 || !CBS_get_asn1(&params, &curve, CBS_ASN1_SEQUENCE) ||
        !CBS_get_asn1(&curve, &a, CBS_ASN1_OCTETSTRING) ||
        !CBS_get_asn1(&curve, &b, CBS_ASN1_OCTETSTRING) ||
        // The seed is optional and carries nothing we use.
        !CBS_get_optional_asn1(&curve, nullptr, nullptr, kBitString) || CBS_len(&curve) != 0 ||
        !CBS_get_asn1(&params, &base, CBS_ASN1_OCTETSTRING) ||
        !CBS_get_asn1(&params, &order, CBS_ASN1_INTEGER) || !is_unsigned_integer(&order) ||
        !CBS_get_optional_asn1(&params, &cofactor, &has_cofactor, CBS_ASN1_INTEGER) ||
        CBS_len(&params) != 0) {
        ec_err(ec_reason::invalid_field_element);
        return nullptr;
    }
    if (has_cofactor) {
        // Every built-in curve has cofactor one.
        if (CBS_len(&cofactor) != 1 || CBS_data(&cofactor)[0] != 1) {
            ec_err(ec_reason::unknown_group);
            return nullptr;
        }
    }
    uint8_t form;
    // Taking off the form byte leaves x followed by y at equal length: of 65 bytes 64 remain, so
    // half is 32.
    if (!CBS_get_u8(&base, &form) || form != POINT_CONVERSION_UNCOMPRESSED) {
        ec_err(ec_reason::invalid_form);
        return nullptr;
    }
    if (CBS_len(&base) % 2 != 0) {
        ec_err(ec_reason::invalid_field_element);
        return nullptr;
    }
    const std::size_t half = CBS_len(&base) / 2;
    CBS base_x, base_y;
    CBS_init(&base_x, CBS_data(&base), half);
    CBS_init(&base_y, CBS_data(&base) + half, half);

    // These hold the candidate group's own values. The parsed values stay as bytes and are
    // compared through integers_equal, so their leading zeros do not matter.
    BIGNUM* p = BN_new();
    BIGNUM* a_bn = BN_new();
    BIGNUM* b_bn = BN_new();
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    const EC_GROUP* ret = nullptr;
    if (p != nullptr && a_bn != nullptr && b_bn != nullptr && x != nullptr && y != nullptr) {
        const EC_GROUP* const* groups = all_groups();
        bool found_order = false;
        for (int i = 0; i < 5 && !found_order; i++) {
            const EC_GROUP* group = groups[i];
            if (!integers_equal(&order, EC_GROUP_get0_order(group))) continue;
            // Ends the loop after this group and keeps the error for an unmatched order from being
            // added to the one for a mismatch.
            found_order = true;
            // The order picks the only candidate; everything else must match it.
            if (!EC_GROUP_get_curve_GFp(group, p, a_bn, b_bn, nullptr) ||
                !EC_POINT_get_affine_coordinates_GFp(group, EC_GROUP_get0_generator(group), x, y,
                                                     nullptr)) {
                break;
            }
            if (integers_equal(&prime, p) && integers_equal(&a, a_bn) && integers_equal(&b, b_bn) &&
                integers_equal(&base_x, x) && integers_equal(&base_y, y)) {
                ret = group;
            } else {
                ec_err(ec_reason::unknown_group);
            }
        }
        if (!found_order) ec_err(ec_reason::unknown_group);
    }
    BN_free(p);
    BN_free(a_bn);
    BN_free(b_bn);
    BN_free(x);
    BN_free(y);
    return ret;
}

// group may be null if the key carries its own parameters; if both are given they must agree. Only
// the key's SEQUENCE is taken from cbs, and the caller frees the result.
EC_KEY* EC_KEY_parse_private_key(CBS* cbs, const EC_GROUP* group) {
    CBS ec_private_key, private_key;
    uint64_t version;
    if (!CBS_get_asn1(cbs, &ec_private_key, CBS_ASN1_SEQUENCE) ||
        !CBS_get_asn1_uint64(&ec_private_key, &version) || version != 1 ||
        !CBS_get_asn1(&ec_private_key, &private_key, CBS_ASN1_OCTETSTRING)) {
        ec_err(ec_reason::invalid_field_element);
        return nullptr;
    }
    if (CBS_peek_asn1_tag(&ec_private_key, kParametersTag)) {
        CBS child;
        if (!CBS_get_asn1(&ec_private_key, &child, kParametersTag)) {
            ec_err(ec_reason::invalid_field_element);
            return nullptr;
        }
        const EC_GROUP* inner_group = EC_KEY_parse_parameters(&child);
        if (inner_group == nullptr) return nullptr;
        // EC_GROUP_cmp returns 0 for equal groups.
        if (group != nullptr && EC_GROUP_cmp(group, inner_group, nullptr) != 0) {
            ec_err(ec_reason::group_mismatch);
            return nullptr;
        }
        if (CBS_len(&child) != 0) {
            ec_err(ec_reason::invalid_field_element);
            return nullptr;
        }
        group = inner_group;
    } else if (group == nullptr) {
        ec_err(ec_reason::missing_parameters);
        return nullptr;
    }

    EC_KEY* key = EC_KEY_new();
    BIGNUM* priv = nullptr;
    if (key == nullptr || !EC_KEY_set_group(key, group)) goto err;
    // priv only carries the value into the key and is freed on both ways out.
    priv = BN_bin2bn(CBS_data(&private_key), CBS_len(&private_key), nullptr);
    key->pub_key = EC_POINT_new(group);
    if (priv == nullptr || key->pub_key == nullptr || !EC_KEY_set_private_key(key, priv)) {
        goto err;
    }
    if (CBS_peek_asn1_tag(&ec_private_key, kPublicKeyTag)) {
        CBS child, public_key;
        uint8_t padding;
        // A BIT STRING begins with its count of unused bits, which must be 0 because a point is
        // whole bytes. The test for an empty point also guards the read of its first byte below.
        if (!CBS_get_asn1(&ec_private_key, &child, kPublicKeyTag) ||
            !CBS_get_asn1(&child, &public_key, kBitString) || !CBS_get_u8(&public_key, &padding) ||
            padding != 0 || CBS_len(&public_key) == 0 ||
            !EC_POINT_oct2point(group, key->pub_key, CBS_data(&public_key), CBS_len(&public_key),
                                nullptr) ||
            CBS_len(&child) != 0) {
            ec_err(ec_reason::invalid_field_element);
            goto err;
        }
        // Remembers the point format for writing the key back. Clearing the low bit drops the sign
        // of y in compressed points: 2 and 3 both give 2, while 4 stays 4.
        key->conv_form = CBS_data(&public_key)[0] & ~1;
    } else {
        // The public point is the private scalar times the generator.
        if (!ec_point_mul_scalar_base(group, &key->pub_key->raw, &key->priv_key->scalar)) {
            goto err;
        }
        // Written back without a public key, as it came.
        key->enc_flags |= 2;
    }
    if (CBS_len(&ec_private_key) != 0) {
        ec_err(ec_reason::invalid_field_element);
        goto err;
    }
    // Runs last because it needs the group, the private key and the public key, be the latter read
    // or computed.
    if (!EC_KEY_check_key(key)) goto err;
    BN_free(priv);
    return key;

// An early failure arrives here with key or priv still null, which both frees accept.
err:
    EC_KEY_free(key);
    BN_free(priv);
    return nullptr;
}

// The caller's enc_flags decide what is left out, not the key's own field: 1 drops the parameters,
// 2 the public key.
int EC_KEY_marshal_private_key(CBB* cbb, const EC_KEY* key, unsigned enc_flags) {
    if (key == nullptr || key->group == nullptr || key->priv_key == nullptr) {
        ec_err(err_reason::passed_null_parameter);
        return 0;
    }
    CBB ec_private_key, private_key;
    // The private key is padded to the byte length of the group order, so the encoded size does
    // not depend on its value: a 521-bit order gives 66 bytes even for a small key.
    if (!CBB_add_asn1(cbb, &ec_private_key, CBS_ASN1_SEQUENCE) ||
        !CBB_add_asn1_uint64(&ec_private_key, 1) ||
        !CBB_add_asn1(&ec_private_key, &private_key, CBS_ASN1_OCTETSTRING) ||
        !BN_bn2cbb_padded(&private_key, BN_num_bytes(EC_GROUP_get0_order(key->group)),
                          EC_KEY_get0_private_key(key))) {
        ec_err(ec_reason::encode_error);
        return 0;
    }
    if (!(enc_flags & 1)) {
        CBB child;
        // The flush closes child, which has to happen before another element is added to the same
        // parent.
        if (!CBB_add_asn1(&ec_private_key, &child, kParametersTag) ||
            !EC_KEY_marshal_curve_name(&child, key->group) || !CBB_flush(&ec_private_key)) {
            ec_err(ec_reason::encode_error);
            return 0;
        }
    }
    if (!(enc_flags & 2) && key->pub_key != nullptr) {
        CBB child, public_key;
        // The zero byte is the BIT STRING's count of unused bits, which EC_KEY_parse_private_key
        // insists on.
        if (!CBB_add_asn1(&ec_private_key, &child, kPublicKeyTag) ||
            !CBB_add_asn1(&child, &public_key, kBitString) || !CBB_add_u8(&public_key, 0) ||
            !EC_POINT_point2cbb(&public_key, key->group, key->pub_key, key->conv_form, nullptr) ||
            !CBB_flush(&ec_private_key)) {
            ec_err(ec_reason::encode_error);
            return 0;
        }
    }
    if (!CBB_flush(cbb)) {
        ec_err(ec_reason::encode_error);
        return 0;
    }
    return 1;
}

}  // namespace qelvo_lc
