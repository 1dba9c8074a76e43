/*
 * Models a failed call as three layered error types. ConnectorError says why the HTTP exchange
 * failed, OrchestratorError records which step failed, and SdkError is what the caller gets.
 * Static factories build them, so the stored kind and the engaged payload member agree, and later
 * switches dereference the payload without checking. Control flows one way: map_operation_error
 * may retype the operation error, then into_sdk_error consumes the record together with the Phase
 * and the optional response to pick an SdkError kind. The `&&` methods move payloads out, so the
 * object must not be used after them.
 */
#pragma once
// What a call reports: the orchestrator's recorded error, the caller's SdkError, and the HTTP
// connector's failure.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "qelvo_vennic_runtime_api/connection.hpp"
#include "qelvo_vennic_runtime_api/http.hpp"
#include "qelvo_vennic_runtime_api/interceptor_error.hpp"
#include "qelvo_vennic_types/settings.hpp"

namespace qelvo_vennic_runtime_api::client {

using interceptors::InterceptorError;
using qelvo_vennic_types::BoxError;
using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::DynError;

/// The phases of a call, in the order it passes them.
enum class Phase {
    // The numeric order matters: into_sdk_error compares phases with `<=`, so a new phase must go
    // where it belongs in the sequence.
    BeforeSerialization,
    Serialization,
    BeforeTransmit,
    Transmit,
    BeforeDeserialization,
    Deserialization,
    AfterDeserialization,
};
std::string_view phase_name(Phase p);

// What is known about the connection behind a failure. It keeps "no connection was made" apart
// from "nobody recorded one", which is the state a new ConnectorError starts in.
class ConnectionStatus {
  public:
    static ConnectionStatus never_connected() { return ConnectionStatus(0, std::nullopt); }
    static ConnectionStatus unknown() { return ConnectionStatus(1, std::nullopt); }
    static ConnectionStatus connected(connection::ConnectionMetadata m) {
        return ConnectionStatus(2, std::move(m));
    }
    bool is_unknown() const { return which_ == 1; }
    std::string debug() const;

  private:
    // Private, so the factories alone pair a state with metadata: states 0 and 1 carry none, state
    // 2 carries some.
    ConnectionStatus(int w, std::optional<connection::ConnectionMetadata> m)
        : which_(w), meta_(std::move(m)) {}
    // 0 is never connected, 1 is unknown, 2 is connected.
    int which_;
    std::optional<connection::ConnectionMetadata> meta_;
};

// An HTTP connector failure with its cause, its category and, when recorded, the connection it
// happened on.
class ConnectorError final : public DynError {
  public:
    enum class Kind { Timeout, User, Io, Other };
    static ConnectorError timeout(BoxError source) {
        return ConnectorError(Kind::Timeout, std::nullopt, std::move(source));
    }
    static ConnectorError user(BoxError source) {
        return ConnectorError(Kind::User, std::nullopt, std::move(source));
    }
    static ConnectorError io(BoxError source) {
        return ConnectorError(Kind::Io, std::nullopt, std::move(source));
    }
    // `retry_kind` may be nullopt, in which case is_other() returns nullopt just as it does for
    // the Timeout, User and Io kinds. Test kind() to learn whether the error is Other.
    static ConnectorError other(BoxError source,
                                std::optional<qelvo_vennic_types::ErrorKind> retry_kind) {
        return ConnectorError(Kind::Other, retry_kind, std::move(source));
    }
    // Replaces the initial unknown status. It returns an lvalue reference to this object, so
    // passing the chained result on by value copies unless it is moved explicitly.
    ConnectorError& with_connection(ConnectionStatus c) {
        connection_ = std::move(c);
        return *this;
    }
    Kind kind() const { return kind_; }
    bool is_timeout() const { return kind_ == Kind::Timeout; }
    bool is_user() const { return kind_ == Kind::User; }
    bool is_io() const { return kind_ == Kind::Io; }
    /// The retry kind that an Other error names.
    std::optional<qelvo_vennic_types::ErrorKind> is_other() const { return retry_kind_; }
    const ConnectionStatus& connection() const { return connection_; }
    std::string display() const override;
    std::string debug() const override;
    const DynError* source() const override { return source_.get(); }

  private:
    ConnectorError(Kind k, std::optional<qelvo_vennic_types::ErrorKind> rk, BoxError s)
        : kind_(k),
          retry_kind_(rk),
          source_(std::move(s)),
          connection_(ConnectionStatus::unknown()) {}
    Kind kind_;
    std::optional<qelvo_vennic_types::ErrorKind> retry_kind_;
    // Shared rather than uniquely owned, so copies of a ConnectorError can point at the same
    // cause.
    std::shared_ptr<DynError> source_;
    ConnectionStatus connection_;
};

/// The failure of one operation, over its service error type E and raw response type R.
template <class E, class R = http::Response>
class SdkError final : public DynError {
  public:
    // The values index the text tables in display() and debug(), so the order here and in both
    // tables must stay the same.
    enum class Kind {
        ConstructionFailure,
        TimeoutError,
        DispatchFailure,
        ResponseError,
        ServiceError
    };

    static SdkError construction_failure(BoxError source) {
        return SdkError(Kind::ConstructionFailure, std::move(source));
    }
    static SdkError timeout_error(BoxError source) {
        return SdkError(Kind::TimeoutError, std::move(source));
    }
    // The cause lives in `connector_` instead of `source_`, which keeps its concrete type
    // available to as_dispatch_failure(). `source_` stays null for this kind.
    static SdkError dispatch_failure(ConnectorError source) {
        SdkError e(Kind::DispatchFailure, nullptr);
        e.connector_.emplace(std::move(source));
        return e;
    }
    static SdkError response_error(BoxError source, R raw) {
        SdkError e(Kind::ResponseError, std::move(source));
        e.raw_.emplace(std::move(raw));
        return e;
    }
    // Like a dispatch failure, this leaves `source_` null; the typed error goes into `service_`,
    // next to the response it was read from.
    static SdkError service_error(E err, R raw) {
        SdkError e(Kind::ServiceError, nullptr);
        e.service_.emplace(std::move(err));
        e.raw_.emplace(std::move(raw));
        return e;
    }

    Kind kind() const { return kind_; }
    // Null unless the kind is ServiceError. The pointer refers into this object and lasts no
    // longer than it does.
    const E* as_service_error() const { return service_ ? &*service_ : nullptr; }
    const ConnectorError* as_dispatch_failure() const {
        return connector_ ? &*connector_ : nullptr;
    }
    // Non-null for ResponseError and ServiceError, the two kinds whose factories take a response.
    const R* raw_response() const { return raw_ ? &*raw_ : nullptr; }

    /// The source as an owned error; the raw response is dropped.
    BoxError into_source() && {
        // Two kinds keep their cause by value, so it is moved into a new heap object; the other
        // three already hold a boxed one. Boxing `E` this way needs it to convert to the DynError
        // interface.
        switch (kind_) {
            case Kind::DispatchFailure:
                return std::make_unique<ConnectorError>(std::move(*connector_));
            case Kind::ServiceError:
                return std::make_unique<E>(std::move(*service_));
            default:
                return std::move(source_);
        }
    }

    // Rebuilds the error with a new service type. `f` runs only for ServiceError; for the other
    // kinds the payload moves across unchanged and `f` is never called. Decaying the result type
    // lets `f` return a reference while the new error still stores a value.
    template <class F>
    auto map_service_error(F&& f) && -> SdkError<std::decay_t<std::invoke_result_t<F, E>>, R> {
        using E2 = std::decay_t<std::invoke_result_t<F, E>>;
        switch (kind_) {
            case Kind::ConstructionFailure:
                return SdkError<E2, R>::construction_failure(std::move(source_));
            case Kind::TimeoutError:
                return SdkError<E2, R>::timeout_error(std::move(source_));
            case Kind::DispatchFailure:
                return SdkError<E2, R>::dispatch_failure(std::move(*connector_));
            case Kind::ResponseError:
                return SdkError<E2, R>::response_error(std::move(source_), std::move(*raw_));
            case Kind::ServiceError:
                break;
        }
        return SdkError<E2, R>::service_error(std::forward<F>(f)(std::move(*service_)),
                                              std::move(*raw_));
    }

    std::string display() const override {
        static constexpr const char* texts[] = {"failed to construct request",
                                                "request has timed out", "dispatch failure",
                                                "response error", "service error"};
        // For example, DispatchFailure has the value 2 and picks "dispatch failure".
        return texts[static_cast<int>(kind_)];
    }
    std::string debug() const override {
        static constexpr const char* names[] = {"ConstructionFailure", "TimeoutError",
                                                "DispatchFailure", "ResponseError", "ServiceError"};
        const char* name = names[static_cast<int>(kind_)];
        // The kind's name is used twice, for the record and for the tuple that wraps it on return.
        DebugStruct record(name);
        switch (kind_) {
            case Kind::DispatchFailure:
                record.field("source", connector_->debug());
                break;
            case Kind::ServiceError:
                record.field("source", service_->debug());
                break;
            default:
                record.field("source", source_->debug());
        }
        // Tests the optional rather than the kind, so the field appears exactly when a response is
        // stored.
        if (raw_) record.field("raw", raw_->debug());
        return qelvo_vennic_types::debug_tuple(name, record.finish());
    }
    // Returns a borrowed pointer to whichever member holds the cause. Since `service_` is returned
    // as a DynError, `E` has to derive from it.
    const DynError* source() const override {
        switch (kind_) {
            case Kind::DispatchFailure:
                return &*connector_;
            case Kind::ServiceError:
                return &*service_;
            default:
                return source_.get();
        }
    }

  private:
    // Private: a caller passing nullptr for `s` must fill `connector_` or `service_` before
    // handing the object out, as the factories do.
    SdkError(Kind k, BoxError s) : kind_(k), source_(std::move(s)) {}
    Kind kind_;
    // Set for ConstructionFailure, TimeoutError and ResponseError. Of this member, `connector_`
    // and `service_`, the factories fill one per error, chosen by `kind_`.
    BoxError source_;
    std::optional<ConnectorError> connector_;
    std::optional<E> service_;
    std::optional<R> raw_;
};

/// What failed during a call, recorded in the interceptor context.
template <class E>
class OrchestratorError {
  public:
    // Interceptor, Operation and Connector have typed members of their own; Timeout, Response and
    // Other share `source_`. The order must match the name table in debug().
    enum class Kind { Interceptor, Operation, Timeout, Connector, Response, Other };

    static OrchestratorError interceptor(InterceptorError e) {
        OrchestratorError o(Kind::Interceptor);
        o.interceptor_.emplace(std::move(e));
        return o;
    }
    static OrchestratorError operation(E e) {
        OrchestratorError o(Kind::Operation);
        o.operation_.emplace(std::move(e));
        return o;
    }
    static OrchestratorError timeout(BoxError e) {
        return OrchestratorError(Kind::Timeout, std::move(e));
    }
    static OrchestratorError connector(ConnectorError e) {
        OrchestratorError o(Kind::Connector);
        o.connector_.emplace(std::move(e));
        return o;
    }
    static OrchestratorError response(BoxError e) {
        return OrchestratorError(Kind::Response, std::move(e));
    }
    static OrchestratorError other(BoxError e) {
        return OrchestratorError(Kind::Other, std::move(e));
    }

    // Declaring the moves suppresses the implicit copies, so a recorded failure has a single
    // owner.
    OrchestratorError(OrchestratorError&&) noexcept = default;
    OrchestratorError& operator=(OrchestratorError&&) noexcept = default;

    Kind kind() const { return kind_; }
    // Null for kinds other than Operation, so callers can use it as both test and access.
    const E* as_operation_error() const { return operation_ ? &*operation_ : nullptr; }
    const InterceptorError* as_interceptor_error() const {
        return interceptor_ ? &*interceptor_ : nullptr;
    }
    const ConnectorError* as_connector_error() const { return connector_ ? &*connector_ : nullptr; }
    /// The boxed source of the timeout, response and other kinds.
    const DynError* boxed_source() const { return source_.get(); }

    // Changes the operation error type, for instance from an erased type to a concrete one. `f` is
    // called for the Operation kind alone; the other kinds are rebuilt around their moved payload.
    template <class F>
    auto map_operation_error(
        F&& f) && -> OrchestratorError<std::decay_t<std::invoke_result_t<F, E>>> {
        using E2 = std::decay_t<std::invoke_result_t<F, E>>;
        switch (kind_) {
            case Kind::Interceptor:
                return OrchestratorError<E2>::interceptor(std::move(*interceptor_));
            case Kind::Operation:
                return OrchestratorError<E2>::operation(std::forward<F>(f)(std::move(*operation_)));
            case Kind::Timeout:
                return OrchestratorError<E2>::timeout(std::move(source_));
            case Kind::Connector:
                return OrchestratorError<E2>::connector(std::move(*connector_));
            case Kind::Response:
                return OrchestratorError<E2>::response(std::move(source_));
            case Kind::Other:
                break;
        }
        return OrchestratorError<E2>::other(std::move(source_));
    }

    /// The caller's error for a failure in `phase`, with the response when there is one.
    SdkError<E, http::Response> into_sdk_error(Phase phase,
                                               std::optional<http::Response> response) && {
        using S = SdkError<E, http::Response>;
        // Folds the seven phases into three groups: 0 before sending, 1 around sending, 2 after
        // it. BeforeTransmit (2) is above Serialization (1) but not above Transmit (3), so it
        // lands in group 1; BeforeDeserialization (4) lands in group 2.
        auto group = phase <= Phase::Serialization ? 0 : phase <= Phase::Transmit ? 1 : 2;
        // For outcomes that cannot be expressed without a response. Reaching one of them with an
        // empty `response` breaks the caller's contract and panics instead of returning an error.
        auto need_response = [&]() -> http::Response {
            if (!response) qelvo_vennic_types::panic("phase has a response");
            return std::move(*response);
        };
        // Interceptor failures (and other failures) in the transmit phases are dispatch
        // failures without a response and response errors with one.
        auto transmit_fallback = [&](BoxError src) -> S {
            if (response) return S::response_error(std::move(src), std::move(*response));
            // With no response to attach, the cause is wrapped as an Other connector error that
            // names no retry kind.
            return S::dispatch_failure(ConnectorError::other(std::move(src), std::nullopt));
        };
        switch (kind_) {
            case Kind::Interceptor: {
                // Boxed up front because each of the three phase groups passes it on as a generic
                // source.
                BoxError src = std::make_unique<InterceptorError>(std::move(*interceptor_));
                if (group == 0) return S::construction_failure(std::move(src));
                if (group == 1) return transmit_fallback(std::move(src));
                return S::response_error(std::move(src), need_response());
            }
            // The phase is ignored here: an operation error is taken to come from a response, so
            // one must be present whatever the phase.
            case Kind::Operation:
                return S::service_error(std::move(*operation_), need_response());
            // Also independent of the phase. A response that had already arrived is dropped,
            // because TimeoutError has no place for it.
            case Kind::Timeout:
                return S::timeout_error(std::move(source_));
            // Keeps the connector's own kind and connection status; a response, if there is one,
            // is not passed on.
            case Kind::Connector:
                return S::dispatch_failure(std::move(*connector_));
            case Kind::Response:
                return S::response_error(std::move(source_), need_response());
            case Kind::Other:
                break;
        }
        // The Other kind arrives here and is sorted purely by phase group.
        if (group == 0) return S::construction_failure(std::move(source_));
        if (group == 1) {
            // A connector error may arrive boxed as a generic one. Moving it out keeps its
            // timeout, user or I/O category, which transmit_fallback would hide inside a new Other
            // error. This check comes first, so such an error becomes a dispatch failure even when
            // a response exists.
            if (auto* ce = dynamic_cast<ConnectorError*>(source_.get())) {
                return S::dispatch_failure(std::move(*ce));
            }
            return transmit_fallback(std::move(source_));
        }
        return S::response_error(std::move(source_), need_response());
    }

    // Renders the payload first, then nests it under the kind's name inside an OrchestratorError
    // record.
    std::string debug() const {
        static constexpr const char* names[] = {"Interceptor", "Operation", "Timeout",
                                                "Connector",   "Response",  "Other"};
        std::string inner;
        switch (kind_) {
            case Kind::Interceptor:
                inner = interceptor_->debug();
                break;
            case Kind::Operation:
                inner = operation_->debug();
                break;
            case Kind::Connector:
                inner = connector_->debug();
                break;
            // Timeout, Response and Other, the kinds whose factories fill `source_`.
            default:
                inner = source_->debug();
        }
        std::string kind = DebugStruct(names[static_cast<int>(kind_)])
                               .field(kind_ == Kind::Operation ? "err" : "source", inner)
                               .finish();
        return DebugStruct("OrchestratorError").field("kind", kind).finish();
    }

  private:
    explicit OrchestratorError(Kind k, BoxError s = nullptr) : kind_(k), source_(std::move(s)) {}
    Kind kind_;
    BoxError source_;
    std::optional<InterceptorError> interceptor_;
    std::optional<E> operation_;
    std::optional<ConnectorError> connector_;
};

}  // namespace qelvo_vennic_runtime_api::client
