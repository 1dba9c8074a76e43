/*
 * Builds and encodes the ASN.1 pieces of an X509_SIG, the structure that pairs a digest algorithm
 * identifier with a digest value. A caller makes a NULL parameter and an object from a digest NID,
 * creates an empty signature, sets its algorithm and its digest in either order, and finally turns
 * it into DER. Octet strings can also be used alone: parsed from DER, made from raw bytes, encoded
 * or read back. Lengths are checked before they are narrowed to the signed types OpenSSL takes,
 * and OpenSSL failures are returned with the captured error stack.
 */
#include "openssl_sys_binding/public_api_impl.hpp"

#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/slice.hpp>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <climits>
#include <limits>

namespace openssl_sys_binding::public_api_impl {

namespace {
constexpr std::string_view log_target = "openssl_sys_binding::public_api_impl";
}  // namespace

std::expected<Asn1Type, Asn1TypeError> Asn1Type::new_as_null() {
    Asn1TypePtr value(ASN1_TYPE_new());
    if (!value) {
        return std::unexpected(
            Asn1TypeError(Asn1TypeError::Variant::Initialization, OpenSslErrorStack::capture()));
    }
    // ASN.1 NULL has no content, so the value pointer is null. Setting the type matters because
    // set_object_and_parameter refuses any parameter whose type is not V_ASN1_NULL.
    ASN1_TYPE_set(value.get(), V_ASN1_NULL, nullptr);
    KLOG_TRACE("Initialized Asn1Type with NULL type and null parameter.");
    return Asn1Type(std::move(value));
}

std::expected<Asn1Object, Asn1ObjectError> Asn1Object::from_digest_nid(int nid) {
    // OBJ_nid2obj hands out OpenSSL's static table entry: freeing it later is a no-op.
    Asn1ObjectPtr object(OBJ_nid2obj(nid));
    // OBJ_nid2obj returns null for a NID that has no entry in its tables.
    if (!object) {
        return std::unexpected(Asn1ObjectError(Asn1ObjectError::Variant::NidToAsn1ObjectConversion,
                                               OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Initialized Asn1Object from the provided NID.");
    return Asn1Object(std::move(object));
}

// Parses a complete DER element, tag and length included: 04 02 AA BB yields a string holding AA
// BB. For content without that header, use from_non_der_bytes.
std::expected<Asn1OctetString, Asn1OctetStringFromBytesError> Asn1OctetString::from_bytes(
    std::span<const std::uint8_t> der) {
    // d2i_ASN1_OCTET_STRING takes its length as a long, so a larger size could not be passed on
    // unchanged.
    if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
        return std::unexpected(
            Asn1OctetStringFromBytesError(Asn1OctetStringFromBytesError::Variant::BufferTooLarge,
                                          {kestrion_core::number_field(der.size())}));
    }
    // The parser moves the pointer it is given past what it consumed, so it gets a local one.
    const unsigned char* cursor = der.data();
    Asn1OctetStringPtr string(
        d2i_ASN1_OCTET_STRING(nullptr, &cursor, static_cast<long>(der.size())));
    if (!string) {
        return std::unexpected(Asn1OctetStringFromBytesError(
            Asn1OctetStringFromBytesError::Variant::DerToObject, OpenSslErrorStack::capture()));
    }
    return Asn1OctetString(std::move(string));
}

// Wraps raw content without parsing it. The bytes AA BB become the string's content, and a later
// to_der_encoding adds the header to give 04 02 AA BB.
std::expected<Asn1OctetString, Asn1OctetStringFromNonDerBytesError>
Asn1OctetString::from_non_der_bytes(std::vector<std::uint8_t> content) {
    using V = Asn1OctetStringFromNonDerBytesError::Variant;
    Asn1OctetStringPtr string(ASN1_OCTET_STRING_new());
    if (!string) {
        return std::unexpected(
            Asn1OctetStringFromNonDerBytesError(V::StringCreate, OpenSslErrorStack::capture()));
    }
    // The setter takes an int, and a negative length would make it measure the data with strlen.
    // The size must therefore be checked before the cast.
    if (content.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(Asn1OctetStringFromNonDerBytesError(
            V::InputBufferLenInvalid, {kestrion_core::number_field(content.size())}));
    }
    // OpenSSL copies the bytes, so content may be destroyed when this method returns.
    if (ASN1_OCTET_STRING_set(string.get(), content.data(), static_cast<int>(content.size())) <=
        0) {
        return std::unexpected(
            Asn1OctetStringFromNonDerBytesError(V::StringSet, OpenSslErrorStack::capture()));
    }
    return Asn1OctetString(std::move(string));
}

// Encodes in two passes: the first, with a null output, just returns the size, and the second
// writes into a buffer of exactly that size.
std::expected<std::vector<std::uint8_t>, ToDerEncodingError> Asn1OctetString::to_der_encoding()
    const {
    int length = i2d_ASN1_OCTET_STRING(string_.get(), nullptr);
    if (length < 0) {
        return std::unexpected(ToDerEncodingError(ToDerEncodingError::Variant::RetrieveBuffSize,
                                                  OpenSslErrorStack::capture()));
    }
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    // The encoder advances this pointer past the bytes it writes; der keeps the start of the
    // buffer.
    unsigned char* cursor = der.data();
    if (i2d_ASN1_OCTET_STRING(string_.get(), &cursor) < 0) {
        return std::unexpected(ToDerEncodingError(ToDerEncodingError::Variant::I2dConversion,
                                                  OpenSslErrorStack::capture()));
    }
    return der;
}

// Copies the content out, without tag or length. There are three outcomes: an error, an empty
// optional when get_slice reports no slice, or the bytes. Callers should tell an empty optional
// from an empty vector.
std::expected<std::optional<std::vector<std::uint8_t>>, Asn1OctetStringReadInnerError>
Asn1OctetString::read_content() const {
    using V = Asn1OctetStringReadInnerError::Variant;
    const int length = ASN1_STRING_length(string_.get());
    if (length < 0) {
        return std::unexpected(Asn1OctetStringReadInnerError(
            V::InnerDataBufferTooLarge, {kestrion_core::signed_field(length)}));
    }
    auto slice = kestrion_utils::slice::get_slice(ASN1_STRING_get0_data(string_.get()),
                                                  static_cast<std::size_t>(length));
    if (!slice) {
        return std::unexpected(
            Asn1OctetStringReadInnerError(V::SliceExtraction, std::move(slice.error())));
    }
    if (!slice->has_value()) {
        return std::optional<std::vector<std::uint8_t>>{};
    }
    // The slice points into the ASN1_STRING, so its bytes are copied to let the result outlive
    // this object.
    return std::optional<std::vector<std::uint8_t>>(std::in_place, (*slice)->begin(),
                                                    (*slice)->end());
}

// Accepts a NULL parameter and nothing else. X509_ALGOR_set0 stores the object pointer without
// copying it, and the identifier will later free it although the Asn1Object still holds it too.
// This works for the static table entries from from_digest_nid, where freeing does nothing; a
// heap-allocated object would be freed twice.
std::expected<void, X509AlgorithmError> X509Algorithm::set_object_and_parameter(
    const Asn1Object& object, const Asn1Type& parameter) {
    if (ASN1_TYPE_get(parameter.get()) != V_ASN1_NULL) {
        return std::unexpected(
            X509AlgorithmError(X509AlgorithmError::Variant::InternalError,
                               Asn1TypeError(Asn1TypeError::Variant::UnsupportedType)));
    }
    // The parameter value itself is not attached: the identifier gets its own NULL.
    int result = X509_ALGOR_set0(algorithm_, object.get(), V_ASN1_NULL, nullptr);
    if (result <= 0) {
        return std::unexpected(X509AlgorithmError(X509AlgorithmError::Variant::SetObjectAndType,
                                                  OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Successfully set ({}) the object and parameter for Asn1Object.", result);
    return {};
}

std::expected<X509Signature, X509SignatureError> X509Signature::new_signature() {
    X509SigPtr signature(X509_SIG_new());
    if (!signature) {
        return std::unexpected(X509SignatureError(X509SignatureError::Variant::Initialization,
                                                  OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Successfully initialized X509_SIG structure.");
    return X509Signature(std::move(signature));
}

std::expected<void, X509SignatureError> X509Signature::set_object_identifier_and_type(
    const Asn1Object& object, const Asn1Type& parameter) {
    X509_ALGOR* algorithm = nullptr;
    // X509_SIG_getm lends pointers to parts that the signature still owns, so they must not be
    // freed here. Null is passed for the part that is not wanted.
    X509_SIG_getm(signature_.get(), &algorithm, nullptr);
    if (algorithm == nullptr) {
        return std::unexpected(
            X509SignatureError(X509SignatureError::Variant::AlgorithmNotInitialized));
    }
    // The wrapper writes through the borrowed pointer, so the change lands in this signature and
    // there is nothing to store back.
    auto set = X509Algorithm(algorithm).set_object_and_parameter(object, parameter);
    if (!set) {
        return std::unexpected(X509SignatureError(
            X509SignatureError::Variant::X509AlgorithmUpdateFailed, std::move(set.error())));
    }
    return {};
}

// Fills the digest half of the structure. It does not compare the digest's length with the
// algorithm set by set_object_identifier_and_type, so the caller must keep the two consistent.
std::expected<void, X509SignatureError> X509Signature::set_octet_string_with_digest_value(
    std::span<const std::uint8_t> digest) {
    ASN1_OCTET_STRING* member = nullptr;
    X509_SIG_getm(signature_.get(), nullptr, &member);
    if (member == nullptr) {
        return std::unexpected(
            X509SignatureError(X509SignatureError::Variant::OctetStringNotInitialized));
    }
    if (digest.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(X509SignatureError(X509SignatureError::Variant::BufferTooLarge,
                                                  {kestrion_core::number_field(digest.size())}));
    }
    // Copies the digest into the existing member, replacing earlier content, so the caller's
    // buffer is not referenced afterwards.
    int result = ASN1_STRING_set(member, digest.data(), static_cast<int>(digest.size()));
    if (result <= 0) {
        return std::unexpected(
            X509SignatureError(X509SignatureError::Variant::Asn1StringUpdateFailed,
                               Asn1OctetStringSetDigestValueError(
                                   Asn1OctetStringSetDigestValueError::Variant::SetDigestValue,
                                   OpenSslErrorStack::capture())));
    }
    KLOG_TRACE("Setting elements in ASN1_OCTET_STRING returned value: {}", result);
    return {};
}

// Takes the signature by value, so the structure is released on return. expected_length is the
// caller's estimate, and 512 bytes are added for the ASN.1 wrapping. With a 32-byte SHA-256 digest
// and an estimate of 32, the capacity is 544 and the encoding takes 51 bytes: 19 of wrapping and
// 32 of digest.
std::expected<std::vector<std::uint8_t>, X509SignatureError> X509Signature::into_der(
    X509Signature signature, std::size_t expected_length) {
    const std::size_t capacity = expected_length + 512;
    int length = i2d_X509_SIG(signature.get(), nullptr);
    if (length < 0) {
        return std::unexpected(X509SignatureError(X509SignatureError::Variant::DerConversion,
                                                  OpenSslErrorStack::capture()));
    }
    // i2d_X509_SIG is not told the size of the buffer, so this comparison has to come before the
    // writing call below.
    if (static_cast<std::size_t>(length) > capacity) {
        return std::unexpected(
            X509SignatureError(X509SignatureError::Variant::DerEncodingLengthLargerThanExpected,
                               {kestrion_core::number_field(static_cast<std::uint64_t>(length)),
                                kestrion_core::number_field(capacity)}));
    }
    std::vector<std::uint8_t> der(capacity);
    unsigned char* cursor = der.data();
    length = i2d_X509_SIG(signature.get(), &cursor);
    if (length < 0) {
        return std::unexpected(X509SignatureError(X509SignatureError::Variant::DerConversion,
                                                  OpenSslErrorStack::capture()));
    }
    // The buffer was allocated at full capacity; cut it to the bytes written so that no trailing
    // zeros follow the DER.
    der.resize(static_cast<std::size_t>(length));
    return der;
}

}  // namespace openssl_sys_binding::public_api_impl
