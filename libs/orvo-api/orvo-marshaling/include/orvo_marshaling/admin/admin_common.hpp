// Helpers shared by the administrative request modules: error payload fields, boxing of builder
// failures and the standard conversion failure of reply parsers.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <kestrion_utils/conversion.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace orvo_marshaling::admin {

using kestrion_core::Answer;
using kestrion_core::ErrorField;
using kestrion_core::ErrorRow;
using kestrion_marshaling_common::errors::FirmwareError;
using kestrion_utils::conversion::ConversionError;
using kestrion_utils::conversion::ReadCursor;
using Bytes = std::vector<std::uint8_t>;

// A text payload shown in its quoted debug form in both the display and the debug text.
inline ErrorField quoted_field(std::string_view text) {
    std::string quoted = kestrion_core::debug_quoted(text);
    return ErrorField{quoted, quoted};
}

// Moves an error into a new heap object, as every InternalError variant holds it.
template <class E>
kestrion_core::BoxedInnerError boxed(E&& error) {
    return std::make_unique<std::remove_cvref_t<E>>(std::forward<E>(error));
}

// The firmware error a reply that cannot be read becomes (logs the conversion error).
inline FirmwareError processing_error(const ConversionError& error) {
    return FirmwareError::from_conversion_error(error);
}

inline FirmwareError hsm_response_processing() {
    return FirmwareError(FirmwareError::Variant::HsmResponseProcessing);
}

}  // namespace orvo_marshaling::admin
