// The coordinate constructor and the public key check go through EC_KEY, deprecated in 3.0.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "openssl_sys_binding/ec_public_key_encoding.hpp"

#include <openssl_sys_binding/openssl_error.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include <openssl/ec.h>

namespace openssl_sys_binding::ec_public_key_encoding {

namespace {
constexpr std::string_view log_target = "openssl_sys_binding::ec_public_key_encoding";

using DerError = UnCompressedEcPointInitFromDerUncompressedBytesError;

// Translates a failed shape check for the DER constructor. Empty input becomes a variant of its
// own without a cause; the other cases keep the original error as their source.
DerError from_check_error(CheckDerEncodedEcPointError error) {
    switch (error.variant()) {
        case CheckDerEncodedEcPointError::Variant::InputDataIsEmpty:
            return DerError(DerError::Variant::EmptyEcPointValue);
        case CheckDerEncodedEcPointError::Variant::InputNotDerEncoded:
            return DerError(DerError::Variant::InputNotDerEncodedEcPoint, std::move(error));
        case CheckDerEncodedEcPointError::Variant::EncodingValidationFailed:
            // Leaves the switch for the shared return below, which stands for a failure to compute
            // the expected lengths and not for bad input.
            break;
    }
    return DerError(DerError::Variant::UnexpectedValidationError, std::move(error));
}

// A well-formed octet string without data gets its own variant. Any other decoding failure,
// including one in creating the string, counts as input that is not a DER-encoded point.
DerError from_decode_error(DecodeDerEncodedPoint error) {
    if (error.variant() == DecodeDerEncodedPoint::Variant::NoDataPresentInEncodedAsn1OctetString) {
        return DerError(DerError::Variant::DerEncodedEmptyEcPointValue, std::move(error));
    }
    return DerError(DerError::Variant::InputNotDerEncodedEcPoint, std::move(error));
}

// Translates errors raised after the DER wrapper has been removed. The three OpenSSL-related cases
// hand on their inner cause directly, so the intermediate error does not show up as an extra
// layer.
DerError from_uncompressed_error(UnCompressedEcPointInitFromUncompressedBytesError error) {
    using Source = UnCompressedEcPointInitFromUncompressedBytesError::Variant;
    switch (error.variant()) {
        case Source::BigNumContextCreation:
            return DerError(DerError::Variant::BigNumContextCreation, error.shared_inner());
        case Source::EcCurveToEcGroup:
            return DerError(DerError::Variant::EcCurveToEcGroup, error.shared_inner());
        case Source::EcPointCreation:
            return DerError(DerError::Variant::EcPointCreation, error.shared_inner());
        case Source::EmptyEcPointValue:
            // The target variant is built without a cause, so the message is logged before the
            // error is dropped.
            KLOG_ERROR("{}", error.message());
            return DerError(DerError::Variant::EmptyEcPointValue);
        case Source::InputNotUncompressedEcPoint:
            break;
    }
    // Reached when the unwrapped content does not start with 04, for example a compressed point in
    // an octet string. As above, logging keeps the detail that the new error does not hold.
    KLOG_ERROR("{}", error.message());
    return DerError(DerError::Variant::InputNotUncompressedEcPoint);
}

// A negative length or a failed slice is a decoding error; no content buffer at all is "none".
template <class E>
std::expected<std::vector<std::uint8_t>, E> read_octet_string_content(
    const public_api_impl::Asn1OctetString& string) {
    // The result has two layers: the outer one tells whether reading worked, the inner one whether
    // there was any content. Both must be checked before the double dereference at the end. The
    // error type E has to offer both variants used here.
    auto content = string.read_content();
    if (!content) {
        return std::unexpected(
            E(E::Variant::DecodingDerEncodingAsn1String, std::move(content.error())));
    }
    if (!content->has_value()) {
        return std::unexpected(E(E::Variant::NoDataPresentInEncodedAsn1OctetString));
    }
    return std::move(**content);
}

}  // namespace

// Tests only the outer shape: the octet string tag 04 and a total length that fits the curve. The
// length byte and the content are not looked at, so success does not mean that the bytes parse or
// that they hold a valid point.
std::expected<void, CheckDerEncodedEcPointError> DerEncodedEcPoint::is_der_encoded_ec_point(
    EcKeyCurve curve, std::span<const std::uint8_t> bytes) {
    // Must precede the access to the first byte further down.
    if (bytes.empty()) {
        return std::unexpected(
            CheckDerEncodedEcPointError(CheckDerEncodedEcPointError::Variant::InputDataIsEmpty));
    }
    auto lengths = curve.curve_id().der_encoded_point_lengths();
    if (!lengths) {
        return std::unexpected(CheckDerEncodedEcPointError(
            CheckDerEncodedEcPointError::Variant::EncodingValidationFailed,
            std::move(lengths.error())));
    }
    // The tag alone is not enough, because a bare uncompressed point also starts with 04. The
    // length separates them: for Prime256v1 a bare point has 65 bytes, while the wrapped forms
    // have 67 and 35. For Secp521r1 the wrapped forms have 136 and 69.
    if (bytes[0] != 0x04 || (bytes.size() != lengths->first && bytes.size() != lengths->second)) {
        KLOG_TRACE("Ec public key point is not DER Encoded.");
        return std::unexpected(
            CheckDerEncodedEcPointError(CheckDerEncodedEcPointError::Variant::InputNotDerEncoded));
    }
    return {};
}

// Wraps bytes that pass the shape check in a parsed octet string. InputNotDerEncoded is kept apart
// from the other errors because EcPointWrapper relies on it to fall back to decoding a bare point.
std::expected<DerEncodedEcPoint, DerEncodedEcPointInitError> DerEncodedEcPoint::new_point(
    EcKeyCurve curve, std::span<const std::uint8_t> bytes) {
    using V = DerEncodedEcPointInitError::Variant;
    // Handled before the shape check, whose own empty-input error would otherwise be turned into
    // EncodingValidationFailed below.
    if (bytes.empty()) {
        return std::unexpected(DerEncodedEcPointInitError(V::InputDataIsEmpty));
    }
    auto shape = is_der_encoded_ec_point(curve, bytes);
    if (!shape) {
        if (shape.error().variant() == CheckDerEncodedEcPointError::Variant::InputNotDerEncoded) {
            return std::unexpected(DerEncodedEcPointInitError(V::InputNotDerEncoded));
        }
        return std::unexpected(
            DerEncodedEcPointInitError(V::EncodingValidationFailed, std::move(shape.error())));
    }
    // The actual DER parse; bytes with a fitting tag and total length can still fail here, for
    // instance through a wrong length byte.
    auto string = public_api_impl::Asn1OctetString::from_bytes(bytes);
    if (!string) {
        return std::unexpected(
            DerEncodedEcPointInitError(V::Asn1OctetStringCreation, std::move(string.error())));
    }
    KLOG_TRACE("Successfully converted DER Encoded Ec Point to Octet String.");
    return DerEncodedEcPoint(std::move(*string));
}

std::expected<std::vector<std::uint8_t>, DerEncodedEcPointExtractionError>
DerEncodedEcPoint::into_value() && {
    // Takes over the octet string so that it is released when this call ends, whether or not
    // reading succeeds.
    DerEncodedEcPoint consumed(std::move(*this));
    return read_octet_string_content<DerEncodedEcPointExtractionError>(consumed.string_);
}

// Shared decoding step of the compressed and uncompressed constructors. It does not check which
// format it was given, so each caller tests the first byte beforehand. The error type E must
// provide the three variants used here, which lets each caller report failures in its own type.
template <class E>
std::expected<UnCompressedEcPoint, E> UnCompressedEcPoint::try_from_bytes_inner(
    EcKeyCurve curve, std::span<const std::uint8_t> bytes) {
    BigNumCtxPtr context(BN_CTX_new());
    if (!context) {
        return std::unexpected(E(E::Variant::BigNumContextCreation, OpenSslErrorStack::capture()));
    }
    auto group = curve.to_ec_group();
    if (!group) {
        return std::unexpected(E(E::Variant::EcCurveToEcGroup, std::move(group.error())));
    }
    KLOG_TRACE("Successfully converted EC Key Curve to EcGroup.");
    EcPointPtr point(EC_POINT_new(group->get()));
    // OpenSSL requires the exact length for the format and a point on the curve. For a compressed
    // point it computes y from x and the parity in the first byte, and fails if no such y exists.
    if (!point || EC_POINT_oct2point(group->get(), point.get(), bytes.data(), bytes.size(),
                                     context.get()) <= 0) {
        return std::unexpected(E(E::Variant::EcPointCreation, OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Successfully created ec point from buffer.");
    // The object holds a decoded point and not the input bytes, so a point that came in compressed
    // is still written uncompressed by into_bytes.
    return UnCompressedEcPoint(std::move(point), std::move(*group));
}

std::expected<UnCompressedEcPoint, UnCompressedEcPointInitError>
UnCompressedEcPoint::try_from_compressed_ec_point_bytes(EcKeyCurve curve,
                                                        std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return std::unexpected(
            UnCompressedEcPointInitError(UnCompressedEcPointInitError::Variant::EmptyEcPointValue));
    }
    // The mask clears the lowest bit, which carries the parity of y, so both 02 and 03 pass: 03 &
    // FE = 02. An uncompressed point fails, as 04 & FE = 04.
    if ((bytes[0] & 0xFE) != 0x02) {
        KLOG_TRACE("Ec point is not in compressed format.");
        return std::unexpected(UnCompressedEcPointInitError(
            UnCompressedEcPointInitError::Variant::InputNotCompressed));
    }
    KLOG_TRACE("Creating Ec point from compressed ec point bytes.");
    return try_from_bytes_inner<UnCompressedEcPointInitError>(curve, bytes);
}

std::expected<UnCompressedEcPoint, UnCompressedEcPointInitFromUncompressedBytesError>
UnCompressedEcPoint::try_from_uncompressed_ec_point_bytes(EcKeyCurve curve,
                                                          std::span<const std::uint8_t> bytes) {
    using E = UnCompressedEcPointInitFromUncompressedBytesError;
    if (bytes.empty()) {
        return std::unexpected(E(E::Variant::EmptyEcPointValue));
    }
    // A DER-encoded point also starts with 04 and gets past this test. Its two or three extra
    // header bytes then make the length wrong, and decoding fails with EcPointCreation.
    if (bytes[0] != 0x04) {
        KLOG_TRACE("Ec point is not in uncompressed format.");
        return std::unexpected(E(E::Variant::InputNotUncompressedEcPoint));
    }
    KLOG_TRACE("Creating Ec point from uncompressed ec point bytes.");
    return try_from_bytes_inner<E>(curve, bytes);
}

// Peels off the DER layer and passes the content to the uncompressed constructor. Each stage has
// its own error type, and the three translation helpers above bring them together in the one
// returned here.
std::expected<UnCompressedEcPoint, UnCompressedEcPointInitFromDerUncompressedBytesError>
UnCompressedEcPoint::try_from_der_encoded_uncompressed_ec_point_bytes(
    EcKeyCurve curve, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return std::unexpected(from_check_error(
            CheckDerEncodedEcPointError(CheckDerEncodedEcPointError::Variant::InputDataIsEmpty)));
    }
    // The shape check also admits the length of a wrapped compressed point. Such input, 35 bytes
    // for Prime256v1, is turned away only later, when its content is found not to start with 04.
    if (auto shape = DerEncodedEcPoint::is_der_encoded_ec_point(curve, bytes); !shape) {
        return std::unexpected(from_check_error(std::move(shape.error())));
    }
    auto string = public_api_impl::Asn1OctetString::from_bytes(bytes);
    if (!string) {
        return std::unexpected(from_decode_error(DecodeDerEncodedPoint(
            DecodeDerEncodedPoint::Variant::Asn1OctetStringCreation, std::move(string.error()))));
    }
    KLOG_TRACE("Successfully converted DER Encoded Ec Point to Octet String.");
    auto content = read_octet_string_content<DecodeDerEncodedPoint>(*string);
    if (!content) {
        return std::unexpected(from_decode_error(std::move(content.error())));
    }
    KLOG_TRACE("Successfully retrieved the inner value from DER encoded point.");
    // The content vector outlives this call, which matters because the constructor receives only a
    // view of it.
    auto point = try_from_uncompressed_ec_point_bytes(curve, *content);
    if (!point) {
        return std::unexpected(from_uncompressed_error(std::move(point.error())));
    }
    return std::move(*point);
}

// Builds the point from big-endian x and y by way of a temporary key. Leading zero bytes in either
// value have no effect.
std::expected<UnCompressedEcPoint, UnCompressedEcPointInitFromCoordinatesError>
UnCompressedEcPoint::try_from_coordinates(EcKeyCurve curve, std::span<const std::uint8_t> x,
                                          std::span<const std::uint8_t> y) {
    using E = UnCompressedEcPointInitFromCoordinatesError;
    auto group = curve.to_ec_group();
    if (!group) {
        return std::unexpected(E(E::Variant::EcCurveToEcGroup, std::move(group.error())));
    }
    BigNumPtr bn_x(BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr));
    // Skipped when x failed, so that the captured stack belongs to the first error.
    BigNumPtr bn_y(bn_x ? BN_bin2bn(y.data(), static_cast<int>(y.size()), nullptr) : nullptr);
    if (!bn_x || !bn_y) {
        return std::unexpected(E(E::Variant::BigNumCreation, OpenSslErrorStack::capture()));
    }
    EcKeyPtr key(EC_KEY_new());
    // The group has to be set first. Setting the coordinates then makes OpenSSL check that they
    // are in range and on the curve, so an invalid pair is reported as EcPublicKeyCreation and not
    // as EcPointCreation.
    if (!key || EC_KEY_set_group(key.get(), group->get()) <= 0 ||
        EC_KEY_set_public_key_affine_coordinates(key.get(), bn_x.get(), bn_y.get()) <= 0) {
        return std::unexpected(E(E::Variant::EcPublicKeyCreation, OpenSslErrorStack::capture()));
    }
    // The returned pointer belongs to the key, which is freed at the end of this function; the
    // duplicate is what the result owns.
    EcPointPtr point(EC_POINT_dup(EC_KEY_get0_public_key(key.get()), group->get()));
    if (!point) {
        return std::unexpected(E(E::Variant::EcPointCreation, OpenSslErrorStack::capture()));
    }
    return UnCompressedEcPoint(std::move(point), std::move(*group));
}

// Serialises the point as 04, x and y, each coordinate at full field width, and consumes the
// object. The point and group are freed on success and on failure alike.
std::expected<std::vector<std::uint8_t>, UnCompressedEcPointConversionError>
UnCompressedEcPoint::into_bytes() && {
    using E = UnCompressedEcPointConversionError;
    UnCompressedEcPoint consumed(std::move(*this));
    BigNumCtxPtr context(BN_CTX_new());
    if (!context) {
        return std::unexpected(E(E::Variant::BigNumContextCreation, OpenSslErrorStack::capture()));
    }
    // With a null buffer the call only reports the size needed, 65 bytes for Prime256v1. Zero
    // signals an error.
    const std::size_t length =
        EC_POINT_point2oct(consumed.group_.get(), consumed.point_.get(),
                           POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, context.get());
    if (length == 0) {
        return std::unexpected(E(E::Variant::Encoding, OpenSslErrorStack::capture()));
    }
    std::vector<std::uint8_t> bytes(length);
    // The second call does the writing; any count other than the announced one is treated as a
    // failed encoding.
    if (EC_POINT_point2oct(consumed.group_.get(), consumed.point_.get(),
                           POINT_CONVERSION_UNCOMPRESSED, bytes.data(), bytes.size(),
                           context.get()) != length) {
        return std::unexpected(E(E::Variant::Encoding, OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Successfully encoded ec point in uncompressed binary representation.");
    return bytes;
}

// Adds the octet string header to the output of into_bytes. For Prime256v1 the 65 point bytes
// follow 04 41, giving 67 bytes that is_der_encoded_ec_point recognises again.
std::expected<std::vector<std::uint8_t>, UnCompressedEcPointDerEncodingError>
UnCompressedEcPoint::try_into_der_encoded_ec_point() && {
    using E = UnCompressedEcPointDerEncodingError;
    // Uses up this object, so nothing after this line may touch the point or group.
    auto bytes = std::move(*this).into_bytes();
    if (!bytes) {
        return std::unexpected(E(E::Variant::EcPointValueRetrieval, std::move(bytes.error())));
    }
    auto string = public_api_impl::Asn1OctetString::from_non_der_bytes(std::move(*bytes));
    if (!string) {
        return std::unexpected(E(E::Variant::OctetStringCreationFailed, std::move(string.error())));
    }
    auto der = string->to_der_encoding();
    if (!der) {
        return std::unexpected(E(E::Variant::DerEncodingFailed, std::move(der.error())));
    }
    return std::move(*der);
}

// Validates the point as a public key without changing this object: OpenSSL copies the group and
// the point into the temporary key.
std::expected<void, EcPublicKeyCheckError> UnCompressedEcPoint::check_public_key() const {
    using E = EcPublicKeyCheckError;
    EcKeyPtr key(EC_KEY_new());
    if (!key || EC_KEY_set_group(key.get(), group_.get()) <= 0 ||
        EC_KEY_set_public_key(key.get(), point_.get()) <= 0) {
        return std::unexpected(E(E::Variant::PublicKeyCreation, OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Successfully create EC public key object from key components.");
    // With no private key set, this covers the public part: the point must not be infinity, must
    // lie on the curve and must give infinity when multiplied by the group order.
    if (EC_KEY_check_key(key.get()) <= 0) {
        return std::unexpected(E(E::Variant::PublicKeyVerification, OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Successfully verified the EC public key object.");
    return {};
}

}  // namespace openssl_sys_binding::ec_public_key_encoding
