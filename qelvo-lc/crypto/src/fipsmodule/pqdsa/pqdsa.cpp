// The ML-DSA algorithm records and the algorithm keys of ML-DSA key objects.
#include <cstring>

#include "qelvo_lc/err.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/ml_dsa.hpp"
#include "qelvo_lc/pqdsa.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

namespace {

constexpr const char kFile[] = "crypto/fipsmodule/pqdsa/pqdsa";
// Reported as the error location by EVP_PKEY_pqdsa_set_params, while the raw key setters report
// kFile.
constexpr const char kPqdsaMethodFile[] = "crypto/fipsmodule/evp/p_pqdsa";

// 2.16.840.1.101.3.4.3.17, .18 and .19.
const uint8_t kOIDMLDSA44[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x11};
// Content bytes only, without a DER tag or length. The first byte joins two arcs, 2 * 40 + 16 =
// 0x60, and 840 takes two bytes, 0x86 0x48, as 6 * 128 + 72.
const uint8_t kOIDMLDSA65[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12};
const uint8_t kOIDMLDSA87[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x13};

// Drops the three buffers but keeps the key record and its dsa field. Clearing the pointers lets
// PQDSA_KEY_init or PQDSA_KEY_free run on the same key afterwards without freeing a buffer twice.
void release_buffers(PQDSA_KEY* key) {
    OPENSSL_free(key->public_key);
    OPENSSL_free(key->private_key);
    OPENSSL_free(key->seed);
    key->public_key = nullptr;
    key->private_key = nullptr;
    key->seed = nullptr;
}

// Defines, for one parameter set, a method table and an algorithm record, each with its own
// once-guard. The record's initialiser first runs the method table's guard and then stores the
// table's address, so a record obtained through PQDSA_find_dsa_by_nid has its function pointers
// filled in. N is pasted into the function names and SIZE_PREFIX into the size constants.
#define QELVO_LC_PQDSA_SET(N, SIZE_PREFIX)                                        \
    PQDSA_METHOD sig_ml_dsa_##N##_method;                                         \
    CRYPTO_once_t sig_ml_dsa_##N##_method_once = QELVO_LC_ONCE_INIT;              \
    void sig_ml_dsa_##N##_method_init() {                                         \
        sig_ml_dsa_##N##_method.keypair = ml_dsa_##N##_keypair;                   \
        sig_ml_dsa_##N##_method.keypair_internal = ml_dsa_##N##_keypair_internal; \
        sig_ml_dsa_##N##_method.sign = ml_dsa_##N##_sign;                         \
        sig_ml_dsa_##N##_method.extmu_sign = ml_dsa_extmu_##N##_sign;             \
        sig_ml_dsa_##N##_method.verify = ml_dsa_##N##_verify;                     \
        sig_ml_dsa_##N##_method.extmu_verify = ml_dsa_extmu_##N##_verify;         \
        sig_ml_dsa_##N##_method.pack_pk_from_sk = ml_dsa_##N##_pack_pk_from_sk;   \
    }                                                                             \
    PQDSA sig_ml_dsa_##N;                                                         \
    CRYPTO_once_t sig_ml_dsa_##N##_once = QELVO_LC_ONCE_INIT;                     \
    void sig_ml_dsa_##N##_init() {                                                \
        sig_ml_dsa_##N.oid = kOIDMLDSA##N;                                        \
        sig_ml_dsa_##N.nid = NID_MLDSA##N;                                        \
        sig_ml_dsa_##N.display_name = "MLDSA" #N;                                 \
        sig_ml_dsa_##N.public_key_len = SIZE_PREFIX##_PUBLIC_KEY_BYTES;           \
        sig_ml_dsa_##N.private_key_len = SIZE_PREFIX##_SECRET_KEY_BYTES;          \
        sig_ml_dsa_##N.signature_len = SIZE_PREFIX##_SIGNATURE_BYTES;             \
        sig_ml_dsa_##N.keygen_seed_len = ML_DSA_SEED_BYTES;                       \
        sig_ml_dsa_##N.oid_len = sizeof kOIDMLDSA##N;                             \
        sig_ml_dsa_##N.sign_seed_len = ML_DSA_RND_BYTES;                          \
        CRYPTO_once(&sig_ml_dsa_##N##_method_once, sig_ml_dsa_##N##_method_init); \
        sig_ml_dsa_##N.method = &sig_ml_dsa_##N##_method;                         \
    }
// A further parameter set needs its OID array, a line here, a case in PQDSA_find_dsa_by_nid and a
// place in the range test of PQDSA_find_asn1_by_nid.
QELVO_LC_PQDSA_SET(44, ML_DSA_44)
QELVO_LC_PQDSA_SET(65, ML_DSA_65)
QELVO_LC_PQDSA_SET(87, ML_DSA_87)
#undef QELVO_LC_PQDSA_SET

}  // namespace

// Fills the record on first use, under its once-guard, and returns a pointer to static storage
// that callers must not free. An unknown nid gives null without queueing an error;
// EVP_PKEY_pqdsa_set_params adds its own.
const PQDSA* PQDSA_find_dsa_by_nid(int nid) {
    switch (nid) {
        case NID_MLDSA44:
            CRYPTO_once(&sig_ml_dsa_44_once, sig_ml_dsa_44_init);
            return &sig_ml_dsa_44;
        case NID_MLDSA65:
            CRYPTO_once(&sig_ml_dsa_65_once, sig_ml_dsa_65_init);
            return &sig_ml_dsa_65;
        case NID_MLDSA87:
            CRYPTO_once(&sig_ml_dsa_87_once, sig_ml_dsa_87_init);
            return &sig_ml_dsa_87;
        default:
            return nullptr;
    }
}

const EVP_PKEY_ASN1_METHOD* PQDSA_find_asn1_by_nid(int nid) {
    // The range test relies on the three NIDs being consecutive. The parameter sets share one
    // ASN.1 method.
    return nid >= NID_MLDSA44 && nid <= NID_MLDSA87 ? &pqdsa_asn1_meth : nullptr;
}

int EVP_PKEY_pqdsa_set_params(EVP_PKEY* pkey, int nid) {
    // Looked up before pkey is touched, so an unsupported nid leaves pkey as it was.
    const PQDSA* dsa = PQDSA_find_dsa_by_nid(nid);
    if (dsa == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::unsupported_algorithm, kPqdsaMethodFile);
        return 0;
    }
    evp_pkey_set_method(pkey, &pqdsa_asn1_meth);
    PQDSA_KEY* key = PQDSA_KEY_new();
    if (key == nullptr) return 0;
    // The key now knows its algorithm but has no key material. The raw setters below need this
    // field for their length checks, so it has to be set before they are called.
    key->dsa = dsa;
    pkey->pkey = key;
    return 1;
}

PQDSA_KEY* PQDSA_KEY_new() {
    // Zeroed memory makes the buffer pointers null, which release_buffers depends on when
    // PQDSA_KEY_init or PQDSA_KEY_free meets a key that was never filled.
    return static_cast<PQDSA_KEY*>(OPENSSL_zalloc(sizeof(PQDSA_KEY)));
}

// Gives the key buffers of the sizes dsa prescribes, replacing earlier ones. Their contents are
// uninitialised until the caller writes them. The key must come from PQDSA_KEY_new or an earlier
// init, because its old pointers are freed here.
int PQDSA_KEY_init(PQDSA_KEY* key, const PQDSA* dsa) {
    if (key == nullptr || dsa == nullptr) return 0;
    key->dsa = nullptr;
    release_buffers(key);
    key->dsa = dsa;
    key->public_key = static_cast<uint8_t*>(OPENSSL_malloc(dsa->public_key_len));
    key->private_key = static_cast<uint8_t*>(OPENSSL_malloc(dsa->private_key_len));
    key->seed = static_cast<uint8_t*>(OPENSSL_malloc(dsa->keygen_seed_len));
    // One check covers the three allocations. On failure those that succeeded are released and dsa
    // is cleared, so the key is left empty, not half built.
    if (key->public_key == nullptr || key->private_key == nullptr || key->seed == nullptr) {
        key->dsa = nullptr;
        release_buffers(key);
        return 0;
    }
    return 1;
}

void PQDSA_KEY_free(PQDSA_KEY* key) {
    if (key == nullptr) return;
    key->dsa = nullptr;
    release_buffers(key);
    OPENSSL_free(key);
}

// The returned record is borrowed static data. It is null for a new key and after a failed
// PQDSA_KEY_init; key itself must not be null.
const PQDSA* PQDSA_KEY_get0_dsa(const PQDSA_KEY* key) {
    return key->dsa;
}

int PQDSA_KEY_set_raw_public_key(PQDSA_KEY* key, CBS* public_key) {
    if (CBS_len(public_key) != key->dsa->public_key_len) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::invalid_buffer_size, kFile);
        return 0;
    }
    // The key gets its own copy, so the caller's bytes may go away afterwards. The CBS is read
    // without being advanced.
    key->public_key =
        static_cast<uint8_t*>(OPENSSL_memdup(CBS_data(public_key), CBS_len(public_key)));
    return key->public_key != nullptr;
}

// Imports an expanded private key and derives the public key from it, so the caller need not
// supply one. The seed cannot be recovered from this form and is left untouched.
int PQDSA_KEY_set_raw_private_key(PQDSA_KEY* key, CBS* private_key) {
    if (CBS_len(private_key) != key->dsa->private_key_len) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::invalid_buffer_size, kFile);
        return 0;
    }
    key->private_key =
        static_cast<uint8_t*>(OPENSSL_memdup(CBS_data(private_key), CBS_len(private_key)));
    if (key->private_key == nullptr) return 0;
    auto* public_key = static_cast<uint8_t*>(OPENSSL_malloc(key->dsa->public_key_len));
    if (public_key == nullptr) return 0;
    if (!key->dsa->method->pack_pk_from_sk(public_key, key->private_key)) {
        // The private key's parts do not agree with each other.
        OPENSSL_free(public_key);
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, kFile);
        return 0;
    }
    // Stored only after pack_pk_from_sk has accepted the private key, so a rejected one does not
    // set a public key.
    key->public_key = public_key;
    return 1;
}

// Expands the seed into both halves of the key pair and keeps a copy of the seed. The work happens
// in local buffers, so a failure leaves the key's fields unchanged.
int PQDSA_KEY_set_raw_keypair_from_seed(PQDSA_KEY* key, CBS* seed) {
    const PQDSA* dsa = key->dsa;
    if (CBS_len(seed) != dsa->keygen_seed_len) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::invalid_buffer_size, kFile);
        return 0;
    }
    auto* public_key = static_cast<uint8_t*>(OPENSSL_malloc(dsa->public_key_len));
    auto* private_key =
        public_key ? static_cast<uint8_t*>(OPENSSL_malloc(dsa->private_key_len)) : nullptr;
    auto* seed_copy =
        private_key ? static_cast<uint8_t*>(OPENSSL_malloc(dsa->keygen_seed_len)) : nullptr;
    // Each allocation is attempted only if the one before succeeded, so a null seed_copy stands
    // for a failure of any of the three.
    if (seed_copy == nullptr) {
        OPENSSL_free(public_key);
        OPENSSL_free(private_key);
        return 0;
    }
    // Key generation has to come first: it reads the seed through CBS_data, and CBS_copy_bytes
    // then advances the CBS past it. If generation fails, the seed is not consumed.
    if (!dsa->method->keypair_internal(public_key, private_key, CBS_data(seed)) ||
        !CBS_copy_bytes(seed, seed_copy, dsa->keygen_seed_len)) {
        OPENSSL_free(public_key);
        OPENSSL_free(private_key);
        OPENSSL_free(seed_copy);
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::decode_error, kFile);
        return 0;
    }
    // Ownership of the three buffers passes to the key; PQDSA_KEY_free releases them.
    key->public_key = public_key;
    key->private_key = private_key;
    key->seed = seed_copy;
    return 1;
}

}  // namespace qelvo_lc
