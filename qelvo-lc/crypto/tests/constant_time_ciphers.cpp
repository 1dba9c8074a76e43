// Linked into qelvo_lc_constant_time: runs the cipher routines with their keys and data marked
// undefined before main, once per implementation choice, so memcheck reports any branch or
// memory index that depends on them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "constant_time_util.hpp"
#include "qelvo_lc/cipher/aead.hpp"
#include "qelvo_lc/cipher/aes.hpp"
#include "qelvo_lc/cipher/chacha.hpp"
#include "qelvo_lc/cipher/gcm.hpp"
#include "qelvo_lc/cpu.hpp"

namespace {

namespace q = qelvo_lc;

using constant_time::declassify;
using constant_time::secret;

// Calls each AES and GHASH implementation directly through tables of function pointers, so one run
// covers several of them whatever the library would choose itself. Outputs are dropped, because
// the check is what memcheck sees during the calls. key must hold 32 bytes for the 256-bit pass,
// and len must be a multiple of 16 no larger than out.
void check_aes_and_ghash(uint8_t* key, uint8_t* data, size_t len) {
    struct {
        int (*set_enc)(const uint8_t*, unsigned, q::AES_KEY_SCHEDULE*);
        int (*set_dec)(const uint8_t*, unsigned, q::AES_KEY_SCHEDULE*);
        q::BLOCK128_FN enc, dec;
        q::CTR32_FN ctr;
        q::CBC128_FN cbc;
        bool available;
    } impls[] = {
        {q::aes_hw_set_encrypt_key, q::aes_hw_set_decrypt_key, q::aes_hw_encrypt, q::aes_hw_decrypt,
         q::aes_hw_ctr32_encrypt_blocks, q::aes_hw_cbc_encrypt, q::cap::has_aesni()},
        {q::vpaes_set_encrypt_key, q::vpaes_set_decrypt_key, q::vpaes_encrypt, q::vpaes_decrypt,
         q::vpaes_ctr32_encrypt_blocks, q::vpaes_cbc_encrypt, q::cap::has_ssse3()},
        {q::aes_nohw_set_encrypt_key, q::aes_nohw_set_decrypt_key, q::aes_nohw_encrypt,
         q::aes_nohw_decrypt, q::aes_nohw_ctr32_encrypt_blocks, q::aes_nohw_cbc_encrypt, true},
    };
    uint8_t out[256], iv[16] = {};
    for (const auto& impl : impls) {
        // Running an entry whose instructions the processor lacks would end in an illegal
        // instruction. The portable entry is marked true, so at least one runs.
        if (!impl.available) continue;
        for (unsigned bits : {128u, 192u, 256u}) {
            q::AES_KEY_SCHEDULE ek, dk;
            impl.set_enc(key, bits, &ek);
            impl.set_dec(key, bits, &dk);
            impl.enc(data, out, &ek);
            impl.dec(data, out, &dk);
            // The counter routine takes a count of blocks (192 / 16 = 12), while the CBC ones take
            // bytes. The last CBC argument picks the direction and must agree with the schedule: 1
            // with ek, 0 with dk.
            impl.ctr(data, out, len / 16, &ek, iv);
            impl.cbc(data, out, len, &ek, iv, 1);
            impl.cbc(data, out, len, &dk, iv, 0);
        }
    }
    struct {
        void (*init)(q::u128*, const uint64_t*);
        void (*ghash)(uint8_t*, const q::u128*, const uint8_t*, size_t);
        bool available;
    } ghashes[] = {
        {q::gcm_init_nohw, q::gcm_ghash_nohw, true},
        {q::gcm_init_ssse3, q::gcm_ghash_ssse3, q::cap::has_ssse3()},
        {q::gcm_init_clmul, q::gcm_ghash_clmul, q::cap::has_pclmulqdq()},
        {q::gcm_init_avx, q::gcm_ghash_avx, q::cap::has_pclmulqdq() && q::cap::has_avx()},
    };
    for (const auto& g : ghashes) {
        if (!g.available) continue;
        alignas(16) q::u128 table[16];
        uint64_t h[2];
        // The hash key is simply the first 16 key bytes, not an encrypted zero block as in real
        // GCM. Memcheck carries the undefined marking through the copy, so h and the table built
        // from it count as secret.
        std::memcpy(h, key, 16);
        g.init(table, h);
        uint8_t x[16] = {};
        g.ghash(x, table, data, len);
    }
}

// Runs whole AEAD constructions, then ChaCha20 and Poly1305 alone. len may be at most 256 because
// of stream, and len plus the 16-byte tag must fit out: 200 + 16 = 216 of 300.
void check_aeads(uint8_t* key, uint8_t* data, size_t len) {
    uint8_t nonce[13] = {1, 2, 3}, out[300];
    for (const q::EVP_AEAD* aead :
         {q::EVP_aead_aes_128_gcm(), q::EVP_aead_aes_256_gcm(), q::EVP_aead_chacha20_poly1305()}) {
        q::EVP_AEAD_CTX ctx;
        if (!q::EVP_AEAD_CTX_init(&ctx, aead, key, aead->key_len, 16, nullptr)) std::abort();
        size_t n = 0;
        if (!q::EVP_AEAD_CTX_seal(&ctx, out, &n, sizeof(out), nonce, 12, data, len, data, 13))
            std::abort();
        // The sealed bytes are public, and the buffer is used again by the next AEAD.
        declassify(out, sizeof(out));
    }
    q::EVP_AEAD_CTX ccm;
    // A 2-byte length field leaves 15 - 2 = 13 bytes for the CCM nonce, which is why the seal
    // below passes all 13 where the others take 12.
    q::aead_aes_ccm_init(&ccm, key, 16, 16, 2);
    uint8_t tag[16];
    size_t tag_len;
    q::EVP_AEAD_CTX_seal_scatter(&ccm, out, tag, &tag_len, 16, nonce, 13, data, len, nullptr, 0,
                                 data, 20);
    uint8_t stream[256];
    q::CRYPTO_chacha_20(stream, data, len, key, nonce, 7);
    q::POLY1305_STATE st;
    q::CRYPTO_poly1305_init(&st, key);
    q::CRYPTO_poly1305_update(&st, data, len);
    q::CRYPTO_poly1305_finish(&st, tag);
}

// The constructor of the namespace-scope object does the work during static initialisation, so a
// failed seal aborts the program before main starts.
struct RunBeforeMain {
    RunBeforeMain() {
        uint8_t key[32], data[256];
        for (size_t i = 0; i < sizeof(key); i++) key[i] = uint8_t(i * 13 + 5);
        for (size_t i = 0; i < sizeof(data); i++) data[i] = uint8_t(i);
        // Marking has to follow the filling loops, since storing a defined value makes the byte
        // defined again.
        secret(key, sizeof(key));
        secret(data, sizeof(data));
        const uint32_t saved[4] = {q::OPENSSL_ia32cap_P[0], q::OPENSSL_ia32cap_P[1],
                                   q::OPENSSL_ia32cap_P[2], q::OPENSSL_ia32cap_P[3]};
        // Native choice, then without AES-NI/PCLMULQDQ/AVX2/SSE4.1, then without SSSE3 too.
        const uint32_t clear1[] = {0, (1u << 25) | (1u << 1) | (1u << 19) | (1u << 28),
                                   (1u << 25) | (1u << 1) | (1u << 19) | (1u << 28) | (1u << 9)};
        for (uint32_t c : clear1) {
            // Each pass starts from the saved words, so removals do not pile up. With c = 0 both
            // words keep their detected values; a non-zero c also clears bit 5 of word 2.
            q::OPENSSL_ia32cap_P[1] = saved[1] & ~c;
            q::OPENSSL_ia32cap_P[2] = c ? saved[2] & ~(1u << 5) : saved[2];
            check_aes_and_ghash(key, data, 192);
            // 200 bytes are 12 blocks and 8 bytes over, so partial-block handling runs too, unlike
            // the 192 above.
            check_aeads(key, data, 200);
        }
        // The capability words are global, so they are put back for whatever runs later in the
        // program.
        std::memcpy(q::OPENSSL_ia32cap_P, saved, sizeof(saved));
    }
} run_before_main;

}  // namespace
