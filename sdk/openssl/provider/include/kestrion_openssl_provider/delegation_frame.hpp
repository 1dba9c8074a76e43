// The common core of every function forwarded to the software provider: announce, look the
// function up in the provider context's table, call it with OpenSSL's arguments, report.
#pragma once

#include <kestrion_sdk_common/logging.hpp>

#include <expected>
#include <string_view>
#include <type_traits>

#include "kestrion_openssl_provider/object_manager.hpp"

namespace kestrion_openssl_provider::context::delegation::operations::common {

using algorithms::Algorithm;
using error::DelegationError;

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
                                    int function_id,
                                    const object_manager::KestrionProviderContext& provider_context,
                                    Call&& call)
    -> std::expected<std::invoke_result_t<Call, Fn*>, DelegationError> {
    using detail::log_target;
    KLOG_TRACE("Attempting to delegate {} with id: {} for {} in library", function_name,
               function_id, algorithm.as_str());
    auto* function =
        provider_context.default_provider().find_algorithm_function(algorithm, function_id);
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

// The free of every family: removes the handle; the context object's own clean-up releases the
// native context once nobody uses it any more.
std::expected<void, DelegationError> free_handle(object_manager::Handle handle);

}  // namespace kestrion_openssl_provider::context::delegation::operations::common
