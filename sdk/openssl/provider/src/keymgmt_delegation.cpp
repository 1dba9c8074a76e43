/*
 * Carries out key management calls by passing them to the native functions of the software
 * provider. A call turns its handle into a shared object, finds the provider context that object
 * belongs to, gets the native function by algorithm and function id, and runs it, under the
 * object's lock where there is one. New native pointers are wrapped in key data or generation
 * objects and go back to the caller as handles. Failures travel as DelegationError values. A
 * generation runs from gen_init through the optional template and parameters to gen, which also
 * marks the key for the software provider.
 */
#include "kestrion_openssl_provider/keymgmt_delegation.hpp"

#include <openssl/core_dispatch.h>
#include <kestrion_sdk_common/logging.hpp>

#include <cstring>
#include <mutex>

#include "kestrion_openssl_provider/delegation.hpp"
#include "kestrion_openssl_provider/delegation_frame.hpp"
#include "kestrion_openssl_provider/facade.hpp"

namespace kestrion_openssl_provider::context::delegation::operations::bound_keymgmt {
namespace {
constexpr std::string_view log_target =
    "kestrion_openssl_provider::context::delegation::operations::keymgmt";

using common::call_delegation_function_typed;
using facade::objects::KeymgmtGenContextData;
using facade::objects::KeymgmtKeyDataInner;
using facade::OpensslFacade::object_manager;
using object_manager::KestrionProviderContext;

// Fails either because there is no object manager or because it has no such object for the handle,
// and keeps the two apart in the error. The shared_ptr it returns keeps the object alive while the
// caller holds it, even if the handle is freed on another thread meanwhile.
template <typename T>
Result<std::shared_ptr<T>> lookup(Handle handle) {
    auto manager = object_manager();
    if (!manager) return std::unexpected(DelegationError::facade_get_object(manager.error()));
    auto found = (*manager)->get<T>(handle);
    if (!found) return std::unexpected(DelegationError::object_manager(found.error()));
    return std::move(*found);
}

// Objects made from an existing one, such as a generated or duplicated key, are given the context
// found here, so they stay with the provider context of their source.
template <typename T>
Result<std::shared_ptr<KestrionProviderContext>> owner_of(const T& object) {
    auto provider_context = object.get_kestrion_provider_context();
    if (!provider_context) {
        return std::unexpected(DelegationError::object_manager(provider_context.error()));
    }
    return std::move(*provider_context);
}

// Decoders and type lists name no provider context: they use the process's own.
Result<std::shared_ptr<KestrionProviderContext>> process_provider_context() {
    const auto handle = facade::OpensslFacade::parent_process_provider_context_object_handle();
    // Without a handle there is nothing to look up: the type list and operation name queries then
    // fail with LibraryNotInitialized.
    if (!handle) {
        return std::unexpected(DelegationError::facade_get_object(facade::FacadeGetObjectError(
            facade::FacadeGetObjectError::Kind::LibraryNotInitialized)));
    }
    return lookup<KestrionProviderContext>(*handle);
}

Result<Handle> wrap_key_data(std::shared_ptr<KestrionProviderContext> provider_context,
                             void* native, Algorithm algorithm) {
    // The native functions report failure by returning null, which reaches this point as a
    // successful call holding a null pointer. Checking here gives new, gen, load and dup the same
    // error, with OpenSSL's error stack read before further calls can change it.
    if (native == nullptr) {
        return std::unexpected(DelegationError::native_context(
            "OsslKeyDataError", "OpenSSL key data error", error::openssl_error_stack()));
    }
    auto handle = KeymgmtKeyDataInner::new_and_add_to_object_manager(std::move(provider_context),
                                                                     native, algorithm);
    if (!handle) return std::unexpected(DelegationError::object_manager(handle.error()));
    return *handle;
}

Result<Handle> new_key_data(Algorithm algorithm,
                            std::shared_ptr<KestrionProviderContext> provider_context) {
    // This refers to the context object, not to the shared_ptr, which is moved away only in the
    // last line, after the native call has used delegate_ptr().
    const auto& pc = *provider_context;
    auto native = call_delegation_function_typed<OSSL_FUNC_keymgmt_new_fn>(
        algorithm, "keymgmt_new", OSSL_FUNC_KEYMGMT_NEW, pc,
        [&](OSSL_FUNC_keymgmt_new_fn* fn) { return fn(pc.delegate_ptr()); });
    if (!native) return std::unexpected(std::move(native.error()));
    return wrap_key_data(std::move(provider_context), *native, algorithm);
}

// Answers for gen_init, load and import. With standalone mode off it is true and the second
// setting is not read; with it on, the second setting decides: off logs an error and gives false,
// on logs a warning and gives true. A false answer is a refusal and not an error: the callers turn
// it into an empty optional or 0.
bool ephemeral_allowed(std::string_view what, Algorithm algorithm) {
    // Beside the software provider (normal mode) software keys are made and used as OpenSSL
    // would without this provider; alone, this provider makes them only when allowed to.
    if (!facade::OpensslFacade::enable_standalone_mode()) return true;
    if (!facade::OpensslFacade::enable_ephemeral_software_keys()) {
        KLOG_ERROR("Keymgmt {} blocked for {}: ephemeral software keys not enabled", what,
                   algorithm.as_str());
        return false;
    }
    KLOG_WARN("Keymgmt {} proceeding for {} with ephemeral software keys", what,
              algorithm.as_str());
    return true;
}

// Calls `function_id` on the native object of one key data object or generation context, under
// its lock.
template <typename Object, typename Fn, typename Call>
auto on_native(Algorithm algorithm, std::string_view name, int function_id, Handle handle,
               Call&& call) -> Result<std::invoke_result_t<Call, Fn*, void*>> {
    // data and provider_context live until this function returns, which is what lets the lambda
    // below capture them by reference and use the native pointer without it losing its owner.
    auto data = lookup<Object>(handle);
    if (!data) return std::unexpected(std::move(data.error()));
    auto provider_context = owner_of(**data);
    if (!provider_context) return std::unexpected(std::move(provider_context.error()));
    return call_delegation_function_typed<Fn>(algorithm, name, function_id, **provider_context,
                                              [&](Fn* fn) {
                                                  // The lock is taken once the function is known and
                                                  // covers just the native call. Whatever call returns
                                                  // is copied out before the lock is released, so a
                                                  // caller must not hand out the native pointer itself
                                                  // through it.
                                                  std::lock_guard lock((*data)->native_mutex());
                                                  return call(fn, (*data)->native());
                                              });
}

// Together with on_gen this fixes the type of object that the handle is looked up as; the lambda
// receives that object's native pointer with its lock already held and must not take the lock
// again.
template <typename Fn, typename Call>
auto on_key(Algorithm algorithm, std::string_view name, int function_id, Handle key, Call&& call) {
    return on_native<KeymgmtKeyDataInner, Fn>(algorithm, name, function_id, key,
                                              std::forward<Call>(call));
}

template <typename Fn, typename Call>
auto on_gen(Algorithm algorithm, std::string_view name, int function_id, Handle gen_context,
            Call&& call) {
    return on_native<KeymgmtGenContextData, Fn>(algorithm, name, function_id, gen_context,
                                                std::forward<Call>(call));
}

// For questions put to the algorithm and for calls that create the first native object. No object
// is involved, so no lock is taken and the lambda gets the function alone.
template <typename Fn, typename Call>
auto on_provider(Algorithm algorithm, std::string_view name, int function_id,
                 const KestrionProviderContext& provider_context, Call&& call) {
    return call_delegation_function_typed<Fn>(algorithm, name, function_id, provider_context,
                                              [&](Fn* fn) { return call(fn); });
}
}  // namespace

Result<std::shared_ptr<KeymgmtKeyDataInner>> key_data(Handle handle) {
    return lookup<KeymgmtKeyDataInner>(handle);
}

// The key starts with no delegation decision set here, unlike one from keymgmt_gen or keymgmt_dup.
Result<Handle> keymgmt_new(Algorithm algorithm, Handle provider_context_handle) {
    auto provider_context = lookup<KestrionProviderContext>(provider_context_handle);
    if (!provider_context) return std::unexpected(std::move(provider_context.error()));
    return new_key_data(algorithm, std::move(*provider_context));
}

// Serves a caller that has a key handle but no provider context handle: the context is taken from
// the key. Nothing else of that key is read, so the new object does not share its contents.
Result<Handle> keymgmt_new_beside(Algorithm algorithm, Handle key) {
    auto data = lookup<KeymgmtKeyDataInner>(key);
    if (!data) return std::unexpected(std::move(data.error()));
    auto provider_context = owner_of(**data);
    if (!provider_context) return std::unexpected(std::move(provider_context.error()));
    return new_key_data(algorithm, std::move(*provider_context));
}

Result<std::optional<Handle>> keymgmt_gen_init(Algorithm algorithm, Handle provider_context_handle,
                                               int selection, const OSSL_PARAM params[]) {
    // An empty optional means that software keys are not allowed, while an unexpected value means
    // that something failed. The check comes first, so a refused request touches neither the
    // handle nor the software provider.
    if (!ephemeral_allowed("gen_init", algorithm)) return std::optional<Handle>{};
    auto provider_context = lookup<KestrionProviderContext>(provider_context_handle);
    if (!provider_context) return std::unexpected(std::move(provider_context.error()));
    const auto& pc = **provider_context;
    // No generation object exists yet to lock or to take a context from, so the call goes through
    // on_provider with the context the caller named.
    auto native = on_provider<OSSL_FUNC_keymgmt_gen_init_fn>(
        algorithm, "keymgmt_gen_init", OSSL_FUNC_KEYMGMT_GEN_INIT, pc,
        [&](OSSL_FUNC_keymgmt_gen_init_fn* fn) {
            return fn(pc.delegate_ptr(), selection, params);
        });
    if (!native) return std::unexpected(std::move(native.error()));
    // A second check is needed after the one above: that one catches a call that could not be
    // made, this one a native function that ran and returned null. Without it a null pointer would
    // be stored behind a valid handle.
    if (*native == nullptr) {
        return std::unexpected(DelegationError::native_context(
            "OsslGenCtxError", "OpenSSL key generation context error",
            error::openssl_error_stack()));
    }
    auto handle = KeymgmtGenContextData::new_and_add_to_object_manager(std::move(*provider_context),
                                                                       *native, algorithm);
    if (!handle) return std::unexpected(DelegationError::object_manager(handle.error()));
    return std::optional<Handle>(*handle);
}

Result<int> keymgmt_gen_set_template(Algorithm algorithm, Handle gen_context, Handle templ) {
    // The template key is looked up before the generation context is touched and held outside the
    // lambda, so it stays alive through the native call and a bad template handle leaves the
    // generation unchanged.
    auto template_data = lookup<KeymgmtKeyDataInner>(templ);
    if (!template_data) return std::unexpected(std::move(template_data.error()));
    return on_gen<OSSL_FUNC_keymgmt_gen_set_template_fn>(
        algorithm, "keymgmt_gen_set_template", OSSL_FUNC_KEYMGMT_GEN_SET_TEMPLATE, gen_context,
        [&](OSSL_FUNC_keymgmt_gen_set_template_fn* fn, void* native) {
            return fn(native, (*template_data)->native());
        });
}

Result<int> keymgmt_gen_set_params(Algorithm algorithm, Handle gen_context,
                                   const OSSL_PARAM params[]) {
    return on_gen<OSSL_FUNC_keymgmt_gen_set_params_fn>(
        algorithm, "keymgmt_gen_set_params", OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, gen_context,
        [&](OSSL_FUNC_keymgmt_gen_set_params_fn* fn, void* native) { return fn(native, params); });
}

Result<const OSSL_PARAM*> keymgmt_gen_settable_params(Algorithm algorithm, Handle gen_context,
                                                      Handle provider_context_handle) {
    auto provider_context = lookup<KestrionProviderContext>(provider_context_handle);
    if (!provider_context) return std::unexpected(std::move(provider_context.error()));
    const auto& pc = **provider_context;
    if (gen_context == 0) {
        // OpenSSL asks the algorithm, not a generation, with no generation context
        // (EVP_KEYMGMT_gen_settable_params): the software provider's list for the algorithm.
        return on_provider<OSSL_FUNC_keymgmt_gen_settable_params_fn>(
            algorithm, "keymgmt_gen_settable_params", OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, pc,
            [&](OSSL_FUNC_keymgmt_gen_settable_params_fn* fn) {
                return fn(nullptr, pc.delegate_ptr());
            });
    }
    auto gen = lookup<KeymgmtGenContextData>(gen_context);
    if (!gen) return std::unexpected(std::move(gen.error()));
    auto owner = owner_of(**gen);
    if (!owner) return std::unexpected(std::move(owner.error()));
    // The native call below receives the generation's pointer together with this context's
    // delegate_ptr(), so both must come from the same context. The objects are compared by
    // address, not by handle number.
    if (owner->get() != provider_context->get()) {
        return std::unexpected(DelegationError::provider_context_mismatch());
    }
    return on_gen<OSSL_FUNC_keymgmt_gen_settable_params_fn>(
        algorithm, "keymgmt_gen_settable_params", OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS,
        gen_context, [&](OSSL_FUNC_keymgmt_gen_settable_params_fn* fn, void* native) {
            return fn(native, pc.delegate_ptr());
        });
}

Result<Handle> keymgmt_gen(Algorithm algorithm, Handle gen_context, OSSL_CALLBACK* callback,
                           void* callback_argument) {
    auto gen = lookup<KeymgmtGenContextData>(gen_context);
    if (!gen) return std::unexpected(std::move(gen.error()));
    // The owner is found before the costly step, so a missing context fails before a key is
    // generated. It is then moved into the new key data.
    auto owner = owner_of(**gen);
    if (!owner) return std::unexpected(std::move(owner.error()));
    // The progress callback runs inside the native call, and so while the generation context is
    // locked. A callback that waits for another thread which needs the same context would never
    // return.
    auto native = on_gen<OSSL_FUNC_keymgmt_gen_fn>(
        algorithm, "keymgmt_gen", OSSL_FUNC_KEYMGMT_GEN, gen_context,
        [&](OSSL_FUNC_keymgmt_gen_fn* fn, void* native_gen) {
            return fn(native_gen, callback, callback_argument);
        });
    if (!native) return std::unexpected(std::move(native.error()));
    auto handle = wrap_key_data(std::move(*owner), *native, algorithm);
    if (!handle) return handle;
    // A generated key is a software key: every operation with it is the software provider's.
    auto made = lookup<KeymgmtKeyDataInner>(*handle);
    if (!made) return std::unexpected(std::move(made.error()));
    // This has to happen before the handle is returned, so that the caller's first operation
    // already finds the decision made.
    if (auto decided = (*made)->set_maybe_should_delegate(true); !decided) {
        return std::unexpected(DelegationError::object_manager(decided.error()));
    }
    return handle;
}

Result<std::optional<Handle>> keymgmt_load(Algorithm algorithm, const void* reference,
                                           std::size_t reference_size) {
    if (!ephemeral_allowed("load", algorithm)) return std::optional<Handle>{};
    // The provider's decoders hand out the provider context they ran under and the software
    // provider's own reference, wrapped together.
    constexpr std::size_t wrapped_size = sizeof(decoder::WrappedObjectReference);
    if (reference == nullptr) {
        return std::unexpected(
            DelegationError::operation_failed("Null reference pointer in keymgmt_load"));
    }
    // The size must match exactly and is checked before the cast, since reading the fields from a
    // shorter buffer would run past its end. A bare pointer, 8 bytes on a 64-bit platform, is
    // refused because the wrapper holds a context pointer as well as the reference.
    if (reference_size != wrapped_size) {
        return std::unexpected(DelegationError::operation_failed(
            fmt::format("Invalid reference size for keymgmt_load: expected {}, got {}",
                        wrapped_size, reference_size)));
    }
    const auto* wrapped = static_cast<const decoder::WrappedObjectReference*>(reference);
    // Two things can be null: the pointer to the shared_ptr, and the shared_ptr it points to. The
    // first must be tested before the second is read.
    if (wrapped->provider_context == nullptr || !*wrapped->provider_context) {
        return std::unexpected(
            DelegationError::operation_failed("Null provider context in keymgmt_load"));
    }
    // Copying the shared_ptr gives this call its own share of the context, so the new key does not
    // depend on how long the wrapper lives.
    std::shared_ptr<KestrionProviderContext> provider_context = *wrapped->provider_context;
    // The software provider gets its own reference back, not the wrapper, so the size passed on is
    // that of one pointer and not reference_size.
    auto native = on_provider<OSSL_FUNC_keymgmt_load_fn>(
        algorithm, "keymgmt_load", OSSL_FUNC_KEYMGMT_LOAD, *provider_context,
        [&](OSSL_FUNC_keymgmt_load_fn* fn) { return fn(wrapped->reference, sizeof(void*)); });
    if (!native) return std::unexpected(std::move(native.error()));
    auto handle = wrap_key_data(std::move(provider_context), *native, algorithm);
    if (!handle) return std::unexpected(std::move(handle.error()));
    return std::optional<Handle>(*handle);
}

// Needs no algorithm, only the handle. A call on another thread that has already looked the object
// up still holds its shared_ptr, so the object lasts until that call ends.
Result<void> keymgmt_free(Handle handle) {
    return common::free_handle(handle);
}

// Failure has two levels here, as in the other functions that return Result<int>: an error means
// the native function could not be reached, while a 0 from the native function comes back as an
// ordinary value that the caller must test.
Result<int> keymgmt_get_params(Algorithm algorithm, Handle key, OSSL_PARAM params[]) {
    return on_key<OSSL_FUNC_keymgmt_get_params_fn>(
        algorithm, "keymgmt_get_params", OSSL_FUNC_KEYMGMT_GET_PARAMS, key,
        [&](OSSL_FUNC_keymgmt_get_params_fn* fn, void* native) { return fn(native, params); });
}

Result<int> keymgmt_set_params(Algorithm algorithm, Handle key, const OSSL_PARAM params[]) {
    return on_key<OSSL_FUNC_keymgmt_set_params_fn>(
        algorithm, "keymgmt_set_params", OSSL_FUNC_KEYMGMT_SET_PARAMS, key,
        [&](OSSL_FUNC_keymgmt_set_params_fn* fn, void* native) { return fn(native, params); });
}

// Asks about the algorithm, so it takes a provider context and no key. The table is passed on as
// the pointer the software provider returned, without a copy, so the caller must not change or
// free it.
Result<const OSSL_PARAM*> keymgmt_gettable_params(Algorithm algorithm,
                                                  Handle provider_context_handle) {
    auto provider_context = lookup<KestrionProviderContext>(provider_context_handle);
    if (!provider_context) return std::unexpected(std::move(provider_context.error()));
    const auto& pc = **provider_context;
    return on_provider<OSSL_FUNC_keymgmt_gettable_params_fn>(
        algorithm, "keymgmt_gettable_params", OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, pc,
        [&](OSSL_FUNC_keymgmt_gettable_params_fn* fn) { return fn(pc.delegate_ptr()); });
}

Result<const OSSL_PARAM*> keymgmt_settable_params(Algorithm algorithm,
                                                  Handle provider_context_handle) {
    auto provider_context = lookup<KestrionProviderContext>(provider_context_handle);
    if (!provider_context) return std::unexpected(std::move(provider_context.error()));
    const auto& pc = **provider_context;
    return on_provider<OSSL_FUNC_keymgmt_settable_params_fn>(
        algorithm, "keymgmt_settable_params", OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, pc,
        [&](OSSL_FUNC_keymgmt_settable_params_fn* fn) { return fn(pc.delegate_ptr()); });
}

// The answer describes the native object alone; an HSM key attached to the key data is not
// consulted here.
Result<int> keymgmt_has(Algorithm algorithm, Handle key, int selection) {
    return on_key<OSSL_FUNC_keymgmt_has_fn>(
        algorithm, "keymgmt_has", OSSL_FUNC_KEYMGMT_HAS, key,
        [&](OSSL_FUNC_keymgmt_has_fn* fn, void* native) { return fn(native, selection); });
}

Result<int> keymgmt_validate(Algorithm algorithm, Handle key, int selection, int check_type) {
    return on_key<OSSL_FUNC_keymgmt_validate_fn>(
        algorithm, "keymgmt_validate", OSSL_FUNC_KEYMGMT_VALIDATE, key,
        [&](OSSL_FUNC_keymgmt_validate_fn* fn, void* native) {
            return fn(native, selection, check_type);
        });
}

Result<int> keymgmt_match(Algorithm algorithm, Handle key1, Handle key2, int selection) {
    auto first = lookup<KeymgmtKeyDataInner>(key1);
    if (!first) return std::unexpected(std::move(first.error()));
    auto second = lookup<KeymgmtKeyDataInner>(key2);
    if (!second) return std::unexpected(std::move(second.error()));
    auto provider_context = owner_of(**first);
    if (!provider_context) return std::unexpected(std::move(provider_context.error()));
    return call_delegation_function_typed<OSSL_FUNC_keymgmt_match_fn>(
        algorithm, "keymgmt_match", OSSL_FUNC_KEYMGMT_MATCH, **provider_context,
        [&](OSSL_FUNC_keymgmt_match_fn* fn) {
            // The same key may be given twice. Locking one mutex twice in the scoped_lock below
            // would be undefined for an ordinary mutex, so this case takes the lock once. The test
            // compares the objects, not the handles.
            if (first->get() == second->get()) {
                std::lock_guard lock((*first)->native_mutex());
                return fn((*first)->native(), (*first)->native(), selection);
            }
            // Both locks at once: match(a, b) and match(b, a) on two threads must not each hold
            // one and wait for the other.
            std::scoped_lock locks((*first)->native_mutex(), (*second)->native_mutex());
            return fn((*first)->native(), (*second)->native(), selection);
        });
}

Result<int> keymgmt_import(Algorithm algorithm, Handle key, int selection,
                           const OSSL_PARAM params[]) {
    // 0 is OpenSSL's failure status, so a refusal needs no optional here. In standalone mode with
    // software keys disabled, the key is not even looked up and stays as it was.
    if (!ephemeral_allowed("import", algorithm)) return 0;
    return on_key<OSSL_FUNC_keymgmt_import_fn>(algorithm, "keymgmt_import",
                                               OSSL_FUNC_KEYMGMT_IMPORT, key,
                                               [&](OSSL_FUNC_keymgmt_import_fn* fn, void* native) {
                                                   return fn(native, selection, params);
                                               });
}

// Works on a key object the caller already holds, with the algorithm stored in it, so no handle or
// algorithm is passed. It does not ask ephemeral_allowed, which leaves that decision to the
// caller. It takes the key's lock itself, so the caller must not hold it.
Result<int> native_import(const KeymgmtKeyDataInner& key, int selection,
                          const OSSL_PARAM params[]) {
    auto provider_context = owner_of(key);
    if (!provider_context) return std::unexpected(std::move(provider_context.error()));
    return call_delegation_function_typed<OSSL_FUNC_keymgmt_import_fn>(
        Algorithm(key.algorithm()), "keymgmt_import", OSSL_FUNC_KEYMGMT_IMPORT, **provider_context,
        [&](OSSL_FUNC_keymgmt_import_fn* fn) {
            std::lock_guard lock(key.native_mutex());
            return fn(key.native(), selection, params);
        });
}

// The callback receives the exported values during the native call, with the key still locked. It
// must not wait for another thread that needs this key.
Result<int> keymgmt_export(Algorithm algorithm, Handle key, int selection, OSSL_CALLBACK* callback,
                           void* callback_argument) {
    return on_key<OSSL_FUNC_keymgmt_export_fn>(
        algorithm, "keymgmt_export", OSSL_FUNC_KEYMGMT_EXPORT, key,
        [&](OSSL_FUNC_keymgmt_export_fn* fn, void* native) {
            return fn(native, selection, callback, callback_argument);
        });
}

// OpenSSL passes neither a key nor a provider context with this question, only the selection bits,
// so the process's own context is used and the library must be initialized first.
Result<const OSSL_PARAM*> keymgmt_import_types(Algorithm algorithm, int selection) {
    auto provider_context = process_provider_context();
    if (!provider_context) return std::unexpected(std::move(provider_context.error()));
    return on_provider<OSSL_FUNC_keymgmt_import_types_fn>(
        algorithm, "keymgmt_import_types", OSSL_FUNC_KEYMGMT_IMPORT_TYPES, **provider_context,
        [&](OSSL_FUNC_keymgmt_import_types_fn* fn) { return fn(selection); });
}

Result<const OSSL_PARAM*> keymgmt_export_types(Algorithm algorithm, int selection) {
    auto provider_context = process_provider_context();
    if (!provider_context) return std::unexpected(std::move(provider_context.error()));
    return on_provider<OSSL_FUNC_keymgmt_export_types_fn>(
        algorithm, "keymgmt_export_types", OSSL_FUNC_KEYMGMT_EXPORT_TYPES, **provider_context,
        [&](OSSL_FUNC_keymgmt_export_types_fn* fn) { return fn(selection); });
}

// Gives the name under which a key's operation is fetched when it differs from the key type: for
// an EC key and signing, OpenSSL's own provider answers "ECDSA". The string is handed on without a
// copy.
Result<const char*> keymgmt_query_operation_name(Algorithm algorithm, int operation_id) {
    auto provider_context = process_provider_context();
    if (!provider_context) return std::unexpected(std::move(provider_context.error()));
    return on_provider<OSSL_FUNC_keymgmt_query_operation_name_fn>(
        algorithm, "keymgmt_query_operation_name", OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME,
        **provider_context,
        [&](OSSL_FUNC_keymgmt_query_operation_name_fn* fn) { return fn(operation_id); });
}

Result<Handle> keymgmt_dup(Algorithm algorithm, Handle key, int selection) {
    auto data = lookup<KeymgmtKeyDataInner>(key);
    if (!data) return std::unexpected(std::move(data.error()));
    auto owner = owner_of(**data);
    if (!owner) return std::unexpected(std::move(owner.error()));
    // The original's lock covers the native copy only. The HSM key, refusal, size and decision are
    // not part of the native object, so they have to be carried over separately below.
    auto native = on_key<OSSL_FUNC_keymgmt_dup_fn>(
        algorithm, "keymgmt_dup", OSSL_FUNC_KEYMGMT_DUP, key,
        [&](OSSL_FUNC_keymgmt_dup_fn* fn, void* native_key) { return fn(native_key, selection); });
    if (!native) return std::unexpected(std::move(native.error()));
    auto handle = wrap_key_data(std::move(*owner), *native, algorithm);
    if (!handle) return handle;
    auto copy = lookup<KeymgmtKeyDataInner>(*handle);
    if (!copy) return std::unexpected(std::move(copy.error()));
    // The original's decision is the starting value for the copy; it is kept as it is when the
    // private key is selected.
    auto decision = (*data)->maybe_should_delegate();
    // OpenSSL's private key bit is 0x01 and its public key bit 0x02. Copying a key pair (0x03)
    // gives 0x03 & 0x01 = 1 and takes this branch; copying the public key alone gives 0x02 & 0x01
    // = 0 and takes the other, which leaves the HSM key behind.
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
        // A copy of a bound key is the same HSM key: it must sign on the HSM as the original
        // does, or be refused for the same reason.
        if (auto hsm_key = (*data)->get_hsm_key()) (*copy)->set_hsm_key(std::move(hsm_key));
        // Each value is set only if the original has it, so a copy of a plain software key gains
        // no HSM state.
        if (auto refused = (*data)->refusal()) (*copy)->set_refusal(std::move(*refused));
        if (auto bits = (*data)->get_key_size_bits()) (*copy)->set_key_size_bits(*bits);
    } else if (decision) {
        // Parameters or the public key only: a software key, whatever the original was.
        decision = true;
    }
    // The decision is set last, after the HSM key and refusal it goes with, and before the handle
    // is returned, so no caller receives a half-prepared copy.
    if (auto decided = (*copy)->set_maybe_should_delegate(decision); !decided) {
        return std::unexpected(DelegationError::object_manager(decided.error()));
    }
    return handle;
}

}  // namespace kestrion_openssl_provider::context::delegation::operations::bound_keymgmt
