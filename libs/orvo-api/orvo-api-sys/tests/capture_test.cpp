/*
 * Turns request contexts into wire bytes through vdr_vadirovuveriri_cli_send_daemon, passing a
 * CapturedRequest that receives the header and body, and checks the offsets, limits and refusals
 * of that step. The later tests cover the header types themselves: zoz_msg_fixed, a 56-byte
 * little-endian packet header, and ResponseHeader, four big-endian words read from a payload. Both
 * kinds of test rely on the same header offsets, so a layout change must be made in both. The one
 * shared object is a zero-filled aligned buffer that is only read.
 */
#include <gtest/gtest.h>

#include <array>

#include "orvo_api_sys/capture.hpp"
#include "orvo_api_sys/header.hpp"
#include "orvo_api_sys/return_codes.hpp"
#include "test_util.hpp"

namespace orvo_api_sys {
namespace {

using testing::built;
using testing::hex;

// A body is 40 fixed bytes, then a 6-byte descriptor for each buffer, then the input data. One
// output adds a descriptor but no data, hence 40 + 6 = 46.
TEST(CaptureFrame, OneOutputNoInputGivesFortySixByteBody) {
    RequestBuilderContext c;
    c.opcode = 0x0E;
    c.session = 5;
    c.add_output(nullptr, 16);
    c.set_lengths_from_buffers();
    CapturedRequest captured;
    ASSERT_EQ(vdr_vadirovuveriri_cli_send_daemon(c, 0, 0, 0, &captured), 0u);
    const auto b = built(captured);
    EXPECT_EQ(captured.body.size(), 46u);
    EXPECT_EQ(b.hdr16(16), 46);  // in_len
    EXPECT_EQ(b.hdr16(18), 16);  // out_len
    EXPECT_EQ(captured.body[40], 1);
    // The last two bytes of the descriptor hold the buffer length of 16, low byte first.
    EXPECT_EQ(captured.body[44], 0x10);
    EXPECT_EQ(captured.body[45], 0x00);
    EXPECT_EQ(b.msg_type(), 0x56);
    EXPECT_EQ(b.session(), 5u);
    // inconnid stays all ones until the dispatcher stamps it.
    EXPECT_EQ(
        testing::hex("ffffffffffffffff"),
        std::vector<std::uint8_t>(captured.header.begin() + 32, captured.header.begin() + 40));
}

TEST(CaptureFrame, SecondLengthZeroesTheTailOfAnInput) {
    const auto data = hex("0102030405060708090a0b0c0d0e0f1011121314");
    struct Case {
        std::uint32_t len2;
        std::vector<std::uint8_t> expected;
    };
    // With a second length of 12 the first 12 bytes are kept and the other 8 become zero, while
    // the buffer still takes 20 bytes. A second length of 0 means none was given, and one equal to
    // the full length changes nothing.
    const Case cases[] = {
        {12, hex("0102030405060708090a0b0c 0000000000000000")},
        {0, data},
        {20, data},
    };
    for (const auto& tc : cases) {
        RequestBuilderContext c;
        c.add_input(data.data(), 20, tc.len2);
        CapturedRequest captured;
        ASSERT_EQ(vdr_vadirovuveriri_cli_send_daemon(c, 0, 0, 0, &captured), 0u);
        EXPECT_EQ(built(captured).input(0), tc.expected) << tc.len2;
    }
}

// The output total is 80000, which does not fit the 16-bit field at offset 18. It is split as 1 *
// 65536 + 14464, the low part staying at 18 and the high part going to bytes 54 and 55.
TEST(CaptureFrame, LargeOutputsPutHighLengthIntoBytes54And55) {
    RequestBuilderContext c;
    c.add_output(nullptr, 40000);
    c.add_output(nullptr, 40000);
    CapturedRequest captured;
    ASSERT_EQ(vdr_vadirovuveriri_cli_send_daemon(c, 0, 0, 0, &captured), 0u);
    EXPECT_EQ(built(captured).hdr16(18), 14464);
    EXPECT_EQ(captured.header[54], 1);
    EXPECT_EQ(captured.header[55], 0);
}

TEST(CaptureFrame, CallerSuppliedBodyOfWrongSizeLearnsTheSize) {
    std::vector<std::uint8_t> data(20, 0xAA);
    RequestBuilderContext c;
    c.add_input(data.data(), 20);  // 40 + 6 + 20 = 66
    CapturedRequest captured;
    // A body_size that differs from the real size is refused, but the real size is written back.
    // The caller can then provide exactly that many bytes and call again, as the second call here
    // does.
    captured.body_size = 10;
    EXPECT_EQ(vdr_vadirovuveriri_cli_send_daemon(c, 0, 0, 0, &captured),
              rc::VADIROVUVERIRI_INVALID_MSG);
    EXPECT_EQ(captured.body_size, 66u);
    captured.body.assign(66, 0);
    EXPECT_EQ(vdr_vadirovuveriri_cli_send_daemon(c, 0, 0, 0, &captured), 0u);
    EXPECT_EQ(captured.body.size(), 66u);
}

// A secret request's body is built in the caller's secret memory, never in the record's vector;
// a build that stops part-way, after a secret input was copied, leaves that memory wiped.
TEST(CaptureFrame, SecretBodyIsBuiltInTheCallersMemoryAndWipedOnFailure) {
    std::vector<std::uint8_t> secret(20, 0xAA);
    RequestBuilderContext c;
    c.add_input(secret.data(), 20);  // 40 + 6 + 20 = 66
    // The 0x55 fill makes every byte that the build writes or leaves alone visible.
    std::vector<std::uint8_t> destination(66, 0x55);
    CapturedRequest captured;
    captured.body_size = destination.size();
    captured.secret_body = destination;
    ASSERT_EQ(vdr_vadirovuveriri_cli_send_daemon(c, 0, 0, 0, &captured), 0u);
    EXPECT_TRUE(captured.body.empty());
    EXPECT_EQ(captured.header.size(), 56u);
    // The copied input begins after the 40 fixed bytes and its single descriptor, at offset 46.
    EXPECT_EQ(std::vector<std::uint8_t>(destination.begin() + 46, destination.end()), secret);

    // The second input has no bytes to copy: the build stops after the first was copied.
    RequestBuilderContext failing;
    failing.add_input(secret.data(), 20);
    failing.add_input(nullptr, 4);  // 40 + 12 + 24 = 76
    // Starting from 0x55 lets the all-zero result prove a wipe; a buffer that was merely left
    // alone would still show the fill.
    std::vector<std::uint8_t> other(76, 0x55);
    CapturedRequest refused;
    refused.body_size = other.size();
    refused.secret_body = other;
    EXPECT_EQ(vdr_vadirovuveriri_cli_send_daemon(failing, 0, 0, 0, &refused),
              rc::VADIROVUVERIRI_INVALID_MSG);
    EXPECT_EQ(other, std::vector<std::uint8_t>(76, 0));
}

// An input with a length but no pointer is refused before anything is stored, so the header stays
// empty. A null record is refused with the same code.
TEST(CaptureFrame, RefusalsLeaveTheRecordUntouched) {
    RequestBuilderContext c;
    c.add_input(nullptr, 4);
    CapturedRequest captured;
    EXPECT_EQ(vdr_vadirovuveriri_cli_send_daemon(c, 0, 0, 0, &captured),
              rc::VADIROVUVERIRI_INVALID_MSG);
    EXPECT_TRUE(captured.header.empty());
    EXPECT_EQ(vdr_vadirovuveriri_cli_send_daemon(RequestBuilderContext{}, 0, 0, 0, nullptr),
              rc::VADIROVUVERIRI_INVALID_MSG);
}

// The second argument picks the kind of send. Kinds 2, 7 and 11 each return a code of their own,
// and kind 11 does so without a record to fill.
TEST(CaptureFrame, SendKinds) {
    RequestBuilderContext c;
    CapturedRequest captured;
    EXPECT_EQ(vdr_vadirovuveriri_cli_send_daemon(c, 2, 0, 0, &captured), 0x40000047u);
    EXPECT_EQ(vdr_vadirovuveriri_cli_send_daemon(c, 10, 0, 0, &captured), 0u);
    EXPECT_EQ(vdr_vadirovuveriri_cli_send_daemon(c, 11, 0, 0, nullptr), 0x4000004Bu);
    EXPECT_EQ(vdr_vadirovuveriri_cli_send_daemon(c, 7, 0, 0, &captured), 0x40000048u);
    ASSERT_EQ(vdr_vadirovuveriri_cli_send_daemon(c, 1, 1, 0, &captured), 0u);
    EXPECT_EQ(captured.header[49], 1);  // operation
    EXPECT_EQ(captured.header[51], 1);  // req_type
}

TEST(CaptureFrame, MessageTypeFromClass) {
    // Classes 4 and 7 share message type 0x57, so the type alone does not give the class back.
    const std::pair<std::uint16_t, std::uint8_t> rows[] = {
        {0, 0x56}, {2, 0x59}, {9, 0x58},      {11, 0x73},     {15, 0x71},
        {4, 0x57}, {7, 0x57}, {0x1011, 0x74}, {0xA001, 0x72},
    };
    for (auto [cls, type] : rows) {
        EXPECT_EQ(msg_type_from_class(cls), type) << cls;
    }
}

// Masking happens in place and clears the two top bits, so 0xC0000005 becomes 5. A null list must
// return without being read, even when the count is not zero.
TEST(CaptureFrame, SessionListMasking) {
    std::array<std::uint32_t, 2> handles{0xC0000005, 0x40000007};
    remove_dev_id_from_session_handle_list(handles.data(), handles.size());
    EXPECT_EQ(handles[0], 5u);
    EXPECT_EQ(handles[1], 7u);
    remove_dev_id_from_session_handle_list(nullptr, 3);
}

// A byte array has no alignment guarantee of its own. Forcing 8 makes the first slice aligned and
// the slice starting at 1 certainly misaligned.
alignas(8) std::array<std::uint8_t, 64> g_aligned{};

TEST(PacketHeader, FromSliceLengthAndAlignment) {
    EXPECT_TRUE(zoz_msg_fixed::from_slice(std::span(g_aligned).first(56)).has_value());
    auto short_read = zoz_msg_fixed::from_slice(std::span(g_aligned).first(55));
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error(), "Invalid response size: 55. Minimum expected: 56.");
    // This slice has the full 56 bytes, so alignment is the only thing that can refuse it.
    auto misaligned = zoz_msg_fixed::from_slice(std::span(g_aligned).subspan(1, 56));
    ASSERT_FALSE(misaligned);
    EXPECT_TRUE(misaligned.error().starts_with("Failed to convert slice to struct. Slice: [0, 0"));
}

// Distinct bytes in each value expose both position and order: status starts at 0, opcode at 20
// and inconnid at 32.
TEST(PacketHeader, RoundTripIsLittleEndian) {
    zoz_msg_fixed h;
    h.status = 0x01020304;
    h.opcode = 0xBF;
    h.inconnid = 0x1122334455667788ULL;
    const auto b = h.to_bytes();
    EXPECT_EQ(b[0], 0x04);
    EXPECT_EQ(b[20], 0xBF);
    EXPECT_EQ(b[32], 0x88);
    EXPECT_EQ(zoz_msg_fixed::parse(b), h);
}

TEST(PacketHeader, Weights) {
    struct Case {
        std::uint16_t weights;
        std::uint8_t byte54;
        std::optional<std::uint8_t> mgmt, symm, asymm;
    };
    // Each weight byte has a valid flag in bit 0 and the value above it. 0x15 gives 21 >> 1 = 10
    // and 0x0B gives 5, while 0x14 has the flag clear and yields nothing. 0xC9 gives 100, the
    // largest accepted value; 0xCB would be 101 and is dropped.
    const Case cases[] = {
        {0x0B15, 0, 10, 5, std::nullopt},
        {0x0014, 0, std::nullopt, std::nullopt, std::nullopt},
        {0, 0xC9, std::nullopt, std::nullopt, 100},
        {0, 0xCB, std::nullopt, std::nullopt, std::nullopt},
    };
    // Unwraps the bounded type so that a missing weight and a plain number compare with the table
    // directly.
    auto value = [](const std::optional<BoundedWeight>& w) {
        return w ? std::optional<std::uint8_t>(w->value()) : std::nullopt;
    };
    for (const auto& tc : cases) {
        zoz_msg_fixed h;
        h.weights = tc.weights;
        h.asymm_weight = tc.byte54;
        const auto w = h.available_weight();
        EXPECT_EQ(value(w.mgmt_weight), tc.mgmt);
        EXPECT_EQ(value(w.symm_weight), tc.symm);
        EXPECT_EQ(value(w.asymm_weight), tc.asymm);
    }
}

TEST(PacketHeader, DebugFormOfDefaultHeader) {
    const std::string text = zoz_msg_fixed{}.debug();
    EXPECT_TRUE(text.starts_with("zoz_msg_fixed { req_id: 0, inconnid: 0, session_handle: \"0x0\""))
        << text;
    EXPECT_NE(text.find("status: \"HSM Return: SUCCESS\""), std::string::npos) << text;
    EXPECT_NE(text.find("mgmt_weight: None"), std::string::npos);
}

TEST(ResponseHeaderRead, ReadsBigEndianWordsAndAdvances) {
    const auto payload = hex("00000000 00000001 00000020 00000010 ff");
    std::span<const std::uint8_t> cursor(payload);
    const auto h = ResponseHeader::read(cursor);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (ResponseHeader{0, 1, 32, 16}));
    // The span is taken by reference and moved past the 16 bytes read, leaving the trailing ff.
    // The next read fails for lack of bytes and still empties it.
    EXPECT_EQ(cursor.size(), 1u);
    EXPECT_FALSE(ResponseHeader::read(cursor));
    EXPECT_TRUE(cursor.empty());

    // The ReadCursor overload must behave like the span one, and it also reports why a short read
    // failed.
    kestrion_utils::conversion::ReadCursor reader(payload);
    const auto read = ResponseHeader::read(reader);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (ResponseHeader{0, 1, 32, 16}));
    const auto rest = ResponseHeader::read(reader);
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().kind(),
              kestrion_utils::conversion::ConversionError::Kind::UndersizedSlice);
    EXPECT_EQ(reader.remaining(), 0u);
}

}  // namespace
}  // namespace orvo_api_sys
