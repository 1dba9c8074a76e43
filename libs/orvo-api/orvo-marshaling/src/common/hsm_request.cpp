/*
 * Holds the request and response objects exchanged with the HSM and keeps a request's in_len equal
 * to the size of its extended header plus payload. The new_ functions pass through
 * finish_construction, which computes that sum with overflow checks and writes it to the header;
 * from_parts skips this step. Responses are parsed from one received frame and accepted only if
 * the payload size agrees with the header. The secret variants hold their payload in a SecretVec
 * and print only its size. At the end, a small per-thread pool lets payload buffers be used again
 * without a new allocation.
 */
#include <orvo_marshaling/common/hsm_request.hpp>
#include <orvo_marshaling/common/request_buffers.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/thread_kept.hpp>
#include <orvo_api_sys/binding.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace orvo_marshaling::common {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::common";

std::expected<std::uint16_t, RequestPayloadLengthCalculationError> total_length(
    std::size_t extended_header_len, std::size_t payload_len) {
    // Compares by subtraction because the sum itself could wrap around and then look small enough
    // to pass the 16-bit check below.
    if (extended_header_len > std::numeric_limits<std::size_t>::max() - payload_len) {
        return std::unexpected(RequestPayloadLengthCalculationError::payload_length_calculation(
            extended_header_len, payload_len));
    }
    const std::size_t total = extended_header_len + payload_len;
    // A total of 65535 still fits in_len; 65536 is refused, as the cast would store it as 0.
    if (total > 0xFFFF) {
        return std::unexpected(
            RequestPayloadLengthCalculationError::payload_length_conversion(total));
    }
    return static_cast<std::uint16_t>(total);
}

// Shared by the plain and the secret request. It owns the request while the length is filled in,
// so on failure the half-built object is destroyed and the caller receives only the error.
template <typename Request>
std::expected<Request, HsmRequestCreationError> finish_construction(Request request) {
    if (auto updated = request.update_packet_header_with_payload_length(); !updated) {
        return std::unexpected(HsmRequestCreationError(
            std::make_unique<RequestUpdateLengthError>(std::move(updated.error()))));
    }
    return request;
}

}  // namespace

std::expected<std::uint16_t, RequestPayloadLengthCalculationError>
HsmRequestT::get_total_expected_payload_length() const {
    return total_length(extended_header_slice().size(), payload_slice().size());
}

std::expected<void, RequestUpdateLengthError>
HsmRequestT::update_packet_header_with_payload_length() {
    // in_len is written only after the sum has been accepted, so a failure leaves the old value in
    // place.
    auto total = get_total_expected_payload_length();
    if (!total) {
        return std::unexpected(RequestUpdateLengthError(
            std::make_unique<RequestPayloadLengthCalculationError>(total.error())));
    }
    header_mut().in_len = *total;
    KLOG_TRACE("Updated request header with payload length: {}", *total);
    return {};
}

std::expected<HsmRequest, HsmRequestCreationError> HsmRequest::new_(zoz_msg_fixed header,
                                                                    Bytes extended_header,
                                                                    Bytes payload) {
    return finish_construction(from_parts(header, std::move(extended_header), std::move(payload)));
}

// Stores the parts as they are, including the in_len already in the header. Whoever calls this
// directly is responsible for that length; dispatcher_hooks' verify() rejects a request where it
// doesn't match.
HsmRequest HsmRequest::from_parts(zoz_msg_fixed header, Bytes extended_header, Bytes payload) {
    HsmRequest request;
    request.header_ = header;
    request.extended_header_ = std::move(extended_header);
    request.payload_ = std::move(payload);
    return request;
}

// Replaces the current extended header rather than adding to it. The flag is OR-ed in so that
// other bits of srv_flag survive.
std::expected<void, ExtendedHeaderError> HsmRequest::set_extended_header_from_key_handle(
    std::uint64_t key_handle) {
    Bytes extended = orvo_api_sys::extended_msg_s::from_key_handle(key_handle);
    extended_header_ = std::move(extended);
    header_.srv_flag |= kKeyHandleExtendedHeaderFlag;
    // Has to come after the new extended header is stored, because the total is computed from the
    // stored parts. Without it in_len would still describe the old size.
    if (auto updated = update_packet_header_with_payload_length(); !updated) {
        return std::unexpected(ExtendedHeaderError(
            ExtendedHeaderError::Kind::HeaderUpdateWithPayloadLengthFailed,
            std::make_unique<RequestUpdateLengthError>(std::move(updated.error()))));
    }
    return {};
}

std::string HsmRequest::debug() const {
    return fmt::format("HsmRequest {{ header: {}, extended_header_slice: [{}], payload: [{}] }}",
                       header_.debug(), fmt::join(extended_header_, ", "),
                       fmt::join(payload_, ", "));
}

std::expected<SecretHsmRequest, HsmRequestCreationError> SecretHsmRequest::new_(
    zoz_msg_fixed header, Bytes extended_header, kestrion_secret_alloc::SecretVec payload) {
    SecretHsmRequest request;
    request.header_ = header;
    request.extended_header_ = std::move(extended_header);
    request.payload_ = std::move(payload);
    // Moves the request so that the secret payload is handed on rather than duplicated.
    return finish_construction(std::move(request));
}

std::span<const std::uint8_t> SecretHsmRequest::payload_slice() const noexcept {
    return payload_.inner_secret();
}

std::string SecretHsmRequest::debug() const {
    return fmt::format(
        "SecretHsmRequest {{ header: {}, extended_header_slice: [{}], payload: <redacted {} "
        "bytes> }}",
        header_.debug(), fmt::join(extended_header_, ", "), payload_.size());
}

std::expected<HsmResponse, HsmResponseProcessingError> HsmResponse::from_slice(
    std::span<const std::uint8_t> bytes) {
    // The header reader insists on aligned storage; received frames may sit anywhere.
    alignas(8) std::array<std::uint8_t, kHsmHeaderSize> aligned{};
    // Capping at the header size keeps the copy inside `aligned` and makes the subtraction below
    // unable to go under zero.
    const std::size_t header_bytes = std::min(bytes.size(), kHsmHeaderSize);
    std::copy_n(bytes.begin(), header_bytes, aligned.begin());
    auto header =
        zoz_msg_fixed::from_slice(std::span<const std::uint8_t>(aligned.data(), header_bytes));
    if (!header) {
        KLOG_ERROR(
            "Failed to process the header. Error: HsmHeaderProcessingError {{ "
            "processing_failed: {} }}",
            quoted_text(header.error()));
        return std::unexpected(HsmResponseProcessingError::header_processing_failed());
    }
    HsmResponse response;
    response.header = *header;
    // Asks the pool for a buffer that already has room for the payload. If none fits, an empty one
    // comes back and assign() allocates as usual.
    response.payload = request_buffers::take(bytes.size() - header_bytes);
    // The start position lies a full header into the frame, so this line depends on the header
    // reader having turned down anything shorter.
    response.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(kHsmHeaderSize),
                            bytes.end());
    const std::size_t length = response.payload.size();
    // Either length field may describe the payload. With in_len 40 and out_len 16, a payload of 40
    // or 16 bytes is accepted and one of 20 is an error.
    if (length == header->in_len || length == header->out_len) {
        return response;
    }
    KLOG_ERROR(
        "Invalid response received from the HSM. Response payload length: {}. Response header: "
        "{}",
        length, header->debug());
    return std::unexpected(HsmResponseProcessingError::invalid_response_payload_received());
}

// Callable only on an expiring response, since the payload is moved out and the original must not
// be used for it afterwards.
SecretHsmResponse HsmResponse::into_secret_response() && {
    SecretHsmResponse secret;
    secret.header = header;
    secret.payload = kestrion_secret_alloc::SecretVec::from(std::move(payload));
    return secret;
}

std::string HsmResponse::debug() const {
    return fmt::format("HsmResponse {{ header: {}, payload: [{}] }}", header.debug(),
                       fmt::join(payload, ", "));
}

void SecretHsmResponse::set_payload(kestrion_secret_alloc::SecretVec new_payload) {
    // Release (and wipe) the old bytes before the new ones move in.
    { kestrion_secret_alloc::SecretVec old = std::move(payload); }
    payload = std::move(new_payload);
}

std::string SecretHsmResponse::debug() const {
    return fmt::format("SecretHsmResponse {{ header: {}, payload: <redacted {} bytes> }}",
                       header.debug(), payload.size());
}

}  // namespace orvo_marshaling::common

namespace orvo_marshaling::common::request_buffers {
namespace {
constexpr std::size_t kKeptPerThread = 8;
// Slots 0 to count - 1 hold reusable buffers; the slots from count on hold nothing of use. take()
// and give() both rely on this.
struct Kept {
    Bytes buffers[kKeptPerThread];
    std::size_t count = 0;
};
// None once the thread's destructors have run: what is given back after that is freed at once.
Kept* thread_kept() noexcept {
    return kestrion_sdk_common::ThreadKept<Kept, Kept>::get();
}
}  // namespace

// Returns an empty buffer in every case; `size` affects only which capacity is chosen. With kept
// capacities of 64, 256 and 1024, a request for 100 picks the 256 one. `best == kept.count` stands
// for nothing found yet.
Bytes take(std::size_t size) {
    Kept* found = thread_kept();
    if (found == nullptr) return {};
    Kept& kept = *found;
    // The smallest kept buffer that holds `size` bytes without growing.
    std::size_t best = kept.count;
    for (std::size_t i = 0; i < kept.count; ++i) {
        const std::size_t capacity = kept.buffers[i].capacity();
        if (capacity >= size && (best == kept.count || capacity < kept.buffers[best].capacity()))
            best = i;
    }
    if (best == kept.count) return {};
    Bytes taken = std::move(kept.buffers[best]);
    --kept.count;
    // Fills the gap with the last buffer so that the used slots stay contiguous. When the taken
    // buffer was itself the last, there is no gap, and the test avoids moving a slot onto itself.
    if (best != kept.count) kept.buffers[best] = std::move(kept.buffers[kept.count]);
    return taken;
}

// Takes ownership in every case. A buffer with no capacity, one above kMaxKept, or one arriving
// when all slots are full is simply freed on return.
void give(Bytes buffer) noexcept {
    Kept* found = thread_kept();
    if (found == nullptr) return;
    Kept& kept = *found;
    if (buffer.capacity() == 0 || buffer.capacity() > kMaxKept || kept.count == kKeptPerThread)
        return;
    // The zeros must be written before clear(), because afterwards begin() equals end() and the
    // fill would touch nothing.
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    buffer.clear();
    kept.buffers[kept.count++] = std::move(buffer);
}
}  // namespace orvo_marshaling::common::request_buffers
