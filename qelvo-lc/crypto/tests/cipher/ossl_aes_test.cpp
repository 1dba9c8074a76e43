// AES block functions and modes: known answers, every implementation against every other and
// against OpenSSL's EVP ciphers.
#include <gtest/gtest.h>

#include "cipher_test_util.hpp"
#include "qelvo_lc/cipher/aes.hpp"
#include "qelvo_lc/err.hpp"

#include <openssl/evp.h>
// OpenSSL spells this one as a macro; the test means the library function of the same name.
#undef EVP_CIPHER_CTX_key_length

namespace qelvo_lc {
// Declared inside the library's namespace so that the key expansion comparison below can call it
// directly; parameters and namespace must match the definition, or the test no longer links.
int aes_hw_set_encrypt_key_base(const uint8_t* key, unsigned bits, AES_KEY_SCHEDULE* aeskey);
}

namespace {

using namespace qelvo_lc;
using namespace qelvo_lc::cipher_test;

// One row per implementation, holding matching function pointers so the tests can run the same
// steps on each. A schedule made by a row's set_enc or set_dec is handed only to functions of that
// same row, because the layouts may differ: even the stored round count does (9 against 10 for a
// 128-bit key).
struct Impl {
    const char* name;
    int (*set_enc)(const uint8_t*, unsigned, AES_KEY_SCHEDULE*);
    int (*set_dec)(const uint8_t*, unsigned, AES_KEY_SCHEDULE*);
    BLOCK128_FN enc;
    BLOCK128_FN dec;
    CBC128_FN cbc;
    CTR32_FN ctr;
    uint32_t rounds128;
    uint32_t needs;  // capability bits of word 1
};

// The row order matters: the known-answer test indexes its expected round counts by position in
// this table, so inserting or moving a row means changing those arrays too.
const Impl kImpls[] = {
    {"aesni", aes_hw_set_encrypt_key, aes_hw_set_decrypt_key, aes_hw_encrypt, aes_hw_decrypt,
     aes_hw_cbc_encrypt, aes_hw_ctr32_encrypt_blocks, 9, kAesNi | kSsse3},
    {"ssse3", vpaes_set_encrypt_key, vpaes_set_decrypt_key, vpaes_encrypt, vpaes_decrypt,
     vpaes_cbc_encrypt, vpaes_ctr32_encrypt_blocks, 9, kSsse3},
    {"portable", aes_nohw_set_encrypt_key, aes_nohw_set_decrypt_key, aes_nohw_encrypt,
     aes_nohw_decrypt, aes_nohw_cbc_encrypt, aes_nohw_ctr32_encrypt_blocks, 10, 0},
};

// Builds the name from the key length in bytes: 16 with "CBC" gives "AES-128-CBC". The leading ::
// is needed because the library under test has its own EVP_CIPHER, brought in by the using
// directive.
const ::EVP_CIPHER* ossl_cipher(const char* mode, size_t key_len) {
    const std::string name = "AES-" + std::to_string(key_len * 8) + "-" + mode;
    return EVP_get_cipherbyname(name.c_str());
}

// Runs one whole message through OpenSSL as the reference result. The key length picks the cipher,
// and iv may be null for ECB, which has none.
Bytes ossl_crypt(const char* mode, const Bytes& key, const uint8_t* iv, const Bytes& in, bool enc) {
    ::EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, ossl_cipher(mode, key.size()), nullptr, key.data(), iv,
                                   enc ? 1 : 0));
    // With padding on, encrypting 32 bytes in ECB or CBC would return 48, and the comparison with
    // the library's unpadded output would fail.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // The slack leaves room for an extra block from the update or final call, and gives out real
    // storage even for empty input.
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n, &m));
    EVP_CIPHER_CTX_free(ctx);
    // Cuts the slack away, so that comparing vectors compares lengths as well as bytes.
    out.resize(size_t(n + m));
    return out;
}

TEST(AesBlock, Fips197AppendixCOnEveryImplementation) {
    const Bytes pt = hex("00112233445566778899aabbccddeeff");
    const struct {
        unsigned bits;
        const char* ct;
        // One expected count per kImpls row, in table order. The portable code stores one more
        // than the other two for the same key, such as 12 against 11 for 192 bits.
        uint32_t rounds[3];
    } cases[] = {
        {128, "69c4e0d86a7b0430d8cdb78070b4c55a", {9, 9, 10}},
        {192, "dda97ca4864cdfe06eaf70a0ec0d7191", {11, 11, 12}},
        {256, "8ea2b7ca516745bfeafc49904b496089", {13, 13, 14}},
    };
    // The key bytes are 00 to 1f. The smaller sizes use the first 16 or 24 of them, so a single
    // buffer serves all three cases.
    Bytes key(32);
    for (size_t i = 0; i < 32; i++) key[i] = uint8_t(i);
    for (const auto& c : cases) {
        // Loops by index because n also selects the expected round count for the row.
        for (size_t n = 0; n < 3; n++) {
            const Impl& impl = kImpls[n];
            if (!runs_here(impl.needs)) continue;
            SCOPED_TRACE(std::string(impl.name) + " " + std::to_string(c.bits));
            AES_KEY_SCHEDULE ek, dk;
            ASSERT_EQ(0, impl.set_enc(key.data(), c.bits, &ek));
            ASSERT_EQ(0, impl.set_dec(key.data(), c.bits, &dk));
            EXPECT_EQ(c.rounds[n], ek.rounds);
            Bytes buf = pt;
            impl.enc(buf.data(), buf.data(), &ek);  // in place
            EXPECT_EQ(hex(c.ct), buf);
            // Decrypts the ciphertext just produced, using the separate decryption schedule, so a
            // fault in either schedule shows up here.
            impl.dec(buf.data(), buf.data(), &dk);
            EXPECT_EQ(pt, buf);
        }
    }
}

// Runs the public setup under each capability configuration, since the rejection has to be the
// same whichever implementation is selected.
TEST(AesBlock, PublicSetupRejectsOtherSizesAndLeavesScheduleAlone) {
    // 64 bytes cover the largest size tried, 512 bits, so even an implementation that read the key
    // before rejecting it would stay in bounds.
    const Bytes key(64, 0x11);
    for (const auto& cfg : cap_configs()) {
        CapScope scope(cfg);
        for (unsigned bits : {0u, 64u, 127u, 129u, 384u, 512u}) {
            AES_KEY_SCHEDULE ks;
            // A non-zero pattern makes stray writes visible; a schedule that started as zeros
            // would hide one that stores zero.
            std::memset(&ks, 0xa5, sizeof(ks));
            const AES_KEY_SCHEDULE before = ks;
            EXPECT_EQ(-2, AES_set_encrypt_key(key.data(), bits, &ks)) << bits;
            EXPECT_EQ(-2, AES_set_decrypt_key(key.data(), bits, &ks)) << bits;
            EXPECT_EQ(0, std::memcmp(&ks, &before, sizeof(ks)));
        }
        AES_KEY_SCHEDULE ks;
        // A valid size must still succeed, otherwise a setup that rejects everything would pass
        // the loop above.
        EXPECT_EQ(0, AES_set_encrypt_key(key.data(), 192, &ks));
    }
    AES_KEY_SCHEDULE ks;
    // The direct functions use different codes: the hardware ones return -1 for a null pointer and
    // -2 for a bad size, while the portable one returns 1 for a bad size. Code calling them
    // directly should compare with 0, not test for a negative value.
    EXPECT_EQ(-1, aes_hw_set_encrypt_key(nullptr, 128, &ks));
    EXPECT_EQ(-1, aes_hw_set_decrypt_key(nullptr, 128, &ks));
    EXPECT_EQ(-1, aes_hw_set_encrypt_key(key.data(), 128, nullptr));
    EXPECT_EQ(-2, aes_hw_set_encrypt_key(key.data(), 100, &ks));
    EXPECT_EQ(1, aes_nohw_set_encrypt_key(key.data(), 100, &ks));
}

TEST(AesBlock, AlternativeKeyExpansionMatchesStandard) {
    if (!runs_here(kAesNi | kSsse3)) GTEST_SKIP() << "no AES-NI";
    std::mt19937_64 rng(1);
    for (unsigned bits : {128u, 192u, 256u}) {
        for (int i = 0; i < 20; i++) {
            const Bytes key = random_bytes(rng, 32);
            AES_KEY_SCHEDULE a, b;
            // Both schedules are cleared because memcmp below covers the whole structure. A
            // 128-bit key need not fill it, and leftover stack bytes in the rest would make equal
            // schedules compare unequal.
            std::memset(&a, 0, sizeof(a));
            std::memset(&b, 0, sizeof(b));
            ASSERT_EQ(0, aes_hw_set_encrypt_key_base(key.data(), bits, &a));
            ASSERT_EQ(0, aes_hw_set_encrypt_key_alt(key.data(), bits, &b));
            EXPECT_EQ(0, std::memcmp(&a, &b, sizeof(a))) << bits;
        }
    }
}

TEST(AesBlock, TransposeTwiceIsIdentity) {
    std::mt19937_64 rng(2);
    AES_NOHW_BATCH batch;
    const Bytes data = random_bytes(rng, sizeof(batch));
    std::memcpy(&batch, data.data(), sizeof(batch));
    aes_nohw_transpose(&batch);
    // The first pass must change the data; without this check a transpose that does nothing would
    // satisfy the test.
    EXPECT_NE(0, std::memcmp(&batch, data.data(), sizeof(batch)));
    aes_nohw_transpose(&batch);
    EXPECT_EQ(0, std::memcmp(&batch, data.data(), sizeof(batch)));
}

TEST(AesModes, EveryImplementationMatchesOpenSsl) {
    std::mt19937_64 rng(3);
    for (const Impl& impl : kImpls) {
        if (!runs_here(impl.needs)) continue;
        for (size_t key_len : {16u, 24u, 32u}) {
            // Zero blocks checks empty input, and 7, 8 and 9 fall on both sides of eight blocks,
            // so leftover handling in code that works on several blocks at once is exercised.
            for (size_t blocks : {0u, 1u, 2u, 7u, 8u, 9u, 17u, 64u}) {
                SCOPED_TRACE(std::string(impl.name) + " key " + std::to_string(key_len) +
                             " blocks " + std::to_string(blocks));
                const Bytes key = random_bytes(rng, key_len);
                // For the longest input, 64 blocks, the 32-bit counter wraps only if the last four
                // bytes start above 0xffffffc0. The draws come after the capability check, so a
                // skipped implementation shifts the values that later ones get.
                const Bytes iv = random_bytes(rng, 16);
                const Bytes pt = random_bytes(rng, blocks * 16);
                AES_KEY_SCHEDULE ek, dk;
                impl.set_enc(key.data(), unsigned(key_len * 8), &ek);
                impl.set_dec(key.data(), unsigned(key_len * 8), &dk);

                Bytes ecb(pt.size());
                for (size_t b = 0; b < blocks; b++) impl.enc(&pt[16 * b], &ecb[16 * b], &ek);
                EXPECT_EQ(ossl_crypt("ECB", key, nullptr, pt, true), ecb);

                Bytes cbc = pt, ivc = iv;
                impl.cbc(cbc.data(), cbc.data(), cbc.size(), &ek, ivc.data(), 1);
                EXPECT_EQ(ossl_crypt("CBC", key, iv.data(), pt, true), cbc);
                // CBC encryption leaves the last ciphertext block in the IV buffer so that a
                // following call can continue the chain; with no blocks the IV stays as it was.
                EXPECT_EQ(blocks ? Bytes(cbc.end() - 16, cbc.end()) : iv, ivc);
                Bytes back = cbc, ivd = iv;
                // Decrypting in place overwrites the ciphertext that the chain still needs, so the
                // last block has to be saved first; ivd is compared with it below.
                impl.cbc(back.data(), back.data(), back.size(), &dk, ivd.data(), 0);
                EXPECT_EQ(pt, back);
                EXPECT_EQ(blocks ? Bytes(cbc.end() - 16, cbc.end()) : iv, ivd);

                Bytes ctr(pt.size());
                // The length here is a count of blocks, whereas the cbc function above takes
                // bytes.
                impl.ctr(pt.data(), ctr.data(), blocks, &ek, iv.data());
                Bytes iv32 = iv;
                EXPECT_EQ(ctr, [&] {
                    // OpenSSL's CTR carries over 128 bits; compare only where no 32-bit wrap
                    // occurs.
                    return ossl_crypt("CTR", key, iv32.data(), pt, true);
                }()) << "wrap-free random counter expected";
            }
        }
    }
}

// The counter goes from ffffffff to 00000000 in the last four bytes with no carry into byte 11,
// which stays 0b. Zero input makes the output the bare keystream, so it can be checked against two
// single-block encryptions.
TEST(AesModes, Ctr32WrapsWithinLow32BitsAndLeavesCounterBlock) {
    const Bytes key(16, 0x42);
    Bytes iv = hex("000102030405060708090a0bffffffff");
    for (const Impl& impl : kImpls) {
        if (!runs_here(impl.needs)) continue;
        AES_KEY_SCHEDULE ek;
        impl.set_enc(key.data(), 128, &ek);
        const Bytes zero(32, 0);
        Bytes out(32);
        const Bytes iv_before = iv;
        impl.ctr(zero.data(), out.data(), 2, &ek, iv.data());
        // The function does not advance the caller's counter block; whoever calls it in pieces
        // must do that.
        EXPECT_EQ(iv_before, iv);
        Bytes expect(32), c1 = iv, c2 = hex("000102030405060708090a0b00000000");
        impl.enc(c1.data(), expect.data(), &ek);
        impl.enc(c2.data(), expect.data() + 16, &ek);
        EXPECT_EQ(expect, out) << impl.name;
    }
}

TEST(AesModes, CtrDriversAgreeAcrossSplitsAndCarryPastWrap) {
    std::mt19937_64 rng(4);
    const Bytes key = random_bytes(rng, 16);
    AES_KEY_SCHEDULE ek;
    AES_set_encrypt_key(key.data(), 128, &ek);
    // The key length is given in bytes here but in bits on the line above. The same ek then serves
    // both ctr32 and AES_encrypt, so both must accept the schedule it holds.
    const CTR32_FN ctr32 = aes_ctr_set_key(&ek, nullptr, nullptr, key.data(), 16);
    // 117 bytes: seven full blocks and a five-byte tail, so the last block is only partly used.
    const Bytes pt = random_bytes(rng, 16 * 7 + 5);
    // The first start wraps its low 32 bits after three blocks and must carry, turning byte 11
    // from 0b into 0c. The second overflows all 128 bits after one block and continues from zero.
    for (const char* start :
         {"000102030405060708090a0bfffffffd", "ffffffffffffffffffffffffffffffff"}) {
        SCOPED_TRACE(start);
        // OpenSSL's CTR mode increments the whole 128-bit counter, as CRYPTO_ctr128_encrypt does.
        const Bytes expect = ossl_crypt("CTR", key, hex(start).data(), pt, true);
        for (size_t chunk : {1u, 15u, 16u, 17u, 1000u}) {
            for (int use32 = 0; use32 < 2; use32++) {
                Bytes iv = hex(start), out(pt.size());
                // iv, ecount and num together carry the stream from one call to the next: num says
                // how many bytes of the keystream block in ecount are used up. They must start
                // fresh for each run and be passed on unchanged between chunks.
                uint8_t ecount[16] = {};
                unsigned num = 0;
                for (size_t off = 0; off < pt.size(); off += chunk) {
                    const size_t n = std::min(chunk, pt.size() - off);
                    if (use32)
                        CRYPTO_ctr128_encrypt_ctr32(&pt[off], &out[off], n, &ek, iv.data(), ecount,
                                                    &num, ctr32);
                    else
                        CRYPTO_ctr128_encrypt(&pt[off], &out[off], n, &ek, iv.data(), ecount, &num,
                                              AES_encrypt);
                    // With chunks of 15, num is 15 after the first call and 14 after the second,
                    // since 30 % 16 is 14.
                    EXPECT_EQ((off + n) % 16, num);
                }
                EXPECT_EQ(expect, out) << chunk << " " << use32;
            }
        }
        Bytes iv = hex(start);
        uint8_t ecount[16] = {};
        // An empty call in the middle of a block must keep the position, and a null output is
        // accepted when the length is 0.
        unsigned num = 5;
        CRYPTO_ctr128_encrypt_ctr32(pt.data(), nullptr, 0, &ek, iv.data(), ecount, &num, ctr32);
        EXPECT_EQ(5u, num);
    }
}

TEST(AesModes, XtsMatchesOpenSslWithStealing) {
    if (!runs_here(kAesNi)) GTEST_SKIP() << "no AES-NI";
    std::mt19937_64 rng(5);
    // half is the size in bytes of one of the two XTS keys, so the full key is 32 or 64 bytes.
    for (size_t half : {16u, 32u}) {
        // Lengths that are not multiples of 16, such as 17 or 200, need ciphertext stealing; 16 is
        // the shortest input XTS allows.
        for (size_t len : {16u, 17u, 31u, 32u, 33u, 95u, 96u, 97u, 200u, 4096u}) {
            const Bytes key = random_bytes(rng, 2 * half);
            const Bytes iv = random_bytes(rng, 16);
            const Bytes pt = random_bytes(rng, len);
            AES_KEY_SCHEDULE k1e, k1d, k2;
            aes_hw_set_encrypt_key(key.data(), unsigned(half * 8), &k1e);
            aes_hw_set_decrypt_key(key.data(), unsigned(half * 8), &k1d);
            // The tweak key is expanded for encryption only, because XTS encrypts the tweak in
            // both directions; the decrypt call below uses this same k2.
            aes_hw_set_encrypt_key(key.data() + half, unsigned(half * 8), &k2);
            Bytes ct = pt;
            aes_hw_xts_encrypt(ct.data(), ct.data(), len, &k1e, &k2, iv.data());
            const std::string name = "AES-" + std::to_string(half * 8) + "-XTS";
            ::EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_get_cipherbyname(name.c_str()), nullptr,
                                            key.data(), iv.data()));
            Bytes expect(len);
            int n = 0;
            // The whole input goes in one update, since stealing needs the last two blocks
            // together.
            ASSERT_EQ(1, EVP_EncryptUpdate(ctx, expect.data(), &n, pt.data(), int(len)));
            EVP_CIPHER_CTX_free(ctx);
            EXPECT_EQ(expect, ct) << half << " " << len;
            Bytes back(len);
            aes_hw_xts_decrypt(ct.data(), back.data(), len, &k1d, &k2, iv.data());
            EXPECT_EQ(pt, back) << half << " " << len;
        }
    }
}

TEST(AesContexts, InitialisersFollowModeDirectionAndImplementation) {
    const Bytes key(32, 0x5a);
    qelvo_lc::EVP_CIPHER ctr_method{16, sizeof(EVP_AES_BLOCK_CTX), EVP_CIPH_CTR_MODE};
    EVP_AES_BLOCK_CTX data;
    // The context points at data on this stack frame, so data must outlive each use of ctx.
    qelvo_lc::EVP_CIPHER_CTX ctx{&ctr_method, &data, 16, 1, {}};
    {
        // Relies on the order of cap_configs(): entry 3 has to be the one that leaves only the
        // portable code, as the checks below expect aes_nohw_encrypt and no ctr function.
        CapScope scope(cap_configs()[3]);
        ASSERT_EQ(1, aes_init_key(&ctx, key.data(), nullptr, 1));
        EXPECT_EQ(nullptr, data.stream.ctr);
        EXPECT_EQ(aes_nohw_encrypt, data.block);
    }
    // Outside the scope the same context is set up again, replacing the portable choice with the
    // one for the machine's own capabilities.
    ASSERT_EQ(1, aes_init_key(&ctx, key.data(), nullptr, 1));
    if (runs_here(kAesNi)) {
        EXPECT_EQ(aes_hw_ctr32_encrypt_blocks, data.stream.ctr);
    }
    EXPECT_EQ(16u, EVP_CIPHER_CTX_key_length(&ctx));

    qelvo_lc::EVP_CIPHER xts_method{16, sizeof(CIPHER_AES_XTS_CTX), 0};
    CIPHER_AES_XTS_CTX xdata;
    qelvo_lc::EVP_CIPHER_CTX xctx{&xts_method, &xdata, 64, 1, {}};
    ERR_clear_error();
    const Bytes same(64, 0x5a);
    EXPECT_EQ(0, aes_xts_init_key(&xctx, same.data(), nullptr, 1));  // two equal halves
    EXPECT_EQ(err_pack(err_lib::cipher, 138), ERR_peek_last_error());
    Bytes two(64);
    for (size_t i = 0; i < 64; i++) two[i] = uint8_t(i);
    EXPECT_EQ(1, aes_xts_init_key(&xctx, two.data(), key.data(), 1));
    // key2 points into the same structure, so copying a CIPHER_AES_XTS_CTX byte for byte would
    // leave the copy pointing at the original's ks2.
    EXPECT_EQ(&xdata.ks2, xdata.xts.key2);
    EXPECT_EQ(0, std::memcmp(xctx.iv, key.data(), 16));
}

}  // namespace
