// AES-CBC contexts on the operation-family template: one request per chunk of at most 1017
// blocks, each starting from the last ciphertext block of the request before, so the requests
// together give one CBC operation over all the data.
#include <provider_orvo/session/aes/aes_contexts.hpp>

#include "../block_cipher_context.hpp"
#include "../operation_family.hpp"

#include <orvo_marshaling/aes_encrypt_decrypt/aes_cbc_ecb.hpp>
#include <provider_orvo/session/validate_key_for_encrypt_decrypt.hpp>

#include <fmt/format.h>

#include <algorithm>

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
namespace wire = orvo_marshaling::aes_encrypt_decrypt::aes_cbc;
using cbc_errors::OperationError;
using cbc_errors::StreamError;
using FV = of::FirmwareVariant;
using of::Outcome;

constexpr std::string_view encrypt_target = "kestrion_provider::orvo::session::aes_cbc::encryption";
constexpr std::string_view decrypt_target = "kestrion_provider::orvo::session::aes_cbc::decryption";

// Both InvalidKey and KeyNotFound become KeyHandleInvalid, so the caller cannot tell a malformed
// handle from a missing key.
constexpr of::ErrorRow kEncryptErrors[] = {
    {FV::FunctionFailed, Outcome::FunctionFailed},
    {FV::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FV::DeviceFailure, Outcome::DeviceError},
    {FV::BadArguments, Outcome::ArgumentsBad},
    {FV::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FV::InvalidKey, Outcome::KeyHandleInvalid},
    {FV::KeyNotFound, Outcome::KeyHandleInvalid},
    {FV::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
};
// Has the rows of the encryption table plus InvalidInputData, which is reported as DataInvalid and
// is listed for decryption only.
constexpr of::ErrorRow kDecryptErrors[] = {
    {FV::FunctionFailed, Outcome::FunctionFailed},
    {FV::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FV::DeviceFailure, Outcome::DeviceError},
    {FV::BadArguments, Outcome::ArgumentsBad},
    {FV::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FV::InvalidKey, Outcome::KeyHandleInvalid},
    {FV::KeyNotFound, Outcome::KeyHandleInvalid},
    {FV::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
    {FV::InvalidInputData, Outcome::DataInvalid},
};

// A chunk that does not fit the request's 16-bit length is a data-length fault; the rest of the
// builder's refusals are internal.
template <class B>
StreamError from_builder(B error, bool too_long, std::string_view log_target,
                         std::string_view name) {
    KLOG_ERROR("Received {} error. Error: {}", name, error.debug());
    // A failed length conversion is blamed on the caller's data. For scale, 1017 blocks of 16
    // bytes are 16272 bytes, well under the 65535 that a 16-bit length can hold.
    if (too_long) return StreamError(CommonDataError(CommonDataError::Variant::DataLenRange));
    return of::from_builder_error<StreamError>(std::move(error), false);
}

// Sends one chunk as a complete CBC request of its own. The continuity between chunks lies in
// iv_bytes: the caller's IV for the first chunk and the last ciphertext block of the previous one
// after that. The function keeps no state between calls.
boost::asio::awaitable<std::expected<Bytes, StreamError>> cbc_chunk(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, bool encrypt, Bytes chunk,
    Bytes iv_bytes) {
    const std::string_view log_target = encrypt ? encrypt_target : decrypt_target;
    orvo_marshaling::aes_encrypt_decrypt::AesIv iv{};
    // The copy is bounded by both sizes, so neither buffer can be overrun; bytes not covered by
    // the source would stay zero from the initialization above.
    std::copy_n(iv_bytes.begin(), std::min(iv_bytes.size(), iv.size()), iv.begin());
    // The request is built later, when send_request supplies the session and key handles, so
    // everything it needs is captured by value. The chunk is only read and not moved out again, so
    // the lambda can be called more than once with the same result.
    auto build = [encrypt, iv, log_target, chunk = std::move(chunk)](
                     std::uint32_t session_handle,
                     std::uint64_t key_handle) -> std::expected<HsmRequest, StreamError> {
        using EV = wire::CreateEncryptAesCbcRequestError::Variant;
        using DV = wire::CreateDecryptAesCbcRequestError::Variant;
        // The two directions have separate builder functions with separate error types, so each
        // branch tests its own TypeConversion variant before both meet in from_builder.
        if (encrypt) {
            auto request = wire::create_encrypt_aes_cbc_request(key_handle, session_handle, iv,
                                                                chunk, chunk.size());
            if (!request)
                return std::unexpected(from_builder(request.error(),
                                                    request.error().variant() == EV::TypeConversion,
                                                    log_target, "CreateEncryptAesCbcRequestError"));
            return std::move(*request);
        }
        auto request = wire::create_decrypt_aes_cbc_request(key_handle, session_handle, iv, chunk,
                                                            chunk.size());
        if (!request)
            return std::unexpected(from_builder(request.error(),
                                                request.error().variant() == DV::TypeConversion,
                                                log_target, "CreateDecryptAesCbcRequestError"));
        KLOG_TRACE("Created AES-CBC decryption request");
        return std::move(*request);
    };
    // Encryption and decryption answers are read by different functions, so the direction is
    // captured here as well.
    auto parse = [encrypt](HsmResponse response) {
        return encrypt ? wire::process_cbc_encrypt_response(std::move(response))
                       : wire::process_cbc_decrypt_response(std::move(response));
    };
    // The error table follows the direction, so a firmware complaint about the input data is
    // mapped to DataInvalid when decrypting.
    auto out = co_await of::send_request<StreamError, Bytes>(
        std::move(session), std::move(key), std::nullopt, std::move(build), std::move(parse),
        encrypt ? of::ErrorTable(kEncryptErrors) : of::ErrorTable(kDecryptErrors), log_target);
    // Only the length of the result is logged, never its bytes, as they are plain text when
    // decrypting.
    if (out) {
        KLOG_DEBUG("AES-CBC {} length: {}",
                   encrypt ? "encryption cipher text" : "decryption plain text", out->size());
    }
    co_return out;
}

// Opens a context in three steps: it checks the IV, proves that the key can be used in the wanted
// direction, and then builds the context that will cut the data into chunks and send them through
// cbc_chunk. Nothing is encrypted or decrypted for the caller before the first chunk.
Pending<kestrion_core::session::BoxedContext<StreamError>, OperationError> open(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, Bytes iv, bool encrypt,
    bool pkcs7) {
    const std::string_view log_target = encrypt ? encrypt_target : decrypt_target;
    // The IV is checked first, so a wrong length is refused without any work on the key. A 12-byte
    // IV fails here with the text "The IV was 12 bytes, but AES CBC only accepts 16 bytes."
    if (iv.size() != 16) {
        KLOG_ERROR("The IV for AES-CBC must be 16 bytes, got {}", iv.size());
        co_return std::unexpected(OperationError(
            OperationError::Variant::InvalidIv,
            {kestrion_core::plain_field(fmt::format(
                "The IV was {} bytes, but AES CBC only accepts 16 bytes.", iv.size()))}));
    }
    namespace checks = validate_key_for_encrypt_decrypt;
    // The session and key are parameters and so are held by the coroutine itself, but encrypt is
    // read from the lambda object. That object must therefore outlive the awaited check, which it
    // does as a named local.
    auto probe = [encrypt](std::shared_ptr<RirazuSessionInternal> s, HsmKey k,
                           std::optional<std::uint64_t>)
        -> boost::asio::awaitable<std::expected<void, ValidateKeyError>> {
        if (encrypt) co_return co_await checks::validate_key_for_aes_encrypt_with_retry(*s, k);
        co_return co_await checks::validate_key_for_aes_decrypt_with_retry(*s, k);
    };
    // Checking at open time makes an unsuitable key fail here and not in the middle of the data.
    // The key returned in opened is the one used for all later chunks.
    auto opened = co_await of::open_with_key_check<OperationError>(
        session, key, of::KeyCheck{.resolve_handle = false}, log_target, probe,
        encrypt ? "Successfully validated the key can be used for AES CBC encryption."
                : "Successfully validated the key can be used for AES CBC decryption.");
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    KLOG_DEBUG("Streams are ready for AES-CBC {}", encrypt ? "Encrypt" : "Decrypt");
    // Setting chained makes the context carry a chaining block from one request to the next. With
    // pkcs7 false no padding is asked for, so the data has to fill whole 16-byte blocks.
    block_cipher::Mode mode{.block = 16,
                            .max_chunk = kCbcMaxChunk,
                            .chained = true,
                            .encrypt = encrypt,
                            .pkcs7 = pkcs7,
                            .padding_fault_invalid = false,
                            .log_target = log_target,
                            .name = "AES-CBC"};
    // The context calls this once per request with the data and the current chaining block. It
    // holds its own references to the session and the key, so both live as long as the context
    // does, after this coroutine has ended.
    auto send = [session, key = opened->key, encrypt](Bytes chunk, Bytes chain) {
        return cbc_chunk(session, key, encrypt, std::move(chunk), std::move(chain));
    };
    // A named result: GCC 12 may destroy the temporary of a converting co_return twice.
    kestrion_core::session::BoxedContext<StreamError> context =
        std::make_unique<block_cipher::BlockCipherContext<StreamError>>(mode, std::move(iv),
                                                                        std::move(send));
    std::expected<kestrion_core::session::BoxedContext<StreamError>, OperationError> result(
        std::move(context));
    co_return result;
}

}  // namespace

// The entry point visible outside this unit. It is not a coroutine itself but passes on the
// pending result of open, so the IV and key errors reach the caller when that result is awaited.
Pending<kestrion_core::session::BoxedContext<StreamError>, OperationError> aes_cbc_open(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, Bytes iv, bool encrypt,
    bool pkcs7) {
    return open(std::move(session), std::move(key), std::move(iv), encrypt, pkcs7);
}

}  // namespace provider_orvo::session::aes
