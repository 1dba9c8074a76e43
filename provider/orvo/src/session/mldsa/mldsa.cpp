/*
 * Runs ML-DSA signing and verification as streams: input chunks are gathered in memory and the HSM
 * request is built only at the final step. Signing passes feature check, quorum, key and handle
 * look-up, then starts a loop task whose update step appends to a SharedBuffer and whose finish
 * step empties it and sends the request. One shared key check supplies the signature length to the
 * message limit, the length calculator and the finish step. Verification hands its final step to a
 * common verify task. Both final steps give send_with_handle one function that builds the request
 * for a given handle and one that reads the reply.
 */
#include <provider_orvo/session/mldsa/mldsa_signatures.hpp>

#include "../crypto_support.hpp"

#include <limits>

#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/shared_future.hpp>
#include <kestrion_sdk_common/task_logging.hpp>
#include <orvo_api_sys/binding.hpp>
#include <provider_orvo/session/validate_key_for_sign_verify.hpp>

namespace provider_orvo::session::mldsa {

namespace {

using namespace crypto_support;
namespace ks = kestrion_core::session;
namespace wire = orvo_marshaling::mldsa::sign_verify;
using kestrion_core::session::SignatureFault;
using kestrion_sdk_common::shared_future::SharedFuture;
using validate_key_for_sign_verify::MlDsaSignCheckError;
using wire_errors::MlDsaSignOperationError;
using wire_errors::MlDsaSignStreamError;
using wire_errors::MlDsaVerifyOperationError;
using wire_errors::MlDsaVerifyStreamError;

constexpr std::string_view log_target = "kestrion_provider::orvo::session::mldsa";
constexpr std::string_view connection_prefix =
    "Failed to get HSM connections during ML-DSA with internal error: ";

// The key check's answer: the key's signature length, or why the key may not sign.
using SignatureLength = std::expected<std::uint32_t, MlDsaSignCheckError>;
using SignatureLengthFuture = std::shared_ptr<SharedFuture<SignatureLength>>;

// Used for log text only. There is no default label, so a compiler that checks enum switches can
// point out an interface that was added without a name.
std::string_view interface_name(MlDsaSignInterface interface) {
    switch (interface) {
        case MlDsaSignInterface::ExternalPure:
            return "ExternalPure";
        case MlDsaSignInterface::ExternalCustomPrehash:
            return "ExternalCustomPrehash";
        case MlDsaSignInterface::InternalMsg:
            return "InternalMsg";
        case MlDsaSignInterface::ExternalMu:
            return "ExternalMu";
    }
    return "Unknown";
}

// Shared by both directions for empty input, for data over the limit and for lengths the request
// builder refuses, so callers see one error for all of them.
template <class E>
E bad_data_length() {
    return E(CommonDataError(CommonDataError::Variant::DataLenRange));
}

// A request builder's refusal: lengths are the caller's data, anything else an internal fault.
template <class E, class R>
E from_create_request_error(R error) {
    if (error.variant() == R::Variant::Internal || error.variant() == R::Variant::KeyTypeConversion)
        return E(CommonProviderError::internal_error(std::move(error)));
    // The returned error has no room for the cause, so the builder's message is kept in the log.
    KLOG_ERROR("Failed to create ML-DSA request. Internal error: {}", error.message());
    return bad_data_length<E>();
}

// Decides how early a bad key is noticed. When true, sign and verify wait for the key check before
// they return their streams. When false, sign checks in the background and verify does not check
// at all.
bool cluster_validates_keys(const std::shared_ptr<RirazuSessionInternal>& session) {
    auto cluster = session->provider_connection_arc();
    // A missing cluster counts as checking keys; the next request reports the lost link.
    return !cluster || (*cluster)->validate_key_at_init();
}

// Expected output: the key's signature length at the final call, nothing before it.
class MlDsaSignExpectedLengthCalculator final
    : public kestrion_core::GetExpectedOutputLength<MlDsaSignStreamError> {
  public:
    explicit MlDsaSignExpectedLengthCalculator(SignatureLengthFuture check)
        : check_(std::move(check)) {}
    std::string debug() const override { return "MlDsaSignExpectedLengthCalculator"; }
    // The data length is ignored because an ML-DSA signature's size depends on the key's parameter
    // set alone. With a checked length of 3309 the answer is 0 before the final call and 3309 at
    // it. The check is awaited in both cases, so a refused key shows up even on a non-final call.
    Pending<std::uint64_t, MlDsaSignStreamError> get_expected_output_length(
        std::size_t, bool is_final) override {
        auto length = co_await check_->get();
        if (!length)
            co_return std::unexpected(
                from_validate_key_error<MlDsaSignStreamError>(length.error()));
        const std::uint64_t value = is_final ? *length : 0;
        KLOG_TRACE("Expected signature length: {}, is_final: {}", value, is_final);
        co_return value;
    }

  private:
    // The same future that mldsa_sign and the finish step wait on, so all of them see one answer
    // for the key.
    SignatureLengthFuture check_;
};

// Final step of signing. It takes the gathered message out of the buffer, so it can serve a stream
// only once.
boost::asio::awaitable<std::expected<Bytes, MlDsaSignStreamError>> mldsa_sign_final_with_retry(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, std::uint64_t handle,
    MlDsaSignInterface interface, std::shared_ptr<SharedBuffer> buffer,
    SignatureLengthFuture check) {
    using E = MlDsaSignStreamError;
    Bytes data;
    {
        // The lock covers just the move and ends with this block, before the first co_await; a
        // std::mutex must not stay locked while the coroutine is suspended, since it may resume on
        // another thread.
        std::lock_guard guard(buffer->mutex);
        data = std::move(buffer->data);
    }
    KLOG_TRACE("Total data length for ML-DSA Sign with interface {}: {}", interface_name(interface),
               data.size());
    // An empty message is refused before the key check is awaited and before anything is sent.
    if (data.empty()) co_return std::unexpected(bad_data_length<E>());
    auto signature_length = co_await check->get();
    if (!signature_length)
        co_return std::unexpected(from_validate_key_error<E>(signature_length.error()));
    KLOG_TRACE("Signature length for ML-DSA Sign with interface {}: {}", interface_name(interface),
               *signature_length);
    // Owns the message and only reads it, so it can be called again with another session or key
    // handle and still build the complete request.
    auto build_request = [data = std::move(data), length = *signature_length, interface](
                             std::uint32_t session_handle,
                             std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
        auto request =
            wire::MlDsaSign::create_request(session_handle, key_handle, data, length, interface);
        if (!request) return std::unexpected(from_create_request_error<E>(request.error()));
        return std::move(*request);
    };
    // Firmware errors get an extra log line with their message; every kind of error is then
    // translated by from_response_error.
    auto parse_reply = [](HsmResponse response) -> std::expected<Bytes, E> {
        auto signature = wire::MlDsaSign::process_response(std::move(response));
        if (!signature) {
            if (const auto* firmware = signature.error().embedded<FirmwareError>()) {
                KLOG_ERROR("ML-DSA Sign operation received firmware error: {}",
                           firmware->message());
            }
            return std::unexpected(from_response_error<E>(std::move(signature.error())));
        }
        return std::move(*signature);
    };
    co_return co_await send_with_handle<E, Bytes>(std::move(session), std::move(key), handle,
                                                  std::move(build_request), std::move(parse_reply));
}

boost::asio::awaitable<std::expected<void, MlDsaVerifyStreamError>> mldsa_verify_final_with_retry(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, std::uint64_t handle,
    MlDsaSignInterface interface, Bytes data, Bytes signature) {
    using E = MlDsaVerifyStreamError;
    KLOG_TRACE("ML-DSA Verify with interface {}: data length {}, signature length {}",
               interface_name(interface), data.size(), signature.size());
    // Either part may be absent, because the stream accepts data and signature chunks in any order
    // and leaves this check to the final step.
    if (data.empty() || signature.empty()) co_return std::unexpected(bad_data_length<E>());
    // For this interface the signature's length reveals the parameter set and with it the data
    // limit: a signature of 2420 bytes allows 13525 bytes of data, and 13526 are refused. The
    // other interfaces leave the length checks to the request builder.
    if (interface == MlDsaSignInterface::ExternalPure) {
        const auto signature_length = static_cast<std::uint32_t>(signature.size());
        const auto maximum = get_max_data_length_for_mldsa_signature_length(signature_length);
        // The second test catches a size that was cut by the cast to 32 bits. A signature of
        // 4294969716 bytes, which is 2^32 + 2420, would otherwise pass as 2420.
        if (!maximum || signature.size() != signature_length) {
            KLOG_ERROR(
                "ML-DSA signature length {} is not supported. Valid lengths are 2420 (ML-DSA-44), "
                "3309 (ML-DSA-65), or 4627 (ML-DSA-87)",
                signature.size());
            co_return std::unexpected(
                E(E::Variant::Signature, {signature_fault(SignatureFault::BadLength)}));
        }
        if (data.size() > *maximum) co_return std::unexpected(bad_data_length<E>());
    }
    // Like the signing builder, it keeps data and signature and only reads them, so a further call
    // with new handles yields a full request.
    auto build_request = [data = std::move(data), signature = std::move(signature), interface](
                             std::uint32_t session_handle,
                             std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
        auto request = wire::MlDsaVerify::create_request(session_handle, key_handle, data,
                                                         signature, interface);
        if (!request) return std::unexpected(from_create_request_error<E>(request.error()));
        return std::move(*request);
    };
    // true is the only value ever returned. A signature that does not verify arrives as a firmware
    // error and is translated by from_firmware_error.
    auto parse_reply = [](HsmResponse response) -> std::expected<bool, E> {
        auto status = wire::MlDsaVerify::process_response(std::move(response));
        if (!status) {
            KLOG_ERROR("ML-DSA Verify operation received firmware error: {}",
                       status.error().message());
            return std::unexpected(from_firmware_error<E>(std::move(status.error())));
        }
        return true;
    };
    auto verified =
        co_await send_with_handle<E, bool>(std::move(session), std::move(key), handle,
                                           std::move(build_request), std::move(parse_reply));
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    co_return std::expected<void, E>{};
}

}  // namespace

// Data limit for the message form, looked up by signature length. In each row the two numbers add
// up to 15945: 2420 + 13525, 3309 + 12636, 4627 + 11318. An unknown length gives no value, which
// signing reports as ArgumentsBad and verification as a bad signature length.
std::optional<std::size_t> get_max_data_length_for_mldsa_signature_length(
    std::uint32_t signature_length) {
    switch (signature_length) {
        case 2420:
            return 13525;
        case 3309:
            return 12636;
        case 4627:
            return 11318;
        default:
            return std::nullopt;
    }
}

Pending<ks::SignStreams<MlDsaSignStreamError>, MlDsaSignOperationError> mldsa_sign(
    std::shared_ptr<RirazuSession> rirazu, KeyRef key, MlDsaSignInterface interface,
    OptionalApproval approval) {
    using E = MlDsaSignStreamError;
    using OE = MlDsaSignOperationError;
    using Answer = std::expected<ks::SignStatus<>, E>;
    // Taken before rirazu is moved into the quorum step below; everything later works with this
    // pointer.
    auto session = rirazu->internal();
    if (auto allowed =
            session->validate_feature<OE>(kFeatureAllowMldsa, "MlDsa Sign not available");
        !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    auto quorum = co_await open_sign_quorum<OE>(std::move(rirazu), std::move(approval),
                                                &approval_refused<OE>);
    if (!quorum) co_return std::unexpected(std::move(quorum.error()));
    auto hsm_key = hsm_key_of<OE>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    auto handle = co_await handle_for<OE>(session, *hsm_key, log_target, connection_prefix);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    // The callable owns a session pointer and a copy of the key, so it does not depend on this
    // coroutine's frame, which may be gone when the background task or the finish step needs the
    // answer.
    auto check = std::make_shared<SharedFuture<SignatureLength>>([session, key = *hsm_key]() {
        return validate_key_for_sign_verify::
            validate_mldsa_key_for_sign_and_get_signature_length_with_retry(*session, key);
    });
    // The message form's limit depends on the key's parameter set: it is known before the task
    // starts.
    std::optional<std::size_t> maximum;
    // Two separate reasons to wait: the message form needs the signature length to find its limit,
    // and a cluster that validates keys at the start must have the key refused here, before any
    // stream exists.
    if (interface == MlDsaSignInterface::ExternalPure || cluster_validates_keys(session)) {
        auto length = co_await check->get();
        if (!length) co_return std::unexpected(from_validate_key_error<OE>(length.error()));
        if (interface == MlDsaSignInterface::ExternalPure) {
            maximum = get_max_data_length_for_mldsa_signature_length(*length);
            if (!maximum) {
                KLOG_ERROR("Unsupported ML-DSA signature length: {}", *length);
                co_return std::unexpected(OE(OE::Variant::ArgumentsBad));
            }
        }
    } else {
        // Starts the check early without holding up the caller. The result is dropped because the
        // length calculator and the finish step read it from check and report its error. check is
        // passed as an argument, not captured: the lambda object dies at the end of this
        // statement, while arguments are copied into the coroutine frame.
        kestrion_sdk_common::task_logging::create_child_task_on_cluster(
            [](SignatureLengthFuture check) -> boost::asio::awaitable<void> {
                (void)co_await check->get();
            }(check));
    }
    // Shared by update, which appends, and finish, which takes the content out.
    auto buffer = std::make_shared<SharedBuffer>();
    auto [input_sender, input_receiver] = UnboundedChannel<Bytes>::create();
    auto [output_sender, output_receiver] = UnboundedChannel<Answer>::create();
    // The chunk is kept even past the limit; the operation is failed from then on.
    auto update = [buffer, maximum](Bytes chunk) -> boost::asio::awaitable<Answer> {
        // Nothing is awaited while the guard lives, so the lock is never held across a suspension.
        std::lock_guard guard(buffer->mutex);
        buffer->data.insert(buffer->data.end(), chunk.begin(), chunk.end());
        // The limit applies to the total, not to one chunk. With a limit of 13525, chunks of 13000
        // and 526 bytes make 13526, and the second one fails. Without a limit any amount is
        // gathered.
        if (maximum && buffer->data.size() > *maximum)
            co_return std::unexpected(bad_data_length<E>());
        co_return ks::SignStatus<>(ks::sign_verify::InProgress{});
    };
    // The quorum step runs only after a signature has been produced. If it fails, the error is
    // returned and the signature is not handed out.
    auto finish = [session, key = *hsm_key, handle = *handle, interface, buffer, check,
                   quorum = *quorum]() -> boost::asio::awaitable<Answer> {
        auto signature =
            co_await mldsa_sign_final_with_retry(session, key, handle, interface, buffer, check);
        if (!signature) co_return std::unexpected(std::move(signature.error()));
        auto done = co_await quorum.after_signature<E>();
        if (!done) co_return std::unexpected(std::move(done.error()));
        Answer answer(ks::SignStatus<>(std::move(*signature)));
        co_return answer;
    };
    // The task gets the receiving end of the input and the sending end of the output; the caller
    // gets the opposite ends in SignStreams below.
    utils::set_up_async_loop_task<Bytes, ks::SignStatus<>, E>(
        std::move(input_receiver), std::move(output_sender), std::move(update), std::move(finish));
    co_return ks::SignStreams<E>(std::move(input_sender), std::move(output_receiver),
                                 std::make_unique<MlDsaSignExpectedLengthCalculator>(check));
}

// Needs no quorum approval, so it works on the internal session directly.
Pending<ks::VerifyStreams<MlDsaVerifyStreamError>, MlDsaVerifyOperationError> mldsa_verify(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, MlDsaSignInterface interface) {
    using E = MlDsaVerifyStreamError;
    using OE = MlDsaVerifyOperationError;
    if (auto allowed =
            session->validate_feature<OE>(kFeatureAllowMldsa, "MlDsa Verify not available");
        !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    auto hsm_key = hsm_key_of<OE>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    auto handle = co_await handle_for<OE>(session, *hsm_key, log_target, connection_prefix);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    // Unlike signing, nothing is left to run in the background: the key is either checked now or
    // not at all, and a wrong key then shows only in the HSM's answer at the final step.
    if (cluster_validates_keys(session)) {
        auto checked =
            co_await validate_key_for_sign_verify::validate_mldsa_key_for_verify_with_retry(
                *session, *hsm_key, *handle);
        if (!checked) co_return std::unexpected(from_validate_key_error<OE>(checked.error()));
    }
    // Either kind of chunk, in any order; nothing is checked before the final step.
    VerifyInput<E> input{make_input<E>(std::nullopt, std::numeric_limits<std::uint64_t>::max())};
    // Holds its own copies of session, key and handle, because it runs after this coroutine has
    // returned the streams.
    auto final_step = [session, key = *hsm_key, handle = *handle, interface](
                          Bytes data,
                          Bytes signature) -> boost::asio::awaitable<std::expected<void, E>> {
        co_return co_await mldsa_verify_final_with_retry(session, key, handle, interface,
                                                         std::move(data), std::move(signature));
    };
    auto calculator = std::make_unique<VerifyLengthCalculator<E>>(
        "MlDsaVerifyExpectedLengthCalculator", std::nullopt, nullptr);
    co_return start_verify_task<E>(std::move(input), std::move(calculator), std::move(final_step),
                                   log_target, "Updating signature used for ML-DSA verification");
}

}  // namespace provider_orvo::session::mldsa
