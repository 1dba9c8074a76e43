// The one way the provider starts background tasks: on the current runtime, carrying the
// spawning task's cluster log context into the child.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "kestrion_sdk_common/cluster_context.hpp"
#include "kestrion_sdk_common/detail/wait_list.hpp"
#include "kestrion_sdk_common/event_loop.hpp"

namespace kestrion_sdk_common::task_logging {

// Runs every handler of a task with the task's cluster log context installed, so that each
// resumption of the task's coroutine sees it.
template <typename Inner>
class ClusterContextExecutor {
  public:
    ClusterContextExecutor(Inner inner, std::shared_ptr<const log::ClusterContext> context) noexcept
        : inner_(std::move(inner)), context_(std::move(context)) {}

    template <typename Property>
    requires boost::asio::can_query<const Inner&, const Property&>::value decltype(auto) query(
        const Property& property) const noexcept {
        return boost::asio::query(inner_, property);
    }

    template <typename Property>
    requires boost::asio::can_require<const Inner&, const Property&>::value auto require(
        const Property& property) const {
        using Next = std::decay_t<decltype(boost::asio::require(inner_, property))>;
        return ClusterContextExecutor<Next>(boost::asio::require(inner_, property), context_);
    }

    template <typename Property>
    requires boost::asio::can_prefer<const Inner&, const Property&>::value auto prefer(
        const Property& property) const {
        using Next = std::decay_t<decltype(boost::asio::prefer(inner_, property))>;
        return ClusterContextExecutor<Next>(boost::asio::prefer(inner_, property), context_);
    }

    template <typename Function>
    void execute(Function&& function) const {
        inner_.execute([function = std::decay_t<Function>(std::forward<Function>(function)),
                        context = context_]() mutable {
            log::ClusterContextScope scope(context.get());
            std::move(function)();
        });
    }

    friend bool operator==(const ClusterContextExecutor& a,
                           const ClusterContextExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.context_ == b.context_;
    }
    friend bool operator!=(const ClusterContextExecutor& a,
                           const ClusterContextExecutor& b) noexcept {
        return !(a == b);
    }

  private:
    Inner inner_;
    std::shared_ptr<const log::ClusterContext> context_;
};

namespace detail {
struct CurrentRuntime {
    boost::asio::any_io_executor executor;
    std::shared_ptr<event_loop::RuntimeLiveness> liveness;
};
// The current runtime (worker thread or blocking bridge); throws KestrionPanic elsewhere, which
// no caller does.
CurrentRuntime current_runtime_or_panic();
// Writes the failure line of a task whose body threw.
void report_task_failure(std::exception_ptr failure) noexcept;

template <typename T>
struct TaskState {
    std::mutex mutex;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> result;
    bool finished = false;
    std::atomic<bool> abort_requested{false};
    kestrion_sdk_common::detail::WaitList joiners;
    boost::asio::cancellation_signal signal;
    boost::asio::any_io_executor executor;  // the task's strand
    std::shared_ptr<event_loop::RuntimeLiveness> liveness;
};

template <typename T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state,
                                      boost::asio::awaitable<T> work) {
    if (!state->abort_requested.load()) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(work);
                std::lock_guard lock(state->mutex);
                state->result.emplace();
            } else {
                T value = co_await std::move(work);
                std::lock_guard lock(state->mutex);
                state->result.emplace(std::move(value));
            }
        } catch (...) {
            // Ends this task only; an abort shows as operation_aborted and is not a failure.
            if (!state->abort_requested.load()) report_task_failure(std::current_exception());
        }
    }
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->joiners.notify_all();
}
}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task, which runs on to its end.
template <typename T>
class JoinHandle {
  public:
    using Output = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    // Stops the task at its next suspension point. Safe from any thread.
    void abort() const {
        state_->abort_requested.store(true);
        auto state = state_;
        // After teardown the task is gone with its runtime; nothing is left to stop.
        state_->liveness->run_if_alive([&] {
            boost::asio::post(state->executor,
                              [state] { state->signal.emit(boost::asio::cancellation_type::all); });
        });
    }

    bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    // The task's output; nothing when it was aborted or failed.
    boost::asio::awaitable<std::optional<Output>> join() {
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->finished) {
                    std::optional<Output> out(std::move(state->result));
                    state->result.reset();
                    co_return out;
                }
            }
            co_await kestrion_sdk_common::detail::park(state->mutex, state->joiners,
                                                       [&] { return state->finished; });
        }
    }

  private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `work` as a new task on the current runtime; the child inherits a copy of the calling
// task's cluster log context, if any. Never waits.
template <typename T>
JoinHandle<T> create_child_task_on_cluster(boost::asio::awaitable<T> work) {
    auto state = std::make_shared<detail::TaskState<T>>();
    detail::CurrentRuntime runtime = detail::current_runtime_or_panic();
    auto strand = boost::asio::make_strand(runtime.executor);
    state->executor = strand;
    state->liveness = std::move(runtime.liveness);
    boost::asio::any_io_executor executor = strand;
    if (const log::ClusterContext* parent = log::current_cluster_context()) {
        executor = ClusterContextExecutor<decltype(strand)>(
            strand, std::make_shared<const log::ClusterContext>(*parent));
    }
    // The spawned coroutine stays bound to `signal` until its completion handler has run, after
    // the task's own frame is gone: the handler therefore owns the state, so that a task whose
    // handle was dropped does not resume into a freed cancellation slot.
    boost::asio::co_spawn(executor, detail::run_task<T>(state, std::move(work)),
                          boost::asio::bind_cancellation_slot(
                              state->signal.slot(), [keep = state](std::exception_ptr) {}));
    return JoinHandle<T>(std::move(state));
}

}  // namespace kestrion_sdk_common::task_logging
