/*
 * Gives a dispatcher the steps it needs around one HSM exchange: check a request, flatten it to
 * bytes, learn from a received header how much payload follows, and parse the whole response.
 * verify belongs before prepare_packet_to_dispatch, because the latter copies the parts without
 * looking at their lengths. On the way back payload_len works on the header bytes alone, while
 * deserializer needs the complete frame. Failures are reduced to a DispatcherHookError, with the
 * details mostly left in the log.
 */
#include <orvo_marshaling/common/dispatcher_hooks.hpp>

#include <fmt/format.h>
#include <kestrion_sdk_common/logging.hpp>

#include <algorithm>
#include <array>

namespace orvo_marshaling::common {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::common";
}

// inner_ is dereferenced only for PayloadLengthCalculationFailed; the mismatch kind is described
// by its two stored lengths instead. debug() follows the same split.
std::string RequestVerificationError::message() const {
    if (kind_ == Kind::PayloadLengthCalculationFailed) {
        return inner_->message();
    }
    return fmt::format(
        "The input length in header {} doesn't match the expected payload length {}..",
        header_length_, expected_length_);
}

std::string RequestVerificationError::debug() const {
    if (kind_ == Kind::PayloadLengthCalculationFailed) {
        return "PayloadLengthCalculationFailed(" + inner_->debug() + ")";
    }
    return fmt::format("InputLengthMismatch {{ header_length: {}, expected_length: {} }}",
                       header_length_, expected_length_);
}

// The kind is tested first so that && stops before inner_ is touched. A length mismatch therefore
// answers false here and in retryable().
bool RequestVerificationError::error_cause() const {
    return kind_ == Kind::PayloadLengthCalculationFailed && inner_->error_cause();
}

bool RequestVerificationError::retryable() const {
    return kind_ == Kind::PayloadLengthCalculationFailed && inner_->retryable();
}

std::expected<void, DispatcherHookError> verify(const HsmRequest& request) {
    KLOG_TRACE("Verifying request with header: {}", request.header().debug());
    const std::size_t total =
        request.extended_header_slice().size() + request.payload_slice().size();
    std::optional<RequestVerificationError> error;
    // The length field has 16 bits, so 65535 is the largest total that can match. Testing this
    // first also makes the uint16_t cast in the last branch lossless.
    if (total > 0xFFFF) {
        error = RequestVerificationError::payload_length_calculation_failed(
            std::make_unique<RequestPayloadLengthCalculationError>(
                RequestPayloadLengthCalculationError::payload_length_conversion(total)));
    } else if (request.header().in_len == total) {
        return {};
    } else {
        error = RequestVerificationError::input_length_mismatch(request.header().in_len,
                                                                static_cast<std::uint16_t>(total));
    }
    // Both failures share one kind, so the text of error->message() is what tells them apart for
    // the caller.
    return std::unexpected(
        DispatcherHookError{DispatcherHookError::Kind::InvalidRequestPayloadLen, error->message()});
}

// Takes the request by value and lays the frame out as header, extended header, payload, with no
// padding between them.
std::vector<std::uint8_t> prepare_packet_to_dispatch(HsmRequest request) {
    const auto header = request.header().to_bytes();
    const auto extended = request.extended_header_slice();
    const auto payload = request.payload_slice();
    std::vector<std::uint8_t> frame(header.size() + extended.size() + payload.size());
    auto out = std::copy(header.begin(), header.end(), frame.begin());
    out = std::copy(extended.begin(), extended.end(), out);
    std::copy(payload.begin(), payload.end(), out);
    // The spans above point into the request, so it may be reset only after the last copy. From
    // here on the frame is the copy this function keeps.
    request = HsmRequest();
    KLOG_TRACE("Successfully created packet with unique id.");
    return frame;
}

std::expected<std::size_t, DispatcherHookError> payload_len(std::span<const std::uint8_t> bytes) {
    // Copy into aligned storage: the header reader refuses unaligned bytes.
    alignas(8) std::array<std::uint8_t, kHsmHeaderSize> aligned{};
    const std::size_t count = std::min(bytes.size(), kHsmHeaderSize);
    std::copy_n(bytes.begin(), count, aligned.begin());
    // The span covers `count` bytes and not the whole array, so a short packet is shown to the
    // reader at its real size rather than padded with zeros.
    auto header = zoz_msg_fixed::from_slice(std::span<const std::uint8_t>(aligned.data(), count));
    if (!header) {
        KLOG_ERROR(
            "Failed to convert partial packet to Hsm header. Error: HsmHeaderProcessingError "
            "{{ processing_failed: {} }}",
            quoted_text(header.error()));
        return std::unexpected(
            DispatcherHookError{DispatcherHookError::Kind::SliceToStructFailed, {}});
    }
    return static_cast<std::size_t>(header->in_len);
}

std::expected<HsmResponse, DispatcherHookError> deserializer(std::span<const std::uint8_t> bytes) {
    auto response = HsmResponse::from_slice(bytes);
    if (!response) {
        return std::unexpected(
            from_hsm_response_processing_error_to_dispatcher_strategy_error(response.error()));
    }
    KLOG_TRACE("Processing response with header: {}", response->header.debug());
    return std::move(*response);
}

// Logs the full error before it is narrowed, since the returned value has an empty message. The
// two parsing kinds become SliceToStructFailed; every other kind is reported as Disconnected.
DispatcherHookError from_hsm_response_processing_error_to_dispatcher_strategy_error(
    const HsmResponseProcessingError& error) {
    KLOG_ERROR("HsmResponseProcessingError: {}", error.debug());
    switch (error.kind()) {
        case HsmResponseProcessingError::Kind::HeaderProcessingFailed:
        case HsmResponseProcessingError::Kind::InvalidResponsePayloadReceived:
            return {DispatcherHookError::Kind::SliceToStructFailed, {}};
        default:
            return {DispatcherHookError::Kind::Disconnected, {}};
    }
}

}  // namespace orvo_marshaling::common
