#include "kestrion_sdk_common/exit_stop.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <new>
#include <thread>
#include <vector>

namespace kestrion_sdk_common::exit_stop {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<Stoppable*> enrolled;  // guarded by mutex
    std::atomic<std::uint32_t> running{0};
    std::atomic<bool> exiting{false};
};

void fork_child() noexcept;

// Never destroyed: the exit runs while static objects are being destroyed, and threads of the
// module may end after it.
Registry& registry() {
    static Registry* created = [] {
        auto* made = new Registry();
        ::pthread_atfork(nullptr, nullptr, fork_child);
        return made;
    }();
    return *created;
}

// Only the forking thread exists in a child: none of the parent's threads runs there, and the lock
// may have been held by one of them. The parent's links stay enrolled (each leaves the child's
// sockets alone) until their owners drop them.
void fork_child() noexcept {
    Registry& r = registry();
    new (&r.mutex) std::mutex();
    r.running.store(0);
}

// At the library's load, so that its fork handler runs before those registered later (the
// module's own, which starts threads in the child and counts them).
[[maybe_unused]] const bool registered_at_load = (registry(), true);

}  // namespace

bool exiting() noexcept {
    return registry().exiting.load(std::memory_order_acquire);
}

void enroll(Stoppable& stoppable) noexcept {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    try {
        r.enrolled.push_back(&stoppable);
    } catch (...) {
    }
    if (r.exiting.load(std::memory_order_acquire)) stoppable.stop_for_exit();
}

void withdraw(Stoppable& stoppable) noexcept {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.enrolled, &stoppable);
}

void thread_starting() noexcept {
    registry().running.fetch_add(1);
}

void thread_ended() noexcept {
    Registry& r = registry();
    r.running.fetch_sub(1);
    wake_all(r.running);
}

bool begin() noexcept {
    Registry& r = registry();
    if (r.exiting.exchange(true)) return false;
    // A thread starting or dropping a link holds this only for a moment; the exiting thread may be
    // one of them, interrupted there.
    if (!lock_within(r.mutex, Clock::now() + thread_time_limit)) return true;
    for (Stoppable* stoppable : r.enrolled) stoppable->stop_for_exit();
    r.mutex.unlock();
    return true;
}

bool wait_for_threads(Clock::time_point deadline) noexcept {
    Registry& r = registry();
    for (;;) {
        const std::uint32_t seen = r.running.load();
        if (seen == 0) return true;
        if (Clock::now() >= deadline) return false;
        wait_while(r.running, seen, deadline);
    }
}

bool lock_within(std::mutex& mutex, Clock::time_point deadline) noexcept {
    for (;;) {
        if (mutex.try_lock()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void wait_while(std::atomic<std::uint32_t>& word, std::uint32_t seen,
                Clock::time_point deadline) noexcept {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec relative{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen,
              &relative, nullptr, 0);
}

void wake_all(std::atomic<std::uint32_t>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
              nullptr, nullptr, 0);
}

}  // namespace kestrion_sdk_common::exit_stop
