// Errors of building and measuring HSM request and response objects.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_core/kestrion_inner_error.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrion_core::common_errors {
// Defines the error values passed up when an HSM request cannot be sized, built or given its
// header, or when a reply cannot be processed. Each value holds a kind plus the lengths, text,
// code or boxed error that kind needs, and callers read it through the KestrionInnerError
// interface. Errors that add a layer take their cause and retry answers from the boxed error, so
// those answers survive the nesting; the others decide for themselves. CommonProviderError is only
// declared here, enough to name it as a return type; code that calls map_common_errors needs its
// full definition.
class CommonProviderError;
}

namespace orvo_marshaling::common {

// Both kinds share two size fields, whose meaning depends on the kind, so read kind_ before
// interpreting them.
class RequestPayloadLengthCalculationError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t { PayloadLengthCalculation, PayloadLengthConversion };

    static RequestPayloadLengthCalculationError payload_length_calculation(
        std::size_t extended_header_len, std::size_t payload_len) {
        // The braced return needs the private constructor to stay non-explicit. Lengths 16 and
        // 70000 are stored as first_ = 16 and second_ = 70000, unsummed.
        return {Kind::PayloadLengthCalculation, extended_header_len, payload_len};
    }
    static RequestPayloadLengthCalculationError payload_length_conversion(std::size_t total) {
        // Only the total is known here, so second_ is a filler 0 and not a measured length.
        return {Kind::PayloadLengthConversion, total, 0};
    }

    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }

  private:
    RequestPayloadLengthCalculationError(Kind kind, std::size_t first, std::size_t second)
        : kind_(kind), first_(first), second_(second) {}
    Kind kind_;
    std::size_t first_;
    std::size_t second_;
};

// Base of the errors that only wrap an inner error and take cause and retryability from it.
class WrappingError : public kestrion_core::KestrionInnerError {
  public:
    // `inner` must hold an error: the accessors here and in the derived classes dereference it
    // without a check.
    explicit WrappingError(kestrion_core::BoxedInnerError inner) : inner_(std::move(inner)) {}
    const kestrion_core::KestrionInnerError& inner() const noexcept { return *inner_; }
    // Callable only on an rvalue, because it gives the boxed error away; afterwards the text,
    // cause and retry accessors must not be called on this object.
    kestrion_core::BoxedInnerError into_inner() && noexcept { return std::move(inner_); }
    bool error_cause() const override { return inner_->error_cause(); }
    bool retryable() const override { return inner_->retryable(); }

  protected:
    kestrion_core::BoxedInnerError inner_;
};

// Its one variant, Internal(inner): the text is the inner error's, unchanged.
class RequestUpdateLengthError final : public WrappingError {
  public:
    using WrappingError::WrappingError;
    std::string message() const override { return inner_->message(); }
    std::string debug() const override { return "Internal(" + inner_->debug() + ")"; }
};

// The kind tells which header step failed but has no effect on cause or retryability, which still
// come from the inner error.
class ExtendedHeaderError final : public WrappingError {
  public:
    enum class Kind : std::uint8_t { ExtendedHeaderCreation, HeaderUpdateWithPayloadLengthFailed };
    ExtendedHeaderError(Kind kind, kestrion_core::BoxedInnerError inner)
        : WrappingError(std::move(inner)), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    std::string debug() const override;

  private:
    Kind kind_;
};

// Its one variant, HeaderUpdateWithPayloadLengthFailed(inner).
class HsmRequestCreationError final : public WrappingError {
  public:
    using WrappingError::WrappingError;
    std::string message() const override;
    std::string debug() const override;
    // The shared provider error InternalError holding this error, for callers whose error
    // enumeration keeps it in their provider variant; nothing is logged.
    kestrion_core::common_errors::CommonProviderError map_common_errors() &&;
};

// Cause is true and retryable false for every kind, so a caller wanting to treat one HSM status
// differently has to look at it before this error replaces it.
class HsmResponseProcessingError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t {
        GeneralHsmError,
        HeaderProcessingFailed,
        PayloadProcessingFailed,
        InvalidResponsePayloadReceived,
        ResponseCodeProcessingFailed,
    };

    // The only factory that stores a nonzero code; the others leave code_ at 0, and those without
    // a message leave text_ empty.
    static HsmResponseProcessingError general_hsm_error(std::string message, std::uint32_t code) {
        return {Kind::GeneralHsmError, std::move(message), code};
    }
    static HsmResponseProcessingError header_processing_failed() {
        return {Kind::HeaderProcessingFailed, {}, 0};
    }
    static HsmResponseProcessingError payload_processing_failed(std::string message) {
        return {Kind::PayloadProcessingFailed, std::move(message), 0};
    }
    static HsmResponseProcessingError invalid_response_payload_received() {
        return {Kind::InvalidResponsePayloadReceived, {}, 0};
    }
    static HsmResponseProcessingError response_code_processing_failed(std::string message) {
        return {Kind::ResponseCodeProcessingFailed, std::move(message), 0};
    }

    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override { return true; }
    bool retryable() const override { return false; }

  private:
    HsmResponseProcessingError(Kind kind, std::string text, std::uint32_t code)
        : kind_(kind), text_(std::move(text)), code_(code) {}
    Kind kind_;
    std::string text_;
    std::uint32_t code_;
};

// Builder return codes the wrapper tells apart.
inline constexpr std::uint32_t kBuilderMallocFailed = 0x4000004A;
inline constexpr std::uint32_t kBuilderInvalidMessage = 0x4000004B;

class HsmRequestFfiError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t {
        FfiUnhandledRc,
        CApiMallocFailed,
        CApiInvalidParameters,
        SliceGenerationFailed,
        InvalidRequestFormat,
        PointerConversionFailed,
        RequestHeaderPointerHandling,
    };

    // Sets the kind alone, leaving code_ at 0 and inner_ empty. Use the factories below for the
    // two kinds that carry data, or that data is lost.
    explicit HsmRequestFfiError(Kind kind) : kind_(kind) {}
    static HsmRequestFfiError ffi_unhandled_rc(std::uint32_t code) {
        HsmRequestFfiError error(Kind::FfiUnhandledRc);
        // The code is kept as a raw number: crypto::from_ffi_error later prints 0x40000188 as the
        // eight digits 40000188.
        error.code_ = code;
        return error;
    }
    static HsmRequestFfiError pointer_conversion_failed(kestrion_core::BoxedInnerError inner) {
        HsmRequestFfiError error(Kind::PointerConversionFailed);
        error.inner_ = std::move(inner);
        return error;
    }
    // The error a nonzero builder return code stands for.
    static HsmRequestFfiError from_builder_code(std::uint32_t code);

    Kind kind() const noexcept { return kind_; }
    std::uint32_t code() const noexcept { return code_; }
    // Null unless the error came from pointer_conversion_failed. The pointer is borrowed and must
    // not outlive this error.
    const kestrion_core::KestrionInnerError* source() const noexcept { return inner_.get(); }

    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override;
    bool retryable() const override;

  private:
    Kind kind_;
    std::uint32_t code_ = 0;
    kestrion_core::BoxedInnerError inner_;
};

// A text in the quoted debug form (the core's one form for every error).
inline std::string quoted_text(std::string_view text) {
    return kestrion_core::debug_quoted(text);
}

}  // namespace orvo_marshaling::common
