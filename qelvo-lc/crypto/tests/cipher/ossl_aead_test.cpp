// The AEAD interface's checks, the AES-GCM AEADs with their TLS nonce rules, and AES-CCM sealing,
// with OpenSSL as the oracle.
#include <gtest/gtest.h>

#include "cipher_test_util.hpp"
#include "qelvo_lc/cipher/aead.hpp"
#include "qelvo_lc/cipher/ccm.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/mem.hpp"

#include <openssl/evp.h>

namespace {

using namespace qelvo_lc::cipher_test;
namespace q = qelvo_lc;

// Packs a reason with library number 30 into the form ERR_peek_last_error returns, so tests
// compare library and reason at once.
uint32_t err(int reason) {
    return q::err_pack(30, reason);
}

struct AeadOut {
    Bytes ct, tag;
};

// Computes the expected ciphertext and tag with OpenSSL. The order of calls matters: the nonce
// length, and for CCM the tag length, are set before key and nonce; additional data goes before
// the message, and the tag can be read only after the final call.
AeadOut ossl_aead(const ::EVP_CIPHER* cipher, const Bytes& key, const Bytes& nonce, const Bytes& ad,
                  const Bytes& pt, size_t tag_len, bool ccm = false) {
    ::EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Selects the cipher without a key, because the nonce length must be changed before the nonce
    // is loaded.
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr));
    EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, int(nonce.size()), nullptr));
    if (ccm) {
        // With a null pointer this sets just the tag length, which CCM mixes into its first block.
        EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(tag_len), nullptr));
    }
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()));
    int n = 0;
    if (ccm) {
        // CCM authenticates the message length ahead of everything else, so the total has to be
        // announced before the additional data.
        EXPECT_EQ(1, EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, int(pt.size())));
    }
    if (!ad.empty()) {
        EXPECT_EQ(1, EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), int(ad.size())));
    }
    AeadOut o{Bytes(pt.size()), Bytes(tag_len)};
    uint8_t dummy = 0;  // CCM takes a null input as the length announcement
    // GCM can skip the update for an empty message, but CCM computes its tag in that call and
    // needs it even for zero bytes.
    if (!pt.empty() || ccm) {
        EVP_EncryptUpdate(ctx, pt.empty() ? &dummy : o.ct.data(), &n,
                          pt.empty() ? &dummy : pt.data(), int(pt.size()));
    }
    EVP_EncryptFinal_ex(ctx, o.ct.data(), &n);
    EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(tag_len), o.tag.data()));
    EVP_CIPHER_CTX_free(ctx);
    return o;
}

// Any length other than 16 selects AES-256, so callers pass 16 or 32.
const ::EVP_CIPHER* ossl_gcm(size_t key_len) {
    return key_len == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
}

// Returns ciphertext and tag joined. The buffer allows for a 16-byte tag and is cut to the length
// reported, so a context with a 12-byte tag yields pt.size() + 12 bytes.
Bytes seal(const q::EVP_AEAD_CTX& ctx, const Bytes& nonce, const Bytes& pt, const Bytes& ad) {
    Bytes out(pt.size() + 16);
    size_t n = 0;
    EXPECT_EQ(1, q::EVP_AEAD_CTX_seal(&ctx, out.data(), &n, out.size(), nonce.data(), nonce.size(),
                                      pt.data(), pt.size(), ad.data(), ad.size()));
    out.resize(n);
    return out;
}

TEST(AesGcmAead, MatchesOpenSslOnEveryImplementation) {
    // A fixed seed keeps the random cases the same in each run.
    std::mt19937_64 rng(30);
    for (const auto& cfg : cap_configs()) {
        // Covers both key setup and use, so the context never mixes routines chosen under
        // different capability words.
        CapScope scope(cfg);
        for (int round = 0; round < 24; round++) {
            const size_t key_len = round % 2 ? 32 : 16;
            // GCM uses a 12-byte nonce directly and hashes other lengths to form the first counter
            // block. With the alternating key size, the 24 rounds run each of the six combinations
            // four times.
            const size_t nonce_len = round % 3 == 0 ? 12 : round % 3 == 1 ? 8 : 60;
            const Bytes key = random_bytes(rng, key_len), nonce = random_bytes(rng, nonce_len);
            const Bytes ad = random_bytes(rng, rng() % 40), pt = random_bytes(rng, rng() % 4097);
            const q::EVP_AEAD* aead =
                key_len == 16 ? q::EVP_aead_aes_128_gcm() : q::EVP_aead_aes_256_gcm();
            q::EVP_AEAD_CTX ctx;
            ASSERT_EQ(1, q::EVP_AEAD_CTX_init(&ctx, aead, key.data(), key_len, 0, nullptr));
            const AeadOut expect = ossl_aead(ossl_gcm(key_len), key, nonce, ad, pt, 16);
            // In place.
            Bytes buf = pt;
            // Makes room for the tag after the plaintext, since the seal writes over its own
            // input.
            buf.resize(pt.size() + 16);
            size_t n = 0;
            ASSERT_EQ(
                1, q::EVP_AEAD_CTX_seal(&ctx, buf.data(), &n, buf.size(), nonce.data(), nonce_len,
                                        buf.data(), pt.size(), ad.data(), ad.size()));
            Bytes joined = expect.ct;
            joined.insert(joined.end(), expect.tag.begin(), expect.tag.end());
            EXPECT_EQ(joined, buf) << cfg.name << " " << pt.size();
            // Opens in place too. The buffer is not shrunk, so n tells how many leading bytes are
            // plaintext.
            ASSERT_EQ(
                1, q::EVP_AEAD_CTX_open(&ctx, buf.data(), &n, buf.size(), nonce.data(), nonce_len,
                                        buf.data(), buf.size(), ad.data(), ad.size()));
            EXPECT_EQ(pt, Bytes(buf.begin(), buf.begin() + long(n)));
        }
    }
}

TEST(AesGcmAead, TagLengthsNoncesAndExtraInput) {
    std::mt19937_64 rng(31);
    const Bytes key = random_bytes(rng, 16), nonce = random_bytes(rng, 12);
    const Bytes pt = random_bytes(rng, 33), ad = random_bytes(rng, 4);
    const q::EVP_AEAD* aead = q::EVP_aead_aes_128_gcm();
    q::EVP_AEAD_CTX ctx;
    q::ERR_clear_error();
    // 17 is one more than the longest GCM tag.
    EXPECT_EQ(0, q::EVP_AEAD_CTX_init(&ctx, aead, key.data(), 16, 17, nullptr));
    EXPECT_EQ(err(116), q::ERR_peek_last_error());
    ASSERT_EQ(1, q::EVP_AEAD_CTX_init(&ctx, aead, key.data(), 16, 12, nullptr));
    const AeadOut full = ossl_aead(EVP_aes_128_gcm(), key, nonce, ad, pt, 16);
    const Bytes sealed = seal(ctx, nonce, pt, ad);
    ASSERT_EQ(pt.size() + 12, sealed.size());
    // A shorter tag is the beginning of the full one, so OpenSSL's 16-byte tag serves to check the
    // 12-byte one.
    EXPECT_EQ(0, std::memcmp(sealed.data() + pt.size(), full.tag.data(), 12));
    Bytes out(pt.size());
    // The tag length is part of the check: the full tag is refused by a 12-byte context although
    // its first 12 bytes are right. The next call passes those 12 alone and succeeds.
    EXPECT_EQ(0, q::EVP_AEAD_CTX_open_gather(&ctx, out.data(), nonce.data(), 12, sealed.data(),
                                             pt.size(), full.tag.data(), 16, ad.data(), ad.size()));
    EXPECT_EQ(err(101), q::ERR_peek_last_error());
    EXPECT_EQ(1, q::EVP_AEAD_CTX_open_gather(&ctx, out.data(), nonce.data(), 12, sealed.data(),
                                             pt.size(), full.tag.data(), 12, ad.data(), ad.size()));

    // Empty nonce refused both ways.
    Bytes buf(64);
    size_t n = 0;
    q::ERR_clear_error();
    EXPECT_EQ(0, q::EVP_AEAD_CTX_seal(&ctx, buf.data(), &n, buf.size(), nonce.data(), 0, pt.data(),
                                      pt.size(), nullptr, 0));
    EXPECT_EQ(err(111), q::ERR_peek_last_error());
    EXPECT_EQ(0, q::EVP_AEAD_CTX_open(&ctx, buf.data(), &n, buf.size(), nonce.data(), 0,
                                      sealed.data(), sealed.size(), nullptr, 0));
    EXPECT_EQ(err(111), q::ERR_peek_last_error());

    // Five bytes of extra input: encrypted as the message's continuation, then the tag.
    ASSERT_EQ(1, q::EVP_AEAD_CTX_init(&ctx, aead, key.data(), 16, 0, nullptr));
    // The 33-byte message ends one byte into a block, so the extra input has to continue with the
    // rest of that key stream block.
    const Bytes extra = random_bytes(rng, 5);
    Bytes joined = pt;
    joined.insert(joined.end(), extra.begin(), extra.end());
    const AeadOut expect = ossl_aead(EVP_aes_128_gcm(), key, nonce, ad, joined, 16);
    // The tag buffer receives the encrypted extra input first and the 16-byte tag behind it, which
    // is why tag_len comes back as 21.
    Bytes ct(pt.size()), tag(5 + 16);
    size_t tag_len = 0;
    ASSERT_EQ(1, q::EVP_AEAD_CTX_seal_scatter(&ctx, ct.data(), tag.data(), &tag_len, tag.size(),
                                              nonce.data(), 12, pt.data(), pt.size(), extra.data(),
                                              5, ad.data(), ad.size()));
    EXPECT_EQ(21u, tag_len);
    // Moves the five encrypted bytes back behind the ciphertext to compare with a single seal of
    // the joined message.
    ct.insert(ct.end(), tag.begin(), tag.begin() + 5);
    EXPECT_EQ(expect.ct, ct);
    EXPECT_EQ(expect.tag, Bytes(tag.begin() + 5, tag.end()));
}

TEST(AeadInterface, SizeAndOverlapChecksZeroTheOutput) {
    const Bytes key(16, 3), nonce(12, 4);
    q::EVP_AEAD_CTX ctx;
    q::ERR_clear_error();
    EXPECT_EQ(
        0, q::EVP_AEAD_CTX_init(&ctx, q::EVP_aead_aes_128_gcm(), Bytes(24).data(), 24, 0, nullptr));
    EXPECT_EQ(err(120), q::ERR_peek_last_error());
    // A failed initialisation leaves the method pointer null, and cleanup must accept such a
    // context. Freeing null must work as well.
    EXPECT_EQ(nullptr, ctx.aead);
    q::EVP_AEAD_CTX_cleanup(&ctx);
    q::EVP_AEAD_CTX_free(nullptr);
    ASSERT_EQ(1, q::EVP_AEAD_CTX_init(&ctx, q::EVP_aead_aes_128_gcm(), key.data(), 16, 0, nullptr));

    // An empty message still yields a full tag.
    EXPECT_EQ(16u, seal(ctx, nonce, {}, {}).size());

    Bytes buf(100, 0x55);
    // A non-zero start value shows that a failed seal resets the length.
    size_t n = 99;
    q::ERR_clear_error();
    // Output may equal the input or be apart from it, but not shifted by one byte. On failure the
    // full capacity of 60 is zeroed, indexes 1 to 60, and buf[61] keeps its old value.
    EXPECT_EQ(0, q::EVP_AEAD_CTX_seal(&ctx, buf.data() + 1, &n, 60, nonce.data(), 12, buf.data(),
                                      40, nullptr, 0));
    EXPECT_EQ(err(115), q::ERR_peek_last_error());
    EXPECT_EQ(0u, n);
    EXPECT_EQ(Bytes(60, 0), Bytes(buf.begin() + 1, buf.begin() + 61));
    EXPECT_EQ(0x55, buf[61]);

    Bytes in(40, 1), out(40, 0x55);
    q::ERR_clear_error();
    // Room for 40 bytes fits the ciphertext but not the tag, so the call fails and clears the
    // output.
    EXPECT_EQ(0, q::EVP_AEAD_CTX_seal(&ctx, out.data(), &n, 40, nonce.data(), 12, in.data(), 40,
                                      nullptr, 0));
    EXPECT_EQ(err(103), q::ERR_peek_last_error());
    EXPECT_EQ(Bytes(40, 0), out);

    // The tag buffer overlapping the output by one byte, even with out = in.
    buf.assign(100, 0x55);
    size_t tag_len = 5;
    q::ERR_clear_error();
    // The ciphertext would occupy bytes 0 to 39 and the tag 39 to 54, sharing byte 39. Both ranges
    // are zeroed on failure, which gives the 55 zero bytes checked below.
    EXPECT_EQ(
        0, q::EVP_AEAD_CTX_seal_scatter(&ctx, buf.data(), buf.data() + 39, &tag_len, 16,
                                        nonce.data(), 12, buf.data(), 40, nullptr, 0, nullptr, 0));
    EXPECT_EQ(err(115), q::ERR_peek_last_error());
    EXPECT_EQ(0u, tag_len);
    EXPECT_EQ(Bytes(55, 0), Bytes(buf.begin(), buf.begin() + 55));
    // Extra input overlapping what the seal writes is refused as well.
    buf.assign(100, 0x55);
    q::ERR_clear_error();
    // The extra input spans bytes 45 to 54 and the tag buffer starts at 50, so writing there would
    // destroy extra input still to be read.
    EXPECT_EQ(0, q::EVP_AEAD_CTX_seal_scatter(&ctx, buf.data(), buf.data() + 50, &tag_len, 30,
                                              nonce.data(), 12, in.data(), 40, buf.data() + 45, 10,
                                              nullptr, 0));
    EXPECT_EQ(err(115), q::ERR_peek_last_error());

    const Bytes sealed = seal(ctx, nonce, in, {});
    q::ERR_clear_error();
    // An input shorter than the tag gives the same error as a wrong tag.
    EXPECT_EQ(0, q::EVP_AEAD_CTX_open(&ctx, out.data(), &n, out.size(), nonce.data(), 12,
                                      sealed.data(), 15, nullptr, 0));
    EXPECT_EQ(err(101), q::ERR_peek_last_error());
    // One byte too small for the 40-byte plaintext: reported as a size error, not as a failed
    // authentication.
    EXPECT_EQ(0, q::EVP_AEAD_CTX_open(&ctx, out.data(), &n, 39, nonce.data(), 12, sealed.data(),
                                      sealed.size(), nullptr, 0));
    EXPECT_EQ(err(103), q::ERR_peek_last_error());
    // The sealed message has 56 bytes; the flips hit the first and last byte of the ciphertext and
    // of the tag. Each must fail and leave no plaintext in out.
    for (size_t flip : {size_t(0), size_t(39), size_t(40), size_t(55)}) {
        Bytes bad = sealed;
        bad[flip] ^= 1;
        out.assign(40, 0x55);
        EXPECT_EQ(0, q::EVP_AEAD_CTX_open(&ctx, out.data(), &n, out.size(), nonce.data(), 12,
                                          bad.data(), bad.size(), nullptr, 0));
        EXPECT_EQ(err(101), q::ERR_peek_last_error());
        EXPECT_EQ(Bytes(40, 0), out);
    }
    // The message was sealed without additional data, so supplying some on opening has to break
    // the tag.
    const Bytes ad(3, 9);
    out.assign(40, 0x55);
    EXPECT_EQ(0, q::EVP_AEAD_CTX_open(&ctx, out.data(), &n, out.size(), nonce.data(), 12,
                                      sealed.data(), sealed.size(), ad.data(), ad.size()));
    EXPECT_EQ(Bytes(40, 0), out);

    // The parentheses keep the name from expanding as OpenSSL's function-like macro of the same
    // name, which would break the qualified call.
    auto* heap = static_cast<q::EVP_AEAD_CTX*>((q::OPENSSL_malloc)(sizeof(q::EVP_AEAD_CTX)));
    q::EVP_AEAD_CTX_zero(heap);
    ASSERT_EQ(
        1, q::EVP_AEAD_CTX_init(heap, q::EVP_aead_aes_256_gcm(), Bytes(32).data(), 32, 0, nullptr));
    // Releases the heap block as well as the state inside it; EVP_AEAD_CTX_cleanup would leave the
    // block to the caller.
    q::EVP_AEAD_CTX_free(heap);
}

// Lays out salt and counter in big-endian order: counter 7 with the default salt gives 01020304
// 0000000000000007.
Bytes nonce_with(uint64_t counter, uint32_t salt = 0x01020304) {
    Bytes n(12);
    for (int i = 0; i < 4; i++) n[i] = uint8_t(salt >> (24 - 8 * i));
    for (int i = 0; i < 8; i++) n[4 + i] = uint8_t(counter >> (56 - 8 * i));
    return n;
}

// Seals ten bytes and returns the status. room is the capacity beyond the plaintext, so 15 is one
// byte short of a 16-byte tag. Old errors are cleared first for the caller's peek.
int seal_rc(const q::EVP_AEAD_CTX& ctx, const Bytes& nonce, size_t room = 64) {
    Bytes pt(10, 1), out(10 + room);
    size_t n = 0;
    q::ERR_clear_error();
    return q::EVP_AEAD_CTX_seal(&ctx, out.data(), &n, 10 + room, nonce.data(), nonce.size(),
                                pt.data(), pt.size(), nullptr, 0);
}

TEST(AesGcmAead, Tls12NoncesStrictlyIncrease) {
    const Bytes key(16, 7);
    q::EVP_AEAD_CTX ctx;
    ASSERT_EQ(
        1, q::EVP_AEAD_CTX_init(&ctx, q::EVP_aead_aes_128_gcm_tls12(), key.data(), 16, 0, nullptr));
    // The counter may jump, here from 1 to 7, as long as it rises.
    for (uint64_t c : {0u, 1u, 7u}) EXPECT_EQ(1, seal_rc(ctx, nonce_with(c))) << c;
    // An equal counter and a lower one are both refused, and neither changes what is accepted
    // next.
    for (uint64_t c : {7u, 6u}) {
        EXPECT_EQ(0, seal_rc(ctx, nonce_with(c)));
        EXPECT_EQ(err(125), q::ERR_peek_last_error());
    }
    EXPECT_EQ(0, seal_rc(ctx, nonce_with(8), 15));  // no room for the tag: still uses 8
    EXPECT_EQ(err(103), q::ERR_peek_last_error());
    // Shows that the failed call above used up counter 8; the next usable value is 9.
    EXPECT_EQ(0, seal_rc(ctx, nonce_with(8)));
    EXPECT_EQ(err(125), q::ERR_peek_last_error());
    EXPECT_EQ(1, seal_rc(ctx, nonce_with(9)));
    // The TLS method takes exactly 12 nonce bytes, unlike plain GCM.
    for (size_t len : {11u, 13u}) {
        EXPECT_EQ(0, seal_rc(ctx, Bytes(len, 0xff)));
        EXPECT_EQ(err(121), q::ERR_peek_last_error());
    }
    ASSERT_EQ(1, q::EVP_AEAD_CTX_init(&ctx, q::EVP_aead_aes_256_gcm_tls12(), Bytes(32, 1).data(),
                                      32, 0, nullptr));
    // The largest counter is refused even on a fresh context, since no higher value could follow
    // it.
    EXPECT_EQ(0, seal_rc(ctx, nonce_with(UINT64_MAX)));
    EXPECT_EQ(err(125), q::ERR_peek_last_error());

    // Opening takes any nonce in any order and leaves the sealing state alone.
    const Bytes sealed = seal(ctx, nonce_with(100), Bytes(5, 2), {});
    Bytes out(5);
    size_t n;
    // Opens the same message twice, so a repeated nonce is no obstacle on this side.
    for (uint64_t c : {100u, 100u}) {
        EXPECT_EQ(1, q::EVP_AEAD_CTX_open(&ctx, out.data(), &n, 5, nonce_with(c).data(), 12,
                                          sealed.data(), sealed.size(), nullptr, 0));
    }
    // The seal with 100 set the minimum to 101, and the opens must not have moved it.
    EXPECT_EQ(1, seal_rc(ctx, nonce_with(101)));
}

TEST(AesGcmAead, Tls13NoncesAreMaskedSequenceNumbers) {
    const uint64_t mask = 0x1122334455667788;
    q::EVP_AEAD_CTX ctx;
    ASSERT_EQ(1, q::EVP_AEAD_CTX_init(&ctx, q::EVP_aead_aes_128_gcm_tls13(), Bytes(16, 7).data(),
                                      16, 0, nullptr));
    // The first nonce carries sequence number 0, so its last eight bytes are the mask itself.
    // Later ones are XORed with it to recover the number.
    for (uint64_t seq : {0u, 1u, 2u}) EXPECT_EQ(1, seal_rc(ctx, nonce_with(mask ^ seq))) << seq;
    EXPECT_EQ(0, seal_rc(ctx, nonce_with(mask ^ 1)));
    EXPECT_EQ(err(125), q::ERR_peek_last_error());
    // XOR with the mask yields UINT64_MAX, a number refused even though it is higher than those
    // used.
    EXPECT_EQ(0, seal_rc(ctx, nonce_with(mask ^ UINT64_MAX)));
    EXPECT_EQ(err(125), q::ERR_peek_last_error());
    // The lowest allowed number was still 3 after the two refusals; a jump to 10 is fine.
    EXPECT_EQ(1, seal_rc(ctx, nonce_with(mask ^ 10)));
    EXPECT_EQ(0, seal_rc(ctx, Bytes(13, 0)));
    EXPECT_EQ(err(121), q::ERR_peek_last_error());
}

TEST(AesCcm, Rfc3610PacketVector1) {
    const Bytes key = hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
    const Bytes nonce = hex("00000003020100a0a1a2a3a4a5"), ad = hex("0001020304050607");
    const Bytes pt = hex("08090a0b0c0d0e0f101112131415161718191a1b1c1d1e");
    for (const auto& cfg : cap_configs()) {
        CapScope scope(cfg);
        q::EVP_AEAD_CTX ctx;
        // The last two arguments are the tag length, 8, and the size of the message length field,
        // 2. The nonce takes what is left of 15 bytes, hence 13.
        ASSERT_EQ(1, q::aead_aes_ccm_init(&ctx, key.data(), 16, 8, 2));
        EXPECT_EQ(13u, q::EVP_AEAD_nonce_length(ctx.aead));
        EXPECT_EQ(hex("588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0"),
                  seal(ctx, nonce, pt, ad))
            << cfg.name;
    }
}

TEST(AesCcm, MatchesOpenSslAcrossParameters) {
    std::mt19937_64 rng(32);
    for (unsigned L : {2u, 3u, 4u, 8u}) {
        for (size_t M : {4u, 6u, 10u, 16u}) {
            // Additional data is preceded by a two-byte length, so 14 bytes exactly fill the first
            // block, and 15 and 16 spill into a second.
            for (size_t ad_len : {0u, 1u, 14u, 15u, 16u, 100u}) {
                const size_t key_len = 16 + 8 * (rng() % 3);
                // A wider length field leaves less nonce: L = 2 gives 13 bytes, L = 8 gives 7.
                const Bytes key = random_bytes(rng, key_len), nonce = random_bytes(rng, 15 - L);
                const Bytes ad = random_bytes(rng, ad_len), pt = random_bytes(rng, rng() % 300);
                const ::EVP_CIPHER* c = key_len == 16   ? EVP_aes_128_ccm()
                                        : key_len == 24 ? EVP_aes_192_ccm()
                                                        : EVP_aes_256_ccm();
                // The final true switches the oracle to CCM's extra calls for tag and message
                // length.
                const AeadOut expect = ossl_aead(c, key, nonce, ad, pt, M, true);
                q::EVP_AEAD_CTX ctx;
                ASSERT_EQ(1, q::aead_aes_ccm_init(&ctx, key.data(), key_len, M, L));
                Bytes ct(pt.size()), tag(M);
                size_t tag_len = 0;
                ASSERT_EQ(
                    1, q::EVP_AEAD_CTX_seal_scatter(&ctx, ct.data(), tag.data(), &tag_len, M,
                                                    nonce.data(), nonce.size(), pt.data(),
                                                    pt.size(), nullptr, 0, ad.data(), ad.size()));
                EXPECT_EQ(expect.ct, ct) << L << " " << M << " " << ad_len;
                EXPECT_EQ(expect.tag, tag) << L << " " << M << " " << ad_len;
                // Repeats the seal with output equal to input; CCM must authenticate each
                // plaintext block before it is overwritten.
                Bytes in_place = pt;
                ASSERT_EQ(
                    1, q::EVP_AEAD_CTX_seal_scatter(&ctx, in_place.data(), tag.data(), &tag_len, M,
                                                    nonce.data(), nonce.size(), in_place.data(),
                                                    pt.size(), nullptr, 0, ad.data(), ad.size()));
                EXPECT_EQ(expect.ct, in_place);
            }
        }
    }
}

TEST(AesCcm, LengthEncodingsLimitsAndParameterChecks) {
    std::mt19937_64 rng(33);
    const Bytes key = random_bytes(rng, 16), nonce = random_bytes(rng, 13);
    q::EVP_AEAD_CTX ctx;
    ASSERT_EQ(1, q::aead_aes_ccm_init(&ctx, key.data(), 16, 16, 2));
    // 65279 is the last length that fits the two-byte encoding. From 65280, which is ff00, CCM
    // writes the marker fffe and four length bytes instead.
    for (size_t ad_len : {65279u, 65280u}) {
        const Bytes ad = random_bytes(rng, ad_len), pt = random_bytes(rng, 20);
        const AeadOut expect = ossl_aead(EVP_aes_128_ccm(), key, nonce, ad, pt, 16, true);
        Bytes joined = expect.ct;
        joined.insert(joined.end(), expect.tag.begin(), expect.tag.end());
        EXPECT_EQ(joined, seal(ctx, nonce, pt, ad)) << ad_len;
    }
    {
        // With neither message nor additional data the result is the tag alone.
        const Bytes pt = random_bytes(rng, 0);
        const AeadOut expect = ossl_aead(EVP_aes_128_ccm(), key, nonce, {}, pt, 16, true);
        EXPECT_EQ(expect.tag, seal(ctx, nonce, pt, {}));
    }
    Bytes big(65536, 1), tag(16);
    size_t tag_len;
    // With L = 2 the length field holds at most 65535, so this size passes and the same call with
    // 65536 fails.
    EXPECT_EQ(1,
              q::EVP_AEAD_CTX_seal_scatter(&ctx, big.data(), tag.data(), &tag_len, 16, nonce.data(),
                                           13, big.data(), 65535, nullptr, 0, nullptr, 0));
    q::ERR_clear_error();
    EXPECT_EQ(0,
              q::EVP_AEAD_CTX_seal_scatter(&ctx, big.data(), tag.data(), &tag_len, 16, nonce.data(),
                                           13, big.data(), 65536, nullptr, 0, nullptr, 0));
    EXPECT_EQ(err(117), q::ERR_peek_last_error());
    // A capacity of 15 cannot hold the 16-byte tag.
    EXPECT_EQ(0,
              q::EVP_AEAD_CTX_seal_scatter(&ctx, big.data(), tag.data(), &tag_len, 15, nonce.data(),
                                           13, big.data(), 10, nullptr, 0, nullptr, 0));
    EXPECT_EQ(err(103), q::ERR_peek_last_error());
    // The nonce must be exactly 15 - L = 13 bytes; 12 is not padded.
    EXPECT_EQ(0,
              q::EVP_AEAD_CTX_seal_scatter(&ctx, big.data(), tag.data(), &tag_len, 16, nonce.data(),
                                           12, big.data(), 10, nullptr, 0, nullptr, 0));
    EXPECT_EQ(err(111), q::ERR_peek_last_error());

    // The cipher-context initialiser refuses M and L out of range.
    q::EVP_CIPHER method{
        13, uint32_t(sizeof(q::CIPHER_AES_CCM_CTX) + q::CIPHER_AES_CCM_CTX_PADDING), 0};
    // The extra 16 bytes leave room for the record to move. The context data starts at data + 8,
    // off the 16-byte boundary, so the lookup has to shift the record forward by 8.
    alignas(16) uint8_t data[sizeof(q::CIPHER_AES_CCM_CTX) + 16] = {};
    q::EVP_CIPHER_CTX cctx{&method, data + 8, 16, 1, {}};
    q::CIPHER_AES_CCM_CTX* rec = q::aes_ccm_from_cipher_ctx(&cctx);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(rec) % 16);
    // Refused are an odd M, an M above 16 and an L above 8. The valid pair comes last, so that the
    // checks after the loop see the record it filled.
    for (auto [M, L, ok] : {std::tuple{5u, 2u, 0}, {18u, 2u, 0}, {8u, 9u, 0}, {8u, 2u, 1}}) {
        rec->M = M;
        rec->L = L;
        EXPECT_EQ(ok, q::cipher_aes_ccm_init(&cctx, key.data(), nonce.data(), 1)) << M << " " << L;
    }
    EXPECT_EQ(1, rec->key_set);
    // With L = 2 the initialiser copies 13 nonce bytes into the record.
    EXPECT_EQ(0, std::memcmp(rec->nonce, nonce.data(), 13));
}

}  // namespace
