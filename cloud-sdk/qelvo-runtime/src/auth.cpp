#include "qelvo_runtime/auth.hpp"

#include "qelvo_types/credentials.hpp"
#include "qelvo_vennic_types/config_bag.hpp"

namespace qelvo_runtime::auth {

using qelvo_vennic_types::Level;
namespace h = qelvo_qsig4::http_request;
namespace vhttp = qelvo_vennic_runtime_api::http;

std::string QSig4OperationSigningConfig::debug() const {
    return qelvo_vennic_types::DebugStruct("QSig4OperationSigningConfig")
        .field("region", qelvo_vennic_types::debug(region))
        .field("region_set", qelvo_vennic_types::debug(region_set))
        .field("name", qelvo_vennic_types::debug(name))
        .field("signing_options", "SigningOptions")
        .finish();
}

h::SigningSettings settings(const QSig4OperationSigningConfig& config) {
    const auto& o = config.signing_options;
    h::SigningSettings s;
    s.percent_encoding_mode =
        o.double_uri_encode ? h::PercentEncodingMode::Double : h::PercentEncodingMode::Single;
    s.payload_checksum_kind = o.content_sha256_header ? h::PayloadChecksumKind::XCrvxSha256
                                                      : h::PayloadChecksumKind::NoHeader;
    s.uri_path_normalization_mode = o.normalize_uri_path ? h::UriPathNormalizationMode::Enabled
                                                         : h::UriPathNormalizationMode::Disabled;
    s.session_token_mode =
        o.omit_session_token ? h::SessionTokenMode::Exclude : h::SessionTokenMode::Include;
    s.signature_location = o.signature_type == HttpSignatureType::HttpRequestHeaders
                               ? h::SignatureLocation::Headers
                               : h::SignatureLocation::QueryParams;
    s.expires_in = o.expires_in;
    return s;
}

namespace {

std::expected<std::optional<std::string>, QSig4SigningError> extract(
    api::AuthSchemeEndpointConfig config, const char* key) {
    if (!config.config) return std::nullopt;
    const auto* object = config.config->as_object();
    if (!object) return std::nullopt;
    auto it = object->find(key);
    if (it == object->end()) return std::nullopt;
    if (const auto* s = it->second.as_string()) return *s;
    return std::unexpected(QSig4SigningError(
        std::string("unexpected type for `") + key + "` in endpoint auth scheme config",
        std::string("BadTypeInEndpointAuthSchemeConfig(\"") + key + "\")"));
}

}  // namespace

std::expected<std::optional<std::string>, QSig4SigningError>
extract_endpoint_auth_scheme_signing_name(api::AuthSchemeEndpointConfig config) {
    return extract(config, "signingName");
}

std::expected<std::optional<std::string>, QSig4SigningError>
extract_endpoint_auth_scheme_signing_region(api::AuthSchemeEndpointConfig config) {
    return extract(config, "signingRegion");
}

std::expected<void, qelvo_vennic_types::BoxError> apply_signing_instructions(
    const h::SigningInstructions& instructions, vhttp::Request& request) {
    for (const auto& hdr : instructions.headers) {
        if (!vhttp::header_value(hdr.value))
            return std::unexpected(qelvo_vennic_types::box_message("signing header " + hdr.name +
                                                                   " is not valid header text"));
        request.headers_mut().insert(hdr.name, hdr.value);
    }
    if (instructions.params.empty()) return {};
    std::string uri = request.uri().as_string();
    auto query = request.uri().query();
    char sep = !query ? '?' : (query->empty() ? '\0' : '&');
    for (const auto& [n, v] : instructions.params) {
        if (sep) uri += sep;
        uri += h::percent_encode_query(n) + "=" + h::percent_encode_query(v);
        sep = '&';
    }
    auto parsed = vhttp::Uri::parse(uri);
    if (!parsed) return std::unexpected(qelvo_vennic_types::box_error(std::move(parsed.error())));
    request.uri_mut() = std::move(*parsed);
    return {};
}

std::expected<void, qelvo_vennic_types::BoxError> QSig4Signer::sign_http_request(
    vhttp::Request& request, const api::Identity& identity,
    api::AuthSchemeEndpointConfig endpoint_config, const api::RuntimeComponents& rc,
    const qelvo_vennic_types::ConfigBag& cfg) const {
    const auto* creds = identity.data<qelvo_credential_types::Credentials>();
    if (!creds)
        return std::unexpected(qelvo_vennic_types::box_error(QSig4SigningError(
            "wrong identity type for QSig4/qSig4a. Expected QELVO credentials but got `" +
                identity.debug() + "`",
            "WrongIdentityType")));
    const auto* loaded = cfg.load<QSig4OperationSigningConfig>();
    if (!loaded)
        return std::unexpected(qelvo_vennic_types::box_error(QSig4SigningError(
            "missing operation signing config", "MissingOperationSigningConfig")));
    auto name = extract_endpoint_auth_scheme_signing_name(endpoint_config);
    if (!name) return std::unexpected(qelvo_vennic_types::box_error(std::move(name.error())));
    if (!*name)
        if (const auto* n = cfg.load<SigningName>()) *name = n->name;
    auto region = extract_endpoint_auth_scheme_signing_region(endpoint_config);
    if (!region) return std::unexpected(qelvo_vennic_types::box_error(std::move(region.error())));
    if (!*region)
        if (const auto* r = cfg.load<SigningRegion>()) *region = r->region;
    QSig4OperationSigningConfig config = *loaded;
    if (*name) config.name = **name;
    if (*region) config.region = **region;

    auto now = rc.time_source() ? rc.time_source()->now() : std::chrono::system_clock::now();
    auto s = settings(config);
    if (s.expires_in && creds->expiry() && *creds->expiry() < now + *s.expires_in)
        VENNIC_LOG(Level::Warn, "qelvo_runtime::auth::qsig4", "",
                   {{"EXPIRATION_WARNING",
                     "Presigned request will expire before the given `expires_in` duration because "
                     "the credentials "
                     "used to sign it will expire first."}});
    if (!config.region)
        return std::unexpected(qelvo_vennic_types::box_error(
            QSig4SigningError("missing signing region", "MissingSigningRegion")));
    if (!config.name)
        return std::unexpected(qelvo_vennic_types::box_error(
            QSig4SigningError("missing signing name", "MissingSigningName")));
    h::SigningParams params{&identity, *config.region, *config.name, now, s};

    h::SignableBody body =
        config.signing_options.payload_override ? *config.signing_options.payload_override
        : request.body().bytes() ? h::SignableBody::bytes(std::string(*request.body().bytes()))
                                 : h::SignableBody::unsigned_payload();
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto [n, v] : request.headers().iter()) headers.emplace_back(n, v);
    auto signable = h::SignableRequest::make(request.method(), request.uri().as_string(),
                                             std::move(headers), std::move(body));
    if (!signable)
        return std::unexpected(qelvo_vennic_types::box_error(std::move(signable.error())));
    auto out = h::sign(std::move(*signable), params);
    if (!out) return std::unexpected(qelvo_vennic_types::box_error(std::move(out.error())));
    return apply_signing_instructions(out->instructions, request);
}

}  // namespace qelvo_runtime::auth
