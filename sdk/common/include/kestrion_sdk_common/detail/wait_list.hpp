// Parking place for coroutines that wait on one of the hand-written primitives (channels,
// notify, reader-writer lock). A waiter is resumed through its own executor, can be cancelled
// through its cancellation slot, and is destroyed when its runtime shuts down, so a task parked
// here is torn down with the runtime like a task waiting on a timer.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrion_sdk_common::detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// One parked coroutine. Whoever takes the handler out (under `mutex`) completes it.
struct WaitEntry {
    std::mutex mutex;
    std::optional<WaitHandler> handler;
    // The waiter's executor: it is resumed there, never inline on the waking thread.
    boost::asio::any_io_executor executor;
    boost::asio::execution_context* context = nullptr;
};

// Completes a handler taken out of an entry by posting it to the waiter's executor.
void complete_wait(const boost::asio::any_io_executor& executor, WaitHandler handler,
                   boost::system::error_code ec);

// Registers an entry with its execution context, so that the context's shutdown destroys the
// parked coroutine.
void register_with_context(const std::shared_ptr<WaitEntry>& entry);
void unregister_from_context(const std::shared_ptr<WaitEntry>& entry);

// The waiters of one primitive. Every member is called with the primitive's mutex held.
class WaitList {
  public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    void add(std::shared_ptr<WaitEntry> entry) { entries_.push_back(std::move(entry)); }

    // Wakes every waiter; each re-checks its condition.
    void notify_all() {
        std::vector<std::shared_ptr<WaitEntry>> entries;
        entries.swap(entries_);
        for (auto& entry : entries) wake(entry, {});
    }

    bool empty() const { return entries_.empty(); }

  private:
    static void wake(const std::shared_ptr<WaitEntry>& entry, boost::system::error_code ec) {
        std::optional<WaitHandler> handler;
        {
            std::lock_guard lock(entry->mutex);
            handler.swap(entry->handler);
        }
        if (handler) {
            unregister_from_context(entry);
            complete_wait(entry->executor, std::move(*handler), ec);
        }
    }

    friend struct WaitCancel;
    std::vector<std::shared_ptr<WaitEntry>> entries_;
};

struct WaitCancel {
    std::weak_ptr<WaitEntry> entry;
    void operator()(boost::asio::cancellation_type) const {
        if (auto locked = entry.lock())
            WaitList::wake(locked, boost::asio::error::operation_aborted);
    }
};

// Parks the calling coroutine in `list` unless `ready()` already holds; both are checked and
// the entry added under `mutex`, so no wake-up between the check and the parking is lost.
// Resumes on a wake-up (the caller re-checks its condition), or throws operation_aborted
// when cancelled.
template <typename Ready>
boost::asio::awaitable<void> park(std::mutex& mutex, WaitList& list, Ready ready) {
    auto initiation = [&mutex, &list, &ready](auto handler) {
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        std::unique_lock lock(mutex);
        if (ready()) {
            lock.unlock();
            complete_wait(executor, WaitHandler(std::move(handler)), {});
            return;
        }
        auto entry = std::make_shared<WaitEntry>();
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        entry->context = &boost::asio::query(executor, boost::asio::execution::context);
        entry->executor = std::move(executor);
        entry->handler.emplace(std::move(handler));
        register_with_context(entry);
        // Cancellation is emitted on the waiter's own strand, which is running this initiation.
        if (slot.is_connected()) slot.assign(WaitCancel{entry});
        list.add(std::move(entry));
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                         void(boost::system::error_code)>(
        initiation, boost::asio::use_awaitable);
}

}  // namespace kestrion_sdk_common::detail
