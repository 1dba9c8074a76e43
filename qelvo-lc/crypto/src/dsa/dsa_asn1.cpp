// DER forms of DSA signatures and domain parameters.
#include "qelvo_lc/dsa.hpp"
#include "qelvo_lc/err.hpp"

namespace qelvo_lc {

namespace {

// Converts DSA signatures and domain parameters to and from a DER SEQUENCE of INTEGERs: r, s or p,
// q, g. The parsers start from an empty object, fill its fields in that order through
// parse_integer and free the whole object on failure; parameters must also pass dsa_check_key. The
// writers append to a CBB that the caller owns.
constexpr const char* kFile = "crypto/dsa/dsa_asn1";

void put(int reason) {
    QELVO_LC_PUT_ERROR(err_lib::dsa, reason, kFile);
}

bool parse_integer(CBS* cbs, BIGNUM** out) {
    // A field already set is refused, since overwriting it would leak the old number. The new
    // number belongs to the caller's object at once, even if parsing it fails.
    if (*out != nullptr) return false;
    *out = BN_new();
    return *out != nullptr && BN_parse_asn1_unsigned(cbs, *out);
}

bool marshal_integer(CBB* cbb, const BIGNUM* bn) {
    if (bn == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::dsa, err_reason::passed_null_parameter, kFile);
        return false;
    }
    return BN_marshal_asn1(cbb, bn);
}

}  // namespace

DSA_SIG* DSA_SIG_parse(CBS* cbs) {
    DSA_SIG* ret = DSA_SIG_new();
    if (ret == nullptr) return nullptr;
    CBS child;
    // Nothing may follow s inside the SEQUENCE, but bytes after the SEQUENCE stay in cbs for the
    // caller.
    if (!CBS_get_asn1(cbs, &child, CBS_ASN1_SEQUENCE) || !parse_integer(&child, &ret->r) ||
        !parse_integer(&child, &ret->s) || CBS_len(&child) != 0) {
        put(dsa_reason::decode_error);
        DSA_SIG_free(ret);
        return nullptr;
    }
    return ret;
}

int DSA_SIG_marshal(CBB* cbb, const DSA_SIG* sig) {
    CBB child;
    // The flush fills in the SEQUENCE length, which is known only once both numbers are written.
    if (!CBB_add_asn1(cbb, &child, CBS_ASN1_SEQUENCE) || !marshal_integer(&child, sig->r) ||
        !marshal_integer(&child, sig->s) || !CBB_flush(cbb)) {
        put(dsa_reason::encode_error);
        return 0;
    }
    return 1;
}

DSA* DSA_parse_parameters(CBS* cbs) {
    DSA* ret = DSA_new();
    if (ret == nullptr) return nullptr;
    CBS child;
    if (!CBS_get_asn1(cbs, &child, CBS_ASN1_SEQUENCE) || !parse_integer(&child, &ret->p) ||
        !parse_integer(&child, &ret->q) || !parse_integer(&child, &ret->g) ||
        CBS_len(&child) != 0) {
        put(dsa_reason::decode_error);
        DSA_free(ret);
        return nullptr;
    }
    // dsa_check_key has recorded its own reason, so none is added here.
    if (!dsa_check_key(ret)) {
        DSA_free(ret);
        return nullptr;
    }
    return ret;
}

int DSA_marshal_parameters(CBB* cbb, const DSA* dsa) {
    CBB child;
    if (!CBB_add_asn1(cbb, &child, CBS_ASN1_SEQUENCE) || !marshal_integer(&child, dsa->p) ||
        !marshal_integer(&child, dsa->q) || !marshal_integer(&child, dsa->g) || !CBB_flush(cbb)) {
        put(dsa_reason::encode_error);
        return 0;
    }
    return 1;
}

}  // namespace qelvo_lc
