/*
 * Runs three listeners on loopback: HTTPS, plain HTTP and a control port for tests. For the first
 * two, each connection gets an id and a record, its requests are read one by one and passed to
 * Routes::answer, and the chosen answer is sent with whatever delay, cut, stall or trickle it asks
 * for. The control port fills and reads the same Routes, so a script posted there shapes later
 * answers on the other ports. All of it is coroutines on one io_context, driven by the thread that
 * calls run(), so nothing here may block.
 */
#include "server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <fmt/format.h>
#include <atomic>
#include <chrono>

namespace kestrion_cloud_stub {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

// Shared by the HTTPS and plain listeners, so an id names one connection across both. Control
// connections take none.
std::atomic<std::uint64_t> next_connection{1};

std::string reason(int status) {
    auto r = http::obsolete_reason(static_cast<http::status>(status));
    return r.empty() ? std::string("Status") : std::string(r);
}

// Unknown versions are shown in hex, so a reserved value that a client mixes into its list appears
// as, say, "0x0a0a" and is not lost.
std::string version_name(int v) {
    switch (v) {
        case TLS1_VERSION:
            return "TLSv1";
        case TLS1_1_VERSION:
            return "TLSv1.1";
        case TLS1_2_VERSION:
            return "TLSv1.2";
        case TLS1_3_VERSION:
            return "TLSv1.3";
    }
    return fmt::format("0x{:04x}", v);
}

// Records what the client offers before the handshake goes on.
int client_hello_cb(SSL* ssl, int*, void*) {
    // serve_tls stores the record here before the handshake and clears it afterwards. This
    // callback only observes: it lets the handshake go on in every case.
    auto* info = static_cast<ConnectionInfo*>(SSL_get_app_data(ssl));
    if (!info) return SSL_CLIENT_HELLO_SUCCESS;
    const unsigned char* p = nullptr;
    std::size_t n = SSL_client_hello_get0_ciphers(ssl, &p);
    // Each cipher suite takes two bytes.
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        const SSL_CIPHER* c = SSL_CIPHER_find(ssl, p + i);
        info->offered_ciphers.push_back(c ? SSL_CIPHER_standard_name(c)
                                          : fmt::format("0x{:02x}{:02x}", p[i], p[i + 1]));
    }
    // The list starts after a two-byte length, and each group is a big-endian pair: bytes 00 1d
    // give 29.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &p, &n) == 1 && n >= 2)
        for (std::size_t i = 2; i + 1 < n; i += 2)
            info->offered_groups.push_back(p[i] << 8 | p[i + 1]);
    // Here the length before the list is a single byte, so the entries start at 1.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &p, &n) == 1 && n >= 1)
        for (std::size_t i = 1; i + 1 < n; i += 2)
            info->offered_versions.push_back(version_name(p[i] << 8 | p[i + 1]));
    // After a two-byte list length, each name has its own length byte: 02 'h' '2' moves i on by 3.
    // The loop condition keeps a name from reaching past the end of the extension.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p,
                                  &n) == 1 &&
        n >= 2)
        for (std::size_t i = 2; i < n && i + 1 + p[i] <= n; i += 1 + p[i])
            info->offered_alpn.emplace_back(reinterpret_cast<const char*>(p + i + 1), p[i]);
    return SSL_CLIENT_HELLO_SUCCESS;
}

// Only HTTP/1.1 is served here; HTTP/2 comes from a proxy in front.
int alpn_select_cb(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
    // In wire form, with the length 8 in front. It is static because the chosen pointer can point
    // into it and is read after this function returns.
    static const unsigned char h11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* sel = nullptr;
    // With no protocol in common the handshake goes on without ALPN instead of failing.
    if (SSL_select_next_proto(&sel, outlen, h11, sizeof h11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
}

// Suspends only the calling coroutine; a blocking sleep would stop every connection, since they
// share one thread.
awaitable<void> sleep_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(use_awaitable);
}

// Writes all of the text or throws; serve_tls and serve_plain catch that. The text must stay alive
// until the write is done, as only a view of it is held.
template <class Stream>
awaitable<void> write_text(Stream& s, std::string_view text) {
    co_await asio::async_write(s, asio::buffer(text.data(), text.size()), use_awaitable);
}

// Sends one answer; false when the connection must end after it.
template <class Stream>
awaitable<bool> send_answer(Stream& s, const Answer& a) {
    // The delay comes first, so it also applies to an answer that drops the connection before the
    // head.
    if (a.delay_ms > 0) co_await sleep_ms(a.delay_ms);
    if (a.drop == Answer::Drop::BeforeHead) co_return false;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", a.status, reason(a.status));
    bool has_length = false;
    for (const auto& [n, v] : a.headers) {
        // A content-length given among the scripted headers is sent as it is, and no second one is
        // added.
        if (boost::beast::iequals(n, "content-length")) has_length = true;
        head += n + ": " + v + "\r\n";
    }
    std::size_t announced = a.content_length.value_or(a.body.size());
    if (!has_length) head += fmt::format("content-length: {}\r\n", announced);
    head += "\r\n";
    co_await write_text(s, head);
    if (a.drop == Answer::Drop::AfterHead) co_return false;
    std::string_view body = a.body;
    // Being optional, 0 is a real setting: the head goes out and then nothing of the body. The
    // head has still announced the full length, so the client keeps waiting.
    if (a.stall_after) {
        co_await write_text(s, body.substr(0, std::min(*a.stall_after, body.size())));
        // Hold the connection open and silent until the client gives up.
        char sink[512];
        boost::system::error_code ec;
        for (;;) {
            co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
            // Whatever the client sends meanwhile is thrown away; only an error, such as the
            // client closing, ends the loop.
            if (ec) co_return false;
        }
    }
    if (a.trickle_bytes > 0) {
        // A body of 10 bytes with trickle_bytes 4 goes out as 4, 4 and 2, with a pause before the
        // second and third piece.
        for (std::size_t i = 0; i < body.size(); i += a.trickle_bytes) {
            if (i > 0) co_await sleep_ms(a.trickle_ms);
            co_await write_text(s, body.substr(i, a.trickle_bytes));
        }
    } else {
        co_await write_text(s, body);
    }
    // When more was announced than sent, say 100 for a body of 10, the connection must close: the
    // client would otherwise take the next answer for the rest of this body.
    co_return announced <= body.size();
}

template <class Stream>
awaitable<void> serve_http(Stream& s, Routes& routes, std::uint64_t id) {
    // Lives across requests, because a read may already have taken in the start of the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
        // A parser handles one message, so each request gets a new one. A body over the 16 MiB
        // limit is a read error and ends the connection.
        http::request_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        boost::system::error_code ec;
        // The head is read alone so that the header check below can act before any more of the
        // body is read.
        co_await http::async_read_header(s, buffer, parser,
                                         asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        // A client's stalled upload: its body is left unread until the client gives up.
        if (parser.get()["x-stub-stop-reading"] == "1") {
            // A fixed 30 seconds; then the connection ends without an answer, and the request is
            // not logged in Routes.
            co_await sleep_ms(30000);
            co_return;
        }
        co_await http::async_read(s, buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        auto& req = parser.get();
        Request r;
        r.connection = id;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        // Without a question mark find gives npos and the whole target is the path. verify_qsig4
        // relies on the path being the start of target.
        r.path = r.target.substr(0, r.target.find('?'));
        for (const auto& f : req) r.headers.emplace_back(f.name_string(), f.value());
        r.body = req.body();
        // Runs on the event loop's thread, so a handler that blocks holds up all connections.
        Answer a = routes.answer(r);
        if (!co_await send_answer(s, a) || !req.keep_alive()) co_return;
    }
}

awaitable<void> serve_tls(tcp::socket socket, asio::ssl::context& ctx, Routes& routes) {
    asio::ssl::stream<tcp::socket> s(std::move(socket), ctx);
    // Must outlive the handshake, as the client hello callback writes into it through the pointer
    // set below.
    ConnectionInfo info;
    info.id = next_connection++;
    SSL_set_app_data(s.native_handle(), &info);
    boost::system::error_code ec;
    co_await s.async_handshake(asio::ssl::stream_base::server,
                               asio::redirect_error(use_awaitable, ec));
    if (!ec) {
        SSL* ssl = s.native_handle();
        info.version = SSL_get_version(ssl);
        info.cipher = SSL_CIPHER_standard_name(SSL_get_current_cipher(ssl));
        const unsigned char* alpn = nullptr;
        unsigned int alpn_len = 0;
        SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
        info.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    }
    // Cleared so that no later callback touches the record. It is stored whether or not the
    // handshake succeeded: after a failure it still shows what the client offered, with the
    // negotiated fields left empty.
    SSL_set_app_data(s.native_handle(), nullptr);
    routes.record_connection(info);
    if (ec) co_return;
    // A write to a client that has gone throws; catching it here ends just this connection and
    // still reaches the close below.
    try {
        co_await serve_http(s, routes, info.id);
    } catch (const std::exception&) {
    }
    // No close_notify: a dropped connection must look dropped.
    s.lowest_layer().close(ec);
}

awaitable<void> serve_plain(tcp::socket socket, Routes& routes) {
    // Only the id is set; the TLS fields stay empty, which marks a plain connection in the list.
    ConnectionInfo info;
    info.id = next_connection++;
    routes.record_connection(info);
    try {
        co_await serve_http(socket, routes, info.id);
    } catch (const std::exception&) {
    }
    boost::system::error_code ec;
    socket.close(ec);
}

http::response<http::string_body> control_answer(Routes& routes,
                                                 const http::request<http::string_body>& req) {
    http::response<http::string_body> res(http::status::ok, req.version());
    res.set(http::field::content_type, "application/json");
    auto fail = [&](std::string message) {
        res.result(http::status::bad_request);
        res.body() = nlohmann::json{{"error", std::move(message)}}.dump();
    };
    std::string target(req.target());
    if (req.method() == http::verb::post && target == "/script") {
        // With exceptions turned off, bad JSON comes back as a discarded value, which the next
        // check refuses.
        auto j = nlohmann::json::parse(req.body(), nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("path") || !j["path"].is_string() ||
            !j.contains("answers") || !j["answers"].is_array()) {
            fail("expected {\"method\"?, \"path\", \"answers\": [...]}");
        } else {
            std::vector<Answer> answers;
            std::string error;
            // All or nothing: the first bad answer stops the loop and sets error, and then none of
            // the list is queued.
            for (const auto& aj : j["answers"]) {
                auto a = Answer::from_json(aj, error);
                if (!a) break;
                answers.push_back(std::move(*a));
            }
            if (!error.empty())
                fail(error);
            else {
                // Without a method the script is stored under an empty one, which matches any
                // method.
                routes.script(j.value("method", std::string()), j["path"], std::move(answers));
                res.body() = "{}";
            }
        }
    } else if (req.method() == http::verb::post && target == "/reset") {
        routes.reset();
        res.body() = "{}";
    } else if (req.method() == http::verb::get && target == "/requests") {
        res.body() = routes.requests_json().dump();
    } else if (req.method() == http::verb::get && target == "/connections") {
        res.body() = routes.connections_json().dump();
    } else if (auto answer = routes.control(std::string(req.method_string()), target, req.body())) {
        res.result(static_cast<http::status>(answer->first));
        res.body() = std::move(answer->second);
    } else {
        res.result(http::status::not_found);
        res.body() = "{\"error\":\"unknown control request\"}";
    }
    // Sets the content length from the body, so it has to come after the last change to the body.
    res.prepare_payload();
    return res;
}

// The reply is written after the command has taken effect, so a client that waits for it can rely
// on its script being in place.
awaitable<void> serve_control(tcp::socket socket, Routes& routes) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
        http::request<http::string_body> req;
        co_await http::async_read(socket, buffer, req, asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        auto res = control_answer(routes, req);
        co_await http::async_write(socket, res, asio::redirect_error(use_awaitable, ec));
        if (ec || !req.keep_alive()) break;
    }
    socket.close(ec);
}

template <class Serve>
awaitable<void> accept_loop(tcp::acceptor& acceptor, Serve serve) {
    for (;;) {
        tcp::socket s = co_await acceptor.async_accept(use_awaitable);
        // Each connection runs as its own coroutine, so a stalled one does not keep the loop from
        // accepting the next.
        asio::co_spawn(acceptor.get_executor(), serve(std::move(s)), asio::detached);
    }
}

// Port 0 lets the system pick a free port, so several stubs can run side by side. The acceptor is
// bound and listening on return, so the port is known before run().
tcp::acceptor listen(asio::io_context& io) {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a;
}

}  // namespace

// The order of members matters: the acceptors are built from io, so it must come before them and
// be destroyed after them. Routes is only referenced and must outlive the server.
struct Server::Impl {
    asio::io_context io{1};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor https = listen(io);
    tcp::acceptor plain = listen(io);
    tcp::acceptor control = listen(io);
    Routes& routes;
    explicit Impl(Routes& r) : routes(r) {}
};

Server::Server(Routes& routes, const Pki& pki, const Options& options)
    : impl_(std::make_unique<Impl>(routes)) {
    SSL_CTX* ctx = impl_->tls.native_handle();
    SSL_CTX_set_min_proto_version(ctx, options.min_tls);
    SSL_CTX_set_max_proto_version(ctx, options.max_tls);
    // At higher security levels OpenSSL may refuse the old protocol versions even when the minimum
    // allows them; level 0 lifts that.
    if (options.min_tls < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
    // The server's own certificate must come first in the chain, followed by its issuer.
    impl_->tls.use_certificate_chain(asio::buffer(pki.server_cert + pki.ca_cert));
    impl_->tls.use_private_key(asio::buffer(pki.server_key), asio::ssl::context::pem);
    SSL_CTX_set_client_hello_cb(ctx, client_hello_cb, nullptr);
    SSL_CTX_set_alpn_select_cb(ctx, alpn_select_cb, nullptr);
}

// Defined here because destroying impl_ needs the complete Impl.
Server::~Server() = default;

// Read from the bound socket, as the system chose the number; this works before run() is called.
std::uint16_t Server::https_port() const {
    return impl_->https.local_endpoint().port();
}
std::uint16_t Server::http_port() const {
    return impl_->plain.local_endpoint().port();
}
std::uint16_t Server::control_port() const {
    return impl_->control.local_endpoint().port();
}

// Queues the three accept loops and then blocks the caller for as long as the io_context has work,
// which a waiting accept provides.
void Server::run() {
    auto& i = *impl_;
    asio::co_spawn(
        i.io,
        accept_loop(i.https,
                    [&i](tcp::socket s) { return serve_tls(std::move(s), i.tls, i.routes); }),
        asio::detached);
    asio::co_spawn(
        i.io,
        accept_loop(i.plain, [&i](tcp::socket s) { return serve_plain(std::move(s), i.routes); }),
        asio::detached);
    asio::co_spawn(
        i.io,
        accept_loop(i.control,
                    [&i](tcp::socket s) { return serve_control(std::move(s), i.routes); }),
        asio::detached);
    i.io.run();
}

}  // namespace kestrion_cloud_stub
