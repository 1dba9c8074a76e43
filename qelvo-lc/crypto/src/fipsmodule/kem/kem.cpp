// The KEM parameter-set records and the algorithm keys of KEM key objects.
#include <cstring>

#include "fipsmodule/ml_kem/ml_kem_internal.hpp"
#include "qelvo_lc/kem.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/ml_kem.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

namespace {

// 2.16.840.1.101.3.4.4.1, .2 and .3.
const uint8_t kOIDMLKEM512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x01};
// The three ML-KEM identifiers differ only in their last byte. Each record stores a pointer to its
// array and takes the length by sizeof, 9 bytes here, so the arrays must remain arrays with static
// lifetime.
const uint8_t kOIDMLKEM768[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x02};
const uint8_t kOIDMLKEM1024[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x03};

// The display names end in one blank, as the records have always carried them.
#define QELVO_LC_MLKEM_SET(N, SIZE_PREFIX)                                                \
    KEM_METHOD kem_ml_kem_##N##_method;                                                   \
    CRYPTO_once_t kem_ml_kem_##N##_method_once = QELVO_LC_ONCE_INIT;                      \
    void kem_ml_kem_##N##_method_init() {                                                 \
        kem_ml_kem_##N##_method.keygen_deterministic = ml_kem_##N##_keygen_deterministic; \
        kem_ml_kem_##N##_method.keygen = ml_kem_##N##_keygen;                             \
        kem_ml_kem_##N##_method.encaps_deterministic = ml_kem_##N##_encaps_deterministic; \
        kem_ml_kem_##N##_method.encaps = ml_kem_##N##_encaps;                             \
        kem_ml_kem_##N##_method.decaps = ml_kem_##N##_decaps;                             \
    }                                                                                     \
    KEM KEM_ml_kem_##N;                                                                   \
    CRYPTO_once_t KEM_ml_kem_##N##_once = QELVO_LC_ONCE_INIT;                             \
    void KEM_ml_kem_##N##_init() {                                                        \
        KEM_ml_kem_##N.nid = NID_MLKEM##N;                                                \
        KEM_ml_kem_##N.oid = kOIDMLKEM##N;                                                \
        KEM_ml_kem_##N.oid_len = sizeof kOIDMLKEM##N;                                     \
        KEM_ml_kem_##N.display_name = "MLKEM" #N " ";                                     \
        KEM_ml_kem_##N.public_key_len = SIZE_PREFIX##_PUBLIC_KEY_BYTES;                   \
        KEM_ml_kem_##N.secret_key_len = SIZE_PREFIX##_SECRET_KEY_BYTES;                   \
        KEM_ml_kem_##N.ciphertext_len = SIZE_PREFIX##_CIPHERTEXT_BYTES;                   \
        KEM_ml_kem_##N.shared_secret_len = MLKEM_SHARED_SECRET_BYTES;                     \
        KEM_ml_kem_##N.keygen_seed_len = MLKEM_KEYGEN_SEED_BYTES;                         \
        KEM_ml_kem_##N.encaps_seed_len = MLKEM_ENCAPS_SEED_BYTES;                         \
        CRYPTO_once(&kem_ml_kem_##N##_method_once, kem_ml_kem_##N##_method_init);         \
        KEM_ml_kem_##N.method = &kem_ml_kem_##N##_method;                                 \
    }
// Each use creates a method table, a parameter record and a once guard for both. The record's init
// function runs the method table's guard before storing the pointer to it, so a record that has
// been initialised never refers to an empty table. Nothing is filled in until a lookup asks for
// that set.
QELVO_LC_MLKEM_SET(512, MLKEM512)
QELVO_LC_MLKEM_SET(768, MLKEM768)
QELVO_LC_MLKEM_SET(1024, MLKEM1024)
#undef QELVO_LC_MLKEM_SET

// Round 3 Kyber carries no registered object identifier: four 0xFF bytes stand in.
const uint8_t kOIDKyberR3[] = {0xFF, 0xFF, 0xFF, 0xFF};

// Same layout as the ML-KEM macro, with the Kyber functions and names pasted in. All three sets
// share one placeholder identifier, so the nid, not the oid, is what tells these records apart.
#define QELVO_LC_KYBER_SET(N, SIZE_PREFIX)                                                  \
    KEM_METHOD kem_kyber##N##_r3_method;                                                    \
    CRYPTO_once_t kem_kyber##N##_r3_method_once = QELVO_LC_ONCE_INIT;                       \
    void kem_kyber##N##_r3_method_init() {                                                  \
        kem_kyber##N##_r3_method.keygen_deterministic = kyber##N##_r3_keygen_deterministic; \
        kem_kyber##N##_r3_method.keygen = kyber##N##_r3_keygen;                             \
        kem_kyber##N##_r3_method.encaps_deterministic = kyber##N##_r3_encaps_deterministic; \
        kem_kyber##N##_r3_method.encaps = kyber##N##_r3_encaps;                             \
        kem_kyber##N##_r3_method.decaps = kyber##N##_r3_decaps;                             \
    }                                                                                       \
    KEM KEM_kyber##N##_r3;                                                                  \
    CRYPTO_once_t KEM_kyber##N##_r3_once = QELVO_LC_ONCE_INIT;                              \
    void KEM_kyber##N##_r3_init() {                                                         \
        KEM_kyber##N##_r3.nid = NID_KYBER##N##_R3;                                          \
        KEM_kyber##N##_r3.oid = kOIDKyberR3;                                                \
        KEM_kyber##N##_r3.oid_len = sizeof kOIDKyberR3;                                     \
        KEM_kyber##N##_r3.display_name = "Kyber" #N " Round-3";                             \
        KEM_kyber##N##_r3.public_key_len = SIZE_PREFIX##_PUBLIC_KEY_BYTES;                  \
        KEM_kyber##N##_r3.secret_key_len = SIZE_PREFIX##_SECRET_KEY_BYTES;                  \
        KEM_kyber##N##_r3.ciphertext_len = SIZE_PREFIX##_CIPHERTEXT_BYTES;                  \
        KEM_kyber##N##_r3.shared_secret_len = MLKEM_SHARED_SECRET_BYTES;                    \
        KEM_kyber##N##_r3.keygen_seed_len = MLKEM_KEYGEN_SEED_BYTES;                        \
        KEM_kyber##N##_r3.encaps_seed_len = MLKEM_ENCAPS_SEED_BYTES;                        \
        CRYPTO_once(&kem_kyber##N##_r3_method_once, kem_kyber##N##_r3_method_init);         \
        KEM_kyber##N##_r3.method = &kem_kyber##N##_r3_method;                               \
    }
// The ML-KEM size constants are passed on purpose: Round 3 Kyber has the same public key, secret
// key and ciphertext lengths as ML-KEM at each level. Only the operations, nid, oid and display
// name differ between the two families.
QELVO_LC_KYBER_SET(512, MLKEM512)
QELVO_LC_KYBER_SET(768, MLKEM768)
QELVO_LC_KYBER_SET(1024, MLKEM1024)
#undef QELVO_LC_KYBER_SET

void release_buffers(KEM_KEY* key) {
    // Both pointers are reset after freeing, so calling this again on the same key does nothing
    // harmful and a later KEM_KEY_init can start from a known state. The kem field is left to the
    // callers, which clear it themselves.
    OPENSSL_free(key->public_key);
    OPENSSL_free(key->secret_key);
    key->public_key = nullptr;
    key->secret_key = nullptr;
}

}  // namespace

// Fills the record on first use and returns its address, which stays the same for the life of the
// process. The caller borrows the record and must not free it. The two functions below work the
// same way for their own sets.
const KEM* get_legacy_kem_kyber512_r3() {
    CRYPTO_once(&KEM_kyber512_r3_once, KEM_kyber512_r3_init);
    return &KEM_kyber512_r3;
}
const KEM* get_legacy_kem_kyber768_r3() {
    CRYPTO_once(&KEM_kyber768_r3_once, KEM_kyber768_r3_init);
    return &KEM_kyber768_r3;
}
const KEM* get_legacy_kem_kyber1024_r3() {
    CRYPTO_once(&KEM_kyber1024_r3_once, KEM_kyber1024_r3_init);
    return &KEM_kyber1024_r3;
}

// Maps a nid to its shared parameter record, initialising just the set that was asked for. An
// unknown nid gives null without queuing an error, so callers have to check the result.
const KEM* KEM_find_kem_by_nid(int nid) {
    switch (nid) {
        case NID_MLKEM512:
            CRYPTO_once(&KEM_ml_kem_512_once, KEM_ml_kem_512_init);
            return &KEM_ml_kem_512;
        case NID_MLKEM768:
            CRYPTO_once(&KEM_ml_kem_768_once, KEM_ml_kem_768_init);
            return &KEM_ml_kem_768;
        case NID_MLKEM1024:
            CRYPTO_once(&KEM_ml_kem_1024_once, KEM_ml_kem_1024_init);
            return &KEM_ml_kem_1024;
        // The Kyber cases go through the accessors above, so both ways of reaching a record use
        // the same once guard and return the same pointer.
        case NID_KYBER512_R3:
            return get_legacy_kem_kyber512_r3();
        case NID_KYBER768_R3:
            return get_legacy_kem_kyber768_r3();
        case NID_KYBER1024_R3:
            return get_legacy_kem_kyber1024_r3();
        default:
            return nullptr;
    }
}

// The zeroed object has no parameter set and no buffers, which is the state KEM_KEY_init relies on
// when it releases old buffers. Null means the allocation failed.
KEM_KEY* KEM_KEY_new() {
    return static_cast<KEM_KEY*>(OPENSSL_zalloc(sizeof(KEM_KEY)));
}

// Binds the key to a parameter set and allocates both buffers at the sizes that set prescribes.
// The buffers are not filled here, so their contents mean nothing until key material is written. A
// null argument returns 0 and leaves the key untouched.
int KEM_KEY_init(KEM_KEY* key, const KEM* kem) {
    if (key == nullptr || kem == nullptr) return 0;
    // Dropping the old binding and buffers first lets an already bound key be initialised again
    // without leaking, even when the new set has other sizes.
    key->kem = nullptr;
    release_buffers(key);
    key->kem = kem;
    key->public_key = static_cast<uint8_t*>(OPENSSL_malloc(kem->public_key_len));
    key->secret_key = static_cast<uint8_t*>(OPENSSL_malloc(kem->secret_key_len));
    // One allocation may have succeeded while the other failed, so both are released. The key ends
    // up unbound with null buffers, and the caller still owns the object and has to free it.
    if (key->public_key == nullptr || key->secret_key == nullptr) {
        key->kem = nullptr;
        release_buffers(key);
        return 0;
    }
    return 1;
}

// Releases the buffers and the object itself, and accepts null. The parameter record is shared and
// static, so only the pointer to it is dropped.
void KEM_KEY_free(KEM_KEY* key) {
    if (key == nullptr) return;
    key->kem = nullptr;
    release_buffers(key);
    OPENSSL_free(key);
}

// Returns a borrowed pointer, which is null before KEM_KEY_init has succeeded. The key itself must
// not be null.
const KEM* KEM_KEY_get0_kem(const KEM_KEY* key) {
    return key->kem;
}

// The key must already be bound, because the length comes from its parameter set. No length is
// passed for in, so the caller has to guarantee at least public_key_len readable bytes.
int KEM_KEY_set_raw_public_key(KEM_KEY* key, const uint8_t* in) {
    auto* copy = static_cast<uint8_t*>(OPENSSL_memdup(in, key->kem->public_key_len));
    // The copy is made before anything is freed, so a failed allocation leaves the previous buffer
    // in place.
    if (copy == nullptr) return 0;
    // Only ever applied to a freshly bound key; an earlier copy would otherwise leak.
    OPENSSL_free(key->public_key);
    // The key owns the new copy, and the caller keeps ownership of in. The secret key buffer is
    // not touched.
    key->public_key = copy;
    return 1;
}

}  // namespace qelvo_lc
