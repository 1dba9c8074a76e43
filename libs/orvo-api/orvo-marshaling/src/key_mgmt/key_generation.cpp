/*
 * Builds the requests that ask an HSM for a new symmetric key or a new key pair, and reads the
 * replies back into key handles. Each create function encodes attributes and sub-templates into
 * template bytes, checks that their lengths fit 32 bits, and runs an orvo_api_sys builder inside
 * HsmRequest::from_vdr2_fn to obtain the request. The handles do not come from that step: they are
 * read later, when the HSM's response is given to the matching process function. A key pair goes
 * through the encoding twice, public half first, and the key type decides both the template
 * encoder and the builder.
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
#include <orvo_marshaling/key_mgmt/key_generation.hpp>

#include <algorithm>
#include <limits>

namespace orvo_marshaling::key_mgmt {
namespace {
namespace attrs = kestrion_core::objects::attributes;
using attribute::Attribute;
using attribute::Bytes;

// Returns the first match, so with duplicate attributes of one kind the later ones are not looked
// at here. The pointer refers into the caller's vector and dangles once that vector is moved from
// or changed.
const Attribute* first_of(const std::vector<Attribute>& attributes, attrs::Kind kind) {
    const auto found = std::find_if(attributes.begin(), attributes.end(),
                                    [kind](const Attribute& a) { return a.kind() == kind; });
    return found == attributes.end() ? nullptr : &*found;
}

// Sizes both KeyPairReply and the reply buffer handed to the key pair builder, so the two stay in
// step.
constexpr std::size_t kKeyPairReplySize = 984;
// Serves as a size and alignment for get_element_from_byte_slice; the fields themselves are read
// from the payload by offset. 984 is a multiple of 8, so alignas(8) adds no tail padding and
// sizeof stays 984. A size that is not a multiple of 8 would make the type longer than the reply.
struct alignas(8) KeyPairReply {
    std::uint8_t bytes[kKeyPairReplySize];
};
}  // namespace

// ---- symmetric key ------------------------------------------------------------------------

namespace {
namespace symmetric {
// The symmetric and key pair halves each need their own log_target and E, so each set sits in a
// named namespace and a function pulls in the one it needs.
constexpr std::string_view log_target = "orvo_marshaling::key_mgmt::symmetric_key_generation";
using E = CreateSymmetricKeyPkcsRequestError;
}  // namespace symmetric
}  // namespace

// Validates the key type and size first, then encodes the whole attribute list, so a missing or
// unsupported value is reported under its own variant and not as a template error. The size is
// only checked here; it is not an argument of the builder and reaches the request through the
// template.
std::expected<HsmRequest, CreateSymmetricKeyPkcsRequestError>
create_generate_symmetric_key_pkcs_request(std::uint32_t session_handle,
                                           std::vector<Attribute> attributes,
                                           SubTemplates sub_templates, ShareUsers share_users) {
    using namespace symmetric;
    const Attribute* key_type = first_of(attributes, attrs::Kind::KeyType);
    // A KeyType attribute whose value cannot be read as a KeyType is treated just like a missing
    // one.
    if (key_type == nullptr || key_type->get<KeyType>() == nullptr) {
        KLOG_ERROR("Key type not specified for generate symmetric key operation.");
        return std::unexpected(E(E::Variant::KeyTypeNotSpecified));
    }
    // Copied out because key_type points into attributes, which is moved away below, while the
    // type is still needed for the builder call.
    const KeyType type = *key_type->get<KeyType>();
    if (type != KeyType::Aes && type != KeyType::Des3 && type != KeyType::GenericSecret) {
        return std::unexpected(
            E(E::Variant::InvalidKeyType,
              {kestrion_core::number_field(kestrion_core::objects::key_type::hsm_number(type))}));
    }
    const Attribute* size = first_of(attributes, attrs::Kind::Size);
    if (size == nullptr || size->get<std::uint64_t>() == nullptr) {
        KLOG_ERROR("Key size not specified for generate symmetric key operation.");
        return std::unexpected(E(E::Variant::KeySizeNotSpecified));
    }
    // The converted value is dropped: the call only proves that the size fits 32 bits. A size of
    // 4294967296 is refused, 4294967295 passes.
    if (!to_u32(*size->get<std::uint64_t>())) {
        return std::unexpected(E(E::Variant::KeySizeConversion));
    }
    // From here on key_type and size must not be used, since the vector they point into has been
    // moved.
    auto template_ = template_::from_attributes_to_template(
        std::move(attributes), std::move(sub_templates), std::move(share_users));
    if (!template_) {
        return std::unexpected(
            whole_template_error<E>(std::move(template_.error()), E::Variant::Internal));
    }
    const Bytes& buffer = template_->buffer;
    const auto length = to_u32(buffer.size());
    if (!length) {
        return std::unexpected(
            E(E::Variant::TypeConversionTou32, {kestrion_core::number_field(buffer.size())}));
    }
    KLOG_TRACE("Successfully converted attributes to key-template buffer.");
    const std::uint32_t hsm_type = kestrion_core::objects::key_type::hsm_number(type);
    // The builder's signature asks for somewhere to put a handle, but nothing reads it afterwards.
    // The real handle comes from process_generate_symmetric_key_response.
    std::uint8_t handle[8] = {};
    std::uint32_t handle_length = sizeof(handle);
    // The lambda captures locals by reference, including the template buffer, so it must run
    // within this call and must not be stored.
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2GenerateSymmetricKeyPkcs(
            session_handle, hsm_type, *length, buffer.data(), handle, &handle_length, captured);
    });
    if (!request) {
        return std::unexpected(common::ffi_error_into<E>(log_target, std::move(request.error()),
                                                         E::Variant::Internal, false));
    }
    return std::move(*request);
}

// Leaves the parsing to read_handle_reply and supplies only the log texts. Their order must match
// the fields of HandleReplyTexts, and the number of placeholders must match what that function
// passes: two for the processing failure, one for the HSM failure, none for the others.
std::expected<std::uint64_t, FirmwareError> process_generate_symmetric_key_response(
    HsmResponse response) {
    return read_handle_reply(
        response,
        {symmetric::log_target,
         "Failed to process response of symmetric key generation. Response: {}. Error: {}",
         "Successfully processed response of symmetric key generation.",
         "HSM failed to generate symmetric key: {}.",
         "Symmetric key generate response successful."});
}

// ---- key pair ------------------------------------------------------------------------------

namespace {
namespace key_pair {
constexpr std::string_view log_target = "orvo_marshaling::key_mgmt::key_pair_generation";
using E = CreateGenerateKeyPairRequestError;

E unsupported(KeyType key_type) {
    return E(E::Variant::UnsupportedKeyType,
             {kestrion_core::plain_field(
                 std::string(kestrion_core::objects::key_type::display_name(key_type)))});
}

// One half: the key type's template, then its sub-templates.
std::expected<Bytes, E> half_template(KeyType key_type, std::vector<Attribute> attributes,
                                      SubTemplates sub_templates, ShareUsers share_users) {
    // The key type is checked in this call, so an unsupported one fails before any sub-template is
    // encoded.
    auto buffer =
        get_template_buffer_for_key_type(key_type, std::move(attributes), std::move(share_users));
    if (!buffer) {
        return std::unexpected(std::move(buffer.error()));
    }
    auto nested = template_::get_sub_template_buffer_from_hashmap(std::move(sub_templates));
    if (!nested) {
        return std::unexpected(sub_template_error<E>(std::move(nested.error())));
    }
    // The sub-templates go after the key type's own template, and the length sent to the HSM is
    // later taken from this joined buffer, so it covers both parts.
    buffer->insert(buffer->end(), nested->begin(), nested->end());
    return std::move(*buffer);
}
}  // namespace key_pair
}  // namespace

// Keeps attribute problems apart from other encoding failures: an invalid or unsupported attribute
// becomes an attribute error, and the rest is wrapped as Internal with the cause attached.
CreateGenerateKeyPairRequestError
map_attributes_to_buffer_error_to_create_generate_key_pair_request_error(
    AttributesToBufferError error) {
    using key_pair::E;
    // Shared ownership lets the new error keep the original as its cause while the same object is
    // still being inspected here.
    const auto shared = std::make_shared<AttributesToBufferError>(std::move(error));
    switch (shared->kind()) {
        case AttributesToBufferError::Kind::InvalidAttribute:
        case AttributesToBufferError::Kind::UnsupportedAttribute:
            return invalid_attribute_error<E>(shared, *shared);
        default:
            return E(E::Variant::Internal, kestrion_core::SharedInnerError(shared));
    }
}

std::expected<Bytes, CreateGenerateKeyPairRequestError> get_template_buffer_for_key_type(
    KeyType key_type, std::vector<Attribute> attributes, ShareUsers share_users) {
    // Starts out as an empty success value. Each case must either assign it or return, or an empty
    // template would pass the check below as valid.
    std::expected<Bytes, AttributesToBufferError> buffer;
    switch (key_type) {
        case KeyType::Ec:
            buffer = common::get_template_buffer_for_ec_key(std::move(attributes),
                                                            std::move(share_users));
            break;
        case KeyType::MlDsa:
            buffer = common::get_template_buffer_for_mldsa_key(std::move(attributes),
                                                               std::move(share_users));
            break;
        case KeyType::Rsa:
            buffer = template_::get_template_buffer(std::move(attributes), std::move(share_users));
            break;
        default:
            return std::unexpected(key_pair::unsupported(key_type));
    }
    if (!buffer) {
        return std::unexpected(
            map_attributes_to_buffer_error_to_create_generate_key_pair_request_error(
                std::move(buffer.error())));
    }
    return std::move(*buffer);
}

// Encodes both halves, checks both lengths and only then picks a builder. The first failure ends
// the work, so when both halves are bad the caller sees the error of the public one.
std::expected<HsmRequest, CreateGenerateKeyPairRequestError> create_generate_key_pair_request(
    std::uint32_t session_handle, KeyType key_type, std::vector<Attribute> public_attributes,
    SubTemplates public_sub_templates, std::vector<Attribute> private_attributes,
    SubTemplates private_sub_templates, ShareUsers share_users) {
    using namespace key_pair;
    // share_users is copied here because the private half needs the same list; the second call can
    // then move it.
    auto public_template = half_template(key_type, std::move(public_attributes),
                                         std::move(public_sub_templates), share_users);
    if (!public_template) {
        return std::unexpected(std::move(public_template.error()));
    }
    auto private_template = half_template(key_type, std::move(private_attributes),
                                          std::move(private_sub_templates), std::move(share_users));
    if (!private_template) {
        return std::unexpected(std::move(private_template.error()));
    }
    const auto public_length = to_u32(public_template->size());
    if (!public_length) {
        return std::unexpected(E(E::Variant::TypeConversionTou32,
                                 {kestrion_core::number_field(public_template->size())}));
    }
    const auto private_length = to_u32(private_template->size());
    if (!private_length) {
        return std::unexpected(E(E::Variant::TypeConversionTou32,
                                 {kestrion_core::number_field(private_template->size())}));
    }
    // Scratch space for the EC and RSA builder. Its content is not read; the handles are taken
    // from the HSM's response instead.
    std::uint8_t reply[kKeyPairReplySize] = {};
    std::uint32_t reply_length = sizeof(reply);
    std::expected<HsmRequest, common::HsmRequestFfiError> request;
    // Other key types were already refused by get_template_buffer_for_key_type, with the same
    // error as the default below. A new key type has to be added to both switches.
    switch (key_type) {
        case KeyType::Ec:
        case KeyType::Rsa: {
            const std::uint32_t hsm_type = kestrion_core::objects::key_type::hsm_number(key_type);
            request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
                return orvo_api_sys::Vdr2GenerateKeyPairPkcs(
                    session_handle, hsm_type, *public_length, public_template->data(),
                    *private_length, private_template->data(), reply, &reply_length, captured);
            });
            break;
        }
        case KeyType::MlDsa:
            // This builder takes each template pointer before its length, the reverse of the EC
            // and RSA call above, and is given no reply buffer.
            request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
                return orvo_api_sys::Vdr2GenerateKeyPairTemplate2(
                    session_handle, public_template->data(), *public_length,
                    private_template->data(), *private_length, nullptr, captured);
            });
            break;
        default:
            return std::unexpected(unsupported(key_type));
    }
    if (!request) {
        // This family shows the builder's code as Rust's {:#08X} does: "0x", then digits.
        if (request.error().kind() == common::HsmRequestFfiError::Kind::FfiUnhandledRc) {
            // The width of 8 in the Rust form includes the prefix, which leaves six digits: code
            // 31 is shown as 0x00001F.
            return std::unexpected(
                E(E::Variant::FfiUnhandledRc,
                  {kestrion_core::plain_field(fmt::format("0x{:06X}", request.error().code()))}));
        }
        return std::unexpected(E(E::Variant::Internal, std::move(request.error())));
    }
    return std::move(*request);
}

// Succeeds only if three checks pass in turn: the status in the response header, the shape of the
// payload, and the result code inside the payload. The code can report a failure even when the
// header status is good.
std::expected<std::pair<std::uint64_t, std::uint64_t>, FirmwareError>
process_generate_key_pair_response(HsmResponse response) {
    const std::string_view log_target = key_pair::log_target;
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(std::move(status.error()));
    }
    const std::span<const std::uint8_t> payload(response.payload);
    auto record = kestrion_utils::element::get_element_from_byte_slice<KeyPairReply>(payload);
    if (!record) {
        KLOG_ERROR("Failed to process response of key pair generation. Response: {}. Error: {}",
                   response.debug(), record.error().message());
        return std::unexpected(FirmwareError(FirmwareError::Variant::HsmResponseProcessing));
    }
    KLOG_TRACE("Successfully processed response of key pair generation.");
    // The fields are big-endian. The code fills bytes 0 to 3, and the handles used below fill
    // bytes 16 to 31, well inside the 984-byte record checked above.
    const auto code = orvo_api_sys::byte_order::get_be<std::uint32_t>(payload, 0);
    if (auto mapped = errors::from_u32_to_firmware_error(code); !mapped) {
        KLOG_ERROR("HSM failed to generate key pair: {}.", code);
        return std::unexpected(std::move(mapped.error()));
    }
    KLOG_TRACE("Key Pair Generation successful.");
    // The order is swapped against the wire: the first of the pair comes from offset 24 and the
    // second from offset 16. Callers depend on the position, as both have the same type.
    return std::pair{orvo_api_sys::byte_order::get_be<std::uint64_t>(payload, 24),
                     orvo_api_sys::byte_order::get_be<std::uint64_t>(payload, 16)};
}

}  // namespace orvo_marshaling::key_mgmt
