/*
 * Exercises the byte conversion helpers: error texts, element views, cursor reads, byte order,
 * text fields and flattened records. Several inputs are built so that two rules could apply or a
 * neighbouring byte would betray a wrong offset, which pins the order of checks and the number of
 * bytes consumed. The cursors view their input, so the tests keep the byte vectors in named locals
 * for as long as a cursor reads them.
 */
#include <kestrion_utils/binding_customization.hpp>
#include <kestrion_utils/conversion.hpp>
#include <kestrion_utils/element.hpp>
#include <kestrion_utils/zeroed_on_create.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using kestrion_utils::conversion::ConversionError;
using kestrion_utils::conversion::ReadCursor;
using Kind = ConversionError::Kind;

// Answers true to both classification questions, unlike the plain conversion errors, so a true
// result in the test can only have come through the wrapper. Its message and debug texts differ so
// that a mix-up between the two would show.
class HsmSideError final : public kestrion_core::KestrionInnerError {
  public:
    std::string message() const override { return "inner text"; }
    std::string debug() const override { return "HsmSide"; }
    bool error_cause() const override { return true; }
    bool retryable() const override { return true; }
};

TEST(ConversionErrorTest, MessagesDebugFormsAndClassification) {
    struct Case {
        ConversionError error;
        std::string message;
        std::string debug;
        // One flag serves both error_cause() and retryable(), since in these cases the two agree.
        bool cause_and_retry;
    };
    Case cases[] = {
        {ConversionError::empty_slice(), "Empty slice is not allowed.", "EmptySlice", false},
        {ConversionError::invalid_length_of_slice(24, 25),
         "Invalid length of slice. Expect 24 bytes, but got 25 bytes.",
         "InvalidLengthOfSlice(24, 25)", false},
        {ConversionError::bad_alignment(8), "Bad alignment, expect alignment of 8.",
         "BadAlignment(8)", false},
        {ConversionError::size_of_type_too_large(99),
         "Size of type 99 is larger than isize::MAX: 9223372036854775807", "SizeOfTypeTooLarge(99)",
         false},
        {ConversionError::undersized_slice(), "Slice too short for given variable length type",
         "UndersizedSlice", false},
        {ConversionError::invalid_utf8(), "Bytes are invalid UTF8", "InvalidUTF8", false},
        {ConversionError::invalid_enum_value(7, "UserType"),
         "Invalid numerical value of 7 for enum UserType", "InvalidEnumValue(7, \"UserType\")",
         false},
        {ConversionError::int_conversion_error(), "Invalid integer conversion",
         "IntConversionError", false},
        {ConversionError::invalid_bool(2), "Invalid byte pattern for boolean value: 2",
         "InvalidBool(2)", false},
        {ConversionError::unexpected_value(std::make_unique<HsmSideError>()),
         "Found an unexpected value when converting types: inner text", "UnexpectedValue(HsmSide)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.error_cause(), c.cause_and_retry);
        EXPECT_EQ(c.error.retryable(), c.cause_and_retry);
        // Ties source() to the kind: an inner error must be exposed for UnexpectedValue and be
        // null for the rest.
        EXPECT_EQ(c.error.source() != nullptr, c.error.kind() == Kind::UnexpectedValue);
    }
}

struct alignas(8) Record24 {
    std::uint64_t handle;
    std::uint32_t status;
    std::uint8_t tail[12];
};
// 8 + 4 + 12 bytes fill the record without padding. The slice lengths and error texts below rely
// on this size.
static_assert(sizeof(Record24) == 24);

TEST(ElementTest, ChecksEmptinessThenLengthThenAlignment) {
    // The forced alignment makes the start a valid Record24 address, so the offset chosen by each
    // slice alone decides whether the alignment check passes.
    alignas(8) std::array<std::uint8_t, 32> storage{};
    storage[0] = 0xAB;
    const std::span<const std::uint8_t> bytes(storage);

    auto empty = kestrion_utils::element::get_element_from_byte_slice<Record24>(bytes.first(0));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), Kind::EmptySlice);

    // Starts at an aligned address and is one byte too long, so extra bytes are refused rather
    // than ignored.
    auto longer = kestrion_utils::element::get_element_from_byte_slice<Record24>(bytes.first(25));
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().debug(), "InvalidLengthOfSlice(24, 25)");

    auto shorter = kestrion_utils::element::get_element_from_byte_slice<Record24>(bytes.first(1));
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().debug(), "InvalidLengthOfSlice(24, 1)");

    // The length is right and the start is one byte past an 8-byte boundary, which leaves
    // alignment as the only possible failure.
    auto odd = kestrion_utils::element::get_element_from_byte_slice<Record24>(bytes.subspan(1, 24));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().debug(), "BadAlignment(8)");

    auto view = kestrion_utils::element::get_element_from_byte_slice<Record24>(bytes.first(24));
    ASSERT_TRUE(view);
    // The same address proves that the result is a view of the storage and not a copy.
    EXPECT_EQ(static_cast<const void*>(*view), static_cast<const void*>(storage.data()));

    // Alignment 1 never fails.
    using Bytes3 = std::array<std::uint8_t, 3>;
    EXPECT_TRUE(kestrion_utils::element::get_element_from_byte_slice<Bytes3>(bytes.subspan(1, 3)));
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(ReadCursorTest, ReadsStringFields) {
    // Fills the field completely, showing that a string needs no terminator when it uses the whole
    // width.
    auto field = bytes_of("ABCDEFGHIJKLMNOP");  // 16 non-zero bytes
    ReadCursor full(field);
    EXPECT_EQ(full.read_string<16>().value(), "ABCDEFGHIJKLMNOP");

    // The leading zero ends the text at once, so 'x' and 'y' are ignored. The final 1 is byte 17;
    // reading it as true shows that the whole 16-byte field was consumed, not just the text.
    std::vector<std::uint8_t> padded = {0, 'x', 'y', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ReadCursor cursor(padded);
    EXPECT_EQ(cursor.read_string<16>().value(), "");
    EXPECT_EQ(cursor.read_bool().value(), true);

    // 0xC0 0x80 is an overlong encoding of zero, which UTF-8 forbids. It contains no zero byte, so
    // it does not end the text early and reaches the validity check.
    std::vector<std::uint8_t> bad = {'o', 'k', 0xC0, 0x80, 0, 0, 0, 0, 0};
    ReadCursor invalid(bad);
    auto text = invalid.read_string<4>();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), Kind::InvalidUTF8);
    // The field is taken before its text is checked, so the cursor has moved past all 4 bytes
    // despite the error.
    EXPECT_EQ(invalid.position(), 4u);
}

TEST(ReadCursorTest, ShortReadMovesToTheEndAndLaterReadsFail) {
    auto bytes = bytes_of("short");
    ReadCursor cursor(bytes);
    // Asks for 16 bytes when 5 exist. The cursor must land on 5, leaving nothing for the boolean
    // read that follows.
    auto text = cursor.read_string<16>();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), Kind::UndersizedSlice);
    EXPECT_EQ(cursor.position(), bytes.size());
    auto flag = cursor.read_bool();
    ASSERT_FALSE(flag);
    EXPECT_EQ(flag.error().kind(), Kind::UndersizedSlice);

    ReadCursor beyond(bytes);
    // A position past the end is accepted when set; the next read fails and pulls it back to the
    // real size of 5.
    beyond.set_position(100);
    EXPECT_FALSE(beyond.read_u8());
    EXPECT_EQ(beyond.position(), bytes.size());
}

TEST(ReadCursorTest, ReadsNumbersBytesAndBooleans) {
    // Laid out in reading order: four 4-byte numbers, a 2-byte and an 8-byte number, three raw
    // bytes and three flags, 32 bytes in all. Changing the width of one read shifts those after
    // it.
    const std::vector<std::uint8_t> bytes = {0,    0,    0,    1,    0,    0,    0,    2,
                                             0,    0,    0,    3,    0,    0,    0,    4,
                                             0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                             0x07, 0x08, 0xAA, 0xBB, 0xCC, 0x00, 0x01, 0x02};
    ReadCursor cursor(bytes);
    EXPECT_EQ(cursor.read_u32_array<4>().value(), (std::array<std::uint32_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(cursor.read_u16_be().value(), 0x1234);
    EXPECT_EQ(cursor.read_u64_be().value(), 0x0102030405060708u);
    EXPECT_EQ(cursor.read_bytes<3>().value(), (std::array<std::uint8_t, 3>{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(cursor.read_bool().value(), false);
    EXPECT_EQ(cursor.read_bool().value(), true);
    auto invalid = cursor.read_bool();
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "Invalid byte pattern for boolean value: 2");
    // The rejected flag 2 was the last byte, so a cursor at the end shows that an invalid boolean
    // is still consumed.
    EXPECT_EQ(cursor.position(), bytes.size());

    const std::vector<std::uint8_t> le = {0x78, 0x56, 0x34, 0x12};
    ReadCursor little(le);
    EXPECT_EQ(little.read_le<std::uint32_t>().value(), 0x12345678u);

    // A partial array consumes nothing a later read could use.
    ReadCursor partial(std::span<const std::uint8_t>(bytes).first(6));
    // Two 32-bit numbers need 8 bytes and only 6 are there. The first would fit, yet the read
    // fails as a whole and leaves nothing.
    EXPECT_FALSE(partial.read_u32_array<2>());
    EXPECT_EQ(partial.remaining(), 0u);
}

TEST(ByteOrderTest, StoresAndLoadsEachWidthInBothOrders) {
    using namespace kestrion_utils::conversion;
    std::array<std::uint8_t, 8> be64{};
    // Every byte of the value is different, so a swapped or repeated byte would show up in the
    // stored array.
    store_be<std::uint64_t>(0x0102030405060708u, be64);
    EXPECT_EQ(be64, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(load_be<std::uint64_t>(be64), 0x0102030405060708u);
    std::array<std::uint8_t, 8> le64{};
    store_le<std::uint64_t>(0x0102030405060708u, le64);
    EXPECT_EQ(le64, (std::array<std::uint8_t, 8>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(load_le<std::uint64_t>(le64), 0x0102030405060708u);

    std::array<std::uint8_t, 4> be32{};
    // The bytes here have their top bit set, so sign extension while putting the number together
    // would change the loaded value.
    store_be<std::uint32_t>(0xFFEEDDCCu, be32);
    EXPECT_EQ(be32, (std::array<std::uint8_t, 4>{0xFF, 0xEE, 0xDD, 0xCC}));
    EXPECT_EQ(load_be<std::uint32_t>(be32), 0xFFEEDDCCu);
    std::array<std::uint8_t, 2> le16{};
    store_le<std::uint16_t>(0xABCD, le16);
    EXPECT_EQ(le16, (std::array<std::uint8_t, 2>{0xCD, 0xAB}));
    EXPECT_EQ(load_le<std::uint16_t>(le16), 0xABCD);
}

TEST(TextFieldTest, NullTerminatedUtf8AndTrailingZeros) {
    struct Utf8Case {
        std::vector<std::uint8_t> field;
        bool valid;
        std::string text;
    };
    // The text is compared only for valid rows, so rejected ones leave it empty. The first
    // multi-byte row joins sequences of two, three and four bytes: C3 A9 is U+00E9, E2 82 AC is
    // U+20AC and F0 9D 84 9E is U+1D11E.
    const Utf8Case utf8_cases[] = {
        {{'a', 'b', 0, 'c'}, true, "ab"},
        {{'a', 'b', 'c'}, true, "abc"},
        {{0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9D, 0x84, 0x9E, 0}, true, "\u00e9\u20ac\U0001D11E"},
        {{0xC0, 0x80}, false, ""},              // overlong
        {{0xED, 0xA0, 0x80}, false, ""},        // surrogate
        {{0xF4, 0x90, 0x80, 0x80}, false, ""},  // above U+10FFFF
        {{0xE2, 0x82}, false, ""},              // truncated
        {{0xFF}, false, ""},
        // the edges of each range
        {{0xE0, 0xA0, 0x80}, true, "\u0800"},
        {{0xED, 0x9F, 0xBF}, true, "\ud7ff"},
        {{0xEE, 0x80, 0x80}, true, "\ue000"},
        {{0xF4, 0x8F, 0xBF, 0xBF}, true, "\U0010FFFF"},
        {{0xC1, 0xBF}, false, ""},              // overlong two-byte
        {{0xE0, 0x9F, 0xBF}, false, ""},        // overlong three-byte
        {{0xF0, 0x8F, 0xBF, 0xBF}, false, ""},  // overlong four-byte
        {{0xF5, 0x80, 0x80, 0x80}, false, ""},
        {{0x80}, false, ""},  // a continuation byte first
        {{0xF0, 0x9D, 0x84}, false, ""},
    };
    for (const auto& c : utf8_cases) {
        auto text = kestrion_utils::conversion::string_from_null_terminated_utf8(c.field);
        EXPECT_EQ(text.has_value(), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(*text, c.text);
        } else {
            EXPECT_EQ(text.error().kind(), Kind::InvalidUTF8);
        }
    }

    using kestrion_utils::conversion::slice_from_bytes_remove_trailing_zeros;
    // The zero between 1 and 2 must survive; only the two at the end are dropped.
    const std::vector<std::uint8_t> data = {1, 0, 2, 0, 0};
    auto trimmed = slice_from_bytes_remove_trailing_zeros(data);
    EXPECT_EQ(std::vector<std::uint8_t>(trimmed.begin(), trimmed.end()),
              (std::vector<std::uint8_t>{1, 0, 2}));
    // The returned view points into a temporary vector, which lives until the end of this
    // statement, so the result must not be kept beyond it.
    EXPECT_TRUE(slice_from_bytes_remove_trailing_zeros(std::vector<std::uint8_t>{0, 0}).empty());
    EXPECT_TRUE(slice_from_bytes_remove_trailing_zeros({}).empty());
}

// Three 4-byte fields leave no padding, so the 12 bytes can be compared directly with memcmp.
struct Header12 {
    std::uint32_t a;
    std::uint32_t b;
    std::uint32_t c;
};

TEST(BindingTest, FlattensHeaderThenTrailingBytesAndZeroesRecords) {
    auto header = kestrion_utils::zeroed_on_create::zeroed_on_create<Header12>();
    EXPECT_EQ(header->a | header->b | header->c, 0u);
    header->a = 0x01020304;
    // Ownership of the header is passed on here, so header must not be dereferenced afterwards;
    // the expected record below is built anew.
    kestrion_utils::binding_customization::WrapperForStructWithIncompleteArrayField<Header12>
        wrapper(std::move(header), {9, 8, 7, 6, 5});
    const auto image = std::move(wrapper).to_vec();
    // 12 header bytes plus 5 trailing bytes, with no gap between them.
    ASSERT_EQ(image.size(), 17u);
    Header12 expected{0x01020304, 0, 0};
    // Comparing with a native record keeps the check independent of the machine's byte order.
    EXPECT_EQ(std::memcmp(image.data(), &expected, 12), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + 12, image.end()),
              (std::vector<std::uint8_t>{9, 8, 7, 6, 5}));

    // 513 is 0x0201, so both bytes of the 16-bit cell must be stored for the check to hold.
    kestrion_utils::zeroed_on_create::ZeroedOnCreateWrapper<std::uint16_t> scalar(513);
    EXPECT_EQ(*scalar.get(), 513);
}

}  // namespace
