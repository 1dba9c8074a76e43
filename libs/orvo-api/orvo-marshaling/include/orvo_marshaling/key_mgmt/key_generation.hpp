// Generating keys on an HSM: one symmetric key (AES, Triple-DES, generic secret) from a template,
// or a key pair (RSA, EC, ML-DSA) from a public and a private template.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_core/objects/object_types.hpp>
#include <orvo_marshaling/key_mgmt/request_support.hpp>

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

namespace orvo_marshaling::key_mgmt {

using common::HsmRequest;
using common::HsmResponse;
using kestrion_core::objects::KeyType;
using template_::ShareUsers;
using template_::SubTemplates;

// clang-format off
KESTRION_TABLE_ERROR(CreateSymmetricKeyPkcsRequestError, FfiUnhandledRc, TypeConversionTou32, KeyTypeNotSpecified,
                     KeyTypeConversion, KeySizeNotSpecified, KeySizeConversion, InvalidKeyType, AttributesToBuffer,
                     SubTemplateToBuffer, InvalidAttribute, UnsupportedAttribute, InvalidSubTemplate, Internal) {
  public:
    using TableError::TableError;
    // Key type and size have no arguments of their own in the request builder, so each can fail by
    // being absent from the attributes or by not fitting u32. InvalidKeyType is a third case, for
    // a type that is present but does not name a symmetric key, such as RSA. AttributesToBuffer
    // and SubTemplateToBuffer pass on the nested error from building the template. Rows follow the
    // order of the names in the macro, so a new case goes into both lists at the same position.
    static constexpr kestrion_core::ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"TypeConversionTou32", "UX000: Failed to convert {} to u32", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"KeyTypeNotSpecified", "Key type is not specified for create symmetric key operation.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"KeyTypeConversion", "Failed to convert key-type to u32.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"KeySizeNotSpecified", "Key size is not specified for create symmetric key operation.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"KeySizeConversion", "Failed to convert key size to u32.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"InvalidKeyType", "Invalid key type {} specified for create symmetric key operation.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"AttributesToBuffer", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"SubTemplateToBuffer", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"InvalidAttribute", "Invalid attribute for Orvo. Attribute: {}, Error: {}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"UnsupportedAttribute", "Unsupported attribute for Orvo. Attribute: {}", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"InvalidSubTemplate", "Invalid sub template {} for Orvo. Error: {}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"Internal", "Failed to create GenerateSymmetricKey request. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };
};

// The key type of a pair is an argument, not looked up among the attributes, so there is no "not
// specified" case as for symmetric keys. UnsupportedKeyType covers types that cannot form a pair
// here, such as AES. The same error type serves the public and the private template, and its cases
// do not tell which half failed; a caller that needs to know can build each half with
// get_template_buffer_for_key_type.
KESTRION_TABLE_ERROR(CreateGenerateKeyPairRequestError, ConversionToBufferFailed, DataBufferTooLarge, FfiUnhandledRc,
                     Internal, InvalidAttribute, InvalidSubTemplate, TypeConversion, TypeConversionTou32,
                     TypeConversionTousize, UnsupportedKeyType) {
  public:
    using TableError::TableError;
    // InvalidAttribute and InvalidSubTemplate take two values, the item and the error found in it,
    // while UnsupportedAttribute has no row here, unlike in the symmetric table. The conversion
    // rows differ by target: u32 has a fixed limit of 4294967295, whereas usize depends on the
    // platform's word size.
    static constexpr kestrion_core::ErrorRow table[] = {
        {"ConversionToBufferFailed", "UX000: Failed to create Attribute request.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"DataBufferTooLarge", "Data buffer too large for BDK key import request.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Error: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"Internal", "Failed to create GenerateKeyPair request. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"InvalidAttribute", "Invalid attribute for Orvo. Attribute: {}, Error: {}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"InvalidSubTemplate", "Invalid sub template {} for Orvo. Error: {}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"TypeConversion", "Failed to convert data type into another type", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"TypeConversionTou32", "UX000: Failed to convert {} to u32", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"TypeConversionTousize", "UX000: Failed to convert {} to usize", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"UnsupportedKeyType", "Unsupported Key Type {}", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};
// clang-format on

// The first KeyType and Size attributes decide; the size reaches the HSM only as the template's
// Size record.
std::expected<HsmRequest, CreateSymmetricKeyPkcsRequestError>
create_generate_symmetric_key_pkcs_request(std::uint32_t session_handle,
                                           std::vector<attribute::Attribute> attributes,
                                           SubTemplates sub_templates, ShareUsers share_users);
// Returns the new key's handle. FirmwareError is the sole failure type, so callers have no
// separate case for a malformed reply, unlike with the import replies. The response is taken by
// value, so a caller that is done with it can move it in. A handle above kMaxShortKeyHandle is a
// valid result here but is refused by the information, deletion and sharing requests.
std::expected<std::uint64_t, FirmwareError> process_generate_symmetric_key_response(
    HsmResponse response);

// RSA and EC through the PKCS form (mechanism from the key type), ML-DSA through the two
// templates alone. The share users apply to both halves.
std::expected<HsmRequest, CreateGenerateKeyPairRequestError> create_generate_key_pair_request(
    std::uint32_t session_handle, KeyType key_type,
    std::vector<attribute::Attribute> public_attributes, SubTemplates public_sub_templates,
    std::vector<attribute::Attribute> private_attributes, SubTemplates private_sub_templates,
    ShareUsers share_users);
// One half's template without its sub-templates.
std::expected<attribute::Bytes, CreateGenerateKeyPairRequestError> get_template_buffer_for_key_type(
    KeyType key_type, std::vector<attribute::Attribute> attributes, ShareUsers share_users);
// CreateGenerateKeyPairRequestError has no case that wraps an AttributesToBufferError whole, as
// the symmetric type has with AttributesToBuffer, so such an error must be turned into one of the
// ten cases above. The function returns the error itself and not an expected, so it has no way to
// report a failure of its own: a case added to AttributesToBufferError needs a counterpart chosen
// here.
CreateGenerateKeyPairRequestError
map_attributes_to_buffer_error_to_create_generate_key_pair_request_error(
    AttributesToBufferError error);
// (private key's handle, public key's handle).
std::expected<std::pair<std::uint64_t, std::uint64_t>, FirmwareError>
process_generate_key_pair_response(HsmResponse response);

}  // namespace orvo_marshaling::key_mgmt
