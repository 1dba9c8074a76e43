// A host program that signs with one key file as fast as it can: EVP_DigestSign with SHA-256 over
// 128-byte messages (Ed25519: the message itself), from N threads, with the EVP key shared by every
// thread or read once per thread. OpenSSL configures the default library context from OPENSSL_CONF,
// as in any host, so the same run measures the module (an openssl.cnf that activates it, an HSM key
// file) or OpenSSL's default provider (a software key file).
//
//   kestrion_sign_bench KEY.pem [--threads N] [--seconds S] [--per-thread-keys]
//                       [--count N] [--latency] [--alloc-owners] [--alloc-stacks FILE]
//                       [--failover stop|drop|throttle --sim-dir DIR --max-failures N]
//
// It prints one line of name=value pairs: signatures, failures, per_second, and with --latency
// p50_us and p99_us, with --count the resident size after a tenth and after all of the signatures
// (rss_first_kb, rss_kb). Every run also prints the host's CPU time and context switches per
// signature over all of its threads (cpu_us_per_sig, csw_per_sig), counted from the warm-up's end
// (a tenth of the signatures, at most 1000) to the last signature: figures that do not depend
// on what else runs on the machine; and the heap allocations per signature over the same span
// (allocs_per_sig: every malloc, calloc, realloc and aligned allocation of every thread of the
// process, the module's included). --alloc-owners also counts, over the same span, the allocations
// with a frame of the module's shared object on their call stack (module_allocs_per_sig: the
// module's own, whether it allocates itself or through OpenSSL); the rest are the host's and
// OpenSSL's. Walking every allocation's stack is slow: the run's CPU figures then mean nothing.
// --alloc-stacks FILE does the same and writes the first 20000 of those allocations' stacks to
// FILE, one line per distinct stack: its count, then each frame as OBJECT+OFFSET (for addr2line).
// --failover steers the simulated cluster in DIR (through
// $KESTRION_HSM_SIM ctl) while the threads sign: "stop" stops HSM 0 at a quarter of the run and
// starts it again at 40 %, "drop" drops a link of HSM 0 in the middle of a reply at a quarter,
// "throttle" makes HSMs 1 and 2 answer busy from a quarter to 40 %. It then reports how long HSM 0
// took to sign again (back_ms). The exit status is 0 only when no signature failed (beyond
// --max-failures), no thread hung, and HSM 0 signed again (within 60 s).
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Counts the process's heap allocations by standing in for the C library's allocator entry points
// (the module's `operator new` ends in malloc too). Counters are spread over cache lines so that
// counting does not make threads contend.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {
struct alignas(64) AllocationCounter {
    std::atomic<long> count{0};
};
constexpr unsigned kAllocationCounters = 64;
AllocationCounter allocation_counters[kAllocationCounters];
std::atomic<unsigned> next_counter{0};
thread_local unsigned counter_slot = kAllocationCounters;

AllocationCounter module_counters[kAllocationCounters];
// The module's loaded image, and whether allocations are being attributed to it.
std::atomic<std::uintptr_t> module_begin{0};
std::atomic<std::uintptr_t> module_end{0};
std::atomic<bool> attributing{false};
thread_local bool walking = false;  // the stack walk's own allocations are not looked at

// With --alloc-stacks, the first of the module's allocations keep their call stacks, written
// out at the end grouped by stack (to find which calls allocate).
constexpr int kStackDepth = 24;
struct AllocationStack {
    void* frames[kStackDepth];
    int depth;
};
constexpr long kKeptStacks = 20000;
AllocationStack* kept_stacks = nullptr;  // set up before attributing starts
std::atomic<long> next_stack{0};

bool from_module() noexcept {
    const std::uintptr_t begin = module_begin.load(std::memory_order_relaxed);
    const std::uintptr_t end = module_end.load(std::memory_order_relaxed);
    void* frames[64];
    const int depth = backtrace(frames, 64);
    for (int i = 0; i < depth; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (address >= begin && address < end) {
            if (kept_stacks != nullptr) {
                const long at = next_stack.fetch_add(1, std::memory_order_relaxed);
                if (at < kKeptStacks) {
                    auto& kept = kept_stacks[at];
                    kept.depth = std::min(depth, kStackDepth);
                    std::memcpy(kept.frames, frames, sizeof(void*) * kept.depth);
                }
            }
            return true;
        }
    }
    return false;
}

inline void count_allocation() noexcept {
    if (counter_slot == kAllocationCounters)
        counter_slot = next_counter.fetch_add(1, std::memory_order_relaxed) % kAllocationCounters;
    allocation_counters[counter_slot].count.fetch_add(1, std::memory_order_relaxed);
    if (attributing.load(std::memory_order_relaxed) && !walking) {
        walking = true;
        if (from_module())
            module_counters[counter_slot].count.fetch_add(1, std::memory_order_relaxed);
        walking = false;
    }
}

long sum(const AllocationCounter (&counters)[kAllocationCounters]) noexcept {
    long total = 0;
    for (const auto& counter : counters) total += counter.count.load(std::memory_order_relaxed);
    return total;
}
long allocations() noexcept {
    return sum(allocation_counters);
}
long module_allocations() noexcept {
    return sum(module_counters);
}

// Finds the module's image among the loaded objects (it is loaded by the configuration).
bool find_module() {
    std::pair<std::uintptr_t, std::uintptr_t> range{0, 0};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            if (info->dlpi_name == nullptr ||
                std::strstr(info->dlpi_name, "kestrion_openssl_provider") == nullptr)
                return 0;
            auto& [lo, hi] = *static_cast<std::pair<std::uintptr_t, std::uintptr_t>*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& h = info->dlpi_phdr[i];
                if (h.p_type != PT_LOAD) continue;
                const std::uintptr_t a = info->dlpi_addr + h.p_vaddr;
                if (lo == 0 || a < lo) lo = a;
                hi = std::max<std::uintptr_t>(hi, a + h.p_memsz);
            }
            return 1;
        },
        &range);
    module_begin = range.first;
    module_end = range.second;
    return range.first != 0;
}
}  // namespace

extern "C" {
void* malloc(std::size_t size) {
    count_allocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    count_allocation();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
    count_allocation();
    return __libc_realloc(pointer, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    count_allocation();
    return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    count_allocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    count_allocation();
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) return ENOMEM;
    *out = pointer;
    return 0;
}
}

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string key_file;
    unsigned threads = 1;
    double seconds = 3;
    bool per_thread_keys = false;
    long count = 0;  // a fixed number of signatures instead of a time
    bool latency = false;
    bool alloc_owners = false;
    std::string alloc_stacks;  // file for the module's allocation stacks
    std::string failover;
    std::string sim_dir;
    long max_failures = 0;
};

[[noreturn]] void usage() {
    std::fprintf(
        stderr,
        "usage: kestrion_sign_bench KEY.pem [--threads N] [--seconds S] "
        "[--per-thread-keys] [--count N] [--latency] [--alloc-owners] [--alloc-stacks FILE] "
        "[--failover "
        "stop|drop|throttle "
        "--sim-dir DIR [--max-failures N]]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (arg == "--threads") {
            o.threads = static_cast<unsigned>(std::max(1L, std::atol(value().c_str())));
        } else if (arg == "--seconds") {
            o.seconds = std::atof(value().c_str());
        } else if (arg == "--per-thread-keys") {
            o.per_thread_keys = true;
        } else if (arg == "--count") {
            o.count = std::atol(value().c_str());
        } else if (arg == "--latency") {
            o.latency = true;
        } else if (arg == "--alloc-owners") {
            o.alloc_owners = true;
        } else if (arg == "--alloc-stacks") {
            o.alloc_owners = true;
            o.alloc_stacks = value();
        } else if (arg == "--failover") {
            o.failover = value();
        } else if (arg == "--sim-dir") {
            o.sim_dir = value();
        } else if (arg == "--max-failures") {
            o.max_failures = std::atol(value().c_str());
        } else if (!arg.empty() && arg[0] != '-' && o.key_file.empty()) {
            o.key_file = arg;
        } else {
            usage();
        }
    }
    if (o.key_file.empty() || o.seconds <= 0) usage();
    if (!o.failover.empty() &&
        (o.sim_dir.empty() ||
         (o.failover != "stop" && o.failover != "drop" && o.failover != "throttle")))
        usage();
    return o;
}

EVP_PKEY* read_key(const std::string& file) {
    BIO* bio = BIO_new_file(file.c_str(), "r");
    if (bio == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_bio_PrivateKey_ex(bio, nullptr, nullptr, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

std::mutex error_mutex;
bool error_shown = false;

// The first failure's OpenSSL errors go to standard error; later ones are only counted.
void show_first_error() {
    std::lock_guard lock(error_mutex);
    if (error_shown) {
        ERR_clear_error();
        return;
    }
    error_shown = true;
    std::fprintf(stderr, "first failed signature:\n");
    ERR_print_errors_fp(stderr);
}

struct Shared {
    const Options* options = nullptr;
    EVP_PKEY* key = nullptr;  // the shared key, or null for a key per thread
    std::atomic<bool> stop{false};
    std::atomic<long> remaining{0};  // signatures left with --count
    std::atomic<long> signatures{0};
    std::atomic<long> failures{0};
    std::atomic<unsigned> finished{0};
    std::atomic<long> rss_first_kb{-1};
    long rss_mark = 0;   // signatures after which rss_first_kb is taken
    long warm_mark = 1;  // signatures after which the process's usage is taken
    rusage warm_usage{};
    long warm_allocations = 0;
    long warm_module_allocations = 0;
    std::atomic<bool> warm{false};
};

struct ThreadResult {
    std::vector<float> latencies_us;
    bool signed_any = false;
    bool verified = false;
    bool key_read = true;
};

void sign_loop(Shared& shared, ThreadResult& result) {
    EVP_PKEY* own = nullptr;
    EVP_PKEY* key = shared.key;
    if (key == nullptr) key = own = read_key(shared.options->key_file);
    if (key == nullptr) {
        result.key_read = false;
        shared.finished.fetch_add(1);
        return;
    }
    // EdDSA hashes the message itself: no digest is named for it.
    const char* digest = EVP_PKEY_is_a(key, "ED25519") ? nullptr : "SHA2-256";
    unsigned char message[128];
    std::memset(message, 0x5a, sizeof message);
    std::vector<unsigned char> signature(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (shared.options->latency) result.latencies_us.reserve(1 << 20);
    bool first = true;
    while (!shared.stop.load(std::memory_order_relaxed)) {
        if (shared.options->count > 0 && shared.remaining.fetch_sub(1) <= 0) break;
        message[0] = static_cast<unsigned char>(message[0] + 1);  // no two messages alike
        const auto start = Clock::now();
        std::size_t length = signature.size();
        const bool ok =
            EVP_MD_CTX_reset(ctx) == 1 &&
            EVP_DigestSignInit_ex(ctx, nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
            EVP_DigestSign(ctx, signature.data(), &length, message, sizeof message) == 1;
        const auto end = Clock::now();
        if (!ok) {
            shared.failures.fetch_add(1, std::memory_order_relaxed);
            show_first_error();
            continue;
        }
        if (shared.options->latency)
            result.latencies_us.push_back(
                std::chrono::duration<float, std::micro>(end - start).count());
        const long done = shared.signatures.fetch_add(1, std::memory_order_relaxed) + 1;
        if (done == shared.rss_mark) shared.rss_first_kb = resident_kb();
        if (done == shared.warm_mark) {
            getrusage(RUSAGE_SELF, &shared.warm_usage);
            shared.warm_allocations = allocations();
            shared.warm_module_allocations = module_allocations();
            if (shared.options->alloc_owners) attributing = true;
            shared.warm.store(true);
        }
        if (first) {
            result.signed_any = true;
            // One signature per thread checked with the public key by OpenSSL's own provider,
            // so a fast wrong answer cannot pass for a fast signature.
            first = false;
            EVP_MD_CTX* verify = EVP_MD_CTX_new();
            result.verified =
                EVP_DigestVerifyInit_ex(verify, nullptr, digest, nullptr, "provider=default", key,
                                        nullptr) == 1 &&
                EVP_DigestVerify(verify, signature.data(), length, message, sizeof message) == 1;
            EVP_MD_CTX_free(verify);
            if (!result.verified) show_first_error();
        }
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(own);
    shared.finished.fetch_add(1);
}

// Straight to the simulator's control socket: a program that ran the simulator's `ctl` would fork
// this signing host for it, and every fork restarts the module in both processes.
std::string ctl(const Options& o, const std::string& command) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/control.sock", o.sim_dir.c_str());
    std::string out;
    const std::string line = command + "\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char c = 0;
        while (::read(fd, &c, 1) == 1) {
            out += c;
            if (c == '\n') break;
        }
    }
    ::close(fd);
    return out;
}

// HSM 0's signatures since the last stats_reset of it.
long hsm0_signatures(const Options& o) {
    const std::string stats = ctl(o, R"({"cmd":"stats","hsm":0})");
    const auto at = stats.find("\"signatures\":");
    return at == std::string::npos ? -1 : std::atol(stats.c_str() + at + 13);
}

// Steers the cluster during the run; returns the milliseconds HSM 0 took to sign again after its
// return (or after the dropped link), or -1 when it did not within 60 s (a bound for a hang: how
// fast it comes back is a figure of the run, not a pass mark).
long steer(const Options& o, Shared& shared, Clock::time_point begin) {
    const auto at = [&](double fraction) {
        return begin + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(o.seconds * fraction));
    };
    std::this_thread::sleep_until(at(0.25));
    if (o.failover == "stop") {
        std::fprintf(stderr, "stop_hsm 0: %s", ctl(o, R"({"cmd":"stop_hsm","hsm":0})").c_str());
        std::this_thread::sleep_until(at(0.4));
        std::fprintf(stderr, "start_hsm 0: %s", ctl(o, R"({"cmd":"start_hsm","hsm":0})").c_str());
    } else if (o.failover == "drop") {
        std::fprintf(stderr, "drop_link on HSM 0: %s",
                     ctl(o, R"({"cmd":"drop_link","hsm":0,"count":1})").c_str());
    } else {
        for (const char* command : {R"({"cmd":"throttle","hsm":1,"count":1000000})",
                                    R"({"cmd":"throttle","hsm":2,"count":1000000})"})
            std::fprintf(stderr, "%s: %s", command, ctl(o, command).c_str());
        std::this_thread::sleep_until(at(0.4));
        std::fprintf(stderr, "clear_faults: %s", ctl(o, R"({"cmd":"clear_faults"})").c_str());
    }
    ctl(o, R"({"cmd":"stats_reset","hsm":0})");
    const auto back_from = Clock::now();
    while (Clock::now() - back_from < std::chrono::seconds(60) && !shared.stop) {
        if (hsm0_signatures(o) > 0)
            return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back_from)
                .count();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// The kept stacks grouped, most frequent first.
void write_stacks(const std::string& file) {
    const long kept = std::min(next_stack.load(), kKeptStacks);
    std::map<std::vector<void*>, long> counts;
    for (long i = 0; i < kept; ++i) {
        const auto& stack = kept_stacks[i];
        // The first frames are the counting's own (backtrace, from_module, count_allocation).
        counts[std::vector<void*>(stack.frames, stack.frames + stack.depth)]++;
    }
    std::vector<std::pair<long, std::vector<void*>>> sorted;
    for (auto& [frames, count] : counts) sorted.emplace_back(count, frames);
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first > b.first; });
    FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr) return;
    std::fprintf(out, "# %ld stacks\n", kept);
    for (auto& [count, frames] : sorted) {
        std::fprintf(out, "%ld", count);
        for (void* frame : frames) {
            Dl_info info{};
            if (dladdr(frame, &info) != 0 && info.dli_fname != nullptr)
                std::fprintf(
                    out, " %s+0x%lx", info.dli_fname,
                    static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(frame) -
                                               reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
            else
                std::fprintf(out, " ?+%p", frame);
        }
        std::fprintf(out, "\n");
    }
    std::fclose(out);
}

float percentile(std::vector<float>& values, double p) {
    if (values.empty()) return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // Loads OPENSSL_CONF, and with it the module, before any thread starts.
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
        std::fprintf(stderr, "OpenSSL configuration failed\n");
        ERR_print_errors_fp(stderr);
        return 1;
    }
    if (options.alloc_owners && !find_module()) {
        std::fprintf(stderr, "--alloc-owners: the module is not loaded\n");
        return 1;
    }
    if (!options.alloc_stacks.empty()) kept_stacks = new AllocationStack[kKeptStacks];
    Shared shared;
    shared.options = &options;
    shared.remaining = options.count;
    shared.rss_mark = options.count / 10;
    shared.warm_mark = std::clamp(options.count / 10, 1L, 1000L);
    if (!options.per_thread_keys) {
        shared.key = read_key(options.key_file);
        if (shared.key == nullptr) {
            std::fprintf(stderr, "cannot read %s\n", options.key_file.c_str());
            ERR_print_errors_fp(stderr);
            return 1;
        }
    }

    std::vector<ThreadResult> results(options.threads);
    std::vector<std::thread> threads;
    const auto begin = Clock::now();
    for (unsigned i = 0; i < options.threads; ++i)
        threads.emplace_back(sign_loop, std::ref(shared), std::ref(results[i]));

    long back_ms = 0;
    if (!options.failover.empty()) back_ms = steer(options, shared, begin);
    if (options.count == 0) {
        std::this_thread::sleep_until(begin + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(options.seconds)));
        shared.stop = true;
    }
    // A thread stuck in a signature is a hang: report it instead of waiting for ever.
    const auto deadline = Clock::now() + std::chrono::seconds(30) +
                          std::chrono::seconds(options.count > 0 ? 3600 : 0);
    while (shared.finished < options.threads && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    if (shared.finished < options.threads) {
        std::printf("hung_threads=%u signatures=%ld failures=%ld\n",
                    options.threads - shared.finished, shared.signatures.load(),
                    shared.failures.load());
        std::fflush(stdout);
        std::_Exit(3);
    }
    for (auto& t : threads) t.join();
    rusage end_usage{};
    getrusage(RUSAGE_SELF, &end_usage);
    attributing = false;
    const long end_allocations = allocations();
    const long end_module_allocations = module_allocations();

    bool verified = true;
    bool keys_read = true;
    std::vector<float> latencies;
    for (auto& r : results) {
        verified = verified && (r.verified || !r.signed_any);
        keys_read = keys_read && r.key_read;
        latencies.insert(latencies.end(), r.latencies_us.begin(), r.latencies_us.end());
    }
    const long signatures = shared.signatures;
    const long failures = shared.failures;
    std::printf("threads=%u signatures=%ld failures=%ld per_second=%.0f", options.threads,
                signatures, failures, static_cast<double>(signatures) / elapsed);
    if (options.latency)
        std::printf(" p50_us=%.1f p99_us=%.1f", percentile(latencies, 0.5),
                    percentile(latencies, 0.99));
    if (options.count > 0)
        std::printf(" rss_first_kb=%ld rss_kb=%ld", shared.rss_first_kb.load(), resident_kb());
    if (!options.failover.empty()) std::printf(" back_ms=%ld", back_ms);
    if (const long counted = signatures - shared.warm_mark; shared.warm && counted > 0) {
        const auto micros = [](const timeval& t) { return t.tv_sec * 1000000.0 + t.tv_usec; };
        const rusage& w = shared.warm_usage;
        const double cpu = micros(end_usage.ru_utime) + micros(end_usage.ru_stime) -
                           micros(w.ru_utime) - micros(w.ru_stime);
        const double switches = static_cast<double>(end_usage.ru_nvcsw + end_usage.ru_nivcsw -
                                                    w.ru_nvcsw - w.ru_nivcsw);
        std::printf(" cpu_us_per_sig=%.1f csw_per_sig=%.2f allocs_per_sig=%.1f",
                    cpu / static_cast<double>(counted), switches / static_cast<double>(counted),
                    static_cast<double>(end_allocations - shared.warm_allocations) /
                        static_cast<double>(counted));
        if (options.alloc_owners)
            std::printf(
                " module_allocs_per_sig=%.1f",
                static_cast<double>(end_module_allocations - shared.warm_module_allocations) /
                    static_cast<double>(counted));
    }
    std::printf("\n");
    EVP_PKEY_free(shared.key);
    if (kept_stacks != nullptr) write_stacks(options.alloc_stacks);

    if (!keys_read) std::fprintf(stderr, "a thread could not read %s\n", options.key_file.c_str());
    if (!verified) std::fprintf(stderr, "a signature did not verify\n");
    if (back_ms < 0) std::fprintf(stderr, "HSM 0 did not sign again within 60 s\n");
    const long allowed = options.failover.empty() ? 0 : options.max_failures;
    const bool ok = keys_read && verified && failures <= allowed && signatures > 0 && back_ms >= 0;
    return ok ? 0 : 1;
}
