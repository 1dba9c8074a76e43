// Inputs and outputs that end at a page boundary followed by an unmapped page: no routine reads
// or writes past the end of its buffers, on any implementation choice.
#include <gtest/gtest.h>

#include "cipher_test_util.hpp"
#include "qelvo_lc/cipher/aead.hpp"
#include "qelvo_lc/cipher/aes.hpp"
#include "qelvo_lc/cipher/chacha.hpp"

namespace {

using namespace qelvo_lc;
using namespace qelvo_lc::cipher_test;

// Apart from a few status checks nothing is compared: the test passes if no routine touches the
// unmapped page after a buffer.
TEST(GuardedBuffers, ModesDriversCcmChaChaAndPoly1305) {
    const Bytes key(32, 0x21), iv(16, 0x7f);
    for (const auto& cfg : cap_configs()) {
        // Must live for the whole iteration, since the key setup below picks its routines from the
        // reduced capability words.
        CapScope scope(cfg);
        AES_KEY_SCHEDULE ek, dk;
        BLOCK128_FN block;
        const CTR32_FN ctr = aes_ctr_set_key(&ek, nullptr, &block, key.data(), 16);
        AES_set_decrypt_key(key.data(), 128, &dk);
        EVP_AEAD_CTX ccm;
        ASSERT_EQ(1, aead_aes_ccm_init(&ccm, key.data(), 16, 16, 3));
        // Lengths on, just below and just above block boundaries make the routines finish with
        // both full and partial blocks.
        for (size_t len : {1u, 15u, 16u, 17u, 63u, 64u, 129u, 255u, 4096u}) {
            SCOPED_TRACE(std::string(cfg.name) + " " + std::to_string(len));
            GuardedBuffer in(len), out(len);
            std::memset(in.data(), 0x42, len);
            for (int use32 = 0; use32 < 2; use32++) {
                // A fresh copy for each run, because counter mode advances the counter in place.
                Bytes counter = iv;
                uint8_t ecount[16];
                unsigned num = 0;
                if (use32)
                    CRYPTO_ctr128_encrypt_ctr32(in.data(), out.data(), len, &ek, counter.data(),
                                                ecount, &num, ctr);
                else
                    CRYPTO_ctr128_encrypt(in.data(), out.data(), len, &ek, counter.data(), ecount,
                                          &num, block);
            }
            // CBC takes whole blocks only: a length of 63 is cut to 48, while 1 and 15 give 0 and
            // are skipped.
            const size_t whole = len / 16 * 16;
            if (whole != 0) {
                GuardedBuffer cin(whole), cout(whole);
                std::memset(cin.data(), 1, whole);
                Bytes ivc = iv;
                AES_KEY_SCHEDULE cek;
                AES_set_encrypt_key(key.data(), 128, &cek);
                EVP_CIPHER method{16, sizeof(EVP_AES_BLOCK_CTX), EVP_CIPH_CBC_MODE};
                EVP_AES_BLOCK_CTX data;
                // The 0 selects decryption, matching the direction given to aes_init_key and to
                // the cbc call.
                EVP_CIPHER_CTX ctx{&method, &data, 16, 0, {}};
                ASSERT_EQ(1, aes_init_key(&ctx, key.data(), nullptr, 0));
                data.stream.cbc(cin.data(), cout.data(), whole, &data.ks, ivc.data(), 0);
            }
            // Fresh anonymous pages are zero-filled, so the nonce is 12 zero bytes. Twelve is what
            // CCM requires with L = 3, as 15 - 3.
            GuardedBuffer tag(16), nonce(12);
            size_t tag_len;
            // The input doubles as additional data, so the code that hashes it also runs up to the
            // guard page.
            ASSERT_EQ(1, EVP_AEAD_CTX_seal_scatter(&ccm, out.data(), tag.data(), &tag_len, 16,
                                                   nonce.data(), 12, in.data(), len, nullptr, 0,
                                                   in.data(), len));
            // ChaCha20 and Poly1305 each read 32 key bytes, here ending at the guard page as well.
            GuardedBuffer k(32);
            std::memcpy(k.data(), key.data(), 32);
            CRYPTO_chacha_20(out.data(), in.data(), len, k.data(), nonce.data(), 5);
            POLY1305_STATE st;
            CRYPTO_poly1305_init(&st, k.data());
            CRYPTO_poly1305_update(&st, in.data(), len);
            CRYPTO_poly1305_finish(&st, tag.data());
        }
    }
}

}  // namespace
