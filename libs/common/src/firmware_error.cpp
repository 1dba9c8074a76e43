/*
 * Gives HSM and certificate failures a readable message, a compact debug form and yes/no answers
 * about cause and retry. A FirmwareError holds just a variant and its payload; name, text and
 * answers come from the table row that row() returns for that variant. The constructors compare
 * the payload with that row and throw on a mismatch, so message() and debug() can use code_ or
 * certificate_ without checking again. A nested CertificateError supplies its own part of the text
 * and, where the row says Inner, the cause.
 */
#include "kestrion_marshaling_common/errors/firmware_error.hpp"

#include <fmt/format.h>

#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/conversion.hpp>

namespace kestrion_marshaling_common::errors {

namespace certificate_error {

std::string CertificateError::message() const {
    switch (variant_) {
        case Variant::Internal:
            return "Internal error code: " + firmware_error::format_return_code(code_);
        case Variant::VerificationFailed:
            return "Certification verification is failed.";
        // The status is tested against one value, so anything other than PartitionTaNotInstalled
        // reads as already installed.
        case Variant::HsmTrustAnchor:
            return status_ == TrustAnchorStatus::PartitionTaNotInstalled
                       ? "Requested trust anchor is not available."
                       : "Trust anchor is already installed in Hsm.";
    }
    return {};
}

// Codes are printed in decimal here but in hex by message(): 164 gives Internal(164) against
// 0x000000A4.
std::string CertificateError::debug() const {
    switch (variant_) {
        case Variant::Internal:
            return fmt::format("Internal({})", code_);
        case Variant::VerificationFailed:
            return "VerificationFailed";
        case Variant::HsmTrustAnchor:
            return status_ == TrustAnchorStatus::PartitionTaNotInstalled
                       ? "HsmTrustAnchor(PartitionTaNotInstalled)"
                       : "HsmTrustAnchor(PartitionTaInstalled)";
    }
    return {};
}

}  // namespace certificate_error

namespace firmware_error {

namespace {
constexpr std::string_view log_target = "kestrion_marshaling_common::errors::firmware_error";
}

// Pads to eight hex digits, which hold any 32-bit value, so the result has a fixed length of ten
// characters: 0 gives 0x00000000.
std::string format_return_code(std::uint32_t code) {
    return fmt::format("0x{:08X}", code);
}

// variant_ must be set before the body runs, because row() looks it up. Variants that need a code
// or a certificate are refused here.
FirmwareError::FirmwareError(Variant variant) : variant_(variant) {
    if (row().payload != FirmwarePayload::None) {
        throw kestrion_core::KestrionPanic(
            fmt::format("firmware error {} needs its payload", row().name));
    }
}

FirmwareError::FirmwareError(Variant variant, std::uint32_t code) : variant_(variant), code_(code) {
    if (row().payload != FirmwarePayload::Code) {
        throw kestrion_core::KestrionPanic(
            fmt::format("firmware error {} carries no return code", row().name));
    }
}

// Needs no payload check, since the variant is fixed to the one that carries a certificate.
FirmwareError::FirmwareError(CertificateError certificate)
    : variant_(Variant::Certificate), certificate_(certificate) {}

FirmwareError FirmwareError::from_conversion_error(
    const kestrion_utils::conversion::ConversionError& error) {
    // The conversion detail survives only in this log line: the returned variant has no payload to
    // hold it.
    KLOG_ERROR("Error in deserialization of data: {}", error.message());
    return FirmwareError(Variant::HsmResponseProcessing);
}

std::string FirmwareError::message() const {
    std::string_view text = row().text;
    std::string out;
    // Only the first placeholder found is replaced, and {code} is looked for before
    // {certificate_error}. The 6 and 19 added below are the placeholders' lengths, braces
    // included, and must change if the placeholders are renamed.
    if (auto pos = text.find("{code}"); pos != std::string_view::npos) {
        out.append(text.substr(0, pos));
        out += format_return_code(code_);
        out.append(text.substr(pos + 6));
    } else if (auto cpos = text.find("{certificate_error}"); cpos != std::string_view::npos) {
        out.append(text.substr(0, cpos));
        out += certificate_.message();
        out.append(text.substr(cpos + 19));
    } else {
        out.assign(text);
    }
    return out;
}

std::string FirmwareError::debug() const {
    switch (row().payload) {
        case FirmwarePayload::None:
            return std::string(row().name);
        case FirmwarePayload::Code:
            return fmt::format("{}({})", row().name, code_);
        case FirmwarePayload::Certificate:
            return fmt::format("{}({})", row().name, certificate_.debug());
    }
    return {};
}

bool FirmwareError::error_cause() const {
    // Inner means the row cannot decide alone, so the wrapped certificate error answers.
    if (row().cause == kestrion_core::Answer::Inner) {
        return certificate_.error_cause();
    }
    return row().cause == kestrion_core::Answer::Yes;
}

bool FirmwareError::retryable() const {
    // Unlike error_cause(), this does not consult the certificate: a row marked Inner would give
    // false.
    return row().retry == kestrion_core::Answer::Yes;
}

std::string ResponseCodeToFirmwareErrorConversionError::message() const {
    return "Failed to map response code firmware error. Internal error code: " +
           format_return_code(code_);
}

std::string ResponseCodeToFirmwareErrorConversionError::debug() const {
    return fmt::format("ResponseCodeToFirmwareErrorConversionError({})", code_);
}

}  // namespace firmware_error
}  // namespace kestrion_marshaling_common::errors
