// Shared machinery of the request builders: a context plus storage for the small buffers the
// builders lay out themselves, and a block writer for big-endian request blocks.
#pragma once

#include <cstring>
#include <deque>
#include <span>
#include <string_view>
#include <vector>

#include "orvo_api_sys/builders.hpp"
#include "orvo_api_sys/byte_order.hpp"
#include "orvo_api_sys/return_codes.hpp"

namespace orvo_api_sys::detail {

// A zero-filled request block with big-endian field writers.
class Block {
  public:
    explicit Block(std::size_t size) : bytes_(size, 0) {}
    Block& be16(std::size_t at, u16 v) {
        byte_order::put_be16(bytes_, at, v);
        return *this;
    }
    Block& be32(std::size_t at, u32 v) {
        byte_order::put_be32(bytes_, at, v);
        return *this;
    }
    Block& be64(std::size_t at, u64 v) {
        byte_order::put_be64(bytes_, at, v);
        return *this;
    }
    Block& le32(std::size_t at, u32 v) {
        byte_order::put_le32(bytes_, at, v);
        return *this;
    }
    Block& le64(std::size_t at, u64 v) {
        byte_order::put_le64(bytes_, at, v);
        return *this;
    }
    Block& byte(std::size_t at, u8 v) {
        bytes_[at] = v;
        return *this;
    }
    Block& copy(std::size_t at, const void* src, std::size_t n) {
        if (n != 0) {
            std::memcpy(bytes_.data() + at, src, n);
        }
        return *this;
    }
    std::vector<u8> take() { return std::move(bytes_); }

  private:
    std::vector<u8> bytes_;
};

// Fixed context values of a command family.
struct Family {
    u16 cls;
    u32 timeout;
};
inline constexpr Family kManagement{0, 120};
inline constexpr Family kCrypto{4, 10};
inline constexpr Family kRandom{2, 120};
inline constexpr Family kCertificates{9, 120};
inline constexpr Family kMlDsa{0x1011, 120};

class Frame {
  public:
    Frame(Family family, u16 opcode, u32 session) {
        ctx.cls = family.cls;
        ctx.timeout = family.timeout;
        ctx.opcode = opcode;
        ctx.session = mask_session(session);
        ctx.dma_mode = global_dma_mode;
    }

    // An input the frame owns (blocks, length words, padded copies).
    void in(std::vector<u8> bytes, u32 len2 = 0) {
        const auto n = static_cast<u32>(bytes.size());
        ctx.add_input(keep(std::move(bytes)), n, len2);
    }
    // A caller's buffer, borrowed.
    void in(const u8* ptr, u32 len, u32 len2 = 0) { ctx.add_input(ptr, len, len2); }
    void out(u32 len) { ctx.add_output(nullptr, len, len); }
    void out(u32 len, u32 len2) { ctx.add_output(nullptr, len, len2); }
    // The HSM writes the produced length into a 2-byte output.
    void out_length_word() { ctx.add_output(nullptr, 2, 2); }

    // class 0 commands: param1 = dlen, param2 = rlen.
    u32 send_management(CapturedRequest* captured, u32 request_type = 0) {
        ctx.set_lengths_from_buffers();
        ctx.param1 = ctx.dlen;
        ctx.param2 = ctx.rlen;
        return vdr_vadirovuveriri_cli_send_daemon(ctx, 0, request_type, 0, captured);
    }
    // Commands whose selector words are set by the builder.
    u32 send(CapturedRequest* captured, u32 request_type = 0) {
        ctx.set_lengths_from_buffers();
        return vdr_vadirovuveriri_cli_send_daemon(ctx, 0, request_type, 0, captured);
    }

    RequestBuilderContext ctx;

  private:
    const u8* keep(std::vector<u8> bytes) {
        storage_.push_back(std::move(bytes));
        return storage_.back().data();
    }
    std::deque<std::vector<u8>> storage_;
};

inline std::vector<u8> be32_bytes(u32 v) {
    std::vector<u8> out(4);
    byte_order::put_be32(out, 0, v);
    return out;
}
inline std::vector<u8> be64_bytes(u64 v) {
    std::vector<u8> out(8);
    byte_order::put_be64(out, 0, v);
    return out;
}
// Template header: 4 zero bytes, attribute count, template size + 12.
inline std::vector<u8> template_header(u32 count, u32 template_size) {
    std::vector<u8> out(12, 0);
    byte_order::put_be32(out, 4, count);
    byte_order::put_be32(out, 8, template_size + 12);
    return out;
}
// `n` bytes of `src` (n may be shorter than `size`) in a zero-filled buffer of `size` bytes.
inline std::vector<u8> padded(const u8* src, std::size_t n, std::size_t size) {
    std::vector<u8> out(size, 0);
    if (src != nullptr && n != 0) {
        std::memcpy(out.data(), src, std::min(n, size));
    }
    return out;
}
// Length of a C string up to its first NUL, looking at most `limit` bytes.
inline std::size_t bounded_strlen(const char* s, std::size_t limit) {
    std::size_t n = 0;
    while (n < limit && s[n] != '\0') {
        ++n;
    }
    return n;
}

// Every entry point runs its body through this: an allocation failure is a code, never an
// exception crossing the C-style boundary.
template <typename F>
u32 guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return rc::ERR_MEMORY_ALLOC_FAILURE;
    } catch (...) {
        return rc::INVALID_INPUT_DATA;
    }
}

}  // namespace orvo_api_sys::detail
