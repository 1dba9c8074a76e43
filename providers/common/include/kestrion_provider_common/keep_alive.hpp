// The keep-alive worker of a connected HSM connection: one keep-alive per period, counting the
// failures since the last success; at the limit it reports unhealthy, raises the reconnect
// signal once, fails the requests waiting on the connection, and ends.
#pragma once

#include <kestrion_core/kestrion_inner_error.hpp>
#include <kestrion_sdk_common/channel.hpp>
#include <kestrion_sdk_common/future_extensions.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace kestrion_provider_common::keep_alive {

class KeepAliveError final : public kestrion_core::KestrionInnerError {
  public:
    explicit KeepAliveError(std::shared_ptr<const kestrion_core::KestrionInnerError> inner)
        : inner_(std::move(inner)) {}
    const kestrion_core::KestrionInnerError* source() const noexcept { return inner_.get(); }
    std::string message() const override {
        return "Internal error occurred. Error: " + (inner_ ? inner_->message() : std::string());
    }
    std::string debug() const override {
        return "KeepAliveError(" + (inner_ ? inner_->debug() : std::string()) + ")";
    }
    bool error_cause() const override { return inner_ ? inner_->error_cause() : true; }
    bool retryable() const override { return inner_ ? inner_->retryable() : true; }

  private:
    std::shared_ptr<const kestrion_core::KestrionInnerError> inner_;
};

// What the worker needs of a connection.
class KeepAliveSender {
  public:
    virtual ~KeepAliveSender() = default;
    // One keep-alive attempt on every link of the connection.
    virtual boost::asio::awaitable<std::expected<void, KeepAliveError>> send_keepalive() = 0;
    virtual std::string get_sender_id() const = 0;
    // Fails every request still waiting on the connection's links.
    virtual void mark_disconnected() = 0;
};

class KeepAliveMetrics {
  public:
    void increment_keepalive_retry_count() noexcept { count_.fetch_add(1); }
    std::uint64_t keepalive_retry_count() const noexcept { return count_.load(); }
    void update_keepalive_metrics() noexcept { count_.store(0); }

  private:
    std::atomic<std::uint64_t> count_{0};
};

class KeepAliveWorker {
  public:
    // Starts the worker task at once; the first keep-alive goes out immediately.
    KeepAliveWorker(std::chrono::nanoseconds period, std::weak_ptr<KeepAliveSender> sender,
                    std::shared_ptr<kestrion_sdk_common::Notify> reconnect_signal,
                    std::uint64_t max_attempts);
    KeepAliveWorker(KeepAliveWorker&&) noexcept = default;
    KeepAliveWorker& operator=(KeepAliveWorker&&) noexcept = default;

    bool is_healthy() const noexcept { return healthy_->load(); }
    std::uint64_t failure_count() const noexcept { return metrics_->keepalive_retry_count(); }

  private:
    std::shared_ptr<KeepAliveMetrics> metrics_;
    std::shared_ptr<std::atomic<bool>> healthy_;
    kestrion_sdk_common::future_extensions::AbortOnDropHandle task_;
};

}  // namespace kestrion_provider_common::keep_alive
