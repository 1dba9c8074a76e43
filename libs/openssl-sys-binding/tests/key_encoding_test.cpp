// PKCS#8, Ed25519 and DigestInfo encodings against `openssl pkcs8 -topk8`, `openssl pkey`,
// `openssl asn1parse` and the examples of RFC 8410 and RFC 8017.
#include "openssl_cli.hpp"

#include <openssl_sys_binding/ed_key_encoding.hpp>
#include <openssl_sys_binding/mem_bio.hpp>
#include <openssl_sys_binding/private_key_info_encoding/ec.hpp>
#include <openssl_sys_binding/private_key_info_encoding/rsa.hpp>
#include <openssl_sys_binding/public_api_impl.hpp>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace openssl_sys_binding {
namespace {

using ec_key_curve_id::CurveId;
using ed_key_encoding::Ed25519Key;
using ed_key_encoding::Ed25519KeyInitError;
using kestrion_core::BigEndianUnsignedBigInteger;
using private_key_info_encoding::ec::EcPrivateKey;
using testing_support::Bytes;
using testing_support::from_hex;
using testing_support::OpensslCli;

// The memory BIO reads from pem without copying it, so pem is declared first and outlives the BIO.
// The result is null when the file holds no readable private key.
EvpPkeyPtr read_private_key(const OpensslCli& cli, const std::string& file) {
    Bytes pem = cli.read(file);
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Returns the parameter as big-endian bytes without leading zeros, so a P-256 scalar with a zero
// top byte comes back as 31 bytes. The key must hold the named parameter.
Bytes bn_param(const EVP_PKEY* key, const char* name) {
    // Starting from null makes EVP_PKEY_get_bn_param allocate the number, which the caller must
    // free; owned takes that over.
    BIGNUM* value = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &value), 1) << name;
    BigNumPtr owned(value);
    Bytes bytes(static_cast<std::size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, bytes.data());
    return bytes;
}

// For each curve, openssl generates a random key and writes the expected PKCS#8; the same scalar,
// read back as plain bytes, must encode to identical DER. That also covers the public point, which
// is not passed in but has to be derived from the scalar.
TEST(Pkcs8Cli, EcKeysMatchOpensslPkcs8Topk8) {
    OpensslCli cli;
    const std::pair<CurveId, const char*> curves[] = {
        {CurveId::Prime192v1, "prime192v1"}, {CurveId::Prime256v1, "prime256v1"},
        {CurveId::Secp256k1, "secp256k1"},   {CurveId::Secp224r1, "secp224r1"},
        {CurveId::Secp384r1, "secp384r1"},   {CurveId::Secp521r1, "secp521r1"}};
    for (auto [curve, name] : curves) {
        SCOPED_TRACE(name);
        const std::string file = std::string(name) + ".pem";
        cli.run(std::string("ecparam -genkey -noout -name ") + name + " -out " + file);
        Bytes expected = cli.run("pkcs8 -topk8 -nocrypt -outform DER -in " + file);
        // The temporary key lives until the end of this full expression, which is long enough
        // because bn_param returns its own copy of the bytes.
        Bytes scalar = bn_param(read_private_key(cli, file).get(), OSSL_PKEY_PARAM_PRIV_KEY);

        auto key = EcPrivateKey::new_key(curve, scalar);
        ASSERT_TRUE(key.has_value()) << key.error().message();
        EXPECT_EQ(std::move(*key).into_private_key_info_der_encoding().value(), expected);

        // Leading zero bytes do not change the key.
        Bytes padded(3, 0x00);
        // On P-256 a full scalar becomes 35 bytes here, more than the field size, so the input has
        // to be judged by its value and not by its length.
        padded.insert(padded.end(), scalar.begin(), scalar.end());
        EXPECT_EQ(EcPrivateKey::new_key(curve, padded)
                      .value()
                      .into_private_key_info_der_encoding()
                      .value(),
                  expected);
    }
}

// The scalar 1 is the shortest valid input: one byte must still fill the fixed 32-byte field of
// the encoding.
TEST(Pkcs8Cli, ShortP256ScalarIsPaddedInTheEncoding) {
    OpensslCli cli;
    auto der = EcPrivateKey::new_key(CurveId::Prime256v1, from_hex("01"))
                   .value()
                   .into_private_key_info_der_encoding()
                   .value();
    cli.write("one.der", der);
    // 27 is the offset of the OCTET STRING that wraps the inner key: 3 bytes of outer header, 3 of
    // version and 21 of algorithm identifier. A change in any of these moves it.
    const std::string parsed = cli.run_text("asn1parse -inform DER -in one.der -strparse 27");
    // The inner ECPrivateKey: version 1, a 32-byte privateKey, and the 65-byte public point in
    // a 66-byte BIT STRING; no [0] parameters.
    EXPECT_NE(parsed.find("OCTET STRING      [HEX "
                          "DUMP]:0000000000000000000000000000000000000000000000000000000000000001"),
              std::string::npos)
        << parsed;
    EXPECT_NE(parsed.find("BIT STRING"), std::string::npos);
    // npos is the wanted result here. The curve is already named in the outer algorithm
    // identifier, so the inner structure must not repeat it.
    EXPECT_EQ(parsed.find("cont [ 0 ]"), std::string::npos);
}

// A scalar must lie between 1 and the group order minus 1. Empty input and 32 zero bytes both fall
// below that range and fail verification, while Ed25519 fails earlier because it has no EC_GROUP.
TEST(Pkcs8, InvalidEcScalarsAndCurves) {
    using V = private_key_info_encoding::ec::EcPrivateKeyInitError::Variant;
    EXPECT_EQ(EcPrivateKey::new_key(CurveId::Ed25519, from_hex("01")).error().variant(),
              V::EcCurveToEcGroup);
    EXPECT_EQ(EcPrivateKey::new_key(CurveId::Prime256v1, {}).error().variant(),
              V::PrivateKeyVerification);
    EXPECT_EQ(EcPrivateKey::new_key(CurveId::Prime256v1, Bytes(32, 0)).error().variant(),
              V::PrivateKeyVerification);
    // The group order itself is not a valid scalar.
    auto order = from_hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    EXPECT_EQ(EcPrivateKey::new_key(CurveId::Prime256v1, order).error().variant(),
              V::PrivateKeyVerification);
}

// Reads the eight numbers of a generated key and rebuilds its PKCS#8 form. DER allows one encoding
// of these values, so the result can be compared byte for byte with openssl's.
TEST(Pkcs8Cli, RsaKeyMatchesOpensslPkcs8Topk8) {
    OpensslCli cli;
    cli.run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem");
    Bytes expected = cli.run("pkcs8 -topk8 -nocrypt -outform DER -in rsa.pem");
    EvpPkeyPtr key = read_private_key(cli, "rsa.pem");
    auto component = [&](const char* name) {
        return BigEndianUnsignedBigInteger(bn_param(key.get(), name));
    };
    // The arguments share one type, so the compiler cannot catch a swap. The order is that of
    // PKCS#1: modulus, public exponent, private exponent, both primes, both CRT exponents and the
    // coefficient.
    auto der = private_key_info_encoding::rsa::
        from_rsa_private_key_components_to_private_key_info_der_encoding(
            component(OSSL_PKEY_PARAM_RSA_N), component(OSSL_PKEY_PARAM_RSA_E),
            component(OSSL_PKEY_PARAM_RSA_D), component(OSSL_PKEY_PARAM_RSA_FACTOR1),
            component(OSSL_PKEY_PARAM_RSA_FACTOR2), component(OSSL_PKEY_PARAM_RSA_EXPONENT1),
            component(OSSL_PKEY_PARAM_RSA_EXPONENT2), component(OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    ASSERT_TRUE(der.has_value()) << der.error().message();
    EXPECT_EQ(*der, expected);

    // Components that do not form a key are still encoded.
    auto inconsistent = private_key_info_encoding::rsa::
        from_rsa_private_key_components_to_private_key_info_der_encoding(
            component(OSSL_PKEY_PARAM_RSA_N), component(OSSL_PKEY_PARAM_RSA_E),
            BigEndianUnsignedBigInteger(), component(OSSL_PKEY_PARAM_RSA_FACTOR1),
            component(OSSL_PKEY_PARAM_RSA_FACTOR2), component(OSSL_PKEY_PARAM_RSA_EXPONENT1),
            component(OSSL_PKEY_PARAM_RSA_EXPONENT2), component(OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    // Only success is checked, with an empty private exponent in place of the real one. The
    // encoder does not validate the key, so callers cannot use it for that.
    EXPECT_TRUE(inconsistent.has_value());
}

TEST(Pkcs8, NullKeyIsRefusedBeforeAnyBuffer) {
    auto der =
        private_key_info_encoding::encode::from_pkey_ptr_to_private_key_info_der_encoding(nullptr);
    ASSERT_FALSE(der.has_value());
    EXPECT_EQ(der.error().message(), "Null pkey provided for encoding operation not permitted.");
    // The refusal of a null key stands alone, with no underlying error attached.
    EXPECT_FALSE(der.error().error_cause());
}

// RFC 8410, sections 10.1 and 10.3.
const Bytes rfc8410_public_point =
    from_hex("19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1");
// A 12-byte head followed by the 32 bytes of the point above, 44 in all. RefusedInputs changes
// single parts of this value.
const Bytes rfc8410_public_der = from_hex(
    "302a300506032b657003210019bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1");
const Bytes rfc8410_private_key =
    from_hex("d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842");
// A 16-byte head followed by the 32 bytes of the private key above, 48 in all.
const Bytes rfc8410_private_der = from_hex(
    "302e020100300506032b657004220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f447558"
    "42");

// Checks both directions against fixed values: raw bytes to DER for the private and the public
// key, and DER back to the raw point for the public one.
TEST(Ed25519, Rfc8410Examples) {
    EXPECT_EQ(Ed25519Key::try_from_bytes(rfc8410_private_key).value().to_der_encoded().value(),
              rfc8410_private_der);
    EXPECT_EQ(Ed25519Key::try_from_point(rfc8410_public_point).value().to_der_encoded().value(),
              rfc8410_public_der);
    EXPECT_EQ(
        Ed25519Key::try_from_der_encoded_point(rfc8410_public_der).value().to_raw_bytes().value(),
        rfc8410_public_point);
    // is_der_encoded accepts both kinds of key, whereas try_from_der_encoded_point takes only the
    // public form, as RefusedInputs shows.
    EXPECT_TRUE(Ed25519Key::is_der_encoded(rfc8410_public_der).has_value());
    EXPECT_TRUE(Ed25519Key::is_der_encoded(rfc8410_private_der).has_value());
}

TEST(Ed25519Cli, MatchesOpensslPkey) {
    OpensslCli cli;
    cli.run("genpkey -algorithm ed25519 -out ed.pem");
    Bytes public_der = cli.run("pkey -in ed.pem -pubout -outform DER");
    Bytes private_der = cli.run("pkey -in ed.pem -outform DER");
    // In both encodings the raw 32 bytes come last, so they can be cut off the end without parsing
    // the DER.
    Bytes point(public_der.end() - 32, public_der.end());
    Bytes secret(private_der.end() - 32, private_der.end());
    EXPECT_EQ(Ed25519Key::try_from_point(point).value().to_der_encoded().value(), public_der);
    EXPECT_EQ(Ed25519Key::try_from_bytes(secret).value().to_der_encoded().value(), private_der);
    EXPECT_EQ(Ed25519Key::try_from_der_encoded_point(public_der).value().to_raw_bytes().value(),
              point);
}

TEST(Ed25519, RefusedInputs) {
    using V = Ed25519KeyInitError::Variant;
    EXPECT_EQ(Ed25519Key::try_from_bytes({}).error().variant(), V::InputDataIsEmpty);
    EXPECT_EQ(Ed25519Key::try_from_point({}).error().message(), "Input data provided is empty.");
    // The raw length is exactly 32, and these are its two neighbours. Other lengths are refused,
    // not padded or cut.
    for (std::size_t length : {31u, 33u}) {
        EXPECT_EQ(Ed25519Key::try_from_bytes(Bytes(length, 1)).error().variant(),
                  V::InputNotUnencoded);
        EXPECT_EQ(Ed25519Key::try_from_point(Bytes(length, 1)).error().variant(),
                  V::InputNotUnencoded);
    }
    EXPECT_EQ(Ed25519Key::try_from_der_encoded_point({}).error().variant(), V::InputDataIsEmpty);
    // The length stays at 44 and only one byte of the head differs, so the head itself must be
    // compared for this to fail.
    Bytes other_head = rfc8410_public_der;
    other_head[8] = 0x71;  // Ed448's OID
    EXPECT_EQ(Ed25519Key::try_from_der_encoded_point(other_head).error().variant(),
              V::InputNotDerEncoded);
    Bytes longer = rfc8410_public_der;
    // Here the head is right and one extra byte follows the point. Trailing data is refused,
    // unlike in Asn1OctetString::from_bytes.
    longer.push_back(0);
    EXPECT_EQ(Ed25519Key::try_from_der_encoded_point(longer).error().variant(),
              V::InputNotDerEncoded);
    auto private_info = Ed25519Key::try_from_der_encoded_point(rfc8410_private_der);
    EXPECT_EQ(private_info.error().variant(), V::InputNotDerEncoded);
    EXPECT_EQ(private_info.error().message(),
              "Input data provided doesn't represent a DER encoded Ed25519 key.");

    // A key made from private bytes can be DER encoded but does not give its raw bytes back;
    // to_raw_bytes works for the public point.
    auto extracted = Ed25519Key::try_from_bytes(rfc8410_private_key).value().to_raw_bytes();
    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error().message(), "Key provided for extraction operation not permitted.");
}

// Reading a buffer that was never written to is a success with zero bytes, not an error. get_buf
// consumes the object, so it can be read once.
TEST(MemBio, NothingWrittenReadsEmpty) {
    auto bio = mem_bio::MemBio::new_bio();
    ASSERT_TRUE(bio.has_value());
    auto bytes = mem_bio::MemBio::get_buf(std::move(*bio));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(bytes->empty());
}

TEST(Asn1OctetString, EncodingsAndParsing) {
    using public_api_impl::Asn1OctetString;
    EXPECT_EQ(Asn1OctetString::from_non_der_bytes({}).value().to_der_encoding().value(),
              from_hex("0400"));
    Bytes der =
        Asn1OctetString::from_non_der_bytes(Bytes(65, 0xAB)).value().to_der_encoding().value();
    // 65 is below 128 and fits the short length form: one tag byte, one length byte (0x41) and the
    // content make 67.
    ASSERT_EQ(der.size(), 67u);
    EXPECT_EQ(der[0], 0x04);
    EXPECT_EQ(der[1], 0x41);
    // Bytes after the first element are not looked at.
    der.push_back(0xFF);
    // The length byte still says 65, so parsing stops before the added 0xFF and the content comes
    // back unchanged.
    EXPECT_EQ(Asn1OctetString::from_bytes(der).value().read_content().value().value(),
              Bytes(65, 0xAB));
    // Well-formed DER, but the tag is 0x02 for an INTEGER where 0x04 is needed.
    auto not_octets = Asn1OctetString::from_bytes(from_hex("020101"));
    ASSERT_FALSE(not_octets.has_value());
    EXPECT_EQ(not_octets.error().variant(),
              public_api_impl::Asn1OctetStringFromBytesError::Variant::DerToObject);
}

// No object has the NID -1, so the lookup fails. The comparison covers the fixed start of the
// message and leaves out the error text appended to it.
TEST(Asn1Object, UnknownNid) {
    auto object = public_api_impl::Asn1Object::from_digest_nid(-1);
    ASSERT_FALSE(object.has_value());
    EXPECT_TRUE(object.error().message().starts_with(
        "Failed to create Asn1Object from the provided NID. Error: "));
}

}  // namespace
}  // namespace openssl_sys_binding
