/*
 * Keeps the process id in one anonymous page set up on first use; a zero there sends the next call
 * to getpid(), whose answer is stored for later calls.
 */
#include <kestrion_secret_alloc/process.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace kestrion_secret_alloc {
namespace {

// 0 in a child until its first call stores the child's id.
std::atomic<pid_t>* wiped_on_fork() noexcept {
    static std::atomic<pid_t>* const slot = []() -> std::atomic<pid_t>* {
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page <= 0) return nullptr;
        const auto size = static_cast<std::size_t>(page);
        void* memory =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return nullptr;
        // A kernel without this advice refuses it. A child would then read its parent's id from
        // the page, so the page is given up.
        if (::madvise(memory, size, MADV_WIPEONFORK) != 0) {
            ::munmap(memory, size);
            return nullptr;
        }
        return new (memory) std::atomic<pid_t>(0);
    }();
    return slot;
}

}  // namespace

std::uint32_t current_process_id() noexcept {
    std::atomic<pid_t>* slot = wiped_on_fork();
    if (slot == nullptr) return static_cast<std::uint32_t>(::getpid());
    pid_t pid = slot->load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        // Threads racing here store the same id, so relaxed order is enough.
        slot->store(pid, std::memory_order_relaxed);
    }
    return static_cast<std::uint32_t>(pid);
}

}  // namespace kestrion_secret_alloc
