// GHASH and the GCM engine over a 128-bit block function.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelvo_lc/cipher/aes.hpp"

namespace qelvo_lc {

struct u128 {
    uint64_t hi;
    uint64_t lo;
};

using gmult_func = void (*)(uint8_t Xi[16], const u128 Htable[16]);
using ghash_func = void (*)(uint8_t Xi[16], const u128 Htable[16], const uint8_t* inp, size_t len);

struct GCM128_KEY {
    u128 Htable[16];
    gmult_func gmult;
    ghash_func ghash;
    BLOCK128_FN block;
    unsigned use_hw_gcm_crypt : 1;
};

struct alignas(16) GCM128_CONTEXT {
    uint8_t Yi[16];   // counter block
    uint8_t EKi[16];  // keystream block
    uint8_t EK0[16];  // tag mask
    uint64_t len_aad;
    uint64_t len_msg;
    uint8_t Xi[16];  // hash accumulator
    alignas(16) GCM128_KEY gcm_key;
    unsigned mres;  // message partial count, 0..16 (16: a whole block's multiplication owed)
    unsigned ares;  // AAD partial count, 0..15
};

void CRYPTO_gcm128_init_key(GCM128_KEY* gcm_key, const AES_KEY_SCHEDULE* key, BLOCK128_FN block,
                            int block_is_hwaes);
void CRYPTO_ghash_init(gmult_func* out_mult, ghash_func* out_hash, u128 out_table[16],
                       int* out_is_avx, const uint8_t gcm_key[16]);
int crypto_gcm_clmul_enabled();
int crypto_gcm_avx512_enabled();

void CRYPTO_gcm128_setiv(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* key, const uint8_t* iv,
                         size_t iv_len);
int CRYPTO_gcm128_aad(GCM128_CONTEXT* ctx, const uint8_t* aad, size_t len);
int CRYPTO_gcm128_encrypt(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* key, const uint8_t* in,
                          uint8_t* out, size_t len);
int CRYPTO_gcm128_decrypt(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* key, const uint8_t* in,
                          uint8_t* out, size_t len);
int CRYPTO_gcm128_encrypt_ctr32(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* key, const uint8_t* in,
                                uint8_t* out, size_t len, CTR32_FN stream);
int CRYPTO_gcm128_decrypt_ctr32(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* key, const uint8_t* in,
                                uint8_t* out, size_t len, CTR32_FN stream);
int CRYPTO_gcm128_finish(GCM128_CONTEXT* ctx, const uint8_t* tag, size_t len);
void CRYPTO_gcm128_tag(GCM128_CONTEXT* ctx, uint8_t* tag, size_t len);

// GHASH implementations; each initialiser takes H as (high, low) 64-bit halves.
void gcm_init_nohw(u128 Htable[16], const uint64_t H[2]);
void gcm_gmult_nohw(uint8_t Xi[16], const u128 Htable[16]);
void gcm_ghash_nohw(uint8_t Xi[16], const u128 Htable[16], const uint8_t* inp, size_t len);
void gcm_init_ssse3(u128 Htable[16], const uint64_t H[2]);
void gcm_gmult_ssse3(uint8_t Xi[16], const u128 Htable[16]);
void gcm_ghash_ssse3(uint8_t Xi[16], const u128 Htable[16], const uint8_t* inp, size_t len);
void gcm_init_clmul(u128 Htable[16], const uint64_t H[2]);
void gcm_gmult_clmul(uint8_t Xi[16], const u128 Htable[16]);
void gcm_ghash_clmul(uint8_t Xi[16], const u128 Htable[16], const uint8_t* inp, size_t len);
void gcm_init_avx(u128 Htable[16], const uint64_t H[2]);
void gcm_gmult_avx(uint8_t Xi[16], const u128 Htable[16]);
void gcm_ghash_avx(uint8_t Xi[16], const u128 Htable[16], const uint8_t* inp, size_t len);

// The 512-bit vector family (AVX-512, VAES, VPCLMULQDQ). Its key table holds H^16 .. H^1 (each
// divided by x), its counter block the last counter used, byte-reversed; a pending partial-block
// count of 16 is a whole block whose multiplication by H is still owed.
void gcm_init_avx512(u128 Htable[16], const uint64_t H[2]);
void gcm_gmult_avx512(uint8_t Xi[16], const u128 Htable[16]);
void gcm_ghash_avx512(uint8_t Xi[16], const u128 Htable[16], const uint8_t* inp, size_t len);
struct GCM128_CONTEXT;
void gcm_setiv_avx512(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, const uint8_t* iv,
                      size_t iv_len);
void aes_gcm_encrypt_avx512(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, unsigned* pblocklen,
                            const uint8_t* in, size_t len, uint8_t* out);
void aes_gcm_decrypt_avx512(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, unsigned* pblocklen,
                            const uint8_t* in, size_t len, uint8_t* out);

// Counter mode and GHASH in one pass (AES-NI schedule, AVX key table). Results: bytes done.
size_t aesni_gcm_encrypt(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key,
                         uint8_t ivec[16], const u128 Htable[16], uint8_t Xi[16]);
size_t aesni_gcm_decrypt(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key,
                         uint8_t ivec[16], const u128 Htable[16], uint8_t Xi[16]);

// AES-GCM cipher-context data.
struct EVP_AES_GCM_CTX {
    GCM128_CONTEXT gcm;
    AES_KEY_SCHEDULE ks;
    int key_set;
    int iv_set;
    uint8_t* iv;
    int ivlen;
    int taglen;
    int iv_gen;
    CTR32_FN ctr;
};
inline constexpr size_t EVP_AES_GCM_CTX_PADDING = 8;

EVP_AES_GCM_CTX* aes_gcm_from_cipher_ctx(EVP_CIPHER_CTX* ctx);
int aes_gcm_init_key(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* iv, int enc);
void aes_gcm_cleanup(EVP_CIPHER_CTX* ctx);

}  // namespace qelvo_lc
