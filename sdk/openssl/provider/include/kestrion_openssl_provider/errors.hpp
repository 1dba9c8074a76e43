// Error values of the OpenSSL-facing side. They all end at the OpenSSL boundary as 0 or NULL with
// one ERROR line, so none of them carries a cause or retry classification of its own.
#pragma once

#include <kestrion_core/kestrion_inner_error.hpp>

#include <memory>
#include <string>
#include <utility>

namespace kestrion_openssl_provider::context::error {

// A variant name and a display text; payload variants put the payload's text into both.
class ProviderSideError : public kestrion_core::KestrionInnerError {
  public:
    ProviderSideError(std::string variant, std::string text, std::string payload_debug = {})
        : variant_(std::move(variant)),
          text_(std::move(text)),
          payload_debug_(std::move(payload_debug)) {}

    const std::string& variant() const noexcept { return variant_; }
    std::string message() const override { return text_; }
    std::string debug() const override {
        return payload_debug_.empty() ? variant_ : variant_ + "(" + payload_debug_ + ")";
    }
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }

  private:
    std::string variant_;
    std::string text_;
    std::string payload_debug_;
};

// "Library is not initialized" / "Object handle is invalid".
class FacadeGetObjectError final : public ProviderSideError {
  public:
    enum class Kind { LibraryNotInitialized, InvalidObjectHandle };
    explicit FacadeGetObjectError(Kind kind)
        : ProviderSideError(
              kind == Kind::LibraryNotInitialized ? "LibraryNotInitialized" : "InvalidObjectHandle",
              kind == Kind::LibraryNotInitialized ? "Library is not initialized"
                                                  : "Object handle is invalid"),
          kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

  private:
    Kind kind_;
};

class ObjectManagerError final : public ProviderSideError {
  public:
    enum class Kind {
        InvalidHandle,
        WrongObjectType,
        InvalidAlgorithmType,
        ProviderContextDropped,
        FacadeGetObject,
        InternalError,
        InvalidTransition,
        InvalidTransitionDigestOp
    };
    static ObjectManagerError invalid_handle(std::uint64_t handle);
    static ObjectManagerError wrong_object_type(std::uint64_t handle, std::string_view expected,
                                                std::string_view actual);
    static ObjectManagerError invalid_algorithm_type(std::string_view expected,
                                                     std::string_view given);
    static ObjectManagerError provider_context_dropped();
    static ObjectManagerError facade_get_object(const FacadeGetObjectError& e);
    static ObjectManagerError internal_error(std::string_view text);
    // States by their value names ("Unset", "Sign", "DigestSign", ...).
    static ObjectManagerError invalid_transition(std::string_view from, std::string_view to);
    static ObjectManagerError invalid_transition_digest_op(std::string_view from,
                                                           std::string_view to);
    Kind kind() const noexcept { return kind_; }

  private:
    ObjectManagerError(Kind kind, std::string variant, std::string text, std::string payload = {})
        : ProviderSideError(std::move(variant), std::move(text), std::move(payload)), kind_(kind) {}
    Kind kind_;
};

// The error of every forwarding function and of building the software-provider context.
class DelegationError final : public ProviderSideError {
  public:
    enum class Kind {
        FunctionNotFound,
        OperationFailed,
        AlgorithmNotSupported,
        ProviderContextMismatch,
        FacadeGetObject,
        ObjectManager,
        OsslLibCtxError,
        OsslProviderError,
        OsslAlgorithmError,
        OsslNativeContext
    };
    static DelegationError function_not_found(std::string text);
    static DelegationError operation_failed(std::string text);
    static DelegationError algorithm_not_supported(std::string text);
    static DelegationError provider_context_mismatch();
    static DelegationError facade_get_object(const FacadeGetObjectError& e);
    static DelegationError object_manager(const ObjectManagerError& e);
    static DelegationError lib_ctx(std::string inner);
    static DelegationError provider(std::string inner);
    static DelegationError algorithm(std::string inner);
    // Variants 9..21: `family_variant` such as "OsslDigestCtxError", `family_text` such as
    // "OpenSSL digest context error".
    static DelegationError native_context(std::string family_variant, std::string_view family_text,
                                          std::string inner);
    Kind kind() const noexcept { return kind_; }

  private:
    DelegationError(Kind kind, std::string variant, std::string text, std::string payload = {})
        : ProviderSideError(std::move(variant), std::move(text), std::move(payload)), kind_(kind) {}
    Kind kind_;
};

// Everything on OpenSSL's error stack of this thread, as one line (empties the stack).
std::string openssl_error_stack();

}  // namespace kestrion_openssl_provider::context::error
