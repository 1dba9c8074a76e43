// The key-encoding methods of RSA and RSA-PSS keys: SubjectPublicKeyInfo and PKCS#8 around
// the PKCS#1 forms, comparison, size and release. RSA-PSS keys are read but never written.
#include <cstring>

#include "fipsmodule/rsa/internal.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"

namespace qelvo_lc {

namespace {

// Reads and writes RSA keys in DER and reads RSA-PSS keys, both held in the same RSA type. Two
// method tables tell the kinds apart: make_method fills in what they share, and the table
// definitions add the decoders and, for plain RSA, the encoders. Plain keys are attached with
// EVP_PKEY_assign_RSA and PSS keys with assign_pss, which also stores the PSS parameters in the
// key. The decoders attach a key after it has parsed completely, so a failure leaves the output
// key as it was.
constexpr const char kFile[] = "crypto/evp_extra/p_rsa_asn1";
constexpr CBS_ASN1_TAG kBitString = 0x3;
constexpr CBS_ASN1_TAG kNull = 0x5;

// 1.2.840.113549.1.1.1 and 1.2.840.113549.1.1.10.
constexpr uint8_t kRsaOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
constexpr uint8_t kRsaPssOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a};

void put(int reason) {
    QELVO_LC_PUT_ERROR(err_lib::evp, reason, kFile);
}

const RSA* rsa_of(const EVP_PKEY* pkey) {
    return static_cast<const RSA*>(pkey->pkey);
}

// Attaches an RSA-PSS key with its parameters (which the key then owns).
void assign_pss(EVP_PKEY* out, RSA* rsa, RSASSA_PSS_PARAMS* params) {
    // From here the parameters are released with the RSA key, so a caller must not free them.
    // EVP_PKEY_assign_RSA would not do here, because it sets the plain RSA method.
    rsa->pss_params = params;
    evp_pkey_set_method(out, &rsa_pss_asn1_meth);
    out->pkey = rsa;
}

int rsa_pub_decode(EVP_PKEY* out, CBS*, CBS*, CBS* key) {
    // The AlgorithmIdentifier parameters are not examined.
    RSA* rsa = RSA_parse_public_key(key);
    // Leftover bytes after the key are an error too; in that case rsa is not null and has to be
    // freed.
    if (rsa == nullptr || CBS_len(key) != 0) {
        put(evp_reason::decode_error);
        RSA_free(rsa);
        return 0;
    }
    return EVP_PKEY_assign_RSA(out, rsa);
}

// Shared by the public and private PSS decoders, which differ in the parse function they pass.
// Unlike in rsa_pub_decode, the algorithm parameters matter and are parsed first.
int rsa_pss_decode(EVP_PKEY* out, CBS* params, CBS* key, RSA* (*parse)(CBS*)) {
    RSASSA_PSS_PARAMS* pss = nullptr;
    if (!RSASSA_PSS_parse_params(params, &pss)) {
        put(evp_reason::decode_error);
        return 0;
    }
    RSA* rsa = parse(key);
    // The parameters do not belong to the key until assign_pss, so both are freed separately here.
    if (rsa == nullptr || CBS_len(key) != 0) {
        put(evp_reason::decode_error);
        RSA_free(rsa);
        RSASSA_PSS_PARAMS_free(pss);
        return 0;
    }
    assign_pss(out, rsa, pss);
    return 1;
}

int rsa_pss_pub_decode(EVP_PKEY* out, CBS*, CBS* params, CBS* key) {
    return rsa_pss_decode(out, params, key, RSA_parse_public_key);
}

// Stricter than the public decoder: the parameters must be exactly one empty NULL, the bytes 05
// 00, and a separately supplied public key is refused.
int rsa_priv_decode(EVP_PKEY* out, CBS*, CBS* params, CBS* key, CBS* pubkey) {
    CBS null;
    if (pubkey != nullptr || !CBS_get_asn1(params, &null, kNull) || CBS_len(&null) != 0 ||
        CBS_len(params) != 0) {
        put(evp_reason::decode_error);
        return 0;
    }
    RSA* rsa = RSA_parse_private_key(key);
    if (rsa == nullptr || CBS_len(key) != 0) {
        put(evp_reason::decode_error);
        RSA_free(rsa);
        return 0;
    }
    return EVP_PKEY_assign_RSA(out, rsa);
}

int rsa_pss_priv_decode(EVP_PKEY* out, CBS*, CBS* params, CBS* key, CBS*) {
    return rsa_pss_decode(out, params, key, RSA_parse_private_key);
}

// AlgorithmIdentifier { rsaEncryption, NULL }; flushed: its children live in this frame.
int add_algorithm(CBB* out) {
    // null is opened and given no contents, which produces the two bytes 05 00 once flushed, the
    // form rsa_priv_decode insists on.
    CBB algorithm, oid, null;
    return CBB_add_asn1(out, &algorithm, CBS_ASN1_SEQUENCE) &&
           CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) &&
           CBB_add_bytes(&oid, kRsaOid, sizeof kRsaOid) && CBB_add_asn1(&algorithm, &null, kNull) &&
           CBB_flush(out);
}

// The BIT STRING contents are a zero byte for no unused bits, then the DER of the public key
// structure.
int rsa_pub_encode(CBB* out, const EVP_PKEY* pkey) {
    CBB spki, bits;
    if (!CBB_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) || !add_algorithm(&spki) ||
        !CBB_add_asn1(&spki, &bits, kBitString) || !CBB_add_u8(&bits, 0) ||
        !RSA_marshal_public_key(&bits, rsa_of(pkey)) || !CBB_flush(out)) {
        put(evp_reason::encode_error);
        return 0;
    }
    return 1;
}

// Writes version 0, the algorithm, and the private key structure inside an OCTET STRING;
// rsa_priv_decode receives the contents of that string as key.
int rsa_priv_encode(CBB* out, const EVP_PKEY* pkey) {
    CBB info, octets;
    if (!CBB_add_asn1(out, &info, CBS_ASN1_SEQUENCE) || !CBB_add_asn1_uint64(&info, 0) ||
        !add_algorithm(&info) || !CBB_add_asn1(&info, &octets, CBS_ASN1_OCTETSTRING) ||
        !RSA_marshal_private_key(&octets, rsa_of(pkey)) || !CBB_flush(out)) {
        put(evp_reason::encode_error);
        return 0;
    }
    return 1;
}

// Two absent numbers are equal and one absent number differs from a present one, so BN_cmp is not
// reached with a null.
bool same_number(const BIGNUM* a, const BIGNUM* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return BN_cmp(a, b) == 0;
}

// Compares n and e alone, for both kinds of key; the private numbers and PSS parameters have no
// influence. A missing key gives 0.
int rsa_pub_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
    const RSA* x = rsa_of(a);
    const RSA* y = rsa_of(b);
    if (x == nullptr || y == nullptr) return 0;
    return same_number(x->n, y->n) && same_number(x->e, y->e);
}

int rsa_opaque(const EVP_PKEY* pkey) {
    return RSA_is_opaque(rsa_of(pkey));
}

// The length of the modulus in bytes, which is also that of a signature: 256 for a 2048-bit key,
// where rsa_bits gives 2048.
int int_rsa_size(const EVP_PKEY* pkey) {
    return static_cast<int>(RSA_size(rsa_of(pkey)));
}

int rsa_bits(const EVP_PKEY* pkey) {
    return static_cast<int>(RSA_bits(rsa_of(pkey)));
}

void int_rsa_free(EVP_PKEY* pkey) {
    RSA_free(static_cast<RSA*>(pkey->pkey));
    pkey->pkey = nullptr;
}

// Fills in the members common to both kinds and leaves the rest null. Taking the identifier as a
// reference to an array of 9 keeps sizeof at 9 bytes; a pointer parameter would give the size of
// the pointer.
EVP_PKEY_ASN1_METHOD make_method(int id, const uint8_t (&oid)[9], const char* pem_str,
                                 const char* info) {
    EVP_PKEY_ASN1_METHOD m{};
    m.pkey_id = id;
    std::memcpy(m.oid, oid, sizeof oid);
    m.oid_len = sizeof oid;
    m.pem_str = pem_str;
    m.info = info;
    m.pub_cmp = rsa_pub_cmp;
    m.pkey_opaque = rsa_opaque;
    m.pkey_size = int_rsa_size;
    m.pkey_bits = rsa_bits;
    m.pkey_free = int_rsa_free;
    return m;
}

}  // namespace

const EVP_PKEY_ASN1_METHOD rsa_asn1_meth = [] {
    EVP_PKEY_ASN1_METHOD m = make_method(EVP_PKEY_RSA, kRsaOid, "RSA", "OpenSSL RSA method");
    m.pub_decode = rsa_pub_decode;
    m.pub_encode = rsa_pub_encode;
    m.priv_decode = rsa_priv_decode;
    m.priv_encode = rsa_priv_encode;
    return m;
}();

// pub_encode and priv_encode stay null, which is what makes these keys read-only in DER.
const EVP_PKEY_ASN1_METHOD rsa_pss_asn1_meth = [] {
    EVP_PKEY_ASN1_METHOD m =
        make_method(EVP_PKEY_RSA_PSS, kRsaPssOid, "RSA-PSS", "OpenSSL RSA-PSS method");
    m.pub_decode = rsa_pss_pub_decode;
    m.priv_decode = rsa_pss_priv_decode;
    return m;
}();

// Takes over the caller's reference, which int_rsa_free releases. A null key still switches the
// method, but the result is 0.
int EVP_PKEY_assign_RSA(EVP_PKEY* pkey, RSA* key) {
    evp_pkey_set_method(pkey, &rsa_asn1_meth);
    pkey->pkey = key;
    return key != nullptr;
}

// Adds a reference for the EVP_PKEY after the assignment, so the caller still has to free its own.
// A null key returns before the count is touched.
int EVP_PKEY_set1_RSA(EVP_PKEY* pkey, RSA* key) {
    if (!EVP_PKEY_assign_RSA(pkey, key)) return 0;
    RSA_up_ref(key);
    return 1;
}

// Accepts both key kinds, since they share the RSA type. The pointer is borrowed, and is null
// without an error if the EVP_PKEY has the type but no key.
RSA* EVP_PKEY_get0_RSA(const EVP_PKEY* pkey) {
    if (pkey == nullptr || (pkey->type != EVP_PKEY_RSA && pkey->type != EVP_PKEY_RSA_PSS)) {
        put(evp_reason::expecting_an_rsa_key);
        return nullptr;
    }
    return static_cast<RSA*>(pkey->pkey);
}

}  // namespace qelvo_lc
