// Bringing key material into an HSM. Plaintext private or secret key material is imported in
// two steps: the HSM first wraps it under its own import key (handle 4), received over the
// end-to-end channel in secret memory; the wrapped bytes then come back in an unwrap command with
// the new key's template. A public key is created in one step from its bytes.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_secret_alloc/secret_vec.hpp>
#include <orvo_marshaling/key_mgmt/request_support.hpp>

#include <cstdint>
#include <expected>
#include <vector>

namespace orvo_marshaling::key_mgmt::import {

using common::HsmRequest;
using common::HsmResponse;
using common::SecretHsmRequest;
using common::SecretHsmResponse;
using kestrion_secret_alloc::SecretVec;
using template_::SubTemplates;

// The HSM's own key that wraps key material on its way in (and out, on export).
inline constexpr std::uint64_t kImportKeyHandle = 4;
// PKCS#5 padding fills the key to whole 8-byte blocks before the wrap, and AES key wrap then adds
// one block of its own. A 32-byte key has 32 mod 8 = 0, so it gains 8 padding bytes to make 40 and
// comes back wrapped as 48.
inline constexpr std::uint32_t kImportWrapMechanism = 0x1092;  // AES key wrap, PKCS#5 padding
// AES key wrap mixes this value into the ciphertext and the unwrap checks that it comes out again.
// Wrap and unwrap must therefore agree on it, or the unwrap fails its integrity check. All eight
// bytes are equal, so byte order makes no difference.
inline constexpr std::uint64_t kImportInitialValue = 0xA6A6A6A6A6A6A6A6;
// Key-material forms of an encrypted import.
inline constexpr std::uint32_t kFormDefault = 0;
// An RSA private key encoded without its CRT components has a form value of its own, because
// wrapped bytes are ciphertext and their layout cannot be read from them. The value is meant for
// the `form` argument of create_import_encrypted_key_request.
inline constexpr std::uint32_t kFormRsaWithoutCrt = 2;

// clang-format off
KESTRION_TABLE_ERROR(EncryptPlaintextKeyForImportRequestError, Padding, DataBufferTooLarge, CiphertextLengthConversion,
                     Internal, FfiUnhandledRc) {
  public:
    using TableError::TableError;
    // Rows follow the order of the names in the macro, and each first string repeats its name, so
    // a new case has to be added in both places. DataBufferTooLarge concerns the length of the
    // input, CiphertextLengthConversion that of the output. Both must fit 32 bits: a length of
    // 4294967296 is an error, since cut to u32 it would read as 0.
    static constexpr kestrion_core::ErrorRow table[] = {
        {"Padding", "PKCS5 padding error: {inner}.", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"DataBufferTooLarge", "Input data buffer length {} conversion to u32 failed.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"CiphertextLengthConversion", "Ciphertext length {} conversion to u32 failed.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"Internal", "Key encrypt request creation failed with {inner}.", kestrion_core::Answer::Yes, kestrion_core::Answer::Yes},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
    };
};

// One error type serves both reply parsers of step one, the ordinary and the secret one, so a
// malformed reply is reported alike whichever memory received it.
// UnwrapPrivateKeyForExportResponseError has the same shape cases with the same texts, so a change
// of wording here belongs there too.
KESTRION_TABLE_ERROR(ProcessEncryptPlaintextKeyResponseError, FirmwareError, PayloadMissingResponseHeader,
                     PayloadMissingResponsePayload, ResponseProcessingFailed, PayloadLengthTooLarge) {
  public:
    using TableError::TableError;
    // The two "missing" rows tell how far a short reply got. The first means that not even the
    // header was there and gives the payload length; the second concerns the data after the header
    // and gives the minimum expected as well.
    static constexpr kestrion_core::ErrorRow table[] = {
        {"FirmwareError", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"PayloadMissingResponseHeader", "Payload is missing the encrypt response header. Payload length: {}", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"PayloadMissingResponsePayload", "Payload is missing the encrypt response payload. Payload length: {}, expected min: {}", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"ResponseProcessingFailed", "Payload parsing failed: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"PayloadLengthTooLarge", "Payload length is too large: {}", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
    };
};

// The four builders of ImportEncryptedKey and create_import_encrypted_key_request all return this
// type, so a caller handles one set of cases whatever kind of key it imports.
KESTRION_TABLE_ERROR(ImportEncryptedKeyRequestError, DataBufferTooLarge, Internal, FfiUnhandledRc, InvalidAttribute,
                     TypeConversionTou32, KeyTypeNotSpecified, KeyTypeConversion, UnsupportedAttribute, InvalidSubTemplate) {
  public:
    using TableError::TableError;
    // The builders take no key type argument, so the type has to be among the attributes:
    // KeyTypeNotSpecified reports that it is absent, KeyTypeConversion that its value does not fit
    // 32 bits. InvalidAttribute carries the attribute and a nested error, UnsupportedAttribute the
    // attribute alone.
    static constexpr kestrion_core::ErrorRow table[] = {
        {"DataBufferTooLarge", "Data buffer too large for key import request.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"Internal", "Key import request creation failed with {inner}.", kestrion_core::Answer::Yes, kestrion_core::Answer::Inner},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"InvalidAttribute", "Invalid attribute for Orvo. Attribute: {}, Error: {}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"TypeConversionTou32", "UX000: Failed to convert {} to u32", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"KeyTypeNotSpecified", "Key type is not specified for import operation.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"KeyTypeConversion", "Failed to convert key-type to u32.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"UnsupportedAttribute", "Unsupported attribute for Orvo. Attribute: {}", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"InvalidSubTemplate", "Invalid sub template {} for Orvo. Error: {}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };
};

// Holds the cases of ImportEncryptedKeyRequestError plus InvalidKeyType, which is needed here
// because only two kinds of public key are accepted.
KESTRION_TABLE_ERROR(ImportPublicKeyRequestError, DataBufferTooLarge, Internal, FfiUnhandledRc, InvalidAttribute,
                     UnsupportedAttribute, InvalidSubTemplate, TypeConversionTou32, KeyTypeNotSpecified, InvalidKeyType,
                     KeyTypeConversion) {
  public:
    using TableError::TableError;
    // Three rows concern the key type: not given at all, given but not acceptable for a public key
    // (AES, for example), and not convertible to u32. The order of the rows differs from the
    // encrypted import's table, so rows cannot be copied across by position.
    static constexpr kestrion_core::ErrorRow table[] = {
        {"DataBufferTooLarge", "Data buffer too large for key import request.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"Internal", "Public key import request creation failed with {inner}.", kestrion_core::Answer::Yes, kestrion_core::Answer::Inner},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"InvalidAttribute", "Invalid attribute for Orvo. Attribute: {}, Error: {}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"UnsupportedAttribute", "Unsupported attribute for Orvo. Attribute: {}", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"InvalidSubTemplate", "Invalid sub template {} for Orvo. Error: {}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"TypeConversionTou32", "UX000: Failed to convert {} to u32", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"KeyTypeNotSpecified", "Key type is not specified for import operation.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"InvalidKeyType", "Invalid key type specified for public key import.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"KeyTypeConversion", "Failed to convert key-type to u32.", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};

// A successful reply yields just a 64-bit handle and no variable-length data, so the payload
// length cases of step one have no counterpart here.
KESTRION_TABLE_ERROR(ImportEncryptedKeyResponseError, FirmwareError, PayloadMissingResponseHeader, ResponseProcessingFailed) {
  public:
    using TableError::TableError;
    // FirmwareError is a failure reported by the HSM; the other two rows concern a reply that
    // could not be read.
    static constexpr kestrion_core::ErrorRow table[] = {
        {"FirmwareError", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"PayloadMissingResponseHeader", "Payload is missing the encrypt response header. Payload length: {}", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"ResponseProcessingFailed", "Payload parsing failed: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };
};

// Same three cases as ImportEncryptedKeyResponseError, but a separate type, so an error still
// tells which kind of import it came from.
KESTRION_TABLE_ERROR(ImportPublicKeyResponseError, FirmwareError, PayloadMissingResponseHeader, ResponseProcessingFailed) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"FirmwareError", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"PayloadMissingResponseHeader", "Payload is missing the response header. Payload length: {}", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"ResponseProcessingFailed", "Payload parsing failed: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };
};
// clang-format on

// Step one: the padded key bytes go to the HSM in a secret request, in secret memory from the
// first byte to the last; the plaintext is released on every path.
struct EncryptPlaintextKeyForImportRequest {
    // Pass the key bytes unpadded. Padding is added on the way, even to a length that is already a
    // multiple of 8: 24 bytes become 32, 30 bytes also become 32. Bytes padded beforehand would be
    // padded twice and leave the first padding inside the imported key. The wrapping key belongs
    // to the HSM itself, so step two must go to the HSM that answered this request.
    static std::expected<SecretHsmRequest, EncryptPlaintextKeyForImportRequestError> create_request(
        std::uint32_t session_handle, SecretVec key_data);
    // The wrapped bytes (not secret: they are encrypted under the import key).
    static std::expected<std::vector<std::uint8_t>, ProcessEncryptPlaintextKeyResponseError>
    process_response(const HsmResponse& response);
    // The same reply received into secret memory (the export direction): the data stays secret.
    static std::expected<SecretVec, ProcessEncryptPlaintextKeyResponseError>
    process_secret_response(SecretHsmResponse response);
};

// Step two: the wrapped bytes of step one and the new key's template.
struct ImportEncryptedKey {
    // `wrapped_key` is what EncryptPlaintextKeyForImportRequest::process_response returned, passed
    // on unchanged. The attributes describe the new key and must include its key type, although
    // the method is already specific to symmetric keys.
    static std::expected<HsmRequest, ImportEncryptedKeyRequestError>
    create_request_for_symmetric_keys(std::uint32_t session_handle,
                                      std::vector<std::uint8_t> wrapped_key,
                                      std::vector<attribute::Attribute> attributes,
                                      SubTemplates sub_templates);
    // By now the key is ciphertext, so nothing on this side can check that it really holds an EC
    // private key. The caller has to remember what it wrapped in step one and pick the matching
    // builder.
    static std::expected<HsmRequest, ImportEncryptedKeyRequestError>
    create_request_for_ec_private_keys(std::uint32_t session_handle,
                                       std::vector<std::uint8_t> wrapped_key,
                                       std::vector<attribute::Attribute> attributes,
                                       SubTemplates sub_templates);
    // For a plaintext that was encoded with the CRT values (the two primes, their exponents and
    // the coefficient) beside modulus and exponents.
    static std::expected<HsmRequest, ImportEncryptedKeyRequestError>
    create_request_for_rsa_private_key_with_crt_components(
        std::uint32_t session_handle, std::vector<std::uint8_t> wrapped_key,
        std::vector<attribute::Attribute> attributes, SubTemplates sub_templates);
    // For a plaintext that holds the modulus and exponents without the CRT values, the case
    // kFormRsaWithoutCrt stands for. The choice between this builder and the previous one depends
    // on how the key was encoded before step one.
    static std::expected<HsmRequest, ImportEncryptedKeyRequestError>
    create_request_for_rsa_private_key_with_no_crt_components(
        std::uint32_t session_handle, std::vector<std::uint8_t> wrapped_key,
        std::vector<attribute::Attribute> attributes, SubTemplates sub_templates);
    // Returns the new key's handle in full 64-bit width. The information, deletion and sharing
    // requests accept handles only up to kMaxShortKeyHandle: 0x07FFFFFF passes, 0x08000000 is
    // refused with HandleTooLarge.
    static std::expected<std::uint64_t, ImportEncryptedKeyResponseError> process_response(
        const HsmResponse& response);
};

// The general form of the four builders, with the key-material form left to the caller. `form` is
// a plain integer that the compiler does not check, so pass kFormDefault or kFormRsaWithoutCrt.
std::expected<HsmRequest, ImportEncryptedKeyRequestError> create_import_encrypted_key_request(
    std::uint32_t session_handle, std::vector<std::uint8_t> wrapped_key,
    std::vector<attribute::Attribute> attributes, SubTemplates sub_templates, std::uint32_t form);

// EC and RSA public keys only.
struct ImportPublicKey {
    // Public key bytes are not secret, so they travel in an ordinary vector and an ordinary
    // request, with no wrapping step before. The key type is read from the attributes, as there is
    // no argument for it.
    static std::expected<HsmRequest, ImportPublicKeyRequestError> create_request(
        std::uint32_t session_handle, std::vector<std::uint8_t> public_key,
        std::vector<attribute::Attribute> attributes, SubTemplates sub_templates);
    // Returns the handle of the created public key. The reply is only borrowed and stays with the
    // caller.
    static std::expected<std::uint64_t, ImportPublicKeyResponseError> process_response(
        const HsmResponse& response);
};

}  // namespace orvo_marshaling::key_mgmt::import
