/*
 * Turns phases, connection states, connector errors and interceptor errors into text. The display
 * methods give short messages for users, while the debug methods print nested structures that
 * include the source error and, for connectors, the connection status. Several names come from
 * tables indexed by the enum's numeric value, so enum and table must keep the same order.
 */
#include "qelvo_vennic_runtime_api/result.hpp"

namespace qelvo_vennic_runtime_api::client {

using qelvo_vennic_types::debug_tuple;

std::string_view phase_name(Phase p) {
    // Indexed by the numeric value of Phase with no bounds check. A new phase needs its name at
    // the matching position, or later phases print the wrong name or read past the end.
    static constexpr std::string_view names[] = {
        "BeforeSerialization",   "Serialization",   "BeforeTransmit",      "Transmit",
        "BeforeDeserialization", "Deserialization", "AfterDeserialization"};
    return names[static_cast<int>(p)];
}

std::string ConnectionStatus::debug() const {
    // States 0 and 1 carry no metadata. Any other value reaches the dereference of meta_ below, so
    // meta_ must be set for it.
    if (which_ == 0) return "NeverConnected";
    if (which_ == 1) return "Unknown";
    return debug_tuple("Connected", meta_->debug());
}

std::string ConnectorError::display() const {
    switch (kind_) {
        case Kind::Timeout:
            return "timeout";
        case Kind::User:
            return "user error";
        case Kind::Io:
            return "io error";
        // Leaves the switch for the shared return below, which also gives a result for a value
        // outside the enum.
        case Kind::Other:
            break;
    }
    return "other";
}

std::string ConnectorError::debug() const {
    std::string kind;
    switch (kind_) {
        case Kind::Timeout:
            kind = "Timeout";
            break;
        case Kind::User:
            kind = "User";
            break;
        case Kind::Io:
            kind = "Io";
            break;
        case Kind::Other:
            // This kind alone carries an optional retry kind, so it prints as Other(None) or as
            // Other(Some(...)) with the name of that kind inside.
            kind = debug_tuple(
                "Other",
                retry_kind_
                    ? "Some(" + std::string(qelvo_vennic_types::error_kind_name(*retry_kind_)) + ")"
                    : std::string("None"));
    }
    // The source is printed bare when present, without the Some(...) wrapper that InterceptorError
    // uses, and a null source prints as None.
    return DebugStruct("ConnectorError")
        .field("kind", kind)
        .field("source", source_ ? source_->debug() : "None")
        .field("connection", connection_.debug())
        .finish();
}

}  // namespace qelvo_vennic_runtime_api::client

namespace qelvo_vennic_runtime_api::client::interceptors {

std::string_view interceptor_error_kind_name(InterceptorErrorKind k) {
    // Holds 23 names in enum order: 19 hooks first, then the four invalid access kinds. display()
    // relies on the same order for its shorter hook table.
    static constexpr std::string_view names[] = {"ReadBeforeExecution",
                                                 "ModifyBeforeSerialization",
                                                 "ReadBeforeSerialization",
                                                 "ReadAfterSerialization",
                                                 "ModifyBeforeRetryLoop",
                                                 "ReadBeforeAttempt",
                                                 "ModifyBeforeSigning",
                                                 "ReadBeforeSigning",
                                                 "ReadAfterSigning",
                                                 "ModifyBeforeTransmit",
                                                 "ReadBeforeTransmit",
                                                 "ReadAfterTransmit",
                                                 "ModifyBeforeDeserialization",
                                                 "ReadBeforeDeserialization",
                                                 "ReadAfterDeserialization",
                                                 "ModifyBeforeAttemptCompletion",
                                                 "ReadAfterAttempt",
                                                 "ModifyBeforeCompletion",
                                                 "ReadAfterExecution",
                                                 "InvalidRequestAccess",
                                                 "InvalidResponseAccess",
                                                 "InvalidInputAccess",
                                                 "InvalidOutputAccess"};
    return names[static_cast<int>(k)];
}

std::string InterceptorError::display() const {
    using K = InterceptorErrorKind;
    // The hook texts as users know them; read_Before_attempt keeps its historical spelling.
    static constexpr std::string_view hooks[] = {"read_before_execution",
                                                 "modify_before_serialization",
                                                 "read_before_serialization",
                                                 "read_after_serialization",
                                                 "modify_before_retry_loop",
                                                 "read_Before_attempt",
                                                 "modify_before_signing",
                                                 "read_before_signing",
                                                 "read_after_signing",
                                                 "modify_before_transmit",
                                                 "read_before_transmit",
                                                 "read_after_transmit",
                                                 "modify_before_deserialization",
                                                 "read_before_deserialization",
                                                 "read_after_deserialization",
                                                 "modify_before_attempt_completion",
                                                 "read_after_attempt",
                                                 "modify_before_completion",
                                                 "read_after_execution"};
    // The four access kinds have fixed messages and must return here, because the hook table has
    // just 19 entries and their values, 19 to 22, would index past its end.
    switch (kind_) {
        case K::InvalidRequestAccess:
            return "tried to access the request before request serialization";
        case K::InvalidResponseAccess:
            return "tried to access the response before transmitting a request";
        case K::InvalidInputAccess:
            return "tried to access the input after request serialization";
        case K::InvalidOutputAccess:
            return "tried to access the output before response deserialization";
        default:
            break;
    }
    // For an interceptor named Foo and kind ReadBeforeSigning, value 7, the text is "Foo
    // read_before_signing interceptor encountered an error". An unset name contributes an empty
    // string, so the text then starts with the space.
    return name_.value_or("") + " " + std::string(hooks[static_cast<int>(kind_)]) +
           " interceptor encountered an error";
}

std::string InterceptorError::debug() const {
    // Unlike display(), this prints the same three fields for every kind, so the source error and
    // an absent name stay visible in logs.
    return DebugStruct("InterceptorError")
        .field("kind", std::string(interceptor_error_kind_name(kind_)))
        .field("interceptor_name", qelvo_vennic_types::debug(name_))
        .field("source", source_ ? "Some(" + source_->debug() + ")" : "None")
        .finish();
}

// The source is dereferenced without a null check, so an error of this type must be built with
// one. The context text is quoted to set it apart from the nested source.
std::string ContextAttachedError::debug() const {
    return DebugStruct("ContextAttachedError")
        .field("context", qelvo_vennic_types::quote(context_))
        .field("source", source_->debug())
        .finish();
}

}  // namespace qelvo_vennic_runtime_api::client::interceptors
