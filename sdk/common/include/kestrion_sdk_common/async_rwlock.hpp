// A fair asynchronous reader-writer lock: waiters are served in arrival order, so a waiting
// writer holds back readers that come after it, and consecutive readers share the lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "kestrion_sdk_common/detail/wait_list.hpp"

namespace kestrion_sdk_common {

// The state is shared by the lock object, its guards and the waiting coroutines, so guards and
// waiters may outlive the AsyncRwLock itself. A queued waiter does not compete for the lock:
// grant() books it in the waiter's name, and the waiter collects it after waking.
class AsyncRwLock {
    struct Ticket {
        std::uint64_t id;
        bool write;
    };
    struct State {
        std::mutex mutex;
        // While `writer` is true, `readers` is 0. Both already include grants that their waiters
        // have not collected yet.
        std::size_t readers = 0;
        bool writer = false;
        std::deque<Ticket> queue;
        // Ids of tickets that have left the queue and hold the lock, but whose coroutine has not
        // yet picked it up.
        std::unordered_set<std::uint64_t> granted;
        std::uint64_t next_ticket = 0;
        detail::WaitList waiters;

        // Hands the lock to the front of the queue for as long as it fits. Called under `mutex`.
        void grant() {
            bool any = false;
            // With R1, R2, W3, R4 queued and the lock free, R1 and R2 are granted, `readers`
            // becomes 2 and W3 stops the loop, so R4 stays behind it. Once both readers release,
            // W3 is granted alone.
            while (!queue.empty()) {
                const Ticket& front = queue.front();
                if (front.write) {
                    if (readers != 0 || writer) break;
                    writer = true;
                } else {
                    if (writer) break;
                    ++readers;
                }
                granted.insert(front.id);
                queue.pop_front();
                any = true;
                if (writer) break;
            }
            // The wait list is common to all tickets, so everyone is woken and each looks for its
            // own id in `granted`.
            if (any) waiters.notify_all();
        }

        // Called under `mutex`, once for each hold, with the mode it was granted in; a wrong mode
        // would corrupt the counts.
        void release(bool write) {
            if (write) {
                writer = false;
            } else {
                --readers;
            }
            grant();
        }
    };

    // Owns a place in the queue until the lock is handed over; gives the place (or the lock, if
    // it was granted meanwhile) back when the waiting coroutine is cancelled or destroyed.
    struct PendingTicket {
        std::shared_ptr<State> state;
        std::uint64_t id;
        bool write;
        bool taken = false;
        ~PendingTicket() {
            if (taken) return;
            std::lock_guard lock(state->mutex);
            // An id found here was granted but never collected, so the lock is already booked and
            // must be released, or it would stay held with no guard to free it.
            if (state->granted.erase(id) != 0) {
                state->release(write);
                return;
            }
            for (auto it = state->queue.begin(); it != state->queue.end(); ++it) {
                if (it->id == id) {
                    state->queue.erase(it);
                    break;
                }
            }
            // Removing a ticket can unblock those behind it: if a reader holds the lock and a
            // waiting writer is cancelled, the readers queued after that writer can now join.
            state->grant();
        }
    };

  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)), write_(other.write_) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                state_ = std::move(other.state_);
                write_ = other.write_;
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        void unlock() {
            // A moved-from or already unlocked guard has no state, which makes a repeated unlock
            // harmless.
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->release(write_);
            state_.reset();
        }

      private:
        friend class AsyncRwLock;
        Guard(std::shared_ptr<State> state, bool write) : state_(std::move(state)), write_(write) {}
        std::shared_ptr<State> state_;
        bool write_;
    };
    using ReadGuard = Guard;
    using WriteGuard = Guard;

    AsyncRwLock() : state_(std::make_shared<State>()) {}
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    boost::asio::awaitable<Guard> read() { return acquire(state_, false); }
    boost::asio::awaitable<Guard> write() { return acquire(state_, true); }

    std::optional<Guard> try_read() { return try_acquire(false); }
    std::optional<Guard> try_write() { return try_acquire(true); }

  private:
    std::optional<Guard> try_acquire(bool write) {
        std::lock_guard lock(state_->mutex);
        // A nonempty queue refuses even a reader that would fit, so that trying cannot overtake a
        // waiting writer.
        if (!state_->queue.empty() || state_->writer || (write && state_->readers != 0)) {
            return std::nullopt;
        }
        if (write) {
            state_->writer = true;
        } else {
            ++state_->readers;
        }
        return Guard(state_, write);
    }

    // The state is taken by value so that the coroutine frame keeps it alive. An awaitable starts
    // running when it is awaited, so the place in the queue dates from then and not from the call
    // to read() or write().
    static boost::asio::awaitable<Guard> acquire(std::shared_ptr<State> state, bool write) {
        std::uint64_t id;
        {
            std::lock_guard lock(state->mutex);
            bool free_now =
                state->queue.empty() && !state->writer && (!write || state->readers == 0);
            if (free_now) {
                if (write) {
                    state->writer = true;
                } else {
                    ++state->readers;
                }
                co_return Guard(state, write);
            }
            id = state->next_ticket++;
            state->queue.push_back(Ticket{id, write});
        }
        // From here on, leaving the coroutine in whatever way gives the ticket back unless `taken`
        // is set.
        PendingTicket ticket{state, id, write};
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->granted.erase(id) != 0) {
                    ticket.taken = true;
                    co_return Guard(state, write);
                }
            }
            // The mutex is released before suspending, since the coroutine may resume on another
            // thread. The predicate only looks; the id is removed at the top of the loop.
            co_await detail::park(state->mutex, state->waiters,
                                  [&] { return state->granted.contains(id); });
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace kestrion_sdk_common
