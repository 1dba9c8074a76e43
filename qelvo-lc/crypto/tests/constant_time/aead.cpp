// Opening of AES-GCM and ChaCha20-Poly1305 messages under a secret key: the tag
// comparison of authentic and of forged messages, and the decryption, on each implementation the
// capability words can select. Ciphertexts and tags are public.
#include <cstring>
#include <initializer_list>

#include "constant_time/families.hpp"
#include "qelvo_lc/cipher/aead.hpp"
#include "qelvo_lc/cpu.hpp"

namespace constant_time {

namespace {

namespace q = qelvo_lc;

void open_both(const q::EVP_AEAD_CTX* ctx, const uint8_t* nonce, std::size_t nonce_len,
               const uint8_t* data, std::size_t len) {
    uint8_t ct[300], tag[16], pt[300];
    std::size_t tag_len = 0;
    require(ctx->aead->seal_scatter(ctx, ct, tag, &tag_len, sizeof tag, nonce, nonce_len, data, len,
                                    nullptr, 0, data, 13));
    declassify(ct, len);
    declassify(tag, tag_len);
    for (int forge = 0; forge < 2; forge++) {
        tag[tag_len - 1] ^= static_cast<uint8_t>(forge);
        const int ok =
            ctx->aead->open_gather(ctx, pt, nonce, nonce_len, ct, len, tag, tag_len, data, 13);
        require(ok == !forge);
        declassify(pt, len);
    }
}

void check_aeads(const uint8_t* key, const uint8_t* data) {
    const uint8_t nonce[12] = {1, 2, 3};
    for (const q::EVP_AEAD* aead :
         {q::EVP_aead_aes_128_gcm(), q::EVP_aead_aes_256_gcm(), q::EVP_aead_chacha20_poly1305()}) {
        q::EVP_AEAD_CTX ctx;
        require(q::EVP_AEAD_CTX_init(&ctx, aead, key, aead->key_len, 16, nullptr));
        // Under a block, the bulk loops, and a partial last block.
        for (std::size_t len : {5, 200, 259}) open_both(&ctx, nonce, 12, data, len);
        q::EVP_AEAD_CTX_cleanup(&ctx);
    }
}

}  // namespace

void check_aead() {
    uint8_t key[32], data[300];
    for (std::size_t i = 0; i < sizeof key; i++) key[i] = static_cast<uint8_t>(i * 13 + 5);
    for (std::size_t i = 0; i < sizeof data; i++) data[i] = static_cast<uint8_t>(i);
    secret(key, sizeof key);
    secret(data, sizeof data);
    uint32_t saved[4];
    std::memcpy(saved, q::OPENSSL_ia32cap_P, sizeof saved);
    // As detected; without AES-NI, PCLMULQDQ, AVX and SSE4.1 (and AVX2); without SSSE3 too.
    const uint32_t word1[] = {0, (1u << 25) | (1u << 1) | (1u << 19) | (1u << 28),
                              (1u << 25) | (1u << 1) | (1u << 19) | (1u << 28) | (1u << 9)};
    for (uint32_t c : word1) {
        q::OPENSSL_ia32cap_P[1] = saved[1] & ~c;
        q::OPENSSL_ia32cap_P[2] = c ? saved[2] & ~(1u << 5) : saved[2];
        check_aeads(key, data);
    }
    std::memcpy(q::OPENSSL_ia32cap_P, saved, sizeof saved);
}

}  // namespace constant_time
