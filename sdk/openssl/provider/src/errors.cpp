#include "kestrion_openssl_provider/errors.hpp"

#include <fmt/format.h>
#include <openssl/core_dispatch.h>
#include <openssl/err.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "openssl_errors.hpp"

namespace kestrion_openssl_provider::context::error {

ObjectManagerError ObjectManagerError::invalid_handle(std::uint64_t handle) {
    return {Kind::InvalidHandle, "InvalidHandle", fmt::format("Object handle {} not found", handle),
            std::to_string(handle)};
}
ObjectManagerError ObjectManagerError::wrong_object_type(std::uint64_t handle,
                                                         std::string_view expected,
                                                         std::string_view actual) {
    return {Kind::WrongObjectType, "WrongObjectType",
            fmt::format("Object handle {} has wrong type, expected {}, got {}", handle, expected,
                        actual),
            fmt::format("{}, \"{}\", \"{}\"", handle, expected, actual)};
}
ObjectManagerError ObjectManagerError::invalid_algorithm_type(std::string_view expected,
                                                              std::string_view given) {
    return {Kind::InvalidAlgorithmType, "InvalidAlgorithmType",
            fmt::format("Invalid algorithm type: expected {}, got {}", expected, given),
            fmt::format("\"{}\", \"{}\"", expected, given)};
}
ObjectManagerError ObjectManagerError::provider_context_dropped() {
    return {Kind::ProviderContextDropped, "ProviderContextDropped",
            "Provider context reference has been dropped"};
}
ObjectManagerError ObjectManagerError::facade_get_object(const FacadeGetObjectError& e) {
    return {Kind::FacadeGetObject, "FacadeGetObject", e.message(), e.debug()};
}
ObjectManagerError ObjectManagerError::internal_error(std::string_view text) {
    return {Kind::InternalError, "InternalError", fmt::format("Internal error: {}", text),
            fmt::format("\"{}\"", text)};
}
ObjectManagerError ObjectManagerError::invalid_transition(std::string_view from,
                                                          std::string_view to) {
    return {Kind::InvalidTransition, "InvalidTransition",
            fmt::format("Failed to transition state from {} to {}.", from, to),
            fmt::format("{}, {}", from, to)};
}
ObjectManagerError ObjectManagerError::invalid_transition_digest_op(std::string_view from,
                                                                    std::string_view to) {
    return {Kind::InvalidTransitionDigestOp, "InvalidTransitionDigestOp",
            fmt::format("Failed to transition of digest op state from {} to {}.", from, to),
            fmt::format("{}, {}", from, to)};
}

DelegationError DelegationError::function_not_found(std::string text) {
    return {Kind::FunctionNotFound, "FunctionNotFound",
            "Function not found in default provider: " + text, "\"" + text + "\""};
}
DelegationError DelegationError::operation_failed(std::string text) {
    return {Kind::OperationFailed, "OperationFailed", "Delegation operation failed: " + text,
            "\"" + text + "\""};
}
DelegationError DelegationError::algorithm_not_supported(std::string text) {
    return {Kind::AlgorithmNotSupported, "AlgorithmNotSupported",
            "Algorithm not supported: " + text, "\"" + text + "\""};
}
DelegationError DelegationError::provider_context_mismatch() {
    return {Kind::ProviderContextMismatch, "ProviderContextMismatch",
            "Context and provider context belong to different provider instances"};
}
DelegationError DelegationError::facade_get_object(const FacadeGetObjectError& e) {
    return {Kind::FacadeGetObject, "FacadeGetObject",
            "Failed to get object from facade: " + e.message(), e.debug()};
}
DelegationError DelegationError::object_manager(const ObjectManagerError& e) {
    return {Kind::ObjectManager, "ObjectManager", "Object manager operation failed: " + e.message(),
            e.debug()};
}
DelegationError DelegationError::lib_ctx(std::string inner) {
    return {Kind::OsslLibCtxError, "OsslLibCtxError", "OpenSSL library context error: " + inner,
            "\"" + inner + "\""};
}
DelegationError DelegationError::provider(std::string inner) {
    return {Kind::OsslProviderError, "OsslProviderError", "OpenSSL provider error: " + inner,
            "\"" + inner + "\""};
}
DelegationError DelegationError::algorithm(std::string inner) {
    return {Kind::OsslAlgorithmError, "OsslAlgorithmError", "OpenSSL algorithm error: " + inner,
            "\"" + inner + "\""};
}
DelegationError DelegationError::native_context(std::string family_variant,
                                                std::string_view family_text, std::string inner) {
    return {Kind::OsslNativeContext, std::move(family_variant),
            fmt::format("{}: {}", family_text, inner), "\"" + inner + "\""};
}

std::string openssl_error_stack() {
    std::string out;
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!out.empty()) out += "; ";
        out += buffer;
    }
    return out;
}

}  // namespace kestrion_openssl_provider::context::error

namespace kestrion_openssl_provider::openssl_errors {
namespace {
// The core's error functions: libcrypto's own, the same for every load of the module. Set once
// by the first start, before OpenSSL can call any other function of the module.
struct CoreErrors {
    OSSL_FUNC_core_new_error_fn* new_error = nullptr;
    OSSL_FUNC_core_set_error_debug_fn* set_error_debug = nullptr;
    OSSL_FUNC_core_vset_error_fn* vset_error = nullptr;
};
std::atomic<const CoreErrors*> core_errors{nullptr};

// The provider objects errors may be raised for: the core takes the error library from it. Each
// load (one per library context) brings its own, which OpenSSL frees after that load's teardown
// (a library context freed, say): no error may be raised through a freed one. Errors go through
// the latest load in force; the lock keeps a teardown from ending while one is raised through it.
struct LoadInForce {
    void* provctx;
    const OSSL_CORE_HANDLE* handle;
};
// Never destroyed: a host's exit handlers may still sign (and be refused) after the module's
// static objects have gone.
std::shared_mutex& loads_lock = *new std::shared_mutex;
std::vector<LoadInForce>& loads_in_force = *new std::vector<LoadInForce>;
// The handle of a load under way on this thread, whose own failure is raised through it.
thread_local const OSSL_CORE_HANDLE* loading_handle = nullptr;

__attribute__((format(printf, 4, 5))) void set_error(const CoreErrors& core,
                                                     const OSSL_CORE_HANDLE* handle,
                                                     std::uint32_t reason, const char* format,
                                                     ...) {
    va_list arguments;
    va_start(arguments, format);
    core.vset_error(handle, reason, format, arguments);
    va_end(arguments);
}
}  // namespace

void use_core(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in) noexcept {
    if (handle == nullptr || in == nullptr) return;
    loading_handle = handle;
    if (core_errors.load() != nullptr) return;
    CoreErrors found;
    for (const OSSL_DISPATCH* f = in; f->function_id != 0; ++f) {
        switch (f->function_id) {
            case OSSL_FUNC_CORE_NEW_ERROR:
                found.new_error = OSSL_FUNC_core_new_error(f);
                break;
            case OSSL_FUNC_CORE_SET_ERROR_DEBUG:
                found.set_error_debug = OSSL_FUNC_core_set_error_debug(f);
                break;
            case OSSL_FUNC_CORE_VSET_ERROR:
                found.vset_error = OSSL_FUNC_core_vset_error(f);
                break;
            default:
                break;
        }
    }
    if (found.new_error == nullptr || found.set_error_debug == nullptr ||
        found.vset_error == nullptr)
        return;
    // Starts racing in several threads: the first complete set is kept, and once published it
    // is never written again (errors raised meanwhile read it without a lock).
    static std::mutex publishing;
    static CoreErrors core;
    std::lock_guard lock(publishing);
    if (core_errors.load() != nullptr) return;
    core = found;
    core_errors.store(&core);
}

void end_load(void* provctx) noexcept {
    if (provctx != nullptr && loading_handle != nullptr) {
        try {
            std::unique_lock lock(loads_lock);
            loads_in_force.push_back(LoadInForce{provctx, loading_handle});
        } catch (...) {
            // Out of memory: this load's errors go through another load, or are not raised.
        }
    }
    loading_handle = nullptr;
}

void release_after_fork_in_child() noexcept {
    // A thread of the parent may have been raising an error: the child has no such thread.
    new (&loads_lock) std::shared_mutex();  // NOLINT: remade in place, never destroyed
}

void release_core(void* provctx) noexcept {
    std::unique_lock lock(loads_lock);
    std::erase_if(loads_in_force,
                  [provctx](const LoadInForce& load) { return load.provctx == provctx; });
}

void raise(std::string_view function, const std::vector<std::string>& reasons) noexcept {
    const CoreErrors* core = core_errors.load();
    if (core == nullptr) return;
    // A load under way on this thread is not freed meanwhile; any other is held by the lock.
    std::shared_lock<std::shared_mutex> lock;
    const OSSL_CORE_HANDLE* handle = loading_handle;
    if (handle == nullptr) {
        lock = std::shared_lock(loads_lock);
        if (!loads_in_force.empty()) handle = loads_in_force.back().handle;
    }
    if (handle == nullptr) return;
    try {
        const std::string name(function);
        for (const auto& reason : reasons) {
            core->new_error(handle);
            core->set_error_debug(handle, "kestrion_openssl_provider", 0, name.c_str());
            set_error(*core, handle, ERR_R_OPERATION_FAIL, "%s", reason.c_str());
        }
    } catch (...) {
        // Out of memory: OpenSSL still gets the failure code.
    }
}

}  // namespace kestrion_openssl_provider::openssl_errors
