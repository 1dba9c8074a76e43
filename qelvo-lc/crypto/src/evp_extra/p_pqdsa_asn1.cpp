// The key-encoding method of ML-DSA keys: SubjectPublicKeyInfo and PKCS#8 (written with the seed),
// raw export, size, bits, comparison and release.
#include <cstring>

#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/obj.hpp"
#include "qelvo_lc/pqdsa.hpp"

namespace qelvo_lc {

namespace {

// Reads and writes ML-DSA keys in DER and raw form for the generic layer. One method table serves
// the different parameter sets: decoding first picks the set from the object identifier, which
// gives the EVP_PKEY its PQDSA_KEY, and then fills in the key bytes. Lengths and the identifier to
// write come from the key's dsa descriptor rather than from constants here. A private key can be
// read from a seed or from its expanded form, but the DER encoder needs the seed, while the raw
// export gives the expanded form.
constexpr const char kFile[] = "crypto/evp_extra/p_pqdsa_asn1";
constexpr CBS_ASN1_TAG kBitString = 0x3;
// Context tag 0 in primitive form, the byte 0x80, which marks the seed inside the private key.
constexpr CBS_ASN1_TAG kSeedTag = CBS_ASN1_CONTEXT_SPECIFIC | 0;

const PQDSA_KEY* key_of(const EVP_PKEY* pkey) {
    return static_cast<const PQDSA_KEY*>(pkey->pkey);
}

void put(int reason) {
    QELVO_LC_PUT_ERROR(err_lib::evp, reason, kFile);
}

// Gives `pkey` the parameter set named by `oid`; the AlgorithmIdentifier carries no parameters.
int set_params_from(EVP_PKEY* pkey, CBS* oid, CBS* params) {
    // The parameters are tested first, so when bytes are present the key's parameter set is not
    // touched.
    if (CBS_len(params) != 0 || !EVP_PKEY_pqdsa_set_params(pkey, OBJ_cbs2nid(oid))) {
        put(evp_reason::decode_error);
        return 0;
    }
    return 1;
}

// pkey->pkey must be read after set_params_from, because choosing the parameter set is what
// provides the PQDSA_KEY to fill.
int pqdsa_pub_decode(EVP_PKEY* pkey, CBS* oid, CBS* params, CBS* key) {
    if (!set_params_from(pkey, oid, params)) return 0;
    return PQDSA_KEY_set_raw_public_key(static_cast<PQDSA_KEY*>(pkey->pkey), key);
}

// The identifier comes from the parameter set, not from pqdsa_asn1_meth, whose oid is just the
// common arc.
int add_algorithm(CBB* out, const PQDSA* dsa) {
    CBB algorithm, oid;
    return CBB_add_asn1(out, &algorithm, CBS_ASN1_SEQUENCE) &&
           CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) &&
           CBB_add_bytes(&oid, dsa->oid, dsa->oid_len) &&
           // The children live in this frame: close them before it ends.
           CBB_flush(out);
}

// The raw public key follows the zero byte for unused bits directly, with no inner DER element.
// For ML-DSA-44 the BIT STRING contents are 1 + 1312 = 1313 bytes.
int pqdsa_pub_encode(CBB* out, const EVP_PKEY* pkey) {
    const PQDSA_KEY* key = key_of(pkey);
    if (key == nullptr || key->public_key == nullptr) {
        put(evp_reason::operation_not_supported_for_this_keytype);
        return 0;
    }
    CBB spki, bits;
    if (!CBB_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) || !add_algorithm(&spki, key->dsa) ||
        !CBB_add_asn1(&spki, &bits, kBitString) || !CBB_add_u8(&bits, 0) ||
        !CBB_add_bytes(&bits, key->public_key, key->dsa->public_key_len) || !CBB_flush(out)) {
        put(evp_reason::encode_error);
        return 0;
    }
    return 1;
}

int pqdsa_pub_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
    const PQDSA_KEY* x = key_of(a);
    const PQDSA_KEY* y = key_of(b);
    // Keys of different sets, or without a public key, are not equal.
    if (x == nullptr || y == nullptr || x->dsa != y->dsa || x->public_key == nullptr ||
        y->public_key == nullptr)
        return 0;
    // The sets were found to be the same object above, so one length holds for both buffers.
    return std::memcmp(x->public_key, y->public_key, x->dsa->public_key_len) == 0;
}

// The first tag inside key selects the form: the context tag means a seed, an OCTET STRING means
// the expanded private key, and another tag, such as a SEQUENCE, is a decoding error.
int pqdsa_priv_decode(EVP_PKEY* pkey, CBS* oid, CBS* params, CBS* key, CBS*) {
    if (!set_params_from(pkey, oid, params)) return 0;
    auto* pq = static_cast<PQDSA_KEY*>(pkey->pkey);
    CBS contents;
    if (CBS_peek_asn1_tag(key, kSeedTag)) {
        if (!CBS_get_asn1(key, &contents, kSeedTag)) {
            put(evp_reason::decode_error);
            return 0;
        }
        // The expected length depends on the parameter set chosen above. A wrong length has its
        // own reason code, apart from malformed DER.
        if (CBS_len(&contents) != pq->dsa->keygen_seed_len) {
            put(evp_reason::invalid_buffer_size);
            return 0;
        }
        // The seed determines both halves, so this path sets up the whole key pair.
        return PQDSA_KEY_set_raw_keypair_from_seed(pq, &contents);
    }
    if (CBS_peek_asn1_tag(key, CBS_ASN1_OCTETSTRING)) {
        if (!CBS_get_asn1(key, &contents, CBS_ASN1_OCTETSTRING)) {
            put(evp_reason::decode_error);
            return 0;
        }
        if (CBS_len(&contents) != pq->dsa->private_key_len) {
            put(evp_reason::invalid_buffer_size);
            return 0;
        }
        // This path hands over the expanded key and no seed, which is why pqdsa_priv_encode can
        // later refuse the same key.
        return PQDSA_KEY_set_raw_private_key(pq, &contents);
    }
    put(evp_reason::decode_error);
    return 0;
}

int pqdsa_priv_encode(CBB* out, const EVP_PKEY* pkey) {
    const PQDSA_KEY* key = key_of(pkey);
    // Only the seed form is written; a key read from its expanded form has no seed.
    if (key == nullptr || key->seed == nullptr) {
        put(evp_reason::not_a_private_key);
        return 0;
    }
    // The three builders are nested: seed sits inside octets, which sits inside info. A 32-byte
    // seed becomes 80 20 and the seed, 34 bytes, so the OCTET STRING around it begins 04 22.
    CBB info, octets, seed;
    if (!CBB_add_asn1(out, &info, CBS_ASN1_SEQUENCE) || !CBB_add_asn1_uint64(&info, 0) ||
        !add_algorithm(&info, key->dsa) || !CBB_add_asn1(&info, &octets, CBS_ASN1_OCTETSTRING) ||
        !CBB_add_asn1(&octets, &seed, kSeedTag) ||
        !CBB_add_bytes(&seed, key->seed, key->dsa->keygen_seed_len) || !CBB_flush(out)) {
        put(evp_reason::encode_error);
        return 0;
    }
    return 1;
}

// out_len is read and written: it carries the buffer size in and the key length out. A null out
// asks for the length alone, so a caller can size its buffer first.
int pqdsa_get_pub_raw(const EVP_PKEY* pkey, uint8_t* out, std::size_t* out_len) {
    const PQDSA_KEY* key = key_of(pkey);
    if (key == nullptr || key->dsa == nullptr) {
        put(evp_reason::no_parameters_set);
        return 0;
    }
    if (key->public_key == nullptr) {
        put(evp_reason::operation_not_supported_for_this_keytype);
        return 0;
    }
    const std::size_t len = key->dsa->public_key_len;
    if (out == nullptr) {
        *out_len = len;
        return 1;
    }
    // On a short buffer nothing is copied and *out_len keeps the caller's value; a larger buffer
    // is fine and *out_len is lowered to the real length.
    if (*out_len < len) {
        put(evp_reason::buffer_too_small);
        return 0;
    }
    std::memcpy(out, key->public_key, len);
    *out_len = len;
    return 1;
}

// Follows the same length protocol as pqdsa_get_pub_raw. A key holding just its public half fails
// with not_a_private_key, even when out is null and only the length is wanted.
int pqdsa_get_priv_raw(const EVP_PKEY* pkey, uint8_t* out, std::size_t* out_len) {
    if (pkey == nullptr || out_len == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::passed_null_parameter, kFile);
        return 0;
    }
    const PQDSA_KEY* key = key_of(pkey);
    if (key == nullptr) {
        put(evp_reason::no_parameters_set);
        return 0;
    }
    if (key->private_key == nullptr) {
        put(evp_reason::not_a_private_key);
        return 0;
    }
    if (key->dsa == nullptr) {
        put(evp_reason::no_parameters_set);
        return 0;
    }
    // The expanded secret key, never the seed.
    const std::size_t len = key->dsa->private_key_len;
    if (out == nullptr) {
        *out_len = len;
        return 1;
    }
    if (*out_len < len) {
        put(evp_reason::buffer_too_small);
        return 0;
    }
    std::memcpy(out, key->private_key, len);
    *out_len = len;
    return 1;
}

// The size is the signature length of the parameter set, so it is known before the key has any key
// bytes: 2420 for ML-DSA-44.
int pqdsa_size(const EVP_PKEY* pkey) {
    if (key_of(pkey) == nullptr) {
        put(evp_reason::no_parameters_set);
        return 0;
    }
    return static_cast<int>(key_of(pkey)->dsa->signature_len);
}

// Counts the bits of the encoded public key, not a security level: ML-DSA-44 gives 8 * 1312 =
// 10496.
int pqdsa_bits(const EVP_PKEY* pkey) {
    if (key_of(pkey) == nullptr) {
        put(evp_reason::no_parameters_set);
        return 0;
    }
    return static_cast<int>(8 * key_of(pkey)->dsa->public_key_len);
}

void pqdsa_free(EVP_PKEY* pkey) {
    PQDSA_KEY_free(static_cast<PQDSA_KEY*>(pkey->pkey));
    pkey->pkey = nullptr;
}

}  // namespace

// Starting from m{} leaves unassigned members null, pkey_opaque among them, so code that calls
// through the table has to allow for absent hooks.
const EVP_PKEY_ASN1_METHOD pqdsa_asn1_meth = [] {
    EVP_PKEY_ASN1_METHOD m{};
    m.pkey_id = EVP_PKEY_PQDSA_TYPE;
    // The arc 2.16.840.1.101.3.4.3: no 9-byte set OID matches it, so lookups go by NID.
    const uint8_t arc[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03};
    std::memcpy(m.oid, arc, sizeof arc);
    // The length is the 8 bytes of the arc, not the capacity of m.oid.
    m.oid_len = sizeof arc;
    m.pem_str = "PQ DSA";
    m.info = "QELVO-LC PQ DSA method";
    m.pub_decode = pqdsa_pub_decode;
    m.pub_encode = pqdsa_pub_encode;
    m.pub_cmp = pqdsa_pub_cmp;
    m.priv_decode = pqdsa_priv_decode;
    m.priv_encode = pqdsa_priv_encode;
    m.get_priv_raw = pqdsa_get_priv_raw;
    m.get_pub_raw = pqdsa_get_pub_raw;
    m.pkey_size = pqdsa_size;
    m.pkey_bits = pqdsa_bits;
    m.pkey_free = pqdsa_free;
    return m;
}();

}  // namespace qelvo_lc
