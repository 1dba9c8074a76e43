// The synchronous steps of the pipeline: configuration, endpoint application, authentication
// option bookkeeping, time-limit settings and body logging.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "qelvo_vennic_runtime/interceptors.hpp"
#include "qelvo_vennic_runtime/orchestrator.hpp"

namespace qelvo_vennic_runtime::client::orchestrator {

using namespace qelvo_vennic_types;

namespace {
constexpr const char* kTarget = "qelvo_vennic_runtime::client::orchestrator";
// Has no trailing slash; NoMatchingAuthSchemeError::display() appends "/endpoint-auth-schemes" to
// it.
constexpr const char* kDocs = "https://docs.kestrion.example/cloud-client";
}  // namespace

std::string Metadata::debug() const {
    return DebugStruct("Metadata")
        .field("operation", quote(operation))
        .field("service", quote(service))
        .finish();
}

std::string LoadedRequestBody::debug() const {
    switch (state) {
        case State::NotNeeded:
            return "NotNeeded";
        case State::Requested:
            return "Requested";
        case State::Loaded:
            // Leaves the switch so that the function still ends in a return. The loaded form is
            // built below, where a missing `bytes` prints as an empty byte string instead of being
            // dereferenced.
            break;
    }
    return debug_tuple("Loaded", bytes ? bytes->debug() : "b\"\"");
}

std::string MaybeTimeoutError::display() const {
    return std::string(kind_ == TimeoutKind::Operation
                           ? "operation timeout (all attempts including retries)"
                           : "operation attempt timeout (single attempt)") +
           " occurred after " + duration_debug(duration_);
}

std::string MaybeTimeoutError::debug() const {
    return DebugStruct("MaybeTimeoutError")
        .field("kind", kind_ == TimeoutKind::Operation ? "Operation" : "OperationAttempt")
        .field("duration", duration_debug(duration_))
        .finish();
}

// Yields either a complete limit, with both `sleep_impl` and `timeout` set, or neither of them.
// `kind` picks which of the two configured durations is read and is kept in the result in both
// cases.
MaybeTimeoutConfig MaybeTimeoutConfig::make(const RuntimeComponents& rc, const ConfigBag& cfg,
                                            TimeoutKind kind) {
    MaybeTimeoutConfig out{std::nullopt, std::nullopt, kind};
    const TimeoutConfig* timeouts = cfg.load<TimeoutConfig>();
    auto sleep = rc.sleep_impl();
    // A limit can't be enforced without something to sleep on, so a missing sleep implementation
    // turns the timeout off just as missing settings do. It is not an error.
    if (timeouts == nullptr || !sleep) return out;
    auto limit = kind == TimeoutKind::Operation ? timeouts->operation_timeout.some()
                                                : timeouts->operation_attempt_timeout.some();
    if (!limit) return out;
    // Filled in only once a duration is known, so the early return above never hands out a sleep
    // implementation without a timeout.
    out.sleep_impl = std::move(sleep);
    out.timeout = limit;
    return out;
}

std::string MaybeTimeoutConfig::debug() const {
    return DebugStruct("MaybeTimeoutConfig")
        .field("sleep_impl", sleep_impl ? "Some(" + sleep_impl->debug() + ")" : "None")
        .field("timeout", timeout ? "Some(" + duration_debug(*timeout) + ")" : "None")
        .field("timeout_kind",
               timeout_kind == TimeoutKind::Operation ? "Operation" : "OperationAttempt")
        .finish();
}

// ---- endpoint -----------------------------------------------------------------------------

std::expected<void, BoxError> apply_endpoint(http::Request& request, const Endpoint& endpoint,
                                             const std::optional<EndpointPrefix>& prefix) {
    std::string url = endpoint.url;
    if (prefix) {
        auto parsed = http::Uri::parse(endpoint.url);
        if (!parsed) return std::unexpected(box_error(std::move(parsed.error())));
        std::string pq;
        // A URI with an authority but no scheme has no path to carry over, so `pq` stays empty.
        // Other forms get at least "/".
        if (!(!parsed->scheme() && parsed->authority())) {
            pq = parsed->path_and_query().value_or("");
            if (pq.empty()) pq = "/";
        }
        // The prefix stands directly before the host.
        url = parsed->scheme().value_or("") + "://" + prefix->prefix +
              parsed->authority().value_or("") + pq;
    }
    // Set before the headers are touched, so a URL that is refused leaves the request's headers as
    // they were. The underlying error is kept as the source, beneath a message naming both the URL
    // and the request.
    if (auto r = request.uri_mut().set_endpoint(url); !r) {
        return std::unexpected(
            box_error(ResolveEndpointError::from_message("failed to apply endpoint `" + url +
                                                         "` to request `" + request.debug() + "`")
                          .with_source(box_error(std::move(r.error())))));
    }
    for (const auto& [name, values] : endpoint.headers) {
        // Endpoint headers replace the request's values of the same name. The removal sits outside
        // the inner loop because several values may follow: doing it per value would keep just the
        // last one. A name with an empty value list simply removes the header.
        request.headers_mut().remove(name);
        for (const auto& value : values) {
            auto n = http::header_name(name);
            if (!n)
                return std::unexpected(
                    box_error(ResolveEndpointError::from_message("invalid header name")
                                  .with_source(box_error(std::move(n.error())))));
            // A bad name or value ends the call at once. By then the URI and the headers handled
            // earlier have already been changed, so the request must not be taken as untouched
            // after an error.
            auto v = http::header_value(value);
            if (!v)
                return std::unexpected(
                    box_error(ResolveEndpointError::from_message("invalid header value")
                                  .with_source(box_error(std::move(v.error())))));
            request.headers_mut().append(*n, *v);
        }
    }
    return {};
}

// Ignores the parameters and returns an already completed future. With no endpoint properties set,
// extract_endpoint_auth_scheme_config() later finds no "authSchemes" and yields an empty config.
EndpointFuture StaticUriEndpointResolver::resolve_endpoint(const EndpointResolverParams&) const {
    return EndpointFuture::ready(Endpoint{endpoint_, {}, {}});
}

std::string StaticUriEndpointResolver::debug() const {
    return DebugStruct("StaticUriEndpointResolver").field("endpoint", quote(endpoint_)).finish();
}

// ---- authentication options ---------------------------------------------------------------

void ExploredList::push(AuthSchemeId id, ExploreOutcome result) {
    // Room for seven entries. An eighth push stores nothing and only sets `truncated_`, which
    // display() turns into a closing note; the first seven stay in the order they were tried.
    if (count_ >= 7) {
        truncated_ = true;
        return;
    }
    items_[count_++] = {id, result};
}

namespace {
std::string_view outcome_name(ExploreOutcome o) {
    switch (o) {
        case ExploreOutcome::NotExplored:
            return "NotExplored";
        case ExploreOutcome::NoAuthScheme:
            return "NoAuthScheme";
        case ExploreOutcome::NoIdentityResolver:
            return "NoIdentityResolver";
        // Handled by the return after the switch, which gives the function a value on every path.
        case ExploreOutcome::MissingEndpointConfig:
            break;
    }
    return "MissingEndpointConfig";
}
}  // namespace

std::string ExploredList::debug() const {
    std::string items = "[";
    for (std::size_t i = 0; i < count_; ++i) {
        items += (i ? ", " : "") + DebugStruct("ExploredAuthOption")
                                       .field("scheme_id", items_[i].first.debug())
                                       .field("result", std::string(outcome_name(items_[i].second)))
                                       .finish();
    }
    return DebugStruct("ExploredList")
        .field("items", items + "]")
        .field("truncated", truncated_ ? "true" : "false")
        .finish();
}

std::string NoMatchingAuthSchemeError::display() const {
    // Must come before the check below: `all_unregistered` starts out true and would stay true for
    // an empty list, giving the wrong message.
    if (explored_.size() == 0)
        return "no auth options are available. This can happen if there's a problem with the "
               "service model, or "
               "if there is a codegen bug.";
    // Judged on the stored entries alone. A single entry with another outcome clears it and leads
    // to the itemised message.
    bool all_unregistered = true;
    for (std::size_t i = 0; i < explored_.size(); ++i)
        all_unregistered &= explored_.at(i).second == ExploreOutcome::NoAuthScheme;
    if (all_unregistered)
        return "no auth schemes are registered. This can happen if there's a problem with the "
               "service model, or "
               "if there is a codegen bug.";
    std::string out = "failed to select an auth scheme to sign the request with.";
    // Gathered over the whole loop, because the advice is added once, after the last option.
    // NotExplored sets neither flag.
    bool identity_hint = false, defect_hint = false;
    for (std::size_t i = 0; i < explored_.size(); ++i) {
        auto [id, outcome] = explored_.at(i);
        std::string reason;
        switch (outcome) {
            case ExploreOutcome::NotExplored:
                reason = "<unknown>";
                break;
            case ExploreOutcome::NoAuthScheme:
                reason = "no auth scheme was registered for it.";
                defect_hint = true;
                break;
            case ExploreOutcome::NoIdentityResolver:
                reason = "there was no identity resolver for it.";
                identity_hint = true;
                break;
            case ExploreOutcome::MissingEndpointConfig:
                reason =
                    "there is auth config in the endpoint config, but this scheme wasn't listed in "
                    "it (see " +
                    std::string(kDocs) + "/endpoint-auth-schemes for more details).";
                defect_hint = true;
                break;
        }
        out += " \"" + std::string(id.scheme_id) + "\" wasn't a valid option because " + reason;
    }
    // Identity advice wins over the bug hint. With one option lacking an identity resolver and
    // another lacking a registered scheme, both flags are set, yet only the advice to set an
    // identity is printed, as that is something the caller can act on.
    if (identity_hint) {
        out +=
            " Be sure to set an identity, such as credentials, auth token, or other identity type "
            "that is "
            "required for this service.";
    } else if (defect_hint) {
        out += " This is likely a bug.";
    }
    if (explored_.truncated())
        out += " Note: there were other auth schemes that were evaluated that weren't listed here.";
    return out;
}

std::string AuthOrchestrationError::debug() const {
    // The presence of `message_` is what tells the two errors apart.
    return message_ ? debug_tuple("BadAuthSchemeEndpointConfig", quote(*message_))
                    : "MissingEndpointConfig";
}

// Looks up the entry for `scheme_id` in the endpoint's "authSchemes" list. An endpoint without
// that property succeeds with an empty config, whereas a list that doesn't name the scheme is an
// error.
std::expected<AuthSchemeEndpointConfig, AuthOrchestrationError> extract_endpoint_auth_scheme_config(
    const Endpoint& endpoint, AuthSchemeId scheme_id) {
    if (scheme_id == kNoAuthSchemeId) return AuthSchemeEndpointConfig{};
    auto it = endpoint.properties.find("authSchemes");
    if (it == endpoint.properties.end()) return AuthSchemeEndpointConfig{};
    const auto* list = it->second.as_array();
    if (list == nullptr)
        return std::unexpected(AuthOrchestrationError::bad_auth_scheme_endpoint_config(
            "expected an array for `authSchemes` in endpoint config"));
    for (const Document& entry : *list) {
        const auto* object = entry.as_object();
        // Entries that aren't objects, or whose "name" is absent or not a string, are skipped
        // rather than reported. If nothing else matches, the search ends in the missing-config
        // error.
        if (object == nullptr) continue;
        auto name = object->find("name");
        if (name == object->end()) continue;
        const std::string* text = name->second.as_string();
        // The first match wins. The config is given the address of the entry inside
        // `endpoint.properties`, so the endpoint must stay alive and unmodified while that pointer
        // is in use.
        if (text != nullptr && *text == scheme_id.scheme_id)
            return AuthSchemeEndpointConfig{&entry};
    }
    return std::unexpected(AuthOrchestrationError::missing_endpoint_config());
}

void log_response_body(const http::Response& response, const ConfigBag& cfg) {
    // Leaves early so that the environment lookup and the formatting of the response are skipped
    // when trace output is off.
    if (!log_enabled(Level::Trace)) return;
    // The mere presence of SensitiveOutput in the config bag hides the body; the environment
    // variable is consulted only then.
    bool print = cfg.load<SensitiveOutput>() == nullptr;
    if (!print) {
        const char* env = std::getenv("LOG_SENSITIVE_BODIES");
        std::string v = env ? env : "";
        // Makes the comparison case-insensitive: "TRUE" enables printing, while "1" does not. The
        // lambda takes an unsigned char because std::tolower is undefined for negative values
        // other than EOF.
        std::transform(v.begin(), v.end(), v.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        print = v == "true";
    }
    VENNIC_LOG(Level::Trace, "qelvo_vennic_runtime::client::orchestrator::http",
               "read HTTP response body",
               {{"response", print ? response.debug()
                                   : "** REDACTED **. To print, set LOG_SENSITIVE_BODIES=true"}});
}

// ---- configuration ------------------------------------------------------------------------

std::expected<RuntimeComponents, BoxError> apply_configuration(InterceptorContext& ctx,
                                                               ConfigBag& cfg,
                                                               const RuntimePlugins& plugins) {
    // An interceptor failure doesn't stop the configuration: it is logged and stored in `ctx`, and
    // the remaining steps still run. Failures of the configuration steps themselves are returned
    // to the caller instead.
    auto record = [&](interceptors::RunResult r) {
        if (r) return;
        OrchestratorError<Error> e = OrchestratorError<Error>::interceptor(std::move(r.error()));
        VENNIC_LOG(Level::Debug, kTarget, "encountered orchestrator error; continuing",
                   {{"err", e.debug()}});
        // Has to follow the log call, since the error is moved away here.
        ctx.fail(std::move(e));
    };
    // The order matters: client settings go into `cfg` first and the client interceptors run on
    // them before any operation settings are applied. The operation step then works on a bag that
    // already holds the client's values.
    auto client = plugins.apply_client_configuration(cfg);
    if (!client) return std::unexpected(std::move(client.error()));
    record(
        interceptors::Interceptors(client->interceptors()).read_before_execution(false, ctx, cfg));
    auto operation = plugins.apply_operation_configuration(cfg);
    if (!operation) return std::unexpected(std::move(operation.error()));
    record(interceptors::Interceptors(operation->interceptors())
               .read_before_execution(true, ctx, cfg));

    RuntimeComponentsBuilder merged("merged orchestrator components");
    merged.merge_from(*client).merge_from(*operation);
    auto components = std::move(merged).build();
    if (!components) return std::unexpected(box_error(std::move(components.error())));

    // Resolves the timeout settings once both configuration steps have filled `cfg`, then stores
    // the result as a plain TimeoutConfig. MaybeTimeoutConfig::make() loads that type, so it must
    // run after this point to see the merged values.
    TimeoutConfig timeouts = cfg.sourced_get<MergeTimeoutConfig>();
    VENNIC_LOG(Level::Debug, kTarget, "timeout settings for this operation: " + timeouts.debug());
    cfg.interceptor_state().store_put(std::move(timeouts));

    // Comes last because it checks the merged components against the finished bag, timeouts
    // included.
    if (auto r = components->validate_final_config(cfg); !r)
        return std::unexpected(std::move(r.error()));
    return std::move(*components);
}

}  // namespace qelvo_vennic_runtime::client::orchestrator

namespace qelvo_vennic_runtime::client::endpoint {

using namespace qelvo_vennic_types;
using qelvo_vennic_runtime_api::client::InvalidEndpointError;
namespace http = qelvo_vennic_runtime_api::http;

std::expected<void, InvalidEndpointError> apply_endpoint(
    http::Uri& uri, const http::Uri& endpoint,
    const std::optional<qelvo_vennic_runtime_api::client::EndpointPrefix>& prefix) {
    std::string authority = endpoint.authority().value_or("");
    if (prefix && !prefix->prefix.empty()) authority = prefix->prefix + authority;
    // Parsing the joined text alone catches a prefix that spoils the host. Success isn't enough,
    // because text such as "/x" parses as a path and has no authority.
    if (auto checked = http::Uri::parse(authority); !checked || !checked->authority())
        return std::unexpected(InvalidEndpointError::failed_to_construct_authority(
            authority,
            checked ? box_message("invalid authority") : box_error(std::move(checked.error()))));
    if (!endpoint.scheme())
        return std::unexpected(InvalidEndpointError::endpoint_must_have_scheme());
    if (auto q = endpoint.query()) {
        VENNIC_LOG(Level::Warn, "qelvo_vennic_runtime::client::endpoint",
                   "query specified in endpoint will be ignored during endpoint resolution",
                   {{"query", *q}});
    }
    std::string base = endpoint.path();
    // Guarantees a last character for the back() call below, which is undefined on an empty
    // string.
    if (base.empty()) base = "/";
    // Base and request path are joined with exactly one "/" of their own, so one slash is dropped
    // here and one from the front of `own`. An endpoint path "/" and a request path "/" thus give
    // "/" and not "///".
    if (base.back() == '/') base.pop_back();
    std::string own;
    // An authority-only request URI has no path, so `own` stays empty and the result ends in the
    // slash after the base path.
    if (!(!uri.scheme() && uri.authority())) {
        own = uri.path_and_query().value_or("");
        if (own.empty()) own = "/";
    }
    if (!own.empty() && own.front() == '/') own.erase(0, 1);
    auto merged = http::Uri::parse(*endpoint.scheme() + "://" + authority + base + "/" + own);
    if (!merged)
        return std::unexpected(
            InvalidEndpointError::failed_to_construct_uri(box_error(std::move(merged.error()))));
    uri = std::move(*merged);
    return {};
}

}  // namespace qelvo_vennic_runtime::client::endpoint
