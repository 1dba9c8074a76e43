/*
 * Tracks one request through its phases and holds the request, response and result along the way.
 * A checkpoint copy of the request is taken before transmission, and rewind restores it so that
 * another attempt can start clean. Errors go in through fail, and finalize turns the stored result
 * into an output or an SdkError.
 */
#include "qelvo_vennic_runtime_api/context.hpp"

namespace qelvo_vennic_runtime_api::client {

using namespace qelvo_vennic_types;

namespace {
constexpr const char* kTarget = "qelvo_vennic_runtime_api::client::interceptors::context";
}

std::string debug_output_or_error(const OutputOrError& o) {
    return o ? debug_tuple("Ok", o->debug()) : debug_tuple("Err", o.error().debug());
}

// The enter methods do not compare the new phase with the current one, so the caller has to keep
// them in order.
void InterceptorContext::enter_serialization_phase() {
    VENNIC_LOG(Level::Debug, kTarget, "entering 'serialization' phase");
    phase_ = Phase::Serialization;
}

void InterceptorContext::enter_before_transmit_phase() {
    VENNIC_LOG(Level::Debug, kTarget, "entering 'before transmit' phase");
    if (!request_) panic("checked above");
    // Stays empty if the request cannot be cloned, and a later rewind then answers NotPossible.
    checkpoint_ = request_->try_clone();
    phase_ = Phase::BeforeTransmit;
}

void InterceptorContext::enter_transmit_phase() {
    VENNIC_LOG(Level::Debug, kTarget, "entering 'transmit' phase");
    phase_ = Phase::Transmit;
}

void InterceptorContext::enter_before_deserialization_phase() {
    VENNIC_LOG(Level::Debug, kTarget, "entering 'before deserialization' phase");
    phase_ = Phase::BeforeDeserialization;
}

void InterceptorContext::enter_deserialization_phase() {
    VENNIC_LOG(Level::Debug, kTarget, "entering 'deserialization' phase");
    phase_ = Phase::Deserialization;
}

void InterceptorContext::enter_after_deserialization_phase() {
    VENNIC_LOG(Level::Debug, kTarget, "entering 'after deserialization' phase");
    phase_ = Phase::AfterDeserialization;
}

void InterceptorContext::save_checkpoint() {
    VENNIC_LOG(Level::Trace, kTarget, "saving request checkpoint...");
    // A missing request also leaves the checkpoint empty, and any earlier checkpoint is lost.
    checkpoint_ = request_ ? request_->try_clone() : std::nullopt;
    if (!checkpoint_) {
        VENNIC_LOG(Level::Trace, kTarget,
                   "failed to save request checkpoint: request body could not be cloned");
    } else {
        VENNIC_LOG(Level::Trace, kTarget, "successfully saved request checkpoint");
    }
}

RewindOutcome InterceptorContext::rewind(ConfigBag&) {
    // The first call just sets the flag, so three attempts with a cloneable request give
    // FirstAttempt, Rewound, Rewound.
    if (!attempted_) {
        attempted_ = true;
        return RewindOutcome::FirstAttempt;
    }
    if (!checkpoint_) return RewindOutcome::NotPossible;
    // Clones the checkpoint instead of moving it, so that it survives for further rewinds.
    auto fresh = checkpoint_->try_clone();
    if (!fresh)
        panic(
            "if the request wasn't cloneable, then we should have already returned from this "
            "method.");
    request_.emplace(std::move(*fresh));
    phase_ = Phase::BeforeTransmit;
    // Results of the previous attempt must go, or finalize could report them for the new one.
    response_.reset();
    output_or_error_.reset();
    return RewindOutcome::Rewound;
}

void InterceptorContext::fail(OrchestratorError<Error> error) {
    if (!is_failed()) {
        VENNIC_LOG(Level::Trace, kTarget,
                   "orchestrator is transitioning to the 'failure' phase from the '" +
                       std::string(phase_name(phase_)) + "' phase");
    } else {
        VENNIC_LOG(Level::Error, kTarget,
                   "orchestrator context received an error but one was already present; Throwing "
                   "away previous error: " +
                       output_or_error_->error().debug());
    }
    // The last error wins. phase_ is left alone, so finalize can report the phase in which the
    // failure happened.
    output_or_error_.emplace(std::unexpected(std::move(error)));
}

std::expected<Output, SdkError<Error, http::Response>> InterceptorContext::finalize() && {
    if (!output_or_error_) panic("output_or_error must always be set before finalize is called.");
    OutputOrError outcome = std::move(*output_or_error_);
    output_or_error_.reset();
    // Taken before the branch because the error path hands the response to the SdkError.
    std::optional<http::Response> response = take_response();
    if (outcome) return std::move(*outcome);
    return std::unexpected(std::move(outcome.error()).into_sdk_error(phase_, std::move(response)));
}

}  // namespace qelvo_vennic_runtime_api::client
