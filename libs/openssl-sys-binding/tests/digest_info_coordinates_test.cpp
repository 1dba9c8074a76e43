// The PKCS#1 v1.5 DigestInfo (RFC 8017) and EC point coordinates.
#include "openssl_cli.hpp"

#include <openssl_sys_binding/ec_point_coordinates.hpp>
#include <openssl_sys_binding/ec_public_key_encoding.hpp>
#include <openssl_sys_binding/pkcs1_v15_encoding.hpp>

#include <gtest/gtest.h>
#include <openssl/ec.h>

namespace openssl_sys_binding {
namespace {

using ec_key_curve_id::CurveId;
using ec_point_coordinates::EcPointWrapper;
using kestrion_core::objects::ec::EcPoint;
using kestrion_core::objects::ec::EncodedPoint;
using pkcs1_v15_encoding::DigestDataToDerEncoding;
using pkcs1_v15_encoding::DigestMechanism;
using testing_support::Bytes;
using testing_support::from_hex;
using testing_support::OpensslCli;

// The DigestInfo prefixes of RFC 8017, section 9.2, note 1.
struct DigestInfoCase {
    DigestMechanism mechanism;
    std::size_t digest_length;
    // Hex of all the bytes that come before the digest. The last one is the OCTET STRING length
    // and must equal digest_length, for example 0x14 for the 20 bytes of SHA-1.
    const char* prefix;
};

constexpr DigestInfoCase rfc8017_prefixes[] = {
    {DigestMechanism::DigestSha1, 20, "3021300906052b0e03021a05000414"},
    {DigestMechanism::DigestSha224, 28, "302d300d06096086480165030402040500041c"},
    {DigestMechanism::DigestSha256, 32, "3031300d060960864801650304020105000420"},
    {DigestMechanism::DigestSha384, 48, "3041300d060960864801650304020205000430"},
    {DigestMechanism::DigestSha512, 64, "3051300d060960864801650304020305000440"},
};

// Builds the expected DER by hand as prefix plus digest, so a wrong OID, a missing NULL or a wrong
// length byte shows up as a byte difference. The digest is filler, since the encoder wraps a
// finished digest and hashes nothing.
TEST(DigestInfo, Rfc8017Prefixes) {
    for (const auto& c : rfc8017_prefixes) {
        SCOPED_TRACE(c.prefix);
        Bytes digest(c.digest_length, 0x5A);
        auto encoded =
            DigestDataToDerEncoding::from_digest_data_to_der_encoding(digest, c.mechanism);
        ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
        Bytes expected = from_hex(c.prefix);
        expected.insert(expected.end(), digest.begin(), digest.end());
        EXPECT_EQ(encoded->der, expected);
    }
}

// Lets the openssl command parse the encoding, which checks the structure without relying on the
// prefix table above. The hex dump must show the 32 bytes of 0x11 unchanged.
TEST(DigestInfoCli, OpensslReadsItAsAnAlgorithmAndADigest) {
    OpensslCli cli;
    auto encoded = DigestDataToDerEncoding::from_digest_data_to_der_encoding(
        Bytes(32, 0x11), DigestMechanism::DigestSha256);
    cli.write("digest_info.der", encoded.value().der);
    const std::string parsed = cli.run_text("asn1parse -inform DER -in digest_info.der");
    EXPECT_NE(parsed.find(":sha256"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("NULL"), std::string::npos);
    EXPECT_NE(
        parsed.find("[HEX DUMP]:1111111111111111111111111111111111111111111111111111111111111111"),
        std::string::npos);
}

// The digest length is not checked against the mechanism: an empty, a short and an overlong digest
// all encode, and only the DER lengths change. A caller that needs the right length has to check
// it beforehand.
TEST(DigestInfo, DigestsAreWrappedAsGiven) {
    auto empty = DigestDataToDerEncoding::from_digest_data_to_der_encoding(
        {}, DigestMechanism::DigestSha256);
    // With no digest the OCTET STRING shrinks to 04 00, and the outer length is 15 bytes of
    // algorithm plus those 2, which is 17 or 0x11.
    EXPECT_EQ(empty.value().der, from_hex("3011300d0609608648016503040201050004 00"));
    auto odd = DigestDataToDerEncoding::from_digest_data_to_der_encoding(
        Bytes(5, 1), DigestMechanism::DigestSha1);
    // The 15 bytes are the SHA-1 prefix from the table; the 5 digest bytes follow although SHA-1
    // yields 20.
    EXPECT_EQ(odd.value().der.size(), 15u + 5u);
    // Long digests get long-form lengths as OpenSSL writes them.
    auto long_digest = DigestDataToDerEncoding::from_digest_data_to_der_encoding(
        Bytes(200, 2), DigestMechanism::DigestSha512);
    // The content is 15 bytes of algorithm plus 3 + 200 for the OCTET STRING, 218 in all. That is
    // above 127, so the length is written as 0x81 followed by 0xDA.
    EXPECT_EQ(long_digest.value().der[1], 0x81);
}

// Drives X509Signature directly to reach its size limit, then checks how that error is translated
// for callers of the DigestInfo encoder.
TEST(DigestInfo, EncodingLongerThanExpected) {
    using public_api_impl::X509Signature;
    auto signature = X509Signature::new_signature().value();
    auto object = public_api_impl::Asn1Object::from_digest_nid(672).value();
    auto null_value = public_api_impl::Asn1Type::new_as_null().value();
    ASSERT_TRUE(signature.set_object_identifier_and_type(object, null_value).has_value());
    // 600 content bytes need a 4-byte OCTET STRING header, making 604. The algorithm and the outer
    // header add 19 more, which gives the 623 in the message below.
    ASSERT_TRUE(signature.set_octet_string_with_digest_value(Bytes(600, 3)).has_value());
    auto der = X509Signature::into_der(std::move(signature), 0);
    ASSERT_FALSE(der.has_value());
    EXPECT_EQ(der.error().message(), "Final DER Encoding length 623 is larger than expected: 512");
    // The conversion consumes the error, so its message has to be checked before this point.
    auto converted =
        pkcs1_v15_encoding::from_x509_signature_error_to_digest_data_to_der_encoding_error(
            std::move(der.error()));
    EXPECT_EQ(converted.variant(),
              pkcs1_v15_encoding::DigestDataToDerEncodingError::Variant::InvalidMaximumLength);
    // The size refusal carries no underlying cause, yet it is reported as retryable.
    EXPECT_FALSE(converted.error_cause());
    EXPECT_TRUE(converted.retryable());
}

TEST(DigestInfo, ParameterMustBeNull) {
    using public_api_impl::X509Signature;
    auto signature = X509Signature::new_signature().value();
    auto object = public_api_impl::Asn1Object::from_digest_nid(672).value();
    // A BOOLEAN in place of the NULL parameter.
    auto parameter = public_api_impl::Asn1Type::new_as_null().value();
    // For a BOOLEAN, ASN1_TYPE_set treats the pointer argument as the value itself and does not
    // dereference it, so the cast 1 simply means true.
    ASN1_TYPE_set(parameter.get(), V_ASN1_BOOLEAN, reinterpret_cast<void*>(1));
    auto set = signature.set_object_identifier_and_type(object, parameter);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().variant(),
              public_api_impl::X509SignatureError::Variant::X509AlgorithmUpdateFailed);
    // The message nests one layer inside another, so a changed wording in the inner algorithm
    // error also breaks this comparison.
    EXPECT_EQ(set.error().message(),
              "Failed to update the X509_ALGOR in X509_SIG structure. Error: Failed to initialize "
              "X509Algorithm. Error: Unsupported type used to retrieve the value...");
}

// Feeds one key in as a raw point, a DER OCTET STRING, a compressed point and a coordinate pair,
// and expects the same coordinates each time.
TEST(EcPointCoordinatesCli, RawAndDerPointsGiveTheSameCoordinates) {
    OpensslCli cli;
    cli.run("ecparam -name prime256v1 -genkey -noout -out p256.pem");
    Bytes spki = cli.run("ec -in p256.pem -pubout -outform DER");
    // The public point ends the DER output. Uncompressed it takes 1 + 32 + 32 = 65 bytes: the 0x04
    // marker, x and y.
    Bytes raw(spki.end() - 65, spki.end());
    // An OCTET STRING header for 65 (0x41) bytes. Its tag is 0x04, the same value as the marker of
    // an uncompressed point, so the first byte alone cannot tell the two forms apart.
    Bytes der{0x04, 0x41};
    der.insert(der.end(), raw.begin(), raw.end());
    Bytes compressed_spki = cli.run("ec -in p256.pem -pubout -outform DER -conv_form compressed");
    // Compressed, the point is one marker byte plus the 32 bytes of x.
    Bytes compressed(compressed_spki.end() - 33, compressed_spki.end());

    auto from_raw =
        EcPointWrapper::from_ec_public_key_encoded(CurveId::Prime256v1, EncodedPoint{raw})
            .value()
            .into_ec_point()
            .value();
    auto from_der =
        EcPointWrapper::from_ec_public_key_encoded(CurveId::Prime256v1, EncodedPoint{der})
            .value()
            .into_ec_point()
            .value();
    auto from_compressed =
        EcPointWrapper::from_ec_public_key_encoded(CurveId::Prime256v1, EncodedPoint{compressed})
            .value()
            .into_ec_point()
            .value();
    EXPECT_EQ(from_raw.x, Bytes(raw.begin() + 1, raw.begin() + 33));
    EXPECT_EQ(from_raw.y, Bytes(raw.begin() + 33, raw.end()));
    EXPECT_EQ(from_der.x, from_raw.x);
    EXPECT_EQ(from_der.y, from_raw.y);
    // The compressed input holds no y, only its parity in the marker, so equality here shows that
    // y was recomputed from the curve equation.
    EXPECT_EQ(from_compressed.y, from_raw.y);

    auto from_coordinates = EcPointWrapper::from_ec_public_key_encoded(
        CurveId::Prime256v1, EcPoint{from_raw.x, from_raw.y});
    EXPECT_EQ(std::move(from_coordinates.value()).into_ec_point().value().x, from_raw.x);
}

TEST(EcPointCoordinates, ShortCoordinatesArePaddedAndLargeCurvesKeepTheirLength) {
    // A P-256 point whose x has a leading zero byte: search multiples of the generator.
    auto group =
        private_key_info_encoding::ec::EcKeyCurve(CurveId::Prime256v1).to_ec_group().value();
    EcPointPtr point(EC_POINT_new(group.get()));
    BigNumPtr k(BN_new());
    BigNumPtr x(BN_new());
    BigNumPtr y(BN_new());
    // Starts at 1 because 0 times the generator is the point at infinity, which has no affine
    // coordinates. About one x in 256 has a zero top byte, so the search ends soon.
    for (unsigned long i = 1;; ++i) {
        BN_set_word(k.get(), i);
        EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, nullptr);
        EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), y.get(), nullptr);
        if (BN_num_bytes(x.get()) == 31) break;
    }
    // BN_bn2bin writes no leading zeros, so x comes out as exactly 31 bytes. y may be short as
    // well, hence the padded variant for it below.
    Bytes short_x(31);
    BN_bn2bin(x.get(), short_x.data());
    Bytes full_y(32);
    BN_bn2binpad(y.get(), full_y.data(), 32);
    auto coordinates = EcPointWrapper::from_raw_coordinates(CurveId::Prime256v1, short_x, full_y)
                           .value()
                           .into_ec_point()
                           .value();
    ASSERT_EQ(coordinates.x.size(), 32u);
    EXPECT_EQ(coordinates.x[0], 0x00);
    EXPECT_TRUE(std::equal(short_x.begin(), short_x.end(), coordinates.x.begin() + 1));

    auto p521 = private_key_info_encoding::ec::EcKeyCurve(CurveId::Secp521r1).to_ec_group().value();
    // 521 bits need 66 bytes per coordinate, so the uncompressed generator takes 1 + 66 + 66 = 133
    // bytes.
    Bytes generator(133);
    EC_POINT_point2oct(p521.get(), EC_GROUP_get0_generator(p521.get()),
                       POINT_CONVERSION_UNCOMPRESSED, generator.data(), generator.size(), nullptr);
    auto p521_coordinates =
        EcPointWrapper::from_octet_formatted_point(generator, CurveId::Secp521r1)
            .value()
            .into_ec_point()
            .value();
    EXPECT_EQ(p521_coordinates.x.size(), 66u);
    EXPECT_EQ(p521_coordinates.y.size(), 66u);
}

// Separates the two stages of failure: Ed25519 has no EC_GROUP and fails at the curve, while bad
// input on P-256 fails when the point is created.
TEST(EcPointCoordinates, Refusals) {
    using V = ec_point_coordinates::EcPointWrapperInitError::Variant;
    auto empty = EcPointWrapper::from_ec_public_key_encoded(CurveId::Prime256v1, EncodedPoint{});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().variant(), V::EcPointCreation);
    EXPECT_EQ(empty.error().message(),
              "Failed to create Ec Point. Reason: Input data provided is empty.");
    EXPECT_EQ(EcPointWrapper::from_raw_coordinates(CurveId::Ed25519, Bytes(32, 1), Bytes(32, 1))
                  .error()
                  .variant(),
              V::EcCurveToEcGroup);
    // Thirty-three bytes of 0x02 have the shape of a compressed point, yet the variant reported is
    // the one for the curve.
    EXPECT_EQ(EcPointWrapper::from_octet_formatted_point(Bytes(33, 2), CurveId::Ed25519)
                  .error()
                  .variant(),
              V::EcCurveToEcGroup);
    // Both coordinates have the right length, but the pair does not satisfy the P-256 equation.
    EXPECT_EQ(EcPointWrapper::from_raw_coordinates(CurveId::Prime256v1, Bytes(32, 1), Bytes(32, 1))
                  .error()
                  .variant(),
              V::EcPointCreation);
}

}  // namespace
}  // namespace openssl_sys_binding
