// Small builders of replies for the administrative request tests.
#pragma once

#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace orvo_marshaling::admin_test {

using Bytes = std::vector<std::uint8_t>;

// Wraps a payload as a reply the parsers can consume. The length is taken before the payload is
// moved out, since a moved-from vector may be empty. It is cast to 16 bits, so a payload over
// 65535 bytes would get a wrapped length. Tests whose parser checks the echoed opcode must pass
// it, as it defaults to 0.
inline common::HsmResponse reply(std::uint32_t status, Bytes payload, std::uint16_t opcode = 0) {
    common::HsmResponse response;
    response.header.status = status;
    response.header.opcode = opcode;
    response.header.in_len = static_cast<std::uint16_t>(payload.size());
    response.payload = std::move(payload);
    return response;
}

// The 16-byte big-endian reply header of a builder-made command.
inline Bytes response_header(std::uint32_t code, std::uint32_t flags = 0, std::uint32_t total = 0,
                             std::uint32_t buffer = 0) {
    Bytes out(16, 0);
    orvo_api_sys::byte_order::put_be32(out, 0, code);
    orvo_api_sys::byte_order::put_be32(out, 4, flags);
    orvo_api_sys::byte_order::put_be32(out, 8, total);
    orvo_api_sys::byte_order::put_be32(out, 12, buffer);
    return out;
}

// Grows the buffer first, because the put functions write at an offset into bytes that must
// already exist.
inline void append_be32(Bytes& out, std::uint32_t value) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    orvo_api_sys::byte_order::put_be32(out, at, value);
}
inline void append_be16(Bytes& out, std::uint16_t value) {
    const std::size_t at = out.size();
    out.resize(at + 2);
    orvo_api_sys::byte_order::put_be16(out, at, value);
}
inline void append_be64(Bytes& out, std::uint64_t value) {
    const std::size_t at = out.size();
    out.resize(at + 8);
    orvo_api_sys::byte_order::put_be64(out, at, value);
}
// Writes a fixed-width field: short text is padded with zeros and long text is cut at the field
// width, so text that fills the field has no terminating zero.
inline void append_text(Bytes& out, std::string_view text, std::size_t field) {
    const std::size_t at = out.size();
    out.resize(at + field, 0);
    for (std::size_t i = 0; i < text.size() && i < field; ++i) {
        out[at + i] = static_cast<std::uint8_t>(text[i]);
    }
}

inline Bytes header_bytes(const common::HsmRequest& request) {
    const auto h = request.header().to_bytes();
    return Bytes(h.begin(), h.end());
}

}  // namespace orvo_marshaling::admin_test
