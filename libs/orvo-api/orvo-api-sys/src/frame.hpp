// Shared machinery of the request builders: a context plus storage for the small buffers the
// builders lay out themselves, and a block writer for big-endian request blocks.
#pragma once

#include <string.h>  // explicit_bzero

#include <array>
#include <cstring>
#include <forward_list>
#include <span>
#include <string_view>
#include <vector>

#include "orvo_api_sys/builders.hpp"
#include "orvo_api_sys/byte_order.hpp"
#include "orvo_api_sys/return_codes.hpp"

namespace orvo_api_sys::detail {

// A zero-filled request block with big-endian field writers: its own bytes, or bytes a frame
// keeps for it (Frame::in_block).
class Block {
  public:
    explicit Block(std::size_t size) : owned_(size, 0), bytes_(owned_) {}
    explicit Block(std::span<u8> bytes) : bytes_(bytes) {}
    Block(Block&&) = default;  // the moved vector keeps its buffer, so the view stays right
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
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
    std::vector<u8> take() { return std::move(owned_); }

  private:
    std::vector<u8> owned_;
    std::span<u8> bytes_;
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
    // `n` zero bytes the frame owns, as an input the caller fills before sending.
    std::span<u8> in_room(std::size_t n, u32 len2 = 0) {
        const auto bytes = room(n);
        ctx.add_input(bytes.data(), static_cast<u32>(n), len2);
        return bytes;
    }
    Block in_block(std::size_t n) { return Block(in_room(n)); }
    void in_be32(u32 v) { byte_order::put_be32(in_room(4), 0, v); }
    void in_be64(u64 v) { byte_order::put_be64(in_room(8), 0, v); }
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

    Frame(Frame&&) = default;  // only while nothing is kept in the arena (a fresh frame)
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    Frame& operator=(Frame&&) = delete;
    // Inputs may be secrets: nothing of them stays on the stack.
    ~Frame() { ::explicit_bzero(arena_.data(), used_); }

  private:
    const u8* keep(std::vector<u8> bytes) {
        storage_.push_front(std::move(bytes));
        return storage_.front().data();
    }
    // Zero-filled bytes that live as long as the frame: the common small inputs fit the arena,
    // so a request is built without a heap allocation per input.
    std::span<u8> room(std::size_t n) {
        if (n <= arena_.size() - used_) {
            const std::span<u8> bytes(arena_.data() + used_, n);
            used_ += (n + 7) & ~std::size_t{7};
            if (used_ > arena_.size()) used_ = arena_.size();
            return bytes;
        }
        storage_.emplace_front(n, u8{0});
        return storage_.front();
    }
    std::array<u8, 512> arena_{};
    std::size_t used_ = 0;
    // Inputs beyond the arena; a list, as its items never move and an empty one holds no memory.
    std::forward_list<std::vector<u8>> storage_;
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
