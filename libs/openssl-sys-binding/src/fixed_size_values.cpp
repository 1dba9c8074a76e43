/*
 * Wraps byte vectors in types that guarantee a fixed length, and computes SHA-256 digests into one
 * of them. Both factories reject a wrong length with an error carrying the given and the expected
 * size.
 */
#include "openssl_sys_binding/fixed_size_values.hpp"

#include <openssl_sys_binding/ossl_ptr.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

namespace openssl_sys_binding::fixed_size_values {

std::string Sha256HashError::message() const {
    return fmt::format("Invalid hash length: {}. Expected hash length: {} bytes.", given, expected);
}

std::string ConversionError::message() const {
    return fmt::format("Invalid signature length: {}. The valid size is: {}", given, valid);
}

std::expected<Sha256Hash, Sha256HashError> Sha256Hash::from_hashed_vec(
    std::vector<std::uint8_t> bytes) {
    // The length must be checked before the copy, which writes into the hash's own storage without
    // a bound of its own.
    if (bytes.size() != length) {
        return std::unexpected(Sha256HashError{bytes.size(), length});
    }
    Sha256Hash hash;
    std::copy(bytes.begin(), bytes.end(), hash.bytes_.begin());
    return hash;
}

std::expected<Sha256Rsa2048Signature, ConversionError> Sha256Rsa2048Signature::from_vec_u8(
    std::vector<std::uint8_t> bytes) {
    if (bytes.size() != length) {
        return std::unexpected(ConversionError{bytes.size(), length});
    }
    Sha256Rsa2048Signature signature;
    signature.bytes_.assign(bytes.begin(), bytes.end());
    return signature;
}

std::expected<Sha256Hash, OpenSslErrorStack> sha256(std::span<const std::uint8_t> data,
                                                    OSSL_LIB_CTX* libctx) {
    // The algorithm is fetched from the caller's library context, which decides the provider that
    // does the hashing.
    EvpMdPtr digest(EVP_MD_fetch(libctx, "SHA2-256", nullptr));
    std::vector<std::uint8_t> hash(Sha256Hash::length);
    unsigned int length = 0;
    // A failed fetch skips the digest call, and both failures are reported from the same error
    // queue.
    if (!digest ||
        EVP_Digest(data.data(), data.size(), hash.data(), &length, digest.get(), nullptr) <= 0) {
        return std::unexpected(OpenSslErrorStack::capture());
    }
    // The vector was created with exactly Sha256Hash::length bytes, so the conversion cannot fail
    // and is dereferenced directly.
    return *Sha256Hash::from_hashed_vec(std::move(hash));
}

}  // namespace openssl_sys_binding::fixed_size_values
