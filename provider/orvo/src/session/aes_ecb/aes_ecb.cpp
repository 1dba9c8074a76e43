// AES-ECB contexts on the operation-family template: one request per chunk of at most 1018
// blocks, each to an HSM holding the key; ECB chunks do not depend on each other.
#include <provider_orvo/session/aes/aes_contexts.hpp>

#include "../block_cipher_context.hpp"
#include "../operation_family.hpp"

#include <orvo_marshaling/aes_encrypt_decrypt/aes_cbc_ecb.hpp>
#include <provider_orvo/session/validate_key_for_encrypt_decrypt.hpp>

namespace provider_orvo::session::aes {

using kestrion_core::Bytes;
using kestrion_core::Pending;
using kestrion_core::objects::KeyRef;

namespace {

namespace of = operation_family;
using kestrion_core::Bytes;
using kestrion_core::CommonDataError;
using kestrion_core::CommonDeviceError;
using kestrion_core::CommonKeyUsageError;
using kestrion_core::CommonProviderError;
using kestrion_core::Pending;
using kestrion_core::objects::KeyRef;
using kestrion_marshaling_common::errors::FirmwareError;
namespace wire = orvo_marshaling::aes_encrypt_decrypt::aes_ecb;
using ecb_errors::OperationError;
using ecb_errors::StreamError;
using FV = of::FirmwareVariant;
using of::Outcome;

constexpr std::string_view encrypt_target = "kestrion_provider::orvo::session::aes_ecb::encryption";
constexpr std::string_view decrypt_target = "kestrion_provider::orvo::session::aes_ecb::decryption";

// An encryption keeps key-size and input refusals internal; a decryption names them.
constexpr of::ErrorRow kEncryptErrors[] = {
    {FV::FunctionFailed, Outcome::FunctionFailed},
    {FV::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FV::DeviceFailure, Outcome::DeviceError},
    {FV::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FV::InvalidKey, Outcome::KeyHandleInvalid},
    {FV::KeyNotFound, Outcome::KeyHandleInvalid},
    {FV::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
    {FV::InvalidKeyLength, Outcome::Internal, false},
    {FV::KeySize, Outcome::Internal, false},
    {FV::InvalidInputData, Outcome::Internal, false},
};
// The first seven rows match those of kEncryptErrors, so a change to the shared mappings has to be
// made in both tables. An invalid key and a missing key both come out as an invalid key handle.
constexpr of::ErrorRow kDecryptErrors[] = {
    {FV::FunctionFailed, Outcome::FunctionFailed},
    {FV::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FV::DeviceFailure, Outcome::DeviceError},
    {FV::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FV::InvalidKey, Outcome::KeyHandleInvalid},
    {FV::KeyNotFound, Outcome::KeyHandleInvalid},
    {FV::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
    {FV::InvalidKeyLength, Outcome::KeySizeRange},
    {FV::KeySize, Outcome::KeySizeRange},
    {FV::InvalidInputData, Outcome::DataInvalid},
};

// Turns one chunk into one request and returns the HSM's output for it. It keeps no state between
// calls, so the order and grouping of chunks are up to the context that calls it.
boost::asio::awaitable<std::expected<Bytes, StreamError>> ecb_chunk(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, bool encrypt, Bytes chunk) {
    const std::string_view log_target = encrypt ? encrypt_target : decrypt_target;
    // The closure owns the chunk and reads it without changing it, so it can build the same
    // request again for another pair of handles.
    auto build = [encrypt, chunk = std::move(chunk)](
                     std::uint32_t session_handle,
                     std::uint64_t key_handle) -> std::expected<HsmRequest, StreamError> {
        if (encrypt) {
            auto request = wire::create_encrypt_aes_ecb_request(key_handle, session_handle, chunk);
            if (!request) {
                // Singles out a failed length conversion from the builder's other errors, so that
                // from_builder_error can treat it separately. The two builders have their own
                // error types and variants, which is why each branch makes its own test.
                const bool too_long =
                    request.error().variant() ==
                    wire::CreateEncryptAesEcbRequestError::Variant::TypeConversion;
                return std::unexpected(
                    of::from_builder_error<StreamError>(request.error(), too_long));
            }
            return std::move(*request);
        }
        // The decryption builder takes the session handle first, the encryption builder the key
        // handle first. Both are plain integers that convert implicitly, so exchanged arguments
        // could compile without an error.
        auto request =
            wire::OrvoAesEcbDecryption::create_request(session_handle, key_handle, chunk);
        if (!request) {
            const bool too_long =
                request.error().variant() ==
                wire::CreateDecryptAesEcbRequestError::Variant::CiphertextLengthToU16;
            return std::unexpected(of::from_builder_error<StreamError>(request.error(), too_long));
        }
        return std::move(*request);
    };
    // Hands firmware errors on untranslated; the table passed to send_request below decides which
    // stream error they become, separately for each direction.
    auto parse = [encrypt](HsmResponse response) {
        return encrypt ? wire::process_ecb_encrypt_response(std::move(response))
                       : wire::OrvoAesEcbDecryption::process_response(std::move(response));
    };
    auto out = co_await of::send_request<StreamError, Bytes>(
        std::move(session), std::move(key), std::nullopt, std::move(build), std::move(parse),
        encrypt ? of::ErrorTable(kEncryptErrors) : of::ErrorTable(kDecryptErrors), log_target);
    if (out) {
        KLOG_DEBUG("AES-ECB {} length: {}",
                   encrypt ? "encryption cipher text" : "decryption plaintext", out->size());
    }
    co_return out;
}

// Checks the key first and builds the context afterwards, so a refusal reaches the caller as an
// operation error and no context exists. Errors of later chunks are stream errors instead.
Pending<kestrion_core::session::BoxedContext<StreamError>, OperationError> open(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, bool encrypt, bool pkcs7) {
    const std::string_view log_target = encrypt ? encrypt_target : decrypt_target;
    namespace checks = validate_key_for_encrypt_decrypt;
    // Adapts the two validation functions to the signature open_with_key_check is given. The third
    // argument goes unused, and the session and key are held by value in this coroutine's frame
    // while the validation is awaited.
    auto probe = [encrypt](std::shared_ptr<RirazuSessionInternal> s, HsmKey k,
                           std::optional<std::uint64_t>)
        -> boost::asio::awaitable<std::expected<void, ValidateKeyError>> {
        if (encrypt) co_return co_await checks::validate_key_for_aes_encrypt_with_retry(*s, k);
        co_return co_await checks::validate_key_for_aes_decrypt_with_retry(*s, k);
    };
    // Session and key are passed as copies because the session is still needed for the send
    // closure. The handle is resolved for encryption alone.
    auto opened = co_await of::open_with_key_check<OperationError>(
        session, key, of::KeyCheck{.resolve_handle = encrypt}, log_target, probe,
        encrypt ? "Successfully validated the key can be used for AES encryption."
                : "Successfully validated the key can be used for AES ECB decryption.");
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    if (!encrypt) KLOG_DEBUG("Streams are ready for AES-ECB Decrypt");
    // ECB has no chaining: the context starts with an empty byte string where a chained mode would
    // need a value, and the send closure ignores its second argument. At 1018 blocks of 16 bytes,
    // a request carries up to 16288 bytes.
    block_cipher::Mode mode{.block = 16,
                            .max_chunk = kEcbMaxChunk,
                            .chained = false,
                            .encrypt = encrypt,
                            .pkcs7 = pkcs7,
                            .padding_fault_invalid = true,
                            .log_target = log_target,
                            .name = "AES-ECB"};
    // Uses the key returned by the check, not the caller's reference. The captures are copied into
    // ecb_chunk on every call, so the closure can serve any number of chunks.
    auto send = [session, key = opened->key, encrypt](Bytes chunk, Bytes) {
        return ecb_chunk(session, key, encrypt, std::move(chunk));
    };
    co_return std::make_unique<block_cipher::BlockCipherContext<StreamError>>(mode, Bytes{},
                                                                              std::move(send));
}

}  // namespace

Pending<kestrion_core::session::BoxedContext<StreamError>, OperationError> aes_ecb_open(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, bool encrypt, bool pkcs7) {
    return open(std::move(session), std::move(key), encrypt, pkcs7);
}

}  // namespace provider_orvo::session::aes
