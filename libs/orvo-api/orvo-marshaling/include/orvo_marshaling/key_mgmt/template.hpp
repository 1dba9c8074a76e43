// Key templates: the attribute records a key-creating or key-selecting request carries, then the
// access record, the share-users record of a shared key and the wrap/unwrap sub-templates.
#pragma once

#include <kestrion_core/objects/object_types.hpp>
#include <orvo_marshaling/attribute/attribute.hpp>
#include <orvo_marshaling/key_mgmt/template_errors.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <vector>

namespace orvo_marshaling::key_mgmt::template_ {

using kestrion_core::objects::SubTemplateAttribute;
using SubTemplates = std::map<SubTemplateAttribute, std::vector<attribute::Attribute>>;
using ShareUsers = std::optional<std::vector<std::uint16_t>>;

// The failure of one sub-template and which one it was.
class SubTemplateToBufferError final : public kestrion_core::KestrionInnerError {
  public:
    SubTemplateToBufferError(kestrion_core::SharedInnerError inner, SubTemplateAttribute which)
        : inner_(std::move(inner)), which_(which) {}
    SubTemplateAttribute sub_template() const noexcept { return which_; }
    const kestrion_core::KestrionInnerError& inner() const noexcept { return *inner_; }
    const kestrion_core::SharedInnerError& shared_inner() const noexcept { return inner_; }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override { return inner_->error_cause(); }
    bool retryable() const override { return inner_->retryable(); }

  private:
    kestrion_core::SharedInnerError inner_;
    SubTemplateAttribute which_;
};

// clang-format off
KESTRION_TABLE_ERROR(TemplateCreationError, AttributesToBuffer, SubTemplateToBuffer, AttributeRequest) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"AttributesToBuffer", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"SubTemplateToBuffer", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"AttributeRequest", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };
};
// clang-format on

// The records of the attributes in list order (SecurityLevel and EC parameters as ModulusBits,
// the EC point as Modulus, the public exponent and quorum values in their text forms), then the
// access record and, when share users are given, the share-users record.
std::expected<attribute::Bytes, AttributesToBufferError> get_template_buffer(
    std::vector<attribute::Attribute> attributes, ShareUsers share_users);

// One wrap or unwrap record per map entry.
std::expected<attribute::Bytes, SubTemplateToBufferError> get_sub_template_buffer_from_hashmap(
    SubTemplates sub_templates);

struct Template {
    attribute::Bytes buffer;
    // attributes + sub-templates + the access record; the share-users record is not counted.
    std::size_t count = 0;
};
std::expected<Template, TemplateCreationError> from_attributes_to_template(
    std::vector<attribute::Attribute> attributes, SubTemplates sub_templates,
    ShareUsers share_users);

}  // namespace orvo_marshaling::key_mgmt::template_
