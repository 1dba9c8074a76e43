// The failure of the key builder's per-attribute rules.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_core/objects/attributes.hpp>

#include <string>
#include <utility>

namespace provider_orvo::session::key_management::operation_mode::error {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;
using kestrion_core::ErrorString;
using kestrion_core::objects::attributes::Attribute;

// clang-format off
KESTRION_TABLE_ERROR(AttributeValidationError, ReadOnly, InvalidValue, Duplicate, Unsupported) {
public:
    // Rows stand in the same order as the variants named in the macro. InvalidValue has two
    // placeholders, the attribute and then the reason; the other rows have one, the attribute.
    static constexpr ErrorRow table[] = {
        {"ReadOnly", "Attribute {} is read only and can not be set for this operation.", Answer::No, Answer::No},
        {"InvalidValue", "Invalid Attribute Value {} for this operation. {}", Answer::No, Answer::No},
        {"Duplicate", "Duplicate Attribute {} is found.", Answer::No, Answer::No},
        {"Unsupported", "Attribute {} is unsupported.", Answer::No, Answer::No},
    };
    // Every variant but InvalidValue.
    AttributeValidationError(Variant variant, Attribute attribute)
        : TableError(variant, {attribute_field(attribute)}), attribute_(std::move(attribute)) {}

    // Builds InvalidValue through the private constructor, which supplies both fields its row
    // needs; the public constructor passes only the attribute.
    static AttributeValidationError invalid_value(ErrorString reason, Attribute attribute) {
        // The ErrorString as first argument selects the private overload; a Variant there would
        // select the public one.
        return AttributeValidationError(std::move(reason), std::move(attribute));
    }

    // The reference points into this error, so copy the attribute if it must outlive it.
    const Attribute& attribute() const noexcept { return attribute_; }
    // The reason of InvalidValue; empty for the other variants.
    const ErrorString& reason() const noexcept { return reason_; }

private:
    // The base is initialised before the members, so both arguments are read for the message
    // fields before they are moved from.
    AttributeValidationError(ErrorString reason, Attribute attribute)
        : TableError(Variant::InvalidValue,
                     {attribute_field(attribute),
                      kestrion_core::ErrorField{reason.display(), kestrion_core::debug_quoted(reason.display())}}),
          attribute_(std::move(attribute)), reason_(std::move(reason)) {}

    // Static because it runs while the base is being built, before attribute_ exists; it must read
    // only its argument.
    static kestrion_core::ErrorField attribute_field(const Attribute& attribute) {
        return {attribute.display(), attribute.debug()};
    }

    Attribute attribute_;
    ErrorString reason_;
};
// clang-format on

}  // namespace provider_orvo::session::key_management::operation_mode::error
