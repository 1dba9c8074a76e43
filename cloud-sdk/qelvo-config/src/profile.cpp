// Credentials named by the selected profile: the chain of role hops from the selected profile to
// its base (static keys, a named source, a credential process, web identity or single sign-on).
#include <mutex>
#include <variant>

#include <boost/asio/use_awaitable.hpp>

#include "qelvo_config/providers.hpp"
#include "qelvo_config/sso.hpp"
#include "qelvo_config/web_identity.hpp"
#include "vtok.hpp"

namespace qelvo_config {

using qelvo_runtime::env_config::Profile;
using qelvo_vennic_types::Level;
namespace asio = boost::asio;

namespace {

// Changes only the bytes A to Z, so the result does not depend on the locale; 'E' (69) becomes 'e'
// (101). Names are folded this way both when they are registered and when they are looked up,
// which makes credential_source match in any case.
std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

constexpr const char* kTarget = "qelvo_config::profile::credentials";

// Reports why a profile gave no chain. The flag separates "nothing here" from "something is
// wrong": build_chain() turns the first into a null provider and the second into an invalid
// configuration error.
class ProfileFileError final : public DynError {
  public:
    explicit ProfileFileError(std::string text, bool not_loaded = false)
        : text_(std::move(text)), not_loaded_(not_loaded) {}
    // No profiles, or the base profile holds no credentials: the chain goes on.
    bool not_loaded() const { return not_loaded_; }
    std::string display() const override { return text_; }
    std::string debug() const override {
        return "ProfileFileError(" + qelvo_vennic_types::quote(text_) + ")";
    }

  private:
    std::string text_;
    bool not_loaded_;
};

// One role hop, taken from a profile with a role_arn; the optional parts are passed to the
// assume-role call or given a default there.
struct RoleArn {
    std::string role_arn;
    std::optional<std::string> external_id;
    std::optional<std::string> session_name;
};

// Names a provider registered in State::named, as given by credential_source.
struct NamedSource {
    std::string name;
};
struct AccessKey {
    Credentials credentials;
};
struct WebIdentityTokenRole {
    std::string role_arn, token_file;
    std::optional<std::string> session_name;
};
// When session is set, region and start_url come from that sso-session section and not from the
// profile. Account and role are either both set or both empty.
struct Sso {
    std::string region, start_url;
    std::optional<std::string> account, role, session;
};
struct Process {
    std::string command;
};
using BaseProvider = std::variant<NamedSource, AccessKey, WebIdentityTokenRole, Sso, Process>;

// The chain lists the roles in the order they are assumed: the one next to the base first, the
// selected profile's own role last.
struct ProfileChain {
    BaseProvider base;
    std::vector<RoleArn> chain;
};

// This error and the one from invalid_source() leave not_loaded false, so they are reported as bad
// configuration.
ProfileFileError missing_profile(const std::string& profile, const std::string& message) {
    return ProfileFileError("profile `" + profile + "` was not defined: " + message);
}

ProfileFileError invalid_source(const std::string& profile, const std::string& message) {
    return ProfileFileError("invalid credential source in `" + profile + "`: " + message);
}

// Copies the value out, so the result does not depend on the profile staying alive.
std::optional<std::string> get(const Profile& p, std::string_view key) {
    auto v = p.get(key);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// Needs both the key id and the secret; the session token is optional. A profile holding only a
// token is reported as missing its key id, because that check comes first.
std::expected<Credentials, ProfileFileError> static_creds_from_profile(const Profile& p) {
    auto akid = get(p, "qelvo_access_key_id");
    auto secret = get(p, "qelvo_secret_access_key");
    auto token = get(p, "qelvo_session_token");
    // A profile with none of the keys has nothing to offer; one with only some is broken.
    if (!akid && !secret && !token)
        return std::unexpected(ProfileFileError(
            "profile `" + p.name() + "` did not contain credential information", true));
    if (!akid)
        return std::unexpected(invalid_source(p.name(), "profile missing qelvo_access_key_id"));
    if (!secret)
        return std::unexpected(invalid_source(p.name(), "profile missing qelvo_secret_access_key"));
    return Credentials(*akid, *secret, std::move(token), std::nullopt, "ProfileFile");
}

// Picks the source of the first credentials from one profile. The order of the tests is the
// precedence: credential_source, web identity, single sign-on, credential process, and last the
// static keys. A profile with both sso_region and static keys is therefore treated as single
// sign-on.
std::expected<BaseProvider, ProfileFileError> base_provider(const EnvConfigSections& sections,
                                                            const Profile& p) {
    if (auto source = get(p, "credential_source")) return NamedSource{*source};
    auto role = get(p, "role_arn");
    auto token_file = get(p, "web_identity_token_file");
    if (role && token_file)
        return WebIdentityTokenRole{*role, *token_file, get(p, "role_session_name")};
    // A token file is of no use without a role to exchange it for, so this is an error and the
    // later kinds are not tried.
    if (token_file)
        return std::unexpected(invalid_source(
            p.name(), "`web_identity_token_file` was specified but `role_arn` was missing"));
    auto account = get(p, "sso_account_id"), region = get(p, "sso_region"),
         role_name = get(p, "sso_role_name"), start = get(p, "sso_start_url"),
         session = get(p, "sso_session");
    // Any one of the five keys commits the profile to single sign-on, so an incomplete setup is
    // reported here and does not fall through to the process or the static keys.
    if (account || region || role_name || start || session) {
        if (session) {
            // With a named session these two values may come only from its section. Refusing them
            // in the profile leaves no doubt about which one applies.
            for (const char* key : {"sso_start_url", "sso_region"})
                if (get(p, key))
                    return std::unexpected(ProfileFileError(
                        "profile `" + p.name() + "` has invalid SSO config: `" + key +
                        "` can only be specified in the [sso-session] config when a session name "
                        "is given"));
            const auto* s = sections.sso_session(*session);
            if (!s)
                return std::unexpected(ProfileFileError("sso-session named `" + *session +
                                                        "` (referenced by profile `" + p.name() +
                                                        "`) was not found"));
            // A value missing from the section leaves the variable empty, and the checks below
            // then report it.
            if (auto v = s->get("sso_start_url")) start = std::string(*v);
            if (auto v = s->get("sso_region")) region = std::string(*v);
        }
        // Exactly one of the two is set. With only sso_account_id present, the message says that
        // sso_role_name must be set too. Having neither passes here, but build_chain() refuses it,
        // as it needs both for credentials.
        if (account.has_value() != role_name.has_value()) {
            std::string set = account ? "sso_account_id" : "sso_role_name";
            std::string other = account ? "sso_role_name" : "sso_account_id";
            return std::unexpected(
                ProfileFileError("profile `" + p.name() + "` has invalid SSO config: if `" + set +
                                 "` is set, then `" + other + "` must also be set"));
        }
        if (!region) return std::unexpected(missing_profile(p.name(), "`sso_region` was missing"));
        if (!start)
            return std::unexpected(missing_profile(p.name(), "`sso_start_url` was missing"));
        return Sso{*region, *start, account, role_name, session};
    }
    if (auto process = get(p, "credential_process")) return Process{*process};
    auto creds = static_creds_from_profile(p);
    if (!creds) return std::unexpected(std::move(creds.error()));
    return AccessKey{std::move(*creds)};
}

// Walks from the selected profile along source_profile until a profile supplies base credentials,
// collecting a role at each hop. If A assumes RA from B, B assumes RB from C, and C holds static
// keys, the walk collects RA, RB and returns base C with the roles reversed to RB, RA.
std::expected<ProfileChain, ProfileFileError> resolve_chain(const EnvConfigSections& sections) {
    if (sections.is_empty())
        return std::unexpected(ProfileFileError("No profiles were defined", true));
    // Only a missing default profile counts as having nothing to offer. Any other selected name
    // that is not defined falls through to the loop and becomes an error.
    if (sections.selected_profile() == "default" && !sections.get_profile("default")) {
        VENNIC_LOG(Level::Debug, kTarget, "No default profile defined");
        return std::unexpected(ProfileFileError("No profiles were defined", true));
    }
    std::string current = sections.selected_profile();
    std::vector<std::string> visited;
    std::vector<RoleArn> roles;
    for (;;) {
        const Profile* p = sections.get_profile(current);
        // On the first pass nothing has been visited yet, so the message names the root profile as
        // the referrer; later it names the profile visited last.
        if (!p)
            return std::unexpected(missing_profile(
                current, "could not find source profile " + current + " referenced from " +
                             (visited.empty() ? std::string("the root profile") : visited.back())));
        // Without this check two profiles naming each other as source would keep the loop running
        // forever. A profile naming itself does not get here, because the step below handles that
        // case.
        if (std::find(visited.begin(), visited.end(), current) != visited.end())
            return std::unexpected(ProfileFileError(
                "profile formed an infinite loop. first we loaded " +
                qelvo_vennic_types::debug(visited) + ", then attempted to reload " + current));
        visited.push_back(current);
        // In a source profile complete static keys end the walk, even if it also has a role_arn.
        // The selected profile is exempt, so its own role is still assumed when it holds keys as
        // well.
        if (visited.size() > 1)
            if (auto creds = static_creds_from_profile(*p)) {
                std::reverse(roles.begin(), roles.end());
                return ProfileChain{AccessKey{std::move(*creds)}, std::move(roles)};
            }
        // A role_arn next to a web identity token file is not a hop: base_provider() uses the pair
        // as the base.
        bool role_hop = !get(*p, "web_identity_token_file") && get(*p, "role_arn");
        if (!role_hop) {
            auto base = base_provider(sections, *p);
            if (!base) {
                // For the selected profile the error is passed on unchanged, which keeps its
                // not_loaded flag and lets the chain go on. For a source profile it is wrapped, so
                // a referenced profile without credentials counts as bad configuration.
                if (visited.size() == 1) return std::unexpected(std::move(base.error()));
                return std::unexpected(invalid_source(
                    p->name(), "could not load source profile: " + base.error().display()));
            }
            std::reverse(roles.begin(), roles.end());
            return ProfileChain{std::move(*base), std::move(roles)};
        }
        auto source_profile = get(*p, "source_profile");
        auto credential_source = get(*p, "credential_source");
        // A role hop needs exactly one origin for the credentials that assume it; both and neither
        // are errors.
        if (source_profile && credential_source)
            return std::unexpected(invalid_source(
                p->name(),
                "profile contained both source_profile and credential_source. Only one or "
                "the other can be defined"));
        if (!source_profile && !credential_source)
            return std::unexpected(invalid_source(
                p->name(),
                "profile must contain `source_profile` or `credential_source` but neither "
                "were defined"));
        // The role is recorded before the source is followed, so the list runs from the selected
        // profile towards the base until it is reversed.
        roles.push_back(
            RoleArn{*get(*p, "role_arn"), get(*p, "external_id"), get(*p, "role_session_name")});
        // A profile that names itself as source uses its own settings as the base. Following the
        // name would trip the loop check.
        if (source_profile && *source_profile != p->name()) {
            current = *source_profile;
            continue;
        }
        // Reached with credential_source or a self-reference; either way the base comes from this
        // same profile.
        auto base = base_provider(sections, *p);
        if (!base) return std::unexpected(std::move(base.error()));
        std::reverse(roles.begin(), roles.end());
        return ProfileChain{std::move(*base), std::move(roles)};
    }
}

}  // namespace

// The base provider, then each role assumed with the credentials of the step before.
class ChainProvider final : public ProvideCredentials {
  public:
    ChainProvider(ProviderConfig c, std::shared_ptr<const ProvideCredentials> base,
                  std::vector<RoleArn> roles)
        : config_(std::move(c)), base_(std::move(base)), roles_(std::move(roles)) {}
    std::string debug() const override { return "ChainProvider"; }
    // Fetches base credentials and assumes the roles afresh on each call; nothing is cached in
    // this class.
    ProvideCredentialsFuture provide_credentials() const override {
        return ProvideCredentialsFuture::later(
            [](ProviderConfig c, std::shared_ptr<const ProvideCredentials> base,
               std::vector<RoleArn> roles) -> asio::awaitable<CredentialsResult> {
                // Holds the credentials of the latest step: first those of the base, then those of
                // each role in turn.
                auto current = co_await base->provide_credentials().get();
                if (!current) {
                    VENNIC_LOG(
                        Level::Warn, kTarget, "failed to load base credentials",
                        {{"error", qelvo_vennic_types::display_error_context(current.error())}});
                    co_return std::unexpected(CredentialsError::provider_error(
                        qelvo_vennic_types::box_error(std::move(current.error()))));
                }
                VENNIC_LOG(Level::Info, kTarget, "loaded base credentials",
                           {{"creds", current->debug()}});
                // Built once and shared by all the role calls of this run.
                const SdkConfig client_config = c.client_config();
                for (auto& role : roles) {
                    // The default session name is made from the current time, so it is worked out
                    // for each hop when the profile gives none.
                    std::string session = role.session_name.value_or(vtok::default_session_name(
                        "assume-role-from-profile", c.time_source().now()));
                    auto next = co_await vtok::assume_role(client_config, *current, role.role_arn,
                                                           role.external_id, session);
                    // A failed hop ends the run with an error. The credentials reached so far
                    // belong to another role and are not returned in its place.
                    if (!next) {
                        VENNIC_LOG(Level::Warn, kTarget, "failed to load assume role credentials",
                                   {{"provider", role.role_arn}});
                        co_return std::unexpected(CredentialsError::provider_error(
                            qelvo_vennic_types::box_error(std::move(next.error()))));
                    }
                    VENNIC_LOG(Level::Info, kTarget, "loaded assume role credentials",
                               {{"creds", next->debug()}});
                    // The new credentials sign the next hop. For the roles RB, RA the base keys
                    // obtain RB, and RB's credentials obtain RA.
                    current = std::move(next);
                }
                // With no roles the loop does nothing and the base credentials are returned as
                // they came.
                co_return current;
            }(config_, base_, roles_));
    }

  private:
    ProviderConfig config_;
    std::shared_ptr<const ProvideCredentials> base_;
    std::vector<RoleArn> roles_;
};

// Held through a shared pointer, so that a pending future keeps it alive after the provider itself
// is gone.
struct ProfileFileCredentialsProvider::State {
    ProviderConfig config = ProviderConfig::default_config();
    // The keys are in lower case; a lookup has to fold its name in the same way.
    std::map<std::string, std::shared_ptr<const ProvideCredentials>> named;
    // Guards built. The config and the named providers are written only in the constructor.
    std::mutex mu;
    // The outcome of building the chain, kept for good; an error is handed out once.
    std::optional<std::expected<std::shared_ptr<const ProvideCredentials>, CredentialsError>> built;
};

// Registers the named sources but does not resolve the chain; that waits until credentials are
// first asked for, so a bad profile does not show up here.
ProfileFileCredentialsProvider::ProfileFileCredentialsProvider(
    ProviderConfig config, std::map<std::string, std::shared_ptr<const ProvideCredentials>> custom)
    : state_(std::make_shared<State>()) {
    state_->config = config;
    auto named = std::move(custom);
    // A built-in source is added only where the caller supplied none under this exact name. The
    // same holds for the two below.
    if (!named.contains("Environment"))
        named["Environment"] =
            std::make_shared<EnvironmentVariableCredentialsProvider>(config.env());
    if (!named.contains("CompvexInstanceMetadata"))
        named["CompvexInstanceMetadata"] = std::make_shared<HostmetaCredentialsProvider>(config);
    if (!named.contains("ContvexContainer"))
        named["ContvexContainer"] = std::make_shared<ContvexCredentialsProvider>(config);
    for (auto& [k, v] : named) state_->named[lower_ascii(k)] = v;
}

namespace {

// The provider that the resolved chain stands for; none when the profile holds no credentials.
std::expected<std::shared_ptr<const ProvideCredentials>, CredentialsError> build_chain(
    const ProfileFileCredentialsProvider::State& s) {
    // The profile may have failed to load as a whole; that is an error and not an absence of
    // credentials.
    const auto& loaded = s.config.try_profile();
    if (!loaded)
        return std::unexpected(CredentialsError::invalid_configuration(
            "ProfileFile provider could not be built: invalid profile: " +
            loaded.error().display()));
    auto chain = resolve_chain(*loaded);
    if (!chain) {
        // A null provider is a successful result here. provide_credentials() turns it into
        // not_loaded, on which a surrounding chain can move on.
        if (chain.error().not_loaded()) return nullptr;
        return std::unexpected(CredentialsError::invalid_configuration(
            "ProfileFile provider could not be built: " + chain.error().display()));
    }
    VENNIC_LOG(Level::Info, kTarget, "constructed abstract provider from config file");
    std::shared_ptr<const ProvideCredentials> base;
    if (auto* k = std::get_if<AccessKey>(&chain->base)) {
        base = std::make_shared<qelvo_credential_types::StaticCredentialsProvider>(k->credentials);
    } else if (auto* n = std::get_if<NamedSource>(&chain->base)) {
        // The name from the profile is folded like the registered ones, so "environment" and
        // "Environment" find the same provider.
        auto it = s.named.find(lower_ascii(n->name));
        if (it == s.named.end())
            return std::unexpected(CredentialsError::invalid_configuration(
                "ProfileFile provider could not be built: profile referenced `" + n->name +
                "` provider but that provider is not supported"));
        base = it->second;
    } else if (auto* p = std::get_if<Process>(&chain->base)) {
        base = std::make_shared<CredentialProcessProvider>(p->command);
    } else if (auto* w = std::get_if<WebIdentityTokenRole>(&chain->base)) {
        // The default session name is fixed when the chain is built and then reused by later
        // calls, unlike the names for role hops, which are made anew each time.
        base = std::make_shared<WebIdentityTokenCredentialsProvider>(
            WebIdentityTokenCredentialsProvider::builder()
                .static_configuration(
                    {w->token_file, w->role_arn,
                     w->session_name.value_or(vtok::default_session_name(
                         "web-identity-token-profile", s.config.time_source().now()))})
                .configure(s.config)
                .build());
    } else {
        // Sso is the only alternative left in the variant, so std::get cannot throw here.
        auto& sso_base = std::get<Sso>(chain->base);
        // A profile with just a session can yield a token but no credentials, as those are issued
        // for an account and a role.
        if (!sso_base.account || !sso_base.role)
            return std::unexpected(CredentialsError::invalid_configuration(
                "ProfileFile provider could not be built: selected profile will resolve an access "
                "token "
                "instead of credentials since it doesn't have `sso_account_id` and `sso_role_name` "
                "set. "
                "Access token support for services such as Codecatalyst hasn't been implemented "
                "yet."));
        base = std::make_shared<sso::SsoCredentialsProvider>(s.config, *sso_base.account,
                                                             *sso_base.role, sso_base.start_url,
                                                             sso_base.region, sso_base.session);
    }
    // The base is wrapped even when there are no roles, so callers deal with one kind of provider.
    return std::make_shared<ChainProvider>(s.config, std::move(base), std::move(chain->chain));
}

}  // namespace

// Builds the chain on the first call and reuses it afterwards; only the fetching of credentials is
// repeated.
ProvideCredentialsFuture ProfileFileCredentialsProvider::provide_credentials() const {
    return ProvideCredentialsFuture::later(
        [](std::shared_ptr<State> s) -> asio::awaitable<CredentialsResult> {
            std::shared_ptr<const ProvideCredentials> provider;
            {
                // The lock covers building and reading the outcome, so concurrent first calls
                // build the chain once. The block ends before the co_await below: a std::mutex
                // must not stay locked across a suspension, since the coroutine may resume on
                // another thread.
                std::lock_guard lock(s->mu);
                if (!s->built) s->built = build_chain(*s);
                if (!*s->built) {
                    // The error is moved out, so a fixed message takes its place. The first caller
                    // sees the real cause, later ones only that it was already taken, and the
                    // chain is not built again.
                    auto err = std::move(s->built->error());
                    s->built = std::unexpected(CredentialsError::unhandled(
                        "profile file credentials provider initialization error already taken"));
                    co_return std::unexpected(std::move(err));
                }
                // Copies the shared pointer, so it can be used after the lock is released.
                provider = **s->built;
            }
            if (!provider) co_return std::unexpected(CredentialsError::not_loaded());
            co_return co_await provider->provide_credentials().get();
        }(state_));
}

// Looks only at the selected profile and does not follow source_profile. A profile that names no
// session gives not_loaded, while a named session that is missing or incomplete is an invalid
// configuration.
ProvideTokenFuture ProfileFileTokenProvider::provide_token() const {
    // The selected profile's single sign-on session, if it names one.
    const auto& loaded = config_.try_profile();
    if (!loaded)
        return ProvideTokenFuture::ready(std::unexpected(TokenError::invalid_configuration(
            "ProfileFile provider could not be built: invalid profile: " +
            loaded.error().display())));
    const auto* profile = loaded->get_profile(loaded->selected_profile());
    // An undefined profile is treated like one without a session. Past the next check, profile is
    // known to be non-null.
    auto session = profile ? profile->get("sso_session") : std::nullopt;
    if (!session)
        return ProvideTokenFuture::ready(
            std::unexpected(TokenError::not_loaded("the selected profile names no sso_session")));
    const auto* section = loaded->sso_session(*session);
    if (!section)
        return ProvideTokenFuture::ready(std::unexpected(TokenError::invalid_configuration(
            "sso-session named `" + std::string(*session) + "` (referenced by profile `" +
            profile->name() + "`) was not found")));
    auto region = section->get("sso_region");
    auto start = section->get("sso_start_url");
    // The message names one key: sso_region if that is missing, even when both are, and otherwise
    // sso_start_url.
    if (!region || !start)
        return ProvideTokenFuture::ready(std::unexpected(TokenError::invalid_configuration(
            "profile `" + profile->name() + "` was not defined: `" +
            (region ? "sso_start_url" : "sso_region") + "` was missing")));
    return sso::SsoTokenProvider(config_, std::string(*session), std::string(*region),
                                 std::string(*start))
        .provide_token();
}

}  // namespace qelvo_config
