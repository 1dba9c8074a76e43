#pragma once
// The per-operation plugin every client on this frame builds the same way: the request
// serializer, the response deserializer with its success/error split, the endpoint parameters
// taken from the configuration, and the retry classifiers. Included only by the clients' own
// source files: it pulls in the orchestrator and the retry runtime.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "qelvo_runtime/auth.hpp"
#include "qelvo_runtime/interceptors.hpp"
#include "qelvo_sdk_kestrionv2/client.hpp"
#include "qelvo_vennic_client_runtime/retries.hpp"
#include "qelvo_vennic_client_runtime/stalled_stream_protection.hpp"
#include "qelvo_vennic_runtime/operation.hpp"

namespace qelvo_sdk_kestrionv2::operation_frame {

inline std::optional<std::string> header_request_id(
    const qelvo_vennic_runtime_api::http::Headers& headers) {
    if (auto id = qelvo_vennic_runtime_api::http::request_id(headers)) return std::string(*id);
    return std::nullopt;
}

/// Endpoint parameters of type `P` for an operation whose input is `I`, read from the
/// configuration before anything else of the request runs.
template <class I, class P>
api::SharedInterceptor params_interceptor(const std::string& operation) {
    return config::endpoint_params_interceptor(
        operation + "EndpointParamsInterceptor", "failed to downcast to " + operation + "Input",
        [](const api::Input& input) { return input.downcast_ref<I>() != nullptr; },
        [](const qelvo_vennic_types::ConfigBag& cfg) {
            P p;
            if (const auto* r = cfg.load<config::RegionItem>()) p.region = r->region;
            if (const auto* d = cfg.load<config::UseDualStack>()) p.use_dual_stack = d->value;
            if (const auto* f = cfg.load<config::UseFips>()) p.use_fips = f->value;
            if (const auto* e = cfg.load<config::EndpointUrl>()) p.endpoint = e->url;
            return api::EndpointResolverParams::make(std::move(p));
        });
}

struct OperationNames {
    std::string operation;   // "DescribeClusters"
    std::string service;     // the service id in the operation metadata
    std::string log_target;  // where the request-id debug line goes
    bool signed_request = true;
};

template <class I>
using Serialize = std::function<
    std::expected<qelvo_vennic_runtime_api::http::Request, qelvo_vennic_types::BoxError>(I)>;
// Readers that need the status get it; most read only the headers and the body.
template <class Fn>
auto read_reply(const Fn& fn, std::uint16_t status,
                const qelvo_vennic_runtime_api::http::Headers& headers, std::string_view body) {
    if constexpr (std::is_invocable_v<const Fn&, std::uint16_t,
                                      const qelvo_vennic_runtime_api::http::Headers&,
                                      std::string_view>)
        return fn(status, headers, body);
    else
        return fn(headers, body);
}

/// One operation's plugin. A 2xx reply goes to `success` (giving `std::expected<O, E>`), any
/// other to `failure` (giving `E`).
template <class I, class O, class E, class P, class Success, class Failure>
api::runtime_plugin::SharedRuntimePlugin operation_plugin(const OperationNames& names,
                                                          Serialize<I> serialize, Success success,
                                                          Failure failure) {
    namespace vhttp = qelvo_vennic_runtime_api::http;
    namespace op = qelvo_vennic_runtime::client::orchestrator;
    qelvo_vennic_types::Layer layer(names.operation);
    layer.store_put(
        api::SharedRequestSerializer(op::operation::FnSerializer<I>(std::move(serialize))));
    layer.store_put(api::SharedResponseDeserializer(op::operation::FnDeserializer<O, E>(
        [success = std::move(success), failure = std::move(failure), target = names.log_target](
            const vhttp::Response& r) -> std::expected<O, api::OrchestratorError<E>> {
            auto bytes = r.body().bytes();
            if (!bytes) qelvo_vennic_types::panic("body loaded");
            auto id = header_request_id(r.headers());
            VENNIC_LOG(qelvo_vennic_types::Level::Debug, target, "",
                       {{"request_id", id ? *id : "None"}});
            auto status = r.status().as_u16();
            if (status >= 200 && status <= 299) {
                auto out = read_reply(success, status, r.headers(), *bytes);
                if (out) return std::move(*out);
                return std::unexpected(
                    api::OrchestratorError<E>::operation(std::move(out.error())));
            }
            return std::unexpected(api::OrchestratorError<E>::operation(
                read_reply(failure, status, r.headers(), *bytes)));
        })));
    layer.store_put(api::AuthSchemeOptionResolverParams::make(std::monostate{}));
    layer.store_put(op::SensitiveOutput{});
    layer.store_put(op::Metadata{names.operation, names.service});
    if (names.signed_request) layer.store_put(qelvo_runtime::auth::QSig4OperationSigningConfig{});

    api::RuntimeComponentsBuilder components(names.operation);
    components.push_interceptor(
        api::SharedInterceptor(qelvo_vennic_runtime::client::stalled_stream_protection::
                                   StalledStreamProtectionInterceptor()));
    components.push_interceptor(params_interceptor<I, P>(names.operation));
    namespace cls = qelvo_vennic_runtime::client::retries::classifiers;
    components.push_retry_classifier(
        api::SharedRetryClassifier(cls::TransientErrorClassifier<E>()));
    components.push_retry_classifier(
        api::SharedRetryClassifier(cls::ModeledAsRetryableClassifier<E>()));
    components.push_retry_classifier(
        api::SharedRetryClassifier(qelvo_runtime::retries::QelvoErrorCodeClassifier<E>()));
    return api::runtime_plugin::SharedRuntimePlugin(
        api::runtime_plugin::StaticRuntimePlugin()
            .with_config(qelvo_vennic_types::freeze(std::move(layer)))
            .with_runtime_components(std::move(components)));
}

}  // namespace qelvo_sdk_kestrionv2::operation_frame
