/*
 * Splits JSON text into tokens one at a time and turns single tokens into typed values.
 * JsonTokenIterator holds a position in the input and a stack of grammar states, one entry per
 * open container; each step reads the top state, checks the next byte against it, then updates the
 * stack and the position together. String tokens keep their escapes, so decoding is a separate
 * step that can fail later. TokenStream adds one token of lookahead, and the expect functions take
 * tokens by value and hand a tokenizer error on before judging the token's kind.
 */
#include "qelvo_vennic_json/deserialize.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "qelvo_vennic_types/primitive.hpp"

namespace qelvo_vennic_json::deserialize {

using qelvo_vennic_types::quote;

namespace {

// unexpected() supplies a single input byte as the code point, so a stray byte 0xC3 is shown as
// U+00C3 and not as the multi-byte character it may have started.
std::string char_text(char32_t ch) {
    std::string s;
    escape::push_utf8(s, ch);
    return s;
}

// Accepts just the four whitespace bytes of JSON. std::isspace would also let vertical tab and
// form feed through.
bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// These texts go into error messages only; the real tests are in read_value and check_follower, so
// a change there needs a matching change here.
constexpr std::string_view kExpectValue = "'{', '[', '\"', 'null', 'true', 'false', <number>";
constexpr std::string_view kExpectFollower = "<whitespace>, '}', ']', ','";

}  // namespace

// The offset prefix appears only when an offset was set. The nested error of Custom or
// UnescapeFailed is left out of this text; debug() and source() give access to it.
std::string DeserializeError::display() const {
    std::string out;
    if (offset_) out = fmt::format("Error at offset {}: ", *offset_);
    struct V {
        std::string operator()(const Custom& k) const {
            return "failed to parse JSON: " + k.message;
        }
        std::string operator()(const ExpectedLiteral& k) const {
            return "expected literal: " + k.literal;
        }
        std::string operator()(const InvalidEscape& k) const {
            return "invalid JSON escape: \\" + char_text(k.ch);
        }
        std::string operator()(const InvalidNumber&) const { return "invalid number"; }
        std::string operator()(const InvalidUtf8&) const {
            return "invalid UTF-8 codepoint in JSON stream";
        }
        std::string operator()(const UnescapeFailed&) const {
            return "failed to unescape JSON string";
        }
        std::string operator()(const UnexpectedControlCharacter& k) const {
            return fmt::format("encountered unescaped control character in string: 0x{:X}", k.byte);
        }
        std::string operator()(const UnexpectedEos&) const { return "unexpected end of stream"; }
        std::string operator()(const UnexpectedToken& k) const {
            return "unexpected token '" + char_text(k.ch) + "'. Expected one of " +
                   std::string(k.expected);
        }
    };
    return out + std::visit(V{}, kind_);
}

// Unlike display(), this includes nested errors by calling their own debug(). A Custom error
// without a source prints None, which keeps the null pointer from being followed.
std::string DeserializeError::debug() const {
    struct V {
        std::string operator()(const Custom& k) const {
            return "Custom { message: " + quote(k.message) +
                   ", source: " + (k.source ? "Some(" + k.source->debug() + ")" : "None") + " }";
        }
        std::string operator()(const ExpectedLiteral& k) const {
            return "ExpectedLiteral(" + quote(k.literal) + ")";
        }
        std::string operator()(const InvalidEscape& k) const {
            return "InvalidEscape('" + char_text(k.ch) + "')";
        }
        std::string operator()(const InvalidNumber&) const { return "InvalidNumber"; }
        std::string operator()(const InvalidUtf8&) const { return "InvalidUtf8"; }
        std::string operator()(const UnescapeFailed& k) const {
            return "UnescapeFailed(" + k.error.debug() + ")";
        }
        std::string operator()(const UnexpectedControlCharacter& k) const {
            return fmt::format("UnexpectedControlCharacter({})", k.byte);
        }
        std::string operator()(const UnexpectedEos&) const { return "UnexpectedEos"; }
        std::string operator()(const UnexpectedToken& k) const {
            return "UnexpectedToken('" + char_text(k.ch) + "', " + quote(k.expected) + ")";
        }
    };
    return "DeserializeError { kind: " + std::visit(V{}, kind_) +
           ", offset: " + (offset_ ? fmt::format("Some({})", *offset_) : std::string("None")) +
           " }";
}

// The returned pointer is borrowed from kind_, so it must not be deleted or used after this error
// is gone. Kinds without a nested error, and Custom with no source set, give null.
const qelvo_vennic_types::DynError* DeserializeError::source() const {
    if (auto* c = std::get_if<Custom>(&kind_)) return c->source.get();
    if (auto* u = std::get_if<UnescapeFailed>(&kind_)) return &u->error;
    return nullptr;
}

void JsonTokenIterator::skip_whitespace() {
    while (index_ < input_.size() && is_ws(input_[index_])) ++index_;
}

// Reads the byte at index_, so callers must first rule out the end of input. The cast to unsigned
// char stops bytes from 0x80 up from being sign-extended into a huge code point.
DeserializeError JsonTokenIterator::unexpected(std::string_view expected) const {
    return error_at(
        DeserializeError::UnexpectedToken{static_cast<unsigned char>(input_[index_]), expected},
        index_);
}

// The result has three outcomes: nullopt for no more tokens, an error, or a token. Whitespace is
// consumed here, so step() starts on a significant byte or at the end.
TokenResult JsonTokenIterator::next() {
    // Since a failure moves index_ to the end, this check makes calls after an error answer
    // nullopt instead of reporting it again.
    if (index_ == input_.size()) return std::nullopt;
    skip_whitespace();
    auto r = step();
    // An error spends the stream: nothing can be resumed after it.
    if (r && !*r) index_ = input_.size();
    return r;
}

// Picks the action from the top of the state stack. A container's state is moved on before its
// child value is read, so when the child's own entry is popped the parent already expects a comma
// or its closing bracket.
TokenResult JsonTokenIterator::step() {
    // At the end of input c is a placeholder and input_ is not indexed; the cases test at_end
    // before they look at c.
    bool at_end = index_ == input_.size();
    char c = at_end ? '\0' : input_[index_];
    // Records the offset of the closing bracket before stepping over it, then pops the container's
    // state to uncover its parent's.
    auto end_of = [&](Token::Kind k) {
        Token t{k, index_};
        ++index_;
        state_stack_.pop_back();
        return TokenResult(std::move(t));
    };
    switch (state_stack_.back()) {
        // A top-level value leaves this state in place, so values may follow one another: "1 2"
        // gives two number tokens and then nullopt.
        case TopLevel:
            if (at_end) return std::nullopt;
            return read_value();
        case ArrayStart:
            if (at_end) return std::unexpected(eos());
            if (c == ']') return end_of(Token::Kind::EndArray);
            // Must come before read_value(), which may push a state for a nested container; set
            // afterwards, it would overwrite the child's entry instead of this one.
            state_stack_.back() = ArrayAfterValue;
            return read_value();
        case ArrayAfterValue:
            if (at_end) return std::unexpected(eos());
            if (c == ',') {
                ++index_;
                // A value has to follow the comma, so "[1,]" fails in read_value() on the bracket.
                return read_value();
            }
            if (c == ']') return end_of(Token::Kind::EndArray);
            return std::unexpected(unexpected("']', ','"));
        case ObjectStart:
            if (at_end) return std::unexpected(eos());
            if (c == '}') return end_of(Token::Kind::EndObject);
            return object_key();
        case ObjectAfterValue:
            if (at_end) return std::unexpected(eos());
            if (c == ',') {
                ++index_;
                // object_key() does not skip whitespace itself, unlike read_value(), so the space
                // after a comma has to go here.
                skip_whitespace();
                return object_key();
            }
            if (c == '}') return end_of(Token::Kind::EndObject);
            return std::unexpected(unexpected("'}', ','"));
        case ObjectAfterKey:
            if (at_end) return std::unexpected(eos());
            if (c == ':') {
                ++index_;
                // The state moves on before the value is read, for the same reason as in
                // ArrayStart.
                state_stack_.back() = ObjectAfterValue;
                return read_value();
            }
            return std::unexpected(unexpected("':'"));
    }
    return std::nullopt;
}

// Reads a scalar whole, but only the opening bracket of a container, whose contents come from
// later steps. The token starts out as null, and each branch changes it as needed. Callers have
// already decided that a value is required, so the end of input is an error here.
JsonTokenIterator::Result JsonTokenIterator::read_value() {
    skip_whitespace();
    if (index_ == input_.size()) return std::unexpected(eos());
    Offset offset = index_;
    char c = input_[index_];
    Token t{Token::Kind::ValueNull, offset};
    switch (c) {
        case '{':
            ++index_;
            // The pushed entry stays until the matching bracket pops it, so the stack depth
            // follows the nesting of the input.
            state_stack_.push_back(ObjectStart);
            t.kind = Token::Kind::StartObject;
            return t;
        case '[':
            ++index_;
            state_stack_.push_back(ArrayStart);
            t.kind = Token::Kind::StartArray;
            return t;
        case '"': {
            auto s = read_string();
            if (!s) return std::unexpected(std::move(s.error()));
            t.kind = Token::Kind::ValueString;
            t.text = *s;
            return t;
        }
        case 'n':
        case 't':
        case 'f': {
            std::string_view lit = c == 'n' ? "null" : c == 't' ? "true" : "false";
            // The first byte alone selects the literal; expect_literal() compares the rest and
            // moves past it.
            if (auto r = expect_literal(lit); !r) return std::unexpected(std::move(r.error()));
            if (c != 'n') {
                t.kind = Token::Kind::ValueBool;
                t.boolean = c == 't';
            }
            break;
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                auto n = read_number();
                if (!n) return std::unexpected(std::move(n.error()));
                t.kind = Token::Kind::ValueNumber;
                t.number = *n;
                break;
            }
            return std::unexpected(unexpected(kExpectValue));
    }
    // Only literals and numbers get here, as strings and brackets mark their own end. Without it
    // "truex" would yield true and leave the x to the next step; instead the error points at the
    // x.
    if (auto r = check_follower(); !r) return std::unexpected(std::move(r.error()));
    return t;
}

std::expected<void, DeserializeError> JsonTokenIterator::check_follower() {
    if (index_ == input_.size()) return {};
    char c = input_[index_];
    if (is_ws(c) || c == ',' || c == '}' || c == ']') return {};
    return std::unexpected(unexpected(kExpectFollower));
}

// Expects index_ to be on the opening quote, with whitespace already skipped. The next state
// accepts only a colon.
JsonTokenIterator::Result JsonTokenIterator::object_key() {
    if (index_ == input_.size()) return std::unexpected(eos());
    if (input_[index_] != '"') return std::unexpected(unexpected("'\"'"));
    Offset offset = index_;
    state_stack_.back() = ObjectAfterKey;
    auto s = read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    Token t{Token::Kind::ObjectKey, offset};
    t.text = *s;
    return t;
}

// The length test comes first, so "tru" at the end of input reports an unexpected end, while
// "trux" reports the expected literal at the offset where the word began. index_ advances only on
// a match.
std::expected<void, DeserializeError> JsonTokenIterator::expect_literal(std::string_view literal) {
    if (index_ + literal.size() > input_.size()) return std::unexpected(eos());
    if (input_.substr(index_, literal.size()) != literal)
        return std::unexpected(
            error_at(DeserializeError::ExpectedLiteral{std::string(literal)}, index_));
    index_ += literal.size();
    return {};
}

// Starts on the opening quote and returns the content between the quotes with its escapes
// untouched. Nothing here checks that an escape is well formed; that happens when the text is
// unescaped.
std::expected<EscapedStr, DeserializeError> JsonTokenIterator::read_string() {
    ++index_;
    std::size_t start = index_;
    for (;;) {
        if (index_ == input_.size()) return std::unexpected(eos());
        unsigned char c = static_cast<unsigned char>(input_[index_]);
        if (c == '\\') {
            // Steps over the backslash and the byte behind it, so an escaped quote does not close
            // the string and the second of two backslashes does not start another escape. The
            // bound check covers a backslash that is the last byte.
            ++index_;
            if (index_ < input_.size()) ++index_;
        } else if (c == '"') {
            auto content = input_.substr(start, index_ - start);
            // UTF-8 is checked once over the whole content, so the error carries the offset of the
            // closing quote, not that of the bad byte.
            if (!escape::is_utf8(content))
                return std::unexpected(error_at(DeserializeError::InvalidUtf8{}, index_));
            ++index_;
            return EscapedStr(content);
        } else if (c < 0x20) {
            return std::unexpected(
                error_at(DeserializeError::UnexpectedControlCharacter{c}, index_));
        } else {
            ++index_;
        }
    }
}

// Scans loosely for characters that can belong to a number, then lets from_chars judge the text.
// Whole numbers become PosInt or NegInt, and a dot or exponent makes a Float. InvalidNumber errors
// carry the offset of the first character.
std::expected<Number, DeserializeError> JsonTokenIterator::read_number() {
    using namespace qelvo_vennic_types;
    std::size_t start = index_;
    bool negative = false, floating = false;
    if (input_[index_] == '-') {
        negative = true;
        ++index_;
    }
    while (index_ < input_.size()) {
        char c = input_[index_];
        if (c >= '0' && c <= '9') {
            ++index_;
        } else if (c == '.') {
            floating = true;
            ++index_;
        } else if (c == 'e' || c == 'E') {
            floating = true;
            ++index_;
            if (index_ < input_.size() && (input_[index_] == '+' || input_[index_] == '-'))
                ++index_;
        } else {
            break;
        }
    }
    std::string_view text = input_.substr(start, index_ - start);
    auto invalid = [&] {
        return std::unexpected(error_at(DeserializeError::InvalidNumber{}, start));
    };
    if (floating) {
        double v = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // Text that was not consumed in full is refused: for "1.2.3" from_chars stops after "1.2".
        // This runs before the range test, because an out-of-range number still has its full text
        // matched.
        if (ptr != text.data() + text.size() || ec == std::errc::invalid_argument) return invalid();
        if (ec == std::errc::result_out_of_range) {
            // Overflow becomes infinity (refused below), underflow rounds towards zero.
            std::string copy(text);
            // from_chars leaves v unchanged when out of range, so strtod supplies the limit value:
            // "1e400" gives infinity and "1e-400" a result at or near zero. The copy provides the
            // terminating null that strtod needs and a string_view lacks.
            v = std::strtod(copy.c_str(), nullptr);
        }
        if (!std::isfinite(v)) return invalid();
        return Float{v};
    }
    std::string_view digits = negative ? text.substr(1) : text;
    // Catches a lone minus sign.
    if (digits.empty()) return invalid();
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // An integer above the 64-bit unsigned maximum is an error and is not turned into a Float.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return invalid();
    if (!negative) return PosInt{v};
    // Negates in unsigned arithmetic, where wrapping is well defined. For 5 the result is -5, and
    // for 2^63 it is the smallest int64. For 2^63 + 1 it wraps to a positive 2^63 - 1, which shows
    // that the value does not fit, so a Float is returned.
    auto negated = static_cast<std::int64_t>(std::uint64_t{0} - v);
    if (negated > 0) return Float{-static_cast<double>(v)};
    return NegInt{negated};
}

TokenResult TokenStream::next() {
    if (peeked_) {
        TokenResult t = std::move(*peeked_);
        // Moving out of the optional leaves it engaged, so without the reset the next call would
        // return a moved-from token.
        peeked_.reset();
        return t;
    }
    return it_.next();
}

// Fetches at most one token ahead and keeps it until next() takes it, so repeated peeks see the
// same one. End of input is cached too, as an engaged peeked_ holding nullopt. The reference must
// not be used after next().
const TokenResult& TokenStream::peek() {
    if (!peeked_) peeked_.emplace(it_.next());
    return *peeked_;
}

// No token and a wrong token give the same message, but only the latter has an offset to attach.
std::expected<void, DeserializeError> expect_start_object(TokenResult token) {
    if (!token) return std::unexpected(DeserializeError::custom("expected StartObject"));
    if (!*token) return std::unexpected(std::move(token->error()));
    if ((*token)->kind == Token::Kind::StartObject) return {};
    return std::unexpected(
        DeserializeError::custom("expected StartObject").with_offset((*token)->offset));
}

// A JSON null succeeds with an empty optional, while a missing token is an error. The text comes
// back still escaped, so the caller has to decode it.
std::expected<std::optional<EscapedStr>, DeserializeError> expect_string_or_null(
    TokenResult token) {
    if (token && !*token) return std::unexpected(std::move(token->error()));
    if (token && (*token)->kind == Token::Kind::ValueNull) return std::nullopt;
    if (token && (*token)->kind == Token::Kind::ValueString) return (*token)->text;
    return std::unexpected(DeserializeError::custom("expected ValueString or ValueNull"));
}

std::expected<std::optional<bool>, DeserializeError> expect_bool_or_null(TokenResult token) {
    if (token && !*token) return std::unexpected(std::move(token->error()));
    if (token && (*token)->kind == Token::Kind::ValueNull) return std::nullopt;
    if (token && (*token)->kind == Token::Kind::ValueBool) return (*token)->boolean;
    return std::unexpected(DeserializeError::custom("expected ValueBool or ValueNull"));
}

// Besides number tokens, this accepts strings that parse to a non-finite value, since JSON numbers
// cannot express those. A quoted "1.5" is refused because its value is finite.
std::expected<std::optional<Number>, DeserializeError> expect_number_or_null(TokenResult token) {
    if (token && !*token) return std::unexpected(std::move(token->error()));
    if (token) {
        const Token& t = **token;
        if (t.kind == Token::Kind::ValueNull) return std::nullopt;
        if (t.kind == Token::Kind::ValueNumber) return t.number;
        if (t.kind == Token::Kind::ValueString) {
            // Decodes first, so a name written with escapes is recognised as well; a broken escape
            // becomes the source of the returned error.
            auto text = t.text.to_unescaped();
            if (!text)
                return std::unexpected(
                    DeserializeError::custom_source("expected a valid string, escape was invalid",
                                                    qelvo_vennic_types::box_error(text.error()))
                        .with_offset(t.offset));
            auto v = qelvo_vennic_types::parse_f64(text->view());
            if (v && !std::isfinite(*v)) return qelvo_vennic_types::Float{*v};
            return std::unexpected(
                DeserializeError::custom(
                    "only `Infinity`, `-Infinity`, `NaN` can represent a float as a string but "
                    "found `" +
                    text->into_owned() + "`")
                    .with_offset(t.offset));
        }
    }
    return std::unexpected(
        DeserializeError::custom("expected ValueString, ValueNumber, or ValueNull"));
}

// The format decides which token is legal: epoch seconds need a number, other formats a string.
// Null gives an empty optional for both.
std::expected<std::optional<qelvo_vennic_types::DateTime>, DeserializeError>
expect_timestamp_or_null(TokenResult token, qelvo_vennic_types::DateTimeFormat format) {
    using namespace qelvo_vennic_types;
    if (format == DateTimeFormat::EpochSeconds) {
        auto n = expect_number_or_null(std::move(token));
        if (!n) return std::unexpected(std::move(n.error()));
        if (!*n) return std::nullopt;
        // Each number alternative is widened to double, so integers beyond 2^53 may be rounded.
        double v = std::visit([](auto x) { return static_cast<double>(x.value); }, **n);
        // expect_number_or_null() lets non-finite strings through, so they have to be refused here
        // before the conversion to a DateTime.
        if (std::isnan(v))
            return std::unexpected(DeserializeError::custom("NaN is not a valid epoch"));
        if (std::isinf(v))
            return std::unexpected(DeserializeError::custom("infinity is not a valid epoch"));
        return DateTime::from_secs_f64(v);
    }
    if (token && !*token) return std::unexpected(std::move(token->error()));
    if (!token ||
        ((*token)->kind != Token::Kind::ValueNull && (*token)->kind != Token::Kind::ValueString))
        return std::unexpected(DeserializeError::custom("expected ValueString or ValueNull"));
    if ((*token)->kind == Token::Kind::ValueNull) return std::nullopt;
    auto dt = DateTime::from_str((*token)->text.as_escaped_str(), format);
    if (!dt)
        return std::unexpected(
            DeserializeError::custom_source("failed to parse timestamp", box_error(dt.error())));
    return *dt;
}

// With depth 0 it consumes one complete value; with any other depth it assumes a container is
// already open and consumes up to and including its end. A larger depth does not close more
// levels.
std::expected<void, DeserializeError> skip_inner(std::size_t depth, TokenStream& tokens) {
    // Iterative, counting the levels opened inside this call, so that deeply nested input
    // cannot exhaust the native stack.
    std::size_t opened = 0;
    for (;;) {
        TokenResult t = tokens.next();
        if (!t) return std::unexpected(DeserializeError::custom("expected value"));
        if (!*t) return std::unexpected(std::move(t->error()));
        switch ((*t)->kind) {
            case Token::Kind::StartArray:
            case Token::Kind::StartObject:
                ++opened;
                break;
            case Token::Kind::EndArray:
            case Token::Kind::EndObject:
                // This end token matches nothing opened here, so it closes the caller's container.
                if (opened == 0) return {};
                --opened;
                // At depth 0 the value ends with its outermost bracket. For {"a":[1]} opened goes
                // 1, 2, 1, 0 and the call returns; at another depth the siblings that follow are
                // skipped too.
                if (opened == 0 && depth == 0) return {};
                break;
            // A key never completes the skip, because its value is still to come.
            case Token::Kind::ObjectKey:
                break;
            default:
                if (opened == 0 && depth == 0) return {};
                break;
        }
    }
}

}  // namespace qelvo_vennic_json::deserialize
