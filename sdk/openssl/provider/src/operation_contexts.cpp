/*
 * Ties native contexts of the default provider to the object manager's handles. Creation checks
 * the algorithm's category against the family's row, wraps the native pointer in a shared data
 * object and registers it; release looks the family's free function up again through the provider
 * context. The row supplies what differs between families: category, free function id and log
 * texts.
 */
#include "kestrion_openssl_provider/operation_contexts.hpp"

#include <kestrion_sdk_common/logging.hpp>

#include "kestrion_openssl_provider/facade.hpp"

namespace kestrion_openssl_provider::context::operation_contexts {
namespace {
constexpr std::string_view log_target = "kestrion_openssl_provider::context::operation_contexts";
}

void release_native_context(const FamilyRow& row,
                            const std::weak_ptr<KestrionProviderContext>& owner,
                            Algorithm algorithm, std::mutex& mutex, void* native) noexcept {
    try {
        // The lock yields a strong reference that keeps the provider context alive until the free
        // function has returned. If it is already gone, there is nothing to look the function up
        // in, so only a log line is written.
        const auto provider_context = owner.lock();
        if (!provider_context) {
            // The format comes from the row at run time, so it is not checked at compile time; it
            // has to suit a single argument, the algorithm name.
            KLOG_DEBUG(fmt::runtime(row.dropped_format), algorithm.as_str());
            return;
        }
        auto* function = provider_context->default_provider().find_algorithm_function(
            algorithm, row.free_function_id);
        if (function == nullptr) {
            if (row.missing_is_warning) {
                KLOG_WARN(fmt::runtime(row.missing_format), algorithm.as_str());
            } else {
                KLOG_ERROR(fmt::runtime(row.missing_format), algorithm.as_str());
            }
            return;
        }
        // Taken only around the free call, so the lookup and the logging above run without it.
        std::lock_guard lock(mutex);
        // Every free function of these families takes the native context alone.
        reinterpret_cast<void (*)(void*)>(function)(native);
    } catch (...) {
        // A clean-up runs from destructors: nothing may escape.
    }
}

std::expected<void, ObjectManagerError> check_category(const FamilyRow& row, Algorithm algorithm) {
    if (algorithm.category == row.category) return {};
    // The expected category goes first, the one received second.
    return std::unexpected(ObjectManagerError::invalid_algorithm_type(
        delegation::algorithms::category_name(row.category),
        delegation::algorithms::category_name(algorithm.category)));
}

std::expected<Handle, ObjectManagerError> register_object(object_manager::Object object) {
    auto manager = facade::OpensslFacade::object_manager();
    if (!manager) {
        object.data.reset();  // frees the native context through the still-living provider context
        return std::unexpected(ObjectManagerError::facade_get_object(manager.error()));
    }
    return (*manager)->add(std::move(object));
}

template <ObjectKind K>
std::expected<Handle, ObjectManagerError> OperationContextData<K>::new_and_add_to_object_manager(
    std::shared_ptr<KestrionProviderContext> provider_context, void* native, Algorithm algorithm) {
    // On a mismatch no data object exists yet, so the native context has not been taken over and
    // stays with the caller.
    if (auto checked = check_category(row, algorithm); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto data = std::make_shared<OperationContextData<K>>(provider_context, native, algorithm);
    // Gives up this function's own reference before registering; if registration fails, the native
    // context can be freed only while another owner keeps the provider context alive.
    provider_context.reset();
    return register_object(object_manager::Object::of(std::move(data), algorithm.as_str()));
}

// The member template is defined in this source file, so a further kind needs its own line here to
// link from elsewhere.
template class OperationContextData<ObjectKind::CipherContext>;
template class OperationContextData<ObjectKind::AsymCipherContext>;
template class OperationContextData<ObjectKind::MacContext>;
template class OperationContextData<ObjectKind::DigestContext>;
template class OperationContextData<ObjectKind::Tls13KdfContext>;
template class OperationContextData<ObjectKind::KeyexchContext>;
template class OperationContextData<ObjectKind::RandContext>;
template class OperationContextData<ObjectKind::KemContext>;
template class OperationContextData<ObjectKind::StoreContext>;
template class OperationContextData<ObjectKind::DecoderContext>;

}  // namespace kestrion_openssl_provider::context::operation_contexts
