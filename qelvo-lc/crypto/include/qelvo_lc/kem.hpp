// Key-encapsulation mechanisms in the generic key layer: one parameter-set record per KEM with
// its operations, the KEM key a key object of type KEM holds, and the key-operation method.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelvo_lc/evp.hpp"

namespace qelvo_lc {

inline constexpr int EVP_PKEY_KEM_TYPE = 970;
inline constexpr int NID_KYBER512_R3 = 972;
inline constexpr int NID_KYBER768_R3 = 973;
inline constexpr int NID_KYBER1024_R3 = 974;
inline constexpr int NID_MLKEM512 = 988;
inline constexpr int NID_MLKEM768 = 989;
inline constexpr int NID_MLKEM1024 = 990;

// Each operation returns 1 or 0; the buffers have exactly the lengths of the set's KEM record.
struct KEM_METHOD {
    int (*keygen_deterministic)(uint8_t* public_key, uint8_t* secret_key, const uint8_t* seed);
    int (*keygen)(uint8_t* public_key, uint8_t* secret_key);
    int (*encaps_deterministic)(uint8_t* ciphertext, uint8_t* shared_secret,
                                const uint8_t* public_key, const uint8_t* seed);
    int (*encaps)(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key);
    int (*decaps)(uint8_t* shared_secret, const uint8_t* ciphertext, const uint8_t* secret_key);
};

struct KEM {
    int nid;
    const uint8_t* oid;
    uint8_t oid_len;
    const char* display_name;
    std::size_t public_key_len;
    std::size_t secret_key_len;
    std::size_t ciphertext_len;
    std::size_t shared_secret_len;
    std::size_t keygen_seed_len;
    std::size_t encaps_seed_len;
    const KEM_METHOD* method;
};

// A generated key holds both buffers, a key made from a raw public key only the public one.
struct KEM_KEY {
    const KEM* kem;
    uint8_t* public_key;
    uint8_t* secret_key;
};

const KEM* KEM_find_kem_by_nid(int nid);
const KEM* get_legacy_kem_kyber512_r3();
const KEM* get_legacy_kem_kyber768_r3();
const KEM* get_legacy_kem_kyber1024_r3();

KEM_KEY* KEM_KEY_new();
int KEM_KEY_init(KEM_KEY* key, const KEM* kem);
void KEM_KEY_free(KEM_KEY* key);
const KEM* KEM_KEY_get0_kem(const KEM_KEY* key);
int KEM_KEY_set_raw_public_key(KEM_KEY* key, const uint8_t* in);

// Chooses the parameter set of a key-generation context (one made for the key type alone).
int EVP_PKEY_CTX_kem_set_params(EVP_PKEY_CTX* ctx, int nid);
EVP_PKEY* EVP_PKEY_kem_new_raw_public_key(int nid, const uint8_t* in, std::size_t len);

const EVP_PKEY_METHOD* EVP_PKEY_kem_pkey_meth();
extern const EVP_PKEY_ASN1_METHOD kem_asn1_meth;

}  // namespace qelvo_lc
