// Operation and stream errors of the cryptographic families, and the errors of wrapping,
// unwrapping and derivation.
//
// Category variants (Device, Provider, Session, Data, Authentication, KeyUsage, Attribute,
// InternalError and the embedded quorum errors) are transparent; the own variants share one
// catalogue of texts, so each family lists only its variant names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestrion_core/common_errors.hpp"
#include "kestrion_core/objects/object_types.hpp"
#include "kestrion_core/session/quorum.hpp"

namespace kestrion_core::session {

// clang-format off
inline constexpr ErrorRow crypto_row_catalogue[] = {
    {"Device", "", Answer::Inner, Answer::Inner},
    {"Provider", "", Answer::Inner, Answer::Inner},
    {"Session", "", Answer::Inner, Answer::Inner},
    {"Data", "", Answer::Inner, Answer::Inner},
    {"Authentication", "", Answer::Inner, Answer::Inner},
    {"KeyUsage", "", Answer::Inner, Answer::Inner},
    {"Attribute", "", Answer::Inner, Answer::Inner},
    {"InternalError", "", Answer::Inner, Answer::Inner},
    {"ApproveQuorumToken", "", Answer::Inner, Answer::Inner},
    {"DeleteTokens", "", Answer::Inner, Answer::Inner},
    {"ArgumentsBad", "The argument(s) supplied to the function were in some way not appropriate.", Answer::No, Answer::No},
    // The payload is the fault's sentence (mechanism_fault()).
    {"Mechanism", "{}", Answer::No, Answer::No},
    {"InvalidSaltLength", "Salt length {} provided for RSA PKCS PSS operation is invalid.", Answer::No, Answer::No},
    // The payload is the fault's sentence (signature_fault()).
    {"Signature", "{}", Answer::No, Answer::No},
    {"CounterOverflow", "Counter for AES CTR operation overflowed. Error: {}", Answer::No, Answer::No},
    {"InvalidIv", "{}", Answer::No, Answer::No},
    {"InvalidTagLength", "Tag length {} should be a multiple of 32 between 64 bits and 128 bits", Answer::No, Answer::No},
    {"InvalidArgument", "{}", Answer::No, Answer::No},
    {"UnexpectedError", "{}", Answer::Yes, Answer::No},
    {"MissingAttributes", "The key to be wrapped is missing the attribute(s): {}", Answer::No, Answer::No},
    {"KeyUnextractable", "The key to be wrapped is not extractable.", Answer::No, Answer::No},
    {"KeyNotWrappable", "The key to be wrapped cannot be wrapped with the given wrapping key.", Answer::No, Answer::No},
    {"KeyHandleInvalid", "The handle of the key to be wrapped is not valid.", Answer::No, Answer::No},
    {"KeySizeRange", "The size of the key to be wrapped is outside the range of the mechanism.", Answer::No, Answer::No},
    {"WrappingKeyHandleInvalid", "The wrapping key handle is not valid.", Answer::No, Answer::No},
    {"WrappingKeySizeRange", "The wrapping key's size is outside the range of the mechanism.", Answer::No, Answer::No},
    {"WrappingKeyTypeInconsistent", "The wrapping key is not the correct type of key for the mechanism.", Answer::No, Answer::No},
    {"UnwrappingKeyHandleInvalid", "The unwrapping key handle is not valid.", Answer::No, Answer::No},
    {"UnwrappingKeySizeRange", "The unwrapping key's size is outside the range of the mechanism.", Answer::No, Answer::No},
    {"UnwrappingKeyTypeInconsistent", "The unwrapping key is not the correct type of key for the mechanism.", Answer::No, Answer::No},
    {"WrappedKeyInvalid", "The wrapped key is not valid.", Answer::No, Answer::No},
    {"WrappedKeyLenRange", "The wrapped key has a bad length.", Answer::No, Answer::No},
    {"InvalidKdf", "The requested key derivation function is not supported.", Answer::No, Answer::No},
    {"InvalidCurve", "The curve of the key is not supported for this derivation.", Answer::No, Answer::No},
    {"InvalidPrf", "The requested pseudo-random function is not supported.", Answer::No, Answer::No},
    {"InvalidKdfInput", "The key derivation input is not valid.", Answer::No, Answer::No},
    {"DerivationFailed", "The HSM failed to derive the key. Reason: {}", Answer::Yes, Answer::No},
    {"InvalidPeerPublicKey", "The peer public key is not valid.", Answer::No, Answer::No},
    {"Other", "", Answer::Inner, Answer::Inner},
    // The key did not reach enough HSMs at creation (a KeyCreationError).
    {"KeyCreation", "", Answer::Inner, Answer::Inner},
    {"TagLengthRequired", "A tag length is required for AES GCM.", Answer::No, Answer::No},
    {"TagLengthInvalid", "{}", Answer::No, Answer::No},
    {"InvalidAesKeySize", "The AES key size must be {} bits, found {} bits.", Answer::No, Answer::No},
    {"UnsupportedMaskGenerationFunctionForDigest", "The mask generation function {} is not supported with the digest {}.", Answer::No, Answer::No},
    {"UnsupportedPayloadKeyClass", "A key of class {} cannot be wrapped with this mechanism.", Answer::No, Answer::No},
    {"MismatchWrapTemplate", "The key to be wrapped does not match the wrapping key's wrap template.", Answer::No, Answer::No},
    {"WrappingKeyInvalid", "The wrapping key is not valid.", Answer::No, Answer::No},
    {"InvalidPublicKey", "", Answer::Inner, Answer::Inner},
    // Carries the request builder's refusal of the derivation data.
    {"InvalidPrfData", "", Answer::Inner, Answer::Inner},
    {"Internal", "", Answer::Inner, Answer::Inner},
    {"UnexpectedAttribute", "Unexpected attribute {} returned for the key type.", Answer::No, Answer::No},
};
// clang-format on

enum class MechanismFault : std::uint8_t { InvalidMechanism, InvalidMechanismParameters };
// The catalogue has a single Signature row, so these reasons differ only in its payload.
// NotProvided is needed because the signature arrives as a stream item, and a stream can end
// without one.
enum class SignatureFault : std::uint8_t { NotProvided, Invalid, BadLength };

// Payloads of the Mechanism and Signature variants.
ErrorField mechanism_fault(MechanismFault fault);
// The Signature row is just "{}", so the sentence returned here becomes the whole message; a
// payload built another way would replace that sentence.
ErrorField signature_fault(SignatureFault fault);

// Writes a complete error type from its name and variant list. #__VA_ARGS__ turns the list into
// one string, which is both counted, to size the table, and looked up in crypto_row_catalogue, all
// at compile time because table is constexpr. A new variant therefore needs a catalogue row with
// the same spelling. The leading :: keeps the lookups independent of the namespace of use, and the
// caller supplies the closing semicolon.
#define KESTRION_CRYPTO_ERROR(Name, ...)                                                       \
    KESTRION_TABLE_ERROR(Name, __VA_ARGS__) {                                                  \
      public:                                                                                  \
        using TableError::TableError;                                                          \
        static constexpr auto table =                                                          \
            ::kestrion_core::detail::rows_from_catalogue<::kestrion_core::detail::count_names( \
                #__VA_ARGS__)>(#__VA_ARGS__, ::kestrion_core::session::crypto_row_catalogue);  \
    }

// clang-format off
namespace rsa_pkcs::sign_verify {
// The inline namespaces let callers write rsa_pkcs::sign_verify::RsaPkcsSignStreamError without
// the inner name. The two here must not declare the same name, or the short form becomes
// ambiguous.
inline namespace stream_error {
KESTRION_CRYPTO_ERROR(RsaPkcsSignStreamError, ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage, InternalError);
// Signature is what sets verifying apart from signing here; its payload comes from
// signature_fault().
KESTRION_CRYPTO_ERROR(RsaPkcsVerifyStreamError, ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage, InternalError, Signature);
}
inline namespace operation_error {
// Opening can be refused for the mechanism, which the two stream errors above cannot express; in
// turn this type has no Data.
KESTRION_CRYPTO_ERROR(OperationError, ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider, Session, InternalError);
}
}  // namespace rsa_pkcs::sign_verify

namespace rsa_pkcs_pss {
inline namespace stream_error {
// InvalidSaltLength is listed here and not in the OperationError of this namespace, so a bad salt
// surfaces on the stream. Its payload is the rejected number: 300 reads "Salt length 300 provided
// for RSA PKCS PSS operation is invalid."
KESTRION_CRYPTO_ERROR(RsaPkcsPssSignStreamError, ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage, InvalidSaltLength, InternalError);
// Unlike the signing error this has no InternalError, so code that maps one type to the other
// cannot copy the variants one for one.
KESTRION_CRYPTO_ERROR(RsaPkcsPssVerifyStreamError, ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage, Signature, InvalidSaltLength);
}
inline namespace operation_error {
// Same name as the type in rsa_pkcs::sign_verify but a separate one, and without InternalError.
KESTRION_CRYPTO_ERROR(OperationError, ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider, Session);
}
}  // namespace rsa_pkcs_pss

namespace rsa_pkcs::encrypt_decrypt {
// One type for both encrypting and decrypting. All its variants are transparent, so the text shown
// is that of the inner error.
KESTRION_CRYPTO_ERROR(RsaPkcsEncryptDecryptStreamError, Device, Provider, Session, Data, Authentication, KeyUsage, InternalError);
// Adds ArgumentsBad and Mechanism, the two variants with a text of their own, to the stream
// variants.
KESTRION_CRYPTO_ERROR(OperationError, ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage, InternalError, Mechanism);
}

namespace rsa_no_padding::encrypt_decrypt {
KESTRION_CRYPTO_ERROR(RsaNoPaddingEncryptStreamError, Device, Provider, Session, Data, Authentication, KeyUsage, InternalError);
// Lists the same variants as the encrypt error but stays a distinct type, so a handler for one
// direction does not accept the other.
KESTRION_CRYPTO_ERROR(RsaNoPaddingDecryptStreamError, Device, Provider, Session, Data, Authentication, KeyUsage, InternalError);
KESTRION_CRYPTO_ERROR(OperationError, ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage, InternalError, Mechanism);
}

namespace rsa_no_padding::sign_verify {
// Has no InternalError, unlike the encryption errors for the same padding mode.
KESTRION_CRYPTO_ERROR(RsaNoPaddingSignStreamError, Device, Provider, Session, Data, Authentication, KeyUsage);
// Signing variants plus Signature, for input that ends without a usable signature.
KESTRION_CRYPTO_ERROR(RsaNoPaddingVerifyStreamError, Device, Provider, Session, Data, Authentication, KeyUsage, Signature);
KESTRION_CRYPTO_ERROR(OperationError, ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage, Mechanism);
}

namespace rsa_pkcs::sign_recover_verify_recover {
// Transparent variants only: a failure while streaming always shows the text of the error inside
// it.
KESTRION_CRYPTO_ERROR(StreamError, Device, Provider, Session, Data, Authentication, KeyUsage);
// ArgumentsBad and Mechanism can be expressed only while opening, not on the stream.
KESTRION_CRYPTO_ERROR(OperationError, ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage, Mechanism);
}

namespace rsa_pkcs_oaep::encrypt_decrypt {
// ArgumentsBad is allowed on the stream as well, so a refusal of the arguments can still arrive
// after opening has succeeded.
KESTRION_CRYPTO_ERROR(RsaPkcsOaepEncryptDecryptStreamError, ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage);
// The stream variants plus Mechanism, whose payload is a mechanism_fault() sentence.
KESTRION_CRYPTO_ERROR(RsaPkcsOaepOperationError, ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage, Mechanism);
}

namespace ecdsa::sign_verify {
// Mechanism is a stream variant here, so the mechanism can be refused after the streams were
// handed out; callers should not treat a successful opening as acceptance.
KESTRION_CRYPTO_ERROR(EcdsaSignStreamError, Authentication, Data, Device, KeyUsage, Mechanism, Provider, Session);
KESTRION_CRYPTO_ERROR(EcdsaVerifyStreamError, Authentication, Data, Device, KeyUsage, Mechanism, Provider, Session, Signature);
// No Data and no ArgumentsBad: opening takes no message, and problems with the message belong to
// the stream errors.
KESTRION_CRYPTO_ERROR(OperationError, Authentication, Device, KeyUsage, Mechanism, Provider, Session);
}

namespace eddsa::sign_verify {
// Same variants as the ECDSA signing stream error, but an unrelated type.
KESTRION_CRYPTO_ERROR(EddsaSignStreamError, Authentication, Data, Device, KeyUsage, Mechanism, Provider, Session);
KESTRION_CRYPTO_ERROR(EddsaVerifyStreamError, Authentication, Data, Device, KeyUsage, Mechanism, Provider, Session, Signature);
// As with ECDSA, errors about the message itself can only come through the streams.
KESTRION_CRYPTO_ERROR(OperationError, Authentication, Device, KeyUsage, Mechanism, Provider, Session);
}

namespace mldsa::sign_verify {
// ApproveQuorumToken embeds the quorum error, because signing takes an optional approval. It is
// transparent, so its own text is shown.
KESTRION_CRYPTO_ERROR(MlDsaSignStreamError, Authentication, Data, Device, KeyUsage, Mechanism, Provider, ApproveQuorumToken, Session);
// Verification takes no approval and so has no quorum variant; Signature takes its place.
KESTRION_CRYPTO_ERROR(MlDsaVerifyStreamError, Authentication, Data, Device, KeyUsage, Mechanism, Provider, Session, Signature);
// The quorum variant is here too, so a failed approval can be reported either on opening or on the
// stream. ArgumentsBad exists only at this stage.
KESTRION_CRYPTO_ERROR(MlDsaSignOperationError, Authentication, Data, Device, KeyUsage, Mechanism, Provider, ApproveQuorumToken, Session, ArgumentsBad);
KESTRION_CRYPTO_ERROR(MlDsaVerifyOperationError, Authentication, Data, Device, KeyUsage, Mechanism, Provider, Session, ArgumentsBad);
}

namespace cmac {
// No Mechanism here: for CMAC that refusal belongs to the operation errors below.
KESTRION_CRYPTO_ERROR(CmacSignStreamError, Authentication, Data, Device, KeyUsage, Provider, Session);
KESTRION_CRYPTO_ERROR(CmacVerifyStreamError, Authentication, Data, Device, KeyUsage, Provider, Session, Signature);
// The stream variants plus ArgumentsBad and Mechanism, the two with their own text.
KESTRION_CRYPTO_ERROR(CmacSignOperationError, Authentication, Data, Device, KeyUsage, Provider, Session, ArgumentsBad, Mechanism);
KESTRION_CRYPTO_ERROR(CmacVerifyOperationError, Authentication, Data, Device, KeyUsage, Provider, Session, ArgumentsBad, Mechanism);
}

namespace hmac {
// Serves opening as well as streaming of hmac_sign, so it combines ArgumentsBad and Mechanism with
// Data.
KESTRION_CRYPTO_ERROR(HmacSignStreamError, ArgumentsBad, Authentication, Data, Device, KeyUsage, Mechanism, Provider, Session);
// The signing variants plus Signature, which for HMAC concerns the expected MAC.
KESTRION_CRYPTO_ERROR(HmacVerifyStreamError, ArgumentsBad, Authentication, Data, Device, KeyUsage, Mechanism, Provider, Session, Signature);
}

namespace aes_cbc {
// Data appears only here and not in OperationError, because data first passes through the
// context's calls.
KESTRION_CRYPTO_ERROR(StreamError, ArgumentsBad, Device, Provider, Data, Session, KeyUsage, Authentication);
// InvalidIv has the text "{}", so its payload must be a full sentence and not just the IV or its
// length.
KESTRION_CRYPTO_ERROR(OperationError, ArgumentsBad, Device, Provider, Session, KeyUsage, Authentication, Mechanism, InvalidIv);
}
namespace aes_ecb {
KESTRION_CRYPTO_ERROR(StreamError, ArgumentsBad, Device, Provider, Data, Session, KeyUsage, Authentication);
// No InvalidIv, as ECB takes no IV.
KESTRION_CRYPTO_ERROR(OperationError, ArgumentsBad, Device, Provider, Session, KeyUsage, Authentication, Mechanism);
}
namespace des3_cbc {
KESTRION_CRYPTO_ERROR(StreamError, ArgumentsBad, Device, Provider, Data, Session, KeyUsage, Authentication);
// Mirrors the AES-CBC error, including InvalidIv, whose sentence should speak of DES's 8-byte
// block.
KESTRION_CRYPTO_ERROR(OperationError, ArgumentsBad, Device, Provider, Session, KeyUsage, Authentication, Mechanism, InvalidIv);
}
namespace des3_ecb {
KESTRION_CRYPTO_ERROR(StreamError, ArgumentsBad, Device, Provider, Data, Session, KeyUsage, Authentication);
// Like AES-ECB, without InvalidIv.
KESTRION_CRYPTO_ERROR(OperationError, ArgumentsBad, Device, Provider, Session, KeyUsage, Authentication, Mechanism);
}
namespace aes_ctr {
// CounterOverflow puts its payload after "Error: ", so the payload is the reason only and should
// not repeat the introduction.
KESTRION_CRYPTO_ERROR(StreamError, ArgumentsBad, Device, Provider, Session, KeyUsage, Authentication, CounterOverflow, Data);
// InvalidIv covers the initial counter block, CTR's counterpart of an IV.
KESTRION_CRYPTO_ERROR(OperationError, ArgumentsBad, Device, Provider, Session, KeyUsage, Authentication, Mechanism, InvalidIv);
}
namespace aes_gcm {
// InternalError is available at both stages of GCM, which the other AES families lack.
KESTRION_CRYPTO_ERROR(StreamError, ArgumentsBad, Device, Provider, Session, KeyUsage, InternalError, Authentication, Data);
// InvalidTagLength takes the rejected number: 100 reads "Tag length 100 should be a multiple of 32
// between 64 bits and 128 bits". Wrapping uses the similarly named TagLengthInvalid, which expects
// a whole sentence.
KESTRION_CRYPTO_ERROR(OperationError, ArgumentsBad, Device, Provider, Session, KeyUsage, InternalError, Authentication, Mechanism, InvalidIv, InvalidTagLength);
}
namespace des3_dukpt {
// Has no Data variant, unlike the other cipher stream errors in this file.
KESTRION_CRYPTO_ERROR(StreamError, ArgumentsBad, Device, Provider, Session, KeyUsage, Authentication);
KESTRION_CRYPTO_ERROR(OperationError, ArgumentsBad, Device, Provider, Session, KeyUsage, Authentication);
}

namespace wrap_key {
// Covers every wrapping mechanism, so many variants apply to some of them only. Session, Data and
// InternalError are absent although UnwrapKeyError has them. InvalidAesKeySize takes the required
// size first and the found size second: 256 and 128 read "must be 256 bits, found 128 bits". Line
// breaks in the list become single spaces when it is turned into a string.
KESTRION_CRYPTO_ERROR(WrapKeyError, Device, Provider, KeyUsage, Authentication, ApproveQuorumToken, DeleteTokens,
                      MissingAttributes, InvalidArgument, ArgumentsBad, Mechanism, KeyUnextractable, KeyNotWrappable,
                      KeyHandleInvalid, KeySizeRange, WrappingKeyHandleInvalid, WrappingKeySizeRange,
                      WrappingKeyTypeInconsistent, InvalidIv, InvalidAesKeySize,
                      UnsupportedMaskGenerationFunctionForDigest, UnsupportedPayloadKeyClass, MismatchWrapTemplate,
                      WrappingKeyInvalid, TagLengthRequired, TagLengthInvalid);
}
namespace unwrap_key {
// Unwrapping creates a key, hence Attribute and KeyCreation, which wrapping lacks. Provider must
// stay in the list because to_unwrap_key_error() turns both builder errors into it.
KESTRION_CRYPTO_ERROR(UnwrapKeyError, Device, Provider, KeyUsage, Authentication, Attribute, InternalError,
                      ApproveQuorumToken, DeleteTokens, InvalidIv, ArgumentsBad, UnexpectedError, InvalidArgument,
                      Mechanism, UnwrappingKeyHandleInvalid, UnwrappingKeySizeRange, UnwrappingKeyTypeInconsistent,
                      WrappedKeyInvalid, WrappedKeyLenRange, Session, Data, KeyCreation, TagLengthRequired,
                      TagLengthInvalid, InvalidAesKeySize, UnsupportedMaskGenerationFunctionForDigest);
}

namespace ecdh_key_derivation::builder {
// InvalidPublicKey is transparent and needs an inner error, unlike InvalidPeerPublicKey, which has
// its own fixed text. DerivationFailed takes the reason as its payload.
KESTRION_CRYPTO_ERROR(EcdhDeriveKeyError, InternalError, InvalidKdf, Authentication, Device, Provider, InvalidCurve, KeyUsage, DerivationFailed,
                      InvalidPublicKey, Attribute, Session, KeyCreation);
}
namespace sp800_108_key_derivation {
namespace builder {
// Internal and InternalError are separate variants, as are InvalidPrf and InvalidPrfData. One name
// begins the other, so names have to be matched whole. InvalidPrf has a fixed text, while
// InvalidPrfData shows the inner error.
KESTRION_CRYPTO_ERROR(Sp800_108DeriveKeyError, InvalidPrf, Authentication, Device, Provider, InvalidKdfInput, KeyUsage, DerivationFailed, InternalError, Other,
                      Attribute, Session, KeyCreation, Internal, InvalidPrfData);
}
// Sits outside the builder namespace, unlike the derive error above, and can only pass on an
// internal error.
KESTRION_CRYPTO_ERROR(Sp800_108DeriveKeyBuilderError, InternalError);
}
namespace ec_point_multiplication {
// The peer key is reported with a fixed text, without a cause. There is no Session, KeyCreation or
// Attribute.
KESTRION_CRYPTO_ERROR(EcPointMultiplicationError, InternalError, Authentication, Device, KeyUsage, InvalidPeerPublicKey, Provider);
}
namespace ecdsa::sign_verify::signature {
// Declared in the same namespace as EcdsaSignature, whose conversions name it unqualified. The
// single variant is transparent.
KESTRION_CRYPTO_ERROR(EcdsaSignatureConversionError, InternalError);
}
namespace eddsa::sign_verify::signature {
// Separate from the ECDSA type of the same shape, so the two conversions cannot be mixed up.
KESTRION_CRYPTO_ERROR(EddsaSignatureConversionError, InternalError);
}
// clang-format on

namespace digest {

// The values are explicit because a mechanism is sent as a byte; do not renumber them. 5 is
// already taken by no_digest_mechanism, so a further mechanism must not use it.
enum class DigestMechanism : std::uint8_t {
    DigestSha1 = 0,
    DigestSha224 = 1,
    DigestSha256 = 2,
    DigestSha384 = 3,
    DigestSha512 = 4
};
// The byte an absent optional digest mechanism is sent as.
inline constexpr std::uint8_t no_digest_mechanism = 5;
// Returns a view, which does not own its characters and costs no allocation.
std::string_view debug_name(DigestMechanism mechanism) noexcept;
// 20, 28, 32, 48 or 64.
std::size_t digest_length(DigestMechanism mechanism) noexcept;

// clang-format off
KESTRION_TABLE_ERROR(DigestError, GenericError, InvalidMechanismError, InvalidSessionError,
                     ProviderError, UnsupportedMechanismError, UserNotLoggedIn) {
public:
    using TableError::TableError;
    // Has its own rows because these variants are not in the shared catalogue. The rows stand in
    // the same order as the names in the macro call above; keep both lists in step.
    static constexpr ErrorRow table[] = {
        {"GenericError", "Generic Digest Failure: '{}'", Answer::No, Answer::No},
        {"InvalidMechanismError", "The specified mechanism is not a valid Digest mechanism", Answer::No, Answer::No},
        {"InvalidSessionError", "Digest Failure: Invalid Session", Answer::No, Answer::No},
        {"ProviderError", "Provider-Specific Digest Failure: '{}'", Answer::No, Answer::No},
        {"UnsupportedMechanismError", "Unsupported Digest Mechanism: '{}'", Answer::No, Answer::No},
        {"UserNotLoggedIn", "The desired action cannot be performed because the appropriate user (or an appropriate user) is not logged in.", Answer::No, Answer::No},
    };
    // The detail is shown in its quoted debug form.
    static DigestError generic_error(std::string detail);
    // Fills the ProviderError row with text. Unlike the catalogue's transparent Provider, no inner
    // error is embedded.
    static DigestError provider_error(std::string detail);
    // Takes the mechanism so that the message can name it; InvalidMechanismError has a fixed text
    // and names none.
    static DigestError unsupported_mechanism(DigestMechanism mechanism);
};
// clang-format on

}  // namespace digest

namespace wrap_key_context {

// Identifies a mechanism in error messages. AES-GCM and its kestrion form are listed separately,
// as are the three AES padding forms, so a refusal can say exactly which one was meant.
enum class ErrorWrapUnwrapMechanism : std::uint8_t {
    AesZeroPad = 0,
    AesPkcsPad = 1,
    AesNoPad = 2,
    AesCbc = 3,
    RsaAes = 4,
    RsaOaep = 5,
    RsaPkcs = 6,
    AesGcm = 7,
    KestrionAesGcm = 8
};
// Separate from debug_name, so one mechanism can have a wording for messages and another for debug
// output.
std::string_view display_text(ErrorWrapUnwrapMechanism mechanism) noexcept;
std::string_view debug_name(ErrorWrapUnwrapMechanism mechanism) noexcept;

}  // namespace wrap_key_context

namespace unwrap_key {

// clang-format off
KESTRION_TABLE_ERROR(UnwrapKeyBuilderError, Provider, KeyTypeObjectClassNotSupported) {
public:
    using TableError::TableError;
    // Written out because the second text is not in the shared catalogue. It has three
    // placeholders, in the order key type, object class, mechanism.
    static constexpr ErrorRow table[] = {
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"KeyTypeObjectClassNotSupported", "The combination of KeyType {} and ObjectClass {} is not supported for {} Unwrap", Answer::No, Answer::No},
    };
    // The parameters follow the order of the placeholders. The mechanism stands before the word
    // "Unwrap" at the end of the sentence.
    static UnwrapKeyBuilderError key_type_object_class_not_supported(
        objects::KeyType key_type, objects::ObjectClass object_class,
        wrap_key_context::ErrorWrapUnwrapMechanism mechanism);
};
// clang-format on

// Provider stays Provider; the unsupported combination travels whole as
// Provider(InternalError(...)), keeping its text and classification.
UnwrapKeyError to_unwrap_key_error(UnwrapKeyBuilderError error);

}  // namespace unwrap_key

}  // namespace kestrion_core::session
