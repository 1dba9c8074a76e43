// The TLS 1.3 AES-GCM sealing state written out and read back into a freshly keyed context.
#include <gtest/gtest.h>

#include "cipher_test_util.hpp"
#include "qelvo_lc/bytestring.hpp"
#include "qelvo_lc/cipher/aead.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/mem.hpp"

namespace {

using namespace qelvo_lc;
using namespace qelvo_lc::cipher_test;

// Builds a 12-byte nonce from four fixed ee bytes and v in big-endian order: v = 1 gives eeeeeeee
// 0000000000000001. The sealing rules tested here depend on the last eight bytes.
Bytes nonce_for(uint64_t v) {
    Bytes n(12, 0xee);
    for (int i = 0; i < 8; i++) n[4 + i] = uint8_t(v >> (56 - 8 * i));
    return n;
}

// Seals four fixed bytes and returns the status alone. The error queue is cleared first, so a
// later peek sees the error of this call.
int seal_with(const EVP_AEAD_CTX& ctx, uint64_t v) {
    uint8_t pt[4] = {1, 2, 3, 4}, out[4 + 16];
    size_t n;
    ERR_clear_error();
    return EVP_AEAD_CTX_seal(&ctx, out, &n, sizeof(out), nonce_for(v).data(), 12, pt, 4, nullptr,
                             0);
}

// Writes the state through the context's own method table and copies it out of the builder's heap
// buffer. Both the pointer and the length come from CBB_finish, and the buffer is freed here.
Bytes serialize(const EVP_AEAD_CTX& ctx) {
    CBB cbb;
    EXPECT_EQ(1, CBB_init(&cbb, 16));
    EXPECT_EQ(1, ctx.aead->serialize_state(&ctx, &cbb));
    uint8_t* data;
    size_t len;
    EXPECT_EQ(1, CBB_finish(&cbb, &data, &len));
    Bytes out(data, data + len);
    OPENSSL_free(data);
    return out;
}

// Needs a context that is already initialised, since its method table supplies the reader and the
// state carries no key. Clears old errors, then returns the status.
int deserialize(const EVP_AEAD_CTX& ctx, const Bytes& der) {
    CBS cbs;
    CBS_init(&cbs, der.data(), der.size());
    ERR_clear_error();
    return ctx.aead->deserialize_state(&ctx, &cbs);
}

TEST(AesGcmTls13State, RoundTripsIntoAFreshContext) {
    const Bytes key(32, 5);
    const uint64_t mask = 0x0102030405060708;
    const EVP_AEAD* aead = EVP_aead_aes_256_gcm_tls13();
    // The plain GCM method has no state writer, so the pointer must be tested before use on a
    // method of unknown kind.
    EXPECT_EQ(nullptr, EVP_aead_aes_256_gcm()->serialize_state);
    EVP_AEAD_CTX a, b;
    std::memset(&a, 0xcc, sizeof(a));  // stale memory must not reach the written state
    ASSERT_EQ(1, EVP_AEAD_CTX_init(&a, aead, key.data(), 32, 0, nullptr));
    // Fresh: version 1, counter 0, mask 0, first-nonce flag set.
    EXPECT_EQ(hex("300c020101020100020100"
                  "0101ff"),
              serialize(a));
    // The first nonce fixes the mask: its last eight bytes count as sequence number 0 XOR mask.
    // The next seal, with mask ^ 1, is number 1 and moves the lowest number still allowed to 2.
    ASSERT_EQ(1, seal_with(a, mask));
    ASSERT_EQ(1, seal_with(a, mask ^ 1));
    // The 19 content bytes are version 1, counter 2, the eight-byte mask and a false first-nonce
    // flag: 3 + 3 + 10 + 3.
    const Bytes der = serialize(a);
    EXPECT_EQ(hex("3013020101020102020801020304050607080101"
                  "00"),
              der);

    ASSERT_EQ(1, EVP_AEAD_CTX_init(&b, aead, key.data(), 32, 0, nullptr));
    ASSERT_EQ(1, deserialize(b, der));
    // Context b has sealed nothing itself, so refusing number 1 proves that the counter and mask
    // came from the restored state. Number 2 is the first it accepts.
    EXPECT_EQ(0, seal_with(b, mask ^ 1));
    EXPECT_EQ(err_pack(30, 125), ERR_peek_last_error());
    EXPECT_EQ(1, seal_with(b, mask ^ 2));

    Bytes bad = der;
    // Index 4 is the version's content byte, after 30 13 and 02 01.
    bad[4] = 2;  // version 2
    EXPECT_EQ(0, deserialize(b, bad));
    EXPECT_EQ(err_pack(30, 141), ERR_peek_last_error());
    // Dropping three bytes removes the whole BOOLEAN while the outer length still promises 19
    // bytes.
    EXPECT_EQ(0, deserialize(b, Bytes(der.begin(), der.end() - 3)));
    EXPECT_EQ(err_pack(30, 141), ERR_peek_last_error());
}

}  // namespace

namespace {

using namespace qelvo_lc;
using namespace qelvo_lc::cipher_test;

// Seals the same input twice with nonces drawn inside the call, then opens the second result with
// the plain method.
TEST(AesGcmRandomNonce, AppendsTheDrawnNonceAfterTheTag) {
    const Bytes key(16, 8), pt(21, 3), ad(5, 4);
    EVP_AEAD_CTX ctx;
    ASSERT_EQ(1, EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm(), key.data(), 16, 0, nullptr));
    ctx.tag_len = 16 + 12;  // a random-nonce context counts the nonce in its tag length
    // Each tag buffer has 16 bytes of tag followed by 12 bytes of nonce.
    Bytes ct(pt.size()), tag(28), tag2(28);
    size_t tag_len = 0;
    ASSERT_EQ(1, aead_aes_gcm_seal_scatter_randnonce(&ctx, ct.data(), tag.data(), &tag_len, 28,
                                                     nullptr, 0, pt.data(), pt.size(), nullptr, 0,
                                                     ad.data(), ad.size()));
    EXPECT_EQ(28u, tag_len);
    ASSERT_EQ(1, aead_aes_gcm_seal_scatter_randnonce(&ctx, ct.data(), tag2.data(), &tag_len, 28,
                                                     nullptr, 0, pt.data(), pt.size(), nullptr, 0,
                                                     ad.data(), ad.size()));
    // Compares just the nonce parts. ct was overwritten by the second call, so from here on it
    // belongs to tag2, not to tag.
    EXPECT_NE(Bytes(tag.begin() + 16, tag.end()), Bytes(tag2.begin() + 16, tag2.end()));
    // The plain method opens it with the nonce taken from the end.
    ctx.tag_len = 16;
    Bytes back(pt.size());
    EXPECT_EQ(1, EVP_AEAD_CTX_open_gather(&ctx, back.data(), tag2.data() + 16, 12, ct.data(),
                                          ct.size(), tag2.data(), 16, ad.data(), ad.size()));
    EXPECT_EQ(pt, back);
    // Back to the combined length, which the sealing function expects, for the refusals below.
    ctx.tag_len = 28;
    ERR_clear_error();
    // The key bytes merely serve as some 12-byte nonce: a caller may not supply one here.
    EXPECT_EQ(0, aead_aes_gcm_seal_scatter_randnonce(&ctx, ct.data(), tag.data(), &tag_len, 28,
                                                     key.data(), 12, pt.data(), pt.size(), nullptr,
                                                     0, nullptr, 0));
    EXPECT_EQ(err_pack(30, 111), ERR_peek_last_error());
    // Room for 11 bytes cannot even hold the nonce.
    EXPECT_EQ(
        0, aead_aes_gcm_seal_scatter_randnonce(&ctx, ct.data(), tag.data(), &tag_len, 11, nullptr,
                                               0, pt.data(), pt.size(), nullptr, 0, nullptr, 0));
    EXPECT_EQ(err_pack(30, 103), ERR_peek_last_error());
    // Room for 27 bytes is one short of tag and nonce together.
    EXPECT_EQ(
        0, aead_aes_gcm_seal_scatter_randnonce(&ctx, ct.data(), tag.data(), &tag_len, 27, nullptr,
                                               0, pt.data(), pt.size(), nullptr, 0, nullptr, 0));
    EXPECT_EQ(err_pack(30, 103), ERR_peek_last_error());
}

}  // namespace
