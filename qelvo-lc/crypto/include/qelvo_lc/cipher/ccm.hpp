// AES-CCM core and cipher-context data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelvo_lc/cipher/aes.hpp"

namespace qelvo_lc {

// CCM authenticates with a chained block cipher, which needs one call per block, and encrypts in
// counter mode, where blocks can run in bulk; hence two functions over one encryption schedule.
struct CCM128_PARAMS {
    BLOCK128_FN block;
    CTR32_FN ctr;
    unsigned M;  // tag length
    unsigned L;  // length-field size
};

// The first byte of B0 encodes both sizes along with an AAD bit of 64: M = 16 and L = 3 without
// AAD give 8 * 7 + 2 = 58.
struct CCM128_MSG_STATE {
    uint8_t nonce[16];  // B0, then the counter-block template
    uint8_t cmac[16];
};

// Must come first for a message. The total length goes into B0, so it has to be known before any
// data is processed.
int ccm128_init_state(const CCM128_PARAMS* params, CCM128_MSG_STATE* state,
                      const AES_KEY_SCHEDULE* key, const uint8_t* nonce, size_t nonce_len,
                      const uint8_t* aad, size_t aad_len, size_t plaintext_len);
int ccm128_compute_mac(const CCM128_PARAMS* params, CCM128_MSG_STATE* state,
                       const AES_KEY_SCHEDULE* key, uint8_t* out_tag, size_t tag_len,
                       const uint8_t* in, size_t len);
void ccm128_encrypt(const CCM128_PARAMS* params, CCM128_MSG_STATE* state,
                    const AES_KEY_SCHEDULE* key, uint8_t* out, const uint8_t* in, size_t len);

struct CIPHER_AES_CCM_CTX {
    AES_KEY_SCHEDULE ks;
    CCM128_PARAMS params;
    CCM128_MSG_STATE msg;
    uint8_t key_set;
    uint8_t iv_set;
    unsigned L;
    unsigned M;
    // The nonce takes 15 - L bytes, so the smallest L, 2, sets the maximum of 13.
    uint8_t nonce[13];
};
inline constexpr size_t CIPHER_AES_CCM_CTX_PADDING = 8;

CIPHER_AES_CCM_CTX* aes_ccm_from_cipher_ctx(EVP_CIPHER_CTX* ctx);
int cipher_aes_ccm_init(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* iv, int enc);

}  // namespace qelvo_lc
