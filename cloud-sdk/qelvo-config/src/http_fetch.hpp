// One unsigned request through the client's pipeline (time limits, retries by status, the
// shared HTTP client), as the metadata and container credential providers make them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qelvo_config/provider_config.hpp"

namespace qelvo_config::detail {

struct FetchRequest {
    std::string endpoint;  // scheme and authority
    std::string method;
    std::string target;  // path and query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Header values may hold tokens.
    std::string debug() const {
        return "FetchRequest { method: " + method + ", target: " + target + " }";
    }
};

struct FetchSettings {
    std::string service;
    std::string operation;
    std::uint32_t max_attempts = 1;
    std::optional<qelvo_vennic_types::Duration> connect_timeout, read_timeout, operation_timeout,
        attempt_timeout;
    /// Statuses that are not an answer (retried while attempts are left).
    std::function<bool(int)> retry_status;
    /// The service id and version the user agent names; none: no user agent is written.
    std::optional<std::pair<std::string, std::string>> api_metadata;
    /// Statuses that count as an answer.
    std::function<bool(int)> success = [](int s) { return s >= 200 && s <= 299; };
};

struct FetchAnswer {
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct FetchError {
    enum class Kind { Status, Dispatch, Timeout, Other };
    Kind kind;
    FetchAnswer answer;  // Status only
    std::shared_ptr<qelvo_vennic_types::DynError> source;
};

boost::asio::awaitable<std::expected<FetchAnswer, FetchError>> fetch(ProviderConfig config,
                                                                     FetchSettings settings,
                                                                     FetchRequest request);

}  // namespace qelvo_config::detail
