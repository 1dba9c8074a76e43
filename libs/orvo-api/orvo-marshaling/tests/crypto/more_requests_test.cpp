// Raw RSA, RSA-OAEP, AES-CTR and AES-GCM, Triple-DES, ML-DSA, CMAC and HMAC requests: the wire
// form of every builder, the limits checked before it runs, and every answer reader's outcomes.
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/aes_encrypt_decrypt/aes_ctr_gcm.hpp>
#include <orvo_marshaling/cmac/sign_verify.hpp>
#include <orvo_marshaling/des3_encrypt_decrypt/des3.hpp>
#include <orvo_marshaling/hmac/hmac.hpp>
#include <orvo_marshaling/mldsa/sign_verify.hpp>
#include <orvo_marshaling/rsa/rsa_no_padding.hpp>
#include <orvo_marshaling/rsa/rsa_pkcs_oaep.hpp>

#include "crypto_test_util.hpp"

namespace orvo_marshaling {
namespace {

using namespace crypto_test;
using FV = errors::FirmwareError::Variant;
using kestrion_core::HashAlgorithm;

// Sent as plain integers to builders that disagree on the order: raw RSA, ML-DSA, CMAC and HMAC
// take session then key, while OAEP, AES and Triple-DES take key then session. Check the order
// when copying a call between tests.
constexpr std::uint32_t kSession = 7;
// Eight different bytes, so a reversed or shifted key handle cannot match the expected wire bytes
// by chance.
constexpr std::uint64_t kKey = 0x0102030405060708ULL;
// The handle as the requests carry it, most significant byte first. It is written out by hand
// rather than computed from kKey, so the builders' byte order is checked against an independent
// value.
const Bytes kKeyBytes = hex("0102030405060708");
// Expected where a payload of 65535 bytes passes the conversion to u16 but is then refused with a
// return code. A payload of 65536 bytes fails earlier, with a conversion text instead.
const std::string kCode188 = "Unhandled return code received from orvo_api. Code: 40000188.";

// Reads the message only when the result holds an error, because calling error() on an expected
// that holds a value is undefined. A request that was built by mistake yields "<built>", which
// matches no expected text and makes the failure readable.
template <class R>
std::string error_text(const R& result) {
    return result ? std::string("<built>") : result.error().message();
}

// ---- raw RSA and OAEP ------------------------------------------------------------------------

TEST(RawRsaRequests, KeyFlagPicksTheOpcodeAndTheOutputIsTheModulus) {
    namespace np = rsa::rsa_no_padding;
    // As long as a 2048-bit modulus: 256 bytes. Three of the four builders below receive no output
    // size, and their expected output equals this length.
    const Bytes block(256, 0x33);
    struct Case {
        const char* name;
        std::expected<common::HsmRequest, std::string> request;
        std::uint16_t opcode;
        std::uint16_t output;
    };
    // The builders return different error types, which one table column cannot hold. This turns
    // each error into its message and moves the request out of the lambda's own copy of the
    // result.
    auto ok = [](auto r) -> std::expected<common::HsmRequest, std::string> {
        if (!r) return std::unexpected(r.error().message());
        return std::move(*r);
    };
    // The opcode follows the key, not the operation: both private-key rows expect 0x0804 and both
    // public-key rows 0x0004. The encrypt row passes 384 with a 256-byte block, which proves that
    // its output size comes from the argument and not from the data length.
    const Case cases[] = {
        {"sign",
         ok(np::sign_verify::PrivateKeyRsaNoPaddingEncrypt::create_request(kSession, kKey, block)),
         0x0804, 256},
        {"verify",
         ok(np::sign_verify::PublicKeyRsaNoPaddingDecrypt::create_request(kSession, kKey, block)),
         0x0004, 256},
        {"encrypt",
         ok(np::encrypt_decrypt::PublicKeyRsaNoPaddingEncrypt::create_request(kSession, kKey, block,
                                                                              384)),
         0x0004, 384},
        {"decrypt",
         ok(np::encrypt_decrypt::PrivateKeyRsaNoPaddingDecrypt::create_request(kSession, kKey,
                                                                               block)),
         0x0804, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before wire(), which dereferences the request. The stored message explains a
        // builder's refusal.
        ASSERT_TRUE(c.request.has_value()) << c.request.error();
        Wire w = wire(*c.request);
        EXPECT_EQ(w.opcode, c.opcode);
        EXPECT_EQ(w.cls, 4);
        EXPECT_EQ(w.session, kSession);
        EXPECT_EQ(w.inputs, (std::vector<Bytes>{kKeyBytes, block}));
        EXPECT_EQ(w.outputs, std::vector<std::uint16_t>{c.output});
        // The first parameter word repeats the output size, so the encrypt row expects 384 here as
        // well.
        EXPECT_EQ(w.param1, c.output);
    }
}

// The length limit is what a u16 can hold: 65535 is accepted by the check and 65536 is the first
// size refused. Answers are then read with status 0 for success and 0x119 for a refused key.
TEST(RawRsaRequests, LimitsAndAnswers) {
    namespace np = rsa::rsa_no_padding;
    EXPECT_EQ(error_text(np::encrypt_decrypt::PrivateKeyRsaNoPaddingDecrypt::create_request(
                  kSession, kKey, Bytes(65536, 1))),
              "Ciphertext buffer too large for Rsa NoPadding decrypt request.");
    // Verification with the public key is a raw decrypt, so it reports the same text as the
    // private-key decrypt above.
    EXPECT_EQ(error_text(np::sign_verify::PublicKeyRsaNoPaddingDecrypt::create_request(
                  kSession, kKey, Bytes(65536, 1))),
              "Ciphertext buffer too large for Rsa NoPadding decrypt request.");
    // The data is a valid 256 bytes, so the modulus size is the one value that can cause this
    // refusal.
    EXPECT_EQ(error_text(np::encrypt_decrypt::PublicKeyRsaNoPaddingEncrypt::create_request(
                  kSession, kKey, Bytes(256, 1), 70000)),
              "Modulus size provided: 70000 is too large for Rsa No Padding encrypt request.");
    // The reverse of the previous case: the modulus size is valid and the data is too long, which
    // must give a different variant.
    EXPECT_EQ(np::encrypt_decrypt::PublicKeyRsaNoPaddingEncrypt::create_request(
                  kSession, kKey, Bytes(70000, 1), 256)
                  .error()
                  .variant(),
              np::encrypt_decrypt::CreatePublicKeyRsaNoPaddingEncryptRequestError::Variant::
                  DataBufferTooLarge);
    // 65535 bytes pass the length check (the frame may still refuse them).
    auto longest = np::sign_verify::PrivateKeyRsaNoPaddingEncrypt::create_request(kSession, kKey,
                                                                                  Bytes(65535, 1));
    // Two outcomes pass: a built request, or a refusal for some reason other than the data length.
    // The test therefore fixes the boundary of the length check without fixing the frame's own
    // limit.
    EXPECT_TRUE(longest || longest.error().variant() !=
                               np::sign_verify::CreatePrivateKeyRsaNoPaddingEncryptRequestError::
                                   Variant::DataBufferTooLarge);

    const Bytes result(256, 0x44);
    // Comparing the expected with a plain value is true only when it holds a value and that value
    // is equal, so this line also checks for success.
    EXPECT_EQ(np::sign_verify::PrivateKeyRsaNoPaddingEncrypt::process_response(reply(0, result)),
              result);
    auto refused =
        np::encrypt_decrypt::PrivateKeyRsaNoPaddingDecrypt::process_response(reply(0x119, {}));
    // Stops the test if the answer was accepted, since error() may be read only after a failure.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), FV::KeyNotPermitted);
}

TEST(OaepRequests, HashTravelsInTheParameterWordAndLengthsAreChecked) {
    namespace oaep = rsa::rsa_pkcs_oaep;
    const Bytes data = hex("00112233");
    // Pairs each hash with the code expected on the wire. The codes do not follow digest size,
    // SHA-1 being 2 and SHA-224 being 6, so they have to be listed.
    for (auto [hash, code] : {std::pair{HashAlgorithm::Sha1, 2},
                              {HashAlgorithm::Sha224, 6},
                              {HashAlgorithm::Sha256, 3},
                              {HashAlgorithm::Sha512, 5}}) {
        auto enc = oaep::create_rsa_pkcs_oaep_encryption_request(kKey, kSession, data, hash, 256);
        ASSERT_TRUE(enc.has_value());
        Wire w = wire(*enc);
        EXPECT_EQ(w.opcode, 0x0004);
        // The shift binds tighter than the OR, so the hash code sits above the two lowest bits.
        // For SHA-256 the code 3 gives 3 << 2 = 12, and 0x8002 | 12 = 0x800E.
        EXPECT_EQ(w.param2, 0x8002 | code << 2);
        EXPECT_EQ(w.inputs, (std::vector<Bytes>{kKeyBytes, data}));
        auto dec =
            oaep::create_rsa_pkcs_oaep_decryption_request(kKey, kSession, Bytes(256, 9), hash);
        ASSERT_TRUE(dec.has_value());
        w = wire(*dec);
        // The vendor builder takes the private flag: the private-key opcode.
        EXPECT_EQ(w.opcode, 0x0804);
        // Decryption is given no modulus size; the expected 256 equals the length of the
        // ciphertext.
        EXPECT_EQ(w.param1, 256);
        // The same layout as for encryption but without the 0x8000 bit: SHA-256 gives 2 | 12 = 14,
        // or 0x000E.
        EXPECT_EQ(w.param2, 2 | code << 2);
    }
    auto longest = oaep::create_rsa_pkcs_oaep_encryption_request(kKey, kSession, Bytes(65535, 1),
                                                                 HashAlgorithm::Sha256, 256);
    // 65535 fits a u16, so the conversion error must not appear. Either the request is built or
    // the refusal comes from the FFI call behind it.
    EXPECT_TRUE(longest || longest.error().variant() ==
                               oaep::RsaPkcsOaepEncryptionRequestError::Variant::FfiError);
    // One byte more no longer fits, and the refusal names the length. The decryption builder below
    // refuses the same size with a text that omits it.
    EXPECT_EQ(error_text(oaep::create_rsa_pkcs_oaep_encryption_request(
                  kKey, kSession, Bytes(65536, 1), HashAlgorithm::Sha256, 256)),
              "Failed to convert plaintext length 65536 into u16");
    EXPECT_EQ(error_text(oaep::create_rsa_pkcs_oaep_decryption_request(
                  kKey, kSession, Bytes(65536, 1), HashAlgorithm::Sha256)),
              "Failed to convert data type into another type");

    // The payload starts with a big-endian two-byte length. Here 0002 selects abcd, and the
    // trailing ef is dropped.
    EXPECT_EQ(oaep::process_rsa_pkcs_oaep_encryption_response(reply(0, hex("0002 abcd ef"))),
              hex("abcd"));
    auto refused = oaep::process_rsa_pkcs_oaep_encryption_response(reply(0x119, {}));
    const errors::FirmwareError not_permitted(FV::KeyNotPermitted);
    // The firmware error is wrapped: its text follows a fixed prefix, and the cause flag must be
    // passed through unchanged.
    EXPECT_EQ(refused.error().message(), "Unexpected result from HSM, " + not_permitted.message());
    EXPECT_EQ(refused.error().error_cause(), not_permitted.error_cause());
    // The prefix announces three bytes but two follow. A payload shorter than its own length must
    // be an error, not a shortened plaintext.
    EXPECT_EQ(oaep::process_rsa_pkcs_oaep_decryption_response(reply(0, hex("0003 0102")))
                  .error()
                  .variant(),
              oaep::ProcessRsaPkcsOaepDecryptResponseError::Variant::PayloadProcessing);
}

// ---- AES-CTR and AES-GCM ---------------------------------------------------------------------

TEST(AesCtrGcmRequests, WireForm) {
    namespace ctr = aes_encrypt_decrypt::aes_ctr;
    namespace gcm = aes_encrypt_decrypt::aes_gcm;
    ctr::CounterBlock counter;
    counter.fill(0xC0);
    // 40 bytes is two AES blocks and a half. Neither CTR nor GCM needs padding, so this length
    // must appear unchanged as the data and as the output size.
    const Bytes data(40, 0x5A);
    auto enc = ctr::create_aes_ctr_encrypt_request(kKey, kSession, counter, data);
    ASSERT_TRUE(enc.has_value());
    Wire w = wire(*enc);
    EXPECT_EQ(w.opcode, 0x0018);
    // Input order matters on the wire: counter block, key handle, then data.
    EXPECT_EQ(w.inputs, (std::vector<Bytes>{Bytes(16, 0xC0), kKeyBytes, data}));
    EXPECT_EQ(w.outputs, std::vector<std::uint16_t>{40});
    auto dec = ctr::create_aes_ctr_decrypt_request(kKey, kSession, counter, data);
    ASSERT_TRUE(dec.has_value());
    // Decryption differs from encryption by 0x0100 in the opcode, here and in the GCM pair 0x080E
    // and 0x090E below.
    EXPECT_EQ(wire(*dec).opcode, 0x0118);

    const Bytes iv = hex("000102030405060708090a0b");
    const Bytes aad = hex("aabbccdd");
    auto genc = gcm::create_encrypt_aes_gcm_request(kKey, kSession, iv, aad, data, 16);
    ASSERT_TRUE(genc.has_value());
    w = wire(*genc);
    EXPECT_EQ(w.opcode, 0x080E);
    // The first buffer carries the real AAD length, 0004, in its leading two bytes. That keeps the
    // four zero bytes added to the AAD from counting as data. The 12-byte IV is likewise filled
    // with zeros to 16 bytes.
    EXPECT_EQ(w.inputs, (std::vector<Bytes>{hex("0004000000000000"), concat({iv, Bytes(4, 0)}),
                                            kKeyBytes, concat({aad, Bytes(4, 0)}), data}));
    // Uses a 12-byte tag and no AAD, the two points where this request differs in shape from the
    // encryption above.
    auto gdec = gcm::create_decrypt_aes_gcm_request(kKey, kSession, iv, std::nullopt, data,
                                                    Bytes(12, 0x77));
    ASSERT_TRUE(gdec.has_value());
    w = wire(*gdec);
    EXPECT_EQ(w.opcode, 0x090E);
    // Without AAD the length buffer is still sent, filled with zeros, but no AAD buffer follows
    // the key. The tag goes last and keeps its 12 bytes without padding.
    EXPECT_EQ(w.inputs, (std::vector<Bytes>{Bytes(8, 0), concat({iv, Bytes(4, 0)}), kKeyBytes, data,
                                            Bytes(12, 0x77)}));
    // The output is the plaintext alone, 40 bytes, since the tag travels as an input.
    EXPECT_EQ(w.outputs, std::vector<std::uint16_t>{40});
    // Absent and empty AAD are the same request.
    EXPECT_EQ(*gcm::create_encrypt_aes_gcm_request(kKey, kSession, iv, std::nullopt, data, 16),
              *gcm::create_encrypt_aes_gcm_request(kKey, kSession, iv, Bytes{}, data, 16));
}

TEST(AesCtrGcmRequests, Limits) {
    namespace ctr = aes_encrypt_decrypt::aes_ctr;
    namespace gcm = aes_encrypt_decrypt::aes_gcm;
    const ctr::CounterBlock counter{};
    // Shows the two stages of refusal: 65536 bytes fail the conversion to u16, while the 65535
    // bytes below convert and are then refused with a return code.
    EXPECT_EQ(
        error_text(ctr::create_aes_ctr_encrypt_request(kKey, kSession, counter, Bytes(65536, 1))),
        "Failed to convert plaintext length 65536 into u16");
    EXPECT_EQ(
        error_text(ctr::create_aes_ctr_decrypt_request(kKey, kSession, counter, Bytes(65535, 1))),
        kCode188);
    const Bytes iv(12, 1);
    // 16 bytes is the size of the padded IV field on the wire, yet the caller must pass the bare
    // 12 bytes.
    auto bad_iv =
        gcm::create_encrypt_aes_gcm_request(kKey, kSession, Bytes(16, 1), std::nullopt, {}, 16);
    EXPECT_EQ(error_text(bad_iv), "Invalid IV length 16, expect 12 bytes");
    // A wrong IV length must leave the error's cause flag unset.
    EXPECT_FALSE(bad_iv.error().error_cause());
    EXPECT_EQ(error_text(gcm::create_decrypt_aes_gcm_request(kKey, kSession, Bytes(11, 1),
                                                             std::nullopt, {}, Bytes(16, 1))),
              "Invalid IV length 11, expect 12 bytes");
    // The AAD has its own length check: the IV is valid and the plaintext is empty, so 65536 bytes
    // of AAD alone cause the refusal.
    EXPECT_EQ(error_text(
                  gcm::create_encrypt_aes_gcm_request(kKey, kSession, iv, Bytes(65536, 1), {}, 16)),
              "Failed to convert data type into another type");
    // The IV and ciphertext are acceptable here, which leaves the 6-byte tag as the cause. Unlike
    // the IV length, it is reported as a return code.
    EXPECT_EQ(error_text(gcm::create_decrypt_aes_gcm_request(kKey, kSession, iv, std::nullopt,
                                                             Bytes(16, 1), Bytes(6, 1))),
              "Unhandled return code received from orvo_api. Code: 4000021C.");
}

TEST(AesGcmAnswers, EncryptionAnswerIsIvCiphertextTag) {
    namespace gcm = aes_encrypt_decrypt::aes_gcm;
    // The answer carries the IV in the same form as the request, 12 bytes followed by four zeros.
    const Bytes iv_field = concat({hex("0102030405060708090a0b0c"), Bytes(4, 0)});
    const Bytes ciphertext(5, 0xCC);
    const Bytes tag = hex("101112131415161718191a1b1c1d1e1f");
    // The reader returns a pair: the IV without its padding, and the ciphertext with the tag still
    // attached. With 16 + 5 + 16 = 37 bytes, the second part has 21.
    auto full = gcm::process_encrypt_response(reply(0, concat({iv_field, ciphertext, tag})), 16);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->first, hex("0102030405060708090a0b0c"));
    EXPECT_EQ(full->second, concat({ciphertext, tag}));
    // The answer holds a full 16-byte tag whatever length was asked for. Asking for 12 keeps its
    // first 12 bytes, so the second part shrinks from 21 to 17 bytes.
    auto truncated =
        gcm::process_encrypt_response(reply(0, concat({iv_field, ciphertext, tag})), 12);
    EXPECT_EQ(truncated->second, concat({ciphertext, hex("101112131415161718191a1b")}));
    // 32 bytes, an IV field and a tag with nothing between them, is the shortest valid answer and
    // means an empty ciphertext.
    auto empty = gcm::process_encrypt_response(reply(0, concat({iv_field, tag})), 16);
    EXPECT_EQ(empty->second, tag);
    // Sizes below that minimum of 32: no answer, one byte short of the IV field, the IV field
    // alone, and one byte short of a full tag. They must fail before the payload is split.
    for (std::size_t size : {0, 15, 16, 31}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(gcm::process_encrypt_response(reply(0, Bytes(size, 1)), 16).error().variant(),
                  FV::HsmResponseProcessing);
    }
    // The requested tag length is checked before the answer is looked at.
    EXPECT_EQ(gcm::process_encrypt_response(reply(0x119, {}), 17).error().variant(),
              FV::HsmResponseProcessing);
    // The same refused answer with a valid tag length now reports the firmware's status, which
    // shows that 17 was what hid it above.
    EXPECT_EQ(gcm::process_encrypt_response(reply(0x119, {}), 16).error().variant(),
              FV::KeyNotPermitted);
    // A decrypted payload is returned as it is, with no IV or tag to separate.
    EXPECT_EQ(gcm::process_decrypt_response(reply(0, hex("abcd"))), hex("abcd"));
}

// ---- Triple-DES ------------------------------------------------------------------------------

TEST(Des3Requests, WireFormAndKeyHeader) {
    namespace cbc = des3_encrypt_decrypt::des3_cbc;
    namespace ecb = des3_encrypt_decrypt::des3_ecb;
    namespace probes = des3_encrypt_decrypt::common;
    des3_encrypt_decrypt::Des3Iv iv;
    iv.fill(0x11);
    const Bytes data(16, 0x5A);
    // The last two arguments are the output size and whether to attach the extended header, which
    // must stay empty when the flag is false.
    auto enc = cbc::create_encrypt_des3_cbc_request(kKey, kSession, iv, data, 16, false);
    ASSERT_TRUE(enc.has_value());
    Wire w = wire(*enc);
    EXPECT_EQ(w.opcode, 0x040E);
    EXPECT_EQ(w.inputs, (std::vector<Bytes>{Bytes(8, 0x11), kKeyBytes, data}));
    EXPECT_EQ(w.outputs, std::vector<std::uint16_t>{16});
    EXPECT_TRUE(enc->extended_header().empty());
    auto dec = cbc::create_decrypt_des3_cbc_request(kKey, kSession, iv, data, true);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(wire(*dec).opcode, 0x050E);
    // The flag adds 20 bytes in the extended header, kept apart from the request's input buffers.
    EXPECT_EQ(dec->extended_header().size(), 20u);

    // 13 bytes is not a multiple of the 8-byte DES block, so the expected output is the next
    // multiple, 16.
    auto eenc = ecb::create_encrypt_des3_ecb_request(kKey, kSession, Bytes(13, 1), false);
    ASSERT_TRUE(eenc.has_value());
    w = wire(*eenc);
    EXPECT_EQ(w.opcode, 0x040E);
    // This 16 and the 16-byte output checked next are separate values that happen to be equal. The
    // word marks the mode, since CBC and ECB share the opcode 0x040E.
    EXPECT_EQ(w.param1, 16) << "the ECB mode word";
    EXPECT_EQ(w.outputs, std::vector<std::uint16_t>{16}) << "rounded up to whole blocks";
    auto edec = ecb::create_decrypt_des3_ecb_request(kKey, kSession, data, false);
    EXPECT_EQ(wire(*edec).opcode, 0x050E);

    // Probes: one zero block under a zero IV, no output, the header when asked.
    for (bool header : {false, true}) {
        auto probe = probes::create_encrypt_init_request_for_des3_key(kKey, kSession, header);
        // The encryption probe must equal an ordinary CBC request for eight zero bytes with an
        // output size of 0. Comparing whole requests also covers the extended header for both flag
        // values.
        auto expected = cbc::create_encrypt_des3_cbc_request(
            kKey, kSession, des3_encrypt_decrypt::Des3Iv{}, Bytes(8, 0), 0, header);
        ASSERT_TRUE(probe && expected);
        EXPECT_EQ(*probe, *expected);
        // An output size of 0 leaves the output list empty instead of adding an entry of zero.
        EXPECT_TRUE(wire(*probe).outputs.empty());
        auto decrypt_probe =
            probes::create_decrypt_init_request_for_des3_key(kKey, kSession, header);
        ASSERT_TRUE(decrypt_probe.has_value());
        w = wire(*decrypt_probe);
        EXPECT_EQ(w.opcode, 0x050E);
        // The decryption probe is compared field by field: zero IV, key handle, one zero block.
        EXPECT_EQ(w.inputs, (std::vector<Bytes>{Bytes(8, 0), kKeyBytes, Bytes(8, 0)}));
        EXPECT_TRUE(w.outputs.empty());
        EXPECT_EQ(decrypt_probe->extended_header().size(), header ? 20u : 0u);
    }
}

TEST(Des3Requests, LimitsAndProbeAnswers) {
    namespace cbc = des3_encrypt_decrypt::des3_cbc;
    namespace ecb = des3_encrypt_decrypt::des3_ecb;
    namespace probes = des3_encrypt_decrypt::common;
    const des3_encrypt_decrypt::Des3Iv iv{};
    EXPECT_EQ(error_text(cbc::create_encrypt_des3_cbc_request(kKey, kSession, iv, Bytes(65536, 1),
                                                              16, false)),
              "Failed to convert plaintext length 65536 into u16");
    // The size fits a u16, so this refusal comes from the later stage, with the same code as
    // AES-CTR.
    EXPECT_EQ(error_text(cbc::create_encrypt_des3_cbc_request(kKey, kSession, iv, Bytes(65535, 1),
                                                              16, false)),
              kCode188);
    // Decryption has the same limit, but its text speaks of ciphertext.
    EXPECT_EQ(
        error_text(ecb::create_decrypt_des3_ecb_request(kKey, kSession, Bytes(65536, 1), false)),
        "Failed to convert ciphertext length 65536 into u16");

    // For a probe the size error is the good answer: the request offered no room for output, so it
    // shows the key was accepted. A status of 0 is therefore reported as an error below.
    EXPECT_TRUE(probes::process_encrypt_init_response_for_des3_key(reply(kResultSize, hex("01"))));
    EXPECT_EQ(probes::process_decrypt_init_response_for_des3_key(reply(0, {})).error().message(),
              "Unexpected success code received for decryption.");
    // Any other status checked here, such as 0x119, goes through as a firmware error.
    EXPECT_EQ(
        probes::process_encrypt_init_response_for_des3_key(reply(0x119, {})).error().variant(),
        probes::ProcessEncryptInitResponseError::Variant::Firmware);
    EXPECT_EQ(probes::process_des3_response(reply(0, hex("0102"))), hex("0102"));
}

// ---- ML-DSA ----------------------------------------------------------------------------------

Bytes fixed_part(std::uint32_t signature_length) {
    // Builds the 48-byte block that precedes the signature in a signing answer. Everything is zero
    // except the signature length, stored little-endian at offset 40, unlike the big-endian key
    // handles elsewhere.
    Bytes part(48, 0);
    orvo_api_sys::byte_order::put_le<std::uint32_t>(part, 40, signature_length);
    return part;
}

TEST(MlDsaRequests, ProbesAndCommands) {
    using namespace mldsa::sign_verify;
    auto probe = MlDsaSignInit::create_request(kSession, kKey);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->header().opcode, 3);
    // ExternalMu takes a 64-byte input. The case below with 63 bytes shows that the length is
    // checked exactly one byte under.
    auto sign = MlDsaSign::create_request(kSession, kKey, Bytes(64, 1), 2420,
                                          MlDsaSignInterface::ExternalMu);
    ASSERT_TRUE(sign.has_value());
    // The probe carries no message, so a real signing request must have the larger payload.
    EXPECT_GT(sign->payload().size(), probe->payload().size());
    auto mu_63 = MlDsaSign::create_request(kSession, kKey, Bytes(63, 1), 2420,
                                           MlDsaSignInterface::ExternalMu);
    ASSERT_FALSE(mu_63);
    EXPECT_EQ(mu_63.error().variant(), CreateMlDsaSignRequestError::Variant::Internal);
    // The message prints the return code in decimal, so the test searches for 1073742364, which is
    // 0x4000021C.
    EXPECT_NE(mu_63.error().message().find("1073742364"), std::string::npos) << "0x4000021C";
    // Signing refuses an empty message, while the verify command at the end of this test is built
    // with one. The two builders must not share that check.
    EXPECT_FALSE(
        MlDsaSign::create_request(kSession, kKey, {}, 2420, MlDsaSignInterface::ExternalPure));
    auto verify_probe = MlDsaVerifyInit::create_request(kSession, kKey);
    ASSERT_TRUE(verify_probe.has_value());
    EXPECT_EQ(verify_probe->header().opcode, 4);
    EXPECT_TRUE(MlDsaVerify::create_request(kSession, kKey, {}, Bytes(2420, 2),
                                            MlDsaSignInterface::ExternalPure));
}

TEST(MlDsaAnswers, SignInitAndSign) {
    using namespace mldsa::sign_verify;
    using E = ProcessMlDsaSignInitResponseError;
    const Bytes part = fixed_part(2420);
    // 2420 is 0x0974, so little-endian order puts 0x74 before 0x09. This checks the helper itself
    // before the readers rely on it.
    EXPECT_EQ(part[40], 0x74);
    EXPECT_EQ(part[41], 0x09);
    EXPECT_EQ(MlDsaSignInit::process_response_and_get_signature_length(reply(kResultSize, part)),
              2420u);
    // 48 bytes is a minimum: extra bytes after the fixed part do not disturb the length.
    EXPECT_EQ(MlDsaSignInit::process_response_and_get_signature_length(
                  reply(kResultSize, concat({part, Bytes(12, 1)}))),
              2420u);
    // 40 bytes end exactly where the length field begins. The size must be checked before the
    // field is read.
    auto short_payload =
        MlDsaSignInit::process_response_and_get_signature_length(reply(kResultSize, Bytes(40, 0)));
    EXPECT_EQ(short_payload.error().message(), "Payload length 40 is smaller than expected 48.");
    EXPECT_EQ(
        MlDsaSignInit::process_response_and_get_signature_length(reply(0, part)).error().message(),
        "Unexpected success received for ML-DSA sign init");
    // The reader's error wraps the firmware error; status 172 must arrive inside it as KeySize.
    auto invalid = MlDsaSignInit::process_response_and_get_signature_length(reply(172, {}));
    ASSERT_EQ(invalid.error().variant(), E::Variant::FirmwareError);
    EXPECT_EQ(invalid.error().embedded<errors::FirmwareError>()->variant(), FV::KeySize);
    // The sanity status counts as a failure for the signing probe, although it is the passing
    // answer for the verification probe in the next test.
    auto sane = MlDsaSignInit::process_response_and_get_signature_length(reply(kSanityOk, {}));
    EXPECT_EQ(sane.error().variant(), E::Variant::FirmwareError);

    // The length field says 3309, so the reader takes that many bytes after the fixed 48 and drops
    // the 691 that follow.
    const Bytes signature(3309, 0xAB);
    EXPECT_EQ(
        MlDsaSign::process_response(reply(0, concat({fixed_part(3309), signature, Bytes(691, 1)}))),
        signature);
    // The payload has 48 + 3000 = 3048 bytes, but the length field requires 48 + 3309 = 3357. A
    // cut signature must be an error, not a shorter result.
    auto cut = MlDsaSign::process_response(reply(0, concat({fixed_part(3309), Bytes(3000, 1)})));
    EXPECT_EQ(cut.error().message(),
              "Failed to process HSM response payload: Payload length 3048 is smaller than "
              "expected 3357.");
    // The size status is good news for the probe but a failure for the signing command itself.
    EXPECT_EQ(MlDsaSign::process_response(reply(kResultSize, {})).error().variant(),
              ProcessMlDsaSignResponseError::Variant::FirmwareError);
}

TEST(MlDsaAnswers, VerifyInitPassesOnlyOnSanity) {
    using namespace mldsa::sign_verify;
    using E = ProcessMlDsaVerifyInitResponseError;
    EXPECT_TRUE(MlDsaVerifyInit::process_response(reply(kSanityOk, {})));
    EXPECT_EQ(MlDsaVerifyInit::process_response(reply(0, {})).error().variant(),
              E::Variant::UnexpectedVerifySuccess);
    // The signing probe passes on this same status; here it becomes InvalidLength, so the two
    // probe readers are not interchangeable.
    auto size = MlDsaVerifyInit::process_response(reply(kResultSize, {}));
    EXPECT_EQ(size.error().embedded<errors::FirmwareError>()->variant(), FV::InvalidLength);
    auto invalid = MlDsaVerifyInit::process_response(reply(172, {}));
    EXPECT_EQ(invalid.error().embedded<errors::FirmwareError>()->variant(), FV::KeySize);
    EXPECT_TRUE(MlDsaVerify::process_response(reply(0, {})));
    // This reader returns the firmware error directly, with no wrapper to open, which is why the
    // variant is compared with FV.
    EXPECT_EQ(MlDsaVerify::process_response(reply(173, {})).error().variant(),
              FV::InvalidInputData);
}

// ---- CMAC and HMAC ---------------------------------------------------------------------------

TEST(MacRequests, WireForm) {
    using namespace cmac::sign_verify;
    const Bytes message = hex("6bc1bee22e409f96");
    auto sign = create_cmac_sign_request(kSession, kKey, message);
    ASSERT_TRUE(sign.has_value());
    Wire w = wire(*sign);
    EXPECT_EQ(w.opcode, 0x0607);
    // The first parameter word tells the CMAC operations apart: 8 signs, 9 verifies, 10 and 11 are
    // their probes. It equals the message's length of 8 bytes by coincidence, as the verify
    // request with the same message carries 9.
    EXPECT_EQ(w.param1, 8);
    EXPECT_EQ(w.param2, 7);
    EXPECT_EQ(w.inputs, (std::vector<Bytes>{kKeyBytes, message}));
    EXPECT_EQ(w.outputs, std::vector<std::uint16_t>{16});
    auto probe = CmacSignInit::create_request(kSession, kKey);
    w = wire(*probe);
    EXPECT_EQ(w.param1, 10);
    // The signing probe is the signing request without a message and without an output.
    EXPECT_EQ(w.inputs, (std::vector<Bytes>{kKeyBytes}));
    EXPECT_TRUE(w.outputs.empty());

    const Bytes mac(16, 0xEE);
    auto verify = CmacVerify::create_request(kSession, kKey, message, mac);
    w = wire(*verify);
    EXPECT_EQ(w.param1, 9);
    // Verification puts the MAC's length, as eight big-endian bytes, and the MAC itself before the
    // key handle. The message comes last.
    EXPECT_EQ(w.inputs, (std::vector<Bytes>{be64(16), mac, kKeyBytes, message}));
    auto verify_probe = CmacVerifyInit::create_request(kSession, kKey);
    w = wire(*verify_probe);
    EXPECT_EQ(w.param1, 11);
    // The probe has no MAC to check, so 16 zero bytes hold its place and the buffers keep their
    // order.
    EXPECT_EQ(w.inputs, (std::vector<Bytes>{be64(16), Bytes(16, 0), kKeyBytes}));

    // CMAC messages have a far lower limit than the u16 range: 16000 bytes are built and one more
    // is refused.
    EXPECT_TRUE(create_cmac_sign_request(kSession, kKey, Bytes(16000, 1)));
    EXPECT_EQ(error_text(create_cmac_sign_request(kSession, kKey, Bytes(16001, 1))),
              "Unhandled return code received from orvo_api. Code: 4000020F.");

    // HMAC shares the CMAC opcode. The caller's 3 is translated into the wire code 4, so the two
    // numberings must not be mixed; the output is the full 48-byte digest.
    auto hmac = hmac::create_hmac_request(kSession, kKey, message, 3);
    ASSERT_TRUE(hmac.has_value());
    w = wire(*hmac);
    EXPECT_EQ(w.opcode, 0x0607);
    EXPECT_EQ(w.param2, 4) << "SHA-384's vendor code";
    EXPECT_EQ(w.outputs, std::vector<std::uint16_t>{48});
    EXPECT_EQ(wire(*hmac::create_hmac_request(kSession, kKey, message, 2)).outputs,
              std::vector<std::uint16_t>{32});
    auto too_large = hmac::create_hmac_request(kSession, kKey, Bytes(65536, 1), 2);
    EXPECT_EQ(too_large.error().variant(),
              hmac::CreateHmacRequestError::Variant::DataBufferTooLarge);
    EXPECT_FALSE(too_large.error().error_cause()) << "the caller's message";
    EXPECT_FALSE(too_large.error().retryable());
    // A number outside the supported hashes is refused when the request is built, instead of being
    // passed on.
    EXPECT_EQ(hmac::create_hmac_request(kSession, kKey, message, 5).error().variant(),
              hmac::CreateHmacRequestError::Variant::UnsupportedAlgorithm);
}

TEST(MacAnswers, CmacIsExactlySixteenBytes) {
    using namespace cmac::sign_verify;
    EXPECT_EQ(process_cmac_sign_response(reply(0, Bytes(16, 3))), Bytes(16, 3));
    EXPECT_EQ(process_cmac_sign_response(reply(0, Bytes(17, 3))).error().message(),
              "Unexpected failure: Expected signature to be at most 16 bytes but got 17 bytes");
    // Eight bytes must fail too, although the text for 17 bytes says "at most". This case, unlike
    // a refused request size, sets the cause flag.
    auto short_mac = process_cmac_sign_response(reply(0, Bytes(8, 3)));
    ASSERT_FALSE(short_mac) << "a short answer is not a short MAC";
    EXPECT_TRUE(short_mac.error().error_cause());
    EXPECT_EQ(process_cmac_sign_response(reply(0x119, {})).error().variant(),
              ProcessCmacSignResponseError::Variant::FirmwareError);

    EXPECT_TRUE(CmacSignInit::process_response(reply(kSanityOk, {})));
    EXPECT_EQ(CmacSignInit::process_response(reply(0, {})).error().message(),
              "Unexpected success received for Cmac sign init");
    EXPECT_TRUE(CmacVerifyInit::process_response(reply(kSanityOk, {})));
    EXPECT_EQ(CmacVerifyInit::process_response(reply(0, {})).error().message(),
              "Unexpected success received for Cmac verify init");
    // Unlike the Triple-DES and ML-DSA signing probes, a CMAC probe passes on the sanity status,
    // and the size status is a firmware error.
    EXPECT_EQ(CmacVerifyInit::process_response(reply(kResultSize, {})).error().variant(),
              ProcessCmacVerifyInitResponseError::Variant::FirmwareError);

    EXPECT_TRUE(CmacVerify::process_response(reply(0, {})));
    // The verdict is the status alone, so a successful answer must be empty. Even a single zero
    // byte is refused.
    EXPECT_EQ(CmacVerify::process_response(reply(0, Bytes(1, 0))).error().message(),
              "Unexpected failure: Expected verification payload to be 0 length, but found "
              "length: 1");
    EXPECT_EQ(CmacVerify::process_response(reply(173, {})).error().variant(),
              ProcessCmacVerifyResponseError::Variant::FirmwareError);
    EXPECT_EQ(hmac::get_hmac_result(reply(0, Bytes(48, 2))), Bytes(48, 2));
}

// An error of the family holding a builder's allocation failure.
template <class E>
std::function<std::unique_ptr<kestrion_core::KestrionInnerError>()> with_ffi(
    typename E::Variant variant) {
    // The variant is captured by value because the returned function runs after this call has
    // ended. A new error is made on every run.
    return [variant]() -> std::unique_ptr<kestrion_core::KestrionInnerError> {
        return std::make_unique<E>(
            variant,
            common::HsmRequestFfiError(common::HsmRequestFfiError::Kind::CApiMallocFailed));
    };
}

TEST(MoreRequestErrors, TextsCausesAndRetryability) {
    using common::HsmRequestFfiError;
    // Taken from the error itself, so the table checks how the text is wrapped and does not break
    // when the inner wording changes.
    const std::string malloc_text =
        HsmRequestFfiError(HsmRequestFfiError::Kind::CApiMallocFailed).message();
    const HsmRequestFfiError malloc_failed(HsmRequestFfiError::Kind::CApiMallocFailed);
    // Some rows expect the wrapper to repeat these two flags of the FFI error, while others expect
    // true for both whatever the inner error says.
    const bool ffi_cause = malloc_failed.error_cause();
    const bool ffi_retry = malloc_failed.retryable();
    namespace np = rsa::rsa_no_padding;
    using RawSign = np::sign_verify::CreatePrivateKeyRsaNoPaddingEncryptRequestError;
    using RawVerify = np::sign_verify::CreatePublicKeyRsaNoPaddingDecryptRequestError;
    using Hmac = hmac::CreateHmacRequestError;
    using CmacSign = cmac::sign_verify::CreateCmacSignRequestError;
    using MlSign = mldsa::sign_verify::CreateMlDsaSignRequestError;
    // The last two columns are the cause flag and the retry flag. In the row built from a code,
    // 0x188 must be printed as eight hexadecimal digits, 00000188, and must not be retryable.
    const std::vector<ErrorCase> cases = {
        {"raw sign internal", with_ffi<RawSign>(RawSign::Variant::Internal),
         "Rsa NoPadding encrypt request creation failed with " + malloc_text + ".", true, true},
        {"raw verify internal", with_ffi<RawVerify>(RawVerify::Variant::Internal),
         "Rsa NoPadding decrypt request creation failed with " + malloc_text + ".", ffi_cause,
         ffi_retry},
        {"raw sign code",
         make<RawSign>(RawSign::Variant::FfiUnhandledRc,
                       std::vector{crypto::return_code_field(0x188)}),
         "Unhandled return code received from orvo_api. Code: 00000188.", true, false},
        {"hmac internal", with_ffi<Hmac>(Hmac::Variant::Internal),
         "invoke_vdr2_api_fn in create_hmac_request returned this FffiApiCallError, " +
             malloc_text + ".",
         true, true},
        {"cmac internal", with_ffi<CmacSign>(CmacSign::Variant::Internal),
         "Failed to create Cmac Sign request. Error: " + malloc_text, ffi_cause, ffi_retry},
        {"ml-dsa length", make<MlSign>(MlSign::Variant::DataBufferLengthInvalid),
         "Length of data buffer is not a valid Hash length for ML-DSA sign", false, false},
    };
    check_error_table(cases);
    // The sign and verify commands turn the vendor's length refusal into their own error.
    auto length = MlSign(MlSign::Variant::DataBufferLengthInvalid);
    // Checks the variant's name, which the table above does not list.
    EXPECT_EQ(length.variant_name(), "DataBufferLengthInvalid");
}

}  // namespace
}  // namespace orvo_marshaling
