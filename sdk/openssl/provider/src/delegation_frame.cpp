/*
 * Removes an object from the facade's object manager by its handle, turning either step's failure
 * into a DelegationError.
 */
#include "kestrion_openssl_provider/delegation_frame.hpp"

#include "kestrion_openssl_provider/facade.hpp"

namespace kestrion_openssl_provider::context::delegation::operations::common {

std::expected<void, DelegationError> free_handle(object_manager::Handle handle) {
    auto manager = facade::OpensslFacade::object_manager();
    // Kept apart from a failed remove, so callers can tell a missing manager from a refused
    // handle.
    if (!manager) return std::unexpected(DelegationError::facade_get_object(manager.error()));
    auto removed = (*manager)->remove(handle);
    if (!removed) return std::unexpected(DelegationError::object_manager(removed.error()));
    return {};
}

}  // namespace kestrion_openssl_provider::context::delegation::operations::common
