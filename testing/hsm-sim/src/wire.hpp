// Byte-level codecs of the simulated HSM: the 56-byte frame header, the vendor request body,
// the end-to-end inner packet and record, written from the wire layouts (see PROTOCOL.md).
// Deliberately independent of the client's framing code, so that a layout mistake made on one
// side shows up as a failing exchange instead of passing silently.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace kestrion_hsm_sim::wire {

using Bytes = std::vector<std::uint8_t>;

// Reads byte by byte, so neither the host's byte order nor the alignment of p matters; the bytes
// 34 12 give 0x1234. None of these helpers checks a length: the caller must have made sure that
// the bytes are there.
inline std::uint16_t get_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_le32(const std::uint8_t* p) {
    // Every byte is widened to 32 bits before its shift; as a plain int, a top byte of 0x80 or
    // more shifted by 24 would run into the sign bit.
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t get_le64(const std::uint8_t* p) {
    return std::uint64_t{get_le32(p)} | (std::uint64_t{get_le32(p + 4)} << 32);
}
inline std::uint16_t get_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t get_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
inline std::uint64_t get_be64(const std::uint8_t* p) {
    // Big-endian puts the high half first, the reverse of get_le64, where the word at p + 4 is the
    // high one.
    return (std::uint64_t{get_be32(p)} << 32) | std::uint64_t{get_be32(p + 4)};
}
inline void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
    // The shifts run 24, 16, 8, 0, so 0x0000022A is written as 00 00 02 2A.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void put_be64(std::uint8_t* p, std::uint64_t v) {
    put_be32(p, static_cast<std::uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<std::uint32_t>(v));
}

// Message types (header byte 48).
namespace msg {
inline constexpr std::uint8_t keep_alive = 3;
inline constexpr std::uint8_t key_cache_addition = 4;
inline constexpr std::uint8_t key_cache_tombstone = 7;
inline constexpr std::uint8_t key_op_done = 19;
inline constexpr std::uint8_t version = 10;
inline constexpr std::uint8_t mitigation_request = 20;
inline constexpr std::uint8_t cluster_info_request = 33;
inline constexpr std::uint8_t e2e_hello = 67;
inline constexpr std::uint8_t e2e_hello_reply = 68;
inline constexpr std::uint8_t e2e_key_exchange = 69;
inline constexpr std::uint8_t e2e_key_exchange_reply = 71;
inline constexpr std::uint8_t e2e_init_reply = 74;
inline constexpr std::uint8_t e2e_init = 75;
inline constexpr std::uint8_t cluster_info_push = 85;
inline constexpr std::uint8_t mitigation_reply = 108;
inline constexpr std::uint8_t client_report = 0xAA;
inline constexpr std::uint8_t extension = 0xAB;
inline constexpr std::uint8_t management_info = 0xF4;
inline constexpr std::uint8_t cryptographic_info = 0xF5;
}  // namespace msg

// HSM return codes the simulator produces.
namespace rc {
// Return codes change byte order with their place: Header::set_status writes them little-endian,
// while build_inner_reply, vendor_reply and headed_reply write them big-endian.
inline constexpr std::uint32_t ok = 0;
inline constexpr std::uint32_t invalid_input = 0x81;
inline constexpr std::uint32_t invalid_command = 0x82;
inline constexpr std::uint32_t app_not_initialized = 0x8A;
inline constexpr std::uint32_t invalid_session = 0x8B;
inline constexpr std::uint32_t session_handle_invalid = 0x90;
inline constexpr std::uint32_t invalid_auth_input = 0x9B;
inline constexpr std::uint32_t another_user_logged_in = 0x9E;
inline constexpr std::uint32_t user_already_logged_in = 0x9F;
inline constexpr std::uint32_t user_not_logged_in = 0xA0;
inline constexpr std::uint32_t co_not_logged_in = 0xA1;
inline constexpr std::uint32_t login_failure = 0xA3;
inline constexpr std::uint32_t login_fail_count = 0xA4;
inline constexpr std::uint32_t user_type_invalid = 0xA5;
inline constexpr std::uint32_t user_exists = 0xA6;
inline constexpr std::uint32_t hsm_busy = 0xBB;
inline constexpr std::uint32_t max_users = 0xC0;
inline constexpr std::uint32_t user_does_not_exist = 0xCE;
// Key commands.
inline constexpr std::uint32_t invalid_object_handle = 0xA8;
inline constexpr std::uint32_t invalid_object = 0xA9;
inline constexpr std::uint32_t attribute_type_invalid = 0xAF;
inline constexpr std::uint32_t result_size = 0xB7;
inline constexpr std::uint32_t key_does_not_exist = 0xD0;
inline constexpr std::uint32_t key_type_inconsistent = 0x118;
inline constexpr std::uint32_t function_not_permitted = 0x119;
// Key creation, attribute change, wrap and unwrap.
inline constexpr std::uint32_t attribute_value_invalid = 0xAA;
inline constexpr std::uint32_t attribute_read_only = 0xAE;
inline constexpr std::uint32_t template_inconsistent = 0xB0;
inline constexpr std::uint32_t key_size_range = 0xB1;
inline constexpr std::uint32_t unwrapping_key_type_inconsistent = 0x11A;
inline constexpr std::uint32_t unwrapping_key_invalid = 0x11B;
inline constexpr std::uint32_t key_unextractable = 0x11E;
inline constexpr std::uint32_t invalid_mechanism = 0x11F;
inline constexpr std::uint32_t wrapped_key_data_invalid = 0x129;
inline constexpr std::uint32_t tag_mismatch = 0x12C;
inline constexpr std::uint32_t key_not_wrappable = 0x145;
inline constexpr std::uint32_t tombstoned = 0x103;  // RET_TOMBSTONED
}  // namespace rc

inline constexpr std::size_t header_size = 56;

// zoz_msg_fixed: 56 bytes, multi-byte fields little-endian.
struct Header {
    // Starts zeroed, so a byte that no setter touches goes out as 0. The setters write in place
    // and leave the other bytes of the header as they were.
    std::array<std::uint8_t, header_size> b{};

    std::uint32_t status() const { return get_le32(&b[0]); }
    void set_status(std::uint32_t v) { put_le32(&b[0], v); }
    std::uint32_t session_handle() const { return get_le32(&b[8]); }
    void set_session_handle(std::uint32_t v) { put_le32(&b[8], v); }
    // Both length fields have 16 bits, so a length above 65535 cannot be expressed here.
    std::uint16_t in_len() const { return get_le16(&b[16]); }
    void set_in_len(std::uint16_t v) { put_le16(&b[16], v); }
    std::uint16_t out_len() const { return get_le16(&b[18]); }
    void set_out_len(std::uint16_t v) { put_le16(&b[18], v); }
    std::uint16_t opcode() const { return get_le16(&b[20]); }
    void set_opcode(std::uint16_t v) { put_le16(&b[20], v); }
    void set_weights(std::uint16_t v) { put_le16(&b[22], v); }
    std::uint64_t inconnid() const { return get_le64(&b[32]); }
    void set_inconnid(std::uint64_t v) { put_le64(&b[32], v); }
    std::uint8_t msg_type() const { return b[48]; }
    void set_msg_type(std::uint8_t v) { b[48] = v; }
    std::uint8_t e2e_msg() const { return b[52]; }
    void set_e2e_msg(std::uint8_t v) { b[52] = v; }
    // Bit 0x10 tells parse_e2e_record that a 20-byte key-handle extended header stands before the
    // record head.
    std::uint8_t srv_flag() const { return b[53]; }
    void set_srv_flag(std::uint8_t v) { b[53] = v; }
    void set_asymm_weight(std::uint8_t v) { b[54] = v; }
};

// Header and payload are independent: serialize() copies the header as it stands, so whoever
// builds a frame must set its length fields to match the payload.
struct Frame {
    Header header;
    Bytes payload;  // everything after the header (extended header included)

    Bytes serialize() const {
        Bytes out(header_size + payload.size());
        std::memcpy(out.data(), header.b.data(), header_size);
        // The check keeps memcpy away from the data pointer of an empty vector, which may be null.
        if (!payload.empty()) std::memcpy(out.data() + header_size, payload.data(), payload.size());
        return out;
    }
};

// A vendor-built request body: 40-byte extended header, descriptors, inputs.
struct VendorBody {
    // n_in and n_out count 6-byte descriptors, which follow the fixed 40 bytes with the inputs'
    // descriptors first.
    std::uint8_t n_in = 0;
    std::uint8_t n_out = 0;
    std::uint8_t attestation = 0;
    std::uint16_t param1 = 0, param2 = 0, dlen = 0, rlen = 0, cls = 0;
    std::uint64_t handle1 = 0, handle2 = 0;
    Bytes data;  // the inputs, concatenated in descriptor order
};

// Checks the size in three steps, each before the reads that depend on it: the fixed 40 bytes, the
// descriptor table, then the sum of the input lengths. A body too short at one of them gives
// nullopt; bytes after the last input are ignored.
inline std::optional<VendorBody> parse_vendor_body(std::span<const std::uint8_t> body) {
    if (body.size() < 40) return std::nullopt;
    VendorBody v;
    v.n_in = body[1];
    v.n_out = body[2];
    v.attestation = body[3];
    v.param1 = get_le16(&body[4]);
    v.param2 = get_le16(&body[6]);
    v.dlen = get_le16(&body[8]);
    v.rlen = get_le16(&body[10]);
    v.cls = get_le16(&body[12]);
    v.handle1 = get_le64(&body[24]);
    v.handle2 = get_le64(&body[32]);
    // Inputs start behind all descriptors: two inputs and one output give 40 + 6 * 3 = 58. With
    // one-byte counts the table ends at 3100 at the latest.
    std::size_t pos = 40 + 6 * (std::size_t{v.n_in} + v.n_out);
    if (body.size() < pos) return std::nullopt;
    std::size_t total = 0;
    // An input's length is the 16-bit field at byte 4 of its descriptor. Output descriptors are
    // skipped, as they bring no data with a request.
    for (std::size_t i = 0; i < v.n_in; ++i) total += get_le16(&body[40 + 6 * i + 4]);
    if (body.size() < pos + total) return std::nullopt;
    v.data.assign(body.begin() + static_cast<std::ptrdiff_t>(pos),
                  body.begin() + static_cast<std::ptrdiff_t>(pos + total));
    return v;
}

// The decrypted inner request packet of an end-to-end command (big-endian header).
inline constexpr std::size_t fragment_data_max = 8872;
// The first fragment takes 56 + 8872 = 8928 bytes. A 32-byte header for the second follows, so its
// data starts at 8960. The largest data, 16296 bytes, leaves 7424 for the second fragment and ends
// the packet at 16384, the plaintext limit of a TLS record.
inline constexpr std::size_t second_fragment_offset = 8928;
inline constexpr std::size_t second_fragment_data = 8960;
inline constexpr std::size_t inner_data_max = 16296;

struct InnerRequest {
    // Kept whole because build_inner_reply opens the reply with the request's own header.
    std::array<std::uint8_t, 56> raw_header{};
    bool attestation = false;
    std::uint32_t session = 0;
    std::uint16_t cls = 0, rlen = 0, opcode = 0, param1 = 0, param2 = 0, dlen = 0;
    std::uint64_t handle1 = 0;
    // Left empty by parse_inner_request: the extended header stands outside the decrypted packet,
    // where parse_e2e_record reads it.
    std::optional<std::uint64_t> key_handle;  // from a key-handle extended header
    Bytes data;
};

// Two fields steer the parsing: the fragment length at byte 22 says how much data follows the
// header, and dlen, the length of the whole data, says whether there is a second fragment. A
// packet shorter than its lengths claim gives nullopt.
inline std::optional<InnerRequest> parse_inner_request(std::span<const std::uint8_t> p) {
    if (p.size() < 56) return std::nullopt;
    InnerRequest r;
    std::memcpy(r.raw_header.data(), p.data(), 56);
    r.attestation = p[31] == 2;
    r.session = get_be32(&p[32]);
    r.cls = get_be16(&p[36]);
    r.rlen = get_be16(&p[38]);
    r.opcode = get_be16(&p[40]);
    r.param1 = get_be16(&p[42]);
    r.param2 = get_be16(&p[44]);
    r.dlen = get_be16(&p[46]);
    r.handle1 = get_be64(&p[48]);
    // The cap stops the first fragment where the second one's header begins, whatever the length
    // field says.
    std::size_t first = std::min<std::size_t>(get_be16(&p[22]), fragment_data_max);
    if (p.size() < 56 + first) return std::nullopt;
    r.data.assign(p.begin() + 56, p.begin() + 56 + static_cast<std::ptrdiff_t>(first));
    // With dlen 9000 the first fragment holds 8872 bytes and the second 128, so the packet needs
    // at least 8960 + 128 = 9088 bytes.
    if (r.dlen > fragment_data_max) {
        // Must come before the next read, which takes the second fragment's length from bytes 8950
        // and 8951.
        if (p.size() < second_fragment_data) return std::nullopt;
        std::size_t second = get_be16(&p[second_fragment_offset + 22]);
        if (p.size() < second_fragment_data + second) return std::nullopt;
        r.data.insert(r.data.end(), p.begin() + second_fragment_data,
                      p.begin() + static_cast<std::ptrdiff_t>(second_fragment_data + second));
    }
    return r;
}

// The inner reply packet: the request's inner header with the fragment length at 22 and the
// return code at 24, then the data (split at 8872 bytes like a request).
inline Bytes build_inner_reply(const InnerRequest& req, std::uint32_t code,
                               std::span<const std::uint8_t> data) {
    // Data beyond inner_data_max is cut off and the code stays as given, so a caller with a longer
    // answer has to split it beforehand.
    std::size_t n = std::min(data.size(), inner_data_max);
    std::size_t first = std::min(n, fragment_data_max);
    // 100 bytes of data make a packet of 156 bytes, 9000 bytes one of 8960 + 128 = 9088.
    Bytes out(n > fragment_data_max ? second_fragment_data + (n - first) : 56 + n, 0);
    std::memcpy(out.data(), req.raw_header.data(), 56);
    // Byte 20 is 0 in the first fragment and 1 in the second. Byte 31 is where a request asks for
    // attestation, and clearing it keeps that mark out of the reply.
    out[20] = 0;
    out[21] = 0;
    out[31] = 0;
    put_be16(&out[22], static_cast<std::uint16_t>(first));
    put_be32(&out[24], code);
    put_be32(&out[28], 0);
    // Without data the packet is 56 bytes long and out[56] would lie past its end.
    if (first) std::memcpy(&out[56], data.data(), first);
    if (n > fragment_data_max) {
        // Has to follow the edits above, so that the second header carries the return code too.
        // After the copy only bytes 20 to 23 differ: the fragment number and this fragment's own
        // length.
        std::memcpy(&out[second_fragment_offset], out.data(), 32);
        out[second_fragment_offset + 20] = 1;
        out[second_fragment_offset + 21] = 0;
        put_be16(&out[second_fragment_offset + 22], static_cast<std::uint16_t>(n - first));
        std::memcpy(&out[second_fragment_data], data.data() + first, n - first);
    }
    return out;
}

// The 16-byte response header opening every vendor-command answer, then the command data.
inline Bytes vendor_reply(std::uint32_t code, std::span<const std::uint8_t> data,
                          std::uint32_t flags = 0) {
    Bytes out(16 + data.size(), 0);
    put_be32(&out[0], code);
    put_be32(&out[4], flags);
    // The size is written twice, as the total and as the part carried here; in this reply they are
    // the same. headed_reply lets them differ.
    put_be32(&out[8], static_cast<std::uint32_t>(data.size()));
    put_be32(&out[12], static_cast<std::uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(&out[16], data.data(), data.size());
    return out;
}

// A response header of the command's own choosing (the total size may name more than the reply
// carries, as RET_RESULT_SIZE answers do), then `data`.
inline Bytes headed_reply(std::uint32_t code, std::uint32_t total,
                          std::span<const std::uint8_t> data) {
    // Bytes 4 to 7, the flags of vendor_reply, stay zero. With a total of 500 and 100 bytes of
    // data, byte 8 onwards says 500, byte 12 onwards says 100, and the reply is 116 bytes long.
    Bytes out(16 + data.size(), 0);
    put_be32(&out[0], code);
    put_be32(&out[8], total);
    put_be32(&out[12], static_cast<std::uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(&out[16], data.data(), data.size());
    return out;
}

// Outer end-to-end request payload: [key-handle extended header], 28-byte head, record body.
struct E2eRecord {
    std::uint64_t sequence = 0;
    std::uint32_t rlength = 0;
    std::uint32_t frag1_len = 0;
    std::optional<std::uint64_t> key_handle;
    Bytes tls_record;  // rebuilt with its 5-byte header
};

// The byte order is mixed: the sequence number is big-endian, while the key handle and the three
// lengths are little-endian.
inline std::optional<E2eRecord> parse_e2e_record(const Header& h,
                                                 std::span<const std::uint8_t> payload) {
    std::size_t off = 0;
    E2eRecord r;
    if (h.srv_flag() & 0x10) {
        if (payload.size() < 20) return std::nullopt;
        // The handle fills the last 8 bytes of the 20-byte extended header.
        r.key_handle = get_le64(&payload[12]);
        off = 20;
    }
    if (payload.size() < off + 28) return std::nullopt;
    const std::uint8_t* p = payload.data() + off;
    r.sequence = get_be64(p);
    std::uint32_t body_len = get_le32(p + 16);
    r.rlength = get_le32(p + 20);
    r.frag1_len = get_le32(p + 24);
    // The body must fill the rest of the payload exactly: 128 bytes without an extended header
    // call for a body_len of 100. The size check above keeps the subtraction from wrapping, and
    // the upper bound is what the 16-bit length field of a TLS record can hold.
    if (payload.size() - off - 28 != body_len || body_len == 0 || body_len > 0xFFFF)
        return std::nullopt;
    r.tls_record.resize(5 + body_len);
    // Type 23 is TLS application data and 3, 3 is the version number TLS 1.2 and 1.3 records
    // carry. A body of 100 bytes becomes a record of 105.
    r.tls_record[0] = 23;
    r.tls_record[1] = 3;
    r.tls_record[2] = 3;
    put_be16(&r.tls_record[3], static_cast<std::uint16_t>(body_len));
    std::memcpy(&r.tls_record[5], p + 28, body_len);
    return r;
}

// Keeps the low 30 bits of a handle and drops the top two: 0xC0000001 becomes 1.
inline constexpr std::uint32_t handle_mask = 0x3FFFFFFF;

}  // namespace kestrion_hsm_sim::wire
