// The result type of every asynchronous session operation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kestrion_core {

// An owned pending result: awaited on the runtime, or completed by a synchronous caller through
// the blocking bridge. Every failure is the operation's own error value.
template <class T, class E>
using Pending = boost::asio::awaitable<std::expected<T, E>>;

using Bytes = std::vector<std::uint8_t>;
// User names a new key is shared with.
using ShareUsers = std::optional<std::vector<std::string>>;

}  // namespace kestrion_core
