// The interface every error type of the system implements, and the one exception type.
//
// Errors are values (std::expected<T, SomeError>); KestrionPanic stands only for a broken
// invariant and is caught at every task wrapper and exported C entry point.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace kestrion_core {

class KestrionPanic : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

class KestrionInnerError {
  public:
    virtual ~KestrionInnerError() = default;

    // Display text, exactly as the error tables give it.
    virtual std::string message() const = 0;
    // Variant name, followed for payload variants by the payloads' debug forms in parentheses.
    virtual std::string debug() const = 0;
    // true: the failure lies with the HSM, its connection or the provider's own machinery;
    // false: the request itself was at fault.
    virtual bool error_cause() const = 0;
    // Whether sending the same request again (possibly to another HSM) may succeed.
    virtual bool retryable() const = 0;
    // The error itself, for inspection in tests. Types outside the core keep this default.
    virtual const KestrionInnerError& test_inner_error() const {
        throw KestrionPanic("not implemented");
    }
};

using BoxedInnerError = std::unique_ptr<KestrionInnerError>;

}  // namespace kestrion_core
