/*
 * Runs HMAC, HKDF and the TLS PRF against two kinds of expected value: fixed published answers,
 * and an OpenSSL oracle swept over digests and lengths that straddle block and output boundaries.
 * The digest table is shared by the HMAC and HKDF sweeps, and the one-shot helper supplies the
 * reference value that the streaming context must reproduce after splits, copies and restarts. The
 * remaining checks pin down refusals: what is returned, which error is queued, and whether the
 * output is wiped or left alone. The error queue outlives a single call, so tests that inspect it
 * clear it first.
 */
#include <gtest/gtest.h>

#include "ossl_oracle.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/hmac.hpp"
#include "qelvo_lc/mem.hpp"
#include "test_util.hpp"

namespace qelvo_lc {
namespace {

using testing::Bytes;
using testing::bytes;
using testing::from_hex;
using testing::to_hex;

// One digest under both of its handles: the getter serves the code being tested and the name
// selects the same digest in the oracle. Holding the function rather than its result means no
// library call runs while the table is initialised.
struct MacDigest {
    const EVP_MD* (*getter)();
    const char* ossl_name;
};
// The rows mix 64-byte blocks (MD5, SHA-1, SHA-224, SHA-256) with 128-byte blocks (SHA-384,
// SHA-512 and its truncated forms), so lengths derived from a row land on different boundaries.
const MacDigest kMacDigests[] = {
    {EVP_sha256, "SHA256"},
    {EVP_sha1, "SHA1"},
    {EVP_sha384, "SHA384"},
    {EVP_sha512, "SHA512"},
    {EVP_md5, "MD5"},
    {EVP_sha224, "SHA224"},
    {EVP_sha512_224, "SHA512-224"},
    {EVP_sha512_256, "SHA512-256"},
};

// One-shot HMAC with the output sized from the digest. Failures are reported with EXPECT because
// gtest's ASSERT macros need a function returning void. The length starts at 0, so a call that
// succeeds without writing it is still caught.
Bytes mac(const EVP_MD* md, const Bytes& key, const Bytes& data) {
    Bytes out(EVP_MD_size(md));
    unsigned len = 0;
    EXPECT_NE(HMAC(md, key.data(), key.size(), data.data(), data.size(), out.data(), &len),
              nullptr);
    EXPECT_EQ(len, out.size());
    return out;
}

TEST(Hmac, RfcExamples) {
    const Bytes jefe = bytes("Jefe"), question = bytes("what do ya want for nothing?");
    // The repeated 0x0b key is exactly as long as the digest, 16 bytes for MD5 and 20 for SHA-1,
    // while "Jefe" is only 4 bytes. All of them are shorter than a block and so take the
    // zero-padding path.
    EXPECT_EQ(to_hex(mac(EVP_md5(), Bytes(16, 0x0b), bytes("Hi There"))),
              "9294727a3638bb1c13f48ef8158bfc9d");
    EXPECT_EQ(to_hex(mac(EVP_sha1(), Bytes(20, 0x0b), bytes("Hi There"))),
              "b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_EQ(to_hex(mac(EVP_sha256(), jefe, question)),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(to_hex(mac(EVP_sha512(), jefe, question)),
              "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a"
              "6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
}

TEST(Hmac, MatchesOpenSslForEveryDigestAndKeyLength) {
    for (const auto& d : kMacDigests) {
        const EVP_MD* md = d.getter();
        const std::size_t block = EVP_MD_block_size(md);
        // HMAC pads a key of up to one block with zeros and hashes a longer one first, so block
        // and block + 1 sit on either side of that switch. For SHA-256 the lengths are 0, 1, 63,
        // 64, 65 and 300.
        for (std::size_t key_len :
             {std::size_t{0}, std::size_t{1}, block - 1, block, block + 1, std::size_t{300}}) {
            // With a 64-byte block these are 0, 3, 64 and 197 bytes: nothing, a partial block, one
            // full block, and three blocks with a tail.
            for (std::size_t msg_len : {std::size_t{0}, std::size_t{3}, block, 3 * block + 5}) {
                // The second argument follows the length, with 7 added for the message, so a key
                // and a message of equal length are not requested with identical arguments.
                const Bytes key = oracle::random_bytes(key_len, static_cast<uint32_t>(key_len));
                const Bytes msg = oracle::random_bytes(msg_len, static_cast<uint32_t>(msg_len + 7));
                ASSERT_EQ(to_hex(mac(md, key, msg)), to_hex(oracle::hmac(d.ossl_name, key, msg)))
                    << d.ossl_name << " key " << key_len << " msg " << msg_len;
            }
        }
    }
}

TEST(Hmac, ContextLifecycle) {
    const Bytes key = bytes("key"), msg = bytes("The quick brown fox");
    const Bytes want = mac(EVP_sha256(), key, msg);
    HMAC_CTX ctx;
    HMAC_CTX_init(&ctx);
    EXPECT_EQ(HMAC_Update(&ctx, msg.data(), msg.size()), 0);  // uninitialised
    // A key without a digest cannot start a context that has never had one.
    EXPECT_EQ(HMAC_Init_ex(&ctx, key.data(), key.size(), nullptr, nullptr), 0);
    ASSERT_EQ(HMAC_Init_ex(&ctx, key.data(), key.size(), EVP_sha256(), nullptr), 1);
    EXPECT_EQ(HMAC_size(&ctx), 32u);
    // Four of the 19 message bytes go in before the copy, so both contexts carry a partly filled
    // block and each must take the other 15 bytes to reach the same MAC.
    ASSERT_EQ(HMAC_Update(&ctx, msg.data(), 4), 1);
    HMAC_CTX copy;
    HMAC_CTX_copy_ex(&copy, &ctx);
    ASSERT_EQ(HMAC_Update(&ctx, msg.data() + 4, msg.size() - 4), 1);
    uint8_t out[64];
    unsigned len = 99;
    // A null output is refused without ending the computation: the length keeps its marker value
    // 99 and the next Final on the same context still succeeds.
    EXPECT_EQ(HMAC_Final(&ctx, nullptr, &len), 0);
    EXPECT_EQ(len, 99u);
    ASSERT_EQ(HMAC_Final(&ctx, out, &len), 1);
    EXPECT_EQ(to_hex(out, len), to_hex(want));
    // Final closes the context, so both Update and a second Final return 0 until another init.
    EXPECT_EQ(HMAC_Update(&ctx, msg.data(), 1), 0);  // finished
    EXPECT_EQ(HMAC_Final(&ctx, out, &len), 0);

    // Restart with the same key.
    ASSERT_EQ(HMAC_Init_ex(&ctx, nullptr, 0, nullptr, nullptr), 1);
    // With key and digest both null, the init above reuses what the context already holds, even
    // after Final.
    ASSERT_EQ(HMAC_Update(&ctx, msg.data(), msg.size()), 1);
    ASSERT_EQ(HMAC_Final(&ctx, out, &len), 1);
    EXPECT_EQ(to_hex(out, len), to_hex(want));

    // Mid-message restart keeps the key (rather than silently switching to the empty key).
    ASSERT_EQ(HMAC_Init_ex(&ctx, nullptr, 0, nullptr, nullptr), 1);
    // These three bytes must be dropped by the restart below. If they stayed, the MAC would cover
    // 22 bytes instead of 19 and differ from the expected one.
    ASSERT_EQ(HMAC_Update(&ctx, msg.data(), 3), 1);
    ASSERT_EQ(HMAC_Init_ex(&ctx, nullptr, 0, nullptr, nullptr), 1);
    ASSERT_EQ(HMAC_Update(&ctx, msg.data(), msg.size()), 1);
    ASSERT_EQ(HMAC_Final(&ctx, out, &len), 1);
    EXPECT_EQ(to_hex(out, len), to_hex(want));

    // The copy taken mid-message finishes the same.
    ASSERT_EQ(HMAC_Update(&copy, msg.data() + 4, msg.size() - 4), 1);
    // The original context has been finished and restarted several times since the copy was taken,
    // so a correct result here shows that the two share no running state.
    ASSERT_EQ(HMAC_Final(&copy, out, &len), 1);
    EXPECT_EQ(to_hex(out, len), to_hex(want));

    // A new digest with no key: the empty key under that digest.
    ASSERT_EQ(HMAC_Init_ex(&ctx, nullptr, 0, EVP_sha1(), nullptr), 1);
    ASSERT_EQ(HMAC_Update(&ctx, msg.data(), msg.size()), 1);
    ASSERT_EQ(HMAC_Final(&ctx, out, &len), 1);
    // The oracle is given an empty key. Had the old "key" been carried over to SHA-1, the values
    // would differ.
    EXPECT_EQ(to_hex(out, len), to_hex(oracle::hmac("SHA1", {}, msg)));
    HMAC_CTX_cleanup(&ctx);
}

TEST(Hmac, EmptyKeyForms) {
    const Bytes msg = bytes("m");
    const std::string want = to_hex(oracle::hmac("SHA256", {}, msg));
    uint8_t out[32];
    // A null key pointer means the empty key whatever the length says, so length 5 must neither
    // read memory nor change the result. The null last argument shows that the output length is
    // optional.
    for (std::size_t len : {std::size_t{0}, std::size_t{5}}) {
        ASSERT_NE(HMAC(EVP_sha256(), nullptr, len, msg.data(), msg.size(), out, nullptr), nullptr);
        EXPECT_EQ(to_hex(out, 32), want);
    }
}

TEST(Hmac, UnsupportedDigestsAndNullOutput) {
    for (auto getter : {EVP_sha3_256, EVP_md4, EVP_ripemd160, EVP_md5_sha1}) {
        HMAC_CTX ctx;
        HMAC_CTX_init(&ctx);
        EXPECT_EQ(HMAC_Init_ex(&ctx, "k", 1, getter(), nullptr), 0);
        // A failed init must leave the context unusable, so the following Update is refused as
        // well.
        EXPECT_EQ(HMAC_Update(&ctx, reinterpret_cast<const uint8_t*>("x"), 1), 0);
        uint8_t out[64];
        // The 0xAA fill makes wiping visible. A refused digest returns null and clears the output,
        // so a caller that ignores the return value does not go on with stale bytes.
        std::memset(out, 0xAA, sizeof out);
        EXPECT_EQ(HMAC(getter(), "k", 1, nullptr, 0, out, nullptr), nullptr);
        EXPECT_EQ(out[0], 0);  // wiped for the digest's size
    }
    // A null output fails even for a supported digest; there is no fallback to an internal static
    // buffer.
    EXPECT_EQ(HMAC(EVP_sha256(), "k", 1, nullptr, 0, nullptr, nullptr), nullptr);
    HMAC_CTX ctx;
    HMAC_CTX_init(&ctx);
    // The last parameter is the engine, and anything but null makes init fail. The address 1 is
    // not a real object, so following the pointer would crash.
    EXPECT_EQ(HMAC_Init_ex(&ctx, "k", 1, EVP_sha256(), reinterpret_cast<void*>(1)), 0);
}

TEST(HmacKey, SetCopyAndEmpty) {
    HMAC_KEY* a = HMAC_KEY_new();
    HMAC_KEY* b = HMAC_KEY_new();
    ASSERT_NE(a, nullptr);
    const Bytes k = bytes("secret");
    ASSERT_EQ(HMAC_KEY_set(a, k.data(), k.size()), 1);
    ASSERT_EQ(HMAC_KEY_copy(b, a), 1);
    EXPECT_NE(a->key, b->key);  // each holds its own copy
    EXPECT_EQ(Bytes(b->key, b->key + b->key_len), k);
    // Setting a null key of length 0 empties the structure, leaving a null pointer and a zero
    // length.
    ASSERT_EQ(HMAC_KEY_set(a, nullptr, 0), 1);
    EXPECT_EQ(a->key, nullptr);
    EXPECT_EQ(a->key_len, 0u);
    // The copy must survive the clearing of its source. With a shared buffer this would read
    // released memory.
    EXPECT_EQ(Bytes(b->key, b->key + b->key_len), k);
    ERR_clear_error();
    // A null destination returns 0 and queues an error. The queue was cleared just before, so the
    // peek can only see this one.
    EXPECT_EQ(HMAC_KEY_copy(nullptr, b), 0);
    EXPECT_EQ(ERR_peek_last_error(), err_pack(err_lib::crypto, 67));
    EXPECT_EQ(HMAC_KEY_set(nullptr, k.data(), k.size()), 0);
    ERR_clear_error();
    // Key bytes and structure are separate allocations, so the bytes go first, while the pointer
    // to them can still be read. The first structure holds a null pointer by now, which
    // OPENSSL_free accepts.
    for (HMAC_KEY* key : {a, b}) {
        OPENSSL_free(key->key);
        OPENSSL_free(key);
    }
}

TEST(Hkdf, Rfc5869) {
    const Bytes ikm(22, 0x0b), salt = from_hex("000102030405060708090a0b0c"),
                               info = from_hex("f0f1f2f3f4f5f6f7f8f9");
    // The 42 output bytes need two SHA-256 rounds, 32 + 10, and three SHA-1 rounds further down,
    // 20 + 20 + 2, so the last round is cut short in both cases.
    uint8_t prk[64], okm[42];
    std::size_t prk_len = 0;
    ASSERT_EQ(
        HKDF_extract(prk, &prk_len, EVP_sha256(), ikm.data(), ikm.size(), salt.data(), salt.size()),
        1);
    EXPECT_EQ(to_hex(prk, prk_len),
              "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    ASSERT_EQ(HKDF_expand(okm, 42, EVP_sha256(), prk, prk_len, info.data(), info.size()), 1);
    const char* want =
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865";
    EXPECT_EQ(to_hex(okm, 42), want);
    // Clearing the buffer keeps the result of the separate extract and expand steps from passing
    // as the result of the combined call.
    std::memset(okm, 0, sizeof okm);
    ASSERT_EQ(HKDF(okm, 42, EVP_sha256(), ikm.data(), ikm.size(), salt.data(), salt.size(),
                   info.data(), info.size()),
              1);
    EXPECT_EQ(to_hex(okm, 42), want);

    const Bytes ikm4(11, 0x0b);
    ASSERT_EQ(HKDF(okm, 42, EVP_sha1(), ikm4.data(), ikm4.size(), salt.data(), salt.size(),
                   info.data(), info.size()),
              1);
    EXPECT_EQ(to_hex(okm, 42),
              "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f"
              "896");
}

TEST(Hkdf, MatchesOpenSslAndLimits) {
    for (const auto& d : kMacDigests) {
        const EVP_MD* md = d.getter();
        const std::size_t L = EVP_MD_size(md);
        const Bytes ikm = oracle::random_bytes(33, 1), salt = oracle::random_bytes(17, 2),
                    info = oracle::random_bytes(9, 3);
        // Expand numbers its blocks with a single byte, which caps the output at 255 digests. For
        // SHA-256 the lengths are 1, 31, 32, 33, 98 and 8160, the last being that cap.
        for (std::size_t n : {std::size_t{1}, L - 1, L, L + 1, 3 * L + 2, 255 * L}) {
            Bytes out(n);
            ASSERT_EQ(HKDF(out.data(), n, md, ikm.data(), ikm.size(), salt.data(), salt.size(),
                           info.data(), info.size()),
                      1);
            ASSERT_EQ(to_hex(out), to_hex(oracle::hkdf(d.ossl_name, 0, ikm, salt, info, n)))
                << d.ossl_name << " " << n;
        }
        // Empty salt is L zero bytes.
        uint8_t a[64], b[64];
        std::size_t la = 0, lb = 0;
        const Bytes zeros(L, 0);
        // The salt is the HMAC key and short keys are zero-padded to a block, so an absent salt
        // and L zero bytes must give the same key.
        ASSERT_EQ(HKDF_extract(a, &la, md, ikm.data(), ikm.size(), nullptr, 0), 1);
        ASSERT_EQ(HKDF_extract(b, &lb, md, ikm.data(), ikm.size(), zeros.data(), zeros.size()), 1);
        EXPECT_EQ(to_hex(a, la), to_hex(b, lb));
    }

    ERR_clear_error();
    // One byte more than the SHA-256 limit: 255 * 32 = 8160 is accepted and 8161 is refused.
    Bytes out(8161, 0x5A);
    const Bytes prk(32, 1);
    ASSERT_EQ(HKDF_expand(out.data(), 8160, EVP_sha256(), prk.data(), 32, nullptr, 0), 1);
    // The successful call above overwrote the buffer. Refilling it lets the check below tell a
    // refusal that wrote nothing from one that wrote a partial result.
    std::fill(out.begin(), out.end(), 0x5A);
    EXPECT_EQ(HKDF_expand(out.data(), 8161, EVP_sha256(), prk.data(), 32, nullptr, 0), 0);
    EXPECT_EQ(ERR_peek_last_error(), err_pack(err_lib::hkdf, 100));
    EXPECT_EQ(out[0], 0x5A);  // nothing written
    // Asking for zero bytes succeeds.
    EXPECT_EQ(HKDF_expand(out.data(), 0, EVP_sha256(), prk.data(), 32, nullptr, 0), 1);
    ERR_clear_error();
    // An unsupported digest is reported under the HKDF library number, so callers see the error of
    // the layer they called.
    EXPECT_EQ(HKDF_expand(out.data(), 10, EVP_sha3_256(), prk.data(), 32, nullptr, 0), 0);
    EXPECT_EQ(ERR_peek_last_error(), err_pack(err_lib::hkdf, 28));
    ERR_clear_error();
}

TEST(Tls1Prf, MatchesOpenSsl) {
    const Bytes label = bytes("key expansion"), s1 = oracle::random_bytes(32, 4),
                s2 = oracle::random_bytes(32, 5);
    // The oracle takes label and seeds as one buffer, while the tested function takes them as
    // three pieces, so the pieces are joined here in the same order: label, first seed, second
    // seed.
    Bytes seed = label;
    seed.insert(seed.end(), s1.begin(), s1.end());
    seed.insert(seed.end(), s2.begin(), s2.end());
    struct Case {
        const EVP_MD* (*md)();
        const char* name;
    } cases[] = {{EVP_sha256, "SHA256"},
                 {EVP_sha384, "SHA384"},
                 {EVP_md5_sha1, "MD5-SHA1"},
                 {EVP_sha1, "SHA1"}};
    for (const auto& c : cases) {
        // OpenSSL refuses an empty secret; odd lengths share the middle byte under MD5-SHA1.
        for (std::size_t secret_len : {std::size_t{1}, std::size_t{47}, std::size_t{48}}) {
            // Each half of the secret is (length + 1) / 2 bytes under MD5-SHA1. One byte serves as
            // both halves, 47 gives two halves of 24 that overlap by one byte, and 48 gives two
            // separate halves of 24.
            const Bytes secret = oracle::random_bytes(secret_len, 6);
            // 20 and 48 are whole SHA-1 and SHA-384 outputs, and 49 is one byte past the latter.
            // 104 ends partway through a block for each digest in the table.
            for (std::size_t n : {std::size_t{1}, std::size_t{20}, std::size_t{48}, std::size_t{49},
                                  std::size_t{104}}) {
                // The non-zero fill exposes an implementation that XORs its stream into whatever
                // the buffer held instead of starting from zero.
                Bytes out(n, 0xEE);
                ASSERT_EQ(CRYPTO_tls1_prf(c.md(), out.data(), n, secret.data(), secret.size(),
                                          label.data(), label.size(), s1.data(), s1.size(),
                                          s2.data(), s2.size()),
                          1);
                ASSERT_EQ(to_hex(out), to_hex(oracle::tls1_prf(c.name, secret, seed, n)))
                    << c.name << " secret " << secret_len << " out " << n;
                // One joined seed gives the same output.
                Bytes joined = s1;
                joined.insert(joined.end(), s2.begin(), s2.end());
                Bytes out2(n);
                ASSERT_EQ(CRYPTO_tls1_prf(c.md(), out2.data(), n, secret.data(), secret.size(),
                                          label.data(), label.size(), joined.data(), joined.size(),
                                          nullptr, 0),
                          1);
                EXPECT_EQ(out, out2);
            }
        }
    }
    // With zero output bytes the call succeeds even for an unsupported digest and touches nothing.
    // Asking for four bytes with the same digest fails and clears the buffer.
    uint8_t untouched = 0x77;
    EXPECT_EQ(CRYPTO_tls1_prf(EVP_sha3_256(), &untouched, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                              nullptr, 0),
              1);
    EXPECT_EQ(untouched, 0x77);
    uint8_t zeroed[4] = {1, 1, 1, 1};
    EXPECT_EQ(
        CRYPTO_tls1_prf(EVP_sha3_256(), zeroed, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
        0);
    EXPECT_EQ(zeroed[0], 0);
}

}  // namespace
}  // namespace qelvo_lc
