// Masked object extraction and insertion, HSM random bytes and single key hashes: what each
// request passes to its builder, the length limits, the error conversions and the reply checks.
#include <gtest/gtest.h>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/generate_random/generate_random.hpp>
#include <orvo_marshaling/get_single_key_hash/get_single_key_hash.hpp>
#include <orvo_marshaling/insert_masked_object/insert_masked_object.hpp>
#include <orvo_marshaling/object_extraction/object_extraction.hpp>

#include <functional>
#include <numeric>
#include <vector>

#include "../admin/admin_test_util.hpp"

namespace orvo_marshaling {
namespace {

using admin_test::reply;

using Bytes = std::vector<std::uint8_t>;
using FV = errors::FirmwareError::Variant;
namespace bo = orvo_api_sys::byte_order;

constexpr std::uint32_t kSession = 0x40000007;  // a device bit set: the builders clear it

// The builder's last `size` body bytes: the inputs it laid out, the last one at the end.
Bytes tail(const common::HsmRequest& request, std::size_t size) {
    // The size must not exceed the body, since stepping back past its start is undefined. Counting
    // from the end lets the tests ignore whatever the builder puts in front of the inputs.
    const Bytes& body = request.payload();
    return Bytes(body.end() - static_cast<std::ptrdiff_t>(size), body.end());
}

// Total output length the builder reserved (extended header, offset 10).
std::uint16_t reply_room(const common::HsmRequest& request) {
    // This field is little-endian, while the input fields the tests read from the tail are
    // big-endian.
    return bo::get_le<std::uint16_t>(request.payload(), 10);
}

// Packs the words back to back in big-endian order, so {0, 0, 48, 32} gives 16 bytes ending in 00
// 00 00 30 00 00 00 20.
Bytes be_words(std::initializer_list<std::uint32_t> words) {
    Bytes out;
    for (std::uint32_t w : words) {
        // The vector grows first because put_be32 writes at an offset into bytes that already
        // exist.
        out.resize(out.size() + 4);
        bo::put_be32(out, out.size() - 4, w);
    }
    return out;
}

// Fills the blob with 1, 2, 3 and so on, wrapping from 255 to 0. Neighbouring bytes differ, so a
// copy that starts one byte off or drops a byte fails the comparison, which a constant fill would
// not show.
Bytes blob_of(std::size_t size) {
    Bytes blob(size);
    std::iota(blob.begin(), blob.end(), std::uint8_t{1});
    return blob;
}

// ---- builder failures become each family's error ------------------------------------------

TEST(MaskedObjectRequests, BuilderFailuresKeepTheCodeOrBoxTheError) {
    using Kind = common::HsmRequestFfiError::Kind;
    using Boxed = std::unique_ptr<kestrion_core::KestrionInnerError>;
    // Each family has its own error type. Moving it to the heap behind the common base lets one
    // table hold all four conversions and lets the loop check them through the same virtual
    // interface.
    auto box = [](auto error) -> Boxed {
        return std::make_unique<decltype(error)>(std::move(error));
    };
    struct Case {
        const char* name;
        std::function<Boxed(common::HsmRequestFfiError)> convert;
        std::string code_text;
        std::string internal_text;
    };
    // The text is taken from the source error itself, so the cases check how each family wraps it
    // and not its wording.
    const std::string malloc_text = common::HsmRequestFfiError(Kind::CApiMallocFailed).message();
    const Case cases[] = {
        {"extract",
         [&](auto e) {
             return box(object_extraction::extract_masked_object_request_error_from(std::move(e)));
         },
         "Unhandled return code received from orvo_api. Code: 4000021C.",
         "Failed to create ExtractMaskedObject request. Error: " + malloc_text},
        {"insert",
         [&](auto e) {
             return box(
                 insert_masked_object::insert_masked_object_request_error_from(std::move(e)));
         },
         "Unhandled return code received from orvo_api. Code: 4000021C.",
         "Failed to create ExtractMaskedObject request. Error: " + malloc_text},
        {"key hash",
         [&](auto e) {
             return box(
                 get_single_key_hash::create_get_single_key_hash_request_error_from(std::move(e)));
         },
         "Unhandled return code received from orvo_api. Code: 4000021C.",
         "Failed to create GetSingleKeyHash request. Error: " + malloc_text},
        {"random",
         [&](auto e) {
             // This family prints the return code in decimal, where the other three use
             // hexadecimal: 0x4000021C is 1073742364.
             return box(generate_random::create_random_generation_request_error_from(std::move(e)));
         },
         "Unhandled return code received from zezuzuraz_api. Error: zezuzuraz_api Return Code: "
         "1073742364.",
         "FFI API call error, " + malloc_text + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every family gets the same two inputs. This one carries a return code, which has to
        // survive into the message.
        const auto coded = c.convert(common::HsmRequestFfiError::ffi_unhandled_rc(0x4000021C));
        EXPECT_EQ(coded->message(), c.code_text);
        EXPECT_TRUE(coded->error_cause());
        EXPECT_FALSE(coded->retryable());

        // An error without a return code takes the other path: the message of its kind ends up
        // inside the family's own text.
        const auto internal = c.convert(common::HsmRequestFfiError(Kind::CApiMallocFailed));
        EXPECT_EQ(internal->message(), c.internal_text);
    }
}

// ---- extract ------------------------------------------------------------------------------

TEST(ExtractMaskedObject, RequestByObjectKind) {
    struct Case {
        bool is_user;
        std::uint16_t opcode;
    };
    for (const Case c : {Case{false, 0xF0}, Case{true, 0x81}}) {
        SCOPED_TRACE(c.opcode);
        // The handle has a bit set above the low 32, so a request that kept only the lower word
        // would carry 0x42 and fail the handle check below.
        auto request = object_extraction::create_extract_masked_object_request(
            kSession, 0x0000000100000042, c.is_user);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->header().opcode, c.opcode);
        // Offsets below count from the start of these 40 bytes. The handle fills bytes 24 to 31,
        // and the 8 bytes after it are not checked.
        const Bytes block = tail(*request, 40);
        // 0x40000007 arrives as 7, with the device bit gone.
        EXPECT_EQ(bo::get_be<std::uint32_t>(block, 12), 7u);
        EXPECT_EQ(block[16], c.is_user ? 1 : 0);
        EXPECT_EQ(block[20], 0);
        EXPECT_EQ(bo::get_be<std::uint64_t>(block, 24), 0x0000000100000042u);
        // No input blob: the reply may fill the packet.
        EXPECT_EQ(reply_room(*request), 8192);
    }
}

// A reply is five big-endian words, the code first and the blob length last, followed by the blob.
// The header therefore takes 20 bytes, and the cases vary the status word, the code, the length
// and the bytes that really follow.
TEST(ExtractMaskedObject, Replies) {
    using V = object_extraction::ProcessExtractMaskedObjectResponseError::Variant;
    // The length is passed separately from the blob so that a case can announce more or fewer
    // bytes than it delivers.
    auto with_blob = [](std::uint32_t code, std::uint32_t length, Bytes blob) {
        Bytes payload = be_words({code, 0, 0, 0, length});
        payload.insert(payload.end(), blob.begin(), blob.end());
        return payload;
    };

    // A length of zero is a success with an empty object, not an error.
    auto empty = object_extraction::process_hsm_response_to_extract_masked_object(
        reply(0, with_blob(0, 0, {})));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Five bytes follow but three are announced: the announced length decides, and the extra bytes
    // are dropped.
    auto shorter_trailer = object_extraction::process_hsm_response_to_extract_masked_object(
        reply(0, with_blob(0, 3, {9, 8, 7, 6, 5})));
    ASSERT_TRUE(shorter_trailer);
    EXPECT_EQ(*shorter_trailer, (Bytes{9, 8, 7}));

    // 8184 is 8 + 16 * 511, the largest length of the form 8 + 16n that stays within 8192.
    const auto full = blob_of(8184);
    auto largest = object_extraction::process_hsm_response_to_extract_masked_object(
        reply(0, with_blob(0, 8184, full)));
    ASSERT_TRUE(largest);
    EXPECT_EQ(*largest, full);

    struct Failure {
        const char* name;
        common::HsmResponse response;
        V variant;
    };
    // 19 bytes is one short of the 20-byte header. The refused reply carries a complete blob,
    // which must not be returned. A non-zero status word and a non-zero code in the payload give
    // different variants, so callers can tell them apart.
    Failure failures[] = {
        {"blob shorter than announced", reply(0, with_blob(0, 1, {})), V::InvalidObjectLen},
        {"reply shorter than its header", reply(0, Bytes(19)), V::InvalidObjectLen},
        {"refused with a blob behind", reply(0, with_blob(0xB0, 2, {1, 2})), V::HsmOperationFailed},
        {"status word", reply(0xB0, with_blob(0, 0, {})), V::FirmwareError},
    };
    // The loop takes a mutable reference because the response is moved into the call, so each
    // entry can be used once.
    for (auto& f : failures) {
        SCOPED_TRACE(f.name);
        auto failed =
            object_extraction::process_hsm_response_to_extract_masked_object(std::move(f.response));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().variant(), f.variant);
    }

    // The expected text is built from the general error for the same code, so a lost or altered
    // 0x9A would show in the message.
    auto refused = object_extraction::process_hsm_response_to_extract_masked_object(
        reply(0, with_blob(0x9A, 0, {})));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "HSM returned error. Error: " + common::HsmResponseProcessingError::general_hsm_error(
                                                  "ExtractMaskedObject Failed", 0x9A)
                                                  .message());
    EXPECT_TRUE(refused.error().error_cause());
    EXPECT_FALSE(refused.error().retryable());
    EXPECT_EQ(
        object_extraction::ProcessExtractMaskedObjectResponseError(V::InvalidObjectLen).message(),
        "Length of the object is invalid");
}

// ---- insert -------------------------------------------------------------------------------

TEST(InsertMaskedObject, RequestByKindAndForce) {
    // 40 is 8 + 16 * 2, a length the builder accepts. The lambdas below hold the blob by
    // reference, so it has to outlive the table.
    const Bytes blob = blob_of(40);
    struct Case {
        const char* name;
        // The two create functions take different arguments, so each case wraps its call in a
        // function without any.
        std::function<std::expected<common::HsmRequest,
                                    insert_masked_object::InsertMaskedObjectRequestError>()>
            build;
        std::uint16_t opcode;
        std::uint32_t force;
    };
    const Case cases[] = {
        {"key",
         [&] {
             return insert_masked_object::create_insert_masked_object_request(kSession, 0x42, blob,
                                                                              40, false);
         },
         0xF1, 1},
        {"user",
         [&] {
             return insert_masked_object::create_insert_masked_object_request(kSession, 0x42, blob,
                                                                              40, true);
         },
         0x82, 1},
        {"key without force",
         [&] {
             // This variant has no user flag. It sends the same opcode as the key case, and only
             // the force word differs.
             return insert_masked_object::create_insert_masked_object_request_without_force_insert(
                 kSession, 0x42, blob, 40);
         },
         0xF1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = c.build();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->header().opcode, c.opcode);
        // The tail is a 32-byte block, a 4-byte length and the 40-byte blob, 76 bytes in all. The
        // length thus sits at offset 32 and the blob starts at 36.
        const Bytes inputs = tail(*request, 32 + 4 + 40);
        EXPECT_EQ(bo::get_be<std::uint32_t>(inputs, 16), c.force);
        EXPECT_EQ(bo::get_be<std::uint64_t>(inputs, 24), 0x42u);
        EXPECT_EQ(bo::get_be<std::uint32_t>(inputs, 32), 40u);
        EXPECT_EQ(Bytes(inputs.begin() + 36, inputs.end()), blob);
    }
}

// Three limits are covered: the 32-bit range of the length, the size of the blob handed in, and
// the lengths the builder itself takes.
TEST(InsertMaskedObject, LengthLimits) {
    using V = insert_masked_object::InsertMaskedObjectRequestError::Variant;
    const Bytes blob = blob_of(40);

    // 2^32 is one past the largest 32-bit value and would become 0 if it were cut down. The blob
    // holds only 40 bytes, yet the message names the 32-bit range, so that check comes before the
    // one against the blob.
    auto too_long = insert_masked_object::create_insert_masked_object_request(
        kSession, 0x42, blob, std::size_t{1} << 32, false);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "Object Data Len 4294967296 not in range 0-4294967295");
    EXPECT_TRUE(too_long.error().error_cause());
    EXPECT_FALSE(too_long.error().retryable());

    // A length past the blob would make the builder read beyond it.
    auto past_blob = insert_masked_object::create_insert_masked_object_request_without_force_insert(
        kSession, 0x42, blob, 56);
    // 56 is 8 + 16 * 3, a length of the right form, so only the comparison with the 40-byte blob
    // can refuse it.
    ASSERT_FALSE(past_blob);
    EXPECT_EQ(past_blob.error().message(), "Object Data Len 56 not in range 0-40");

    // Lengths the builder refuses: empty, not 8 + 16n, over 8192.
    const Bytes big = blob_of(8200);
    struct Refused {
        std::size_t length;
        const char* code;
    };
    // All three lengths fit within the 8200-byte blob and so reach the builder. 8200 is 8 + 16 *
    // 512, the right form but too large, which is why its code differs from the other two.
    for (const Refused r :
         {Refused{0, "4000021C"}, Refused{30, "4000021C"}, Refused{8200, "40000232"}}) {
        SCOPED_TRACE(r.length);
        auto refused = insert_masked_object::create_insert_masked_object_request(kSession, 0, big,
                                                                                 r.length, false);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().variant(), V::FfiUnhandledRc);
        EXPECT_EQ(
            refused.error().message(),
            std::string("Unhandled return code received from orvo_api. Code: ") + r.code + ".");
    }
}

// The status word alone decides: an empty payload succeeds, and 24 payload bytes do not rescue a
// refused reply.
TEST(InsertMaskedObject, ReplyStatusOnly) {
    EXPECT_TRUE(insert_masked_object::process_hsm_response_to_insert_masked_object(reply(0, {})));
    auto refused =
        insert_masked_object::process_hsm_response_to_insert_masked_object(reply(0xB0, Bytes(24)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), errors::from_u32_to_firmware_error(0xB0).error());
}

// ---- random -------------------------------------------------------------------------------

TEST(GenerateRandom, OneRequestForTheWholeCount) {
    // The cases include both ends of the 16-bit count. Zero still builds a request, and 65535 just
    // fits the 16-bit output length.
    for (std::uint16_t count : {std::uint16_t{0}, std::uint16_t{32}, std::uint16_t{65535}}) {
        SCOPED_TRACE(count);
        auto request = generate_random::create_generate_random_request(kSession, count);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->header().opcode, 5);
        // The room equals the count exactly, with nothing added for a header, because the reply is
        // random bytes only.
        EXPECT_EQ(reply_room(*request), count);
    }
}

// The response function is not told how many bytes were requested, so it returns whatever the
// payload holds. With a non-zero status word those bytes are withheld and the mapped firmware
// error is returned.
TEST(GenerateRandom, ReplyIsThePayload) {
    auto bytes = generate_random::get_generate_random_response(reply(0, {1, 2, 3}));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, (Bytes{1, 2, 3}));
    auto refused = generate_random::get_generate_random_response(reply(0xB0, {1, 2, 3}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), errors::from_u32_to_firmware_error(0xB0).error());
}

// ---- key hash -----------------------------------------------------------------------------

TEST(GetSingleKeyHash, Request) {
    auto request = get_single_key_hash::create_get_single_key_hash_request(kSession, 0x1234);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header().opcode, 0x34);
    const Bytes block = tail(*request, 40);
    EXPECT_EQ(bo::get_be<std::uint64_t>(block, 24), 0x1234u);
    EXPECT_EQ(block[32], 3);
    // The reply takes four words, 16 bytes, and then a 32-byte hash, as the reply test below lays
    // it out.
    EXPECT_EQ(reply_room(*request), 16 + 32);

    // The builder refuses a session handle without its session bits.
    auto refused = get_single_key_hash::create_get_single_key_hash_request(0xC0000000, 0x1234);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(),
              get_single_key_hash::CreateGetSingleKeyHashRequestError::Variant::FfiUnhandledRc);
}

TEST(GetSingleKeyHash, Replies) {
    // The third word, 48, equals the size of the whole payload, and the fourth, 32, equals the
    // size of the hash.
    Bytes payload = be_words({0, 0, 48, 32});
    const Bytes hash = blob_of(32);
    payload.insert(payload.end(), hash.begin(), hash.end());

    auto read = get_single_key_hash::process_get_single_key_hash_response(reply(0, payload));
    ASSERT_TRUE(read);
    EXPECT_EQ(Bytes(read->begin(), read->end()), hash);

    // Only the first word changes. The hash stays complete, so the refusal can come from nothing
    // but the code.
    Bytes refused_payload = payload;
    bo::put_be32(refused_payload, 0, 0xB0);
    struct Failure {
        const char* name;
        common::HsmResponse response;
        errors::FirmwareError expected;
    };
    const auto processing = errors::FirmwareError(FV::HsmResponseProcessing);
    // The short replies sit just under a boundary: 47 bytes lacks the last hash byte, and 15 is
    // one less than the header. Unlike extraction, a bad status word and a bad code in the payload
    // go through the same mapping here.
    Failure failures[] = {
        {"47 bytes", reply(0, Bytes(payload.begin(), payload.end() - 1)), processing},
        {"header only", reply(0, Bytes(payload.begin(), payload.begin() + 16)), processing},
        {"15 bytes", reply(0, Bytes(15)), processing},
        {"reply code", reply(0, refused_payload), errors::from_u32_to_firmware_error(0xB0).error()},
        {"status word", reply(0x9A, payload), errors::from_u32_to_firmware_error(0x9A).error()},
    };
    for (auto& f : failures) {
        SCOPED_TRACE(f.name);
        auto failed =
            get_single_key_hash::process_get_single_key_hash_response(std::move(f.response));
        ASSERT_FALSE(failed);
        // The whole error is compared, so a code mapped to the wrong firmware error fails too.
        EXPECT_EQ(failed.error(), f.expected);
    }
}

}  // namespace
}  // namespace orvo_marshaling
