#include "vtok.hpp"

#include "http_fetch.hpp"
#include "qelvo_qsig4/http_request.hpp"
#include "qelvo_vennic_types/date_time.hpp"
#include "qelvo_vennic_xml/decode.hpp"

namespace qelvo_config::vtok {

using qelvo_vennic_types::Level;
namespace asio = boost::asio;
namespace xml = qelvo_vennic_xml::decode;

namespace {

// The service's domain: one setting, never a real address in tests (they set an endpoint URL).
constexpr const char* kDnsSuffix = "api.qelvo.example";
constexpr const char* kVersion = "2011-06-15";

std::string form(std::vector<std::pair<std::string, std::string>> params) {
    std::string out;
    for (auto& [k, v] : params)
        out += (out.empty() ? "" : "&") + qelvo_qsig4::http_request::percent_encode_query(k) + "=" +
               qelvo_qsig4::http_request::percent_encode_query(v);
    return out;
}

struct Parsed {
    std::optional<std::string> akid, secret, token, expiration;
    std::optional<std::string> code, message;
};

// Reads the Credentials block of a result, or Code and Message of an error answer.
std::expected<Parsed, std::string> parse(std::string_view body) {
    auto doc = xml::Document::try_from(body);
    if (!doc) return std::unexpected(doc.error().display());
    Parsed out;
    std::vector<std::string> stack;
    for (;;) {
        auto el = doc->next_start_element();
        if (!el) break;
        std::string_view name = el->name.local;
        auto text = [&]() -> std::optional<std::string> {
            auto d = xml::try_data(*doc);
            if (!d) return std::nullopt;
            return d->into_owned();
        };
        if (name == "AccessKeyId")
            out.akid = text();
        else if (name == "SecretAccessKey")
            out.secret = text();
        else if (name == "SessionToken")
            out.token = text();
        else if (name == "Expiration")
            out.expiration = text();
        else if (name == "Code")
            out.code = text();
        else if (name == "Message")
            out.message = text();
    }
    return out;
}

}  // namespace

std::expected<std::string, std::string> endpoint(const ProviderConfig& config) {
    auto found = qelvo_runtime::env_config::EnvConfigValue()
                     .env("QELVO_ENDPOINT_URL")
                     .profile("endpoint_url")
                     .service_id("VTOK")
                     .load(config.env(), config.profile());
    if (found) return found->first;
    if (!config.region())
        return std::unexpected(std::string("Invalid Configuration: Missing Region"));
    return "https://vtok." + config.region()->as_ref() + "." + kDnsSuffix;
}

std::string default_session_name(std::string_view prefix, std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return std::string(prefix) + "-" + std::to_string(ms);
}

namespace {

asio::awaitable<CredentialsResult> call(ProviderConfig config, std::optional<Credentials> signer,
                                        std::string body, std::string_view provider_name) {
    auto url = endpoint(config);
    if (!url) co_return std::unexpected(CredentialsError::provider_error(url.error()));
    auto parsed_uri = qelvo_vennic_runtime_api::http::Uri::parse(*url);
    if (!parsed_uri || !parsed_uri->authority())
        co_return std::unexpected(
            CredentialsError::provider_error("invalid token service endpoint"));
    std::string base = parsed_uri->scheme().value_or("https") + "://" + *parsed_uri->authority();
    std::string target = parsed_uri->path();
    if (target.empty() || target.back() != '/') target += "/";
    detail::FetchRequest req;
    req.endpoint = base;
    req.method = "POST";
    req.target = target;
    req.body = body;
    req.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    if (signer) {
        namespace h = qelvo_qsig4::http_request;
        auto identity = signer->into_identity();
        h::SigningParams params{&identity,
                                config.region() ? config.region()->as_ref() : "xy-east-1",
                                "vtok",
                                config.time_source().now(),
                                {}};
        auto signable = h::SignableRequest::make("POST", base + target, req.headers,
                                                 h::SignableBody::bytes(body));
        if (!signable)
            co_return std::unexpected(CredentialsError::provider_error(signable.error().display()));
        auto signed_out = h::sign(std::move(*signable), params);
        if (!signed_out)
            co_return std::unexpected(
                CredentialsError::provider_error(signed_out.error().display()));
        for (auto& hdr : signed_out->instructions.headers)
            req.headers.emplace_back(hdr.name, hdr.value);
    }
    detail::FetchSettings fs;
    fs.service = "vtok";
    fs.operation = provider_name == "WebIdentityToken" ? "AssumeRoleWithWebIdentity" : "AssumeRole";
    fs.max_attempts = 3;
    fs.connect_timeout = std::chrono::milliseconds(3100);
    fs.retry_status = [](int s) { return s == 500 || s == 502 || s == 503 || s == 504; };
    auto answer = co_await detail::fetch(config, std::move(fs), std::move(req));
    qelvo_credential_types::wipe(body);
    if (!answer) {
        if (answer.error().kind != detail::FetchError::Kind::Status)
            co_return std::unexpected(CredentialsError::provider_error(
                "the token service could not be reached: " +
                qelvo_vennic_types::write_err(*answer.error().source)));
        auto p = parse(answer.error().answer.body);
        std::string code = p && p->code ? *p->code : "unknown";
        std::string message = p && p->message ? *p->message : "no message";
        co_return std::unexpected(CredentialsError::provider_error(
            "service error: " + code + ": " + message + " (status " +
            std::to_string(answer.error().answer.status) + ")"));
    }
    auto p = parse(answer->body);
    qelvo_credential_types::wipe(answer->body);
    if (!p)
        co_return std::unexpected(
            CredentialsError::unhandled("invalid token service answer: " + p.error()));
    if (!p->akid || !p->secret || !p->token || !p->expiration)
        co_return std::unexpected(CredentialsError::unhandled("VTOK credentials must be defined"));
    auto dt = qelvo_vennic_types::DateTime::from_str(
        *p->expiration, qelvo_vennic_types::DateTimeFormat::Rfc3339Utc);
    auto st = dt ? dt->to_system_time()
                 : std::unexpected(qelvo_vennic_types::ConversionError("bad date"));
    if (!dt || !st)
        co_return std::unexpected(CredentialsError::unhandled(
            "credential expiration time cannot be represented by a SystemTime"));
    Credentials out(*p->akid, *p->secret, *p->token, *st, provider_name);
    qelvo_credential_types::wipe(*p->secret);
    qelvo_credential_types::wipe(*p->token);
    co_return out;
}

}  // namespace

asio::awaitable<CredentialsResult> assume_role(ProviderConfig config, Credentials base,
                                               std::string role_arn,
                                               std::optional<std::string> external_id,
                                               std::string session_name) {
    std::vector<std::pair<std::string, std::string>> params = {
        {"Action", "AssumeRole"}, {"Version", kVersion}, {"RoleArn", role_arn}};
    if (external_id) params.emplace_back("ExternalId", *external_id);
    params.emplace_back("RoleSessionName", session_name);
    return call(std::move(config), std::move(base), form(std::move(params)), "AssumeRoleProvider");
}

asio::awaitable<CredentialsResult> assume_role_with_web_identity(ProviderConfig config,
                                                                 std::string role_arn,
                                                                 std::string session_name,
                                                                 std::string token) {
    std::string body = form({{"Action", "AssumeRoleWithWebIdentity"},
                             {"Version", kVersion},
                             {"RoleArn", role_arn},
                             {"RoleSessionName", session_name},
                             {"WebIdentityToken", token}});
    qelvo_credential_types::wipe(token);
    return call(std::move(config), std::nullopt, std::move(body), "WebIdentityToken");
}

}  // namespace qelvo_config::vtok
