#include <provider_orvo/session/validate_key_for_encrypt_decrypt.hpp>
#include <provider_orvo/session/validate_key_for_sign_verify.hpp>

#include <kestrion_sdk_common/logging.hpp>

namespace provider_orvo::session::validate_key_for_encrypt_decrypt {
namespace {
constexpr std::string_view log_target =
    "kestrion_provider::orvo::session::validate_key_for_encrypt_decrypt";
using kestrion_core::CommonAuthenticationError;
using kestrion_core::CommonDeviceError;
using kestrion_core::CommonKeyUsageError;
using kestrion_core::CommonProviderError;
using FV = FirmwareError::Variant;
namespace aes = orvo_marshaling::aes_encrypt_decrypt::common;
namespace rsa = orvo_marshaling::rsa::rsa_pkcs::encrypt_decrypt;

// Unexpected success and unreadable payloads travel whole as an internal error; refusals go
// through `table`.
template <class AnswerError, class Table>
ValidateKeyError from_probe_answer(AnswerError error, typename AnswerError::Variant firmware,
                                   Table table) {
    if (error.variant() == firmware) {
        return table(*error.template embedded<FirmwareError>());
    }
    return ValidateKeyError(CommonProviderError::internal_error(std::move(error)));
}
}  // namespace

ValidateKeyError map_firmware_error_table_a(FirmwareError error) {
    auto mapped = [&](auto common) {
        KLOG_ERROR("{}", error.message());
        return ValidateKeyError(std::move(common));
    };
    switch (error.variant()) {
        case FV::KeyNotPermitted:
        case FV::InvalidKey:
            return mapped(
                CommonKeyUsageError(CommonKeyUsageError::Variant::KeyFunctionNotPermitted));
        case FV::DeviceFailure:
            return mapped(CommonDeviceError(CommonDeviceError::Variant::DeviceError));
        case FV::LoginPending:
        case FV::UserNotLoggedIn:
            return mapped(
                CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn));
        case FV::InvalidObject:
        case FV::KeyNotFound:
            return mapped(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyHandleInvalid));
        case FV::InvalidKeyLength:
            return mapped(CommonKeyUsageError(CommonKeyUsageError::Variant::KeySizeRange));
        case FV::KeyTypeInconsistent:
            return mapped(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyTypeInconsistent));
        default:
            return ValidateKeyError(CommonProviderError::internal_error(std::move(error)));
    }
}

ValidateKeyError from_process_encrypt_init_response_error_for_validate_key_error(
    aes::ProcessEncryptInitResponseError error) {
    return from_probe_answer(std::move(error),
                             aes::ProcessEncryptInitResponseError::Variant::Firmware,
                             &map_firmware_error_table_a);
}
ValidateKeyError from_process_decrypt_init_response_error_for_validate_key_error(
    aes::ProcessDecryptInitResponseError error) {
    return from_probe_answer(std::move(error),
                             aes::ProcessDecryptInitResponseError::Variant::Firmware,
                             &map_firmware_error_table_a);
}

ValidateKeyError from_rsa_pkcs_firmware_error_to_validate_key_error(FirmwareError error) {
    return validate_key_for_sign_verify::map_firmware_error_table_b(std::move(error));
}
ValidateKeyError from_process_rsa_pkcs_encrypt_init_response_error_to_validate_key_error(
    rsa::ProcessRsaPkcsEncryptInitResponseError error) {
    return from_probe_answer(std::move(error),
                             rsa::ProcessRsaPkcsEncryptInitResponseError::Variant::Firmware,
                             &from_rsa_pkcs_firmware_error_to_validate_key_error);
}
ValidateKeyError from_process_rsa_pkcs_decrypt_init_response_error_to_validate_key_error(
    rsa::ProcessRsaPkcsDecryptInitResponseError error) {
    return from_probe_answer(std::move(error),
                             rsa::ProcessRsaPkcsDecryptInitResponseError::Variant::Firmware,
                             &from_rsa_pkcs_firmware_error_to_validate_key_error);
}

}  // namespace provider_orvo::session::validate_key_for_encrypt_decrypt
