// The instance metadata service: its session token, the role credentials and the region.
#include <random>
#include <shared_mutex>

#include <boost/asio/use_awaitable.hpp>

#include "http_fetch.hpp"
#include "qelvo_config/providers.hpp"
#include "qelvo_vennic_client_runtime/expiring_cache.hpp"

namespace qelvo_config {

using qelvo_vennic_types::Level;
namespace asio = boost::asio;

namespace {

// Sent with the token request to ask for a lifetime, and read back from the answer for the
// lifetime granted.
constexpr const char* kTtlHeader = "x-qelvo-compvex-metadata-token-ttl-seconds";
constexpr const char* kTokenHeader = "x-qelvo-compvex-metadata-token";
// The path ends in a slash because it serves twice: alone it lists the role, and with a role name
// appended it yields that role's credentials.
constexpr const char* kRolePath = "/latest/meta-data/accid/security-credentials/";
constexpr const char* kRegionPath = "/latest/meta-data/placement/region";
constexpr auto kTokenBuffer = std::chrono::seconds(120);
// The service's link-local addresses.
constexpr const char* kDefaultIpv4 = "http://169.254.169.254";
constexpr const char* kDefaultIpv6 = "http://[fd00:ec2::254]";

// Wraps a plain message so that it can serve as the source of a HostmetaError.
std::shared_ptr<DynError> text(std::string s) {
    return std::make_shared<qelvo_vennic_types::MessageError>(std::move(s));
}

// Only the word "true" in any letter case disables the service: "TRUE" does, while "1" or "yes"
// leaves it enabled. The cast to unsigned char is required, as tolower is undefined for negative
// values.
bool hostmeta_disabled(const Env& env) {
    auto v = env.get("QELVO_COMPVEX_METADATA_DISABLED");
    if (!v) return false;
    std::string l = *v;
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l == "true";
}

// Maps the mode to a fixed endpoint, ignoring letter case. Surrounding spaces are not trimmed, so
// " ipv4" yields nullopt, which resolve_endpoint turns into an error.
std::optional<std::string> parse_mode(const std::string& m) {
    std::string l = m;
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == "ipv4") return kDefaultIpv4;
    if (l == "ipv6") return kDefaultIpv6;
    return std::nullopt;
}

// Role names come from the service; escaped so that none can change the request's path.
std::string escape_segment(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned so that the shift below gives an index from 0 to 15. A name
    // like "my role/a" becomes "my%20role%2Fa", which keeps it a single path segment.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' ||
            c == '=' || c == ',' || c == '@') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Common to the token request and the later GET, so both follow the same attempt limit, timeouts
// and retry rule. load_token then narrows what counts as success.
detail::FetchSettings settings_for(const HostmetaClientSettings& st, std::string operation) {
    detail::FetchSettings fs;
    fs.service = "hostmeta";
    fs.operation = std::move(operation);
    fs.max_attempts = st.max_attempts;
    fs.connect_timeout = st.connect_timeout;
    fs.read_timeout = st.read_timeout;
    fs.operation_timeout = st.operation_timeout;
    fs.attempt_timeout = st.operation_attempt_timeout;
    // A 401 is retried along with the 5xx range; other statuses are not retried by this rule.
    fs.retry_status = [](int status) { return (status >= 500 && status <= 599) || status == 401; };
    fs.api_metadata = {"hostmeta", "1.5.18"};
    return fs;
}

}  // namespace

// The status and raw text appear for ErrorResponse alone. Unexpected leaves the switch, so the
// final return also covers any value without a case.
std::string HostmetaError::display() const {
    switch (kind_) {
        case Kind::FailedToLoadToken:
            return "failed to load HOSTMETA session token";
        case Kind::ErrorResponse:
            return "error response from HOSTMETA (code: " + std::to_string(status_) + "). " + raw_;
        case Kind::IoError:
            return "an IO error occurred communicating with HOSTMETA";
        case Kind::Unexpected:
            break;
    }
    return "an unexpected error occurred communicating with HOSTMETA";
}

// The names are indexed by the numeric value of Kind, so their order must match the enum's
// declaration; a new kind needs an entry here too.
std::string HostmetaError::debug() const {
    static constexpr const char* names[] = {"FailedToLoadToken", "ErrorResponse", "IoError",
                                            "Unexpected"};
    return std::string(names[static_cast<int>(kind_)]) + "(" + (source_ ? source_->debug() : "") +
           ")";
}

// Requests hold this by shared_ptr, which keeps the settings and the token cache alive while they
// are suspended.
struct HostmetaClient::State {
    ProviderConfig config = ProviderConfig::default_config();
    HostmetaClientSettings settings;
    // The session token until 120 s before it lapses; one load at a time, shared by the callers
    // that wait for it.
    qelvo_vennic_runtime::expiring_cache::ExpiringCache<std::string, HostmetaError> token{
        kTokenBuffer};
};

namespace {

// One session token request: the token and when it lapses, by the clock when the answer came.
asio::awaitable<
    std::expected<std::pair<std::string, std::chrono::system_clock::time_point>, HostmetaError>>
load_token(std::shared_ptr<HostmetaClient::State> s, std::string endpoint);

}  // namespace

HostmetaClient::HostmetaClient(ProviderConfig config, HostmetaClientSettings settings)
    : state_(std::make_shared<State>()) {
    state_->config = std::move(config);
    state_->settings = std::move(settings);
}

// Tries the explicit setting first, then the environment, then the profile, and looks at a mode
// only when no endpoint was found; with neither, IPv4 is used. It runs on each get(), so a bad
// setting surfaces as a failed request and not at construction.
std::expected<std::string, std::string> HostmetaClient::resolve_endpoint() const {
    const auto& s = state_->settings;
    if (s.endpoint) {
        if (s.endpoint_mode)
            VENNIC_LOG(
                Level::Warn, "qelvo_config::hostmeta::client",
                "Endpoint mode override was set in combination with an explicit endpoint. The "
                "mode override will be ignored.",
                {{"endpoint", *s.endpoint}, {"mode", *s.endpoint_mode}});
        // An endpoint from the settings is returned as given; the URI check below covers those
        // from the environment and the profile.
        return *s.endpoint;
    }
    const auto& env = state_->config.env();
    const auto* profile = state_->config.profile();
    std::optional<std::string> endpoint = env.get("QELVO_COMPVEX_METADATA_SERVICE_ENDPOINT");
    if (!endpoint && profile)
        if (auto v = profile->get("compvex_metadata_service_endpoint")) endpoint = std::string(*v);
    if (endpoint) {
        auto uri = qelvo_vennic_runtime_api::http::Uri::parse(*endpoint);
        // A value that is set but empty is an error here and does not fall through to the mode. An
        // authority is required, so a bare path such as "/latest" is refused.
        if (endpoint->empty() || !uri || !uri->authority())
            return std::unexpected(std::string("failed to build HOSTMETA client: invalid URI"));
        return *endpoint;
    }
    std::optional<std::string> mode = s.endpoint_mode;
    if (!mode) mode = env.get("QELVO_COMPVEX_METADATA_SERVICE_ENDPOINT_MODE");
    if (!mode && profile)
        if (auto v = profile->get("compvex_metadata_service_endpoint_mode")) mode = std::string(*v);
    if (!mode) return std::string(kDefaultIpv4);
    auto chosen = parse_mode(*mode);
    if (!chosen)
        return std::unexpected(
            std::string("failed to build HOSTMETA client: invalid endpoint mode"));
    return *chosen;
}

namespace {

asio::awaitable<
    std::expected<std::pair<std::string, std::chrono::system_clock::time_point>, HostmetaError>>
load_token(std::shared_ptr<HostmetaClient::State> s, std::string endpoint) {
    // Trades a PUT for a session token and its expiry. A path that fails leaves a message in
    // failure, sometimes with a cause, and ends at the shared error return; success returns from
    // inside the branches.
    detail::FetchSettings fs = settings_for(s->settings, "get-token");
    // Only a 200 answer carries a token; an error page is never one.
    fs.success = [](int status) { return status == 200; };
    detail::FetchRequest req;
    req.endpoint = std::move(endpoint);
    req.method = "PUT";
    req.target = "/latest/api/token";
    // The requested lifetime is sent as a plain count of seconds.
    req.headers.emplace_back(kTtlHeader, std::to_string(s->settings.token_ttl.count()));
    auto pending = detail::fetch(s->config, std::move(fs), std::move(req));
    auto answer = co_await std::move(pending);
    std::optional<std::string> failure;
    std::shared_ptr<DynError> cause;
    if (!answer) {
        // The service answered, so there is no transport error to pass on; the status picks the
        // message, and failure alone becomes the error's source.
        if (answer.error().kind == detail::FetchError::Kind::Status) {
            int status = answer.error().answer.status;
            failure = status == 400 ? "invalid request parameters. This indicates an SDK bug."
                      : status == 403
                          ? "request forbidden: HOSTMETA is disabled or the caller has "
                            "insufficient permissions."
                          : "the token request was answered with status " + std::to_string(status);
        } else {
            cause = answer.error().source;
            failure = "the token request failed";
        }
    } else {
        std::optional<std::string> ttl;
        // The comparison is exact, so the header name has to arrive in lower case. If it is
        // repeated, the last value wins.
        for (auto& [n, v] : answer->headers)
            if (n == kTtlHeader) ttl = v;
        // get() sends the token back as a header value, so control characters other than tab, and
        // DEL, make it unusable.
        bool valid_token = true;
        for (unsigned char c : answer->body)
            if ((c < 32 && c != '\t') || c == 127) valid_token = false;
        std::uint64_t seconds = 0;
        bool ttl_ok = ttl.has_value();
        if (ttl) {
            std::string_view d = *ttl;
            // One leading plus sign is accepted, so "+60" reads as 60, but a lone "+" leaves
            // nothing and is invalid.
            if (!d.empty() && d.front() == '+') d.remove_prefix(1);
            ttl_ok = !d.empty();
            for (char c : d) {
                auto digit = static_cast<std::uint64_t>(c - '0');
                // The bound is tested before multiplying, so the sum cannot wrap. For
                // 18446744073709551616 the last step compares 1844674407370955161 with (UINT64_MAX
                // - 6) / 10 = 1844674407370955160 and fails. A failure sticks, since ttl_ok feeds
                // into its own next value.
                ttl_ok = ttl_ok && c >= '0' && c <= '9' && seconds <= (UINT64_MAX - digit) / 10;
                if (ttl_ok) seconds = seconds * 10 + digit;
            }
        }
        if (!valid_token)
            failure = "invalid token";
        else if (!ttl)
            failure = "token response did not contain a TTL header";
        else if (!ttl_ok)
            failure = "the returned TTL was invalid";
        else {
            // A lifetime beyond any clock's range is kept as the latest time there is.
            auto arrived = s->config.time_source().now();
            // The room left on the clock is worked out first, because adding a huge lifetime
            // directly would overflow the time point.
            auto room = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::time_point::max() - arrived);
            auto expiry = static_cast<std::uint64_t>(room.count()) <= seconds
                              ? std::chrono::system_clock::time_point::max()
                              : arrived + std::chrono::seconds(seconds);
            co_return std::pair(std::move(answer->body), expiry);
        }
    }
    // failure has been set on each path that gets here, so it can be read without a test. A
    // transport cause takes its place when there is one.
    HostmetaError e(HostmetaError::Kind::FailedToLoadToken, cause ? cause : text(*failure));
    // Marks that the request could not be dispatched. retrieve() relies on this to report an
    // unreachable service as not loaded instead of as a provider failure.
    if (!answer && answer.error().kind == detail::FetchError::Kind::Dispatch)
        e.set_token_not_sent();
    co_return std::unexpected(std::move(e));
}

}  // namespace

asio::awaitable<std::expected<std::string, HostmetaError>> HostmetaClient::get(
    std::string path) const {
    // The copy keeps settings and cache alive across the suspensions below, even if the client
    // object is gone by then. The client must still exist when the awaitable starts, because this
    // line reads it.
    auto s = state_;
    auto endpoint = resolve_endpoint();
    if (!endpoint)
        co_return std::unexpected(
            HostmetaError(HostmetaError::Kind::Unexpected, text(endpoint.error())));
    const auto& st = s->settings;
    auto now = s->config.time_source().now();
    // The cached token is tried first, judged by the configured time source. On a miss get_or_load
    // runs load_token, and its error is passed on unchanged so that callers still see
    // FailedToLoadToken.
    auto cached = s->token.yield_or_clear_if_expired(now);
    std::optional<std::string> token = co_await std::move(cached);
    if (token) {
        VENNIC_LOG(Level::Trace, "qelvo_config::hostmeta::client::token",
                   "loaded HOSTMETA token from cache");
    } else {
        VENNIC_LOG(Level::Debug, "qelvo_config::hostmeta::client::token",
                   "HOSTMETA token cache miss");
        // The lambda copies the state and the endpoint, and load_token takes both by value, so the
        // load does not depend on this coroutine's locals.
        auto loading = s->token.get_or_load([s, ep = *endpoint] { return load_token(s, ep); });
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        token = std::move(*loaded);
    }
    detail::FetchRequest req;
    req.endpoint = *endpoint;
    req.method = "GET";
    req.target = std::move(path);
    req.headers.emplace_back(kTokenHeader, *token);
    auto answer = co_await detail::fetch(s->config, settings_for(st, "get"), std::move(req));
    if (!answer) {
        // The status is kept in the error because retrieve() tests it for 404. A timeout becomes
        // IoError, and other failures, a failed dispatch included, become Unexpected.
        auto& e = answer.error();
        switch (e.kind) {
            case detail::FetchError::Kind::Status:
                co_return std::unexpected(
                    HostmetaError(HostmetaError::Kind::ErrorResponse, nullptr, e.answer.status,
                                  "Response { status: " + std::to_string(e.answer.status) + " }"));
            case detail::FetchError::Kind::Timeout:
                co_return std::unexpected(HostmetaError(HostmetaError::Kind::IoError, e.source));
            default:
                co_return std::unexpected(HostmetaError(HostmetaError::Kind::Unexpected, e.source));
        }
    }
    // The body is judged by length: if its converted form has a different size, it is refused as
    // invalid UTF-8. Otherwise the original body is returned, not the converted one.
    if (qelvo_runtime::env_config::file_contents_to_string("", answer->body).size() !=
        answer->body.size())
        co_return std::unexpected(HostmetaError(HostmetaError::Kind::Unexpected,
                                                text("HOSTMETA returned invalid UTF-8")));
    co_return std::move(answer->body);
}

// ---- credentials -----------------------------------------------------------------------------

struct HostmetaCredentialsProvider::State {
    ProviderConfig config = ProviderConfig::default_config();
    // When unset, retrieve() asks the service for the role name on each call.
    std::optional<std::string> role;
    std::shared_ptr<HostmetaClient> client;
    // Guards last: readers share the lock, and retrieve() takes it exclusively to store a new
    // value.
    mutable std::shared_mutex mu;
    // The latest credentials retrieved successfully; a later failure does not clear them.
    std::optional<Credentials> last;
};

HostmetaCredentialsProvider::HostmetaCredentialsProvider(ProviderConfig config,
                                                         std::optional<std::string> role,
                                                         HostmetaClientSettings settings)
    : state_(std::make_shared<State>()) {
    // The client gets its copy of config before the next line moves it away; swapping the two
    // would hand it a moved-from object.
    state_->client = std::make_shared<HostmetaClient>(config, std::move(settings));
    state_->config = std::move(config);
    state_->role = std::move(role);
}

// Returns a copy made under the lock, or nullopt if no retrieval has succeeded yet. It makes no
// request.
std::optional<Credentials> HostmetaCredentialsProvider::fallback_on_interrupt() const {
    std::shared_lock lock(state_->mu);
    return state_->last;
}

namespace {

asio::awaitable<CredentialsResult> retrieve(std::shared_ptr<HostmetaCredentialsProvider::State> s);

}  // namespace

ProvideCredentialsFuture HostmetaCredentialsProvider::provide_credentials() const {
    return ProvideCredentialsFuture::later(
        [](std::shared_ptr<State> s) -> asio::awaitable<CredentialsResult> {
            // Whatever the error, credentials from an earlier success are preferred to it, without
            // a look at their expiry; the error gets out only when there are none. The lock is
            // taken after the await, so it is never held across a suspension.
            auto r = co_await retrieve(s);
            if (r) co_return r;
            std::shared_lock lock(s->mu);
            if (s->last) co_return *s->last;
            co_return r;
        }(state_));
}

namespace {

constexpr const char* kCredsTarget = "qelvo_config::hostmeta::credentials";

asio::awaitable<CredentialsResult> retrieve(std::shared_ptr<HostmetaCredentialsProvider::State> s) {
    // Read on each call and before any request, so a disabled service is not contacted at all.
    if (hostmeta_disabled(s->config.env())) {
        VENNIC_LOG(
            Level::Debug, kCredsTarget,
            "HOSTMETA disabled because QELVO_COMPVEX_METADATA_DISABLED env var was set to `true`");
        co_return std::unexpected(CredentialsError::not_loaded(
            "HOSTMETA credentials provider was disabled by QELVO_COMPVEX_METADATA_DISABLED"));
    }
    VENNIC_LOG(Level::Debug, kCredsTarget, "loading credentials from HOSTMETA");
    std::string role;
    // A configured role saves the listing request. The special handling of a 404 and of an
    // unreachable service belongs to that listing, so with a configured role the same failures
    // come back as provider errors.
    if (s->role) {
        role = *s->role;
    } else {
        auto listed = co_await s->client->get(kRolePath);
        if (!listed) {
            auto& e = listed.error();
            if (e.kind() == HostmetaError::Kind::ErrorResponse && e.status() == 404) {
                VENNIC_LOG(
                    Level::Warn, kCredsTarget,
                    "received 404 from HOSTMETA when loading profile information. Hint: This "
                    "instance may not have an ACCID role associated.");
                co_return std::unexpected(
                    CredentialsError::not_loaded("received 404 from HOSTMETA"));
            }
            if (e.kind() == HostmetaError::Kind::FailedToLoadToken && e.token_not_sent())
                co_return std::unexpected(CredentialsError::not_loaded(
                    std::string("could not communicate with HOSTMETA: ") +
                    qelvo_vennic_types::write_err(e)));
            co_return std::unexpected(
                CredentialsError::provider_error(qelvo_vennic_types::box_error(std::move(e))));
        }
        role = std::move(*listed);
    }
    VENNIC_LOG(Level::Debug, kCredsTarget, "loaded profile", {{"profile", role}});
    auto doc = co_await s->client->get(std::string(kRolePath) + escape_segment(role));
    if (!doc)
        co_return std::unexpected(CredentialsError::provider_error(
            qelvo_vennic_types::box_error(std::move(doc.error()))));
    auto parsed = parse_json_credentials(*doc);
    // Done before the result is examined, so the raw document with its secret is wiped whether or
    // not parsing worked.
    qelvo_credential_types::wipe(*doc);
    if (!parsed)
        co_return std::unexpected(
            CredentialsError::unhandled(qelvo_vennic_types::box_error(std::move(parsed.error()))));
    // A well-formed document may still carry an error. This must be handled first, because
    // std::get below throws if the variant holds an ErrorReply.
    if (auto* err = std::get_if<JsonCredentials::ErrorReply>(&parsed->value)) {
        if (err->code == "AssumeRoleUnauthorizedAccess")
            co_return std::unexpected(CredentialsError::invalid_configuration(
                "Incorrect HOSTMETA/ACCID configuration: [" + err->code + "] " + err->message +
                ". Hint: Does this role have a trust relationship with COMPVEX?"));
        co_return std::unexpected(CredentialsError::provider_error(
            "Error retrieving credentials from HOSTMETA: " + err->code + " " + err->message));
    }
    auto& r = std::get<JsonCredentials::Refreshable>(parsed->value);
    auto now = s->config.time_source().now();
    auto expiry = r.expiration;
    // Credentials that are already expired are still handed out, with a later expiry, so callers
    // can go on using them while the service recovers.
    if (now >= expiry) {
        auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        std::mt19937_64 rng(static_cast<std::uint64_t>(secs));
        std::uniform_int_distribution<int> dist(0, 300);
        // The extension lies between 600 and 900 seconds, both included. The seed is the current
        // second, so calls within one second get the same value. A draw of 150 gives 750 seconds,
        // logged as "12.50" minutes.
        int offset = 600 + dist(rng);
        char minutes[32];
        std::snprintf(minutes, sizeof minutes, "%.2f", offset / 60.0);
        VENNIC_LOG(Level::Warn, kCredsTarget,
                   std::string(
                       "Attempting credential expiration extension due to a credential service "
                       "availability issue. A refresh of these credentials will be attempted again "
                       "within the next ") +
                       minutes + " minutes.");
        // Counted from now and not from the old expiry, which may lie far enough back that the sum
        // would still be in the past.
        expiry = now + std::chrono::seconds(offset);
    }
    Credentials creds(r.access_key_id, r.secret_access_key, r.session_token, expiry, "HOSTMETAv2");
    {
        // Stored with the possibly extended expiry, which is what provide_credentials() falls back
        // to. The inner block releases the lock before the coroutine returns.
        std::unique_lock lock(s->mu);
        s->last = creds;
    }
    co_return creds;
}

}  // namespace

// ---- region ----------------------------------------------------------------------------------

HostmetaRegionProvider::HostmetaRegionProvider(ProviderConfig config,
                                               HostmetaClientSettings settings)
    : config_(config),
      client_(std::make_shared<HostmetaClient>(std::move(config), std::move(settings))) {}

// A disabled service and a failed request both end as nullopt, with the reason left to the log, so
// callers cannot tell them apart. Config and client are passed as parameters to live in the
// coroutine's frame, independent of the provider object.
RegionFuture HostmetaRegionProvider::region() const {
    return RegionFuture::later(
        [](ProviderConfig c,
           std::shared_ptr<HostmetaClient> client) -> asio::awaitable<std::optional<Region>> {
            if (hostmeta_disabled(c.env())) {
                VENNIC_LOG(Level::Debug, "qelvo_config::hostmeta::region",
                           "not using HOSTMETA to load region, HOSTMETA is disabled");
                co_return std::nullopt;
            }
            auto r = co_await client->get(kRegionPath);
            if (!r) {
                VENNIC_LOG(Level::Warn, "qelvo_config::hostmeta::region",
                           "failed to load region from HOSTMETA",
                           {{"err", qelvo_vennic_types::display_error_context(r.error())}});
                co_return std::nullopt;
            }
            VENNIC_LOG(Level::Debug, "qelvo_config::hostmeta::region",
                       "loaded region from HOSTMETA", {{"region", *r}});
            co_return Region(*r);
        }(config_, client_));
}

}  // namespace qelvo_config
