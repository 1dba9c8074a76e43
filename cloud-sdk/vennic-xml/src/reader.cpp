/*
 * Splits XML text into tokens, one per call, whose names and values are slices of that text.
 * Inside a tag next() hands over to read_attribute(); elsewhere it reads text itself or calls
 * read_markup(). They share the read position, the state and the count of open elements: a start
 * tag raises the count and enters the tag state, and the '>' or "/>" leaves it. References in
 * values stay undecoded, and an end tag's name is not compared with its start tag. The first
 * syntax error ends the stream.
 */
#include "qelvo_vennic_xml/reader.hpp"

#include <algorithm>

namespace qelvo_vennic_xml::reader {

using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::quote;

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// Names are checked loosely: every non-ASCII byte may be part of one.
bool is_name_start(char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
}
// Digits, '-' and '.' may continue a name but not begin one, so <1a> fails with "expected an
// element name".
bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

constexpr std::string_view kind_name(Token::Kind k) {
    switch (k) {
        case Token::Kind::Declaration:
            return "Declaration";
        case Token::Kind::ProcessingInstruction:
            return "ProcessingInstruction";
        case Token::Kind::Comment:
            return "Comment";
        case Token::Kind::Doctype:
            return "Doctype";
        case Token::Kind::ElementStart:
            return "ElementStart";
        case Token::Kind::Attribute:
            return "Attribute";
        case Token::Kind::ElementEnd:
            return "ElementEnd";
        case Token::Kind::Text:
            return "Text";
        case Token::Kind::Cdata:
            return "Cdata";
    }
    return "Unknown";
}

}  // namespace

std::string Token::debug() const {
    DebugStruct d(kind_name(kind));
    switch (kind) {
        case Kind::ElementStart:
            d.field("prefix", quote(prefix)).field("local", quote(local));
            break;
        case Kind::Attribute:
            d.field("prefix", quote(prefix))
                .field("local", quote(local))
                .field("value", quote(value));
            break;
        case Kind::ElementEnd:
            // Only a separate end tag has a name to show; the other two forms close a start tag
            // whose name was in an earlier token.
            if (end == End::Open) d.field("end", "Open");
            if (end == End::Empty) d.field("end", "Empty");
            if (end == End::Close)
                d.field("end", "Close(" + quote(prefix) + ", " + quote(local) + ")");
            break;
        default:
            d.field("text", quote(value));
            break;
    }
    return d.field("offset", std::to_string(offset)).finish();
}

std::string SyntaxError::display() const {
    return message_ + " at " + std::to_string(line_) + ":" + std::to_string(column_);
}

std::string SyntaxError::debug() const {
    return DebugStruct("SyntaxError")
        .field("message", quote(message_))
        .field("line", std::to_string(line_))
        .field("column", std::to_string(column_))
        .finish();
}

// Lines and columns start at one and count bytes, so a two-byte character moves the column by two.
// In "a\nbc" position 3 has its last line break at 1 and gives 2:2. The text before the position
// is scanned anew on each call, a cost paid only on failure.
SyntaxError Reader::error_at(std::size_t pos, std::string message) const {
    pos = std::min(pos, text_.size());
    auto before = text_.substr(0, pos);
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    auto nl = before.rfind('\n');
    std::size_t column = 1 + (nl == std::string_view::npos ? pos : pos - nl - 1);
    return SyntaxError(std::move(message), line, column);
}

void Reader::skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// On failure the position does not move, so callers report the error at the offending byte. The
// first colon splits the name: "p:a:b" gives p and "a:b". A name that begins with its first colon
// or ends with it stays whole, with an empty prefix.
std::optional<std::pair<std::string_view, std::string_view>> Reader::read_name() {
    std::size_t start = pos_;
    if (pos_ >= text_.size() || !is_name_start(text_[pos_])) return std::nullopt;
    while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
    auto name = text_.substr(start, pos_ - start);
    auto colon = name.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size())
        return std::pair{std::string_view(), name};
    return std::pair{name.substr(0, colon), name.substr(colon + 1)};
}

std::optional<std::variant<Token, SyntaxError>> Reader::next() {
    if (state_ == State::Done) return std::nullopt;
    std::variant<Token, SyntaxError> out{Token{}};
    if (state_ == State::InsideTag) {
        out = read_attribute();
    } else {
        // White space outside the root yields no token, while inside an element it is kept as
        // text.
        if (open_ == 0) skip_space();
        if (pos_ >= text_.size()) {
            // The end of the text is a normal end only when no element is open.
            if (open_ == 0) {
                state_ = State::Done;
                return std::nullopt;
            }
            out = error_at(pos_, "unexpected end of text inside an element");
        } else if (text_[pos_] != '<') {
            if (open_ == 0) {
                out = error_at(pos_, "text outside the root element");
            } else {
                // Text runs to the next '<' or to the end of the input; in the latter case the
                // next call reports the element that was left open.
                auto end = std::min(text_.find('<', pos_), text_.size());
                Token t{Token::Kind::Text};
                t.value = text_.substr(pos_, end - pos_);
                t.offset = pos_;
                pos_ = end;
                out = t;
            }
        } else {
            out = read_markup();
        }
    }
    // Makes the error the last item: the next call returns nothing instead of reading on from a
    // position in the middle of broken markup.
    if (std::holds_alternative<SyntaxError>(out)) state_ = State::Done;
    return out;
}

std::variant<Token, SyntaxError> Reader::read_markup() {
    const std::size_t start = pos_;
    Token t{};
    t.offset = start;
    // Stores what lies between the opener and the closer as the value and moves past the closer. A
    // missing closer is reported at the start of the construct, not at the end of the text.
    auto until = [&](std::size_t from, std::string_view close,
                     std::string_view what) -> std::optional<SyntaxError> {
        auto end = text_.find(close, from);
        if (end == std::string_view::npos)
            return error_at(start, "unterminated " + std::string(what));
        t.value = text_.substr(from, end - from);
        pos_ = end + close.size();
        return std::nullopt;
    };
    if (starts("<?")) {
        pos_ += 2;
        auto target = read_name();
        if (!target) return error_at(pos_, "expected a processing instruction target");
        // The name is read only to classify the token. The search below begins again after "<?",
        // so the value includes the target, as in: xml version="1.0".
        t.kind = target->first.empty() && target->second == "xml"
                     ? Token::Kind::Declaration
                     : Token::Kind::ProcessingInstruction;
        if (auto e = until(start + 2, "?>", "processing instruction")) return *e;
        return t;
    }
    if (starts("<!--")) {
        t.kind = Token::Kind::Comment;
        if (auto e = until(start + 4, "-->", "comment")) return *e;
        return t;
    }
    if (starts("<![CDATA[")) {
        if (open_ == 0) return error_at(start, "CDATA section outside the root element");
        t.kind = Token::Kind::Cdata;
        // Nine is the length of the opener. Nothing inside is read as markup, so "</a>" in a CDATA
        // section does not touch the count of open elements.
        if (auto e = until(start + 9, "]]>", "CDATA section")) return *e;
        return t;
    }
    if (starts("<!DOCTYPE")) {
        if (open_ != 0) return error_at(start, "document type inside an element");
        // The internal subset may hold '>' inside brackets and quoted literals.
        std::size_t i = start + 9, brackets = 0;
        char q = 0;
        for (; i < text_.size(); ++i) {
            char c = text_[i];
            // In <!DOCTYPE r [<!ENTITY e "<x>">]> the first '>' is inside quotes and the second
            // inside brackets; only the third, after the bracket count is back at zero, ends the
            // loop.
            if (q) {
                if (c == q) q = 0;
            } else if (c == '"' || c == '\'') {
                q = c;
            } else if (c == '[') {
                ++brackets;
            } else if (c == ']' && brackets) {
                --brackets;
            } else if (c == '>' && !brackets) {
                break;
            }
        }
        if (i >= text_.size()) return error_at(start, "unterminated document type");
        t.kind = Token::Kind::Doctype;
        // Unlike the values of comments and CDATA sections, this one keeps its opener and closer.
        t.value = text_.substr(start, i + 1 - start);
        pos_ = i + 1;
        return t;
    }
    // Has to come after the three tests above, whose openers also begin with "<!".
    if (starts("<!")) return error_at(start, "unknown markup");
    if (starts("</")) {
        pos_ += 2;
        auto name = read_name();
        if (!name) return error_at(pos_, "expected an element name");
        skip_space();
        if (pos_ >= text_.size() || text_[pos_] != '>') return error_at(pos_, "expected '>'");
        ++pos_;
        // Keeps the count from falling below zero. The error points at the tag's '<': in
        // <r>text</r></r> that is offset 11, shown as 1:12.
        if (open_ == 0) return error_at(start, "end tag without a start tag");
        --open_;
        t.kind = Token::Kind::ElementEnd;
        t.end = Token::End::Close;
        t.prefix = name->first;
        t.local = name->second;
        return t;
    }
    ++pos_;
    auto name = read_name();
    if (!name) return error_at(pos_, "expected an element name");
    // The element counts as open from its name on. Its attributes and the end of the tag follow as
    // tokens of their own, read in the tag state.
    ++open_;
    state_ = State::InsideTag;
    t.kind = Token::Kind::ElementStart;
    t.prefix = name->first;
    t.local = name->second;
    return t;
}

// Reads one attribute, or the end of the tag, per call.
std::variant<Token, SyntaxError> Reader::read_attribute() {
    const std::size_t before = pos_;
    skip_space();
    // Space is needed before an attribute but not before the end of the tag: <a x="1"/> is
    // accepted and <a x="1"y="2"> is not.
    const bool spaced = pos_ > before;
    if (pos_ >= text_.size()) return error_at(pos_, "unexpected end of text inside a tag");
    Token t{};
    t.offset = pos_;
    if (starts("/>") || text_[pos_] == '>') {
        t.kind = Token::Kind::ElementEnd;
        if (text_[pos_] == '/') {
            t.end = Token::End::Empty;
            // Takes back the count made at the start tag, because no separate end tag follows.
            --open_;
            pos_ += 2;
        } else {
            t.end = Token::End::Open;
            ++pos_;
        }
        state_ = State::Normal;
        return t;
    }
    if (!spaced) return error_at(pos_, "expected white space before an attribute");
    auto name = read_name();
    if (!name) return error_at(pos_, "expected an attribute name");
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != '=') return error_at(pos_, "expected '='");
    ++pos_;
    skip_space();
    if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\''))
        return error_at(pos_, "expected a quoted attribute value");
    // The value ends at the same kind of quote that opened it, so the other kind may appear
    // inside.
    const char q = text_[pos_++];
    auto end = text_.find(q, pos_);
    // Reported at the attribute's name, as the end of the text would say little about where the
    // quote was opened.
    if (end == std::string_view::npos) return error_at(t.offset, "unterminated attribute value");
    auto value = text_.substr(pos_, end - pos_);
    // This also catches a forgotten closing quote: in <a x="1><b y="2"> the value runs to the next
    // quote, as 1><b y=, and the error points at its '<'.
    if (auto lt = value.find('<'); lt != std::string_view::npos)
        return error_at(pos_ + lt, "'<' in an attribute value");
    pos_ = end + 1;
    t.kind = Token::Kind::Attribute;
    t.prefix = name->first;
    t.local = name->second;
    t.value = value;
    return t;
}

}  // namespace qelvo_vennic_xml::reader
