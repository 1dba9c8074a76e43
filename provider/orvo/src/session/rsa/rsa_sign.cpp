/*
 * Makes RSA signatures, PKCS#1 v1.5 and PSS, with private keys that live on an HSM. The coroutine
 * path opens the quorum, resolves the key, learns the modulus size and hands a final step to
 * finish_sign, for the streamed and one-shot forms alike. The immediate path builds, sends and
 * parses one request on the calling thread, and starts the one-shot coroutine instead when
 * ready_now finds a prerequisite missing. Both paths share the request builders and reply parsers,
 * and also the modulus size kept in the key's memo, which the coroutine path fills and the
 * immediate path reads.
 */
#include "rsa_support.hpp"

#include <provider_orvo/session/key_management/key_lookup.hpp>
#include <provider_orvo/session/rsa/rsa_sign.hpp>
#include <provider_orvo/session/streaming.hpp>
#include <provider_orvo/session/utils.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <openssl_sys_binding/pkcs1_v15_encoding.hpp>
#include <orvo_marshaling/common/request_buffers.hpp>
#include <orvo_marshaling/rsa/rsa_pkcs.hpp>
#include <orvo_marshaling/rsa/rsa_pkcs_pss.hpp>

#include <mutex>

#include "../request_bytes.hpp"

#include <provider_orvo/session/sign_into.hpp>

namespace provider_orvo::session::rsa {

namespace {

using namespace crypto_support;
using namespace rsa_support;
using kestrion_core::Bytes;
using kestrion_core::CommonAuthenticationError;
using kestrion_core::CommonDataError;
using kestrion_core::CommonDeviceError;
using kestrion_core::CommonKeyUsageError;
using kestrion_core::CommonProviderError;
using kestrion_core::session::SignStatus;
using kestrion_marshaling_common::errors::FirmwareError;
using FV = FirmwareError::Variant;
using kestrion_sdk_common::UnboundedChannel;

namespace wire_pkcs = orvo_marshaling::rsa::rsa_pkcs::sign_verify;
namespace wire_pss = orvo_marshaling::rsa::rsa_pkcs_pss::sign_verify;

// The KLOG macros pick up a local variable named log_target, so functions that log bind one of
// these names to it first.
constexpr std::string_view pkcs_target = "kestrion_provider::orvo::session::rsa_pkcs::sign_verify";
constexpr std::string_view pss_target = "kestrion_provider::orvo::session::rsa_pkcs_pss";

// Expected signature length: nothing before the final step, then the modulus size. The form
// that buffers the data refuses input beyond what one request can carry.
// The key's modulus size as the HSM reports it now: the sign-init probe sent afresh, not the
// answer remembered for the key object.
boost::asio::awaitable<std::expected<std::uint64_t, ValidateKeyError>> probe_modulus_size(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key);

// Answers length queries for both padding schemes, since either signature is as long as the
// modulus. Whether maximum_input_ is set tells the two forms apart: it is empty when the stream
// hashes the data itself, and holds the input limit when the caller's bytes are signed as given.
template <class E>
class SignLengthCalculator final : public kestrion_core::GetExpectedOutputLength<E> {
  public:
    SignLengthCalculator(std::uint64_t modulus_size, std::optional<std::uint64_t> maximum_input,
                         std::shared_ptr<SharedBuffer> buffer,
                         std::shared_ptr<RirazuSessionInternal> session, HsmKey key)
        : modulus_size_(modulus_size),
          maximum_input_(maximum_input),
          buffer_(std::move(buffer)),
          session_(std::move(session)),
          key_(std::move(key)) {}
    // The length a caller can rely on even when the opening assumed a modulus size without
    // asking: the key is checked on the HSMs again. Only the form that takes the caller's digest
    // offers it.
    Pending<std::uint64_t, E> get_expected_output_length_verified(bool is_final) override {
        // The coroutine reads session_ and key_ through this, so the calculator has to stay alive
        // until the awaited result is there.
        constexpr std::string_view log_target = "kestrion_provider::orvo::session::rsa";
        // An empty maximum marks the hashing form, which is turned away before any request goes to
        // the HSM.
        if (!maximum_input_) {
            co_return std::unexpected(E(CommonProviderError::operation_not_implemented(
                "verified expected length of a digesting RSA signature")));
        }
        // Before the final step no signature bytes come out, so the answer is 0 and the round trip
        // is saved.
        if (!is_final) co_return std::uint64_t{0};
        // Goes to the probe directly instead of validate_key_for_sign_with_retry, which would
        // return the memoised size without contacting the HSM.
        auto size = co_await probe_modulus_size(session_, key_);
        if (!size) co_return std::unexpected(E(E::Variant::InternalError, std::move(size.error())));
        KLOG_TRACE("Expected signature length: {}, is_final: {}", *size, is_final);
        co_return *size;
    }
    std::string debug() const override {
        return fmt::format("RsaSignExpectedLengthCalculator {{ private_key_modulus_size: {} }}",
                           modulus_size_);
    }
    Pending<std::uint64_t, E> get_expected_output_length(std::size_t input_length,
                                                         bool is_final) override {
        // Checked for intermediate and final calls alike, so a caller learns from the length query
        // that its next input would overflow the limit. With a 256-byte modulus the PKCS#1 v1.5
        // limit is 245 bytes. The hashing form has no maximum and skips this.
        if (maximum_input_ && buffer_) {
            auto room = check_room<E>(*buffer_, input_length, *maximum_input_);
            if (!room) co_return std::unexpected(std::move(room.error()));
        }
        // Uses the size fixed at opening, with no request sent: a 256-byte modulus gives 256 for
        // the final call and 0 for the others.
        co_return is_final ? modulus_size_ : std::uint64_t{0};
    }

  private:
    std::uint64_t modulus_size_;
    // Empty in the hashing form; otherwise modulus size minus 11 for PKCS#1 v1.5, or the digest
    // length for PSS.
    std::optional<std::uint64_t> maximum_input_;
    // Shared with the signing input, so the room check sees what has been buffered so far. A null
    // pointer turns that check off.
    std::shared_ptr<SharedBuffer> buffer_;
    std::shared_ptr<RirazuSessionInternal> session_;
    HsmKey key_;
};

// A signature stands only once its quorum bookkeeping is done; a failed signature touches none.
template <class E>
boost::asio::awaitable<std::expected<Bytes, E>> finish_signature(std::expected<Bytes, E> signature,
                                                                 SignQuorum quorum) {
    // Returning here keeps after_signature from running for a signature that was never made.
    if (!signature) co_return signature;
    // When the bookkeeping fails, its error replaces the signature: the caller gets no bytes even
    // though the HSM has already produced them.
    auto done = co_await quorum.after_signature<E>();
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return signature;
}

// Common tail of both open functions. It is a plain function, not a coroutine: it builds the
// calculator factory and returns the awaitable of finish_sign, with mode deciding the result type.
template <class Mode, class E, class Final>
boost::asio::awaitable<typename Mode::Result> finish_rsa_sign(
    Mode mode, SignInput<E> input, std::uint64_t modulus_size,
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, Final final_step) {
    std::optional<std::uint64_t> maximum;
    // Read here, as is input.buffer in the capture below, because input is moved into finish_sign
    // at the end. A maximum is set just for the form without a hash, which is how the calculator
    // recognises it.
    if (!input.hash) maximum = input.limit;
    // A factory rather than a calculator: a call makes a fresh object from copies of the captured
    // values, and all of them point at the same buffer.
    auto calculator = [modulus_size, maximum, buffer = input.buffer, session, key]() {
        return std::make_unique<SignLengthCalculator<E>>(modulus_size, maximum, buffer, session,
                                                         key);
    };
    return finish_sign(std::move(mode), std::move(input), std::move(calculator),
                       std::move(final_step));
}

}  // namespace

// Returns the modulus size from the key's memo, or probes the HSM and remembers the answer.
// Successful probes alone are stored, so after a failure the next call asks again. ready_now
// depends on this memo being filled: until then, keys that must be validated take the coroutine
// path.
boost::asio::awaitable<std::expected<std::uint64_t, ValidateKeyError>>
validate_key_for_sign_with_retry(std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    // The reference comes from this frame's key, which is why key is copied into the probe below
    // instead of moved: memo is still written after the await.
    auto& memo = key.memo().signing_output_size;
    // Zero means not known yet. Relaxed ordering is enough because the number stands alone and
    // publishes no other data; two callers racing here may both probe, and each then stores its
    // own answer.
    if (const auto known = memo.load(std::memory_order_relaxed); known != 0) co_return known;
    auto size = co_await probe_modulus_size(std::move(session), key);
    if (size) memo.store(*size, std::memory_order_relaxed);
    co_return size;
}

namespace {
// Learns the size from a PKCS#1 sign-init exchange, which returns the modulus size and makes no
// signature. PSS openings use it too, through validate_key_for_sign_with_retry. It neither reads
// nor writes the memo, so the verified length query gets a fresh answer.
boost::asio::awaitable<std::expected<std::uint64_t, ValidateKeyError>> probe_modulus_size(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    constexpr std::string_view log_target = pkcs_target;
    // The handles are parameters because they belong to the connection that send_for_key picks,
    // and are not known at this point.
    auto build_request1 =
        [](std::uint32_t session_handle,
           std::uint64_t key_handle) -> std::expected<HsmRequest, ValidateKeyError> {
        auto request =
            wire_pkcs::PrivateKeyRsaPkcsSignInit::create_request(session_handle, key_handle);
        if (!request) {
            return std::unexpected(
                ValidateKeyError(CommonProviderError::internal_error(std::move(request.error()))));
        }
        return std::move(*request);
    };
    auto parse_reply1 = [](HsmResponse response) -> std::expected<std::uint64_t, ValidateKeyError> {
        auto size = wire_pkcs::PrivateKeyRsaPkcsSignInit::process_response(std::move(response));
        if (!size) {
            // firmware points into size.error(), so it has to be logged before the error is moved
            // into the conversion below.
            if (const auto* firmware = size.error().embedded<FirmwareError>()) {
                KLOG_ERROR("Rsa pkcs operation received firmware error: {}", firmware->message());
            }
            return std::unexpected(from_response_error<ValidateKeyError>(std::move(size.error())));
        }
        return *size;
    };
    co_return co_await send_for_key<ValidateKeyError, std::uint64_t>(
        std::move(session), std::move(key), std::move(build_request1), std::move(parse_reply1));
}

// The PKCS#1 v1.5 sign request for the chosen connection's session handle.
auto pkcs_sign_request(RequestBytes data, std::uint64_t modulus_size) {
    using E = pkcs::RsaPkcsSignStreamError;
    // The lambda owns data and hands out a view of it, and since it is not mutable the bytes
    // survive a call; building another request for a different handle pair would find them intact.
    // When data is a borrowed RequestBytes, the caller's memory must outlive the lambda.
    return [data = std::move(data), modulus_size](
               std::uint32_t session_handle,
               std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
        auto request = wire_pkcs::PrivateKeyRsaPkcsSign::create_sign_request(
            session_handle, key_handle, data.view(), modulus_size);
        if (!request) return std::unexpected(from_pkcs_sign_request_error<E>(request.error()));
        return std::move(*request);
    };
}

// Used by the coroutine path and the immediate path alike, so a given HSM reply maps to the same
// error on either.
std::expected<Bytes, pkcs::RsaPkcsSignStreamError> parse_pkcs_sign_reply(HsmResponse response) {
    using E = pkcs::RsaPkcsSignStreamError;
    constexpr std::string_view log_target = pkcs_target;
    auto signature = wire_pkcs::PrivateKeyRsaPkcsSign::process_response(std::move(response));
    if (!signature) {
        return std::unexpected(
            from_rsa_response_error<E>(std::move(signature.error()), RsaAnswer::PkcsSign,
                                       "Rsa pkcs sign operation received firmware error: "));
    }
    KLOG_TRACE("Successfully processed Rsa Pkcs sign response from HSM.");
    return std::move(*signature);
}

// Opens a PKCS#1 v1.5 signature: quorum first, then key and modulus size, then the input and the
// final step. An error in any of the opening steps ends it before input is taken. With a digest
// the stream hashes the data and the final step wraps the hash; without one the caller's bytes are
// signed as they are.
template <class Mode>
boost::asio::awaitable<typename Mode::Result> open_rsa_pkcs_sign(
    std::shared_ptr<RirazuSession> rirazu, KeyRef key, std::optional<DigestMechanism> digest,
    OptionalApproval approval, Mode mode) {
    using E = pkcs::RsaPkcsSignStreamError;
    using OE = pkcs::OperationError;
    constexpr std::string_view log_target = pkcs_target;
    // Taken before rirazu is moved into open_sign_quorum; everything after that works through the
    // internal session.
    auto session = rirazu->internal();
    auto quorum = co_await open_sign_quorum<OE>(
        std::move(rirazu), std::move(approval), [](ApproveQuorumTokenError error) {
            return OE(OE::Variant::InternalError, std::move(error));
        });
    if (!quorum) co_return std::unexpected(std::move(quorum.error()));
    auto hsm_key = hsm_key_of<OE>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    auto modulus =
        co_await checked_modulus_size<OE>(session, *hsm_key, validate_key_for_sign_with_retry);
    if (!modulus) co_return std::unexpected(std::move(modulus.error()));
    KLOG_TRACE("Successfully retrieved the modulus size for sign operation.");
    const std::uint64_t modulus_size = *modulus;
    // PKCS#1 v1.5 padding takes at least 11 bytes. The test also guards the unsigned subtraction
    // below: with a modulus size of 10, 10 - 11 would wrap to a huge input limit.
    if (!digest && modulus_size < 11) {
        co_return std::unexpected(OE(OE::Variant::InternalError, modulus_too_small(modulus_size)));
    }
    // Without a digest a 256-byte modulus leaves room for 245 bytes of input. With a digest the
    // data may be of any length, because the hash is what gets signed, and finish_rsa_sign does
    // not pass the limit on to the calculator.
    auto input = make_input<E>(digest, digest ? modulus_size : modulus_size - 11);
    // Captures copies, because a streamed signature can reach its final step long after this
    // coroutine has returned. The lambda is itself a coroutine whose captures live in the closure,
    // so whoever calls it must keep the closure alive until the awaited result is there.
    auto final_step = [session, key = *hsm_key, digest, modulus_size, quorum = *quorum](
                          Bytes data) -> boost::asio::awaitable<std::expected<Bytes, E>> {
        if (digest) {
            // Here data holds the finished hash. PKCS#1 v1.5 signs a DER DigestInfo that names the
            // algorithm, so a 32-byte SHA-256 hash grows by a 19-byte prefix to 51 bytes.
            auto info = openssl_sys_binding::pkcs1_v15_encoding::DigestDataToDerEncoding::
                from_digest_data_to_der_encoding(std::move(data), *digest);
            if (!info)
                co_return std::unexpected(
                    E(CommonProviderError::internal_error(std::move(info.error()))));
            data = std::move(info->der);
            // The length is checked after wrapping, since the DER form is what gets sent. An
            // encoding longer than the modulus ends in DataLenRange without a request.
            if (data.size() > modulus_size) {
                co_return std::unexpected(
                    E(CommonDataError(CommonDataError::Variant::DataLenRange)));
            }
        }
        // The bytes move into the request builder, which keeps them alive while the send is
        // suspended.
        auto signature = co_await send_for_key<E, Bytes>(
            session, key, pkcs_sign_request(RequestBytes(std::move(data)), modulus_size),
            &parse_pkcs_sign_reply);
        co_return co_await finish_signature(std::move(signature), quorum);
    };
    co_return co_await finish_rsa_sign(std::move(mode), std::move(input), modulus_size, session,
                                       *hsm_key, std::move(final_step));
}

// The PSS sign request for the chosen connection's session handle.
auto pss_sign_request(RequestBytes digest_bytes, DigestMechanism digest, std::size_t salt_length,
                      std::uint64_t modulus_size) {
    using E = pss::RsaPkcsPssSignStreamError;
    // Like the PKCS#1 builder, this keeps the bytes in the lambda and takes the handles of the
    // chosen connection when called.
    return [data = std::move(digest_bytes), digest, salt_length, modulus_size](
               std::uint32_t session_handle,
               std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
        auto request = wire_pss::PrivateKeyRsaPkcsPssSign::create_request(
            session_handle, key_handle, data.view(), digest, salt_length, modulus_size);
        if (!request) {
            constexpr std::string_view log_target = pss_target;
            using V = wire_pss::CreatePrivateKeyRsaPkcsPssSignRequestError::Variant;
            // Sorts the refusals by whose input caused them: the salt length, the data length and
            // the key size each get their own error, and whatever remains is reported as an
            // internal provider error.
            switch (request.error().variant()) {
                case V::SaltLengthTooLarge:
                    // The refused salt length travels in the error as a number field, so the
                    // caller can see which value was rejected.
                    return std::unexpected(E(E::Variant::InvalidSaltLength,
                                             {kestrion_core::number_field(salt_length)}));
                case V::DataBufferTooLarge:
                    KLOG_ERROR("{}", request.error().message());
                    return std::unexpected(
                        E(CommonDataError(CommonDataError::Variant::DataLenRange)));
                case V::ModulusSizeTooLarge:
                    KLOG_ERROR("{}", request.error().message());
                    return std::unexpected(
                        E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeySizeRange)));
                default:
                    return std::unexpected(
                        E(CommonProviderError::internal_error(std::move(request.error()))));
            }
        }
        return std::move(*request);
    };
}

std::expected<Bytes, pss::RsaPkcsPssSignStreamError> parse_pss_sign_reply(HsmResponse response) {
    constexpr std::string_view log_target = pss_target;
    auto signature = wire_pss::PrivateKeyRsaPkcsPssSign::process_response(std::move(response));
    if (!signature) {
        return std::unexpected(from_rsa_response_error<pss::RsaPkcsPssSignStreamError>(
            std::move(signature.error()), RsaAnswer::PssSign,
            "Rsa Pkcs Pss operation failed on the HSM. Error: "));
    }
    KLOG_TRACE("Successfully processed Rsa Pkcs Pss sign response from HSM.");
    return std::move(*signature);
}

// PSS counterpart of open_rsa_pkcs_sign, with the same order of steps. with_digest says whether
// the stream hashes the data; when it is false, the input must already be a digest made with hash.
// The mechanism is needed either way, because the PSS request names it.
template <class Mode>
boost::asio::awaitable<typename Mode::Result> open_rsa_pkcs_pss_sign(
    std::shared_ptr<RirazuSession> rirazu, KeyRef key, std::size_t salt_length, HashAlgorithm hash,
    OptionalApproval approval, bool with_digest, Mode mode) {
    using E = pss::RsaPkcsPssSignStreamError;
    using OE = pss::OperationError;
    constexpr std::string_view log_target = pss_target;
    auto session = rirazu->internal();
    auto quorum = co_await open_sign_quorum<OE>(
        std::move(rirazu), std::move(approval), [](ApproveQuorumTokenError error) {
            return OE(CommonProviderError::internal_error(std::move(error)));
        });
    if (!quorum) co_return std::unexpected(std::move(quorum.error()));
    auto hsm_key = hsm_key_of<OE>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    auto modulus =
        co_await checked_modulus_size<OE>(session, *hsm_key, validate_key_for_sign_with_retry);
    if (!modulus) co_return std::unexpected(std::move(modulus.error()));
    const std::uint64_t modulus_size = *modulus;
    const DigestMechanism digest = digest_of(hash);
    const std::size_t expected_digest = kestrion_core::session::digest::digest_length(digest);
    // With no hashing in the stream the limit is the digest length itself, for example 32 bytes
    // for SHA-256, so the length query can refuse longer input early.
    auto input = make_input<E>(with_digest ? std::optional(digest) : std::nullopt, expected_digest);
    auto final_step = [session, key = *hsm_key, digest, expected_digest, salt_length, modulus_size,
                       quorum =
                           *quorum](Bytes data) -> boost::asio::awaitable<std::expected<Bytes, E>> {
        // The limit above bounds the input from one side; this also catches input that is too
        // short. For SHA-256, 31 bytes end in DataLenRange and no request is sent. A hash made by
        // the stream has the right length already.
        if (data.size() != expected_digest) {
            co_return std::unexpected(E(CommonDataError(CommonDataError::Variant::DataLenRange)));
        }
        auto signature = co_await send_for_key<E, Bytes>(
            session, key,
            pss_sign_request(RequestBytes(std::move(data)), digest, salt_length, modulus_size),
            &parse_pss_sign_reply);
        co_return co_await finish_signature(std::move(signature), quorum);
    };
    (void)log_target;
    co_return co_await finish_rsa_sign(std::move(mode), std::move(input), modulus_size, session,
                                       *hsm_key, std::move(final_step));
}

}  // namespace

// Without a digest, the streamed bytes are buffered and signed without a DigestInfo wrapper.
Pending<SignStreams<pkcs::RsaPkcsSignStreamError>, pkcs::OperationError> rsa_pkcs_sign(
    std::shared_ptr<RirazuSession> session, KeyRef key, std::optional<DigestMechanism> digest,
    OptionalApproval approval) {
    using E = pkcs::RsaPkcsSignStreamError;
    return open_rsa_pkcs_sign(std::move(session), std::move(key), digest, std::move(approval),
                              Streamed<E, pkcs::OperationError, Bytes>{});
}

// One-shot form with neither digest nor approval: data is signed as given, so a caller who wants a
// standard hash signature passes the complete DigestInfo encoding.
Pending<Bytes, SignOnceError> rsa_pkcs_sign_once(std::shared_ptr<RirazuSession> session, KeyRef key,
                                                 Bytes data) {
    using E = pkcs::RsaPkcsSignStreamError;
    return open_rsa_pkcs_sign(std::move(session), std::move(key), std::nullopt, std::nullopt,
                              SignedOnce<E, Bytes>{std::move(data)});
}

namespace {
// What the opening of an RSA *_sign_once would find without sending anything: a persistent key
// whose modulus size (when keys are checked) is known, and connections to HSMs holding it
// readable at once (into `healthy`). Nothing when the calling thread cannot go on by itself;
// `fits` tells whether the input fits the modulus.
struct ReadyNow {
    // Borrowed from the caller's KeyRef, so it is valid just as long as that reference is neither
    // moved nor released.
    const HsmKey* key = nullptr;
    std::uint64_t modulus_size = 0;
    std::uint64_t handle = 0;
};
// Runs its checks from cheap to costly, and an empty result means "take the ordinary path", not an
// error. That path repeats the checks and reports the real reason, such as a missing key or input
// that is too long.
template <class Fits>
std::optional<ReadyNow> ready_now(const std::shared_ptr<RirazuSessionInternal>& session,
                                  const KeyRef& key, Fits fits,
                                  std::vector<ConnectionPtr>& healthy) {
    ReadyNow ready;
    ready.key = key ? key->as<HsmKey>() : nullptr;
    auto cluster = session->provider_connection_arc();
    if (ready.key == nullptr || !cluster) return std::nullopt;
    // The memo still holds 0 if no opening has validated this key, so fits must reject 0. The
    // first signature with such a key therefore goes through the coroutine, which fills the memo,
    // and later ones can be made at once. When keys are not validated at init, the assumed
    // constant stands in.
    ready.modulus_size = (*cluster)->validate_key_at_init()
                             ? ready.key->memo().signing_output_size.load(std::memory_order_relaxed)
                             : kUncheckedModulusSize;
    if (!fits(ready.modulus_size)) return std::nullopt;
    // Has to come before the handle lookup, which searches the connections gathered here.
    if (!(*cluster)->get_hsm_connections_now_into(healthy)) return std::nullopt;
    auto handle = key_management::get_hsm_handle_now(**cluster, healthy, *ready.key);
    if (!handle) return std::nullopt;
    ready.handle = *handle;
    return ready;
}

// The first comparison keeps the unsigned subtraction from wrapping, and also rejects the memo's 0
// for "unknown". With a modulus size of 256, a length of 245 fits and 246 does not.
bool pkcs_fits(std::size_t length, std::uint64_t modulus_size) {
    return modulus_size >= 11 && length <= modulus_size - 11;
}

// PKCS#1 v1.5 over `data` on the calling thread; `once` is the whole ordinary path.
template <class Once>
kestrion_core::session::sign_once::SignNow pkcs_sign_now(
    const std::shared_ptr<RirazuSessionInternal>& session, const KeyRef& key,
    std::span<const std::uint8_t> data, Once once) {
    using E = pkcs::RsaPkcsSignStreamError;
    // Declared here rather than inside ready_now because the send below still uses the
    // connections.
    SteadyConnections healthy;
    auto ready = ready_now(
        session, key,
        [&](std::uint64_t modulus_size) { return pkcs_fits(data.size(), modulus_size); },
        healthy.list());
    // once() may move the key and data out of the caller's variables, so neither may be read after
    // it has run. SignNow then carries no finished result, just the pending coroutine.
    if (!ready) return kestrion_core::session::sign_once::SignNow{std::nullopt, once()};
    auto quorum = SignQuorum::remembered(session);
    auto sent = send_with_handle_now<E, Bytes>(
        session, *ready->key, healthy.list(), ready->handle,
        pkcs_sign_request(RequestBytes::borrowed(data), ready->modulus_size),
        &parse_pkcs_sign_reply);
    // Receives once as well, so it can still turn to the ordinary path after the send. For that
    // reason the send must be done with key and data before this point.
    return finish_sign_now<kestrion_core::session::sign_once::SignNow>(
        std::move(sent), std::move(quorum), session, once,
        [](Bytes signature) { return signature; });
}

// RSA-PSS over a digest of `hash` on the calling thread; `once` is the whole ordinary path.
template <class Once>
kestrion_core::session::sign_once::SignNow pss_sign_now(
    const std::shared_ptr<RirazuSessionInternal>& session, const KeyRef& key,
    std::size_t salt_length, HashAlgorithm hash, std::span<const std::uint8_t> digest, Once once) {
    using E = pss::RsaPkcsPssSignStreamError;
    const DigestMechanism mechanism = digest_of(hash);
    // A digest of the wrong length is not refused here. It makes fits fail, and the ordinary path
    // then returns DataLenRange from its final step.
    const bool whole = digest.size() == kestrion_core::session::digest::digest_length(mechanism);
    SteadyConnections healthy;
    auto ready = ready_now(
        session, key, [&](std::uint64_t modulus_size) { return whole && modulus_size != 0; },
        healthy.list());
    if (!ready) return kestrion_core::session::sign_once::SignNow{std::nullopt, once()};
    auto quorum = SignQuorum::remembered(session);
    auto sent =
        send_with_handle_now<E, Bytes>(session, *ready->key, healthy.list(), ready->handle,
                                       pss_sign_request(RequestBytes::borrowed(digest), mechanism,
                                                        salt_length, ready->modulus_size),
                                       &parse_pss_sign_reply);
    return finish_sign_now<kestrion_core::session::sign_once::SignNow>(
        std::move(sent), std::move(quorum), session, once,
        [](Bytes signature) { return signature; });
}

}  // namespace

kestrion_core::session::sign_once::SignNow rsa_pkcs_sign_now(std::shared_ptr<RirazuSession> rirazu,
                                                             KeyRef key, Bytes data) {
    // Fetched up front because the fallback lambda moves rirazu away.
    auto session = rirazu->internal();
    // The lambda captures this function's parameters by reference and moves out of them, so it may
    // run at most once and must not be kept beyond this call. The coroutine it starts owns the
    // moved values.
    return pkcs_sign_now(session, key, data, [&] {
        return rsa_pkcs_sign_once(std::move(rirazu), std::move(key), std::move(data));
    });
}

kestrion_core::session::sign_once::SignNow rsa_pkcs_pss_sign_now(
    std::shared_ptr<RirazuSession> rirazu, KeyRef key, std::size_t salt_length, HashAlgorithm hash,
    Bytes digest) {
    // Same ownership rules as in rsa_pkcs_sign_now: session comes first, and the fallback may
    // consume the parameters a single time.
    auto session = rirazu->internal();
    return pss_sign_now(session, key, salt_length, hash, digest, [&] {
        return rsa_pkcs_pss_sign_once(std::move(rirazu), std::move(key), salt_length, hash,
                                      std::move(digest));
    });
}

}  // namespace provider_orvo::session::rsa

namespace provider_orvo::session::sign_into {
namespace {
// A signature made at once is copied into `out` and its buffer (the reply's) serves the thread's
// next request.
SignedInto into_out(kestrion_core::session::sign_once::SignNow now, std::span<std::uint8_t> out) {
    // Takes the short way just for a finished, successful signature that fits. A pending one, an
    // error, or a signature larger than out goes to SignedInto::from. A 256-byte signature in a
    // 300-byte out fills the first 256 bytes and reports 256; the other 44 stay untouched.
    if (!now.rest && now.done && *now.done && (*now.done)->size() <= out.size()) {
        Bytes& made = **now.done;
        std::copy(made.begin(), made.end(), out.begin());
        SignedInto into;
        // The size is recorded before the buffer is given away, because made is moved from in the
        // next step.
        into.done.emplace(made.size());
        orvo_marshaling::common::request_buffers::give(std::move(made));
        return into;
    }
    return SignedInto::from(std::move(now), out);
}
}  // namespace

// RSA signatures are read out of the reply (keeping its buffer) and copied into `out`.
SignedInto rsa_pkcs_sign_into(std::shared_ptr<RirazuSession> rirazu,
                              kestrion_core::objects::KeyRef key,
                              std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
    auto session = rirazu->internal();
    // The input is copied into an owned Bytes inside the fallback alone: the coroutine may run
    // after the caller's span is gone, while the immediate path reads the span directly and needs
    // no copy.
    return into_out(rsa::pkcs_sign_now(session, key, data,
                                       [&] {
                                           return rsa::rsa_pkcs_sign_once(
                                               std::move(rirazu), std::move(key),
                                               Bytes(data.begin(), data.end()));
                                       }),
                    out);
}

// As with the PKCS#1 variant, digest is read in place when the signature is made at once and
// copied when the coroutine takes over. out is handed on to SignedInto::from for a pending result,
// so the caller should keep it valid until that completes.
SignedInto rsa_pkcs_pss_sign_into(std::shared_ptr<RirazuSession> rirazu,
                                  kestrion_core::objects::KeyRef key, std::size_t salt_length,
                                  kestrion_core::HashAlgorithm hash,
                                  std::span<const std::uint8_t> digest,
                                  std::span<std::uint8_t> out) {
    auto session = rirazu->internal();
    return into_out(rsa::pss_sign_now(session, key, salt_length, hash, digest,
                                      [&] {
                                          return rsa::rsa_pkcs_pss_sign_once(
                                              std::move(rirazu), std::move(key), salt_length, hash,
                                              Bytes(digest.begin(), digest.end()));
                                      }),
                    out);
}

}  // namespace provider_orvo::session::sign_into

namespace provider_orvo::session::rsa {

// with_digest chooses between streaming the message, which is hashed here, and streaming a digest
// the caller has already computed with hash.
Pending<SignStreams<pss::RsaPkcsPssSignStreamError>, pss::OperationError> rsa_pkcs_pss_sign(
    std::shared_ptr<RirazuSession> session, KeyRef key, std::size_t salt_length, HashAlgorithm hash,
    OptionalApproval approval, bool with_digest) {
    using E = pss::RsaPkcsPssSignStreamError;
    return open_rsa_pkcs_pss_sign(std::move(session), std::move(key), salt_length, hash,
                                  std::move(approval), with_digest,
                                  Streamed<E, pss::OperationError, Bytes>{});
}

// digest must be exactly as long as the output of hash; the length is checked in the final step,
// after the quorum and key steps, so an error from those is reported first.
Pending<Bytes, SignOnceError> rsa_pkcs_pss_sign_once(std::shared_ptr<RirazuSession> session,
                                                     KeyRef key, std::size_t salt_length,
                                                     HashAlgorithm hash, Bytes digest) {
    using E = pss::RsaPkcsPssSignStreamError;
    return open_rsa_pkcs_pss_sign(std::move(session), std::move(key), salt_length, hash,
                                  std::nullopt, false, SignedOnce<E, Bytes>{std::move(digest)});
}

}  // namespace provider_orvo::session::rsa
