// Key-type checks of symmetric key generation: the key-type attribute of a generation template
// must name the family being generated.
#pragma once

#include <kestrion_core/objects/attributes.hpp>
#include <kestrion_core/objects/object_types.hpp>
#include <provider_orvo/session/key_management/operation_mode_error.hpp>

#include <expected>

namespace provider_orvo::session::key_type_checks {

using kestrion_core::objects::KeyType;
using kestrion_core::objects::attributes::Attribute;
using key_management::operation_mode::error::AttributeValidationError;

std::expected<void, AttributeValidationError> check_generic_secret_key_type(
    KeyType key_type, const Attribute& attribute);
std::expected<void, AttributeValidationError> check_des3_key_type(KeyType key_type,
                                                                  const Attribute& attribute);
std::expected<void, AttributeValidationError> check_aes_key_type(KeyType key_type,
                                                                 const Attribute& attribute);

}  // namespace provider_orvo::session::key_type_checks
