/*
 * Holds the digest code to three references: OpenSSL, published values and its own alternative
 * routines. A table pairs each method getter with an OpenSSL name and drives a differential run,
 * which hashes each message whole and in pieces and compares both results with the oracle. That
 * run is repeated with CPU capability bits cleared, so that other block routines get chosen, and
 * one test calls the block routines directly from equal starting states. The remaining tests pin
 * what a context accepts in each state and what a refused call leaves behind. Those that inspect
 * the error queue clear it first, because they look at its newest entry.
 */
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "ossl_oracle.hpp"
#include "qelvo_lc/cpu.hpp"
#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/sha.hpp"
#include "test_util.hpp"

namespace qelvo_lc {
namespace {

using testing::Bytes;
using testing::from_hex;
using testing::to_hex;

// Ties a method getter to the name by which the OpenSSL oracle knows the same digest. The name is
// also printed on a mismatch, where it tells which row failed.
struct DigestRow {
    const EVP_MD* (*getter)();
    const char* ossl_name;
};
// A row added here is picked up by the differential runs and by the pointer check in
// MethodRecords. Extendable-output methods need no mark in the table, since is_xof reads that from
// the method itself.
const DigestRow kDigests[] = {
    {EVP_md4, "MD4"},
    {EVP_md5, "MD5"},
    {EVP_ripemd160, "RIPEMD160"},
    {EVP_sha1, "SHA1"},
    {EVP_sha224, "SHA224"},
    {EVP_sha256, "SHA256"},
    {EVP_sha384, "SHA384"},
    {EVP_sha512, "SHA512"},
    {EVP_sha512_224, "SHA512-224"},
    {EVP_sha512_256, "SHA512-256"},
    {EVP_sha3_224, "SHA3-224"},
    {EVP_sha3_256, "SHA3-256"},
    {EVP_sha3_384, "SHA3-384"},
    {EVP_sha3_512, "SHA3-512"},
    {EVP_shake128, "SHAKE128"},
    {EVP_shake256, "SHAKE256"},
    {EVP_md5_sha1, "MD5-SHA1"},
};

// The masked flag bit becomes true or false on return. The answer decides both the buffer size and
// the finaliser in ours().
bool is_xof(const EVP_MD* md) {
    return EVP_MD_flags(md) & EVP_MD_FLAG_XOF_BIT;
}

// Digest of `data` fed in pieces ending at the given split points.
Bytes ours(const EVP_MD* md, const Bytes& data, const std::vector<std::size_t>& splits,
           std::size_t xof_len) {
    // Checks in this helper use EXPECT, because the ASSERT macros return without a value and so
    // cannot stand in a function that returns Bytes.
    EVP_MD_CTX ctx;
    EVP_MD_CTX_init(&ctx);
    EXPECT_EQ(EVP_DigestInit_ex(&ctx, md, nullptr), 1);
    std::size_t at = 0;
    for (std::size_t s : splits) {
        // Split points are absolute offsets, and clamping lets one list serve short messages too.
        // For 10 bytes and a 64-byte block, 1, 63, 64, 65, 192 become 1, 10, 10, 10, 10: pieces of
        // 1 and 9 bytes, then empty updates, which must also succeed.
        s = std::min(s, data.size());
        // The subtraction below is unsigned, so a split point behind the current position would
        // wrap to a huge length.
        if (s < at) continue;
        EXPECT_EQ(EVP_DigestUpdate(&ctx, data.data() + at, s - at), 1);
        at = s;
    }
    // Feeds the rest: the whole message when there are no splits, nothing when the last split
    // already reached the end.
    EXPECT_EQ(EVP_DigestUpdate(&ctx, data.data() + at, data.size() - at), 1);
    // An extendable-output method reports size 0, so its length has to come from the caller.
    Bytes out(is_xof(md) ? xof_len : EVP_MD_size(md));
    if (is_xof(md)) {
        EXPECT_EQ(EVP_DigestFinalXOF(&ctx, out.data(), out.size()), 1);
    } else {
        unsigned n = 0;
        EXPECT_EQ(EVP_DigestFinal(&ctx, out.data(), &n), 1);
        // The length reported by the finaliser must agree with the size reported by the method,
        // which sized the buffer.
        EXPECT_EQ(n, out.size());
    }
    EVP_MD_CTX_cleanup(&ctx);
    return out;
}

// Every digest against OpenSSL on random messages of every length around the block and padding
// boundaries, fed in one piece and in pieces that straddle the blocks.
void differential_all_digests(uint32_t seed) {
    for (const auto& row : kDigests) {
        const EVP_MD* md = row.getter();
        const std::size_t block = EVP_MD_block_size(md);
        std::vector<std::size_t> lengths;
        // For a 64-byte block this runs from 0 to 130. It includes 55, where SHA-256's 9 bytes of
        // padding just fit the block, and 56, where they spill into another.
        for (std::size_t n = 0; n <= 2 * block + 2; ++n) lengths.push_back(n);
        // Long inputs that end in a partial block: 4113 bytes are 64 blocks of 64 bytes and 17
        // bytes over.
        for (std::size_t n : {std::size_t{1000}, std::size_t{4096 + 17}, std::size_t{70000}})
            lengths.push_back(n);
        for (std::size_t n : lengths) {
            // Seed plus length makes a failing message reproducible and gives each length its own
            // data.
            const Bytes data = oracle::random_bytes(n, seed + static_cast<uint32_t>(n));
            // Spreads output lengths over 1 to 400, for example 301 at n = 100, so some outputs
            // exceed the 168-byte and 136-byte SHAKE rates. Methods of fixed size ignore it in
            // ours().
            const std::size_t xof_len = 1 + (n * 7) % 400;
            const Bytes want = oracle::digest(row.ossl_name, data, xof_len);
            ASSERT_EQ(to_hex(ours(md, data, {}, xof_len)), to_hex(want))
                << row.ossl_name << " " << n;
            // With a 64-byte block and a long message the pieces are 1, 62, 1, 1 and 127 bytes,
            // then the rest. The buffer is thus left one byte short, filled exactly, started again
            // and then overrun by a large piece.
            ASSERT_EQ(to_hex(ours(md, data, {1, block - 1, block, block + 1, 3 * block}, xof_len)),
                      to_hex(want))
                << row.ossl_name << " split " << n;
        }
    }
}

TEST(Digest, MatchesOpenSslOnRandomInputsAndSplits) {
    differential_all_digests(1);
}

// The clearing objects live until the test ends, so their effects add up: the last run lacks SHA,
// AVX-512 and AVX2 together.
TEST(Digest, VectorSchedulePathsMatchOpenSsl) {
    // Without SHA extensions SHA-1 and SHA-256 take their vector-schedule routines.
    testing::ScopedCapsCleared no_sha(2, 1u << 29);
    differential_all_digests(3);
    // SHA-512's two-block routine without AVX-512, then its one-block routine without AVX2.
    testing::ScopedCapsCleared no_avx512(2, 1u << 16);
    differential_all_digests(5);
    testing::ScopedCapsCleared no_avx2(2, 1u << 5);
    differential_all_digests(4);
}

TEST(Digest, PortablePathsMatchOpenSsl) {
    // Without SHA extensions (and without SSSE3) every digest runs the portable routines.
    testing::ScopedCapsCleared no_sha(2, 1u << 29);
    // Both bits have to go, since clearing the SHA bit alone leads to the vector-schedule routines
    // of the test above.
    testing::ScopedCapsCleared no_ssse3(1, 1u << 9);
    differential_all_digests(2);
}

TEST(Digest, CompressionRoutinesAgree) {
    // The routines are called directly, past any dispatch, and an instruction the CPU lacks would
    // crash the test. AVX2 hardware also has AVX and SSSE3, so only the AVX-512 routines need a
    // check of their own.
    if (!cap::has_sha() || !cap::has_avx2()) GTEST_SKIP() << "no SHA extensions or AVX2 here";
    // Odd and even counts make a routine that takes several blocks at a time deal with leftovers.
    for (std::size_t blocks : {1, 2, 4, 7, 35}) {
        const Bytes data = oracle::random_bytes(64 * blocks, static_cast<uint32_t>(blocks));
        // Any starting state will do as long as both sides share it, because the block routine
        // depends on nothing but state and data.
        uint32_t a1[5] = {1, 2, 3, 4, 5}, b1[5] = {1, 2, 3, 4, 5};
        sha1_block_data_order_hw(a1, data.data(), blocks);
        sha1_block_data_order_nohw(b1, data.data(), blocks);
        EXPECT_EQ(0, std::memcmp(a1, b1, sizeof a1));
        for (auto routine :
             {sha1_block_data_order_ssse3, sha1_block_data_order_avx, sha1_block_data_order_avx2}) {
            // The routines update the state in place, so each one needs a fresh copy.
            uint32_t c1[5] = {1, 2, 3, 4, 5};
            routine(c1, data.data(), blocks);
            EXPECT_EQ(0, std::memcmp(a1, c1, sizeof a1));
        }
        uint32_t a2[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b2[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        sha256_block_data_order_hw(a2, data.data(), blocks);
        sha256_block_data_order_nohw(b2, data.data(), blocks);
        EXPECT_EQ(0, std::memcmp(a2, b2, sizeof a2));
        for (auto routine : {sha256_block_data_order_ssse3, sha256_block_data_order_avx}) {
            uint32_t c2[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            routine(c2, data.data(), blocks);
            EXPECT_EQ(0, std::memcmp(a2, c2, sizeof a2));
        }
        // SHA-512 blocks are 128 bytes, twice those of SHA-1 and SHA-256.
        const Bytes data512 = oracle::random_bytes(128 * blocks, static_cast<uint32_t>(blocks));
        uint64_t a3[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b3[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        sha512_block_data_order_nohw(a3, data512.data(), blocks);
        for (auto routine : {sha512_block_data_order_avx, sha512_block_data_order_avx2,
                             sha512_block_data_order_avx512, sha512_block_data_order_avx512_1}) {
            if ((routine == sha512_block_data_order_avx512 ||
                 routine == sha512_block_data_order_avx512_1) &&
                !(cap::has_avx512f() && cap::has_avx512vl()))
                continue;
            // The temporary array lives until the end of the statement, long enough for the copy
            // that resets the state.
            std::memcpy(b3, std::array<uint64_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}.data(), sizeof b3);
            routine(b3, data512.data(), blocks);
            EXPECT_EQ(0, std::memcmp(a3, b3, sizeof a3)) << blocks;
        }
    }
}

// Fixed answers that do not depend on the oracle, so an error shared with OpenSSL's wrapper would
// still show.
TEST(Digest, PublishedValues) {
    struct Case {
        const EVP_MD* (*md)();
        const char* msg;
        const char* hex;
    } cases[] = {
        // RFC 1320, RFC 1321, the RIPEMD-160 authors' list, FIPS 180-4 and FIPS 202 examples.
        {EVP_md4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {EVP_md4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {EVP_md4, "message digest", "d9130a8164549fe818874806e1c7014b"},
        {EVP_md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {EVP_md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {EVP_md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {EVP_ripemd160, "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {EVP_ripemd160, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {EVP_sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {EVP_sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {EVP_sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {EVP_sha3_256, "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {EVP_md5_sha1, "abc",
         "900150983cd24fb0d6963f7d28e17f72a9993e364706816aba3e25717850c26c9cd0d89d"},
    };
    for (const auto& c : cases) {
        // The longest result here is MD5-SHA1 with 16 + 20 = 36 bytes.
        uint8_t out[64];
        unsigned n = 0;
        ASSERT_EQ(EVP_Digest(c.msg, std::strlen(c.msg), out, &n, c.md(), nullptr), 1);
        // The reported length sets how much is printed as hex, so a wrong size fails as well as
        // wrong bytes.
        EXPECT_EQ(to_hex(out, n), c.hex) << c.msg;
    }
}

TEST(Digest, MethodRecords) {
    // A getter must return the same address each time, because ContextStateRules and other checks
    // compare methods by pointer.
    for (const auto& row : kDigests) EXPECT_EQ(row.getter(), row.getter());
    const EVP_MD* from_thread = nullptr;
    // Joining first makes the write to from_thread visible here; the record must be shared by
    // threads, not made per thread.
    std::thread([&] { from_thread = EVP_sha256(); }).join();
    EXPECT_EQ(from_thread, EVP_sha256());
    EXPECT_EQ(EVP_MD_size(EVP_shake128()), 0u);
    EXPECT_EQ(EVP_MD_flags(EVP_shake128()), 0x4u);
    // The block size of a SHA-3 method is its rate: 1600 - 2 * 224 = 1152 bits, or 144 bytes.
    EXPECT_EQ(EVP_MD_block_size(EVP_sha3_224()), 144u);
    EXPECT_EQ(EVP_MD_type(EVP_sha512_224()), 978);

    for (const char* name : {"SHA256", "sha256", "RSA-SHA256", "sha256WithRSAEncryption"})
        EXPECT_EQ(EVP_get_digestbyname(name), EVP_sha256()) << name;
    for (const char* name : {"ecdsa-with-SHA1", "DSA-SHA", "dsaWithSHA1"})
        EXPECT_EQ(EVP_get_digestbyname(name), EVP_sha1()) << name;
    // Upper and lower case spellings are found above, yet mixed case is not, so the lookup matches
    // listed spellings and does not fold case.
    for (const char* name : {"Sha256", "SHA-256", ""})
        EXPECT_EQ(EVP_get_digestbyname(name), nullptr) << name;
}

TEST(Digest, ContextStateRules) {
    ERR_clear_error();
    EVP_MD_CTX ctx;
    EVP_MD_CTX_init(&ctx);
    EXPECT_EQ(EVP_DigestUpdate(&ctx, "x", 1), 0);  // never initialised

    uint8_t out[64];
    ASSERT_EQ(EVP_DigestInit_ex(&ctx, EVP_shake128(), nullptr), 1);
    // An extendable-output method has no fixed size, so the plain finaliser refuses it. The
    // refusal must not end the computation, as the XOF finaliser succeeds straight after.
    EXPECT_EQ(EVP_DigestFinal_ex(&ctx, out, nullptr), 0);
    EXPECT_EQ(ERR_peek_last_error(), err_pack(err_lib::digest, 66));
    EXPECT_EQ(EVP_MD_CTX_md(&ctx), EVP_shake128());  // still running
    ASSERT_EQ(EVP_DigestFinalXOF(&ctx, out, 16), 1);
    // Finishing an XOF drops the method, which is why the next update fails as on a fresh context.
    EXPECT_EQ(EVP_MD_CTX_md(&ctx), nullptr);
    EXPECT_EQ(EVP_DigestUpdate(&ctx, "x", 1), 0);

    ASSERT_EQ(EVP_DigestInit_ex(&ctx, EVP_sha256(), nullptr), 1);
    ERR_clear_error();
    EXPECT_EQ(EVP_DigestFinalXOF(&ctx, out, 16), 0);
    EXPECT_EQ(ERR_peek_last_error(), err_pack(err_lib::digest, 66));
    ASSERT_EQ(EVP_DigestFinal_ex(&ctx, out, nullptr), 1);
    // The state buffer outlives EVP_DigestFinal_ex. Starting the same method again must reuse that
    // address, and the known "abc" result then shows that nothing of the former run is left in it.
    void* state = ctx.md_data;
    ASSERT_EQ(EVP_DigestInit_ex(&ctx, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(ctx.md_data, state);  // same method: restarted in place
    ASSERT_EQ(EVP_DigestUpdate(&ctx, "abc", 3), 1);
    ASSERT_EQ(EVP_DigestFinal_ex(&ctx, out, nullptr), 1);
    EXPECT_EQ(to_hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EVP_MD_CTX_cleanup(&ctx);

    ERR_clear_error();
    unsigned len = 0;
    // For an XOF the one-shot call needs the length pointer and fails without it. With len holding
    // 0 it succeeds and leaves the 0xAB marker in place.
    EXPECT_EQ(EVP_Digest("", 0, out, nullptr, EVP_shake256(), nullptr), 0);
    EXPECT_EQ(ERR_peek_last_error(), err_pack(err_lib::digest, 67));
    out[0] = 0xAB;
    EXPECT_EQ(EVP_Digest("", 0, out, &len, EVP_shake256(), nullptr), 1);
    EXPECT_EQ(out[0], 0xAB);
    ERR_clear_error();
}

TEST(Digest, CopiesAreIndependent) {
    EVP_MD_CTX a, b, empty;
    EVP_MD_CTX_init(&a);
    EVP_MD_CTX_init(&b);
    EVP_MD_CTX_init(&empty);
    ERR_clear_error();
    ASSERT_EQ(EVP_DigestInit_ex(&b, EVP_sha1(), nullptr), 1);
    // Copying from a context that has no method fails before the destination is touched, so b
    // keeps SHA-1.
    EXPECT_EQ(EVP_MD_CTX_copy_ex(&b, &empty), 0);
    EXPECT_EQ(ERR_peek_last_error(), err_pack(err_lib::digest, 100));
    EXPECT_EQ(EVP_MD_CTX_md(&b), EVP_sha1());  // destination unchanged

    ASSERT_EQ(EVP_DigestInit_ex(&a, EVP_sha512(), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(&a, "hello ", 6), 1);
    // The copy is taken in mid-message and replaces a running SHA-1, so method and state must both
    // change in b.
    ASSERT_EQ(EVP_MD_CTX_copy_ex(&b, &a), 1);
    uint8_t x[64], y[64];
    ASSERT_EQ(EVP_DigestUpdate(&a, "world", 5), 1);
    // Finishing a before b gets its last bytes would spoil y if the two shared a state.
    ASSERT_EQ(EVP_DigestFinal_ex(&a, x, nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(&b, "world", 5), 1);
    ASSERT_EQ(EVP_DigestFinal_ex(&b, y, nullptr), 1);
    EXPECT_EQ(to_hex(x, 64), to_hex(y, 64));
    EXPECT_EQ(to_hex(x, 64), to_hex(oracle::digest("SHA512", testing::bytes("hello world"))));
    EVP_MD_CTX_cleanup(&a);
    EVP_MD_CTX_cleanup(&b);
}

TEST(Sha, StateExportAndImport) {
    const Bytes data = oracle::random_bytes(300, 9);
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Update(&c, data.data(), 64);
    uint8_t st[32];
    uint64_t count = 0;
    ASSERT_EQ(SHA256_get_state(&c, st, &count), 1);
    // Counts are in bits: one block of 64 bytes is 512.
    EXPECT_EQ(count, 512u);
    SHA256_CTX d;
    ASSERT_EQ(SHA256_Init_from_state(&d, st, count), 1);
    SHA256_Update(&c, data.data() + 64, 236);
    SHA256_Update(&d, data.data() + 64, 236);
    uint8_t x[32], y[32];
    SHA256_Final(x, &c);
    SHA256_Final(y, &d);
    EXPECT_EQ(to_hex(x, 32), to_hex(y, 32));
    SHA256_Init(&c);
    SHA256_Update(&c, data.data(), 65);
    // With 65 bytes one byte sits in the buffer. The exported state has no room for it, so export
    // works only at a block boundary.
    EXPECT_EQ(SHA256_get_state(&c, st, &count), 0);

    SHA1_CTX s1;
    // Import has the same rule: 1000 bits is no multiple of 512.
    EXPECT_EQ(SHA1_Init_from_state(&s1, st, 1000), 0);

    SHA512_CTX e;
    SHA384_Init(&e);
    SHA512_Update(&e, data.data(), 128);
    uint8_t st64[64];
    ASSERT_EQ(SHA384_get_state(&e, st64, &count), 1);
    EXPECT_EQ(count, 1024u);
    uint8_t out[64];
    EXPECT_EQ(SHA512_Final(out, &e), 1);  // a SHA-384 context gives 48 bytes
    SHA384_Init(&e);
    SHA512_Update(&e, data.data(), 128);
    uint8_t out48[48];
    SHA384_Final(out48, &e);
    EXPECT_EQ(to_hex(out, 48), to_hex(out48, 48));
    SHA512_Init(&e);
    EXPECT_EQ(SHA512_Final(nullptr, &e), 0);

    SHA256_CTX f;
    SHA224_Init(&f);
    // Unlike the SHA-512 finaliser given a SHA-384 context above, this one refuses a context set
    // up for the shorter digest.
    EXPECT_EQ(SHA256_Final(x, &f), 0);

    MD5_CTX m;
    MD5_Init(&m);
    MD5_Update(&m, data.data(), 64);
    uint8_t m_st[16];
    ASSERT_EQ(MD5_get_state(&m, m_st, &count), 1);
    EXPECT_EQ(count, 512u);
    MD5_CTX m2;
    ASSERT_EQ(MD5_Init_from_state(&m2, m_st, count), 1);
    // The refused import must leave m2 as it was, since m2 still has to give the same digest as m
    // below.
    EXPECT_EQ(MD5_Init_from_state(&m2, m_st, 100), 0);
    MD5_Update(&m, data.data() + 64, 10);
    MD5_Update(&m2, data.data() + 64, 10);
    uint8_t m_a[16], m_b[16];
    MD5_Final(m_a, &m);
    MD5_Final(m_b, &m2);
    EXPECT_EQ(to_hex(m_a, 16), to_hex(m_b, 16));
}

TEST(Sha, BitCountCarries) {
    // 2^29 bytes make 2^32 bits: bits_lo wraps into bits_hi.
    SHA256_CTX c;
    SHA256_Init(&c);
    // Sets the counter one block short of the wrap instead of hashing 512 MiB: 0xFFFFFE00 + 512 =
    // 2^32.
    c.bits_lo = 0xFFFFFE00u;
    Bytes block(64, 0);
    SHA256_Update(&c, block.data(), 64);
    EXPECT_EQ(c.bits_lo, 0u);
    EXPECT_EQ(c.bits_hi, 1u);
}

TEST(Sha3, ShakeSqueezePiecesMatchOneFinal) {
    for (std::size_t rate : {std::size_t{168}, std::size_t{136}}) {
        const Bytes msg = oracle::random_bytes(rate - 1, 3);  // pad byte and 0x80 share a byte
        // The pieces stay inside a block, end on its edge and cross it. At rate 168 they add up to
        // 1016 bytes, which must equal one oracle output of that length.
        std::vector<std::size_t> pieces = {1, 7, rate - 1, rate, rate + 1, 3 * rate};
        std::size_t total = 0;
        for (auto p : pieces) total += p;
        KECCAK1600_CTX ctx;
        ASSERT_EQ(SHAKE_Init(&ctx, rate), 1);
        ASSERT_EQ(SHAKE_Absorb(&ctx, msg.data(), msg.size()), 1);
        Bytes stream;
        for (auto p : pieces) {
            Bytes part(p);
            ASSERT_EQ(SHAKE_Squeeze(part.data(), &ctx, p), 1);
            stream.insert(stream.end(), part.begin(), part.end());
        }
        // The first squeeze closes the input. Absorbing data or calling the one-time finaliser is
        // refused from then on, while an empty absorb still succeeds.
        EXPECT_EQ(SHAKE_Absorb(&ctx, "x", 1), 0);
        EXPECT_EQ(SHAKE_Absorb(&ctx, "x", 0), 1);
        uint8_t tmp[4];
        EXPECT_EQ(SHAKE_Final(tmp, &ctx, 4), 0);
        EXPECT_EQ(to_hex(stream),
                  to_hex(oracle::digest(rate == 168 ? "SHAKE128" : "SHAKE256", msg, total)));

        ASSERT_EQ(SHAKE_Init(&ctx, rate), 1);
        ASSERT_EQ(SHAKE_Final(tmp, &ctx, 4), 1);
        // After SHAKE_Final no more output can be drawn; only a request for zero bytes succeeds.
        EXPECT_EQ(SHAKE_Squeeze(tmp, &ctx, 4), 0);
        EXPECT_EQ(SHAKE_Squeeze(tmp, &ctx, 0), 1);
    }
}

TEST(Sha3, ArgumentRules) {
    KECCAK1600_CTX ctx;
    EXPECT_EQ(SHA3_Init(&ctx, 200), 0);
    EXPECT_EQ(SHA3_Init(&ctx, 320), 0);
    // SHAKE_Init takes the rate in bytes, whereas SHA3_Init takes the digest size in bits. 72 is
    // the rate of SHA3-512, not of a SHAKE function.
    EXPECT_EQ(SHAKE_Init(&ctx, 72), 0);
    ASSERT_EQ(SHA3_Init(&ctx, 256), 1);
    EXPECT_EQ(SHA3_Update(&ctx, nullptr, 0), 1);
    // A null pointer is accepted only together with length 0.
    EXPECT_EQ(SHA3_Update(&ctx, nullptr, 5), 0);
    EXPECT_EQ(SHA3_256(reinterpret_cast<const uint8_t*>("abc"), 3, nullptr), nullptr);
    uint8_t out[32];
    EXPECT_EQ(SHA3_256(reinterpret_cast<const uint8_t*>("abc"), 3, out), out);
    EXPECT_EQ(to_hex(out, 32), to_hex(oracle::digest("SHA3-256", testing::bytes("abc"))));
}

}  // namespace
}  // namespace qelvo_lc
