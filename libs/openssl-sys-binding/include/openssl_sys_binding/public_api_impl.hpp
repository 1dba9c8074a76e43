// Owners of the OpenSSL ASN.1 objects that the DigestInfo and EC point encodings are built from:
// an ASN.1 NULL, an object identifier from a NID, an OCTET STRING and the DigestInfo structure
// itself (OpenSSL's X509_SIG).
#pragma once

#include <openssl_sys_binding/openssl_error.hpp>
#include <openssl_sys_binding/ossl_ptr.hpp>

#include <kestrion_core/error_table.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace openssl_sys_binding::public_api_impl {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;

KESTRION_TABLE_ERROR(Asn1TypeError, Initialization, UnsupportedType) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Initialization", "Failed to initialize Asn1Type. Error: {inner}.", Answer::Yes,
         Answer::Yes},
        {"UnsupportedType", "Unsupported type used to retrieve the value.", Answer::No, Answer::No},
    };
};

KESTRION_TABLE_ERROR(Asn1ObjectError, NidToAsn1ObjectConversion, UndefinedNid, UnknownNid) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"NidToAsn1ObjectConversion",
         "Failed to create Asn1Object from the provided NID. Error: {inner}.", Answer::Yes,
         Answer::Yes},
        {"UndefinedNid", "Failed to get the object identifier", Answer::Yes, Answer::Yes},
        {"UnknownNid", "Error: Received unknown NID: {}", Answer::Yes, Answer::Yes},
    };
};

// Reported inside the EC point errors, whose cause follows this one's.
KESTRION_TABLE_ERROR(Asn1OctetStringFromBytesError, DerToObject, BufferTooLarge) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"DerToObject",
         "Failed to create Asn1OctetString object from provided byte slice. Error: {inner}",
         Answer::Yes, Answer::No},
        {"BufferTooLarge",
         "Buffer (length: {}) provided for DER encoding is too large for conversion.", Answer::No,
         Answer::No},
    };
};

KESTRION_TABLE_ERROR(Asn1OctetStringFromNonDerBytesError, StringSet, InputBufferLenInvalid,
                     StringCreate) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"StringSet", "Failed to set Octet String.", Answer::Yes, Answer::Yes},
        {"InputBufferLenInvalid", "Buffer len is too long.", Answer::No, Answer::No},
        {"StringCreate", "Failed to create Octet String.", Answer::Yes, Answer::Yes},
    };
};

KESTRION_TABLE_ERROR(ToDerEncodingError, DerEncodedBufferLengthTooLarge, RetrieveBuffSize,
                     I2dConversion) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"DerEncodedBufferLengthTooLarge", "Failed to create the Asn1OctetString", Answer::Yes,
         Answer::Yes},
        {"RetrieveBuffSize", "OpenSSL API error while retrieving buffer size: {inner}", Answer::Yes,
         Answer::Yes},
        {"I2dConversion", "OpenSSL API error while retrieving buffer size: {inner}", Answer::Yes,
         Answer::Yes},
    };
};

KESTRION_TABLE_ERROR(Asn1OctetStringReadInnerError, SliceExtraction, InnerDataBufferTooLarge) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"SliceExtraction", "Failed to initialize Asn1OctetString. Error: {inner}.", Answer::Yes,
         Answer::Yes},
        {"InnerDataBufferTooLarge", "Failed to initialize Asn1OctetString. Error: {}.", Answer::Yes,
         Answer::Yes},
    };
};

// Reported only inside X509SignatureError::X509AlgorithmUpdateFailed.
KESTRION_TABLE_ERROR(X509AlgorithmError, SetObjectAndType, GetObject, InternalError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"SetObjectAndType", "Failed to initialize X509Algorithm. Error: {inner}.", Answer::Yes,
         Answer::Yes},
        {"GetObject", "Failed to get object from X509Algorithm.", Answer::Yes, Answer::Yes},
        {"InternalError", "Failed to initialize X509Algorithm. Error: {inner}.", Answer::Yes,
         Answer::Yes},
    };
};

// Reported only inside X509SignatureError::Asn1StringUpdateFailed.
KESTRION_TABLE_ERROR(Asn1OctetStringSetDigestValueError, SetDigestValue) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"SetDigestValue", "Failed to initialize Asn1OctetString. Error: {inner}.", Answer::Yes,
         Answer::Yes},
    };
};

KESTRION_TABLE_ERROR(X509SignatureError, Initialization, AlgorithmNotInitialized,
                     OctetStringNotInitialized, DerEncodingLengthConversion,
                     DerEncodingLengthLargerThanExpected, DerConversion, Asn1StringUpdateFailed,
                     X509AlgorithmUpdateFailed, BufferTooLarge) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Initialization", "Failed to initialize X509Signature. Error: {inner}.", Answer::Yes,
         Answer::Yes},
        {"AlgorithmNotInitialized",
         "UX001: Algorithm pointer retrieved was null for initialized structure.", Answer::Yes,
         Answer::No},
        {"OctetStringNotInitialized",
         "UX001: Octet string pointer retrieved was null for initialized structure.", Answer::Yes,
         Answer::No},
        {"DerEncodingLengthConversion",
         "UX001: Length returned by DER encoding conversion could not be converted to usize.",
         Answer::Yes, Answer::No},
        {"DerEncodingLengthLargerThanExpected",
         "Final DER Encoding length {} is larger than expected: {}", Answer::No, Answer::Yes},
        {"DerConversion", "X509Signature conversion to DER encoding failed. Error: {inner}.",
         Answer::Yes, Answer::Yes},
        {"Asn1StringUpdateFailed",
         "Failed to update the ASN1_OCTET_STRING in X509_SIG structure. Error: {inner}.",
         Answer::Yes, Answer::Yes},
        {"X509AlgorithmUpdateFailed",
         "Failed to update the X509_ALGOR in X509_SIG structure. Error: {inner}.", Answer::Yes,
         Answer::Yes},
        {"BufferTooLarge",
         "Buffer (length: {}) provided for DER encoding is too large for conversion.", Answer::No,
         Answer::No},
    };
};

// An ASN.1 value of any type; made here only as NULL.
class Asn1Type {
  public:
    static std::expected<Asn1Type, Asn1TypeError> new_as_null();
    ASN1_TYPE* get() const noexcept { return value_.get(); }

  private:
    explicit Asn1Type(Asn1TypePtr value) : value_(std::move(value)) {}
    Asn1TypePtr value_;
};

// An object identifier taken from OpenSSL's built-in table, which never frees it.
class Asn1Object {
  public:
    static std::expected<Asn1Object, Asn1ObjectError> from_digest_nid(int nid);
    ASN1_OBJECT* get() const noexcept { return object_.get(); }

  private:
    explicit Asn1Object(Asn1ObjectPtr object) : object_(std::move(object)) {}
    Asn1ObjectPtr object_;
};

class Asn1OctetString {
  public:
    // Parses the first DER element of `der`; bytes after it are not examined.
    static std::expected<Asn1OctetString, Asn1OctetStringFromBytesError> from_bytes(
        std::span<const std::uint8_t> der);
    // A string whose content is `content` (not an encoding).
    static std::expected<Asn1OctetString, Asn1OctetStringFromNonDerBytesError> from_non_der_bytes(
        std::vector<std::uint8_t> content);
    // Tag 0x04, DER length, content.
    std::expected<std::vector<std::uint8_t>, ToDerEncodingError> to_der_encoding() const;
    // A copy of the content; nothing when the string holds no content buffer at all.
    std::expected<std::optional<std::vector<std::uint8_t>>, Asn1OctetStringReadInnerError>
    read_content() const;

    ASN1_OCTET_STRING* get() const noexcept { return string_.get(); }

  private:
    explicit Asn1OctetString(Asn1OctetStringPtr string) : string_(std::move(string)) {}
    Asn1OctetStringPtr string_;
};

// A view of the algorithm identifier member of an X509Signature; never frees it.
class X509Algorithm {
  public:
    explicit X509Algorithm(X509_ALGOR* algorithm) noexcept : algorithm_(algorithm) {}
    // Sets the object and an ASN.1 NULL parameter; the parameter must be NULL.
    std::expected<void, X509AlgorithmError> set_object_and_parameter(const Asn1Object& object,
                                                                     const Asn1Type& parameter);

  private:
    X509_ALGOR* algorithm_;
};

// The DigestInfo: SEQUENCE { AlgorithmIdentifier, OCTET STRING digest }. Filled in order:
// new, set_object_identifier_and_type, set_octet_string_with_digest_value, into_der.
class X509Signature {
  public:
    static std::expected<X509Signature, X509SignatureError> new_signature();
    std::expected<void, X509SignatureError> set_object_identifier_and_type(
        const Asn1Object& object, const Asn1Type& parameter);
    std::expected<void, X509SignatureError> set_octet_string_with_digest_value(
        std::span<const std::uint8_t> digest);
    // Consumes the signature; the encoding may be at most `expected_length` + 512 bytes.
    static std::expected<std::vector<std::uint8_t>, X509SignatureError> into_der(
        X509Signature signature, std::size_t expected_length);

    X509_SIG* get() const noexcept { return signature_.get(); }

  private:
    explicit X509Signature(X509SigPtr signature) : signature_(std::move(signature)) {}
    X509SigPtr signature_;
};

}  // namespace openssl_sys_binding::public_api_impl
