// ECDSA and EdDSA requests: the wire form of the probes and commands, the probe answers, the
// signing answers read at exactly their layout's length, and the signature forms.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <orvo_marshaling/ecdsa/sign_verify.hpp>
#include <orvo_marshaling/eddsa/sign_verify.hpp>

#include "crypto_test_util.hpp"

namespace orvo_marshaling {
namespace {

using namespace crypto_test;
using FV = errors::FirmwareError::Variant;
namespace ecdsa_sv = ecdsa::sign_verify;
namespace eddsa_sv = eddsa::sign_verify;

constexpr std::uint32_t kSession = 9;
constexpr std::uint64_t kKey = 0x1122334455667788ULL;
const Bytes kKeyBytes = hex("1122334455667788");

// Consecutive byte values, so a shifted, swapped or cut buffer compares unequal where a constant
// fill would not. The cast would wrap past 255, but the highest run used here, 72 bytes from 0x91,
// ends at 0xD8.
Bytes counting(std::size_t size, std::uint8_t start = 1) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(start + i);
    return out;
}

// ---- golden requests ------------------------------------------------------------------------

TEST(EcdsaRequests, WireForm) {
    auto probe = ecdsa_sv::EcdsaSignInit::create_request(kSession, kKey);
    ASSERT_TRUE(probe.has_value());
    Wire w = wire(*probe);
    EXPECT_EQ(w.opcode, 0x601E);
    EXPECT_EQ(w.cls, 4);
    // Length field (4 zero bytes, prime length 0, digest length 0), an empty zero field, the key.
    EXPECT_EQ(w.inputs, (std::vector<Bytes>{Bytes(8, 0), {}, kKeyBytes, {}}));
    // Two bytes of output are room for the double prime length, which the probe's answer carries
    // as a big-endian word such as 0040.
    EXPECT_EQ(w.outputs, std::vector<std::uint16_t>{2});

    const Bytes digest = counting(32);
    auto sign = ecdsa_sv::EcdsaSign::create_request(kSession, kKey, digest, 32);
    ASSERT_TRUE(sign.has_value());
    w = wire(*sign);
    EXPECT_EQ(w.opcode, 0x601E);
    // hex() skips the spaces, so the first input is eight bytes: four zeros, prime length 0x0020
    // and digest length 0x0020. The probe sends the same four inputs with zero lengths and empty
    // fields, which keeps the key at index 2.
    EXPECT_EQ(w.inputs,
              (std::vector<Bytes>{hex("00000000 0020 0020"), Bytes(32, 0), kKeyBytes, digest}));
    // The length word comes first, then one descriptor for each signature half, in the same order
    // in which the signing answer is later read.
    EXPECT_EQ(w.outputs, (std::vector<std::uint16_t>{2, 32, 32}));
    // The word is 8192, read little-endian at body offset 4, so the byte at offset 4 is 0 and the
    // one at offset 5 is 32.
    EXPECT_EQ(w.param1, 32 << 8);
    // P-521: the halves are padded to 72 bytes.
    auto p521 = ecdsa_sv::EcdsaSign::create_request(kSession, kKey, counting(64), 66);
    ASSERT_TRUE(p521.has_value());
    // 66 is not a multiple of 8 and 72 is the next one, while the 32 of the request above needs no
    // padding. The signing answer has to be read with the same padded width.
    EXPECT_EQ(wire(*p521).outputs, (std::vector<std::uint16_t>{2, 72, 72}));

    auto verify_probe = ecdsa_sv::EcdsaVerifyInit::create_request(kSession, kKey);
    ASSERT_TRUE(verify_probe.has_value());
    w = wire(*verify_probe);
    EXPECT_EQ(w.opcode, 0x701E);
    // Verification has one more input than signing, so the key moves from index 2 to index 3. The
    // probe keeps the unused fields as empty entries, because dropping them would shift it.
    EXPECT_EQ(w.inputs, (std::vector<Bytes>{Bytes(8, 0), {}, {}, kKeyBytes, {}}));

    // r runs from 0x10 to 0x2F and s from 0x80 to 0x9F. The ranges do not overlap, so exchanging
    // the halves cannot go unnoticed.
    const Bytes r = counting(32, 0x10);
    const Bytes s = counting(32, 0x80);
    auto verify = ecdsa_sv::EcdsaVerify::create_request(kSession, kKey, digest, r, s, 32);
    ASSERT_TRUE(verify.has_value());
    w = wire(*verify);
    EXPECT_EQ(w.opcode, 0x701E);
    // The call takes r before s, but the command carries s before r. The first input is again
    // eight bytes, here 32 as one big-endian number.
    EXPECT_EQ(w.inputs, (std::vector<Bytes>{be64(32), s, r, kKeyBytes, digest}));
}

TEST(EcdsaRequests, DigestAndHalfLimits) {
    using SV = ecdsa_sv::CreateEcdsaSignRequestError::Variant;
    using VV = ecdsa_sv::CreateEcdsaVerifyRequestError::Variant;
    // 65536 does not fit a 16-bit length and has its own variant. The next case, 65535, does fit
    // and is refused only because it is not a hash length.
    EXPECT_EQ(
        ecdsa_sv::EcdsaSign::create_request(kSession, kKey, Bytes(65536, 1), 32).error().variant(),
        SV::DataBufferTooLarge);
    EXPECT_EQ(
        ecdsa_sv::EcdsaSign::create_request(kSession, kKey, Bytes(65535, 1), 32).error().variant(),
        SV::DataBufferLengthInvalid);
    EXPECT_EQ(
        ecdsa_sv::EcdsaSign::create_request(kSession, kKey, Bytes(33, 1), 32).error().variant(),
        SV::DataBufferLengthInvalid);
    // A digest may be longer than the prime length, as 48 and 64 are with 32 here, and an empty
    // one is accepted too. The length is matched against a fixed set of values, not a range.
    for (std::size_t size : {0, 16, 20, 28, 32, 48, 64}) {
        EXPECT_TRUE(ecdsa_sv::EcdsaSign::create_request(kSession, kKey, Bytes(size, 1), 32))
            << size;
    }
    // The digest length is valid here, so the prime length 81 alone causes the refusal. It is
    // reported as Internal, not as one of the data buffer variants.
    auto prime = ecdsa_sv::EcdsaSign::create_request(kSession, kKey, Bytes(32, 1), 81);
    // Calling error() on an expected that holds a value is undefined behaviour, so the test must
    // stop here if the request was built after all.
    ASSERT_FALSE(prime.has_value());
    EXPECT_EQ(prime.error().variant(), SV::Internal);

    auto too_large = ecdsa_sv::EcdsaVerify::create_request(kSession, kKey, Bytes(65536, 1),
                                                           Bytes(32), Bytes(32), 32);
    // Unlike the EdDSA signing text, this message includes the rejected size.
    EXPECT_EQ(too_large.error().message(), "Data buffer 65536 is too large for ECDSA Verify");
    EXPECT_EQ(ecdsa_sv::EcdsaVerify::create_request(kSession, kKey, Bytes(31, 1), Bytes(32),
                                                    Bytes(32), 32)
                  .error()
                  .variant(),
              VV::DataBufferLengthInvalid);
    // A half shorter than the prime length would make the builder read past it.
    auto short_half = ecdsa_sv::EcdsaVerify::create_request(kSession, kKey, Bytes(32, 1), Bytes(32),
                                                            Bytes(31), 32);
    ASSERT_FALSE(short_half.has_value());
    EXPECT_EQ(short_half.error().variant(), VV::SignatureHalfTooShort);
    // There is no cause because no other error is wrapped: the length check itself produces this
    // one.
    EXPECT_FALSE(short_half.error().error_cause());
}

TEST(EddsaRequests, WireForm) {
    auto probe = eddsa_sv::EddsaSignInit::create_request(kSession, kKey);
    ASSERT_TRUE(probe.has_value());
    Wire w = wire(*probe);
    EXPECT_EQ(w.opcode, 0x681E);
    EXPECT_EQ(w.cls, 4);
    // The EdDSA probe has three inputs and no empty ones: eight zero bytes, the key at index 1 and
    // a block of 120 zero bytes.
    EXPECT_EQ(w.inputs, (std::vector<Bytes>{Bytes(8, 0), kKeyBytes, Bytes(120, 0)}));
    EXPECT_EQ(w.outputs, std::vector<std::uint16_t>{2});

    // Without a variant argument, signing takes a prehashed message, whose digest is exactly 64
    // bytes. The loop below shows that 63 and 65 are both refused.
    const Bytes digest = counting(64);
    auto sign = eddsa_sv::EddsaSign::create_request(kSession, kKey, digest, 32);
    ASSERT_TRUE(sign.has_value());
    w = wire(*sign);
    EXPECT_EQ(w.opcode, 0x681E);
    // The lines below index into the list and take its ends, so a shorter one has to end the test
    // here.
    ASSERT_GE(w.inputs.size(), 4u);
    EXPECT_EQ(w.inputs.front().size(), 8u);
    EXPECT_EQ(w.inputs[1], kKeyBytes);
    EXPECT_EQ(w.inputs.back(), digest);
    // RFC 8032's domain prefix for Ed25519ph travels before the data.
    const std::string dom = "SigEd25519 no Ed25519 collisions";
    Bytes joined;
    // Joining all inputs lets the search find the prefix wherever it sits, so the test does not
    // depend on which field holds it or on where one field ends.
    for (const auto& in : w.inputs) joined.insert(joined.end(), in.begin(), in.end());
    EXPECT_NE(std::search(joined.begin(), joined.end(), dom.begin(), dom.end()), joined.end());
    EXPECT_EQ(w.outputs, (std::vector<std::uint16_t>{2, 32, 32}));

    for (std::size_t size : {63, 65}) {
        auto refused = eddsa_sv::EddsaSign::create_request(kSession, kKey, Bytes(size, 1), 32);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().variant(),
                  eddsa_sv::CreateEddsaSignRequestError::Variant::Internal);
    }
    // 65536 has a message of its own, while the wrong lengths 63 and 65 above come back as
    // Internal.
    EXPECT_EQ(
        eddsa_sv::EddsaSign::create_request(kSession, kKey, Bytes(65536, 1), 32).error().message(),
        "Data buffer is too large for EdDSA sign");

    // Pure Ed25519: the message itself, any length up to the limit, and no domain block.
    const Bytes message = counting(100);
    // The fifth argument switches to the pure variant. A message of 100 bytes would be refused
    // without it, as it is not a 64-byte digest.
    auto pure = eddsa_sv::EddsaSign::create_request(kSession, kKey, message, 32,
                                                    eddsa_sv::EddsaVariant::Pure);
    ASSERT_TRUE(pure.has_value());
    w = wire(*pure);
    EXPECT_EQ(w.inputs.back(), message);
    joined.clear();
    for (const auto& in : w.inputs) joined.insert(joined.end(), in.begin(), in.end());
    // Here the search has to reach the end: finding the prefix in a pure request would mean the
    // message is signed under the wrong scheme and would not verify as plain Ed25519.
    EXPECT_EQ(std::search(joined.begin(), joined.end(), dom.begin(), dom.end()), joined.end());
    EXPECT_EQ(w.outputs, (std::vector<std::uint16_t>{2, 32, 32}));
    // The limit is inclusive: kMaxPureMessage bytes are accepted and one more is refused.
    EXPECT_TRUE(eddsa_sv::EddsaSign::create_request(kSession, kKey,
                                                    Bytes(eddsa_sv::kMaxPureMessage, 1), 32,
                                                    eddsa_sv::EddsaVariant::Pure)
                    .has_value());
    EXPECT_FALSE(eddsa_sv::EddsaSign::create_request(kSession, kKey,
                                                     Bytes(eddsa_sv::kMaxPureMessage + 1, 1), 32,
                                                     eddsa_sv::EddsaVariant::Pure)
                     .has_value());

    auto verify_probe = eddsa_sv::EddsaVerifyInit::create_request(kSession, kKey);
    ASSERT_TRUE(verify_probe.has_value());
    EXPECT_EQ(wire(*verify_probe).opcode, 0x781E);
    const Bytes r = counting(32, 0x10);
    const Bytes s = counting(32, 0x80);
    auto verify = eddsa_sv::EddsaVerify::create_request(kSession, kKey, digest, r, s, 32);
    ASSERT_TRUE(verify.has_value());
    w = wire(*verify);
    // EdDSA sends r before s and puts the key after them, whereas the ECDSA verify command has s
    // first. Code that handles both must not share one order.
    EXPECT_EQ(w.inputs[1], r);
    EXPECT_EQ(w.inputs[2], s);
    EXPECT_EQ(w.inputs[3], kKeyBytes);
    EXPECT_EQ(w.inputs.back(), digest);
    // r is one byte short of the prime length 32 while s is complete, so a check of s alone would
    // not catch this.
    EXPECT_FALSE(eddsa_sv::EddsaVerify::create_request(kSession, kKey, digest, Bytes(31), s, 32));
}

// ---- probe answers ---------------------------------------------------------------------------

TEST(EcProbeAnswers, SignInitLearnsThePrimeLength) {
    using EV = ecdsa_sv::ProcessEcdsaSignInitResponseError::Variant;
    using DV = eddsa_sv::ProcessEddsaSignInitResponseError::Variant;
    // The answer holds both halves' length together: 0x0040 is 64, which gives 32. In the next
    // case 0x0084 is 132, which gives 66, the unpadded P-521 length.
    EXPECT_EQ(ecdsa_sv::EcdsaSignInit::process_response_and_get_prime_length(
                  reply(kResultSize, hex("0040"))),
              32);
    EXPECT_EQ(ecdsa_sv::EcdsaSignInit::process_response_and_get_prime_length(
                  reply(kResultSize, hex("0084"))),
              66);
    EXPECT_EQ(eddsa_sv::EddsaSignInit::process_response_and_get_prime_length(
                  reply(kResultSize, hex("0040"))),
              32);

    // 0x0041 is 65, which has no whole half, so it is an error and is not rounded down to 32. The
    // ECDSA and EdDSA texts differ slightly, so each is pinned.
    auto odd = ecdsa_sv::EcdsaSignInit::process_response_and_get_prime_length(
        reply(kResultSize, hex("0041")));
    EXPECT_EQ(odd.error().message(),
              "HSM returned double prime length 65 that cannot be divided by 2");
    auto odd_ed = eddsa_sv::EddsaSignInit::process_response_and_get_prime_length(
        reply(kResultSize, hex("0041")));
    EXPECT_EQ(odd_ed.error().message(),
              "HSM returned double prime length 65 that cannot be divisible by 2");
    // One byte is too short for the two-byte length, and this fails as PayloadProcessing although
    // the status was the expected one.
    EXPECT_EQ(ecdsa_sv::EcdsaSignInit::process_response_and_get_prime_length(
                  reply(kResultSize, hex("00")))
                  .error()
                  .variant(),
              EV::PayloadProcessing);
    // Status 0 is refused even though the payload holds a valid length, so the status is judged
    // before the payload.
    EXPECT_EQ(ecdsa_sv::EcdsaSignInit::process_response_and_get_prime_length(reply(0, hex("0040")))
                  .error()
                  .message(),
              "Unexpected success received for ECDSA sign init");
    EXPECT_EQ(eddsa_sv::EddsaSignInit::process_response_and_get_prime_length(reply(0, {}))
                  .error()
                  .message(),
              "Unexpected success received for EdDSA sign init");

    // 291 has no meaning for the sign probe: it fails as an unmapped code.
    auto sanity =
        ecdsa_sv::EcdsaSignInit::process_response_and_get_prime_length(reply(kSanityOk, {}));
    // The variant is asserted first because the next line dereferences the embedded firmware
    // error.
    ASSERT_EQ(sanity.error().variant(), EV::FirmwareError);
    EXPECT_EQ(sanity.error().embedded<errors::FirmwareError>()->variant(), FV::UnMappedErrorCode);

    // Invalid input data: a key-size problem for ECDSA, a missing right for EdDSA.
    for (std::uint32_t code : {0x81u, 0xACu, 0xADu}) {
        // The same three statuses mean different things by algorithm, so a mapping shared by both
        // probes would give one of them the wrong variant.
        auto e = ecdsa_sv::EcdsaSignInit::process_response_and_get_prime_length(reply(code, {}));
        EXPECT_EQ(e.error().embedded<errors::FirmwareError>()->variant(), FV::KeySize);
        auto d = eddsa_sv::EddsaSignInit::process_response_and_get_prime_length(reply(code, {}));
        ASSERT_EQ(d.error().variant(), DV::FirmwareError);
        EXPECT_EQ(d.error().embedded<errors::FirmwareError>()->variant(), FV::KeyNotPermitted);
    }
    // 0x119 is 281. It leads to KeyNotPermitted for ECDSA too, so only the invalid-data statuses
    // above are turned into KeySize.
    auto refused = ecdsa_sv::EcdsaSignInit::process_response_and_get_prime_length(reply(0x119, {}));
    EXPECT_EQ(refused.error().embedded<errors::FirmwareError>()->variant(), FV::KeyNotPermitted);
}

TEST(EcProbeAnswers, VerifyInitTakesSanityOkOrResultSize) {
    using EV = ecdsa_sv::ProcessEcdsaVerifyInitResponseError::Variant;
    // Both statuses tell that the key can verify. The sign probe accepts only the result-size one,
    // since it needs the length in the payload, and treats 291 as unmapped.
    for (std::uint32_t usable : {kSanityOk, kResultSize}) {
        EXPECT_TRUE(ecdsa_sv::EcdsaVerifyInit::process_response(reply(usable, {})));
        EXPECT_TRUE(eddsa_sv::EddsaVerifyInit::process_response(reply(usable, {})));
    }
    EXPECT_EQ(ecdsa_sv::EcdsaVerifyInit::process_response(reply(0, {})).error().message(),
              "Unexpected success received for EC verify init");
    EXPECT_EQ(eddsa_sv::EddsaVerifyInit::process_response(reply(0, {})).error().message(),
              "Unexpected success received for EdDSA verify init");
    auto e = ecdsa_sv::EcdsaVerifyInit::process_response(reply(0x81, {}));
    ASSERT_EQ(e.error().variant(), EV::FirmwareError);
    EXPECT_EQ(e.error().embedded<errors::FirmwareError>()->variant(), FV::KeySize);
    auto d = eddsa_sv::EddsaVerifyInit::process_response(reply(0x81, {}));
    EXPECT_EQ(d.error().embedded<errors::FirmwareError>()->variant(), FV::KeyNotPermitted);
    // For the real verification, status 0 is the success that the probe just above refuses.
    // Nothing is read from the payload, which is empty here.
    EXPECT_TRUE(ecdsa_sv::EcdsaVerify::process_response(reply(0, {})).has_value());
    // The verify commands return a plain FirmwareError, so its variant is compared directly,
    // without the embedded lookup the probes need.
    EXPECT_EQ(ecdsa_sv::EcdsaVerify::process_response(reply(0xD0, {})).error().variant(),
              FV::KeyNotFound);
    EXPECT_EQ(eddsa_sv::EddsaVerify::process_response(reply(0xBB, {})).error().variant(),
              FV::Throttled);
}

// ---- signing answers -------------------------------------------------------------------------

TEST(EcdsaSignAnswers, ReadAtExactlyTheLayoutsLength) {
    // P-256: 2 + 2 x 32 bytes.
    const Bytes r = counting(32, 0x01);
    const Bytes s = counting(32, 0x81);
    // The payload is 66 bytes: the word 0x0040, then 32 bytes of r and 32 of s. The word counts
    // both halves together and is not part of the signature returned below.
    auto p256 = ecdsa_sv::EcdsaSign::process_response(reply(0, concat({hex("0040"), r, s})));
    ASSERT_TRUE(p256.has_value()) << p256.error().message();
    EXPECT_EQ(p256->prime_length(), 32);
    EXPECT_EQ(p256->debug(), "OrvoEcdsaSignature { prime_length: 32 }");
    EXPECT_EQ(p256->into_concatenated_non_der_encoded_byte_array(), concat({r, s}));

    // P-521: each half padded to 72 bytes; the padding is dropped.
    const Bytes r521 = counting(72, 0x01);
    const Bytes s521 = counting(72, 0x91);
    // The payload is 146 bytes: the word 0x0084 (132, so 66 for each half) and two fields of 72.
    // The second half starts 72 bytes after the first, not 66.
    auto p521 = ecdsa_sv::EcdsaSign::process_response(reply(0, concat({hex("0084"), r521, s521})));
    ASSERT_TRUE(p521.has_value()) << p521.error().message();
    auto halves = p521->into_r_and_s();
    ASSERT_TRUE(halves.has_value());
    // The padding follows the value, so the first 66 bytes of each field are kept and the last 6
    // dropped.
    EXPECT_EQ(halves->first, Bytes(r521.begin(), r521.begin() + 66));
    EXPECT_EQ(halves->second, Bytes(s521.begin(), s521.begin() + 66));

    struct Bad {
        const char* name;
        Bytes payload;
        std::string text;
    };
    // The rows follow the checks through: 32 bytes give halves of 16, below 32; 65 cannot be
    // halved; 66 gives halves of 33, long enough, but the total must be 64. For P-521, 132 bytes
    // give halves of 66, which is also enough, yet 144 are required.
    const Bad bad[] = {
        {"short halves", concat({hex("0040"), Bytes(32, 1)}),
         "Unexpected failure: Length of first signature (r) 16 is smaller than expected 32"},
        {"odd count", concat({hex("0040"), Bytes(65, 1)}),
         "Unexpected failure: Expected length of HSM response signatures without prime length 65 "
         "to be even"},
        {"trailing bytes", concat({hex("0040"), Bytes(66, 1)}),
         "Unexpected failure: HSM response signatures without prime length have length 66, "
         "expected 64"},
        {"unpadded P-521", concat({hex("0084"), Bytes(132, 1)}),
         "Unexpected failure: HSM response signatures without prime length have length 132, "
         "expected 144"},
        {"odd double length", hex("0041"),
         "Unexpected failure: HSM returned double prime length 65 which is not divided by 2"},
        {"no length", hex("00"),
         "Failed to process HSM response payload: Payload length 1 is smaller than expected 2."},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        auto result = ecdsa_sv::EcdsaSign::process_response(reply(0, c.payload));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.text);
        EXPECT_TRUE(result.error().error_cause());
        // A malformed answer keeps its cause but is not worth repeating, in contrast to the
        // throttled answer after the loop.
        EXPECT_FALSE(result.error().retryable());
    }
    // The payload is a complete signature, but status 0xBB wins. The error is retryable because
    // the firmware error behind it is throttling.
    auto refused = ecdsa_sv::EcdsaSign::process_response(reply(0xBB, concat({hex("0040"), r, s})));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().retryable());
}

TEST(EcdsaSignAnswers, DerFormIsTheSignatureValue) {
    // The two values cover both DER integer rules: r has 31 leading zero bytes that must go, and s
    // has its top bit set, so it needs a zero byte in front to stay positive.
    Bytes r(32, 0);
    r[31] = 0x05;
    Bytes s(32, 0x80);
    auto signature = ecdsa_sv::EcdsaSign::process_response(reply(0, concat({hex("0040"), r, s})));
    ASSERT_TRUE(signature.has_value());
    auto der = signature->into_concatenated_der_encoded_byte_array();
    ASSERT_TRUE(der.has_value());
    // d2i_ECDSA_SIG moves the pointer it is given past the bytes it read, so it gets this copy and
    // not the buffer's own pointer.
    const unsigned char* p = der->data();
    // With nullptr as the first argument OpenSSL allocates the result, which the test owns and
    // frees at the end. The get0 calls return pointers into it that must not be freed separately.
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(BN_get_word(ECDSA_SIG_get0_r(parsed)), 5u);
    // The sign byte belongs to the encoding and not to the number, so s still measures 32 bytes
    // after parsing.
    EXPECT_EQ(BN_num_bytes(ECDSA_SIG_get0_s(parsed)), 32);
    ECDSA_SIG_free(parsed);
}

TEST(EddsaSignAnswers, ReadAtExactlyTheLayoutsLength) {
    const Bytes r = counting(32, 0x01);
    const Bytes s = counting(32, 0x81);
    auto ok = eddsa_sv::EddsaSign::process_response(reply(0, concat({hex("0040"), r, s})));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->debug(), "OrvoEddsaSignature { prime_length: 32 }");
    EXPECT_EQ(ok->into_concatenated_non_der_encoded_byte_array(), concat({r, s}));

    struct Bad {
        const char* name;
        Bytes payload;
        std::string text;
    };
    // 48 bytes give halves of 24, below 32; 63 cannot be halved; 80 gives halves of 40, which is
    // enough, but the total must be exactly 64.
    const Bad bad[] = {
        {"short", concat({hex("0040"), Bytes(48, 1)}),
         "Unexpected failure: Length of signature 24 is smaller than expected 32"},
        {"odd", concat({hex("0040"), Bytes(63, 1)}),
         "Unexpected failure: Failed to divide the length of HSM response signatures without prime "
         "length by 2"},
        {"trailing", concat({hex("0040"), Bytes(80, 1)}),
         "Unexpected failure: HSM response signatures without prime length have length 80, "
         "expected 64"},
        {"odd double length", hex("0041"),
         "Unexpected failure: HSM returned double prime length 65 which is not divisible by 2"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        auto result = eddsa_sv::EddsaSign::process_response(reply(0, c.payload));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.text);
    }
}

// ---- error tables ----------------------------------------------------------------------------

TEST(EcRequestErrors, TextsCausesAndRetryability) {
    using common::HsmRequestFfiError;
    auto malloc_error = [] {
        return HsmRequestFfiError(HsmRequestFfiError::Kind::CApiMallocFailed);
    };
    // The counterpart of malloc_error for the rows that expect no cause and no retry. Both lambdas
    // build a fresh error on each call.
    auto params_error = [] {
        return HsmRequestFfiError(HsmRequestFfiError::Kind::CApiInvalidParameters);
    };
    const std::string malloc_text = malloc_error().message();
    const std::vector<ErrorCase> cases = {
        {"sign-init",
         [&] {
             // The init errors show the inner text as it is, without the "request creation failed
             // with" prefix the sign and verify errors add.
             return std::make_unique<ecdsa_sv::CreateEcdsaSignInitRequestError>(
                 ecdsa_sv::CreateEcdsaSignInitRequestError::Variant::Internal, malloc_error());
         },
         malloc_text, true, true},
        {"ed verify-init",
         [&] {
             return std::make_unique<eddsa_sv::CreateEddsaVerifyInitRequestError>(
                 eddsa_sv::CreateEddsaVerifyInitRequestError::Variant::Internal, params_error());
         },
         params_error().message(), false, false},
        {"sign 188",
         [&] {
             // Return code 0x40000188 is singled out and becomes the hash length error, with the
             // code itself gone from the text. Other errors, as in the next row, keep their text
             // behind a prefix.
             return std::make_unique<ecdsa_sv::CreateEcdsaSignRequestError>(
                 ecdsa_sv::create_ecdsa_sign_request_error_from(
                     HsmRequestFfiError::ffi_unhandled_rc(0x40000188)));
         },
         "Length of data buffer is not a valid Hash length for ECDSA sign", false, false},
        {"sign other",
         [&] {
             return std::make_unique<ecdsa_sv::CreateEcdsaSignRequestError>(
                 ecdsa_sv::create_ecdsa_sign_request_error_from(malloc_error()));
         },
         "ECDSA sign request creation failed with " + malloc_text, true, true},
        {"verify 188",
         [&] {
             return std::make_unique<ecdsa_sv::CreateEcdsaVerifyRequestError>(
                 ecdsa_sv::create_ecdsa_verify_request_error_from(
                     HsmRequestFfiError::ffi_unhandled_rc(0x40000188)));
         },
         "Length of data buffer is not a valid Hash length for ECDSA Verify", false, false},
        {"ed sign 188",
         [&] {
             return std::make_unique<eddsa_sv::CreateEddsaSignRequestError>(
                 eddsa_sv::create_eddsa_sign_request_error_from(
                     HsmRequestFfiError::ffi_unhandled_rc(0x40000188)));
         },
         "Length of data buffer is not a valid Hash length for EdDSA sign", false, false},
        {"ed verify other",
         [&] {
             // Another return code is not translated, so the text keeps it after the prefix. The
             // expected text is built from the same code to avoid repeating its wording.
             return std::make_unique<eddsa_sv::CreateEddsaVerifyRequestError>(
                 eddsa_sv::create_eddsa_verify_request_error_from(
                     HsmRequestFfiError::ffi_unhandled_rc(0x40000206)));
         },
         "EdDSA Verify request creation failed with " +
             HsmRequestFfiError::ffi_unhandled_rc(0x40000206).message(),
         false, false},
        {"ed verify signature",
         [&] {
             // 4294967296 is 2 to the power of 32, one more than 32 bits can hold, so a field cut
             // to 32 bits would print 0 here.
             return std::make_unique<eddsa_sv::CreateEddsaVerifyRequestError>(
                 eddsa_sv::CreateEddsaVerifyRequestError::Variant::SignatureLengthTooLarge,
                 std::vector{kestrion_core::number_field(4294967296ULL)});
         },
         "Signature length 4294967296 is too large for EdDSA Verify", false, false},
        {"halves differ",
         [&] {
             // Both halves are longer than the required 2, so their difference, 3 against 4, is
             // the only thing wrong. The error comes from the real factory function and not from a
             // constructor.
             return std::make_unique<ecdsa_sv::OrvoEcdsaSignatureCreationError>(
                 ecdsa_sv::OrvoEcdsaSignature::new_(Bytes(3), Bytes(4), 2).error());
         },
         "Length of first signature (r) 3 is different from length of second signature (s) 4", true,
         false},
        {"second short",
         [&] {
             // Built directly from its two number fields, which fill the text in order: the actual
             // length 1, then the expected 2.
             return std::make_unique<ecdsa_sv::OrvoEcdsaSignatureCreationError>(
                 ecdsa_sv::OrvoEcdsaSignatureCreationError(
                     ecdsa_sv::OrvoEcdsaSignatureCreationError::Variant::SecondHalfTooShort,
                     {kestrion_core::number_field(1), kestrion_core::number_field(2)}));
         },
         "Length of second signature (s) 1 is smaller than expected 2", true, false},
    };
    check_error_table(cases);
}

}  // namespace
}  // namespace orvo_marshaling
