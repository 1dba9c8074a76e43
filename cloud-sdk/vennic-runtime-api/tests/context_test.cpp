/*
 * Tests the context that carries one call's input, request, response and result through its
 * phases, and the errors it ends in. A context saves a request checkpoint, can be rewound to it
 * for another attempt, and is finally consumed by `finalize()`, which gives the output or an
 * `SdkError`. The tables and small cases here pin down how error kind, phase and presence of a
 * response select the `SdkError` kind, and what survives conversion.
 */
#include <gtest/gtest.h>

#include "qelvo_vennic_runtime_api/context.hpp"

namespace {

using namespace qelvo_vennic_runtime_api::client;
namespace http = qelvo_vennic_runtime_api::http;
namespace types = qelvo_vennic_types;
using OE = OrchestratorError<Error>;
using SK = SdkError<Error>::Kind;

// Display and debug text differ, so a test can see which of the two was used.
struct Fault final : types::DynError {
    std::string display() const override { return "fault"; }
    std::string debug() const override { return "Fault"; }
};

// Dereferences the parse result directly, so the status must be one that `try_from` accepts.
http::Response response(std::uint16_t status = 500) {
    return http::Response(*http::StatusCode::try_from(status), types::SdkBody::empty());
}

// Builds a context ready for `save_checkpoint`. With `cloneable` false the body becomes a stream,
// which cannot be duplicated, so the checkpoint has no request to restore.
InterceptorContext with_request(bool cloneable) {
    InterceptorContext ctx(Input::erase(std::string("in")));
    auto req = http::Request::make("GET", "/x");
    if (!cloneable) {
        struct Never final : types::BodyStream {
            boost::asio::awaitable<std::expected<std::optional<types::Bytes>, types::BoxError>>
            next_data() override {
                co_return std::optional<types::Bytes>();
            }
        };
        req.body_mut() = types::SdkBody::from_stream(std::make_unique<Never>());
    }
    ctx.set_request(std::move(req));
    return ctx;
}

TEST(Context, RewindFollowsTheCheckpoint) {
    types::ConfigBag cfg;
    InterceptorContext fresh(Input::erase(1));
    EXPECT_FALSE(fresh.is_failed());
    EXPECT_EQ(fresh.phase(), Phase::BeforeSerialization);
    EXPECT_FALSE(fresh.request() || fresh.response() || fresh.output_or_error() ||
                 fresh.request_checkpoint());

    auto stream = with_request(false);
    stream.save_checkpoint();
    // The first rewind reports FirstAttempt even for a request that cannot be cloned, as nothing
    // has been used up yet. Only the second one needs the checkpoint and fails without it.
    EXPECT_EQ(stream.rewind(cfg), RewindOutcome::FirstAttempt);
    EXPECT_EQ(stream.rewind(cfg), RewindOutcome::NotPossible);

    auto ctx = with_request(true);
    ctx.save_checkpoint();
    EXPECT_EQ(ctx.rewind(cfg), RewindOutcome::FirstAttempt);
    // Imitates an attempt that went wrong late: the request is gone, a response is set, the phase
    // has advanced and an error is recorded. The rewind has to undo all four.
    ctx.take_request();
    ctx.set_response(response());
    ctx.enter_deserialization_phase();
    ctx.fail(OE::response(types::box_message("broken")));
    EXPECT_EQ(ctx.rewind(cfg), RewindOutcome::Rewound);
    // Goes back to BeforeTransmit, not to the start, because the checkpoint holds the already
    // serialized request.
    EXPECT_EQ(ctx.phase(), Phase::BeforeTransmit);
    EXPECT_EQ(ctx.request()->uri().as_string(), "/x");
    EXPECT_FALSE(ctx.response() || ctx.output_or_error());
    EXPECT_TRUE(ctx.request_checkpoint().has_value());
    // The checkpoint is kept when restored, so the context can be rewound again for further
    // attempts.
    EXPECT_EQ(ctx.rewind(cfg), RewindOutcome::Rewound);
}

// The first failure replaces the output 5 and moves to the failure phase; the second replaces the
// first error. An error that is overwritten would otherwise be lost, so it is logged, while
// `finalize()` returns the newest.
TEST(Context, NewestErrorWinsAndTheFirstIsLogged) {
    std::vector<types::LogEvent> events;
    types::set_log_sink([&](const types::LogEvent& e) { events.push_back(e); });
    InterceptorContext ctx(Input::erase(1));
    ctx.set_output_or_error(Output::erase(5));
    ctx.fail(OE::other(types::box_message("first")));
    ctx.fail(OE::other(types::box_message("second")));
    // The sink refers to the local `events`, so it is removed before that vector goes out of
    // scope.
    types::set_log_sink(nullptr);
    int traces = 0, errors = 0;
    for (const auto& e : events) {
        // Adds 1 for a match and 0 otherwise. The expected total is 1 although `fail` runs twice,
        // since the second call makes no new transition.
        traces += e.message.starts_with(
            "orchestrator is transitioning to the 'failure' phase from the 'BeforeSerialization' "
            "phase");
        if (e.level == types::Level::Error) {
            ++errors;
            EXPECT_NE(e.message.find("\"first\""), std::string::npos) << e.message;
        }
    }
    EXPECT_EQ(traces, 1);
    EXPECT_EQ(errors, 1);
    auto r = std::move(ctx).finalize();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().source()->display(), "second");
}

TEST(Context, FinalizeMapsKindAndPhase) {
    struct Case {
        // A factory rather than a value: the conversion consumes the error, while the table is
        // const.
        std::function<OE()> error;
        Phase phase;
        bool with_response;
        SK expected;
        std::string source_text;
    };
    // The same error is tried in four phases, which shows that for interceptor failures the phase
    // and response alone pick the kind: construction before serialization, dispatch before
    // transmit without a response, and response error once one is present.
    auto interceptor = [] {
        return OE::interceptor(interceptors::InterceptorError(
            interceptors::InterceptorErrorKind::ReadBeforeTransmit, "i", types::box_message("x")));
    };
    auto io = [] {
        return OE::other(types::box_error(ConnectorError::io(types::box_message("reset"))));
    };
    const Case cases[] = {
        {interceptor, Phase::BeforeSerialization, false, SK::ConstructionFailure,
         "i read_before_transmit interceptor encountered an error"},
        {interceptor, Phase::BeforeTransmit, false, SK::DispatchFailure, "other"},
        {interceptor, Phase::Transmit, true, SK::ResponseError,
         "i read_before_transmit interceptor encountered an error"},
        {interceptor, Phase::Deserialization, true, SK::ResponseError,
         "i read_before_transmit interceptor encountered an error"},
        {[] { return OE::operation(Error::erase(Fault())); }, Phase::Deserialization, true,
         SK::ServiceError, "fault"},
        {[] { return OE::timeout(types::box_message("late")); }, Phase::Deserialization, true,
         SK::TimeoutError, "late"},
        {[] { return OE::connector(ConnectorError::timeout(types::box_message("t"))); },
         Phase::Transmit, false, SK::DispatchFailure, "timeout"},
        {[] { return OE::response(types::box_message("bad body")); }, Phase::Deserialization, true,
         SK::ResponseError, "bad body"},
        {[] { return OE::other(types::box_message("o")); }, Phase::Serialization, false,
         SK::ConstructionFailure, "o"},
        {io, Phase::Transmit, false, SK::DispatchFailure, "io error"},
        {[] { return OE::other(types::box_message("o")); }, Phase::BeforeTransmit, true,
         SK::ResponseError, "o"},
        {[] { return OE::other(types::box_message("o")); }, Phase::AfterDeserialization, true,
         SK::ResponseError, "o"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Adds the row index to failure messages, since rows have no names.
        SCOPED_TRACE(i++);
        auto r = c.error().into_sdk_error(
            c.phase, c.with_response ? std::optional(response()) : std::nullopt);
        EXPECT_EQ(r.kind(), c.expected) << r.debug();
        EXPECT_EQ(r.source()->display(), c.source_text);
        // A response is handed over only by kinds that have a place for it. The timeout row passes
        // one in and still expects null.
        EXPECT_EQ(r.raw_response() != nullptr, c.with_response && c.expected != SK::TimeoutError &&
                                                   c.expected != SK::DispatchFailure &&
                                                   c.expected != SK::ConstructionFailure);
    }
    // Looks inside the second row: its direct source is a connector error showing `other`, and the
    // interceptor's own text is found one level deeper.
    auto dispatched = interceptor().into_sdk_error(Phase::BeforeTransmit, std::nullopt);
    EXPECT_FALSE(dispatched.as_dispatch_failure()->is_other().has_value());
    EXPECT_TRUE(dispatched.as_dispatch_failure()->connection().is_unknown());
    EXPECT_EQ(dispatched.as_dispatch_failure()->source()->display(),
              "i read_before_transmit interceptor encountered an error");
}

TEST(Results, DisplaysAndConversions) {
    using S = SdkError<Fault>;
    EXPECT_EQ(S::construction_failure(types::box_message("x")).display(),
              "failed to construct request");
    EXPECT_EQ(S::timeout_error(types::box_message("x")).display(), "request has timed out");
    EXPECT_EQ(S::dispatch_failure(ConnectorError::user(types::box_message("x"))).display(),
              "dispatch failure");
    EXPECT_EQ(S::response_error(types::box_message("x"), response()).display(), "response error");
    EXPECT_EQ(S::service_error(Fault(), response()).display(), "service error");
    // The source of a dispatch failure is the connector error itself, so the text is `io error`
    // and not the inner `x`.
    EXPECT_EQ(
        S::dispatch_failure(ConnectorError::io(types::box_message("x"))).into_source()->display(),
        "io error");
    bool called = false;
    // The mapping function runs for service errors only; a timeout passes through with its source
    // intact.
    auto mapped = S::timeout_error(types::box_message("late")).map_service_error([&](Fault f) {
        called = true;
        return f;
    });
    EXPECT_FALSE(called);
    EXPECT_EQ(mapped.source()->display(), "late");
    EXPECT_EQ(ConnectorError::other(types::box_message("x"), types::ErrorKind::ThrottlingError)
                  .is_other(),
              types::ErrorKind::ThrottlingError);
    auto out = Output::erase(std::string("o"));
    // A failed downcast loses nothing: the error holds the erased value, which can be downcast
    // again to its real type.
    auto wrong = std::move(out).downcast<int>();
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(*std::move(wrong.error()).downcast<std::string>(), "o");
}

}  // namespace
