// What the session's signing families share: firmware refusals by kind, the key's HSM handle
// under the availability rule, one request per attempt to an HSM holding the key, the collected
// input of a signing stream (raw bytes up to a limit, or a client-side hash) and the wiring of
// its streaming task. Internal to the session's operation sources.
#pragma once

#include <kestrion_sdk_common/thread_kept.hpp>
#include <provider_orvo/session/key_management/key_lookup.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/session/streaming.hpp>
#include <provider_orvo/session/utils.hpp>

#include <kestrion_core/session/crypto.hpp>
#include <kestrion_core/session/sign_once.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/binding.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace provider_orvo::session::crypto_support {

using kestrion_core::Bytes;
using kestrion_core::ChannelStreams;
using kestrion_core::CommonAuthenticationError;
using kestrion_core::CommonDataError;
using kestrion_core::CommonDeviceError;
using kestrion_core::CommonKeyUsageError;
using kestrion_core::CommonProviderError;
using kestrion_core::Pending;
using kestrion_core::objects::KeyRef;
using kestrion_core::session::SignStatus;
using kestrion_core::session::digest::DigestMechanism;
using kestrion_core::session::quorum::OptionalApproval;
using kestrion_core::session::quorum::QuorumApproval;
using kestrion_marshaling_common::errors::FirmwareError;
using kestrion_sdk_common::UnboundedChannel;

// A firmware refusal as a family's error, by kind; families with a Data variant also get the
// length and input-data refusals, those with a Signature variant (verification) get them as
// signature faults.
template <class E>
E from_firmware_error(FirmwareError error) {
    using FV = FirmwareError::Variant;
    switch (error.variant()) {
        case FV::FunctionFailed:
            return E(CommonProviderError(CommonProviderError::Variant::FunctionFailed));
        case FV::KeyNotPermitted:
            return E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyFunctionNotPermitted));
        case FV::DeviceFailure:
            return E(CommonDeviceError(CommonDeviceError::Variant::DeviceError));
        case FV::UserNotLoggedIn:
            return E(
                CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn));
        case FV::InvalidObject:
        case FV::InvalidKey:
        case FV::KeyNotFound:
            return E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyHandleInvalid));
        case FV::InvalidKeyLength:
        case FV::KeySize:
            return E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeySizeRange));
        case FV::KeyTypeInconsistent:
            return E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyTypeInconsistent));
        default:
            break;
    }
    if constexpr (requires { E::Variant::Signature; }) {
        using kestrion_core::session::SignatureFault;
        if (error.variant() == FV::InvalidLength) {
            return E(E::Variant::Signature, {signature_fault(SignatureFault::BadLength)});
        }
        if (error.variant() == FV::InvalidInputData) {
            return E(E::Variant::Signature, {signature_fault(SignatureFault::Invalid)});
        }
    } else if constexpr (requires { E::Variant::Data; }) {
        if (error.variant() == FV::InvalidLength) {
            return E(CommonDataError(CommonDataError::Variant::DataLenRange));
        }
        if (error.variant() == FV::InvalidInputData) {
            return E(CommonDataError(CommonDataError::Variant::DataInvalid));
        }
    }
    return E(CommonProviderError::internal_error(std::move(error)));
}

// A reply parser's error: its firmware refusal by kind, anything else as an internal error.
template <class E, class P>
E from_response_error(P error) {
    if (const auto* firmware = error.template embedded<FirmwareError>()) {
        return from_firmware_error<E>(*firmware);
    }
    return E(CommonProviderError::internal_error(std::move(error)));
}

// No usable connection: logged with the family's `prefix`; no HSM holding the key is the key's
// fault, the rest a lost connection.
// No `prefix`: the caller's operation does not log the refusal.
template <class E>
E from_connection_error(const GetHsmConnectionError& error, std::string_view log_target,
                        std::optional<std::string_view> prefix) {
    if (prefix) KLOG_ERROR("{}{}", *prefix, error.message());
    if (error.variant() == GetHsmConnectionError::Variant::NoMatchingHsmFound) {
        return E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyHandleInvalid));
    }
    return E(CommonDeviceError(CommonDeviceError::Variant::Disconnected));
}

template <class E>
std::expected<HsmKey, E> hsm_key_of(const KeyRef& key) {
    const auto* hsm = key ? key->as<HsmKey>() : nullptr;
    if (hsm == nullptr) {
        return std::unexpected(
            E(CommonKeyUsageError(CommonKeyUsageError::Variant::UnsupportedKeyType)));
    }
    return *hsm;
}

// The handle a request for `key` names, refusing a persistent key not yet known on enough HSMs.
template <class E>
boost::asio::awaitable<std::expected<std::uint64_t, E>> handle_for(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, std::string_view log_target,
    std::optional<std::string_view> prefix) {
    auto handle = co_await key_management::get_hsm_handle(session, key);
    if (!handle)
        co_return std::unexpected(from_connection_error<E>(handle.error(), log_target, prefix));
    if (!*handle) {
        co_return std::unexpected(E(CommonKeyUsageError::key_availability_check_failed(
            std::to_string(key.handle()), key_management::kMinimumKeyAvailability)));
    }
    co_return **handle;
}

// One request naming the key's `key_handle`, built per attempt for the chosen connection's
// session handle, sent with the session's retries to an HSM holding the key; the reply read by
// `parse`. A parse error that lies with the HSM is recorded against the connection that answered.
// `made`: the first attempt, already made.
template <class E, class T, class Build, class Parse>
boost::asio::awaitable<std::expected<T, E>> send_with_handle(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, std::uint64_t key_handle,
    Build build, Parse parse, std::optional<MadeAttempt> made = std::nullopt) {
    // Named rather than a temporary of the co_await expression: GCC 12 may destroy such a
    // temporary twice.
    auto builder =
        [build = std::move(build), key_handle](
            ConnectionPtr connection) -> boost::asio::awaitable<std::expected<HsmRequest, E>> {
        auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
        if (!session_handle) {
            co_return std::unexpected(
                errors::map_common_errors<E>(std::move(session_handle.error())));
        }
        co_return build(*session_handle, key_handle);
    };
    auto sent = co_await session->send_to_any_connection_with_key_crypto_session<E>(
        key, std::move(builder), std::move(made));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto parsed = parse(std::move(sent->first));
    if (!parsed) {
        co_await update_connection_metrics_from_kestrion_inner_error(parsed.error(), sent->second);
        co_return std::unexpected(std::move(parsed.error()));
    }
    // A named result: GCC 12 may destroy the temporary of a converting co_return twice.
    std::expected<T, E> result(std::move(*parsed));
    co_return result;
}

// What the steady path of one request gave on the calling thread: the outcome when it is known;
// else, when a request went out that must be retried or sent elsewhere, the rest of the ordinary
// path from that attempt; neither when nothing was sent.
template <class T, class E>
struct SentNow {
    std::optional<std::expected<T, E>> outcome;
    std::optional<boost::asio::awaitable<std::expected<T, E>>> rest;
};

// `send_with_handle` on the calling thread (never a runtime thread) when the connection choice
// needs no wait: the same request, reply, parse and error mapping, and any retry handed on as
// the rest of the ordinary path.
template <class E, class T, class Build, class Parse>
SentNow<T, E> send_with_handle_now(const std::shared_ptr<RirazuSessionInternal>& session,
                                   const HsmKey& key, const std::vector<ConnectionPtr>& healthy,
                                   std::uint64_t key_handle, const Build& build,
                                   const Parse& parse) {
    auto made = session->template first_attempt_now<E>(
        key, healthy,
        [&build, key_handle](std::uint32_t session_handle) -> std::expected<HsmRequest, E> {
            return build(session_handle, key_handle);
        });
    SentNow<T, E> sent;
    if (!made) return sent;
    if (!*made) {
        sent.outcome.emplace(std::unexpected(std::move(made->error())));
        return sent;
    }
    MadeAttempt& attempt = **made;
    if (!session->attempt_is_final(attempt)) {
        sent.rest.emplace(
            send_with_handle<E, T>(session, key, key_handle, build, parse, std::move(attempt)));
        return sent;
    }
    if (!attempt.result) {
        sent.outcome.emplace(
            std::unexpected(errors::map_common_errors<E>(std::move(attempt.result.error()))));
        return sent;
    }
    auto parsed = parse(std::move(*attempt.result));
    if (!parsed) {
        // The HSM's fault is recorded against the connection that answered, as ever.
        sent.rest.emplace(
            [](std::expected<T, E> failure,
               ConnectionPtr connection) -> boost::asio::awaitable<std::expected<T, E>> {
                co_await update_connection_metrics_from_kestrion_inner_error(failure.error(),
                                                                             std::move(connection));
                co_return failure;
            }(std::move(parsed), std::move(attempt.connection)));
        return sent;
    }
    sent.outcome.emplace(std::move(*parsed));
    return sent;
}

// `send_with_handle` after resolving the key's handle.
template <class E, class T, class Build, class Parse>
boost::asio::awaitable<std::expected<T, E>> send_for_key(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, Build build, Parse parse,
    std::string_view log_target = "kestrion_provider::orvo::session",
    std::optional<std::string_view> prefix = "GetHsmConnectionError: ") {
    auto handle = co_await handle_for<E>(session, key, log_target, prefix);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    co_return co_await send_with_handle<E, T>(std::move(session), std::move(key), *handle,
                                              std::move(build), std::move(parse));
}

inline utils::DigestMechanism hash_mechanism(DigestMechanism digest) {
    return static_cast<utils::DigestMechanism>(static_cast<std::uint8_t>(digest));
}

// A byte buffer shared between a streaming task and its length calculator.
struct SharedBuffer {
    std::mutex mutex;
    Bytes data;  // guarded by mutex
    std::size_t size() {
        std::lock_guard guard(mutex);
        return data.size();
    }
};

// Refuses a buffered length plus the next input beyond `limit` (as the update would).
template <class E>
std::expected<void, E> check_room(SharedBuffer& buffer, std::size_t input_length,
                                  std::size_t limit) {
    const std::size_t buffered = buffer.size();
    if (input_length > limit || buffered > limit - input_length) {
        return std::unexpected(E(CommonDataError(CommonDataError::Variant::DataLenRange)));
    }
    return {};
}

// The collected input of one operation: raw bytes up to a limit, or a running hash.
template <class E>
struct SignInput {
    std::shared_ptr<SharedBuffer> buffer;
    std::shared_ptr<std::mutex> hash_mutex;
    std::shared_ptr<utils::Hash> hash;  // guarded by hash_mutex
    std::uint64_t limit = 0;
    // Set once a chunk was refused: the collected bytes are then not the caller's whole input.
    std::shared_ptr<std::atomic<bool>> refused = std::make_shared<std::atomic<bool>>(false);

    // Appends (or hashes) one chunk; a chunk beyond the limit is refused and dropped.
    std::expected<void, E> add(const Bytes& chunk) const {
        if (hash) {
            std::lock_guard guard(*hash_mutex);
            hash->update(chunk);
            return {};
        }
        std::lock_guard guard(buffer->mutex);
        auto fits =
            utils::ensure_data_size_doesnt_exceed_limit(buffer->data.size() + chunk.size(), limit);
        if (!fits) {
            refused->store(true);
            return std::unexpected(E(CommonDataError(CommonDataError::Variant::DataLenRange)));
        }
        buffer->data.insert(buffer->data.end(), chunk.begin(), chunk.end());
        return {};
    }
    template <class Signature>
    std::expected<SignStatus<Signature>, E> update(Bytes chunk) const {
        auto added = add(chunk);
        if (!added) return std::unexpected(std::move(added.error()));
        return SignStatus<Signature>(kestrion_core::session::sign_verify::InProgress{});
    }
    // The digest, or the buffered bytes.
    Bytes take() const {
        if (hash) {
            std::lock_guard guard(*hash_mutex);
            return hash->finish();
        }
        std::lock_guard guard(buffer->mutex);
        return std::move(buffer->data);
    }
};

template <class E>
SignInput<E> make_input(std::optional<DigestMechanism> digest, std::uint64_t limit) {
    SignInput<E> input;
    input.buffer = std::make_shared<SharedBuffer>();
    input.limit = limit;
    if (digest) {
        input.hash_mutex = std::make_shared<std::mutex>();
        input.hash = std::make_shared<utils::Hash>(
            utils::Hash::create(hash_mechanism(*digest), utils::library_context()));
    }
    return input;
}

// Wires the streams of one signing operation: `final_step(bytes)` signs what was collected and
// yields the signature; `calculator` answers the expected output lengths.
template <class E, class Signature, class Final>
ChannelStreams<Bytes, SignStatus<Signature>, E> start_sign_task(
    SignInput<E> input, std::unique_ptr<kestrion_core::GetExpectedOutputLength<E>> calculator,
    Final final_step) {
    using Answer = std::expected<SignStatus<Signature>, E>;
    auto [input_sender, input_receiver] = UnboundedChannel<Bytes>::create();
    auto [output_sender, output_receiver] = UnboundedChannel<Answer>::create();
    auto update = [input](Bytes chunk) -> boost::asio::awaitable<Answer> {
        co_return input.template update<Signature>(std::move(chunk));
    };
    auto finish = [input, final_step]() -> boost::asio::awaitable<Answer> {
        auto signature = co_await final_step(input.take());
        if (!signature) co_return std::unexpected(std::move(signature.error()));
        Answer answer(SignStatus<Signature>(std::move(*signature)));
        co_return answer;
    };
    utils::set_up_async_loop_task<Bytes, SignStatus<Signature>, E>(
        std::move(input_receiver), std::move(output_sender), std::move(update), std::move(finish));
    return ChannelStreams<Bytes, SignStatus<Signature>, E>(
        std::move(input_sender), std::move(output_receiver), std::move(calculator));
}

// How a signing opening ends. `Streamed`: with the streams of a task that collects the caller's
// chunks and signs at their end. `SignedOnce`: with the signature over `data`, which the caller
// holds in full, made in the opening's own coroutine (no task, no channels) after the same
// length checks an update would make.
template <class E, class OE, class Signature>
struct Streamed {
    using Result = std::expected<ChannelStreams<Bytes, SignStatus<Signature>, E>, OE>;
};
template <class E, class Signature>
struct SignedOnce {
    using Result = std::expected<Signature, kestrion_core::session::sign_once::SignOnceError>;
    Bytes data;
};

template <class E, class OE, class Signature, class MakeCalculator, class Final>
boost::asio::awaitable<typename Streamed<E, OE, Signature>::Result> finish_sign(
    Streamed<E, OE, Signature>, SignInput<E> input, MakeCalculator make_calculator,
    Final final_step) {
    co_return start_sign_task<E, Signature>(std::move(input), make_calculator(),
                                            std::move(final_step));
}

template <class E, class Signature, class MakeCalculator, class Final>
boost::asio::awaitable<typename SignedOnce<E, Signature>::Result> finish_sign(
    SignedOnce<E, Signature> once, SignInput<E> input, MakeCalculator, Final final_step) {
    using Result = typename SignedOnce<E, Signature>::Result;
    if (auto added = input.add(once.data); !added)
        co_return std::unexpected(std::move(added.error()));
    auto signature = co_await final_step(input.take());
    if (!signature) co_return std::unexpected(std::move(signature.error()));
    Result result(std::move(*signature));
    co_return result;
}

// The collected input of one verification: the data (or its running hash) and the signature.
template <class E>
struct VerifyInput {
    SignInput<E> data;
    std::shared_ptr<SharedBuffer> signature = std::make_shared<SharedBuffer>();
};

// A verification yields a status, never bytes: 0 always, after refusing caller data beyond
// `maximum` where one is set.
template <class E>
class VerifyLengthCalculator final : public kestrion_core::GetExpectedOutputLength<E> {
  public:
    VerifyLengthCalculator(std::string name, std::optional<std::size_t> maximum,
                           std::shared_ptr<SharedBuffer> buffer)
        : name_(std::move(name)), maximum_(maximum), buffer_(std::move(buffer)) {}
    std::string debug() const override {
        if (maximum_) return fmt::format("{} {{ maximum_input_length: {} }}", name_, *maximum_);
        return name_;
    }
    Pending<std::uint64_t, E> get_expected_output_length(std::size_t input_length, bool) override {
        if (maximum_) {
            auto room = check_room<E>(*buffer_, input_length, *maximum_);
            if (!room) co_return std::unexpected(std::move(room.error()));
        }
        co_return std::uint64_t{0};
    }

  private:
    std::string name_;
    std::optional<std::size_t> maximum_;
    std::shared_ptr<SharedBuffer> buffer_;
};

// A MAC stream's expected output: a planned chunk beyond `limit` is refused as the update would
// refuse it; the final call yields `final_length` bytes, an update none.
template <class E>
class MacLengthCalculator final : public kestrion_core::GetExpectedOutputLength<E> {
  public:
    MacLengthCalculator(std::string name, std::shared_ptr<SharedBuffer> buffer, std::size_t limit,
                        std::size_t final_length)
        : name_(std::move(name)),
          buffer_(std::move(buffer)),
          limit_(limit),
          final_length_(final_length) {}
    std::string debug() const override { return name_; }
    Pending<std::uint64_t, E> get_expected_output_length(std::size_t input_length,
                                                         bool is_final) override {
        auto room = check_room<E>(*buffer_, input_length, limit_);
        if (!room) co_return std::unexpected(std::move(room.error()));
        co_return std::uint64_t{is_final ? final_length_ : 0};
    }

  private:
    std::string name_;
    std::shared_ptr<SharedBuffer> buffer_;
    std::size_t limit_;
    std::size_t final_length_;
};

// Wires a verification's streams: data chunks go to `input.data`, signature chunks are joined in
// arrival order (a chunk that would take the signature past `signature_limit` is refused);
// `final_step(data, signature)` gives the verdict.
template <class E, class Final>
kestrion_core::session::VerifyStreams<E> start_verify_task(
    VerifyInput<E> input, std::unique_ptr<kestrion_core::GetExpectedOutputLength<E>> calculator,
    Final final_step, std::string_view log_target, std::string_view signature_log,
    std::optional<std::size_t> signature_limit = std::nullopt) {
    using kestrion_core::session::sign_verify::DataChunk;
    using kestrion_core::session::sign_verify::InProgress;
    using kestrion_core::session::sign_verify::SignatureItem;
    using kestrion_core::session::sign_verify::VerifyInputData;
    using kestrion_core::session::sign_verify::VerifyStatus;
    using Answer = std::expected<VerifyStatus, E>;
    auto [input_sender, input_receiver] = UnboundedChannel<VerifyInputData>::create();
    auto [output_sender, output_receiver] = UnboundedChannel<Answer>::create();
    auto update = [input, log_target, signature_log,
                   signature_limit](VerifyInputData item) -> boost::asio::awaitable<Answer> {
        if (auto* chunk = std::get_if<DataChunk>(&item)) {
            auto added = input.data.add(chunk->data);
            if (!added) co_return std::unexpected(std::move(added.error()));
        } else {
            KLOG_TRACE("{}", signature_log);
            const Bytes& part = std::get<SignatureItem>(item).signature;
            std::lock_guard guard(input.signature->mutex);
            const std::size_t total = input.signature->data.size() + part.size();
            if (signature_limit && total > *signature_limit) {
                KLOG_ERROR("Signature length {} for this operation is larger than expected {}",
                           total, *signature_limit);
                co_return std::unexpected(
                    E(E::Variant::Signature,
                      {kestrion_core::session::signature_fault(
                          kestrion_core::session::SignatureFault::BadLength)}));
            }
            input.signature->data.insert(input.signature->data.end(), part.begin(), part.end());
        }
        co_return VerifyStatus(InProgress{});
    };
    auto finish = [input, final_step]() -> boost::asio::awaitable<Answer> {
        Bytes signature;
        {
            std::lock_guard guard(input.signature->mutex);
            signature = std::move(input.signature->data);
        }
        auto verdict = co_await final_step(input.data.take(), std::move(signature));
        if (!verdict) co_return std::unexpected(std::move(verdict.error()));
        co_return VerifyStatus(true);
    };
    utils::set_up_async_loop_task<VerifyInputData, VerifyStatus, E>(
        std::move(input_receiver), std::move(output_sender), std::move(update), std::move(finish));
    return kestrion_core::session::VerifyStreams<E>(
        std::move(input_sender), std::move(output_receiver), std::move(calculator));
}

// A key probe's refusal as the family's error, variant for variant.
template <class E, class V>
E from_validate_key_error(V error) {
    if constexpr (requires {
                      E::Variant::ArgumentsBad;
                      V::Variant::ArgumentsBad;
                  }) {
        if (error.variant() == V::Variant::ArgumentsBad) return E(E::Variant::ArgumentsBad);
    }
    if (error.shared_inner()) {
        if (const auto* e = error.template embedded<CommonAuthenticationError>()) return E(*e);
        if (const auto* e = error.template embedded<CommonDeviceError>()) return E(*e);
        if (const auto* e = error.template embedded<CommonKeyUsageError>()) return E(*e);
        if (const auto* e = error.template embedded<CommonProviderError>()) return E(*e);
        if (const auto* e = error.template embedded<kestrion_core::CommonSessionError>())
            return E(*e);
    }
    return E(CommonProviderError::internal_error(std::move(error)));
}

// The quorum side of one signature. `used` is the key-use approval the signature consumes: the
// caller's own, approved at opening, or else the one the session remembered then. After a
// successful signature only that approval is forgotten (one that a concurrent operation has just
// approved stays), and the tokens of the caller's approval are deleted on the HSMs.
struct SignQuorum {
    std::shared_ptr<RirazuSession> session;  // only with the caller's approval
    std::shared_ptr<RirazuSessionInternal> internal;
    std::optional<QuorumApproval> approval;
    std::optional<QuorumApproval> used;

    static constexpr auto kUseKey =
        static_cast<std::uint8_t>(orvo_api_sys::Service::SERVICE_USE_KEY);

    // Without the caller's approval: the key-use approval the session remembers now.
    static SignQuorum remembered(std::shared_ptr<RirazuSessionInternal> internal) {
        auto used = internal->get_last_approved_token(kUseKey);
        return SignQuorum{nullptr, std::move(internal), std::nullopt, std::move(used)};
    }

    // A failed deletion discards the signature: its error, as the family's provider error.
    template <class E>
    boost::asio::awaitable<std::expected<void, E>> after_signature() const {
        if (used) internal->clear_last_approved_token_if(kUseKey, *used);
        if (!approval) co_return std::expected<void, E>{};
        auto deleted = co_await session->delete_consumed_quorum_tokens(*approval);
        if (!deleted)
            co_return std::unexpected(
                E(CommonProviderError::internal_error(std::move(deleted.error()))));
        co_return std::expected<void, E>{};
    }
};

// Approves the caller's approval, if any, before anything else of the opening; `refused` turns
// the approval's error into the family's opening error.
template <class OE, class Refused>
boost::asio::awaitable<std::expected<SignQuorum, OE>> open_sign_quorum(
    std::shared_ptr<RirazuSession> session, OptionalApproval approval, Refused refused) {
    SignQuorum quorum{nullptr, session->internal(), std::nullopt, std::nullopt};
    if (approval) {
        auto approved =
            co_await session->approve_quorum_token(approval->token, approval->signatures);
        if (!approved) co_return std::unexpected(refused(std::move(approved.error())));
        quorum.session = std::move(session);
        quorum.used = approval;
        quorum.approval = std::move(approval);
    } else {
        quorum.used = quorum.internal->get_last_approved_token(SignQuorum::kUseKey);
    }
    co_return quorum;
}

// The thread's own list of healthy connections for a steady-path signature (one at a time per
// thread), kept for its capacity and emptied when the signature has gone out (it holds no
// connection alive).
class SteadyConnections {
  public:
    SteadyConnections() { list().clear(); }
    ~SteadyConnections() { list().clear(); }
    SteadyConnections(const SteadyConnections&) = delete;
    SteadyConnections& operator=(const SteadyConnections&) = delete;
    std::vector<ConnectionPtr>& list() noexcept { return list_.get(); }

  private:
    kestrion_sdk_common::ThreadScratch<std::vector<ConnectionPtr>, SteadyConnections> list_;
};

// An approval the HSMs refused, as the family's provider internal error holding the refusal.
template <class E>
E approval_refused(ApproveQuorumTokenError error) {
    return E(CommonProviderError::internal_error(std::move(error)));
}

// The end of a *_sign_now once its request went out on the calling thread: the signature
// (`wrap` of what the HSM sent), the rest of the ordinary path from that attempt (a retry,
// another HSM), or the whole ordinary path (`once`) when nothing was sent. `Now` holds the
// optional `done` and `rest` of a signature made on the calling thread.
template <class Now, class T, class E, class Once, class Wrap>
Now finish_sign_now(SentNow<T, E> sent, SignQuorum quorum,
                    const std::shared_ptr<RirazuSessionInternal>& session, Once once, Wrap wrap) {
    using SignOnceError = kestrion_core::session::sign_once::SignOnceError;
    using Result = typename decltype(Now::done)::value_type::value_type;
    Now now;
    if (sent.rest) {
        now.rest.emplace([](boost::asio::awaitable<std::expected<T, E>> rest, SignQuorum quorum,
                            Wrap wrap) -> Pending<Result, SignOnceError> {
            auto signature = co_await std::move(rest);
            if (!signature) co_return std::unexpected(std::move(signature.error()));
            auto done = co_await quorum.template after_signature<E>();
            if (!done) co_return std::unexpected(std::move(done.error()));
            std::expected<Result, SignOnceError> result(wrap(std::move(*signature)));
            co_return result;
        }(std::move(*sent.rest), std::move(quorum), wrap));
        return now;
    }
    if (!sent.outcome) {
        now.rest.emplace(once());
        return now;
    }
    if (!*sent.outcome) {
        now.done.emplace(std::unexpected(SignOnceError(std::move(sent.outcome->error()))));
        return now;
    }
    if (quorum.used) session->clear_last_approved_token_if(SignQuorum::kUseKey, *quorum.used);
    now.done.emplace(wrap(std::move(**sent.outcome)));
    return now;
}

}  // namespace provider_orvo::session::crypto_support
