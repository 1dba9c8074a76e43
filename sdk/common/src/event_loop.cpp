#include "kestrion_sdk_common/event_loop.hpp"

#include <linux/futex.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <kestrion_core/kestrion_inner_error.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "kestrion_sdk_common/exit_stop.hpp"
#include "kestrion_sdk_common/logging.hpp"
#include "kestrion_sdk_common/signal_mask.hpp"
#include "kestrion_sdk_common/thread_kept.hpp"

namespace kestrion_sdk_common::event_loop {

namespace {

constexpr std::string_view log_target = "kestrion_sdk_common::event_loop";

thread_local bool t_worker = false;
thread_local bool t_in_block_on = false;
thread_local bool t_in_direct_call = false;
thread_local boost::asio::io_context* t_current = nullptr;

// What a thread keeps from one blocking call to the next: its work queue, and Asio's per-thread
// cache of recycled handler and coroutine-frame memory, which the call's coroutines use while they
// run here (Asio only keeps one on its own threads).
struct CallerThread : boost::asio::detail::thread_context {
    using Stack = thread_call_stack;
    boost::asio::detail::thread_info_base info;
    std::optional<Stack::context> entered;
    std::shared_ptr<detail::CallerLoop> loop;
};
// What a thread holds between and during its calls; none once the thread's destructors have run
// (a host's exit handler on the exiting thread): a blocking call then fails as without a runtime.
struct ThreadState {
    std::shared_ptr<RuntimeLiveness> liveness;
    CallerThread caller;
};
ThreadState* thread_state() noexcept {
    return ThreadKept<ThreadState, ThreadState>::get();
}

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
              nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
}

unsigned available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

class Runtime {
  public:
    // A concurrency hint of 1 keeps the context's locking but makes work posted from a worker
    // run on that worker after its current handler (or on a worker that is free anyway) instead
    // of waking an idle one: one signature otherwise crossed threads about 20 times, each a
    // futex wake and a context switch. Work from host threads still wakes an idle worker, so
    // callers on many threads keep every worker busy.
    Runtime()
        : context_(1),
          work_(boost::asio::make_work_guard(context_)),
          liveness_(std::make_shared<RuntimeLiveness>()) {
        blocking_strands_.reserve(kBlockingStrands);
        for (std::size_t i = 0; i < kBlockingStrands; ++i)
            blocking_strands_.emplace_back(boost::asio::make_strand(context_.get_executor()));
    }

    // Throws std::system_error when a thread cannot be started.
    void start(unsigned threads) {
        threads_.reserve(threads);
        const SignalsBlockedForNewThreads host_signals_stay_with_the_host;
        for (unsigned i = 0; i < threads; ++i) {
            exit_stop::thread_starting();
            try {
                threads_.emplace_back([this] { worker(); });
            } catch (...) {
                exit_stop::thread_ended();
                throw;
            }
        }
    }

    // The host process exits: the workers end after their current handler, unwaited for here.
    void stop() {
        work_.reset();
        context_.stop();
    }

    // Cancels everything: the destruction of the context destroys every task still waiting.
    ~Runtime() {
        work_.reset();
        context_.stop();
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
        liveness_->mark_gone();
    }

    boost::asio::io_context& context() { return context_; }
    const std::shared_ptr<RuntimeLiveness>& liveness() const { return liveness_; }

    // The strand of the calling thread's blocking calls. A thread's calls follow one another, so
    // they can share one strand; making a strand per call cost an allocation and two turns of the
    // strand service's process-wide lock, for which every signing thread contended.
    const boost::asio::any_io_executor& blocking_strand() {
        static std::atomic<std::size_t> next_thread{0};
        thread_local const std::size_t thread_index = next_thread.fetch_add(1);
        return blocking_strands_[thread_index % kBlockingStrands];
    }

  private:
    // Beyond this many threads making blocking calls at once, some share a strand: their
    // handlers then take turns, which is all a strand promises.
    static constexpr std::size_t kBlockingStrands = 64;

    void worker() {
        ::pthread_setname_np(::pthread_self(), "Kestrion Worker");
        logging::mark_module_thread();
        logging::current_thread_number();
        t_worker = true;
        t_current = &context_;
        if (ThreadState* state = thread_state()) state->liveness = liveness_;
        KLOG_DEBUG("Kestrion worker thread started");
        while (!context_.stopped()) {
            try {
                context_.run();
            } catch (const std::exception& e) {
                KLOG_ERROR("Task failed on a worker thread: {}", e.what());
            } catch (...) {
                KLOG_ERROR("Task failed on a worker thread with an unknown error");
            }
        }
        KLOG_DEBUG("Kestrion worker thread stopped");
        t_current = nullptr;
        if (ThreadState* state = thread_state()) state->liveness = nullptr;
        t_worker = false;
        // OpenSSL's state of this thread goes now rather than when the thread has gone: the host's
        // exit waits only for the count below, and OpenSSL's own clean-up may follow at once.
        OPENSSL_thread_stop();
        exit_stop::thread_ended();
    }

    // Declared first: destroyed last, after the threads have been joined.
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::shared_ptr<RuntimeLiveness> liveness_;
    std::vector<boost::asio::any_io_executor> blocking_strands_;  // each a strand
    std::vector<std::thread> threads_;
};

// Writer-preferring, so that teardown is not starved by a stream of blocking calls.
pthread_rwlock_t runtime_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
// Never destroyed: a runtime stopped by the host's exit is left to the process's end, since its
// workers are not joined then.
std::unique_ptr<Runtime>& runtime_slot = *new std::unique_ptr<Runtime>;  // guarded by runtime_lock
// Set once the host's exit has stopped the runtime: nothing uses or destroys it from then on.
std::atomic<bool> stopped_for_exit{false};

}  // namespace

std::string message(RuntimeError) {
    return "Async Runtime is not initialized";
}
std::string debug(RuntimeError) {
    return "NotInitialized";
}

std::expected<void, std::error_code> initialize_runtime() {
    ::pthread_rwlock_wrlock(&runtime_lock);
    if (runtime_slot) {
        ::pthread_rwlock_unlock(&runtime_lock);
        KLOG_INFO("Async runtime is already initialized");
        return {};
    }
    if (stopped_for_exit.load() || exit_stop::exiting()) {
        ::pthread_rwlock_unlock(&runtime_lock);
        return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    std::error_code error;
    try {
        auto runtime = std::make_unique<Runtime>();
        runtime->start(available_processors());
        runtime_slot = std::move(runtime);
    } catch (const std::system_error& e) {
        error = e.code();
    } catch (const std::bad_alloc&) {
        error = std::make_error_code(std::errc::not_enough_memory);
    }
    ::pthread_rwlock_unlock(&runtime_lock);
    if (error) return std::unexpected(error);
    return {};
}

void finalize_runtime() noexcept {
    ::pthread_rwlock_wrlock(&runtime_lock);
    if (stopped_for_exit.load()) {
        ::pthread_rwlock_unlock(&runtime_lock);
        return;
    }
    std::unique_ptr<Runtime> runtime = std::move(runtime_slot);
    // Destroyed under the lock: a blocking call that starts now must find the slot empty and
    // the old runtime gone.
    runtime.reset();
    ::pthread_rwlock_unlock(&runtime_lock);
}

void stop_for_exit() noexcept {
    // A thread inside a blocking call holds the lock shared, so no writer can come meanwhile: the
    // exiting thread may be one, interrupted in its wait (taking the lock there would never end).
    const bool held_here = t_in_block_on || t_in_direct_call;
    if (!held_here) {
        timespec deadline{};
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        const auto limit =
            std::chrono::duration_cast<std::chrono::nanoseconds>(exit_stop::thread_time_limit)
                .count();
        deadline.tv_sec += static_cast<time_t>(limit / 1'000'000'000);
        deadline.tv_nsec += static_cast<long>(limit % 1'000'000'000);
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1'000'000'000;
        }
        // Another thread's call that outlasts the limit keeps the runtime running to the end.
        if (::pthread_rwlock_clockwrlock(&runtime_lock, CLOCK_MONOTONIC, &deadline) != 0) return;
    }
    if (runtime_slot && !stopped_for_exit.exchange(true)) runtime_slot->stop();
    stopped_for_exit.store(true);
    if (!held_here) ::pthread_rwlock_unlock(&runtime_lock);
}

std::optional<boost::asio::any_io_executor> current_executor() noexcept {
    if (t_current == nullptr) return std::nullopt;
    return boost::asio::any_io_executor(t_current->get_executor());
}

bool on_runtime_thread() noexcept {
    return t_worker;
}

std::shared_ptr<RuntimeLiveness> current_liveness() noexcept {
    ThreadState* state = thread_state();
    return state != nullptr ? state->liveness : nullptr;
}

namespace detail {

void CallerLoop::post(CallerTask task) {
    std::unique_lock lock(mutex_);
    if (!attached_) {
        const boost::asio::any_io_executor* fallback = fallback_;
        std::shared_ptr<RuntimeLiveness> liveness = liveness_;
        lock.unlock();
        // After the runtime's end nothing is left to run the work: it is dropped, as the
        // runtime's own end drops what still waits in it.
        if (liveness) {
            liveness->run_if_alive([&] { boost::asio::post(*fallback, std::move(task)); });
        }
        return;
    }
    queue_.push_back(std::move(task));
    const bool wake = sleeping_;
    if (wake) {
        sleeping_ = false;
        wake_.fetch_add(1, std::memory_order_relaxed);
    }
    lock.unlock();
    if (wake) futex_wake(wake_);
}

void CallerLoop::run_until(const bool& done) {
    while (!done) {
        {
            std::unique_lock lock(mutex_);
            while (queue_.empty()) {
                sleeping_ = true;
                const std::uint32_t seen = wake_.load(std::memory_order_relaxed);
                lock.unlock();
                futex_wait(wake_, seen);
                lock.lock();
            }
            sleeping_ = false;
            std::swap(queue_, running_);
        }
        for (CallerTask& task : running_) {
            try {
                task();
            } catch (const std::exception& e) {
                KLOG_ERROR("Task failed on a calling thread: {}", e.what());
            } catch (...) {
                KLOG_ERROR("Task failed on a calling thread with an unknown error");
            }
        }
        running_.clear();
    }
}

void CallerLoop::attach(const boost::asio::any_io_executor& fallback,
                        std::shared_ptr<RuntimeLiveness> liveness) {
    std::lock_guard lock(mutex_);
    fallback_ = &fallback;
    liveness_ = std::move(liveness);
    attached_ = true;
}

void CallerLoop::detach() {
    std::vector<CallerTask> left;
    const boost::asio::any_io_executor* fallback = nullptr;
    {
        std::lock_guard lock(mutex_);
        attached_ = false;
        if (queue_.empty()) return;
        left.swap(queue_);
        fallback = fallback_;
    }
    // The call still holds the runtime: its strand is there.
    for (CallerTask& task : left) boost::asio::post(*fallback, std::move(task));
}

BlockingScope::BlockingScope() {
    if (t_worker || t_in_block_on || t_in_direct_call) {
        KLOG_ERROR("Nested blocking call on a thread that already runs asynchronous work");
        throw kestrion_core::KestrionPanic(
            "block_on called from a runtime thread or inside another block_on");
    }
    ::pthread_rwlock_rdlock(&runtime_lock);
    // Stopped by the exit, the runtime would never complete the call.
    if (!runtime_slot || stopped_for_exit.load()) {
        ::pthread_rwlock_unlock(&runtime_lock);
        KLOG_ERROR("Tried to block but the asynchronous Runtime was not initialized");
        return;
    }
    ThreadState* state = thread_state();
    if (state == nullptr) {
        ::pthread_rwlock_unlock(&runtime_lock);
        KLOG_ERROR("Tried to block on a thread whose thread-local state has ended");
        return;
    }
    CallerThread& caller = state->caller;
    t_in_block_on = true;
    t_current = &runtime_slot->context();
    state->liveness = runtime_slot->liveness();
    // The loop of the last call is reused unless something of that call still holds it.
    if (!caller.loop || caller.loop.use_count() != 1) {
        caller.loop = std::make_shared<CallerLoop>();
    }
    // Work that comes after the call ends runs on a strand (its thread's): a coroutine on the
    // bare multi-threaded context could be resumed by a completion on another thread while the
    // thread that started the operation is still inside its initiation (a parallel group then
    // reads its freed operation list).
    caller.loop->attach(runtime_slot->blocking_strand(), runtime_slot->liveness());
    loop_ = caller.loop;
    executor_.emplace(CallerExecutor(loop_, &runtime_slot->context()));
    caller.entered.emplace(&caller, caller.info);
    // The call's own OpenSSL work (the links' TLS) now runs on this thread: what it leaves in the
    // thread's error queue is dropped at the end, and what the host had queued stays.
    ERR_set_mark();
}

BlockingScope::~BlockingScope() {
    if (!executor_) return;
    ERR_pop_to_mark();
    ThreadState& state = *thread_state();
    state.caller.entered.reset();
    loop_->detach();
    executor_.reset();
    loop_.reset();
    t_current = nullptr;
    state.liveness.reset();
    t_in_block_on = false;
    ::pthread_rwlock_unlock(&runtime_lock);
}

}  // namespace detail

DirectCall::DirectCall() {
    if (t_worker || t_in_block_on || t_in_direct_call) return;
    ::pthread_rwlock_rdlock(&runtime_lock);
    if (!runtime_slot || stopped_for_exit.load()) {
        ::pthread_rwlock_unlock(&runtime_lock);
        return;
    }
    held_ = true;
    t_in_direct_call = true;
    ERR_set_mark();
}

DirectCall::~DirectCall() {
    if (!held_) return;
    ERR_pop_to_mark();
    t_in_direct_call = false;
    ::pthread_rwlock_unlock(&runtime_lock);
}

}  // namespace kestrion_sdk_common::event_loop
