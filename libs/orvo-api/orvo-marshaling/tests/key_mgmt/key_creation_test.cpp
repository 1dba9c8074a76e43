// Key generation, wrap and unwrap, import, private key export and AES-GCM wrapping: each builder's
// body is the vendor builder's body for exactly the arguments the family must pass (golden
// templates where the values are ours), and the reply parsers' lengths and codes.
#include <gtest/gtest.h>
#include <orvo_api_sys/builders.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/aes_gcm_wrap_unwrap/aes_gcm_wrap_unwrap.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/key_mgmt/export.hpp>
#include <orvo_marshaling/key_mgmt/import.hpp>
#include <orvo_marshaling/key_mgmt/key_generation.hpp>
#include <orvo_marshaling/key_mgmt/pkcs5_padding.hpp>
#include <orvo_marshaling/wrap_key/wrap_key.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "../admin/admin_test_util.hpp"
#include "key_test_util.hpp"

namespace orvo_marshaling {
namespace {

using admin_test::append_be32;
using admin_test::append_be64;
using admin_test::reply;
using admin_test::response_header;
using key_test::aes_attributes;
using key_test::builder_body;
using key_test::handle_reply;
using key_test::kAesTemplate;
using Bytes = std::vector<std::uint8_t>;
using FV = errors::FirmwareError::Variant;
namespace attrs = kestrion_core::objects::attributes;
using attrs::Kind;
using kestrion_core::objects::Attribute;
using kestrion_core::objects::KeyType;
using kestrion_core::objects::ObjectClass;
using kestrion_secret_alloc::SecretVec;

// Goes into each request under test and into the vendor call it is compared with, so a differing
// body points at some other argument.
constexpr std::uint32_t kSession = 0x00000007;

// ---- generation ------------------------------------------------------------------------------

TEST(SymmetricKeyGeneration, BodyCarriesKeyTypeNumberAndTemplate) {
    // No sub-templates and no users are given, so the template is the plain one. kAesTemplate
    // holds its golden bytes and must be changed together with aes_attributes().
    auto request =
        key_mgmt::create_generate_symmetric_key_pkcs_request(kSession, aes_attributes(), {}, {});
    ASSERT_TRUE(request) << request.error().message();
    // The vendor builder takes a place for the new handle, eight bytes, even though only the
    // request body it writes is looked at here.
    std::uint8_t out[8];
    std::uint32_t out_length = 8;
    // builder_body runs the vendor builder and returns the body it wrote. The comparison is byte
    // for byte, so a wrong key type number, template length or template byte fails it.
    EXPECT_EQ(request->payload(), builder_body([&](auto* c) {
                  return orvo_api_sys::Vdr2GenerateSymmetricKeyPkcs(
                      kSession, 0x1F, static_cast<std::uint32_t>(kAesTemplate.size()),
                      kAesTemplate.data(), out, &out_length, c);
              }));
    // The opcode is in the request header, outside the compared payload, so it needs a check of
    // its own.
    EXPECT_EQ(request->header().opcode, 0x17);
}

TEST(SymmetricKeyGeneration, RefusedInputs) {
    using E = key_mgmt::CreateSymmetricKeyPkcsRequestError;
    // The list is taken by value and moved on, so each case owns its attributes. Session,
    // sub-templates and users stay fixed, which leaves the attributes as the only cause of a
    // refusal.
    const auto make = [](std::vector<Attribute> attributes) {
        return key_mgmt::create_generate_symmetric_key_pkcs_request(kSession, std::move(attributes),
                                                                    {}, {});
    };
    struct Case {
        KeyType type;
        std::string text;
    };
    // The messages show the number of the key type, not its name: 3 for Ec, 0 for Rsa and 49 for
    // MlDsa. The size given is a usable one, so the type alone causes the refusal.
    for (const Case& c :
         {Case{KeyType::Ec, "Invalid key type 3 specified for create symmetric key operation."},
          Case{KeyType::Rsa, "Invalid key type 0 specified for create symmetric key operation."},
          Case{KeyType::MlDsa,
               "Invalid key type 49 specified for create symmetric key operation."}}) {
        auto result = make({Attribute(Kind::KeyType, c.type), Attribute::number(Kind::Size, 32)});
        EXPECT_EQ(result.error().message(), c.text);
    }
    // Type and size are both required, and each has its own error, so a caller can tell which one
    // was left out.
    EXPECT_EQ(make({Attribute::number(Kind::Size, 32)}).error().variant(),
              E::Variant::KeyTypeNotSpecified);
    EXPECT_EQ(make({Attribute(Kind::KeyType, KeyType::Aes)}).error().variant(),
              E::Variant::KeySizeNotSpecified);
    // 4294967296 is 2^32, one more than a 32-bit size can hold. It must be refused, since cutting
    // it to 32 bits would ask for a key of size 0.
    EXPECT_EQ(
        make({Attribute(Kind::KeyType, KeyType::Aes), Attribute::number(Kind::Size, 4294967296ULL)})
            .error()
            .variant(),
        E::Variant::KeySizeConversion);
    // 4294967295 is the largest value that fits 32 bits and is accepted. Building the request
    // checks only the range, not whether such a key length exists for AES.
    EXPECT_TRUE(make({Attribute(Kind::ObjectClass, ObjectClass::SecretKey),
                      Attribute(Kind::KeyType, KeyType::Aes),
                      Attribute::number(Kind::Size, 4294967295ULL)}));
    // The first key type decides (the builder itself then refuses the repeated record).
    EXPECT_EQ(make({Attribute(Kind::KeyType, KeyType::Des3), Attribute(Kind::KeyType, KeyType::Ec),
                    Attribute::number(Kind::Size, 24)})
                  .error()
                  .variant(),
              E::Variant::FfiUnhandledRc);
    // Type and size are both fine here, so the request gets as far as encoding the template, where
    // SignRecover has no record to be written as.
    auto unsupported =
        make({Attribute(Kind::KeyType, KeyType::Aes), Attribute::number(Kind::Size, 32),
              Attribute(Kind::SignRecover, true)});
    // The failure is reported as a template conversion error, not as one of the key type or size
    // errors above, and it carries no further cause.
    EXPECT_EQ(unsupported.error().variant(), E::Variant::AttributesToBuffer);
    EXPECT_FALSE(unsupported.error().error_cause());
}

TEST(KeyGenerationReplies, LengthsCodesAndHandleOrder) {
    // The reply is exactly 24 bytes: a 16-byte header and an 8-byte handle. One byte less or more
    // is refused, and so is an empty payload.
    for (std::size_t size : {std::size_t{0}, std::size_t{23}, std::size_t{25}}) {
        // A successful reply is cut or stretched to the size under test, so its length is the only
        // thing wrong with it.
        Bytes payload = handle_reply(0, 9);
        payload.resize(size);
        EXPECT_EQ(
            key_mgmt::process_generate_symmetric_key_response(reply(0, payload)).error().variant(),
            FV::HsmResponseProcessing);
    }
    // All eight bytes of the handle differ, so reading them in another order, or only half of
    // them, would give another number.
    EXPECT_EQ(*key_mgmt::process_generate_symmetric_key_response(
                  reply(0, handle_reply(0, 0x0102030405060708))),
              0x0102030405060708u);
    // Code 183 can arrive in two places: in the header inside the payload, as here, or in the
    // outer reply code, as in the next check. Both must give InvalidLength, and a good handle
    // beside the code must not hide it.
    EXPECT_EQ(key_mgmt::process_generate_symmetric_key_response(reply(0, handle_reply(183, 1)))
                  .error()
                  .variant(),
              FV::InvalidLength);
    EXPECT_EQ(key_mgmt::process_generate_symmetric_key_response(reply(183, handle_reply(0, 1)))
                  .error()
                  .variant(),
              FV::InvalidLength);

    // The reply holds the public handle first, but the parser returns the private one first: 0x11
    // then 0x22 on the wire becomes {0x22, 0x11}. Swapping either side alone would hand callers
    // the wrong half of the pair.
    Bytes pair = response_header(0);
    append_be64(pair, 0x11);  // public
    append_be64(pair, 0x22);  // private
    // Header and handles take 16 + 8 + 8 = 32 bytes. The other 952 bytes are filler that the
    // parser ignores, although the total length must be right.
    pair.resize(984, 0xEE);
    EXPECT_EQ(*key_mgmt::process_generate_key_pair_response(reply(0, pair)),
              (std::pair<std::uint64_t, std::uint64_t>{0x22, 0x11}));
    // Both handles are still present at these sizes. The reply is refused only because its length
    // is not exactly 984.
    for (std::size_t size : {std::size_t{983}, std::size_t{985}}) {
        Bytes wrong = pair;
        wrong.resize(size);
        EXPECT_EQ(key_mgmt::process_generate_key_pair_response(reply(0, wrong)).error().variant(),
                  FV::HsmResponseProcessing);
    }
}

TEST(KeyPairGeneration, BuildersByKeyTypeAndSharedTemplates) {
    using E = key_mgmt::CreateGenerateKeyPairRequestError;
    // A symmetric key type is turned away before any template matters, as the empty attribute
    // lists show. The message uses the name of the type, where the symmetric builder uses its
    // number.
    auto aes = key_mgmt::create_generate_key_pair_request(kSession, KeyType::Aes, {}, {}, {}, {},
                                                          std::nullopt);
    EXPECT_EQ(aes.error().variant(), E::Variant::UnsupportedKeyType);
    EXPECT_EQ(aes.error().message(), "Unsupported Key Type Aes");

    const std::vector<Attribute> pub = {Attribute(Kind::ObjectClass, ObjectClass::PublicKey),
                                        Attribute(Kind::KeyType, KeyType::Rsa),
                                        Attribute::number(Kind::ModulusBits, 2048)};
    const std::vector<Attribute> priv = {Attribute(Kind::ObjectClass, ObjectClass::PrivateKey),
                                         Attribute(Kind::KeyType, KeyType::Rsa)};
    // One user list serves the whole pair: both templates below are built with it, so the two
    // halves are shared with the same users.
    const std::vector<std::uint16_t> users = {5, 6};
    auto request = key_mgmt::create_generate_key_pair_request(kSession, KeyType::Rsa, pub, {}, priv,
                                                              {}, users);
    ASSERT_TRUE(request) << request.error().message();
    // The expected templates come from get_template_buffer, so this test proves which templates
    // are passed and in what order. Their bytes are checked by the template tests.
    auto pub_template = *key_mgmt::template_::get_template_buffer(pub, users);
    auto priv_template = *key_mgmt::template_::get_template_buffer(priv, users);
    // The room for the reply equals the 984 bytes that process_generate_key_pair_response insists
    // on.
    std::uint8_t out[984];
    std::uint32_t out_length = sizeof(out);
    // Key type 0 is Rsa. The public template goes before the private one, each with its own
    // length, and swapping them would give each half the other's attributes.
    EXPECT_EQ(request->payload(), builder_body([&](auto* c) {
                  return orvo_api_sys::Vdr2GenerateKeyPairPkcs(
                      kSession, 0, static_cast<std::uint32_t>(pub_template.size()),
                      pub_template.data(), static_cast<std::uint32_t>(priv_template.size()),
                      priv_template.data(), out, &out_length, c);
              }));
    EXPECT_EQ(request->header().opcode, 0x19);
}

// ---- wrap, unwrap and padding ------------------------------------------------------------------

TEST(WrapKey, InitialValueLengthsAndBody) {
    using wrap_key::KeyWrapMechanism;
    // Key 4 does the wrapping and 0x55 is the key being wrapped. Only mechanism and initial value
    // vary, and 8192 is the room offered for the wrapped blob.
    const auto make = [](KeyWrapMechanism m, std::optional<Bytes> iv) {
        return wrap_key::create_wrap_key_request(kSession, 4, 0x55, m, std::nullopt, 8192,
                                                 std::move(iv), false);
    };
    // The length of the initial value is checked against the mechanism. AesNoPad refuses 16 bytes,
    // and RsaOaep refuses 8, the length that AesPkcsPad accepts further down.
    EXPECT_EQ(make(KeyWrapMechanism::AesNoPad, Bytes(16)).error().message(),
              "IV provided is an invalid size (16 bytes) for this mechanism.");
    EXPECT_EQ(make(KeyWrapMechanism::RsaOaep, Bytes(8)).error().message(),
              "IV provided is an invalid size (8 bytes) for this mechanism.");
    // Leaving the initial value out is allowed for both mechanisms, so the length check applies
    // only to a value that was given.
    EXPECT_TRUE(make(KeyWrapMechanism::AesNoPad, std::nullopt));
    EXPECT_TRUE(make(KeyWrapMechanism::RsaOaep, std::nullopt));

    auto request = wrap_key::create_wrap_key_request(
        kSession, 4, 0x55, KeyWrapMechanism::AesPkcsPad, kestrion_core::HashAlgorithm::Sha256, 8192,
        Bytes(8, 0xA6), false);
    ASSERT_TRUE(request);
    const Bytes iv(8, 0xA6);
    Bytes out(8192);
    std::uint32_t out_length = 8192;
    // AesPkcsPad goes out as mechanism 0x1092 and Sha256 as hash number 3. The eight bytes of 0xA6
    // must reach the builder as the caller gave them.
    EXPECT_EQ(request->payload(), builder_body([&](auto* c) {
                  return orvo_api_sys::Vdr2WrapKey5(kSession, 4, 0x55, iv.data(), 0x1092, 3,
                                                    out.data(), &out_length, 1, c);
              }));
}

TEST(WrapKey, Replies) {
    // A 16-byte header and a 4-byte length make 20 bytes, so 19 is one too few to read the length
    // at all.
    Bytes short_reply = response_header(0);
    short_reply.resize(19);
    EXPECT_EQ(wrap_key::process_wrap_key_response_blob(reply(0, short_reply)).error().variant(),
              FV::HsmResponseProcessing);
    // A declared length of 0 is a success with an empty blob, not an error.
    Bytes empty = response_header(0);
    append_be32(empty, 0);
    EXPECT_TRUE(wrap_key::process_wrap_key_response_blob(reply(0, empty))->empty());
    // 40 bytes are declared but 48 follow. The counting values show which are returned: bytes 20
    // to 59 of the payload, that is 0 to 39, while the last eight are dropped.
    Bytes forty = response_header(0);
    append_be32(forty, 40);
    for (int i = 0; i < 48; ++i) {
        forty.push_back(static_cast<std::uint8_t>(i));
    }
    auto wrapped = wrap_key::process_wrap_key_response_blob(reply(0, forty));
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(*wrapped, Bytes(forty.begin() + 20, forty.begin() + 60));
    // 39 bytes follow where 40 are declared. Extra bytes are ignored, but a missing one makes the
    // reply invalid, so no shortened blob is returned.
    Bytes missing = response_header(0);
    append_be32(missing, 40);
    missing.resize(20 + 39);
    EXPECT_EQ(wrap_key::process_wrap_key_response_blob(reply(0, missing)).error().variant(),
              FV::HsmResponseProcessing);
}

TEST(UnwrapKey, AesFormsSendTheirMechanismAndInitialValue) {
    const Bytes wrapped(24, 0x5A);
    const std::vector<Attribute> attributes = {Attribute(Kind::ObjectClass, ObjectClass::SecretKey),
                                               Attribute(Kind::KeyType, KeyType::Aes)};
    // Key 9 does the unwrapping and the initial value is passed as the number 0. For the expected
    // body it becomes eight zero bytes with a stated length of 8, not a null pointer.
    auto request = aes_wrap_unwrap::AesZeroPaddingUnwrapKey::create_request(
        kSession, wrapped, 9, 0, attributes, {}, std::nullopt);
    ASSERT_TRUE(request) << request.error().message();
    // The vendor call needs the number of records beside the template bytes, so the form that
    // returns both buffer and count is used here.
    auto template_ =
        *key_mgmt::template_::from_attributes_to_template(attributes, {}, std::nullopt);
    const Bytes zero_iv(8, 0);
    std::uint64_t handle = 0;
    // Zero padding goes out as mechanism 0x1091. 0xFFFFFFFF fills the hash argument, since the AES
    // forms have no hash.
    EXPECT_EQ(request->payload(), builder_body([&](auto* c) {
                  return orvo_api_sys::Vdr2UnWrapWithTemplate2(
                      kSession, wrapped.data(), 24, 9, zero_iv.data(), 8, 0x1091, 0xFFFFFFFF,
                      template_.buffer.data(), static_cast<std::uint32_t>(template_.buffer.size()),
                      static_cast<std::uint32_t>(template_.count), &handle, c);
              }));
    // The 64-bit initial value goes in memory order.
    auto pkcs = aes_wrap_unwrap::AesPkcs5PaddingUnwrapKey::create_request(
        kSession, wrapped, 9, 0x0102030405060708, attributes, {}, std::nullopt);
    ASSERT_TRUE(pkcs);
    // 0x0102030405060708 must show up as 8, 7, 6 and so on down to 1. That is its memory order on
    // a little-endian machine, so this check holds only there.
    const Bytes le = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_NE(std::search(pkcs->payload().begin(), pkcs->payload().end(), le.begin(), le.end()),
              pkcs->payload().end());
    // The zero-padding form refuses a non-zero initial value (builder's refusal, boxed).
    auto refused = aes_wrap_unwrap::AesZeroPaddingUnwrapKey::create_request(
        kSession, wrapped, 9, 1, attributes, {}, std::nullopt);
    EXPECT_EQ(refused.error().variant(),
              key_mgmt::unwrap::CreateUnwrapKeyRequestError::Variant::Internal);

    // Same rule as for generated keys: the reply must be exactly 24 bytes. The third argument of
    // handle_reply sets the size, and the handle in it would otherwise be good.
    for (std::size_t size : {std::size_t{23}, std::size_t{25}}) {
        EXPECT_EQ(
            key_mgmt::unwrap_key::process_unwrap_key_response(reply(0, handle_reply(0, 7, size)))
                .error()
                .variant(),
            FV::HsmResponseProcessing);
    }
    EXPECT_EQ(
        *aes_wrap_unwrap::AesNoPaddingUnwrapKey::process_response(reply(0, handle_reply(0, 7))),
        7u);
}

TEST(UnwrapKey, RsaFormsSendTheirMechanismAndHash) {
    const Bytes wrapped(256, 0x3C);
    const std::vector<Attribute> attributes = {Attribute(Kind::ObjectClass, ObjectClass::SecretKey),
                                               Attribute(Kind::KeyType, KeyType::Aes)};
    auto template_ =
        *key_mgmt::template_::from_attributes_to_template(attributes, {}, std::nullopt);
    // The RSA forms differ only in mechanism and hash. All of them pass a null initial value of
    // length 0, the 256-byte blob and unwrapping key 11.
    const auto expected = [&](std::uint32_t mechanism, std::uint32_t hash) {
        std::uint64_t handle = 0;
        return builder_body([&](auto* c) {
            return orvo_api_sys::Vdr2UnWrapWithTemplate2(
                kSession, wrapped.data(), 256, 11, nullptr, 0, mechanism, hash,
                template_.buffer.data(), static_cast<std::uint32_t>(template_.buffer.size()),
                static_cast<std::uint32_t>(template_.count), &handle, c);
        });
    };
    // PKCS#1 v1.5: mechanism 1 and no hash; OAEP 9 and RSA-AES 0x1054 with the HSM hash number.
    auto pkcs = rsa::rsa_pkcs::wrap_unwrap::RsaPkcsUnwrapKey::create_request(
        kSession, wrapped, 11, attributes, {}, std::nullopt);
    ASSERT_TRUE(pkcs) << pkcs.error().message();
    EXPECT_EQ(pkcs->payload(), expected(1, 0xFFFFFFFF));
    // The hash is given by name and must arrive as its HSM number: Sha256 as 3 here and Sha1 as 2
    // in the RSA-AES case below. Two different hashes are used so that a fixed number could not
    // pass both.
    auto oaep = rsa::rsa_pkcs_oaep::wrap_unwrap::RsaPkcsOaepUnwrapKey::create_request(
        kSession, wrapped, 11, attributes, {}, std::nullopt, kestrion_core::HashAlgorithm::Sha256);
    ASSERT_TRUE(oaep) << oaep.error().message();
    EXPECT_EQ(oaep->payload(), expected(9, 3));
    auto rsa_aes = rsa::rsa_aes::wrap_unwrap::RsaAesUnwrapKey::create_request(
        kSession, wrapped, 11, attributes, {}, std::nullopt, kestrion_core::HashAlgorithm::Sha1);
    ASSERT_TRUE(rsa_aes) << rsa_aes.error().message();
    EXPECT_EQ(rsa_aes->payload(), expected(0x1054, 2));
    EXPECT_EQ(*rsa::rsa_pkcs_oaep::wrap_unwrap::RsaPkcsOaepUnwrapKey::process_response(
                  reply(0, handle_reply(0, 0x20001))),
              0x20001u);
}

TEST(Pkcs5Padding, PadAndUnpad) {
    using key_mgmt::pkcs5_padding::add_pkcs5_padding_to_secret;
    using key_mgmt::pkcs5_padding::remove_pkcs5_padding_from_secret;
    using V = key_mgmt::pkcs5_padding::Pkcs5UnpaddingError::Variant;
    const auto secret = [](Bytes b) { return SecretVec::from(std::move(b)); };
    // Copies the secret into an ordinary vector so that it can be compared and printed on failure.
    // That is fine for test bytes but gives up the protection of SecretVec.
    const auto span_bytes = [](const SecretVec& s) {
        return Bytes(s.inner_secret().begin(), s.inner_secret().end());
    };
    // Padding is added even to empty input: a whole block of eight bytes, each holding 8.
    EXPECT_EQ(span_bytes(add_pkcs5_padding_to_secret(secret({}))), Bytes(8, 8));
    // Seven bytes need one byte of padding with the value 1, which looks just like the data here.
    // Only the last byte tells how many to remove.
    EXPECT_EQ(span_bytes(add_pkcs5_padding_to_secret(secret(Bytes(7, 1)))),
              (Bytes{1, 1, 1, 1, 1, 1, 1, 1}));
    // Input that already fills a block gets a whole block more, so 8 becomes 16. Without it, the
    // last data byte would be taken for a padding count.
    EXPECT_EQ(add_pkcs5_padding_to_secret(secret(Bytes(8, 1))).size(), 16u);

    // Eight data bytes and a full padding block: unpadding removes the whole second block and
    // leaves exactly the first.
    Bytes full(8, 0x42);
    full.insert(full.end(), 8, 8);
    EXPECT_EQ(span_bytes(*remove_pkcs5_padding_from_secret(secret(full))), Bytes(8, 0x42));
    // The last byte says the padding is 3 long, so bytes 13, 14 and 15 must all be 3, but byte 13
    // is 7. The message counts from the end, starting at 0: byte 15 is 0, byte 14 is 1 and byte 13
    // is 2.
    Bytes bad(16, 0x42);
    bad[13] = 7;
    bad[14] = 3;
    bad[15] = 3;
    auto wrong = remove_pkcs5_padding_from_secret(secret(bad));
    EXPECT_EQ(wrong.error().message(),
              "Expected all padding bytes to be 3. But the byte at 2 was not.");
    // The padding count must lie between 1 and 8. 0 and 9 are the nearest values outside, and both
    // are refused before the other padding bytes matter.
    for (std::uint8_t last : {std::uint8_t{0}, std::uint8_t{9}}) {
        Bytes b(16, 0);
        b[15] = last;
        EXPECT_EQ(remove_pkcs5_padding_from_secret(secret(b)).error().variant(), V::InvalidPadSize);
    }
    // Twelve bytes of 4 end in what looks like correct padding, so this shows that the length is
    // checked first. Empty input fails the same check, because valid padded data is never empty.
    EXPECT_EQ(remove_pkcs5_padding_from_secret(secret(Bytes(12, 4))).error().message(),
              "Expected data length to be a non-zero multiple of eight, but was 12.");
    EXPECT_EQ(remove_pkcs5_padding_from_secret(secret({})).error().variant(), V::InvalidLength);
}

// ---- import and export --------------------------------------------------------------------------

TEST(ImportStepOne, PaddedKeyTravelsOnlyInTheSecretRequest) {
    using key_mgmt::import::EncryptPlaintextKeyForImportRequest;
    // 0x3C is 60 in decimal, which is what the check on the debug text below looks for.
    const Bytes key(8, 0x3C);
    auto request =
        EncryptPlaintextKeyForImportRequest::create_request(kSession, SecretVec::from(Bytes(key)));
    ASSERT_TRUE(request) << request.error().message();
    // The request pads the key itself before calling the vendor builder, so the builder must be
    // given 16 bytes: eight of key and eight of padding.
    Bytes padded = key;
    padded.insert(padded.end(), 8, 8);
    // AES key wrap adds eight bytes to its input, so 16 padded bytes need room for 24.
    Bytes out(24);
    std::uint32_t out_length = 24;
    // Wrapping key 4 and mechanism 0x1092 are fixed by the request, not chosen by the caller. The
    // initial value is passed as a number here, not as a pointer to eight bytes.
    const Bytes body = builder_body([&](auto* c) {
        return orvo_api_sys::Vdr2AesWrapUnwrapBufferCommon(kSession, 4, padded.data(), 16,
                                                           0xA6A6A6A6A6A6A6A6, out.data(),
                                                           &out_length, 1, 0x1092, c);
    });
    const auto payload = request->payload_slice();
    EXPECT_EQ(Bytes(payload.begin(), payload.end()), body);
    EXPECT_EQ(request->header().opcode, 0xE3);
    // A dump of the payload as a byte list would contain "60, 60". Its absence shows that the
    // debug text does not print the plaintext key that way.
    EXPECT_EQ(request->debug().find("60, 60"), std::string::npos);
    // 7 bytes are padded to 8; over 8192 padded bytes the builder refuses.
    auto seven =
        EncryptPlaintextKeyForImportRequest::create_request(kSession, SecretVec::from(Bytes(7, 1)));
    ASSERT_TRUE(seven);
    // The body is 112 bytes of fixed fields followed by the padded key, 8 bytes in this case.
    EXPECT_EQ(seven->payload_slice().size(), 8u + 112u);
    // The key itself is exactly 8192 bytes, but padding makes it 8200. The limit therefore applies
    // after padding, and a key of 8192 bytes is already too long.
    auto too_long = EncryptPlaintextKeyForImportRequest::create_request(
        kSession, SecretVec::from(Bytes(8192, 1)));
    EXPECT_EQ(too_long.error().variant(),
              key_mgmt::import::EncryptPlaintextKeyForImportRequestError::Variant::FfiUnhandledRc);
}

TEST(ImportStepOne, Replies) {
    using key_mgmt::import::EncryptPlaintextKeyForImportRequest;
    using V = key_mgmt::import::ProcessEncryptPlaintextKeyResponseError::Variant;
    // The last argument of response_header is the data length, 4 here. Six bytes follow, and the
    // two 9s beyond the declared length must not be returned.
    Bytes ok = response_header(0, 0, 0, 4);
    ok.insert(ok.end(), {1, 2, 3, 4, 9, 9});
    EXPECT_EQ(*EncryptPlaintextKeyForImportRequest::process_response(reply(0, ok)),
              (Bytes{1, 2, 3, 4}));
    // The payload is 30 bytes, so 14 follow the header, while 40 are declared. The expected
    // minimum in the message includes the header: 16 + 40 = 56.
    Bytes missing = response_header(0, 0, 0, 40);
    missing.resize(30);
    auto short_data = EncryptPlaintextKeyForImportRequest::process_response(reply(0, missing));
    EXPECT_EQ(
        short_data.error().message(),
        "Payload is missing the encrypt response payload. Payload length: 30, expected min: 56");
    // One byte short of the 16-byte header, which has its own error, apart from the one for
    // missing data.
    Bytes fifteen(15);
    EXPECT_EQ(
        EncryptPlaintextKeyForImportRequest::process_response(reply(0, fifteen)).error().variant(),
        V::PayloadMissingResponseHeader);
    // The outer reply code is 0 and only the header inside the payload holds 183, so the parser
    // must look at both.
    EXPECT_EQ(EncryptPlaintextKeyForImportRequest::process_response(reply(0, response_header(183)))
                  .error()
                  .variant(),
              V::FirmwareError);
}

TEST(ImportStepTwo, TemplateAndReplies) {
    using key_mgmt::import::ImportEncryptedKey;
    using E = key_mgmt::import::ImportEncryptedKeyRequestError;
    const Bytes wrapped(24, 0x77);
    const std::vector<Attribute> attributes = {
        Attribute(Kind::ObjectClass, ObjectClass::PrivateKey),
        Attribute(Kind::KeyType, KeyType::Rsa),
        Attribute(Kind::PublicExponent, kestrion_core::BigEndianUnsignedBigInteger(65537U))};
    // In this import template the exponent is binary. Templates from get_template_buffer write it
    // as the decimal text "65537" instead, so the two encodings must not be mixed up.
    auto request = ImportEncryptedKey::create_request_for_rsa_private_key_with_no_crt_components(
        kSession, wrapped, attributes, {});
    ASSERT_TRUE(request) << request.error().message();
    // Class, key type "0", the exponent as four bytes big-endian under 0x122, then access "1".
    const Bytes template_ = {0, 0,    0, 0, 0, 0, 0, 1, '3', 0, 0, 1, 0, 0,    0, 0, 1, '0', 0,  0,
                             1, 0x22, 0, 0, 0, 4, 0, 1, 0,   1, 0, 0, 1, 0x71, 0, 0, 0, 1,   '1'};
    const Bytes iv(8, 0xA6);
    std::uint64_t handle = 0;
    // The count of 4 includes the access record, which is added after the three attributes the
    // caller gave. A count of 3 would not match the 39 bytes of template.
    EXPECT_EQ(request->payload(), builder_body([&](auto* c) {
                  return orvo_api_sys::Vdr2ImportKeyPkcs(
                      kSession, 2, wrapped.data(), 24, iv.data(), 0x1092,
                      static_cast<std::uint32_t>(template_.size()), template_.data(), 4, &handle,
                      nullptr, nullptr, c);
              }));
    // Symmetric imports need a key type too. A size alone does not tell the HSM what kind of key
    // the wrapped bytes hold.
    EXPECT_EQ(ImportEncryptedKey::create_request_for_symmetric_keys(
                  kSession, wrapped, {Attribute::number(Kind::Size, 32)}, {})
                  .error()
                  .variant(),
              E::Variant::KeyTypeNotSpecified);

    using RV = key_mgmt::import::ImportEncryptedKeyResponseError::Variant;
    EXPECT_EQ(*ImportEncryptedKey::process_response(reply(0, handle_reply(0, 0x99))), 0x99u);
    // Here the two wrong lengths have different errors: 23 bytes count as a missing header, 25 as
    // failed processing. The generation parser gives one code for both.
    EXPECT_EQ(
        ImportEncryptedKey::process_response(reply(0, handle_reply(0, 1, 23))).error().variant(),
        RV::PayloadMissingResponseHeader);
    EXPECT_EQ(
        ImportEncryptedKey::process_response(reply(0, handle_reply(0, 1, 25))).error().variant(),
        RV::ResponseProcessingFailed);
    EXPECT_EQ(
        ImportEncryptedKey::process_response(reply(0, handle_reply(129, 1))).error().variant(),
        RV::FirmwareError);
}

TEST(ImportPublicKey, KeyTypesAndBody) {
    using key_mgmt::import::ImportPublicKey;
    // A key type without a public half is refused from the attributes alone, whatever the key
    // bytes are.
    auto aes = ImportPublicKey::create_request(kSession, Bytes(4, 1),
                                               {Attribute(Kind::KeyType, KeyType::Aes)}, {});
    EXPECT_EQ(aes.error().variant(),
              key_mgmt::import::ImportPublicKeyRequestError::Variant::InvalidKeyType);
    const std::vector<Attribute> attributes = {Attribute(Kind::ObjectClass, ObjectClass::PublicKey),
                                               Attribute(Kind::KeyType, KeyType::Rsa)};
    // Forty bytes of filler, not a real encoded key. The request is still built, so a malformed
    // key is not noticed at this step.
    const Bytes der(40, 0x30);
    auto request = ImportPublicKey::create_request(kSession, der, attributes, {});
    ASSERT_TRUE(request);
    auto template_ = *key_mgmt::template_::get_template_buffer(attributes, std::nullopt);
    std::uint64_t handle = 0;
    // The public key is sent as it is, without wrapping or initial value, followed by the template
    // and its length.
    EXPECT_EQ(request->payload(), builder_body([&](auto* c) {
                  return orvo_api_sys::Vdr2CreatePublicKeyPkcs(
                      kSession, der.data(), 40, static_cast<std::uint32_t>(template_.size()),
                      template_.data(), &handle, nullptr, nullptr, c);
              }));
    // The 16-byte header is present in these 23 bytes, but the message still speaks of a missing
    // header, because the check covers header and handle together, 24 bytes.
    EXPECT_EQ(ImportPublicKey::process_response(reply(0, handle_reply(0, 1, 23))).error().message(),
              "Payload is missing the response header. Payload length: 23");
}

// Builds the kind of response that the export parser takes, with its payload owned by a SecretVec.
// The other fields keep their defaults, so a failure code in these tests has to come from the
// header inside the payload.
common::SecretHsmResponse secret_reply(Bytes payload) {
    common::SecretHsmResponse response;
    response.payload = SecretVec::from(std::move(payload));
    return response;
}

TEST(PrivateKeyExport, StepsAndReplies) {
    namespace ex = key_mgmt::export_;
    using V = ex::UnwrapPrivateKeyForExportResponseError::Variant;
    // The caller names only the key to export, 0x1234. Wrapping key 4, the initial value of eight
    // 0xA6 bytes and mechanism 0x1092 are filled in, and they match the import step, while the
    // hash argument is 0xFFFFFFFF for none.
    auto wrap = ex::create_wrap_private_key_for_export_request(kSession, 0x1234);
    ASSERT_TRUE(wrap);
    const Bytes iv(8, 0xA6);
    Bytes out(8192);
    std::uint32_t out_length = 8192;
    EXPECT_EQ(wrap->payload(), builder_body([&](auto* c) {
                  return orvo_api_sys::Vdr2WrapKey5(kSession, 4, 0x1234, iv.data(), 0x1092,
                                                    0xFFFFFFFF, out.data(), &out_length, 1, c);
              }));
    // The second step turns the wrapped blob back into plaintext. 24 bytes is what wrapping 16
    // padded bytes gives, and the opcode is the one the import encryption uses.
    auto unwrap = ex::UnwrapPrivateKeyForExport::create_request(Bytes(24, 1), kSession);
    ASSERT_TRUE(unwrap);
    EXPECT_EQ(unwrap->header().opcode, 0xE3);
    // Three lengths the builder refuses: nothing at all, 12, which is not a multiple of eight, and
    // 8200, which is one but exceeds the 8192 bytes used for wrapped keys.
    for (std::size_t size : {std::size_t{0}, std::size_t{12}, std::size_t{8200}}) {
        EXPECT_EQ(ex::UnwrapPrivateKeyForExport::create_request(Bytes(size, 1), kSession)
                      .error()
                      .variant(),
                  ex::UnwrapPrivateKeyForExportRequestError::Variant::FfiUnhandledRc);
    }

    // The HSM returns the key still padded: eight key bytes and eight bytes of 8. The parser
    // removes the padding, so the caller gets eight bytes back.
    Bytes ok = response_header(0, 0, 0, 16);
    ok.insert(ok.end(), 8, 0x11);
    ok.insert(ok.end(), 8, 8);
    auto key = ex::process_unwrap_private_key_for_export_response(secret_reply(ok));
    ASSERT_TRUE(key);
    EXPECT_EQ(Bytes(key->inner_secret().begin(), key->inner_secret().end()), Bytes(8, 0x11));
    // The reply itself is sound, with 12 bytes declared and 12 carried, so the failure comes from
    // unpadding. It is reported as Internal with the text of the unpadding error kept.
    Bytes twelve = response_header(0, 0, 0, 12);
    twelve.insert(twelve.end(), 12, 4);
    auto bad = ex::process_unwrap_private_key_for_export_response(secret_reply(twelve));
    EXPECT_EQ(bad.error().variant(), V::Internal);
    EXPECT_EQ(bad.error().message(),
              "Expected data length to be a non-zero multiple of eight, but was 12.");
    EXPECT_EQ(ex::process_unwrap_private_key_for_export_response(secret_reply(Bytes(15)))
                  .error()
                  .message(),
              "Payload is missing the encrypt response header. Payload length: 15");
    // The header reports failure 129 together with a length that cannot be met. The code must be
    // looked at before the length, or the caller would get a length error and lose the real
    // reason.
    Bytes failed = response_header(129, 0, 0, 0xFFFFFFFF);
    EXPECT_EQ(
        ex::process_unwrap_private_key_for_export_response(secret_reply(failed)).error().variant(),
        V::Firmware);
}

// ---- AES-GCM -----------------------------------------------------------------------------------

TEST(AesGcmWrap, Replies) {
    using aes_gcm_wrap_unwrap::process_aes_gcm_wrap_response_blob;
    // The fixed part is 52 bytes: 16 of header, 4 of length, a 16-byte IV block and a 16-byte tag.
    // 51 is one short of it.
    Bytes short_reply(51);
    EXPECT_EQ(process_aes_gcm_wrap_response_blob(reply(0, short_reply), 16).error().variant(),
              FV::HsmResponseProcessing);
    // The length field counts only the ciphertext, 32 bytes here, not the IV block or the tag
    // before it. Each part gets its own range of values so that a wrong offset shows.
    Bytes ok = response_header(0);
    append_be32(ok, 32);
    for (int i = 0; i < 16; ++i) ok.push_back(static_cast<std::uint8_t>(0xA0 + i));  // IV block
    for (int i = 0; i < 16; ++i) ok.push_back(static_cast<std::uint8_t>(0xB0 + i));  // tag
    for (int i = 0; i < 32; ++i) ok.push_back(static_cast<std::uint8_t>(i));         // ciphertext
    auto wrapped = process_aes_gcm_wrap_response_blob(reply(0, ok), 16);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->iv[0], 0xA0);
    // The IV starts at byte 20 of the payload, so its twelfth byte is 0xA0 + 11 = 0xAB.
    EXPECT_EQ(wrapped->iv[11], 0xAB);
    // On the wire the tag, bytes 36 to 51, comes before the ciphertext, which starts at 52. The
    // returned key has them the other way round, ciphertext then tag, which is the order the
    // unwrap request expects.
    Bytes expected(ok.begin() + 52, ok.end());
    expected.insert(expected.end(), ok.begin() + 36, ok.begin() + 52);
    EXPECT_EQ(wrapped->wrapped_key, expected);
    // The reply has room for a 16-byte tag whatever length was asked for. With 12, only the first
    // 12 tag bytes are kept, so the result is four bytes shorter at its end.
    auto twelve = process_aes_gcm_wrap_response_blob(reply(0, ok), 12);
    EXPECT_EQ(twelve->wrapped_key, Bytes(expected.begin(), expected.end() - 4));
    // With one byte gone, 31 of the 32 declared ciphertext bytes are left, and the reply is
    // refused.
    Bytes missing = ok;
    missing.pop_back();
    EXPECT_EQ(process_aes_gcm_wrap_response_blob(reply(0, missing), 16).error().variant(),
              FV::HsmResponseProcessing);
}

TEST(AesGcmUnwrap, LengthsTagBlockAndShareCount) {
    using aes_gcm_wrap_unwrap::create_aes_gcm_unwrap_key_request;
    using V = aes_gcm_wrap_unwrap::AesGcmUnwrapRequestError::Variant;
    const std::vector<Attribute> attributes = {Attribute(Kind::ObjectClass, ObjectClass::SecretKey),
                                               Attribute(Kind::KeyType, KeyType::Aes)};
    const std::array<std::uint8_t, 16> iv{1, 2, 3};
    // The tag is the last part of the wrapped key, so 15 bytes cannot even hold the 16-byte tag.
    EXPECT_EQ(
        create_aes_gcm_unwrap_key_request(kSession, Bytes(15), 3, iv, {}, 16, attributes, {}, {})
            .error()
            .variant(),
        V::InvalidWrappedKeyLength);
    // 16 bytes are all tag and leave no ciphertext. That passes the length check, and it is the
    // vendor builder that refuses the empty key.
    EXPECT_EQ(
        create_aes_gcm_unwrap_key_request(kSession, Bytes(16), 3, iv, {}, 16, attributes, {}, {})
            .error()
            .variant(),
        V::FfiUnhandledRc);
    // 40 bytes would be enough for a 17-byte tag, so the tag length itself is at fault: it may not
    // exceed the 16-byte tag block.
    EXPECT_EQ(
        create_aes_gcm_unwrap_key_request(kSession, Bytes(40), 3, iv, {}, 17, attributes, {}, {})
            .error()
            .message(),
        "Invalid tag length. Reason: Expect tag length to be at maximum of 16 bytes, but got "
        "17 bytes");

    // 20 bytes of ciphertext followed by a 12-byte tag, 0xC0 to 0xCB, the layout that
    // process_aes_gcm_wrap_response_blob returns.
    Bytes wrapped(20, 0x44);
    for (int i = 0; i < 12; ++i) wrapped.push_back(static_cast<std::uint8_t>(0xC0 + i));
    const Bytes aad = {9, 9};
    const auto expected_body = [&](const std::optional<std::vector<std::uint16_t>>& users) {
        auto template_ = *key_mgmt::template_::from_attributes_to_template(attributes, {}, users);
        // The tag is cut off the end and put into a 16-byte block. The last four bytes stay zero,
        // and tag_length tells the builder that only 12 count.
        std::array<std::uint8_t, 16> tag{};
        std::copy(wrapped.begin() + 20, wrapped.end(), tag.begin());
        std::array<std::uint8_t, 16> iv_copy = iv;
        orvo_api_sys::extendedArgs args;
        args.aad = aad.data();
        args.aad_length = 2;
        args.iv = iv_copy.data();
        args.tag = tag.data();
        args.iv_length = 16;
        args.tag_length = 12;
        args.count = -1;
        std::uint64_t handle = 0;
        // The ciphertext length is 20, without the tag. When users are given, the number of
        // records sent is one higher than the count reported for the template, so the two body
        // comparisons below check both cases.
        return builder_body([&](auto* c) {
            return orvo_api_sys::Vdr2UnwrapWithTemplateExtended(
                kSession, 1, 0x1087, wrapped.data(), 20, template_.buffer.data(),
                static_cast<std::uint32_t>(template_.buffer.size()),
                static_cast<std::uint32_t>(template_.count + (users ? 1 : 0)), 3, &handle, nullptr,
                nullptr, &args, c);
        });
    };
    auto plain = create_aes_gcm_unwrap_key_request(kSession, wrapped, 3, iv, aad, 12, attributes,
                                                   {}, std::nullopt);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->payload(), expected_body(std::nullopt));
    const std::vector<std::uint16_t> users = {3};
    auto shared =
        create_aes_gcm_unwrap_key_request(kSession, wrapped, 3, iv, aad, 12, attributes, {}, users);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->payload(), expected_body(users));
}

TEST(AesGcmWrap, RequestBody) {
    const Bytes aad = {1, 2, 3};
    // No IV is given, and the body must then match one built from sixteen zero bytes. The IV
    // really used comes back in the reply, where the response parser picks it up.
    auto request =
        aes_gcm_wrap_unwrap::create_aes_gcm_wrap_key_request(kSession, 3, 0x44, 8192, {}, aad);
    ASSERT_TRUE(request) << request.error().message();
    std::array<std::uint8_t, 16> iv{};
    // No tag exists yet when wrapping, so a full block of zeros is passed with a length of 16.
    std::array<std::uint8_t, 16> tag{};
    orvo_api_sys::extendedArgs args;
    args.aad = aad.data();
    args.aad_length = 3;
    args.iv = iv.data();
    args.tag = tag.data();
    args.iv_length = 16;
    args.tag_length = 16;
    args.count = -1;
    Bytes out(8192);
    std::uint32_t out_length = 8192;
    EXPECT_EQ(request->payload(), builder_body([&](auto* c) {
                  return orvo_api_sys::Vdr2WrapWithTemplateExtended(
                      kSession, 1, 0x1087, 3, 0x44, out.data(), &out_length, &args, c);
              }));
}

}  // namespace
}  // namespace orvo_marshaling
