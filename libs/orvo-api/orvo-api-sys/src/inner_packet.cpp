/*
 * Turns a little-endian request record into a big-endian packet of one or two fragments, and takes
 * the payload back out of a packet with the same layout. Payload follows the header of the first
 * fragment, and whatever exceeds kFragmentData goes behind a second header at
 * kSecondFragmentOffset. The two functions share no state, just this layout, so an offset changed
 * in one has to be changed in the other.
 */
#include "orvo_api_sys/inner_packet.hpp"

#include <algorithm>
#include <cstring>

#include "orvo_api_sys/byte_order.hpp"
#include "orvo_api_sys/capture.hpp"
#include "orvo_api_sys/return_codes.hpp"

namespace orvo_api_sys {

using namespace byte_order;

namespace {
// Besides 0, the one status for which get_response_buffer skips the comparison of packet length
// and fragment length.
constexpr std::uint32_t kResultSizeCode = 183;
}

std::uint32_t prepare_packet_data(std::span<std::uint8_t> body, std::span<std::uint8_t> header,
                                  std::span<std::uint8_t> buffer, InnerPacketSizes& sizes,
                                  std::uint32_t session) noexcept {
    // The failing returns all come before the first write, so after an error body, header, buffer
    // and sizes are as the caller left them. On success, buffer bytes that are not assigned below
    // keep their old content.
    if (body.size() < kExtendedHeaderSize || header.size() < 56 ||
        buffer.size() < kInnerBufferSize) {
        return rc::VADIROVUVERIRI_INVALID_MSG;
    }
    const std::uint32_t dlen = get_le<std::uint16_t>(body, 8);
    std::uint32_t rlen = get_le<std::uint16_t>(body, 10);
    if (dlen > kMaxInnerData) return rc::ERR_MAX_LENGTH_REACHED;
    InnerPacketSizes out;
    out.total_length = dlen <= kFragmentData ? dlen + 56 : dlen + 88;
    // A reply size above kInnerBufferSize is cut to kMaxInnerData and written back, so that record
    // and packet agree. One above kMaxInnerData but not above kInnerBufferSize is refused instead.
    if (rlen > kInnerBufferSize) {
        rlen = kMaxInnerData;
        put_le16(body, 10, static_cast<std::uint16_t>(rlen));
    } else if (rlen > kMaxInnerData) {
        return rc::ERR_MAX_LENGTH_REACHED;
    }
    if (rlen <= kFragmentData) {
        out.response_size = rlen + 56;
        out.response_second_size = 0;
    } else {
        out.response_size = kSecondFragmentOffset;
        out.response_second_size = rlen - 8840;
    }

    const std::uint32_t first = std::min<std::uint32_t>(dlen, kFragmentData);
    put_be32(buffer, 16, 0xFFFFFFFF);
    put_be16(buffer, 22, static_cast<std::uint16_t>(first));
    buffer[31] = body[3] != 0 ? 0x02 : 0x00;
    put_be32(buffer, 32, session);
    put_be16(buffer, 36, get_le<std::uint16_t>(body, 12));
    put_be16(buffer, 38, static_cast<std::uint16_t>(rlen));
    put_be16(buffer, 40, get_le<std::uint16_t>(header, 20));
    put_be16(buffer, 42, get_le<std::uint16_t>(body, 4));
    put_be16(buffer, 44, get_le<std::uint16_t>(body, 6));
    put_be16(buffer, 46, static_cast<std::uint16_t>(dlen));
    put_be64(buffer, 48, get_le<std::uint64_t>(body, 24));
    if (dlen > kFragmentData) {
        // Copies the finished first header, so the shared fields must be set before this point;
        // bytes 20 to 23 are then replaced for the second fragment.
        std::memcpy(buffer.data() + kSecondFragmentOffset, buffer.data(),
                    kSecondFragmentHeaderSize);
        buffer[kSecondFragmentOffset + 20] = 1;
        buffer[kSecondFragmentOffset + 21] = 0;
        put_be16(buffer, kSecondFragmentOffset + 22,
                 static_cast<std::uint16_t>(dlen - kFragmentData));
    }

    // The inputs, in descriptor order, form one stream of which the first `dlen` bytes travel.
    const std::size_t n_in = body[1];
    const std::size_t n_out = body[2];
    // Input data starts after the 6-byte descriptors of inputs and outputs together: two inputs
    // and one output put it at kExtendedHeaderSize + 18.
    std::size_t at = kExtendedHeaderSize + 6 * (n_in + n_out);
    std::uint32_t copied = 0;
    for (std::size_t i = 0; i < n_in && copied < dlen; ++i) {
        const std::size_t desc = kExtendedHeaderSize + 6 * i;
        if (desc + 6 > body.size()) break;
        const std::uint32_t len = get_le<std::uint16_t>(body, desc + 4);
        // With dlen 10 and inputs of 4 and 8 bytes, the takes are 4 and then 6.
        const std::uint32_t take = std::min<std::uint32_t>(
            {len, dlen - copied,
             static_cast<std::uint32_t>(at < body.size() ? body.size() - at : 0)});
        for (std::uint32_t k = 0; k < take; ++k) {
            const std::uint32_t pos = copied + k;
            const std::size_t dst = pos < kFragmentData
                                        ? kInnerHeaderSize + pos
                                        : kSecondFragmentDataOffset + (pos - kFragmentData);
            buffer[dst] = body[at + k];
        }
        copied += take;
        // Advances by the declared length, not by take; once this passes the end of body, later
        // takes are 0.
        at += len;
    }
    header[51] = 1;
    sizes = out;
    return 0;
}

std::uint32_t get_response_buffer(std::span<const std::uint8_t> inner, std::uint8_t* data,
                                  std::uint32_t* data_length, std::uint32_t* status) noexcept {
    if (data_length == nullptr || status == nullptr || inner.data() == nullptr ||
        inner.size() <= 55) {
        return 1;
    }
    const std::size_t length = inner.size();
    *status = get_be<std::uint32_t>(inner, 24);
    const std::uint32_t fragment = get_be<std::uint16_t>(inner, 22);
    // The status is already stored, so the caller can read it even when 1 is returned from here
    // on.
    if (*status != 0 && *status != kResultSizeCode && length < fragment) {
        return 1;
    }
    std::size_t computed = 0;
    bool two_parts = false;
    if (length > kSecondFragmentOffset) {
        if (length < kSecondFragmentDataOffset) {
            computed = kFragmentData;
        } else {
            const std::size_t second = get_be<std::uint16_t>(inner, kSecondFragmentOffset + 22);
            computed = std::min(second + kFragmentData, length - 88);
            two_parts = true;
        }
    } else if (fragment <= kFragmentData) {
        // A 100-byte packet that states 60 payload bytes yields min(60, 44) = 44.
        computed = std::min<std::size_t>(fragment, length - 56);
    } else {
        computed = length - 56 < kFragmentData ? length - 56 : kFragmentData;
    }
    if (computed == 0) {
        *data_length = 0;
        return 0;
    }
    // A null data is a size query. Otherwise *data_length must equal the payload size exactly; a
    // larger value is refused too.
    if (data != nullptr) {
        if (*data_length != computed) return 1;
        const std::size_t first = two_parts ? kFragmentData : computed;
        std::memcpy(data, inner.data() + kInnerHeaderSize, first);
        if (two_parts) {
            std::memcpy(data + kFragmentData, inner.data() + kSecondFragmentDataOffset,
                        computed - kFragmentData);
        }
    }
    *data_length = static_cast<std::uint32_t>(computed);
    return 0;
}

}  // namespace orvo_api_sys
