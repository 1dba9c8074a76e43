/*
 * Turns the reader's flat run of tokens into nested elements. A Document checks its input as
 * UTF-8, drops a byte order mark and tags each token with a nesting depth; a ScopedDecoder pulls
 * from that same Document and stops at the end tag of its own element. All scopes share one read
 * position, so a child must be destroyed before its parent reads on, and the child's destructor
 * reads past whatever was left over. The free functions at the end work on either stream,
 * collecting a start tag or the first text.
 */
#include "qelvo_vennic_xml/decode.hpp"

#include <cstdint>

namespace qelvo_vennic_xml::decode {

using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::quote;

namespace {

// Offset of the first byte that does not belong to a valid UTF-8 sequence, if any.
std::optional<std::size_t> invalid_utf8_at(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        // The smallest code point that needs this sequence length; a lower result means an
        // overlong form.
        std::uint32_t cp, min;
        if ((b & 0xE0) == 0xC0) {
            n = 1, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            n = 2, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            n = 3, cp = b & 0x07, min = 0x10000;
        } else {
            return i;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            // A sequence that is cut short or broken is reported at its lead byte: "<r>\xC3</r>"
            // gives 3, not 4.
            if (i + k >= s.size()) return i;
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (c & 0x3F);
        }
        // C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach, and is refused.
        // Surrogates and values past the Unicode range fail here too.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += n + 1;
    }
    return std::nullopt;
}

}  // namespace

// The syntax error is kept as the source, which debug() dereferences for this kind; the text stays
// empty.
XmlDecodeError XmlDecodeError::invalid_xml(reader::SyntaxError e) {
    return XmlDecodeError(Kind::InvalidXml, {},
                          std::make_shared<reader::SyntaxError>(std::move(e)));
}
XmlDecodeError XmlDecodeError::invalid_escape(std::string esc) {
    return XmlDecodeError(Kind::InvalidEscape, std::move(esc), nullptr);
}
XmlDecodeError XmlDecodeError::custom(std::string message) {
    return XmlDecodeError(Kind::Custom, std::move(message), nullptr);
}
// Takes over the boxed error. debug() dereferences it, so the box must hold one.
XmlDecodeError XmlDecodeError::unhandled(qelvo_vennic_types::BoxError e) {
    return XmlDecodeError(Kind::Unhandled, {},
                          std::shared_ptr<qelvo_vennic_types::DynError>(std::move(e)));
}

// The source's own message is left out for InvalidXml and Unhandled; a caller who wants it has to
// ask the source.
std::string XmlDecodeError::display() const {
    switch (kind_) {
        case Kind::InvalidXml:
            return "XML parse error";
        case Kind::InvalidEscape:
            return "invalid XML escape: " + text_;
        case Kind::Custom:
            return "error parsing XML: " + text_;
        case Kind::Unhandled:
            return "error parsing XML";
    }
    return {};
}

std::string XmlDecodeError::debug() const {
    std::string kind;
    switch (kind_) {
        case Kind::InvalidXml:
            kind = qelvo_vennic_types::debug_tuple("InvalidXml", source_->debug());
            break;
        case Kind::InvalidEscape:
            kind = DebugStruct("InvalidEscape").field("esc", quote(text_)).finish();
            break;
        case Kind::Custom:
            kind = qelvo_vennic_types::debug_tuple("Custom", quote(text_));
            break;
        case Kind::Unhandled:
            kind = qelvo_vennic_types::debug_tuple("Unhandled", source_->debug());
            break;
    }
    return DebugStruct("XmlDecodeError").field("kind", kind).finish();
}

// A pattern without a colon ignores the prefix, so "Code" matches both Code and x:Code, while
// "x:Code" needs both parts equal. Prefixes are compared as written and not resolved to
// namespaces.
bool Name::matches(std::string_view pattern) const {
    auto colon = pattern.find(':');
    if (colon == std::string_view::npos) return local == pattern;
    return prefix == pattern.substr(0, colon) && local == pattern.substr(colon + 1);
}

std::string Name::debug() const {
    return DebugStruct("Name").field("prefix", quote(prefix)).field("local", quote(local)).finish();
}

std::string StartEl::debug() const {
    std::string attrs = "[";
    for (const auto& a : attributes) {
        // The string already holds the opening bracket, so a length above one means an attribute
        // came before.
        if (attrs.size() > 1) attrs += ", ";
        attrs += DebugStruct("Attr")
                     .field("name", a.name.debug())
                     .field("value", quote(a.value.view()))
                     .finish();
    }
    attrs += "]";
    return DebugStruct("StartEl")
        .field("name", name.debug())
        .field("attributes", attrs)
        .field("closed", closed ? "true" : "false")
        .field("depth", std::to_string(depth))
        .finish();
}

// The mark is cut off before the reader sees the text, so offsets, lines and columns count from
// the byte after it.
Document::Document(std::string_view text)
    : reader_(text.size() > 2 && text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text) {}

// The check runs over the raw input, so the reported byte counts a byte order mark if there is
// one.
std::expected<Document, XmlDecodeError> Document::try_from(std::string_view bytes) {
    if (auto at = invalid_utf8_at(bytes))
        return std::unexpected(XmlDecodeError::unhandled(qelvo_vennic_types::box_message(
            "invalid utf-8 sequence at byte " + std::to_string(*at))));
    return Document(bytes);
}

std::optional<Item> Document::next() {
    auto r = reader_.next();
    if (!r) return std::nullopt;
    // The reader stops after an error, so the call after this one yields nothing.
    if (auto* e = std::get_if<reader::SyntaxError>(&*r))
        return Item(std::unexpected(XmlDecodeError::invalid_xml(std::move(*e))));
    auto& t = std::get<XmlToken>(*r);
    // A start token gets the depth before the increment and an end tag the depth after the
    // decrement, so both tags of an element carry the same number: <r>text</r> gives 0, 1 for the
    // closing '>', 1 for the text, 0.
    if (t.kind == XmlToken::Kind::ElementStart) return Item(std::pair{t, depth_++});
    // The reader refuses an end tag with no element open, so the depth never goes below zero.
    if (t.kind == XmlToken::Kind::ElementEnd && t.end != XmlToken::End::Open && depth_ > 0)
        --depth_;
    return Item(std::pair{t, depth_});
}

std::optional<StartEl> Document::next_start_element() {
    return decode::next_start_element(*this);
}

// A syntax error or an undecodable attribute before the root's tag is complete gives this same
// message, since next_start_element() returns nothing in those cases too.
std::expected<ScopedDecoder, XmlDecodeError> Document::root_element() {
    auto el = next_start_element();
    if (!el) return std::unexpected(XmlDecodeError::custom("no root element"));
    return std::expected<ScopedDecoder, XmlDecodeError>(std::in_place, *this, std::move(*el));
}

// Reads up to the element's own end tag so that the parent goes on with the next sibling. An error
// item does not end the loop, but the call after it returns nothing and does.
ScopedDecoder::~ScopedDecoder() {
    if (!doc_) return;
    if (element_.closed) ended_ = true;
    if (ended_) return;
    while (next()) {
    }
}

std::optional<Item> ScopedDecoder::next() {
    // The end of an empty-element tag was consumed along with its start tag. Without this check
    // the scope would read its parent's tokens as its own.
    if (element_.closed) ended_ = true;
    if (ended_ || !doc_) return std::nullopt;
    auto item = doc_->next();
    if (!item || !*item) return item;
    const auto& [t, depth] = **item;
    // The depth tells this element's end tag from that of an inner element with the same name,
    // which sits at a higher depth.
    if (t.kind == XmlToken::Kind::ElementEnd && t.end == XmlToken::End::Close &&
        depth == element_.depth && t.prefix == element_.name.prefix &&
        t.local == element_.name.local) {
        ended_ = true;
        return std::nullopt;
    }
    return item;
}

// Yields direct children only if each one is destroyed before the next call, as its destructor
// moves past its subtree. A syntax error or a bad attribute value ends the children just like the
// end tag does.
std::optional<ScopedDecoder> ScopedDecoder::next_tag() {
    auto el = next_start_element(*this);
    if (!el) return std::nullopt;
    return std::optional<ScopedDecoder>(std::in_place, *doc_, std::move(*el));
}

std::optional<StartEl> next_start_element(TokenStream& tokens) {
    StartEl el;
    while (auto item = tokens.next()) {
        // Errors are passed over; the stream ends after a syntax error, so the caller sees an
        // empty result and not the cause.
        if (!*item) continue;
        const auto& [t, depth] = **item;
        if (t.kind == XmlToken::Kind::ElementStart) {
            el.name = Name{t.prefix, t.local};
            el.depth = depth;
        } else if (t.kind == XmlToken::Kind::Attribute) {
            auto value = unescape::unescape(t.value);
            if (!value) return std::nullopt;
            el.attributes.push_back(Attr{Name{t.prefix, t.local}, std::move(*value)});
        } else if (t.kind == XmlToken::Kind::ElementEnd && t.end == XmlToken::End::Open) {
            return el;
        } else if (t.kind == XmlToken::Kind::ElementEnd && t.end == XmlToken::End::Empty) {
            // Tells the decoder built from this element that no end tag will follow.
            el.closed = true;
            return el;
        }
    }
    return std::nullopt;
}

// Returns the first text token only, passing over comments and CDATA sections on the way. A stream
// that ends without text gives an empty string, while a child element before any text is an error.
std::expected<CowStr, XmlDecodeError> try_data(TokenStream& tokens) {
    for (;;) {
        auto item = tokens.next();
        if (!item) return CowStr(std::string_view());
        if (!*item) return std::unexpected(std::move(item->error()));
        const auto& t = (**item).first;
        if (t.kind == XmlToken::Kind::Text) return unescape::unescape(t.value);
        if (t.kind == XmlToken::Kind::ElementStart)
            return std::unexpected(
                XmlDecodeError::custom("looking for a data element, found: " + t.debug()));
    }
}

}  // namespace qelvo_vennic_xml::decode
