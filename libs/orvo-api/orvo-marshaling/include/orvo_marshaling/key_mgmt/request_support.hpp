// What the key-creating request families share: turning a template failure into a family's own
// error, and reading the 24-byte reply that carries the handle of a new key.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>
#include <orvo_marshaling/key_mgmt/template.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace orvo_marshaling::key_mgmt {

using kestrion_marshaling_common::errors::FirmwareError;
using template_::AttributesToBufferError;
using template_::TemplateCreationError;

// Families whose errors keep a template failure whole: AttributesToBuffer and
// SubTemplateToBuffer carry it as it is, an attribute-request failure is boxed in `internal`.
template <class E>
E whole_template_error(TemplateCreationError error, typename E::Variant internal) {
    using TV = TemplateCreationError::Variant;
    switch (error.variant()) {
        case TV::AttributesToBuffer:
            return E(E::Variant::AttributesToBuffer, error.shared_inner());
        case TV::SubTemplateToBuffer:
            return E(E::Variant::SubTemplateToBuffer, error.shared_inner());
        default:
            return E(internal, std::move(error));
    }
}

// The family's InvalidAttribute for an attribute encoding failure: the attribute's kind name and
// the encoding error's text as fields, the failure itself kept for cause and retryability.
template <class E>
E invalid_attribute_error(const kestrion_core::SharedInnerError& failure,
                          const AttributesToBufferError& error) {
    return E(
        E::Variant::InvalidAttribute, failure,
        {kestrion_core::plain_field(error.attribute_display()),
         kestrion_core::plain_field(error.inner() ? error.inner()->message() : error.message())});
}

// Families whose errors split a template failure: UnsupportedAttribute (the kind name),
// InvalidAttribute, InvalidSubTemplate (the sub-template's name and its error); every other
// failure is boxed in `internal`.
template <class E>
E split_template_error(TemplateCreationError error, typename E::Variant internal) {
    using TV = TemplateCreationError::Variant;
    if (error.variant() == TV::AttributesToBuffer) {
        const auto* inner = error.embedded<AttributesToBufferError>();
        switch (inner->kind()) {
            case AttributesToBufferError::Kind::UnsupportedAttribute:
                return E(E::Variant::UnsupportedAttribute,
                         {kestrion_core::plain_field(inner->attribute_display())});
            case AttributesToBufferError::Kind::InvalidAttribute:
                return invalid_attribute_error<E>(error.shared_inner(), *inner);
            default:
                return E(internal, error.shared_inner());
        }
    }
    if (error.variant() == TV::SubTemplateToBuffer) {
        const auto* inner = error.embedded<template_::SubTemplateToBufferError>();
        return E(E::Variant::InvalidSubTemplate, error.shared_inner(),
                 {kestrion_core::plain_field(
                      std::string(kestrion_core::objects::display_name(inner->sub_template()))),
                  kestrion_core::plain_field(inner->inner().message())});
    }
    return E(internal, std::move(error));
}

// The same for a sub-template map's own failure.
template <class E>
E sub_template_error(template_::SubTemplateToBufferError error) {
    auto which = std::string(kestrion_core::objects::display_name(error.sub_template()));
    auto text = error.inner().message();
    return E(E::Variant::InvalidSubTemplate, std::move(error),
             {kestrion_core::plain_field(std::move(which)), kestrion_core::plain_field(text)});
}

// Log lines of one handle reply, for the family's log target.
struct HandleReplyTexts {
    std::string_view log_target;
    // Takes the response's debug form and the conversion error.
    std::string_view processing_failed;
    std::string_view processed;  // trace, once the record is read
    // Takes the response code in decimal.
    std::string_view hsm_failed;
    std::string_view succeeded;  // trace, on success
};

// The reply of a command that creates one key: exactly 24 bytes, response code at 0, the new
// handle big-endian at 16. The frame's status word is checked first.
std::expected<std::uint64_t, FirmwareError> read_handle_reply(const common::HsmResponse& response,
                                                              const HandleReplyTexts& texts);

// A length that goes into a 32-bit field, or nothing when it does not fit.
std::optional<std::uint32_t> to_u32(std::size_t value);

}  // namespace orvo_marshaling::key_mgmt
