// RSA encryption families on the operation-family template: open with the key check (which
// learns the modulus length), collect the input on the client up to the operation's limit, and
// send it whole in one request with the session's retries when the input ends.
#include <provider_orvo/session/rsa/rsa_encrypt.hpp>
#include <provider_orvo/session/rsa/rsa_verify.hpp>

#include "../operation_family.hpp"

#include <orvo_marshaling/rsa/rsa_no_padding.hpp>
#include <orvo_marshaling/rsa/rsa_pkcs.hpp>
#include <orvo_marshaling/rsa/rsa_pkcs_oaep.hpp>
#include <provider_orvo/session/validate_key_for_encrypt_decrypt.hpp>

#include <fmt/format.h>
#include <openssl/bn.h>

#include <limits>

namespace provider_orvo::session::rsa {

using kestrion_core::Bytes;
using kestrion_core::HashAlgorithm;
using kestrion_core::Pending;
using kestrion_core::objects::KeyRef;
namespace ks = kestrion_core::session;

namespace {

namespace of = operation_family;
namespace checks = validate_key_for_encrypt_decrypt;
using crypto_support::SharedBuffer;
using kestrion_core::CommonDataError;
using kestrion_core::CommonKeyUsageError;
using kestrion_core::CommonProviderError;
using FV = of::FirmwareVariant;
using of::Outcome;

constexpr std::string_view pkcs_target =
    "kestrion_provider::orvo::session::rsa_pkcs::encrypt_decrypt";
constexpr std::string_view oaep_target =
    "kestrion_provider::orvo::session::rsa_pkcs_oaep::encrypt_decrypt";
constexpr std::string_view raw_target = "kestrion_provider::orvo::session::rsa_no_padding";

// The order of the rows matters at the end: kRawErrors is cut from this table by dropping its last
// row, so InvalidInputData must stay last. A row added after it would bring InvalidInputData into
// the raw operations and leave the new row out of them.
constexpr of::ErrorRow kPkcsErrors[] = {
    {FV::FunctionFailed, Outcome::FunctionFailed},
    {FV::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FV::DeviceFailure, Outcome::DeviceError},
    {FV::InvalidLength, Outcome::DataLenRange},
    {FV::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FV::InvalidObject, Outcome::KeyHandleInvalid},
    {FV::InvalidKey, Outcome::KeyHandleInvalid},
    {FV::KeyNotFound, Outcome::KeyHandleInvalid},
    {FV::InvalidKeyLength, Outcome::KeySizeRange},
    {FV::KeySize, Outcome::KeySizeRange},
    {FV::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
    {FV::InvalidInputData, Outcome::DataInvalid},
};
// Raw RSA: the PKCS#1 v1.5 table without its last (input-data) row.
constexpr of::ErrorTable kRawErrors = of::ErrorTable(kPkcsErrors).first(std::size(kPkcsErrors) - 1);
// Unlike the PKCS#1 table, this one has no rows for FunctionFailed, InvalidLength or
// InvalidKeyLength. Encryption and decryption have separate OAEP tables, so a change to one
// direction has to be weighed for the other as well.
constexpr of::ErrorRow kOaepEncryptErrors[] = {
    {FV::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FV::DeviceFailure, Outcome::DeviceError},
    {FV::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FV::InvalidObject, Outcome::KeyHandleInvalid},
    {FV::InvalidKey, Outcome::KeyHandleInvalid},
    {FV::KeyNotFound, Outcome::KeyHandleInvalid},
    {FV::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
    {FV::KeySize, Outcome::KeySizeRange},
    {FV::InvalidInputData, Outcome::DataInvalid},
};
// The same mapping as for OAEP encryption but without the KeyNotFound and KeySize rows; the
// outcomes of the rows they share are identical.
constexpr of::ErrorRow kOaepDecryptErrors[] = {
    {FV::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FV::DeviceFailure, Outcome::DeviceError},
    {FV::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FV::InvalidObject, Outcome::KeyHandleInvalid},
    {FV::InvalidKey, Outcome::KeyHandleInvalid},
    {FV::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
    {FV::InvalidInputData, Outcome::DataInvalid},
};

// The stream error types differ by operation but can each be built from a CommonDataError, so one
// template serves them all. Both the collecting step and the request builders report a wrong
// length through it, which gives the caller the same DataLenRange wherever the length was caught.
template <class E>
E bad_length() {
    return E(CommonDataError(CommonDataError::Variant::DataLenRange));
}

// The answer wherever the largest OAEP plaintext is asked for a modulus shorter than the hash's
// overhead: no message can come out of such a key.
template <class E>
E no_oaep_plaintext() {
    // The logging macros take their target from a variable named log_target in the scope of the
    // call, so it is declared here although no line names it. Lambdas that log either capture it
    // or declare their own for the same reason.
    constexpr std::string_view log_target = oaep_target;
    KLOG_ERROR("UX000: Could not subtract space for hash from rsa modulus byte size.");
    return E(CommonProviderError(CommonProviderError::Variant::FunctionFailed));
}

// The expected output of a collecting stream: an update gives nothing, the final step
// `final_length`; a total beyond `check_limit` is refused (counting the buffered input when
// `buffer` is set).
template <class E>
class CollectLength final : public kestrion_core::GetExpectedOutputLength<E> {
  public:
    // Two arguments carry a meaning when absent. A null `buffer` means that only the length passed
    // to the query is held against `check_limit`; an empty `final_length` means that the key is
    // too short for any plaintext, which turns the final query into an error.
    CollectLength(std::string name, std::shared_ptr<SharedBuffer> buffer, std::size_t check_limit,
                  std::optional<std::size_t> final_length)
        : name_(std::move(name)),
          buffer_(std::move(buffer)),
          check_limit_(check_limit),
          final_length_(final_length) {}
    std::string debug() const override { return name_; }
    // The limit is checked before `is_final` is looked at, so a query for an update that would go
    // over it fails as well instead of answering 0. The query only reads the buffer and changes
    // nothing in the stream.
    Pending<std::uint64_t, E> get_expected_output_length(std::size_t input_length,
                                                         bool is_final) override {
        const std::size_t buffered = buffer_ ? buffer_->size() : 0;
        // The first comparison keeps the sum in the second from wrapping around, so it has to stay
        // in front. With a limit of 256 and 200 bytes buffered, an input of 56 gives 256 and
        // passes, while 57 gives 257 and is refused.
        if (input_length > std::numeric_limits<std::size_t>::max() - buffered ||
            buffered + input_length > check_limit_)
            co_return std::unexpected(bad_length<E>());
        if (!is_final) co_return std::expected<std::uint64_t, E>(0);
        // A modulus too short for the hash shows up only here, at the final step; queries for
        // updates have already been answered with 0 above.
        if (!final_length_) co_return std::unexpected(no_oaep_plaintext<E>());
        std::expected<std::uint64_t, E> result(*final_length_);
        co_return result;
    }

  private:
    std::string name_;
    // Shared with the stream's update and finish steps, so a query counts the chunks taken so far.
    // Once finish has emptied the buffer, the count starts from zero again. Null for OAEP
    // decryption.
    std::shared_ptr<SharedBuffer> buffer_;
    std::size_t check_limit_;
    std::optional<std::size_t> final_length_;
};

// The streams of one collecting operation: each chunk is kept while the total stays within
// `limit` (a chunk beyond it is refused and dropped, which fails the operation) and answered
// `more`; at the end `final_step(input)` makes the one request and gives the final answer.
template <class E, class Status, class Final>
kestrion_core::ChannelStreams<Bytes, Status, E> collect_streams(
    std::shared_ptr<SharedBuffer> buffer, std::size_t limit,
    std::unique_ptr<kestrion_core::GetExpectedOutputLength<E>> length, std::string_view log_target,
    Status more, Final final_step) {
    using Answer = std::expected<Status, E>;
    // One channel carries the caller's chunks to the loop task and the other carries an answer
    // back for them. The caller gets the sending end of the first and the receiving end of the
    // second; the opposite ends go to the task below.
    auto [input_sender, input_receiver] = kestrion_sdk_common::UnboundedChannel<Bytes>::create();
    auto [output_sender, output_receiver] = kestrion_sdk_common::UnboundedChannel<Answer>::create();
    // The shared pointer keeps the buffer alive after this function has returned, since the lambda
    // runs later from the loop task. `more` is kept in the lambda and copied into each answer, so
    // it must stay unchanged between chunks.
    auto update = [buffer, limit, log_target,
                   more = std::move(more)](Bytes chunk) -> boost::asio::awaitable<Answer> {
        // Nothing is awaited while this guard is held, so the coroutine cannot be suspended with
        // the mutex locked. Keep it so: a std::mutex must be unlocked by the thread that locked
        // it, and a coroutine may resume on another one.
        std::lock_guard guard(buffer->mutex);
        const std::size_t total = buffer->data.size() + chunk.size();
        // Checked before the insert, so a refused chunk leaves the buffer as it was. With a limit
        // of 256 and 250 bytes held, a chunk of 6 is taken; a chunk of 7 is refused and 250 bytes
        // remain. A total equal to the limit is allowed.
        if (total > limit) {
            KLOG_ERROR("Data length {} for this operation is larger than expected {}", total,
                       limit);
            co_return std::unexpected(bad_length<E>());
        }
        buffer->data.insert(buffer->data.end(), chunk.begin(), chunk.end());
        Answer accepted(more);
        co_return accepted;
    };
    // Takes the collected input out under the lock and lets the lock go at the end of the inner
    // block, before the request is awaited. An input that never got a chunk reaches final_step as
    // an empty Bytes; whether that is acceptable is decided there.
    auto finish = [buffer, final_step]() -> boost::asio::awaitable<Answer> {
        Bytes input;
        {
            std::lock_guard guard(buffer->mutex);
            input = std::move(buffer->data);
            // A moved-from vector is valid but its content is unspecified, so it is cleared to
            // make the shared buffer surely empty for later length queries.
            buffer->data.clear();
        }
        // A lambda coroutine reaches its captures through the lambda object, not through its own
        // frame, so final_step has to live until the await below is done. It does, as a capture of
        // `finish`, which is itself moved into the loop task.
        auto finishing = final_step(std::move(input));
        Answer answer = co_await std::move(finishing);
        co_return answer;
    };
    utils::set_up_async_loop_task<Bytes, Status, E>(
        std::move(input_receiver), std::move(output_sender), std::move(update), std::move(finish));
    return kestrion_core::ChannelStreams<Bytes, Status, E>(
        std::move(input_sender), std::move(output_receiver), std::move(length));
}

// `collect_streams` of an encryption or decryption: the final answer is the output bytes.
template <class E, class Final>
ks::CipherStreams<E> start_collect(
    std::shared_ptr<SharedBuffer> buffer, std::size_t limit,
    std::unique_ptr<kestrion_core::GetExpectedOutputLength<E>> length, std::string_view log_target,
    Final final_step) {
    using Answer = std::expected<ks::OptionalBytes, E>;
    // Adapts a final step that yields Bytes to the optional answer of a cipher stream. An empty
    // output becomes a present but empty value, for example when the decrypted message has no
    // bytes, and so stays distinct from the nullopt that answers an update.
    auto bytes_out = [final_step](Bytes input) -> boost::asio::awaitable<Answer> {
        auto finishing = final_step(std::move(input));
        auto output = co_await std::move(finishing);
        if (!output) co_return std::unexpected(std::move(output.error()));
        Answer answer(std::in_place, std::move(*output));
        co_return answer;
    };
    return collect_streams<E>(std::move(buffer), limit, std::move(length), log_target,
                              ks::OptionalBytes(std::nullopt), std::move(bytes_out));
}

// The opening's key check: the direction's PKCS#1 probe answers the modulus length; without the
// check at opening it is taken to be 512 bytes.
template <class OE>
boost::asio::awaitable<std::expected<std::pair<HsmKey, std::size_t>, OE>> open_rsa(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, bool encrypt,
    std::string_view log_target) {
    // Only one of the two probes runs, chosen by direction, because a key may be allowed to
    // encrypt but not to decrypt or the reverse. The session pointer is a by-value parameter, so
    // the coroutine frame keeps the session alive while the probe uses the reference. The handle
    // argument is not used.
    auto probe = [encrypt](std::shared_ptr<RirazuSessionInternal> s, HsmKey k,
                           std::optional<std::uint64_t>)
        -> boost::asio::awaitable<
            std::expected<std::uint64_t, validate_key_error::ValidateKeyError>> {
        if (encrypt) co_return co_await checks::validate_key_for_rsa_encrypt_with_retry(*s, k);
        co_return co_await checks::validate_key_for_rsa_decrypt_with_retry(*s, k);
    };
    // No key handle is resolved at opening, which is why the operations opened through here pass
    // std::nullopt as the handle when they send their request.
    auto opened = co_await of::open_with_key_check<OE>(std::move(session), std::move(key),
                                                       of::KeyCheck{.resolve_handle = false},
                                                       log_target, probe);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // An empty `probed` means the check did not run, not that it failed; a failure has already
    // returned above. Limits and expected lengths are then computed from the assumed size,
    // whatever the real key is: OAEP with SHA-256 would allow 512 - 66 = 446 bytes of plaintext.
    const std::size_t modulus =
        opened->probed ? static_cast<std::size_t>(*opened->probed) : kUncheckedModulusBytes;
    KLOG_TRACE("Key can be used for RSA {}. Modulus size retrieved.",
               encrypt ? "Encrypt" : "Decrypt");
    std::expected<std::pair<HsmKey, std::size_t>, OE> result(std::in_place, opened->key, modulus);
    co_return result;
}

}  // namespace

// OAEP spends two hash lengths and two more bytes of the modulus. SHA-1 has 20 bytes, giving 2 *
// 20 + 2 = 42; SHA-256 has 32, giving 66; SHA-512 has 64, giving 130.
std::size_t oaep_overhead(HashAlgorithm hash) {
    switch (hash) {
        case HashAlgorithm::Sha1:
            return 42;
        case HashAlgorithm::Sha224:
            return 58;
        case HashAlgorithm::Sha256:
            return 66;
        case HashAlgorithm::Sha384:
            return 98;
        case HashAlgorithm::Sha512:
            return 130;
    }
    // Reached only by a value that matches no case. It gets the largest overhead of the table, and
    // so the smallest plaintext limit.
    return 130;
}

// Both directions share one path: the key check gives the modulus length, the limits are derived
// from it, and the streams are returned before any data is sent. A bad key or size therefore fails
// the opening with OE, while anything found in the data fails the stream with E.
Pending<ks::CipherStreams<pkcs_errors::RsaPkcsEncryptDecryptStreamError>,
        pkcs_errors::OperationError>
rsa_pkcs_encrypt_decrypt(std::shared_ptr<RirazuSessionInternal> session, KeyRef key, bool encrypt) {
    using E = pkcs_errors::RsaPkcsEncryptDecryptStreamError;
    using OE = pkcs_errors::OperationError;
    namespace wire = orvo_marshaling::rsa::rsa_pkcs::encrypt_decrypt;
    constexpr std::string_view log_target = pkcs_target;
    auto opened = co_await open_rsa<OE>(session, std::move(key), encrypt, log_target);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto [hsm_key, modulus] = std::move(*opened);
    // Needed in both directions, since encryption subtracts the overhead for its input limit and
    // decryption for its expected output. The sizes are unsigned, so without this check a short
    // modulus would wrap to a huge limit.
    if (modulus < kPkcs1Overhead) {
        KLOG_ERROR("Modulus length too small for RSA PKCS operation: {}.", modulus);
        co_return std::unexpected(
            OE(CommonKeyUsageError(CommonKeyUsageError::Variant::KeySizeRange)));
    }
    // Plaintext has to leave room for the padding inside one modulus-sized block, whereas
    // ciphertext may fill the block. This bounds the total over all chunks, not each chunk.
    const std::size_t limit = encrypt ? modulus - kPkcs1Overhead : modulus;
    auto buffer = std::make_shared<SharedBuffer>();
    auto final_step = [session, hsm_key, modulus,
                       encrypt](Bytes input) -> boost::asio::awaitable<std::expected<Bytes, E>> {
        // No ciphertext is no PKCS#1 block: refused here, as the HSM has nothing to decrypt.
        if (!encrypt && input.empty()) co_return std::unexpected(bad_length<E>());
        // The builder owns the input and only reads it, so it can be called more than once, each
        // time with the session and key handles it is given. Moving the input out of it into the
        // request would leave nothing for a second call.
        auto build = [encrypt, modulus, input = std::move(input)](
                         std::uint32_t session_handle,
                         std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
            // Generic because the encryption and decryption requests have their own error types
            // with variants of the same names. Too much data and too large a modulus become the
            // caller's length and key-size errors; any other variant is reported as an internal
            // error. The message is logged first because the last return moves the error away.
            auto fail = [](auto error) -> std::expected<HsmRequest, E> {
                constexpr std::string_view log_target = pkcs_target;
                using V = typename decltype(error)::Variant;
                KLOG_ERROR("{}", error.message());
                if (error.variant() == V::DataBufferTooLarge)
                    return std::unexpected(bad_length<E>());
                if (error.variant() == V::ModulusSizeTooLarge)
                    return std::unexpected(
                        E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeySizeRange)));
                return std::unexpected(E(CommonProviderError::internal_error(std::move(error))));
            };
            if (encrypt) {
                auto request = wire::RsaPkcsEncrypt::create_request(session_handle, key_handle,
                                                                    input, modulus);
                if (!request) return fail(std::move(request.error()));
                return std::move(*request);
            }
            auto request =
                wire::RsaPkcsDecrypt::create_request(session_handle, key_handle, input, modulus);
            if (!request) return fail(std::move(request.error()));
            return std::move(*request);
        };
        // The two sends differ only in how the response is read; the builder has already chosen
        // the matching request from the same `encrypt` flag, so both choices must stay in step.
        if (encrypt) {
            co_return co_await of::send_request<E, Bytes>(
                session, hsm_key, std::nullopt, std::move(build),
                [](HsmResponse r) { return wire::RsaPkcsEncrypt::process_response(std::move(r)); },
                kPkcsErrors, pkcs_target);
        }
        co_return co_await of::send_request<E, Bytes>(
            session, hsm_key, std::nullopt, std::move(build),
            [](HsmResponse r) { return wire::RsaPkcsDecrypt::process_response(std::move(r)); },
            kPkcsErrors, pkcs_target);
    };
    // For encryption the final length is exact, as a ciphertext is as long as the modulus. For
    // decryption it is the upper bound, because the real message length is known only after the
    // padding has been removed.
    auto length = std::make_unique<CollectLength<E>>(
        encrypt ? "RsaPkcsEncryptExpectedLengthCalculator"
                : "RsaPkcsDecryptExpectedLengthCalculator",
        buffer, limit, encrypt ? modulus : modulus - kPkcs1Overhead);
    KLOG_DEBUG("Streams are ready for RSA PKCS {}", encrypt ? "Encrypt" : "Decrypt");
    auto streams =
        start_collect<E>(buffer, limit, std::move(length), log_target, std::move(final_step));
    std::expected<ks::CipherStreams<E>, OE> result(std::move(streams));
    co_return result;
}

// Follows the same path as PKCS#1, with two differences: the hash settles how much of the modulus
// is left for plaintext, and a decrypted message is measured again after the HSM has answered.
Pending<ks::CipherStreams<oaep_errors::RsaPkcsOaepEncryptDecryptStreamError>,
        oaep_errors::RsaPkcsOaepOperationError>
rsa_oaep_encrypt_decrypt(std::shared_ptr<RirazuSessionInternal> session, KeyRef key,
                         HashAlgorithm hash, HashAlgorithm mgf, bool encrypt) {
    using E = oaep_errors::RsaPkcsOaepEncryptDecryptStreamError;
    using OE = oaep_errors::RsaPkcsOaepOperationError;
    namespace wire = orvo_marshaling::rsa::rsa_pkcs_oaep;
    constexpr std::string_view log_target = oaep_target;
    // Decided before the key is opened, so a mismatch is refused without any request and is
    // reported as a mechanism parameter fault rather than a key error.
    if (hash != mgf) {
        KLOG_ERROR(
            "BP000: Hash algorithm and mask generation function are not allowed to use different "
            "algorithms with ORVO.");
        co_return std::unexpected(
            OE(OE::Variant::Mechanism,
               {ks::mechanism_fault(ks::MechanismFault::InvalidMechanismParameters)}));
    }
    auto opened = co_await open_rsa<OE>(session, std::move(key), encrypt, log_target);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto [hsm_key, modulus] = std::move(*opened);
    const std::size_t overhead = oaep_overhead(hash);
    // Only encryption is refused at opening. Decryption with such a key still opens and sends its
    // request, and the missing plaintext size is reported at the final step. A modulus equal to
    // the overhead passes and leaves room for an empty message only.
    if (encrypt && modulus < overhead)
        co_return std::unexpected(
            OE(CommonKeyUsageError(CommonKeyUsageError::Variant::KeySizeRange)));
    // The subtraction runs only when it cannot wrap. A 256-byte modulus with SHA-256 gives 256 -
    // 66 = 190; a 128-byte modulus with SHA-512 is below the overhead of 130 and gives no value.
    // That is kept apart from 0, which still allows an empty message.
    const std::optional<std::size_t> largest =
        modulus < overhead ? std::nullopt : std::optional<std::size_t>(modulus - overhead);
    auto buffer = std::make_shared<SharedBuffer>();
    auto final_step = [session, hsm_key, modulus, largest, hash,
                       encrypt](Bytes input) -> boost::asio::awaitable<std::expected<Bytes, E>> {
        constexpr std::string_view log_target = oaep_target;
        if (encrypt) {
            auto build = [hash, modulus, input = std::move(input)](
                             std::uint32_t session_handle,
                             std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
                using V = wire::RsaPkcsOaepEncryptionRequestError::Variant;
                // Here the key handle comes before the session handle, the reverse of the PKCS#1
                // and raw requests. The integer widths differ, but a swap could still convert
                // implicitly, so mind the order when changing the call.
                auto request = wire::create_rsa_pkcs_oaep_encryption_request(
                    key_handle, session_handle, input, hash, modulus);
                if (request) return std::move(*request);
                if (request.error().variant() == V::InvalidPlainTextLength)
                    return std::unexpected(bad_length<E>());
                if (request.error().variant() == V::InvalidModulusLength)
                    return std::unexpected(
                        E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeySizeRange)));
                return std::unexpected(
                    E(CommonProviderError::internal_error(std::move(request.error()))));
            };
            co_return co_await of::send_request<E, Bytes>(
                session, hsm_key, std::nullopt, std::move(build),
                [](HsmResponse r) {
                    return wire::process_rsa_pkcs_oaep_encryption_response(std::move(r));
                },
                kOaepEncryptErrors, oaep_target);
        }
        // Unlike the encryption request, this one carries no modulus length. A TypeConversion
        // failure while building it is answered as a wrong input length; other failures become
        // internal errors.
        auto build = [hash, input = std::move(input)](
                         std::uint32_t session_handle,
                         std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
            using V = wire::RsaPkcsOaepDecryptionRequestError::Variant;
            auto request = wire::create_rsa_pkcs_oaep_decryption_request(key_handle, session_handle,
                                                                         input, hash);
            if (request) return std::move(*request);
            if (request.error().variant() == V::TypeConversion)
                return std::unexpected(bad_length<E>());
            return std::unexpected(
                E(CommonProviderError::internal_error(std::move(request.error()))));
        };
        auto message = co_await of::send_request<E, Bytes>(
            session, hsm_key, std::nullopt, std::move(build),
            [](HsmResponse r) {
                return wire::process_rsa_pkcs_oaep_decryption_response(std::move(r));
            },
            kOaepDecryptErrors, oaep_target);
        // An error from the HSM is returned before the size is considered, so it wins over the
        // answer for a key too short for the hash.
        if (!message) co_return message;
        if (!largest) co_return std::unexpected(no_oaep_plaintext<E>());
        // Keeps the output within the length announced by the final query, so a caller that sized
        // its buffer from it is not handed more. With a 256-byte modulus and SHA-256, 190 bytes
        // pass and 191 are refused.
        if (message->size() > *largest) {
            KLOG_ERROR("Decrypted message of {} bytes exceeds the largest OAEP plaintext {}",
                       message->size(), *largest);
            co_return std::unexpected(bad_length<E>());
        }
        co_return message;
    };
    // Encryption counts the buffered input against the modulus, decryption only the length given.
    auto length = encrypt ? std::make_unique<CollectLength<E>>("RsaPkcsOaepEncryptExpectedLength",
                                                               buffer, modulus, modulus)
                          : std::make_unique<CollectLength<E>>("RsaPkcsOaepDecryptExpectedLength",
                                                               nullptr, modulus, largest);
    KLOG_DEBUG("Streams are ready for RSA PKCS OAEP {}", encrypt ? "Encrypt" : "Decrypt");
    // For encryption the stream is held to the largest plaintext, a tighter bound than the modulus
    // used by the length query. The 0 is never used: encryption with a modulus below the overhead
    // has already returned, so `largest` is set. Decryption collects up to one modulus of
    // ciphertext.
    auto streams = start_collect<E>(buffer, encrypt ? largest.value_or(0) : modulus,
                                    std::move(length), log_target, std::move(final_step));
    std::expected<ks::CipherStreams<E>, OE> result(std::move(streams));
    co_return result;
}

namespace {

// The input read as an unsigned big-endian number must be below the modulus.
template <class E>
std::expected<void, E> below_modulus(const Bytes& modulus, const Bytes& input) {
    constexpr std::string_view log_target = raw_target;
    // With a null third argument BN_bin2bn allocates the number, which this function must then
    // free. The comparison is by value, so leading zero bytes do not count: 00 FF against a
    // modulus of FF is equal and therefore refused. An empty input reads as zero.
    BIGNUM* m = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* x = BN_bin2bn(input.data(), static_cast<int>(input.size()), nullptr);
    std::expected<void, E> result;
    // Both conversions are checked together before the comparison, so BN_cmp never gets a null
    // pointer. The value-initialised result already means success and is replaced only on a
    // failure.
    if (m == nullptr || x == nullptr) {
        KLOG_ERROR("Failed to convert modulus to BIGNUM");
        result =
            std::unexpected(E(CommonProviderError(CommonProviderError::Variant::FunctionFailed)));
    } else if (BN_cmp(x, m) >= 0) {
        result = std::unexpected(bad_length<E>());
    }
    // No branch returns early, so both numbers are released on every path; OpenSSL's free
    // functions ignore a null pointer left by a failed conversion. The input may be secret, so its
    // number is wiped as it is freed, which the public modulus does not need.
    BN_free(m);
    BN_clear_free(x);
    return result;
}

// The four raw RSA operations: the public or the private exponent, by the key's right used.
enum class RawOp { PublicEncrypt, PrivateDecrypt, Sign, Verify };

// Shared last step of the raw operations: it picks the request by `op` and sends the input without
// padding it. Callers do their checks on size and value beforehand. `handle` is empty for
// encryption and decryption, and is what the opening returned for signing and verifying.
template <class E>
boost::asio::awaitable<std::expected<Bytes, E>> raw_final(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, std::optional<std::uint64_t> handle,
    std::size_t modulus, RawOp op, Bytes input) {
    namespace wire = orvo_marshaling::rsa::rsa_no_padding::encrypt_decrypt;
    namespace sv_wire = orvo_marshaling::rsa::rsa_no_padding::sign_verify;
    auto build = [op, modulus, input = std::move(input)](
                     std::uint32_t session_handle,
                     std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
        // The request types each have their own error type, so this is generic. Any failure to
        // build becomes an internal error, without the length mapping that the padded operations
        // have.
        auto built = [](auto request) -> std::expected<HsmRequest, E> {
            if (!request)
                return std::unexpected(
                    E(CommonProviderError::internal_error(std::move(request.error()))));
            return std::move(*request);
        };
        switch (op) {
            case RawOp::PublicEncrypt:
                // Only this request takes the modulus length; for the other three operations
                // `modulus` has no effect here.
                return built(wire::PublicKeyRsaNoPaddingEncrypt::create_request(
                    session_handle, key_handle, input, modulus));
            case RawOp::PrivateDecrypt:
                return built(wire::PrivateKeyRsaNoPaddingDecrypt::create_request(
                    session_handle, key_handle, input));
            case RawOp::Sign:
                return built(sv_wire::PrivateKeyRsaNoPaddingEncrypt::create_request(
                    session_handle, key_handle, input));
            // Leaves the switch for the return below it, so every value of `op` ends in a request
            // and no path runs off the end of the lambda.
            case RawOp::Verify:
                break;
        }
        return built(sv_wire::PublicKeyRsaNoPaddingDecrypt::create_request(session_handle,
                                                                           key_handle, input));
    };
    // Every raw answer is the bare result, read the same way whatever the operation.
    co_return co_await of::send_request<E, Bytes>(
        std::move(session), std::move(key), handle, std::move(build),
        [](HsmResponse r) {
            return sv_wire::PrivateKeyRsaNoPaddingEncrypt::process_response(std::move(r));
        },
        kRawErrors, raw_target);
}

}  // namespace

// Input and output are both bounded by the modulus, since no padding is added. If `modulus_value`
// is absent, the numeric check is skipped and the input is sent as collected; the length limit
// still applies.
Pending<ks::CipherStreams<raw_errors::RsaNoPaddingEncryptStreamError>, raw_errors::OperationError>
rsa_raw_public_encrypt(std::shared_ptr<RirazuSessionInternal> session, KeyRef key,
                       std::optional<Bytes> modulus_value) {
    using E = raw_errors::RsaNoPaddingEncryptStreamError;
    using OE = raw_errors::OperationError;
    constexpr std::string_view log_target = raw_target;
    auto opened = co_await open_rsa<OE>(session, std::move(key), true, log_target);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto [hsm_key, modulus] = std::move(*opened);
    auto buffer = std::make_shared<SharedBuffer>();
    auto final_step = [session, hsm_key, modulus, modulus_value](
                          Bytes input) -> boost::asio::awaitable<std::expected<Bytes, E>> {
        // Checked before anything is sent: an input not below the modulus has no ciphertext.
        if (modulus_value) {
            // A length within the limit is not enough: with a 256-byte modulus, a 256-byte input
            // can still be a number equal to or above it. Such input is refused with the same
            // length error as too many bytes.
            auto below = below_modulus<E>(*modulus_value, input);
            if (!below) co_return std::unexpected(std::move(below.error()));
        }
        co_return co_await raw_final<E>(session, hsm_key, std::nullopt, modulus,
                                        RawOp::PublicEncrypt, std::move(input));
    };
    auto length = std::make_unique<CollectLength<E>>("RsaNoPaddingEncryptExpectedLengthCalculator",
                                                     buffer, modulus, modulus);
    auto streams =
        start_collect<E>(buffer, modulus, std::move(length), log_target, std::move(final_step));
    std::expected<ks::CipherStreams<E>, OE> result(std::move(streams));
    co_return result;
}

// Has no modulus value to compare with, so only the total length is checked on the client before
// the ciphertext is sent.
Pending<ks::CipherStreams<raw_errors::RsaNoPaddingDecryptStreamError>, raw_errors::OperationError>
rsa_raw_private_decrypt(std::shared_ptr<RirazuSessionInternal> session, KeyRef key) {
    using E = raw_errors::RsaNoPaddingDecryptStreamError;
    using OE = raw_errors::OperationError;
    constexpr std::string_view log_target = raw_target;
    auto opened = co_await open_rsa<OE>(session, std::move(key), false, log_target);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto [hsm_key, modulus] = std::move(*opened);
    auto buffer = std::make_shared<SharedBuffer>();
    auto final_step = [session, hsm_key,
                       modulus](Bytes input) -> boost::asio::awaitable<std::expected<Bytes, E>> {
        co_return co_await raw_final<E>(session, hsm_key, std::nullopt, modulus,
                                        RawOp::PrivateDecrypt, std::move(input));
    };
    auto length = std::make_unique<CollectLength<E>>("RsaNoPaddingDecryptExpectedLengthCalculator",
                                                     buffer, modulus, modulus);
    auto streams =
        start_collect<E>(buffer, modulus, std::move(length), log_target, std::move(final_step));
    std::expected<ks::CipherStreams<E>, OE> result(std::move(streams));
    co_return result;
}

namespace {

constexpr std::string_view sign_target =
    "kestrion_provider::orvo::session::rsa_no_padding::private_key_encrypt";
constexpr std::string_view verify_target =
    "kestrion_provider::orvo::session::rsa_no_padding::public_key_decrypt";

// The raw operation's key check: the PKCS#1 sign- or verify-init probe, which answers the
// modulus size.
boost::asio::awaitable<std::expected<std::uint64_t, rsa::ValidateKeyError>> raw_probe_run(
    bool sign, std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    if (sign) {
        auto probing = validate_key_for_sign_with_retry(std::move(session), std::move(key));
        co_return co_await std::move(probing);
    }
    auto probing = validate_key_for_rsa_verify_with_retry(std::move(session), std::move(key));
    co_return co_await std::move(probing);
}
// The returned lambda is not itself a coroutine: it passes `sign` by value into raw_probe_run,
// whose frame then holds all it needs. The running probe thus does not depend on the lambda
// staying alive. The handle argument is ignored.
auto raw_probe(bool sign) {
    return
        [sign](std::shared_ptr<RirazuSessionInternal> s, HsmKey k, std::optional<std::uint64_t>) {
            return raw_probe_run(sign, std::move(s), std::move(k));
        };
}

}  // namespace

// Uses collect_streams directly rather than start_collect, because the answers are sign statuses:
// InProgress for each chunk and the signature at the end.
Pending<ks::SignStreams<raw_sv_errors::RsaNoPaddingSignStreamError>, raw_sv_errors::OperationError>
rsa_raw_sign(std::shared_ptr<RirazuSessionInternal> session, KeyRef key,
             std::optional<Bytes> modulus_value) {
    using E = raw_sv_errors::RsaNoPaddingSignStreamError;
    using OE = raw_sv_errors::OperationError;
    using Status = ks::SignStatus<>;
    constexpr std::string_view log_target = sign_target;
    // Opens with the default KeyCheck rather than with handle resolution turned off, and keeps the
    // handle from the opening to pass it on with the request.
    auto opened = co_await of::open_with_key_check<OE>(session, std::move(key), of::KeyCheck{},
                                                       log_target, raw_probe(true));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const HsmKey hsm_key = opened->key;
    const std::optional<std::uint64_t> handle = opened->handle;
    // Without the check at opening the probe runs at the end, before the request.
    const bool probe_at_end = !opened->probed;
    const std::size_t size =
        opened->probed ? static_cast<std::size_t>(*opened->probed) : kUncheckedModulusBytes;
    auto buffer = std::make_shared<SharedBuffer>();
    auto final_step = [session, hsm_key, handle, size, probe_at_end, modulus_value](
                          Bytes input) -> boost::asio::awaitable<std::expected<Status, E>> {
        // The late probe runs before the modulus comparison, so a key that may not sign is
        // reported ahead of a block that is too large. Only its success or failure counts; the
        // size it answers is dropped, as the limits were already fixed when the stream was opened.
        if (probe_at_end) {
            auto probing = raw_probe_run(true, session, hsm_key);
            auto probed = co_await std::move(probing);
            if (!probed)
                co_return std::unexpected(
                    crypto_support::from_validate_key_error<E>(std::move(probed.error())));
        }
        // Checked before anything is sent: a block not below the modulus is no RSA input.
        if (modulus_value) {
            auto below = below_modulus<E>(*modulus_value, input);
            if (!below) co_return std::unexpected(std::move(below.error()));
        }
        auto signing = raw_final<E>(session, hsm_key, handle, size, RawOp::Sign, std::move(input));
        auto signature = co_await std::move(signing);
        if (!signature) co_return std::unexpected(std::move(signature.error()));
        constexpr std::string_view log_target = sign_target;
        KLOG_TRACE("Successfully processed Rsa No Padding sign response from HSM.");
        std::expected<Status, E> done(std::in_place, std::move(*signature));
        co_return done;
    };
    auto length = std::make_unique<CollectLength<E>>("RsaNoPaddingSignExpectedLengthCalculator",
                                                     buffer, size, size);
    auto streams = collect_streams<E>(buffer, size, std::move(length), log_target,
                                      Status(ks::sign_verify::InProgress{}), std::move(final_step));
    std::expected<ks::SignStreams<E>, OE> result(std::move(streams));
    co_return result;
}

// Has its own loop instead of collect_streams, since its input items are either message data or
// signature bytes and have to be gathered apart. The HSM applies the public exponent to the
// signature, and the comparison with the message happens on the client.
Pending<ks::VerifyStreams<raw_sv_errors::RsaNoPaddingVerifyStreamError>,
        raw_sv_errors::OperationError>
rsa_raw_verify(std::shared_ptr<RirazuSessionInternal> session, KeyRef key) {
    using E = raw_sv_errors::RsaNoPaddingVerifyStreamError;
    using OE = raw_sv_errors::OperationError;
    using Answer = std::expected<ks::VerifyStatus, E>;
    constexpr std::string_view log_target = verify_target;
    auto opened = co_await of::open_with_key_check<OE>(session, std::move(key), of::KeyCheck{},
                                                       log_target, raw_probe(false));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const HsmKey hsm_key = opened->key;
    const std::optional<std::uint64_t> handle = opened->handle;
    const bool probe_at_end = !opened->probed;
    const std::size_t size =
        opened->probed ? static_cast<std::size_t>(*opened->probed) : kUncheckedModulusBytes;
    auto message = std::make_shared<SharedBuffer>();
    auto signature = std::make_shared<SharedBuffer>();
    auto [input_sender, input_receiver] =
        kestrion_sdk_common::UnboundedChannel<ks::VerifyInputData>::create();
    auto [output_sender, output_receiver] = kestrion_sdk_common::UnboundedChannel<Answer>::create();
    // Message and signature each hold at most the modulus size.
    auto update = [message, signature,
                   size](ks::VerifyInputData item) -> boost::asio::awaitable<Answer> {
        constexpr std::string_view log_target = verify_target;
        const bool is_data = std::holds_alternative<ks::sign_verify::DataChunk>(item);
        // Refers to the bytes inside `item`, which lives in the coroutine frame until the answer
        // is returned, so no copy is made before the insert. The item is read as a signature
        // whenever it is not a data chunk.
        const Bytes& part = is_data ? std::get<ks::sign_verify::DataChunk>(item).data
                                    : std::get<ks::sign_verify::SignatureItem>(item).signature;
        SharedBuffer& into = is_data ? *message : *signature;
        KLOG_TRACE("{}", is_data ? "Updating the plaintext with additional message data."
                                 : "Updating signature used for Rsa No Padding signature "
                                   "verification.");
        // Locks just the buffer chosen above. The limit applies to each one separately: with a
        // size of 256, a 256-byte message and a 256-byte signature are both accepted. Going over
        // gives a data length error for the message but a signature fault for the signature.
        std::lock_guard guard(into.mutex);
        const std::size_t total = into.data.size() + part.size();
        if (total > size) {
            KLOG_ERROR("Data length {} for this operation is larger than expected {}", total, size);
            if (is_data) co_return std::unexpected(bad_length<E>());
            co_return std::unexpected(
                E(E::Variant::Signature, {ks::signature_fault(ks::SignatureFault::BadLength)}));
        }
        into.data.insert(into.data.end(), part.begin(), part.end());
        Answer more(std::in_place, ks::sign_verify::InProgress{});
        co_return more;
    };
    // Empties both buffers first, taking the two locks one after the other and never together, and
    // has released them before the first await. A signature that was never given goes on as an
    // empty block.
    auto finish = [session, hsm_key, handle, size, probe_at_end, message,
                   signature]() -> boost::asio::awaitable<Answer> {
        constexpr std::string_view log_target = verify_target;
        Bytes expected;
        Bytes block;
        {
            std::lock_guard guard(message->mutex);
            expected = std::move(message->data);
            message->data.clear();
        }
        {
            std::lock_guard guard(signature->mutex);
            block = std::move(signature->data);
            signature->data.clear();
        }
        if (probe_at_end) {
            auto probing = raw_probe_run(false, session, hsm_key);
            auto probed = co_await std::move(probing);
            if (!probed)
                co_return std::unexpected(
                    crypto_support::from_validate_key_error<E>(std::move(probed.error())));
        }
        // Only the signature is sent; the message stays here to be compared with what comes back.
        // A mismatch is an ordinary answer of false, while an error means that the operation
        // itself could not be carried out.
        auto recovering =
            raw_final<E>(session, hsm_key, handle, size, RawOp::Verify, std::move(block));
        auto recovered = co_await std::move(recovering);
        if (!recovered) co_return std::unexpected(std::move(recovered.error()));
        KLOG_TRACE("Successfully processed Rsa No Padding verify response from HSM.");
        // A different length, a leading zero byte left out included, does not verify.
        Answer verdict(std::in_place, *recovered == expected);
        co_return verdict;
    };
    utils::set_up_async_loop_task<ks::VerifyInputData, ks::VerifyStatus, E>(
        std::move(input_receiver), std::move(output_sender), std::move(update), std::move(finish));
    // Counts the message buffer alone, so signature bytes do not use up the limit of a length
    // query.
    auto length = std::make_unique<CollectLength<E>>("RsaNoPaddingVerifyExpectedLengthCalculator",
                                                     message, size, size);
    std::expected<ks::VerifyStreams<E>, OE> result(std::in_place, std::move(input_sender),
                                                   std::move(output_receiver), std::move(length));
    co_return result;
}

}  // namespace provider_orvo::session::rsa
