// The two token service operations the providers need (role assumption, signed with the caller's
// credentials; web identity, unsigned), over the query protocol with XML answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "qelvo_config/providers.hpp"

namespace qelvo_config::vtok {

/// Where the token service is reached: an endpoint URL setting (service-specific first), else
/// the regional endpoint of the configured region.
std::expected<std::string, std::string> endpoint(const ProviderConfig& config);

/// "prefix-<milliseconds since the epoch>"
std::string default_session_name(std::string_view prefix, std::chrono::system_clock::time_point t);

boost::asio::awaitable<CredentialsResult> assume_role(ProviderConfig config, Credentials base,
                                                      std::string role_arn,
                                                      std::optional<std::string> external_id,
                                                      std::string session_name);

boost::asio::awaitable<CredentialsResult> assume_role_with_web_identity(ProviderConfig config,
                                                                        std::string role_arn,
                                                                        std::string session_name,
                                                                        std::string token);

}  // namespace qelvo_config::vtok
