// AES-CBC and AES-ECB requests and the AES key probes: wire form, limits, answers, errors.
#include <orvo_marshaling/aes_encrypt_decrypt/aes_cbc_ecb.hpp>

#include "crypto_test_util.hpp"

namespace orvo_marshaling {
namespace {

using namespace crypto_test;
using aes_encrypt_decrypt::AesIv;
namespace aes_cbc = aes_encrypt_decrypt::aes_cbc;
namespace aes_ecb = aes_encrypt_decrypt::aes_ecb;
namespace probes = aes_encrypt_decrypt::common;
using FV = errors::FirmwareError::Variant;

constexpr std::uint32_t kSession = 3;
constexpr std::uint64_t kKey = 0xA1A2A3A4A5A6A7A8ULL;
// The handle 0xA1A2A3A4A5A6A7A8 as it travels among the inputs: big-endian, A1 first and A8 last.
// The eight bytes all differ, so a reversed byte order cannot pass the comparisons.
const Bytes kKeyBytes = hex("A1A2A3A4A5A6A7A8");

AesIv iv_of(std::uint8_t v) {
    AesIv iv;
    iv.fill(v);
    return iv;
}

TEST(AesRequests, WireForm) {
    const Bytes data(32, 0x5A);
    const Bytes iv(16, 0x11);
    // The last argument is the output length. It comes back below as the single output descriptor
    // of 32, separately from the length of the data.
    auto cbc = aes_cbc::create_encrypt_aes_cbc_request(kKey, kSession, iv_of(0x11), data, 32);
    ASSERT_TRUE(cbc.has_value());
    Wire w = wire(*cbc);
    EXPECT_EQ(w.opcode, 0x060E);
    EXPECT_EQ(w.cls, 4);
    // Input order is part of the command: IV, then key handle, then data. The three have different
    // fill bytes, so a swap shows up here.
    EXPECT_EQ(w.inputs, (std::vector<Bytes>{iv, kKeyBytes, data}));
    EXPECT_EQ(w.outputs, std::vector<std::uint16_t>{32});

    auto cbc_dec = aes_cbc::create_decrypt_aes_cbc_request(kKey, kSession, iv_of(0x11), data, 32);
    ASSERT_TRUE(cbc_dec.has_value());
    EXPECT_EQ(wire(*cbc_dec).opcode, 0x070E);

    // ECB takes neither an IV nor an output length. Its inputs start with the key, and the 32
    // bytes of data alone lead to an output of 32.
    auto ecb = aes_ecb::create_encrypt_aes_ecb_request(kKey, kSession, data);
    ASSERT_TRUE(ecb.has_value());
    w = wire(*ecb);
    EXPECT_EQ(w.opcode, 0x060E);
    EXPECT_EQ(w.inputs, (std::vector<Bytes>{kKeyBytes, data}));
    EXPECT_EQ(w.outputs, std::vector<std::uint16_t>{32});
    // This call takes the session before the key, the reverse of the free functions above. Both
    // are plain integers, so keep an eye on the order when copying a call.
    auto ecb_dec = aes_ecb::OrvoAesEcbDecryption::create_request(kSession, kKey, Bytes(15, 1));
    ASSERT_TRUE(ecb_dec.has_value()) << "the length rule is the HSM's";
    EXPECT_EQ(wire(*ecb_dec).opcode, 0x070E);
    EXPECT_TRUE(aes_ecb::create_encrypt_aes_ecb_request(kKey, kSession, {}));

    // The probes are one zero block under a zero IV with no output at all.
    auto probe = probes::create_encrypt_init_request_for_aes_key(kKey, kSession);
    // An output length of 0 leaves out the descriptor altogether instead of sending one of length
    // zero, which is why the probe's output list is empty below.
    auto expected =
        aes_cbc::create_encrypt_aes_cbc_request(kKey, kSession, AesIv{}, Bytes(16, 0), 0);
    // Both results must hold a request before the next line dereferences them, so this has to be
    // an ASSERT, which leaves the test on failure.
    ASSERT_TRUE(probe && expected);
    EXPECT_EQ(*probe, *expected);
    EXPECT_TRUE(wire(*probe).outputs.empty());
    auto decrypt_probe = probes::create_decrypt_init_request_for_aes_key(kKey, kSession);
    ASSERT_TRUE(decrypt_probe.has_value());
    EXPECT_EQ(wire(*decrypt_probe).opcode, 0x070E);
    EXPECT_EQ(wire(*decrypt_probe).inputs,
              (std::vector<Bytes>{Bytes(16, 0), kKeyBytes, Bytes(16, 0)}));
}

TEST(AesRequests, Limits) {
    // 65536 is one more than a 16-bit length can hold, so the conversion fails and no return code
    // from the request builder is involved.
    EXPECT_EQ(aes_cbc::create_encrypt_aes_cbc_request(kKey, kSession, AesIv{}, Bytes(65536, 1), 16)
                  .error()
                  .variant(),
              aes_cbc::CreateEncryptAesCbcRequestError::Variant::TypeConversion);
    // 65535 still fits 16 bits and gets past the conversion, but is then refused with a return
    // code. It is no multiple of 16 either, yet the code differs from the one for 15 bytes below.
    auto vendor =
        aes_cbc::create_encrypt_aes_cbc_request(kKey, kSession, AesIv{}, Bytes(65535, 1), 16);
    EXPECT_EQ(vendor.error().message(),
              "Unhandled return code received from orvo_api. Code: 40000188.");
    auto not_block =
        aes_cbc::create_decrypt_aes_cbc_request(kKey, kSession, AesIv{}, Bytes(15, 1), 16);
    EXPECT_EQ(not_block.error().message(),
              "Unhandled return code received from orvo_api. Code: 40000180.");
    EXPECT_EQ(aes_ecb::OrvoAesEcbDecryption::create_request(kSession, kKey, Bytes(65536, 1))
                  .error()
                  .message(),
              "Failed to convert ciphertext length into u16");
    // 40000 fits 16 bits and is a multiple of 16 (2500 blocks), so only its size can be the reason
    // for the refusal. The same code as for CBC appears under this class's own text.
    EXPECT_EQ(aes_ecb::OrvoAesEcbDecryption::create_request(kSession, kKey, Bytes(40000, 1))
                  .error()
                  .message(),
              "Unhandled code received from ORVO provider when generating AES-ECB decryption "
              "request. Error: 40000188.");
}

TEST(AesAnswers, ProbesAndOutputs) {
    // For a probe the good answer is status 183, not 0. The payload plays no part: two bytes here
    // and none in the next line are both accepted.
    EXPECT_TRUE(probes::process_encrypt_init_response_for_aes_key(reply(kResultSize, hex("0010"))));
    EXPECT_TRUE(probes::process_decrypt_init_response_for_aes_key(reply(kResultSize, {})));
    // Status 0 means success for a real command but is an error for a probe, which asks for no
    // output and so expects the result-size status.
    for (std::uint32_t success : {0u}) {
        EXPECT_EQ(
            probes::process_encrypt_init_response_for_aes_key(reply(success, {})).error().message(),
            "Unexpected success code received for encryption.");
        auto d = probes::process_decrypt_init_response_for_aes_key(reply(success, {}));
        EXPECT_EQ(d.error().message(), "Unexpected success code received for decryption.");
        EXPECT_TRUE(d.error().error_cause());
    }
    // Status 281 maps to KeyNotPermitted, and the probe error passes on the firmware error's text
    // without a prefix.
    auto refused = probes::process_encrypt_init_response_for_aes_key(reply(281, {}));
    EXPECT_EQ(refused.error().message(), errors::FirmwareError(FV::KeyNotPermitted).message());

    using Read = std::expected<Bytes, errors::FirmwareError> (*)(common::HsmResponse);
    // The four readers share one signature, so plain function pointers are enough to run them
    // through the same checks.
    for (Read read :
         {&aes_cbc::process_cbc_encrypt_response, &aes_cbc::process_cbc_decrypt_response,
          &aes_ecb::process_ecb_encrypt_response,
          &aes_ecb::OrvoAesEcbDecryption::process_response}) {
        // Comparing the whole std::expected with a value is true only when it holds that value, so
        // an unexpected error fails the check without being dereferenced.
        EXPECT_EQ(read(reply(0, hex("0102"))), hex("0102"));
        EXPECT_EQ(read(reply(0, {})), Bytes{});
        // The status is decided first: with 187 the two payload bytes are not returned, and the
        // caller gets Throttled.
        EXPECT_EQ(read(reply(187, hex("0102"))).error().variant(), FV::Throttled);
    }
}

TEST(AesRequestErrors, TextsCausesAndRetryability) {
    using common::HsmRequestFfiError;
    auto malloc_error = [] {
        return HsmRequestFfiError(HsmRequestFfiError::Kind::CApiMallocFailed);
    };
    // Taken from the error itself, so the rows below pin the text each wrapper adds and not the
    // wording of the inner error.
    const std::string malloc_text = malloc_error().message();
    const std::string cbc_code = "Unhandled return code received from orvo_api. Code: 40000206.";
    const std::vector<ErrorCase> cases = {
        {"cbc internal",
         [&] {
             return std::make_unique<aes_cbc::CreateEncryptAesCbcRequestError>(
                 aes_cbc::create_encrypt_aes_cbc_request_error_from(malloc_error()));
         },
         "Failed to create encrypt Aes-Cbc request. Error: " + malloc_text, true, true},
        {"cbc code",
         [&] {
             // The code is printed as eight hex digits with leading zeros, so 0x188 becomes
             // 00000188. Unlike the malloc row, a return code gets no "Failed to create" prefix.
             return std::make_unique<aes_cbc::CreateEncryptAesCbcRequestError>(
                 aes_cbc::create_encrypt_aes_cbc_request_error_from(
                     HsmRequestFfiError::ffi_unhandled_rc(0x188)));
         },
         "Unhandled return code received from orvo_api. Code: 00000188.", true, false},
        {"probe internal",
         [&] {
             // Two levels of wrapping: the return code becomes a CBC error, which becomes the
             // cause of the probe error. The text shows one prefix followed by the CBC text.
             return std::make_unique<aes_encrypt_decrypt::common::CreateEncryptInitRequestError>(
                 aes_encrypt_decrypt::common::CreateEncryptInitRequestError::Variant::Internal,
                 aes_cbc::create_encrypt_aes_cbc_request_error_from(
                     HsmRequestFfiError::ffi_unhandled_rc(0x40000206)));
         },
         "Failed to create encrypt init request. Error: " + cbc_code, true, false},
        {"decrypt probe length",
         [&] {
             // The text field fills the end of the message, and with no inner error there is
             // neither a cause nor a reason to retry.
             return std::make_unique<aes_encrypt_decrypt::common::CreateDecryptInitRequestError>(
                 aes_encrypt_decrypt::common::CreateDecryptInitRequestError::Variant::
                     LengthTypeConversion,
                 std::vector{kestrion_core::text_field("x")});
         },
         "Failed to convert the length to the expected: x", false, false},
        {"ecb decrypt internal",
         [&] {
             return std::make_unique<aes_ecb::CreateDecryptAesEcbRequestError>(
                 aes_ecb::create_decrypt_aes_ecb_request_error_from(malloc_error()));
         },
         "Failed to create decrypt Aes-Ecb request. Error: " + malloc_text, true, true},
        {"ecb encrypt conversion",
         [&] {
             return std::make_unique<aes_ecb::CreateEncryptAesEcbRequestError>(
                 aes_ecb::CreateEncryptAesEcbRequestError::Variant::TypeConversion);
         },
         "Failed to convert data type into another type", false, false},
    };
    // The rows build their errors only inside this call, and the lambdas capture by reference, so
    // the locals above must still be alive here.
    check_error_table(cases);
}

}  // namespace
}  // namespace orvo_marshaling
