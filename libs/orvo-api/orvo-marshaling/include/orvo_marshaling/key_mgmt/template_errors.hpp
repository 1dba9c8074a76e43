// The error of turning an attribute list into a key template.
#pragma once

#include <orvo_marshaling/attribute/attribute.hpp>

#include <cstdint>
#include <string>

// `template` is a keyword, hence the trailing underscore.
namespace orvo_marshaling::key_mgmt::template_ {

// Carries a failure kind, two texts describing the attribute and an optional cause. The texts are
// held as strings, so the error can still be printed after the attribute itself is gone.
class AttributesToBufferError final : public kestrion_core::KestrionInnerError {
  public:
    // split_template_error gives the first two kinds a family variant of their own; the access and
    // share-user kinds go to the family's `internal` variant. A new kind lands there too unless
    // that switch gains a case.
    enum class Kind : std::uint8_t {
        InvalidAttribute,
        UnsupportedAttribute,
        InvalidAccessAttributeValue,
        InvalidShareUserValue,
    };

    static AttributesToBufferError invalid_attribute(const attribute::Attribute& attribute,
                                                     kestrion_core::BoxedInnerError inner);
    static AttributesToBufferError unsupported_attribute(const attribute::Attribute& attribute);
    static AttributesToBufferError invalid_access_attribute_value() {
        return AttributesToBufferError(Kind::InvalidAccessAttributeValue);
    }
    static AttributesToBufferError invalid_share_user_value() {
        return AttributesToBufferError(Kind::InvalidShareUserValue);
    }

    Kind kind() const noexcept { return kind_; }
    // Null for the access and share-user kinds, whose factories set no cause, so test it before
    // use; invalid_attribute_error falls back to message() in that case.
    const kestrion_core::KestrionInnerError* inner() const noexcept { return inner_.get(); }
    // The attribute's kind name and its debug form (secret values redacted).
    const std::string& attribute_display() const noexcept { return attribute_display_; }
    const std::string& attribute_debug() const noexcept { return attribute_debug_; }
    std::string message() const override;
    std::string debug() const override;
    // With no cause to ask, this answer and retryable() are both false.
    bool error_cause() const override { return inner_ ? inner_->error_cause() : false; }
    bool retryable() const override { return inner_ ? inner_->retryable() : false; }

  private:
    // Sets the kind alone: both attribute texts stay empty and there is no cause, so a factory
    // that has an attribute must fill them in itself.
    explicit AttributesToBufferError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string attribute_display_;
    std::string attribute_debug_;
    kestrion_core::BoxedInnerError inner_;
};

}  // namespace orvo_marshaling::key_mgmt::template_
