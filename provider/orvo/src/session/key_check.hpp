// The shape every key check shares: send the probe built for each attempt's connection with the
// session's retries, read the one answer, map a refusal into the check's error and count it
// against the answering connection when the HSM is to blame.
#pragma once

#include <provider_orvo/session/key_management/key_lookup.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/session/validate_key_error.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string_view>

namespace provider_orvo::session::key_check {

// Log lines of one check, in the order it writes them.
struct CheckTexts {
    std::string_view received;
    std::string_view succeeded;
};

template <class E, class Builder, class Parse, class Map>
auto run(HsmKey key, const RirazuSessionInternal& session, Builder builder, Parse parse, Map map,
         CheckTexts texts)
    -> boost::asio::awaitable<
        std::expected<typename std::invoke_result_t<Parse, HsmResponse>::value_type, E>> {
    constexpr std::string_view log_target = "kestrion_provider::orvo::session::key_check";
    using Value = typename std::invoke_result_t<Parse, HsmResponse>::value_type;
    auto sent = co_await session.send_to_any_connection_with_key_crypto_session<E>(
        std::move(key), std::move(builder));
    if (!sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    KLOG_TRACE("{}", texts.received);
    auto parsed = parse(std::move(sent->first));
    if (parsed) {
        KLOG_TRACE("{}", texts.succeeded);
        if constexpr (std::is_void_v<Value>) {
            co_return std::expected<void, E>{};
        } else {
            co_return std::move(*parsed);
        }
    }
    E error = map(std::move(parsed.error()));
    co_await update_connection_metrics_from_kestrion_inner_error(error, sent->second);
    co_return std::unexpected(std::move(error));
}

// The key object as an HSM key, or the key-check refusal of a key of another kind.
std::expected<HsmKey, ValidateKeyError> hsm_key_of(const kestrion_core::objects::Key& key);

// The availability step every key check takes before its probe: the key's handle, or the
// refusal of a persistent key known on too few HSMs (nothing is sent then), or the lost provider
// or HSM as a disconnection and no HSM holding the key as an invalid handle; nothing logged.
template <class E>
boost::asio::awaitable<std::expected<std::uint64_t, E>> available_handle(
    const RirazuSessionInternal& session, HsmKey key) {
    // The lookup waits; the owning pointer keeps the session alive across those waits.
    auto owner = std::const_pointer_cast<RirazuSessionInternal>(session.shared_from_this());
    auto handle = co_await key_management::get_hsm_handle(std::move(owner), key);
    if (!handle) {
        if (handle.error().variant() == errors::GetHsmConnectionError::Variant::NoMatchingHsmFound)
            co_return std::unexpected(E(kestrion_core::CommonKeyUsageError(
                kestrion_core::CommonKeyUsageError::Variant::KeyHandleInvalid)));
        co_return std::unexpected(E(kestrion_core::CommonDeviceError(
            kestrion_core::CommonDeviceError::Variant::Disconnected)));
    }
    if (!*handle) {
        co_return std::unexpected(
            E(kestrion_core::CommonKeyUsageError::key_availability_check_failed(
                std::to_string(key.handle()), key_management::kMinimumKeyAvailability)));
    }
    co_return **handle;
}

// The probe for one connection: its cryptographic session handle, then `create(handle)`; a
// missing handle keeps its cause through the common connection-error rule, a builder failure
// is an internal error holding the builder's error.
template <class Create>
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>> probe_for_connection(
    ConnectionPtr connection, Create create) {
    auto handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!handle) {
        co_return std::unexpected(
            errors::map_common_errors<ValidateKeyError>(std::move(handle.error())));
    }
    auto request = create(*handle);
    if (!request) {
        co_return std::unexpected(ValidateKeyError(
            kestrion_core::CommonProviderError::internal_error(std::move(request.error()))));
    }
    co_return std::move(*request);
}

}  // namespace provider_orvo::session::key_check
