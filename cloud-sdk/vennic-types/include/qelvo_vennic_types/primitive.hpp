#pragma once
// Text forms of numbers and flags in every protocol of the client.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "qelvo_vennic_types/debug.hpp"

namespace qelvo_vennic_types {

class Encoder {
  public:
    explicit Encoder(bool v) : v_(v) {}
    explicit Encoder(std::int8_t v) : v_(std::int64_t{v}) {}
    explicit Encoder(std::int16_t v) : v_(std::int64_t{v}) {}
    explicit Encoder(std::int32_t v) : v_(std::int64_t{v}) {}
    explicit Encoder(std::int64_t v) : v_(v) {}
    explicit Encoder(std::uint64_t v) : v_(v) {}
    explicit Encoder(float v) : v_(v) {}
    explicit Encoder(double v) : v_(v) {}
    /// The text of the value, borrowed from the encoder.
    std::string_view encode();

  private:
    std::variant<bool, std::int64_t, std::uint64_t, float, double> v_;
    std::string buf_;
};

/// Shortest round-trip text of a finite float (exponent form outside the plain range).
std::string shortest_float(double v, bool is_f32);

class PrimitiveParseError final : public DynError {
  public:
    explicit PrimitiveParseError(std::string_view type) : type_(type) {}
    std::string display() const override {
        return "failed to parse input as " + std::string(type_);
    }
    std::string debug() const override { return debug_tuple("PrimitiveParseError", quote(type_)); }

  private:
    std::string_view type_;
};

std::expected<std::int32_t, PrimitiveParseError> parse_i32(std::string_view text);
std::expected<double, PrimitiveParseError> parse_f64(std::string_view text);

}  // namespace qelvo_vennic_types
