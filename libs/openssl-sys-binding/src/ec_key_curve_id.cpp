/*
 * Maps DER-encoded curve object identifiers to a small curve identifier and answers questions
 * about it from a constant table. from_ec_params picks a candidate group by total input length,
 * compares the fixed prefix and lets the last byte choose the curve, except for Ed25519, which is
 * matched whole. The accessors index the table with the stored value, and
 * der_encoded_point_lengths computes from the table's prime length how long a wrapped point must
 * be.
 */
#include "openssl_sys_binding/ec_key_curve_id.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <limits>

namespace openssl_sys_binding::ec_key_curve_id {

namespace {

// One curve's properties. The prime length is in bytes, rounded up, so the 521-bit curve has 66.
struct CurveRow {
    std::string_view name;
    int nid;
    std::uint16_t prime_length;
};

// Indexed by CurveId::Value.
constexpr std::array<CurveRow, 7> curve_table{{
    {"Prime192v1", 409, 24},
    {"Prime256v1", 415, 32},
    {"Secp256k1", 714, 32},
    {"Secp224r1", 713, 28},
    {"Secp384r1", 715, 48},
    {"Secp521r1", 716, 66},
    {"Ed25519", 1087, 32},
}};

// Each prefix starts with the OID tag 0x06 and the length of the whole identifier. Here that
// length is 8 while only 7 content bytes follow, because the last one selects the curve.
constexpr std::array<std::uint8_t, 9> ansi_x962_prime_prefix{0x06, 0x08, 0x2A, 0x86, 0x48,
                                                             0xCE, 0x3D, 0x03, 0x01};
constexpr std::array<std::uint8_t, 6> certicom_prefix{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00};
constexpr std::array<std::uint8_t, 5> ed25519_oid{0x06, 0x03, 0x2B, 0x65, 0x70};

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
    // The size test must come first, since std::equal reads as many bytes as the prefix has.
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Point length plus its DER header: tag and one length byte, or tag, 0x81 and one length byte.
std::expected<std::uint16_t, DerEncodedLengthCalculationError> der_length(
    std::uint32_t point_length, std::uint16_t prime_length) {
    // A point of 65 bytes gives 65 + 2 = 67; one of 133 bytes no longer fits the short length form
    // and gives 133 + 3 = 136.
    std::uint32_t total = point_length + (point_length <= 127 ? 2 : 3);
    // The three-byte header has a single length byte, so it cannot describe more than 255 bytes.
    if (point_length > 255 || total > std::numeric_limits<std::uint16_t>::max()) {
        return std::unexpected(DerEncodedLengthCalculationError(
            DerEncodedLengthCalculationError::Variant::PrimeLengthTooLarge,
            {kestrion_core::number_field(prime_length), kestrion_core::number_field(65535)}));
    }
    return static_cast<std::uint16_t>(total);
}

}  // namespace

std::string CurveIdInitError::message() const {
    // The bytes are joined as decimal numbers, so 0x2A appears as 42.
    return fmt::format("Ec parameter attribute conversion to Curve Id failed. Ec parameter: [{}]",
                       fmt::join(ec_params_, ", "));
}

std::expected<CurveId, CurveIdInitError> CurveId::from_ec_params(
    std::span<const std::uint8_t> ec_params) {
    // Copies the input into the error, which therefore stays valid after the caller's span is
    // gone.
    auto rejected = [&] {
        return std::unexpected(
            CurveIdInitError(std::vector<std::uint8_t>(ec_params.begin(), ec_params.end())));
    };
    switch (ec_params.size()) {
        // Nine prefix bytes plus one selector. The input 06 08 2A 86 48 CE 3D 03 01 07 ends in 07
        // and yields Prime256v1. Trailing bytes change the size and so lead to rejection.
        case 10:
            if (starts_with(ec_params, ansi_x962_prime_prefix)) {
                if (ec_params[9] == 0x07) return CurveId(Prime256v1);
                if (ec_params[9] == 0x01) return CurveId(Prime192v1);
            }
            return rejected();
        case 7:
            if (starts_with(ec_params, certicom_prefix)) {
                switch (ec_params[6]) {
                    case 0x0A:
                        return CurveId(Secp256k1);
                    case 0x21:
                        return CurveId(Secp224r1);
                    case 0x22:
                        return CurveId(Secp384r1);
                    case 0x23:
                        return CurveId(Secp521r1);
                    default:
                        break;
                }
            }
            return rejected();
        case 5:
            // Input and identifier are both five bytes long here, so the prefix test is a full
            // comparison.
            if (starts_with(ec_params, ed25519_oid)) {
                return CurveId(Ed25519);
            }
            return rejected();
        default:
            return rejected();
    }
}

std::uint16_t CurveId::prime_length() const noexcept {
    return curve_table[value_].prime_length;
}

int CurveId::nid() const noexcept {
    return curve_table[value_].nid;
}

std::string_view CurveId::name() const noexcept {
    return curve_table[value_].name;
}

std::expected<std::pair<std::uint16_t, std::uint16_t>, DerEncodedLengthCalculationError>
CurveId::der_encoded_point_lengths() const {
    // Ed25519 uses fixed lengths and skips the formula below, which would give 67 and 35 for its
    // 32-byte prime.
    if (value_ == Ed25519) {
        return std::pair<std::uint16_t, std::uint16_t>{44, 33};
    }
    const std::uint32_t p = prime_length();
    // An uncompressed point is a format byte and two coordinates, a compressed one a format byte
    // and one coordinate. For a 32-byte prime that is 65 and 33 bytes, or 67 and 35 with the
    // header.
    auto uncompressed = der_length(2 * p + 1, prime_length());
    if (!uncompressed) {
        return std::unexpected(std::move(uncompressed.error()));
    }
    auto compressed = der_length(p + 1, prime_length());
    if (!compressed) {
        return std::unexpected(std::move(compressed.error()));
    }
    return std::pair<std::uint16_t, std::uint16_t>{*uncompressed, *compressed};
}

}  // namespace openssl_sys_binding::ec_key_curve_id
