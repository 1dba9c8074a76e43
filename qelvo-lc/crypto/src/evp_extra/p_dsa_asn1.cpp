// The key-encoding method of DSA keys: SubjectPublicKeyInfo and PKCS#8 with the Dss-Parms,
// parameters between keys, comparison, size and release.
#include "qelvo_lc/dsa.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"

namespace qelvo_lc {

namespace {

// Converts DSA keys between EVP_PKEY objects and their DER forms and answers the generic layer's
// questions about them. The functions are reached through the dsa_asn1_meth table near the end,
// and EVP_PKEY_assign_DSA ties that table and a DSA to an EVP_PKEY. The decoders build a separate
// DSA and attach it as their last step, so input that fails leaves the output key as it was. A key
// may lack its parameters: the public encoding then omits them, and they can be copied in from
// another key.
constexpr const char kFile[] = "crypto/evp_extra/p_dsa_asn1";
constexpr CBS_ASN1_TAG kBitString = 0x3;

void put(int reason) {
    QELVO_LC_PUT_ERROR(err_lib::evp, reason, kFile);
}

DSA* dsa_of(const EVP_PKEY* pkey) {
    return static_cast<DSA*>(pkey->pkey);
}

// Empty params are accepted: the key then gets y alone, and dsa_missing_parameters answers 1 for
// it until dsa_copy_parameters supplies p, q and g.
int dsa_pub_decode(EVP_PKEY* out, CBS*, CBS* params, CBS* key) {
    DSA* dsa = nullptr;
    if (CBS_len(params) == 0) {
        dsa = DSA_new();
        if (dsa == nullptr) return 0;
    } else {
        dsa = DSA_parse_parameters(params);
        // The parameters must fill params exactly, so leftover bytes are an error too. dsa may be
        // null on this path, which DSA_free accepts.
        if (dsa == nullptr || CBS_len(params) != 0) {
            put(evp_reason::decode_error);
            DSA_free(dsa);
            return 0;
        }
    }
    dsa->pub_key = BN_new();
    if (dsa->pub_key == nullptr) {
        DSA_free(dsa);
        return 0;
    }
    // One INTEGER must take up the whole of key. pub_key already belongs to dsa here, so freeing
    // dsa releases it as well.
    if (!BN_parse_asn1_unsigned(key, dsa->pub_key) || CBS_len(key) != 0) {
        put(evp_reason::decode_error);
        DSA_free(dsa);
        return 0;
    }
    EVP_PKEY_assign_DSA(out, dsa);
    return 1;
}

// AlgorithmIdentifier { id-dsa, Dss-Parms when all three are there }; flushed: its children
// live in this frame.
int add_algorithm(CBB* out, const DSA* dsa) {
    CBB algorithm, oid;
    const bool has_params = dsa->p != nullptr && dsa->q != nullptr && dsa->g != nullptr;
    return CBB_add_asn1(out, &algorithm, CBS_ASN1_SEQUENCE) &&
           CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) &&
           CBB_add_bytes(&oid, dsa_asn1_meth.oid, dsa_asn1_meth.oid_len) &&
           (!has_params || DSA_marshal_parameters(&algorithm, dsa)) && CBB_flush(out);
}

// The BIT STRING starts with a zero byte, the count of unused bits, and then holds y as an
// INTEGER. For y = 5 its encoding is 03 04 00 02 01 05.
int dsa_pub_encode(CBB* out, const EVP_PKEY* pkey) {
    const DSA* dsa = dsa_of(pkey);
    CBB spki, bits;
    if (dsa == nullptr || dsa->pub_key == nullptr || !CBB_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) ||
        !add_algorithm(&spki, dsa) || !CBB_add_asn1(&spki, &bits, kBitString) ||
        !CBB_add_u8(&bits, 0) || !BN_marshal_asn1(&bits, dsa->pub_key) || !CBB_flush(out)) {
        put(evp_reason::encode_error);
        return 0;
    }
    return 1;
}

// The PKCS#8 body holds x alone, so the public value is computed here. That needs p and g, which
// is why empty parameters are not accepted as they are in dsa_pub_decode. A public key supplied
// beside the private one is refused.
int dsa_priv_decode(EVP_PKEY* out, CBS*, CBS* params, CBS* key, CBS* pubkey) {
    if (pubkey != nullptr) {
        put(evp_reason::decode_error);
        return 0;
    }
    DSA* dsa = DSA_parse_parameters(params);
    if (dsa == nullptr || CBS_len(params) != 0) {
        put(evp_reason::decode_error);
        DSA_free(dsa);
        return 0;
    }
    dsa->priv_key = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    bool ok = dsa->priv_key != nullptr && ctx != nullptr;
    // dsa_check_key must pass before the exponentiation below, so that numbers it rejects do not
    // reach that arithmetic. A failed allocation skips this block and is not reported as a
    // decoding error.
    if (ok &&
        (!BN_parse_asn1_unsigned(key, dsa->priv_key) || CBS_len(key) != 0 || !dsa_check_key(dsa))) {
        put(evp_reason::decode_error);
        ok = false;
    }
    // y = g^x mod p; x is secret.
    ok = ok && (dsa->pub_key = BN_new()) != nullptr &&
         BN_MONT_CTX_set_locked(&dsa->mont_p, &dsa->mont_lock, dsa->p, ctx) &&
         BN_mod_exp_mont_consttime(dsa->pub_key, dsa->g, dsa->priv_key, dsa->p, ctx, dsa->mont_p);
    // Success and failure both come through here, so ctx is released once; the numbers already
    // stored in dsa go with it if it is freed.
    BN_CTX_free(ctx);
    if (!ok) {
        DSA_free(dsa);
        return 0;
    }
    EVP_PKEY_assign_DSA(out, dsa);
    return 1;
}

// Writes version 0, the algorithm with its parameters, and x as an INTEGER inside an OCTET STRING:
// x = 5 gives 04 03 02 01 05. y is left out because dsa_priv_decode works it out again.
int dsa_priv_encode(CBB* out, const EVP_PKEY* pkey) {
    const DSA* dsa = dsa_of(pkey);
    if (dsa == nullptr || dsa->priv_key == nullptr) {
        put(evp_reason::missing_parameters);
        return 0;
    }
    CBB info, algorithm, oid, octets;
    if (!CBB_add_asn1(out, &info, CBS_ASN1_SEQUENCE) || !CBB_add_asn1_uint64(&info, 0) ||
        !CBB_add_asn1(&info, &algorithm, CBS_ASN1_SEQUENCE) ||
        !CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) ||
        !CBB_add_bytes(&oid, dsa_asn1_meth.oid, dsa_asn1_meth.oid_len) ||
        !DSA_marshal_parameters(&algorithm, dsa) ||
        !CBB_add_asn1(&info, &octets, CBS_ASN1_OCTETSTRING) ||
        !BN_marshal_asn1(&octets, dsa->priv_key) || !CBB_flush(out)) {
        put(evp_reason::encode_error);
        return 0;
    }
    return 1;
}

// Returns 1 for equal y values and 0 otherwise, including when a key or its y is absent. The
// parameters are not looked at; dsa_cmp_parameters does that.
int dsa_pub_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
    const DSA* x = dsa_of(a);
    const DSA* y = dsa_of(b);
    if (x == nullptr || y == nullptr || x->pub_key == nullptr || y->pub_key == nullptr) return 0;
    return BN_cmp(x->pub_key, y->pub_key) == 0;
}

int int_dsa_size(const EVP_PKEY* pkey) {
    return dsa_of(pkey) != nullptr ? DSA_size(dsa_of(pkey)) : 0;
}

// The key's strength figure is the length of p, so a 2048-bit p gives 2048; a key without p gives
// 0.
int dsa_bits(const EVP_PKEY* pkey) {
    const DSA* dsa = dsa_of(pkey);
    return dsa != nullptr && dsa->p != nullptr ? static_cast<int>(BN_num_bits(dsa->p)) : 0;
}

int dsa_missing_parameters(const EVP_PKEY* pkey) {
    const DSA* dsa = dsa_of(pkey);
    return dsa == nullptr || dsa->p == nullptr || dsa->q == nullptr || dsa->g == nullptr;
}

// Duplicates first and frees second, so a failed BN_dup leaves the old number in place. The
// destination owns its copy and shares no BIGNUM with the source.
bool replace_copy(BIGNUM** to, const BIGNUM* from) {
    BIGNUM* copy = BN_dup(from);
    if (copy == nullptr) return false;
    BN_free(*to);
    *to = copy;
    return true;
}

// A destination without a DSA gets an empty one first; from must already hold a DSA with its
// parameters. Copying stops at the first failure, with the earlier numbers already replaced.
int dsa_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from) {
    if (to->pkey == nullptr && (to->pkey = DSA_new()) == nullptr) return 0;
    DSA* dst = dsa_of(to);
    const DSA* src = dsa_of(from);
    return replace_copy(&dst->p, src->p) && replace_copy(&dst->q, src->q) &&
           replace_copy(&dst->g, src->g);
}

int dsa_cmp_parameters(const EVP_PKEY* a, const EVP_PKEY* b) {
    const DSA* x = dsa_of(a);
    const DSA* y = dsa_of(b);
    // This test also rejects a null DSA, so x and y can be dereferenced below. Missing parameters
    // count as different.
    if (dsa_missing_parameters(a) || dsa_missing_parameters(b)) return 0;
    return BN_cmp(x->p, y->p) == 0 && BN_cmp(x->q, y->q) == 0 && BN_cmp(x->g, y->g) == 0;
}

void int_dsa_free(EVP_PKEY* pkey) {
    DSA_free(dsa_of(pkey));
    pkey->pkey = nullptr;
}

}  // namespace

// The initializer is positional, so entries must follow the field order of the struct and the run
// of null entries must keep its length. The 7 is the number of identifier bytes, which the
// encoders pass to CBB_add_bytes.
const EVP_PKEY_ASN1_METHOD dsa_asn1_meth = {
    EVP_PKEY_DSA,
    {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01},
    7,
    "DSA",
    "OpenSSL DSA method",
    dsa_pub_decode,
    dsa_pub_encode,
    dsa_pub_cmp,
    dsa_priv_decode,
    dsa_priv_encode,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    int_dsa_size,
    dsa_bits,
    dsa_missing_parameters,
    dsa_copy_parameters,
    dsa_cmp_parameters,
    int_dsa_free,
};

// Takes over the caller's reference, which int_dsa_free later releases. A null dsa still switches
// the method and leaves the key empty, but the result is 0.
int EVP_PKEY_assign_DSA(EVP_PKEY* pkey, DSA* dsa) {
    evp_pkey_set_method(pkey, &dsa_asn1_meth);
    pkey->pkey = dsa;
    return dsa != nullptr;
}

}  // namespace qelvo_lc
