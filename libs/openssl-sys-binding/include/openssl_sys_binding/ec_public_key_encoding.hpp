// EC public keys in the byte forms the HSMs and applications exchange: SEC1 uncompressed
// (04 X Y) and compressed (02/03 X), affine coordinates, and the uncompressed point inside a DER
// OCTET STRING (the PKCS#11 EC point attribute). Every input becomes one decoded point; its output
// is always the uncompressed form or that form in DER.
#pragma once

#include <openssl_sys_binding/ec/error.hpp>
#include <openssl_sys_binding/ossl_ptr.hpp>
#include <openssl_sys_binding/private_key_info_encoding/ec_key_curve.hpp>
#include <openssl_sys_binding/public_api_impl.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace openssl_sys_binding::ec_public_key_encoding {

using namespace openssl_sys_binding::ec::error;
using private_key_info_encoding::ec::EcKeyCurve;

// An OCTET STRING parsed from input that passed the DER shape test.
class DerEncodedEcPoint {
  public:
    static std::expected<DerEncodedEcPoint, DerEncodedEcPointInitError> new_point(
        EcKeyCurve curve, std::span<const std::uint8_t> bytes);
    // Tag 0x04 and one of the curve's two DER lengths; only the first byte and the length count.
    static std::expected<void, CheckDerEncodedEcPointError> is_der_encoded_ec_point(
        EcKeyCurve curve, std::span<const std::uint8_t> bytes);
    // The OCTET STRING's content.
    std::expected<std::vector<std::uint8_t>, DerEncodedEcPointExtractionError> into_value() &&;

  private:
    explicit DerEncodedEcPoint(public_api_impl::Asn1OctetString string)
        : string_(std::move(string)) {}
    public_api_impl::Asn1OctetString string_;
};

// A point that OpenSSL decoded or built on its curve's group.
class UnCompressedEcPoint {
  public:
    static std::expected<UnCompressedEcPoint, UnCompressedEcPointInitFromCoordinatesError>
    try_from_coordinates(EcKeyCurve curve, std::span<const std::uint8_t> x,
                         std::span<const std::uint8_t> y);
    static std::expected<UnCompressedEcPoint, UnCompressedEcPointInitError>
    try_from_compressed_ec_point_bytes(EcKeyCurve curve, std::span<const std::uint8_t> bytes);
    static std::expected<UnCompressedEcPoint, UnCompressedEcPointInitFromUncompressedBytesError>
    try_from_uncompressed_ec_point_bytes(EcKeyCurve curve, std::span<const std::uint8_t> bytes);
    static std::expected<UnCompressedEcPoint, UnCompressedEcPointInitFromDerUncompressedBytesError>
    try_from_der_encoded_uncompressed_ec_point_bytes(EcKeyCurve curve,
                                                     std::span<const std::uint8_t> bytes);

    // 04 X Y, each coordinate the curve's prime length.
    std::expected<std::vector<std::uint8_t>, UnCompressedEcPointConversionError> into_bytes() &&;
    // The uncompressed form inside a DER OCTET STRING.
    std::expected<std::vector<std::uint8_t>, UnCompressedEcPointDerEncodingError>
    try_into_der_encoded_ec_point() &&;
    // OpenSSL's public key check (on the curve, not at infinity, right order); the point stays.
    std::expected<void, EcPublicKeyCheckError> check_public_key() const;

    const EC_POINT* point() const noexcept { return point_.get(); }
    const EC_GROUP* group() const noexcept { return group_.get(); }

  private:
    // The shared decoding step: any SEC1 form OpenSSL accepts for the group. `E` names the
    // caller's error type, whose first three variants report this step's failures.
    template <class E>
    static std::expected<UnCompressedEcPoint, E> try_from_bytes_inner(
        EcKeyCurve curve, std::span<const std::uint8_t> bytes);

    UnCompressedEcPoint(EcPointPtr point, EcGroupPtr group)
        : point_(std::move(point)), group_(std::move(group)) {}

    EcPointPtr point_;
    EcGroupPtr group_;
};

}  // namespace openssl_sys_binding::ec_public_key_encoding
