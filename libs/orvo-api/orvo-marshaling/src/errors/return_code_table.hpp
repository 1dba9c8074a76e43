// The HSM return-code tables: every code of the four code spaces with the firmware error it
// stands for (the names are the code enumerations' own). Kept as data so one test can walk every
// row.
#pragma once

#include <cstdint>
#include <span>

namespace orvo_marshaling::errors {

// The firmware error a code maps to, before it is given its payload.
enum class Outcome : std::uint8_t {
    Ok,
    UnMappedErrorCode,
    InternalError,
    OfficerNotLoggedIn,
    FunctionFailed,
    KeyNotPermitted,
    DeviceFailure,
    BadArguments,
    InvalidLength,
    InvalidSession,
    InvalidUserType,
    AnotherUserAlreadyLoggedIn,
    UserAlreadyLoggedIn,
    LoginPending,
    UserNotLoggedIn,
    LoginFailure,
    UserLocked,
    InvalidObject,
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
    UseDifferentNode,
    ObjectNotSynced,
    ObjectNotInAllServers,
    CertificateInternal,
    CertificateVerificationFailed,
    CertificateTaNotInstalled,
    CertificateTaInstalled,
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
    Throttled,
    SessionNotAllowed,
    PolicyAlreadyEnabled,
};

struct ReturnCodeRow {
    std::uint32_t code;
    Outcome outcome;
};

// The four code spaces, in the order the mapping consults them. Rows are sorted by code.
enum class CodeSpace : std::uint8_t {
    HsmReturnValue,
    ClusterErrorCodes,
    VadirovuveririErrorType,
    VadirovuveririGeneralErrorType,
};

std::span<const ReturnCodeRow> return_code_table(CodeSpace space) noexcept;

// The row of `code` in `space`, or nullptr.
const ReturnCodeRow* find_return_code(CodeSpace space, std::uint32_t code) noexcept;

}  // namespace orvo_marshaling::errors
