/*
 * Imports keys into the HSM and returns their handles. A secret or private key takes two round
 * trips: its plaintext is padded and wrapped under the import key, then the wrapped bytes are sent
 * with a template made from attributes and sub-templates. A public key skips the wrapping and goes
 * in a single request. The caller carries the wrapped bytes from the first step to the second,
 * since no state is held here. The wrap reply is read by wrapped_data and both import replies by
 * import_reply.
 */
#include <fmt/format.h>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/element.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/common/ffi_error.hpp>
#include <orvo_marshaling/common/key_templates.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/key_mgmt/import.hpp>
#include <orvo_marshaling/key_mgmt/pkcs5_padding.hpp>

#include <algorithm>
#include <array>

namespace orvo_marshaling::key_mgmt::import {
namespace {
namespace attrs = kestrion_core::objects::attributes;
namespace bo = orvo_api_sys::byte_order;
using attribute::Attribute;
using attribute::Bytes;
using kestrion_core::objects::KeyType;

// The wrap reply opens with a big-endian status at offset 0 and the data length at offset 12; the
// data start right after these 16 bytes.
constexpr std::size_t kReplyHeaderSize = 16;
// The import reply has its status at offset 0 and an 8-byte handle at offset 16, and 16 + 8 = 24.
constexpr std::size_t kHandleReplySize = 24;
// The builder's fixed part around the key bytes: 40 + 6 per buffer (2 in, 2 out) + a 48-byte block.
constexpr std::size_t kWrapBufferRequestOverhead = 112;
// Needed here because the encrypted import writes the exponent record itself instead of leaving it
// to get_attribute_buffer.
constexpr std::uint32_t kPublicExponentId = 0x122;

// Holds raw bytes only, as the fields are big-endian and are read from the payload with get_be.
// The size is a multiple of 8, so the alignment adds no padding and sizeof stays 16.
struct alignas(8) ReplyHeader {
    std::uint8_t bytes[kReplyHeaderSize];
};
// Here too the size, 24, is a multiple of the alignment, so the struct matches the reply byte for
// byte.
struct alignas(8) HandleReply {
    std::uint8_t bytes[kHandleReplySize];
};

// Being constexpr, it can initialize the static kIv of the encrypted import at compile time.
constexpr std::array<std::uint8_t, 8> initial_value_bytes() {
    std::array<std::uint8_t, 8> iv{};
    iv.fill(0xA6);
    return iv;
}

// Returns the first match when the type is given more than once, or null when there is none. The
// pointer leads into the caller's vector and must not be used after that vector is moved or
// changed.
const Attribute* first_key_type(const std::vector<Attribute>& attributes) {
    const auto found = std::find_if(attributes.begin(), attributes.end(), [](const Attribute& a) {
        // An attribute of the right kind but without a KeyType value is passed over, so callers
        // may dereference get<KeyType>() on the result.
        return a.kind() == attrs::Kind::KeyType && a.get<KeyType>() != nullptr;
    });
    return found == attributes.end() ? nullptr : &*found;
}

// Step one's reply over a plain or a secret payload: the span of the N data bytes.
std::expected<std::span<const std::uint8_t>, ProcessEncryptPlaintextKeyResponseError> wrapped_data(
    std::string_view log_target, std::uint32_t status, std::span<const std::uint8_t> payload) {
    using E = ProcessEncryptPlaintextKeyResponseError;
    // Success is reported in two places, the response header checked here and the first four
    // payload bytes checked further down. This one goes first because a failed command may have no
    // payload to read.
    if (auto verified = errors::from_u32_to_firmware_error(status); !verified) {
        return std::unexpected(E(E::Variant::FirmwareError, std::move(verified.error())));
    }
    // Covers the fixed-offset reads at 0 and 12 below.
    if (payload.size() < kReplyHeaderSize) {
        return std::unexpected(E(E::Variant::PayloadMissingResponseHeader,
                                 {kestrion_core::number_field(payload.size())}));
    }
    auto header = kestrion_utils::element::get_element_from_byte_slice<ReplyHeader>(
        payload.first(kReplyHeaderSize));
    // Only the success of the conversion matters; the values are read from the payload itself.
    if (!header) {
        return std::unexpected(E(E::Variant::ResponseProcessingFailed, std::move(header.error())));
    }
    KLOG_TRACE("Successfully processed response of key_data encryption.");
    // The payload's own status is tested before its length field, so the length of a failed reply
    // is not used.
    if (auto mapped = errors::from_u32_to_firmware_error(bo::get_be<std::uint32_t>(payload, 0));
        !mapped) {
        return std::unexpected(E(E::Variant::FirmwareError, std::move(mapped.error())));
    }
    const std::uint32_t length = bo::get_be<std::uint32_t>(payload, 12);
    KLOG_TRACE("Encrypted key_data response length is {}", length);
    // The sum is formed as size_t, so on a 64-bit platform a length near the 32-bit maximum cannot
    // wrap round and slip past the check. A length of 40 needs 56 bytes; in a 60-byte payload the
    // last 4 are ignored.
    const std::size_t needed = kReplyHeaderSize + static_cast<std::size_t>(length);
    if (payload.size() < needed) {
        return std::unexpected(
            E(E::Variant::PayloadMissingResponsePayload,
              {kestrion_core::number_field(payload.size()), kestrion_core::number_field(needed)}));
    }
    // This is a view into the response, so both callers copy the data before the response goes
    // away.
    return payload.subspan(kReplyHeaderSize, length);
}

// The 24-byte reply of both imports.
template <class E>
std::expected<std::uint64_t, E> import_reply(const HsmResponse& response,
                                             std::string_view log_target,
                                             std::string_view processed) {
    // Checks run from the header status over the length to the payload status. A failure with an
    // empty payload is therefore still reported as FirmwareError and not as a short reply.
    if (auto verified = errors::from_u32_to_firmware_error(response.header.status); !verified) {
        return std::unexpected(E(E::Variant::FirmwareError, std::move(verified.error())));
    }
    const std::span<const std::uint8_t> payload(response.payload);
    // The last field read is the handle in bytes 16 to 23, so 24 bytes are enough for the reads
    // below.
    if (payload.size() < kHandleReplySize) {
        return std::unexpected(E(E::Variant::PayloadMissingResponseHeader,
                                 {kestrion_core::number_field(payload.size())}));
    }
    auto record = kestrion_utils::element::get_element_from_byte_slice<HandleReply>(payload);
    if (!record) {
        return std::unexpected(E(E::Variant::ResponseProcessingFailed, std::move(record.error())));
    }
    // The text arrives as a parameter and is no compile-time format string, hence fmt::runtime. It
    // is still parsed as a pattern, so it must not contain braces.
    KLOG_TRACE(fmt::runtime(processed));
    if (auto mapped = errors::from_u32_to_firmware_error(bo::get_be<std::uint32_t>(payload, 0));
        !mapped) {
        return std::unexpected(E(E::Variant::FirmwareError, std::move(mapped.error())));
    }
    return bo::get_be<std::uint64_t>(payload, 16);
}
}  // namespace

// ---- step one: the plaintext wrapped under the import key --------------------------------

namespace {
constexpr std::string_view encryption_target =
    "orvo_marshaling::key_mgmt::import::key_data_encryption";
}

// The plaintext stays in secret types throughout: it is moved in, padded as a SecretVec and
// captured into a SecretHsmRequest. The only ordinary buffer here is the one set aside for
// ciphertext.
std::expected<SecretHsmRequest, EncryptPlaintextKeyForImportRequestError>
EncryptPlaintextKeyForImportRequest::create_request(std::uint32_t session_handle,
                                                    SecretVec key_data) {
    using E = EncryptPlaintextKeyForImportRequestError;
    const std::string_view log_target = encryption_target;
    // PKCS#5 padding adds bytes even to a key that already fills whole blocks, so that it can be
    // removed without doubt later. With 8-byte blocks, a 32-byte key becomes 40 bytes.
    SecretVec padded = pkcs5_padding::add_pkcs5_padding_to_secret(std::move(key_data));
    // AES key wrap yields 8 bytes more than its input, so 40 padded bytes need 48.
    const std::size_t output_size = padded.size() + 8;
    const auto padded_length = to_u32(padded.size());
    if (!padded_length) {
        return std::unexpected(
            E(E::Variant::DataBufferTooLarge, {kestrion_core::number_field(padded.size())}));
    }
    // Checked separately from the padded length because the extra 8 bytes can tip it over:
    // 4294967288 fits in 32 bits, but 4294967296 does not. It is not const because the builder
    // takes a pointer to it.
    auto output_length = to_u32(output_size);
    if (!output_length) {
        return std::unexpected(
            E(E::Variant::CiphertextLengthConversion, {kestrion_core::number_field(output_size)}));
    }
    // Capture mode never writes the output buffer: only its size goes into the request.
    std::vector<std::uint8_t> output(output_size);
    // The secret variant also wants a size: the padded key plus the builder's fixed part, so 40
    // padded bytes give 40 + 112 = 152. A change to the buffers passed below would change that
    // fixed part.
    auto request = SecretHsmRequest::from_vdr2_fn(
        padded.size() + kWrapBufferRequestOverhead, [&](orvo_api_sys::CapturedRequest* captured) {
            return orvo_api_sys::Vdr2AesWrapUnwrapBufferCommon(
                session_handle, kImportKeyHandle, padded.data(), *padded_length,
                kImportInitialValue, output.data(), &*output_length, 1, kImportWrapMechanism,
                captured);
        });
    if (!request) {
        return std::unexpected(common::ffi_error_into<E>(log_target, std::move(request.error()),
                                                         E::Variant::Internal));
    }
    return std::move(*request);
}

// Meant for the wrap direction, where the data are ciphertext and may sit in an ordinary vector.
// The result is the wrapped_key argument of the import requests.
std::expected<std::vector<std::uint8_t>, ProcessEncryptPlaintextKeyResponseError>
EncryptPlaintextKeyForImportRequest::process_response(const HsmResponse& response) {
    auto data = wrapped_data(encryption_target, response.header.status, response.payload);
    if (!data) {
        return std::unexpected(std::move(data.error()));
    }
    return std::vector<std::uint8_t>(data->begin(), data->end());
}

// Reads the same layout when the data are themselves secret, as with the unwrapped key of an
// export. The response is a parameter by value and outlives the view taken from it.
std::expected<SecretVec, ProcessEncryptPlaintextKeyResponseError>
EncryptPlaintextKeyForImportRequest::process_secret_response(SecretHsmResponse response) {
    auto data =
        wrapped_data(encryption_target, response.header.status, response.payload.inner_secret());
    if (!data) {
        return std::unexpected(std::move(data.error()));
    }
    // Reserving the full size first lets the append run without growing the buffer, which could
    // otherwise leave a second copy of the secret behind.
    SecretVec out = SecretVec::with_capacity(data->size());
    out.extend_from_slice(*data);
    return out;
}

// ---- step two: the encrypted import ------------------------------------------------------

namespace {
constexpr std::string_view import_target =
    "orvo_marshaling::key_mgmt::import::import_encrypted_key";
}

// Shared by the four public variants, which differ only in form. The template is one run of bytes:
// attribute records in the caller's order, then the sub-templates, then the access record. The
// builder gets its byte length but no record count.
std::expected<HsmRequest, ImportEncryptedKeyRequestError> create_import_encrypted_key_request(
    std::uint32_t session_handle, std::vector<std::uint8_t> wrapped_key,
    std::vector<Attribute> attributes, SubTemplates sub_templates, std::uint32_t form) {
    using E = ImportEncryptedKeyRequestError;
    const std::string_view log_target = import_target;
    // Only the presence of a key type is required; its value is not compared with form.
    if (first_key_type(attributes) == nullptr) {
        KLOG_ERROR("Key type not specified for import key operation.");
        return std::unexpected(E(E::Variant::KeyTypeNotSpecified));
    }
    Bytes buffer;
    const auto invalid = [](const Attribute& attribute, kestrion_core::SharedInnerError error) {
        // The text is taken before the error is moved. Doing both inside the constructor call
        // would leave their order to the compiler, which could read the message from an empty
        // pointer.
        auto text = error->message();
        return E(E::Variant::InvalidAttribute, std::move(error),
                 {kestrion_core::plain_field(attribute.display()),
                  kestrion_core::plain_field(std::move(text))});
    };
    // The first attribute that cannot be encoded ends the request, and the bytes gathered so far
    // are dropped.
    for (const Attribute& attribute : attributes) {
        std::expected<Bytes, attribute::AttributeRequestError> record;
        if (attribute.kind() == attrs::Kind::PublicExponent) {
            // Four bytes big-endian here, not the decimal text of other templates.
            const auto* exponent = attribute.get<kestrion_core::BigEndianUnsignedBigInteger>();
            // An exponent that does not fit in 32 bits is reported as InvalidAttribute together
            // with the attribute's text.
            auto value = exponent->to_u32();
            if (!value) {
                return std::unexpected(invalid(
                    attribute,
                    std::make_shared<kestrion_core::ConvertToU32Error>(std::move(value.error()))));
            }
            Bytes be(4);
            // The record always gets four bytes, leading zeros included: 65537 becomes 00 01 00 01
            // and 3 becomes 00 00 00 03.
            bo::put_be<std::uint32_t>(be, 0, *value);
            record = attribute::create_orvo_attribute_in_bytes(kPublicExponentId, be);
        } else {
            record = attribute::get_attribute_buffer(attribute);
        }
        if (!record) {
            return std::unexpected(invalid(
                attribute,
                std::make_shared<attribute::AttributeRequestError>(std::move(record.error()))));
        }
        // Records are joined without separators, and repeated attributes are not merged.
        buffer.insert(buffer.end(), record->begin(), record->end());
    }
    auto nested = template_::get_sub_template_buffer_from_hashmap(std::move(sub_templates));
    if (!nested) {
        return std::unexpected(sub_template_error<E>(std::move(nested.error())));
    }
    buffer.insert(buffer.end(), nested->begin(), nested->end());
    // An imported key is not shared at import: the access record alone.
    auto access = attribute::get_access_attribute_with_value_set(1);
    if (!access) {
        return std::unexpected(E(E::Variant::Internal, std::move(access.error())));
    }
    buffer.insert(buffer.end(), access->begin(), access->end());
    KLOG_TRACE("Successfully converted attributes to key-template buffer.");
    const auto wrapped_length = to_u32(wrapped_key.size());
    if (!wrapped_length) {
        return std::unexpected(E(E::Variant::DataBufferTooLarge));
    }
    // Must follow the last append, as it has to cover the attributes, the sub-templates and the
    // access record together.
    const auto template_length = to_u32(buffer.size());
    if (!template_length) {
        return std::unexpected(
            E(E::Variant::TypeConversionTou32, {kestrion_core::number_field(buffer.size())}));
    }
    static constexpr auto kIv = initial_value_bytes();
    // Gives the builder a place to write to and is not read afterwards. The handle of the imported
    // key comes from the reply through process_response.
    std::uint64_t handle = 0;
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2ImportKeyPkcs(session_handle, form, wrapped_key.data(),
                                               *wrapped_length, kIv.data(), kImportWrapMechanism,
                                               *template_length, buffer.data(), kImportKeyHandle,
                                               &handle, nullptr, nullptr, captured);
    });
    if (!request) {
        return std::unexpected(common::ffi_error_into<E>(log_target, std::move(request.error()),
                                                         E::Variant::Internal));
    }
    return std::move(*request);
}

// Symmetric, EC and RSA with CRT components all pass kFormDefault and so yield equal requests for
// equal arguments. Which kind of key it is shows in the KeyType attribute that the caller must
// supply.
std::expected<HsmRequest, ImportEncryptedKeyRequestError>
ImportEncryptedKey::create_request_for_symmetric_keys(std::uint32_t session_handle,
                                                      std::vector<std::uint8_t> wrapped_key,
                                                      std::vector<Attribute> attributes,
                                                      SubTemplates sub_templates) {
    return create_import_encrypted_key_request(session_handle, std::move(wrapped_key),
                                               std::move(attributes), std::move(sub_templates),
                                               kFormDefault);
}

std::expected<HsmRequest, ImportEncryptedKeyRequestError>
ImportEncryptedKey::create_request_for_ec_private_keys(std::uint32_t session_handle,
                                                       std::vector<std::uint8_t> wrapped_key,
                                                       std::vector<Attribute> attributes,
                                                       SubTemplates sub_templates) {
    return create_import_encrypted_key_request(session_handle, std::move(wrapped_key),
                                               std::move(attributes), std::move(sub_templates),
                                               kFormDefault);
}

std::expected<HsmRequest, ImportEncryptedKeyRequestError>
ImportEncryptedKey::create_request_for_rsa_private_key_with_crt_components(
    std::uint32_t session_handle, std::vector<std::uint8_t> wrapped_key,
    std::vector<Attribute> attributes, SubTemplates sub_templates) {
    return create_import_encrypted_key_request(session_handle, std::move(wrapped_key),
                                               std::move(attributes), std::move(sub_templates),
                                               kFormDefault);
}

// The one variant with a different form. The wrapped bytes are not inspected, so the caller has to
// pick between this and the CRT variant by what it wrapped in step one.
std::expected<HsmRequest, ImportEncryptedKeyRequestError>
ImportEncryptedKey::create_request_for_rsa_private_key_with_no_crt_components(
    std::uint32_t session_handle, std::vector<std::uint8_t> wrapped_key,
    std::vector<Attribute> attributes, SubTemplates sub_templates) {
    return create_import_encrypted_key_request(session_handle, std::move(wrapped_key),
                                               std::move(attributes), std::move(sub_templates),
                                               kFormRsaWithoutCrt);
}

// Serves the replies to all four request variants, since the form does not affect how the reply is
// read.
std::expected<std::uint64_t, ImportEncryptedKeyResponseError> ImportEncryptedKey::process_response(
    const HsmResponse& response) {
    return import_reply<ImportEncryptedKeyResponseError>(
        response, import_target, "Successfully processed response of import operation.");
}

// ---- public keys ---------------------------------------------------------------------------

namespace {
constexpr std::string_view public_target = "orvo_marshaling::key_mgmt::import::import_public_key";
}

// Unlike the encrypted import, this accepts only EC and RSA keys, uses neither the import key nor
// an initial value, and appends no access record of its own after the sub-templates.
std::expected<HsmRequest, ImportPublicKeyRequestError> ImportPublicKey::create_request(
    std::uint32_t session_handle, std::vector<std::uint8_t> public_key,
    std::vector<Attribute> attributes, SubTemplates sub_templates) {
    using E = ImportPublicKeyRequestError;
    const std::string_view log_target = public_target;
    const Attribute* key_type = first_key_type(attributes);
    if (key_type == nullptr) {
        KLOG_ERROR("Key type not specified for import key operation.");
        return std::unexpected(E(E::Variant::KeyTypeNotSpecified));
    }
    // Copied out now because key_type points into attributes, which is moved away a few lines
    // below.
    const KeyType type = *key_type->get<KeyType>();
    // Starts as an empty success value; each branch below either assigns it or returns, so that
    // initial value is not used.
    std::expected<Bytes, AttributesToBufferError> buffer;
    if (type == KeyType::Ec) {
        buffer = common::get_template_buffer_for_ec_key(std::move(attributes), std::nullopt);
    } else if (type == KeyType::Rsa) {
        buffer = template_::get_template_buffer(std::move(attributes), std::nullopt);
    } else {
        // Other key types stop here before any template is built, and the error names the type by
        // its HSM number.
        return std::unexpected(
            E(E::Variant::InvalidKeyType,
              {kestrion_core::number_field(kestrion_core::objects::key_type::hsm_number(type))}));
    }
    if (!buffer) {
        // Shared ownership lets the same error be examined for its kind and also attached as the
        // cause of the returned one.
        const auto shared = std::make_shared<AttributesToBufferError>(std::move(buffer.error()));
        switch (shared->kind()) {
            case AttributesToBufferError::Kind::InvalidAttribute:
                return std::unexpected(invalid_attribute_error<E>(shared, *shared));
            case AttributesToBufferError::Kind::UnsupportedAttribute:
                return std::unexpected(
                    E(E::Variant::UnsupportedAttribute,
                      {kestrion_core::plain_field(shared->attribute_display())}));
            // Other kinds become Internal with the original error attached, so its message is not
            // lost.
            default:
                return std::unexpected(
                    E(E::Variant::Internal, kestrion_core::SharedInnerError(shared)));
        }
    }
    auto nested = template_::get_sub_template_buffer_from_hashmap(std::move(sub_templates));
    if (!nested) {
        return std::unexpected(sub_template_error<E>(std::move(nested.error())));
    }
    // The sub-templates follow the attribute records directly, so the template length is taken
    // only after this append.
    buffer->insert(buffer->end(), nested->begin(), nested->end());
    KLOG_TRACE("Successfully converted attributes to key-template buffer.");
    const auto key_length = to_u32(public_key.size());
    if (!key_length) {
        return std::unexpected(E(E::Variant::DataBufferTooLarge));
    }
    const auto template_length = to_u32(buffer->size());
    if (!template_length) {
        return std::unexpected(
            E(E::Variant::TypeConversionTou32, {kestrion_core::number_field(buffer->size())}));
    }
    std::uint64_t handle = 0;
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2CreatePublicKeyPkcs(session_handle, public_key.data(), *key_length,
                                                     *template_length, buffer->data(), &handle,
                                                     nullptr, nullptr, captured);
    });
    if (!request) {
        return std::unexpected(common::ffi_error_into<E>(log_target, std::move(request.error()),
                                                         E::Variant::Internal));
    }
    return std::move(*request);
}

// Reads the same 24-byte reply as the encrypted import, under its own error type and log target.
std::expected<std::uint64_t, ImportPublicKeyResponseError> ImportPublicKey::process_response(
    const HsmResponse& response) {
    return import_reply<ImportPublicKeyResponseError>(
        response, public_target, "Successfully processed response of public key import operation.");
}

}  // namespace orvo_marshaling::key_mgmt::import
