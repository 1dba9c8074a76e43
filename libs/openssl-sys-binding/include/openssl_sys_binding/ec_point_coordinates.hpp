// An EC public key, in whatever form it is given, as an OpenSSL point on its curve, and that point
// as affine coordinates at exactly the curve's prime length.
#pragma once

#include <openssl_sys_binding/ossl_ptr.hpp>
#include <openssl_sys_binding/private_key_info_encoding/ec_key_curve.hpp>

#include <kestrion_core/error_table.hpp>
#include <kestrion_core/session/derive.hpp>

#include <cstdint>
#include <expected>
#include <span>

namespace openssl_sys_binding::ec_point_coordinates {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;
using private_key_info_encoding::ec::EcKeyCurve;

KESTRION_TABLE_ERROR(EcPointWrapperInitError, BigNumContextCreation, EcCurveToEcGroup,
                     EcPointCreation) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"BigNumContextCreation", "Failed to create BigNum Context. Reason: {inner}", Answer::Yes,
         Answer::No},
        {"EcCurveToEcGroup", "Failed to convert Ec Params to Ec Group. Reason: {inner}",
         Answer::Yes, Answer::No},
        {"EcPointCreation", "Failed to create Ec Point. Reason: {inner}", Answer::Yes, Answer::No},
    };
};

KESTRION_TABLE_ERROR(EcPointCoordRetrievalError, AffineCoordinatesRetrieval, BigNumContextCreation,
                     BigNumCreation) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"AffineCoordinatesRetrieval",
         "Failed to retrieve affine coordinates of the curve. Reason: {inner}", Answer::Yes,
         Answer::No},
        {"BigNumContextCreation", "Failed to create BigNum Context. Reason: {inner}", Answer::Yes,
         Answer::No},
        {"BigNumCreation", "Failed to create BigNum. Reason: {inner}", Answer::Yes, Answer::No},
    };
};

class EcPointWrapper {
  public:
    // Any SEC1 form that OpenSSL accepts for the group.
    static std::expected<EcPointWrapper, EcPointWrapperInitError> from_octet_formatted_point(
        std::span<const std::uint8_t> point, EcKeyCurve curve);
    // A DER OCTET STRING around a SEC1 point, the SEC1 point itself, or the coordinates.
    static std::expected<EcPointWrapper, EcPointWrapperInitError> from_ec_public_key_encoded(
        EcKeyCurve curve, const kestrion_core::objects::ec::EcPublicKeyEncoded& public_key);
    static std::expected<EcPointWrapper, EcPointWrapperInitError> from_raw_coordinates(
        EcKeyCurve curve, std::span<const std::uint8_t> x, std::span<const std::uint8_t> y);

    // x and y, big-endian, each left-padded to the curve's prime length.
    std::expected<kestrion_core::objects::ec::EcPoint, EcPointCoordRetrievalError>
    into_ec_point() &&;

  private:
    EcPointWrapper(EcPointPtr point, EcGroupPtr group, std::uint16_t coordinate_length)
        : point_(std::move(point)),
          group_(std::move(group)),
          coordinate_length_(coordinate_length) {}

    EcPointPtr point_;
    EcGroupPtr group_;
    std::uint16_t coordinate_length_;
};

}  // namespace openssl_sys_binding::ec_point_coordinates
