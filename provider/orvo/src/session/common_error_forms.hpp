// The common errors the session's services answer with, as the operation's own error type E.
#pragma once

#include <provider_orvo/session/errors.hpp>

namespace provider_orvo::session::common_error_forms {

// Each template wraps one fixed variant of a common error category in the caller's type E, which
// must be constructible from that category. The functions take no arguments, so E cannot be
// deduced and the caller has to name it, as in read_only<E>().
template <class E>
E read_only() {
    return E(kestrion_core::CommonSessionError(
        kestrion_core::CommonSessionError::Variant::SessionReadOnly));
}
template <class E>
E not_logged_in() {
    return E(kestrion_core::CommonAuthenticationError(
        kestrion_core::CommonAuthenticationError::Variant::UserNotLoggedIn));
}
template <class E>
E disconnected() {
    return E(
        kestrion_core::CommonDeviceError(kestrion_core::CommonDeviceError::Variant::Disconnected));
}
template <class E>
E device_error() {
    return E(
        kestrion_core::CommonDeviceError(kestrion_core::CommonDeviceError::Variant::DeviceError));
}
template <class E>
E function_failed() {
    return E(kestrion_core::CommonProviderError(
        kestrion_core::CommonProviderError::Variant::FunctionFailed));
}

}  // namespace provider_orvo::session::common_error_forms
