/*
 * Finds a single sign-on bearer token and, for the credentials provider, exchanges it for role
 * credentials. Tokens live in JSON files under the home directory, named by a hash of either the
 * session name or the start URL, and are read and written by the load and save functions here. The
 * token provider puts an in-memory copy in front of that file and refreshes the token over the
 * network when it nears expiry, writing the result back before handing it out. Copies of a token
 * provider share one mutex-guarded state, so they see the same cached token and the same refresh
 * throttle. The credentials provider uses the token provider when a session name is given and
 * otherwise reads the file directly, without refreshing.
 */
#include "qelvo_config/sso.hpp"

#include <openssl/evp.h>

#include <mutex>

#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qelvo_qsig4/http_request.hpp"
#include "qelvo_sdk_sso/clients.hpp"
#include "qelvo_vennic_types/date_time.hpp"

namespace qelvo_config::sso {

using qelvo_credential_types::wipe;
using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::Level;
using qelvo_vennic_types::quote;
namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "qelvo_config::sso::token";
// Tokens count as stale this long before they expire, so a caller does not receive one from memory
// that is about to lapse. A token expiring at 12:00:00 is served from memory only before 11:55:00.
constexpr auto kBuffer = std::chrono::seconds(300);
// Minimum gap between two refresh attempts, counted from the start of the earlier one whether or
// not it succeeded.
constexpr auto kMinRefreshInterval = std::chrono::seconds(30);

std::string lower(std::string s) {
    // Only ASCII letters change, so the result does not depend on the locale and bytes of
    // multi-byte UTF-8 characters pass through untouched.
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

std::expected<SystemTime, CachedSsoTokenError> parse_time(const std::string& text,
                                                          const char* field,
                                                          const char* unrepresentable) {
    // Two failures are kept apart: text that is not a valid RFC 3339 time names the field and
    // carries the parser's error as its source, while a valid time outside the range of SystemTime
    // gives the caller's own message.
    auto dt = qelvo_vennic_types::DateTime::from_str(
        text, qelvo_vennic_types::DateTimeFormat::Rfc3339Utc);
    if (!dt)
        return std::unexpected(CachedSsoTokenError(
            std::string("invalid value for the `") + field + "` field in the cached SSO token file",
            std::make_shared<qelvo_vennic_types::DateTimeParseError>(dt.error())));
    auto st = dt->to_system_time();
    if (!st) return std::unexpected(CachedSsoTokenError(unrepresentable));
    return *st;
}

std::expected<std::string, CachedSsoTokenError> format_time(SystemTime t) {
    auto text = qelvo_vennic_types::DateTime::from_system_time(t).fmt(
        qelvo_vennic_types::DateTimeFormat::Rfc3339Utc);
    if (!text)
        return std::unexpected(CachedSsoTokenError(
            "failed to format date time",
            std::make_shared<qelvo_vennic_types::DateTimeFormatError>(text.error())));
    return *text;
}

}  // namespace

CachedSsoToken::~CachedSsoToken() {
    // Secrets are overwritten before their strings release the memory. The other fields are not
    // treated as secret.
    wipe(access_token);
    if (client_secret) wipe(*client_secret);
    if (refresh_token) wipe(*refresh_token);
}

std::string CachedSsoToken::debug() const {
    auto time = [](std::optional<SystemTime> t) -> std::string {
        if (!t) return "None";
        return "Some(" + qelvo_vennic_types::DateTime::from_system_time(*t).display() + ")";
    };
    return DebugStruct("CachedSsoToken")
        .field("access_token", quote("** redacted **"))
        .field("client_id", qelvo_vennic_types::debug(client_id))
        .field("client_secret", quote("** redacted **"))
        .field("expires_at", qelvo_vennic_types::DateTime::from_system_time(expires_at).display())
        .field("refresh_token", quote("** redacted **"))
        .field("region", qelvo_vennic_types::debug(region))
        .field("registration_expires_at", time(registration_expires_at))
        .field("start_url", qelvo_vennic_types::debug(start_url))
        .finish();
}

std::string cached_token_path(std::string_view identifier, std::string_view home) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // SHA-1 serves here to turn any identifier, including a URL with slashes, into a fixed-length
    // file name: 20 bytes, hence 40 hex digits. Changing the hash or the identifier would make
    // existing cache files unfindable.
    EVP_Digest(identifier.data(), identifier.size(), md, &len, EVP_sha1(), nullptr);
    std::string name = qelvo_qsig4::hex_encode(std::string_view(reinterpret_cast<char*>(md), len));
    std::string out(home);
    // A home of `/home/a` and one of `/home/a/` give the same path. An empty home gets no slash,
    // which leaves the path relative instead of rooted at `/`.
    if (!out.empty() && out.back() != '/') out += '/';
    return out + ".qelvo/sso/cache/" + name + ".json";
}

std::expected<CachedSsoToken, CachedSsoTokenError> parse_cached_token(std::string_view bytes) {
    // With exceptions switched off, malformed or empty input comes back as a discarded value,
    // which has to be tested before anything else is done with it.
    auto j = nlohmann::json::parse(bytes, nullptr, false);
    if (j.is_discarded())
        return std::unexpected(CachedSsoTokenError("invalid JSON in cached SSO token file"));
    if (!j.is_object())
        return std::unexpected(CachedSsoTokenError("expected a JSON document starting with `{`"));
    std::map<std::string, std::string> slots;
    // Keys are matched without regard to case, and values that are not strings are skipped, so a
    // numeric or null `accessToken` is reported as missing. If two keys differ only in case, the
    // later one in the object's sorted order wins: `accessToken` replaces `AccessToken`, since
    // capitals sort first.
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it->is_string()) slots[lower(it.key())] = it->get<std::string>();
    // Looks up a field by its usual spelling, lowered to match the map: `accessToken` is found
    // under `accesstoken`. It returns a copy, so the map still holds the value afterwards.
    auto take = [&](const char* key) -> std::optional<std::string> {
        auto it = slots.find(lower(key));
        if (it == slots.end()) return std::nullopt;
        return it->second;
    };
    CachedSsoToken t;
    auto access = take("accessToken");
    if (!access)
        return std::unexpected(
            CachedSsoTokenError("missing field `accessToken` in cached SSO token file"));
    auto expires = take("expiresAt");
    if (!expires)
        return std::unexpected(
            CachedSsoTokenError("missing field `expiresAt` in cached SSO token file"));
    auto at = parse_time(*expires, "expiresAt",
                         "SSO token expiration time cannot be represented by a SystemTime");
    if (!at) return std::unexpected(at.error());
    t.access_token = std::move(*access);
    t.expires_at = *at;
    // An absent registration expiry is accepted, but one that is present and malformed fails the
    // whole parse.
    if (auto reg = take("registrationExpiresAt")) {
        auto r =
            parse_time(*reg, "registrationExpiresAt",
                       "SSO registration expiration time cannot be represented by a SystemTime");
        if (!r) return std::unexpected(r.error());
        t.registration_expires_at = *r;
    }
    t.refresh_token = take("refreshToken");
    t.client_id = take("clientId");
    t.client_secret = take("clientSecret");
    t.region = take("region");
    t.start_url = take("startUrl");
    // The fields above are copies, so the map's own strings, secrets among them, are overwritten
    // before it is destroyed.
    for (auto& [k, v] : slots) wipe(v);
    return t;
}

std::expected<CachedSsoToken, CachedSsoTokenError> load_cached_token(const Env& env, const Fs& fs,
                                                                     std::string_view identifier) {
    auto home = qelvo_runtime::env_config::home_dir(env, qelvo_runtime::env_config::os_real());
    if (!home) return std::unexpected(CachedSsoTokenError("couldn't resolve a home directory"));
    auto path = cached_token_path(identifier, *home);
    auto bytes = fs.read_to_end(path);
    if (!bytes)
        return std::unexpected(CachedSsoTokenError(
            "failed to read `" + path + "`",
            std::make_shared<qelvo_runtime::env_config::IoError>(bytes.error())));
    auto token = parse_cached_token(*bytes);
    // The raw file text contains the same secrets as the token. It is wiped whether or not parsing
    // succeeded, since the token holds its own strings by now.
    wipe(*bytes);
    return token;
}

std::expected<void, CachedSsoTokenError> save_cached_token(const Env& env, const Fs& fs,
                                                           std::string_view identifier,
                                                           const CachedSsoToken& token) {
    // Both times are formatted first, so a value that cannot be written as text fails before any
    // secret is serialized or the file is touched.
    auto expires = format_time(token.expires_at);
    if (!expires) return std::unexpected(expires.error());
    std::optional<std::string> registration;
    if (token.registration_expires_at) {
        auto r = format_time(*token.registration_expires_at);
        if (!r) return std::unexpected(r.error());
        registration = *r;
    }
    nlohmann::ordered_json j;
    j["accessToken"] = token.access_token;
    j["expiresAt"] = *expires;
    // Empty optionals are left out rather than written as null; the parser then reads them back as
    // absent. The ordered JSON type keeps the keys in the order assigned here.
    if (token.refresh_token) j["refreshToken"] = *token.refresh_token;
    if (token.client_id) j["clientId"] = *token.client_id;
    if (token.client_secret) j["clientSecret"] = *token.client_secret;
    if (registration) j["registrationExpiresAt"] = *registration;
    if (token.region) j["region"] = *token.region;
    if (token.start_url) j["startUrl"] = *token.start_url;
    std::string text = j.dump();
    auto home = qelvo_runtime::env_config::home_dir(env, qelvo_runtime::env_config::os_real());
    if (!home) {
        wipe(text);
        return std::unexpected(CachedSsoTokenError("couldn't resolve a home directory"));
    }
    auto path = cached_token_path(identifier, *home);
    auto written = fs.replace_private(path, text);
    // Wiped before the result is examined, so that the failed write and the successful one both
    // clear the serialized secrets.
    wipe(text);
    if (!written)
        return std::unexpected(CachedSsoTokenError(
            "failed to write `" + path + "`",
            std::make_shared<qelvo_runtime::env_config::IoError>(written.error())));
    return {};
}

// ---- token provider ------------------------------------------------------------------------

struct SsoTokenProvider::State {
    // The configuration and the three strings are set in the provider's constructor and only read
    // afterwards, which is why they are used without the lock.
    ProviderConfig config = ProviderConfig::default_config();
    std::string session_name, region, start_url;
    // Guards the two fields below. It is held only for short blocks and never across a `co_await`,
    // because a coroutine may resume on another thread and would then unlock a mutex that thread
    // does not own.
    std::mutex mu;
    // Empty until the first successful resolve, and emptied again once the token enters the expiry
    // buffer.
    std::optional<CachedSsoToken> cached;
    // Time of the latest refresh attempt, empty if there has been none; copies of the provider are
    // throttled together through it.
    std::optional<SystemTime> last_refresh_attempt;
};

SsoTokenProvider::SsoTokenProvider(ProviderConfig config, std::string session_name,
                                   std::string region, std::string start_url)
    : state_(std::make_shared<State>()) {
    state_->config = std::move(config);
    state_->session_name = std::move(session_name);
    state_->region = std::move(region);
    state_->start_url = std::move(start_url);
}

namespace {

// Carries a message and, optionally, the underlying error. The pointer returned by `source()` is
// owned by this object and is null when there is no cause.
class SsoTokenProviderError final : public DynError {
  public:
    explicit SsoTokenProviderError(std::string text, std::shared_ptr<DynError> source = nullptr)
        : text_(std::move(text)), source_(std::move(source)) {}
    std::string display() const override { return text_; }
    std::string debug() const override { return "SsoTokenProviderError(" + quote(text_) + ")"; }
    const DynError* source() const override { return source_.get(); }

  private:
    std::string text_;
    std::shared_ptr<DynError> source_;
};

TokenError provider_error(std::string text, std::shared_ptr<DynError> source = nullptr) {
    return TokenError::provider_error(
        qelvo_vennic_types::box_error(SsoTokenProviderError(std::move(text), std::move(source))));
}

// The configuration of a single sign-on client: the provider's shared client configuration
// with the single sign-on region in place of any other.
SdkConfig sso_client_config(const ProviderConfig& config, const std::string& region) {
    SdkConfig out = config.client_config();
    out.region = Region(region);
    return out;
}

// One CreateToken call with the refresh grant; nothing when the call fails or brings no token.
asio::awaitable<std::expected<std::optional<CachedSsoToken>, TokenError>> refresh(
    std::shared_ptr<SsoTokenProvider::State> s, CachedSsoToken old, SystemTime now) {
    // The client id, client secret and refresh token are dereferenced below without a check; the
    // caller must have established that all three are set.
    auto client = qelvo_sdk_ssooidc::Client::make(sso_client_config(s->config, s->region));
    auto answer = co_await client.create_token()
                      .grant_type("refresh_token")
                      .client_id(*old.client_id)
                      .client_secret(*old.client_secret)
                      .refresh_token(*old.refresh_token)
                      .send();
    // A failed call is logged and returned as an empty result, not an error, so the caller can go
    // on using the old token if it is still valid.
    if (!answer) {
        VENNIC_LOG(Level::Debug, kTarget,
                   "call to SSO OIDC CreateToken for SSO token refresh failed: " +
                       qelvo_vennic_types::display_error_context(answer.error()));
        co_return std::optional<CachedSsoToken>();
    }
    if (!answer->access_token) {
        VENNIC_LOG(Level::Debug, kTarget, "SSO OIDC CreateToken responded without an access token");
        co_return std::optional<CachedSsoToken>();
    }
    if (answer->expires_in < 0)
        co_return std::unexpected(
            provider_error("SSO OIDC responded with a negative expiration duration"));
    // Starting from a copy of the old token carries over the client registration and its expiry,
    // which the refresh does not renew.
    CachedSsoToken fresh = old;
    fresh.access_token = std::move(*answer->access_token);
    wipe(*answer->access_token);
    // The lifetime is in seconds and counted from the time taken before the request, so the stored
    // expiry errs on the early side. With `now` at 10:00:00 and 3600 seconds, the token expires at
    // 11:00:00 and is served from memory until 10:55:00.
    fresh.expires_at = now + std::chrono::seconds(answer->expires_in);
    // A response without a new refresh token leaves the old one in place for the next refresh.
    if (answer->refresh_token) {
        fresh.refresh_token = std::move(*answer->refresh_token);
        wipe(*answer->refresh_token);
    }
    fresh.region = s->region;
    fresh.start_url = s->start_url;
    // The new token must reach the file before it is returned. If the write fails the whole
    // refresh is an error, even though the service has issued a token.
    auto saved = save_cached_token(s->config.env(), s->config.fs(), s->session_name, fresh);
    if (!saved)
        co_return std::unexpected(
            provider_error("failed to load the cached SSO token",
                           std::make_shared<CachedSsoTokenError>(saved.error())));
    VENNIC_LOG(Level::Debug, kTarget, "saved refreshed SSO token");
    co_return fresh;
}

}  // namespace

asio::awaitable<std::expected<CachedSsoToken, TokenError>> SsoTokenProvider::resolve_token() const {
    auto s = state_;
    auto first = s->config.time_source().now();
    {
        std::lock_guard lock(s->mu);
        // Strict comparison: at exactly five minutes before expiry the copy is already stale.
        if (s->cached && first < s->cached->expires_at - kBuffer) {
            VENNIC_LOG(Level::Debug, kTarget, "using cached SSO token");
            co_return *s->cached;
        }
        // A stale copy is dropped before the file is read, so if a later step fails no old token
        // stays behind in memory.
        s->cached.reset();
    }
    VENNIC_LOG(Level::Debug, kTarget, "expiring cache asked for an updated SSO token");
    // The file is read again before a refresh is considered, so a newer token stored there by
    // another process is picked up without a network call.
    auto loaded = load_cached_token(s->config.env(), s->config.fs(), s->session_name);
    if (!loaded)
        co_return std::unexpected(
            provider_error("failed to load the cached SSO token",
                           std::make_shared<CachedSsoTokenError>(loaded.error())));
    VENNIC_LOG(Level::Debug, kTarget, "loaded cached SSO token");
    // The clock is read again after the file access, and this one value serves all the decisions
    // below and the refresh itself.
    auto now = s->config.time_source().now();
    CachedSsoToken token = std::move(*loaded);
    bool expired = now >= token.expires_at;
    bool expires_soon = now >= token.expires_at - kBuffer;
    bool min_time_passed;
    {
        std::lock_guard lock(s->mu);
        // A clock that has moved backwards counts as enough time passed; otherwise refreshes would
        // be blocked until it caught up. In the normal case, an attempt at 10:00:00 blocks another
        // at 10:00:20 and allows one at 10:00:30.
        min_time_passed = !s->last_refresh_attempt || now < *s->last_refresh_attempt ||
                          now - *s->last_refresh_attempt >= kMinRefreshInterval;
    }
    // A token without a registration expiry is treated as having an expired registration, so it is
    // never refreshed.
    bool registration_expired =
        !token.registration_expires_at || now >= *token.registration_expires_at;
    bool refreshable = token.client_id && token.client_secret && token.refresh_token &&
                       !registration_expired && min_time_passed;
    // A token that is inside the buffer but not yet expired passes this check even when it cannot
    // be refreshed, and is handed out as it is.
    if (expired && !refreshable) {
        VENNIC_LOG(Level::Debug, kTarget, "cached SSO token is expired and cannot be refreshed");
        co_return std::unexpected(
            provider_error("the SSO token has expired and cannot be refreshed"));
    }
    if (expires_soon && refreshable) {
        VENNIC_LOG(Level::Debug, kTarget, "attempting to refresh SSO token");
        {
            std::lock_guard lock(s->mu);
            // Recorded before the request is sent, so a failed attempt also starts the 30-second
            // wait.
            s->last_refresh_attempt = now;
        }
        auto refreshed = co_await refresh(s, token, now);
        // Hard failures, such as a negative lifetime or a failed save, end the call here even when
        // the old token is still valid; only an empty result falls back to it.
        if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
        if (*refreshed) {
            token = std::move(**refreshed);
        } else if (expired) {
            // The refresh failed and the old token has lapsed: handing it out would only make
            // the service refuse it.
            co_return std::unexpected(
                provider_error("the SSO token has expired and cannot be refreshed"));
        }
    }
    {
        std::lock_guard lock(s->mu);
        // The token may already be inside the buffer, when it was not refreshed. The next call
        // then finds it stale, drops it and goes back to the file.
        s->cached = token;
    }
    co_return token;
}

ProvideTokenFuture SsoTokenProvider::provide_token() const {
    // The provider is passed as a parameter instead of being captured, because a coroutine keeps
    // its parameters in its own frame while captures die with the temporary lambda. The shared
    // state thus outlives this object if the future does.
    return ProvideTokenFuture::later(
        [](SsoTokenProvider p) -> asio::awaitable<qelvo_credential_types::TokenResult> {
            auto t = co_await p.resolve_token();
            if (!t) co_return std::unexpected(std::move(t.error()));
            co_return qelvo_vennic_runtime_api::client::Token(t->access_token, t->expires_at);
        }(*this));
}

SsoCredentialsProvider::SsoCredentialsProvider(ProviderConfig config, std::string account_id,
                                               std::string role_name, std::string start_url,
                                               std::string region,
                                               std::optional<std::string> session_name)
    : config_(std::move(config)),
      account_id_(std::move(account_id)),
      role_name_(std::move(role_name)),
      start_url_(std::move(start_url)),
      region_(std::move(region)),
      session_name_(std::move(session_name)) {
    // Built from the members, since the constructor's parameters have already been moved from.
    // Without a session name the token provider stays empty, which selects the plain file path in
    // `provide_credentials`.
    if (session_name_) token_provider_.emplace(config_, *session_name_, region_, start_url_);
}

ProvideCredentialsFuture SsoCredentialsProvider::provide_credentials() const {
    return ProvideCredentialsFuture::later([](SsoCredentialsProvider p)
                                               -> asio::awaitable<CredentialsResult> {
        std::string token;
        if (p.token_provider_) {
            auto t = co_await p.token_provider_->resolve_token();
            if (!t)
                co_return std::unexpected(CredentialsError::provider_error(
                    qelvo_vennic_types::box_error(std::move(t.error()))));
            token = t->access_token;
        } else {
            // Here the start URL, not a session name, is the identifier that is hashed into the
            // file name. The file is read on each call, with no copy kept in memory.
            auto t = load_cached_token(p.config_.env(), p.config_.fs(), p.start_url_);
            if (!t)
                co_return std::unexpected(CredentialsError::provider_error(
                    qelvo_vennic_types::box_error(std::move(t.error()))));
            token = t->access_token;
        }
        auto client = qelvo_sdk_sso::Client::make(sso_client_config(p.config_, p.region_));
        auto answer = co_await client.get_role_credentials()
                          .role_name(p.role_name_)
                          .access_token(std::move(token))
                          .account_id(p.account_id_)
                          .send();
        wipe(token);
        if (!answer)
            co_return std::unexpected(CredentialsError::provider_error(
                qelvo_vennic_types::box_error(std::move(answer.error()))));
        // A successful response may still lack the credentials or either key. Each is checked
        // before use and reported separately, while a missing session token is accepted and passed
        // on as empty.
        if (!answer->role_credentials)
            co_return std::unexpected(
                CredentialsError::unhandled("SSO did not return credentials"));
        auto& rc = *answer->role_credentials;
        if (!rc.access_key_id)
            co_return std::unexpected(CredentialsError::unhandled("no access key id in response"));
        if (!rc.secret_access_key)
            co_return std::unexpected(CredentialsError::unhandled("no secret key in response"));
        // This expiration is an absolute time in milliseconds since the epoch, unlike the relative
        // seconds of the token refresh: 1000 means one second after the epoch.
        auto st = qelvo_vennic_types::DateTime::from_millis(rc.expiration).to_system_time();
        if (!st)
            co_return std::unexpected(CredentialsError::unhandled(
                "expiration could not be converted into a system time: " + st.error().display()));
        Credentials out(*rc.access_key_id, *rc.secret_access_key, rc.session_token, *st, "SSO");
        // The response's own copies of the secrets are cleared only after the credentials have
        // been built from them.
        wipe(*rc.secret_access_key);
        if (rc.session_token) wipe(*rc.session_token);
        co_return out;
    }(*this));
}

}  // namespace qelvo_config::sso
