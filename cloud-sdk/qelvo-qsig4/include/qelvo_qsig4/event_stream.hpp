#pragma once
// Signing of event-stream messages, each signature chained to the one before it.

#include "qelvo_qsig4/http_request.hpp"
#include "qelvo_vennic_eventstream/frame.hpp"

namespace qelvo_qsig4::event_stream {

struct SignedMessage {
    qelvo_vennic_eventstream::Message message;
    std::string signature;
};

/// Params: identity, region, name and time; the settings are not read.
std::expected<SignedMessage, http_request::SigningError> sign_payload(
    std::optional<std::string> payload, std::string_view prior_signature,
    const http_request::SigningParams& params);
std::expected<SignedMessage, http_request::SigningError> sign_message(
    const qelvo_vennic_eventstream::Message& message, std::string_view prior_signature,
    const http_request::SigningParams& params);
std::expected<SignedMessage, http_request::SigningError> sign_empty_message(
    std::string_view prior_signature, const http_request::SigningParams& params);

/// The string to sign of one message (for tests and the stand-in's verifier alike).
std::string string_to_sign(std::string_view payload, std::string_view prior_signature,
                           SystemTime time, std::string_view region, std::string_view name);

}  // namespace qelvo_qsig4::event_stream
