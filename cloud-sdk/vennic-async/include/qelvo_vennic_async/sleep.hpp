#pragma once
// The client's pluggable timer and clock. The client never reads the clock or starts a timer
// directly, so tests can put their own in.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "qelvo_vennic_types/debug.hpp"

namespace qelvo_vennic_async {

using qelvo_vennic_types::Duration;

/// One sleep, owned by whoever awaits it; its deadline is fixed when it is made.
using Sleep = boost::asio::awaitable<void>;

class AsyncSleep {
  public:
    virtual ~AsyncSleep() = default;
    virtual Sleep sleep(Duration d) const = 0;
    virtual std::string debug() const = 0;
};

class SharedAsyncSleep {
  public:
    explicit SharedAsyncSleep(std::shared_ptr<const AsyncSleep> inner) : inner_(std::move(inner)) {}
    Sleep sleep(Duration d) const { return inner_->sleep(d); }
    const AsyncSleep& get() const { return *inner_; }
    std::string debug() const { return "SharedAsyncSleep(" + inner_->debug() + ")"; }
    friend bool operator==(const SharedAsyncSleep& a, const SharedAsyncSleep& b) {
        return a.inner_ == b.inner_;
    }

  private:
    std::shared_ptr<const AsyncSleep> inner_;
};

/// The runtime's timer.
class RuntimeSleep final : public AsyncSleep {
  public:
    Sleep sleep(Duration d) const override;
    std::string debug() const override { return "RuntimeSleep"; }
};

SharedAsyncSleep default_async_sleep();

class TimeSource {
  public:
    virtual ~TimeSource() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
    virtual std::string debug() const = 0;
};

class SharedTimeSource {
  public:
    explicit SharedTimeSource(std::shared_ptr<const TimeSource> inner) : inner_(std::move(inner)) {}
    /// The system clock.
    SharedTimeSource();
    std::chrono::system_clock::time_point now() const { return inner_->now(); }
    std::string debug() const { return "SharedTimeSource(" + inner_->debug() + ")"; }

  private:
    std::shared_ptr<const TimeSource> inner_;
};

class SystemTimeSource final : public TimeSource {
  public:
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::now();
    }
    std::string debug() const override { return "SystemTimeSource"; }
};

class TimedOutError final : public qelvo_vennic_types::DynError {
  public:
    std::string display() const override { return "timed out"; }
    std::string debug() const override { return "TimedOutError"; }
};

}  // namespace qelvo_vennic_async
