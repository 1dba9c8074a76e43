// ChaCha20, Poly1305 and ChaCha20-Poly1305: RFC 8439 examples, every implementation against
// every other, and OpenSSL as the oracle on random inputs.
#include <gtest/gtest.h>

#include "cipher_test_util.hpp"
#include "qelvo_lc/cipher/aead.hpp"
#include "qelvo_lc/cipher/chacha.hpp"
#include "qelvo_lc/err.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

namespace {

using namespace qelvo_lc::cipher_test;
namespace q = qelvo_lc;

// 114 bytes without the terminator: one full 64-byte ChaCha20 block and 50 bytes of a second.
const char kSunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// Drops the terminating zero, which is not part of the RFC messages.
Bytes text(const char* s) {
    return Bytes(s, s + std::strlen(s));
}

using ChaChaImpl = void (*)(uint8_t*, const uint8_t*, size_t, const uint32_t*, const uint32_t*);
// These rows are called directly, past the dispatcher, so each caller must check the capability
// bits first. The AVX2 bit lives in the second word, which is why two words are kept.
const struct {
    const char* name;
    ChaChaImpl fn;
    uint32_t word1, word2;  // capability bits it needs
} kChaCha[] = {
    {"nohw", q::ChaCha20_ctr32_nohw, 0, 0},
    {"ssse3", q::ChaCha20_ctr32_ssse3, kSsse3, 0},
    {"ssse3_4x", q::ChaCha20_ctr32_ssse3_4x, kSsse3, 0},
    {"avx2", q::ChaCha20_ctr32_avx2, 0, kAvx2},
};

// OpenSSL's ChaCha20 takes a 16-byte IV made of a 32-bit little-endian counter and the 12-byte
// nonce. Copying counter straight from memory gives 01 00 00 00 for 1 on a little-endian host,
// which this helper relies on.
Bytes ossl_chacha(const Bytes& key, const Bytes& nonce, uint32_t counter, const Bytes& in) {
    uint8_t iv[16];
    std::memcpy(iv, &counter, 4);
    std::memcpy(iv + 4, nonce.data(), 12);
    ::EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv));
    Bytes out(in.size());
    int n = 0;
    // An empty vector may have a null data pointer, and there is nothing to encrypt, so the update
    // is skipped.
    if (!in.empty()) {
        EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size())));
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(ChaCha20, Rfc8439Encryption) {
    Bytes key(32);
    for (int i = 0; i < 32; i++) key[i] = uint8_t(i);
    const Bytes nonce = hex("000000000000004a00000000"), pt = text(kSunscreen);
    const Bytes expect = hex(
        "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dab"
        "cd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806"
        "818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d");
    for (const auto& cfg : cap_configs()) {
        CapScope scope(cfg);
        Bytes out(pt.size());
        // The final argument is the starting block counter, which is 1 in the RFC example.
        q::CRYPTO_chacha_20(out.data(), pt.data(), pt.size(), key.data(), nonce.data(), 1);
        EXPECT_EQ(expect, out) << cfg.name;
    }
}

TEST(ChaCha20, EveryImplementationMatchesOpenSsl) {
    std::mt19937_64 rng(20);
    // Mostly lengths at or next to multiples of 64 bytes, where an implementation passes from
    // whole blocks, or groups of them, to a partial tail.
    for (size_t len : {1u, 63u, 64u, 65u, 128u, 129u, 192u, 193u, 255u, 256u, 257u, 511u, 512u,
                       513u, 1000u, 4096u}) {
        const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12);
        const uint32_t counter = uint32_t(rng());
        const Bytes in = random_bytes(rng, len);
        // Keep away from the wrap, which only the dispatcher handles.
        const uint32_t c = counter % 0x7fffffff;
        // c is at most 0x7ffffffe and 4096 bytes take 64 blocks, so no direct call gets near the
        // end of the 32-bit counter.
        const Bytes expect = ossl_chacha(key, nonce, c, in);
        // The direct functions take the key as eight words and the counter block as four: the
        // counter first, then the nonce. The array is const to them, so one copy serves each row.
        uint32_t kw[8], ctr[4] = {c};
        std::memcpy(kw, key.data(), 32);
        std::memcpy(ctr + 1, nonce.data(), 12);
        for (const auto& [name, fn, word1, word2] : kChaCha) {
            if (!runs_here(word1, word2)) continue;
            Bytes out = in;
            fn(out.data(), out.data(), len, kw, ctr);  // in place
            EXPECT_EQ(expect, out) << name << " " << len;
        }
        // Repeats the comparison through the public function, so that the choice of implementation
        // is tested as well as the implementations themselves.
        for (const auto& cfg : cap_configs()) {
            CapScope scope(cfg);
            Bytes out(len);
            q::CRYPTO_chacha_20(out.data(), in.data(), len, key.data(), nonce.data(), c);
            EXPECT_EQ(expect, out) << cfg.name << " " << len;
        }
    }
}

// Block 0 uses counter 0xffffffff and the next must use 0, with no carry into the nonce. The
// expected output is built from two calls that each stay clear of the wrap: 64 bytes at
// 0xffffffff, then the rest at 0.
TEST(ChaCha20, CounterWrapContinuesWithZeroAndEmptyInputIsANoOp) {
    std::mt19937_64 rng(21);
    const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12);
    // After the first block, 100 leaves 36 bytes, less than a block, while 600 leaves 536, which
    // is eight blocks and 24 bytes.
    for (size_t len : {100u, 600u}) {
        const Bytes in = random_bytes(rng, len);
        for (const auto& cfg : cap_configs()) {
            CapScope scope(cfg);
            Bytes one(len), two(len);
            q::CRYPTO_chacha_20(one.data(), in.data(), len, key.data(), nonce.data(), 0xffffffff);
            q::CRYPTO_chacha_20(two.data(), in.data(), 64, key.data(), nonce.data(), 0xffffffff);
            q::CRYPTO_chacha_20(two.data() + 64, in.data() + 64, len - 64, key.data(), nonce.data(),
                                0);
            EXPECT_EQ(two, one) << cfg.name;
        }
    }
    uint8_t out[4] = {1, 2, 3, 4};
    // A zero length must be accepted with a null input and must not touch the output.
    q::CRYPTO_chacha_20(out, nullptr, 0, key.data(), nonce.data(), 0);
    EXPECT_EQ(0, std::memcmp(out, "\x01\x02\x03\x04", 4));
}

// Computes the reference tag with OpenSSL's EVP_MAC interface. The 32-byte key holds both halves
// of the one-time key, and an empty message is still passed on as a zero-length update.
Bytes ossl_poly1305(const Bytes& key, const Bytes& msg) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EXPECT_EQ(1, EVP_MAC_init(ctx, key.data(), key.size(), nullptr));
    EXPECT_EQ(1, EVP_MAC_update(ctx, msg.data(), msg.size()));
    Bytes tag(16);
    size_t n = 0;
    EXPECT_EQ(1, EVP_MAC_final(ctx, tag.data(), &n, tag.size()));
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return tag;
}

// Feeds msg in pieces of chunk bytes to a state placed offset bytes into an aligned buffer, so
// results can be compared across splits and placements. chunk must not be 0, or the loop would
// never advance, and offset must not exceed the 64 spare bytes.
Bytes poly1305(const Bytes& key, const Bytes& msg, size_t chunk, size_t offset) {
    alignas(64) uint8_t raw[sizeof(q::POLY1305_STATE) + 64];
    auto* st = reinterpret_cast<q::POLY1305_STATE*>(raw + offset);
    q::CRYPTO_poly1305_init(st, key.data());
    // An empty message makes no update call at all, so finish then runs directly after init.
    for (size_t off = 0; off < msg.size(); off += chunk)
        q::CRYPTO_poly1305_update(st, msg.data() + off, std::min(chunk, msg.size() - off));
    Bytes tag(16);
    q::CRYPTO_poly1305_finish(st, tag.data());
    return tag;
}

TEST(Poly1305, Rfc8439AndSplitsAndPlacement) {
    const Bytes key = hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    const Bytes msg = text("Cryptographic Forum Research Group");
    // The message is 34 bytes: chunks of 32 leave two bytes for a second update, chunks of 33
    // leave one, and from 64 upwards it goes in one call.
    for (size_t chunk : {1u, 16u, 32u, 33u, 64u, 65u, 1000u})
        for (size_t offset : {0u, 8u, 24u})
            EXPECT_EQ(hex("a8061dc1305136c6c22b8baf0c0127a9"), poly1305(key, msg, chunk, offset));
    // With no message the polynomial part is zero, so the tag is simply the second half of the
    // key.
    EXPECT_EQ(Bytes(key.begin() + 16, key.end()), poly1305(key, {}, 1, 0));
}

TEST(Poly1305, MatchesOpenSslAcrossBufferingThresholds) {
    std::mt19937_64 rng(22);
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 96u, 97u, 127u, 128u,
                       129u, 200u, 1000u, 4096u}) {
        // All-ones keys exercise the clamp and the final reduction.
        for (int k = 0; k < 3; k++) {
            // Pass 0 pairs an all-ones key with a random message, pass 1 a random key with an
            // all-ones message, and pass 2 uses random bytes for both.
            const Bytes key = k == 0 ? Bytes(32, 0xff) : random_bytes(rng, 32);
            const Bytes msg = k == 1 ? Bytes(len, 0xff) : random_bytes(rng, len);
            const Bytes expect = ossl_poly1305(key, msg);
            // The chunk sizes sit at and just past 32 and 64 bytes, so data is left over between
            // updates in varying amounts; 5000 exceeds the longest message and gives a single
            // call.
            for (size_t chunk : {1u, 16u, 32u, 33u, 64u, 65u, 5000u})
                EXPECT_EQ(expect, poly1305(key, msg, chunk, 8)) << len << " " << chunk;
        }
    }
}

// Keeps the ciphertext and the full 16-byte tag apart, so tests can compare a joined, scattered or
// shortened tag with it.
struct AeadOut {
    Bytes ct, tag;
};

// Seals with OpenSSL as the reference. The order is fixed: associated data before plaintext, and
// the tag can only be read after the final call.
AeadOut ossl_chapoly(const Bytes& key, const Bytes& nonce, const Bytes& ad, const Bytes& pt) {
    ::EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(1,
              EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()));
    int n = 0;
    // A null output pointer tells OpenSSL that these bytes are associated data, authenticated but
    // not encrypted.
    if (!ad.empty()) EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), int(ad.size()));
    AeadOut o{Bytes(pt.size()), Bytes(16)};
    // Skipped for an empty plaintext, where o.ct may have a null data pointer; a null output would
    // mean associated data.
    if (!pt.empty()) EVP_EncryptUpdate(ctx, o.ct.data(), &n, pt.data(), int(pt.size()));
    // Finishes the tag computation; it adds no ciphertext, so passing the start of o.ct overwrites
    // nothing.
    EVP_EncryptFinal_ex(ctx, o.ct.data(), &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, o.tag.data());
    EVP_CIPHER_CTX_free(ctx);
    return o;
}

// Portable path, 128-bit stitched variant, 256-bit stitched variant.
const CapConfig kChaPolyPaths[] = {
    {"portable", {0, 1u << 19, 0, 0}},
    {"stitched_128", {0, 0, 1u << 5, 0}},
    {"stitched_avx2", {0, 0, 0, 0}},
};

TEST(ChaCha20Poly1305, Rfc8439AeadExampleOnEveryPath) {
    const Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const Bytes nonce = hex("070000004041424344454647"), ad = hex("50515253c0c1c2c3c4c5c6c7");
    const Bytes pt = text(kSunscreen);
    const Bytes ct = hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
        "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
        "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
    const Bytes tag = hex("1ae10b594f09e26a7e902ecbd0600691");
    for (const auto& path : kChaPolyPaths) {
        CapScope scope(path);
        q::EVP_AEAD_CTX ctx;
        // A tag length of 0 asks for the default of 16 bytes, hence the 16 extra bytes in out.
        ASSERT_EQ(1, q::EVP_AEAD_CTX_init(&ctx, q::EVP_aead_chacha20_poly1305(), key.data(), 32, 0,
                                          nullptr));
        Bytes out(pt.size() + 16);
        size_t out_len = 0;
        ASSERT_EQ(1, q::EVP_AEAD_CTX_seal(&ctx, out.data(), &out_len, out.size(), nonce.data(), 12,
                                          pt.data(), pt.size(), ad.data(), ad.size()));
        // A seal writes the tag straight after the ciphertext, so the expected value is the two
        // joined.
        Bytes expect = ct;
        expect.insert(expect.end(), tag.begin(), tag.end());
        EXPECT_EQ(expect, out) << path.name;
        Bytes back(pt.size());
        ASSERT_EQ(1, q::EVP_AEAD_CTX_open(&ctx, back.data(), &out_len, back.size(), nonce.data(),
                                          12, out.data(), out.size(), ad.data(), ad.size()));
        EXPECT_EQ(pt, back) << path.name;
    }
}

TEST(ChaCha20Poly1305, EveryPathMatchesOpenSsl) {
    std::mt19937_64 rng(23);
    std::vector<size_t> lens = {0,   1,   15,  16,  17,  63,  64,  65,  127, 128, 129, 191,
                                192, 193, 255, 256, 257, 319, 320, 321, 511, 512, 513};
    // Adds random lengths from 0 to 4096 to the fixed ones; the fixed seed makes the sizes repeat
    // from run to run.
    for (int i = 0; i < 20; i++) lens.push_back(rng() % 4097);
    for (size_t len : lens) {
        for (size_t ad_len : {0u, 1u, 12u, 13u, 14u, 16u, 17u}) {
            const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12);
            const Bytes ad = random_bytes(rng, ad_len), pt = random_bytes(rng, len);
            // The reference is computed once per input, outside the path loop, so all paths are
            // held to the same bytes.
            const AeadOut expect = ossl_chapoly(key, nonce, ad, pt);
            for (const auto& path : kChaPolyPaths) {
                // Set before the context is created, so that both its setup and the calls below
                // run under this path's capabilities.
                CapScope scope(path);
                q::EVP_AEAD_CTX ctx;
                ASSERT_EQ(1, q::EVP_AEAD_CTX_init(&ctx, q::EVP_aead_chacha20_poly1305(), key.data(),
                                                  32, 16, nullptr));
                // The plaintext sits at the front of a buffer 16 bytes longer and is sealed in
                // place, with the tag going into the added space. buf then holds the complete
                // sealed message for the open call.
                Bytes buf = pt;
                buf.resize(len + 16);
                size_t out_len = 0;
                ASSERT_EQ(1,
                          q::EVP_AEAD_CTX_seal(&ctx, buf.data(), &out_len, buf.size(), nonce.data(),
                                               12, buf.data(), len, ad.data(), ad.size()));
                EXPECT_EQ(expect.ct, Bytes(buf.begin(), buf.begin() + len)) << path.name << len;
                EXPECT_EQ(expect.tag, Bytes(buf.begin() + len, buf.end())) << path.name << len;
                Bytes back(len);
                // The output limit is len, without room for the tag: open must need only as much
                // space as the plaintext.
                ASSERT_EQ(1,
                          q::EVP_AEAD_CTX_open(&ctx, back.data(), &out_len, len, nonce.data(), 12,
                                               buf.data(), buf.size(), ad.data(), ad.size()));
                EXPECT_EQ(pt, back);
            }
        }
    }
}

// seal_scatter encrypts the extra input as if it followed the plaintext directly. With 100 bytes
// of plaintext the extra bytes therefore start at offset 36 of the second keystream block, not at
// a new one. The expected result is an ordinary seal of the two inputs joined.
TEST(ChaCha20Poly1305, ExtraInputContinuesThePayload) {
    std::mt19937_64 rng(24);
    const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12),
                ad = random_bytes(rng, 7);
    for (size_t len : {0u, 1u, 63u, 64u, 100u, 200u}) {
        for (size_t extra_len : {1u, 15u, 16u, 63u, 64u, 70u}) {
            const Bytes pt = random_bytes(rng, len), extra = random_bytes(rng, extra_len);
            Bytes joined = pt;
            joined.insert(joined.end(), extra.begin(), extra.end());
            const AeadOut expect = ossl_chapoly(key, nonce, ad, joined);
            for (const auto& path : kChaPolyPaths) {
                CapScope scope(path);
                q::EVP_AEAD_CTX ctx;
                q::EVP_AEAD_CTX_init(&ctx, q::EVP_aead_chacha20_poly1305(), key.data(), 32, 16,
                                     nullptr);
                // The tag buffer receives the encrypted extra input first and the 16-byte tag
                // after it, so with 70 extra bytes the tag starts at offset 70 and tag_len is 86.
                Bytes out(len), tag(extra_len + 16);
                size_t tag_len = 0;
                ASSERT_EQ(
                    1, q::EVP_AEAD_CTX_seal_scatter(&ctx, out.data(), tag.data(), &tag_len,
                                                    tag.size(), nonce.data(), 12, pt.data(), len,
                                                    extra.data(), extra_len, ad.data(), ad.size()));
                EXPECT_EQ(extra_len + 16, tag_len);
                // Puts the two ciphertext parts back together to compare them with the reference
                // for the joined message.
                Bytes all = out;
                all.insert(all.end(), tag.begin(), tag.begin() + long(extra_len));
                EXPECT_EQ(expect.ct, all) << path.name << " " << len << "+" << extra_len;
                EXPECT_EQ(expect.tag, Bytes(tag.begin() + long(extra_len), tag.end()));
            }
        }
    }
}

TEST(ChaCha20Poly1305, TagLengthNonceAndTamperingFailures) {
    std::mt19937_64 rng(25);
    // 13 bytes, so that the oversized nonce tried below still lies within the buffer; the valid
    // calls use the first 12.
    const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 13);
    const Bytes pt = random_bytes(rng, 50), ad = random_bytes(rng, 9);
    const q::EVP_AEAD* aead = q::EVP_aead_chacha20_poly1305();
    q::EVP_AEAD_CTX ctx;
    q::ERR_clear_error();
    // 17 exceeds the 16-byte tag and must be refused, leaving ctx.aead null so the context does
    // not look initialised.
    EXPECT_EQ(0, q::EVP_AEAD_CTX_init(&ctx, aead, key.data(), 32, 17, nullptr));
    EXPECT_EQ(q::err_pack(30, 117), q::ERR_peek_last_error());
    EXPECT_EQ(nullptr, ctx.aead);
    ASSERT_EQ(1, q::EVP_AEAD_CTX_init(&ctx, aead, key.data(), 32, 0, nullptr));
    EXPECT_EQ(16, ctx.tag_len);
    for (const auto& path : kChaPolyPaths) {
        CapScope scope(path);
        // The remaining checks use a tag shortened to 8 bytes, so sealed is the plaintext length
        // plus 8.
        ASSERT_EQ(1, q::EVP_AEAD_CTX_init(&ctx, aead, key.data(), 32, 8, nullptr));
        Bytes sealed(pt.size() + 8), full(pt.size() + 16);
        size_t n = 0;
        ASSERT_EQ(1, q::EVP_AEAD_CTX_seal(&ctx, sealed.data(), &n, sealed.size(), nonce.data(), 12,
                                          pt.data(), pt.size(), ad.data(), ad.size()));
        EXPECT_EQ(pt.size() + 8, n);
        const AeadOut expect = ossl_chapoly(key, Bytes(nonce.begin(), nonce.begin() + 12), ad, pt);
        // A shortened tag is the start of the full one, so it can be compared with the first 8
        // bytes from OpenSSL.
        EXPECT_EQ(0, std::memcmp(sealed.data() + pt.size(), expect.tag.data(), 8));
        // One byte too short and one too long. Buffer sizes are ample here, so the nonce length is
        // what decides, and both directions must report the same code.
        for (size_t bad_nonce : {11u, 13u}) {
            q::ERR_clear_error();
            EXPECT_EQ(0, q::EVP_AEAD_CTX_seal(&ctx, full.data(), &n, full.size(), nonce.data(),
                                              bad_nonce, pt.data(), pt.size(), nullptr, 0));
            EXPECT_EQ(q::err_pack(30, 121), q::ERR_peek_last_error());
            EXPECT_EQ(0, q::EVP_AEAD_CTX_open(&ctx, full.data(), &n, full.size(), nonce.data(),
                                              bad_nonce, sealed.data(), sealed.size(), nullptr, 0));
            EXPECT_EQ(q::err_pack(30, 121), q::ERR_peek_last_error());
        }
        // A 16-byte tag does not open an 8-byte-tag context: the split takes 8.
        Bytes out(pt.size() + 8);
        // For the 50-byte plaintext these are the first and last ciphertext bytes (0 and 49) and
        // the first and last tag bytes (50 and 57). size_t(-1) is no position: it selects a change
        // to the associated data instead.
        for (size_t flip : {size_t(0), pt.size() - 1, pt.size(), pt.size() + 7, size_t(-1)}) {
            Bytes msg = sealed, a = ad;
            if (flip == size_t(-1))
                a[3] ^= 1;
            else
                msg[flip] ^= 0x80;
            q::ERR_clear_error();
            // Filled with a non-zero pattern so that the check for zeros proves open cleared the
            // buffer. On failure the whole of out must be wiped, including the 8 bytes beyond the
            // plaintext length, and n set to 0, so no unauthenticated plaintext remains.
            std::memset(out.data(), 0xaa, out.size());
            EXPECT_EQ(0, q::EVP_AEAD_CTX_open(&ctx, out.data(), &n, out.size(), nonce.data(), 12,
                                              msg.data(), msg.size(), a.data(), a.size()));
            EXPECT_EQ(q::err_pack(30, 101), q::ERR_peek_last_error());
            EXPECT_EQ(Bytes(out.size(), 0), out);
            EXPECT_EQ(0u, n);
        }
        Bytes tag16(16);
        // open_gather takes the tag separately with its own length. A 16-byte tag given to a
        // context set up for 8 fails with the same code, 101, as a wrong tag.
        EXPECT_EQ(0,
                  q::EVP_AEAD_CTX_open_gather(&ctx, out.data(), nonce.data(), 12, sealed.data(),
                                              pt.size(), tag16.data(), 16, ad.data(), ad.size()));
        EXPECT_EQ(q::err_pack(30, 101), q::ERR_peek_last_error());
    }
}

TEST(ChaCha20Poly1305, NoReadPastTheEnd) {
    std::mt19937_64 rng(26);
    const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12);
    for (const auto& path : kChaPolyPaths) {
        CapScope scope(path);
        q::EVP_AEAD_CTX ctx;
        q::EVP_AEAD_CTX_init(&ctx, q::EVP_aead_chacha20_poly1305(), key.data(), 32, 16, nullptr);
        // Mixes lengths just off multiples of 64 with a single byte and an exact block, since code
        // that loads whole vectors is most likely to overrun at a partial tail.
        for (size_t len : {1u, 13u, 64u, 127u, 129u, 321u, 513u, 1000u}) {
            // Each buffer has exactly the size passed to the calls, with no slack; sealed has just
            // 16 bytes more for the tag. The associated data is as long as the message, so its
            // tail is tested at the same lengths.
            GuardedBuffer in(len), ad(len), sealed(len + 16), back(len);
            std::memset(in.data(), 7, len);
            std::memset(ad.data(), 8, len);
            size_t n = 0;
            ASSERT_EQ(1, q::EVP_AEAD_CTX_seal(&ctx, sealed.data(), &n, len + 16, nonce.data(), 12,
                                              in.data(), len, ad.data(), len));
            ASSERT_EQ(1, q::EVP_AEAD_CTX_open(&ctx, back.data(), &n, len, nonce.data(), 12,
                                              sealed.data(), len + 16, ad.data(), len));
            EXPECT_EQ(0, std::memcmp(back.data(), in.data(), len));
        }
    }
}

}  // namespace
