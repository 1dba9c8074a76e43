/*
 * Converts between BIGNUMs and DER INTEGERs through the CBS reader and CBB writer, accepting only
 * non-negative values in both directions and queuing an error before each refusal made here.
 */
#include "fipsmodule/bn/internal.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/bn_extra/bn_asn1";
}  // namespace

int BN_parse_asn1_unsigned(CBS* cbs, BIGNUM* ret) {
    CBS child;
    int is_negative = 0;
    if (!CBS_get_asn1(cbs, &child, CBS_ASN1_INTEGER) ||
        !CBS_is_valid_asn1_integer(&child, &is_negative)) {
        QELVO_LC_BN_ERROR(bn_reason::bad_encoding, kFile);
        return 0;
    }
    if (is_negative) {
        QELVO_LC_BN_ERROR(bn_reason::negative_number, kFile);
        return 0;
    }
    return BN_bin2bn(CBS_data(&child), CBS_len(&child), ret) != nullptr;
}

// BN_num_bits gives 0 for zero, so the padding test covers it too: zero becomes content 00 plus no
// magnitude bytes, and 128 (8 bits) becomes 00 80.
int BN_marshal_asn1(CBB* cbb, const BIGNUM* bn) {
    if (BN_is_negative(bn)) {
        QELVO_LC_BN_ERROR(bn_reason::negative_number, kFile);
        return 0;
    }
    CBB child;
    if (!CBB_add_asn1(cbb, &child, CBS_ASN1_INTEGER) ||
        // A leading zero keeps a top bit of one from reading as a sign; zero itself is 00.
        (BN_num_bits(bn) % 8 == 0 && !CBB_add_u8(&child, 0x00)) ||
        !BN_bn2cbb_padded(&child, BN_num_bytes(bn), bn) || !CBB_flush(cbb)) {
        QELVO_LC_BN_ERROR(bn_reason::encode_error, kFile);
        return 0;
    }
    return 1;
}

}  // namespace qelvo_lc
