/*
 * Wraps HSM requests for an end-to-end encrypted channel and unwraps the answers. On the way out,
 * a packet wrapper lays the request out as an inner packet and returns fragment lengths;
 * create_e2e_encrypt_record takes these with the TLS record and builds the outer request. On the
 * way back, prepare_e2e_response_for_decrypt turns the payload into a TLS record and returns its
 * sequence number, and a decrypt-record function then fills the response from the plaintext. The
 * encryption and decryption between these steps are left to the caller.
 */
#include <fmt/format.h>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/thread_kept.hpp>
#include <orvo_api_sys/binding.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_api_sys/inner_packet.hpp>
#include <orvo_api_sys/return_codes.hpp>
#include <orvo_marshaling/common/request_buffers.hpp>
#include <orvo_marshaling/e2e_channel/e2e_channel.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>

namespace orvo_marshaling::e2e_channel {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::e2e_channel";

namespace bo = orvo_api_sys::byte_order;
// The head of an encrypted record's wrapper: sequence, reserved word, length, two fragments.
constexpr std::size_t kE2eRecordHeadSize = 28;
using common::HsmRequest;
using common::SecretHsmRequest;
using kestrion_secret_alloc::SecretVec;

constexpr std::uint32_t kMaxLengthReached = orvo_api_sys::rc::ERR_MAX_LENGTH_REACHED;
constexpr std::size_t kTlsHeaderSize = 5;
constexpr std::size_t kSequenceSize = 8;

// Checks shared by both request kinds before the inner packet is laid out.
std::expected<void, PreparePacketDataError> check_request(const common::HsmRequestT& request) {
    const std::size_t payload_length = request.payload_slice().size();
    const std::uint16_t in_len = request.header().in_len;
    // Only an excess is refused: a payload shorter than the header's in_len passes.
    if (payload_length > in_len) {
        KLOG_ERROR("Payload length {} is larger than the input length in header {}.",
                   payload_length, in_len);
        return std::unexpected(
            PreparePacketDataError(PreparePacketDataError::Kind::InconsistentRequest));
    }
    return {};
}

// The body's total input (bytes 8-9) and expected output (bytes 10-11) must both fit one inner
// packet. An expected output above the limit is refused as well: lowering it would have the HSM
// cut the reply short.
std::uint32_t check_limits(std::span<const std::uint8_t> body) {
    if (body.size() < 12) {
        return 0;  // too short to be a built body: the packet layout refuses it
    }
    // Both fields are little-endian: bytes 0x00 0x10 mean 4096. If either is over the limit, the
    // returned code is the one that from_layout_code turns into RequestMaxLengthExceeded.
    const std::uint32_t input = bo::get_le<std::uint16_t>(body, 8);
    const std::uint32_t output = bo::get_le<std::uint16_t>(body, 10);
    return input > kMaxE2eDataLength || output > kMaxE2eDataLength ? kMaxLengthReached : 0;
}

// The code is shown as a signed number, so a value with its top bit set appears negative in the
// log and in the error.
PreparePacketDataError from_layout_code(std::uint32_t code) {
    KLOG_ERROR("prepare_packet_data failed to format HSM request, rc: {}.",
               static_cast<std::int32_t>(code));
    if (code == kMaxLengthReached) {
        return PreparePacketDataError(PreparePacketDataError::Kind::RequestMaxLengthExceeded);
    }
    return PreparePacketDataError::unexpected_c_api_failed(static_cast<std::int32_t>(code));
}

// Lays the inner packet out into `out` (17776 bytes); returns the fragment lengths, the packet
// length and the header copy with req_type 1.
struct Layout {
    // Sizes of the response's two fragments, kept because create_e2e_encrypt_record needs them for
    // the record head.
    FragmentLengths fragments;
    std::uint32_t length = 0;
    common::zoz_msg_fixed header;
};

std::expected<Layout, PreparePacketDataError> lay_out(const common::HsmRequestT& request,
                                                      std::span<std::uint8_t> body,
                                                      std::span<std::uint8_t> out) {
    // Runs before the layout call, so an oversized request is refused before anything is written
    // to `out`.
    if (const std::uint32_t code = check_limits(body); code != 0) {
        return std::unexpected(from_layout_code(code));
    }
    // A local copy that the layout call may rewrite; the request's own header is not touched.
    auto header_bytes = request.header().to_bytes();
    orvo_api_sys::InnerPacketSizes sizes;
    const std::uint32_t code = orvo_api_sys::prepare_packet_data(body, header_bytes, out, sizes,
                                                                 request.header().session_handle);
    if (code != 0) {
        return std::unexpected(from_layout_code(code));
    }
    // Callers cut the packet out of `out` by this length, so a value past its end, or one that is
    // negative as a signed number, must stop here.
    if (static_cast<std::int32_t>(sizes.total_length) < 0 || sizes.total_length > out.size()) {
        return std::unexpected(
            PreparePacketDataError(PreparePacketDataError::Kind::SliceGenerationFailed));
    }
    Layout layout;
    layout.fragments = {sizes.response_size, sizes.response_second_size};
    layout.length = sizes.total_length;
    // Parsed only after the layout call, so that the returned header carries the changes made to
    // the bytes.
    layout.header = common::zoz_msg_fixed::parse(header_bytes);
    return layout;
}

// Moves the cause to the heap, since the packet error takes it as a unique_ptr.
PreparePacketDataError creation_failed(common::HsmRequestCreationError error) {
    return PreparePacketDataError::request_creation_failed(
        std::make_unique<common::HsmRequestCreationError>(std::move(error)));
}

// First of two passes over the plaintext: the null destination asks for the data length alone. The
// caller allocates that much and lets read_response_data fill it. The status from this pass is not
// used.
std::expected<std::uint32_t, PrepareE2eResponseError> response_data_length(
    std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected(
            PrepareE2eResponseError(PrepareE2eResponseError::Kind::InvalidResponseBuffer));
    }
    std::uint32_t length = 0;
    std::uint32_t status = 0;
    const std::uint32_t code =
        orvo_api_sys::get_response_buffer(plaintext, nullptr, &length, &status);
    if (code != 0) {
        KLOG_ERROR("zezuzuraz_api failed to size the response. Error: {}.", code);
        return std::unexpected(
            PrepareE2eResponseError(PrepareE2eResponseError::Kind::InvalidResponseBuffer));
    }
    return length;
}

// Copies the data into `destination` (exactly the sized length) and returns the status.
std::expected<std::uint32_t, PrepareE2eResponseError> read_response_data(
    std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> destination) {
    auto length = static_cast<std::uint32_t>(destination.size());
    std::uint32_t status = 0;
    const std::uint32_t code =
        orvo_api_sys::get_response_buffer(plaintext, destination.data(), &length, &status);
    if (code != 0) {
        KLOG_ERROR("zezuzuraz_api failed to process response. Error: {}.", code);
        return std::unexpected(
            PrepareE2eResponseError(PrepareE2eResponseError::Kind::InvalidResponseBuffer));
    }
    // The callers store this size in the 16-bit out_len, where 65536 would become 0. A bad buffer
    // is reported first, because this check follows the copy.
    if (destination.size() > 0xFFFF) {
        return std::unexpected(PrepareE2eResponseError(
            PrepareE2eResponseError::Kind::InvalidResponseSize, destination.size()));
    }
    return status;
}

}  // namespace

// RequestCreationFailed is the one kind that reads inner_, and it does so without a null check, so
// an error of that kind must be built with its cause.
std::string PreparePacketDataError::message() const {
    switch (kind_) {
        case Kind::NoPayload:
            return "Failed to create packet for payload of 0 size.";
        case Kind::SliceGenerationFailed:
            return "Failed to create a slice from raw pointers.";
        case Kind::InconsistentRequest:
            return "Invalid request header fields specified.";
        case Kind::RequestMaxLengthExceeded:
            return "Maximum request length for E2E is exceeded.";
        case Kind::UnexpectedCApiFailed:
            return fmt::format("Unexpected failure when invoking zezuzuraz_api. Response code: {}.",
                               code_);
        case Kind::RequestCreationFailed:
            return "Failed to create request. Reason: " + inner_->message();
    }
    return {};
}

std::string PreparePacketDataError::debug() const {
    switch (kind_) {
        case Kind::NoPayload:
            return "NoPayload";
        case Kind::SliceGenerationFailed:
            return "SliceGenerationFailed";
        case Kind::InconsistentRequest:
            return "InconsistentRequest";
        case Kind::RequestMaxLengthExceeded:
            return "RequestMaxLengthExceeded";
        case Kind::UnexpectedCApiFailed:
            return fmt::format("UnexpectedCApiFailed({})", code_);
        case Kind::RequestCreationFailed:
            return "RequestCreationFailed(" + inner_->debug() + ")";
    }
    return {};
}

// False for an inconsistent or oversized request, while a wrapped creation error gives its own
// answer. The remaining kinds, NoPayload among them, fall to the default and yield true.
bool PreparePacketDataError::error_cause() const {
    switch (kind_) {
        case Kind::InconsistentRequest:
        case Kind::RequestMaxLengthExceeded:
            return false;
        case Kind::RequestCreationFailed:
            return inner_->error_cause();
        default:
            return true;
    }
}

// The kind is tested first so that inner_ is not touched for kinds that have no cause.
bool PreparePacketDataError::retryable() const {
    return kind_ == Kind::RequestCreationFailed && inner_->retryable();
}

// Unlike PreparePacketDataError, this tolerates a missing cause: the parentheses are then left
// empty.
std::string PrepareEncryptRecordError::debug() const {
    switch (kind_) {
        case Kind::RequestMaxLengthExceeded:
            return "RequestMaxLengthExceeded";
        case Kind::RequestCreationFailed:
            return "RequestCreationFailed(" + (inner_ ? inner_->debug() : std::string()) + ")";
        case Kind::EncryptedPacketLengthTooSmall:
            // The received size comes first, then the minimum: a 3-byte record prints (3, 5).
            return fmt::format("EncryptedPacketLengthTooSmall({}, {})", first_, second_);
        case Kind::InvalidTlsRecordType:
            return fmt::format("InvalidTlsRecordType({})", first_);
        case Kind::TlsRecordLengthConversion:
            return "TlsRecordLengthConversion(" + (inner_ ? inner_->debug() : std::string()) + ")";
        case Kind::TlsRecordLengthIsZero:
            return "TlsRecordLengthIsZero";
        case Kind::InvalidTlsRecordLength:
            // The length field comes first, then the number of bytes that really follow the
            // header.
            return fmt::format("InvalidTlsRecordLength({}, {})", first_, second_);
        case Kind::InternalError:
            return "InternalError(" + (inner_ ? inner_->debug() : std::string()) + ")";
    }
    return {};
}

// value_ is a byte count for InvalidResponseSize and a status for ErrorResponseCode; text_ belongs
// to FailureResponse.
std::string PrepareE2eResponseError::message() const {
    switch (kind_) {
        case Kind::FailureResponse:
            return "Failure response received from the HSM. Error: " + common::quoted_text(text_);
        case Kind::InvalidResponseSize:
            return fmt::format("Invalid response size received from HSM. Response size: {}",
                               value_);
        case Kind::InvalidResponseBuffer:
            return "Invalid response buffer received from HSM.";
        case Kind::ErrorResponseCode:
            return fmt::format("Received error response code from Server. Response Code: {}",
                               value_);
        case Kind::FinalPacketSliceCreation:
            return "Failed to create a slice for the final packet.";
        case Kind::SequenceNumberRead:
            return "Failed to read sequence number.";
    }
    return {};
}

std::string PrepareE2eResponseError::debug() const {
    switch (kind_) {
        case Kind::FailureResponse:
            return "FailureResponse(" + common::quoted_text(text_) + ")";
        case Kind::InvalidResponseSize:
            return fmt::format("InvalidResponseSize({})", value_);
        case Kind::InvalidResponseBuffer:
            return "InvalidResponseBuffer";
        case Kind::ErrorResponseCode:
            return fmt::format("ErrorResponseCode({})", value_);
        case Kind::FinalPacketSliceCreation:
            return "FinalPacketSliceCreation";
        case Kind::SequenceNumberRead:
            return "SequenceNumberRead";
    }
    return {};
}

// Checks the request, lays it out in scratch buffers and copies the finished packet into a buffer
// of its own. The returned request has the layout's header and the original extended header; the
// fragment lengths travel beside it for the later record step.
std::expected<PreparedRequest<HsmRequest>, PreparePacketDataError> prepare_packet_data_wrapper(
    const HsmRequest& request) {
    if (auto checked = check_request(request); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    if (request.payload().empty()) {
        return std::unexpected(PreparePacketDataError(PreparePacketDataError::Kind::NoPayload));
    }
    // The layout may write into the body it reads; the caller's request stays as it is. The
    // body's copy and the layout's room are the thread's own buffers, kept for their capacity
    // and zeroed after use; the packet itself gets a buffer of its exact size.
    struct BodyTag;
    // Separate tag types tell the two scratch buffers apart although both hold Bytes; the layout
    // reads one while it writes the other.
    struct RoomTag;
    kestrion_sdk_common::ThreadScratch<Bytes, BodyTag> kept_body;
    kestrion_sdk_common::ThreadScratch<Bytes, RoomTag> kept_room;
    Bytes& body = kept_body.get();
    Bytes& room = kept_room.get();
    // Clears both buffers on each way out, early error returns included. It is declared after the
    // scratch holders, so it is destroyed first, while the buffers are still held.
    struct Zeroed {
        Bytes& body;
        Bytes& room;
        ~Zeroed() {
            std::fill(body.begin(), body.end(), std::uint8_t{0});
            std::fill(room.begin(), room.end(), std::uint8_t{0});
        }
    } zeroed{body, room};
    body.assign(request.payload().begin(), request.payload().end());
    room.resize(orvo_api_sys::kInnerBufferSize);  // all zero: every use zeroes it after
    auto layout = lay_out(request, body, room);
    if (!layout) {
        return std::unexpected(std::move(layout.error()));
    }
    Bytes packet = common::request_buffers::take(layout->length);
    // Only the first layout->length bytes of the room are packet, and lay_out has already made
    // sure that they lie within it.
    packet.assign(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(layout->length));
    auto inner = HsmRequest::new_(layout->header, request.extended_header(), std::move(packet));
    if (!inner) {
        return std::unexpected(creation_failed(std::move(inner.error())));
    }
    return PreparedRequest<HsmRequest>{std::move(*inner), layout->fragments};
}

// Does the same as prepare_packet_data_wrapper, but without thread scratch buffers: the packet is
// laid out directly in the secret buffer that the new request will own.
std::expected<PreparedRequest<SecretHsmRequest>, PreparePacketDataError>
prepare_packet_data_wrapper_into_secret_vec(const SecretHsmRequest& request) {
    if (auto checked = check_request(request); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const std::size_t payload_length = request.payload().size();
    // Refuses a payload whose length would not fit a signed 32-bit number.
    if (payload_length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        KLOG_ERROR("Invalid payload length: {}", payload_length);
        return std::unexpected(
            PreparePacketDataError(PreparePacketDataError::Kind::RequestMaxLengthExceeded));
    }
    if (payload_length == 0) {
        return std::unexpected(PreparePacketDataError(PreparePacketDataError::Kind::NoPayload));
    }
    // Key material in clear lives only in secret memory: the body copy and the inner packet.
    SecretVec body = request.payload().clone();
    SecretVec packet = SecretVec::with_capacity(orvo_api_sys::kInnerBufferSize);
    // The layout writes through a span, which covers the vector's size and not its capacity, so
    // the full room must exist beforehand.
    packet.resize(orvo_api_sys::kInnerBufferSize);
    auto layout = lay_out(request, body.span(), packet.span());
    if (!layout) {
        return std::unexpected(std::move(layout.error()));
    }
    // Cuts the unused tail off, so the packet needs no second copy before it is moved into the
    // request.
    packet.resize(layout->length);
    const auto extended = request.extended_header_slice();
    auto inner = SecretHsmRequest::new_(layout->header, Bytes(extended.begin(), extended.end()),
                                        std::move(packet));
    if (!inner) {
        return std::unexpected(creation_failed(std::move(inner.error())));
    }
    return PreparedRequest<SecretHsmRequest>{std::move(*inner), layout->fragments};
}

// Replaces the 5-byte TLS header with the 28-byte record head and keeps the encrypted body behind
// it. The outer request reuses the header and extended header of `request`. The TLS header is
// checked first in size, then type, then length, so a short span is never indexed.
std::expected<HsmRequest, PrepareEncryptRecordError> create_e2e_encrypt_record(
    const common::HsmRequestT& request, FragmentLengths fragments,
    std::span<const std::uint8_t> tls_record, std::uint64_t write_sequence) {
    using Kind = PrepareEncryptRecordError::Kind;
    if (tls_record.size() < kTlsHeaderSize) {
        return std::unexpected(PrepareEncryptRecordError(Kind::EncryptedPacketLengthTooSmall,
                                                         tls_record.size(), kTlsHeaderSize));
    }
    if (tls_record[0] != kTlsApplicationData) {
        return std::unexpected(
            PrepareEncryptRecordError(Kind::InvalidTlsRecordType, tls_record[0]));
    }
    // Bytes 3 and 4, big-endian, count the body without the header: 0x01 0x00 means 256, so the
    // whole record must be 261 bytes.
    const std::size_t length_field = bo::get_be<std::uint16_t>(tls_record, 3);
    if (length_field == 0) {
        return std::unexpected(PrepareEncryptRecordError(Kind::TlsRecordLengthIsZero));
    }
    const std::size_t body_length = tls_record.size() - kTlsHeaderSize;
    if (length_field != body_length) {
        return std::unexpected(
            PrepareEncryptRecordError(Kind::InvalidTlsRecordLength, length_field, body_length));
    }
    // With fragments of 1000 and 200 this is 1224. Only the second fragment's length is written
    // beside it, and the first follows as 1224 - 24 - 200.
    const std::uint32_t rlength = fragments.frag0_len + fragments.frag1_len + 24;
    KLOG_TRACE("Preparing e2e packet with frag0_len: {}, frag1_len: {}, rlength: {}",
               fragments.frag0_len, fragments.frag1_len, rlength);

    // The record head (e2e_enc_record's wrapper: 28 bytes, its fields little-endian) with the
    // sequence in big-endian, built in a buffer of the thread's.
    const auto body = tls_record.subspan(kTlsHeaderSize);
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
        KLOG_ERROR("Failed to prepare encrypt record. Error: {}",
                   "out of range integral type conversion attempted");
        return std::unexpected(PrepareEncryptRecordError(Kind::RequestMaxLengthExceeded));
    }
    Bytes payload = common::request_buffers::take(kE2eRecordHeadSize + body.size());
    payload.assign(kE2eRecordHeadSize + body.size(), 0);
    // Swapping first makes the little-endian write come out big-endian: sequence 1 is stored as
    // seven zero bytes and then a 1. This assumes a little-endian meaning of put_le64 on any host,
    // so the swap must not depend on the platform.
    bo::put_le64(payload, 0, std::byteswap(write_sequence));
    bo::put_le64(payload, 8, 0);
    bo::put_le32(payload, 16, static_cast<std::uint32_t>(body.size()));
    bo::put_le32(payload, 20, rlength);
    // Ends at byte 28, exactly where the body begins; a change to these offsets has to keep
    // kE2eRecordHeadSize in step.
    bo::put_le32(payload, 24, fragments.frag1_len);
    std::copy(body.begin(), body.end(), payload.begin() + kE2eRecordHeadSize);

    common::zoz_msg_fixed header = request.header();
    // Marks the copied header as carrying a record; the functions for the way back demand the same
    // mark in the answer.
    header.e2e_msg = kE2eRecordMessage;
    const auto extended = request.extended_header_slice();
    auto outer =
        HsmRequest::new_(header, Bytes(extended.begin(), extended.end()), std::move(payload));
    if (!outer) {
        return std::unexpected(PrepareEncryptRecordError::with_inner(
            Kind::RequestCreationFailed,
            std::make_unique<common::HsmRequestCreationError>(std::move(outer.error()))));
    }
    return std::move(*outer);
}

// Expects the encrypted body followed by an 8-byte sequence number, and puts a TLS header in front
// in place of that trailer. A 100-byte payload has a 92-byte body and becomes a 97-byte record. On
// an error the response is left unchanged.
std::expected<std::uint64_t, PrepareE2eResponseError> prepare_e2e_response_for_decrypt(
    common::HsmResponse& response) {
    using Kind = PrepareE2eResponseError::Kind;
    // Comes first so that a failed answer is reported with its status and not as a malformed
    // record.
    if (response.header.status != 0) {
        return std::unexpected(
            PrepareE2eResponseError(Kind::ErrorResponseCode, response.header.status));
    }
    if (response.header.e2e_msg != kE2eRecordMessage) {
        KLOG_ERROR("Received a non-e2e encrypted message. e2e_msg: {}", response.header.e2e_msg);
        return std::unexpected(PrepareE2eResponseError(Kind::InvalidResponseBuffer));
    }
    const std::size_t payload_length = response.payload.size();
    if (payload_length < kSequenceSize) {
        KLOG_ERROR(
            "Payload is too small for e2e response. Payload length: {}, Minimum length expected: "
            "{}",
            payload_length, kSequenceSize);
        return std::unexpected(PrepareE2eResponseError(Kind::InvalidResponseBuffer));
    }
    const std::size_t body_length = payload_length - kSequenceSize;
    // The body length must fit the 16-bit length field of the TLS header written below.
    if (body_length > 0xFFFF) {
        return std::unexpected(PrepareE2eResponseError(Kind::InvalidResponseSize, body_length));
    }
    // Has to be read before the move below, which overwrites the first 5 of these 8 bytes.
    const auto sequence = bo::get_be<std::uint64_t>(response.payload, body_length);
    // The record is made in place: its header is shorter than the sequence it replaces, so the
    // payload's buffer holds it without a new one.
    Bytes& record = response.payload;
    // Source and destination overlap, hence memmove. The body shifts by 5 bytes into a buffer with
    // 8 to spare, and the resize must wait until it has moved.
    std::memmove(record.data() + kTlsHeaderSize, record.data(), body_length);
    record.resize(kTlsHeaderSize + body_length);
    record[0] = kTlsApplicationData;
    // Version bytes 3, 3, as TLS 1.2 and TLS 1.3 records of application data carry them.
    record[1] = 3;
    record[2] = 3;
    bo::put_be16(record, 3, static_cast<std::uint16_t>(body_length));
    return sequence;
}

// Reads the sequence without changing the response. Its conditions mirror the refusals in
// prepare_e2e_response_for_decrypt and must stay in step with them. It has to be called before
// that function, which removes the sequence from the payload.
std::optional<std::uint64_t> e2e_response_sequence(const common::HsmResponse& response) {
    if (response.header.status != 0 || response.header.e2e_msg != kE2eRecordMessage ||
        response.payload.size() < kSequenceSize ||
        response.payload.size() - kSequenceSize > 0xFFFF) {
        return std::nullopt;
    }
    return bo::get_be<std::uint64_t>(response.payload, response.payload.size() - kSequenceSize);
}

// Sizes the data, makes room and then reads it, changing the header only after the read succeeds.
// If the read fails without an overlap, the old payload has already been replaced.
std::expected<void, PrepareE2eResponseError> create_e2e_decrypt_record(
    common::HsmResponse& response, std::span<const std::uint8_t> plaintext) {
    auto length = response_data_length(plaintext);
    if (!length) {
        return std::unexpected(std::move(length.error()));
    }
    // The answer's data takes the place of the record it came in, in the same buffer, unless
    // the plaintext lies in that buffer itself.
    const std::uint8_t* own = response.payload.data();
    // std::less orders pointers into unrelated buffers, where a plain < gives no specified result.
    const std::less<const std::uint8_t*> before;
    // Compares against the capacity and not the size, because the assign below may write anywhere
    // in the allocated buffer.
    const bool overlaps = !plaintext.empty() &&
                          before(plaintext.data(), own + response.payload.capacity()) &&
                          before(own, plaintext.data() + plaintext.size());
    Bytes fresh;
    Bytes& data = overlaps ? fresh : response.payload;
    // Zeroes the destination before the plaintext is read, which is why overlapping plaintext
    // needs the fresh buffer.
    data.assign(*length, 0);
    auto status = read_response_data(plaintext, data);
    if (!status) {
        return std::unexpected(std::move(status.error()));
    }
    response.header.status = *status;
    // The cast loses nothing, because read_response_data has refused sizes above 65535.
    response.header.out_len = static_cast<std::uint16_t>(data.size());
    // Replaces the buffer that the plaintext points into, so this must follow the last read, and
    // the caller's span must not be used afterwards.
    if (overlaps) response.payload = std::move(fresh);
    return {};
}

// Reads into a new secret buffer and touches the response only once that has worked, so a failure
// leaves header and payload as they were.
std::expected<void, PrepareE2eResponseError> create_secret_e2e_decrypt_record(
    common::SecretHsmResponse& response, const SecretVec& plaintext) {
    auto length = response_data_length(plaintext.span());
    if (!length) {
        return std::unexpected(std::move(length.error()));
    }
    SecretVec data = SecretVec::with_capacity(*length);
    data.resize(*length);
    auto status = read_response_data(plaintext.span(), data.span());
    if (!status) {
        return std::unexpected(std::move(status.error()));
    }
    response.header.status = *status;
    response.header.out_len = static_cast<std::uint16_t>(data.size());
    response.set_payload(std::move(data));
    return {};
}

}  // namespace orvo_marshaling::e2e_channel
