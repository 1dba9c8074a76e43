// Key templates of EC and ML-DSA keys: the attribute records in list order, then the access
// record and, for a shared key, the share-users record. The curve of an EC key and the level of
// an ML-DSA key travel in the ModulusBits record.
#pragma once

#include <orvo_marshaling/attribute/attribute.hpp>
#include <orvo_marshaling/key_mgmt/template_errors.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

namespace orvo_marshaling::common {

using key_mgmt::template_::AttributesToBufferError;

class EcParamsAttributeHandlingError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t { InvalidEcParamAttributeValue, NidToU32Conversion };

    static EcParamsAttributeHandlingError invalid_ec_param_attribute_value(
        kestrion_core::BoxedInnerError inner) {
        EcParamsAttributeHandlingError error(Kind::InvalidEcParamAttributeValue);
        error.inner_ = std::move(inner);
        return error;
    }
    static EcParamsAttributeHandlingError nid_to_u32_conversion(std::int32_t nid) {
        EcParamsAttributeHandlingError error(Kind::NidToU32Conversion);
        error.nid_ = nid;
        return error;
    }

    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override;
    bool retryable() const override;

  private:
    explicit EcParamsAttributeHandlingError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::int32_t nid_ = 0;
    kestrion_core::BoxedInnerError inner_;
};

// The record of one template attribute, in the form a key type wants it.
using RecordFn = std::function<std::expected<attribute::Bytes, AttributesToBufferError>(
    const attribute::Attribute&)>;
// Quorum values in their prefixed form ("m_value:" / "m_value2:" under 0x80000000), everything
// else as encoded alone.
std::expected<attribute::Bytes, AttributesToBufferError> plain_record(
    const attribute::Attribute& attribute);
// Each attribute's record, the access record, then the share-users record of a shared key.
std::expected<attribute::Bytes, AttributesToBufferError> get_template_buffer_common(
    std::vector<attribute::Attribute> attributes,
    std::optional<std::vector<std::uint16_t>> share_users, const RecordFn& record_of);

std::expected<attribute::Bytes, AttributesToBufferError> get_template_buffer_for_ec_key(
    std::vector<attribute::Attribute> attributes,
    std::optional<std::vector<std::uint16_t>> share_users);

std::expected<attribute::Bytes, AttributesToBufferError> get_template_buffer_for_mldsa_key(
    std::vector<attribute::Attribute> attributes,
    std::optional<std::vector<std::uint16_t>> share_users);

}  // namespace orvo_marshaling::common
