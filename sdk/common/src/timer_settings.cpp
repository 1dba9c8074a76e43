/*
 * Keeps one process-wide set of timer settings behind a mutex; callers receive a copy, so later
 * changes do not alter what they hold.
 */
#include "kestrion_sdk_common/timer_settings.hpp"

#include <mutex>

namespace kestrion_sdk_common {

namespace {
std::mutex settings_mutex;
TimerSettings settings_in_force;
}  // namespace

TimerSettings timer_settings() noexcept {
    std::lock_guard lock(settings_mutex);
    return settings_in_force;
}

void set_timer_settings(const TimerSettings& settings) noexcept {
    std::lock_guard lock(settings_mutex);
    settings_in_force = settings;
}

}  // namespace kestrion_sdk_common
