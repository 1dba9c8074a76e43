// RSA keys, checks, the private transform and the padded operations, against OpenSSL.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "../bn/bn_test_util.hpp"
#include "../ossl_bn.hpp"
#include "qelvo_lc/rsa.hpp"

namespace qelvo_lc {
namespace {

using namespace bntest;
using Bytes = std::vector<uint8_t>;

// RSA_free drops one reference, so an Rsa pointer stands for one reference and not necessarily for
// the whole life of the key.
struct RsaFree {
    void operator()(RSA* r) const { RSA_free(r); }
};
using Rsa = std::unique_ptr<RSA, RsaFree>;

// Gives up ownership of the number, for storing in an RSA field that RSA_free will release. Where
// no key takes it over, hex(...).get() is used instead, or the number would leak.
BIGNUM* h(const std::string& s) {
    return hex(s).release();
}

// Builds one of three shapes: all eight values, n, e, d, p and q without the CRT values, or just n
// and e. With priv false, crt has no effect. Each call makes new numbers, so a test can spoil its
// key without touching the shared oracle key.
Rsa make_key(const oracle::rsa::Key& k, bool crt = true, bool priv = true) {
    Rsa rsa(RSA_new());
    rsa->n = h(k.n);
    rsa->e = h(k.e);
    if (priv) {
        rsa->d = h(k.d);
        rsa->p = h(k.p);
        rsa->q = h(k.q);
        if (crt) {
            rsa->dmp1 = h(k.dmp1);
            rsa->dmq1 = h(k.dmq1);
            rsa->iqmp = h(k.iqmp);
        }
    }
    return rsa;
}

// Generating a key is slow, so it is made once, on first use, and shared by the tests as a
// constant.
const oracle::rsa::Key& key2048() {
    static const oracle::rsa::Key k = oracle::rsa::generate(2048);
    return k;
}
// 1025 bits is one bit more than 128 bytes: the block is 129 bytes long and the modulus has a
// first byte of 1. In PSS the encoded message has 1024 bits and so fills only 128 bytes, one less
// than the signature.
const oracle::rsa::Key& key1025() {
    static const oracle::rsa::Key k = oracle::rsa::generate(1025);
    return k;
}

Bytes digest_of(const EVP_MD* md, const std::string& msg) {
    Bytes out(EVP_MD_size(md));
    EVP_Digest(msg.data(), msg.size(), out.data(), nullptr, md, nullptr);
    return out;
}

// Each refused case starts from a good key and changes one thing, and the reason reported shows
// which check caught it.
TEST(Rsa, KeyChecks) {
    const auto& k = key2048();
    EXPECT_TRUE(RSA_check_key(make_key(k).get()));
    EXPECT_TRUE(RSA_check_key(make_key(k, false).get()));
    EXPECT_TRUE(RSA_check_key(make_key(k, true, false).get()));
    Rsa rsa = make_key(k);
    EXPECT_EQ(RSA_bits(rsa.get()), 2048u);
    EXPECT_EQ(RSA_size(rsa.get()), 256u);

    // Components present in a combination that is no key.
    Rsa no_q = make_key(k);
    // The key owns its numbers, so the field has to be cleared after the free; RSA_free would
    // otherwise free it a second time.
    BN_free(no_q->q);
    no_q->q = nullptr;
    ERR_clear_error();
    EXPECT_FALSE(RSA_check_key(no_q.get()));
    EXPECT_EQ(last_reason(), rsa_reason::bad_rsa_parameters);
    // The CRT values go together: all three or none pass above, two of three do not.
    Rsa no_iqmp = make_key(k);
    BN_free(no_iqmp->iqmp);
    no_iqmp->iqmp = nullptr;
    EXPECT_FALSE(RSA_check_key(no_iqmp.get()));
    EXPECT_EQ(last_reason(), rsa_reason::bad_rsa_parameters);

    // Wrong values.
    Rsa bad_dmp1 = make_key(k);
    BN_add_word(bad_dmp1->dmp1, 2);
    EXPECT_FALSE(RSA_check_key(bad_dmp1.get()));
    EXPECT_EQ(last_reason(), rsa_reason::crt_values_incorrect);
    Rsa bad_d = make_key(k);
    // e * (d + 2) is e * d + 2e, so it no longer leaves 1. The CRT values no longer fit this d
    // either, yet the reason expected is the one about d and e, which fixes the order of the
    // checks.
    BN_add_word(bad_d->d, 2);
    EXPECT_FALSE(RSA_check_key(bad_d.get()));
    EXPECT_EQ(last_reason(), rsa_reason::d_e_not_congruent_to_1);
    Rsa bad_p = make_key(k);
    // A changed p upsets d and the CRT values as well; the product p * q has to be compared with n
    // first for this reason to be the one reported.
    BN_add_word(bad_p->p, 2);
    EXPECT_FALSE(RSA_check_key(bad_p.get()));
    EXPECT_EQ(last_reason(), rsa_reason::n_not_equal_p_q);

    // n and d without e pass only with the no-public-exponent flag.
    Rsa nd(RSA_new());
    nd->n = h(k.n);
    nd->d = h(k.d);
    EXPECT_FALSE(RSA_check_key(nd.get()));
    EXPECT_EQ(last_reason(), rsa_reason::value_missing);
    nd->flags |= RSA_FLAG_NO_PUBLIC_EXPONENT;
    EXPECT_TRUE(RSA_check_key(nd.get()));
    // With no modulus at all the reason is bad parameters, not a missing value as for the key
    // above.
    Rsa empty(RSA_new());
    EXPECT_FALSE(RSA_check_key(empty.get()));
    EXPECT_EQ(last_reason(), rsa_reason::bad_rsa_parameters);
}

TEST(Rsa, PublicComponentLimits) {
    // Moduli of 16384 and 16385 bits (odd; primality does not matter here).
    for (int bits : {16384, 16385}) {
        Rsa rsa(RSA_new());
        rsa->n = BN_new();
        // Setting bit (bits - 1) gives a number of exactly that many bits: bit 16383 for 16384
        // bits, which is the largest size accepted.
        BN_set_bit(rsa->n, bits - 1);
        BN_set_bit(rsa->n, 0);
        rsa->e = word(65537).release();
        ERR_clear_error();
        EXPECT_EQ(RSA_check_key(rsa.get()), bits == 16384);
        if (bits > 16384) {
            EXPECT_EQ(last_reason(), rsa_reason::modulus_too_large);
        }
    }
    const auto& k = key2048();
    // Exponents are in hex. 1FFFFFFFF has 33 bits and is the longest taken without flags;
    // 3FFFFFFFF has 34 and passes only with flag 0x80. One, even and negative exponents are
    // refused.
    const struct {
        const char* e;
        int flags;
        bool ok;
    } kExponents[] = {{"1", 0, false},           {"3", 0, true},
                      {"1FFFFFFFF", 0, true},    {"3FFFFFFFF", 0, false},
                      {"3FFFFFFFF", 0x80, true}, {"10001", 0x80, true},
                      {"4", 0, false},           {"-3", 0, false}};
    for (const auto& row : kExponents) {
        Rsa rsa(RSA_new());
        rsa->n = h(k.n);
        rsa->e = h(row.e);
        rsa->flags = row.flags;
        ERR_clear_error();
        EXPECT_EQ(RSA_check_key(rsa.get()), row.ok) << row.e;
        if (!row.ok) {
            EXPECT_EQ(last_reason(), rsa_reason::bad_e_value) << row.e;
        }
    }
    // The flag for large exponents does not lift every bound: an e equal to n is still refused.
    // Only the refusal is checked here, not its reason.
    Rsa big_e(RSA_new());
    big_e->n = h(k.n);
    big_e->e = h(k.n);
    big_e->flags = RSA_FLAG_LARGE_PUBLIC_EXPONENT;
    EXPECT_FALSE(RSA_check_key(big_e.get()));
}

TEST(Rsa, PrivateTransformPaths) {
    const auto& k = key2048();
    Bytes in(256, 0);
    // The fixed seed gives the same input on every run.
    std::mt19937_64 rng(31);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    // A 2048-bit modulus has its top bit set, so its first byte is at least 0x80; starting with
    // 0x12 keeps the input below it.
    in[0] = 0x12;
    const std::string expect =
        oracle::bn::mod_exp(text(Bn(BN_bin2bn(in.data(), in.size(), nullptr)).get()), k.d, k.n);
    // Returns the result as text, or an empty string on failure, which can never equal the
    // expected number. Every path below must give the same value, in^d mod n, however it gets
    // there.
    auto run = [&](RSA* rsa) {
        Bytes out(256, 0xAA);
        if (!rsa_private_transform(rsa, out.data(), in.data(), in.size())) return std::string();
        return text(Bn(BN_bin2bn(out.data(), out.size(), nullptr)).get());
    };
    // CRT with blinding, CRT without, single exponentiation (no CRT values), no e at all.
    Rsa crt = make_key(k);
    for (int i = 0; i < 40; i++) EXPECT_EQ(run(crt.get()), expect);  // crosses a fresh blinding
    Rsa unblinded = make_key(k);
    unblinded->flags |= RSA_FLAG_NO_BLINDING;
    EXPECT_EQ(run(unblinded.get()), expect);
    Rsa no_crt = make_key(k, false);
    EXPECT_EQ(run(no_crt.get()), expect);
    // The operation sets up the Montgomery context for p even when the key came without CRT
    // values.
    EXPECT_EQ(no_crt->mont_p != nullptr, true);
    Rsa nd(RSA_new());
    nd->n = h(k.n);
    nd->d = h(k.d);
    ERR_clear_error();
    // Without e the input cannot be blinded with r^e, nor the result checked, so the caller has to
    // accept that by setting the flag.
    EXPECT_EQ(run(nd.get()), "");
    EXPECT_EQ(last_reason(), rsa_reason::no_public_exponent);
    nd->flags |= RSA_FLAG_NO_PUBLIC_EXPONENT;
    EXPECT_EQ(run(nd.get()), expect);

    // A wrong CRT value is caught by the check with e, and out stays untouched.
    Rsa corrupt = make_key(k);
    // With dmp1 wrong, the result s is wrong mod p but still right mod q. Then gcd(s^e - m, n) is
    // q, so handing out s would give away the factors of the key. That is why the result is
    // checked before anything is written to out.
    BN_add_word(corrupt->dmp1, 2);
    Bytes out(256, 0xAA);
    ERR_clear_error();
    EXPECT_FALSE(rsa_private_transform(corrupt.get(), out.data(), in.data(), in.size()));
    EXPECT_EQ(last_reason(), rsa_reason::internal_error);
    EXPECT_EQ(out, Bytes(256, 0xAA));

    // Inputs at the modulus.
    Bytes n_bytes(256);
    // The modulus itself is the smallest input refused.
    BN_bn2bin_padded(n_bytes.data(), 256, hex(k.n).get());
    EXPECT_FALSE(rsa_private_transform(crt.get(), out.data(), n_bytes.data(), 256));
    EXPECT_EQ(last_reason(), rsa_reason::data_too_large_for_modulus);
    // n is odd, so its last byte is at least 1 and taking one away needs no borrow. This gives n -
    // 1, the largest input accepted.
    n_bytes[255] -= 1;
    EXPECT_TRUE(rsa_private_transform(crt.get(), out.data(), n_bytes.data(), 256));
    // A modulus alone, with no private exponent to work with.
    Rsa missing(RSA_new());
    missing->n = h(k.n);
    EXPECT_FALSE(rsa_private_transform(missing.get(), out.data(), in.data(), 256));
    EXPECT_EQ(last_reason(), rsa_reason::value_missing);
}

// Eight threads share one key for 160 operations, so they compete for its cached blindings, while
// each has buffers of its own. Failures are counted in an atomic and checked after the join.
TEST(Rsa, BlindingCacheUnderConcurrency) {
    Rsa rsa = make_key(key1025());
    const std::size_t len = RSA_size(rsa.get());
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            Bytes in(len, 0), out(len);
            in[len - 1] = 5;
            for (int i = 0; i < 20; i++)
                if (!rsa_private_transform(rsa.get(), out.data(), in.data(), len)) failures++;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // A blinding serves one operation at a time, and at most eight operations run at once, so the
    // cache never needs more than eight entries.
    EXPECT_GE(rsa->num_blindings, 1u);
    EXPECT_LE(rsa->num_blindings, 8u);
    // Once the threads are done each blinding must have been handed back; one still marked as in
    // use would be lost to later operations.
    for (std::size_t i = 0; i < rsa->num_blindings; i++) EXPECT_EQ(rsa->blindings_inuse[i], 0);
}

TEST(Rsa, Pkcs1SignaturesMatchOpenSsl) {
    for (const auto* k : {&key2048(), &key1025()}) {
        Rsa rsa = make_key(*k);
        const unsigned size = RSA_size(rsa.get());
        // RSA_sign goes by the nid, the digest comes from md, and the oracle goes by the name, so
        // all three in a row must mean the same hash.
        const struct {
            const EVP_MD* (*md)();
            int nid;
            const char* name;
        } kHashes[] = {{EVP_sha1, 64, "SHA1"},
                       {EVP_sha256, 672, "SHA256"},
                       {EVP_sha384, 673, "SHA384"},
                       {EVP_sha512, 674, "SHA512"},
                       {EVP_sha3_256, 966, "SHA3-256"}};
        for (const auto& hash : kHashes) {
            const Bytes digest = digest_of(hash.md(), "message");
            Bytes sig(size);
            unsigned sig_len = 0;
            ASSERT_TRUE(
                RSA_sign(hash.nid, digest.data(), digest.size(), sig.data(), &sig_len, rsa.get()));
            ASSERT_EQ(sig_len, size);
            // PKCS#1 v1.5 is deterministic: the very same bytes as OpenSSL's.
            EXPECT_EQ(sig, oracle::rsa::sign_digest(*k, hash.name, digest, 1, 0)) << hash.name;
            EXPECT_TRUE(RSA_verify(hash.nid, digest.data(), digest.size(), sig.data(), sig.size(),
                                   rsa.get()));
            // The changed digest keeps its length, so the padding and DigestInfo still parse and
            // only the comparison at the end fails. A different length gives bad_signature
            // instead, as below.
            Bytes bad = digest;
            bad[3] ^= 1;
            ERR_clear_error();
            EXPECT_FALSE(
                RSA_verify(hash.nid, bad.data(), bad.size(), sig.data(), sig.size(), rsa.get()));
            EXPECT_EQ(last_reason(), rsa_reason::mismatched_signature);
        }
        // SHA-256 signature checked as SHA-1: different DigestInfo lengths.
        const Bytes d256 = digest_of(EVP_sha256(), "x");
        Bytes sig(size);
        unsigned sig_len;
        ASSERT_TRUE(RSA_sign(672, d256.data(), d256.size(), sig.data(), &sig_len, rsa.get()));
        // A SHA-256 DigestInfo takes 19 + 32 = 51 bytes and a SHA-1 one 15 + 20 = 35, so the
        // comparison of lengths fails before that of contents.
        const Bytes d1 = digest_of(EVP_sha1(), "x");
        ERR_clear_error();
        EXPECT_FALSE(RSA_verify(64, d1.data(), d1.size(), sig.data(), sig.size(), rsa.get()));
        EXPECT_EQ(last_reason(), rsa_reason::bad_signature);
        EXPECT_FALSE(
            RSA_verify(672, d256.data(), d256.size(), sig.data(), sig.size() - 1, rsa.get()));
        EXPECT_EQ(last_reason(), rsa_reason::data_len_not_equal_to_mod_len);
        // The modulus written as a signature has the right length but is not below n, so it gets
        // past the length check and fails at the range check.
        Bytes n_bytes(size);
        BN_bn2bin_padded(n_bytes.data(), size, rsa->n);
        EXPECT_FALSE(RSA_verify(672, d256.data(), d256.size(), n_bytes.data(), size, rsa.get()));
        EXPECT_EQ(last_reason(), rsa_reason::data_too_large_for_modulus);
        // The 20-byte SHA-1 digest is too short for the nid used with SHA-256, which calls for 32
        // bytes.
        EXPECT_FALSE(RSA_sign(672, d1.data(), d1.size(), sig.data(), &sig_len, rsa.get()));
        EXPECT_EQ(last_reason(), rsa_reason::invalid_message_length);
        EXPECT_FALSE(RSA_sign(12345, d1.data(), d1.size(), sig.data(), &sig_len, rsa.get()));
        EXPECT_EQ(last_reason(), rsa_reason::unknown_algorithm_type);
        std::size_t out_len;
        // The output must have room for a whole block; one byte less is refused.
        EXPECT_FALSE(RSA_sign_raw(rsa.get(), &out_len, sig.data(), size - 1, d1.data(), d1.size(),
                                  RSA_PKCS1_PADDING));
        EXPECT_EQ(last_reason(), rsa_reason::output_buffer_too_small);
    }
}

// PSS signatures carry a random salt, so the bytes cannot be compared with OpenSSL's. Each side
// verifies what the other has signed instead.
TEST(Rsa, PssBothWays) {
    for (const auto* k : {&key2048(), &key1025()}) {
        Rsa rsa = make_key(*k);
        const std::size_t size = RSA_size(rsa.get());
        // Besides the two special values, 0 and 20 are plain salt lengths in bytes. The salt must
        // fit beside the hash and two more bytes: for the 1025-bit key that leaves 128 - 32 - 2 =
        // 94 bytes, for the 2048-bit key 256 - 32 - 2 = 222.
        for (int salt : {RSA_PSS_SALTLEN_DIGEST, RSA_PSS_SALTLEN_AUTO, 0, 20}) {
            const Bytes digest = digest_of(EVP_sha256(), "pss");
            Bytes sig(size);
            std::size_t sig_len = 0;
            ASSERT_TRUE(RSA_sign_pss_mgf1(rsa.get(), &sig_len, sig.data(), size, digest.data(),
                                          digest.size(), EVP_sha256(), nullptr, salt));
            EXPECT_TRUE(oracle::rsa::verify_digest(*k, "SHA256", digest, sig, 6, salt)) << salt;
            // With AUTO the verifier finds the salt length in the signature itself, so this one
            // setting accepts all four kinds.
            EXPECT_TRUE(RSA_verify_pss_mgf1(rsa.get(), digest.data(), digest.size(), EVP_sha256(),
                                            nullptr, RSA_PSS_SALTLEN_AUTO, sig.data(), sig.size()));
            const Bytes theirs = oracle::rsa::sign_digest(*k, "SHA256", digest, 6, salt);
            EXPECT_TRUE(RSA_verify_pss_mgf1(rsa.get(), digest.data(), digest.size(), EVP_sha256(),
                                            nullptr, salt, theirs.data(), theirs.size()))
                << salt;
            Bytes bad = theirs;
            bad[size / 2] ^= 0x10;
            EXPECT_FALSE(RSA_verify_pss_mgf1(rsa.get(), digest.data(), digest.size(), EVP_sha256(),
                                             nullptr, salt, bad.data(), bad.size()));
        }
        // A salt length that differs from the one asked for.
        const Bytes digest = digest_of(EVP_sha256(), "pss");
        // The signature is valid, with 20 bytes of salt; asking for 21 must fail on the length
        // alone.
        const Bytes sig20 = oracle::rsa::sign_digest(*k, "SHA256", digest, 6, 20);
        ERR_clear_error();
        EXPECT_FALSE(RSA_verify_pss_mgf1(rsa.get(), digest.data(), digest.size(), EVP_sha256(),
                                         nullptr, 21, sig20.data(), sig20.size()));
        EXPECT_EQ(last_reason(), rsa_reason::slen_check_failed);
        // The length given is 20, but a SHA-256 digest has 32 bytes.
        EXPECT_FALSE(RSA_verify_pss_mgf1(rsa.get(), digest.data(), 20, EVP_sha256(), nullptr, 20,
                                         sig20.data(), sig20.size()));
        EXPECT_EQ(last_reason(), rsa_reason::invalid_message_length);
    }
}

// Both paddings draw random bytes, so ciphertexts differ from run to run and only decrypting on
// the other side can be compared.
TEST(Rsa, EncryptionBothWays) {
    const auto& k = key2048();
    Rsa rsa = make_key(k);
    const std::size_t size = RSA_size(rsa.get());
    for (int padding : {RSA_PKCS1_PADDING, RSA_PKCS1_OAEP_PADDING}) {
        // The last length is the longest that fits. PKCS #1 type 2 needs 11 bytes (00 02, eight
        // nonzero bytes, 00), leaving 245 of 256; OAEP with SHA-1 needs 2 * 20 + 2 = 42, leaving
        // 214.
        for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{32},
                                padding == RSA_PKCS1_PADDING ? size - 11 : size - 42}) {
            Bytes msg(len);
            // The pattern starts with a zero byte, so decoding must end the padding at its own
            // zero and keep the one that belongs to the message.
            for (std::size_t i = 0; i < len; i++) msg[i] = static_cast<uint8_t>(i * 7);
            Bytes ct(size), pt(size);
            std::size_t ct_len = 0, pt_len = 0;
            ASSERT_TRUE(RSA_encrypt(rsa.get(), &ct_len, ct.data(), size, msg.data(), len, padding));
            ASSERT_EQ(ct_len, size);
            EXPECT_EQ(oracle::rsa::decrypt(k, ct, padding), msg) << padding << " " << len;
            const Bytes theirs = oracle::rsa::encrypt(k, msg, padding);
            ASSERT_TRUE(RSA_decrypt(rsa.get(), &pt_len, pt.data(), size, theirs.data(),
                                    theirs.size(), padding));
            // The buffer has the size of a whole block, so it is cut to the length reported before
            // comparing.
            pt.resize(pt_len);
            EXPECT_EQ(pt, msg);
        }
    }
    Bytes ct(size);
    std::size_t out_len;
    // 246 bytes for a 256-byte block, one more than type 2 padding leaves room for.
    Bytes msg(size - 10);
    ERR_clear_error();
    EXPECT_FALSE(RSA_encrypt(rsa.get(), &out_len, ct.data(), size, msg.data(), msg.size(),
                             RSA_PKCS1_PADDING));
    EXPECT_EQ(last_reason(), rsa_reason::data_too_large_for_key_size);
    EXPECT_FALSE(RSA_encrypt(rsa.get(), &out_len, ct.data(), size, msg.data(), msg.size(), 99));
    EXPECT_EQ(last_reason(), rsa_reason::unknown_padding_type);

    // No padding returns the raw block, leading zeros included.
    Bytes raw(size, 0);
    raw[size - 1] = 7;
    ASSERT_TRUE(
        RSA_encrypt(rsa.get(), &out_len, ct.data(), size, raw.data(), size, RSA_NO_PADDING));
    // The filler shows that the leading zeros are really written and not just left over.
    Bytes back(size, 0xEE);
    ASSERT_TRUE(
        RSA_decrypt(rsa.get(), &out_len, back.data(), size, ct.data(), size, RSA_NO_PADDING));
    EXPECT_EQ(out_len, size);
    EXPECT_EQ(back, raw);

    // A block that is not valid padding: type 2 and OAEP both report the padding failure.
    for (int padding : {RSA_PKCS1_PADDING, RSA_PKCS1_OAEP_PADDING}) {
        // ct still holds the raw block encrypted above, which decrypts to 255 zero bytes and a 7.
        // This loop depends on that step, and is neither a type 2 block nor valid OAEP.
        ERR_clear_error();
        EXPECT_FALSE(RSA_decrypt(rsa.get(), &out_len, back.data(), size, ct.data(), size, padding));
        EXPECT_EQ(last_reason(), rsa_reason::padding_check_failed);
    }
    EXPECT_FALSE(RSA_decrypt(rsa.get(), &out_len, back.data(), size, ct.data(), size - 1,
                             RSA_PKCS1_PADDING));
    EXPECT_EQ(last_reason(), rsa_reason::data_len_not_equal_to_mod_len);
}

TEST(Rsa, PaddingEdges) {
    uint8_t block[64];
    // 53 is the longest message for a 64-byte block: 64 less the 11 bytes of padding.
    const uint8_t msg[53] = {1, 2, 3};
    // The layout is 00 01, FF at indexes 2 to 9, 00 at index 10, and the message from 11 to 63.
    ASSERT_TRUE(RSA_padding_add_PKCS1_type_1(block, 64, msg, 53));  // exactly 8 bytes of FF
    uint8_t out[64];
    std::size_t out_len;
    ASSERT_TRUE(RSA_padding_check_PKCS1_type_1(out, &out_len, 64, block, 64));
    EXPECT_EQ(out_len, 53u);
    // Seven bytes of FF: the zero moves one byte up.
    block[9] = 0;
    ERR_clear_error();
    EXPECT_FALSE(RSA_padding_check_PKCS1_type_1(out, &out_len, 64, block, 64));
    EXPECT_EQ(last_reason(), rsa_reason::bad_pad_byte_count);
    // One byte more of message would leave room for only seven bytes of FF.
    EXPECT_FALSE(RSA_padding_add_PKCS1_type_1(block, 64, msg, 54));
    EXPECT_EQ(last_reason(), rsa_reason::digest_too_big_for_rsa_key);
    // A block under 11 bytes cannot hold the padding even for an empty message.
    EXPECT_FALSE(RSA_padding_add_PKCS1_type_1(block, 10, msg, 0));
    EXPECT_EQ(last_reason(), rsa_reason::key_size_too_small);
    // The second byte is the block type; 2 marks encryption padding, not a signature.
    block[1] = 2;
    EXPECT_FALSE(RSA_padding_check_PKCS1_type_1(out, &out_len, 64, block, 64));
    EXPECT_EQ(last_reason(), rsa_reason::block_type_is_not_01);

    // The joined MD5 and SHA-1 digest has 16 + 20 = 36 bytes and gets no DigestInfo prefix. The
    // result is therefore the caller's own buffer, and alloced stays 0 because there is nothing to
    // free.
    uint8_t digest36[36] = {9};
    uint8_t* prefixed;
    std::size_t prefixed_len;
    int alloced;
    ASSERT_TRUE(
        RSA_add_pkcs1_prefix(&prefixed, &prefixed_len, &alloced, NID_md5_sha1, digest36, 36));
    EXPECT_EQ(prefixed, digest36);
    EXPECT_EQ(alloced, 0);
    EXPECT_FALSE(
        RSA_add_pkcs1_prefix(&prefixed, &prefixed_len, &alloced, NID_md5_sha1, digest36, 35));
    EXPECT_EQ(last_reason(), rsa_reason::invalid_message_length);

    // MGF1 against its definition.
    uint8_t mask[100];
    ASSERT_TRUE(PKCS1_MGF1(mask, sizeof mask, msg, 3, EVP_sha256()));
    // MGF1 hashes the seed followed by a 4-byte big-endian counter. A mask of 100 bytes takes
    // three full SHA-256 outputs (96 bytes) and 4 bytes of the fourth, whose counter is 3.
    uint8_t seed[7] = {1, 2, 3, 0, 0, 0, 3};
    uint8_t t[32];
    EVP_Digest(seed, 7, t, nullptr, EVP_sha256(), nullptr);
    EXPECT_EQ(std::memcmp(mask + 96, t, 4), 0);
    EXPECT_TRUE(PKCS1_MGF1(mask, 0, msg, 3, EVP_sha256()));
}

TEST(Rsa, ForkDrawsFreshBlindings) {
    Rsa rsa = make_key(key1025());
    const std::size_t len = RSA_size(rsa.get());
    Bytes in(len, 0), out(len);
    in[len - 1] = 9;
    // The first call creates a blinding with counter 0, and the next two reuse it and raise the
    // counter to 2.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(rsa_private_transform(rsa.get(), out.data(), in.data(), len));
    ASSERT_EQ(rsa->num_blindings, 1u);
    EXPECT_EQ(rsa->blindings[0]->counter, 2);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's first operation must not reuse the parent's blinding values.
        const bool ok = rsa_private_transform(rsa.get(), out.data(), in.data(), len);
        // The exit status carries the counter to the parent: 0 for a new blinding, 3 had the
        // inherited one been used again, and 100 if the operation failed.
        _exit(ok ? rsa->blindings[0]->counter : 100);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(rsa_private_transform(rsa.get(), out.data(), in.data(), len));
    // The child worked on its own copy of memory, so the parent's blinding simply goes on from 2
    // to 3.
    EXPECT_EQ(rsa->blindings[0]->counter, 3);
}

// The hooks are plain function pointers that cannot capture anything, so the count is kept in a
// global.
int g_finish_calls = 0;
int hook_finish(RSA*) {
    g_finish_calls++;
    return 1;
}
std::size_t hook_size(const RSA*) {
    return 77;
}
// Succeeds only for PKCS #1 padding and a room of 77 bytes, which shows that the value from
// hook_size is what reaches max_out. The return value is the number of bytes written, or -1 for
// failure.
int hook_sign_raw(int max_out, const uint8_t*, uint8_t* out, RSA*, int padding) {
    if (padding != RSA_PKCS1_PADDING) return -1;
    std::memset(out, 0x5A, 3);
    return max_out == 77 ? 3 : -1;
}
int refuse_init(RSA*) {
    return 0;
}

TEST(Rsa, MethodHooksAndReferences) {
    // The braces set all other hooks to null, so only those assigned below are in play.
    RSA_METHOD method{};
    method.finish = hook_finish;
    method.size = hook_size;
    method.sign_raw = hook_sign_raw;
    method.flags = RSA_FLAG_OPAQUE;
    ENGINE engine{&method};
    RSA* rsa = RSA_new_method(&engine);
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(rsa->flags, RSA_FLAG_OPAQUE);
    EXPECT_TRUE(RSA_is_opaque(rsa));
    EXPECT_EQ(RSA_size(rsa), 77u);  // no modulus needed
    const Bytes d = digest_of(EVP_sha256(), "hook");
    uint8_t out[77];
    unsigned out_len = 0;
    // The signature takes its length from the hook's result, 3, and not from the key's size of 77.
    ASSERT_TRUE(RSA_sign(672, d.data(), d.size(), out, &out_len, rsa));
    EXPECT_EQ(out_len, 3u);
    EXPECT_EQ(out[0], 0x5A);
    // There are two references now, so the first free must not run finish; only the one that drops
    // the last reference does.
    RSA_up_ref(rsa);
    RSA_free(rsa);
    EXPECT_EQ(g_finish_calls, 0);
    RSA_free(rsa);
    EXPECT_EQ(g_finish_calls, 1);
    RSA_free(nullptr);

    // The engine holds a pointer to method, so the change takes effect for the next key. An init
    // that returns 0 makes the creation fail with null.
    method.init = refuse_init;
    EXPECT_EQ(RSA_new_method(&engine), nullptr);
    EXPECT_EQ(ENGINE_get_RSA(nullptr), nullptr);
    Rsa plain(RSA_new());
    EXPECT_EQ(plain->method, RSA_get_default_method());
    EXPECT_FALSE(RSA_is_opaque(plain.get()));
}

using RawOp = int (*)(RSA*, std::size_t*, uint8_t*, std::size_t, const uint8_t*, std::size_t, int);

// Returning max_out - 1 shows that the size of the output buffer was passed on: 16 bytes of room
// give a length of 15. The four hooks have the same signature, so this one can serve for all of
// them.
int hook_any(int max_out, const uint8_t*, uint8_t*, RSA*, int padding) {
    return padding == RSA_NO_PADDING ? -1 : max_out - 1;
}

// Each operation hands its work to the method's hook: the hook's result is the output length, a
// negative one a failure that leaves no length behind.
TEST(Rsa, OperationsDeferToMethodHooks) {
    RSA_METHOD method{};
    method.sign_raw = method.verify_raw = method.encrypt = method.decrypt = hook_any;
    ENGINE engine{&method};
    // Declared after method and engine, so it is destroyed before them; the key uses its method
    // while it is being freed.
    Rsa rsa(RSA_new_method(&engine));
    ASSERT_NE(rsa, nullptr);
    uint8_t in[8] = {}, out[16];
    for (RawOp op :
         {RawOp{RSA_sign_raw}, RawOp{RSA_verify_raw}, RawOp{RSA_encrypt}, RawOp{RSA_decrypt}}) {
        // Starts at a value no hook returns here, so 15 must have been written by the call. The
        // failing call then has to replace that 15 with 0.
        std::size_t out_len = 99;
        EXPECT_TRUE(op(rsa.get(), &out_len, out, sizeof out, in, sizeof in, RSA_PKCS1_PADDING));
        EXPECT_EQ(out_len, 15u);
        EXPECT_FALSE(op(rsa.get(), &out_len, out, sizeof out, in, sizeof in, RSA_NO_PADDING));
        EXPECT_EQ(out_len, 0u);
    }
}

// The public-key operations refuse a key without its exponent and an output shorter than a block.
TEST(Rsa, PublicOperationsCheckKeyAndRoom) {
    // One key has n and e but no private part, which is enough for these operations; the other has
    // only n.
    Rsa pub = make_key(key2048(), true, false);
    Rsa no_e(RSA_new());
    no_e->n = h(key2048().n);
    const std::size_t size = RSA_size(pub.get());
    // A block of zeros is below any modulus, so with no padding it is valid input and only the key
    // or the room can cause a refusal.
    Bytes in(size, 0), out(size);
    for (RawOp op : {RawOp{RSA_verify_raw}, RawOp{RSA_encrypt}}) {
        std::size_t out_len = 0;
        EXPECT_FALSE(op(no_e.get(), &out_len, out.data(), size, in.data(), size, RSA_NO_PADDING));
        EXPECT_EQ(last_reason(), rsa_reason::value_missing);
        EXPECT_FALSE(
            op(pub.get(), &out_len, out.data(), size - 1, in.data(), size, RSA_NO_PADDING));
        EXPECT_EQ(last_reason(), rsa_reason::output_buffer_too_small);
        EXPECT_TRUE(op(pub.get(), &out_len, out.data(), size, in.data(), size, RSA_NO_PADDING));
        EXPECT_EQ(out_len, size);
    }
}

}  // namespace
}  // namespace qelvo_lc
