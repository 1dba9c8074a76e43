// GHASH implementations against each other, and the GCM engine against OpenSSL's AES-GCM on
// every implementation choice.
#include <gtest/gtest.h>

#include <algorithm>

#include "cipher_test_util.hpp"
#include "qelvo_lc/cipher/gcm.hpp"

#include <openssl/evp.h>

namespace {

using namespace qelvo_lc::cipher_test;
using qelvo_lc::AES_KEY_SCHEDULE;
using qelvo_lc::CTR32_FN;
using qelvo_lc::GCM128_CONTEXT;
using qelvo_lc::GCM128_KEY;
using qelvo_lc::u128;

// One row per GHASH implementation. The table that init fills is handed to the gmult and ghash of
// the same row, so the three pointers belong together and a table is not shared between rows.
struct GhashImpl {
    const char* name;
    void (*init)(u128*, const uint64_t*);
    void (*gmult)(uint8_t*, const u128*);
    void (*ghash)(uint8_t*, const u128*, const uint8_t*, size_t);
    uint32_t needs;  // capability bits of word 1
};

// Order matters: in the agreement test the first row that runs becomes the reference for the later
// ones. The portable row asks for no capability bits, so it comes first.
const GhashImpl kGhash[] = {
    {"portable", qelvo_lc::gcm_init_nohw, qelvo_lc::gcm_gmult_nohw, qelvo_lc::gcm_ghash_nohw, 0},
    {"ssse3", qelvo_lc::gcm_init_ssse3, qelvo_lc::gcm_gmult_ssse3, qelvo_lc::gcm_ghash_ssse3,
     kSsse3},
    {"clmul", qelvo_lc::gcm_init_clmul, qelvo_lc::gcm_gmult_clmul, qelvo_lc::gcm_ghash_clmul,
     kPclmul | kSsse3},
    {"avx", qelvo_lc::gcm_init_avx, qelvo_lc::gcm_gmult_avx, qelvo_lc::gcm_ghash_avx,
     kPclmul | kAvx},
};

TEST(Ghash, EveryImplementationAgrees) {
    std::mt19937_64 rng(10);
    for (int round = 0; round < 50; round++) {
        const uint64_t H[2] = {rng(), rng()};
        const Bytes x0 = random_bytes(rng, 16);
        // Gives 16 to 640 bytes in whole blocks and never zero, because the ghash functions are
        // fed complete 16-byte blocks here.
        const size_t len = 16 * (1 + rng() % 40);
        const Bytes data = random_bytes(rng, len);
        Bytes ref_mult, ref_hash;
        for (const GhashImpl& g : kGhash) {
            if (!runs_here(g.needs)) continue;
            if (!runs_here(g.needs)) continue;
            alignas(16) u128 table[16] = {};
            g.init(table, H);
            // Both results start from the same random accumulator, so the XOR of the old value
            // into the first block is tested as well as the multiplication.
            Bytes m = x0, h = x0;
            g.gmult(m.data(), table);
            g.ghash(h.data(), table, data.data(), len);
            // The first implementation to run only records its results, and its own comparison
            // below then holds trivially.
            if (ref_mult.empty()) {
                ref_mult = m;
                ref_hash = h;
            }
            EXPECT_EQ(ref_mult, m) << g.name;
            EXPECT_EQ(ref_hash, h) << g.name << " len " << len;
        }
    }
}

// GHASH of the standard GCM test case 2: H = 66e94bd4ef8a2c3b884cfa59ca342b2e, C = 0388...78.
TEST(Ghash, KnownProduct) {
    const Bytes h = hex("66e94bd4ef8a2c3b884cfa59ca342b2e");
    // The init functions take H as two integers, high half first. The bytes 66 e9 4b d4 ef 8a 2c
    // 3b must become 0x66e94bd4ef8a2c3b, hence the swap after a little-endian load.
    const uint64_t H[2] = {__builtin_bswap64(*reinterpret_cast<const uint64_t*>(h.data())),
                           __builtin_bswap64(*reinterpret_cast<const uint64_t*>(h.data() + 8))};
    // The second block is GCM's length block: 64 bits of AAD length, here 0, then 64 bits of
    // ciphertext length, here 0x80 = 128 bits for the one block before it.
    const Bytes c =
        hex("0388dace60b6a392f328c2b971b2fe78"
            "00000000000000000000000000000080");
    for (const GhashImpl& g : kGhash) {
        if (!runs_here(g.needs)) continue;
        alignas(16) u128 table[16] = {};
        g.init(table, H);
        Bytes x(16, 0);
        g.ghash(x.data(), table, c.data(), c.size());
        // This is the bare hash. The tag of that test case would still need the XOR with the
        // encrypted initial counter block.
        EXPECT_EQ(hex("f38cbb1ad69223dcc3457ae5b6b0f885"), x) << g.name;
    }
}

struct Sealed {
    Bytes ct;
    Bytes tag;
};

Sealed ossl_gcm(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& pt) {
    const std::string name = "AES-" + std::to_string(key.size() * 8) + "-GCM";
    ::EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The cipher is set without key or IV, because the IV length has to be changed before the IV
    // itself is read.
    EXPECT_EQ(
        1, EVP_EncryptInit_ex(ctx, EVP_get_cipherbyname(name.c_str()), nullptr, nullptr, nullptr));
    EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr));
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()));
    int n = 0;
    // A null output pointer is what tells OpenSSL that the input is AAD and not plaintext.
    if (!aad.empty()) {
        EXPECT_EQ(1, EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())));
    }
    Sealed s{Bytes(pt.size()), Bytes(16)};
    if (!pt.empty()) {
        EXPECT_EQ(1, EVP_EncryptUpdate(ctx, s.ct.data(), &n, pt.data(), int(pt.size())));
    }
    // For GCM the final call writes no bytes, so passing the start of the ciphertext overwrites
    // nothing. It must come before the tag is fetched.
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, s.ct.data(), &n));
    EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, s.tag.data()));
    EVP_CIPHER_CTX_free(ctx);
    return s;
}

// A keyed engine as the AEADs use it.
struct Engine {
    // The context does not carry the key schedule, so it is kept beside it and passed to setiv and
    // to each crypt call.
    AES_KEY_SCHEDULE ks;
    GCM128_CONTEXT ctx;
    CTR32_FN ctr;

    explicit Engine(const Bytes& key) {
        std::memset(&ctx, 0, sizeof(ctx));
        // Fills the schedule and the GHASH key and returns the counter routine for the ctr32
        // calls. Tests that vary the capabilities therefore build a new Engine inside each
        // CapScope.
        ctr = qelvo_lc::aes_ctr_set_key(&ks, &ctx.gcm_key, nullptr, key.data(), key.size());
    }
    // Starts a new message under the same key and resets the message length, which lets one engine
    // serve many messages.
    void setiv(const Bytes& iv) { qelvo_lc::CRYPTO_gcm128_setiv(&ctx, &ks, iv.data(), iv.size()); }
    int aad(const Bytes& a) { return qelvo_lc::CRYPTO_gcm128_aad(&ctx, a.data(), a.size()); }
    // Returns 1 on success and 0 when the call is refused, for example past the message limit.
    // With use_ctr false the calls without a counter routine are used.
    int crypt(bool enc, bool use_ctr, const uint8_t* in, uint8_t* out, size_t len) {
        if (use_ctr)
            return enc ? qelvo_lc::CRYPTO_gcm128_encrypt_ctr32(&ctx, &ks, in, out, len, ctr)
                       : qelvo_lc::CRYPTO_gcm128_decrypt_ctr32(&ctx, &ks, in, out, len, ctr);
        return enc ? qelvo_lc::CRYPTO_gcm128_encrypt(&ctx, &ks, in, out, len)
                   : qelvo_lc::CRYPTO_gcm128_decrypt(&ctx, &ks, in, out, len);
    }
    // Ends the message: the tests call setiv, or take a new engine, before giving it more data.
    Bytes tag() {
        Bytes t(16);
        qelvo_lc::CRYPTO_gcm128_tag(&ctx, t.data(), 16);
        return t;
    }
};

// Seals in two calls split at `split`, into `out` (which may be the input buffer).
Sealed seal_split(Engine& e, bool use_ctr, const Bytes& iv, const Bytes& aad, const Bytes& pt,
                  size_t split, bool in_place) {
    e.setiv(iv);
    if (!aad.empty()) {
        EXPECT_EQ(1, e.aad(aad));
    }
    // The output starts as a copy of the plaintext, so the in-place case can read its input from
    // it. Otherwise the copy is simply overwritten.
    Sealed s{pt, {}};
    const uint8_t* in = in_place ? s.ct.data() : pt.data();
    EXPECT_EQ(1, e.crypt(true, use_ctr, in, s.ct.data(), split));
    // The second call has to resume inside a block: after a split of 5 it must use the remaining
    // 11 keystream bytes first. A split at 0 or at the full size makes one call empty, which must
    // still return 1.
    EXPECT_EQ(1, e.crypt(true, use_ctr, in + split, s.ct.data() + split, pt.size() - split));
    s.tag = e.tag();
    return s;
}

TEST(GcmEngine, MatchesOpenSslOnEveryImplementation) {
    std::mt19937_64 rng(11);
    for (const auto& cfg : cap_configs()) {
        CapScope scope(cfg);
        for (int round = 0; round < 60; round++) {
            const size_t key_len = (round % 3 == 0) ? 16 : (round % 3 == 1) ? 24 : 32;
            // A 12-byte IV is used directly in the counter block, while other lengths go through
            // GHASH. Key length, IV slot and in-place use repeat every 3, 7 and 2 rounds, so 60
            // rounds cover all 42 combinations.
            const size_t iv_lens[] = {12, 12, 1, 8, 16, 17, 60};
            const Bytes key = random_bytes(rng, key_len);
            const Bytes iv = random_bytes(rng, iv_lens[round % 7]);
            const Bytes aad = random_bytes(rng, rng() % 3 ? rng() % 70 : 0);
            // Rounds 0 to 9 pin the lengths 0 to 9, and later rounds draw from 0 to 4096.
            const size_t len = round < 10 ? size_t(round) : rng() % 4097;
            const Bytes pt = random_bytes(rng, len);
            const Sealed expect = ossl_gcm(key, iv, aad, pt);
            // One engine seals and opens on both paths, so state that setiv failed to clear would
            // show up as a mismatch.
            Engine e(key);
            for (int use_ctr = 0; use_ctr < 2; use_ctr++) {
                SCOPED_TRACE(std::string(cfg.name) + " len " + std::to_string(len) + " iv " +
                             std::to_string(iv.size()) + " ctr " + std::to_string(use_ctr));
                const size_t split = len ? rng() % (len + 1) : 0;
                const Sealed got = seal_split(e, use_ctr, iv, aad, pt, split, round % 2);
                EXPECT_EQ(expect.ct, got.ct);
                EXPECT_EQ(expect.tag, got.tag);
                e.setiv(iv);
                if (!aad.empty()) {
                    EXPECT_EQ(1, e.aad(aad));
                }
                Bytes back = expect.ct;
                EXPECT_EQ(1, e.crypt(false, use_ctr, back.data(), back.data(), split));
                EXPECT_EQ(1, e.crypt(false, use_ctr, back.data() + split, back.data() + split,
                                     len - split));
                EXPECT_EQ(pt, back);
                // The tag check comes last because it completes the hash over everything opened so
                // far.
                EXPECT_EQ(1, qelvo_lc::CRYPTO_gcm128_finish(&e.ctx, expect.tag.data(), 16));
            }
        }
    }
}

TEST(GcmEngine, EverySplitPointUpTo600Bytes) {
    std::mt19937_64 rng(12);
    const Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 12);
    const Bytes aad = random_bytes(rng, 13), pt = random_bytes(rng, 600);
    const Sealed expect = ossl_gcm(key, iv, aad, pt);
    for (const auto& cfg : cap_configs()) {
        CapScope scope(cfg);
        Engine e(key);
        // The upper bound is included, giving 601 splits. Odd ones seal in place and even ones
        // into a separate buffer.
        for (size_t split = 0; split <= pt.size(); split++) {
            const Sealed got = seal_split(e, true, iv, aad, pt, split, split % 2);
            ASSERT_EQ(expect.ct, got.ct) << cfg.name << " split " << split;
            ASSERT_EQ(expect.tag, got.tag) << cfg.name << " split " << split;
            // The same split when opening.
            e.setiv(iv);
            // A failure here would not go unnoticed, since the tag check at the end of the loop
            // covers the AAD.
            e.aad(aad);
            Bytes back(pt.size());
            e.crypt(false, true, expect.ct.data(), back.data(), split);
            e.crypt(false, true, expect.ct.data() + split, back.data() + split, 600 - split);
            ASSERT_EQ(pt, back) << cfg.name << " split " << split;
            ASSERT_EQ(1, qelvo_lc::CRYPTO_gcm128_finish(&e.ctx, expect.tag.data(), 16));
        }
    }
}

TEST(GcmEngine, SplitsOfEverySizeGiveOneCallResult) {
    std::mt19937_64 rng(13);
    const Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 12), aad = random_bytes(rng, 5);
    const Bytes pt = random_bytes(rng, 9000);
    const Sealed expect = ossl_gcm(key, iv, aad, pt);
    for (const auto& cfg : cap_configs()) {
        CapScope scope(cfg);
        Engine e(key);
        // The sizes lie on and around multiples of the 16-byte block: 96 is 6 blocks, 288 is 18,
        // and 3073 is 192 blocks and one byte. Odd sizes make later calls start at shifting
        // offsets within a block.
        for (size_t chunk : {1u, 15u, 16u, 17u, 95u, 96u, 287u, 288u, 3073u}) {
            for (int use_ctr = 0; use_ctr < 2; use_ctr++) {
                e.setiv(iv);
                e.aad(aad);
                Bytes ct(pt.size());
                // The last piece is cut to what is left: 9000 bytes in chunks of 3073 are calls of
                // 3073, 3073 and 2854.
                for (size_t off = 0; off < pt.size(); off += chunk)
                    e.crypt(true, use_ctr, &pt[off], &ct[off], std::min(chunk, pt.size() - off));
                EXPECT_EQ(expect.ct, ct) << cfg.name << " " << chunk;
                EXPECT_EQ(expect.tag, e.tag()) << cfg.name << " " << chunk;
            }
        }
    }
}

TEST(GcmEngine, CounterWrapsInLow32BitsOnEveryPath) {
    std::mt19937_64 rng(14);
    const Bytes key = random_bytes(rng, 16), pt = random_bytes(rng, 700);
    // The counter is written into the context by hand, so the first configuration and path to run
    // supplies the reference in place of OpenSSL.
    Bytes ref;
    for (const auto& cfg : cap_configs()) {
        CapScope scope(cfg);
        Engine e(key);
        for (int use_ctr = 0; use_ctr < 2; use_ctr++) {
            e.setiv(hex("00112233445566778899aabb"));
            // Next counter FF FF FF FF: the second message block runs at counter 0. The vector
            // path keeps the last counter used, byte-reversed.
            const bool vector =
                e.ctx.gcm_key.use_hw_gcm_crypt && qelvo_lc::crypto_gcm_avx512_enabled();
            // Must follow setiv, which writes Yi. Reversed, fe ff ff ff is the last used counter
            // 0xfffffffe; the other layout stores the next counter, 0xffffffff, big-endian in the
            // last four bytes. Both start the message at the same block.
            if (vector)
                std::memcpy(e.ctx.Yi, hex("feffffff").data(), 4);
            else
                std::memset(e.ctx.Yi + 12, 0xff, 4);
            Bytes ct(pt.size());
            ASSERT_EQ(1, e.crypt(true, use_ctr, pt.data(), ct.data(), pt.size()));
            // The 700 bytes use 44 counters, ffffffff and then 0 to 42. A carry beyond the low 32
            // bits would turn the IV's closing aabb into aabc.
            Bytes prefix(e.ctx.Yi, e.ctx.Yi + 16);
            if (vector) std::reverse(prefix.begin(), prefix.end());
            EXPECT_EQ(0, std::memcmp(prefix.data(), hex("00112233445566778899aabb").data(), 12));
            Bytes ks(16), ctr_block = hex("00112233445566778899aabbffffffff");
            e.ctx.gcm_key.block(ctr_block.data(), ks.data(), &e.ks);
            EXPECT_EQ(pt[0] ^ ks[0], ct[0]) << cfg.name;
            // Byte 16 opens the second block, so its keystream must come from counter 0 with the
            // IV part unchanged.
            ctr_block = hex("00112233445566778899aabb00000000");
            e.ctx.gcm_key.block(ctr_block.data(), ks.data(), &e.ks);
            EXPECT_EQ(pt[16] ^ ks[0], ct[16]) << cfg.name;
            Bytes full = ct;
            const Bytes tag = e.tag();
            full.insert(full.end(), tag.begin(), tag.end());
            if (ref.empty()) ref = full;
            EXPECT_EQ(ref, full) << cfg.name << " ctr " << use_ctr;
        }
    }
}

TEST(GcmEngine, LimitsAndCallOrder) {
    std::mt19937_64 rng(15);
    const Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 12);
    Engine e(key);
    uint8_t buf[32] = {};
    // This is 2^32 - 2 blocks of 16 bytes, the most GCM allows under one IV with a 32-bit counter.
    const uint64_t max_msg = (uint64_t(1) << 36) - 32;
    for (int use_ctr = 0; use_ctr < 2; use_ctr++) {
        e.setiv(iv);
        // Setting the length directly leaves room for exactly 10 bytes without encrypting 64 GiB.
        e.ctx.len_msg = max_msg - 10;
        EXPECT_EQ(1, e.crypt(true, use_ctr, buf, buf, 10));
        const GCM128_CONTEXT before = e.ctx;
        EXPECT_EQ(0, e.crypt(true, use_ctr, buf, buf, 1));
        // A refused call must leave the whole context as it was, not just return 0.
        EXPECT_EQ(0, std::memcmp(&before, &e.ctx, sizeof(before)));
        e.setiv(iv);
        // The length far exceeds the 32-byte buffer, so the refusal has to come before any byte is
        // touched.
        EXPECT_EQ(0, e.crypt(false, use_ctr, buf, buf, max_msg + 1));
        EXPECT_EQ(0u, e.ctx.len_msg);
    }
    e.setiv(iv);
    // An empty call does not end the AAD phase, but the one-byte call below does, after which AAD
    // is refused.
    EXPECT_EQ(1, e.crypt(true, true, buf, buf, 0));
    EXPECT_EQ(1, e.aad(Bytes(3, 1)));  // nothing encrypted yet
    EXPECT_EQ(1, e.crypt(true, true, buf, buf, 1));
    EXPECT_EQ(0, e.aad(Bytes(1, 1)));
    e.setiv(iv);
    // One more byte reaches the AAD limit of 2^61 bytes exactly and is accepted; the next goes
    // over it.
    e.ctx.len_aad = (uint64_t(1) << 61) - 1;
    EXPECT_EQ(1, e.aad(Bytes(1, 1)));
    EXPECT_EQ(0, e.aad(Bytes(1, 1)));

    e.setiv(iv);
    uint8_t tag[20];
    std::memset(tag, 0xee, sizeof(tag));
    qelvo_lc::CRYPTO_gcm128_tag(&e.ctx, tag, 20);
    // Asking for 20 bytes yields at most 16, so the byte after the tag keeps its fill value.
    EXPECT_EQ(0xee, tag[16]);
    EXPECT_NE(0, std::memcmp(tag, Bytes(16, 0xee).data(), 16));
    e.setiv(iv);
    // The first 16 bytes are the right tag, so it is the length of 17 that causes the refusal. The
    // last check accepts the same bytes at length 16.
    EXPECT_EQ(0, qelvo_lc::CRYPTO_gcm128_finish(&e.ctx, tag, 17));
    e.setiv(iv);
    EXPECT_EQ(0, qelvo_lc::CRYPTO_gcm128_finish(&e.ctx, nullptr, 0));
    e.setiv(iv);
    EXPECT_EQ(1, qelvo_lc::CRYPTO_gcm128_finish(&e.ctx, tag, 16));
}

// A whole pending block (partial count 16, multiplication owed) is settled before more data.
TEST(GcmEngine, WholePendingBlockIsMultipliedFirst) {
    std::mt19937_64 rng(16);
    const Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 12), pt = random_bytes(rng, 40);
    const Sealed expect = ossl_gcm(key, iv, {}, pt);
    for (int use_ctr = 0; use_ctr < 2; use_ctr++) {
        Engine e(key);
        e.setiv(iv);
        Bytes ct(pt.size());
        // Stops one byte short of a block, leaving the keystream block in EKi for the sixteenth
        // byte to be done by hand.
        ASSERT_EQ(1, e.crypt(true, use_ctr, pt.data(), ct.data(), 15));
        ct[15] = pt[15] ^ e.ctx.EKi[15];
        e.ctx.Xi[15] ^= ct[15];
        e.ctx.len_msg = 16;
        // Marks the block as full but not yet multiplied. The next 24 bytes, a block and a half,
        // must not be hashed before that multiplication, or the tag would differ.
        e.ctx.mres = 16;
        ASSERT_EQ(1, e.crypt(true, use_ctr, pt.data() + 16, ct.data() + 16, 24));
        EXPECT_EQ(expect.ct, ct);
        EXPECT_EQ(expect.tag, e.tag());
    }
}

TEST(GcmEngine, NoReadPastTheEndOfBuffers) {
    std::mt19937_64 rng(17);
    const Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 12);
    for (const auto& cfg : cap_configs()) {
        CapScope scope(cfg);
        Engine e(key);
        for (size_t len : {1u, 15u, 16u, 17u, 95u, 96u, 97u, 287u, 288u, 300u, 3073u}) {
            GuardedBuffer in(len), out(len), aad(len);
            // The fill values do not matter, because this test compares no output and only
            // requires the calls to succeed.
            std::memset(in.data(), 0x3c, len);
            std::memset(aad.data(), 0x3d, len);
            e.setiv(iv);
            qelvo_lc::CRYPTO_gcm128_aad(&e.ctx, aad.data(), len);
            ASSERT_EQ(1, e.crypt(true, true, in.data(), out.data(), len));
            // The AAD is left out when opening: it affects the tag, which is not checked here, and
            // not the decrypted bytes.
            e.setiv(iv);
            ASSERT_EQ(1, e.crypt(false, true, out.data(), in.data(), len));
            ASSERT_EQ(1, e.crypt(false, true, in.data(), in.data(), 0));
        }
    }
}

}  // namespace
