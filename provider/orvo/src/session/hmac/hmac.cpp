// HMAC streams: the message is collected on the client and the HSM computes the MAC over it in one
// request at the end. Verification compares that MAC with the caller's expected MAC on the client,
// in constant time; the expected MAC never leaves the client.
#include <provider_orvo/session/mac/mac_streams.hpp>

#include "../crypto_support.hpp"

#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/hmac/hmac.hpp>

#include <openssl/crypto.h>

namespace provider_orvo::session::mac {

namespace {

using namespace crypto_support;
namespace ks = kestrion_core::session;
namespace wire = orvo_marshaling::hmac;
using hmac_errors::HmacSignStreamError;
using hmac_errors::HmacVerifyStreamError;
using ks::hmac::hmac_verify::ExpectedMac;
using ks::hmac::hmac_verify::HmacVerifyInputData;
using ks::sign_verify::DataChunk;
using ks::sign_verify::InProgress;

constexpr std::string_view sign_target = "kestrion_provider::orvo::session::hmac::hmac_sign";
constexpr std::string_view verify_target = "kestrion_provider::orvo::session::hmac::hmac_verify";

// One error for two cases: a chunk that would pass the client's limit in add_message, and an
// InvalidLength answer from the HSM.
template <class E>
E bad_data_length() {
    return E(CommonDataError(CommonDataError::Variant::DataLenRange));
}

// Concerns the expected MAC alone and is raised while it streams in, once its parts add up to more
// than the hash can produce. Lengths of the message go through bad_data_length.
HmacVerifyStreamError bad_mac_length() {
    return HmacVerifyStreamError(HmacVerifyStreamError::Variant::Signature,
                                 {ks::signature_fault(ks::SignatureFault::BadLength)});
}

// The HSM's refusal. The HSM only computes the MAC, so its length and input refusals concern the
// message: for verification they are data errors; for signing an input refusal stays internal.
// A refused key right has no row of its own: the firmware error travels whole.
template <class E>
E from_firmware_error_to_hmac_stream_error(FirmwareError error) {
    using FV = FirmwareError::Variant;
    // Has to precede the call to from_firmware_error at the end, which would otherwise choose the
    // mapping for a refused key right.
    if (error.variant() == FV::KeyNotPermitted)
        return E(CommonProviderError::internal_error(std::move(error)));
    if (error.variant() == FV::InvalidLength) return bad_data_length<E>();
    if (error.variant() == FV::InvalidInputData) {
        // Decided at compile time from E, so the same firmware answer gives DataInvalid in the
        // verify instantiation and an internal error in the sign one.
        if constexpr (std::is_same_v<E, HmacVerifyStreamError>)
            return E(CommonDataError(CommonDataError::Variant::DataInvalid));
        return E(CommonProviderError::internal_error(std::move(error)));
    }
    return from_firmware_error<E>(std::move(error));
}

// One HMAC request over `message`; yields the MAC the HSM computed.
template <class E>
boost::asio::awaitable<std::expected<Bytes, E>> hmac_on_hsm_with_retry(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, Bytes message, HashAlgorithm hash,
    std::string_view log_target, const char* sending,
    std::optional<std::string_view> lost_connection_prefix) {
    // Takes over the message once and then only reads it, so the builder can run again with other
    // handles and still send the full message.
    auto build = [message = std::move(message), hash, log_target, sending](
                     std::uint32_t session_handle,
                     std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
        KLOG_TRACE("{}", sending);
        KLOG_TRACE("HSM session handle is {}", session_handle);
        // The numeric value of the enumerator goes into the request, so renumbering HashAlgorithm
        // would change which hash the HSM is asked for.
        auto request = wire::create_hmac_request(session_handle, key_handle, message,
                                                 static_cast<std::uint8_t>(hash));
        // A refusal here is treated as internal, not as the caller's mistake, because add_message
        // has already held the message to the limit for its hash.
        if (!request)
            return std::unexpected(
                E(CommonProviderError::internal_error(std::move(request.error()))));
        return std::move(*request);
    };
    auto parse = [log_target](HsmResponse response) -> std::expected<Bytes, E> {
        auto mac = wire::get_hmac_result(std::move(response));
        if (!mac) {
            KLOG_ERROR("Error from HSM during HMAC operation: {}", mac.error().message());
            return std::unexpected(
                from_firmware_error_to_hmac_stream_error<E>(std::move(mac.error())));
        }
        return std::move(*mac);
    };
    co_return co_await send_for_key<E, Bytes>(std::move(session), std::move(key), std::move(build),
                                              std::move(parse), log_target, lost_connection_prefix);
}

// The message buffer's update: a chunk past the limit is refused and dropped.
template <class E>
std::expected<void, E> add_message(SharedBuffer& buffer, const Bytes& chunk, std::size_t limit,
                                   std::string_view log_target) {
    // The buffer is shared with the length calculator, so the size check and the insert happen
    // under one lock and a reader sees a chunk either whole or not at all.
    std::lock_guard guard(buffer.mutex);
    // Checked before the insert, on the total and not the chunk. With SHA-256 (limit 16288) and
    // 16000 bytes held, a 200-byte chunk makes 16200 and is added; a 300-byte one would make 16300
    // and is refused.
    if (!utils::ensure_data_size_doesnt_exceed_limit(buffer.data.size() + chunk.size(), limit))
        return std::unexpected(bad_data_length<E>());
    buffer.data.insert(buffer.data.end(), chunk.begin(), chunk.end());
    KLOG_TRACE("Added chunk, total size of buffer is now {}", buffer.data.size());
    return {};
}

Bytes take(SharedBuffer& buffer) {
    std::lock_guard guard(buffer.mutex);
    Bytes data = std::move(buffer.data);
    // A moved-from vector is valid but its content is unspecified; clearing it makes sure that the
    // shared buffer reads as empty afterwards.
    buffer.data.clear();
    return data;
}

}  // namespace

// The full digest size in bytes. hmac_sign announces it as the output length, and hmac_verify uses
// it as the upper bound for the expected MAC.
std::size_t hmac_mac_length(HashAlgorithm hash) noexcept {
    switch (hash) {
        case HashAlgorithm::Sha1:
            return 20;
        case HashAlgorithm::Sha224:
            return 28;
        case HashAlgorithm::Sha256:
            return 32;
        case HashAlgorithm::Sha384:
            return 48;
        case HashAlgorithm::Sha512:
            return 64;
    }
    // Reached only by a value outside the enumerators. As a bound, zero makes hmac_verify refuse
    // any non-empty expected MAC.
    return 0;
}

// The most message bytes one request may carry for each hash. The whole message has to fit, since
// there is no multi-part HMAC here. SHA-224 has its own, smaller limit than SHA-256, so the two
// can't be merged.
std::size_t hmac_data_limit(HashAlgorithm hash) noexcept {
    switch (hash) {
        case HashAlgorithm::Sha1:
        case HashAlgorithm::Sha256:
            return 16288;
        case HashAlgorithm::Sha224:
            return 16256;
        case HashAlgorithm::Sha384:
        case HashAlgorithm::Sha512:
            return 16224;
    }
    return 0;
}

// Sends nothing to the HSM while opening: it finds the key, wires up the channels and returns the
// streams. Errors about the key's rights or the connection therefore appear on the output stream
// at the end.
Pending<ks::SignStreams<HmacSignStreamError>, HmacSignStreamError> hmac_sign(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, HashAlgorithm hash) {
    using E = HmacSignStreamError;
    using Answer = std::expected<ks::SignStatus<>, E>;
    constexpr std::string_view log_target = sign_target;
    auto hsm_key = hsm_key_of<E>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    KLOG_TRACE("Successfully retrieved HSM key for HMAC Sign");
    const std::size_t limit = hmac_data_limit(hash);
    // Shared by three users: update fills it, finish empties it, and the length calculator
    // returned to the caller reads it.
    auto buffer = std::make_shared<SharedBuffer>();
    auto [input_sender, input_receiver] = UnboundedChannel<Bytes>::create();
    auto [output_sender, output_receiver] = UnboundedChannel<Answer>::create();
    // Runs for each chunk and touches only the local buffer. An accepted chunk is answered with
    // InProgress, a refused one with the length error.
    auto update = [buffer, limit](Bytes chunk) -> boost::asio::awaitable<Answer> {
        auto added = add_message<E>(*buffer, chunk, limit, sign_target);
        if (!added) co_return std::unexpected(std::move(added.error()));
        co_return ks::SignStatus<>(InProgress{});
    };
    // take leaves the buffer empty, so the message is moved into the request rather than kept
    // twice. A stream without chunks is not special here: an empty message goes to the request
    // builder.
    auto finish = [session, key = *hsm_key, buffer, hash]() -> boost::asio::awaitable<Answer> {
        constexpr std::string_view log_target = sign_target;
        KLOG_TRACE("Finalizing HMAC");
        auto mac = co_await hmac_on_hsm_with_retry<E>(
            session, key, take(*buffer), hash, sign_target, "Sending HMAC sign request to HSM",
            // Signing reports a lost connection through its result only.
            std::nullopt);
        if (!mac) co_return std::unexpected(std::move(mac.error()));
        KLOG_TRACE("Successfully processed HMAC sign response");
        co_return ks::SignStatus<>(std::move(*mac));
    };
    // The task gets the receiving end of the input and the sending end of the output; the opposite
    // ends go to the caller below. Swapping update and finish would contact the HSM for each
    // chunk.
    utils::set_up_async_loop_task<Bytes, ks::SignStatus<>, E>(
        std::move(input_receiver), std::move(output_sender), std::move(update), std::move(finish));
    co_return ks::SignStreams<E>(
        std::move(input_sender), std::move(output_receiver),
        std::make_unique<MacLengthCalculator<E>>("HmacSignExpectedLengthCalculator", buffer, limit,
                                                 hmac_mac_length(hash)));
}

Pending<ks::hmac::HmacVerifyStreams, HmacVerifyStreamError> hmac_verify(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, HashAlgorithm hash) {
    using E = HmacVerifyStreamError;
    using Answer = std::expected<ks::VerifyStatus, E>;
    auto hsm_key = hsm_key_of<E>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    const std::size_t limit = hmac_data_limit(hash);
    const std::size_t mac_length = hmac_mac_length(hash);
    // Two buffers, because message chunks and parts of the expected MAC share one input channel.
    // Each item is sorted by its type, so the two kinds may arrive interleaved, as long as each
    // kind is in its own order.
    auto message = std::make_shared<SharedBuffer>();
    auto expected = std::make_shared<SharedBuffer>();
    auto [input_sender, input_receiver] = UnboundedChannel<HmacVerifyInputData>::create();
    auto [output_sender, output_receiver] = UnboundedChannel<Answer>::create();
    auto update = [message, expected, limit,
                   mac_length](HmacVerifyInputData item) -> boost::asio::awaitable<Answer> {
        constexpr std::string_view log_target = verify_target;
        if (auto* chunk = std::get_if<DataChunk>(&item)) {
            KLOG_TRACE("Updating the plaintext with additional message data.");
            auto added = add_message<E>(*message, chunk->data, limit, verify_target);
            if (!added) co_return std::unexpected(std::move(added.error()));
        } else {
            KLOG_TRACE("Updating signature used for HMAC signature verification.");
            const Bytes& part = std::get<ExpectedMac>(item).mac;
            // Held over both the size check and the insert, as in add_message.
            std::lock_guard guard(expected->mutex);
            const std::size_t total = expected->data.size() + part.size();
            // Only too long is an error at this point. For SHA-256, parts of 20 and 13 bytes add
            // up to 33, over the 32 allowed, and the second is refused with BadLength.
            if (!utils::ensure_data_size_doesnt_exceed_limit(total, mac_length))
                co_return std::unexpected(bad_mac_length());
            expected->data.insert(expected->data.end(), part.begin(), part.end());
        }
        co_return ks::VerifyStatus(InProgress{});
    };
    auto finish = [session, key = *hsm_key, message, expected,
                   hash]() -> boost::asio::awaitable<Answer> {
        constexpr std::string_view log_target = verify_target;
        Bytes data = take(*message);
        // A shorter expected MAC (a truncated one, or none) is no error: it does not verify.
        Bytes wanted = take(*expected);
        // The HSM is asked even when the expected MAC already has the wrong length, so a key or
        // connection error is reported ahead of a failed comparison.
        auto mac =
            co_await hmac_on_hsm_with_retry<E>(session, key, std::move(data), hash, verify_target,
                                               "Sending HMAC verify request to HSM", "");
        if (!mac) co_return std::unexpected(std::move(mac.error()));
        KLOG_TRACE("Successfully processed HMAC verify response");
        // The sizes are compared first, and this also keeps CRYPTO_memcmp within both buffers. A
        // 16-byte prefix of a SHA-256 MAC gives 32 against 16 and so false, even if all its bytes
        // match.
        const bool valid = mac->size() == wanted.size() &&
                           CRYPTO_memcmp(mac->data(), wanted.data(), wanted.size()) == 0;
        // A mismatch is a normal answer holding false; an error on this stream means that no
        // verdict was reached. Callers have to check both.
        co_return ks::VerifyStatus(valid);
    };
    utils::set_up_async_loop_task<HmacVerifyInputData, ks::VerifyStatus, E>(
        std::move(input_receiver), std::move(output_sender), std::move(update), std::move(finish));
    // The last argument is 0 where hmac_sign passes the MAC length, as verification returns a
    // status and no bytes. The calculator watches only the message buffer, not the expected MAC.
    co_return ks::hmac::HmacVerifyStreams(
        std::move(input_sender), std::move(output_receiver),
        std::make_unique<MacLengthCalculator<E>>("HmacVerifyExpectedLengthCalculator", message,
                                                 limit, 0));
}

}  // namespace provider_orvo::session::mac
