/*
 * Signs event-stream messages by wrapping each one in an outer message that carries the signature
 * and the date. An inner message is encoded to bytes, and these become the body of the wrapper.
 * The signature covers that body, the encoded date header and the signature before it, so messages
 * must be signed in the order in which they are sent, with the returned hex signature passed on to
 * the next call.
 */
#include "qelvo_qsig4/event_stream.hpp"

namespace qelvo_qsig4::event_stream {

using qelvo_credential_types::Credentials;
using qelvo_vennic_eventstream::Header;
using qelvo_vennic_eventstream::Message;
using qelvo_vennic_types::DateTime;

namespace {

// Floors instead of truncating, so times before 1970 also round towards the past.
DateTime whole_seconds(SystemTime t) {
    return DateTime::from_secs(
        std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

// Joins six lines: algorithm, time, scope, prior signature, hash of the encoded :date header and
// hash of the payload. The :chunk-signature header cannot be covered, since its value is computed
// from this text.
std::string string_to_sign(std::string_view payload, std::string_view prior_signature,
                           SystemTime time, std::string_view region, std::string_view name) {
    std::string date_header;
    auto written = qelvo_vennic_eventstream::write_headers_to(
        {Header{":date", whole_seconds(time)}}, date_header);
    if (!written) qelvo_vennic_types::panic("a :date header always encodes");
    return "QELVO4-HMAC-SHA256-PAYLOAD\n" + format_date_time(time) + "\n" +
           sign::v4::signing_scope(time, region, name) + "\n" + std::string(prior_signature) +
           "\n" + sha256_hex(date_header) + "\n" + sha256_hex(payload);
}

std::expected<SignedMessage, http_request::SigningError> sign_payload(
    std::optional<std::string> payload, std::string_view prior_signature,
    const http_request::SigningParams& params) {
    // The :date header carries whole seconds, so the string to sign must too.
    SystemTime time = std::chrono::floor<std::chrono::seconds>(params.time);
    const Credentials* creds = params.identity ? params.identity->data<Credentials>() : nullptr;
    if (!creds) return std::unexpected(http_request::SigningError::unsupported_identity_type());
    std::string key = sign::v4::generate_signing_key(creds->secret_access_key(), time,
                                                     params.region, params.name);
    // A missing payload is signed as zero bytes and gives a wrapper with an empty body.
    std::string body = payload.value_or("");
    std::string to_sign = string_to_sign(body, prior_signature, time, params.region, params.name);
    std::string signature = sign::v4::calculate_signature(key, to_sign);
    qelvo_credential_types::wipe(key);
    VENNIC_LOG(qelvo_vennic_types::Level::Trace, "qelvo_qsig4::event_stream",
               "calculated signing parameters",
               {{"canonical_request", qelvo_vennic_types::quote(body)},
                {"string_to_sign", qelvo_vennic_types::quote(to_sign)}});
    // The header carries the signature as raw bytes, so each pair of hex digits becomes one byte:
    // "0f" gives 15, and 64 digits give 32 bytes.
    std::string raw_signature;
    for (std::size_t i = 0; i + 1 < signature.size(); i += 2)
        raw_signature += static_cast<char>(std::stoi(signature.substr(i, 2), nullptr, 16));
    Message wrapper{qelvo_vennic_types::Bytes(body)};
    wrapper.add_header(Header{":chunk-signature", qelvo_vennic_types::Bytes(raw_signature)});
    wrapper.add_header(Header{":date", whole_seconds(time)});
    return SignedMessage{std::move(wrapper), std::move(signature)};
}

// The inner message is encoded whole, headers included, so the signature covers its headers too.
std::expected<SignedMessage, http_request::SigningError> sign_message(
    const Message& message, std::string_view prior_signature,
    const http_request::SigningParams& params) {
    std::string encoded;
    if (!qelvo_vennic_eventstream::write_message_to(message, encoded))
        return std::unexpected(
            http_request::SigningError::internal("message could not be encoded"));
    return sign_payload(std::move(encoded), prior_signature, params);
}

// Wraps no inner message at all: the body is empty, not an encoded message without content.
std::expected<SignedMessage, http_request::SigningError> sign_empty_message(
    std::string_view prior_signature, const http_request::SigningParams& params) {
    return sign_payload(std::nullopt, prior_signature, params);
}

}  // namespace qelvo_qsig4::event_stream
