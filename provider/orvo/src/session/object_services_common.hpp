// What the session's object services share: the conversions of connection-choice errors, the
// key-object check and the fold of a change that went to every HSM of the cluster.
#pragma once

#include <provider_orvo/session/errors.hpp>
#include <provider_orvo/session/key_management/key_lookup.hpp>
#include <provider_orvo/session/object_services.hpp>
#include <provider_orvo/session/session.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include "common_error_forms.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace provider_orvo::session::object_services::detail {

using kestrion_core::CommonAuthenticationError;
using kestrion_core::CommonDeviceError;
using kestrion_core::CommonKeyUsageError;
using kestrion_core::CommonProviderError;
using kestrion_core::CommonSessionError;
using kestrion_marshaling_common::errors::FirmwareError;
using FV = FirmwareError::Variant;
using common_error_forms::not_logged_in;
using common_error_forms::read_only;

inline constexpr std::uint32_t kKeyAccessDenied = 198;  // RET_KEY_ACCESS_DENIED
inline constexpr std::uint32_t kKeyDoesNotExist = 208;  // RET_KEY_DOES_NOT_EXIST

// A key-not-found answer by its code: access denied is InadequateKeyPermissions, "does not
// exist" is `missing`; any other code has no key-usage form.
inline std::optional<CommonKeyUsageError::Variant> key_not_found_usage(
    const FirmwareError& error, CommonKeyUsageError::Variant missing) {
    if (error.code() == kKeyAccessDenied)
        return CommonKeyUsageError::Variant::InadequateKeyPermissions;
    if (error.code() == kKeyDoesNotExist) return missing;
    return std::nullopt;
}

template <class E>
E key_usage(CommonKeyUsageError::Variant variant) {
    return E(CommonKeyUsageError(variant));
}
template <class E>
E device(CommonDeviceError::Variant variant) {
    return E(CommonDeviceError(variant));
}
template <class E>
E provider(CommonProviderError::Variant variant) {
    return E(CommonProviderError(variant));
}
template <class E, class Inner>
E internal(Inner&& inner) {
    return E(CommonProviderError::internal_error(std::forward<Inner>(inner)));
}

// A lost provider or HSM is the device's disconnection; no matching HSM is `no_match`.
template <class E>
E connection_choice(const GetHsmConnectionError& error, E no_match) {
    if (error.variant() == GetHsmConnectionError::Variant::NoMatchingHsmFound) return no_match;
    return device<E>(CommonDeviceError::Variant::Disconnected);
}

template <class E>
std::expected<HsmKey, E> hsm_key_of(const KeyRef& key) {
    const auto* hsm = key ? key->as<HsmKey>() : nullptr;
    if (hsm == nullptr)
        return std::unexpected(key_usage<E>(CommonKeyUsageError::Variant::UnsupportedKeyType));
    return *hsm;
}

template <class E>
E availability_failed(const HsmKey& key) {
    return E(CommonKeyUsageError::key_availability_check_failed(
        std::to_string(key.handle()), key_management::kMinimumKeyAvailability));
}

// The result of one HSM's step of a change sent to every HSM, with the HSM it ran on.
template <class E>
struct StepResult {
    std::string hsm;
    std::expected<void, E> result;
};

// Folds the steps of a change in connection order. `tolerated(error)`: the HSM already is in the
// wanted state (it counts as done). Every step done: success. No step done: the first failure.
// Some done and some failed: a partial failure naming each failed HSM, never success.
template <class E, class Tolerated>
std::expected<void, E> fold_change(const char* operation, std::vector<StepResult<E>> steps,
                                   Tolerated tolerated) {
    std::size_t done = 0;
    std::vector<PartialClusterFailure::Failure> failures;
    std::optional<E> first;
    for (auto& step : steps) {
        if (step.result || tolerated(step.result.error())) {
            ++done;
            continue;
        }
        if (!first) first = step.result.error();
        failures.push_back({step.hsm, std::make_shared<E>(std::move(step.result.error()))});
    }
    if (failures.empty()) return {};
    if (done == 0) return std::unexpected(std::move(*first));
    return std::unexpected(
        internal<E>(PartialClusterFailure(operation, done, steps.size(), std::move(failures))));
}

}  // namespace provider_orvo::session::object_services::detail
