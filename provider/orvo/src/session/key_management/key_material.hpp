// Key material on its way into the HSMs, checked before anything is sent: lengths, RSA halves
// that belong together, EC points on their curve. Private material is handed out only in secret
// memory; every intermediate copy is wiped.
#pragma once

#include <kestrion_core/common_errors.hpp>
#include <kestrion_core/error_table.hpp>
#include <kestrion_core/session/key_management.hpp>
#include <kestrion_core/unsigned_big_integer.hpp>
#include <kestrion_secret_alloc/secret_vec.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace provider_orvo::session::key_management::key_creation::key_material {

using kestrion_core::BigEndianUnsignedBigInteger;
using kestrion_core::session::key_import::KeyImportError;
using kestrion_secret_alloc::SecretVec;
using Bytes = std::vector<std::uint8_t>;

// clang-format off
// Why key material could not be prepared on this side (not the caller's fault).
KESTRION_TABLE_ERROR(KeyMaterialError, Empty, Crypto) {
public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"Empty", "Input data provided is empty.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"Crypto", "The {} key material could not be prepared for import.", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};
// clang-format on

// The Ed25519 object identifier as EcParams carry it.
bool is_ed25519_curve(std::span<const std::uint8_t> ec_params) noexcept;

enum class SymmetricKind : std::uint8_t { Aes, Des3, GenericSecret };
// AES 16, 24 or 32 bytes; Triple-DES 24; generic secret 1 to 800.
std::expected<void, KeyImportError> check_symmetric_length(SymmetricKind kind, std::size_t length);

struct RsaComponents {
    BigEndianUnsignedBigInteger n, e, d;
    // All five or none.
    std::optional<BigEndianUnsignedBigInteger> p, q, dp, dq, qinv;
};
// The PKCS #8 PrivateKeyInfo of a complete key, after checking that its parts belong together
// (p * q = n, and e and d invert each other).
std::expected<SecretVec, KeyImportError> rsa_private_key_info(const RsaComponents& key);
// Modulus and private exponent, both `modulus_length` bytes, after checking that e and d invert
// each other modulo n.
std::expected<SecretVec, KeyImportError> rsa_modulus_and_exponent(const RsaComponents& key);

// The PKCS #8 PrivateKeyInfo of an EC (or Ed25519) private value on the curve of `ec_params`;
// an Ed25519 value that is not 32 bytes is taken as already encoded.
std::expected<SecretVec, KeyImportError> ec_private_key_info(
    std::span<const std::uint8_t> ec_params, std::span<const std::uint8_t> value);
// The uncompressed point (or the raw 32-byte Ed25519 key) of a public EC point given raw,
// compressed or inside a DER OCTET STRING; refused unless on the curve.
std::expected<Bytes, KeyImportError> ec_public_point(std::span<const std::uint8_t> ec_params,
                                                     std::span<const std::uint8_t> point);

}  // namespace provider_orvo::session::key_management::key_creation::key_material
