// The rule every exported entry point follows: entry and exit lines that begin with its exported
// name, and no failure unwinding into OpenSSL.
#pragma once

#include <kestrion_sdk_common/logging.hpp>

#include <string_view>

namespace kestrion_openssl_provider::entry {

inline constexpr std::string_view log_target = "kestrion_openssl_provider";

// Integer result: 0 is OpenSSL's failure code.
template <typename Body>
int int_entry(std::string_view name, Body&& body) noexcept {
    try {
        KLOG_DEBUG("{} is invoked", name);
        const int result = body();
        if (result != 0) {
            KLOG_DEBUG("{} completed and succeeded", name);
        } else {
            KLOG_ERROR("{} failed, returning {}", name, result);
        }
        return result;
    } catch (...) {
        try {
            KLOG_ERROR("{} panicked, returning 0", name);
        } catch (...) {
        }
        return 0;
    }
}

// Pointer result: NULL is OpenSSL's failure value.
template <typename T, typename Body>
T* pointer_entry(std::string_view name, Body&& body) noexcept {
    try {
        KLOG_DEBUG("{} is invoked", name);
        T* result = body();
        if (result != nullptr) {
            KLOG_DEBUG("{} completed.", name);
        } else {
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
