// ChaCha20 (RFC 8439), Poly1305 and the building blocks of the ChaCha20-Poly1305 AEAD.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelvo_lc {

void CRYPTO_chacha_20(uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t key[32],
                      const uint8_t nonce[12], uint32_t counter);

// Block loops; the caller guarantees in_len >= 1 and no counter wrap inside the call.
// counter: the counter word followed by the three nonce words.
void ChaCha20_ctr32_nohw(uint8_t* out, const uint8_t* in, size_t in_len, const uint32_t key[8],
                         const uint32_t counter[4]);
void ChaCha20_ctr32_ssse3(uint8_t* out, const uint8_t* in, size_t in_len, const uint32_t key[8],
                          const uint32_t counter[4]);
void ChaCha20_ctr32_ssse3_4x(uint8_t* out, const uint8_t* in, size_t in_len, const uint32_t key[8],
                             const uint32_t counter[4]);
void ChaCha20_ctr32_avx2(uint8_t* out, const uint8_t* in, size_t in_len, const uint32_t key[8],
                         const uint32_t counter[4]);

// Opaque state; the working record lies at its first 64-byte boundary.
struct POLY1305_STATE {
    alignas(8) uint8_t opaque[512];
};

void CRYPTO_poly1305_init(POLY1305_STATE* state, const uint8_t key[32]);
void CRYPTO_poly1305_update(POLY1305_STATE* state, const uint8_t* in, size_t in_len);
void CRYPTO_poly1305_finish(POLY1305_STATE* state, uint8_t mac[16]);

// Parameter block of the stitched seal/open routines; the tag comes back in its first 16 bytes.
union chacha20_poly1305_open_data {
    struct {
        alignas(16) uint8_t key[32];
        uint32_t counter;
        uint8_t nonce[12];
    } in;
    struct {
        uint8_t tag[16];
    } out;
};

union chacha20_poly1305_seal_data {
    struct {
        alignas(16) uint8_t key[32];
        uint32_t counter;
        uint8_t nonce[12];
        const uint8_t* extra_ciphertext;
        size_t extra_ciphertext_len;
    } in;
    struct {
        uint8_t tag[16];
    } out;
};

void chacha20_poly1305_seal(uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* ad,
                            size_t ad_len, chacha20_poly1305_seal_data* data);
void chacha20_poly1305_open(uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* ad,
                            size_t ad_len, chacha20_poly1305_open_data* data);
void chacha20_poly1305_seal_avx2(uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* ad,
                                 size_t ad_len, chacha20_poly1305_seal_data* data);
void chacha20_poly1305_open_avx2(uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* ad,
                                 size_t ad_len, chacha20_poly1305_open_data* data);

}  // namespace qelvo_lc
