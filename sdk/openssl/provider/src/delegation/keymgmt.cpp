// Key management forwarded to the software provider: the native key data inside every key object
// of the provider, its generation, loading of decoded keys and the context-free queries.
#include <openssl/core_dispatch.h>

#include "kestrion_openssl_provider/delegation.hpp"
#include "kestrion_openssl_provider/key_data.hpp"

namespace kestrion_openssl_provider::context::delegation::operations::keymgmt {
namespace {
// Forwards key management to the software provider, which does the real work on the native key
// inside each key object. Keys arise by keymgmt_new followed by import, by generation through a
// separate generation context, by loading a decoded reference, or by duplication. Generation,
// loading and import first ask software_keys_allowed, so the configuration can stop software key
// material at those entry points. Most other calls go straight through the Key or Gen forwarder;
// keymgmt_load and keymgmt_match handle provider contexts themselves because they have no provider
// handle or work on two keys.
constexpr std::string_view log_target =
    "kestrion_openssl_provider::context::delegation::operations::keymgmt";

using common::ContextForwarder;
using common::KeyCheck;
using common::ResolveOrder;
using kestrion_openssl_provider::keymgmt::KeymgmtGenContextData;
using kestrion_openssl_provider::keymgmt::KeymgmtKeyDataInner;
using Key = ContextForwarder<KeymgmtKeyDataInner>;
using Gen = ContextForwarder<KeymgmtGenContextData>;

// Software key material is created only when the configuration allows ephemeral software keys.
// `what` is "gen_init", "load" or "import".
bool software_keys_allowed(Algorithm a, std::string_view what) {
    // Only key management algorithms depend on the setting; another category is allowed without
    // reading the configuration or logging.
    if (a.category != algorithms::Category::Keymgmt) return true;
    if (!facade::OpensslFacade::enable_ephemeral_software_keys()) {
        KLOG_ERROR("Keymgmt {} blocked for {}: ephemeral software keys not enabled", what,
                   a.as_str());
        return false;
    }
    KLOG_WARN("Keymgmt {} proceeding for {} with ephemeral software keys", what, a.as_str());
    return true;
}
}  // namespace

// Not subject to the software key setting: this makes only an empty key object, and filling it by
// keymgmt_import is checked there.
Result<Handle> keymgmt_new(Algorithm a, Handle provctx) {
    return Key::create<OSSL_FUNC_keymgmt_new_fn>(a, "keymgmt_new", OSSL_FUNC_KEYMGMT_NEW, provctx);
}

// When software keys are not allowed, the answer is a null handle inside a successful Result, not
// an error. Callers must therefore test the handle as well as the Result.
Result<Handle> keymgmt_gen_init(Algorithm a, Handle provctx, int selection, Params params) {
    if (!software_keys_allowed(a, "gen_init")) return Handle{0};
    return Gen::create<OSSL_FUNC_keymgmt_gen_init_fn>(
        a, "keymgmt_gen_init", OSSL_FUNC_KEYMGMT_GEN_INIT, provctx, selection, params);
}

// The template comes in without a provider check (KeyCheck::None), unlike the keys given to key
// exchange and key encapsulation.
Result<int> keymgmt_gen_set_template(Algorithm a, Handle genctx, Handle template_key) {
    return Gen::call_with_key<KeymgmtKeyDataInner, OSSL_FUNC_keymgmt_gen_set_template_fn>(
        a, "keymgmt_gen_set_template", OSSL_FUNC_KEYMGMT_GEN_SET_TEMPLATE, genctx, template_key,
        KeyCheck::None);
}

Result<int> keymgmt_gen_set_params(Algorithm a, Handle genctx, Params params) {
    return Gen::call<OSSL_FUNC_keymgmt_gen_set_params_fn>(
        a, "keymgmt_gen_set_params", OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, genctx, params);
}

Result<Params> keymgmt_gen_settable_params(Algorithm a, Handle genctx, Handle provctx) {
    return Gen::descriptors<OSSL_FUNC_keymgmt_gen_settable_params_fn>(
        a, "keymgmt_gen_settable_params", OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, genctx, provctx,
        ResolveOrder::ContextFirst);
}

// Starts from a generation context but yields a key object, hence the second template type. The
// setting was already checked in keymgmt_gen_init, without which no generation context exists. The
// progress callback goes to the native generator unchanged.
Result<Handle> keymgmt_gen(Algorithm a, Handle genctx, OSSL_CALLBACK* callback, void* argument) {
    return Gen::derive<OSSL_FUNC_keymgmt_gen_fn, KeymgmtKeyDataInner>(
        a, "keymgmt_gen", OSSL_FUNC_KEYMGMT_GEN, genctx, callback, argument);
}

// Turns a reference from the decoder into a key object. There is no provider handle among the
// arguments; the provider context comes out of the wrapper that deliver built around the
// reference.
Result<Handle> keymgmt_load(Algorithm a, const void* reference, std::size_t reference_size) {
    if (!software_keys_allowed(a, "load")) return Handle{0};
    constexpr std::size_t wrapped_size = sizeof(decoder::WrappedObjectReference);
    // The size is checked before the pointer is read, because only a reference of exactly this
    // size can be a WrappedObjectReference. A bare native reference of another size is refused
    // with both sizes in the message.
    if (reference_size != wrapped_size) {
        return std::unexpected(DelegationError::operation_failed(
            fmt::format("Invalid reference size for keymgmt_load: expected {}, got {}",
                        wrapped_size, reference_size)));
    }
    if (reference == nullptr) {
        return std::unexpected(
            DelegationError::operation_failed("Null reference pointer in keymgmt_load"));
    }
    const auto* wrapped = static_cast<const decoder::WrappedObjectReference*>(reference);
    // Refers to the shared_ptr in deliver's stack frame, so the load has to happen while the
    // decoder's data callback is still running.
    const auto& provider_context = *wrapped->provider_context;
    // The software provider gets its own inner reference back, with the size of one pointer, and
    // never sees the wrapper.
    auto native = common::call_delegation_function_typed<OSSL_FUNC_keymgmt_load_fn>(
        a, "keymgmt_load", OSSL_FUNC_KEYMGMT_LOAD, *provider_context,
        [&](OSSL_FUNC_keymgmt_load_fn* fn) { return fn(wrapped->reference, sizeof(void*)); });
    if (!native) return std::unexpected(std::move(native.error()));
    // Ties the new key to the provider context that decoded it, so later calls on the key reach
    // the same software provider instance.
    return common::wrap_new_context<KeymgmtKeyDataInner>(provider_context, *native, a);
}

Result<int> keymgmt_get_params(Algorithm a, Handle key, MutableParams params) {
    return Key::call<OSSL_FUNC_keymgmt_get_params_fn>(a, "keymgmt_get_params",
                                                      OSSL_FUNC_KEYMGMT_GET_PARAMS, key, params);
}

Result<Params> keymgmt_gettable_params(Algorithm a, Handle provctx) {
    return common::call_on_provider<OSSL_FUNC_keymgmt_gettable_params_fn>(
        a, "keymgmt_gettable_params", OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, provctx);
}

Result<int> keymgmt_set_params(Algorithm a, Handle key, Params params) {
    return Key::call<OSSL_FUNC_keymgmt_set_params_fn>(a, "keymgmt_set_params",
                                                      OSSL_FUNC_KEYMGMT_SET_PARAMS, key, params);
}

Result<Params> keymgmt_settable_params(Algorithm a, Handle provctx) {
    return common::call_on_provider<OSSL_FUNC_keymgmt_settable_params_fn>(
        a, "keymgmt_settable_params", OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, provctx);
}

// Needs only the algorithm and the operation id, so no key has to exist. The result is a C string
// pointer passed on as returned.
Result<const char*> keymgmt_query_operation_name(Algorithm a, int operation_id) {
    return common::call_without_context<OSSL_FUNC_keymgmt_query_operation_name_fn>(
        a, "keymgmt_query_operation_name", OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, operation_id);
}

Result<int> keymgmt_has(Algorithm a, Handle key, int selection) {
    return Key::call<OSSL_FUNC_keymgmt_has_fn>(a, "keymgmt_has", OSSL_FUNC_KEYMGMT_HAS, key,
                                               selection);
}

Result<int> keymgmt_validate(Algorithm a, Handle key, int selection, int checktype) {
    return Key::call<OSSL_FUNC_keymgmt_validate_fn>(
        a, "keymgmt_validate", OSSL_FUNC_KEYMGMT_VALIDATE, key, selection, checktype);
}

// Compares two keys natively. Both must resolve and belong to the same provider; a mismatch there
// is an error and not a result of 0, which is left to mean that the keys differ.
Result<int> keymgmt_match(Algorithm a, Handle key1, Handle key2, int selection) {
    auto first = common::resolve<KeymgmtKeyDataInner>(key1);
    if (!first) return std::unexpected(std::move(first.error()));
    auto second = common::resolve<KeymgmtKeyDataInner>(key2);
    if (!second) return std::unexpected(std::move(second.error()));
    auto first_owner = common::upgrade((*first)->owner());
    if (!first_owner) return std::unexpected(std::move(first_owner.error()));
    auto second_owner = common::upgrade((*second)->owner());
    if (!second_owner) return std::unexpected(std::move(second_owner.error()));
    if (auto same = common::same_provider(first_owner->get(), second_owner->get()); !same) {
        return std::unexpected(std::move(same.error()));
    }
    // A key always matches itself, so the native call is skipped. This also protects the step
    // below: with one object on both sides, the scoped_lock would be given the same mutex twice.
    if (first->get() == second->get()) return 1;
    // Both locks at once with deadlock avoidance: two comparisons of one pair with the arguments
    // swapped never wait on each other.
    std::scoped_lock locks((*first)->mutex(), (*second)->mutex());
    // Either owner would do here, as the check above has shown them to be the same provider.
    return common::call_delegation_function_typed<OSSL_FUNC_keymgmt_match_fn>(
        a, "keymgmt_match", OSSL_FUNC_KEYMGMT_MATCH, **first_owner,
        [&](OSSL_FUNC_keymgmt_match_fn* fn) {
            return fn((*first)->native(), (*second)->native(), selection);
        });
}

// A blocked import returns 0, the ordinary OpenSSL failure value, inside a successful Result.
Result<int> keymgmt_import(Algorithm a, Handle key, int selection, Params params) {
    if (!software_keys_allowed(a, "import")) return 0;
    return Key::call<OSSL_FUNC_keymgmt_import_fn>(a, "keymgmt_import", OSSL_FUNC_KEYMGMT_IMPORT,
                                                  key, selection, params);
}

// The list depends on the selection alone and is not held back by the software key setting, which
// applies to the import itself.
Result<Params> keymgmt_import_types(Algorithm a, int selection) {
    return common::call_without_context<OSSL_FUNC_keymgmt_import_types_fn>(
        a, "keymgmt_import_types", OSSL_FUNC_KEYMGMT_IMPORT_TYPES, selection);
}

// The key data goes to the caller's callback directly, without the wrapping that the decoder adds.
Result<int> keymgmt_export(Algorithm a, Handle key, int selection, OSSL_CALLBACK* callback,
                           void* argument) {
    return Key::call<OSSL_FUNC_keymgmt_export_fn>(a, "keymgmt_export", OSSL_FUNC_KEYMGMT_EXPORT,
                                                  key, selection, callback, argument);
}

Result<Params> keymgmt_export_types(Algorithm a, int selection) {
    return common::call_without_context<OSSL_FUNC_keymgmt_export_types_fn>(
        a, "keymgmt_export_types", OSSL_FUNC_KEYMGMT_EXPORT_TYPES, selection);
}

// The selection says which parts of the key to copy. The result is a new key object with its own
// native key, and the software key setting is not asked.
Result<Handle> keymgmt_dup(Algorithm a, Handle key, int selection) {
    return Key::derive<OSSL_FUNC_keymgmt_dup_fn>(a, "keymgmt_dup", OSSL_FUNC_KEYMGMT_DUP, key,
                                                 selection);
}

}  // namespace kestrion_openssl_provider::context::delegation::operations::keymgmt
