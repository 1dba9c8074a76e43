/*
 * Signs HTTP requests with QELVO credentials and keeps the state for signing event stream messages
 * afterwards. QSig4Signer::sign_http_request gathers the operation's configuration, the endpoint's
 * overrides and entries of the config bag, turns them into signing settings, signs a snapshot of
 * the request, and writes the resulting headers and query parameters back. If the bag holds a
 * deferred signer sender, it also hands over a QSig4MessageSigner that starts from the request's
 * signature. From then on each signature is the input to the next, so messages must be signed in
 * the order they are sent.
 */
#include "qelvo_runtime/auth.hpp"

#include "qelvo_qsig4/event_stream.hpp"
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
        .field("signing_options", signing_options.debug())
        .finish();
}

std::string SigningOptions::debug() const {
    namespace t = qelvo_vennic_types;
    return t::DebugStruct("SigningOptions")
        .field("double_uri_encode", t::debug(double_uri_encode))
        .field("content_sha256_header", t::debug(content_sha256_header))
        .field("normalize_uri_path", t::debug(normalize_uri_path))
        .field("omit_session_token", t::debug(omit_session_token))
        .field("payload_override", t::debug(payload_override))
        .field("signature_type", signature_type == HttpSignatureType::HttpRequestHeaders
                                     ? "HttpRequestHeaders"
                                     : "HttpRequestQueryParams")
        .field("signing_optional", t::debug(signing_optional))
        .field("expires_in", t::debug(expires_in))
        .finish();
}

// Relies on every alternative of inner being something a SignableBody can be built from; an added
// alternative has to meet that too.
h::SignableBody PayloadSigningChoice::to_signable_body() const {
    return std::visit([](const auto& v) { return h::SignableBody{v}; }, inner);
}

std::string PayloadSigningChoice::debug() const {
    if (const auto* p = std::get_if<Body::Precomputed>(&inner))
        return "Precomputed(" + qelvo_vennic_types::quote(p->hash) + ")";
    // The trailer case is reached by elimination, so a new alternative would print under that name
    // unless it gets its own test.
    return std::holds_alternative<Body::UnsignedPayload>(inner) ? "UnsignedPayload"
                                                                : "StreamingUnsignedPayloadTrailer";
}

// Translates the operation's options into the signer's settings, starting from the defaults. The
// session token name override is not among them: sign_http_request fills it in afterwards from a
// hook.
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

// Separates "not given" from "given wrongly". No config, a config that is not an object, or a
// missing key returns an empty optional, which lets the caller fall back to other sources. A key
// that is present with a non-string value is an error: a signingRegion of 5 stops the signing
// instead of being ignored.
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

// Writes the signer's result into the request, headers first and query parameters second. It
// returns at the first failure, at which point headers handled earlier are already inserted; the
// URI is replaced only once the new one has parsed.
std::expected<void, qelvo_vennic_types::BoxError> apply_signing_instructions(
    const h::SigningInstructions& instructions, vhttp::Request& request) {
    for (const auto& hdr : instructions.headers) {
        // Checked before the insert so that a value that is not valid header text comes back as an
        // error naming the header.
        if (!vhttp::header_value(hdr.value))
            return std::unexpected(qelvo_vennic_types::box_message("signing header " + hdr.name +
                                                                   " is not valid header text"));
        request.headers_mut().insert(hdr.name, hdr.value);
    }
    // With no parameters to add, the URI is left as it is and not parsed again.
    if (instructions.params.empty()) return {};
    std::string uri = request.uri().as_string();
    auto query = request.uri().query();
    // Picks what goes before the first parameter, with '\0' meaning nothing. Adding X=1 to "/a"
    // gives "/a?X=1"; to "/a?", whose query is present but empty, it gives "/a?X=1" without a
    // second '?'; to "/a?b=2" it gives "/a?b=2&X=1".
    char sep = !query ? '?' : (query->empty() ? '\0' : '&');
    for (const auto& [n, v] : instructions.params) {
        if (sep) uri += sep;
        // Name and value are encoded separately because the '=' between them has to stay literal.
        uri += h::percent_encode_query(n) + "=" + h::percent_encode_query(v);
        // Whatever preceded the first pair, later ones are joined with '&'.
        sep = '&';
    }
    auto parsed = vhttp::Uri::parse(uri);
    if (!parsed) return std::unexpected(qelvo_vennic_types::box_error(std::move(parsed.error())));
    request.uri_mut() = std::move(*parsed);
    return {};
}

// Nothing is written to the request until the last step, so a failure before that leaves it
// unchanged. The signature covers the method, URI and headers as they stand on entry.
std::expected<void, qelvo_vennic_types::BoxError> QSig4Signer::sign_http_request(
    vhttp::Request& request, const api::Identity& identity,
    api::AuthSchemeEndpointConfig endpoint_config, const api::RuntimeComponents& rc,
    const qelvo_vennic_types::ConfigBag& cfg) const {
    // The identity is type-erased, so the cast returns null when it holds something other than
    // credentials.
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
    // The endpoint's own name comes first, then a SigningName from the bag, then the name in the
    // operation's configuration. With "a", "b" and "c" in those places the result is "a"; without
    // the endpoint value it is "b", and with neither it is "c". The region follows the same order.
    if (!*name)
        if (const auto* n = cfg.load<SigningName>()) *name = n->name;
    auto region = extract_endpoint_auth_scheme_signing_region(endpoint_config);
    if (!region) return std::unexpected(qelvo_vennic_types::box_error(std::move(region.error())));
    if (!*region)
        if (const auto* r = cfg.load<SigningRegion>()) *region = r->region;
    // Works on a copy because the loaded configuration is const and belongs to the bag; the
    // overrides apply to this request alone.
    QSig4OperationSigningConfig config = *loaded;
    if (*name) config.name = **name;
    if (*region) config.region = **region;

    // Falls back to a default time source when the components have none. The clock is read once
    // for this request, so the expiry check and the signature use the same instant, while the
    // source itself goes on to the message signer.
    auto time = rc.time_source().value_or(qelvo_vennic_async::SharedTimeSource());
    auto now = time.now();
    auto s = settings(config);
    // Runs after the settings are built, since the hook receives them, and before they go into the
    // signing parameters. Its error is returned without further wrapping.
    if (const auto* hook = cfg.load<SessionTokenNameHook>()) {
        auto name_override = hook->hook(s, cfg);
        if (!name_override) return std::unexpected(std::move(name_override.error()));
        s.session_token_name_override = std::move(*name_override);
    }
    // Logs a warning and goes on signing. With expires_in of 15 minutes and credentials that
    // expire in 5, the warning appears; with equal times, or credentials that have no expiry, it
    // does not.
    if (s.expires_in && creds->expiry() && *creds->expiry() < now + *s.expires_in)
        VENNIC_LOG(Level::Warn, "qelvo_runtime::auth::qsig4", "",
                   {{"EXPIRATION_WARNING",
                     "Presigned request will expire before the given `expires_in` duration because "
                     "the credentials "
                     "used to sign it will expire first."}});
    // Tested only after all the sources have been consulted, because any of them may supply the
    // region. The dereferences of region and name further down depend on these two checks.
    if (!config.region)
        return std::unexpected(qelvo_vennic_types::box_error(
            QSig4SigningError("missing signing region", "MissingSigningRegion")));
    if (!config.name)
        return std::unexpected(qelvo_vennic_types::box_error(
            QSig4SigningError("missing signing name", "MissingSigningName")));
    h::SigningParams params{&identity, *config.region, *config.name, now, s};

    // An override in the operation's options wins, then the body's bytes if it has them in memory.
    // A body without them, such as a stream, is signed as an unsigned payload.
    h::SignableBody body =
        config.signing_options.payload_override ? *config.signing_options.payload_override
        : request.body().bytes() ? h::SignableBody::bytes(std::string(*request.body().bytes()))
                                 : h::SignableBody::unsigned_payload();
    // Applied last, so a choice in the bag replaces even the payload override from the operation's
    // options.
    if (const auto* choice = cfg.load<PayloadSigningChoice>()) {
        VENNIC_LOG(Level::Trace, "qelvo_runtime::auth::qsig4",
                   "payload signing was overridden, now set to " + choice->debug());
        body = choice->to_signable_body();
    }
    // Copies the headers because the signable request takes ownership of its list while the
    // original request still needs its own.
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto [n, v] : request.headers().iter()) headers.emplace_back(n, v);
    auto signable = h::SignableRequest::make(request.method(), request.uri().as_string(),
                                             std::move(headers), std::move(body));
    if (!signable)
        return std::unexpected(qelvo_vennic_types::box_error(std::move(signable.error())));
    auto out = h::sign(std::move(*signable), params);
    if (!out) return std::unexpected(qelvo_vennic_types::box_error(std::move(out.error())));
    // An event stream signs its messages later, chained to this request's signature.
    if (const auto* sender = cfg.load<qelvo_vennic_eventstream::DeferredSignerSender>()) {
        // The signer is used after this call has returned, so it gets its own copies of the
        // identity, region and name. The request's signature becomes the first link of its chain.
        auto sent = sender->send(std::make_unique<event_stream::QSig4MessageSigner>(
            out->signature, identity, *config.region, *config.name, time));
        // Stops before the instructions are applied, so the request stays unsigned if its messages
        // could not be signed later.
        if (!sent)
            return std::unexpected(
                qelvo_vennic_types::box_message("failed to send deferred signer"));
    }
    return apply_signing_instructions(out->instructions, request);
}

namespace event_stream {

QSig4MessageSigner::QSig4MessageSigner(std::string last_signature, api::Identity identity,
                                       std::string signing_region, std::string signing_name,
                                       qelvo_vennic_async::SharedTimeSource time)
    : last_signature_(std::move(last_signature)),
      identity_(std::move(identity)),
      signing_region_(std::move(signing_region)),
      signing_name_(std::move(signing_name)),
      time_(std::move(time)) {}

// Reads the clock on each call, so a message is signed with its own time and not the request's.
// The result points at identity_ and must not outlive this signer. Signing settings are left at
// their defaults.
h::SigningParams QSig4MessageSigner::params() const {
    return h::SigningParams{&identity_, signing_region_, signing_name_, time_.now(), {}};
}

// Chains signatures: if the request's is S0, the first message is signed over S0 and gives S1, and
// the second over S1 gives S2. Skipping or swapping a message would break every link after it.
std::expected<qelvo_vennic_eventstream::Message, qelvo_vennic_types::BoxError>
QSig4MessageSigner::sign(qelvo_vennic_eventstream::Message message) {
    auto signed_message =
        qelvo_qsig4::event_stream::sign_message(std::move(message), last_signature_, params());
    if (!signed_message)
        return std::unexpected(qelvo_vennic_types::box_error(std::move(signed_message.error())));
    // Reached only on success, so a failed message leaves the chain at the previous signature.
    last_signature_ = std::move(signed_message->signature);
    return std::move(signed_message->message);
}

// Signs a message without content and advances the chain just as sign does. When no signed message
// results, it returns an empty optional and last_signature_ keeps its value.
std::optional<std::expected<qelvo_vennic_eventstream::Message, qelvo_vennic_types::BoxError>>
QSig4MessageSigner::sign_empty() {
    auto signed_message = qelvo_qsig4::event_stream::sign_empty_message(last_signature_, params());
    if (!signed_message) return std::nullopt;
    last_signature_ = std::move(signed_message->signature);
    return std::move(signed_message->message);
}

std::string QSig4MessageSigner::debug() const {
    return qelvo_vennic_types::DebugStruct("QSig4MessageSigner")
        .field("last_signature", qelvo_vennic_types::quote(last_signature_))
        .field("identity", identity_.debug())
        .field("signing_region", qelvo_vennic_types::debug_tuple(
                                     "SigningRegion", qelvo_vennic_types::quote(signing_region_)))
        .field("signing_name", qelvo_vennic_types::debug_tuple(
                                   "SigningName", qelvo_vennic_types::quote(signing_name_)))
        .field("time", time_.debug())
        .finish();
}

}  // namespace event_stream

}  // namespace qelvo_runtime::auth
