/*
 * Translates the failures of the layers below an HSM connection, namely requests, connection
 * creation and the server handshake, into the one error type its callers see. Each translation
 * picks a variant and either embeds the original error, so that its type can be recovered later,
 * or reduces it to text or a log line. The factories fix which fields a variant carries, and the
 * accessors give back an embedded error only for the variant that holds it.
 */
#include <provider_orvo/hsm_connection/error.hpp>

#include <kestrion_provider_common/server_connection/error.hpp>
#include <kestrion_sdk_common/logging.hpp>

namespace provider_orvo::hsm_connection::state {

std::string_view debug_name(InternalStateDiscriminants state) noexcept {
    switch (state) {
        case InternalStateDiscriminants::Connected:
            return "Connected";
        case InternalStateDiscriminants::Connecting:
            return "Connecting";
        case InternalStateDiscriminants::Disconnected:
            return "Disconnected";
        case InternalStateDiscriminants::Ready:
            return "Ready";
        case InternalStateDiscriminants::FailedAuthentication:
            return "FailedAuthentication";
    }
    // Reached only by a value that is none of the enumerators.
    return "Unknown";
}

}  // namespace provider_orvo::hsm_connection::state

namespace provider_orvo::hsm_connection::error {
namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::hsm_connection::error";
}  // namespace

using kestrion_provider_common::server_connection::error::CreationError;
using kestrion_provider_common::server_connection::error::RequestError;

HsmConnectionError HsmConnectionError::text(Variant variant, std::string text) {
    return HsmConnectionError(variant, {kestrion_core::text_field(std::move(text))});
}

// The fields are positional, old state first: a move from Connecting to Ready yields "Connecting",
// then "Ready".
HsmConnectionError HsmConnectionError::invalid_state_transition(InternalStateDiscriminants from,
                                                                InternalStateDiscriminants to) {
    return HsmConnectionError(Variant::InvalidStateTransition,
                              {kestrion_core::plain_field(std::string(state::debug_name(from))),
                               kestrion_core::plain_field(std::string(state::debug_name(to)))});
}

HsmConnectionError HsmConnectionError::server_response(FirmwareError error) {
    return HsmConnectionError(Variant::ServerResponseError, std::move(error));
}

HsmConnectionError HsmConnectionError::login(std::string hsm, LoginError error) {
    return HsmConnectionError(Variant::Login, std::move(error),
                              {kestrion_core::text_field(std::move(hsm))});
}

// Null for other variants, which may embed errors of other types, such as the RequestError inside
// a Timeout. The pointer refers into this error and must not be used after it is gone.
const FirmwareError* HsmConnectionError::firmware_error() const noexcept {
    return variant() == Variant::ServerResponseError ? embedded<FirmwareError>() : nullptr;
}

// Follows the same rule: null unless the variant is Login, and valid only as long as this error.
const LoginError* HsmConnectionError::login_error() const noexcept {
    return variant() == Variant::Login ? embedded<LoginError>() : nullptr;
}

HsmConnectionError from_request_error(const RequestError& error) {
    using V = HsmConnectionError::Variant;
    switch (error.kind()) {
        // Both directions end in FailedToSend, so that variant does not prove that the server
        // never got the request; the message text tells which side failed.
        case RequestError::Kind::SendFailure:
        case RequestError::Kind::ReceiveFailure:
            return HsmConnectionError::text(V::FailedToSend, error.message());
        case RequestError::Kind::RequestTimeout:
            // The error arrives by const reference, so a copy is embedded.
            return HsmConnectionError(V::Timeout, RequestError(error));
        case RequestError::Kind::Disconnected:
            break;
    }
    // Disconnected is returned without detail, so the text is kept in the log alone.
    KLOG_ERROR("Disconnected with server. Message: {}", error.text());
    return HsmConnectionError(V::Disconnected);
}

HsmConnectionError from_creation_error(CreationError error) {
    return HsmConnectionError(HsmConnectionError::Variant::InitializationError, std::move(error));
}

HsmConnectionError from_server_handshake_error(ServerHandshakeError error) {
    using V = HsmConnectionError::Variant;
    switch (error.variant()) {
        case ServerHandshakeError::Variant::TypeConversion:
            // Reduced to text: the handshake error itself is not embedded, and callers get only
            // its message.
            return HsmConnectionError::text(
                V::ImplementationError,
                "Failed to do type conversion. Internal Error: " + error.message());
        case ServerHandshakeError::Variant::AppInitialization:
            return HsmConnectionError(V::InitializationError, std::move(error));
        // Two causes share one variant; the embedded error still tells them apart.
        case ServerHandshakeError::Variant::ServerVersionExchange:
        case ServerHandshakeError::Variant::QelvoVersion:
            return HsmConnectionError(V::VersionHandshakeFailed, std::move(error));
        // The one case that drops the handshake wrapper, so callers of ServerInfoRequestFailed
        // find the underlying cause directly.
        case ServerHandshakeError::Variant::ServerInfoExchange:
            break;
    }
    // The inner error moves over on its own.
    return HsmConnectionError(V::ServerInfoRequestFailed, error.shared_inner());
}

}  // namespace provider_orvo::hsm_connection::error
