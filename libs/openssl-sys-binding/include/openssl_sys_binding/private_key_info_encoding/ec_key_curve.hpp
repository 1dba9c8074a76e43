// The curve of an EC or Edwards key as OpenSSL sees it: built from the key's DER EC parameters,
// turned into an OpenSSL EC group or the curve's prime.
#pragma once

#include <openssl_sys_binding/ec_key_curve_id.hpp>
#include <openssl_sys_binding/openssl_error.hpp>
#include <openssl_sys_binding/ossl_ptr.hpp>

#include <kestrion_core/error_table.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace openssl_sys_binding::private_key_info_encoding::ec {

using ec_key_curve_id::CurveId;
using kestrion_core::Answer;
using kestrion_core::ErrorRow;

KESTRION_TABLE_ERROR(EcKeyCurveInitError, EcParamToNid) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"EcParamToNid", "Ec parameter attribute conversion to NID failed.", Answer::No,
         Answer::No},
    };
};

KESTRION_TABLE_ERROR(EcKeyParamsToEcGroupConversionError, InvalidNid) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InvalidNid", "Failed to create EcGroup from provided Nid: {}. Reason: {inner}",
         Answer::Yes, Answer::No},
    };
};

KESTRION_TABLE_ERROR(PrimeRetrievalError, BigNumContextCreation, BigNumCreation, EcCurveToEcGroup,
                     PrimeRetrieval) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"BigNumContextCreation", "Failed to create BigNum Context. Reason: {inner}", Answer::Yes,
         Answer::No},
        {"BigNumCreation", "Failed to create BigNum. Reason: {inner}", Answer::Yes, Answer::No},
        {"EcCurveToEcGroup", "Failed to convert Ec Params to Ec Group. Reason: {inner}",
         Answer::Yes, Answer::No},
        {"PrimeRetrieval",
         "Failed to retrieve the prime parameter set for Ec Group. Reason: {inner}", Answer::Yes,
         Answer::No},
    };
};

// Logs the rejected parameters at error level and keeps nothing of them.
EcKeyCurveInitError from_curve_id_init_error(ec_key_curve_id::CurveIdInitError error);

class EcKeyCurve {
  public:
    constexpr EcKeyCurve(CurveId curve) noexcept : curve_(curve) {}  // NOLINT: a curve is one
    constexpr EcKeyCurve(CurveId::Value curve) noexcept : curve_(curve) {}  // NOLINT

    static std::expected<EcKeyCurve, EcKeyCurveInitError> from_ec_params(
        std::span<const std::uint8_t> ec_params);

    constexpr CurveId curve_id() const noexcept { return curve_; }
    int nid() const noexcept { return curve_.nid(); }

    // A new EC group of the curve, owned by the caller. Fails for Ed25519, which has none.
    std::expected<EcGroupPtr, EcKeyParamsToEcGroupConversionError> to_ec_group() const;

    // The curve's prime p, big-endian without leading zero bytes.
    std::expected<std::vector<std::uint8_t>, PrimeRetrievalError> into_prime_info() const;

    friend constexpr bool operator==(EcKeyCurve a, EcKeyCurve b) noexcept {
        return a.curve_ == b.curve_;
    }

  private:
    CurveId curve_;
};

}  // namespace openssl_sys_binding::private_key_info_encoding::ec
