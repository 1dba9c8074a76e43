/*
 * Computes the capped exponential delay between attempts and writes the log lines for retry
 * outcomes.
 */
#include <kestrion_utils/retry.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include <limits>

namespace kestrion_utils::retry {

namespace {
constexpr std::string_view log_target = "kestrion_utils::retry";
using kestrion_sdk_common::logging::Level;
}  // namespace

// Returns base times two to the power of attempt, but no more than maximum. With a base of 100 ms,
// attempt 3 gives 800 ms, or 500 ms if that is the maximum.
std::chrono::nanoseconds exponential_duration_generator(std::uint32_t attempt,
                                                        std::chrono::nanoseconds base,
                                                        std::chrono::nanoseconds maximum) noexcept {
    // Shifting a 32-bit value by 32 or more is undefined, so the factor saturates from attempt 32
    // on. Attempt 31 still yields 2147483648.
    const std::uint32_t factor =
        attempt >= 32 ? std::numeric_limits<std::uint32_t>::max() : std::uint32_t{1} << attempt;
    std::chrono::nanoseconds::rep product = 0;
    // A product too large for the 64-bit count becomes the maximum: 3 s at attempt 32 would need
    // about 1.29e19 ns.
    if (__builtin_mul_overflow(base.count(), static_cast<std::int64_t>(factor), &product)) {
        return maximum;
    }
    return std::min(std::chrono::nanoseconds(product), maximum);
}

namespace detail {

bool warn_enabled() noexcept {
    return kestrion_sdk_common::logging::level_enabled(Level::Warn);
}
bool error_enabled() noexcept {
    return kestrion_sdk_common::logging::level_enabled(Level::Error);
}

void log_non_retryable(std::string_view error, std::string_view name) noexcept {
    KLOG_ERROR("Received non-retryable error: {}. For Operation {}. Not going to retry.", error,
               name);
}

void log_going_to_retry(std::string_view error, std::string_view name, std::uint32_t attempt,
                        std::uint32_t retries) noexcept {
    KLOG_WARN("Receive error: {}. For Operation {}. Going to retry. Attempts {}/{}", error, name,
              attempt, retries);
}

void log_retries_exhausted(std::string_view name, std::uint32_t retries,
                           std::string_view error) noexcept {
    KLOG_ERROR("Operation {} failed after {} retries with error: {}", name, retries, error);
}

}  // namespace detail

}  // namespace kestrion_utils::retry
