/*
 * Builds the requests that initialize an application and authorize a session on the HSM, and
 * interprets the replies. For a request, a vendor builder runs inside a lambda and fills a
 * captured request; if that fails, the FFI error is logged and translated into the operation's own
 * error type. A reply passes three checks in a fixed order: the header status, the exact payload
 * size, then the result code at payload offset 0. Payload fields are read only after the size
 * check, which keeps the reads within bounds. The two operations share no state here.
 */
#include <fmt/format.h>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/admin/app_initialize.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>

namespace orvo_marshaling::app_initialize {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::app_initialize";
// Compared with the return code of the vendor builder, not with a status from the HSM.
constexpr std::uint32_t kInvalidInputData = 0x4000021C;
// Covers the last field read below, 4 bytes at offset 16: 16 + 4 = 20.
constexpr std::size_t kReplySize = 20;
}  // namespace

AppInitializeError app_initialize_error_from(HsmRequestFfiError error) {
    using V = AppInitializeError::Variant;
    // Logged before anything else because the invalid-parameter result below drops the code, and
    // because `error` is moved from at the end.
    KLOG_ERROR("HsmRequestFfiError received during app initialization: {}", error.debug());
    if (error.kind() == HsmRequestFfiError::Kind::FfiUnhandledRc) {
        // This one code gets a variant of its own; any other unhandled code is kept as a decimal
        // number in the error's text.
        if (error.code() == kInvalidInputData) {
            return AppInitializeError(V::CApiInvalidParameterSpecified);
        }
        return AppInitializeError(
            V::FfiUnhandledRc,
            {admin::quoted_field(fmt::format("C API Return Code: {}", error.code()))});
    }
    return AppInitializeError(V::UnexpectedRequestGenerationError, admin::boxed(std::move(error)));
}

// Takes no input: the builder's arguments are all fixed here.
std::expected<HsmRequest, AppInitializeError> ApplInitializeCommand::create_initialize_request() {
    auto request = HsmRequest::from_vdr2_fn([](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2Initialize5(0, 0xFFFFFFFF, 0, "PARTITION_1", captured);
    });
    if (!request) {
        return std::unexpected(app_initialize_error_from(std::move(request.error())));
    }
    // `*request` is an lvalue, so without the move the request would not be moved out of the local
    // `expected`.
    return std::move(*request);
}

std::expected<InitializationProps, AppInitializeError> InitializationProps::from_hsm_response(
    HsmResponse response) {
    using V = AppInitializeError::Variant;
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        KLOG_ERROR("Hsm returned failure for Application Initialize request. Error: {}",
                   status.error().debug());
        return std::unexpected(AppInitializeError(V::HsmOperationFailed, status.error()));
    }
    KLOG_TRACE("Successfully verified hsm response for app initialize.");
    const auto& payload = response.payload;
    // The match is exact, so a longer payload is refused just like a short one. The reads below
    // rely on this check.
    if (payload.size() != kReplySize) {
        KLOG_ERROR(
            "Failed to process response of application initialization. Response: {}. Error: {}",
            response.debug(),
            admin::ConversionError::invalid_length_of_slice(kReplySize, payload.size()).message());
        // This error carries no detail; the expected and actual sizes appear only in the log line
        // above.
        return std::unexpected(AppInitializeError(V::HsmResponseProcessingFailed));
    }
    KLOG_TRACE("Successfully processed response of application initialization.");
    // Read as little-endian, unlike the two fields below. Zero is the same in either order, so
    // only the reported number depends on it: bytes 05 00 00 00 give 5.
    const std::uint32_t code = orvo_api_sys::byte_order::get_le<std::uint32_t>(payload, 0);
    if (code != 0) {
        KLOG_ERROR("HSM failed to process initialize request: {}.", code);
        return std::unexpected(AppInitializeError(
            V::HsmOperationFailed,
            common::HsmResponseProcessingError::general_hsm_error("Initialize Failed", code)));
    }
    // The value at offset 16 comes first and the one at offset 4 second. Both are 32-bit, so
    // swapping them would still compile. Big-endian bytes 00 00 01 02 give 258.
    return InitializationProps{orvo_api_sys::byte_order::get_be<std::uint32_t>(payload, 16),
                               orvo_api_sys::byte_order::get_be<std::uint32_t>(payload, 4)};
}

}  // namespace orvo_marshaling::app_initialize

namespace orvo_marshaling::authorize_session {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::authorize_session";
// Differs from the initialize reply's 20; the enclosing namespaces keep the two constants apart.
// Only the first 4 bytes are interpreted.
constexpr std::size_t kReplySize = 16;
}  // namespace

// No return code is singled out here, so every unhandled one keeps its number in the error.
AuthorizeSessionError authorize_session_error_from(HsmRequestFfiError error) {
    using V = AuthorizeSessionError::Variant;
    KLOG_ERROR("HsmRequestFfiError received during authorize session: {}", error.debug());
    if (error.kind() == HsmRequestFfiError::Kind::FfiUnhandledRc) {
        return AuthorizeSessionError(
            V::FfiUnhandledRc,
            {admin::quoted_field(fmt::format("C API Return Code: {}", error.code()))});
    }
    return AuthorizeSessionError(V::UnexpectedRequestGenerationError,
                                 admin::boxed(std::move(error)));
}

// Both handles must have been set. The session handle is checked first, so if both are absent only
// InvalidSessionHandle is reported. The checks test presence, not value, so a handle of 0 passes.
std::expected<HsmRequest, AuthorizeSessionError>
AuthorizeSessionCommandBuilder::create_authorize_request() const {
    using V = AuthorizeSessionError::Variant;
    if (!session_handle) {
        return std::unexpected(AuthorizeSessionError(V::InvalidSessionHandle));
    }
    if (!target_session_handle) {
        return std::unexpected(AuthorizeSessionError(V::InvalidTargetSessionHandle));
    }
    const std::uint32_t session = *session_handle;
    const std::uint32_t target = *target_session_handle;
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        // Both handles are 32-bit numbers, so the compiler would not notice if they were swapped.
        return orvo_api_sys::Vdr2AuthorizeSessionCommon(session, target, captured);
    });
    if (!request) {
        return std::unexpected(authorize_session_error_from(std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<void, AuthorizeSessionResponseError>
AuthorizeSessionCommandBuilder::process_authorize_response(HsmResponse response) {
    using V = AuthorizeSessionResponseError::Variant;
    // A failed header status is returned without a log line here, unlike in the initialize path,
    // so the caller has to report it.
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(
            AuthorizeSessionResponseError(V::HsmOperationFailed, status.error()));
    }
    KLOG_TRACE("HSM returned SUCCESS response code for authorize session.");
    if (response.payload.size() != kReplySize) {
        KLOG_ERROR(
            "Failed to process response of session authorization. Response: {}. Error: {}",
            response.debug(),
            admin::ConversionError::invalid_length_of_slice(kReplySize, response.payload.size())
                .message());
        return std::unexpected(AuthorizeSessionResponseError(V::HsmResponseProcessingFailed));
    }
    KLOG_TRACE("Successfully processed response of session authorization.");
    const std::uint32_t code = orvo_api_sys::byte_order::get_le<std::uint32_t>(response.payload, 0);
    if (code != 0) {
        KLOG_ERROR("HSM failed to authorize session: {}.", code);
        // The same variant as for a failed header status; only the wrapped error, with its text
        // and code, tells the two apart.
        return std::unexpected(AuthorizeSessionResponseError(
            V::HsmOperationFailed, common::HsmResponseProcessingError::general_hsm_error(
                                       "Authorize Session Failed", code)));
    }
    KLOG_TRACE("Authorize session response successful.");
    return {};
}

}  // namespace orvo_marshaling::authorize_session
