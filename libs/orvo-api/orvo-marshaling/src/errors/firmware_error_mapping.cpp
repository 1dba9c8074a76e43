/*
 * Turns a numeric HSM status into either success or a FirmwareError. The code is looked up in four
 * return-code tables in a fixed order, and the first row that carries an error decides the
 * variant. The variant's payload kind then settles whether the raw code, a certificate error or
 * nothing travels with it. A nonzero code that gets no error from the tables still fails, as
 * UnMappedErrorCode holding the number. The second public function turns the result round for
 * callers that need the error itself, so there code 0 is the failure.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/return_codes.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>

#include <string>

#include "return_code_table.hpp"

namespace orvo_marshaling::errors {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::errors";

using Variant = FirmwareError::Variant;

using kestrion_marshaling_common::errors::firmware_error::firmware_error_table;
using kestrion_marshaling_common::errors::firmware_error::FirmwarePayload;

CertificateError to_certificate_error(const ReturnCodeRow& row, std::uint32_t code) {
    switch (row.certificate) {
        case CertificateError::Variant::Internal:
            return CertificateError::internal(code);
        case CertificateError::Variant::VerificationFailed:
            return CertificateError::verification_failed();
        case CertificateError::Variant::HsmTrustAnchor:
            return CertificateError::hsm_trust_anchor(row.trust_anchor);
    }
    // Reached only if the row holds a value outside the enumerators; the code is still kept.
    return CertificateError::internal(code);
}

// The firmware error of a row that does not mean success; the variant's own payload kind says
// whether it carries the code.
FirmwareError to_firmware_error(const ReturnCodeRow& row, std::uint32_t code) {
    // The row must carry an error, since the optional is read unchecked; the caller skips success
    // rows first.
    const Variant variant = *row.error;
    // The variant's numeric value is the index, so firmware_error_table must keep its entries in
    // enumerator order.
    switch (firmware_error_table[static_cast<std::size_t>(variant)].payload) {
        case FirmwarePayload::None:
            return FirmwareError(variant);
        case FirmwarePayload::Code:
            return FirmwareError(variant, code);
        case FirmwarePayload::Certificate:
            return FirmwareError(to_certificate_error(row, code));
    }
    return FirmwareError(Variant::UnMappedErrorCode, code);
}

std::string_view code_name(CodeSpace space, std::uint32_t code) {
    switch (space) {
        case CodeSpace::HsmReturnValue:
            // Two of the device codes 1500 to 1508 have no name in the vendor enumeration.
            if (code == kUnnamedDeviceCodes[0]) return "RET_DEVICE_ERROR_1501";
            if (code == kUnnamedDeviceCodes[1]) return "RET_DEVICE_ERROR_1504";
            return orvo_api_sys::debug_name(static_cast<orvo_api_sys::HSMReturnValue>(code));
        case CodeSpace::ClusterErrorCodes:
            return orvo_api_sys::debug_name(static_cast<orvo_api_sys::cluster_error_codes>(code));
        case CodeSpace::VadirovuveririErrorType:
            return orvo_api_sys::debug_name(
                static_cast<orvo_api_sys::vadirovuveriri_error_type>(code));
        case CodeSpace::VadirovuveririGeneralErrorType:
            return orvo_api_sys::debug_name(
                static_cast<orvo_api_sys::vadirovuveriri_general_error_type>(code));
    }
    return {};
}

void trace_stage(CodeSpace space, std::uint32_t code, const FirmwareError* error) {
    // Tested first so that the name lookup and the debug text cost nothing while tracing is off.
    if (!kestrion_sdk_common::logging::level_enabled(kestrion_sdk_common::logging::Level::Trace)) {
        return;
    }
    const std::string_view name = code_name(space, code);
    // Codes of the first two spaces are logged as Err(...), those of the other two as the bare
    // error.
    const bool result_form =
        space == CodeSpace::HsmReturnValue || space == CodeSpace::ClusterErrorCodes;
    if (error == nullptr) {
        KLOG_TRACE("Mapped {} to Ok(())", name);
    } else if (!result_form) {
        KLOG_TRACE("Mapped {} to {}", name, error->debug());
    } else {
        KLOG_TRACE("Mapped {} to Err({})", name, error->debug());
    }
}

}  // namespace

std::expected<void, FirmwareError> from_u32_to_firmware_error(std::uint32_t code) {
    // Zero returns before a table is consulted, so a row for code 0 would have no effect on this
    // function.
    if (code == 0) {
        return {};
    }
    KLOG_TRACE("Mapped error {} received from HSM to FirmwareError {}", code,
               orvo_api_sys::Vdr2ResultAsString(code));
    // The order matters: a code listed with an error in two spaces gets the error of the earlier
    // one.
    for (const CodeSpace space :
         {CodeSpace::HsmReturnValue, CodeSpace::ClusterErrorCodes,
          CodeSpace::VadirovuveririErrorType, CodeSpace::VadirovuveririGeneralErrorType}) {
        const ReturnCodeRow* row = find_return_code(space, code);
        if (row == nullptr) {
            continue;
        }
        if (!row->error) {
            // RET_AUTH_SUCCESS and RET_USER_LOGGED_IN: the table's "no error" hands the code on,
            // and no other stage holds it, so it ends unmapped. Only 0 is success.
            trace_stage(space, code, nullptr);
            continue;
        }
        FirmwareError error = to_firmware_error(*row, code);
        // Must run before the move below, because it reads the error through a pointer.
        trace_stage(space, code, &error);
        return std::unexpected(std::move(error));
    }
    KLOG_ERROR("Failed to map return value {} to any known error enum.", code);
    return std::unexpected(FirmwareError(Variant::UnMappedErrorCode, code));
}

std::expected<FirmwareError, ResponseCodeToFirmwareErrorConversionError>
from_u32_to_orvo_firmware_error(std::uint32_t code) {
    auto mapped = from_u32_to_firmware_error(code);
    // Only code 0 yields a value here, and it has no firmware error to convert.
    if (mapped) {
        return std::unexpected(ResponseCodeToFirmwareErrorConversionError(code));
    }
    return std::move(mapped.error());
}

}  // namespace orvo_marshaling::errors
