/*
 * Turns token service answers into credentials along two paths: a role step signed with
 * credentials the caller supplies, and the exchange of a web identity token read from a file. Both
 * paths send one client operation and finish in `into_credentials`, where a missing block or an
 * unusable expiry becomes an error. The web identity provider keeps its source, clock, file system
 * and client in one immutable shared state. Each call resolves the source first, then reads the
 * token file, and starts a coroutine only when both succeeded, so earlier failures come back as
 * ready futures.
 */
#include "vtok.hpp"

#include "qelvo_config/web_identity.hpp"

namespace qelvo_config::vtok {

namespace asio = boost::asio;

// The cast drops any fraction of a millisecond: a time 1500.9 ms after the epoch with the prefix
// "web-identity-token" gives "web-identity-token-1500". Two calls within the same millisecond
// therefore produce the same name.
std::string default_session_name(std::string_view prefix, std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return std::string(prefix) + "-" + std::to_string(ms);
}

CredentialsResult into_credentials(std::optional<qelvo_sdk_vtok::types::Credentials> block,
                                   std::string_view provider_name) {
    if (!block)
        return std::unexpected(CredentialsError::unhandled("VTOK credentials must be defined"));
    // The expiry is converted before any credentials are built, so an answer whose time the system
    // clock cannot hold ends as an error and not as credentials with a wrong or absent expiry.
    auto expiry = block->expiration.to_system_time();
    if (!expiry)
        return std::unexpected(CredentialsError::unhandled(
            "credential expiration time cannot be represented by a SystemTime"));
    Credentials out(block->access_key_id, block->secret_access_key, block->session_token, *expiry,
                    provider_name);
    // The wipe has to stay below the construction of `out`, which reads these same fields. It
    // clears this function's own by-value copy of the block; the access key id is left as it is.
    qelvo_credential_types::wipe(block->secret_access_key);
    qelvo_credential_types::wipe(block->session_token);
    return out;
}

asio::awaitable<CredentialsResult> assume_role(const SdkConfig& client_config, Credentials base,
                                               std::string role_arn,
                                               std::optional<std::string> external_id,
                                               std::string session_name) {
    // The step signs with the credentials it was handed, nothing else from the chain.
    SdkConfig conf = client_config;
    // The provider is replaced on the local copy, so the caller's configuration keeps its own. It
    // must happen before `make`, because the client takes its settings from `conf` at that point.
    conf.credentials_provider = SharedCredentialsProvider::from_credentials(std::move(base));
    auto client = qelvo_sdk_vtok::Client::make(conf);
    auto answer = co_await client.assume_role()
                      .role_arn(std::move(role_arn))
                      .set_external_id(std::move(external_id))
                      .role_session_name(std::move(session_name))
                      .send();
    // A failed call keeps the client's error boxed as the source, so its code and message remain
    // in the error chain. An answer that arrived but cannot be used is reported by
    // `into_credentials` as unhandled instead.
    if (!answer)
        co_return std::unexpected(CredentialsError::provider_error(
            qelvo_vennic_types::box_error(std::move(answer.error()))));
    co_return into_credentials(std::move(answer->credentials), "AssumeRoleProvider");
}

}  // namespace qelvo_config::vtok

namespace qelvo_config {

namespace asio = boost::asio;
using qelvo_sdk_vtok::types::PolicyDescriptorType;
using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::quote;
using web_identity_token::StaticConfiguration;

// What is printed is the path of the token file; the token itself is not part of this structure
// and so cannot show up here.
std::string web_identity_token::StaticConfiguration::debug() const {
    return DebugStruct("StaticConfiguration")
        .field("web_identity_token_file", quote(web_identity_token_file))
        .field("role_arn", quote(role_arn))
        .field("session_name", quote(session_name))
        .finish();
}

// The provider holds this as a shared pointer to const, and a running request holds another, so a
// provider may be destroyed while its request is still under way. The two policy fields stay
// optional so that "not set" reaches the request as such and not as an empty value.
struct WebIdentityTokenCredentialsProvider::State {
    web_identity_token::Source source;
    qelvo_vennic_async::SharedTimeSource time_source;
    Fs fs;
    qelvo_sdk_vtok::Client vtok_client;
    std::optional<std::string> policy;
    std::optional<std::vector<PolicyDescriptorType>> policy_arns;
};

// The settings are moved out of the builder, so one builder serves for one `build()`.
WebIdentityTokenCredentialsProvider WebIdentityTokenCredentialsProvider::Builder::build() {
    ProviderConfig conf =
        provider_config_ ? std::move(*provider_config_) : ProviderConfig::default_config();
    // Without an explicit source the environment itself is stored, not the values found in it. The
    // variables are looked up later, by `source()`, on each request for credentials.
    web_identity_token::Source source =
        source_ ? std::move(*source_) : web_identity_token::Source(conf.env());
    return WebIdentityTokenCredentialsProvider(
        std::make_shared<const State>(State{std::move(source), conf.time_source(), conf.fs(),
                                            qelvo_sdk_vtok::Client::make(conf.client_config()),
                                            std::move(policy_), std::move(policy_arns_)}));
}

std::string WebIdentityTokenCredentialsProvider::debug() const {
    std::string source;
    if (const auto* fixed = std::get_if<StaticConfiguration>(&state_->source))
        source = qelvo_vennic_types::debug_tuple("Static", fixed->debug());
    else
        source = std::get<Env>(state_->source).is_real() ? "Env(Real)" : "Env(Map)";
    std::string arns = "None";
    if (state_->policy_arns) {
        arns = "[";
        // A length above 1 means that something already follows the opening bracket, so the
        // separator goes before the second entry onwards: two policies a and b give ["a", "b"],
        // and an empty list gives [].
        for (const auto& p : *state_->policy_arns)
            arns += (arns.size() > 1 ? ", " : "") + (p.arn ? quote(*p.arn) : std::string("None"));
        arns += "]";
    }
    return DebugStruct("WebIdentityTokenCredentialsProvider")
        .field("source", source)
        .field("time_source", "SharedTimeSource")
        .field("fs", "Fs")
        .field("vtok_client", "Client")
        .field("policy", state_->policy ? quote(*state_->policy) : "None")
        .field("policy_arns", arns)
        .finish();
}

// A static configuration is returned as it stands and the environment is not consulted. Otherwise
// the two missing variables mean different things: no token file means web identity is not in use
// (not loaded), while a token file without a role is a half-made setup and reported as invalid
// configuration.
std::expected<StaticConfiguration, CredentialsError> WebIdentityTokenCredentialsProvider::source()
    const {
    if (const auto* fixed = std::get_if<StaticConfiguration>(&state_->source)) return *fixed;
    const Env& env = std::get<Env>(state_->source);
    auto file = env.get("QELVO_WEB_IDENTITY_TOKEN_FILE");
    if (!file)
        return std::unexpected(
            CredentialsError::not_loaded("$QELVO_WEB_IDENTITY_TOKEN_FILE was not set"));
    auto role = env.get("QELVO_ROLE_ARN");
    if (!role)
        return std::unexpected(CredentialsError::invalid_configuration(
            "QELVO_ROLE_ARN environment variable must be set"));
    // The session name is the one optional variable. When it is unset, the default is built anew
    // for each call from the provider's own time source, so successive requests normally carry
    // different names.
    auto session = env.get("QELVO_ROLE_SESSION_NAME");
    return StaticConfiguration{
        std::string(*file), std::string(*role),
        session ? std::string(*session)
                : vtok::default_session_name("web-identity-token", state_->time_source.now())};
}

// The source and the token file are read again on each call, before the future is returned, so a
// token file replaced on disk is picked up by the next call without rebuilding the provider.
ProvideCredentialsFuture WebIdentityTokenCredentialsProvider::provide_credentials() const {
    auto conf = source();
    if (!conf) return ProvideCredentialsFuture::ready(std::unexpected(std::move(conf.error())));
    auto bytes = state_->fs.read_to_end(conf->web_identity_token_file);
    if (!bytes)
        return ProvideCredentialsFuture::ready(std::unexpected(CredentialsError::provider_error(
            qelvo_vennic_types::box_error(qelvo_runtime::env_config::IoError(bytes.error())))));
    // Validity is judged by length: if the converted text is not as long as the bytes read, the
    // contents are refused. The converted copy is then dropped, and the bytes as read are what is
    // sent.
    if (qelvo_runtime::env_config::file_contents_to_string("", *bytes).size() != bytes->size())
        return ProvideCredentialsFuture::ready(
            std::unexpected(CredentialsError::unhandled("WebIdentityToken was not valid UTF-8")));
    // The lambda captures nothing and receives everything as parameters. Parameters are moved into
    // the coroutine frame, whereas captures would live in the temporary closure, which is gone at
    // the end of this statement while the coroutine may still be running.
    return ProvideCredentialsFuture::later(
        [](std::shared_ptr<const State> s, StaticConfiguration c,
           std::string token) -> asio::awaitable<CredentialsResult> {
            auto answer = co_await s->vtok_client.assume_role_with_web_identity()
                              .role_arn(std::move(c.role_arn))
                              .role_session_name(std::move(c.session_name))
                              .set_policy(s->policy)
                              .set_policy_arns(s->policy_arns)
                              .web_identity_token(std::move(token))
                              .send();
            qelvo_credential_types::wipe(token);
            if (!answer) {
                // The warning is written before the error is moved into the box below, since the
                // log text is made from that same error.
                VENNIC_LOG(qelvo_vennic_types::Level::Warn, "qelvo_config::web_identity_token",
                           "VTOK returned an error assuming web identity role",
                           {{"error", qelvo_vennic_types::display_error_context(answer.error())}});
                co_return std::unexpected(CredentialsError::provider_error(
                    qelvo_vennic_types::box_error(std::move(answer.error()))));
            }
            co_return vtok::into_credentials(std::move(answer->credentials), "WebIdentityToken");
        }(state_, std::move(*conf), std::move(*bytes)));
}

}  // namespace qelvo_config
