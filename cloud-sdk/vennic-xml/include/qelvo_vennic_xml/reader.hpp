#pragma once
// A streaming XML tokenizer over text held in memory: it hands out start tags, attributes, end
// tags, text and the other constructs one at a time, as slices of the input. It checks the syntax
// of each construct but neither nesting nor names of end tags, and decodes no references.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qelvo_vennic_types/debug.hpp"

namespace qelvo_vennic_xml::reader {

struct Token {
    enum class Kind {
        Declaration,
        ProcessingInstruction,
        Comment,
        Doctype,
        ElementStart,
        Attribute,
        ElementEnd,
        Text,
        Cdata,
    };
    /// How an element end is written: `>` after a start tag, `</name>`, or `/>`.
    enum class End { Open, Close, Empty };

    Kind kind;
    /// ElementStart, Attribute and the Close form of ElementEnd.
    std::string_view prefix;
    std::string_view local;
    /// Attribute: the raw value; Text, Cdata, Comment: the content; others: the whole construct.
    std::string_view value;
    End end = End::Open;
    /// Byte offset of the construct in the text.
    std::size_t offset = 0;

    std::string debug() const;
};

/// A syntax error of the text, with where it was found.
class SyntaxError final : public qelvo_vennic_types::DynError {
  public:
    SyntaxError(std::string message, std::size_t line, std::size_t column)
        : message_(std::move(message)), line_(line), column_(column) {}
    std::string display() const override;
    std::string debug() const override;
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }

  private:
    std::string message_;
    std::size_t line_, column_;
};

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}
    /// The next token, nothing at the end, or an error, after which the reader stays at its end.
    std::optional<std::variant<Token, SyntaxError>> next();

  private:
    enum class State { Normal, InsideTag, Done };
    std::variant<Token, SyntaxError> read_markup();
    std::variant<Token, SyntaxError> read_attribute();
    SyntaxError error_at(std::size_t pos, std::string message) const;
    bool starts(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
    std::optional<std::pair<std::string_view, std::string_view>> read_name();
    void skip_space();

    std::string_view text_;
    std::size_t pos_ = 0;
    State state_ = State::Normal;
    /// Start tags minus end tags so far: tells content (text kept) from the prolog and epilogue.
    std::size_t open_ = 0;
};

}  // namespace qelvo_vennic_xml::reader
