#pragma once
// The lazy identity cache: the last identity of each resolver, reloaded shortly before it
// expires, each load bounded by a time limit.

#include <functional>
#include <optional>

#include "qelvo_vennic_runtime_api/components.hpp"

namespace qelvo_vennic_runtime::client::identity::cache::lazy {

using qelvo_vennic_runtime_api::client::SharedIdentityCache;
using qelvo_vennic_types::Duration;

/// A resolver that took longer than the load time limit.
class TimedOutError final : public qelvo_vennic_types::DynError {
  public:
    explicit TimedOutError(Duration timeout) : timeout_(timeout) {}
    std::string display() const override {
        return "identity resolver timed out after " + qelvo_vennic_types::duration_debug(timeout_);
    }
    std::string debug() const override {
        return "TimedOutError(" + qelvo_vennic_types::duration_debug(timeout_) + ")";
    }

  private:
    Duration timeout_;
};

class LazyCacheBuilder {
  public:
    LazyCacheBuilder& load_timeout(Duration d) {
        load_timeout_ = d;
        return *this;
    }
    LazyCacheBuilder& buffer_time(Duration d) {
        buffer_time_ = d;
        return *this;
    }
    LazyCacheBuilder& buffer_time_jitter_fraction(std::function<double()> f) {
        jitter_ = std::move(f);
        return *this;
    }
    LazyCacheBuilder& default_expiration(Duration d) {
        default_expiration_ = d;
        return *this;
    }
    /// Panics "default_expiration must be at least 15 minutes" below 900 s.
    SharedIdentityCache build() const;

  private:
    std::optional<Duration> load_timeout_, buffer_time_, default_expiration_;
    std::function<double()> jitter_;
};

}  // namespace qelvo_vennic_runtime::client::identity::cache::lazy
