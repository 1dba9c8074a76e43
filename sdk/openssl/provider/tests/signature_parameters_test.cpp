// The signature rules against OpenSSL as the oracle: the AlgorithmIdentifiers OpenSSL itself puts
// into certificates, the DigestInfo of RFC 8017, the sizes OpenSSL reports for keys.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <memory>

#include "kestrion_openssl_provider/signature_parameters.hpp"

namespace {
using namespace kestrion_openssl_provider::signature;
using D = DigestMechanism;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Takes two characters a byte, so "3031" gives 0x30, 0x31. The bound i + 1 drops an odd last
// digit, and std::stoi throws on a pair that does not begin with a hex digit.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The signature AlgorithmIdentifier OpenSSL writes when it signs a certificate itself.
Bytes openssl_signature_algorithm(EVP_PKEY* key, const char* md, bool pss) {
    // The certificate holds nothing but the public key: X509_sign_ctx fills in the algorithm
    // identifier as it signs, and only that is read back. The checks are EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_pubkey(cert.get(), key);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Owned by ctx once the init call has set it, so it is not freed here.
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(EVP_DigestSignInit_ex(ctx.get(), &pctx, md, nullptr, nullptr, key, nullptr), 1);
    if (pss) {
        // The padding goes first: OpenSSL accepts a PSS salt length only once PSS is chosen. The
        // MGF1 digest is left at its default, the signing digest.
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST), 1);
    }
    EXPECT_GT(X509_sign_ctx(cert.get(), ctx.get()), 0);
    // Points into cert, so it is encoded before cert is freed. With der null, i2d_X509_ALGOR
    // allocates the buffer that OPENSSL_free releases.
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(nullptr, &algorithm, cert.get());
    unsigned char* der = nullptr;
    const int length = i2d_X509_ALGOR(algorithm, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

TEST(SignatureParameters, DigestNamesAndAliasesIgnoreCase) {
    // The whole name has to match: "SHA512-256" begins like a supported digest and is still
    // refused. An object identifier counts as a name too.
    const std::pair<std::string_view, std::optional<D>> cases[] = {
        {"sha256", D::DigestSha256},  {"SHA2-256", D::DigestSha256},
        {"sha-384", D::DigestSha384}, {"2.16.840.1.101.3.4.2.3", D::DigestSha512},
        {"SSL3-SHA1", D::DigestSha1}, {"sha224", D::DigestSha224},
        {"SHA3-256", std::nullopt},   {"SHA512-256", std::nullopt},
        {"", std::nullopt},           {"MD5", std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(parse_digest_name(name), expected) << name;
}

TEST(SignatureParameters, PadModesAndSaltLengths) {
    EXPECT_EQ(parse_pad_mode("PSS"), PadMode::Pss);
    EXPECT_EQ(parse_pad_mode("pkcs1_padding"), PadMode::Pkcs1v15);
    EXPECT_EQ(parse_pad_mode("oaep"), std::nullopt);
    // The integers are those of OpenSSL's RSA padding constants: 6 is RSA_PKCS1_PSS_PADDING, 3 is
    // RSA_NO_PADDING.
    EXPECT_EQ(pad_mode_from_int(6), PadMode::Pss);
    EXPECT_EQ(pad_mode_from_int(3), std::nullopt);
    // The keywords become OpenSSL's negative salt length codes and, unlike digest names, must be
    // in lower case. Text that does not parse gives 0, as does a number too large for an int. "-5"
    // passes here and is refused by compute_pss_salt_length.
    const std::pair<std::string_view, int> salts[] = {
        {"digest", -1}, {"auto", -2}, {"max", -3}, {"auto-digestmax", -4}, {"20", 20},
        {"-5", -5},     {"AUTO", 0},  {" 20", 0},  {"99999999999", 0},
    };
    for (const auto& [text, value] : salts) EXPECT_EQ(parse_salt_length(text), value) << text;
}

TEST(SignatureParameters, PssSaltLengthsStayWithinTheDigestLength) {
    struct Case {
        int requested;
        D digest;
        std::uint32_t bits;
        std::optional<std::size_t> expected;
        std::string_view error;
    };
    // The room for the salt is the encoded length, (bits - 1) / 8 rounded up, less the digest and
    // 2 bytes. For 2048 bits and SHA-256 that is 256 - 32 - 2 = 222: -2 and -3 ask for all of it
    // and are refused as over 32, while -4 takes the smaller, 32. With SHA-512, 528 bits leave 66
    // - 64 - 2 = 0. A 521-bit key has 66 bytes but encodes in 65, one too few.
    const Case cases[] = {
        {-1, D::DigestSha256, 2048, 32, ""},
        {20, D::DigestSha256, 2048, 20, ""},
        {33, D::DigestSha256, 2048, std::nullopt, "PSS salt length (33 bytes) exceeds"},
        {-4, D::DigestSha256, 2048, 32, ""},
        {-2, D::DigestSha256, 2048, std::nullopt, "PSS salt length (222 bytes) exceeds"},
        {-3, D::DigestSha256, 2048, std::nullopt, "PSS salt length (222 bytes) exceeds"},
        {-5, D::DigestSha256, 2048, std::nullopt, "Unsupported PSS salt length parameter: -5"},
        {-4, D::DigestSha512, 528, 0, ""},
        {-4, D::DigestSha512, 521, std::nullopt,
         "Key size (66 bytes) too small for PSS after bit-alignment adjustment"},
        {-4, D::DigestSha512, 520, std::nullopt,
         "Key size (65 bytes) too small for PSS with digest length 64 bytes. Minimum required: "
         "66 bytes"},
    };
    for (const auto& c : cases) {
        const auto got = compute_pss_salt_length(c.requested, c.digest, c.bits);
        if (c.expected) {
            ASSERT_TRUE(got) << c.requested << ": " << got.error();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got) << c.requested;
            // Only the start is compared, so a row may leave out the end of a message.
            EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
        }
    }
}

TEST(SignatureParameters, DigestInfoIsRfc8017s) {
    // Any bytes of the right length serve as the hash, since digest_info only puts the prefix
    // before them.
    const Bytes hash(32, 0xab);
    Bytes expected = hex("3031300d060960864801650304020105000420");
    expected.insert(expected.end(), hash.begin(), hash.end());
    EXPECT_EQ(digest_info(D::DigestSha256, hash), expected);
    const Bytes sha1(20, 0x01);
    Bytes expected_sha1 = hex("3021300906052b0e03021a05000414");
    expected_sha1.insert(expected_sha1.end(), sha1.begin(), sha1.end());
    EXPECT_EQ(digest_info(D::DigestSha1, sha1), expected_sha1);
    const Bytes sha512 = digest_info(D::DigestSha512, Bytes(64, 0x02));
    // The first 19 bytes are the prefix; the 64 hash bytes after it are not compared.
    EXPECT_EQ(Bytes(sha512.begin(), sha512.begin() + 19),
              hex("3051300d060960864801650304020305000440"));
}

TEST(SignatureParameters, AlgorithmIdentifiersMatchWhatOpensslWritesIntoCertificates) {
    // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so a plain int would have
    // the wrong type.
    PkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    PkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_TRUE(rsa && ec);
    const std::pair<D, const char*> digests[] = {{D::DigestSha1, "SHA1"},
                                                 {D::DigestSha224, "SHA224"},
                                                 {D::DigestSha256, "SHA256"},
                                                 {D::DigestSha384, "SHA384"},
                                                 {D::DigestSha512, "SHA512"}};
    // PSS and ECDSA signatures differ from run to run, but the identifiers do not, so one key of
    // each kind serves all the digests.
    for (const auto& [digest, name] : digests) {
        EXPECT_EQ(rsa_pkcs1_algorithm_id(digest),
                  openssl_signature_algorithm(rsa.get(), name, false))
            << name;
        EXPECT_EQ(ecdsa_algorithm_id(digest), openssl_signature_algorithm(ec.get(), name, false))
            << name;
        // The arguments mirror the helper's PSS setup: same digest for MGF1, salt as long as the
        // digest. SHA-1 with its 20-byte salt is the special row: these are the defaults, which
        // DER leaves out.
        EXPECT_EQ(rsa_pss_algorithm_id(digest, digest, digest_length(digest)),
                  openssl_signature_algorithm(rsa.get(), name, true))
            << name;
    }
}

TEST(SignatureParameters, EcdsaMaximumSizeIsOpensslsMaxSize) {
    // P-521 is the curve whose two integers exceed 127 bytes together, so the outer DER header
    // grows from 2 bytes to 3.
    for (const char* curve : {"P-256", "P-384", "P-521", "secp256k1"}) {
        PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
        ASSERT_TRUE(key) << curve;
        EXPECT_EQ(
            ecdsa_max_signature_size(static_cast<std::uint32_t>(EVP_PKEY_get_bits(key.get()))),
            static_cast<std::size_t>(EVP_PKEY_get_size(key.get())))
            << curve;
    }
    // Each integer takes 32 bytes, a possible leading zero and a 2-byte header, 35 in all; two of
    // them and the outer header make 72. For 384 bits it is 2 * 51 + 2 = 104.
    EXPECT_EQ(ecdsa_max_signature_size(256), 72u);
    EXPECT_EQ(ecdsa_max_signature_size(384), 104u);
}

}  // namespace
