// Application initialisation and session authorisation: the two vendor-built commands of the
// connect sequence, and their reply checks.
#pragma once

#include <orvo_marshaling/admin/admin_common.hpp>

#include <cstdint>
#include <expected>
#include <optional>

namespace orvo_marshaling::app_initialize {

using admin::Answer;
using admin::ErrorRow;
using common::HsmRequest;
using common::HsmRequestFfiError;
using common::HsmResponse;

// clang-format off
KESTRION_TABLE_ERROR(AppInitializeError, HsmResponseProcessingFailed, FfiUnhandledRc,
                     CApiInvalidParameterSpecified, UnexpectedRequestGenerationError,
                     HsmOperationFailed) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"HsmResponseProcessingFailed", "Failed to create HsmResponse structure.", Answer::No, Answer::No},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Error: {}.", Answer::Yes, Answer::No},
        {"CApiInvalidParameterSpecified", "Invalid parameter specified to orvo_api.", Answer::Yes, Answer::No},
        {"UnexpectedRequestGenerationError", "Failed to generated HSM request. Error: {inner}", Answer::Inner, Answer::Inner},
        {"HsmOperationFailed", "HSM returned error. Error: {inner}", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

// The two values of a successful application initialisation. `initialization_value` (reply bytes
// 16-19) is the application value that every end-to-end initialisation carries;
// `response_flags` (bytes 4-7) is the value login binds into the password plaintext.
struct InitializationProps {
    std::uint32_t initialization_value = 0;
    std::uint32_t response_flags = 0;

    static std::expected<InitializationProps, AppInitializeError> from_hsm_response(
        HsmResponse response);
    friend bool operator==(const InitializationProps&, const InitializationProps&) = default;
};

struct ApplInitializeCommand {
    // Registers the application with the partition "PARTITION_1"; expects a 20-byte reply.
    static std::expected<HsmRequest, AppInitializeError> create_initialize_request();
};

AppInitializeError app_initialize_error_from(HsmRequestFfiError error);

}  // namespace orvo_marshaling::app_initialize

namespace orvo_marshaling::authorize_session {

using admin::Answer;
using admin::ErrorRow;
using common::HsmRequest;
using common::HsmRequestFfiError;
using common::HsmResponse;

// clang-format off
KESTRION_TABLE_ERROR(AuthorizeSessionError, InvalidSessionHandle, InvalidTargetSessionHandle,
                     FfiUnhandledRc, UnexpectedHsmResponseLength, UnexpectedRequestGenerationError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InvalidSessionHandle", "Invalid session handle specified.", Answer::No, Answer::No},
        {"InvalidTargetSessionHandle", "Invalid target session handle specified.", Answer::No, Answer::No},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Error: {}.", Answer::Yes, Answer::No},
        {"UnexpectedHsmResponseLength", "Unexpected response received from the HSM.", Answer::Yes, Answer::No},
        {"UnexpectedRequestGenerationError", "Failed to generated HSM request. Error: {inner}", Answer::Inner, Answer::Inner},
    };
};

KESTRION_TABLE_ERROR(AuthorizeSessionResponseError, HsmResponseProcessingFailed, HsmOperationFailed) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"HsmResponseProcessingFailed", "Failed to create HsmResponse structure.", Answer::No, Answer::No},
        {"HsmOperationFailed", "HSM returned error. Error: {inner}", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

struct AuthorizeSessionCommandBuilder {
    // The handle the command is issued on, and the handle it authorises.
    std::optional<std::uint32_t> session_handle;
    std::optional<std::uint32_t> target_session_handle;

    std::expected<HsmRequest, AuthorizeSessionError> create_authorize_request() const;
    static std::expected<void, AuthorizeSessionResponseError> process_authorize_response(
        HsmResponse response);
};

AuthorizeSessionError authorize_session_error_from(HsmRequestFfiError error);

}  // namespace orvo_marshaling::authorize_session
