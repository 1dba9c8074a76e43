// Settings, error texts, number texts and bodies.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qelvo_vennic_types/body.hpp"
#include "qelvo_vennic_types/endpoint.hpp"
#include "qelvo_vennic_types/error.hpp"
#include "qelvo_vennic_types/primitive.hpp"
#include "qelvo_vennic_types/settings.hpp"

namespace {

using namespace qelvo_vennic_types;
using namespace std::chrono_literals;

TEST(Settings, ParsingModesAndChecksums) {
    // Retry modes are trimmed and matched without regard to case, and the error quotes the trimmed
    // text.
    EXPECT_EQ(*parse_retry_mode(" ADAPTIVE "), RetryMode::Adaptive);
    EXPECT_EQ(*parse_retry_mode("standard"), RetryMode::Standard);
    EXPECT_EQ(parse_retry_mode(" legacy ").error().display(),
              "error parsing string 'legacy' as RetryMode, valid options are: [\n    Standard,\n]");
    // Checksum settings also ignore case but are not trimmed: the leading space in the next case
    // makes a known name fail, and the error quotes it with the space.
    EXPECT_EQ(*parse_request_checksum_calculation("When_Required"),
              RequestChecksumCalculation::WhenRequired);
    EXPECT_EQ(
        parse_request_checksum_calculation(" when_required").error().display(),
        "unknown request_checksum_calculation value \" when_required\", please pass a known name "
        "(\"when_supported\", \"when_required\")");
    EXPECT_EQ(parse_response_checksum_validation("x").error().display(),
              "unknown response_checksum_validation value \"x\", please pass a known name "
              "(\"when_supported\", "
              "\"when_required\")");
    // Unset differs from Disabled: the first means that nobody chose a value, the second that the
    // timeout was turned off.
    EXPECT_EQ(
        TimeoutConfig{}.debug(),
        "TimeoutConfig { connect_timeout: Unset, read_timeout: Unset, operation_timeout: Unset, "
        "operation_attempt_timeout: Unset }");
    // Durations print in the largest unit that leaves a whole part, so 3100 ms turns into 3.1s
    // while 250 ms stays in milliseconds.
    EXPECT_EQ(CanDisable<Duration>::set(3100ms).debug(), "Set(3.1s)");
    EXPECT_EQ(CanDisable<Duration>::set(250ms).debug(), "Set(250ms)");
    EXPECT_EQ(CanDisable<Duration>::disabled().debug(), "Disabled");
}

TEST(ErrorTexts, MetadataAndChains) {
    EXPECT_EQ(ErrorMetadata{}.display(), "Error");
    EXPECT_EQ(ErrorMetadata::builder().message("boom").build().display(),
              "Error { message: \"boom\" }");
    // A repeated code replaces the earlier one. Custom entries stand beside the code in display()
    // but under extras in debug().
    auto meta = ErrorMetadata::builder().code("A").code("B").custom("request_id", "r1").build();
    EXPECT_EQ(meta.display(), "Error { code: \"B\", request_id: \"r1\" }");
    EXPECT_EQ(meta.debug(),
              "ErrorMetadata { code: Some(\"B\"), message: None, extras: Some({\"request_id\": "
              "\"r1\"}) }");

    // Three nested errors: a build error caused by a serialization error caused by a format error.
    auto chain = BuildError::serialization_error(
        SerializationError::date_time_format_error(DateTimeFormatError("too far")));
    // The context joins the display text of each error in the chain with colons, then adds the
    // debug text of the outermost one in parentheses. Only the start of that debug text is
    // compared here.
    std::string shown = display_error_context(chain);
    EXPECT_TRUE(shown.starts_with(
        "failed to serialize input: failed to serialize timestamp: date-time cannot be "
        "formatted since it is out of range: too far (BuildError { kind: "))
        << shown;
    // Without a cause there is nothing to join, so the whole string can be compared.
    auto lone = BuildError::missing_field("name", "a name is required");
    EXPECT_EQ(display_error_context(lone),
              "name was missing: a name is required (BuildError { kind: MissingField { field: "
              "\"name\", details: "
              "\"a name is required\" } })");
    EXPECT_EQ(BuildError::invalid_field("port", "too big").display(),
              "invalid field in input: port (details: too big)");
    // Only the first 38 characters are pinned; the advice after them may be reworded without
    // breaking this test.
    EXPECT_EQ(SerializationError::cannot_serialize_unknown_variant("Shape").display().substr(0, 38),
              "Cannot serialize `Shape::Unknown`. Unk");
    // The largest u64 needs 64 significant bits and a double holds 53, so the conversion would
    // lose precision.
    EXPECT_EQ(
        TryFromNumberError::u64_to_float(std::numeric_limits<std::uint64_t>::max()).display(),
        "cannot convert 18446744073709551615u64 into a floating point type without precision loss");
    // Error texts write floats in full decimal form, unlike Encoder below, which switches to an
    // exponent for values this small.
    EXPECT_EQ(TryFromNumberError::float_to_integer(1e-7).display(),
              "cannot convert floating point number 0.0000001 into an integer");
    EXPECT_EQ(TryFromNumberError::f64_to_f32(100.0).display(),
              "will not attempt to convert 100f64 into a f32");
    EXPECT_EQ(ByteStreamError::length_larger_than_file_size_minus_read_offset().display(),
              "`Length::Exact` was larger than file size minus read offset");
}

TEST(NumberText, EncodingAndParsing) {
    struct Case {
        Encoder value;
        std::string_view text;
    };
    // Doubles switch to an exponent at 1e16 and below 1e-5, while for floats 1e12 is still plain
    // and 1e13 is not. Whole floats in plain form keep ".0", and negative zero keeps its sign. The
    // int8_t case makes sure that a one-byte integer is written as a number and not as a
    // character.
    Case cases[] = {
        {Encoder(std::int8_t{-128}), "-128"},
        {Encoder(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Encoder(true), "true"},
        {Encoder(1e16), "1e16"},
        {Encoder(1e15), "1000000000000000.0"},
        {Encoder(0.1), "0.1"},
        {Encoder(0.00001), "0.00001"},
        {Encoder(0.000001), "1e-6"},
        {Encoder(1.5e-7), "1.5e-7"},
        {Encoder(1.234e30), "1.234e30"},
        {Encoder(12.34), "12.34"},
        {Encoder(-0.0), "-0.0"},
        {Encoder(1e13f), "1e13"},
        {Encoder(1e12f), "1000000000000.0"},
        {Encoder(std::nan("")), "NaN"},
        {Encoder(-INFINITY), "-Infinity"},
    };
    for (auto& c : cases) EXPECT_EQ(c.value.encode(), c.text);

    // A leading plus is allowed. The rejected texts below show that the whole input must be a
    // number in range: 2147483648 is one above the maximum, and neither a leading space nor a
    // decimal part is tolerated.
    EXPECT_EQ(*parse_i32("+42"), 42);
    EXPECT_EQ(*parse_i32("-2147483648"), std::numeric_limits<std::int32_t>::min());
    for (auto bad : {"2147483648", "", "-", " 1", "1.0"})
        EXPECT_FALSE(parse_i32(bad).has_value()) << bad;
    // NaN never equals itself, so isnan() has to be used instead of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
    EXPECT_TRUE(std::isnan(*parse_f64("nan")));
    EXPECT_EQ(*parse_f64("-Infinity"), -INFINITY);
    EXPECT_EQ(*parse_f64("inf"), INFINITY);
    EXPECT_EQ(*parse_f64(".5"), 0.5);
    // A value too large for a double becomes infinity instead of an error.
    EXPECT_EQ(*parse_f64("1e400"), INFINITY);
    // The rejected forms include an exponent without digits or without a mantissa, and the NaN
    // with a payload that C library parsers accept.
    for (auto bad : {"Infinity ", ".", "1e", "e5", "nan(1)"})
        EXPECT_FALSE(parse_f64(bad).has_value()) << bad;
    EXPECT_EQ(parse_f64("x").error().display(), "failed to parse input as f64");
}

// Runs one coroutine to its end on the calling thread. io.run() returns once no work is left, so
// the future is ready by then, and get() returns the value or rethrows what the coroutine threw.
template <class T>
T run(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.run();
    return f.get();
}

// Takes the body by reference so that a test can inspect it after reading. The body must outlive
// the coroutine, which holds because run() does not return before it has finished.
boost::asio::awaitable<std::string> drain(SdkBody& body) {
    auto all = co_await body.collect();
    co_return all ? std::string(all->view()) : "error: " + all.error()->display();
}

TEST(Body, InMemoryBodiesReadOnceAndRebuild) {
    auto empty = SdkBody::empty();
    EXPECT_EQ(empty.content_length(), 0u);
    EXPECT_TRUE(empty.is_end_stream());
    EXPECT_TRUE(empty.bytes_contents().has_value());
    EXPECT_TRUE(empty.try_clone().has_value());

    auto abc = SdkBody::from("abc");
    EXPECT_EQ(abc.content_length(), 3u);
    EXPECT_EQ(run(drain(abc)), "abc");
    EXPECT_EQ(abc.content_length(), 0u);  // follows what is left to read, not the contents
    // A clone is rebuilt from the original contents, not from what is left to read, so it yields
    // "abc" although its source is drained.
    auto again = abc.try_clone();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(run(drain(*again)), "abc");

    // Reading twice shows that the error is permanent: the first failure does not turn the body
    // into an ended one.
    auto taken = SdkBody::taken();
    EXPECT_EQ(run(drain(taken)), "error: A `Taken` body should never be polled");
    EXPECT_EQ(run(drain(taken)), "error: A `Taken` body should never be polled");
}

// Hands out one stored string per call and has no way to start again, which makes it a body that
// cannot be copied.
struct Chunks final : BodyStream {
    std::vector<std::string> left;
    explicit Chunks(std::vector<std::string> c) : left(std::move(c)) {}
    boost::asio::awaitable<std::expected<std::optional<Bytes>, BoxError>> next_data() override {
        // An empty optional inside a successful result marks the end of the stream; the error side
        // is reserved for failures.
        if (left.empty()) co_return std::optional<Bytes>();
        auto next = Bytes(left.front());
        left.erase(left.begin());
        co_return std::optional<Bytes>(next);
    }
};

TEST(Body, StreamsCopyOnlyThroughARebuild) {
    auto stream =
        SdkBody::from_stream(std::make_unique<Chunks>(std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(stream.try_clone().has_value());
    EXPECT_EQ(run(drain(stream)), "ab");

    // Replaces any body by a one-chunk stream. The function is held by shared pointer, so a mapped
    // body can keep it and apply it again when it is rebuilt for a clone.
    auto wrap = std::make_shared<const std::function<SdkBody(SdkBody)>>([](SdkBody inner) {
        // The original body is dropped here, so "wrapped" can only come from the new stream.
        auto shared = std::make_shared<SdkBody>(std::move(inner));
        (void)shared;
        return SdkBody::from_stream(std::make_unique<Chunks>(std::vector<std::string>{"wrapped"}));
    });
    // The mapped body reads from a stream, yet it can be cloned because the in-memory contents
    // behind it are kept. bytes_contents() therefore reports "orig" while reading gives "wrapped".
    auto mapped = SdkBody::map_preserve_contents(SdkBody::from("orig"), wrap);
    ASSERT_TRUE(mapped.try_clone().has_value());
    EXPECT_EQ(mapped.bytes_contents()->view(), "orig");
    EXPECT_EQ(run(drain(mapped)), "wrapped");
}

TEST(Endpoint, BuilderKeepsTheLastProperty) {
    auto ep = Endpoint::builder()
                  .url("https://h")
                  .property("p", Document("1"))
                  .property("p", Document(2.0))
                  .build();
    // The later value wins even though its type differs from the first: text "1" gives way to the
    // number 2.0.
    EXPECT_EQ(ep.properties.at("p"), Document(2.0));
    // The URL is the one thing this builder was not given, and its absence is a panic rather than
    // an error value.
    EXPECT_THROW(Endpoint::builder().build(), Panic);
}

}  // namespace
