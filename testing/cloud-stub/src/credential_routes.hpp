// The credential services of the stand-in (see credential_routes.cpp).
#pragma once

#include <memory>

#include "qsig4_verifier.hpp"
#include "stub.hpp"

namespace kestrion_cloud_stub {

// `keys` receives every key handed out, so that other services accept requests signed with it.
void add_credential_routes(Routes& routes, std::shared_ptr<KeyStore> keys);

}  // namespace kestrion_cloud_stub
