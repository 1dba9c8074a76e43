#pragma once
// Single sign-on: the token cache file a login leaves under the home directory, and the bearer
// token provider that serves it and refreshes it through the OIDC token service.

#include <chrono>
#include <optional>
#include <string>

#include "qelvo_config/providers.hpp"

namespace qelvo_config::sso {

using SystemTime = std::chrono::system_clock::time_point;

/// One cached login; the secret texts are wiped when released and never shown.
struct CachedSsoToken {
    std::string access_token;
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;
    SystemTime expires_at;
    std::optional<std::string> refresh_token;
    std::optional<std::string> region;
    std::optional<SystemTime> registration_expires_at;
    std::optional<std::string> start_url;

    CachedSsoToken() = default;
    CachedSsoToken(const CachedSsoToken&) = default;
    CachedSsoToken& operator=(const CachedSsoToken&) = default;
    ~CachedSsoToken();
    std::string debug() const;
};

class CachedSsoTokenError final : public DynError {
  public:
    explicit CachedSsoTokenError(std::string text, std::shared_ptr<DynError> source = nullptr)
        : text_(std::move(text)), source_(std::move(source)) {}
    std::string display() const override { return text_; }
    std::string debug() const override {
        return "CachedSsoTokenError(" + qelvo_vennic_types::quote(text_) + ")";
    }
    const DynError* source() const override { return source_.get(); }

  private:
    std::string text_;
    std::shared_ptr<DynError> source_;
};

/// HOME/.qelvo/sso/cache/<sha1 of the identifier>.json
std::string cached_token_path(std::string_view identifier, std::string_view home);
std::expected<CachedSsoToken, CachedSsoTokenError> parse_cached_token(std::string_view bytes);
std::expected<CachedSsoToken, CachedSsoTokenError> load_cached_token(const Env& env, const Fs& fs,
                                                                     std::string_view identifier);
/// Written 0600 through a temporary file renamed over the old one.
std::expected<void, CachedSsoTokenError> save_cached_token(const Env& env, const Fs& fs,
                                                           std::string_view identifier,
                                                           const CachedSsoToken& token);

/// The bearer token of a named single sign-on session, refreshed shortly before it expires.
class SsoTokenProvider final : public ProvideToken {
  public:
    SsoTokenProvider(ProviderConfig config, std::string session_name, std::string region,
                     std::string start_url);
    std::string debug() const override { return "SsoTokenProvider"; }
    ProvideTokenFuture provide_token() const override;
    boost::asio::awaitable<std::expected<CachedSsoToken, TokenError>> resolve_token() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

/// Role credentials from the single sign-on portal, with the access token of a named session
/// (refreshed by its token provider) or, for a legacy profile, read from the cache by start URL.
class SsoCredentialsProvider final : public ProvideCredentials {
  public:
    SsoCredentialsProvider(ProviderConfig config, std::string account_id, std::string role_name,
                           std::string start_url, std::string region,
                           std::optional<std::string> session_name);
    std::string debug() const override { return "SsoCredentialsProvider"; }
    ProvideCredentialsFuture provide_credentials() const override;

  private:
    ProviderConfig config_;
    std::string account_id_, role_name_, start_url_, region_;
    std::optional<std::string> session_name_;
    // Made once, so its refresh throttle holds across requests.
    std::optional<SsoTokenProvider> token_provider_;
};

}  // namespace qelvo_config::sso
