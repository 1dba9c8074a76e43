// Unsigned integers of any size held as big-endian magnitude bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "kestrion_core/error_table.hpp"

namespace kestrion_core::unsigned_big_integer {

// Reports a magnitude whose byte count does not suit a 32-bit value. It keeps only that count, so
// two errors are equal when the lengths are, whatever the numbers were.
class ConvertToU32Error : public KestrionInnerError {
  public:
    enum class Variant : std::uint8_t { InvalidNumberOfBytes };
    explicit ConvertToU32Error(std::uint64_t length) : length_(length) {}
    Variant variant() const noexcept { return Variant::InvalidNumberOfBytes; }
    std::uint64_t length() const noexcept { return length_; }

    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }
    // Returns the object itself, so the reference is valid only as long as this error.
    const KestrionInnerError& test_inner_error() const override { return *this; }
    friend bool operator==(const ConvertToU32Error& a, const ConvertToU32Error& b) {
        return a.length_ == b.length_;
    }

  private:
    std::uint64_t length_;
};

// Invariant: the first byte is never zero; zero is the empty magnitude.
class BigEndianUnsignedBigInteger {
  public:
    BigEndianUnsignedBigInteger() = default;
    // Leading zeros must not survive construction: {0, 0, 1, 2} has to be held as {1, 2}.
    explicit BigEndianUnsignedBigInteger(std::vector<std::uint8_t> bytes);
    explicit BigEndianUnsignedBigInteger(std::span<const std::uint8_t> bytes);
    // By the same rule 258 becomes {1, 2} and 0 becomes no bytes.
    explicit BigEndianUnsignedBigInteger(std::uint32_t value);

    // A view into this object, invalid once it is destroyed or assigned.
    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    // Without leading zeros the length alone shows an overflow: five bytes mean at least 2^32.
    std::expected<std::uint32_t, ConvertToU32Error> to_u32() const;
    // Debug form: BigEndianUnsignedBigInteger([1, 2]).
    std::string debug() const;

    // Comparing bytes equals comparing values only because each number has one representation.
    friend bool operator==(const BigEndianUnsignedBigInteger&,
                           const BigEndianUnsignedBigInteger&) = default;

  private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace kestrion_core::unsigned_big_integer

namespace kestrion_core {
using unsigned_big_integer::BigEndianUnsignedBigInteger;
using unsigned_big_integer::ConvertToU32Error;
}  // namespace kestrion_core
