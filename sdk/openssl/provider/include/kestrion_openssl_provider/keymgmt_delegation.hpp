// Key management calls forwarded to the software provider: the native key data and generation
// contexts behind the handles, the software provider's functions found by algorithm and id.
// Handles in and out are object-manager handles.
#pragma once

#include <openssl/core.h>

#include <cstdint>
#include <expected>
#include <optional>

#include "kestrion_openssl_provider/keymgmt_key_data.hpp"

namespace kestrion_openssl_provider::context::delegation::operations::bound_keymgmt {

using algorithms::Algorithm;
using error::DelegationError;
using object_manager::Handle;

template <typename T>
using Result = std::expected<T, DelegationError>;

inline Handle to_handle(const void* pointer) noexcept {
    return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(pointer));
}
inline void* to_pointer(Handle handle) noexcept {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle));
}

// The key data object of a handle.
Result<std::shared_ptr<facade::objects::KeymgmtKeyDataInner>> key_data(Handle handle);

Result<Handle> keymgmt_new(Algorithm algorithm, Handle provider_context);
// A new, empty key data object under the provider context of `key`.
Result<Handle> keymgmt_new_beside(Algorithm algorithm, Handle key);
// Empty while ephemeral software keys are off (logged).
Result<std::optional<Handle>> keymgmt_gen_init(Algorithm algorithm, Handle provider_context,
                                               int selection, const OSSL_PARAM params[]);
Result<int> keymgmt_gen_set_template(Algorithm algorithm, Handle gen_context, Handle templ);
Result<int> keymgmt_gen_set_params(Algorithm algorithm, Handle gen_context,
                                   const OSSL_PARAM params[]);
Result<const OSSL_PARAM*> keymgmt_gen_settable_params(Algorithm algorithm, Handle gen_context,
                                                      Handle provider_context);
Result<Handle> keymgmt_gen(Algorithm algorithm, Handle gen_context, OSSL_CALLBACK* callback,
                           void* callback_argument);
// Empty while ephemeral software keys are off (logged).
Result<std::optional<Handle>> keymgmt_load(Algorithm algorithm, const void* reference,
                                           std::size_t reference_size);
// free and gen_cleanup: removes the handle.
Result<void> keymgmt_free(Handle handle);
Result<int> keymgmt_get_params(Algorithm algorithm, Handle key, OSSL_PARAM params[]);
Result<int> keymgmt_set_params(Algorithm algorithm, Handle key, const OSSL_PARAM params[]);
Result<const OSSL_PARAM*> keymgmt_gettable_params(Algorithm algorithm, Handle provider_context);
Result<const OSSL_PARAM*> keymgmt_settable_params(Algorithm algorithm, Handle provider_context);
Result<int> keymgmt_has(Algorithm algorithm, Handle key, int selection);
Result<int> keymgmt_validate(Algorithm algorithm, Handle key, int selection, int check_type);
Result<int> keymgmt_match(Algorithm algorithm, Handle key1, Handle key2, int selection);
// Gated by ephemeral software keys (0 while they are off).
Result<int> keymgmt_import(Algorithm algorithm, Handle key, int selection,
                           const OSSL_PARAM params[]);
Result<int> keymgmt_export(Algorithm algorithm, Handle key, int selection, OSSL_CALLBACK* callback,
                           void* callback_argument);
Result<const OSSL_PARAM*> keymgmt_import_types(Algorithm algorithm, int selection);
Result<const OSSL_PARAM*> keymgmt_export_types(Algorithm algorithm, int selection);
Result<const char*> keymgmt_query_operation_name(Algorithm algorithm, int operation_id);
Result<Handle> keymgmt_dup(Algorithm algorithm, Handle key, int selection);

// The software provider's import of `key`'s native key data, called under its native lock,
// ungated (the callers decide what may be imported).
Result<int> native_import(const facade::objects::KeymgmtKeyDataInner& key, int selection,
                          const OSSL_PARAM params[]);

}  // namespace kestrion_openssl_provider::context::delegation::operations::bound_keymgmt
