// The cipher-context initialisers of AES-GCM and AES key wrap: key and IV given together or
// apart, and the record's placement inside the context data.
#include <gtest/gtest.h>

#include "cipher_test_util.hpp"
#include "qelvo_lc/cipher/gcm.hpp"

namespace {

using namespace qelvo_lc;
using namespace qelvo_lc::cipher_test;

Bytes tag_of(GCM128_CONTEXT* gcm, const AES_KEY_SCHEDULE* ks, CTR32_FN ctr, const Bytes& pt) {
    Bytes ct(pt.size()), tag(16);
    EXPECT_EQ(1, CRYPTO_gcm128_encrypt_ctr32(gcm, ks, pt.data(), ct.data(), pt.size(), ctr));
    CRYPTO_gcm128_tag(gcm, tag.data(), 16);
    return tag;
}

TEST(AesGcmCipherContext, KeyAndIvInEitherOrder) {
    std::mt19937_64 rng(40);
    const Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 12), pt = random_bytes(rng, 40);
    const EVP_CIPHER method{12, uint32_t(sizeof(EVP_AES_GCM_CTX) + EVP_AES_GCM_CTX_PADDING), 0};
    Bytes expect;
    for (int order = 0; order < 3; order++) {
        // Data 8 bytes past a 16-byte boundary: the record moves up to the boundary.
        alignas(16) static uint8_t data[sizeof(EVP_AES_GCM_CTX) + 32];
        std::memset(data, 0, sizeof(data));
        EVP_CIPHER_CTX ctx{&method, data + 8, 16, 1, {}};
        EVP_AES_GCM_CTX* g = aes_gcm_from_cipher_ctx(&ctx);
        ASSERT_EQ(data + 16, reinterpret_cast<uint8_t*>(g));
        g->iv = ctx.iv;
        g->ivlen = 12;
        if (order == 0) {
            ASSERT_EQ(1, aes_gcm_init_key(&ctx, key.data(), iv.data(), 1));
        } else if (order == 1) {
            ASSERT_EQ(1, aes_gcm_init_key(&ctx, nullptr, iv.data(), 1));  // IV kept until the key
            EXPECT_EQ(0, g->key_set);
            ASSERT_EQ(1, aes_gcm_init_key(&ctx, key.data(), nullptr, 1));
        } else {
            ASSERT_EQ(1, aes_gcm_init_key(&ctx, key.data(), nullptr, 1));
            EXPECT_EQ(0, g->iv_set);
            ASSERT_EQ(1, aes_gcm_init_key(&ctx, nullptr, iv.data(), 1));
        }
        EXPECT_EQ(1, g->key_set);
        EXPECT_EQ(1, g->iv_set);
        const Bytes tag = tag_of(&g->gcm, &g->ks, g->ctr, pt);
        if (expect.empty()) expect = tag;
        EXPECT_EQ(expect, tag) << order;
        EXPECT_EQ(1, aes_gcm_init_key(&ctx, nullptr, nullptr, 1));
        aes_gcm_cleanup(&ctx);
        EXPECT_EQ(Bytes(sizeof(GCM128_CONTEXT), 0),
                  Bytes(reinterpret_cast<uint8_t*>(&g->gcm),
                        reinterpret_cast<uint8_t*>(&g->gcm) + sizeof(GCM128_CONTEXT)));
    }
}

TEST(GcmEngine, EmptyIvHashesToZeroCounterBlock) {
    const Bytes key(16, 9);
    AES_KEY_SCHEDULE ks;
    alignas(16) GCM128_CONTEXT gcm;
    std::memset(&gcm, 0, sizeof(gcm));
    aes_ctr_set_key(&ks, &gcm.gcm_key, nullptr, key.data(), 16);
    CRYPTO_gcm128_setiv(&gcm, &ks, nullptr, 0);
    // J0 = 0: the tag mask is the encryption of the zero block, the next counter is 1.
    Bytes zero(16, 0), ek(16);
    gcm.gcm_key.block(zero.data(), ek.data(), &ks);
    EXPECT_EQ(ek, Bytes(gcm.EK0, gcm.EK0 + 16));
    // The vector path keeps J0 itself (byte-reversed) as the last counter used.
    const bool vector = gcm.gcm_key.use_hw_gcm_crypt && crypto_gcm_avx512_enabled();
    EXPECT_EQ(vector ? Bytes(16, 0) : hex("00000000000000000000000000000001"),
              Bytes(gcm.Yi, gcm.Yi + 16));
}

// The written part of two schedules of the same implementation.
bool same_schedule(const AES_KEY_SCHEDULE& a, const AES_KEY_SCHEDULE& b) {
    return a.rounds == b.rounds && std::memcmp(a.rd_key, b.rd_key, 16 * 13) == 0;
}

TEST(AesWrapCipherContext, KeyAndIvSetSeparately) {
    const Bytes key(24, 3), iv = hex("a6a6a6a6a6a6a6a6");
    const EVP_CIPHER method{8, sizeof(CIPHER_AES_WRAP_CTX), 0};
    CIPHER_AES_WRAP_CTX data;
    EVP_CIPHER_CTX ctx{&method, &data, 24, 1, {}};
    EXPECT_EQ(1, aes_wrap_init_key(&ctx, nullptr, nullptr, 1));
    ASSERT_EQ(1, aes_wrap_init_key(&ctx, key.data(), iv.data(), 1));
    EXPECT_EQ(ctx.iv, data.iv);
    EXPECT_EQ(0, std::memcmp(ctx.iv, iv.data(), 8));
    AES_KEY_SCHEDULE expect;
    AES_set_encrypt_key(key.data(), 192, &expect);
    EXPECT_TRUE(same_schedule(expect, data.ks));
    ASSERT_EQ(1, aes_wrap_init_key(&ctx, key.data(), nullptr, 1));
    EXPECT_EQ(nullptr, data.iv);
    ctx.encrypt = 0;
    ASSERT_EQ(1, aes_wrap_init_key(&ctx, key.data(), nullptr, 1));
    AES_set_decrypt_key(key.data(), 192, &expect);
    EXPECT_TRUE(same_schedule(expect, data.ks));
}

}  // namespace
