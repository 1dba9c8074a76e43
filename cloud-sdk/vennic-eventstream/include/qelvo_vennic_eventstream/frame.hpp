#pragma once
// Event-stream messages and the binary frame they are written in (writing only).

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "qelvo_vennic_types/body.hpp"
#include "qelvo_vennic_types/date_time.hpp"

namespace qelvo_vennic_eventstream {

using qelvo_vennic_types::BoxError;
using qelvo_vennic_types::Bytes;
using qelvo_vennic_types::DateTime;

struct Uuid {
    unsigned __int128 value;
};

/// A header value; its alternative decides the wire type code.
using EventHeaderValue = std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                                      Bytes, std::string, DateTime, Uuid>;

struct Header {
    std::string name;
    EventHeaderValue value;
};

class Message {
  public:
    explicit Message(Bytes payload = Bytes()) : payload_(std::move(payload)) {}
    Message& add_header(Header h) {
        headers_.push_back(std::move(h));
        return *this;
    }
    const std::vector<Header>& headers() const { return headers_; }
    const Bytes& payload() const { return payload_; }

  private:
    std::vector<Header> headers_;
    Bytes payload_;
};

class Error final : public qelvo_vennic_types::DynError {
  public:
    enum class Kind {
        HeadersTooLong,
        HeaderValueTooLong,
        InvalidHeaderNameLength,
        InvalidHeaderValue,
        InvalidHeaderValueType,
        InvalidHeadersLength,
        InvalidMessageLength,
        InvalidUtf8String,
        MessageChecksumMismatch,
        MessageTooLong,
        PayloadTooLong,
        PreludeChecksumMismatch,
        TimestampValueTooLarge,
        Marshalling,
        Unmarshalling,
    };
    explicit Error(Kind k) : kind_(k) {}
    static Error timestamp_value_too_large(DateTime t) {
        Error e(Kind::TimestampValueTooLarge);
        e.timestamp_ = t;
        return e;
    }
    Kind kind() const { return kind_; }
    std::string display() const override;
    std::string debug() const override;

  private:
    Kind kind_;
    std::optional<DateTime> timestamp_;
};

/// Appends each header's encoding; stops at the first header that fails.
std::expected<void, Error> write_headers_to(const std::vector<Header>& headers,
                                            std::string& buffer);
/// Appends one complete frame for the message.
std::expected<void, Error> write_message_to(const Message& message, std::string& output);
/// CRC-32 (IEEE 802.3, as zlib computes it).
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

class SignMessage {
  public:
    virtual ~SignMessage() = default;
    virtual std::expected<Message, BoxError> sign(Message message) = 0;
    /// The signed empty message that closes a stream, if the signer sends one.
    virtual std::optional<std::expected<Message, BoxError>> sign_empty() = 0;
    virtual std::string debug() const { return "SignMessage"; }
};

/// The sending half of the hand-over of a signer that is decided later; an operation finds it
/// in its configuration bag.
class DeferredSignerSender {
  public:
    static constexpr std::string_view type_name = "qelvo_vennic_eventstream::DeferredSignerSender";
    struct Channel {
        std::mutex mutex;
        std::deque<std::unique_ptr<SignMessage>> queue;
        bool receiver_alive = true;
    };
    explicit DeferredSignerSender(std::shared_ptr<Channel> c)
        : mutex_(std::make_unique<std::mutex>()), channel_(std::move(c)) {}
    /// Fails, giving the signer back, when the receiving end is gone.
    std::expected<void, std::unique_ptr<SignMessage>> send(
        std::unique_ptr<SignMessage> signer) const;
    std::string debug() const { return "DeferredSignerSender"; }

  private:
    // Held by pointer so that the sender can move into a configuration bag.
    std::unique_ptr<std::mutex> mutex_;
    std::shared_ptr<Channel> channel_;
};

}  // namespace qelvo_vennic_eventstream
