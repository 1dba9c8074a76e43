/*
 * Carries one call's values from a typed input to a typed result, while the code in between
 * handles them without knowing the operation's types. The wrappers erase a concrete value on the
 * way in and give it back through a downcast to that same type. InterceptorContext owns the
 * wrapped values beside the HTTP request and response, each in an optional slot that is empty
 * until it is set and empty again once it is taken. Code that reads a slot must therefore check it
 * first.
 */
#pragma once
// The state of one operation call: input, request, response, outcome, phase and the retry
// checkpoint.

#include <expected>
#include <optional>

#include "qelvo_vennic_runtime_api/result.hpp"
#include "qelvo_vennic_types/config_bag.hpp"
#include "qelvo_vennic_types/type_erasure.hpp"

namespace qelvo_vennic_runtime_api::client {

using qelvo_vennic_types::ConfigBag;
using qelvo_vennic_types::TypeErasedBox;
using qelvo_vennic_types::TypeErasedError;

/// The operation's input, type-erased.
class Input {
  public:
    explicit Input(TypeErasedBox b) : box_(std::move(b)) {}
    template <class T>
    static Input erase(T value) {
        return Input(TypeErasedBox::make<T>(std::move(value)));
    }
    // Consumes the Input, so it has to be called on an rvalue. A wrong T loses nothing: the failed
    // cast hands the box back, and it is wrapped again as the error part, ready for a try with
    // another type.
    template <class T>
    std::expected<T, Input> downcast() && {
        auto r = std::move(box_).downcast<T>();
        if (!r) return std::unexpected(Input(std::move(r.error())));
        return std::move(*r);
    }
    template <class T>
    const T* downcast_ref() const {
        return box_.downcast_ref<T>();
    }
    template <class T>
    T* downcast_mut() {
        return box_.downcast_mut<T>();
    }
    std::string debug() const { return "Input(" + box_.debug() + ")"; }

  private:
    TypeErasedBox box_;
};

/// The operation's output, type-erased.
class Output {
  public:
    explicit Output(TypeErasedBox b) : box_(std::move(b)) {}
    template <class T>
    static Output erase(T value) {
        return Output(TypeErasedBox::make<T>(std::move(value)));
    }
    /// The value, or the unchanged Output back when it holds another type.
    template <class T>
    std::expected<T, Output> downcast() && {
        auto r = std::move(box_).downcast<T>();
        if (!r) return std::unexpected(Output(std::move(r.error())));
        return std::move(*r);
    }
    template <class T>
    const T* downcast_ref() const {
        return box_.downcast_ref<T>();
    }
    std::string debug() const { return "Output(" + box_.debug() + ")"; }

  private:
    TypeErasedBox box_;
};

/// The operation's modeled error, type-erased; displays and chains as the error it holds.
class Error final : public qelvo_vennic_types::DynError {
  public:
    explicit Error(TypeErasedError e) : inner_(std::move(e)) {}
    template <class E>
    static Error erase(E e) {
        return Error(TypeErasedError::make<E>(std::move(e)));
    }
    template <class E>
    std::expected<E, Error> downcast() && {
        auto r = std::move(inner_).downcast<E>();
        if (!r) return std::unexpected(Error(std::move(r.error())));
        return std::move(*r);
    }
    template <class E>
    const E* downcast_ref() const {
        return inner_.downcast_ref<E>();
    }
    std::string display() const override { return inner_.display(); }
    std::string debug() const override { return "Error(" + inner_.debug() + ")"; }
    // Passes on the held error's own source rather than the held error, because display() already
    // gives that error's text. Returning inner_ here would show the same message twice in a
    // printed chain.
    const DynError* source() const override { return inner_.source(); }

  private:
    TypeErasedError inner_;
};

using OutputOrError = std::expected<Output, OrchestratorError<Error>>;
std::string debug_output_or_error(const OutputOrError& o);

enum class RewindOutcome { NotPossible, FirstAttempt, Rewound };

// Move-only: declaring the move operations suppresses the copies, so the request and response keep
// a single owner.
class InterceptorContext {
  public:
    explicit InterceptorContext(Input input) : input_(std::move(input)) {}
    InterceptorContext(InterceptorContext&&) noexcept = default;
    InterceptorContext& operator=(InterceptorContext&&) noexcept = default;

    const std::optional<Input>& input() const { return input_; }
    std::optional<Input>& input_mut() { return input_; }
    // Uses exchange rather than a plain move, since a moved-from optional stays engaged.
    // Afterwards input() is really empty, and a second take gives nullopt.
    std::optional<Input> take_input() { return std::exchange(input_, std::nullopt); }

    void set_request(http::Request r) { request_.emplace(std::move(r)); }
    const std::optional<http::Request>& request() const { return request_; }
    std::optional<http::Request>& request_mut() { return request_; }
    std::optional<http::Request> take_request() { return std::exchange(request_, std::nullopt); }

    void set_response(http::Response r) { response_.emplace(std::move(r)); }
    const std::optional<http::Response>& response() const { return response_; }
    std::optional<http::Response>& response_mut() { return response_; }
    std::optional<http::Response> take_response() { return std::exchange(response_, std::nullopt); }

    // Replaces an earlier outcome completely, so an Output set after an error makes is_failed()
    // false again.
    void set_output_or_error(OutputOrError o) { output_or_error_.emplace(std::move(o)); }
    const std::optional<OutputOrError>& output_or_error() const { return output_or_error_; }
    std::optional<OutputOrError>& output_or_error_mut() { return output_or_error_; }

    // An empty slot counts as not failed. A false result therefore means either success or no
    // outcome yet.
    bool is_failed() const { return output_or_error_ && !output_or_error_->has_value(); }
    Phase phase() const { return phase_; }
    const std::optional<http::Request>& request_checkpoint() const { return checkpoint_; }

    void enter_serialization_phase();
    void enter_before_transmit_phase();
    void enter_transmit_phase();
    void enter_before_deserialization_phase();
    void enter_deserialization_phase();
    void enter_after_deserialization_phase();

    void save_checkpoint();
    RewindOutcome rewind(ConfigBag& cfg);

    /// Records an error; the newest error always wins.
    void fail(OrchestratorError<Error> error);
    // Consumes the context, so take whatever is needed later before this call.
    std::expected<Output, SdkError<Error, http::Response>> finalize() &&;

  private:
    std::optional<Input> input_;
    std::optional<OutputOrError> output_or_error_;
    std::optional<http::Request> request_;
    std::optional<http::Response> response_;
    // Outside code can read this through phase() but has no direct setter for it.
    Phase phase_ = Phase::BeforeSerialization;
    bool attempted_ = false;
    // Held apart from request_, so take_request() and edits through request_mut() leave the saved
    // request alone.
    std::optional<http::Request> checkpoint_;
};

}  // namespace qelvo_vennic_runtime_api::client
