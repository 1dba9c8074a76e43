/*
 * Tests the record that joins an input sender, an output receiver and an output length calculator.
 * A small calculator with fixed rules answers the length questions, while real unbounded channels
 * carry the data. Coroutines are driven to their end with run, so a test reads as plain sequential
 * code.
 */
#include <gtest/gtest.h>

#include "kestrion_core/common_errors.hpp"
#include "kestrion_core/message_streams.hpp"
#include "test_support.hpp"

namespace {

using namespace kestrion_core;
using kestrion_core::testing::run;

using Error = CommonDataError;
using Item = std::expected<Bytes, Error>;
using Streams = ChannelStreams<Bytes, Bytes, Error>;

// Answers what it was asked, or a fixed error for input lengths above a limit.
class Calculator final : public GetExpectedOutputLength<Error> {
  public:
    std::string debug() const override { return "Calculator"; }
    Pending<std::uint64_t, Error> get_expected_output_length(std::size_t input_length,
                                                             bool is_final) override {
        // The limit is inclusive: 100 with is_final set gives 200, while 101 gives DataLenRange.
        if (input_length > 100) {
            co_return std::unexpected(Error(Error::Variant::DataLenRange));
        }
        co_return is_final ? input_length * 2 : 0;
    }
};

TEST(MessageStreams, LengthQuestionsGoToTheCalculatorUnchanged) {
    auto [s1, r1] = kestrion_sdk_common::UnboundedChannel<Bytes>::create();
    auto [s2, r2] = kestrion_sdk_common::UnboundedChannel<Item>::create();
    Streams streams(std::move(s1), std::move(r2), std::make_unique<Calculator>());
    Streams& as_record = streams;
    // The qualified name is needed because the alias above hides the library template of the same
    // name.
    kestrion_core::Streams<Error>* as_streams = &streams;
    EXPECT_EQ(run(as_streams->get_expected_output_length(10, true)).value(), 20u);
    EXPECT_EQ(run(as_record.get_expected_output_length(10, false)).value(), 0u);
    const auto error = run(streams.get_expected_output_length(101, true));
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().variant(), Error::Variant::DataLenRange);
}

TEST(MessageStreams, ReleasingTheInputEndsItAndLaterItemsStillArrive) {
    auto [input_sender, input_receiver] = kestrion_sdk_common::UnboundedChannel<Bytes>::create();
    auto [output_sender, output_receiver] = kestrion_sdk_common::UnboundedChannel<Item>::create();
    Streams streams(std::move(input_sender), std::move(output_receiver),
                    std::make_unique<Calculator>());
    ASSERT_TRUE(streams.input.send(Bytes{1}));
    ASSERT_TRUE(streams.input.send(Bytes{2, 3}));
    // The channels must keep working without the calculator. Moving the sender into the scoped
    // local below then destroys it, which lets the receive loop end.
    streams.calculator.reset();
    { auto released = std::move(streams.input); }

    // The task's side: reads every chunk until the input ends, then answers twice.
    auto task = [](kestrion_sdk_common::UnboundedReceiver<Bytes> input,
                   kestrion_sdk_common::UnboundedSender<Item> output)
        -> boost::asio::awaitable<std::size_t> {
        std::size_t total = 0;
        while (auto chunk = co_await input.receive()) {
            total += chunk->size();
        }
        (void)output.send(Item(Bytes{9}));
        (void)output.send(std::unexpected(Error(Error::Variant::DataInvalid)));
        co_return total;
    };
    // Chunks of one and two bytes add up to 3. The task owns both channel ends, so finishing it
    // also closes the output.
    EXPECT_EQ(run(task(std::move(input_receiver), std::move(output_sender))), 3u);

    auto first = run(streams.output.receive());
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ(**first, Bytes{9});
    auto second = run(streams.output.receive());
    // An error travels as an ordinary item: the outer value is present and the inner one holds the
    // failure.
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
    EXPECT_FALSE(run(streams.output.receive()).has_value());  // closed after the last item
}

TEST(MessageStreams, DefaultVerifiedLengthStopsWhenRun) {
    Calculator calculator;
    // The qualified call picks the base body. Building the coroutine stands outside the check, so
    // the throw must come from running it.
    auto pending =
        calculator.GetExpectedOutputLength<Error>::get_expected_output_length_verified(true);
    EXPECT_THROW(run(std::move(pending)), KestrionPanic);
}

}  // namespace
