// Server key cache and persistent-key mitigation messages: golden header and record bytes, the
// node-list limits and the mitigation reply checks.
#include <gtest/gtest.h>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/key_mgmt/persistent_key_mitigation.hpp>
#include <orvo_marshaling/key_mgmt/server_key_cache.hpp>

#include <array>
#include <numeric>
#include <vector>

#include "../admin/admin_test_util.hpp"

namespace orvo_marshaling::key_mgmt {
namespace {

using admin_test::reply;

using Bytes = std::vector<std::uint8_t>;
namespace bo = orvo_api_sys::byte_order;

// Copies the serialised header into a vector so that a mismatch with expected_header compares, and
// prints, byte by byte.
Bytes header_bytes(const common::HsmRequest& request) {
    const auto h = request.header().to_bytes();
    return Bytes(h.begin(), h.end());
}

// The 56-byte header of a server message: zero but for the fields named.
Bytes expected_header(std::uint16_t in_len, std::uint16_t opcode, std::uint8_t msg_type,
                      std::uint64_t reserved = 0) {
    // Every byte starts at zero and the tests compare the whole 56, so a stray value in an unnamed
    // field, such as bytes 18 and 19 between length and opcode, fails them too.
    Bytes h(56, 0);
    bo::put_le16(h, 16, in_len);
    bo::put_le16(h, 20, opcode);
    bo::put_le64(h, 24, reserved);
    h[48] = msg_type;
    return h;
}

// The 152-byte key record written out by hand, slot by slot.
Bytes expected_record(std::uint64_t handle, const std::vector<std::uint32_t>& listed,
                      std::uint8_t cache_operation) {
    // Layout: handle in bytes 0 to 7, zeros in 8 to 15, 32 slots of four bytes from 16 to 143, the
    // operation at 144 and zeros to the end.
    Bytes r(152, 0);
    bo::put_le64(r, 0, handle);
    for (std::uint32_t slot = 0; slot < 32; ++slot) {
        // An empty slot is all ones rather than zero, because 0 is itself a node id and has to
        // differ from "not listed".
        bo::put_le32(r, 16 + 4 * slot, 0xFFFFFFFF);
    }
    for (std::uint32_t id : listed) {
        // The id selects its own slot, so node 3 is written at 16 + 4 * 3 = 28, and neither order
        // nor repetition changes the record. Ids must stay below 32 here: 32 would land on the
        // operation byte at 144, and 40 would fall outside the vector.
        bo::put_le32(r, 16 + 4 * id, id);
    }
    r[144] = cache_operation;
    return r;
}

// ---- server key cache ---------------------------------------------------------------------

TEST(ServerKeyCache, AdditionGoldenBytesSkipUnknownNodes) {
    // Node 40 lies beyond the 32 slots. It is dropped without an error, and the known nodes still
    // get their slots.
    const std::vector<std::uint32_t> nodes = {0, 3, 40};
    auto request = server_key_cache::create_request_for_addition_with_mgmt_opcode(
        0x1122334455667788, nodes, 2);
    ASSERT_TRUE(request);
    EXPECT_EQ(header_bytes(*request), expected_header(152, 0x45, 4));
    EXPECT_TRUE(request->extended_header().empty());
    // The handle goes in unchanged, low byte first; node 40 has no slot.
    const Bytes record = expected_record(0x1122334455667788, {0, 3}, 1);
    EXPECT_EQ(request->payload(), record);
    // A literal check on the first byte, independent of the byte_order helper that built the
    // expected record.
    EXPECT_EQ(request->payload()[0], 0x88);
}

// The index picks only the opcode in the header. Message type 4 and the record's operation byte 1
// stay the same for the four valid indexes.
TEST(ServerKeyCache, AdditionOpcodeByOperationIndex) {
    const std::uint32_t node = 1;
    const std::array<std::uint16_t, 4> opcodes = {0x17, 0xE2, 0x45, 0x15};
    for (std::uint8_t index = 0; index < opcodes.size(); ++index) {
        SCOPED_TRACE(index);
        auto request =
            server_key_cache::create_request_for_addition_with_mgmt_opcode(7, {&node, 1}, index);
        ASSERT_TRUE(request);
        EXPECT_EQ(header_bytes(*request), expected_header(152, opcodes[index], 4));
        EXPECT_EQ(request->payload(), expected_record(7, {1}, 1));
    }
    // Index 4 is the first one past the four opcodes. The node list is valid here, yet the error
    // variant is the one named after the node list, so that variant alone doesn't tell a caller
    // which argument was refused.
    auto past_table =
        server_key_cache::create_request_for_addition_with_mgmt_opcode(7, {&node, 1}, 4);
    ASSERT_FALSE(past_table);
    EXPECT_EQ(past_table.error().variant(),
              server_key_cache::ServerKeyCacheRequestError::Variant::InvalidNodeIdListParameter);
}

TEST(ServerKeyCache, NodeListLimitIsThirtyTwo) {
    std::vector<std::uint32_t> nodes(32);
    // Ids 0 to 31 fill each slot with its own number, leaving no 0xFFFFFFFF in the record.
    std::iota(nodes.begin(), nodes.end(), 0U);
    auto full = server_key_cache::create_request_for_addition_with_mgmt_opcode(9, nodes, 0);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->payload(), expected_record(9, nodes, 1));

    // The 33rd entry repeats node 0, so the ids would still fit the slots. The request is refused
    // all the same: the limit counts list entries, not distinct nodes.
    nodes.push_back(0);
    auto too_many = server_key_cache::create_request_for_addition_with_mgmt_opcode(9, nodes, 0);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message(), "Invalid parameters supplied to the key cache request.");
    EXPECT_FALSE(too_many.error().error_cause());
    EXPECT_FALSE(too_many.error().retryable());
    // Tombstones are held to the same limit as additions.
    EXPECT_FALSE(server_key_cache::create_request_for_tombstone(9, nodes));
}

TEST(ServerKeyCache, DuplicateAndEmptyNodeLists) {
    const std::vector<std::uint32_t> twice = {5, 5};
    const std::vector<std::uint32_t> once = {5};
    // Node 5 listed twice fills the slot at offset 36 once, so both lists give identical bytes.
    EXPECT_EQ(server_key_cache::create_request_for_tombstone(1, twice)->payload(),
              server_key_cache::create_request_for_tombstone(1, once)->payload());
    // An empty list is accepted and yields a record whose 32 slots are all empty, with operation
    // 2.
    EXPECT_EQ(server_key_cache::create_request_for_tombstone(1, {})->payload(),
              expected_record(1, {}, 2));
}

TEST(ServerKeyCache, TombstoneGoldenBytes) {
    // Node 31 owns the last slot, bytes 140 to 143, right before the operation byte. An offset
    // that is wrong by one slot would overwrite that byte or leave the slot empty.
    const std::vector<std::uint32_t> nodes = {2, 31};
    auto request = server_key_cache::create_request_for_tombstone(0xABCDEF, nodes);
    ASSERT_TRUE(request);
    EXPECT_EQ(header_bytes(*request), expected_header(152, 0x2D, 7));
    EXPECT_EQ(request->payload(), expected_record(0xABCDEF, nodes, 2));
}

// With length and opcode both zero, the message type is the only non-zero byte in the header.
TEST(ServerKeyCache, KeyOperationDoneIsAHeaderWithMessageTypeNineteen) {
    const auto request = server_key_cache::create_request_for_key_op_done();
    EXPECT_EQ(header_bytes(request), expected_header(0, 0, 19));
    EXPECT_TRUE(request.payload().empty());
    EXPECT_TRUE(request.extended_header().empty());
}

TEST(ServerKeyCache, ErrorTable) {
    using E = server_key_cache::ServerKeyCacheRequestError;
    // The error is constructed directly instead of being provoked by a request. Unlike the refused
    // parameters above it carries a cause, but it is not retryable either.
    const E conversion(E::Variant::TypeConversionError);
    EXPECT_EQ(conversion.message(), "Type conversion failed during request generation.");
    EXPECT_TRUE(conversion.error_cause());
    EXPECT_FALSE(conversion.retryable());
}

// ---- persistent-key mitigation ------------------------------------------------------------

TEST(PersistentKeyMitigation, RequestCarriesTheHandleInHeaderAndPayload) {
    // The handle travels twice: in the header's eight bytes at offset 24, and at the start of the
    // 24-byte payload.
    const auto request = persistent_key_mitigation::create_request(0x1234);
    EXPECT_EQ(header_bytes(request), expected_header(24, 0, 20, 0x1234));
    Bytes payload(24, 0);
    payload[0] = 0x34;
    payload[1] = 0x12;
    EXPECT_EQ(request.payload(), payload);
    EXPECT_TRUE(request.extended_header().empty());
}

TEST(PersistentKeyMitigation, ReplyIsTheHandleAloneOrAWholeRecord) {
    for (std::size_t size : {8, 24}) {
        SCOPED_TRACE(size);
        // The 0xEE filler shows that in a 24-byte reply only the first eight bytes make up the
        // handle and the other sixteen are ignored.
        Bytes payload(size, 0xEE);
        bo::put_le64(payload, 0, 0x0102030405060708);
        auto handle = persistent_key_mitigation::read_key_handle_from_response(reply(0, payload));
        ASSERT_TRUE(handle);
        EXPECT_EQ(*handle, 0x0102030405060708U);
    }

    // The sizes sit on both sides of 8 and 24, plus the empty reply. 16 is refused although it
    // could hold a handle, so the length must match exactly rather than reach a minimum.
    for (std::size_t size : {0, 7, 9, 16, 23, 25}) {
        SCOPED_TRACE(size);
        auto failed =
            persistent_key_mitigation::read_key_handle_from_response(reply(0, Bytes(size, 1)));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "Failed to process the response received.");
        EXPECT_TRUE(failed.error().error_cause());
        EXPECT_FALSE(failed.error().retryable());
    }
}

TEST(PersistentKeyMitigation, ReplyStatusIsMapped) {
    EXPECT_TRUE(persistent_key_mitigation::process_response(reply(0, Bytes(24))));

    constexpr std::uint32_t kKeyNotFound = 0xB0;  // any code the HSM refuses with
    // The payload has an accepted length, so the non-zero status alone causes the refusal.
    auto refused = persistent_key_mitigation::process_response(reply(kKeyNotFound, Bytes(24)));
    ASSERT_FALSE(refused);
    // The expected text comes from the shared firmware error mapping, so rewording an entry there
    // does not break this test.
    const auto expected = errors::from_u32_to_firmware_error(kKeyNotFound).error();
    EXPECT_EQ(refused.error().variant(),
              persistent_key_mitigation::PersistentKeyMitigationResponseError::Variant::Internal);
    EXPECT_EQ(refused.error().message(),
              "Persistent key mitigation failed. Reason: " + expected.message());
    EXPECT_TRUE(refused.error().error_cause());
    EXPECT_FALSE(refused.error().retryable());
}

}  // namespace
}  // namespace orvo_marshaling::key_mgmt
