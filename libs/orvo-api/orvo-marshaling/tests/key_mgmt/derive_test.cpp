// Key derivation requests: the ECDH body pinned byte for byte, the SP 800-108 and point
// multiplication bodies against the vendor builder for the arguments they must pass, the refusals,
// and the reply parsers' sizes and codes.
#include <gtest/gtest.h>
#include <orvo_api_sys/builders.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/key_mgmt/derive.hpp>

#include <string>
#include <vector>

#include "../admin/admin_test_util.hpp"
#include "key_test_util.hpp"

namespace orvo_marshaling {
namespace {

using admin_test::reply;
using key_test::aes_attributes;
using key_test::builder_body;
using key_test::handle_reply;
using key_test::kAesTemplate;
using Bytes = std::vector<std::uint8_t>;
using FV = errors::FirmwareError::Variant;
using kestrion_core::HashAlgorithm;
using kestrion_core::objects::Attribute;
using kestrion_core::objects::KeyType;
using kestrion_core::objects::ObjectClass;
using kestrion_core::objects::attributes::Kind;
namespace derive = key_mgmt::derive;
namespace ecdh = derive::ecdh_with_key_derivation;
namespace sp800 = derive::sp800_108_key_derivation;
namespace pm = derive::ec_point_mult;

// Appears in the golden body as the four big-endian bytes 0, 0, 0, 7.
constexpr std::uint32_t kSession = 7;
// All eight bytes differ, so a reversed or shifted key field shows up in the byte comparison.
constexpr std::uint64_t kBaseKey = 0x0102030405060708;

// Every field is spelled out by hand, so a change to the layout fails here even if the builder and
// the request code change together.
TEST(EcdhWithKdfRequest, GoldenBody) {
    // The shared info has two bytes and the peer key three. The different lengths make swapped
    // records visible in the expected bytes.
    auto request = ecdh::create_ecdh_with_key_derivation_request(
        kSession, kBaseKey, HashAlgorithm::Sha256, aes_attributes(), {}, {0x04, 0xAA, 0xBB},
        Bytes{0x51, 0x52});
    ASSERT_TRUE(request) << request.error().message();
    // The parameters length of 53 is the 32-byte head, plus 8 + 2 for the shared info record, plus
    // 8 + 3 for the peer key record. Each record is a four-byte tag, a four-byte length and then
    // the data. The template header that follows is not counted in it, nor is the template itself.
    Bytes expected = {
        0,    0, 0, 0,  0, 0, 0, 0, 0,    0,    0,    0,               // reserved
        0,    0, 0, 7,                                                 // session
        0,    0, 0, 0,                                                 // reserved
        0xE0, 0, 0, 6,                                                 // X9.63 KDF with SHA-256
        1,    2, 3, 4,  5, 6, 7, 8,                                    // base key
        0,    0, 0, 53,                                                // parameters length
        0,    0, 0, 0,                                                 // reserved
        1,    0, 0, 0,  0, 0, 0, 0, 0,    0,    0,    0,  0, 0, 0, 0,  // head: no counter
        0,    0, 0, 0,  1, 0, 0, 0, 0,    0,    0,    0,  0, 0, 0, 0,  //       no DKM width
        0,    0, 0, 1,  0, 0, 0, 2, 0x51, 0x52,                        // shared info
        0,    0, 0, 5,  0, 0, 0, 3, 0x04, 0xAA, 0xBB,                  // peer public key
        0,    0, 0, 0,  0, 0, 0, 4, 0,    0,    0,    50,  // template header: 4 records, 38 + 12
                                                           // bytes
    };
    expected.insert(expected.end(), kAesTemplate.begin(), kAesTemplate.end());
    // The management preamble of the frame comes first, then the command body.
    const Bytes& payload = request->payload();
    // The subtraction below is unsigned and would wrap around if the payload were shorter than the
    // expected body.
    ASSERT_GE(payload.size(), expected.size());
    // The body is located from the end of the payload, so this test does not depend on the length
    // of the preamble. The offset is used again below for the KDF number.
    const auto body_at = static_cast<std::ptrdiff_t>(payload.size() - expected.size());
    EXPECT_EQ(Bytes(payload.begin() + body_at, payload.end()), expected);
    EXPECT_EQ(request->header().opcode, 0x45);

    // Every selector's KDF number, at offset 20.
    const HashAlgorithm hashes[] = {HashAlgorithm::Sha1, HashAlgorithm::Sha224,
                                    HashAlgorithm::Sha256, HashAlgorithm::Sha384,
                                    HashAlgorithm::Sha512};
    // The hashes must stand in the same order as kKdfNumbers, because both are read with the same
    // index. Index 2 is SHA-256, whose number the golden body spells out as E0 00 00 06.
    for (std::size_t i = 0; i < 5; ++i) {
        // A one-byte peer key and no shared info change only what comes after the KDF number. That
        // number lies behind 12 reserved bytes, 4 of session and 4 more reserved, so body_at + 20
        // still finds it.
        auto each = ecdh::create_ecdh_with_key_derivation_request(
            kSession, kBaseKey, hashes[i], aes_attributes(), {}, {4}, std::nullopt);
        ASSERT_TRUE(each);
        EXPECT_EQ(orvo_api_sys::byte_order::get_be<std::uint32_t>(
                      each->payload(), static_cast<std::size_t>(body_at) + 20),
                  ecdh::kKdfNumbers[i]);
    }
}

TEST(EcdhWithKdfRequest, Refusals) {
    using E = ecdh::CreateEcdhWithKdfRequestError;
    // Everything but the peer public key is usable, so the refusal comes from its being empty.
    auto empty = ecdh::create_ecdh_with_key_derivation_request(
        kSession, kBaseKey, HashAlgorithm::Sha256, aes_attributes(), {}, {}, std::nullopt);
    EXPECT_EQ(empty.error().variant(), E::Variant::DeriveSymKeyArgsCreation);
    EXPECT_EQ(empty.error().message(), "Failed to derive symmetric key args.");
    EXPECT_FALSE(empty.error().error_cause());

    // The peer key is not empty this time, which leaves SignRecover as the reason for the refusal.
    // The message names the attribute and then quotes the provider's own text with its value.
    auto invalid_attribute = ecdh::create_ecdh_with_key_derivation_request(
        kSession, kBaseKey, HashAlgorithm::Sha256,
        {Attribute(Kind::KeyType, KeyType::Aes), Attribute(Kind::SignRecover, true)}, {}, {4},
        std::nullopt);
    EXPECT_EQ(invalid_attribute.error().variant(), E::Variant::InvalidAttribute);
    EXPECT_EQ(invalid_attribute.error().message(),
              "Invalid attribute for Hsm. Attribute: SignRecover, Error: Provider does not support "
              "Attribute: SignRecover(true)");
    EXPECT_FALSE(invalid_attribute.error().error_cause());

    // More than the builder takes: its own code, shown as eight hex digits.
    auto too_long = ecdh::create_ecdh_with_key_derivation_request(
        kSession, kBaseKey, HashAlgorithm::Sha256, aes_attributes(), {}, Bytes(9000, 4),
        std::nullopt);
    EXPECT_EQ(too_long.error().message(),
              "Unhandled return code received when creating key derivation request. Error: "
              "4000021C.");
    // Unlike the two refusals above, an unhandled builder code counts as an error cause. It is not
    // retryable, as the same arguments would be refused again.
    EXPECT_TRUE(too_long.error().error_cause());
    EXPECT_FALSE(too_long.error().retryable());
}

TEST(Sp800_108Request, BothInputFormsAreTheVendorBodies) {
    const Bytes label = {'l', 'a', 'b'};
    const Bytes context = {'c', 't', 'x'};
    // The 16 is the counter width, the 32 is the DKM width, and true puts the counter after the
    // fixed input. The arguments for the vendor builder below set the same values one by one.
    auto request = sp800::OrvoSp800_108KeyDerivation::create_request(
        kSession, kBaseKey, orvo_api_sys::KdfPrf::hmac(HashAlgorithm::Sha256),
        sp800::Sp800_108Parameters{label, context, 16, 32, true}, aes_attributes(), {});
    ASSERT_TRUE(request) << request.error().message();
    // Fields not assigned here keep their defaults and are part of the comparison too. The struct
    // holds plain pointers into label and context, so both must outlive the builder call.
    orvo_api_sys::DeriveKeyArgs args;
    args.session = kSession;
    args.base_key = kBaseKey;
    args.counter_width = 16;
    args.counter_format = 2;  // after the fixed input
    args.dkm_width = 32;
    // The mechanism number depends on the PRF's hash: 0x251 goes with HMAC-SHA-256 here, 0x271
    // with HMAC-SHA-512 below.
    args.mechanism = 0x251;
    args.pointer_a = label.data();
    args.length_a = 3;
    args.pointer_b = context.data();
    args.length_b = 3;
    // The whole payload is compared, not only its tail as in the ECDH test. The 4 is the number of
    // template records and must agree with kAesTemplate, whose size is passed separately in bytes.
    EXPECT_EQ(request->payload(), builder_body([&](auto* c) {
                  return orvo_api_sys::Vdr2DeriveKeyHmacKdfpkcs(
                      &args, kAesTemplate.data(), static_cast<std::uint32_t>(kAesTemplate.size()),
                      4, c);
              }));
    EXPECT_EQ(request->header().opcode, 0x45);

    const Bytes fixed = {1, 2, 3, 4, 5};
    // Fixed input is passed through as one block with just a counter width. It has no label,
    // context or DKM width, so the arguments below use the third pointer and leave the others at
    // their defaults.
    auto fixed_request = sp800::OrvoSp800_108KeyDerivation::create_request(
        kSession, kBaseKey, orvo_api_sys::KdfPrf::hmac(HashAlgorithm::Sha512),
        sp800::Sp800_108FixedInput{fixed, 8}, aes_attributes(), {});
    ASSERT_TRUE(fixed_request) << fixed_request.error().message();
    orvo_api_sys::DeriveKeyArgs fixed_args;
    fixed_args.session = kSession;
    fixed_args.base_key = kBaseKey;
    fixed_args.counter_width = 8;
    fixed_args.mechanism = 0x271;
    fixed_args.pointer_c = fixed.data();
    fixed_args.length_c = 5;
    EXPECT_EQ(fixed_request->payload(), builder_body([&](auto* c) {
                  return orvo_api_sys::Vdr2DeriveKeyHmacKdfpkcs(
                      &fixed_args, kAesTemplate.data(),
                      static_cast<std::uint32_t>(kAesTemplate.size()), 4, c);
              }));
}

TEST(Sp800_108Request, Refusals) {
    using E = sp800::CreateOrvoSp800_108KeyDerivationRequestError;
    // Keeps the session, key and attributes valid and varies only the input and the PRF, so that a
    // refusal can be traced to one of these two.
    const auto make = [](sp800::Sp800_108DataType input,
                         orvo_api_sys::KdfPrf prf =
                             orvo_api_sys::KdfPrf::hmac(HashAlgorithm::Sha256)) {
        return sp800::OrvoSp800_108KeyDerivation::create_request(
            kSession, kBaseKey, prf, std::move(input), aes_attributes(), {});
    };
    // The same counter widths must be refused in both input forms. The tests in this document
    // build requests with 8 and 16; 0, 12 and 64 are outside what is accepted.
    for (std::uint64_t width : {0, 12, 64}) {
        EXPECT_EQ(make(sp800::Sp800_108Parameters{{}, {}, width, 32, false}).error().variant(),
                  E::Variant::DeriveSymKeyArgsCreation);
        EXPECT_EQ(make(sp800::Sp800_108FixedInput{{1}, width}).error().variant(),
                  E::Variant::DeriveSymKeyArgsCreation);
    }
    // The counter width is held at 32 so that only the DKM width is at fault. 8 is refused here
    // although it is accepted as a counter width, so the two fields need separate checks.
    for (std::uint64_t width : {8, 24, 128}) {
        EXPECT_EQ(make(sp800::Sp800_108Parameters{{}, {}, 32, width, false}).error().variant(),
                  E::Variant::DeriveSymKeyArgsCreation);
    }
    EXPECT_EQ(
        make(sp800::Sp800_108Parameters{}, orvo_api_sys::KdfPrf::aes_cmac()).error().variant(),
        E::Variant::DeriveSymKeyArgsCreation);

    // The builder's bad-argument code is the caller's data, not an unhandled code.
    auto invalid = make(sp800::Sp800_108Parameters{Bytes(9000, 'l'), {}, 32, 32, false});
    EXPECT_EQ(invalid.error().variant(), E::Variant::InvalidSp800_108Data);
    EXPECT_EQ(invalid.error().message(),
              "The provided SP800-108 PRF data provided is invalid with error code: 0x4000021C");
    EXPECT_FALSE(invalid.error().error_cause());
}

TEST(DerivationReplies, SizesAndCodes) {
    // A reply has two places for a failure: status is the frame's, code is the one inside the
    // payload. Size is the payload's full length, and an empty error means the key handle must
    // come back.
    struct Case {
        std::uint32_t status;
        std::uint32_t code;
        std::size_t size;
        std::optional<FV> error;
    };
    // Only 24 bytes is accepted. One byte less, one byte more and an empty payload are all
    // refused, so the parsers test for the exact size and not for a minimum.
    const Case cases[] = {
        {0, 0, 24, std::nullopt},
        {0, 0, 23, FV::HsmResponseProcessing},
        {0, 0, 25, FV::HsmResponseProcessing},
        {0, 0, 0, FV::HsmResponseProcessing},
        {0, 183, 24, FV::InvalidLength},
        {183, 0, 24, FV::InvalidLength},  // the frame's status comes first
    };
    for (const Case& c : cases) {
        // Names the row in every failure below, since both parsers are checked in the same loop.
        SCOPED_TRACE(testing::Message() << c.status << "/" << c.code << "/" << c.size);
        const Bytes payload = handle_reply(c.code, 0x0A0B0C0D0E0F1011, c.size);
        // Both parsers get the same payload and must agree, because the two derivations share one
        // reply format.
        auto by_ecdh = ecdh::process_ecdh_with_kdf_response(reply(c.status, payload));
        auto by_sp800 =
            sp800::OrvoSp800_108KeyDerivation::process_response(reply(c.status, payload));
        if (c.error) {
            EXPECT_EQ(by_ecdh.error().variant(), *c.error);
            EXPECT_EQ(by_sp800.error().variant(), *c.error);
        } else {
            // The handle has eight different bytes, so a wrong offset or byte order cannot give
            // the right value by chance.
            EXPECT_EQ(*by_ecdh, 0x0A0B0C0D0E0F1011u);
            EXPECT_EQ(*by_sp800, 0x0A0B0C0D0E0F1011u);
        }
    }
    // Every other HSM code is its own firmware error.
    for (std::uint32_t code : {0x81u, 0x118u, 0x119u, 0xB0u, 0x11Fu}) {
        // The frame status is 0, so the error can only come from the code inside the payload.
        auto failed = ecdh::process_ecdh_with_kdf_response(reply(0, handle_reply(code, 1)));
        ASSERT_FALSE(failed);
        // The expected error comes from the shared mapping, so this checks that the parser passes
        // the code on unaltered, not which variant the code has.
        EXPECT_EQ(failed.error(), errors::from_u32_to_firmware_error(code).error());
    }
}

TEST(EcPointMultiplication, CurveNumbersAndPaddedOperands) {
    // The length is that of one coordinate in bytes. It is rounded up to whole bytes: P-521 needs
    // 521 / 8 = 65.1, so 66.
    struct Case {
        derive::CurveId curve;
        std::int32_t number;
        std::uint32_t length;
    };
    using C = derive::CurveId;
    for (const Case& c :
         {Case{C::Prime192v1, 0, 24}, Case{C::Prime256v1, 2, 32}, Case{C::Secp256k1, 34, 32},
          Case{C::Secp224r1, 1, 28}, Case{C::Secp384r1, 3, 48}, Case{C::Secp521r1, 4, 66},
          Case{C::Ed25519, 258, 32}}) {
        EXPECT_EQ(derive::hsm_curve(c.curve).number, c.number);
        EXPECT_EQ(derive::hsm_curve(c.curve).coordinate_length, c.length);
    }
    // P-521: 66-byte operands; a short scalar is zero-extended on the left.
    const Bytes x(66, 0x11), y(66, 0x22);
    // The point's coordinates already have full length. Only the one-byte scalar has to be brought
    // to the 66 bytes of this curve.
    auto request =
        pm::create_ec_point_multiplication_request(kSession, 9, C::Secp521r1, {0x05}, {x, y});
    ASSERT_TRUE(request);
    // The expected scalar is 65 zero bytes and then 05. Padding on the right would turn 5 into a
    // different, far larger number.
    Bytes scalar(66, 0);
    scalar.back() = 0x05;
    // The vendor call also takes buffers for the resulting point, so they need the size of one
    // coordinate each even though only the request is compared.
    Bytes rx(66), ry(66);
    EXPECT_EQ(request->payload(), builder_body([&](auto* c) {
                  return orvo_api_sys::Vdr2PointMulWithScalarOnHSM(kSession, 0, 4, scalar.data(), 9,
                                                                   x.data(), y.data(), rx.data(),
                                                                   ry.data(), nullptr, c);
              }));
    // Here all operands already have the full 32 bytes, so nothing is padded. The curve number 258
    // does not fit in one byte, which the curves tested above do not cover.
    auto ed = pm::create_ec_point_multiplication_request(kSession, 9, C::Ed25519, Bytes(32, 1),
                                                         {Bytes(32, 2), Bytes(32, 3)});
    ASSERT_TRUE(ed);
    EXPECT_EQ(ed->payload(), builder_body([&](auto* c) {
                  Bytes s(32, 1), px(32, 2), py(32, 3), ox(32), oy(32);
                  return orvo_api_sys::Vdr2PointMulWithScalarOnHSM(kSession, 0, 258, s.data(), 9,
                                                                   px.data(), py.data(), ox.data(),
                                                                   oy.data(), nullptr, c);
              }));
}

TEST(EcPointMultiplication, Replies) {
    // Byte i holds the value i, so the halves differ: x must be 0 to 31 and y 32 to 63. There is
    // no status code in front of them; the point starts at the first payload byte, unlike in the
    // derivation replies.
    Bytes point(64);
    for (std::size_t i = 0; i < point.size(); ++i) point[i] = static_cast<std::uint8_t>(i);
    auto parsed = pm::process_ec_point_multiplication_response(reply(0, point));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->x, Bytes(point.begin(), point.begin() + 32));
    EXPECT_EQ(parsed->y, Bytes(point.begin() + 32, point.end()));

    // 65 bytes cannot be split into two coordinates of equal length.
    auto odd = pm::process_ec_point_multiplication_response(reply(0, Bytes(65)));
    EXPECT_EQ(odd.error().message(), "Expected payload length to be divisible by 2.");
    EXPECT_TRUE(odd.error().error_cause());

    // Zero is divisible by 2, so an empty payload parses into two empty coordinates. A caller that
    // needs a point has to check the lengths itself, because success does not promise any bytes.
    auto empty = pm::process_ec_point_multiplication_response(reply(0, {}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->x.empty() && empty->y.empty());

    // The payload is a well-formed point, so only the frame status can cause the refusal. The
    // parser wraps the firmware error in its own type and passes the message through unchanged.
    auto refused = pm::process_ec_point_multiplication_response(reply(183, point));
    EXPECT_EQ(refused.error().variant(),
              pm::ProcessEcPointMultiplicationResponseError::Variant::Firmware);
    EXPECT_EQ(refused.error().message(), errors::from_u32_to_firmware_error(183).error().message());
}

}  // namespace
}  // namespace orvo_marshaling
