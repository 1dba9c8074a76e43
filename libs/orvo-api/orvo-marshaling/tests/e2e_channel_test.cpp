// End-to-end request and reply records: fragment boundaries, length limits, record checks and a
// round trip of a request built by a real builder.
#include <gtest/gtest.h>
#include <orvo_api_sys/builders.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/common/dispatcher_hooks.hpp>
#include <orvo_marshaling/e2e_channel/e2e_channel.hpp>

#include <array>
#include <numeric>
#include <optional>

namespace orvo_marshaling::e2e_channel {
namespace {

namespace bo = orvo_api_sys::byte_order;
using common::HsmRequest;
using common::HsmResponse;
using kestrion_secret_alloc::SecretVec;

// Byte i holds (7 + i) mod 256, so a byte's value shows which offset it was copied from. Data
// shifted by one position is then noticed, unlike with a constant fill.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{7});
    return bytes;
}

// A built body in the builders' layout: one input of `input` bytes and one output of `output`
// bytes, with the total input and expected output lengths at bytes 8 and 10.
HsmRequest built_request(std::uint16_t input, std::uint16_t output) {
    // 40 fixed bytes and two field entries of six bytes each, so the input data starts at offset
    // 52.
    Bytes body(40 + 12, 0);
    body[1] = 1;
    body[2] = 1;
    bo::put_le16(body, 8, input);
    bo::put_le16(body, 10, output);
    // Each entry starts with a byte that is 0 for the input and 1 for the output, and ends with
    // its little-endian length.
    body[40] = 0;
    bo::put_le16(body, 44, input);
    body[46] = 1;
    bo::put_le16(body, 50, output);
    // Only the input brings data along. The output is described by its entry and adds no bytes to
    // the body.
    body.resize(body.size() + input);
    const Bytes data = pattern(input);
    std::ranges::copy(data, body.begin() + 52);
    common::zoz_msg_fixed header{};
    header.opcode = 0x060E;
    header.session_handle = 0x11;
    return HsmRequest::new_(header, {}, std::move(body)).value();
}

// The first fragment has 56 bytes of headers and at most 8872 of data, 8928 in all. A second one
// adds a 32-byte header, so 8873 input bytes give 8928 + 32 + 1 = 8961. 16296 bytes fill the
// packet to exactly 16384, and one byte more is refused.
TEST(PreparePacketData, InputFragmentBoundaries) {
    struct Case {
        std::uint16_t input;
        std::optional<std::size_t> packet_length;  // nothing: refused
        bool second_fragment;
    };
    for (const auto& c : {Case{8872, 8928, false}, Case{8873, 8961, true}, Case{16296, 16384, true},
                          Case{16297, std::nullopt, false}}) {
        // The expected output stays at 16 bytes, so that only the input length can push a request
        // over the limit.
        const auto prepared = prepare_packet_data_wrapper(built_request(c.input, 16));
        if (!c.packet_length) {
            ASSERT_FALSE(prepared) << c.input;
            EXPECT_EQ(prepared.error().kind(),
                      PreparePacketDataError::Kind::RequestMaxLengthExceeded);
            EXPECT_FALSE(prepared.error().error_cause());
            continue;
        }
        ASSERT_TRUE(prepared) << c.input << ": " << prepared.error().message();
        const auto packet = prepared->request.payload_slice();
        ASSERT_EQ(packet.size(), *c.packet_length) << c.input;
        // The first fragment states how much data it carries itself, at offset 22. The total over
        // both fragments stands at offset 46. The two differ as soon as there is a second
        // fragment.
        EXPECT_EQ(bo::get_be<std::uint16_t>(packet, 22), std::min<std::uint16_t>(c.input, 8872));
        EXPECT_EQ(bo::get_be<std::uint16_t>(packet, 46), c.input);
        // Packet fields are big-endian, while the body built above is little-endian, so values
        // have to be converted and not copied.
        EXPECT_EQ(bo::get_be<std::uint32_t>(packet, 32), 0x11u);
        EXPECT_EQ(bo::get_be<std::uint16_t>(packet, 40), 0x060E);
        EXPECT_EQ(packet[56], 7);
        if (c.second_fragment) {
            EXPECT_EQ(bo::get_be<std::uint16_t>(packet, 8928 + 20), 0x0100);
            // The second fragment counts only its own share. For 8873 input bytes that is 1, and
            // for 16296 it is 7424.
            EXPECT_EQ(bo::get_be<std::uint16_t>(packet, 8928 + 22), c.input - 8872);
            // The data continues right after the second header, at 8928 + 32. The expected byte is
            // (7 + 8872) mod 256 = 175, so a repeated or skipped byte at the seam would show.
            EXPECT_EQ(packet[8960], static_cast<std::uint8_t>(7 + 8872));
        }
        EXPECT_EQ(prepared->request.header().req_type, 1);
        EXPECT_EQ(prepared->request.header().in_len, packet.size());
    }
}

// The same limits applied to the reply. Even an empty output needs the 56 header bytes. 8873 bytes
// need a second fragment of 32 + 1 = 33, and 16296 need 32 + 7424 = 7456, which again makes 16384
// in total.
TEST(PreparePacketData, ExpectedOutputBoundaries) {
    struct Case {
        std::uint16_t output;
        std::optional<FragmentLengths> fragments;  // nothing: refused
    };
    const std::array cases = {
        Case{0, FragmentLengths{56, 0}},
        Case{8872, FragmentLengths{8928, 0}},
        Case{8873, FragmentLengths{8928, 33}},
        Case{16296, FragmentLengths{8928, 7456}},
        Case{16297, std::nullopt},
        Case{17776, std::nullopt},
        // A larger expected output is refused too, never quietly lowered: the HSM would cut
        // the reply short and the caller would take a truncated result for the whole.
        Case{17777, std::nullopt},
        Case{65535, std::nullopt},
    };
    for (const auto& c : cases) {
        // Kept in a variable of its own so that it can be inspected after a refusal.
        const HsmRequest request = built_request(16, c.output);
        const auto prepared = prepare_packet_data_wrapper(request);
        if (!c.fragments) {
            ASSERT_FALSE(prepared) << c.output;
            EXPECT_EQ(prepared.error().kind(),
                      PreparePacketDataError::Kind::RequestMaxLengthExceeded);
            EXPECT_EQ(prepared.error().message(), "Maximum request length for E2E is exceeded.");
            // The request itself is left as it was.
            EXPECT_EQ(bo::get_le<std::uint16_t>(request.payload(), 10), c.output);
            continue;
        }
        ASSERT_TRUE(prepared) << c.output;
        EXPECT_EQ(prepared->fragments, *c.fragments) << c.output;
        // The packet asks for the full output length, not the first fragment's share, so the reply
        // can fill both fragments.
        EXPECT_EQ(bo::get_be<std::uint16_t>(prepared->request.payload_slice(), 38), c.output);
    }
}

TEST(PreparePacketData, InconsistentAndEmptyRequests) {
    auto longer = HsmRequest::from_parts({}, {}, Bytes(10));
    // The header now announces 9 bytes for a 10-byte payload. Such a request has to be refused
    // before its body is parsed.
    longer.header_mut().in_len = 9;
    EXPECT_EQ(prepare_packet_data_wrapper(longer).error().kind(),
              PreparePacketDataError::Kind::InconsistentRequest);
    auto equal = built_request(4, 4);
    EXPECT_TRUE(prepare_packet_data_wrapper(equal));
    // Lengths of zero agree with each other, so the consistency check does not catch an empty
    // request. It needs an error of its own.
    EXPECT_EQ(prepare_packet_data_wrapper(HsmRequest::from_parts({}, {}, {})).error().kind(),
              PreparePacketDataError::Kind::NoPayload);
}

TEST(PreparePacketData, SecretFormKeepsThePacketInSecretMemory) {
    const HsmRequest plain = built_request(9000, 32);
    // Works on a copy of the payload, because the plain request is still needed to compute the
    // expected packet.
    auto secret =
        common::SecretHsmRequest::new_(plain.header(), {}, SecretVec::from(Bytes(plain.payload())))
            .value();
    const auto prepared = prepare_packet_data_wrapper_into_secret_vec(secret);
    ASSERT_TRUE(prepared);
    const auto expected = prepare_packet_data_wrapper(plain).value();
    const auto packet = prepared->request.payload_slice();
    EXPECT_TRUE(std::ranges::equal(packet, expected.request.payload_slice()));
    EXPECT_EQ(prepared->fragments, expected.fragments);
    // 9000 input bytes make 8960 + 128 = 9088 packet bytes. The debug text may give that size but
    // not the contents.
    EXPECT_NE(prepared->request.debug().find("redacted 9088 bytes"), std::string::npos);
}

// The length field is passed separately from the real body size, so that a record can claim a
// length it does not have.
Bytes tls_record(std::uint8_t type, std::uint16_t length_field, std::size_t body) {
    Bytes record = pattern(5 + body);
    record[0] = type;
    record[1] = 3;
    record[2] = 3;
    bo::put_be16(record, 3, length_field);
    return record;
}

TEST(CreateE2eEncryptRecord, RecordChecks) {
    const HsmRequest request = built_request(4, 4);
    using Kind = PrepareEncryptRecordError::Kind;
    // The debug text also pins the values stored in the error and their order, which the kind
    // alone would not show.
    struct Case {
        Bytes record;
        Kind kind;
        std::string debug;
    };
    const std::array cases = {
        Case{Bytes{23, 3, 3, 0}, Kind::EncryptedPacketLengthTooSmall,
             "EncryptedPacketLengthTooSmall(4, 5)"},
        Case{tls_record(23, 0, 0), Kind::TlsRecordLengthIsZero, "TlsRecordLengthIsZero"},
        Case{tls_record(22, 4, 4), Kind::InvalidTlsRecordType, "InvalidTlsRecordType(22)"},
        Case{tls_record(23, 100, 99), Kind::InvalidTlsRecordLength,
             "InvalidTlsRecordLength(100, 99)"},
    };
    for (const auto& c : cases) {
        // The record is checked on its own merits: the request is well formed, and the fragment
        // lengths are left at their defaults.
        const auto outer = create_e2e_encrypt_record(request, {}, c.record, 1);
        ASSERT_FALSE(outer) << c.debug;
        EXPECT_EQ(outer.error().kind(), c.kind);
        EXPECT_EQ(outer.error().debug(), c.debug);
    }
}

TEST(CreateE2eEncryptRecord, OuterRequestLayout) {
    // An expected output of 8872 bytes is the most that fits one reply fragment, so the fragment
    // lengths are 8928 and 0.
    const auto inner = prepare_packet_data_wrapper(built_request(4, 8872)).value();
    const Bytes record = tls_record(23, 40, 40);
    const auto outer =
        create_e2e_encrypt_record(inner.request, inner.fragments, record, 0x0102030405060708);
    ASSERT_TRUE(outer);
    const auto payload = outer->payload();
    // The record's five header bytes are not sent. A front part of 28 bytes takes their place
    // before the 40-byte record body.
    ASSERT_EQ(payload.size(), 28u + 40);
    // The sequence number is big-endian, unlike the fields after it. Its eight different bytes
    // would reveal a swap.
    EXPECT_EQ(bo::get_be<std::uint64_t>(payload, 0), 0x0102030405060708u);
    EXPECT_EQ(bo::get_le<std::uint64_t>(payload, 8), 0u);
    EXPECT_EQ(bo::get_le<std::uint32_t>(payload, 16), 40u);
    EXPECT_EQ(bo::get_le<std::uint32_t>(payload, 20), 8952u);  // 8928 + 0 + 24
    EXPECT_EQ(bo::get_le<std::uint32_t>(payload, 24), 0u);
    EXPECT_TRUE(std::equal(record.begin() + 5, record.end(), payload.begin() + 28));

    const auto inner_bytes = inner.request.header().to_bytes();
    const auto outer_bytes = outer->header().to_bytes();
    // The outer header is the inner one with two changes, so all other bytes must match. Byte 52
    // becomes 2, and bytes 16 and 17 are skipped here because the payload length differs; it is
    // checked separately below.
    for (std::size_t i = 0; i < inner_bytes.size(); ++i) {
        if (i == 52) {
            EXPECT_EQ(outer_bytes[i], 2);
        } else if (i != 16 && i != 17) {
            EXPECT_EQ(outer_bytes[i], inner_bytes[i]) << "byte " << i;
        }
    }
    EXPECT_EQ(outer->header().in_len, 28 + 40);
}

// A reply as it arrives: the record body without its five-byte header, then the sequence number in
// the last eight bytes.
HsmResponse e2e_reply(std::size_t body, std::uint64_t sequence) {
    HsmResponse response;
    response.header.e2e_msg = 2;
    response.payload = pattern(body);
    response.payload.resize(body + 8);
    bo::put_be64(response.payload, body, sequence);
    return response;
}

TEST(PrepareE2eResponseForDecrypt, RebuildsTheRecord) {
    // With no body, the eight sequence bytes are the whole payload. They are taken off and a
    // record header with length 0 is put in front, all within the same response.
    auto smallest = e2e_reply(0, 42);
    EXPECT_EQ(prepare_e2e_response_for_decrypt(smallest).value(), 42u);
    EXPECT_EQ(smallest.payload, (Bytes{23, 3, 3, 0, 0}));

    // 65535 is the largest value the record's 16-bit length field can hold. The result is 5 +
    // 65535 bytes.
    auto largest = e2e_reply(65535, 7);
    EXPECT_EQ(prepare_e2e_response_for_decrypt(largest).value(), 7u);
    EXPECT_EQ(largest.payload.size(), 65540u);

    // One byte more cannot be expressed in the length field. The size must be tested before the
    // payload is altered, so that a refused reply still has all its 65536 + 8 bytes.
    auto too_large = e2e_reply(65536, 7);
    EXPECT_EQ(prepare_e2e_response_for_decrypt(too_large).error(),
              PrepareE2eResponseError(PrepareE2eResponseError::Kind::InvalidResponseSize, 65536));
    EXPECT_EQ(too_large.payload.size(), 65544u);  // untouched

    // Both the status and the marker are wrong here. The status must be reported, since it tells
    // the caller why the device answered in plain form.
    auto failed = e2e_reply(4, 1);
    failed.header.status = 187;
    failed.header.e2e_msg = 0;
    EXPECT_EQ(prepare_e2e_response_for_decrypt(failed).error().message(),
              "Received error response code from Server. Response Code: 187");

    auto plain = e2e_reply(4, 1);
    plain.header.e2e_msg = 0;
    EXPECT_EQ(prepare_e2e_response_for_decrypt(plain).error().kind(),
              PrepareE2eResponseError::Kind::InvalidResponseBuffer);
    // Seven bytes cannot hold the eight-byte sequence number. Without this check, the body size
    // would be computed as 7 - 8 and wrap around.
    HsmResponse short_payload;
    short_payload.header.e2e_msg = 2;
    short_payload.payload = Bytes(7);
    EXPECT_EQ(prepare_e2e_response_for_decrypt(short_payload).error().kind(),
              PrepareE2eResponseError::Kind::InvalidResponseBuffer);
}

// A decrypted inner reply: big-endian header with the first fragment length and the code.
Bytes inner_reply(std::size_t length, std::uint16_t first_fragment, std::uint32_t code) {
    Bytes packet = pattern(length);
    // Clears the 56 header bytes, or all of a shorter packet, so that no pattern byte is taken for
    // a length or a code.
    std::fill_n(packet.begin(), std::min<std::size_t>(length, 56), 0);
    if (length >= 56) {
        bo::put_be16(packet, 22, first_fragment);
        bo::put_be32(packet, 24, code);
    }
    return packet;
}

TEST(CreateE2eDecryptRecord, ReplyData) {
    HsmResponse response;
    // One byte less than the header, so no field may be read from it.
    EXPECT_EQ(create_e2e_decrypt_record(response, inner_reply(55, 0, 0)).error().kind(),
              PrepareE2eResponseError::Kind::InvalidResponseBuffer);

    // Leftover values from the outer reply. All three have to be replaced by those of the inner
    // one, even when it carries no data.
    response.header.status = 9;
    response.header.out_len = 9;
    response.payload = {1};
    ASSERT_TRUE(create_e2e_decrypt_record(response, inner_reply(56, 0, 0)));
    EXPECT_TRUE(response.payload.empty());
    EXPECT_EQ(response.header.out_len, 0);
    EXPECT_EQ(response.header.status, 0u);

    // A nonzero inner code is not a failure of this step. It is handed on in the status together
    // with the four data bytes, and judging it is left to the caller.
    ASSERT_TRUE(create_e2e_decrypt_record(response, inner_reply(60, 4, 183)));
    EXPECT_EQ(response.header.status, 183u);
    EXPECT_EQ(response.payload.size(), 4u);

    Bytes two = inner_reply(8960, 8872, 0);
    // Offset 8950 is the second fragment's length field, 8928 + 22. The pattern filled it with a
    // nonzero value, which would claim data that the packet does not have.
    bo::put_be16(two, 8950, 0);
    ASSERT_TRUE(create_e2e_decrypt_record(response, two));
    EXPECT_EQ(response.payload, Bytes(two.begin() + 56, two.begin() + 56 + 8872));
    EXPECT_EQ(response.header.out_len, 8872);
}

TEST(CreateE2eDecryptRecord, SecretForm) {
    common::SecretHsmResponse response;
    const Bytes packet = inner_reply(64, 8, 0);
    // The packet is 56 header bytes and 8 data bytes. A copy goes into secret memory, so the
    // original is still there for the comparison.
    ASSERT_TRUE(create_secret_e2e_decrypt_record(response, SecretVec::from(Bytes(packet))));
    EXPECT_TRUE(std::ranges::equal(response.payload.span(), std::span(packet).subspan(56, 8)));
    EXPECT_EQ(response.header.out_len, 8);
}

// A stand-in for the inner TLS session: the record body is the plaintext itself. The framing
// around it is what is under test.
Bytes seal(std::span<const std::uint8_t> plaintext) {
    // Five header bytes and the plaintext. The length field has 16 bits, which is enough for a
    // packet of at most 16384 bytes.
    Bytes record(5 + plaintext.size());
    record[0] = 23;
    record[1] = 3;
    record[2] = 3;
    bo::put_be16(record, 3, static_cast<std::uint16_t>(plaintext.size()));
    std::ranges::copy(plaintext, record.begin() + 5);
    return record;
}

TEST(EndToEnd, BuiltRequestRoundTripsThroughRecords) {
    // A real builder, run through the capture wrapper: AES-CBC encryption of 9000 bytes, whose
    // input and expected output both take two fragments.
    const Bytes data = pattern(9000);
    const std::array<std::uint8_t, 16> iv{};
    std::uint32_t result_length = 9000;
    Bytes result(9000);
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2EncryptAes2(0xC0000005, 0, 9000, data.data(), result.data(),
                                             &result_length, iv.data(), 0x1234, nullptr, captured);
    });
    ASSERT_TRUE(request) << request.error().message();

    const auto inner = prepare_packet_data_wrapper(*request);
    ASSERT_TRUE(inner) << inner.error().message();
    EXPECT_EQ(inner->fragments.frag0_len, 8928u);
    const auto inner_packet = inner->request.payload_slice();

    const std::uint64_t sequence = 5;
    auto outer =
        create_e2e_encrypt_record(inner->request, inner->fragments, seal(inner_packet), sequence);
    ASSERT_TRUE(outer) << outer->debug();
    ASSERT_TRUE(common::verify(*outer));

    // What travels: the frame parses back, and its record carries the inner packet unchanged.
    const Bytes frame = common::prepare_packet_to_dispatch(std::move(*outer));
    auto sent = common::deserializer(frame);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->header.e2e_msg, 2);
    EXPECT_EQ(bo::get_be<std::uint64_t>(sent->payload, 0), sequence);
    // The size announced for the reply must cover both fragments and the 24 bytes added to them,
    // whatever their split.
    EXPECT_EQ(bo::get_le<std::uint32_t>(sent->payload, 20),
              inner->fragments.frag0_len + inner->fragments.frag1_len + 24);
    EXPECT_TRUE(std::ranges::equal(std::span(sent->payload).subspan(28), inner_packet));

    // The HSM's answer: the inner reply packet in two fragments, sealed, sequence attached.
    const Bytes answer_data = pattern(9000);
    // The first fragment is full, and the other 128 bytes follow the second header: 8960 + 128 =
    // 9088. The code field stays zero, which stands for success.
    Bytes answer(8960 + (9000 - 8872), 0);
    bo::put_be16(answer, 22, 8872);
    std::copy_n(answer_data.begin(), 8872, answer.begin() + 56);
    bo::put_be16(answer, 8928 + 22, 9000 - 8872);
    std::copy(answer_data.begin() + 8872, answer_data.end(), answer.begin() + 8960);
    const Bytes sealed = seal(answer);

    HsmResponse reply;
    reply.header.e2e_msg = 2;
    reply.header.inconnid = 99;
    // Leaves out the record header and appends the sequence number, which is the form
    // prepare_e2e_response_for_decrypt expects.
    reply.payload.assign(sealed.begin() + 5, sealed.end());
    reply.payload.resize(reply.payload.size() + 8);
    bo::put_be64(reply.payload, reply.payload.size() - 8, 77);

    ASSERT_EQ(prepare_e2e_response_for_decrypt(reply).value(), 77u);
    // The rebuilt header must equal the one that was left out, byte for byte, or a real session
    // could not open the record.
    EXPECT_EQ(reply.payload, sealed);
    // A view into reply.payload, which the next call also replaces. That call has to copy the data
    // out before it gives up the old buffer.
    const std::span<const std::uint8_t> opened = std::span(reply.payload).subspan(5);
    ASSERT_TRUE(create_e2e_decrypt_record(reply, opened));
    // Both fragments are joined without the second header between them, and the 9000 bytes come
    // back in order.
    EXPECT_EQ(reply.payload, answer_data);
    EXPECT_EQ(reply.header.out_len, 9000);
    EXPECT_TRUE(reply.verify_header());
}

}  // namespace
}  // namespace orvo_marshaling::e2e_channel
