/*
 * Pins the message texts, debug texts and the two flags error_cause and retryable for the common
 * errors. The table tests put errors of different types behind one base pointer and send them
 * through a shared check, so they test what a caller sees through the base interface. The
 * remaining tests cover what does not fit a table: hidden values, nested errors, role texts and
 * the classification of I/O errors. Messages are compared in full, so a change of wording in the
 * library has to be repeated here.
 */
#include <gtest/gtest.h>

#include <memory>

#include "kestrion_core/common_errors.hpp"
#include "kestrion_core/io_error.hpp"

namespace {

using namespace kestrion_core;
using kestrion_core::objects::attributes::Attribute;
using kestrion_core::objects::attributes::AttributeKind;
using kestrion_core::objects::attributes::Kind;

// One expected result. The columns are read by position in the tables: message, then error_cause,
// then retryable.
struct Row {
    std::shared_ptr<const KestrionInnerError> error;
    std::string message;
    bool cause;
    bool retry;
};

// Moves the error to the heap under its own type and returns it as a pointer to the const base.
// This lets one vector hold rows of unrelated error classes.
template <class E>
std::shared_ptr<const KestrionInnerError> share(E error) {
    return std::make_shared<E>(std::move(error));
}

// Works through the base class, so the virtual methods of each concrete error are the ones under
// test. EXPECT macros are used so that one wrong row does not hide the rows after it.
void check_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        // The debug text identifies the failing row, since the assertions share the same source
        // lines.
        SCOPED_TRACE(row.error->debug());
        EXPECT_EQ(row.error->message(), row.message);
        EXPECT_EQ(row.error->error_cause(), row.cause);
        EXPECT_EQ(row.error->retryable(), row.retry);
        // Compares addresses and not contents: test_inner_error has to return the very object it
        // is called on, and a copy or a nested error would fail. IoError behaves differently, as
        // the last test shows.
        EXPECT_EQ(&row.error->test_inner_error(), row.error.get());
    }
}

// clang-format off
TEST(CommonErrorTables, UnitVariants) {
    // Variants without a payload. The flags are set per variant and not per class: Throttled is
    // the one row here with retryable set, and KeyNotSynchronized is the one key usage row with
    // error_cause set.
    check_rows({
    {share(CommonDeviceError(CommonDeviceError::Variant::Disconnected)), "Communication with the device was lost during the execution of the function.", true, false},
    {share(CommonDeviceError(CommonDeviceError::Variant::DeviceMemory)), "The device does not have sufficient memory to perform the requested function.", true, false},
    {share(CommonDeviceError(CommonDeviceError::Variant::DeviceError)), "A problem has occurred with the device.", true, false},
    {share(CommonDeviceError(CommonDeviceError::Variant::Throttled)), "The device has throttled the request.", true, true},
    {share(CommonSessionError(CommonSessionError::Variant::SessionHandleInvalid)), "The specified session handle was invalid at the time that the function was invoked.", false, false},
    {share(CommonSessionError(CommonSessionError::Variant::SessionClosed)), "The session was closed during the execution of the function.", false, false},
    {share(CommonSessionError(CommonSessionError::Variant::SessionReadOnly)), "A write operation was attempted on a read-only session", false, false},
    {share(CommonDataError(CommonDataError::Variant::DataInvalid)), "The input data to the cryptographic operation was invalid.", false, false},
    {share(CommonDataError(CommonDataError::Variant::DataLenRange)), "The input data to a cryptographic operation has a bad length.", false, false},
    {share(CommonDataError(CommonDataError::Variant::KeyExhausted)), "Too many operations requested for the current key.", false, false},
    {share(CommonProviderError(CommonProviderError::Variant::HostMemory)), "The host does not have sufficient memory to perform the requested function.", true, false},
    {share(CommonProviderError(CommonProviderError::Variant::FunctionFailed)), "The requested function could not be performed.", true, false},
    {share(CommonAuthenticationError(CommonAuthenticationError::Variant::PinExpired)), "The specified PIN has expired.", false, false},
    {share(CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn)), "The desired action cannot be performed because an appropriate user is not logged in.", false, false},
    {share(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyFunctionNotPermitted)), "An attempt has been made to use a key for a cryptographic purpose that the key's attributes are not set to allow it to do.", false, false},
    {share(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyHandleInvalid)), "The specified key handle is not valid.", false, false},
    {share(CommonKeyUsageError(CommonKeyUsageError::Variant::KeySizeRange)), "The supplied key's size is outside the range of key sizes that it can handle.", false, false},
    {share(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyTypeInconsistent)), "The specified key is not the correct type of key to use with the specified mechanism.", false, false},
    {share(CommonKeyUsageError(CommonKeyUsageError::Variant::UnsupportedKeyType)), "Key type is not supported by this provider", false, false},
    {share(CommonKeyUsageError(CommonKeyUsageError::Variant::InadequateKeyPermissions)), "The current user does not have adequate key permissions to perform the key operation", false, false},
    {share(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyNotFound)), "Key with matching criteria not found", false, false},
    {share(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyNotSynchronized)), "The selected key is not synchronized throughout the cluster", true, false},
    {share(CommonAttributeError(CommonAttributeError::Variant::Duplicate)), "Duplicate attribute is provided", false, false},
    {share(CommonAttributeError(CommonAttributeError::Variant::IncompleteTemplate)), "Incomplete template", false, false},
    {share(CommonAttributeError(CommonAttributeError::Variant::InvalidTemplate)), "Invalid template", false, false},
    });
}
// clang-format on

TEST(CommonErrorTables, PayloadVariants) {
    // These two errors are chosen for their opposite flags, true and true against false and false.
    // Wrapped in internal_error, each must show its own message and flags, so a wrapper with fixed
    // flags would fail one of the two rows.
    const auto throttled = CommonDeviceError(CommonDeviceError::Variant::Throttled);
    const auto closed = CommonSessionError(CommonSessionError::Variant::SessionClosed);
    // Variants that build their message from a payload. Lists appear in brackets with a comma
    // between entries, as in [Label, Id], and a list with one entry keeps its brackets. An
    // attribute appears by kind alone, so a Token attribute with the value true is shown as
    // (Token).
    check_rows({
        {share(CommonProviderError::internal_error(throttled)),
         "The device has throttled the request.", true, true},
        {share(CommonProviderError::internal_error(closed)),
         "The session was closed during the execution of the function.", false, false},
        {share(CommonProviderError::operation_not_implemented("DES3 CBC DUKPT for BDK IPEK")),
         "The following operation is not implemented: DES3 CBC DUKPT for BDK IPEK.", false, false},
        {share(CommonKeyUsageError::key_availability_check_failed("K1", 2)),
         "Key K1 does not meet the availability requirements - The key must be available on at "
         "least 2 HSMs before being used.",
         true, true},
        {share(CommonAuthenticationError::incorrect_user_role(Role::crypto_user(), "create a user",
                                                              {Role::admin()})),
         "The CryptoUser role cannot perform the following action: create a user. Allowed user "
         "roles: [Admin]",
         false, false},
        {share(CommonAttributeError::with_kinds(
             CommonAttributeError::Variant::InvalidAttributeValueSet,
             {AttributeKind::Label, AttributeKind::Id})),
         "Attribute Value(s) for attribute(s): ([Label, Id]) are invalid", false, false},
        {share(CommonAttributeError::with_kinds(
             CommonAttributeError::Variant::DuplicateAttributeSet, {AttributeKind::Token})),
         "Duplicate attribute(s) for provided for: ([Token])", false, false},
        {share(CommonAttributeError::with_attribute(CommonAttributeError::Variant::InvalidAttribute,
                                                    ErrorAttribute(Attribute(Kind::Token, true)))),
         "Attribute (Token) is invalid", false, false},
        {share(CommonAttributeError::with_attribute(
             CommonAttributeError::Variant::InvalidAttributeValue, ErrorAttribute::unknown())),
         "Attribute Value for (Unknown) is invalid", false, false},
        {share(CommonAttributeError::with_attribute(
             CommonAttributeError::Variant::Unsupported,
             ErrorAttribute(Attribute(Kind::Id, objects::attributes::Bytes{1})))),
         "Unsupported attribute (Id)", false, false},
        {share(CommonAttributeError::invalid_sub_template(
             objects::SubTemplateAttribute::WrapTemplate)),
         "SubTemplate (WrapTemplate) is invalid", false, false},
    });
}

// Uses a value that is easy to search for and checks both texts, because the debug form is a
// second way for it to reach a log.
TEST(CommonErrors, ReadOnlyAttributeNeverShowsTheValue) {
    const auto label = CommonAttributeError::with_attribute(
        CommonAttributeError::Variant::AttributeReadOnly,
        ErrorAttribute(Attribute(Kind::Label, std::string("secret-label"))));
    EXPECT_EQ(label.message(), "Read only attribute (Label) cannot be set");
    // npos means the text was not found. The check does not fix the debug form itself, just the
    // absence of the value.
    EXPECT_EQ(label.debug().find("secret-label"), std::string::npos);
    // An unknown attribute takes the same sentence with a placeholder name, so the message has no
    // empty brackets.
    EXPECT_EQ(CommonAttributeError::with_attribute(CommonAttributeError::Variant::AttributeReadOnly,
                                                   ErrorAttribute::unknown())
                  .message(),
              "Read only attribute (Unknown) cannot be set");
}

TEST(CommonErrors, DebugForms) {
    EXPECT_EQ(CommonDeviceError(CommonDeviceError::Variant::Throttled).debug(), "Throttled");
    // Nested errors print as the outer variant name around the debug text of the inner error.
    EXPECT_EQ(CommonProviderError::internal_error(
                  CommonDeviceError(CommonDeviceError::Variant::Throttled))
                  .debug(),
              "InternalError(Throttled)");
    EXPECT_EQ(CommonProviderError::operation_not_implemented("X").debug(),
              "OperationNotImplemented(\"X\")");
    // Each payload type has its own form here: strings are quoted, the inner name of an internal
    // role is quoted too, and the roles in the list are bare names.
    EXPECT_EQ(CommonAuthenticationError::incorrect_user_role(Role::internal("APPLIANCE_USER"), "a",
                                                             {Role::admin(), Role::crypto_user()})
                  .debug(),
              "IncorrectUserRole(Internal(\"APPLIANCE_USER\"), \"a\", [Admin, CryptoUser])");
}

// The wrapped error keeps its concrete type, so code can look through a provider error and act on
// the device error inside.
TEST(CommonErrors, EmbeddedErrorStaysInspectable) {
    const auto provider = CommonProviderError::internal_error(
        CommonDeviceError(CommonDeviceError::Variant::Throttled));
    // ASSERT ends the test on null, which protects the dereference in the next check.
    ASSERT_NE(provider.embedded<CommonDeviceError>(), nullptr);
    EXPECT_EQ(provider.embedded<CommonDeviceError>()->variant(),
              CommonDeviceError::Variant::Throttled);
    // Asking for a type that is not embedded gives null and does not throw.
    EXPECT_EQ(provider.embedded<CommonSessionError>(), nullptr);
}

// A default ErrorString stands for a missing reason and displays as empty text, so a message can
// insert it without a test.
TEST(ErrorString, AbsentTextDisplaysAsNothing) {
    EXPECT_EQ(ErrorString().display(), "");
    EXPECT_EQ(ErrorString("why").display(), "why");
    // The debug form has no quotes, unlike the string payloads in DebugForms.
    EXPECT_EQ(ErrorString("why").debug(), "why");
}

// Roles with a fixed name look the same in both forms. An internal role carries free text, which
// the debug form puts in quotes and the display form does not.
TEST(Roles, DisplayAndDebugForms) {
    EXPECT_EQ(Role::crypto_user().display(), "CryptoUser");
    EXPECT_EQ(Role::internal("APPLIANCE_USER").display(), "Internal(APPLIANCE_USER)");
    EXPECT_EQ(Role::internal("APPLIANCE_USER").debug(), "Internal(\"APPLIANCE_USER\")");
    EXPECT_EQ(Role::unactivated_admin().debug(), "UnactivatedAdmin");
    // The name takes part in equality, so two internal roles are not equal merely because both are
    // internal.
    EXPECT_NE(Role::internal("A"), Role::internal("B"));
}

// Both flags depend on the kind, so the same text "x" is used for each error.
TEST(IoErrors, ClassificationFollowsTheKind) {
    using io_error::IoError;
    using io_error::IoErrorKind;
    struct Case {
        IoErrorKind kind;
        bool cause;
        bool retry;
    };
    // The rows cover the four combinations of the flags: NotFound has neither, ConnectionReset can
    // be retried, InvalidInput is an error cause, and NetworkDown is both. This shows that neither
    // flag can be computed from the other.
    const Case cases[] = {
        {IoErrorKind::NotFound, false, false},     {IoErrorKind::ConnectionReset, false, true},
        {IoErrorKind::TimedOut, false, true},      {IoErrorKind::InvalidInput, true, false},
        {IoErrorKind::UnexpectedEof, true, false}, {IoErrorKind::NetworkDown, true, true},
        {IoErrorKind::StorageFull, true, true},    {IoErrorKind::Uncategorized, true, true},
        {IoErrorKind::WriteZero, false, false},    {IoErrorKind::BrokenPipe, true, false},
    };
    for (const auto& c : cases) {
        const IoError error(c.kind, "x");
        SCOPED_TRACE(io_error::kind_name(c.kind));
        EXPECT_EQ(error.error_cause(), c.cause);
        EXPECT_EQ(error.retryable(), c.retry);
    }
    // A standard error code is translated to the matching kind, so errors from system calls get
    // the same classification as those built directly.
    const auto refused =
        IoError::from_error_code(std::make_error_code(std::errc::connection_refused));
    EXPECT_EQ(refused.kind(), IoErrorKind::ConnectionRefused);
    // IoError has no inner error to return here and panics, so it cannot be put into a table for
    // check_rows, which calls this method on each row.
    EXPECT_THROW(refused.test_inner_error(), KestrionPanic);
}

}  // namespace
