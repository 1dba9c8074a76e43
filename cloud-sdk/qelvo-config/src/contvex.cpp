// Credentials from the container platform's endpoint: a relative URI on the container agent or a
// full URI that must point to an allowed address, with an optional authorization token.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <mutex>

#include <boost/asio/use_awaitable.hpp>

#include "qelvo_config/http_credential_provider.hpp"
#include "qelvo_config/providers.hpp"

namespace qelvo_config {

using qelvo_vennic_types::Level;
namespace asio = boost::asio;
namespace vhttp = qelvo_vennic_runtime_api::http;

namespace {

constexpr const char* kTarget = "qelvo_config::contvex";
// The container agents' addresses.
constexpr const char* kAgentV4 = "169.254.170.2";
constexpr const char* kAgentV4Second = "169.254.170.23";
constexpr const char* kAgentV6 = "fd00:ec2::23";

bool allowed_v4(const in_addr& a) {
    auto bytes = reinterpret_cast<const unsigned char*>(&a.s_addr);
    if (bytes[0] == 127) return true;
    in_addr agent{}, second{};
    inet_pton(AF_INET, kAgentV4, &agent);
    inet_pton(AF_INET, kAgentV4Second, &second);
    return a.s_addr == agent.s_addr || a.s_addr == second.s_addr;
}

bool allowed_v6(const in6_addr& a) {
    in6_addr agent{};
    inet_pton(AF_INET6, kAgentV6, &agent);
    return IN6_IS_ADDR_LOOPBACK(&a) || std::memcmp(&a, &agent, sizeof a) == 0;
}

struct Endpoint {
    std::string endpoint;  // scheme and authority the request connects to
    std::string target;
    // Set only when a resolved address has replaced the host name in endpoint.
    std::optional<std::string> host_header;
};

// Checks a full URI; a host name is resolved here once, and the checked address is the one the
// request connects to, so a second lookup cannot point it elsewhere.
std::expected<Endpoint, std::string> check_full_uri(const std::string& text) {
    auto uri = vhttp::Uri::parse(text);
    if (!uri) return std::unexpected(std::string("URI was invalid"));
    std::string target = uri->path().empty() ? "/" : uri->path();
    if (auto q = uri->query()) target += "?" + *q;
    // An https URI is accepted for whatever host it names; the address rules below apply to other
    // schemes and to a URI without one.
    if (uri->scheme() == "https")
        return Endpoint{
            uri->scheme().value_or("http") + "://" + uri->authority().value_or("") + "/",
            target,
            {}};
    if (!uri->authority() || uri->authority()->empty())
        return std::unexpected(std::string("URI did not specify a host"));
    std::string authority = *uri->authority();
    std::string host = authority, port;
    // The brackets must come off before inet_pton sees the host. "[::1]:8080" has its closing
    // bracket at index 4, so port becomes ":8080" and host "::1"; port is cut first because host
    // is overwritten next.
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) return std::unexpected(std::string("URI was invalid"));
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
        // The port keeps its colon so that it can be appended unchanged later: "localhost:8080"
        // splits into "localhost" and ":8080". Without a port the string stays empty and appending
        // it adds nothing.
        port = host.substr(colon);
        host = host.substr(0, colon);
    }
    if (host.empty()) return std::unexpected(std::string("URI did not specify a host"));
    in_addr v4{};
    in6_addr v6{};
    // A literal address needs no lookup; once it passes, the authority is kept as written, port
    // included.
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        if (!allowed_v4(v4))
            return std::unexpected(std::string("URI did not refer to an allowed IP address"));
        return Endpoint{uri->scheme().value_or("http") + "://" + authority + "/", target, {}};
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (!allowed_v6(v6))
            return std::unexpected(std::string("URI did not refer to an allowed IP address"));
        return Endpoint{uri->scheme().value_or("http") + "://" + authority + "/", target, {}};
    }
    // The family stays unspecified, so IPv4 and IPv6 answers both come back. Naming a socket type
    // keeps getaddrinfo from listing an address once per type.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0)
        return std::unexpected("failed to perform DNS lookup while validating URI: " +
                               std::string(gai_strerror(rc)));
    // Frees the list on each return below, including the refusal inside the loop.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
    std::optional<std::string> chosen;
    // The walk does not stop at the first allowed address, since a single IPv4 or IPv6 address
    // outside the rules rejects the whole host. If none does, the first one is used for the
    // connection.
    for (auto* a = found; a; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        bool ok = false;
        std::string literal;
        if (a->ai_family == AF_INET) {
            auto* sa = reinterpret_cast<sockaddr_in*>(a->ai_addr);
            ok = allowed_v4(sa->sin_addr);
            inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
            literal = buf;
        } else if (a->ai_family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
            ok = allowed_v6(sa->sin6_addr);
            inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
            // An IPv6 address needs brackets in a URI, or its colons could not be told from the
            // one before the port.
            literal = "[" + std::string(buf) + "]";
        } else {
            continue;
        }
        if (!ok) {
            VENNIC_LOG(Level::Warn, kTarget,
                       "HTTP credential provider cannot be used: Address does not resolve to an "
                       "allowed IP.",
                       {{"addr", literal}});
            return std::unexpected(std::string("URI did not refer to an allowed IP address"));
        }
        if (!chosen) chosen = literal;
    }
    if (!chosen)
        return Endpoint{uri->scheme().value_or("http") + "://" + authority + "/", target, {}};
    return Endpoint{uri->scheme().value_or("http") + "://" + *chosen + port + "/", target,
                    authority};
}

// Refuses control characters other than tab, and DEL, so a token with a line break cannot start a
// new header. Reading bytes as unsigned matters: as signed chars, those from 0x80 up would be
// negative and fail. Empty text passes.
bool valid_header_text(std::string_view v) {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80)) return false;
    return true;
}

}  // namespace

// Held by shared_ptr so that a running request can outlive the provider object. The mutex guards
// decided; config is set in the constructor and only read afterwards.
struct ContvexCredentialsProvider::State {
    ProviderConfig config = ProviderConfig::default_config();
    std::mutex mu;
    // Decided on the first request: the endpoint's provider, not configured, or the
    // configuration error.
    std::optional<
        std::expected<std::optional<http_credential_provider::HttpCredentialProvider>, std::string>>
        decided;
};

ContvexCredentialsProvider::ContvexCredentialsProvider(ProviderConfig config)
    : state_(std::make_shared<State>()) {
    state_->config = std::move(config);
}

// The token is read anew on each call, so a changed token file is picked up, while the endpoint is
// settled once and a later change to the URI variables has no effect. The lambda takes the state
// as a parameter because a coroutine keeps its parameters in its own frame; a capture would die
// with the lambda object.
ProvideCredentialsFuture ContvexCredentialsProvider::provide_credentials() const {
    return ProvideCredentialsFuture::later([](std::shared_ptr<State> s)
                                               -> asio::awaitable<CredentialsResult> {
        const auto& env = s->config.env();
        std::optional<std::string> auth;
        // The file wins over the token variable, and a file that cannot be read ends the call
        // instead of falling back to that variable.
        if (auto file = env.get("QELVO_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
            auto bytes = s->config.fs().read_to_end(*file);
            if (!bytes)
                co_return std::unexpected(
                    CredentialsError::provider_error(qelvo_vennic_types::box_error(
                        qelvo_runtime::env_config::IoError(bytes.error()))));
            auth = std::move(*bytes);
        } else if (auto token = env.get("QELVO_CONTAINER_AUTHORIZATION_TOKEN")) {
            auth = std::move(*token);
        }
        // Checked before the lock is taken, so a bad token fails the call without settling the
        // endpoint. The error text leaves the token out.
        if (auth && !valid_header_text(*auth)) {
            VENNIC_LOG(Level::Warn, kTarget, "invalid auth token");
            qelvo_credential_types::wipe(*auth);
            co_return std::unexpected(CredentialsError::invalid_configuration(
                "`** redacted **` could not be used as a header value for the auth token. invalid "
                "header value"));
        }
        std::expected<std::optional<http_credential_provider::HttpCredentialProvider>, std::string>
            decided = std::nullopt;
        {
            // Held through the whole decision, including a possible DNS lookup, so concurrent
            // first calls wait and share one result. Nothing in this block may co_await: the
            // coroutine could resume on another thread, and a mutex must be unlocked by the thread
            // that locked it.
            std::lock_guard lock(s->mu);
            if (!s->decided) {
                std::expected<std::optional<Endpoint>, std::string> endpoint = std::nullopt;
                // The relative URI takes precedence; if it is set but invalid, the full URI is not
                // tried. Its host is the fixed agent address, so no address check is needed.
                if (auto rel = env.get("QELVO_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
                    auto uri = vhttp::Uri::parse(*rel);
                    if (!uri) {
                        VENNIC_LOG(Level::Warn, kTarget, "invalid URI loaded from environment",
                                   {{"uri", uri.error().display()}});
                        endpoint = std::unexpected("invalid relative URI for CONTVEX provider (" +
                                                   uri.error().display() + "): " + *rel);
                    } else {
                        std::string target = uri->path().empty() ? "/" : uri->path();
                        // A value such as "v2/creds" becomes "/v2/creds".
                        if (target.front() != '/') target = "/" + target;
                        if (auto q = uri->query()) target += "?" + *q;
                        endpoint = Endpoint{std::string("http://") + kAgentV4 + "/", target, {}};
                    }
                } else if (auto full = env.get("QELVO_CONTAINER_CREDENTIALS_FULL_URI")) {
                    auto checked = check_full_uri(*full);
                    if (!checked)
                        endpoint = std::unexpected("invalid full URI for CONTVEX provider (" +
                                                   checked.error() + "): " + *full);
                    else
                        endpoint = std::move(*checked);
                }
                // Failure and "not configured" are stored just like a working provider, so later
                // calls repeat the same answer without deciding again.
                if (!endpoint)
                    s->decided = std::unexpected(std::move(endpoint.error()));
                else if (!*endpoint)
                    s->decided = std::optional<http_credential_provider::HttpCredentialProvider>();
                else
                    s->decided = std::optional(
                        http_credential_provider::Builder().configure(s->config).build(
                            "ContvexContainer", (*endpoint)->endpoint, (*endpoint)->target,
                            (*endpoint)->host_header));
            }
            // Copied out under the lock so that the request itself runs without it.
            decided = *s->decided;
        }
        if (!decided)
            co_return std::unexpected(CredentialsError::invalid_configuration(decided.error()));
        if (!*decided)
            co_return std::unexpected(
                CredentialsError::not_loaded("CONTVEX provider not configured"));
        // A named awaitable: GCC 12 may destroy a temporary argument of an awaited call twice.
        auto pending = (*decided)->credentials(auth);
        auto out = co_await std::move(pending);
        // credentials() was given a copy, so this string still holds the token and is wiped
        // separately.
        if (auth) qelvo_credential_types::wipe(*auth);
        co_return out;
    }(state_));
}

}  // namespace qelvo_config
