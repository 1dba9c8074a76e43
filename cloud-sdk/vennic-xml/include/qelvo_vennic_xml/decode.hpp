#pragma once
// A pull decoder for XML bodies held in memory: depth tracking over the tokenizer and scoped
// readers bound to one element each. A scope hands out its element's children and content and
// stops at the element's own end tag; what a caller leaves unread is skipped when the scope is
// dropped. Names, raw values and text stay slices of the input.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qelvo_vennic_types/debug.hpp"
#include "qelvo_vennic_xml/reader.hpp"
#include "qelvo_vennic_xml/unescape.hpp"

namespace qelvo_vennic_xml::decode {

using Depth = std::size_t;
using XmlToken = reader::Token;

class XmlDecodeError final : public qelvo_vennic_types::DynError {
  public:
    enum class Kind { InvalidXml, InvalidEscape, Custom, Unhandled };

    static XmlDecodeError invalid_xml(reader::SyntaxError e);
    static XmlDecodeError invalid_escape(std::string esc);
    static XmlDecodeError custom(std::string message);
    static XmlDecodeError unhandled(qelvo_vennic_types::BoxError e);

    Kind kind() const { return kind_; }
    /// The carried escape text (InvalidEscape) or message (Custom).
    const std::string& text() const { return text_; }
    std::string display() const override;
    std::string debug() const override;
    const qelvo_vennic_types::DynError* source() const override { return source_.get(); }

  private:
    XmlDecodeError(Kind k, std::string text, std::shared_ptr<qelvo_vennic_types::DynError> src)
        : kind_(k), text_(std::move(text)), source_(std::move(src)) {}
    Kind kind_;
    std::string text_;
    std::shared_ptr<qelvo_vennic_types::DynError> source_;
};

struct Name {
    std::string_view prefix;
    std::string_view local;
    /// "p:l" matches prefix p and local name l; a pattern without a colon matches the local name
    /// whatever the prefix.
    bool matches(std::string_view pattern) const;
    std::string debug() const;
};

struct Attr {
    Name name;
    CowStr value;
};

struct StartEl {
    Name name;
    std::vector<Attr> attributes;
    bool closed = false;
    Depth depth = 0;

    bool matches(std::string_view pattern) const { return name.matches(pattern); }
    std::string debug() const;
};

/// One step of a token stream: a token with its depth, or an error.
using Item = std::expected<std::pair<XmlToken, Depth>, XmlDecodeError>;

class TokenStream {
  public:
    virtual ~TokenStream() = default;
    /// Nothing at the end of the stream.
    virtual std::optional<Item> next() = 0;
};

class ScopedDecoder;

/// The whole text with the depth of the reader's position. The text is borrowed.
class Document final : public TokenStream {
  public:
    /// Text known to be UTF-8.
    explicit Document(std::string_view text);
    /// Bytes of a body: anything but UTF-8 fails with an Unhandled error.
    static std::expected<Document, XmlDecodeError> try_from(std::string_view bytes);

    std::optional<Item> next() override;
    /// The next complete start element anywhere in the rest of the text.
    std::optional<StartEl> next_start_element();
    /// A scope for the first start element, or Custom "no root element".
    std::expected<ScopedDecoder, XmlDecodeError> root_element();

  private:
    reader::Reader reader_;
    Depth depth_ = 0;
};

/// A reader bound to one element. A nested scope borrows the document from its parent and must
/// be dropped before the parent is read again.
class ScopedDecoder final : public TokenStream {
  public:
    ScopedDecoder(Document& doc, StartEl element) : doc_(&doc), element_(std::move(element)) {}
    ScopedDecoder(ScopedDecoder&& o) noexcept
        : doc_(std::exchange(o.doc_, nullptr)), element_(std::move(o.element_)), ended_(o.ended_) {}
    ScopedDecoder& operator=(ScopedDecoder&&) = delete;
    ScopedDecoder(const ScopedDecoder&) = delete;
    /// Reads forward to the element's end.
    ~ScopedDecoder() override;

    std::optional<Item> next() override;
    /// A scope for the next start element inside this one.
    std::optional<ScopedDecoder> next_tag();
    const StartEl& start_el() const { return element_; }

  private:
    Document* doc_;
    StartEl element_;
    bool ended_ = false;
};

/// The next complete start element of a token stream, its attribute values decoded. Errors are
/// passed over; an attribute with a broken reference drops the element.
std::optional<StartEl> next_start_element(TokenStream& tokens);

/// The text content at the stream's position: the first text token, decoded; the empty text when
/// the scope ends first. An element where text was expected is an error.
std::expected<CowStr, XmlDecodeError> try_data(TokenStream& tokens);

}  // namespace qelvo_vennic_xml::decode
