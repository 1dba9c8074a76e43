// The threads the module starts leave the host's signals to the host's own threads.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace kestrion_sdk_common {

// Blocks the signals on the calling thread while it lives, so that the threads it starts meanwhile
// begin with them blocked (a thread inherits its creator's mask) and keep them so. The kernel hands
// a signal sent to the process to any thread that does not block it: a module thread open to them
// would run the host's handler while the host's own threads go on (an Apache prefork child ended by
// its parent destroys its memory pools from the handler, and its main thread crashed on them).
// The faults of a thread itself (a bad access, an illegal instruction) stay open, so that they
// still reach the host's fault handler.
class SignalsBlockedForNewThreads {
  public:
    SignalsBlockedForNewThreads() noexcept {
        sigset_t blocked;
        ::sigfillset(&blocked);
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigdelset(&blocked, fault);
        ::pthread_sigmask(SIG_SETMASK, &blocked, &previous_);
    }
    ~SignalsBlockedForNewThreads() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlockedForNewThreads(const SignalsBlockedForNewThreads&) = delete;
    SignalsBlockedForNewThreads& operator=(const SignalsBlockedForNewThreads&) = delete;

  private:
    sigset_t previous_;
};

}  // namespace kestrion_sdk_common
