// PKCS#1 DER forms of RSA keys (RFC 8017, appendix A.1).
#include "fipsmodule/rsa/internal.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {

constexpr const char* kFile = "crypto/rsa_extra/rsa_asn1";

// Reads one INTEGER into a new number at *out, which must still be empty.
bool parse_integer(CBS* cbs, BIGNUM** out) {
    *out = BN_new();
    // The number is already stored in the key's field when parsing fails, so the caller's RSA_free
    // releases it as well.
    return *out != nullptr && BN_parse_asn1_unsigned(cbs, *out);
}

bool marshal_integer(CBB* cbb, const BIGNUM* bn) {
    if (bn == nullptr) {
        // An absent component cannot be written.
        QELVO_LC_RSA_ERROR(rsa_reason::value_missing, kFile);
        return false;
    }
    return BN_marshal_asn1(cbb, bn);
}

// Both parsed forms end with the full key check.
RSA* checked(RSA* rsa) {
    // Takes over the key: it is either handed back or freed here, so callers must not touch rsa
    // after a null result.
    if (!RSA_check_key(rsa)) {
        QELVO_LC_RSA_ERROR(rsa_reason::bad_rsa_parameters, kFile);
        RSA_free(rsa);
        return nullptr;
    }
    return rsa;
}

}  // namespace

// Reads one SEQUENCE of n and e from the front of cbs and advances past it. Bytes after the
// SEQUENCE stay in cbs for the caller, but extra bytes inside it are an error.
RSA* RSA_parse_public_key(CBS* cbs) {
    RSA* rsa = RSA_new();
    if (rsa == nullptr) return nullptr;
    CBS child;
    if (!CBS_get_asn1(cbs, &child, CBS_ASN1_SEQUENCE) || !parse_integer(&child, &rsa->n) ||
        !parse_integer(&child, &rsa->e) || CBS_len(&child) != 0) {
        QELVO_LC_RSA_ERROR(rsa_reason::bad_encoding, kFile);
        RSA_free(rsa);
        return nullptr;
    }
    return checked(rsa);
}

RSA* RSA_public_key_from_bytes(const uint8_t* in, std::size_t in_len) {
    CBS cbs;
    CBS_init(&cbs, in, in_len);
    RSA* rsa = RSA_parse_public_key(&cbs);
    // Here the input must be exactly one key, so leftover bytes, which RSA_parse_public_key
    // accepts, are refused and the parsed key is dropped.
    if (rsa == nullptr || CBS_len(&cbs) != 0) {
        QELVO_LC_RSA_ERROR(rsa_reason::bad_encoding, kFile);
        RSA_free(rsa);
        return nullptr;
    }
    return rsa;
}

int RSA_marshal_public_key(CBB* cbb, const RSA* rsa) {
    CBB child;
    // The flush completes the child and fills in the SEQUENCE length, so it has to follow the last
    // integer.
    if (!CBB_add_asn1(cbb, &child, CBS_ASN1_SEQUENCE) || !marshal_integer(&child, rsa->n) ||
        !marshal_integer(&child, rsa->e) || !CBB_flush(cbb)) {
        QELVO_LC_RSA_ERROR(rsa_reason::encode_error, kFile);
        return 0;
    }
    return 1;
}

int RSA_public_key_to_bytes(uint8_t** out_bytes, std::size_t* out_len, const RSA* rsa) {
    CBB cbb;
    // Zeroing first gives the cleanup below a defined state even if CBB_init itself fails.
    CBB_zero(&cbb);
    if (!CBB_init(&cbb, 0) || !RSA_marshal_public_key(&cbb, rsa) ||
        !CBB_finish(&cbb, out_bytes, out_len)) {
        QELVO_LC_RSA_ERROR(rsa_reason::encode_error, kFile);
        CBB_cleanup(&cbb);
        return 0;
    }
    return 1;
}

// The version is read and judged before any number, since it decides which fields follow. Every
// failure frees the partly filled key and returns null.
RSA* RSA_parse_private_key(CBS* cbs) {
    RSA* rsa = RSA_new();
    if (rsa == nullptr) return nullptr;
    CBS child;
    uint64_t version = 0;
    if (!CBS_get_asn1(cbs, &child, CBS_ASN1_SEQUENCE) || !CBS_get_asn1_uint64(&child, &version)) {
        QELVO_LC_RSA_ERROR(rsa_reason::bad_encoding, kFile);
        RSA_free(rsa);
        return nullptr;
    }
    // Version 1 is the multi-prime form, which this library does not hold.
    if (version != 0) {
        QELVO_LC_RSA_ERROR(rsa_reason::bad_version, kFile);
        RSA_free(rsa);
        return nullptr;
    }
    // The order is that of the encoding, not of the struct, and must match the order in
    // RSA_marshal_private_key.
    BIGNUM** const fields[] = {&rsa->n, &rsa->e,    &rsa->d,    &rsa->p,
                               &rsa->q, &rsa->dmp1, &rsa->dmq1, &rsa->iqmp};
    for (BIGNUM** field : fields) {
        if (!parse_integer(&child, field)) {
            RSA_free(rsa);
            return nullptr;
        }
    }
    if (CBS_len(&child) != 0) {
        QELVO_LC_RSA_ERROR(rsa_reason::bad_encoding, kFile);
        RSA_free(rsa);
        return nullptr;
    }
    // A key of n and d alone is written with zeros in the other places.
    if (!BN_is_zero(rsa->d) && !BN_is_zero(rsa->n) && BN_is_zero(rsa->e) && BN_is_zero(rsa->iqmp) &&
        BN_is_zero(rsa->p) && BN_is_zero(rsa->q) && BN_is_zero(rsa->dmp1) &&
        BN_is_zero(rsa->dmq1)) {
        // Absent parts are represented by null pointers rather than by zero values, so the zeros
        // are freed. Such a key cannot be written back by RSA_marshal_private_key, because
        // marshal_integer refuses a null component.
        BIGNUM** const absent[] = {&rsa->e, &rsa->iqmp, &rsa->p, &rsa->q, &rsa->dmp1, &rsa->dmq1};
        for (BIGNUM** field : absent) {
            BN_free(*field);
            *field = nullptr;
        }
        // Must be set before the final check, which would otherwise get a key lacking e with
        // nothing to mark that as intended.
        rsa->flags |= RSA_FLAG_NO_PUBLIC_EXPONENT;
    }
    return checked(rsa);
}

int RSA_marshal_private_key(CBB* cbb, const RSA* rsa) {
    CBB child;
    // Writes version 0 and then all eight numbers. One missing component makes the whole call
    // fail, though cbb may already have been given part of the output.
    if (!CBB_add_asn1(cbb, &child, CBS_ASN1_SEQUENCE) || !CBB_add_asn1_uint64(&child, 0) ||
        !marshal_integer(&child, rsa->n) || !marshal_integer(&child, rsa->e) ||
        !marshal_integer(&child, rsa->d) || !marshal_integer(&child, rsa->p) ||
        !marshal_integer(&child, rsa->q) || !marshal_integer(&child, rsa->dmp1) ||
        !marshal_integer(&child, rsa->dmq1) || !marshal_integer(&child, rsa->iqmp) ||
        !CBB_flush(cbb)) {
        QELVO_LC_RSA_ERROR(rsa_reason::encode_error, kFile);
        return 0;
    }
    return 1;
}

}  // namespace qelvo_lc
