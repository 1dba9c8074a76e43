// The session as the provider holds it: the composite session interface over one RirazuSession.
// Capabilities whose operation families are not built yet answer with their own "not
// implemented" error and send nothing.
#pragma once

#include <kestrion_secret_alloc/secret_string.hpp>

#include <memory>
#include <optional>

namespace kestrion_core::session {
class Session;
}

namespace provider_orvo::session {

class RirazuSession;

struct CoreSessionOptions {
    // The password a new cluster's unactivated "admin" accepts; cluster activation refuses to
    // run without it (it is never built into the program).
    std::optional<kestrion_secret_alloc::SecretString> initial_admin_password;
};

std::shared_ptr<kestrion_core::session::Session> make_core_session(
    std::shared_ptr<RirazuSession> session);
std::shared_ptr<kestrion_core::session::Session> make_core_session(
    std::shared_ptr<RirazuSession> session, CoreSessionOptions options);

}  // namespace provider_orvo::session
