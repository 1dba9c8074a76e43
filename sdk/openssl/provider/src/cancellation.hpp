// The host's threads are not cancelled (pthread_cancel) inside the module: a cancellation there
// would unwind through OpenSSL and the module's entry points, which let nothing unwind (the process
// aborts), and could leave a reply half read on a link that other threads share. Every entry point
// holds cancellation off while it runs; a cancellation asked for meanwhile takes effect at the
// thread's next cancellation point in the host.
#pragma once

#include <pthread.h>

namespace kestrion_openssl_provider::entry {

class CancellationHeldOff {
  public:
    CancellationHeldOff() noexcept { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
    ~CancellationHeldOff() {
        int ignored = 0;
        ::pthread_setcancelstate(previous_, &ignored);
    }
    CancellationHeldOff(const CancellationHeldOff&) = delete;
    CancellationHeldOff& operator=(const CancellationHeldOff&) = delete;

  private:
    int previous_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace kestrion_openssl_provider::entry
