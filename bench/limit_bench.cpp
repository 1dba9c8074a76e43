// What the least possible exchange with an HSM costs the host on this machine: per request, a
// request record sealed twice (the end-to-end channel inside the link's TLS, AES-256-GCM), one
// send on a loopback TCP socket, one blocking read of the reply, and the reply's two records
// opened. Nothing else: no OpenSSL signature call, no session, no HSM work (a child process echoes
// each frame back). It is the floor that the module's cost per signature is measured against.
//
//   kestrion_limit_bench [--threads N] [--count N] [--bytes B] [--handoff]
//
// Each thread has its own socket and reads its own reply (one sleep per request in the socket's
// read). --handoff puts one reader thread on each socket that opens the replies and wakes the
// caller waiting for it, as a link shared by several callers must: one more wake-up per request.
// Prints one line: requests, cpu_us_per_sig, csw_per_sig (CPU and context switches of this
// process per request after a tenth of the requests, as kestrion_sign_bench counts them).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kTag = 16;
constexpr std::size_t kNonce = 12;

struct Options {
    unsigned threads = 1;
    long count = 100000;
    std::size_t bytes = 184;  // a signing request's frame: 56-byte header and a 128-byte body
    bool handoff = false;
};

bool send_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool read_all(int fd, unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// The echoing peer: one thread per connection sends back each frame as it comes.
[[noreturn]] void echo(int listener, unsigned connections, std::size_t frame) {
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < connections; ++i) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) std::_Exit(1);
        threads.emplace_back([fd, frame] {
            std::vector<unsigned char> buffer(frame);
            while (read_all(fd, buffer.data(), frame) && send_all(fd, buffer.data(), frame)) {
            }
            ::close(fd);
        });
    }
    for (auto& thread : threads) thread.join();
    std::_Exit(0);
}

// One AES-256-GCM record layer: seal and open in place with a counter nonce, as a TLS record
// layer does. The echoed record comes back unchanged, so it opens with the nonce it was sealed
// with and its tag is checked.
class Records {
  public:
    Records() {
        seal_ = EVP_CIPHER_CTX_new();
        open_ = EVP_CIPHER_CTX_new();
        cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        std::array<unsigned char, 32> key{};
        key.fill(0x42);
        EVP_EncryptInit_ex2(seal_, cipher_, key.data(), nullptr, nullptr);
        EVP_DecryptInit_ex2(open_, cipher_, key.data(), nullptr, nullptr);
    }
    ~Records() {
        EVP_CIPHER_CTX_free(seal_);
        EVP_CIPHER_CTX_free(open_);
        EVP_CIPHER_free(cipher_);
    }
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;

    // Seals data[0, size) into data[0, size + kTag).
    bool seal(unsigned char* data, std::size_t size, std::uint64_t sequence) {
        const auto nonce = nonce_of(sequence);
        int length = 0;
        int tail = 0;
        return EVP_EncryptInit_ex2(seal_, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
               EVP_EncryptUpdate(seal_, data, &length, data, static_cast<int>(size)) == 1 &&
               EVP_EncryptFinal_ex(seal_, data + length, &tail) == 1 &&
               EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_GCM_GET_TAG, kTag, data + size) == 1;
    }
    // Opens data[0, size + kTag) sealed with `sequence` into data[0, size).
    bool open(unsigned char* data, std::size_t size, std::uint64_t sequence) {
        const auto nonce = nonce_of(sequence);
        int length = 0;
        int tail = 0;
        return EVP_DecryptInit_ex2(open_, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
               EVP_DecryptUpdate(open_, data, &length, data, static_cast<int>(size)) == 1 &&
               EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_GCM_SET_TAG, kTag, data + size) == 1 &&
               EVP_DecryptFinal_ex(open_, data + length, &tail) == 1;
    }

  private:
    static std::array<unsigned char, kNonce> nonce_of(std::uint64_t sequence) {
        std::array<unsigned char, kNonce> nonce{};
        std::memcpy(nonce.data() + 4, &sequence, sizeof sequence);
        return nonce;
    }
    EVP_CIPHER_CTX* seal_ = nullptr;
    EVP_CIPHER_CTX* open_ = nullptr;
    EVP_CIPHER* cipher_ = nullptr;
};

struct Shared {
    const Options* options = nullptr;
    std::atomic<long> remaining{0};
    std::atomic<long> done{0};
    std::atomic<long> failures{0};
    long warm_mark = 1;
    rusage warm_usage{};
    std::atomic<bool> warm{false};
};

void count_done(Shared& shared) {
    if (shared.done.fetch_add(1, std::memory_order_relaxed) + 1 == shared.warm_mark) {
        getrusage(RUSAGE_SELF, &shared.warm_usage);
        shared.warm.store(true);
    }
}

// A reply handed from the socket's reader to the caller waiting for it.
struct Slot {
    std::atomic<int> state{0};  // 0 waiting, 1 arrived, 2 failed
};

void caller(Shared& shared, int fd) {
    const std::size_t body = shared.options->bytes;
    const std::size_t frame = body + 2 * kTag;
    std::vector<unsigned char> buffer(frame);
    Records inner;
    Records outer;
    std::uint64_t sequence = 0;
    Slot slot;
    std::thread reader;
    if (shared.options->handoff) {
        // The reader opens the records and wakes the caller, which sleeps until then.
        reader = std::thread([&] {
            std::vector<unsigned char> in(frame);
            std::uint64_t seen = 0;
            while (read_all(fd, in.data(), frame)) {
                const bool ok =
                    outer.open(in.data(), body + kTag, seen) && inner.open(in.data(), body, seen);
                ++seen;
                slot.state.store(ok ? 1 : 2, std::memory_order_release);
                slot.state.notify_one();
            }
            slot.state.store(2, std::memory_order_release);
            slot.state.notify_one();
        });
    }
    while (shared.remaining.fetch_sub(1, std::memory_order_relaxed) > 0) {
        std::memset(buffer.data(), static_cast<int>(sequence), body);
        bool ok = inner.seal(buffer.data(), body, sequence) &&
                  outer.seal(buffer.data(), body + kTag, sequence) &&
                  send_all(fd, buffer.data(), frame);
        if (ok && shared.options->handoff) {
            slot.state.wait(0, std::memory_order_acquire);
            ok = slot.state.exchange(0, std::memory_order_acq_rel) == 1;
        } else if (ok) {
            ok = read_all(fd, buffer.data(), frame) &&
                 outer.open(buffer.data(), body + kTag, sequence) &&
                 inner.open(buffer.data(), body, sequence);
        }
        ++sequence;
        if (!ok) {
            shared.failures.fetch_add(1);
            break;
        }
        count_done(shared);
    }
    ::shutdown(fd, SHUT_RDWR);
    if (reader.joinable()) reader.join();
    ::close(fd);
}

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--threads" && has_value) {
            options.threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--count" && has_value) {
            options.count = std::max(10L, std::atol(argv[++i]));
        } else if (arg == "--bytes" && has_value) {
            options.bytes = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--handoff") {
            options.handoff = true;
        } else {
            std::fprintf(stderr, "usage: %s [--threads N] [--count N] [--bytes B] [--handoff]\n",
                         argv[0]);
            return 2;
        }
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the kernel picks
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, static_cast<int>(options.threads)) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    const pid_t peer = ::fork();
    if (peer < 0) return 1;
    if (peer == 0) echo(listener, options.threads, options.bytes + 2 * kTag);
    ::close(listener);

    std::vector<int> sockets;
    for (unsigned i = 0; i < options.threads; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            std::perror("connect");
            ::kill(peer, SIGKILL);
            return 1;
        }
        sockets.push_back(fd);
    }
    Shared shared;
    shared.options = &options;
    shared.remaining = options.count;
    shared.warm_mark = std::max(1L, options.count / 10);
    std::vector<std::thread> threads;
    for (const int fd : sockets) threads.emplace_back([&shared, fd] { caller(shared, fd); });
    for (auto& thread : threads) thread.join();
    rusage end{};
    getrusage(RUSAGE_SELF, &end);
    int status = 0;
    ::waitpid(peer, &status, 0);

    const long done = shared.done.load();
    const long counted = done - shared.warm_mark;
    std::printf("requests=%ld failures=%ld", done, shared.failures.load());
    if (shared.warm && counted > 0) {
        const rusage& w = shared.warm_usage;
        const double cpu = seconds_of(end.ru_utime) + seconds_of(end.ru_stime) -
                           seconds_of(w.ru_utime) - seconds_of(w.ru_stime);
        const long switches = end.ru_nvcsw + end.ru_nivcsw - w.ru_nvcsw - w.ru_nivcsw;
        std::printf(" cpu_us_per_sig=%.1f csw_per_sig=%.2f", cpu * 1e6 / counted,
                    static_cast<double>(switches) / counted);
    }
    std::printf("\n");
    return shared.failures.load() == 0 && done == options.count ? 0 : 1;
}
