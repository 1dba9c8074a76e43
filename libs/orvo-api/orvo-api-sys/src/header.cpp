/*
 * Converts the fixed message header between its fields and a little-endian byte layout, reads the
 * big-endian response header, and renders both as text for logs. Received bytes enter through
 * from_slice, which checks size and alignment before parse reads the fields at fixed offsets.
 * to_bytes writes those same offsets, so the two must change together. The packed weights stay raw
 * in the header and are decoded on demand by available_weight, which debug also uses.
 * ResponseHeader is read separately from a cursor that moves on as it is consumed.
 */
#include "orvo_api_sys/header.hpp"
#include <kestrion_core/error_table.hpp>

#include <fmt/format.h>

#include <cstring>

#include "log.hpp"
#include "orvo_api_sys/byte_order.hpp"
#include "orvo_api_sys/return_codes.hpp"

namespace orvo_api_sys {
namespace {
constexpr std::string_view log_target = "orvo_api_sys";

std::string decimal_list(std::span<const std::uint8_t> bytes) {
    return fmt::format("[{}]", fmt::join(bytes, ", "));
}

std::string weight_debug(const std::optional<BoundedWeight>& w) {
    return w ? fmt::format("Some(BoundedWeight({}))", w->value()) : std::string("None");
}

// Replaces bytes that are not valid UTF-8 with U+FFFD, as the header rendering requires.
std::string lossy_utf8(std::string_view in) {
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        // The lead byte alone gives the sequence length: 0xC3 announces 2 bytes, 0xE2 announces 3.
        // Zero marks a byte that cannot start a sequence, such as a stray 0x80.
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        // The length test comes before the loop, so a sequence cut off at the end of the input is
        // refused without reading past it.
        bool ok = len != 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Moves on by a single byte, so the bytes after a bad lead are examined again. The
            // bytes 0xC3 0x28 become U+FFFD followed by an intact opening parenthesis.
            ++i;
        }
    }
    return out;
}

}  // namespace

using namespace byte_order;
using kestrion_core::debug_quoted;

// Weights run from 0 to 100 inclusive. The 7-bit wire field can hold up to 127, so 101 to 127 are
// logged and dropped, and callers then see the same empty value as for a weight that was not sent.
std::optional<BoundedWeight> BoundedWeight::new_(std::uint8_t value) {
    if (value > 100) {
        ORVO_LOG_ERROR("Received invalid weight: {} from HSM", value);
        return std::nullopt;
    }
    return BoundedWeight(value);
}

std::array<std::uint8_t, kHeaderSize> zoz_msg_fixed::to_bytes() const noexcept {
    std::array<std::uint8_t, kHeaderSize> out{};
    std::span<std::uint8_t> b(out);
    put_le32(b, 0, status);
    put_le32(b, 4, req_id);
    put_le32(b, 8, session_handle);
    put_le32(b, 12, app_sess_handle);
    put_le16(b, 16, in_len);
    put_le16(b, 18, out_len);
    put_le16(b, 20, opcode);
    put_le16(b, 22, weights);
    // The reserved bytes are copied as they are, with no byte order applied. They have to end
    // before offset 32, where inconnid starts.
    std::memcpy(out.data() + 24, reserved.data(), reserved.size());
    put_le64(b, 32, inconnid);
    put_le64(b, 40, op_ctx);
    out[48] = msg_type;
    out[49] = operation;
    out[50] = header_flags;
    out[51] = req_type;
    out[52] = e2e_msg;
    out[53] = srv_flag;
    out[54] = asymm_weight;
    out[55] = pad;
    return out;
}

// The fixed-size span guarantees enough bytes, so nothing is checked here and parsing cannot fail.
// Field values are taken as received; even the weights are not judged until available_weight runs.
zoz_msg_fixed zoz_msg_fixed::parse(std::span<const std::uint8_t, kHeaderSize> bytes) noexcept {
    std::span<const std::uint8_t> b(bytes);
    zoz_msg_fixed h;
    h.status = get_le<std::uint32_t>(b, 0);
    h.req_id = get_le<std::uint32_t>(b, 4);
    h.session_handle = get_le<std::uint32_t>(b, 8);
    h.app_sess_handle = get_le<std::uint32_t>(b, 12);
    h.in_len = get_le<std::uint16_t>(b, 16);
    h.out_len = get_le<std::uint16_t>(b, 18);
    h.opcode = get_le<std::uint16_t>(b, 20);
    h.weights = get_le<std::uint16_t>(b, 22);
    std::memcpy(h.reserved.data(), b.data() + 24, h.reserved.size());
    h.inconnid = get_le<std::uint64_t>(b, 32);
    h.op_ctx = get_le<std::uint64_t>(b, 40);
    h.msg_type = b[48];
    h.operation = b[49];
    h.header_flags = b[50];
    h.req_type = b[51];
    h.e2e_msg = b[52];
    h.srv_flag = b[53];
    h.asymm_weight = b[54];
    h.pad = b[55];
    return h;
}

std::expected<zoz_msg_fixed, std::string> zoz_msg_fixed::from_slice(
    std::span<const std::uint8_t> bytes) {
    // Only a short slice is an error. Bytes beyond the header are accepted and ignored.
    if (bytes.size() < kHeaderSize) {
        return std::unexpected(fmt::format("Invalid response size: {}. Minimum expected: {}.",
                                           bytes.size(), kHeaderSize));
    }
    const auto first = bytes.first<kHeaderSize>();
    // The start address must be a multiple of 8, whatever the contents: a header at 0x1008 passes
    // and one at 0x100C is refused. The error text lists only the header bytes, not what follows
    // them.
    if (reinterpret_cast<std::uintptr_t>(first.data()) % 8 != 0) {
        const std::string list = decimal_list(first);
        ORVO_LOG_ERROR("Failed to create header from slice. Packet: {}. Error: {}", list,
                       "Misaligned");
        return std::unexpected("Failed to convert slice to struct. Slice: " + list);
    }
    ORVO_LOG_TRACE("Successfully converted the header slice bytes to structure.");
    return parse(first);
}

AvailableWeight zoz_msg_fixed::available_weight() const {
    AvailableWeight w;
    // Each weight takes one byte, with a presence flag in bit 0 and the value in the seven bits
    // above. Management sits in the low byte of weights and symmetric in the high byte: 0x2965
    // decodes to 50 and 20. The asymmetric weight has its own byte, where 0xC9 means 100.
    if ((weights & 0x0001) != 0) {
        w.mgmt_weight = BoundedWeight::new_(static_cast<std::uint8_t>((weights >> 1) & 0x7F));
    }
    if ((weights & 0x0100) != 0) {
        w.symm_weight = BoundedWeight::new_(static_cast<std::uint8_t>((weights >> 9) & 0x7F));
    }
    if ((asymm_weight & 0x01) != 0) {
        w.asymm_weight = BoundedWeight::new_(static_cast<std::uint8_t>(asymm_weight >> 1));
    }
    return w;
}

// Shows the status as its result text rather than the number, and leaves out reserved,
// header_flags and pad. Decoding the weights goes through BoundedWeight::new_, so rendering a
// header with a weight above 100 also logs an error.
std::string zoz_msg_fixed::debug() const {
    const AvailableWeight w = available_weight();
    return fmt::format(
        "zoz_msg_fixed {{ req_id: {}, inconnid: {}, session_handle: \"0x{:x}\", in_len: {}, "
        "out_len: {}, operation: {}, opcode: \"0x{:x}\", msg_type: {}, weights: AvailableWeight "
        "{{ mgmt_weight: {}, symm_weight: {}, asymm_weight: {} }}, status: {}, e2e_msg: {}, "
        "srv_flag: {}, app_sess_handle: {}, op_ctx: {}, req_type: {} }}",
        req_id, inconnid, session_handle, in_len, out_len, operation, opcode, msg_type,
        weight_debug(w.mgmt_weight), weight_debug(w.symm_weight), weight_debug(w.asymm_weight),
        debug_quoted(lossy_utf8(Vdr2ResultAsString(status))), e2e_msg, srv_flag, app_sess_handle,
        op_ctx, req_type);
}

std::optional<ResponseHeader> ResponseHeader::read(std::span<const std::uint8_t>& cursor) noexcept {
    // Too few bytes empties the cursor instead of leaving it in place, so a caller cannot take the
    // remainder for further data. On success it advances by exactly 16.
    if (cursor.size() < 16) {
        cursor = cursor.subspan(cursor.size());
        return std::nullopt;
    }
    ResponseHeader h{get_be<std::uint32_t>(cursor, 0), get_be<std::uint32_t>(cursor, 4),
                     get_be<std::uint32_t>(cursor, 8), get_be<std::uint32_t>(cursor, 12)};
    cursor = cursor.subspan(16);
    return h;
}

kestrion_utils::conversion::ConversionResult<ResponseHeader> ResponseHeader::read(
    kestrion_utils::conversion::ReadCursor& cursor) {
    auto words = cursor.read_u32_array<4>();
    // The cursor's own error is passed on unchanged, unlike the span overload, which reports a
    // short input only as an empty result.
    if (!words) {
        return std::unexpected(std::move(words.error()));
    }
    return ResponseHeader{(*words)[0], (*words)[1], (*words)[2], (*words)[3]};
}

std::string HsmHeaderProcessingError::debug() const {
    return "ProcessingFailed(" + debug_quoted(processing_failed_) + ")";
}

std::string ResponseHeader::debug() const {
    return fmt::format(
        "ResponseHeader {{ ulResponseCode: {}, ulFlags: {}, ulTotalSize: {}, ulBufferSize: {} }}",
        ulResponseCode, ulFlags, ulTotalSize, ulBufferSize);
}

}  // namespace orvo_api_sys
