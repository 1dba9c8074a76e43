// The errors that non-zero HSM return codes become.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrion_core/error_table.hpp"
#include "kestrion_marshaling_common/errors/certificate_error.hpp"

namespace kestrion_utils::conversion {
// A declaration is enough here because this header only takes the type by reference.
class ConversionError;
}

namespace kestrion_marshaling_common::errors::firmware_error {

using certificate_error::CertificateError;
using kestrion_core::Answer;

// The numeric value of each enumerator is its index in firmware_error_table, counted from 0 for
// UnMappedErrorCode to 52 for PolicyAlreadyEnabled. Do not assign explicit values, and make every
// insertion, removal or reordering in the table as well.
enum class FirmwareErrorVariant : std::uint8_t {
    // Carries the return code so that it appears in the text: code 164 is shown as 0x000000A4.
    UnMappedErrorCode,
    InternalError,
    OfficerNotLoggedIn,
    // Differs from InternalError in its retry answer. Both carry a code and put the cause on the
    // HSM side, but only this one may be tried again.
    FunctionFailed,
    KeyNotPermitted,
    DeviceFailure,
    BadArguments,
    InvalidLength,
    InvalidSession,
    InvalidUserType,
    AnotherUserAlreadyLoggedIn,
    UserAlreadyLoggedIn,
    // The only variant that may be retried although the cause is not on the HSM side: the login is
    // waiting for a further authentication step.
    LoginPending,
    UserNotLoggedIn,
    LoginFailure,
    UserLocked,
    InvalidObject,
    // Kept apart from KeySize, which has its own text. Neither carries a code.
    InvalidKey,
    InvalidKeyLength,
    KeyTypeInconsistent,
    KeyNotFound,
    UnextractableKey,
    MaxObjects,
    KeySize,
    InProgress,
    AttributeValueInvalid,
    AttributeTypeInvalid,
    AttributeReadOnly,
    PinIncorrect,
    PinNotSet,
    TemplateInconsistent,
    ReadWriteSoAlreadyExists,
    TokenNotPresent,
    // Also the result of from_conversion_error(). It is not retryable, and it carries no code, so
    // the details of a failed conversion are found only in the log.
    HsmResponseProcessing,
    // Not retryable, although the cause is on the HSM side: the text asks for a different HSM. The
    // two synchronisation variants that follow are retryable.
    UseDifferentNode,
    ObjectNotSynced,
    ObjectNotInAllServers,
    // The only variant with a nested error, and the only one whose cause is not fixed in the
    // table.
    Certificate,
    Policy,
    InvalidQuorumUser,
    InvalidQuorumMValue,
    InvalidQuorumService,
    QuorumFailed,
    DuplicateQuorumUser,
    UnwrappingKeyInvalid,
    UnwrappingKeyInconsistent,
    WrappingKeyInvalid,
    WrappingKeyInconsistent,
    TooManyRecords,
    InvalidInputData,
    // The request was not queued, so the table allows it to be sent again.
    Throttled,
    SessionNotAllowed,
    PolicyAlreadyEnabled
};

// Says what an error carries besides its variant, and so which constructor fits it. In the table,
// Code rows are exactly those whose text contains {code}, and the one Certificate row is the one
// with {certificate_error}; a new row has to keep payload and text in step.
enum class FirmwarePayload : std::uint8_t { None, Code, Certificate };

// One line of the error table, holding everything about a variant that does not depend on a
// particular error. The string views refer to literals, so they stay valid for the whole run of
// the program.
struct FirmwareErrorRow {
    // Repeats the row's own position. Lookups go by index and do not search for it; it lets the
    // compile-time check prove that the order is right.
    FirmwareErrorVariant variant;
    // Spelled exactly like the enumerator. The compile-time check covers only the variant, so a
    // misspelling here would still build.
    std::string_view name;
    FirmwarePayload payload;
    // "{code}" takes the code as 0x and eight upper-case hex digits; "{certificate_error}" the
    // certificate error's message.
    std::string_view text;
    // Answer::Inner: the certificate error decides.
    Answer cause;
    // Always Yes or No in this table. Inner appears only in the cause column, so a certificate
    // error is not retryable whatever it contains.
    Answer retry;
};

// clang-format off
inline constexpr FirmwareErrorRow firmware_error_table[] = {
    {FirmwareErrorVariant::UnMappedErrorCode, "UnMappedErrorCode", FirmwarePayload::Code, "An unmapped error code, {code}, was returned while processing the request.", Answer::Yes, Answer::No},
    {FirmwareErrorVariant::InternalError, "InternalError", FirmwarePayload::Code, "An unexpected error has occurred while processing the request. Internal error code: {code}", Answer::Yes, Answer::No},
    {FirmwareErrorVariant::OfficerNotLoggedIn, "OfficerNotLoggedIn", FirmwarePayload::None, "An authenticated CO is required for this action.", Answer::No, Answer::No},
    {FirmwareErrorVariant::FunctionFailed, "FunctionFailed", FirmwarePayload::Code, "An expected error has occurred while processing the request. Internal error code: {code}", Answer::Yes, Answer::Yes},
    {FirmwareErrorVariant::KeyNotPermitted, "KeyNotPermitted", FirmwarePayload::None, "The key used does not support the requested operation.", Answer::No, Answer::No},
    {FirmwareErrorVariant::DeviceFailure, "DeviceFailure", FirmwarePayload::Code, "The device failed to handle the request. Internal error code: {code}", Answer::Yes, Answer::Yes},
    {FirmwareErrorVariant::BadArguments, "BadArguments", FirmwarePayload::Code, "Invalid arguments were passed to this operation. Internal error code: {code}", Answer::No, Answer::No},
    {FirmwareErrorVariant::InvalidLength, "InvalidLength", FirmwarePayload::Code, "Response buffer size is too small or length argument is too large. Internal error code: {code}", Answer::No, Answer::No},
    {FirmwareErrorVariant::InvalidSession, "InvalidSession", FirmwarePayload::Code, "Invalid session handle passed in the command. Internal error code: {code}", Answer::No, Answer::No},
    {FirmwareErrorVariant::InvalidUserType, "InvalidUserType", FirmwarePayload::Code, "User type should be CO or CU. Internal error code: {code}", Answer::No, Answer::No},
    {FirmwareErrorVariant::AnotherUserAlreadyLoggedIn, "AnotherUserAlreadyLoggedIn", FirmwarePayload::None, "Other type of user has already logged in.", Answer::No, Answer::No},
    {FirmwareErrorVariant::UserAlreadyLoggedIn, "UserAlreadyLoggedIn", FirmwarePayload::None, "This type of user has already logged in.", Answer::No, Answer::No},
    {FirmwareErrorVariant::LoginPending, "LoginPending", FirmwarePayload::None, "Multi-factor authentication in progress. Login Authentication is still pending.", Answer::No, Answer::Yes},
    {FirmwareErrorVariant::UserNotLoggedIn, "UserNotLoggedIn", FirmwarePayload::None, "No user is logged in to do this operation", Answer::No, Answer::No},
    {FirmwareErrorVariant::LoginFailure, "LoginFailure", FirmwarePayload::Code, "Failed to login, check authentication credentials. Internal error code: {code}", Answer::No, Answer::No},
    {FirmwareErrorVariant::UserLocked, "UserLocked", FirmwarePayload::None, "User login fail count has reached configured maximum value, This user is locked. Get the password reset by CO.", Answer::No, Answer::No},
    {FirmwareErrorVariant::InvalidObject, "InvalidObject", FirmwarePayload::Code, "Key/Token not found or Invalid key-handle/token is passed to this operation. Internal error code: {code}", Answer::No, Answer::No},
    {FirmwareErrorVariant::InvalidKey, "InvalidKey", FirmwarePayload::None, "Key not valid for operation.", Answer::No, Answer::No},
    {FirmwareErrorVariant::InvalidKeyLength, "InvalidKeyLength", FirmwarePayload::None, "Key length not valid.", Answer::No, Answer::No},
    {FirmwareErrorVariant::KeyTypeInconsistent, "KeyTypeInconsistent", FirmwarePayload::Code, "Key type is inconsistent with this operation. Internal error code: {code}", Answer::No, Answer::No},
    {FirmwareErrorVariant::KeyNotFound, "KeyNotFound", FirmwarePayload::Code, "Key not found, or you don't have permission to key. Internal error code: {code}", Answer::No, Answer::No},
    {FirmwareErrorVariant::UnextractableKey, "UnextractableKey", FirmwarePayload::None, "Specified key can not be extracted.", Answer::No, Answer::No},
    {FirmwareErrorVariant::MaxObjects, "MaxObjects", FirmwarePayload::None, "Reached the limit of Max number of supported objects.", Answer::No, Answer::No},
    {FirmwareErrorVariant::KeySize, "KeySize", FirmwarePayload::None, "Incorrect key length.", Answer::No, Answer::No},
    {FirmwareErrorVariant::InProgress, "InProgress", FirmwarePayload::Code, "This operation is already in progress. Internal error code: {code}", Answer::No, Answer::No},
    {FirmwareErrorVariant::AttributeValueInvalid, "AttributeValueInvalid", FirmwarePayload::None, "Invalid value for the given object attribute.", Answer::No, Answer::No},
    {FirmwareErrorVariant::AttributeTypeInvalid, "AttributeTypeInvalid", FirmwarePayload::None, "Invalid attribute type in the object template.", Answer::No, Answer::No},
    {FirmwareErrorVariant::AttributeReadOnly, "AttributeReadOnly", FirmwarePayload::None, "Can not modify a read only attribute.", Answer::No, Answer::No},
    {FirmwareErrorVariant::PinIncorrect, "PinIncorrect", FirmwarePayload::None, "Provided Pin is incorrect.", Answer::No, Answer::No},
    {FirmwareErrorVariant::PinNotSet, "PinNotSet", FirmwarePayload::None, "User isn't initialized or user with this name doesn't exist.", Answer::No, Answer::No},
    {FirmwareErrorVariant::TemplateInconsistent, "TemplateInconsistent", FirmwarePayload::None, "Type or value of a attribute is not correct.", Answer::No, Answer::No},
    {FirmwareErrorVariant::ReadWriteSoAlreadyExists, "ReadWriteSoAlreadyExists", FirmwarePayload::None, "Cannot open read only session, because CO is already logged in.", Answer::No, Answer::No},
    {FirmwareErrorVariant::TokenNotPresent, "TokenNotPresent", FirmwarePayload::None, "The token was not present in its slot at the time that the function was invoked.", Answer::No, Answer::No},
    {FirmwareErrorVariant::HsmResponseProcessing, "HsmResponseProcessing", FirmwarePayload::None, "Failed to process the response received from HSM.", Answer::Yes, Answer::No},
    {FirmwareErrorVariant::UseDifferentNode, "UseDifferentNode", FirmwarePayload::None, "Object not available on current HSM. Please use different HSM.", Answer::Yes, Answer::No},
    {FirmwareErrorVariant::ObjectNotSynced, "ObjectNotSynced", FirmwarePayload::None, "Object is not yet synced across nodes.", Answer::Yes, Answer::Yes},
    {FirmwareErrorVariant::ObjectNotInAllServers, "ObjectNotInAllServers", FirmwarePayload::None, "Object is not yet available across all nodes.", Answer::Yes, Answer::Yes},
    {FirmwareErrorVariant::Certificate, "Certificate", FirmwarePayload::Certificate, "Certificate error received from Hsm. {certificate_error}", Answer::Inner, Answer::No},
    {FirmwareErrorVariant::Policy, "Policy", FirmwarePayload::Code, "This operation is not supported in current mode. Internal error code: {code}", Answer::No, Answer::No},
    {FirmwareErrorVariant::InvalidQuorumUser, "InvalidQuorumUser", FirmwarePayload::None, "This user is not configured for Quorum.", Answer::No, Answer::No},
    {FirmwareErrorVariant::InvalidQuorumMValue, "InvalidQuorumMValue", FirmwarePayload::None, "Invalid quorum value provided.", Answer::No, Answer::No},
    {FirmwareErrorVariant::InvalidQuorumService, "InvalidQuorumService", FirmwarePayload::None, "Invalid Quorum service.", Answer::No, Answer::No},
    {FirmwareErrorVariant::QuorumFailed, "QuorumFailed", FirmwarePayload::None, "Quorum Failed", Answer::No, Answer::No},
    {FirmwareErrorVariant::DuplicateQuorumUser, "DuplicateQuorumUser", FirmwarePayload::None, "Duplicate Quorum user detected.", Answer::No, Answer::No},
    {FirmwareErrorVariant::UnwrappingKeyInvalid, "UnwrappingKeyInvalid", FirmwarePayload::None, "Key can not be used for unwrapping.", Answer::No, Answer::No},
    {FirmwareErrorVariant::UnwrappingKeyInconsistent, "UnwrappingKeyInconsistent", FirmwarePayload::None, "The payload and/or unwrapping key is not the correct type of key to use with the specified mechanism.", Answer::No, Answer::No},
    {FirmwareErrorVariant::WrappingKeyInvalid, "WrappingKeyInvalid", FirmwarePayload::None, "Key can not be used for wrapping.", Answer::No, Answer::No},
    {FirmwareErrorVariant::WrappingKeyInconsistent, "WrappingKeyInconsistent", FirmwarePayload::None, "The payload and/or wrapping key is not the correct type of key to use with the specified mechanism.", Answer::No, Answer::No},
    {FirmwareErrorVariant::TooManyRecords, "TooManyRecords", FirmwarePayload::None, "Too many operations requested for the current key.", Answer::No, Answer::No},
    {FirmwareErrorVariant::InvalidInputData, "InvalidInputData", FirmwarePayload::Code, "Input data or parameter is not valid for this operation. Internal error code: {code}", Answer::No, Answer::No},
    {FirmwareErrorVariant::Throttled, "Throttled", FirmwarePayload::None, "The HSM could not queue the request for processing.", Answer::Yes, Answer::Yes},
    {FirmwareErrorVariant::SessionNotAllowed, "SessionNotAllowed", FirmwarePayload::None, "The operation is not allowed in the current session", Answer::No, Answer::No},
    {FirmwareErrorVariant::PolicyAlreadyEnabled, "PolicyAlreadyEnabled", FirmwarePayload::None, "This policy has already been enabled", Answer::No, Answer::No},
};
// clang-format on

consteval bool firmware_table_in_order() {
    // Serves both as the expected index of the next row and, after the loop, as the number of rows
    // seen.
    std::size_t i = 0;
    for (const auto& row : firmware_error_table) {
        // The comparison uses the index before it is increased: OfficerNotLoggedIn has the value 2
        // and must be met while i is 2. If two neighbouring rows were swapped, the first of them
        // would already fail.
        if (static_cast<std::size_t>(row.variant) != i++) return false;
    }
    // The loop alone would accept a table with its last rows missing, since the remaining ones are
    // still in order. The count rules that out; it has to change together with the enum and the
    // table.
    return i == 53;
}
// Turns a misplaced row into a build failure. Without it, row() would return the text and answers
// of a different error at run time.
static_assert(firmware_table_in_order());

// "0x" and eight upper-case hexadecimal digits.
std::string format_return_code(std::uint32_t code);

// A small value type, copied freely.
class FirmwareError : public kestrion_core::KestrionInnerError {
  public:
    using Variant = FirmwareErrorVariant;

    // Unit variants (panics for a variant that carries a payload).
    explicit FirmwareError(Variant variant);
    // Variants carrying the HSM return code (panics for any other variant).
    FirmwareError(Variant variant, std::uint32_t code);
    // Explicit, so that a certificate error does not turn into a firmware error unnoticed when
    // passed as an argument.
    explicit FirmwareError(CertificateError certificate);

    // Logs "Error in deserialization of data: ..." at error level and gives
    // HsmResponseProcessing, whatever went wrong.
    static FirmwareError from_conversion_error(
        const kestrion_utils::conversion::ConversionError& error);

    // Decides which of the other accessors has meaning: read code() only where row().payload is
    // Code, and certificate() only for Certificate.
    Variant variant() const noexcept { return variant_; }
    // Indexes the table directly with no range check, relying on the order verified at compile
    // time. For example, Certificate has the value 37 and its row is the 38th. The reference is to
    // static data and outlives this object.
    const FirmwareErrorRow& row() const noexcept {
        return firmware_error_table[static_cast<std::size_t>(variant_)];
    }
    // A plain 0 does not show whether a code was given, because the member starts at 0. Ask
    // row().payload instead.
    std::uint32_t code() const noexcept { return code_; }
    // Returns null for every variant but Certificate, because the member always holds some value
    // and would otherwise look like a genuine verification failure. The pointer leads into this
    // object, so it must not be kept longer than the object, nor taken from a temporary.
    const CertificateError* certificate() const noexcept {
        return variant_ == Variant::Certificate ? &certificate_ : nullptr;
    }

    std::string message() const override;
    std::string debug() const override;
    // For Certificate the row says only Inner, so the row alone cannot answer. By the contained
    // error's own rule, Internal and VerificationFailed give true and HsmTrustAnchor gives false.
    bool error_cause() const override;
    // The retry column is independent of the cause: HsmResponseProcessing lies with the HSM and is
    // still not retryable, whereas LoginPending is the reverse.
    bool retryable() const override;

    // The certificate takes part only when the variant is Certificate; elsewhere it is a filler
    // value. The code is always compared, so two BadArguments errors with different return codes
    // are not equal.
    friend bool operator==(const FirmwareError& a, const FirmwareError& b) {
        return a.variant_ == b.variant_ && a.code_ == b.code_ &&
               (a.variant_ != Variant::Certificate || a.certificate_ == b.certificate_);
    }

  private:
    Variant variant_;
    std::uint32_t code_ = 0;
    // CertificateError has no default constructor, so the member needs some initial value even in
    // errors that have nothing to do with certificates. It says nothing about the error unless the
    // variant is Certificate.
    CertificateError certificate_ = CertificateError::verification_failed();
};

// Asking for the firmware error of a return code that denotes success.
class ResponseCodeToFirmwareErrorConversionError : public kestrion_core::KestrionInnerError {
  public:
    // Explicit, so that a bare integer is not silently taken for this error.
    explicit ResponseCodeToFirmwareErrorConversionError(std::uint32_t code) : code_(code) {}
    std::uint32_t code() const noexcept { return code_; }
    std::string message() const override;
    std::string debug() const override;
    // Both answers are fixed here and do not come from the firmware table: the fault is never put
    // on the caller, and a retry with the same code would be refused again.
    bool error_cause() const override { return true; }
    bool retryable() const override { return false; }
    // The code is the whole state, so it alone decides equality.
    friend bool operator==(const ResponseCodeToFirmwareErrorConversionError& a,
                           const ResponseCodeToFirmwareErrorConversionError& b) {
        return a.code_ == b.code_;
    }

  private:
    // The return code that was refused, kept unchanged for code() and for equality.
    std::uint32_t code_;
};

}  // namespace kestrion_marshaling_common::errors::firmware_error

namespace kestrion_marshaling_common::errors {
using certificate_error::CertificateError;
using certificate_error::TrustAnchorStatus;
using firmware_error::FirmwareError;
using firmware_error::ResponseCodeToFirmwareErrorConversionError;
}  // namespace kestrion_marshaling_common::errors
