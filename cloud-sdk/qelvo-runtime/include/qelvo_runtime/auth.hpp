#pragma once
// The version-4 auth scheme that generated clients offer: its signer takes the operation's
// signing configuration from the configuration bag, lets the endpoint name the signing name and
// region, signs with the resolved credentials and applies the headers or query parameters.

#include <optional>
#include <string>

#include "qelvo_qsig4/http_request.hpp"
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
