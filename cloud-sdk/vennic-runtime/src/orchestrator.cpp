// The coroutine body of the pipeline: the operation frame, the attempt loop and one attempt.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qelvo_vennic_async/timeout.hpp"
#include "qelvo_vennic_client_runtime/minimum_throughput.hpp"
#include "qelvo_vennic_runtime/interceptors.hpp"
#include "qelvo_vennic_runtime/orchestrator.hpp"

namespace qelvo_vennic_runtime::client::orchestrator {

using boost::asio::awaitable;
using interceptors::Interceptors;
using qelvo_vennic_async::abandon_if_cancelled;
using namespace qelvo_vennic_types;

namespace {
constexpr const char* kTarget = "qelvo_vennic_runtime::client::orchestrator";
// Endpoint and auth steps log under their own targets, so they can be filtered apart from the rest
// of the pipeline.
constexpr const char* kEndpointsTarget = "qelvo_vennic_runtime::client::orchestrator::endpoints";
constexpr const char* kAuthTarget = "qelvo_vennic_runtime::client::orchestrator::auth";

using OrchError = OrchestratorError<Error>;
using CallError = SdkError<Error, http::Response>;

/// Everything one operation owns; the steps share it so no step holds a reference into
/// another coroutine's frame.
struct OperationState {
    // Besides settings, the bag carries results between steps: the resolved endpoint, the attempt
    // number and the loaded body are put in its interceptor state and read back with load.
    ConfigBag cfg;
    InterceptorContext ctx;
    // Empty until the plugins have been applied. The steps dereference it unchecked, so it must be
    // filled before operation_body starts.
    std::optional<RuntimeComponents> rc;
    // Read in try_attempt, after the last hook before transmission.
    StopPoint stop_point;
};
using State = std::shared_ptr<OperationState>;

// Records the failure in the context but does not stop anything by itself; the caller has to
// return right after it.
void halt(InterceptorContext& ctx, OrchError error) {
    VENNIC_LOG(Level::Debug, kTarget, "encountered orchestrator error; halting");
    ctx.fail(std::move(error));
}

// For failures after which the pipeline still has work to do, such as a failed final hook or an
// attempt that ran out of time. It marks the context failed just as halt does.
void continuing(InterceptorContext& ctx, OrchError error) {
    VENNIC_LOG(Level::Debug, kTarget, "encountered orchestrator error; continuing",
               {{"err", error.debug()}});
    ctx.fail(std::move(error));
}

/// The body alone, or the body raced against a sleep of the configured limit.
template <class T>
awaitable<std::expected<T, MaybeTimeoutError>> maybe_timeout(awaitable<T> body,
                                                             MaybeTimeoutConfig config) {
    // Both parts are needed: a limit without a sleep implementation leaves the body to run with no
    // limit at all.
    if (!config.timeout || !config.sleep_impl) co_return co_await std::move(body);
    auto sleep = config.sleep_impl->sleep(*config.timeout);
    auto r = co_await qelvo_vennic_async::timeout(std::move(body), std::move(sleep));
    // Expiry carries the kind and the limit, so the error can tell an operation that ran out of
    // time from a single attempt that did.
    if (!r) co_return std::unexpected(MaybeTimeoutError(config.timeout_kind, *config.timeout));
    co_return std::move(*r);
}

// Resolves the endpoint anew for each attempt, points the request at it and leaves it in the bag,
// where orchestrate_auth looks for it. Resolver parameters and a serialized request must already
// be there.
awaitable<std::expected<void, BoxError>> orchestrate_endpoint(State st) {
    auto& ctx = st->ctx;
    auto& cfg = st->cfg;
    const RuntimeComponents& rc = *st->rc;
    VENNIC_LOG(Level::Trace, kEndpointsTarget, "orchestrating endpoint resolution");
    const auto* params = cfg.load<EndpointResolverParams>();
    if (params == nullptr) panic("endpoint resolver params must be set");
    std::optional<EndpointPrefix> prefix;
    if (const auto* p = cfg.load<EndpointPrefix>()) prefix = *p;
    VENNIC_LOG(Level::Debug, kEndpointsTarget, "resolving endpoint",
               {{"endpoint_params", params->debug()},
                {"endpoint_prefix", qelvo_vennic_types::debug(prefix)}});
    if (!ctx.request()) panic("set during serialization");
    auto future = rc.endpoint_resolver()->resolve_endpoint(*params);
    auto endpoint = co_await future.get();
    // After a suspension the time limit may have passed. Stopping here keeps an abandoned attempt
    // from changing the request or the bag, which the attempt loop goes on using.
    co_await abandon_if_cancelled();
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    VENNIC_LOG(Level::Debug, kEndpointsTarget, "will use endpoint " + endpoint->debug());
    if (auto r = apply_endpoint(*ctx.request_mut(), *endpoint, prefix); !r) co_return r;
    // Stored only once it has been applied, so an endpoint that could not be applied is never
    // published by this step. The auth step panics if it finds no endpoint in the bag.
    cfg.interceptor_state().store_put(std::move(*endpoint));
    co_return std::expected<void, BoxError>{};
}

// Walks the auth scheme options in the resolver's order and signs with the first usable one. An
// option is passed over if its scheme is unknown, has no identity resolver or has no endpoint
// config. Other failures end the search: with options A and B, a missing resolver for A leads to
// B, but a failed identity lookup for A is returned and B is not tried.
awaitable<std::expected<void, BoxError>> orchestrate_auth(State st) {
    auto& ctx = st->ctx;
    const ConfigBag& cfg = st->cfg;
    const RuntimeComponents& rc = *st->rc;
    const auto* params = cfg.load<AuthSchemeOptionResolverParams>();
    if (params == nullptr) panic("auth scheme option resolver params must be set");
    auto options = rc.auth_scheme_option_resolver()->resolve_auth_scheme_options(*params);
    if (!options) co_return std::unexpected(std::move(options.error()));
    const Endpoint* endpoint = cfg.load<Endpoint>();
    if (endpoint == nullptr) panic("endpoint added to config bag by endpoint orchestrator");
    VENNIC_LOG(Level::Trace, kAuthTarget, "orchestrating auth",
               {{"auth_scheme_option_resolver_params", params->debug()},
                {"auth_scheme_options", qelvo_vennic_types::debug(*options)}});
    ExploredList explored;
    for (AuthSchemeId id : *options) {
        auto scheme = rc.auth_scheme(id);
        if (!scheme) {
            explored.push(id, ExploreOutcome::NoAuthScheme);
            continue;
        }
        auto resolver = (*scheme)->identity_resolver(rc);
        if (!resolver) {
            explored.push(id, ExploreOutcome::NoIdentityResolver);
            continue;
        }
        // A resolver that keeps its own cache is given the no-cache variant, so its identities are
        // not cached a second time by the client's cache.
        SharedIdentityCache cache =
            (*resolver)->cache_location() == IdentityCacheChoice::ResolverOwnCache
                ? no_identity_cache()
                : rc.identity_cache();
        const Sign& signer = (*scheme)->signer();
        VENNIC_LOG(
            Level::Trace, kAuthTarget,
            "resolved auth scheme, identity cache, identity resolver, and signing implementation",
            {{"auth_scheme", scheme->debug()},
             {"identity_cache", cache.debug()},
             {"identity_resolver", resolver->debug()},
             {"signer", signer.debug()}});
        // Extracted before the identity is resolved, so an option without endpoint config is
        // passed over without the cost of an identity lookup.
        auto endpoint_config = extract_endpoint_auth_scheme_config(*endpoint, id);
        if (!endpoint_config) {
            if (endpoint_config.error().is_missing_endpoint_config()) {
                explored.push(id, ExploreOutcome::MissingEndpointConfig);
                continue;
            }
            // A config that exists but cannot be used is a hard error, unlike an absent one.
            co_return std::unexpected(box_error(std::move(endpoint_config.error())));
        }
        VENNIC_LOG(Level::Trace, kAuthTarget, "extracted auth scheme endpoint config",
                   {{"auth_scheme_endpoint_config", endpoint_config->debug()}});
        auto future = cache->resolve_cached_identity(*resolver, rc, cfg);
        auto identity = co_await future.get();
        co_await abandon_if_cancelled();
        if (!identity) co_return std::unexpected(std::move(identity.error()));
        VENNIC_LOG(Level::Trace, kAuthTarget, "resolved identity",
                   {{"identity", identity->debug()}});
        VENNIC_LOG(Level::Trace, kAuthTarget, "signing request");
        if (!ctx.request()) panic("set during serialization");
        // Signs the request in place, and the signer's result becomes the result of the whole
        // step.
        co_return signer.sign_http_request(*ctx.request_mut(), *identity, *endpoint_config, rc,
                                           cfg);
    }
    // Reached when no option was usable, which includes an empty option list; the error then
    // carries an empty explored list.
    co_return std::unexpected(box_error(NoMatchingAuthSchemeError(explored)));
}

// Runs a single attempt and leaves its outcome in the context; nothing is returned, so callers
// must look at the context. Steps run in a fixed order, and the first failure ends the attempt
// through halt. The final attempt hooks are not run here but by attempt_body.
awaitable<void> try_attempt(State st) {
    auto& ctx = st->ctx;
    auto& cfg = st->cfg;
    const RuntimeComponents& rc = *st->rc;
    Interceptors hooks(rc.interceptors());
    // True means the hook failed and the failure is already recorded, so the caller only has to
    // return.
    auto hook_failed = [&](interceptors::RunResult r) {
        if (r) return false;
        halt(ctx, OrchError::interceptor(std::move(r.error())));
        return true;
    };

    if (hook_failed(hooks.read_before_attempt(ctx, rc, cfg))) co_return;
    // The endpoint comes before the signing hooks and the signer, since it changes the request's
    // URI and headers and the signature has to be made over the final ones.
    if (auto r = co_await orchestrate_endpoint(st); !r) {
        halt(ctx, OrchError::other(std::move(r.error())));
        co_return;
    }
    if (hook_failed(hooks.modify_before_signing(ctx, rc, cfg))) co_return;
    if (hook_failed(hooks.read_before_signing(ctx, rc, cfg))) co_return;
    if (auto r = co_await orchestrate_auth(st); !r) {
        halt(ctx, OrchError::other(std::move(r.error())));
        co_return;
    }
    if (hook_failed(hooks.read_after_signing(ctx, rc, cfg))) co_return;
    // These hooks run after signing, and a request changed here is sent without being signed
    // again.
    if (hook_failed(hooks.modify_before_transmit(ctx, rc, cfg))) co_return;
    if (hook_failed(hooks.read_before_transmit(ctx, rc, cfg))) co_return;

    // The signed request stays in the context for the caller. The attempt still counts as finished
    // normally: its final hooks run and the retry strategy is asked as usual.
    if (st->stop_point == StopPoint::BeforeTransmit) {
        VENNIC_LOG(Level::Debug, kTarget,
                   "ending orchestration early because the stop point is `BeforeTransmit`");
        co_return;
    }

    ctx.enter_transmit_phase();
    // Moves the request out, so the context no longer holds it. A further attempt depends on the
    // rewind at the top of the attempt loop to have a request again.
    auto request = ctx.take_request();
    if (!request) panic("set during serialization");
    VENNIC_LOG(Level::Trace, kTarget, "transmitting request", {{"request", request->debug()}});
    auto client = rc.http_client();
    if (!client) {
        halt(ctx,
             OrchError::other(box_message(
                 "No HTTP client was available to send this request. Enable the "
                 "`default-https-client` build feature or configure an HTTP client to fix this.")));
        co_return;
    }
    const TimeoutConfig* timeouts = cfg.load<TimeoutConfig>();
    if (timeouts == nullptr) panic("timeout config must be set");
    // Only the connect and read limits go to the connector; the attempt and operation limits are
    // enforced around the coroutines by maybe_timeout.
    HttpConnectorSettings settings{timeouts->connect_timeout.some(), timeouts->read_timeout.some()};
    auto connector = (*client)->http_connector(settings, rc);
    auto response = co_await qelvo_vennic_runtime::client::http::body::minimum_throughput::
        maybe_upload_throughput_check(cfg, rc, connector->call(std::move(*request)));
    co_await abandon_if_cancelled();
    if (!response) {
        halt(ctx, OrchError::connector(std::move(response.error())));
        co_return;
    }
    VENNIC_LOG(Level::Trace, kTarget, "received response from service",
               {{"response", response->debug()}});
    // The response must be set before the phase changes, because the hooks that follow view it.
    ctx.set_response(std::move(*response));
    ctx.enter_before_deserialization_phase();

    if (hook_failed(hooks.read_after_transmit(ctx, rc, cfg))) co_return;
    if (hook_failed(hooks.modify_before_deserialization(ctx, rc, cfg))) co_return;
    if (hook_failed(hooks.read_before_deserialization(ctx, rc, cfg))) co_return;

    ctx.enter_deserialization_phase();
    if (!ctx.response()) panic("set during transmit");
    const auto* deser_item = cfg.load<SharedResponseDeserializer>();
    if (deser_item == nullptr) panic("a request deserializer must be in the config bag");
    // Holds its own handle rather than a pointer into the bag, as it is used again after the body
    // read below suspends.
    SharedResponseDeserializer deserializer = *deser_item;
    std::optional<OutputOrError> outcome = deserializer->deserialize_streaming(*ctx.response_mut());
    // No outcome from the streaming call means the deserializer wants the whole body. It is read
    // into memory and put back on the response, so that the second call, the log and later hooks
    // can all read it.
    if (!outcome) {
        SdkBody body = ctx.response_mut()->take_body();
        auto bytes = co_await body.collect();
        co_await abandon_if_cancelled();
        if (!bytes) {
            // A failed body read is stored as the outcome instead of going through halt, so
            // read_after_deserialization still runs for it.
            outcome.emplace(std::unexpected(OrchError::response(std::move(bytes.error()))));
        } else {
            ctx.response_mut()->body_mut() = SdkBody::from(std::move(*bytes));
            log_response_body(*ctx.response(), cfg);
            outcome.emplace(deserializer->deserialize_nonstreaming(*ctx.response()));
        }
    }
    VENNIC_LOG(Level::Trace, kTarget, "", {{"output_or_error", debug_output_or_error(*outcome)}});
    ctx.set_output_or_error(std::move(*outcome));
    ctx.enter_after_deserialization_phase();
    if (hook_failed(hooks.read_after_deserialization(ctx, rc, cfg))) co_return;
}

// Runs after successful and failed attempts alike. A failure of the first hook does not keep the
// second from running; both go through continuing.
void finally_attempt(const State& st) {
    Interceptors hooks(st->rc->interceptors());
    if (auto r = hooks.modify_before_attempt_completion(st->ctx, *st->rc, st->cfg); !r)
        continuing(st->ctx, OrchError::interceptor(std::move(r.error())));
    if (auto r = hooks.read_after_attempt(st->ctx, *st->rc, st->cfg); !r)
        continuing(st->ctx, OrchError::interceptor(std::move(r.error())));
}

// The counterpart of finally_attempt for the whole operation. It also runs when try_op stopped
// early or was skipped because the context had already failed.
void finally_op(const State& st) {
    Interceptors hooks(st->rc->interceptors());
    if (auto r = hooks.modify_before_completion(st->ctx, *st->rc, st->cfg); !r)
        continuing(st->ctx, OrchError::interceptor(std::move(r.error())));
    if (auto r = hooks.read_after_execution(st->ctx, *st->rc, st->cfg); !r)
        continuing(st->ctx, OrchError::interceptor(std::move(r.error())));
}

// Returns an empty value instead of void because maybe_timeout passes the body's result on inside
// an expected.
awaitable<std::monostate> attempt_body(State st, std::uint32_t attempt) {
    VENNIC_LOG(Level::Debug, kTarget, "beginning attempt #" + std::to_string(attempt));
    co_await try_attempt(st);
    // An attempt cut off by its time limit must not reach its final hooks.
    co_await abandon_if_cancelled();
    finally_attempt(st);
    co_return std::monostate{};
}

// Serializes the input once, then repeats attempts until the retry strategy is content or a retry
// is impossible. Like try_attempt it reports through the context, and final operation hooks are
// left to operation_body.
awaitable<void> try_op(State st) {
    auto& ctx = st->ctx;
    auto& cfg = st->cfg;
    const RuntimeComponents& rc = *st->rc;
    Interceptors hooks(rc.interceptors());
    auto hook_failed = [&](interceptors::RunResult r) {
        if (r) return false;
        halt(ctx, OrchError::interceptor(std::move(r.error())));
        return true;
    };

    if (hook_failed(hooks.modify_before_serialization(ctx, rc, cfg))) co_return;
    if (hook_failed(hooks.read_before_serialization(ctx, rc, cfg))) co_return;
    ctx.enter_serialization_phase();
    {
        const auto* item = cfg.load<SharedRequestSerializer>();
        if (item == nullptr) panic("request serializer must be in the config bag");
        SharedRequestSerializer serializer = *item;
        // The input is consumed here, so attempts work from the serialized request and never
        // serialize again.
        auto input = ctx.take_input();
        if (!input) panic("input set at this point");
        auto request = serializer->serialize_input(std::move(*input), cfg);
        if (!request) {
            halt(ctx, OrchError::other(std::move(request.error())));
            co_return;
        }
        ctx.set_request(std::move(*request));
    }
    // Only the Requested state triggers the read; the other states, or no entry, leave the body as
    // the serializer made it. Afterwards the bytes are both the new request body and part of the
    // Loaded entry in the bag.
    if (const auto* loaded = cfg.load<LoadedRequestBody>();
        loaded != nullptr && loaded->state == LoadedRequestBody::State::Requested) {
        VENNIC_LOG(Level::Debug, kTarget, "loading request body into memory");
        if (!ctx.request()) panic("set above");
        SdkBody body = ctx.request_mut()->take_body();
        auto bytes = co_await body.collect();
        if (!bytes) {
            halt(ctx, OrchError::other(std::move(bytes.error())));
            co_return;
        }
        ctx.request_mut()->body_mut() = SdkBody::from(*bytes);
        cfg.interceptor_state().store_put(
            LoadedRequestBody{LoadedRequestBody::State::Loaded, *bytes});
    }
    ctx.enter_before_transmit_phase();
    if (hook_failed(hooks.read_after_serialization(ctx, rc, cfg))) co_return;
    if (hook_failed(hooks.modify_before_retry_loop(ctx, rc, cfg))) co_return;

    // The strategy may refuse or postpone even the first request. A refusal is an error here,
    // whereas after an attempt it just ends the loop.
    const SharedRetryStrategy& strategy = rc.retry_strategy();
    auto initial = strategy->should_attempt_initial_request(rc, cfg);
    if (!initial) {
        halt(ctx, OrchError::other(std::move(initial.error())));
        co_return;
    }
    switch (initial->kind()) {
        case AttemptDecision::Kind::AttemptNow:
            VENNIC_LOG(Level::Debug, kTarget, "retry strategy has OKed initial request");
            break;
        case AttemptDecision::Kind::DoNotAttempt:
            halt(ctx, OrchError::other(box_message(
                          "the retry strategy indicates that an initial request shouldn't "
                          "be made, but it didn't specify why")));
            co_return;
        case AttemptDecision::Kind::AttemptAfterDelay: {
            auto sleep_impl = rc.sleep_impl();
            if (!sleep_impl) {
                halt(ctx, OrchError::other(box_message("the retry strategy requested a delay "
                                                       "before sending the initial request, but no "
                                                       "'async sleep' implementation was set")));
                co_return;
            }
            VENNIC_LOG(Level::Debug, kTarget,
                       "retry strategy has OKed initial request after a " +
                           duration_debug(initial->delay()) + " delay");
            // This wait comes before the attempt limit is set up, so it uses up operation time but
            // no attempt time.
            co_await sleep_impl->sleep(initial->delay());
            break;
        }
    }
    // Taken after modify_before_retry_loop, so the changes of those hooks are part of what the
    // attempts start from. Moving it earlier would lose them on a rewind.
    ctx.save_checkpoint();

    // A sleep already created for the next attempt, kept with its length for the log.
    std::optional<std::pair<Duration, qelvo_vennic_async::Sleep>> pending_delay;
    for (std::uint32_t attempt = 1;; ++attempt) {
        VENNIC_LOG(Level::Trace, kTarget,
                   "checking if context can be rewound for attempt #" + std::to_string(attempt));
        // Done before the first attempt too. It comes ahead of the wait, so a request that cannot
        // be repeated ends the loop at once instead of after a useless delay; no new error is
        // recorded for it.
        if (ctx.rewind(cfg) == RewindOutcome::NotPossible) {
            VENNIC_LOG(Level::Debug, kTarget,
                       "request cannot be retried since the request body cannot be cloned");
            break;
        }
        // Written after the rewind, which also takes the bag, so the hooks of this attempt find
        // the current number; counting starts at 1.
        cfg.interceptor_state().store_put(RequestAttempts{attempt});
        if (pending_delay) {
            auto [delay, sleep] = std::move(*pending_delay);
            pending_delay.reset();
            VENNIC_LOG(Level::Debug, kTarget, "delaying for " + duration_debug(delay));
            co_await std::move(sleep);
        }
        // Built anew each time around, so every attempt gets the full limit, and the wait above is
        // not charged to it.
        auto attempt_limit = MaybeTimeoutConfig::make(rc, cfg, TimeoutKind::OperationAttempt);
        VENNIC_LOG(Level::Trace, kTarget, "", {{"attempt_timeout_config", attempt_limit.debug()}});
        auto ran = co_await maybe_timeout(attempt_body(st, attempt), std::move(attempt_limit));
        // A timed-out attempt marks the context failed but does not end the operation: the
        // strategy below still decides whether to try again.
        if (!ran) {
            BoxError source = std::move(CallError::timeout_error(box_error(std::move(ran.error()))))
                                  .into_source();
            continuing(ctx, OrchError::timeout(std::move(source)));
        }
        // Asked after successes as well as failures; the strategy judges from the context, which
        // holds the outcome of the attempt.
        auto decision = strategy->should_attempt_retry(ctx, rc, cfg);
        if (!decision) {
            halt(ctx, OrchError::other(std::move(decision.error())));
            co_return;
        }
        if (decision->kind() == AttemptDecision::Kind::AttemptNow) continue;
        if (decision->kind() == AttemptDecision::Kind::DoNotAttempt) {
            VENNIC_LOG(Level::Debug, kTarget,
                       "a retry is either unnecessary or not possible, exiting attempt loop");
            // Leaves the outcome of the last attempt in the context, be it output or error.
            break;
        }
        // Needed only for a delayed retry; an immediate one has already gone back to the top.
        auto sleep_impl = rc.sleep_impl();
        if (!sleep_impl) {
            halt(ctx, OrchError::other(box_message(
                          "the retry strategy requested a delay before sending the retry "
                          "request, but no 'async sleep' implementation was set")));
            co_return;
        }
        // The delay counts from the decision, not from the next iteration.
        pending_delay.emplace(decision->delay(), sleep_impl->sleep(decision->delay()));
    }
}

// Frames the operation: the steps, then the final hooks, then the translation of the context into
// a result.
awaitable<std::expected<InterceptorContext, CallError>> operation_body(State st) {
    // Applying the configuration may already have failed the context. The steps are then skipped,
    // but the final hooks below still run.
    if (!st->ctx.is_failed()) co_await try_op(st);
    co_await abandon_if_cancelled();
    finally_op(st);
    // Checked after the final hooks, since a failing one turns a successful operation into an
    // error.
    if (st->ctx.is_failed()) {
        auto r = std::move(st->ctx).finalize();
        if (r) panic("it is failed");
        co_return std::unexpected(std::move(r.error()));
    }
    co_return std::move(st->ctx);
}
}  // namespace

// Prepares the shared state, applies the plugins and runs the operation under its overall limit.
// If the components cannot be built, it returns a construction failure at once, and neither the
// attempts nor the final hooks run.
awaitable<std::expected<InterceptorContext, CallError>> invoke_with_stop_point(
    std::string service_name, std::string operation_name, Input input, RuntimePlugins plugins,
    StopPoint stop_point) {
    VENNIC_LOG(Level::Debug, kTarget, "invoke",
               {{"rpc.service", service_name}, {"rpc.method", operation_name}});
    auto st = std::make_shared<OperationState>(OperationState{
        ConfigBag(), InterceptorContext(std::move(input)), std::nullopt, stop_point});
    auto components = apply_configuration(st->ctx, st->cfg, plugins);
    if (!components)
        co_return std::unexpected(CallError::construction_failure(std::move(components.error())));
    st->rc.emplace(std::move(*components));
    VENNIC_LOG(Level::Trace, kTarget, "", {{"runtime_components", st->rc->debug()}});
    // This limit spans serialization, the attempts and the waits between them, with the attempt
    // limit nested inside. With 10 s overall, 4 s per attempt and no waits, two attempts may time
    // out at 4 s and 8 s, and a third is cut off at 10 s.
    auto limit = MaybeTimeoutConfig::make(*st->rc, st->cfg, TimeoutKind::Operation);
    VENNIC_LOG(Level::Trace, kTarget, "", {{"operation_timeout_config", limit.debug()}});
    auto result = co_await maybe_timeout(operation_body(st), std::move(limit));
    // When the overall limit passes, the timeout error is returned directly; the context is not
    // consulted, and the body's cancellation check keeps it from reaching the final operation
    // hooks.
    if (!result)
        co_return std::unexpected(CallError::timeout_error(box_error(std::move(result.error()))));
    co_return std::move(*result);
}

}  // namespace qelvo_vennic_runtime::client::orchestrator
