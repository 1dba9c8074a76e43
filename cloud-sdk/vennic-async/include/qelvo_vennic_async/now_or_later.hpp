#pragma once
// A result that is either ready at once or produced later by an asynchronous operation.

#include <boost/asio/awaitable.hpp>

#include <variant>

#include "qelvo_vennic_types/debug.hpp"

namespace qelvo_vennic_async {

template <class T>
class NowOrLater {
  public:
    static NowOrLater ready(T value) { return NowOrLater(std::move(value)); }
    static NowOrLater later(boost::asio::awaitable<T> op) { return NowOrLater(std::move(op)); }

    bool is_ready() const { return std::holds_alternative<T>(state_); }
    /// The operation that yields the value; a second call panics "cannot be called twice".
    boost::asio::awaitable<T> get() {
        if (auto* v = std::get_if<T>(&state_)) {
            T value = std::move(*v);
            state_ = Taken{};
            return yield(std::move(value));
        }
        if (auto* op = std::get_if<boost::asio::awaitable<T>>(&state_)) {
            auto out = std::move(*op);
            state_ = Taken{};
            return out;
        }
        qelvo_vennic_types::panic("cannot be called twice");
    }

  private:
    struct Taken {};
    explicit NowOrLater(T v) : state_(std::move(v)) {}
    explicit NowOrLater(boost::asio::awaitable<T> op) : state_(std::move(op)) {}
    static boost::asio::awaitable<T> yield(T value) { co_return value; }
    std::variant<T, boost::asio::awaitable<T>, Taken> state_;
};

}  // namespace qelvo_vennic_async
