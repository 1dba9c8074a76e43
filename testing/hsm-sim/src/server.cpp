// The network side of the simulated cluster: one listener per HSM, one outer TLS link per
// accepted connection, the end-to-end TLS server of each link, fault injection and the
// control socket. Each link lives on one of a few link threads, which reads its socket and runs
// both TLS layers over memory buffers; its cryptographic commands quicker than a hand-off run
// there too, and the longer ones while its caller sends one request at a time; all other
// commands run on the worker pool (a thread per core), whose thread then seals and writes the
// reply itself under the link's lock. The replies ready at one time leave in one write.
#include "server.hpp"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "files.hpp"
#include "hsm.hpp"
#include "hsm_crypto.hpp"
#include "key_files.hpp"
#include "key_state.hpp"
#include "pki.hpp"
#include "secret_keys.hpp"
#include "wire.hpp"

namespace kestrion_hsm_sim {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace wire;

namespace {

constexpr std::uint32_t rc_e2e_cert_auth_failed = 0x134;
constexpr const char* inner_ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM";

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct LibCtxFree {
    void operator()(OSSL_LIB_CTX* c) const { OSSL_LIB_CTX_free(c); }
};
struct ProviderUnload {
    void operator()(OSSL_PROVIDER* p) const { OSSL_PROVIDER_unload(p); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Free> parse_cert(OSSL_LIB_CTX* libctx, const std::string& pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509* x = X509_new_ex(libctx, nullptr);
    if (!PEM_read_bio_X509(bio.get(), &x, nullptr, nullptr)) {
        X509_free(x);
        return nullptr;
    }
    return std::unique_ptr<X509, X509Free>(x);
}

std::unique_ptr<EVP_PKEY, PkeyFree> parse_key(OSSL_LIB_CTX* libctx, const std::string& pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return std::unique_ptr<EVP_PKEY, PkeyFree>(
        PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, nullptr, nullptr, libctx, nullptr));
}

// The cores this process may run on (its affinity mask, which a container or taskset narrows).
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string random_secret(OSSL_LIB_CTX* libctx, std::size_t n) {
    static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::string out;
    while (out.size() < n) {
        std::uint8_t b[32];
        RAND_bytes_ex(libctx, b, sizeof b, 0);
        for (std::uint8_t v : b)
            if (v < 4 * 57 && out.size() < n) out.push_back(alphabet[v % 57]);
    }
    return out;
}

// What the control socket asked for. Counted faults apply to the next matching replies (or,
// for "fail", to the next matching requests) of one HSM.
struct Fault {
    std::string kind;  // fail, delay, reorder, duplicate, drop, silent
    std::uint32_t remaining = 1;
    std::optional<int> opcode;
    std::optional<int> msg_type;
    std::uint32_t code = 0;
    bool outer = true;  // fail: in the outer header rather than inside the end-to-end reply
    Bytes data;         // fail, inner layer: the reply's data (a scripted answer)
    std::uint32_t delay_ms = 0;
    // "shared": one count for all the HSMs it was set on; the first matching replies anywhere
    // take it, wherever the client sends.
    std::shared_ptr<std::atomic<std::uint32_t>> shared_remaining;
};

class Cluster;
class Link;

// A thread of its own for a share of the links: a link's reads, both TLS layers, its quick
// commands and its writes all run there, one after another, so that a request crosses no
// thread. The context is made for one thread, so work it posts to itself wakes no other.
struct LinkThread {
    std::atomic<int> links{0};
    asio::io_context ioc{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        ioc.get_executor()};
    std::thread thread;
};

// The threads that run the commands links hand off. A command goes straight to a thread that
// waits for one, which wakes that thread alone; when none waits, it joins a queue the threads
// empty before they wait again. (A shared I/O context woke a thread through one condition and
// one lock for all of them, several system calls per command.)
class Workers {
  public:
    using Job = std::move_only_function<void()>;

    void start(unsigned n) {
        for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
    }

    ~Workers() { stop(); }

    // Every thread ends once its command is done; commands queued or posted later are dropped.
    void stop() {
        std::deque<Job> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (Waiter* w : idle_) w->wake.notify_one();
        }
        for (auto& t : threads_) t.join();
        threads_.clear();
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
    }

    void post(Job job) {
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        if (idle_.empty()) {
            queue_.push_back(std::move(job));
            return;
        }
        // The thread that waited last: its cache is the warmest.
        Waiter* w = idle_.back();
        idle_.pop_back();
        w->job = std::move(job);
        lock.unlock();
        w->wake.notify_one();
    }

  private:
    struct Waiter {
        std::condition_variable wake;
        Job job;
    };

    void work() {
        Waiter self;
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            Job job;
            if (!queue_.empty()) {
                job = std::move(queue_.front());
                queue_.pop_front();
            } else {
                idle_.push_back(&self);
                self.wake.wait(lock, [&] { return self.job || stopping_; });
                if (!self.job) {
                    std::erase(idle_, &self);
                    break;
                }
                job = std::move(self.job);
                self.job = nullptr;
            }
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::deque<Job> queue_;
    std::vector<Waiter*> idle_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

struct Node {
    std::unique_ptr<Hsm> hsm;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    std::mutex mutex;
    std::shared_ptr<tcp::acceptor> acceptor;
    bool running = false;
    std::list<std::weak_ptr<Link>> links;
    std::vector<Fault> faults;
    // Replies held by a "reorder" fault until the group is complete.
    std::vector<std::pair<std::weak_ptr<Link>, Frame>> held;
    std::size_t hold_target = 0;

    std::atomic<std::size_t> fault_count{0};

    std::optional<Fault> take_fault(std::string_view kind, int msg_type, int opcode) {
        if (fault_count.load(std::memory_order_relaxed) == 0) return std::nullopt;
        std::lock_guard lock(mutex);
        for (auto it = faults.begin(); it != faults.end();) {
            if (it->kind != kind || (it->msg_type && *it->msg_type != msg_type) ||
                (it->opcode && *it->opcode != opcode)) {
                ++it;
                continue;
            }
            if (it->shared_remaining) {
                auto& left = *it->shared_remaining;
                std::uint32_t n = left.load();
                while (n != 0 && !left.compare_exchange_weak(n, n - 1)) {
                }
                if (n != 0) return *it;
                // Used up on another HSM.
                it = faults.erase(it);
                fault_count = faults.size();
                continue;
            }
            Fault f = *it;
            if (--it->remaining == 0) faults.erase(it);
            fault_count = faults.size();
            return f;
        }
        return std::nullopt;
    }

    std::vector<std::shared_ptr<Link>> live_links() {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<Link>> out;
        for (auto it = links.begin(); it != links.end();) {
            if (auto l = it->lock()) {
                out.push_back(std::move(l));
                ++it;
            } else {
                it = links.erase(it);
            }
        }
        return out;
    }
};

// Message 108: the outcome of a persistent-key mitigation, sent on the server's own account.
Frame mitigation_answer(std::uint64_t key_handle, std::uint32_t status) {
    Frame f;
    f.header.set_msg_type(msg::mitigation_reply);
    f.header.set_status(status);
    f.payload.resize(8);
    put_le64(f.payload.data(), key_handle);
    f.header.set_in_len(8);
    f.header.set_out_len(8);
    stamp_weights(f.header);
    return f;
}

// Recorded payloads travel through the control socket in hex.
std::string to_hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : bytes) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

const char* link_name(int link_kind) {
    return link_kind == 1 ? "management" : link_kind == 0 ? "cryptographic" : "none";
}

// A recorded key-cache message for the control socket: the raw payload in hex, and the record's
// fields read as the server reads them (little-endian) when the payload has the record's size.
json key_cache_json(std::uint32_t hsm, const KeyCacheRecord& r) {
    json out{{"hsm", hsm},
             {"msg_type", r.msg_type},
             {"opcode", r.opcode},
             {"link", link_name(r.link_kind)},
             {"payload", to_hex(r.payload)}};
    if (r.payload.size() == 152) {
        json table = json::array();
        json nodes = json::array();
        for (std::size_t i = 0; i < 32; ++i) {
            auto entry = static_cast<std::int32_t>(get_le32(&r.payload[16 + 4 * i]));
            table.push_back(entry);
            if (entry == static_cast<std::int32_t>(i)) nodes.push_back(entry);
        }
        out["key_handle"] = get_le64(r.payload.data());
        out["node_table"] = table;
        out["nodes"] = nodes;
        out["cache_operation"] = r.payload[144];
    }
    return out;
}

// Lets go of a mutex for a scope and takes it back at its end.
class Unlocked {
  public:
    explicit Unlocked(std::mutex& m) : m_(m) { m_.unlock(); }
    ~Unlocked() { m_.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

  private:
    std::mutex& m_;
};

Frame status_reply(const Frame& request, std::uint32_t status) {
    Frame f;
    f.header = request.header;
    f.header.set_status(status);
    f.header.set_in_len(0);
    f.header.set_out_len(0);
    stamp_weights(f.header);
    return f;
}

class Link : public std::enable_shared_from_this<Link> {
  public:
    Link(Workers& pool, LinkThread& thread, Node& node, SSL_CTX* inner_ctx, tcp::socket socket,
         SSL_CTX* outer_ctx)
        : pool_(pool),
          thread_(thread),
          node_(node),
          inner_ctx_(inner_ctx),
          socket_(std::move(socket)),
          fd_(socket_.native_handle()),
          in_(in_buffer_size),
          raw_(raw_buffer_size) {
        // The outer TLS runs over memory buffers: the link reads the socket itself, as much as
        // is there in one call, and writes every reply that is ready in one call.
        outer_.reset(SSL_new(outer_ctx));
        if (!outer_) return;
        orbio_ = BIO_new(BIO_s_mem());
        owbio_ = BIO_new(BIO_s_mem());
        SSL_set_bio(outer_.get(), orbio_, owbio_);
        SSL_set_accept_state(outer_.get());
    }

    void start() {
        asio::post(executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->socket_.non_blocking(true, ec);
            if (ec || !self->outer_) return self->close_now();
            self->read_more();
        });
    }

    // Thread-safe: closes the connection (used by stop_hsm and after drop faults).
    void close() {
        asio::post(executor(), [self = shared_from_this()] { self->close_now(); });
    }

    // Thread-safe: sends a frame, through the reply faults when `faulty`.
    void send(Frame f, bool faulty) {
        asio::post(executor(), [self = shared_from_this(), f = std::move(f), faulty]() mutable {
            std::lock_guard lock(self->mu_);
            self->send_now(std::move(f), faulty);
        });
    }

    bool is_management() const { return link_flag_.load() == 1; }
    // An end-to-end initialisation told the link's kind (management or cryptographic).
    bool has_session() const { return link_flag_.load() >= 0; }

  private:
    asio::io_context::executor_type executor() { return thread_.ioc.get_executor(); }

    // One socket read takes whatever the peer sent (a client batches the frames it queued into
    // one write); a read shorter than the buffer leaves the socket empty, so the next one waits.
    void read_more() {
        socket_.async_read_some(asio::buffer(raw_), [self = shared_from_this()](
                                                        boost::system::error_code ec,
                                                        std::size_t n) { self->on_read(ec, n); });
    }

    void on_read(boost::system::error_code ec, std::size_t n) {
        if (ec) return close_now();
        std::unique_lock lock(mu_);
        if (closed_) return;
        BIO_write(orbio_, raw_.data(), static_cast<int>(n));
        // SSL_get_error reads the thread's error queue: what a command left there must not
        // pass for a TLS failure.
        ERR_clear_error();
        if (!outer_ready_) {
            int r = SSL_do_handshake(outer_.get());
            if (r != 1 && SSL_get_error(outer_.get(), r) != SSL_ERROR_WANT_READ) {
                // The alert still goes out, so that the peer learns why.
                ERR_clear_error();
                closing_ = true;
                return pump();
            }
            outer_ready_ = r == 1;
            if (!outer_ready_) {
                pump();
                if (closed_) return;
                lock.unlock();
                return read_more();
            }
        }
        // Every reply made while this read is handled leaves in one write at the end, with
        // those the pool finishes meanwhile.
        {
            std::lock_guard done_lock(done_mutex_);
            link_busy_ = true;
        }
        ++deferred_;
        while (!closed_) {
            // Part of a record is all that is left (or nothing): the frames wait no longer.
            bool partial = SSL_has_pending(outer_.get()) == 1;
            if (!partial && BIO_pending(orbio_) == 0) {
                handle_frames(false);
                break;
            }
            int r = SSL_read(outer_.get(), in_.data() + filled_,
                             static_cast<int>(in_.size() - filled_));
            if (r > 0) {
                filled_ += static_cast<std::size_t>(r);
                // Frames are handed out once every whole record that came is opened, or
                // when the buffer is full.
                if (filled_ == in_.size()) {
                    handle_frames(true);
                    ERR_clear_error();
                }
                continue;
            }
            if (SSL_get_error(outer_.get(), r) != SSL_ERROR_WANT_READ) {
                ERR_clear_error();
                --deferred_;
                return close_locked();
            }
            handle_frames(true);
            break;
        }
        seal_queued();
        --deferred_;
        if (closed_) return;
        pump();
        // Replies the pool finished during the write leave in one more; from then on the pool's
        // threads write their own.
        while (!closed_ && !go_idle()) {
            ++deferred_;
            seal_queued();
            --deferred_;
            pump();
        }
        if (closed_) return;
        lock.unlock();
        read_more();
    }

    // Hands out every whole frame in the input; `more_coming`: the peer has sent more than
    // what is here (part of a record).
    void handle_frames(bool more_coming) {
        std::size_t pos = 0;
        while (filled_ - pos >= header_size && !closed_) {
            Frame f;
            std::memcpy(f.header.b.data(), in_.data() + pos, header_size);
            std::size_t size = header_size + f.header.in_len();
            if (filled_ - pos < size) break;
            f.payload.assign(in_.begin() + static_cast<std::ptrdiff_t>(pos + header_size),
                             in_.begin() + static_cast<std::ptrdiff_t>(pos + size));
            pos += size;
            backlog_ = filled_ - pos >= header_size || more_coming;
            on_frame(std::move(f));
        }
        if (closed_) return;
        std::memmove(in_.data(), in_.data() + pos, filled_ - pos);
        filled_ -= pos;
    }

    // On the link's thread, mu_ not held: the link ends (socket and HSM session), once.
    void close_now() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            out_plain_.clear();
        }
        if (socket_closed_) return;
        socket_closed_ = true;
        --thread_.links;
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        if (session_) node_.hsm->close_session(session_);
    }

    // mu_ held, any thread: nothing more goes in or out; the socket closes on the link's thread.
    void close_locked() {
        if (closed_) return;
        closed_ = true;
        out_plain_.clear();
        asio::post(executor(), [self = shared_from_this()] { self->close_now(); });
    }

    void on_frame(Frame f) {
        const Header& h = f.header;
        if (h.e2e_msg() == 2) return on_record(std::move(f));
        if (h.msg_type() == msg::e2e_init) return on_e2e_init(f);
        if (h.msg_type() == msg::e2e_hello) return on_e2e_step(f, msg::e2e_hello_reply, false);
        if (h.msg_type() == msg::e2e_key_exchange)
            return on_e2e_step(f, msg::e2e_key_exchange_reply, true);
        if (h.msg_type() == msg::mitigation_request) return on_mitigation_request(f);
        if (h.msg_type() == msg::key_cache_addition || h.msg_type() == msg::key_cache_tombstone ||
            h.msg_type() == msg::key_op_done)
            return on_key_cache(f);
        if (auto fault = node_.take_fault("fail", h.msg_type(), h.opcode()))
            return send_now(status_reply(f, fault->code), true);
        if (auto reply = node_.hsm->handle_plain(f)) send_now(std::move(*reply), true);
    }

    // A persistent-key mitigation request takes no reply of its own: the outcome comes back
    // on the same link as message 108 naming the key ("fail" with msg_type 20 chooses it).
    void on_mitigation_request(const Frame& f) {
        std::uint32_t status = node_.hsm->handle_mitigation_request(f, link_flag_.load());
        if (auto fault = node_.take_fault("fail", f.header.msg_type(), f.header.opcode()))
            status = status == rc::ok ? fault->code : status;
        std::uint64_t handle = f.payload.size() >= 8 ? get_le64(f.payload.data()) : 0;
        send_now(mitigation_answer(handle, status), true);
    }

    // Server key-cache messages are recorded whatever happens to their reply; the
    // key-operation-done message takes none, so no fault can answer it either.
    void on_key_cache(const Frame& f) {
        auto reply = node_.hsm->handle_key_cache(f, link_flag_.load());
        if (!reply) return;
        if (auto fault = node_.take_fault("fail", f.header.msg_type(), f.header.opcode()))
            return send_now(status_reply(f, fault->code), true);
        send_now(std::move(*reply), true);
    }

    void on_e2e_init(const Frame& f) {
        Frame reply = status_reply(f, rc::invalid_input);
        reply.header.set_msg_type(msg::e2e_init_reply);
        // Application value and link kind, both u32 little-endian (a one-byte flag with three
        // zero bytes of padding reads the same).
        std::uint32_t kind = f.payload.size() >= 8 ? get_le32(&f.payload[4]) : 2;
        if (kind <= 1) {
            if (session_) node_.hsm->close_session(session_);
            session_ = 0;
            inner_.reset();
            inner_ready_ = false;
            E2eOpen opened = node_.hsm->open_e2e_session(get_le32(f.payload.data()),
                                                         static_cast<std::uint8_t>(kind));
            reply.header.set_status(opened.code);
            if (opened.code == rc::ok) {
                session_ = opened.handle;
                link_flag_ = static_cast<int>(kind);
                inner_.reset(SSL_new(inner_ctx_));
                BIO* rbio = BIO_new(BIO_s_mem());
                BIO* wbio = BIO_new(BIO_s_mem());
                SSL_set_bio(inner_.get(), rbio, wbio);
                SSL_set_accept_state(inner_.get());
                rbio_ = rbio;
                wbio_ = wbio;
                next_read_seq_ = 1;
                next_write_seq_ = 1;
                pending_.clear();
                reply.payload.resize(4);
                put_le32(reply.payload.data(), opened.handle);
                reply.header.set_in_len(4);
                reply.header.set_out_len(4);
            }
        }
        send_now(std::move(reply), true);
    }

    // What the end-to-end session wrote, in a buffer of the link's kept for the next time.
    Bytes& drain_inner() {
        Bytes& out = inner_out_;
        out.resize(static_cast<std::size_t>(std::max(0, BIO_pending(wbio_))));
        if (!out.empty())
            out.resize(static_cast<std::size_t>(
                std::max(0, BIO_read(wbio_, out.data(), static_cast<int>(out.size())))));
        return out;
    }

    void on_e2e_step(const Frame& f, std::uint8_t reply_type, bool last) {
        Frame reply = status_reply(f, rc::invalid_input);
        reply.header.set_msg_type(reply_type);
        if (inner_ && !inner_ready_) {
            BIO_write(rbio_, f.payload.data(), static_cast<int>(f.payload.size()));
            int r = SSL_do_handshake(inner_.get());
            bool failed = r != 1 && SSL_get_error(inner_.get(), r) != SSL_ERROR_WANT_READ;
            Bytes out = drain_inner();
            if (failed || (last && r != 1)) {
                ERR_clear_error();
                reply.header.set_status(rc_e2e_cert_auth_failed);
                inner_.reset();
            } else {
                inner_ready_ = r == 1;
                reply.header.set_status(rc::ok);
                reply.payload = std::move(out);
                reply.header.set_in_len(static_cast<std::uint16_t>(reply.payload.size()));
                reply.header.set_out_len(static_cast<std::uint16_t>(reply.payload.size()));
            }
        }
        send_now(std::move(reply), true);
    }

    // An end-to-end request: records are opened strictly in the order the client sealed them
    // (its explicit sequence numbers), whatever order they arrive in.
    void on_record(Frame f) {
        auto record = parse_e2e_record(f.header, f.payload);
        if (!record || !inner_ready_) return send_now(e2e_failure(f, rc::invalid_input), true);
        std::uint64_t seq = record->sequence;
        if (seq < next_read_seq_ || seq >= next_read_seq_ + 1024 || pending_.contains(seq))
            return send_now(e2e_failure(f, rc::invalid_input), true);
        if (seq == next_read_seq_ && pending_.empty()) {
            // In order, as nearly always: opened right away.
            ++next_read_seq_;
            return open_record(f.header, *record);
        }
        f.payload.clear();
        pending_.emplace(seq, std::make_pair(std::move(f.header), std::move(*record)));
        for (auto it = pending_.find(next_read_seq_); it != pending_.end();
             it = pending_.find(next_read_seq_)) {
            auto [header, rec] = std::move(it->second);
            pending_.erase(it);
            ++next_read_seq_;
            open_record(header, rec);
            if (closed_) return;
        }
    }

    Frame e2e_failure(const Frame& request, std::uint32_t status) {
        Frame r = status_reply(request, status);
        r.header.set_e2e_msg(2);
        return r;
    }

    void open_record(const Header& header, const E2eRecord& rec) {
        BIO_write(rbio_, rec.tls_record.data(), static_cast<int>(rec.tls_record.size()));
        Bytes& plain = plain_;
        plain.resize(rec.tls_record.size());
        int n = SSL_read(inner_.get(), plain.data(), static_cast<int>(plain.size()));
        if (n <= 0) {
            // A record OpenSSL refuses breaks the inner session for good.
            std::fprintf(stderr, "kestrion-hsm-sim: HSM %u: end-to-end record %llu refused\n",
                         node_.hsm->identity().index,
                         static_cast<unsigned long long>(rec.sequence));
            ERR_clear_error();
            close_locked();
            return;
        }
        auto inner = parse_inner_request(std::span(plain.data(), static_cast<std::size_t>(n)));
        OPENSSL_cleanse(plain.data(), static_cast<std::size_t>(n));
        Frame request{header, {}};
        if (!inner) return send_now(e2e_failure(request, rc::invalid_input), true);
        inner->key_handle = rec.key_handle;
        std::optional<std::uint32_t> forced;
        Bytes forced_data;
        if (auto fault = node_.take_fault("fail", header.msg_type(), inner->opcode)) {
            if (fault->outer) return send_now(e2e_failure(request, fault->code), true);
            forced = fault->code;
            forced_data = std::move(fault->data);
        }
        // A cryptographic command that takes less than handing it to another thread and back
        // would cost (an elliptic-curve signature does) runs right here, on the link's own
        // thread, and so does a longer one (an RSA signature) while the link's caller sends one
        // request at a time. Once requests overlap on the link (one waits behind this one, one
        // is on the pool, or one came while the link's thread ran the last), the longer
        // commands go to the worker pool, so that they run beside each other while the link's
        // thread goes on reading; the pool's thread seals and writes the reply itself. Anything
        // else (key generation can take seconds) always runs on the pool.
        std::uint32_t kind = std::uint32_t{inner->cls} << 16 | inner->opcode;
        bool here = false;
        bool long_here = false;
        if (pending_.empty() && crypto::is_crypto_command(inner->cls, inner->opcode)) {
            auto known = cost_.find(kind);
            if (known == cost_.end() || known->second < hand_off_cost) {
                here = true;
            } else if (backlog_ || in_pool_.load() > 0) {
                overlapping_ = overlap_memory;
            } else if (overlapping_ > 0) {
                --overlapping_;
            } else {
                here = long_here = true;
            }
        }
        if (here) {
            auto start = Clock::now();
            Bytes reply;
            {
                // The link stays open to the pool's replies while the command runs.
                Unlocked unlocked(mu_);
                reply = node_.hsm->handle_e2e(session_, *inner, forced, forced_data);
            }
            took(kind, Clock::now() - start);
            // A request that came meanwhile waited for this one: the link has callers at once.
            if (long_here && socket_has_data()) overlapping_ = overlap_memory;
            return seal_and_send(header, std::move(reply));
        }
        ++in_pool_;
        pool_.post([self = shared_from_this(), header, kind, inner = std::move(*inner), forced,
                    forced_data = std::move(forced_data), session = session_]() mutable {
            auto start = Clock::now();
            Bytes reply = self->node_.hsm->handle_e2e(session, inner, forced, forced_data);
            self->hand_back(header, std::move(reply), kind, Clock::now() - start);
        });
    }

    using Clock = std::chrono::steady_clock;
    // About what handing a command to the worker pool costs (a thread's wake-up, and the
    // reply's write away from the batch); a command known to take less runs on the link's
    // thread even with others waiting.
    static constexpr Clock::duration hand_off_cost = std::chrono::microseconds(150);
    // How many long commands in a row must come alone before they run on the link's thread
    // again, once requests overlapped.
    static constexpr int overlap_memory = 16;

    // Whether the peer's next bytes are already waiting in the socket.
    bool socket_has_data() const {
        int n = 0;
        return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0;
    }

    // How long commands of a kind take on this link: the first run's time, then down at once to
    // a quicker run and up slowly (a sixteenth of a slower run's excess), so that a run
    // stretched by the thread losing its core (a loaded machine) does not send the next quick
    // commands to the pool.
    void took(std::uint32_t kind, Clock::duration t) {
        auto [it, first] = cost_.try_emplace(kind, t);
        auto& cost = it->second;
        if (!first) cost = t < cost ? t : cost + (t - cost) / 16;
    }

    // On a pool thread. While the link's thread is at work (reading, answering, running a
    // command, writing), the reply waits for that thread's next write; otherwise it is sealed
    // and written from here, under the link's lock, which wakes no other thread. Replies that
    // finish meanwhile are sealed by the thread that queued the first of them.
    void hand_back(const Header& header, Bytes reply, std::uint32_t kind, Clock::duration t) {
        --in_pool_;
        {
            std::lock_guard lock(done_mutex_);
            bool first = done_.empty();
            done_.push_back(Done{header, std::move(reply), kind, t});
            if (!first || link_busy_) return;
        }
        std::lock_guard lock(mu_);
        ++deferred_;
        seal_queued();
        --deferred_;
        pump();
    }

    // mu_ held, on the link's thread: with nothing queued, the pool's threads write their own
    // replies from now on.
    bool go_idle() {
        std::lock_guard lock(done_mutex_);
        if (!done_.empty()) return false;
        link_busy_ = false;
        return true;
    }

    // mu_ held: seals the pool's replies queued so far.
    void seal_queued() {
        for (;;) {
            {
                std::lock_guard lock(done_mutex_);
                if (done_.empty()) return;
                sealing_.swap(done_);
            }
            for (auto& d : sealing_) {
                took(d.kind, d.took);
                seal_and_send(d.header, std::move(d.reply));
            }
            sealing_.clear();
        }
    }

    // mu_ held.
    void seal_and_send(const Header& header, Bytes inner_reply) {
        if (closed_ || !inner_ready_) return;
        int w = SSL_write(inner_.get(), inner_reply.data(), static_cast<int>(inner_reply.size()));
        OPENSSL_cleanse(inner_reply.data(), inner_reply.size());
        Bytes& rec = drain_inner();
        if (w <= 0 || rec.size() < 5 || rec[0] != 23 || get_be16(&rec[3]) + 5u != rec.size()) {
            ERR_clear_error();
            close_locked();
            return;
        }
        Frame f;
        f.header = header;
        f.header.set_status(0);
        f.header.set_e2e_msg(2);
        stamp_weights(f.header);
        f.payload.reserve(rec.size() - 5 + 8);
        f.payload.assign(rec.begin() + 5, rec.end());
        f.payload.resize(f.payload.size() + 8);
        put_be64(&f.payload[f.payload.size() - 8], next_write_seq_++);
        f.header.set_in_len(static_cast<std::uint16_t>(f.payload.size()));
        f.header.set_out_len(static_cast<std::uint16_t>(f.payload.size()));
        send_now(std::move(f), true);
    }

    // mu_ held.
    void send_now(Frame f, bool faulty) {
        if (closed_ || muted_) return;
        if (faulty) {
            int type = f.header.msg_type();
            int op = f.header.opcode();
            if (auto d = node_.take_fault("delay", type, op)) {
                auto timer = std::make_shared<asio::steady_timer>(
                    executor(), std::chrono::milliseconds(d->delay_ms));
                timer->async_wait([self = shared_from_this(), timer,
                                   f = std::move(f)](boost::system::error_code) mutable {
                    std::lock_guard lock(self->mu_);
                    self->send_now(std::move(f), false);
                });
                return;
            }
            if (node_.take_fault("reorder", type, op)) return hold_for_reorder(std::move(f));
            if (node_.take_fault("drop", type, op)) {
                // Half the frame, then the connection closes.
                return enqueue(f, std::max<std::size_t>(1, (header_size + f.payload.size()) / 2),
                               true);
            }
            if (node_.take_fault("silent", type, op)) {
                // The header only; nothing more leaves on this link.
                enqueue(f, header_size);
                muted_ = true;
                return;
            }
            if (node_.take_fault("duplicate", type, op)) enqueue(f);
        }
        enqueue(f);
    }

    void hold_for_reorder(Frame f) {
        std::vector<std::pair<std::weak_ptr<Link>, Frame>> release;
        {
            std::lock_guard lock(node_.mutex);
            node_.held.emplace_back(weak_from_this(), std::move(f));
            if (node_.held.size() >= node_.hold_target) release.swap(node_.held);
        }
        if (release.empty()) {
            // Never hold a reply for long: a group that does not fill up is released anyway.
            auto timer =
                std::make_shared<asio::steady_timer>(executor(), std::chrono::milliseconds(500));
            timer->async_wait([self = shared_from_this(), timer](boost::system::error_code) {
                std::vector<std::pair<std::weak_ptr<Link>, Frame>> late;
                {
                    std::lock_guard lock(self->node_.mutex);
                    late.swap(self->node_.held);
                }
                release_reversed(std::move(late));
            });
            return;
        }
        release_reversed(std::move(release));
    }

    static void release_reversed(std::vector<std::pair<std::weak_ptr<Link>, Frame>> frames) {
        for (auto it = frames.rbegin(); it != frames.rend(); ++it)
            if (auto link = it->first.lock()) link->send(std::move(it->second), false);
    }

    // mu_ held. Queues a frame (its first `keep` bytes) for the next write, the last one when
    // `then_close`; outside a batch it leaves now.
    void enqueue(const Frame& f, std::size_t keep = SIZE_MAX, bool then_close = false) {
        if (closing_) return;
        std::size_t total = std::min(keep, header_size + f.payload.size());
        std::size_t from_payload = total - std::min(total, header_size);
        out_plain_.insert(out_plain_.end(), f.header.b.begin(),
                          f.header.b.begin() + static_cast<std::ptrdiff_t>(total - from_payload));
        out_plain_.insert(out_plain_.end(), f.payload.begin(),
                          f.payload.begin() + static_cast<std::ptrdiff_t>(from_payload));
        closing_ = then_close;
        if (deferred_ == 0) pump();
    }

    // mu_ held, any thread. Seals everything queued and writes it, with whatever else the
    // outer TLS has to say, in one call; only what the socket does not take at once waits for
    // it, on the link's thread.
    void pump() {
        if (closed_ || writing_) return;
        if (!out_plain_.empty()) {
            ERR_clear_error();
            int w = SSL_write(outer_.get(), out_plain_.data(), static_cast<int>(out_plain_.size()));
            out_plain_.clear();
            if (w <= 0) {
                ERR_clear_error();
                return close_locked();
            }
        }
        int pending = BIO_pending(owbio_);
        if (pending > 0) {
            wire_.resize(static_cast<std::size_t>(pending));
            wire_.resize(
                static_cast<std::size_t>(std::max(0, BIO_read(owbio_, wire_.data(), pending))));
            // The descriptor stays open while mu_ is held and closed_ is not set.
            ssize_t sent = ::send(fd_, wire_.data(), wire_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return close_locked();
            std::size_t n = sent < 0 ? 0 : static_cast<std::size_t>(sent);
            if (n < wire_.size()) {
                // wire_ stays as it is until the rest is written: every pump waits for that.
                writing_ = true;
                asio::post(executor(), [self = shared_from_this(), n] { self->write_rest(n); });
                return;
            }
        }
        if (closing_) close_locked();
    }

    // On the link's thread: the rest of wire_, from `from`, when the socket takes it.
    void write_rest(std::size_t from) {
        asio::async_write(socket_, asio::buffer(wire_.data() + from, wire_.size() - from),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              std::lock_guard lock(self->mu_);
                              self->writing_ = false;
                              if (ec) return self->close_locked();
                              self->pump();
                          });
    }

    // Room for the largest frame (a 16-bit payload length) and the start of the next.
    static constexpr std::size_t in_buffer_size = 2 * (header_size + 0xFFFF);
    static constexpr std::size_t raw_buffer_size = 64 * 1024;

    Workers& pool_;
    LinkThread& thread_;
    Node& node_;
    SSL_CTX* inner_ctx_;
    tcp::socket socket_;
    int fd_;                      // socket_'s
    bool socket_closed_ = false;  // on the link's thread
    // Taken by the link's thread while it reads and answers (not while a command runs), and by
    // a pool thread while it seals and writes its replies: both TLS sessions, the output and
    // the link's state below, except the input side, which only the link's thread uses.
    std::mutex mu_;
    std::unique_ptr<SSL, SslFree> outer_;
    BIO* orbio_ = nullptr;  // owned by outer_
    BIO* owbio_ = nullptr;
    bool outer_ready_ = false;
    Bytes in_;  // opened outer records, up to the last whole frame
    std::size_t filled_ = 0;
    Bytes raw_;             // one socket read
    Bytes out_plain_;       // replies waiting for the next write
    Bytes wire_;            // sealed bytes being written
    int deferred_ = 0;      // while above 0, what is queued waits for a pump at the end of a batch
    bool backlog_ = false;  // more frames wait behind the one being handled
    int overlapping_ = 0;   // long commands still to hand to the pool after an overlap
    std::atomic<int> in_pool_{0};  // this link's commands on the worker pool
    bool closed_ = false;
    bool closing_ = false;  // closes once what is queued is written
    bool muted_ = false;
    bool writing_ = false;
    // Replies from the worker pool waiting to be sealed.
    struct Done {
        Header header;
        Bytes reply;
        std::uint32_t kind;
        Clock::duration took;
    };
    std::mutex done_mutex_;
    std::vector<Done> done_;
    std::vector<Done> sealing_;
    bool link_busy_ = false;  // under done_mutex_: the link's thread will seal what is queued
    std::unordered_map<std::uint32_t, Clock::duration> cost_;
    Bytes plain_;      // an opened end-to-end request
    Bytes inner_out_;  // what the end-to-end session wrote
    std::uint32_t session_ = 0;
    std::atomic<int> link_flag_{-1};
    std::unique_ptr<SSL, SslFree> inner_;
    BIO* rbio_ = nullptr;  // owned by inner_
    BIO* wbio_ = nullptr;
    bool inner_ready_ = false;
    std::uint64_t next_read_seq_ = 1;
    std::uint64_t next_write_seq_ = 1;
    std::map<std::uint64_t, std::pair<Header, E2eRecord>> pending_;
};

class Cluster {
  public:
    explicit Cluster(const SimOptions& options) : options_(options) {}

    int run();

  private:
    bool setup_tls(const Pki& pki);
    bool write_directory(const Pki& pki);
    bool open_listener(Node& node, std::uint16_t port);
    void accept_loop(Node& node, std::shared_ptr<tcp::acceptor> acceptor);
    asio::awaitable<void> control_accept(std::shared_ptr<asio::local::stream_protocol::acceptor> a);
    asio::awaitable<void> control_session(asio::local::stream_protocol::socket socket);
    json handle_control(const json& request);
    json key_control(const std::string& cmd, const json& request, const std::vector<Node*>& nodes);
    // Writes the persistent state (test CA, masking key, next handle, every HSM's keys).
    void save_state();
    std::vector<Node*> targets(const json& request);
    void stop_hsm(Node& node);
    Frame cluster_info_push(const Node& receiver, std::int32_t version);

    SimOptions options_;
    // Declared before the I/O context so that TLS objects still held by queued handlers are
    // released (when the context goes) before their library context and SSL contexts.
    std::unique_ptr<OSSL_LIB_CTX, LibCtxFree> libctx_;
    std::unique_ptr<OSSL_PROVIDER, ProviderUnload> provider_;
    std::unique_ptr<SSL_CTX, SslCtxFree> outer_;
    std::unique_ptr<SSL_CTX, SslCtxFree> inner_ctx_;
    // Declared before the worker pool: commands it still holds keep links (and their sockets,
    // which belong to these threads' contexts) alive until the pool goes.
    std::vector<std::unique_ptr<LinkThread>> link_threads_;
    // The commands links hand off.
    Workers workers_;
    // Control socket and listeners.
    asio::io_context ioc_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::mutex control_mutex_;
    std::int32_t cluster_version_ = 1;
    std::string crypto_user_pin_;
    std::string officer_pin_;
    std::string crypto_user_password_;
    std::string officer_password_;
    // Each HSM's port, fixed once its listener first opens (a restarted HSM reopens it).
    std::vector<std::uint16_t> ports_;
    Pki pki_;
    std::array<std::uint8_t, 32> masking_key_{};
    HandleSource handles_;
    // The state file is written by one thread at a time; a save asked for while another is
    // written waits for the next write, which covers every save asked for meanwhile.
    void write_state_now();
    std::mutex save_mutex_;
    std::condition_variable save_done_cv_;
    std::uint64_t saves_asked_ = 0;
    std::uint64_t saves_written_ = 0;
    bool saving_ = false;
    bool loading_ = false;  // no state is written while the state file is read back
};

bool Cluster::setup_tls(const Pki& pki) {
    OSSL_LIB_CTX* lc = libctx_.get();
    auto ca = parse_cert(lc, pki.ca_cert);
    auto server_cert = parse_cert(lc, pki.server_cert);
    auto server_key = parse_key(lc, pki.server_key);
    auto hsm_cert = parse_cert(lc, pki.hsm_cert);
    auto hsm_key = parse_key(lc, pki.hsm_key);
    if (!ca || !server_cert || !server_key || !hsm_cert || !hsm_key) return false;

    SSL_CTX* outer = SSL_CTX_new_ex(lc, nullptr, TLS_server_method());
    if (!outer) return false;
    outer_.reset(outer);
    SSL_CTX_set_min_proto_version(outer, TLS1_2_VERSION);
    SSL_CTX_set_options(outer, SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate(outer, server_cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(outer, server_key.get()) != 1)
        return false;
    X509_STORE_add_cert(SSL_CTX_get_cert_store(outer), ca.get());
    // Client certificates are checked against the test CA when presented, and required only
    // when asked for.
    SSL_CTX_set_verify(
        outer,
        SSL_VERIFY_PEER | (options_.require_client_cert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
        nullptr);

    inner_ctx_.reset(SSL_CTX_new_ex(lc, nullptr, TLS_server_method()));
    SSL_CTX* inner = inner_ctx_.get();
    if (!inner) return false;
    SSL_CTX_set_min_proto_version(inner, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(inner, TLS1_2_VERSION);
    SSL_CTX_set_options(inner, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(inner, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_dh_auto(inner, 1);
    if (SSL_CTX_set_cipher_list(inner, inner_ciphers) != 1 ||
        SSL_CTX_use_certificate(inner, hsm_cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(inner, hsm_key.get()) != 1)
        return false;
    return true;
}

bool Cluster::open_listener(Node& node, std::uint16_t port) {
    boost::system::error_code ec;
    auto acceptor = std::make_shared<tcp::acceptor>(ioc_);
    tcp::endpoint ep(asio::ip::make_address_v4(node.address), port);
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    {
        std::lock_guard lock(node.mutex);
        node.port = acceptor->local_endpoint().port();
        node.acceptor = acceptor;
        node.running = true;
    }
    accept_loop(node, acceptor);
    return true;
}

void Cluster::accept_loop(Node& node, std::shared_ptr<tcp::acceptor> acceptor) {
    acceptor->async_accept(
        ioc_, [this, &node, acceptor](boost::system::error_code ec, tcp::socket accepted) {
            if (ec) return;  // closed by stop_hsm
            // The new link goes to the thread with the fewest links.
            LinkThread* thread = link_threads_.front().get();
            for (auto& t : link_threads_)
                if (t->links.load() < thread->links.load()) thread = t.get();
            tcp::socket socket(thread->ioc);
            auto fd = accepted.release(ec);
            if (!ec) socket.assign(tcp::v4(), fd, ec);
            if (ec) return accept_loop(node, acceptor);
            socket.set_option(tcp::no_delay(true), ec);
            ++thread->links;
            auto link = std::make_shared<Link>(workers_, *thread, node, inner_ctx_.get(),
                                               std::move(socket), outer_.get());
            {
                std::lock_guard lock(node.mutex);
                node.links.push_back(link);
            }
            link->start();
            accept_loop(node, acceptor);
        });
}

void Cluster::stop_hsm(Node& node) {
    std::shared_ptr<tcp::acceptor> acceptor;
    {
        std::lock_guard lock(node.mutex);
        acceptor.swap(node.acceptor);
        node.running = false;
    }
    if (acceptor) {
        // Closed on the I/O threads, and waited for, so that start_hsm can bind the port again
        // right away. Control commands run on one of at least two I/O threads.
        std::promise<void> closed;
        asio::post(ioc_, [acceptor, &closed] {
            boost::system::error_code ignored;
            acceptor->close(ignored);
            closed.set_value();
        });
        closed.get_future().wait();
    }
    for (auto& link : node.live_links()) link->close();
}

Frame Cluster::cluster_info_push(const Node& receiver, std::int32_t version) {
    Frame f;
    f.header.set_msg_type(msg::cluster_info_push);
    std::vector<const Node*> others;
    for (auto& n : nodes_)
        if (n.get() != &receiver) others.push_back(n.get());
    f.payload.assign(24 + 148 * others.size(), 0);
    put_le32(&f.payload[0], static_cast<std::uint32_t>(version));
    put_le32(&f.payload[4], static_cast<std::uint32_t>(others.size()));
    for (std::size_t i = 0; i < others.size(); ++i) {
        std::uint8_t* e = &f.payload[24 + 148 * i];
        std::memcpy(e, others[i]->address.data(),
                    std::min<std::size_t>(others[i]->address.size(), 127));
        put_le16(e + 128, others[i]->port);
        put_le32(e + 132, others[i]->hsm->identity().zone_id);
        put_le32(e + 136, others[i]->hsm->identity().node_id);
        e[140] = 1;
    }
    f.header.set_in_len(static_cast<std::uint16_t>(f.payload.size()));
    f.header.set_out_len(static_cast<std::uint16_t>(f.payload.size()));
    stamp_weights(f.header);
    return f;
}

std::vector<Node*> Cluster::targets(const json& request) {
    std::vector<Node*> out;
    if (request.contains("hsm") && request["hsm"].is_number_unsigned()) {
        std::size_t i = request["hsm"].get<std::size_t>();
        if (i < nodes_.size()) out.push_back(nodes_[i].get());
        return out;
    }
    for (auto& n : nodes_) out.push_back(n.get());
    return out;
}

namespace {
// Bytes written as hex text in a control command.
std::optional<Bytes> hex_field(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string hex = value.get<std::string>();
    if (hex.size() % 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}
}  // namespace

json Cluster::handle_control(const json& request) {
    auto fail = [](std::string text) { return json{{"ok", false}, {"error", std::move(text)}}; };
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string())
        return fail("expected an object with \"cmd\"");
    std::string cmd = request["cmd"];
    auto nodes = targets(request);
    if (request.contains("hsm") && nodes.empty()) return fail("no such hsm");
    auto optional_int = [&request](const char* key) -> std::optional<int> {
        if (request.contains(key) && request[key].is_number_integer())
            return request[key].get<int>();
        return std::nullopt;
    };
    std::uint32_t count = static_cast<std::uint32_t>(optional_int("count").value_or(1));
    if (count == 0) return fail("count must be positive");

    if (cmd == "status") {
        json hsms = json::array();
        for (auto& n : nodes_) {
            auto c = n->hsm->counters();
            bool running;
            {
                std::lock_guard lock(n->mutex);
                running = n->running;
            }
            hsms.push_back({{"index", n->hsm->identity().index},
                            {"port", n->port},
                            {"running", running},
                            {"links", n->live_links().size()},
                            {"node_id", n->hsm->identity().node_id},
                            {"zone_id", n->hsm->identity().zone_id},
                            {"sessions", c.sessions},
                            {"plain_requests", c.plain},
                            {"e2e_requests", c.e2e},
                            {"logins_ok", c.logins_ok},
                            {"logins_failed", c.logins_failed},
                            {"client_reports", c.client_reports}});
        }
        return json{{"ok", true}, {"cluster_version", cluster_version_}, {"hsms", hsms}};
    }
    if (cmd == "create_key" || cmd == "remove_key" || cmd == "delete_key" || cmd == "copy_key" ||
        cmd == "key_holders" || cmd == "stats" || cmd == "stats_reset" ||
        cmd == "create_secret_key")
        return key_control(cmd, request, nodes);
    if (cmd == "shutdown") {
        asio::post(ioc_, [this] { ioc_.stop(); });
        return json{{"ok", true}};
    }
    if (cmd == "stop_hsm") {
        for (Node* n : nodes) stop_hsm(*n);
        return json{{"ok", true}};
    }
    if (cmd == "start_hsm") {
        for (Node* n : nodes) {
            bool running;
            {
                std::lock_guard lock(n->mutex);
                running = n->running;
            }
            if (!running && !open_listener(*n, n->port))
                return fail("cannot listen on port " + std::to_string(n->port));
        }
        return json{{"ok", true}};
    }
    if (cmd == "fail" || cmd == "delay" || cmd == "reorder" || cmd == "duplicate" ||
        cmd == "drop_link" || cmd == "silent_after_header" || cmd == "throttle") {
        Fault f;
        f.kind = cmd == "drop_link"             ? "drop"
                 : cmd == "silent_after_header" ? "silent"
                 : cmd == "throttle"            ? "fail"
                                                : cmd;
        if (cmd == "throttle") f.code = 0xBB;  // RET_HSM_BUSY, in the outer header
        f.remaining = count;
        f.opcode = optional_int("opcode");
        f.msg_type = optional_int("msg_type");
        if (cmd == "fail") {
            auto code = optional_int("code");
            if (!code) return fail("fail needs \"code\"");
            f.code = static_cast<std::uint32_t>(*code);
            f.outer = request.value("layer", std::string("outer")) != "inner";
            if (request.contains("data")) {
                auto data = hex_field(request["data"]);
                if (!data || f.outer) return fail("\"data\" is hex text, for layer \"inner\"");
                f.data = std::move(*data);
            }
        }
        if (cmd == "delay")
            f.delay_ms = static_cast<std::uint32_t>(optional_int("ms").value_or(100));
        if (request.value("shared", false))
            f.shared_remaining = std::make_shared<std::atomic<std::uint32_t>>(count);
        for (Node* n : nodes) {
            std::lock_guard lock(n->mutex);
            if (cmd == "reorder") n->hold_target = count;
            n->faults.push_back(f);
            n->fault_count = n->faults.size();
        }
        return json{{"ok", true}};
    }
    if (cmd == "clear_faults") {
        for (Node* n : nodes) {
            std::lock_guard lock(n->mutex);
            n->faults.clear();
            n->fault_count = 0;
            n->hsm->clear_des3_demands();
        }
        return json{{"ok", true}};
    }
    if (cmd == "push_cluster_info") {
        std::int32_t version = optional_int("version").value_or(++cluster_version_);
        cluster_version_ = std::max(cluster_version_, version);
        std::size_t sent = 0;
        for (Node* n : nodes) {
            Frame f = cluster_info_push(*n, version);
            for (auto& link : n->live_links())
                if (link->is_management()) {
                    link->send(f, false);
                    ++sent;
                }
        }
        return json{{"ok", true}, {"version", version}, {"sent", sent}};
    }
    if (cmd == "push_mitigation") {
        if (!request.contains("key_handle") || !request["key_handle"].is_number_unsigned())
            return fail("push_mitigation needs \"key_handle\"");
        std::string kind = request.value("link", std::string("management"));
        if (kind != "management" && kind != "cryptographic" && kind != "all")
            return fail("\"link\" is management, cryptographic or all");
        Frame f = mitigation_answer(request["key_handle"].get<std::uint64_t>(),
                                    static_cast<std::uint32_t>(optional_int("code").value_or(0)));
        std::size_t sent = 0;
        for (Node* n : nodes)
            for (auto& link : n->live_links())
                if (link->has_session() &&
                    (kind == "all" || link->is_management() == (kind == "management"))) {
                    link->send(f, false);
                    ++sent;
                }
        return json{{"ok", true}, {"sent", sent}};
    }
    if (cmd == "set_features") {
        if (!request.contains("features")) return fail("set_features needs \"features\"");
        std::optional<std::vector<std::string>> features;
        if (!request["features"].is_null()) {
            if (!request["features"].is_array()) return fail("\"features\" must be a list");
            features.emplace();
            for (const auto& v : request["features"]) {
                if (!v.is_string()) return fail("feature names are strings");
                features->push_back(v.get<std::string>());
            }
        }
        for (Node* n : nodes) n->hsm->set_client_data(features);
        return json{{"ok", true}};
    }
    if (cmd == "key_cache") {
        json records = json::array();
        for (Node* n : nodes)
            for (const KeyCacheRecord& r : n->hsm->key_cache_records())
                records.push_back(key_cache_json(n->hsm->identity().index, r));
        return json{{"ok", true}, {"records", records}};
    }
    if (cmd == "mitigations") {
        json records = json::array();
        for (Node* n : nodes)
            for (const MitigationRecord& r : n->hsm->mitigation_records())
                records.push_back(json{{"hsm", n->hsm->identity().index},
                                       {"key_handle", r.key_handle},
                                       {"header_handle", r.header_handle},
                                       {"link", link_name(r.link_kind)},
                                       {"status", r.status},
                                       {"payload", to_hex(r.payload)}});
        return json{{"ok", true}, {"records", records}};
    }
    if (cmd == "demand_mitigation") {
        if (!request.contains("handle") || !request["handle"].is_number_unsigned())
            return fail("demand_mitigation needs \"handle\"");
        for (Node* n : nodes)
            n->hsm->demand_des3_mitigation(request["handle"].get<std::uint64_t>());
        return json{{"ok", true}};
    }
    if (cmd == "key_quorum") {
        // "use_key" gates the key's signatures, "manage_key" its sharing and attribute changes.
        auto use = optional_int("use_key");
        auto manage = optional_int("manage_key");
        const auto in_range = [](std::optional<int> v) { return !v || (*v >= 0 && *v <= 15); };
        if (!request.contains("handle") || !request["handle"].is_number_unsigned() ||
            (!use && !manage) || !in_range(use) || !in_range(manage))
            return fail("key_quorum needs \"handle\" and \"use_key\" or \"manage_key\" (0 to 15)");
        const auto handle = request["handle"].get<std::uint64_t>();
        for (Node* n : nodes) {
            if (use) n->hsm->set_key_use_quorum(handle, static_cast<std::uint8_t>(*use));
            if (manage) n->hsm->set_key_manage_quorum(handle, static_cast<std::uint8_t>(*manage));
        }
        return json{{"ok", true}};
    }
    if (cmd == "add_user") {
        if (!request.contains("name") || !request["name"].is_string() ||
            !request.contains("password") || !request["password"].is_string())
            return fail("add_user needs \"name\", \"type\" and \"password\"");
        auto type = optional_int("type");
        if (!type || *type < 1 || *type > 6) return fail("\"type\" must be 1 to 6");
        std::optional<std::uint32_t> id;
        if (request.contains("id")) {
            if (!request["id"].is_number_unsigned() || request["id"].get<std::uint64_t>() == 0 ||
                request["id"].get<std::uint64_t>() > 0xFFFFFFFFu)
                return fail("\"id\" must be 1 to 4294967295");
            id = request["id"].get<std::uint32_t>();
        }
        // Names are kept in lower case, as the HSM does with the names it is sent.
        std::string name = request["name"];
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
            return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        });
        // Checked on every chosen HSM first, so that a refusal changes nothing.
        for (Node* n : nodes)
            if (n->hsm->has_user(name, id))
                return fail("user " + name + " or its id exists on hsm " +
                            std::to_string(n->hsm->identity().index));
        json users = json::array();
        for (Node* n : nodes) {
            auto added = n->hsm->add_user(name, static_cast<std::uint32_t>(*type),
                                          request["password"].get<std::string>(), id);
            if (!added) return fail(added.error());
            users.push_back({{"hsm", n->hsm->identity().index}, {"id", *added}});
        }
        return json{{"ok", true}, {"users", users}};
    }
    if (cmd == "remove_user") {
        if (!request.contains("name") || !request["name"].is_string())
            return fail("remove_user needs \"name\"");
        std::string name = request["name"];
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
            return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        });
        json removed = json::array();
        for (Node* n : nodes)
            if (n->hsm->remove_user(name)) removed.push_back(n->hsm->identity().index);
        if (removed.empty()) return fail("no user " + name);
        return json{{"ok", true}, {"removed", removed}};
    }
    return fail("unknown command " + cmd);
}

asio::awaitable<void> Cluster::control_session(asio::local::stream_protocol::socket socket) {
    asio::streambuf buffer;
    boost::system::error_code ec;
    for (;;) {
        std::size_t n = co_await asio::async_read_until(
            socket, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        std::string line(asio::buffers_begin(buffer.data()),
                         asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(n));
        buffer.consume(n);
        json request = json::parse(line, nullptr, false);
        json reply;
        if (request.is_discarded()) {
            reply = json{{"ok", false}, {"error", "not JSON"}};
        } else {
            std::lock_guard lock(control_mutex_);
            reply = handle_control(request);
        }
        std::string text = reply.dump() + "\n";
        co_await asio::async_write(socket, asio::buffer(text),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

asio::awaitable<void> Cluster::control_accept(
    std::shared_ptr<asio::local::stream_protocol::acceptor> acceptor) {
    for (;;) {
        boost::system::error_code ec;
        auto socket =
            co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        asio::co_spawn(ioc_, control_session(std::move(socket)), asio::detached);
    }
}

bool Cluster::write_directory(const Pki& pki) {
    using ordered = nlohmann::ordered_json;
    const fs::path& d = options_.dir;
    ordered servers = ordered::array();
    for (auto& n : nodes_)
        servers.push_back(ordered{{"hostname", n->address}, {"port", n->port}, {"enable", true}});
    // Keys in the order the configuration writer uses.
    ordered cluster = {{"client_cert_path", (d / "client.pem").string()},
                       {"ca_cert_path", (d / "ca.pem").string()},
                       {"client_key_path", (d / "client.key").string()},
                       {"hsm_ca_file", (d / "hsm_ca.pem").string()},
                       {"cluster_id", "kestrion-sim"},
                       {"servers", servers}};
    ordered config = {
        {"clusters", ordered::array({ordered{{"type", "orvo"}, {"cluster", cluster}}})},
        {"logging", ordered{{"log_type", "term"}, {"log_level", "error"}}}};
    std::string ports;
    for (auto& n : nodes_) ports += std::to_string(n->port) + "\n";
    std::string env = "export KESTRION_CONFIG_FILENAME='" + (d / "kestrion_config.json").string() +
                      "'\nexport KESTRION_PIN='" + crypto_user_pin_ + "'\n";
    return write_file(d / "ca.pem", pki.ca_cert, false) &&
           write_file(d / "server.pem", pki.server_cert + pki.ca_cert, false) &&
           write_file(d / "server.key", pki.server_key, true) &&
           write_file(d / "client.pem", pki.client_cert, false) &&
           write_file(d / "client.key", pki.client_key, true) &&
           write_file(d / "hsm_ca.pem", pki.hsm_ca_cert, false) &&
           // The installation's default names, so that a configuration naming no server CA and
           // no client pair reaches this cluster with KESTRION_DEFAULT_CREDENTIALS_DIR=DIR.
           write_file(d / "default-ca-certificates.pem", pki.ca_cert, false) &&
           write_file(d / "default-client-cert.pem", pki.client_cert, false) &&
           write_file(d / "default-client-key.pem", pki.client_key, true) &&
           write_file(d / "hsm.pem", pki.hsm_cert, false) &&
           write_file(d / "hsm.key", pki.hsm_key, true) &&
           write_file(d / "kestrion_config.json", config.dump(2), false) &&
           write_file(d / "pin", crypto_user_pin_, true) &&
           write_file(d / "officer_pin", officer_pin_, true) &&
           write_file(d / "sim.env", env, true) && write_file(d / "ports", ports, false);
}

namespace {
// A key command that changes the stores of several HSMs writes the state file once, at its end,
// not once per key it inserts or removes (each write holds every key of the cluster).
thread_local int saves_deferred = 0;
thread_local bool save_pending = false;
}  // namespace

void Cluster::save_state() {
    if (loading_) return;
    if (saves_deferred > 0) {
        save_pending = true;
        return;
    }
    std::unique_lock lock(save_mutex_);
    const std::uint64_t asked = ++saves_asked_;
    while (saves_written_ < asked) {
        if (saving_) {
            save_done_cv_.wait(lock);
            continue;
        }
        // The snapshot is taken after this point, so it holds every change whose save was
        // asked for up to here.
        const std::uint64_t covered = saves_asked_;
        saving_ = true;
        lock.unlock();
        write_state_now();
        lock.lock();
        saving_ = false;
        saves_written_ = covered;
        save_done_cv_.notify_all();
    }
}

void Cluster::write_state_now() {
    ClusterState state;
    state.ca_cert = pki_.ca_cert;
    state.ca_key = pki_.ca_key;
    state.masking_key = masking_key_;
    state.next_handle = handles_.peek();
    state.crypto_user_password = crypto_user_password_;
    state.officer_password = officer_password_;
    state.ports = ports_;
    for (auto& n : nodes_) state.hsms.push_back(n->hsm->keys().snapshot());
    if (!write_file(options_.dir / state_file_name(), serialize_state(state), true))
        std::fprintf(stderr, "kestrion-hsm-sim: cannot write the state file in %s\n",
                     options_.dir.c_str());
}

// Key and statistics commands of the control socket.
json Cluster::key_control(const std::string& cmd, const json& request,
                          const std::vector<Node*>& nodes) {
    struct SaveOnce {
        Cluster& cluster;
        explicit SaveOnce(Cluster& c) : cluster(c) { ++saves_deferred; }
        ~SaveOnce() {
            if (--saves_deferred == 0 && save_pending) {
                save_pending = false;
                cluster.save_state();
            }
        }
    } save_once(*this);
    auto fail = [](std::string text) { return json{{"ok", false}, {"error", std::move(text)}}; };
    // "hsms": [i, ...] chooses HSMs for the key commands, like "hsm" does for one.
    std::vector<Node*> chosen = nodes;
    if (request.contains("hsms")) {
        if (!request["hsms"].is_array() || request["hsms"].empty())
            return fail("\"hsms\" must be a non-empty list of HSM indices");
        chosen.clear();
        for (const auto& v : request["hsms"]) {
            if (!v.is_number_unsigned() || v.get<std::size_t>() >= nodes_.size())
                return fail("no such hsm " + v.dump());
            Node* n = nodes_[v.get<std::size_t>()].get();
            if (std::find(chosen.begin(), chosen.end(), n) == chosen.end()) chosen.push_back(n);
        }
    }
    if (cmd == "stats") {
        json hsms = json::array();
        for (Node* n : chosen) {
            Hsm::Stats s = n->hsm->stats();
            json opcodes = json::object();
            for (const auto& [op, count] : s.opcodes) {
                char name[8];
                std::snprintf(name, sizeof name, "0x%02x", op);
                opcodes[name] = count;
            }
            json messages = json::object();
            for (const auto& [type, count] : s.messages) messages[std::to_string(type)] = count;
            hsms.push_back({{"hsm", n->hsm->identity().index},
                            {"logged_in_sessions", s.logged_in_sessions},
                            {"keys", n->hsm->keys().size()},
                            {"opcodes", opcodes},
                            {"messages", messages},
                            {"signatures", s.signatures}});
        }
        return json{{"ok", true}, {"hsms", hsms}};
    }
    if (cmd == "stats_reset") {
        for (Node* n : chosen) n->hsm->reset_stats();
        return json{{"ok", true}};
    }
    if (cmd == "create_secret_key") {
        if (!request.contains("type") || !request["type"].is_string())
            return fail("create_secret_key needs \"type\"");
        std::optional<Bytes> value;
        if (request.contains("value")) {
            value = hex_field(request["value"]);
            if (!value) return fail("\"value\" must be hex text");
        }
        auto key = generate_named_secret_key(
            libctx_.get(), request["type"], request.value("name", std::string()), handles_,
            value ? &*value : nullptr, request.value("session", false));
        if (!key) return fail(key.error());
        // "owner": the key belongs to that user (same id on every chosen HSM), who may then
        // share, delete and change it as if it had made the key.
        if (request.contains("owner")) {
            if (!request["owner"].is_string()) return fail("\"owner\" must be a user name");
            std::optional<std::uint32_t> owner;
            for (Node* n : chosen) {
                auto id = n->hsm->user_id(request["owner"].get<std::string>());
                if (!id || (owner && *owner != *id))
                    return fail("the owner must exist with one id on every chosen hsm");
                owner = id;
            }
            auto owned = std::make_shared<KeyObject>(**key);
            owned->owner = *owner;
            *key = std::move(owned);
        }
        json on = json::array();
        for (Node* n : chosen) {
            n->hsm->keys().insert(*key);
            on.push_back(n->hsm->identity().index);
        }
        return json{{"ok", true}, {"handle", (*key)->handle}, {"hsms", on}};
    }
    if (cmd == "create_key") {
        if (!request.contains("type") || !request["type"].is_string() ||
            !request.contains("name") || !request["name"].is_string())
            return fail("create_key needs \"type\" and \"name\"");
        std::string type = request["type"];
        std::string name = request["name"];
        if (!valid_key_file_type(type))
            return fail("unknown key type " + type +
                        " (rsa1024, rsa2048, rsa3072, rsa4096, rsapss2048, ec-p224, ec-p256, "
                        "ec-p384, ec-p521, "
                        "ec-secp256k1, ed25519)");
        if (!valid_key_file_name(name))
            return fail("key name must be letters, digits, '_', '-' or '.', not starting with '.'");
        auto pair = generate_named_key_pair(libctx_.get(), type, name, handles_);
        if (!pair) return fail(pair.error());
        auto written = write_key_files(libctx_.get(), options_.dir, name, *pair->private_key, pki_);
        if (!written) return fail(written.error());
        // "owner": the user the pair belongs to on every HSM, as if that user had made it.
        const std::string owner = request.value("owner", std::string());
        for (Node* n : chosen) {
            if (!owner.empty() && !n->hsm->user_id(owner))
                return fail("no user " + owner + " on HSM " +
                            std::to_string(n->hsm->identity().index));
        }
        json on = json::array();
        for (Node* n : chosen) {
            auto public_key = std::make_shared<KeyObject>(*pair->public_key);
            auto private_key = std::make_shared<KeyObject>(*pair->private_key);
            if (!owner.empty()) public_key->owner = private_key->owner = *n->hsm->user_id(owner);
            n->hsm->keys().insert(std::move(public_key));
            n->hsm->keys().insert(std::move(private_key));
            on.push_back(n->hsm->identity().index);
        }
        fs::path keys = options_.dir / "keys";
        return json{{"ok", true},
                    {"handle", pair->private_key->handle},
                    {"public_handle", pair->public_key->handle},
                    {"hsms", on},
                    {"private_key", (keys / (name + ".pem")).string()},
                    {"public_key", (keys / (name + ".pub.pem")).string()},
                    {"certificate", (keys / (name + ".crt")).string()}};
    }
    if (!request.contains("handle") || !request["handle"].is_number_unsigned())
        return fail(cmd + " needs \"handle\"");
    std::uint64_t handle = request["handle"].get<std::uint64_t>();
    if (cmd == "remove_key") {
        // A key pair leaves together: the handle named and its other half.
        json removed = json::array();
        for (Node* n : chosen) {
            KeyPtr key = n->hsm->keys().find(handle);
            if (!key) continue;
            n->hsm->keys().erase(handle);
            if (key->partner) n->hsm->keys().erase(key->partner);
            removed.push_back(n->hsm->identity().index);
        }
        if (removed.empty()) return fail("no chosen HSM holds key " + std::to_string(handle));
        return json{{"ok", true}, {"removed", removed}};
    }
    if (cmd == "delete_key") {
        // A deletion by another client of the cluster, as the HSMs carry it out: the key pair is
        // tombstoned, so no command finds or uses it and a copy of it is refused for good.
        json deleted = json::array();
        for (Node* n : chosen) {
            KeyPtr key = n->hsm->keys().find(handle);
            if (!key || key->tombstoned) continue;
            std::vector<KeyPtr> pair{key};
            if (KeyPtr other = key->partner ? n->hsm->keys().find(key->partner) : nullptr)
                pair.push_back(std::move(other));
            for (const KeyPtr& k : pair) {
                auto marked = std::make_shared<KeyObject>(*k);
                marked->tombstoned = true;
                n->hsm->keys().replace(std::move(marked));
            }
            deleted.push_back(n->hsm->identity().index);
        }
        if (deleted.empty()) return fail("no chosen HSM holds key " + std::to_string(handle));
        return json{{"ok", true}, {"deleted", deleted}};
    }
    if (cmd == "key_holders") {
        json held = json::array();
        json tombstoned = json::array();
        for (Node* n : chosen) {
            KeyPtr key = n->hsm->keys().find(handle);
            if (!key) continue;
            (key->tombstoned ? tombstoned : held).push_back(n->hsm->identity().index);
        }
        return json{{"ok", true}, {"held", held}, {"tombstoned", tombstoned}};
    }
    // copy_key: from the HSM "from" (default: the first holding it) to the chosen ones.
    KeyPtr key, partner;
    for (auto& n : nodes_) {
        if (request.contains("from") &&
            (!request["from"].is_number_unsigned() ||
             request["from"].get<std::size_t>() != n->hsm->identity().index))
            continue;
        if ((key = n->hsm->keys().find(handle))) {
            if (key->partner) partner = n->hsm->keys().find(key->partner);
            break;
        }
    }
    if (!key) return fail("no HSM to copy key " + std::to_string(handle) + " from");
    json copied = json::array();
    for (Node* n : chosen) {
        bool added = n->hsm->keys().insert(key);
        if (partner) added = n->hsm->keys().insert(partner) || added;
        if (added) copied.push_back(n->hsm->identity().index);
    }
    return json{{"ok", true}, {"copied", copied}};
}

int Cluster::run() {
    std::error_code fec;
    fs::create_directories(options_.dir, fec);
    options_.dir = fs::absolute(options_.dir);
    fs::remove(options_.dir / "ready", fec);
    libctx_.reset(OSSL_LIB_CTX_new());
    if (libctx_) provider_.reset(OSSL_PROVIDER_load(libctx_.get(), "default"));
    if (!provider_) {
        std::fputs("kestrion-hsm-sim: cannot load the default provider\n", stderr);
        return 1;
    }
    // The state of an earlier run on this directory: its test CA, masking key and keys.
    std::string state_error;
    auto state = load_state(libctx_.get(), options_.dir / state_file_name(), state_error);
    if (!state_error.empty()) {
        std::fprintf(stderr, "kestrion-hsm-sim: cannot read the state file %s\n",
                     state_error.c_str());
        return 1;
    }
    std::vector<std::string> addresses;
    for (unsigned i = 1; !options_.addresses.empty() && i <= options_.hsms; ++i)
        addresses.push_back(options_.addresses + "." + std::to_string(i));
    auto pki = state ? make_pki(libctx_.get(), state->ca_cert, state->ca_key, addresses)
                     : make_pki(libctx_.get(), {}, {}, addresses);
    if (!pki || !setup_tls(*pki)) {
        std::fprintf(stderr, "kestrion-hsm-sim: certificate set-up failed: %s\n",
                     pki ? "TLS context" : pki.error().c_str());
        return 1;
    }

    // Users every HSM knows from the start: fresh random passwords, kept across restarts.
    std::string cu_password = state && !state->crypto_user_password.empty()
                                  ? state->crypto_user_password
                                  : random_secret(libctx_.get(), 20);
    std::string co_password = state && !state->officer_password.empty()
                                  ? state->officer_password
                                  : random_secret(libctx_.get(), 20);
    crypto_user_password_ = cu_password;
    officer_password_ = co_password;
    crypto_user_pin_ = "kestrion_cu:" + cu_password;
    officer_pin_ = "kestrion_co:" + co_password;
    // One masking key for the whole cluster: a masked object opens on any HSM of this cluster
    // and on no HSM of another one.
    pki_ = *pki;
    std::array<std::uint8_t, 32>& masking_key = masking_key_;
    if (state && state->masking_key)
        masking_key = *state->masking_key;
    else
        RAND_bytes_ex(libctx_.get(), masking_key.data(), masking_key.size(), 0);
    if (state) handles_.restore(state->next_handle);
    for (unsigned i = 0; i < options_.hsms; ++i) {
        HsmIdentity id;
        id.index = i;
        id.node_id = 21 + i;  // node ids never equal zone ids
        id.zone_id = 1 + (i % 2);
        RAND_bytes_ex(libctx_.get(), id.password_key.data(), id.password_key.size(), 0);
        RAND_bytes_ex(libctx_.get(), reinterpret_cast<unsigned char*>(&id.pairing_value), 8, 0);
        id.partition_value_1 = 0x00010000u + i;
        id.partition_value_2 = 0x00A20000u + i;
        id.fips_state = 2;
        auto node = std::make_unique<Node>();
        node->hsm = std::make_unique<Hsm>(id, libctx_.get());
        node->hsm->set_masking_key(masking_key);
        node->hsm->set_handle_source(&handles_);
        if (!node->hsm->add_user("kestrion_co", 2, co_password) ||
            !node->hsm->add_user("kestrion_cu", 1, cu_password)) {
            std::fputs("kestrion-hsm-sim: cannot create the start-up users\n", stderr);
            return 1;
        }
        node->hsm->set_client_data(
            std::vector<std::string>{"MtlsConfiguration", "CertificateOperations",
                                     "EcdsaCheckCurveId", "EcdsaVerify", "Ed25519ph", "EcdhWithKdf",
                                     "AllowEcdsaWithWeakHash", "EcdhWithDigestKdf", "AllowMldsa"});
        nodes_.push_back(std::move(node));
    }
    // A few link threads share the links; the workers, which run the long commands of every
    // link, are one per core the process may use, so that RSA signatures from many callers
    // take every core the host leaves free. --threads sets both.
    const unsigned cores = usable_cores();
    unsigned threads =
        options_.threads ? std::max(2u, options_.threads) : std::clamp(cores, 2u, 8u);
    unsigned workers = options_.threads ? threads : std::max(2u, cores);
    for (unsigned i = 0; i < threads; ++i) link_threads_.push_back(std::make_unique<LinkThread>());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        Node& n = *nodes_[i];
        if (!addresses.empty()) n.address = addresses[i];
        // The port of the earlier run on this directory where it is still free, else the
        // kernel's choice.
        const bool reclaimed = addresses.empty() && state && i < state->ports.size() &&
                               state->ports[i] != 0 && open_listener(n, state->ports[i]);
        if (!reclaimed && !open_listener(n, addresses.empty() ? 0 : 2223)) {
            std::fprintf(stderr, "kestrion-hsm-sim: cannot listen on %s:%u\n", n.address.c_str(),
                         addresses.empty() ? 0u : 2223u);
            return 1;
        }
    }
    for (auto& n : nodes_) ports_.push_back(n->port);
    std::vector<Hsm::Node> facts;
    for (auto& n : nodes_)
        facts.push_back(
            {n->address, n->port, n->hsm->identity().zone_id, n->hsm->identity().node_id, true});
    for (auto& n : nodes_) n->hsm->set_cluster_nodes(facts);
    auto store = std::make_shared<CertStore>();
    for (auto& n : nodes_) n->hsm->set_cert_store(store);
    loading_ = true;
    if (state)
        for (std::size_t i = 0; i < state->hsms.size() && i < nodes_.size(); ++i)
            for (auto& key : state->hsms[i]) nodes_[i]->hsm->keys().insert(key);
    loading_ = false;
    for (auto& n : nodes_) n->hsm->keys().set_on_change([this] { save_state(); });
    save_state();

    if (!write_directory(*pki)) {
        std::fputs("kestrion-hsm-sim: cannot write the cluster directory\n", stderr);
        return 1;
    }
    fs::path socket_path = options_.dir / "control.sock";
    fs::remove(socket_path, fec);
    auto control = std::make_shared<asio::local::stream_protocol::acceptor>(ioc_);
    boost::system::error_code ec;
    // Bound by its relative name from inside the directory: socket addresses are limited to
    // 107 bytes, build trees are not.
    fs::current_path(options_.dir, fec);
    asio::local::stream_protocol::endpoint control_ep("control.sock");
    control->open(control_ep.protocol(), ec);
    if (!ec) control->bind(control_ep, ec);
    if (!ec) control->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "kestrion-hsm-sim: control socket %s: %s\n", socket_path.c_str(),
                     ec.message().c_str());
        return 1;
    }
    ::chmod(socket_path.c_str(), 0600);
    asio::co_spawn(ioc_, control_accept(control), asio::detached);

    asio::signal_set signals(ioc_, SIGINT, SIGTERM);
    signals.async_wait([this](boost::system::error_code, int) { ioc_.stop(); });

    write_file(options_.dir / "sim.pid", std::to_string(::getpid()) + "\n", false);
    write_file(options_.dir / "ready", "ready\n", false);

    for (auto& t : link_threads_) t->thread = std::thread([&ioc = t->ioc] { ioc.run(); });
    workers_.start(workers);
    // As many again for the control socket and the listeners: a control command that stops an
    // HSM waits for its listener to close on another of them, while more control commands may
    // wait for their turn.
    std::vector<std::thread> io;
    for (unsigned i = 1; i < threads; ++i) io.emplace_back([this] { ioc_.run(); });
    ioc_.run();
    for (auto& t : io) t.join();
    workers_.stop();
    for (auto& t : link_threads_) {
        t->work.reset();
        t->ioc.stop();
        t->thread.join();
    }
    for (auto& n : nodes_) n->acceptor.reset();

    fs::remove(options_.dir / "ready", fec);
    fs::remove(socket_path, fec);
    fs::remove(options_.dir / "sim.pid", fec);
    return 0;
}

}  // namespace

int run_simulator(const SimOptions& options) {
    try {
        Cluster cluster(options);
        return cluster.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrion-hsm-sim: %s\n", e.what());
        return 1;
    }
}

int run_ctl(const fs::path& dir, const std::string& line) {
    // Plain POSIX with poll() time-outs: a hung simulator must not hang its caller.
    if (::chdir(dir.c_str()) != 0) {
        std::fprintf(stderr, "kestrion-hsm-sim ctl: no directory %s\n", dir.c_str());
        return 1;
    }
    std::string path = "control.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "kestrion-hsm-sim ctl: socket path too long: %s\n", path.c_str());
        return 1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "kestrion-hsm-sim ctl: cannot connect to %s\n", path.c_str());
        if (fd >= 0) ::close(fd);
        return 1;
    }
    std::string text = line + "\n";
    std::string reply;
    bool ok =
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ok && reply.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            ok = false;
            break;
        }
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) {
        std::fputs("kestrion-hsm-sim ctl: no answer from the simulator\n", stderr);
        return 1;
    }
    reply.resize(reply.find('\n') + 1);
    std::fputs(reply.c_str(), stdout);
    json parsed = json::parse(reply, nullptr, false);
    return !parsed.is_discarded() && parsed.value("ok", false) ? 0 : 1;
}

}  // namespace kestrion_hsm_sim
