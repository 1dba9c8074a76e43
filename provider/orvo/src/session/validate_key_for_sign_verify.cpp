/*
 * Asks the HSM whether a key may sign or verify with ECDSA, EdDSA, ML-DSA or CMAC, and turns the
 * HSM's refusals into errors a caller can act on. Each check gives `key_check::run` a request
 * builder, a response parser and an error mapper. Builders first fetch the connection's
 * cryptographic session handle, then make an init request from it and the key handle. The ECDSA,
 * EdDSA and ML-DSA signing checks have error types of their own, while verification and CMAC use
 * `ValidateKeyError`. `common_refusal` is the shared core of both families, and
 * `map_firmware_error_table_b` extends it for `ValidateKeyError`.
 */
#include <provider_orvo/session/validate_key_for_sign_verify.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include "key_check.hpp"

namespace provider_orvo::session {

namespace validate_key_error {
// When no HSM matches, the caller is told that the key handle is invalid. Every other variant
// counts as a lost device. Only the variant decides; the details of the original error are dropped
// and nothing is logged.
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
namespace mldsa = orvo_marshaling::mldsa::sign_verify;
namespace cmac = orvo_marshaling::cmac::sign_verify;

// The common error the refusals that every key check names become; nothing for the others.
using Mapped =
    std::variant<std::monostate, CommonAuthenticationError, CommonDeviceError, CommonKeyUsageError>;
// Covers just the refusals that mean the same for every signing, verifying and RSA check.
// `std::monostate` tells the caller that it must choose the answer itself. `KeySize` and
// `InvalidKeyLength`, for example, both become `KeySizeRange`, while `Policy`, `FunctionFailed`
// and `QuorumFailed` come back as `std::monostate`. Adding a case here changes all callers at
// once.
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

// Lifts the shared result into one concrete error type `E`, which must be constructible from each
// of the three common errors. An empty result means the refusal was not in the shared list.
template <class E>
std::optional<E> to_family(Mapped mapped) {
    return std::visit(
        [](auto&& common) -> std::optional<E> {
            // The branch has to be `if constexpr`: with an ordinary `if`, the other branch would
            // be compiled for `std::monostate` too, and `E` would need a constructor for it.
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
    // Firmware refusals with a common counterpart are logged and mapped, so `KeyNotFound` becomes
    // `KeyHandleInvalid`. A refusal outside the shared list, such as `Policy`, turns into an
    // unexpected failure that carries the firmware message and is not logged here.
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

// The connection rules the signing checks' own error types share (no log).
template <class E>
E sign_check_from_hsm_connection_error(HsmConnectionError error) {
    // Only errors that concern the state of the connection are reported as a disconnected device.
    // Others keep just their message, inside an unexpected failure, so the caller cannot inspect
    // the original variant.
    if (errors::is_connection_state_error(error)) {
        return E(CommonDeviceError(CommonDeviceError::Variant::Disconnected));
    }
    return E::unexpected_failure(error.message());
}
template <class E>
E sign_check_from_get_hsm_connection_error(errors::GetHsmConnectionError error) {
    // Same rule as `ValidateKeyError::from_get_hsm_connection_error`, repeated for the signing
    // error types; keep the two in step so that a missing HSM reads alike for signing and
    // verifying.
    if (error.variant() == errors::GetHsmConnectionError::Variant::NoMatchingHsmFound) {
        return E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyHandleInvalid));
    }
    return E(CommonDeviceError(CommonDeviceError::Variant::Disconnected));
}

template <class AnswerError>
ValidateKeyError from_verify_init_answer(AnswerError error, std::optional<std::string> operation) {
    // Despite its name this also serves the CMAC signing probe. `operation` matters only for a
    // `Policy` refusal: with a text, table b answers that the operation is not implemented;
    // without one, the refusal ends as an internal error.
    if (error.variant() == AnswerError::Variant::FirmwareError) {
        return map_firmware_error_table_b(*error.template embedded<FirmwareError>(),
                                          std::move(operation));
    }
    return ValidateKeyError(CommonProviderError::internal_error(std::move(error)));
}

// Builds the ECDSA and EdDSA signing probes. It exists beside `key_check::probe_for_connection`
// because failures here must be `EcSignCheckError`, not `ValidateKeyError`. All parameters are
// taken by value, so they live in the coroutine frame and remain valid across the await.
template <class Create>
boost::asio::awaitable<std::expected<HsmRequest, EcSignCheckError>> sign_probe_for(
    ConnectionPtr connection, std::uint64_t key_handle, Create create) {
    // The session handle belongs to this connection, so it is fetched anew for each request and
    // must not be kept for use with another one.
    auto handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!handle) {
        co_return std::unexpected(
            EcSignCheckError::from_hsm_connection_error(std::move(handle.error())));
    }
    // `create` takes the session handle first and the key handle second. A request that cannot be
    // built is an unexpected failure holding only the message, since the HSM has not refused
    // anything yet.
    auto request = create(*handle, key_handle);
    if (!request) {
        co_return std::unexpected(EcSignCheckError::unexpected_failure(request.error().message()));
    }
    co_return std::move(*request);
}

}  // namespace

// The reason is stored as a text field, so whoever receives this error gets the words but not the
// error they came from.
EcSignCheckError ValidateEcKeyForSignAndGetPrimeLengthError::unexpected_failure(
    std::string reason) {
    return EcSignCheckError(Variant::UnexpectedFailure,
                            {kestrion_core::text_field(std::move(reason))});
}

EcSignCheckError ValidateEcKeyForSignAndGetPrimeLengthError::from_hsm_connection_error(
    HsmConnectionError error) {
    return sign_check_from_hsm_connection_error<EcSignCheckError>(std::move(error));
}
EcSignCheckError ValidateEcKeyForSignAndGetPrimeLengthError::from_get_hsm_connection_error(
    errors::GetHsmConnectionError error) {
    return sign_check_from_get_hsm_connection_error<EcSignCheckError>(std::move(error));
}

MlDsaSignCheckError ValidateMlDsaKeyForSignAndGetSignatureLengthError::unexpected_failure(
    std::string reason) {
    return MlDsaSignCheckError(Variant::UnexpectedFailure,
                               {kestrion_core::text_field(std::move(reason))});
}
MlDsaSignCheckError ValidateMlDsaKeyForSignAndGetSignatureLengthError::from_hsm_connection_error(
    HsmConnectionError error) {
    return sign_check_from_hsm_connection_error<MlDsaSignCheckError>(std::move(error));
}
MlDsaSignCheckError
ValidateMlDsaKeyForSignAndGetSignatureLengthError::from_get_hsm_connection_error(
    errors::GetHsmConnectionError error) {
    return sign_check_from_get_hsm_connection_error<MlDsaSignCheckError>(std::move(error));
}

// Differs from the ECDSA and EdDSA mapping by one extra answer, `QuorumRequired`, which exists
// only in the ML-DSA error type. That is why it does not go through `from_sign_init_answer`.
MlDsaSignCheckError from_process_mldsa_sign_init_response_error(
    mldsa::ProcessMlDsaSignInitResponseError error) {
    using V = mldsa::ProcessMlDsaSignInitResponseError::Variant;
    if (error.variant() != V::FirmwareError) {
        return MlDsaSignCheckError::unexpected_failure(error.message());
    }
    const FirmwareError& firmware = *error.embedded<FirmwareError>();
    // `QuorumFailed` is not in the shared list, so without this test it would fall to the last
    // line and the caller would see an unexpected failure instead of a quorum demand.
    if (firmware.variant() == FV::QuorumFailed) {
        KLOG_ERROR("{}", firmware.message());
        return MlDsaSignCheckError(MlDsaSignCheckError::Variant::QuorumRequired);
    }
    if (auto mapped = to_family<MlDsaSignCheckError>(common_refusal(firmware))) {
        KLOG_ERROR("{}", firmware.message());
        return std::move(*mapped);
    }
    return MlDsaSignCheckError::unexpected_failure(firmware.message());
}
MlDsaSignCheckError from_create_mldsa_sign_init_request_error(
    mldsa::CreateMlDsaSignInitRequestError error) {
    // For `Internal`, the text comes from the wrapped error's debug output instead of the outer
    // message. This relies on an `Internal` error having an inner one, as the pointer is
    // dereferenced directly.
    if (error.variant() == mldsa::CreateMlDsaSignInitRequestError::Variant::Internal) {
        return MlDsaSignCheckError::unexpected_failure(error.inner()->debug());
    }
    return MlDsaSignCheckError::unexpected_failure(error.message());
}

// Maps failures to build the verify request, before the HSM has been asked. An `Internal` error
// that has an inner error passes that one on, without the outer layer. `TypeConversion` becomes
// `FunctionFailed` and loses its details. `KeyTypeConversion`, and `Internal` without an inner
// error, leave the switch and are wrapped whole.
ValidateKeyError from_create_mldsa_verify_init_request_error(
    mldsa::CreateMlDsaVerifyInitRequestError error) {
    using V = mldsa::CreateMlDsaVerifyInitRequestError::Variant;
    switch (error.variant()) {
        case V::Internal:
            if (error.shared_inner()) {
                return ValidateKeyError(
                    CommonProviderError(CommonProviderError::Variant::InternalError,
                                        kestrion_core::SharedInnerError(error.shared_inner())));
            }
            break;
        case V::TypeConversion:
            return ValidateKeyError(
                CommonProviderError(CommonProviderError::Variant::FunctionFailed));
        case V::KeyTypeConversion:
            break;
    }
    return ValidateKeyError(CommonProviderError::internal_error(std::move(error)));
}

ValidateKeyError from_process_mldsa_verify_init_response_error(
    mldsa::ProcessMlDsaVerifyInitResponseError error) {
    if (error.variant() == mldsa::ProcessMlDsaVerifyInitResponseError::Variant::FirmwareError) {
        // The final `true` makes table b log every firmware refusal of this probe, including those
        // that end as internal errors. No operation text is given, so `Policy` gets no special
        // answer.
        return map_firmware_error_table_b(*error.embedded<FirmwareError>(), std::nullopt, true);
    }
    return ValidateKeyError(CommonProviderError::internal_error(std::move(error)));
}
ValidateKeyError from_process_cmac_sign_init_response_error(
    cmac::ProcessCmacSignInitResponseError error) {
    return from_verify_init_answer(std::move(error), std::nullopt);
}
ValidateKeyError from_process_cmac_verify_init_response_error(
    cmac::ProcessCmacVerifyInitResponseError error) {
    return from_verify_init_answer(std::move(error), std::nullopt);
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
    // The text is what the caller sees when policy blocks the operation: a `Policy` refusal
    // becomes `operation_not_implemented` with this string. The EdDSA mapper below does the same
    // with its own text.
    return from_verify_init_answer(std::move(error), "Ecdsa verify on HSM.");
}
ValidateKeyError from_process_eddsa_verify_init_response_error(
    eddsa::ProcessEddsaVerifyInitResponseError error) {
    return from_verify_init_answer(std::move(error), "EdDSA Verify on HSM.");
}

// Table for verification, CMAC and RSA probes. It adds `FunctionFailed` and, on request, `Policy`
// to the shared list. With `log_all` the message is logged once at the top and the later logging
// is skipped, so no refusal is logged twice. Without it, only refusals that get a specific answer
// are logged, and one that ends as an internal error leaves no line here.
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
    // Needs both the variant and an operation text. Without a text the refusal passes on to the
    // shared list, which does not know `Policy`, and so becomes an internal error. The log line
    // here gives the numeric code in place of the message.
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
    // `error` is moved only in this last step, because the branches above still read its variant
    // and message.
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
    // Verification reports `ValidateKeyError`, so the general probe helper fits here, unlike in
    // the signing builders above. The handle is captured by value because this function returns
    // before the probe runs.
    return key_check::probe_for_connection(std::move(connection), [key_handle](std::uint32_t s) {
        return ecdsa::EcdsaVerifyInit::create_request(s, key_handle);
    });
}
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_eddsa_verify_validation_request_for_connection(ConnectionPtr connection,
                                                      std::uint64_t key_handle) {
    return key_check::probe_for_connection(std::move(connection), [key_handle](std::uint32_t s) {
        return eddsa::EddsaVerifyInit::create_request(s, key_handle);
    });
}

// On success the result is the prime length that the response parser extracts, so one probe
// answers both whether the key may sign and which length applies. The caller supplies the key
// handle, which must belong to `key`; it is not looked up here.
boost::asio::awaitable<std::expected<std::uint16_t, EcSignCheckError>>
validate_ec_key_for_sign_and_get_prime_length_with_retry(HsmKey key,
                                                         const RirazuSessionInternal& session,
                                                         std::uint64_t key_handle) {
    return key_check::run<EcSignCheckError>(
        std::move(key), session,
        [key_handle](ConnectionPtr connection) {
            return create_ecdsa_sign_validation_request_for_connection(std::move(connection),
                                                                       key_handle);
        },
        &ecdsa::EcdsaSignInit::process_response_and_get_prime_length,
        &from_process_ecdsa_sign_init_response_error,
        {"Successfully received EC Sign init response from HSM",
         "Successfully processed EC Sign init response from HSM"});
}

// Follows the ECDSA check step by step and shares its error type, so callers can treat failures of
// both curve families alike. Only the request builder, the parser, the mapper and the log texts
// differ.
boost::asio::awaitable<std::expected<std::uint16_t, EcSignCheckError>>
validate_eddsa_key_for_sign_and_get_prime_length_with_retry(HsmKey key,
                                                            const RirazuSessionInternal& session,
                                                            std::uint64_t key_handle) {
    return key_check::run<EcSignCheckError>(
        std::move(key), session,
        [key_handle](ConnectionPtr connection) {
            return create_eddsa_sign_validation_request_for_connection(std::move(connection),
                                                                       key_handle);
        },
        &eddsa::EddsaSignInit::process_response_and_get_prime_length,
        &from_process_eddsa_sign_init_response_error,
        {"Successfully received EdDSA Sign init response from HSM",
         "Successfully processed EdDSA Sign init response from HSM"});
}

boost::asio::awaitable<std::expected<std::uint32_t, MlDsaSignCheckError>>
validate_mldsa_key_for_sign_and_get_signature_length_with_retry(
    const RirazuSessionInternal& session, HsmKey key) {
    // Unlike the ECDSA and EdDSA checks, this one finds the key handle itself, which is why it is
    // a coroutine. The lookup must precede the move of `key` into `run`. `session` is a reference
    // used on both sides of the await, so the caller has to keep it alive until the check is done.
    auto available = co_await key_check::available_handle<MlDsaSignCheckError>(session, key);
    if (!available) co_return std::unexpected(std::move(available.error()));
    const std::uint64_t key_handle = *available;
    // A coroutine lambda keeps its captures in the closure object, not in the coroutine frame.
    // `key_handle` is read after the first await, so the closure must stay alive until the
    // returned awaitable has finished.
    auto builder = [key_handle](ConnectionPtr connection)
        -> boost::asio::awaitable<std::expected<HsmRequest, MlDsaSignCheckError>> {
        auto handle = co_await connection->get_hsm_cryptographic_session_handle();
        if (!handle) {
            co_return std::unexpected(
                MlDsaSignCheckError::from_hsm_connection_error(std::move(handle.error())));
        }
        // Failures to build the request have their own mapper here, which is why this builder does
        // not use `sign_probe_for`: that one would produce an `EcSignCheckError`.
        auto request = mldsa::MlDsaSignInit::create_request(*handle, key_handle);
        if (!request) {
            co_return std::unexpected(
                from_create_mldsa_sign_init_request_error(std::move(request.error())));
        }
        co_return std::move(*request);
    };
    co_return co_await key_check::run<MlDsaSignCheckError>(
        std::move(key), session, std::move(builder),
        &mldsa::MlDsaSignInit::process_response_and_get_signature_length,
        &from_process_mldsa_sign_init_response_error,
        {"Successfully received ML-DSA Sign init response from HSM",
         "Successfully processed ML-DSA Sign init response from HSM"});
}

// Takes the key handle from the caller, while the ML-DSA signing check looks it up. Success
// carries no value: the parser only confirms that the HSM accepted the key for verification.
boost::asio::awaitable<std::expected<void, ValidateKeyError>>
validate_mldsa_key_for_verify_with_retry(const RirazuSessionInternal& session, HsmKey key,
                                         std::uint64_t key_handle) {
    // Written out here because a failed `create_request` goes through
    // `from_create_mldsa_verify_init_request_error`, which can unwrap an inner error. As in the
    // signing check, the closure must outlive the awaitable, since `key_handle` is read after an
    // await.
    auto builder = [key_handle](ConnectionPtr connection)
        -> boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>> {
        auto handle = co_await connection->get_hsm_cryptographic_session_handle();
        if (!handle) {
            // Connection errors go through the common mapping for `ValidateKeyError`, so the cause
            // still influences the answer. The CMAC probe, in contrast, reports every such failure
            // as a disconnected device.
            co_return std::unexpected(
                errors::map_common_errors<ValidateKeyError>(std::move(handle.error())));
        }
        auto request = mldsa::MlDsaVerifyInit::create_request(*handle, key_handle);
        if (!request)
            co_return std::unexpected(
                from_create_mldsa_verify_init_request_error(std::move(request.error())));
        co_return std::move(*request);
    };
    return key_check::run<ValidateKeyError>(
        std::move(key), session, std::move(builder), &mldsa::MlDsaVerifyInit::process_response,
        &from_process_mldsa_verify_init_response_error,
        {"Successfully received ML-DSA Verify init response from HSM",
         "Successfully validated ML-DSA key for verify with cluster retry"});
}

boost::asio::awaitable<std::expected<void, ValidateKeyError>>
validate_ecdsa_key_for_verify_with_retry(const RirazuSessionInternal& session, HsmKey key,
                                         std::uint64_t key_handle) {
    // This lambda is not a coroutine. It passes a copy of `key_handle` to the request function
    // when called, so the awaitable it returns does not refer back to the closure.
    auto builder = [key_handle](ConnectionPtr connection) {
        return create_ecdsa_verify_validation_request_for_connection(std::move(connection),
                                                                     key_handle);
    };
    return key_check::run<ValidateKeyError>(
        std::move(key), session, std::move(builder), &ecdsa::EcdsaVerifyInit::process_response,
        &from_process_ecdsa_verify_init_response_error,
        {"Successfully received ECDSA Verify init response from HSM",
         "Successfully validated the key can be used for ECDSA verify"});
}

// Same path as the ECDSA verify check, including the policy rule: a `Policy` refusal is answered
// as an operation that is not implemented, here with the EdDSA text.
boost::asio::awaitable<std::expected<void, ValidateKeyError>>
validate_eddsa_key_for_verify_with_retry(const RirazuSessionInternal& session, HsmKey key,
                                         std::uint64_t key_handle) {
    auto builder = [key_handle](ConnectionPtr connection) {
        return create_eddsa_verify_validation_request_for_connection(std::move(connection),
                                                                     key_handle);
    };
    return key_check::run<ValidateKeyError>(
        std::move(key), session, std::move(builder), &eddsa::EddsaVerifyInit::process_response,
        &from_process_eddsa_verify_init_response_error,
        {"Successfully received EdDSA Verify init response from HSM",
         "Successfully validated EdDSA key for verify with cluster retry"});
}

namespace {
// A CMAC probe's connection without a cryptographic session is a lost device, whatever the
// connection error was; nothing is logged.
template <class Create>
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>> cmac_probe_for(
    ConnectionPtr connection, std::uint64_t key_handle, Create create) {
    auto handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!handle) {
        co_return std::unexpected(
            ValidateKeyError(CommonDeviceError(CommonDeviceError::Variant::Disconnected)));
    }
    auto request = create(*handle, key_handle);
    if (!request) {
        // If the request error wraps another error, that inner one is passed on directly, which
        // avoids a second layer of wrapping. `inner` refers into `request.error()`, so it has to
        // be used before that error is moved; the move below happens only when `inner` is empty.
        const auto& inner = request.error().shared_inner();
        if (inner) {
            co_return std::unexpected(ValidateKeyError(
                CommonProviderError(CommonProviderError::Variant::InternalError, inner)));
        }
        co_return std::unexpected(
            ValidateKeyError(CommonProviderError::internal_error(std::move(request.error()))));
    }
    co_return std::move(*request);
}
}  // namespace

boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_cmac_sign_validation_request_for_connection(ConnectionPtr connection,
                                                   std::uint64_t key_handle) {
    return cmac_probe_for(std::move(connection), key_handle, &cmac::CmacSignInit::create_request);
}
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_cmac_verify_validation_request_for_connection(ConnectionPtr connection,
                                                     std::uint64_t key_handle) {
    return cmac_probe_for(std::move(connection), key_handle, &cmac::CmacVerifyInit::create_request);
}

namespace {
// Common path of the CMAC checks: find the HSM key, look up its handle, then probe. `operation` is
// a view and is read only once the coroutine runs, so callers must pass text that lasts until
// then; the string literals used below do. `session` and `key_object` are references and must
// outlive the await as well.
template <class Builder, class Parse, class Map>
boost::asio::awaitable<std::expected<void, ValidateKeyError>> check_cmac_key(
    const RirazuSessionInternal& session, const kestrion_core::objects::Key& key_object,
    Builder build, Parse parse, Map map, std::string_view operation, key_check::CheckTexts texts) {
    // A key object that is not an HSM key ends the check here with `UnsupportedKeyType`, before
    // the HSM is contacted for a probe.
    auto key = key_check::hsm_key_of(key_object);
    if (!key) {
        co_return std::unexpected(std::move(key.error()));
    }
    KLOG_TRACE("Successfully retrieved HSM key for CMAC {} validation", operation);
    // The handle is read from `key` before the key is moved into `run`, and the builder then works
    // with its own copy of the number.
    auto available = co_await key_check::available_handle<ValidateKeyError>(session, *key);
    if (!available) co_return std::unexpected(std::move(available.error()));
    const std::uint64_t key_handle = *available;
    KLOG_TRACE("HSM key handle is {}", key_handle);
    co_return co_await key_check::run<ValidateKeyError>(
        std::move(*key), session,
        [key_handle, build](ConnectionPtr connection) {
            return build(std::move(connection), key_handle);
        },
        parse, map, texts);
}
}  // namespace

// Signing and verifying are probed separately because a key may be allowed one and refused the
// other. The builder, parser and mapper must all belong to the same direction; `operation` only
// changes the trace text.
boost::asio::awaitable<std::expected<void, ValidateKeyError>>
validate_aes_key_for_cmac_sign_with_retry(const RirazuSessionInternal& session,
                                          const kestrion_core::objects::Key& key) {
    return check_cmac_key(session, key, &create_cmac_sign_validation_request_for_connection,
                          &cmac::CmacSignInit::process_response,
                          &from_process_cmac_sign_init_response_error, "Sign",
                          {"Successfully received CMAC Sign init response from HSM",
                           "Successfully validated the key can be used for CMAC sign"});
}
boost::asio::awaitable<std::expected<void, ValidateKeyError>>
validate_aes_key_for_cmac_verify_with_retry(const RirazuSessionInternal& session,
                                            const kestrion_core::objects::Key& key) {
    return check_cmac_key(session, key, &create_cmac_verify_validation_request_for_connection,
                          &cmac::CmacVerifyInit::process_response,
                          &from_process_cmac_verify_init_response_error, "Verify",
                          {"Successfully received CMAC Verify init response from HSM",
                           "Successfully validated the key can be used for CMAC verify"});
}

}  // namespace validate_key_for_sign_verify

namespace key_check {
// Also the entry step of the AES and RSA encrypt and decrypt checks. The pointer form of
// `dynamic_cast` yields null for another kind of key, which becomes an error value instead of an
// exception. On a match the key is copied, so the caller owns the result and may move it while the
// original object stays unchanged.
std::expected<HsmKey, ValidateKeyError> hsm_key_of(const kestrion_core::objects::Key& key) {
    if (const auto* hsm_key = dynamic_cast<const HsmKey*>(&key)) {
        return *hsm_key;
    }
    return std::unexpected(ValidateKeyError(kestrion_core::CommonKeyUsageError(
        kestrion_core::CommonKeyUsageError::Variant::UnsupportedKeyType)));
}
}  // namespace key_check
}  // namespace provider_orvo::session
