// The seven curves the HSMs support for EC and Edwards keys, recognised from the DER-encoded EC
// parameters a key carries, with the sizes other conversions build on.
#pragma once

#include <kestrion_core/error_table.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace openssl_sys_binding::ec_key_curve_id {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;

KESTRION_TABLE_ERROR(DerEncodedLengthCalculationError, PrimeLengthTooLarge) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PrimeLengthTooLarge", "UX001: Prime length {} for curve is larger than expected {}.",
         Answer::Yes, Answer::No},
    };
};

// The EC parameters name none of the seven curves. Only ever converted by its caller.
class CurveIdInitError {
  public:
    explicit CurveIdInitError(std::vector<std::uint8_t> ec_params)
        : ec_params_(std::move(ec_params)) {}
    const std::vector<std::uint8_t>& ec_params() const noexcept { return ec_params_; }
    // "Ec parameter attribute conversion to Curve Id failed. Ec parameter: [6, 3, 43, 101, 113]"
    std::string message() const;

  private:
    std::vector<std::uint8_t> ec_params_;
};

class CurveId {
  public:
    enum Value : std::uint8_t {
        Prime192v1 = 0,
        Prime256v1 = 1,
        Secp256k1 = 2,
        Secp224r1 = 3,
        Secp384r1 = 4,
        Secp521r1 = 5,
        Ed25519 = 6,
    };

    constexpr CurveId(Value value) noexcept : value_(value) {}  // NOLINT: enum-like use

    // Compares the whole input with the seven DER object identifiers.
    static std::expected<CurveId, CurveIdInitError> from_ec_params(
        std::span<const std::uint8_t> ec_params);

    constexpr Value value() const noexcept { return value_; }
    // Byte length of one coordinate.
    std::uint16_t prime_length() const noexcept;
    // DER OCTET STRING lengths around the uncompressed and around the compressed point.
    std::expected<std::pair<std::uint16_t, std::uint16_t>, DerEncodedLengthCalculationError>
    der_encoded_point_lengths() const;
    // The curve's OpenSSL NID.
    int nid() const noexcept;
    std::string_view name() const noexcept;

    friend constexpr bool operator==(CurveId a, CurveId b) noexcept { return a.value_ == b.value_; }

  private:
    Value value_;
};

inline constexpr std::array<CurveId, 7> all_curves{
    CurveId::Prime192v1, CurveId::Prime256v1, CurveId::Secp256k1, CurveId::Secp224r1,
    CurveId::Secp384r1,  CurveId::Secp521r1,  CurveId::Ed25519};

}  // namespace openssl_sys_binding::ec_key_curve_id

// The curve's name; width, fill and alignment apply.
template <>
struct fmt::formatter<openssl_sys_binding::ec_key_curve_id::CurveId>
    : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(openssl_sys_binding::ec_key_curve_id::CurveId curve, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(curve.name(), ctx);
    }
};
