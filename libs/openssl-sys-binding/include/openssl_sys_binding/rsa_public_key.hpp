// An RSA public key read from PEM text, held as the modulus and public exponent bytes that HSM
// requests carry.
#pragma once

#include <openssl_sys_binding/openssl_error.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

struct rsa_st;

namespace openssl_sys_binding::rsa_public_key {

// Both callers report their own error in its place.
struct RsaPublicKeyConversionError {
    enum class Variant : std::uint8_t { PemParsing, MissingComponent };
    Variant variant;
    OpenSslErrorStack stack;  // PemParsing
    std::string component;    // MissingComponent: "Modulus (n)" or "PublicExponent (e)"
};

struct RsaPublicKey {
    // Unsigned big-endian, no leading zero bytes, never empty.
    std::vector<std::uint8_t> modulus;
    std::vector<std::uint8_t> public_exponent;

    // The first "PUBLIC KEY" block (SubjectPublicKeyInfo) of the text; it must hold an RSA key.
    static std::expected<RsaPublicKey, RsaPublicKeyConversionError> from_pem_key(
        std::vector<std::uint8_t> pem);
    // Takes ownership of `rsa` and frees it in every case.
    static std::expected<RsaPublicKey, RsaPublicKeyConversionError> from_openssl_rsa_public_key(
        rsa_st* rsa);
};

}  // namespace openssl_sys_binding::rsa_public_key
