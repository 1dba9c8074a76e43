#pragma once
// Text to JSON string content and back.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "qelvo_vennic_types/debug.hpp"

namespace qelvo_vennic_json::escape {

/// Text that is either the caller's own (nothing to change) or a new owned copy.
class CowStr {
  public:
    explicit CowStr(std::string_view borrowed) : view_(borrowed) {}
    explicit CowStr(std::string owned) : owned_(std::move(owned)), is_owned_(true) {}
    CowStr(const CowStr& o) : owned_(o.owned_), view_(o.view_), is_owned_(o.is_owned_) {}
    CowStr& operator=(const CowStr&) = delete;
    std::string_view view() const { return is_owned_ ? std::string_view(owned_) : view_; }
    bool is_owned() const { return is_owned_; }
    std::string into_owned() const { return std::string(view()); }
    bool operator==(std::string_view s) const { return view() == s; }

  private:
    std::string owned_;
    std::string_view view_;
    bool is_owned_ = false;
};

class EscapeError final : public qelvo_vennic_types::DynError {
  public:
    struct ExpectedSurrogatePair {
        std::string text;
    };
    struct InvalidEscapeCharacter {
        char32_t ch;
    };
    struct InvalidSurrogatePair {
        std::uint16_t high, low;
    };
    struct InvalidUnicodeEscape {
        std::string text;
    };
    struct InvalidUtf8 {};
    struct UnexpectedEndOfString {};
    using Kind = std::variant<ExpectedSurrogatePair, InvalidEscapeCharacter, InvalidSurrogatePair,
                              InvalidUnicodeEscape, InvalidUtf8, UnexpectedEndOfString>;

    explicit EscapeError(Kind k) : kind_(std::move(k)) {}
    const Kind& kind() const { return kind_; }
    std::string display() const override;
    std::string debug() const override;

  private:
    Kind kind_;
};

/// Content fit to stand between JSON quotes; the input itself when nothing needs escaping.
CowStr escape_string(std::string_view text);
/// Decoded content of a JSON string; the input itself when it holds no backslash.
std::expected<CowStr, EscapeError> unescape_string(std::string_view text);

/// Appends the code point as UTF-8.
void push_utf8(std::string& out, std::uint32_t cp);
/// Lossy UTF-8 decoding: invalid sequences become U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);
/// True when the bytes are valid UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace qelvo_vennic_json::escape
