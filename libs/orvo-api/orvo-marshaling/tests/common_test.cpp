// Request and response objects, the capture wrapper, the dispatcher hooks, keep-alive packets and
// the length-value readers.
#include <gtest/gtest.h>
#include <kestrion_core/common_errors.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/common/dispatcher_hooks.hpp>
#include <orvo_marshaling/common/length_value.hpp>
#include <orvo_marshaling/common/request_buffers.hpp>
#include <orvo_marshaling/keep_alive/keep_alive.hpp>

#include <array>
#include <cstring>
#include <numeric>

namespace orvo_marshaling::common {
namespace {

using kestrion_secret_alloc::SecretVec;

// Counts up from start in std::uint8_t, so values wrap after 255: filled(256) runs 1 to 255 and
// then 0. A different start gives each block recognisable content.
Bytes filled(std::size_t size, std::uint8_t start = 1) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), start);
    return bytes;
}

// Joins the parts exactly as given and never adjusts in_len or out_len, so a test can build a
// frame whose header disagrees with its payload.
Bytes frame(const zoz_msg_fixed& header, const Bytes& payload) {
    const auto head = header.to_bytes();
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// ---- request objects ----------------------------------------------------------------------

TEST(HsmRequest, NewSetsInLenUpToTheSixteenBitLimit) {
    // 65535 is the largest value the 16-bit in_len can hold. new_ fills the field itself, although
    // the header passed in is all zero.
    auto largest = HsmRequest::new_({}, {}, Bytes(65535));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->header().in_len, 65535);

    // One byte more no longer fits. Creation has to fail here, because a truncated length would be
    // written as 0.
    auto too_large = HsmRequest::new_({}, {}, Bytes(65536));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().message(),
              "Extended header creation failed. Reason: Failed to convert the total payload "
              "length 65536 to u16.");
    EXPECT_FALSE(too_large.error().error_cause());
    EXPECT_FALSE(too_large.error().retryable());
}

TEST(HsmRequest, CreationErrorAsCommonProviderError) {
    auto failed = HsmRequest::new_({}, {}, Bytes(65536));
    ASSERT_FALSE(failed);
    // The text is copied out first because map_common_errors consumes the error; reading it after
    // the move would not be reliable.
    const std::string text = failed.error().message();
    const auto common = std::move(failed.error()).map_common_errors();
    EXPECT_EQ(common.message(), text);
    EXPECT_FALSE(common.error_cause());
    EXPECT_FALSE(common.retryable());
}

TEST(HsmRequest, TotalLengthIsComputedWithoutChangingTheHeader) {
    // Unlike new_, from_parts leaves in_len as it was. The 20 + 100 bytes reach the header only
    // when the update call runs; the getter just returns the sum.
    auto request = HsmRequest::from_parts({}, Bytes(20), Bytes(100));
    EXPECT_EQ(request.get_total_expected_payload_length().value(), 120);
    EXPECT_EQ(request.header().in_len, 0);
    ASSERT_TRUE(request.update_packet_header_with_payload_length());
    EXPECT_EQ(request.header().in_len, 120);
}

TEST(HsmRequest, KeyHandleExtendedHeader) {
    zoz_msg_fixed header{};
    header.srv_flag = 0x01;
    auto request = HsmRequest::new_(header, {}, Bytes(16)).value();
    ASSERT_TRUE(request.set_extended_header_from_key_handle(0x1122334455667788));
    // Setting the handle again must replace the extended header, not append to it. With one copy
    // in_len is 20 + 16 = 36; with two it would be 56.
    ASSERT_TRUE(request.set_extended_header_from_key_handle(0x1122334455667788));
    // The handle fills the last eight bytes, lowest byte first, so 0x88 leads and 0x11 ends.
    const Bytes expected = {0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(request.extended_header(), expected);
    EXPECT_EQ(request.header().in_len, 36);
    // The extended header bit 0x10 is ORed into the existing 0x01, so flags set by the caller
    // survive.
    EXPECT_EQ(request.header().srv_flag, 0x11);
}

TEST(HsmRequest, KeyHandleExtendedHeaderOverTheLimitKeepsTheOldLength) {
    // The payload is chosen so that the 20-byte extended header takes the total to 65536, one past
    // the limit. A payload of 65515 would still fit.
    auto request = HsmRequest::new_({}, {}, Bytes(65516)).value();
    auto result = request.set_extended_header_from_key_handle(7);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(),
              ExtendedHeaderError::Kind::HeaderUpdateWithPayloadLengthFailed);
    // A failed call is not rolled back: the extended header and its flag are already in place, and
    // only in_len keeps its earlier value. A caller must not treat the request as unchanged after
    // this error.
    EXPECT_EQ(request.extended_header().size(), 20u);
    EXPECT_EQ(request.header().srv_flag & kKeyHandleExtendedHeaderFlag, 0x10);
    EXPECT_EQ(request.header().in_len, 65516);
}

TEST(HsmRequest, SetSessionHandleTouchesOnlyItsBytes) {
    auto request = HsmRequest::new_({}, {}, Bytes(3)).value();
    const auto before = request.header().to_bytes();
    request.set_session_handle(7);
    const auto after = request.header().to_bytes();
    for (std::size_t i = 0; i < kHsmHeaderSize; ++i) {
        // The session handle starts at byte 8, lowest byte first. Since 7 fits in one byte and the
        // field was zero before, this is the only byte that may differ; in_len, already 3, must
        // stay.
        if (i == 8) {
            EXPECT_EQ(after[i], 7);
        } else {
            EXPECT_EQ(after[i], before[i]) << "byte " << i;
        }
    }
}

TEST(RequestBuffers, AFinishedPayloadServesTheNextRequestThatFitsIt) {
    // take(0) accepts a kept buffer of any size, and each one is dropped as the temporary dies, so
    // the loop ends when nothing is kept. A leftover buffer could otherwise answer the requests
    // below and hide which storage was reused.
    while (request_buffers::take(0).capacity() != 0) {
    }  // what earlier tests on this thread left
    auto request = HsmRequest::new_(zoz_msg_fixed{}, {}, Bytes(300, 0x5a)).value();
    // The address is noted before the payload is given away. Finding it again later proves that
    // the same allocation came back, not merely one of equal size.
    const std::uint8_t* storage = request.payload().data();
    request_buffers::give_payload(request);
    EXPECT_TRUE(request.payload().empty());
    // Too large for what was given: a new buffer, and the kept one stays.
    EXPECT_EQ(request_buffers::take(4096).capacity(), 0u);
    // Asking for 200 bytes may return a larger buffer. It arrives empty but with its old capacity,
    // so the caller fills it without a new allocation.
    Bytes taken = request_buffers::take(200);
    EXPECT_EQ(taken.data(), storage);
    EXPECT_TRUE(taken.empty());
    EXPECT_GE(taken.capacity(), 300u);
    // Nothing is kept twice.
    EXPECT_EQ(request_buffers::take(1).capacity(), 0u);
}

TEST(SecretHsmRequest, DebugFormNeverShowsThePayload) {
    auto secret = SecretHsmRequest::new_({}, {}, SecretVec::from(Bytes{0xAB, 0xCD, 0xEF})).value();
    EXPECT_EQ(secret.header().in_len, 3);
    const std::string debug = secret.debug();
    // The plain debug form prints bytes in decimal, as the last expectation shows, so a leak would
    // appear as 171 or 205 and a search for hex digits would miss it.
    EXPECT_EQ(debug.find("171"), std::string::npos);  // 0xAB
    EXPECT_EQ(debug.find("205"), std::string::npos);  // 0xCD
    EXPECT_NE(debug.find("redacted 3 bytes"), std::string::npos);
    // The plain kind shows its payload.
    auto plain = HsmRequest::new_({}, {}, Bytes{0xAB}).value();
    EXPECT_NE(plain.debug().find("payload: [171]"), std::string::npos);
}

// ---- parsing received frames ----------------------------------------------------------------

TEST(HsmResponse, FromSliceAcceptsInLenOrOutLen) {
    // The header takes 56 bytes, so 55 is the longest input that cannot hold one. With exactly 56
    // zero bytes both lengths are 0 and an empty payload is valid.
    EXPECT_EQ(HsmResponse::from_slice(Bytes(55)).error().kind(),
              HsmResponseProcessingError::Kind::HeaderProcessingFailed);

    auto empty = HsmResponse::from_slice(Bytes(56));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->payload.empty());

    // The two lengths differ so that each can be matched on its own. Five bytes lie between 4 and
    // 9 and must be refused, which shows that the payload has to equal one of them and not just
    // stay within a limit.
    zoz_msg_fixed header{};
    header.in_len = 9;
    header.out_len = 4;
    EXPECT_TRUE(HsmResponse::from_slice(frame(header, Bytes(4))));
    EXPECT_TRUE(HsmResponse::from_slice(frame(header, Bytes(9))));
    EXPECT_EQ(HsmResponse::from_slice(frame(header, Bytes(5))).error().kind(),
              HsmResponseProcessingError::Kind::InvalidResponsePayloadReceived);
}

TEST(HsmResponse, KeepsTheHeaderExactlyAsReceivedEvenWhenUnaligned) {
    zoz_msg_fixed header{};
    // Fields of several widths get distinct values, so a swapped, shortened or dropped field shows
    // up in the byte comparison. in_len is 2 to match the payload, or parsing would fail first.
    header.status = 183;
    header.weights = 0x0303;
    header.inconnid = 0x0102030405060708;
    header.asymm_weight = 0x41;
    header.in_len = 2;
    const Bytes bytes = frame(header, {9, 8});
    // Received frames may start anywhere in the reader's buffer.
    Bytes shifted(bytes.size() + 1);
    // Copying to offset 1 puts the header's wider fields at odd addresses. Parsing has to copy the
    // bytes out, since reading them through a cast struct pointer would be a misaligned access.
    std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
    auto response = HsmResponse::from_slice(std::span(shifted).subspan(1));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header.to_bytes(), header.to_bytes());
    EXPECT_EQ(response->payload, (Bytes{9, 8}));
}

TEST(SecretHsmResponse, IntoSecretResponseAndSetPayload) {
    HsmResponse response;
    response.header.status = 5;
    response.payload = {1, 2, 3};
    // The conversion takes the response as an rvalue: header and payload move to the secret form,
    // and the plain object should not be used afterwards.
    auto secret = std::move(response).into_secret_response();
    EXPECT_EQ(secret.header.status, 5u);
    EXPECT_EQ(Bytes(secret.payload.span().begin(), secret.payload.span().end()), (Bytes{1, 2, 3}));
    // Replaces the whole payload, so the size drops from 3 to 1, and the debug text reports the
    // new length without the content.
    secret.set_payload(SecretVec::from(Bytes{4}));
    EXPECT_EQ(secret.payload.size(), 1u);
    EXPECT_EQ(secret.debug().find("payload: <redacted 1 bytes>") != std::string::npos, true);
}

TEST(ErrorTexts, ResponseProcessingErrorsQuoteTheirMessages) {
    // Message text is quoted and escaped: inner quotes get a backslash and a newline becomes the
    // two characters \n, which keeps each error on one line.
    EXPECT_EQ(HsmResponseProcessingError::general_hsm_error("get \"x\"", 7).message(),
              "General HSM Error: \"get \\\"x\\\"\". Response Code: 7");
    EXPECT_EQ(HsmResponseProcessingError::payload_processing_failed("a\nb").message(),
              "Failed to process payload: \"a\\nb\"");
    EXPECT_TRUE(HsmResponseProcessingError::header_processing_failed().error_cause());
}

// ---- capture wrapper ---------------------------------------------------------------------------

// A builder in the vendor's style: two inputs and one output through the real send routine.
std::uint32_t sample_builder(orvo_api_sys::CapturedRequest* captured, const Bytes& data) {
    // Both input buffers outlive the send call at the end, so it makes no difference whether the
    // context copies the data or keeps pointers to it.
    orvo_api_sys::RequestBuilderContext context;
    static const std::array<std::uint8_t, 8> handle = {0, 0, 0, 0, 0, 0, 0, 42};
    context.add_input(handle.data(), handle.size());
    context.add_input(data.data(), static_cast<std::uint32_t>(data.size()));
    // The output has a size but no destination, because the capture tests look only at the
    // request. Its 64 bytes are not part of the request payload.
    context.add_output(nullptr, 64);
    // Must follow the add calls, since the lengths are derived from the buffers registered so far.
    context.set_lengths_from_buffers();
    context.opcode = 0x0607;
    context.cls = 4;
    // The mask drops the upper bits: 0xC0000007 reaches the header as session handle 7.
    context.session = orvo_api_sys::mask_session(0xC0000007);
    return orvo_api_sys::vdr_vadirovuveriri_cli_send_daemon(context, 0, 0, 0, captured);
}

TEST(Capture, PlainFormTakesTheBuiltPacket) {
    const Bytes data = filled(10);
    auto request = HsmRequest::from_vdr2_fn(
        [&](orvo_api_sys::CapturedRequest* captured) { return sample_builder(captured, data); });
    ASSERT_TRUE(request) << request.error().message();
    EXPECT_TRUE(request->extended_header().empty());
    EXPECT_EQ(request->payload().size(), request->header().in_len);
    // 40 bytes, plus 6 for each of the three buffers, plus 8 and 10 bytes of input data, make 76.
    EXPECT_EQ(request->payload().size(), 40u + 6 * 3 + 8 + 10);
    EXPECT_EQ(request->header().opcode, 0x0607);
    EXPECT_EQ(request->header().session_handle, 7u);
    // sample_builder sets neither the message type nor inconnid, so these values show that the
    // packet came through the real context and send routine.
    EXPECT_EQ(request->header().msg_type, 'W');
    EXPECT_EQ(request->header().inconnid, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_TRUE(verify(*request));
}

TEST(Capture, BuilderCodesBecomeErrors) {
    struct Case {
        std::uint32_t code;
        HsmRequestFfiError::Kind kind;
        bool cause;
        bool retryable;
    };
    // Only the allocation failure is retryable. Bad parameters would fail the same way again, and
    // the last row stands for codes without a mapping of their own.
    const std::array cases = {
        Case{0x4000004A, HsmRequestFfiError::Kind::CApiMallocFailed, true, true},
        Case{0x4000004B, HsmRequestFfiError::Kind::CApiInvalidParameters, false, false},
        Case{0x4000021C, HsmRequestFfiError::Kind::FfiUnhandledRc, false, false},
    };
    for (const auto& c : cases) {
        // The builder returns a code and leaves the capture untouched. The error still follows the
        // code and not the absent header, so the return code is judged first.
        auto result =
            HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest*) { return c.code; });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), c.kind) << c.code;
        EXPECT_EQ(result.error().error_cause(), c.cause) << c.code;
        EXPECT_EQ(result.error().retryable(), c.retryable) << c.code;
    }
    auto refused =
        HsmRequest::from_vdr2_fn([](orvo_api_sys::CapturedRequest*) { return 0x4000021Cu; });
    // The message prints the code in decimal: 0x4000021C is 1073742364.
    EXPECT_EQ(refused.error().message(),
              "Unahndled response code received from orvo_api. Response code: 1073742364");
}

TEST(Capture, MalformedCapturesAreRefused) {
    // No header handed back after success.
    auto no_header = HsmRequest::from_vdr2_fn([](orvo_api_sys::CapturedRequest*) { return 0u; });
    // A return code of 0 is not enough for success; the wrapper also requires that the builder
    // filled in a header.
    EXPECT_EQ(no_header.error().kind(), HsmRequestFfiError::Kind::RequestHeaderPointerHandling);

    // Body size disagreeing with in_len.
    auto mismatch = HsmRequest::from_vdr2_fn([](orvo_api_sys::CapturedRequest* captured) {
        // body_size agrees with the body, so the only disagreement is 5 actual bytes against an
        // in_len of 4.
        zoz_msg_fixed header{};
        header.in_len = 4;
        const auto bytes = header.to_bytes();
        captured->header.assign(bytes.begin(), bytes.end());
        captured->body = Bytes(5);
        captured->body_size = 5;
        return 0u;
    });
    EXPECT_EQ(mismatch.error().kind(), HsmRequestFfiError::Kind::InvalidRequestFormat);
}

TEST(Capture, SecretFormNeedsTheExactBodySize) {
    const Bytes data = filled(10);
    auto builder = [&](orvo_api_sys::CapturedRequest* captured) {
        return sample_builder(captured, data);
    };
    // The same 76 bytes as in the plain capture. The secret form has to be told the body size
    // before the builder runs.
    const std::size_t size = 40 + 6 * 3 + 8 + 10;
    // One byte too many is already refused, with the same kind that code 0x4000004B produces. The
    // size is an exact requirement, not an upper bound.
    auto wrong = SecretHsmRequest::from_vdr2_fn(size + 1, builder);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), HsmRequestFfiError::Kind::CApiInvalidParameters);

    auto right = SecretHsmRequest::from_vdr2_fn(size, builder);
    ASSERT_TRUE(right) << right.error().message();
    EXPECT_EQ(right->payload_slice().size(), size);
    EXPECT_EQ(right->header().in_len, size);
    EXPECT_TRUE(right->extended_header_slice().empty());
}

TEST(Capture, SecretFormWithTheKeyImportBuilder) {
    // The one secret use: the HSM encrypts plaintext key material for a later import.
    const Bytes key = filled(32, 0x40);
    // The 32 key bytes plus the 8 that AES key wrap adds. Both captures pass the address of this
    // one variable, so the second run sees whatever the first left in it.
    std::uint32_t result_length = 40;
    auto builder = [&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2AesWrapUnwrapBufferCommon(
            5, 4, key.data(), static_cast<std::uint32_t>(key.size()), 0xA6A6A6A6A6A6A6A6ULL,
            nullptr, &result_length, 1, 0x1092, captured);
    };
    // The plain capture runs first because its payload size is what the secret form needs. The
    // same builder then has to give identical bytes and an equal header, so the two forms differ
    // only in how the payload is held.
    const auto plain = HsmRequest::from_vdr2_fn(builder);
    ASSERT_TRUE(plain) << plain.error().message();
    const auto secret = SecretHsmRequest::from_vdr2_fn(plain->payload().size(), builder);
    ASSERT_TRUE(secret) << secret.error().message();
    EXPECT_TRUE(std::ranges::equal(secret->payload_slice(), plain->payload()));
    EXPECT_EQ(secret->header(), plain->header());
    EXPECT_EQ(secret->header().opcode, 0xE3);
}

// ---- dispatcher hooks --------------------------------------------------------------------------

TEST(DispatcherHooks, VerifyComparesSixteenBitLengths) {
    EXPECT_TRUE(verify(HsmRequest::new_({}, Bytes(2), Bytes(10)).value()));
    EXPECT_TRUE(verify(HsmRequest::new_({}, {}, Bytes(65535)).value()));

    auto mismatched = HsmRequest::new_({}, Bytes(2), Bytes(10)).value();
    // header_mut bypasses the length bookkeeping in new_, which had stored 2 + 10 = 12. verify
    // adds up the parts again and so notices the altered value.
    mismatched.header_mut().in_len = 10;
    EXPECT_EQ(verify(mismatched).error(),
              (DispatcherHookError{DispatcherHookError::Kind::InvalidRequestPayloadLen,
                                   "The input length in header 10 doesn't match the expected "
                                   "payload length 12.."}));

    // from_parts does no length check, so it can hold what new_ would refuse. The total of 4464 +
    // 65536 = 70000 must be reported as an error; cut to 16 bits it would become 4464.
    auto oversized = HsmRequest::from_parts({}, Bytes(4464), Bytes(65536));
    EXPECT_EQ(verify(oversized).error().text,
              "Failed to convert the total payload length 70000 to u16.");
}

TEST(DispatcherHooks, PacketIsHeaderExtendedHeaderPayload) {
    zoz_msg_fixed header{};
    header.opcode = 0x1234;
    // Different start values mark where each part begins. The extended header starts at 56 with
    // 100, the payload at 56 + 20 = 76 with 200, and the packet ends at 92.
    auto request = HsmRequest::new_(header, filled(20, 100), filled(16, 200)).value();
    // Taken before the request is moved into the packet, because its header should not be read
    // afterwards.
    const auto head = request.header().to_bytes();
    const Bytes packet = prepare_packet_to_dispatch(std::move(request));
    ASSERT_EQ(packet.size(), 92u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), packet.begin()));
    EXPECT_EQ(packet[56], 100);
    EXPECT_EQ(packet[76], 200);

    const Bytes keep_alive = prepare_packet_to_dispatch(keep_alive::create_keepalive_request());
    EXPECT_EQ(keep_alive.size(), 56u);
}

TEST(DispatcherHooks, PayloadLenAndDeserializer) {
    Bytes head(56, 0);
    // in_len sits at bytes 16 and 17, lowest byte first, giving 0x1234 = 4660; the opposite order
    // would give 13330. The 0xFF bytes at the end of the header must not affect the result.
    head[16] = 0x34;
    head[17] = 0x12;
    head[54] = 0xFF;
    head[55] = 0xFF;
    EXPECT_EQ(payload_len(head).value(), 4660u);
    EXPECT_EQ(payload_len(Bytes(55)).error().kind, DispatcherHookError::Kind::SliceToStructFailed);

    zoz_msg_fixed header{};
    header.in_len = 3;
    auto response = deserializer(frame(header, {7, 8, 9}));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->payload, (Bytes{7, 8, 9}));
    // One payload byte matches neither in_len 3 nor out_len 0. The hook reports this with the same
    // kind that payload_len uses for a header that is too short.
    EXPECT_EQ(deserializer(frame(header, {7})).error().kind,
              DispatcherHookError::Kind::SliceToStructFailed);
    // A general HSM error is turned into Disconnected, so the dispatcher sees it as a lost
    // connection and not as a malformed frame.
    EXPECT_EQ(from_hsm_response_processing_error_to_dispatcher_strategy_error(
                  HsmResponseProcessingError::general_hsm_error("x", 1))
                  .kind,
              DispatcherHookError::Kind::Disconnected);
}

// ---- keep-alive --------------------------------------------------------------------------------

TEST(KeepAlive, RequestIsAHeaderWithMessageTypeThree) {
    const auto bytes = keep_alive::create_keepalive_request().header().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The message type is at byte 48. All other bytes are zero, including in_len, which fits a
        // request without a payload.
        EXPECT_EQ(bytes[i], i == 48 ? 3 : 0) << "byte " << i;
    }
}

TEST(KeepAlive, OnlyTheMessageTypeIsJudged) {
    HsmResponse reply;
    reply.header.msg_type = 3;
    // A nonzero status and a payload that disagrees with in_len 0 are there to be ignored. The
    // same reply fails below once only its message type changes.
    reply.header.status = 0x81;
    reply.payload = {1, 2};
    EXPECT_TRUE(keep_alive::is_keepalive_response_valid(reply));
    reply.header.msg_type = 5;
    auto invalid = keep_alive::is_keepalive_response_valid(reply);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().detail(), "message type 5");
    EXPECT_EQ(invalid.error().message(), "Invalid message type 5 in Keep Alive response header");
    EXPECT_FALSE(invalid.error().error_cause());
}

// ---- length-value arrays and name validation ---------------------------------------------------

TEST(LengthValue, Boundaries) {
    // The error carries the length found and the length needed. Two bytes are needed even for an
    // empty value, as they hold the length itself.
    EXPECT_EQ(get_length_from_length_value_array(Bytes{}).error(),
              ReadValueFromArrayError::payload_length_invalid(0, 2));
    EXPECT_EQ(get_length_from_length_value_array(Bytes{1}).error(),
              ReadValueFromArrayError::payload_length_invalid(1, 2));
    EXPECT_EQ(get_length_from_length_value_array(Bytes{0, 0}).value(), 0);
    // A stored length of 0 is valid and yields an empty value, not an error.
    EXPECT_TRUE(get_value_from_length_value_array(Bytes{0, 0}).value().empty());

    auto with_rest = [](std::size_t rest) {
        // The length prefix has its high byte first, so 01 00 means 256. The packet header's
        // in_len uses the opposite order, so the two readers cannot share code for this.
        Bytes bytes = {0x01, 0x00};
        const Bytes tail = filled(rest);
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    const auto short_value = get_value_from_length_value_array(with_rest(255));
    // Both numbers leave out the two prefix bytes: 255 value bytes are present and 256 were
    // announced.
    EXPECT_EQ(short_value.error(), ReadValueFromArrayError::payload_length_invalid(255, 256));
    EXPECT_EQ(short_value.error().message(), "Payload length 255 is smaller than expected 256.");
    EXPECT_EQ(get_value_from_length_value_array(with_rest(256)).value(), filled(256));
    // Bytes after the announced length are ignored, here 300 - 256 = 44, so a value can be read
    // from the front of a longer buffer.
    EXPECT_EQ(get_value_from_length_value_array(with_rest(300)).value(), filled(256));
}

TEST(RegexValidator, UserNames) {
    constexpr std::string_view pattern = "^[a-zA-Z0-9_]+$";
    constexpr std::string_view message =
        "Invalid username value. Allowed characters are: a-z, A-Z, 0-9, _";
    for (const std::string_view good : {"alice", "Bob_01", "_"}) {
        EXPECT_TRUE(regex_validator(pattern, good, message)) << good;
    }
    // Covers the empty string, which the + refuses, characters outside the set, UTF-8 bytes beyond
    // ASCII, and a trailing newline. The last matters because $ in some regex engines also matches
    // just before a final newline.
    for (const std::string_view bad : {"", "a b", "a-b", "J\xC3\xBCrgen", "alice\n"}) {
        auto result = regex_validator(pattern, bad, message);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error(), message);
    }
    // An unclosed group is a faulty pattern, not a bad value. Its error starts with UX000 instead
    // of the caller's message, so the two cases can be told apart.
    EXPECT_TRUE(regex_validator("(", "x", message).error().starts_with("UX000: "));
}

}  // namespace
}  // namespace orvo_marshaling::common
