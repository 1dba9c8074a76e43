#pragma once

#include <optional>

namespace kestrion_sdk_common {

// A thread's own object kept from one use to the next (a buffer kept for its capacity). The
// thread may still want it after its thread_local destructors have run: a host's exit handler
// signs on the exiting thread once they have. From then on `get` gives nullptr and the caller
// works without it. The end is recorded in a separate, trivially destructible thread_local:
// stores a destructor makes to its own dying object may be dropped by the compiler, and a kept
// object whose storage was freed would be handed out again. `Tag` gives each use its own object.
template <class T, class Tag>
class ThreadKept {
  public:
    static T* get() noexcept {
        if (ended_) return nullptr;
        return &holder_.value;
    }

  private:
    struct Holder {
        T value{};
        ~Holder() { ended_ = true; }
    };
    static inline thread_local constinit bool ended_ = false;
    static inline thread_local Holder holder_;
};

// The thread's kept object for one use, or a fresh one of this scope once the thread's
// destructors have run (made only then: the steady path builds nothing per call).
template <class T, class Tag>
class ThreadScratch {
  public:
    ThreadScratch() : value_(kept_or_local()) {}
    ThreadScratch(const ThreadScratch&) = delete;
    ThreadScratch& operator=(const ThreadScratch&) = delete;
    T& get() noexcept { return value_; }

  private:
    T& kept_or_local() {
        if (T* kept = ThreadKept<T, Tag>::get()) return *kept;
        return local_.emplace();
    }
    std::optional<T> local_;
    T& value_;
};

}  // namespace kestrion_sdk_common
