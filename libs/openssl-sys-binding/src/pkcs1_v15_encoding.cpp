/*
 * Builds the DER encoding of a digest together with its algorithm identifier, the structure that
 * PKCS#1 v1.5 signatures embed. The mechanism becomes an OID object, which is joined with a NULL
 * parameter and the digest in an X509Signature and then serialised. The first failing step ends
 * the run, and its error is kept as the cause.
 */
#include "openssl_sys_binding/pkcs1_v15_encoding.hpp"

#include <kestrion_sdk_common/logging.hpp>

#include <array>

namespace openssl_sys_binding::pkcs1_v15_encoding {

namespace {
constexpr std::string_view log_target = "openssl_sys_binding::pkcs1_v15_encoding";

// Indexed by DigestMechanism: SHA-1, SHA-224, SHA-256, SHA-384, SHA-512.
constexpr std::array<int, 5> digest_nids{64, 675, 672, 673, 674};
}  // namespace

int digest_mechanism_nid(DigestMechanism mechanism) noexcept {
    // The enumerator's value is the array index, so the enum and the table must keep the same
    // order. SHA-224, at index 1, gives 675.
    return digest_nids[static_cast<std::size_t>(mechanism)];
}

DigestDataToDerEncodingError from_x509_signature_error_to_digest_data_to_der_encoding_error(
    public_api_impl::X509SignatureError error) {
    using Source = public_api_impl::X509SignatureError::Variant;
    // Only the excessive-length case keeps a meaning of its own for callers; the other variants
    // become InternalError, with the original error still attached.
    if (error.variant() == Source::DerEncodingLengthLargerThanExpected) {
        return DigestDataToDerEncodingError(
            DigestDataToDerEncodingError::Variant::InvalidMaximumLength, std::move(error));
    }
    return DigestDataToDerEncodingError(DigestDataToDerEncodingError::Variant::InternalError,
                                        std::move(error));
}

std::expected<DigestDataToDerEncoding, DigestDataToDerEncodingError>
DigestDataToDerEncoding::from_digest_data_to_der_encoding(std::vector<std::uint8_t> digest,
                                                          DigestMechanism mechanism) {
    using E = DigestDataToDerEncodingError;
    auto object = public_api_impl::Asn1Object::from_digest_nid(digest_mechanism_nid(mechanism));
    if (!object) {
        return std::unexpected(E(E::Variant::InternalError, std::move(object.error())));
    }
    KLOG_TRACE("Created algorithm OID object from digest mechanism.");
    // The parameter is an explicit NULL element, which is not the same encoding as leaving the
    // parameter out.
    auto null_parameter = public_api_impl::Asn1Type::new_as_null();
    if (!null_parameter) {
        return std::unexpected(E(E::Variant::InternalError, std::move(null_parameter.error())));
    }
    KLOG_TRACE("Created Asn1 type containing null parameter.");
    auto signature = public_api_impl::X509Signature::new_signature();
    if (!signature) {
        return std::unexpected(from_x509_signature_error_to_digest_data_to_der_encoding_error(
            std::move(signature.error())));
    }
    KLOG_TRACE("Initialized X509Signature object.");
    // The object and the parameter are passed as lvalues, so both locals must still be alive at
    // this point.
    if (auto set = signature->set_object_identifier_and_type(*object, *null_parameter); !set) {
        return std::unexpected(
            from_x509_signature_error_to_digest_data_to_der_encoding_error(std::move(set.error())));
    }
    KLOG_TRACE("Successfully set the OID and type in X509 signature object.");
    if (auto set = signature->set_octet_string_with_digest_value(digest); !set) {
        return std::unexpected(
            from_x509_signature_error_to_digest_data_to_der_encoding_error(std::move(set.error())));
    }
    KLOG_TRACE("Successfully set the digest value in X509 signature object.");
    // The signature is consumed here. The digest is still needed for its size, so it must not be
    // moved away in the earlier step.
    auto der = public_api_impl::X509Signature::into_der(std::move(*signature), digest.size());
    if (!der) {
        return std::unexpected(
            from_x509_signature_error_to_digest_data_to_der_encoding_error(std::move(der.error())));
    }
    KLOG_TRACE("Successfully converted the X509 Signature structure to DER encoding.");
    return DigestDataToDerEncoding{std::move(*der)};
}

}  // namespace openssl_sys_binding::pkcs1_v15_encoding
