// String escaping in both directions and the compact writer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qelvo_vennic_json/escape.hpp"
#include "qelvo_vennic_json/serialize.hpp"

namespace {

using namespace qelvo_vennic_json;
using namespace qelvo_vennic_types;

TEST(Escape, EscapesOnlyQuotesBackslashesAndControlBytes) {
    std::string_view plain = "plain / text \xC3\xA9 \x7F";
    auto same = escape::escape_string(plain);
    // Text that needs no escape is handed back as a view of the input; the equal data pointers
    // below prove that nothing was copied.
    EXPECT_FALSE(same.is_owned());
    EXPECT_EQ(same.view().data(), plain.data());

    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {std::string_view("\x08\x09\x0A\x0C\x0D", 5), "\\b\\t\\n\\f\\r"},
        {"\x0B", "\\u000b"},
        {"\x01\x1B", "\\u0001\\u001b"},
        {std::string_view("x\0y", 3), "x\\u0000y"},
        {"\xE2\x82\xAC\"", "\xE2\x82\xAC\\\""},
    };
    for (auto& c : cases) EXPECT_EQ(escape::escape_string(c.in).view(), c.out) << c.out;
}

TEST(Escape, UnescapesAndReportsEachError) {
    auto same = escape::unescape_string("no escapes");
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->is_owned());

    // The first case joins two surrogates: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is F0
    // 9F 98 80 in UTF-8. Hex digits are accepted in both cases.
    struct Ok {
        std::string_view in, out;
    } oks[] = {
        {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
        {"\\u00e9", "\xC3\xA9"},
        {"\\u00E9", "\xC3\xA9"},
        {"a\\\"\\/\\\\\\b\\f\\n\\r\\tz", "a\"/\\\b\f\n\r\tz"},
        {"\\u20ac!", "\xE2\x82\xAC!"},
    };
    for (auto& c : oks) {
        auto r = escape::unescape_string(c.in);
        ASSERT_TRUE(r) << c.in << ": " << r.error().display();
        EXPECT_EQ(r->view(), c.out) << c.in;
    }

    // What follows a high surrogate decides the error: nothing gives the end of the string, six
    // other characters are quoted back, and a well-formed escape outside the low range is an
    // invalid pair. A low surrogate on its own counts as an invalid Unicode escape.
    struct Bad {
        std::string_view in, text;
    } bads[] = {
        {"\\uD83D", "unexpected end of string"},
        {"\\uD83Dxxxxxx", "expected a UTF-16 surrogate pair, but got xxxxxx as the low word"},
        {"\\uD83D\\u0041", "invalid surrogate pair: \\uD83D\\u0041"},
        {"\\uDE00", "invalid JSON Unicode escape: \\u\\uDE00"},
        {"\\u12G4", "invalid JSON Unicode escape: \\u12G4"},
        {"abc\\", "unexpected end of string"},
        {"\\x", "invalid JSON escape: \\x"},
        {"\\u12", "unexpected end of string"},
    };
    for (auto& c : bads) {
        auto r = escape::unescape_string(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().display(), c.text) << c.in;
    }
    auto pair = escape::unescape_string("\\uD83D\\u0041");
    // The error kind keeps both halves as numbers, so callers need not parse the message.
    auto* k = std::get_if<escape::EscapeError::InvalidSurrogatePair>(&pair.error().kind());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->high, 0xD83D);
    EXPECT_EQ(k->low, 0x0041);
    // Raw bytes that are not UTF-8 survive copying but fail the final check.
    EXPECT_EQ(escape::unescape_string("\\n\xFF").error().display(),
              "invalid UTF-8 codepoint in JSON string");
}

TEST(Writer, WritesCompactNestedDocuments) {
    std::string out;
    {
        serialize::JsonObjectWriter obj(out);
        auto map = obj.key("tags").start_object();
        auto list = map.key("k\"1").start_array();
        list.value().string("a\nb");
        list.value().string("c");
        // The list must close before the map, and the map before the next key of obj, because all
        // three append to the same string.
        list.finish();
        map.finish();
        obj.key("name").string("x");
        obj.key("n").number(PosInt{42});
        obj.finish();
    }
    EXPECT_EQ(out, R"({"tags":{"k\"1":["a\nb","c"]},"name":"x","n":42})");

    out.clear();
    serialize::JsonObjectWriter(out).finish();
    EXPECT_EQ(out, "{}");

    out.clear();
    auto arr = serialize::JsonValueWriter(out).start_array();
    arr.value().number(PosInt{1});
    arr.value().number(NegInt{-5});
    // A whole Float keeps its ".0", which sets it apart from the integer 1 written two calls
    // earlier.
    arr.value().number(Float{1.0});
    arr.value().number(Float{0.5});
    arr.value().number(Float{std::nan("")});
    arr.value().number(Float{std::numeric_limits<double>::infinity()});
    arr.value().number(Float{-std::numeric_limits<double>::infinity()});
    arr.finish();
    EXPECT_EQ(out, R"([1,-5,1.0,0.5,"NaN","Infinity","-Infinity"])");
}

}  // namespace
