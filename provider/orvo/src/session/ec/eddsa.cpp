// EdDSA on the HSMs. Ed25519ph: what reaches an HSM is the 64-byte SHA-512 digest, made by the
// caller or by the client-side hash of the streamed message. Pure Ed25519 (what OpenSSL's ED25519
// signature means): the message itself reaches the HSM, whole, in one request. Only the HSMs
// verify: there is no local fallback.
#include "ec_support.hpp"

#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/binding.hpp>
#include <orvo_marshaling/eddsa/sign_verify.hpp>
#include <provider_orvo/session/validate_key_for_sign_verify.hpp>

namespace provider_orvo::session::ec {

namespace {

using namespace support;
namespace ks = kestrion_core::session;
namespace wire = orvo_marshaling::eddsa::sign_verify;
namespace eddsa = ks::eddsa::sign_verify;
using eddsa::EddsaSignature;
using eddsa::EddsaSignStreamError;
using eddsa::EddsaVerifyStreamError;
using eddsa::OperationError;
using kestrion_core::session::MechanismFault;
using kestrion_core::session::SignatureFault;

// Default log target for code in this namespace. Verification code declares a local log_target
// that shadows it, so a helper moved between the two sides changes the target it names.
constexpr std::string_view log_target = "kestrion_provider::orvo::session::eddsa::sign::common";
constexpr std::string_view verify_target =
    "kestrion_provider::orvo::session::eddsa::verify::common";
constexpr std::string_view connection_prefix =
    "Failed to get HSM connections during EdDSA with internal error: ";
// SHA-512: the only pre-hash Ed25519ph takes.
constexpr std::size_t kPrehashLength = 64;
// An Ed25519 signature is two 32-byte halves, R then S. eddsa_verify checks this total before it
// cuts the signature at kEd25519PrimeLength.
constexpr std::size_t kSignatureLength = 64;
// Serves both as the split point of a signature and as the prime length sent with a verify
// request. Signing takes its prime length from the key probe or the key's memo instead.
constexpr std::uint16_t kEd25519PrimeLength = 32;

template <class E>
E invalid_mechanism() {
    return E(E::Variant::Mechanism, {mechanism_fault(MechanismFault::InvalidMechanism)});
}

// Shared by the length checks in the final steps and by from_create_request_error, so a length
// refused on the client looks the same to the caller wherever it was noticed.
template <class E>
E bad_data_length() {
    return E(CommonDataError(CommonDataError::Variant::DataLenRange));
}

// A request builder's refusal: lengths are the caller's data, anything else an internal fault.
template <class E, class R>
E from_create_request_error(R error, std::string_view operation) {
    if (error.variant() == R::Variant::Internal) {
        return E(CommonProviderError::internal_error(std::move(error)));
    }
    // The returned DataLenRange carries none of the builder's text, so this log entry is where the
    // real reason can be found.
    KLOG_ERROR("Failed to create EdDSA {} request. Internal error: {}", operation, error.message());
    return bad_data_length<E>();
}

// The sign request for the chosen connection's session handle.
auto eddsa_sign_request(Bytes data, std::uint16_t prime_length, wire::EddsaVariant variant) {
    using E = EddsaSignStreamError;
    // The builder owns the data and takes both handles as arguments, so it can be called again for
    // a connection with another session handle. The lambda is not mutable: data is const inside it
    // and can't be moved into a request, which would leave a second call with nothing to sign.
    return [data = std::move(data), prime_length, variant](
               std::uint32_t session_handle,
               std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
        auto request = wire::EddsaSign::create_request(session_handle, key_handle, data,
                                                       prime_length, variant);
        if (!request) return std::unexpected(from_create_request_error<E>(request.error(), "Sign"));
        return std::move(*request);
    };
}

// Used by both signing paths, sign_on_hsm_with_retry and ed25519_sign_now, so a reply is logged
// and its errors are mapped the same way in each.
std::expected<wire::OrvoEddsaSignature, EddsaSignStreamError> parse_eddsa_sign_reply(
    HsmResponse response) {
    KLOG_TRACE("Successfully received EdDSA Sign response from HSM");
    auto signature = wire::EddsaSign::process_response(std::move(response));
    if (!signature) {
        // The pointer looks into the error held by signature, so the firmware message has to be
        // logged before that error is moved into from_response_error.
        if (const auto* firmware = signature.error().embedded<FirmwareError>()) {
            KLOG_ERROR("EdDSA Sign operation received firmware error: {}", firmware->message());
        }
        return std::unexpected(
            from_response_error<EddsaSignStreamError>(std::move(signature.error())));
    }
    KLOG_TRACE("Successfully processed EdDSA Sign response from HSM");
    return std::move(*signature);
}

boost::asio::awaitable<std::expected<wire::OrvoEddsaSignature, EddsaSignStreamError>>
sign_on_hsm_with_retry(std::shared_ptr<RirazuSessionInternal> session, HsmKey key,
                       std::uint64_t handle, Bytes data, std::uint16_t prime_length,
                       wire::EddsaVariant variant) {
    using E = EddsaSignStreamError;
    // The handle was already found when the operation opened. The builder gets it back as
    // key_handle together with the session handle of the connection in use.
    co_return co_await send_with_handle<E, wire::OrvoEddsaSignature>(
        session, key, handle, eddsa_sign_request(std::move(data), prime_length, variant),
        &parse_eddsa_sign_reply);
}

// Verification on an HSM holding the key; a policy refusal is OperationNotImplemented.
boost::asio::awaitable<std::expected<void, EddsaVerifyStreamError>> verify_on_hsm_with_retry(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, std::uint64_t handle, Bytes data,
    Bytes r, Bytes s, std::uint16_t prime_length) {
    using E = EddsaVerifyStreamError;
    // Shadows the file-level name, which points at the signing target.
    static constexpr std::string_view log_target = verify_target;
    // Captures copies of data, r and s and passes them on without moving, so each call builds a
    // complete request.
    auto build_request = [data, r, s, prime_length](
                             std::uint32_t session_handle,
                             std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
        auto request =
            wire::EddsaVerify::create_request(session_handle, key_handle, data, r, s, prime_length);
        if (!request)
            return std::unexpected(from_create_request_error<E>(request.error(), "Verify"));
        return std::move(*request);
    };
    // The bool has one success value, true. A signature the HSM rejects arrives as a firmware
    // error and leaves through the error branch, so callers must read failure from the error and
    // not from false.
    auto parse_reply = [](HsmResponse response) -> std::expected<bool, E> {
        KLOG_TRACE("Successfully received EdDSA Verify response from HSM");
        auto status = wire::EddsaVerify::process_response(std::move(response));
        if (!status) {
            // Tested before the general mapping, because from_firmware_error would otherwise
            // decide what the caller sees for a policy refusal.
            if (status.error().variant() == FirmwareError::Variant::Policy) {
                KLOG_ERROR("HSM does not support EdDSA verify. Inner code: {}",
                           status.error().code());
                return std::unexpected(
                    E(CommonProviderError::operation_not_implemented("EdDSA verify on HSM.")));
            }
            KLOG_ERROR("EdDSA Verify operation received firmware error: {}",
                       status.error().message());
            return std::unexpected(from_firmware_error<E>(std::move(status.error())));
        }
        KLOG_TRACE("Successfully processed EdDSA Verify response from HSM");
        return true;
    };
    auto verified = co_await send_with_handle<E, bool>(
        session, key, handle, std::move(build_request), std::move(parse_reply));
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    // The bool is dropped here: parse_reply yields either true or an error, so reaching this line
    // already means that the signature verified.
    co_return std::expected<void, E>{};
}

// The cluster's settings this operation reads at set-up.
struct ClusterSettings {
    // For verification it decides whether the key is checked before the streams are returned; for
    // signing it is handed to the probe. The default is replaced by the cluster's own value in
    // cluster_settings.
    bool validate_key_at_init = true;
};

// Copies the setting out and lets go of the cluster pointer on return, so the coroutine doesn't
// hold it across its later awaits.
std::expected<ClusterSettings, OperationError> cluster_settings(
    const std::shared_ptr<RirazuSessionInternal>& session) {
    auto cluster = session->provider_connection_arc();
    if (!cluster) {
        return std::unexpected(
            from_connection_error<OperationError>(cluster.error(), log_target, connection_prefix));
    }
    return ClusterSettings{(*cluster)->validate_key_at_init()};
}

// One signing operation. Ed25519ph takes `digest` (SHA-512 only) or the caller's pre-hash; pure
// Ed25519 collects the message itself.
template <class Mode>
boost::asio::awaitable<typename Mode::Result> open_sign(std::shared_ptr<RirazuSession> rirazu,
                                                        KeyRef key,
                                                        std::optional<DigestMechanism> digest,
                                                        OptionalApproval approval,
                                                        wire::EddsaVariant variant, Mode mode) {
    using E = EddsaSignStreamError;
    using OE = OperationError;
    // Taken before rirazu is moved into open_sign_quorum below. The later steps use this pointer.
    auto session = rirazu->internal();
    const bool pure = variant == wire::EddsaVariant::Pure;
    // The cluster feature admits Ed25519 keys at all, whichever form signs.
    if (auto allowed = session->validate_feature<OE>(kFeatureEd25519ph,
                                                     pure ? "Ed25519 Sign" : "Ed25519ph Sign");
        !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    // An absent digest passes: it means pure Ed25519 or a pre-hash made by the caller. The check
    // comes before the quorum step, so a wrong digest is refused before the approval is handed
    // over.
    if (digest && *digest != DigestMechanism::DigestSha512)
        co_return std::unexpected(invalid_mechanism<OE>());
    auto quorum = co_await open_sign_quorum<OE>(std::move(rirazu), std::move(approval),
                                                &approval_refused<OE>);
    if (!quorum) co_return std::unexpected(std::move(quorum.error()));
    auto hsm_key = hsm_key_of<OE>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    KLOG_TRACE("Successfully retrieved HSM key for EdDSA Sign");
    // Resolved once at opening and captured by the final step, so an unusable key handle is
    // reported before any streams are returned.
    auto handle = co_await handle_for<OE>(session, *hsm_key, log_target, connection_prefix);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    KLOG_TRACE("HSM key handle is {} for EdDSA Sign", *handle);
    auto settings = cluster_settings(session);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    // No curve check on the client: the HSM's answer to the probe decides.
    auto probe = co_await start_sign_probe<OE>(session, *hsm_key, *handle, SignFamily::Eddsa,
                                               settings->validate_key_at_init);
    if (!probe) co_return std::unexpected(std::move(probe.error()));
    // Only logs a prime length that is already there. A probe that is still running or has failed
    // doesn't stop the opening here; the final step awaits the same probe and reports its error.
    if (auto known = (*probe)->try_get(); known && *known) {
        KLOG_TRACE(
            "Successfully retrieved the prime length {} for EdDSA sign operation during sign init",
            **known);
    }
    // What is collected: the caller's pre-hash (64 bytes), or the message (one request's worth).
    const std::size_t limit = pure ? wire::kMaxPureMessage : kPrehashLength;
    auto input = make_input<E>(digest, limit);
    // A factory rather than a calculator, so finish_sign decides whether one is made. What it
    // makes shares the probe and the input buffer with the final step.
    auto calculator = [pure, digest, limit, probe = *probe, buffer = input.buffer]() {
        return std::make_unique<SignLengthCalculator<E>>(
            pure     ? "Ed25519SignExpectedLengthCalculator"
            : digest ? "EddsaSignWithDigestExpectedLengthCalculator"
                     : "EddsaSignWithNoDigestExpectedLengthCalculator",
            probe, digest ? std::nullopt : std::optional<std::size_t>(limit), buffer);
    };
    const bool with_digest = digest.has_value();
    // Runs after open_sign has set everything up, possibly long after, so it captures by value and
    // keeps its own hold on the session, key, probe, refusal flag and quorum.
    auto final_step = [session, key = *hsm_key, handle = *handle, probe = *probe, with_digest,
                       variant, pure, refused = input.refused, quorum = *quorum](Bytes data)
        -> boost::asio::awaitable<std::expected<std::unique_ptr<EddsaSignature>, E>> {
        static constexpr std::string_view log_target =
            "kestrion_provider::orvo::session::eddsa::sign";
        KLOG_TRACE("Total data length for EdDSA Sign {} {}",
                   pure          ? "of the message (Ed25519)"
                   : with_digest ? "with digest (Ed25519ph with SHA512)"
                                 : "with no digest (Ed25519ph pre-hash)",
                   data.size());
        // A message missing a refused chunk is not the caller's: nothing of it is signed.
        if (pure && refused->load()) {
            KLOG_ERROR("Ed25519 message is incomplete: a part longer than {} bytes was refused",
                       wire::kMaxPureMessage);
            co_return std::unexpected(bad_data_length<E>());
        }
        // Checked before the key check is awaited: a wrong length never reaches an HSM.
        if (!pure && data.size() != kPrehashLength) {
            KLOG_ERROR("Ed25519ph requires exactly {} bytes (SHA512 hash), but got {} bytes",
                       kPrehashLength, data.size());
            co_return std::unexpected(bad_data_length<E>());
        }
        // Waits for the probe started at opening. The request needs the prime length, so nothing
        // can be sent before this answer, and a key the probe refused ends the operation here.
        auto prime_length = co_await probe->get();
        if (!prime_length)
            co_return std::unexpected(from_validate_key_error<E>(prime_length.error()));
        KLOG_TRACE("Prime length for EdDSA Sign ({}) {}", pure ? "Ed25519" : "Ed25519ph",
                   *prime_length);
        auto signature = co_await sign_on_hsm_with_retry(session, key, handle, std::move(data),
                                                         *prime_length, variant);
        if (!signature) co_return std::unexpected(std::move(signature.error()));
        // Runs once the HSM has signed and before the caller sees the result. If it fails, the
        // finished signature is dropped and the caller gets the error instead.
        auto done = co_await quorum.template after_signature<E>();
        if (!done) co_return std::unexpected(std::move(done.error()));
        // Turns the wire type into a pointer to the EddsaSignature interface, the type that the
        // modes' results are declared with.
        std::expected<std::unique_ptr<EddsaSignature>, E> result(
            std::make_unique<wire::OrvoEddsaSignature>(std::move(*signature)));
        co_return result;
    };
    // The mode settles the shape of the answer: Streaming returns streams to be fed by the caller,
    // while SignedOnce brings the whole message along and returns the signature itself. The steps
    // before this line are the same for both.
    co_return co_await finish_sign(std::move(mode), std::move(input), std::move(calculator),
                                   std::move(final_step));
}

using Streaming = Streamed<EddsaSignStreamError, OperationError, std::unique_ptr<EddsaSignature>>;

}  // namespace

// With DigestSha512 the caller streams the message and the client hashes it; with no digest the
// caller streams the finished 64-byte hash. Both reach the HSM as the same kind of Prehashed
// request.
Pending<eddsa::EddsaSignStreams, eddsa::OperationError> eddsa_sign(
    std::shared_ptr<RirazuSession> session, KeyRef key, std::optional<DigestMechanism> digest,
    OptionalApproval approval) {
    return open_sign(std::move(session), std::move(key), digest, std::move(approval),
                     wire::EddsaVariant::Prehashed, Streaming{});
}

// Takes no digest, since pure Ed25519 signs the message itself and a pre-hash would give a
// signature that standard Ed25519 verifiers reject. The message may therefore be no longer than
// kMaxPureMessage.
Pending<eddsa::EddsaSignStreams, eddsa::OperationError> ed25519_sign(
    std::shared_ptr<RirazuSession> session, KeyRef key, OptionalApproval approval) {
    return open_sign(std::move(session), std::move(key), std::nullopt, std::move(approval),
                     wire::EddsaVariant::Pure, Streaming{});
}

// Same checks and final step as ed25519_sign, with the message supplied up front. It has no
// approval parameter and opens the quorum step with none.
Pending<std::unique_ptr<EddsaSignature>, SignOnceError> ed25519_sign_once(
    std::shared_ptr<RirazuSession> session, KeyRef key, Bytes message) {
    return open_sign(
        std::move(session), std::move(key), std::nullopt, std::nullopt, wire::EddsaVariant::Pure,
        SignedOnce<EddsaSignStreamError, std::unique_ptr<EddsaSignature>>{std::move(message)});
}

// Tries to sign without first awaiting anything. If something it needs is not at hand, it puts the
// pending ed25519_sign_once in rest for the caller to await, so a miss costs time and is not an
// error.
Ed25519SignNow ed25519_sign_now(std::shared_ptr<RirazuSession> rirazu, KeyRef key, Bytes message) {
    using E = EddsaSignStreamError;
    using Signature = std::unique_ptr<EddsaSignature>;
    // Held separately because once moves rirazu away, while the session is still needed for
    // sending and finishing.
    auto session = rirazu->internal();
    // What the opening of ed25519_sign_once would find without sending anything: the cluster's
    // Ed25519 feature, a persistent key that passed its sign check (its prime length known), a
    // message that one request carries, and connections readable at once.
    const auto* hsm_key = key ? key->as<HsmKey>() : nullptr;
    auto cluster = session->provider_connection_arc();
    // Zero means that the length is not known yet, and so sends the call down the slow path. A
    // relaxed load is enough, because the number is used by itself and no other data is read on
    // the strength of it.
    const std::uint16_t prime_length =
        hsm_key != nullptr ? hsm_key->memo().prime_length.load(std::memory_order_relaxed) : 0;
    // The order matters: hsm_key and cluster are tested before anything goes through them. A
    // message of exactly kMaxPureMessage bytes still qualifies; one byte more goes to
    // ed25519_sign_once, which reports the length error.
    const bool ready = hsm_key != nullptr && cluster && prime_length != 0 &&
                       message.size() <= wire::kMaxPureMessage &&
                       (*cluster)->allows_feature(kFeatureEd25519ph);
    // These two form a chain: healthy is filled only if ready holds, and handle only if healthy is
    // filled. The single test of handle below therefore covers every earlier condition.
    std::optional<std::vector<ConnectionPtr>> healthy;
    std::optional<std::uint64_t> handle;
    if (ready) healthy = (*cluster)->get_hsm_connections_now();
    if (healthy) handle = key_management::get_hsm_handle_now(**cluster, *healthy, *hsm_key);
    // Moves the arguments out, so it may be called at most once and not before the last use of
    // message or of hsm_key, which points into key. It captures by reference and must run before
    // this function returns.
    auto once = [&] {
        return ed25519_sign_once(std::move(rirazu), std::move(key), std::move(message));
    };
    if (!handle) {
        Ed25519SignNow now;
        now.rest.emplace(once());
        return now;
    }
    // The cluster is not used from here on: the connections and the key handle taken from it are
    // held in healthy and handle.
    cluster->reset();
    auto quorum = SignQuorum::remembered(session);
    // message is copied into the request, not moved, so that once can still pass the whole message
    // to ed25519_sign_once afterwards.
    auto sent = send_with_handle_now<E, wire::OrvoEddsaSignature>(
        session, *hsm_key, *healthy, *handle,
        eddsa_sign_request(message, prime_length, wire::EddsaVariant::Pure),
        &parse_eddsa_sign_reply);
    // Takes once along with the sent request, so the slow path is still at hand after the fast one
    // has begun. The last argument converts the wire signature to the interface pointer, as the
    // final step of open_sign does.
    return finish_sign_now<Ed25519SignNow>(
        std::move(sent), std::move(quorum), session, once,
        [](wire::OrvoEddsaSignature signature) -> Signature {
            return std::make_unique<wire::OrvoEddsaSignature>(std::move(signature));
        });
}

// Takes the internal session and no approval, and runs no quorum step. It handles Ed25519ph alone:
// both the request and the checks assume a 64-byte hash.
Pending<eddsa::EddsaVerifyStreams, eddsa::OperationError> eddsa_verify(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key,
    std::optional<DigestMechanism> digest) {
    using E = EddsaVerifyStreamError;
    using OE = OperationError;
    static constexpr std::string_view log_target = verify_target;
    if (auto allowed = session->validate_feature<OE>(kFeatureEd25519ph, "Ed25519ph Verify");
        !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    // With no digest the caller streams the hash itself, and the final step holds it to 64 bytes.
    if (digest) {
        if (*digest != DigestMechanism::DigestSha512)
            co_return std::unexpected(invalid_mechanism<OE>());
        KLOG_TRACE("EdDSA verify with digest (Ed25519ph) will use the HSM");
    }
    auto hsm_key = hsm_key_of<OE>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    KLOG_TRACE("Successfully retrieved HSM key for EdDSA Verify (Ed25519ph)");
    auto handle = co_await handle_for<OE>(session, *hsm_key, log_target, connection_prefix);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    KLOG_TRACE("HSM key handle is {} for EdDSA Verify", *handle);
    auto settings = cluster_settings(session);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    // With the setting on, a key unfit for verifying is refused here, before the caller streams
    // anything. With it off, this check is skipped and such a key comes to light only in the HSM's
    // answer at the end.
    if (settings->validate_key_at_init) {
        auto checked =
            co_await validate_key_for_sign_verify::validate_eddsa_key_for_verify_with_retry(
                *session, *hsm_key, *handle);
        if (!checked)
            co_return std::unexpected(from_validate_key_error<OE>(std::move(checked.error())));
        KLOG_TRACE("Successfully validated EdDSA key for verify operation during verify init");
    }
    VerifyInput<E> input{make_input<E>(digest, kPrehashLength)};
    auto final_step = [session, key = *hsm_key, handle = *handle](
                          Bytes data,
                          Bytes signature) -> boost::asio::awaitable<std::expected<void, E>> {
        static constexpr std::string_view log_target = verify_target;
        KLOG_TRACE("Total data length for EdDSA Verify (Ed25519ph) {}", data.size());
        // Catches a caller's own pre-hash that is too short or empty, which can be known only once
        // the stream has ended.
        if (data.size() != kPrehashLength) {
            KLOG_ERROR("SHA512 digest should be exactly {} bytes for Ed25519ph, but got {} bytes",
                       kPrehashLength, data.size());
            co_return std::unexpected(bad_data_length<E>());
        }
        KLOG_TRACE("Signature length for EdDSA Verify (Ed25519ph) {}", signature.size());
        // Must come before the split: with fewer than 32 bytes, begin() + 32 would point past the
        // end of the buffer. It is reported as a signature fault, apart from the data error above.
        if (signature.size() != kSignatureLength) {
            co_return std::unexpected(
                E(E::Variant::Signature, {signature_fault(SignatureFault::BadLength)}));
        }
        // For a 64-byte signature, r gets bytes 0 to 31 and s gets bytes 32 to 63, the order in
        // which Ed25519 encodes them.
        Bytes r(signature.begin(), signature.begin() + kEd25519PrimeLength);
        Bytes s(signature.begin() + kEd25519PrimeLength, signature.end());
        co_return co_await verify_on_hsm_with_retry(
            session, key, handle, std::move(data), std::move(r), std::move(s), kEd25519PrimeLength);
    };
    // Nothing to announce: a verification's answer is a status. A caller's own pre-hash is held
    // to its 64 bytes as it streams in.
    auto calculator = std::make_unique<VerifyLengthCalculator<E>>(
        digest ? "EddsaVerifyWithDigestExpectedLengthCalculator"
               : "EddsaVerifyWithNoDigestExpectedLengthCalculator",
        std::nullopt, input.data.buffer);
    co_return start_verify_task<E>(std::move(input), std::move(calculator), std::move(final_step),
                                   verify_target,
                                   "Updating signature used for EdDSA verification (Ed25519ph)");
}

}  // namespace provider_orvo::session::ec
