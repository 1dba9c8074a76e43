// The common core of every function forwarded to the software provider: resolve the handles,
// check that the objects belong to one provider instance, lock the native context, announce, look
// the function up in the provider context's table, call it with OpenSSL's arguments, report, and
// wrap a new native context for the object manager. The family modules instantiate
// `ContextForwarder` once per context type instead of repeating these steps per function.
#pragma once

#include <openssl/core.h>

#include <kestrion_sdk_common/logging.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "kestrion_openssl_provider/facade.hpp"
#include "kestrion_openssl_provider/object_manager.hpp"

namespace kestrion_openssl_provider::context::delegation::operations::common {

using algorithms::Algorithm;
using default_provider::DefaultProvider;
using error::DelegationError;
using error::ObjectManagerError;
using object_manager::Handle;
using object_manager::KestrionProviderContext;
using ProviderContextPtr = std::shared_ptr<KestrionProviderContext>;

template <typename T>
using Result = std::expected<T, DelegationError>;

// OpenSSL carries a handle where it would carry a pointer to a provider-side object.
inline Handle handle_of(const void* pointer) noexcept {
    return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(pointer));
}
inline void* pointer_of(Handle handle) noexcept {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle));
}

namespace detail {
inline constexpr std::string_view log_target =
    "kestrion_openssl_provider::context::delegation::operations::common";

template <typename R>
void report(std::string_view function_name, Algorithm algorithm, const R& result) {
    if constexpr (std::is_pointer_v<R>) {
        KLOG_TRACE("Found {} function for {} in library. Function returned result: {}",
                   function_name, algorithm.as_str(), fmt::ptr(result));
    } else {
        KLOG_TRACE("Found {} function for {} in library. Function returned result: {}",
                   function_name, algorithm.as_str(), result);
    }
}
}  // namespace detail

// `Fn` is the software provider's function type; `call` receives the typed function pointer and
// makes the call with the native pointers in place of the handles.
template <typename Fn, typename Call>
auto call_delegation_function_typed(Algorithm algorithm, std::string_view function_name,
                                    int function_id, const DefaultProvider& provider, Call&& call)
    -> Result<std::invoke_result_t<Call, Fn*>> {
    using detail::log_target;
    KLOG_TRACE("Attempting to delegate {} with id: {} for {} in library", function_name,
               function_id, algorithm.as_str());
    auto* function = provider.find_algorithm_function(algorithm, function_id);
    if (function == nullptr) {
        return std::unexpected(DelegationError::function_not_found(
            fmt::format("{} with id {} for {}", function_name, function_id, algorithm.as_str())));
    }
    auto* typed = reinterpret_cast<Fn*>(function);
    using R = std::invoke_result_t<Call, Fn*>;
    if constexpr (std::is_void_v<R>) {
        call(typed);
        KLOG_TRACE("Found {} function for {} in library. Function returned result: ()",
                   function_name, algorithm.as_str());
        return {};
    } else {
        R result = call(typed);
        detail::report(function_name, algorithm, result);
        return result;
    }
}

template <typename Fn, typename Call>
auto call_delegation_function_typed(Algorithm algorithm, std::string_view function_name,
                                    int function_id,
                                    const KestrionProviderContext& provider_context, Call&& call)
    -> Result<std::invoke_result_t<Call, Fn*>> {
    return call_delegation_function_typed<Fn>(algorithm, function_name, function_id,
                                              provider_context.default_provider(),
                                              std::forward<Call>(call));
}

// Steps 1 and 2: the object registered under `handle`, of the kind `T` is registered as.
template <typename T>
Result<std::shared_ptr<T>> resolve(Handle handle) {
    auto manager = facade::OpensslFacade::object_manager();
    if (!manager) {
        return std::unexpected(DelegationError::object_manager(
            ObjectManagerError::facade_get_object(manager.error())));
    }
    auto found = (*manager)->template get<T>(handle);
    if (!found) return std::unexpected(DelegationError::object_manager(found.error()));
    return std::move(*found);
}

// Step 3: the provider context an object was created under, while it still exists.
inline Result<ProviderContextPtr> upgrade(const std::weak_ptr<KestrionProviderContext>& owner) {
    auto provider_context = owner.lock();
    if (!provider_context) {
        return std::unexpected(
            DelegationError::object_manager(ObjectManagerError::provider_context_dropped()));
    }
    return provider_context;
}

// Step 4: identity, not equality: two instances built from one catalogue still differ.
inline Result<void> same_provider(const KestrionProviderContext* a,
                                  const KestrionProviderContext* b) {
    if (a != b) return std::unexpected(DelegationError::provider_context_mismatch());
    return {};
}

// Step 10: a null native context is the family's error; otherwise it is registered (or released
// at once when registration fails).
template <typename Data>
Result<Handle> wrap_new_context(ProviderContextPtr provider_context, void* native,
                                Algorithm algorithm) {
    if (native == nullptr) {
        return std::unexpected(DelegationError::native_context(
            std::string(Data::row.native_error_variant), Data::row.native_error_text,
            "Failed to initialize context: " + error::openssl_error_stack()));
    }
    auto handle =
        Data::new_and_add_to_object_manager(std::move(provider_context), native, algorithm);
    if (!handle) return std::unexpected(DelegationError::object_manager(handle.error()));
    return *handle;
}

// A provider-level call: the software provider's own provider context in OpenSSL's first place.
template <typename Fn, typename... Args>
auto call_on_provider(Algorithm algorithm, std::string_view name, int id, Handle provider_handle,
                      Args... args) -> Result<std::invoke_result_t<Fn*, void*, Args...>> {
    auto provider_context = resolve<KestrionProviderContext>(provider_handle);
    if (!provider_context) return std::unexpected(std::move(provider_context.error()));
    const auto& pc = **provider_context;
    return call_delegation_function_typed<Fn>(
        algorithm, name, id, pc, [&](Fn* fn) { return fn(pc.delegate_ptr(), args...); });
}

// A query OpenSSL makes with neither a provider context nor an object: served by the process's
// query instance of the software provider, built on first use and kept (its answers are static
// data of the software provider, valid while it stays loaded).
template <typename Fn, typename... Args>
auto call_without_context(Algorithm algorithm, std::string_view name, int id, Args... args)
    -> Result<std::invoke_result_t<Fn*, Args...>> {
    auto provider = DefaultProvider::query_instance();
    if (!provider) return std::unexpected(std::move(provider.error()));
    return call_delegation_function_typed<Fn>(algorithm, name, id, **provider,
                                              [&](Fn* fn) { return fn(args...); });
}

// Where a descriptor query resolves its two handles in different orders per family, the first
// unregistered handle decides the error.
enum class ResolveOrder { ContextFirst, ProviderFirst };

// Whether a call that binds a key checks that key and context share one provider instance.
enum class KeyCheck { SameProvider, None };

// The forwarding steps on one context type `Data` (an operation context, a key generation
// context or a key data object): it has `owner()`, `mutex()`, `native()`, a `row` with its
// native-context error, and `new_and_add_to_object_manager`.
template <typename Data>
struct ContextForwarder {
    // newctx and the like: the software provider's own provider context first, then `args`.
    template <typename Fn, typename... Args>
    static Result<Handle> create(Algorithm algorithm, std::string_view name, int id,
                                 Handle provider_handle, Args... args) {
        auto provider_context = resolve<KestrionProviderContext>(provider_handle);
        if (!provider_context) return std::unexpected(std::move(provider_context.error()));
        const auto& pc = **provider_context;
        auto native = call_delegation_function_typed<Fn>(algorithm, name, id, pc, [&](Fn* fn) {
            return static_cast<void*>(fn(pc.delegate_ptr(), args...));
        });
        if (!native) return std::unexpected(std::move(native.error()));
        return wrap_new_context<Data>(std::move(*provider_context), *native, algorithm);
    }

    // A call on the context: the native context in the place of the handle, the rest unchanged,
    // under the context's lock.
    template <typename Fn, typename... Args>
    static auto call(Algorithm algorithm, std::string_view name, int id, Handle handle,
                     Args... args) -> Result<std::invoke_result_t<Fn*, void*, Args...>> {
        auto data = resolve<Data>(handle);
        if (!data) return std::unexpected(std::move(data.error()));
        auto provider_context = upgrade((*data)->owner());
        if (!provider_context) return std::unexpected(std::move(provider_context.error()));
        std::lock_guard lock((*data)->mutex());
        return call_delegation_function_typed<Fn>(
            algorithm, name, id, **provider_context,
            [&](Fn* fn) { return fn((*data)->native(), args...); });
    }

    // The same without the context's lock, for calls whose callee takes a lock of its own that a
    // caller may hold across several calls (a random generator's lock and seed functions).
    template <typename Fn, typename... Args>
    static auto call_unlocked(Algorithm algorithm, std::string_view name, int id, Handle handle,
                              Args... args) -> Result<std::invoke_result_t<Fn*, void*, Args...>> {
        auto data = resolve<Data>(handle);
        if (!data) return std::unexpected(std::move(data.error()));
        auto provider_context = upgrade((*data)->owner());
        if (!provider_context) return std::unexpected(std::move(provider_context.error()));
        return call_delegation_function_typed<Fn>(
            algorithm, name, id, **provider_context,
            [&](Fn* fn) { return fn((*data)->native(), args...); });
    }

    // dupctx, gen, dup: a new native object made from the locked source, registered as `Result`
    // under the source's provider context before the source is unlocked.
    template <typename Fn, typename NewData = Data, typename... Args>
    static Result<Handle> derive(Algorithm algorithm, std::string_view name, int id, Handle handle,
                                 Args... args) {
        auto data = resolve<Data>(handle);
        if (!data) return std::unexpected(std::move(data.error()));
        auto provider_context = upgrade((*data)->owner());
        if (!provider_context) return std::unexpected(std::move(provider_context.error()));
        std::lock_guard lock((*data)->mutex());
        auto native = call_delegation_function_typed<Fn>(
            algorithm, name, id, **provider_context,
            [&](Fn* fn) { return static_cast<void*>(fn((*data)->native(), args...)); });
        if (!native) return std::unexpected(std::move(native.error()));
        return wrap_new_context<NewData>(std::move(*provider_context), *native, algorithm);
    }

    // settable/gettable lists of a context: (native context, software provider context), only
    // when the context belongs to the provider context OpenSSL names.
    template <typename Fn>
    static Result<const OSSL_PARAM*> descriptors(Algorithm algorithm, std::string_view name, int id,
                                                 Handle handle, Handle provider_handle,
                                                 ResolveOrder order) {
        if (handle == 0) {
            // OpenSSL asks the algorithm rather than a context (EVP_KDF_settable_ctx_params,
            // which `openssl kdf` and `openssl mac` build their parameters from): the software
            // provider's functions take no context for that question either.
            auto named = resolve<KestrionProviderContext>(provider_handle);
            if (!named) return std::unexpected(std::move(named.error()));
            const auto& pc = **named;
            return call_delegation_function_typed<Fn>(
                algorithm, name, id, pc, [&](Fn* fn) { return fn(nullptr, pc.delegate_ptr()); });
        }
        Result<std::shared_ptr<Data>> data =
            std::unexpected(DelegationError::provider_context_mismatch());
        Result<ProviderContextPtr> named =
            std::unexpected(DelegationError::provider_context_mismatch());
        if (order == ResolveOrder::ContextFirst) {
            data = resolve<Data>(handle);
            if (!data) return std::unexpected(std::move(data.error()));
            named = resolve<KestrionProviderContext>(provider_handle);
            if (!named) return std::unexpected(std::move(named.error()));
        } else {
            named = resolve<KestrionProviderContext>(provider_handle);
            if (!named) return std::unexpected(std::move(named.error()));
            data = resolve<Data>(handle);
            if (!data) return std::unexpected(std::move(data.error()));
        }
        {
            auto owner = upgrade((*data)->owner());
            if (!owner) return std::unexpected(std::move(owner.error()));
            if (auto same = same_provider(owner->get(), named->get()); !same) {
                return std::unexpected(std::move(same.error()));
            }
        }
        const auto& pc = **named;
        std::lock_guard lock((*data)->mutex());
        return call_delegation_function_typed<Fn>(algorithm, name, id, pc, [&](Fn* fn) {
            return fn((*data)->native(), pc.delegate_ptr());
        });
    }

    // init, set_peer, gen_set_template: the context's native object and a key's native key data
    // (locked after the context), then `args`.
    template <typename Key, typename Fn, typename... Args>
    static auto call_with_key(Algorithm algorithm, std::string_view name, int id, Handle handle,
                              Handle key_handle, KeyCheck check, Args... args)
        -> Result<std::invoke_result_t<Fn*, void*, void*, Args...>> {
        auto data = resolve<Data>(handle);
        if (!data) return std::unexpected(std::move(data.error()));
        auto provider_context = upgrade((*data)->owner());
        if (!provider_context) return std::unexpected(std::move(provider_context.error()));
        auto key = resolve<Key>(key_handle);
        if (!key) return std::unexpected(std::move(key.error()));
        if (check == KeyCheck::SameProvider) {
            auto key_owner = upgrade((*key)->owner());
            if (!key_owner) return std::unexpected(std::move(key_owner.error()));
            if (auto same = same_provider(key_owner->get(), provider_context->get()); !same) {
                return std::unexpected(std::move(same.error()));
            }
        }
        std::lock_guard lock((*data)->mutex());
        std::lock_guard key_lock((*key)->mutex());
        return call_delegation_function_typed<Fn>(
            algorithm, name, id, **provider_context,
            [&](Fn* fn) { return fn((*data)->native(), (*key)->native(), args...); });
    }
};

// The free of every family: removes the handle; the context object's own clean-up releases the
// native context once nobody uses it any more.
std::expected<void, DelegationError> free_handle(Handle handle);

}  // namespace kestrion_openssl_provider::context::delegation::operations::common
