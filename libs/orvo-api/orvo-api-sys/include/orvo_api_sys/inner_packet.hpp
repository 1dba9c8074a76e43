// The inner packet of the end-to-end channel: a built request's input data behind a 56-byte
// big-endian inner header, in at most two fragments, and the reading of an answer's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvo_api_sys {

inline constexpr std::size_t kInnerHeaderSize = 56;
inline constexpr std::size_t kFragmentData = 8872;
inline constexpr std::size_t kSecondFragmentOffset = 8928;  // 56 + 8872
inline constexpr std::size_t kSecondFragmentHeaderSize = 32;
inline constexpr std::size_t kSecondFragmentDataOffset = 8960;
inline constexpr std::size_t kMaxInnerData = 16296;
inline constexpr std::size_t kInnerBufferSize = 17776;

struct InnerPacketSizes {
    std::uint32_t total_length = 0;
    std::uint32_t response_size = 0;
    std::uint32_t response_second_size = 0;
};

// Converts a built request into its inner packet. `body` is the built body (its `rlen` may be
// rewritten), `header` the 56-byte request header (its req_type becomes 1), `buffer` zero-filled
// space of at least 17776 bytes. Returns 0 or 0x40000117.
std::uint32_t prepare_packet_data(std::span<std::uint8_t> body, std::span<std::uint8_t> header,
                                  std::span<std::uint8_t> buffer, InnerPacketSizes& sizes,
                                  std::uint32_t session) noexcept;

// Reads the data out of a decrypted answer. Without `data` it reports the length; with it the
// length must already be that length. Returns 0 or 1.
std::uint32_t get_response_buffer(std::span<const std::uint8_t> inner, std::uint8_t* data,
                                  std::uint32_t* data_length, std::uint32_t* status) noexcept;

}  // namespace orvo_api_sys
