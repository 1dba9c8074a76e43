/*
 * Turns a session key into a persistent one by setting its Token attribute on the HSM that holds
 * it. After the HSM agrees, the code derives the new handle, tries to fetch a masked copy of the
 * key, passes the key to the cluster synchronizer and only then updates the caller's key object.
 * Refusals up to the HSM's answer leave that object unchanged. The final availability check runs
 * after the change, so an error from it does not mean that the key is still a session key.
 */
#include <provider_orvo/session/key_management/key_utility.hpp>

#include <provider_orvo/session/key_management/key_lookup.hpp>
#include <provider_orvo/session/key_management/masked_object.hpp>
#include <provider_orvo/session/key_management/synchronize_cluster.hpp>

#include <orvo_marshaling/attribute/set_attribute.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include "../object_services_common.hpp"

namespace provider_orvo::session::key_management::key_utility {

namespace {

constexpr std::string_view log_target =
    "kestrion_provider::orvo::session::key_management::key_utility::persist_key";

namespace wire_set = orvo_marshaling::attribute::set_attribute;
using namespace object_services::detail;
using E = PersistKeyError;
using KV = CommonKeyUsageError::Variant;
using common_error_forms::device_error;
using common_error_forms::disconnected;
using common_error_forms::function_failed;

// The key replication is told the key was made persistent.
constexpr std::uint8_t kPersisted = 3;

// Fixes the error used when no HSM matches the key to KeyHandleInvalid and leaves the rest of the
// mapping to the shared helper.
E from_connection_choice(const GetHsmConnectionError& error) {
    return connection_choice(error, key_usage<E>(KV::KeyHandleInvalid));
}

// Three firmware answers about a missing or bad key collapse into KeyHandleInvalid, so the caller
// can't tell them apart. An answer without a case of its own is kept inside an internal error.
E from_firmware_error_to_persist_key_error(const FirmwareError& error) {
    switch (error.variant()) {
        case FV::FunctionFailed:
            return function_failed<E>();
        case FV::KeyNotPermitted:
            return key_usage<E>(KV::KeyFunctionNotPermitted);
        case FV::DeviceFailure:
            return device_error<E>();
        case FV::UserNotLoggedIn:
            return not_logged_in<E>();
        case FV::InvalidObject:
        case FV::InvalidKey:
        case FV::KeyNotFound:
            return key_usage<E>(KV::KeyHandleInvalid);
        default:
            return internal<E>(error);
    }
}

}  // namespace

Pending<void, PersistKeyError> persist_key(std::shared_ptr<RirazuSessionInternal> session,
                                           kestrion_core::objects::KeyRef key) {
    // The session type is tested before any exchange with an HSM, so a read-only session is
    // refused without side effects.
    if (session->session_type() == SessionType::ReadOnly) co_return std::unexpected(read_only<E>());
    auto hsm = hsm_key_of<E>(key);
    if (!hsm) co_return std::unexpected(std::move(hsm.error()));
    // A key that is already persistent is an error here and not a silent success, so callers can't
    // repeat the call freely.
    if (hsm->persistent())
        co_return std::unexpected(
            E(E::Variant::KeyAlreadyPersistent, {kestrion_core::plain_field(hsm->debug())}));

    auto handle = co_await get_hsm_handle(session, *hsm);
    if (!handle) co_return std::unexpected(from_connection_choice(handle.error()));
    // The lookup can succeed and still hold no handle, so the result is tested twice: first for an
    // error, then for an empty value.
    if (!*handle) co_return std::unexpected(availability_failed<E>(*hsm));
    KLOG_DEBUG("Key handle on HSM is {}(0x{:08X})", **handle, **handle);
    // The cluster object is fetched before the key is changed, although it is needed only for the
    // last check. A failure to get it can then still return with the key untouched.
    auto cluster = session->provider_connection_arc();
    if (!cluster) co_return std::unexpected(from_connection_choice(cluster.error()));
    auto connection = co_await session->get_hsm_connection_for_key(*hsm);
    if (!connection) co_return std::unexpected(from_connection_choice(connection.error()));
    auto session_handle = co_await (*connection)->get_hsm_cryptographic_session_handle();
    if (!session_handle) co_return std::unexpected(disconnected<E>());
    KLOG_DEBUG("Session handle on HSM is {}(0x{:08X})", *session_handle, *session_handle);

    auto request = wire_set::create_request(
        *session_handle, **handle,
        kestrion_core::objects::Attribute(kestrion_core::objects::attributes::Kind::Token, true));
    if (!request) co_return std::unexpected(internal<E>(std::move(request.error())));
    // No other HSM holds a session key: the connection's own retry is the only one.
    auto response = co_await (*connection)->send_to_cryptographic_e2e(std::move(*request));
    if (!response)
        co_return std::unexpected(errors::map_common_errors<E>(std::move(response.error())));
    if (auto parsed = wire_set::process_response(*response); !parsed) {
        auto error = from_firmware_error_to_persist_key_error(parsed.error());
        // The metrics update reads the converted error, so it has to come before the error is
        // moved into the result.
        co_await update_connection_metrics_from_kestrion_inner_error(error, *connection);
        co_return std::unexpected(std::move(error));
    }

    // The persistent key keeps the number of the session key with the session-object bit cleared.
    // From here on the old handle must not be used for the key, since the extraction and the new
    // key object both take this value.
    const std::uint64_t persistent_handle = **handle & ~object::key::kSessionObjectBit;
    KLOG_INFO("Key is persistent on the HSM with handle: {}(0x{:08X})", persistent_handle,
              persistent_handle);
    std::optional<std::vector<std::uint8_t>> cloning;
    const masked_object::MaskedObjectExtractor extractor;
    auto masked = co_await extractor.extract_masked_key_object(*connection, *session_handle,
                                                               persistent_handle);
    if (masked) {
        cloning = std::move(*masked);
    } else {
        // A failed extraction is only logged. The key is already persistent at this point, so the
        // work goes on with an empty cloning object.
        KLOG_WARN("CC000: Cannot retrieve cloning object for new key {} due to: {}",
                  persistent_handle, masked.error().message());
    }
    const HsmKey persistent(object::key::create_persistent_hsm_key(
        persistent_handle, std::move(cloning), (*connection)->weak_hsm_connection()));
    KLOG_DEBUG("New persistent HSM key is {}", persistent.debug());
    const synchronize_cluster::ProviderKeySynchronizer synchronizer(session);
    // No result is examined here; whether the key reached enough HSMs is judged below from the
    // persistent key object.
    co_await synchronizer.try_synchronize_key_to_cluster(persistent, kPersisted);
    // The caller's object takes over the persistent state before the availability check, so it
    // matches the HSM even when the function then reports a failure.
    key->as<HsmKey>()->become_persistent(persistent.persistent());

    // The check applies only when the cluster is configured for it. Otherwise a key that is held
    // by too few HSMs still counts as a success.
    if ((*cluster)->check_key_availability_at_creation() && !is_key_availability_met(persistent)) {
        KLOG_ERROR("KS000: Key({}) is not synchronized to enough HSMs in the cluster.",
                   persistent.debug());
        co_return std::unexpected(function_failed<E>());
    }
    co_return std::expected<void, E>{};
}

}  // namespace provider_orvo::session::key_management::key_utility
