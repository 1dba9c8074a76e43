/*
 * Lets many coroutines share one loaded value and drop it when it nears expiry. get_or_load keeps
 * the outer lock shared during the whole load, and yield_or_clear_if_expired takes it exclusively
 * to swap in an empty cell, so clearing waits for running loads. Inside a cell, a permit admits
 * one load at a time. get_or_load does not look at the expiry, so a caller that cares must call
 * yield_or_clear_if_expired first.
 */
#pragma once
// One value with its expiry, loaded on demand by a single loader shared by every caller.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "qelvo_vennic_types/debug.hpp"

namespace qelvo_vennic_runtime::expiring_cache {

using TimePoint = std::chrono::system_clock::time_point;
using qelvo_vennic_types::Duration;

/// True from `buffer_time` before `expiration` on, that instant included.
inline bool expired(TimePoint expiration, Duration buffer_time, TimePoint now) {
    // With an expiration of 12:00:00 and a buffer of 10 s, this is true from 11:59:50 on.
    return now >= expiration - std::chrono::duration_cast<TimePoint::duration>(buffer_time);
}

namespace detail {

// A lock of shared readers and exclusive writers that serves waiters in arrival order.
class FairRwLock {
  public:
    boost::asio::awaitable<void> lock_shared() { return acquire(false); }
    boost::asio::awaitable<void> lock() { return acquire(true); }
    void unlock_shared() { release(false); }
    void unlock() { release(true); }

  private:
    struct Waiter {
        bool exclusive;
        std::function<void()> wake;
    };
    boost::asio::awaitable<void> acquire(bool exclusive) {
        {
            std::lock_guard g(mu_);
            // Newcomers queue behind earlier waiters even if they could enter now; otherwise a
            // steady flow of readers would keep a writer out.
            if (waiters_.empty() && can_enter(exclusive)) {
                enter(exclusive);
                co_return;
            }
        }
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this, exclusive](auto handler) {
                auto ex = boost::asio::get_associated_executor(handler);
                // std::function needs a copyable callable and the handler can only be moved, so it
                // lives behind a shared_ptr.
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                std::lock_guard g(mu_);
                // Checked again because the lock may have been released since the first check;
                // queueing then could leave this waiter with nobody to wake it.
                if (waiters_.empty() && can_enter(exclusive)) {
                    enter(exclusive);
                    // Posted, not called, so the coroutine does not resume while mu_ is held.
                    boost::asio::post(ex, [h] { (*h)(); });
                    return;
                }
                waiters_.push_back(
                    {exclusive, [ex, h] { boost::asio::post(ex, [h] { (*h)(); }); }});
            },
            boost::asio::use_awaitable);
    }
    bool can_enter(bool exclusive) const {
        return exclusive ? (!writer_ && readers_ == 0) : !writer_;
    }
    void enter(bool exclusive) {
        if (exclusive)
            writer_ = true;
        else
            ++readers_;
    }
    // If a writer leaves while reader, reader, writer, reader are queued, the first two enter and
    // the loop stops at the writer, so the last reader keeps its place.
    void release(bool exclusive) {
        std::lock_guard g(mu_);
        if (exclusive)
            writer_ = false;
        else
            --readers_;
        // Wake the front waiters that may enter now, in order; stop at the first that cannot.
        while (!waiters_.empty() && can_enter(waiters_.front().exclusive)) {
            Waiter w = std::move(waiters_.front());
            waiters_.pop_front();
            // Entered on the waiter's behalf before it resumes, so no newcomer can take the lock
            // in between.
            enter(w.exclusive);
            w.wake();
        }
    }
    std::mutex mu_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> waiters_;
};

}  // namespace detail

template <class T, class E>
class ExpiringCache {
  public:
    using Loaded = std::expected<std::pair<T, TimePoint>, E>;
    using Loader = std::function<boost::asio::awaitable<Loaded>()>;

    explicit ExpiringCache(Duration buffer_time)
        : buffer_time_(buffer_time), shared_(std::make_shared<Shared>()) {}

    /// The cached value, or the one this caller's loader (or an earlier caller's) produces.
    boost::asio::awaitable<std::expected<T, E>> get_or_load(Loader loader) const {
        // This copy keeps the lock and cell alive while the coroutine is suspended, even if the
        // cache object goes away.
        auto s = shared_;
        co_await s->lock.lock_shared();
        // Releases the lock on every way out, a throwing loader included.
        struct Unlock {
            Shared* s;
            ~Unlock() { s->lock.unlock_shared(); }
        } unlock{s.get()};
        std::shared_ptr<Cell> cell = s->current();
        if (auto v = cell->get()) co_return v->first;
        // The single permit: loads run one at a time; a waiter finds the value set.
        co_await cell->permit.lock();
        struct Release {
            Cell* c;
            ~Release() { c->permit.unlock(); }
        } release{cell.get()};
        // A caller that waited for the permit usually finds the value loaded by the one before it.
        if (auto v = cell->get()) co_return v->first;
        Loaded loaded = co_await loader();
        // Errors are not stored, so the next waiter runs its own loader.
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        cell->set(*loaded);
        co_return loaded->first;
    }

    /// The value when cached and fresh at `now`; else clears an expired one and gives nothing.
    boost::asio::awaitable<std::optional<T>> yield_or_clear_if_expired(TimePoint now) const {
        auto s = shared_;
        co_await s->lock.lock_shared();
        auto v = s->current()->get();
        // Must be released before lock() below, which would otherwise wait for this coroutine's
        // own shared hold.
        s->lock.unlock_shared();
        if (v && !expired(v->second, buffer_time_, now)) co_return v->first;
        if (v) {
            // Negative inside the buffer: with expiry at 100 s, a 10 s buffer and now at 95 s, it
            // is -5 s and logged as Err; at 103 s it is 3 s and logged as Ok.
            auto since = std::chrono::duration_cast<Duration>(now - v->second);
            VENNIC_LOG(
                qelvo_vennic_types::Level::Debug, "qelvo_vennic_runtime::expiring_cache",
                "An item existed but it expired.",
                {{"expiry", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               v->second.time_since_epoch())
                                               .count())},
                 {"delta", since.count() >= 0
                               ? "Ok(" + qelvo_vennic_types::duration_debug(since) + ")"
                               : "Err(" + qelvo_vennic_types::duration_debug(-since) + ")"}});
        }
        co_await s->lock.lock();
        // Read anew because another caller may have cleared and reloaded the value between the two
        // locks; a fresh one must stay.
        auto again = s->current()->get();
        if (again && expired(again->second, buffer_time_, now)) s->reset();
        s->lock.unlock();
        co_return std::nullopt;
    }

  private:
    struct Cell {
        detail::FairRwLock permit;  // used exclusively: the one initialisation permit
        std::mutex mu;
        std::optional<std::pair<T, TimePoint>> value;
        // Returns a copy, so callers use the value without holding mu.
        std::optional<std::pair<T, TimePoint>> get() {
            std::lock_guard g(mu);
            return value;
        }
        void set(const std::pair<T, TimePoint>& v) {
            std::lock_guard g(mu);
            value = v;
        }
    };
    struct Shared {
        detail::FairRwLock lock;
        std::mutex mu;
        std::shared_ptr<Cell> cell = std::make_shared<Cell>();
        std::shared_ptr<Cell> current() {
            std::lock_guard g(mu);
            return cell;
        }
        void reset() {
            std::lock_guard g(mu);
            cell = std::make_shared<Cell>();
        }
    };
    Duration buffer_time_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace qelvo_vennic_runtime::expiring_cache
