/*
 * Renders the errors of request building and response processing as text: message() gives a
 * sentence, debug() names the variant with its values. Errors that wrap another one append the
 * inner error's own text, so a nested failure reads as a chain from the outside in.
 */
#include <orvo_marshaling/common/request_errors.hpp>

#include <fmt/format.h>
#include <kestrion_core/common_errors.hpp>

namespace orvo_marshaling::common {

// The numbers change meaning with the kind: for a calculation failure they are the extended header
// length and the payload length, for a conversion failure first_ alone is the total.
std::string RequestPayloadLengthCalculationError::message() const {
    if (kind_ == Kind::PayloadLengthCalculation) {
        return fmt::format(
            "Failed to compute the total payload length for the request. Extended header len: "
            "{}, payload len: {}.",
            first_, second_);
    }
    return fmt::format("Failed to convert the total payload length {} to u16.", first_);
}

std::string RequestPayloadLengthCalculationError::debug() const {
    if (kind_ == Kind::PayloadLengthCalculation) {
        return fmt::format("PayloadLengthCalculation({}, {})", first_, second_);
    }
    return fmt::format("PayloadLengthConversion({})", first_);
}

// Both kinds share this sentence; only debug() tells them apart. inner_ is dereferenced without a
// check, so it must be set.
std::string ExtendedHeaderError::message() const {
    return "Extended header creation failed. Reason: " + inner_->message();
}

std::string ExtendedHeaderError::debug() const {
    return fmt::format("{}({})",
                       kind_ == Kind::ExtendedHeaderCreation
                           ? "ExtendedHeaderCreation"
                           : "HeaderUpdateWithPayloadLengthFailed",
                       inner_->debug());
}

std::string HsmRequestCreationError::message() const {
    return "Extended header creation failed. Reason: " + inner_->message();
}

// Callable on an rvalue only: the error moves itself into a heap object that the common error then
// carries, so the source must not be asked for its text afterwards.
kestrion_core::common_errors::CommonProviderError HsmRequestCreationError::map_common_errors() && {
    return kestrion_core::common_errors::CommonProviderError::internal_error(
        kestrion_core::BoxedInnerError(
            std::make_unique<HsmRequestCreationError>(std::move(*this))));
}

std::string HsmRequestCreationError::debug() const {
    return "HeaderUpdateWithPayloadLengthFailed(" + inner_->debug() + ")";
}

// code_ is read for GeneralHsmError alone, and text_ is put through quoted_text wherever it is
// printed.
std::string HsmResponseProcessingError::message() const {
    switch (kind_) {
        case Kind::GeneralHsmError:
            return fmt::format("General HSM Error: {}. Response Code: {}", quoted_text(text_),
                               code_);
        case Kind::HeaderProcessingFailed:
            return "Failed to process header.";
        case Kind::PayloadProcessingFailed:
            return "Failed to process payload: " + quoted_text(text_);
        case Kind::InvalidResponsePayloadReceived:
            return "Invalid Hsm response payload received.";
        case Kind::ResponseCodeProcessingFailed:
            return "Failed to process the response code: " + quoted_text(text_);
    }
    return {};
}

std::string HsmResponseProcessingError::debug() const {
    switch (kind_) {
        case Kind::GeneralHsmError:
            // Doubled braces are fmt's escape for literal ones, so the output has the form
            // GeneralHsmError { message: ..., code: 5 }.
            return fmt::format("GeneralHsmError {{ message: {}, code: {} }}", quoted_text(text_),
                               code_);
        case Kind::HeaderProcessingFailed:
            return "HeaderProcessingFailed";
        case Kind::PayloadProcessingFailed:
            return "PayloadProcessingFailed(" + quoted_text(text_) + ")";
        case Kind::InvalidResponsePayloadReceived:
            return "InvalidResponsePayloadReceived";
        case Kind::ResponseCodeProcessingFailed:
            return "ResponseCodeProcessingFailed(" + quoted_text(text_) + ")";
    }
    return {};
}

}  // namespace orvo_marshaling::common
