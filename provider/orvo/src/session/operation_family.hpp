// The one shape of the session's HSM operation families: open with the key check, send each
// request with the session's retries to an HSM holding the key, and turn the HSM's refusal into
// the family's error through a table that is data. A family supplies its request builder, its
// reply reader, its probe and its table; nothing else of the sequence is written again.
// Internal to the session's operation sources.
#pragma once

#include "crypto_support.hpp"

#include <provider_orvo/session/validate_key_error.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

namespace provider_orvo::session::operation_family {

using crypto_support::Bytes;
using crypto_support::CommonAuthenticationError;
using crypto_support::CommonDataError;
using crypto_support::CommonDeviceError;
using crypto_support::CommonKeyUsageError;
using crypto_support::CommonProviderError;
using crypto_support::FirmwareError;
using crypto_support::KeyRef;
using FirmwareVariant = FirmwareError::Variant;

// What a family reports for one HSM refusal. `Internal` wraps the refusal itself.
enum class Outcome : std::uint8_t {
    FunctionFailed,
    KeyFunctionNotPermitted,
    DeviceError,
    UserNotLoggedIn,
    KeyHandleInvalid,
    KeySizeRange,
    KeyTypeInconsistent,
    DataInvalid,
    DataLenRange,
    KeyExhausted,
    ArgumentsBad,
    Internal,
    // Refusals that only some families report as such.
    Disconnected,
    AttributeReadOnly,
    InvalidAttribute,
    InvalidAttributeValue,
    InvalidTemplate,
    KeyUnextractable,
    MismatchWrapTemplate,
    WrappingKeyInvalid,
};

// One row of a family's table. `log`: the refusal's text is logged at error level first.
struct ErrorRow {
    FirmwareVariant firmware;
    Outcome outcome;
    bool log = true;
};
using ErrorTable = std::span<const ErrorRow>;

// The family's error for `outcome`; a family without the outcome's variant reports the refusal
// as internal rather than under a kind it does not have.
template <class E>
E make_error(Outcome outcome, FirmwareError error) {
    using KU = CommonKeyUsageError::Variant;
    switch (outcome) {
        case Outcome::FunctionFailed:
            return E(CommonProviderError(CommonProviderError::Variant::FunctionFailed));
        case Outcome::KeyFunctionNotPermitted:
            return E(CommonKeyUsageError(KU::KeyFunctionNotPermitted));
        case Outcome::DeviceError:
            return E(CommonDeviceError(CommonDeviceError::Variant::DeviceError));
        case Outcome::UserNotLoggedIn:
            return E(
                CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn));
        case Outcome::KeyHandleInvalid:
            return E(CommonKeyUsageError(KU::KeyHandleInvalid));
        case Outcome::KeySizeRange:
            return E(CommonKeyUsageError(KU::KeySizeRange));
        case Outcome::KeyTypeInconsistent:
            return E(CommonKeyUsageError(KU::KeyTypeInconsistent));
        case Outcome::DataInvalid:
        case Outcome::DataLenRange:
        case Outcome::KeyExhausted:
            if constexpr (requires { E::Variant::Data; }) {
                return E(CommonDataError(
                    outcome == Outcome::DataInvalid    ? CommonDataError::Variant::DataInvalid
                    : outcome == Outcome::DataLenRange ? CommonDataError::Variant::DataLenRange
                                                       : CommonDataError::Variant::KeyExhausted));
            }
            break;
        case Outcome::ArgumentsBad:
            if constexpr (requires { E::Variant::ArgumentsBad; }) {
                return E(E::Variant::ArgumentsBad);
            }
            break;
        case Outcome::Internal:
            break;
        case Outcome::Disconnected:
            return E(CommonDeviceError(CommonDeviceError::Variant::Disconnected));
        case Outcome::AttributeReadOnly:
        case Outcome::InvalidAttribute:
        case Outcome::InvalidAttributeValue:
        case Outcome::InvalidTemplate:
            // The HSM names no attribute: shown as "Unknown".
            if constexpr (requires { E::Variant::Attribute; }) {
                using AV = kestrion_core::CommonAttributeError::Variant;
                if (outcome == Outcome::InvalidTemplate)
                    return E(kestrion_core::CommonAttributeError(AV::InvalidTemplate));
                return E(kestrion_core::CommonAttributeError::with_attribute(
                    outcome == Outcome::AttributeReadOnly  ? AV::AttributeReadOnly
                    : outcome == Outcome::InvalidAttribute ? AV::InvalidAttribute
                                                           : AV::InvalidAttributeValue,
                    kestrion_core::ErrorAttribute::unknown()));
            }
            break;
        case Outcome::KeyUnextractable:
            if constexpr (requires { E::Variant::KeyUnextractable; })
                return E(E::Variant::KeyUnextractable);
            break;
        case Outcome::MismatchWrapTemplate:
            if constexpr (requires { E::Variant::MismatchWrapTemplate; })
                return E(E::Variant::MismatchWrapTemplate);
            break;
        case Outcome::WrappingKeyInvalid:
            if constexpr (requires { E::Variant::WrappingKeyInvalid; })
                return E(E::Variant::WrappingKeyInvalid);
            break;
    }
    return E(CommonProviderError::internal_error(std::move(error)));
}

// The refusal through `table` (first matching row); a refusal the table does not list is
// internal, logged.
template <class E>
E map_firmware_error(ErrorTable table, FirmwareError error, std::string_view log_target) {
    for (const ErrorRow& row : table) {
        if (row.firmware != error.variant()) continue;
        if (row.log) KLOG_ERROR("{}", error.message());
        return make_error<E>(row.outcome, std::move(error));
    }
    KLOG_ERROR("{}", error.message());
    return make_error<E>(Outcome::Internal, std::move(error));
}

// The rows most families share; a family lists its own table when it differs.
inline constexpr ErrorRow kCommonRows[] = {
    {FirmwareVariant::FunctionFailed, Outcome::FunctionFailed},
    {FirmwareVariant::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FirmwareVariant::DeviceFailure, Outcome::DeviceError},
    {FirmwareVariant::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FirmwareVariant::InvalidKey, Outcome::KeyHandleInvalid},
    {FirmwareVariant::KeyNotFound, Outcome::KeyHandleInvalid},
    {FirmwareVariant::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
    {FirmwareVariant::InvalidKeyLength, Outcome::KeySizeRange},
    {FirmwareVariant::KeySize, Outcome::KeySizeRange},
    {FirmwareVariant::InvalidInputData, Outcome::DataInvalid},
    {FirmwareVariant::InvalidLength, Outcome::DataLenRange},
};

// A request builder's failure: `ArgumentsBad` when the caller's input cannot fit the request,
// else internal wrapping the builder's error.
template <class E, class B>
E from_builder_error(B error, bool arguments_bad) {
    if (arguments_bad) {
        if constexpr (requires { E::Variant::ArgumentsBad; }) return E(E::Variant::ArgumentsBad);
    }
    return E(CommonProviderError::internal_error(std::move(error)));
}

// ---------------------------------------------------------------- opening

// How an opening checks its key.
struct KeyCheck {
    // Resolve the handle under the availability rule now (not only at the first request).
    bool resolve_handle = true;
    // Send the probe only when the cluster's `validate_key_at_init` setting is on; else always.
    bool probe_per_setting = true;
};

// What a successful opening holds. `probed` is the probe's answer when one ran.
template <class P = std::monostate>
struct Opened {
    HsmKey key;
    std::optional<std::uint64_t> handle;
    std::optional<P> probed;
};

struct NoProbe {};

namespace detail {
template <class Probe>
struct ProbeValue {
    using Awaited = typename std::invoke_result_t<Probe&, std::shared_ptr<RirazuSessionInternal>,
                                                  HsmKey, std::optional<std::uint64_t>>::value_type;
    using Raw = typename Awaited::value_type;
    using Type = std::conditional_t<std::is_void_v<Raw>, std::monostate, Raw>;
};
template <>
struct ProbeValue<NoProbe> {
    using Type = std::monostate;
};
}  // namespace detail

// The opening's key check: the key as an HSM key; its handle under the availability rule (when
// `check.resolve_handle`); the session's cluster; then `probe(session, key, handle)` (an
// awaitable of std::expected<T or void, ValidateKeyError>; the handle when one was resolved),
// whose refusal becomes the opening's error variant for variant. `probe_trace` is traced after a
// probe passed.
template <class OE, class Probe = NoProbe>
boost::asio::awaitable<std::expected<Opened<typename detail::ProbeValue<Probe>::Type>, OE>>
open_with_key_check(std::shared_ptr<RirazuSessionInternal> session, KeyRef key, KeyCheck check,
                    std::string_view log_target, Probe probe = {},
                    std::string_view probe_trace = {}) {
    using P = typename detail::ProbeValue<Probe>::Type;
    using Result = std::expected<Opened<P>, OE>;
    auto hsm_key = crypto_support::hsm_key_of<OE>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    Opened<P> opened{*hsm_key, std::nullopt, std::nullopt};
    if (check.resolve_handle) {
        auto handle = co_await crypto_support::handle_for<OE>(session, *hsm_key, log_target,
                                                              "GetHsmConnectionError: ");
        if (!handle) co_return std::unexpected(std::move(handle.error()));
        KLOG_TRACE("HSM key handle is {}", *handle);
        opened.handle = *handle;
    }
    auto cluster = session->provider_connection_arc();
    if (!cluster) {
        co_return std::unexpected(crypto_support::from_connection_error<OE>(
            cluster.error(), log_target, "GetHsmConnectionError: "));
    }
    if constexpr (!std::is_same_v<Probe, NoProbe>) {
        if (!check.probe_per_setting || (*cluster)->validate_key_at_init()) {
            auto probed = co_await probe(session, *hsm_key, opened.handle);
            if (!probed) {
                co_return std::unexpected(
                    crypto_support::from_validate_key_error<OE>(std::move(probed.error())));
            }
            if constexpr (std::is_same_v<P, std::monostate>) {
                opened.probed.emplace();
            } else {
                opened.probed.emplace(std::move(*probed));
            }
            if (!probe_trace.empty()) KLOG_TRACE("{}", probe_trace);
        }
    }
    Result result(std::move(opened));
    co_return result;
}

// ---------------------------------------------------------------- one request

// A reply reader's failure as the family's error: a refusal the HSM reported (a FirmwareError,
// or a reader error carrying one) through `table`; anything else internal.
template <class E, class P>
E from_reply_error(ErrorTable table, P error, std::string_view log_target) {
    if constexpr (std::is_same_v<P, FirmwareError>) {
        return map_firmware_error<E>(table, std::move(error), log_target);
    } else {
        if (const auto* firmware = error.template embedded<FirmwareError>())
            return map_firmware_error<E>(table, *firmware, log_target);
        return E(CommonProviderError::internal_error(std::move(error)));
    }
}

// One request for `key`, with the session's retries, to an HSM holding it. `build(session
// handle, key handle)` gives std::expected<HsmRequest, E>; `parse(HsmResponse)` gives
// std::expected<T, FirmwareError or a reader error>, whose failure maps by `from_reply_error`
// and is recorded against the connection that answered when it lies with the HSM. `key_handle`
// absent: looked up now, under the availability rule.
template <class E, class T, class Build, class Parse>
boost::asio::awaitable<std::expected<T, E>> send_request(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key,
    std::optional<std::uint64_t> key_handle, Build build, Parse parse, ErrorTable table,
    std::string_view log_target) {
    if (!key_handle) {
        auto handle = co_await crypto_support::handle_for<E>(session, key, log_target,
                                                             "GetHsmConnectionError: ");
        if (!handle) co_return std::unexpected(std::move(handle.error()));
        KLOG_TRACE("HSM key handle is {}", *handle);
        key_handle = *handle;
    }
    auto read = [parse = std::move(parse), table,
                 log_target](HsmResponse response) -> std::expected<T, E> {
        auto value = parse(std::move(response));
        if (!value)
            return std::unexpected(
                from_reply_error<E>(table, std::move(value.error()), log_target));
        return std::move(*value);
    };
    co_return co_await crypto_support::send_with_handle<E, T>(
        std::move(session), std::move(key), *key_handle, std::move(build), std::move(read));
}

// `send_request` for the families whose reply makes something on the answering HSM (a new key):
// the value with the connection that answered. `build(connection, key handle)` is awaited per
// attempt and gives std::expected<HsmRequest, E>.
template <class E, class T, class Build, class Parse>
boost::asio::awaitable<std::expected<std::pair<T, ConnectionPtr>, E>> send_request_answered(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, std::uint64_t key_handle,
    Build build, Parse parse, ErrorTable table, std::string_view log_target) {
    auto builder = [build = std::move(build), key_handle](ConnectionPtr connection) {
        return build(std::move(connection), key_handle);
    };
    auto sent = co_await session->send_to_any_connection_with_key_crypto_session<E>(
        std::move(key), std::move(builder));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    HsmResponse response = std::move(sent->first);
    ConnectionPtr connection = std::move(sent->second);
    auto value = parse(std::move(response));
    if (!value) {
        auto error = from_reply_error<E>(table, std::move(value.error()), log_target);
        co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
        co_return std::unexpected(std::move(error));
    }
    std::expected<std::pair<T, ConnectionPtr>, E> result(std::in_place, std::move(*value),
                                                         std::move(connection));
    co_return result;
}

}  // namespace provider_orvo::session::operation_family
