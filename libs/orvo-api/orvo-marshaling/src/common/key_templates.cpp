#include <fmt/format.h>
#include <kestrion_sdk_common/logging.hpp>
#include <openssl_sys_binding/private_key_info_encoding/ec_key_curve.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/common/key_templates.hpp>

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

std::expected<Bytes, attribute::AttributeRequestError> quorum_entry(const Attribute& attribute) {
    const std::uint8_t value = *attribute.get<std::uint8_t>();
    if (attribute.kind() == attrs::Kind::ManageKeyQuorumValue) {
        Bytes entry = {'m', '_', 'v', 'a', 'l', 'u', 'e', ':', 0, 0, 0, 0};
        orvo_api_sys::byte_order::put_be32(entry, 8, value);
        return attribute::create_orvo_attribute_in_bytes(attribute::kShareUserAttributeId, entry);
    }
    const Bytes entry = {'m', '_', 'v', 'a', 'l', 'u', 'e', '2', ':', value};
    return attribute::create_orvo_attribute_in_bytes(attribute::kShareUserAttributeId, entry);
}

std::expected<Bytes, AttributesToBufferError> get_template_buffer_common(
    std::vector<Attribute> attributes, std::optional<std::vector<std::uint16_t>> share_users,
    const Conversion& conversion) {
    Bytes buffer;
    const auto append = [&buffer](const Bytes& entry) {
        buffer.insert(buffer.end(), entry.begin(), entry.end());
    };
    for (const Attribute& original : attributes) {
        auto converted = conversion(original);
        if (!converted) {
            return std::unexpected(
                AttributesToBufferError::invalid_attribute(original, std::move(converted.error())));
        }
        const Attribute& attribute = *converted;
        const bool quorum = attribute.kind() == attrs::Kind::ManageKeyQuorumValue ||
                            attribute.kind() == attrs::Kind::UseKeyQuorumValue;
        auto entry = quorum ? quorum_entry(attribute) : attribute::get_attribute_buffer(attribute);
        if (!entry) {
            return std::unexpected(AttributesToBufferError::invalid_attribute(
                attribute,
                std::make_unique<attribute::AttributeRequestError>(std::move(entry.error()))));
        }
        append(*entry);
    }

    std::size_t share_count = 0;
    if (share_users) {
        share_count = share_users->size();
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

bool EcParamsAttributeHandlingError::error_cause() const {
    return kind_ == Kind::InvalidEcParamAttributeValue ? inner_->error_cause() : true;
}

bool EcParamsAttributeHandlingError::retryable() const {
    return kind_ == Kind::InvalidEcParamAttributeValue && inner_->retryable();
}

std::expected<Bytes, AttributesToBufferError> get_template_buffer_for_ec_key(
    std::vector<Attribute> attributes, std::optional<std::vector<std::uint16_t>> share_users) {
    // The HSM takes the curve as its NID in the ModulusBits record, not as EC parameters.
    const Conversion curve_as_modulus_bits =
        [](const Attribute& attribute) -> std::expected<Attribute, kestrion_core::BoxedInnerError> {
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
        if (nid < 0) {
            return std::unexpected(std::make_unique<EcParamsAttributeHandlingError>(
                EcParamsAttributeHandlingError::nid_to_u32_conversion(nid)));
        }
        return Attribute::number(attrs::Kind::ModulusBits, static_cast<std::uint32_t>(nid));
    };
    return get_template_buffer_common(std::move(attributes), std::move(share_users),
                                      curve_as_modulus_bits);
}

std::expected<Bytes, AttributesToBufferError> get_template_buffer_for_mldsa_key(
    std::vector<Attribute> attributes, std::optional<std::vector<std::uint16_t>> share_users) {
    // The HSM takes the ML-DSA security level in the ModulusBits record.
    const Conversion level_as_modulus_bits =
        [](const Attribute& attribute) -> std::expected<Attribute, kestrion_core::BoxedInnerError> {
        if (attribute.kind() != attrs::Kind::SecurityLevel) {
            return attribute;
        }
        return Attribute::number(attrs::Kind::ModulusBits, *attribute.get<std::uint8_t>());
    };
    return get_template_buffer_common(std::move(attributes), std::move(share_users),
                                      level_as_modulus_bits);
}

}  // namespace orvo_marshaling::common
