/*
 * Checks the firmware error table from outside, through the public constructors and accessors. One
 * array lists the expected text and answers for the variants without a certificate, and a single
 * loop builds an error from each entry and compares. Separate tests cover what the array cannot
 * express: the certificate variant with its delegated cause, the constructor checks, equality, and
 * conversion from other error types. The expected strings are written out in full, so a change of
 * wording in the table has to be repeated here.
 */
#include <gtest/gtest.h>

#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <kestrion_utils/conversion.hpp>

namespace {

using kestrion_marshaling_common::errors::CertificateError;
using kestrion_marshaling_common::errors::FirmwareError;
using kestrion_marshaling_common::errors::ResponseCodeToFirmwareErrorConversionError;
using kestrion_marshaling_common::errors::TrustAnchorStatus;

// One expected table entry. has_code picks the constructor, so it must agree with the payload kind
// the variant declares; a wrong value makes the constructor throw instead of failing a comparison.
struct Row {
    FirmwareError::Variant variant;
    bool has_code;
    // 164 is 10 * 16 + 4, hence 0xA4, which is padded to 0x000000A4 in the entries whose has_code
    // is true. The other texts contain no number.
    const char* message;  // with the code 164
    bool cause;
    bool retry;
};

// Every variant but Certificate, with its message, cause and retryability.
// clang-format off
const Row rows[] = {
    {FirmwareError::Variant::UnMappedErrorCode, true, "An unmapped error code, 0x000000A4, was returned while processing the request.", true, false},
    {FirmwareError::Variant::InternalError, true, "An unexpected error has occurred while processing the request. Internal error code: 0x000000A4", true, false},
    {FirmwareError::Variant::OfficerNotLoggedIn, false, "An authenticated CO is required for this action.", false, false},
    {FirmwareError::Variant::FunctionFailed, true, "An expected error has occurred while processing the request. Internal error code: 0x000000A4", true, true},
    {FirmwareError::Variant::KeyNotPermitted, false, "The key used does not support the requested operation.", false, false},
    {FirmwareError::Variant::DeviceFailure, true, "The device failed to handle the request. Internal error code: 0x000000A4", true, true},
    {FirmwareError::Variant::BadArguments, true, "Invalid arguments were passed to this operation. Internal error code: 0x000000A4", false, false},
    {FirmwareError::Variant::InvalidLength, true, "Response buffer size is too small or length argument is too large. Internal error code: 0x000000A4", false, false},
    {FirmwareError::Variant::InvalidSession, true, "Invalid session handle passed in the command. Internal error code: 0x000000A4", false, false},
    {FirmwareError::Variant::InvalidUserType, true, "User type should be CO or CU. Internal error code: 0x000000A4", false, false},
    {FirmwareError::Variant::AnotherUserAlreadyLoggedIn, false, "Other type of user has already logged in.", false, false},
    {FirmwareError::Variant::UserAlreadyLoggedIn, false, "This type of user has already logged in.", false, false},
    {FirmwareError::Variant::LoginPending, false, "Multi-factor authentication in progress. Login Authentication is still pending.", false, true},
    {FirmwareError::Variant::UserNotLoggedIn, false, "No user is logged in to do this operation", false, false},
    {FirmwareError::Variant::LoginFailure, true, "Failed to login, check authentication credentials. Internal error code: 0x000000A4", false, false},
    {FirmwareError::Variant::UserLocked, false, "User login fail count has reached configured maximum value, This user is locked. Get the password reset by CO.", false, false},
    {FirmwareError::Variant::InvalidObject, true, "Key/Token not found or Invalid key-handle/token is passed to this operation. Internal error code: 0x000000A4", false, false},
    {FirmwareError::Variant::InvalidKey, false, "Key not valid for operation.", false, false},
    {FirmwareError::Variant::InvalidKeyLength, false, "Key length not valid.", false, false},
    {FirmwareError::Variant::KeyTypeInconsistent, true, "Key type is inconsistent with this operation. Internal error code: 0x000000A4", false, false},
    {FirmwareError::Variant::KeyNotFound, true, "Key not found, or you don't have permission to key. Internal error code: 0x000000A4", false, false},
    {FirmwareError::Variant::UnextractableKey, false, "Specified key can not be extracted.", false, false},
    {FirmwareError::Variant::MaxObjects, false, "Reached the limit of Max number of supported objects.", false, false},
    {FirmwareError::Variant::KeySize, false, "Incorrect key length.", false, false},
    {FirmwareError::Variant::InProgress, true, "This operation is already in progress. Internal error code: 0x000000A4", false, false},
    {FirmwareError::Variant::AttributeValueInvalid, false, "Invalid value for the given object attribute.", false, false},
    {FirmwareError::Variant::AttributeTypeInvalid, false, "Invalid attribute type in the object template.", false, false},
    {FirmwareError::Variant::AttributeReadOnly, false, "Can not modify a read only attribute.", false, false},
    {FirmwareError::Variant::PinIncorrect, false, "Provided Pin is incorrect.", false, false},
    {FirmwareError::Variant::PinNotSet, false, "User isn't initialized or user with this name doesn't exist.", false, false},
    {FirmwareError::Variant::TemplateInconsistent, false, "Type or value of a attribute is not correct.", false, false},
    {FirmwareError::Variant::ReadWriteSoAlreadyExists, false, "Cannot open read only session, because CO is already logged in.", false, false},
    {FirmwareError::Variant::TokenNotPresent, false, "The token was not present in its slot at the time that the function was invoked.", false, false},
    {FirmwareError::Variant::HsmResponseProcessing, false, "Failed to process the response received from HSM.", true, false},
    {FirmwareError::Variant::UseDifferentNode, false, "Object not available on current HSM. Please use different HSM.", true, false},
    {FirmwareError::Variant::ObjectNotSynced, false, "Object is not yet synced across nodes.", true, true},
    {FirmwareError::Variant::ObjectNotInAllServers, false, "Object is not yet available across all nodes.", true, true},
    {FirmwareError::Variant::Policy, true, "This operation is not supported in current mode. Internal error code: 0x000000A4", false, false},
    {FirmwareError::Variant::InvalidQuorumUser, false, "This user is not configured for Quorum.", false, false},
    {FirmwareError::Variant::InvalidQuorumMValue, false, "Invalid quorum value provided.", false, false},
    {FirmwareError::Variant::InvalidQuorumService, false, "Invalid Quorum service.", false, false},
    {FirmwareError::Variant::QuorumFailed, false, "Quorum Failed", false, false},
    {FirmwareError::Variant::DuplicateQuorumUser, false, "Duplicate Quorum user detected.", false, false},
    {FirmwareError::Variant::UnwrappingKeyInvalid, false, "Key can not be used for unwrapping.", false, false},
    {FirmwareError::Variant::UnwrappingKeyInconsistent, false, "The payload and/or unwrapping key is not the correct type of key to use with the specified mechanism.", false, false},
    {FirmwareError::Variant::WrappingKeyInvalid, false, "Key can not be used for wrapping.", false, false},
    {FirmwareError::Variant::WrappingKeyInconsistent, false, "The payload and/or wrapping key is not the correct type of key to use with the specified mechanism.", false, false},
    {FirmwareError::Variant::TooManyRecords, false, "Too many operations requested for the current key.", false, false},
    {FirmwareError::Variant::InvalidInputData, true, "Input data or parameter is not valid for this operation. Internal error code: 0x000000A4", false, false},
    {FirmwareError::Variant::Throttled, false, "The HSM could not queue the request for processing.", true, true},
    {FirmwareError::Variant::SessionNotAllowed, false, "The operation is not allowed in the current session", false, false},
    {FirmwareError::Variant::PolicyAlreadyEnabled, false, "This policy has already been enabled", false, false},
};
// clang-format on

TEST(FirmwareErrorTable, EveryRowHasItsTextAndClassification) {
    // Fixes the number of entries, so one dropped by accident is noticed. ASSERT stops the test at
    // once, before the loop runs on an incomplete array. Adding an entry means raising this number
    // too.
    ASSERT_EQ(std::size(rows), 52u);
    for (const auto& row : rows) {
        // The choice of constructor is itself part of the check: with a code for a variant that
        // takes none, or without one where it is needed, the constructor throws KestrionPanic and
        // the loop ends there.
        const FirmwareError error =
            row.has_code ? FirmwareError(row.variant, 164) : FirmwareError(row.variant);
        // The loop shares its assertions between all entries, so a failure message alone would not
        // tell which variant broke. The trace adds the debug form, for example BadArguments(164),
        // until the end of this iteration.
        SCOPED_TRACE(error.debug());
        // The left side is a std::string, so the comparison is by content and not by pointer.
        EXPECT_EQ(error.message(), row.message);
        EXPECT_EQ(error.error_cause(), row.cause);
        EXPECT_EQ(error.retryable(), row.retry);
        // No entry in the array wraps another error, so asking for an inner one is expected to
        // panic for each of them.
        EXPECT_THROW(error.test_inner_error(), kestrion_core::KestrionPanic);
    }
}

// The same code appears in two notations: debug() prints 164 as it is, while message() turns 7
// into 0x00000007. A variant without a payload shows its bare name, with no empty brackets.
TEST(FirmwareErrorTable, DebugFormShowsTheCodeInDecimal) {
    EXPECT_EQ(FirmwareError(FirmwareError::Variant::BadArguments, 164).debug(),
              "BadArguments(164)");
    EXPECT_EQ(FirmwareError(FirmwareError::Variant::Throttled).debug(), "Throttled");
    EXPECT_EQ(FirmwareError(FirmwareError::Variant::UnMappedErrorCode, 7).message(),
              "An unmapped error code, 0x00000007, was returned while processing the request.");
}

// Covers both directions of the mismatch: BadArguments needs a code and gets none, Throttled takes
// none and gets 1. Each must throw during construction, so no error object with the wrong payload
// can exist afterwards.
TEST(FirmwareErrorTable, PayloadMustMatchTheVariant) {
    EXPECT_THROW(FirmwareError(FirmwareError::Variant::BadArguments), kestrion_core::KestrionPanic);
    EXPECT_THROW(FirmwareError(FirmwareError::Variant::Throttled, 1), kestrion_core::KestrionPanic);
}

// All the errors here have the same outer variant, so any difference in error_cause() must come
// from the nested certificate error. The nested text is appended to a common prefix, and the
// nested debug form lands inside the outer brackets.
TEST(FirmwareErrorCertificate, ClassificationFollowsTheCertificateError) {
    const FirmwareError internal(CertificateError::internal(164));
    EXPECT_EQ(internal.message(),
              "Certificate error received from Hsm. Internal error code: 0x000000A4");
    // The internal certificate error counts as a cause, and the outer row passes that answer on.
    // Retry is not delegated, so it stays false.
    EXPECT_TRUE(internal.error_cause());
    EXPECT_FALSE(internal.retryable());
    EXPECT_EQ(internal.debug(), "Certificate(Internal(164))");

    const FirmwareError failed(CertificateError::verification_failed());
    EXPECT_EQ(failed.message(),
              "Certificate error received from Hsm. Certification verification is failed.");
    EXPECT_TRUE(failed.error_cause());

    // The counterexample that proves the delegation: the outer variant is unchanged, yet
    // error_cause() is now false. A fixed answer in the outer row could not satisfy both this case
    // and the two before it.
    const FirmwareError installed(
        CertificateError::hsm_trust_anchor(TrustAnchorStatus::PartitionTaInstalled));
    EXPECT_EQ(installed.message(),
              "Certificate error received from Hsm. Trust anchor is already installed in Hsm.");
    EXPECT_FALSE(installed.error_cause());
    EXPECT_EQ(installed.debug(), "Certificate(HsmTrustAnchor(PartitionTaInstalled))");
    // The other trust anchor status differs in its nested sentence, which guards against the two
    // texts being swapped.
    EXPECT_EQ(FirmwareError(
                  CertificateError::hsm_trust_anchor(TrustAnchorStatus::PartitionTaNotInstalled))
                  .message(),
              "Certificate error received from Hsm. Requested trust anchor is not available.");
}

// Equality has to look at the payload as well as the variant, otherwise two sessions failing with
// codes 1 and 2 would compare equal.
TEST(FirmwareErrorEquality, VariantAndPayloadDecide) {
    using V = FirmwareError::Variant;
    EXPECT_NE(FirmwareError(V::InvalidSession, 1), FirmwareError(V::InvalidSession, 2));
    EXPECT_EQ(FirmwareError(V::Throttled), FirmwareError(V::Throttled));
    // The comparison must reach into the certificate error too: both sides share the outer variant
    // and the inner kind, and differ only in the inner code.
    EXPECT_NE(FirmwareError(CertificateError::internal(1)),
              FirmwareError(CertificateError::internal(2)));
    // Two separately built errors without any code are equal, so identity of the objects plays no
    // part.
    EXPECT_EQ(FirmwareError(CertificateError::verification_failed()),
              FirmwareError(CertificateError::verification_failed()));
}

// Three unlike conversion errors must all collapse into one variant. The original reason is not
// kept in the result, so callers can tell these cases apart only from the log.
TEST(FirmwareErrorConversion, AnyConversionErrorBecomesHsmResponseProcessing) {
    using kestrion_utils::conversion::ConversionError;
    // The temporaries in the braced list live until the loop ends, so binding them by reference is
    // fine.
    for (const auto& error : {ConversionError::empty_slice(), ConversionError::invalid_utf8(),
                              ConversionError::invalid_bool(7)}) {
        const FirmwareError converted = FirmwareError::from_conversion_error(error);
        EXPECT_EQ(converted.variant(), FirmwareError::Variant::HsmResponseProcessing);
        // These two answers repeat those of the HsmResponseProcessing entry in the array above: a
        // cause, but not retryable. If that classification changes, both places need the same
        // edit.
        EXPECT_TRUE(converted.error_cause());
        EXPECT_FALSE(converted.retryable());
    }
}

// Zero gets no special treatment: it is still printed, padded to eight digits, rather than left
// out of the message.
TEST(ResponseCodeConversionError, ShowsTheCode) {
    EXPECT_EQ(ResponseCodeToFirmwareErrorConversionError(0).message(),
              "Failed to map response code firmware error. Internal error code: 0x00000000");
}

}  // namespace
