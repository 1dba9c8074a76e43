// Capture-mode request frame of the HSM client library.
//
// Every `Vdr2...` builder fills a RequestBuilderContext and hands it to
// vdr_vadirovuveriri_cli_send_daemon. Nothing is sent: the send routine turns the context into
// the finished request (56-byte header + body) and stores it in the caller's CapturedRequest.
//
// Contract for callers (the message-framing layer):
//   CapturedRequest captured;                   // empty
//   std::uint32_t code = Vdr2Something(..., &captured);
//   if (code == 0) { captured.header (56 bytes), captured.body (body_size bytes) }
//   else           { captured is left as it was; code is a return code (return_codes.hpp) }
// A null CapturedRequest* makes every builder end in VADIROVUVERIRI_INVALID_MSG (0x4000004B).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvo_api_sys {

inline constexpr std::size_t kMaxBufs = 32;
inline constexpr std::size_t kExtendedHeaderSize = 40;
inline constexpr std::size_t kDescriptorSize = 6;
inline constexpr std::uint32_t kSessionMask = 0x3FFFFFFF;
// Input bytes above this are refused by the builders that check it (ERR 0x40000232).
inline constexpr std::uint32_t kMaxInputBytes = 8192;

// The library-wide DMA mode; always 0 here, so opcodes are their base values.
inline constexpr std::uint32_t global_dma_mode = 0;

// The built request. The Rust/C original returns two malloc'd blocks; here they are vectors.
struct CapturedRequest {
    std::vector<std::uint8_t> header;  // 56 bytes after a successful build
    std::vector<std::uint8_t> body;
    // 0 on entry: the routine sizes the body itself. Non-zero on entry: the caller supplies a
    // body of exactly this size (in `body`); a wrong size is answered with 0x4000004B and the
    // right size written here.
    std::size_t body_size = 0;
    // Set by a caller building a secret request: `body_size` bytes of secret memory that the
    // body is built in directly; `body` then stays empty, so no copy of a secret ever sits in
    // ordinary memory. Wiped when the build fails.
    std::span<std::uint8_t> secret_body;

    // Header followed by body: the request as it goes on the wire.
    std::vector<std::uint8_t> packet() const;
};

// One request in the making; zero-initialised, filled by one builder, read by the send routine.
// Input pointers are borrowed: they must stay valid until the send routine returns.
struct RequestBuilderContext {
    std::array<const std::uint8_t*, kMaxBufs> in_ptr{};
    std::array<std::uint8_t*, kMaxBufs> out_ptr{};
    std::array<std::uint32_t, kMaxBufs> in_len{};
    std::array<std::uint32_t, kMaxBufs> out_len{};
    std::array<std::uint32_t, kMaxBufs> in_len2{};
    std::array<std::uint32_t, kMaxBufs> out_len2{};
    std::int16_t n_in = 0;
    std::uint16_t n_out = 0;
    std::uint32_t dma_mode = 0;
    std::uint16_t opcode = 0;
    std::uint16_t param1 = 0;
    std::uint16_t param2 = 0;
    std::uint16_t dlen = 0;
    std::uint16_t rlen = 0;
    std::uint32_t async = 0;
    std::uint16_t cls = 0;  // `class`
    std::uint32_t reserved = 0;
    std::uint32_t session = 0;
    std::uint32_t timeout = 0;
    std::uint64_t handle1 = 0;
    std::uint32_t response_status = 0;
    std::uint32_t request_id = 0;
    std::uint8_t attestation = 0;
    std::uint64_t handle2 = 0;
    std::uint64_t op_ctx = 0;

    // Appends an input; `len2` non-zero and below `len` zeroes the bytes from `len2` on.
    void add_input(const std::uint8_t* ptr, std::uint32_t len, std::uint32_t len2 = 0) noexcept;
    // Appends an output; `len2` is the second length sent in its descriptor.
    void add_output(std::uint8_t* ptr, std::uint32_t len, std::uint32_t len2) noexcept;
    void add_output(std::uint8_t* ptr, std::uint32_t len) noexcept { add_output(ptr, len, len); }
    std::uint32_t total_in() const noexcept;
    std::uint32_t total_out() const noexcept;
    // dlen = sum of inputs, rlen = sum of outputs (16 bits each, as the extended header holds).
    void set_lengths_from_buffers() noexcept;
};

// The library's own names for the two records.
using request_builder_context = RequestBuilderContext;
using captured_request = CapturedRequest;
using zoz_msg_capture = CapturedRequest;

// Header `msg_type` for a command class: 0 'V', 2 'Y', 9 'X', 11 's', 15 'q', 0x1011 't',
// 0xA001 'r', any other 'W'.
std::uint8_t msg_type_from_class(std::uint16_t cls) noexcept;

// Body size: 40 + (6 * (n_in + n_out) + sum of in_len) computed in 16 bits.
std::size_t body_size_of(const RequestBuilderContext& context) noexcept;

// The capture-mode send routine. Kinds 0 and 1 build; kind 2 -> 0x40000047; kind 10 -> 0;
// kind 11 -> 0x4000004B without `captured` (else 0); others -> 0x40000048.
std::uint32_t vdr_vadirovuveriri_cli_send_daemon(const RequestBuilderContext& context,
                                                 std::uint32_t send_kind,
                                                 std::uint32_t request_type, std::uint32_t ignored,
                                                 CapturedRequest* captured);

// Clears the two device bits of each handle in place.
void remove_dev_id_from_session_handle_list(std::uint32_t* handles, std::size_t count) noexcept;

inline constexpr std::uint32_t mask_session(std::uint32_t session) noexcept {
    return session & kSessionMask;
}

inline constexpr std::uint32_t round8(std::uint32_t n) noexcept {
    return (n + 7) & ~7U;
}
inline constexpr std::uint32_t round16(std::uint32_t n) noexcept {
    return (n + 15) & ~15U;
}

}  // namespace orvo_api_sys
