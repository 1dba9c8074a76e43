#include <provider_orvo/session/validate_key_for_sign_verify.hpp>

#include <kestrion_sdk_common/logging.hpp>

namespace provider_orvo::session {

namespace validate_key_error {
ValidateKeyError ValidateKeyError::from_get_hsm_connection_error(
    errors::GetHsmConnectionError error) {
    if (error.variant() == errors::GetHsmConnectionError::Variant::NoMatchingHsmFound) {
        return ValidateKeyError(kestrion_core::CommonKeyUsageError(
            kestrion_core::CommonKeyUsageError::Variant::KeyHandleInvalid));
    }
    return ValidateKeyError(
        kestrion_core::CommonDeviceError(kestrion_core::CommonDeviceError::Variant::Disconnected));
}
}  // namespace validate_key_error

namespace validate_key_for_sign_verify {
namespace {

constexpr std::string_view log_target =
    "kestrion_provider::orvo::session::validate_key_for_sign_verify";

using kestrion_core::CommonAuthenticationError;
using kestrion_core::CommonDeviceError;
using kestrion_core::CommonKeyUsageError;
using kestrion_core::CommonProviderError;
using FV = FirmwareError::Variant;
namespace ecdsa = orvo_marshaling::ecdsa::sign_verify;
namespace eddsa = orvo_marshaling::eddsa::sign_verify;

// The common error the refusals that every key check names become; nothing for the others.
using Mapped =
    std::variant<std::monostate, CommonAuthenticationError, CommonDeviceError, CommonKeyUsageError>;
Mapped common_refusal(const FirmwareError& error) {
    switch (error.variant()) {
        case FV::KeyNotPermitted:
            return CommonKeyUsageError(CommonKeyUsageError::Variant::KeyFunctionNotPermitted);
        case FV::DeviceFailure:
            return CommonDeviceError(CommonDeviceError::Variant::DeviceError);
        case FV::UserNotLoggedIn:
            return CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn);
        case FV::InvalidObject:
        case FV::InvalidKey:
        case FV::KeyNotFound:
            return CommonKeyUsageError(CommonKeyUsageError::Variant::KeyHandleInvalid);
        case FV::InvalidKeyLength:
        case FV::KeySize:
            return CommonKeyUsageError(CommonKeyUsageError::Variant::KeySizeRange);
        case FV::KeyTypeInconsistent:
            return CommonKeyUsageError(CommonKeyUsageError::Variant::KeyTypeInconsistent);
        default:
            return std::monostate{};
    }
}

template <class E>
std::optional<E> to_family(Mapped mapped) {
    return std::visit(
        [](auto&& common) -> std::optional<E> {
            if constexpr (std::is_same_v<std::decay_t<decltype(common)>, std::monostate>) {
                return std::nullopt;
            } else {
                return E(std::move(common));
            }
        },
        std::move(mapped));
}

// The signing probes' answer errors: firmware refusals by the table, anything else unexpected.
template <class AnswerError>
EcSignCheckError from_sign_init_answer(AnswerError error) {
    if (error.variant() == AnswerError::Variant::FirmwareError) {
        const FirmwareError& firmware = *error.template embedded<FirmwareError>();
        if (auto mapped = to_family<EcSignCheckError>(common_refusal(firmware))) {
            KLOG_ERROR("{}", firmware.message());
            return std::move(*mapped);
        }
        return EcSignCheckError::unexpected_failure(firmware.message());
    }
    return EcSignCheckError::unexpected_failure(error.message());
}

template <class AnswerError>
ValidateKeyError from_verify_init_answer(AnswerError error, std::string operation) {
    if (error.variant() == AnswerError::Variant::FirmwareError) {
        return map_firmware_error_table_b(*error.template embedded<FirmwareError>(),
                                          std::move(operation));
    }
    return ValidateKeyError(CommonProviderError::internal_error(std::move(error)));
}

template <class Create>
boost::asio::awaitable<std::expected<HsmRequest, EcSignCheckError>> sign_probe_for(
    ConnectionPtr connection, std::uint64_t key_handle, Create create) {
    auto handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!handle) {
        co_return std::unexpected(
            EcSignCheckError::from_hsm_connection_error(std::move(handle.error())));
    }
    auto request = create(*handle, key_handle);
    if (!request) {
        co_return std::unexpected(EcSignCheckError::unexpected_failure(request.error().message()));
    }
    co_return std::move(*request);
}

template <class Create>
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>> verify_probe_for(
    ConnectionPtr connection, std::uint64_t key_handle, Create create) {
    auto handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!handle) {
        co_return std::unexpected(
            errors::map_common_errors<ValidateKeyError>(std::move(handle.error())));
    }
    auto request = create(*handle, key_handle);
    if (!request) {
        co_return std::unexpected(
            ValidateKeyError(CommonProviderError::internal_error(std::move(request.error()))));
    }
    co_return std::move(*request);
}

template <class Builder, class Parse, class Map>
boost::asio::awaitable<std::expected<std::uint16_t, EcSignCheckError>> check_sign_key(
    HsmKey key, const RirazuSessionInternal& session, Builder builder, Parse parse, Map map,
    std::string_view family) {
    auto sent = co_await session.send_to_any_connection_with_key_crypto_session<EcSignCheckError>(
        std::move(key), std::move(builder));
    if (!sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    KLOG_TRACE("Successfully received {} Sign init response from HSM", family);
    auto prime_length = parse(std::move(sent->first));
    if (prime_length) {
        KLOG_TRACE("Successfully processed {} Sign init response from HSM", family);
        co_return *prime_length;
    }
    EcSignCheckError error = map(std::move(prime_length.error()));
    co_await update_connection_metrics_from_kestrion_inner_error(error, sent->second);
    co_return std::unexpected(std::move(error));
}

}  // namespace

EcSignCheckError ValidateEcKeyForSignAndGetPrimeLengthError::unexpected_failure(
    std::string reason) {
    return EcSignCheckError(Variant::UnexpectedFailure,
                            {kestrion_core::text_field(std::move(reason))});
}

EcSignCheckError ValidateEcKeyForSignAndGetPrimeLengthError::from_hsm_connection_error(
    HsmConnectionError error) {
    if (errors::is_connection_state_error(error)) {
        return EcSignCheckError(CommonDeviceError(CommonDeviceError::Variant::Disconnected));
    }
    return unexpected_failure(error.message());
}

EcSignCheckError ValidateEcKeyForSignAndGetPrimeLengthError::from_get_hsm_connection_error(
    errors::GetHsmConnectionError error) {
    if (error.variant() == errors::GetHsmConnectionError::Variant::NoMatchingHsmFound) {
        return EcSignCheckError(
            CommonKeyUsageError(CommonKeyUsageError::Variant::KeyHandleInvalid));
    }
    return EcSignCheckError(CommonDeviceError(CommonDeviceError::Variant::Disconnected));
}

EcSignCheckError from_process_ecdsa_sign_init_response_error(
    ecdsa::ProcessEcdsaSignInitResponseError error) {
    return from_sign_init_answer(std::move(error));
}
EcSignCheckError from_process_eddsa_sign_init_response_error(
    eddsa::ProcessEddsaSignInitResponseError error) {
    return from_sign_init_answer(std::move(error));
}

ValidateKeyError from_process_ecdsa_verify_init_response_error(
    ecdsa::ProcessEcdsaVerifyInitResponseError error) {
    return from_verify_init_answer(std::move(error), "Ecdsa verify on HSM.");
}
ValidateKeyError from_process_eddsa_verify_init_response_error(
    eddsa::ProcessEddsaVerifyInitResponseError error) {
    return from_verify_init_answer(std::move(error), "EdDSA Verify on HSM.");
}

ValidateKeyError map_firmware_error_table_b(FirmwareError error,
                                            std::optional<std::string> policy_operation,
                                            bool log_all) {
    if (log_all) {
        KLOG_ERROR("{}", error.message());
    }
    if (error.variant() == FV::FunctionFailed) {
        if (!log_all) {
            KLOG_ERROR("{}", error.message());
        }
        return ValidateKeyError(CommonProviderError(CommonProviderError::Variant::FunctionFailed));
    }
    if (error.variant() == FV::Policy && policy_operation) {
        if (!log_all) {
            KLOG_ERROR("HSM policy error. Inner code: {}", error.code());
        }
        return ValidateKeyError(
            CommonProviderError::operation_not_implemented(std::move(*policy_operation)));
    }
    if (auto mapped = to_family<ValidateKeyError>(common_refusal(error))) {
        if (!log_all) {
            KLOG_ERROR("{}", error.message());
        }
        return std::move(*mapped);
    }
    return ValidateKeyError(CommonProviderError::internal_error(std::move(error)));
}

boost::asio::awaitable<std::expected<HsmRequest, EcSignCheckError>>
create_ecdsa_sign_validation_request_for_connection(ConnectionPtr connection,
                                                    std::uint64_t key_handle) {
    return sign_probe_for(std::move(connection), key_handle, &ecdsa::EcdsaSignInit::create_request);
}
boost::asio::awaitable<std::expected<HsmRequest, EcSignCheckError>>
create_eddsa_sign_validation_request_for_connection(ConnectionPtr connection,
                                                    std::uint64_t key_handle) {
    return sign_probe_for(std::move(connection), key_handle, &eddsa::EddsaSignInit::create_request);
}
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_ecdsa_verify_validation_request_for_connection(ConnectionPtr connection,
                                                      std::uint64_t key_handle) {
    return verify_probe_for(std::move(connection), key_handle,
                            &ecdsa::EcdsaVerifyInit::create_request);
}
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_eddsa_verify_validation_request_for_connection(ConnectionPtr connection,
                                                      std::uint64_t key_handle) {
    return verify_probe_for(std::move(connection), key_handle,
                            &eddsa::EddsaVerifyInit::create_request);
}

boost::asio::awaitable<std::expected<std::uint16_t, EcSignCheckError>>
validate_ec_key_for_sign_and_get_prime_length_with_retry(HsmKey key,
                                                         const RirazuSessionInternal& session,
                                                         std::uint64_t key_handle) {
    return check_sign_key(
        std::move(key), session,
        [key_handle](ConnectionPtr connection) {
            return create_ecdsa_sign_validation_request_for_connection(std::move(connection),
                                                                       key_handle);
        },
        &ecdsa::EcdsaSignInit::process_response_and_get_prime_length,
        &from_process_ecdsa_sign_init_response_error, "EC");
}

boost::asio::awaitable<std::expected<std::uint16_t, EcSignCheckError>>
validate_eddsa_key_for_sign_and_get_prime_length_with_retry(HsmKey key,
                                                            const RirazuSessionInternal& session,
                                                            std::uint64_t key_handle) {
    return check_sign_key(
        std::move(key), session,
        [key_handle](ConnectionPtr connection) {
            return create_eddsa_sign_validation_request_for_connection(std::move(connection),
                                                                       key_handle);
        },
        &eddsa::EddsaSignInit::process_response_and_get_prime_length,
        &from_process_eddsa_sign_init_response_error, "EdDSA");
}

}  // namespace validate_key_for_sign_verify
}  // namespace provider_orvo::session
