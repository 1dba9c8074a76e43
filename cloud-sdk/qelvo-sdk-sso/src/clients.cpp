/*
 * Builds, sends and decodes one unsigned operation for each of two sign-on services, over shared
 * helpers for JSON reading, error mapping and endpoint rules. A fluent builder's send() moves its
 * input into a coroutine, which copies the client's plugins, adds the operation's serializer and
 * its two decoders, and invokes the operation. A success body goes through read_object into the
 * output type; an error body goes through dispatch_error, which picks a modelled exception from
 * the service's code list or falls back to an unhandled error. Builders share their client's const
 * handle, so a call changes only its own copy of the plugins.
 */
#include "qelvo_sdk_sso/clients.hpp"

#include <cmath>

#include "qelvo_runtime/auth.hpp"
#include "qelvo_runtime/interceptors.hpp"
#include "qelvo_sdk_kestrionv2/json_read.hpp"
#include "qelvo_sdk_kestrionv2/operation_frame.hpp"
#include "qelvo_vennic_client_runtime/retries.hpp"
#include "qelvo_vennic_client_runtime/stalled_stream_protection.hpp"
#include "qelvo_vennic_json/serialize.hpp"
#include "qelvo_vennic_query/query.hpp"
#include "qelvo_vennic_runtime/operation.hpp"

namespace qelvo_sdk_sso_common {

namespace vhttp = qelvo_vennic_runtime_api::http;
namespace op = qelvo_vennic_runtime::client::orchestrator;
namespace de = qelvo_vennic_json::deserialize;
namespace jr = qelvo_sdk_kestrionv2::json_read;
using api::runtime_plugin::SharedRuntimePlugin;
using api::runtime_plugin::StaticRuntimePlugin;
using de::DeserializeError;
using de::Token;
using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::quote;
using Err = std::unexpected<DeserializeError>;

namespace {

// The one auth scheme both senders offer through default_auth_options_plugin, which is what leaves
// their requests unsigned.
const api::AuthSchemeId kNoAuth{op::kNoAuthSchemeId};

std::string opt_text(const std::optional<std::string>& v) {
    return v ? "Some(" + quote(*v) + ")" : "None";
}

// A token result has two layers: the outer one is empty at the end of the input, the inner one
// holds a read error. Both cases answer false here, so a caller that must report a read error has
// to test for it first.
bool is(const de::TokenResult& t, Token::Kind k) {
    return t && *t && (*t)->kind == k;
}

using qelvo_sdk_kestrionv2::MetadataError;

// Calls `member(key)` for each member of a top-level object; `member` returns false for a key
// whose value is then skipped. An empty body reads as "{}"; nothing may follow the object.
std::expected<void, DeserializeError> read_object(
    std::string_view body,
    const std::function<std::expected<bool, DeserializeError>(const std::string&,
                                                              de::TokenStream&)>& member) {
    if (body.empty()) body = "{}";
    de::TokenStream tokens(body);
    // The top level must be an object; an array or a bare value fails before `member` is ever
    // called.
    if (auto r = de::expect_start_object(tokens.next()); !r) return Err(std::move(r.error()));
    for (;;) {
        auto t = tokens.next();
        // Tested before the kinds, because is() is false for a read error too and the real cause
        // would be replaced by "unexpected token".
        if (t && !*t) return Err(std::move(t->error()));
        if (is(t, Token::Kind::EndObject)) break;
        if (!is(t, Token::Kind::ObjectKey)) return Err(jr::unexpected_in_object(t));
        auto key = jr::key_text(**t);
        if (!key) return Err(std::move(key.error()));
        // The callback shares the token stream. When it returns true it must have consumed exactly
        // the key's value; when it returns false it must have consumed nothing, since skip_value
        // then starts at that value.
        auto known = member(*key, tokens);
        if (!known) return Err(std::move(known.error()));
        if (!*known)
            if (auto s = de::skip_value(tokens); !s) return Err(std::move(s.error()));
    }
    return jr::expect_end(tokens);
}

// Reads a string or null into `field` and reports the key as known. The assignment is
// unconditional, so with a repeated key the last value wins, and a later null clears an earlier
// string.
std::expected<bool, DeserializeError> text(de::TokenStream& tokens,
                                           std::optional<std::string>& field) {
    auto v = jr::string_or_null(tokens.next());
    if (!v) return Err(std::move(v.error()));
    field = std::move(*v);
    return true;
}

// A whole number within [lo, hi], or none for null.
template <class I>
std::expected<std::optional<I>, DeserializeError> whole_number(de::TokenStream& tokens) {
    // Three layers come back: a read error, none for null, or a number that is held as a positive
    // integer, a negative integer or a float. Each form needs its own range test.
    auto n = de::expect_number_or_null(tokens.next());
    if (!n) return Err(std::move(n.error()));
    if (!*n) return std::optional<I>();
    auto invalid = [] {
        return Err(DeserializeError(DeserializeError::InvalidNumber{}, std::nullopt));
    };
    using qelvo_vennic_types::Float;
    using qelvo_vennic_types::NegInt;
    using qelvo_vennic_types::PosInt;
    constexpr auto lo = std::numeric_limits<I>::min();
    constexpr auto hi = std::numeric_limits<I>::max();
    // Compared as unsigned 64-bit before the cast, so nothing wraps: for int32, 2147483647 passes
    // and 2147483648 is refused.
    if (const auto* p = std::get_if<PosInt>(&**n)) {
        if (p->value > static_cast<std::uint64_t>(hi)) return invalid();
        return std::optional<I>(static_cast<I>(p->value));
    }
    // Only the lower bound can be crossed by a negative value: for int32, -2147483648 passes and
    // -2147483649 is refused.
    if (const auto* m = std::get_if<NegInt>(&**n)) {
        if (m->value < static_cast<std::int64_t>(lo)) return invalid();
        return std::optional<I>(static_cast<I>(m->value));
    }
    // A float is accepted when it stands for a whole number. For int32, 3600.0 gives 3600; 3600.5
    // truncates to 3600, differs from the input and is refused; 1e10 is clamped to 2147483647,
    // differs as well and is refused.
    double v = std::get<Float>(**n).value;
    // NaN and infinities go first, as clamping and truncating mean nothing for them.
    if (!std::isfinite(v)) return invalid();
    double clamped = std::trunc(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
    if (clamped != v) return invalid();
    return std::optional<I>(static_cast<I>(clamped));
}

// Turns an error reply into the operation's error type E. The body is read twice: once for the
// general metadata that carries the code, and once more, only for a code in `codes`, for the
// exception's own texts. Each failure on the way becomes an Unhandled error with its cause as the
// source, so the caller gets an E in every case.
template <class E>
E dispatch_error(const vhttp::Headers& headers, std::string_view body,
                 std::span<const std::string_view> codes) {
    using U = OperationError::Unhandled;
    auto builder = qelvo_sdk_kestrionv2::json_errors::parse_error_metadata(body, headers);
    if (!builder) return E(U{std::make_shared<DeserializeError>(std::move(builder.error())), {}});
    // The request id comes from the headers and has to be added before build(), so that the
    // metadata copied into the errors below carries it.
    qelvo_types::apply_request_id(*builder, headers);
    auto meta = builder->build();
    // Without a code no exception can be chosen. The metadata travels inside the source only; the
    // error's own meta() stays empty.
    if (!meta.code) return E(U{std::make_shared<MetadataError>(meta), {}});
    for (auto code : codes) {
        // The comparison is exact, including case; a code that matches no entry leaves the loop
        // and ends as Unhandled.
        if (code != *meta.code) continue;
        std::optional<std::string> error, description, message;
        auto r = read_object(
            body,
            [&](const std::string& k, de::TokenStream& t) -> std::expected<bool, DeserializeError> {
                if (k == "error") return text(t, error);
                if (k == "error_description") return text(t, description);
                if (k == "Message") return text(t, message);
                return false;
            });
        // A known code with an unreadable body does not become a partly filled exception; the read
        // error is reported instead.
        if (!r) return E(U{std::make_shared<DeserializeError>(std::move(r.error())), {}});
        // Falls back to the message found by the metadata parser. This must come before the next
        // statement, which moves `meta` away.
        if (!message) message = meta.message;
        return E(SsoException(std::string(code), std::move(error), std::move(description),
                              std::move(message), std::move(meta)));
    }
    // An unlisted code keeps its metadata in both places, the source and the error itself, so
    // display() can still name the code.
    return E(U{std::make_shared<MetadataError>(meta), meta});
}

using kv2::operation_frame::header_request_id;

// One unsigned operation's plugin, its debug lines under the service's own module name.
template <class I, class O, class E, class Success, class Failure>
SharedRuntimePlugin operation_plugin(const std::string& service, const std::string& operation,
                                     kv2::operation_frame::Serialize<I> serialize, Success success,
                                     Failure failure) {
    // The debug module name is put together from both parts: "ssooidc" and "CreateToken" give
    // "qelvo_sdk_ssooidc::operation::CreateToken".
    return kv2::operation_frame::operation_plugin<I, O, E, Params>(
        {operation, service, "qelvo_sdk_" + service + "::operation::" + operation, false},
        std::move(serialize), success, failure);
}

// Both services' rules: their host labels, and FIPS in "qelvo-us-gov" under the plain label with
// `government_fips_suffix` after the region.
kv2::config::endpoint::SharedRules host_rules(std::string plain, std::string fips,
                                              std::string government_fips_suffix) {
    auto government = [plain, government_fips_suffix](
                          const kv2::endpoint_lib::ResolvedPartition& p,
                          const std::string& region) -> std::optional<std::string> {
        if (p.name != "qelvo-us-gov") return std::nullopt;
        return "https://" + plain + "." + region + government_fips_suffix;
    };
    return {std::move(plain), std::move(fips), std::move(government), nullptr};
}

// Endpoint resolver for one service, picked by the rule table it is given. It applies
// resolve_shared to that table, as the service's public resolve_endpoint function does, so a
// change to the table reaches both.
class Resolver final : public api::ResolveEndpoint {
  public:
    Resolver(const kv2::config::endpoint::SharedRules* rules,
             kv2::endpoint_lib::PartitionResolver p)
        : rules_(rules), partitions_(std::move(p)) {}
    api::EndpointFuture resolve_endpoint(const api::EndpointResolverParams& params) const override {
        return kv2::config::endpoint::resolve_params<Params>(
            params, [&](const Params& p, kv2::endpoint_lib::DiagnosticCollector& collector) {
                return kv2::config::endpoint::resolve_shared(*rules_, p, collector, partitions_);
            });
    }
    std::string debug() const override {
        return DebugStruct("DefaultResolver")
            .field("partition_resolver", partitions_.debug())
            .finish();
    }

  private:
    // Not owned: the table must outlive the resolver and any client that uses it. The two tables
    // below meet this by having static storage.
    const kv2::config::endpoint::SharedRules* rules_;
    kv2::endpoint_lib::PartitionResolver partitions_;
};

// Resolvers keep the address of this table and the next, so they must stay at namespace scope and
// not become temporaries or locals.
const kv2::config::endpoint::SharedRules kOidcHosts =
    host_rules("oidc", "oidc-fips", ".api.qelvo.example");
// The label itself contains a dot, so the government FIPS host for region "r1" is
// "portal.sso.r1.api.qelvo.example".
const kv2::config::endpoint::SharedRules kPortalHosts =
    host_rules("portal.sso", "portal.sso-fips", ".api.qelvo.example");

}  // namespace

// Gives "SlowDownException: text" when there is a message and the bare type name when there is
// none.
std::string SsoException::display() const {
    return message_ ? type_ + ": " + *message_ : type_;
}

std::string SsoException::debug() const {
    return DebugStruct(type_)
        .field("error", opt_text(error_))
        .field("error_description", opt_text(error_description_))
        .field("message", opt_text(message_))
        .field("meta", meta_.debug())
        .finish();
}

// The reference points into this error, so it is valid only as long as the error lives. For an
// unhandled error it may be empty, even when the source holds metadata.
const ErrorMetadata& OperationError::meta() const {
    if (const auto* e = as_exception()) return e->meta();
    return std::get<Unhandled>(v_).meta;
}

// The code appears only if the error's own metadata has one: "unhandled error (SomeCode)",
// otherwise plain "unhandled error".
std::string OperationError::display() const {
    if (const auto* e = as_exception()) return e->display();
    const auto& m = std::get<Unhandled>(v_).meta;
    return m.code ? "unhandled error (" + *m.code + ")" : "unhandled error";
}

// An exception's type name shows twice, as the outer tuple's name and as the name of the struct
// inside it.
std::string OperationError::debug() const {
    if (const auto* e = as_exception())
        return qelvo_vennic_types::debug_tuple(e->type(), e->debug());
    const auto& u = std::get<Unhandled>(v_);
    // The source pointer is tested because the constructor accepts an Unhandled without one.
    return qelvo_vennic_types::debug_tuple(
        "Unhandled", DebugStruct("Unhandled")
                         .field("source", u.source ? u.source->debug() : "None")
                         .field("meta", u.meta.debug())
                         .finish());
}

// A modelled exception is its own source, so walking the chain reaches the SsoException held here.
// The pointer is borrowed from this error and must not be kept beyond it.
const qelvo_vennic_types::DynError* OperationError::source() const {
    if (const auto* e = as_exception()) return e;
    return std::get<Unhandled>(v_).source.get();
}

}  // namespace qelvo_sdk_sso_common

// ---- single sign-on token client ----------------------------------------------------------

namespace qelvo_sdk_ssooidc {

namespace vhttp = qelvo_vennic_runtime_api::http;
namespace de = qelvo_vennic_json::deserialize;
using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::quote;

namespace {

// The codes that become an SsoException whose type() is the matched entry. Adding an entry is
// enough to model a further code, since dispatch_error reads the same three texts for each.
constexpr std::string_view kCodes[] = {
    "AccessDeniedException",       "AuthorizationPendingException", "ExpiredTokenException",
    "InternalServerException",     "InvalidClientException",        "InvalidGrantException",
    "InvalidRequestException",     "InvalidScopeException",         "SlowDownException",
    "UnauthorizedClientException", "UnsupportedGrantTypeException"};

}  // namespace

namespace config {

// Built on the first call and kept for the rest of the program, so callers may hold the reference.
// The lambda makes a new resolver each time it is run, each with its own partition resolver but
// all on the one host table.
const kv2::config::ServiceIdentity& ssooidc_identity() {
    static const kv2::config::ServiceIdentity identity{
        "ssooidc", "1.62.0", "sso-oauth", "qelvo_sdk_ssooidc::config::Config", [] {
            return api::SharedEndpointResolver(qelvo_sdk_sso_common::Resolver(
                &qelvo_sdk_sso_common::kOidcHosts,
                kv2::endpoint_lib::default_partition_resolver("qelvo_sdk_ssooidc::endpoint_lib")));
        }};
    return identity;
}

std::expected<qelvo_vennic_types::Endpoint, api::ResolveEndpointError> endpoint::resolve_endpoint(
    const Params& params, kv2::endpoint_lib::DiagnosticCollector& collector,
    const kv2::endpoint_lib::PartitionResolver& partitions) {
    return kv2::config::endpoint::resolve_shared(qelvo_sdk_sso_common::kOidcHosts, params,
                                                 collector, partitions);
}

}  // namespace config

// Text for logs. An empty scope list shows as "Some([])" and an unset one as "None", which keeps
// the two cases apart.
std::string CreateTokenInput::debug() const {
    std::string s = "None";
    if (scope) {
        s = "Some([";
        // The separator goes before each entry but the first, so "a" and "b" give the two quoted
        // names with one comma between them.
        for (std::size_t i = 0; i < scope->size(); ++i) s += (i ? ", " : "") + quote((*scope)[i]);
        s += "])";
    }
    auto t = [](const std::optional<std::string>& v) {
        return v ? "Some(" + quote(*v) + ")" : std::string("None");
    };
    // Written whether or not the member is set, so the text does not even reveal that a secret is
    // present.
    const auto hidden = quote("*** Sensitive Data Redacted ***");
    return DebugStruct("CreateTokenInput")
        .field("client_id", t(client_id))
        .field("client_secret", hidden)
        .field("grant_type", t(grant_type))
        .field("device_code", t(device_code))
        .field("code", t(code))
        .field("refresh_token", hidden)
        .field("scope", s)
        .field("redirect_uri", t(redirect_uri))
        .field("code_verifier", hidden)
        .finish();
}

// Only the token type, the lifetime and the request id appear with their values; the three tokens
// show the same fixed text even when unset.
std::string CreateTokenOutput::debug() const {
    const auto hidden = quote("*** Sensitive Data Redacted ***");
    return DebugStruct("CreateTokenOutput")
        .field("access_token", hidden)
        .field("token_type", token_type ? "Some(" + quote(*token_type) + ")" : "None")
        .field("expires_in", std::to_string(expires_in))
        .field("refresh_token", hidden)
        .field("id_token", hidden)
        .field("_request_id", request_id ? "Some(" + quote(*request_id) + ")" : "None")
        .finish();
}

namespace protocol_serde {

// Writes the JSON body. Unset members are left out and not written as null, while an empty string
// that was set is still sent.
std::string ser_create_token_input(const CreateTokenInput& in) {
    namespace ser = qelvo_vennic_json::serialize;
    std::string out;
    ser::JsonObjectWriter o(out);
    auto put = [&](std::string_view key, const std::optional<std::string>& v) {
        if (v) o.key(key).string(*v);
    };
    put("clientId", in.client_id);
    put("clientSecret", in.client_secret);
    put("code", in.code);
    put("codeVerifier", in.code_verifier);
    put("deviceCode", in.device_code);
    put("grantType", in.grant_type);
    put("redirectUri", in.redirect_uri);
    put("refreshToken", in.refresh_token);
    // A set but empty list is written as an empty array; only an unset scope drops the key.
    if (in.scope) {
        auto list = o.key("scope").start_array();
        for (const auto& s : *in.scope) list.value().string(s);
        // The array must be closed before the object that contains it, or the brackets would come
        // out in the wrong order.
        list.finish();
    }
    o.finish();
    return out;
}

std::expected<CreateTokenOutput, CreateTokenError> de_create_token_http_response(
    const vhttp::Headers& headers, std::string_view body) {
    CreateTokenOutput out;
    // Kept apart from the output because the reader yields none for null, while the output field
    // is a plain integer.
    std::optional<std::int32_t> expires;
    auto r = qelvo_sdk_sso_common::read_object(
        body,
        [&](const std::string& k, de::TokenStream& t) -> std::expected<bool, DeserializeError> {
            // Each branch consumes the value of its key; other keys return false below and
            // read_object skips their values, so new reply members do no harm.
            if (k == "accessToken") return qelvo_sdk_sso_common::text(t, out.access_token);
            if (k == "idToken") return qelvo_sdk_sso_common::text(t, out.id_token);
            if (k == "refreshToken") return qelvo_sdk_sso_common::text(t, out.refresh_token);
            if (k == "tokenType") return qelvo_sdk_sso_common::text(t, out.token_type);
            if (k == "expiresIn") {
                auto n = qelvo_sdk_sso_common::whole_number<std::int32_t>(t);
                if (!n) return std::unexpected(std::move(n.error()));
                expires = *n;
                return true;
            }
            return false;
        });
    // A body that cannot be read turns a successful reply into an Unhandled error with empty
    // metadata; the members read so far are dropped.
    if (!r)
        return std::unexpected(CreateTokenError(CreateTokenError::Unhandled{
            std::make_shared<DeserializeError>(std::move(r.error())), {}}));
    // A missing or null "expiresIn" becomes 0, so callers cannot tell it from a lifetime of 0
    // seconds sent by the service.
    out.expires_in = expires.value_or(0);
    out.request_id = qelvo_sdk_sso_common::header_request_id(headers);
    return out;
}

CreateTokenError de_create_token_http_error(const vhttp::Headers& headers, std::string_view body) {
    return qelvo_sdk_sso_common::dispatch_error<CreateTokenError>(headers, body, kCodes);
}

}  // namespace protocol_serde

namespace {

// The parameters are taken by value because a coroutine keeps them in its own frame: the builder
// and the client may be gone by the time it runs.
boost::asio::awaitable<CreateTokenResult> send_create_token(
    std::shared_ptr<const Handle> handle, CreateTokenInput input,
    std::shared_ptr<kv2::config::Builder> override_builder) {
    namespace op = qelvo_vennic_runtime::client::orchestrator;
    // Starts from a copy of the client's plugins. The handle is shared by all of the client's
    // calls, so this call's plugins must not be added to it.
    auto plugins =
        api::runtime_plugin::RuntimePlugins(handle->runtime_plugins)
            .with_operation_plugin(
                qelvo_sdk_sso_common::operation_plugin<CreateTokenInput, CreateTokenOutput,
                                                       CreateTokenError>(
                    "ssooidc", "CreateToken",
                    [](CreateTokenInput in)
                        -> std::expected<vhttp::Request, qelvo_vennic_types::BoxError> {
                        auto body = protocol_serde::ser_create_token_input(in);
                        auto req = vhttp::Request::make("POST", "/token");
                        req.headers_mut().insert("content-type", "application/json");
                        // The length has to be taken before the next line moves the body away.
                        req.headers_mut().insert("content-length", std::to_string(body.size()));
                        req.body_mut() = qelvo_vennic_types::SdkBody::from(std::move(body));
                        return req;
                    },
                    protocol_serde::de_create_token_http_response,
                    protocol_serde::de_create_token_http_error))
            .with_client_plugin(
                kv2::config::default_auth_options_plugin({qelvo_sdk_sso_common::kNoAuth}));
    // Present only when the call was given its own configuration. The builder's contents are moved
    // out, so they serve this one call.
    if (override_builder) kv2::config::add_override_plugins(plugins, std::move(*override_builder));
    op::operation::Operation<CreateTokenInput, CreateTokenOutput, CreateTokenError> operation(
        "ssooidc", "CreateToken", std::move(plugins));
    // Awaited here instead of handing back the inner awaitable, so that `operation` stays alive in
    // this frame until the call is done.
    co_return co_await operation.invoke(std::move(input));
}

}  // namespace

// Not a coroutine itself: the input and the override leave the builder when send() is called, not
// when its result is awaited. A second send() must not rely on the earlier values.
boost::asio::awaitable<CreateTokenResult> CreateTokenFluentBuilder::send() {
    return send_create_token(handle_, std::move(input_), std::move(config_override_));
}

Client Client::from_conf(kv2::config::Config conf) {
    // The plugins are derived first, while `conf` is still whole; the next line moves it into the
    // handle.
    auto plugins = kv2::config::client_plugins(conf);
    return Client(std::make_shared<const Handle>(Handle{std::move(conf), std::move(plugins)}));
}

Client Client::make(const qelvo_config::SdkConfig& sdk) {
    return from_conf(kv2::config::Builder::from(sdk, config::ssooidc_identity()).build());
}

}  // namespace qelvo_sdk_ssooidc

// ---- single sign-on portal client ---------------------------------------------------------

namespace qelvo_sdk_sso {

namespace vhttp = qelvo_vennic_runtime_api::http;
namespace de = qelvo_vennic_json::deserialize;
using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::quote;

namespace {

// The portal's modelled codes, matched in the same way as the token service's; any other code ends
// as an unhandled error.
constexpr std::string_view kCodes[] = {"InvalidRequestException", "ResourceNotFoundException",
                                       "TooManyRequestsException", "UnauthorizedException"};

}  // namespace

namespace config {

// Same lifetime as the token service's identity: created once on first use, with a lambda that
// ties new resolvers to the portal's host table.
const kv2::config::ServiceIdentity& sso_identity() {
    static const kv2::config::ServiceIdentity identity{
        "sso", "1.62.0", "sso-portal", "qelvo_sdk_sso::config::Config", [] {
            return api::SharedEndpointResolver(qelvo_sdk_sso_common::Resolver(
                &qelvo_sdk_sso_common::kPortalHosts,
                kv2::endpoint_lib::default_partition_resolver("qelvo_sdk_sso::endpoint_lib")));
        }};
    return identity;
}

std::expected<qelvo_vennic_types::Endpoint, api::ResolveEndpointError> endpoint::resolve_endpoint(
    const Params& params, kv2::endpoint_lib::DiagnosticCollector& collector,
    const kv2::endpoint_lib::PartitionResolver& partitions) {
    return kv2::config::endpoint::resolve_shared(qelvo_sdk_sso_common::kPortalHosts, params,
                                                 collector, partitions);
}

}  // namespace config

// The role and account are shown as given; the token's fixed text appears even when no token is
// set.
std::string GetRoleCredentialsInput::debug() const {
    auto t = [](const std::optional<std::string>& v) {
        return v ? "Some(" + quote(*v) + ")" : std::string("None");
    };
    return DebugStruct("GetRoleCredentialsInput")
        .field("role_name", t(role_name))
        .field("account_id", t(account_id))
        .field("access_token", quote("*** Sensitive Data Redacted ***"))
        .finish();
}

// Shows only whether credentials are present. None of their members is printed, not even the key
// id or the expiration.
std::string GetRoleCredentialsOutput::debug() const {
    return DebugStruct("GetRoleCredentialsOutput")
        .field("role_credentials",
               role_credentials ? "Some(RoleCredentials { ** redacted ** })" : "None")
        .field("_request_id", request_id ? "Some(" + quote(*request_id) + ")" : "None")
        .finish();
}

namespace protocol_serde {

// Checks the members in a fixed order, role name, account id, then token, and reports the first
// that fails. The first two must be set and not empty.
std::expected<vhttp::Request, qelvo_vennic_types::BuildError> ser_get_role_credentials_input(
    const GetRoleCredentialsInput& in) {
    using qelvo_vennic_types::BuildError;
    if (!in.role_name || in.role_name->empty())
        return std::unexpected(BuildError::missing_field("role_name", "cannot be empty or unset"));
    if (!in.account_id || in.account_id->empty())
        return std::unexpected(BuildError::missing_field("account_id", "cannot be empty or unset"));
    // Both values are encoded because they come from the caller: a raw "&" in a role name would
    // otherwise start a new query parameter.
    std::string uri =
        "/federation/credentials?role_name=" + qelvo_vennic_query::percent_encode(*in.role_name) +
        "&account_id=" + qelvo_vennic_query::percent_encode(*in.account_id);
    auto req = vhttp::Request::make("GET", uri);
    // The token is optional at this point: without one the request is built with no token header,
    // and no build error is raised.
    if (in.access_token) {
        // Control characters other than tab are refused, as a line feed (10) would end the header
        // line. The unsigned type matters: byte 233 would be -23 as a signed char, fall below 32
        // and be refused, whereas here it passes.
        for (unsigned char c : *in.access_token)
            if ((c < 32 && c != '\t') || c == 127)
                return std::unexpected(BuildError::invalid_field(
                    "access_token",
                    "`*** Sensitive Data Redacted ***` cannot be used as a header value: failed "
                    "to parse header value"));
        req.headers_mut().insert("x-crvx-sso_bearer_token", *in.access_token);
    }
    return req;
}

std::expected<GetRoleCredentialsOutput, GetRoleCredentialsError>
de_get_role_credentials_http_response(const vhttp::Headers& headers, std::string_view body) {
    // A body without "roleCredentials" is still a success with that member unset, so callers have
    // to test it before use.
    GetRoleCredentialsOutput out;
    auto r = qelvo_sdk_sso_common::read_object(
        body,
        [&](const std::string& k, de::TokenStream& t) -> std::expected<bool, DeserializeError> {
            if (k != "roleCredentials") return false;
            auto start = qelvo_sdk_kestrionv2::json_read::start_object_or_null(t.next());
            if (!start) return std::unexpected(std::move(start.error()));
            if (!*start) {
                // A null clears what an earlier copy of the same key may have set; the last one
                // counts.
                out.role_credentials.reset();
                return true;
            }
            // A fresh value for each object, so a repeated key replaces the earlier credentials
            // whole and does not merge with them. An empty object gives credentials that are
            // present but have no member set.
            operation::get_role_credentials::RoleCredentials c;
            // The same loop as in read_object, which cannot be reused here: it opens its own
            // stream on a whole body and demands that nothing follows the object.
            for (;;) {
                auto tok = t.next();
                if (tok && !*tok) return std::unexpected(std::move(tok->error()));
                if (tok && (*tok)->kind == de::Token::Kind::EndObject) break;
                if (!tok || (*tok)->kind != de::Token::Kind::ObjectKey)
                    return std::unexpected(
                        qelvo_sdk_kestrionv2::json_read::unexpected_in_object(tok));
                auto key = qelvo_sdk_kestrionv2::json_read::key_text(**tok);
                if (!key) return std::unexpected(std::move(key.error()));
                // Starts as true so that the branches that do not assign it, the expiration and
                // skipped keys, pass the test at the end of the loop. Only a failed text() makes
                // it an error.
                std::expected<bool, DeserializeError> done = true;
                if (*key == "accessKeyId")
                    done = qelvo_sdk_sso_common::text(t, c.access_key_id);
                else if (*key == "secretAccessKey")
                    done = qelvo_sdk_sso_common::text(t, c.secret_access_key);
                else if (*key == "sessionToken")
                    done = qelvo_sdk_sso_common::text(t, c.session_token);
                else if (*key == "expiration") {
                    auto n = qelvo_sdk_sso_common::whole_number<std::int64_t>(t);
                    if (!n) return std::unexpected(std::move(n.error()));
                    // Null gives 0, the same as a missing key, so 0 can mean "not told" as well as
                    // the epoch itself.
                    c.expiration = n->value_or(0);
                } else if (auto s = de::skip_value(t); !s) {
                    return std::unexpected(std::move(s.error()));
                }
                if (!done) return done;
            }
            // Reached only after the closing brace, so credentials cut off midway never get into
            // the output.
            out.role_credentials = std::move(c);
            return true;
        });
    if (!r)
        return std::unexpected(GetRoleCredentialsError(GetRoleCredentialsError::Unhandled{
            std::make_shared<DeserializeError>(std::move(r.error())), {}}));
    out.request_id = qelvo_sdk_sso_common::header_request_id(headers);
    return out;
}

GetRoleCredentialsError de_get_role_credentials_http_error(const vhttp::Headers& headers,
                                                           std::string_view body) {
    return qelvo_sdk_sso_common::dispatch_error<GetRoleCredentialsError>(headers, body, kCodes);
}

}  // namespace protocol_serde

namespace {

// Follows the same steps as send_create_token, with parameters held by value for the same reason,
// but its serializer can fail.
boost::asio::awaitable<GetRoleCredentialsResult> send_get_role_credentials(
    std::shared_ptr<const Handle> handle, GetRoleCredentialsInput input,
    std::shared_ptr<kv2::config::Builder> override_builder) {
    namespace op = qelvo_vennic_runtime::client::orchestrator;
    auto plugins =
        api::runtime_plugin::RuntimePlugins(handle->runtime_plugins)
            .with_operation_plugin(
                qelvo_sdk_sso_common::operation_plugin<
                    GetRoleCredentialsInput, GetRoleCredentialsOutput, GetRoleCredentialsError>(
                    "sso", "GetRoleCredentials",
                    [](GetRoleCredentialsInput in)
                        -> std::expected<vhttp::Request, qelvo_vennic_types::BoxError> {
                        auto req = protocol_serde::ser_get_role_credentials_input(in);
                        // A missing role or account, or an unusable token, ends here: the build
                        // error is boxed to the type the frame expects, and no request is
                        // produced.
                        if (!req)
                            return std::unexpected(
                                qelvo_vennic_types::box_error(std::move(req.error())));
                        return std::move(*req);
                    },
                    protocol_serde::de_get_role_credentials_http_response,
                    protocol_serde::de_get_role_credentials_http_error))
            .with_client_plugin(
                kv2::config::default_auth_options_plugin({qelvo_sdk_sso_common::kNoAuth}));
    if (override_builder) kv2::config::add_override_plugins(plugins, std::move(*override_builder));
    op::operation::Operation<GetRoleCredentialsInput, GetRoleCredentialsOutput,
                             GetRoleCredentialsError>
        operation("sso", "GetRoleCredentials", std::move(plugins));
    co_return co_await operation.invoke(std::move(input));
}

}  // namespace

// As with the token builder, the input is moved out at the call, so set all members again before
// another send().
boost::asio::awaitable<GetRoleCredentialsResult> GetRoleCredentialsFluentBuilder::send() {
    return send_get_role_credentials(handle_, std::move(input_), std::move(config_override_));
}

Client Client::from_conf(kv2::config::Config conf) {
    // Must precede the move of `conf` in the next line. The handle then keeps both the
    // configuration and the plugins made from it for each builder of this client.
    auto plugins = kv2::config::client_plugins(conf);
    return Client(std::make_shared<const Handle>(Handle{std::move(conf), std::move(plugins)}));
}

Client Client::make(const qelvo_config::SdkConfig& sdk) {
    return from_conf(kv2::config::Builder::from(sdk, config::sso_identity()).build());
}

}  // namespace qelvo_sdk_sso
