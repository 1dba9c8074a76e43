// Texts and classification of the link's and the dispatcher's errors.
#include <kestrion_provider_common/dispatcher/dispatcher_error.hpp>
#include <kestrion_provider_common/server_connection/error.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/common/request_errors.hpp>

#include <fmt/format.h>

namespace kestrion_provider_common::server_connection::error {

using orvo_marshaling::common::quoted_text;

// Each kind has a fixed sentence, and text_ follows it unquoted with no closing full stop.
// ConnectionError::message() adds that stop when it wraps this error, so one added here would show
// up twice there.
std::string ClientCaCertError::message() const {
    switch (kind_) {
        case Kind::TempDirCreate:
            return "Failed to create temp directory to hold the certificates. " + text_;
        case Kind::TempFileCreate:
            return "Failed to create temp certificate file. " + text_;
        case Kind::WriteToTempFile:
            return "Failed to write string to temp certificate file. " + text_;
    }
    // The switch has no default, so a compiler that checks enum switches can point out a new Kind
    // that lacks a case. A value that matches no case ends here as an empty string.
    return {};
}

std::string ClientCaCertError::debug() const {
    // The numeric value of kind_ indexes this table without a range check. The names must keep the
    // order of the enumerators, and a new Kind needs its name at the same position, or debug()
    // prints the wrong name or reads past the end.
    static constexpr const char* names[] = {"TempDirCreate", "TempFileCreate", "WriteToTempFile"};
    return fmt::format("{}({})", names[static_cast<int>(kind_)], quoted_text(text_));
}

std::string ConnectionError::message() const {
    switch (kind_) {
        case Kind::TcpServerConnection:
            return "Failed to establish Tcp connection to server. " + text_;
        case Kind::TlsServerConnection:
            // With an empty text_ the sentence ends at its full stop, which avoids a trailing
            // space. The other kinds that append text_ do so without this test.
            return text_.empty() ? "Tls connection to the server failed to establish."
                                 : "Tls connection to the server failed to establish. " + text_;
        case Kind::InvalidClientCert:
            return "Invalid Client Certificate/Key provided for server connection.";
        case Kind::InvalidCACertificate:
            return "Invalid CA Certificate provided for server connection.";
        case Kind::InvalidNetworkMapping:
            return "Invalid network mapping configuration provided.";
        case Kind::ClientSSLInitialization:
            return "TLS Initialization Failed. Reason: " + quoted_text(text_) + ".";
        case Kind::ConnectionTimeout:
            return "Timeout trying to establish connection with the server.";
        case Kind::ClientCaCertProcessing:
            // ca_ may be null, in which case the result is just ".". Otherwise the nested text
            // gets its final stop here: TempFileCreate with text "denied" reads "Failed to create
            // temp certificate file. denied."
            return (ca_ ? ca_->message() : std::string()) + ".";
    }
    return {};
}

// This gives the variant name with its payload in brackets, nested payloads through their own
// debug(). TlsServerConnection prints its bare name even when text_ is set, so that detail shows
// up in message() alone.
std::string ConnectionError::debug() const {
    switch (kind_) {
        case Kind::TcpServerConnection:
            return "TcpServerConnection(" + quoted_text(text_) + ")";
        case Kind::TlsServerConnection:
            return "TlsServerConnection";
        case Kind::InvalidClientCert:
            return "InvalidClientCert";
        case Kind::InvalidCACertificate:
            return "InvalidCACertificate";
        case Kind::InvalidNetworkMapping:
            return "InvalidNetworkMapping";
        case Kind::ClientSSLInitialization:
            return "ClientSSLInitialization(" + quoted_text(text_) + ")";
        case Kind::ConnectionTimeout:
            return "ConnectionTimeout";
        case Kind::ClientCaCertProcessing:
            return "ClientCaCertProcessing(" + (ca_ ? ca_->debug() : std::string()) + ")";
    }
    return {};
}

// After the retries are used up, the text is fixed and leaves inner_ out. In the other case inner_
// supplies the reason, for example "Failed to establish connection with the server. Timeout trying
// to establish connection with the server."
std::string CreationError::message() const {
    if (kind_ == Kind::ConnectionFailureAfterRetry) {
        return "Failed to establish connection with the server after retries.";
    }
    return "Failed to establish connection with the server. " + inner_.message();
}

std::string CreationError::debug() const {
    if (kind_ == Kind::ConnectionFailureAfterRetry) return "ConnectionFailureAfterRetry";
    return "ConnectionInternal(" + inner_.debug() + ")";
}

// A configuration fault inside ConnectionInternal gives false. Exhausted retries give true without
// looking at inner_, because the left side of the || already decides the result.
bool CreationError::error_cause() const {
    return kind_ == Kind::ConnectionFailureAfterRetry || !inner_.is_configuration_fault();
}

// This differs from error_cause() for ConnectionFailureAfterRetry: that kind is an error cause but
// not retryable, since the retries have already been spent. A configuration fault is neither, as
// trying again would use the same settings.
bool CreationError::retryable() const {
    return kind_ == Kind::ConnectionInternal && !inner_.is_configuration_fault();
}

std::string RequestError::message() const {
    switch (kind_) {
        case Kind::SendFailure:
            return "Failed to send request to the Server. Error: " + text_;
        case Kind::ReceiveFailure:
            // inner_ holds the dispatcher error that to_request_error() wrapped. It is tested for
            // null before use, and without it the text stops after "Error: ".
            return "Failed to receive response. Error: " + (inner_ ? inner_->message() : "");
        case Kind::RequestTimeout:
            return "Timeout trying to handle the request. Error: " +
                   (inner_ ? inner_->message() : "");
        case Kind::Disconnected:
            return "Server is disconnected. Error: " + text_;
    }
    return {};
}

std::string RequestError::debug() const {
    switch (kind_) {
        case Kind::SendFailure:
            return "SendFailure(" + quoted_text(text_) + ")";
        case Kind::ReceiveFailure:
            return "ReceiveFailure(" + (inner_ ? inner_->debug() : "") + ")";
        case Kind::RequestTimeout:
            return "RequestTimeout(" + (inner_ ? inner_->debug() : "") + ")";
        case Kind::Disconnected:
            return "Disconnected(" + quoted_text(text_) + ")";
    }
    return {};
}

// Receive failures and timeouts take the answer from the wrapped dispatcher error. A
// ReceiveFailure around ChannelReceiveError therefore gives false, while one without an inner
// error falls through to true, as do SendFailure and Disconnected.
bool RequestError::error_cause() const {
    if ((kind_ == Kind::ReceiveFailure || kind_ == Kind::RequestTimeout) && inner_) {
        return inner_->error_cause();
    }
    return true;
}

// The wrapped error decides here too: a RequestTimeout around ResponseReceiveTimeout is retryable
// because DispatcherError::retryable() says so. Without an inner error, both wrapping kinds give
// false, and of the other two SendFailure is retryable and Disconnected is not.
bool RequestError::retryable() const {
    if ((kind_ == Kind::ReceiveFailure || kind_ == Kind::RequestTimeout) && inner_) {
        return inner_->retryable();
    }
    return kind_ == Kind::SendFailure;
}

std::string ClientDataError::message() const {
    // The generic lambda is compiled for each alternative of the variant, so every type held in
    // inner_ must offer message().
    return std::visit([](const auto& e) { return e.message(); }, inner_);
}

std::string ClientDataError::debug() const {
    // Alternatives are picked by position: index 0 is the device error and index 1 the provider
    // error. Reordering the variant would break these calls, here and in the two methods below.
    if (const auto* device = std::get_if<0>(&inner_)) return "Device(" + device->debug() + ")";
    return "Provider(" + std::get<1>(inner_).debug() + ")";
}

// A device error counts as an error cause whatever its variant; a provider error answers for
// itself.
bool ClientDataError::error_cause() const {
    if (std::holds_alternative<kestrion_core::common_errors::CommonDeviceError>(inner_))
        return true;
    return std::get<1>(inner_).error_cause();
}

// Throttled is the one device variant worth another try. All other device errors give false, and
// provider errors use their own rule.
bool ClientDataError::retryable() const {
    if (const auto* device = std::get_if<0>(&inner_)) {
        return device->variant() ==
               kestrion_core::common_errors::CommonDeviceErrorVariant::Throttled;
    }
    return std::get<1>(inner_).retryable();
}

}  // namespace kestrion_provider_common::server_connection::error

namespace kestrion_provider_common::dispatcher::dispatcher_error {
namespace {
constexpr std::string_view log_target = "kestrion_provider_common::dispatcher::dispatcher_error";
using orvo_marshaling::common::quoted_text;
using server_connection::error::RequestError;

// DispatcherStrategyError::debug() indexes this table with the cast value of kind_, so the order
// must match the enumerators.
constexpr const char* strategy_names[] = {"RequestInProgress", "InvalidRequestPayloadLen",
                                          "SliceToStructFailed", "StructToSliceFailed",
                                          "Disconnected"};
// The same rule holds here for DispatcherError::debug(), which reads its entry before the switch.
// A Kind added without a name would be read out of bounds even if it has a case.
constexpr const char* dispatcher_names[] = {"RequestProcessingFailed",
                                            "RegisterRequest",
                                            "Disconnected",
                                            "IoOperationOtherError",
                                            "IoOperationWouldBlock",
                                            "IoOperationInvalidData",
                                            "IoOperationInterrupted",
                                            "IoOperationTimedOut",
                                            "ChannelReceiveError",
                                            "ReaderClosed",
                                            "StrategyDisconnected",
                                            "PayloadReadTimeout",
                                            "ResponseReceiveTimeout"};
}  // namespace

std::string DispatcherStrategyError::message() const {
    switch (kind_) {
        case Kind::RequestInProgress:
            return "Request with this message type is active on the HSM. Message type: " +
                   quoted_text(text_) + ".";
        case Kind::InvalidRequestPayloadLen:
            return "Invalid length of the request payload: " + quoted_text(text_) + ".";
        case Kind::SliceToStructFailed:
            return "Slice cannot be converted to C structure.";
        case Kind::StructToSliceFailed:
            return "C structure could not be converted into byte slice.";
        case Kind::Disconnected:
            return "Dispatcher Strategy is disconnected.";
    }
    return {};
}

std::string DispatcherStrategyError::debug() const {
    std::string name = strategy_names[static_cast<int>(kind_)];
    // These two kinds are the ones whose message() also uses text_; the rest print as a bare name.
    if (kind_ == Kind::RequestInProgress || kind_ == Kind::InvalidRequestPayloadLen) {
        return name + "(" + quoted_text(text_) + ")";
    }
    return name;
}

std::string DispatcherError::message() const {
    switch (kind_) {
        case Kind::RequestProcessingFailed:
            // Both parts are joined: text_ "seal" with SliceToStructFailed reads "Failed to
            // successfully handle the request: seal. Error: Slice cannot be converted to C
            // structure."
            return "Failed to successfully handle the request: " + text_ +
                   ". Error: " + strategy_.message();
        case Kind::RegisterRequest:
            return "Request Registration Error.";
        case Kind::Disconnected:
            return "Dispatcher is disconnected. Error: " + quoted_text(text_);
        case Kind::IoOperationOtherError:
            return "IO Operation Failed: " + quoted_text(text_) + ".";
        case Kind::IoOperationWouldBlock:
            return "IO Operation would block even though set to non-blocking: " +
                   quoted_text(text_) + ".";
        case Kind::IoOperationInvalidData:
            return "IO Operation received invalid data: " + quoted_text(text_) + ".";
        case Kind::IoOperationInterrupted:
            return "IO Operation was interrupted: " + quoted_text(text_) + ".";
        case Kind::IoOperationTimedOut:
            return "IO Operation timed out: " + quoted_text(text_) + ".";
        case Kind::ChannelReceiveError:
            return "Receive Channel Error. Error: RecvError";
        case Kind::ReaderClosed:
            return "General error received from reader task.";
        case Kind::StrategyDisconnected:
            return "Dispatcher strategy disconnected. Error: " + strategy_.message();
        case Kind::PayloadReadTimeout:
            return "Timeout trying to read payload of the request";
        case Kind::ResponseReceiveTimeout:
            return "Timeout trying to receive response from server";
    }
    return {};
}

std::string DispatcherError::debug() const {
    std::string name = dispatcher_names[static_cast<int>(kind_)];
    switch (kind_) {
        case Kind::RequestProcessingFailed:
            return name + "(" + quoted_text(text_) + ", " + strategy_.debug() + ")";
        case Kind::Disconnected:
        case Kind::IoOperationOtherError:
        case Kind::IoOperationWouldBlock:
        case Kind::IoOperationInvalidData:
        case Kind::IoOperationInterrupted:
        case Kind::IoOperationTimedOut:
            return name + "(" + quoted_text(text_) + ")";
        case Kind::ChannelReceiveError:
            return name + "(RecvError)";
        case Kind::StrategyDisconnected:
            return name + "(" + strategy_.debug() + ")";
        // RegisterRequest, ReaderClosed and the two timeout kinds carry no payload in this output,
        // so the name alone is returned.
        default:
            return name;
    }
}

// The default makes a newly added Kind an error cause until it is listed above.
// StrategyDisconnected passes the question on to the strategy error.
bool DispatcherError::error_cause() const {
    switch (kind_) {
        case Kind::RequestProcessingFailed:
        case Kind::Disconnected:
        case Kind::ChannelReceiveError:
            return false;
        case Kind::StrategyDisconnected:
            return strategy_.error_cause();
        default:
            return true;
    }
}

// This answer has two users: RequestError::retryable() for wrapped errors, and
// does_dispatcher_error_require_reconnect(), which inverts it. Moving a Kind between the groups
// therefore also changes whether the link is rebuilt. An unlisted Kind counts as retryable and so
// asks for no reconnect.
bool DispatcherError::retryable() const {
    switch (kind_) {
        case Kind::Disconnected:
        case Kind::IoOperationOtherError:
        case Kind::ReaderClosed:
        case Kind::StrategyDisconnected:
        case Kind::PayloadReadTimeout:
            return false;
        default:
            return true;
    }
}

// Reconnecting is the exact opposite of retrying: ReaderClosed gives true, while
// IoOperationTimedOut gives false and the existing link stays in use.
bool does_dispatcher_error_require_reconnect(DispatcherError error) {
    return !error.retryable();
}

DispatcherError map_io_error_to_dispatcher_error(const kestrion_core::io_error::IoError& error,
                                                 std::string_view context) {
    using kestrion_core::io_error::IoErrorKind;
    // The text is built once, before the switch, so the log line and the returned error agree.
    // Context "Read failed" with error "reset" gives "Read failed. Internal Error: reset".
    std::string message = fmt::format("{}. Internal Error: {}", context, error.message());
    KLOG_ERROR("Error in Dispatcher: {} ", message);
    switch (error.kind()) {
        case IoErrorKind::WouldBlock:
            return DispatcherError(DispatcherError::Kind::IoOperationWouldBlock,
                                   std::move(message));
        case IoErrorKind::InvalidData:
            return DispatcherError(DispatcherError::Kind::IoOperationInvalidData,
                                   std::move(message));
        case IoErrorKind::TimedOut:
            return DispatcherError(DispatcherError::Kind::IoOperationTimedOut, std::move(message));
        case IoErrorKind::Interrupted:
            return DispatcherError(DispatcherError::Kind::IoOperationInterrupted,
                                   std::move(message));
        case IoErrorKind::Other:
            return DispatcherError(DispatcherError::Kind::IoOperationOtherError,
                                   std::move(message));
        case IoErrorKind::UnexpectedEof:
            // An end of file gets a fixed text, so the context and the I/O detail for this case
            // appear in the log line but not in the returned error.
            return DispatcherError::disconnected("HSM actively closed the connection.");
        default:
            // Any I/O kind not listed above is treated as a lost link. Disconnected is not
            // retryable, so such an error leads to a reconnect.
            return DispatcherError::disconnected(std::move(message));
    }
}

// The error is taken by value so that the cases which keep it whole can move it into a shared
// pointer. The resulting kind settles whether the request may be retried: send failures may,
// disconnects may not, and wrapped errors decide for themselves.
RequestError to_request_error(DispatcherError error) {
    using Kind = DispatcherError::Kind;
    switch (error.kind()) {
        case Kind::RequestProcessingFailed:
            // Just the text is carried over; the strategy error, which DispatcherError::message()
            // would include, is dropped here.
            return RequestError::send_failure(error.text());
        case Kind::RegisterRequest:
            return RequestError::send_failure("Dispatcher unable to register new request.");
        case Kind::Disconnected:
        case Kind::IoOperationOtherError:
        case Kind::IoOperationInvalidData:
            // The reason ends up nested in the final message: text "reset" reads "Server is
            // disconnected. Error: Tls disconnected. Reason: reset".
            return RequestError::disconnected("Tls disconnected. Reason: " + error.text());
        case Kind::IoOperationWouldBlock:
        case Kind::IoOperationInterrupted:
        case Kind::IoOperationTimedOut:
            // These socket conditions become send failures, which keeps them retryable, in line
            // with DispatcherError::retryable() for the same three kinds.
            return RequestError::send_failure("Socket error. Reason: " + error.text());
        case Kind::ChannelReceiveError:
            // The whole error is wrapped rather than flattened to text, because RequestError asks
            // it for error_cause() and retryable() later. After the move, error must not be read
            // again.
            return RequestError::receive_failure(
                std::make_shared<DispatcherError>(std::move(error)));
        case Kind::ReaderClosed:
            return RequestError::disconnected("Dispatcher reader task is closed.");
        case Kind::StrategyDisconnected:
            return RequestError::disconnected("Dispatcher strategy disconnected. Reason: " +
                                              error.strategy_error().debug());
        case Kind::PayloadReadTimeout:
            // The reply stopped inside its frame: the link is out of step and ends, so the
            // request was lost with it and may go to another HSM.
            return RequestError::disconnected(error.message());
        case Kind::ResponseReceiveTimeout:
            // Wrapped for the same reason. The message then reads "Timeout trying to handle the
            // request. Error: Timeout trying to receive response from server".
            return RequestError::request_timeout(
                std::make_shared<DispatcherError>(std::move(error)));
    }
    // A kind that matches no case is reported as a disconnect, the non-retryable choice.
    return RequestError::disconnected(error.message());
}

}  // namespace kestrion_provider_common::dispatcher::dispatcher_error
