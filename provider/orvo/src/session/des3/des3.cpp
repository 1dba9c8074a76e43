// Triple-DES ECB and CBC contexts. Every request is one attempt on an HSM holding the key; when
// the cluster allows key reuse and the HSM answers that the key has served too many records,
// the key is mitigated on that HSM and the same request sent again, a bounded number of times.
// Throttled and lost attempts are retried under the session's retry policy.
#include <provider_orvo/session/des3/des3_contexts.hpp>

#include "../block_cipher_context.hpp"
#include "../operation_family.hpp"

#include <orvo_marshaling/des3_encrypt_decrypt/des3.hpp>
#include <provider_orvo/object/key/hsm_key.hpp>
#include <provider_orvo/session/validate_key_for_encrypt_decrypt.hpp>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace provider_orvo::session::des3 {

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
namespace wire = orvo_marshaling::des3_encrypt_decrypt;
namespace aes_wire = orvo_marshaling::aes_encrypt_decrypt;
using object::key::OperationTrackerError;
using FV = of::FirmwareVariant;
using of::Outcome;

// Log target shared by the helpers that serve both modes. Each function here that logs declares a
// local log_target, which the KLOG macros pick up by that name, so a new function or lambda that
// logs needs one too.
constexpr std::string_view util_target =
    "kestrion_provider::orvo::session::des3_encrypt_decrypt_util";
// Wait between mitigating a key and sending the request again. It also runs after the last
// permitted send, just before the attempt gives up.
constexpr std::chrono::milliseconds kMitigationPause{50};

// The four tables differ in BadArguments (CBC only), TooManyRecords (encryption only) and
// InvalidInputData (decryption only).
constexpr of::ErrorRow kCommon[] = {
    {FV::FunctionFailed, Outcome::FunctionFailed},
    {FV::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FV::DeviceFailure, Outcome::DeviceError},
    {FV::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FV::InvalidKey, Outcome::KeyHandleInvalid},
    {FV::KeyNotFound, Outcome::KeyHandleInvalid},
    {FV::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
};
// Builds a full table at compile time by placing the seven common rows first and the extra rows
// behind them, so with<2> yields nine rows and with<1> eight. Callers spell out N because it
// cannot be deduced from a nested braced list.
template <std::size_t N>
constexpr std::array<of::ErrorRow, std::size(kCommon) + N> with(std::array<of::ErrorRow, N> extra) {
    std::array<of::ErrorRow, std::size(kCommon) + N> out{};
    std::copy(std::begin(kCommon), std::end(kCommon), out.begin());
    std::copy(extra.begin(), extra.end(), out.begin() + std::size(kCommon));
    return out;
}
// The TooManyRecords row takes effect only when key reuse is off. With key reuse on, attempt()
// intercepts that answer and mitigates the key before this table is consulted.
constexpr auto kCbcEncrypt = with<2>(
    {{{FV::BadArguments, Outcome::ArgumentsBad}, {FV::TooManyRecords, Outcome::KeyExhausted}}});
constexpr auto kCbcDecrypt = with<2>(
    {{{FV::BadArguments, Outcome::ArgumentsBad}, {FV::InvalidInputData, Outcome::DataInvalid}}});
constexpr auto kEcbEncrypt = with<1>({{{FV::TooManyRecords, Outcome::KeyExhausted, false}}});
constexpr auto kEcbDecrypt = with<1>({{{FV::InvalidInputData, Outcome::DataInvalid}}});

// Suspends the calling coroutine without blocking its thread. The timer lives in the coroutine
// frame, so it outlasts the wait, and use_awaitable turns a failed or cancelled wait into an
// exception.
boost::asio::awaitable<void> pause(std::chrono::nanoseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Translates a refusal by the operation tracker, as opposed to an error from the HSM request
// itself. Mitigation in progress becomes an internal error and is not logged here. The rest are
// logged, with an unavailable key reported as an invalid handle and anything else as a
// disconnected device.
template <class E>
E from_tracker_error(OperationTrackerError error) {
    constexpr std::string_view log_target = util_target;
    using V = OperationTrackerError::Variant;
    if (error.variant() == V::MitigationInProgress)
        return E(CommonProviderError::internal_error(std::move(error)));
    KLOG_ERROR("{}", error.message());
    if (error.variant() == V::KeyUnavailable)
        return E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyHandleInvalid));
    return E(CommonDeviceError(CommonDeviceError::Variant::Disconnected));
}

// An attempt's failure and whether the cluster retry may try again.
template <class E>
struct Failure {
    E error;
    // Empty means the failure is final: with_cluster_retry() returns the error at once without
    // asking the retry policy.
    std::optional<RetryReason> reason;
};

// One attempt: an HSM holding the key, its session handle, the request built once, then the
// send loop that mitigates the key while the HSM demands it.
template <class E, class Build, class Parse>
boost::asio::awaitable<std::expected<Bytes, Failure<E>>> attempt(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, std::uint64_t key_handle,
    bool key_reuse, bool encrypt, Build build, Parse parse, of::ErrorTable table) {
    constexpr std::string_view log_target = util_target;
    using Result = std::expected<Bytes, Failure<E>>;
    // Wraps an error with no retry reason. It serves failures before any response exists, tracker
    // refusals and failed mitigation, so none of these is repeated by with_cluster_retry().
    auto none = [](E error) { return Result(std::unexpect, Failure<E>{std::move(error), {}}); };
    // Awaited values are named throughout: GCC 12 may destroy a temporary of a co_await
    // expression twice (here: copies of the key and lambdas holding it).
    auto choosing = session->get_hsm_connection_for_key(key);
    // The HSM is chosen once per attempt and kept for every send in the loop. The session handle
    // comes from this connection and is built into the request, and mitigation must reach the same
    // HSM that demanded it.
    auto chosen = co_await std::move(choosing);
    if (!chosen)
        co_return none(errors::from_get_hsm_connection_error<E>(std::move(chosen.error())));
    ConnectionPtr connection = std::move(*chosen);
    auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!session_handle)
        co_return none(errors::map_common_errors<E>(std::move(session_handle.error())));
    auto built = build(*session_handle);
    if (!built) co_return none(std::move(built.error()));
    // Kept const and copied for each send, because sending consumes the request and a mitigated
    // key needs an identical one again.
    const HsmRequest request = std::move(*built);
    const char* direction = encrypt ? "encryption" : "decryption";
    // The loop has no condition of its own. It ends through a co_return, and only a TooManyRecords
    // answer with key reuse on reaches the next round.
    for (unsigned i = 0;; ++i) {
        // Tested before sending, so exactly kMitigationSends requests can go out. If the limit
        // were 3, sends would happen at i = 0, 1 and 2, and i = 3 would end here. The result is
        // DataLenRange with no retry reason, so the cluster retry does not start another series.
        if (i == kMitigationSends) {
            KLOG_ERROR("{} failed with TooManyRecords for key with hsm handle: {}.",
                       encrypt ? "Encryption" : "Decryption", key_handle);
            co_return none(E(CommonDataError(CommonDataError::Variant::DataLenRange)));
        }
        // Owns its connection and its own copy of the request, so it does not depend on locals of
        // this frame. It is mutable because the copy is moved out, which makes each instance good
        // for one call.
        auto send_once = [connection, copy = request]() mutable {
            return connection->send_to_cryptographic_e2e_no_retry(std::move(copy));
        };
        auto sending = object::key::do_des3_operation_under_crypto_operation_tracking(
            key, session->key_mitigation(), std::move(send_once));
        auto sent = co_await std::move(sending);
        // The result has two layers. The outer one says whether the tracker let the operation run,
        // and the inner one, read below, is what the send itself returned.
        if (!sent) co_return none(from_tracker_error<E>(std::move(sent.error())));
        // Must be computed here, while the response is intact: both branches below move out of it.
        // The value is used for send errors and also for responses that arrive but parse to a
        // firmware error.
        const std::optional<RetryReason> reason = should_retry(*sent);
        KLOG_TRACE("Received DES3 {} response from the HSM", direction);
        bool demanded = false;
        if (!*sent) {
            // Null when the send failed for a reason other than a firmware error, hence the check
            // before it is dereferenced.
            const FirmwareError* firmware = sent->error().firmware_error();
            if (key_reuse && firmware && firmware->variant() == FV::TooManyRecords) {
                KLOG_TRACE("Server responded with TooManyRecords. Retrying with counter at {}", i);
                // TooManyRecords can surface in two places, as a send error or as the parsed
                // content of a response. Both set this flag and share the mitigation step at the
                // end of the loop body.
                demanded = true;
            } else {
                // Metrics are updated before the return statement moves the error out. Swapping
                // the two would hand over an emptied error.
                co_await update_connection_metrics_from_kestrion_inner_error(sent->error(),
                                                                             connection);
                co_return Result(
                    std::unexpect,
                    Failure<E>{errors::map_common_errors<E>(std::move(sent->error())), reason});
            }
        } else {
            KLOG_TRACE("Processing DES3 {} response", direction);
            auto output = parse(std::move(**sent));
            if (output) {
                KLOG_DEBUG("DES3 {} length: {}",
                           encrypt ? "encryption cipher text" : "decryption plain text",
                           output->size());
                Result done(std::move(*output));
                co_return done;
            }
            if (key_reuse && output.error().variant() == FV::TooManyRecords) {
                KLOG_TRACE("{} failed with TooManyRecords. Retry count {}",
                           encrypt ? "Encrypt" : "Decrypt", i);
                demanded = true;
            } else {
                // Turns the firmware error into the caller's error type through the table of the
                // current mode and direction. The retry reason taken from the response travels
                // with it, so a retryable answer can still be tried again.
                E error = of::map_firmware_error<E>(table, std::move(output.error()), log_target);
                co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
                co_return Result(std::unexpect, Failure<E>{std::move(error), reason});
            }
        }
        if (demanded) {
            // The HSM connection is held weakly and may have gone away while the request was in
            // flight. Without it the key cannot be mitigated, so the attempt ends as disconnected,
            // with no retry.
            auto hsm = connection->weak_hsm_connection().lock();
            if (!hsm)
                co_return none(E(CommonDeviceError(CommonDeviceError::Variant::Disconnected)));
            auto mitigating =
                HsmKey::initiate_key_mitigation(key, session->key_mitigation(), std::move(hsm));
            auto mitigated = co_await std::move(mitigating);
            if (!mitigated)
                co_return none(
                    E(CommonProviderError::internal_error(std::move(mitigated.error()))));
            // Reached only after mitigation succeeded. The next round then sends the same request
            // with i one higher.
            co_await pause(kMitigationPause);
        }
    }
}

// Attempts until one succeeds, fails for a reason no retry helps, or the session's retry policy
// says stop.
template <class E, class Attempt>
boost::asio::awaitable<std::expected<Bytes, E>> with_cluster_retry(
    std::shared_ptr<RirazuSessionInternal> session, Attempt run_attempt) {
    constexpr std::string_view log_target = util_target;
    // Number of the attempt now running, starting at 1, and the input from which the policy
    // calculates the wait.
    std::uint8_t counter = 1;
    for (;;) {
        // Each call starts a whole new attempt: it chooses a connection again, fetches a session
        // handle, rebuilds the request and restarts the mitigation count at zero.
        auto result = co_await run_attempt();
        if (result) {
            std::expected<Bytes, E> done(std::move(*result));
            co_return done;
        }
        Failure<E> failure = std::move(result.error());
        if (!failure.reason) co_return std::unexpected(std::move(failure.error));
        const auto* retry = session->retry_strategy();
        if (retry == nullptr) {
            KLOG_TRACE("No retries configured");
            co_return std::unexpected(std::move(failure.error));
        }
        KLOG_TRACE("Calculating duration to wait before retry");
        // An empty duration is the policy's way of saying that no further attempt is allowed. The
        // last error is then returned unchanged.
        auto wait = retry->calculate_duration(counter);
        if (!wait) {
            KLOG_TRACE("Retries exhausted");
            co_return std::unexpected(std::move(failure.error));
        }
        KLOG_WARN("Request failed due to {}. Waiting {}ms for retry",
                  *failure.reason == RetryReason::Throttled ? "Throttled" : "ConnectionError",
                  std::chrono::duration_cast<std::chrono::milliseconds>(*wait).count());
        co_await pause(*wait);
        // Hard limit whatever the policy says. 255 is the largest std::uint8_t, so another
        // increment would wrap to 0 and the count would start over. Since the counter begins at 1,
        // run_attempt runs at most 255 times.
        if (counter == 255) {
            KLOG_WARN("Max retry #{} reached. Will not retry further", counter);
            co_return std::unexpected(std::move(failure.error));
        }
        ++counter;
    }
}

// What one context sends with: the key, its handle and the cluster's key-reuse setting, all
// fixed at opening.
struct Target {
    // Shared ownership keeps the session alive for as long as a chunk is being sent or waiting to
    // be retried.
    std::shared_ptr<RirazuSessionInternal> session;
    HsmKey key;
    std::uint64_t handle = 0;
    bool key_reuse = false;
};

// Logs a request builder's error and converts it. A length that does not fit the request is the
// caller's fault and becomes DataLenRange, while everything else is an internal error. attempt()
// returns either one without a retry reason.
template <class E, class B>
E from_cbc_builder(B error, bool too_long, std::string_view name) {
    constexpr std::string_view log_target = "kestrion_provider::orvo::session::des3_cbc::error";
    KLOG_ERROR("Received {} error. Error: {}", name, error.debug());
    if (too_long) return E(CommonDataError(CommonDataError::Variant::DataLenRange));
    return E(CommonProviderError::internal_error(std::move(error)));
}

// Sends one CBC chunk. It supplies the mode's request builder, response parser and error table,
// and leaves mitigation to attempt() and repetition to with_cluster_retry(). iv_bytes is the chain
// value for this chunk: the opening IV or whatever the context passes later.
boost::asio::awaitable<std::expected<Bytes, cbc_errors::StreamError>> cbc_chunk(Target t,
                                                                                bool encrypt,
                                                                                Bytes chunk,
                                                                                Bytes iv_bytes) {
    using E = cbc_errors::StreamError;
    wire::Des3Iv iv{};
    // Bounded by the smaller of the two sizes, so it neither reads past the input nor writes past
    // the array. Bytes the input does not supply stay zero, and surplus ones are ignored.
    std::copy_n(iv_bytes.begin(), std::min(iv_bytes.size(), iv.size()), iv.begin());
    // Holds the chunk by value and only reads it, because each cluster retry builds the request
    // anew for the session handle of the HSM chosen that time.
    auto build = [t, encrypt, iv, chunk = std::move(chunk)](
                     std::uint32_t session_handle) -> std::expected<HsmRequest, E> {
        constexpr std::string_view log_target =
            "kestrion_provider::orvo::session::des3_cbc::encryption";
        if (encrypt) {
            auto request = wire::des3_cbc::create_encrypt_des3_cbc_request(
                t.handle, session_handle, iv, chunk, chunk.size(), t.key_reuse);
            if (!request)
                return std::unexpected(from_cbc_builder<E>(
                    request.error(),
                    request.error().variant() == wire::des3_cbc::CreateEncryptDes3CbcRequestError::
                                                     Variant::LengthTypeConversion,
                    "CreateEncryptDes3CbcRequestError"));
            KLOG_TRACE("Created DES3-CBC encryption request");
            return std::move(*request);
        }
        auto request = wire::des3_cbc::create_decrypt_des3_cbc_request(t.handle, session_handle, iv,
                                                                       chunk, t.key_reuse);
        if (!request)
            return std::unexpected(from_cbc_builder<E>(
                request.error(),
                request.error().variant() ==
                    wire::des3_cbc::CreateDecryptDes3CbcRequestError::Variant::LengthTypeConversion,
                "CreateDecryptDes3CbcRequestError"));
        return std::move(*request);
    };
    // Both branches must yield the same type, an expected holding either the output bytes or a
    // firmware error, since attempt() inspects the error for TooManyRecords. Encryption replies
    // use the same parser as in ecb_chunk(), but decryption replies use a different one.
    auto parse = [encrypt](HsmResponse response) {
        return encrypt ? aes_wire::aes_ecb::process_ecb_encrypt_response(std::move(response))
                       : aes_wire::aes_cbc::process_cbc_decrypt_response(std::move(response));
    };
    const of::ErrorTable table =
        encrypt ? of::ErrorTable(kCbcEncrypt) : of::ErrorTable(kCbcDecrypt);
    // Captures everything by value, and attempt() takes its arguments by value too, so each retry
    // works on fresh copies that the previous attempt cannot have moved from.
    auto one_attempt = [=]() {
        return attempt<E>(t.session, t.key, t.handle, t.key_reuse, encrypt, build, parse, table);
    };
    auto sending = with_cluster_retry<E>(t.session, std::move(one_attempt));
    co_return co_await std::move(sending);
}

// The ECB counterpart of cbc_chunk(). There is no IV, builder errors go through the shared
// from_builder_error() with type conversion flagged as the special case, and the error tables have
// no BadArguments row.
boost::asio::awaitable<std::expected<Bytes, ecb_errors::StreamError>> ecb_chunk(Target t,
                                                                                bool encrypt,
                                                                                Bytes chunk) {
    using E = ecb_errors::StreamError;
    auto build = [t, encrypt, chunk = std::move(chunk)](
                     std::uint32_t session_handle) -> std::expected<HsmRequest, E> {
        constexpr std::string_view log_target =
            "kestrion_provider::orvo::session::des3_ecb::encryption";
        if (encrypt) {
            auto request = wire::des3_ecb::create_encrypt_des3_ecb_request(t.handle, session_handle,
                                                                           chunk, t.key_reuse);
            if (!request)
                return std::unexpected(of::from_builder_error<E>(
                    request.error(),
                    request.error().variant() ==
                        wire::des3_ecb::CreateEncryptDes3EcbRequestError::Variant::TypeConversion));
            KLOG_TRACE("Created DES3-ECB encryption request");
            return std::move(*request);
        }
        auto request = wire::des3_ecb::create_decrypt_des3_ecb_request(t.handle, session_handle,
                                                                       chunk, t.key_reuse);
        if (!request)
            return std::unexpected(of::from_builder_error<E>(
                request.error(),
                request.error().variant() ==
                    wire::des3_ecb::CreateDecryptDes3EcbRequestError::Variant::TypeConversion));
        return std::move(*request);
    };
    // As in cbc_chunk(), the parser follows the direction, but ECB decryption replies go through
    // the DES3 parser.
    auto parse = [encrypt](HsmResponse response) {
        return encrypt ? aes_wire::aes_ecb::process_ecb_encrypt_response(std::move(response))
                       : wire::common::process_des3_response(std::move(response));
    };
    const of::ErrorTable table =
        encrypt ? of::ErrorTable(kEcbEncrypt) : of::ErrorTable(kEcbDecrypt);
    auto one_attempt = [=]() {
        return attempt<E>(t.session, t.key, t.handle, t.key_reuse, encrypt, build, parse, table);
    };
    auto sending = with_cluster_retry<E>(t.session, std::move(one_attempt));
    co_return co_await std::move(sending);
}

// The cluster's key-reuse setting, read once at opening.
bool key_reuse_of(const RirazuSessionInternal& session) {
    // Without a cluster the setting counts as off, so TooManyRecords is then reported through the
    // error table instead of triggering mitigation.
    auto cluster = session.provider_connection_arc();
    return cluster && (*cluster)->triple_des_key_reuse();
}

// The direction's key check, under the key's operation tracking.
auto des3_probe(bool encrypt, bool key_reuse) {
    namespace checks = validate_key_for_encrypt_decrypt;
    // This lambda is itself a coroutine, so encrypt and key_reuse live in the closure, which must
    // outlast the awaitable it returns. The parameters are copied into the coroutine frame. The
    // handle is dereferenced unchecked, so callers must pass one that is set.
    return [encrypt, key_reuse](std::shared_ptr<RirazuSessionInternal> s, HsmKey k,
                                std::optional<std::uint64_t> handle)
               -> boost::asio::awaitable<std::expected<void, ValidateKeyError>> {
        auto check = [s, k, handle, encrypt, key_reuse]() {
            return encrypt ? checks::validate_key_for_des3_encrypt(*handle, *s, k, key_reuse)
                           : checks::validate_key_for_des3_decrypt(*handle, *s, k, key_reuse);
        };
        // The check passes through the same tracker as the encrypt and decrypt sends, so it can be
        // refused for the same reasons, for example while the key is being mitigated.
        auto checking = object::key::do_des3_operation_under_crypto_operation_tracking(
            k, s->key_mitigation(), std::move(check));
        auto checked = co_await std::move(checking);
        if (!checked)
            co_return std::unexpected(
                from_tracker_error<ValidateKeyError>(std::move(checked.error())));
        // Past this point the tracker allowed the check to run, and what remains is the verdict of
        // the validation itself.
        std::expected<void, ValidateKeyError> result = std::move(*checked);
        co_return result;
    };
}

}  // namespace

// Opens an ECB context in three steps: read the key-reuse setting, validate the key for the
// direction, then wrap a send function in a block cipher context. A failed validation returns its
// error and no context is created.
Pending<kestrion_core::session::BoxedContext<ecb_errors::StreamError>, ecb_errors::OperationError>
des3_ecb_open(std::shared_ptr<RirazuSessionInternal> session, KeyRef key, bool encrypt,
              bool pkcs7) {
    using E = ecb_errors::StreamError;
    const std::string_view log_target =
        encrypt ? "kestrion_provider::orvo::session::des3_ecb::encryption"
                : "kestrion_provider::orvo::session::des3_ecb::decryption";
    // Read once, so the key check and every later chunk use the same value even if the cluster's
    // setting changes while the context is open.
    const bool key_reuse = key_reuse_of(*session);
    auto probe = des3_probe(encrypt, key_reuse);
    auto opening = of::open_with_key_check<ecb_errors::OperationError>(
        session, std::move(key), of::KeyCheck{}, log_target, std::move(probe),
        encrypt ? "Successfully validated the key can be used for DES3 encryption."
                : "Successfully validated the key can be used for DES3 decryption.");
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // Relies on a successful key check always supplying a handle, as there is no test before the
    // dereference.
    const std::uint64_t handle = *opened->handle;
    // DES works on 8-byte blocks whatever the key length. With chained off the blocks are
    // independent, which is why the context below receives an empty IV and the send function
    // ignores its second argument.
    block_cipher::Mode mode{.block = 8,
                            .max_chunk = kEcbMaxChunk,
                            .chained = false,
                            .encrypt = encrypt,
                            .pkcs7 = pkcs7,
                            .padding_fault_invalid = false,
                            .log_target = log_target,
                            .name = "DES3-ECB"};
    // Captured member by member, as plain copies: GCC 12 mishandles a moved aggregate here.
    auto send = [session, key = opened->key, handle, key_reuse, encrypt](Bytes chunk, Bytes) {
        // Builds a new Target for each chunk, so a chunk in flight owns its session reference and
        // key and does not rely on this lambda's captures.
        return ecb_chunk(Target{session, key, handle, key_reuse}, encrypt, std::move(chunk));
    };
    // A named result: GCC 12 may destroy the temporary of a converting co_return twice.
    kestrion_core::session::BoxedContext<E> context =
        std::make_unique<block_cipher::BlockCipherContext<E>>(mode, Bytes{}, std::move(send));
    std::expected<kestrion_core::session::BoxedContext<E>, ecb_errors::OperationError> result(
        std::move(context));
    co_return result;
}

// Opens a CBC context in the same order as des3_ecb_open(), with the IV checked first. The IV
// becomes the context's starting chain value, and each send receives the chain value to use for
// its chunk.
Pending<kestrion_core::session::BoxedContext<cbc_errors::StreamError>, cbc_errors::OperationError>
des3_cbc_open(std::shared_ptr<RirazuSessionInternal> session, KeyRef key, Bytes iv, bool encrypt,
              bool pkcs7) {
    using E = cbc_errors::StreamError;
    using OE = cbc_errors::OperationError;
    const std::string_view log_target =
        encrypt ? "kestrion_provider::orvo::session::des3_cbc::encryption"
                : "kestrion_provider::orvo::session::des3_cbc::decryption";
    // Checked before the key is validated, so a bad IV costs no HSM traffic. A 16-byte IV, as AES
    // would use, is rejected with InvalidIv and a message giving the 16. This also means
    // cbc_chunk() starts from a full 8-byte value.
    if (iv.size() != 8) {
        KLOG_ERROR("The IV for DES3-CBC must be 8 bytes, got {}", iv.size());
        co_return std::unexpected(
            OE(OE::Variant::InvalidIv,
               {kestrion_core::plain_field(fmt::format(
                   "The IV was {} bytes, but DES3 CBC only accepts 8 bytes.", iv.size()))}));
    }
    const bool key_reuse = key_reuse_of(*session);
    auto probe = des3_probe(encrypt, key_reuse);
    auto opening = of::open_with_key_check<OE>(
        session, std::move(key), of::KeyCheck{}, log_target, std::move(probe),
        encrypt ? "Successfully validated the key can be used for Des3 CBC encryption."
                : "Successfully validated the key can be used for DES3 decryption.");
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const std::uint64_t handle = *opened->handle;
    if (encrypt) KLOG_DEBUG("Streams are ready for DES3-CBC Encrypt");
    // Differs from the ECB mode in its chunk limit, its name and chained, which is on because each
    // CBC block depends on the ciphertext block before it. Chunks of one stream therefore cannot
    // be sent independently of their order.
    block_cipher::Mode mode{.block = 8,
                            .max_chunk = kCbcMaxChunk,
                            .chained = true,
                            .encrypt = encrypt,
                            .pkcs7 = pkcs7,
                            .padding_fault_invalid = false,
                            .log_target = log_target,
                            .name = "DES3-CBC"};
    // Captured member by member, as plain copies: GCC 12 mishandles a moved aggregate here.
    auto send = [session, key = opened->key, handle, key_reuse, encrypt](Bytes chunk, Bytes chain) {
        // The chain value arrives as iv_bytes in cbc_chunk(), so each chunk is a complete CBC
        // request of its own and the HSM need not remember the previous one.
        return cbc_chunk(Target{session, key, handle, key_reuse}, encrypt, std::move(chunk),
                         std::move(chain));
    };
    // A named result: GCC 12 may destroy the temporary of a converting co_return twice.
    kestrion_core::session::BoxedContext<E> context =
        std::make_unique<block_cipher::BlockCipherContext<E>>(mode, std::move(iv), std::move(send));
    std::expected<kestrion_core::session::BoxedContext<E>, OE> result(std::move(context));
    co_return result;
}

}  // namespace provider_orvo::session::des3
