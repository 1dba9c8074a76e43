/*
 * Fetches a single attribute of a key through a one-off builder made by the session. Failures to
 * build, to add the attribute or in the attribute's own result become internal errors, while a
 * failed fetch keeps its own error kind.
 */
#include <kestrion_utils/get_attributes.hpp>

namespace kestrion_utils::get_attributes {

using kestrion_core::CommonProviderError;
using kestrion_core::objects::attributes::Attribute;

// This is a coroutine, so the session, key and attribute are taken by value and live in its frame
// across the suspension.
kestrion_core::Pending<Attribute, GetAttributesError> get_attributes(
    std::shared_ptr<kestrion_core::session::attribute::CreateGetAttributesBuilder> session,
    kestrion_core::objects::KeyRef key, Attribute attribute) {
    auto builder = session->build_get_attribute_collection_builder(std::move(key));
    if (!builder) {
        co_return std::unexpected(
            GetAttributesError(CommonProviderError::internal_error(std::move(builder.error()))));
    }
    if (auto added = (*builder)->add_attribute(std::move(attribute)); !added) {
        co_return std::unexpected(
            GetAttributesError(CommonProviderError::internal_error(std::move(added.error()))));
    }
    // The builder stays alive in this frame until its fetch completes.
    auto results = co_await (*builder)->fetch();
    if (!results) {
        co_return std::unexpected(
            GetAttributesError::get_object_attributes(std::move(results.error())));
    }
    // One attribute was requested, so exactly one result must return; this also guards front()
    // against an empty list.
    if (results->size() != 1) {
        co_return std::unexpected(
            GetAttributesError::unexpected_number_of_response(1, results->size()));
    }
    auto& result = results->front();
    if (!result) {
        co_return std::unexpected(GetAttributesError(
            CommonProviderError::internal_error(std::move(result.error().error))));
    }
    co_return std::move(result->attribute);
}

}  // namespace kestrion_utils::get_attributes
