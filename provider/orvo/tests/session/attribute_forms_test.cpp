// The EC point an attribute fetch makes of a public key export, for every form the export may
// take: raw or already DER-wrapped points, the wrong curve, compressed and off-curve points, and
// Ed25519 keys bare, encoded or missing.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "../../src/session/attribute/get_attribute.hpp"

namespace provider_orvo::session::attribute {
namespace {

using kestrion_core::Bytes;
using kestrion_core::objects::attributes::Kind;

// The uncompressed point (04 X Y) of a fresh key on `group`.
Bytes fresh_point(const char* group) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group);
    // 200 bytes are enough for the largest point made here: P-521 gives 1 + 66 + 66 = 133 bytes.
    // `length` then cuts off the unused tail.
    unsigned char point[200];
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                    &length);
    EVP_PKEY_free(key);
    return Bytes(point, point + length);
}

Bytes concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(EcPointForms, EachExportFormGivesTheDerPointOrAnEntry) {
    const Bytes p256 = fresh_point("P-256");
    const Bytes p521 = fresh_point("P-521");
    // 04 is the DER tag of an OCTET STRING and 0x41 its length: 65 bytes, the 04 prefix with a
    // 32-byte X and a 32-byte Y.
    const Bytes p256_der = concat({0x04, 0x41}, p256);
    // A compressed point is X behind a prefix of 02 for an even Y or 03 for an odd one. The parity
    // is the lowest bit of the last byte of Y. With the prefix that makes 33 bytes, hence 0x21.
    Bytes compressed_der = {0x04, 0x21, static_cast<std::uint8_t>(0x02 | (p256.back() & 1))};
    compressed_der.insert(compressed_der.end(), p256.begin() + 1, p256.begin() + 33);
    Bytes off_curve = p256;
    // Changing the lowest bit of Y leaves the length and the prefix valid, so only a check of the
    // curve equation can refuse this point.
    off_curve.back() ^= 1;
    const Bytes ed_key(32, 0x5A);
    // The length 0x2A is 42: the 10 bytes that follow it in this prefix and the 32 bytes of the
    // key.
    const Bytes ed_spki =
        concat({0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00}, ed_key);

    // The P-521 point of 133 bytes is past 127, the largest length DER writes in one byte, so its
    // header needs the long form 81 85.
    const struct {
        const char* name;
        CurveId curve;
        Bytes exported;
        Bytes expected;  // empty: an Internal entry for EcPoint
    } cases[] = {
        {"raw P-256", CurveId::Prime256v1, p256, p256_der},
        {"DER P-256 kept", CurveId::Prime256v1, p256_der, p256_der},
        {"raw P-521 long form", CurveId::Secp521r1, p521, concat({0x04, 0x81, 0x85}, p521)},
        {"P-256 DER on P-384", CurveId::Secp384r1, p256_der, {}},
        {"compressed in DER", CurveId::Prime256v1, compressed_der, {}},
        {"off the curve", CurveId::Prime256v1, off_curve, {}},
        {"nothing", CurveId::Prime256v1, {}, {}},
        {"Ed25519 raw", CurveId::Ed25519, ed_key, ed_spki},
        {"Ed25519 encoded kept", CurveId::Ed25519, ed_spki, ed_spki},
    };
    for (const auto& c : cases) {
        auto point = ec_point_from_export(c.curve, c.exported);
        if (c.expected.empty()) {
            ASSERT_FALSE(point) << c.name;
            EXPECT_EQ(point.error().kind, Kind::EcPoint) << c.name;
            EXPECT_EQ(point.error().error.variant(),
                      kestrion_core::session::attribute::GetAttributeError::Variant::Internal)
                << c.name;
            continue;
        }
        ASSERT_TRUE(point) << c.name << ": " << point.error().error.message();
        EXPECT_EQ(std::get<Bytes>(point->data()), c.expected) << c.name;
    }
    // The table above checks only the kind and variant of an error. This case stands apart because
    // it pins the message too.
    auto empty_ed = ec_point_from_export(CurveId::Ed25519, {});
    ASSERT_FALSE(empty_ed);
    EXPECT_EQ(empty_ed.error().error.message(), "Input data provided is empty.");
}

}  // namespace
}  // namespace provider_orvo::session::attribute
