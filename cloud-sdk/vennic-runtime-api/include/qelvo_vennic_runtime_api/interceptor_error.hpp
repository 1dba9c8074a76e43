/*
 * Two error types wrap a cause and keep it reachable through source(), so a failure can be
 * followed from the place that reported it down to what set it off. One is tagged with a kind and
 * an optional interceptor name, the other with a free sentence.
 */
#pragma once
// Errors of interceptor hooks.

#include <optional>
#include <string>
#include <string_view>

#include "qelvo_vennic_types/debug.hpp"

namespace qelvo_vennic_runtime_api::client::interceptors {

using qelvo_vennic_types::BoxError;
using qelvo_vennic_types::DynError;

/// One member per hook, in the interface's order, then the four access kinds.
enum class InterceptorErrorKind {
    ReadBeforeExecution,
    ModifyBeforeSerialization,
    ReadBeforeSerialization,
    ReadAfterSerialization,
    ModifyBeforeRetryLoop,
    ReadBeforeAttempt,
    ModifyBeforeSigning,
    ReadBeforeSigning,
    ReadAfterSigning,
    ModifyBeforeTransmit,
    ReadBeforeTransmit,
    ReadAfterTransmit,
    ModifyBeforeDeserialization,
    ReadBeforeDeserialization,
    ReadAfterDeserialization,
    ModifyBeforeAttemptCompletion,
    ReadAfterAttempt,
    ModifyBeforeCompletion,
    ReadAfterExecution,
    InvalidRequestAccess,
    InvalidResponseAccess,
    InvalidInputAccess,
    InvalidOutputAccess,
};
std::string_view interceptor_error_kind_name(InterceptorErrorKind k);

class InterceptorError final : public DynError {
  public:
    // Takes over the cause; pass nullopt when there is no interceptor to name.
    InterceptorError(InterceptorErrorKind kind, std::optional<std::string> interceptor_name,
                     BoxError source)
        : kind_(kind), name_(std::move(interceptor_name)), source_(std::move(source)) {}
    InterceptorErrorKind kind() const { return kind_; }
    const std::optional<std::string>& interceptor_name() const { return name_; }
    std::string display() const override;
    std::string debug() const override;
    // Null when there is no cause. The pointer is borrowed and must not be used after the last
    // error sharing that cause is gone.
    const DynError* source() const override { return source_.get(); }

  private:
    InterceptorErrorKind kind_;
    std::optional<std::string> name_;
    std::shared_ptr<DynError> source_;
};

/// An error passed on with a sentence about what was being done.
class ContextAttachedError final : public DynError {
  public:
    // Copies the text, so the caller's buffer need not outlive the error.
    ContextAttachedError(std::string_view context, BoxError source)
        : context_(context), source_(std::move(source)) {}
    // Leaves the cause out, so code that prints only this text loses it; walk source() for the
    // rest.
    std::string display() const override { return context_; }
    std::string debug() const override;
    const DynError* source() const override { return source_.get(); }

  private:
    std::string context_;
    std::shared_ptr<DynError> source_;
};

}  // namespace qelvo_vennic_runtime_api::client::interceptors
