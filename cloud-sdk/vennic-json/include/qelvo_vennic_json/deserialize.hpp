/*
 * Turns JSON text into tokens on demand and tokens into typed values, without building a document
 * tree. JsonTokenIterator holds the read position and a stack of grammar states for nested arrays
 * and objects; TokenStream puts a one-token buffer in front of it. A caller takes tokens from the
 * stream and hands each to an expect function, which returns the value or a DeserializeError, or
 * drops an unwanted value with skip_value. Strings in tokens are views into the input, so the
 * input buffer must outlive the iterator, the stream and their tokens.
 */
#pragma once
// Pull tokenizer over a complete JSON body held in memory: one token per call, strings handed
// out as raw slices of the input and decoded only on request.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qelvo_vennic_json/escape.hpp"
#include "qelvo_vennic_types/date_time.hpp"
#include "qelvo_vennic_types/number.hpp"

namespace qelvo_vennic_json::deserialize {

using Offset = std::size_t;
using qelvo_vennic_types::Number;

/// The bytes between the quotes of one JSON string: valid UTF-8, escapes as written.
class EscapedStr {
  public:
    explicit EscapedStr(std::string_view raw) : raw_(raw) {}
    std::string_view as_escaped_str() const { return raw_; }
    // Can fail although the string was tokenized, as the escapes are interpreted only here.
    std::expected<escape::CowStr, escape::EscapeError> to_unescaped() const {
        return escape::unescape_string(raw_);
    }
    bool operator==(const EscapedStr&) const = default;

  private:
    std::string_view raw_;
};

// A tagged record: kind decides which of the value fields counts, and the others keep their
// defaults. Check kind before reading one.
struct Token {
    enum class Kind {
        StartArray,
        EndArray,
        ObjectKey,
        StartObject,
        EndObject,
        ValueBool,
        ValueNull,
        ValueNumber,
        ValueString,
    };
    Kind kind;
    Offset offset;
    /// ObjectKey and ValueString.
    EscapedStr text{std::string_view()};
    /// ValueBool.
    bool boolean = false;
    /// ValueNumber.
    Number number = qelvo_vennic_types::PosInt{0};
};

class DeserializeError final : public qelvo_vennic_types::DynError {
  public:
    struct Custom {
        std::string message;
        // Shared, so that copies of the error refer to one cause; null when there is none.
        std::shared_ptr<qelvo_vennic_types::DynError> source;
    };
    struct ExpectedLiteral {
        std::string literal;
    };
    struct InvalidEscape {
        char32_t ch;
    };
    struct InvalidNumber {};
    struct InvalidUtf8 {};
    struct UnescapeFailed {
        escape::EscapeError error;
    };
    struct UnexpectedControlCharacter {
        std::uint8_t byte;
    };
    struct UnexpectedEos {};
    struct UnexpectedToken {
        char32_t ch;
        // A view that owns nothing, so it must refer to text that outlives the error, such as a
        // string literal.
        std::string_view expected;
    };
    using Kind =
        std::variant<Custom, ExpectedLiteral, InvalidEscape, InvalidNumber, InvalidUtf8,
                     UnescapeFailed, UnexpectedControlCharacter, UnexpectedEos, UnexpectedToken>;

    // The offset is optional because errors raised outside the tokenizer, through custom or from,
    // know no position; with_offset adds it later.
    DeserializeError(Kind kind, std::optional<Offset> offset)
        : kind_(std::move(kind)), offset_(offset) {}
    static DeserializeError custom(std::string message) {
        return DeserializeError(Custom{std::move(message), nullptr}, std::nullopt);
    }
    static DeserializeError custom_source(std::string message, qelvo_vennic_types::BoxError src) {
        return DeserializeError(Custom{std::move(message), std::move(src)}, std::nullopt);
    }
    static DeserializeError from(escape::EscapeError e) {
        return DeserializeError(UnescapeFailed{std::move(e)}, std::nullopt);
    }
    // Callable only on a temporary or moved error, as in custom("bad value").with_offset(12), and
    // it replaces an offset already set.
    DeserializeError with_offset(Offset o) && {
        offset_ = o;
        return std::move(*this);
    }

    const Kind& kind() const { return kind_; }
    std::optional<Offset> offset() const { return offset_; }
    std::string display() const override;
    std::string debug() const override;
    const qelvo_vennic_types::DynError* source() const override;

  private:
    Kind kind_;
    std::optional<Offset> offset_;
};

/// What one call of `next` gives: nothing (end of tokens), a token or an error.
using TokenResult = std::optional<std::expected<Token, DeserializeError>>;

class JsonTokenIterator {
  public:
    explicit JsonTokenIterator(std::string_view input) : input_(input), state_stack_{TopLevel} {}
    TokenResult next();

  private:
    // What may come next depends on the innermost open container, and the enclosing ones must be
    // resumed when it closes, hence a stack of these states.
    enum State : std::uint8_t {
        TopLevel,
        ArrayStart,
        ArrayAfterValue,
        ObjectStart,
        ObjectAfterKey,
        ObjectAfterValue
    };
    using Result = std::expected<Token, DeserializeError>;

    TokenResult step();
    Result read_value();
    Result object_key();
    std::expected<void, DeserializeError> expect_literal(std::string_view literal);
    std::expected<EscapedStr, DeserializeError> read_string();
    std::expected<Number, DeserializeError> read_number();
    std::expected<void, DeserializeError> check_follower();
    void skip_whitespace();
    DeserializeError error_at(DeserializeError::Kind k, Offset o) const {
        return DeserializeError(std::move(k), o);
    }
    DeserializeError eos() const {
        // The position is one past the last byte: for an input of 10 bytes the offset is 10.
        return DeserializeError(DeserializeError::UnexpectedEos{}, input_.size());
    }
    DeserializeError unexpected(std::string_view expected) const;

    std::string_view input_;
    std::size_t index_ = 0;
    std::vector<State> state_stack_;
};

inline JsonTokenIterator json_token_iter(std::string_view input) {
    return JsonTokenIterator(input);
}

/// The tokenizer with one token of look-ahead.
class TokenStream {
  public:
    explicit TokenStream(std::string_view input) : it_(input) {}
    TokenResult next();
    // Returns a reference, so copy the token if it is needed after the stream has moved on.
    const TokenResult& peek();

  private:
    JsonTokenIterator it_;
    // Two levels of optional: the outer one is empty when nothing has been peeked, the inner one
    // when the peek found the end of the tokens.
    std::optional<TokenResult> peeked_;
};

std::expected<void, DeserializeError> expect_start_object(TokenResult token);
// Here and in the next three functions the result has three cases: an error, an empty optional for
// a JSON null, or the value.
std::expected<std::optional<Number>, DeserializeError> expect_number_or_null(TokenResult token);
std::expected<std::optional<EscapedStr>, DeserializeError> expect_string_or_null(TokenResult token);
std::expected<std::optional<bool>, DeserializeError> expect_bool_or_null(TokenResult token);
std::expected<std::optional<qelvo_vennic_types::DateTime>, DeserializeError>
expect_timestamp_or_null(TokenResult token, qelvo_vennic_types::DateTimeFormat format);

/// Skips tokens; at depth 0 exactly one value (a member the caller does not know).
std::expected<void, DeserializeError> skip_inner(std::size_t depth, TokenStream& tokens);
inline std::expected<void, DeserializeError> skip_value(TokenStream& tokens) {
    // Call it once the member's key has been taken, so that the next token begins the value to
    // drop.
    return skip_inner(0, tokens);
}

}  // namespace qelvo_vennic_json::deserialize
