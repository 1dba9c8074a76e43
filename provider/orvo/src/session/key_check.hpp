// The shape every key check shares: send the probe built for each attempt's connection with the
// session's retries, read the one answer, map a refusal into the check's error and count it
// against the answering connection when the HSM is to blame.
#pragma once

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
