// X.509 checks, provider interface wrappers, fixed-size values and RSA public keys.
#define OPENSSL_SUPPRESS_DEPRECATED  // one test hands the conversion a legacy RSA object

#include "openssl_cli.hpp"

#include <openssl_sys_binding/fixed_size_values.hpp>
#include <openssl_sys_binding/openssl_error.hpp>
#include <openssl_sys_binding/provider_api.hpp>
#include <openssl_sys_binding/rsa_public_key.hpp>
#include <openssl_sys_binding/x509_checks.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_dispatch.h>
#include <openssl/err.h>
#include <openssl/evperr.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace openssl_sys_binding {
namespace {

using testing_support::Bytes;
using testing_support::OpensslCli;
using testing_support::to_bytes;
using x509_checks::X509Chain;
using x509_checks::X509ChainError;

// A self-signed certificate valid from `not_before` to `not_after` seconds around now.
Bytes make_certificate(long not_before, long not_after, const EVP_MD* digest,
                       const char* extended_key_usage = nullptr) {
    // Every call makes a new key and drops it on return, so the certificates a test joins are
    // unrelated to each other: none of them signs the next.
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("kestrion"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    if (extended_key_usage != nullptr) {
        // The text form is parsed by OpenSSL: names such as serverAuth select usages, and a
        // leading "critical," sets the critical flag.
        X509_EXTENSION* extension =
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, extended_key_usage);
        // X509_add_ext stores a copy, so the original is freed here. Position -1 appends it. This
        // has to happen before signing, or the signature would not cover the extension.
        X509_add_ext(cert.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(cert.get(), key.get(), digest);
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which goes away with the BIO on return, so the
    // bytes are copied out.
    long length = BIO_get_mem_data(bio.get(), &data);
    return Bytes(data, data + length);
}

// PEM blocks can simply follow one another, so joining files makes a chain. The order of the parts
// decides the index that error messages report.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(X509Chain, ExpiryIsCheckedOnNotAfterOnly) {
    Bytes valid = make_certificate(-60, 3600, EVP_sha256());
    Bytes expired = make_certificate(-3600, -1, EVP_sha256());
    // Its validity begins an hour from now. It is accepted below, which shows that the start date
    // plays no part in the check.
    Bytes not_yet_valid = make_certificate(3600, 7200, EVP_sha256());
    Bytes ends_now = make_certificate(-60, 0, EVP_sha256());

    auto chain = X509Chain::check_chain_expiration(join({valid, not_yet_valid, ends_now}));
    ASSERT_TRUE(chain.has_value()) << chain.error().message();
    EXPECT_EQ(chain->certificates().size(), 3u);

    // The index counts from zero, so the expired certificate in second place is reported as 1.
    auto refused = X509Chain::check_chain_expiration(join({valid, expired}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().variant(), X509ChainError::Variant::CertificateExpired);
    EXPECT_EQ(refused.error().message(),
              "Expected valid certificate. Found expired certificate at index: 1");
    EXPECT_FALSE(refused.error().error_cause());
}

TEST(X509Chain, TextWithoutOrWithBrokenCertificates) {
    // Text with no PEM block at all is a different error from a block that cannot be read. Empty
    // input falls under the same variant.
    auto none = X509Chain::check_chain_expiration(to_bytes("# only a comment\n\n  \n"));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "No valid certificates found in the provided object.");
    EXPECT_EQ(X509Chain::check_chain_expiration({}).error().variant(),
              X509ChainError::Variant::NoCertificatesFound);

    Bytes broken = make_certificate(-60, 3600, EVP_sha256());
    // The BEGIN line takes 28 bytes with its line break, so index 40 is the thirteenth character
    // of the body. An exclamation mark is not in the base64 alphabet, so the block is still found
    // by its markers but cannot be decoded.
    broken[40] = '!';  // inside the base64 body
    auto parsing = X509Chain::check_chain_expiration(broken);
    ASSERT_FALSE(parsing.has_value());
    EXPECT_EQ(parsing.error().variant(), X509ChainError::Variant::CertificateParsing);
    EXPECT_TRUE(parsing.error().message().starts_with(
        "Failed to parse the provided certificate object. Reason: "));
    // A failed parse must leave OpenSSL's error queue empty, or its entries would turn up in the
    // error of some later, unrelated call.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(X509ChainCli, SignatureAlgorithmsFromTheCommandLine) {
    OpensslCli cli;
    // Each call overwrites key.pem and cert.pem, so the certificate is read into memory before the
    // next one is made.
    auto certificate = [&](const std::string& key_options, const std::string& digest) {
        cli.run("req -x509 -nodes -subj /CN=k -days 1 " + key_options + " " + digest +
                " -keyout key.pem -out cert.pem");
        return cli.read("cert.pem");
    };
    Bytes sha256 = certificate("-newkey ec -pkeyopt ec_paramgen_curve:P-256", "-sha256");
    Bytes sha1 = certificate("-newkey ec -pkeyopt ec_paramgen_curve:P-256", "-sha1");
    // Ed25519 has its hash built in, so no digest option is given.
    Bytes ed25519 = certificate("-newkey ed25519", "");
    // An ordinary RSA key, but the signature uses PSS padding, which has an algorithm identifier
    // of its own and keeps the digest in its parameters.
    Bytes pss = certificate("-newkey rsa:2048 -sigopt rsa_padding_mode:pss", "-sha256");

    EXPECT_TRUE(X509Chain::check_chain_expiration(join({sha256, ed25519, pss}))
                    ->check_signing_algorithm()
                    .has_value());
    // The SHA-1 certificate comes second, so the reported index also shows that the SHA-256 one
    // before it passed.
    auto refused =
        X509Chain::check_chain_expiration(join({sha256, sha1}))->check_signing_algorithm();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "Certificate at index: 1 uses unsupported signing algorithm");
}

TEST(ExtendedKeyUsage, FirstCertificateOnly) {
    auto absent = x509_checks::get_extended_key_usage(make_certificate(-60, 3600, EVP_sha256()));
    ASSERT_TRUE(absent.has_value());
    // OpenSSL reports a certificate without the extension as having all bits set, meaning that no
    // usage is ruled out. Callers must not read this as a list of usages that were granted.
    EXPECT_EQ(absent->usage, 0xFFFFFFFFu);
    EXPECT_FALSE(absent->critical);

    Bytes server_only = make_certificate(-60, 3600, EVP_sha256(), "critical,serverAuth");
    Bytes client = make_certificate(-60, 3600, EVP_sha256(), "clientAuth");
    // The second certificate allows client use only. Had it been counted in, the result would be
    // 0x1 | 0x2 = 0x3 instead of 0x1.
    auto critical = x509_checks::get_extended_key_usage(join({server_only, client}));
    ASSERT_TRUE(critical.has_value());
    EXPECT_EQ(critical->usage, 0x1u);
    EXPECT_TRUE(critical->critical);
    auto client_usage = x509_checks::get_extended_key_usage(client);
    EXPECT_EQ(client_usage->usage, 0x2u);
    EXPECT_FALSE(client_usage->critical);

    auto none = x509_checks::get_extended_key_usage({});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "No valid certificates found in the provided object.");
}

TEST(ProviderApi, DefaultProviderInAPrivateLibraryContext) {
    using namespace provider_api;
    // Providers loaded into a context of its own leave the process-wide default context, which the
    // other tests use, untouched.
    auto context = OsslLibCtx::new_ctx();
    ASSERT_TRUE(context.has_value());
    auto provider = OsslProvider::load(*context, "default");
    ASSERT_TRUE(provider.has_value());
    auto provider_context = provider->get_provider_ctx();
    ASSERT_TRUE(provider_context.has_value());
    EXPECT_TRUE(provider_context->try_lock());  // a new wrapper is unlocked
    // try_lock really took the lock, so it has to be given back.
    provider_context->unlock();

    auto digests = provider->query_operation(OSSL_OP_DIGEST, 0);
    ASSERT_TRUE(digests.has_value());
    ASSERT_FALSE(digests->empty());
    bool found_sha256 = false;
    for (const auto& algorithm : *digests) {
        auto names = algorithm.algorithm_names();
        ASSERT_TRUE(names.has_value());
        // The names come as one string of aliases separated by colons, so the wanted one is
        // searched for inside it rather than compared with the whole.
        found_sha256 = found_sha256 || names->find("SHA2-256") != std::string_view::npos;
        EXPECT_TRUE(algorithm.property_definition().has_value());
        EXPECT_TRUE(algorithm.implementation().has_value());
    }
    EXPECT_TRUE(found_sha256);

    // A query for an operation the provider does not offer comes back as an error, not as an empty
    // list.
    auto missing = provider->query_operation(9999, 0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().message().starts_with("Internal library error: "));
    EXPECT_FALSE(OsslProvider::load(*context, "no-such-provider").has_value());
}

TEST(ProviderApi, NullPointersAndBrokenEntries) {
    using namespace provider_api;
    // The messages below include the text of OpenSSL's error queue. Only an empty queue gives the
    // bare "OpenSSL error", so entries left by earlier calls have to go first.
    ERR_clear_error();
    auto dispatch = OsslDispatch::from_ptr_checked(nullptr);
    ASSERT_FALSE(dispatch.has_value());
    EXPECT_EQ(dispatch.error().message(),
              "Failed to initialize OsslDispatch. Error: OpenSSL error.");
    EXPECT_EQ(OsslCoreHandle::from_ptr_checked(nullptr).error().message(),
              "Failed to initialize OsslCoreHandle. Error: OpenSSL error.");
    EXPECT_EQ(OsslDigestCtx::from_ptr_checked(nullptr).error().message(),
              "Failed to initialize context: OpenSSL error");
    EXPECT_EQ(OsslStoreCtx::from_ptr_checked(nullptr).error().variant(),
              OsslStoreCtxError::Variant::Initialization);
    // Any non-null address will do here, because the test checks only that get() hands back the
    // same pointer.
    int marker = 0;
    auto wrapped = OsslSignVerifyContext::from_ptr_checked(&marker);
    ASSERT_TRUE(wrapped.has_value());
    EXPECT_EQ(wrapped->get(), &marker);

    OSSL_ALGORITHM no_implementation{"X", "provider=test", nullptr, nullptr};
    // The inner error is quoted whole inside the outer one. Both sentences end in a full stop,
    // hence the two at the end.
    EXPECT_EQ(OsslAlgorithm(no_implementation).implementation().error().message(),
              "Failed to initialize OsslAlgorithm. Error: Failed to initialize OsslDispatch. "
              "Error: OpenSSL error..");
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is a plain opening parenthesis and cannot
    // continue it. The valid part "SHA" is three bytes long, which is the 3 looked for in the
    // message.
    OSSL_ALGORITHM not_utf8{"SHA\xC3\x28", nullptr, nullptr, nullptr};
    auto names = OsslAlgorithm(not_utf8).algorithm_names();
    ASSERT_FALSE(names.has_value());
    EXPECT_EQ(names.error().variant(), OsslAlgorithmError::Variant::InvalidUtf8);
    EXPECT_NE(names.error().message().find("3"), std::string::npos);
    // The same entry has a null property definition, which is reported as a failed initialization
    // and not as bad text.
    EXPECT_EQ(OsslAlgorithm(not_utf8).property_definition().error().variant(),
              OsslAlgorithmError::Variant::Initialization);
}

TEST(FixedSizeValues, LengthsAreExact) {
    using namespace fixed_size_values;
    EXPECT_TRUE(Sha256Hash::from_hashed_vec(Bytes(32, 7)).has_value());
    // The empty input and the lengths one below and one above 32: nothing is padded or cut to fit.
    for (std::size_t length : {0u, 31u, 33u}) {
        auto hash = Sha256Hash::from_hashed_vec(Bytes(length));
        ASSERT_FALSE(hash.has_value());
        EXPECT_EQ(hash.error().message(),
                  fmt::format("Invalid hash length: {}. Expected hash length: 32 bytes.", length));
    }
    EXPECT_EQ(Sha256Rsa2048Signature::from_vec_u8(Bytes(256, 1)).value().bytes(), Bytes(256, 1));
    EXPECT_EQ(Sha256Rsa2048Signature::from_vec_u8(Bytes(255)).error().message(),
              "Invalid signature length: 255. The valid size is: 256");
    // The rejected length is also kept as a number, so callers need not take it out of the text.
    EXPECT_EQ(Sha256Rsa2048Signature::from_vec_u8(Bytes(257)).error().given, 257u);
}

TEST(FixedSizeValues, Sha256OfBytes) {
    auto hash = fixed_size_values::sha256(to_bytes("abc"));
    ASSERT_TRUE(hash.has_value());
    auto expected = testing_support::from_hex(
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The comparison covers the 32 bytes decoded from the hex text above.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), hash->bytes().begin()));
}

TEST(RsaPublicKeyCli, FromThePemOpensslWrites) {
    using rsa_public_key::RsaPublicKey;
    using V = rsa_public_key::RsaPublicKeyConversionError::Variant;
    OpensslCli cli;
    cli.run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem");
    // pkey -pubout writes the general "PUBLIC KEY" form, which names the algorithm next to the
    // key.
    auto key = RsaPublicKey::from_pem_key(cli.run("pkey -in rsa.pem -pubout"));
    ASSERT_TRUE(key.has_value());
    // 2048 bits are 256 bytes. The top bit of such a modulus is set, so the first byte is not
    // zero, and the extra zero byte that DER puts before such a number must not appear here.
    ASSERT_EQ(key->modulus.size(), 256u);
    EXPECT_NE(key->modulus[0], 0);
    // 65537 is 0x010001, stored in the fewest bytes that hold it.
    EXPECT_EQ(key->public_exponent, (Bytes{0x01, 0x00, 0x01}));

    // This option writes the older RSA-only PEM form with a different label, which the conversion
    // does not accept.
    EXPECT_EQ(
        RsaPublicKey::from_pem_key(cli.run("rsa -in rsa.pem -RSAPublicKey_out")).error().variant,
        V::PemParsing);
    // An EC key has the accepted PEM label but is not RSA. It ends in the same variant as
    // unreadable text, so callers cannot tell the two apart by the variant.
    cli.run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem");
    EXPECT_EQ(RsaPublicKey::from_pem_key(cli.run("pkey -in ec.pem -pubout")).error().variant,
              V::PemParsing);
    EXPECT_EQ(RsaPublicKey::from_pem_key({}).error().variant, V::PemParsing);
}

TEST(RsaPublicKey, ZeroComponentsAreMissing) {
    using rsa_public_key::RsaPublicKey;
    RSA* rsa = RSA_new();
    // BN_new starts at zero, and RSA_set0_key takes ownership of the numbers, so they are not
    // freed here. With both components zero the exponent is the one reported, which fixes the
    // order of the checks.
    RSA_set0_key(rsa, BN_new(), BN_new(), nullptr);  // both zero
    auto key = RsaPublicKey::from_openssl_rsa_public_key(rsa);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().component, "PublicExponent (e)");

    rsa = RSA_new();
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    // With a usable exponent in place the check gets as far as the modulus.
    RSA_set0_key(rsa, BN_new(), e, nullptr);
    EXPECT_EQ(RsaPublicKey::from_openssl_rsa_public_key(rsa).error().component, "Modulus (n)");
}

}  // namespace
}  // namespace openssl_sys_binding

namespace openssl_sys_binding {
namespace {

TEST(OpenSslErrorStack, TextOfTheDrainedQueue) {
    // The queue belongs to the thread and may still hold entries from earlier calls, which would
    // end up in the captured text.
    ERR_clear_error();
    EXPECT_EQ(OpenSslErrorStack::capture().message(), "OpenSSL error");

    ERR_raise_data(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER, "first %d", 1);
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    // Capturing takes the entries out of the queue, oldest first, so the BIO error leads the text
    // and the EVP error follows.
    auto stack = OpenSslErrorStack::capture();
    ASSERT_EQ(stack.entries().size(), 2u);
    EXPECT_EQ(ERR_peek_error(), 0u);  // drained
    const std::string text = stack.message();
    // The code packs library and reason into one number: BIO is library 32, and 32 shifted left by
    // 23 bits is 0x10000000. The reason with its common and fatal flags adds 0xC0102.
    EXPECT_TRUE(text.starts_with("error:100C0102:BIO routines:")) << text;
    EXPECT_NE(text.find(":passed a null parameter:"), std::string::npos) << text;
    // The formatted data closes the first entry, and a comma and a space join it to the next.
    EXPECT_NE(text.find(":first 1, error:"), std::string::npos) << text;
    EXPECT_NE(text.find(":digital envelope routines:"), std::string::npos) << text;
    EXPECT_NE(text.find(":bad decrypt:"), std::string::npos) << text;

    // A reason without text shows its number.
    ERR_raise(ERR_LIB_BIO, BIO_R_NULL_PARAMETER);
    EXPECT_NE(OpenSslErrorStack::capture().message().find(":115:"), std::string::npos);
}

}  // namespace
}  // namespace openssl_sys_binding
