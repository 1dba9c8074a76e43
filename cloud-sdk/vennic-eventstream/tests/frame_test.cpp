/*
 * Checks the encoder against byte sequences written out by hand, reading length and checksum
 * fields back out of finished frames. It covers the smallest frame, the layout of several header
 * types, and the values on both sides of the size limits.
 */
#include <gtest/gtest.h>

#include "qelvo_vennic_eventstream/frame.hpp"

namespace {

using namespace qelvo_vennic_eventstream;

// Reads four bytes as a big-endian number; `at + 4` must not exceed the size of the string. The
// unsigned cast stops bytes from 0x80 up from being sign-extended into the higher bits.
std::uint32_t be32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

TEST(EventStream, EmptyMessageIsSixteenBytesWithBothChecksums) {
    std::string out;
    ASSERT_TRUE(write_message_to(Message(), out).has_value());
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ(be32(out, 0), 16u);
    EXPECT_EQ(be32(out, 4), 0u);
    EXPECT_EQ(be32(out, 8), crc32(out.substr(0, 8)));
    // The second checksum also covers the first one, hence 12 bytes rather than 8.
    EXPECT_EQ(be32(out, 12), crc32(out.substr(0, 12)));
    // The standard check value of CRC-32.
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
}

TEST(EventStream, HeaderEncodings) {
    std::string out;
    Message m(Bytes("payload"));
    m.add_header({":date", *DateTime::from_str("2019-12-16T23:48:18Z",
                                               qelvo_vennic_types::DateTimeFormat::Rfc3339Utc)})
        .add_header({"t", true})
        .add_header({"f", false})
        .add_header({"s", std::string("hi")});
    std::string headers;
    ASSERT_TRUE(write_headers_to(m.headers(), headers).has_value());
    // The lengths are given explicitly because the data contains zero bytes, at which a plain C
    // string would end.
    std::string date =
        std::string("\x05:date\x08", 7) + std::string("\x00\x00\x01\x6F\x11\x1C\xCD\xD0", 8);
    EXPECT_EQ(headers.substr(0, 15), date);  // 1,576,540,098,000 ms
    EXPECT_EQ(headers.substr(15, 3), std::string("\x01t\x00", 3));
    // The literal is split because `f` is a hex digit and would otherwise be read as part of the
    // `\x01` escape.
    EXPECT_EQ(headers.substr(18, 3), std::string("\x01"
                                                 "f\x01",
                                                 3));
    EXPECT_EQ(headers.substr(21), std::string("\x01s\x07\x00\x02hi", 7));
    ASSERT_TRUE(write_message_to(m, out).has_value());
    // The headers take 15 + 3 + 3 + 7 = 28 bytes, so with the 7-byte payload and 16 bytes of
    // framing the frame is 51 long.
    EXPECT_EQ(be32(out, 0), out.size());
    EXPECT_EQ(be32(out, 4), headers.size());
}

TEST(EventStream, LengthLimits) {
    std::string buf;
    EXPECT_TRUE(write_headers_to({{std::string(255, 'n'), true}}, buf).has_value());
    auto long_name = write_headers_to({{std::string(256, 'n'), true}}, buf);
    ASSERT_FALSE(long_name.has_value());
    EXPECT_EQ(long_name.error().kind(), Error::Kind::InvalidHeaderNameLength);
    EXPECT_TRUE(write_headers_to({{"v", std::string(65535, 'x')}}, buf).has_value());
    EXPECT_EQ(write_headers_to({{"v", std::string(65536, 'x')}}, buf).error().kind(),
              Error::Kind::HeaderValueTooLong);
    // This time is so far out that its millisecond count overflows 64 bits.
    auto far =
        write_headers_to({{"d", DateTime(std::numeric_limits<std::int64_t>::max(), 0)}}, buf);
    EXPECT_EQ(far.error().kind(), Error::Kind::TimestampValueTooLarge);
}

}  // namespace
