// libcurl's multi interface driven from Asio: curl tells which sockets to watch and when its
// timer fires; Asio waits for readiness and hands the events back to curl.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "qelvo_vennic_http_client/client.hpp"

namespace qelvo_vennic_http_client::client {

namespace asio = boost::asio;
namespace api = qelvo_vennic_runtime_api::client;
namespace http = qelvo_vennic_runtime_api::http;
using api::ConnectorError;
using api::HttpConnectorFuture;
using qelvo_vennic_types::BoxError;
using qelvo_vennic_types::Bytes;
using qelvo_vennic_types::ErrorKind;
using qelvo_vennic_types::Level;

namespace {

constexpr const char* kTarget = "qelvo_vennic_http_client::client";

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void curl_init_once() {
    // A function-local static is initialized once even when threads race, so curl's global setup
    // runs a single time. The CurlConnector constructor calls this, which puts the setup before
    // any handle the connector creates.
    static CurlGlobal g;
}

// Sockets curl opened, each with a generation, so that poisoning a connection that has since
// closed cannot touch a later socket that got the same number.
struct SocketRegistry {
    // Guards the maps, because a poison function handed to the caller may run on a different
    // thread from curl's callbacks.
    std::mutex mu;
    std::map<curl_socket_t, std::uint64_t> open;
    // Starts at 1, which leaves 0 to mean no connection: find returns 0 when nothing matches, and
    // run offers no connection metadata for it.
    std::uint64_t next = 1;
    std::map<curl_socket_t, std::uint64_t> poisoned;

    // Opens the socket in curl's place so that it can be recorded. If socket 9 is opened as
    // generation 1, closed, and opened again as generation 2, a late poison(9, 1) compares 2 with
    // 1 and leaves the new connection alone.
    static curl_socket_t open_cb(void* clientp, curlsocktype, struct curl_sockaddr* a) {
        auto* r = static_cast<SocketRegistry*>(clientp);
        curl_socket_t s = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
        if (s == CURL_SOCKET_BAD) return s;
        std::lock_guard lock(r->mu);
        r->open[s] = r->next++;
        return s;
    }
    static int close_cb(void* clientp, curl_socket_t s) {
        auto* r = static_cast<SocketRegistry*>(clientp);
        {
            std::lock_guard lock(r->mu);
            // Forgotten before it is closed: once closed, the number can be given to another
            // thread's socket, and erasing afterwards could remove that new entry.
            r->open.erase(s);
        }
        return ::close(s);
    }
    // The open socket whose local and remote ports are these: the connection a transfer got.
    std::pair<curl_socket_t, std::uint64_t> find(int local_port, int remote_port) {
        std::lock_guard lock(mu);
        for (const auto& [s, gen] : open) {
            sockaddr_storage a{}, b{};
            socklen_t al = sizeof a, bl = sizeof b;
            // A socket that is open but not yet connected has no peer, so getpeername fails and
            // the socket is passed over.
            if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &al) != 0 ||
                ::getpeername(s, reinterpret_cast<sockaddr*>(&b), &bl) != 0)
                continue;
            if (port_of(a) == local_port && port_of(b) == remote_port) return {s, gen};
        }
        return {CURL_SOCKET_BAD, 0};
    }
    static int port_of(const sockaddr_storage& a) {
        // Ports are stored in network byte order, while curl passes them to prereq_cb as plain
        // integers.
        if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
        if (a.ss_family == AF_INET6)
            return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
        return -1;
    }
    std::uint64_t generation(curl_socket_t s) {
        std::lock_guard lock(mu);
        auto it = open.find(s);
        return it == open.end() ? 0 : it->second;
    }
    // Ends the connection for both sides; curl finds it dead and never reuses it.
    void poison(curl_socket_t s, std::uint64_t gen) {
        std::lock_guard lock(mu);
        auto it = open.find(s);
        // Shuts the connection down without closing the descriptor, which stays curl's to close
        // through close_cb. The check and the shutdown happen under one lock, so close_cb cannot
        // release the number between them.
        if (it != open.end() && it->second == gen) ::shutdown(s, SHUT_RDWR);
    }
};

class Multi;

// A request body that streams: what curl has not taken yet, and how the task that reads the
// caller's body and curl's read callback meet.
struct Upload {
    // The chunk being sent. Bytes before off have been given to curl, and feed_upload replaces the
    // chunk only when off has reached its end.
    std::string buf;
    std::size_t off = 0;
    bool done = false;
    // Set when read_cb had nothing to give and curl stopped asking; feed_upload must then resume
    // the transfer or it would stay stopped.
    bool paused = false;
    // Cleared by the Transfer's destructor, which tells feed_upload to stop, as that task may
    // outlive the request.
    bool alive = true;
    // A failure of the caller's body. It makes read_cb abort the transfer, and run reports it in
    // place of curl's own error.
    qelvo_vennic_types::BoxError error;
    // Used as an event rather than a clock: cancelling it wakes feed_upload. It is optional
    // because a timer needs an executor, which run supplies.
    std::optional<asio::steady_timer> signal;
};

// One request and its response as it arrives.
struct Transfer {
    // Owned here and freed by the destructor. The header list, request body and error buffer below
    // are used by curl in place, so they have to last as long as this handle.
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string request_body;
    char errbuf[CURL_ERROR_SIZE] = {};
    // Weak, so an unfinished response body does not keep a pool alive after its execution context
    // has shut down.
    std::weak_ptr<Multi> multi;

    long status = 0;
    curl_socket_t socket = CURL_SOCKET_BAD;
    std::uint64_t generation = 0;
    std::string remote, local;
    std::vector<std::pair<std::string, std::string>> response_headers;
    bool head_done = false;
    // Body bytes that have arrived but that CurlBody has not taken yet.
    std::string pending;
    bool done = false;
    CURLcode result = CURLE_OK;
    std::optional<asio::steady_timer> signal;
    std::shared_ptr<Upload> upload;

    // Wakes whoever waits in wait_change. With no one waiting the call is lost, so waiters look at
    // the fields first and wait only if nothing has changed.
    void notify() {
        if (signal) signal->cancel();
    }
    ~Transfer();
};

// One curl multi handle with its connection pool, tied to one executor. It has no lock of its own,
// so the event handlers, the timer and the coroutines that use it must not run at the same time.
class Multi : public std::enable_shared_from_this<Multi> {
  public:
    Multi(asio::any_io_executor ex, std::shared_ptr<SocketRegistry> registry)
        : ex_(std::move(ex)), timer_(ex_), registry_(std::move(registry)) {
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::socket_cb);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::timer_cb);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }
    ~Multi() {
        for (auto& [fd, w] : watches_) {
            boost::system::error_code ec;
            // The descriptors only borrow curl's sockets. They let go of them here, before
            // curl_multi_cleanup closes pooled connections through close_cb, which still needs
            // registry_.
            w->desc.cancel(ec);
            w->desc.release();
        }
        curl_multi_cleanup(multi_);
    }
    const asio::any_io_executor& executor() const { return ex_; }
    SocketRegistry& registry() { return *registry_; }
    const std::shared_ptr<SocketRegistry>& registry_ptr() { return registry_; }

    void add(Transfer* t) {
        // Recorded before curl gets the handle, so that action can find the transfer when it
        // finishes.
        transfers_[t->easy] = t;
        curl_multi_add_handle(multi_, t->easy);
    }
    void remove(Transfer* t) {
        // The map tells whether curl still has the handle: action takes finished transfers out
        // itself, so a second removal, such as the one in the Transfer's destructor, does nothing.
        if (transfers_.erase(t->easy)) curl_multi_remove_handle(multi_, t->easy);
    }

  private:
    // Asio's view of one curl socket. Wait handlers share ownership of it, so it stays valid for a
    // handler that runs after the socket was removed.
    struct Watch {
        asio::posix::stream_descriptor desc;
        int want = 0;
        bool reading = false, writing = false, active = true;
        explicit Watch(asio::any_io_executor ex, int fd) : desc(ex, fd) {}
    };

    // Called by curl when its interest in a socket changes. The first mention of a socket creates
    // its Watch; later ones update want and start whichever waits are lacking.
    static int socket_cb(CURL*, curl_socket_t s, int what, void* userp, void*) {
        auto* self = static_cast<Multi*>(userp);
        if (what == CURL_POLL_REMOVE) {
            auto it = self->watches_.find(s);
            if (it != self->watches_.end()) {
                // Cancelling does not reach a handler already queued with success, so the handler
                // also checks this flag before it passes the socket to curl.
                it->second->active = false;
                boost::system::error_code ec;
                it->second->desc.cancel(ec);
                // The socket stays curl's to close.
                it->second->desc.release();
                self->watches_.erase(it);
            }
            return 0;
        }
        auto& w = self->watches_[s];
        if (!w) w = std::make_shared<Watch>(self->ex_, s);
        w->want = what;
        self->arm(s, w);
        return 0;
    }

    // Keeps a single timer for the whole pool, replaced whenever curl names a new timeout; a
    // negative value means curl wants none. Even a timeout of 0 goes through the timer, because
    // calling back into curl from inside its own callback would recurse.
    static int timer_cb(CURLM*, long timeout_ms, void* userp) {
        auto* self = static_cast<Multi*>(userp);
        self->timer_.cancel();
        if (timeout_ms < 0) return 0;
        self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        std::weak_ptr<Multi> weak = self->weak_from_this();
        self->timer_.async_wait([weak](boost::system::error_code ec) {
            if (ec) return;
            if (auto m = weak.lock()) m->action(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    // Starts one wait per direction that curl wants and that has none outstanding. CURL_POLL_INOUT
    // is 3 and holds both bits, IN as 1 and OUT as 2, so it starts two waits.
    void arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
        std::weak_ptr<Multi> weak = weak_from_this();
        if ((w->want & CURL_POLL_IN) && !w->reading) {
            w->reading = true;
            w->desc.async_wait(asio::posix::stream_descriptor::wait_read,
                               [weak, w, s](boost::system::error_code ec) {
                                   w->reading = false;
                                   if (ec || !w->active) return;
                                   if (auto m = weak.lock()) {
                                       m->action(s, CURL_CSELECT_IN);
                                       // Each wait fires once, so it has to be started again. This
                                       // comes after action because curl may have changed want or
                                       // removed the socket during that call.
                                       if (w->active) m->arm(s, w);
                                   }
                               });
        }
        if ((w->want & CURL_POLL_OUT) && !w->writing) {
            w->writing = true;
            w->desc.async_wait(asio::posix::stream_descriptor::wait_write,
                               [weak, w, s](boost::system::error_code ec) {
                                   w->writing = false;
                                   if (ec || !w->active) return;
                                   if (auto m = weak.lock()) {
                                       m->action(s, CURL_CSELECT_OUT);
                                       if (w->active) m->arm(s, w);
                                   }
                               });
        }
    }

    // Lets curl work on one socket or on its timeout, then collects finished transfers. Each is
    // dropped from the map and from curl and marked done, and its waiter is woken to read the
    // result.
    void action(curl_socket_t s, int ev) {
        // Holds the pool for the length of the call, whatever is released on the way.
        auto keep = shared_from_this();
        int running = 0;
        curl_multi_socket_action(multi_, s, ev, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = transfers_.find(msg->easy_handle);
            if (it == transfers_.end()) continue;
            Transfer* t = it->second;
            transfers_.erase(it);
            curl_multi_remove_handle(multi_, t->easy);
            t->done = true;
            t->result = msg->data.result;
            t->notify();
        }
    }

    asio::any_io_executor ex_;
    asio::steady_timer timer_;
    CURLM* multi_;
    std::shared_ptr<SocketRegistry> registry_;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::map<CURL*, Transfer*> transfers_;
};

// The connection pools of the connectors used on one execution context; they end with it, while
// its reactor still exists.
class MultiService final : public asio::execution_context::service {
  public:
    using key_type = MultiService;
    static inline asio::execution_context::id id;
    explicit MultiService(asio::execution_context& ctx) : service(ctx) {}
    void shutdown() override {
        // The pools are moved out under the lock and destroyed after it is released, at the end of
        // the function, since closing connections runs curl's callbacks.
        std::map<const void*, std::shared_ptr<Multi>> gone;
        {
            std::lock_guard lock(mu);
            gone.swap(multis);
        }
    }
    std::mutex mu;
    // Keyed by the address of a connector's State, so each connector has its own pool on this
    // context.
    std::map<const void*, std::shared_ptr<Multi>> multis;
};

// The order matters: the handle leaves the multi before it is freed, and the header list is freed
// only after the handle that points to it. Destroying a Transfer early therefore also cancels its
// request.
Transfer::~Transfer() {
    if (upload) {
        upload->alive = false;
        upload->signal->cancel();
    }
    if (auto m = multi.lock()) m->remove(this);
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
}

std::string addr(const char* ip, long port) {
    // No address gives an empty string, which run later leaves out of the connection metadata.
    if (!ip || !*ip) return {};
    std::string_view v(ip);
    // A colon within the address marks it as IPv6, which needs brackets to keep the port apart.
    return v.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", v, port)
                                                 : fmt::format("{}:{}", v, port);
}

// Called once the transfer has its connection, new or reused, before the request goes out.
int prereq_cb(void* userp, char* remote_ip, char* local_ip, int remote_port, int local_port) {
    auto* t = static_cast<Transfer*>(userp);
    t->remote = addr(remote_ip, remote_port);
    t->local = addr(local_ip, local_port);
    if (auto m = t->multi.lock())
        std::tie(t->socket, t->generation) = m->registry().find(local_port, remote_port);
    return CURL_PREREQFUNC_OK;
}

// Curl calls this once per header line, including the status line and the blank line that ends a
// head.
std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // A new status line starts a new head, so headers of an earlier interim answer are
        // dropped.
        t->response_headers.clear();
        // The code is the three characters after the first space: in "HTTP/1.1 200 OK" the space
        // is at 8 and the code is read from 9 to 11. "HTTP/2 404" works the same way.
        auto sp = line.find(' ');
        t->status = sp == std::string_view::npos
                        ? 0
                        : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
        // Interim answers (100 Continue) are followed by the real head.
        if (t->status >= 200) {
            t->head_done = true;
            t->notify();
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() &&
               (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        t->response_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
}

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    t->pending.append(data, size * n);
    t->notify();
    // A smaller count would make curl fail the transfer with a write error.
    return size * n;
}

// Hands curl what the caller's body gave so far; pauses the transfer until there is more.
std::size_t read_cb(char* dest, std::size_t size, std::size_t n, void* userp) {
    auto* u = static_cast<Upload*>(userp);
    if (u->error) return CURL_READFUNC_ABORT;
    if (u->off < u->buf.size()) {
        std::size_t k = std::min(size * n, u->buf.size() - u->off);
        std::memcpy(dest, u->buf.data() + u->off, k);
        u->off += k;
        if (u->off == u->buf.size()) u->signal->cancel();
        return k;
    }
    if (u->done) return 0;
    u->paused = true;
    u->signal->cancel();
    return CURL_READFUNC_PAUSE;
}

// Reads the caller's body chunk by chunk as curl takes it, so the body is read while it is sent.
asio::awaitable<void> feed_upload(std::shared_ptr<Upload> u, std::weak_ptr<Transfer> transfer,
                                  qelvo_vennic_types::SdkBody body) {
    // Holds the Upload strongly but the Transfer weakly, so a slow body does not keep an abandoned
    // request alive.
    for (;;) {
        // Waits until curl has taken the whole chunk. A wake-up is only a hint, so the condition
        // is tested again each time.
        while (u->alive && u->off < u->buf.size()) {
            u->signal->expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await u->signal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!u->alive) co_return;
        auto chunk = co_await body.next();
        // The request may have ended while the body was being read, so the transfer is looked up
        // again before it is touched.
        auto t = transfer.lock();
        if (!t || !u->alive) co_return;
        if (!chunk) {
            u->error = std::move(chunk.error());
        } else if (!*chunk) {
            // Only an absent chunk ends the body. An empty one does not: read_cb finds nothing in
            // it and pauses again.
            u->done = true;
        } else {
            u->buf.assign((*chunk)->view());
            u->off = 0;
        }
        if (u->paused && !t->done) {
            // Cleared before curl resumes, so that if read_cb pauses again during the call its
            // mark is kept. An error resumes the transfer too, since read_cb has to run to abort
            // it.
            u->paused = false;
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
        if (u->done || u->error) co_return;
    }
}

// Waits for the transfer to change, or for the deadline; false when the deadline passed.
asio::awaitable<bool> wait_change(Transfer& t, std::chrono::steady_clock::time_point deadline) {
    // Setting the expiry cancels any wait already pending on this timer, so a transfer can have
    // one waiter at a time.
    t.signal->expires_at(deadline);
    boost::system::error_code ec;
    co_await t.signal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled wait is a notification and gives true even if the deadline has just passed. True
    // means only that the caller should look at the fields again.
    co_return ec == asio::error::operation_aborted || std::chrono::steady_clock::now() < deadline;
}

std::string curl_message(const Transfer& t) {
    std::string m = curl_easy_strerror(t.result);
    // The buffer stays empty unless curl wrote details, which are then added in brackets.
    if (t.errbuf[0]) m += std::string(" (") + t.errbuf + ")";
    return m;
}

// The response body as it arrives from the connection.
class CurlBody final : public qelvo_vennic_types::BodyStream {
  public:
    explicit CurlBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
    asio::awaitable<std::expected<std::optional<Bytes>, BoxError>> next_data() override {
        for (;;) {
            // Pending bytes go out before the result is looked at, so data that arrived ahead of a
            // failure still reaches the reader.
            if (!t_->pending.empty()) {
                Bytes b(std::exchange(t_->pending, std::string()));
                co_return std::optional<Bytes>(std::move(b));
            }
            if (t_->done) {
                if (t_->result != CURLE_OK)
                    co_return std::unexpected(
                        qelvo_vennic_types::box_error(CurlError(t_->result, curl_message(*t_))));
                co_return std::optional<Bytes>();
            }
            // The read timeout ends with the response head, so waiting for body data has no
            // deadline here.
            co_await wait_change(*t_, std::chrono::steady_clock::time_point::max());
        }
    }
    bool is_end_stream() const override { return t_->done && t_->pending.empty(); }

  private:
    // Keeps the transfer running after run has returned. Dropping the body destroys the Transfer,
    // which removes it from the pool.
    std::shared_ptr<Transfer> t_;
};

// Sorts curl's result into the error kinds of the runtime: user for a request that cannot be sent
// as given, io for connection and TLS trouble, and other for the rest.
ConnectorError classify(const Transfer& t, std::optional<Duration> connect_timeout) {
    auto source = [&] {
        return qelvo_vennic_types::box_error(CurlError(t.result, curl_message(t)));
    };
    switch (t.result) {
        // The connect timeout is the one limit run sets in curl. The read timeout is kept by run
        // itself, so a timeout reported by curl is taken as one of connecting.
        case CURLE_OPERATION_TIMEDOUT:
            return ConnectorError::timeout(qelvo_vennic_types::box_error(
                HttpTimeoutError("HTTP connect", connect_timeout.value_or(Duration::zero()))));
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return ConnectorError::user(source());
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return ConnectorError::io(source());
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            // The connection ended before the whole message.
            return ConnectorError::other(source(), ErrorKind::TransientError);
        default:
            VENNIC_LOG(
                Level::Warn, kTarget,
                "curl error not recognized; if this error should be retried, please report it",
                {{"err", CurlError(t.result, curl_message(t)).display()}});
            return ConnectorError::other(source(), std::nullopt);
    }
}

class CurlConnector final : public api::HttpConnector {
  public:
    CurlConnector(std::optional<Duration> connect_timeout, std::optional<Duration> read_timeout)
        : connect_timeout_(connect_timeout),
          read_timeout_(read_timeout),
          state_(std::make_shared<State>()) {
        curl_init_once();
    }
    // The coroutine refers to this connector rather than copying it, so the connector must outlive
    // the returned future.
    HttpConnectorFuture call(http::Request request) const override {
        return HttpConnectorFuture::later(run(std::move(request)));
    }
    std::string debug() const override {
        return qelvo_vennic_types::DebugStruct("Adapter")
            .field("client", "\"curl multi\"")
            .finish();
    }

  private:
    struct State {
        std::shared_ptr<SocketRegistry> registry = std::make_shared<SocketRegistry>();
    };

    // Finds or creates the pool for this connector on the caller's execution context. Sockets and
    // timers belong to a context, so connections are not shared between contexts.
    std::shared_ptr<Multi> multi_for(const asio::any_io_executor& ex) const {
        auto& ctx = asio::query(ex, asio::execution::context);
        if (!asio::has_service<MultiService>(ctx)) {
            // The reactor and timer services first, so they outlive the pools at shutdown.
            asio::steady_timer timer(ex);
            asio::posix::stream_descriptor desc(ex);
        }
        auto& svc = asio::use_service<MultiService>(ctx);
        std::lock_guard lock(svc.mu);
        // A first use inserts a null pointer, which the next line fills while the lock is still
        // held.
        auto& m = svc.multis[state_.get()];
        if (!m) m = std::make_shared<Multi>(ex, state_->registry);
        return m;
    }

    asio::awaitable<std::expected<http::Response, ConnectorError>> run(
        http::Request request) const {
        auto ex = co_await asio::this_coro::executor;
        const auto& uri = request.uri();
        if (!uri.scheme() || (*uri.scheme() != "https" && *uri.scheme() != "http") ||
            !uri.authority())
            co_return std::unexpected(ConnectorError::user(
                qelvo_vennic_types::box_message("invalid request address: " + uri.as_string())));
        auto multi = multi_for(ex);
        auto t = std::make_shared<Transfer>();
        t->signal.emplace(ex);
        t->multi = multi;
        t->easy = curl_easy_init();
        CURL* e = t->easy;
        // A body of known content is read at once; a true stream is read while it is sent.
        auto request_body = request.take_body();
        if (request_body.is_stream() && !request_body.bytes_contents()) {
            t->upload = std::make_shared<Upload>();
            t->upload->signal.emplace(ex);
            auto size = request_body.content_length();
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_READFUNCTION, read_cb);
            curl_easy_setopt(e, CURLOPT_READDATA, t->upload.get());
            // A size of -1 tells curl that the length is not known in advance.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             size ? static_cast<curl_off_t>(*size) : curl_off_t{-1});
            // May start before the transfer is added to the pool: paused is still false until
            // read_cb has run, so the handle is not touched.
            asio::co_spawn(ex, feed_upload(t->upload, t, std::move(request_body)), asio::detached);
        } else {
            auto body = co_await request_body.collect();
            // Nothing has been sent at this point, so the failure is reported as the caller's.
            if (!body) co_return std::unexpected(ConnectorError::user(std::move(body.error())));
            t->request_body = std::string(body->view());
        }
        curl_easy_setopt(e, CURLOPT_URL, uri.as_string().c_str());
        // Replaces only the method word. How curl treats the body still follows from the other
        // options, so a streamed PUT uses the POST machinery.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method().c_str());
        // Without this curl would wait for the body that a HEAD response announces but does not
        // carry.
        if (request.method() == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        if (!t->upload &&
            (!t->request_body.empty() || request.method() == "POST" || request.method() == "PUT")) {
            // Curl keeps this pointer without copying the bytes, so the body lives in the
            // Transfer. POST and PUT come here even when empty, which states a length of 0.
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(t->request_body.size()));
        }
        for (const auto& [name, value] : request.headers().iter())
            t->headers = curl_slist_append(t->headers, fmt::format("{}: {}", name, value).c_str());
        // curl adds these itself unless told not to; the request carries what it wants.
        t->headers = curl_slist_append(t->headers, "Expect:");
        if (!request.headers().contains("accept"))
            t->headers = curl_slist_append(t->headers, "Accept:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, prereq_cb);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_cb);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_cb);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
        // Keeps curl from using signals for timeouts, which would not work in a program with
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // HTTP/2 is tried over TLS only; plain http requests stay with HTTP/1.1.
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
        curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
        // One option carries both bounds: the lowest version, TLS 1.2, combined with the highest,
        // TLS 1.3.
        curl_easy_setopt(e, CURLOPT_SSLVERSION,
                         static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                             static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
        curl_easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, kTls12Suites);
        curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS, kTls13Suites);
        curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, kGroups);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        const std::string& roots = native_roots();
        // Curl takes its own copy, so the blob struct may go out of scope; the const_cast only
        // satisfies its field type.
        curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
        // Clears the file and directory built into curl, so that the roots from native_roots are
        // the ones used.
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        // Curl reads 0 as its default of 300 seconds. A timeout of 500 microseconds converts to 0
        // ms and is raised to 1, and no timeout becomes a very large value.
        long connect_ms =
            connect_timeout_
                ? std::max<long>(
                      1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               *connect_timeout_)
                                               .count()))
                : LONG_MAX / 2;
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &SocketRegistry::open_cb);
        // These callbacks get the registry and not the Transfer, because a pooled connection can
        // be closed long after the request that opened it. The Multi keeps the registry alive
        // until its cleanup is over.
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, multi->registry_ptr().get());
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &SocketRegistry::close_cb);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, multi->registry_ptr().get());
        // Comes after all options are set. The pool stores a plain pointer, which holds because
        // the Transfer's destructor removes it.
        multi->add(t.get());

        // One deadline runs from here to the response head, so connecting and sending the request
        // count against it as well.
        auto deadline = read_timeout_
                            ? std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      *read_timeout_)
                            : std::chrono::steady_clock::time_point::max();
        while (!t->head_done && !t->done) {
            if (!co_await wait_change(*t, deadline)) {
                if (t->head_done || t->done) break;  // ready in the same turn wins
                // Stops curl's work on the request at once; the removal in the destructor then
                // finds nothing to do.
                multi->remove(t.get());
                co_return std::unexpected(ConnectorError::timeout(
                    qelvo_vennic_types::box_error(HttpTimeoutError("HTTP read", *read_timeout_))));
            }
        }
        // The transfer ended without a response head. A failure after the head is not handled
        // here: the response is returned, and its body reports the error.
        if (!t->head_done) {
            // The caller's body failed: its error, not curl's report of the abort.
            if (t->upload && t->upload->error)
                co_return std::unexpected(ConnectorError::user(std::move(t->upload->error)));
            co_return std::unexpected(classify(*t, connect_timeout_));
        }

        // The connection that served this request, for a poisoning interceptor.
        if (const auto* capture =
                request.extensions().get<api::connection::CaptureVennicConnection>()) {
            // Copied out so that the retriever does not hold the Transfer. The registry is shared,
            // so poisoning after the connection has closed finds no matching entry and does
            // nothing.
            curl_socket_t fd = t->socket;
            std::string remote = t->remote, local = t->local;
            auto registry = multi->registry_ptr();
            std::uint64_t gen = t->generation;
            auto copy = *capture;
            copy.set_connection_retriever(
                [=]() -> std::optional<api::connection::ConnectionMetadata> {
                    if (gen == 0) return std::nullopt;
                    api::connection::ConnectionMetadata::Builder b;
                    b.proxied(false).poison_fn([registry, fd, gen] { registry->poison(fd, gen); });
                    if (!remote.empty()) b.remote_addr(remote);
                    if (!local.empty()) b.local_addr(local);
                    return b.build();
                });
        }

        auto status = http::StatusCode::try_from(static_cast<std::uint16_t>(t->status));
        auto headers = http::Headers::from_raw(t->response_headers);
        if (!status || !headers) {
            multi->remove(t.get());
            co_return std::unexpected(ConnectorError::other(
                qelvo_vennic_types::box_error(status ? headers.error() : status.error()),
                std::nullopt));
        }
        // Returned as soon as the head is complete; body bytes that came with it wait in pending
        // for the first read.
        http::Response response(
            *status, qelvo_vennic_types::SdkBody::from_stream(std::make_unique<CurlBody>(t)));
        response.headers_mut() = std::move(*headers);
        co_return response;
    }

    std::optional<Duration> connect_timeout_;
    std::optional<Duration> read_timeout_;
    // Copies of a connector share this pointer, and since its address is the pool key, they share
    // the pools too.
    std::shared_ptr<State> state_;
};

}  // namespace

// Opens no connection: a pool is created at the first request on a context, and connections follow
// from there.
SharedHttpConnector make_connector(std::optional<Duration> connect_timeout,
                                   std::optional<Duration> read_timeout) {
    return SharedHttpConnector(CurlConnector(connect_timeout, read_timeout));
}

}  // namespace qelvo_vennic_http_client::client
