#include "openssl_sys_binding/private_library_context.hpp"

#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

namespace openssl_sys_binding {

OSSL_LIB_CTX* private_library_context() noexcept {
    static OSSL_LIB_CTX* const context = [] {
        // A fresh context reads no openssl.cnf, so it never loads this module again.
        OSSL_LIB_CTX* created = OSSL_LIB_CTX_new();
        if (created != nullptr && OSSL_PROVIDER_load(created, "default") == nullptr) {
            OSSL_LIB_CTX_free(created);
            created = nullptr;
        }
        return created;
    }();
    return context;
}

X509Ptr read_pem_certificate(BIO* bio, OSSL_LIB_CTX* libctx) {
    // The object made in the context carries it into the decoding of its public key.
    X509Ptr certificate(X509_new_ex(libctx, nullptr));
    if (!certificate) return certificate;
    X509* target = certificate.get();
    if (PEM_read_bio_X509(bio, &target, nullptr, nullptr) == nullptr) {
        // A failed decoding frees the object and clears the pointer; a text without a further
        // block leaves both alone.
        if (target == nullptr) (void)certificate.release();
        return X509Ptr();
    }
    return certificate;
}

}  // namespace openssl_sys_binding
