// The credential services of the stand-in (see credential_routes.cpp).
#pragma once

#include "stub.hpp"

namespace kestrion_cloud_stub {

void add_credential_routes(Routes& routes);

}  // namespace kestrion_cloud_stub
