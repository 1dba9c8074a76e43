// AES-CTR streams: every whole block goes to the HSM in the update that completes it, in requests
// of at most 1016 blocks, each with the counter block of its position; the bytes of an
// incomplete block wait for the next update or the final step.
#include <provider_orvo/session/aes/aes_streams.hpp>

#include "../crypto_support.hpp"

#include <kestrion_sdk_common/async_rwlock.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/aes_encrypt_decrypt/aes_ctr_gcm.hpp>
#include <provider_orvo/session/validate_key_for_encrypt_decrypt.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace provider_orvo::session::aes {

namespace {

using namespace crypto_support;
namespace ks = kestrion_core::session;
namespace wire = orvo_marshaling::aes_encrypt_decrypt::aes_ctr;
using ctr_errors::OperationError;
using ctr_errors::StreamError;
using kestrion_core::plain_field;
using Answer = std::expected<OptionalBytes, StreamError>;

// Builds the one error used for counter exhaustion by ctr_update, ctr_final and increment_counter;
// the text tells whether the counter was already used up or a step would have passed its end.
StreamError counter_overflow(std::string text) {
    return StreamError(StreamError::Variant::CounterOverflow, {plain_field(std::move(text))});
}

// What the task's steps and the caller's calculator share. The counter is touched only by the
// steps, under the same lock, which an update holds across its requests so that a calculation
// sees the pending bytes before or after a whole update.
struct CtrState {
    explicit CtrState(const std::array<std::uint8_t, 16>& initial) : counter(initial) {}
    kestrion_sdk_common::AsyncRwLock lock;
    Bytes pending;  // guarded by lock; fewer than 16 bytes after every successful update
    OrvoAesCtrCounterBlock counter;  // guarded by lock
};

// The texts and operations that tell encryption from decryption.
struct Direction {
    // Picks the request builder and the response parser; the other fields are log texts and have
    // no effect on what is sent.
    bool encrypt;
    const char* log_target;
    const char* update_entry;
    const char* final_entry;
    const char* nothing_left;
    const char* received;
};
// This constant and kDecrypt have static storage, so coroutines, lambdas and AesCtrExpectedLength
// may hold a Direction by reference after the function that received it has returned. A local or
// temporary Direction would leave those references dangling.
constexpr Direction kEncrypt{true,
                             "kestrion_provider::orvo::session::aes_ctr::encryption",
                             "Encrypt update closure for AES-CTR called",
                             "Encrypt final closure for AES-CTR called",
                             "Plaintext length is 0. Returning empty ciphertext.",
                             "Received aes ctr encrypt response from the HSM."};
constexpr Direction kDecrypt{false,
                             "kestrion_provider::orvo::session::aes_ctr::decryption",
                             "Decrypt update closure for AES CTR called.",
                             "Decrypt final closure for AES CTR called.",
                             "Ciphertext length in final is 0, returning empty plaintext",
                             "Received aes ctr decrypt response from the HSM."};

// One request over all of `data` with `counter_block` (`ctr_encrypt` / `do_decryption`).
boost::asio::awaitable<std::expected<Bytes, StreamError>> ctr_request(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, const Direction& direction,
    wire::CounterBlock counter_block, Bytes data) {
    const std::string_view log_target = direction.log_target;
    const bool encrypt = direction.encrypt;
    // The closure owns the data and a copy of the counter block and does not change either, so
    // calling it again with other handles produces a request over the same bytes at the same
    // counter position.
    auto build = [encrypt, counter_block, data = std::move(data)](
                     std::uint32_t session_handle,
                     std::uint64_t key_handle) -> std::expected<HsmRequest, StreamError> {
        if (encrypt) {
            auto request = wire::create_aes_ctr_encrypt_request(key_handle, session_handle,
                                                                counter_block, data);
            if (!request)
                return std::unexpected(
                    StreamError(CommonProviderError::internal_error(std::move(request.error()))));
            return std::move(*request);
        }
        auto request =
            wire::create_aes_ctr_decrypt_request(key_handle, session_handle, counter_block, data);
        if (!request)
            return std::unexpected(
                StreamError(CommonProviderError::internal_error(std::move(request.error()))));
        return std::move(*request);
    };
    auto parse = [&direction,
                  log_target](HsmResponse response) -> std::expected<Bytes, StreamError> {
        KLOG_TRACE("{}", direction.received);
        auto output = direction.encrypt ? wire::process_ctr_encrypt_response(std::move(response))
                                        : wire::process_ctr_decrypt_response(std::move(response));
        // The message is logged before the error is moved into the stream error; the reverse order
        // would log a moved-from object.
        if (!output) {
            KLOG_ERROR("AES CTR operation received firmware error: {}", output.error().message());
            return std::unexpected(from_firmware_error<StreamError>(std::move(output.error())));
        }
        return std::move(*output);
    };
    co_return co_await send_for_key<StreamError, Bytes>(std::move(session), std::move(key),
                                                        std::move(build), std::move(parse),
                                                        log_target, "GetHsmConnectionError: ");
}

// Sends every whole block now pending, in requests of at most 16256 bytes, advancing the counter
// after each. On failure the output gathered so far is dropped with the failing request's bytes.
boost::asio::awaitable<Answer> ctr_update(std::shared_ptr<RirazuSessionInternal> session,
                                          HsmKey key, std::shared_ptr<CtrState> state,
                                          const Direction& direction, Bytes chunk) {
    const std::string_view log_target = direction.log_target;
    KLOG_TRACE("{}", direction.update_entry);
    auto guard = co_await state->lock.write();
    // New bytes go behind the ones left from the previous update, so a block split between two
    // chunks is put together in stream order. With 10 bytes pending and a chunk of 30, the loop
    // sees 40, sends 32 and leaves 8.
    state->pending.insert(state->pending.end(), chunk.begin(), chunk.end());
    Bytes output;
    while (state->pending.size() >= 16) {
        // Tested inside the loop, so an update that completes no block still succeeds after the
        // last counter value has been used; its bytes stay pending and ctr_final refuses them.
        if (state->counter.maxed()) {
            co_return std::unexpected(
                counter_overflow("Counter has overflowed during the AES-CTR operation."));
        }
        // Rounds down to whole blocks, then caps the request. With 40010 bytes pending, 40000 are
        // in whole blocks: the loop sends 16256, 16256 and 7488 bytes and leaves 10. The cap has
        // to be a multiple of 16, or a request would end inside a block and the counter would no
        // longer match the data.
        const std::size_t n = std::min(state->pending.size() / 16 * 16, kCtrMaxRequestData);
        Bytes data(state->pending.begin(), state->pending.begin() + static_cast<std::ptrdiff_t>(n));
        state->pending.erase(state->pending.begin(),
                             state->pending.begin() + static_cast<std::ptrdiff_t>(n));
        // The counter block is taken before the increment, so it belongs to the first block of
        // this request. Data and counter stay in step because the write guard is still held while
        // the request is awaited.
        auto result = co_await ctr_request(session, key, direction,
                                           state->counter.get_counter_block(), std::move(data));
        if (!result) co_return std::unexpected(std::move(result.error()));
        output.insert(output.end(), result->begin(), result->end());
        // Advances by the blocks just sent, at most 1016 for a request of 16256 bytes, so the
        // narrowing cast loses nothing. A refusal here comes after the HSM's answer, and the
        // output gathered in this update is then not returned.
        auto advanced = state->counter.increment_counter(static_cast<std::uint32_t>(n / 16));
        if (!advanced) co_return std::unexpected(std::move(advanced.error()));
    }
    if (direction.encrypt) {
        KLOG_DEBUG("AES CTR encryption: data length is: {}", output.size());
    } else {
        KLOG_TRACE("Plaintext length after decrypt update: {}", output.size());
    }
    // An update that completes no block answers with an empty byte string that is present, unlike
    // ctr_final, which answers with no value when nothing is left.
    co_return Answer(std::move(output));
}

// The remaining bytes (normally part of one block) in one request; the counter stays as it is.
boost::asio::awaitable<Answer> ctr_final(std::shared_ptr<RirazuSessionInternal> session, HsmKey key,
                                         std::shared_ptr<CtrState> state,
                                         const Direction& direction) {
    const std::string_view log_target = direction.log_target;
    KLOG_TRACE("{}", direction.final_entry);
    auto guard = co_await state->lock.write();
    Bytes rest = std::move(state->pending);
    // A moved-from vector has an unspecified content, so the explicit clear is what guarantees
    // that a later length calculation counts no pending bytes.
    state->pending.clear();
    if (direction.encrypt) {
        KLOG_DEBUG("Remaining plaintext length: {}", rest.size());
    } else {
        KLOG_TRACE("Remaining ciphertext length in final: {}", rest.size());
    }
    // Comes before the counter test on purpose of order: a message whose last whole block used the
    // final counter value ends normally, since no further counter block is needed.
    if (rest.empty()) {
        KLOG_TRACE("{}", direction.nothing_left);
        co_return Answer(std::nullopt);
    }
    // Leftover bytes need a counter block of their own even when they fill just part of it. Once
    // the counter is used up, get_counter_block would return the wrapped value 0 and repeat
    // keystream positions if the stream began there.
    if (state->counter.maxed()) {
        co_return std::unexpected(
            counter_overflow("Counter has overflowed during the AES-CTR operation."));
    }
    // After successful updates this carries 1 to 15 bytes and is sent without padding, because CTR
    // output is as long as its input. The session and key can be moved since no other request
    // follows in this step.
    auto result = co_await ctr_request(std::move(session), std::move(key), direction,
                                       state->counter.get_counter_block(), std::move(rest));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return Answer(std::move(*result));
}

// Expected output: whole blocks of pending plus input for an update, everything at the final.
class AesCtrExpectedLength final : public kestrion_core::GetExpectedOutputLength<StreamError> {
  public:
    // Shares the state with the stream's task, so the calculation follows the live pending count,
    // and the shared pointer keeps that state valid even if the task ends first.
    AesCtrExpectedLength(std::shared_ptr<CtrState> state, const Direction& direction)
        : state_(std::move(state)), direction_(direction) {}
    std::string debug() const override {
        return direction_.encrypt ? "AesCtrEncryptExpectedLength" : "AesCtrDecryptExpectedLength";
    }
    // Adds the pending bytes to the input still to come. With 10 pending and 30 bytes of input,
    // the total is 40: an update is expected to yield 32 and a final 40.
    Pending<std::uint64_t, StreamError> get_expected_output_length(std::size_t input_length,
                                                                   bool is_final) override {
        const std::string_view log_target = direction_.log_target;
        std::uint64_t pending = 0;
        {
            // The read guard waits for a running update and is released at the end of this scope,
            // before the arithmetic and logging, so it is held just long enough to copy the size.
            auto guard = co_await state_->lock.read();
            pending = state_->pending.size();
        }
        const std::uint64_t total = pending + input_length;
        // The first comparison catches a sum that wrapped around 64 bits, which would otherwise
        // look like a small, acceptable length.
        if (total < pending || total > kCtrMaxStreamData) {
            KLOG_ERROR("Maximum size {} of AES CTR {} request reached. {} length: {}",
                       kCtrMaxStreamData, direction_.encrypt ? "encrypt" : "decrypt",
                       direction_.encrypt ? "Plaintext" : "Ciphertext", total);
            co_return std::unexpected(
                StreamError(CommonDataError(CommonDataError::Variant::DataLenRange)));
        }
        co_return is_final ? total : total / 16 * 16;
    }

  private:
    std::shared_ptr<CtrState> state_;
    const Direction& direction_;
};

// Sets up a stream in either direction. The IV length, the key type and the key's permission are
// settled first; channels and the loop task are created after that, so a refused call leaves no
// task behind.
Pending<ks::CipherStreams<StreamError>, OperationError> aes_ctr_stream(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, Bytes initial_counter_block,
    const Direction& direction) {
    const std::string_view log_target = direction.log_target;
    // Besides giving the caller a precise error before any HSM traffic, this protects the copy
    // into the 16-byte array below, which would overrun on a longer input.
    if (initial_counter_block.size() != 16) {
        KLOG_ERROR("The initial counter block must be 16 bytes, got {}",
                   initial_counter_block.size());
        co_return std::unexpected(OperationError(
            OperationError::Variant::InvalidIv,
            {plain_field(fmt::format("The initial counter block was {} bytes, but AES CTR only "
                                     "accepts 16 bytes.",
                                     initial_counter_block.size()))}));
    }
    auto hsm_key = hsm_key_of<OperationError>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    namespace checks = validate_key_for_encrypt_decrypt;
    // Not a conditional expression of two co_awaits: GCC 12 mishandles the temporaries of one
    // (a refusal came back as an error that holds itself).
    std::expected<void, ValidateKeyError> checked;
    if (direction.encrypt) {
        checked = co_await checks::validate_key_for_aes_encrypt_with_retry(*session, *key);
    } else {
        checked = co_await checks::validate_key_for_aes_decrypt_with_retry(*session, *key);
    }
    if (!checked)
        co_return std::unexpected(from_validate_key_error<OperationError>(checked.error()));
    KLOG_TRACE("Successfully validated the key can be used for AES-CTR {}.",
               direction.encrypt ? "encryption" : "decryption");
    std::array<std::uint8_t, 16> initial{};
    std::copy(initial_counter_block.begin(), initial_counter_block.end(), initial.begin());
    // Owned jointly by the update step, the final step and the length calculator; all of them must
    // get this same object, or the calculator would not see the task's pending bytes.
    auto state = std::make_shared<CtrState>(initial);
    auto [input_sender, input_receiver] = UnboundedChannel<Bytes>::create();
    auto [output_sender, output_receiver] = UnboundedChannel<Answer>::create();
    // This lambda is not a coroutine itself: it passes copies of its captures to ctr_update, whose
    // frame then owns them. The reference capture binds to kEncrypt or kDecrypt, not to this
    // function's parameter, so it outlives the call.
    auto update = [session, key = *hsm_key, state,
                   &direction](Bytes chunk) -> boost::asio::awaitable<Answer> {
        return ctr_update(session, key, state, direction, std::move(chunk));
    };
    auto finish = [session, key = *hsm_key, state, &direction]() -> boost::asio::awaitable<Answer> {
        return ctr_final(session, key, state, direction);
    };
    // The task gets the receiving end of the input and the sending end of the output; the caller
    // receives the opposite ends in the returned streams.
    utils::set_up_async_loop_task<Bytes, OptionalBytes, StreamError>(
        std::move(input_receiver), std::move(output_sender), std::move(update), std::move(finish));
    KLOG_DEBUG("Streams are ready for AES-CTR {}", direction.encrypt ? "Encrypt" : "Decrypt");
    co_return ks::CipherStreams<StreamError>(
        std::move(input_sender), std::move(output_receiver),
        std::make_unique<AesCtrExpectedLength>(std::move(state), direction));
}

}  // namespace

// Keeps the first 12 bytes unchanged and reads the last 4 as a big-endian number, so a tail of 00
// 00 01 02 gives 258. The casts come before the shifts because a byte of 0x80 or more, promoted to
// int, would reach the sign bit when shifted by 24.
OrvoAesCtrCounterBlock::OrvoAesCtrCounterBlock(const std::array<std::uint8_t, 16>& initial) {
    std::copy(initial.begin(), initial.begin() + 12, prefix_.begin());
    counter_ = static_cast<std::uint32_t>(initial[12]) << 24 |
               static_cast<std::uint32_t>(initial[13]) << 16 |
               static_cast<std::uint32_t>(initial[14]) << 8 |
               static_cast<std::uint32_t>(initial[15]);
}

// The inverse of the constructor: 258 is written back as 00 00 01 02 behind the unchanged prefix.
// Callers test maxed() first, because after the last value the number stored here is 0 again.
std::array<std::uint8_t, 16> OrvoAesCtrCounterBlock::get_counter_block() const {
    std::array<std::uint8_t, 16> block{};
    std::copy(prefix_.begin(), prefix_.end(), block.begin());
    block[12] = static_cast<std::uint8_t>(counter_ >> 24);
    block[13] = static_cast<std::uint8_t>(counter_ >> 16);
    block[14] = static_cast<std::uint8_t>(counter_ >> 8);
    block[15] = static_cast<std::uint8_t>(counter_);
    return block;
}

// Moves the counter past the given number of blocks without ever carrying into the prefix. From
// 0xFFFFFFFE, a step of 2 succeeds and marks the counter as used up, while a step of 3 is refused
// and leaves it unchanged.
std::expected<void, StreamError> OrvoAesCtrCounterBlock::increment_counter(std::uint32_t blocks) {
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::aes_ctr::aes_ctr_counter_block";
    KLOG_TRACE("counter block is currently: {} (0x{:08X})", counter_, counter_);
    // The sum is formed in 64 bits so that passing the end shows as a value above 2^32 instead of
    // wrapping unnoticed.
    const std::uint64_t sum = std::uint64_t{counter_} + blocks;
    constexpr std::uint64_t wrap = std::uint64_t{1} << 32;
    if (sum > wrap) {
        return std::unexpected(counter_overflow("Counter will overflow during AES-CTR operation."));
    }
    // Landing exactly on 2^32 means the last block used 0xFFFFFFFF, which is a legal position. The
    // failure is therefore put off until more data needs a counter block.
    if (sum == wrap) {
        KLOG_WARN(
            "Counter has been maxed. The next attempt to use this counter for an operation will "
            "result in overflow");
        maxed_ = true;
    }
    // The cast turns 2^32 into 0, so the number alone cannot tell an exhausted counter from one
    // that starts at 0; maxed_ carries that difference.
    counter_ = static_cast<std::uint32_t>(sum);
    KLOG_TRACE("counter block incremented to: {} (0x{:08X})", counter_, counter_);
    return {};
}

Pending<ks::CipherStreams<StreamError>, OperationError> aes_ctr_encrypt(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, Bytes initial_counter_block) {
    return aes_ctr_stream(std::move(session), std::move(key), std::move(initial_counter_block),
                          kEncrypt);
}

Pending<ks::CipherStreams<StreamError>, OperationError> aes_ctr_decrypt(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, Bytes initial_counter_block) {
    return aes_ctr_stream(std::move(session), std::move(key), std::move(initial_counter_block),
                          kDecrypt);
}

}  // namespace provider_orvo::session::aes
