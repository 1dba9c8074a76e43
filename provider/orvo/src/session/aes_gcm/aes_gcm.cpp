// AES-GCM streams: the HSM runs GCM only over a whole message, so the chunks are collected on the
// client and one request is sent when the input ends.
#include <provider_orvo/session/aes/aes_streams.hpp>

#include "../crypto_support.hpp"

#include <kestrion_sdk_common/async_rwlock.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/aes_encrypt_decrypt/aes_ctr_gcm.hpp>
#include <provider_orvo/session/validate_key_for_encrypt_decrypt.hpp>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <type_traits>

namespace provider_orvo::session::aes {

namespace {

using namespace crypto_support;
namespace ks = kestrion_core::session;
namespace wire = orvo_marshaling::aes_encrypt_decrypt::aes_gcm;
using gcm_errors::OperationError;
using gcm_errors::StreamError;
using kestrion_core::number_field;
using kestrion_core::plain_field;

constexpr std::string_view encrypt_target = "kestrion_provider::orvo::session::aes_gcm::encryption";
constexpr std::string_view decrypt_target = "kestrion_provider::orvo::session::aes_gcm::decryption";
// The HSM's answer to a tag that does not authenticate the message.
constexpr std::uint32_t kTagMismatchCode = 0x12C;

// The shared refusal for input of the wrong size in both directions: a message past the limit, or
// a decryption input too short to hold its IV or tag.
StreamError bad_length() {
    return StreamError(CommonDataError(CommonDataError::Variant::DataLenRange));
}

// The message collected so far. The update and final steps write it and the length calculator
// reads it, so one instance is shared by all of them for the life of a stream.
struct PendingBuffer {
    kestrion_sdk_common::AsyncRwLock lock;
    Bytes data;  // guarded by lock
};

// The per-stream constants.
struct GcmParameters {
    std::optional<Bytes> iv;  // decryption with `kestrion_special`: none, it leads the input
    OptionalBytes aad;
    std::size_t tag_length = 16;  // bytes
    // Upper limit on the collected input, in bytes and inclusive. When decrypting, that input also
    // contains the tag and, with `kestrion_special`, the leading IV.
    std::size_t max_length = 0;
    bool kestrion_special = false;
};

// Rounds up to a multiple of 8: 13 becomes 16, while 0 and 16 stay as they are. Used to count the
// space the additional data takes from a request.
std::size_t round8(std::size_t n) {
    return (n + 7) / 8 * 8;
}

// 64, 96 or 128 bits, in bytes.
std::expected<std::size_t, OperationError> tag_length_of(std::optional<std::size_t> bits,
                                                         std::string_view log_target) {
    // There is no default tag length; leaving it out is a different error from giving an
    // unsupported one.
    if (!bits) {
        KLOG_ERROR("No tag length given for AES GCM");
        return std::unexpected(OperationError(OperationError::Variant::ArgumentsBad));
    }
    // Exactly three values pass, so the division below has no remainder: 64, 96 and 128 bits
    // become 8, 12 and 16 bytes.
    if (*bits != 64 && *bits != 96 && *bits != 128) {
        KLOG_ERROR("Tag length {} should be a multiple of 32 between {} bits and {} bits", *bits,
                   64, 128);
        return std::unexpected(
            OperationError(OperationError::Variant::InvalidTagLength, {number_field(*bits)}));
    }
    return *bits / 8;
}

// Accepts one exact length. The same text goes to the log and into the error, so both report the
// size that was given.
std::expected<void, OperationError> check_iv(const Bytes& iv, std::string_view log_target) {
    if (iv.size() == wire::kIvLength) return {};
    const std::string text =
        fmt::format("The IV provided was {} bytes, but AES GCM only accepts {} bytes.", iv.size(),
                    wire::kIvLength);
    KLOG_ERROR("{}", text);
    return std::unexpected(OperationError(OperationError::Variant::InvalidIv, {plain_field(text)}));
}

// The HSM chooses an encryption's IV: a caller gives none, or 12 zero bytes.
std::expected<void, OperationError> check_encrypt_iv(const OptionalBytes& iv,
                                                     std::string_view log_target) {
    // No IV is fine, but one that is present and empty is not: it goes on to the length check and
    // fails there. The length is tested before the content, so a short IV of zeros is reported for
    // its length.
    if (!iv) return {};
    auto fits = check_iv(*iv, log_target);
    if (!fits) return fits;
    if (std::any_of(iv->begin(), iv->end(), [](std::uint8_t b) { return b != 0; })) {
        KLOG_ERROR("Expect IV to be all 0");
        return std::unexpected(OperationError(OperationError::Variant::InvalidIv,
                                              {plain_field("Expect IV to be all 0")}));
    }
    return {};
}

// The arguments of a decryption, in order: the IV (none with `kestrion_special`, where it leads
// the input), then the tag length; the tag length in bytes.
std::expected<std::size_t, OperationError> check_decrypt_arguments(
    const OptionalBytes& iv, std::optional<std::size_t> tag_len_bits, bool kestrion_special) {
    constexpr std::string_view log_target = decrypt_target;
    // With `kestrion_special` an IV given by the caller is neither required nor examined here, and
    // decrypt_aes_gcm_unified later leaves it out of the parameters.
    if (!kestrion_special) {
        if (!iv) {
            KLOG_ERROR("AES GCM decryption needs an IV");
            return std::unexpected(
                OperationError(OperationError::Variant::InvalidIv,
                               {plain_field("An IV is required for AES GCM decryption.")}));
        }
        auto fits = check_iv(*iv, log_target);
        if (!fits) return std::unexpected(std::move(fits.error()));
    }
    return tag_length_of(tag_len_bits, log_target);
}

// The key's right to encrypt or decrypt, probed on an HSM when the cluster checks keys before an
// operation; with that setting off nothing is checked, not even that the key is an HSM key.
boost::asio::awaitable<std::expected<void, OperationError>> validate_key(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, bool encrypt) {
    const std::string_view log_target = encrypt ? encrypt_target : decrypt_target;
    // The cluster connection is needed first because it carries the setting that decides whether
    // the key is probed, so a session without a connection is refused even when that setting is
    // off.
    auto cluster = session->provider_connection_arc();
    if (!cluster) {
        co_return std::unexpected(from_connection_error<OperationError>(cluster.error(), log_target,
                                                                        "GetHsmConnectionError: "));
    }
    if (!(*cluster)->validate_key_at_init()) co_return std::expected<void, OperationError>{};
    auto hsm_key = hsm_key_of<OperationError>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    namespace checks = validate_key_for_encrypt_decrypt;
    // Not a conditional expression of two co_awaits: GCC 12 mishandles the temporaries of one.
    std::expected<void, ValidateKeyError> checked;
    if (encrypt) {
        checked = co_await checks::validate_key_for_aes_encrypt_with_retry(*session, *key);
    } else {
        checked = co_await checks::validate_key_for_aes_decrypt_with_retry(*session, *key);
    }
    if (!checked)
        co_return std::unexpected(from_validate_key_error<OperationError>(checked.error()));
    if (encrypt) {
        KLOG_TRACE("Successfully validated the key can be used for AES encryption.");
    } else {
        KLOG_TRACE("Successfully validated the key can be used for AES-GCM decryption.");
    }
    co_return std::expected<void, OperationError>{};
}

// Appends the chunk; past `max_length` the update fails (and the stream with it).
boost::asio::awaitable<std::expected<void, StreamError>> gcm_update(
    std::shared_ptr<PendingBuffer> buffer, std::size_t max_length, bool encrypt, Bytes chunk) {
    const std::string_view log_target = encrypt ? encrypt_target : decrypt_target;
    KLOG_TRACE("{}", encrypt ? "Encrypt update closure for AES-GCM called"
                             : "Decrypt update closure for AES GCM called.");
    auto guard = co_await buffer->lock.write();
    // The chunk is appended before the limit is tested, so the logged length is that of the whole
    // message, including the refused chunk. A message of exactly `max_length` bytes passes and one
    // more byte fails.
    buffer->data.insert(buffer->data.end(), chunk.begin(), chunk.end());
    const std::size_t length = buffer->data.size();
    if (length > max_length) {
        KLOG_ERROR("Maximum size {} of AES GCM {} request reached. {} length: {}", max_length,
                   encrypt ? "encrypt" : "decrypt", encrypt ? "Plaintext" : "Ciphertext", length);
        co_return std::unexpected(bad_length());
    }
    if (encrypt) {
        KLOG_DEBUG("AES GCM encryption: plain text data length is: {}", length);
    } else {
        KLOG_DEBUG("AES GCM decryption: cipher text data length is: {}", length);
    }
    co_return std::expected<void, StreamError>{};
}

// Moves the message out under the lock and releases the lock on return. The HSM request that
// follows therefore runs without it, and a length calculation made meanwhile does not wait for the
// answer but finds an empty buffer.
boost::asio::awaitable<Bytes> take_all(std::shared_ptr<PendingBuffer> buffer) {
    auto guard = co_await buffer->lock.write();
    Bytes data = std::move(buffer->data);
    buffer->data.clear();
    co_return data;
}

// (IV used, ciphertext followed by the tag).
boost::asio::awaitable<std::expected<std::pair<Bytes, Bytes>, StreamError>> encrypt_final(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key,
    std::shared_ptr<const GcmParameters> parameters, std::shared_ptr<PendingBuffer> buffer) {
    // Takes the collected plaintext and sends it as a single request. An empty message is sent as
    // well, since GCM still produces a tag for it and for the additional data.
    constexpr std::string_view log_target = encrypt_target;
    Bytes plaintext = co_await take_all(buffer);
    KLOG_TRACE("Encrypt final closure for AES-GCM called");
    const std::size_t tag_length = parameters->tag_length;
    auto build = [parameters, plaintext = std::move(plaintext)](
                     std::uint32_t session_handle,
                     std::uint64_t key_handle) -> std::expected<HsmRequest, StreamError> {
        // The IV may be dereferenced without a test because start_encrypt stores either the
        // caller's or a freshly drawn one before any step can run.
        auto request = wire::create_encrypt_aes_gcm_request(key_handle, session_handle,
                                                            *parameters->iv, parameters->aad,
                                                            plaintext, parameters->tag_length);
        if (!request)
            return std::unexpected(
                StreamError(CommonProviderError::internal_error(std::move(request.error()))));
        return std::move(*request);
    };
    auto parse =
        [tag_length](HsmResponse response) -> std::expected<std::pair<Bytes, Bytes>, StreamError> {
        constexpr std::string_view log_target = encrypt_target;
        KLOG_TRACE("Received AES-GCM encryption response from the HSM");
        KLOG_TRACE("Processing AES-GCM encryption response");
        // The tag length goes to the parser along with the response. The IV handed back to the
        // caller is the one from this result, not the copy in the parameters, so it matches what
        // the ciphertext was made with.
        auto output = wire::process_encrypt_response(std::move(response), tag_length);
        if (!output) {
            KLOG_ERROR("AES-GCM encryption received firmware error: {}", output.error().message());
            return std::unexpected(from_firmware_error<StreamError>(std::move(output.error())));
        }
        return std::move(*output);
    };
    auto result = co_await send_for_key<StreamError, std::pair<Bytes, Bytes>>(
        std::move(session), std::move(key), std::move(build), std::move(parse), log_target,
        "GetHsmConnectionError: ");
    if (result) {
        KLOG_DEBUG("AES-GCM encryption cipher text length: {}, IV length: {}",
                   result->second.size(), result->first.size());
    }
    co_return result;
}

boost::asio::awaitable<std::expected<OptionalBytes, StreamError>> decrypt_final(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key,
    std::shared_ptr<const GcmParameters> parameters, std::shared_ptr<PendingBuffer> buffer) {
    // Splits the collected input into an optional leading IV, the ciphertext and the trailing tag.
    // With `kestrion_special`, a 12-byte IV and a 16-byte tag, 60 bytes of input give 32 bytes of
    // ciphertext.
    constexpr std::string_view log_target = decrypt_target;
    Bytes ciphertext = co_await take_all(buffer);
    KLOG_TRACE("Decrypt final closure for AES GCM called.");
    Bytes iv;
    if (parameters->kestrion_special) {
        // Must precede the two iterator ranges below, which would run past the end of a shorter
        // input.
        if (ciphertext.size() < wire::kIvLength) {
            KLOG_ERROR(
                "First {} bytes of ciphertext should be the IV, but overall length is only {}",
                wire::kIvLength, ciphertext.size());
            co_return std::unexpected(bad_length());
        }
        iv.assign(ciphertext.begin(), ciphertext.begin() + wire::kIvLength);
        // Removing the IV makes the remainder look the same in both forms, so the tag handling
        // below needs no second case.
        ciphertext.erase(ciphertext.begin(), ciphertext.begin() + wire::kIvLength);
    } else {
        iv = *parameters->iv;
    }
    const std::size_t tag_length = parameters->tag_length;
    // Measured after the IV is gone: 20 bytes with a 12-byte IV leave 8, too few for a 16-byte
    // tag. A remainder of exactly the tag length is accepted and stands for an empty message.
    if (ciphertext.size() < tag_length) {
        KLOG_ERROR("Cipher text should be at least {} bytes but got {} bytes", tag_length,
                   ciphertext.size());
        co_return std::unexpected(bad_length());
    }
    // The tag has to be copied out before the resize, which cuts those bytes off the ciphertext.
    Bytes tag(ciphertext.end() - static_cast<std::ptrdiff_t>(tag_length), ciphertext.end());
    ciphertext.resize(ciphertext.size() - tag_length);
    KLOG_TRACE("Ciphertext length {}, Tag length {}", ciphertext.size(), tag_length);
    auto build = [parameters, iv = std::move(iv), ciphertext = std::move(ciphertext),
                  tag = std::move(tag)](
                     std::uint32_t session_handle,
                     std::uint64_t key_handle) -> std::expected<HsmRequest, StreamError> {
        auto request = wire::create_decrypt_aes_gcm_request(key_handle, session_handle, iv,
                                                            parameters->aad, ciphertext, tag);
        if (!request)
            return std::unexpected(
                StreamError(CommonProviderError::internal_error(std::move(request.error()))));
        return std::move(*request);
    };
    auto parse = [](HsmResponse response) -> std::expected<OptionalBytes, StreamError> {
        constexpr std::string_view log_target = decrypt_target;
        auto plaintext = wire::process_decrypt_response(std::move(response));
        if (!plaintext) {
            // A tag that does not authenticate is the input's fault, not the device's.
            if (plaintext.error().code() == kTagMismatchCode) {
                KLOG_ERROR("AES-GCM decryption: the tag does not authenticate the message");
                return std::unexpected(
                    StreamError(CommonDataError(CommonDataError::Variant::DataInvalid)));
            }
            KLOG_ERROR("AES-GCM decryption received firmware error: {}",
                       plaintext.error().message());
            return std::unexpected(from_firmware_error<StreamError>(std::move(plaintext.error())));
        }
        // A successful answer is a present value even when the plaintext is empty, which sets it
        // apart from the empty answers of the updates.
        return OptionalBytes(std::move(*plaintext));
    };
    co_return co_await send_for_key<StreamError, OptionalBytes>(
        std::move(session), std::move(key), std::move(build), std::move(parse), log_target,
        "GetHsmConnectionError: ");
}

// Updates yield nothing; the final yields the buffered length plus the tag (and the IV with
// `kestrion_special`) when encrypting, at most the buffered length when decrypting.
class AesGcmExpectedLength final : public kestrion_core::GetExpectedOutputLength<StreamError> {
  public:
    AesGcmExpectedLength(std::shared_ptr<PendingBuffer> buffer,
                         std::shared_ptr<const GcmParameters> parameters, bool encrypt)
        : buffer_(std::move(buffer)), parameters_(std::move(parameters)), encrypt_(encrypt) {}
    std::string debug() const override {
        return encrypt_ ? "AesGcmEncryptExpectedLength" : "AesGcmDecryptExpectedLength";
    }
    Pending<std::uint64_t, StreamError> get_expected_output_length(std::size_t input_length,
                                                                   bool is_final) override {
        const std::string_view log_target = encrypt_ ? encrypt_target : decrypt_target;
        // An update is answered with 0 without taking the lock or testing the limit, because its
        // output is nothing whatever its size. A message that is too long is thus reported by the
        // update itself or by the calculation for the final.
        if (!is_final) co_return std::uint64_t{0};
        std::size_t buffered = 0;
        {
            // Held just to copy the size; the guard ends with this scope, before the limit test
            // and the logging.
            auto guard = co_await buffer_->lock.read();
            buffered = buffer_->data.size();
        }
        const std::size_t total = buffered + input_length;
        // The first comparison catches a sum that wrapped. The second applies the same inclusive
        // limit as gcm_update, so a calculation and the stream agree on which messages fit.
        if (total < buffered || total > parameters_->max_length) {
            KLOG_ERROR("Maximum size {} of AES GCM {} request reached. {} length: {}",
                       parameters_->max_length, encrypt_ ? "encrypt" : "decrypt",
                       encrypt_ ? "Plaintext" : "Ciphertext", total);
            co_return std::unexpected(bad_length());
        }
        // With 100 bytes buffered, 20 more as input, a 16-byte tag and a 12-byte IV in front, the
        // result is 148; in the standard form the IV is a separate item and the result is 136.
        if (encrypt_) {
            co_return total + parameters_->tag_length +
                (parameters_->kestrion_special ? wire::kIvLength : 0);
        }
        const std::size_t overhead =
            parameters_->tag_length + (parameters_->kestrion_special ? wire::kIvLength : 0);
        // The comparison keeps the unsigned subtraction from wrapping. With an overhead of 28
        // bytes, 120 bytes give 92, while 20 bytes give 0 here and are refused later by
        // decrypt_final.
        co_return total > overhead ? total - overhead : 0;
    }

  private:
    std::shared_ptr<PendingBuffer> buffer_;
    std::shared_ptr<const GcmParameters> parameters_;
    bool encrypt_;
};

}  // namespace

namespace {

// The encryption streams; `Output` is the item shape: (data, IV) for the standard form, the IV
// followed by the data for `kestrion_special`.
template <class Output>
Pending<ChannelStreams<Bytes, Output, StreamError>, OperationError> start_encrypt(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, OptionalBytes iv, OptionalBytes aad,
    std::optional<std::size_t> tag_len_bits) {
    constexpr std::string_view log_target = encrypt_target;
    // The item type doubles as the mode switch, known at compile time, so the shape of the answers
    // and the stored flag cannot disagree.
    constexpr bool kestrion_special = std::is_same_v<Output, OptionalBytes>;
    using Answer = std::expected<Output, StreamError>;
    auto hsm_key = hsm_key_of<OperationError>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    auto tag_length = tag_length_of(tag_len_bits, log_target);
    if (!tag_length) co_return std::unexpected(std::move(tag_length.error()));
    if (iv) {
        auto fits = check_iv(*iv, log_target);
        if (!fits) co_return std::unexpected(std::move(fits.error()));
    } else {
        // A fixed IV would repeat the nonce under the same key, which breaks GCM: each
        // encryption without the caller's IV gets a fresh random one, returned with the result.
        iv.emplace(wire::kIvLength);
        // emplace has filled the IV with zero bytes, so a failed draw must end the call here, or
        // those zeros would go on as the IV. No channel or task exists yet at this point.
        if (RAND_bytes_ex(utils::library_context(), iv->data(), iv->size(), 0) != 1) {
            KLOG_ERROR("Failed to draw an IV for AES GCM");
            co_return std::unexpected(
                OperationError(CommonProviderError(CommonProviderError::Variant::FunctionFailed)));
        }
    }
    auto parameters = std::make_shared<GcmParameters>();
    parameters->iv = std::move(iv);
    // Measured before the additional data is moved away on the next line; afterwards its size
    // could not be relied on.
    const std::size_t aad_room = aad ? round8(aad->size()) : 0;
    parameters->aad = std::move(aad);
    parameters->tag_length = *tag_length;
    parameters->kestrion_special = kestrion_special;
    // Additional data, rounded up, and the tag share the request room with the plaintext: 13 bytes
    // of data and a 16-byte tag take 32 bytes from it. The min keeps the unsigned subtraction at 0
    // when the two exceed the room, so that a non-empty chunk is then refused.
    parameters->max_length = kGcmRequestRoom - std::min(kGcmRequestRoom, aad_room + *tag_length);
    // From here on the parameters are shared as const, which lets the steps and the calculator
    // read them without a lock. Values must be set before this line.
    std::shared_ptr<const GcmParameters> fixed = parameters;
    auto buffer = std::make_shared<PendingBuffer>();
    auto [input_sender, input_receiver] = UnboundedChannel<Bytes>::create();
    auto [output_sender, output_receiver] = UnboundedChannel<Answer>::create();
    // This lambda is itself a coroutine and reads its captures from the closure object, so the
    // closure has to stay alive until each awaitable it returns has finished. A successful update
    // answers with an empty item, one answer for each chunk.
    auto update = [buffer, fixed](Bytes chunk) -> boost::asio::awaitable<Answer> {
        auto added = co_await gcm_update(buffer, fixed->max_length, true, std::move(chunk));
        if (!added) co_return std::unexpected(std::move(added.error()));
        co_return Answer(Output{});
    };
    auto finish = [session, key = *hsm_key, buffer, fixed]() -> boost::asio::awaitable<Answer> {
        auto sealed = co_await encrypt_final(session, key, fixed, buffer);
        if (!sealed) co_return std::unexpected(std::move(sealed.error()));
        Bytes used_iv = std::move(sealed->first);
        Bytes ciphertext = std::move(sealed->second);
        if constexpr (kestrion_special) {
            // Puts the IV in front of ciphertext and tag, the layout that decrypt_final takes
            // apart when `kestrion_special` is set; the two have to change together.
            used_iv.insert(used_iv.end(), ciphertext.begin(), ciphertext.end());
            co_return Answer(OptionalBytes(std::move(used_iv)));
        } else {
            co_return Answer(Output(std::move(ciphertext), std::move(used_iv)));
        }
    };
    utils::set_up_async_loop_task<Bytes, Output, StreamError>(
        std::move(input_receiver), std::move(output_sender), std::move(update), std::move(finish));
    KLOG_DEBUG("Streams are ready for AES-GCM Encrypt");
    // The calculator gets the same buffer and parameters as the task, so its figures follow the
    // chunks already consumed. Chunks still waiting in the input channel are not counted.
    co_return ChannelStreams<Bytes, Output, StreamError>(
        std::move(input_sender), std::move(output_receiver),
        std::make_unique<AesGcmExpectedLength>(buffer, fixed, true));
}

}  // namespace

// The pair type selects the standard form, in which the IV used is returned beside the data and
// the caller has to keep it for decryption.
Pending<ks::aes_gcm::GcmEncryptStreams, OperationError> encrypt_aes_gcm(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, OptionalBytes iv, OptionalBytes aad,
    std::optional<std::size_t> tag_len_bits) {
    return start_encrypt<std::pair<OptionalBytes, OptionalBytes>>(
        std::move(session), std::move(key), std::move(iv), std::move(aad), tag_len_bits);
}

// Takes no IV argument and passes none on, so start_encrypt draws a random one for each stream;
// the result carries the IV in front.
Pending<ks::aes_gcm::GcmStreams, OperationError> encrypt_kestrion_aes_gcm(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, OptionalBytes aad,
    std::optional<std::size_t> tag_len_bits) {
    return start_encrypt<OptionalBytes>(std::move(session), std::move(key), std::nullopt,
                                        std::move(aad), tag_len_bits);
}

// Serves both decryption forms; `kestrion_special` decides whether the IV comes from the argument
// or from the first bytes of the input. It checks the key's type and the arguments, while the
// key's permission is probed in validate_decrypt_aes_gcm.
Pending<ks::aes_gcm::GcmStreams, OperationError> decrypt_aes_gcm_unified(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, OptionalBytes iv, OptionalBytes aad,
    std::optional<std::size_t> tag_len_bits, bool kestrion_special) {
    constexpr std::string_view log_target = decrypt_target;
    using Answer = std::expected<OptionalBytes, StreamError>;
    auto hsm_key = hsm_key_of<OperationError>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    // The same argument check as in validate_decrypt_aes_gcm, repeated so that the dereference of
    // the IV in decrypt_final holds for callers that did not validate first.
    auto tag_length = check_decrypt_arguments(iv, tag_len_bits, kestrion_special);
    if (!tag_length) co_return std::unexpected(std::move(tag_length.error()));
    auto parameters = std::make_shared<GcmParameters>();
    if (!kestrion_special) parameters->iv = std::move(iv);
    const std::size_t aad_room = aad ? round8(aad->size()) : 0;
    parameters->aad = std::move(aad);
    parameters->tag_length = *tag_length;
    parameters->kestrion_special = kestrion_special;
    // Unlike the encryption limit, the tag is not subtracted, because it arrives as part of the
    // input and is counted there. With 13 bytes of additional data the limit is the room less 16.
    parameters->max_length = kGcmRequestRoom - std::min(kGcmRequestRoom, aad_room);
    std::shared_ptr<const GcmParameters> fixed = parameters;
    auto buffer = std::make_shared<PendingBuffer>();
    auto [input_sender, input_receiver] = UnboundedChannel<Bytes>::create();
    auto [output_sender, output_receiver] = UnboundedChannel<Answer>::create();
    auto update = [buffer, fixed](Bytes chunk) -> boost::asio::awaitable<Answer> {
        auto added = co_await gcm_update(buffer, fixed->max_length, false, std::move(chunk));
        if (!added) co_return std::unexpected(std::move(added.error()));
        // Nothing is released while input is still arriving: the HSM checks the tag over the whole
        // message, so plaintext leaves with the final answer or not at all.
        co_return Answer(std::nullopt);
    };
    // Not a coroutine: it copies its captures into decrypt_final, whose frame keeps them alive
    // while the request runs.
    auto finish = [session, key = *hsm_key, buffer, fixed]() -> boost::asio::awaitable<Answer> {
        return decrypt_final(session, key, fixed, buffer);
    };
    utils::set_up_async_loop_task<Bytes, OptionalBytes, StreamError>(
        std::move(input_receiver), std::move(output_sender), std::move(update), std::move(finish));
    KLOG_DEBUG("Streams are ready for AES-GCM Decrypt");
    co_return ks::aes_gcm::GcmStreams(std::move(input_sender), std::move(output_receiver),
                                      std::make_unique<AesGcmExpectedLength>(buffer, fixed, false));
}

// Checks a planned encryption without creating streams. The arguments come first, so a bad IV or
// tag length is reported without contacting an HSM; with `kestrion_special` the IV argument is not
// looked at.
Pending<void, OperationError> validate_encrypt_aes_gcm(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, OptionalBytes iv,
    std::optional<std::size_t> tag_len_bits, bool kestrion_special) {
    constexpr std::string_view log_target = encrypt_target;
    if (!kestrion_special) {
        auto fits = check_encrypt_iv(iv, log_target);
        if (!fits) co_return std::unexpected(std::move(fits.error()));
    }
    // The converted length is not used; the call is made for its error alone.
    auto tag_length = tag_length_of(tag_len_bits, log_target);
    if (!tag_length) co_return std::unexpected(std::move(tag_length.error()));
    co_return co_await validate_key(std::move(session), std::move(key), true);
}

// The counterpart for decryption, with the same order of arguments before key. The tag length
// returned by the check is dropped, since decrypt_aes_gcm_unified computes it again for the
// stream.
Pending<void, OperationError> validate_decrypt_aes_gcm(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, OptionalBytes iv,
    std::optional<std::size_t> tag_len_bits, bool kestrion_special) {
    auto arguments = check_decrypt_arguments(iv, tag_len_bits, kestrion_special);
    if (!arguments) co_return std::unexpected(std::move(arguments.error()));
    co_return co_await validate_key(std::move(session), std::move(key), false);
}

}  // namespace provider_orvo::session::aes
