/*
 * Finds the region, the credentials and the bearer token, each behind an interface of its own, so
 * that a single source and a chain of sources are interchangeable. A chain is assembled with
 * `first_try` followed by `or_else` calls, and the order of those calls is the order of
 * precedence. Providers that keep a copy of the same `ProviderConfig` share its one profile read.
 * Those that need longer-lived data keep it in a `State` behind a shared pointer, so copies of a
 * provider work on the same state.
 */
#pragma once
// The credentials, token and region providers and the chains the configuration loader builds
// from them: environment, profile files (static keys, credential process, named sources),
// container endpoint and instance metadata.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "qelvo_config/provider_config.hpp"
#include "qelvo_vennic_async/now_or_later.hpp"

namespace qelvo_config {

using qelvo_credential_types::Credentials;
using qelvo_credential_types::CredentialsError;
using qelvo_credential_types::CredentialsResult;
using qelvo_credential_types::ProvideCredentials;
using qelvo_credential_types::ProvideCredentialsFuture;
using qelvo_credential_types::ProvideToken;
using qelvo_credential_types::ProvideTokenFuture;
using qelvo_credential_types::TokenError;
using qelvo_vennic_types::Duration;

// ---- regions -------------------------------------------------------------------------------

using RegionFuture = qelvo_vennic_async::NowOrLater<std::optional<Region>>;

// The future yields an optional region and no error, so a provider whose lookup fails can only
// report no region, which callers cannot tell from a setting that is absent.
class ProvideRegion {
  public:
    virtual ~ProvideRegion() = default;
    virtual std::string debug() const = 0;
    virtual RegionFuture region() const = 0;
};

class FixedRegion final : public ProvideRegion {
  public:
    explicit FixedRegion(Region r) : r_(std::move(r)) {}
    std::string debug() const override { return r_.debug(); }
    RegionFuture region() const override { return RegionFuture::ready(r_); }

  private:
    Region r_;
};

class EnvironmentVariableRegionProvider final : public ProvideRegion {
  public:
    explicit EnvironmentVariableRegionProvider(Env env) : env_(std::move(env)) {}
    std::string debug() const override { return "EnvironmentVariableRegionProvider { env: Env }"; }
    RegionFuture region() const override;

  private:
    Env env_;
};

/// The selected profile's region, else that of the profiles its `source_profile` names in turn.
std::optional<Region> resolve_profile_chain_for_region(const EnvConfigSections& sections);

class ProfileFileRegionProvider final : public ProvideRegion {
  public:
    // Only stores the configuration: no file is read here, so a broken profile file cannot make
    // construction fail.
    explicit ProfileFileRegionProvider(ProviderConfig c) : config_(std::move(c)) {}
    std::string debug() const override { return "ProfileFileRegionProvider"; }
    RegionFuture region() const override;

  private:
    ProviderConfig config_;
};

class RegionProviderChain final : public ProvideRegion {
  public:
    // The returned temporary can be extended directly, as in `first_try(a).or_else(b)`. A chain
    // held in a variable has to be passed through `std::move` first, because `or_else` accepts
    // only an rvalue.
    static RegionProviderChain first_try(std::shared_ptr<const ProvideRegion> p);
    RegionProviderChain or_else(std::shared_ptr<const ProvideRegion> p) &&;
    /// Environment, then the profile, then instance metadata.
    static RegionProviderChain default_chain(const ProviderConfig& config);
    std::string debug() const override { return "RegionProviderChain"; }
    RegionFuture region() const override;

  private:
    std::vector<std::shared_ptr<const ProvideRegion>> providers_;
};

// ---- instance metadata -----------------------------------------------------------------------

class HostmetaError final : public DynError {
  public:
    enum class Kind { FailedToLoadToken, ErrorResponse, IoError, Unexpected };
    // The defaults suit a failure without an HTTP answer: 0 is not a real HTTP status, and `raw`
    // stays empty. `source` has no default, so a caller without an underlying error passes null
    // explicitly.
    HostmetaError(Kind k, std::shared_ptr<DynError> source, int status = 0, std::string raw = {})
        : kind_(k), source_(std::move(source)), status_(status), raw_(std::move(raw)) {}
    Kind kind() const { return kind_; }
    int status() const { return status_; }
    /// The token request could not be sent at all (the service is not there).
    bool token_not_sent() const { return token_not_sent_; }
    // The flag starts false and no method clears it. Code that builds the error has to set it
    // before handing the error on, as `kind` alone does not say whether the token request was
    // sent.
    void set_token_not_sent() { token_not_sent_ = true; }
    std::string display() const override;
    std::string debug() const override;
    const DynError* source() const override { return source_.get(); }

  private:
    Kind kind_;
    std::shared_ptr<DynError> source_;
    int status_;
    std::string raw_;
    bool token_not_sent_ = false;
};

struct HostmetaClientSettings {
    std::optional<std::string> endpoint;  // explicit endpoint
    std::optional<std::string> endpoint_mode;
    std::uint32_t max_attempts = 4;
    // 21600 s is six hours. As the client replaces a token 120 s before it lapses, one granted for
    // this long at second 0 is used until second 21480.
    std::chrono::seconds token_ttl{21600};
    Duration connect_timeout = std::chrono::seconds(1);
    Duration read_timeout = std::chrono::seconds(1);
    Duration operation_timeout = std::chrono::seconds(30);
    // Four attempts of 10 s would come to 40 s, more than the 30 s allowed for the whole
    // operation, so with these defaults the overall limit can be reached before the attempts are
    // used up.
    Duration operation_attempt_timeout = std::chrono::seconds(10);
};

/// The instance metadata client: session token by PUT (cached until 120 s before it lapses,
/// only a 200 answer counts), then GETs carrying it.
class HostmetaClient {
  public:
    HostmetaClient(ProviderConfig config, HostmetaClientSettings settings = {});
    // Takes the path by value, so a suspended request does not depend on the caller's string. The
    // awaitable is lazy: nothing is sent until it is awaited.
    boost::asio::awaitable<std::expected<std::string, HostmetaError>> get(std::string path) const;
    /// The endpoint for the next request, from the settings, environment or profile.
    std::expected<std::string, std::string> resolve_endpoint() const;

    struct State;

  private:
    // Copies of the client share this state, and with it the cached session token, so they need
    // not each request one.
    std::shared_ptr<State> state_;
};

class HostmetaCredentialsProvider final : public ProvideCredentials {
  public:
    explicit HostmetaCredentialsProvider(ProviderConfig config,
                                         std::optional<std::string> role = std::nullopt,
                                         HostmetaClientSettings settings = {});
    std::string debug() const override { return "HostmetaCredentialsProvider"; }
    ProvideCredentialsFuture provide_credentials() const override;
    // A plain call, not a future: it has to answer at once with credentials already at hand, or
    // with none, because the request itself has been cut short.
    std::optional<Credentials> fallback_on_interrupt() const override;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

class HostmetaRegionProvider final : public ProvideRegion {
  public:
    explicit HostmetaRegionProvider(ProviderConfig config, HostmetaClientSettings settings = {});
    std::string debug() const override {
        return "HostmetaRegionProvider { client: \"HOSTMETA client truncated for readability\", "
               "env: Env }";
    }
    RegionFuture region() const override;

  private:
    ProviderConfig config_;
    // Copies of this provider share one client and therefore its session token.
    std::shared_ptr<HostmetaClient> client_;
};

// ---- the credentials JSON document and the endpoint providers ---------------------------------

class InvalidJsonCredentials final : public DynError {
  public:
    enum class Kind { JsonError, MissingField, InvalidField, Other };
    InvalidJsonCredentials(Kind k, std::string field, std::string detail)
        : kind_(k), field_(std::move(field)), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    std::string display() const override;
    std::string debug() const override;

  private:
    Kind kind_;
    std::string field_, detail_;
};

struct JsonCredentials {
    struct Refreshable {
        std::string access_key_id, secret_access_key, session_token;
        // Required, not optional: this form cannot express keys without an expiry.
        std::chrono::system_clock::time_point expiration;
    };
    struct ErrorReply {
        std::string code, message;
    };
    // An error reply is a well-formed document, so an `expected` that holds a value may still
    // carry an `ErrorReply`. Callers must check which alternative is held before they use the
    // keys.
    std::variant<Refreshable, ErrorReply> value;
};

std::expected<JsonCredentials, InvalidJsonCredentials> parse_json_credentials(
    std::string_view text);
// Returns `Credentials` directly, with no alternative for an error document, so output without
// usable keys can only come back as `InvalidJsonCredentials`.
std::expected<Credentials, InvalidJsonCredentials> parse_credential_process_json_credentials(
    std::string_view text);

class ContvexCredentialsProvider final : public ProvideCredentials {
  public:
    explicit ContvexCredentialsProvider(ProviderConfig config);
    std::string debug() const override { return "ContvexCredentialsProvider"; }
    ProvideCredentialsFuture provide_credentials() const override;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// ---- environment, processes, profiles ----------------------------------------------------------

class EnvironmentVariableCredentialsProvider final : public ProvideCredentials {
  public:
    explicit EnvironmentVariableCredentialsProvider(Env env) : env_(std::move(env)) {}
    std::string debug() const override {
        return "EnvironmentVariableCredentialsProvider { env: Env }";
    }
    ProvideCredentialsFuture provide_credentials() const override;

  private:
    Env env_;
};

/// A command line shown only by its first word.
class SensitiveCommand {
  public:
    explicit SensitiveCommand(std::string command) : command_(std::move(command)) {}
    // The full command with its arguments, needed to run it. Use `display` for logs and error
    // texts, since arguments may hold secrets.
    const std::string& unredacted() const { return command_; }
    std::string display() const;
    std::string debug() const { return qelvo_vennic_types::quote(display()); }

  private:
    std::string command_;
};

class CredentialProcessProvider final : public ProvideCredentials {
  public:
    /// A command that has not answered within `time_limit` is killed (and reaped).
    explicit CredentialProcessProvider(std::string command,
                                       Duration time_limit = std::chrono::seconds(60));
    std::string debug() const override {
        return "CredentialProcessProvider { command: " + command_.debug() + " }";
    }
    ProvideCredentialsFuture provide_credentials() const override;

  private:
    SensitiveCommand command_;
    Duration time_limit_;
};

class CredentialsProviderChain final : public ProvideCredentials {
  public:
    static CredentialsProviderChain first_try(std::string name,
                                              std::shared_ptr<const ProvideCredentials> p);
    CredentialsProviderChain or_else(std::string name,
                                     std::shared_ptr<const ProvideCredentials> p) &&;
    std::string debug() const override;
    ProvideCredentialsFuture provide_credentials() const override;
    // Without this override a chain would give the base class's answer, and credentials kept by a
    // member such as `HostmetaCredentialsProvider` could not be reached through it after an
    // interruption.
    std::optional<Credentials> fallback_on_interrupt() const override;

  private:
    // A vector of pairs and not a map: position is the precedence, and a repeated name does not
    // replace an earlier entry.
    std::vector<std::pair<std::string, std::shared_ptr<const ProvideCredentials>>> providers_;
};

class ProfileFileCredentialsProvider final : public ProvideCredentials {
  public:
    explicit ProfileFileCredentialsProvider(
        ProviderConfig config,
        std::map<std::string, std::shared_ptr<const ProvideCredentials>> custom = {});
    std::string debug() const override { return "ProfileFileCredentialsProvider"; }
    ProvideCredentialsFuture provide_credentials() const override;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

class ProfileFileTokenProvider final : public ProvideToken {
  public:
    explicit ProfileFileTokenProvider(ProviderConfig config) : config_(std::move(config)) {}
    std::string debug() const override { return "ProfileFileTokenProvider"; }
    ProvideTokenFuture provide_token() const override;

  private:
    // This copy points to the same profile cell as its original, so sections already parsed for
    // credentials can serve the token lookup too.
    ProviderConfig config_;
};

/// Token providers asked in turn: one that has no token lets the next one answer, one that
/// fails ends the search.
class TokenProviderChain final : public ProvideToken {
  public:
    static TokenProviderChain first_try(std::string name, std::shared_ptr<const ProvideToken> p);
    TokenProviderChain or_else(std::string name, std::shared_ptr<const ProvideToken> p) &&;
    std::string debug() const override;
    ProvideTokenFuture provide_token() const override;

  private:
    // Order affects more than preference: a provider that fails ends the search, so placed early
    // it keeps a later one that has a token from being asked.
    std::vector<std::pair<std::string, std::shared_ptr<const ProvideToken>>> providers_;
};

/// The configuration loader's chain: environment, profile, web identity, container, metadata.
std::shared_ptr<CredentialsProviderChain> default_credentials_chain(const ProviderConfig& config);
/// The configuration loader's token chain: the profile's token.
std::shared_ptr<TokenProviderChain> default_token_chain(const ProviderConfig& config);

}  // namespace qelvo_config
