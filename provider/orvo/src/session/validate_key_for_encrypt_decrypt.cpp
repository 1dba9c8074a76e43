/*
 * Asks the HSM whether a key may encrypt or decrypt with AES, RSA or DES3, by means of an init
 * request whose answer becomes a result or a `ValidateKeyError`. Each check hands `key_check::run`
 * a builder that makes the request for a connection, a parser for the response and a mapper for
 * the parser's error. AES and RSA checks start from a generic key object and pass through
 * `check_key_object`, which first finds the HSM key and its handle; DES3 checks get both from the
 * caller. AES and DES3 refusals follow table a below, RSA refusals follow table b of the sign and
 * verify checks.
 */
#include <provider_orvo/session/validate_key_for_encrypt_decrypt.hpp>
#include <provider_orvo/session/validate_key_for_sign_verify.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/des3_encrypt_decrypt/des3.hpp>

#include "key_check.hpp"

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
namespace des3 = orvo_marshaling::des3_encrypt_decrypt::common;

// Unexpected success and unreadable payloads travel whole as an internal error; refusals go
// through `table`.
template <class AnswerError, class Table>
ValidateKeyError from_probe_answer(AnswerError error, typename AnswerError::Variant firmware,
                                   Table table) {
    // The variant test has to come first: the pointer from `embedded` is dereferenced at once,
    // which relies on the error really wrapping a firmware error.
    if (error.variant() == firmware) {
        return table(*error.template embedded<FirmwareError>());
    }
    // The complete answer error is moved in, not just its text, so its variant and payload stay
    // with the internal error.
    return ValidateKeyError(CommonProviderError::internal_error(std::move(error)));
}
}  // namespace

// Turns a firmware refusal of an AES or DES3 probe into the common error a caller can act on. It
// is close to table b but not interchangeable with it: `InvalidKey` here means the function is not
// permitted, while table b calls it an invalid handle. `KeySize` and `FunctionFailed` have no case
// here and end as internal errors, though table b maps both.
ValidateKeyError map_firmware_error_table_a(FirmwareError error) {
    // Logs and wraps in one step, so the refusals with a case of their own are logged. The message
    // is read through the captured reference, so `error` must not be moved from before this runs.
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
        // Both variants give the same answer. Table b names only `UserNotLoggedIn`, so there
        // `LoginPending` comes out as an internal error.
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
        // Unlisted refusals keep the whole firmware error inside the internal one and are not
        // logged here. For example, `Policy` arrives at this branch.
        default:
            return ValidateKeyError(CommonProviderError::internal_error(std::move(error)));
    }
}

// The DES3 encrypt check passes this mapper too, so a change to it alters the answers for both
// ciphers. The decrypt mapper below is shared in the same way.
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

// A one-argument wrapper around table b. `from_probe_answer` calls its table with the firmware
// error alone, and a pointer to table b itself would demand all three arguments, since default
// arguments are not part of a function pointer's type.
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

// This is a plain function that returns an awaitable, so it has ended before the probe runs. The
// lambda therefore copies `key_handle`; a capture by reference would dangle. The same holds for
// the other builders here.
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_aes_encrypt_validation_request_for_connection(ConnectionPtr connection,
                                                     std::uint64_t key_handle) {
    return key_check::probe_for_connection(std::move(connection), [key_handle](std::uint32_t s) {
        // The AES and DES3 request functions take the key handle before the 32-bit value from the
        // probe, the RSA ones after it. Both values are integers, so check the order when copying
        // one builder into another.
        return aes::create_encrypt_init_request_for_aes_key(key_handle, s);
    });
}
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_aes_decrypt_validation_request_for_connection(ConnectionPtr connection,
                                                     std::uint64_t key_handle) {
    return key_check::probe_for_connection(std::move(connection), [key_handle](std::uint32_t s) {
        return aes::create_decrypt_init_request_for_aes_key(key_handle, s);
    });
}
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_rsa_encrypt_validation_request_for_connection(ConnectionPtr connection,
                                                     std::uint64_t key_handle) {
    return key_check::probe_for_connection(std::move(connection), [key_handle](std::uint32_t s) {
        return rsa::RsaPkcsEncryptInit::create_encrypt_init_request(s, key_handle);
    });
}
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_rsa_decrypt_validation_request_for_connection(ConnectionPtr connection,
                                                     std::uint64_t key_handle) {
    return key_check::probe_for_connection(std::move(connection), [key_handle](std::uint32_t s) {
        return rsa::RsaPkcsDecryptInit::create_decrypt_init_request(s, key_handle);
    });
}
// `key_handle_header` is passed untouched to the DES3 request function; nothing on the way there
// reads it or changes another step because of it.
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_encrypt_init_request_for_des3_key_for_connection(ConnectionPtr connection,
                                                        std::uint64_t key_handle,
                                                        bool key_handle_header) {
    return key_check::probe_for_connection(
        std::move(connection), [key_handle, key_handle_header](std::uint32_t s) {
            return des3::create_encrypt_init_request_for_des3_key(key_handle, s, key_handle_header);
        });
}
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_decrypt_init_request_for_des3_key_for_connection(ConnectionPtr connection,
                                                        std::uint64_t key_handle,
                                                        bool key_handle_header) {
    return key_check::probe_for_connection(
        std::move(connection), [key_handle, key_handle_header](std::uint32_t s) {
            return des3::create_decrypt_init_request_for_des3_key(key_handle, s, key_handle_header);
        });
}

namespace {
// The AES and RSA checks: the key object must be an HSM key; its handle goes into every probe.
template <class Build, class Parse, class Map>
auto check_key_object(const RirazuSessionInternal& session,
                      const kestrion_core::objects::Key& key_object, Build build, Parse parse,
                      Map map, key_check::CheckTexts texts)
    -> boost::asio::awaitable<std::expected<
        typename std::invoke_result_t<Parse, HsmResponse>::value_type, ValidateKeyError>> {
    // The success type is taken from the parser: `void` for AES, which only learns that the key is
    // accepted, and a 64-bit number for RSA. `session` and `key_object` are references held across
    // awaits, and the coroutine does not start until it is awaited, so the caller must keep both
    // alive until it has finished.
    auto key = key_check::hsm_key_of(key_object);
    if (!key) {
        co_return std::unexpected(std::move(key.error()));
    }
    KLOG_TRACE("Successfully retrieved HSM key for validation");
    // The handle is looked up while `key` still owns its value, because the key is moved into
    // `run` further down. Swapping these steps would query a moved-from key.
    auto available = co_await key_check::available_handle<ValidateKeyError>(session, *key);
    if (!available) co_return std::unexpected(std::move(available.error()));
    const std::uint64_t key_handle = *available;
    KLOG_TRACE("HSM key handle is {}", key_handle);
    // The handle was copied out beforehand, so the builder does not depend on the moved key. The
    // closure also owns its copy of `build` and can make a request for whatever connection it is
    // given.
    co_return co_await key_check::run<ValidateKeyError>(
        std::move(*key), session,
        [key_handle, build](ConnectionPtr connection) {
            return build(std::move(connection), key_handle);
        },
        parse, map, texts);
}
// The first text is for the arrival of a response, the second for its acceptance. AES and RSA
// share these strings, while the DES3 checks pass their own wording.
constexpr key_check::CheckTexts kEncryptTexts{
    "Received encrypt operation validation response from the HSM",
    "Encrypt operation validation succeeded"};
constexpr key_check::CheckTexts kDecryptTexts{
    "Received decrypt operation validation response from the HSM",
    "Decrypt operation validation succeeded"};
}  // namespace

boost::asio::awaitable<std::expected<void, ValidateKeyError>>
validate_key_for_aes_encrypt_with_retry(const RirazuSessionInternal& session,
                                        const kestrion_core::objects::Key& key) {
    return check_key_object(session, key, &create_aes_encrypt_validation_request_for_connection,
                            &aes::process_encrypt_init_response_for_aes_key,
                            &from_process_encrypt_init_response_error_for_validate_key_error,
                            kEncryptTexts);
}
boost::asio::awaitable<std::expected<void, ValidateKeyError>>
validate_key_for_aes_decrypt_with_retry(const RirazuSessionInternal& session,
                                        const kestrion_core::objects::Key& key) {
    return check_key_object(session, key, &create_aes_decrypt_validation_request_for_connection,
                            &aes::process_decrypt_init_response_for_aes_key,
                            &from_process_decrypt_init_response_error_for_validate_key_error,
                            kDecryptTexts);
}
// On success this yields the number that the RSA response parser returns; the check adds no
// meaning or range test of its own. The decrypt check does the same with its parser.
boost::asio::awaitable<std::expected<std::uint64_t, ValidateKeyError>>
validate_key_for_rsa_encrypt_with_retry(const RirazuSessionInternal& session,
                                        const kestrion_core::objects::Key& key) {
    return check_key_object(
        session, key, &create_rsa_encrypt_validation_request_for_connection,
        &rsa::RsaPkcsEncryptInit::process_encrypt_init_response,
        &from_process_rsa_pkcs_encrypt_init_response_error_to_validate_key_error, kEncryptTexts);
}
boost::asio::awaitable<std::expected<std::uint64_t, ValidateKeyError>>
validate_key_for_rsa_decrypt_with_retry(const RirazuSessionInternal& session,
                                        const kestrion_core::objects::Key& key) {
    return check_key_object(
        session, key, &create_rsa_decrypt_validation_request_for_connection,
        &rsa::RsaPkcsDecryptInit::process_response,
        &from_process_rsa_pkcs_decrypt_init_response_error_to_validate_key_error, kDecryptTexts);
}

// No key object is examined and no handle is looked up here, so the caller must pass a
// `key_handle` that belongs to `key`. Not being a coroutine, the function moves the key straight
// into `run`, and the closure carries copies of the handle and the header flag.
boost::asio::awaitable<std::expected<void, ValidateKeyError>> validate_key_for_des3_encrypt(
    std::uint64_t key_handle, const RirazuSessionInternal& session, HsmKey key,
    bool key_handle_header) {
    return key_check::run<ValidateKeyError>(
        std::move(key), session,
        [key_handle, key_handle_header](ConnectionPtr connection) {
            return create_encrypt_init_request_for_des3_key_for_connection(
                std::move(connection), key_handle, key_handle_header);
        },
        &des3::process_encrypt_init_response_for_des3_key,
        &from_process_encrypt_init_response_error_for_validate_key_error,
        {"Received encrypt operation validation response.",
         "Encrypt operation validation succeeded."});
}
boost::asio::awaitable<std::expected<void, ValidateKeyError>> validate_key_for_des3_decrypt(
    std::uint64_t key_handle, const RirazuSessionInternal& session, HsmKey key,
    bool key_handle_header) {
    return key_check::run<ValidateKeyError>(
        std::move(key), session,
        [key_handle, key_handle_header](ConnectionPtr connection) {
            return create_decrypt_init_request_for_des3_key_for_connection(
                std::move(connection), key_handle, key_handle_header);
        },
        &des3::process_decrypt_init_response_for_des3_key,
        &from_process_decrypt_init_response_error_for_validate_key_error,
        {"Received decrypt operation validation response.",
         "Decrypt operation validation succeeded."});
}

}  // namespace provider_orvo::session::validate_key_for_encrypt_decrypt
