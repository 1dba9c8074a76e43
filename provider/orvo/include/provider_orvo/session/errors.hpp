// Errors of the session core and of login and user management that no other layer owns, and the
// conversions every operation family applies to connection failures.
#pragma once

#include <kestrion_core/common_errors.hpp>
#include <kestrion_core/error_table.hpp>
#include <kestrion_core/session/user.hpp>
#include <provider_orvo/hsm_connection/error.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace kestrion_core::session::random {
class RandomGenerationError;
}  // namespace kestrion_core::session::random
namespace kestrion_core::session::attribute::get_attribute {
class GetObjectAttributesError;
}  // namespace kestrion_core::session::attribute::get_attribute

namespace provider_orvo::session::errors {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;
using kestrion_core::common_errors::CommonDeviceError;
using kestrion_core::common_errors::CommonProviderError;
using provider_orvo::hsm_connection::error::HsmConnectionError;

// clang-format off
// Why no HSM connection could be chosen.
KESTRION_TABLE_ERROR(GetHsmConnectionError, ProviderDisconnected, HsmDisconnected, NoMatchingHsmFound) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"ProviderDisconnected", "Underlying connection to provider was lost", Answer::Yes, Answer::No},
        {"HsmDisconnected", "Underlying connection to HSM was lost", Answer::Yes, Answer::No},
        {"NoMatchingHsmFound", "No HSM matching the specified criteria was found", Answer::Yes, Answer::No},
    };
};

KESTRION_TABLE_ERROR(EncryptPasswordError, InvalidKeyIv, Encryption, Device, Provider, InternalError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InvalidKeyIv", "IV or Key used for encrypting password is invalid", Answer::Yes, Answer::No},
        {"Encryption", "BlockModeError while encrypting password", Answer::Yes, Answer::No},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"InternalError", "", Answer::Inner, Answer::Inner},
    };
};

KESTRION_TABLE_ERROR(SessionInfoError, ConnectionUnavailable, ProviderConnectionLost,
                     CryptoOfficerOnReadOnlySession, UnsupportedRole) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"ConnectionUnavailable", "No HSM connection is available", Answer::Yes, Answer::No},
        {"ProviderConnectionLost", "Underlying connection to provider was lost", Answer::Yes, Answer::No},
        {"CryptoOfficerOnReadOnlySession", "A crypto officer is logged in on a read-only session", Answer::No, Answer::No},
        {"UnsupportedRole", "The logged in role {} has no session state", Answer::No, Answer::No},
    };
};

KESTRION_TABLE_ERROR(DigestOperationError, Digest, InputStreamDrop, OutputStreamDrop,
                     DigestedDataReceivedDuringUpdate, DigestedDataRetrievalFailure, NotInitialized) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Digest", "", Answer::No, Answer::No},
        {"InputStreamDrop", "Digest input stream is unexpectedly dropped", Answer::Yes, Answer::No},
        {"OutputStreamDrop", "Digest output stream is unexpectedly dropped", Answer::Yes, Answer::No},
        {"DigestedDataReceivedDuringUpdate", "Did not expect to receive digested data during update operation", Answer::Yes, Answer::No},
        {"DigestedDataRetrievalFailure", "Did not receive digested data during final operation", Answer::Yes, Answer::No},
        {"NotInitialized", "Digest streams are not initialized for use", Answer::Yes, Answer::No},
    };
};

KESTRION_TABLE_ERROR(GenerateKeyShareUsersError, CryptoUsersNotSynchronized, CryptoUserDoesNotExist, UnexpectedUserId) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"CryptoUsersNotSynchronized", "The key cannot be shared with the specified users because the users are not synchronized across the cluster", Answer::No, Answer::No},
        {"CryptoUserDoesNotExist", "The specified crypto user {} does not exist", Answer::No, Answer::No},
        {"UnexpectedUserId", "User ID unexpectedly exceeded limits", Answer::No, Answer::No},
    };
    static GenerateKeyShareUsersError does_not_exist(std::string name) {
        return GenerateKeyShareUsersError(Variant::CryptoUserDoesNotExist, {kestrion_core::plain_field(std::move(name))});
    }
};

// Block padding refused (a padding length above 255: only a block size above 255 gives one).
KESTRION_TABLE_ERROR(PaddingError, PaddingLength) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PaddingLength", "Invalid padding length {}", Answer::No, Answer::No},
    };
};
// clang-format on

// Provider or HSM lost: the family's device-disconnected form; no matching HSM: its internal
// error holding the choice error. A family with a rule of its own provides the static
// `from_get_hsm_connection_error`.
// The rule of a family declared below the session (in core), which cannot name the choice error
// itself; specialised with `static E convert(GetHsmConnectionError)`.
template <class E>
struct GetHsmConnectionErrorRule {};
template <>
struct GetHsmConnectionErrorRule<kestrion_core::session::random::RandomGenerationError> {
    // Logged, and kept whole as the internal error, whatever kind it is.
    static kestrion_core::session::random::RandomGenerationError convert(
        GetHsmConnectionError error);
};

template <>
struct GetHsmConnectionErrorRule<
    kestrion_core::session::attribute::get_attribute::GetObjectAttributesError> {
    // No HSM holding the key is the key not found; a lost provider or HSM a disconnection.
    static kestrion_core::session::attribute::get_attribute::GetObjectAttributesError convert(
        GetHsmConnectionError error);
};

template <class E>
E from_get_hsm_connection_error(GetHsmConnectionError error) {
    if constexpr (requires { E::from_get_hsm_connection_error(std::move(error)); }) {
        return E::from_get_hsm_connection_error(std::move(error));
    } else if constexpr (requires { GetHsmConnectionErrorRule<E>::convert(std::move(error)); }) {
        return GetHsmConnectionErrorRule<E>::convert(std::move(error));
    } else {
        if (error.variant() == GetHsmConnectionError::Variant::NoMatchingHsmFound) {
            return E(CommonProviderError::internal_error(std::move(error)));
        }
        return E(CommonDeviceError(CommonDeviceError::Variant::Disconnected));
    }
}

// Logs the connection error at ERROR, then: a connection that is connecting, disconnected or
// out of step with the fleet's login is the family's device-disconnected form; any other kind is
// its internal error holding the connection error.
void log_connection_error(const HsmConnectionError& error);
bool is_connection_state_error(const HsmConnectionError& error) noexcept;

// A family with a rule of its own provides the static `from_hsm_connection_error`.
template <class E>
E map_common_errors(HsmConnectionError error) {
    if constexpr (requires { E::from_hsm_connection_error(std::move(error)); }) {
        return E::from_hsm_connection_error(std::move(error));
    } else {
        log_connection_error(error);
        if (is_connection_state_error(error)) {
            return E(CommonDeviceError(CommonDeviceError::Variant::Disconnected));
        }
        return E(CommonProviderError::internal_error(std::move(error)));
    }
}

}  // namespace provider_orvo::session::errors

namespace provider_orvo::session {
using errors::EncryptPasswordError;
using errors::GetHsmConnectionError;
}  // namespace provider_orvo::session
