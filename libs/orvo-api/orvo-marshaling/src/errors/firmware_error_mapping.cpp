#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/return_codes.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>

#include <optional>
#include <string>

#include "return_code_table.hpp"

namespace orvo_marshaling::errors {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::errors";

using kestrion_marshaling_common::errors::CertificateError;
using kestrion_marshaling_common::errors::TrustAnchorStatus;
using Variant = FirmwareError::Variant;

// The firmware error of a table outcome; nothing for Ok.
std::optional<FirmwareError> to_firmware_error(Outcome outcome, std::uint32_t code) {
    switch (outcome) {
        case Outcome::Ok:
            return std::nullopt;
        case Outcome::UnMappedErrorCode:
            return FirmwareError(Variant::UnMappedErrorCode, code);
        case Outcome::InternalError:
            return FirmwareError(Variant::InternalError, code);
        case Outcome::OfficerNotLoggedIn:
            return FirmwareError(Variant::OfficerNotLoggedIn);
        case Outcome::FunctionFailed:
            return FirmwareError(Variant::FunctionFailed, code);
        case Outcome::KeyNotPermitted:
            return FirmwareError(Variant::KeyNotPermitted);
        case Outcome::DeviceFailure:
            return FirmwareError(Variant::DeviceFailure, code);
        case Outcome::BadArguments:
            return FirmwareError(Variant::BadArguments, code);
        case Outcome::InvalidLength:
            return FirmwareError(Variant::InvalidLength, code);
        case Outcome::InvalidSession:
            return FirmwareError(Variant::InvalidSession, code);
        case Outcome::InvalidUserType:
            return FirmwareError(Variant::InvalidUserType, code);
        case Outcome::AnotherUserAlreadyLoggedIn:
            return FirmwareError(Variant::AnotherUserAlreadyLoggedIn);
        case Outcome::UserAlreadyLoggedIn:
            return FirmwareError(Variant::UserAlreadyLoggedIn);
        case Outcome::LoginPending:
            return FirmwareError(Variant::LoginPending);
        case Outcome::UserNotLoggedIn:
            return FirmwareError(Variant::UserNotLoggedIn);
        case Outcome::LoginFailure:
            return FirmwareError(Variant::LoginFailure, code);
        case Outcome::UserLocked:
            return FirmwareError(Variant::UserLocked);
        case Outcome::InvalidObject:
            return FirmwareError(Variant::InvalidObject, code);
        case Outcome::InvalidKeyLength:
            return FirmwareError(Variant::InvalidKeyLength);
        case Outcome::KeyTypeInconsistent:
            return FirmwareError(Variant::KeyTypeInconsistent, code);
        case Outcome::KeyNotFound:
            return FirmwareError(Variant::KeyNotFound, code);
        case Outcome::UnextractableKey:
            return FirmwareError(Variant::UnextractableKey);
        case Outcome::MaxObjects:
            return FirmwareError(Variant::MaxObjects);
        case Outcome::KeySize:
            return FirmwareError(Variant::KeySize);
        case Outcome::InProgress:
            return FirmwareError(Variant::InProgress, code);
        case Outcome::AttributeValueInvalid:
            return FirmwareError(Variant::AttributeValueInvalid);
        case Outcome::AttributeTypeInvalid:
            return FirmwareError(Variant::AttributeTypeInvalid);
        case Outcome::AttributeReadOnly:
            return FirmwareError(Variant::AttributeReadOnly);
        case Outcome::PinIncorrect:
            return FirmwareError(Variant::PinIncorrect);
        case Outcome::PinNotSet:
            return FirmwareError(Variant::PinNotSet);
        case Outcome::TemplateInconsistent:
            return FirmwareError(Variant::TemplateInconsistent);
        case Outcome::ReadWriteSoAlreadyExists:
            return FirmwareError(Variant::ReadWriteSoAlreadyExists);
        case Outcome::TokenNotPresent:
            return FirmwareError(Variant::TokenNotPresent);
        case Outcome::UseDifferentNode:
            return FirmwareError(Variant::UseDifferentNode);
        case Outcome::ObjectNotSynced:
            return FirmwareError(Variant::ObjectNotSynced);
        case Outcome::ObjectNotInAllServers:
            return FirmwareError(Variant::ObjectNotInAllServers);
        case Outcome::CertificateInternal:
            return FirmwareError(CertificateError::internal(code));
        case Outcome::CertificateVerificationFailed:
            return FirmwareError(CertificateError::verification_failed());
        case Outcome::CertificateTaNotInstalled:
            return FirmwareError(
                CertificateError::hsm_trust_anchor(TrustAnchorStatus::PartitionTaNotInstalled));
        case Outcome::CertificateTaInstalled:
            return FirmwareError(
                CertificateError::hsm_trust_anchor(TrustAnchorStatus::PartitionTaInstalled));
        case Outcome::Policy:
            return FirmwareError(Variant::Policy, code);
        case Outcome::InvalidQuorumUser:
            return FirmwareError(Variant::InvalidQuorumUser);
        case Outcome::InvalidQuorumMValue:
            return FirmwareError(Variant::InvalidQuorumMValue);
        case Outcome::InvalidQuorumService:
            return FirmwareError(Variant::InvalidQuorumService);
        case Outcome::QuorumFailed:
            return FirmwareError(Variant::QuorumFailed);
        case Outcome::DuplicateQuorumUser:
            return FirmwareError(Variant::DuplicateQuorumUser);
        case Outcome::UnwrappingKeyInvalid:
            return FirmwareError(Variant::UnwrappingKeyInvalid);
        case Outcome::UnwrappingKeyInconsistent:
            return FirmwareError(Variant::UnwrappingKeyInconsistent);
        case Outcome::WrappingKeyInvalid:
            return FirmwareError(Variant::WrappingKeyInvalid);
        case Outcome::WrappingKeyInconsistent:
            return FirmwareError(Variant::WrappingKeyInconsistent);
        case Outcome::TooManyRecords:
            return FirmwareError(Variant::TooManyRecords);
        case Outcome::InvalidInputData:
            return FirmwareError(Variant::InvalidInputData, code);
        case Outcome::Throttled:
            return FirmwareError(Variant::Throttled);
        case Outcome::SessionNotAllowed:
            return FirmwareError(Variant::SessionNotAllowed);
        case Outcome::PolicyAlreadyEnabled:
            return FirmwareError(Variant::PolicyAlreadyEnabled);
    }
    return FirmwareError(Variant::UnMappedErrorCode, code);
}

std::string_view code_name(CodeSpace space, std::uint32_t code) {
    switch (space) {
        case CodeSpace::HsmReturnValue:
            return orvo_api_sys::debug_name(static_cast<orvo_api_sys::HSMReturnValue>(code));
        case CodeSpace::ClusterErrorCodes:
            return orvo_api_sys::debug_name(static_cast<orvo_api_sys::cluster_error_codes>(code));
        case CodeSpace::VadirovuveririErrorType:
            return orvo_api_sys::debug_name(
                static_cast<orvo_api_sys::vadirovuveriri_error_type>(code));
        case CodeSpace::VadirovuveririGeneralErrorType:
            return orvo_api_sys::debug_name(
                static_cast<orvo_api_sys::vadirovuveriri_general_error_type>(code));
    }
    return {};
}

void trace_stage(CodeSpace space, std::uint32_t code, const std::optional<FirmwareError>& error) {
    if (!kestrion_sdk_common::logging::level_enabled(kestrion_sdk_common::logging::Level::Trace)) {
        return;
    }
    const std::string_view name = code_name(space, code);
    const bool result_form =
        space == CodeSpace::HsmReturnValue || space == CodeSpace::ClusterErrorCodes;
    if (!result_form) {
        KLOG_TRACE("Mapped {} to {}", name, error->debug());
    } else if (error) {
        KLOG_TRACE("Mapped {} to Err({})", name, error->debug());
    } else {
        KLOG_TRACE("Mapped {} to Ok(())", name);
    }
}

}  // namespace

std::expected<void, FirmwareError> from_u32_to_firmware_error(std::uint32_t code) {
    if (code == 0) {
        return {};
    }
    KLOG_TRACE("Mapped error {} received from HSM to FirmwareError {}", code,
               orvo_api_sys::Vdr2ResultAsString(code));
    for (const CodeSpace space :
         {CodeSpace::HsmReturnValue, CodeSpace::ClusterErrorCodes,
          CodeSpace::VadirovuveririErrorType, CodeSpace::VadirovuveririGeneralErrorType}) {
        const ReturnCodeRow* row = find_return_code(space, code);
        if (row == nullptr) {
            continue;
        }
        auto error = to_firmware_error(row->outcome, code);
        trace_stage(space, code, error);
        if (!error) {
            // A code of the HSM that means success (RET_AUTH_SUCCESS, RET_USER_LOGGED_IN).
            return {};
        }
        return std::unexpected(std::move(*error));
    }
    KLOG_ERROR("Failed to map return value {} to any known error enum.", code);
    return std::unexpected(FirmwareError(Variant::UnMappedErrorCode, code));
}

std::expected<FirmwareError, ResponseCodeToFirmwareErrorConversionError>
from_u32_to_orvo_firmware_error(std::uint32_t code) {
    auto mapped = from_u32_to_firmware_error(code);
    if (mapped) {
        return std::unexpected(ResponseCodeToFirmwareErrorConversionError(code));
    }
    return std::move(mapped.error());
}

}  // namespace orvo_marshaling::errors
