// Reading exactly one attribute of a key through a session's attribute-fetch capability.
#pragma once

#include <kestrion_core/common_errors.hpp>
#include <kestrion_core/error_table.hpp>
#include <kestrion_core/objects/attributes.hpp>
#include <kestrion_core/objects/key.hpp>
#include <kestrion_core/pending.hpp>
#include <kestrion_core/session/attribute.hpp>

#include <cstdint>
#include <memory>

namespace kestrion_utils::get_attributes {

// clang-format off
KESTRION_TABLE_ERROR(GetAttributesError, GetObjectAttributes, UnexpectedNumberOfResponse, Provider) {
public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"GetObjectAttributes", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        // A reply with the wrong number of answers is the HSM's fault; asking again may help.
        {"UnexpectedNumberOfResponse", "IE000: Expected exactly {} attribute response, but got {}",
         kestrion_core::Answer::Yes, kestrion_core::Answer::Yes},
        {"Provider", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };

    static GetAttributesError get_object_attributes(
        kestrion_core::session::attribute::GetObjectAttributesError error) {
        return GetAttributesError(Variant::GetObjectAttributes, std::move(error));
    }
    static GetAttributesError unexpected_number_of_response(std::uint64_t expected,
                                                            std::uint64_t received) {
        return GetAttributesError(
            Variant::UnexpectedNumberOfResponse,
            {kestrion_core::number_field(expected), kestrion_core::number_field(received)});
    }
};
// clang-format on

// Asks the session for a fetch builder for `key`, adds `attribute` (its kind names what to read;
// its value is ignored), runs the fetch and returns the one attribute read.
kestrion_core::Pending<kestrion_core::objects::attributes::Attribute, GetAttributesError>
get_attributes(
    std::shared_ptr<kestrion_core::session::attribute::CreateGetAttributesBuilder> session,
    kestrion_core::objects::KeyRef key, kestrion_core::objects::attributes::Attribute attribute);

}  // namespace kestrion_utils::get_attributes
