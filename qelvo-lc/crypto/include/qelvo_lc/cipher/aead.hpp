// Authenticated encryption with associated data: method tables, keyed contexts and the generic
// seal/open operations with their size and overlap checks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelvo_lc {

// Forward declarations are enough here, as these types are used only through pointers, and they
// keep this header free of the byte-string headers. Code that calls the state serialisers with
// real objects must include the full definitions.
struct CBB;
struct CBS;
struct EVP_AEAD_CTX;
struct ENGINE;

enum evp_aead_direction_t { evp_aead_open = 0, evp_aead_seal = 1 };

// Table of sizes and function pointers that describes one algorithm. Contexts point to it and do
// not copy it, so a table must outlive the contexts that use it.
struct EVP_AEAD {
    uint8_t key_len;
    uint8_t nonce_len;
    // Largest number of bytes that sealing can add to the plaintext. Being one byte wide, it caps
    // any method's expansion at 255.
    uint8_t overhead;
    uint8_t max_tag_len;
    uint16_t aead_id;
    int seal_scatter_supports_extra_in;

    int (*init)(EVP_AEAD_CTX* ctx, const uint8_t* key, size_t key_len, size_t tag_len);
    // Variant for methods whose keyed state depends on whether it will seal or open; the plain
    // init has no way to pass that choice.
    int (*init_with_direction)(EVP_AEAD_CTX* ctx, const uint8_t* key, size_t key_len,
                               size_t tag_len, evp_aead_direction_t dir);
    void (*cleanup)(EVP_AEAD_CTX* ctx);
    // Takes the ciphertext and tag as one run of bytes and reports the plaintext length, whereas
    // open_gather takes the tag from a separate buffer.
    int (*open)(const EVP_AEAD_CTX* ctx, uint8_t* out, size_t* out_len, size_t max_out_len,
                const uint8_t* nonce, size_t nonce_len, const uint8_t* in, size_t in_len,
                const uint8_t* ad, size_t ad_len);
    // Writes in_len bytes of ciphertext to out and the rest to out_tag. The encrypted extra_in
    // comes first in out_tag, followed by the tag, so one extra byte and a 16-byte tag need 17
    // bytes there.
    int (*seal_scatter)(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag,
                        size_t* out_tag_len, size_t max_out_tag_len, const uint8_t* nonce,
                        size_t nonce_len, const uint8_t* in, size_t in_len, const uint8_t* extra_in,
                        size_t extra_in_len, const uint8_t* ad, size_t ad_len);
    // Has no output length because the plaintext is exactly in_len bytes; the tag is passed apart
    // from it.
    int (*open_gather)(const EVP_AEAD_CTX* ctx, uint8_t* out, const uint8_t* nonce,
                       size_t nonce_len, const uint8_t* in, size_t in_len, const uint8_t* in_tag,
                       size_t in_tag_len, const uint8_t* ad, size_t ad_len);
    int (*get_iv)(const EVP_AEAD_CTX* ctx, const uint8_t** out_iv, size_t* out_len);
    size_t (*tag_len)(const EVP_AEAD_CTX* ctx, size_t in_len, size_t extra_in_len);
    int (*serialize_state)(const EVP_AEAD_CTX* ctx, CBB* cbb);
    int (*deserialize_state)(const EVP_AEAD_CTX* ctx, CBS* cbs);
};

// Room for the largest method state (AES-GCM for TLS 1.3).
inline constexpr size_t EVP_AEAD_MAX_STATE = 608;

// The byte array alone would need no alignment, so the uint64_t member raises it to that of a
// 64-bit word. The size stays at 608, a multiple of 8. State with a stricter need, such as 16
// bytes, has to find its own boundary inside the array.
union evp_aead_ctx_st_state {
    uint8_t opaque[EVP_AEAD_MAX_STATE];
    uint64_t alignment;
};

// The method's state is stored inline. Sealing and opening take the context as const, so what
// changes from message to message, such as the nonce, is passed as an argument.
struct EVP_AEAD_CTX {
    const EVP_AEAD* aead;
    evp_aead_ctx_st_state state;
    // The tag length of this context, which may be shorter than the method's max_tag_len.
    uint8_t tag_len;
};

size_t EVP_AEAD_nonce_length(const EVP_AEAD* aead);
size_t EVP_AEAD_key_length(const EVP_AEAD* aead);
size_t EVP_AEAD_max_overhead(const EVP_AEAD* aead);
size_t EVP_AEAD_max_tag_len(const EVP_AEAD* aead);

void EVP_AEAD_CTX_zero(EVP_AEAD_CTX* ctx);
int EVP_AEAD_CTX_init(EVP_AEAD_CTX* ctx, const EVP_AEAD* aead, const uint8_t* key, size_t key_len,
                      size_t tag_len, ENGINE* impl);
int EVP_AEAD_CTX_init_with_direction(EVP_AEAD_CTX* ctx, const EVP_AEAD* aead, const uint8_t* key,
                                     size_t key_len, size_t tag_len, evp_aead_direction_t dir);
void EVP_AEAD_CTX_cleanup(EVP_AEAD_CTX* ctx);
void EVP_AEAD_CTX_free(EVP_AEAD_CTX* ctx);
// The output is the ciphertext followed by the tag, so 100 bytes with a 16-byte tag need 116 bytes
// of room. A nonce must not be used twice under one key: in GCM or ChaCha20-Poly1305 that repeats
// the keystream.
int EVP_AEAD_CTX_seal(const EVP_AEAD_CTX* ctx, uint8_t* out, size_t* out_len, size_t max_out_len,
                      const uint8_t* nonce, size_t nonce_len, const uint8_t* in, size_t in_len,
                      const uint8_t* ad, size_t ad_len);
int EVP_AEAD_CTX_seal_scatter(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag,
                              size_t* out_tag_len, size_t max_out_tag_len, const uint8_t* nonce,
                              size_t nonce_len, const uint8_t* in, size_t in_len,
                              const uint8_t* extra_in, size_t extra_in_len, const uint8_t* ad,
                              size_t ad_len);
// Bytes in out may be used only after a successful return, since the tag is what shows that the
// message is genuine.
int EVP_AEAD_CTX_open(const EVP_AEAD_CTX* ctx, uint8_t* out, size_t* out_len, size_t max_out_len,
                      const uint8_t* nonce, size_t nonce_len, const uint8_t* in, size_t in_len,
                      const uint8_t* ad, size_t ad_len);
// Here out needs in_len bytes and in_tag is not counted in in_len. The result must be checked
// before the plaintext is used.
int EVP_AEAD_CTX_open_gather(const EVP_AEAD_CTX* ctx, uint8_t* out, const uint8_t* nonce,
                             size_t nonce_len, const uint8_t* in, size_t in_len,
                             const uint8_t* in_tag, size_t in_tag_len, const uint8_t* ad,
                             size_t ad_len);

// Methods.
const EVP_AEAD* EVP_aead_aes_128_gcm();
const EVP_AEAD* EVP_aead_aes_256_gcm();
const EVP_AEAD* EVP_aead_aes_128_gcm_tls12();
const EVP_AEAD* EVP_aead_aes_256_gcm_tls12();
const EVP_AEAD* EVP_aead_aes_128_gcm_tls13();
const EVP_AEAD* EVP_aead_aes_256_gcm_tls13();
const EVP_AEAD* EVP_aead_chacha20_poly1305();

// AES-GCM sealing that draws its own 12-byte nonce and appends it after the tag; the context's
// tag length counts those 12 bytes on top of the GCM tag.
int aead_aes_gcm_seal_scatter_randnonce(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag,
                                        size_t* out_tag_len, size_t max_out_tag_len,
                                        const uint8_t* external_nonce, size_t external_nonce_len,
                                        const uint8_t* in, size_t in_len, const uint8_t* extra_in,
                                        size_t extra_in_len, const uint8_t* ad, size_t ad_len);

// AES-CCM sealing with the seal_scatter signature. aead_aes_ccm_init keys a context for tag
// length M (4, 6, ..., 16) and length-field size L (2..8); its method's nonce length is 15 - L.
int aead_aes_ccm_init(EVP_AEAD_CTX* ctx, const uint8_t* key, size_t key_len, size_t tag_len,
                      unsigned L);
// The choice of L trades nonce size against message size. L = 2 takes a 13-byte nonce and limits a
// message to 2^16 - 1 = 65535 bytes; L = 3 takes 12 bytes and allows 2^24 - 1.
int aead_aes_ccm_seal_scatter(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag,
                              size_t* out_tag_len, size_t max_out_tag_len, const uint8_t* nonce,
                              size_t nonce_len, const uint8_t* in, size_t in_len,
                              const uint8_t* extra_in, size_t extra_in_len, const uint8_t* ad,
                              size_t ad_len);

}  // namespace qelvo_lc
