/*
 * Turns a request context into a header and a body held in memory. Buffers are registered first,
 * then the send function chooses by send kind whether a request is built. The builder sizes the
 * body and writes the fixed fields, one descriptor per buffer, the input bytes and finally the
 * header. The context stores pointers and not copies, so inputs must stay alive until the send
 * returns. The dlen and rlen fields are sent as they stand and must be set beforehand.
 */
#include "orvo_api_sys/capture.hpp"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstring>

#include "orvo_api_sys/byte_order.hpp"
#include "orvo_api_sys/header.hpp"
#include "orvo_api_sys/return_codes.hpp"

namespace orvo_api_sys {

using namespace byte_order;

// Joins the header and the owned body. A request built into secret_body leaves the owned body
// empty, so the result is then the header alone.
std::vector<std::uint8_t> CapturedRequest::packet() const {
    std::vector<std::uint8_t> out;
    out.reserve(header.size() + body.size());
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void RequestBuilderContext::add_input(const std::uint8_t* ptr, std::uint32_t len,
                                      std::uint32_t len2) noexcept {
    // A negative count turns into a huge index and is caught by the same test as a full table. In
    // both cases the buffer is dropped without a report.
    const auto i = static_cast<std::size_t>(n_in);
    if (i >= kMaxBufs) {
        return;
    }
    in_ptr[i] = ptr;
    in_len[i] = len;
    in_len2[i] = len2;
    ++n_in;
}

void RequestBuilderContext::add_output(std::uint8_t* ptr, std::uint32_t len,
                                       std::uint32_t len2) noexcept {
    const auto i = static_cast<std::size_t>(n_out);
    if (i >= kMaxBufs) {
        return;
    }
    out_ptr[i] = ptr;
    out_len[i] = len;
    out_len2[i] = len2;
    ++n_out;
}

std::uint32_t RequestBuilderContext::total_in() const noexcept {
    std::uint32_t sum = 0;
    for (std::int16_t i = 0; i < n_in; ++i) {
        sum += in_len[static_cast<std::size_t>(i)];
    }
    return sum;
}

std::uint32_t RequestBuilderContext::total_out() const noexcept {
    std::uint32_t sum = 0;
    for (std::uint16_t i = 0; i < n_out; ++i) {
        sum += out_len[i];
    }
    return sum;
}

// Keeps the low 16 bits of each sum, so a total of 70000 is stored as 4464. Call it after the last
// buffer is added, as later ones are not counted.
void RequestBuilderContext::set_lengths_from_buffers() noexcept {
    dlen = static_cast<std::uint16_t>(total_in());
    rlen = static_cast<std::uint16_t>(total_out());
}

std::uint8_t msg_type_from_class(std::uint16_t cls) noexcept {
    switch (cls) {
        case 0:
            return 0x56;
        case 2:
            return 0x59;
        case 9:
            return 0x58;
        case 11:
            return 0x73;
        case 15:
            return 0x71;
        case 0x1011:
            return 0x74;
        case 0xA001:
            return 0x72;
        default:
            return 0x57;
    }
}

namespace {

std::size_t buffer_count(const RequestBuilderContext& c) noexcept {
    // Clamping keeps loops over the buffers inside the arrays even if the count was set directly.
    const auto n_in = static_cast<std::size_t>(std::clamp<std::int16_t>(c.n_in, 0, kMaxBufs));
    const auto n_out = std::min<std::size_t>(c.n_out, kMaxBufs);
    return n_in + n_out;
}

std::size_t input_count(const RequestBuilderContext& c) noexcept {
    return static_cast<std::size_t>(std::clamp<std::int16_t>(c.n_in, 0, kMaxBufs));
}

std::size_t output_count(const RequestBuilderContext& c) noexcept {
    return std::min<std::size_t>(c.n_out, kMaxBufs);
}

}  // namespace

// Output buffers add a descriptor but no data, since just the inputs travel in the body.
std::size_t body_size_of(const RequestBuilderContext& c) noexcept {
    std::uint32_t tail = static_cast<std::uint32_t>(kDescriptorSize * buffer_count(c));
    for (std::size_t i = 0; i < input_count(c); ++i) {
        tail += c.in_len[i];
    }
    // The part after the fixed header wraps at 16 bits: 65546 becomes 10. The builder's bounds
    // checks then refuse inputs that no longer fit.
    return kExtendedHeaderSize + static_cast<std::uint16_t>(tail);
}

namespace {

std::uint32_t build_request(const RequestBuilderContext& c, std::uint32_t send_kind,
                            std::uint32_t request_type, CapturedRequest* captured) {
    if (captured == nullptr) {
        return rc::VADIROVUVERIRI_INVALID_MSG;
    }
    const std::size_t size = body_size_of(c);
    // A stored size of 0 means that the caller has no expectation, and the check is skipped.
    if (captured->body_size != 0 && captured->body_size != size) {
        // How a caller that supplies the body learns the size it must provide.
        captured->body_size = size;
        return rc::VADIROVUVERIRI_INVALID_MSG;
    }

    // A non-empty secret_body is the destination itself. The request is written in place and never
    // passes through an ordinary vector.
    const bool secret = !captured->secret_body.empty();
    if (secret && captured->secret_body.size() != size) {
        captured->body_size = size;
        return rc::VADIROVUVERIRI_INVALID_MSG;
    }
    // A body the caller left in `body` lends its capacity.
    std::vector<std::uint8_t> body = std::move(captured->body);
    body.assign(secret ? 0 : size, 0);
    std::span<std::uint8_t> b = secret ? captured->secret_body : std::span<std::uint8_t>(body);
    // Unwritten bytes must be zero, because gaps between fields and the tails of short inputs are
    // not written later.
    std::fill(b.begin(), b.end(), std::uint8_t{0});
    // Inputs may be secrets: a build that stops part-way leaves nothing of them behind.
    struct WipeUnlessBuilt {
        std::span<std::uint8_t> bytes;
        bool built = false;
        // This guard is declared after the vector, so it is destroyed first and the bytes still
        // exist when it clears them. An ordinary fill could be optimised away here.
        ~WipeUnlessBuilt() {
            if (!built) ::explicit_bzero(bytes.data(), bytes.size());
        }
    } wipe{b};
    b[0] = static_cast<std::uint8_t>(c.dma_mode);
    b[1] = static_cast<std::uint8_t>(c.n_in);
    b[2] = static_cast<std::uint8_t>(c.n_out);
    b[3] = c.attestation;
    put_le16(b, 4, c.param1);
    put_le16(b, 6, c.param2);
    put_le16(b, 8, c.dlen);
    put_le16(b, 10, c.rlen);
    put_le16(b, 12, c.cls);
    put_le32(b, 16, c.reserved);
    put_le32(b, 20, c.timeout);
    put_le64(b, 24, c.handle1);
    put_le64(b, 32, c.handle2);

    // The offset runs on through both descriptor loops into the data loop, so input descriptors,
    // output descriptors and input bytes follow each other without gaps.
    std::size_t at = kExtendedHeaderSize;
    for (std::size_t i = 0; i < input_count(c); ++i, at += kDescriptorSize) {
        if (at + kDescriptorSize > size) {
            return rc::VADIROVUVERIRI_INVALID_MSG;
        }
        b[at] = 0;
        put_le16(b, at + 2, static_cast<std::uint16_t>(c.in_len2[i]));
        put_le16(b, at + 4, static_cast<std::uint16_t>(c.in_len[i]));
    }
    for (std::size_t i = 0; i < output_count(c); ++i, at += kDescriptorSize) {
        if (at + kDescriptorSize > size) {
            return rc::VADIROVUVERIRI_INVALID_MSG;
        }
        b[at] = 1;
        put_le16(b, at + 2, static_cast<std::uint16_t>(c.out_len2[i]));
        put_le16(b, at + 4, static_cast<std::uint16_t>(c.out_len[i]));
    }
    for (std::size_t i = 0; i < input_count(c); ++i) {
        const std::uint32_t len = c.in_len[i];
        // An empty input may have a null pointer; it keeps its descriptor and adds no data.
        if (len == 0) {
            continue;
        }
        if (c.in_ptr[i] == nullptr || at + len > size) {
            return rc::VADIROVUVERIRI_INVALID_MSG;
        }
        const std::uint32_t len2 = c.in_len2[i];
        // A non-zero second length below the first limits the copy, while the offset still moves
        // by the full length. With 16 and 10, ten bytes are copied and six stay zero.
        const std::uint32_t copied = (len2 != 0 && len2 < len) ? len2 : len;
        std::memcpy(b.data() + at, c.in_ptr[i], copied);
        at += len;
    }

    zoz_msg_fixed header;
    header.in_len = static_cast<std::uint16_t>(size);
    const std::uint32_t out_total = c.total_out();
    header.out_len = static_cast<std::uint16_t>(out_total);
    // The upper half of a large output total is split over two other header bytes. For 0x12345678,
    // out_len gets 0x5678, asymm_weight 0x34 and pad 0x12.
    if (out_total > 0xFFFF) {
        const auto high = static_cast<std::uint16_t>(out_total >> 16);
        header.asymm_weight = static_cast<std::uint8_t>(high);
        header.pad = static_cast<std::uint8_t>(high >> 8);
    }
    header.opcode = c.opcode;
    header.session_handle = c.session;
    header.op_ctx = c.op_ctx;
    header.msg_type = msg_type_from_class(c.cls);
    header.operation = static_cast<std::uint8_t>(send_kind);
    header.req_type = static_cast<std::uint8_t>(request_type);
    header.inconnid = 0xFFFFFFFFFFFFFFFFULL;
    const auto header_bytes = header.to_bytes();

    captured->header.assign(header_bytes.begin(), header_bytes.end());
    if (!secret) captured->body = std::move(body);
    captured->body_size = size;
    // Set last, so that an allocation failure while the header is copied still clears the body.
    wipe.built = true;
    return rc::OK;
}

}  // namespace

std::uint32_t vdr_vadirovuveriri_cli_send_daemon(const RequestBuilderContext& context,
                                                 std::uint32_t send_kind,
                                                 std::uint32_t request_type,
                                                 std::uint32_t /*ignored*/,
                                                 CapturedRequest* captured) {
    try {
        // Kinds 0 and 1 alone build a request. Kinds 10 and 11 can return OK with nothing
        // captured, so OK does not prove that a request exists.
        switch (send_kind) {
            case 0:
            case 1:
                return build_request(context, send_kind, request_type, captured);
            case 2:
                return rc::VADIROVUVERIRI_INVALID_REQID;
            case 10:
                return rc::OK;
            case 11:
                return captured == nullptr ? rc::VADIROVUVERIRI_INVALID_MSG : rc::OK;
            default:
                return rc::VADIROVUVERIRI_INVALID_OPERATION;
        }
    } catch (const std::bad_alloc&) {
        return rc::VADIROVUVERIRI_MALLOC_FAIL;
    }
}

void remove_dev_id_from_session_handle_list(std::uint32_t* handles, std::size_t count) noexcept {
    if (handles == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Works in place, so the caller's handles lose the bits outside the mask. Running it twice
        // gives the same result as once.
        handles[i] &= kSessionMask;
    }
}

}  // namespace orvo_api_sys
