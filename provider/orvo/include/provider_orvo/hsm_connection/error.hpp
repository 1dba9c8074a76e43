// Errors of one HSM connection: the connection error every operation returns, the handshake
// error of the plain exchanges before the end-to-end channel, and the state updater's errors.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_core/kestrion_inner_error.hpp>
#include <kestrion_core/session/user.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrion_provider_common::server_connection::error {
// Declarations are enough here because these two types appear only in function signatures below.
// `from_creation_error` takes its argument by value, so a file that defines or calls it needs the
// full definition of `CreationError`.
class RequestError;
class CreationError;
}  // namespace kestrion_provider_common::server_connection::error

namespace provider_orvo::hsm_connection::state {

// The state alone, without the link or worker that may go with it. No values are assigned, so they
// run from 0 for `Connected` to 4 for `FailedAuthentication`. A value-initialised variable
// therefore reads as `Connected`, not `Disconnected`, so set the state explicitly.
enum class InternalStateDiscriminants : std::uint8_t {
    Connected,
    Connecting,
    Disconnected,
    Ready,
    FailedAuthentication,
};

// The result is a view that owns nothing, so it must refer to text that outlives the call, such as
// a literal.
std::string_view debug_name(InternalStateDiscriminants state) noexcept;

}  // namespace provider_orvo::hsm_connection::state

namespace provider_orvo::hsm_connection::error {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;
using kestrion_core::session::authentication::LoginError;
using kestrion_marshaling_common::errors::FirmwareError;
using state::InternalStateDiscriminants;

// clang-format off
KESTRION_TABLE_ERROR(HsmConnectionError, E2eInternalError, E2eRequestProcessingError,
                     E2eSessionHandleMismatch, E2eResponseProcessingError, E2eInitializeError,
                     E2eInvalidCACertPath, VersionHandshakeFailed, ServerInfoRequestFailed,
                     InitializationError, AuthorizeSessionRequestFailed, AuthorizeSessionFailed,
                     FailedToSend, ResponseProcessingError, ImplementationError, Timeout,
                     ConnectingInProgress, InvalidStateTransition, Disconnected,
                     ServerResponseError, Login) {
  public:
    using TableError::TableError;
    // Rows stand in the same order as the names in the macro's list, so a new case belongs at the
    // same position in both. A row whose text has `{inner}` takes both answers from the wrapped
    // error, except `AuthorizeSessionRequestFailed`, which fixes them at Yes and No although it
    // shows its cause. Rows without `{inner}` have no cause to ask and fix both answers.
    static constexpr ErrorRow table[] = {
        {"E2eInternalError", "Internal E2e error received. {inner}", Answer::Inner, Answer::Inner},
        {"E2eRequestProcessingError", "E2e failed to process the request. {inner}", Answer::Inner, Answer::Inner},
        {"E2eSessionHandleMismatch", "E2e session handle is different from the passed in session handle.", Answer::Yes, Answer::Yes},
        {"E2eResponseProcessingError", "E2e failed to process the HSM response. {inner}", Answer::Inner, Answer::Inner},
        {"E2eInitializeError", "Failed to initialize E2E with the HSM. {}", Answer::Yes, Answer::No},
        {"E2eInvalidCACertPath", "Could not read config-referenced file at location: {}", Answer::No, Answer::No},
        {"VersionHandshakeFailed", "Failed to exchange version information with the server. {inner}", Answer::Inner, Answer::Inner},
        {"ServerInfoRequestFailed", "Failed to retrieve server information. {inner}", Answer::Inner, Answer::Inner},
        {"InitializationError", "Failed to initialize orvo context. {inner}", Answer::Inner, Answer::Inner},
        {"AuthorizeSessionRequestFailed", "Failed to create E2E authorize session request. {inner}", Answer::Yes, Answer::No},
        {"AuthorizeSessionFailed", "Failed to authorize E2E session on the HSM. {inner}", Answer::Inner, Answer::Inner},
        {"FailedToSend", "Failed to send request to the HSM. {}", Answer::Yes, Answer::Yes},
        {"ResponseProcessingError", "Failed to receive response from the dispatcher.", Answer::Yes, Answer::Yes},
        {"ImplementationError", "Error in implementation of Hsm connection. {}", Answer::Yes, Answer::No},
        {"Timeout", "Timeout while talking to the HSM. {inner}", Answer::Inner, Answer::Inner},
        {"ConnectingInProgress", "HSM is in the middle of connecting", Answer::Yes, Answer::No},
        {"InvalidStateTransition", "Can not transition from {} to {}.", Answer::Yes, Answer::No},
        {"Disconnected", "HSM is disconnected", Answer::Yes, Answer::No},
        {"ServerResponseError", "Received error from the server. Error: {inner}", Answer::Inner, Answer::Inner},
        {"Login", "The HSM {} could not be authenticated with the rest of the fleet and needs manual action to synchronize. {inner}", Answer::Inner, Answer::Inner},
    };

    // Meant for rows with a single `{}` and no `{inner}`, such as `FailedToSend`: the text "queue
    // closed" gives "Failed to send request to the HSM. queue closed".
    static HsmConnectionError text(Variant variant, std::string text);
    // Both parameters have the same type, so swapped arguments still compile and the message then
    // names the transition backwards.
    static HsmConnectionError invalid_state_transition(InternalStateDiscriminants from,
                                                       InternalStateDiscriminants to);
    // The row's answers are both Inner, so they depend on the firmware error given here, which
    // `firmware_error()` hands back.
    static HsmConnectionError server_response(FirmwareError error);
    // Fills both slots of the row: `hsm` goes into `{}` and the login error into `{inner}`, so
    // "hsm-1" gives "The HSM hsm-1 could not be authenticated...".
    static HsmConnectionError login(std::string hsm, LoginError error);
    // The firmware error of a ServerResponseError, else nullptr.
    const FirmwareError* firmware_error() const noexcept;
    // The login error of a Login, else nullptr.
    const LoginError* login_error() const noexcept;
};

// What the steps in `ServerProperties` and `send_sdk_version_to_server` return. Connection
// operations return `HsmConnectionError` instead, so this one passes through
// `from_server_handshake_error` on its way up.
KESTRION_TABLE_ERROR(ServerHandshakeError, TypeConversion, AppInitialization,
                     ServerVersionExchange, QelvoVersion, ServerInfoExchange) {
  public:
    using TableError::TableError;
    // `TypeConversion` is the one row without a wrapped error: its message is just the supplied
    // text, so that text must make sense alone.
    static constexpr ErrorRow table[] = {
        {"TypeConversion", "{}", Answer::Yes, Answer::No},
        {"AppInitialization", "Failed to initialize application on the server. Error: {inner}", Answer::Inner, Answer::Inner},
        {"ServerVersionExchange", "Failed to exchange version with the server. Error: {inner}", Answer::Inner, Answer::Inner},
        {"QelvoVersion", "Failed to send QELVO to the server. Error: {inner}", Answer::Inner, Answer::Inner},
        {"ServerInfoExchange", "Failed to exchange information with the server. Error: {inner}", Answer::Inner, Answer::Inner},
    };
};

// Its `Login` is separate from `HsmConnectionError`'s: the message has no slot for the HSM's name.
KESTRION_TABLE_ERROR(UpdateHsmConnectionStateError, Login, MfaCredentials) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Login", "Failed to update the HsmConnection. Error: {inner}", Answer::Inner, Answer::Inner},
        {"MfaCredentials", "Cannot update HSM connection when MFA credentials are present.", Answer::Yes, Answer::No},
    };
    // Checks the variant before reading the payload, so `MfaCredentials` gives nullptr. Callers
    // must test the pointer and must not delete it.
    const LoginError* login_error() const noexcept {
        return variant() == Variant::Login ? embedded<LoginError>() : nullptr;
    }
};

KESTRION_TABLE_ERROR(CleanupHsmConnectionError, ProviderDisconnected) {
  public:
    using TableError::TableError;
    // The text has no slots, so the message is the same every time.
    static constexpr ErrorRow table[] = {
        {"ProviderDisconnected", "Provider has disconnected.", Answer::Yes, Answer::No},
    };
};
// clang-format on

// Conversions from the layers below.
HsmConnectionError from_request_error(
    const kestrion_provider_common::server_connection::error::RequestError& error);
HsmConnectionError from_creation_error(
    kestrion_provider_common::server_connection::error::CreationError error);
// None of the five handshake cases shares a name with a connection error case, so the definition
// has to choose a target for each, and a case added there needs a choice here too.
HsmConnectionError from_server_handshake_error(ServerHandshakeError error);

}  // namespace provider_orvo::hsm_connection::error
