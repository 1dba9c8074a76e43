// AES-CMAC streams: the key is probed when the stream opens, the message (and, for verification,
// the MAC) is collected on the client, and one request goes to an HSM holding the key at the end.
#include <provider_orvo/session/mac/mac_streams.hpp>

#include "../crypto_support.hpp"

#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/cmac/sign_verify.hpp>
#include <provider_orvo/session/validate_key_for_sign_verify.hpp>

namespace provider_orvo::session::mac {

namespace {

using namespace crypto_support;
namespace ks = kestrion_core::session;
namespace wire = orvo_marshaling::cmac::sign_verify;
using cmac_errors::CmacSignOperationError;
using cmac_errors::CmacSignStreamError;
using cmac_errors::CmacVerifyOperationError;
using cmac_errors::CmacVerifyStreamError;

// Each entry point resolves the key reference to an HSM key, has it checked, and then assembles a
// stream task from the client-side input, a length calculator and a closure for the last step.
// When the stream ends, that closure starts cmac_sign_final or cmac_verify_final, which give
// send_for_key one function to build the request and one to parse the reply. Failures before the
// streams exist use the operation error type, and later ones use the stream error type. Three
// mappers produce the later errors, for request building, refused replies and firmware codes.
constexpr std::string_view log_target = "kestrion_provider::orvo::session::cmac";
constexpr std::string_view error_target = "kestrion_provider::orvo::session::cmac::error";

// A request that could not be built: a message (or MAC) too long for its field is the caller's
// bad length, logged; anything else an internal error holding the builder's error.
template <class E, class R>
E from_create_request_error(R error) {
    // KLOG_ERROR is given no target, so this local hides the file-wide log_target and the name
    // resolves to the error target inside this function.
    constexpr std::string_view log_target = error_target;
    // The requires test is made at compile time against the builder's own error type. One template
    // therefore serves builders with different variants: where the name does not exist, the branch
    // is dropped instead of failing to compile.
    if constexpr (requires { R::Variant::DataBufferTooLarge; }) {
        if (error.variant() == R::Variant::DataBufferTooLarge)
            return E(CommonDataError(CommonDataError::Variant::DataLenRange));
    }
    if constexpr (requires { R::Variant::MessageBufferTooLarge; }) {
        if (error.variant() == R::Variant::MessageBufferTooLarge) {
            KLOG_ERROR("{}", error.message());
            return E(CommonDataError(CommonDataError::Variant::DataLenRange));
        }
    }
    // E::Variant::Signature is only looked up when the builder's error has this variant. A stream
    // error without a Signature variant therefore still compiles, as long as its builder cannot
    // report an oversized MAC.
    if constexpr (requires { R::Variant::SignatureBufferTooLarge; }) {
        if (error.variant() == R::Variant::SignatureBufferTooLarge) {
            KLOG_ERROR("{}", error.message());
            return E(E::Variant::Signature, {ks::signature_fault(ks::SignatureFault::BadLength)});
        }
    }
    return E(CommonProviderError::internal_error(std::move(error)));
}

// The HSM's refusal of a CMAC request. A length refusal concerns the message, also when
// verifying; only verification reads bad input as a rejected MAC.
template <class E>
E from_cmac_firmware_error(const FirmwareError& error) {
    using FV = FirmwareError::Variant;
    // The first ten variants keep the general firmware mapping. A variant that is not listed ends
    // as an internal error, so a new code that callers should tell apart needs its own case here.
    switch (error.variant()) {
        case FV::FunctionFailed:
        case FV::KeyNotPermitted:
        case FV::DeviceFailure:
        case FV::UserNotLoggedIn:
        case FV::InvalidObject:
        case FV::InvalidKey:
        case FV::KeyNotFound:
        case FV::InvalidKeyLength:
        case FV::KeySize:
        case FV::KeyTypeInconsistent:
            return from_firmware_error<E>(error);
        case FV::InvalidLength:
            return E(CommonDataError(CommonDataError::Variant::DataLenRange));
        case FV::InvalidInputData:
            // For an error type without a Signature variant this branch disappears, and the break
            // leads to the internal error below.
            if constexpr (requires { E::Variant::Signature; }) {
                return E(E::Variant::Signature, {ks::signature_fault(ks::SignatureFault::Invalid)});
            }
            break;
        default:
            break;
    }
    return E(CommonProviderError::internal_error(error));
}

// A reply the parser refused; a firmware refusal is logged with `what` first.
template <class E, class P>
E from_process_response_error(P error, std::string_view what) {
    // embedded gives a pointer when the parser's error carries a firmware refusal, and null for
    // other parse failures, which become internal errors.
    if (const auto* firmware = error.template embedded<FirmwareError>()) {
        constexpr std::string_view log_target = error_target;
        KLOG_ERROR("{}{}", what, firmware->message());
        return from_cmac_firmware_error<E>(*firmware);
    }
    return E(CommonProviderError::internal_error(std::move(error)));
}

boost::asio::awaitable<std::expected<Bytes, CmacSignStreamError>> cmac_sign_final(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, Bytes message) {
    using E = CmacSignStreamError;
    KLOG_TRACE("Successfully retrieved HSM key");
    // The lambda owns the message and is not mutable, so building a request leaves the message
    // intact. It can be called again with other handles.
    auto build = [message = std::move(message)](
                     std::uint32_t session_handle,
                     std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
        auto request = wire::create_cmac_sign_request(session_handle, key_handle, message);
        if (!request) return std::unexpected(from_create_request_error<E>(request.error()));
        return std::move(*request);
    };
    auto parse = [](HsmResponse response) -> std::expected<Bytes, E> {
        auto mac = wire::process_cmac_sign_response(std::move(response));
        if (!mac)
            return std::unexpected(from_process_response_error<E>(
                std::move(mac.error()), "Cmac sign operation received firmware error: "));
        KLOG_TRACE("Successfully processed CMAC sign response");
        return std::move(*mac);
    };
    co_return co_await send_for_key<E, Bytes>(std::move(session), std::move(key), std::move(build),
                                              std::move(parse), error_target, "");
}

boost::asio::awaitable<std::expected<void, CmacVerifyStreamError>> cmac_verify_final(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, Bytes message, Bytes mac) {
    using E = CmacVerifyStreamError;
    KLOG_TRACE("Successfully retrieved HSM key");
    auto build = [message = std::move(message), mac = std::move(mac)](
                     std::uint32_t session_handle,
                     std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
        auto request = wire::CmacVerify::create_request(session_handle, key_handle, message, mac);
        if (!request) return std::unexpected(from_create_request_error<E>(request.error()));
        return std::move(*request);
    };
    // A MAC the HSM rejects comes back as the invalid-input refusal: a signature fault.
    auto parse = [](HsmResponse response) -> std::expected<bool, E> {
        auto verified = wire::CmacVerify::process_response(std::move(response));
        if (!verified)
            return std::unexpected(from_process_response_error<E>(
                std::move(verified.error()), "Cmac verify operation received firmware error: "));
        KLOG_TRACE("Successfully processed CMAC verify response");
        // The parser never yields false, because a mismatch arrives as an error. The bool only
        // gives send_for_key a value type, and it is dropped below.
        return true;
    };
    auto verified = co_await send_for_key<E, bool>(
        std::move(session), std::move(key), std::move(build), std::move(parse), error_target, "");
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    co_return std::expected<void, E>{};
}

}  // namespace

Pending<ks::SignStreams<CmacSignStreamError>, CmacSignOperationError> cmac_sign(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key) {
    using E = CmacSignStreamError;
    using OE = CmacSignOperationError;
    // Key conversion and key check both run before any stream is made, so a bad key is reported as
    // an operation error and no client buffer exists yet.
    auto hsm_key = hsm_key_of<OE>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    auto checked = co_await validate_key_for_sign_verify::validate_aes_key_for_cmac_sign_with_retry(
        *session, *key);
    if (!checked) co_return std::unexpected(from_validate_key_error<OE>(checked.error()));
    auto input = make_input<E>(std::nullopt, kCmacMaxMessage);
    // The calculator is given input.buffer, so it has to be built before input is moved into
    // start_sign_task.
    auto calculator = std::make_unique<MacLengthCalculator<E>>(
        "CmacSignExpectedLengthCalculator", input.buffer, kCmacMaxMessage, kCmacMaxMac);
    // This is a plain lambda that returns the awaitable of cmac_sign_final, not a coroutine
    // itself. The captures are copied into that function's by-value parameters, so the running
    // coroutine does not refer back to the lambda object.
    auto final_step = [session, key = *hsm_key](
                          Bytes message) -> boost::asio::awaitable<std::expected<Bytes, E>> {
        return cmac_sign_final(session, key, std::move(message));
    };
    co_return start_sign_task<E, Bytes>(std::move(input), std::move(calculator),
                                        std::move(final_step));
}

Pending<ks::VerifyStreams<CmacVerifyStreamError>, CmacVerifyOperationError> cmac_verify(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key) {
    using E = CmacVerifyStreamError;
    using OE = CmacVerifyOperationError;
    auto hsm_key = hsm_key_of<OE>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    auto checked =
        co_await validate_key_for_sign_verify::validate_aes_key_for_cmac_verify_with_retry(*session,
                                                                                           *key);
    if (!checked) co_return std::unexpected(from_validate_key_error<OE>(checked.error()));
    VerifyInput<E> input{make_input<E>(std::nullopt, kCmacMaxMessage)};
    // The output limit is 0 because verification produces no bytes, where cmac_sign passes
    // kCmacMaxMac. Here the MAC is an input, and its limit goes to start_verify_task instead.
    auto calculator = std::make_unique<MacLengthCalculator<E>>(
        "CmacVerifyExpectedLengthCalculator", input.data.buffer, kCmacMaxMessage, 0);
    auto final_step = [session, key = *hsm_key](
                          Bytes message,
                          Bytes mac) -> boost::asio::awaitable<std::expected<void, E>> {
        return cmac_verify_final(session, key, std::move(message), std::move(mac));
    };
    co_return start_verify_task<E>(
        std::move(input), std::move(calculator), std::move(final_step), log_target,
        "Updating signature used for Aes Cmac signature verification.", kCmacMaxMac);
}

}  // namespace provider_orvo::session::mac
