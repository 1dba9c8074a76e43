// Background work tied to an owner, and a computation whose one result goes to whoever asks
// first.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kestrion_sdk_common/async_rwlock.hpp"
#include "kestrion_sdk_common/task_logging.hpp"

namespace kestrion_sdk_common::future_extensions {

namespace detail {
// Writes "Aborting future on drop".
void log_abort_on_drop() noexcept;
}  // namespace detail

// Stops its task when dropped. Move-only.
class AbortOnDropHandle {
  public:
    template <typename T>
    explicit AbortOnDropHandle(task_logging::JoinHandle<T> handle)
        : abort_([handle = std::move(handle)] { handle.abort(); }) {}
    AbortOnDropHandle(AbortOnDropHandle&&) noexcept = default;
    AbortOnDropHandle& operator=(AbortOnDropHandle&& other) noexcept {
        if (this != &other) {
            abort();
            abort_ = std::move(other.abort_);
        }
        return *this;
    }
    AbortOnDropHandle(const AbortOnDropHandle&) = delete;
    AbortOnDropHandle& operator=(const AbortOnDropHandle&) = delete;
    ~AbortOnDropHandle() { abort(); }

  private:
    void abort() noexcept {
        if (!abort_) return;
        detail::log_abort_on_drop();
        try {
            abort_();
        } catch (...) {
            // Posting the abort failed (out of memory); the task then runs to its end.
        }
        abort_ = nullptr;
    }
    std::function<void()> abort_;
};

// Starts `work` as a child task (cluster log context inherited) that ends when the returned
// handle is dropped.
template <typename T>
AbortOnDropHandle create_abort_on_drop_future(boost::asio::awaitable<T> work) {
    return AbortOnDropHandle(task_logging::create_child_task_on_cluster(std::move(work)));
}

}  // namespace kestrion_sdk_common::future_extensions

namespace kestrion_sdk_common::sharable_maybe_done_future {

// One computation, run at most once, by the first caller of try_get_output; every other caller
// gets nothing. Shared between owners (hold it in a std::shared_ptr).
template <typename T>
class SharableMaybeDone {
  public:
    explicit SharableMaybeDone(boost::asio::awaitable<T> work) : work_(std::move(work)) {}
    SharableMaybeDone(const SharableMaybeDone&) = delete;
    SharableMaybeDone& operator=(const SharableMaybeDone&) = delete;

    // The output for the one caller that runs the computation; nothing for everyone else. A
    // caller cancelled while it runs the computation loses the result for everybody.
    boost::asio::awaitable<std::optional<T>> try_get_output() {
        auto guard = co_await mutex_.write();
        if (!work_) co_return std::nullopt;
        boost::asio::awaitable<T> work = std::move(*work_);
        work_.reset();
        co_return co_await std::move(work);
    }

  private:
    AsyncRwLock mutex_;
    std::optional<boost::asio::awaitable<T>> work_;  // guarded by mutex_
};

}  // namespace kestrion_sdk_common::sharable_maybe_done_future
