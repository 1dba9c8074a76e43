// RSA PKCS#1 v1.5 and RSA-PSS requests: what each builder puts on the wire, the length limits,
// how the probes read their answers, and the error tables.
#include <orvo_marshaling/rsa/rsa_pkcs.hpp>
#include <orvo_marshaling/rsa/rsa_pkcs_pss.hpp>

#include "crypto_test_util.hpp"

namespace orvo_marshaling {
namespace {

using namespace crypto_test;
using namespace rsa::rsa_pkcs::sign_verify;
using namespace rsa::rsa_pkcs::encrypt_decrypt;
using namespace rsa::rsa_pkcs_pss::sign_verify;
using FV = errors::FirmwareError::Variant;
using kestrion_core::session::digest::DigestMechanism;

constexpr std::uint32_t kSession = 0x40000007;  // a device bit: the builders clear it
// Opcodes, inputs and limits below are checked against this one handle. Its eight bytes all
// differ, so a swapped or dropped byte would show in the comparison.
constexpr std::uint64_t kKey = 0x0102030405060708ULL;
// The same handle as kKey, most significant byte first, which is how it is expected among a
// request's inputs. Change both constants together, or the golden rows fail.
const Bytes kKeyBytes = hex("0102030405060708");

// ---- golden requests ------------------------------------------------------------------------

TEST(RsaPkcsRequests, ProbesAndCommandsCarryTheKeyAndData) {
    // One golden row: a deferred builder call and the wire fields its request must decode to.
    // Fields that are the same for all rows, such as class and session, are checked in the loop
    // instead.
    struct Case {
        const char* name;
        // The builders return different error types, so each call is wrapped in a function whose
        // error is plain text. That lets them share one table.
        std::function<std::expected<common::HsmRequest, std::string>()> build;
        std::uint16_t opcode;
        // Compared in order and by count, so {kKeyBytes, {}} demands two inputs with the second
        // one empty, which is not the same as a single input.
        std::vector<Bytes> inputs;
        // The sizes of the output fields, not their contents. Where a builder takes a modulus
        // size, the second entry is that size.
        std::vector<std::uint16_t> outputs;
    };
    // Replaces a builder's own error type with its message text, which is all the loop needs to
    // report a failure. The result is taken by value, so the request can be moved out of it.
    auto ok = [](auto result) -> std::expected<common::HsmRequest, std::string> {
        if (!result) return std::unexpected(result.error().message());
        return std::move(*result);
    };
    // Serves as both the data to sign and the plaintext to encrypt. The builders have to pass it
    // on unchanged, without padding it to the modulus size.
    const Bytes data = hex("3031300d060960864801650304020105000420");
    // Used as signature and as ciphertext. Its 256 bytes lie inside the ranges the verify builder
    // (129 to 512) and the decrypt builder (17 to 512) accept.
    const Bytes signature(256, 0xA5);
    const Case cases[] = {
        {"sign-init",
         [&] { return ok(PrivateKeyRsaPkcsSignInit::create_request(kSession, kKey)); },
         0x0402,
         {kKeyBytes, {}},
         {2}},
        {"sign",
         [&] { return ok(PrivateKeyRsaPkcsSign::create_sign_request(kSession, kKey, data, 256)); },
         0x0402,
         {kKeyBytes, data},
         {2, 256}},
        {"verify-init",
         [&] { return ok(PublicKeyRsaPkcsVerifyInit::create_request(kSession, kKey)); },
         0x0104,
         {kKeyBytes, Bytes(50, 0)},
         {2}},
        {"verify",
         [&] { return ok(PublicKeyRsaPkcsVerify::create_request(kSession, kKey, signature)); },
         0x0102,
         {kKeyBytes, signature},
         {2, 256}},
        {"encrypt-init",
         [&] { return ok(RsaPkcsEncryptInit::create_encrypt_init_request(kSession, kKey)); },
         0x0402,
         {kKeyBytes, {}},
         {2}},
        {"decrypt-init",
         [&] { return ok(RsaPkcsDecryptInit::create_decrypt_init_request(kSession, kKey)); },
         0x0204,
         {kKeyBytes, Bytes(50, 0)},
         {2}},
        {"encrypt",
         [&] { return ok(RsaPkcsEncrypt::create_request(kSession, kKey, data, 256)); },
         0x0302,
         {kKeyBytes, data},
         {2, 256}},
        {"decrypt",
         [&] { return ok(RsaPkcsDecrypt::create_request(kSession, kKey, signature, 256)); },
         0x0202,
         {kKeyBytes, signature},
         {2, 256}},
        {"pss sign",
         [&] {
             // The 32 digest bytes must match SHA-256, or the builder refuses. The salt length 32
             // becomes an eight-byte big-endian input ahead of the key, and 384 is the modulus
             // size that reappears as the second output.
             return ok(PrivateKeyRsaPkcsPssSign::create_request(
                 kSession, kKey, Bytes(32, 7), DigestMechanism::DigestSha256, 32, 384));
         },
         0x0804,
         {be64(32), kKeyBytes, Bytes(32, 7)},
         {2, 384}},
        {"pss verify",
         [&] {
             // The call takes the digest before the signature, but on the wire the signature comes
             // first. No output size is passed in: the request is expected to announce 512 even
             // though this signature has 256 bytes.
             return ok(PublicKeyRsaPkcsPssVerify::create_request(
                 kSession, kKey, Bytes(48, 9), signature, DigestMechanism::DigestSha384, 20));
         },
         0x0004,
         {be64(20), kKeyBytes, signature, Bytes(48, 9)},
         {2, 512}},
    };
    // Every row goes through the same decoding and the same comparisons, so a new builder needs
    // only a new row.
    for (const auto& c : cases) {
        // Adds the row's name to any failure inside the loop, because the assertion lines are
        // shared by all rows.
        SCOPED_TRACE(c.name);
        auto request = c.build();
        // The request is dereferenced just below, so a refused build has to stop the test here. It
        // ends the whole test, and later rows are then not run.
        ASSERT_TRUE(request.has_value()) << request.error();
        const Wire w = wire(*request);
        EXPECT_EQ(w.opcode, c.opcode);
        EXPECT_EQ(w.cls, 4);
        // kSession is 0x40000007; with the bit 0x40000000 cleared, 7 is left.
        EXPECT_EQ(w.session, 7u);
        EXPECT_EQ(w.inputs, c.inputs);
        EXPECT_EQ(w.outputs, c.outputs);
        // None of these commands uses the extended header, so everything they send has to be in
        // the inputs compared above.
        EXPECT_TRUE(request->extended_header().empty());
    }
}

TEST(RsaPkcsRequests, PaddingSelectorAndHashTravelInTheParameterWords) {
    // Signature padding 0 for signing, 1 for the encryption probe.
    auto sign_init = PrivateKeyRsaPkcsSignInit::create_request(kSession, kKey);
    // Both probes share opcode 0x0402 and have identical inputs and outputs in the golden table,
    // so the second parameter word is what tells them apart there.
    auto encrypt_init = RsaPkcsEncryptInit::create_encrypt_init_request(kSession, kKey);
    ASSERT_TRUE(sign_init && encrypt_init);
    // A wrong selector would pass the golden test, which does not look at the parameter words.
    EXPECT_EQ(wire(*sign_init).param2, 0);
    EXPECT_EQ(wire(*encrypt_init).param2, 1);
    // SHA-224 reaches the HSM as vendor code 6, SHA-256 as 3.
    auto pss224 = PrivateKeyRsaPkcsPssSign::create_request(kSession, kKey, Bytes(28, 1),
                                                           DigestMechanism::DigestSha224, 0, 256);
    ASSERT_TRUE(pss224.has_value());
    // Differs from the call above only in the hash. SHA-224 digests have 28 bytes and SHA-1
    // digests have 20, so the same buffer is accepted there and refused here.
    auto pss1 = PrivateKeyRsaPkcsPssSign::create_request(kSession, kKey, Bytes(28, 1),
                                                         DigestMechanism::DigestSha1, 0, 256);
    ASSERT_FALSE(pss1.has_value()) << "a 28-byte digest is not SHA-1's";
    // For signing, the mismatch surfaces as a return code. The verify builder compares the lengths
    // itself and names both of them, as the PSS limits test shows.
    EXPECT_EQ(pss1.error().message(),
              "Unhandled return code received from orvo_api. Code: 40000206.");
}

// ---- limits ----------------------------------------------------------------------------------

TEST(RsaPkcsRequests, LengthLimitsAreCheckedBeforeAnythingIsBuilt) {
    using SignV = CreatePrivateKeyRsaPkcsSignRequestError::Variant;
    // 65535 bytes pass the own check (the vendor builder's body limit then refuses them).
    EXPECT_NE(PrivateKeyRsaPkcsSign::create_sign_request(kSession, kKey, Bytes(65535, 1), 256)
                  .error()
                  .variant(),
              SignV::DataBufferTooLarge);
    // 65536 is the first length that no longer fits 16 bits. Together with the 65535 case it pins
    // the builder's own limit exactly.
    EXPECT_EQ(PrivateKeyRsaPkcsSign::create_sign_request(kSession, kKey, Bytes(65536, 1), 256)
                  .error()
                  .variant(),
              SignV::DataBufferTooLarge);
    // The 51 data bytes are well within the limit, so only the modulus can be at fault. 65536 is
    // one more than a 16-bit output size can hold.
    auto too_wide = PrivateKeyRsaPkcsSign::create_sign_request(kSession, kKey, Bytes(51, 1), 65536);
    ASSERT_FALSE(too_wide.has_value());
    // The text is compared word for word, including the number it quotes, so any rewording of the
    // error has to be repeated here.
    EXPECT_EQ(too_wide.error().message(),
              "Modulus provided 65536 is too larger for Rsa Pkcs sign request.");

    // The nearest lengths outside the accepted range on either side: 128 is one below the minimum
    // of 129, and 513 is one above the maximum of 512.
    for (std::size_t size : {128, 513}) {
        auto refused = PublicKeyRsaPkcsVerify::create_request(kSession, kKey, Bytes(size, 1));
        ASSERT_FALSE(refused.has_value());
        // One text covers both directions, so it states the offending length and does not say
        // whether it was too short or too long.
        EXPECT_EQ(refused.error().message(), "Data buffer length " + std::to_string(size) +
                                                 " not supported for Rsa Pkcs verify operation.");
    }
    // Both ends of the range are inclusive. Lengths are not limited to common modulus sizes, since
    // 129 passes.
    for (std::size_t size : {129, 512}) {
        EXPECT_TRUE(PublicKeyRsaPkcsVerify::create_request(kSession, kKey, Bytes(size, 1)));
    }

    // Calls error() without checking first, so it relies on 65535 bytes still being refused at a
    // later stage. What matters is that the refusal is not the builder's own size check.
    EXPECT_NE(
        RsaPkcsEncrypt::create_request(kSession, kKey, Bytes(65535, 1), 256).error().variant(),
        CreateRsaPkcsEncryptRequestError::Variant::DataBufferTooLarge);
    EXPECT_EQ(
        RsaPkcsEncrypt::create_request(kSession, kKey, Bytes(65536, 1), 256).error().message(),
        "Data buffer too large for Rsa Pkcs encrypt request.");
    // The decrypt builder takes 17 to 512 input bytes only.
    for (std::size_t size : {16, 513}) {
        // 16 and 513 are one step outside the range at each end. The modulus size stays at 256, so
        // the input length alone causes the refusal.
        auto refused = RsaPkcsDecrypt::create_request(kSession, kKey, Bytes(size, 1), 256);
        ASSERT_FALSE(refused.has_value());
        // This limit is reported as a return code, while the verify builder has a text of its own
        // for its length range.
        EXPECT_EQ(refused.error().message(),
                  "Unhandled return code received from orvo_api. Code: 40000180.");
        // Sending the same input again cannot succeed, so a caller's retry loop must not pick this
        // error up.
        EXPECT_FALSE(refused.error().retryable());
    }
}

TEST(RsaPssRequests, LengthLimitsAndDigestCheck) {
    using SV = CreatePrivateKeyRsaPkcsPssSignRequestError::Variant;
    using VV = CreatePublicKeyRsaPkcsPssVerifyRequestError::Variant;
    // This buffer breaks two rules, since it is over the size limit and is not a 32-byte SHA-256
    // digest. The expected variant shows that the size limit is tested first.
    EXPECT_EQ(PrivateKeyRsaPkcsPssSign::create_request(kSession, kKey, Bytes(65536, 1),
                                                       DigestMechanism::DigestSha256, 0, 256)
                  .error()
                  .variant(),
              SV::DataBufferTooLarge);
    // 65535 bytes pass the own check; the vendor builder refuses the length for every hash.
    EXPECT_EQ(PrivateKeyRsaPkcsPssSign::create_request(kSession, kKey, Bytes(65535, 1),
                                                       DigestMechanism::DigestSha256, 0, 256)
                  .error()
                  .variant(),
              SV::FfiUnhandledRc);
    // 4294967295 is the largest 32-bit value and is accepted, although such a salt is far larger
    // than the 256-byte modulus. The builder therefore checks that the number fits, not that it
    // makes sense for the key.
    EXPECT_TRUE(PrivateKeyRsaPkcsPssSign::create_request(
        kSession, kKey, Bytes(32, 1), DigestMechanism::DigestSha256, 4294967295ULL, 256));
    // One more than the largest 32-bit value. Without the check, cutting it to 32 bits would turn
    // it into a salt length of 0.
    auto salt = PrivateKeyRsaPkcsPssSign::create_request(
        kSession, kKey, Bytes(32, 1), DigestMechanism::DigestSha256, 4294967296ULL, 256);
    ASSERT_FALSE(salt.has_value());
    EXPECT_EQ(salt.error().message(),
              "Salt length provided 4294967296 is too larger for Rsa PkcsPss sign request.");

    // The signature is also over its limit here, yet the digest mismatch is what gets reported: 32
    // bytes were given and SHA-1 has 20. The digest comparison thus precedes the signature size
    // check.
    auto digest = PublicKeyRsaPkcsPssVerify::create_request(
        kSession, kKey, Bytes(32, 1), Bytes(65536, 1), DigestMechanism::DigestSha1, 4294967296ULL);
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error().message(),
              "Digested data length 32 does not match the expected length 20.");
    // The digest is now a valid 20 bytes, so the signature length is the only thing under test.
    // 65535 may still fail later, but not with this variant.
    EXPECT_NE(PublicKeyRsaPkcsPssVerify::create_request(
                  kSession, kKey, Bytes(20, 1), Bytes(65535, 1), DigestMechanism::DigestSha1, 0)
                  .error()
                  .variant(),
              VV::SignatureBufferTooLarge);
    EXPECT_EQ(PublicKeyRsaPkcsPssVerify::create_request(
                  kSession, kKey, Bytes(20, 1), Bytes(65536, 1), DigestMechanism::DigestSha1, 0)
                  .error()
                  .variant(),
              VV::SignatureBufferTooLarge);
    // A 65536-byte digest is also the wrong length for SHA-1, but the size limit wins. With the
    // cases above, the order is digest buffer size, digest length, signature size.
    EXPECT_EQ(PublicKeyRsaPkcsPssVerify::create_request(kSession, kKey, Bytes(65536, 1), {},
                                                        DigestMechanism::DigestSha1, 0)
                  .error()
                  .message(),
              "Data buffer of length 65536 too large for Rsa PkcsPss verify request.");
}

// ---- answers -------------------------------------------------------------------------------

// The five RSA probes read their answers alike: the result-size refusal's first two bytes are
// the modulus size, success is an error, every other code a firmware error.
TEST(RsaProbeAnswers, OnlyTheResultSizeRefusalPasses) {
    using Read = std::function<std::expected<std::uint64_t, std::string>(common::HsmResponse)>;
    // Gives the probes' process_response functions one signature. The error becomes "variant:
    // message", so a single string comparison covers both the kind of error and its text.
    auto adapt = [](auto parse) -> Read {
        return [parse](common::HsmResponse r) -> std::expected<std::uint64_t, std::string> {
            auto v = parse(std::move(r));
            if (!v)
                return std::unexpected(std::string(v.error().variant_name()) + ": " +
                                       v.error().message());
            return *v;
        };
    };
    // success_text differs per probe because each names its own operation. The other expected
    // answers are shared by the table.
    struct Probe {
        const char* name;
        Read read;
        std::string success_text;
    };
    const Probe probes[] = {
        {"sign-init", adapt(&PrivateKeyRsaPkcsSignInit::process_response),
         "Unexpected success code received for sign."},
        {"verify-init", adapt(&PublicKeyRsaPkcsVerifyInit::process_response),
         "Unexpected success code received for verify."},
        {"encrypt-init", adapt(&RsaPkcsEncryptInit::process_encrypt_init_response),
         "Unexpected success code received for encryption."},
        {"decrypt-init", adapt(&RsaPkcsDecryptInit::process_response),
         "Unexpected success code received for decrypt."},
    };
    // Taken from the firmware error itself, so the loop checks that its text is passed on without
    // repeating the wording here.
    const std::string not_found = errors::FirmwareError(FV::KeyNotFound, 0xD0).message();
    for (const auto& p : probes) {
        SCOPED_TRACE(p.name);
        // The two bytes are read big-endian: 01 00 is 256.
        EXPECT_EQ(p.read(reply(kResultSize, hex("0100"))), 256u);
        // 02 00 is 512. The two bytes after it are ignored, so a longer answer is no error.
        EXPECT_EQ(p.read(reply(kResultSize, hex("0200ffff"))), 512u);
        // 149 and 156 are unmapped device errors, not success codes.
        for (std::uint32_t success : {0u}) {
            // The payload is a valid size answer on purpose. A probe that looked at the payload
            // before the code would wrongly return 256.
            auto r = p.read(reply(success, hex("0100")));
            ASSERT_FALSE(r.has_value());
            EXPECT_NE(r.error().find(p.success_text), std::string::npos) << r.error();
        }
        // The code is the right one but only one byte follows it. The length must be checked
        // before the two-byte read, or the read would run past the payload.
        auto short_payload = p.read(reply(kResultSize, hex("01")));
        ASSERT_FALSE(short_payload.has_value());
        EXPECT_EQ(short_payload.error(),
                  "PayloadProcessing: Payload length 1 is smaller than expected 2.");
        // A code other than success or the result-size refusal is reported as a firmware error,
        // and the empty payload must not be read at all.
        auto refused = p.read(reply(0xD0, {}));
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().find(not_found), std::string::npos) << refused.error();
    }
}

TEST(RsaProbeAnswers, RefusalsKeepTheFirmwareErrorsClassification) {
    auto throttled = PrivateKeyRsaPkcsSignInit::process_response(reply(0xBB, {}));
    ASSERT_FALSE(throttled.has_value());
    // Looks up the nested firmware error by type. The null check that follows has to come before
    // the variant is read.
    const auto* firmware = throttled.error().embedded<errors::FirmwareError>();
    ASSERT_NE(firmware, nullptr);
    EXPECT_EQ(firmware->variant(), FV::Throttled);
    // The probe's error has no say of its own here: a throttled device may accept the same request
    // later, and the caller has to learn that through the wrapper.
    EXPECT_TRUE(throttled.error().retryable());
    EXPECT_TRUE(throttled.error().error_cause());
    // Success has no firmware error to take a classification from, so the probe supplies its own:
    // it counts as having a cause and is not worth a retry.
    auto success = PublicKeyRsaPkcsVerifyInit::process_response(reply(0, {}));
    EXPECT_TRUE(success.error().error_cause());
    EXPECT_FALSE(success.error().retryable());
    // "Unexpected success code received for verify." has exactly 44 characters, so nothing may be
    // added before or after it.
    EXPECT_EQ(success.error().message().size(), 44u);
}

TEST(RsaCommandAnswers, LengthValueAnswersAreReadExactly) {
    // Sign, encrypt, decrypt (and so verify) and PSS sign read the same length-value answer.
    using Read = std::function<std::expected<Bytes, std::string>(common::HsmResponse)>;
    // Does for byte results what the adapter in the probe test does for sizes. The bytes are moved
    // out, since the parsed result is local.
    auto adapt = [](auto parse) -> Read {
        return [parse](common::HsmResponse r) -> std::expected<Bytes, std::string> {
            auto v = parse(std::move(r));
            if (!v)
                return std::unexpected(std::string(v.error().variant_name()) + ": " +
                                       v.error().message());
            return std::move(*v);
        };
    };
    const Read readers[] = {adapt(&PrivateKeyRsaPkcsSign::process_response),
                            adapt(&RsaPkcsEncrypt::process_response),
                            adapt(&RsaPkcsDecrypt::process_response),
                            adapt(&PrivateKeyRsaPkcsPssSign::process_response)};
    for (const auto& read : readers) {
        // 0003 announces three bytes, and those are returned. The two bytes after them are left
        // over and ignored.
        EXPECT_EQ(read(reply(0, hex("0003 0a0b0c 0d0e"))), hex("0a0b0c"));
        // Three bytes are announced and two follow. The length in the message counts what is left
        // after the length field, not the whole payload of four.
        EXPECT_EQ(read(reply(0, hex("0003 0a0b"))).error(),
                  "PayloadProcessing: Payload length 2 is smaller than expected 3.");
        // With no payload, already the two-byte length field cannot be read, so here the expected
        // size is 2.
        EXPECT_EQ(read(reply(0, {})).error(),
                  "PayloadProcessing: Payload length 0 is smaller than expected 2.");
        // A firmware error wins even over a well-formed payload; InvalidLength included.
        auto refused = read(reply(kResultSize, hex("0003 0a0b0c")));
        ASSERT_FALSE(refused.has_value());
        // rfind with start position 0 matches only at the very beginning, so this tests the
        // variant name and leaves the firmware text open.
        EXPECT_EQ(refused.error().rfind("FirmwareError: ", 0), 0u) << refused.error();
    }
    // 01 00 is 256, and 300 bytes follow, so 44 are dropped. A length whose high byte is in use
    // would expose a reader that swaps the bytes or takes only one.
    Bytes long_answer = concat({hex("0100"), Bytes(300, 4)});
    EXPECT_EQ(RsaPkcsDecrypt::process_response(reply(0, long_answer))->size(), 256u);
}

TEST(RsaPssAnswers, VerifyReadsOnlyTheStatus) {
    // Read as a length field, ffff would demand 65535 further bytes and fail. The answer still
    // passes, so the payload plays no part.
    EXPECT_TRUE(PublicKeyRsaPkcsPssVerify::process_response(reply(0, hex("ffff"))));
    auto refused = PublicKeyRsaPkcsPssVerify::process_response(reply(0xD0, {}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().embedded<errors::FirmwareError>()->variant(), FV::KeyNotFound);
}

// ---- error tables ----------------------------------------------------------------------------

TEST(RsaRequestErrors, TextsCausesAndRetryability) {
    using common::HsmRequestFfiError;
    using kestrion_core::number_field;
    // Taken from the wrapped error, so the rows below fix only the words that each outer error
    // puts around it.
    const std::string malloc_text =
        HsmRequestFfiError(HsmRequestFfiError::Kind::CApiMallocFailed).message();
    // Makes a new error on each call, so no row shares or uses up another row's value.
    auto ffi = [] { return HsmRequestFfiError(HsmRequestFfiError::Kind::CApiMallocFailed); };
    auto code = [] { return HsmRequestFfiError::ffi_unhandled_rc(0x188); };
    const std::string code_text = "Unhandled return code received from orvo_api. Code: 00000188.";
    // Each row gives a name, a factory, the exact text, and then two flags: whether there is an
    // error cause, and whether a retry makes sense. The factories return pointers so that
    // unrelated error types fit into one table.
    const std::vector<ErrorCase> cases = {
        {"sign-init internal",
         [&] {
             // Internal wraps the lower-level error: its text is embedded, and a failed allocation
             // makes the outer error retryable.
             return std::make_unique<CreatePrivateKeyRsaPkcsSignInitRequestError>(
                 CreatePrivateKeyRsaPkcsSignInitRequestError::Variant::Internal, ffi());
         },
         "Rsa Pkcs sign init request creation failed with " + malloc_text + ".", true, true},
        {"sign-init code",
         [&] {
             // An unhandled code is passed as a field and not as a nested error. It prints as
             // eight hex digits, so 0x188 becomes 00000188.
             return std::make_unique<CreatePrivateKeyRsaPkcsSignInitRequestError>(
                 CreatePrivateKeyRsaPkcsSignInitRequestError::Variant::FfiUnhandledRc,
                 std::vector{crypto::return_code_field(0x188)});
         },
         code_text, true, false},
        {"sign data",
         [&] {
             return std::make_unique<CreatePrivateKeyRsaPkcsSignRequestError>(
                 CreatePrivateKeyRsaPkcsSignRequestError::Variant::DataBufferTooLarge);
         },
         "Data buffer too large for Rsa Pkcs sign request.", false, false},
        {"sign internal",
         [&] {
             return std::make_unique<CreatePrivateKeyRsaPkcsSignRequestError>(
                 CreatePrivateKeyRsaPkcsSignRequestError::Variant::Internal, ffi());
         },
         "Rsa Pkcs sign request creation failed with " + malloc_text + ".", true, true},
        {"verify plaintext",
         [&] {
             return std::make_unique<CreatePublicKeyRsaPkcsVerifyRequestError>(
                 CreatePublicKeyRsaPkcsVerifyRequestError::Variant::PlaintextLengthTooLarge,
                 std::vector{number_field(700)});
         },
         "UX000: Plaintext length is too large (0).", true, false},
        {"verify data",
         [&] {
             return std::make_unique<CreatePublicKeyRsaPkcsVerifyRequestError>(
                 CreatePublicKeyRsaPkcsVerifyRequestError::Variant::DataBufferTooLarge);
         },
         "Data buffer too large for Rsa Pkcs verify request.", false, false},
        {"verify-init internal",
         [&] {
             return std::make_unique<CreatePublicKeyRsaPkcsVerifyInitRequestError>(
                 CreatePublicKeyRsaPkcsVerifyInitRequestError::Variant::Internal, ffi());
         },
         "Rsa Pkcs verify init request creation failed with " + malloc_text + ".", true, true},
        {"encrypt-init internal",
         [&] {
             return std::make_unique<CreateRsaPkcsEncryptInitRequestError>(
                 CreateRsaPkcsEncryptInitRequestError::Variant::Internal, ffi());
         },
         "Rsa Pkcs encrypt init request creation failed with " + malloc_text + ".", true, true},
        {"decrypt-init internal",
         [&] {
             return std::make_unique<CreateRsaPkcsDecryptInitRequestError>(
                 CreateRsaPkcsDecryptInitRequestError::Variant::Internal, ffi());
         },
         "Rsa Pkcs decrypt init request creation failed with " + malloc_text + ".", true, true},
        {"encrypt modulus",
         [&] {
             // The number is arbitrary. The error only formats the field it is given; the limit
             // itself is tested by the builders.
             return std::make_unique<CreateRsaPkcsEncryptRequestError>(
                 CreateRsaPkcsEncryptRequestError::Variant::ModulusSizeTooLarge,
                 std::vector{number_field(9)});
         },
         "Modulus provided 9 is too larger for Rsa Pkcs encrypt request.", false, false},
        {"decrypt modulus",
         [&] {
             return std::make_unique<CreateRsaPkcsDecryptRequestError>(
                 CreateRsaPkcsDecryptRequestError::Variant::ModulusSizeTooLarge,
                 std::vector{number_field(9)});
         },
         "Modulus provided 9 is too large for Rsa Pkcs decrypt request.", false, false},
        {"decrypt code",
         [&] {
             // The helper is given two variants and chooses by the kind of lower-level error. An
             // unhandled return code selects the first, which prints the bare code and is not
             // retryable.
             return std::make_unique<CreateRsaPkcsDecryptRequestError>(
                 crypto::from_ffi_error<CreateRsaPkcsDecryptRequestError>(
                     code(), CreateRsaPkcsDecryptRequestError::Variant::FfiUnhandledRc,
                     CreateRsaPkcsDecryptRequestError::Variant::Internal));
         },
         code_text, true, false},
        {"pss sign modulus",
         [&] {
             return std::make_unique<CreatePrivateKeyRsaPkcsPssSignRequestError>(
                 CreatePrivateKeyRsaPkcsPssSignRequestError::Variant::ModulusSizeTooLarge,
                 std::vector{number_field(70000)});
         },
         "Modulus provided 70000 is too larger for Rsa PkcsPss sign request.", false, false},
        {"pss sign internal",
         [&] {
             // The PSS errors have their own conversion function. A failed allocation becomes the
             // wrapping, retryable form.
             return std::make_unique<CreatePrivateKeyRsaPkcsPssSignRequestError>(
                 create_private_key_rsa_pkcs_pss_sign_request_error_from(ffi()));
         },
         "Rsa PkcsPss sign request creation failed with " + malloc_text + ".", true, true},
        {"pss sign code",
         [&] {
             // The same conversion function with a return code instead: the code is printed
             // without any operation name, and the error is no longer retryable.
             return std::make_unique<CreatePrivateKeyRsaPkcsPssSignRequestError>(
                 create_private_key_rsa_pkcs_pss_sign_request_error_from(
                     HsmRequestFfiError::ffi_unhandled_rc(0x40000206)));
         },
         "Unhandled return code received from orvo_api. Code: 40000206.", true, false},
        {"pss verify signature",
         [&] {
             // The order of the fields matters: the actual length comes first and the expected one
             // second. Swapping them would still compile.
             return std::make_unique<CreatePublicKeyRsaPkcsPssVerifyRequestError>(
                 CreatePublicKeyRsaPkcsPssVerifyRequestError::Variant::InvalidSignatureLength,
                 std::vector{number_field(10), number_field(256)});
         },
         "Signature data length 10 does not match the expected length 256.", false, false},
        {"pss verify internal",
         [&] {
             return std::make_unique<CreatePublicKeyRsaPkcsPssVerifyRequestError>(
                 create_public_key_rsa_pkcs_pss_verify_request_error_from(ffi()));
         },
         "Rsa PkcsPss verify request creation failed with " + malloc_text + ".", true, true},
    };
    check_error_table(cases);
}

}  // namespace
}  // namespace orvo_marshaling
