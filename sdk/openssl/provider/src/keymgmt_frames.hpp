// The frames of the key management dispatch functions: entry and exit lines that begin with the
// function's name, delegation errors logged by their text, nothing unwinding into OpenSSL.
// Unlogged functions (X448's) keep the catch but write no line of their own.
#pragma once

#include <kestrion_sdk_common/logging.hpp>

#include <expected>
#include <string_view>

#include "cancellation.hpp"
#include "kestrion_openssl_provider/keymgmt_delegation.hpp"
#include "openssl_errors.hpp"

namespace kestrion_openssl_provider::key_management::frames {

using context::delegation::operations::bound_keymgmt::Handle;
using context::delegation::operations::bound_keymgmt::to_handle;
using context::delegation::operations::bound_keymgmt::to_pointer;

struct Frame {
    std::string_view log_target;
    std::string_view name;  // the exported or dispatch name
    bool logged = true;
};

// A pointer result; `body` returns std::expected<T*, DelegationError> or T*.
template <typename T, typename Body>
T* pointer(const Frame& frame, Body&& body) noexcept {
    const std::string_view log_target = frame.log_target;
    const ::kestrion_openssl_provider::entry::CancellationHeldOff held_off;
    try {
        openssl_errors::Reasons reasons;
        if (frame.logged) KLOG_DEBUG("{} is invoked", frame.name);
        T* result = nullptr;
        auto outcome = body();
        if constexpr (std::is_pointer_v<decltype(outcome)>) {
            result = outcome;
        } else if (outcome) {
            result = *outcome;
        } else if (frame.logged) {
            KLOG_ERROR("{}", outcome.error().message());
        }
        if (result == nullptr) (void)reasons.raise_if_any(frame.name);
        if (frame.logged) {
            if (result != nullptr) {
                KLOG_DEBUG("{} completed.", frame.name);
            } else {
                KLOG_DEBUG("{} completed, returning NULL", frame.name);
            }
        }
        return result;
    } catch (...) {
        try {
            if (frame.logged) KLOG_ERROR("{} panicked, returning NULL", frame.name);
        } catch (...) {
        }
        return nullptr;
    }
}

// An integer result; `body` returns std::expected<int, DelegationError> or int.
template <typename Body>
int status(const Frame& frame, Body&& body) noexcept {
    const std::string_view log_target = frame.log_target;
    const ::kestrion_openssl_provider::entry::CancellationHeldOff held_off;
    try {
        openssl_errors::Reasons reasons;
        if (frame.logged) KLOG_DEBUG("{} is invoked", frame.name);
        int result = 0;
        auto outcome = body();
        if constexpr (std::is_same_v<decltype(outcome), int>) {
            result = outcome;
        } else if (outcome) {
            result = *outcome;
        } else if (frame.logged) {
            KLOG_ERROR("{}", outcome.error().message());
        }
        // A 0 that logged no reason is an answer ("not mine", "no"), not a failure.
        const bool failed = result == 0 && reasons.raise_if_any(frame.name);
        if (frame.logged) {
            if (result != 0) {
                KLOG_DEBUG("{} completed and succeeded", frame.name);
            } else if (failed) {
                KLOG_ERROR("{} failed, returning {}", frame.name, result);
            } else {
                KLOG_DEBUG("{} completed, returning {}", frame.name, result);
            }
        }
        return result;
    } catch (...) {
        try {
            if (frame.logged) KLOG_ERROR("{} panicked, returning 0", frame.name);
        } catch (...) {
        }
        return 0;
    }
}

// free and gen_cleanup: always logged. `what` is "free rsa keymgmt context" or
// "cleanup ec keymgmt gen context".
inline void release(const Frame& frame, std::string_view what, void* handle) noexcept {
    const std::string_view log_target = frame.log_target;
    const ::kestrion_openssl_provider::entry::CancellationHeldOff held_off;
    try {
        KLOG_DEBUG("{} is invoked", frame.name);
        if (handle != nullptr) {
            auto freed =
                context::delegation::operations::bound_keymgmt::keymgmt_free(to_handle(handle));
            if (!freed) KLOG_ERROR("Failed to {}: {}", what, freed.error().debug());
        }
        KLOG_DEBUG("{} completed", frame.name);
    } catch (...) {
        try {
            KLOG_ERROR("{} panicked", frame.name);
        } catch (...) {
        }
    }
}

// A handle result of the delegation layer as the pointer OpenSSL keeps.
inline std::expected<void*, context::error::DelegationError> as_pointer(
    std::expected<Handle, context::error::DelegationError> handle) {
    if (!handle) return std::unexpected(std::move(handle.error()));
    return to_pointer(*handle);
}
inline std::expected<void*, context::error::DelegationError> as_pointer(
    std::expected<std::optional<Handle>, context::error::DelegationError> handle) {
    if (!handle) return std::unexpected(std::move(handle.error()));
    return *handle ? to_pointer(**handle) : nullptr;
}

}  // namespace kestrion_openssl_provider::key_management::frames
