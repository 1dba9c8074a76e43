// What the cloud clients' tests share: running a coroutine to its end, and the built-in partition
// table (never one named by the environment).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "qelvo_sdk_kestrionv2/endpoint_lib.hpp"

namespace qelvo_sdk_kestrionv2::test_support {

// Runs `op` on a context of its own; what it throws is thrown here.
template <class T>
T run(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    return std::move(*out);
}

inline const endpoint_lib::PartitionResolver& builtin() {
    static auto r =
        endpoint_lib::PartitionResolver::new_from_json(endpoint_lib::builtin_partitions_document());
    return *r;
}

}  // namespace qelvo_sdk_kestrionv2::test_support
