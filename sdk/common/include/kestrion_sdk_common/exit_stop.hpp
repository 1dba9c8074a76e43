// The module's end when the host process exits. A host may call exit() from a signal handler at
// whatever point its thread was (an Apache prefork child ended by its parent): inside setuid, where
// the C library holds its list of thread stacks that a join needs, or inside a call of the module
// that holds the module's own locks. The exit therefore joins no thread and waits for no lock
// without a time limit: the module's threads are asked to end, awaited on a word of the module's
// own for a short while, and nothing they may still use is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace kestrion_sdk_common::exit_stop {

using Clock = std::chrono::steady_clock;

// How long the exit waits for the module's threads, and then for the logger to write what is
// queued.
inline constexpr std::chrono::milliseconds thread_time_limit{1500};
inline constexpr std::chrono::milliseconds logger_time_limit{1000};

// Whether the host process has begun to exit: no thread of the module is started from then on.
bool exiting() noexcept;

// Something whose threads end when asked, without being waited for (a link to an HSM). Asked at
// most once, from the exiting thread; it must take no lock without a time limit.
class Stoppable {
  public:
    virtual void stop_for_exit() noexcept = 0;

  protected:
    ~Stoppable() = default;
};

// A stoppable enrolled after the exit began is stopped at once.
void enroll(Stoppable& stoppable) noexcept;
void withdraw(Stoppable& stoppable) noexcept;

// The module's threads, counted by whoever starts one, before it starts (so the exit never misses a
// thread still starting); one that could not be started, and one that has finished its work, are
// counted off.
void thread_starting() noexcept;
void thread_ended() noexcept;

// Marks the exit, asks every enrolled stoppable to end, and leaves the rest to the caller (the
// runtime stops its workers itself). Once per process; false when the exit had begun already.
bool begin() noexcept;

// Waits until no counted thread runs, or until `deadline`; true when none runs.
bool wait_for_threads(Clock::time_point deadline) noexcept;

// Takes `mutex` unless it stays held until `deadline`.
bool lock_within(std::mutex& mutex, Clock::time_point deadline) noexcept;

// Sleeps while `word` holds `seen`, at most until `deadline` (or a wake-up).
void wait_while(std::atomic<std::uint32_t>& word, std::uint32_t seen,
                Clock::time_point deadline) noexcept;
void wake_all(std::atomic<std::uint32_t>& word) noexcept;

}  // namespace kestrion_sdk_common::exit_stop
