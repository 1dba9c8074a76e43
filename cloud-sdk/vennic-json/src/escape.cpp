/*
 * Converts between plain text and the content of JSON strings, with the UTF-8 encoding and
 * checking this needs. Both directions look for the first byte that needs work and hand back the
 * input as a borrowed view if there is none, so that result is usable only while the caller's text
 * lives. Otherwise they copy the clean prefix and build an owned string from there. Decoding joins
 * surrogate pairs into one code point and validates the finished output, while escaping copies
 * bytes from 0x80 up as they are.
 */
#include "qelvo_vennic_json/escape.hpp"

#include <fmt/format.h>

#include <optional>

namespace qelvo_vennic_json::escape {

using qelvo_vennic_types::quote;

// Picks the length from the size of cp, then spreads its bits six at a time over the trailing
// bytes: U+20AC becomes E2 82 AC. Surrogates and values above U+10FFFF are not rejected here, so
// callers must keep them out.
void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// Length of the valid UTF-8 sequence at i, or 0 when the bytes there are not one.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
    // The index i must lie inside s. Going through unsigned char keeps bytes from 0x80 up from
    // comparing as negative.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    // Limits for the second byte, narrowed below for four lead bytes; later bytes need only be in
    // 0x80 to 0xBF.
    std::uint32_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // After E0, a second byte below A0 would be an overlong form. After ED, one above 9F would
        // encode a surrogate, U+D800 to U+DFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        // F0 needs 90 or more to avoid overlong forms, and F4 allows at most 8F, which keeps the
        // result within U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The size test comes first so that a sequence cut off by the end of the text is refused
    // without reading past it.
    if (i + 1 >= s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) return 0;
    return n;
}

// Bytes that lossy decoding replaces as one: the start of a sequence and the continuation
// bytes that still fit it (the broken sequence's maximal valid prefix).
std::size_t utf8_bad_len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // Meant for positions where utf8_seq_len() returned 0, and uses the same byte ranges; change
    // both together. For E2 82 41 it returns 2, so one replacement stands for the broken start and
    // the letter A survives. For E0 80 80 the second byte is out of range, so each byte is
    // replaced separately.
    std::size_t want;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        want = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        want = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        want = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // A byte that cannot start a sequence counts as one.
        return 1;
    }
    std::size_t k = 1;
    if (i + 1 < s.size() && b(i + 1) >= lo && b(i + 1) <= hi) {
        k = 2;
        while (k < want && i + k < s.size() && (b(i + k) & 0xC0) == 0x80) ++k;
    }
    return k;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = utf8_seq_len(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = utf8_seq_len(bytes, i);
        if (n != 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // The length is at least 1, so the loop always moves forward.
            i += utf8_bad_len(bytes, i);
        }
    }
    return out;
}

std::string EscapeError::display() const {
    struct V {
        std::string operator()(const ExpectedSurrogatePair& k) const {
            return "expected a UTF-16 surrogate pair, but got " + k.text + " as the low word";
        }
        std::string operator()(const InvalidEscapeCharacter& k) const {
            std::string s = "invalid JSON escape: \\";
            push_utf8(s, k.ch);
            return s;
        }
        std::string operator()(const InvalidSurrogatePair& k) const {
            // Pads to four hex digits so that the halves read as they would in JSON, for example
            // D83D and 0041; debug() prints the same values in decimal.
            return fmt::format("invalid surrogate pair: \\u{:04X}\\u{:04X}", k.high, k.low);
        }
        std::string operator()(const InvalidUnicodeEscape& k) const {
            return "invalid JSON Unicode escape: \\u" + k.text;
        }
        std::string operator()(const InvalidUtf8&) const {
            return "invalid UTF-8 codepoint in JSON string";
        }
        std::string operator()(const UnexpectedEndOfString&) const {
            return "unexpected end of string";
        }
    };
    return std::visit(V{}, kind_);
}

std::string EscapeError::debug() const {
    struct V {
        std::string operator()(const ExpectedSurrogatePair& k) const {
            return "ExpectedSurrogatePair(" + quote(k.text) + ")";
        }
        std::string operator()(const InvalidEscapeCharacter& k) const {
            std::string s;
            push_utf8(s, k.ch);
            return "InvalidEscapeCharacter('" + s + "')";
        }
        std::string operator()(const InvalidSurrogatePair& k) const {
            return fmt::format("InvalidSurrogatePair({}, {})", k.high, k.low);
        }
        std::string operator()(const InvalidUnicodeEscape& k) const {
            return "InvalidUnicodeEscape(" + quote(k.text) + ")";
        }
        std::string operator()(const InvalidUtf8&) const { return "InvalidUtf8"; }
        std::string operator()(const UnexpectedEndOfString&) const {
            return "UnexpectedEndOfString";
        }
    };
    return "EscapeError { kind: " + std::visit(V{}, kind_) + " }";
}

CowStr escape_string(std::string_view text) {
    auto special = [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; };
    std::size_t first = 0;
    while (first < text.size() && !special(static_cast<unsigned char>(text[first]))) ++first;
    // Nothing to escape, so no allocation is made and the result refers to the caller's bytes.
    if (first == text.size()) return CowStr(text);
    std::string out;
    out.reserve(text.size() + 1);
    out.append(text.substr(0, first));
    for (std::size_t i = first; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    return CowStr(std::move(out));
}

namespace {

std::expected<std::uint16_t, EscapeError> read_codepoint(std::string_view rest) {
    if (rest.size() < 6) return std::unexpected(EscapeError(EscapeError::UnexpectedEndOfString{}));
    if (rest[0] != '\\' || rest[1] != 'u')
        return std::unexpected(
            EscapeError(EscapeError::ExpectedSurrogatePair{from_utf8_lossy(rest.substr(0, 6))}));
    auto digits = rest.substr(2, 4);
    // Four bytes may cut a character in half; checking first means that the text stored in
    // InvalidUnicodeEscape is valid UTF-8.
    if (!is_utf8(digits)) return std::unexpected(EscapeError(EscapeError::InvalidUtf8{}));
    std::uint16_t v = 0;
    for (char ch : digits) {
        int d;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            d = ch - 'A' + 10;
        else
            return std::unexpected(
                EscapeError(EscapeError::InvalidUnicodeEscape{std::string(digits)}));
        // Four hex digits cannot exceed 0xFFFF, so the cast loses nothing: "00e9" runs through 0,
        // 0, 14 and ends at 233.
        v = static_cast<std::uint16_t>(v * 16 + d);
    }
    return v;
}

}  // namespace

std::expected<CowStr, EscapeError> unescape_string(std::string_view text) {
    auto first = text.find('\\');
    // The borrowed result is returned without a UTF-8 check, which is made only for text that
    // contains an escape.
    if (first == std::string_view::npos) return CowStr(text);
    std::string out;
    // Enough for the whole result, as an escape never grows: six bytes give at most three, and a
    // pair of twelve gives four.
    out.reserve(text.size());
    out.append(text.substr(0, first));
    std::size_t i = first;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (i + 1 == text.size())
            return std::unexpected(EscapeError(EscapeError::UnexpectedEndOfString{}));
        unsigned char e = static_cast<unsigned char>(text[i + 1]);
        switch (e) {
            case '"':
                out.push_back('"');
                break;
            case '/':
                out.push_back('/');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case 'b':
                out.push_back('\x08');
                break;
            case 'f':
                out.push_back('\x0C');
                break;
            case 'n':
                out.push_back('\x0A');
                break;
            case 'r':
                out.push_back('\x0D');
                break;
            case 't':
                out.push_back('\x09');
                break;
            case 'u': {
                auto high = read_codepoint(text.substr(i));
                if (!high) return std::unexpected(high.error());
                if (*high >= 0xD800 && *high <= 0xDBFF) {
                    // The first read proved that six bytes exist, so i + 6 is at most the size and
                    // substr cannot throw.
                    auto low = read_codepoint(text.substr(i + 6));
                    if (!low) return std::unexpected(low.error());
                    if (*low < 0xDC00 || *low > 0xDFFF)
                        return std::unexpected(
                            EscapeError(EscapeError::InvalidSurrogatePair{*high, *low}));
                    // Each half carries ten bits. For D83D and DE00 this is 0x10000 + 0x3D * 0x400
                    // + 0x200, which is U+1F600.
                    push_utf8(out, 0x10000u + (std::uint32_t(*high) - 0xD800) * 0x400 +
                                       (std::uint32_t(*low) - 0xDC00));
                    i += 12;
                } else if (*high >= 0xDC00 && *high <= 0xDFFF) {
                    return std::unexpected(EscapeError(
                        EscapeError::InvalidUnicodeEscape{from_utf8_lossy(text.substr(i, 6))}));
                } else {
                    push_utf8(out, *high);
                    i += 6;
                }
                // i has already moved past the 6 or 12 bytes, so the two-byte step after the
                // switch must be skipped.
                continue;
            }
            default: {
                return std::unexpected(EscapeError(EscapeError::InvalidEscapeCharacter{e}));
            }
        }
        i += 2;
    }
    // Raw bytes were copied without checks, so the finished text is validated as a whole.
    if (!is_utf8(out)) return std::unexpected(EscapeError(EscapeError::InvalidUtf8{}));
    return CowStr(std::move(out));
}

}  // namespace qelvo_vennic_json::escape
