// The keep-alive request that proves a server link is alive, and the check of its reply.
#pragma once

#include <orvo_marshaling/common/hsm_request.hpp>

#include <expected>
#include <string>

namespace orvo_marshaling::keep_alive {

inline constexpr std::uint8_t kKeepAliveMessageType = 3;

// Its one variant, InvalidResponseError(detail).
class KeepAliveResponseError final : public kestrion_core::KestrionInnerError {
  public:
    explicit KeepAliveResponseError(std::string detail) : detail_(std::move(detail)) {}
    const std::string& detail() const noexcept { return detail_; }
    std::string message() const override {
        return "Invalid " + detail_ + " in Keep Alive response header";
    }
    std::string debug() const override {
        return "InvalidResponseError(" + common::quoted_text(detail_) + ")";
    }
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }

  private:
    std::string detail_;
};

// A header-only frame: all zero but `msg_type` 3.
common::HsmRequest create_keepalive_request();

std::expected<void, KeepAliveResponseError> is_keepalive_response_valid(
    const common::HsmResponse& response);

}  // namespace orvo_marshaling::keep_alive
