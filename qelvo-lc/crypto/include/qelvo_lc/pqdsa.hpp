// Post-quantum signature keys (ML-DSA-44, -65, -87) in the generic key layer: one algorithm record
// per parameter set, the algorithm key a key object holds, and the two method records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelvo_lc/bytestring.hpp"
#include "qelvo_lc/evp.hpp"

namespace qelvo_lc {

inline constexpr int EVP_PKEY_PQDSA_TYPE = 993;
inline constexpr int NID_MLDSA44 = 994;
inline constexpr int NID_MLDSA65 = 995;
inline constexpr int NID_MLDSA87 = 996;

struct PQDSA_METHOD {
    int (*keypair)(uint8_t* public_key, uint8_t* private_key, uint8_t* seed);
    int (*keypair_internal)(uint8_t* public_key, uint8_t* private_key, const uint8_t* seed);
    int (*sign)(const uint8_t* private_key, uint8_t* sig, std::size_t* sig_len,
                const uint8_t* message, std::size_t message_len, const uint8_t* ctx_string,
                std::size_t ctx_string_len);
    int (*extmu_sign)(const uint8_t* private_key, uint8_t* sig, std::size_t* sig_len,
                      const uint8_t* mu, std::size_t mu_len);
    int (*verify)(const uint8_t* public_key, const uint8_t* sig, std::size_t sig_len,
                  const uint8_t* message, std::size_t message_len, const uint8_t* ctx_string,
                  std::size_t ctx_string_len);
    int (*extmu_verify)(const uint8_t* public_key, const uint8_t* sig, std::size_t sig_len,
                        const uint8_t* mu, std::size_t mu_len);
    int (*pack_pk_from_sk)(uint8_t* public_key, const uint8_t* private_key);
};

struct PQDSA {
    int nid;
    const uint8_t* oid;
    uint8_t oid_len;
    const char* display_name;
    std::size_t public_key_len;
    std::size_t private_key_len;
    std::size_t signature_len;
    std::size_t keygen_seed_len;
    std::size_t sign_seed_len;
    const PQDSA_METHOD* method;
};

// Which buffers are set follows how the key was made: generation and seeds give all three, an
// expanded private key no seed, a SubjectPublicKeyInfo the public key only.
struct PQDSA_KEY {
    const PQDSA* dsa;
    uint8_t* public_key;
    uint8_t* private_key;
    uint8_t* seed;
};

const PQDSA* PQDSA_find_dsa_by_nid(int nid);
const EVP_PKEY_ASN1_METHOD* PQDSA_find_asn1_by_nid(int nid);
int EVP_PKEY_pqdsa_set_params(EVP_PKEY* pkey, int nid);

PQDSA_KEY* PQDSA_KEY_new();
int PQDSA_KEY_init(PQDSA_KEY* key, const PQDSA* dsa);
void PQDSA_KEY_free(PQDSA_KEY* key);
const PQDSA* PQDSA_KEY_get0_dsa(const PQDSA_KEY* key);
int PQDSA_KEY_set_raw_public_key(PQDSA_KEY* key, CBS* public_key);
int PQDSA_KEY_set_raw_private_key(PQDSA_KEY* key, CBS* private_key);
int PQDSA_KEY_set_raw_keypair_from_seed(PQDSA_KEY* key, CBS* seed);

const EVP_PKEY_METHOD* EVP_PKEY_pqdsa_pkey_meth();
extern const EVP_PKEY_ASN1_METHOD pqdsa_asn1_meth;

}  // namespace qelvo_lc
