#pragma once
// The version-4 auth scheme that generated clients offer: its signer takes the operation's
// signing configuration from the configuration bag, lets the endpoint name the signing name and
// region, signs with the resolved credentials and applies the headers or query parameters.

#include <functional>
#include <optional>
#include <string>

#include "qelvo_qsig4/http_request.hpp"
#include "qelvo_vennic_eventstream/frame.hpp"
#include "qelvo_vennic_runtime_api/components.hpp"

namespace qelvo_runtime::auth {

namespace api = qelvo_vennic_runtime_api::client;

struct SigningRegion {
    static constexpr std::string_view type_name = "qelvo_types::region::SigningRegion";
    std::string region;
    std::string debug() const { return "SigningRegion(" + qelvo_vennic_types::quote(region) + ")"; }
};

struct SigningName {
    static constexpr std::string_view type_name = "qelvo_types::SigningName";
    std::string name;
    std::string debug() const { return "SigningName(" + qelvo_vennic_types::quote(name) + ")"; }
};

enum class HttpSignatureType { HttpRequestHeaders, HttpRequestQueryParams };

struct SigningOptions {
    bool double_uri_encode = true;
    bool content_sha256_header = false;
    bool normalize_uri_path = true;
    bool omit_session_token = false;
    std::optional<qelvo_qsig4::http_request::SignableBody> payload_override;
    HttpSignatureType signature_type = HttpSignatureType::HttpRequestHeaders;
    bool signing_optional = false;
    std::optional<std::chrono::nanoseconds> expires_in;
    std::string debug() const;
};

struct QSig4OperationSigningConfig {
    static constexpr std::string_view type_name =
        "qelvo_runtime::auth::QSig4OperationSigningConfig";
    std::optional<std::string> region;
    std::optional<std::string> region_set;
    std::optional<std::string> name;
    SigningOptions signing_options;
    std::string debug() const;
};

/// An operation's choice of the payload hash to sign in place of the one of its body.
struct PayloadSigningChoice {
    static constexpr std::string_view type_name = "qelvo_runtime::auth::PayloadSigningChoice";
    using Body = qelvo_qsig4::http_request::SignableBody;
    std::variant<Body::UnsignedPayload, Body::Precomputed, Body::StreamingUnsignedPayloadTrailer>
        inner;

    static PayloadSigningChoice unsigned_payload() { return {Body::UnsignedPayload{}}; }
    static PayloadSigningChoice precomputed(std::string hash) {
        return {Body::Precomputed{std::move(hash)}};
    }
    static PayloadSigningChoice streaming_unsigned_payload_trailer() {
        return {Body::StreamingUnsignedPayloadTrailer{}};
    }
    Body to_signable_body() const;
    std::string debug() const;
};

/// Names the session-token header (or query parameter) of an operation, from the settings built
/// so far and the configuration bag; none keeps the usual name.
struct SessionTokenNameHook {
    static constexpr std::string_view type_name = "qelvo_runtime::auth::SessionTokenNameHook";
    using Fn =
        std::function<std::expected<std::optional<std::string>, qelvo_vennic_types::BoxError>(
            const qelvo_qsig4::http_request::SigningSettings&,
            const qelvo_vennic_types::ConfigBag&)>;
    Fn hook;
    std::string debug() const { return "SessionTokenNameHook"; }
};

class QSig4SigningError final : public qelvo_vennic_types::DynError {
  public:
    explicit QSig4SigningError(std::string text, std::string debug_name)
        : text_(std::move(text)), debug_(std::move(debug_name)) {}
    std::string display() const override { return text_; }
    std::string debug() const override { return debug_; }

  private:
    std::string text_, debug_;
};

qelvo_qsig4::http_request::SigningSettings settings(const QSig4OperationSigningConfig& config);
std::expected<std::optional<std::string>, QSig4SigningError>
extract_endpoint_auth_scheme_signing_name(api::AuthSchemeEndpointConfig config);
std::expected<std::optional<std::string>, QSig4SigningError>
extract_endpoint_auth_scheme_signing_region(api::AuthSchemeEndpointConfig config);
std::expected<void, qelvo_vennic_types::BoxError> apply_signing_instructions(
    const qelvo_qsig4::http_request::SigningInstructions& instructions,
    qelvo_vennic_runtime_api::http::Request& request);

class QSig4Signer final : public api::Sign {
  public:
    std::expected<void, qelvo_vennic_types::BoxError> sign_http_request(
        qelvo_vennic_runtime_api::http::Request& request, const api::Identity& identity,
        api::AuthSchemeEndpointConfig endpoint_config, const api::RuntimeComponents& rc,
        const qelvo_vennic_types::ConfigBag& cfg) const override;
    std::string debug() const override { return "QSig4Signer"; }
};

namespace event_stream {

/// Signs the messages of one event stream in sending order, each signature chained to the one
/// before it, the first to the signature of the request that opened the stream.
class QSig4MessageSigner final : public qelvo_vennic_eventstream::SignMessage {
  public:
    QSig4MessageSigner(std::string last_signature, api::Identity identity,
                       std::string signing_region, std::string signing_name,
                       qelvo_vennic_async::SharedTimeSource time);
    std::expected<qelvo_vennic_eventstream::Message, qelvo_vennic_types::BoxError> sign(
        qelvo_vennic_eventstream::Message message) override;
    std::optional<std::expected<qelvo_vennic_eventstream::Message, qelvo_vennic_types::BoxError>>
    sign_empty() override;
    std::string debug() const override;

  private:
    qelvo_qsig4::http_request::SigningParams params() const;

    std::string last_signature_;
    api::Identity identity_;
    std::string signing_region_;
    std::string signing_name_;
    qelvo_vennic_async::SharedTimeSource time_;
};

}  // namespace event_stream

inline constexpr std::string_view kSchemeId = "qsig4";

class QSig4AuthScheme final : public api::AuthScheme {
  public:
    api::AuthSchemeId scheme_id() const override { return api::AuthSchemeId{kSchemeId}; }
    const api::Sign& signer() const override { return signer_; }
    std::string debug() const override { return "QSig4AuthScheme { signer: QSig4Signer }"; }

  private:
    QSig4Signer signer_;
};

}  // namespace qelvo_runtime::auth
