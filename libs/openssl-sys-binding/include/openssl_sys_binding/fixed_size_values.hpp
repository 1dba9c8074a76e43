// Byte values of a fixed size that quorum tokens are built from.
#pragma once

#include <openssl_sys_binding/openssl_error.hpp>

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace openssl_sys_binding::fixed_size_values {

struct Sha256HashError {
    std::size_t given;
    std::size_t expected;
    // "Invalid hash length: 31. Expected hash length: 32 bytes."
    std::string message() const;
};

struct ConversionError {
    std::size_t given;
    std::size_t valid;
    // "Invalid signature length: 255. The valid size is: 256"
    std::string message() const;
};

class Sha256Hash {
  public:
    static constexpr std::size_t length = 32;
    static std::expected<Sha256Hash, Sha256HashError> from_hashed_vec(
        std::vector<std::uint8_t> bytes);
    const std::array<std::uint8_t, length>& bytes() const noexcept { return bytes_; }

  private:
    std::array<std::uint8_t, length> bytes_{};
};

class Sha256Rsa2048Signature {
  public:
    static constexpr std::size_t length = 256;
    static std::expected<Sha256Rsa2048Signature, ConversionError> from_vec_u8(
        std::vector<std::uint8_t> bytes);
    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

// SHA-256 of `data`, computed with the digest fetched from `libctx` (nullptr: the default).
std::expected<Sha256Hash, OpenSslErrorStack> sha256(std::span<const std::uint8_t> data,
                                                    OSSL_LIB_CTX* libctx = nullptr);

}  // namespace openssl_sys_binding::fixed_size_values
