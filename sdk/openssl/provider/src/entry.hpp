// The rule every exported entry point follows: entry and exit lines that begin with its exported
// name, and no failure unwinding into OpenSSL.
#pragma once

#include <kestrion_sdk_common/logging.hpp>

#include <string_view>

#include "cancellation.hpp"
#include "openssl_errors.hpp"

namespace kestrion_openssl_provider::entry {

inline constexpr std::string_view log_target = "kestrion_openssl_provider";

// Integer result: 0 is OpenSSL's failure code. The reasons a failure logged go onto OpenSSL's
// error queue; a 0 that logged none is an answer ("no"), not a failure.
template <typename Body>
int int_entry(std::string_view name, Body&& body) noexcept {
    const CancellationHeldOff held_off;
    try {
        openssl_errors::Reasons reasons;
        KLOG_DEBUG("{} is invoked", name);
        const int result = body();
        if (result != 0) {
            KLOG_DEBUG("{} completed and succeeded", name);
        } else if (reasons.raise_if_any(name)) {
            KLOG_ERROR("{} failed, returning {}", name, result);
        } else {
            KLOG_DEBUG("{} completed, returning {}", name, result);
        }
        return result;
    } catch (...) {
        try {
            KLOG_ERROR("{} panicked, returning 0", name);
            openssl_errors::raise(name, {"the module failed unexpectedly"});
        } catch (...) {
        }
        return 0;
    }
}

// Pointer result: NULL is OpenSSL's failure value.
template <typename T, typename Body>
T* pointer_entry(std::string_view name, Body&& body) noexcept {
    const CancellationHeldOff held_off;
    try {
        openssl_errors::Reasons reasons;
        KLOG_DEBUG("{} is invoked", name);
        T* result = body();
        if (result != nullptr) {
            KLOG_DEBUG("{} completed.", name);
        } else {
            (void)reasons.raise_if_any(name);
            KLOG_DEBUG("{} completed, returning NULL", name);
        }
        return result;
    } catch (...) {
        try {
            KLOG_ERROR("{} panicked, returning NULL", name);
        } catch (...) {
        }
        return nullptr;
    }
}

}  // namespace kestrion_openssl_provider::entry
