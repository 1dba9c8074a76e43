// The end-to-end channel of one server link: its negotiation relayed as HSM messages, and the
// sealing and opening of every request and answer.
#include <provider_orvo/hsm_connection/e2e_encryption.hpp>

#include <kestrion_provider_common/e2e_encryption/e2e_encryption.hpp>
#include <kestrion_provider_common/server_connection/server_connection.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/timer_settings.hpp>
#include <orvo_marshaling/common/request_buffers.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>

#include <mutex>

namespace provider_orvo::hsm_connection::e2e_encryption {
namespace {
constexpr std::string_view log_target =
    "kestrion_provider::orvo::hsm_connection::e2e_encryption::e2e_encryption";
namespace pc = kestrion_provider_common::e2e_encryption;
using pc::E2eEncryptionError;
using EK = E2eEncryptionError::Kind;
using HV = HsmConnectionError::Variant;

// A sealed record's bytes beyond its plaintext: header, explicit nonce and tag.
constexpr std::size_t kSealedRecordOverhead = 32;
constexpr std::uint8_t kInitRequestType = 75;
constexpr std::uint8_t kInitResponseType = 74;

// Applies to one exchange at a time. Negotiation makes three, the init command and two handshake
// steps, so it can last up to about three times this value before it fails.
std::chrono::nanoseconds request_timeout() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        kestrion_sdk_common::timer_settings().connect_request_timeout);
}

// The length field counts the payload without the header and has 16 bits, so a flight must not
// exceed 65535 bytes.
HsmRequest handshake_request(std::uint8_t type, std::vector<std::uint8_t> payload) {
    orvo_api_sys::zoz_msg_fixed header{};
    header.in_len = static_cast<std::uint16_t>(payload.size());
    header.msg_type = type;
    header.e2e_msg = 1;
    return HsmRequest::from_parts(header, {}, std::move(payload));
}

}  // namespace

// How the connection layer sees a failure of the channel.
HsmConnectionError from_e2e_encryption_error(const E2eEncryptionError& error) {
    // Failures on the client's side of the negotiation become E2eInitializeError, while failed or
    // refused answers from the other end mostly become Disconnected. That variant is built without
    // any detail here, so the log line before it is the only place where the cause is kept.
    // Sealing and opening failures carry the original error along.
    switch (error.kind()) {
        case EK::InvalidCACertPath:
            return HsmConnectionError(
                HV::E2eInvalidCACertPath,
                {kestrion_core::plain_field(kestrion_core::debug_quoted(error.text()))});
        case EK::HandshakeStepRequestFailed:
        case EK::NegotiateFailed:
            return HsmConnectionError::text(HV::E2eInitializeError, error.message());
        case EK::E2eInitializeFailed:
            return HsmConnectionError::text(HV::E2eInitializeError,
                                            "E2E Encryption Initialization failed");
        case EK::ServerConnection:
            KLOG_ERROR("Server connection hit an error during e2e negotiation. Internal Error: {}",
                       error.inner() ? error.inner()->message() : std::string());
            return HsmConnectionError(HV::Disconnected);
        case EK::HandshakeStepResponseFailed:
            KLOG_ERROR("Handshake failed. Message: {}", error.text());
            return HsmConnectionError(HV::Disconnected);
        case EK::E2eInitializeResponseFailed:
            KLOG_ERROR("Could not process E2e initialization response.");
            return HsmConnectionError(HV::Disconnected);
        case EK::Disconnected:
            KLOG_ERROR("E2e disconnected. Message: {}", error.text());
            return HsmConnectionError(HV::Disconnected);
        case EK::EncryptFailed:
        case EK::EncryptFormattingFailed:
            return HsmConnectionError(HV::E2eRequestProcessingError, error);
        case EK::DecryptFailed:
        case EK::E2eResponseHeaderFailed:
        case EK::E2eResponseFormattingFailed:
            return HsmConnectionError(HV::E2eResponseProcessingError, error);
        case EK::ServerResponseError:
            // The cast yields null when there is no inner error or it is of another type; the
            // failure is then reported as E2eInternalError below.
            if (const auto* firmware =
                    dynamic_cast<const kestrion_marshaling_common::errors::FirmwareError*>(
                        error.inner())) {
                return HsmConnectionError::server_response(*firmware);
            }
            break;
        default:
            break;
    }
    return HsmConnectionError(HV::E2eInternalError, error);
}

namespace {

// Chooses the error for a response that could not be prepared for opening. A nonzero status from
// the HSM takes precedence over the formatting problem, since an error answer may well not have
// the shape of a sealed record.
E2eEncryptionError from_prepare_e2e_response_error(
    const orvo_marshaling::e2e_channel::PrepareE2eResponseError& error, std::uint32_t status) {
    using PK = orvo_marshaling::e2e_channel::PrepareE2eResponseError::Kind;
    KLOG_ERROR("Failed to prepare E2E response. Error: {}", error.message());
    if (status != 0) {
        // These two status values end up as a Disconnected error in the connection layer, unlike
        // other firmware errors, which are passed on as server responses.
        if (status == 0x44400084u || status == 0x44400085u) {
            return E2eEncryptionError(EK::Disconnected,
                                      "Server reported memory issues. Disconnecting.");
        }
        // The mapping returns an expected whose error side holds the firmware error, so the
        // negative test is the one that found something to report. A status that maps to no error
        // falls through to the header failure.
        auto firmware = orvo_marshaling::errors::from_u32_to_firmware_error(status);
        if (!firmware) return E2eEncryptionError::server_response_error(firmware.error());
        return E2eEncryptionError(EK::E2eResponseHeaderFailed);
    }
    // The size decides how the caller sees it. With InvalidResponseSize, a value of 70000 gives
    // E2eResponseLengthExceeded, which from_e2e_encryption_error turns into E2eInternalError; a
    // value of 100 gives E2eResponseHeaderFailed and so E2eResponseProcessingError.
    if (error.kind() == PK::InvalidResponseSize && error.value() > 65535) {
        return E2eEncryptionError(EK::E2eResponseLengthExceeded);
    }
    return E2eEncryptionError(EK::E2eResponseHeaderFailed);
}

}  // namespace

HsmRequest create_e2e_encrypt_init_request(std::uint32_t application_value,
                                           std::uint32_t link_kind) {
    orvo_api_sys::zoz_msg_fixed header{};
    header.in_len = 8;
    header.msg_type = kInitRequestType;
    header.e2e_msg = 1;
    std::vector<std::uint8_t> payload(8);
    // Both numbers are written least significant byte first, whatever the host's byte order:
    // application_value 0x01020304 becomes 04 03 02 01 in bytes 0 to 3, and link_kind fills bytes
    // 4 to 7 the same way. Together they make up the 8 in in_len.
    for (int i = 0; i < 4; ++i) {
        payload[i] = static_cast<std::uint8_t>(application_value >> (8 * i));
        payload[4 + i] = static_cast<std::uint8_t>(link_kind >> (8 * i));
    }
    return HsmRequest::from_parts(header, {}, std::move(payload));
}

struct RirazuE2eConnection::Inner {
    explicit Inner(pc::E2eConnectionInner session) : session(std::move(session)) {}
    // Held for one seal or open only.
    std::mutex lock;
    pc::E2eConnectionInner session;  // guarded by lock, but for its admission of arriving replies
};

RirazuE2eConnection::RirazuE2eConnection(std::shared_ptr<Inner> inner, std::uint32_t handle)
    : inner_(std::move(inner)), e2e_session_handle_(handle) {}
RirazuE2eConnection::~RirazuE2eConnection() = default;

namespace {

// Opens the negotiation and returns the session handle from the answer. The status is tested
// before the type and the payload, so nothing of a refused answer is interpreted.
boost::asio::awaitable<std::expected<std::uint32_t, E2eEncryptionError>>
perform_encrypt_init_command(std::shared_ptr<ServerConnection> link,
                             std::uint32_t application_value, std::uint32_t link_kind) {
    auto request = create_e2e_encrypt_init_request(application_value, link_kind);
    KLOG_TRACE("sending E2E_ENCRYPTION_INIT message");
    auto response = co_await link->send(std::move(request), request_timeout());
    if (!response)
        co_return std::unexpected(E2eEncryptionError::server_connection(response.error()));
    if (response->header.status != 0)
        co_return std::unexpected(E2eEncryptionError(EK::E2eInitializeResponseFailed));
    if (response->header.msg_type != kInitResponseType) {
        KLOG_ERROR("Received invalid response from the dispatcher.");
        co_return std::unexpected(E2eEncryptionError(EK::E2eInitializeResponseFailed));
    }
    // Four bytes are needed for the handle. A longer payload is accepted and the rest ignored.
    if (response->payload.size() < 4) {
        KLOG_ERROR(
            "Invalid hsm response payload length received. Payload length: {}. Minimum expected: "
            "{}",
            response->payload.size(), 4);
        co_return std::unexpected(E2eEncryptionError(EK::E2eInitializeFailed));
    }
    const auto& p = response->payload;
    // Least significant byte first: 78 56 34 12 gives 0x12345678. The top byte is cast before the
    // shift because it would otherwise be promoted to int, where a value of 0x80 or more would be
    // shifted into the sign bit.
    const std::uint32_t handle =
        p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    KLOG_TRACE("E2e session handle: {:x}", handle);
    co_return handle;
}

// Sends one client flight and returns the HSM's answer flight.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, E2eEncryptionError>>
perform_tls_handshake_step(std::shared_ptr<ServerConnection> link, std::vector<std::uint8_t> flight,
                           std::uint8_t request_type, std::uint8_t response_type) {
    // The handshake had nothing to send although a step was due. It ends here, before an empty
    // message goes out.
    if (flight.empty()) {
        KLOG_ERROR("Failed to read TLS Handshake protocol data. Error: {}",
                   "E2eIoServerStreamReadFailed");
        co_return std::unexpected(E2eEncryptionError(EK::HandshakeStepRequestFailed,
                                                     "Failed to read TLS Handshake protocol data.",
                                                     request_type));
    }
    auto request = handshake_request(request_type, std::move(flight));
    KLOG_TRACE("successfully created TLS handshake request.");
    auto response = co_await link->send(std::move(request), request_timeout());
    if (!response)
        co_return std::unexpected(E2eEncryptionError::server_connection(response.error()));
    KLOG_TRACE("received HSM response for TLS handshake request.");
    if (response->header.status != 0) {
        co_return std::unexpected(E2eEncryptionError(EK::HandshakeStepResponseFailed,
                                                     "HSM returned an error during E2E handshake.",
                                                     response_type));
    }
    // The answer must have the exact type paired with this request. An answer of 71 to a 67
    // request, for example, is rejected here and its payload never reaches the handshake.
    if (response->header.msg_type != response_type) {
        co_return std::unexpected(E2eEncryptionError(
            EK::HandshakeStepResponseFailed,
            fmt::format(
                "Invalid message type received from the dispatcher. received: {}, expected: {}",
                response->header.msg_type, response_type),
            response_type));
    }
    // An empty answer would leave the next handshake step without input from the HSM, so it counts
    // as a failure even when status and type are right.
    if (response->payload.empty()) {
        co_return std::unexpected(E2eEncryptionError(
            EK::HandshakeStepResponseFailed,
            "Failed to write TLS handshake message to the TLS library.", response_type));
    }
    co_return std::move(response->payload);
}

}  // namespace

// Negotiates a session over link and returns the connection that seals and opens with it. Any
// failure along the way ends the attempt and is translated once, by the fail helper; no partly
// negotiated connection gets out.
boost::asio::awaitable<std::expected<std::shared_ptr<RirazuE2eConnection>, HsmConnectionError>>
RirazuE2eConnection::new_(std::shared_ptr<ServerConnection> link,
                          std::shared_ptr<const CheckedAuthenticationData> credentials,
                          std::uint32_t application_value, std::uint32_t link_kind) {
    auto fail = [](const E2eEncryptionError& e) {
        return std::unexpected(from_e2e_encryption_error(e));
    };
    // Comes before the first message, so credentials that cannot start a handshake fail without
    // any traffic to the HSM.
    auto handshake = pc::initiate_handshake(*credentials);
    if (!handshake) co_return fail(handshake.error());
    KLOG_TRACE("Successfully created E2E negotiation task.");

    auto handle = co_await perform_encrypt_init_command(link, application_value, link_kind);
    if (!handle) co_return fail(handle.error());

    // hello (67/68), then key exchange (69/71); the client's last step completes the session.
    std::vector<std::uint8_t> server_bytes;
    constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 2> steps{{{67, 68}, {69, 71}}};
    // server_bytes is empty on the first pass, so the first step starts the handshake unprompted.
    // Its flight goes out as 67 and the payload of the 68 answer feeds the second step; that
    // flight goes out as 69 and the 71 answer is left for the step after the loop. The state
    // machine is thus stepped three times for two exchanges, and the order cannot be changed.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto step = handshake->step(server_bytes);
        if (!step) co_return fail(pc::from_establish_e2e_error(step.error()));
        auto answer = co_await perform_tls_handshake_step(link, std::move(step->flight),
                                                          steps[i].first, steps[i].second);
        if (!answer) co_return fail(answer.error());
        server_bytes = std::move(*answer);
        if (i == 0) {
            KLOG_TRACE("E2E handshake client/server hello processed successfully.");
        } else {
            KLOG_TRACE("E2E handshake key-exchange processed successfully.");
        }
    }
    auto last = handshake->step(server_bytes);
    if (!last) co_return fail(pc::from_establish_e2e_error(last.error()));
    // A step may succeed and still want more data. Since no further exchange follows, a handshake
    // that is not complete now is a failure, and finish must not be called on it.
    if (!last->complete) {
        co_return fail(
            E2eEncryptionError(EK::NegotiateFailed, "the HSM did not complete the handshake"));
    }
    auto session = handshake->finish();
    if (!session) co_return fail(session.error());
    KLOG_TRACE("Successfully negotiated E2E handshake.");
    // Shared so that the hook below can hold a weak reference. The link keeps the hook, and a
    // strong reference there would keep the session alive as long as the link, even after the
    // connection object is gone.
    auto inner = std::make_shared<Inner>(std::move(*session));
    // The replies' numbers enter the window in the order the link reads them, not in the order
    // their callers get round to opening them.
    link->set_arrival_hook([weak = std::weak_ptr<Inner>(inner)](const HsmResponse& response) {
        // Responses from which no sequence number can be read are passed over here; if one belongs
        // to a sealed request, its caller meets the error when opening it.
        const auto n = orvo_marshaling::e2e_channel::e2e_response_sequence(response);
        if (!n) return;
        // The locked pointer keeps the session alive during the call, even if the connection is
        // destroyed on another thread meanwhile. Inner::lock is not taken, so reading from the
        // link does not wait for a seal or open in progress.
        if (auto alive = weak.lock()) alive->session.admit_on_arrival(*n);
    });
    // The hook is in place before the connection is handed out, hence before a request can be
    // sealed with it and a reply to it arrive.
    co_return std::make_shared<RirazuE2eConnection>(std::move(inner), *handle);
}

// Seals the payload of request and wraps the record into a new request; the original is left
// unchanged. This is the whole work without a coroutine, for callers that cannot or need not
// await.
std::expected<HsmRequest, HsmConnectionError> RirazuE2eConnection::create_e2e_request_now(
    const HsmRequestT& request, FragmentLengths fragments) {
    namespace buffers = orvo_marshaling::common::request_buffers;
    // The sealed record lives only until it is wrapped: in a buffer of the thread's.
    const auto payload = request.payload_slice();
    // Room for the plaintext and the record's extra bytes: a payload of 100 bytes takes a buffer
    // of 132.
    std::vector<std::uint8_t> record = buffers::take(payload.size() + kSealedRecordOverhead);
    // Returns the buffer on every way out, including the two error returns. It holds a reference,
    // so record has to be declared before it and outlive it.
    struct GivenBack {
        std::vector<std::uint8_t>& record;
        ~GivenBack() { buffers::give(std::move(record)); }
    } given_back{record};
    // The lambda confines the lock to the encryption itself. Logging and wrapping work on this
    // call's own data and run after it is released, so other callers are not held up by them.
    auto sealed = [&] {
        std::lock_guard guard(inner_->lock);
        return inner_->session.encrypt_into(payload, record);
    }();
    if (!sealed) return std::unexpected(from_e2e_encryption_error(sealed.error()));
    KLOG_TRACE("Successfully encrypted the payload of the request using e2e.");
    auto wrapped = orvo_marshaling::e2e_channel::create_e2e_encrypt_record(request, fragments,
                                                                           record, *sealed);
    if (!wrapped) {
        KLOG_ERROR("Failed to format packet for e2e channel. Error: {}", wrapped.error().debug());
        return std::unexpected(
            from_e2e_encryption_error(E2eEncryptionError(EK::EncryptFormattingFailed)));
    }
    return std::move(*wrapped);
}

// request is a reference and the body does not run before the awaitable is awaited, so the caller
// must keep the request alive until then. There is no suspension point inside.
boost::asio::awaitable<std::expected<HsmRequest, HsmConnectionError>>
RirazuE2eConnection::create_e2e_request(const HsmRequestT& request, FragmentLengths fragments) {
    co_return create_e2e_request_now(request, fragments);
}

namespace {

// Shared by the plain and the secret answer: checks and decryption are the same, and the two
// differ only in the type into which the decrypted content is put.
template <class Response>
std::expected<Response, HsmConnectionError> open_response(RirazuE2eConnection::Inner& inner,
                                                          HsmResponse response) {
    // Read before the preparation gets hold of the response, so that the error mapping works with
    // the status as it arrived.
    const std::uint32_t status = response.header.status;
    auto sequence = orvo_marshaling::e2e_channel::prepare_e2e_response_for_decrypt(response);
    if (!sequence) {
        return std::unexpected(
            from_e2e_encryption_error(from_prepare_e2e_response_error(sequence.error(), status)));
    }
    // As with sealing, the session is locked for the cryptographic call alone; rebuilding the
    // response happens outside the lock.
    auto plain = [&] {
        std::lock_guard guard(inner.lock);
        return inner.session.decrypt(response.payload, *sequence);
    }();
    if (!plain) return std::unexpected(from_e2e_encryption_error(plain.error()));
    if constexpr (std::is_same_v<Response, HsmResponse>) {
        // Rebuilds the answer in the same response object, which is then returned; the size logged
        // below is therefore that of the rebuilt payload.
        auto rebuilt =
            orvo_marshaling::e2e_channel::create_e2e_decrypt_record(response, plain->span());
        if (!rebuilt) {
            KLOG_ERROR("{}", rebuilt.error().message());
            return std::unexpected(
                from_e2e_encryption_error(E2eEncryptionError(EK::E2eResponseFormattingFailed)));
        }
        KLOG_TRACE("Successfully decrypted E2e command response of size: {}.",
                   response.payload.size());
        return response;
    } else {
        // Converted before the decrypted content is put back, so that the rebuilding works on the
        // secret type from the start and no ordinary HsmResponse is built from the plaintext.
        // response is moved from here, which is why the lines below use secret.
        auto secret = std::move(response).into_secret_response();
        auto rebuilt =
            orvo_marshaling::e2e_channel::create_secret_e2e_decrypt_record(secret, *plain);
        if (!rebuilt) {
            KLOG_ERROR("{}", rebuilt.error().message());
            return std::unexpected(
                from_e2e_encryption_error(E2eEncryptionError(EK::E2eResponseFormattingFailed)));
        }
        KLOG_TRACE("Successfully decrypted E2e command response of size: {}.",
                   secret.payload.size());
        return secret;
    }
}

}  // namespace

std::expected<HsmResponse, HsmConnectionError> RirazuE2eConnection::process_e2e_response_now(
    HsmResponse response) {
    return open_response<HsmResponse>(*inner_, std::move(response));
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
RirazuE2eConnection::process_e2e_response(HsmResponse response) {
    // The response travels in the coroutine's own frame, but inner_ is reached through this
    // object, which must therefore stay alive until the awaitable has finished.
    co_return open_response<HsmResponse>(*inner_, std::move(response));
}

boost::asio::awaitable<
    std::expected<orvo_marshaling::common::SecretHsmResponse, HsmConnectionError>>
RirazuE2eConnection::process_e2e_secret_response(HsmResponse response) {
    co_return open_response<orvo_marshaling::common::SecretHsmResponse>(*inner_,
                                                                        std::move(response));
}

}  // namespace provider_orvo::hsm_connection::e2e_encryption
