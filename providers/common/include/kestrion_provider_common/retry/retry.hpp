// The pause before the next attempt of a failed HSM request, or none when no retry is left.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrion_provider_common::retry {

class Retry {
  public:
    virtual ~Retry() = default;
    // `attempt` counts retries from 1.
    virtual std::optional<std::chrono::nanoseconds> calculate_duration(
        std::uint8_t attempt) const = 0;
    virtual std::unique_ptr<Retry> boxed_clone() const = 0;
    virtual std::string debug() const = 0;
};

namespace standard {

// A uniform draw in [0, 1).
using UnitRandom = std::function<double()>;

// 53 random bits of the thread's generator (seeded from the operating system), times 2^-53.
double thread_unit_random();

// Exponential backoff with full jitter: j × 2^attempt seconds, capped.
class StandardRetry final : public Retry {
  public:
    StandardRetry(std::chrono::nanoseconds max_retry_duration, std::size_t max_retry_count,
                  UnitRandom random = thread_unit_random)
        : max_retry_duration_(max_retry_duration),
          max_retry_count_(max_retry_count),
          random_(std::move(random)) {}

    std::optional<std::chrono::nanoseconds> calculate_duration(std::uint8_t attempt) const override;
    std::unique_ptr<Retry> boxed_clone() const override {
        return std::make_unique<StandardRetry>(max_retry_duration_, max_retry_count_, random_);
    }
    // StandardRetry { max_retry_duration: 20s, max_retry_count: 2 }
    std::string debug() const override;

  private:
    std::chrono::nanoseconds max_retry_duration_;
    std::size_t max_retry_count_;
    UnitRandom random_;
};

}  // namespace standard
}  // namespace kestrion_provider_common::retry
