// Entropy from the operating system, fork detection and VM snapshot detection.
#include <errno.h>
#include <fcntl.h>
#include <immintrin.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qelvo_lc/rand.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

namespace {

// Negative, so it cannot equal a descriptor returned by open; fill_with_entropy compares against
// it to choose between getrandom and read.
constexpr int kHaveGetrandom = -3;

// Holds either an open /dev/urandom descriptor or kHaveGetrandom. init_once sets it under
// rand_once, so CRYPTO_init_sysrand must run before it is read; the initial 0 would otherwise be
// taken for standard input.
int urandom_fd = 0;
// True only when the first probe already got a byte; it lets wait_for_entropy return without
// another system call.
bool getrandom_ready = false;
CRYPTO_once_t rand_once = QELVO_LC_ONCE_INIT;
CRYPTO_once_t wait_for_entropy_once = QELVO_LC_ONCE_INIT;

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::abort();
}

ssize_t getrandom_retry_eintr(void* buf, std::size_t len, unsigned flags) {
    ssize_t r;
    do {
        r = getrandom(buf, len, flags);
    } while (r == -1 && errno == EINTR);
    return r;
}

// Probes with one non-blocking byte: success means getrandom works and is seeded, EAGAIN means it
// exists but is not seeded yet, ENOSYS means the kernel lacks it and /dev/urandom is opened
// instead. Other results abort.
void init_once() {
    uint8_t dummy;
    const ssize_t r = getrandom_retry_eintr(&dummy, 1, GRND_NONBLOCK);
    if (r == 1) {
        getrandom_ready = true;
        urandom_fd = kHaveGetrandom;
        return;
    }
    if (r == -1 && errno == EAGAIN) {
        urandom_fd = kHaveGetrandom;
        return;
    }
    if (r == -1 && errno == ENOSYS) {
        int fd;
        do {
            fd = open("/dev/urandom", O_RDONLY);
        } while (fd == -1 && errno == EINTR);
        if (fd < 0) fail("failed to open /dev/urandom");
        const int flags = fcntl(fd, F_GETFD);
        if (flags == -1) {
            if (errno != ENOSYS) fail("failed to get flags from urandom fd");
        } else if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) {
            fail("failed to set FD_CLOEXEC on urandom fd");
        }
        urandom_fd = fd;
        return;
    }
    fail("getrandom");
}

// Sleeps *ns nanoseconds, then multiplies it by ten. nanosleep rejects a nanosecond field of
// 1000000000 or more, hence the cap: from 10 the sleeps run 10, 100 and so on to 100000000, then
// stay at 999999999.
void sleep_backoff(long* ns) {
    timespec ts{0, *ns};
    nanosleep(&ts, nullptr);
    *ns *= 10;
    if (*ns > 999999999) *ns = 999999999;
}

// Runs once, after init_once, for blocking callers. It probes again because the pool may have been
// seeded since, and prints the notice only if it really has to wait.
void wait_for_entropy() {
    if (urandom_fd != kHaveGetrandom || getrandom_ready) return;
    uint8_t dummy;
    ssize_t r = getrandom_retry_eintr(&dummy, 1, GRND_NONBLOCK);
    if (r == 1) return;
    if (r != -1 || errno != EAGAIN) fail("getrandom");
    const char* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (path == nullptr) path = "<unknown>";
    std::fprintf(stderr,
                 "%s: getrandom indicates that the entropy pool has not been initialized. Rather "
                 "than continue with poor entropy, this process will block until entropy is "
                 "available.\n",
                 path);
    long backoff = 10;
    // EINTR is retried without being counted; the tenth other failure aborts, after nine sleeps of
    // about 1.1 seconds in total.
    for (int attempt = 0;;) {
        r = getrandom(&dummy, 1, 0);
        if (r == 1) return;
        if (r == -1 && errno == EINTR) continue;
        if (++attempt >= 10) fail("getrandom");
        sleep_backoff(&backoff);
    }
}

// Returns 1 once all len bytes are written and 0 on failure, when out may be partly filled. Short
// reads advance out and reset the failure count, so the limit of ten applies to failures in a row.
int fill_with_entropy(uint8_t* out, std::size_t len, bool block) {
    if (len == 0) return 1;
    CRYPTO_init_sysrand();
    if (block) CRYPTO_once(&wait_for_entropy_once, wait_for_entropy);
    // Clears an old EAGAIN: a read that returns 0 does not set errno, and
    // CRYPTO_sysrand_if_available would take the stale value for an unseeded pool.
    errno = 0;
    int attempts = 0;
    long backoff = 10;
    while (len > 0) {
        ssize_t r;
        if (urandom_fd == kHaveGetrandom)
            r = getrandom(out, len, block ? 0 : GRND_NONBLOCK);
        else
            r = read(urandom_fd, out, len);
        if (r > 0) {
            out += r;
            len -= static_cast<std::size_t>(r);
            attempts = 0;
            backoff = 10;
            continue;
        }
        if (r == 0) return 0;
        if (errno == EINTR) continue;
        // A non-blocking caller gets the failure at once, with errno still telling EAGAIN from a
        // real error.
        if (!block && urandom_fd == kHaveGetrandom) return 0;
        if (++attempts >= 10) return 0;
        sleep_backoff(&backoff);
    }
    return 1;
}

// Fork detection: a page the kernel wipes in every child.
CRYPTO_once_t fork_detect_once = QELVO_LC_ONCE_INIT;
CRYPTO_STATIC_MUTEX g_fork_detect_lock;
volatile char* g_fork_detect_addr = nullptr;
// Starts at 1 once detection works, because 0 is what callers get when it does not.
uint64_t g_fork_generation = 0;

void init_fork_detect() {
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    void* addr = mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr == MAP_FAILED) return;
    // A kernel that accepts unknown advice cannot be trusted to honour MADV_WIPEONFORK.
    if (madvise(addr, static_cast<std::size_t>(page), -1) == 0 ||
        madvise(addr, static_cast<std::size_t>(page), MADV_WIPEONFORK) != 0) {
        munmap(addr, static_cast<std::size_t>(page));
        return;
    }
    *static_cast<volatile char*>(addr) = 1;
    g_fork_detect_addr = static_cast<volatile char*>(addr);
    g_fork_generation = 1;
}

// Snapshot detection through the VM generation counter device.
CRYPTO_once_t snapsafe_once = QELVO_LC_ONCE_INIT;
int snapsafety_state = 0;  // 0 set-up failed, 1 supported, 2 not supported
const volatile uint32_t* sgc_addr = nullptr;

// A missing device counts as "not supported", which is a normal answer. A device that is present
// but cannot be opened or mapped leaves state 0, reported as a failure.
void init_snapsafe() {
    struct stat st;
    if (stat(CRYPTO_get_sysgenid_path(), &st) != 0) {
        snapsafety_state = 2;
        return;
    }
    snapsafety_state = 0;
    const int fd = open(CRYPTO_get_sysgenid_path(), O_RDONLY);
    if (fd < 0) return;
    void* addr = mmap(nullptr, sizeof(uint32_t), PROT_READ, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor, so later generation reads need no system call.
    close(fd);
    if (addr == MAP_FAILED) return;
    sgc_addr = static_cast<const volatile uint32_t*>(addr);
    snapsafety_state = 1;
}

// The target attribute enables the instruction for this function alone; the CPU must support
// RDRAND before it is called.
__attribute__((target("rdrnd"))) int rdrand64(uint64_t* out) {
    unsigned long long v;
    if (!_rdrand64_step(&v)) return 0;
    // Some parts return all zeros or all ones with the carry set when broken.
    if (v == 0 || v == ~0ULL) return 0;
    *out = v;
    return 1;
}

}  // namespace

void CRYPTO_init_sysrand() {
    CRYPTO_once(&rand_once, init_once);
}

void CRYPTO_sysrand(uint8_t* out, std::size_t len) {
    if (!fill_with_entropy(out, len, true)) fail("entropy fill failed");
}

void CRYPTO_sysrand_for_seed(uint8_t* out, std::size_t len) {
    CRYPTO_sysrand(out, len);
}

// Never waits for the pool. Returns 0 with out zeroed if it is not seeded yet, and aborts on other
// errors.
int CRYPTO_sysrand_if_available(uint8_t* out, std::size_t len) {
    if (fill_with_entropy(out, len, false)) return 1;
    if (errno == EAGAIN) {
        std::memset(out, 0, len);
        return 0;
    }
    fail("opportunistic entropy fill failed");
}

// Takes whole 8-byte words only. On a 0 return buf may already hold some words, so the caller must
// not use it.
int CRYPTO_rdrand_multiple8_buf(uint8_t* buf, std::size_t len) {
    if (len % 8 != 0) return 0;
    for (std::size_t i = 0; i < len; i += 8) {
        uint64_t v;
        if (!rdrand64(&v)) return 0;
        std::memcpy(buf + i, &v, 8);
    }
    return 1;
}

// The page is wiped in a child while g_fork_generation is inherited, so a parent at 1 leads to a
// child that finds the flag 0 and moves to 2. Returns 0 if the page could not be set up.
uint64_t CRYPTO_get_fork_generation() {
    CRYPTO_once(&fork_detect_once, init_fork_detect);
    volatile char* const flag = g_fork_detect_addr;
    if (flag == nullptr) return 0;
    CRYPTO_STATIC_MUTEX_lock_read(&g_fork_detect_lock);
    uint64_t current = g_fork_generation;
    if (*flag) {
        CRYPTO_STATIC_MUTEX_unlock_read(&g_fork_detect_lock);
        return current;
    }
    CRYPTO_STATIC_MUTEX_unlock_read(&g_fork_detect_lock);
    CRYPTO_STATIC_MUTEX_lock_write(&g_fork_detect_lock);
    // Read and tested again under the write lock: if two threads both saw 0, the first sets the
    // flag and moves 1 to 2, and the second finds the flag set and returns 2 without counting
    // again.
    current = g_fork_generation;
    if (*flag == 0) {
        // The kernel wiped the page: this is a child that has not noticed yet.
        *flag = 1;
        ++current;
        if (current == 0) current = 1;
        g_fork_generation = current;
    }
    CRYPTO_STATIC_MUTEX_unlock_write(&g_fork_detect_lock);
    return current;
}

// Returns 1 with the live counter, 1 with 0 where there is no device, and 0 when set-up failed.
int CRYPTO_get_snapsafe_generation(uint32_t* out_generation) {
    CRYPTO_once(&snapsafe_once, init_snapsafe);
    if (snapsafety_state == 1) {
        *out_generation = *sgc_addr;
        return 1;
    }
    *out_generation = 0;
    return snapsafety_state == 2 ? 1 : 0;
}

const char* CRYPTO_get_sysgenid_path() {
    return "/dev/sysgenid";
}

}  // namespace qelvo_lc
