/*
 * Resolves host names with the system resolver without blocking the thread that awaits the result.
 * resolve_dns starts a coroutine that posts lookup to a small thread pool and resumes on its own
 * executor with the addresses as text, or with a ResolveDnsError. Address literals are answered
 * without asking the resolver.
 */
#include "qelvo_vennic_client_runtime/dns.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <vector>

namespace qelvo_vennic_runtime::client::dns {

namespace asio = boost::asio;
using qelvo_vennic_runtime_api::client::ResolveDnsError;
using Result = std::expected<std::vector<std::string>, ResolveDnsError>;

namespace {

// Lookups block; they run here so the runtime's own threads keep going.
asio::thread_pool& blocking_pool() {
    // Four threads allow four lookups at once; further ones queue until a thread is free.
    static asio::thread_pool pool(4);
    return pool;
}

ResolveDnsError io_error(std::string message) {
    return ResolveDnsError(qelvo_vennic_types::box_message(std::move(message)));
}

Result lookup(const std::string& name) {
    // The C calls below stop at the first nul byte and would look up a shortened name.
    if (name.find('\0') != std::string::npos)
        return std::unexpected(io_error("data provided contains a nul byte"));
    char text[INET6_ADDRSTRLEN];
    in_addr v4{};
    // A literal comes back in the form inet_ntop writes, so "0:0:0:0:0:0:0:1" becomes "::1" in the
    // IPv6 case below.
    if (::inet_pton(AF_INET, name.c_str(), &v4) == 1)
        return std::vector<std::string>{::inet_ntop(AF_INET, &v4, text, sizeof text)};
    in6_addr v6{};
    if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1)
        return std::vector<std::string>{::inet_ntop(AF_INET6, &v6, text, sizeof text)};

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(name.c_str(), "0", &hints, &found);
    if (rc != 0)
        return std::unexpected(
            io_error(std::string("failed to lookup address information: ") + ::gai_strerror(rc)));
    // Takes ownership only after success, since a failed call leaves no list to free.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    std::vector<std::string> out;
    // Keeps the resolver's order and skips entries that are neither IPv4 nor IPv6.
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const void* addr = nullptr;
        if (a->ai_family == AF_INET)
            addr = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        else if (a->ai_family == AF_INET6)
            addr = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
        if (addr && ::inet_ntop(a->ai_family, addr, text, sizeof text)) out.emplace_back(text);
    }
    return out;
}

// The lookup runs on the pool; its result is handed back on the awaiting executor, so no
// coroutine frame ever crosses threads.
asio::awaitable<Result> resolve(std::string name) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [](auto handler, std::string name) {
            // While the lookup is on the pool, the awaiting executor may have nothing else to do.
            // The guard keeps its context from running out of work and stopping before the result
            // is posted back.
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(blocking_pool(), [name = std::move(name), handler = std::move(handler),
                                         work = std::move(work)]() mutable {
                auto ex = work.get_executor();
                // The capture r = lookup(name) is evaluated here, on the pool thread, before the
                // post. Moving the call into the lambda's body would block the awaiting executor
                // instead.
                asio::post(ex, [handler = std::move(handler), r = lookup(name)]() mutable {
                    std::move(handler)(std::move(r));
                });
            });
        },
        asio::use_awaitable, std::move(name));
}

}  // namespace

qelvo_vennic_runtime_api::client::DnsFuture RuntimeDnsResolver::resolve_dns(
    std::string name) const {
    // The name is moved into the coroutine's own parameter, so it does not depend on the caller's
    // string staying alive.
    return qelvo_vennic_runtime_api::client::DnsFuture::later(resolve(std::move(name)));
}

}  // namespace qelvo_vennic_runtime::client::dns
