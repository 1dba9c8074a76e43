// PEM_read_bio_RSA_PUBKEY and RSA_get0_key are deprecated in OpenSSL 3.0; the legacy RSA object is
// part of this conversion's interface.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "openssl_sys_binding/rsa_public_key.hpp"

#include <openssl_sys_binding/ossl_ptr.hpp>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <climits>

namespace openssl_sys_binding::rsa_public_key {

namespace {
// Gives the big-endian magnitude without leading zeros, so 65537 becomes 01 00 01. Null and zero
// both give an empty vector, which the caller treats as a missing component.
std::vector<std::uint8_t> to_bytes(const BIGNUM* value) {
    if (value == nullptr) {
        return {};
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, bytes.data());
    return bytes;
}
}  // namespace

std::expected<RsaPublicKey, RsaPublicKeyConversionError> RsaPublicKey::from_pem_key(
    std::vector<std::uint8_t> pem) {
    // BIO_new_mem_buf takes an int length and treats a negative one as a request to use strlen, so
    // the size is limited before the cast.
    if (pem.size() >= static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(RsaPublicKeyConversionError{
            RsaPublicKeyConversionError::Variant::PemParsing, OpenSslErrorStack::capture(), {}});
    }
    // The BIO reads straight from pem without copying it, so pem must stay alive and unchanged
    // until parsing ends.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    RSA* rsa = bio ? PEM_read_bio_RSA_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (rsa == nullptr) {
        return std::unexpected(RsaPublicKeyConversionError{
            RsaPublicKeyConversionError::Variant::PemParsing, OpenSslErrorStack::capture(), {}});
    }
    return from_openssl_rsa_public_key(rsa);
}

// Takes ownership of rsa, which must not be null, and frees it on success and failure alike.
std::expected<RsaPublicKey, RsaPublicKeyConversionError> RsaPublicKey::from_openssl_rsa_public_key(
    rsa_st* rsa) {
    RsaPtr owned(rsa);
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    RSA_get0_key(owned.get(), &n, &e, nullptr);
    // n and e are borrowed from the RSA object and vanish with it, so their bytes are copied out
    // here.
    RsaPublicKey key{to_bytes(n), to_bytes(e)};
    if (key.public_exponent.empty()) {
        return std::unexpected(RsaPublicKeyConversionError{
            RsaPublicKeyConversionError::Variant::MissingComponent, {}, "PublicExponent (e)"});
    }
    if (key.modulus.empty()) {
        return std::unexpected(RsaPublicKeyConversionError{
            RsaPublicKeyConversionError::Variant::MissingComponent, {}, "Modulus (n)"});
    }
    return key;
}

}  // namespace openssl_sys_binding::rsa_public_key
