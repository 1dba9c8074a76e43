// What the role-assuming providers share on top of the token service client: the default session
// name and the turn of a token service credentials block into credentials.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "qelvo_config/providers.hpp"
#include "qelvo_sdk_vtok/client.hpp"

namespace qelvo_config::vtok {

/// "prefix-<milliseconds since the epoch>"
std::string default_session_name(std::string_view prefix, std::chrono::system_clock::time_point t);

/// The credentials block of a token service answer, named for the provider that asked.
CredentialsResult into_credentials(std::optional<qelvo_sdk_vtok::types::Credentials> block,
                                   std::string_view provider_name);

/// One role step: `AssumeRole` signed with `base`, on a client made from the given shared
/// configuration; only the role, the external id and the session name are sent.
boost::asio::awaitable<CredentialsResult> assume_role(const SdkConfig& client_config,
                                                      Credentials base, std::string role_arn,
                                                      std::optional<std::string> external_id,
                                                      std::string session_name);

}  // namespace qelvo_config::vtok
