// Owning holders for every OpenSSL object this library creates.
//
// Each alias frees its object with the matching OpenSSL free function. Holders of the legacy
// key types (EC_KEY, RSA) exist only in files that opt into OpenSSL's deprecated API by defining
// OPENSSL_SUPPRESS_DEPRECATED before including OpenSSL.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace openssl_sys_binding {

template <auto FreeFn>
struct OsslDeleter {
    template <typename T>
    void operator()(T* object) const noexcept {
        FreeFn(object);
    }
};

template <typename T, auto FreeFn>
using OsslPtr = std::unique_ptr<T, OsslDeleter<FreeFn>>;

using Asn1ObjectPtr = OsslPtr<ASN1_OBJECT, &ASN1_OBJECT_free>;
using Asn1OctetStringPtr = OsslPtr<ASN1_OCTET_STRING, &ASN1_OCTET_STRING_free>;
using Asn1TimePtr = OsslPtr<ASN1_TIME, &ASN1_TIME_free>;
using Asn1TypePtr = OsslPtr<ASN1_TYPE, &ASN1_TYPE_free>;
using BigNumPtr = OsslPtr<BIGNUM, &BN_free>;
// For private numbers: wiped before they are freed.
using SecretBigNumPtr = OsslPtr<BIGNUM, &BN_clear_free>;
using BigNumCtxPtr = OsslPtr<BN_CTX, &BN_CTX_free>;
using BioPtr = OsslPtr<BIO, &BIO_free_all>;
using EcGroupPtr = OsslPtr<EC_GROUP, &EC_GROUP_free>;
using EcPointPtr = OsslPtr<EC_POINT, &EC_POINT_free>;
using EcdsaSigPtr = OsslPtr<ECDSA_SIG, &ECDSA_SIG_free>;
using EvpCipherPtr = OsslPtr<EVP_CIPHER, &EVP_CIPHER_free>;
using EvpCipherCtxPtr = OsslPtr<EVP_CIPHER_CTX, &EVP_CIPHER_CTX_free>;
using EvpKdfPtr = OsslPtr<EVP_KDF, &EVP_KDF_free>;
using EvpKdfCtxPtr = OsslPtr<EVP_KDF_CTX, &EVP_KDF_CTX_free>;
using EvpPkeyPtr = OsslPtr<EVP_PKEY, &EVP_PKEY_free>;
using EvpPkeyCtxPtr = OsslPtr<EVP_PKEY_CTX, &EVP_PKEY_CTX_free>;
using EvpMdPtr = OsslPtr<EVP_MD, &EVP_MD_free>;
using EvpMdCtxPtr = OsslPtr<EVP_MD_CTX, &EVP_MD_CTX_free>;
using OsslLibCtxPtr = OsslPtr<OSSL_LIB_CTX, &OSSL_LIB_CTX_free>;
using SslPtr = OsslPtr<SSL, &SSL_free>;
using SslCtxPtr = OsslPtr<SSL_CTX, &SSL_CTX_free>;
using X509Ptr = OsslPtr<X509, &X509_free>;
using X509SigPtr = OsslPtr<X509_SIG, &X509_SIG_free>;

// OSSL_PROVIDER_unload returns a status, so it needs a wrapper to act as a deleter.
struct OsslProviderDeleter {
    void operator()(OSSL_PROVIDER* provider) const noexcept { OSSL_PROVIDER_unload(provider); }
};
using OsslProviderPtr = std::unique_ptr<OSSL_PROVIDER, OsslProviderDeleter>;

}  // namespace openssl_sys_binding

#ifdef OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rsa.h>

namespace openssl_sys_binding {
using EcKeyPtr = OsslPtr<EC_KEY, &EC_KEY_free>;
using RsaPtr = OsslPtr<RSA, &RSA_free>;
}  // namespace openssl_sys_binding
#endif
