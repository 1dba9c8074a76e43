// Errors of a server link: one connect attempt, building the link, and one request over it.
#pragma once

#include <kestrion_core/common_errors.hpp>
#include <kestrion_core/kestrion_inner_error.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace kestrion_provider_common::server_connection::error {

// Failures around the temporary file for the client's CA certificate. It reaches callers wrapped
// by ConnectionError::client_ca_cert_processing, and then ConnectionError's own verdicts count,
// which are also true for that kind.
class ClientCaCertError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t { TempDirCreate, TempFileCreate, WriteToTempFile };
    ClientCaCertError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override { return true; }
    bool retryable() const override { return true; }

  private:
    Kind kind_;
    std::string text_;
};

class ConnectionError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t {
        TcpServerConnection,
        TlsServerConnection,
        InvalidClientCert,
        InvalidCACertificate,
        InvalidNetworkMapping,
        ClientSSLInitialization,
        ConnectionTimeout,
        ClientCaCertProcessing,
    };
    // Leaves ca_ null and certificate_rejected_ false. A ClientCaCertProcessing error or a
    // rejected server certificate therefore has to come from its factory, or the detail is lost.
    explicit ConnectionError(Kind kind, std::string text = {})
        : kind_(kind), text_(std::move(text)) {}
    static ConnectionError client_ca_cert_processing(ClientCaCertError inner) {
        ConnectionError error(Kind::ClientCaCertProcessing);
        error.ca_ = std::make_shared<ClientCaCertError>(std::move(inner));
        return error;
    }
    // A TLS handshake that failed because the server's certificate did not verify.
    static ConnectionError certificate_rejected(std::string text) {
        ConnectionError error(Kind::TlsServerConnection, std::move(text));
        // The kind stays TlsServerConnection, so a caller that looks only at kind() cannot tell
        // this from a passing handshake failure. The flag is what turns it into a configuration
        // fault and stops the retries.
        error.certificate_rejected_ = true;
        return error;
    }
    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    // The faults of the configuration that a retry cannot cure: the three kinds, and a server
    // certificate that the configured CAs reject.
    bool is_configuration_fault() const noexcept {
        return kind_ == Kind::InvalidClientCert || kind_ == Kind::InvalidCACertificate ||
               kind_ == Kind::InvalidNetworkMapping || certificate_rejected_;
    }
    std::string message() const override;
    std::string debug() const override;
    // Equal to retryable() for every kind, since both negate the same test: InvalidClientCert
    // gives false twice, ConnectionTimeout gives true twice.
    bool error_cause() const override { return !is_configuration_fault(); }
    bool retryable() const override { return !is_configuration_fault(); }

  private:
    Kind kind_;
    std::string text_;
    // Set only for ClientCaCertProcessing. Copies of the error share the one inner object.
    std::shared_ptr<ClientCaCertError> ca_;
    bool certificate_rejected_ = false;
};

// The outcome of building a link: either one ConnectionError passed on as it is, or the statement
// that the retries ran out, which carries no further detail.
class CreationError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t { ConnectionInternal, ConnectionFailureAfterRetry };
    explicit CreationError(ConnectionError inner)
        : kind_(Kind::ConnectionInternal), inner_(std::move(inner)) {}
    static CreationError failure_after_retry() { return CreationError(); }
    Kind kind() const noexcept { return kind_; }
    // Callers must check for null: after failure_after_retry() there is no connection error to
    // show, and the filler held in inner_ is kept from them. The pointer refers into this object
    // and must not outlive it.
    const ConnectionError* connection_error() const noexcept {
        return kind_ == Kind::ConnectionInternal ? &inner_ : nullptr;
    }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override;
    bool retryable() const override;

  private:
    // ConnectionError has no default constructor, so inner_ needs some value here.
    // ConnectionTimeout is only a filler, which connection_error() never hands out.
    CreationError()
        : kind_(Kind::ConnectionFailureAfterRetry),
          inner_(ConnectionError::Kind::ConnectionTimeout) {}
    Kind kind_;
    ConnectionError inner_;
};

// The error of ServerConnection::send. The boxed errors are shared so the error stays copyable.
class RequestError final : public kestrion_core::KestrionInnerError {
  public:
    // The kind fixes which field is filled: SendFailure and Disconnected carry a text and a null
    // inner error, ReceiveFailure and RequestTimeout an inner error and an empty text.
    enum class Kind : std::uint8_t { SendFailure, ReceiveFailure, RequestTimeout, Disconnected };
    static RequestError send_failure(std::string text) {
        return RequestError(Kind::SendFailure, std::move(text), nullptr);
    }
    static RequestError disconnected(std::string text) {
        return RequestError(Kind::Disconnected, std::move(text), nullptr);
    }
    static RequestError receive_failure(
        std::shared_ptr<const kestrion_core::KestrionInnerError> e) {
        return RequestError(Kind::ReceiveFailure, {}, std::move(e));
    }
    static RequestError request_timeout(
        std::shared_ptr<const kestrion_core::KestrionInnerError> e) {
        return RequestError(Kind::RequestTimeout, {}, std::move(e));
    }
    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    const kestrion_core::KestrionInnerError* inner() const noexcept { return inner_.get(); }
    // Only ReceiveFailure names its boxed error as source.
    const kestrion_core::KestrionInnerError* source() const noexcept {
        // A RequestTimeout also holds a boxed error, but it is reachable through inner() alone;
        // code that walks the chain of sources stops at the timeout.
        return kind_ == Kind::ReceiveFailure ? inner_.get() : nullptr;
    }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override;
    bool retryable() const override;

  private:
    // Private, so the four factories are the only way in and no kind can be paired with the wrong
    // field.
    RequestError(Kind kind, std::string text,
                 std::shared_ptr<const kestrion_core::KestrionInnerError> inner)
        : kind_(kind), text_(std::move(text)), inner_(std::move(inner)) {}
    Kind kind_;
    std::string text_;
    std::shared_ptr<const kestrion_core::KestrionInnerError> inner_;
};

// Holds exactly one of two errors by value. The type of the constructor's argument selects the
// alternative, so the caller never names it.
class ClientDataError final : public kestrion_core::KestrionInnerError {
  public:
    explicit ClientDataError(kestrion_core::common_errors::CommonDeviceError e)
        : inner_(std::move(e)) {}
    explicit ClientDataError(kestrion_core::common_errors::CommonProviderError e)
        : inner_(std::move(e)) {}
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override;
    bool retryable() const override;

  private:
    std::variant<kestrion_core::common_errors::CommonDeviceError,
                 kestrion_core::common_errors::CommonProviderError>
        inner_;
};

}  // namespace kestrion_provider_common::server_connection::error
