// A computation run once whose result every holder receives: the first holder to ask runs it,
// the others wait for it and get a copy.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kestrion_sdk_common/async_rwlock.hpp"

namespace kestrion_sdk_common::shared_future {

// Held through std::shared_ptr; T must be copyable. A holder cancelled while it runs the
// computation leaves it to the next holder, which runs it again from the start.
template <typename T>
class SharedFuture {
  public:
    using Work = std::function<boost::asio::awaitable<T>()>;

    explicit SharedFuture(Work work) : work_(std::move(work)) {}
    // A future that already has its result.
    static std::shared_ptr<SharedFuture> ready(T value) {
        auto future = std::make_shared<SharedFuture>(Work{});
        future->result_.emplace(std::move(value));
        return future;
    }
    SharedFuture(const SharedFuture&) = delete;
    SharedFuture& operator=(const SharedFuture&) = delete;

    boost::asio::awaitable<T> get() {
        auto guard = co_await lock_.write();
        if (!result_) {
            T value = co_await work_();
            result_.emplace(std::move(value));
            work_ = nullptr;
        }
        co_return *result_;
    }
    // The result without waiting, once it is there.
    std::optional<T> try_get() {
        auto guard = lock_.try_read();
        if (!guard || !result_) return std::nullopt;
        return *result_;
    }

  private:
    AsyncRwLock lock_;
    Work work_;                 // guarded by lock_
    std::optional<T> result_;  // guarded by lock_
};

}  // namespace kestrion_sdk_common::shared_future
