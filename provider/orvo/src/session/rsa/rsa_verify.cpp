/*
 * Opens RSA PKCS#1 v1.5 and PSS verification, plus sign-recover and verify-recover, and runs them
 * on HSMs. An opening resolves the key, settles a modulus size and hands back streams; input then
 * gathers in shared buffers until a final step empties them and sends the request. For PKCS#1 v1.5
 * the verdict is reached here, by comparing the block content the HSM recovers with the expected
 * bytes, while for PSS the HSM gives it. The recover operations return bytes instead of a verdict,
 * so they run on the signing stream helper. The buffers are emptied when taken, so all input must
 * arrive before the final step.
 */
#include <provider_orvo/session/rsa/rsa_verify.hpp>

#include "rsa_support.hpp"

#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/shared_future.hpp>
#include <openssl_sys_binding/pkcs1_v15_encoding.hpp>
#include <orvo_marshaling/rsa/rsa_pkcs.hpp>
#include <orvo_marshaling/rsa/rsa_pkcs_pss.hpp>

#include <variant>

namespace provider_orvo::session::rsa {

namespace {

using namespace crypto_support;
using namespace rsa_support;
using kestrion_core::session::SignatureFault;
using kestrion_core::session::VerifyInputData;
using kestrion_core::session::VerifyStatus;
using kestrion_core::session::sign_verify::DataChunk;
using kestrion_core::session::sign_verify::InProgress;
using kestrion_core::session::sign_verify::SignatureItem;
using kestrion_sdk_common::shared_future::SharedFuture;

namespace wire_pkcs = orvo_marshaling::rsa::rsa_pkcs::sign_verify;
namespace wire_decrypt = orvo_marshaling::rsa::rsa_pkcs::encrypt_decrypt;
namespace wire_pss = orvo_marshaling::rsa::rsa_pkcs_pss::sign_verify;

// The KLOG macros pick up a variable named log_target from the enclosing scope, which is why the
// lambdas that log capture one or declare their own. These targets are views of string literals,
// so they stay valid in coroutines that suspend and outlive the call that passed them.
constexpr std::string_view verify_target =
    "kestrion_provider::orvo::session::rsa_pkcs::sign_verify::verify";
constexpr std::string_view recover_target =
    "kestrion_provider::orvo::session::rsa_pkcs::sign_recover_verify_recover";
constexpr std::string_view pss_verify_target =
    "kestrion_provider::orvo::session::rsa_pkcs_pss::verify";

// Compiles only for an error family that has a Signature variant. VerifyInput and
// start_verify_task call it unconditionally, so they can't be used with a family that lacks one;
// recover_on_hsm tests for the variant first.
template <class E>
E signature_error(SignatureFault fault) {
    return E(E::Variant::Signature, {kestrion_core::session::signature_fault(fault)});
}

// Serves opening errors as well as stream errors: it needs nothing from E but that it can be built
// from CommonDataError. Use it for data of a bad length, and signature_error where the signature
// itself has the wrong length.
template <class E>
E bad_length() {
    return E(CommonDataError(CommonDataError::Variant::DataLenRange));
}

// Sign-recover and verify-recover: input up to `maximum`, `at_final` bytes out at the end.
template <class E>
class RecoverLengthCalculator final : public kestrion_core::GetExpectedOutputLength<E> {
  public:
    // The two operations mirror each other. For a 256-byte modulus, sign-recover takes up to 245
    // bytes and gives 256, while verify-recover takes up to 256 and announces 245. The buffer must
    // be the one the operation's input collects into, or the room check would look at the wrong
    // contents.
    RecoverLengthCalculator(std::string name, std::uint64_t maximum, std::uint64_t at_final,
                            std::shared_ptr<SharedBuffer> buffer)
        : name_(std::move(name)),
          maximum_(maximum),
          at_final_(at_final),
          buffer_(std::move(buffer)) {}
    std::string debug() const override {
        return fmt::format("{} {{ maximum_input_length: {}, output_length: {} }}", name_, maximum_,
                           at_final_);
    }
    // The room check runs for every call, so input that doesn't fit is refused even when no output
    // is due. Before the end the answer is 0, because these operations give bytes only from the
    // final step. For verify-recover the final figure is an upper bound: the recovered content may
    // be shorter than the modulus less 11.
    Pending<std::uint64_t, E> get_expected_output_length(std::size_t input_length,
                                                         bool is_final) override {
        auto room = check_room<E>(*buffer_, input_length, maximum_);
        if (!room) co_return std::unexpected(std::move(room.error()));
        co_return is_final ? at_final_ : std::uint64_t{0};
    }

  private:
    std::string name_;
    std::uint64_t maximum_;
    std::uint64_t at_final_;
    std::shared_ptr<SharedBuffer> buffer_;
};

// The collected input of one verification: the message (or its running hash) and the signature.
template <class E>
struct VerifyInput {
    // Copies of this struct share the signature buffer through its pointer. That is what lets the
    // update and finish closures each hold a copy and still work on the same bytes, and why update
    // can be const while it appends.
    SignInput<E> message;
    std::shared_ptr<SharedBuffer> signature = std::make_shared<SharedBuffer>();
    // In bytes, and set by the opening: the key's modulus size, or 512 when the cluster doesn't
    // check keys. Left at the default 0, it leaves no room for a signature.
    std::uint64_t signature_limit = 0;

    std::expected<VerifyStatus, E> update(VerifyInputData item) const {
        if (auto* chunk = std::get_if<DataChunk>(&item)) {
            auto added = message.add(chunk->data);
            if (!added) return std::unexpected(std::move(added.error()));
            return VerifyStatus(InProgress{});
        }
        // An item that isn't a data chunk must be a signature part. Were VerifyInputData to gain a
        // third alternative, std::get would throw here, so such a change needs a branch of its own
        // above.
        auto& part = std::get<SignatureItem>(item).signature;
        std::lock_guard guard(signature->mutex);
        // The size check and the append happen under one lock, so no other writer can fill the
        // buffer between them. The check covers the total, not the part: with 200 bytes held and a
        // part of 100, it is asked about 300. A refused part leaves the buffer as it was.
        if (!utils::ensure_data_size_doesnt_exceed_limit(signature->data.size() + part.size(),
                                                         signature_limit)) {
            return std::unexpected(signature_error<E>(SignatureFault::BadLength));
        }
        signature->data.insert(signature->data.end(), part.begin(), part.end());
        return VerifyStatus(InProgress{});
    }
    // Moves the bytes out while the lock is held, leaving the shared buffer without them. It is
    // meant to be called once, at the end: a second call would see no signature, which the finish
    // step treats as a missing one.
    Bytes take_signature() const {
        std::lock_guard guard(signature->mutex);
        return std::move(signature->data);
    }
};

// Wires the streams of one verification: `final_step(message or digest, signature)` gives the
// verdict. A verification without any signature fails before anything is sent.
template <class E, class Final>
VerifyStreams<E> start_verify_task(VerifyInput<E> input,
                                   std::unique_ptr<kestrion_core::GetExpectedOutputLength<E>> calc,
                                   Final final_step) {
    using Answer = std::expected<VerifyStatus, E>;
    // Two channels run in opposite directions. The caller keeps the sender of the input and the
    // receiver of the answers; the loop task gets the other two ends.
    auto [input_sender, input_receiver] = UnboundedChannel<VerifyInputData>::create();
    auto [output_sender, output_receiver] = UnboundedChannel<Answer>::create();
    // Captures are read through the closure object and not copied into the coroutine frame, so
    // whoever runs update or finish must keep the closure alive until the coroutine it returned is
    // done.
    auto update = [input](VerifyInputData item) -> boost::asio::awaitable<Answer> {
        co_return input.update(std::move(item));
    };
    // Both inputs are taken before the signature is examined, so the operation is used up even
    // when it is refused for want of a signature. The final step has three outcomes: an error is
    // passed on, and true or false becomes the verification status. A false verdict is thus an
    // answer on the stream, not an error.
    auto finish = [input, final_step]() -> boost::asio::awaitable<Answer> {
        Bytes message = input.message.take();
        Bytes signature = input.take_signature();
        // Nothing to verify: refused as a signature of a bad length, and nothing is sent.
        if (signature.empty()) {
            co_return std::unexpected(signature_error<E>(SignatureFault::BadLength));
        }
        auto verdict = co_await final_step(std::move(message), std::move(signature));
        if (!verdict) co_return std::unexpected(std::move(verdict.error()));
        co_return VerifyStatus(*verdict);
    };
    utils::set_up_async_loop_task<VerifyInputData, VerifyStatus, E>(
        std::move(input_receiver), std::move(output_sender), std::move(update), std::move(finish));
    return VerifyStreams<E>(std::move(input_sender), std::move(output_receiver), std::move(calc));
}

// The public-key PKCS#1 v1.5 recovery of `signature` on an HSM holding the key: the block
// content with its padding removed.
template <class E>
boost::asio::awaitable<std::expected<Bytes, E>> recover_on_hsm(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, Bytes signature,
    std::string_view log_target) {
    // The builder holds its own copy of the signature and passes it on without moving it, so it
    // can build the request again for another session handle and key handle.
    auto build = [signature, log_target](std::uint32_t session_handle,
                                         std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
        auto request = wire_pkcs::PublicKeyRsaPkcsVerify::create_request(session_handle, key_handle,
                                                                         signature);
        if (request) return std::move(*request);
        using V = wire_pkcs::CreatePublicKeyRsaPkcsVerifyRequestError::Variant;
        // For PKCS#1 v1.5 verification, a request the builder finds too large is ArgumentsBad, and
        // an unnamed failure keeps its cause in the family's own InternalError. Each case returns,
        // so the second switch is reached only by other families, though it must still compile for
        // this one.
        if constexpr (std::is_same_v<E, pkcs::RsaPkcsVerifyStreamError>) {
            switch (request.error().variant()) {
                case V::InvalidDataLength:
                    KLOG_ERROR("Failed to create RSA Pkcs decrypt request: {}",
                               request.error().message());
                    return std::unexpected(signature_error<E>(SignatureFault::BadLength));
                case V::DataBufferTooLarge:
                case V::PlaintextLengthTooLarge:
                    KLOG_ERROR("Failed to create RSA Pkcks decrypt request: {}",
                               request.error().message());
                    return std::unexpected(E(E::Variant::ArgumentsBad));
                default:
                    return std::unexpected(
                        E(E::Variant::InternalError, std::move(request.error())));
            }
        }
        switch (request.error().variant()) {
            case V::InvalidDataLength:
                KLOG_ERROR("Failed to create RSA Pkcs verify request: {}",
                           request.error().message());
                // Chosen at compile time. A family with a Signature variant reports a signature of
                // bad length; one without it can only say that the data length is out of range.
                if constexpr (requires { E::Variant::Signature; }) {
                    return std::unexpected(signature_error<E>(SignatureFault::BadLength));
                } else {
                    return std::unexpected(bad_length<E>());
                }
            case V::DataBufferTooLarge:
            case V::PlaintextLengthTooLarge:
                KLOG_ERROR("Failed to create RSA Pkcs verify request: {}",
                           request.error().message());
                return std::unexpected(bad_length<E>());
            default:
                return std::unexpected(
                    E(CommonProviderError::internal_error(std::move(request.error()))));
        }
    };
    auto parse = [log_target](HsmResponse response) -> std::expected<Bytes, E> {
        // The request asks for a verification, but its reply is read with the decrypt parser,
        // since it carries the recovered block content and no verdict. Success here says only that
        // the HSM could undo the padding. Whether the signature fits a message is left to the
        // caller, which must compare the bytes.
        auto recovered = wire_decrypt::RsaPkcsDecrypt::process_response(std::move(response));
        if constexpr (std::is_same_v<E, pkcs::RsaPkcsVerifyStreamError>) {
            if (!recovered) {
                // The firmware message is logged here and the empty prefix below keeps
                // from_rsa_response_error from logging it again. The PkcsVerify table then turns
                // bad input into an invalid signature and a bad length into a signature length
                // fault, instead of plain data errors.
                if (const auto* firmware = recovered.error().template embedded<FirmwareError>())
                    KLOG_ERROR("{}", firmware->message());
                return std::unexpected(from_rsa_response_error<E>(std::move(recovered.error()),
                                                                  RsaAnswer::PkcsVerify, ""));
            }
        }
        if (!recovered) {
            if (const auto* firmware = recovered.error().template embedded<FirmwareError>()) {
                KLOG_ERROR("Rsa pkcs operation received firmware error: {}", firmware->message());
            }
            return std::unexpected(from_response_error<E>(std::move(recovered.error())));
        }
        return std::move(*recovered);
    };
    co_return co_await send_for_key<E, Bytes>(std::move(session), std::move(key), std::move(build),
                                              std::move(parse), log_target);
}

// The private-key PKCS#1 v1.5 signature of `data` (padded by the HSM) on an HSM holding the key.
template <class E>
boost::asio::awaitable<std::expected<Bytes, E>> sign_on_hsm(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, Bytes data,
    std::uint64_t modulus_size, std::string_view log_target) {
    // The modulus size travels into the request next to the data, so it must belong to this key or
    // be the 512 assumed when keys aren't checked. The data is copied in and left intact, which
    // keeps the builder callable more than once.
    auto build = [data, modulus_size, log_target](
                     std::uint32_t session_handle,
                     std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
        auto request = wire_pkcs::PrivateKeyRsaPkcsSign::create_sign_request(
            session_handle, key_handle, data, modulus_size);
        if (request) return std::move(*request);
        // Internal is the one builder failure that isn't put down to the input. Any other variant
        // is logged and answered as a data length out of range, so a variant added to the builder
        // later would get that answer too unless it is singled out here.
        if (request.error().variant() ==
            wire_pkcs::CreatePrivateKeyRsaPkcsSignRequestError::Variant::Internal) {
            return std::unexpected(
                E(CommonProviderError::internal_error(std::move(request.error()))));
        }
        KLOG_ERROR("Failed to create RSA sign request: {}", request.error().message());
        return std::unexpected(bad_length<E>());
    };
    auto parse = [log_target](HsmResponse response) -> std::expected<Bytes, E> {
        auto signature = wire_pkcs::PrivateKeyRsaPkcsSign::process_response(std::move(response));
        if (!signature) {
            if (const auto* firmware = signature.error().template embedded<FirmwareError>()) {
                KLOG_ERROR("Rsa pkcs SignRecover operation received firmware error: {}",
                           firmware->message());
            }
            return std::unexpected(from_response_error<E>(std::move(signature.error())));
        }
        return std::move(*signature);
    };
    co_return co_await send_for_key<E, Bytes>(std::move(session), std::move(key), std::move(build),
                                              std::move(parse), log_target);
}

using PssCheckError = ValidateRsaKeyForVerifyAndGetModulusSizeError;

// The verify probe's result, shared by every holder of one PSS verification.
using ModulusCheck = SharedFuture<std::expected<std::uint64_t, PssCheckError>>;

constexpr std::string_view pss_error_target =
    "kestrion_provider::orvo::session::rsa_pkcs_pss::verify::error";

// The probe's refusal: the key-usage, device and login refusals by name, any other answer
// unexpected.
template <class P>
PssCheckError from_pss_verify_init_answer(const P& error) {
    using FV = FirmwareError::Variant;
    // A null pointer means that the parser's error holds no firmware refusal, as with a reply it
    // could not read. There is then no variant to map, so the message text becomes an unexpected
    // failure and nothing is logged here.
    const auto* firmware = error.template embedded<FirmwareError>();
    if (firmware == nullptr) return PssCheckError::unexpected_failure(error.message());
    constexpr std::string_view log_target = pss_error_target;
    KLOG_ERROR("Rsa pkcs pss verify init failed with: {}", firmware->message());
    switch (firmware->variant()) {
        case FV::KeyNotPermitted:
            return PssCheckError(
                CommonKeyUsageError(CommonKeyUsageError::Variant::KeyFunctionNotPermitted));
        case FV::DeviceFailure:
            return PssCheckError(CommonDeviceError(CommonDeviceError::Variant::DeviceError));
        case FV::BadArguments:
            return PssCheckError(PssCheckError::Variant::ArgumentsBad);
        case FV::UserNotLoggedIn:
            return PssCheckError(
                CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn));
        case FV::InvalidObject:
        case FV::InvalidKey:
        case FV::KeyNotFound:
            return PssCheckError(
                CommonKeyUsageError(CommonKeyUsageError::Variant::KeyHandleInvalid));
        case FV::InvalidKeyLength:
        case FV::KeySize:
            return PssCheckError(CommonKeyUsageError(CommonKeyUsageError::Variant::KeySizeRange));
        case FV::KeyTypeInconsistent:
            return PssCheckError(
                CommonKeyUsageError(CommonKeyUsageError::Variant::KeyTypeInconsistent));
        default:
            return PssCheckError::unexpected_failure(firmware->message());
    }
}

}  // namespace

// Keeps the reason as text only. The type and variant of the original error are lost, so a caller
// that must tell failures apart needs a named variant mapped before this point.
ValidateRsaKeyForVerifyAndGetModulusSizeError
ValidateRsaKeyForVerifyAndGetModulusSizeError::unexpected_failure(std::string reason) {
    return ValidateRsaKeyForVerifyAndGetModulusSizeError(
        Variant::UnexpectedFailure, {kestrion_core::text_field(std::move(reason))});
}

ValidateRsaKeyForVerifyAndGetModulusSizeError
ValidateRsaKeyForVerifyAndGetModulusSizeError::from_get_hsm_connection_error(
    errors::GetHsmConnectionError error) {
    constexpr std::string_view log_target = pss_error_target;
    KLOG_ERROR("{}", error.message());
    return ValidateRsaKeyForVerifyAndGetModulusSizeError(
        CommonDeviceError(CommonDeviceError::Variant::Disconnected));
}

ValidateRsaKeyForVerifyAndGetModulusSizeError
ValidateRsaKeyForVerifyAndGetModulusSizeError::from_hsm_connection_error(HsmConnectionError error) {
    constexpr std::string_view log_target = pss_error_target;
    // A connection that is in a bad state is reported as a disconnected device and logged. Other
    // connection errors are carried on as text inside an unexpected failure, without a log line
    // here.
    if (errors::is_connection_state_error(error)) {
        KLOG_ERROR("{}", error.message());
        return ValidateRsaKeyForVerifyAndGetModulusSizeError(
            CommonDeviceError(CommonDeviceError::Variant::Disconnected));
    }
    return unexpected_failure(error.message());
}

boost::asio::awaitable<std::expected<std::uint64_t, ValidateRsaKeyForVerifyAndGetModulusSizeError>>
validate_key_for_verify_and_get_modulus_size_with_retry(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::rsa_pkcs_pss::verify::common";
    using E = PssCheckError;
    // The handle lookup has two ways to fail. An error means the lookup itself did not work and
    // becomes a device error; a successful but empty result means the key isn't available on
    // enough HSMs, and becomes a key usage error that names the handle and the minimum. The second
    // test must come before the handle is dereferenced below.
    auto handle = co_await key_management::get_hsm_handle(session, key);
    if (!handle) co_return std::unexpected(E::from_get_hsm_connection_error(handle.error()));
    if (!*handle) {
        co_return std::unexpected(E(CommonKeyUsageError::key_availability_check_failed(
            std::to_string(key.handle()), key_management::kMinimumKeyAvailability)));
    }
    KLOG_TRACE("HSM key handle is {}", **handle);
    // The key handle is fixed before sending, while the session handle is asked of the connection
    // the builder is given. A session handle from another connection must not be reused, so the
    // request can only be put together inside the builder.
    auto builder =
        [key_handle = **handle](
            ConnectionPtr connection) -> boost::asio::awaitable<std::expected<HsmRequest, E>> {
        auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
        if (!session_handle)
            co_return std::unexpected(
                E::from_hsm_connection_error(std::move(session_handle.error())));
        auto request =
            wire_pkcs::PublicKeyRsaPkcsVerifyInit::create_request(*session_handle, key_handle);
        if (!request) co_return std::unexpected(E::unexpected_failure(request.error().message()));
        co_return std::move(*request);
    };
    auto sent = co_await session->send_to_any_connection_with_key_crypto_session<E>(
        key, std::move(builder));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // Only the first element of the sent pair, the HSM's response, is used. The init reply holds
    // the modulus size in bytes, which the PSS final step later compares with the signature
    // length.
    auto size = wire_pkcs::PublicKeyRsaPkcsVerifyInit::process_response(std::move(sent->first));
    if (!size) co_return std::unexpected(from_pss_verify_init_answer(size.error()));
    KLOG_TRACE("Successfully processed Rsa Pkcs Pss verify init response from HSM.");
    co_return *size;
}

// Sends the same init request as the PSS probe, but through send_for_key and with ValidateKeyError
// as its error. That makes it fit the check parameter of checked_modulus_size, which calls it only
// when the cluster checks keys at opening.
boost::asio::awaitable<std::expected<std::uint64_t, ValidateKeyError>>
validate_key_for_rsa_verify_with_retry(std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    constexpr std::string_view log_target = "kestrion_provider::orvo::session::rsa_pkcs::common";
    auto build = [](std::uint32_t session_handle,
                    std::uint64_t key_handle) -> std::expected<HsmRequest, ValidateKeyError> {
        auto request =
            wire_pkcs::PublicKeyRsaPkcsVerifyInit::create_request(session_handle, key_handle);
        if (!request) {
            return std::unexpected(
                ValidateKeyError(CommonProviderError::internal_error(std::move(request.error()))));
        }
        return std::move(*request);
    };
    auto parse = [](HsmResponse response) -> std::expected<std::uint64_t, ValidateKeyError> {
        constexpr std::string_view log_target =
            "kestrion_provider::orvo::session::rsa_pkcs::common";
        auto size = wire_pkcs::PublicKeyRsaPkcsVerifyInit::process_response(std::move(response));
        if (!size) {
            if (const auto* firmware = size.error().embedded<FirmwareError>()) {
                KLOG_ERROR("Rsa pkcs operation received firmware error: {}", firmware->message());
                // BadArguments is answered before the general mapping gets to see the error. Other
                // firmware refusals and unreadable replies go on to from_response_error.
                if (firmware->variant() == FirmwareError::Variant::BadArguments) {
                    return std::unexpected(
                        ValidateKeyError(ValidateKeyError::Variant::ArgumentsBad));
                }
            }
            return std::unexpected(from_response_error<ValidateKeyError>(std::move(size.error())));
        }
        KLOG_TRACE("Verify operation validation succeeded");
        return *size;
    };
    co_return co_await send_for_key<ValidateKeyError, std::uint64_t>(
        std::move(session), std::move(key), std::move(build), std::move(parse), log_target);
}

Pending<VerifyStreams<pkcs::RsaPkcsVerifyStreamError>, pkcs::OperationError> rsa_pkcs_verify(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key,
    std::optional<DigestMechanism> digest) {
    using E = pkcs::RsaPkcsVerifyStreamError;
    using OE = pkcs::OperationError;
    constexpr std::string_view log_target = verify_target;
    auto hsm_key = hsm_key_of<OE>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    // If the cluster doesn't check keys, this gives 512 without contacting an HSM. The size then
    // serves as an upper limit for input, not as the key's true size, and a key that can't verify
    // is refused only once the final step sends its request.
    auto modulus = co_await checked_modulus_size<OE>(session, *hsm_key,
                                                     validate_key_for_rsa_verify_with_retry);
    if (!modulus) co_return std::unexpected(std::move(modulus.error()));
    KLOG_TRACE("Successfully retrieved the modulus size for verify operation.");
    const std::uint64_t modulus_size = *modulus;

    VerifyInput<E> input{make_input<E>(digest, modulus_size), std::make_shared<SharedBuffer>(),
                         modulus_size};
    // With a digest the message is hashed as it arrives, so its length has no limit and the
    // maximum stays empty. Without one, the input is compared with the content of a single block
    // and can't usefully be longer than the modulus.
    std::optional<std::uint64_t> maximum;
    if (!digest) maximum = modulus_size;
    // The calculator copies the buffer pointer out of input, so it must be built before input is
    // moved into start_verify_task.
    auto calculator = std::make_unique<VerifyLengthCalculator<E>>(
        "RsaPkcsVerifyExpectedLengthCalculator", maximum, input.message.buffer);
    auto final_step = [session, key = *hsm_key, digest](
                          Bytes expected,
                          Bytes signature) -> boost::asio::awaitable<std::expected<bool, E>> {
        constexpr std::string_view log_target = verify_target;
        // A PKCS#1 v1.5 signature over a hash holds the hash wrapped in a DER structure that names
        // the algorithm, so the digest is wrapped the same way before comparing. For SHA-256, 32
        // bytes become 51. Without a digest the caller's bytes are compared as given, so the
        // caller must supply that wrapping if the signer used it.
        if (digest) {
            auto info = openssl_sys_binding::pkcs1_v15_encoding::DigestDataToDerEncoding::
                from_digest_data_to_der_encoding(std::move(expected), *digest);
            if (!info) {
                co_return std::unexpected(
                    E(CommonProviderError::internal_error(std::move(info.error()))));
            }
            expected = std::move(info->der);
        }
        auto recovered = co_await recover_on_hsm<E>(session, key, std::move(signature), log_target);
        if (!recovered) co_return std::unexpected(std::move(recovered.error()));
        KLOG_TRACE("Successfully processed Rsa Pkcs verify response from HSM.");
        // The whole content must match, length included. A mismatch gives false, which ends as a
        // verification status, while a refusal by the HSM has already left as an error above.
        co_return *recovered == expected;
    };
    co_return start_verify_task<E>(std::move(input), std::move(calculator), std::move(final_step));
}

Pending<ChannelStreams<Bytes, recover::status::SignRecoverStatus, recover::StreamError>,
        recover::OperationError>
rsa_pkcs_sign_recover(std::shared_ptr<RirazuSessionInternal> session, KeyRef key) {
    using E = recover::StreamError;
    using OE = recover::OperationError;
    constexpr std::string_view log_target = recover_target;
    auto hsm_key = hsm_key_of<OE>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    auto modulus =
        co_await checked_modulus_size<OE>(session, *hsm_key, validate_key_for_sign_with_retry);
    if (!modulus) co_return std::unexpected(std::move(modulus.error()));
    KLOG_TRACE("Successfully retrieved the modulus size for SignRecover operation.");
    const std::uint64_t modulus_size = *modulus;
    // Must come before the subtraction below: the sizes are unsigned, so a modulus of 10 less 11
    // would wrap to a huge input limit. A modulus of exactly 11 passes and leaves room for empty
    // input only.
    if (modulus_size < kPkcs1Overhead) {
        co_return std::unexpected(
            OE(CommonProviderError::internal_error(modulus_too_small(modulus_size))));
    }
    // The input limit leaves room for the padding: 245 bytes for a modulus of 256, and 501 for the
    // assumed 512. With the assumed size, data too long for the real key can still be collected
    // and is refused only after the final step.
    auto input = make_input<E>(std::nullopt, modulus_size - kPkcs1Overhead);
    auto calculator = std::make_unique<RecoverLengthCalculator<E>>(
        "RsaPkcsSignRecoverExpectedLengthCalculator", modulus_size - kPkcs1Overhead, modulus_size,
        input.buffer);
    auto final_step = [session, key = *hsm_key, modulus_size](
                          Bytes data) -> boost::asio::awaitable<std::expected<Bytes, E>> {
        co_return co_await sign_on_hsm<E>(session, key, std::move(data), modulus_size,
                                          recover_target);
    };
    co_return start_sign_task<E, Bytes>(std::move(input), std::move(calculator),
                                        std::move(final_step));
}

Pending<ChannelStreams<Bytes, recover::status::VerifyRecoverStatus, recover::StreamError>,
        recover::OperationError>
rsa_pkcs_verify_recover(std::shared_ptr<RirazuSessionInternal> session, KeyRef key) {
    using E = recover::StreamError;
    using OE = recover::OperationError;
    constexpr std::string_view log_target = recover_target;
    auto hsm_key = hsm_key_of<OE>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    // Refuses a key no HSM (or too few) holds even when keys are not checked at opening.
    auto handle = co_await handle_for<OE>(session, *hsm_key, log_target, "GetHsmConnectionError: ");
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    auto modulus = co_await checked_modulus_size<OE>(session, *hsm_key,
                                                     validate_key_for_rsa_verify_with_retry);
    if (!modulus) co_return std::unexpected(std::move(modulus.error()));
    KLOG_TRACE("Successfully retrieved the modulus size for VerifyRecover operation.");
    const std::uint64_t modulus_size = *modulus;
    // Guards the unsigned subtraction in the calculator below, as in sign-recover, but answers
    // with a data length error instead of an internal one.
    if (modulus_size < kPkcs1Overhead) co_return std::unexpected(bad_length<OE>());
    // The collected input is the signature itself, so the limit is the full modulus. The input is
    // set up without a digest because the HSM needs these bytes unchanged.
    auto input = make_input<E>(std::nullopt, modulus_size);
    auto calculator = std::make_unique<RecoverLengthCalculator<E>>(
        "RsaPkcsVerifyRecoverExpectedLengthCalculator", modulus_size, modulus_size - kPkcs1Overhead,
        input.buffer);
    auto final_step = [session, key = *hsm_key](
                          Bytes signature) -> boost::asio::awaitable<std::expected<Bytes, E>> {
        auto recovered =
            co_await recover_on_hsm<E>(session, key, std::move(signature), recover_target);
        if (!recovered) co_return std::unexpected(std::move(recovered.error()));
        co_return std::move(*recovered);
    };
    co_return start_sign_task<E, Bytes>(std::move(input), std::move(calculator),
                                        std::move(final_step));
}

Pending<VerifyStreams<pss::RsaPkcsPssVerifyStreamError>, pss::OperationError> rsa_pkcs_pss_verify(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, std::size_t salt_length,
    HashAlgorithm hash, bool with_digest) {
    using E = pss::RsaPkcsPssVerifyStreamError;
    using OE = pss::OperationError;
    constexpr std::string_view log_target = pss_verify_target;
    auto hsm_key = hsm_key_of<OE>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));

    // The key check starts now in its own task and runs once; the opening (when the cluster
    // checks keys) and the final step both wait for its one result.
    auto work = [session, key = *hsm_key]() {
        return validate_key_for_verify_and_get_modulus_size_with_retry(session, key);
    };
    auto check = std::make_shared<ModulusCheck>(std::move(work));
    // The future is passed as a parameter, not captured, because parameters are copied into the
    // coroutine frame. A capture would live in this local closure, which is gone once the opening
    // returns while the task may still be running. The result is dropped here; the shared future
    // keeps it for the others.
    auto holder = [](std::shared_ptr<ModulusCheck> check) -> boost::asio::awaitable<void> {
        (void)co_await check->get();
    };
    kestrion_sdk_common::task_logging::create_child_task_on_cluster(holder(check));

    // Leaving here with an error doesn't stop the key check. Its task holds a reference of its own
    // to the future and runs on to the end.
    auto checks = cluster_checks_keys<OE>(*session);
    if (!checks) co_return std::unexpected(std::move(checks.error()));
    std::uint64_t modulus_size = kUncheckedModulusSize;
    // When the cluster doesn't check keys, the opening succeeds without waiting, even if the check
    // later fails. That failure then comes out of the final step as a stream error instead of an
    // opening error.
    if (*checks) {
        auto size = co_await check->get();
        if (!size) co_return std::unexpected(from_validate_key_error<OE>(std::move(size.error())));
        modulus_size = *size;
    }
    KLOG_TRACE("Successfully retrieved the modulus size for verify operation.");

    // digest_of casts the number straight across, so HashAlgorithm and DigestMechanism must keep
    // the same numbering. A value inserted in just one of them would silently select another hash.
    const DigestMechanism digest = digest_of(hash);
    const std::size_t expected_digest = kestrion_core::session::digest::digest_length(digest);
    VerifyInput<E> input{
        make_input<E>(with_digest ? std::optional(digest) : std::nullopt, expected_digest),
        std::make_shared<SharedBuffer>(), modulus_size};
    // PSS without hashing takes a finished digest as its input, so the limit is the digest length,
    // 32 bytes for SHA-256, and not the modulus size.
    std::optional<std::uint64_t> maximum;
    if (!with_digest) maximum = expected_digest;
    auto calculator = std::make_unique<VerifyLengthCalculator<E>>(
        "RsaPkcsPssVerifyExpectedLengthCalculator", maximum, input.message.buffer);
    auto final_step = [session, key = *hsm_key, check, digest, expected_digest, salt_length](
                          Bytes digest_bytes,
                          Bytes signature) -> boost::asio::awaitable<std::expected<bool, E>> {
        constexpr std::string_view log_target = pss_verify_target;
        // The collecting limit stops input that is too long, but input that is too short can only
        // be noticed at the end. For SHA-256, 31 bytes are refused here and no verify request is
        // sent.
        if (digest_bytes.size() != expected_digest) {
            KLOG_ERROR("Buffer length {} does not match expected input length {}",
                       digest_bytes.size(), expected_digest);
            co_return std::unexpected(bad_length<E>());
        }
        const std::size_t signature_length = signature.size();
        auto build = [digest_bytes, signature, digest, salt_length](
                         std::uint32_t session_handle,
                         std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
            auto request = wire_pss::PublicKeyRsaPkcsPssVerify::create_request(
                session_handle, key_handle, digest_bytes, signature, digest, salt_length);
            if (request) return std::move(*request);
            using V = wire_pss::CreatePublicKeyRsaPkcsPssVerifyRequestError::Variant;
            // Sorts a failed build by the part at fault: the salt length is reported with its
            // value, a signature problem as a signature of bad length, and a digest problem as
            // data of bad length.
            switch (request.error().variant()) {
                case V::SaltLengthTooLarge:
                    return std::unexpected(E(E::Variant::InvalidSaltLength,
                                             {kestrion_core::number_field(salt_length)}));
                case V::InvalidSignatureLength:
                case V::SignatureBufferTooLarge: {
                    constexpr std::string_view log_target = pss_verify_target;
                    KLOG_ERROR("{}", request.error().message());
                    return std::unexpected(signature_error<E>(SignatureFault::BadLength));
                }
                case V::InvalidDigestLength:
                case V::DataBufferTooLarge: {
                    constexpr std::string_view log_target = pss_verify_target;
                    KLOG_ERROR("{}", request.error().message());
                    return std::unexpected(bad_length<E>());
                }
                default:
                    return std::unexpected(
                        E(CommonProviderError::internal_error(std::move(request.error()))));
            }
        };
        auto parse = [](HsmResponse response) -> std::expected<bool, E> {
            auto verdict =
                wire_pss::PublicKeyRsaPkcsPssVerify::process_response(std::move(response));
            // A rejected signature arrives as an error, so this path gives true or an error and
            // never false. The PssVerify table reads bad input as an invalid signature, except
            // under code 129, where the data is called invalid.
            if (!verdict) {
                return std::unexpected(from_rsa_response_error<E>(std::move(verdict.error()),
                                                                  RsaAnswer::PssVerify, ""));
            }
            return true;
        };
        // The key check has been running since the opening; the verify request goes out now and
        // the check's result is taken afterwards, ahead of the HSM's verdict.
        auto verdict = co_await send_for_key<E, bool>(session, key, std::move(build),
                                                      std::move(parse), log_target);
        // A failed key check outranks whatever the HSM answered, even a send that failed, so the
        // caller learns about the key first. The verdict must not be returned before this point.
        auto size = co_await check->get();
        if (!size) co_return std::unexpected(from_validate_key_error<E>(std::move(size.error())));
        // Compares with the key's real size, which the limit while collecting may not have been.
        // With keys unchecked, up to 512 signature bytes are let in, so 512 bytes for a 256-byte
        // key are refused here. With keys checked, it still catches a signature that is too short.
        // Either way the length fault replaces the HSM's verdict.
        if (signature_length != *size) {
            KLOG_ERROR("Signature length {} does not match modulus size {}", signature_length,
                       *size);
            co_return std::unexpected(signature_error<E>(SignatureFault::BadLength));
        }
        co_return verdict;
    };
    co_return start_verify_task<E>(std::move(input), std::move(calculator), std::move(final_step));
}

}  // namespace provider_orvo::session::rsa
