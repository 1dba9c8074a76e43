// The record a streaming operation hands its caller: the input sender, the output receiver and
// the expected-output-length calculator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <kestrion_sdk_common/channel.hpp>

#include "kestrion_core/kestrion_inner_error.hpp"
#include "kestrion_core/pending.hpp"

namespace kestrion_core::message_streams {

// Tells the caller how many output bytes to expect before the result exists.
template <class E>
class GetExpectedOutputLength {
  public:
    using TExpectedError = E;
    virtual ~GetExpectedOutputLength() = default;
    virtual std::string debug() const = 0;
    virtual Pending<std::uint64_t, E> get_expected_output_length(std::size_t input_length,
                                                                 bool is_final) = 0;
    // Overridden by calculators that check the key with the HSM first; calling the default is a
    // programming error that stops when the result is first run.
    virtual Pending<std::uint64_t, E> get_expected_output_length_verified(bool /*is_final*/) {
        const bool implemented = false;
        if (!implemented) {
            throw KestrionPanic("not implemented");
        }
        co_return std::uint64_t{0};
    }
};

template <class E>
class Streams {
  public:
    virtual ~Streams() = default;
    virtual Pending<std::uint64_t, E> get_expected_output_length(std::size_t input_length,
                                                                 bool is_final) = 0;
};

// The three parts may be taken apart and released separately: releasing the last input sender
// ends the input, releasing the receiver closes the output.
template <class InputSender, class OutputReceiver, class E>
class MessageStreams : public Streams<E> {
  public:
    using Error = E;
    MessageStreams(InputSender input_sender, OutputReceiver output_receiver,
                   std::unique_ptr<GetExpectedOutputLength<E>> length_calculator)
        : input(std::move(input_sender)),
          output(std::move(output_receiver)),
          calculator(std::move(length_calculator)) {}
    MessageStreams(MessageStreams&&) noexcept = default;
    MessageStreams& operator=(MessageStreams&&) noexcept = default;

    Pending<std::uint64_t, E> get_expected_output_length(std::size_t input_length,
                                                         bool is_final) override {
        co_return co_await calculator->get_expected_output_length(input_length, is_final);
    }

    InputSender input;
    OutputReceiver output;
    std::unique_ptr<GetExpectedOutputLength<E>> calculator;
};

// The shape every family uses: unbounded channels, each output item a value or the stream error.
template <class Input, class Output, class E>
using ChannelStreams =
    MessageStreams<kestrion_sdk_common::UnboundedSender<Input>,
                   kestrion_sdk_common::UnboundedReceiver<std::expected<Output, E>>, E>;

}  // namespace kestrion_core::message_streams

namespace kestrion_core {
using message_streams::ChannelStreams;
using message_streams::GetExpectedOutputLength;
using message_streams::MessageStreams;
using message_streams::Streams;
}  // namespace kestrion_core
