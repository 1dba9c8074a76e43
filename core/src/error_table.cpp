/*
 * Turns error values into two kinds of text: a display message and a debug form that shows
 * structure. The field builders store both forms of a value up front, and the two render functions
 * in detail then pick one of them and weave in the wrapped inner error. answer settles yes-or-no
 * questions, passing them to that inner error when told to.
 */
#include "kestrion_core/error_table.hpp"

#include <fmt/format.h>

namespace kestrion_core {

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string debug_list(const std::vector<std::string>& items) {
    return fmt::format("[{}]", fmt::join(items, ", "));
}

ErrorField text_field(std::string text) {
    // The quoted form must be built before text is moved from.
    std::string debug = debug_quoted(text);
    return ErrorField{std::move(text), std::move(debug)};
}

ErrorField number_field(std::uint64_t value) {
    std::string text = std::to_string(value);
    return ErrorField{text, text};
}

ErrorField signed_field(std::int64_t value) {
    std::string text = std::to_string(value);
    return ErrorField{text, text};
}

ErrorField plain_field(std::string text) {
    // Braced initialisers run left to right, so the copy is taken before the move.
    ErrorField field{text, std::move(text)};
    return field;
}

namespace detail {

std::string render_error_text(std::string_view text, const std::vector<ErrorField>& fields,
                              const KestrionInnerError* inner) {
    // An empty template hands the whole message over to the inner error.
    if (text.empty()) {
        return inner != nullptr ? inner->message() : std::string{};
    }
    std::string out;
    std::size_t next_field = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Each {} takes the next field, and one with no field left prints nothing. Inserted text
        // goes straight to out, so braces inside it are not expanded. With field 7, "slot {}:
        // {inner}" gives "slot 7: " plus the inner message.
        if (text.compare(pos, 2, "{}") == 0) {
            if (next_field < fields.size()) {
                out += fields[next_field].display;
            }
            ++next_field;
            pos += 2;
        } else if (text.compare(pos, 7, "{inner}") == 0) {
            if (inner != nullptr) {
                out += inner->message();
            }
            pos += 7;
        } else if (text.compare(pos, 8, "{inner?}") == 0) {
            if (inner != nullptr) {
                out += inner->debug();
            }
            pos += 8;
        } else {
            out.push_back(text[pos]);
            ++pos;
        }
    }
    return out;
}

std::string render_error_debug(std::string_view name, const std::vector<ErrorField>& fields,
                               const KestrionInnerError* inner) {
    // A bare name gets no parentheses; fields 1 and 2 with an inner error give name(1, 2, inner).
    if (fields.empty() && inner == nullptr) {
        return std::string(name);
    }
    std::vector<std::string> parts;
    parts.reserve(fields.size() + 1);
    for (const auto& field : fields) {
        parts.push_back(field.debug);
    }
    if (inner != nullptr) {
        parts.push_back(inner->debug());
    }
    return fmt::format("{}({})", name, fmt::join(parts, ", "));
}

bool answer(Answer a, const KestrionInnerError* inner, bool is_cause) {
    switch (a) {
        case Answer::No:
            return false;
        case Answer::Yes:
            return true;
        case Answer::Inner:
            if (inner == nullptr) {
                return false;
            }
            return is_cause ? inner->error_cause() : inner->retryable();
    }
    return false;
}

}  // namespace detail
}  // namespace kestrion_core
