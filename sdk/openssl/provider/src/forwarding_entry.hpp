// The shapes of the dispatch functions that offer a forwarded algorithm to OpenSSL (standalone
// mode): each calls one forward of the delegation layer and turns its answer into OpenSSL's
// convention, logging under the algorithm's own target and with the function's own name. No
// shape lets a failure unwind into OpenSSL.
#pragma once

#include <kestrion_sdk_common/logging.hpp>

#include <cstddef>
#include <string_view>
#include <type_traits>

#include "cancellation.hpp"
#include "kestrion_openssl_provider/delegation.hpp"
#include "openssl_errors.hpp"

namespace kestrion_openssl_provider::forwarding_entry {

using context::delegation::operations::Handle;
using context::delegation::operations::Result;
using context::delegation::operations::common::handle_of;
using context::delegation::operations::common::pointer_of;

// Where a function logs and how it names itself: `prefix` + `function`
// ("kestrion_sha256_digest_" + "init").
struct Site {
    std::string_view target;
    std::string_view prefix;
    std::string_view function;
};

// What OpenSSL receives for a forwarded pointer value: a new context's handle or the software
// provider's descriptor list.
inline void* to_openssl(Handle handle) noexcept {
    return pointer_of(handle);
}
template <typename T>
T* to_openssl(T* pointer) noexcept {
    return pointer;
}

// Whether the delegation error's own text is logged before the closing line (TLS13-KDF leaves it
// out).
enum class ErrorLine { Shown, Omitted };

template <typename Forward>
auto logged_pointer(const Site& site, Forward&& forward,
                    ErrorLine error_line = ErrorLine::Shown) noexcept
    -> decltype(to_openssl(*forward())) {
    const std::string_view log_target = site.target;
    using Pointer = decltype(to_openssl(*forward()));
    const ::kestrion_openssl_provider::entry::CancellationHeldOff held_off;
    try {
        openssl_errors::Reasons reasons;
        KLOG_DEBUG("{}{} is invoked", site.prefix, site.function);
        Pointer result = nullptr;
        if (auto value = forward()) {
            result = to_openssl(*value);
        } else if (error_line == ErrorLine::Shown) {
            KLOG_ERROR("{}", value.error().message());
        }
        if (result == nullptr)
            (void)reasons.raise_if_any(fmt::format("{}{}", site.prefix, site.function));
        if (result != nullptr) {
            KLOG_DEBUG("{}{} completed.", site.prefix, site.function);
        } else {
            KLOG_DEBUG("{}{} completed, returning NULL", site.prefix, site.function);
        }
        return result;
    } catch (...) {
        try {
            KLOG_ERROR("{}{} panicked, returning NULL", site.prefix, site.function);
        } catch (...) {
        }
        return nullptr;
    }
}

// int results, and the size of a handed-over seed; any value but 0 is returned unchanged.
template <typename Forward>
auto logged_numeric(const Site& site, Forward&& forward,
                    ErrorLine error_line = ErrorLine::Shown) noexcept
    -> std::remove_cvref_t<decltype(*forward())> {
    const std::string_view log_target = site.target;
    using Value = std::remove_cvref_t<decltype(*forward())>;
    const ::kestrion_openssl_provider::entry::CancellationHeldOff held_off;
    try {
        openssl_errors::Reasons reasons;
        KLOG_DEBUG("{}{} is invoked", site.prefix, site.function);
        Value result{};
        if (auto value = forward()) {
            result = *value;
        } else if (error_line == ErrorLine::Shown) {
            KLOG_ERROR("{}", value.error().message());
        }
        if (result != Value{}) {
            KLOG_DEBUG("{}{} completed and succeeded", site.prefix, site.function);
        } else if (reasons.raise_if_any(fmt::format("{}{}", site.prefix, site.function))) {
            KLOG_ERROR("{}{} failed, returning {}", site.prefix, site.function, result);
        } else {
            // A plain answer ("not this selection", "not mine"), not a failure.
            KLOG_DEBUG("{}{} completed, returning {}", site.prefix, site.function, result);
        }
        return result;
    } catch (...) {
        try {
            KLOG_ERROR("{}{} panicked, returning 0", site.prefix, site.function);
        } catch (...) {
        }
        return Value{};
    }
}

// freectx (and the TLS13-KDF reset): a failure is shown as `failure_text` and the error's
// diagnostic form.
template <typename Forward>
void logged_release(const Site& site, std::string_view failure_text, Forward&& forward) noexcept {
    const std::string_view log_target = site.target;
    const ::kestrion_openssl_provider::entry::CancellationHeldOff held_off;
    try {
        KLOG_DEBUG("{}{} is invoked", site.prefix, site.function);
        if (auto done = forward(); !done) KLOG_ERROR("{}{}", failure_text, done.error().debug());
        KLOG_DEBUG("{}{} completed", site.prefix, site.function);
    } catch (...) {
        try {
            KLOG_ERROR("{}{} panicked", site.prefix, site.function);
        } catch (...) {
        }
    }
}

// unlock, clear_seed, the TLS1-PRF reset: only a failure is logged.
template <typename Forward>
void silent_void(const Site& site, Forward&& forward) noexcept {
    const std::string_view log_target = site.target;
    const ::kestrion_openssl_provider::entry::CancellationHeldOff held_off;
    try {
        if (auto done = forward(); !done) KLOG_ERROR("{}", done.error().message());
    } catch (...) {
        // Nothing is logged on this path; it only must not reach OpenSSL.
    }
}

// The unlogged functions (HMAC, AES-128-GCM, ECDH): the value as it comes, or 0 / NULL.
template <typename Forward>
auto thin(Forward&& forward) noexcept {
    using Value = std::remove_cvref_t<decltype(*forward())>;
    using Out = std::conditional_t<std::is_same_v<Value, Handle>, void*, Value>;
    const ::kestrion_openssl_provider::entry::CancellationHeldOff held_off;
    try {
        if (auto value = forward()) {
            if constexpr (std::is_same_v<Value, Handle>) {
                return to_openssl(*value);
            } else {
                return Out{*value};
            }
        }
    } catch (...) {
    }
    return Out{};
}

template <typename F>
OSSL_DISPATCH dispatch(int id, F* function) noexcept {
    return OSSL_DISPATCH{id, reinterpret_cast<void (*)(void)>(function)};
}

inline constexpr OSSL_DISPATCH dispatch_end{0, nullptr};

// Every algorithm the provider offers carries this property.
inline constexpr const char* property = "provider=zirazevuriz_averezo_zuvidiva";

}  // namespace kestrion_openssl_provider::forwarding_entry
