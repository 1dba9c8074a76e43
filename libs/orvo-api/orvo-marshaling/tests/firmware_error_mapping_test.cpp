// Return codes to firmware errors, and the checks of a reply's two status layers.
#include <gtest/gtest.h>
#include <orvo_api_sys/return_codes.hpp>
#include <orvo_marshaling/admin/authentication.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/util/verify.hpp>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "../src/errors/return_code_table.hpp"

namespace orvo_marshaling::errors {
namespace {

using kestrion_marshaling_common::errors::CertificateError;
using kestrion_marshaling_common::errors::TrustAnchorStatus;
using V = FirmwareError::Variant;

// One row of the mapping table. The expected value is a whole FirmwareError and not only its
// variant, so a row also says whether the error is built with its raw code.
struct MappingCase {
    std::uint32_t code;
    std::optional<FirmwareError> expected;  // nothing: success
};

// Builds an error that carries the raw code. Rows such as KeySize and Throttled use the
// one-argument constructor instead, because their expected error has no code attached.
FirmwareError with_code(V variant, std::uint32_t code) {
    return FirmwareError(variant, code);
}

// The rows sit on both sides of each range edge. 0x3000007F is one below the second stage and
// stays unmapped, while 0x30000080 is its first code and becomes FunctionFailed. At the top of the
// third stage, 0x4000005F is InternalError and 0x40000060 is unmapped again. When a range moves,
// its edge rows must move with it.
TEST(FromU32ToFirmwareError, OneCaseForEveryStageAndBoundary) {
    const std::array cases = {
        // only 0 is success; the table's other "no error" codes find no error anywhere else
        MappingCase{0, std::nullopt},
        MappingCase{149, with_code(V::UnMappedErrorCode, 149)},
        MappingCase{156, with_code(V::UnMappedErrorCode, 156)},
        // stage 1
        MappingCase{183, with_code(V::InvalidLength, 183)},
        MappingCase{129, with_code(V::InvalidInputData, 129)},
        MappingCase{139, with_code(V::InvalidSession, 139)},
        MappingCase{177, FirmwareError(V::KeySize)},
        MappingCase{187, FirmwareError(V::Throttled)},
        MappingCase{128, with_code(V::UnMappedErrorCode, 128)},
        MappingCase{291, with_code(V::UnMappedErrorCode, 291)},
        MappingCase{0xFFFF0000, with_code(V::UnMappedErrorCode, 0xFFFF0000)},
        MappingCase{1501, with_code(V::UnMappedErrorCode, 1501)},
        MappingCase{1504, with_code(V::UnMappedErrorCode, 1504)},
        MappingCase{1505, with_code(V::UnMappedErrorCode, 1505)},
        MappingCase{233, FirmwareError(CertificateError::internal(233))},
        MappingCase{236, FirmwareError(CertificateError::verification_failed())},
        MappingCase{248, FirmwareError(CertificateError::hsm_trust_anchor(
                             TrustAnchorStatus::PartitionTaNotInstalled))},
        MappingCase{249, FirmwareError(CertificateError::hsm_trust_anchor(
                             TrustAnchorStatus::PartitionTaInstalled))},
        MappingCase{560, FirmwareError(V::SessionNotAllowed)},
        // codes of no table
        MappingCase{256, with_code(V::UnMappedErrorCode, 256)},
        MappingCase{540, with_code(V::UnMappedErrorCode, 540)},
        MappingCase{1511, with_code(V::UnMappedErrorCode, 1511)},
        MappingCase{0x3000007F, with_code(V::UnMappedErrorCode, 0x3000007F)},
        MappingCase{0x40000060, with_code(V::UnMappedErrorCode, 0x40000060)},
        // stage 2, both ends of the range
        MappingCase{0x30000080, with_code(V::FunctionFailed, 0x30000080)},
        MappingCase{0x30000086, FirmwareError(V::ObjectNotSynced)},
        MappingCase{0x3000008B, with_code(V::FunctionFailed, 0x3000008B)},
        // stage 3, both ends
        MappingCase{0x40000040, FirmwareError(V::TokenNotPresent)},
        MappingCase{0x40000049, with_code(V::InvalidUserType, 0x40000049)},
        MappingCase{0x40000055, FirmwareError(V::UseDifferentNode)},
        MappingCase{0x4000005F, with_code(V::InternalError, 0x4000005F)},
        // stage 4
        MappingCase{1, with_code(V::InternalError, 1)},
        MappingCase{16, FirmwareError(V::InvalidKeyLength)},
        MappingCase{0x40000116, with_code(V::InvalidLength, 0x40000116)},
        MappingCase{0x40000105, with_code(V::UnMappedErrorCode, 0x40000105)},
        MappingCase{0x4000010A, with_code(V::UnMappedErrorCode, 0x4000010A)},
        MappingCase{0x4000018B, with_code(V::InternalError, 0x4000018B)},
    };
    // Rows do not depend on each other. The code is streamed into each assertion because the loop
    // would otherwise not tell which row failed.
    for (const auto& c : cases) {
        const auto result = from_u32_to_firmware_error(c.code);
        if (!c.expected) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(result) << c.code << ": " << result.error().debug();
        } else {
            // This has to be an assertion and not an expectation: error() is read next and needs a
            // failed result. It ends the whole test, so the rows after a wrongly successful code
            // are not run.
            ASSERT_FALSE(result) << c.code;
            EXPECT_EQ(result.error(), *c.expected)
                << c.code << ": " << result.error().debug() << " vs " << c.expected->debug();
        }
    }
}

TEST(FromU32ToFirmwareError, TextsAndClassification) {
    const auto invalid_length = from_u32_to_firmware_error(183).error();
    // 183 is 11 * 16 + 7, or 0xB7, and the message pads it to eight hex digits.
    EXPECT_TRUE(invalid_length.message().ends_with("Internal error code: 0x000000B7"));
    // Two certificate errors fall on different sides here: the trust anchor status of 248 is not
    // an error cause, the internal certificate error of 233 is.
    EXPECT_FALSE(from_u32_to_firmware_error(248).error().error_cause());
    EXPECT_TRUE(from_u32_to_firmware_error(233).error().error_cause());
    EXPECT_TRUE(from_u32_to_firmware_error(187).error().retryable());
}

// This variant returns the firmware error as its value, so the result succeeds when the code is an
// error. Code 0 has no firmware error to hand back and is therefore the failing case.
TEST(FromU32ToOrvoFirmwareError, ReversedSense) {
    const auto success = from_u32_to_orvo_firmware_error(0);
    ASSERT_FALSE(success);
    EXPECT_EQ(success.error().message(),
              "Failed to map response code firmware error. Internal error code: 0x00000000");
    // 149 still gives a value here, since an unmapped code counts as an error just as a mapped one
    // does.
    EXPECT_EQ(from_u32_to_orvo_firmware_error(149).value(), with_code(V::UnMappedErrorCode, 149));
    EXPECT_EQ(from_u32_to_orvo_firmware_error(187).value(), FirmwareError(V::Throttled));
}

// The mapping tables and the vendor's code enumerations must name the same codes.
TEST(ReturnCodeTables, AgreeWithTheCodeEnumerations) {
    // Pairs one of our code spaces with the vendor's rows for it. The span does not own the rows,
    // it only views them.
    struct Space {
        CodeSpace space;
        std::span<const orvo_api_sys::NamedCode> named;
    };
    const std::array spaces = {
        Space{CodeSpace::HsmReturnValue, orvo_api_sys::hsm_return_value_rows()},
        Space{CodeSpace::ClusterErrorCodes, orvo_api_sys::cluster_error_code_rows()},
        Space{CodeSpace::VadirovuveririErrorType, orvo_api_sys::transport_error_type_rows()},
        Space{CodeSpace::VadirovuveririGeneralErrorType, orvo_api_sys::general_error_type_rows()},
    };
    for (const auto& s : spaces) {
        // A set keeps the codes sorted, which set_difference requires of both inputs. It also
        // merges equal codes, so a code listed twice in a table is not noticed by this test.
        std::set<std::uint32_t> ours;
        for (const auto& row : return_code_table(s.space)) {
            ours.insert(row.code);
        }
        std::set<std::uint32_t> theirs;
        for (const auto& row : s.named) {
            theirs.insert(row.code);
        }
        // The difference is taken both ways: codes we map that the vendor does not name, and codes
        // the vendor names that we do not map. One direction alone would miss the other kind of
        // drift.
        std::vector<std::uint32_t> only_ours;
        std::vector<std::uint32_t> only_theirs;
        std::ranges::set_difference(ours, theirs, std::back_inserter(only_ours));
        std::ranges::set_difference(theirs, ours, std::back_inserter(only_theirs));
        // The two device codes the vendor enumeration leaves unnamed.
        const auto extra = s.space == CodeSpace::HsmReturnValue
                               ? std::vector<std::uint32_t>{1501, 1504}
                               : std::vector<std::uint32_t>{};
        // The comparison is exact, so the test also fails once the vendor starts to name 1501 or
        // 1504; the exception list must then shrink.
        EXPECT_EQ(only_ours, extra) << static_cast<int>(s.space);
        EXPECT_EQ(only_theirs, std::vector<std::uint32_t>{}) << static_cast<int>(s.space);
    }
}

// ---- reply checks ------------------------------------------------------------------------------

common::HsmResponse reply(std::uint32_t status, common::Bytes payload) {
    // Only the frame's own status and the payload are set. The second status layer, where a test
    // needs it, is written by hand into the first four payload bytes.
    common::HsmResponse response;
    response.header.status = status;
    response.payload = std::move(payload);
    return response;
}

// The first case has a bad frame status and an empty payload and still reports InvalidSession, so
// the frame status is judged before the payload length.
TEST(VerifyResponseHeaders, LayersInOrder) {
    EXPECT_EQ(util::verify_response_headers(reply(139, {}), "login").error(),
              with_code(V::InvalidSession, 139));
    // 15 bytes is one short of the 16-byte reply header, and the next case shows that exactly 16
    // zero bytes pass.
    EXPECT_EQ(util::verify_response_headers(reply(0, common::Bytes(15)), "login").error(),
              FirmwareError(V::HsmResponseProcessing));
    EXPECT_TRUE(util::verify_response_headers(reply(0, common::Bytes(16)), "login"));
    // The reply header is big-endian.
    EXPECT_EQ(util::verify_response_headers(
                  reply(0, {0, 0, 0, 0x8B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "login")
                  .error(),
              with_code(V::InvalidSession, 139));
    // The same byte at the other end reads as 0x8B000000, which no table maps. A little-endian
    // read would give 139 here and swap the results of these two cases.
    EXPECT_EQ(util::verify_response_headers(
                  reply(0, {0x8B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "login")
                  .error(),
              with_code(V::UnMappedErrorCode, 0x8B000000));
}

TEST(VerifyResponseHeaders, AuthSuccessCodesAreUnmappedErrors) {
    // RET_AUTH_SUCCESS (149) and RET_USER_LOGGED_IN (156) are not success: only 0 is.
    for (std::uint8_t code : {149, 156}) {
        // Both codes fit in one byte, so they go in the last byte of the big-endian code field.
        EXPECT_EQ(util::verify_response_headers(
                      reply(0, {0, 0, 0, code, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "login")
                      .error(),
                  with_code(V::UnMappedErrorCode, code));
        // The same codes in the frame status, with no payload at all, must give the same error as
        // in the inner layer.
        EXPECT_EQ(reply(code, {}).verify_header().error(), with_code(V::UnMappedErrorCode, code));
    }
    // The login parser reports code 150 as LoginFailure and keeps the code in the error.
    EXPECT_EQ(authentication::login::process_response(
                  reply(0, {0, 0, 0, 150, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
                  .error(),
              with_code(V::LoginFailure, 150));
}

// verify_header looks at the frame status and not at the payload: three bytes pass here, although
// verify_response_headers would refuse them as too short.
TEST(VerifyHeader, StatusAlone) {
    EXPECT_TRUE(reply(0, {1, 2, 3}).verify_header());
    EXPECT_EQ(reply(187, {}).verify_header().error(), FirmwareError(V::Throttled));
    // Converting to a secret response must carry the status along, or the failed reply would pass
    // the check made after the conversion.
    auto secret = reply(183, {1}).into_secret_response();
    EXPECT_EQ(secret.verify_header().error(), with_code(V::InvalidLength, 183));
}

}  // namespace
}  // namespace orvo_marshaling::errors
