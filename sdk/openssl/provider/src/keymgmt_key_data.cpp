/*
 * Keeps the provider's own records of native software-provider objects, keys and generation
 * contexts, and frees each native object when its record dies. Creation runs through register_new,
 * which wraps the native pointer in a shared record and adds it to the object manager, whose
 * handle is returned. Records refer to the provider context only weakly, so clean-up and callers
 * must first lock it and cope with its being gone. Key records also carry changeable state, such
 * as the HSM key and the delegation decision, which is read and written under mutexes.
 */
#include "kestrion_openssl_provider/keymgmt_key_data.hpp"

#include "kestrion_openssl_provider/keymgmt_binding.hpp"

#include <openssl/core_dispatch.h>
#include <kestrion_sdk_common/logging.hpp>

#include "kestrion_openssl_provider/facade.hpp"

namespace kestrion_openssl_provider::facade::objects {
namespace {
using context::delegation::algorithms::Category;
using context::delegation::algorithms::category_name;

std::string_view bool_text(bool value) {
    return value ? "true" : "false";
}

// Frees a native object through the software provider's function `function_id`, if the provider
// context still lives; logs instead of throwing (runs from destructors).
void release_native(const std::weak_ptr<KestrionProviderContext>& owner, KeymgmtAlgorithm algorithm,
                    int function_id, std::mutex& mutex, void* native,
                    std::string_view dropped_format, std::string_view missing_format,
                    std::string_view log_target) noexcept {
    try {
        // The strong reference is held to the end of the block, so the provider context cannot go
        // away between the lookup and the call.
        const auto provider_context = owner.lock();
        if (!provider_context) {
            KLOG_DEBUG(fmt::runtime(dropped_format), keymgmt_names(algorithm));
            return;
        }
        // The caller's function id picks the routine, which lets one helper serve both key data
        // and generation contexts.
        auto* function = provider_context->default_provider().find_algorithm_function(
            Algorithm(algorithm), function_id);
        if (function == nullptr) {
            KLOG_ERROR(fmt::runtime(missing_format), keymgmt_names(algorithm));
            return;
        }
        // Checked only after the lookup, so a missing free function is logged even when there is
        // nothing to free.
        if (native == nullptr) return;
        std::lock_guard lock(mutex);
        // Both callers pass ids whose functions take one void* and return nothing, which is what
        // makes this cast valid. Another id would need the same signature.
        reinterpret_cast<void (*)(void*)>(function)(native);
    } catch (...) {
    }
}

// The record owns `native` from its construction on. The category check comes before that, so a
// refusal there leaves `native` with the caller.
template <typename T>
std::expected<Handle, ObjectManagerError> register_new(
    std::shared_ptr<KestrionProviderContext> provider_context, void* native, Algorithm algorithm) {
    if (algorithm.category != Category::Keymgmt) {
        return std::unexpected(ObjectManagerError::invalid_algorithm_type(
            category_name(Category::Keymgmt), category_name(algorithm.category)));
    }
    // `variant` can be read as a KeymgmtAlgorithm only because the check above established the
    // category.
    auto data = std::make_shared<T>(provider_context, native,
                                    static_cast<KeymgmtAlgorithm>(algorithm.variant));
    // From here the record's weak reference relies on another owner keeping the provider context
    // alive; if none does, the record's clean-up finds it gone and skips the native free.
    provider_context.reset();
    auto manager = OpensslFacade::object_manager();
    if (!manager) {
        data.reset();  // its clean-up frees the native object
        return std::unexpected(ObjectManagerError::facade_get_object(manager.error()));
    }
    return (*manager)->add(object_manager::Object::of(std::move(data), algorithm.as_str()));
}

std::expected<std::shared_ptr<KestrionProviderContext>, ObjectManagerError> upgrade(
    const std::weak_ptr<KestrionProviderContext>& owner) {
    auto provider_context = owner.lock();
    if (!provider_context) return std::unexpected(ObjectManagerError::provider_context_dropped());
    return provider_context;
}
}  // namespace

std::string_view keymgmt_names(KeymgmtAlgorithm algorithm) noexcept {
    return Algorithm(algorithm).as_str();
}

// The destructor body runs before the members are destroyed, so native_mutex_ and the weak
// reference are still usable here.
KeymgmtKeyDataInner::~KeymgmtKeyDataInner() {
    constexpr std::string_view log_target =
        "kestrion_openssl_provider::facade::objects::keymgmt_key_data";
    release_native(provider_context_, algorithm_, OSSL_FUNC_KEYMGMT_FREE, native_mutex_, native_,
                   "Provider context already dropped during {} Keymgmt key data cleanup",
                   "Keymgmt free function not found for algorithm {} during cleanup", log_target);
}

std::expected<Handle, ObjectManagerError> KeymgmtKeyDataInner::new_and_add_to_object_manager(
    std::shared_ptr<KestrionProviderContext> provider_context, void* native, Algorithm algorithm) {
    return register_new<KeymgmtKeyDataInner>(std::move(provider_context), native, algorithm);
}

// `previous` is declared before the lock and so destroyed after it: the replaced key reference is
// let go once the mutex is free, and its clean-up cannot hold up or re-enter this lock.
void KeymgmtKeyDataInner::set_hsm_key(kestrion_core::objects::KeyRef key) {
    kestrion_core::objects::KeyRef previous;
    std::lock_guard lock(hsm_key_mutex_);
    previous = std::exchange(hsm_key_, std::move(key));
}

// Returns a copy made under the lock, so a later set_hsm_key does not change what the caller
// holds.
kestrion_core::objects::KeyRef KeymgmtKeyDataInner::get_hsm_key() const {
    std::lock_guard lock(hsm_key_mutex_);
    return hsm_key_;
}

std::optional<std::uint32_t> KeymgmtKeyDataInner::get_key_size_bits() const {
    std::lock_guard lock(key_size_mutex_);
    return key_size_bits_;
}

void KeymgmtKeyDataInner::set_key_size_bits(std::uint32_t bits) {
    std::lock_guard lock(key_size_mutex_);
    key_size_bits_ = bits;
}

// The decision can be made once. While it is unset any value is accepted, and an empty one leaves
// it unset. After true, a second true succeeds, but false fails with "Cannot change
// maybe_should_delegate from true to false", and an empty value fails as an attempt to clear it.
std::expected<void, ObjectManagerError> KeymgmtKeyDataInner::set_maybe_should_delegate(
    std::optional<bool> value) {
    std::lock_guard lock(delegate_mutex_);
    if (!maybe_should_delegate_) {
        maybe_should_delegate_ = value;
        return {};
    }
    if (!value) {
        return std::unexpected(ObjectManagerError::internal_error(
            fmt::format("Cannot clear maybe_should_delegate (currently {})",
                        bool_text(*maybe_should_delegate_))));
    }
    if (*value != *maybe_should_delegate_) {
        return std::unexpected(ObjectManagerError::internal_error(
            fmt::format("Cannot change maybe_should_delegate from {} to {}",
                        bool_text(*maybe_should_delegate_), bool_text(*value))));
    }
    return {};
}

// Three answers are possible: true, false, or empty while nothing has been decided. Callers must
// not read empty as false.
std::optional<bool> KeymgmtKeyDataInner::maybe_should_delegate() const {
    std::lock_guard lock(delegate_mutex_);
    return maybe_should_delegate_;
}

// Shares delegate_mutex_ with the decision and the pending binding, but each call locks
// separately. Reading two of them in turn gives no joint snapshot.
void KeymgmtKeyDataInner::set_refusal(std::string reason) {
    std::lock_guard lock(delegate_mutex_);
    refusal_ = std::move(reason);
}

void KeymgmtKeyDataInner::clear_refusal() {
    std::lock_guard lock(delegate_mutex_);
    refusal_.reset();
}

// A null pointer clears the pending binding.
void KeymgmtKeyDataInner::set_pending_binding(
    std::shared_ptr<key_management::PendingBinding> pending) {
    std::lock_guard lock(delegate_mutex_);
    pending_binding_ = std::move(pending);
}

// The returned shared pointer keeps the binding alive even if it is replaced or cleared meanwhile.
std::shared_ptr<key_management::PendingBinding> KeymgmtKeyDataInner::pending_binding() const {
    std::lock_guard lock(delegate_mutex_);
    return pending_binding_;
}

std::optional<std::string> KeymgmtKeyDataInner::refusal() const {
    std::lock_guard lock(delegate_mutex_);
    return refusal_;
}

// Success gives a strong reference, which keeps the provider context alive for as long as the
// caller holds it.
std::expected<std::shared_ptr<KestrionProviderContext>, ObjectManagerError>
KeymgmtKeyDataInner::get_kestrion_provider_context() const {
    return upgrade(provider_context_);
}

// Differs from the key data destructor in the function id: a native generation context has to go
// to the software provider's gen cleanup, not its key free.
KeymgmtGenContextData::~KeymgmtGenContextData() {
    constexpr std::string_view log_target =
        "kestrion_openssl_provider::facade::objects::keymgmt_gen_context";
    release_native(
        provider_context_, algorithm_, OSSL_FUNC_KEYMGMT_GEN_CLEANUP, native_mutex_, native_,
        "Provider context already dropped during {} Keymgmt gen context cleanup",
        "Keymgmt gen cleanup function not found for algorithm {} during cleanup", log_target);
}

std::expected<Handle, ObjectManagerError> KeymgmtGenContextData::new_and_add_to_object_manager(
    std::shared_ptr<KestrionProviderContext> provider_context, void* native, Algorithm algorithm) {
    return register_new<KeymgmtGenContextData>(std::move(provider_context), native, algorithm);
}

std::expected<std::shared_ptr<KestrionProviderContext>, ObjectManagerError>
KeymgmtGenContextData::get_kestrion_provider_context() const {
    return upgrade(provider_context_);
}

}  // namespace kestrion_openssl_provider::facade::objects
