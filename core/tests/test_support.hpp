// Running coroutines to completion in tests, and a key object for them.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

#include "kestrion_core/objects/key.hpp"
#include "kestrion_core/pending.hpp"

namespace kestrion_core::testing {

// Stores the awaited value in the caller's optional, so T needs no default constructor. The
// reference must outlive the coroutine; run() ensures this by keeping the optional on its own
// stack.
template <class T>
boost::asio::awaitable<void> drive(boost::asio::awaitable<T> operation, std::optional<T>& out) {
    out.emplace(co_await std::move(operation));
}

// Runs an awaitable on a fresh context and returns its value.
template <class T>
T run(boost::asio::awaitable<T> operation) {
    boost::asio::io_context context;
    std::optional<T> out;
    // Rethrowing from the completion handler lets the exception leave through context.run(), so a
    // throwing operation reaches the test and the empty optional is not read.
    boost::asio::co_spawn(context, drive(std::move(operation), out), [](std::exception_ptr error) {
        if (error) {
            std::rethrow_exception(error);
        }
    });
    context.run();
    // Filled by now only if the operation finished on work queued to this context.
    return std::move(*out);
}

template <class T, class E>
Pending<T, E> ready(std::expected<T, E> value) {
    co_return value;
}

template <class T>
boost::asio::awaitable<T> ready_value(T value) {
    co_return value;
}

// A key identified by one 64-bit handle.
class FakeKey final : public objects::hashable::HashableBy<FakeKey, objects::Key> {
  public:
    // Stores the handle most significant byte first: 0x0102 gives six zero bytes, then 01 and 02.
    explicit FakeKey(std::uint64_t handle) : handle_(handle) {
        for (int i = 0; i < 8; ++i) {
            bytes_[i] = static_cast<std::uint8_t>(handle >> (56 - 8 * i));
        }
    }
    std::string debug() const override { return "FakeKey"; }
    std::span<const std::uint8_t> key_reference() const override { return bytes_; }
    std::unique_ptr<objects::Key> clone_box() const override {
        return std::make_unique<FakeKey>(handle_);
    }
    // Hashes the same field that equality compares, so equal keys hash alike.
    void hash_into(objects::Hasher& hasher) const { hasher.write_u64(handle_); }
    friend bool operator==(const FakeKey& a, const FakeKey& b) { return a.handle_ == b.handle_; }

  private:
    std::uint64_t handle_;
    std::uint8_t bytes_[8]{};
};

}  // namespace kestrion_core::testing
