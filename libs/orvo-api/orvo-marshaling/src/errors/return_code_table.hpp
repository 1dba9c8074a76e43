// The HSM return-code tables: every code of the four code spaces with the firmware error it
// stands for (the names are the code enumerations' own). Kept as data so one test can walk every
// row.
#pragma once

#include <kestrion_marshaling_common/errors/firmware_error.hpp>

#include <cstdint>
#include <optional>
#include <span>

namespace orvo_marshaling::errors {

using kestrion_marshaling_common::errors::CertificateError;
using kestrion_marshaling_common::errors::TrustAnchorStatus;
using kestrion_marshaling_common::errors::firmware_error::FirmwareErrorVariant;

// The marker of a code that means success: it maps to no firmware error.
inline constexpr std::nullopt_t success = std::nullopt;

struct ReturnCodeRow {
    std::uint32_t code;
    // The firmware error the code maps to, before it is given its payload; empty for success.
    std::optional<FirmwareErrorVariant> error;
    // Which certificate error; read only when `error` is FirmwareErrorVariant::Certificate.
    CertificateError::Variant certificate = CertificateError::Variant::Internal;
    TrustAnchorStatus trust_anchor = TrustAnchorStatus::PartitionTaNotInstalled;
};

// The four code spaces, in the order the mapping consults them. Rows are sorted by code.
enum class CodeSpace : std::uint8_t {
    HsmReturnValue,
    ClusterErrorCodes,
    VadirovuveririErrorType,
    VadirovuveririGeneralErrorType,
};

std::span<const ReturnCodeRow> return_code_table(CodeSpace space) noexcept;

// Device codes of the HSM return values that the vendor's enumeration does not name.
inline constexpr std::uint32_t kUnnamedDeviceCodes[] = {1501, 1504};

// The row of `code` in `space`, or nullptr.
const ReturnCodeRow* find_return_code(CodeSpace space, std::uint32_t code) noexcept;

}  // namespace orvo_marshaling::errors
