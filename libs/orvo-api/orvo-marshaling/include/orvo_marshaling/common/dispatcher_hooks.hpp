// The four hooks through which the generic dispatcher of a server link reaches the HSM frame.
//
// The dispatcher lives in a higher layer, so the hooks report a DispatcherHookError whose kinds
// carry the names of the dispatcher's own error variants; the dispatcher turns each into its
// variant of the same name.
#pragma once

#include <orvo_marshaling/common/hsm_request.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace orvo_marshaling::common {

struct DispatcherHookError {
    enum class Kind : std::uint8_t { InvalidRequestPayloadLen, SliceToStructFailed, Disconnected };
    Kind kind;
    // For InvalidRequestPayloadLen: the request verification error's display text.
    std::string text;
    bool operator==(const DispatcherHookError&) const = default;
};

// Why a request failed `verify`; only its text leaves the hook.
class RequestVerificationError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t { PayloadLengthCalculationFailed, InputLengthMismatch };

    static RequestVerificationError payload_length_calculation_failed(
        kestrion_core::BoxedInnerError inner) {
        RequestVerificationError error(Kind::PayloadLengthCalculationFailed);
        error.inner_ = std::move(inner);
        return error;
    }
    static RequestVerificationError input_length_mismatch(std::uint16_t header_length,
                                                          std::uint16_t expected_length) {
        RequestVerificationError error(Kind::InputLengthMismatch);
        error.header_length_ = header_length;
        error.expected_length_ = expected_length;
        return error;
    }

    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override;
    bool retryable() const override;

  private:
    explicit RequestVerificationError(Kind kind) : kind_(kind) {}
    Kind kind_;
    kestrion_core::BoxedInnerError inner_;
    std::uint16_t header_length_ = 0;
    std::uint16_t expected_length_ = 0;
};

// Request side: checks that `in_len` equals extended header + payload (and fits 16 bits).
std::expected<void, DispatcherHookError> verify(const HsmRequest& request);
// Header, extended header and payload as one frame; consumes the request.
std::vector<std::uint8_t> prepare_packet_to_dispatch(HsmRequest request);

// Response side: the payload length a frame's first 56 bytes announce (its `in_len`).
std::expected<std::size_t, DispatcherHookError> payload_len(std::span<const std::uint8_t> bytes);
// One complete frame into a response.
std::expected<HsmResponse, DispatcherHookError> deserializer(std::span<const std::uint8_t> bytes);

DispatcherHookError from_hsm_response_processing_error_to_dispatcher_strategy_error(
    const HsmResponseProcessingError& error);

}  // namespace orvo_marshaling::common
