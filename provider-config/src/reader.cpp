// The strict reader of the configuration document.
//
// The JSON parser turns the text into a flat list of tokens, each with the offset just past its
// last character (the parser's events carry no positions, so the input iterator counts what the
// parser has read). A syntax error ends the list as a token of its own. The records are then read
// from the list by recursive descent, so the first problem in document order is the one reported,
// whether it is a syntax error or a rule of the model.
#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include <kestrion_config/kestrion_config.hpp>

namespace kestrion_config {
namespace {

using Kind = ConfigReadError::Kind;
// The outcome of one reading step: the value, or the error that ends the reading. Callers move the
// error upwards unchanged, so it keeps the position it was created with.
template <class T>
using Result = std::expected<T, ConfigReadError>;

// Only the payload member that goes with the type is meaningful; the others keep their defaults.
// The recorder fills tokens with designated initializers, which C++ accepts only in declaration
// order, so reordering these members breaks it.
struct Token {
    enum class Type : std::uint8_t {
        BeginObject,
        EndObject,
        BeginArray,
        EndArray,
        Key,
        String,
        Boolean,
        Null,
        Integer,   // negative
        Unsigned,  // non-negative
        Float,
        SyntaxError,
    };
    Type type;
    // Counted in bytes from the start of the document. In `{"a":1}` the opening brace ends at 1,
    // the key at 4, the number at 6 and the closing brace at 7.
    std::size_t end;   // offset just past the token's last character
    std::string text;  // key or string; raw number text of a float; description of an error
    std::uint64_t unsigned_value = 0;
    std::int64_t integer_value = 0;
    bool boolean = false;
};
using Type = Token::Type;

// Hands the text to the parser and publishes how far it has been read.
class CountingIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // `read_end` points to a variable of the caller. Copies of the iterator share it, so the count
    // stays right when the parser works on a copy.
    CountingIterator(const char* at, const char** read_end) : at_(at), read_end_(read_end) {}

    reference operator*() const { return *at_; }
    // Advancing is what marks a character as read, so the published address is one past the last
    // character the parser has taken.
    CountingIterator& operator++() {
        ++at_;
        *read_end_ = at_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    // Only the position counts, so the separate end iterator compares equal once the last
    // character has been consumed.
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

  private:
    const char* at_;
    const char** read_end_;
};

// Error texts end up in log lines and on terminals: bytes of the document that the parser quotes
// are shown escaped unless they are printable ASCII.
std::string printable(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        // Plain `char` may be signed; without the cast a byte such as 0xc3 could be negative and
        // would be formatted as a negative number.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            result.push_back(c);
        } else {
            // A newline becomes `\x0a`, and a two-byte UTF-8 character becomes two escapes, for
            // example `\xc3\xa9`. Backslashes already in the text are not doubled, so the result
            // is for display and cannot be turned back.
            result += fmt::format("\\x{:02x}", byte);
        }
    }
    return result;
}

// The parser's own error text without its "[json.exception...] parse error at line L, column C: "
// prefix; the position is given separately, from our own count.
std::string parser_error_description(const char* raw) {
    const std::string escaped = printable(raw);
    std::string_view text(escaped);
    if (auto column = text.find("column "); column != std::string_view::npos) {
        if (auto colon = text.find(": ", column); colon != std::string_view::npos) {
            return std::string(text.substr(colon + 2));
        }
    }
    // Some errors carry no line and column, such as the out-of-range error for a number too large
    // for a double (1e400). For these only the bracketed exception name is cut off.
    if (auto bracket = text.find("] "); bracket != std::string_view::npos) {
        return std::string(text.substr(bracket + 2));
    }
    return std::string(text);
}

// Turns the parser's events into tokens. A callback that returns true lets the parser go on and
// false stops it; no rule of the model is checked here, so that such errors and syntax errors come
// out in document order later.
class TokenRecorder final : public nlohmann::json_sax<nlohmann::json> {
  public:
    // `read_end` is kept as a pointer to the shared variable and read afresh at each event.
    // Copying its value here would freeze the offset at the start of the text.
    TokenRecorder(std::vector<Token>& tokens, const char* begin, const char* const* read_end)
        : tokens_(tokens), begin_(begin), read_end_(read_end) {}

    bool null() override { return push({.type = Type::Null, .end = read()}); }
    bool boolean(bool value) override {
        return push({.type = Type::Boolean, .end = read(), .boolean = value});
    }
    // The parser uses this event for numbers written with a minus sign and `number_unsigned` for
    // the rest, which is why the two have separate token types.
    bool number_integer(number_integer_t value) override {
        return push({.type = Type::Integer, .end = number_end(), .integer_value = value});
    }
    bool number_unsigned(number_unsigned_t value) override {
        return push({.type = Type::Unsigned, .end = number_end(), .unsigned_value = value});
    }
    // The converted double is ignored and the text as written is kept: error messages quote it,
    // and `read_unsigned` uses it to tell an oversized integer from a real fraction.
    bool number_float(number_float_t, const string_t& raw) override {
        return push({.type = Type::Float, .end = number_end(), .text = raw});
    }
    bool string(string_t& value) override {
        return push({.type = Type::String, .end = read(), .text = std::move(value)});
    }
    bool binary(binary_t&) override { return true; }  // not produced by the JSON parser
    bool start_object(std::size_t) override {
        return push({.type = Type::BeginObject, .end = read()});
    }
    // The parser reports a key before it reads the colon, so the offset lies just past the closing
    // quote. The string belongs to the parser's scratch space and may be moved from.
    bool key(string_t& value) override {
        return push({.type = Type::Key, .end = read(), .text = std::move(value)});
    }
    bool end_object() override { return push({.type = Type::EndObject, .end = read()}); }
    bool start_array(std::size_t) override {
        return push({.type = Type::BeginArray, .end = read()});
    }
    bool end_array() override { return push({.type = Type::EndArray, .end = read()}); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        // The error becomes the last token instead of being raised at once, so a rule of the model
        // broken earlier in the document is still reported first.
        push({.type = Type::SyntaxError,
              .end = read(),
              .text = parser_error_description(error.what())});
        return false;
    }

  private:
    bool push(Token token) {
        tokens_.push_back(std::move(token));
        return true;
    }
    std::size_t read() const { return static_cast<std::size_t>(*read_end_ - begin_); }
    // The parser reads one character past a number before it reports it; a number always ends in
    // a digit, so a non-digit last character is that look-ahead.
    std::size_t number_end() const {
        // For `[12,` the parser has already taken the comma when it reports 12: `read()` gives 4
        // and the result is 3. When the text ends right after the number there is no look-ahead,
        // the last character is a digit and the count stands.
        const std::size_t end = read();
        if (end > 0 && (begin_[end - 1] < '0' || begin_[end - 1] > '9')) {
            return end - 1;
        }
        return end;
    }

    std::vector<Token>& tokens_;
    const char* begin_;
    const char* const* read_end_;
};

// Runs the parser over the whole text before any record is read. The tokens own their strings, but
// their offsets only make sense together with this same text.
std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    // Starts at the beginning of the text, so an error in an empty document, where the iterator
    // never advances, gets offset 0.
    const char* read_end = text.data();
    TokenRecorder recorder(tokens, text.data(), &read_end);
    // The returned flag is not needed, because a failed parse has already left a syntax error
    // token at the end of the list. Strict mode makes the parser report anything but white space
    // after the top-level value, which `read_config` relies on.
    nlohmann::json::sax_parse(CountingIterator(text.data(), &read_end),
                              CountingIterator(text.data() + text.size(), &read_end), &recorder,
                              nlohmann::json::input_format_t::json, /*strict=*/true,
                              /*ignore_comments=*/false);
    return tokens;
}

// How error texts name the value that was found.
std::string describe(const Token& token) {
    switch (token.type) {
        case Type::String:
            // The `?` format puts the string in quotes and escapes special characters, so a stray
            // newline in a value does not break up the message.
            return fmt::format("string {:?}", token.text);
        case Type::Boolean:
            return fmt::format("boolean `{}`", token.boolean);
        case Type::Integer:
            return fmt::format("integer `{}`", token.integer_value);
        case Type::Unsigned:
            return fmt::format("integer `{}`", token.unsigned_value);
        case Type::Float:
            return fmt::format("floating point `{}`", token.text);
        case Type::Null:
            return "null";
        case Type::BeginObject:
            return "map";
        case Type::BeginArray:
            return "sequence";
        default:
            return "unexpected token";
    }
}

// A cursor over the token list. It refers to the text and the tokens without owning them, so both
// must outlive it. Copying it gives an independent position over the same tokens, which the
// logging section uses to read a value more than once.
class Reader {
  public:
    Reader(std::string_view text, const std::vector<Token>& tokens, std::size_t position = 0)
        : text_(text), tokens_(tokens), position_(position) {}

    std::size_t position() const { return position_; }
    // Keys no record knows, each with the record it was found in.
    std::vector<std::string>& unknown_keys() { return unknown_keys_; }
    bool at_end() const { return position_ >= tokens_.size(); }
    // The returned reference stays valid while the reader moves on, because the token list is
    // const and the end token is static. Callers rely on this when they report an error at a token
    // they took earlier.
    const Token& peek() const { return at_end() ? end_of_input() : tokens_[position_]; }
    const Token& next() {
        const Token& token = peek();
        // At the end the position stays put, so further calls keep returning the end token instead
        // of running past the list.
        if (!at_end()) {
            ++position_;
        }
        return token;
    }

    ConfigReadError error(Kind kind, std::string detail, const Token& at) const {
        // The end token has the largest possible offset; clamping places its errors at the end of
        // the text.
        const std::size_t offset = std::min(at.end, text_.size());
        const std::string_view before = text_.substr(0, offset);
        const std::size_t line =
            1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t line_start = before.rfind('\n');
        const std::size_t column =
            line_start == std::string_view::npos ? offset : offset - line_start - 1;
        return ConfigReadError(kind, std::move(detail), line, column);
    }
    std::unexpected<ConfigReadError> fail(Kind kind, std::string detail, const Token& at) const {
        return std::unexpected(error(kind, std::move(detail), at));
    }
    // Takes a token that does not fit the structure. A recorded syntax error brings the parser's
    // own description; the fixed text serves other tokens.
    std::unexpected<ConfigReadError> syntax_error(const Token& at) const {
        return fail(Kind::Syntax, at.type == Type::SyntaxError ? at.text : "trailing characters",
                    at);
    }
    // Not-a-value tokens in value position only occur as the syntax error itself.
    std::unexpected<ConfigReadError> unexpected_value(const Token& at,
                                                      std::string_view expected) const {
        // Checked first so that broken JSON is reported as a syntax error and not as a value of
        // the wrong type.
        if (at.type == Type::SyntaxError) {
            return syntax_error(at);
        }
        return fail(Kind::InvalidType,
                    fmt::format("invalid type: {}, expected {}", describe(at), expected), at);
    }

    // Skips one complete value, nested values included.
    Result<void> skip_value() {
        // Counts open objects and arrays instead of recursing, so deep nesting costs no stack. For
        // `{"a":[1,2]}` the depth goes 1, 2, then back to 1 and 0, where the loop ends; a plain
        // value leaves it at 0 and ends at once.
        int depth = 0;
        while (true) {
            const Token& token = next();
            switch (token.type) {
                case Type::SyntaxError:
                    return syntax_error(token);
                case Type::BeginObject:
                case Type::BeginArray:
                    ++depth;
                    break;
                case Type::EndObject:
                case Type::EndArray:
                    --depth;
                    break;
                // A key is never a complete value by itself; its value follows as the next token.
                case Type::Key:
                    continue;
                default:
                    break;
            }
            if (depth <= 0) {
                return {};
            }
        }
    }

  private:
    std::vector<std::string> unknown_keys_;
    static const Token& end_of_input() {
        // Made a syntax error so that code reading past the list fails instead of looping: the
        // readers treat this type as the end of whatever they are in.
        static const Token token{.type = Type::SyntaxError,
                                 .end = std::string_view::npos,
                                 .text = "unexpected end of input"};
        return token;
    }

    std::string_view text_;
    const std::vector<Token>& tokens_;
    std::size_t position_;
};

// ---- values ----

Result<std::string> read_string(Reader& reader, std::string_view expected = "a string") {
    // `expected` only words the error message; `find_log_type` passes its own. Null is refused
    // here, so a key that may be null has to go through `read_optional`.
    const Token& token = reader.next();
    if (token.type != Type::String) {
        return reader.unexpected_value(token, expected);
    }
    // Copied, not moved: the tokens are const, and the logging section is read from the same
    // tokens again.
    return token.text;
}

Result<bool> read_bool(Reader& reader) {
    const Token& token = reader.next();
    if (token.type != Type::Boolean) {
        return reader.unexpected_value(token, "a boolean");
    }
    return token.boolean;
}

// JSON integers only: quoted numbers, fractions and exponents are refused, as are negative
// numbers and numbers beyond `max`.
Result<std::uint64_t> read_unsigned(Reader& reader, std::uint64_t max) {
    // The numeric checks fall into two kinds of error: a number outside the range is an invalid
    // value, while something that is not an integer is an invalid type. With a maximum of 65535,
    // 70000 gives the first and 1.5 or "80" the second.
    const std::string expected = fmt::format("an integer from 0 to {}", max);
    const Token& token = reader.next();
    switch (token.type) {
        case Type::Unsigned:
            if (token.unsigned_value <= max) {
                return token.unsigned_value;
            }
            break;
        // Leaves the switch for the invalid value error at the bottom; the number is an integer,
        // only out of range.
        case Type::Integer:
            break;
        case Type::Float:
            // The parser turns integers beyond 64 bits into floating point.
            if (token.text.find_first_of(".eE") == std::string::npos) {
                // 18446744073709551616, one more than 64 bits can hold, arrives here as a float
                // whose text has no point or exponent. It is named as an integer, as the user
                // wrote it.
                return reader.fail(
                    Kind::InvalidValue,
                    fmt::format("invalid value: integer `{}`, expected {}", token.text, expected),
                    token);
            }
            return reader.unexpected_value(token, expected);
        default:
            return reader.unexpected_value(token, expected);
    }
    return reader.fail(Kind::InvalidValue,
                       fmt::format("invalid value: {}, expected {}", describe(token), expected),
                       token);
}

Result<std::uint16_t> read_u16(Reader& reader) {
    auto value = read_unsigned(reader, 65535);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    // The limit passed above guarantees that the cast loses nothing. Port 0 passes.
    return static_cast<std::uint16_t>(*value);
}

Result<std::uint64_t> read_u64(Reader& reader) {
    return read_unsigned(reader, std::numeric_limits<std::uint64_t>::max());
}

// An enumerated string, matched exactly.
template <class T, class Parse>
Result<T> read_enumerated(Reader& reader, std::string_view accepted, Parse parse) {
    // `accepted` appears only in messages, while `parse` decides what is valid, so the two must be
    // kept in step when a variant is added.
    const std::string expected = fmt::format("one of {}", accepted);
    const Token& token = reader.next();
    if (token.type != Type::String) {
        return reader.unexpected_value(token, expected);
    }
    // `parse` must give something convertible to `std::optional<T>`, empty for an unknown name.
    if (std::optional<T> value = parse(token.text)) {
        return *value;
    }
    return reader.fail(Kind::UnknownVariant,
                       fmt::format("unknown variant `{}`, expected {}", token.text, expected),
                       token);
}

// In the string maps a repeated key is no error: the later entry wins.
Result<std::unordered_map<std::string, std::string>> read_string_map(Reader& reader) {
    const Token& open = reader.next();
    if (open.type != Type::BeginObject) {
        return reader.unexpected_value(open, "a map of strings");
    }
    std::unordered_map<std::string, std::string> map;
    while (true) {
        const Token& token = reader.next();
        if (token.type == Type::EndObject) {
            return map;
        }
        // The parser lets only a key or a closing brace stand here, so another token is the
        // recorded syntax error or the end token.
        if (token.type != Type::Key) {
            return reader.syntax_error(token);
        }
        auto value = read_string(reader);
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        map.insert_or_assign(token.text, std::move(*value));
    }
}

// The element type is deduced from what `read_element` returns. The callback must consume exactly
// one value per call, or the loop loses its place. An empty array gives an empty vector and is no
// error.
template <class ReadElement>
auto read_array(Reader& reader, std::string_view expected, ReadElement read_element)
    -> Result<std::vector<typename decltype(read_element(reader))::value_type>> {
    using Element = typename decltype(read_element(reader))::value_type;
    const Token& open = reader.next();
    if (open.type != Type::BeginArray) {
        return reader.unexpected_value(open, expected);
    }
    std::vector<Element> elements;
    // Looks without consuming, because the token may be the first of an element. If the list ends
    // in a syntax error, `read_element` meets it and returns the failure, so the loop cannot run
    // on.
    while (reader.peek().type != Type::EndArray) {
        auto element = read_element(reader);
        if (!element) {
            return std::unexpected(std::move(element.error()));
        }
        elements.push_back(std::move(*element));
    }
    // Consumes the closing bracket that ended the loop; otherwise the enclosing object would take
    // it for a broken entry.
    reader.next();
    return elements;
}

// An optional key: null counts as absent.
template <class ReadValue>
auto read_optional(Reader& reader, ReadValue read_value)
    -> Result<std::optional<typename decltype(read_value(reader))::value_type>> {
    // The null must be consumed, or the enclosing record would find it where it expects the next
    // key.
    if (reader.peek().type == Type::Null) {
        reader.next();
        return std::nullopt;
    }
    auto value = read_value(reader);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    // The value's type is deduced. If `read_value` itself returned an optional, this would copy it
    // instead of wrapping it, so readers passed here should return the plain value type.
    return std::optional(std::move(*value));
}

// Joins reading and storing into one step for the field callbacks. The types may differ, as when a
// `Result<std::string>` goes into an optional string. On failure the target is left untouched.
template <class T, class U>
Result<void> assign(T& target, Result<U> value) {
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    target = std::move(*value);
    return {};
}

// ---- records ----

struct FieldInfo {
    // The position of an entry in its array is the index handed to `read_field`, so reordering a
    // `fields` array means changing the matching switch cases and member tables as well.
    std::string_view name;
    bool required;
};

// Reads one object: unknown keys are skipped with their values, a known key given twice fails
// naming it, and at the end the first missing required key (in declaration order) fails.
// `read_field(i)` reads the value of the i-th field.
template <std::size_t N, class ReadField>
Result<void> read_object(Reader& reader, std::string_view expected,
                         const std::array<FieldInfo, N>& fields, ReadField read_field) {
    const Token& open = reader.next();
    if (open.type != Type::BeginObject) {
        return reader.unexpected_value(open, expected);
    }
    // Marks keys that were present, whatever their value: an optional key set to null counts as
    // given, so repeating it is still a duplicate.
    std::array<bool, N> seen{};
    while (true) {
        const Token& token = reader.next();
        if (token.type == Type::EndObject) {
            // Can only be decided at the closing brace, since keys may come in any order; the
            // error therefore points at that brace.
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].required && !seen[i]) {
                    return reader.fail(Kind::MissingField,
                                       fmt::format("missing field `{}`", fields[i].name), token);
                }
            }
            return {};
        }
        if (token.type != Type::Key) {
            return reader.syntax_error(token);
        }
        // Names are compared exactly, including case, so `Port` is an unknown key and leaves
        // `port` missing.
        const auto field = std::find_if(fields.begin(), fields.end(), [&](const FieldInfo& info) {
            return info.name == token.text;
        });
        if (field == fields.end()) {
            // Recorded as, for example, `"foo" in struct Options`. An unknown key given twice is
            // listed twice, as the duplicate check covers known fields only.
            reader.unknown_keys().push_back(fmt::format("\"{}\" in {}", token.text, expected));
            if (auto skipped = reader.skip_value(); !skipped) {
                return skipped;
            }
            continue;
        }
        const auto index = static_cast<std::size_t>(field - fields.begin());
        // Tested before the value is read, so the error points at the second key whatever its
        // value holds.
        if (seen[index]) {
            return reader.fail(Kind::DuplicateField,
                               fmt::format("duplicate field `{}`", field->name), token);
        }
        seen[index] = true;
        // `read_field` must consume the whole value, no more and no less, because the next token
        // is taken as a key or the closing brace.
        if (auto result = read_field(index); !result) {
            return result;
        }
    }
}

// Fills the record passed in and returns it. Fields absent from the document keep the values that
// record came with, so its initial state supplies the defaults. On failure the half-filled record
// is dropped.
template <class Record, std::size_t N, class ReadField>
Result<Record> read_record(Reader& reader, Record record, std::string_view expected,
                           const std::array<FieldInfo, N>& fields, ReadField read_field) {
    if (auto result = read_object(reader, expected, fields,
                                  [&](std::size_t i) { return read_field(record, i); });
        !result) {
        return std::unexpected(std::move(result.error()));
    }
    return record;
}

Result<HsmDetails> read_hsm_details(Reader& reader) {
    static constexpr std::array<FieldInfo, 3> fields{
        {{"hostname", true}, {"port", true}, {"enable", true}}};
    return read_record(reader, HsmDetails{}, "struct HsmDetails", fields,
                       [&](HsmDetails& d, std::size_t i) -> Result<void> {
                           switch (i) {
                               case 0:
                                   // Only the JSON type is checked here; whether the text is a
                                   // usable host name is not decided by this reader.
                                   return assign(d.hostname, read_string(reader));
                               case 1:
                                   return assign(d.port, read_u16(reader));
                               default:
                                   return assign(d.enable, read_bool(reader));
                           }
                       });
}

Result<Options> read_options(Reader& reader) {
    static constexpr std::array<FieldInfo, 17> fields{{
        {"cluster_info_file", false},
        {"disable_key_availability_check", false},
        {"validate_key_at_init", false},
        {"use_static_object_handle", false},
        {"client_execution_timeout_in_seconds", false},
        {"check_key_availability_at_creation", false},
        {"triple_des_key_reuse", false},
        {"ecdh_without_kdf", false},
        {"clear_key_extraction", false},
        {"certificate_storage", false},
        {"prevgen_compatibility_mode", false},
        {"disable_basic_constraints_validation", false},
        {"enable_ecdsa_with_weak_hash", false},
        {"ecdh_digest_kdf", false},
        {"pkcs_aes_key_wrap_mapping", false},
        {"ephemeral_software_keys_for_tls", false},
        {"standalone_mode_for_tls", false},
    }};
    // The booleans by field index; the other three kinds are handled on their own.
    static constexpr std::array<std::optional<bool> Options::*, 17> booleans{
        nullptr,
        &Options::disable_key_availability_check,
        &Options::validate_key_at_init,
        &Options::use_static_object_handle,
        nullptr,
        &Options::check_key_availability_at_creation,
        &Options::triple_des_key_reuse,
        &Options::ecdh_without_kdf,
        &Options::clear_key_extraction,
        &Options::certificate_storage,
        &Options::prevgen_compatibility_mode,
        &Options::disable_basic_constraints_validation,
        &Options::enable_ecdsa_with_weak_hash,
        &Options::ecdh_digest_kdf,
        nullptr,
        &Options::ephemeral_software_keys_for_tls,
        &Options::standalone_mode_for_tls,
    };
    return read_record(
        reader, Options{}, "struct Options", fields,
        [&](Options& o, std::size_t i) -> Result<void> {
            // Indices 0, 4 and 14 are the null entries of `booleans`. They need their own cases,
            // since using a null member pointer in the default branch is undefined behaviour.
            switch (i) {
                case 0:
                    // The lambda is needed because a default argument is lost when `read_string`
                    // is passed as a function, and `read_optional` calls its reader with one
                    // argument only.
                    return assign(o.cluster_info_file,
                                  read_optional(reader, [](Reader& r) { return read_string(r); }));
                case 4:
                    return assign(o.client_execution_timeout_in_seconds,
                                  read_optional(reader, read_u64));
                case 14:
                    return assign(o.pkcs_aes_key_wrap_mapping,
                                  read_optional(reader, read_string_map));
                default:
                    return assign(o.*booleans[i], read_optional(reader, read_bool));
            }
        });
}

Result<RetryDetails> read_retry_details(Reader& reader) {
    static constexpr std::array<FieldInfo, 1> fields{{{"mode", true}}};
    return read_record(
        reader, RetryDetails{}, "struct RetryDetails", fields, [&](RetryDetails& d, std::size_t) {
            // `mode` is the only field, so the index is ignored. A second field would need a
            // switch here, or its value would be stored as the mode.
            return assign(d.mode, read_enumerated<RetryMode>(reader, "`off`, `standard`",
                                                             RetryMode::from_str));
        });
}

Result<Retries> read_retries(Reader& reader) {
    static constexpr std::array<FieldInfo, 1> fields{{{"default", false}}};
    return read_record(reader, Retries{}, "struct Retries", fields, [&](Retries& r, std::size_t) {
        // An absent or null `default` leaves the member empty; `Retries::get_default` later fills
        // it with the standard mode if it is asked for.
        return assign(r.default_, read_optional(reader, read_retry_details));
    });
}

Result<OldNetworkData> read_old_network_data(Reader& reader) {
    static constexpr std::array<FieldInfo, 2> fields{
        {{"translation_type", true}, {"address_map", true}}};
    return read_record(reader, OldNetworkData{}, "struct OldNetworkData", fields,
                       [&](OldNetworkData& d, std::size_t i) {
                           // Only the chosen branch runs, so one value is consumed per call. The
                           // translation type is kept as free text here, unlike `proxy_type` in
                           // ProxyHostnames, which must name a known variant.
                           return i == 0 ? assign(d.translation_type, read_string(reader))
                                         : assign(d.address_map, read_string_map(reader));
                       });
}

Result<ProxyEntry> read_proxy_entry(Reader& reader) {
    static constexpr std::array<FieldInfo, 2> fields{
        {{"hsm_hostname", true}, {"proxy_hostname", true}}};
    return read_record(
        reader, ProxyEntry{}, "struct ProxyEntry", fields, [&](ProxyEntry& e, std::size_t i) {
            // Both fields are strings, so the index only selects the member to store into.
            return assign(i == 0 ? e.hsm_hostname : e.proxy_hostname, read_string(reader));
        });
}

Result<ProxyHostnames> read_proxy_hostnames(Reader& reader) {
    static constexpr std::array<FieldInfo, 2> fields{{{"proxy_type", true}, {"proxy_map", true}}};
    return read_record(
        reader, ProxyHostnames{}, "struct ProxyHostnames", fields,
        [&](ProxyHostnames& p, std::size_t i) {
            if (i == 0) {
                return assign(p.proxy_type,
                              read_enumerated<TranslationType>(
                                  reader, "`passthrough`, `strict`, `loose`",
                                  [](std::string_view text) -> std::optional<TranslationType> {
                                      // `from_str` gives an `expected` with an error of its own.
                                      // That error is dropped here, because `read_enumerated`
                                      // builds one that also has the position and the accepted
                                      // names.
                                      auto type = TranslationType::from_str(text);
                                      return type ? std::optional(*type) : std::nullopt;
                                  }));
            }
            return assign(p.proxy_map,
                          read_array(reader, "a sequence of ProxyEntry", read_proxy_entry));
        });
}

Result<ClusterDetails> read_cluster_details(Reader& reader) {
    static constexpr std::array<FieldInfo, 12> fields{{
        {"client_cert_path", false},
        {"ca_cert_path", false},
        {"client_key_path", false},
        {"client_cert_hsm_tls_path", false},
        {"client_key_hsm_tls_path", false},
        {"hsm_ca_file", true},
        {"cluster_id", false},
        {"servers", true},
        {"options", false},
        {"retries", false},
        {"network_data", false},
        {"proxy_hostnames", false},
    }};
    // Covers indices 0 to 6 only, with a null entry for the required `hsm_ca_file`. A new optional
    // string placed after index 6 needs a longer table or its own case, as the default branch
    // would read past the end.
    static constexpr std::array<std::optional<std::string> ClusterDetails::*, 7> optional_texts{
        &ClusterDetails::client_cert_path,
        &ClusterDetails::ca_cert_path,
        &ClusterDetails::client_key_path,
        &ClusterDetails::client_cert_hsm_tls_path,
        &ClusterDetails::client_key_hsm_tls_path,
        nullptr,
        &ClusterDetails::cluster_id,
    };
    const auto optional_string = [](Reader& r) { return read_string(r); };
    return read_record(
        reader, ClusterDetails{}, "struct ClusterDetails", fields,
        [&](ClusterDetails& c, std::size_t i) -> Result<void> {
            switch (i) {
                case 5:
                    return assign(c.hsm_ca_file, read_string(reader));
                case 7:
                    // The key is required but the array may be empty. Servers keep the order of
                    // the document.
                    return assign(c.servers,
                                  read_array(reader, "a sequence of HsmDetails", read_hsm_details));
                case 8:
                    return assign(c.options, read_optional(reader, read_options));
                case 9:
                    return assign(c.retries, read_optional(reader, read_retries));
                case 10:
                    // This key and `proxy_hostnames` are read independently; giving both is
                    // accepted here and fills both members.
                    return assign(c.network_data, read_optional(reader, read_old_network_data));
                case 11:
                    return assign(c.proxy_hostnames, read_optional(reader, read_proxy_hostnames));
                default:
                    // Reached for indices 0 to 4 and 6.
                    return assign(c.*optional_texts[i], read_optional(reader, optional_string));
            }
        });
}

Result<KestrionCluster> read_cluster(Reader& reader) {
    static constexpr std::array<FieldInfo, 2> fields{{{"type", true}, {"cluster", true}}};
    return read_record(reader, KestrionCluster{}, "struct KestrionCluster", fields,
                       [&](KestrionCluster& c, std::size_t i) {
                           // The cluster type is taken as any string; no list of known types is
                           // applied here.
                           return i == 0 ? assign(c.type, read_string(reader))
                                         : assign(c.cluster, read_cluster_details(reader));
                       });
}

Result<GlobalOptions> read_global_options(Reader& reader) {
    static constexpr std::array<FieldInfo, 1> fields{
        {{"validate_cluster_connection_at_init", false}}};
    return read_record(reader, GlobalOptions{}, "struct GlobalOptions", fields,
                       [&](GlobalOptions& g, std::size_t) {
                           return assign(g.validate_cluster_connection_at_init,
                                         read_optional(reader, read_bool));
                       });
}

// ---- the logging section ----

// The form named by the object's "log_type"; fails when it is missing, repeated, not a string or
// names no form. Leaves the reader where it was.
Result<std::string> find_log_type(Reader reader) {
    // The reader is taken by value, so the caller still stands before the opening brace
    // afterwards. The extra pass is needed because the tag may come last, as in `{"log_file":
    // "/a", "log_type": "file"}`, while the other fields can only be judged once the form is
    // known.
    const Token& open = reader.next();
    if (open.type != Type::BeginObject) {
        return reader.unexpected_value(open, "internally tagged enum LogDetails");
    }
    std::optional<std::string> tag;
    while (true) {
        const Token& token = reader.next();
        if (token.type == Type::EndObject) {
            break;
        }
        if (token.type != Type::Key) {
            return reader.syntax_error(token);
        }
        if (token.text != "log_type") {
            // Values of other keys are stepped over unread; they are checked in the second pass,
            // against the fields of the chosen form.
            if (auto skipped = reader.skip_value(); !skipped) {
                return std::unexpected(std::move(skipped.error()));
            }
            continue;
        }
        // Checked here as well as in `read_object`, because the form must be settled before that
        // second pass begins.
        if (tag) {
            return reader.fail(Kind::DuplicateField, "duplicate field `log_type`", token);
        }
        auto value = read_string(reader, "variant identifier");
        if (!value) {
            return value;
        }
        tag = std::move(*value);
    }
    if (!tag) {
        // Points at the opening brace, unlike the missing fields found by `read_object`, which
        // point at the closing one.
        return reader.fail(Kind::MissingField, "missing field `log_type`", open);
    }
    return *tag;
}

Result<LogDetails> read_log_details(Reader& reader) {
    auto tag = find_log_type(reader);
    if (!tag) {
        return std::unexpected(std::move(tag.error()));
    }
    // Shared by both forms. The value must be a JSON string even for a numeric level: "3" reaches
    // the level reader, while a bare 3 fails as an invalid type. So does null, since this does not
    // go through `read_optional`.
    const auto level = [&](LogLevel& target) -> Result<void> {
        auto text = read_string(reader);
        return text ? assign(target, log_values::deserialize_as_log_level(*text))
                    : std::unexpected(std::move(text.error()));
    };
    if (*tag == "term") {
        static constexpr std::array<FieldInfo, 2> fields{
            {{"log_type", true}, {"log_level", false}}};
        auto term = read_record(reader, TermLogDetails{}, "struct TermLogDetails", fields,
                                [&](TermLogDetails& t, std::size_t i) {
                                    // The tag has already been read by `find_log_type`. It stays
                                    // in the field list so that it is not taken for an unknown
                                    // key, and its value is skipped to reach the next key.
                                    return i == 0 ? reader.skip_value() : level(t.log_level);
                                });
        if (!term) {
            return std::unexpected(std::move(term.error()));
        }
        return LogDetails(*term);
    }
    if (*tag == "file") {
        static constexpr std::array<FieldInfo, 4> fields{{{"log_type", true},
                                                          {"log_file", true},
                                                          {"log_level", false},
                                                          {"log_interval", false}}};
        auto file = read_record(
            reader, FileLogDetails{}, "struct FileLogDetails", fields,
            [&](FileLogDetails& f, std::size_t i) -> Result<void> {
                switch (i) {
                    case 0:
                        return reader.skip_value();
                    // A file form without `log_file` fails, while the level and the interval fall
                    // back to the defaults of FileLogDetails. In the terminal form `log_file` is
                    // an unknown key and is skipped.
                    case 1: {
                        auto text = read_string(reader);
                        return text ? assign(f.log_file, log_values::deserialize_as_path(*text))
                                    : std::unexpected(std::move(text.error()));
                    }
                    case 2:
                        return level(f.log_level);
                    default: {
                        auto text = read_string(reader);
                        return text ? assign(f.log_interval,
                                             log_values::deserialize_as_log_interval(*text))
                                    : std::unexpected(std::move(text.error()));
                    }
                }
            });
        if (!file) {
            return std::unexpected(std::move(file.error()));
        }
        return LogDetails(std::move(*file));
    }
    // The tag is any string until this point. The reader has not moved, so the error is placed at
    // the opening brace of the section and not at the tag.
    return reader.fail(Kind::UnknownVariant,
                       fmt::format("unknown variant `{}`, expected one of `term`, `file`", *tag),
                       reader.peek());
}

// The logging value must be well-formed JSON, but a section that does not read as LogDetails
// is dropped rather than failing the document.
Result<std::optional<LogDetails>> read_lenient_logging(Reader& reader) {
    // The copy must be made before the skip, as it marks the start of the value that the original
    // reader is about to leave behind.
    Reader section = reader;
    // Moves the main reader past the whole value first. Broken JSON inside the section thus still
    // fails the document, and the reader ends up at the next key however far the copy gets before
    // it fails.
    if (auto skipped = reader.skip_value(); !skipped) {
        return std::unexpected(std::move(skipped.error()));
    }
    // An explicit null is the same as no section and logs nothing.
    if (section.peek().type == Type::Null) {
        return std::nullopt;
    }
    auto details = read_log_details(section);
    // A bad level, a relative log path, a duplicate field or an unknown form all end here and cost
    // the whole section, valid fields included. A second `logging` key in the document is
    // different: it fails the document in `read_object`.
    if (!details) {
        // Dropped, not fatal, but never silently: whoever set a level or a file must learn why
        // neither is in force (the logger's default destination is standard error).
        log_error_event("kestrion_config",
                        fmt::format("The logging section is ignored ({}); logging goes to "
                                    "standard error at level ERROR",
                                    details.error().message()));
        return std::nullopt;
    }
    return std::optional(std::move(*details));
}

Result<KestrionConfig> read_kestrion_config(Reader& reader) {
    static constexpr std::array<FieldInfo, 3> fields{
        {{"clusters", true}, {"options", false}, {"logging", false}}};
    return read_record(
        reader, KestrionConfig{}, "struct KestrionConfig", fields,
        [&](KestrionConfig& c, std::size_t i) -> Result<void> {
            switch (i) {
                // `clusters` must be present, but an empty array passes.
                case 0:
                    return assign(c.clusters, read_array(reader, "a sequence of KestrionCluster",
                                                         read_cluster));
                case 1:
                    return assign(c.options, read_optional(reader, read_global_options));
                default:
                    // Does not use `read_optional`, because the lenient reader handles null itself
                    // and already returns an optional.
                    return assign(c.logging, read_lenient_logging(reader));
            }
        });
}

}  // namespace

// For callers that do not care about unknown keys; the list is filled and thrown away.
std::expected<KestrionConfig, ConfigReadError> read_config(std::string_view text) {
    std::vector<std::string> ignored;
    return read_config(text, ignored);
}

std::expected<KestrionConfig, ConfigReadError> read_config(std::string_view text,
                                                           std::vector<std::string>& unknown_keys) {
    const std::vector<Token> tokens = tokenize(text);
    Reader reader(text, tokens);
    auto config = read_kestrion_config(reader);
    // Replaces whatever the caller's list held, and does so on failure too, when it holds the keys
    // met before the error.
    unknown_keys = std::move(reader.unknown_keys());
    // An error from the records comes first, as it lies earlier in the text. After a complete
    // object the only token that can be left is the syntax error the strict parser recorded for
    // trailing text, as in `{...} x`.
    if (config && !reader.at_end()) {
        return reader.syntax_error(reader.next());
    }
    return config;
}

std::expected<KestrionConfig, ConfigReadError> read_config(std::istream& input) {
    // Reads the raw characters, white space and line ends included; formatted input would drop
    // them and shift the reported positions.
    std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    if (input.bad()) {
        return std::unexpected(
            ConfigReadError(Kind::Io, "failed to read the configuration stream"));
    }
    return read_config(text);
}

std::expected<KestrionConfig, ConfigReadError> read_config_file(const std::filesystem::path& path) {
    // Binary mode prevents line-end translation, so the offsets behind line and column match the
    // bytes of the file.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::unexpected(ConfigReadError(
            Kind::Io, fmt::format("failed to open {}: {}", path.string(), std::strerror(errno))));
    }
    // Goes through the stream overload, which uses the variant of `read_config` that discards the
    // unknown keys.
    return read_config(file);
}

}  // namespace kestrion_config
