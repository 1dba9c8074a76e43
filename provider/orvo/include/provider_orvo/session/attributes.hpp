// Reading chosen attributes of a key from the HSMs: the session's attribute-fetch builder.
#pragma once

#include <kestrion_core/session/attribute.hpp>

#include <memory>

namespace provider_orvo::session {

class RirazuSessionInternal;

// A builder that reads each added attribute kind of `key` with one get-attribute request to an
// HSM holding the key; results come back in the order the kinds were added.
std::expected<std::unique_ptr<kestrion_core::session::attribute::get_attribute::get_attributes::
                                  GetAttributesBuilder>,
              kestrion_core::session::attribute::get_attribute::get_attributes::
                  CreateGetAttributesBuilderError>
make_get_attributes_builder(std::shared_ptr<RirazuSessionInternal> session,
                            kestrion_core::objects::KeyRef key);

}  // namespace provider_orvo::session
