// The HSM management service of the stand-in (see management_routes.cpp).
#pragma once

#include <memory>

#include "qsig4_verifier.hpp"
#include "stub.hpp"

namespace kestrion_cloud_stub {

void add_management_routes(Routes& routes, std::shared_ptr<KeyStore> keys);

}  // namespace kestrion_cloud_stub
