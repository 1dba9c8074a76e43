// The closed catalogue of software-provider algorithms the module forwards to: a category and a
// variant inside it, each naming exactly one algorithm of OpenSSL's "default" provider.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrion_openssl_provider::context::delegation::algorithms {

enum class Category : std::uint8_t {
    Keymgmt = 0,
    Cipher = 1,
    Signature = 2,
    Keyexch = 3,
    AsymCipher = 4,
    Mac = 5,
    Digest = 6,
    Kdf = 7,
    Rand = 8,
    Kem = 9,
    Store = 10,
    Decoder = 11,
};
inline constexpr std::size_t category_count = 12;

enum class KeymgmtAlgorithm : std::uint8_t {
    Rsa,
    RsaPss,
    Ec,
    Ed25519,
    X25519,
    X448,
    Dh,
    Dhx,
    Cmac,
    Hmac
};
enum class CipherAlgorithm : std::uint8_t {
    Aes256Ecb,
    Aes192Ecb,
    Aes128Ecb,
    Aes256Cbc,
    Aes192Cbc,
    Aes128Cbc,
    Aes256Ctr,
    Aes192Ctr,
    Aes128Ctr,
    Aes256Gcm,
    Aes128Gcm,
    Aes256Ccm,
    Aes192Ccm,
    Aes128Ccm
};
enum class SignatureAlgorithm : std::uint8_t { Rsa, Ecdsa, Ed25519 };
enum class KeyexchAlgorithm : std::uint8_t { Ecdh, X25519, X448, Dh };
enum class AsymCipherAlgorithm : std::uint8_t { Rsa };
enum class MacAlgorithm : std::uint8_t { Hmac };
enum class DigestAlgorithm : std::uint8_t { Sha1, Sha224, Sha256, Sha384, Sha512 };
enum class KdfAlgorithm : std::uint8_t { Tls13Kdf, Tls1Prf };
enum class RandAlgorithm : std::uint8_t { CtrDrbg, HashDrbg, HmacDrbg, SeedSrc };
enum class KemAlgorithm : std::uint8_t { Ec };
enum class StoreAlgorithm : std::uint8_t { File };
enum class DecoderAlgorithm : std::uint8_t {
    PrivateKeyInfoDerToDh,
    SubjectPublicKeyInfoDerToDh,
    TypeSpecificDerToDh,
    DhDerToDh,
    PrivateKeyInfoDerToDhx,
    SubjectPublicKeyInfoDerToDhx,
    TypeSpecificDerToDhx,
    DhxDerToDhx,
    PrivateKeyInfoDerToEc,
    SubjectPublicKeyInfoDerToEc,
    TypeSpecificDerToEc,
    EcDerToEc,
    PrivateKeyInfoDerToX25519,
    SubjectPublicKeyInfoDerToX25519,
    PrivateKeyInfoDerToX448,
    SubjectPublicKeyInfoDerToX448,
    PrivateKeyInfoDerToRsa,
    SubjectPublicKeyInfoDerToRsa,
    TypeSpecificDerToRsa,
    RsaDerToRsa,
    PrivateKeyInfoDerToRsaPss,
    SubjectPublicKeyInfoDerToRsaPss,
    MsblobToRsa,
    PvkToRsa,
    PemToDer,
    SubjectPublicKeyInfoDerToDer,
    EncryptedPrivateKeyInfoDerToDer,
    // Ed25519 key files, whose keys bind to HSM keys.
    PrivateKeyInfoDerToEd25519,
    SubjectPublicKeyInfoDerToEd25519
};

// OSSL_OP_* of a category.
int operation_id(Category category) noexcept;
// "KEYMGMT" ... "DECODER".
std::string_view category_name(Category category) noexcept;
// Single-algorithm categories match on the category alone.
bool variant_is_ignored(Category category) noexcept;
// Number of variants of a category.
std::size_t variant_count(Category category) noexcept;

// (category, variant): two bytes, copied by value.
struct Algorithm {
    Category category;
    std::uint8_t variant = 0;

    constexpr Algorithm() : category(Category::Keymgmt) {}
    constexpr Algorithm(Category c, std::uint8_t v) : category(c), variant(v) {}
    constexpr Algorithm(KeymgmtAlgorithm a)
        : Algorithm(Category::Keymgmt, static_cast<std::uint8_t>(a)) {}
    constexpr Algorithm(CipherAlgorithm a)
        : Algorithm(Category::Cipher, static_cast<std::uint8_t>(a)) {}
    constexpr Algorithm(SignatureAlgorithm a)
        : Algorithm(Category::Signature, static_cast<std::uint8_t>(a)) {}
    constexpr Algorithm(KeyexchAlgorithm a)
        : Algorithm(Category::Keyexch, static_cast<std::uint8_t>(a)) {}
    constexpr Algorithm(AsymCipherAlgorithm a)
        : Algorithm(Category::AsymCipher, static_cast<std::uint8_t>(a)) {}
    constexpr Algorithm(MacAlgorithm a) : Algorithm(Category::Mac, static_cast<std::uint8_t>(a)) {}
    constexpr Algorithm(DigestAlgorithm a)
        : Algorithm(Category::Digest, static_cast<std::uint8_t>(a)) {}
    constexpr Algorithm(KdfAlgorithm a) : Algorithm(Category::Kdf, static_cast<std::uint8_t>(a)) {}
    constexpr Algorithm(RandAlgorithm a)
        : Algorithm(Category::Rand, static_cast<std::uint8_t>(a)) {}
    constexpr Algorithm(KemAlgorithm a) : Algorithm(Category::Kem, static_cast<std::uint8_t>(a)) {}
    constexpr Algorithm(StoreAlgorithm a)
        : Algorithm(Category::Store, static_cast<std::uint8_t>(a)) {}
    constexpr Algorithm(DecoderAlgorithm a)
        : Algorithm(Category::Decoder, static_cast<std::uint8_t>(a)) {}

    // The software provider's algorithm-names string, byte for byte.
    std::string_view as_str() const noexcept;

    friend bool operator==(const Algorithm& a, const Algorithm& b) noexcept {
        return a.category == b.category &&
               (variant_is_ignored(a.category) || a.variant == b.variant);
    }
};

struct AlgorithmHash {
    std::size_t operator()(const Algorithm& a) const noexcept {
        const std::uint8_t v = variant_is_ignored(a.category) ? 0 : a.variant;
        return (static_cast<std::size_t>(a.category) << 8) | v;
    }
};

// The property fragment a decoder's property definition must contain.
std::string_view decoder_property(DecoderAlgorithm algorithm) noexcept;

// Entries the linked OpenSSL may lack (3.0 has no EC KEM): skipped at start-up, never offered.
bool is_optional(Algorithm algorithm) noexcept;

// All 73 entries, in the order the default provider context caches them.
std::span<const Algorithm> all_algorithms() noexcept;

}  // namespace kestrion_openssl_provider::context::delegation::algorithms

template <>
struct fmt::formatter<kestrion_openssl_provider::context::delegation::algorithms::Algorithm>
    : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const kestrion_openssl_provider::context::delegation::algorithms::Algorithm& a,
                Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(a.as_str(), ctx);
    }
};
