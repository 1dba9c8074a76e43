// Errors of the EC point encodings.
#pragma once

#include <kestrion_core/error_table.hpp>

namespace openssl_sys_binding::ec::error {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;

// Failures while building a point from compressed input. The first three come from setting up the
// context, group or point and quote the wrapped reason; the last two reject the input itself and
// have nothing to quote.
KESTRION_TABLE_ERROR(UnCompressedEcPointInitError, BigNumContextCreation, EcCurveToEcGroup,
                     EcPointCreation, EmptyEcPointValue, InputNotCompressed) {
  public:
    using TableError::TableError;
    // Rows stand in the same order as the variants named above; keep the two lists in step when
    // adding one. {inner} marks where the wrapped error's text goes. Setup failures answer Yes
    // then No, rejected input answers No twice.
    static constexpr ErrorRow table[] = {
        {"BigNumContextCreation", "Failed to create BigNum Context. Reason: {inner}", Answer::Yes,
         Answer::No},
        {"EcCurveToEcGroup", "Failed to convert Ec Params to Ec Group. Reason: {inner}",
         Answer::Yes, Answer::No},
        {"EcPointCreation", "Failed to create Ec Point. Reason: {inner}", Answer::Yes, Answer::No},
        {"EmptyEcPointValue", "Ec Point value is empty. A value must be provided.", Answer::No,
         Answer::No},
        {"InputNotCompressed", "Input data provided does not represent a compressed point.",
         Answer::No, Answer::No},
    };
};

// Differs from the compressed case only in its last variant, which rejects input that is not in
// uncompressed form. The four shared rows have the same texts and answers, so a change to one
// usually belongs in both.
KESTRION_TABLE_ERROR(UnCompressedEcPointInitFromUncompressedBytesError, BigNumContextCreation,
                     EcCurveToEcGroup, EcPointCreation, EmptyEcPointValue,
                     InputNotUncompressedEcPoint) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"BigNumContextCreation", "Failed to create BigNum Context. Reason: {inner}", Answer::Yes,
         Answer::No},
        {"EcCurveToEcGroup", "Failed to convert Ec Params to Ec Group. Reason: {inner}",
         Answer::Yes, Answer::No},
        {"EcPointCreation", "Failed to create Ec Point. Reason: {inner}", Answer::Yes, Answer::No},
        {"EmptyEcPointValue", "Ec Point value is empty. A value must be provided.", Answer::No,
         Answer::No},
        {"InputNotUncompressedEcPoint",
         "Input data provided does not represent a uncompressed point.", Answer::No, Answer::No},
    };
};

// Extends the uncompressed case with a DER layer around the point. Emptiness therefore has two
// variants: one for an empty point value, and one reported by the DER step, which also quotes its
// reason.
KESTRION_TABLE_ERROR(UnCompressedEcPointInitFromDerUncompressedBytesError, BigNumContextCreation,
                     EcCurveToEcGroup, EcPointCreation, EmptyEcPointValue,
                     DerEncodedEmptyEcPointValue, InputNotUncompressedEcPoint,
                     InputNotDerEncodedEcPoint, UnexpectedValidationError) {
  public:
    using TableError::TableError;
    // InputNotDerEncodedEcPoint is the one row here that takes both answers from the wrapped
    // error. Its text has no {inner}, so that error shapes the classification but does not appear
    // in the message.
    static constexpr ErrorRow table[] = {
        {"BigNumContextCreation", "Failed to create BigNum Context. Reason: {inner}", Answer::Yes,
         Answer::No},
        {"EcCurveToEcGroup", "Failed to convert Ec Params to Ec Group. Reason: {inner}",
         Answer::Yes, Answer::No},
        {"EcPointCreation", "Failed to create Ec Point. Reason: {inner}", Answer::Yes, Answer::No},
        {"EmptyEcPointValue", "Ec Point value is empty. A value must be provided.", Answer::No,
         Answer::No},
        {"DerEncodedEmptyEcPointValue",
         "Empty ec point value provided in DER encoding. Reason: {inner}", Answer::No, Answer::No},
        {"InputNotUncompressedEcPoint",
         "Input data provided does not represent a uncompressed point.", Answer::No, Answer::No},
        {"InputNotDerEncodedEcPoint", "Input data provided does not represent a DER encoded point.",
         Answer::Inner, Answer::Inner},
        {"UnexpectedValidationError", "Unexpected validation error. Reason: {inner}", Answer::No,
         Answer::No},
    };
};

// Outcome of checking a DER encoding. Empty and non-DER input are final answers on their own,
// while a failure of the validation itself defers both answers to the error it wraps.
KESTRION_TABLE_ERROR(CheckDerEncodedEcPointError, InputDataIsEmpty, InputNotDerEncoded,
                     EncodingValidationFailed) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InputDataIsEmpty", "Input buffer provided with DER encoding is empty.", Answer::No,
         Answer::No},
        {"InputNotDerEncoded", "Input data provided doesn't represent a DER encoded Ec Point.",
         Answer::No, Answer::No},
        {"EncodingValidationFailed",
         "Failed to validate the encoding of the Ec Point. Reason: {inner}", Answer::Inner,
         Answer::Inner},
    };
};

// Follows the decoding steps: create the octet string, decode it, then find data in it.
KESTRION_TABLE_ERROR(DecodeDerEncodedPoint, Asn1OctetStringCreation, DecodingDerEncodingAsn1String,
                     NoDataPresentInEncodedAsn1OctetString) {
  public:
    using TableError::TableError;
    // The Inner answers differ by step: creation takes only the first answer from the wrapped
    // error and fixes the second to No, whereas decoding takes both. Empty decoded data answers
    // Yes first, unlike the empty input rows above, which answer No.
    static constexpr ErrorRow table[] = {
        {"Asn1OctetStringCreation",
         "Failed to create Asn1OctetString from provided EC Point. Reason: {inner}", Answer::Inner,
         Answer::No},
        {"DecodingDerEncodingAsn1String",
         "Failed to decode der encoded Asn1 String. Reason: {inner}", Answer::Inner, Answer::Inner},
        {"NoDataPresentInEncodedAsn1OctetString", "Decoded Public Key point contains no data.",
         Answer::Yes, Answer::No},
    };
};

// Joins the three variants of CheckDerEncodedEcPointError with the octet string creation failure,
// so one type covers both checking and wrapping a point. The answers match those types, but the
// text for empty input is worded differently.
KESTRION_TABLE_ERROR(DerEncodedEcPointInitError, Asn1OctetStringCreation, EncodingValidationFailed,
                     InputNotDerEncoded, InputDataIsEmpty) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Asn1OctetStringCreation",
         "Failed to create Asn1OctetString from provided EC Point. Reason: {inner}", Answer::Inner,
         Answer::No},
        {"EncodingValidationFailed",
         "Failed to validate the encoding of the Ec Point. Reason: {inner}", Answer::Inner,
         Answer::Inner},
        {"InputNotDerEncoded", "Input data provided doesn't represent a DER encoded Ec Point.",
         Answer::No, Answer::No},
        {"InputDataIsEmpty", "Input data provided is empty.", Answer::No, Answer::No},
    };
};

// The last two variants of DecodeDerEncodedPoint, with equal texts and answers. Creation is
// absent, so this type has no way to report a failure at that step.
KESTRION_TABLE_ERROR(DerEncodedEcPointExtractionError, DecodingDerEncodingAsn1String,
                     NoDataPresentInEncodedAsn1OctetString) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"DecodingDerEncodingAsn1String",
         "Failed to decode der encoded Asn1 String. Reason: {inner}", Answer::Inner, Answer::Inner},
        {"NoDataPresentInEncodedAsn1OctetString", "Decoded Public Key point contains no data.",
         Answer::Yes, Answer::No},
    };
};

// Failures while building a point from separate coordinates, which adds number and public key
// creation to the group and point steps.
KESTRION_TABLE_ERROR(UnCompressedEcPointInitFromCoordinatesError, BigNumCreation,
                     EcPublicKeyCreation, EcCurveToEcGroup, EcPointCreation) {
  public:
    using TableError::TableError;
    // EcPublicKeyCreation answers No first, while the three other rows answer Yes.
    // EcPublicKeyCheckError has a similar row that answers Yes, so the two should not be merged
    // without choosing one.
    static constexpr ErrorRow table[] = {
        {"BigNumCreation", "Failed to create BigNum. Reason: {inner}", Answer::Yes, Answer::No},
        {"EcPublicKeyCreation", "Failed to create EC public key. Reason: {inner}", Answer::No,
         Answer::No},
        {"EcCurveToEcGroup", "Failed to convert EC curve to EC Group. Reason: {inner}", Answer::Yes,
         Answer::No},
        {"EcPointCreation", "Failed to create Ec Point. Reason: {inner}", Answer::Yes, Answer::No},
    };
};

// Both variants wrap a reason, since turning an existing point into bytes has no caller input to
// reject.
KESTRION_TABLE_ERROR(UnCompressedEcPointConversionError, BigNumContextCreation, Encoding) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"BigNumContextCreation", "Failed to create BigNum Context. Reason: {inner}", Answer::Yes,
         Answer::No},
        {"Encoding",
         "Failed to encode EC point to uncompressed binary representation. Reason: {inner}",
         Answer::Yes, Answer::No},
    };
};

// Names the three stages in order: get the point's bytes, put them in an octet string, encode that
// as DER.
KESTRION_TABLE_ERROR(UnCompressedEcPointDerEncodingError, EcPointValueRetrieval,
                     OctetStringCreationFailed, DerEncodingFailed) {
  public:
    using TableError::TableError;
    // The last two rows have identical text, so a message alone does not show which stage failed.
    // Use the variant name or the quoted reason to tell them apart.
    static constexpr ErrorRow table[] = {
        {"EcPointValueRetrieval", "Failed to retrieve Ec point as buffer. Reason: {inner}",
         Answer::Yes, Answer::No},
        {"OctetStringCreationFailed", "EcPoint DER encoding failed. Reason: {inner}", Answer::Yes,
         Answer::No},
        {"DerEncodingFailed", "EcPoint DER encoding failed. Reason: {inner}", Answer::Yes,
         Answer::No},
    };
};

// Separates a key that could not be built from one that was built but did not pass verification.
// Both rows answer Yes then No, so only the variant and text distinguish them.
KESTRION_TABLE_ERROR(EcPublicKeyCheckError, PublicKeyCreation, PublicKeyVerification) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PublicKeyCreation", "Failed to create Ec public key. Reason: {inner}", Answer::Yes,
         Answer::No},
        {"PublicKeyVerification", "Public Key data verification failed. Reason: {inner}",
         Answer::Yes, Answer::No},
    };
};

}  // namespace openssl_sys_binding::ec::error
