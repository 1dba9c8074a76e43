// Channels between tasks: unbounded multi-producer, one-shot, watch, and the notify-one signal.
//
// Asio's channels are bounded and tied to one executor; these are neither. Receiving is an
// awaitable that any task on any executor may use; it throws operation_aborted when cancelled.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kestrion_sdk_common/detail/wait_list.hpp"

namespace kestrion_sdk_common {

// ---------------------------------------------------------------------------------------------
// Unbounded multi-producer, single-consumer channel. Closed for the receiver once every sender is
// gone (after the values already sent), closed for senders once the receiver is gone.
template <typename T>
class UnboundedChannel {
    // Shared by all handles and by pending operations, and guarded by `mutex`. The two wait lists
    // separate the receiver's wait for values from the senders' wait for closure.
    struct State {
        std::mutex mutex;
        std::deque<T> items;
        // Starts at 1 for the sender made by create(), whose constructor does not count itself.
        // Copies add one, while moves carry the existing count along.
        std::size_t senders = 1;
        bool receiver_closed = false;
        detail::WaitList receivers;
        detail::WaitList closed_waiters;
    };

  public:
    class Sender {
      public:
        Sender(const Sender& other) : state_(other.state_) {
            if (state_) {
                std::lock_guard lock(state_->mutex);
                ++state_->senders;
            }
        }
        Sender(Sender&&) noexcept = default;
        // Taking the argument by value serves both copy and move assignment. After the swap, the
        // parameter's destructor releases the old channel, and self-assignment leaves the count as
        // it was.
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() { release(); }

        // Queues a value; gives it back when the receiver is gone.
        std::expected<void, T> send(T value) const {
            // A moved-from sender has no state, so it may only be assigned to or destroyed. The
            // check and the push share one lock, so no value can slip into the queue after the
            // receiver has closed.
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_closed) return std::unexpected(std::move(value));
            state_->items.push_back(std::move(value));
            state_->receivers.notify_all();
            return {};
        }

        bool is_closed() const {
            std::lock_guard lock(state_->mutex);
            return state_->receiver_closed;
        }

        // Completes once the receiver is gone or closed.
        boost::asio::awaitable<void> closed() const {
            // The coroutine holds its own reference to the state, so it can go on waiting after
            // this sender object is gone.
            auto state = state_;
            for (;;) {
                {
                    std::lock_guard lock(state->mutex);
                    if (state->receiver_closed) co_return;
                }
                co_await detail::park(state->mutex, state->closed_waiters,
                                      [&] { return state->receiver_closed; });
            }
        }

        bool same_channel(const Sender& other) const { return state_ == other.state_; }

      private:
        friend class UnboundedChannel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void release() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            // Only the last sender wakes the receiver, because only the step to 0 changes what
            // receive() would answer.
            if (--state_->senders == 0) state_->receivers.notify_all();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
      public:
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                // The old channel is closed and its queued values dropped before the new state is
                // taken over, so its senders learn that nobody is listening.
                close_and_drain();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Receiver() { close_and_drain(); }

        // The next value, or nothing once the channel is closed and empty.
        boost::asio::awaitable<std::optional<T>> receive() {
            auto state = state_;
            for (;;) {
                {
                    std::lock_guard lock(state->mutex);
                    // Queued values are looked at before the sender count. With two values left
                    // and no sender, two calls return them and the third returns nothing.
                    if (!state->items.empty()) {
                        std::optional<T> value(std::move(state->items.front()));
                        // A value leaves the queue only in the step that returns it, so a receive
                        // cancelled while parked loses nothing.
                        state->items.pop_front();
                        co_return value;
                    }
                    if (state->senders == 0) co_return std::nullopt;
                }
                // The predicate repeats the two conditions that end the loop. After a wakeup they
                // are tested again under the lock, as another receive may have taken the value in
                // the meantime.
                co_await detail::park(state->mutex, state->receivers,
                                      [&] { return !state->items.empty() || state->senders == 0; });
            }
        }

        // A value if one is queued right now.
        std::optional<T> try_receive() {
            std::lock_guard lock(state_->mutex);
            if (state_->items.empty()) return std::nullopt;
            std::optional<T> value(std::move(state_->items.front()));
            state_->items.pop_front();
            return value;
        }

        // Refuses further sends; values already queued can still be received.
        void close() {
            std::lock_guard lock(state_->mutex);
            // The flag refuses later sends and completes closed(), but unlike the destructor this
            // leaves `items` alone.
            state_->receiver_closed = true;
            state_->closed_waiters.notify_all();
        }

      private:
        friend class UnboundedChannel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void close_and_drain() {
            if (!state_) return;
            // Declared outside the locked block so that it outlives the lock. A queued value may
            // even own a sender of this same channel, whose destructor locks this mutex and would
            // deadlock if it ran inside.
            std::deque<T> dropped;
            {
                std::lock_guard lock(state_->mutex);
                state_->receiver_closed = true;
                state_->closed_waiters.notify_all();
                dropped.swap(state_->items);
            }
            // Queued values are destroyed outside the lock: they may own other channels.
        }
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> create() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

template <typename T>
using UnboundedSender = typename UnboundedChannel<T>::Sender;
template <typename T>
using UnboundedReceiver = typename UnboundedChannel<T>::Receiver;

// ---------------------------------------------------------------------------------------------
// One value from one sender to one receiver.
template <typename T>
class OneshotChannel {
    // `sender_gone` means that no value will come any more, and it is set after a successful send
    // as well. A stored value therefore has to be checked before that flag.
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        bool sender_gone = false;
        bool receiver_gone = false;
        detail::WaitList receiver;
        detail::WaitList closed_waiters;
    };

  public:
    class Sender {
      public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { release(); }

        // Delivers the value and consumes the sender; gives the value back when the receiver is
        // gone.
        std::expected<void, T> send(T value) && {
            // Moving the state out makes this sender's destructor do nothing and limits a sender
            // to one send. The local is declared before the lock, so the mutex is unlocked before
            // the reference is dropped.
            auto state = std::move(state_);
            std::lock_guard lock(state->mutex);
            state->sender_gone = true;
            if (state->receiver_gone) {
                // The receiver may have called close() while a receive is still parked; this wakes
                // it so that it can return nothing.
                state->receiver.notify_all();
                return std::unexpected(std::move(value));
            }
            // The value and `sender_gone` change under one lock, so the receiver cannot see the
            // sender gone while the value is still on its way.
            state->value.emplace(std::move(value));
            state->receiver.notify_all();
            return {};
        }

        bool is_closed() const {
            std::lock_guard lock(state_->mutex);
            return state_->receiver_gone;
        }

        // Completes once the receiver is gone.
        boost::asio::awaitable<void> closed() const {
            auto state = state_;
            for (;;) {
                {
                    std::lock_guard lock(state->mutex);
                    if (state->receiver_gone) co_return;
                }
                co_await detail::park(state->mutex, state->closed_waiters,
                                      [&] { return state->receiver_gone; });
            }
        }

      private:
        friend class OneshotChannel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void release() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            // Reached with a state only if send() was never called, since send() empties `state_`.
            // The waiting receiver then gets nothing instead of waiting on.
            state_->sender_gone = true;
            state_->receiver.notify_all();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
      public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { release(); }

        // The value, or nothing when the sender went away without sending.
        boost::asio::awaitable<std::optional<T>> receive() {
            auto state = state_;
            for (;;) {
                {
                    std::lock_guard lock(state->mutex);
                    if (state->value) {
                        std::optional<T> value(std::move(state->value));
                        // Moving from an optional leaves it engaged, so without the reset a second
                        // call would return a moved-from value. After it, a further receive sees
                        // `sender_gone` and returns nothing.
                        state->value.reset();
                        co_return value;
                    }
                    if (state->sender_gone) co_return std::nullopt;
                }
                co_await detail::park(state->mutex, state->receiver, [&] {
                    return state->value.has_value() || state->sender_gone;
                });
            }
        }

        // Returns nothing both before the send and after the sender is gone, so polling cannot
        // tell the two apart.
        std::optional<T> try_receive() {
            std::lock_guard lock(state_->mutex);
            std::optional<T> value(std::move(state_->value));
            state_->value.reset();
            return value;
        }

        // A value delivered before this call stays in place and can still be received; only a
        // later send is refused.
        void close() {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            state_->closed_waiters.notify_all();
        }

      private:
        friend class OneshotChannel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void release() {
            if (!state_) return;
            // As in the unbounded channel, an undelivered value is destroyed after the mutex is
            // released, because its destructor may use other channels.
            std::optional<T> dropped;
            {
                std::lock_guard lock(state_->mutex);
                state_->receiver_gone = true;
                state_->closed_waiters.notify_all();
                dropped.swap(state_->value);
            }
        }
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> create() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

// ---------------------------------------------------------------------------------------------
// One current value, seen by any number of receivers; each receiver learns about changes made
// since it last looked.
template <typename T>
class WatchChannel {
    // `version` counts the sends, and each receiver compares it with its own `seen_`. Changes are
    // thus detected without comparing values, and sending an equal value also counts as one.
    struct State {
        std::mutex mutex;
        T value;
        std::uint64_t version = 0;
        bool sender_gone = false;
        detail::WaitList receivers;
        explicit State(T initial) : value(std::move(initial)) {}
    };

  public:
    class Receiver;
    class Sender {
      public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { release(); }

        // Overwrites the value whether or not it was seen, so slow receivers skip intermediate
        // ones. With no receiver at all, the value is still kept for later subscribers.
        void send(T value) const {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            ++state_->version;
            state_->receivers.notify_all();
        }

        // Returns a copy made under the lock, so T must be copyable and the result does not follow
        // later sends.
        T borrow() const {
            std::lock_guard lock(state_->mutex);
            return state_->value;
        }

        // A new receiver that has seen the current value.
        Receiver subscribe() const;

      private:
        friend class WatchChannel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void release() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
            state_->receivers.notify_all();
        }
        std::shared_ptr<State> state_;
    };

    // Receivers can be copied; a copy starts with the same `seen_` and from then on tracks changes
    // independently.
    class Receiver {
      public:
        // The current value (marks it as seen).
        T borrow_and_update() {
            std::lock_guard lock(state_->mutex);
            // The version and the value are read under one lock, so a send cannot fall between
            // them and be marked as seen without being returned.
            seen_ = state_->version;
            return state_->value;
        }

        // Leaves `seen_` alone, so changed() still reports a value that was only read this way.
        T borrow() const {
            std::lock_guard lock(state_->mutex);
            return state_->value;
        }

        // Waits for a value this receiver has not seen; false once the sender is gone.
        boost::asio::awaitable<bool> changed() {
            // This keeps only the shared state alive. The loop also uses `seen_` of this object,
            // so the receiver must stay in place until the awaitable has finished.
            auto state = state_;
            for (;;) {
                {
                    std::lock_guard lock(state->mutex);
                    // Checked before `sender_gone`, so a last value sent just before the sender
                    // went away is still reported once. If `seen_` is 2 and three sends raise the
                    // version to 5, one call returns true and sets `seen_` to 5; the next one
                    // waits.
                    if (state->version != seen_) {
                        seen_ = state->version;
                        co_return true;
                    }
                    if (state->sender_gone) co_return false;
                }
                co_await detail::park(state->mutex, state->receivers, [&] {
                    return state->version != seen_ || state->sender_gone;
                });
            }
        }

      private:
        friend class WatchChannel;
        Receiver(std::shared_ptr<State> state, std::uint64_t seen)
            : state_(std::move(state)), seen_(seen) {}
        std::shared_ptr<State> state_;
        std::uint64_t seen_;
    };

    static std::pair<Sender, Receiver> create(T initial) {
        auto state = std::make_shared<State>(std::move(initial));
        // Both counters start at 0, so the initial value counts as seen and changed() waits for
        // the first send.
        return {Sender(state), Receiver(state, 0)};
    }
};

// Defined out here because Receiver is still incomplete inside Sender. The version is read under
// the lock, so the first send after subscribing is reported as a change.
template <typename T>
typename WatchChannel<T>::Receiver WatchChannel<T>::Sender::subscribe() const {
    std::lock_guard lock(state_->mutex);
    return Receiver(state_, state_->version);
}

// ---------------------------------------------------------------------------------------------
// Wakes one waiting task; a notification with nobody waiting is kept (one permit) for the next
// waiter.
class Notify {
  public:
    Notify() : state_(std::make_shared<State>()) {}
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one() {
        std::lock_guard lock(state_->mutex);
        // The permit is a flag and not a counter: three calls with nobody waiting let just one
        // later notified() complete at once. All waiters are woken, but the first to get the mutex
        // clears the flag and the others park again.
        state_->permit = true;
        state_->waiters.notify_all();
    }

    // Wakes every task waiting right now; stores no permit.
    void notify_waiters() {
        std::lock_guard lock(state_->mutex);
        // Waiters compare this counter with the value they noted at their start. A task that
        // starts waiting afterwards notes the new value and is not released by this call.
        ++state_->generation;
        state_->waiters.notify_all();
    }

    boost::asio::awaitable<void> notified() {
        auto state = state_;
        std::uint64_t generation;
        {
            std::lock_guard lock(state->mutex);
            // Noted when the coroutine starts running, so a notify_waiters() between calling
            // notified() and awaiting it has no effect on it. If 4 is noted here, the next
            // notify_waiters() makes it 5 and the difference ends the wait.
            generation = state->generation;
        }
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->permit) {
                    // The permit is used up only in the step that completes, so a waiter cancelled
                    // while parked leaves it for another.
                    state->permit = false;
                    co_return;
                }
                if (state->generation != generation) co_return;
            }
            co_await detail::park(state->mutex, state->waiters,
                                  [&] { return state->permit || state->generation != generation; });
        }
    }

  private:
    // Held through a shared pointer, so tasks still waiting in notified() keep it alive after the
    // Notify object is destroyed.
    struct State {
        std::mutex mutex;
        bool permit = false;
        std::uint64_t generation = 0;
        detail::WaitList waiters;
    };
    std::shared_ptr<State> state_;
};

}  // namespace kestrion_sdk_common
