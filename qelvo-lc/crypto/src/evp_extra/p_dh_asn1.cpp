// The key-encoding method of DH keys: the PKCS#3 SubjectPublicKeyInfo, parameters between keys,
// comparison, size and release. DH keys have no private encoding.
#include "qelvo_lc/dh.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"

namespace qelvo_lc {

namespace {

constexpr const char kFile[] = "crypto/evp_extra/p_dh_asn1";
constexpr CBS_ASN1_TAG kBitString = 0x3;

void put(int reason) {
    QELVO_LC_PUT_ERROR(err_lib::evp, reason, kFile);
}

DH* dh_of(const EVP_PKEY* pkey) {
    return static_cast<DH*>(pkey->pkey);
}

// Decodes the group from the AlgorithmIdentifier parameters and the public value from the key
// bits. The parameters are mandatory here, unlike for the 32-byte curve keys, because they carry
// the prime and generator.
int dh_pub_decode(EVP_PKEY* out, CBS*, CBS* params, CBS* key) {
    if (out == nullptr || CBS_len(params) == 0 || CBS_len(key) == 0) {
        put(evp_reason::decode_error);
        return 0;
    }
    DH* dh = DH_parse_parameters(params);
    // A failed parameter parse leaves pub null, so the single test below covers that failure and a
    // failed allocation alike.
    BIGNUM* pub = dh != nullptr ? BN_new() : nullptr;
    int flags = 0;
    // The check reports two things: its return value says whether it could run, and flags lists
    // what is wrong with the value. Both must be good for the key to be accepted.
    if (pub == nullptr || !BN_parse_asn1_unsigned(key, pub) || !DH_check_pub_key(dh, pub, &flags) ||
        flags != 0) {
        put(evp_reason::decode_error);
        BN_free(pub);
        DH_free(dh);
        return 0;
    }
    // From here dh owns pub, and the next call hands dh to the key, so neither is freed on this
    // path.
    dh->pub_key = pub;
    EVP_PKEY_assign_DH(out, dh);
    return 1;
}

// The key must have a public value. The parameters go inside the AlgorithmIdentifier after the
// OID, and the integer is wrapped in a BIT STRING behind a zero unused-bits byte.
int dh_pub_encode(CBB* out, const EVP_PKEY* pkey) {
    const DH* dh = dh_of(pkey);
    CBB spki, algorithm, oid, bits;
    if (dh == nullptr || dh->pub_key == nullptr || !CBB_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) ||
        !CBB_add_asn1(&spki, &algorithm, CBS_ASN1_SEQUENCE) ||
        !CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) ||
        !CBB_add_bytes(&oid, dh_asn1_meth.oid, dh_asn1_meth.oid_len) ||
        !DH_marshal_parameters(&algorithm, dh) || !CBB_add_asn1(&spki, &bits, kBitString) ||
        !CBB_add_u8(&bits, 0) || !BN_marshal_asn1(&bits, dh->pub_key) || !CBB_flush(out)) {
        put(evp_reason::encode_error);
        return 0;
    }
    return 1;
}

int dh_param_missing(const EVP_PKEY* pkey) {
    const DH* dh = dh_of(pkey);
    return dh == nullptr || dh->p == nullptr || dh->g == nullptr;
}

// Returns 1 for equal, 0 for different and -2 when either side lacks a prime or generator. q takes
// no part in the comparison.
int dh_param_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
    if (dh_param_missing(a) || dh_param_missing(b)) return -2;
    return BN_cmp(dh_of(a)->p, dh_of(b)->p) == 0 && BN_cmp(dh_of(a)->g, dh_of(b)->g) == 0;
}

int dh_pub_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
    // Testing for exactly 1 matters, since the -2 for missing parameters would count as true.
    if (dh_param_cmp(a, b) != 1) return 0;
    const BIGNUM* x = dh_of(a)->pub_key;
    const BIGNUM* y = dh_of(b)->pub_key;
    return x != nullptr && y != nullptr && BN_cmp(x, y) == 0;
}

// Duplicates the group so the two keys can be freed independently. A DH already in the target is
// reused, and an empty target gets a new one.
int dh_param_copy(EVP_PKEY* to, const EVP_PKEY* from) {
    if (dh_param_missing(from)) {
        put(evp_reason::missing_parameters);
        return 0;
    }
    if (to->pkey == nullptr && (to->pkey = DH_new()) == nullptr) return 0;
    const DH* src = dh_of(from);
    BIGNUM* p = BN_dup(src->p);
    BIGNUM* q = src->q != nullptr ? BN_dup(src->q) : nullptr;
    BIGNUM* g = BN_dup(src->g);
    // q is optional, so its null is a failure only when the source has one. DH_set0_pqg takes over
    // all three numbers on success; until then they must be freed here.
    if (p == nullptr || g == nullptr || (src->q != nullptr && q == nullptr) ||
        !DH_set0_pqg(dh_of(to), p, q, g)) {
        BN_free(p);
        BN_free(q);
        BN_free(g);
        return 0;
    }
    return 1;
}

int dh_size(const EVP_PKEY* pkey) {
    return dh_of(pkey) != nullptr ? DH_size(dh_of(pkey)) : 0;
}

int dh_bits(const EVP_PKEY* pkey) {
    return dh_of(pkey) != nullptr ? static_cast<int>(DH_bits(dh_of(pkey))) : 0;
}

void dh_free(EVP_PKEY* pkey) {
    DH_free(dh_of(pkey));
    pkey->pkey = nullptr;
}

}  // namespace

// Initialized by position, so the entries must follow the field order of EVP_PKEY_ASN1_METHOD.
// Null entries are operations this type does not offer, which callers such as
// EVP_marshal_private_key test for.
const EVP_PKEY_ASN1_METHOD dh_asn1_meth = {
    EVP_PKEY_DH,
    {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x03, 0x01},
    9,
    "DH",
    "OpenSSL PKCS#3 DH method",
    dh_pub_decode,
    dh_pub_encode,
    dh_pub_cmp,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    dh_size,
    dh_bits,
    dh_param_missing,
    dh_param_copy,
    dh_param_cmp,
    dh_free,
};

// On success the key takes ownership of dh. A null dh returns 0, but by then the type is already
// set and the key record is null.
int EVP_PKEY_assign_DH(EVP_PKEY* pkey, DH* dh) {
    evp_pkey_set_method(pkey, &dh_asn1_meth);
    pkey->pkey = dh;
    return dh != nullptr;
}

}  // namespace qelvo_lc
