// The library context of the module's own OpenSSL work (TLS links, certificates, password
// encryption, digests, random numbers). A host whose default context prefers this provider, or
// holds no provider yet while it loads this one, would otherwise recurse into the provider or
// fail to decode.
#pragma once

#include <openssl_sys_binding/ossl_ptr.hpp>

namespace openssl_sys_binding {

// One context per process with OpenSSL's "default" provider loaded, created on first use and kept
// for the life of the process (links and keys made in it may outlive every owner we could name).
// Null only when OpenSSL cannot create it.
OSSL_LIB_CTX* private_library_context() noexcept;

// The next "CERTIFICATE" block of `bio`, decoded in `libctx` (its public key included), or null
// with OpenSSL's error queue telling why (PEM_R_NO_START_LINE at the end of the text).
X509Ptr read_pem_certificate(BIO* bio, OSSL_LIB_CTX* libctx);

}  // namespace openssl_sys_binding
