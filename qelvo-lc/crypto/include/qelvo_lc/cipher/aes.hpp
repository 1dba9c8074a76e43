// AES block cipher, its three implementations, and the modes built on them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelvo_lc {

// Expanded key. Plain bytes: callers may copy it. Only valid for the implementation that filled
// it (the rounds encodings differ).
struct alignas(8) AES_KEY_SCHEDULE {
    // Sized for AES-256: 14 rounds need 15 round keys of 4 words, which makes 60. AES-128 needs 11
    // * 4 = 44 and leaves the rest of the array spare.
    uint32_t rd_key[60];
    uint32_t rounds;
};

inline constexpr int AES_ENCRYPT = 1;
inline constexpr int AES_DECRYPT = 0;

using BLOCK128_FN = void (*)(const uint8_t in[16], uint8_t out[16], const AES_KEY_SCHEDULE* key);
using CTR32_FN = void (*)(const uint8_t* in, uint8_t* out, size_t blocks,
                          const AES_KEY_SCHEDULE* key, const uint8_t ivec[16]);
using CBC128_FN = void (*)(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key,
                           uint8_t ivec[16], int enc);

// Public one-block interface; the implementation is chosen on every call.
int AES_set_encrypt_key(const uint8_t* key, unsigned bits, AES_KEY_SCHEDULE* aeskey);
// Decryption needs its own schedule. Counter mode runs the cipher forwards in both directions, so
// it takes an encryption schedule even when decrypting.
int AES_set_decrypt_key(const uint8_t* key, unsigned bits, AES_KEY_SCHEDULE* aeskey);
void AES_encrypt(const uint8_t* in, uint8_t* out, const AES_KEY_SCHEDULE* key);
void AES_decrypt(const uint8_t* in, uint8_t* out, const AES_KEY_SCHEDULE* key);
// Handles a single 16-byte block; enc picks the direction, and the schedule must have been made
// for the same one.
void AES_ecb_encrypt(const uint8_t* in, uint8_t* out, const AES_KEY_SCHEDULE* key, int enc);

// Implementation choice from the capability words.
bool hwaes_capable();
bool vpaes_capable();

// AES-NI.
int aes_hw_set_encrypt_key(const uint8_t* key, unsigned bits, AES_KEY_SCHEDULE* aeskey);
int aes_hw_set_encrypt_key_alt(const uint8_t* key, unsigned bits, AES_KEY_SCHEDULE* aeskey);
int aes_hw_set_decrypt_key(const uint8_t* key, unsigned bits, AES_KEY_SCHEDULE* aeskey);
void aes_hw_encrypt(const uint8_t* in, uint8_t* out, const AES_KEY_SCHEDULE* key);
void aes_hw_decrypt(const uint8_t* in, uint8_t* out, const AES_KEY_SCHEDULE* key);
// ivec is writable, so the chaining block can be carried from one call to the next; len is in
// bytes, unlike the block count of the counter routine below.
void aes_hw_cbc_encrypt(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key,
                        uint8_t ivec[16], int enc);
// ivec is const, so the caller must advance the counter itself. Only its last 32 bits, big-endian,
// are stepped: after 0xffffffff they return to 0 with no carry into the other 12 bytes, so a run
// that crosses this point must be split when a full 128-bit counter is wanted.
void aes_hw_ctr32_encrypt_blocks(const uint8_t* in, uint8_t* out, size_t blocks,
                                 const AES_KEY_SCHEDULE* key, const uint8_t ivec[16]);
void aes_hw_ecb_encrypt(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key,
                        int enc);
// key1 encrypts the data and key2 encrypts iv into the first tweak. Both directions encrypt the
// tweak, so key2 is an encryption schedule for decryption too.
void aes_hw_xts_encrypt(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key1,
                        const AES_KEY_SCHEDULE* key2, const uint8_t iv[16]);
void aes_hw_xts_decrypt(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key1,
                        const AES_KEY_SCHEDULE* key2, const uint8_t iv[16]);

// SSSE3 byte-shuffle implementation.
int vpaes_set_encrypt_key(const uint8_t* key, unsigned bits, AES_KEY_SCHEDULE* aeskey);
int vpaes_set_decrypt_key(const uint8_t* key, unsigned bits, AES_KEY_SCHEDULE* aeskey);
void vpaes_encrypt(const uint8_t* in, uint8_t* out, const AES_KEY_SCHEDULE* key);
void vpaes_decrypt(const uint8_t* in, uint8_t* out, const AES_KEY_SCHEDULE* key);
void vpaes_cbc_encrypt(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key,
                       uint8_t ivec[16], int enc);
void vpaes_ctr32_encrypt_blocks(const uint8_t* in, uint8_t* out, size_t blocks,
                                const AES_KEY_SCHEDULE* key, const uint8_t ivec[16]);

// Portable bitsliced implementation.
int aes_nohw_set_encrypt_key(const uint8_t* key, unsigned bits, AES_KEY_SCHEDULE* aeskey);
int aes_nohw_set_decrypt_key(const uint8_t* key, unsigned bits, AES_KEY_SCHEDULE* aeskey);
void aes_nohw_encrypt(const uint8_t* in, uint8_t* out, const AES_KEY_SCHEDULE* key);
void aes_nohw_decrypt(const uint8_t* in, uint8_t* out, const AES_KEY_SCHEDULE* key);
void aes_nohw_cbc_encrypt(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key,
                          uint8_t ivec[16], int enc);
void aes_nohw_ctr32_encrypt_blocks(const uint8_t* in, uint8_t* out, size_t blocks,
                                   const AES_KEY_SCHEDULE* key, const uint8_t ivec[16]);

// Eight 16-byte blocks; in bitsliced form word j is bit plane j.
struct alignas(16) AES_NOHW_BATCH {
    // The same 128 bytes serve both layouts: eight blocks of 128 bits, or eight planes of 128 bits
    // with one bit from every byte of the batch.
    uint8_t w[8][16];
};
void aes_nohw_transpose(AES_NOHW_BATCH* batch);

// Counter-mode drivers over any length, carrying the keystream position in ecount_buf and num.
void CRYPTO_ctr128_encrypt(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key,
                           uint8_t ivec[16], uint8_t ecount_buf[16], unsigned* num,
                           BLOCK128_FN block);
// Between calls num is the number of bytes already used from ecount_buf, 0 to 15. After a 20-byte
// message it is 4, and the next call goes on from the fifth byte. ivec, ecount_buf and num must be
// kept together, starting with num at 0.
void CRYPTO_ctr128_encrypt_ctr32(const uint8_t* in, uint8_t* out, size_t len,
                                 const AES_KEY_SCHEDULE* key, uint8_t ivec[16],
                                 uint8_t ecount_buf[16], unsigned* num, CTR32_FN ctr);

// Declared and not included, because gcm.hpp itself includes this header and the two would
// otherwise depend on each other.
struct GCM128_KEY;
// Encryption key set-up shared by every counter-mode user; also keys GHASH when gcm_key is given.
CTR32_FN aes_ctr_set_key(AES_KEY_SCHEDULE* aes_key, GCM128_KEY* gcm_key, BLOCK128_FN* out_block,
                         const uint8_t* key, size_t key_bytes);

// Generic cipher context, reduced to the fields these ciphers use.
inline constexpr uint32_t EVP_CIPH_ECB_MODE = 1;
inline constexpr uint32_t EVP_CIPH_CBC_MODE = 2;
inline constexpr uint32_t EVP_CIPH_CTR_MODE = 5;
// Modes are numbers and not single bits: CTR is 5, which shares bit 0 with ECB's 1. Mask the flags
// first and then compare for equality.
inline constexpr uint32_t EVP_CIPH_MODE_MASK = 0x3f;

struct EVP_CIPHER {
    uint32_t iv_len;
    // Size in bytes of the cipher's private data, the block that cipher_data points to.
    uint32_t ctx_size;
    uint32_t flags;
};

struct EVP_CIPHER_CTX {
    const EVP_CIPHER* cipher;
    // Untyped, so code that casts it must match the cipher in use; aes_init_key and
    // aes_xts_init_key work with different structures.
    void* cipher_data;
    uint32_t key_len;
    int encrypt;
    uint8_t iv[16];
};

struct EVP_AES_BLOCK_CTX {
    AES_KEY_SCHEDULE ks;
    BLOCK128_FN block;
    // One pointer is live at a time, according to the cipher's mode. Calling through the other
    // would run a function with the wrong signature.
    union {
        CBC128_FN cbc;
        CTR32_FN ctr;
    } stream;
};

// Holds pointers to the two schedules, which must stay alive and in place while this is used. Each
// block function must belong to the implementation that filled its schedule.
struct XTS128_KEYS {
    const AES_KEY_SCHEDULE* key1;
    const AES_KEY_SCHEDULE* key2;
    BLOCK128_FN block1;
    BLOCK128_FN block2;
};

// The schedules and the pointers to them share one object. If xts refers to ks1 and ks2, a byte
// copy still points into the source, so the pointers must be set again after copying.
struct CIPHER_AES_XTS_CTX {
    AES_KEY_SCHEDULE ks1;
    AES_KEY_SCHEDULE ks2;
    XTS128_KEYS xts;
};

struct CIPHER_AES_WRAP_CTX {
    AES_KEY_SCHEDULE ks;
    // A pointer and not a copy, so the bytes it names must remain valid until wrapping or
    // unwrapping is done.
    const uint8_t* iv;
};

int aes_init_key(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* iv, int enc);
int aes_xts_init_key(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* iv, int enc);
int aes_wrap_init_key(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* iv, int enc);
unsigned EVP_CIPHER_CTX_key_length(const EVP_CIPHER_CTX* ctx);

}  // namespace qelvo_lc
