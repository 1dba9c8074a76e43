// Building a point from coordinates goes through EC_KEY, deprecated in 3.0.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "openssl_sys_binding/ec_point_coordinates.hpp"

#include <openssl_sys_binding/ec_public_key_encoding.hpp>
#include <openssl_sys_binding/openssl_error.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include <openssl/ec.h>

#include <variant>

namespace openssl_sys_binding::ec_point_coordinates {

namespace {
constexpr std::string_view log_target = "openssl_sys_binding::ec_point_coordinates";
using E = EcPointWrapperInitError;
}  // namespace

// Decodes a bare point, compressed or uncompressed, against the group of the given curve. The
// wrapper takes ownership of both the point and the group, because later reads of the coordinates
// need the two together.
std::expected<EcPointWrapper, EcPointWrapperInitError> EcPointWrapper::from_octet_formatted_point(
    std::span<const std::uint8_t> point, EcKeyCurve curve) {
    // Kept in the wrapper so that into_ec_point can pad both coordinates to the curve's full
    // width.
    const std::uint16_t coordinate_length = curve.curve_id().prime_length();
    auto group = curve.to_ec_group();
    if (!group) {
        return std::unexpected(E(E::Variant::EcCurveToEcGroup, std::move(group.error())));
    }
    BigNumCtxPtr context(BN_CTX_new());
    if (!context) {
        return std::unexpected(E(E::Variant::BigNumContextCreation, OpenSslErrorStack::capture()));
    }
    EcPointPtr decoded(EC_POINT_new(group->get()));
    // OpenSSL checks the format byte, the length and that the point lies on the curve, so
    // malformed bytes and a failed allocation end in the same error variant.
    if (!decoded || EC_POINT_oct2point(group->get(), decoded.get(), point.data(), point.size(),
                                       context.get()) <= 0) {
        return std::unexpected(E(E::Variant::EcPointCreation, OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Successfully created EcPoint.");
    return EcPointWrapper(std::move(decoded), std::move(*group), coordinate_length);
}

// Accepts a key either as separate coordinates or as encoded bytes. Bytes are first tried as a DER
// octet string and, if they don't have that shape, as a bare point. For Prime256v1, 67 bytes
// starting with 04 are unwrapped, while 65 bytes starting with 04 are decoded directly.
std::expected<EcPointWrapper, EcPointWrapperInitError> EcPointWrapper::from_ec_public_key_encoded(
    EcKeyCurve curve, const kestrion_core::objects::ec::EcPublicKeyEncoded& public_key) {
    using ec_public_key_encoding::DerEncodedEcPoint;
    using ec_public_key_encoding::DerEncodedEcPointInitError;
    if (const auto* coordinates = std::get_if<kestrion_core::objects::ec::EcPoint>(&public_key)) {
        return from_raw_coordinates(curve, coordinates->x, coordinates->y);
    }
    const auto& bytes = std::get<kestrion_core::objects::ec::EncodedPoint>(public_key).point;
    auto der = DerEncodedEcPoint::new_point(curve, bytes);
    if (!der) {
        // Only this variant means "not wrapped" and allows the fallback. Empty input, or bytes
        // that have the DER shape but fail to parse, are reported as errors instead of being tried
        // again as a bare point.
        if (der.error().variant() == DerEncodedEcPointInitError::Variant::InputNotDerEncoded) {
            return from_octet_formatted_point(bytes, curve);
        }
        return std::unexpected(E(E::Variant::EcPointCreation, std::move(der.error())));
    }
    // Strips the DER header; the content is again a bare point and takes the same path as
    // unwrapped input.
    auto content = std::move(*der).into_value();
    if (!content) {
        return std::unexpected(E(E::Variant::EcPointCreation, std::move(content.error())));
    }
    return from_octet_formatted_point(*content, curve);
}

// Builds the point from big-endian coordinates. They pass through big numbers, so leading zero
// bytes make no difference to the result.
std::expected<EcPointWrapper, EcPointWrapperInitError> EcPointWrapper::from_raw_coordinates(
    EcKeyCurve curve, std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
    const std::uint16_t coordinate_length = curve.curve_id().prime_length();
    auto group = curve.to_ec_group();
    if (!group) {
        return std::unexpected(E(E::Variant::EcCurveToEcGroup, std::move(group.error())));
    }
    BigNumPtr bn_x(BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr));
    // The second conversion runs only if the first succeeded, so the captured error stack
    // describes the first failure.
    BigNumPtr bn_y(bn_x ? BN_bin2bn(y.data(), static_cast<int>(y.size()), nullptr) : nullptr);
    if (!bn_x || !bn_y) {
        return std::unexpected(E(E::Variant::EcPointCreation, OpenSslErrorStack::capture()));
    }
    EcKeyPtr key(EC_KEY_new());
    // Setting the coordinates through the key also validates them: OpenSSL refuses values outside
    // the field and points off the curve. The key needs its group before this call.
    if (!key || EC_KEY_set_group(key.get(), group->get()) <= 0 ||
        EC_KEY_set_public_key_affine_coordinates(key.get(), bn_x.get(), bn_y.get()) <= 0) {
        return std::unexpected(E(E::Variant::EcPointCreation, OpenSslErrorStack::capture()));
    }
    // The key still owns the point it returns and frees it when this function ends, so the wrapper
    // needs its own duplicate.
    EcPointPtr point(EC_POINT_dup(EC_KEY_get0_public_key(key.get()), group->get()));
    if (!point) {
        return std::unexpected(E(E::Variant::EcPointCreation, OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Successfully created EcPoint.");
    return EcPointWrapper(std::move(point), std::move(*group), coordinate_length);
}

std::expected<kestrion_core::objects::ec::EcPoint, EcPointCoordRetrievalError>
EcPointWrapper::into_ec_point() && {
    using R = EcPointCoordRetrievalError;
    // Moving into a local releases the point and group on every return path, including the
    // failures; the source object must not be used afterwards.
    EcPointWrapper consumed(std::move(*this));
    BigNumPtr x(BN_new());
    BigNumPtr y(x ? BN_new() : nullptr);
    if (!x || !y) {
        return std::unexpected(R(R::Variant::BigNumCreation, OpenSslErrorStack::capture()));
    }
    BigNumCtxPtr context(BN_CTX_new());
    if (!context) {
        return std::unexpected(R(R::Variant::BigNumContextCreation, OpenSslErrorStack::capture()));
    }
    // Fails for the point at infinity, which has no affine coordinates.
    if (EC_POINT_get_affine_coordinates(consumed.group_.get(), consumed.point_.get(), x.get(),
                                        y.get(), context.get()) <= 0) {
        return std::unexpected(
            R(R::Variant::AffineCoordinatesRetrieval, OpenSslErrorStack::capture()));
    }
    kestrion_core::objects::ec::EcPoint coordinates;
    coordinates.x.resize(consumed.coordinate_length_);
    coordinates.y.resize(consumed.coordinate_length_);
    // Pads with zeros on the left, so both coordinates have the curve's width: on a 32-byte curve
    // an x that needs only 31 bytes gets one leading zero. A number too large for the width
    // returns -1.
    if (BN_bn2binpad(x.get(), coordinates.x.data(), consumed.coordinate_length_) < 0 ||
        BN_bn2binpad(y.get(), coordinates.y.data(), consumed.coordinate_length_) < 0) {
        return std::unexpected(
            R(R::Variant::AffineCoordinatesRetrieval, OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Successfully retrieved the ec point coordinates.");
    return coordinates;
}

}  // namespace openssl_sys_binding::ec_point_coordinates
