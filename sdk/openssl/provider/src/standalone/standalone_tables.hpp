// The algorithm arrays offered only in standalone mode, one per operation, each ended by an
// all-NULL entry.
#pragma once

#include <openssl/core.h>

namespace kestrion_openssl_provider {
namespace digest {
extern const OSSL_ALGORITHM algorithms[];
}
namespace cipher {
extern const OSSL_ALGORITHM algorithms[];
}
namespace mac {
extern const OSSL_ALGORITHM algorithms[];
}
namespace kdf {
extern const OSSL_ALGORITHM algorithms[];
}
namespace rand {
extern const OSSL_ALGORITHM algorithms[];
}
namespace key_exchange {
extern const OSSL_ALGORITHM algorithms[];
}
namespace asymmetric_ciphers {
extern const OSSL_ALGORITHM algorithms[];
}
namespace kem {
extern const OSSL_ALGORITHM algorithms[];
}
namespace decoder {
extern const OSSL_ALGORITHM* const algorithms;
}
namespace store {
extern const OSSL_ALGORITHM algorithms[];
}
}  // namespace kestrion_openssl_provider
