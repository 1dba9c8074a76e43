// The pull tokenizer: token streams with their offsets, error texts and offsets, the token
// checks and skipping.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "qelvo_vennic_json/deserialize.hpp"

namespace {

using namespace qelvo_vennic_json::deserialize;
using qelvo_vennic_types::Float;
using qelvo_vennic_types::NegInt;
using qelvo_vennic_types::PosInt;
using K = Token::Kind;

// Renders a token as short text with its start offset after "@". The letters u, i and f tell which
// number type was chosen, so "u1" and "f1" are different results. Strings and keys are shown still
// escaped, which lets the cases check that the tokenizer leaves escapes undecoded.
std::string show(const Token& t) {
    std::string s;
    switch (t.kind) {
        case K::StartArray:
            s = "[";
            break;
        case K::EndArray:
            s = "]";
            break;
        case K::StartObject:
            s = "{";
            break;
        case K::EndObject:
            s = "}";
            break;
        case K::ObjectKey:
            s = "key:" + std::string(t.text.as_escaped_str());
            break;
        case K::ValueString:
            s = "str:" + std::string(t.text.as_escaped_str());
            break;
        case K::ValueNull:
            s = "null";
            break;
        case K::ValueBool:
            s = t.boolean ? "true" : "false";
            break;
        case K::ValueNumber:
            if (auto* p = std::get_if<PosInt>(&t.number))
                s = "u" + std::to_string(p->value);
            else if (auto* n = std::get_if<NegInt>(&t.number))
                s = "i" + std::to_string(n->value);
            else {
                // Seventeen significant digits tell any two doubles apart, and the longest such
                // text, about 24 characters, fits the buffer with room to spare.
                char buf[64];
                std::snprintf(buf, sizeof buf, "f%.17g", std::get<Float>(t.number).value);
                s = buf;
            }
            break;
    }
    return s + "@" + std::to_string(t.offset);
}

// Every token of the input, then the error text if one came; the call after the end (or the
// error) must give nothing.
std::vector<std::string> tokens(std::string_view input) {
    std::vector<std::string> out;
    auto it = json_token_iter(input);
    for (;;) {
        // The result has two layers: an empty optional means the end of the tokens, and a filled
        // one holds either a token or an error. Hence the double dereference further down.
        auto t = it.next();
        if (!t) break;
        if (!*t) {
            out.push_back("ERR " + t->error().display());
            EXPECT_FALSE(it.next().has_value()) << input;
            break;
        }
        out.push_back(show(**t));
    }
    EXPECT_FALSE(it.next().has_value()) << input;
    return out;
}

using V = std::vector<std::string>;

// Offsets follow the kind of error. An unexpected character is reported where it stands, so
// "truex" fails at 4. A bad number or misspelt literal is reported at its start, so " 1e400" fails
// at 1 and "trUe" at 0. Input that ends inside a token is reported at its length, so "tru" fails
// at 3.
TEST(Tokenizer, TokensAndErrorsWithOffsets) {
    const std::string value_list =
        "Expected one of '{', '[', '\"', 'null', 'true', 'false', <number>";
    // What may follow a number or a literal directly. The list is the same outside any container,
    // so "truex" names the closing brackets too.
    const std::string follower_list = "Expected one of <whitespace>, '}', ']', ','";
    // An open container is no error when the input stops right after a token, as in "[1", but
    // whitespace after that token makes the tokenizer look for more and report the end, as in "[1
    // ". Several top-level values may follow each other, as in "1 2". Strings are checked for
    // control bytes and UTF-8 but not for valid escapes, so "a\x" passes here and fails only when
    // it is unescaped.
    struct Case {
        // The number cases mark the limits of each type. 18446744073709551615 is the largest
        // unsigned 64-bit value and one more is refused, not turned into a float.
        // -9223372036854775808 is the smallest signed one; one less becomes a float, while
        // -18446744073709551616 is refused. "-0" stays a negative integer, and "1." and "007" are
        // accepted.
        std::string input;
        V want;
    } cases[] = {
        {"", {}},
        {" \t\r\n", {}},
        {R"( {"a": [1, -2, 3.5, true, false, null, "s\"x"], "b" : {}} )",
         {"{@1", "key:a@2", "[@7", "u1@8", "i-2@11", "f3.5@15", "true@20", "false@26", "null@33",
          "str:s\\\"x@39", "]@45", "key:b@48", "{@54", "}@55", "}@56"}},
        {"[", {"[@0"}},
        {"[1", {"[@0", "u1@1"}},
        {"[1 ", {"[@0", "u1@1", "ERR Error at offset 3: unexpected end of stream"}},
        {"1 2", {"u1@0", "u2@2"}},
        {"truex", {"ERR Error at offset 4: unexpected token 'x'. " + follower_list}},
        {"true}", {"true@0", "ERR Error at offset 4: unexpected token '}'. " + value_list}},
        {"[1,]", {"[@0", "u1@1", "ERR Error at offset 3: unexpected token ']'. " + value_list}},
        {R"({"a":1,})",
         {"{@0", "key:a@1", "u1@5",
          "ERR Error at offset 7: unexpected token '}'. Expected one of '\"'"}},
        {R"({"a" 1})",
         {"{@0", "key:a@1", "ERR Error at offset 5: unexpected token '1'. Expected one of ':'"}},
        {"[1 2]",
         {"[@0", "u1@1", "ERR Error at offset 3: unexpected token '2'. Expected one of ']', ','"}},
        {R"({"a":1 2})",
         {"{@0", "key:a@1", "u1@5",
          "ERR Error at offset 7: unexpected token '2'. Expected one of '}', ','"}},
        {"x", {"ERR Error at offset 0: unexpected token 'x'. " + value_list}},
        {"tru", {"ERR Error at offset 3: unexpected end of stream"}},
        {"trUe", {"ERR Error at offset 0: expected literal: true"}},
        {"-", {"ERR Error at offset 0: invalid number"}},
        {"--1", {"ERR Error at offset 0: invalid number"}},
        {"1-2", {"ERR Error at offset 1: unexpected token '-'. " + follower_list}},
        {"1.", {"f1@0"}},
        {"007", {"u7@0"}},
        {"-0", {"i0@0"}},
        {"1e5", {"f100000@0"}},
        {"-1.5E+2", {"f-150@0"}},
        {"1.2.3", {"ERR Error at offset 0: invalid number"}},
        {"1e5.5", {"ERR Error at offset 0: invalid number"}},
        {"1e", {"ERR Error at offset 0: invalid number"}},
        {" 1e400", {"ERR Error at offset 1: invalid number"}},
        {"18446744073709551615", {"u18446744073709551615@0"}},
        {"18446744073709551616", {"ERR Error at offset 0: invalid number"}},
        {"-9223372036854775808", {"i-9223372036854775808@0"}},
        {"-9223372036854775809", {"f-9.2233720368547758e+18@0"}},
        {"-18446744073709551616", {"ERR Error at offset 0: invalid number"}},
        {"\"a\x1F\"",
         {"ERR Error at offset 2: encountered unescaped control character in string: 0x1F"}},
        {"\"\x05\"",
         {"ERR Error at offset 1: encountered unescaped control character in string: 0x5"}},
        {R"("a\"b")", {"str:a\\\"b@0"}},
        {R"("a\x")", {"str:a\\x@0"}},
        {"\"ab", {"ERR Error at offset 3: unexpected end of stream"}},
        {"\"a\xFF\"", {"ERR Error at offset 3: invalid UTF-8 codepoint in JSON stream"}},
        {"{", {"{@0"}},
        {"{ ", {"{@0", "ERR Error at offset 2: unexpected end of stream"}},
        {"{1", {"{@0", "ERR Error at offset 1: unexpected token '1'. Expected one of '\"'"}},
    };
    // Whole lists are compared, so a missing or an extra token fails the case as well as a wrong
    // one.
    for (auto& c : cases) EXPECT_EQ(tokens(c.input), c.want) << "input: " << c.input;
}

TEST(Tokenizer, NumberOrNullCheck) {
    // Returns only the first token, after its tokenizer is gone. The inputs are literals, so text
    // that the token refers to stays valid.
    auto first = [](std::string_view in) { return json_token_iter(in).next(); };
    // The outer layer tells success from error and the inner one a number from null, so a null is
    // a success that holds nothing.
    EXPECT_EQ(*expect_number_or_null(first("null")), std::nullopt);
    EXPECT_EQ(**expect_number_or_null(first("7")), qelvo_vennic_types::Number(PosInt{7}));
    // NaN is unequal even to itself, so it needs isnan where the infinities can be compared
    // directly.
    EXPECT_TRUE(std::isnan(std::get<Float>(**expect_number_or_null(first("\"NaN\""))).value));
    EXPECT_EQ(std::get<Float>(**expect_number_or_null(first("\"-Infinity\""))).value, -INFINITY);
    EXPECT_EQ(std::get<Float>(**expect_number_or_null(first("\"Infinity\""))).value, INFINITY);

    // A string with the wrong content is reported with the offset of its token, while a token of
    // the wrong kind and a missing token share one message without an offset. An error from the
    // tokenizer itself, as for "tru", comes through unchanged.
    struct Bad {
        std::string_view in, text;
    } bads[] = {
        {" \"1.5\"",
         "Error at offset 1: failed to parse JSON: only `Infinity`, `-Infinity`, `NaN` can "
         "represent a float as a string but found `1.5`"},
        {"\"\\q\"",
         "Error at offset 0: failed to parse JSON: expected a valid string, escape was "
         "invalid"},
        {"true", "failed to parse JSON: expected ValueString, ValueNumber, or ValueNull"},
        {"", "failed to parse JSON: expected ValueString, ValueNumber, or ValueNull"},
        {"tru", "Error at offset 3: unexpected end of stream"},
    };
    for (auto& b : bads) {
        auto r = expect_number_or_null(first(b.in));
        ASSERT_FALSE(r) << b.in;
        EXPECT_EQ(r.error().display(), b.text);
    }
    // The message says only that the escape was invalid; the exact escape is kept in the source
    // error.
    auto esc = expect_number_or_null(first("\"\\q\""));
    ASSERT_NE(esc.error().source(), nullptr);
    EXPECT_EQ(esc.error().source()->display(), "invalid JSON escape: \\q");
}

TEST(Tokenizer, OtherChecks) {
    auto first = [](std::string_view in) { return json_token_iter(in).next(); };
    EXPECT_TRUE(expect_start_object(first(" {}")));
    // Unlike the number check, this one gives an offset for a token of the wrong kind. With no
    // token at all, as in the next check, there is no offset to give.
    EXPECT_EQ(expect_start_object(first(" []")).error().display(),
              "Error at offset 1: failed to parse JSON: expected StartObject");
    EXPECT_EQ(expect_start_object(first("")).error().display(),
              "failed to parse JSON: expected StartObject");
    EXPECT_EQ(expect_string_or_null(first("1")).error().display(),
              "failed to parse JSON: expected ValueString or ValueNull");
    EXPECT_EQ(**expect_bool_or_null(first("false")), false);
    EXPECT_EQ(expect_bool_or_null(first("\"x\"")).error().display(),
              "failed to parse JSON: expected ValueBool or ValueNull");

    using qelvo_vennic_types::DateTimeFormat;
    // Fractions of a second must survive, so 1.5 is compared with a time made from the same
    // double.
    auto epoch = expect_timestamp_or_null(first("1.5"), DateTimeFormat::EpochSeconds);
    ASSERT_TRUE(epoch && *epoch);
    EXPECT_EQ(**epoch, qelvo_vennic_types::DateTime::from_secs_f64(1.5));
    // "NaN" and "-Infinity" are valid for the number check, so it is the conversion to a time that
    // refuses them. The second message leaves out the sign.
    EXPECT_EQ(
        expect_timestamp_or_null(first("\"NaN\""), DateTimeFormat::EpochSeconds).error().display(),
        "failed to parse JSON: NaN is not a valid epoch");
    EXPECT_EQ(expect_timestamp_or_null(first("\"-Infinity\""), DateTimeFormat::EpochSeconds)
                  .error()
                  .display(),
              "failed to parse JSON: infinity is not a valid epoch");
    auto text =
        expect_timestamp_or_null(first("\"2026-12-18T01:02:03Z\""), DateTimeFormat::Rfc3339Utc);
    ASSERT_TRUE(text && *text);
    // From 1970 to 2026-12-18 there are 20805 days: 20805 * 86400 + 3723 = 1797555723, where 3723
    // is 01:02:03 in seconds.
    EXPECT_EQ(**text, qelvo_vennic_types::DateTime::from_secs(1797555723));
    // The escape goes to the date parser undecoded, which refuses it.
    auto escaped = expect_timestamp_or_null(first(R"("2026-12-18T01:02:03\u005A")"),
                                            DateTimeFormat::Rfc3339Utc);
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().display(), "failed to parse JSON: failed to parse timestamp");
    // The date parser's own error stays reachable as the source behind the general message.
    EXPECT_NE(escaped.error().source(), nullptr);
    EXPECT_EQ(*expect_timestamp_or_null(first("null"), DateTimeFormat::HttpDate), std::nullopt);
}

TEST(Tokenizer, SkippingValues) {
    {
        TokenStream s(R"({"skip": {"a": [1, {"b": 2}], "c": 3}, "next": 4})");
        ASSERT_TRUE(expect_start_object(s.next()));
        ASSERT_TRUE(skip_value(s));  // passes the key "skip" and its whole value
        auto t = s.next();
        ASSERT_TRUE(t && *t);
        // Offset 39 is the quote that opens "next". Landing there shows that the skip passed the
        // inner closing brackets and stopped at the one that matches the value.
        EXPECT_EQ(show(**t), "key:next@39");
    }
    {
        TokenStream s("[[1, 2], 3]");
        // Consumes the outer bracket, so the skip below starts at the inner array and must stop
        // before the 3.
        ASSERT_TRUE(s.next());
        ASSERT_TRUE(skip_value(s));
        // Peeking is enough to see where the skip ended and leaves the token in the stream.
        EXPECT_EQ(show(**s.peek()), "u3@9");
    }
    {
        TokenStream s(R"({"a": [1, 2)");
        ASSERT_TRUE(s.next());
        // The input stops right after a token, where the tokenizer reports no error, so the skip
        // itself must notice that the value was never closed.
        EXPECT_EQ(skip_value(s).error().display(), "failed to parse JSON: expected value");
    }
    {
        // Deep nesting is skipped without recursion.
        std::string deep(200000, '[');
        // The brackets balance, 200000 of each, so one skip must use up the whole input; the empty
        // result of next confirms it.
        deep += std::string(200000, ']');
        TokenStream s(deep);
        EXPECT_TRUE(skip_value(s));
        EXPECT_FALSE(s.next().has_value());
    }
}

}  // namespace
