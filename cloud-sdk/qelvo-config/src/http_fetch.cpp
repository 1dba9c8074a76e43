/*
 * Sends one HTTP request as an operation of the client runtime and sorts the outcome into an
 * answer or a FetchError. fetch() turns its settings into a config layer and builder options, then
 * invokes the operation, whose serializer builds the request and whose deserializer splits replies
 * by the caller's success test. A refused reply travels through the runtime's error type as a
 * StatusFault and is unpacked at the end, so the caller still gets its status, body and headers.
 */
#include "http_fetch.hpp"

#include "qelvo_runtime/user_agent.hpp"
#include "qelvo_vennic_client_runtime/connection_poisoning.hpp"
#include "qelvo_vennic_runtime/operation.hpp"

namespace qelvo_config::detail {

namespace api = qelvo_vennic_runtime_api::client;
namespace vhttp = qelvo_vennic_runtime_api::http;
namespace types = qelvo_vennic_types;
using api::OrchestratorError;

namespace {

class StatusFault final : public types::DynError {
  public:
    explicit StatusFault(FetchAnswer a) : answer(std::move(a)) {}
    std::string display() const override { return "status " + std::to_string(answer.status); }
    // The body may hold credentials.
    std::string debug() const override {
        return "StatusFault(" + std::to_string(answer.status) + ")";
    }
    FetchAnswer answer;
};

// Asks for a retry when the caller's status test accepts the reply. An attempt that ended without
// a response, or a caller that set no test, gets no verdict from here.
class StatusRetryClassifier final : public api::ClassifyRetry {
  public:
    explicit StatusRetryClassifier(std::function<bool(int)> f) : f_(std::move(f)) {}
    api::RetryAction classify_retry(const api::InterceptorContext& ctx) const override {
        const auto& r = ctx.response();
        if (r && f_ && f_(r->status().as_u16())) return api::RetryAction::server_error();
        return api::RetryAction::no_action_indicated();
    }
    std::string_view name() const override { return "status retry classifier"; }

  private:
    std::function<bool(int)> f_;
};

// Wraps a good answer so that its debug text shows neither body nor headers, since these can hold
// credentials.
struct Reply {
    FetchAnswer answer;
    std::string debug() const { return "Reply(** redacted **)"; }
};

}  // namespace

// The parameters are taken by value because the coroutine frame must own them while invoke() is
// suspended.
boost::asio::awaitable<std::expected<FetchAnswer, FetchError>> fetch(ProviderConfig config,
                                                                     FetchSettings settings,
                                                                     FetchRequest request) {
    using namespace qelvo_vennic_runtime::client::orchestrator::operation;
    types::Layer layer("fetch");
    types::RetryConfig rc;
    // With the default of 1 there is no second attempt, whatever the status classifier says.
    rc.max_attempts = settings.max_attempts;
    layer.store_put(rc);
    layer.store_put(qelvo_vennic_runtime::client::orchestrator::SensitiveOutput{});
    // This metadata and the interceptor added further down under the same condition belong
    // together; change both or neither.
    if (settings.api_metadata)
        layer.store_put(qelvo_runtime::user_agent::QelvoUserAgent::new_from_environment(
            Env::real(), {settings.api_metadata->first, settings.api_metadata->second}));
    types::TimeoutConfig tc;
    // A limit the caller left out stays unset; it is not written as zero.
    auto set = [](types::CanDisable<types::Duration>& f, std::optional<types::Duration> d) {
        if (d) f = types::CanDisable<types::Duration>::set(*d);
    };
    set(tc.connect_timeout, settings.connect_timeout);
    set(tc.read_timeout, settings.read_timeout);
    set(tc.operation_timeout, settings.operation_timeout);
    set(tc.operation_attempt_timeout, settings.attempt_timeout);
    auto success = settings.success;
    auto b = OperationBuilder<>()
                 .service_name(settings.service)
                 .operation_name(settings.operation)
                 .serializer<FetchRequest>(
                     [](FetchRequest r) -> std::expected<vhttp::Request, types::BoxError> {
                         // The parse only checks the target; the request itself is made from the
                         // original string.
                         auto uri = vhttp::Uri::parse(r.target);
                         if (!uri)
                             return std::unexpected(types::box_message(
                                 "the request path is not valid: " + uri.error().display()));
                         auto req = vhttp::Request::make(r.method, r.target);
                         if (!r.body.empty()) req.body_mut() = types::SdkBody::from(r.body);
                         for (auto& [n, v] : r.headers) {
                             // The error names the header but not its value, which may be a token.
                             if (!vhttp::header_value(v))
                                 return std::unexpected(
                                     types::box_message("invalid header value for " + n));
                             req.headers_mut().insert(n, v);
                         }
                         return req;
                     })
                 .deserializer<Reply, StatusFault>(
                     [success](const vhttp::Response& r)
                         -> std::expected<Reply, OrchestratorError<StatusFault>> {
                         FetchAnswer a;
                         a.status = r.status().as_u16();
                         // The body stays empty when the response offers no bytes.
                         if (auto bytes = r.body().bytes()) a.body = std::string(*bytes);
                         for (auto [n, v] : r.headers().iter()) a.headers.emplace_back(n, v);
                         // A refused status becomes an operation error, which comes back from
                         // invoke() as ServiceError. With the default test, 204 is an answer and
                         // 304 is not.
                         if (!success(a.status))
                             return std::unexpected(OrchestratorError<StatusFault>::operation(
                                 StatusFault(std::move(a))));
                         return Reply{std::move(a)};
                     })
                 .endpoint_url(request.endpoint)
                 .no_auth()
                 .timeout_config(tc)
                 .interceptor(api::SharedInterceptor(
                     qelvo_vennic_runtime::client::http::connection_poisoning::
                         ConnectionPoisoningInterceptor()))
                 .retry_classifier(
                     api::SharedRetryClassifier(StatusRetryClassifier(settings.retry_status)))
                 .runtime_plugin(api::runtime_plugin::SharedRuntimePlugin(
                     api::runtime_plugin::StaticRuntimePlugin().with_config(
                         types::freeze(std::move(layer)))));
    if (settings.api_metadata)
        b = std::move(b).interceptor(
            api::SharedInterceptor(qelvo_runtime::user_agent::UserAgentInterceptor()));
    if (config.http_client()) b = std::move(b).http_client(*config.http_client());
    if (config.sleep_impl()) b = std::move(b).sleep_impl(*config.sleep_impl());
    auto op = std::move(b).build();
    // The builder already has the endpoint, so the request can be moved away only now.
    auto result = co_await op.invoke(std::move(request));
    if (result) co_return std::move(result->answer);
    auto& e = result.error();
    using K = api::SdkError<StatusFault, vhttp::Response>::Kind;
    switch (e.kind()) {
        case K::ServiceError:
            // Only this kind fills in the answer; it has no source, while the other kinds carry a
            // source and an empty answer.
            co_return std::unexpected(
                FetchError{FetchError::Kind::Status, e.as_service_error()->answer, nullptr});
        case K::DispatchFailure:
            co_return std::unexpected(
                FetchError{FetchError::Kind::Dispatch,
                           {},
                           std::make_shared<api::ConnectorError>(*e.as_dispatch_failure())});
        case K::TimeoutError: {
            // into_source() consumes the error that e refers to, so nothing may read e after this.
            std::shared_ptr<types::DynError> src(std::move(result.error()).into_source());
            co_return std::unexpected(FetchError{FetchError::Kind::Timeout, {}, src});
        }
        default:
            break;
    }
    // Failures of any other kind, such as a request the serializer refused, end up here.
    std::shared_ptr<types::DynError> src(std::move(result.error()).into_source());
    co_return std::unexpected(FetchError{FetchError::Kind::Other, {}, src});
}

}  // namespace qelvo_config::detail
