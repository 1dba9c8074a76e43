// Attribute records as HSM templates carry them: u32 id, u32 value length (both big-endian),
// then the value. Numbers and flags travel as decimal text without a terminator ("415", "1").
#pragma once

#include <kestrion_core/kestrion_inner_error.hpp>
#include <kestrion_core/objects/attributes.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvo_marshaling::attribute {

using kestrion_core::objects::Attribute;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kAccessAttributeId = 0x171;
inline constexpr std::uint32_t kShareUserAttributeId = 0x80000000;
inline constexpr std::uint32_t kModulusBitsAttributeId = 0x121;

class AttributeRequestError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t {
        ConversionToBufferFailed,
        InvalidAttributeValue,
        TypeConversionTou32,
        TypeConversionTousize,
        UnsupportedAttribute,
        Internal,
    };

    static AttributeRequestError conversion_to_buffer_failed() {
        return AttributeRequestError(Kind::ConversionToBufferFailed);
    }
    static AttributeRequestError invalid_attribute_value(const Attribute& attribute);
    static AttributeRequestError type_conversion_to_u32(std::uint64_t size);
    static AttributeRequestError type_conversion_to_usize(std::uint32_t value);
    static AttributeRequestError unsupported_attribute(const Attribute& attribute);
    static AttributeRequestError internal(kestrion_core::BoxedInnerError inner);

    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override;
    bool retryable() const override;

  private:
    explicit AttributeRequestError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string attribute_debug_;  // the attribute's debug form (secret values redacted)
    std::uint64_t value_ = 0;
    kestrion_core::BoxedInnerError inner_;
};

// The one place that writes a number as it travels in a template value.
Bytes number_text(std::uint64_t value);

// One record: id, value length, value.
std::expected<Bytes, AttributeRequestError> create_orvo_attribute_in_bytes(
    std::uint32_t id, std::span<const std::uint8_t> value);
// The same with id 0x80000000.
std::expected<Bytes, AttributeRequestError> create_orvo_share_user_attribute_in_bytes(
    std::span<const std::uint8_t> value);
// The access record (id 0x171) with `count` as number text.
std::expected<Bytes, AttributeRequestError> get_access_attribute_with_value_set(std::uint8_t count);
// "users:", two zero bytes, then each id as u16 big-endian, in list order.
Bytes share_with_users(std::vector<std::uint16_t> users);
// The record of one attribute in its generic wire form.
std::expected<Bytes, AttributeRequestError> get_attribute_buffer(const Attribute& attribute);

}  // namespace orvo_marshaling::attribute
