/*
 * Fetches credentials with an HTTP GET and turns the JSON answer into a Credentials value. The
 * builder assembles one reusable operation from a serializer, a deserializer, timeouts and retry
 * rules, and credentials() invokes it with an optional authorization token. The answer goes
 * through parse_response, whose choice of error kind matters beyond the message: the retry
 * classifier reads it to decide whether another attempt is worthwhile. Service errors come back to
 * the caller as they are, and other failures are wrapped as unhandled.
 */
#include "qelvo_config/http_credential_provider.hpp"

#include "qelvo_config/providers.hpp"
#include "qelvo_vennic_client_runtime/connection_poisoning.hpp"
#include "qelvo_vennic_client_runtime/retries.hpp"
#include "qelvo_vennic_runtime/operation.hpp"

namespace qelvo_config::http_credential_provider {

namespace api = qelvo_vennic_runtime_api::client;
namespace vhttp = qelvo_vennic_runtime_api::http;
namespace types = qelvo_vennic_types;
using qelvo_credential_types::CredentialsError;
using qelvo_credential_types::ProviderErrorKind;
using namespace qelvo_vennic_runtime::client::orchestrator::operation;

namespace {

// Carries the position of the first bad byte as an error source. With three valid bytes and a
// length of 1 it reads "invalid utf-8 sequence of 1 bytes from index 3"; a missing length is also
// shown as 1.
class Utf8Fault final : public types::DynError {
  public:
    explicit Utf8Fault(vhttp::Utf8Error e) : e_(e) {}
    std::string display() const override {
        return "invalid utf-8 sequence of " + std::to_string(e_.error_len.value_or(1)) +
               " bytes from index " + std::to_string(e_.valid_up_to);
    }
    std::string debug() const override {
        return "Utf8Error { valid_up_to: " + std::to_string(e_.valid_up_to) + " }";
    }

  private:
    vhttp::Utf8Error e_;
};

}  // namespace

// Wraps the typed operation so that the provider can hold it through a shared pointer.
struct HttpCredentialProvider::Operation {
    qelvo_vennic_runtime::client::orchestrator::operation::Operation<HttpProviderAuth, Credentials,
                                                                     CredentialsError>
        op;
};

// Asks for a retry when a 2xx answer could not be read. parse_response reports bad UTF-8 and
// unparsable JSON as Unhandled, which is what is matched here; an error document in a 2xx answer
// is a provider error and is not retried by this rule.
api::RetryAction HttpCredentialRetryClassifier::classify_retry(
    const api::InterceptorContext& ctx) const {
    const auto& outcome = ctx.output_or_error();
    // Covers both an attempt without an outcome yet and one that succeeded; the error below is
    // read only after this test.
    if (!outcome || outcome->has_value()) return api::RetryAction::no_action_indicated();
    const auto* op = outcome->error().as_operation_error();
    const auto* e = op ? op->downcast_ref<CredentialsError>() : nullptr;
    const auto& response = ctx.response();
    if (e && e->kind() == ProviderErrorKind::Unhandled && response &&
        response->status().as_u16() >= 200 && response->status().as_u16() <= 299)
        return api::RetryAction::server_error();
    return api::RetryAction::no_action_indicated();
}

CredentialsResult parse_response(std::string_view provider_name, int status,
                                 std::string_view body) {
    // The status comes first, so the body of a failed answer is not parsed and does not appear in
    // the error.
    if (status < 200 || status > 299)
        return std::unexpected(CredentialsError::provider_error(
            "Non-success status from HTTP credential provider: StatusCode(" +
            std::to_string(status) + ")"));
    // Unhandled is chosen here and for the JSON failure below because the classifier retries on
    // that kind; another kind would end the retries for garbled answers.
    if (auto bad = vhttp::check_utf8(body))
        return std::unexpected(CredentialsError::unhandled(types::box_error(Utf8Fault(*bad))));
    auto parsed = parse_json_credentials(body);
    if (!parsed)
        return std::unexpected(
            CredentialsError::unhandled(types::box_error(std::move(parsed.error()))));
    if (auto* e = std::get_if<JsonCredentials::ErrorReply>(&parsed->value))
        return std::unexpected(CredentialsError::provider_error("failed to load credentials [" +
                                                                e->code + "]: " + e->message));
    auto& r = std::get<JsonCredentials::Refreshable>(parsed->value);
    Credentials out(r.access_key_id, r.secret_access_key, r.session_token, r.expiration,
                    provider_name);
    // Must follow the construction of out, which is made from these strings.
    qelvo_credential_types::wipe(r.secret_access_key);
    qelvo_credential_types::wipe(r.session_token);
    return out;
}

HttpCredentialProvider Builder::build(std::string_view provider_name, std::string endpoint,
                                      std::string target, std::optional<std::string> host) const {
    // Without a configured ProviderConfig the defaults apply, which also decide whether an HTTP
    // client and a sleep facility are present.
    ProviderConfig config = provider_config_.value_or(ProviderConfig::default_config());
    types::Layer layer("HttpCredentialProvider");
    // Everything starts disabled, then connecting gets 2 seconds and reading 5. No limit is set
    // here for an attempt or for the operation as a whole.
    types::TimeoutConfig timeouts = types::TimeoutConfig::disabled();
    timeouts.connect_timeout = types::CanDisable<types::Duration>::set(std::chrono::seconds(2));
    timeouts.read_timeout = types::CanDisable<types::Duration>::set(std::chrono::seconds(5));
    types::Layer sensitive("SensitiveOutput");
    sensitive.store_put(qelvo_vennic_runtime::client::orchestrator::SensitiveOutput{});

    auto b =
        OperationBuilder<>()
            .service_name("HttpCredentialProvider")
            .operation_name("LoadCredentials")
            .interceptor(
                api::SharedInterceptor(qelvo_vennic_runtime::client::http::connection_poisoning::
                                           ConnectionPoisoningInterceptor()))
            .endpoint_url(endpoint)
            .no_auth()
            .timeout_config(timeouts)
            .runtime_plugin(api::runtime_plugin::SharedRuntimePlugin(
                api::runtime_plugin::StaticRuntimePlugin().with_config(
                    types::freeze(std::move(sensitive)))))
            .serializer<HttpProviderAuth>([target, host](HttpProviderAuth in)
                                              -> std::expected<vhttp::Request, types::BoxError> {
                // The request holds just the target; where to connect comes from endpoint_url.
                // That split lets the Host header below name the original host while the
                // connection goes to an address already checked.
                auto req = vhttp::Request::make("GET", target);
                req.headers_mut().insert("accept", "application/json");
                if (host) req.headers_mut().insert("host", *host);
                if (in.auth) {
                    // Tested before the header is inserted, so an unusable token becomes an error
                    // without its text in the message.
                    if (!vhttp::header_value(*in.auth))
                        return std::unexpected(
                            types::box_message("the authorization token is not a header value"));
                    req.headers_mut().insert("authorization", *in.auth);
                    // Wipes the serializer's own string once the header has been set from it.
                    qelvo_credential_types::wipe(*in.auth);
                }
                return req;
            })
            .deserializer<Credentials, CredentialsError>(
                [provider_name](const vhttp::Response& r)
                    -> std::expected<Credentials, api::OrchestratorError<CredentialsError>> {
                    // The lambda captures provider_name as a view, not as text, so the characters
                    // must outlive the built provider; a string literal does.
                    auto bytes = r.body().bytes();
                    // If the body's bytes are not available, an empty text is parsed instead, so a
                    // bad status is still reported as such.
                    auto out =
                        parse_response(provider_name, r.status().as_u16(),
                                       bytes ? std::string_view(*bytes) : std::string_view());
                    if (!out)
                        return std::unexpected(api::OrchestratorError<CredentialsError>::operation(
                            std::move(out.error())));
                    return std::move(*out);
                });
    if (config.http_client()) b = std::move(b).http_client(*config.http_client());
    // Waiting between attempts needs a sleep facility, so the retry settings and classifiers are
    // added together under this condition. Three attempts include the first one, and the wait
    // starts from 1 second and is capped at 20.
    if (config.sleep_impl()) {
        types::RetryConfig retries;
        retries.mode = types::RetryMode::Standard;
        retries.max_attempts = 3;
        retries.initial_backoff = std::chrono::seconds(1);
        retries.max_backoff = std::chrono::seconds(20);
        retries.reconnect_on_transient_error = true;
        retries.use_static_exponential_base = false;
        // The layer receives settings in this branch alone; without a sleep facility it is added
        // empty further down.
        layer.store_put(retries);
        namespace classifiers = qelvo_vennic_runtime::client::retries::classifiers;
        b = std::move(b)
                .retry_classifier(api::SharedRetryClassifier(HttpCredentialRetryClassifier()))
                .retry_classifier(api::SharedRetryClassifier(
                    classifiers::TransientErrorClassifier<CredentialsError>()))
                .retry_classifier(
                    api::SharedRetryClassifier(classifiers::HttpStatusCodeClassifier()))
                .sleep_impl(*config.sleep_impl());
    } else {
        // No sleep facility, no waiting between attempts: one attempt.
        b = std::move(b).no_retry();
    }
    // The setters are called on an rvalue, so the result has to be assigned back to b. The layer
    // goes in last because freezing it ends the changes.
    b = std::move(b).runtime_plugin(api::runtime_plugin::SharedRuntimePlugin(
        api::runtime_plugin::StaticRuntimePlugin().with_config(types::freeze(std::move(layer)))));
    HttpCredentialProvider out;
    out.operation_ = std::make_shared<const HttpCredentialProvider::Operation>(
        HttpCredentialProvider::Operation{std::move(b).build()});
    return out;
}

boost::asio::awaitable<CredentialsResult> HttpCredentialProvider::credentials(
    std::optional<std::string> auth) const {
    // A named awaitable: GCC 12 may destroy a temporary argument of an awaited call twice.
    auto pending = operation_->op.invoke(HttpProviderAuth{std::move(auth)});
    auto result = co_await std::move(pending);
    // A service error is the CredentialsError made by the deserializer and keeps its kind.
    // Anything else, such as a failed connection, a timeout or a token refused by the serializer,
    // is boxed as unhandled.
    if (result) co_return std::move(*result);
    if (const auto* service = result.error().as_service_error())
        co_return std::unexpected(*service);
    co_return std::unexpected(
        CredentialsError::unhandled(types::box_error(std::move(result.error()))));
}

}  // namespace qelvo_config::http_credential_provider
