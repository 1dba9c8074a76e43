// Connect-sequence packets and the information queries: golden bytes and error replies.
#include <gtest/gtest.h>
#include <orvo_marshaling/admin/app_initialize.hpp>
#include <orvo_marshaling/admin/cluster_info.hpp>
#include <orvo_marshaling/admin/hsm_info.hpp>
#include <orvo_marshaling/admin/qelvo_ext.hpp>
#include <orvo_marshaling/admin/server_handshake.hpp>

#include <string>

#include "admin_test_util.hpp"

namespace orvo_marshaling {
namespace {

using namespace admin_test;
using FV = admin::FirmwareError::Variant;

// ---- server handshake ---------------------------------------------------------------------

TEST(ServerHandshake, VersionPacketCarriesMajorAndMinorOnly) {
    using server_handshake::ServerVersionInfoCommandBuilder;
    // The optional arguments are the two daemon constants, which the payload check below pins to 2
    // and 9.
    auto packet = ServerVersionInfoCommandBuilder::create_daemon_version_packet(
                      server_handshake::kDaemonVersionMajor, server_handshake::kDaemonVersionMinor)
                      .value();
    // The header is 56 bytes. Byte 16 is the low byte of the payload length, here 2 for the two
    // version bytes, and byte 48 is 10 for this request. Comparing the whole header also proves
    // that the remaining bytes stay zero.
    Bytes expected_header(56, 0);
    expected_header[16] = 2;
    expected_header[48] = 10;
    EXPECT_EQ(header_bytes(packet), expected_header);
    EXPECT_EQ(packet.payload(), (Bytes{0x02, 0x09}));

    using V = server_handshake::ServerVersionInfoRequestError::Variant;
    // With both parts missing the major version is reported, which fixes the order of the two
    // checks.
    EXPECT_EQ(
        ServerVersionInfoCommandBuilder::create_daemon_version_packet(std::nullopt, std::nullopt)
            .error()
            .variant(),
        V::InvalidMajorVersionParameter);
    // The major part is present here, so the check gets as far as the minor one.
    auto no_minor = ServerVersionInfoCommandBuilder::create_daemon_version_packet(2, std::nullopt);
    EXPECT_EQ(no_minor.error().variant(), V::InvalidMinorVersionParameter);
    EXPECT_EQ(no_minor.error().message(), "Invalid minor version parameter value.");
    EXPECT_FALSE(no_minor.error().error_cause());
}

TEST(ServerHandshake, VersionReply) {
    using server_handshake::process_component_version_response;
    // The payload is exactly two bytes with the major part first, so {3, 2} reads as version 3.2.
    auto version = process_component_version_response(reply(0, {3, 2})).value();
    EXPECT_EQ(version, (server_handshake::ComponentVersion{3, 2}));
    EXPECT_EQ(version.debug(), "ComponentVersion { major: 3, minor: 2 }");

    // One byte too few and one too many are both refused, because the length must match exactly
    // rather than being a minimum.
    for (Bytes payload : {Bytes{1}, Bytes{1, 2, 3}}) {
        auto error = process_component_version_response(reply(0, payload)).error();
        EXPECT_EQ(error.message(), "Failed to create HsmResponse structure.");
        EXPECT_FALSE(error.error_cause());
    }
    // A throttled status wins over a well-formed payload.
    auto failed = process_component_version_response(reply(187, {3, 2})).error();
    EXPECT_EQ(failed.message(),
              "HSM returned error. Error: " + admin::FirmwareError(FV::Throttled).message());
    // The wrapping error keeps the retry property of the firmware error inside it, so a caller can
    // ask the outer error whether to try again.
    EXPECT_TRUE(failed.retryable());
}

TEST(ServerHandshake, ClientVersionReportGoldenBytes) {
    const std::string build_id(71, 'b');
    // The fields are picked to be recognisable in the body: a one-character platform, a
    // 71-character build id, and the numbers 5, 17 and 0.
    server_handshake::SdkVersion version{"x", build_id, server_handshake::SdkType::OpenSSLProvider,
                                         5,   17,       0};
    auto packet = server_handshake::QelvoClientVersionInfo::create_request(version).value();
    EXPECT_EQ(packet.header().in_len, 164);
    EXPECT_EQ(packet.header().msg_type, 0xAA);
    const Bytes& body = packet.payload();
    ASSERT_EQ(body.size(), 164u);
    // After the first four bytes come the three version numbers as little-endian words: 5 at
    // offset 4, 17 (0x11) at 8 and 0 at 12. Byte 16 holds the SDK type, which is 0x0A for the
    // OpenSSL provider.
    const Bytes head{0xE0, 0xD1, 0x00, 0x0F, 0x05, 0, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 0x0A};
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 17), head);
    EXPECT_EQ(Bytes(body.begin() + 17, body.begin() + 32), Bytes(15, 0));
    // The text area starts at offset 32 and holds the platform, a colon and the build id. With the
    // platform "x" the colon is at 33 and the 71-byte build id runs from 34 up to 105. Everything
    // after it must be zero up to the fixed size of 164.
    EXPECT_EQ(body[32], 0x78);
    EXPECT_EQ(body[33], 0x3A);
    EXPECT_EQ(std::string(body.begin() + 34, body.begin() + 105), build_id);
    EXPECT_EQ(Bytes(body.begin() + 105, body.end()), Bytes(164 - 105, 0));
}

TEST(ServerHandshake, ClientVersionReportCutsLongTextsOnCharacterBoundaries) {
    const std::string build_id(71, 'b');
    // 56 ASCII bytes and a two-byte character straddling the 57-byte limit.
    const std::string platform = std::string(56, 'p') + "\xC3\xA9" + std::string(42, 'q');
    server_handshake::SdkVersion version{platform, build_id, server_handshake::SdkType::Pkcs11,
                                         5,        17,       0};
    auto packet = server_handshake::QelvoClientVersionInfo::create_request(version).value();
    const Bytes& body = packet.payload();
    EXPECT_EQ(body[16], 4);
    // A plain cut at 57 bytes would keep the first half of the two-byte character. The cut steps
    // back to 56 bytes instead, so the colon follows directly at offset 32 + 56 = 88 and the text
    // stays valid UTF-8.
    EXPECT_EQ(std::string(body.begin() + 32, body.begin() + 89), std::string(56, 'p') + ":");

    // An empty platform leaves its separator in place, so the text area begins with the colon.
    server_handshake::SdkVersion empty{"", build_id, server_handshake::SdkType::CLI, 1, 2, 3};
    auto report = server_handshake::QelvoClientVersionInfo::create_request(empty).value();
    EXPECT_EQ(report.payload()[32], ':');
    EXPECT_EQ(report.payload()[16], 2);
    // The text is two letters and one three-byte character, five bytes in all. A limit of 4 falls
    // inside that character, so the result goes back to the two letters.
    EXPECT_EQ(server_handshake::utf8_prefix("ab\xE2\x82\xAC", 4), "ab");
}

TEST(ServerHandshake, ServerInformationRequests) {
    using namespace server_handshake;
    // The management request carries no caller data: its 48-byte block is all zeros, and the
    // header differs from the cryptographic request by its message type.
    auto management = ManagementConnectionServerInfo::create_request().value();
    EXPECT_EQ(management.header().msg_type, 0xF4);
    EXPECT_EQ(management.header().srv_flag, 1);
    EXPECT_EQ(management.header().in_len, 48);
    EXPECT_EQ(management.payload(), Bytes(48, 0));

    auto crypto = CryptographicConnectionServerInfo::create_request(0x1122334455667788).value();
    EXPECT_EQ(crypto.header().msg_type, 0xF5);
    Bytes expected(48, 0);
    // The 64-bit argument goes into the first eight bytes in little-endian order, and the other 40
    // bytes stay zero.
    const Bytes le{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    std::copy(le.begin(), le.end(), expected.begin());
    EXPECT_EQ(crypto.payload(), expected);
}

TEST(ServerHandshake, ServerInformationReplies) {
    using namespace server_handshake;
    Bytes payload(80);
    // Each byte holds its own index, so a copy that starts at the wrong offset would show up in
    // the comparison. The payload has 80 bytes and the parser returns the first 64, which means
    // that a longer reply is accepted.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    auto info = ManagementConnectionServerInfo::process_response(reply(0, payload)).value();
    EXPECT_EQ(Bytes(info.begin(), info.end()), Bytes(payload.begin(), payload.begin() + 64));

    // 63 bytes is one below the minimum. The message states both the actual and the expected
    // length, and the length error is kept as the cause.
    auto short_reply = ManagementConnectionServerInfo::process_response(reply(0, Bytes(63)));
    EXPECT_EQ(short_reply.error().message(),
              "Failed to process HSM response with reason Server details response has invalid "
              "payload length. Length: 63. Expected: 64");
    EXPECT_TRUE(short_reply.error().error_cause());
    // The payload is long enough here, so the failure can come from the status alone.
    EXPECT_EQ(
        ManagementConnectionServerInfo::process_response(reply(187, payload)).error().message(),
        admin::FirmwareError(FV::Throttled).message());

    // For the cryptographic connection the status decides by itself: an empty payload and one of
    // an odd size both succeed.
    EXPECT_TRUE(CryptographicConnectionServerInfo::process_response(reply(0, {})));
    EXPECT_TRUE(CryptographicConnectionServerInfo::process_response(reply(0, Bytes(7))));
    EXPECT_EQ(CryptographicConnectionServerInfo::process_response(reply(187, {})).error(),
              admin::FirmwareError(FV::Throttled));
}

// ---- application initialisation and authorisation -------------------------------------------

TEST(AppInitialize, RequestCarriesThePartitionName) {
    auto request = app_initialize::ApplInitializeCommand::create_initialize_request().value();
    EXPECT_EQ(request.header().opcode, 0x92);
    const Bytes& body = request.payload();
    const std::string name = "PARTITION_1";
    // The name is searched for in the whole body, so the test does not depend on the offset at
    // which the builder places it.
    EXPECT_NE(std::search(body.begin(), body.end(), name.begin(), name.end()), body.end());
}

TEST(AppInitialize, ReplyValuesAndErrors) {
    using app_initialize::InitializationProps;
    // The reply is 20 bytes with two big-endian words of interest. Setting byte 7 to 1 gives flags
    // of 1 from bytes 4 to 7, and setting byte 19 to 0x2A gives a value of 42 from bytes 16 to 19.
    Bytes payload(20, 0);
    payload[7] = 0x01;
    payload[19] = 0x2A;
    auto props = InitializationProps::from_hsm_response(reply(0, payload)).value();
    EXPECT_EQ(props.response_flags, 1u);
    EXPECT_EQ(props.initialization_value, 42u);

    // The sizes on either side of 20 both fail, so the length check is exact.
    for (std::size_t size : {19u, 21u}) {
        auto error = InitializationProps::from_hsm_response(reply(0, Bytes(size))).error();
        EXPECT_EQ(error.message(), "Failed to create HsmResponse structure.");
    }
    Bytes failed(20, 0);
    // The response code in the first word is read as little-endian: a 5 in byte 0 is reported as
    // code 5, although the two value words of this same reply are big-endian.
    failed[0] = 5;
    auto error = InitializationProps::from_hsm_response(reply(0, failed)).error();
    EXPECT_EQ(error.message(),
              "HSM returned error. Error: General HSM Error: \"Initialize Failed\". Response "
              "Code: 5");
    EXPECT_TRUE(error.error_cause());
    // The payload is the good one from above, so this failure comes from the status. It is
    // reported as a failed HSM operation, not as a malformed reply.
    EXPECT_EQ(InitializationProps::from_hsm_response(reply(187, payload)).error().variant(),
              app_initialize::AppInitializeError::Variant::HsmOperationFailed);
}

TEST(AppInitialize, BuilderFailuresConvertPerCommand) {
    // The same library code converts differently per command. Application initialisation has its
    // own variant for 0x4000021C, while session authorisation below reports it as unhandled and
    // prints it in decimal, 1073742364.
    EXPECT_EQ(app_initialize::app_initialize_error_from(
                  common::HsmRequestFfiError::ffi_unhandled_rc(0x4000021C))
                  .variant(),
              app_initialize::AppInitializeError::Variant::CApiInvalidParameterSpecified);
    auto authorize = authorize_session::authorize_session_error_from(
        common::HsmRequestFfiError::ffi_unhandled_rc(0x4000021C));
    EXPECT_EQ(authorize.message(),
              "Unhandled return code received from orvo_api. Error: \"C API Return Code: "
              "1073742364\".");
    // A library error without a dedicated variant falls back to the general request error, and an
    // allocation failure remains retryable after the conversion.
    auto other = app_initialize::app_initialize_error_from(
        common::HsmRequestFfiError(common::HsmRequestFfiError::Kind::CApiMallocFailed));
    EXPECT_EQ(other.variant(),
              app_initialize::AppInitializeError::Variant::UnexpectedRequestGenerationError);
    EXPECT_TRUE(other.retryable());
}

TEST(AuthorizeSession, RequestNeedsBothHandles) {
    using authorize_session::AuthorizeSessionCommandBuilder;
    using V = authorize_session::AuthorizeSessionError::Variant;
    // The session handle is checked before the target handle. A missing session handle gives the
    // same error whether or not the target is present, and the target error needs a valid first
    // handle.
    EXPECT_EQ((AuthorizeSessionCommandBuilder{std::nullopt, 7})
                  .create_authorize_request()
                  .error()
                  .variant(),
              V::InvalidSessionHandle);
    EXPECT_EQ((AuthorizeSessionCommandBuilder{std::nullopt, std::nullopt})
                  .create_authorize_request()
                  .error()
                  .variant(),
              V::InvalidSessionHandle);
    EXPECT_EQ((AuthorizeSessionCommandBuilder{5, std::nullopt})
                  .create_authorize_request()
                  .error()
                  .variant(),
              V::InvalidTargetSessionHandle);
    auto request =
        AuthorizeSessionCommandBuilder{0xC0000005, 0x11223344}.create_authorize_request().value();
    EXPECT_EQ(request.header().opcode, 0xDD);
    const Bytes& body = request.payload();
    ASSERT_GE(body.size(), 24u);
    // The request block is addressed from the end of the body because the builder puts its
    // descriptors in front. The size assertion above has to come first, since stepping back 24
    // bytes in a shorter body would be undefined.
    const Bytes tail(body.end() - 24, body.end());
    // The session handle 0xC0000005 is sent as 5, so its two top bits are cleared on the way. The
    // target handle 0x11223344 is sent in full, and both words are big-endian.
    EXPECT_EQ(Bytes(tail.begin() + 12, tail.begin() + 16), (Bytes{0, 0, 0, 5}));
    EXPECT_EQ(Bytes(tail.begin() + 20, tail.end()), (Bytes{0x11, 0x22, 0x33, 0x44}));
}

TEST(AuthorizeSession, Replies) {
    using authorize_session::AuthorizeSessionCommandBuilder;
    // A good reply has exactly 16 bytes. One byte more is refused even though the status and the
    // code are both zero.
    EXPECT_TRUE(AuthorizeSessionCommandBuilder::process_authorize_response(reply(0, Bytes(16))));
    EXPECT_EQ(AuthorizeSessionCommandBuilder::process_authorize_response(reply(0, Bytes(17)))
                  .error()
                  .message(),
              "Failed to create HsmResponse structure.");
    Bytes failed(16, 0);
    // A 9 in byte 0 is reported as code 9, so this reply's code is read as little-endian too.
    failed[0] = 9;
    EXPECT_EQ(AuthorizeSessionCommandBuilder::process_authorize_response(reply(0, failed))
                  .error()
                  .message(),
              "HSM returned error. Error: General HSM Error: \"Authorize Session Failed\". "
              "Response Code: 9");
}

// ---- HSM and partition information ----------------------------------------------------------

Bytes hsm_info_payload(std::string_view model, std::string_view version_text,
                       std::string_view text_292, std::size_t size = 748) {
    // Builds the record field by field, and each width matters because later offsets depend on it.
    // The header and padding take 20 bytes, the first text runs to 70, the model to 102 and the
    // version text to 134. The parsed field names such as words_136 and text_292 carry the offset
    // at which they start.
    Bytes p = response_header(0);
    p.resize(20, 0);
    append_text(p, "hsm-one", 50);
    append_text(p, model, 32);
    append_text(p, version_text, 32);
    // The version text ends at 134, so this adds two padding bytes that put the 24 words at offset
    // 136.
    p.resize(136, 0);
    for (std::uint32_t i = 0; i < 24; ++i) append_be32(p, i);
    // These four bytes sit at offsets 232 to 235. The values 7 and 3 come back as part of the LS2
    // hardware version, and 0x34 comes back as byte_234.
    p.insert(p.end(), {7, 3, 0x34, 0x35});
    for (std::uint8_t i = 0; i < 16; ++i) p.push_back(static_cast<std::uint8_t>(0xA0 + i));
    for (std::uint32_t i = 0; i < 6; ++i) append_be32(p, 100 + i);
    append_text(p, "5.17.0  ", 16);
    append_text(p, text_292, 64);
    append_text(p, "sn", 64);
    p.resize(731, 0);
    append_text(p, "", 0);
    // The final resize can shorten as well as extend, which lets a test cut the record inside its
    // last field.
    p.resize(size, 0);
    return p;
}

TEST(HsmInfo, RequestIsBuiltByTheVendorBuilder) {
    auto request = get_hsm_info::create_request(0x45).value();
    EXPECT_EQ(request.header().opcode, 0x94);
}

TEST(HsmInfo, ParsesTheRecord) {
    auto info =
        get_hsm_info::process_response(reply(0, hsm_info_payload("KS2", "2.1.0", "abc def ghi")))
            .value();
    EXPECT_EQ(info.text_20, "hsm-one");
    EXPECT_EQ(info.model, "KS2");
    // The last element of each array is checked, so a wrong element count or start offset would
    // show. Byte 15 was written as 0xA0 + 15 = 0xAF, and word 5 as 100 + 5.
    EXPECT_EQ(info.words_136[23], 23u);
    EXPECT_EQ(info.byte_234, 0x34);
    EXPECT_EQ(info.bytes_236[15], 0xAF);
    EXPECT_EQ(info.words_252[5], 105u);
    // The field was written with two trailing spaces, which the parser trims.
    EXPECT_EQ(info.text_276, "5.17.0");
    // The first word is dropped when another one follows: "abc def ghi" becomes "def ghi". The LS2
    // case below has one word and trailing spaces, and there the word itself is kept.
    EXPECT_EQ(info.text_292, "def ghi");
    EXPECT_EQ(info.hardware_version, (get_hsm_info::HardwareVersion{1, 2, 1}));
    EXPECT_TRUE(info.hardware_version_known);

    // For the LS2 model the version text "9.9.9" is ignored. The result starts with 0 and takes
    // the 7 and 3 that the payload holds at offsets 232 and 233.
    auto ls2 = get_hsm_info::process_response(reply(0, hsm_info_payload("LS2", "9.9.9", "abc   ")))
                   .value();
    EXPECT_EQ(ls2.hardware_version, (get_hsm_info::HardwareVersion{0, 7, 3}));
    EXPECT_EQ(ls2.text_292, "abc");
}

TEST(HsmInfo, HardwareVersionText) {
    struct Case {
        std::string_view text;
        std::uint8_t major;
        std::uint8_t minor;
    };
    // Both numbers must fit in 8 bits and the second must be followed by another character. That
    // is why "2.1" and "300.1.0" give 0 and 0 while "255.255-x" is accepted. Unusable text is not
    // an error, and the leading 1 stays in each case.
    for (const Case& c : {Case{"2.1.0", 2, 1}, Case{"2.1", 0, 0}, Case{"300.1.0", 0, 0},
                          Case{".1.0", 0, 0}, Case{"255.255-x", 255, 255}, Case{"", 0, 0}}) {
        EXPECT_EQ(get_hsm_info::determine_hardware_version(c.text, "X", 7, 3),
                  (get_hsm_info::HardwareVersion{1, c.major, c.minor}))
            << c.text;
    }
}

TEST(HsmInfo, ErrorReplies) {
    // 730 bytes: the last text field is incomplete.
    EXPECT_EQ(get_hsm_info::process_response(reply(0, hsm_info_payload("X", "1.2.3", "a", 730)))
                  .error()
                  .variant(),
              FV::HsmResponseProcessing);
    // 731 bytes is where the last text field ends, so this is the shortest record accepted. The
    // default size of 748 shows that extra bytes are tolerated.
    EXPECT_TRUE(get_hsm_info::process_response(reply(0, hsm_info_payload("X", "1.2.3", "a", 731))));
    Bytes bad_utf8 = hsm_info_payload("X", "1.2.3", "a");
    // Offset 70 is the first byte of the model text, after 20 bytes of header and padding and a
    // 50-byte text. The value 0xFF cannot occur in UTF-8, so the whole reply is refused.
    bad_utf8[70] = 0xFF;
    EXPECT_EQ(get_hsm_info::process_response(reply(0, bad_utf8)).error().variant(),
              FV::HsmResponseProcessing);
    // The header's code is examined after the fields: a short reply reports the short read.
    Bytes failing = hsm_info_payload("X", "1.2.3", "a");
    // The header code is big-endian, so its low byte is byte 3 and the word reads as 187.
    failing[3] = 187;
    EXPECT_EQ(get_hsm_info::process_response(reply(0, failing)).error().variant(), FV::Throttled);
    failing.resize(100);
    EXPECT_EQ(get_hsm_info::process_response(reply(0, failing)).error().variant(),
              FV::HsmResponseProcessing);
    // A failing status is examined before the fields. Otherwise the empty payload would be
    // reported as a short read.
    EXPECT_EQ(get_hsm_info::process_response(reply(187, {})).error().variant(), FV::Throttled);
}

TEST(PartitionInfo, RequestSendsAtMostFifteenNameBytes) {
    const std::string long_name = "ABCDEFGHIJKLMNOPQRST";
    auto request =
        get_partition_info::create_get_partition_info_request(
            3, std::span(reinterpret_cast<const std::uint8_t*>(long_name.data()), long_name.size()))
            .value();
    EXPECT_EQ(request.header().opcode, 0xA2);
    const Bytes& body = request.payload();
    // The name field is the last 16 bytes of the body. Fifteen of the 20 letters are sent and the
    // sixteenth byte stays zero, so the name is terminated even when it is cut.
    const Bytes name_field(body.end() - 16, body.end());
    EXPECT_EQ(std::string(name_field.begin(), name_field.begin() + 15), long_name.substr(0, 15));
    EXPECT_EQ(name_field[15], 0);

    // The array elements without an initialiser are zero, so the four letters are followed by
    // twelve zero bytes and pass through unchanged.
    std::array<std::uint8_t, 16> field{'P', 'A', 'R', 'T'};
    auto shorter = get_partition_info::create_get_partition_info_request(3, field).value();
    const Bytes tail(shorter.payload().end() - 16, shorter.payload().end());
    EXPECT_EQ(tail, (Bytes{'P', 'A', 'R', 'T', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // An empty name is refused with a library code. This error type prints the code in
    // hexadecimal, unlike the decimal form in the session authorisation error.
    auto empty = get_partition_info::create_get_partition_info_request(3, {});
    EXPECT_EQ(empty.error().message(),
              "Unhandled return code received from orvo_api. Code: 4000021C.");
}

TEST(PartitionInfo, Replies) {
    // The reply is a 16-byte header followed by a 248-byte record. Each record byte holds the low
    // 8 bits of its payload index, so a value read from the record shows where it came from.
    Bytes payload(264, 0);
    for (std::size_t i = 16; i < 264; ++i) payload[i] = static_cast<std::uint8_t>(i);
    auto record =
        get_partition_info::process_get_partition_info_response(reply(0, payload)).value();
    EXPECT_EQ(Bytes(record.begin(), record.end()), Bytes(payload.begin() + 16, payload.end()));
    // The bytes 0x24 to 0x2B are payload indexes 36 to 43, which makes this a big-endian 64-bit
    // value at record offset 20. The state value 64 is likewise payload byte 64, at record offset
    // 48.
    EXPECT_EQ(get_partition_info::partition_value(record), 0x2425262728292A2BULL);
    EXPECT_EQ(get_partition_info::fips_state(record), 64);
    // The zero-filled payloads carry no failing code, so the size is what gets them refused: 264
    // is required exactly.
    for (std::size_t size : {263u, 265u}) {
        EXPECT_EQ(get_partition_info::process_get_partition_info_response(reply(0, Bytes(size)))
                      .error()
                      .variant(),
                  FV::HsmResponseProcessing);
    }
    Bytes failing(264, 0);
    failing[0] = 187;  // read little-endian, as the HSM sends it
    EXPECT_EQ(get_partition_info::process_get_partition_info_response(reply(0, failing))
                  .error()
                  .variant(),
              FV::Throttled);
}

// ---- cluster information ---------------------------------------------------------------------

Bytes cluster_payload(std::uint64_t num_nodes, std::size_t entries, std::size_t size = 4360) {
    // The payload has 32 slots of 136 bytes, which makes 4352, followed by an 8-byte node count.
    // The zero fill terminates each name. The count and the number of filled slots are separate
    // arguments, so a test can make them disagree.
    Bytes p(4360, 0);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::string name = "node-" + std::to_string(i);
        std::copy(name.begin(), name.end(), p.begin() + static_cast<std::ptrdiff_t>(136 * i));
        // Within a slot the name occupies 128 bytes, the zone id starts at 128 and the node id at
        // 130. Node ids begin at 5, which keeps them distinct from the slot index.
        p[136 * i + 128] = 2;
        p[136 * i + 130] = static_cast<std::uint8_t>(5 + i);
    }
    orvo_api_sys::byte_order::put_le64(p, 4352, num_nodes);
    p.resize(size, 0);
    return p;
}

TEST(ClusterInfo, RequestHeader) {
    auto request = cluster_info::create_cluster_info_request();
    Bytes expected(56, 0);
    expected[18] = 0x08;  // out_len 4360 = 0x1108
    expected[19] = 0x11;
    expected[48] = 33;
    EXPECT_EQ(header_bytes(request), expected);
    EXPECT_TRUE(request.payload().empty());
}

TEST(ClusterInfo, Replies) {
    // Three slots are filled but the count says two, so the third is ignored. Slot 1 has node id 5
    // + 1 = 6.
    auto nodes = cluster_info::process_cluster_response(reply(0, cluster_payload(2, 3))).value();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1], (cluster_info::NodeInfo{"node-1", 2, 6}));
    EXPECT_EQ(nodes[0].debug(), "NodeInfo { hostname: \"node-0\", zone_id: 2, node_id: 5 }");
    EXPECT_TRUE(cluster_info::process_cluster_response(reply(0, cluster_payload(0, 0)))->empty());
    // 32 nodes is the largest count allowed and uses each slot in the reply.
    EXPECT_EQ(cluster_info::process_cluster_response(reply(0, cluster_payload(32, 32)))->size(),
              32u);

    // A count of 33 would point past the last slot, so it is refused before a node is read from
    // there.
    auto too_many = cluster_info::process_cluster_response(reply(0, cluster_payload(33, 32)));
    EXPECT_EQ(too_many.error().message(),
              "UX000: Failed to process cluster info response. Error Invalid 'num_nodes' in "
              "response. Expected <= 32, Found 33");
    // The content is valid in both cases, so the failure comes from the exact size check alone.
    for (std::size_t size : {4359u, 4361u}) {
        EXPECT_EQ(cluster_info::process_cluster_response(reply(0, cluster_payload(1, 1, size)))
                      .error()
                      .variant(),
                  cluster_info::ClusterInfoResponseProcessError::Variant::Internal);
    }
    // Three bytes would fail the size check as well, so this shows that the status is examined
    // first.
    auto status = cluster_info::process_cluster_response(reply(187, Bytes(3)));
    EXPECT_EQ(status.error().message(),
              "Cluster Info failed. Error: " + admin::FirmwareError(FV::Throttled).message());

    Bytes bad = cluster_payload(2, 2);
    // This spoils the first byte of the first hostname. One unreadable name fails the whole reply,
    // and the good second node is not returned on its own.
    bad[0] = 0xFF;
    EXPECT_EQ(cluster_info::process_cluster_response(reply(0, bad)).error().message(),
              "UX000: Failed to process cluster info response. Error Error converting hostname "
              "CStr to str.");
    Bytes unterminated = cluster_payload(1, 1);
    // Filling all 128 name bytes leaves no terminating zero inside the field. The name is refused
    // instead of being read on into the zone id.
    std::fill(unterminated.begin(), unterminated.begin() + 128, 'a');
    EXPECT_FALSE(cluster_info::process_cluster_response(reply(0, unterminated)));
}

}  // namespace
}  // namespace orvo_marshaling

namespace orvo_marshaling {
namespace {

TEST(QelvoExt, WrapsTheJsonBehindTheVersionWord) {
    const admin_test::Bytes text{'{', '}'};
    // The payload is a little-endian word with the value 1, followed by the text unchanged. The
    // header length is therefore 4 + 2 = 6.
    auto request = qelvo_ext::create_ext_request(text).value();
    admin_test::Bytes expected_header(56, 0);
    expected_header[16] = 6;
    expected_header[20] = 1;
    expected_header[48] = 0xAB;
    EXPECT_EQ(admin_test::header_bytes(request), expected_header);
    EXPECT_EQ(request.payload(), (admin_test::Bytes{1, 0, 0, 0, '{', '}'}));
    // The word in front takes 4 bytes of the 16-bit length: 65531 + 4 = 65535 still fits, while
    // 65532 would need 65536 and is refused.
    EXPECT_EQ(qelvo_ext::create_ext_request(admin_test::Bytes(65531, ' '))->header().in_len, 65535);
    auto too_long = qelvo_ext::create_ext_request(admin_test::Bytes(65532, ' '));
    ASSERT_FALSE(too_long);
    EXPECT_FALSE(too_long.error().error_cause());
}

TEST(QelvoExt, ReplyStatusDecides) {
    // The body is handed back as received when the status is zero. With status 187 the same bytes
    // are discarded in favour of the firmware error.
    EXPECT_EQ(qelvo_ext::process_orvo_ext_response(admin_test::reply(0, {'{', '}'}), "x").value(),
              (admin_test::Bytes{'{', '}'}));
    EXPECT_EQ(qelvo_ext::process_orvo_ext_response(admin_test::reply(187, {'{', '}'}), "x")
                  .error()
                  .variant(),
              admin::FirmwareError::Variant::Throttled);
}

}  // namespace
}  // namespace orvo_marshaling
