// RSASSA-PSS parameters (RFC 8017, appendix A.2.3): the restrictions an RSA-PSS key carries.
#include <climits>
#include <cstring>

#include "fipsmodule/rsa/internal.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {

// Goes into the error entries queued by the parsing and building functions below.
constexpr const char* kFile = "crypto/rsa_extra/rsassa_pss_asn1";

constexpr CBS_ASN1_TAG kNull = 0x5;
// Context-specific constructed tags wrap the four optional members, so each member is a complete
// inner element inside its own numbered field.
constexpr CBS_ASN1_TAG kField0 = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0;
constexpr CBS_ASN1_TAG kField1 = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 1;
constexpr CBS_ASN1_TAG kField2 = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 2;
constexpr CBS_ASN1_TAG kField3 = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 3;

// These ids must equal what EVP_MD_type returns, because identifier_of compares the two directly.
constexpr int kNidSha1 = 64;
constexpr int kNidMgf1 = 911;
// An absent salt field means 20, so RSASSA_PSS_PARAMS_create leaves the field out for 20 and
// RSASSA_PSS_PARAMS_get fills it back in.
constexpr int64_t kDefaultSaltLen = 20;

// One table row. The array fits the longest identifier, nine bytes; a shorter one is zero-padded
// and oid_len says how many bytes count.
struct OidEntry {
    int nid;
    uint8_t oid[9];
    uint8_t oid_len;
};

// A digest added here also needs a case in digest_of. Without it the digest would parse, but
// RSASSA_PSS_PARAMS_get would fail on it.
const OidEntry rsa_pss_hash_functions[] = {
    {kNidSha1, {0x2b, 0x0e, 0x03, 0x02, 0x1a}, 5},
    {675, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}, 9},
    {672, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 9},
    {673, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 9},
    {674, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 9},
};
const OidEntry rsa_pss_mg_functions[] = {
    {kNidMgf1, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x08}, 9},
};

// N is deduced from the table, so the scan covers it whatever its size. The caller owns the
// result. Null means either no match, which queues unknown_algorithm, or a failed allocation.
template <std::size_t N>
RSA_ALGOR_IDENTIFIER* parse_oid(const CBS* oid, const OidEntry (&table)[N]) {
    for (const OidEntry& entry : table) {
        // The length test comes first so that memcmp does not read past a shorter input.
        if (CBS_len(oid) == entry.oid_len &&
            std::memcmp(CBS_data(oid), entry.oid, entry.oid_len) == 0) {
            RSA_ALGOR_IDENTIFIER* ret = RSA_ALGOR_IDENTIFIER_new();
            if (ret != nullptr) ret->nid = entry.nid;
            return ret;
        }
    }
    QELVO_LC_RSA_ERROR(rsa_reason::unknown_algorithm, kFile);
    return nullptr;
}

// AlgorithmIdentifier { OID, optional empty NULL } of a hash, with nothing after it.
RSA_ALGOR_IDENTIFIER* parse_hash_algorithm(CBS* cbs) {
    CBS seq, oid, null;
    if (!CBS_get_asn1(cbs, &seq, CBS_ASN1_SEQUENCE) || CBS_len(cbs) != 0 ||
        !CBS_get_asn1(&seq, &oid, CBS_ASN1_OBJECT))
        return nullptr;
    // Parameters may be missing altogether or be one NULL element. That NULL must have no contents
    // and must be the last thing in the sequence.
    if (CBS_len(&seq) != 0 &&
        (!CBS_get_asn1(&seq, &null, kNull) || CBS_len(&null) != 0 || CBS_len(&seq) != 0))
        return nullptr;
    return parse_oid(&oid, rsa_pss_hash_functions);
}

// The mask function's own parameter is a hash AlgorithmIdentifier, and it is mandatory here: an
// empty remainder makes parse_hash_algorithm fail.
RSA_MGA_IDENTIFIER* parse_mask_gen(CBS* cbs) {
    CBS seq, oid;
    if (!CBS_get_asn1(cbs, &seq, CBS_ASN1_SEQUENCE) || CBS_len(cbs) != 0 ||
        !CBS_get_asn1(&seq, &oid, CBS_ASN1_OBJECT))
        return nullptr;
    RSA_ALGOR_IDENTIFIER* mgf = parse_oid(&oid, rsa_pss_mg_functions);
    if (mgf == nullptr) return nullptr;
    // Parsing the rest of seq as the hash also rejects trailing data, since parse_hash_algorithm
    // insists on consuming its whole input.
    RSA_ALGOR_IDENTIFIER* hash = parse_hash_algorithm(&seq);
    RSA_MGA_IDENTIFIER* ret = hash != nullptr ? RSA_MGA_IDENTIFIER_new() : nullptr;
    if (ret == nullptr) {
        RSA_ALGOR_IDENTIFIER_free(mgf);
        RSA_ALGOR_IDENTIFIER_free(hash);
        return nullptr;
    }
    // Ownership of both identifiers passes to ret, whose free function releases them.
    ret->mgf = mgf;
    ret->mgf_hash = hash;
    return ret;
}

// Negative values are accepted here; RSASSA_PSS_parse_params applies the range rule of each field.
RSA_INTEGER* parse_integer(CBS* cbs) {
    int64_t value = 0;
    if (!CBS_get_asn1_int64(cbs, &value) || CBS_len(cbs) != 0) return nullptr;
    RSA_INTEGER* ret = RSA_INTEGER_new();
    if (ret != nullptr) ret->value = value;
    return ret;
}

// Reads an optional explicit field; false only when it is present and does not parse.
template <class T, class Parse>
bool optional_field(CBS* seq, CBS_ASN1_TAG tag, T** out, Parse parse) {
    // Peeking consumes nothing, so an absent field leaves seq ready for the next tag. The caller
    // must ask in ascending tag order.
    if (!CBS_peek_asn1_tag(seq, tag)) return true;
    CBS field;
    if (!CBS_get_asn1(seq, &field, tag) || (*out = parse(&field)) == nullptr) {
        QELVO_LC_RSA_ERROR(rsa_reason::decode_error, kFile);
        return false;
    }
    return true;
}

// The digest of a table id number.
const EVP_MD* digest_of(int nid) {
    switch (nid) {
        case kNidSha1:
            return EVP_sha1();
        case 675:
            return EVP_sha224();
        case 672:
            return EVP_sha256();
        case 673:
            return EVP_sha384();
        case 674:
            return EVP_sha512();
        default:
            QELVO_LC_RSA_ERROR(rsa_reason::unknown_algorithm, kFile);
            return nullptr;
    }
}

// An identifier for a digest of the table; null (with reason 128) for any other.
RSA_ALGOR_IDENTIFIER* identifier_of(const EVP_MD* md) {
    // A null digest becomes 0, which matches no row and so ends in the same error as an
    // unsupported digest.
    const int nid = md != nullptr ? EVP_MD_type(md) : 0;
    for (const OidEntry& entry : rsa_pss_hash_functions) {
        if (entry.nid == nid) {
            RSA_ALGOR_IDENTIFIER* ret = RSA_ALGOR_IDENTIFIER_new();
            if (ret != nullptr) ret->nid = nid;
            return ret;
        }
    }
    QELVO_LC_RSA_ERROR(rsa_reason::unknown_algorithm, kFile);
    return nullptr;
}

}  // namespace

RSA_INTEGER* RSA_INTEGER_new() {
    return static_cast<RSA_INTEGER*>(OPENSSL_zalloc(sizeof(RSA_INTEGER)));
}
void RSA_INTEGER_free(RSA_INTEGER* ptr) {
    OPENSSL_free(ptr);
}
RSA_ALGOR_IDENTIFIER* RSA_ALGOR_IDENTIFIER_new() {
    return static_cast<RSA_ALGOR_IDENTIFIER*>(OPENSSL_zalloc(sizeof(RSA_ALGOR_IDENTIFIER)));
}
void RSA_ALGOR_IDENTIFIER_free(RSA_ALGOR_IDENTIFIER* ptr) {
    OPENSSL_free(ptr);
}
RSA_MGA_IDENTIFIER* RSA_MGA_IDENTIFIER_new() {
    return static_cast<RSA_MGA_IDENTIFIER*>(OPENSSL_zalloc(sizeof(RSA_MGA_IDENTIFIER)));
}
void RSA_MGA_IDENTIFIER_free(RSA_MGA_IDENTIFIER* ptr) {
    if (ptr == nullptr) return;
    RSA_ALGOR_IDENTIFIER_free(ptr->mgf);
    RSA_ALGOR_IDENTIFIER_free(ptr->mgf_hash);
    OPENSSL_free(ptr);
}
// Zeroed memory makes every member null, and a null member stands for that field's default.
RSASSA_PSS_PARAMS* RSASSA_PSS_PARAMS_new() {
    return static_cast<RSASSA_PSS_PARAMS*>(OPENSSL_zalloc(sizeof(RSASSA_PSS_PARAMS)));
}
void RSASSA_PSS_PARAMS_free(RSASSA_PSS_PARAMS* ptr) {
    if (ptr == nullptr) return;
    RSA_ALGOR_IDENTIFIER_free(ptr->hash_alg);
    RSA_MGA_IDENTIFIER_free(ptr->mask_gen_alg);
    RSA_INTEGER_free(ptr->salt_length);
    RSA_INTEGER_free(ptr->trailer);
    OPENSSL_free(ptr);
}

// Returns 1 on success and 0 on failure. Empty input succeeds without writing *out, so the caller
// must set it beforehand. An empty SEQUENCE is different: it yields an object whose members are
// all null, meaning SHA-1 and salt length 20.
int RSASSA_PSS_parse_params(CBS* params, RSASSA_PSS_PARAMS** out) {
    if (CBS_len(params) == 0) return 1;
    CBS seq;
    if (!CBS_get_asn1(params, &seq, CBS_ASN1_SEQUENCE) || CBS_len(params) != 0) return 0;
    // Fields collect in this local, and the heap object is allocated only once they have all
    // passed. The struct copy then hands the pointers over; on failure they are freed one by one.
    RSASSA_PSS_PARAMS parts{};
    bool ok = optional_field(&seq, kField0, &parts.hash_alg, parse_hash_algorithm) &&
              optional_field(&seq, kField1, &parts.mask_gen_alg, parse_mask_gen) &&
              optional_field(&seq, kField2, &parts.salt_length, parse_integer);
    if (ok && parts.salt_length != nullptr && parts.salt_length->value < 0) {
        QELVO_LC_RSA_ERROR(rsa_reason::invalid_pss_salt_len, kFile);
        ok = false;
    }
    // The trailer is read only after the salt check, so a negative salt length is reported as such
    // even if the trailer is malformed too.
    ok = ok && optional_field(&seq, kField3, &parts.trailer, parse_integer);
    if (ok && parts.trailer != nullptr && parts.trailer->value != 1) {
        QELVO_LC_RSA_ERROR(rsa_reason::invalid_pss_trailer, kFile);
        ok = false;
    }
    // Bytes left in seq mean an unknown, repeated or misplaced field. With field 2 before field 0,
    // for example, field 0 is never read and remains here.
    RSASSA_PSS_PARAMS* ret = ok && CBS_len(&seq) == 0 ? RSASSA_PSS_PARAMS_new() : nullptr;
    if (ret == nullptr) {
        RSA_ALGOR_IDENTIFIER_free(parts.hash_alg);
        RSA_MGA_IDENTIFIER_free(parts.mask_gen_alg);
        RSA_INTEGER_free(parts.salt_length);
        RSA_INTEGER_free(parts.trailer);
        return 0;
    }
    *ret = parts;
    *out = ret;
    return 1;
}

int RSASSA_PSS_PARAMS_create(const EVP_MD* sigmd, const EVP_MD* mgf1md, int saltlen,
                             RSASSA_PSS_PARAMS** out) {
    // Nothing is restricted, so there is no object to build: success, with *out left untouched.
    if (sigmd == nullptr && mgf1md == nullptr && saltlen == RSA_PSS_SALTLEN_AUTO) return 1;
    RSASSA_PSS_PARAMS* pss = RSASSA_PSS_PARAMS_new();
    if (pss == nullptr) return 0;
    bool ok = true;
    // SHA-1 is expressed by omitting the field. A null sigmd together with any other restriction
    // reaches identifier_of and fails.
    if (sigmd == nullptr || EVP_MD_type(sigmd) != kNidSha1) {
        pss->hash_alg = identifier_of(sigmd);
        ok = pss->hash_alg != nullptr;
    }
    if (ok && mgf1md != nullptr && EVP_MD_type(mgf1md) != kNidSha1) {
        pss->mask_gen_alg = RSA_MGA_IDENTIFIER_new();
        ok = pss->mask_gen_alg != nullptr &&
             (pss->mask_gen_alg->mgf_hash = identifier_of(mgf1md)) != nullptr;
    }
    if (ok && saltlen < 0) ok = false;
    // A length of 32 is stored, while 20 leaves the pointer null.
    if (ok && saltlen != kDefaultSaltLen) {
        pss->salt_length = RSA_INTEGER_new();
        ok = pss->salt_length != nullptr;
        if (ok) pss->salt_length->value = saltlen;
    }
    if (!ok) {
        RSASSA_PSS_PARAMS_free(pss);
        return 0;
    }
    *out = pss;
    return 1;
}

// Turns the stored form back into digests and a length, replacing null members by the defaults.
// Outputs may already have been written when it returns 0.
int RSASSA_PSS_PARAMS_get(const RSASSA_PSS_PARAMS* pss, const EVP_MD** md, const EVP_MD** mgf1md,
                          int* saltlen) {
    if (pss == nullptr || md == nullptr || mgf1md == nullptr || saltlen == nullptr) return 0;
    *md = pss->hash_alg != nullptr ? digest_of(pss->hash_alg->nid) : EVP_sha1();
    if (*md == nullptr) return 0;
    const RSA_MGA_IDENTIFIER* mga = pss->mask_gen_alg;
    *mgf1md =
        mga != nullptr && mga->mgf_hash != nullptr ? digest_of(mga->mgf_hash->nid) : EVP_sha1();
    if (*mgf1md == nullptr) return 0;
    // The stored value is 64 bits wide: 4294967316, which is 2^32 + 20, would typically narrow to
    // 20.
    if (pss->salt_length == nullptr) {
        *saltlen = static_cast<int>(kDefaultSaltLen);
    } else if (pss->salt_length->value < 0 || pss->salt_length->value > INT_MAX) {
        // A value beyond an int would turn into another salt length.
        QELVO_LC_RSA_ERROR(rsa_reason::invalid_pss_salt_len, kFile);
        return 0;
    } else {
        *saltlen = static_cast<int>(pss->salt_length->value);
    }
    // Repeated here because a caller may pass an object that did not come from
    // RSASSA_PSS_parse_params.
    if (pss->trailer != nullptr && pss->trailer->value != 1) {
        QELVO_LC_RSA_ERROR(rsa_reason::invalid_pss_trailer, kFile);
        return 0;
    }
    return 1;
}

}  // namespace qelvo_lc
