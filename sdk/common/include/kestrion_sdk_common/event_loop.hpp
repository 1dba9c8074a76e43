// The process-wide asynchronous runtime and the blocking bridge through which the provider's
// synchronous entry points wait for HSM work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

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

// The host process exits: stops the workers (they end after their current handler) without
// waiting for them, and leaves the runtime to the process's end. Takes the runtime lock only when
// this thread is not inside a blocking call, and then for a limited time. Blocking calls fail from
// then on as without a runtime.
void stop_for_exit() noexcept;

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

// One piece of work queued for a blocking caller's thread: a move-only function kept inline when
// small, so queuing the usual handler allocates nothing.
class CallerTask {
  public:
    CallerTask() = default;
    template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, CallerTask>) explicit CallerTask(F&& f) {
        using D = std::decay_t<F>;
        if constexpr (sizeof(D) <= kInline && alignof(D) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<D>) {
            ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
            ops_ = &inline_ops<D>;
        } else {
            *reinterpret_cast<D**>(storage_) = new D(std::forward<F>(f));
            ops_ = &heap_ops<D>;
        }
    }
    CallerTask(CallerTask&& other) noexcept : ops_(std::exchange(other.ops_, nullptr)) {
        if (ops_ != nullptr) ops_->move(other.storage_, storage_);
    }
    CallerTask& operator=(CallerTask&& other) noexcept {
        if (this != &other) {
            reset();
            ops_ = std::exchange(other.ops_, nullptr);
            if (ops_ != nullptr) ops_->move(other.storage_, storage_);
        }
        return *this;
    }
    CallerTask(const CallerTask&) = delete;
    CallerTask& operator=(const CallerTask&) = delete;
    ~CallerTask() { reset(); }

    // Runs the function once; the task is empty afterwards.
    void operator()() {
        const Ops* ops = std::exchange(ops_, nullptr);
        ops->run(storage_);
    }

  private:
    static constexpr std::size_t kInline = 64;
    struct Ops {
        void (*run)(void*);
        void (*move)(void*, void*);
        void (*destroy)(void*);
    };
    template <typename D>
    static constexpr Ops inline_ops{[](void* p) {
                                        D* d = static_cast<D*>(p);
                                        D local(std::move(*d));
                                        d->~D();
                                        std::move(local)();
                                    },
                                    [](void* from, void* to) {
                                        D* d = static_cast<D*>(from);
                                        ::new (to) D(std::move(*d));
                                        d->~D();
                                    },
                                    [](void* p) { static_cast<D*>(p)->~D(); }};
    template <typename D>
    static constexpr Ops heap_ops{
        [](void* p) {
            D* d = *static_cast<D**>(p);
            D local(std::move(*d));
            delete d;
            std::move(local)();
        },
        [](void* from, void* to) { *static_cast<D**>(to) = *static_cast<D**>(from); },
        [](void* p) { delete *static_cast<D**>(p); }};

    void reset() noexcept {
        if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(storage_);
    }

    alignas(std::max_align_t) unsigned char storage_[kInline];
    const Ops* ops_ = nullptr;
};

// The work queue of a thread inside a blocking call: the call's coroutines run on the calling
// thread itself, and what completes them on a worker (a reply, a timer) is queued here and wakes
// that thread. No worker has to be woken to start a request, and no hop through the runtime
// stands between a reply and its waiter. Work that arrives after the call has ended (a task the
// call started and left running) goes to the runtime, on a strand.
class CallerLoop {
  public:
    CallerLoop() = default;
    CallerLoop(const CallerLoop&) = delete;
    CallerLoop& operator=(const CallerLoop&) = delete;

    void post(CallerTask task);

    // For the calling thread, between attach and detach: runs queued work until `done` is true.
    void run_until(const bool& done);
    // Starts a call: work is queued for this thread from now on. `fallback` belongs to the runtime
    // that `liveness` tells about.
    void attach(const boost::asio::any_io_executor& fallback,
                std::shared_ptr<RuntimeLiveness> liveness);
    // Ends a call: what is queued or comes later goes to the fallback.
    void detach();

  private:
    std::mutex mutex_;
    std::vector<CallerTask> queue_;    // guarded by mutex_
    std::vector<CallerTask> running_;  // the calling thread's alone
    bool attached_ = false;            // guarded by mutex_
    bool sleeping_ = false;            // guarded by mutex_
    std::atomic<std::uint32_t> wake_{0};
    // A strand of the runtime, for work after the call. The runtime owns it (a strand must not
    // outlive its runtime): it is used only while `liveness_` says the runtime lives.
    const boost::asio::any_io_executor* fallback_ = nullptr;  // guarded by mutex_
    std::shared_ptr<RuntimeLiveness> liveness_;               // guarded by mutex_
};

// The executor of a blocking call's coroutines: work runs on the calling thread's loop; timers
// and sockets made with it belong to the runtime's context.
class CallerExecutor {
  public:
    CallerExecutor(std::shared_ptr<CallerLoop> loop, boost::asio::execution_context* context)
        : loop_(std::move(loop)), context_(context) {}

    template <typename F>
    void execute(F&& f) const {
        loop_->post(CallerTask(std::forward<F>(f)));
    }
    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return *context_;
    }
    static constexpr boost::asio::execution::blocking_t query(
        boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    CallerExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
        return *this;
    }
    friend bool operator==(const CallerExecutor& a, const CallerExecutor& b) noexcept {
        return a.loop_ == b.loop_;
    }
    friend bool operator!=(const CallerExecutor& a, const CallerExecutor& b) noexcept {
        return a.loop_ != b.loop_;
    }

  private:
    std::shared_ptr<CallerLoop> loop_;
    boost::asio::execution_context* context_;
};

// Holds the runtime lock shared for the length of one blocking call, and makes the calling
// thread the call's executor. Refuses (throws KestrionPanic) a call from a worker thread or from
// inside another blocking call, which would otherwise deadlock.
class BlockingScope {
  public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

    // Empty when no runtime exists (the error event has been written).
    const std::optional<boost::asio::any_io_executor>& executor() const { return executor_; }
    // Runs the call's work on this thread until `done`.
    void run_until(const bool& done) { loop_->run_until(done); }

  private:
    std::optional<boost::asio::any_io_executor> executor_;
    std::shared_ptr<CallerLoop> loop_;
};
}  // namespace detail

// Holds the runtime for work that the calling thread does itself, without coroutines (the steady
// path of a signature, which writes its request and sleeps until the link's reader answers it):
// the runtime is not torn down meanwhile, and the thread's OpenSSL error queue is left as the host
// had it. Not held (false) on a runtime thread, inside a blocking call or another such scope, or
// without a runtime; no blocking call may be made while it is held.
class DirectCall {
  public:
    DirectCall();
    ~DirectCall();
    DirectCall(const DirectCall&) = delete;
    DirectCall& operator=(const DirectCall&) = delete;
    explicit operator bool() const noexcept { return held_; }

  private:
    bool held_ = false;
};

// Runs `operation` to completion and returns its result: on the calling thread, which sleeps
// while the operation waits for a worker's event. Without a runtime the operation never starts
// and the result is RuntimeError::NotInitialized. An exception escaping the operation is
// rethrown here.
template <typename T>
std::expected<T, RuntimeError> block_on(boost::asio::awaitable<T> operation) {
    detail::BlockingScope scope;
    if (!scope.executor()) return std::unexpected(RuntimeError::NotInitialized);
    std::exception_ptr failure;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(*scope.executor(), std::move(operation),
                              [&](std::exception_ptr error) {
                                  failure = std::move(error);
                                  done = true;
                              });
        scope.run_until(done);
        if (failure) std::rethrow_exception(failure);
        return {};
    } else {
        std::optional<T> value;
        boost::asio::co_spawn(*scope.executor(), std::move(operation),
                              [&](std::exception_ptr error, T result) {
                                  if (error) {
                                      failure = std::move(error);
                                  } else {
                                      value.emplace(std::move(result));
                                  }
                                  done = true;
                              });
        scope.run_until(done);
        if (failure) std::rethrow_exception(failure);
        return std::move(*value);
    }
}

}  // namespace kestrion_sdk_common::event_loop
