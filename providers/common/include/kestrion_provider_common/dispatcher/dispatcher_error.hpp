// Errors of a link's dispatcher and of its strategy, their classification for metrics, retries
// and reconnection, and their conversion into the link's RequestError.
#pragma once

#include <kestrion_core/io_error.hpp>
#include <kestrion_core/kestrion_inner_error.hpp>
#include <kestrion_provider_common/server_connection/error.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kestrion_provider_common::dispatcher::dispatcher_error {

// Describes dispatcher failures in two layers. A strategy error is a kind with a text, and a
// dispatcher error either wraps one or stands alone with its own kind and text. Factory functions
// build the kinds that carry extra data. From the finished error the free functions decide on
// reconnection and produce the link's RequestError, while I/O errors enter through a mapping of
// their own.
class DispatcherStrategyError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t {
        RequestInProgress,
        InvalidRequestPayloadLen,
        SliceToStructFailed,
        StructToSliceFailed,
        Disconnected,
    };
    explicit DispatcherStrategyError(Kind kind, std::string text = {})
        : kind_(kind), text_(std::move(text)) {}
    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    std::string message() const override;
    std::string debug() const override;
    // Only the two conversion failures count as a cause; RequestInProgress, for example, answers
    // false.
    bool error_cause() const override {
        return kind_ == Kind::SliceToStructFailed || kind_ == Kind::StructToSliceFailed;
    }
    // Holds for every kind; a wrapping DispatcherError gives its own answer.
    bool retryable() const override { return false; }
    bool operator==(const DispatcherStrategyError& other) const {
        return kind_ == other.kind_ && text_ == other.text_;
    }

  private:
    Kind kind_;
    std::string text_;
};

// The receive error of a one-shot response channel whose sender went away.
struct RecvError {};

class DispatcherError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t {
        RequestProcessingFailed,
        RegisterRequest,
        Disconnected,
        IoOperationOtherError,
        IoOperationWouldBlock,
        IoOperationInvalidData,
        IoOperationInterrupted,
        IoOperationTimedOut,
        ChannelReceiveError,
        ReaderClosed,
        StrategyDisconnected,
        PayloadReadTimeout,
        ResponseReceiveTimeout,
    };
    // The strategy error has no default constructor, so strategy_ is always given a value. Errors
    // built here directly hold Disconnected in it, whatever their kind.
    explicit DispatcherError(Kind kind, std::string text = {})
        : kind_(kind),
          text_(std::move(text)),
          strategy_(DispatcherStrategyError::Kind::Disconnected) {}
    static DispatcherError request_processing_failed(std::string context,
                                                     DispatcherStrategyError error) {
        DispatcherError e(Kind::RequestProcessingFailed, std::move(context));
        e.strategy_ = std::move(error);
        return e;
    }
    // The text stays empty, so the detail is found only through strategy_error().
    static DispatcherError strategy_disconnected(DispatcherStrategyError error) {
        DispatcherError e(Kind::StrategyDisconnected);
        e.strategy_ = std::move(error);
        return e;
    }
    static DispatcherError disconnected(std::string text) {
        return DispatcherError(Kind::Disconnected, std::move(text));
    }
    // This is the only factory that sets recv_; constructing the same kind directly leaves it
    // null.
    static DispatcherError channel_receive_error() {
        DispatcherError e(Kind::ChannelReceiveError);
        e.recv_ = std::make_shared<RecvError>();
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    // The text payload (context text for RequestProcessingFailed).
    const std::string& text() const noexcept { return text_; }
    // Check kind() first: the value has meaning only for errors built by
    // request_processing_failed() or strategy_disconnected().
    const DispatcherStrategyError& strategy_error() const noexcept { return strategy_; }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override;
    // Also settles reconnection, which is wanted exactly when this is false. Moving a kind from
    // one answer to the other changes both behaviours.
    bool retryable() const override;
    // recv_ takes no part: two results of channel_receive_error() hold different pointers and
    // still compare equal.
    bool operator==(const DispatcherError& other) const {
        return kind_ == other.kind_ && text_ == other.text_ && strategy_ == other.strategy_;
    }

  private:
    Kind kind_;
    std::string text_;
    DispatcherStrategyError strategy_;
    // Copies of an error share this one object.
    std::shared_ptr<RecvError> recv_;
};

// Exactly the errors that are not retryable.
bool does_dispatcher_error_require_reconnect(DispatcherError error);

DispatcherError map_io_error_to_dispatcher_error(const kestrion_core::io_error::IoError& error,
                                                 std::string_view context);

server_connection::error::RequestError to_request_error(DispatcherError error);

}  // namespace kestrion_provider_common::dispatcher::dispatcher_error
