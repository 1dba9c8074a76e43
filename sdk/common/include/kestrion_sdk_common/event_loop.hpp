// The process-wide asynchronous runtime and the blocking bridge through which the provider's
// synchronous entry points wait for HSM work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace kestrion_sdk_common::event_loop {

enum class RuntimeError { NotInitialized };

// "Async Runtime is not initialized"
std::string message(RuntimeError error);
// "NotInitialized"
std::string debug(RuntimeError error);

// Creates the runtime (one worker thread per available processor, all named "Kestrion Worker")
// unless one exists already.
std::expected<void, std::error_code> initialize_runtime();

// Waits for every blocking call in progress, cancels all tasks, stops the worker threads and
// empties the slot. Does nothing without a runtime.
void finalize_runtime() noexcept;

// The executor of the runtime that is current on this thread (a worker thread, or a thread inside
// block_on), if any.
std::optional<boost::asio::any_io_executor> current_executor() noexcept;

// Whether this thread is one of the runtime's worker threads.
bool on_runtime_thread() noexcept;

// Tells whether a runtime still exists, for work that may outlive it (an abort requested after
// teardown must not touch the destroyed runtime).
class RuntimeLiveness {
  public:
    // Runs `action` while the runtime is known to exist; false when it is gone.
    template <typename Action>
    bool run_if_alive(Action&& action) {
        std::lock_guard lock(mutex_);
        if (!alive_) return false;
        action();
        return true;
    }
    void mark_gone() {
        std::lock_guard lock(mutex_);
        alive_ = false;
    }

  private:
    std::mutex mutex_;
    bool alive_ = true;
};

// The liveness of the runtime that is current on this thread, if any.
std::shared_ptr<RuntimeLiveness> current_liveness() noexcept;

namespace detail {
// Holds the runtime lock shared for the length of one blocking call. Refuses (throws
// KestrionPanic) a call from a worker thread or from inside another blocking call, which would
// otherwise deadlock.
class BlockingScope {
  public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

    // Empty when no runtime exists (the error event has been written).
    const std::optional<boost::asio::any_io_executor>& executor() const { return executor_; }

  private:
    std::optional<boost::asio::any_io_executor> executor_;
};
}  // namespace detail

// Runs `operation` to completion on the runtime and returns its result. Without a runtime the
// operation never starts and the result is RuntimeError::NotInitialized. An exception escaping
// the operation is rethrown here.
template <typename T>
std::expected<T, RuntimeError> block_on(boost::asio::awaitable<T> operation) {
    detail::BlockingScope scope;
    if (!scope.executor()) return std::unexpected(RuntimeError::NotInitialized);
    auto future =
        boost::asio::co_spawn(*scope.executor(), std::move(operation), boost::asio::use_future);
    if constexpr (std::is_void_v<T>) {
        future.get();
        return {};
    } else {
        return future.get();
    }
}

}  // namespace kestrion_sdk_common::event_loop
