// The signature dispatch tables, for the operation query's rows.
#pragma once

#include <openssl/core.h>

namespace kestrion_openssl_provider::signature {

// The same in both modes: signing, and verification through the software provider.
extern const OSSL_DISPATCH rsa_signature_functions[];
extern const OSSL_DISPATCH ecdsa_signature_functions[];
extern const OSSL_DISPATCH ed25519_signature_functions[];

}  // namespace kestrion_openssl_provider::signature
