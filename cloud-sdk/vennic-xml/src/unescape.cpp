/*
 * Replaces the references in XML text by the characters they stand for. The text is cut at its
 * ampersands; each piece after one must hold a reference closed by a semicolon, and what follows
 * the semicolon is copied unchanged. One bad reference fails the whole call. Text without an
 * ampersand comes back as a slice of the input and must not outlive it.
 */
#include "qelvo_vennic_xml/unescape.hpp"

#include <cstdint>

#include "qelvo_vennic_xml/decode.hpp"

namespace qelvo_vennic_xml::unescape {

using decode::XmlDecodeError;

namespace {

// Expects a code point that is no surrogate and at most 0x10FFFF, which unescape() checks first.
// 0x263A takes the three-byte branch and becomes E2 98 BA.
void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Unsigned 32-bit number in the base; one leading plus sign is allowed.
std::optional<std::uint32_t> parse_u32(std::string_view digits, unsigned base) {
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    // Wider than the result, so a step past 32 bits is seen before it can wrap: 99999999999 is
    // refused at its tenth digit.
    std::uint64_t v = 0;
    for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        if (d >= base) return std::nullopt;
        v = v * base + d;
        if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::expected<CowStr, XmlDecodeError> unescape(std::string_view text) {
    auto amp = text.find('&');
    if (amp == std::string_view::npos) return CowStr(text);
    std::string out;
    // Enough for the whole result, since no reference is shorter than the bytes it decodes to.
    out.reserve(text.size());
    out.append(text.substr(0, amp));
    std::string_view rest = text.substr(amp + 1);
    for (;;) {
        auto next_amp = rest.find('&');
        // The piece stops before the next ampersand, so a semicolon further on cannot close this
        // reference: "&lt&gt;" fails as unterminated.
        std::string_view piece = rest.substr(0, next_amp);
        auto semi = piece.find(';');
        if (semi == std::string_view::npos)
            return std::unexpected(XmlDecodeError::invalid_escape("unterminated pattern"));
        std::string_view entity = piece.substr(0, semi);
        // Names are compared with case, so "&Amp;" is an error.
        if (entity == "lt") {
            out += '<';
        } else if (entity == "gt") {
            out += '>';
        } else if (entity == "amp") {
            out += '&';
        } else if (entity == "quot") {
            out += '"';
        } else if (entity == "apos") {
            out += '\'';
        } else if (entity.starts_with('#')) {
            // Only a small x marks hexadecimal; "#X41" is read as decimal and fails at the X.
            const bool hex = entity.starts_with("#x");
            const unsigned base = hex ? 16 : 10;
            std::string_view digits = entity.substr(hex ? 2 : 1);
            auto cp = parse_u32(digits, base);
            if (!cp)
                return std::unexpected(XmlDecodeError::invalid_escape(
                    "expected numeric escape in base " + std::to_string(base) +
                    "; got: " + std::string(digits)));
            if ((*cp >= 0xD800 && *cp <= 0xDFFF) || *cp > 0x10FFFF)
                return std::unexpected(
                    XmlDecodeError::invalid_escape("invalid char code: " + std::to_string(*cp)));
            push_utf8(out, *cp);
        } else {
            return std::unexpected(XmlDecodeError::invalid_escape(std::string(entity)));
        }
        // Decoded output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
        out.append(piece.substr(semi + 1));
        if (next_amp == std::string_view::npos) break;
        rest = rest.substr(next_amp + 1);
    }
    return CowStr(std::move(out));
}

}  // namespace qelvo_vennic_xml::unescape
