// The DNS resolver: address literals, a real lookup, and the errors of failed lookups.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include "qelvo_vennic_client_runtime/dns.hpp"

namespace {

using qelvo_vennic_runtime::client::dns::RuntimeDnsResolver;
using Result =
    std::expected<std::vector<std::string>, qelvo_vennic_runtime_api::client::ResolveDnsError>;

// Runs the asynchronous lookup to its end on a private io_context. The coroutine captures locals
// by reference, which holds because run() returns only after the coroutine has finished, and by
// then out has been filled.
Result resolve(std::string name) {
    boost::asio::io_context io;
    std::optional<Result> out;
    auto future = RuntimeDnsResolver().resolve_dns(std::move(name));
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await future.get()); },
        boost::asio::detached);
    io.run();
    return std::move(*out);
}

TEST(DnsResolver, LiteralsAndNames) {
    EXPECT_EQ(resolve("127.0.0.1"), (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_EQ(resolve("::1"), (std::vector<std::string>{"::1"}));
    auto local = resolve("localhost");
    ASSERT_TRUE(local.has_value());
    // Either loopback address is accepted, since hosts differ in whether localhost maps to IPv4,
    // IPv6 or both.
    EXPECT_TRUE(std::ranges::any_of(
        *local, [](const std::string& a) { return a == "127.0.0.1" || a == "::1"; }));
}

TEST(DnsResolver, FailedLookupsCarryTheirCause) {
    // The .invalid domain is reserved and does not resolve. The explicit length 10 keeps the
    // embedded null, 5 + 1 + 4 characters; without it the string would end at "local".
    for (std::string name : {std::string("no-such-host.invalid"), std::string("local\0host", 10)}) {
        auto r = resolve(name);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().display(), "failed to perform DNS lookup");
        ASSERT_NE(r.error().source(), nullptr);
        EXPECT_FALSE(r.error().source()->display().empty());
    }
}

}  // namespace
