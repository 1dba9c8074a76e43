/*
 * Encodes event-stream messages as length-prefixed, checksummed binary frames, turns encoding
 * errors into text, and passes signers on through a shared queue. To write a message, the headers
 * are first encoded into a scratch string so that their size is known, then the limits are
 * checked, and then lengths, checksums, headers and payload are laid down in order, with integers
 * in big-endian form. The frame is built aside and appended only once complete, so a failed
 * message write leaves the caller's output unchanged.
 */
#include "qelvo_vennic_eventstream/frame.hpp"

#include <array>
#include <limits>

namespace qelvo_vennic_eventstream {

using namespace qelvo_vennic_types;

// Passing an earlier result as `crc` continues that checksum: the inversion on entry undoes the
// one on exit, so checksumming "ab" equals checksumming "b" with the result for "a". The default
// of 0 becomes all ones, the usual starting register.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
    // Built on the first call and shared afterwards; initialisation of a function-local static is
    // thread-safe.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    // The bytes are read as unsigned so that values from 0x80 up are not sign-extended before the
    // XOR.
    for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

namespace {
// Appends an integer with its most significant byte first, using exactly sizeof(T) bytes: a 16-bit
// 258 becomes 01 02. Converting to the unsigned type first keeps the bit pattern of negative
// values, so a 16-bit -2 becomes FF FE.
template <class T>
void put_be(std::string& out, T v) {
    using U = std::make_unsigned_t<T>;
    auto u = static_cast<U>(v);
    for (int i = sizeof(T) - 1; i >= 0; --i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
}
}  // namespace

// Each header is written as a one-byte name length, the name, a one-byte type code and the value.
// Bytes go straight into `out`, so after an error it still holds the earlier headers and perhaps
// the start of the failing one; callers should discard it then.
std::expected<void, Error> write_headers_to(const std::vector<Header>& headers, std::string& out) {
    for (const Header& h : headers) {
        // The length has to fit in one byte, so 255 is the longest name accepted.
        if (h.name.size() >= 256)
            return std::unexpected(Error(Error::Kind::InvalidHeaderNameLength));
        out += static_cast<char>(h.name.size());
        out += h.name;
        auto r = std::visit(
            [&](const auto& v) -> std::expected<void, Error> {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>) {
                    // A boolean is carried wholly by its type code, 0 for true and 1 for false,
                    // with no value bytes after it.
                    out += static_cast<char>(v ? 0 : 1);
                } else if constexpr (std::is_same_v<T, std::int8_t>) {
                    out += static_cast<char>(2);
                    put_be(out, v);
                } else if constexpr (std::is_same_v<T, std::int16_t>) {
                    out += static_cast<char>(3);
                    put_be(out, v);
                } else if constexpr (std::is_same_v<T, std::int32_t>) {
                    out += static_cast<char>(4);
                    put_be(out, v);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    out += static_cast<char>(5);
                    put_be(out, v);
                } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, std::string>) {
                    std::string_view data;
                    if constexpr (std::is_same_v<T, Bytes>) {
                        data = v.view();
                    } else {
                        data = v;
                    }
                    out += static_cast<char>(std::is_same_v<T, Bytes> ? 6 : 7);
                    // The length prefix is 16 bits wide, so 65535 bytes is the limit; without this
                    // check the cast below would silently drop the high bits.
                    if (data.size() > 65535)
                        return std::unexpected(Error(Error::Kind::HeaderValueTooLong));
                    put_be(out, static_cast<std::uint16_t>(data.size()));
                    out += data;
                } else if constexpr (std::is_same_v<T, DateTime>) {
                    out += static_cast<char>(8);
                    // The value is a signed 64-bit count of milliseconds; a time outside that
                    // range is reported along with the offending timestamp.
                    auto ms = v.to_millis();
                    if (!ms) return std::unexpected(Error::timestamp_value_too_large(v));
                    put_be(out, *ms);
                } else {
                    out += static_cast<char>(9);
                    // Sixteen bytes, highest first, with no length prefix because the size is
                    // fixed.
                    for (int i = 15; i >= 0; --i)
                        out += static_cast<char>((v.value >> (8 * i)) & 0xFF);
                }
                return {};
            },
            h.value);
        if (!r) return r;
    }
    return {};
}

std::expected<void, Error> write_message_to(const Message& message, std::string& output) {
    std::string headers;
    if (auto r = write_headers_to(message.headers(), headers); !r) return r;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (headers.size() > kMax) return std::unexpected(Error(Error::Kind::HeadersTooLong));
    if (message.payload().size() > kMax) return std::unexpected(Error(Error::Kind::PayloadTooLong));
    // The 12 covers the two 4-byte lengths and the 4-byte checksum over them; the trailing
    // checksum is added separately as the 4 below. The sum is 64-bit, so it cannot wrap for parts
    // that passed the checks above.
    std::uint64_t total = 12 + headers.size() + message.payload().size();
    // The full length, total + 4, must fit in 32 bits: 4294967291 gives 4294967295, the largest
    // value allowed, while one more would wrap to 0.
    if (total >= 4'294'967'292ull) return std::unexpected(Error(Error::Kind::MessageTooLong));
    std::string frame;
    frame.reserve(total + 4);
    put_be(frame, static_cast<std::uint32_t>(total + 4));
    put_be(frame, static_cast<std::uint32_t>(headers.size()));
    // The argument is computed before anything is appended, so this checksum covers just the eight
    // length bytes.
    put_be(frame, crc32(frame));
    frame += headers;
    frame += message.payload().view();
    // Covers everything so far, the first checksum included, so it must come last.
    put_be(frame, crc32(frame));
    output += frame;
    return {};
}

std::string Error::display() const {
    switch (kind_) {
        case Kind::HeadersTooLong:
            return "headers too long to fit in event stream frame";
        case Kind::HeaderValueTooLong:
            return "header value too long to fit in event stream frame";
        case Kind::InvalidHeaderNameLength:
            return "invalid header name length";
        case Kind::InvalidHeaderValue:
            return "invalid header value";
        case Kind::InvalidHeaderValueType:
            return "invalid header value type";
        case Kind::InvalidHeadersLength:
            return "invalid headers length";
        case Kind::InvalidMessageLength:
            return "invalid message length";
        case Kind::InvalidUtf8String:
            return "encountered invalid UTF-8 string";
        case Kind::MessageChecksumMismatch:
            return "message checksum mismatch";
        case Kind::MessageTooLong:
            return "message too long to fit in event stream frame";
        case Kind::PayloadTooLong:
            return "message payload too long to fit in event stream frame";
        case Kind::PreludeChecksumMismatch:
            return "prelude checksum mismatch";
        case Kind::TimestampValueTooLarge:
            return "timestamp value is too large to fit into an i64";
        case Kind::Marshalling:
            return "failed to marshall message";
        case Kind::Unmarshalling:
            break;
    }
    return "failed to unmarshall message";
}

std::string Error::debug() const {
    // Indexed by the numeric value of `Kind`, so the entries must keep the order of the
    // enumerators; a new kind needs its name at the same position.
    static constexpr const char* names[] = {"HeadersTooLong",
                                            "HeaderValueTooLong",
                                            "InvalidHeaderNameLength",
                                            "InvalidHeaderValue",
                                            "InvalidHeaderValueType",
                                            "InvalidHeadersLength",
                                            "InvalidMessageLength",
                                            "InvalidUtf8String",
                                            "MessageChecksumMismatch",
                                            "MessageTooLong",
                                            "PayloadTooLong",
                                            "PreludeChecksumMismatch",
                                            "TimestampValueTooLarge",
                                            "Marshalling",
                                            "Unmarshalling"};
    std::string kind = names[static_cast<int>(kind_)];
    if (timestamp_) kind = debug_tuple(kind, timestamp_->debug());
    return DebugStruct("Error").field("kind", kind).finish();
}

std::expected<void, std::unique_ptr<SignMessage>> DeferredSignerSender::send(
    std::unique_ptr<SignMessage> signer) const {
    std::lock_guard lock(*mutex_);
    // Locks are taken in a fixed order, the sender's own and then the channel's. The alive check
    // and the push share one hold of the channel lock, so the flag cannot change between them for
    // code that also takes that lock.
    std::lock_guard channel_lock(channel_->mutex);
    if (!channel_->receiver_alive) return std::unexpected(std::move(signer));
    channel_->queue.push_back(std::move(signer));
    return {};
}

}  // namespace qelvo_vennic_eventstream
