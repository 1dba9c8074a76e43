/*
 * Turns lists of key attributes into the byte template sent to the HSM, as a plain concatenation
 * of encoded records. get_template_buffer_common does the joining: first one record for each
 * attribute, then the access record, then the share users if a list was given. What differs
 * between key types is the RecordFn it receives, which may rewrite an attribute before encoding
 * it. EC and ML-DSA keys use a conversion followed by plain_record, while the generic template
 * uses generic_record. from_attributes_to_template adds the wrap and unwrap sub-templates at the
 * end and pairs the bytes with a record count.
 */
#include <fmt/format.h>
#include <kestrion_sdk_common/logging.hpp>
#include <openssl_sys_binding/private_key_info_encoding/ec_key_curve.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/common/key_templates.hpp>
#include <orvo_marshaling/key_mgmt/template.hpp>

#include <functional>

namespace orvo_marshaling::common {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::common";

namespace attrs = kestrion_core::objects::attributes;
using attribute::Attribute;
using attribute::Bytes;

// What a key type does to one attribute before it is encoded: the replacement, or the error
// that stops the template.
using Conversion =
    std::function<std::expected<Attribute, kestrion_core::BoxedInnerError>(const Attribute&)>;

// Both quorum values are written under kShareUserAttributeId, so the text prefix is what tells
// them apart. Callers must pass one of the two quorum kinds: the value is read as a uint8_t
// without a check, and whatever isn't ManageKeyQuorumValue takes the second form.
std::expected<Bytes, attribute::AttributeRequestError> quorum_entry(const Attribute& attribute) {
    const std::uint8_t value = *attribute.get<std::uint8_t>();
    if (attribute.kind() == attrs::Kind::ManageKeyQuorumValue) {
        Bytes entry = {'m', '_', 'v', 'a', 'l', 'u', 'e', ':', 0, 0, 0, 0};
        // The number goes right after the eight prefix bytes as four big-endian bytes, so a value
        // of 3 ends in 0, 0, 0, 3 and the entry is 12 bytes long.
        orvo_api_sys::byte_order::put_be32(entry, 8, value);
        return attribute::create_orvo_attribute_in_bytes(attribute::kShareUserAttributeId, entry);
    }
    // Here the value is a single raw byte after a nine-byte prefix, 10 bytes in total, and not the
    // four-byte form used above.
    const Bytes entry = {'m', '_', 'v', 'a', 'l', 'u', 'e', '2', ':', value};
    return attribute::create_orvo_attribute_in_bytes(attribute::kShareUserAttributeId, entry);
}

}  // namespace

// The generic record: quorum values in their prefixed form, everything else as encoded alone.
std::expected<Bytes, AttributesToBufferError> plain_record(const Attribute& attribute) {
    const bool quorum = attribute.kind() == attrs::Kind::ManageKeyQuorumValue ||
                        attribute.kind() == attrs::Kind::UseKeyQuorumValue;
    auto entry = quorum ? quorum_entry(attribute) : attribute::get_attribute_buffer(attribute);
    if (!entry) {
        return std::unexpected(AttributesToBufferError::invalid_attribute(
            attribute,
            std::make_unique<attribute::AttributeRequestError>(std::move(entry.error()))));
    }
    return std::move(*entry);
}

namespace {

// A key type's conversion followed by the generic record.
RecordFn converted_record(Conversion conversion) {
    // The conversion is moved into the closure, so the returned function stays usable after this
    // call has ended.
    return [conversion = std::move(conversion)](
               const Attribute& original) -> std::expected<Bytes, AttributesToBufferError> {
        auto converted = conversion(original);
        if (!converted) {
            // The error names the attribute the caller passed in. A failure in plain_record below
            // names the converted one instead.
            return std::unexpected(
                AttributesToBufferError::invalid_attribute(original, std::move(converted.error())));
        }
        return plain_record(*converted);
    };
}

std::expected<Attribute, kestrion_core::BoxedInnerError> curve_as_modulus_bits(
    const Attribute& attribute);

}  // namespace

// Stops at the first failure and drops what was gathered so far, so a caller never receives a
// partial template. Records keep the order of `attributes`.
std::expected<Bytes, AttributesToBufferError> get_template_buffer_common(
    std::vector<Attribute> attributes, std::optional<std::vector<std::uint16_t>> share_users,
    const RecordFn& record_of) {
    Bytes buffer;
    const auto append = [&buffer](const Bytes& entry) {
        buffer.insert(buffer.end(), entry.begin(), entry.end());
    };
    for (const Attribute& attribute : attributes) {
        auto entry = record_of(attribute);
        if (!entry) {
            return std::unexpected(std::move(entry.error()));
        }
        append(*entry);
    }

    // Stays 0 when there is no list, which gives an access value of 1 and no share user record. An
    // empty list also gives 1, but still goes on to encode a share user record.
    std::size_t share_count = 0;
    if (share_users) {
        share_count = share_users->size();
        // The access value is one more than the number of users and must fit in a byte. 254 users
        // give 255 and pass; 255 users would give 256, which the cast below would turn into 0.
        if (share_count + 1 > 0xFF) {
            KLOG_ERROR(
                "Failed to convert share users length to u8: out of range integral type "
                "conversion attempted");
            return std::unexpected(AttributesToBufferError::invalid_share_user_value());
        }
    }
    auto access =
        attribute::get_access_attribute_with_value_set(static_cast<std::uint8_t>(share_count + 1));
    if (!access) {
        KLOG_ERROR("Failed to get Access attribute: {}", access.error().message());
        return std::unexpected(AttributesToBufferError::invalid_access_attribute_value());
    }
    append(*access);
    if (share_users) {
        // The list is moved away here, which is why its size had to be read earlier.
        auto users = attribute::create_orvo_share_user_attribute_in_bytes(
            attribute::share_with_users(std::move(*share_users)));
        if (!users) {
            KLOG_ERROR("Failed to retrieve share user request buffer in bytes: {}",
                       users.error().message());
            return std::unexpected(AttributesToBufferError::invalid_share_user_value());
        }
        append(*users);
    }
    buffer.shrink_to_fit();
    return buffer;
}

namespace {

// Attributes other than EcParams come back unchanged, so this can be run over a whole template.
// For EcParams the curve is looked up and its NID replaces the parameters: a NID of 415 becomes
// ModulusBits 415.
std::expected<Attribute, kestrion_core::BoxedInnerError> curve_as_modulus_bits(
    const Attribute& attribute) {
    if (attribute.kind() != attrs::Kind::EcParams) {
        return attribute;
    }
    using openssl_sys_binding::private_key_info_encoding::ec::EcKeyCurve;
    auto curve = EcKeyCurve::from_ec_params(*attribute.get<attrs::Bytes>());
    if (!curve) {
        return std::unexpected(std::make_unique<EcParamsAttributeHandlingError>(
            EcParamsAttributeHandlingError::invalid_ec_param_attribute_value(
                std::make_unique<std::decay_t<decltype(curve.error())>>(
                    std::move(curve.error())))));
    }
    const int nid = curve->nid();
    // A negative NID has no unsigned form; -1 would be cast to 4294967295 and sent as if it were a
    // curve.
    if (nid < 0) {
        return std::unexpected(std::make_unique<EcParamsAttributeHandlingError>(
            EcParamsAttributeHandlingError::nid_to_u32_conversion(nid)));
    }
    return Attribute::number(attrs::Kind::ModulusBits, static_cast<std::uint32_t>(nid));
}

}  // namespace

std::string EcParamsAttributeHandlingError::message() const {
    if (kind_ == Kind::InvalidEcParamAttributeValue) {
        return "Invalid Ec Params attribute value specified. Reason: " + inner_->message();
    }
    return fmt::format("Failed to convert NID {} to u32.", nid_);
}

std::string EcParamsAttributeHandlingError::debug() const {
    if (kind_ == Kind::InvalidEcParamAttributeValue) {
        return "InvalidEcParamAttributeValue(" + inner_->debug() + ")";
    }
    return fmt::format("NidToU32Conversion({})", nid_);
}

// A bad curve leaves the answer to the inner error. The NID failure has no inner error to ask, so
// it answers true here and false in retryable().
bool EcParamsAttributeHandlingError::error_cause() const {
    return kind_ == Kind::InvalidEcParamAttributeValue ? inner_->error_cause() : true;
}

bool EcParamsAttributeHandlingError::retryable() const {
    return kind_ == Kind::InvalidEcParamAttributeValue && inner_->retryable();
}

std::expected<Bytes, AttributesToBufferError> get_template_buffer_for_ec_key(
    std::vector<Attribute> attributes, std::optional<std::vector<std::uint16_t>> share_users) {
    // The HSM takes the curve as its NID in the ModulusBits record, not as EC parameters.
    return get_template_buffer_common(std::move(attributes), std::move(share_users),
                                      converted_record(curve_as_modulus_bits));
}

std::expected<Bytes, AttributesToBufferError> get_template_buffer_for_mldsa_key(
    std::vector<Attribute> attributes, std::optional<std::vector<std::uint16_t>> share_users) {
    // The HSM takes the ML-DSA security level in the ModulusBits record.
    const Conversion level_as_modulus_bits =
        [](const Attribute& attribute) -> std::expected<Attribute, kestrion_core::BoxedInnerError> {
        // Everything but the security level passes through untouched. The level keeps its number
        // and changes only its kind, so level 3 becomes ModulusBits 3.
        if (attribute.kind() != attrs::Kind::SecurityLevel) {
            return attribute;
        }
        return Attribute::number(attrs::Kind::ModulusBits, *attribute.get<std::uint8_t>());
    };
    return get_template_buffer_common(std::move(attributes), std::move(share_users),
                                      converted_record(level_as_modulus_bits));
}

}  // namespace orvo_marshaling::common

namespace orvo_marshaling::key_mgmt::template_ {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::key_mgmt::template";
namespace attrs = kestrion_core::objects::attributes;
using attribute::Attribute;
using attribute::Bytes;

// Moves a concrete error to the heap so that errors of different types can share the one
// inner-error slot of invalid_attribute.
template <typename E>
kestrion_core::BoxedInnerError boxed(E error) {
    return std::make_unique<E>(std::move(error));
}

// The generic template's rewrites of the kinds the HSM takes in another form.
std::expected<Bytes, AttributesToBufferError> generic_record(const Attribute& attribute) {
    // Both lambdas refer to `attribute` by reference, which is fine as long as they are used only
    // inside this call. Errors therefore name the original attribute even when the record is
    // written under another id.
    const auto invalid = [&attribute](kestrion_core::BoxedInnerError inner) {
        return std::unexpected(
            AttributesToBufferError::invalid_attribute(attribute, std::move(inner)));
    };
    const auto record = [&](std::uint32_t id,
                            const Bytes& value) -> std::expected<Bytes, AttributesToBufferError> {
        auto entry = attribute::create_orvo_attribute_in_bytes(id, value);
        if (!entry) {
            return invalid(boxed(std::move(entry.error())));
        }
        return std::move(*entry);
    };
    switch (attribute.kind()) {
        // Written under the ModulusBits id, the same target the ML-DSA template uses for its
        // level.
        case attrs::Kind::SecurityLevel:
            return record(attribute::kModulusBitsAttributeId,
                          attribute::number_text(*attribute.get<std::uint8_t>()));
        case attrs::Kind::EcParams: {
            using openssl_sys_binding::private_key_info_encoding::ec::EcKeyCurve;
            auto curve = EcKeyCurve::from_ec_params(*attribute.get<attrs::Bytes>());
            if (!curve) {
                return invalid(boxed(std::move(curve.error())));
            }
            return record(attribute::kModulusBitsAttributeId,
                          attribute::number_text(static_cast<std::uint32_t>(curve->nid())));
        }
        // The point travels under the Modulus id instead of one of its own, as the bytes held by
        // the big integer built from it.
        case attrs::Kind::EcPoint: {
            const kestrion_core::BigEndianUnsignedBigInteger point(*attribute.get<attrs::Bytes>());
            return record(*attrs::kind_info(attrs::Kind::Modulus).hsm_id,
                          Bytes(point.bytes().begin(), point.bytes().end()));
        }
        // Keeps its own id but is sent as number_text, which needs a number of at most 32 bits.
        // 65537 fits; a larger exponent than 4294967295 ends the template with an error.
        case attrs::Kind::PublicExponent: {
            auto exponent = attribute.get<kestrion_core::BigEndianUnsignedBigInteger>()->to_u32();
            if (!exponent) {
                return invalid(boxed(std::move(exponent.error())));
            }
            return record(*attribute::provider_attribute_type_from_attribute(attribute.kind()),
                          attribute::number_text(*exponent));
        }
        // Kinds without a rewrite get the shared encoding, which is also where the quorum values
        // receive their prefixes.
        default:
            return common::plain_record(attribute);
    }
}

}  // namespace

std::string SubTemplateToBufferError::message() const {
    return fmt::format("Invalid sub template {} for Orvo. Error: {}",
                       kestrion_core::objects::display_name(which_), inner_->message());
}

std::string SubTemplateToBufferError::debug() const {
    return fmt::format("SubTemplateToBufferError({}, {})",
                       kestrion_core::objects::display_name(which_), inner_->debug());
}

std::expected<Bytes, AttributesToBufferError> get_template_buffer(std::vector<Attribute> attributes,
                                                                  ShareUsers share_users) {
    return common::get_template_buffer_common(std::move(attributes), std::move(share_users),
                                              generic_record);
}

// Encodes each group of members into one value, then wraps that value in a record of its own. The
// records follow the map's iteration order, and an empty map gives an empty buffer.
std::expected<Bytes, SubTemplateToBufferError> get_sub_template_buffer_from_hashmap(
    SubTemplates sub_templates) {
    Bytes buffer;
    for (auto& [which, members] : sub_templates) {
        auto value = attribute::get_sub_template_buffer(std::move(members));
        if (!value) {
            return std::unexpected(SubTemplateToBufferError(
                std::make_shared<attribute::SubTemplateAttributeRequestError>(
                    std::move(value.error())),
                which));
        }
        // Any key other than WrapTemplate is encoded as an unwrap template, so a new
        // SubTemplateAttribute value would need its own branch here.
        auto record = which == SubTemplateAttribute::WrapTemplate
                          ? attribute::get_wrap_template_attribute(std::move(*value))
                          : attribute::get_unwrap_template_attribute(std::move(*value));
        if (!record) {
            return std::unexpected(SubTemplateToBufferError(
                std::make_shared<attribute::AttributeRequestError>(std::move(record.error())),
                which));
        }
        buffer.insert(buffer.end(), record->begin(), record->end());
    }
    return buffer;
}

std::expected<Template, TemplateCreationError> from_attributes_to_template(
    std::vector<Attribute> attributes, SubTemplates sub_templates, ShareUsers share_users) {
    using V = TemplateCreationError::Variant;
    // Counted before the containers are moved from, since their sizes can't be relied on
    // afterwards. Three attributes and one sub-template give 3 + 1 + 1 = 5.
    const std::size_t count = attributes.size() + sub_templates.size() + 1;
    auto buffer = get_template_buffer(std::move(attributes), std::move(share_users));
    if (!buffer) {
        return std::unexpected(
            TemplateCreationError(V::AttributesToBuffer, std::move(buffer.error())));
    }
    auto nested = get_sub_template_buffer_from_hashmap(std::move(sub_templates));
    if (!nested) {
        return std::unexpected(
            TemplateCreationError(V::SubTemplateToBuffer, std::move(nested.error())));
    }
    // Sub-template records go after everything get_template_buffer wrote, including the access and
    // share user records.
    buffer->insert(buffer->end(), nested->begin(), nested->end());
    return Template{std::move(*buffer), count};
}

}  // namespace orvo_marshaling::key_mgmt::template_
