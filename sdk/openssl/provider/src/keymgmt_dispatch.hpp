// The key management dispatch tables of every family, for the operation query's rows.
#pragma once

#include <openssl/core.h>

namespace kestrion_openssl_provider::key_management {

extern const OSSL_DISPATCH rsa_keymgmt_functions[];
extern const OSSL_DISPATCH rsa_pss_keymgmt_functions[];
extern const OSSL_DISPATCH ec_keymgmt_functions[];
extern const OSSL_DISPATCH ed25519_keymgmt_functions[];
extern const OSSL_DISPATCH x25519_keymgmt_functions[];
extern const OSSL_DISPATCH x448_keymgmt_functions[];
extern const OSSL_DISPATCH dh_keymgmt_functions[];
extern const OSSL_DISPATCH dhx_keymgmt_functions[];
extern const OSSL_DISPATCH cmac_keymgmt_functions[];
extern const OSSL_DISPATCH hmac_keymgmt_functions[];

}  // namespace kestrion_openssl_provider::key_management
